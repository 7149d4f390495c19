// The Augusta invariant sweep: seeded draws of an operation, a step and one
// behaviour of the line or the reader (through the fault link in front of
// the fake reader on the HID stand-in), and what must hold however the
// operation ends: it ends once, within the chain of waits its flows allow,
// the disarm and the EMV cancel a failed operation owes were sent (judged
// from the link's record since it began), the reader is left disarmed,
// dark and idle after every end that holds no transaction for a next step,
// no transaction or arming is left behind, the next swiped sale is
// approved, and no card data is in the device log.
//
// CI's seeds are a walk over operation x behaviour x cancel point, each
// combination once, cut in shares that run side by side (the first under
// AugustaSweep, the rest Ci/AugustaSweepShare.Walk/N); seeds past the walk
// draw at random. QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS choose the
// seeds of the first test; each seed is a fresh fake, link and device object.
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>

#include "augusta_rig.h"
#include "faultlink.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_strings.h"
#include "sweep_support/sim_sweep.h"

namespace {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;

enum class Op {
    Open,
    Swipe,
    ChipStart,
    ChipSwiped,
    ChipContinue,
    ChipComplete,
    Load,
    RemoveCard,
    Count
};
const char *const kOpNames[] = {
    "open",          "swipe",         "chip start", "chip start, swiped",
    "chip continue", "chip complete", "load",       "remove card"};
bool chip_op(Op op) {
    return op == Op::ChipStart || op == Op::ChipSwiped || op == Op::ChipContinue ||
           op == Op::ChipComplete;
}

enum class Behaviour {
    Silence,        // nothing passes from step k on, for a while (up to 1.4 s)
    Doubled,        // every reader frame comes twice
    Stale,          // an old reader frame ahead of request k
    NakBurst,       // the reader NAKs request k, and up to two more
    LateAnswer,     // the answer to request k comes late, after a cancel
    HeldBack,       // the answer to request k is held back for a while
    OtherAnswer,    // an answer to another request after request k
    HangUp,         // the line is cut at request k and comes back
    TwoInOneRead,   // reader frame k comes twice in one read
    LateAck,        // request k reaches the reader past the messenger's first resend
    SlowChip,       // the reader's chip answers come late, past the 1.5 s of a step
    CardPulled,     // the card is taken out at request k (a chip start: it never comes)
    StatusRefused,  // the reader refuses every card-status request of the operation
    CardKept,       // the cardholder never takes the card out
    Count
};
const char *const kBehaviourNames[] = {"silence",
                                       "doubled",
                                       "stale frame",
                                       "NAK burst",
                                       "late answer after cancel",
                                       "held back",
                                       "reply to another request",
                                       "hang-up",
                                       "frame twice in one read",
                                       "request reaches the reader late",
                                       "the reader slow with its chip answers",
                                       "the card pulled out",
                                       "card status refused",
                                       "the card left in"};

// The card timeout the sweep gives chip and stripe waits (the shortest that
// still lets the fake's card come).
constexpr int64_t kCardMs = 1000;

// ---- the clock the sweep waits on
//
// Each seed runs on the simulated clock: it stands still while the driver,
// the reader or the link has work and jumps to the next due timer when
// none has, so a seed takes the time its work takes and replays the same
// whatever the machine's load. Every wait is on it (World::pump and
// pump_for, sweep::now_ms()). No wait of these flows needs the POS to give
// up: the card waits are the sweep's own short card time, the removal ends
// when the cardholder pulls the card at the blink or at the removal's own
// limit, so every seed without a cancel of its own ends on the driver's
// timers.
constexpr bool kSimulatedClock = true;

// ---- the driver's timer chains
//
// A standard request: 2 s for its answer, its three resends 500 ms apart
// inside that. The EMV cancel: 6.4 s for its ACK, then 4 s for the reader
// to settle. Continue and complete: 1.5 s for the answer after the ACK.
// The LED machines add a 300 ms settle after their ACK.
constexpr int kRequest = 2000, kLed = kRequest + 300;
constexpr int kCancelChain = 6400 + 4000 + kLed;  // cancel, settle, LED off
constexpr int kAnswer = 1500;
// The removal: a status poll (2 s for its answer), then from the start of
// the polling 150 s at most for the card to come out, the blink and the
// polls each 500 ms inside it, and the LED off after its 500 ms.
constexpr int kRemovalLimit = 150000;
constexpr int kRemoval = kRequest + kRemovalLimit + 500 + kLed;
// A chip step's clean-up removal with the sweep's cardholder, who pulls the
// card at the blink: the first poll, the blink, three failed polls in a
// row at most and the LED off. A card left in takes the removal's chain.
constexpr int kRemovalPulled = kRequest + 3 * kRequest + kLed + 500 + kLed;

struct Bound {
    Op op;
    int ms;
    const char *why;
};
// clang-format off
const Bound kBounds[] = {
    {Op::Open, kCancelChain + 4000 + 7 * (kRequest + 300),
     "orphan cancel 6.4 s + 4 s settle + LED, 4 s, 7 requests of 2 s with 300 ms settles"},
    {Op::Swipe, 2 * kRequest + int(kCardMs) + 3 * 500 + kRequest,
     "enable 2 s + arm 2 s + card time + 3 silent polls 500 ms + disarm 2 s"},
    {Op::ChipStart, kLed + kRequest + 2 * int(kCardMs) + kCancelChain + kRemovalPulled,
     "LED on + start 2 s + twice the card time, then the cleanup: cancel chain + removal"},
    {Op::ChipSwiped, kLed + kRequest + 2 * int(kCardMs) + kCancelChain + kRemovalPulled,
     "as the chip start"},
    {Op::ChipContinue, kRequest + kAnswer + kCancelChain + kRemovalPulled,
     "continue 2 s + answer 1.5 s, then cancel chain + removal"},
    {Op::ChipComplete, kRequest + kAnswer + kLed + kCancelChain + kRemovalPulled,
     "complete 2 s + answer 1.5 s + LED off, then cancel chain + removal"},
    {Op::Load, 13 * (kRequest + 300), "13 records, each 2 s at most with its settle"},
    {Op::RemoveCard, kRemoval, "status 2 s + 150 s for the card to come out + LED off after 500 ms"},
};
// clang-format on
// What a fault and the machine add: a held answer or a silence holds one
// request up to 1.4 s, the first request may wait 2 s for an answer the
// operation before still owed; on the real clock 6 s for a loaded machine.
constexpr int kSlack = 1400 + kRequest + (kSimulatedClock ? 500 : 6000);

int bound_ms(Op op, Behaviour b) {
    // A removal that hears only failed status answers ends on its third in a
    // row, long before its limit.
    if (op == Op::RemoveCard && b == Behaviour::StatusRefused)
        return kRemovalPulled + kSlack;
    for (const Bound &x : kBounds)
        if (x.op == op)
            return x.ms + kSlack +
                   (chip_op(op) && b == Behaviour::CardKept ? kRemoval - kRemovalPulled : 0);
    return 60000;
}

// The walk: CI's seeds go through every operation x behaviour x cancel
// point once (the step k turns with them); later seeds draw at random.
constexpr uint64_t kWalk = uint64_t(Op::Count) * uint64_t(Behaviour::Count) * 2;
constexpr int kShards = 6;
constexpr uint64_t kShardSeeds = (kWalk + kShards - 1) / kShards;

uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

ngapeer::MsrRecord stripe_card() {
    ngapeer::MsrRecord r;
    r.track_len[1] = 37;
    r.masked_status = 0x02 | 0x80;
    r.enc_status = 0x02 | 0x80;
    r.serial = "AUG0000001";
    return r;
}

struct Load {
    JD_loaddata_t *ld = JD_load_create();
    Load() {
        const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "3C", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0D0C8", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "6000F0A001", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "A1B2", 0);
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
        JD_load_add_capk(ld, "A000000003", "92", "ABCDE", "010001", hash.c_str());
    }
    ~Load() { JD_load_destroy(ld); }
};

// One seed's world: the fake reader, the link in front of it, the device.
struct World {
    // First, so that it goes after the loop, the reader and the link.
    std::optional<sweep::SimTime> clock;
    std::unique_ptr<faultlink::Link> link;
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    size_t arms_seen = 0;
    bool swipe_card = false;
    bool keep_card = false;  // the cardholder leaves the card in

    World(uint64_t seed, const JD_loaddata_t *ld) {
        if (kSimulatedClock)
            clock.emplace();
        JD_init();  // already set up by the sweep: its loop stays on the real clock
        // The driver's loop first: the reader and the link join its clock.
        loop = J_event_create();
        ngapeer::set_hid_plug([this, seed](const ngapeer::HidIdentity &id, int fd) {
            link = faultlink::Link::hid(fd, id.path, id.vendor, id.product, id.serial, id.maker,
                                        id.product_name, id.report_size, faultlink::Framing::Nga,
                                        seed);
        });
        fakeaug::Options o;
        fake = fakeaug::FakeAugusta::create(0x3820, o);
        ngapeer::set_hid_plug(nullptr);
        if (fake && link) {
            dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_AUGUSTA, o.serial.c_str(), ld, 0);
            if (dev)
                JD_dev_logging_enable_buffer(dev, 0xFF & ~unsigned(JD_LOG_IO), 0, 0);
        }
    }
    ~World() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        fake.reset();
        link.reset();
        J_io_hid_test_clear();
        JD_deinit();
    }
    // The cardholder: swipes at each arm when the sale wants a swipe, and
    // takes the card out when the bezel blinks.
    void cardholder() {
        size_t arms = fake->count("7346500130");
        if (arms > arms_seen) {
            arms_seen = arms;
            if (swipe_card)
                fake->swipe(stripe_card());
        }
        if (!keep_card && fake->card_seated() && fake->led() == "blink")
            fake->remove_card();
    }
    bool pump(const std::function<bool()> &pred, int timeout_ms) {
        return sweep::until(
            loop,
            [&] {
                cardholder();
                return pred();
            },
            timeout_ms);
    }
    void pump_for(int ms) {
        pump([] { return false; }, ms);
    }
    bool run(const std::function<int(augtest::Done *)> &start, augtest::Done *d, int ms) {
        if (start(d) != JD_RESULT_SUCCESS)
            return false;
        return pump([&] { return d->calls > 0; }, ms);
    }
};

int open_op(World &w, augtest::Done *d) {
    char err[128] = "";
    int rc = JD_open(w.dev, augtest::Done::cb, d, err, sizeof err);
    if (rc != 1 && getenv("QV_SWEEP_DEBUG"))
        fprintf(stderr, "open refused: %d %s\n", rc, err);
    return rc == 1 ? JD_RESULT_SUCCESS : JD_RESULT_GENERICFAIL;
}
int start_op(World &w, augtest::Done *d, unsigned interfaces) {
    return JD_dev_payment_start(w.dev, JD_TRANTYPE_PURCHASE, 100, interfaces, kCardMs,
                                augtest::Done::cb, augtest::Done::status, d);
}

struct Seed {
    uint64_t n;
    Op op;
    int k;  // the request (1 = the operation's first) at which the behaviour comes
    Behaviour b;
    bool cancel;
    bool no_swipe;  // a swipe waits for a card that never comes (its card time decides)
    int ms;
    std::string line;  // a failure
};

class Sweep {
  public:
    explicit Sweep(const JD_loaddata_t *ld) : ld_(ld) {}
    // Empty when every invariant held; else the first that did not.
    std::string run(Seed &s);

  private:
    const JD_loaddata_t *ld_;
};

void arm(World &w, const Seed &s) {
    Rule r;
    r.from = Side::Host;
    r.nth = s.k;  // counted from the rule on
    switch (s.b) {
        case Behaviour::Silence:
            r.fault = Fault::Silence;
            r.ms = s.ms;
            break;
        case Behaviour::Doubled:
            for (int i = 1; i <= 60; ++i) {
                Rule d;
                d.from = Side::Device;
                d.nth = i;
                d.fault = Fault::Double;
                d.ms = s.ms % 40;
                w.link->add(d);
            }
            return;
        case Behaviour::Stale:
            r.fault = Fault::Replay;
            r.before = true;
            r.count = 1;
            r.ms = 0;
            break;
        case Behaviour::NakBurst:
            return;  // the reader's own NAKs: queued on the fake at step k
        case Behaviour::LateAnswer:
        case Behaviour::HeldBack:
            r.from = Side::Device;
            r.nth = s.k;
            r.fault = Fault::Delay;
            r.ms = s.ms;
            break;
        case Behaviour::OtherAnswer:
            r.fault = Fault::Replay;
            r.count = 1;
            r.ms = s.ms % 100;
            break;
        case Behaviour::HangUp:
            r.fault = Fault::HangUp;
            r.ms = 500;
            break;
        case Behaviour::TwoInOneRead:
            // The copy rides in the same write: two whole frames in one read.
            r.from = Side::Device;
            r.fault = Fault::Double;
            r.ms = 0;
            break;
        case Behaviour::LateAck:
            // Past the first 500 ms resend, inside the 2 s answer time: the
            // copies queue behind the request and each is answered.
            r.fault = Fault::Delay;
            r.ms = 600 + s.ms % 1000;
            break;
        case Behaviour::SlowChip:
        case Behaviour::CardPulled:
        case Behaviour::StatusRefused:
        case Behaviour::CardKept:
        case Behaviour::Count:
            return;  // the script and the cardholder (Sweep::run)
    }
    w.link->add(r);
}

std::string describe(const augtest::Done &d) {
    return std::string(JD_result_to_str(d.result)) + " \"" + d.kv("error") + "\"";
}

// Whether the host sent a request beginning with these bytes (hex) since
// frame `from` of the link, and whether every host frame since then
// reached the reader.
struct Sent {
    std::vector<std::string> requests;  // hex, in order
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
        if (f.from != Side::Host || f.kind != faultlink::Frame::Data)
            continue;
        out.eaten = out.eaten || !f.forwarded;
        // The payload begins with the protocol's name and a NUL.
        size_t nul = f.payload.find('\0');
        std::string body = nul == std::string::npos ? f.payload : f.payload.substr(nul + 1);
        out.requests.push_back(faultlink::hex(body));
    }
    return out;
}

// Whether the device's trace shows a state entered since the operation began.
bool ran_since_start(World &w, const char *state) {
    char *log = JD_dev_logging_get_buffer(w.dev);
    std::string text = log ? log : "";
    free(log);
    size_t from = text.rfind("OP START (1): ");
    return from != std::string::npos && text.find(state, from) != std::string::npos;
}

// (3) The cleanups, from what the host sent since the operation began and
// from the reader: a failed or cancelled operation disarmed the stripe
// reader it armed, cancelled the reader's transaction it started (the
// cancel on the line, or the trace's cancel state where the fault kept
// it), and left the bezel dark and the reader idle; an operation that
// went through and holds no transaction for a next step left them so too.
// A cut line takes its cleanups with it (the open that follows is judged
// by the sale after it).
std::string judge_cleanups(World &w, const Seed &s, const augtest::Done &d, size_t frames_from,
                           bool hung_up) {
    if (hung_up)
        return "";
    const Sent sent = sent_since(w, frames_from);
    const bool failed = d.result != JD_RESULT_SUCCESS;
    const std::string after = " after " + describe(d);
    if (failed && sent.has("7346500130") && !sent.has("7346500132") &&
        !(sent.eaten && ran_since_start(w, "State: Request disarm from swipe")))
        return "(3) cleanups: the stripe reader was armed and no disarm was sent" + after;
    if (failed && chip_op(s.op) && sent.has("72460501") && !sent.has("724606") &&
        JD_augusta_in_emv(w.dev) &&
        !(sent.eaten && ran_since_start(w, "State: Requesting EMV cancel")))
        return "(3) cleanups: the transaction was started and no EMV cancel was sent" + after;
    // What holds no transaction for a next step: a chip start read by
    // swipe, a complete, any failure.
    const bool over = failed || s.op == Op::Swipe || s.op == Op::ChipComplete ||
                      s.op == Op::RemoveCard ||
                      (s.op == Op::ChipSwiped && !JD_augusta_in_emv(w.dev));
    if (!over)
        return "";
    if (w.fake->armed())
        return "(3) cleanups: the reader is left armed" + after;
    // A reader still silent when the operation gave up on it got none of
    // the cleanup: only the sale after the healed line can judge it.
    if (s.b == Behaviour::Silence && s.ms > bound_ms(s.op, s.b) && sent.eaten)
        return "";
    if (s.op != Op::Open && s.op != Op::Load &&
        !w.pump([&] { return w.fake->led() == "off"; }, 1000))
        return "(3) cleanups: the bezel is left " + w.fake->led() + after;
    if (chip_op(s.op) && failed && w.fake->phase() != fakeaug::Phase::Idle &&
        !(sent.eaten && JD_augusta_in_emv(w.dev)))
        return "(3) cleanups: the reader's transaction is left open" + after;
    return "";
}

std::string Sweep::run(Seed &s) {
    World w(s.n, ld_);
    if (!w.dev)
        return "setup: no device object";
    augtest::Done opened;
    if (!w.run([&](augtest::Done *d) { return open_op(w, d); }, &opened, 20000) ||
        opened.result != JD_RESULT_SUCCESS)
        return "setup: open failed";

    // The steps before the one swept run on a clean line.
    fakeaug::Script script;
    script.card = s.op == Op::Swipe        ? fakeaug::Script::Card::None
                  : s.op == Op::ChipSwiped ? fakeaug::Script::Card::Swipe
                                           : fakeaug::Script::Card::Chip;
    if (s.op == Op::ChipSwiped)
        script.swipe = stripe_card();

    w.fake->set_script(script);
    w.swipe_card = s.op == Op::Swipe && !s.no_swipe;
    w.keep_card = s.b == Behaviour::CardKept;
    if (s.op == Op::ChipContinue || s.op == Op::ChipComplete) {
        augtest::Done st;
        if (!w.run([&](augtest::Done *d) { return start_op(w, d, JD_IDTECH_IF_CONTACT); }, &st,
                   20000) ||
            st.result != JD_RESULT_SUCCESS)
            return "setup: chip start failed";
    }
    if (s.op == Op::ChipComplete) {
        augtest::Done c;
        if (!w.run(
                [&](augtest::Done *d) {
                    return JD_dev_payment_continue(w.dev, 100, 0, augtest::Done::cb,
                                                   augtest::Done::status, d);
                },
                &c, 20000) ||
            c.result != JD_RESULT_SUCCESS)
            return "setup: chip continue failed";
    }
    if (s.op == Op::RemoveCard)
        w.fake->insert_card();
    if (s.op == Op::Open) {
        augtest::Done c;
        if (!w.run(
                [&](augtest::Done *d) {
                    return JD_close(w.dev, augtest::Done::cb, d) == 1 ? JD_RESULT_SUCCESS
                                                                      : JD_RESULT_GENERICFAIL;
                },
                &c, 20000))
            return "setup: close failed";
    }

    // The swept operation.
    const size_t base = w.link->count(Side::Host);
    const size_t frames_from = w.link->frames().size();
    const size_t cancels_before = w.fake->count("724606");
    arm(w, s);
    if (s.b == Behaviour::SlowChip) {
        // The steps before ran at the usual pace; from here the card comes
        // late and continue and complete answer past their 1.5 s.
        script.card_after_ms = s.ms;
        script.step_ms = 300 + 2 * s.ms;
        w.fake->set_script(script);
    }
    if (s.b == Behaviour::CardPulled && (s.op == Op::ChipStart || s.op == Op::ChipSwiped)) {
        // The card never comes: the card time runs out, and the cleanup's
        // removal finds no card to wait for.
        script.card = fakeaug::Script::Card::None;
        w.fake->set_script(script);
    }
    if (s.b == Behaviour::StatusRefused) {
        // The removal (the operation's own, or a chip step's cleanup) hears
        // only failures: its own limit of failed polls must end it.
        script.status_naks = -1;
        w.fake->set_script(script);
    }
    bool pulled = false;
    const size_t chip_before = w.link->count(Side::Host, std::string("\x72\x46\x05", 3));
    augtest::Done d;
    bool naks_queued = false;
    auto queue_naks = [&] {
        // Up to the messenger's resends: request k NAKed, and up to two of
        // its resends (or the requests after it).
        naks_queued = true;
        for (int i = 0; i < 1 + s.ms % 3; ++i)
            w.fake->peer().queue_answer({std::string("\x15\x6A\x00", 3)});
    };
    if (s.b == Behaviour::NakBurst && s.k == 1)
        queue_naks();
    int rc = JD_RESULT_GENERICFAIL;
    switch (s.op) {
        case Op::Open:
            rc = open_op(w, &d);
            break;
        case Op::Swipe:
            rc = start_op(w, &d, JD_IDTECH_IF_MSR);
            break;
        case Op::ChipStart:
            rc = start_op(w, &d, JD_IDTECH_IF_CONTACT);
            break;
        case Op::ChipSwiped:
            rc = start_op(w, &d, JD_IDTECH_IF_CONTACT | JD_IDTECH_IF_MSR);
            break;
        case Op::ChipContinue:
            rc = JD_dev_payment_continue(w.dev, 100, 0, augtest::Done::cb, augtest::Done::status,
                                         &d);
            break;
        case Op::ChipComplete:
            rc = JD_dev_payment_complete(w.dev, "8A023030", augtest::Done::cb,
                                         augtest::Done::status, &d);
            break;
        case Op::Load:
            rc = JD_dev_load(w.dev, 1, augtest::Done::cb, &d);
            break;
        case Op::RemoveCard:
            rc = JD_dev_remove_card(w.dev, augtest::Done::cb, &d);
            break;
        case Op::Count:
            break;
    }
    if (rc != JD_RESULT_SUCCESS)
        return "setup: operation refused with " + std::string(JD_result_to_str(rc));
    const int64_t began = sweep::now_ms();
    bool cancelled = false;
    const bool ended = w.pump(
        [&] {
            if (s.b == Behaviour::NakBurst && !naks_queued &&
                w.link->count(Side::Host) + 1 >= base + size_t(s.k))
                queue_naks();
            // In a chip step the pull's cue is its chip request: the pull
            // then meets the step waiting for the answer, where its cleanup
            // hangs, and the cleanup's removal finds no card.
            if (s.b == Behaviour::CardPulled && !pulled &&
                (chip_op(s.op)
                     ? w.link->count(Side::Host, std::string("\x72\x46\x05", 3)) > chip_before
                     : w.link->count(Side::Host) >= base + size_t(s.k))) {
                pulled = true;
                if (w.fake->card_seated())
                    w.fake->remove_card();
            }
            if (s.cancel && !cancelled && w.link->count(Side::Host) >= base + size_t(s.k)) {
                cancelled = true;
                JD_cancel(w.dev);
            }
            return d.calls > 0;
        },
        bound_ms(s.op, s.b) + 20000);
    const auto took = sweep::now_ms() - began;
    if (!ended && getenv("QV_SWEEP_DEBUG")) {
        char *log = JD_dev_logging_get_buffer(w.dev);
        fprintf(stderr, "%s\n", log ? log : "");
        free(log);
    }
    if (!ended)
        return "(1) ends: no end after " + std::to_string(took) + " ms";
    if (took > bound_ms(s.op, s.b))
        return "(2) bound: ended after " + std::to_string(took) + " ms, bound " +
               std::to_string(bound_ms(s.op, s.b)) + " ms, with " + describe(d);
    w.pump_for(300);
    if (d.calls != 1)
        return "(1) ends once: " + std::to_string(d.calls) + " completions";
    // A removal whose every status answer failed ends on that failure.
    if (s.op == Op::RemoveCard && s.b == Behaviour::StatusRefused && !cancelled &&
        (d.result == JD_RESULT_SUCCESS || d.result == JD_RESULT_TIMEOUT))
        return "(2) bound: the removal heard only failed status answers and ended with " +
               describe(d);
    // A removal that never sees the card come out (it stays in, or the
    // reader stopped answering the polls for longer than the removal may
    // last) ends at the removal's limit, on the driver's own timer.
    if (s.op == Op::RemoveCard && !cancelled &&
        (s.b == Behaviour::CardKept || (s.b == Behaviour::Silence && s.ms > bound_ms(s.op, s.b))) &&
        d.result != JD_RESULT_TIMEOUT)
        return "(2) bound: the card never came out and the removal ended with " + describe(d);

    // (3) A failed or cancelled operation undid what it did on the reader
    // (a cut line takes its clean-ups with it).
    if (getenv("QV_SWEEP_DEBUG")) {
        fprintf(stderr, "op ended: %s after %lld ms\n", describe(d).c_str(), (long long)took);
        for (const std::string &l : w.link->transcript()) fprintf(stderr, "  %s\n", l.c_str());
        char *log = JD_dev_logging_get_buffer(w.dev);
        fprintf(stderr, "%s\n", log ? log : "");
        free(log);
        JD_dev_logging_enable_buffer(w.dev, 0xFF & ~unsigned(JD_LOG_IO), 0, 0);
    }
    const bool hung_up = s.b == Behaviour::HangUp || d.result == JD_RESULT_DEVICE_DISCONNECTED;
    if (std::string why = judge_cleanups(w, s, d, frames_from, hung_up); !why.empty())
        return why;

    // (4) No flag left, and a swiped sale on the same device object, the
    // line healed, is approved.
    w.link->heal();
    w.pump_for(hung_up ? 1500 : 100);
    JD_augusta_data_t *data = JD_augusta_data(w.dev);
    // A cancel whose acknowledgement never came (the cashier's cancel cut
    // the clean-up short while it waited for it) leaves in-EMV set, so the
    // next close cancels again: allowed when the reader did get it.
    const bool unconfirmed_cancel = JD_augusta_in_emv(w.dev) && cancelled &&
                                    w.fake->count("724606") > cancels_before &&
                                    w.fake->phase() == fakeaug::Phase::Idle;
    if (!hung_up && d.result != JD_RESULT_SUCCESS && !unconfirmed_cancel &&
        (JD_augusta_in_emv(w.dev) || data->armed))
        return std::string("(4) flags: ") + (data->armed ? "armed" : "in EMV") + " left after " +
               describe(d);
    // A swipe that went through took its card: the reader it armed is no
    // longer armed, in the driver's eyes too.
    if (!hung_up && s.op == Op::Swipe && d.result == JD_RESULT_SUCCESS && data->armed)
        return "(4) flags: armed left after " + describe(d);
    if (hung_up || (s.op == Op::Open && d.result != JD_RESULT_SUCCESS)) {
        bool ok = false;
        std::string why;

        for (int i = 0; i < 5 && !ok; ++i) {
            augtest::Done o;
            char err[128] = "";
            const int rc = JD_open(w.dev, augtest::Done::cb, &o, err, sizeof err);
            if (rc == JD_RESULT_ALREADYOPEN) {
                why.clear();
                break;  // the cut came after the end: the device stayed open
            }
            ok = rc == 1 && w.pump([&] { return o.calls > 0; }, 30000) &&
                 o.result == JD_RESULT_SUCCESS;
            why = rc != 1 ? "open refused: " + std::string(err) : describe(o);
            if (!ok)
                w.pump_for(500);
        }
        if (!ok && !why.empty())
            return "(4) next sale: no open after the hang-up: " + why;
    }
    if (d.result == JD_RESULT_SUCCESS && JD_augusta_in_emv(w.dev)) {
        // A chip step that went through leaves its transaction open for the
        // next step: the sale is given up instead.
        augtest::Done c;
        if (!w.run(
                [&](augtest::Done *x) {
                    return JD_dev_payment_start_cancel(w.dev, augtest::Done::cb, x);
                },
                &c, 30000) ||
            c.result != JD_RESULT_SUCCESS)
            return "(4) next sale: the open transaction was not given up: " + describe(c);
    }
    w.swipe_card = true;
    w.fake->set_script(fakeaug::Script());
    augtest::Done sale;
    if (!w.run([&](augtest::Done *x) { return start_op(w, x, JD_IDTECH_IF_MSR); }, &sale, 30000))
        return "(4) next sale: no end";
    if (sale.result != JD_RESULT_SUCCESS || sale.kv("e_trackdata").empty())
        return "(4) next sale: " + describe(sale) + " after " + describe(d);

    // (5) No card data in the device log.
    char *log = JD_dev_logging_get_buffer(w.dev);
    std::string text = log ? log : "";
    free(log);
    const ngapeer::MsrRecord c = stripe_card();
    for (const std::string &secret :
         {ngapeer::hex(c.encrypted_track(1)), c.masked_track(1), sale.kv("e_trackdata")})
        if (!secret.empty() && text.find(secret) != std::string::npos)
            return "(5) card data in the device log";
    return "";
}

}  // namespace

namespace {

Seed seed_of(uint64_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    Seed s;
    s.n = n;
    s.op = Op(std::uniform_int_distribution<int>(0, int(Op::Count) - 1)(rng));
    s.k = std::uniform_int_distribution<int>(1, 6)(rng);
    s.b = Behaviour(std::uniform_int_distribution<int>(0, int(Behaviour::Count) - 1)(rng));
    s.cancel = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    if (n >= 1 && n <= kWalk) {
        uint64_t i = n - 1;
        s.op = Op(i % uint64_t(Op::Count));
        s.b = Behaviour(i / uint64_t(Op::Count) % uint64_t(Behaviour::Count));
        s.cancel = i / (uint64_t(Op::Count) * uint64_t(Behaviour::Count)) % 2 == 1;
        s.k = 1 + int(i / uint64_t(Op::Count) % 6);
    }
    s.no_swipe = n % 2 == 0;
    if (n >= 1 && n <= kWalk)
        s.no_swipe = (n - 1) / uint64_t(Op::Count) % 2 == 1;
    s.cancel = s.cancel || s.b == Behaviour::LateAnswer;
    // Delays and silences end within the reader's answer time (2 s a
    // request, its resends 500 ms apart): an answer later than that is
    // no late answer but one no driver can tell from the next
    // request's, and a longer silence outlasts every resend of a
    // clean-up, so nothing of it could be seen on the reader.
    s.ms = std::uniform_int_distribution<int>(300, 1400)(rng);
    // But a reader that falls silent under the card removal's polls (the
    // first status and the blink came), and stays so past the removal's
    // bound, must see the removal end at its own limit rather than poll on.
    if (s.op == Op::RemoveCard && s.b == Behaviour::Silence && !s.cancel) {
        s.k = 3;
        s.ms = bound_ms(Op::RemoveCard, s.b) + 5000;
    }
    return s;
}

size_t run_seeds(uint64_t first, uint64_t count) {
    // Before any seed's clock: the library's own loop stays on the real one.
    JD_init();
    Load l;
    Sweep sweep(l.ld);
    size_t failing = 0;
    for (uint64_t n = first; n < first + count; ++n) {
        Seed s = seed_of(n);
        std::string why = sweep.run(s);
        if (!why.empty()) {
            std::ostringstream line;
            line << "sweep seed " << n << ": " << why << " [" << kOpNames[int(s.op)] << ", step "
                 << s.k << ", " << kBehaviourNames[int(s.b)] << (s.cancel ? ", cancelled" : "")
                 << (s.op == Op::Swipe && s.no_swipe ? ", no card" : "") << ", " << s.ms
                 << " ms]; again alone: QV_SWEEP_FIRST=" << n << " QV_SWEEP_SEEDS=1 "
                 << ::testing::internal::GetArgvs().front()
                 << " --gtest_filter=AugustaSweep.InvariantsHoldForEverySeed";
            ++failing;
            std::cout << line.str() << std::endl;
        }
    }
    JD_deinit();
    return failing;
}

}  // namespace

// QV_SWEEP_FIRST / QV_SWEEP_SEEDS (scripts/sweep) pick any seeds; without
// them this is the walk's first share of CI's seeds.
TEST(AugustaSweep, InvariantsHoldForEverySeed) {
    const uint64_t first = env_u64("QV_SWEEP_FIRST", 1);
    const uint64_t count = env_u64("QV_SWEEP_SEEDS", kShardSeeds);
    size_t failing = run_seeds(first, count);
    EXPECT_EQ(failing, 0u) << failing << " of " << count << " seeds failed";
}

// The rest of the walk, a share a test, so CI runs them side by side.
class AugustaSweepShare : public ::testing::TestWithParam<int> {};
TEST_P(AugustaSweepShare, Walk) {
    const uint64_t first = 1 + uint64_t(GetParam()) * kShardSeeds;
    const uint64_t count = std::min(kShardSeeds, kWalk + 1 - first);
    EXPECT_EQ(run_seeds(first, count), 0u);
}
INSTANTIATE_TEST_SUITE_P(Ci, AugustaSweepShare, ::testing::Range(1, kShards));
