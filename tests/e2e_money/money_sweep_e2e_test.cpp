// The money sweep: one seed draws what the POS asks for (sale, return,
// void, quick chip, debit with cashback and a wrong PIN, a card read again,
// a signature, a delayed reply), how the POS behaves around it, how the
// payment server answers and how the terminal fails, and sends it through
// the service over TLS in either framing. Outcomes are not scripted; what
// every seed must hold is:
//   1. each POS request gets exactly one reply, in time (a POS that hung up
//      may get none);
//   2. the payment server's ledger agrees with the POS: an approval stands
//      at the server exactly once, for the amount the POS asked (cashback
//      included); anything else leaves the charges and their reversals
//      netting to nothing;
//   3. a sale is sent at most twice for each send the flow itself makes;
//   4. afterwards the service holds no transaction, the terminal is free
//      and the next sale on it is approved;
//   5. no account number, track or PIN block in anything the service wrote.
// Seeds: QV_SWEEP_FIRST and QV_SWEEP_SEEDS pick a range (scripts/sweep);
// without them the CI share (kCiSeeds) runs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_pos/tls_pipe.h"
#include "e2e_txn/txn_e2e_rig.h"

using namespace e2e;
using namespace txne2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;
using Clock = std::chrono::steady_clock;

namespace {

const char *kPan = "4111111111111111";
const char *kTrack =
    "%B4111111111111111^DOE/JOHN^2812101000000000000?;4111111111111111=28121010000000000000?";
const char *kTrack2 = "4111111111111111=2812101";
const char *kPinBlock = "0123456789ABCDEF", *kKsn = "FFFF9876543210E00001";
const char *kChipIcc = "5F2A020840";
// Display, PIN, confirmation, amount prompt, signature.
constexpr uint64_t kCaps = 0x4000 | 0x40 | 0x1000 | 0x400 | 0x10;
constexpr const char *kSignatureFloor = "25.00";

// The authorization's timer is the request's timeout plus 45 s, 20 s more
// while the link is down; the sweep asks a timeout of 1 s so that a silent
// server costs 46 s, not 75 s.
constexpr int kTimeoutS = 1;
constexpr int kTimerMs = (kTimeoutS + 45) * 1000;
constexpr int kLinkDownMs = 20000;
// A late answer comes after the timer gave up (with the link up).
constexpr double kLateS = kTimeoutS + 45 + 4;
// Everything else the flows wait for (the fake's seeded delays, terminal
// answers that come at once, a cashback-over-maximum message of 2 s) fits
// well within this margin on a loaded machine.
constexpr int kMarginMs = 30000;

enum class Action {
    Sale,
    Return,
    Void,
    QuickChip,
    DebitPinRetry,  // debit with cashback; the first answer is a wrong PIN
    Reread,         // debit with cashback; the first answer asks for the card again
    Signature,
    DelayResponse,
    Count
};
enum class Pos {
    Plain,
    CancelAt,        // a clerk's cancel at step k
    CloseAt,         // the POS hangs up at step k
    Second,          // a second sale on the same connection
    Malformed,       // a malformed request, then a second sale, on the same connection
    FinishEarly,     // quick chip: the finish before the start was answered
    FinishCanceled,  // quick chip: the finish of a start canceled while held
    Count
};
enum class Server {
    Usual,
    Retry,          // "RETRY" once, then the usual answer
    RetryThenDrop,  // "RETRY" once, then the link drops at each send
    Silence,
    Drop,   // the link drops once the request came
    Late,   // the approval comes after the service gave up
    Twice,  // the answer comes two times
    Decline,
    Count
};
enum class Term {
    Usual,
    ChipDeclines,  // a chip card that declines after the approval
    CardPulled,    // ... or is taken out before the completion
    Swapped,       // the open finds another terminal in its place
    Silence,       // the terminal never answers one operation
    Count
};

const char *action_name(Action a) {
    static const char *n[] = {"sale",
                              "return",
                              "void",
                              "quick chip",
                              "debit with cashback and a wrong PIN",
                              "card read again",
                              "signature",
                              "delayresponse"};
    static_assert(sizeof n / sizeof n[0] == (size_t)Action::Count);
    return n[(int)a];
}
const char *pos_name(Pos p) {
    static const char *n[] = {"plain",
                              "cancel at step",
                              "close at step",
                              "second request",
                              "malformed between",
                              "txnfinish early",
                              "txnfinish for a canceled start"};
    static_assert(sizeof n / sizeof n[0] == (size_t)Pos::Count);
    return n[(int)p];
}
const char *server_name(Server s) {
    static const char *n[] = {"usual", "RETRY",       "RETRY then drop", "silence",
                              "drop",  "late answer", "answer twice",    "decline"};
    static_assert(sizeof n / sizeof n[0] == (size_t)Server::Count);
    return n[(int)s];
}
const char *term_name(Term t) {
    static const char *n[] = {"usual", "chip declines", "card pulled", "swapped", "silence"};
    static_assert(sizeof n / sizeof n[0] == (size_t)Term::Count);
    return n[(int)t];
}

struct Draw {
    uint64_t n = 0;
    Framing framing = Framing::Stx;
    Action action = Action::Sale;
    Pos pos = Pos::Plain;
    Server server = Server::Usual;
    Term term = Term::Usual;
    int k = 0;             // the step of a cancel or hang-up: 0 at once, 1 sent on, 2 answered
    int cents = 1000;      // the POS amount
    int cashback[2] = {};  // the cardholder's cashback at each ask (0: declined)

    std::string text() const {
        return std::string(name(framing)) + ", " + action_name(action) + ", POS " + pos_name(pos) +
               (pos == Pos::CancelAt || pos == Pos::CloseAt ? " " + std::to_string(k) : "") +
               ", server " + server_name(server) + ", terminal " + term_name(term) + ", " +
               std::to_string(cents / 100) + "." + std::to_string(cents / 10 % 10) +
               std::to_string(cents % 10) +
               (action == Action::DebitPinRetry || action == Action::Reread
                    ? ", cashback " + std::to_string(cashback[0] / 100) + " then " +
                          (cashback[1] ? std::to_string(cashback[1] / 100) : "declined")
                    : "");
    }
};

// What one seed draws. The draws that make no sense together are folded
// onto ones that do, so that every seed runs.
Draw draw(uint64_t n) {
    std::mt19937 rng((uint32_t)n);
    auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng); };
    Draw d;
    d.n = n;
    d.framing = pick(2) ? Framing::Xml : Framing::Stx;
    d.action = (Action)pick((int)Action::Count);
    d.pos = (Pos)pick((int)Pos::Count);
    d.server = (Server)pick((int)Server::Count);
    d.term = (Term)pick((int)Term::Count);
    d.k = pick(3);
    d.cents = 500 + pick(1900);  // 5.00 to 23.99: below the signature floor
    static const int choices[] = {2000, 4000, 0};
    d.cashback[0] = choices[pick(2)];
    d.cashback[1] = choices[pick(3)];
    bool quick = d.action == Action::QuickChip;
    if (!quick && (d.pos == Pos::FinishEarly || d.pos == Pos::FinishCanceled))
        d.pos = Pos::Plain;
    if (quick && (d.pos == Pos::Second || d.pos == Pos::Malformed))
        d.pos = Pos::FinishEarly;
    // A delayed reply is about the moments before it: the hang-ups.
    if (d.action == Action::DelayResponse && (d.pos == Pos::Second || d.pos == Pos::Malformed))
        d.pos = Pos::CloseAt;
    // The chip's own failures need a chip read after an approval: a sale.
    if ((d.term == Term::ChipDeclines || d.term == Term::CardPulled) && d.action != Action::Sale)
        d.term = Term::Usual;
    // A silent terminal is ended only by the POS (the scripted terminal has
    // no clock of its own).
    if (d.term == Term::Silence && d.pos != Pos::CancelAt && d.pos != Pos::CloseAt)
        d.pos = Pos::CancelAt;
    if (d.action == Action::Signature)
        d.cents += 2500;  // above the floor
    // A void goes through as it is, without a timer of the service's own:
    // a server that never answers it is the POS's to give up on.
    if (d.action == Action::Void && d.server == Server::Silence)
        d.server = Server::Drop;
    if (d.action == Action::Void && d.server == Server::Late)
        d.server = Server::Twice;
    return d;
}

std::string amount_text(int cents) {
    char b[32];
    snprintf(b, sizeof b, "%d.%02d", cents / 100, cents % 100);
    return b;
}
int cents_of(const std::string &text) {
    return (int)std::lround(std::atof(text.c_str()) * 100);
}

json merchant_rules(std::vector<json> rules = {}, uint64_t jitter_seed = 0) {
    json row = {
        {"auth_merchid", "123456789"}, {"auth_proc", "tsys"}, {"indcode", "r"}, {"emv", ""}};
    json rows = json::array();
    for (const char *type : {"VISA", "VISADEBIT"}) {
        json r = row;
        r["cardtype"] = type;
        rows.push_back(r);
    }
    json out = {{"cardparams", rows}, {"rules", rules}};
    // No answer comes at once: each is up to 300 ms late, by the seed.
    if (jitter_seed)
        out["jitter"] = {{"seed", jitter_seed}, {"max", 0.3}};
    return out;
}

// One POS connection in either framing: requests out, replies counted.
class PosConn {
  public:
    PosConn(uint16_t port, Framing f) : f_(f) { ok_ = pipe_.open(port); }
    bool ok() const { return ok_; }
    bool send(const std::string &identifier, const Pairs &pairs) {
        std::string bytes = f_ == Framing::Stx
                                ? sim::pos::encode_stx(identifier, pairs)
                                : sim::pos::encode_xml_post(identifier, pairs, "127.0.0.1");
        return send_raw(bytes);
    }
    bool send_raw(const std::string &bytes) { return ok_ && !closed_ && pipe_.send(bytes); }
    // A request the service cannot read: a frame without its separator, or
    // a head without its HTTP version.
    bool send_malformed() {
        return send_raw(f_ == Framing::Stx ? std::string("\x02garbage without a separator\x03")
                                           : std::string("POST / XTTP\r\nContent-Length: 2\r\n"
                                                         "\r\nhi"));
    }
    // Reads until n replies have come, the service hung up or the deadline.
    const std::vector<sim::pos::Reply> &wait(size_t n, Clock::time_point deadline) {
        while (replies().size() < n && !pipe_.closed() && !closed_ && Clock::now() < deadline)
            pipe_.read_some(100);
        return replies_;
    }
    // Watches the connection a moment longer for anything more.
    const std::vector<sim::pos::Reply> &linger(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!pipe_.closed() && !closed_ && Clock::now() < until) pipe_.read_some(50);
        return replies();
    }
    const std::vector<sim::pos::Reply> &replies() {
        const std::string &got = pipe_.got();
        for (;;) {
            sim::pos::Reply r;
            bool complete = false;
            std::string err;
            std::string rest = got.substr(used_);
            size_t start = f_ == Framing::Stx ? rest.find('\x02') : rest.find("HTTP/1.");
            if (start == std::string::npos)
                break;
            rest = rest.substr(start);
            bool good = f_ == Framing::Stx ? sim::pos::decode_stx(rest, &complete, &r, &err)
                                           : sim::pos::decode_xml_http(rest, &complete, &r, &err);
            if (!complete)
                break;
            size_t len = f_ == Framing::Stx ? rest.find('\x03') + 1 : r.raw.size();
            if (!good || len == 0)
                r.raw = rest.substr(0, std::max<size_t>(len, 1));
            used_ += start + std::max<size_t>(len, 1);
            replies_.push_back(r);
        }
        return replies_;
    }
    // The POS hangs up: it says so (TLS close and its half of TCP) and
    // then reads what the service wrote before it saw the hang-up, so
    // that a reply on its way counts as delivered and one dropped as not.
    void hang_up() {
        if (closed_ || !ok_)
            return;
        SSL_shutdown(pipe_.ssl());
        shutdown(pipe_.fd(), SHUT_WR);
        auto until = Clock::now() + std::chrono::seconds(3);
        while (!pipe_.closed() && Clock::now() < until) pipe_.read_some(100);
        replies();
        close();
    }
    void close() {
        closed_ = true;
        pipe_.close_now();
    }
    bool closed() const { return closed_ || pipe_.closed(); }

  private:
    Framing f_;
    TlsPipe pipe_;
    bool ok_ = false, closed_ = false;
    size_t used_ = 0;
    std::vector<sim::pos::Reply> replies_;
};

bool approved(const sim::pos::Reply &r) {
    return get(r, "b_errorcode") == "SUCCESS" && get(r, "code") == "AUTH";
}

class Sweeper {
  public:
    Sweeper(Rig *rig, const Draw &d) : rig_(rig), d_(d) {
        user_ = "shop:money-" + std::to_string(d.n);
        id_ = "m" + std::to_string(d.n);
    }
    // Empty when every invariant held; else the first that did not, and why.
    std::string run();

  private:
    struct Sent {
        std::string user, b_id, ident;
        std::string pos_action;  // txnrequest, txnstart, txnfinish
        int cents = 0;           // what the POS asked, 0 for none
        bool hung_up = false;    // the POS closed before its reply could come
        std::vector<sim::pos::Reply> replies;
        PosConn *conn = nullptr;  // the connection it went out on
    };

    Pairs request(const std::string &user, const std::string &b_id, const std::string &pos_action,
                  const std::string &action, int cents) const;
    json behaviour_rules(const std::string &target) const;
    void script_terminal();
    void step(int k, const std::string &target);
    void cancel(const std::string &b_id);
    std::string check_ledger(const std::string &user, const std::string &target);
    std::string fail(const std::string &invariant, const std::string &what) {
        if (failure_.empty()) {
            // What the server was asked for the seed's user says how it came.
            std::string asked;
            std::string prev;
            int times = 0;
            auto flush = [&] {
                if (times)
                    asked += " " + prev + (times > 1 ? " x" + std::to_string(times) : "");
            };
            for (const std::string &a : rig_->actions(user_)) {
                if (a == "admin" || a == "chkpwd")
                    continue;
                if (a != prev) {
                    flush();
                    prev = a;
                    times = 0;
                }
                times++;
            }
            flush();
            failure_ = invariant + ": " + what + " [server asked:" + asked + "]";
        }
        return failure_;
    }
    // The POS hangs up while the terminal shows the final message of a
    // delayed reply (a silent terminal never gets that far).
    bool final_hang_up() const {
        return d_.action == Action::DelayResponse && d_.pos == Pos::CloseAt && d_.k == 2 &&
               d_.term != Term::Silence;
    }
    // How long the request may take: a silent or late server costs the
    // service's timer, and each send of the flow may wait for its own answer.
    int within_ms() const {
        bool slow = d_.server == Server::Silence || d_.server == Server::Late;
        int ms = kMarginMs + (slow ? kTimerMs + kLinkDownMs : 0);
        if (d_.action == Action::DebitPinRetry || d_.action == Action::Reread)
            ms += kMarginMs;
        return ms;
    }
    Clock::time_point deadline() const {
        return Clock::now() + std::chrono::milliseconds(within_ms());
    }
    Rig *rig_;
    Draw d_;
    std::string user_, id_;
    std::string void_ttid_;    // the sale a void takes back
    size_t asked_before_ = 0;  // cashback prompts before this seed
    std::string failure_;
    std::vector<Sent> sent_;
};

// The terminal as a plain sale finds it: a swiped credit card.
void plain_terminal(scripted::Terminal &t) {
    for (const char *op : {"open", "payment_start", "payment_continue", "payment_complete", "pin",
                           "confirm", "select_amount", "signature", "close", "display_string"})
        t.script(op, {});
    t.script("payment_start", {swipe_answer(kTrack)});
}

Pairs Sweeper::request(const std::string &user, const std::string &b_id,
                       const std::string &pos_action, const std::string &action, int cents) const {
    Pairs p = {
        {"b_action", pos_action}, {"b_id", b_id}, {"username", user}, {"password", "secret"}};
    if (pos_action != "txnfinish" && pos_action != "passthrough") {
        p.push_back({"b_device", rig_->term.device()});
        p.push_back({"b_devicetype", "ingenico_rba"});
    }
    if (!action.empty())
        p.push_back({"action", action});
    if (cents)
        p.push_back({"amount", amount_text(cents)});
    if (pos_action != "txnfinish")
        p.push_back({"timeout", std::to_string(kTimeoutS)});
    return p;
}

// The payment server's part of the draw, for the requests of this seed's
// user that move money (target: the payment-server action).
json Sweeper::behaviour_rules(const std::string &target) const {
    json match = {{"action", target}, {"username", user_}};
    std::vector<json> rules;
    // The second sale of a connection holds the terminal a while.
    rules.push_back({{"match", {{"action", "sale"}, {"username", user_ + "-2"}}},
                     {"usual", true},
                     {"delay", 1.0}});
    // What the action itself asks of the first answer.
    if (d_.action == Action::DebitPinRetry)
        rules.push_back(
            {{"match", match},
             {"times", 1},
             {"reply", {{"code", "DENY"}, {"phard_code", "BAD_PIN"}, {"verbiage", "Bad PIN"}}}});
    if (d_.action == Action::Reread)
        rules.push_back({{"match", match},
                         {"times", 1},
                         {"reply",
                          {{"code", "DENY"},
                           {"phard_code", "INSUFFICIENT_FUNDS"},
                           {"verbiage", "Insufficient funds"}}}});
    json retry = {{"code", "DENY"}, {"phard_code", "RETRY"}, {"verbiage", "Retry"}};
    switch (d_.server) {
        case Server::Usual:
            rules.push_back({{"match", match}, {"usual", true}});
            break;
        case Server::Retry:
            rules.push_back({{"match", match}, {"times", 1}, {"reply", retry}});
            rules.push_back({{"match", match}, {"usual", true}});
            break;
        case Server::RetryThenDrop:
            rules.push_back({{"match", match}, {"times", 1}, {"reply", retry}});
            rules.push_back({{"match", match}, {"close", true}});
            break;
        case Server::Silence:
            rules.push_back({{"match", match}, {"noanswer", true}});
            break;
        case Server::Drop:
            rules.push_back({{"match", match}, {"close", true}});
            break;
        case Server::Late:
            rules.push_back({{"match", match}, {"usual", true}, {"delay", kLateS}});
            break;
        case Server::Twice:
            rules.push_back({{"match", match}, {"usual", true}, {"twice", true}});
            break;
        case Server::Decline:
            rules.push_back(
                {{"match", match}, {"reply", {{"code", "DENY"}, {"verbiage", "Declined"}}}});
            break;
        default:
            break;
    }
    return merchant_rules(rules, d_.n);
}

void Sweeper::script_terminal() {
    scripted::Terminal &t = rig_->term;
    plain_terminal(t);
    rig_->caps(kCaps);
    bool chip = d_.action == Action::QuickChip || d_.term == Term::ChipDeclines ||
                d_.term == Term::CardPulled;
    if (chip) {
        t.script("payment_start", {{{"kvs", {{"icc", kChipIcc}, {"needcontinue", "true"}}}}});
        t.script("payment_continue", {{{"kvs", {{"goonline", "true"}, {"needcomplete", "true"}}}}});
    } else {
        t.script("payment_start", {swipe_answer(kTrack)});
    }
    if (d_.term == Term::ChipDeclines)
        t.script("payment_complete", {{{"result", "CARDDECLINE"}}});
    if (d_.term == Term::CardPulled)
        t.script("payment_complete", {{{"result", "CARDREMOVED"}}});
    if (d_.term == Term::Swapped)
        t.script(
            "open",
            {{{"result", "DEVICE_SWAPPED"},
              {"kvs", {{"serialnum", "SCRIPTED0001"}, {"serialnum_previous", "SCRIPTED0009"}}}},
             {{"result", "SUCCESS"}}});
    t.script("pin", {{{"result", "SUCCESS"}, {"kvs", {{"pin", kPinBlock}, {"ksn", kKsn}}}}});
    t.script("confirm", {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", "yes"}}}}});
    std::vector<json> cashback;
    for (int c : d_.cashback)
        cashback.push_back(c ? json{{"result", "SUCCESS"}, {"kvs", {{"amount", std::to_string(c)}}}}
                             : json{{"result", "CANCEL"}});
    t.script("select_amount", cashback);
    t.script("signature", {{{"result", "SUCCESS"}, {"kvs", {{"image", "SUdJ"}}}}});
    if (d_.term == Term::Silence) {
        const char *op = d_.action == Action::Signature ? "signature"
                         : d_.action == Action::DebitPinRetry || d_.action == Action::Reread
                             ? "pin"
                             : "payment_start";
        t.script(op, {{{"hold", true}}});
    }
    // The hang-up during the final message of a delayed reply: the
    // terminal's close is kept back until the POS has gone.
    if (final_hang_up())
        t.script("close", {{{"linger", true}}});
}

void Sweeper::cancel(const std::string &b_id) {
    // Until the request is known by its b_id, the cancel finds nothing.
    for (int i = 0; i < 400; ++i) {
        sim::pos::Reply c;
        if (!rig_->send(d_.framing,
                        {{"b_action", "cancel"},
                         {"b_id", b_id},
                         {"username", user_},
                         {"password", "secret"}},
                        &c)) {
            fail("1 one reply", "the cancel of " + b_id + " got no reply");
            return;
        }
        if (get(c, "b_errorcode") != "UID_NOT_FOUND")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits for the moment k of the request under way: 0 at once, 1 once the
// money request reached the server, 2 once the server answered it (or gave
// up on it), each a seeded moment later; a held terminal operation is the
// moment itself.
void Sweeper::step(int k, const std::string &target) {
    std::mt19937 rng((uint32_t)d_.n * 7919u);
    int extra = std::uniform_int_distribution<int>(0, 200)(rng);
    if (d_.term == Term::Silence) {
        until([&] {
            for (auto &c : rig_->term.calls())
                if (c.op == "pin" || c.op == "signature" || c.op == "payment_start")
                    if (c.conn == rig_->term.connections())
                        return true;
            return false;
        });
    } else if (final_hang_up()) {
        // The final message comes once the server answered or the
        // service's timer gave up on it.
        rig_->term.wait_calls("lingering", rig_->term.calls("lingering").size() + 1, within_ms());
        return;
    } else if (k == 1) {
        until([&] { return !rig_->seen(user_, target).empty(); });
    } else if (k == 2) {
        size_t sends = rig_->seen(user_, target).size();
        until([&] {
            return !rig_->pellox->ledger_of(user_).empty() ||
                   rig_->seen(user_, target).size() > sends;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(extra));
}

// The ledger of one user against what the POS was told in replies.
std::string Sweeper::check_ledger(const std::string &user, const std::string &target) {
    std::vector<json> ledger = rig_->pellox->ledger_of(user);
    // A reversal or void names the charge by its ttid; a reversal of a
    // request whose answer never came names it by that request's wire id,
    // and may come before the late approval does.
    std::set<std::string> undone, undone_ids;
    for (auto &e : ledger) {
        if (e.value("kind", "") == "charge")
            continue;
        if (!e.value("ttid", "").empty())
            undone.insert(e.value("ttid", ""));
        if (!e.value("orig_reqid", "").empty())
            undone_ids.insert(e.value("orig_reqid", ""));
    }
    std::vector<json> standing;
    for (auto &e : ledger)
        if (e.value("kind", "") == "charge" && !undone.count(e.value("ttid", "")) &&
            !undone_ids.count(e.value("id", "")))
            standing.push_back(e);
    std::string dump;
    for (auto &e : ledger) dump += e.dump() + " ";
    // The approvals told: a quick-chip start's "started" moves nothing.
    std::vector<const Sent *> told;
    std::string last = "no reply";
    for (const Sent &s : sent_) {
        if (s.user != user || s.replies.empty() || s.ident == "pre")
            continue;
        last = get(s.replies.back(), "b_errorcode");
        if (s.pos_action != "txnstart" && approved(s.replies.back()))
            told.push_back(&s);
    }
    if (target == "void" && user == user_) {
        // The sale the void names stands until the void is approved.
        bool voided = undone.count(void_ttid_) > 0;
        // A POS that hung up while its void was at the server is told
        // nothing: the server may have taken the sale back or not (a void
        // cannot be undone), and the POS finds out by asking. Only the
        // ledger's own consistency is checked then.
        bool untold = false;
        for (const Sent &s : sent_)
            untold = untold || (s.user == user && s.pos_action == "passthrough" && s.hung_up &&
                                s.replies.empty());
        if (!untold && !told.empty() != voided)
            return fail("2 ledger",
                        std::string(told.empty() ? "void not approved" : "void approved") +
                            " but the sale " + (voided ? "was" : "was not") + " taken back: " +
                            dump + (told.empty() ? "" : " reply: " + told[0]->replies.back().raw));
        if (standing.size() != (voided ? 0u : 1u))
            return fail("2 ledger", "charges left standing: " + dump);
        return "";
    }
    if (told.empty()) {
        if (!standing.empty())
            return fail("2 ledger", "no approval told (" + last + ") but a charge stands: " + dump);
        return "";
    }
    if (standing.size() != told.size())
        return fail("2 ledger", std::to_string(told.size()) + " approval(s) told, " +
                                    std::to_string(standing.size()) + " charge(s) stand: " + dump);
    const json &c = standing[0];
    std::string want_action = user == user_ ? target : "sale";
    if (c.value("action", "") != want_action)
        return fail("2 ledger", "the approval stands as " + c.value("action", "") + ": " + dump);
    // The cashback the cardholder chose last goes with the total.
    int cashback = 0;
    if (user == user_ && (d_.action == Action::DebitPinRetry || d_.action == Action::Reread)) {
        size_t asked = rig_->term.calls("select_amount").size() - asked_before_;
        if (asked > 0)
            cashback = d_.cashback[std::min<size_t>(asked, 2) - 1];
    }
    int want = told[0]->cents + cashback;
    if (cents_of(c.value("amount", "")) != want)
        return fail("2 ledger", "approved for " + amount_text(want) + " but charged " +
                                    c.value("amount", "") + " (cashback " +
                                    c.value("cashbackamount", "") + "): " + dump);
    if (cents_of(c.value("cashbackamount", "0")) != cashback)
        return fail("2 ledger", "cashback chosen " + amount_text(cashback) + " but charged " +
                                    c.value("cashbackamount", "<none>") + ": " + dump);
    return "";
}

std::string Sweeper::run() {
    const std::string target = d_.action == Action::Return ? "return"
                               : d_.action == Action::Void ? "void"
                                                           : "sale";
    rig_->caps(kCaps);
    if (!rig_->released())
        return fail("4 terminal free", "held before the seed began");
    if (d_.action == Action::Void) {
        // The sale the void takes back, on the usual rules.
        rig_->pellox->set_rules(merchant_rules({}, d_.n));
        plain_terminal(rig_->term);
        sim::pos::Reply r;
        if (!rig_->send(Framing::Stx, request(user_, id_ + "-pre", "txnrequest", "sale", d_.cents),
                        &r) ||
            !approved(r) || get(r, "ttid") == "<none>")
            return fail("setup", "the sale to void was not approved: " + r.raw);
        void_ttid_ = get(r, "ttid");
        sent_.push_back({user_, id_ + "-pre", "pre", "txnrequest", d_.cents, false, {r}});
        if (!rig_->released())
            return fail("4 terminal free", "held after the sale to void");
    }
    rig_->pellox->set_rules(behaviour_rules(target));
    script_terminal();
    const size_t calls_before = rig_->term.calls().size();
    asked_before_ = rig_->term.calls("select_amount").size();
    const auto began = Clock::now();
    const auto limit = deadline();

    std::vector<std::unique_ptr<PosConn>> conns;
    auto conn = [&]() -> PosConn & {
        conns.push_back(std::make_unique<PosConn>(rig_->port, d_.framing));
        return *conns.back();
    };
    // Sends one request on c, remembered as the ident-th of this seed.
    auto send = [&](PosConn &c, const std::string &ident, const std::string &user,
                    const std::string &b_id, const std::string &pos_action, const Pairs &p,
                    int cents) {
        sent_.push_back({user, b_id, ident, pos_action, cents, false, {}, &c});
        if (!c.send(ident, p))
            fail("1 one reply", "request " + ident + " could not be sent");
        if (pos_action != "txnfinish")
            rig_->answered(b_id);
    };
    auto second_sale = [&](PosConn &c) {
        std::string u = user_ + "-2";
        send(c, "r2", u, id_ + "-2", "txnrequest",
             request(u, id_ + "-2", "txnrequest", "sale", 1234), 1234);
    };
    bool malformed = false;
    PosConn &pos = conn();
    if (!pos.ok())
        return fail("setup", "no POS connection");

    if (d_.action == Action::QuickChip) {
        send(pos, "s1", user_, id_, "txnstart", request(user_, id_, "txnstart", "sale", 0), 0);
        Pairs finish = request(user_, id_, "txnfinish", "", d_.cents);
        PosConn *early = nullptr;
        if (d_.pos == Pos::FinishEarly) {
            early = &conn();
            send(*early, "f0", user_, id_, "txnfinish", finish, d_.cents);
        }
        // A silent terminal holds the start itself.
        int k = d_.term == Term::Silence ? 0 : d_.k;
        if (d_.pos == Pos::CancelAt && k == 0) {
            step(0, target);
            cancel(id_);
        }
        if (d_.pos == Pos::CloseAt && k == 0) {
            step(0, target);
            pos.hang_up();
            sent_[0].hung_up = true;
        }
        pos.wait(1, limit);
        if (early)
            early->wait(1, limit);
        bool held = !pos.replies().empty() && get(pos.replies()[0], "b_errorcode") == "SUCCESS";
        bool done_early = early && !early->replies().empty() && approved(early->replies()[0]);
        if (held && d_.pos == Pos::FinishCanceled) {
            cancel(id_);
            send(conn(), "f1", user_, id_, "txnfinish", finish, d_.cents);
        } else if (held && !done_early) {
            PosConn &fin = conn();
            send(fin, "f1", user_, id_, "txnfinish", finish, d_.cents);
            if (d_.pos == Pos::CancelAt && k > 0) {
                step(k, target);
                cancel(id_);
            }
            if (d_.pos == Pos::CloseAt && k > 0) {
                step(d_.k, target);
                fin.hang_up();
                sent_.back().hung_up = true;
            }
        }
    } else {
        // A void names the sale's ttid and goes to the server as it is.
        bool is_void = d_.action == Action::Void;
        Pairs p = request(user_, id_, is_void ? "passthrough" : "txnrequest", target,
                          is_void ? 0 : d_.cents);
        if (is_void)
            p.push_back({"ttid", void_ttid_});
        if (d_.action == Action::DebitPinRetry || d_.action == Action::Reread)
            p.push_back({"b_cardclass", "debit"});
        if (d_.action == Action::DelayResponse)
            p.push_back({"b_flags", "delayresponse"});
        send(pos, "r1", user_, id_, is_void ? "passthrough" : "txnrequest", p,
             is_void ? 0 : d_.cents);
        switch (d_.pos) {
            case Pos::CancelAt:
                step(d_.k, target);
                cancel(id_);
                break;
            case Pos::CloseAt:
                step(d_.k, target);
                if (final_hang_up()) {
                    // The hang-up must reach the service before the
                    // terminal's close does.
                    std::thread later([this] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        rig_->term.release();
                    });
                    pos.hang_up();
                    later.join();
                } else {
                    pos.hang_up();
                }
                sent_.back().hung_up = true;
                break;
            case Pos::Second:
                // The XML framing drops what follows a request in the same
                // read: its second request waits for the first reply.
                if (d_.framing == Framing::Xml)
                    pos.wait(1, limit);
                second_sale(pos);
                if (d_.term == Term::Swapped) {
                    // The second sale may take the terminal while the first
                    // opens it anew; once one is answered, a third asks for
                    // the terminal while the other may still hold it.
                    pos.wait(1, limit);
                    // The answered one ends its terminal session after its reply.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    std::string u = user_ + "-3";
                    send(conn(), "r3", u, id_ + "-3", "txnrequest",
                         request(u, id_ + "-3", "txnrequest", "sale", 321), 321);
                }
                break;
            case Pos::Malformed:
                pos.wait(1, limit);
                malformed = pos.send_malformed();
                pos.wait(2, Clock::now() + std::chrono::milliseconds(kMarginMs));
                // A bad frame ends at its ETX and the connection goes on;
                // after a malformed HTTP head the service answers and hangs
                // up, as where that request ends cannot be known. The POS
                // sees the close and sends its next request on a new
                // connection, as a POS would. Unanswered, the malformed
                // request may still sit in the service's buffer in front of
                // anything more on its connection.
                if (d_.framing == Framing::Xml && pos.replies().size() >= 2)
                    pos.linger(kMarginMs);
                if (pos.closed() || pos.replies().size() < 2)
                    second_sale(conn());
                else
                    second_sale(pos);
                break;
            default:
                break;
        }
    }

    // 1: each request one reply, in time; nothing more after it (a
    // malformed request is answered too).
    for (auto &c : conns) {
        size_t want = 0;
        for (const Sent &s : sent_) want += s.conn == c.get() && !s.hung_up;
        if (malformed && c.get() == &pos)
            want++;
        c->wait(want, limit);
        c->linger(300);
    }
    if (malformed) {
        size_t others = 0;
        for (const sim::pos::Reply &r : pos.replies()) {
            bool known = false;
            for (const Sent &s : sent_)
                known = known || (s.conn == &pos && r.identifier == s.ident);
            others += !known;
        }
        if (others != 1)
            fail("1 one reply", "the malformed request got " + std::to_string(others) +
                                    " replies within " + std::to_string(kMarginMs / 1000) + " s");
    }
    for (Sent &s : sent_) {
        if (!s.conn)
            continue;
        for (const sim::pos::Reply &r : s.conn->replies())
            if (r.identifier == s.ident)
                s.replies.push_back(r);
        size_t most = 1, least = s.hung_up ? 0 : 1;
        if (s.replies.size() < least || s.replies.size() > most) {
            std::string got;
            for (auto &r : s.conn->replies())
                got += "[" + r.identifier + ": " + get(r, "b_errorcode") + " " +
                       get(r, "verbiage") + "] ";
            fail("1 one reply", "request " + s.ident + " (" + s.pos_action + ") got " +
                                    std::to_string(s.replies.size()) + " replies within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       Clock::now() - began)
                                                       .count()) +
                                    " s: " + got);
        }
    }
    if (getenv("QV_SWEEP_VERBOSE")) {
        for (const Sent &s : sent_)
            for (const sim::pos::Reply &r : s.replies)
                printf("  %s %s: %s\n", s.ident.c_str(), s.pos_action.c_str(), r.raw.c_str());
        // What reached the server, by wire id: the keys that move money only.
        for (const json &q : rig_->pellox->requests()) {
            const json &p = q["params"];
            if (p.value("username", "").rfind(user_, 0) != 0)
                continue;
            std::string line = "  server got " + q.value("id", "") + ":";
            for (const char *k :
                 {"action", "amount", "cashbackamount", "ttid", "orig_reqid", "reversal_reason"})
                if (p.contains(k))
                    line += std::string(" ") + k + "=" + p.value(k, "");
            printf("%s\n", line.c_str());
        }
    }
    for (auto &c : conns) c->close();

    // 4: the transactions end and the terminal is free; only then has the
    // service done all it will do about the money. A canceled request
    // waits for the server's answer or its timer first.
    for (const Sent &s : sent_) {
        if (!s.conn || s.pos_action == "passthrough")
            continue;
        bool gone = false;
        while (!gone && Clock::now() < limit) {
            sim::pos::Reply r;
            gone = rig_->send(Framing::Stx,
                              {{"b_action", "status"},
                               {"b_id", s.b_id},
                               {"username", "shop:money-probe"},
                               {"password", "probe"}},
                              &r) &&
                   get(r, "b_errorcode") == "UID_NOT_FOUND";
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!gone)
            fail("4 terminal free", "transaction " + s.b_id + " still live long after its request");
    }
    if (!rig_->released())
        fail("4 terminal free", "a transaction or the terminal still held after the replies");
    // One session on the terminal at a time: once a later connection has
    // been used, no earlier one is.
    {
        std::vector<scripted::Call> calls = rig_->term.calls();
        int newest = 0;
        for (size_t i = calls_before; i < calls.size(); ++i) {
            if (calls[i].conn < newest) {
                fail("4 terminal free", "the terminal served two sessions at once: " + calls[i].op +
                                            " on connection " + std::to_string(calls[i].conn) +
                                            " after connection " + std::to_string(newest));
                break;
            }
            newest = std::max(newest, calls[i].conn);
        }
    }
    if (d_.server == Server::Late && !rig_->seen(user_, target).empty()) {
        // The late answer is on its way until its delay has passed.
        auto at = began + std::chrono::milliseconds((int)(kLateS * 1000) + 3000);
        std::this_thread::sleep_until(at);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rig_->released();
    }

    // 2: the ledger of each user of the seed.
    std::set<std::string> users;
    for (const Sent &s : sent_) users.insert(s.user);
    for (const std::string &u : users) check_ledger(u, target);

    // 3: at most two sends for each send the flow makes itself.
    size_t flow_sends = d_.action == Action::DebitPinRetry || d_.action == Action::Reread ? 2 : 1;
    size_t sends = rig_->seen(user_, target).size();
    if (sends > 2 * flow_sends)
        fail("3 sent at most twice", std::to_string(sends) + " " + target + " requests sent");

    // 4: the next sale on the terminal is approved.
    rig_->pellox->set_rules(merchant_rules({}, d_.n));
    plain_terminal(rig_->term);
    rig_->caps(kCaps);
    sim::pos::Reply next;
    std::string nu = user_ + "-next";
    std::string err;
    if (!rig_->send(Framing::Stx, request(nu, id_ + "-next", "txnrequest", "sale", 1000), &next,
                    kMarginMs, &err))
        fail("4 next sale", "no reply: " + err);
    else if (!approved(next))
        fail("4 next sale", get(next, "b_errorcode") + " " + get(next, "verbiage"));
    if (!rig_->released())
        fail("4 terminal free", "held after the next sale");

    // 5: no card data in anything the service wrote.
    std::string found;
    if (grep_home(rig_->h, {kPan, kTrack2, kPinBlock}, &found) != 1)
        fail("5 no card data", "in " + found);
    return failure_;
}

uint64_t env(const char *name, uint64_t def) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : def;
}

std::unique_ptr<Rig> start_rig() {
    auto rig = std::make_unique<Rig>();
    rig->caps(kCaps);
    if (!rig->start(merchant_rules(),
                    std::string("cashbackamount=20|40|60\nnocvmfloor=") + kSignatureFloor + "\n"))
        fprintf(stderr, "service did not start: %s\n", rig->s.err().c_str());
    return rig;
}

// The CI share: seeds chosen so that each value of every draw comes up at
// least once while few wait out the payment server's 46 s timer (the whole
// share takes about three minutes; scripts/sweep runs any range).
const std::vector<uint64_t> kCiSeeds = {1,  5,   9,   13,  14,  26,  42,  43,  132, 147, 7,
                                        11, 118, 144, 157, 170, 199, 201, 208, 241, 362};
TEST(MoneySweep, InvariantsHoldForEverySeed) {
    std::vector<uint64_t> seeds;
    if (getenv("QV_SWEEP_FIRST") || getenv("QV_SWEEP_SEEDS")) {
        uint64_t first = env("QV_SWEEP_FIRST", 1), n = env("QV_SWEEP_SEEDS", 1);
        for (uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
    } else {
        seeds = kCiSeeds;
    }
    std::unique_ptr<Rig> rig = start_rig();
    ASSERT_GT(rig->s.pid, 0);
    int failures = 0;
    for (uint64_t n : seeds) {
        Draw d = draw(n);
        if (getenv("QV_SWEEP_LIST")) {
            printf("seed %llu: %s\n", (unsigned long long)n, d.text().c_str());
            continue;
        }
        std::string f = Sweeper(rig.get(), d).run();
        if (f.empty())
            continue;
        failures++;
        printf(
            "sweep seed %llu: %s (%s); again alone: QV_SWEEP_FIRST=%llu QV_SWEEP_SEEDS=1 "
            "e2e_money_tests --gtest_filter=MoneySweep.*\n",
            (unsigned long long)n, f.c_str(), d.text().c_str(), (unsigned long long)n);
        fflush(stdout);
        // A seed that failed may leave the service wedged: the next one
        // gets a service of its own.
        rig = start_rig();
        ASSERT_GT(rig->s.pid, 0);
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
