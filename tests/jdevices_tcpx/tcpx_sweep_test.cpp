// The invariant sweep of the TCPX driver: each seed draws an operation, a
// step and one terminal behaviour, runs the operation through the fault
// link against the fake terminal, and checks what must hold however the
// terminal behaves: one end, in time, cleanups seen on the terminal, the
// device idle and able to sell again, and no card data in its log.
//
// Every seed runs on the simulated clock: the driver's and the fake's timers
// run in full in milliseconds and a seed replays exactly. Cleanups are
// judged on what the terminal received since the operation began, not over
// the session (the open itself sends a cancel).
//
// An operation that waits long on a silent terminal, or on an EMV kernel
// that has gone quiet, is cancelled by the caller in one half of the seeds;
// in the other nobody cancels, and the driver's own timers (600 s for a
// confirmation, 150 s for a PIN or for VEGA's next packet) must end it
// within the bound of its chain of timers, its cleanups run.
//
// Seeds: QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS (default the CI
// share: every operation, behaviour, step and ending once); one seed is one
// fresh fake and link.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faultlink.h"
#include "jdevices/jd_load.h"
#include "sweep_support/sim_sweep.h"
#include "tcpx_sale.h"

using namespace tcpxsale;

namespace {

using faketcpx::Fault;
using faketcpx::FaultKind;
using faultlink::Side;

enum class Op {
    Open,
    Swipe,
    Chip,
    Display,
    Confirm,
    CardClass,
    Pin,
    RemoveCard,
    Load,
    Complete,     // of a chip sale begun on a healthy line
    StartCancel,  // of a chip sale begun on a healthy line
    Count
};
const char *op_name(Op op) {
    static const char *names[] = {"open",    "swipe sale", "chip sale",   "display",
                                  "confirm", "card class", "pin entry",   "remove card",
                                  "load",    "complete",   "start cancel"};
    return names[(int)op];
}
enum class Beh {
    Silence,          // the terminal answers nothing from step k on
    Doubled,          // every frame the terminal sends comes twice
    Stale,            // a stale reader answer comes before the operation arms anything
    NakBurst,         // the terminal NAKs a few host frames (up to the link's limit of 3)
    LateAfterCancel,  // the caller cancels at step k; the terminal's answer comes late
    Trickle,          // every answer comes in two writes, 30 ms apart
    OtherReply,       // a reply to another request comes in the middle
    HangUp,           // the line drops at step k and comes back
    // The terminal's EMV kernel (VEGA) acknowledges the host's packet and
    // sends nothing more: at the chip sale's VEGA step k, or after the
    // host's answer in a complete. Every other request is answered.
    KernelQuiet,
    Count
};
const char *beh_name(Beh b) {
    static const char *names[] = {"silence",     "doubled",           "stale",
                                  "nak burst",   "late after cancel", "trickle",
                                  "other reply", "hang-up",           "EMV kernel quiet"};
    return names[(int)b];
}

// How the seed's wait ends: the caller cancels an operation that would wait
// for a person or for VEGA (under silence, or with the late answer), or
// nobody does and only the driver's own timers end it.
enum class Ending { CallerCancels, OwnTimers, Count };

// The longest chain of waits each operation may meet, from the driver's
// timers, plus a margin for the fake's delays and the wire's latency.
// Every request to the terminal has 5 s for its answer; a cleanup adds its
// own requests. The driver's timers (tcpx_flow_*.cpp):
constexpr int kReq = 5000, kMargin = 4000;
constexpr int kEntryMs = 2000;           // the entry timer the sweep gives card entry
constexpr int kCancelAtMs = 800;         // a caller's cancel of an input that waits for a person
constexpr int kDefaultEntryMs = 150000;  // card entry when the caller gives none (begin)
constexpr int kVegaWaitMs = 150000;      // each of VEGA's packets
constexpr int kRemovalMs = 90000;        // the card's removal after a chip sale
constexpr int kMenuMs = 150000;          // a menu (the card class) on the terminal
constexpr int kConfirmMs = 600000;       // a confirmation on the terminal
constexpr int kPinMs = 150000;           // the cardholder's PIN
constexpr int kAutoInitMs = 600000;      // VEGA's auto-initialisation after a load
//   operation     caller cancels                 own timers
//   open          the open's steps (cancel input, serial, info, contactless,
//                 loadid, session), each 5 s, none with a cleanup
//   swipe         the entry timer, then the cleanup's cancel of the prompt
//                 and of each reader wait
//   chip          the caller's cancel, then      card entry (150 s), VEGA's
//                 the cleanups: the waits,       packet (150 s), its stop,
//                 VEGA's stop (its ACK wait      the removal (90 s) and its
//                 resends until 5 s), the        cancel
//                 removal and its cancel
//   display       its answer
//   confirm       the caller's cancel, then      the request, the
//   card class    the cleanup's cancel and its   cardholder's input (600 s,
//   PIN           answer                         150 s, 150 s), the cancel
//   remove card   the removal request, the prompt and its cancel
//   load          the display, each init-data    the same, with VEGA's
//                 chunk and its answer, the      auto-initialisation run
//                 identifier's delete and save,  out (600 s)
//                 the auto-initialisation
//                 (cancelled when silent)
//   complete      the host's answer, its ACK and VEGA's end (5 s) after
//                 it, each 5 s; the cleanup's stop and the removal
//   start cancel  the stop, its ACK and the card's removal with its cancel
int bound_ms(Op op, Ending ending) {
    const bool own = ending == Ending::OwnTimers;
    switch (op) {
        case Op::Open:
            return 8 * kReq + kMargin;
        case Op::Swipe:
            return kEntryMs + 3 * kReq + kMargin;
        case Op::Chip:
            if (own)
                return kDefaultEntryMs + kVegaWaitMs + 2 * kReq + kRemovalMs + 2 * kReq + kMargin;
            return kEntryMs + kCancelAtMs + 8 * kReq + kMargin;
        case Op::Display:
            return kReq + kMargin;
        case Op::Confirm:
            return (own ? kReq + kConfirmMs : kCancelAtMs) + 2 * kReq + kMargin;
        case Op::CardClass:
            return (own ? kReq + kMenuMs : kCancelAtMs) + 2 * kReq + kMargin;
        case Op::Pin:
            return (own ? kReq + kPinMs : kCancelAtMs) + 2 * kReq + kMargin;
        case Op::RemoveCard:
            return 3 * kReq + kMargin;
        case Op::Load:
            return 12 * kReq + (own ? kAutoInitMs : 0) + kMargin;
        case Op::Complete:
            return 6 * kReq + kMargin;
        case Op::StartCancel:
            return 4 * kReq + kMargin;
        default:
            return 60000;
    }
}

const std::string kPan = "4761739001010010";
const std::string kPinBlock = "0123456789ABCDEF";

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

int64_t now_ms() {
    return sweep::now_ms();
}

// The walk of CI's share: operation, behaviour, step (1, 3 or 5) and ending.
const sweep::Walk kWalk({(int)Op::Count, (int)Beh::Count, 3, (int)Ending::Count});

struct Seed {
    uint32_t n;
    std::mt19937 rng;
    Op op;
    Beh beh;
    int k;  // the step: host frames seen before the behaviour starts
    Ending ending;
    // The unattended terminal, whose reader waits on swipe and insert at
    // once: for half of the swipes that get no card (the last step), so
    // that its own reader wait's cleanup is judged too.
    bool unattended;
    explicit Seed(uint32_t seed) : n(seed), rng(seed) {
        std::vector<int> d = kWalk.draw(seed, rng);
        op = (Op)d[0];
        beh = (Beh)d[1];
        k = 1 + 2 * d[2];
        ending = (Ending)d[3];
        unattended = op == Op::Swipe && k == 5 && d[1] % 2 == 0;
    }
    int draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

struct SweepRig {
    sweep::SimTime clock;  // first: it goes after the loop and the fakes
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<Terminal> term;
    std::unique_ptr<faultlink::Link> link;
    std::vector<std::string> failures;
    Seed &s;

    explicit SweepRig(Seed &seed) : s(seed) {
        loop = J_event_create();
        Terminal::Options o;
        o.seed = s.n;
        o.jitter_ms = 5;
        term = Terminal::pty(o);
        if (!term)
            return;
        term->with_state([&](State &st) {
            st.model = s.unattended ? "iUP250" : "iPP320";
            st.remove_after_ms = 300;
        });
        link = faultlink::Link::pty(term->device_path(), faultlink::Framing::Stx, s.n);
        if (!link)
            return;
        link->set_latency(1 + (int)(s.n % 3));
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_TCPX, link->host_path().c_str(),
                        nullptr, 0);
        if (dev)
            JD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    }
    ~SweepRig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        link.reset();
        term.reset();
        if (loop)
            J_event_destroy(loop);
    }
    bool until(const std::function<bool()> &pred, int ms) { return sweep::until(loop, pred, ms); }
    void fail(const std::string &inv, const std::string &seen) {
        failures.push_back("sweep seed " + std::to_string(s.n) + ": " + inv + ": " + seen + " [" +
                           op_name(s.op) + ", " + beh_name(s.beh) + ", k=" + std::to_string(s.k) +
                           (s.ending == Ending::OwnTimers ? ", own timers" : ", caller cancels") +
                           "]; again alone: QV_SWEEP_FIRST=" + std::to_string(s.n) +
                           " QV_SWEEP_SEEDS=1 jdevices_tcpx_sweep "
                           "--gtest_filter=TcpxSweep.InvariantsHoldForEverySeed");
    }
    // Opens the connection with the driver's open, on a healthy line.
    bool open() {
        harness::Done d;
        char err[128] = "";
        if (JD_open(dev, harness::done_cb, &d, err, sizeof err) != 1)
            return false;
        return until([&] { return d.count() > 0; }, 30000) && d.last() == JD_RESULT_SUCCESS;
    }
    size_t host_frames() const { return link->count(Side::Host); }
};

// Starts the seed's operation; false when it was refused.
bool start_op(SweepRig &r, Op op, Outcome *o, bool late_vega) {
    JD_dev_t *d = r.dev;
    switch (op) {
        case Op::Open: {
            char err[128] = "";
            return JD_open(d, tcpxrig::outcome_cb, o, err, sizeof err) == 1;
        }
        case Op::Swipe:
            // At the last step no card comes: the entry runs out on its
            // timer after its prompt went up, and its cleanup must take the
            // prompt and the reader waits down.
            if (r.s.k != 5)
                r.term->card_event(cards::swipe(kTrack2, kTrack1, r.s.unattended));
            return JD_dev_payment_start(d, JD_TRANTYPE_PURCHASE, 1234,
                                        JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, kEntryMs,
                                        tcpxrig::outcome_cb, status_cb, o) == 1;
        case Op::Chip: {
            std::vector<VegaStep> steps = start_steps(kCallbackTags);
            steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
            // A quiet kernel answers the first k - 1 of VEGA's steps
            // (none, two or four of five) and then nothing.
            if (r.s.beh == Beh::KernelQuiet)
                steps.resize((size_t)(r.s.k - 1));
            r.term->script_transaction(steps);
            r.term->with_state([](State &st) { st.menu = {"001"}; });
            r.term->card_event(cards::insert('0', true));
            return JD_dev_payment_begin(d, JD_TRANTYPE_PURCHASE, 1234,
                                        JD_INTERFACE_MSR | JD_INTERFACE_CONTACT,
                                        tcpxrig::outcome_cb, status_cb, o) == 1;
        }
        case Op::Display:
            return JD_dev_display_string(d, "HELLO", tcpxrig::outcome_cb, o) == 1;
        case Op::Confirm:
            return JD_dev_confirm(d, "TOTAL OK?", tcpxrig::outcome_cb, o) == 1;
        case Op::CardClass:
            // The first entry (credit) chosen: its number and its tag.
            r.term->with_state([](State &st) { st.menu = {"0010001"}; });
            return JD_dev_cardclass(d, JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT,
                                    tcpxrig::outcome_cb, o) == 1;
        case Op::Pin:
            return JD_dev_pin(d, kPan.c_str(), JD_PIN_TYPE_DUKPT, tcpxrig::outcome_cb, o) == 1;
        case Op::RemoveCard:
            r.term->with_state([](State &st) { st.card_in_reader = true; });
            return JD_dev_remove_card(d, tcpxrig::outcome_cb, o) == 1;
        case Op::Load:
            return JD_dev_load(d, 1, tcpxrig::outcome_cb, o) == 1;
        case Op::Complete: {
            // Where the caller cancels, VEGA takes its time over the host's
            // answer (the card asked online), so the cancel lands while the
            // complete waits for VEGA's end and its cleanup must stop VEGA.
            VegaStep step{14, 1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}};
            if (late_vega)
                step.gap_ms = 3000;
            if (r.s.beh != Beh::KernelQuiet)
                r.term->script_step(step);
            return JD_dev_payment_complete(d, "8A023030", tcpxrig::outcome_cb, status_cb, o) == 1;
        }
        case Op::StartCancel:
            return JD_dev_payment_start_cancel(d, tcpxrig::outcome_cb, o) == 1;
        default:
            return false;
    }
}

bool waits_for_a_person(Op op) {
    // What waits long on a silent terminal, for a person's input, VEGA's
    // next packet or VEGA's auto-initialisation: what a caller cancels.
    return op == Op::Confirm || op == Op::CardClass || op == Op::Pin || op == Op::Chip ||
           op == Op::Load || op == Op::Complete;
}

// The load data the load operation sends.
JD_loaddata_t *load_data() {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "F000F0A001", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_CURRENCYCODE, "0840", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "SWEEP-1", 0);
    JD_load_set_emvfield(ld, "A000000003", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
    JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DENY, "0010000000", 0);
    JD_load_add_capk(ld, "A000000003", "92", std::string(2 * 176, 'C').c_str(), "03",
                     "0123456789ABCDEF0123456789ABCDEF01234567");
    return ld;
}

// What the operation needs before the terminal misbehaves: a chip sale
// begun to its GO ONLINE for complete and start cancel, load data.
bool prepare(SweepRig &r, Op op) {
    if (op == Op::Load) {
        JD_load_destroy(r.dev->ld);
        r.dev->ld = load_data();
        return true;
    }
    if (op != Op::Complete && op != Op::StartCancel)
        return true;
    std::vector<VegaStep> steps = start_steps(kCallbackTags);
    steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
    r.term->script_transaction(steps);
    r.term->with_state([](State &st) { st.menu = {"001"}; });
    r.term->card_event(cards::insert('0', true));
    Outcome begun;
    if (JD_dev_payment_begin(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                             JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, tcpxrig::outcome_cb,
                             status_cb, &begun) != 1)
        return false;
    return r.until([&] { return begun.count > 0; }, 20000) && begun.result == JD_RESULT_SUCCESS &&
           JD_tcpx_in_emv(r.dev);
}

void run_seed(Seed &s, std::vector<std::string> *out) {
    SweepRig r(s);
    if (!r.term || !r.link || !r.dev) {
        out->push_back("sweep seed " + std::to_string(s.n) + ": setup: no pseudo-terminal");
        return;
    }
    if (s.op != Op::Open && !r.open()) {
        r.fail("setup", "the open on a healthy line failed");
        out->insert(out->end(), r.failures.begin(), r.failures.end());
        return;
    }
    if (!prepare(r, s.op)) {
        r.fail("setup", "the chip sale to complete did not begin on a healthy line");
        out->insert(out->end(), r.failures.begin(), r.failures.end());
        return;
    }
    // The behaviour, armed before the operation or at its step k.
    bool cancel = false;
    std::function<void()> at_step;
    switch (s.beh) {
        case Beh::Silence:
            at_step = [&] { r.term->arm(Fault{FaultKind::Silence, "*", -1}); };
            // A person's input or VEGA waits long: the caller cancels, or
            // the driver's own timer ends the wait.
            cancel = s.ending == Ending::CallerCancels && waits_for_a_person(s.op);
            break;
        case Beh::Doubled: {
            int gap = s.draw(0, 1) ? 0 : s.draw(5, 60);
            r.term->with_state([&](State &st) { st.double_frames_ms = gap; });
            break;
        }
        case Beh::Stale:
            r.term->send_unasked(Terminal::card_payload(7, 0), 0);
            r.term->send_unasked("50.0", 2);
            break;
        case Beh::NakBurst:
            at_step = [&] { r.term->arm(Fault{FaultKind::Nak, "*", s.draw(1, 3)}); };
            break;
        case Beh::LateAfterCancel:
            // With no caller to cancel, a slow terminal.
            r.term->arm(Fault{FaultKind::Delay, "*", -1, 150});
            cancel = s.ending == Ending::CallerCancels;
            break;
        case Beh::Trickle:
            r.term->arm(Fault{FaultKind::Split, "*", -1, 30});
            break;
        case Beh::OtherReply:
            at_step = [&] { r.term->send_unasked("6U.0", 0); };
            break;
        case Beh::HangUp: {
            faultlink::Rule rule;
            rule.from = Side::Host;
            rule.nth = s.k;
            rule.fault = faultlink::Fault::HangUp;
            rule.ms = 300;
            r.link->add(rule);
            break;
        }
        case Beh::KernelQuiet:
            // Armed in the operation's script; the caller cancels a chip
            // sale or complete that waits on the kernel, or nobody does.
            cancel = s.ending == Ending::CallerCancels && waits_for_a_person(s.op);
            break;
        default:
            break;
    }
    Outcome o;
    size_t base = r.host_frames();
    // What the terminal received before the operation: its cleanups are
    // judged on what came after.
    const int got50 = r.term->received_count("50"), got72 = r.term->received_count("72"),
              got58 = r.term->received_count("58.A0"), gotF0 = r.term->received_count("F0.");
    const size_t cmds0 = card_commands(*r.term).size();
    const int vega2 = count_host(*r.term, 2), vega17 = count_host(*r.term, 17);
    int64_t t0 = now_ms();
    if (!start_op(r, s.op, &o, cancel)) {
        r.fail("start", "the operation was refused");
        out->insert(out->end(), r.failures.begin(), r.failures.end());
        return;
    }
    bool stepped = !at_step;
    int64_t cancel_at = t0 + kCancelAtMs + s.draw(0, 400);
    int limit = bound_ms(s.op, s.ending);
    auto ended = [&] {
        if (!stepped && r.host_frames() >= base + (size_t)s.k) {
            at_step();
            stepped = true;
        }
        return o.count > 0;
    };
    // The caller's cancel at its own time (the loop looks at the predicate
    // only when it is idle, and the clock jumps from timer to timer).
    if (cancel && !r.until(ended, (int)(cancel_at - now_ms()))) {
        JD_cancel(r.dev);
    }
    r.until(ended, (int)(t0 + limit + 30000 - now_ms()));
    int64_t took = now_ms() - t0;
    if (getenv("QV_SWEEP_TIMES"))
        fprintf(stderr, "took %s %s k=%d %s %lld ms %s\n", op_name(s.op), beh_name(s.beh), s.k,
                s.ending == Ending::OwnTimers ? "own" : "cancel", (long long)took,
                JD_result_to_str(o.result));
    // (1) exactly once: a late second end would come within moments.
    r.until([] { return false; }, 150);
    if (o.count != 1)
        r.fail("one end", std::to_string(o.count) + " completions");
    // (2) in time.
    else if (took > limit)
        r.fail("bound", "ended after " + std::to_string(took) + " ms, bound " +
                            std::to_string(limit) + " ms");
    bool ok = o.count == 1 && o.result == JD_RESULT_SUCCESS;
    // (2b) a terminal that answers every request, twice, in pieces, after
    // a few NAKs or slowly, gets the operation done (but the swipe that
    // gets no card).
    bool answers_all = s.beh == Beh::Doubled || s.beh == Beh::Trickle || s.beh == Beh::NakBurst ||
                       (s.beh == Beh::LateAfterCancel && !cancel) ||
                       (s.beh == Beh::KernelQuiet && s.op != Op::Chip && s.op != Op::Complete);
    if (o.count == 1 && !ok && answers_all && !(s.op == Op::Swipe && s.k == 5))
        r.fail("done", std::string("a terminal that answers ended it ") +
                           JD_result_to_str(o.result) + " (" + o.get("error") + ")");
    // (3) a cancelled or failed operation ran its cleanups, seen on the
    // terminal (which answers nothing under silence, but still sees them).
    if (o.count == 1 && !ok && s.beh != Beh::HangUp) {
        r.until([] { return false; }, 200);
        std::vector<std::string> cmds = card_commands(*r.term);
        cmds.erase(cmds.begin(), cmds.begin() + (long)std::min(cmds0, cmds.size()));
        auto sent = [&](const std::string &c) {
            return std::count(cmds.begin(), cmds.end(), c) > 0;
        };
        auto since = [&](const char *prefix, int before) {
            return r.term->received_count(prefix) - before;
        };
        switch (s.op) {
            case Op::Swipe:
                // One reader cancel: of the attended terminal's insert
                // wait, or of the unattended one's hybrid wait.
                if (since("58.A0", got58) > 0 && (since("50", got50) == 0 || !sent("7/18")))
                    r.fail("cleanup", "the card entry's prompt or reader wait left armed");
                break;
            case Op::Chip:
                if (count_host(*r.term, 2) > vega2 && count_host(*r.term, 17) == vega17 &&
                    JD_tcpx_in_emv(r.dev))
                    r.fail("cleanup", "VEGA's transaction left open");
                else if (count_host(*r.term, 2) == vega2 && since("58.A0", got58) > 0 &&
                         since("50", got50) == 0)
                    r.fail("cleanup", "the card entry's prompt left up");
                break;
            case Op::Complete:
            case Op::StartCancel:
                if (JD_tcpx_in_emv(r.dev) || count_host(*r.term, 17) == vega17)
                    r.fail("cleanup", "VEGA's transaction not stopped");
                break;
            // An input the caller cancelled, or that the driver's timer
            // ended, is taken down (the fake's terminal never ends one itself).
            case Op::Confirm:
            case Op::CardClass:
                if ((o.result == JD_RESULT_CANCEL || o.result == JD_RESULT_TIMEOUT) &&
                    since("50", got50) == 0)
                    r.fail("cleanup", "the cancelled or timed-out input left up");
                break;
            case Op::Pin:
                if ((o.result == JD_RESULT_CANCEL || o.result == JD_RESULT_TIMEOUT) &&
                    since("72", got72) == 0)
                    r.fail("cleanup", "the cancelled or timed-out PIN entry left up");
                break;
            case Op::RemoveCard:
                if (o.result != JD_RESULT_SUCCESS && !sent("7/18") && since("F0.", gotF0) > 0)
                    r.fail("cleanup", "the removal wait left armed");
                break;
            default:
                break;
        }
    }
    // (4) idle afterwards, and a swiped sale on the healed link is approved.
    r.link->heal();
    r.term->clear_faults();
    r.term->with_state([](State &st) {
        st.double_frames_ms = -1;
        st.card_in_reader = false;
        st.cards.clear();
    });
    if (s.op == Op::Chip && o.result == JD_RESULT_SUCCESS) {
        // The approved chip sale is completed, as the service does.
        r.term->script_step({14, 1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}});
        Outcome done;
        if (JD_dev_payment_complete(r.dev, "8A023030", tcpxrig::outcome_cb, status_cb, &done) !=
                1 ||
            !r.until([&] { return done.count > 0; }, 20000) || done.result != JD_RESULT_SUCCESS)
            r.fail("idle", "the approved chip sale did not complete");
    }
    r.term->with_state([](State &st) { st.card_in_reader = false; });
    // A line that dropped leaves the device to be opened again (the core
    // refuses every operation until then); the open clears the context.
    bool dropped = o.result == JD_RESULT_DEVICE_DISCONNECTED || r.link->hangups() > 0;
    if (JD_tcpx_in_emv(r.dev) && !dropped)
        r.fail("idle", "in-EMV flag left set");
    if (getenv("QV_SWEEP_DUMP")) {
        char *l = JD_dev_logging_get_buffer(r.dev);
        fprintf(stderr, "%s\n", l ? l : "");
        free(l);
    }
    // A line that dropped, or an open that failed, is opened again.
    if (o.result == JD_RESULT_DEVICE_DISCONNECTED || r.link->hangups() > 0 ||
        (s.op == Op::Open && o.result != JD_RESULT_SUCCESS)) {
        r.until([] { return false; }, 500);
        if (!r.open())
            r.fail("idle", "the device did not open again on the healed line");
        else if (JD_tcpx_in_emv(r.dev))
            r.fail("idle", "in-EMV flag left set after the open");
    }
    r.until([] { return false; }, 100);
    r.term->card_event(cards::swipe(kTrack2, kTrack1, s.unattended));
    Outcome sale;
    if (JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                             JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, 10000, tcpxrig::outcome_cb,
                             status_cb, &sale) != 1) {
        r.fail("idle", "the next sale was refused");
    } else {
        r.until([&] { return sale.count > 0; }, 30000);
        if (sale.result != JD_RESULT_SUCCESS ||
            sale.get("trackdata") != "%" + kTrack1 + "?;" + kTrack2 + "?")
            r.fail("idle", std::string("the next swiped sale ended ") +
                               JD_result_to_str(sale.result) + " (" + sale.get("error") + ")");
    }
    // (5) no card data in the device log.
    char *log = JD_dev_logging_get_buffer(r.dev);
    std::string text = log ? log : "";
    free(log);
    if (text.find(kPan) != std::string::npos || text.find(kPinBlock) != std::string::npos ||
        text.find(kTrack2) != std::string::npos)
        r.fail("log", "card data in the device log");
    out->insert(out->end(), r.failures.begin(), r.failures.end());
}

TEST(TcpxSweep, InvariantsHoldForEverySeed) {
    JD_init();
    int first = env_int("QV_SWEEP_FIRST", 1);
    int seeds = env_int("QV_SWEEP_SEEDS", (int)kWalk.combos());
    std::vector<std::string> failures;
    for (int n = first; n < first + seeds; n++) {
        Seed s((uint32_t)n);
        std::vector<std::string> f;
        run_seed(s, &f);
        for (const std::string &line : f) printf("%s\n", line.c_str());
        failures.insert(failures.end(), f.begin(), f.end());
    }
    JD_deinit();
    EXPECT_TRUE(failures.empty()) << failures.size() << " invariant failures in seeds " << first
                                  << " to " << first + seeds - 1;
}

}  // namespace
