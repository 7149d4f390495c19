/*
 * Runs the settings code against real ini files in a temporary home. A test writes a file, loads
 * it with b_read_conf, changes settings and then compares the file's text with what must be there.
 * Loading reports through globals (status, error text, listener port), and the loaded settings are
 * process-wide too, so the fixture resets the first and unloads the second around each test.
 * Writes reach memory first and the file through a save, which merges them into whatever the file
 * holds by then.
 */
#include "quilvar/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"
#include "test_home.h"

namespace {
// The smallest file that loads without an error. [quilvar] comes last on purpose of use: tests
// append bare key=value lines to this text, and they fall into that section.
const char *kGood =
    "; settings of this till\n"
    "[pellox]\nhost=pay.example.com\nport=443\n"
    "[quilvar]\nport=9100\n";

// The TestHome member is built before SetUp and removed after TearDown, so HOME points into the
// temporary tree for as long as the settings code runs.
struct Settings : ::testing::Test {
    TestHome t;
    void SetUp() override {
        ini_status = B_INI_NOTFOUND;
        ini_error[0] = '\0';
        // A value that no test file contains: if it is still there after a load, the load did not
        // touch the port.
        quilvar_port = 8123;
        abs_argv0_dir = t.prog_dir;
    }
    void TearDown() override {
        // Loaded settings outlive the fixture object, so they are dropped here, before the next
        // test starts.
        b_settings_destroy();
        abs_argv0_dir.clear();
    }
    std::string home_ini() const { return t.conf_dir + "/quilvar.ini"; }
};
}  // namespace

// Each unusable file: its status, its exact text, and the port the listener then uses.
TEST_F(Settings, StartUpReadingGivesStatusTextAndPort) {
    // The rows also fix the order of the checks. The listener port is settled first: if it is bad
    // or missing (read as 0), 8123 stays. A fault in the pellox section is found afterwards, so
    // the status is 5 but the port is already 9100. An override replaces the file's port, yet
    // counts for nothing when no file loads, and 65536 is refused like a bad port in the file. A
    // home file is taken even when it turns out unusable and the one beside the program would be
    // good.
    struct Case {
        const char *name;
        const char *home_text;    // NULL: no file in ~/.quilvar
        const char *beside_text;  // NULL: no file beside the program
        uint32_t override_port;
        int status;
        std::string error;  // "@" stands for the file's path
        uint32_t port;
    } cases[] = {
        {"no file anywhere", nullptr, nullptr, 9000, 1,
         "INI FILE: does not exist, '@'. Correct and restart Quilvar.", 8123},
        {"unparsable", "[pellox]\nthis is no setting\n", nullptr, 0, 4,
         "Could not parse quilvar config file at '@'", 8123},
        {"port out of range", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=70000\n", nullptr, 0, 5,
         "Quilvar port (70000) is invalid", 8123},
        {"port missing", "[pellox]\nhost=h\nport=1\n", nullptr, 0, 5, "Quilvar port (0) is invalid",
         8123},
        {"override out of range", kGood, nullptr, 65536, 5, "Quilvar port (65536) is invalid",
         8123},
        {"host missing", "[pellox]\nport=1\n[quilvar]\nport=9100\n", nullptr, 0, 5,
         "pellox/host missing from '@'", 9100},
        {"pellox port missing", "[pellox]\nhost=h\n[quilvar]\nport=9100\n", nullptr, 0, 5,
         "pellox/port missing from '@'", 9100},
        {"pellox port invalid", "[pellox]\nhost=h\nport=0\n[quilvar]\nport=9100\n", nullptr, 0, 5,
         "Pellox port (0) is invalid", 9100},
        {"usable", kGood, nullptr, 0, 0, "", 9100},
        {"override applies once the file loads", kGood, nullptr, 9000, 0, "", 9000},
        {"file beside the program", nullptr, kGood, 0, 0, "", 9100},
        {"home file wins over the one beside", "[pellox]\nport=1\n[quilvar]\nport=9100\n", kGood, 0,
         5, "pellox/host missing from '@'", 9100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand to put the globals back for every row; the framework does it once per
        // test only.
        SetUp();
        std::string beside = t.prog_dir + "/quilvar.ini";
        // Each row starts with neither file. A failing unlink just means there was none.
        unlink(home_ini().c_str());
        unlink(beside.c_str());
        if (c.home_text)
            TestHome::write(home_ini(), c.home_text);
        if (c.beside_text)
            TestHome::write(beside, c.beside_text);
        EXPECT_EQ(b_read_conf(nullptr, c.override_port), c.status);
        EXPECT_EQ(ini_status, c.status);
        std::string expected = c.error;
        size_t at = expected.find('@');
        // With no home file the text names the path beside the program. That includes the row
        // where neither exists, as that place is the last one looked at.
        if (at != std::string::npos)
            expected.replace(at, 1, c.home_text ? home_ini() : beside);
        EXPECT_EQ(std::string(ini_error), expected);
        EXPECT_EQ(quilvar_port, c.port);
        // Only a usable file stays loaded; otherwise every setting reads as absent.
        EXPECT_EQ(b_settings_get_value("pellox/host") != nullptr, c.status == 0);
        b_settings_destroy();
    }
}

// A path given by the caller is final: the home file here is good, yet the missing other.ini still
// gives status 1. Without any path to try, the text says that no file was specified and not that
// one does not exist.
TEST_F(Settings, CommandLinePathIsCheckedAlone) {
    TestHome::write(home_ini(), kGood);
    EXPECT_EQ(b_read_conf((t.root + "/other.ini").c_str(), 0), 1);
    EXPECT_EQ(std::string(ini_error),
              "INI FILE: does not exist, '" + t.root + "/other.ini'. Correct and restart Quilvar.");
    std::string out;
    EXPECT_EQ(b_check_conf_location("", &out), 1);
    EXPECT_STREQ(ini_error, "INI FILE: no file specified.");
    // No program directory known: nothing beside the program to look at.
    abs_argv0_dir.clear();
    // Both places are gone now, the home file by unlink and the other because its directory is
    // unknown.
    unlink(home_ini().c_str());
    EXPECT_EQ(b_read_conf(nullptr, 0), 1);
    EXPECT_STREQ(ini_error, "INI FILE: no file specified.");
}

// Read and write permission only mean something to a process that is not
// root, so these run in a child that drops to the nobody user.
TEST_F(Settings, UnreadableAndUnwritableFilesAsAnOrdinaryUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to the nobody user";
    // The file belongs to root and the child runs as nobody, so the last octal digit decides. 0200
    // gives others nothing and reports the read failure, which is therefore checked before
    // writing; 0444 fails on writing; 0666 passes.
    struct Case {
        int mode;
        int status;
        const char *text;
    } cases[] = {
        {0200, 2, "INI FILE: cannot be read, '%s'. Correct and restart Quilvar."},
        {0444, 3, "INI FILE: cannot be written, '%s'. Correct and restart Quilvar."},
        {0666, 0, ""},
    };
    // The temporary root and ~/.quilvar are created for their owner alone. The child needs search
    // permission on every directory of the path, or it would fail on the way and not at the file.
    chmod(t.root.c_str(), 0755);
    chmod(t.home.c_str(), 0755);
    chmod(t.conf_dir.c_str(), 0755);
    for (const auto &c : cases) {
        TestHome::write(home_ini(), kGood, c.mode);
        // ini_error is filled in the child's copy of the memory, which the parent never sees. The
        // text therefore comes back through the pipe and the status as the exit code.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The group goes first: once the user ID is no longer root, setgid would be refused.
            // 99 lies outside the expected statuses 0, 2 and 3, so a failed switch is not taken
            // for a result.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            int status = b_read_conf(nullptr, 0);
            (void)!write(fds[1], ini_error, strlen(ini_error));
            // _exit skips the exit handlers and the buffered output inherited from the test
            // process, which would otherwise run or appear twice.
            _exit(status);
        }
        // The parent's own write end must be closed before reading; while it is open, read would
        // wait for more data and never return 0.
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int wstatus = 0;
        // Waiting comes after the pipe is drained, so the child cannot be stuck writing while the
        // parent waits for it.
        waitpid(pid, &wstatus, 0);
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), c.status) << c.mode;
        char expected[512];
        // The text for the usable file has no %s; snprintf ignores the extra argument and expected
        // becomes empty.
        snprintf(expected, sizeof expected, c.text, home_ini().c_str());
        EXPECT_EQ(text, expected);
    }
    // A home file that cannot be read is no reason to take the one beside the program.
    TestHome::write(t.prog_dir + "/quilvar.ini", kGood);
}

// The file changes behind the loaded settings, and the next save must not put the old content
// back. It takes the file as it is now and adds just the changed key.
TEST_F(Settings, HandEditMadeWhileRunningSurvivesTheNextSave) {
    TestHome::write(home_ini(), kGood);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    // The administrator edits the file while the service runs.
    TestHome::write(home_ini(),
                    "; settings of this till\n"
                    "[pellox]\nhost=pay2.example.com ; moved\nport=443\n"
                    "[quilvar]\nport=9100\ncardwait=45\n");
    EXPECT_EQ(b_settings_write_single_value("termload/SN123", "LOADID-7"), 1);
    // The whole text is compared: comments, the new host, the hand-added cardwait and the order of
    // lines stay, and the new section follows at the end after an empty line.
    EXPECT_EQ(TestHome::read(home_ini()),
              "; settings of this till\n"
              "[pellox]\nhost=pay2.example.com ; moved\nport=443\n"
              "[quilvar]\nport=9100\ncardwait=45\n"
              "\n[termload]\nSN123=LOADID-7\n");
    // What the service reads now is the merged content.
    EXPECT_STREQ(b_settings_get_value("quilvar/cardwait"), "45");
    // Removing our key leaves the hand edits alone as well.
    EXPECT_EQ(b_settings_write_value("termload/SN123", ""), 1);
    EXPECT_EQ(b_settings_write_value("termload/SN123", ""), 1) << "removing an absent key";
    EXPECT_EQ(TestHome::read(home_ini()).find("SN123"), std::string::npos);
    EXPECT_NE(TestHome::read(home_ini()).find("host=pay2.example.com ; moved"), std::string::npos);
}

// Keys and values come from devices and clients at run time. A line break in either one would
// start a new line, and with it a new section, in the ini file. Such a write is refused with 0 and
// changes neither the file nor the memory.
TEST_F(Settings, RunTimeKeyOrValueCannotAddALineToTheFile) {
    TestHome::write(home_ini(), kGood);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    std::string before = TestHome::read(home_ini());
    // A terminal's serial number or a POS's idle text carrying a line break.
    EXPECT_EQ(b_settings_write_single_value("termload/SN1\r\n[quilvar]\r\nlocalonly", "false"), 0);
    EXPECT_EQ(
        b_settings_write_single_value("idle_message/dev", "Hi\r\n[quilvar]\r\nlocalonly=false"), 0);
    EXPECT_EQ(TestHome::read(home_ini()), before);
    EXPECT_EQ(b_settings_get_value("quilvar/localonly"), nullptr);
    // Brackets and equals signs are stored quoted and read back as themselves.
    EXPECT_EQ(b_settings_write_single_value("idle_message/[quilvar]", "localonly=false"), 1);
    // Unloading and reading again makes sure that the value comes from the file, where the quoting
    // counts, and not from memory.
    b_settings_destroy();
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    EXPECT_STREQ(b_settings_get_value("idle_message/[quilvar]"), "localonly=false");
    EXPECT_EQ(b_settings_get_value("quilvar/localonly"), nullptr);
}

// Values are compared without regard to case: "WELCOME back" equals the stored "Welcome Back", so
// the write answers 1 but saves nothing.
TEST_F(Settings, WritesThatChangeNothingLeaveTheFileAlone) {
    TestHome::write(home_ini(), kGood + std::string("[idle_message]\nSER:1=Welcome Back\n"));
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    struct stat before, after;
    ASSERT_EQ(stat(home_ini().c_str(), &before), 0);
    EXPECT_EQ(b_settings_write_single_value("idle_message/SER:1", "WELCOME back"), 1);
    ASSERT_EQ(stat(home_ini().c_str(), &after), 0);
    // A save that puts a new file in place of the old one would show as a different inode.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file was rewritten";
    // A write needs a key; without one the answer is 0.
    EXPECT_EQ(b_settings_write_value("", "x"), 0);
}

// Between start and end the writes stay in memory, and even an explicit save answers 0 and leaves
// the file as it was. write_end then saves both changes at once and gives the result of that save.
TEST_F(Settings, GroupedWritesGiveOneSave) {
    // 0640 differs from the helper's default of 0644, so the check at the end can tell a kept mode
    // from a default one.
    TestHome::write(home_ini(), kGood, 0640);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    std::string before = TestHome::read(home_ini());
    b_settings_write_start();
    EXPECT_EQ(b_settings_write_value_key(B_SET_QUILVAR_IDLE_MESSAGE, "Hello"), 1);
    EXPECT_EQ(b_settings_write_value_key(B_SET_QUILVAR_TIPPERCENT, "10|15|20"), 1);
    EXPECT_EQ(b_settings_save(), 0) << "saving is suspended";
    EXPECT_EQ(TestHome::read(home_ini()), before);
    EXPECT_EQ(b_settings_write_end(), 1);
    EXPECT_EQ(TestHome::read(home_ini()), before + "idle_message=Hello\ntippercent=10|15|20\n");
    struct stat st;
    ASSERT_EQ(stat(home_ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
}

// A write answers for the change itself; the save that fails only reports
// through b_settings_save, and the change waits for the next one.
TEST_F(Settings, FailedSaveKeepsTheWriteForTheNextSave) {
    TestHome::write(home_ini(), kGood);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    // The file is replaced by something we cannot read back: no merge, no write.
    unlink(home_ini().c_str());
    // A directory at the file's path cannot be read as a file even by root, so the failure does
    // not depend on who runs the test, as it would with permissions.
    ASSERT_EQ(mkdir(home_ini().c_str(), 0700), 0);
    EXPECT_EQ(b_settings_write_single_value("termload/SN9", "L1"), 1);
    EXPECT_STREQ(b_settings_get_value("termload/SN9"), "L1") << "kept in memory";
    // The same pending change fails again here and succeeds below once a readable file is back,
    // without being written a second time.
    EXPECT_EQ(b_settings_save(), 0);
    rmdir(home_ini().c_str());
    TestHome::write(home_ini(), kGood);
    EXPECT_EQ(b_settings_save(), 1);
    EXPECT_NE(TestHome::read(home_ini()).find("SN9=L1"), std::string::npos);
}

// A group whose save fails is taken back, and only the group: a write
// still waiting from before (its own save failed) stays and goes with the
// next save.
TEST_F(Settings, AnAbortedGroupKeepsEarlierWritesStillPending) {
    // Order matters: SN9 is written before the group and its save fails, then the group's save
    // fails as well. write_end answers 0 but does not take anything back; the abort after it does,
    // and removes the idle message while SN9 stays pending.
    TestHome::write(home_ini(), kGood);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    unlink(home_ini().c_str());
    ASSERT_EQ(mkdir(home_ini().c_str(), 0700), 0);
    EXPECT_EQ(b_settings_write_single_value("termload/SN9", "L1"), 1);
    b_settings_write_start();
    EXPECT_EQ(b_settings_write_value_key(B_SET_QUILVAR_IDLE_MESSAGE, "Hello"), 1);
    EXPECT_EQ(b_settings_write_end(), 0);
    b_settings_write_abort();
    EXPECT_EQ(b_settings_get_value_key(B_SET_QUILVAR_IDLE_MESSAGE), nullptr);
    EXPECT_STREQ(b_settings_get_value("termload/SN9"), "L1");
    rmdir(home_ini().c_str());
    TestHome::write(home_ini(), kGood);
    EXPECT_EQ(b_settings_save(), 1);
    // Checked in the file too, since the aborted message could be gone from memory and still be
    // waiting for the save.
    std::string text = TestHome::read(home_ini());
    EXPECT_NE(text.find("SN9=L1"), std::string::npos) << text;
    EXPECT_EQ(text.find("idle_message"), std::string::npos) << text;
}

namespace {
// Shared between the two hooks below and the table test, which resets them for each row.
int clears = 0, reconnects = 0;
bool reconnect_ok = true;
void count_clear() {
    ++clears;
}
// Stands in for the reconnect hook: 1 for success, 0 for failure, and the text is filled in only
// on failure. An untouched buffer thus means success.
int count_reconnect(char *err, size_t errlen) {
    ++reconnects;
    if (!reconnect_ok)
        snprintf(err, errlen, "cannot reach pay.example.com");
    return reconnect_ok ? 1 : 0;
}
}  // namespace

// New payment-server settings empty the merchant cache and reconnect; other
// keys leave both alone, and a reconnect that fails is the answer.
TEST_F(Settings, SaveDictWithAPaymentServerKeyReconnects) {
    // The second row is the telling one: the reconnect fails, so the answer is 0 with the hook's
    // text, yet 8443 is found in the file. The setting is saved in spite of that answer, and a
    // caller must not read 0 as "nothing changed".
    struct Case {
        const char *key, *value;
        bool reconnect_works;
        int answer, clears, reconnects;
        const char *err;
    } cases[] = {
        {"pellox/host", "pay2.example.com", true, 1, 1, 1, ""},
        {"pellox.port", "8443", false, 0, 1, 1, "cannot reach pay.example.com"},
        {"quilvar/cardwait", "20", true, 1, 0, 0, ""},
    };
    b_config_merchinfo_clear_fn = count_clear;
    b_config_pellox_reconnect_fn = count_reconnect;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Every row starts from the same file, because the one before has changed it.
        TestHome::write(home_ini(), kGood);
        ASSERT_EQ(b_read_conf(nullptr, 0), 0);
        clears = reconnects = 0;
        reconnect_ok = c.reconnect_works;
        J_kvs_t *d = J_kvs_create(1);
        J_kvs_set(d, c.key, c.value);
        // Zeroed so that it compares equal to an empty text when the call does not write to it.
        char err[256] = {};
        EXPECT_EQ(b_settings_save_dict(d, err, sizeof err), c.answer);
        J_kvs_destroy(d);
        EXPECT_STREQ(err, c.err);
        EXPECT_EQ(clears, c.clears);
        EXPECT_EQ(reconnects, c.reconnects);
        EXPECT_NE(TestHome::read(home_ini()).find(c.value), std::string::npos);
        b_settings_destroy();
    }
    // The hooks are globals; left set, they would also be called by the tests that run later in
    // this process.
    b_config_merchinfo_clear_fn = nullptr;
    b_config_pellox_reconnect_fn = nullptr;
}

// Both ways of writing a key lead to the same entry. A key that is not in the table is skipped
// without an error: the answer is still 1 and the other two are saved.
TEST_F(Settings, SaveDictTakesSlashOrDottedKeysOfTheTableOnly) {
    TestHome::write(home_ini(), kGood);
    ASSERT_EQ(b_read_conf(nullptr, 0), 0);
    J_kvs_t *d = J_kvs_create(1);
    J_kvs_set(d, "quilvar.cardwait", "20");
    J_kvs_set(d, "pellox/persist_conn", "true");
    J_kvs_set(d, "quilvar/notakey", "x");
    char err[256] = {};
    EXPECT_EQ(b_settings_save_dict(d, err, sizeof err), 1) << err;
    J_kvs_destroy(d);
    std::string text = TestHome::read(home_ini());
    EXPECT_NE(text.find("cardwait=20"), std::string::npos) << text;
    EXPECT_NE(text.find("persist_conn=true"), std::string::npos);
    EXPECT_EQ(text.find("notakey"), std::string::npos);
}

// IDs run from 1 to 32 and rows from 0 to 31, and the two orders differ: row 14 holds ID 16 and
// row 15 holds ID 15. Code that walks the table must go through b_settings_key_id_at and not
// compute the ID from the row.
TEST_F(Settings, KeyTableNamesAndOrder) {
    EXPECT_STREQ(b_settings_get_key_name(1), "pellox/host");
    EXPECT_STREQ(b_settings_get_key_name_dot(16), "quilvar.idle_message");
    EXPECT_STREQ(b_settings_get_key_name(32), "device_server/ssl_cadir");
    EXPECT_EQ(b_settings_get_key_name(0), nullptr);
    EXPECT_EQ(b_settings_get_key_name(33), nullptr);
    // Asserted because the loop below relies on 32 rows.
    ASSERT_EQ(b_settings_key_count(), 32u);
    EXPECT_EQ(b_settings_key_id_at(14), 16);
    EXPECT_EQ(b_settings_key_id_at(15), 15);
    EXPECT_EQ(b_settings_key_id_at(26), 25);
    for (size_t row = 0; row < 32; ++row) {
        std::string slash = b_settings_get_key_name(b_settings_key_id_at(row));
        std::string dot = b_settings_get_key_name_dot(b_settings_key_id_at(row));
        // The dotted name has to be the slash name with its first slash replaced and nothing else
        // changed.
        slash[slash.find('/')] = '.';
        EXPECT_EQ(slash, dot);
    }
}

TEST_F(Settings, UnsupportedCardBits) {
    // txnreq is bit 1 and cardreq bit 2; "true" sets both, giving 3. Words are matched without
    // regard to case and unknown ones are ignored, so "cardreq|other" gives 2. An absent key
    // counts like "false".
    struct {
        const char *value;
        int bits;
    } cases[] = {{"true", 3},          {"TxnReq", 1}, {"cardreq|txnreq", 3},
                 {"cardreq|other", 2}, {"false", 0},  {nullptr, 0}};
    for (const auto &c : cases) {
        std::string text = kGood;
        if (c.value)
            text += std::string("unsupportedcard=") + c.value + "\n";
        TestHome::write(home_ini(), text);
        // Each row loads over the previous one without unloading it: "false" gives 0 although the
        // row before gave 2.
        ASSERT_EQ(b_read_conf(nullptr, 0), 0);
        EXPECT_EQ(b_settings_unsupportedcard_req_type(), c.bits) << (c.value ? c.value : "absent");
    }
}
