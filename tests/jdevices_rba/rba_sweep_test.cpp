// The RBA invariant sweep: one seed draws an operation, a step, one thing
// the terminal or its wire does wrong from that step on, and how the wait
// ends (the caller cancels, or the driver's own timers end it), through the
// fault link between the driver and the fake terminal (a pty, 127.0.0.1 or
// USB HID reports, in turn).
// Every seed runs on the simulated clock, so the driver's own waits (5 s
// answers, 90 s and 150 s EMV steps) run in full in milliseconds, and a
// seed replays exactly. Outcomes are not scripted; what every seed must
// hold is:
//   1. the operation ends exactly once;
//   2. within the bound of its chain of timers (table below), in simulated
//      time;
//   3. its cleanups, judged on the terminal from what it received since the
//      operation began: a cancel in the card wait or in EMV sent the stop,
//      and a driver that says its EMV transaction is over has not left the
//      terminal's open;
//   4. afterwards, the wire healed, a swiped sale on the same device object
//      is approved;
//   5. no card data (test PAN, name, PIN block, keyed security code)
//      reaches the device log, on every transport.
// Seeds: QV_SWEEP_FIRST (default 1), QV_SWEEP_SEEDS (default the CI share:
// every combination of operation, behaviour, step and ending once).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_rba_pay.h"
#include "fake_rba_prompts.h"
#include "fake_rba_setup.h"
#include "faultlink.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "rba_fixture.h"
#include "sweep_support/sim_sweep.h"

namespace {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;

enum class Op { Swipe, Chip, Continue, Complete, Tap, CancelCardWait, Pin, SecurityCode, Count };
enum class Bad {
    Silence,     // nothing passes from step k; the caller cancels
    Double,      // every terminal frame from step k goes twice
    Stale,       // a stray status answer is read before the operation
    NakBurst,    // the driver's frames are NAKed for a while (within the resend limit)
    LateAnswer,  // the terminal's answer at step k comes after the caller's cancel
    Trickle,     // the next answer comes one byte per write
    OtherReply,  // an earlier answer is replayed ahead of the one at step k
    HangUp,      // the line drops at step k
    TwoInOne,    // the terminal's frame at step k is held and goes with the next in one read
    Count
};

const char *op_name(Op op) {
    static const char *names[] = {"swipe sale",    "chip read",
                                  "chip continue", "chip complete",
                                  "tap",           "cancel of the card wait",
                                  "PIN entry",     "security code entry"};
    return names[(int)op];
}
const char *bad_name(Bad b) {
    static const char *names[] = {"silence",
                                  "doubled frames",
                                  "stale frame",
                                  "NAK burst",
                                  "late answer after cancel",
                                  "trickled bytes",
                                  "reply to another request",
                                  "hang-up",
                                  "two frames in one read"};
    return names[(int)b];
}

// What the cardholder enters: never to be seen in the device log. (The
// key serial number that comes with a PIN block is no secret.)
constexpr const char *kPinBlock = "8F3AC21D9B6E4071";
constexpr const char *kKsn = "9876543210E00001";
constexpr const char *kSecurityCode = "7319046";
constexpr const char *kAccount = "4761739001010010";

constexpr int64_t kCardLimitMs = 2000;  // the card wait the sweep asks for
constexpr int64_t kCancelAtMs = 300;    // a caller's cancel, when the seed has one
// The driver's timers (rba_flows.h, rba_flow_emv.cpp, rba_flow_payment.cpp).
constexpr int64_t kResponseMs = 5000;     // every request's answer
constexpr int64_t kEntryMs = 150000;      // the cardholder's entry on the terminal (EMV start)
constexpr int64_t kMidMs = 90000;         // the terminal's EMV step after a continue
constexpr int64_t kLongMs = 150000;       // the terminal's EMV step after a complete
constexpr int64_t kStopMs = 5000;         // the cleanup's stop (15.6) and its answer
constexpr int64_t kCancelWaitMs = 90000;  // each wait of the start cancel for the card
// The fake's answer delays and the wire's latency, over every frame a seed
// sends: a few hundred ms at most.
constexpr int64_t kSlackMs = 1000;
// The longest chain of timers each operation's machine may run, in
// simulated ms (no margin for a loaded machine: the clock does not move
// while anything works).
//   operation       chain
//   swipe, chip,    amount, type, pole line and card request (4 answers),
//   tap             the card wait, 33.00 and the amount (2 answers), the
//                   cardholder's entry on the terminal (150 s), then the
//                   cleanup's stop
//   chip continue   the resume and the tags (2 answers), one EMV step
//                   (90 s), the cleanup's stop
//   chip complete   the authorisation answer, one EMV step (150 s), the
//                   cleanup's stop
//   card-wait       the caller's cancel, the stop (one answer) and the card
//   cancel          status it waits for (90 s)
//   PIN, security   the request's answer, the cardholder's entry (150 s),
//   code            the cleanup's stop
//   any, cancelled  the caller's cancel, then the cleanup's stop
int64_t bound_ms(Op op, bool cancelled) {
    if (op == Op::CancelCardWait)
        return kCancelAtMs + kResponseMs + kCancelWaitMs + kSlackMs;
    if (cancelled)
        return kCancelAtMs + kStopMs + kSlackMs;
    switch (op) {
        case Op::Swipe:
        case Op::Chip:
        case Op::Tap:
            return 6 * kResponseMs + kCardLimitMs + kEntryMs + kStopMs + kSlackMs;
        case Op::Continue:
            return 2 * kResponseMs + kMidMs + kStopMs + kSlackMs;
        case Op::Complete:
            return kResponseMs + kLongMs + kStopMs + kSlackMs;
        case Op::Pin:
        case Op::SecurityCode:
            return kResponseMs + kEntryMs + kStopMs + kSlackMs;
        default:
            return 0;
    }
}

// How the seed's wait ends: the caller cancels after kCancelAtMs, or nobody
// does and only the driver's own timers end it.
enum class Ending { CallerCancels, OwnTimers, Count };

struct Result {
    int calls = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::string error;
};
void result_cb(JD_result_t r, J_kvs_t *kvs, void *data) {
    Result *o = (Result *)data;
    o->calls++;
    o->result = r;
    const char *e = kvs ? J_kvs_get(kvs, "error") : nullptr;
    o->error = e ? e : "";
}

// The bytes the device log's traffic dumps show, each direction as one
// stream (a frame a read cut in two is whole again), and over HID with the
// reports' headers and padding taken out: a secret the trace let through
// is found whatever line, read or report boundary it lies across.
std::vector<std::string> logged_streams(const std::string &log, bool reports) {
    std::string dir[2];  // written, read
    int at = -1;
    std::istringstream in(log);
    std::string line;
    auto hexval = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string entry;
    auto flush = [&] {
        if (at < 0)
            return;
        if (!reports) {
            dir[at] += entry;
        } else {
            for (size_t r = 0; r + 2 <= entry.size(); r += JD_RBA_HID_REPORT) {
                size_t n = std::min<size_t>((unsigned char)entry[r + 1], entry.size() - r - 2);
                dir[at].append(entry, r + 2, n);
            }
        }
        entry.clear();
    };
    while (std::getline(in, line)) {
        if (line.size() >= 6 && line.compare(line.size() - 6, 6, "WRITE:") == 0) {
            flush();
            at = 0;
            continue;
        }
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "READ:") == 0) {
            flush();
            at = 1;
            continue;
        }
        // A dump line: a tab, a four-digit offset, two spaces, up to 16
        // bytes in hex, then the text column after two spaces.
        size_t tab = line.find('\t');
        if (at < 0 || tab == std::string::npos || line.size() < tab + 7 ||
            line.compare(tab + 5, 2, "  ") != 0) {
            flush();
            at = -1;
            continue;
        }
        for (size_t i = tab + 7; i + 2 < line.size() && line[i] != ' '; i += 3) {
            int hi = hexval(line[i]), lo = hexval(line[i + 1]);
            if (hi < 0 || lo < 0)
                break;
            entry.push_back((char)(hi * 16 + lo));
        }
    }
    flush();
    return {log, dir[0], dir[1]};
}

uint64_t env(const char *name, uint64_t def) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : def;
}

// The terminal's line: a serial port, TCP, or USB HID reports.
enum class Wire { Pty, Tcp, Hid, Count };
const char *wire_name(Wire w) {
    return w == Wire::Pty ? "pty" : w == Wire::Tcp ? "tcp" : "hid";
}

struct Seed {
    uint64_t n;
    Wire wire;
    Op op;
    Bad bad;
    int k;
    Ending ending;
};

// The walk of CI's share: operation, behaviour, step (1 to 3) and ending.
const sweep::Walk kWalk({(int)Op::Count, (int)Bad::Count, 3, (int)Ending::Count});

// Draws that fail on a driver fault found by this sweep and not mended yet;
// kept out of CI's share until it is (QV_SWEEP_KNOWN=1 runs them). A draw
// here is operation, behaviour, step - 1, ending, then the wire (0 pty, 1
// TCP, 2 HID).
const std::vector<sweep::KnownFault> kKnownFaultsUntilMended = {};

class Sweeper {
  public:
    explicit Sweeper(const Seed &s) : s_(s) {}
    // Empty when every invariant held; else what was seen.
    std::string run();

  private:
    bool make();
    bool open();
    bool pump_until(const std::function<bool()> &pred, int64_t ms) {
        return sweep::until(loop_, pred, ms);
    }
    int start(Result *o, const char *card);
    void arm_fault();
    std::string healthy_sale();

    Seed s_;
    J_event_t *loop_ = nullptr;
    JD_dev_t *dev_ = nullptr;
    std::unique_ptr<fakerba::Terminal> term_;
    std::unique_ptr<faultlink::Link> link_;
};

bool Sweeper::make() {
    fakerba::Terminal::Options opt;
    opt.resend_ms = 300;
    term_ = s_.wire == Wire::Tcp   ? fakerba::Terminal::tcp(opt)
            : s_.wire == Wire::Hid ? fakerba::Terminal::hid(opt)
                                   : fakerba::Terminal::pty(opt);
    if (!term_)
        return false;
    fakerba::install_setup_handlers(*term_);
    // Seeded answer delays: a fake that answers at once hides timing faults,
    // and a driver that polls the terminal back to back would never let
    // simulated time move.
    term_->set_answer_delay(-1, 2 + (int)(s_.n % 17));
    fakerba::install_payment(*term_);
    fakerba::install_prompts(*term_);
    fakerba::with_prompts(*term_, [](fakerba::PromptScript &p) {
        p.pin = std::string("0") + kPinBlock + "FFFF" + kKsn;
        p.numeric.assign(4, std::string("0") + kSecurityCode);
    });
    term_->with_state([](fakerba::State &st) {
        st.model = "iSC250";
        st.version = "2100";
    });
    if (s_.wire == Wire::Tcp)
        link_ = faultlink::Link::tcp(term_->port(), faultlink::Framing::Stx, s_.n);
    else if (s_.wire == Wire::Hid)
        link_ = faultlink::Link::hid_stream(term_->take_hid_fd(), "sweep-rba-hid", 0x0B00, 0x0073,
                                            "12345678", JD_RBA_HID_REPORT, faultlink::Framing::Stx,
                                            s_.n);
    else
        link_ = faultlink::Link::pty(term_->device_path(), faultlink::Framing::Stx, s_.n);
    if (!link_)
        return false;
    link_->set_latency(1 + (int)(s_.n % 3));
    std::string addr = s_.wire == Wire::Tcp   ? "127.0.0.1:" + std::to_string(link_->port())
                       : s_.wire == Wire::Hid ? std::string()
                                              : link_->host_path();
    dev_ = JD_create(loop_,
                     s_.wire == Wire::Tcp   ? JD_CONN_IP
                     : s_.wire == Wire::Hid ? JD_CONN_HID
                                            : JD_CONN_SERIAL,
                     JD_DEV_TYPE_INGENICO_RBA, addr.c_str(), nullptr, 0);
    return dev_ != nullptr;
}

// The connection only; the driver is told what the open would have read.
bool Sweeper::open() {
    JD_slot_fn flow = dev_->ops.open;
    dev_->ops.open = nullptr;
    harness::Done d;
    bool ok = JD_open(dev_, harness::done_cb, &d, nullptr, 0) == 1 &&
              pump_until([&] { return d.count() > 0; }, 10000) && d.last() == JD_RESULT_SUCCESS;
    dev_->ops.open = flow;
    if (!ok)
        return false;
    JD_rba_data_t *rd = JD_dev_rba_data(dev_);
    rd->model = JD_RBA_MODEL_ISC250;
    rd->version = 210000;
    rd->can_run_trans = JD_rba_version_can_run_trans(210000);
    rd->encryption = JD_RBA_ENC_NONE;
    rd->removal_ms = 2000;
    dev_->fan->resend_interval = 300;
    return true;
}

int Sweeper::start(Result *o, const char *card) {
    int before = term_->received_count("23.");
    int rc = JD_dev_payment_start(dev_, JD_TRANTYPE_PURCHASE, 1000, 7, kCardLimitMs, result_cb,
                                  nullptr, o);
    if (rc != 1)
        return rc;
    if (card &&
        pump_until([&] { return term_->received_count("23.") > before || o->calls; }, 8000) &&
        !o->calls)
        fakerba::insert_card(*term_, card);
    return 1;
}

void Sweeper::arm_fault() {
    Rule r;
    switch (s_.bad) {
        case Bad::Silence:
            r.from = Side::Device;
            r.nth = s_.k;
            r.fault = Fault::Silence;
            r.ms = 0;
            link_->add(r);
            break;
        case Bad::Double:
            for (int i = 0; i < 60; i++) {
                r.from = Side::Device;
                r.nth = s_.k + i;
                r.fault = Fault::Double;
                r.ms = 5;
                link_->add(r);
            }
            break;
        case Bad::Stale:
            term_->send_unsolicited("11.00");
            pump_until([] { return false; }, 100);
            break;
        case Bad::NakBurst:
            r.from = Side::Host;
            r.nth = s_.k;
            r.fault = Fault::NakStorm;
            r.ms = 150;  // two resends at 300 ms at most fall into it
            link_->add(r);
            break;
        case Bad::LateAnswer:
            r.from = Side::Device;
            r.nth = s_.k;
            r.fault = Fault::Delay;
            r.ms = kCancelAtMs + 400;
            link_->add(r);
            break;
        case Bad::Trickle:
            term_->arm(rbatest::fault(fakerba::FaultKind::Split, -1));
            break;
        case Bad::OtherReply:
            r.from = Side::Device;
            r.nth = s_.k;
            r.fault = Fault::Replay;
            r.replay = ".";
            r.count = 1;
            r.before = true;
            r.ms = 5;
            link_->add(r);
            break;
        case Bad::HangUp:
            r.from = Side::Device;
            r.nth = s_.k;
            r.fault = Fault::HangUp;
            r.ms = 200;
            link_->add(r);
            break;
        case Bad::TwoInOne:
            // Held until the next frame (its ACK's answer, a resend) is
            // there: nothing overtakes a delayed frame, so both go on in
            // one write at the same time.
            r.from = Side::Device;
            r.nth = s_.k;
            r.fault = Fault::Delay;
            r.ms = 40;
            link_->add(r);
            break;
        default:
            break;
    }
}

// Invariant 4: the wire healed, a swiped sale on the same object is approved.
std::string Sweeper::healthy_sale() {
    link_->heal();
    term_->clear_faults();
    if (!pump_until([&] { return !JD_isop_running(dev_); }, kLongMs + kStopMs))
        return "an operation still runs after the seed";
    // The card of the seed's sale is taken out, and the terminal's word of
    // it is read before the next sale starts.
    if (!term_->state().card.empty()) {
        int acks = term_->acks_received();
        fakerba::remove_card(*term_);
        pump_until([&] { return term_->acks_received() > acks; }, 2000);
    }
    // A line that was cut comes back after a while.
    bool opened = dev_->open && dev_->io;
    for (int i = 0; i < 20 && !opened; i++) {
        opened = open();
        if (!opened)
            pump_until([] { return false; }, 250);
    }
    if (!opened)
        return "could not open again after the seed";
    Result w;
    int rc = start(&w, "visa_swipe");
    if (rc != 1)
        return "the next sale was refused: " + std::string(JD_result_to_str((JD_result_t)rc));
    if (!pump_until([&] { return w.calls > 0; }, 20000))
        return "the next sale did not end";
    if (w.result != JD_RESULT_SUCCESS)
        return "the next sale ended " + std::string(JD_result_to_str(w.result)) + " " + w.error;
    return "";
}

std::string Sweeper::run() {
    JD_init();
    sweep::SimTime clock;  // before the loop and the fakes: it goes after them
    loop_ = J_event_create();
    std::string failure;
    auto fail = [&](const std::string &inv, const std::string &what) {
        if (failure.empty())
            failure = inv + ": " + what;
    };
    if (!make() || !open()) {
        fail("set-up", "no fake, link or connection");
    } else {
        JD_dev_logging_enable_buffer(dev_, 0x7F, 0, 0);
        // The healthy steps before the one under test.
        Result pre, mid;
        if (s_.op == Op::Continue || s_.op == Op::Complete) {
            if (start(&pre, "visa_chip") != 1 ||
                !pump_until([&] { return pre.calls > 0; }, 20000) ||
                pre.result != JD_RESULT_SUCCESS)
                fail("set-up", "the chip read failed");
        }
        if (failure.empty() && s_.op == Op::Complete) {
            if (JD_dev_payment_continue(dev_, 1000, 0, result_cb, nullptr, &mid) != 1 ||
                !pump_until([&] { return mid.calls > 0; }, 20000) ||
                mid.result != JD_RESULT_SUCCESS)
                fail("set-up", "the continue failed");
        }
        if (failure.empty()) {
            arm_fault();
            Result o;
            bool cancels = s_.op == Op::CancelCardWait ||
                           (s_.ending == Ending::CallerCancels &&
                            (s_.bad == Bad::Silence || s_.bad == Bad::LateAnswer));
            int64_t t0 = sweep::now_ms();
            bool open_at_cancel = false;
            size_t since = term_->transcript().size();
            size_t wire_stops = link_->count(Side::Host, "15.6");
            size_t wire_resets = link_->count(Side::Host, "00.00");
            int rc = 0;
            switch (s_.op) {
                case Op::Swipe:
                    rc = start(&o, "visa_swipe");
                    break;
                case Op::Chip:
                    rc = start(&o, "visa_chip");
                    break;
                case Op::Tap:
                    rc = start(&o, "visa_cless");
                    break;
                case Op::CancelCardWait:
                    rc = start(&o, nullptr);
                    break;
                case Op::Continue:
                    rc = JD_dev_payment_continue(dev_, 1000, 0, result_cb, nullptr, &o);
                    break;
                case Op::Complete:
                    rc = JD_dev_payment_complete(dev_, "8A023030", result_cb, nullptr, &o);
                    break;
                case Op::Pin:
                    rc = JD_dev_pin(dev_, kAccount, JD_PIN_TYPE_DUKPT, result_cb, &o);
                    break;
                case Op::SecurityCode:
                    rc = JD_dev_pin(dev_, "", JD_PIN_TYPE_SECURITY_CODE, result_cb, &o);
                    break;
                default:
                    break;
            }
            if (rc != 1) {
                fail("1 ends once", "refused at once: " + std::to_string(rc));
            } else {
                int64_t bound = bound_ms(s_.op, cancels);
                if (cancels) {
                    pump_until([&] { return o.calls > 0; }, kCancelAtMs);
                    if (s_.bad == Bad::Silence) {
                        // The wire comes back as the caller gives up, so its
                        // cancel's frames reach the terminal.
                        link_->heal();
                    }
                    open_at_cancel = JD_rba_in_emv(dev_);
                    if (!o.calls)
                        JD_cancel(dev_);
                }
                // No cancel from here on: what ends the wait is the
                // driver's, and the bound is its chain of timers.
                if (!pump_until([&] { return o.calls > 0; }, t0 + bound - sweep::now_ms())) {
                    // How long it does take, if it ends at all, says which
                    // timer ran past the chain.
                    pump_until([&] { return o.calls > 0; }, 10 * kLongMs);
                    fail("2 within bound",
                         "no end within " + std::to_string(bound) + " ms" +
                             (o.calls ? ", ended after " + std::to_string(sweep::now_ms() - t0)
                                      : std::string(", none at all")));
                }
                int64_t took = sweep::now_ms() - t0;
                if (o.calls && took > bound)
                    fail("2 within bound", "ended after " + std::to_string(took) + " ms, bound " +
                                               std::to_string(bound) + " ms");
                // A second end would come with the cleanup's own waits.
                pump_until([] { return false; }, kStopMs + kSlackMs);
                if (o.calls != 1)
                    fail("1 ends once", std::to_string(o.calls) + " completions");
                // 3: on the terminal, from what it received since the start.
                std::vector<std::string> got;
                {
                    std::vector<fakerba::TranscriptEntry> all = term_->transcript();
                    for (size_t i = since; i < all.size(); i++)
                        if (all[i].from_host)
                            got.push_back(all[i].payload);
                }
                auto sent = [&](const std::string &prefix) {
                    return sim::common::count_prefixed(got, prefix) > 0;
                };
                // The stop as the driver put it on the wire: a silent wire
                // keeps it from the terminal, which is no fault of the driver.
                bool stopped = link_->count(Side::Host, "15.6") > wire_stops ||
                               link_->count(Side::Host, "00.00") > wire_resets;
                bool hung = link_->hangups() > 0 || o.result == JD_RESULT_DEVICE_DISCONNECTED;
                bool emv_begun = sent("33.") || s_.op == Op::Continue || s_.op == Op::Complete;
                if (o.calls == 1 && !hung) {
                    if (o.result == JD_RESULT_CANCEL && (open_at_cancel || sent("23.")) && !stopped)
                        fail("3 cleanups",
                             "cancelled with the card request or EMV open, and no stop sent");
                    if (o.result != JD_RESULT_SUCCESS && emv_begun && !stopped &&
                        !JD_rba_in_emv(dev_) && s_.op != Op::Complete)
                        fail("3 cleanups", std::string("ended ") + JD_result_to_str(o.result) +
                                               " saying EMV is over, the terminal's left open");
                }
                if (o.calls && o.result == JD_RESULT_CANCEL && !hung && JD_rba_in_emv(dev_))
                    fail("3 cleanups", "in EMV after a cancel");
            }
            if (failure.empty() &&
                (s_.op == Op::Chip || s_.op == Op::Tap || s_.op == Op::Continue) &&
                o.result == JD_RESULT_SUCCESS) {
                // The transaction the operation left open is ended as the
                // service would: the card is taken out.
                Result r;
                link_->heal();
                if (JD_dev_remove_card(dev_, result_cb, &r) == 1)
                    pump_until([&] { return r.calls > 0; }, 20000);
                if (JD_rba_in_emv(dev_)) {
                    Result c;
                    if (JD_dev_payment_complete(dev_, "", result_cb, nullptr, &c) == 1)
                        pump_until([&] { return c.calls > 0; }, 20000);
                }
            }
            if (failure.empty()) {
                std::string h = healthy_sale();
                if (!h.empty())
                    fail("4 next sale", h);
            }
            if (failure.empty() && JD_rba_in_emv(dev_))
                fail("4 next sale", "in EMV afterwards");
        }
        char *text = JD_dev_logging_get_buffer(dev_);
        std::string log = text ? text : "";
        free(text);
        for (const std::string &where : logged_streams(log, s_.wire == Wire::Hid))
            for (const char *secret :
                 {kAccount, "VISA TEST/CARDHOLDER", "5649534120544553542F43415244484F4C444552",
                  kPinBlock, kSecurityCode})
                if (where.find(secret) != std::string::npos)
                    fail("5 no card data", std::string("log holds ") + secret);
        if (!failure.empty() && getenv("QV_SWEEP_LOG"))
            printf("%s\n", log.c_str());
    }
    if (!failure.empty() && getenv("QV_SWEEP_VERBOSE") && term_) {
        for (const fakerba::TranscriptEntry &e : term_->transcript()) {
            std::string p = e.payload;
            for (char &ch : p)
                if ((unsigned char)ch < 0x20)
                    ch = '|';
            printf("  %s %s\n", e.from_host ? ">" : "<", p.c_str());
        }
    }
    if (dev_)
        JD_destroy(dev_, nullptr, nullptr);
    dev_ = nullptr;
    link_.reset();
    term_.reset();
    if (s_.wire == Wire::Hid)
        J_io_hid_test_clear();
    J_event_destroy(loop_);
    JD_deinit();
    return failure;
}

TEST(RbaSweep, Invariants) {
    const uint64_t first = env("QV_SWEEP_FIRST", 1);
    const uint64_t seeds = env("QV_SWEEP_SEEDS", kWalk.combos());
    const bool known = env("QV_SWEEP_KNOWN", 0) != 0;
    int failures = 0;
    for (uint64_t n = first; n < first + seeds; n++) {
        std::mt19937 rng((uint32_t)n);
        std::vector<int> d = kWalk.draw(n, rng);
        Seed s;
        s.n = n;
        s.wire = (Wire)(n % (uint64_t)Wire::Count);
        s.op = (Op)d[0];
        s.bad = (Bad)d[1];
        s.k = 1 + d[2];
        s.ending = (Ending)d[3];
        d.push_back((int)s.wire);
        if (const sweep::KnownFault *k = sweep::known_fault(kKnownFaultsUntilMended, d);
            k && !known) {
            printf("sweep seed %llu: skipped, a known fault until its mend: %s\n",
                   (unsigned long long)n, k->what.c_str());
            continue;
        }
        std::string f = Sweeper(s).run();
        if (!f.empty()) {
            failures++;
            printf(
                "sweep seed %llu: %s (%s, %s, step %d, %s, %s); again alone: QV_SWEEP_FIRST=%llu "
                "QV_SWEEP_SEEDS=1 jdevices_rba_sweep --gtest_filter=RbaSweep.Invariants\n",
                (unsigned long long)n, f.c_str(), op_name(s.op), bad_name(s.bad), s.k,
                s.ending == Ending::OwnTimers ? "own timers" : "caller cancels", wire_name(s.wire),
                (unsigned long long)n);
            fflush(stdout);
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
