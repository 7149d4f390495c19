// The RBA payment flows against the fake terminal where a stray frame or a
// silent terminal meets the card wait and the chip transaction. They run
// on the simulated clock, so the driver's 90 s and 150 s EMV waits run in
// full and "it ends" is a fact, not a hope.
#include <gtest/gtest.h>

#include <string>

#include "fake_rba_pay.h"
#include "fake_rba_setup.h"
#include "jdevices/jd_ops.h"
#include "rba_fixture.h"
#include "sweep_support/sim_sweep.h"

namespace {

struct Result {
    int calls = 0;
    JD_result_t result = JD_RESULT_NONE;
    bool trackdata = false;
    bool needcomplete = false;
};
void result_cb(JD_result_t r, J_kvs_t *kvs, void *data) {
    Result *o = (Result *)data;
    o->calls++;
    o->result = r;
    o->trackdata = kvs && J_kvs_get(kvs, "trackdata");
    const char *nc = kvs ? J_kvs_get(kvs, "needcomplete") : nullptr;
    o->needcomplete = nc && std::string(nc) == "yes";
}

constexpr int64_t kCardLimitMs = 2000;

class RbaEmv : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(clock_.ok());
        fakerba::Terminal::Options opt;
        opt.resend_ms = 300;
        ASSERT_TRUE(rig_.make(rbatest::Wire::Tcp, opt));
        fakerba::install_setup_handlers(*rig_.term);
        // A fake that answers at once hides timing faults.
        rig_.term->set_answer_delay(-1, 7);
        fakerba::install_payment(*rig_.term);
        rig_.term->with_state([](fakerba::State &st) {
            st.model = "iSC250";
            st.version = "2100";
        });
        // The connection only; the driver is told what the open would read.
        JD_slot_fn flow = dev()->ops.open;
        dev()->ops.open = nullptr;
        harness::Done d;
        ASSERT_EQ(JD_open(dev(), harness::done_cb, &d, nullptr, 0), 1);
        ASSERT_TRUE(until([&] { return d.count() > 0; }, 10000));
        dev()->ops.open = flow;
        ASSERT_EQ(d.last(), JD_RESULT_SUCCESS);
        rig_.identify(JD_RBA_MODEL_ISC250, 210000);
        JD_rba_data_t *rd = JD_dev_rba_data(dev());
        rd->encryption = JD_RBA_ENC_NONE;
        rd->removal_ms = 2000;
        dev()->fan->resend_interval = 300;
    }

    JD_dev_t *dev() { return rig_.dev; }
    fakerba::Terminal &term() { return *rig_.term; }
    bool until(const std::function<bool()> &pred, int64_t ms) {
        return sweep::until(rig_.loop, pred, ms);
    }
    void pass(int64_t ms) { sweep::pass(rig_.loop, ms); }

    // A purchase's card request; the card goes in once it was asked for.
    void start(Result *o, const char *card) {
        int before = term().received_count("23.");
        ASSERT_EQ(JD_dev_payment_start(dev(), JD_TRANTYPE_PURCHASE, 1000, 7, kCardLimitMs,
                                       result_cb, nullptr, o),
                  1);
        ASSERT_TRUE(until([&] { return term().received_count("23.") > before || o->calls; }, 8000));
        if (card && !o->calls)
            fakerba::insert_card(term(), card);
    }

    // An approved chip read, which leaves the chip transaction open for the
    // continue, and the terminal's stop at its next step read.
    void chip_read() {
        Result pre;
        start(&pre, "visa_chip");
        ASSERT_TRUE(until([&] { return pre.calls > 0; }, 20000));
        ASSERT_EQ(pre.result, JD_RESULT_SUCCESS);
        pass(100);
    }

    sweep::SimTime clock_;  // before the rig: it goes after the loop and the fake
    rbatest::Rig rig_;
};

// The terminal's stop at its next step came while no operation listened,
// and a stale status answer behind it: that answer decides nothing, so the
// continue still resumes the terminal and goes on to the authorisation
// request, within its chain of timers (resume, tags, one EMV step).
TEST_F(RbaEmv, ContinuePassesOverAStaleStatusAnswerAndResumesTheTerminal) {
    chip_read();
    term().send_unsolicited("11.00");
    pass(100);
    int resumes = term().received_count("33.09.0000\x1CR");
    Result o;
    ASSERT_EQ(JD_dev_payment_continue(dev(), 1000, 0, result_cb, nullptr, &o), 1);
    EXPECT_TRUE(until([&] { return o.calls > 0; }, 2 * 5000 + 90000 + 5000));
    EXPECT_GT(term().received_count("33.09.0000\x1CR"), resumes) << "the resume was not sent";
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_TRUE(o.needcomplete);
}

// A terminal that stops acknowledging the chip transaction's frames (the
// frame and every resend lost) makes the operation end TIMEOUT; its
// cleanup still puts the stop on the wire, ahead of the frame nobody
// acknowledged, so the terminal's transaction is not left open.
TEST_F(RbaEmv, ATimeoutInTheChipTransactionStillSendsTheStop) {
    struct Case {
        const char *name;
        bool continue_step;  // the continue times out, else the chip read
    };
    for (const Case &c : {Case{"chip read", false}, Case{"continue", true}}) {
        SCOPED_TRACE(c.name);
        if (c.continue_step)
            chip_read();
        // Id 33: the chip read's initialisation or the continue's resume,
        // with the three resends.
        term().arm(rbatest::fault(fakerba::FaultKind::NoAck, 33, 4));
        int stops = term().received_count("15.6");
        Result o;
        if (c.continue_step)
            ASSERT_EQ(JD_dev_payment_continue(dev(), 1000, 0, result_cb, nullptr, &o), 1);
        else
            start(&o, "visa_chip");
        EXPECT_TRUE(until([&] { return o.calls > 0; }, 6 * 5000 + kCardLimitMs + 150000 + 5000));
        EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
        EXPECT_TRUE(until([&] { return term().received_count("15.6") > stops; }, 6000))
            << "no stop reached the terminal";
        EXPECT_FALSE(JD_rba_in_emv(dev()));
        pass(6000);
        EXPECT_EQ(o.calls, 1);
        term().clear_faults();
        if (!term().state().card.empty())
            fakerba::remove_card(term());
        pass(200);
    }
}

// A stale answer in the card wait (the card-inserted answer of an earlier
// card's removal that came late) is no card response: the wait goes on
// under its own limit, and takes the card that comes, or ends TIMEOUT in
// its time when none does.
TEST_F(RbaEmv, AStaleEmvAnswerInTheCardWaitIsPassedOver) {
    struct Case {
        const char *card;
        JD_result_t want;
    };
    const std::string stale = "33.01.0000" + std::string(4, '0') + "I" + std::string(21, '0');
    for (const Case &c :
         {Case{"visa_swipe", JD_RESULT_SUCCESS}, Case{nullptr, JD_RESULT_TIMEOUT}}) {
        SCOPED_TRACE(c.card ? c.card : "no card");
        Result o;
        start(&o, nullptr);
        term().send_unsolicited(stale);
        pass(50);
        if (c.card)
            fakerba::insert_card(term(), c.card);
        EXPECT_TRUE(until([&] { return o.calls > 0; }, kCardLimitMs + 2 * 5000 + 1000))
            << "the card wait did not end in its time";
        EXPECT_EQ(o.result, c.want);
        EXPECT_EQ(o.trackdata, c.want == JD_RESULT_SUCCESS);
        until([&] { return !JD_isop_running(dev()); }, 10000);
        if (!term().state().card.empty())
            fakerba::remove_card(term());
        pass(200);
    }
}

}  // namespace
