// The card read on the scripted terminal: what each answer of the terminal
// to the payment start does to the attempt counters, the re-present reason
// and the outcome, and the end of the reads after three bad swipes.
#include "prompts_fixture.h"

namespace {

using scripted::json;

// Queues terminal answers for payment_start, runs the payment device state machine to its end and
// then compares the attempt counters and the re-present reason left on the transaction with the
// number of starts the terminal received. A run ends on a good swipe, on a final answer such as a
// cancel, or on the attempt limit. The script must be in place before run_flow, which consumes it.
constexpr uint64_t kAllCaps = JD_CAPS_EMV | JD_CAPS_CLESS | JD_CAPS_DISPLAY;

// The good read that closes each run which asks again. It counts as a swipe itself, so a bad swipe
// followed by this one leaves swipe at 2.
const json kSwipe = {{"result", "SUCCESS"}, {"kvs", {{"trackdata", "%B4111111111111111^X^2512?"}}}};

struct Counters {
    int chip, swipe, cless;
};

// The interface comes from the result name or the rfid value: BADREAD alone counts as a swipe and
// with rfid "yes" as a tap, UNSUPPORTEDCARD alone counts as a chip, and FAILURE_ICC and
// FAILURE_CLESS name theirs. Cancel, card removed and declined by card count nothing.
TEST_F(Prompts, EachPaymentStartResultCountsItsInterfaceAndReadsAgainOrEnds) {
    struct Case {
        const char *name;
        json answer;
        bool reads_again;  // a swipe follows and is taken
        Counters counts;   // after the whole read, the following swipe included
        // The reason set by the first answer outlives the good swipe after it, so a row that reads
        // again still expects it at the end.
        int reject_reason;
        // B_ERR_FAILURE marks a row without an error here: the run must then end in J_SM_DONE, and
        // any other code expects J_SM_ERROR.
        int errcode;
    } cases[] = {
        {"swipe", kSwipe, false, {0, 1, 0}, B_REPRESENT_NONE, B_ERR_FAILURE},
        {"bad swipe",
         {{"result", "BADREAD"}},
         true,
         {0, 2, 0},
         B_REPRESENT_BAD_SWIPE,
         B_ERR_FAILURE},
        {"bad tap",
         {{"result", "BADREAD"}, {"kvs", {{"rfid", "yes"}}}},
         true,
         {0, 1, 1},
         B_REPRESENT_BAD_TAP,
         B_ERR_FAILURE},
        {"unsupported chip",
         {{"result", "UNSUPPORTEDCARD"}},
         true,
         {1, 1, 0},
         B_REPRESENT_UNSUPPORTED_CARD,
         B_ERR_FAILURE},
        {"unsupported tap",
         {{"result", "UNSUPPORTEDCARD"}, {"kvs", {{"rfid", "yes"}}}},
         true,
         {0, 1, 1},
         B_REPRESENT_UNSUPPORTED_CARD,
         B_ERR_FAILURE},
        {"chip card swiped",
         {{"result", "CHIPCARDSWIPED"}},
         true,
         {0, 2, 0},
         B_REPRESENT_CHIP_CARD_SWIPED,
         B_ERR_FAILURE},
        {"chip failure",
         {{"result", "FAILURE_ICC"}},
         true,
         {1, 1, 0},
         B_REPRESENT_BAD_INSERT,
         B_ERR_FAILURE},
        {"tap failure",
         {{"result", "FAILURE_CLESS"}},
         true,
         {0, 1, 1},
         B_REPRESENT_BAD_TAP,
         B_ERR_FAILURE},
        {"canceled", {{"result", "CANCEL"}}, false, {0, 0, 0}, B_REPRESENT_NONE, B_ERR_CANCELED},
        {"card removed",
         {{"result", "CARDREMOVED"}},
         false,
         {0, 0, 0},
         B_REPRESENT_NONE,
         B_ERR_EMV_CARD_REMOVED},
        {"declined by card",
         {{"result", "CARDDECLINE"}},
         false,
         {0, 0, 0},
         B_REPRESENT_NONE,
         B_ERR_EMV_CARD_DENY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open("10.00", kAllCaps);
        if (c.reads_again)
            term.script("payment_start", {c.answer, kSwipe});
        else
            term.script("payment_start", {c.answer});
        int rc = run_flow(b_create_state_machine_payment_device);
        EXPECT_EQ(rc, c.errcode == B_ERR_FAILURE ? J_SM_DONE : J_SM_ERROR) << res(t, "verbiage");
        EXPECT_EQ(t->reply.errcode == B_ERR_FAILURE ? B_ERR_FAILURE : t->reply.errcode, c.errcode);
        // Shows that a final answer starts no second read and that a recoverable one starts
        // exactly one more.
        EXPECT_EQ(calls("payment_start").size(), c.reads_again ? 2u : 1u);
        EXPECT_EQ(t->card.chip_attempts, c.counts.chip);
        EXPECT_EQ(t->card.swipe_attempts, c.counts.swipe);
        EXPECT_EQ(t->card.cless_attempts, c.counts.cless);
        EXPECT_EQ(t->reply.reject_reason, c.reject_reason);
        next_case();
    }
}

// The two chip problems leave different marks: a chip that failed gives "chipmalfunction", one the
// terminal does not support gives "noaidmatch". The mark is looked up after the good swipe, so it
// must survive into the card data of the second read.
TEST_F(Prompts, AChipFailureMarksTheFollowingSwipeAsFallback) {
    struct Case {
        const char *first, *fallback;
    } cases[] = {
        {"FAILURE_ICC", "chipmalfunction"},
        {"UNSUPPORTEDCARD", "noaidmatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        open("10.00", kAllCaps);
        term.script("payment_start", {{{"result", c.first}}, kSwipe});
        EXPECT_EQ(run_flow(b_create_state_machine_payment_device), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(card_value("emv_fallback"), c.fallback);
        EXPECT_EQ(calls("payment_start").size(), 2u);
        next_case();
    }
}

// The script holds a single BADREAD while three starts are expected. The third bad swipe ends the
// run with an error instead of a fourth start.
TEST_F(Prompts, ThreeBadSwipesEndTheReadWithMaxAttempts) {
    open("10.00", JD_CAPS_DISPLAY);
    term.script("payment_start", {{{"result", "BADREAD"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_payment_device), J_SM_ERROR);
    EXPECT_EQ(calls("payment_start").size(), 3u);
    EXPECT_EQ(t->card.swipe_attempts, 3);
    EXPECT_EQ(t->reply.errcode, B_ERR_BAD_READ);
    EXPECT_EQ(res(t, "verbiage"), "Max card entry attempts reached");
}

// This run ends in J_SM_DONE with no track data, so a finished read alone does not prove that a
// card was captured; the re-present reason tells the two apart. The tap is counted, yet no new
// read follows.
TEST_F(Prompts, ATapOverTheLimitEndsTheReadWithoutCardData) {
    open("10.00", kAllCaps);
    term.script("payment_start", {{{"result", "CLESS_OVERLIMIT"}, {"kvs", {{"rfid", "yes"}}}}});
    EXPECT_EQ(run_flow(b_create_state_machine_payment_device), J_SM_DONE) << res(t, "verbiage");
    EXPECT_EQ(calls("payment_start").size(), 1u);
    EXPECT_EQ(t->card.cless_attempts, 1);
    EXPECT_EQ(t->reply.reject_reason, B_REPRESENT_OVER_TRAN_LIMIT_TAP);
    EXPECT_EQ(card_value("trackdata"), "<none>");
}

}  // namespace
