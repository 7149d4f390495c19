// The cardholder prompts against the scripted terminal: tip and cashback
// amounts in hundredths (truncation, the maximum, amounts too large to add),
// when they are offered, the PIN of a swiped debit card, the amount
// confirmation and the retry question.
#include "jstdlib/text.h"
#include "prompts_fixture.h"

namespace {

using scripted::json;

// The amount tests open the terminal with both bits; the "no amount prompt" case further down
// passes the display bit alone and must then get no question.
constexpr uint64_t kAmountCaps = JD_CAPS_AMOUNTSELECT | JD_CAPS_DISPLAY;

// Shapes a terminal answer: the fields sit under "kvs" beside a result of SUCCESS. A bare
// {"result": ...} object is scripted instead where the terminal reports a cancel, timeout or
// correction.
json success(json kvs) {
    return json{{"result", "SUCCESS"}, {"kvs", std::move(kvs)}};
}

// A percentage is taken of the amount in hundredths and the fraction is dropped: 15 % of 1001 is
// 150.15, so the tip is 150 and the total 1151. An entered amount is already in hundredths and is
// also stored in the request as "examount", which a percentage never does here. A percentage that
// is not a number, or an answer without either field, leaves the tip unset, and the flow still
// ends as done.
TEST_F(Prompts, TipChoicesBecomeHundredthsOfTheAmountTruncated) {
    struct Case {
        const char *amount;
        json answer;
        const char *tip, *examount;
        int64_t total;
    } cases[] = {
        {"10.00", {{"percent", "15"}}, "1.50", "<none>", 1150},
        {"10.01", {{"percent", "15"}}, "1.50", "<none>", 1151},
        {"10.00", {{"amount", "250"}}, "2.50", "2.50", 1250},
        {"10.00", {{"percent", "1x"}}, "", "<none>", 1000},
        {"10.00", json::object(), "", "<none>", 1000},
    };
    write_ini("tippercent=10|15|20\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.dump());
        open(c.amount, kAmountCaps);
        term.script("select_amount", {success(c.answer)});
        EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(t->tip ? J_decimal_format(*t->tip) : "", c.tip);
        EXPECT_EQ(req("examount"), c.examount);
        EXPECT_EQ(b_txn_calc_amount_num(t), c.total);
        next_case();
        // The first pass takes its settings from before the loop, so they are written again here
        // for the pass that follows.
        write_ini("tippercent=10|15|20\n");
    }
}

// The amount is 9000000000000000000 hundredths, close to the int64_t limit of 9223372036854775807.
// 900 % of it does not fit at all; the second answer fits by itself but not once added to the
// amount. 1 % gives 90000000000000000, and the sum of 9090000000000000000 still fits, so the third
// answer is kept.
TEST_F(Prompts, ATipTooLargeToAddIsAskedAgainNeverKept) {
    write_ini("tippercent=10|15|20\n");
    open("90000000000000000.00", kAmountCaps);
    term.script("select_amount",
                {success({{"percent", "900"}}), success({{"amount", "9223372036854775807"}}),
                 success({{"percent", "1"}})});
    EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE) << res(t, "verbiage");
    EXPECT_EQ(calls("select_amount").size(), 3u);
    EXPECT_EQ(t->tip, 90000000000000000);
    // The second answer was an entered amount, which would normally be stored as "examount"; a
    // refused one must leave nothing behind in the request.
    EXPECT_EQ(req("examount"), "<none>");
}

// Each row spoils one condition for the offer. A tip that is not offered is no failure: the flow
// ends as done without a single call to the terminal.
TEST_F(Prompts, TipIsOfferedOnlyForAConfiguredSaleOnATerminalThatCanAsk) {
    struct Case {
        const char *name, *ini;
        uint64_t caps;
        unsigned industry;
        uint32_t flags;
        const char *examount;
    } cases[] = {
        {"no percentages configured", "", kAmountCaps, 0x1, 0, nullptr},
        {"no amount prompt", "tippercent=15\n", JD_CAPS_DISPLAY, 0x1, 0, nullptr},
        {"grocery", "tippercent=15\n", kAmountCaps, 0x40, 0, nullptr},
        {"notip", "tippercent=15\n", kAmountCaps, 0x8, B_FLAG_NOTIP, nullptr},
        {"examount given", "tippercent=15\n", kAmountCaps, 0x8, 0, "1.00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_ini(c.ini);
        open("10.00", c.caps, c.industry);
        // The flag is added after open so that flags already set on the transaction are kept.
        t->flags |= c.flags;
        if (c.examount)
            J_kvs_set(t->request, "examount", c.examount);
        EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE);
        EXPECT_TRUE(calls("select_amount").empty());
        next_case();
    }
}

// CANCEL as the terminal's answer means no more than "no tip", and the sale goes on. The
// transaction's own canceled mark is what turns the same flow into an error with the code
// CANCELED.
TEST_F(Prompts, ADeclinedTipIsSkippedButACanceledSaleFails) {
    write_ini("tippercent=15\n");
    open("10.00", kAmountCaps);
    term.script("select_amount", {json{{"result", "CANCEL"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE);
    EXPECT_EQ(t->tip, std::nullopt);
    t->cancel.canceled = B_TXN_CANCELED;
    EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
}

// After a wrong PIN the amount prompts run again on the same transaction:
// the second answer is the one that counts, a decline included.
TEST_F(Prompts, AnAmountDeclinedWhenAskedAgainIsNoLongerCharged) {
    // Both kinds of "no amount" have to clear what the first round stored: an explicit CANCEL and
    // a SUCCESS without an amount.
    struct Case {
        const char *name;
        json second;
    } cases[] = {
        {"declined", json{{"result", "CANCEL"}}},
        {"no amount", success(json::object())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_ini("cashbackamount=20|40\ntippercent=15\n");
        open("10.00", kAmountCaps);
        t->card.cardclass = B_CARDCLASS_DEBIT;
        // The answers are used up in order over four runs: cashback 2000, cashback refused, tip of
        // 15 %, tip refused. The cashback is gone before the tip is asked, so the tip is 15 % of
        // 1000, which is 150.
        term.script("select_amount", {success({{"amount", "2000"}}), c.second,
                                      success({{"percent", "15"}}), c.second});
        // The first round is asserted, not just expected: without a stored amount the later check
        // for nullopt would pass without proving anything was cleared.
        ASSERT_EQ(run_flow(b_create_state_machine_cashback), J_SM_DONE) << res(t, "verbiage");
        ASSERT_EQ(t->cashback, 2000);
        EXPECT_EQ(run_flow(b_create_state_machine_cashback), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(t->cashback, std::nullopt);
        ASSERT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE) << res(t, "verbiage");
        ASSERT_EQ(t->tip, 150);
        EXPECT_EQ(run_flow(b_create_state_machine_tip), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(t->tip, std::nullopt);
        // Back to the bare sale of 1000, so neither the dropped cashback nor the dropped tip is
        // still counted.
        EXPECT_EQ(b_txn_calc_amount_num(t), 1000);
        next_case();
    }
}

// One row of the table below: an empty max leaves the setting out of the ini, and refusals is the
// number of messages the cardholder sees before an answer is accepted.
struct CashbackCase {
    const char *max;
    std::vector<const char *> answers;
    const char *cashback;
    size_t refusals;
};

// The maximum itself is still allowed. Without a setting it is 100.00: 10000 passes and 10001 is
// refused. With 40.00, 4001 is refused twice and 4000 accepted. An amount of twenty digits does
// not fit 64 bits and must count as above the maximum, not wrap round to a small number.
TEST_F(Prompts, CashbackAboveTheMaximumShowsTheMessageAndAsksAgain) {
    const CashbackCase cases[] = {
        {"", {"10000"}, "100.00", 0},
        {"", {"10001", "5000"}, "50.00", 1},
        {"40.00", {"4001", "4001", "4000"}, "40.00", 2},
        {"", {"99999999999999999999", "100"}, "1.00", 1},
    };
    ShortDelay quick;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answers.front());
        // Key, value and line end are left out together for an empty max, so the default is tested
        // with the key absent, not with an empty value.
        write_ini(std::string("cashbackamount=20|40\n") + (*c.max ? "cashbackmax=" : "") + c.max +
                  (*c.max ? "\n" : ""));
        open("10.00", kAmountCaps);
        t->card.cardclass = B_CARDCLASS_DEBIT;
        std::vector<json> answers;
        for (const char *a : c.answers) answers.push_back(success({{"amount", a}}));
        term.script("select_amount", answers);
        EXPECT_EQ(run_flow(b_create_state_machine_cashback), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(t->cashback ? J_decimal_format(*t->cashback) : "", c.cashback);
        auto shown = calls("display_string");
        // One message for each refusal and one question for each answer: the third row asks three
        // times and shows the text twice.
        EXPECT_EQ(shown.size(), c.refusals);
        for (const auto &s : shown) EXPECT_EQ(s.args["text"], "CASHBACK MAX EXCEEDED");
        EXPECT_EQ(calls("select_amount").size(), c.answers.size());
        next_case();
    }
}

// Whether cashback is offered depends on how the chip card's holder was verified and on how the
// card was read. The same result 410302 leads to the question with entry 0x1 but not with 0x9,
// where the contactless bit is set too.
TEST_F(Prompts, CashbackOnAChipCardOnlyAfterAPinVerification) {
    struct Case {
        const char *cvm;
        unsigned entry;
        bool asked;
    } cases[] = {
        {"1E0300", 0x1, false},                         // signature
        {"420300", 0x1, true},                          // PIN checked online
        {"410302", 0x1, true},                          // PIN checked by the chip
        {"410302", 0x9, false},                         // ... but read contactless
        {"3F0000", 0x1, false}, {nullptr, 0x8, false},  // contactless without chip
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cvm ? c.cvm : "contactless");
        write_ini("cashbackamount=20|40\n");
        open("10.00", kAmountCaps);
        t->card.cardclass = B_CARDCLASS_DEBIT;
        t->card.entry = c.entry;
        // 9F34 is the EMV tag for the result of the cardholder verification and 03 its length,
        // followed by the three bytes of the case. The row without a value gets no chip data at
        // all.
        if (c.cvm)
            card("icc", (std::string("9F3403") + c.cvm).c_str());
        term.script("select_amount", {success({{"amount", "2000"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_cashback), J_SM_DONE);
        EXPECT_EQ(calls("select_amount").size(), c.asked ? 1u : 0u);
        next_case();
    }
}

// The PIN block and its key serial number from the terminal's answer end up in the card data. The
// account comes from the track, between "%B" and the first "^": sixteen digits, hence the
// account_len of 16.
TEST_F(Prompts, ASwipedDebitCardGetsAPinBlockIntoItsCardData) {
    open("10.00", JD_CAPS_PIN);
    t->card.cardclass = B_CARDCLASS_DEBIT;
    card("trackdata", "%B4111111111111111^TEST/CARD^30121010000000000000?");
    term.script("pin", {success({{"pin", "0123456789ABCDEF"}, {"ksn", "FFFF9876543210E00001"}})});
    ASSERT_EQ(run_flow(b_create_state_machine_pin), J_SM_DONE) << res(t, "verbiage");
    EXPECT_EQ(card_value("pin"), "0123456789ABCDEF");
    EXPECT_EQ(card_value("ksn"), "FFFF9876543210E00001");
    auto pins = calls("pin");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].args["type"], JD_PIN_TYPE_DUKPT);
    EXPECT_EQ(pins[0].args["account_len"], 16);
}

// The three runs share one transaction and differ in card class and entry. Credit and chip cards
// pass through without a question. The last run is a debit card with entry 0 and no track data, so
// there is no account to send and the flow fails before asking.
TEST_F(Prompts, PinIsNotAskedOfChipOrCreditCardsAndNeedsAnAccount) {
    open("10.00", JD_CAPS_PIN);
    t->card.cardclass = B_CARDCLASS_CREDIT;
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_DONE);
    t->card.cardclass = B_CARDCLASS_DEBIT;
    t->card.entry = 0x1;
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_DONE);
    EXPECT_TRUE(calls("pin").empty());
    t->card.entry = 0;
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "INVALID_USE");
    EXPECT_EQ(res(t, "verbiage"), "Account could not be determined and is required for pin");
}

// The three answers are used by three runs on the same transaction. A timeout and a cancel end the
// flow with their own error codes, the second replacing the first. A correction is not an error:
// the flow is done, the correction mark is set and no PIN is stored, so the caller has to look at
// the mark.
TEST_F(Prompts, ThePinPromptsFailuresMapToTheSalesResult) {
    open("10.00", JD_CAPS_PIN);
    t->card.cardclass = B_CARDCLASS_DEBIT;
    card("trackdata", "%B4111111111111111^TEST/CARD^30121010000000000000?");
    term.script("pin", {json{{"result", "TIMEOUT"}}, json{{"result", "CANCEL"}},
                        json{{"result", "CORRECTION"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "TIMEOUT");
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
    EXPECT_EQ(run_flow(b_create_state_machine_pin), J_SM_DONE);
    EXPECT_EQ(t->correction, 1);
    EXPECT_EQ(card_value("pin"), "<none>");
}

TEST_F(Prompts, TheAmountConfirmationShowsTheTotalAndARefusalCancels) {
    open("10.00", JD_CAPS_CONFIRM);
    // The tip is set directly, without its prompt: 1000 + 150 gives the $11.50 in the question.
    t->tip = 150;
    term.script("confirm", {success({{"confirmed", "true"}}), success({{"confirmed", "false"}})});
    EXPECT_EQ(run_flow(b_create_state_machine_confirmamount), J_SM_DONE);
    ASSERT_EQ(calls("confirm").size(), 1u);
    EXPECT_EQ(calls("confirm")[0].args["prompt"], "AMOUNT OK? $11.50");
    EXPECT_EQ(run_flow(b_create_state_machine_confirmamount), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
}

// The refusal is cut to 15 characters, "Insufficient fu", and " -RETRY?" adds 8, which makes the
// line of 23. The cut applies to the prompt alone; the result keeps the full text.
TEST_F(Prompts, TheRetryQuestionCutsTheRefusalToOneLine) {
    open("10.00", JD_CAPS_CONFIRM);
    t->retry_reason = 5;
    // The reply may have no result yet, and the refusal text needs one to be stored in. An
    // existing one is kept.
    if (!t->reply.result)
        t->reply.result = J_kvs_create(1);
    J_kvs_set(t->reply.result, "verbiage", "Insufficient funds in the account");
    term.script("confirm", {success({{"confirmed", "true"}}), success({{"confirmed", "false"}}),
                            json{{"result", "CORRECTION"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_confirmretry), J_SM_DONE);
    std::string prompt = calls("confirm")[0].args["prompt"];
    EXPECT_EQ(prompt, "Insufficient fu -RETRY?");
    EXPECT_EQ(prompt.size(), 23u);
    EXPECT_EQ(run_flow(b_create_state_machine_confirmretry), J_SM_ERROR);
    EXPECT_EQ(res(t, "verbiage"), "Insufficient funds in the account");  // the refusal stays
    EXPECT_EQ(run_flow(b_create_state_machine_confirmretry), J_SM_DONE);
    EXPECT_EQ(t->correction, 1);
}

// A terminal without the confirm capability is never asked, and both runs end as done. The
// decision lies in retry_reason: 2 is changed to 1, while 4 stays as it was, so the flow's return
// value alone does not tell whether to retry.
TEST_F(Prompts, WithoutAConfirmationAWrongPinIsNotRetriedButAServerRetryIs) {
    open("10.00", 0);
    t->retry_reason = 2;
    EXPECT_EQ(run_flow(b_create_state_machine_confirmretry), J_SM_DONE);
    EXPECT_EQ(t->retry_reason, 1);
    t->retry_reason = 4;
    EXPECT_EQ(run_flow(b_create_state_machine_confirmretry), J_SM_DONE);
    EXPECT_EQ(t->retry_reason, 4);
    EXPECT_TRUE(calls("confirm").empty());
}

}  // namespace
