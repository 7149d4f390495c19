// quilvar-nogui against a terminal that misbehaves: NAKs, frames with a
// wrong LRC and random bytes at full speed, while the service opens the
// terminal (over TCP and over a serial pseudo-terminal), in the middle of a
// sale (the flood mixed into a real fake terminal's bytes), and on the
// dial-in port before any serial number. Each operation ends with a clear
// answer, other POS requests are answered meanwhile, and the service's
// memory stays near what it was at rest.
//
// Each flood lasts QV_FLOOD_SECONDS (4 by default: a growth shows within a
// second at loopback speed; set 30 to flood as long as a slow open lasts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "e2e_pos/tls_pipe.h"
#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"
#include "link_flood.h"

using namespace e2e;
using namespace rbae2e;
using flood::Kind;
using flood::LinkFlood;
using sim::pos::Framing;

namespace {

int flood_seconds() {
    const char *v = std::getenv("QV_FLOOD_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 4;
}

const char *name(Kind k) {
    return k == Kind::Nak ? "nak" : k == Kind::BadLrc ? "badlrc" : "random";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsMemory = false;  // the sanitizers hold freed memory back
#else
constexpr bool kCountsMemory = true;
#endif
// "A few MB" above the service at rest.
constexpr long kMostGrowthKib = 8 * 1024;

long rss_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// While alive: pings the service on a connection of its own, and samples
// its resident memory.
struct Watch {
    pid_t pid;
    Pinger pinger;
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler;
    Watch(uint16_t port, pid_t pid_) : pid(pid_), pinger(port, 50) {
        sampler = std::thread([this] {
            while (!stop) {
                peak = std::max(peak.load(), rss_kib(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void finish() {
        pinger.finish();
        stop = true;
        if (sampler.joinable())
            sampler.join();
    }
    ~Watch() { finish(); }
};

struct Hostile : Rig {
    uint16_t ipserver_port = 0;
    long idle_kib = 0;
    bool start_hostile() {
        ipserver_port = free_port();
        quilvar_ini =
            "[device_server]\nipserver=ingenico_rba:" + std::to_string(ipserver_port) + "\n";
        if (!Rig::start(Wire::Tcp, [](fakerba::Terminal &t) {
                fakerba::install_payment(t);
                fakerba::install_prompts(t);
            }))
            return false;
        return true;
    }
    sim::pos::Pairs sale(const std::string &dev, const std::string &id) const {
        return {{"b_action", "txnrequest"},
                {"action", "sale"},
                {"amount", "10.00"},
                {"b_device", dev},
                {"b_devicetype", "ingenico_rba"},
                {"b_id", id},
                {"username", "shop:" + id},
                {"password", "secret"}};
    }
    // Settles the service's memory at rest once, after a first sale-free ping.
    void note_idle() {
        if (idle_kib == 0) {
            sim::pos::Reply r;
            send(Framing::Stx, {{"b_action", "ping"}}, &r);
            idle_kib = rss_kib(s.pid);
        }
    }
};

class HostileTerminal : public ::testing::Test {
  protected:
    static inline Hostile *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Hostile();
        if (!svc->start_hostile())
            fprintf(stderr, "service did not start: %s\n", svc->s.err().c_str());
        svc->note_idle();
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(svc->s.pid > 0); }

    void expect_quiet(Watch &w, const std::string &what) {
        w.finish();
        printf("%s: idle %ld KiB, peak %ld KiB, %d pings answered\n", what.c_str(), svc->idle_kib,
               w.peak.load(), w.pinger.answered.load());
        EXPECT_GT(w.pinger.answered, 0);
        EXPECT_EQ(w.pinger.failed, 0);
        if (kCountsMemory) {
            EXPECT_LT(w.peak - svc->idle_kib, kMostGrowthKib) << "KiB above idle";
        }
    }
};

// The service opens a terminal that only floods: over TCP and over a serial
// port, every kind. The sale ends with a device error, not a hang, and the
// flood costs the service no memory.
TEST_F(HostileTerminal, FloodDuringTheOpenEndsTheSaleWithAClearError) {
    for (bool serial : {false, true}) {
        for (Kind k : {Kind::Nak, Kind::BadLrc, Kind::Random}) {
            std::string what = std::string(serial ? "serial " : "tcp ") + name(k) + " at open";
            SCOPED_TRACE(what);
            auto f = serial ? LinkFlood::pty(k) : LinkFlood::tcp(k);
            ASSERT_TRUE(f);
            std::string dev = serial ? "SER:" + f->device_path() : "IP:" + f->address();
            Watch w(svc->port, svc->s.pid);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(flood_seconds());
            sim::pos::Reply r;
            // Asked again while the flood lasts: each open ends on its own.
            do {
                std::string err;
                ASSERT_TRUE(svc->send(Framing::Stx, svc->sale(dev, "open-" + std::string(name(k))),
                                      &r, &err))
                    << err;
                EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << r.raw;
                EXPECT_NE(get(r, "verbiage"), "<none>") << r.raw;
            } while (std::chrono::steady_clock::now() < until);
            EXPECT_GT(f->flood_bytes(), 0u);
            expect_quiet(w, what);
        }
    }
}

// A flood that starts in the middle of a sale (the fake terminal is waiting
// for a card): the flood is mixed into the terminal's own bytes; the sale
// then ends with a clear answer once canceled, and the terminal still
// serves the next sale.
TEST_F(HostileTerminal, FloodDuringASaleLeavesItToEndClearly) {
    for (Kind k : {Kind::Nak, Kind::BadLrc, Kind::Random}) {
        std::string what = std::string("tcp ") + name(k) + " during a sale";
        SCOPED_TRACE(what);
        auto f = LinkFlood::tcp(k, svc->term->port());
        ASSERT_TRUE(f);
        std::string id = std::string("mid-") + name(k);
        int asked = svc->term->received_count("23.");
        sim::pos::Reply r;
        bool ok = false;
        std::thread sale(
            [&] { ok = svc->send(Framing::Stx, svc->sale("IP:" + f->address(), id), &r); });
        // The sale waits for a card.
        ASSERT_TRUE(until([&] { return svc->term->received_count("23.") > asked; }, 30000));
        Watch w(svc->port, svc->s.pid);
        f->start();
        std::this_thread::sleep_for(std::chrono::seconds(flood_seconds()));
        f->stop();
        sim::pos::Reply c;
        svc->send(Framing::Xml,
                  {{"b_action", "cancel"},
                   {"b_id", id},
                   {"username", "shop:" + id},
                   {"password", "secret"}},
                  &c);
        sale.join();
        ASSERT_TRUE(ok);
        EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_NE(get(r, "b_errorcode"), "<none>") << r.raw;
        EXPECT_GT(f->flood_bytes(), 0u);
        expect_quiet(w, what);
        svc->idle();
    }
    // The terminal itself, reached directly, still sells.
    Dealer d(*svc->term, {"visa_swipe"});
    sim::pos::Reply next = svc->ask(svc->sale(svc->device, "after-floods"), Framing::Stx);
    EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << next.raw;
}

// Anyone may reach the dial-in port: a connection that floods before it
// ever names itself is closed, and costs the service nothing.
TEST_F(HostileTerminal, DialInFloodBeforeASerialNumberIsClosed) {
    for (Kind k : {Kind::Nak, Kind::BadLrc, Kind::Random}) {
        std::string what = std::string("dial-in ") + name(k);
        SCOPED_TRACE(what);
        Watch w(svc->port, svc->s.pid);
        auto f = LinkFlood::dial(k, "127.0.0.1", svc->ipserver_port);
        ASSERT_TRUE(f);
        EXPECT_TRUE(until([&] { return f->host_closed(); }, 1000 * (flood_seconds() + 10)));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        expect_quiet(w, what);
    }
}

}  // namespace
