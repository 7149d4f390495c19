// The XPI invariant sweep: seeded runs of one operation each, with one
// terminal misbehaviour drawn per seed, through the fault link between the
// device object and the fake terminal. What is checked holds for every run,
// whatever the outcome: the operation ends exactly once, within the bound
// its timer chain allows, the cleanup its end calls for went out (judged
// from the link's record since the operation began, and on the terminal
// wherever the stop reached it), no transaction or armed request outlives
// it, a swiped sale on the same device object is approved afterwards, and
// no card data reaches the device's log.
//
// CI's seeds are a walk over operation x behaviour x cancel point, each
// combination once, cut in shares that run side by side (XpiSweep.Invariants
// is the first, Ci/XpiSweepShare.Walk/N the rest); seeds past the walk draw
// at random. QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS name any seeds
// for XpiSweep.Invariants; every seed has its own fake and link and draws
// only from its own std::mt19937.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/jd_messaging.h"
#include "faultlink.h"
#include "jdevices/jd_log.h"
#include "sweep_support/sim_sweep.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;
using faultlink::Fault;
using faultlink::Side;

enum class Op {
    Swipe,
    ChipStart,
    ChipBegin,
    ChipContinue,
    ChipComplete,
    Keyed,
    Pin,
    Confirm,
    List,
    Display,
    Count
};
const char *const kOpNames[] = {"swipe",         "chip start", "chip begin", "chip continue",
                                "chip complete", "keyed",      "PIN",        "confirm",
                                "list",          "display"};

enum class Beh {
    None,
    Silence,
    Doubled,
    Stale,
    NakBurst,
    LateAfterCancel,
    Trickle,
    OtherReply,
    HangUp,
    TwoInOneRead,
    LateAck,
    Count
};
const char *const kBehNames[] = {"none",
                                 "silence from step k",
                                 "every frame doubled",
                                 "stale frame before arming",
                                 "NAK burst",
                                 "late answer after a cancel",
                                 "bytes trickled",
                                 "reply to another request",
                                 "hang-up",
                                 "frame k twice in one read",
                                 "link ACK of frame k late"};

// ---- the clock the sweep waits on
//
// Each seed runs on the simulated clock: it stands still while the driver,
// the fake or the link has work and jumps to the next due timer when none
// has, so the driver's 150 s card waits run out in full in milliseconds and
// a seed replays the same whatever the machine's load. Every wait of the
// sweep is on it (SeedRun::until and pass, sweep::now_ms()). On the real
// clock (kSimulatedClock false) a terminal that holds a cardholder prompt
// would keep a seed for the driver's full card wait, so the caller gives
// up on such a wait after kRealClockPatienceMs instead.
constexpr bool kSimulatedClock = true;
constexpr int kRealClockPatienceMs = 6000;

// ---- the driver's timer chains
//
// The link: a frame without an answer is followed by a NAK after 1 s, at
// most three times, all inside the step's own timer; a step is a command
// with its operation timer (the ACK and the reply both count against it).
constexpr int kStepMs = 5000;
constexpr int kCardWaitMs = 150000;
// Chip start's own card wait (the payment start timeout) is short, so the
// driver's C30 timer ends the silent seeds by itself on either clock.
constexpr int64_t kChipWaitMs = 1800;

enum class Cleanup {
    None,    // nothing to take down
    Cancel,  // "Cancel": after a cancel or a timeout, S00200 (5 s) then S01
    Emv,     // "EMV state cleanup": after any failed end, S002 (5 s)
};

struct OpRow {
    Op op;
    const char *command;  // the card request or prompt the terminal holds
    int wait_ms;          // every timer of the operation's own steps, one after the other
    Cleanup cleanup;
    bool long_wait;  // waits on the cardholder for minutes
    const char *chain;
};
// clang-format off
const OpRow kOps[] = {
    {Op::Swipe, "S20", kCardWaitMs, Cleanup::Cancel, true, "S20 150 s card wait"},
    {Op::ChipStart, "C30", 3 * kStepMs + kChipWaitMs, Cleanup::Emv, false,
     "reset S00211 5 s + S01 5 s, D30 5 s, C30 the payment's card wait"},
    {Op::ChipBegin, "C30", 3 * kStepMs + kCardWaitMs + kCardWaitMs + kStepMs, Cleanup::Emv, true,
     "reset S00211 5 s + S01 5 s, D30 5 s, C30 150 s, then C32 150 s + C36 5 s"},
    {Op::ChipContinue, "C32", kCardWaitMs + kStepMs, Cleanup::Emv, true,
     "C32 150 s (the PIN on the pad), C36 5 s"},
    {Op::ChipComplete, "C34", kStepMs, Cleanup::Emv, false, "C34 5 s (no issuer script)"},
    {Op::Keyed, "S16", kCardWaitMs, Cleanup::Cancel, true, "S16 150 s"},
    {Op::Pin, "Z62", kCardWaitMs, Cleanup::Cancel, true, "Z62 150 s"},
    {Op::Confirm, "S11", 600000, Cleanup::Cancel, true, "S11 600 s"},
    {Op::List, "S13", kCardWaitMs, Cleanup::Cancel, true, "S13 150 s"},
    {Op::Display, "S14", kCardWaitMs, Cleanup::None, true, "S14 150 s for its ACK"},
};
// clang-format on
// The cleanup chains: "Cancel" is S00200 under one 5 s timer for its ACK
// and the prompt's own answer, then S01 with none; the EMV state cleanup
// is the clear screen S002 with its 5 s.
int cleanup_ms(Cleanup c) {
    return c == Cleanup::None ? 0 : kStepMs;
}
// What the loop and the fake add to a chain: on a simulated clock only the
// fake's answer delays (tens of ms a frame); on the real clock a loaded
// machine besides.
constexpr int kSlackMs = kSimulatedClock ? 1000 : 4000;

// The bound of one run: the operation's own chain, or, when the caller
// cancelled first, the cancel's moment; then the cleanup chain.
int bound_ms(const OpRow &row, int cancelled_at) {
    int own = row.wait_ms;
    int until = cancelled_at >= 0 ? std::min(own, cancelled_at) : own;
    return until + cleanup_ms(row.cleanup) + kSlackMs;
}

// Seeds whose case lands on a driver fault another branch mends: out of
// CI's share until it is merged.
const std::vector<uint64_t> kKnownFaultsUntilMerged = {};  // none met by the walk

const char *const kSecrets[] = {"4761739001010010", "5413330089020011", "29121011000",
                                "0123456789ABCDEF", "4111111111111111"};
// The card the next sale swipes: another than the one before it, so a late
// answer of the operation under test cannot pass for the next sale's card.
const char *const kNextTrack1 = "%B4111111111111111^NEXT/CARD^29121011000?";
const char *const kNextTrack2 = ";4111111111111111=29121011000?";

// The walk: CI's seeds go through every operation x behaviour x cancel
// point once (the step k turns with them); later seeds draw at random.
constexpr int kOpCount = (int)Op::Count, kBehCount = (int)Beh::Count, kCancelPoints = 2;
constexpr uint64_t kWalk = (uint64_t)kOpCount * kBehCount * kCancelPoints;
constexpr int kShards = 8;

struct Seed {
    uint64_t n;
    std::mt19937 rng;
    Op op;
    Beh beh;
    int k;          // the step: the kth host frame of the operation
    int cancel_at;  // 0: the operation ends on its own (or at the caller's patience)
    bool hold;      // the cardholder does not answer the prompt
    int ms;         // how long the behaviour lasts, where it has a length
    explicit Seed(uint64_t seed) : n(seed), rng((uint32_t)seed) {
        if (seed >= 1 && seed <= kWalk) {
            uint64_t i = seed - 1;
            op = (Op)(i % kOpCount);
            beh = (Beh)(i / kOpCount % kBehCount);
            bool cancel = i / (kOpCount * kBehCount) % kCancelPoints == 1;
            k = 1 + (int)(i / kOpCount % 3);
            cancel_at = cancel ? k : 0;
            rng();
            hold = (i / 2) % 2 == 0;
        } else {
            op = (Op)(rng() % (unsigned)Op::Count);
            beh = (Beh)(rng() % (unsigned)Beh::Count);
            k = 1 + (int)(rng() % 3);
            cancel_at = rng() % 3 == 0 ? k : 0;
            hold = rng() % 2 == 0;
        }
        // Short silences end inside the link's resends, so the terminal
        // sees what the driver sent after them; long ones outlast them.
        ms = rng() % 2 ? 200 + (int)(rng() % 1500) : 0;
        if (beh == Beh::LateAfterCancel) {
            cancel_at = 1;
            hold = false;
        }
    }
    std::string what() const {
        return std::string(kOpNames[(int)op]) + ", " + kBehNames[(int)beh] +
               ", k=" + std::to_string(k) + (cancel_at ? ", cancel" : "") + (hold ? ", held" : "") +
               (ms ? ", " + std::to_string(ms) + " ms" : "");
    }
};

std::string program() {
    std::vector<std::string> argv = ::testing::internal::GetArgvs();
    return argv.empty() ? "jdevices_xpi_sweep" : argv[0];
}

uint64_t env(const char *name, uint64_t dflt) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : dflt;
}

struct SeedRun {
    // First, so that it goes after the loop, the fake and the link.
    std::optional<sweep::SimTime> clock;
    Seed s;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<fakexpi::Terminal> term;
    std::unique_ptr<faultlink::Link> link;
    std::vector<std::string> failures;

    explicit SeedRun(uint64_t n) : s(n) {
        if (kSimulatedClock)
            clock.emplace();
    }
    ~SeedRun() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        link.reset();
        term.reset();
        if (loop)
            J_event_destroy(loop);
    }

    void fail(const std::string &invariant, const std::string &seen) {
        failures.push_back(invariant + ": " + seen);
    }

    bool until(const std::function<bool()> &pred, int ms) { return sweep::until(loop, pred, ms); }
    void pass(int ms) { sweep::pass(loop, ms); }

    bool setup() {
        fakexpi::Terminal::Options o;
        o.seed = (uint32_t)(s.n * 2654435761u);
        o.answer_ms = 5;
        o.jitter_ms = 20;
        o.split_gap_ms = 20;
        // The driver's loop first: the fake and the link join its clock.
        loop = J_event_create();
        term = fakexpi::Terminal::pty(o);
        if (!term)
            return why("the fake did not start");
        link = faultlink::Link::pty(term->device_path(), faultlink::Framing::Stx, s.n);
        if (!link)
            return why("the link did not start");
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0", 0);
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_VERIFONE_VX, link->host_path().c_str(),
                        ld, 0);
        JD_load_destroy(ld);
        if (!dev)
            return why("no device object");
        JD_dev_logging_enable_buffer(dev, 0xFFFF, 0, 0);
        return open() || why("the first open failed: " + open_said);
    }

    // What the last open that failed said.
    std::string open_said;
    bool why(const std::string &what) {
        setup_failed = what;
        return false;
    }
    std::string setup_failed;

    bool open() {
        Outcome o;
        char err[128] = "";
        if (JD_open(dev, outcome_cb, &o, err, sizeof err) != 1) {
            open_said = std::string("refused: ") + err;
            return false;
        }
        bool ended = until([&] { return o.count > 0; }, 20000);
        if (ended && o.result == JD_RESULT_SUCCESS)
            return true;
        open_said = ended ? "ended with " + std::to_string(o.result) + " " + o.get("error")
                          : "no end in 20 s";
        return false;
    }

    int start(Op op, Outcome *o) {
        switch (op) {
            case Op::Swipe:
                return JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 1234, JD_INTERFACE_MSR, -1,
                                            outcome_cb, nullptr, o);
            case Op::ChipStart:
                return JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 1000, 7, kChipWaitMs,
                                            outcome_cb, nullptr, o);
            case Op::ChipBegin:
                return JD_dev_payment_begin(dev, JD_TRANTYPE_PURCHASE, 1000, 7, outcome_cb, nullptr,
                                            o);
            case Op::ChipContinue:
                return JD_dev_payment_continue(dev, 1000, 0, outcome_cb, nullptr, o);
            case Op::ChipComplete:
                return JD_dev_payment_complete(dev, "8A023030", outcome_cb, nullptr, o);
            case Op::Keyed:
                return JD_dev_keyed(dev, JD_TRANTYPE_PURCHASE, 1000, 0, outcome_cb, o);
            case Op::Pin:
                return JD_dev_pin(dev, "4761739001010010", (JD_pin_type_t)1, outcome_cb, o);
            case Op::Confirm:
                return JD_dev_confirm(dev, "TOTAL OK?", outcome_cb, o);
            case Op::List:
                return JD_dev_cardclass(dev, 3, outcome_cb, o);
            case Op::Display:
                return JD_dev_display_string(dev, "PLEASE WAIT", outcome_cb, o);
            default:
                return 0;
        }
    }

    // Runs an operation with nothing wrong: the chip steps before the one under test.
    bool clean(Op op) {
        Outcome o;
        if (start(op, &o) != 1)
            return false;
        return until([&] { return o.count > 0; }, 20000) && o.result == JD_RESULT_SUCCESS;
    }

    void arm_behaviour(const OpRow &row) {
        auto rule = [](Side from, int nth, Fault f, int ms) {
            faultlink::Rule r;
            r.from = from;
            r.nth = nth;
            r.fault = f;
            r.ms = ms;
            return r;
        };
        switch (s.beh) {
            case Beh::Silence:
                link->add(rule(Side::Host, s.k, Fault::Silence, s.ms));
                break;
            case Beh::Doubled:
                for (int i = 1; i <= 16; i++)
                    link->add(rule(Side::Device, i, Fault::Double, 2 + (int)(s.rng() % 30)));
                break;
            case Beh::TwoInOneRead:
                // The copy rides in the same write: the driver's reader
                // meets two whole frames in one read.
                link->add(rule(Side::Device, s.k, Fault::Double, 0));
                break;
            case Beh::LateAck:
                // The host's frame reaches the terminal after the link's
                // 1 s no-answer wait, so its ACK comes after a NAK (and the
                // copies behind it wait too).
                link->add(rule(Side::Host, s.k, Fault::Delay, 1100 + (int)(s.rng() % 900)));
                break;
            case Beh::Stale: {
                const std::string stale = std::string("00;5413330089020011=2512?") + FS +
                                          "%B5413330089020011^OLD^2512?" + FS + "x" + FS + "0";
                // In the driver's link before the operation starts: the
                // terminal's ACK count is no sign of that, as the ACK of the
                // operation before's last answer may still be on its way.
                term->send_frame(stale);
                if (!until([&] { return JD_messaging_has_read_messages(dev) != 0; }, 5000))
                    fail("setup", "the stale frame never reached the driver");
                // A chip request is the operation's fourth exchange: an old
                // chip answer the terminal wrote together with the card
                // prompt's answer is read with it, so it sits in the
                // driver's link as the request goes out.
                if (std::string(row.command) == "C30") {
                    faultlink::Rule r = rule(Side::Device, 1, Fault::Behind, 0);
                    r.match = "D3000";
                    r.payload = std::string("C3100") + std::string("\x00\x0E", 2) +
                                std::string("\x5A\x08\x54\x13\x33\x00\x89\x02\x00\x11", 10) +
                                std::string("\x9F\x39\x01\x05", 4);
                    link->add(r);
                }
                break;
            }
            case Beh::NakBurst:
                link->add(rule(Side::Host, s.k, Fault::NakStorm, 60 + (int)(s.rng() % 150)));
                break;
            case Beh::LateAfterCancel:
                link->add(rule(Side::Device, 1, Fault::Delay, 500 + (int)(s.rng() % 800)));
                break;
            case Beh::Trickle: {
                fakexpi::Fault f;
                f.kind = fakexpi::FaultKind::Split;
                f.command = "";
                f.count = -1;
                f.offsets = {1, 3, 6, 10, 15, 21, 28, 36, 45};
                term->arm(f);
                break;
            }
            case Beh::OtherReply: {
                static const char *const kOthers[] = {"E01NOE", "D3000", "C2500", "E1400KEY"};
                fakexpi::Fault f;
                f.kind = fakexpi::FaultKind::Reply;
                f.command = row.command;
                f.payload = kOthers[s.rng() % 4];
                term->arm(f);
                break;
            }
            case Beh::HangUp:
                link->add(rule(Side::Host, s.k, Fault::HangUp, 300));
                break;
            default:
                break;
        }
    }

    // The host's commands since the operation began, as the link saw them
    // (also those a silence or a storm kept from the terminal); reached:
    // only those it passed on.
    std::vector<std::string> sent_since(size_t from, bool reached = false) const {
        std::vector<std::string> out;
        std::vector<faultlink::Frame> all = link->frames();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].from == Side::Host && all[i].kind == faultlink::Frame::Data &&
                (!reached || all[i].forwarded))
                out.push_back(name_of(all[i].payload));
        return out;
    }
    // Whether the device's trace shows a state entered since the last
    // operation began (the one judged: nothing has run after it yet).
    bool ran_since_start(const char *state) const {
        std::string text = log_text();
        size_t from = text.rfind("OP START (1): ");
        return from != std::string::npos && text.find(state, from) != std::string::npos;
    }
    std::string log_text() const {
        char *log = JD_dev_logging_get_buffer(dev);
        std::string text = log ? log : "";
        free(log);
        return text;
    }

    // QV_SWEEP_TRACE: a failing seed prints the link's transcript and the
    // device's log, also when it fails before the operation under test.
    void go() {
        run();
        if (failures.empty() || !getenv("QV_SWEEP_TRACE"))
            return;
        if (link)
            for (const std::string &line : link->transcript()) printf("link %s\n", line.c_str());
        if (dev)
            printf("%s\n", log_text().c_str());
    }

    void run() {
        const OpRow &row = kOps[(int)s.op];
        if (!setup()) {
            fail("setup", setup_failed);
            return;
        }
        // The chip steps that come before the one under test, clean.
        if (s.op == Op::ChipContinue || s.op == Op::ChipComplete) {
            if (!clean(Op::ChipStart)) {
                fail("setup", "the clean chip start failed");
                return;
            }
        }
        if (s.op == Op::ChipComplete && !clean(Op::ChipContinue)) {
            fail("setup", "the clean chip continue failed");
            return;
        }
        if (s.hold)
            term->with_state([&](fakexpi::State &st) {
                for (int i = 0; i < 8; i++) st.answers[row.command].push_back(holds());
            });
        arm_behaviour(row);

        size_t base = link->count(Side::Host);
        size_t base_frames = link->frames().size();
        size_t marked = term->received().size();
        Outcome o;
        const int64_t t0 = sweep::now_ms();
        auto elapsed = [&] { return (int)(sweep::now_ms() - t0); };
        if (start(s.op, &o) != 1) {
            fail("started", "the slot refused the operation");
            return;
        }
        int cancelled_at = -1;
        const bool patience = !kSimulatedClock && row.long_wait;
        until(
            [&] {
                if (o.count > 0)
                    return true;
                if (cancelled_at < 0 &&
                    ((s.cancel_at && link->count(Side::Host) >= base + s.cancel_at) ||
                     (patience && elapsed() >= kRealClockPatienceMs))) {
                    cancelled_at = elapsed();
                    JD_cancel(dev);
                }
                return false;
            },
            bound_ms(row, patience ? kRealClockPatienceMs : -1) + 30000);
        int took = elapsed();
        const int bound = bound_ms(row, cancelled_at);
        // (1) exactly once, also after a while.
        pass(300);
        if (o.count != 1)
            fail("ends exactly once", std::to_string(o.count) + " completions");
        // (2) within the bound.
        if (took > bound)
            fail("ends within the bound", std::to_string(took) + " ms, bound " +
                                              std::to_string(bound) + " ms (" + row.chain + ")");
        if (o.count == 0)
            return;
        judge_cleanups(row, o.result, base_frames, marked);
        // A frame from before the operation is no answer to it: the stale
        // card must not come back as this operation's card.
        for (const auto &kv : o.kvs)
            if (kv.second.find("5413330089020011") != std::string::npos ||
                kv.second.find("^OLD^") != std::string::npos)
                fail("no stale frame taken",
                     "the result's " + kv.first + " holds the card of a frame sent before it");

        // A chip read that succeeds carries the card the fake read for it.
        if ((s.op == Op::ChipStart || s.op == Op::ChipBegin) && o.result == JD_RESULT_SUCCESS &&
            o.get("icc").find("5A084761739001010010") == std::string::npos)
            fail("the chip card read taken", "the chip data is not the card the fake read");
        // A swipe that succeeds carries the card the fake swiped for it.
        if (s.op == Op::Swipe && o.result == JD_RESULT_SUCCESS &&
            o.get("trackdata").find("4761739001010010") == std::string::npos)
            fail("the swiped card taken", "the swipe's track is not the card the fake swiped");

        // (4) nothing of the operation outlives it. A cut line runs no
        // cleanup, so its EMV context stays until the next payment's entry
        // clears it.
        const bool failed = o.result != JD_RESULT_SUCCESS;
        if ((failed || s.op == Op::ChipComplete) && o.result != JD_RESULT_DEVICE_DISCONNECTED &&
            (dev->params->has(JD_XPI_KEY_EMV_TAGS) || dev->params->has(JD_XPI_KEY_EMV_CLESS)))
            fail("no transaction left", "EMV context kept after " + std::to_string(o.result));
        if (dev->params->has(JD_XPI_KEY_CANCEL_SENT) ||
            dev->params->has(JD_XPI_KEY_CANCEL_ANSWERED))
            fail("no armed request left", "the cancel cleanup's marks outlived the operation");
        if (dev->fan && dev->fan->unwrapper != JD_xpi_unwrapper)
            fail("link restored", "download framing left in place");

        link->heal();
        term->clear_faults();
        term->with_state([](fakexpi::State &st) {
            st.answers.clear();
            st.track1 = kNextTrack1;
            st.track2 = kNextTrack2;
        });
        pass(200);
        bool reopened = dev->open;
        for (int i = 0; i < 5 && !reopened; i++) {
            reopened = open();
            if (!reopened)
                pass(1000);  // a cut line comes back after a while
        }
        if (!reopened) {
            fail("next sale approved", "the device could not be opened again");
            return;
        }
        // A line cut under the operation took its cleanup with it: the open
        // that follows takes the prompt down instead.
        if (s.beh == Beh::HangUp && !until([&] { return term->state().held.empty(); }, 3000))
            fail("terminal at rest", std::string("after the open that followed a hang-up the "
                                                 "terminal still holds ") +
                                         term->state().held);
        Outcome sale;
        if (JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 500, JD_INTERFACE_MSR, -1, outcome_cb,
                                 nullptr, &sale) != 1) {
            fail("next sale approved", "the swipe was refused");
        } else if (!until([&] { return sale.count > 0; }, 20000) ||
                   sale.result != JD_RESULT_SUCCESS) {
            fail("next sale approved",
                 "ended with " + std::to_string(sale.result) + " " + sale.get("error"));
        } else if (sale.get("trackdata").find("4111111111111111") == std::string::npos) {
            fail("next sale approved",
                 "its track is not the card swiped for it (an earlier "
                 "answer was taken)");
        }

        // The link gives up on a frame the terminal leaves unanswered: at
        // most three NAKs after its no-answer waits, and at most three
        // copies of the frame for the terminal's NAKs, with nothing from
        // the terminal reaching the host between.
        {
            int naks = 0, copies = 0;
            std::string last;
            for (const faultlink::Frame &f : link->frames()) {
                if (f.from == Side::Device) {
                    if (f.forwarded)
                        naks = copies = 0, last.clear();
                    continue;
                }
                if (f.kind == faultlink::Frame::Nak)
                    naks++;
                else if (f.kind == faultlink::Frame::Data && !last.empty() && f.bytes == last)
                    copies++;
                else if (f.kind == faultlink::Frame::Data)
                    naks = copies = 0, last = f.bytes;
                if (naks > 3 || copies > 3) {
                    fail("resends end",
                         "more than three resends of " + name_of(last) + " with no answer between");
                    break;
                }
            }
        }

        // (5) no card data in the device's log.
        char *log = JD_dev_logging_get_buffer(dev);
        std::string text = log ? log : "";
        free(log);
        for (const char *secret : kSecrets)
            if (text.find(secret) != std::string::npos)
                fail("no card data in the log",
                     std::string("found ") + std::string(secret).substr(0, 4) + "...");
    }

    // (3) The cleanups, judged from what the host sent since the operation
    // began and from the terminal wherever the stop reached it. The stop is
    // required from the end's kind alone: the cancel cleanup after a cancel
    // or timeout of a prompt that went out, the EMV state cleanup after any
    // failed end of a chip step that began (and after payment complete
    // always); a cut line ends with no cleanup at all. A line held by the
    // fault may keep the stop in the driver's queue behind the frame it
    // still owes an answer for: there the cleanup's own sending state, in
    // the device's trace, is the proof that it ran.
    void judge_cleanups(const OpRow &row, JD_result_t result, size_t base_frames, size_t marked) {
        const std::vector<std::string> sent = sent_since(base_frames);
        const std::vector<std::string> reached = sent_since(base_frames, true);
        auto has = [](const std::vector<std::string> &v, const std::string &c) {
            return std::find(v.begin(), v.end(), c) != v.end();
        };
        const bool disconnected = result == JD_RESULT_DEVICE_DISCONNECTED;
        const bool ended_by_reset = result == JD_RESULT_CANCEL || result == JD_RESULT_TIMEOUT;
        const bool chip_entered =
            (s.op != Op::ChipStart && s.op != Op::ChipBegin) || has(sent, "D30");
        const char *stop = nullptr, *state = nullptr;
        if (row.cleanup == Cleanup::Cancel && ended_by_reset && has(sent, row.command)) {
            stop = "S00200";
            state = "State: Sending cancel";
        }
        if (row.cleanup == Cleanup::Emv && chip_entered && !disconnected &&
            (result != JD_RESULT_SUCCESS || s.op == Op::ChipComplete)) {
            stop = "S002";
            state = "State: Clearing screen";
        }
        const std::string how = "after " + std::to_string(result);
        const bool line_held =
            s.beh == Beh::Silence || s.beh == Beh::HangUp || s.beh == Beh::NakBurst;
        if (stop && !has(sent, stop) && !(line_held && ran_since_start(state)))
            fail("cleanups ran", std::string(stop) + " was not sent " + how);
        if (s.op == Op::Display || disconnected || (stop && !has(reached, stop)))
            return;
        // The terminal's side: what the stop reached is taken down, and
        // an operation that ended with no stop owed left no prompt up.
        if (!until([&] { return term->state().held.empty(); }, 3000))
            fail("terminal at rest", "the terminal still holds " + term->state().held + " " + how);
        if (!stop)
            return;
        std::vector<std::string> got;
        for (const std::string &p : term->received()) got.push_back(name_of(p));
        got.erase(got.begin(), got.begin() + (long)std::min(marked, got.size()));
        if (!has(got, stop))
            fail("cleanups ran", std::string("the terminal never got ") + stop + " " + how);
        if (!until(
                [&] {
                    std::string sc = term->state().screen;
                    return sc.empty() || sc == "idle";
                },
                3000))
            fail("terminal at rest", "the screen still shows " + term->state().screen + " " + how);
    }
};

bool known_fault(uint64_t n) {
    for (uint64_t k : kKnownFaultsUntilMerged)
        if (k == n)
            return true;
    return false;
}

// Runs seeds first .. first + count - 1; answers how many failed.
size_t run_seeds(uint64_t first, uint64_t count, bool ci) {
    JD_init();
    size_t failing = 0;
    for (uint64_t n = first; n < first + count; n++) {
        if (ci && known_fault(n))
            continue;
        std::vector<std::string> failures;
        std::string what;
        {
            SeedRun run(n);
            what = run.s.what();
            run.go();
            failures = run.failures;
        }
        for (const std::string &f : failures)
            printf(
                "sweep seed %llu: %s [%s]; again alone: QV_SWEEP_FIRST=%llu QV_SWEEP_SEEDS=1 %s "
                "--gtest_filter=XpiSweep.Invariants\n",
                (unsigned long long)n, f.c_str(), what.c_str(), (unsigned long long)n,
                program().c_str());
        fflush(stdout);
        failing += !failures.empty();
    }
    JD_deinit();
    return failing;
}

constexpr uint64_t kShardSeeds = (kWalk + kShards - 1) / kShards;

// QV_SWEEP_FIRST / QV_SWEEP_SEEDS (scripts/sweep) pick any seeds; without
// them this is the walk's first share of CI's seeds.
TEST(XpiSweep, Invariants) {
    const bool ci = !getenv("QV_SWEEP_SEEDS");
    const uint64_t first = env("QV_SWEEP_FIRST", 1), count = env("QV_SWEEP_SEEDS", kShardSeeds);
    size_t failing = run_seeds(first, count, ci);
    EXPECT_EQ(failing, 0u) << failing << " of " << count << " seeds failed";
}

// The rest of the walk, a share a test, so CI runs them side by side.
class XpiSweepShare : public ::testing::TestWithParam<int> {};
TEST_P(XpiSweepShare, Walk) {
    const uint64_t first = 1 + (uint64_t)GetParam() * kShardSeeds;
    const uint64_t count = std::min(kShardSeeds, kWalk + 1 - first);
    size_t failing = run_seeds(first, count, true);
    EXPECT_EQ(failing, 0u) << failing << " of " << count << " seeds failed";
}
INSTANTIATE_TEST_SUITE_P(Ci, XpiSweepShare, ::testing::Range(1, kShards));

}  // namespace
