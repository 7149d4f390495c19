/*
 * Takes settings text through reading, lookup, change, merge and writing, and compares the result
 * with whole expected texts. Most tests read a string with the shared Ini settings, address values
 * as "section/key", then write the document out and often read it again. Whole texts are compared
 * because comments, spacing and line ends that nobody changed must survive. Every document is held
 * by a unique_ptr that frees it with J_ini_destroy. Only the last test goes through a real file.
 */
#include "jstdlib/ini.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jstdlib/fs.h"

namespace {
// The service's own settings: '"' quotes and escapes, duplicates kept.
struct Ini {
    // Tests declare Ini before their documents; locals end in reverse order, so the settings
    // outlive what was read with them.
    J_ini_settings_t *s = J_ini_settings_create('"', '"', J_INI_DUP_KEEP, J_INI_MULTI_LINES);
    ~Ini() { J_ini_settings_destroy(s); }
    // The result is empty when the read fails, and unique_ptr does not call its deleter on null.
    // For a malformed strict read, bad receives the line number; it may be null when the caller
    // does not need it.
    std::unique_ptr<J_ini_t, void (*)(J_ini_t *)> read(const std::string &text, int *bad = nullptr,
                                                       bool strict = true) {
        return {J_ini_read_string(text, s, strict, bad), J_ini_destroy};
    }
    std::string write(const J_ini_t *ini) { return J_ini_write_string(ini, s); }
};

// Holds the awkward cases side by side: a ';' inside an unquoted value, a ';' comment after a
// quoted one, "port" in two sections with different spacing around '=', and a key that contains
// slashes and colons.
const char *kFile =
    "; Quilvar settings\n"
    "[pellox]\n"
    "host = pay.example.com   ; not a comment, part of the value\n"
    "port=443\n"
    "\n"
    "# the listener\n"
    "[quilvar]\n"
    "port = 8123\n"
    "sharedsecret = \"a \"\"quoted\"\" secret\" ; comment\n"
    "idle_message/SER:/dev/ttyS0:ingenico_rba = Welcome\n";
}  // namespace

TEST(Ini, ReadsValuesBySlashKeyWithoutRegardToCase) {
    Ini ini;
    auto d = ini.read(kFile);
    ASSERT_TRUE(d);
    EXPECT_STREQ(J_ini_get(d.get(), "pellox/host"),
                 "pay.example.com   ; not a comment, part of the value");
    EXPECT_STREQ(J_ini_get(d.get(), "PELLOX/Port"), "443");
    // Inside quotes a doubled quote stands for one, so the file's ""quoted"" reads as "quoted"
    // with single marks.
    EXPECT_STREQ(J_ini_get(d.get(), "quilvar/sharedsecret"), "a \"quoted\" secret");
    // Split at the first '/': the rest is the key, slashes and all.
    EXPECT_STREQ(J_ini_get(d.get(), "quilvar/idle_message/SER:/dev/ttyS0:ingenico_rba"), "Welcome");
    EXPECT_EQ(J_ini_get(d.get(), "quilvar/missing"), nullptr);
    // A section name without a slash names no value, even though the section exists.
    EXPECT_EQ(J_ini_get(d.get(), "pellox"), nullptr);
}

TEST(Ini, UntouchedFileIsWrittenBackByteForByte) {
    Ini ini;
    // Covers LF, CRLF, and a last line without any line end that also stands before the first
    // section header.
    for (std::string text :
         {std::string(kFile), std::string("[a]\r\nk=v\r\n"), std::string("k=v")}) {
        auto d = ini.read(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(ini.write(d.get()), text);
    }
}

// A stray CR before a line end (or at the end of a file without a final LF)
// is line-end junk: it is no part of the value, and a write of some other key
// must not change what the next read sees.
TEST(Ini, StrayCarriageReturnsDoNotChangeValuesAcrossAWrite) {
    Ini ini;
    for (std::string text : {std::string("[a]\nk=v\r\r\nj=w\n"), std::string("[a]\nj=w\nk=v\r\r"),
                             std::string("[a]\r\nk=v\r\r\nj=w\r\n")}) {
        auto d = ini.read(text);
        ASSERT_TRUE(d);
        EXPECT_STREQ(J_ini_get(d.get(), "a/k"), "v");
        ASSERT_EQ(J_ini_set(d.get(), "a/j", "x"), 0);
        auto back = ini.read(ini.write(d.get()));
        ASSERT_TRUE(back);
        EXPECT_STREQ(J_ini_get(back.get(), "a/k"), "v");
        EXPECT_STREQ(J_ini_get(back.get(), "a/j"), "x");
    }
}

TEST(Ini, MalformedLinesFailAStrictReadWithTheirLineNumber) {
    Ini ini;
    struct {
        const char *text;
        int line;
    } cases[] = {
        {"[a]\nno equals sign\n", 2}, {"[unclosed\n", 1},    {"[a] trailing\n", 1},
        {"k=\"unterminated\n", 1},    {"k=\"v\" junk\n", 1}, {"=value\n", 1},
        {"x=1\n\"key\" value\n", 2},
    };
    for (const auto &c : cases) {
        int bad = -1;
        EXPECT_FALSE(ini.read(c.text, &bad)) << c.text;
        EXPECT_EQ(bad, c.line) << c.text;
        // The same text read without strictness must give a document, and writing it must return
        // the bad lines unchanged.
        auto lax = ini.read(c.text, nullptr, false);
        ASSERT_TRUE(lax) << "a lax read keeps what it cannot read";
        EXPECT_EQ(ini.write(lax.get()), c.text);
    }
}

TEST(Ini, DuplicateKeysAreKeptOrRefusedByMode) {
    Ini ini;
    auto d = ini.read("[a]\nk=1\nk=2\n");
    ASSERT_TRUE(d);
    // A plain get returns the first of the duplicates; J_ini_get_all returns them all in file
    // order.
    EXPECT_STREQ(J_ini_get(d.get(), "a/k"), "1");
    EXPECT_EQ(J_ini_get_all(d.get(), "a/k"), (std::vector<std::string>{"1", "2"}));
    // Setting a duplicated key leaves one line: k=1 and k=2 become a single k=3, so no old value
    // stays behind.
    ASSERT_EQ(J_ini_set(d.get(), "a/k", "3"), 0);
    EXPECT_EQ(ini.write(d.get()), "[a]\nk=3\n");

    J_ini_settings_t *strict = J_ini_settings_create('"', '"', J_INI_DUP_FAIL, 0);
    int bad = 0;
    EXPECT_EQ(J_ini_read_string("[a]\nk=1\n[b]\nk=1\n[A]\nK=2\n", strict, true, &bad), nullptr);
    EXPECT_EQ(bad, 6);
    J_ini_settings_destroy(strict);
}

TEST(Ini, SetKeepsTheLinesLookAndPlacesNewKeysInTheirSection) {
    Ini ini;
    auto d = ini.read(kFile);
    // Three placements are tested. An existing key keeps its line and the blanks around '='. A new
    // key goes after the last key of its section, before the blank line that ends it. A new
    // section goes to the end of the file, after a blank line.
    ASSERT_EQ(J_ini_set(d.get(), "quilvar/port", "9000"), 0);
    ASSERT_EQ(J_ini_set(d.get(), "pellox/persist_conn", "true"), 0);
    ASSERT_EQ(J_ini_set(d.get(), "termload/1234", "LOAD7"), 0);
    // The result tells whether something was removed: 1 the first time, 0 once the key is gone.
    EXPECT_EQ(J_ini_remove(d.get(), "pellox/host"), 1);
    EXPECT_EQ(J_ini_remove(d.get(), "pellox/host"), 0);
    EXPECT_EQ(ini.write(d.get()),
              "; Quilvar settings\n"
              "[pellox]\n"
              "port=443\n"
              "persist_conn=true\n"
              "\n"
              "# the listener\n"
              "[quilvar]\n"
              "port = 9000\n"
              "sharedsecret = \"a \"\"quoted\"\" secret\" ; comment\n"
              "idle_message/SER:/dev/ttyS0:ingenico_rba = Welcome\n"
              "\n"
              "[termload]\n"
              "1234=LOAD7\n");
}

TEST(Ini, WrittenKeysAndValuesCannotForgeOtherSettings) {
    Ini ini;
    auto d = ini.read("[quilvar]\nlocalonly=true\n");
    // A line end would start a new line of the file's own syntax.
    for (const char *bad : {"x\r\n[quilvar]\r\nlocalonly=false", "x\nsharedsecret=1", "x\rb"}) {
        // Each text is tried as a value and then as part of a key, since a line break in either
        // would split the line.
        EXPECT_EQ(J_ini_set(d.get(), "idle_message/dev", bad), -1);
        EXPECT_EQ(J_ini_set(d.get(), (std::string("idle_message/") + bad).c_str(), "v"), -1);
    }
    // A ']' in the name would end the section header early.
    EXPECT_EQ(J_ini_set(d.get(), "bad]name/k", "v"), -1);
    // A header cannot keep blanks around its name: "[ termload]" reads back
    // as "termload", so the key would be written where it cannot be found.
    EXPECT_EQ(J_ini_set(d.get(), " termload/k", "v"), -1);
    EXPECT_EQ(J_ini_set(d.get(), "termload\t/k", "v"), -1);
    // Texts that mean something to the reader are quoted, so they read back as themselves.
    const char *keys[] = {"termload/[quilvar]", "termload/a=b", "termload/\"q\"", "termload/;c",
                          "termload/ sp "};
    const char *values[] = {"[quilvar]", "localonly=false", "\"quoted\"", " padded ", "#x"};
    // Keys and values are paired by index. Unquoted, the key "[quilvar]" would read as a header,
    // "a=b" would split at its '=', ";c" would be a comment and " sp " would lose its blanks.
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(J_ini_set(d.get(), keys[i], values[i]), 0) << keys[i];
    std::string text = ini.write(d.get());
    auto back = ini.read(text);
    ASSERT_TRUE(back) << text;
    for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(J_ini_get(back.get(), keys[i]), values[i]) << text;
    EXPECT_STREQ(J_ini_get(back.get(), "quilvar/localonly"), "true");
    // Six is localonly plus the five keys set above; a text that had turned into a setting of its
    // own would raise the count.
    EXPECT_EQ(J_ini_keys(back.get()).size(), 6u) << text;
}

TEST(Ini, MergeAppliesOnlyOurChangesOverHandEdits) {
    Ini ini;
    // The common starting point of the merge. A key that differs between base and live is our
    // change; one that differs between base and fresh is the other editor's.
    auto base = ini.read(
        "[quilvar]\nport=8123\nidle_message=Hello\ncardwait=30\n"
        "[termload]\nA=1\n");
    // A separate copy, so that the edits below leave base as it was; without that, the merge could
    // not tell which values we changed.
    std::unique_ptr<J_ini_t, void (*)(J_ini_t *)> live(J_ini_dup(base.get()), J_ini_destroy);
    J_ini_set(live.get(), "termload/B", "2");              // added by us
    J_ini_remove(live.get(), "termload/A");                // removed by us
    J_ini_set(live.get(), "quilvar/idle_message", "Bye");  // changed by us
    // Meanwhile someone edited the file: a comment, another key, a new section.
    auto fresh = ini.read(
        "; edited by hand\n[quilvar]\nport=9000\nidle_message=Hello\n"
        "cardwait=45\n[termload]\nA=1\n[extra]\nx=y\n");
    // The argument order is ours, the file as it is now, then the common base. cardwait changed
    // only in the file, so 45 stays; idle_message changed only in live, so "Bye" wins. Comment,
    // layout and the new [extra] section come from the file.
    std::unique_ptr<J_ini_t, void (*)(J_ini_t *)> merged(
        J_ini_merge(live.get(), fresh.get(), base.get(), ini.s), J_ini_destroy);
    ASSERT_TRUE(merged);
    EXPECT_EQ(ini.write(merged.get()),
              "; edited by hand\n[quilvar]\nport=9000\nidle_message=Bye\n"
              "cardwait=45\n[termload]\nB=2\n[extra]\nx=y\n");
}

TEST(Ini, TruthTest) {
    // The default is the opposite of the expected answer, here and in the next loop, so a word
    // that is not recognised fails the check.
    for (const char *t : {"1", "true", "TRUE", " yes ", "On"})
        EXPECT_TRUE(J_ini_truth(t, false)) << t;
    for (const char *f : {"0", "false", "No", "off"}) EXPECT_FALSE(J_ini_truth(f, true)) << f;
    // "maybe" is neither true nor false, so the given default comes back.
    EXPECT_TRUE(J_ini_truth("maybe", true));
    EXPECT_FALSE(J_ini_truth(nullptr, false));
}

TEST(Ini, WriteFileKeepsModeAndFailsLoudly) {
    char t[] = "/tmp/qviniXXXXXX";
    std::string dir = mkdtemp(t), path = dir + "/quilvar.ini";
    Ini ini;
    auto d = ini.read("[a]\nk=v\n");
    // The file must exist before the write, as the test is about keeping its mode. The chmod after
    // it makes the mode 0644 whatever the umask removed.
    ASSERT_EQ(J_fs_file_write_bytes(path.c_str(), "", 0, 0644), 0);
    ASSERT_EQ(J_fs_chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(J_ini_write_file(d.get(), path.c_str(), ini.s), 0);
    J_fs_info_t info;
    ASSERT_EQ(J_fs_info(path.c_str(), &info), 0);
    EXPECT_EQ(info.mode, 0644u);
    int bad = -1;
    auto back = std::unique_ptr<J_ini_t, void (*)(J_ini_t *)>(
        J_ini_read_file(path.c_str(), ini.s, true, &bad), J_ini_destroy);
    ASSERT_TRUE(back);
    EXPECT_STREQ(J_ini_get(back.get(), "a/k"), "v");
    // The parent directory does not exist, and the write must report that instead of creating it.
    EXPECT_EQ(J_ini_write_file(d.get(), (dir + "/no/such/dir.ini").c_str(), ini.s), -1);
    // A file that cannot be opened has no line at fault, so bad becomes 0, which no malformed line
    // can give as lines start at 1.
    EXPECT_EQ(J_ini_read_file((dir + "/none.ini").c_str(), ini.s, true, &bad), nullptr);
    EXPECT_EQ(bad, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
