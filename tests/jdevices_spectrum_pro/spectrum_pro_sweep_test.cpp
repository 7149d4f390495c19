// The Spectrum Pro's invariant sweep: one seed is one fresh fake reader
// behind one fresh fault link, one operation of the kind the service runs,
// the step at which something goes wrong and what goes wrong there. What is
// checked is not a scripted outcome but what must hold whatever happens: the
// operation ends once and within the time its flows allow, a failed or
// cancelled one leaves the reader at rest (its cleanups ran), the device
// object keeps no open chip transaction, a swiped sale on it afterwards is
// approved, and the device log holds no card data.
//
// QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS (default the CI share) say
// which seeds run; every failing seed is printed with the line that runs it
// again alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "faultlink.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/kvs.h"
#include "spectrum_pro/spectrum_pro_internal.h"
#include "spectrum_pro_fake.h"

namespace {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;
using Clock = std::chrono::steady_clock;

enum class Op { Swipe, ChipStart, ChipContinue, ChipComplete, Display, Pin, Input, Removal, Load };
const char *const kOpNames[] = {"swipe", "chip start", "chip continue", "chip complete", "display",
                                "PIN",   "input",      "card removal",  "load"};
constexpr int kOps = 9;

enum class Fault8 {
    None,
    Silence,
    Doubled,
    Stale,
    NakBurst,
    LateAfterCancel,
    Trickle,
    OtherReply,
    HangUp
};
const char *const kFaultNames[] = {"none",
                                   "silence",
                                   "every frame doubled",
                                   "stale frame before arming",
                                   "NAK burst",
                                   "late answer after a cancel",
                                   "bytes trickled",
                                   "reply to another request",
                                   "hang-up"};
constexpr int kFaults = 9;

// The bounds, from the waits the flows are allowed (a standard request has
// 2000 ms for its answer, its resends inside that; a fault holds one wait
// at a time and each cleanup step may meet its tail once):
constexpr int kRequest = 2000;
constexpr int kCardWait = 3000;       // the sweep's card wait (the payment's own timeout)
constexpr int kServiceCancel = 6000;  // the POS gives up on a cardholder step after this
constexpr int kFaultMax = 3000;       // the longest a sweep fault holds the line
int bound_ms(Op op) {
    switch (op) {
        // card wait, card data (2500), clear, 9 prompt and removal requests, 8 cleanup steps
        case Op::Swipe:
            return kCardWait + 2500 + 18 * kRequest;
        // the POS's cancel (the start answer may take 150 s), then the EMV cancel, the
        // removal wait's 8 requests and the insert poll's 8 cleanup steps
        case Op::ChipStart:
            return kServiceCancel + 17 * kRequest;
        // the POS's cancel (a PIN on the pad may take 150 s), the EMV cancel and removal
        case Op::ChipContinue:
            return kServiceCancel + 9 * kRequest;
        // complete answer 1500, settle 250, the EMV cancel and removal
        case Op::ChipComplete:
            return 1750 + 9 * kRequest;
        // passthrough on, four lines, passthrough off
        case Op::Display:
            return 6 * kRequest;
        // the POS's cancel (150 s for the cardholder), the PIN cancel
        case Op::Pin:
            return kServiceCancel + 2 * kRequest;
        // the POS's cancel, stop listening and passthrough off
        case Op::Input:
            return kServiceCancel + 5 * kRequest;
        // a status poll, clear screen with its passthrough
        case Op::Removal:
            return 5 * kRequest;
        // seven table requests and the pairing (6400)
        case Op::Load:
            return 7 * kRequest + 6400;
    }
    return 0;
}
// A loaded machine and the sanitizers: a quarter more and 5 s.
int with_margin(int ms) {
    return ms + ms / 4 + 5000 + kFaultMax;
}
bool service_cancels(Op op) {
    return op == Op::ChipStart || op == Op::ChipContinue || op == Op::Pin || op == Op::Input;
}

const char kSerial[] = "SPSWEEP001";  // ten characters: the stripe record carries it
const char kPan[] = "4761739001010010";
const char kPinBlockHex[] = "3A5B7C9D1E2F4061";  // the fake's PIN block

struct Done {
    int count = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::string error;
};
void done_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    auto *d = static_cast<Done *>(data);
    d->count++;
    d->result = result;
    const char *e = kvs ? J_kvs_get(kvs, "error") : nullptr;
    d->error = e ? e : "";
}
void status_cb(JD_emvstatus_t, void *, JD_dev_t *) {
}

JD_loaddata_t *load_data() {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "3C", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0D0C8", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "6000F0A001", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "A1B2C3", 0);
    JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
    JD_load_add_capk(ld, "A000000003", "92", "ABCDE", "010001",
                     "0123456789ABCDEF0123456789ABCDEF01234567");
    return ld;
}

// One seed's world: loop, fake, link and the device on the link's host side.
struct World {
    J_event_t *loop = nullptr;
    std::unique_ptr<spfake::Reader> reader;
    std::unique_ptr<faultlink::Link> link;
    JD_dev_t *dev = nullptr;
    std::vector<std::string> failures;

    World() {
        JD_init();
        loop = J_event_create();
    }
    ~World() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        link.reset();
        reader.reset();
        J_event_destroy(loop);
        JD_deinit();
    }
    bool until(const std::function<bool()> &pred, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (Clock::now() >= end)
                return false;
            J_event_loop(loop, 5);
        }
        return true;
    }
    void pump(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) J_event_loop(loop, 5);
    }
    bool in_emv() const { return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false); }
    bool open() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Done d;
            char err[128] = "";
            int rc = JD_open(dev, done_cb, &d, err, sizeof err);
            if (rc == 1 && until([&] { return d.count > 0; }, 30000) &&
                d.result == JD_RESULT_SUCCESS)
                return true;
            pump(1000);  // a line cut by the link comes back after a while
        }
        return false;
    }
    // Runs one step of the service clean (no fault); false when it failed.
    bool clean(const std::function<int(Done *)> &start, int ms = 30000) {
        Done d;
        if (start(&d) != 1)
            return false;
        return until([&] { return d.count > 0; }, ms) && d.result == JD_RESULT_SUCCESS;
    }
    bool at_rest() const {
        spfake::Reader::State s = reader->state();
        return !s.passthrough && !s.listening && s.beeper && !s.pin_pending && !s.input_pending &&
               s.emv_phase == 0;
    }
    std::string rest_text() const {
        spfake::Reader::State s = reader->state();
        std::ostringstream o;
        o << "passthrough " << s.passthrough << ", listening " << s.listening << ", beeper "
          << s.beeper << ", PIN entry " << s.pin_pending << ", input " << s.input_pending
          << ", chip phase " << s.emv_phase;
        return o.str();
    }
};

struct Draw {
    Op op;
    Fault8 fault;
    int k;  // the step: the kth frame of the operation
    bool cancel;
    bool pinpad;
    int ms;  // the fault's length
};

Draw draw(std::mt19937 &rng) {
    Draw d;
    d.op = Op(rng() % kOps);
    d.fault = Fault8(rng() % kFaults);
    d.k = 1 + int(rng() % 8);
    d.cancel = rng() % 3 == 0 || d.fault == Fault8::LateAfterCancel;
    d.pinpad =
        !(d.op == Op::Swipe || d.op == Op::ChipStart || d.op == Op::Removal) || rng() % 4 != 0;
    d.ms = 300 + int(rng() % (kFaultMax - 300));
    return d;
}

Rule rule(Side from, Fault f, int nth, int ms) {
    Rule r;
    r.from = from;
    r.fault = f;
    r.nth = nth;
    r.ms = ms;
    return r;
}

// Arms the drawn fault at the kth frame from now.
void arm(World &w, const Draw &d, spfake::Options &o) {
    switch (d.fault) {
        case Fault8::None:
            break;
        case Fault8::Silence:
            w.link->add(rule(Side::Host, Fault::Silence, d.k, d.ms));
            break;
        case Fault8::Doubled:
            for (int n = 1; n <= 60; ++n) w.link->add(rule(Side::Device, Fault::Double, n, 20));
            break;
        case Fault8::Stale: {
            Rule r = rule(Side::Host, Fault::Replay, d.k, 0);
            r.before = true;
            r.count = 1;
            w.link->add(r);
            break;
        }
        case Fault8::NakBurst:
            // Up to the resends a request has (three): the reader NAKs the
            // kth request and the copies after it.
            o.nak_burst_after = d.k - 1;
            o.nak_burst = 1 + d.ms % 3;
            w.reader->set_options(o);
            break;
        case Fault8::LateAfterCancel:
            // Late, but inside the answer limit of the cancel that follows
            // (the frames behind it wait too).
            w.link->add(rule(Side::Device, Fault::Delay, d.k, 600 + d.ms % 900));
            break;
        case Fault8::Trickle:
            // Pieces further apart than the link's 300 ms frame patience go
            // to the driver as they come.
            o.trickle_frames = d.k;
            o.trickle_gap_ms = 350;
            w.reader->set_options(o);
            break;
        case Fault8::OtherReply: {
            Rule r = rule(Side::Host, Fault::Replay, d.k, 0);
            r.count = 1;
            w.link->add(r);
            break;
        }
        case Fault8::HangUp:
            w.link->add(rule(Side::Host, Fault::HangUp, d.k, d.ms));
            break;
    }
}

int start_op(World &w, Op op, Done *done) {
    JD_dev_t *dev = w.dev;
    switch (op) {
        case Op::Swipe:
            return JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 1234, JD_IDTECH_IF_MSR,
                                        kCardWait, done_cb, status_cb, done);
        case Op::ChipStart:
            return JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, 1234,
                                        JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT, kCardWait, done_cb,
                                        status_cb, done);
        case Op::ChipContinue:
            return JD_dev_payment_continue(dev, 1234, 0, done_cb, status_cb, done);
        case Op::ChipComplete:
            return JD_dev_payment_complete(dev, "8A023030", done_cb, status_cb, done);
        case Op::Display:
            return JD_dev_display_string(dev, "SWEEP LINE ONE AND A SECOND LINE TOO", done_cb,
                                         done);
        case Op::Pin:
            return JD_dev_pin(dev, kPan, JD_PIN_TYPE_DUKPT, done_cb, done);
        case Op::Input:
            return JD_dev_input(dev, JD_INPUTTYPE_ZIP, done_cb, done);
        case Op::Removal:
            return JD_dev_remove_card(dev, done_cb, done);
        case Op::Load:
            return JD_dev_load(dev, 1, done_cb, done);
    }
    return 0;
}

size_t host_frames(const World &w) {
    return w.link->count(Side::Host);
}

// One seed; failures go to w.failures as "<invariant>: <what was seen>".
void run_seed(uint64_t seed, std::vector<std::string> *failures) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Draw d = draw(rng);
    World w;
    auto fail = [&](const std::string &inv, const std::string &what) {
        failures->push_back(inv + ": " + what);
    };
    spfake::Config cfg;
    cfg.serial = kSerial;
    cfg.pinpad = d.pinpad ? spfake::Pinpad::Paired : spfake::Pinpad::Absent;
    w.reader = spfake::Reader::pty(cfg);
    if (!w.reader)
        return fail("setup", "no fake reader");
    spfake::Options o;
    o.answer_delay_ms = 5 + int(rng() % 30);
    o.pin.delay_ms = 100 + int(rng() % 300);
    o.input.delay_ms = 100 + int(rng() % 300);
    w.reader->set_options(o);
    w.link = faultlink::Link::pty(w.reader->slave_path(), faultlink::Framing::Nga, seed);
    if (!w.link)
        return fail("setup", "no fault link");
    JD_loaddata_t *ld = load_data();
    w.dev = JD_create(w.loop, JD_CONN_SERIAL, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                      w.link->host_path().c_str(), ld, 0);
    JD_load_destroy(ld);
    if (!w.dev)
        return fail("setup", "no device");
    JD_dev_logging_enable_buffer(w.dev, 0x7F, 0, 0);
    if (!w.open())
        return fail("setup", "open failed on a healthy line");

    // The steps before the one swept run clean.
    bool chip = d.op == Op::ChipStart || d.op == Op::ChipContinue || d.op == Op::ChipComplete;
    if (chip)
        w.reader->present_card(spfake::Card::Chip);
    if (d.op == Op::Swipe)
        w.reader->present_card(spfake::Card::Stripe);
    if (d.op == Op::ChipContinue || d.op == Op::ChipComplete) {
        if (!w.clean([&](Done *x) { return start_op(w, Op::ChipStart, x); }))
            return fail("setup", "clean chip start failed");
    }
    if (d.op == Op::ChipComplete) {
        if (!w.clean([&](Done *x) { return start_op(w, Op::ChipContinue, x); }))
            return fail("setup", "clean chip continue failed");
    }

    arm(w, d, o);
    size_t from = host_frames(w);
    Done done;
    auto began = Clock::now();
    int rc = start_op(w, d.op, &done);
    if (rc != 1)
        return fail("entry", "the slot answered " + std::to_string(rc));
    bool cancelled = false;
    int bound = with_margin(bound_ms(d.op));
    auto elapsed = [&] {
        return int(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    };
    // The POS: a cancel at the drawn step (the late answer's cue), or when a
    // cardholder step runs longer than it waits.
    w.until(
        [&] {
            if (done.count > 0)
                return true;
            bool at_step = d.fault == Fault8::LateAfterCancel
                               ? w.link->fired(0)
                               : host_frames(w) >= from + size_t(d.k);
            if (!cancelled &&
                ((d.cancel && at_step) || (service_cancels(d.op) && elapsed() > kServiceCancel))) {
                cancelled = true;
                JD_cancel(w.dev);
            }
            return false;
        },
        bound);
    int took = elapsed();
    // (2) within the bound
    if (done.count == 0) {
        fail("bound", "no end within " + std::to_string(bound) + " ms");
        JD_cancel(w.dev);
        w.until([&] { return done.count > 0; }, 60000);
        if (done.count == 0)
            return fail("ends once", "never ended, not even after a cancel");
    } else if (took > bound) {
        fail("bound",
             "ended after " + std::to_string(took) + " ms, bound " + std::to_string(bound));
    }
    w.pump(300);
    bool link_held = d.fault == Fault8::Silence || d.fault == Fault8::HangUp;
    w.link->heal();
    o.trickle_frames = 0;
    o.nak_burst = 0;
    w.reader->set_options(o);
    bool failed = done.result != JD_RESULT_SUCCESS;
    std::string how = std::string("ended ") + JD_result_to_str(done.result) + " (" + done.error +
                      ") after " + std::to_string(took) + " ms";

    // (3) a failed or cancelled operation leaves the reader at rest. A line
    // that was held (silence, a hang-up) may have eaten the cleanup: the
    // open that follows puts the reader right then.
    if (!w.dev->open && !w.open())
        return fail("afterwards", "the device does not open again on a healed line; " + how);
    if (failed && !link_held && !w.until([&] { return w.at_rest(); }, 3000))
        fail("cleanups", w.rest_text() + "; " + how);

    // (4) no open chip transaction is left behind; a step that went through
    // is finished the way the service finishes it.
    if (!failed && (d.op == Op::ChipStart || d.op == Op::ChipContinue) && w.in_emv()) {
        Done x;
        if (JD_dev_payment_start_cancel(w.dev, done_cb, &x) == 1)
            w.until([&] { return x.count > 0; }, 30000);
    }
    if (w.in_emv() && failed) {
        // The cancel of a failed step went unanswered (the line held, or
        // the POS's cancel ended the cleanup): the service cancels again.
        Done x;
        if (JD_dev_payment_start_cancel(w.dev, done_cb, &x) == 1)
            w.until([&] { return x.count > 0; }, 30000);
    }
    if (w.in_emv())
        fail("afterwards", "the in-EMV flag is still set; " + how);
    if (w.dev->params && w.dev->params->get_bool(JD_SP_KEY_LISTENING, false))
        fail("afterwards", "function-key listening still marked; " + how);
    if (w.reader->state().card_seated)
        w.reader->pull_card();
    w.reader->present_card(spfake::Card::Stripe);
    Done sale;
    if (start_op(w, Op::Swipe, &sale) != 1 || !w.until([&] { return sale.count > 0; }, 60000) ||
        sale.result != JD_RESULT_SUCCESS)
        fail("afterwards", std::string("the swiped sale after it was not approved: ") +
                               JD_result_to_str(sale.result) + " (" + sale.error + "); " + how);
    // (1) exactly once, also after the next operation ran
    if (done.count != 1)
        fail("ends once", std::to_string(done.count) + " completions; " + how);
    if (sale.count > 1)
        fail("ends once", "the sale after it completed " + std::to_string(sale.count) + " times");

    // (5) no card data in the device log
    char *log = JD_dev_logging_get_buffer(w.dev);
    std::string text = log ? log : "";
    free(log);
    for (const char *secret : {kPan, kPinBlockHex})
        if (text.find(secret) != std::string::npos)
            fail("card data", std::string("the log holds ") + secret);
    // QV_SWEEP_TRACE=1: a failing seed's line and device log, to look at.
    if (!failures->empty() && getenv("QV_SWEEP_TRACE")) {
        for (const std::string &line : w.link->transcript()) printf("link %s\n", line.c_str());
        printf("%s\n", text.c_str());
    }
}

std::string describe(uint64_t seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Draw d = draw(rng);
    std::ostringstream o;
    o << kOpNames[int(d.op)] << (d.pinpad ? "" : " (no PIN pad)") << ", "
      << kFaultNames[int(d.fault)] << " at frame " << d.k << (d.cancel ? ", cancel there" : "");
    return o.str();
}

uint64_t env_or(const char *name, uint64_t dflt) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : dflt;
}

}  // namespace

TEST(SpectrumProSweep, EveryOperationEndsCleanUnderEveryLineFault) {
    uint64_t first = env_or("QV_SWEEP_FIRST", 1);
    uint64_t seeds = env_or("QV_SWEEP_SEEDS", 12);  // some 40 s on a loaded machine
    std::vector<std::string> argv = ::testing::internal::GetArgvs();
    std::string program = argv.empty() ? "jdevices_spectrum_pro_sweep" : argv[0];
    int failing = 0;
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        std::vector<std::string> failures;
        run_seed(seed, &failures);
        for (const std::string &f : failures) {
            ++failing;
            printf(
                "sweep seed %llu: %s [%s]; again alone: QV_SWEEP_FIRST=%llu QV_SWEEP_SEEDS=1 %s "
                "--gtest_filter=SpectrumProSweep.EveryOperationEndsCleanUnderEveryLineFault\n",
                (unsigned long long)seed, f.c_str(), describe(seed).c_str(),
                (unsigned long long)seed, program.c_str());
            fflush(stdout);
        }
    }
    EXPECT_EQ(failing, 0) << "invariant failures over seeds " << first << " to "
                          << first + seeds - 1;
}
