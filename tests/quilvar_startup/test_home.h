/*
 * Creates a new directory tree and points HOME at it, so that code looking for ~/.quilvar finds
 * the test's files; the destructor puts HOME back and deletes the tree.
 */
#pragma once
// A temporary HOME (with ~/.quilvar) and program directory for one test.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jstdlib/fs.h"

struct TestHome {
    std::string root, home, conf_dir, prog_dir, saved_home;
    TestHome() {
        // mkdtemp writes the final name into its argument, so it needs a writable array.
        char t[] = "/tmp/qvhomeXXXXXX";
        root = mkdtemp(t);
        home = root + "/home";
        conf_dir = home + "/.quilvar";
        prog_dir = root + "/bin";
        J_fs_dir_mkdir(conf_dir.c_str(), true, 0700);
        J_fs_dir_mkdir(prog_dir.c_str(), true, 0755);
        const char *h = getenv("HOME");
        saved_home = h ? h : "";
        setenv("HOME", home.c_str(), 1);
    }
    ~TestHome() {
        setenv("HOME", saved_home.c_str(), 1);
        // With an error code remove_all reports failures there instead of throwing from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static void write(const std::string &path, const std::string &text, int mode = 0644) {
        J_fs_file_write_bytes(path.c_str(), text.data(), text.size(), static_cast<mode_t>(mode));
        // The umask can cut the mode given at creation; chmod sets it exactly.
        J_fs_chmod(path.c_str(), static_cast<mode_t>(mode));
    }
    static std::string read(const std::string &path) {
        std::string out;
        J_fs_file_read_bytes(path.c_str(), 1 << 20, &out);
        return out;
    }
};
