/*
 * Checks path handling, directory creation and whole-file reads and writes against the real file
 * system. The path tests compare strings, and only the normalising one depends on the process,
 * through HOME and the current directory. The directory and file tests each work below a fresh
 * TempDir, which is removed when the test ends, even if an assertion stops it early. What one call
 * wrote is checked with another call or with plain POSIX functions.
 */
#include "jstdlib/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/qvfsXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // The error_code form does not throw on a file system error, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
}  // namespace

TEST(FsPath, NormExpandsHomeAndFoldsDots) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    std::string saved = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/tester", 1);
    std::string cwd;
    ASSERT_EQ(J_fs_path_get_cwd(&cwd), 0);
    // A null out marks the row whose answer depends on the current directory; the loop builds that
    // one from cwd.
    struct {
        const char *in, *out;
    } cases[] = {
        {"~/.quilvar/ct", "/home/tester/.quilvar/ct"},
        {"~", "/home/tester"},
        {"/a//b/./c/../d/", "/a/b/d"},
        {"/..", "/"},
        {"~user/x", nullptr},  // not our home: taken as a relative name
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_EQ(J_fs_path_norm(c.in, &out), 0) << c.in;
        EXPECT_EQ(out, c.out ? std::string(c.out) : cwd + "/~user/x") << c.in;
    }
    std::string out;
    EXPECT_EQ(J_fs_path_norm("", &out), -1);
    setenv("HOME", saved.c_str(), 1);
}

TEST(FsPath, DirnameBasenameJoin) {
    EXPECT_EQ(J_fs_path_dirname("/usr/bin/quilvar-nogui"), "/usr/bin");
    EXPECT_EQ(J_fs_path_dirname("/quilvar"), "/");
    EXPECT_EQ(J_fs_path_dirname("quilvar"), ".");
    // The trailing slash is dropped before the split: the last part is "b", so the parent is "/a"
    // and not "/a/b".
    EXPECT_EQ(J_fs_path_dirname("/a/b/"), "/a");
    EXPECT_EQ(J_fs_path_basename("/usr/bin/quilvar-nogui"), "quilvar-nogui");
    EXPECT_EQ(J_fs_path_join("/a", "b"), "/a/b");
    EXPECT_EQ(J_fs_path_join("/a/", "b"), "/a/b");
    // An absolute second part replaces the first instead of being appended.
    EXPECT_EQ(J_fs_path_join("/a", "/b"), "/b");
    EXPECT_TRUE(J_fs_path_isabs("/x"));
    EXPECT_FALSE(J_fs_path_isabs("./x"));
}

TEST(FsDir, MkdirMakesParentsWithModeAndAcceptsExisting) {
    TempDir t;
    std::string deep = t.path + "/a/b/c";
    ASSERT_EQ(J_fs_dir_mkdir(deep.c_str(), true, 0700), 0);
    J_fs_info_t info;
    ASSERT_EQ(J_fs_info(deep.c_str(), &info), 0);
    EXPECT_EQ(info.type, J_FS_TYPE_DIR);
    // Only the group and other bits are checked; with 0700 none of them may be set.
    EXPECT_EQ(info.mode & 077, 0u);
    EXPECT_EQ(J_fs_dir_mkdir(deep.c_str(), true, 0700), 0);
    // "/x" does not exist and the parents flag is false, so "/x/y" cannot be made.
    EXPECT_EQ(J_fs_dir_mkdir((t.path + "/x/y").c_str(), false, 0700), -1);
    std::string file = t.path + "/f";
    ASSERT_EQ(J_fs_file_write_bytes(file.c_str(), "x", 1, 0600), 1);
    EXPECT_EQ(J_fs_dir_mkdir(file.c_str(), false, 0700), -1) << "a file is no directory";
}

TEST(FsFile, ReadTellsMissingTooBigAndContent) {
    TempDir t;
    std::string f = t.path + "/f", out = "stale";
    EXPECT_EQ(J_fs_file_read_bytes(f.c_str(), 100, &out), J_FS_ERR_MISSING);
    ASSERT_EQ(J_fs_file_write_bytes(f.c_str(), "hello", 5, 0600), 5);
    // The limit is inclusive: five bytes are too many for 4 and fit in 5. The refused read must
    // also empty out, which still could hold "stale".
    EXPECT_EQ(J_fs_file_read_bytes(f.c_str(), 4, &out), J_FS_ERR_TOOBIG);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(J_fs_file_read_bytes(f.c_str(), 5, &out), 0);
    EXPECT_EQ(out, "hello");
}

TEST(FsFile, ReplaceKeepsModeAndLeavesNoTemporaryFile) {
    TempDir t;
    std::string f = t.path + "/quilvar.ini";
    ASSERT_EQ(J_fs_file_write_bytes(f.c_str(), "old", 3, 0640), 3);
    // The umask can strip bits when the file is created (077 turns 0640 into 0600), so the mode is
    // set again explicitly.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    // Passes 0600 on purpose: the file already has 0640, and the check below expects that to win
    // over the argument.
    ASSERT_EQ(J_fs_file_replace(f.c_str(), "new content", 11, 0600), 0);
    std::string out;
    ASSERT_EQ(J_fs_file_read_bytes(f.c_str(), 100, &out), 0);
    EXPECT_EQ(out, "new content");
    J_fs_info_t info;
    ASSERT_EQ(J_fs_info(f.c_str(), &info), 0);
    EXPECT_EQ(info.mode, 0640u);
    std::string listing;
    // -A lists dot files too, so a hidden temporary file left behind would show.
    FILE *ls = popen(("ls -A '" + t.path + "'").c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, ls)) listing += buf;
    pclose(ls);
    EXPECT_EQ(listing, "quilvar.ini\n");
}

// An administrator may keep the settings elsewhere and link them into place:
// the replace writes through the link, so the link and the file it names stay.
TEST(FsFile, ReplaceThroughASymbolicLinkUpdatesTheFileItNames) {
    TempDir t;
    ASSERT_EQ(mkdir((t.path + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t.path + "/home").c_str(), 0755), 0);
    std::string target = t.path + "/etc/quilvar.ini", link = t.path + "/home/quilvar.ini";
    ASSERT_EQ(J_fs_file_write_bytes(target.c_str(), "old", 3, 0640), 3);
    // A relative link target counts from the link's directory, here home/../etc, not from the
    // process's current directory.
    ASSERT_EQ(symlink("../etc/quilvar.ini", link.c_str()), 0);
    ASSERT_EQ(J_fs_file_replace(link.c_str(), "new", 3, 0600), 0);
    struct stat st;
    // lstat describes the link itself; the stat further down follows it to the file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a copy";
    std::string out;
    ASSERT_EQ(J_fs_file_read_bytes(target.c_str(), 100, &out), 0);
    EXPECT_EQ(out, "new");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
