// The signature decision and capture, MAC verification and the working-key
// load against the scripted terminal. The payment server here is out of
// reach: the image upload and the reversals fail, which the flows must
// survive.
#include "prompts_fixture.h"

namespace {

using scripted::json;

// Signature capture is the only capability given, and tests that need a terminal without it pass
// 0.
constexpr uint64_t kSigCaps = JD_CAPS_SIGNATURE;

// Puts a transaction in the state it has after an approval, without running an authorization, so
// that the signature flow can start directly.
struct Signature : Prompts {
    // Calls open first, because it creates both the transaction and the merchant record filled in
    // below. An auth_outcome of 2 stands for the approval, and a reversal turns it into 1.
    void approved(const char *amount, uint64_t caps) {
        open(amount, caps);
        t->ttid = "96000123";
        t->auth_outcome = 2;
        t->card.cardclass = B_CARDCLASS_CREDIT;
        merchant()->admintypes = b_merchinfo_explode_perms("imageadd");
    }
    std::string reply(const char *key) { return res(t, key); }
};

// The floor itself is included: with 25.00 configured, 24.99 goes unsigned and 25.00 is signed.
TEST_F(Signature, ASwipedCreditSaleIsSignedOnlyFromTheNoCvmFloorOn) {
    struct Case {
        const char *amount;
        bool asked;
    } cases[] = {{"10.00", false}, {"24.99", false}, {"25.00", true}, {"30.00", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amount);
        write_ini("nocvmfloor=25.00\n");
        approved(c.amount, kSigCaps);
        term.script("signature", {json{{"result", "SUCCESS"}, {"kvs", {{"image", "SUkqAA=="}}}}});
        EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
        EXPECT_EQ(calls("signature").size(), c.asked ? 1u : 0u);
        // The image is kept exactly as the terminal returned it, even though the upload fails
        // afterwards.
        EXPECT_EQ(t->signature, c.asked ? "SUkqAA==" : "");
        // The upload fails here: the POS is told to collect the signature.
        EXPECT_EQ(reply("b_need_signature"), c.asked ? "yes" : "<none>");
        // This flag stays clear after a failed upload, so a captured image alone does not set it.
        EXPECT_EQ(t->flowflags & B_FLOWFLAG_SIGCAPTURED, 0u);
        next_case();
    }
}

TEST_F(Signature, ChipSalesFollowTheCardsVerificationMethod) {
    struct Case {
        const char *cvm, *bypass;
        uint32_t cardclass;
        const char *amount;
        bool asked;
    } cases[] = {
        {"sig", "", B_CARDCLASS_CREDIT, "5.00", true},
        {"PINSIG", "", B_CARDCLASS_CREDIT, "5.00", true},
        {"pin", "", B_CARDCLASS_CREDIT, "500.00", false},
        {"none", "true", B_CARDCLASS_DEBIT, "49.99", false},
        {"none", "true", B_CARDCLASS_DEBIT, "50.00", true},
        {"none", "false", B_CARDCLASS_DEBIT, "50.00", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cvm) + " " + c.amount);
        approved(c.amount, kSigCaps);
        t->card.entry = 0x1;
        t->card.cardclass = c.cardclass;
        // The flow takes the verification method from the reply, so both values must be there
        // before it runs.
        J_kvs_set(t->reply.result, "rcpt_emv_cvm", c.cvm);
        J_kvs_set(t->reply.result, "rcpt_emv_pinbypass", c.bypass);
        // No answer is scripted, since only whether the terminal was asked counts here.
        EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
        EXPECT_EQ(calls("signature").size(), c.asked ? 1u : 0u);
        next_case();
    }
}

// With no capture on the terminal, the POS is told to collect the signature, unless the merchant's
// industry is 0x80. The third part shows that a balance inquiry is not signed even on a terminal
// that could do it.
TEST_F(Signature, WithoutCaptureThePosIsToldExceptForIndustryRs) {
    approved("30.00", 0);
    EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
    EXPECT_EQ(reply("b_need_signature"), "yes");
    next_case();
    approved("30.00", 0);
    merchant()->industry = 0x80;
    EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
    EXPECT_EQ(reply("b_need_signature"), "<none>");
    next_case();
    approved("30.00", kSigCaps);
    // Overwrites the "sale" that open put into the request, so it has to follow approved.
    J_kvs_set(t->request, "action", "balanceinq");
    EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
    EXPECT_TRUE(calls("signature").empty());
}

// The flow itself ends in J_SM_DONE although the sale is lost; the failure shows only in the reply
// and in auth_outcome, which goes from 2 to 1. Code that looks only at the machine's result would
// miss it.
TEST_F(Signature, ACanceledOrFailedSignatureReversesTheApproval) {
    struct Case {
        const char *ini;
        json answer;
        const char *code, *verbiage;
    } cases[] = {
        {"", {{"result", "CANCEL"}}, "CANCELED", "Canceled"},
        {"", {{"result", "TIMEOUT"}}, "TIMEOUT", "Signature not captured"},
        {"", {{"result", "DEVICE_ERROR"}}, "DEVICE_ERROR", "Signature request failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        write_ini(c.ini);
        approved("30.00", kSigCaps);
        term.script("signature", {c.answer});
        EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
        EXPECT_EQ(reply("b_errorcode"), c.code);
        EXPECT_EQ(reply("verbiage"), c.verbiage);
        EXPECT_EQ(t->auth_outcome, 1) << "the approval was not taken back";
        EXPECT_EQ(reply("code"), "DENY");
        next_case();
    }
}

// The same timeout that reverses the sale in the test above is tolerated under this setting. The
// approval stays, and b_signature_timeout tells the POS why it must collect the signature itself.
TEST_F(Signature, AnIgnoredTimeoutKeepsTheApprovalAndTellsThePos) {
    write_ini("signaturetimeout=IGNORE\n");
    approved("30.00", kSigCaps);
    term.script("signature", {json{{"result", "TIMEOUT"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_signature), J_SM_DONE);
    EXPECT_EQ(t->reversal_reason, nullptr);
    EXPECT_EQ(reply("b_need_signature"), "yes");
    EXPECT_EQ(reply("b_signature_timeout"), "yes");
}

// Puts a transaction in the state of an approval whose reply carried a MAC. Terminal capability,
// merchant feature and mac_required are set together, so the verification is not skipped for lack
// of one of them.
struct Mac : Prompts {
    void approved_interac() {
        open("10.00", JD_CAPS_MAC);
        t->mac_required = 1;
        t->ttid = "96000124";
        t->auth_outcome = 2;
        t->mac = "0A1B2C3D";
        t->macdata = "bWFjIGRhdGE=";  // "mac data"
        merchant()->features = B_MERCH_FEATURE_MAC;
    }
};

// The MAC data arrives in base64 and is decoded before it goes to the terminal, while the MAC
// itself is passed on as the text received.
TEST_F(Mac, AVerifiedMacPassesTheDecodedDataAndTheMac) {
    approved_interac();
    EXPECT_EQ(run_flow(b_create_state_machine_macverify), J_SM_DONE) << res(t, "verbiage");
    auto v = calls("macverify");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].args["data"], "mac data");
    EXPECT_EQ(v[0].args["mac"], "0A1B2C3D");
}

// Whatever ends the check of an approval's MAC takes the approval back: a
// wrong MAC, and also a terminal that timed out or was canceled.
TEST_F(Mac, AFailedVerificationReversesTheApprovalWithMacFailure) {
    struct Case {
        json answer;
        const char *errorcode, *verbiage;
    } cases[] = {
        {{{"result", "MACFAILURE"}, {"kvs", {{"error", "bad mac"}}}},
         "MAC_FAILURE",
         "MAC verification failed: bad mac"},
        {{{"result", "TIMEOUT"}}, "TIMEOUT", "Timeout"},
        {{{"result", "CANCEL"}}, "CANCELED", "Canceled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verbiage);
        approved_interac();
        term.script("macverify", {c.answer});
        // Unlike the signature flow, this one ends in an error. Only MACFAILURE gets the "MAC
        // verification failed: " prefix with the terminal's text after it; a timeout or cancel
        // keeps its own code and wording.
        EXPECT_EQ(run_flow(b_create_state_machine_macverify), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), c.errorcode);
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        EXPECT_EQ(t->auth_outcome, 1) << "the approval was not taken back";
        EXPECT_EQ(res(t, "code"), "DENY");
        next_case();
    }
}

// A sale the clerk cancels while its MAC is checked is reversed by the
// cancel, under the cancel's reason: the check leaves the approval to it.
TEST_F(Mac, ACanceledSaleLeavesTheReversalToTheCancel) {
    approved_interac();
    // This is the only difference from the CANCEL case above, and it keeps auth_outcome at 2.
    // Reversing here as well would take the approval back before the cancel does so under its own
    // reason.
    t->cancel.canceled = B_TXN_CANCELED;
    term.script("macverify", {json{{"result", "CANCEL"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_macverify), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
    EXPECT_EQ(t->auth_outcome, 2);
}

// The parts are checked before the terminal is involved: first the MAC, then its data, then the
// decoding. "!!!" is not base64, so it gets as far as the last check.
TEST_F(Mac, MissingMacPartsFailWithoutAskingTheTerminal) {
    struct Case {
        const char *mac, *macdata, *verbiage;
    } cases[] = {
        {"", "bWFj", "MAC missing in response"},
        {"0A", "", "MAC data missing in response"},
        {"0A", "!!!", "Failed to decode MAC data from response"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verbiage);
        approved_interac();
        // Replaces the valid values that approved_interac has just set, so the order matters.
        t->mac = c.mac;
        t->macdata = c.macdata;
        EXPECT_EQ(run_flow(b_create_state_machine_macverify), J_SM_ERROR);
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        EXPECT_TRUE(calls("macverify").empty());
        next_case();
    }
}

// A sale that was not approved has nothing to protect, so the flow succeeds without a call,
// although a MAC is present and required.
TEST_F(Mac, ANotApprovedSaleIsNotVerified) {
    approved_interac();
    t->auth_outcome = 1;
    EXPECT_EQ(run_flow(b_create_state_machine_macverify), J_SM_DONE);
    EXPECT_TRUE(calls("macverify").empty());
}

// The error code says that the terminal is not loaded, while the text keeps the actual cause, here
// the timeout.
TEST_F(Mac, AKeyLoadThatFailsMarksTheTerminalNotLoaded) {
    approved_interac();
    t->pin_key = "PINKEYPINKEY";
    t->mac_key = "MACKEYMACKEY";
    b_devices_load_rec *rec = b_devices_load_record("SCRIPTED0001");
    ASSERT_NE(rec, nullptr);
    // Marked as loaded beforehand, so the 0 found afterwards can only come from the failed load.
    rec->mac_loaded = 1;
    term.script("load_ms_keys", {json{{"result", "TIMEOUT"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_loadkeys_mini), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "DEVICE_NOT_LOADED");
    EXPECT_EQ(res(t, "verbiage"), "Timeout");
    // Looked up again by serial number, so the check reads what the next user of the record would
    // see.
    EXPECT_EQ(b_devices_load_record("SCRIPTED0001")->mac_loaded, 0);
    auto loads = calls("load_ms_keys");
    ASSERT_EQ(loads.size(), 1u);
    // The call record holds only whether a key was given, not the key. No data key was set on the
    // transaction, hence false.
    EXPECT_EQ(loads[0].args["pin_key"], true);
    EXPECT_EQ(loads[0].args["mac_key"], true);
    EXPECT_EQ(loads[0].args["data_key"], false);
    // Both key texts contain "KEY", so finding none of it shows that neither key got into the
    // message.
    EXPECT_EQ(res(t, "verbiage").find("KEY"), std::string::npos);
}

// Whatever stopped the load, the code is DEVICE_NOT_LOADED; even a cancel is not reported as
// CANCELED here, unlike in the MAC check. Without the keys the approval cannot stand, so it is
// taken back.
TEST_F(Mac, AFailedKeyLoadAfterAnApprovalReversesIt) {
    for (const char *result : {"GENERICFAIL", "TIMEOUT", "CANCEL"}) {
        SCOPED_TRACE(result);
        // Needed in each round, because the previous one reversed its approval and next_case
        // destroyed its transaction.
        approved_interac();
        t->mac_key = "MACKEYMACKEY";
        term.script("load_ms_keys", {json{{"result", result}}});
        EXPECT_EQ(run_flow(b_create_state_machine_loadkeys), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), "DEVICE_NOT_LOADED");
        EXPECT_EQ(t->auth_outcome, 1) << "the approval was not taken back";
        EXPECT_EQ(res(t, "code"), "DENY");
        next_case();
    }
}

}  // namespace
