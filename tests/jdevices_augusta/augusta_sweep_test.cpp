// The Augusta invariant sweep: seeded draws of an operation, a step and one
// behaviour of the line or the reader (through the fault link in front of
// the fake reader on the HID stand-in), and what must hold however the
// operation ends: it ends once, within the longest chain of waits its
// flows allow, with its clean-ups seen on the reader when it failed, no
// transaction or arming left behind, the next swiped sale approved, and
// no card data in the device log.
//
// QV_SWEEP_FIRST (default 1) and QV_SWEEP_SEEDS (default the CI share)
// choose the seeds; each seed is a fresh fake, link and device object.
#include <cstdlib>
#include <random>
#include <sstream>

#include "augusta_rig.h"
#include "faultlink.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_strings.h"

namespace {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;
using Clock = std::chrono::steady_clock;

enum class Op { Open, Swipe, ChipStart, ChipContinue, ChipComplete, Load, RemoveCard, Count };
const char *const kOpNames[] = {"open",          "swipe", "chip start", "chip continue",
                                "chip complete", "load",  "remove card"};

enum class Behaviour {
    Silence,      // nothing passes from step k on, for a while (up to 1.4 s)
    Doubled,      // every reader frame comes twice
    Stale,        // an old reader frame ahead of request k
    NakBurst,     // the reader NAKs request k, and up to two more
    LateAnswer,   // the answer to request k comes late, after a cancel
    HeldBack,     // the answer to request k is held back for a while
    OtherAnswer,  // an answer to another request after request k
    HangUp,       // the line is cut at request k and comes back
    Count
};
const char *const kBehaviourNames[] = {"silence",
                                       "doubled",
                                       "stale frame",
                                       "NAK burst",
                                       "late answer after cancel",
                                       "held back",
                                       "reply to another request",
                                       "hang-up"};

// The card timeout the sweep gives chip and stripe waits (the shortest that
// still lets the fake's card come).
constexpr int64_t kCardMs = 1000;

// The longest chain of waits each operation's flows allow, from the
// reader's timers (2 s a request, 3 resends every 500 ms), plus a margin of
// 10 s for a loaded machine. Each also holds the first request's wait for
// an answer the operation before still owed (at most 2 s) in its margin.
struct Bound {
    Op op;
    int ms;
    const char *why;
};
const Bound kBounds[] = {
    {Op::Open, 38000,
     "orphan cancel 6.4 s + 4 s settle + 7 requests of 2 s + 300 ms settles + margin"},
    {Op::Swipe, 19000,
     "enable 2 s + arm 2 s + card time 1 s + 3 silent polls 1.5 s + disarm 2 s + settle + margin"},
    {Op::ChipStart, 40000,
     "LED 2 s + start 2 s + twice the card time 2 s + cancel 6.4 s + settle 4 s + LED 2 s "
     "+ status 2 s + 3 failed polls + blink + margin"},
    {Op::ChipContinue, 36000,
     "continue 2 s + answer 1.5 s + cancel 6.4 s + settle 4 s + LED 2 s + removal + margin"},
    {Op::ChipComplete, 38000,
     "complete 2 s + answer 1.5 s + LED 2 s + cancel 6.4 s + settle 4 s + removal + margin"},
    {Op::Load, 40000, "13 records, one of them timing out at 2 s, settles + margin"},
    {Op::RemoveCard, 22000, "status 2 s + 3 failed polls + blink + LED off 0.5 s + margin"},
};

int bound_ms(Op op) {
    for (const Bound &b : kBounds)
        if (b.op == op)
            return b.ms;
    return 60000;
}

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
    std::unique_ptr<faultlink::Link> link;
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    size_t arms_seen = 0;
    bool swipe_card = false;

    World(uint64_t seed, const JD_loaddata_t *ld) {
        JD_init();
        ngapeer::set_hid_plug([this, seed](const ngapeer::HidIdentity &id, int fd) {
            link = faultlink::Link::hid(fd, id.path, id.vendor, id.product, id.serial, id.maker,
                                        id.product_name, id.report_size, faultlink::Framing::Nga,
                                        seed);
        });
        fakeaug::Options o;
        fake = fakeaug::FakeAugusta::create(0x3820, o);
        ngapeer::set_hid_plug(nullptr);
        loop = J_event_create();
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
        if (fake->card_seated() && fake->led() == "blink")
            fake->remove_card();
    }
    bool pump(const std::function<bool()> &pred, int timeout_ms) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (Clock::now() >= end)
                return false;
            cardholder();
            J_event_loop(loop, 5);
        }
        return true;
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
        case Behaviour::Count:
            return;
    }
    w.link->add(r);
}

std::string describe(const augtest::Done &d) {
    return std::string(JD_result_to_str(d.result)) + " \"" + d.kv("error") + "\"";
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
    script.card = s.op == Op::Swipe ? fakeaug::Script::Card::None : fakeaug::Script::Card::Chip;
    w.fake->set_script(script);
    w.swipe_card = s.op == Op::Swipe;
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
    const size_t cancels_before = w.fake->count("724606");
    arm(w, s);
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
    const auto began = Clock::now();
    bool cancelled = false;
    const bool ended = w.pump(
        [&] {
            if (s.b == Behaviour::NakBurst && !naks_queued &&
                w.link->count(Side::Host) + 1 >= base + size_t(s.k))
                queue_naks();
            if (s.cancel && !cancelled && w.link->count(Side::Host) >= base + size_t(s.k)) {
                cancelled = true;
                JD_cancel(w.dev);
            }
            return d.calls > 0;
        },
        bound_ms(s.op) + 20000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    if (!ended && getenv("QV_SWEEP_DEBUG")) {
        char *log = JD_dev_logging_get_buffer(w.dev);
        fprintf(stderr, "%s\n", log ? log : "");
        free(log);
    }
    if (!ended)
        return "(1) ends: no end after " + std::to_string(took) + " ms";
    if (took > bound_ms(s.op))
        return "(2) bound: ended after " + std::to_string(took) + " ms, bound " +
               std::to_string(bound_ms(s.op)) + " ms, with " + describe(d);
    w.pump_for(300);
    if (d.calls != 1)
        return "(1) ends once: " + std::to_string(d.calls) + " completions";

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
    if (d.result != JD_RESULT_SUCCESS && !hung_up) {
        if (w.fake->armed())
            return "(3) cleanups: the reader is left armed after " + describe(d);
        if (s.op != Op::Open && s.op != Op::Load && w.fake->led() != "off")
            return "(3) cleanups: the bezel is left " + w.fake->led() + " after " + describe(d);
        if (s.op >= Op::ChipStart && s.op <= Op::ChipComplete &&
            w.fake->phase() != fakeaug::Phase::Idle)
            return "(3) cleanups: the reader's transaction is left open after " + describe(d);
    }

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

TEST(AugustaSweep, InvariantsHoldForEverySeed) {
    const uint64_t first = env_u64("QV_SWEEP_FIRST", 1);
    const uint64_t count = env_u64("QV_SWEEP_SEEDS", 12);
    Load l;
    Sweep sweep(l.ld);
    std::vector<std::string> failures;
    for (uint64_t n = first; n < first + count; ++n) {
        std::mt19937 rng(static_cast<uint32_t>(n));
        Seed s;
        s.n = n;
        s.op = Op(std::uniform_int_distribution<int>(0, int(Op::Count) - 1)(rng));
        s.k = std::uniform_int_distribution<int>(1, 6)(rng);
        s.b = Behaviour(std::uniform_int_distribution<int>(0, int(Behaviour::Count) - 1)(rng));
        s.cancel =
            s.b == Behaviour::LateAnswer || std::uniform_int_distribution<int>(0, 2)(rng) == 0;
        // Delays and silences end within the reader's answer time (2 s a
        // request, its resends 500 ms apart): an answer later than that is
        // no late answer but one no driver can tell from the next
        // request's, and a longer silence outlasts every resend of a
        // clean-up, so nothing of it could be seen on the reader.
        s.ms = std::uniform_int_distribution<int>(300, 1400)(rng);
        std::string why = sweep.run(s);
        if (!why.empty()) {
            std::ostringstream line;
            line << "sweep seed " << n << ": " << why << " [" << kOpNames[int(s.op)] << ", step "
                 << s.k << ", " << kBehaviourNames[int(s.b)] << (s.cancel ? ", cancelled" : "")
                 << ", " << s.ms << " ms]; again alone: QV_SWEEP_FIRST=" << n
                 << " QV_SWEEP_SEEDS=1 " << ::testing::internal::GetArgvs().front()
                 << " --gtest_filter=AugustaSweep.InvariantsHoldForEverySeed";
            failures.push_back(line.str());
            std::cout << line.str() << std::endl;
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " seeds failed";
}
