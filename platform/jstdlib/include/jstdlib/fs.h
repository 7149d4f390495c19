#pragma once
// File-system paths, file information, directories and whole-file reads and
// writes. Paths are plain UTF-8 texts; nothing here touches an event loop, so
// the blocking calls belong on start-up, tear-down or a worker thread.
//
// Results: 0 on success, -1 on failure with errno kept from the failing call,
// unless a function says otherwise.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Path texts (no file-system access except get_cwd and norm's cwd and HOME).
bool J_fs_path_isabs(const char *path);
int J_fs_path_get_cwd(std::string *out);
// a joined with b by one '/'; b alone when b is absolute; a alone when b is empty.
std::string J_fs_path_join(const std::string &a, const std::string &b);
// "/a/b/c" -> "/a/b"; "c" -> "."; "/c" -> "/". Trailing slashes are ignored.
std::string J_fs_path_dirname(const std::string &path);
// "/a/b/c" -> "c"; "/" -> "/".
std::string J_fs_path_basename(const std::string &path);
// Absolute, lexically normalised form: a leading "~" or "~/" becomes $HOME
// (or the password entry's home directory), a relative path is taken from the
// current directory, and ".", ".." and repeated slashes are folded. Symbolic
// links are not resolved. -1 when HOME or the current directory is unknown.
int J_fs_path_norm(const char *path, std::string *out);
// The user's configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path (a relative one is to be ignored), else ~/.config. -1 when
// the home directory is unknown.
int J_fs_path_user_confdir(std::string *out);

enum { J_FS_TYPE_NONE = 0, J_FS_TYPE_FILE = 1, J_FS_TYPE_DIR = 2, J_FS_TYPE_OTHER = 3 };
struct J_fs_info_t {
    int type = J_FS_TYPE_NONE;
    mode_t mode = 0;  // permission bits only
    uint64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Information on path (following links). -1 when it does not exist or cannot be read.
int J_fs_info(const char *path, J_fs_info_t *out);
bool J_fs_exists(const char *path);
// Whether this process may read / write the file now (access(2) with the
// real ids, so a root process always may).
bool J_fs_can_read(const char *path);
bool J_fs_can_write(const char *path);

// Creates the directory with this mode (before umask); with parents, the
// missing parents too (same mode). An existing directory is success.
int J_fs_dir_mkdir(const char *path, bool parents, mode_t mode);
// Sets the permission bits.
int J_fs_chmod(const char *path, mode_t mode);

// Whole-file read. Results: 0, J_FS_ERR_MISSING, J_FS_ERR_TOOBIG (the file is
// larger than max bytes; out is left empty) or J_FS_ERR_OTHER.
enum { J_FS_ERR_MISSING = 1, J_FS_ERR_TOOBIG = 2, J_FS_ERR_OTHER = 3 };
int J_fs_file_read_bytes(const char *path, size_t max, std::string *out);

// Creates or truncates the file (new files get mode; an existing file keeps
// its own) and writes len bytes. Answers the count written, -1 on failure; a
// count below len is a short write.
long J_fs_file_write_bytes(const char *path, const void *data, size_t len, mode_t mode);

// Replaces the file's content as a whole: written to a temporary file beside
// it, flushed to disk and renamed over it, so a crash or a full disk leaves
// either the old or the new content, never a torn file. The new file keeps
// the old one's permission bits and, where allowed, its owner. When the
// directory does not let us make the temporary file, the file is rewritten in
// place instead (a writable file in a read-only directory is a valid set-up).
// A symbolic link is followed: the file it names is replaced and the link
// stays. New files get mode. 0 or -1.
int J_fs_file_replace(const char *path, const void *data, size_t len, mode_t mode);

int J_fs_file_remove(const char *path);
