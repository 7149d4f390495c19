// The terminal's set-up on a first open (settings repaired in one write,
// forms and the MSD file uploaded from the built-in files), the forms each
// model is asked for, and the operations that set the clock, read the load
// identifier and upload a caller's file.
#include <ctime>

#include "core/jd_resources.h"
#include "open_rig.h"
#include "rba/rba_internal.h"

namespace {

using fakerba::FS;
using fakerba::GS;
using rbaopen::cfg;
using rbaopen::count_prefix;
using rbaopen::OpenRig;
using rbaopen::Outcome;
using rbatest::Wire;

// Brings the fake terminal to a known state, opens it through the device library, and compares the
// messages it was sent and the state it ends in with what is expected. A first open fills the
// fake, a test then removes or changes an entry, and new_object makes the next open a first one
// again, since a reopen skips the form checks and the settings writes. rig.mark is taken just
// before the step under test, so rig.sent(from) holds only the messages from there on. resource
// supplies the expected file contents, or an empty string for an unknown name.
std::string resource(const char *name) {
    size_t len = 0;
    const unsigned char *p = jd_resource_find(name, &len);
    return p ? std::string((const char *)p, len) : std::string();
}

// Each TEST_P runs once over a pseudo-terminal and once over TCP, with a new fixture and so a new
// rig every time.
class RbaSetup : public ::testing::TestWithParam<Wire> {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a rig
    // that could not be made.
    void SetUp() override {
        ASSERT_TRUE(rig.make_blank(GetParam())) << "no " << rbatest::wire_name(GetParam());
    }
    OpenRig rig;
};

TEST_P(RbaSetup, FirstOpenRepairsAMissingRowAndMissingFormsFromTheBuiltInFiles) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    rig.new_object();
    // Taken after the erase, so it counts the table without row (7, 15). The size check at the end
    // is therefore only a lower bound, and the repaired row is checked by its value.
    size_t written_rows = 0;
    rig.term->with_state([&](fakerba::State &s) {
        s.config.erase({7, 15});
        s.files.erase("KWASEL.K3Z");
        s.files.erase("KWAD.PNG");
        written_rows = s.config.size();
    });
    size_t from = rig.mark();
    Outcome o = rig.open_flow();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    std::vector<std::string> writes, uploads;
    size_t write_at = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        // The open can also write the serial number in a 60. message of its own. Only the settings
        // write carries entry (10, 11), so that entry tells the two apart.
        if (sent[i].compare(0, 3, "60.") == 0 &&
            sent[i].find(cfg(10, 11) + GS) != std::string::npos) {
            writes.push_back(sent[i]);
            write_at = i;
        }
        // The file name starts at offset 13 and ends before the first FS. For KWAD.PNG the FS is
        // at 21, and 21 - 13 gives the 8 characters of the name.
        if (sent[i].compare(0, 4, "62.0") == 0 || sent[i].compare(0, 4, "62.1") == 0)
            uploads.push_back(sent[i].substr(13, sent[i].find(FS) - 13));
    }
    ASSERT_EQ(writes.size(), 1u);
    // Every applicable row of an iSC250 at 23.0.0 (the mobiles' two rows do
    // not apply), then the idle screen.
    EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), FS), 24);
    // The closing FS pins the whole value: without it a stored "10" would match as well.
    EXPECT_NE(writes[0].find(cfg(7, 15) + GS + "1" + FS), std::string::npos);
    EXPECT_NE(writes[0].find(cfg(10, 11) + GS + "KWAD.K3Z      50 1111111 00:00 24:00 101"),
              std::string::npos);
    ASSERT_LT(write_at + 1, sent.size());
    EXPECT_EQ(sent[write_at + 1], "00.0000");  // the reset after the write
    // The files go up in the reverse of the order they are asked for: KWASEL.K3Z is asked for
    // before KWAD.PNG, yet the picture is sent first.
    EXPECT_EQ(uploads, (std::vector<std::string>{"KWAD.PNG", "KWASEL.K3Z"}));
    fakerba::State s = rig.term->state();
    // The built-in names differ from those on the terminal: the picture is chosen by its size, and
    // the form's built-in name has the model in front.
    EXPECT_EQ(s.files["KWAD.PNG"], resource("logo_800x480.png"));
    EXPECT_EQ(s.files["KWASEL.K3Z"], resource("isc250_KWASEL.K3Z"));
    EXPECT_EQ(s.config[std::make_pair(7, 15)], "1");
    EXPECT_GE(s.config.size(), written_rows);
    // An open that changes the terminal leaves a reboot due; one that finds everything in place
    // reports 0.
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 1);
}

// A settings read answered with a bare success names no setting: nothing
// can be compared, so nothing is written.
TEST_P(RbaSetup, SettingsAnswerWithoutEntriesFailsTheOpenWithoutAWrite) {
    // The lambda keeps its own copy of the old handler. The rig is a fixture member and outlives
    // this local, so a captured reference would dangle.
    fakerba::Terminal::Handler config_read = rig.term->handler(61);
    rig.term->set_handler(61, [config_read](fakerba::Terminal &t, int id, const std::string &p) {
        // The settings read is the one that asks for many entries at once.
        if (std::count(p.begin(), p.end(), FS) > 3)
            t.reply("61.2");
        else
            config_read(t, id, p);
    });
    // No earlier open has filled this terminal, so a comparison that did take place would have
    // found rows to write.
    size_t from = rig.mark();
    Outcome o = rig.open_flow();
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(o.get("error"), "Settings parse failed: No data.");
    std::vector<std::string> sent = rig.sent(from);
    EXPECT_EQ(count_prefix(sent, "60." + cfg(10, 11)), 0);
    // The prefix count sees the entry only at the front of a write; this finds it anywhere. A read
    // names the entry with no GS after it, so a message that matched would be carrying a value.
    for (const std::string &m : sent) EXPECT_EQ(m.find(cfg(10, 11) + GS), std::string::npos) << m;
}

TEST_P(RbaSetup, MsdFileIsSentOnlyWhenTheTerminalsCrcDiffers) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.term->state().files["EMVCLESS.XML"], resource("KWMSDCLESS.XML"));
    EXPECT_EQ(fakerba::crc32(resource("KWMSDCLESS.XML")), JD_rba_msd_crc32());

    // The order matters: the null case keeps the file the first open uploaded, whose checksum
    // matches, and the second replaces it with other contents, which the open must overwrite.
    struct Case {
        const char *stored;
        bool uploaded;
    } cases[] = {{nullptr, false}, {"<tlvtree ver=\"1.0\"/>", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uploaded);
        rig.new_object();
        if (c.stored)
            rig.term->with_state([&](fakerba::State &st) { st.files["EMVCLESS.XML"] = c.stored; });
        size_t from = rig.mark();
        ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
        // All 62. messages are counted, so this also shows that no form is sent along with the MSD
        // file.
        EXPECT_EQ(count_prefix(rig.sent(from), "62."), c.uploaded ? 1 : 0);
        // The flag belongs to the device object: the first case expects 0 although an earlier
        // object uploaded files to this same terminal.
        EXPECT_EQ(JD_dev_needs_reboot(rig.dev), c.uploaded ? 1 : 0);
        EXPECT_EQ(rig.term->state().files["EMVCLESS.XML"], resource("KWMSDCLESS.XML"));
    }
}

TEST_P(RbaSetup, ClockIsSetTimeFirstThenDate) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    size_t from = rig.mark();
    time_t now = time(nullptr);
    Outcome o =
        rig.run([&](JD_done_cb cb, void *d) { return JD_dev_set_datetime(rig.dev, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    std::vector<std::string> sent = rig.sent(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 11), "28.90000201");
    // The clock moves on during the call, so the time is checked by length alone: 11 characters of
    // prefix and 6 digits make 17.
    EXPECT_EQ(sent[0].size(), 17u);
    char date[16];
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(date, sizeof date, "%m%d%y", &tm);
    EXPECT_EQ(sent[1], std::string("28.90000202") + date);
}

TEST_P(RbaSetup, LoadIdentifierKeepsOnlyTheHexCharactersAtItsFront) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    // Reading stops at the first character that is no hex digit, and case is kept: "1A2b-x" gives
    // "1A2b". An empty entry and one that is not there both succeed with an empty identifier.
    struct Case {
        const char *stored;
        const char *loadid;
    } cases[] = {{"1A2b-x", "1A2b"}, {"", ""}, {nullptr, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loadid);
        rig.term->with_state([&](fakerba::State &s) {
            if (c.stored)
                s.config[{14, 3}] = c.stored;
            else
                s.config.erase({14, 3});
        });
        Outcome o = rig.run(
            [&](JD_done_cb cb, void *d) { return JD_dev_get_loadidentifier(rig.dev, cb, d); });
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
        EXPECT_EQ(o.get("loadid"), c.loadid);
        // Shows that the key is reported even when its value is empty.
        EXPECT_EQ(o.kvs.count("loadid"), 1u);
    }
}

TEST_P(RbaSetup, UploadNamesAreCheckedBeforeAnythingIsSent) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    const unsigned char bytes[] = "hello";
    // The limit of 12 counts the characters before the dot: ABCDEFGHIJKLM has 13 and fails, while
    // the 12 of the name used further down pass although the full name has 16. An empty name
    // counts as one without an extension.
    struct Case {
        const char *name;
        const char *error;
    } cases[] = {
        {"ABCDEFGHIJKLM.TXT", "Filename cannot exceed 12 characters"},
        {"ABC.TEXT", "Filename extension must be 3 characters"},
        {"README", "Filename is missing extension"},
        {"", "Filename is missing extension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = rig.mark();
        Outcome o = rig.run([&](JD_done_cb cb, void *d) {
            return JD_dev_upload_file_data(rig.dev, bytes, 5, c.name, cb, d);
        });
        EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
        EXPECT_EQ(o.get("error"), c.error);
        EXPECT_TRUE(rig.sent(from).empty());
    }
    // The length of 5 leaves out the array's closing null byte. The name is given in lower case
    // and stored in upper case.
    Outcome ok = rig.run([&](JD_done_cb cb, void *d) {
        return JD_dev_upload_file_data(rig.dev, bytes, 5, "abcdefghijkl.txt", cb, d);
    });
    EXPECT_EQ(ok.result, JD_RESULT_SUCCESS) << ok.get("error");
    EXPECT_EQ(rig.term->state().files["ABCDEFGHIJKL.TXT"], "hello");
}

TEST_P(RbaSetup, PackageUploadEndsWithTheTerminalsRestartAndAReconnect) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    const unsigned char bytes[] = "package";
    size_t from = rig.mark();
    // The callback comes only after the restart and the new connection, hence the longer time
    // limit.
    Outcome o = rig.run(
        [&](JD_done_cb cb, void *d) {
            return JD_dev_upload_file_data(rig.dev, bytes, 7, "APP.OGZ", cb, d);
        },
        20000);
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(rig.term->state().files["APP.OGZ"], "package");
    // After the restart the terminal is opened again, as after a reboot.
    std::vector<std::string> sent = rig.sent(from);
    EXPECT_EQ(count_prefix(sent, "11."), 1);
    EXPECT_EQ(count_prefix(sent, "07."), 1);
}

TEST_P(RbaSetup, LanguagesAreOnlyWrittenWhereTheTerminalHoldsAnother) {
    ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
    rig.term->with_state([](fakerba::State &s) {
        s.variables[409] = "1";
        s.variables[410] = "2";
    });
    size_t from = rig.mark();
    Outcome o = rig.run([&](JD_done_cb cb, void *d) {
        return JD_dev_set_language(rig.dev, JD_LANG_SPANISH, 1, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.sent(from), (std::vector<std::string>{"29.00000409", "29.00000410"}));

    // Goes on from the values above: 409 already holds "1", so only 410 is written, from "2" to
    // "3".
    from = rig.mark();
    o = rig.run([&](JD_done_cb cb, void *d) {
        return JD_dev_set_language(rig.dev, JD_LANG_FRENCH, 1, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.sent(from),
              (std::vector<std::string>{"29.00000409", "29.00000410", "28.900004103"}));
    // The write is answered by the frame's ACK alone, which the terminal
    // sends before it stores the value.
    EXPECT_TRUE(rig.until([&] { return rig.term->state().variables[410] == "3"; }))
        << rig.term->state().variables[410];
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaSetup, ::testing::Values(Wire::Pty, Wire::Tcp),
                         [](const ::testing::TestParamInfo<Wire> &i) {
                             return std::string(rbatest::wire_name(i.param));
                         });

// The settings asked for follow the model and version, numbers are
// compared as numbers, and a row left out makes the terminal be written.
TEST(RbaSetupModels, SettingsReadFollowsModelAndVersionAndRepairsWhatDiffers) {
    // Each case changes one row of a configured terminal. "01" passes for 1, "2" does not, and a
    // stored "1" in row (7, 22) is accepted at version 1705 but rewritten at 1706. Another idle
    // screen in (10, 11) causes no write by itself, though that entry goes out with every settings
    // write.
    struct Case {
        const char *model, *version;
        size_t rows_asked;
        std::pair<int, int> row;
        const char *stored;  // nullptr: the row is left out
        bool written;
    } cases[] = {
        {"iPP320", "1600", 24, {7, 1}, "0", false},
        {"iWL250", "1700", 27, {7, 34}, "10", false},
        {"iSC250", "2300", 25, {7, 15}, "01", false},
        {"iSC250", "2300", 25, {7, 15}, "2", true},
        {"iSC250", "2300", 25, {7, 15}, nullptr, true},
        {"iSC250", "1705", 25, {7, 22}, "1", false},
        {"iSC250", "1706", 25, {7, 22}, "1", true},
        {"iSC250", "2300", 25, {10, 11}, "OTHER.K3Z", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.version + " " + std::to_string(c.row.first) +
                     "." + std::to_string(c.row.second));
        // The model and version are fixed when the rig is made, so each case needs its own.
        OpenRig rig;
        ASSERT_TRUE(rig.make_blank(Wire::Tcp, c.model, c.version));
        ASSERT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
        rig.new_object();
        rig.term->with_state([&](fakerba::State &s) {
            if (c.stored)
                s.config[c.row] = c.stored;
            else
                s.config.erase(c.row);
        });
        size_t from = rig.mark();
        Outcome o = rig.open_flow();
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        std::vector<std::string> sent = rig.sent(from);
        std::string read;
        for (const std::string &m : sent)
            if (m.compare(0, 6, "61.10" + std::string(1, GS)) == 0)
                read = m;
        // Entries are one more than separators. Had no read been found, the empty string would
        // count as 1 and fail against any of the table's numbers.
        EXPECT_EQ((size_t)std::count(read.begin(), read.end(), FS) + 1, c.rows_asked);
        int writes = 0;
        for (const std::string &m : sent)
            writes += m.compare(0, 3, "60.") == 0 && m.find(cfg(10, 11) + GS) != std::string::npos;
        EXPECT_EQ(writes, c.written ? 1 : 0);
    }
}

// Which forms a first open asks each model for.
TEST(RbaSetupModels, FormsAskedForFollowTheModel) {
    struct Case {
        const char *model;
        std::vector<std::string> forms;
    } cases[] = {
        {"iUC285", {"KWCCOD.K3Z", "KWAD.K3Z", "KWAD.PNG"}},
        {"iUP250", {"KWCSEL.K3Z", "KWCCOD.K3Z", "KWAD.K3Z", "KWAD.PNG"}},
        {"iMP657", {"KWCSEL.K3Z", "KWASEL.K3Z", "KWCCOD.K3Z", "KWAD.K3Z", "KWAD.PNG", "HWCNF.PAR"}},
        {"iPP320", {"KWCSEL.K3Z", "KWASEL.K3Z", "KWCCOD.K3Z", "KWAD.K3Z", "KWAD.PNG"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        OpenRig rig;
        ASSERT_TRUE(rig.make_blank(Wire::Tcp, c.model));
        Outcome o = rig.open_flow();
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        std::vector<std::string> asked;
        // The MSD file is asked for with an FS and a further field, so leaving out messages with
        // FS keeps just the forms. "63./HOST/" is 9 characters long, and the name follows it.
        for (const std::string &m : rig.sent())
            if (m.compare(0, 9, "63./HOST/") == 0 && m.find(FS) == std::string::npos)
                asked.push_back(m.substr(9));
        // Compares order as well as content, so a form asked for twice or out of turn fails too.
        EXPECT_EQ(asked, c.forms);
    }
}

}  // namespace
