// The Spectrum Pro's invariant sweep: one seed is one fresh fake reader
// behind one fresh fault link, one operation of the kind the service runs,
// the step at which something goes wrong, what goes wrong there, and
// whether the POS cancels there or leaves the end to the driver's own
// timers. What is checked is not a scripted outcome but what must hold
// whatever happens: the operation ends once and within the chain of waits
// its flows allow; a failed or cancelled one undid what it did on the
// reader (the EMV cancel of a transaction it left open was sent by the
// driver, judged from the link's record since the operation began, and the
// reader is back at rest) before the sweep does anything of its own; no
// open chip transaction or listening mark is left on the device object; a
// swiped sale on it afterwards is approved; the device log holds no card
// data.
//
// CI's seeds are a walk over operation x behaviour x step x ending, each
// combination once, cut in shares that run side by side (the first under
// SpectrumProSweep, the rest Ci/SpectrumProSweepShare.Walk/N); seeds past
// the walk draw at random. QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS
// choose the seeds of the first test; every failing seed is printed with
// the line that runs it again alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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
#include "sweep_support/sim_sweep.h"

namespace {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;

enum class Op {
    Swipe,
    ChipStart,
    ChipContinue,
    ChipComplete,
    Display,
    Pin,
    Input,
    Removal,
    Load,
    Count
};
const char *const kOpNames[] = {"swipe", "chip start", "chip continue", "chip complete", "display",
                                "PIN",   "input",      "card removal",  "load"};
bool chip_op(Op op) {
    return op == Op::ChipStart || op == Op::ChipContinue || op == Op::ChipComplete;
}
bool card_op(Op op) {
    return op == Op::Swipe || op == Op::ChipStart || op == Op::Removal;
}

enum class Beh {
    None,        // a clean line
    Silence,     // nothing passes either way from frame k on, for a while
    Doubled,     // every reader frame comes twice
    Stale,       // an old reader frame ahead of request k
    NakBurst,    // the reader NAKs request k and up to two more
    LateAnswer,  // the answer to request k comes late (after the cancel, when one comes)
    OtherReply,  // an answer to another request after request k
    HangUp,      // the line is cut at request k and comes back
    NoCard,      // the cardholder never inserts (or, at a removal, never pulls) the card
    Count
};
const char *const kBehNames[] = {
    "clean line", "silence",     "every frame doubled",      "stale frame before a request",
    "NAK burst",  "late answer", "reply to another request", "hang-up",
    "no card"};

// How the operation's wait ends: by the driver (its answers, its timers),
// or by the POS's cancel at frame k.
enum class Ending { OwnTimers, Cancel, Count };

// The frames (from the operation's first) at which the behaviour, and the
// cancel, come; the last step is the operation's own request (the chip
// request, the PIN or entry request, the first card status poll, the line
// written, the pairing), whatever frames go before it.
const int kStepFrames[] = {1, 3, 6, 0};
constexpr int kSteps = 4;
const char *main_request(Op op) {
    switch (op) {
        case Op::Swipe:
        case Op::Removal:
            return "764625";
        case Op::ChipStart:
            return "72460501";
        case Op::ChipContinue:
            return "72460502";
        case Op::ChipComplete:
            return "72460503";
        case Op::Display:
            return "8A4626";
        case Op::Pin:
            return "7646AE";
        case Op::Input:
            return "754622";
        case Op::Load:
            return "764638";
        case Op::Count:
            break;
    }
    return "";
}

// ---- the driver's timer chains
//
// A standard request: 2 s for its answer, its three resends 500 ms apart
// inside that. The card data request: 2.5 s. The card wait: the sweep's
// card time. The cardholder's waits (the chip start's and continue's
// answers, a PIN, a numeric entry, the card removal): 150 s each.
constexpr int kRequest = 2000;
constexpr int kCardWait = 3000;  // the sweep's card time (the payment's own timeout)
constexpr int kCardholder = 150000;
// The insert prompt: passthrough on, clear and four lines, beeper off,
// passthrough off, the key-press pause and the listen through its own
// passthrough; the card wait with its last 500 ms poll; the cleanup's settle,
// key pause, passthrough, stop listening, beeper on, three fail beeps 120 ms
// apart and passthrough off.
constexpr int kInsertChain = 8 * kRequest + 150 + 3 * kRequest + kCardWait + 500 + 150 + 150 +
                             4 * kRequest + 3 * (kRequest + 120) + kRequest;
// The removal wait: its 150 s overall timer, the last poll's three misses,
// the remove-card message with its passthrough and beep, and the clear.
constexpr int kRemoval = kCardholder + 3 * 500 + 8 * kRequest + 200 + 2 * kRequest;
// The EMV cancel of a step's cleanup, then the removal wait.
constexpr int kEmvCancel = kRequest + kRemoval;

struct Bound {
    Op op;
    int ms;
    const char *why;
};
// clang-format off
const Bound kBounds[] = {
    {Op::Swipe, kInsertChain + kRequest + kRemoval + 2500,
     "insert prompt and card wait, card data clear 2 s, removal wait, card data 2.5 s"},
    {Op::ChipStart, kInsertChain + 250 + kCardholder + kEmvCancel,
     "insert prompt and card wait, 250 ms settle, start answer 150 s, EMV cancel 2 s, removal"},
    {Op::ChipContinue, kCardholder + kEmvCancel,
     "continue answer 150 s (the PIN pad may ask for a PIN), EMV cancel 2 s, removal"},
    {Op::ChipComplete, 1500 + 250 + kEmvCancel,
     "complete answer 1.5 s, 250 ms settle, EMV cancel 2 s, removal"},
    {Op::Display, 7 * kRequest, "passthrough on, clear, four lines, passthrough off: 2 s each"},
    {Op::Pin, 2 * kRequest + kCardholder + 3 * kRequest,
     "passthrough on, the PIN 150 s, the PIN cancel and passthrough off"},
    {Op::Input, 7 * kRequest + kCardholder + 4 * kRequest,
     "passthrough on, the prompt, the entry 150 s, stop listening and passthrough off"},
    {Op::Removal, kRemoval, "the removal wait: 150 s overall, its polls, message and clear"},
    {Op::Load, 12 * kRequest + 6400,
     "the table requests, 2 s each, and the pairing's 6.4 s"},
};
// clang-format on
// What a fault and the machine add: a silence or a held answer holds one
// wait up to kFaultMax, the first request may wait out the 3 s an answer the
// operation before still owed, and half a second of slack.
constexpr int kFaultMax = 3000;
constexpr int kSlack = kFaultMax + 3000 + 500;

int bound_ms(Op op) {
    for (const Bound &b : kBounds)
        if (b.op == op)
            return b.ms + kSlack;
    return 600000;
}

// The walk: CI's seeds draw every operation x behaviour x step x ending
// once; later seeds draw at random.
const sweep::Walk kWalk({int(Op::Count), int(Beh::Count), kSteps, int(Ending::Count)});
constexpr int kShards = 6;
uint64_t shard_seeds() {
    return (kWalk.combos() + kShards - 1) / kShards;
}
// Draws that fail on a driver fault found by this sweep and not mended
// yet (operation, behaviour, step, ending); QV_SWEEP_KNOWN=1 runs them.
const std::vector<sweep::KnownFault> kKnownFaultsUntilMended = {};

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
std::string describe(const Done &d) {
    return std::string(JD_result_to_str(d.result)) + " (" + d.error + ")";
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

struct Seed {
    uint64_t n = 0;
    Op op = Op::Swipe;
    Beh beh = Beh::None;
    int k = 1;  // the frame of the operation at which the behaviour (and the cancel) come
    // Else (k 0) the operation's own request (its first bytes, hex).
    std::string main;
    bool cancel = false;
    bool pinpad = true;
    int ms = 0;  // the behaviour's length
    int answer_ms = 1;
};

Seed seed_of(uint64_t n, std::vector<int> *drawn) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::vector<int> d = kWalk.draw(n, rng);
    *drawn = d;
    Seed s;
    s.n = n;
    s.op = Op(d[0]);
    s.beh = Beh(d[1]);
    s.k = kStepFrames[d[2]];
    if (s.k == 0)
        s.main = main_request(s.op);
    s.cancel = Ending(d[3]) == Ending::Cancel;
    // The cardholder steps run with a PIN pad; the card steps now and then
    // on a reader alone.
    s.pinpad = !card_op(s.op) || n % 4 != 0;
    s.ms = 300 + int(rng() % (kFaultMax - 300));
    s.answer_ms = 1 + int(rng() % 3);
    return s;
}

// One seed's world: the fake reader, the link in front of it, the device.
struct World {
    // First, so that it goes after the loop, the reader and the link.
    sweep::SimTime clock;
    J_event_t *loop = nullptr;
    std::unique_ptr<spfake::Reader> reader;
    std::unique_ptr<faultlink::Link> link;
    JD_dev_t *dev = nullptr;
    // The cardholder at a removal: pulls the card at the second status poll
    // of the operation (never with pull_at 0).
    size_t pull_at = 0;

    World() {
        JD_init();  // already set up by the sweep: its own loop stays on the real clock
        // The driver's loop first: the reader's and the link's threads join
        // its clock.
        loop = J_event_create();
    }
    ~World() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        link.reset();
        reader.reset();
        JD_deinit();
    }
    void cardholder() {
        if (pull_at == 0)
            return;
        std::vector<std::string> c = reader->commands();
        if (c.size() >= pull_at && sim::common::count_prefixed(c, "764625") > 0 &&
            reader->state().card_seated) {
            size_t polls = 0;
            for (size_t i = pull_at - 1; i < c.size(); ++i) polls += c[i] == "764625";
            if (polls >= 2) {
                reader->pull_card();
                pull_at = 0;
            }
        }
    }
    bool until(const std::function<bool()> &pred, int64_t ms) {
        return sweep::until(
            loop,
            [&] {
                cardholder();
                return pred();
            },
            ms);
    }
    void pass(int64_t ms) {
        until([] { return false; }, ms);
    }
    bool in_emv() const { return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false); }
    bool listening() const {
        return dev->params && dev->params->get_bool(JD_SP_KEY_LISTENING, false);
    }
    std::string open() {
        std::string why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            Done d;
            char err[128] = "";
            int rc = JD_open(dev, done_cb, &d, err, sizeof err);
            if (rc == JD_RESULT_ALREADYOPEN)
                return "";
            if (rc == 1 && until([&] { return d.count > 0; }, 60000) &&
                d.result == JD_RESULT_SUCCESS)
                return "";
            why = rc != 1 ? "open refused: " + std::string(err) : describe(d);
            pass(1000);  // a line cut by the link comes back after a while
        }
        return why.empty() ? "open failed" : why;
    }
    // Runs one step of the service on a clean line; false when it failed.
    bool clean(const std::function<int(Done *)> &start) {
        Done d;
        if (start(&d) != 1)
            return false;
        return until([&] { return d.count > 0; }, 400000) && d.result == JD_RESULT_SUCCESS;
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
    std::string log_text() const {
        char *t = JD_dev_logging_get_buffer(dev);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
};

// A rule cued by the kth host frame from now, or by the operation's own
// request; from the device: the answer to it.
Rule rule(const Seed &s, Side from, Fault f, int ms) {
    Rule r;
    r.from = from;
    r.fault = f;
    r.nth = s.k;
    r.ms = ms;
    if (s.k == 0) {
        r.nth = 1;
        if (from == Side::Host)
            r.match = faultlink::unhex(s.main);
        else  // the answer repeats the request's first bytes (its command byte less 0x50)
            r.match = faultlink::unhex(s.main).substr(1, 2);
    }
    return r;
}

// Arms the drawn behaviour at the kth frame from now.
void arm(World &w, const Seed &s, spfake::Options &o) {
    switch (s.beh) {
        case Beh::None:
        case Beh::NoCard:
        case Beh::Count:
            break;
        case Beh::Silence:
            w.link->add(rule(s, Side::Host, Fault::Silence, s.ms));
            break;
        case Beh::Doubled:
            for (int n = 1; n <= 60; ++n) {
                Rule r = rule(s, Side::Device, Fault::Double, s.ms % 40);
                r.nth = n;
                r.match.clear();
                w.link->add(r);
            }
            break;
        case Beh::Stale: {
            Rule r = rule(s, Side::Host, Fault::Replay, 0);
            r.before = true;
            r.count = 1;
            w.link->add(r);
            break;
        }
        case Beh::NakBurst:
            if (s.k == 0) {
                // The operation's own request and what follows it for a
                // while are NAKed on the line.
                w.link->add(rule(s, Side::Host, Fault::NakStorm, 200 + s.ms % 1200));
                break;
            }
            // Up to the resends a request has (three): the reader NAKs the
            // kth request and the copies after it.
            o.nak_burst_after = s.k - 1;
            o.nak_burst = 1 + s.ms % 3;
            w.reader->set_options(o);
            break;
        case Beh::LateAnswer:
            // Past the first resend, inside the answer limit of what follows
            // (the frames behind it wait too).
            w.link->add(rule(s, Side::Device, Fault::Delay, 600 + s.ms % 900));
            break;
        case Beh::OtherReply: {
            Rule r = rule(s, Side::Host, Fault::Replay, 0);
            r.count = 1;
            w.link->add(r);
            break;
        }
        case Beh::HangUp:
            w.link->add(rule(s, Side::Host, Fault::HangUp, s.ms));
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
        case Op::Count:
            break;
    }
    return 0;
}

// What the host sent since frame `from` of the link (payloads in hex, in
// order), and whether any host frame since then never reached the reader.
struct Sent {
    std::vector<std::string> requests;
    bool eaten = false;
    bool has(const std::string &prefix) const {
        for (const std::string &r : requests)
            if (r.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};
Sent sent_since(World &w, size_t from) {
    Sent out;
    std::vector<faultlink::Frame> all = w.link->frames();
    for (size_t i = from; i < all.size(); ++i) {
        const faultlink::Frame &f = all[i];
        if (f.from != Side::Host)
            continue;
        out.eaten = out.eaten || !f.forwarded;
        if (f.kind == faultlink::Frame::Data)
            out.requests.push_back(faultlink::hex(f.payload));
    }
    return out;
}

// Whether the device's trace shows a state entered since the operation began.
bool ran_since_start(World &w, const std::string &log_from, const char *state) {
    std::string text = w.log_text();
    size_t at = text.find(log_from);
    return at != std::string::npos && text.find(state, at) != std::string::npos;
}

// (3) The cleanups of a failed or cancelled operation, judged before the
// sweep does anything of its own on the device: a transaction the
// operation had open on the reader was cancelled by the driver (the cancel
// on the line, or its state in the trace where the line ate it), and the
// reader is back at rest. A line that ate frames of the operation, or was
// cut, may have taken cleanup requests with it: the reader is judged after
// the line healed and the device is open again, on what the open itself
// puts right (passthrough off, no listening, no transaction the device does
// not know of).
std::string judge_cleanups(World &w, const Seed &s, const Done &d, size_t frames_from,
                           const std::string &log_from, bool hung_up) {
    const bool failed = d.result != JD_RESULT_SUCCESS;
    const Sent sent = sent_since(w, frames_from);
    const std::string after = "; " + describe(d);
    const bool opened_chip =
        s.op == Op::ChipContinue || s.op == Op::ChipComplete || sent.has("72460501");
    if (!hung_up && failed && chip_op(s.op) && opened_chip && !sent.has("724606") &&
        (w.in_emv() || w.reader->state().emv_phase != 0) &&
        !(sent.eaten && ran_since_start(w, log_from, "State: Requesting EMV cancel")))
        return "(3) cleanups: a transaction was open and the driver sent no EMV cancel" + after;
    if (hung_up || sent.eaten)
        return "";
    if (!failed && s.op != Op::Swipe && s.op != Op::ChipComplete && s.op != Op::Removal &&
        s.op != Op::Display)
        return "";
    // What the operation's cleanups sent is on its way to the reader.
    w.until([&] { return w.at_rest() || (!failed && w.reader->state().emv_phase == 0); }, 1000);
    spfake::Reader::State st = w.reader->state();
    const bool rest = !st.passthrough && !st.listening && st.beeper && !st.pin_pending &&
                      !st.input_pending && (st.emv_phase == 0 || (!failed && w.in_emv()));
    if (!rest)
        return "(3) cleanups: the reader is not at rest (" + w.rest_text() + ")" + after;
    return "";
}

class Sweep {
  public:
    explicit Sweep(const JD_loaddata_t *ld) : ld_(ld) {}
    // Empty when every invariant held; else the first that did not.
    std::string run(const Seed &s);

  private:
    const JD_loaddata_t *ld_;
};

std::string Sweep::run(const Seed &s) {
    World w;
    spfake::Config cfg;
    cfg.serial = kSerial;
    cfg.pinpad = s.pinpad ? spfake::Pinpad::Paired : spfake::Pinpad::Absent;
    w.reader = spfake::Reader::pty(cfg);
    if (!w.reader)
        return "setup: no fake reader";
    spfake::Options o;
    // On the simulated clock the fake's own pause takes no time: a short
    // one only mixes the order of what runs at one instant.
    o.answer_delay_ms = s.answer_ms;
    o.pin.delay_ms = 100 + s.ms % 300;
    o.input.delay_ms = 100 + s.ms % 300;
    w.reader->set_options(o);
    w.link = faultlink::Link::pty(w.reader->slave_path(), faultlink::Framing::Nga, s.n);
    if (!w.link)
        return "setup: no fault link";
    w.dev = JD_create(w.loop, JD_CONN_SERIAL, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                      w.link->host_path().c_str(), ld_, 0);
    if (!w.dev)
        return "setup: no device";
    JD_dev_logging_enable_buffer(w.dev, 0x7F & ~unsigned(JD_LOG_IO), 0, 0);
    if (std::string why = w.open(); !why.empty())
        return "setup: open failed on a healthy line: " + why;

    // The steps before the one swept run clean.
    const bool card = s.beh != Beh::NoCard;
    if (chip_op(s.op) && (s.op != Op::ChipStart || card))
        w.reader->present_card(spfake::Card::Chip);
    if (s.op == Op::Swipe && card)
        w.reader->present_card(spfake::Card::Stripe);
    if (s.op == Op::ChipContinue || s.op == Op::ChipComplete) {
        if (!w.clean([&](Done *x) { return start_op(w, Op::ChipStart, x); }))
            return "setup: clean chip start failed";
    }
    if (s.op == Op::ChipComplete) {
        if (!w.clean([&](Done *x) { return start_op(w, Op::ChipContinue, x); }))
            return "setup: clean chip continue failed";
    }
    if (s.op == Op::Removal) {
        w.reader->insert_card();
        w.pull_at = card ? w.reader->commands().size() + 1 : 0;
    }

    // The swept operation.
    arm(w, s, o);
    const size_t from = w.link->count(Side::Host);
    const size_t frames_from = w.link->frames().size();
    const size_t mains_before = s.k == 0 ? w.link->count(Side::Host, faultlink::unhex(s.main)) : 0;
    const int cancels_before = w.reader->state().emv_cancels;
    // The trace's mark of this operation: the log so far is dropped.
    JD_dev_logging_enable_buffer(w.dev, 0x7F & ~unsigned(JD_LOG_IO), 0, 0);
    const std::string log_from = "";
    Done done;
    if (int rc = start_op(w, s.op, &done); rc != 1)
        return "entry: the slot answered " + std::to_string(rc);
    const int64_t began = sweep::now_ms();
    bool cancelled = false;
    const int bound = bound_ms(s.op);
    // The POS: a cancel at the drawn frame (a late answer's cue is its own
    // frame: the cancel then meets the answer on its way).
    const bool ended = w.until(
        [&] {
            if (done.count > 0)
                return true;
            bool at_step = s.beh == Beh::LateAnswer ? w.link->fired(0)
                           : s.k == 0
                               ? w.link->count(Side::Host, faultlink::unhex(s.main)) > mains_before
                               : w.link->count(Side::Host) >= from + size_t(s.k);
            if (s.cancel && !cancelled && at_step) {
                cancelled = true;
                JD_cancel(w.dev);
            }
            return false;
        },
        bound + 20000);
    const int64_t took = sweep::now_ms() - began;
    std::string how = "ended " + describe(done) + " after " + std::to_string(took) + " ms";
    if (!ended) {
        if (getenv("QV_SWEEP_TRACE")) {
            for (const std::string &line : w.link->transcript()) printf("link %s\n", line.c_str());
            printf("%s\n", w.log_text().c_str());
        }
        return "(1) ends: no end after " + std::to_string(took) + " ms";
    }
    if (took > bound)
        return "(2) bound: " + how + ", bound " + std::to_string(bound) + " ms";
    w.pass(300);
    if (done.count != 1)
        return "(1) ends once: " + std::to_string(done.count) + " completions; " + how;
    if (getenv("QV_SWEEP_TRACE")) {
        printf("op %s\n", how.c_str());
        for (const std::string &line : w.link->transcript()) printf("link %s\n", line.c_str());
        printf("%s\n", w.log_text().c_str());
    }

    const bool failed = done.result != JD_RESULT_SUCCESS;
    const bool hung_up = s.beh == Beh::HangUp || done.result == JD_RESULT_DEVICE_DISCONNECTED;
    if (std::string why = judge_cleanups(w, s, done, frames_from, log_from, hung_up); !why.empty())
        return why;

    // (4) No flag left behind by a failed operation, judged before the
    // sweep touches the device: a cancel whose answer the line ate, or
    // that the POS's cancel cut short after the reader took it, may leave
    // in-EMV set for the service's next cancel.
    const Sent sent = sent_since(w, frames_from);
    const bool unconfirmed_cancel = cancelled && w.reader->state().emv_cancels > cancels_before &&
                                    w.reader->state().emv_phase == 0;
    if (!hung_up && !sent.eaten && failed && w.in_emv() && !unconfirmed_cancel)
        return "(4) flags: in EMV left after " + how;
    if (!hung_up && !sent.eaten && failed && w.listening())
        return "(4) flags: function-key listening still marked after " + how;

    // The line heals; the device opens again where the line was cut.
    w.link->heal();
    o.nak_burst = 0;
    w.reader->set_options(o);
    w.pass(hung_up ? 1500 : 100);
    if (!w.dev->open) {
        if (std::string why = w.open(); !why.empty())
            return "(4) afterwards: the device does not open again on a healed line: " + why +
                   "; " + how;
    }
    if (hung_up || sent.eaten) {
        // What the open puts right, and no transaction on the reader the
        // device does not know of.
        w.pass(500);
        spfake::Reader::State st = w.reader->state();
        if (w.dev->open && hung_up && (st.passthrough || st.listening))
            return "(3) cleanups: after the line came back the reader is not at rest (" +
                   w.rest_text() + "); " + how;
        if (st.emv_phase != 0 && !w.in_emv() && !(!failed && chip_op(s.op)))
            return "(3) cleanups: a transaction is open on the reader, the device knows none (" +
                   w.rest_text() + "); " + how;
    }

    // A chip step that went through leaves its transaction for the next
    // step, and one whose cancel went unanswered leaves it for the next
    // cancel: the service gives it up.
    if (w.in_emv()) {
        Done x;
        if (JD_dev_payment_start_cancel(w.dev, done_cb, &x) != 1 ||
            !w.until([&] { return x.count > 0; }, 400000))
            return "(4) afterwards: the open transaction was not given up; " + how;
        if (w.in_emv())
            return "(4) afterwards: in EMV still set after the service's cancel (" + describe(x) +
                   "); " + how;
    }
    if (w.reader->state().card_seated)
        w.reader->pull_card();
    w.pull_at = 0;
    w.reader->present_card(spfake::Card::Stripe);
    Done sale;
    if (start_op(w, Op::Swipe, &sale) != 1)
        return "(4) afterwards: the swiped sale was refused; " + how;
    if (!w.until([&] { return sale.count > 0; }, bound_ms(Op::Swipe) + 20000))
        return "(4) afterwards: the swiped sale did not end; " + how;
    if (sale.result != JD_RESULT_SUCCESS)
        return "(4) afterwards: the swiped sale was not approved: " + describe(sale) + "; " + how;
    w.pass(300);
    if (done.count != 1 || sale.count != 1)
        return "(1) ends once: " + std::to_string(done.count) + " and " +
               std::to_string(sale.count) + " completions, after the sale; " + how;

    // (5) No card data in the device log.
    std::string text = w.log_text();
    for (const char *secret : {kPan, kPinBlockHex})
        if (text.find(secret) != std::string::npos)
            return std::string("(5) card data: the log holds ") + secret;
    return "";
}

std::string describe(const Seed &s) {
    std::ostringstream o;
    o << kOpNames[int(s.op)] << (s.pinpad ? "" : " (no PIN pad)") << ", " << kBehNames[int(s.beh)]
      << (s.k == 0 ? " at the request " + s.main : " at frame " + std::to_string(s.k))
      << (s.cancel ? ", cancel there" : ", the driver's timers") << ", " << s.ms << " ms";
    return o.str();
}

uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

size_t run_seeds(uint64_t first, uint64_t count) {
    // Before any seed's clock: the library's own loop stays on the real one.
    JD_init();
    JD_loaddata_t *ld = load_data();
    Sweep sweep(ld);
    const bool known = env_u64("QV_SWEEP_KNOWN", 0) != 0;
    size_t failing = 0;
    for (uint64_t n = first; n < first + count; ++n) {
        std::vector<int> drawn;
        Seed s = seed_of(n, &drawn);
        if (const sweep::KnownFault *k = sweep::known_fault(kKnownFaultsUntilMended, drawn);
            k && !known) {
            printf("sweep seed %llu: skipped, a known fault until its mend: %s\n",
                   (unsigned long long)n, k->what.c_str());
            continue;
        }
        std::string why = sweep.run(s);
        if (!why.empty()) {
            ++failing;
            printf(
                "sweep seed %llu: %s [%s]; again alone: QV_SWEEP_FIRST=%llu QV_SWEEP_SEEDS=1 %s "
                "--gtest_filter=SpectrumProSweep.InvariantsHoldForEverySeed\n",
                (unsigned long long)n, why.c_str(), describe(s).c_str(), (unsigned long long)n,
                ::testing::internal::GetArgvs().front().c_str());
            fflush(stdout);
        }
    }
    JD_load_destroy(ld);
    JD_deinit();
    return failing;
}

}  // namespace

// QV_SWEEP_FIRST / QV_SWEEP_SEEDS (scripts/sweep) pick any seeds; without
// them this is the walk's first share of CI's seeds.
TEST(SpectrumProSweep, InvariantsHoldForEverySeed) {
    const uint64_t first = env_u64("QV_SWEEP_FIRST", 1);
    const uint64_t count = env_u64("QV_SWEEP_SEEDS", shard_seeds());
    size_t failing = run_seeds(first, count);
    EXPECT_EQ(failing, 0u) << failing << " of " << count << " seeds failed";
}

// The rest of the walk, a share a test, so CI runs them side by side.
class SpectrumProSweepShare : public ::testing::TestWithParam<int> {};
TEST_P(SpectrumProSweepShare, Walk) {
    const uint64_t first = 1 + uint64_t(GetParam()) * shard_seeds();
    if (first > kWalk.combos())
        return;
    const uint64_t count = std::min(shard_seeds(), kWalk.combos() + 1 - first);
    EXPECT_EQ(run_seeds(first, count), 0u);
}
INSTANTIATE_TEST_SUITE_P(Ci, SpectrumProSweepShare, ::testing::Range(1, kShards));
