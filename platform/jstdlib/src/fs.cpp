// File-system helpers; see fs.h.
#include "jstdlib/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

// Wraps POSIX path and file calls behind std::string results and plain return codes. Joining,
// dirname and basename work on the text alone, while J_fs_path_norm also asks for the home and
// current directory, and the configuration directory is passed through it. J_fs_file_replace
// builds on the path helpers to put a temporary file beside its target, then renames it into
// place. No state is kept between calls, but normalised results depend on the process's
// environment and working directory.
bool J_fs_path_isabs(const char *path) {
    return path && path[0] == '/';
}

int J_fs_path_get_cwd(std::string *out) {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            *out = buf.data();
            return 0;
        }
        // ERANGE means the buffer was too small. It doubles until it has passed 1 MiB; any other
        // error ends the search at once.
        if (errno != ERANGE || buf.size() > (1u << 20))
            return -1;
        buf.resize(buf.size() * 2);
    }
}

// An absolute b replaces a, and an empty side adds no slash: "/etc" and "x" give "/etc/x", "/" and
// "x" give "/x". Dots are not resolved here.
std::string J_fs_path_join(const std::string &a, const std::string &b) {
    if (b.empty())
        return a;
    if (a.empty() || b[0] == '/')
        return b;
    if (a.back() == '/')
        return a + b;
    return a + "/" + b;
}

// Stops at one character, so "///" becomes "/" and not an empty string.
static std::string strip_trailing_slashes(const std::string &p) {
    size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    return p.substr(0, end);
}

// Works on the text only: "/a//b/" gives "/a" because the whole run of slashes before the last
// name is dropped; "/b" gives "/" and "b" gives ".".
std::string J_fs_path_dirname(const std::string &path) {
    std::string p = strip_trailing_slashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    while (slash > 0 && p[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string J_fs_path_basename(const std::string &path) {
    std::string p = strip_trailing_slashes(path);
    // Nothing follows the slash of the root, so without this case its name would come out empty.
    if (p == "/")
        return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

static bool home_dir(std::string *out) {
    const char *home = getenv("HOME");
    if (home && *home) {
        *out = home;
        return true;
    }
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r also returns 0 when the user has no entry and then leaves res null, hence both
    // checks.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
        *res->pw_dir) {
        *out = res->pw_dir;
        return true;
    }
    return false;
}

int J_fs_path_user_confdir(std::string *out) {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ~/.config is
    // used.
    if (xdg && xdg[0] == '/')
        return J_fs_path_norm(xdg, out);
    return J_fs_path_norm("~/.config", out);
}

// Purely textual, so the path need not exist and symbolic links are not followed: "/a/link/../b"
// becomes "/a/b" wherever link points.
int J_fs_path_norm(const char *path, std::string *out) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string p = path;
    // Only "~" and "~/..." stand for the home directory; "~name/x" is handled as a relative path.
    if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
        std::string home;
        if (!home_dir(&home)) {
            errno = ENOENT;
            return -1;
        }
        p = home + p.substr(1);
    }
    if (p[0] != '/') {
        std::string cwd;
        if (J_fs_path_get_cwd(&cwd) != 0)
            return -1;
        p = J_fs_path_join(cwd, p);
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string part = p.substr(i, j - i);
        // ".." at the root has nothing to remove and is dropped. "/a//b/../c" collects a and b,
        // removes b, adds c and ends as "/a/c".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string r;
    for (const auto &part : parts) r += "/" + part;
    *out = r.empty() ? "/" : r;
    return 0;
}

// stat follows symbolic links, so a link reports its target's type and size. out is left untouched
// on failure.
int J_fs_info(const char *path, J_fs_info_t *out) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    out->type = S_ISREG(st.st_mode)   ? J_FS_TYPE_FILE
                : S_ISDIR(st.st_mode) ? J_FS_TYPE_DIR
                                      : J_FS_TYPE_OTHER;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    out->mode = st.st_mode & 07777;
    out->size = static_cast<uint64_t>(st.st_size);
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    return 0;
}

// A dangling link, or a parent directory that may not be searched, also answers false.
bool J_fs_exists(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}
bool J_fs_can_read(const char *path) {
    return path && access(path, R_OK) == 0;
}
bool J_fs_can_write(const char *path) {
    return path && access(path, W_OK) == 0;
}

int J_fs_dir_mkdir(const char *path, bool parents, mode_t mode) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string p = strip_trailing_slashes(path);
    if (parents) {
        // Starts at 1 to skip a leading slash. "/a/b/c" makes "/a" and "/a/b" here; the last part
        // is left to the mkdir below.
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i] != '/')
                continue;
            std::string prefix = p.substr(0, i);
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
                return -1;
        }
    }
    if (mkdir(p.c_str(), mode) != 0) {
        struct stat st;
        // A directory that is already there counts as success; a file of that name does not.
        if (errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return -1;
    }
    return 0;
}

int J_fs_chmod(const char *path, mode_t mode) {
    return chmod(path, mode);
}

// out is emptied first and filled only on success, so a failed read never leaves partial data in
// it.
int J_fs_file_read_bytes(const char *path, size_t max, std::string *out) {
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? J_FS_ERR_MISSING : J_FS_ERR_OTHER;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return J_FS_ERR_OTHER;
        }
        if (n == 0)
            break;
        // Checked before appending, with max itself allowed: for max 10, a file of 10 bytes passes
        // and one of 11 is too big.
        if (data.size() + static_cast<size_t>(n) > max) {
            close(fd);
            return J_FS_ERR_TOOBIG;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *out = std::move(data);
    return 0;
}

// write may take fewer bytes than asked, hence the loop. After an error the count written so far
// is returned, and -1 only if that is zero, so callers must compare the result with len.
static long write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done ? static_cast<long>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// The old content is gone once open succeeds, so a later failure leaves the file short. mode
// matters only when the file is created.
long J_fs_file_write_bytes(const char *path, const void *data, size_t len, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    long n = write_all(fd, data, len);
    // close can be the first to report a failed write.
    if (close(fd) != 0 && n >= 0)
        return -1;
    return n;
}

int J_fs_file_replace(const char *path, const void *data, size_t len, mode_t mode) {
    // Through a symbolic link the file it names is replaced, beside itself:
    // renaming over the link would leave a copy in its place and the file an
    // administrator keeps elsewhere would no longer be the one in use.
    struct stat lst;
    std::string resolved;
    if (path && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = realpath(path, nullptr);
        if (!real)
            return -1;  // a dangling link: nothing to replace through it
        resolved = real;
        free(real);
        path = resolved.c_str();
    }
    struct stat st;
    bool existed = stat(path, &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    // "/etc/app.ini" gives "/etc/.app.ini.XXXXXX". It must be the same directory because rename
    // cannot cross file systems. mkostemp overwrites the X's, so it needs a writable, terminated
    // buffer.
    std::string tmpl =
        J_fs_path_join(J_fs_path_dirname(path), "." + J_fs_path_basename(path) + ".XXXXXX");
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            return -1;
        // No room for a temporary file: rewrite in place (keeps mode and owner).
        long n = J_fs_file_write_bytes(path, data, len, mode);
        return n == static_cast<long>(len) ? 0 : -1;
    }
    // mkostemp creates the file for its owner alone; fchmod sets the wanted mode without the umask
    // cutting it down.
    bool ok = fchmod(fd, existed ? (st.st_mode & 07777) : mode) == 0;
    if (ok && existed && (st.st_uid != geteuid() || st.st_gid != getegid()))
        (void)!fchown(fd, st.st_uid, st.st_gid);  // only root may; others keep their own
    ok = ok && write_all(fd, data, len) == static_cast<long>(len);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.data(), path) == 0)
        return 0;
    // unlink may change errno, and the caller should see the original error.
    int saved = errno;
    unlink(tmp.data());
    errno = saved;
    return -1;
}

int J_fs_file_remove(const char *path) {
    return unlink(path);
}
