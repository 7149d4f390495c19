// The simulated clock: its time, the timers due on it, its parties and the
// thread that moves time on.
//
// The clock's thread waits until every party is idle, lets a short
// real pause pass, asks each party to look again (a loop runs its idle probe,
// a thread is woken), and once all answered idle again with no work done
// anywhere in between (the activity generation unchanged), moves now to the
// earliest due time, fires what is due at it and marks its owners busy. A
// party goes busy under the clock's lock before anything it was woken for
// can run, so the clock never sees a stale idle.
//
// A look must begin after the round it answers began (J_simclock_look hands
// out the round as a token): a look taken before the round could have missed
// bytes written since, and would let time jump past them.
//
// Hazard: the clock only knows what its parties see, and a party only sees
// bytes the kernel shows it. A pseudo-terminal hands written bytes to the
// other side on a kernel worker a moment later; poll(2) on a pty waits for
// that worker, epoll does not (it hears of the bytes tens of microseconds
// on). So every look is a poll(2): the fakes' loops poll their descriptors,
// and a loop's probe polls those of its attached objects before it answers.
// Loopback TCP hands bytes over inside the write, unless the machine defers
// its network work to ksoftirqd (the real pause between the two rounds is
// there for that) or Nagle holds a small write back for the peer's delayed
// ACK: every socket of a simulated run needs TCP_NODELAY, as the platform's
// own client and server sockets and the fakes' have. A thread that is no party (a resolver, a helper thread) is
// not seen at all: its work must end in a task or trigger of a party loop,
// which marks that loop busy as it is queued, but what the thread does
// before that happens outside the clock. Either way the sign is the same: a
// timer fires before an answer that was already on its way.
#include "jstdlib/clock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "event_internal.h"

struct J_simclock_party {
    void (*wake)(void *data) = nullptr;
    void *data = nullptr;
    bool idle = false;      // looked and found nothing since its last work
    uint64_t answered = 0;  // the last round it answered idle in
    int64_t due = -1;       // its own next time (threads)
};

namespace {

// Real microseconds between the first idle round and the second.
constexpr int kSettleUs = 300;
// Real seconds a J_simclock_run_until may take at most.
constexpr long kRealLimitS = 60;

struct Timer {
    int64_t due;
    uint64_t order;
    J_simclock_party_t *owner;
};

struct SimClock {
    std::mutex mu;
    std::condition_variable changed;
    int64_t now = 0;
    uint64_t generation = 0;  // bumped by every piece of work a party starts
    uint64_t round = 0;
    uint64_t added = 0;
    std::map<event *, Timer> timers;
    std::vector<J_simclock_party_t *> parties;
    bool stop = false;
    std::thread thread;

    bool all_idle(uint64_t answered_round) const {
        bool any = false;
        for (const J_simclock_party_t *p : parties) {
            any = true;
            if (!p->idle || p->answered < answered_round)
                return false;
        }
        return any;
    }
    void busy(J_simclock_party_t *p) {
        if (p->idle)
            generation++;
        p->idle = false;
        changed.notify_all();
    }
    void run();
    // Moves now to the earliest due time and fires what is due there;
    // false when nothing is due at all.
    bool advance();
};

std::atomic<SimClock *> g_clock{nullptr};

bool SimClock::advance() {
    int64_t next = -1;
    for (auto &[ev, t] : timers) next = next < 0 ? t.due : std::min(next, t.due);
    for (J_simclock_party_t *p : parties)
        if (p->due >= 0)
            next = next < 0 ? p->due : std::min(next, p->due);
    if (next < 0)
        return false;
    now = std::max(now, next);
    std::vector<std::pair<Timer, event *>> due;
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->second.due <= now) {
            due.push_back({it->second, it->first});
            it = timers.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(due.begin(), due.end(), [](const auto &a, const auto &b) {
        return a.first.due != b.first.due ? a.first.due < b.first.due
                                          : a.first.order < b.first.order;
    });
    for (auto &[t, ev] : due) {
        busy(t.owner);
        // Under mu: a stop or restart on the loop thread takes mu first and
        // then event_del, which drops this activation again.
        event_active(ev, EV_TIMEOUT, 1);
        // And a fresh look once its callback ran (the probe runs last in a
        // round), whatever the callback does: otherwise the owner stays
        // busy until some other work of its own arms the probe again.
        t.owner->wake(t.owner->data);
    }
    for (J_simclock_party_t *p : parties) {
        if (p->due >= 0 && p->due <= now) {
            p->due = -1;
            busy(p);
            p->wake(p->data);
        }
    }
    generation++;
    return true;
}

void SimClock::run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
        changed.wait(lock, [&] { return stop || all_idle(0); });
        if (stop)
            break;
        uint64_t gen = generation;
        lock.unlock();
        usleep(kSettleUs);
        lock.lock();
        if (gen != generation || !all_idle(0))
            continue;
        uint64_t r = ++round;
        for (J_simclock_party_t *p : parties) p->wake(p->data);
        changed.wait(lock, [&] { return stop || gen != generation || all_idle(r); });
        if (stop || gen != generation)
            continue;
        if (!advance())
            // Nothing will ever be due: wait for some party to do something.
            changed.wait(lock, [&] { return stop || gen != generation; });
    }
}

SimClock *clock_of() {
    return g_clock.load(std::memory_order_acquire);
}

}  // namespace

// ---------------------------------------------------------------- internal

namespace jstd {

bool sim_installed() {
    return clock_of() != nullptr;
}

int64_t sim_now() {
    SimClock *c = clock_of();
    std::lock_guard<std::mutex> lock(c->mu);
    return c->now;
}

void sim_timer_add(J_simclock_party_t *owner, event *ev, int64_t ms) {
    SimClock *c = clock_of();
    std::lock_guard<std::mutex> lock(c->mu);
    c->timers[ev] = Timer{c->now + std::max<int64_t>(ms, 0), c->added++, owner};
    c->changed.notify_all();
}

void sim_timer_del(event *ev) {
    SimClock *c = clock_of();
    std::lock_guard<std::mutex> lock(c->mu);
    c->timers.erase(ev);
}

}  // namespace jstd

// ------------------------------------------------------------------ public

int J_simclock_install(int64_t start_ms) {
    auto c = std::make_unique<SimClock>();
    c->now = start_ms;
    SimClock *expected = nullptr;
    if (!g_clock.compare_exchange_strong(expected, c.get()))
        return -1;
    SimClock *raw = c.release();
    raw->thread = std::thread([raw] { raw->run(); });
    return 0;
}

void J_simclock_uninstall(void) {
    SimClock *c = g_clock.exchange(nullptr);
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->stop = true;
        c->changed.notify_all();
    }
    c->thread.join();
    delete c;
}

bool J_simclock_installed(void) {
    return jstd::sim_installed();
}

J_simclock_party_t *J_simclock_join(void (*wake)(void *data), void *data) {
    SimClock *c = clock_of();
    if (!c || !wake)
        return nullptr;
    auto *p = new J_simclock_party;
    p->wake = wake;
    p->data = data;
    std::lock_guard<std::mutex> lock(c->mu);
    c->parties.push_back(p);
    c->generation++;
    return p;
}

void J_simclock_leave(J_simclock_party_t *party) {
    SimClock *c = clock_of();
    if (!c || !party)
        return;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->parties.erase(std::remove(c->parties.begin(), c->parties.end(), party),
                         c->parties.end());
        for (auto it = c->timers.begin(); it != c->timers.end();)
            it = it->second.owner == party ? c->timers.erase(it) : std::next(it);
        c->generation++;
        c->changed.notify_all();
    }
    delete party;
}

uint64_t J_simclock_look(J_simclock_party_t *party) {
    SimClock *c = clock_of();
    if (!c || !party)
        return 0;
    std::lock_guard<std::mutex> lock(c->mu);
    return c->round;
}

void J_simclock_idle(J_simclock_party_t *party, uint64_t token, int64_t due_ms) {
    SimClock *c = clock_of();
    if (!c || !party)
        return;
    std::lock_guard<std::mutex> lock(c->mu);
    party->idle = true;
    // A look that began before the round did may have missed what was
    // written since: it answers only the round it began in.
    party->answered = token;
    party->due = due_ms;
    c->changed.notify_all();
}

void J_simclock_busy(J_simclock_party_t *party) {
    SimClock *c = clock_of();
    if (!c || !party)
        return;
    std::lock_guard<std::mutex> lock(c->mu);
    c->busy(party);
}

bool J_simclock_run_until(J_event_t *loop, bool (*pred)(void *data), void *data, int64_t limit_ms) {
    if (pred(data))
        return true;
    if (!jstd::loop_on_simclock(loop)) {
        int64_t end = J_time_ms_monotonic() + limit_ms;
        while (!pred(data) && J_time_ms_monotonic() < end)
            if (J_event_loop(loop, 5) == 0)
                break;
        return pred(data);
    }
    // A run where work never lets the clock move (two parties answering
    // each other at one instant for good) would never reach limit_ms: a
    // real-time watchdog ends the wait, and pred's answer says it failed.
    event *watchdog = evtimer_new(
        jstd::loop_base(loop),
        [](evutil_socket_t, short, void *base) {
            event_base_loopbreak(static_cast<event_base *>(base));
        },
        jstd::loop_base(loop));
    timeval tv{kRealLimitS, 0};
    if (watchdog)
        evtimer_add(watchdog, &tv);
    jstd::loop_set_until(loop, pred, data);
    J_event_loop(loop, limit_ms);
    jstd::loop_set_until(loop, nullptr, nullptr);
    if (watchdog)
        event_free(watchdog);
    return pred(data);
}
