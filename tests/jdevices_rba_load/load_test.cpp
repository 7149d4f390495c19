// The full device load's order on the terminal, and printing in blocks.
#include "core/jd_resources.h"
#include "load_rig.h"
#include "rba/rba_internal.h"

namespace {

using namespace rbaload;

// Index of the first message from `from` on that starts with prefix.
size_t find(const std::vector<std::string> &v, const std::string &prefix, size_t from = 0) {
    // A message shorter than prefix just fails to match, as compare stops at its end. A start past
    // the end, npos included, gives npos.
    for (size_t i = from; i < v.size(); i++)
        if (v[i].compare(0, prefix.size(), prefix) == 0)
            return i;
    return std::string::npos;
}

TEST(RbaFullLoad, Iup250RunsSettingsDisplayEmvLoadidFormsAndMsdInOrder) {
    LoadRig rig;
    // Contact-only data, which leaves the contactless file name free for the MSD file checked at
    // the end.
    ASSERT_TRUE(rig.start("iUP250", false));
    size_t from = rig.mark();
    Outcome o = rig.load(1);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    // Written without reading first, then the reset.
    EXPECT_EQ(rbaopen::count_prefix(sent, "61."), 0);
    size_t settings = find(sent, "60.");
    ASSERT_NE(settings, std::string::npos);
    // The trailing GS pins the index to 11, so 110 would not match.
    EXPECT_NE(sent[settings].find(rbaopen::cfg(10, 11) + GS), std::string::npos);
    EXPECT_EQ(sent[settings + 1], "00.0000");
    // Searching on from the settings write proves the order; an earlier wait message cannot match.
    size_t display = find(sent, "24.MSG.K3Z", settings);
    ASSERT_NE(display, std::string::npos);
    EXPECT_NE(sent[display].find("LOADING..."), std::string::npos);
    size_t bypass = find(sent, "60.21", display);
    size_t loadid = find(sent, "60.14", display);
    ASSERT_NE(bypass, std::string::npos);
    ASSERT_NE(loadid, std::string::npos);
    EXPECT_LT(bypass, loadid);
    EXPECT_EQ(sent[loadid + 1], "00.0000");
    std::vector<std::string> names;
    for (uint64_t id : {5, 4, 3, 1}) names.push_back(JD_rba_form_by_id(id)->name);
    std::vector<std::string> want = {"EMVCONTACT.XML"};
    want.insert(want.end(), names.begin(), names.end());
    want.push_back("EMVCLESS.XML");  // the MSD file: no contactless EMV data
    EXPECT_EQ(uploads(sent), want);
    // The EMV file before the load identifier, the forms after it.
    std::vector<std::string> after(sent.begin() + (long)loadid, sent.end());
    // Cut at the load identifier, the list must lose exactly its first entry, the EMV contact
    // file.
    EXPECT_EQ(uploads(after), std::vector<std::string>(want.begin() + 1, want.end()));
    size_t len = 0;
    const unsigned char *msd = jd_resource_find("KWMSDCLESS.XML", &len);
    ASSERT_TRUE(msd);
    // The MSD resource goes up under the name the contactless EMV file has in other loads, so only
    // the bytes tell them apart.
    EXPECT_EQ(rig.file("EMVCLESS.XML"), std::string((const char *)msd, len));
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 1);
}

TEST(RbaFullLoad, FailedUploadEndsTheLoadWithTheFilesText) {
    LoadRig rig;
    ASSERT_TRUE(rig.start());
    // Only blocks marked 0 or 3 are answered, and with status 9. The contact file goes first, so
    // the error names that one.
    rig.term->set_handler(62, [](fakerba::Terminal &t, int, const std::string &p) {
        if (p[3] == '0' || p[3] == '3')
            t.reply("62.9");
    });
    Outcome o = rig.load(0);
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(o.get("error"), "Failed to upload EMV contact configuration");
}

class RbaPrint : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.start()); }
    Outcome print(const std::string &data) {
        return rig.run([&](JD_done_cb cb, void *d) {
            return JD_dev_print(rig.dev, (const unsigned char *)data.data(), data.size(), cb, d);
        });
    }
    // Final blocks answered with `final`.
    void answer(const std::string &final) {
        // The answer is captured by value because the handler stays installed after this function
        // returns. Blocks marked 1 and 2 get no reply, so the host has to send on without waiting
        // for one.
        rig.term->set_handler(91, [final](fakerba::Terminal &t, int, const std::string &p) {
            if (p.size() > 3 && (p[3] == '0' || p[3] == '3'))
                t.reply(final);
        });
    }
    LoadRig rig;
};

TEST_F(RbaPrint, DataGoesOutInBlocksAndTheFinalAnswerDecides) {
    std::string data;
    // 2031 letters are enough for a first, a middle and a last block. The running alphabet makes
    // lost or swapped bytes show when the payloads are joined again below.
    for (int i = 0; i < 2031; i++) data += (char)('A' + i % 26);
    struct Case {
        // Status 0 and 1 both count as printed; 9 and a reply with no status fail.
        const char *final;
        JD_result_t result;
        const char *error;
    } cases[] = {{"91.1", JD_RESULT_SUCCESS, ""},
                 {"91.0", JD_RESULT_SUCCESS, ""},
                 {"91.9", JD_RESULT_DEVICE_ERROR, "Failed to print"},
                 {"91.", JD_RESULT_DEVICE_ERROR, "Failed to print"}};
    for (const Case &c : cases) {
        answer(c.final);
        size_t from = rig.mark();
        Outcome o = print(data);
        EXPECT_EQ(o.result, c.result) << c.final;
        EXPECT_EQ(o.get("error"), c.error) << c.final;
        std::vector<std::string> sent = rig.sent(from);
        ASSERT_EQ(sent.size(), 3u) << c.final;
        EXPECT_EQ(sent[0].substr(0, 4), "91.1");
        EXPECT_EQ(sent[1].substr(0, 4), "91.2");
        EXPECT_EQ(sent[2].substr(0, 4), "91.3");
        EXPECT_EQ(sent[0].substr(4) + sent[1].substr(4) + sent[2].substr(4), data);
    }
}

TEST_F(RbaPrint, EmptyDataSendsNothingAndFramingBytesAreRefused) {
    size_t from = rig.mark();
    // Empty data is still an accepted operation: run requires a return of 1 and a callback, which
    // here reports success without traffic.
    EXPECT_EQ(print("").result, JD_RESULT_SUCCESS);
    EXPECT_TRUE(rig.sent(from).empty());
    harness::Done d;
    // The hex escape ends before the t, which is not a hex digit; a letter from a to f there would
    // be swallowed into it. The refusal is the return value itself, so the call below bypasses
    // run, which expects 1.
    std::string stx = "line\x02two";
    EXPECT_EQ(
        JD_dev_print(rig.dev, (const unsigned char *)stx.data(), stx.size(), harness::done_cb, &d),
        JD_RESULT_INVALIDUSE);
}

TEST_F(RbaPrint, UnansweredBlockTimesOut) {
    // The terminal stays silent, so the driver's own timeout must fire, and within the 10000 ms
    // that run waits.
    rig.term->set_handler(91, [](fakerba::Terminal &, int, const std::string &) {});
    Outcome o = print("receipt");
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
}

}  // namespace

namespace {

// Load, print and key package are refused on a version that may not run
// transactions and while an EMV transaction is open, and send nothing.
TEST(RbaLoadEntry, RefusedOnUnfitVersionAndDuringEmv) {
    rbaload::LoadRig rig;
    ASSERT_TRUE(rig.start());
    harness::Done d;
    const unsigned char byte = 'x';
    // Makes the three calls in a fixed order and gathers their immediate return codes, so one
    // comparison covers them all.
    auto all = [&] {
        return std::vector<int>{
            JD_dev_load(rig.dev, 0, harness::done_cb, &d),
            JD_dev_print(rig.dev, &byte, 1, harness::done_cb, &d),
            JD_dev_load_e2e_keys(rig.dev, "keytype:IngenicoRSA", 0, harness::done_cb, &d)};
    };
    size_t from = rig.mark();
    JD_dev_rba_data(rig.dev)->can_run_trans = false;
    EXPECT_EQ(all(), std::vector<int>(3, JD_RESULT_VERSIONNOTSUPPORTED));
    // Set back first, so that the open EMV transaction is the only reason left for the refusal.
    JD_dev_rba_data(rig.dev)->can_run_trans = true;
    rig.dev->params->insert_bool(JD_RBA_KEY_IN_EMV, true);
    EXPECT_EQ(all(), std::vector<int>(3, JD_RESULT_CANNOTRUN));
    EXPECT_TRUE(rig.sent(from).empty());
    // A refused call reports through its return value alone and must not also run the callback.
    EXPECT_EQ(d.count(), 0);
}

}  // namespace
