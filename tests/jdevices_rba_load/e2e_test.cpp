// The end-to-end key package: what is asked, uploaded and written on a
// version 23 terminal, a reload, and the package's refusals.
#include "jstdlib/text.h"
#include "load_rig.h"

namespace {

using namespace rbaload;

const std::string kSecurity = "security-key-file\x01\xFF";
const std::string kSecbin = "bin-file";

std::string b64(const std::string &s) {
    return J_base64_encode((const unsigned char *)s.data(), s.size());
}

std::string package(const std::string &termid = "1234", const std::string &extra = "") {
    return "keytype:ingenicorsa|ver:rba23|KEYID:K1|SECURITY:" + b64(kSecurity) +
           "|SECBINID:B1|SECBIN:" + b64(kSecbin) + "|TERMID:" + termid + extra;
}

class RbaE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.start());
        JD_dev_rba_data(rig.dev)->encryption = JD_RBA_ENC_NONE;
        rig.term->with_state([](fakerba::State &s) {
            s.config[{91, 15}] = "K1";
            s.config[{92, 2}] = "B1";
            s.config[{4, 13}] = "00000099";
        });
    }
    Outcome load(const std::string &pkg, int reload) {
        return rig.run([&](JD_done_cb cb, void *d) {
            return JD_dev_load_e2e_keys(rig.dev, pkg.c_str(), reload, cb, d);
        });
    }
    LoadRig rig;
};

TEST_F(RbaE2e, FirstLoadUploadsTheKeyFileAsksTheRestAndWritesANewTermid) {
    size_t from = rig.mark();
    Outcome o = load(package(), 0);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    // Encryption 1: the key id is not asked, the file goes up.
    EXPECT_EQ(rbaopen::count_prefix(sent, std::string("61.0091")), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, std::string("61.0092") + GS + "0002"), 1);
    EXPECT_EQ(rbaopen::count_prefix(sent, std::string("61.0004") + GS + "0013"), 1);
    EXPECT_EQ(uploads(sent), std::vector<std::string>{"SECURITY.PGZ"});
    EXPECT_EQ(rig.file("SECURITY.PGZ"), kSecurity);
    EXPECT_EQ(rbaopen::count_prefix(sent, std::string("60.4") + GS + "13" + GS + "00001234"), 1);
    EXPECT_EQ(rig.term->state().config[std::make_pair(4, 13)], "00001234");
    // The reset after the write, then the wait message ends the run.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], "00.0000");
    EXPECT_EQ(sent.back().rfind("24.MSG.K3Z", 0), 0u);
    EXPECT_EQ(rbaopen::count_prefix(sent, "00.0000"), 2);  // once more for the write
    EXPECT_EQ(JD_dev_rba_data(rig.dev)->encryption, JD_RBA_ENC_TRANSARMOR);
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 1);

    // Now at encryption 3 with everything in place: asked, nothing sent up.
    from = rig.mark();
    ASSERT_EQ(load(package(), 0).result, JD_RESULT_SUCCESS);
    sent = rig.sent(from);
    EXPECT_EQ(rbaopen::count_prefix(sent, std::string("61.0091") + GS + "0015"), 1);
    EXPECT_TRUE(uploads(sent).empty());
    EXPECT_EQ(rbaopen::count_prefix(sent, "60.4"), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, "00.0000"), 1);
}

TEST_F(RbaE2e, ReloadAsksNothingAndSendsBothFilesAndTheTermid) {
    size_t from = rig.mark();
    Outcome o = load(package("ABCDEFGH"), 1);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    EXPECT_EQ(rbaopen::count_prefix(sent, "61."), 0);
    EXPECT_EQ(uploads(sent), (std::vector<std::string>{"SECURITY.PGZ", "SECBIN.PGZ"}));
    EXPECT_EQ(rig.file("SECBIN.PGZ"), kSecbin);
    EXPECT_EQ(rig.term->state().config[std::make_pair(4, 13)], "ABCDEFGH");
    EXPECT_EQ(sent[sent.size() - 2], "00.0000");
}

// A package of an unknown key type is refused untouched; one the loader
// takes up and then refuses ends, as every load it began, with the reset
// and nothing else.
TEST_F(RbaE2e, PackageRefusalsSendNothingButTheLoadersReset) {
    struct Case {
        std::string pkg;
        JD_result_t result;
        std::string error;
        bool reset;
    } cases[] = {
        {package("123456789"), JD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters",
         true},
        {"keytype:DukptX|ver:RBA23", JD_RESULT_PARAMNOTSUPPORTED,
         "E2E key type (DukptX) not supported", false},
        {"ver:RBA23", JD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty", false},
        {"keytype:IngenicoRSA|ver:RBA22|KEYID:K1", JD_RESULT_PARAMNOTSUPPORTED,
         "E2E Incorrect RBA version (RBA22)", true},
        // The colon inside the value drops the pair.
        {"keytype:IngenicoRSA|ver:RBA23|KEYID:K:1|SECURITY:QQ==|SECBINID:B|SECBIN:QQ==|TERMID:1",
         JD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=missing, SECURITY=found, SECBINID=found, "
         "SECBIN=found, TERMID=found",
         true},
    };
    for (const Case &c : cases) {
        size_t from = rig.mark();
        Outcome o = load(c.pkg, 0);
        EXPECT_EQ(o.result, c.result) << c.pkg;
        EXPECT_EQ(o.get("error"), c.error);
        EXPECT_EQ(rig.sent(from),
                  c.reset ? std::vector<std::string>{"00.0000"} : std::vector<std::string>{})
            << c.pkg;
    }
    harness::Done d;
    EXPECT_EQ(JD_dev_load_e2e_keys(rig.dev, "", 0, harness::done_cb, &d), JD_RESULT_GENERICFAIL);
}

// A load that fails against the terminal still leaves it reset, and the
// failure is what the operation reports.
TEST_F(RbaE2e, FailedLoadEndsWithTheReset) {
    struct Case {
        const char *name;
        int refused_id;  // the terminal answers this message with status 9
        std::string answer;
        std::string error;
    } cases[] = {
        {"terminal id write refused", 60, "60.9", "Device settings write failure: 9"},
        {"key file upload refused", 62, "62.9", "Failed to upload configuration data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = c.answer;
        fakerba::Terminal::Handler before = rig.term->handler(c.refused_id);
        rig.term->set_handler(c.refused_id, [answer](fakerba::Terminal &t, int,
                                                     const std::string &) { t.reply(answer); });
        size_t from = rig.mark();
        Outcome o = load(package("77"), 0);
        rig.term->set_handler(c.refused_id, before);
        EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(o.get("error"), c.error);
        std::vector<std::string> sent = rig.sent(from);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "00.0000");
        EXPECT_EQ(rbaopen::count_prefix(sent, "24.MSG.K3Z"), 0);
    }
}

TEST_F(RbaE2e, UndecodableKeyFileFailsNamingTheFile) {
    std::string pkg =
        "keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:!!|SECBINID:B1|"
        "SECBIN:QQ==|TERMID:1";
    Outcome o = load(pkg, 0);
    EXPECT_EQ(o.result, JD_RESULT_GENERICFAIL);
    EXPECT_EQ(o.get("error"), "Could not decode E2E SECURITY");
}

}  // namespace
