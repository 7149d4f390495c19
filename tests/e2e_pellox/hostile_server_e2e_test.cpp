// quilvar-nogui against a payment server that misbehaves: keys in the
// service's own namespace, NUL bytes, millions of keys, one huge value,
// silence, replies under another identifier and junk. Whatever the server
// does, each POS request ends with a clear answer, and other POS requests are
// answered meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "e2e_pos/tls_pipe.h"
#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"

using namespace e2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsMemory = false;  // the sanitizers hold freed memory back
#else
constexpr bool kCountsMemory = true;
#endif

const char *name(Framing f) {
    return f == Framing::Stx ? "stx" : "xml";
}

// A key/value body of n pairs, code=AUTH first.
std::string many_keys(size_t n) {
    std::string b = "code=AUTH\n";
    b.reserve(n * 12);
    for (size_t i = 1; i < n; i++) b += "k" + std::to_string(i) + "=1\n";
    return b;
}

struct Running {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    std::string error;

    bool start(const json &rules) {
        sim::FakePellox::Options o;
        o.rules = rules;
        pellox = std::make_unique<sim::FakePellox>(o);
        if (!pellox->ok()) {
            error = "fake payment server: " + pellox->error();
            return false;
        }
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                   0600);
        if (!s.start(h, {}) || !s.wait_listening(port)) {
            error = "service did not start: " + s.err();
            return false;
        }
        return true;
    }

    sim::pos::Reply send(Framing f, const Pairs &pairs, const std::string &id = "t-1") {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 120000;
        sim::pos::Reply r;
        std::string err;
        EXPECT_TRUE(sim::pos::send(o, f, id, pairs, &r, &err)) << err;
        EXPECT_EQ(r.identifier, id);
        return r;
    }

    long status_kib(const char *field) const {
        std::string status = read_file("/proc/" + std::to_string(s.pid) + "/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + strlen(field));
    }
    // Starts the peak resident memory over from what is resident now.
    bool reset_peak() const {
        FILE *f = fopen(("/proc/" + std::to_string(s.pid) + "/clear_refs").c_str(), "w");
        if (!f)
            return false;
        bool ok = fputs("5", f) >= 0;
        return fclose(f) == 0 && ok;
    }
};

Pairs user(const std::string &u) {
    return {{"username", u}, {"password", "secret"}};
}

Pairs with(Pairs a, const Pairs &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

json rules() {
    json r = json::array();
    r.push_back({{"match", {{"action", "spoof"}}},
                 {"reply",
                  {{"code", "AUTH"},
                   {"verbiage", "ok"},
                   {"b_id", "spoofed"},
                   {"B_Errorcode", "spoofed"},
                   {"b_mine", "spoofed"},
                   {"nul", std::string("ab\0cd", 5)}}}});
    r.push_back(
        {{"match", {{"action", "sale"}, {"username", "shop:spoof*"}}},
         {"reply",
          {{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "77"}, {"b_id", "spoofed"}}}});
    r.push_back({{"match", {{"action", "silent"}}}, {"noanswer", true}});
    r.push_back({{"match", {{"action", "wrongid"}}},
                 {"raw",
                  "\x02no-such-request\x1c"
                  "code=AUTH\n\x03"}});
    r.push_back({{"match", {{"action", "junk"}}}, {"raw", std::string(100000, '\x07') + "junk"}});
    return {{"rules", r}};
}

class HostileServer : public ::testing::Test {
  protected:
    static inline Running *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Running();
        if (!svc->start(rules()))
            fprintf(stderr, "%s\n", svc->error.c_str());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(svc->s.pid > 0) << svc->error; }
};

// Keys beginning with b_ are the service's: what the server sends under such
// names never reaches the POS, in a passthrough or a sale, in either framing.
// A NUL byte ends a server's value in both framings alike.
TEST_F(HostileServer, ServerKeysInTheServiceNamespaceAndNulBytesDoNotReachThePos) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        auto r = svc->send(f, with({{"b_action", "passthrough"}, {"action", "spoof"}},
                                   user(std::string("shop:p-") + name(f))));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "verbiage"), "ok");
        EXPECT_EQ(get(r, "nul"), "ab");
        EXPECT_FALSE(sim::pos::has_key(r, "b_mine"));
        EXPECT_FALSE(sim::pos::has_key(r, "b_id"));
        EXPECT_EQ(r.raw.find("spoofed"), std::string::npos) << r.raw;
        EXPECT_EQ(r.raw.find('\0'), std::string::npos);

        r = svc->send(f, with({{"b_action", "passthrough"},
                               {"action", "sale"},
                               {"amount", "1.00"},
                               {"b_id", "pos-id"}},
                              user(std::string("shop:spoof-") + name(f))));
        EXPECT_EQ(get(r, "verbiage"), "APPROVED");
        EXPECT_EQ(r.raw.find("spoofed"), std::string::npos) << r.raw;
    }
}

// 2,000,000 keys in one reply: refused as malformed at once, with the reason
// for the POS, while other POS requests are answered.
TEST_F(HostileServer, ReplyWithMillionsOfKeysIsRefusedAndPingsAreAnswered) {
    json r = rules();
    r["rules"].push_back({{"match", {{"action", "manykeys"}}}, {"csv", many_keys(2000000)}});
    svc->pellox->set_rules(r);
    Pinger others(svc->port);
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        auto t0 = std::chrono::steady_clock::now();
        auto reply = svc->send(
            f, with({{"b_action", "passthrough"}, {"action", "manykeys"}}, user("shop:many")));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        printf("2,000,000 keys (%s): answered in %lld ms\n", name(f), (long long)ms);
        EXPECT_EQ(get(reply, "b_errorcode"), "PELLOX_ERROR");
        EXPECT_EQ(get(reply, "verbiage"), "Malformed reply from server: more than 8192 keys");
    }
    others.finish();
    EXPECT_GT(others.answered, 0);
    EXPECT_EQ(others.failed, 0);
    svc->pellox->set_rules(rules());
}

// One huge value (or CSV text) on its way from the server to the POS is held
// at most about twice: the service's peak memory stays below three times
// its size above what it held before, in either framing. (Counted only
// without the sanitizers, which keep freed memory for a while.)
TEST_F(HostileServer, HugeReplyPeaksBelowThreeTimesItsSize) {
    // Under the sanitizers only that it arrives whole is checked: a smaller
    // reply says as much there, in a fraction of the time.
    const size_t size = kCountsMemory ? 60u << 20 : 8u << 20;
    std::string csv = "col1,col2\n";
    while (csv.size() < size) csv += "0123456789,abcdefghijklmnopqrstuvwxyz\n";
    json r = rules();
    r["rules"].push_back({{"match", {{"action", "bigvalue"}}},
                          {"csv", "code=AUTH\nbig=" + std::string(size, 'A') + "\n"}});
    r["rules"].push_back({{"match", {{"action", "bigcsv"}}}, {"csv", csv}});
    svc->pellox->set_rules(r);
    struct Case {
        const char *action;
        Framing f;
    } cases[] = {{"bigvalue", Framing::Stx},
                 {"bigvalue", Framing::Xml},
                 {"bigcsv", Framing::Stx},
                 {"bigcsv", Framing::Xml}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + name(c.f));
        ASSERT_TRUE(svc->reset_peak());
        const long before = svc->status_kib("VmRSS:");
        auto reply = svc->send(
            c.f, with({{"b_action", "passthrough"}, {"action", c.action}}, user("shop:big")));
        const long peak = svc->status_kib("VmHWM:");
        printf("%s (%s): resident %ld KiB before, peak %ld KiB (%.2f x the reply)\n", c.action,
               name(c.f), before, peak, double(peak - before) * 1024 / double(size));
        if (std::string(c.action) == "bigvalue")
            EXPECT_EQ(get(reply, "big").size(), size);
        else
            EXPECT_EQ(reply.csv.size(), csv.size());
        if (kCountsMemory) {
            EXPECT_LT(double(peak - before) * 1024, 3.0 * double(size));
        }
    }
    svc->pellox->set_rules(rules());
}

// A server that never answers, answers under another identifier, or sends
// junk: the passthrough ends with the timeout answer after its timeout and
// the margin, here timeout=0 (no timeout asked for: the margin alone), in
// both framings at once.
TEST_F(HostileServer, PassthroughToASilentOrConfusedServerEndsInTheTimeoutAnswer) {
    // A request first, so the link is up and the timer has no 20 s for connecting.
    svc->send(Framing::Stx,
              with({{"b_action", "passthrough"}, {"action", "spoof"}}, user("shop:warm")));
    struct Case {
        const char *action;
        Framing f;
    } cases[] = {{"silent", Framing::Stx},
                 {"silent", Framing::Xml},
                 {"wrongid", Framing::Stx},
                 {"junk", Framing::Xml}};
    sim::pos::Reply got[4];
    std::vector<std::thread> t;
    for (size_t i = 0; i < 4; ++i)
        t.emplace_back([&, i] {
            got[i] = svc->send(
                cases[i].f,
                with({{"b_action", "passthrough"}, {"action", cases[i].action}, {"timeout", "0"}},
                     user("shop:quiet")),
                "q" + std::to_string(i));
        });
    for (auto &x : t) x.join();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(cases[i].action) + " " + name(cases[i].f));
        EXPECT_EQ(get(got[i], "b_errorcode"), "PELLOX_ERROR");
        EXPECT_EQ(get(got[i], "verbiage"), "Transaction timeout");
        EXPECT_EQ(get(got[i], "code"), "timeout");
    }
}

}  // namespace
