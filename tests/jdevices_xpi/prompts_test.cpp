// The prompt machines against the fake terminal's scripted cardholder:
// the answers each prompt may get and the exact result for each, what the
// prompts send, the keyed entry and its cancel, and the security code
// staying out of the log.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "jdevices/jd_log.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;

// Base of the tests that need a working terminal: by the time a test body starts, the device has
// been made with the given configuration and opened. A test that needs other choices passes them
// here, since the configuration goes in before the open.
struct Opened : Rig {
    explicit Opened(std::map<JD_load_configfield_t, std::string> config = {}) {
        // The open is skipped when make fails. The failure is recorded with ADD_FAILURE because
        // the ASSERT macros return from the function, which a constructor does not allow; the test
        // body therefore still runs after a failed open.
        if (!make({}, config) || open().result != JD_RESULT_SUCCESS)
            ADD_FAILURE() << "terminal did not open";
    }
};

// The last digit of a reply carries the choice, and it counts only behind a leading 00. So 00002
// is a successful "no", 00003 is refused with its number in the text, and 01000 is refused
// although its last digit alone would mean yes.
TEST(XpiConfirm, Answers) {
    struct Case {
        std::string reply;
        JD_result_t result;
        std::string confirmed, error;
    } cases[] = {
        {"00000", JD_RESULT_SUCCESS, "yes", ""},
        {"00002", JD_RESULT_SUCCESS, "no", ""},
        {"00001", JD_RESULT_CORRECTION, "", "Correction"},
        {"00004", JD_RESULT_TIMEOUT, "", "Timeout"},
        {"00003", JD_RESULT_DEVICE_ERROR, "", "Unsupported selection 3"},
        {"00009", JD_RESULT_DEVICE_ERROR, "", "Unsupported selection 9"},
        {"01000", JD_RESULT_DEVICE_ERROR, "", "Unknown return code"},
    };
    Opened r;
    for (const Case &c : cases) {
        r.script("S11", {says(c.reply)});
        // One rig serves every case, so the mark is taken anew each time; without it the count of
        // one frame below would fail from the second case on.
        size_t m = r.mark();
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_confirm(r.dev,
                                  "IS THE AMOUNT OF TWELVE DOLLARS AND FIFTY CENTS RIGHT "
                                  "FOR YOUR PURCHASE TODAY",
                                  cb, d);
        });
        EXPECT_EQ(o.result, c.result) << c.reply;
        EXPECT_EQ(o.get("confirmed"), c.confirmed) << c.reply;
        EXPECT_EQ(o.get("error"), c.error) << c.reply;
        ASSERT_EQ(r.sent(m).size(), 1u);
        // The text is broken at words into four lines and the rest, from RIGHT on, is dropped
        // without an error. "IS THE AMOUNT OF" has 16 characters, yet OF moves to the second line.
        EXPECT_EQ(shown(r.sent(m)[0]), "S11IS THE AMOUNT|OF TWELVE|DOLLARS AND|FIFTY CENTS|");
    }
}

TEST(XpiConfirm, ControlByteInPromptIsRefusedAndNothingIsSent) {
    Opened r;
    size_t m = r.mark();
    Outcome o;
    // 0x1C separates the fields of a frame, so inside a prompt it would shift every field after
    // it. The refusal is the return value of the call itself; the callback must then stay silent,
    // which the count of 0 at the end confirms.
    EXPECT_EQ(JD_dev_confirm(r.dev,
                             "PAY\x1c"
                             "NOW",
                             outcome_cb, &o),
              JD_RESULT_INVALIDUSE);
    // 0x02 is the byte that starts a frame, and the display call must refuse it just as the
    // confirm does.
    EXPECT_EQ(JD_dev_display_string(r.dev, "HI\x02", outcome_cb, &o), JD_RESULT_INVALIDUSE);
    // Started work is queued on the loop, so a frame sent by mistake would show up only once the
    // loop has run.
    harness::pump_for(r.loop, 200);
    EXPECT_TRUE(r.sent(m).empty());
    EXPECT_EQ(o.count, 0);
}

TEST(XpiConfirm, CancelAnswersOnceAndFreesTheTerminal) {
    Opened r;
    r.script("S11", {holds()});
    Outcome o;
    ASSERT_EQ(JD_dev_confirm(r.dev, "OK?", outcome_cb, &o), 1);
    // The cancel must meet a prompt the terminal is already holding. Cancelling straight after the
    // start would test an operation that may not have sent anything yet.
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "S11"; }));
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    // The loop keeps running after the first callback so that a second one, if it came, would
    // raise the count above 1.
    harness::pump_for(r.loop, 300);
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    // No answer is scripted for this second confirm; the fake terminal then says yes by itself.
    // Success here shows that the cancelled prompt no longer occupies the device.
    Outcome again =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(r.dev, "OK?", cb, d); });
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(again.get("confirmed"), "yes");
}

// A reply of 1 and a digit n picks label n, counted from 0, and the result is the class bit of
// that label: 13 picks the fourth label and gives 8. The other replies, apart from the repeated
// 00, end the prompt with an error.
TEST(XpiList, CardClassAnswers) {
    struct Case {
        std::vector<std::string> replies;
        JD_result_t result;
        std::string cardclass, error;
    } cases[] = {
        {{"10"}, JD_RESULT_SUCCESS, "1", ""},
        {{"11"}, JD_RESULT_SUCCESS, "2", ""},
        {{"12"}, JD_RESULT_SUCCESS, "4", ""},
        {{"13"}, JD_RESULT_SUCCESS, "8", ""},
        {{"00", "11"}, JD_RESULT_SUCCESS, "2", ""},  // sent again, then chosen
        {{"01"}, JD_RESULT_DEVICE_ERROR, "", "Could not determine selection"},
        {{"02"}, JD_RESULT_TIMEOUT, "", "Timeout"},
        {{"03"}, JD_RESULT_CANCEL, "", "Canceled"},
        {{"04"}, JD_RESULT_CORRECTION, "", "corection selected"},
        {{"07"}, JD_RESULT_DEVICE_ERROR, "", "Unknown return code"},
        {{"X"}, JD_RESULT_DEVICE_ERROR, "", "Missing response code"},
    };
    Opened r;
    for (const Case &c : cases) {
        std::vector<fakexpi::Answer> a;
        for (auto &s : c.replies) a.push_back(says(s));
        r.script("S13", a);
        size_t m = r.mark();
        Outcome o =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_cardclass(r.dev, 31, cb, d); });
        EXPECT_EQ(o.result, c.result) << c.replies[0];
        EXPECT_EQ(o.get("cardclass"), c.cardclass) << c.replies[0];
        EXPECT_EQ(o.get("error"), c.error) << c.replies[0];
        std::vector<std::string> sent = r.sent(m);
        // Each scripted reply answers one S13, so the case 00 then 11 must show two requests: the
        // first reply makes the driver ask again, the second ends the prompt.
        ASSERT_EQ(sent.size(), c.replies.size());
        // The mask 31 has five bits set, but the request has room for four labels, so bit 16 gets
        // none.
        EXPECT_EQ(shown(sent[0]), "S13SELECT|PAYMENT|CREDIT|DEBIT|EBTCB|EBTFS|");
    }
}

// The mask 2 leaves DEBIT as the only label, at index 0. The reply 13 points to index 3, past the
// end of the list, and is brought back to the last label instead of being read out of range.
TEST(XpiList, FewLabelsArePaddedAndALateChoiceTakesTheLast) {
    Opened r;
    r.script("S13", {says("13")});
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_dev_cardclass(r.dev, 2, cb, d); });
    EXPECT_EQ(o.get("cardclass"), "2");
    EXPECT_EQ(shown(r.sent(m)[0]), "S13SELECT|PAYMENT|DEBIT|||");
}

TEST(XpiSelectAmount, CashbackChoices) {
    Opened r({{JD_LOAD_CONFIG_CASHBACK_CHOICES, "0|20|40|60|80|other"}});
    r.script("S13", {says("11")});
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_select_amount(r.dev, JD_SELECT_AMOUNT_CASHBACK, 1, 1000, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("amount"), "4000");
    // Of the six configured choices, 0 is left out and 80 finds no room, because OTHER keeps the
    // last of the four places. The reply 11 therefore means 40, returned as 4000 in hundredths.
    EXPECT_EQ(shown(r.sent(m)[0]), "S13CASHBACK|AMOUNT|20|40|60|OTHER|");
}

// Here 11 picks OTHER at index 1. The driver then shows a title with S14 and reads the digits with
// Z50; the 15 behind the Z51 of the reply is in whole units and becomes 1500.
TEST(XpiSelectAmount, OtherAsksForTheAmount) {
    Opened r({{JD_LOAD_CONFIG_CASHBACK_CHOICES, "20|other"}});
    r.script("S13", {says("11")});
    r.script("Z50", {says("Z5115")});
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_select_amount(r.dev, JD_SELECT_AMOUNT_CASHBACK, 1, 1000, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("amount"), "1500");
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S13", "S14", "Z50"}));
    // A text that fits on one line is followed by a line holding a single blank, not by an empty
    // field.
    EXPECT_EQ(shown(r.sent(m)[1]), "S14CASHBACK AMOUNT| |||99999");
}

// Nothing entered for the other amount is an amount of 0, not a failure.
TEST(XpiSelectAmount, EmptyOtherAmountIsZero) {
    Opened r({{JD_LOAD_CONFIG_CASHBACK_CHOICES, "20|other"}});
    r.script("S13", {says("11")});
    r.script("Z50", {says("Z51")});
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_select_amount(r.dev, JD_SELECT_AMOUNT_CASHBACK, 1, 1000, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("amount"), "0");
    // The next entry of the input slot still refuses an empty answer.
    r.script("Z50", {says("Z51")});
    // The same device is used on purpose: accepting an empty answer belongs to the amount entry
    // alone and must not carry over to this one.
    Outcome input = r.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_input(r.dev, JD_INPUTTYPE_PHONENUM, cb, d); });
    EXPECT_EQ(input.result, JD_RESULT_GENERICFAIL);
}

TEST(XpiSelectAmount, TipPercent) {
    Opened r({{JD_LOAD_CONFIG_TIP_CHOICES, "15|18|20"}});
    r.script("S13", {says("11")});
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_select_amount(r.dev, JD_SELECT_AMOUNT_TIP, 1, 1000, cb, d);
    });
    EXPECT_EQ(o.get("percent"), "18");
    // A tip choice comes back as the percentage only; the driver works out no amount from it, so
    // the caller has to.
    EXPECT_FALSE(o.has("amount"));
}

TEST(XpiInput, Answers) {
    struct Case {
        std::string reply;
        JD_result_t result;
        std::string input, error;
    } cases[] = {
        {"Z515551234567", JD_RESULT_SUCCESS, "5551234567", ""},
        {"\x04", JD_RESULT_CANCEL, "", "Canceled"},
        {"Z51", JD_RESULT_GENERICFAIL, "", "No data entered"},
        {"Z52123", JD_RESULT_DEVICE_ERROR, "", "Unknown return code"},
        // At most 63 characters are read; the rest is dropped.
        {"Z51" + std::string(63, '1') + "2", JD_RESULT_SUCCESS, std::string(63, '1'), ""},
    };
    Opened r;
    for (const Case &c : cases) {
        // An EOT is a single byte outside any frame, so it cannot be scripted as a reply payload
        // and is injected as a fault on Z50.
        if (c.reply == "\x04")
            r.term->arm(fault(fakexpi::FaultKind::Eot, "Z50"));
        else
            r.script("Z50", {says(c.reply)});
        size_t m = r.mark();
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_input(r.dev, JD_INPUTTYPE_PHONENUM, cb, d);
        });
        EXPECT_EQ(o.result, c.result) << c.reply;
        EXPECT_EQ(o.get("input"), c.input) << c.reply;
        EXPECT_EQ(o.get("error"), c.error) << c.reply;
        std::vector<std::string> sent = r.sent(m);
        // Every entry takes two requests, whatever its result: S14 puts up the text, then Z50 asks
        // for the keys.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(shown(sent[0]), "S14ENTER PHONE|NUMBER|||99999");
        EXPECT_EQ(shown(sent[1]), "Z50125515|1");
    }
}

// The third character is the status. An unlisted one is reported by its character code, so 715
// gives 53, the code of the digit 5, and 71 without a status gives 0. With status 0 the lengths
// still decide: 20 characters of ksn and 16 of block pass, while 32 of ksn or only four characters
// in all are refused.
TEST(XpiPin, EncryptedAnswers) {
    const std::string ksn(20, 'K'), block = "0123456789ABCDEF";
    struct Case {
        std::string reply;
        JD_result_t result;
        std::string error;
    } cases[] = {
        {"710" + ksn + block, JD_RESULT_SUCCESS, ""},
        {"711", JD_RESULT_DEVICE_ERROR, "No PIN key loaded in device"},
        {"712", JD_RESULT_DEVICE_ERROR, "Missing or invalid account number"},
        {"713", JD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8"},
        {"719", JD_RESULT_DEVICE_ERROR, "Invalid parameter"},
        {"715", JD_RESULT_DEVICE_ERROR, "PIN failure: code (53)"},
        {"71", JD_RESULT_DEVICE_ERROR, "PIN failure: code (0)"},
        {"710" + std::string(32, 'K') + block, JD_RESULT_DEVICE_ERROR, "Could not parse ksn"},
        {"7101234", JD_RESULT_DEVICE_ERROR, "Could not parse pin"},
        {"72", JD_RESULT_DEVICE_ERROR, "Unknown return code"},
    };
    Opened r;
    for (const Case &c : cases) {
        r.script("Z62", {says(c.reply)});
        size_t m = r.mark();
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_pin(r.dev, "4761739001010010", JD_PIN_TYPE_DUKPT, cb, d);
        });
        EXPECT_EQ(o.result, c.result) << c.reply;
        EXPECT_EQ(o.get("error"), c.error) << c.reply;
        if (c.result == JD_RESULT_SUCCESS) {
            EXPECT_EQ(o.get("ksn"), ksn);
            EXPECT_EQ(o.get("pin"), block);
        }
        EXPECT_EQ(shown(r.sent(m)[0]), "Z62.4761739001010010|0412NENTER PIN AND OK||PLEASE WAIT");
    }
}

// Both refusals are made before anything is sent. The account is required for this pin type only
// in the sense of the type: the security code entry in the next test passes a null account and
// succeeds.
TEST(XpiPin, Refusals) {
    Opened r;
    size_t m = r.mark();
    Outcome o = r.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_pin(r.dev, "", JD_PIN_TYPE_DUKPT, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
    EXPECT_EQ(o.get("error"), "Account required for this pin type");
    Outcome none = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_pin(r.dev, "4761739001010010", (JD_pin_type_t)0, cb, d);
    });
    EXPECT_EQ(none.result, JD_RESULT_INVALIDUSE);
    // The mark was taken before the first call, so this covers both refusals.
    EXPECT_TRUE(r.sent(m).empty());
}

// The clear security code travels as a free entry; it is card data and
// must not reach the device log, traffic dumps included.
TEST(XpiPin, SecurityCodeNeverReachesTheLog) {
    Opened r;
    // The buffer is switched on before the code is keyed; otherwise its absence from the log would
    // prove nothing.
    JD_dev_logging_enable_buffer(r.dev, 0x7F, 1 << 20, 0);
    r.script("Z50", {says("Z519731")});
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_pin(r.dev, nullptr, JD_PIN_TYPE_SECURITY_CODE, cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("pin"), "9731");
    // So are the keyed CVV and the TransArmor payload with the name.
    r.script("S16",
             {says(std::string("00") + "4761739001010010" + FS + "2912" + FS + FS + "8642")});
    Outcome k =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 2, cb, d); });
    EXPECT_EQ(k.get("cv"), "8642");
    // A later operation's traffic is traced again.
    Outcome c = r.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(r.dev, "OK?", cb, d); });
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS);
    // The caller owns the returned text and releases it with free, so it is copied into a string
    // first.
    char *text = JD_dev_logging_get_buffer(r.dev);
    ASSERT_NE(text, nullptr);
    std::string log(text);
    free(text);
    // The digits are searched for in three spellings, since a traffic dump may print bytes as hex:
    // 9731 as text, as 39 37 33 31 with blanks, and as 39373331 without.
    EXPECT_EQ(log.find("9731"), std::string::npos);
    EXPECT_EQ(log.find("39 37 33 31"), std::string::npos);
    EXPECT_EQ(log.find("39373331"), std::string::npos);
    EXPECT_EQ(log.find("8642"), std::string::npos);
    EXPECT_EQ(log.find("38 36 34 32"), std::string::npos);
    // This guards the searches above against an empty log, and shows that tracing resumes after
    // the secret entries.
    EXPECT_NE(log.find("S11"), std::string::npos) << "the confirm's traffic is traced";
}

TEST(XpiKeyed, EntryWithCvvAndZip) {
    Opened r;
    r.script("Z50", {says("Z5190210")});
    size_t m = r.mark();
    // In the checks argument, 2 asks for the security code and 4 for the ZIP. The code is part of
    // the S16 card request, while the ZIP takes a prompt of its own afterwards, hence S14 and Z50
    // in the command list.
    Outcome o =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 2 | 4, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("account"), "4761739001010010");
    // The expiry is handed out month first, whereas keyed replies carry it year first, as in 2912.
    EXPECT_EQ(o.get("expdate"), "1229");
    EXPECT_EQ(o.get("cv"), "123");
    EXPECT_EQ(o.get("zip"), "90210");
    std::vector<std::string> sent = r.sent(m);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(shown(sent[0]), "S160|0101|10|999");
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S16", "S14", "Z50"}));
}

TEST(XpiKeyed, WithoutChecksSendsCvvDigitZeroAndAsksNoZip) {
    Opened r;
    size_t m = r.mark();
    Outcome o =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 0, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    // A security code that was not asked for is absent from the result, not present and empty.
    EXPECT_FALSE(o.has("cv"));
    EXPECT_EQ(shown(r.sent(m)[0]), "S160|0101|00|999");
    EXPECT_EQ(r.sent(m).size(), 1u);
}

TEST(XpiKeyed, CancelStopsTheCardRequest) {
    Opened r;
    r.script("S16", {holds()});
    size_t m = r.mark();
    Outcome o;
    ASSERT_EQ(JD_dev_keyed(r.dev, 1, 1000, 0, outcome_cb, &o), 1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "S16"; }));
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    // The commands are read right after the callback, without running the loop further. The cancel
    // is thus reported only once the prompt has been taken down with S00200 and S01, and a caller
    // may start the next operation at once.
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S16", "S00200", "S01"}));
    EXPECT_EQ(r.term->state().screen, "idle");
    Outcome c = r.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(r.dev, "OK?", cb, d); });
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS);
}

// Here the terminal has ended the request itself, so there is nothing to take down and the driver
// must not send the S00200 and S01 of a cancel. The last case has a good status but no separators,
// so the expiry cannot be found.
TEST(XpiKeyed, FailingByItselfSendsNothingMore) {
    struct Case {
        std::string reply;
        JD_result_t result;
        std::string error;
    } cases[] = {
        {"01", JD_RESULT_BADREAD, "Bad read"},
        {"02", JD_RESULT_TIMEOUT, "Timeout"},
        {"03", JD_RESULT_CANCEL, "Canceled"},
        {"05", JD_RESULT_DEVICE_ERROR, "Unknown response code (5)"},
        {"0", JD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"004761739001010010", JD_RESULT_DEVICE_ERROR, "Could not parse keyed response"},
    };
    Opened r;
    for (const Case &c : cases) {
        r.script("S16", {says(c.reply)});
        size_t m = r.mark();
        Outcome o =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 0, cb, d); });
        EXPECT_EQ(o.result, c.result) << c.reply;
        EXPECT_EQ(o.get("error"), c.error) << c.reply;
        // Time for a cleanup frame to appear, in case one were sent after the callback.
        harness::pump_for(r.loop, 100);
        EXPECT_EQ(r.commands(m), std::vector<std::string>{"S16"}) << c.reply;
    }
}

TEST(XpiDisplay, ShowsAndClears) {
    Opened r;
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_display_string(r.dev, "PLEASE INSERT YOUR CARD", cb, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(shown(r.sent(m)[0]), "S14PLEASE INSERT|YOUR CARD|||99999");
    // The empty text is a request of its own kind: it sends S00211 and S01 to clear the screen,
    // not an S14 with blank lines.
    m = r.mark();
    Outcome c =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_display_string(r.dev, "", cb, d); });
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S00211", "S01"}));
}

}  // namespace

// A prompt cancelled while the terminal waits for the cardholder is taken
// down there, and its answer, coming late, is taken by the cleanup: the
// next operation gets only its own answer. Each prompt, held or with its
// answer on its way.
TEST(XpiPrompts, CancelTakesThePromptDownAndItsLateAnswer) {
    struct Case {
        const char *command;
        std::function<int(JD_dev_t *, Outcome *)> start;
    };
    const Case cases[] = {
        {"Z62",
         [](JD_dev_t *d, Outcome *o) {
             return JD_dev_pin(d, "4761739001010010", (JD_pin_type_t)1, outcome_cb, o);
         }},
        {"S11", [](JD_dev_t *d, Outcome *o) { return JD_dev_confirm(d, "OK?", outcome_cb, o); }},
        {"S13", [](JD_dev_t *d, Outcome *o) { return JD_dev_cardclass(d, 3, outcome_cb, o); }},
        {"Z50",
         [](JD_dev_t *d, Outcome *o) { return JD_dev_input(d, (JD_inputtype_t)1, outcome_cb, o); }},
    };
    Opened r;
    for (const Case &c : cases) {
        for (bool late : {false, true}) {
            SCOPED_TRACE(std::string(c.command) + (late ? " late answer" : " held"));
            if (late) {
                // The late variant lets the terminal answer, but 700 ms after the request, so the
                // answer is still on its way when the cancel is made.
                fakexpi::Fault f = fault(fakexpi::FaultKind::Delay, c.command);
                f.ms = 700;
                r.term->arm(f);
            } else {
                r.script(c.command, {holds()});
            }
            size_t m = r.mark();
            // Counted before the start because each command is used in two rounds on the same
            // terminal; only a higher count shows that this round's request has arrived.
            int sent = r.term->received_count(c.command);
            Outcome o;
            ASSERT_EQ(c.start(r.dev, &o), 1);
            // A delayed answer is not a held prompt, so each variant needs its own sign that the
            // terminal has the request.
            ASSERT_TRUE(r.until([&] {
                return late ? r.term->received_count(c.command) > sent
                            : r.term->state().held == c.command;
            }));
            JD_cancel(r.dev);
            ASSERT_TRUE(r.until([&] { return o.count > 0; }));
            EXPECT_EQ(o.result, JD_RESULT_CANCEL);
            std::vector<std::string> cmds = r.commands(m);
            EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "S00200"), 1)
                << testing::PrintToString(cmds);
            EXPECT_EQ(r.term->state().held, "");
            // A payment follows immediately because it would fail on a leftover answer of the
            // cancelled prompt.
            Outcome sale = r.run([&](JD_done_cb cb, void *d) {
                return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 500, 1, -1, cb, nullptr,
                                            d);
            });
            EXPECT_EQ(sale.result, JD_RESULT_SUCCESS) << sale.get("error");
            // The delay is removed at the end of the round so that it cannot affect the commands
            // of the next one.
            r.term->clear_faults();
        }
    }
}
