#pragma once
// The rig of the fault tables: the shipped service over real TLS, the fake
// payment server, and a fake terminal behind the fault link. Each case is one
// row of a family's table (a fault at a step of a sale): it starts its own
// service, runs a sale with the card, arms the row's faults, runs the
// faulted sale, then heals the line and asks for the next sale. What is
// checked is what a merchant relies on: the sale ends within the terminal's
// timers for that step, the POS hears an answer, the server holds no
// approval the POS did not get, and the next sale goes through.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/pos_rig.h"
#include "faultlink.h"

namespace faults {

using faultlink::Fault;
using faultlink::Rule;
using faultlink::Side;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

inline const char kPan[] = "4761739001010010";
inline const char kPan2[] = "4111111111111111";

// One row: the faults, whether the cardholder presents a card in the
// faulted sale, the bound on its length, and (when a driver fault known
// today holds it) why it is skipped.
struct Case {
    std::string name;
    std::vector<Rule> rules;
    bool card = true;
    int bound_ms = 0;
    std::string skip;
    // NAK storm: the most copies of one host frame in a row (its resends
    // plus the first sending); 0: not counted.
    size_t max_copies = 0;
    // The faulted sale must not be approved (its card is lost to the fault),
    // or must be (the fault is one the link is meant to take).
    bool must_fail = false;
    bool must_pass = false;
    // How long the terminal may stay taken after the faulted sale's answer:
    // the timer of the step the fault holds (a removal wait, say), which
    // runs on after the POS has its answer.
    int busy_ms = 10000;

    Case &no_card() {
        card = false;
        return *this;
    }
    Case &skipped(const std::string &why) {
        skip = why;
        return *this;
    }
    Case &copies(size_t n) {
        max_copies = n;
        return *this;
    }
    Case &fails() {
        must_fail = true;
        return *this;
    }
    Case &passes() {
        must_pass = true;
        return *this;
    }
    // The faulted sale's card is another one than the sale before: the
    // server must never see the earlier card in it.
    bool other_card = false;
    Case &another_card() {
        other_card = true;
        return *this;
    }
    Case &busy(int ms) {
        busy_ms = ms;
        return *this;
    }
};

// A bound from the terminal's timers: their sum for the steps the fault
// holds, with a wide margin for a loaded machine and the sanitizers.
inline int within(int timers_ms) {
    return timers_ms + timers_ms / 4 + 5000;
}
// A sale the fault does not hold (its cue comes after the POS's answer, or
// the link is meant to take it): as long as a sale takes.
constexpr int kSale = 10000;

inline Case row(const std::string &name, int bound_ms, std::vector<Rule> rules) {
    Case c;
    c.name = name;
    c.bound_ms = bound_ms;
    c.rules = std::move(rules);
    return c;
}

inline void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}
struct CaseName {
    std::string operator()(const ::testing::TestParamInfo<Case> &i) const { return i.param.name; }
};

inline Rule rule(Side from, const std::string &match, Fault f, int ms = 0, int nth = 1) {
    Rule r;
    r.from = from;
    r.match = match;
    r.fault = f;
    r.ms = ms;
    r.nth = nth;
    return r;
}

// A flood the terminal's side sends the service from the cue on, for ms.
inline Rule flood(const std::string &cue, Fault f, int ms, const std::string &payload = "") {
    Rule r = rule(Side::Host, cue, f, ms);
    r.to = Side::Host;
    r.payload = payload;
    return r;
}

inline nlohmann::json approving_server(const std::string &emv = "") {
    return {{"rules",
             {{{"match", {{"action", "sale"}}},
               {"reply",
                {{"code", "AUTH"},
                 {"ttid", "9001"},
                 {"auth", "C9001"},
                 {"rcpt_resp_code", "00"},
                 {"rcpt_auth", "C9001"},
                 {"icc", "8A023030"},
                 {"account", kPan}}}}}},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", emv}}}}};
}

using faultlink::until;

inline bool approved(const sim::pos::Reply &r) {
    return get(r, "b_errorcode") == "SUCCESS" && get(r, "code") == "AUTH";
}

// What a family's rig gives the table runner.
class Rig : public e2e::PosRig {
  public:
    virtual ~Rig() = default;
    // The fake, with its slave path (or port) for the link.
    virtual bool start_fake() = 0;
    virtual std::string fake_path() const = 0;
    virtual faultlink::Framing framing() const = 0;
    virtual std::string devicetype() const = 0;
    // The service's device string for the link's host side.
    virtual std::string device() const { return "SER:" + link->host_path(); }
    // The card of the next sale: 0 none (the cardholder holds it back), 1
    // the usual one, 2 another one.
    virtual void card(int which) = 0;
    // What of the card the server sees (to tell the two cards apart).
    virtual std::string card_marker(int which) const { return which == 2 ? kPan2 : kPan; }
    virtual std::string ini_extra() const { return ""; }
    // After the faulted sale: the cardholder takes out a card the terminal
    // kept (a sale that failed with the card inside asks for it back).
    virtual void after_sale() {}
    virtual std::string emv() const { return ""; }

    bool start(uint64_t seed) {
        sim::FakePellox::Options o;
        o.rules = approving_server(emv());
        if (!start_pellox(o) || !start_fake())
            return false;
        if (!start_link(seed))
            return false;
        return start_service(ini_extra());
    }

    Pairs sale_request(const std::string &user) const {
        return {{"b_action", "txnrequest"},
                {"action", "sale"},
                {"amount", "10.00"},
                {"b_device", device()},
                {"b_devicetype", devicetype()},
                {"b_id", user},
                {"username", user},
                {"password", "secret"},
                {"b_flags", "notip|nocashback|noconfirm|nosignature"}};
    }

    // One sale; *ms how long the POS waited for its answer.
    bool sale(const std::string &user, sim::pos::Reply *r, int64_t *ms = nullptr,
              std::string *err = nullptr) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 400000;
        auto t0 = std::chrono::steady_clock::now();
        std::string e;
        bool ok = sim::pos::send(o, Framing::Stx, "s-1", sale_request(user), r, &e);
        if (ms)
            *ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (err)
            *err = e;
        return ok;
    }

    // A sale the terminal is free for: asked again, for up to 10 s, while
    // the service says the device is in use (the previous sale's close and
    // its last prompts still run a moment after its answer). *ms: how long
    // the last ask waited.
    bool sale_when_free(const std::string &user, sim::pos::Reply *r, int64_t *ms = nullptr,
                        std::string *err = nullptr, int busy_ms = 10000) const {
        bool ok = false;
        for (int i = 0; i < busy_ms / 50; ++i) {
            ok = sale(user, r, ms, err);
            if (!ok || get(*r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ok;
    }

    // The link, between the fake and the service. A rig whose fake lives in
    // the service's process puts the link there too, and overrides these.
    virtual bool start_link(uint64_t seed) {
        link = faultlink::Link::pty(fake_path(), framing(), seed);
        return link != nullptr;
    }
    virtual void arm(const std::vector<Rule> &rules) {
        for (const Rule &r : rules) link->add(r);
    }
    virtual void heal() { link->heal(); }
    virtual size_t fired() const { return link->fired_count(); }
    virtual size_t longest_host_run() const { return link->longest_run(Side::Host); }
    virtual std::vector<std::string> transcript() const { return link->transcript(); }
    // Waits (up to 20 s) until nothing has passed either way for ms: the
    // sale before has closed the terminal, so a cue finds the next sale.
    virtual bool quiet(int ms) const {
        return until(
            [&] {
                std::vector<faultlink::Frame> f = link->frames();
                return f.empty() || sim_now_ms() - f.back().at_ms >= ms;
            },
            20000);
    }
    static int64_t sim_now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::string transcript_tail(size_t n = 60) const {
        std::vector<std::string> t = transcript();
        std::string out;
        for (size_t i = t.size() > n ? t.size() - n : 0; i < t.size(); ++i) out += t[i] + "\n";
        // The test cards' numbers stay out of the test's own output too.
        for (const char *pan : {kPan, kPan2}) {
            std::string h = faultlink::hex(pan);
            for (size_t at = out.find(h); at != std::string::npos; at = out.find(h, at))
                out.replace(at, h.size(), "<PAN>");
        }
        return out;
    }

    std::unique_ptr<faultlink::Link> link;
};

// Runs one row on a fresh rig.
inline void run_case(Rig &rig, const Case &c, uint64_t seed) {
    // FAULTS_RUN_SKIPPED=1 runs them all the same (to see whether a mend
    // took).
    if (!c.skip.empty() && !getenv("FAULTS_RUN_SKIPPED"))
        GTEST_SKIP() << c.skip;
    ASSERT_TRUE(rig.start(seed)) << rig.s.err();
    const bool at_open = c.name.find("Open") != std::string::npos;
    if (!at_open) {
        // The terminal is opened and known good before the fault.
        rig.card(1);
        sim::pos::Reply first;
        rig.sale_when_free("shop:first", &first);
        ASSERT_TRUE(approved(first)) << first.raw << "\n" << rig.transcript_tail();
        EXPECT_TRUE(rig.quiet(3000));
    }
    rig.arm(c.rules);
    rig.card(!c.card ? 0 : c.other_card ? 2 : 1);
    sim::pos::Reply r;
    int64_t ms = 0;
    std::string err;
    const std::string user = "shop:fault";
    bool answered = rig.sale_when_free(user, &r, &ms, &err);
    SCOPED_TRACE("faulted sale: " + r.raw);
    EXPECT_TRUE(answered) << "the POS had no answer: " << err << "\n" << rig.transcript_tail();
    EXPECT_NE(get(r, "b_errorcode"), "<none>") << r.raw;
    if (!c.rules.empty()) {
        // A cue in the sale's close comes after the POS has its answer.
        until([&] { return rig.fired() > 0; }, 10000);
        EXPECT_GT(rig.fired(), 0u) << "the fault's cue never came\n" << rig.transcript_tail();
    }
    EXPECT_LE(ms, c.bound_ms) << "the sale outlived its timers\n" << rig.transcript_tail();
    if (c.must_fail) {
        EXPECT_FALSE(approved(r)) << r.raw;
    }
    if (c.must_pass) {
        EXPECT_TRUE(approved(r)) << r.raw << "\n" << rig.transcript_tail();
    }
    printf("[ faulted sale ] %s: %s in %lld ms\n", c.name.c_str(), get(r, "b_errorcode").c_str(),
           (long long)ms);
    if (c.max_copies) {
        EXPECT_LE(rig.longest_host_run(), c.max_copies) << "resends without limit\n"
                                                        << rig.transcript_tail();
    }
    if (c.other_card) {
        for (const nlohmann::json &j : rig.pellox->params_of(user, "sale"))
            EXPECT_EQ(j.dump().find(rig.card_marker(1)), std::string::npos)
                << "a stale card reply was taken for this sale's card: " << j;
    }
    // No approval stands that the POS did not get.
    size_t sales = rig.pellox->params_of(user, "sale").size();
    if (!approved(r)) {
        until([&] { return rig.pellox->params_of(user, "reversal").size() >= sales; }, 10000);
        EXPECT_EQ(rig.pellox->params_of(user, "reversal").size(), sales)
            << "an approval stands unreversed";
    }
    // The line comes back; the next sale is approved within three tries.
    rig.after_sale();
    rig.heal();
    bool next = false;
    std::string tries;
    for (int i = 0; i < 3 && !next; ++i) {
        rig.card(1);
        sim::pos::Reply n;
        std::string e;
        rig.sale_when_free("shop:next-" + std::to_string(i), &n, nullptr, &e, c.busy_ms);
        next = approved(n);
        tries += "try " + std::to_string(i + 1) + ": " + get(n, "b_errorcode") + " " +
                 get(n, "verbiage") + " " + e + "\n";
        if (!next)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(next) << "the next sale:\n" << tries << rig.transcript_tail();
    if (const char *log = getenv("FAULTS_LOG")) {
        if (FILE *f = fopen(log, "a")) {
            fprintf(f, "%s %s: %s %s in %lld ms; next: %s",
                    ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                    c.name.c_str(), get(r, "b_errorcode").c_str(), get(r, "verbiage").c_str(),
                    (long long)ms, tries.c_str());
            fclose(f);
        }
    }
    if (getenv("FAULTS_TRANSCRIPT"))
        for (const std::string &l : rig.transcript()) printf("%s\n", l.c_str());
}

}  // namespace faults
