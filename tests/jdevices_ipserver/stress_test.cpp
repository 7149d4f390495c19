// Lends, give-backs, drops and heartbeats racing each other for a bounded
// time: terminals drop and dial in again, callers on three loops of their
// own borrow them, run an operation and close or destroy their device
// objects, while the server's heartbeat runs every few milliseconds. Run
// under ThreadSanitizer and AddressSanitizer; what would break shows as a
// race, a use after free, a leak, a lost or doubled callback, or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jdevices_engine/harness.h"
#include "jdevices_ipserver/line_driver.h"
#include "jdevices_ipserver/terminal.h"
#include "jstdlib/io.h"

namespace {

using harness::Done;
using ipt::kType;

constexpr int kTerminals = 4;
constexpr int kCallers = 3;
constexpr auto kRunFor = std::chrono::milliseconds(1500);

std::string serial_of(int i) {
    return "S" + std::to_string(i);
}

struct CallerStats {
    int opened = 0;   // opens that succeeded
    int refused = 0;  // opens answered at once (no terminal free)
    int failed = 0;   // opens that ended with an error
    int infos = 0;    // operations that ended (any result)
    int lost = 0;     // a callback that never came, or came twice
};

// One caller thread with its own loop.
void caller(uint32_t seed, std::atomic<bool> *stop, CallerStats *stats) {
    std::mt19937 rng(seed);
    J_event_t *loop = J_event_create();
    while (!*stop) {
        std::string serial = serial_of((int)(rng() % kTerminals));
        JD_dev_t *dev = JD_create(loop, JD_CONN_IPCLIENT, kType, serial.c_str(), nullptr, 0);
        Done open;
        if (JD_open(dev, harness::done_cb, &open, nullptr, 0) != JD_RESULT_SUCCESS) {
            stats->refused++;
            JD_destroy(dev, nullptr, nullptr);
            harness::pump_for(loop, 1);
            continue;
        }
        if (!harness::pump(
                loop, [&] { return open.count() > 0; }, 10000)) {
            stats->lost++;
            JD_destroy(dev, nullptr, nullptr);
            continue;
        }
        if (open.last() == JD_RESULT_SUCCESS) {
            stats->opened++;
            Done info;
            if (JD_dev_info(dev, harness::done_cb, &info) == JD_RESULT_SUCCESS) {
                if (harness::pump(
                        loop, [&] { return info.count() > 0; }, 10000))
                    stats->infos++;
                else
                    stats->lost++;
            }
            harness::pump_for(loop, (int)(rng() % 3));
            if (info.count() > 1)
                stats->lost++;
        } else {
            stats->failed++;
        }
        if (rng() % 2) {
            Done closed;
            JD_close(dev, harness::done_cb, &closed);
            if (!harness::pump(
                    loop, [&] { return closed.count() > 0; }, 10000))
                stats->lost++;
            JD_destroy(dev, nullptr, nullptr);
        } else {
            JD_destroy(dev, nullptr, nullptr);
        }
        if (open.count() != 1)
            stats->lost++;
    }
    harness::pump_for(loop, 20);
    J_event_destroy(loop);
}

TEST(IpServerStress, LendsGiveBacksDropsAndHeartbeatsRaceWithoutHarm) {
    ipt::install_line_driver();
    jd_ipserver_set_heartbeat_interval(3);
    JD_init();
    char err[128] = "";
    uint16_t port = ipt::start_on_free_port(
        [&](uint16_t p) { return JD_ipserver_start(kType, p, J_NET_IPV4, err, sizeof err) == 1; });
    ASSERT_NE(port, 0) << err;

    std::vector<std::unique_ptr<ipt::Terminal>> terminals(kTerminals);
    auto dial = [&](int i) {
        terminals[i] = std::make_unique<ipt::Terminal>();
        ipt::TerminalOptions o;
        o.serial = serial_of(i);
        terminals[i]->connect(port, o);
    };
    for (int i = 0; i < kTerminals; i++) dial(i);

    std::atomic<bool> stop{false};
    std::vector<CallerStats> stats(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++) callers.emplace_back(caller, 1000u + i, &stop, &stats[i]);

    // Drops and dial-ins, at random, until the time is up.
    std::mt19937 rng(7);
    auto end = std::chrono::steady_clock::now() + kRunFor;
    int redials = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 25));
        int i = (int)(rng() % kTerminals);
        terminals[i].reset();
        dial(i);
        redials++;
    }
    stop = true;
    for (std::thread &t : callers) t.join();

    int opened = 0, lost = 0, refused = 0, failed = 0, infos = 0;
    for (const CallerStats &s : stats) {
        opened += s.opened;
        lost += s.lost;
        refused += s.refused;
        failed += s.failed;
        infos += s.infos;
    }
    printf("opened %d, refused %d, failed %d, operations %d, redials %d\n", opened, refused, failed,
           infos, redials);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(opened, 0);
    EXPECT_GT(redials, 0);
    JD_deinit();
    terminals.clear();
    ipt::remove_line_driver();
    jd_ipserver_set_heartbeat_interval(0);
    ipt::take_logs();
}

}  // namespace
