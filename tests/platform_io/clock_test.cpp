// The simulated clock: timers fire in order at their simulated times, work
// handed over from a party thread runs before time moves, and time does not
// move while bytes are on their way through a pseudo-terminal.
#include "jstdlib/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_thread.h"
#include "jstdlib/buffer.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"

namespace {

constexpr int64_t kStart = 1000000;

// One simulated clock per test, with one loop on it.
class SimClock : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(J_simclock_install(kStart), 0);
        loop = J_event_create();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override {
        J_event_destroy(loop);
        J_simclock_uninstall();
    }
    template <class F>
    bool run_until(F done, int64_t limit_ms) {
        return J_simclock_run_until(
            loop, [](void *f) { return (*static_cast<F *>(f))(); }, &done, limit_ms);
    }
    J_event_t *loop = nullptr;
};

struct Fired {
    std::vector<std::pair<std::string, int64_t>> seen;  // name, simulated ms since the start
};

struct Named {
    Named(Fired *f, std::string n) : fired(f), name(std::move(n)) {}
    Fired *fired;
    std::string name;
    J_event_timer_t *timer = nullptr;
    int repeats = 1;  // calls before it stops itself
    int calls = 0;
    std::function<void()> also;
};

void named_cb(J_event_t *, int, J_io_t *, void *data) {
    Named *n = static_cast<Named *>(data);
    n->fired->seen.push_back({n->name, J_time_ms_monotonic() - kStart});
    if (++n->calls == n->repeats)
        J_event_timer_stop(n->timer);
    if (n->also)
        n->also();
}

TEST_F(SimClock, TimersFireInOrderAtTheirSimulatedTimes) {
    Fired fired;
    // A card wait, a removal wait, a packet wait, a repeating poll, one
    // restarted on the way and one stopped before its time.
    std::vector<std::pair<std::string, int64_t>> plan = {{"card", 150000},   {"removal", 90000},
                                                         {"packet", 5000},   {"poll", 40000},
                                                         {"restart", 10000}, {"stopped", 20000}};
    std::vector<std::unique_ptr<Named>> timers;
    for (auto &[name, ms] : plan) {
        timers.push_back(std::make_unique<Named>(&fired, name));
        Named *n = timers.back().get();
        n->timer = J_event_timer_add(loop, named_cb, n);
        ASSERT_EQ(J_event_timer_start(n->timer, ms), 0);
    }
    timers[3]->repeats = 3;
    // At 5 s the packet wait restarts "restart" (due at 15 s then) and stops
    // "stopped".
    timers[2]->also = [&] {
        J_event_timer_start(timers[4]->timer, 10000);
        J_event_timer_stop(timers[5]->timer);
    };
    EXPECT_TRUE(run_until([&] { return timers[0]->calls > 0; }, 200000));
    std::vector<std::pair<std::string, int64_t>> want = {
        {"packet", 5000},   {"restart", 15000}, {"poll", 40000}, {"poll", 80000},
        {"removal", 90000}, {"poll", 120000},   {"card", 150000}};
    EXPECT_EQ(fired.seen, want);
    EXPECT_EQ(J_time_ms_monotonic(), kStart + 150000);
    for (auto &n : timers) J_event_timer_remove(n->timer);
}

TEST_F(SimClock, RunUntilGivesUpAtItsSimulatedLimit) {
    Fired fired;
    Named far(&fired, "far");
    far.timer = J_event_timer_add(loop, named_cb, &far);
    ASSERT_EQ(J_event_timer_start(far.timer, 500000), 0);
    EXPECT_FALSE(run_until([&] { return far.calls > 0; }, 100000));
    EXPECT_EQ(J_time_ms_monotonic(), kStart + 100000);
    // The loop's own limit, as J_event_loop has it.
    EXPECT_EQ(J_event_loop(loop, 2500), 1);
    EXPECT_EQ(J_time_ms_monotonic(), kStart + 102500);
    EXPECT_TRUE(fired.seen.empty());
    J_event_timer_remove(far.timer);
}

// A thread that takes part holds the clock while it works: the task and the
// trigger it hands the idle loop run at the time it handed them over, long
// before the loop's own timer.
TEST_F(SimClock, WorkFromAPartyThreadRunsBeforeTimeMoves) {
    Fired fired;
    Named far(&fired, "far");
    far.timer = J_event_timer_add(loop, named_cb, &far);
    ASSERT_EQ(J_event_timer_start(far.timer, 60000), 0);
    struct Seen {
        int64_t task = -1, trigger = -1;
    } seen;
    J_event_trigger_t *trig = J_event_trigger_add(
        loop,
        [](J_event_t *, int, J_io_t *, void *d) {
            static_cast<Seen *>(d)->trigger = J_time_ms_monotonic();
        },
        &seen);
    J_simclock_party_t *party = J_simclock_join([](void *) {}, nullptr);
    ASSERT_NE(party, nullptr);
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        J_event_queue_task(
            loop,
            [](J_event_t *, int type, J_io_t *, void *d) {
                if (type == J_EVENT_OTHER)
                    static_cast<Seen *>(d)->task = J_time_ms_monotonic();
            },
            &seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        J_event_trigger_signal(trig);
        J_simclock_leave(party);
    });
    EXPECT_TRUE(run_until([&] { return seen.task >= 0 && seen.trigger >= 0; }, 120000));
    worker.join();
    EXPECT_EQ(seen.task, kStart);
    EXPECT_EQ(seen.trigger, kStart);
    EXPECT_TRUE(fired.seen.empty());
    // With the party gone, time moves on to the timer.
    EXPECT_TRUE(run_until([&] { return far.calls > 0; }, 120000));
    EXPECT_EQ(J_time_ms_monotonic(), kStart + 60000);
    J_event_trigger_remove(trig);
    J_event_timer_remove(far.timer);
}

// A fake terminal's thread on the master side answers every "p" with a "q"
// at once; the loop on the slave side sends the next "p" as each "q" comes,
// with a 1 ms timer that only runs out if the clock moves while a byte is
// on its way (a pty hands written bytes over on a kernel worker).
class Echo {
  public:
    explicit Echo(int fd) : fd_(fd) {
        loop_.start([this] { turn(); });
    }
    ~Echo() { loop_.stop(); }

  private:
    void turn() {
        pollfd p{fd_, POLLIN, 0};
        loop_.wait(&p, 1, -1);
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == 'p')
                    (void)!::write(fd_, "q", 1);
    }
    int fd_;
    sim::common::Loop loop_;
};

struct PingPong {
    J_io_t *io = nullptr;
    J_parser_t *parser = J_parser_create();
    J_event_timer_t *timer = nullptr;
    int left = 0, answers = 0, timeouts = 0;
    void ping() {
        J_io_write(io, "p", 1);
        J_event_timer_start(timer, 1);
    }
};

TEST_F(SimClock, TimeStandsStillWhileBytesAreInFlight) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, O_NONBLOCK);
    PingPong pp;
    pp.left = 2000;
    ASSERT_EQ(J_io_fd_create(&pp.io, slave), 0);
    pp.timer = J_event_timer_add(
        loop, [](J_event_t *, int, J_io_t *, void *d) { static_cast<PingPong *>(d)->timeouts++; },
        &pp);
    {
        Echo echo(master);
        ASSERT_EQ(J_event_add(
                      loop, pp.io,
                      [](J_event_t *, int type, J_io_t *io, void *d) {
                          PingPong *pp = static_cast<PingPong *>(d);
                          if (type == J_EVENT_CONNECTED) {
                              pp->ping();
                          } else if (type == J_EVENT_READ) {
                              J_io_read_into_parser(io, pp->parser);
                              while (J_parser_len(pp->parser) > 0) {
                                  J_parser_consume(pp->parser, 1);
                                  pp->answers++;
                                  J_event_timer_stop(pp->timer);
                                  if (--pp->left > 0)
                                      pp->ping();
                              }
                          }
                      },
                      &pp),
                  0);
        EXPECT_TRUE(run_until([&] { return pp.left == 0 || pp.timeouts > 0; }, 10000));
        EXPECT_EQ(pp.timeouts, 0);
        EXPECT_EQ(pp.answers, 2000);
        EXPECT_EQ(J_time_ms_monotonic(), kStart);
        J_event_remove(pp.io);
    }
    J_io_destroy(pp.io);
    J_event_timer_remove(pp.timer);
    J_parser_destroy(pp.parser);
    ::close(master);
}

// A fake's timer thread, idle with nothing due soon, is woken by its owner
// (an action added or dropped) just as the clock asks every party to look
// again. It must answer that round: one that took its round before it
// emptied its wake pipe would swallow the clock's wake with its owner's,
// answer the round before and wait for good, and the clock would stand
// still. The owner here is no party and wakes the thread once after each
// tick, at a random moment, so a swallowed wake is never made up for.
TEST_F(SimClock, ATimerThreadWokenByItsOwnerStillAnswersTheClock) {
    std::mutex owner;
    sim::common::TimerThread later(owner);
    {
        std::lock_guard<std::mutex> lock(owner);
        later.after(1 << 30, "far", nullptr, nullptr);
    }
    std::atomic<int> ticks{0};
    J_event_timer_t *tick = J_event_timer_add(
        loop,
        [](J_event_t *, int, J_io_t *, void *d) {
            static_cast<std::atomic<int> *>(d)->fetch_add(1);
        },
        &ticks);
    ASSERT_EQ(J_event_timer_start(tick, 1), 0);
    constexpr int kTicks = 3000;
    std::atomic<bool> done{false};
    std::thread owner_thread([&] {
        std::minstd_rand rng(7);
        int seen = 0;
        while (!done) {
            if (ticks.load() == seen) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            seen = ticks.load();
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            std::lock_guard<std::mutex> lock(owner);
            later.drop("far");
            later.after(1 << 30, "far", nullptr, nullptr);
        }
    });
    EXPECT_TRUE(run_until([&] { return ticks.load() >= kTicks; }, 10LL * kTicks));
    EXPECT_EQ(J_time_ms_monotonic(), kStart + ticks.load());
    done = true;
    owner_thread.join();
    later.stop();
    J_event_timer_remove(tick);
}

// A timer thread starts on its first action, added by a busy owner that then
// goes idle. The thread is a party from that moment on, so the clock does not
// move on to a later timer of the loop before the thread has seen its action:
// each action runs at its own time, before the loop's timer.
TEST_F(SimClock, ATimerThreadsFirstActionRunsAtItsTime) {
    struct Round {
        std::mutex owner;
        J_event_timer_t *late = nullptr;
        int64_t ran = -1;
        bool loop_fired = false, before = false;
    };
    for (int i = 0; i < 200; i++) {
        Round r;
        sim::common::TimerThread later(r.owner);
        r.late = J_event_timer_add(
            loop,
            [](J_event_t *, int, J_io_t *, void *d) {
                Round *r = static_cast<Round *>(d);
                J_event_timer_stop(r->late);
                std::lock_guard<std::mutex> lock(r->owner);
                r->loop_fired = true;
            },
            &r);
        const int64_t t0 = J_time_ms_monotonic();
        {
            std::lock_guard<std::mutex> lock(r.owner);
            later.after(
                5, "first",
                [&r] {
                    r.ran = J_time_ms_monotonic();
                    r.before = !r.loop_fired;
                },
                nullptr);
        }
        ASSERT_EQ(J_event_timer_start(r.late, 10), 0);
        EXPECT_TRUE(run_until(
            [&] {
                std::lock_guard<std::mutex> lock(r.owner);
                return r.loop_fired && r.ran >= 0;
            },
            60000));
        later.stop();
        J_event_timer_remove(r.late);
        ASSERT_EQ(r.ran, t0 + 5) << "round " << i;
        ASSERT_TRUE(r.before) << "round " << i;
    }
}

// Without a simulated clock a loop runs on libevent's own timers.
TEST(RealClock, RunUntilRunsTheLoopInSlices) {
    EXPECT_FALSE(J_simclock_installed());
    J_event_t *loop = J_event_create();
    int calls = 0;
    J_event_timer_t *t = J_event_timer_add(
        loop, [](J_event_t *, int, J_io_t *, void *d) { ++*static_cast<int *>(d); }, &calls);
    J_event_timer_start(t, 1);
    EXPECT_TRUE(J_simclock_run_until(
        loop, [](void *d) { return *static_cast<int *>(d) >= 3; }, &calls, 60000));
    J_event_timer_remove(t);
    J_event_destroy(loop);
}

}  // namespace
