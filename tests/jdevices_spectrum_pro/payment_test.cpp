// Payments through the library's calls against the fake Spectrum Pro
// reader: the stripe read of an inserted card, the chip transaction in its
// steps, a card pulled out or a cancel during the card wait, failed status
// polls, and the entry checks of the payment and removal slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "nga_peer.h"
#include "sp_rig.h"
#include "spectrum_pro/spectrum_pro_internal.h"
#include "spectrum_pro_fake.h"

using namespace sptest;

namespace {

const char kSerial[] = "SPPAY00001";  // ten characters: the stripe record carries it
// The masked tracks expected at the head of e_trackdata. Their lengths also feed encrypted(), so
// changing either string changes the expected cipher text as well as the clear part.
const std::string kTrack1 = "%B4761********0010^TEST/CARDHOLDER^2512*****************?";
const std::string kTrack2 = ";4761********0010=2512***************?";

// Collects one operation's outcome together with the status codes reported on the way. The same
// address goes to the library as callback data for both outcome_cb and status_cb, so a call that
// passes status_cb must pass a Pay and not a bare Outcome.
struct Pay : Outcome {
    std::vector<int> statuses;
};

// The cast relies on data being a Pay. Codes are kept in the order of arrival, repeats included,
// and the tests only ask whether a code is among them.
void status_cb(JD_emvstatus_t status, void *data, JD_dev_t *) {
    static_cast<Pay *>(data)->statuses.push_back(status);
}

bool has(const std::vector<int> &v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Whole strings are compared, so counting "724606" does not pick up a longer command that merely
// begins with it.
size_t count(const std::vector<std::string> &v, const std::string &x) {
    return size_t(std::count(v.begin(), v.end(), x));
}

// The position of the first x at or after from, or npos.
size_t find(const std::vector<std::string> &v, const std::string &x, size_t from = 0) {
    // A start position at or past the end, npos included, skips the loop and gives npos, so the
    // result of one search can be the start of the next.
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] == x)
            return i;
    return std::string::npos;
}

// The serial is fixed so that the records are the same in each run. A PIN pad is paired unless the
// test asks otherwise, because the pad adds set-up, listening and beeps to a payment.
spfake::Config config(spfake::Pinpad p = spfake::Pinpad::Paired) {
    spfake::Config c;
    c.serial = kSerial;
    c.pinpad = p;
    return c;
}

// The hex of the encrypted tracks the fake's record carries.
std::string encrypted(int track) {
    // Only the two track lengths are set and the rest of the record keeps its defaults. The track
    // index is 0-based: 0 stands for kTrack1 and 1 for kTrack2.
    ngapeer::MsrRecord r;
    r.track_len[0] = unsigned(kTrack1.size());
    r.track_len[1] = unsigned(kTrack2.size());
    return ngapeer::hex(r.encrypted_track(track));
}

// Runs payment steps to their end on top of Rig. start(), begin() and next_step() each launch one
// step and hand its return code to finish(), which waits for the callback, so a test reads a
// finished Pay. A test that wants to act while a step is running, or expects a refusal, calls the
// library itself.
struct PayRig : Rig {
    using Rig::Rig;
    // The public calls return 1 when the operation has started. Any other code is a test failure
    // here and is stored as the result without waiting, since no callback is expected after a
    // refusal.
    Pay finish(Pay &p, int rc) {
        EXPECT_EQ(rc, 1);
        if (rc != 1) {
            p.result = JD_result_t(rc);
            return p;
        }
        // The callers' Pay is a local variable whose address the library holds, so the wait must
        // see the callback before the Pay goes out of scope.
        EXPECT_TRUE(until([&] { return p.count > 0; }, 30000));
        return p;
    }
    Pay start(unsigned interfaces, int type = JD_TRANTYPE_PURCHASE, uint64_t amount = 1234,
              int64_t timeout = -1) {
        Pay p;
        int rc =
            JD_dev_payment_start(dev, type, amount, interfaces, timeout, outcome_cb, status_cb, &p);
        return finish(p, rc);
    }
    // Payment begin with the chip: the library refuses it for a reader that
    // does not announce EMV, so the slot is driven as the library would.
    Pay begin(unsigned interfaces) {
        // Goes through the steps in the order the library needs: claim the operation, let the slot
        // set it up, attach the status callback, then run it. A failure in either of the first two
        // ends here with its code.
        Pay p;
        int rc = JD_op_start(dev, JD_SLOT_PAYMENT_BEGIN, "payment begin", "%s", "");
        if (rc == JD_RESULT_SUCCESS)
            rc = dev->ops.payment_begin(dev, JD_TRANTYPE_PURCHASE, 1234, interfaces);
        if (rc != JD_RESULT_SUCCESS)
            return finish(p, rc);
        // Set before the run, so that a status reported early in the run already reaches this Pay.
        dev->status_cb = status_cb;
        dev->status_cb_data = &p;
        JD_op_run(dev, outcome_cb, &p);
        // The slot signals acceptance with JD_RESULT_SUCCESS, whereas finish() expects the 1 of
        // the public calls, so 1 is passed literally.
        return finish(p, 1);
    }
    // Runs the step after a chip start: complete takes icc and ignores isdebit, continue takes
    // isdebit and ignores icc. The continue uses 1234, the default amount of start().
    Pay next_step(bool complete, const char *icc = "8A023030", int isdebit = 0) {
        Pay p;
        int rc = complete ? JD_dev_payment_complete(dev, icc, outcome_cb, status_cb, &p)
                          : JD_dev_payment_continue(dev, 1234, isdebit, outcome_cb, status_cb, &p);
        return finish(p, rc);
    }
    // A device without parameters counts as having no chip transaction open, as does one where the
    // key is not set.
    bool in_emv() const { return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false); }
    // Passthrough, listening and the beeper as they were before the payment.
    void expect_pinpad_as_before() const {
        // One snapshot serves the three checks, so they describe the same moment even though the
        // fake may go on working.
        spfake::Reader::State s = reader->state();
        EXPECT_FALSE(s.passthrough);
        EXPECT_FALSE(s.listening);
        EXPECT_TRUE(s.beeper);
    }
};

// Two sales are made on one open reader over each kind of line. The second shows that the key
// serial number moves on and that nothing of the first sale is left to disturb it.
TEST(SpectrumProPayment, SwipeGivesTheMaskedAndEncryptedTracksAndAGrowingKsn) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        PayRig r(l, config());
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        for (int sale = 1; sale <= 2; ++sale) {
            SCOPED_TRACE(sale);
            // The command log keeps growing, so its length is noted first and only what this sale
            // sent is counted below.
            size_t from = r.commands().size();
            r.reader->present_card(spfake::Card::Stripe);
            Pay p = r.start(JD_IDTECH_IF_MSR);
            ASSERT_EQ(p.result, JD_RESULT_SUCCESS) << p.get("error");
            // The layout is both masked tracks joined without a separator, then each encrypted
            // track behind a bar.
            EXPECT_EQ(p.get("e_trackdata"),
                      kTrack1 + kTrack2 + "|" + encrypted(0) + "|" + encrypted(1));
            // The sale number is the last digit of the expected key serial number: it ends in
            // E00001 for the first sale and E00002 for the second.
            EXPECT_EQ(p.get("e_id"),
                      std::string("Drovelle|FFFF9876543210E0000") + std::to_string(sale));
            EXPECT_TRUE(has(p.statuses, JD_EMVSTATUS_REMOVECARD));
            std::vector<std::string> c = r.commands(from);
            EXPECT_EQ(count(c, "764630"), 2u) << "the clear, then the read";
            EXPECT_EQ(count(c, "72460501"), 0u) << "no chip transaction for the stripe";
            // The fake counts reads since the rig was built, so the total equals the sale number.
            EXPECT_EQ(r.reader->state().card_reads, sale);
            r.expect_pinpad_as_before();
            EXPECT_FALSE(r.in_emv());
        }
    }
}

// Follows one chip sale through its three calls. Start answers needcontinue, continue answers
// goonline, and complete hands in the host's answer; the open mark must hold through the first two
// and be gone after the third.
TEST(SpectrumProPayment, ChipStartContinueAndCompleteEndApproved) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        PayRig r(l, config());
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        r.reader->present_card(spfake::Card::Chip);
        Pay start = r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
        ASSERT_EQ(start.result, JD_RESULT_SUCCESS) << start.get("error");
        EXPECT_EQ(start.get("needcontinue"), "yes");
        EXPECT_FALSE(start.get("e_trackdata").empty());
        EXPECT_EQ(start.get("e_id"), "Drovelle|FFFF9876543210E00001");
        EXPECT_NE(start.get("icc").find("9F2608"), std::string::npos) << start.get("icc");
        EXPECT_TRUE(r.in_emv());
        r.expect_pinpad_as_before();
        // While the chip transaction is open only its own steps may run.
        Pay removal;
        // Both calls must be turned away by their return code at once, so they are made directly
        // and not through finish(), which would report a refusal as a failure.
        EXPECT_EQ(JD_dev_display_string(r.dev, "HELLO", outcome_cb, &removal), JD_RESULT_CANNOTRUN);
        EXPECT_EQ(JD_dev_remove_card(r.dev, outcome_cb, &removal), JD_RESULT_CANNOTRUN);

        Pay cont = r.next_step(false);
        ASSERT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
        EXPECT_EQ(cont.get("goonline"), "yes");
        EXPECT_TRUE(r.in_emv());

        Pay done = r.next_step(true, "8A023030");
        EXPECT_EQ(done.result, JD_RESULT_SUCCESS) << done.get("error");
        // Proves that the host's answer reached the reader and was not just accepted by the
        // library.
        EXPECT_NE(r.reader->state().host_answer.find("8A023030"), std::string::npos);
        EXPECT_FALSE(r.in_emv());
        // A completed transaction ends by itself, with no cancel sent to the reader.
        EXPECT_EQ(r.reader->state().emv_cancels, 0);
        // The transaction is over: the card may be waited out.
        Outcome out =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_remove_card(r.dev, cb, d); });
        EXPECT_EQ(out.result, JD_RESULT_SUCCESS) << out.get("error");
        EXPECT_FALSE(r.reader->state().card_seated);
    }
}

// Begin runs start and continue as one operation, so the complete may follow it directly. The host
// answer differs from the approved one only in its last digit, 8A023035 against 8A023030, and
// turns the result into DECLINE.
TEST(SpectrumProPayment, DeclinedCompleteAndBeginThatContinuesByItself) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    r.reader->present_card(spfake::Card::Chip);
    Pay begun = r.begin(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
    ASSERT_EQ(begun.result, JD_RESULT_SUCCESS) << begun.get("error");
    EXPECT_EQ(begun.get("goonline"), "yes") << "begin ran the continue";
    EXPECT_EQ(begun.kvs.count("needcontinue"), 0u) << "consumed by the continue";
    Pay done = r.next_step(true, "8A023035");
    EXPECT_EQ(done.result, JD_RESULT_DECLINE);
    EXPECT_FALSE(r.in_emv());
}

// The card leaves while the start request is being answered. In each case the caller gets
// CARDREMOVED, even if the cancel that follows is refused; what the refusal changes is whether the
// transaction still counts as open.
TEST(SpectrumProPayment, CardPulledDuringStartIsCardRemovedAndTheTransactionCancelled) {
    struct Case {
        spfake::Pinpad pinpad;
        bool cancel_refused;  // the reader NAKs the cancel: the step's own result stays
    } cases[] = {{spfake::Pinpad::Paired, false},
                 {spfake::Pinpad::Absent, false},
                 {spfake::Pinpad::Paired, true}};
    for (const Case &k : cases) {
        spfake::Pinpad pinpad = k.pinpad;
        SCOPED_TRACE(std::string(pinpad == spfake::Pinpad::Paired ? "pinpad" : "no pinpad") +
                     (k.cancel_refused ? ", cancel refused" : ""));
        PayRig r(Line::Serial, config(pinpad));
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.pull_during_start = true;
        // Refusals are keyed by the command's hex, so only the cancel is NAK'd and the start
        // itself goes through.
        if (k.cancel_refused)
            o.nak["724606"] = 0x6F00;
        r.reader->set_options(o);
        r.reader->present_card(spfake::Card::Chip);
        size_t from = r.commands().size();
        Pay p = r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
        EXPECT_EQ(p.result, JD_RESULT_CARDREMOVED) << p.get("error");
        EXPECT_EQ(p.get("error"), "emv start - card removed prematurely");
        std::vector<std::string> c = r.commands(from);
        // The cancel is searched from the beginning and compared with the start's position, so a
        // cancel sent ahead of the start would fail the test too.
        size_t start = find(c, "72460501"), cancel = find(c, "724606");
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(cancel, std::string::npos) << "the reader's transaction is cancelled";
        EXPECT_LT(start, cancel);
        if (!k.cancel_refused) {
            EXPECT_NE(find(c, "764625", cancel), std::string::npos) << "then the removal polls";
            EXPECT_TRUE(has(p.statuses, JD_EMVSTATUS_REMOVECARD));
        }
        // The flag itself is the expected value: still open in the third case, closed in the first
        // two.
        EXPECT_EQ(r.in_emv(), k.cancel_refused) << "open until the reader takes the cancel";
        r.expect_pinpad_as_before();
    }
}

// The cancel is given only after two status polls, when the card wait is surely under way.
// Afterwards the pad must be back as before, no card may have been read, and a second payment must
// work.
TEST(SpectrumProPayment, CancelDuringTheCardWaitStopsListeningAndBeepsThreeTimes) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // Beeps are counted from here, because the fake's total may already include some from opening.
    int beeps = r.reader->state().beeps;
    size_t from = r.commands().size();
    Pay p;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234, JD_IDTECH_IF_MSR, -1,
                                   outcome_cb, status_cb, &p),
              1);
    ASSERT_TRUE(r.until([&] { return count(r.commands(from), "764625") >= 2; }));
    EXPECT_TRUE(r.reader->state().listening);
    EXPECT_FALSE(r.reader->state().beeper) << "quiet while the card is awaited";
    ASSERT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.until([&] { return p.count > 0; }));
    EXPECT_EQ(p.result, JD_RESULT_CANCEL);
    std::vector<std::string> c = r.commands(from);
    EXPECT_EQ(count(c, "754609"), 1u) << "stop listening";
    EXPECT_EQ(r.reader->state().beeps, beeps + 3);
    r.expect_pinpad_as_before();
    EXPECT_EQ(count(c, "764630"), 0u);
    // The reader is free for the next payment.
    r.reader->present_card(spfake::Card::Stripe);
    EXPECT_EQ(r.start(JD_IDTECH_IF_MSR).result, JD_RESULT_SUCCESS);
}

// No card comes: the card wait ends at the caller's limit as a TIMEOUT, with
// or without a PIN pad (whose set-up and listening requests run on the way,
// each with an answer limit of its own).
TEST(SpectrumProPayment, TheCardWaitEndsAtItsLimit) {
    for (spfake::Pinpad pinpad : {spfake::Pinpad::Paired, spfake::Pinpad::Absent}) {
        SCOPED_TRACE(pinpad == spfake::Pinpad::Paired ? "pinpad" : "no pinpad");
        PayRig r(Line::Serial, config(pinpad));
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        int beeps = r.reader->state().beeps;
        size_t from = r.commands().size();
        Pay p = r.start(JD_IDTECH_IF_MSR, JD_TRANTYPE_PURCHASE, 1234, 1500);
        EXPECT_EQ(p.result, JD_RESULT_TIMEOUT) << p.get("error");
        std::vector<std::string> cmds = r.commands(from);
        EXPECT_EQ(count(cmds, "764630"), 0u) << "no card read";
        // Listening and beeps are checked only with a pad; without one the test asks just for the
        // timeout, no card read and a reader that can be used again.
        if (pinpad == spfake::Pinpad::Paired) {
            EXPECT_EQ(count(cmds, "75460B"), 1u) << "listening for the cancel key";
            EXPECT_EQ(r.reader->state().beeps, beeps + 3);
        }
        r.expect_pinpad_as_before();
        r.reader->present_card(spfake::Card::Stripe);
        EXPECT_EQ(r.start(JD_IDTECH_IF_MSR).result, JD_RESULT_SUCCESS);
    }
}

// The PIN pad listens and the reader is back to the polls (passthrough off).
bool listening_and_polling(const PayRig &r) {
    // Both flags come from one snapshot, so a change between two reads cannot make them look true
    // together.
    spfake::Reader::State s = r.reader->state();
    return s.listening && !s.passthrough;
}

// Presses a key that is not cancel, then the cancel key. Before each press the test waits until
// the pad is listening again, since a key pressed in between might not be heard.
TEST(SpectrumProPayment, TheCancelKeyEndsTheCardWait) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    int beeps = r.reader->state().beeps;
    size_t from = r.commands().size();
    Pay p;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234, JD_IDTECH_IF_MSR, -1,
                                   outcome_cb, status_cb, &p),
              1);
    ASSERT_TRUE(r.until(
        [&] { return count(r.commands(from), "764625") >= 1 && listening_and_polling(r); }));
    // The key code and the text are separate literals because a hex escape takes in every hex
    // digit after it: "\x06F2" would be read as one oversized character. The same goes for the "C"
    // below.
    r.reader->press_key(
        "\x06"
        "F2");  // not a cancel: listening starts again
    // A second listening request shows that the first key was taken and the wait went on, so the
    // next key meets a listening pad.
    ASSERT_TRUE(r.until(
        [&] { return count(r.commands(from), "75460B") >= 2 && listening_and_polling(r); }));
    r.reader->press_key(
        "\x06"
        "C");
    ASSERT_TRUE(r.until([&] { return p.count > 0; }));
    EXPECT_EQ(p.result, JD_RESULT_CANCEL);
    EXPECT_EQ(p.get("error"), "Canceled");
    EXPECT_EQ(r.reader->state().beeps, beeps + 3);
    r.expect_pinpad_as_before();
}

// A poll is tried three times in all. One failure is made up for by the next try and the sale
// succeeds; three silent polls use up the tries and end as TIMEOUT.
TEST(SpectrumProPayment, FailedStatusPollsAreRetriedTwice) {
    struct Case {
        const char *what;
        int naks_once;     // NAKs for the next polls only
        bool nak_forever;  // every poll NAK'd
        int silent;        // polls that get no answer
        // JD_RESULT_NONE is a marker of this table: any result but success is accepted, as long as
        // it comes with an error text.
        JD_result_t result;
    } cases[] = {
        {"one NAK, then the card", 1, false, 0, JD_RESULT_SUCCESS},
        {"one silent poll, then the card", 0, false, 1, JD_RESULT_SUCCESS},
        {"every poll NAK'd", 0, true, 0, JD_RESULT_NONE},
        {"three silent polls", 0, false, 3, JD_RESULT_TIMEOUT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        PayRig r(Line::Serial, config());
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        spfake::Options o;
        o.answer_delay_ms = 30;
        if (k.naks_once)
            o.nak_once["764625"] = 0x6F00;
        if (k.nak_forever)
            o.nak["764625"] = 0x6F00;
        if (k.silent)
            o.silence["764625"] = k.silent;
        r.reader->set_options(o);
        r.reader->present_card(spfake::Card::Stripe);
        Pay p = r.start(JD_IDTECH_IF_MSR);
        if (k.result == JD_RESULT_NONE) {
            EXPECT_NE(p.result, JD_RESULT_SUCCESS);
            EXPECT_FALSE(p.get("error").empty());
        } else {
            EXPECT_EQ(p.result, k.result) << p.get("error");
        }
        if (k.result == JD_RESULT_SUCCESS) {
            // A poll that failed and was then repeated with success must leave no error text
            // behind in the results.
            EXPECT_EQ(p.kvs.count("error"), 0u) << p.get("error");
            EXPECT_FALSE(p.get("e_trackdata").empty());
        }
        if (k.result == JD_RESULT_TIMEOUT) {
            EXPECT_EQ(p.get("error"), "No response from device");
        }
        r.expect_pinpad_as_before();
    }
}

// Two separate rigs: one without a PIN pad, where nothing is sent ahead of the chip start, and one
// whose chip fails, where the sale still succeeds with stripe data.
TEST(SpectrumProPayment, ChipFlowsWithoutAPinPadAndWithAFaultyChip) {
    {
        SCOPED_TRACE("no pinpad: straight to the start request");
        PayRig r(Line::Serial, config(spfake::Pinpad::Absent));
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        r.reader->present_card(spfake::Card::Chip);
        size_t from = r.commands().size();
        Pay p = r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
        EXPECT_EQ(p.result, JD_RESULT_SUCCESS) << p.get("error");
        std::vector<std::string> c = r.commands(from);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.front(), "72460501");
        EXPECT_EQ(p.get("needcontinue"), "yes");
    }
    {
        SCOPED_TRACE("faulty chip: the reader falls back to the stripe");
        PayRig r(Line::Serial, config());
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        // The script is installed before the card is presented, so that it is in place when the
        // start request arrives.
        spfake::EmvScript s;
        s.start_messages = {39};
        r.reader->set_emv_script(s);
        r.reader->present_card(spfake::Card::FaultyChip);
        Pay p = r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
        EXPECT_EQ(p.result, JD_RESULT_SUCCESS) << p.get("error");
        EXPECT_EQ(p.get("emv_fallback"), "chipmalfunction");
        // rfind with position 0 is a test for a prefix: the data must begin with the masked
        // tracks, and the encrypted part is left open here.
        EXPECT_EQ(p.get("e_trackdata").rfind(kTrack1 + kTrack2 + "|", 0), 0u);
        EXPECT_TRUE(has(p.statuses, JD_EMVSTATUS_REMOVECARD)) << "USE MAGSTRIPE shown";
        EXPECT_FALSE(r.in_emv()) << "nothing stays open after a stripe read";
    }
}

// With no payment begun, the follow-up calls are refused by return code. The last check differs:
// the start is accepted, and its failure arrives through the callback.
TEST(SpectrumProPayment, EntryChecksOfThePaymentSlots) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Pay p;
    EXPECT_EQ(JD_dev_payment_start_cancel(r.dev, outcome_cb, &p), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(JD_dev_payment_continue(r.dev, 100, 0, outcome_cb, status_cb, &p),
              JD_RESULT_CANNOTRUN);
    EXPECT_EQ(JD_dev_payment_complete(r.dev, "8A023030", outcome_cb, status_cb, &p),
              JD_RESULT_CANNOTRUN);
    // Nothing to show: fails before anything is sent.
    size_t from = r.commands().size();
    // Neither a transaction type nor an amount is given, which leaves nothing to put on the
    // screen.
    Pay empty = r.start(JD_IDTECH_IF_MSR, JD_TRANTYPE_NONE, 0);
    EXPECT_EQ(empty.result, JD_RESULT_INVALIDUSE);
    EXPECT_EQ(empty.get("error"), "Transaction info is empty or doesn't fit on screen");
    EXPECT_TRUE(r.commands(from).empty());
}

TEST(SpectrumProPayment, InsertPromptLeavesABlankLineWhenThereIsRoom) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    struct Case {
        int type;
        uint64_t amount;
        std::vector<bool> shown;  // keys 30 to 33 set
        int prompt_line;          // 0-based line of "INSERT CARD"
    } cases[] = {
        {JD_TRANTYPE_PURCHASE, 1234, {true, false, true, false}, 2},
        {JD_TRANTYPE_BALANCE, 123456789, {true, true, false, true}, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        JD_params_t &p = *r.dev->params;
        JD_spectrum_pro_clear_state(r.dev, true);
        p.insert_uint(JD_SP_KEY_TRANTYPE, uint64_t(k.type));
        p.insert_uint(JD_SP_KEY_AMOUNT, k.amount);
        ASSERT_TRUE(JD_spectrum_pro_set_insert_prompt(r.dev));
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.has(JD_SP_KEY_LINE1 + i), k.shown[i]) << i;
        // The lines have consecutive keys, so the 0-based line number is added to the first key. A
        // missing line is compared as an empty string and fails the check.
        const char *prompt = p.get_str(JD_SP_KEY_LINE1 + uint64_t(k.prompt_line));
        EXPECT_STREQ(prompt ? prompt : "", "INSERT CARD");
    }
}

// The cancel count runs on over both halves: 1 after the refund's continue, 2 after closing with a
// sale still open.
TEST(SpectrumProPayment, RefundContinueCancelsAndCloseCancelsAnOpenTransaction) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    r.reader->present_card(spfake::Card::Chip);
    ASSERT_EQ(r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT, JD_TRANTYPE_REFUND).result,
              JD_RESULT_SUCCESS);
    Pay cont = r.next_step(false);
    // The continue of a refund reports success although it ended in a cancel, and it must not ask
    // the caller to go online.
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
    EXPECT_EQ(r.reader->state().emv_cancels, 1) << "a refund goes no further on the chip";
    EXPECT_EQ(cont.kvs.count("goonline"), 0u);
    EXPECT_FALSE(r.in_emv());

    r.reader->present_card(spfake::Card::Chip);
    ASSERT_EQ(r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT).result, JD_RESULT_SUCCESS);
    ASSERT_TRUE(r.in_emv());
    EXPECT_EQ(r.close().result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.reader->state().emv_cancels, 2) << "close cancels the open transaction";
    EXPECT_EQ(r.reader->state().emv_phase, 0);
    EXPECT_FALSE(r.reader->state().session);
}

// A chip start that is cancelled while it still waits out the late answer
// of the operation before has sent nothing: no chip transaction is open, and
// the prompts, loads and removals after it are not refused as if one were.
TEST(SpectrumProPayment, CancelBeforeTheStartRequestLeavesNoTransactionOpen) {
    PayRig r(Line::Serial, config(spfake::Pinpad::Absent));
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    spfake::Options o;
    o.answer_delay_ms = 30;
    // The delay holds the poll's answer back long enough for the removal to be cancelled and the
    // next payment started before it arrives.
    o.delay["764625"] = 1500;  // the removal's status poll is answered late
    r.reader->set_options(o);
    r.reader->insert_card();
    size_t from = r.commands().size();
    Outcome removal;
    ASSERT_EQ(JD_dev_remove_card(r.dev, outcome_cb, &removal), 1);
    ASSERT_TRUE(r.until([&] { return count(r.commands(from), "764625") >= 1; }));
    ASSERT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.until([&] { return removal.count > 0; }));
    // This is the state the test depends on: without an owed answer the payment would send its
    // start at once and the cancel would come too late.
    ASSERT_TRUE(JD_spectrum_pro_data(r.dev)->owed.owed) << "the poll's answer is still owed";

    r.reader->pull_card();
    Pay p;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                                   JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT, -1, outcome_cb,
                                   status_cb, &p),
              1);
    // No waiting between start and cancel here, so that the cancel falls into the time spent on
    // the owed answer.
    ASSERT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.until([&] { return p.count > 0; }));
    EXPECT_EQ(p.result, JD_RESULT_CANCEL);
    EXPECT_EQ(count(r.commands(from), "72460501"), 0u) << "the start was never sent";
    EXPECT_FALSE(r.in_emv());

    // The options were handed over earlier, so the changed set is passed again for the delay to
    // go.
    o.delay.clear();
    r.reader->set_options(o);
    Outcome after = r.run([&](JD_done_cb cb, void *d) { return JD_dev_remove_card(r.dev, cb, d); });
    EXPECT_EQ(after.result, JD_RESULT_SUCCESS);
    // Only the refusal for an open transaction is ruled out; how the load itself turns out does
    // not matter here. The same holds for the input below.
    EXPECT_NE(r.load(false).result, JD_RESULT_CANNOTRUN);
    Outcome input;
    int rc = JD_dev_input(r.dev, JD_INPUTTYPE_ZIP, outcome_cb, &input);
    EXPECT_NE(rc, JD_RESULT_CANNOTRUN);
    // If the input did start, it must end before its Outcome leaves scope, because the library
    // still holds the address.
    if (rc == 1) {
        EXPECT_TRUE(r.until([&] { return input.count > 0; }));
    }
}

// A chip step cancelled while its answer is on the way: the answer comes
// in front of the EMV cancel's own and is passed over, so the cancel is
// taken and nothing stays open.
// With a paired PIN pad the continue may wait for a PIN: the reader's
// display message in front of its answer ("ENTER PIN") gives it the whole
// wait again, not a moment.
TEST(SpectrumProPayment, ADisplayMessageNeverCutsTheContinuesWaitForThePin) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    r.reader->present_card(spfake::Card::Chip);
    ASSERT_EQ(r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT).result, JD_RESULT_SUCCESS);
    spfake::Options o;
    // The delay lies between the display message and the answer, so the continue succeeds only if
    // the message renews its wait.
    o.answer_after_messages["72460502"] = 2500;  // the cardholder keys the PIN
    r.reader->set_options(o);
    Pay cont = r.next_step(false);
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
    EXPECT_EQ(cont.get("goonline"), "yes");
    EXPECT_TRUE(r.in_emv());
}

// The continue is cancelled after it was sent, so two answers are on the way. The first must not
// be taken for the answer to the cancel.
TEST(SpectrumProPayment, ALateStepAnswerDoesNotSpoilTheCancelAfterIt) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    r.reader->present_card(spfake::Card::Chip);
    ASSERT_EQ(r.start(JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT).result, JD_RESULT_SUCCESS);
    spfake::Options o;
    o.answer_delay_ms = 30;
    // The continue's answer is late, and the cancel's comes after it.
    o.delay["72460502"] = 600;
    // The cancel is sent after the continue and is delayed longer, 900 against 600, so its answer
    // comes second.
    o.delay["724606"] = 900;
    r.reader->set_options(o);
    size_t from = r.commands().size();
    Pay p;
    ASSERT_EQ(JD_dev_payment_continue(r.dev, 1234, 0, outcome_cb, status_cb, &p), 1);
    // The cancel must find the continue already sent; earlier, there would be no late answer to
    // pass over.
    ASSERT_TRUE(r.until([&] { return count(r.commands(from), "72460502") == 1; }));
    ASSERT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.until([&] { return p.count > 0; }));
    EXPECT_EQ(p.result, JD_RESULT_CANCEL) << p.get("error");
    EXPECT_GE(r.reader->state().emv_cancels, 1);  // resent while its answer is late
    EXPECT_EQ(r.reader->state().emv_phase, 0);
    EXPECT_FALSE(r.in_emv()) << "the reader took the cancel";
    o.delay.clear();
    r.reader->set_options(o);
    r.reader->present_card(spfake::Card::Stripe);
    // A further payment succeeds, so no leftover answer is mistaken for one of its own.
    EXPECT_EQ(r.start(JD_IDTECH_IF_MSR).result, JD_RESULT_SUCCESS);
}

// Runs the removal twice: with the slot empty it ends without a sound or prompt, and with a card
// in it beeps, shows the prompt and goes on waiting until the card is pulled.
TEST(SpectrumProPayment, RemovalBeepsOnlyForACardLeftIn) {
    PayRig r(Line::Serial, config());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    int beeps = r.reader->state().beeps;
    Outcome out = r.run([&](JD_done_cb cb, void *d) { return JD_dev_remove_card(r.dev, cb, d); });
    EXPECT_EQ(out.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.reader->state().beeps, beeps) << "no card: no beep";
    EXPECT_NE(r.reader->state().shown[0], "PLEASE REMOVE CARD");

    r.reader->insert_card();
    Outcome left;
    ASSERT_EQ(JD_dev_remove_card(r.dev, outcome_cb, &left), 1);
    ASSERT_TRUE(r.until([&] { return r.reader->state().beeps > beeps; }, 15000));
    EXPECT_EQ(r.reader->state().shown[0], "PLEASE REMOVE CARD");
    // The beep is only a reminder: the callback must not have come yet, and only pulling the card
    // below lets the removal finish.
    EXPECT_EQ(left.count, 0) << "still waiting for the card";
    r.reader->pull_card();
    ASSERT_TRUE(r.until([&] { return left.count > 0; }));
    EXPECT_EQ(left.result, JD_RESULT_SUCCESS);
    r.expect_pinpad_as_before();
}

}  // namespace
