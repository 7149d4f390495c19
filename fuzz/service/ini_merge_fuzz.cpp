// INI reader, writer and three-way merge with the service's settings ('"'
// quotes and escapes, duplicate keys kept). The input is three parts split at
// NUL bytes: the file as last read (base), the file as it is on disk now
// (fresh), and edits of the live copy, one per line: "key<TAB>value" sets,
// a bare "key" removes.
//
// Beyond not crashing, it checks what the settings store relies on:
// - a file without CR is written back byte for byte when nothing changed;
// - every accepted set reads back as set, from the copy and from its text;
// - a file that read cleanly still reads cleanly after our writes (the next
//   start must not find it unparsable);
// - the merge carries every key we changed and leaves every other key of the
//   fresh file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jstdlib/ini.h"

namespace {
using Ini = std::unique_ptr<J_ini_t, void (*)(J_ini_t *)>;

Ini wrap(J_ini_t *ini) {
    return Ini(ini, J_ini_destroy);
}

void check(bool ok) {
    if (!ok)
        abort();
}

// Every key of a and b has the same values in both.
void same_content(const J_ini_t *a, const J_ini_t *b) {
    for (const J_ini_t *side : {a, b})
        for (const auto &k : J_ini_keys(side))
            check(J_ini_get_all(a, k.c_str()) == J_ini_get_all(b, k.c_str()));
}

std::vector<std::string> split(const std::string &s, char c) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(c, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts = split(input, '\0');
    parts.resize(3);
    const std::string &base_text = parts[0], &fresh_text = parts[1], &ops = parts[2];

    J_ini_settings_t *st = J_ini_settings_create('"', '"', J_INI_DUP_KEEP, J_INI_MULTI_LINES);
    int bad = 0;
    Ini strict = wrap(J_ini_read_string(base_text, st, true, &bad));
    Ini base = wrap(J_ini_read_string(base_text, st, false, nullptr));
    check(base != nullptr);
    if (base_text.find('\r') == std::string::npos)
        check(J_ini_write_string(base.get(), st) == base_text);
    if (strict)
        same_content(strict.get(), base.get());

    Ini live = wrap(J_ini_dup(base.get()));
    for (const auto &op : split(ops, '\n')) {
        if (op.empty())
            continue;
        size_t tab = op.find('\t');
        if (tab == std::string::npos) {
            J_ini_remove(live.get(), op.c_str());
            check(!J_ini_has(live.get(), op.c_str()));
            continue;
        }
        std::string key = op.substr(0, tab), value = op.substr(tab + 1);
        if (J_ini_set(live.get(), key.c_str(), value.c_str()) == 0) {
            const char *now = J_ini_get(live.get(), key.c_str());
            check(now && value == now);
        }
    }
    std::string written = J_ini_write_string(live.get(), st);
    Ini reread = wrap(J_ini_read_string(written, st, strict != nullptr, nullptr));
    check(reread != nullptr);
    same_content(live.get(), reread.get());

    Ini fresh = wrap(J_ini_read_string(fresh_text, st, false, nullptr));
    check(fresh != nullptr);
    Ini merged = wrap(J_ini_merge(live.get(), fresh.get(), base.get(), st));
    if (merged) {
        std::vector<std::string> keys = J_ini_keys(live.get());
        for (const auto &k : J_ini_keys(base.get())) keys.push_back(k);
        for (const auto &k : J_ini_keys(fresh.get())) keys.push_back(k);
        for (const auto &k : keys) {
            auto ours = J_ini_get_all(live.get(), k.c_str());
            bool changed = ours != J_ini_get_all(base.get(), k.c_str());
            check(J_ini_get_all(merged.get(), k.c_str()) ==
                  (changed ? ours : J_ini_get_all(fresh.get(), k.c_str())));
        }
        std::string out = J_ini_write_string(merged.get(), st);
        Ini back = wrap(J_ini_read_string(out, st, false, nullptr));
        check(back != nullptr);
        same_content(merged.get(), back.get());
    }
    J_ini_settings_destroy(st);
    return 0;
}
