#pragma once
// The thread a fake terminal lives on, written once: the poll loop with its
// wake pipe and the work other threads hand it, the actions it runs later,
// the timer thread of the fakes that answer on another's thread, and the
// transcript tests read back. The lock here is the fake's own lock too, so
// a test waiting on a change sees every one the fake makes. Plain POSIX and
// the standard library; nothing here comes from the code the fakes test.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jstdlib/clock.h"

namespace sim::common {

// What a turn waits at most when it has no time of its own but looks around
// now and then on the real clock (real_ms); on the simulated clock a look
// around would be a time of its own every real_ms, so none (-1).
int look_again_ms(int real_ms);

// A fake's own thread: each turn it runs what other threads posted, then
// the fake's turn, which does its work and waits in wait() on its
// descriptors and the wake pipe.
class Loop {
  public:
    Loop() = default;
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // The fake's lock, and the change its waiters wait for (notified under
    // the lock).
    std::mutex &mutex() const { return mutex_; }
    std::condition_variable &changed() const { return changed_; }
    // A copy of v (a member the lock guards) taken under the lock.
    template <class T>
    T locked(const T &v) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return v;
    }

    // The wake pipe, then the thread that turns until stop(). False (and no
    // thread) when no pipe could be made.
    bool start(std::function<void()> turn);
    // Ends the thread and waits for it; the owner calls it first thing in
    // its destructor, while what the turns use is still there. Again: nothing.
    void stop();
    bool on_thread() const;

    void wake() const;
    // fn runs on the thread at the start of its next turn, in the order posted.
    void post(std::function<void()> fn);
    // The same with mutex() held by the caller.
    void post_locked(std::function<void()> fn);

    // On the thread: waits at most timeout_ms (< 0: no limit) for one of fds
    // (or the wake pipe, emptied here) to be ready; their revents tell
    // which. On the simulated clock the loop is one of its parties: it waits
    // until a descriptor is ready, work is posted, or the clock reached
    // timeout_ms from now, and tells the clock when it has nothing to do.
    void wait(pollfd *fds, size_t n, int timeout_ms);

    // Until pred holds, looking again on each change and at least every
    // 20 ms; false when timeout_ms passed first.
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

  private:
    void run();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    std::vector<std::function<void()>> posted_;
    std::function<void()> turn_;
    int wake_rd_ = -1, wake_wr_ = -1;
    J_simclock_party_t *party_ = nullptr;
    std::thread thread_;
};

// Actions a fake's loop runs once their time has come (on its own thread).
class Timers {
  public:
    enum class Order {
        // All that are due in one pass, in the order they were added; one
        // added meanwhile runs in the same pass when due.
        Added,
        // The earliest first, at the same time in the order added, the
        // clock read again after each.
        Due,
    };
    explicit Timers(Order order = Order::Added) : order_(order) {}

    // fn runs ms (0 when less) after now.
    void after(int ms, std::function<void()> fn);
    // Runs what is due at now (see Order).
    void run_due(int64_t now);
    // What was to come goes.
    void clear() { list_.clear(); }
    // Milliseconds from now until the next is due, 0 when one is, at most cap.
    int wait_ms(int64_t now, int cap) const;

  private:
    struct Entry {
        int64_t at;
        uint64_t order;
        std::function<void()> fn;
    };
    Order order_;
    std::vector<Entry> list_;
    uint64_t added_ = 0;
};

// A thread of its own for the timed actions of a fake whose answers come
// from another thread (the NGA peer's): an action is taken under the
// owner's lock, which the caller holds to add or drop one. The earliest
// goes first, at the same time the one added first.
class TimerThread {
  public:
    explicit TimerThread(std::mutex &owner) : owner_(owner) {}
    ~TimerThread();
    TimerThread(const TimerThread &) = delete;
    TimerThread &operator=(const TimerThread &) = delete;

    // With the owner's lock held: ms from now, taken runs under the lock as
    // the action is taken off, then then runs without it. Either may be empty.
    void after(int ms, std::string tag, std::function<void()> taken, std::function<void()> then);
    // With the owner's lock held: the actions not yet taken with this tag go.
    void drop(const std::string &tag);
    // Without the lock: no more actions; waits for the one running.
    void stop();

  private:
    void run();
    void wake();
    struct Entry {
        int64_t at;  // now_ms(): on the simulated clock when one is installed
        std::string tag;
        std::function<void()> taken, then;
    };
    std::mutex &owner_;
    std::condition_variable changed_;
    std::vector<Entry> list_;
    bool stop_ = false;
    // On the simulated clock the thread is one of its parties and waits on
    // this pipe for a new action, a stop, or the clock's time.
    int wake_rd_ = -1, wake_wr_ = -1;
    // Joined by the first after(), on the owner's thread, left by the thread.
    J_simclock_party_t *party_ = nullptr;
    std::thread thread_;
};

// What a fake saw and sent, in order, kept under its loop's lock; each new
// entry wakes the loop's waiters.
template <class Entry>
class Transcript {
  public:
    explicit Transcript(const Loop &loop) : loop_(loop) {}
    void add(Entry e) {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        entries_.push_back(std::move(e));
        loop_.changed().notify_all();
    }
    std::vector<Entry> all() const {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        return entries_;
    }
    // The payloads of the entries keep takes, in order.
    std::vector<std::string> payloads(const std::function<bool(const Entry &)> &keep) const {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        std::vector<std::string> out;
        for (const Entry &e : entries_)
            if (keep(e))
                out.push_back(e.payload);
        return out;
    }

  private:
    const Loop &loop_;
    std::vector<Entry> entries_;
};

// How many of items start with prefix.
int count_prefixed(const std::vector<std::string> &items, const std::string &prefix);

}  // namespace sim::common
