// Keyed card entry and PIN entry on the RBA driver against the fake
// terminal: the frames in order, the keyed layouts of every encryption
// type, the PIN block and key serial number, security codes, refusals.
#include <gtest/gtest.h>

#include <map>

#include "jdevices/jd_ops.h"
#include "jdevices_rba_prompts/prompt_rig.h"

namespace {

using rbaprompt::FS;
using rbaprompt::GS;
using rbaprompt::index_of;
using rbaprompt::Outcome;
using rbaprompt::PromptRig;
using rbaprompt::shown;

// Runs keyed card entry and PIN entry from start to end and checks both what the host sent and
// what the operation reported. A test starts a PromptRig, scripts the fake cardholder's answers,
// marks the frame log, runs keyed() or pin(), then compares the Outcome and the frames sent since
// the mark. Scripted answers leave out the message number and begin with a status character.
// Scripts and handlers have to follow start(), which creates the terminal and installs the
// defaults. Table tests share one rig unless the encryption or the wire differs, so a failed row
// must leave the driver usable for the next.
const std::string F(1, FS);
const std::string G(1, GS);
const std::string kKeyedRequest = "23." + F + "KWCCOD.K3Z" + F + "1" + F + "H";
// The CVV and ZIP requests are both message 21, so the tests tell them apart by the full text and
// not by the "21." prefix.
const std::string kCvvRequest = "21.00304155" + F + "%z%m3%M4";
const std::string kZipRequest = "21.00509249" + F + "%z%m5%M9";

// Starts a keyed purchase and returns the Outcome that the callback filled in. checks is a mask of
// JD_KEYEDVERIFY bits; with 0 neither the CVV nor the ZIP is requested of the driver.
Outcome keyed(PromptRig &rig, unsigned checks, uint64_t amount = 1000) {
    return rig.run([&](JD_done_cb cb, void *d) {
        return JD_dev_keyed(rig.dev, JD_TRANTYPE_PURCHASE, amount, checks, cb, d);
    });
}

// account may be null: the security code needs none, and the refusal test passes null on purpose.
Outcome pin(PromptRig &rig, const char *account, JD_pin_type_t type) {
    return rig.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_pin(rig.dev, account, type, cb, d); });
}

// --- keyed entry -----------------------------------------------------------------

TEST(RbaKeyed, ClearEntryAsksTheScreenThenCvvAndZipAndKeepsLeadingZeros) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    rig.script([](fakerba::PromptScript &s) {
        // After status 0 and entry mode H come the account, a name between carets, and the expiry
        // as YYMM. The result turns the expiry round, so 2512 is expected as "1225".
        s.keyed = "0H4761739001010010^KEYED/ENTRY^=2512";
        // Used in the order of the requests, CVV first. Without the status digit they are "012"
        // and "02134"; passing either through a number would lose its leading zero.
        s.numeric = {"0012", "002134"};
    });
    // Taken after start(), so that frames from opening and identifying the terminal cannot be
    // mistaken for those of the entry.
    size_t from = rig.mark();
    Outcome o = keyed(rig, JD_KEYEDVERIFY_EXPIRY | JD_KEYEDVERIFY_CVV | JD_KEYEDVERIFY_ZIP);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("account"), "4761739001010010");
    EXPECT_EQ(o.get("expdate"), "1225");
    EXPECT_EQ(o.get("cv"), "012");
    EXPECT_EQ(o.get("zip"), "02134");

    // The setting write, the reset that applies it, the card request in
    // keyed mode, the CVV and the ZIP, in this order.
    std::vector<std::string> frames = rig.sent(from);
    int config = index_of(frames, "60.0007" + G + "0029" + G + "2");
    int reset = index_of(frames, "00.0000");
    int card = index_of(frames, kKeyedRequest);
    int cvv = index_of(frames, kCvvRequest);
    int zip = index_of(frames, kZipRequest);
    std::string all;
    for (const std::string &f : frames) all += shown(f) + "\n";
    // index_of gives -1 for a missing frame. With config known to be 0 or more, each later
    // position must be greater than the one before it, so a frame that was never sent fails the
    // chain as well as one out of order.
    ASSERT_GE(config, 0) << all;
    EXPECT_LT(config, reset) << all;
    EXPECT_LT(reset, card) << all;
    EXPECT_LT(card, cvv) << all;
    EXPECT_LT(cvv, zip) << all;
    // index_of matched a prefix only; equality also rules out text after the final "H".
    EXPECT_EQ(frames[card], kKeyedRequest) << "the keyed request has no prompt text of its own";
}

// One encrypted or clear answer to the card request, with the settings that lead to it and the
// keys it must produce. A key left out of expected matters too: for expdate and account the test
// then demands that the result has none.
struct Layout {
    const char *name;
    int32_t encryption;
    unsigned checks;
    // Last field of the "60." setting write that precedes the card request; it changes with the
    // encryption type.
    const char *prompt_value;
    std::string keyed;                            // after "NN."
    std::vector<std::string> numeric;             // CVV and ZIP answers
    std::map<std::string, std::string> expected;  // result keys
    // Whether the CVV is asked for in a separate prompt. It is not implied by checks: two rows
    // request the CVV and still expect no prompt.
    bool asks_cvv;
};

// Rows for the decoding test. In the Drovelle row e_datafieldfmt lists cv among the fields of the
// encrypted data, while the TransArmor row gets its cv from the separate prompt, "00123" giving
// "0123".
std::vector<Layout> layouts() {
    const unsigned exp_cvv = JD_KEYEDVERIFY_EXPIRY | JD_KEYEDVERIFY_CVV;
    // The encrypted part is ordered differently by type. TransArmor's "3F8A77C0D1E2:1:TAKEY0001"
    // has the data first and the key id last; IngenicoDUKPT's "KSN0042:1:9:C0FFEE00" has the key
    // serial first and the data last. On-Guard has no separators: "476173", "0010" and length 16
    // become 476173, six zeros and 0010, then "24" and "08" count the characters of the KSN and of
    // ENC0DATA. The last row has no encrypted part, so its account comes back in clear even though
    // encryption is set.
    return {
        {"Drovelle",
         JD_RBA_ENC_DROVELLE,
         exp_cvv,
         "1",
         "0H%B476173******0010^KEYED/CARD^2512" + F + "0000" + F + "A1B2C3D4E5:DRV0001",
         {},
         {{"e_datafieldmasked", "476173******0010"},
          {"e_datafield", "A1B2C3D4E5"},
          {"e_id", "Drovelle|DRV0001"},
          {"e_datafieldfmt", "account|expdate|cv"}},
         false},
        {"TransArmor",
         JD_RBA_ENC_TRANSARMOR,
         exp_cvv,
         "2",
         "0H%B476173******0010^KEYED/CARD^=2512" + F + "3F8A77C0D1E2:1:TAKEY0001",
         {"00123"},
         {{"e_account", "476173******0010|3F8A77C0D1E2"},
          {"e_id", "TransArmor|TAKEY0001"},
          {"expdate", "1225"},
          {"cv", "0123"}},
         true},
        {"On-Guard",
         JD_RBA_ENC_ONGUARD,
         exp_cvv,
         "1",
         // masked block (first six, last four, length 16, unused, YYMM and
         // four more), encrypted flag, "B", the counted 24-character KSN and data.
         "0H4761730010160251200001B24FFFF9876543210E0000000AB08ENC0DATA0000",
         {},
         {{"e_account", "4761730000000010|ENC0DATA"},
          {"e_id", "OnGuard|FFFF9876543210E0000000AB"},
          {"expdate", "1225"}},
         false},
        {"IngenicoDUKPT",
         JD_RBA_ENC_INGENICO_DUKPT,
         JD_KEYEDVERIFY_EXPIRY,
         "2",
         "0H%B476173******0010^KEYED/CARD^2512101" + F + "476173******0010=2512" + F +
             "KSN0042:1:9:C0FFEE00",
         {},
         {{"e_account", "476173******0010|C0FFEE00"},
          {"e_id", "IngenicoDUKPT|KSN0042"},
          {"expdate", "1225"}},
         false},
        {"clear data of a TransArmor terminal",
         JD_RBA_ENC_TRANSARMOR,
         JD_KEYEDVERIFY_EXPIRY,
         "2",
         "0H;4761739001010010^^=0000",
         {},
         {{"account", "4761739001010010"}},
         false},
    };
}

TEST(RbaKeyed, EveryEncryptedLayoutDecodesIntoItsKeys) {
    for (const Layout &l : layouts()) {
        SCOPED_TRACE(l.name);
        PromptRig rig;
        // The encryption type is set on the device by start(), so each layout needs a rig of its
        // own.
        ASSERT_TRUE(rig.start(JD_RBA_MODEL_ISC250, 210000, l.encryption));
        rig.script([&](fakerba::PromptScript &s) {
            s.keyed = l.keyed;
            s.numeric = {l.numeric.begin(), l.numeric.end()};
        });
        Outcome o = keyed(rig, l.checks);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        for (const auto &[key, value] : l.expected) EXPECT_EQ(o.get(key), value) << key;
        // Applies to the clear row, whose 0000 must not become a date, and to the Drovelle row,
        // where the 2512 beside the masked account is not reported as expdate.
        if (!l.expected.count("expdate")) {
            EXPECT_EQ(o.kvs.count("expdate"), 0u) << "an expiry of 0000 is no expiry";
        }
        if (!l.expected.count("account")) {
            EXPECT_EQ(o.kvs.count("account"), 0u) << "no clear account from encrypted data";
        }
        // On-Guard asks for the card with message 87 in place of 23; the fields after the number
        // are the same.
        const std::string request = l.encryption == JD_RBA_ENC_ONGUARD ? "87." : "23.";
        EXPECT_EQ(rig.term->received_count(request + F + "KWCCOD.K3Z" + F + "1" + F + "H"), 1);
        EXPECT_EQ(rig.term->received_count("60.0007" + G + "0029" + G + l.prompt_value), 1);
        // A count of 0 is as important as 1: asking again for a CVV would bother the cardholder
        // with a prompt the layout does not need.
        EXPECT_EQ(rig.term->received_count(kCvvRequest), l.asks_cvv ? 1 : 0);
    }
}

TEST(RbaKeyed, FailuresOfTheAccountAnswerEndWithTheirCodes) {
    // Answers as they follow the message number: status, entry mode, then account data. Each row
    // stops the parse at a different point, from "X", which has no status digit, through "0",
    // which has no mode, to an expiry of two digits where four are needed.
    struct Row {
        std::string answer;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {"9H", JD_RESULT_DECLINE, "Declined"},
        // A status the driver does not know keeps the text that names it.
        {"5H", JD_RESULT_DEVICE_ERROR, "Unsupported response (5) returned"},
        {"8H", JD_RESULT_DEVICE_ERROR, "Unsupported response (8) returned"},
        {"2H", JD_RESULT_CANCEL, "Canceled"},
        {"1H", JD_RESULT_BADREAD, "Bad read"},
        {"7H", JD_RESULT_DEVICE_ERROR, "Encryption failed"},
        {"0M4761739001010010^^=2512", JD_RESULT_DEVICE_ERROR,
         "Unsupported entry mode (M) returned"},
        {"0", JD_RESULT_DEVICE_ERROR, "Could not parse card entry mode"},
        {"X", JD_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
        {"0H4761739001010010", JD_RESULT_DEVICE_ERROR, "Failed to parse account"},
        {"0H4761739001010010^^=25", JD_RESULT_DEVICE_ERROR, "Failed to parse expdate"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer);
        rig.script([&](fakerba::PromptScript &s) { s.keyed = r.answer; });
        // Expiry checking is not requested, yet the row ending in "=25" must still fail: an expiry
        // that is present has to parse.
        Outcome o = keyed(rig, JD_KEYEDVERIFY_CVV);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("error"), r.error);
        // Holds for the "=25" row too, where the account itself was readable. A failure reports no
        // part of the card.
        EXPECT_EQ(o.kvs.count("account"), 0u);
    }
    // Counted over all the rows at once, since they share the terminal.
    EXPECT_EQ(rig.term->received_count(kCvvRequest), 0) << "no CVV after a failed account";
}

TEST(RbaKeyed, RefusedScreenSettingStopsBeforeTheResetAndTheCardRequest) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    // Replaces the set-up answer to message 60 after start(), so opening the device still works
    // and only the keyed entry meets the refusal.
    rig.term->set_handler(60,
                          [](fakerba::Terminal &t, int, const std::string &) { t.reply("60.9"); });
    size_t from = rig.mark();
    Outcome o = keyed(rig, JD_KEYEDVERIFY_EXPIRY);
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(o.get("error"), "Could not configure device for keyed entry");
    EXPECT_TRUE(rig.sent_with("00.0000", from).empty());
    EXPECT_TRUE(rig.sent_with("23.", from).empty());
}

TEST(RbaKeyed, AnotherMessageWhileTheAccountIsAwaitedDeclines) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    // The card request is answered with message 09 instead of 23. The driver must end the
    // operation on it rather than go on waiting for the account.
    rig.term->set_handler(
        23, [](fakerba::Terminal &t, int, const std::string &) { t.reply("09.000000O"); });
    Outcome o = keyed(rig, 0);
    EXPECT_EQ(o.result, JD_RESULT_DECLINE);
    EXPECT_EQ(o.get("error"), "Declined");
}

// --- PIN entry ----------------------------------------------------------------------

TEST(RbaPin, EncryptedPinAnswersGiveTheBlockAndKeySerialNumber) {
    // 16 characters, the length of the PIN block in an answer. A DUKPT answer adds 20 more for the
    // key serial number; in the second row these begin with "ffff", which is dropped to leave a
    // serial of 16. A master/session answer is the block alone.
    const std::string block = "0123456789ABCDEF";
    struct Row {
        const char *name;
        JD_pin_type_t type;
        std::string answer;  // after "31."
        JD_result_t result;
        std::string pin, ksn, error;
    } rows[] = {
        {"DUKPT", JD_PIN_TYPE_DUKPT, "0" + block + "9876543210E000000012", JD_RESULT_SUCCESS, block,
         "9876543210E000000012", ""},
        {"DUKPT with FFFF fill", JD_PIN_TYPE_DUKPT, "0" + block + "ffff9876543210E00001",
         JD_RESULT_SUCCESS, block, "9876543210E00001", ""},
        {"master/session", JD_PIN_TYPE_MS, "0" + block, JD_RESULT_SUCCESS, block, "", ""},
        {"key not loaded", JD_PIN_TYPE_DUKPT, "3", JD_RESULT_GENERICFAIL, "", "",
         "PIN key not loaded"},
        {"canceled", JD_PIN_TYPE_DUKPT, "1", JD_RESULT_CANCEL, "", "", "Canceled"},
        {"account mismatch", JD_PIN_TYPE_MS, "7", JD_RESULT_DEVICE_ERROR, "", "",
         "Account mismatch"},
        {"other status", JD_PIN_TYPE_DUKPT, "5", JD_RESULT_DEVICE_ERROR, "", "",
         "Bad response (5)"},
        {"no status", JD_PIN_TYPE_DUKPT, "X", JD_RESULT_DEVICE_ERROR, "", "",
         "Could not parse response"},
        {"block too short for a KSN", JD_PIN_TYPE_DUKPT, "09876543210E000000012",
         JD_RESULT_DEVICE_ERROR, "", "", "Could not parse pin"},
        {"block over 31 characters", JD_PIN_TYPE_MS, "0" + std::string(32, 'A'),
         JD_RESULT_DEVICE_ERROR, "", "", "Could not parse pin"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rig.script([&](fakerba::PromptScript &s) { s.pin = r.answer; });
        size_t from = rig.mark();
        Outcome o = pin(rig, "4761739001010010", r.type);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("error"), r.error);
        EXPECT_EQ(o.get("pin"), r.pin);
        EXPECT_EQ(o.get("ksn"), r.ksn);
        // get() gives an empty string for a key that is not there, so the count is what shows that
        // a master/session or failed entry reports no ksn at all.
        EXPECT_EQ(o.kvs.count("ksn"), r.ksn.empty() ? 0u : 1u);
        std::string letter = r.type == JD_PIN_TYPE_DUKPT ? "D" : "M";
        // Compared as a whole list: each row, failures included, sends exactly one PIN request,
        // with no retry.
        EXPECT_EQ(
            rig.sent_with("31.", from),
            std::vector<std::string>{"31." + letter + "*14" + F + "4761739001010010" + F + "PIN"});
    }
}

TEST(RbaPin, RequestsThatCannotBeMadeSendNothing) {
    struct Row {
        const char *account;
        JD_pin_type_t type;
        const char *error;
    } rows[] = {
        {nullptr, JD_PIN_TYPE_DUKPT, "Account required for this pin type"},
        {"", JD_PIN_TYPE_MS, "Account required for this pin type"},
        {"4761739001010010", (JD_pin_type_t)0, "Could not determine type of pin to request"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    size_t from = rig.mark();
    for (const Row &r : rows) {
        Outcome o = pin(rig, r.account, r.type);
        EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
        EXPECT_EQ(o.get("error"), r.error);
    }
    // An account that could end the request's field is refused at the entry.
    Outcome never;
    // Called directly and not through pin(), because the refusal is the return value and the
    // callback must not run. The FS would split the account into two fields of the "31." request.
    EXPECT_EQ(JD_dev_pin(rig.dev, ("4761" + F + "PIN").c_str(), JD_PIN_TYPE_DUKPT,
                         rbaopen::outcome_cb, &never),
              JD_RESULT_INVALIDUSE);
    // The condition is never true, so this waits out the whole time and gives a late callback or
    // frame the chance to appear before the checks.
    rig.until([] { return false; }, 200);
    EXPECT_EQ(never.count, 0);
    EXPECT_TRUE(rig.sent_with("31.", from).empty());
    // A refused PIN request must not turn into a security code entry, which uses message 21.
    EXPECT_TRUE(rig.sent_with("21.", from).empty());
}

// The security code travels as a numeric entry, not as an encrypted PIN block, so its answer is
// status plus plain digits. "00042" gives "0042"; an answer with no digits or with a letter among
// them is an error, not a shortened code.
TEST(RbaPin, SecurityCodeKeepsItsDigitsAsKeyed) {
    struct Row {
        std::string answer;  // after "21."
        JD_result_t result;
        std::string pin, error;
    } rows[] = {
        {"00042", JD_RESULT_SUCCESS, "0042", ""},
        // Longer than any 64-bit number: kept whole, never wrapped.
        {"0987654321098765432109876", JD_RESULT_SUCCESS, "987654321098765432109876", ""},
        {"0", JD_RESULT_DEVICE_ERROR, "", "Could not determine pin"},
        {"012a4", JD_RESULT_DEVICE_ERROR, "", "Could not determine pin"},
        {"1", JD_RESULT_CANCEL, "", "Canceled"},
        {"9", JD_RESULT_DEVICE_ERROR, "", "Bad response (9)"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer);
        rig.script([&](fakerba::PromptScript &s) { s.numeric = {r.answer}; });
        size_t from = rig.mark();
        Outcome o = pin(rig, nullptr, JD_PIN_TYPE_SECURITY_CODE);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("pin"), r.pin);
        EXPECT_EQ(o.get("error"), r.error);
        EXPECT_EQ(rig.sent_with("21.", from),
                  std::vector<std::string>{"21.00120233" + F + "%z%m1%M20"});
    }
}

// The answers of the PIN and numeric entries never reach the byte trace, on
// any wire: over USB HID they come in 32-byte reports, the PIN block's
// frame over two of them.
TEST(RbaPin, EntryAnswersStayOutOfTheTraceOnEveryWire) {
    for (rbatest::Wire w : {rbatest::Wire::Tcp, rbatest::Wire::Hid}) {
        SCOPED_TRACE(rbatest::wire_name(w));
        PromptRig rig;
        ASSERT_TRUE(rig.start(JD_RBA_MODEL_ISC250, 210000, JD_RBA_ENC_NONE, w));
        JD_dev_logging_enable_buffer(rig.dev, 0x7F, 0, 0);
        rig.script([](fakerba::PromptScript &s) {
            s.numeric = {"0987654"};
            // Status 0, the block 0123456789ABCDEF, then the serial 5556667770E000000012. That is
            // 37 characters, which cannot fit one 32-byte report even without the message number.
            s.pin = "00123456789ABCDEF5556667770E000000012";
        });
        Outcome code = pin(rig, nullptr, JD_PIN_TYPE_SECURITY_CODE);
        ASSERT_EQ(code.result, JD_RESULT_SUCCESS) << code.get("error");
        EXPECT_EQ(code.get("pin"), "987654");
        Outcome block = pin(rig, "4761739001010010", JD_PIN_TYPE_DUKPT);
        ASSERT_EQ(block.result, JD_RESULT_SUCCESS) << block.get("error");
        EXPECT_EQ(block.get("ksn"), "5556667770E000000012");
        char *text = JD_dev_logging_get_buffer(rig.dev);
        ASSERT_NE(text, nullptr);
        std::string log = text;
        // The caller owns the returned text, so it is copied and released before any later check
        // can leave the test.
        free(text);
        std::string traffic = harness::dumped_bytes(log);
        // Guards the searches below, which would also succeed on an empty trace.
        ASSERT_NE(traffic.find("21.0"), std::string::npos) << "no answer in the trace";
        // The request begins "31.D", so "31.0" comes from the answer: its number and status stay
        // visible while the rest is withheld.
        ASSERT_NE(traffic.find("31.0"), std::string::npos) << "no answer in the trace";
        // The log as text and the bytes taken from its dumps are both searched, since a secret
        // could show in one form and not in the other.
        for (const std::string &where : {log, traffic}) {
            EXPECT_EQ(where.find("987654"), std::string::npos);
            EXPECT_EQ(where.find("0123456789ABCDEF"), std::string::npos);
        }
        // The result's key serial number is logged; the frame's is not.
        EXPECT_EQ(traffic.find("555666777"), std::string::npos);
        // Each half of the serial is looked for by itself. The whole string might be cut by the
        // report boundary, and a search for it would then miss a leak.
        EXPECT_EQ(traffic.find("0E000000012"), std::string::npos) << "the KSN's second report";
    }
}

}  // namespace
