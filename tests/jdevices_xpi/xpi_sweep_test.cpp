// The XPI invariant sweep: seeded runs of one operation each, with one
// terminal misbehaviour drawn per seed, through the fault link between the
// device object and the fake terminal. What is checked holds for every run,
// whatever the outcome: the operation ends exactly once, within the bound
// the terminal's timers allow, a cancelled or failed card request is
// stopped on the terminal, no transaction or armed request outlives it, a
// swiped sale on the same device object is approved afterwards, and no
// card data reaches the device's log.
//
// QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS (default the CI share) name
// the seeds; every seed has its own fake and link and draws only from its
// own std::mt19937.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "faultlink.h"
#include "jdevices/jd_log.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;
using faultlink::Fault;
using faultlink::Side;

constexpr int kCiSeeds = 12;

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
    Count
};
const char *const kBehNames[] = {
    "none",      "silence from step k",        "every frame doubled", "stale frame before arming",
    "NAK burst", "late answer after a cancel", "bytes trickled",      "reply to another request",
    "hang-up"};

// The caller gives up on an operation that has not ended by then (the
// service's own limit on a card wait or prompt): the terminal's waits for a
// cardholder are 150 s, far past a sweep.
constexpr int kDeadlineMs = 2500;
// The link: a frame without an answer is followed by a NAK after 1 s, at
// most three times, before the step's own timer decides.
constexpr int kLinkMs = 3000;
// Room for a loaded machine.
constexpr int kMarginMs = 4000;

struct OpRow {
    Op op;
    const char *command;  // the card request or prompt the terminal holds
    int cleanup_ms;       // the cleanup chain after a cancel or failure
    const char *why;
};
// clang-format off
const OpRow kOps[] = {
    {Op::Swipe, "S20", 6000, "Cancel cleanup: S00200 with its 5 s, then S01 and 1 s for its ACK"},
    {Op::ChipStart, "C30", 5000, "EMV state cleanup: the clear screen S002 with its 5 s"},
    {Op::ChipBegin, "C30", 5000, "EMV state cleanup of start or continue, S002 with its 5 s"},
    {Op::ChipContinue, "C32", 5000, "EMV state cleanup: S002 with its 5 s"},
    {Op::ChipComplete, "C34", 5000, "EMV state cleanup, on success too: S002 with its 5 s"},
    {Op::Keyed, "S16", 6000, "Cancel cleanup, as the swipe's"},
    {Op::Pin, "Z62", 6000, "Cancel cleanup, as the swipe's"},
    {Op::Confirm, "S11", 6000, "Cancel cleanup, as the swipe's"},
    {Op::List, "S13", 6000, "Cancel cleanup, as the swipe's"},
    {Op::Display, "S14", 0, "no cleanup: the 150 s ACK wait ends at the caller's cancel"},
};
// clang-format on
// Chip start's own card wait (the payment start timeout) stays below the
// deadline, so its timer also has its turn.
constexpr int64_t kChipWaitMs = 1800;

const char *const kSecrets[] = {"4761739001010010", "5413330089020011", "29121011000",
                                "0123456789ABCDEF"};

struct Seed {
    uint64_t n;
    std::mt19937 rng;
    Op op;
    Beh beh;
    int k;          // the step: the kth host frame of the operation
    int cancel_at;  // 0: no cancel of its own (the deadline may still cancel)
    bool hold;      // the cardholder does not answer the prompt
    explicit Seed(uint64_t seed) : n(seed), rng((uint32_t)seed) {
        op = (Op)(rng() % (unsigned)Op::Count);
        beh = (Beh)(rng() % (unsigned)Beh::Count);
        k = 1 + (int)(rng() % 3);
        cancel_at = rng() % 3 == 0 ? k : 0;
        hold = rng() % 2 == 0;
        if (beh == Beh::LateAfterCancel) {
            cancel_at = 1;
            hold = false;
        }
    }
    std::string what() const {
        return std::string(kOpNames[(int)op]) + ", " + kBehNames[(int)beh] +
               ", k=" + std::to_string(k) + (cancel_at ? ", cancel" : "") + (hold ? ", held" : "");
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
    Seed s;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<fakexpi::Terminal> term;
    std::unique_ptr<faultlink::Link> link;
    std::vector<std::string> failures;

    explicit SeedRun(uint64_t n) : s(n) {}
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

    bool until(const std::function<bool()> &pred, int ms) { return harness::pump(loop, pred, ms); }

    bool setup() {
        fakexpi::Terminal::Options o;
        o.seed = (uint32_t)(s.n * 2654435761u);
        o.answer_ms = 5;
        o.jitter_ms = 20;
        o.split_gap_ms = 20;
        term = fakexpi::Terminal::pty(o);
        if (!term)
            return false;
        link = faultlink::Link::pty(term->device_path(), faultlink::Framing::Stx, s.n);
        if (!link)
            return false;
        loop = J_event_create();
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0", 0);
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_VERIFONE_VX, link->host_path().c_str(),
                        ld, 0);
        JD_load_destroy(ld);
        if (!dev)
            return false;
        JD_dev_logging_enable_buffer(dev, 0xFFFF, 0, 0);
        return open();
    }

    bool open() {
        Outcome o;
        char err[128] = "";
        if (JD_open(dev, outcome_cb, &o, err, sizeof err) != 1)
            return false;
        return until([&] { return o.count > 0; }, 20000) && o.result == JD_RESULT_SUCCESS;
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
                link->add(rule(Side::Host, s.k, Fault::Silence, 0));
                break;
            case Beh::Doubled:
                for (int i = 1; i <= 16; i++)
                    link->add(rule(Side::Device, i, Fault::Double, 2 + (int)(s.rng() % 30)));
                break;
            case Beh::Stale: {
                const std::string stale = std::string("00;5413330089020011=2512?") + FS +
                                          "%B5413330089020011^OLD^2512?" + FS + "x" + FS + "0";
                int acks = term->acks_received();
                term->send_frame(stale);
                until([&] { return term->acks_received() > acks; }, 5000);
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

    void go() {
        const OpRow &row = kOps[(int)s.op];
        if (!setup()) {
            fail("setup", "the fake, the link or the first open failed");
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
        size_t marked = term->received().size();
        Outcome o;
        auto t0 = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t0)
                .count();
        };
        if (start(s.op, &o) != 1) {
            fail("started", "the slot refused the operation");
            return;
        }
        bool cancelled = false, held_seen = false;
        const int bound = kDeadlineMs + row.cleanup_ms + kLinkMs + kMarginMs;
        until(
            [&] {
                if (o.count > 0)
                    return true;
                held_seen = held_seen || term->state().held == row.command;
                if (!cancelled && ((s.cancel_at && link->count(Side::Host) >= base + s.cancel_at) ||
                                   elapsed() >= kDeadlineMs)) {
                    cancelled = true;
                    JD_cancel(dev);
                }
                return false;
            },
            bound + 30000);
        int took = elapsed();
        // (1) exactly once, also after a while.
        harness::pump_for(loop, 300);
        if (o.count != 1)
            fail("ends exactly once", std::to_string(o.count) + " completions");
        // (2) within the bound.
        if (took > bound)
            fail("ends within the bound", std::to_string(took) + " ms, bound " +
                                              std::to_string(bound) + " ms (" + row.why + ")");
        if (o.count == 0)
            return;

        const bool failed = o.result != JD_RESULT_SUCCESS;
        const bool line_ok =
            s.beh != Beh::Silence && s.beh != Beh::HangUp && s.beh != Beh::NakBurst;
        // (3) the cleanups ran, as the fake saw it: a held card request or
        // chip prompt is taken down.
        const bool chip = s.op == Op::ChipStart || s.op == Op::ChipBegin;
        const bool card_op =
            s.op != Op::Display && s.op != Op::ChipContinue && s.op != Op::ChipComplete;
        if (failed && line_ok && card_op && held_seen) {
            if (!term->wait_for([&] { return term->state().held.empty(); }, 3000))
                fail("cleanups ran", std::string("the terminal still holds ") + term->state().held +
                                         " after " + std::to_string(o.result));
            std::vector<std::string> cmds;
            for (const std::string &p : term->received()) cmds.push_back(name_of(p));
            cmds.erase(cmds.begin(), cmds.begin() + (long)std::min(marked, cmds.size()));
            const char *stop = chip ? "S002" : "S00200";
            if (std::find(cmds.begin(), cmds.end(), stop) == cmds.end())
                fail("cleanups ran", std::string(stop) + " was not sent");
        }
        // (4) nothing of the operation outlives it.
        if (failed &&
            (dev->params->has(JD_XPI_KEY_EMV_TAGS) || dev->params->has(JD_XPI_KEY_EMV_CLESS)))
            fail("no transaction left", "EMV context kept after " + std::to_string(o.result));
        if (dev->params->has(JD_XPI_KEY_CANCEL_SENT) ||
            dev->params->has(JD_XPI_KEY_CANCEL_ANSWERED))
            fail("no armed request left", "the cancel cleanup's marks outlived the operation");
        if (dev->fan && dev->fan->unwrapper != JD_xpi_unwrapper)
            fail("link restored", "download framing left in place");

        link->heal();
        term->clear_faults();
        term->with_state([](fakexpi::State &st) { st.answers.clear(); });
        harness::pump_for(loop, 200);
        if (!dev->open && !until([&] { return open(); }, 15000)) {
            fail("next sale approved", "the device could not be opened again");
            return;
        }
        Outcome sale;
        if (JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 500, JD_INTERFACE_MSR, -1, outcome_cb,
                                 nullptr, &sale) != 1) {
            fail("next sale approved", "the swipe was refused");
        } else if (!until([&] { return sale.count > 0; }, 20000) ||
                   sale.result != JD_RESULT_SUCCESS) {
            fail("next sale approved",
                 "ended with " + std::to_string(sale.result) + " " + sale.get("error"));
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
};

TEST(XpiSweep, Invariants) {
    const uint64_t first = env("QV_SWEEP_FIRST", 1), count = env("QV_SWEEP_SEEDS", kCiSeeds);
    JD_init();
    size_t failing = 0;
    for (uint64_t n = first; n < first + count; n++) {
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
    EXPECT_EQ(failing, 0u) << failing << " of " << count << " seeds failed";
}

}  // namespace
