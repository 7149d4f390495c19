// The shipped device library and service programs hold no copy of the
// platform libraries of their own: every platform function a process calls is
// the one in libjstdlib.so or libjtlv.so. Two copies would each keep their own
// globals (loops, log modules, wiping hooks) while the objects they make pass
// between them.
//
// The symbol tables are read from the files (the full table where it is
// there, since a copy hidden behind a version script is absent from the
// dynamic one); the loaded objects come from the dynamic loader itself.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbol {
    std::string name;  // as in the table (mangled)
    bool defined = false;
    bool strong = false;  // a global definition, not a weak or local one
};

struct ElfFile {
    bool ok = false;
    bool has_full_table = false;
    std::vector<Symbol> dynamic;  // the dynamic table
    std::vector<Symbol> all;      // the full table where there is one, else the dynamic one
    std::vector<std::string> needed;
};

// A native-class ELF file: the objects built here run on this machine.
ElfFile read_elf(const std::string &path) {
    ElfFile f;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(bytes.data());
    if (bytes.size() < sizeof *eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_shoff == 0 || eh->e_shoff + size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) > bytes.size())
        return f;
    const auto *sh = reinterpret_cast<const ElfW(Shdr) *>(bytes.data() + eh->e_shoff);
    auto in_file = [&](const ElfW(Shdr) & s) {
        return s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size <= bytes.size();
    };
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (!in_file(sh[i]) || sh[i].sh_link >= eh->e_shnum || !in_file(sh[sh[i].sh_link]))
            return f;
    }
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        const ElfW(Shdr) &s = sh[i];
        const char *strings = bytes.data() + sh[s.sh_link].sh_offset;
        if (s.sh_type == SHT_SYMTAB || s.sh_type == SHT_DYNSYM) {
            std::vector<Symbol> &out = s.sh_type == SHT_DYNSYM ? f.dynamic : f.all;
            const auto *sym = reinterpret_cast<const ElfW(Sym) *>(bytes.data() + s.sh_offset);
            for (size_t k = 0; k < s.sh_size / sizeof *sym; k++) {
                const int type = ELF64_ST_TYPE(sym[k].st_info);
                if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                    continue;
                Symbol y;
                y.name = strings + sym[k].st_name;
                y.defined = sym[k].st_shndx != SHN_UNDEF;
                y.strong = y.defined && ELF64_ST_BIND(sym[k].st_info) == STB_GLOBAL;
                out.push_back(y);
            }
            f.has_full_table = f.has_full_table || s.sh_type == SHT_SYMTAB;
        } else if (s.sh_type == SHT_DYNAMIC) {
            const auto *d = reinterpret_cast<const ElfW(Dyn) *>(bytes.data() + s.sh_offset);
            for (size_t k = 0; k < s.sh_size / sizeof *d && d[k].d_tag != DT_NULL; k++) {
                if (d[k].d_tag == DT_NEEDED)
                    f.needed.push_back(strings + d[k].d_un.d_val);
            }
        }
    }
    if (!f.has_full_table)
        f.all = f.dynamic;
    f.ok = true;
    return f;
}

std::string demangled(const std::string &name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 ? plain.get() : name;
}

// Whether a symbol is one of the platform's J_ functions or objects (the
// interface is C++, so the name is looked at demangled).
bool is_platform_name(const std::string &name) {
    return demangled(name).rfind("J_", 0) == 0;
}

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

std::string base(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

const std::vector<std::string> kPlatformLibs = {QV_JSTDLIB_LIB, QV_JTLV_LIB};

// What the platform libraries export as their own: strong J_ definitions.
// (Inline functions of their headers are weak wherever they are emitted and
// may rightly appear in every user.)
std::set<std::string> platform_exports() {
    std::set<std::string> names;
    for (const auto &lib : kPlatformLibs) {
        ElfFile f = read_elf(lib);
        EXPECT_TRUE(f.ok) << lib << " is not a shared library";
        for (const auto &s : f.dynamic) {
            if (s.strong && is_platform_name(s.name))
                names.insert(s.name);
        }
    }
    return names;
}

// Platform functions that a file defines itself, in either table.
std::vector<std::string> own_copies(const ElfFile &f, const std::set<std::string> &platform) {
    std::set<std::string> found;
    for (const auto *table : {&f.all, &f.dynamic}) {
        for (const auto &s : *table) {
            if (s.defined && platform.count(s.name))
                found.insert(s.name);
        }
    }
    return {found.begin(), found.end()};
}

std::string first_few(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < 5; i++) out += " " + demangled(names[i]);
    return out + (names.size() > 5 ? " ..." : "");
}

TEST(OneCopy, DeviceLibraryAndServicesDefineNoPlatformFunctionOfTheirOwn) {
    const std::set<std::string> platform = platform_exports();
    ASSERT_GT(platform.size(), 100u) << "the platform libraries export too little to be them";
    for (const std::string path : {QV_JDEVICES_LIB, QV_SERVICE_BINARY, QV_GUI_BINARY}) {
        ElfFile f = read_elf(path);
        ASSERT_TRUE(f.ok) << path;
        EXPECT_TRUE(f.has_full_table) << path << " is stripped: a hidden copy would not show";
        const std::vector<std::string> copies = own_copies(f, platform);
        EXPECT_TRUE(copies.empty()) << path << " holds its own copy of " << copies.size()
                                    << " platform functions:" << first_few(copies);
        const std::set<std::string> needed(f.needed.begin(), f.needed.end());
        EXPECT_TRUE(needed.count(base(QV_JSTDLIB_LIB))) << path << " does not load libjstdlib.so";
    }
}

// Loads the device library as a program would and asks the loader where
// each of its platform calls goes: to one library, the platform's.
TEST(OneCopy, LoadedDeviceLibraryResolvesEveryPlatformCallToThePlatformLibraries) {
    void *handle = dlopen(QV_JDEVICES_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::set<std::string> platform_files;
    for (const auto &lib : kPlatformLibs) platform_files.insert(real(lib));

    // Every object now in the process, with the platform functions it defines.
    std::vector<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string> *>(data)->push_back(real(info->dlpi_name));
            return 0;
        },
        &loaded);
    for (const auto &lib : platform_files) {
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), lib), 1) << lib << " is not loaded once";
    }
    const std::set<std::string> platform = platform_exports();
    std::map<std::string, std::vector<std::string>> definers;
    for (const auto &path : loaded) {
        ElfFile f = read_elf(path);
        ASSERT_TRUE(f.ok) << path;
        for (const auto &name : own_copies(f, platform)) definers[name].push_back(base(path));
    }
    for (const auto &name : platform) {
        ASSERT_EQ(definers[name].size(), 1u)
            << demangled(name) << " is defined in" << first_few(definers[name]);
    }

    // The device library's own imports land in the platform libraries.
    ElfFile jd = read_elf(QV_JDEVICES_LIB);
    ASSERT_TRUE(jd.ok);
    size_t imports = 0;
    for (const auto &s : jd.dynamic) {
        if (s.defined || !is_platform_name(s.name))
            continue;
        imports++;
        void *at = dlsym(handle, s.name.c_str());
        ASSERT_NE(at, nullptr) << s.name << ": " << dlerror();
        Dl_info where{};
        ASSERT_NE(dladdr(at, &where), 0) << s.name;
        EXPECT_TRUE(platform_files.count(real(where.dli_fname)))
            << demangled(s.name) << " resolves to " << where.dli_fname;
    }
    EXPECT_GT(imports, 10u) << "the device library calls hardly any platform function";
    dlclose(handle);
}

}  // namespace
