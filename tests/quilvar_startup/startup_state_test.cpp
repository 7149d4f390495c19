/*
 * Exercises the state a process sets up at its start: version and build time, its own path, the up
 * and down switch, and the crash handler. The results are kept in globals, so calls within a test
 * build on each other and their order counts. The crash test ends its process and therefore runs
 * in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "quilvar/crash.h"
#include "quilvar/quilvar.h"
#include "test_home.h"

TEST(Startup, VersionTextAndBuildTime) {
    setup_version();
    EXPECT_STREQ(b_version, "8.4.2 BUILD 52130 (linux armhf)");
    // The whole text must match: a blank for the "T" with no "Z", or anything after the "Z", gives
    // -1.
    EXPECT_EQ(b_parse_build_ts("2017-10-25T14:01:17Z"), 1508940077);
    EXPECT_EQ(b_parse_build_ts("2017-10-25 14:01:17"), -1);
    EXPECT_EQ(b_parse_build_ts("2017-10-25T14:01:17Zjunk"), -1);
    setup_build_ts();
    EXPECT_GT(b_build_ts, 1508940077);
}

TEST(Startup, ProgramPathIsMadeAbsolute) {
    std::string cwd;
    ASSERT_EQ(J_fs_path_get_cwd(&cwd), 0);
    setup_argv0("bin/quilvar-nogui");
    EXPECT_EQ(argv0, "bin/quilvar-nogui");
    // A relative path is joined to the current directory; an absolute one is taken as it is.
    EXPECT_EQ(abs_argv0, cwd + "/bin/quilvar-nogui");
    EXPECT_EQ(abs_argv0_dir, cwd + "/bin");
    setup_argv0("/opt/quilvar/quilvar-nogui");
    EXPECT_EQ(abs_argv0_dir, "/opt/quilvar");
    destroy_argv0();
    EXPECT_TRUE(abs_argv0.empty());
}

TEST(Startup, UpWhileRunningOrWhileTransactionsRemain) {
    EXPECT_FALSE(b_up());
    b_start();
    EXPECT_TRUE(b_up());
    b_shutdown();
    EXPECT_FALSE(b_up());
    b_start();
    // A shutdown with a transaction still counted keeps b_up true until the count is back at 0.
    b_txn_running = 1;
    b_shutdown();
    EXPECT_TRUE(b_up()) << "the last transaction still runs";
    b_txn_running = 0;
    EXPECT_FALSE(b_up());
    b_stop();
    EXPECT_EQ(sys_up.load(), 0);
    EXPECT_STREQ(b_logging_logid_type_to_str(4), "TRAN");
    EXPECT_STREQ(b_logging_logid_type_to_str(9), "-");
}

TEST(Startup, CrashWritesAPrivateReportAndExitsWithOne) {
    TestHome t;
    pid_t pid = fork();
    if (pid == 0) {
        setup_argv0("/opt/quilvar/quilvar-nogui");
        crash_handler_init();
        raise(SIGSEGV);
        _exit(7);  // not reached
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    std::string dir = t.conf_dir + "/ct";
    // The home is new, so the first name listed is the child's report.
    FILE *ls = popen(("ls '" + dir + "'").c_str(), "r");
    char name[512] = {};
    ASSERT_TRUE(fgets(name, sizeof name, ls));
    pclose(ls);
    std::string file = name;
    // fgets keeps the line end, which is not part of the name.
    file.pop_back();
    EXPECT_EQ(file.rfind("quilvar-nogui_linux-armhf-8.4.2.52130_", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 3), ".ct");
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0) << "the back trace";
}
