// What the Augusta's chip steps leave behind when they end badly: a refused
// cancel in their clean-up, a doubled acknowledgement taken for the answer,
// and a reader that keeps showing messages instead of answering.
#include "augusta_rig.h"

using namespace augtest;

namespace {

using Card = fakeaug::Script::Card;

constexpr uint16_t kNothingToCancel = 0xF209;
const char kBlink[] = "7246200201F4";

bool start(Rig &rig, Done *d, uint64_t interfaces = JD_IDTECH_IF_CONTACT, int64_t timeout = -1) {
    return JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100, interfaces, timeout, Done::cb,
                                Done::status, d) == JD_RESULT_SUCCESS;
}

// The next chip sale on the same device object goes through.
void expect_next_start_works(Rig &rig) {
    fakeaug::Script s;
    rig.fake->set_script(s);
    Done again;
    ASSERT_TRUE(start(rig, &again));
    ASSERT_TRUE(rig.wait(again));
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.kv("error");
    EXPECT_EQ(again.kv("needcontinue"), "yes");
}

}  // namespace

// A reader that refuses the clean-up's cancel because its transaction is
// already over: the step's own result stands, the card is still waited
// for with the bezel blinking, and nothing is left lit or open.
TEST(AugustaCleanup, ARefusedCancelKeepsTheStepsResultAndWaitsForTheCard) {
    struct Row {
        const char *name;
        bool decline;  // the card declines the continue; else the cashier cancels the start
        JD_result_t result;
        const char *error;
    };
    const Row rows[] = {
        {"cancel during start", false, JD_RESULT_CANCEL, "Cancel"},
        {"continue declined", true, JD_RESULT_CARDDECLINE, "emv continue - declined by card"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        fakeaug::Script s;
        s.card = row.decline ? Card::Chip : Card::None;
        s.continue_code = 0x0001;
        s.cancel_nak = kNothingToCancel;
        rig.fake->set_script(s);
        Done d;
        if (row.decline) {
            Done st;
            ASSERT_TRUE(start(rig, &st));
            ASSERT_TRUE(rig.wait(st));
            ASSERT_EQ(st.result, JD_RESULT_SUCCESS) << st.kv("error");
            ASSERT_EQ(JD_dev_payment_continue(rig.dev, 100, 0, Done::cb, Done::status, &d),
                      JD_RESULT_SUCCESS);
        } else {
            ASSERT_TRUE(start(rig, &d));
            ASSERT_TRUE(
                rig.pump([&] { return rig.fake->phase() == fakeaug::Phase::WaitingForCard; }));
            rig.fake->insert_card();
            EXPECT_EQ(JD_cancel(rig.dev), 1);
        }
        ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "blink" || d.calls > 0; }));
        EXPECT_EQ(d.calls, 0) << "ended without waiting for the card: " << d.kv("error");
        rig.fake->remove_card();
        ASSERT_TRUE(rig.wait(d));
        EXPECT_EQ(d.result, row.result) << d.kv("error");
        EXPECT_EQ(d.kv("error"), row.error);
        EXPECT_EQ(rig.fake->count("724606"), 1u) << "a refusal that says it is over is not resent";
        EXPECT_EQ(rig.fake->led(), "off");
        EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
        expect_next_start_works(rig);
    }
}

// A start cancelled while the bezel is being lit, before any transaction
// was opened on the reader, still puts the bezel out.
TEST(AugustaCleanup, AStartCancelledAsTheBezelLightsPutsItOut) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s;
    s.card = Card::None;
    rig.fake->set_script(s);
    Done d;
    ASSERT_TRUE(start(rig, &d));
    ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "on"; }));
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_CANCEL) << d.kv("error");
    EXPECT_EQ(rig.fake->led(), "off");
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
    expect_next_start_works(rig);
}

// A bare acknowledgement that comes twice (the line doubled it) is no
// step's answer: start, continue and complete each pass it over and take
// the answer behind it.
TEST(AugustaChip, ADoubledAcknowledgementIsNoStepsAnswer) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s;
    s.card_after_ms = 300;
    s.step_ms = 300;
    rig.fake->set_script(s);
    // Each step's request is followed by one bare ACK more than the reader sent.
    const char *const steps[] = {"72460501", "72460502", "72460503"};
    size_t doubled = 0;
    auto doubling = [&] {
        if (doubled < 3 && rig.fake->count(steps[doubled]) == 1) {
            rig.fake->peer().send_frames({std::string(1, '\x06')});
            ++doubled;
        }
    };
    Done begin;
    ASSERT_EQ(JD_op_start(rig.dev, JD_SLOT_PAYMENT_BEGIN, "payment begin", "chip"),
              JD_RESULT_SUCCESS);
    ASSERT_EQ(rig.dev->ops.payment_begin(rig.dev, JD_TRANTYPE_PURCHASE, 2500,
                                         JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT),
              JD_RESULT_SUCCESS);
    JD_op_run(rig.dev, Done::cb, &begin);
    ASSERT_TRUE(rig.pump([&] {
        doubling();
        return begin.calls > 0;
    }));
    EXPECT_EQ(begin.result, JD_RESULT_SUCCESS) << begin.kv("error");
    EXPECT_EQ(begin.kv("needcomplete"), "yes");
    EXPECT_EQ(doubled, 2u);
    Done done;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", Done::cb, Done::status, &done),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] {
        doubling();
        return done.calls > 0;
    }));
    EXPECT_EQ(done.result, JD_RESULT_SUCCESS) << done.kv("error");
    EXPECT_EQ(doubled, 3u);
    EXPECT_EQ(rig.fake->count("724606"), 0u);
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
}

// A reader that keeps showing messages and never answers the start: each
// message gives the card time again, but not without end; the sale times
// out, cancels on the reader and puts the bezel out.
TEST(AugustaChip, EndlessDisplayMessagesDoNotHoldTheStartOpen) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s;
    s.card = Card::None;
    rig.fake->set_script(s);
    Done d;
    constexpr int64_t kCardMs = 1000;
    ASSERT_TRUE(start(rig, &d, JD_IDTECH_IF_CONTACT, kCardMs));
    ASSERT_TRUE(rig.pump([&] { return rig.fake->phase() == fakeaug::Phase::WaitingForCard; }));
    const std::string shown = fakeaug::FakeAugusta::display_message(3, {3});
    auto next = std::chrono::steady_clock::now();
    // Messages every 200 ms for as long as the test waits: far more than
    // the card time.
    EXPECT_TRUE(rig.pump(
        [&] {
            if (std::chrono::steady_clock::now() >= next && rig.fake->count("724606") == 0) {
                rig.fake->peer().send_frames({shown});
                next += std::chrono::milliseconds(200);
            }
            return d.calls > 0;
        },
        30000));
    EXPECT_EQ(d.result, JD_RESULT_TIMEOUT) << d.kv("error");
    EXPECT_EQ(rig.fake->count("724606"), 1u);
    EXPECT_EQ(rig.fake->led(), "off");
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
}

// A display message of the reader's that lands between the cancel request
// and its answer is no answer: the cancel still counts, the transaction is
// closed on both sides and the next sale starts.
TEST(AugustaCleanup, ADisplayMessageBeforeTheCancelsAnswerIsPassedOver) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s;
    s.card = Card::None;
    rig.fake->set_script(s);
    Done d;
    ASSERT_TRUE(start(rig, &d, JD_IDTECH_IF_CONTACT));
    ASSERT_TRUE(rig.pump([&] { return rig.fake->phase() == fakeaug::Phase::WaitingForCard; }));
    // The reader takes the cancel but has not answered it yet when it
    // shows a message (it stays silent for a moment: the cancel is sent again).
    ngapeer::Peer::Options quiet = rig.fake->peer().options(), talking = quiet;
    quiet.silent = true;
    rig.fake->peer().set_options(quiet);
    const size_t asked = rig.fake->peer().request_count();
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->peer().request_count() > asked; }));
    rig.fake->peer().send_frames({fakeaug::FakeAugusta::display_message(3, {3})});
    rig.pump_for(100);
    rig.fake->peer().set_options(talking);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_CANCEL) << d.kv("error");
    EXPECT_EQ(rig.fake->count("724606"), 1u);
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
    EXPECT_TRUE(rig.fake->wait_for([&] { return rig.fake->led() == "off"; }, 5000));
    expect_next_start_works(rig);
}

// A swipe cancelled while the reader's answer to the arm request is still
// on its way: the reader took the arm, so the clean-up disarms it.
TEST(AugustaCleanup, ASwipeCancelledAsTheArmIsAnsweredDisarms) {
    fakeaug::Options o;
    o.answer_delay_ms = 300;
    Rig rig(o);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_TRUE(start(rig, &d, JD_IDTECH_IF_MSR));
    ASSERT_TRUE(rig.pump([&] { return rig.fake->count("7346500130") == 1; }));
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_CANCEL);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->count("7346500132") == 1; }, 5000));
    EXPECT_TRUE(rig.fake->wait_for([&] { return !rig.fake->armed(); }, 5000));
    EXPECT_FALSE(JD_augusta_data(rig.dev)->armed);
}

// The wait for the card to come out, with the reader silent for a moment:
// the status poll lost on the way is asked again, and the wait ends as
// soon as the card is out, not at the end of the removal time.
TEST(AugustaRemoveCard, AStatusPollLostOnTheLineIsAskedAgain) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    rig.fake->insert_card();
    Done d;
    ASSERT_EQ(JD_dev_remove_card(rig.dev, Done::cb, &d), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "blink"; }));
    ngapeer::Peer::Options quiet = rig.fake->peer().options(), talking = quiet;
    quiet.silent = true;
    rig.fake->peer().set_options(quiet);
    const size_t asked = rig.fake->peer().request_count();
    ASSERT_TRUE(rig.pump([&] { return rig.fake->peer().request_count() > asked; }));
    rig.pump_for(200);
    rig.fake->peer().set_options(talking);
    rig.fake->remove_card();
    ASSERT_TRUE(rig.wait(d, 10000)) << "the wait went on after the card was out";
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(rig.fake->led(), "off");
}
