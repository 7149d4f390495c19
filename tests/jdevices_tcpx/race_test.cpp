// Cancels and timeouts of every TCPX wait while the terminal's own answer
// to the cancelled request is still on its way: it comes just before the
// cancel's answer, with it (in the same write), or just after it. Each
// operation must end once, with the caller's CANCEL or the timer's
// TIMEOUT and their own text, and the next operation must find the
// terminal free and must not be handed the late answer.
#include <string>
#include <vector>

#include "tcpx_sale.h"

using namespace tcpxsale;
using faketcpx::Fault;
using faketcpx::FaultKind;

namespace {

enum class When { Before, With, After };
const char *when_name(When w) {
    return w == When::Before ? "before" : w == When::With ? "with" : "after";
}

// The cancel's own answer, as the fake's transcript shows the request.
const char kInputCancel[] = "50";
const char kReaderCancel[] = "F0 cmd=7 000407000012";

// The late frames go out around the answer to the cleanup's request.
void arm_late(Terminal &t, When w, const char *cancel, const std::vector<std::string> &late) {
    if (w == When::After)
        t.frames_after_answer(cancel, late, 5);
    else
        t.frames_before_answer(cancel, late, w == When::With ? 0 : 5);
}

// How many tries a row gets: where the late frame and the cancel's answer
// share a write, the read boundaries fall differently from run to run.
int tries(When w) {
    return w == When::With ? 20 : 2;
}

// The operation ended once, with `want` and its own text, and stays ended.
void expect_ended(Rig &r, const Outcome &o, bool timeout) {
    ASSERT_TRUE(r.wait(o, 20000)) << r.dump();
    EXPECT_EQ(o.result, timeout ? JD_RESULT_TIMEOUT : JD_RESULT_CANCEL)
        << o.get("error") << r.dump();
    EXPECT_EQ(o.get("error"), timeout ? "timeout" : "Cancel");
    // Nothing more arrives for it.
    int64_t until = J_time_ms_monotonic() + 60;
    r.until([&] { return J_time_ms_monotonic() >= until; }, 1000);
    EXPECT_EQ(o.count, 1);
}

// Pumps until the device has taken in (and acknowledged) the fake's last
// frame with this payload: a late frame is then behind the device, read or
// waiting unread for the next operation.
bool taken_in(Rig &r, const std::string &payload) {
    return r.until([&] {
        std::vector<faketcpx::TranscriptEntry> t = r.term->transcript();
        for (size_t i = t.size(); i-- > 0;) {
            if (t[i].from_host || t[i].kind != "frame" || t[i].payload != payload)
                continue;
            for (size_t k = i + 1; k < t.size(); k++)
                if (t[k].from_host && t[k].kind == "ack")
                    return true;
            return false;
        }
        return false;
    });
}

// --- card entry ---------------------------------------------------------------------------

const std::string kOtherTrack2 = "5413330089010012=25122011143878089";

struct EntryRow {
    const char *what;
    const char *model;
    unsigned interfaces;
    std::string late;    // the cancelled wait's own answer
    const char *cancel;  // the cleanup request it races
    bool hybrid;         // the next card comes on the hybrid reader
};

void run_entry_row(const EntryRow &row) {
    for (bool timeout : {false, true}) {
        for (When w : {When::Before, When::With, When::After}) {
            SCOPED_TRACE(std::string(row.what) + (timeout ? " timeout " : " cancel ") +
                         when_name(w));
            Rig r;
            NEED_TERM(r);
            ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
            set_model(r, row.model);
            for (int i = 0; i < tries(w); i++) {
                int prompts = r.term->received_count("58.A040");
                arm_late(*r.term, w, row.cancel, {row.late});
                Pay p;
                ASSERT_TRUE(p.start(r, row.interfaces, timeout ? 250 : -1));
                ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") > prompts; }));
                if (!timeout)
                    JD_cancel(r.dev);
                expect_ended(r, p.o, timeout);
                EXPECT_EQ(p.o.get("trackdata"), "<none>");
                // A frame the terminal sends after it answered the last
                // cancel cannot be told from one for a wait armed after
                // it: it is dropped when the next operation starts.
                ASSERT_TRUE(taken_in(r, row.late)) << r.dump();
                // The next sale reads the next card, never the late one.
                r.term->card_event(cards::swipe(kOtherTrack2, "", row.hybrid));
                Pay next;
                ASSERT_TRUE(next.start(r, row.interfaces));
                ASSERT_TRUE(r.wait(next.o)) << r.dump();
                ASSERT_EQ(next.o.result, JD_RESULT_SUCCESS) << next.o.get("error") << r.dump();
                EXPECT_TRUE(next.o.get("trackdata") == ";" + kOtherTrack2 + "?")
                    << "the next sale was not given the next card";
            }
        }
    }
}

TEST(TcpxLateAnswers, ASwipeRacingTheCancelOfItsWaitIsNeverUsed) {
    run_entry_row({"swipe", "iPP320", JD_INTERFACE_MSR,
                   Terminal::card_payload(4, 0, cards::msr_block(kTrack2, "")), kInputCancel,
                   false});
}

TEST(TcpxLateAnswers, AnInsertRacingTheCancelOfItsWaitIsNeverUsed) {
    run_entry_row({"insert", "iPP320", JD_INTERFACE_MSR | JD_INTERFACE_CONTACT,
                   Terminal::card_payload(7, '0'), kReaderCancel, false});
}

TEST(TcpxLateAnswers, AHybridSwipeRacingTheCancelOfItsWaitIsNeverUsed) {
    run_entry_row(
        {"hybrid", "iUP250", JD_INTERFACE_MSR | JD_INTERFACE_CONTACT,
         Terminal::card_payload(5, 0, std::string(1, '\0') + cards::msr_block(kTrack2, "")),
         kReaderCancel, true});
}

// A key that redraws the prompt racing the reader's cancel, and a cancel
// key racing the input's.
TEST(TcpxLateAnswers, ARedrawKeyRacingTheReadersCancelEndsNothingElse) {
    run_entry_row({"redraw key", "iPP320", JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, "58.0A",
                   kReaderCancel, false});
}

TEST(TcpxLateAnswers, ACancelKeyRacingTheInputsCancelEndsNothingElse) {
    run_entry_row({"cancel key", "iPP320", JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, "58.0E",
                   kInputCancel, false});
}

// --- waits run as machines of their own, with a short operation timer ---------------------

int arm_short_timer(void *data, uint64_t *) {
    JD_tcpx_arm_timer((JD_dev_t *)data, tcpxrig::g_timeout_ms);
    return J_SM_NEXT;
}

// The flow behind a state that starts the operation timer first: the
// flow's own longer timer does not replace one already running.
J_state_machine_t *timed(J_state_machine_t *(*flow)(void), int64_t ms) {
    tcpxrig::g_timeout_ms = ms;
    J_state_machine_t *m = J_state_machine_create(1, "timed wait", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 1, "starting a short operation timer", arm_short_timer,
                                 nullptr);
    J_state_machine_t *sub = flow();
    J_state_machine_insert_sub_state_machine(m, 2, 2, "the wait", sub, nullptr, nullptr);
    J_state_machine_destroy(sub);
    return m;
}

struct PromptRow {
    const char *what;
    J_state_machine_t *(*flow)(void);
    std::function<void(Rig &)> setup;  // parameters and the fake's state
    const char *asked;                 // the request that starts the wait
    std::string late;
    const char *cancel;
};

// Runs the flow, cancels (or lets the short timer end it) once `asked`
// reached the terminal, and checks the end; then the same flow runs again
// to its normal end, with the terminal answering.
void run_prompt_row(const PromptRow &row, int64_t timer_ms = 400) {
    for (bool timeout : {false, true}) {
        for (When w : {When::Before, When::With, When::After}) {
            SCOPED_TRACE(std::string(row.what) + (timeout ? " timeout " : " cancel ") +
                         when_name(w));
            Rig r;
            NEED_TERM(r);
            ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
            for (int i = 0; i < tries(w); i++) {
                row.setup(r);
                int asked = r.term->received_count(row.asked);
                arm_late(*r.term, w, row.cancel, {row.late});
                tcpxrig::g_machine = timed(row.flow, timeout ? timer_ms : 60000);
                Outcome o;
                ASSERT_EQ(JD_dev_heartbeat(r.dev, tcpxrig::outcome_cb, &o), 1);
                bool cancelled = false;
                ASSERT_TRUE(r.until([&] {
                    if (!timeout && !cancelled && r.term->received_count(row.asked) > asked) {
                        JD_cancel(r.dev);
                        cancelled = true;
                    }
                    return o.count > 0;
                })) << r.dump();
                expect_ended(r, o, timeout);
                J_state_machine_destroy(tcpxrig::g_machine);
                tcpxrig::g_machine = nullptr;
            }
        }
    }
}

TEST(TcpxLateAnswers, AMenuChoiceRacingTheCancelEndsNothingElse) {
    run_prompt_row({"menu", JD_tcpx_flow_cardclass,
                    [](Rig &r) {
                        JD_tcpx_clear_state(r.dev, 1);
                        r.dev->params->insert_uint(JD_TCPX_KEY_CARD_CLASSES, 3);
                        // The cardholder does not choose: the menu stays up.
                        r.term->arm(Fault{FaultKind::Silence, "6C", 1, 0});
                    },
                    "6C.", "6C.0020002", kInputCancel});
}

TEST(TcpxLateAnswers, AConfirmationKeyRacingTheCancelEndsNothingElse) {
    run_prompt_row({"confirm", JD_tcpx_flow_confirm,
                    [](Rig &r) {
                        JD_tcpx_clear_state(r.dev, 1);
                        r.dev->params->insert_str(JD_TCPX_KEY_TEXT, "TOTAL OK?");
                        r.term->arm(Fault{FaultKind::Silence, "58.A0", 1, 0});
                    },
                    "58.A040", "58.0F", kInputCancel});
}

TEST(TcpxLateAnswers, RemovalPromptAnswersRacingTheCancelOfTheRemovalWait) {
    // The card stays in; the prompt's answer is held back, so it is still
    // due when the wait is cancelled: it comes around the cancel's answer.
    run_prompt_row({"remove card", JD_tcpx_flow_remove_card,
                    [](Rig &r) {
                        JD_tcpx_clear_state(r.dev, 0);
                        r.term->with_state([](State &s) {
                            s.card_in_reader = true;
                            s.remove_after_ms = -1;
                        });
                        r.term->arm(Fault{FaultKind::Silence, "58.0040", 1, 0});
                    },
                    "58.0040PLEASE", "58.0", kReaderCancel});
}

// The wait that failed CI now and then: the removal wait's timer runs out
// (or the caller cancels) right after a beep whose answer is still due.
TEST(TcpxLateAnswers, ABeepAnswerRacingTheCancelOfTheRemovalWait) {
    for (bool timeout : {false, true}) {
        for (When w : {When::Before, When::With, When::After}) {
            SCOPED_TRACE(std::string(timeout ? "timeout " : "cancel ") + when_name(w));
            Rig r;
            NEED_TERM(r);
            ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
            r.term->with_state([](State &s) { s.card_in_reader = true; });
            r.term->arm(Fault{FaultKind::Silence, "5B", -1, 0});
            arm_late(*r.term, w, kReaderCancel, {"5B.0"});
            // The first beep goes out about 2 s after the removal request.
            tcpxrig::g_machine = timed(JD_tcpx_flow_remove_card, timeout ? 2150 : 60000);
            Outcome o;
            ASSERT_EQ(JD_dev_heartbeat(r.dev, tcpxrig::outcome_cb, &o), 1);
            bool cancelled = false;
            ASSERT_TRUE(r.until(
                [&] {
                    if (!timeout && !cancelled && r.term->received_count("5B.5C") > 0) {
                        JD_cancel(r.dev);
                        cancelled = true;
                    }
                    return o.count > 0;
                },
                20000))
                << r.dump();
            expect_ended(r, o, timeout);
            J_state_machine_destroy(tcpxrig::g_machine);
            tcpxrig::g_machine = nullptr;
            std::vector<std::string> cmds = card_commands(*r.term);
            EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/18"), 1) << "the wait cancelled";
        }
    }
}

// --- VEGA silent -------------------------------------------------------------------------------

enum class Phase { Start, Continue, Complete };

// VEGA takes the phase's first packet and never acknowledges it: the
// packet is resent until the phase's timer ends it with TIMEOUT, or the
// caller's cancel ends it with CANCEL; either way the stop is tried once
// (it too goes unanswered, within its own wait) and the terminal is free.
void silent_vega(Phase phase, bool timeout) {
    SCOPED_TRACE(timeout ? "timeout" : "cancel");
    Chip r;
    NEED_TERM(r);
    int scode = phase == Phase::Start ? 2 : phase == Phase::Continue ? 18 : 14;
    Outcome o;
    if (phase == Phase::Start) {
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, "iPP320");
        r.term->with_state([](State &s) {
            s.vega_silent = true;
            s.remove_after_ms = 150;
        });
        r.term->card_event(cards::insert());
        ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 500, 3, -1, tcpxrig::outcome_cb,
                                       status_cb, &o),
                  1);
    } else {
        std::vector<VegaStep> steps = start_steps(kCallbackTags);
        if (phase == Phase::Complete)
            steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
        r.term->script_transaction(steps);
        ASSERT_TRUE(r.begin(500, 1));
        ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.dump();
        if (phase == Phase::Complete) {
            Outcome cont;
            ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &cont),
                      1);
            ASSERT_TRUE(r.wait(cont));
            ASSERT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
        }
        r.term->with_state([](State &s) { s.vega_silent = true; });
        if (phase == Phase::Continue)
            ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &o),
                      1);
        else
            ASSERT_EQ(
                JD_dev_payment_complete(r.dev, "8A023030", tcpxrig::outcome_cb, status_cb, &o), 1);
    }
    if (!timeout) {
        ASSERT_TRUE(r.until([&] { return count_host(*r.term, scode) >= 2; })) << r.dump();
        JD_cancel(r.dev);
    }
    // The phase's ACK wait and then the stop's, each a terminal request's
    // time: well within this.
    ASSERT_TRUE(r.wait(o, 40000)) << r.dump();
    EXPECT_EQ(o.result, timeout ? JD_RESULT_TIMEOUT : JD_RESULT_CANCEL) << o.get("error");
    EXPECT_EQ(o.get("error"), timeout ? "timeout" : "Cancel");
    EXPECT_EQ(o.count, 1);
    EXPECT_GE(count_host(*r.term, 17, 0), 1) << "the stop was tried";
    EXPECT_FALSE(JD_tcpx_in_emv(r.dev));
    // The resends stopped with the operation.
    int sent = count_host(*r.term, scode);
    int64_t until = J_time_ms_monotonic() + 700;
    r.until([&] { return J_time_ms_monotonic() >= until; }, 2000);
    EXPECT_EQ(count_host(*r.term, scode), sent);
    // VEGA back: the next sale's card is read.
    r.term->with_state([](State &s) { s.vega_silent = false; });
    r.term->card_event(cards::swipe(kOtherTrack2, ""));
    Pay next;
    ASSERT_TRUE(next.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
    ASSERT_TRUE(r.wait(next.o)) << r.dump();
    EXPECT_EQ(next.o.result, JD_RESULT_SUCCESS) << next.o.get("error") << r.dump();
}

TEST(TcpxSilentVega, StartEndsWithItsTimerOrTheCallersCancel) {
    silent_vega(Phase::Start, true);
    silent_vega(Phase::Start, false);
}

TEST(TcpxSilentVega, ContinueEndsWithItsTimerOrTheCallersCancel) {
    silent_vega(Phase::Continue, true);
    silent_vega(Phase::Continue, false);
}

TEST(TcpxSilentVega, CompleteEndsWithItsTimerOrTheCallersCancel) {
    silent_vega(Phase::Complete, true);
    silent_vega(Phase::Complete, false);
}

// --- answers to nothing asked ----------------------------------------------------------------

// The terminal sends, just before its answer, an answer to a request the
// driver never made: the waiting step judges it with its own failure text.
TEST(TcpxWrongAnswers, AnAnswerToNothingAskedIsJudgedByTheWaitingStep) {
    struct Row {
        const char *what;
        J_state_machine_t *(*flow)(void);
        std::function<void(JD_dev_t *)> params;
        const char *asked;
        std::string unasked;
        const char *error;
    } rows[] = {
        {"menu", JD_tcpx_flow_menu,
         [](JD_dev_t *d) {
             d->params->insert_str(JD_TCPX_KEY_MENU_TITLE, "PICK");
             d->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, "ONE");
         },
         "6C", "5D.0 iPP320", "menu selection failed, received response to wrong command"},
        {"pin", JD_tcpx_flow_pin,
         [](JD_dev_t *d) { d->params->insert_str(JD_TCPX_KEY_PIN_ACCOUNT, "4761739001010010"); },
         "69", "6C.001", "received response to wrong command"},
        {"display", JD_tcpx_flow_display_message,
         [](JD_dev_t *d) { d->params->insert_str(JD_TCPX_KEY_TEXT, "HELLO"); }, "58", "60.0",
         "display message failed"},
        {"menu, a card report", JD_tcpx_flow_menu,
         [](JD_dev_t *d) {
             d->params->insert_str(JD_TCPX_KEY_MENU_TITLE, "PICK");
             d->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, "ONE");
         },
         "6C", Terminal::card_payload(4, 0, cards::msr_block(kTrack2, "")),
         "menu selection failed: invalid response message type"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        JD_tcpx_clear_state(r.dev, 1);
        row.params(r.dev);
        r.term->frames_before_answer(row.asked, {row.unasked});
        harness::Done d = r.run(row.flow());
        EXPECT_EQ(d.last(), JD_RESULT_DEVICE_ERROR) << r.dump();
        EXPECT_EQ(d.last_error(), row.error);
    }
}

// A confirmation shown again (a key other than the answers) keeps the time
// it had: a cardholder who keeps pressing other keys does not hold it up.
TEST(TcpxPromptTimer, AConfirmationShownAgainKeepsItsTimer) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    JD_tcpx_clear_state(r.dev, 1);
    r.dev->params->insert_str(JD_TCPX_KEY_TEXT, "TOTAL OK?");
    // Far more redraws than fit in the timer, then a "yes".
    r.term->with_state([](State &s) { s.keys = std::deque<char>(400, 'A'); });
    harness::Done d = r.run(timed(JD_tcpx_flow_confirm, 400), 20000);
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT) << r.dump();
    EXPECT_EQ(d.last_error(), "timeout");
    EXPECT_LT(r.term->received_count("58.A040"), 400);
}

// The card is out but the prompt's answer never comes, while the terminal
// keeps sending frames nothing asked for: the wait for the leftover answer
// ends on its own short timer, not when the terminal stops sending.
TEST(TcpxPromptTimer, FramesDoNotHoldTheLeftoverWaitOpen) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    r.term->with_state([](State &s) {
        s.card_in_reader = true;
        s.remove_after_ms = -1;
    });
    r.term->arm(Fault{FaultKind::Silence, "58.0040", 1, 0});
    Outcome o;
    ASSERT_EQ(JD_dev_remove_card(r.dev, tcpxrig::outcome_cb, &o), 1);
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.0040PLEASE") == 1; }));
    // The card comes out, then a frame every 100 ms for a minute.
    r.term->remove_card();
    for (int i = 0; i < 600; i++) r.term->send_unasked("6T.0", 50 + 100 * i);
    ASSERT_TRUE(r.wait(o, 30000)) << "still open while the terminal sends";
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT) << o.get("error");
}

// A terminal whose answers each come up to 200 ms late (drawn, seeded per
// run, kept in order): a chip sale goes through start, continue and
// complete, and a cancelled card wait still ends once with CANCEL.
TEST(TcpxLateAnswers, ATerminalAnsweringLateWithinItsTimersSellsAndCancels) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Terminal::Options opt;
        opt.jitter_ms = 200;
        opt.seed = seed;
        Chip r(opt);
        NEED_TERM(r);
        std::vector<VegaStep> steps = start_steps(kCallbackTags);
        steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
        steps.push_back({14, 1, {VegaPacket{17, 2, "", 0}}});
        r.term->script_transaction(steps);
        ASSERT_TRUE(r.begin(500, 1));
        ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
        Outcome cont, comp;
        ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &cont), 1);
        ASSERT_TRUE(r.wait(cont, 30000));
        ASSERT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error") << r.dump();
        ASSERT_EQ(JD_dev_payment_complete(r.dev, "8A023030", tcpxrig::outcome_cb, status_cb, &comp),
                  1);
        ASSERT_TRUE(r.wait(comp, 30000));
        EXPECT_EQ(comp.result, JD_RESULT_SUCCESS) << comp.get("error") << r.dump();

        int prompts = r.term->received_count("58.A040");
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") > prompts; }));
        JD_cancel(r.dev);
        expect_ended(r, p.o, false);
    }
}

}  // namespace
