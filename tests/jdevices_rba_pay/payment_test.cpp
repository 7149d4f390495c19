// RBA payments against the fake terminal over a pseudo-terminal and over
// 127.0.0.1: a contact chip sale through continue and completion, swipes,
// contactless EMV and magnetic-stripe taps, the card wait's cancel, time
// limit and re-presentation, a chip read failure, and a card decline.
#include <algorithm>
#include <map>

#include "fake_rba_pay.h"
#include "fake_rba_setup.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices_rba/rba_fixture.h"
#include "jstdlib/kvs.h"

namespace {

using rbatest::Rig;
using rbatest::Wire;
// The separator byte between message fields, held as a one-character string so that expected
// messages can be built with +. transcript() prints it as a bar.
const std::string FS(1, '\x1C');

// Holds what the driver reported for one operation. Its address travels as the callbacks' data
// pointer, so it must live until the operation has ended. Each operation gets its own, because
// wait() looks only at calls and would return at once on an Outcome that already holds a result.
struct Outcome {
    int calls = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::vector<int> statuses;
    std::string get(const std::string &k) const {
        auto it = kvs.find(k);
        return it == kvs.end() ? "<none>" : it->second;
    }
};

// Copies the pairs into the Outcome's own map, because the tests read them only after the callback
// has returned. The old pairs go first, so the map shows the latest result alone, while calls
// keeps counting.
void outcome_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    Outcome *o = (Outcome *)data;
    o->calls++;
    o->result = result;
    o->kvs.clear();
    // A null kvs counts as a result without fields. If a key came twice, the later value would
    // stay.
    for (size_t i = 0; kvs && i < J_kvs_count(kvs); i++)
        o->kvs[J_kvs_key_at(kvs, i)] = J_kvs_value_at(kvs, i);
}

// Statuses are kept in order of arrival as ints; some tests check the first or last one, others
// search the whole list.
void status_cb(JD_emvstatus_t status, void *data, JD_dev_t *) {
    ((Outcome *)data)->statuses.push_back((int)status);
}

// Each test gets a fresh Rig with the fake terminal and the driver's device joined by the wire
// given as the parameter. SetUp leaves the device open and identified; the helpers below take a
// sale as far as its card data.
class RbaPayment : public ::testing::TestWithParam<Wire> {
  protected:
    // The handlers and the terminal's identity are in place before open(), so the terminal can
    // answer whatever opening the device asks of it. A fatal failure here makes the test framework
    // skip the test body.
    void SetUp() override {
        ASSERT_TRUE(rig.make(GetParam())) << "no " << rbatest::wire_name(GetParam());
        fakerba::install_setup_handlers(*rig.term);
        fakerba::install_payment(*rig.term);
        rig.term->with_state([](fakerba::State &s) {
            s.model = "iSC250";
            s.version = "2100";
        });
        ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
        // Gives the driver a model and version to go by. A test that needs the behavior of another
        // version calls identify() again before its sale.
        rig.identify(JD_RBA_MODEL_ISC250, 210000);
        // Without encryption a swipe reports plain tracks in "trackdata". The encrypted swipe test
        // overrides this before it starts its sale.
        JD_dev_rba_data(rig.dev)->encryption = JD_RBA_ENC_NONE;
    }
    // Runs the loop until the operation has reported or ms milliseconds have passed, and returns
    // false in the second case. It says nothing about success: the caller still has to check
    // o.result.
    bool wait(Outcome &o, int ms = 20000) {
        return rig.until([&] { return o.calls > 0; }, ms);
    }
    // Starts a sale and waits for the card request to reach the terminal.
    void start(Outcome &o, uint64_t amount = 1000, unsigned ifaces = 7, int64_t timeout = -1) {
        // The fake counts messages over the whole test, so a second sale must wait for the count
        // to rise above this one. Waiting for a count above zero would be met at once by the first
        // sale's request.
        int before = rig.term->received_count("23.");
        // The return value 1 only says that the operation was accepted; its result comes later
        // through outcome_cb. The default ifaces value 7 asks for all three readers, which the
        // terminal sees as the letters MCS.
        ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, amount, ifaces, timeout,
                                       outcome_cb, status_cb, &o),
                  1);
        ASSERT_TRUE(rig.until([&] { return rig.term->received_count("23.") > before; }));
    }
    // A sale read from the chip card up to its card data.
    void chip_read(Outcome &o) {
        // The card goes in only after start() has seen the request arrive, so the terminal is
        // already waiting for one.
        start(o);
        fakerba::insert_card(*rig.term, "visa_chip");
        ASSERT_TRUE(wait(o));
    }
    // Renders the whole exchange for failure messages, one message to a line: ">" marks what the
    // host sent, "<" what the terminal sent.
    std::string transcript() {
        std::string out;
        for (const fakerba::TranscriptEntry &e : rig.term->transcript()) {
            // Works on a copy, since the entry is const and the separators are replaced in place.
            std::string p = e.payload;
            for (char &ch : p)
                if (ch == '\x1C')
                    ch = '|';
            out += (e.from_host ? "> " : "< ") + p + "\n";
        }
        return out;
    }
    // An EMV step that fails leaves no open transaction on the device
    // object (the card read's state is dropped as after a cancel), and the
    // next sale runs.
    void failed_emv_step(bool complete) {
        // With complete false the continue step fails; with complete true the continue succeeds
        // and the completion fails. Both paths start from a good chip read and meet again at the
        // last check.
        Outcome s;
        chip_read(s);
        ASSERT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
        // The transaction must be open here, or the closing check that none is open would pass
        // without proving anything.
        ASSERT_TRUE(JD_rba_in_emv(rig.dev));
        Outcome c, f;
        if (complete) {
            ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
            ASSERT_TRUE(wait(c)) << transcript();
            ASSERT_EQ(c.result, JD_RESULT_SUCCESS) << c.get("error");
            // The terminal refuses the host's answer: a failed resume answer.
            rig.term->set_handler(33, [](fakerba::Terminal &t, int, const std::string &p) {
                // This handler replies only to 33.04, the message that carries the host's answer.
                // It is installed after the continue has ended, because the chip read and the
                // continue exchange 33 messages of their own and need the normal handler.
                if (p.rfind("33.04", 0) == 0)
                    t.reply("33.09.01");
            });
            ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
            ASSERT_TRUE(wait(f)) << transcript();
            EXPECT_EQ(f.result, JD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(f.get("error"), "Could not get resume transaction");
        } else {
            // The terminal answers the payment type message with status 1, and the same 1 turns up
            // at the end of the expected error text.
            rig.term->set_handler(
                4, [](fakerba::Terminal &t, int, const std::string &) { t.reply("04.1"); });
            ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
            ASSERT_TRUE(wait(c)) << transcript();
            EXPECT_EQ(c.result, JD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(c.get("error"), "Setting payment type failure: 1");
        }
        // Whichever step failed, the driver must have dropped its EMV state by the time the result
        // is reported.
        EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    }
    Rig rig;
};

// Follows a sale through its three calls. The start ends with card data and "needcontinue", the
// continue with "needcomplete" and "goonline", and the completion closes the transaction. The
// driver's EMV state is open after the first call and gone after the last.
TEST_P(RbaPayment, ContactChipSaleContinuesCompletesAndEndsWhenTheCardIsRemoved) {
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_EQ(s.get("needcontinue"), "yes");
    // The tags come as hex in tag, length, value form: 5A is the account number's tag, 08 its
    // length in bytes, and the sixteen digits after it fill those eight bytes.
    EXPECT_NE(s.get("icc").find("5A084761739001010010"), std::string::npos);
    EXPECT_EQ(s.get("rfid"), "<none>");
    EXPECT_TRUE(JD_rba_in_emv(rig.dev));
    // The card request as the terminal got it: prompt, form, interfaces.
    std::vector<std::string> rx = rig.term->received();
    // Without this flag the loop would pass even if no card request had been received, since its
    // check runs only for messages that begin with "23.".
    bool saw = false;
    for (const std::string &p : rx)
        if (p.compare(0, 3, "23.") == 0) {
            saw = true;
            EXPECT_NE(p.find(FS + "KWCCOD.K3Z" + FS + "1" + FS + "MCS"), std::string::npos);
        }
    EXPECT_TRUE(saw);
    EXPECT_EQ(rig.term->received_count("33.00.0000" + FS + FS + "FHNOPU" + FS + "36000"), 1);
    // A tag is sent as tag, length and value, with h before hex digits. The amount 1000 is padded
    // to twelve digits, 000000001000, which fill the six bytes announced by 06.
    EXPECT_EQ(rig.term->received_count("33.09.0000" + FS + "R" + FS + "T9F02:06:h000000001000"), 1);

    Outcome c;
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
    ASSERT_TRUE(wait(c)) << transcript();
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS) << c.get("error");
    EXPECT_EQ(c.get("needcomplete"), "yes");
    EXPECT_EQ(c.get("goonline"), "yes");
    // The payment type message carries the amount padded to nine digits, 000001000. The letter B
    // goes with the debit argument 0; the debit test below passes 1 and expects A.
    EXPECT_EQ(rig.term->received_count("04.1B000001000"), 1);
    EXPECT_EQ(rig.term->received_count("13.1000"), 2);  // start's amount, continue's amount

    Outcome f;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    EXPECT_EQ(f.result, JD_RESULT_SUCCESS) << f.get("error");
    // The host's answer 8A023030 is split into tag 8A, length 02 and value 3030, and sent on as
    // T8A:02:h3030. The field D1004 ends in a1 because there was an answer; an empty one gives a0,
    // as a later test shows.
    EXPECT_EQ(
        rig.term->received_count("33.04.0000" + FS + "D1004:01:a1" + FS + "T8A:02:h3030" + FS), 1);
    EXPECT_NE(f.get("icc").find("8A023030"), std::string::npos);
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    // The completion reports only after the card has left the reader, so the fake holds no card
    // here.
    EXPECT_TRUE(rig.term->state().card.empty());
}

TEST_P(RbaPayment, ChipCardDataEndingWithASeparatorGivesItsTags) {
    rig.term->with_state([](fakerba::State &s) {
        // Taken by reference, so the insertion changes the terminal's stored script and not a
        // copy. "{TAGS}" is six characters long, so at + 6 puts the separator directly behind the
        // place where the tags go.
        std::string &step = s.emv_scripts["contact"][1];
        size_t at = step.find("{TAGS}");
        ASSERT_NE(at, std::string::npos);
        step.insert(at + 6, FS);
    });
    Outcome s;
    chip_read(s);
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_EQ(s.get("needcontinue"), "yes");
    // The extra separator makes an empty last field; the tags in front of it must still come
    // through whole.
    EXPECT_NE(s.get("icc").find("5A084761739001010010"), std::string::npos);
}

// The host approves with 8A023030, but the card has the last word: the sale ends as a card decline
// even though the read and the continue went normally.
TEST_P(RbaPayment, CardDeclineAfterApprovalEndsWithCardDecline) {
    rig.term->with_state(
        [](fakerba::State &s) { s.profiles["visa_chip"].extra["script"] = "contact_decline"; });
    Outcome s, c, f;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
    ASSERT_TRUE(wait(c));
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    EXPECT_EQ(f.result, JD_RESULT_CARDDECLINE);
    EXPECT_EQ(f.get("error"), "Declined by card");
}

// A swipe is done after the start call: it opens no EMV transaction, so neither a continue nor a
// completion follows.
TEST_P(RbaPayment, SwipeGivesTrackData) {
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    // Both tracks arrive in one string, with their marks kept: the first runs from % to ?, the
    // second from ; to ?.
    EXPECT_EQ(s.get("trackdata"),
              "%B4761739001010010^VISA TEST/CARDHOLDER^25122011000000000000000?"
              ";4761739001010010=25122011000000000000?");
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
}

TEST_P(RbaPayment, EncryptedSwipeGivesMaskedTracksAndKeyId) {
    // Set before the sale starts, so that the driver reads this swipe as encrypted.
    JD_dev_rba_data(rig.dev)->encryption = JD_RBA_ENC_TRANSARMOR;
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_swipe_ta");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_EQ(s.get("e_id"), "TransArmor|TAKEY0001");
    // The masked account number keeps its first six and last four digits, 476173 and 0010, with
    // six stars for the digits between. Both masked tracks come first, each ended by ?, and the
    // encrypted part follows after the bar.
    EXPECT_EQ(s.get("e_trackdata"),
              "B476173******0010^VISA TEST/CARDHOLDER^2512?476173******0010=2512?|3F8A77C0D1E2");
    // With encryption on, the plain track field must be absent, not merely empty.
    EXPECT_EQ(s.get("trackdata"), "<none>");
}

// A tap needs no continue: the start already reports "needcomplete" and "goonline", so the
// completion follows directly.
TEST_P(RbaPayment, ContactlessEmvTapNeedsCompletionAndEndsOnTheFirstAnswer) {
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_cless");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_EQ(s.get("rfid"), "yes");
    EXPECT_EQ(s.get("needcomplete"), "yes");
    EXPECT_EQ(s.get("goonline"), "yes");
    // Derived for the tap: no verification flags.
    EXPECT_NE(s.get("icc").find("9F34033F0000"), std::string::npos);
    Outcome f;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    EXPECT_EQ(f.result, JD_RESULT_SUCCESS) << f.get("error");
    EXPECT_EQ(f.get("error"), "<none>");
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
}

// A message read before the completion that decides nothing (a status
// answer, or for a tap a 33 left over from the card read) holds the
// completion only briefly: the host's answer still reaches the terminal
// and the payment ends as the terminal's answer says.
TEST_P(RbaPayment, StaleMessageBeforeTheCompletionDoesNotHoldBackTheHostsAnswer) {
    struct Case {
        const char *name;
        const char *card;
        std::string stray;
    };
    // The first case takes the chip path through a continue; the other two go from the tap
    // straight to the completion. All run on the same device, so each case also depends on the one
    // before it having ended properly.
    const Case cases[] = {
        {"chip, a status answer", "visa_chip", "11.00"},
        {"tap, a status answer", "visa_cless", "11.00"},
        {"tap, a resume answer", "visa_cless", "33.09.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome s;
        start(s);
        fakerba::insert_card(*rig.term, c.card);
        ASSERT_TRUE(wait(s));
        ASSERT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
        // A chip sale has to pass its continue before it can be completed; a tap does not.
        if (std::string(c.card) == "visa_chip") {
            Outcome n;
            ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &n), 1);
            ASSERT_TRUE(wait(n)) << transcript();
            ASSERT_EQ(n.result, JD_RESULT_SUCCESS) << n.get("error");
        }
        // The acknowledgment shows that the driver has received the stray message. Waiting for it
        // ensures that the message is there before the completion starts, which is the situation
        // under test.
        int acks = rig.term->acks_received();
        rig.term->send_unsolicited(c.stray);
        ASSERT_TRUE(rig.until([&] { return rig.term->acks_received() > acks; }));
        // Counted afresh in each case, because the earlier cases have already sent completions of
        // their own.
        int sent = rig.term->received_count("33.04.");
        Outcome f;
        ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
        // The limit is shorter than the usual 20 seconds, so a completion that the stray message
        // holds up for long fails here.
        ASSERT_TRUE(wait(f, 15000)) << transcript();
        EXPECT_EQ(f.result, JD_RESULT_SUCCESS) << f.get("error");
        EXPECT_EQ(rig.term->received_count("33.04."), sent + 1);
        EXPECT_FALSE(JD_rba_in_emv(rig.dev));
        // Only a chip card sits in the reader and has to be taken out; for a tap there is no
        // removal to check.
        if (std::string(c.card) == "visa_chip") {
            EXPECT_TRUE(rig.term->state().card.empty());
        }
    }
}

// Fails at the payment type message, before any host answer is involved.
TEST_P(RbaPayment, FailedContinueLeavesNoOpenEmvTransaction) {
    failed_emv_step(false);
}

TEST_P(RbaPayment, FailedCompleteLeavesNoOpenEmvTransaction) {
    failed_emv_step(true);
}

// A cancel once the chip card's EMV transaction is open on the terminal
// stops that transaction (15.6) as well as dropping the driver's state, so
// the terminal does not hand its next steps to the next sale.
TEST_P(RbaPayment, CancelOfAnOpenChipReadStopsTheTerminalsTransaction) {
    // A delay of three seconds on every 33 answer keeps the chip read unfinished, so that the
    // cancel below falls between 33.00 and its answer.
    rig.term->set_answer_delay(33, 3000);
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    // The cancel must wait until 33.00 has reached the terminal. Sent earlier, it would only end a
    // card wait, with no transaction open to stop.
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("33.00") == 1; }));
    ASSERT_TRUE(JD_rba_in_emv(rig.dev));
    ASSERT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_CANCEL);
    EXPECT_EQ(rig.term->received_count("15.6"), 1);
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    rig.term->clear_answer_delays();
    // The next sale may start only when the first card is gone from the fake, or its request would
    // meet the old card.
    ASSERT_TRUE(rig.until([&] { return rig.term->state().card.empty(); }));
    Outcome n;
    // A swipe makes leftovers easy to see: if the old transaction still sent its steps, this sale
    // would not end with plain track data.
    start(n);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(n));
    EXPECT_EQ(n.result, JD_RESULT_SUCCESS) << n.get("error");
    EXPECT_NE(n.get("trackdata"), "<none>");
}

TEST_P(RbaPayment, MagneticStripeTapFrom190000ReadsIts9F6E) {
    // Replaces the 210000 set by SetUp, since this test is about the behavior at version 190000.
    rig.identify(JD_RBA_MODEL_ISC250, 190000);
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_msd");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_EQ(s.get("rfid"), "yes");
    // Tag 9F6E with length 04 and value 20700000. It has a field of its own, "icc_nonemv", because
    // a magnetic-stripe tap is no EMV transaction and its card data is the track.
    EXPECT_EQ(s.get("icc_nonemv"), "9F6E0420700000");
    EXPECT_NE(s.get("trackdata").find(";4761739001010010="), std::string::npos);
    EXPECT_EQ(rig.term->received_count("29.00000606"), 1);
}

// A card request without the chip reader reads no chip card: the terminal
// waits for a card it may read.
TEST_P(RbaPayment, ChipCardIsNotReadWhenTheRequestLeavesOutTheChipReader) {
    Outcome s;
    // The two named bits leave out the chip reader's bit, which the default value 7 includes.
    start(s, 1000, JD_INTERFACE_MSR | JD_INTERFACE_CONTACTLESS);
    EXPECT_EQ(rig.term->received_count("23."), 1);
    EXPECT_NE(rig.term->received().back().find(FS + "MC"), std::string::npos);
    fakerba::insert_card(*rig.term, "visa_chip");
    // Gives a chip read that should not happen 200 ms to show itself. The sale must still be
    // waiting afterwards, ready for the swipe.
    harness::pump_for(rig.loop, 200);
    EXPECT_EQ(s.calls, 0);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");
    EXPECT_NE(s.get("trackdata"), "<none>");
    EXPECT_EQ(s.get("icc"), "<none>");
}

// Here no card has been read yet, so the cancel has only the card wait to end. Its outcome arrives
// through the sale's own callback as JD_RESULT_CANCEL; the return value 1 of JD_cancel says only
// that it was accepted.
TEST_P(RbaPayment, CancelDuringTheCardWaitEndsCanceled) {
    Outcome s;
    start(s);
    ASSERT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_CANCEL);
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    // The device takes the next sale.
    Outcome n;
    start(n);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(n));
    EXPECT_EQ(n.result, JD_RESULT_SUCCESS);
}

TEST_P(RbaPayment, CardRequestTheTerminalNeverAnswersTimesOut) {
    Outcome s;
    // No card is ever shown, so the request stays unanswered until the sale's own limit of 300 ms
    // ends it. The wait of 4000 ms leaves room for the driver to wind up.
    start(s, 1000, 7, 300);
    ASSERT_TRUE(wait(s, 4000));
    EXPECT_EQ(s.result, JD_RESULT_TIMEOUT);
}

// The second card request belongs to the same sale: the test calls start() once, and the swipe
// that answers the repeated request ends that first Outcome.
TEST_P(RbaPayment, RepresentationDuringTheCardWaitSendsTheCardRequestAgain) {
    Outcome s;
    start(s);
    fakerba::ask_represent(*rig.term);
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("23.") == 2; }));
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_SUCCESS);
}

// The failure is known early but reported late. The driver first asks for the card's removal
// through the status callback, holds the result back while the card is in, and reports it once the
// card is out.
TEST_P(RbaPayment, ChipReadFailureEndsWithIccFailure) {
    Outcome s;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chipfail");
    // From version 21 the terminal waits for the card to be taken out.
    ASSERT_TRUE(rig.until([&] { return !s.statuses.empty(); }));
    EXPECT_EQ(s.statuses.front(), JD_EMVSTATUS_REMOVECARD);
    // Runs the loop a little longer with the card still in, to show that the result really waits
    // for the removal.
    harness::pump_for(rig.loop, 100);
    EXPECT_EQ(s.calls, 0);
    fakerba::remove_card(*rig.term);
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_FAILURE_ICC);
    EXPECT_EQ(s.get("error"), "ICC Failure");
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    // The last status takes back the request to remove the card, so a display driven by the
    // statuses does not keep showing it.
    EXPECT_EQ(s.statuses.back(), JD_EMVSTATUS_NONE);
}

TEST_P(RbaPayment, NoInterfacesIsRefusedWithoutSendingACardRequest) {
    Outcome s;
    // The value 8 has none of the three reader bits that make up 7. The call is still accepted
    // with 1, and the refusal comes through the callback like any other result.
    ASSERT_EQ(
        JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100, 8, -1, outcome_cb, status_cb, &s),
        1);
    ASSERT_TRUE(wait(s));
    EXPECT_EQ(s.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(s.get("error"), "No interfaces selected");
    EXPECT_EQ(rig.term->received_count("23."), 0);
}

// Runs a contact sale up to the continue's online request.
#define CHIP_TO_ONLINE(profile_script, amount, debit)                                           \
    rig.term->with_state(                                                                       \
        [](fakerba::State &st) { st.profiles["visa_chip"].extra["script"] = profile_script; }); \
    Outcome s, c;                                                                               \
    start(s, amount);                                                                           \
    fakerba::insert_card(*rig.term, "visa_chip");                                               \
    ASSERT_TRUE(wait(s));                                                                       \
    ASSERT_EQ(s.result, JD_RESULT_SUCCESS) << s.get("error");                                   \
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, amount, debit, outcome_cb, status_cb, &c), 1);   \
    ASSERT_TRUE(wait(c)) << transcript()

TEST_P(RbaPayment, DebitSkipsTheRequiredTagsAndTheHostsFiftyFiveReachesTheCardAsZeroFive) {
    // The macro declares s and c in this scope, which is why c can be read below and why it can be
    // used only once in a scope. The last argument, 1, marks the sale as debit.
    CHIP_TO_ONLINE("contact", 1000, 1);
    EXPECT_EQ(c.get("needcomplete"), "yes");
    EXPECT_EQ(rig.term->received_count("04.1A000001000"), 1);
    EXPECT_EQ(rig.term->received_count("33.09.0000" + FS + "T"), 0);
    Outcome f;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023535", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    // The host's 3535 is the text "55" and the card gets 3035, the text "05". Only this value is
    // rewritten; 3030 reaches the terminal unchanged in the tests above.
    EXPECT_EQ(
        rig.term->received_count("33.04.0000" + FS + "D1004:01:a1" + FS + "T8A:02:h3035" + FS), 1);
}

TEST_P(RbaPayment, CompletionWithoutHostAnswerSendsNoHostAndZ3) {
    CHIP_TO_ONLINE("contact", 1000, 0);
    Outcome f;
    // An empty string means that no host answer was obtained. The field D1004 then ends in a0, and
    // tag 8A is filled with 5A33, the text "Z3".
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    EXPECT_EQ(
        rig.term->received_count("33.04.0000" + FS + "D1004:01:a0" + FS + "T8A:02:h5A33" + FS), 1);
}

// The card declines during the continue, so no completion follows. The result is held until the
// card is out, and the removal must not turn the decline into a success.
TEST_P(RbaPayment, OfflineDeclineAtThePaymentTypeWaitsForRemovalAndKeepsTheDecline) {
    rig.term->with_state(
        [](fakerba::State &st) { st.profiles["visa_chip"].extra["script"] = "offline_decline"; });
    Outcome s, c;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
    // Looks through the whole list, because other statuses may come before the request to remove
    // the card.
    ASSERT_TRUE(rig.until([&] {
        return std::find(c.statuses.begin(), c.statuses.end(), (int)JD_EMVSTATUS_REMOVECARD) !=
               c.statuses.end();
    })) << transcript();
    EXPECT_EQ(c.calls, 0);
    fakerba::remove_card(*rig.term);
    ASSERT_TRUE(wait(c));
    EXPECT_EQ(c.result, JD_RESULT_CARDDECLINE);
    EXPECT_EQ(c.get("error"), "Declined by card");
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
}

// A chip card the cardholder never takes out: every wait for its removal
// (the removal call, the wait after a failed chip read, the wait after an
// offline decline) ends at the device's limit, stops asking, and leaves
// the terminal free for the next operation. A wait that follows a result
// keeps it: the card's failure or decline is the answer, not the timeout.
TEST_P(RbaPayment, ACardNeverTakenOutEndsEachRemovalWaitAtItsLimit) {
    struct Case {
        const char *name;
        JD_result_t result;
        const char *error;
    } cases[] = {
        {"remove card", JD_RESULT_TIMEOUT, "timeout"},
        {"failed chip read", JD_RESULT_FAILURE_ICC, "ICC Failure"},
        {"offline decline", JD_RESULT_CARDDECLINE, "Declined by card"},
    };
    // Shortens the removal limit to 300 ms, so that all three waits end quickly.
    JD_dev_rba_data(rig.dev)->removal_ms = 300;
    // Changes only the "visa_chip" profile, which the third case needs. The failed read uses
    // "visa_chipfail", and the first case never gets as far as a payment.
    rig.term->with_state(
        [](fakerba::State &st) { st.profiles["visa_chip"].extra["script"] = "offline_decline"; });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string what = k.name;
        Outcome o;
        if (what == "remove card") {
            // Puts the card straight into the terminal's state, because this case runs no sale and
            // there is no card request for it to answer.
            rig.term->with_state([](fakerba::State &st) { st.card = "visa_chip"; });
            ASSERT_EQ(JD_dev_remove_card(rig.dev, outcome_cb, &o), 1);
        } else if (what == "failed chip read") {
            start(o);
            fakerba::insert_card(*rig.term, "visa_chipfail");
        } else {
            Outcome s;
            start(s);
            fakerba::insert_card(*rig.term, "visa_chip");
            ASSERT_TRUE(wait(s));
            // The removal wait follows the decline inside the continue, so o goes to this call,
            // while the read before it reports to an Outcome of its own.
            ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &o), 1);
        }
        // Far longer than the 300 ms limit, so a failure here means that the wait did not end by
        // itself.
        ASSERT_TRUE(wait(o, 10000)) << "the removal wait did not end";
        EXPECT_EQ(o.result, k.result) << o.get("error");
        EXPECT_EQ(o.get("error"), k.error);
        EXPECT_FALSE(JD_rba_in_emv(rig.dev));
        // The terminal is asked no more once the wait has ended. A poll the
        // driver wrote just before the end may still be on its way to the
        // fake: let what was written arrive before counting.
        int asked = rig.term->received_count("33.01");
        // Goes on until three samples in a row, 20 ms apart, show the same count, or 25 samples
        // have been taken. If a late poll arrives in the second round, still goes 1, 0, 1, 2, 3
        // and the loop ends after five rounds.
        for (int still = 0, i = 0; still < 3 && i < 25; i++) {
            harness::pump_for(rig.loop, 20);
            int now = rig.term->received_count("33.01");
            still = now == asked ? still + 1 : 0;
            asked = now;
        }
        // The count has settled; a driver that was still polling would raise it in these 200 ms.
        harness::pump_for(rig.loop, 200);
        EXPECT_EQ(rig.term->received_count("33.01"), asked);
        // The card is still in, which proves that the limit ended the wait and not a removal.
        EXPECT_FALSE(rig.term->state().card.empty());
        // Taken out at last: the next removal call asks once and ends.
        fakerba::remove_card(*rig.term);
        Outcome n;
        // With the card out, the first poll already finds the reader empty, so the count rises by
        // exactly one.
        ASSERT_EQ(JD_dev_remove_card(rig.dev, outcome_cb, &n), 1);
        ASSERT_TRUE(wait(n));
        EXPECT_EQ(n.result, JD_RESULT_SUCCESS) << n.get("error");
        EXPECT_EQ(rig.term->received_count("33.01"), asked + 1);
    }
}

// With an amount of 0 the sale is over after the continue: it reports success itself, and no
// completion call is made.
TEST_P(RbaPayment, ZeroAmountContinueQuickRemovesWithoutAHost) {
    rig.term->with_state(
        [](fakerba::State &st) { st.profiles["visa_chip"].extra["script"] = "zero"; });
    Outcome s, c;
    start(s, 0);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    ASSERT_EQ(s.get("needcontinue"), "yes");
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 0, 0, outcome_cb, status_cb, &c), 1);
    ASSERT_TRUE(wait(c)) << transcript();
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS) << c.get("error");
    // Both the start and the continue send 123 as the amount to show, although the sale's amount
    // is 0.
    EXPECT_EQ(rig.term->received_count("13.123"), 2);
    // The driver answers the card by itself with 5A33, the text "Z3". The host field ends in a1
    // here, unlike in a completion with an empty answer, which sends a0 with the same value.
    EXPECT_EQ(rig.term->received_count("33.04.0000" + FS + "D1004:01:a1" + FS + "T8A:02:h5A33"), 1);
    EXPECT_EQ(rig.term->received_count("33.09.0000" + FS + "J" + FS + FS), 1);
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
}

TEST_P(RbaPayment, StartCancelEndsTheOpenEmvTransaction) {
    Outcome s, x;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    ASSERT_TRUE(JD_rba_in_emv(rig.dev));
    // The card data has been read but no continue has followed, so the transaction is open on both
    // sides. The cancel sends 15.6 to the terminal and clears the driver's state.
    ASSERT_EQ(JD_dev_payment_start_cancel(rig.dev, outcome_cb, &x), 1);
    ASSERT_TRUE(wait(x)) << transcript();
    EXPECT_EQ(x.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.term->received_count("15.6"), 1);
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
    Outcome again;
    // Nothing is left to cancel, so the call is refused at once through its return value. The test
    // therefore does not wait on this Outcome.
    EXPECT_EQ(JD_dev_payment_start_cancel(rig.dev, outcome_cb, &again), JD_RESULT_CANNOTRUN);
}

// A cardholder slow to pull the card after an EMV cancel: the terminal
// answers "15.6" only when the card is out. One wire only: these take long.
class RbaSlowCardholder : public RbaPayment {
  protected:
    // Leaves a chip sale read but not continued, the state from which both tests cancel. The local
    // Outcome is enough, since chip_read() waits for the sale's result before it returns.
    void in_emv() {
        Outcome s;
        chip_read(s);
        ASSERT_TRUE(JD_rba_in_emv(rig.dev));
    }
};

TEST_P(RbaSlowCardholder, StartCancelWaitsForTheTerminalsLateAnswerAndTheNextSaleRuns) {
    in_emv();
    // Holds back the answer to message 15 for 20 seconds, as a cardholder who leaves the card in
    // would.
    rig.term->set_answer_delay(15, 20000);
    Outcome x;
    ASSERT_EQ(JD_dev_payment_start_cancel(rig.dev, outcome_cb, &x), 1);
    ASSERT_TRUE(wait(x, 60000)) << transcript();
    EXPECT_EQ(x.result, JD_RESULT_SUCCESS) << x.get("error");
    std::vector<fakerba::TranscriptEntry> tr = rig.term->transcript();
    // The call must not end before the terminal's closing 09 message has come in. Left over, that
    // message would be read by the next sale. The exchange has to end with it, with nothing from
    // the host after it.
    EXPECT_FALSE(tr.back().from_host);
    EXPECT_EQ(tr.back().payload, "09.000000O") << transcript();
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));

    rig.term->clear_answer_delays();
    Outcome next;
    start(next);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(next)) << transcript();
    EXPECT_EQ(next.result, JD_RESULT_SUCCESS) << next.get("error");
    EXPECT_NE(next.get("trackdata"), "<none>");
}

TEST_P(RbaSlowCardholder, StartCancelToASilentTerminalTimesOutAtLast) {
    in_emv();
    // The fault silences the terminal for message 15 alone, so the cancel gets no answer at all
    // and can end only by the driver's own limit.
    fakerba::Fault mute;
    mute.kind = fakerba::FaultKind::Mute;
    mute.id = 15;
    rig.term->arm(mute);
    Outcome x;
    ASSERT_EQ(JD_dev_payment_start_cancel(rig.dev, outcome_cb, &x), 1);
    // A generous bound, because the driver has to be patient enough for the 20-second answer in
    // the test above before it gives up.
    ASSERT_TRUE(wait(x, 150000)) << transcript();
    EXPECT_EQ(x.result, JD_RESULT_TIMEOUT);
    EXPECT_EQ(x.get("error"), "timeout");
}

TEST_P(RbaPayment, RefundStopsTheCardAtHAndCompletes) {
    rig.term->with_state(
        [](fakerba::State &st) { st.profiles["visa_chip"].extra["script"] = "refund_abort"; });
    Outcome s, c, f;
    // start() sends purchases only, so the refund makes the same call itself, with the same count
    // taken beforehand to see its request arrive.
    int requests = rig.term->received_count("23.");
    ASSERT_EQ(
        JD_dev_payment_start(rig.dev, JD_TRANTYPE_REFUND, 1000, 7, -1, outcome_cb, status_cb, &s),
        1);
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("23.") > requests; }));
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s)) << transcript();
    EXPECT_EQ(rig.term->received_count("14.03"), 1);
    // A refund shows its amount as negative: 1000 is sent as -1000.
    EXPECT_EQ(rig.term->received_count("13.-1000"), 1);
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
    ASSERT_TRUE(wait(c)) << transcript();
    EXPECT_EQ(c.get("needcomplete"), "yes");
    EXPECT_EQ(rig.term->received_count("33.09.0000" + FS + "A" + FS + FS + "36000"), 1);
    // The card is stopped with the A message checked above, so no payment type is sent. The
    // continue still reports "needcomplete", and the sale ends through the usual completion.
    EXPECT_EQ(rig.term->received_count("04.1"), 0);
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f)) << transcript();
    EXPECT_EQ(f.result, JD_RESULT_SUCCESS) << f.get("error");
    EXPECT_FALSE(JD_rba_in_emv(rig.dev));
}

TEST_P(RbaPayment, RequiredTagsByTypeAndTheNoCvmFloor) {
    struct Case {
        int type;
        const char *floor;
        std::string tags;  // empty: no set-tags message
    };
    // The amount is always 1000, which is 10.00. A floor of 20.00 lies above it and brings the
    // 9F33 tag; a floor of 10.00 equals it and does not, so the amount must be strictly below the
    // floor. Without a floor a purchase sets no tags. A balance inquiry sets 9C.
    const Case cases[] = {
        {JD_TRANTYPE_PURCHASE, "20.00", "T9F33:03:h6008C8" + FS},
        {JD_TRANTYPE_PURCHASE, "10.00", ""},
        {JD_TRANTYPE_PURCHASE, nullptr, ""},
        {JD_TRANTYPE_BALANCE, "20.00", "T9C:01:h30" + FS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + (k.floor ? k.floor : "no floor"));
        // Built anew for each case; with a null floor the field is left unset, which is not the
        // same as a floor of zero.
        JD_loaddata_t *ld = JD_load_create();
        if (k.floor)
            JD_load_set_configfield(ld, JD_LOAD_CONFIG_NOCVM_FLOOR, k.floor);
        JD_dev_set_ld(rig.dev, ld, 0);
        JD_load_destroy(ld);
        // Marks where this case begins in the transcript, so that the set-tags messages of earlier
        // cases are not counted again.
        size_t from = rig.term->transcript().size();
        int requests = rig.term->received_count("23.");
        Outcome s, c;
        ASSERT_EQ(JD_dev_payment_start(rig.dev, k.type, 1000, 7, -1, outcome_cb, status_cb, &s), 1);
        ASSERT_TRUE(rig.until([&] { return rig.term->received_count("23.") > requests; }));
        fakerba::insert_card(*rig.term, "visa_chip");
        ASSERT_TRUE(wait(s)) << transcript();
        ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
        ASSERT_TRUE(wait(c)) << transcript();
        EXPECT_EQ(c.get("needcomplete"), "yes");
        std::vector<fakerba::TranscriptEntry> t = rig.term->transcript();
        int sets = 0;
        for (size_t i = from; i < t.size(); i++) {
            // Twelve characters are compared: the ten of "33.09.0000", the separator and the T.
            // Messages from the terminal are passed over, since only what the host sent matters.
            if (!t[i].from_host || t[i].payload.compare(0, 12, "33.09.0000" + FS + "T") != 0)
                continue;
            sets++;
            // Compares the whole message, so an extra or missing tag fails too.
            EXPECT_EQ(t[i].payload, "33.09.0000" + FS + "T" + FS + k.tags);
        }
        EXPECT_EQ(sets, k.tags.empty() ? 0 : 1);
        // The card goes back for the next case.
        Outcome x;
        // The sale stands before its completion with the transaction still open. It has to be
        // canceled, or the next case could not start cleanly.
        ASSERT_EQ(JD_dev_payment_start_cancel(rig.dev, outcome_cb, &x), 1);
        ASSERT_TRUE(wait(x)) << transcript();
    }
}

// The bytes of the hex dumps in a log text, joined: each dump line is a tab,
// the offset, two spaces and up to 16 two-digit bytes (the first after the
// entry's prefix).
std::string dumped_bytes(const std::string &log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        // The last line may lack its newline; it then runs to the end of the text, and pos is set
        // to the end so that the loop stops.
        size_t end = log.find('\n', pos);
        std::string line =
            log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? log.size() : end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        line.erase(0, tab);
        // With the prefix cut off, the tab is at index 0, the offset at 1 to 4, the two spaces at
        // 5 and 6, and the first byte at 7 and 8. A line shorter than nine characters therefore
        // holds no byte.
        if (line.size() < 9 || line.compare(5, 2, "  ") != 0)
            continue;
        // Each byte takes two digits and a space, so the starts are 7, 10, 13 and so on. A space
        // where a byte should begin marks the end of the bytes, and what stands to the right of
        // them is ignored.
        for (size_t i = 7; i + 2 <= line.size() && line[i] != ' '; i += 3)
            out.push_back((char)std::stoi(line.substr(i, 2), nullptr, 16));
    }
    return out;
}

// A chip sale and a swipe with every log tag on, traffic included: the
// account number, the track rest and the name never reach the log.
TEST_P(RbaPayment, CardDataReachesTheLogOnlyMasked) {
    // Switched on before the first sale, so that the buffer covers the chip read, the continue,
    // the completion and the swipe.
    JD_dev_logging_enable_buffer(rig.dev, 0x7F, 0, 0);
    Outcome s, c, f, w;
    start(s);
    fakerba::insert_card(*rig.term, "visa_chip");
    ASSERT_TRUE(wait(s));
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 1000, 0, outcome_cb, status_cb, &c), 1);
    ASSERT_TRUE(wait(c));
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", outcome_cb, status_cb, &f), 1);
    ASSERT_TRUE(wait(f));
    start(w);
    fakerba::insert_card(*rig.term, "visa_swipe");
    ASSERT_TRUE(wait(w));
    ASSERT_EQ(w.result, JD_RESULT_SUCCESS);
    // The buffer belongs to the caller, who copies it into a string and then releases it with
    // free().
    char *text = JD_dev_logging_get_buffer(rig.dev);
    ASSERT_NE(text, nullptr);
    std::string log = text;
    free(text);
    std::string traffic = dumped_bytes(log);
    // Shows that traffic was logged and that dumped_bytes() could decode it. With an empty string
    // the checks below would pass without testing anything.
    ASSERT_NE(traffic.find("33.02.0000"), std::string::npos) << "no traffic in the log";
    // Searches both forms: the log as written, where values may stand as text or hex, and the
    // decoded traffic, where a dump would otherwise hide them.
    for (const std::string &where : {log, traffic}) {
        EXPECT_EQ(where.find("4761739001010010"), std::string::npos);
        EXPECT_EQ(where.find("VISA TEST/CARDHOLDER"), std::string::npos);
        // The same name written as hex digits, two for each character, as it would look inside a
        // logged tag.
        EXPECT_EQ(where.find("5649534120544553542F43415244484F4C444552"), std::string::npos);
        // The digits that follow the account number and its separator on the second track.
        EXPECT_EQ(where.find("25122011000000000000"), std::string::npos);
    }
}

// Runs every RbaPayment test once on each wire. The wire's name becomes part of the test's name,
// so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Wires, RbaPayment, ::testing::Values(Wire::Pty, Wire::Tcp),
                         [](const auto &info) {
                             return std::string(rbatest::wire_name(info.param));
                         });

// The slow tests wait on delays of 20 seconds and more, so they run on the pseudo-terminal only.
INSTANTIATE_TEST_SUITE_P(Pty, RbaSlowCardholder, ::testing::Values(Wire::Pty),
                         [](const auto &info) {
                             return std::string(rbatest::wire_name(info.param));
                         });

}  // namespace
