// The fakes' thread, their later actions, the timer thread and the
// transcript's counting.
#include "fake_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "fake_io.h"

namespace sim::common {

namespace {
// The loop whose thread this is.
thread_local const Loop *tl_loop = nullptr;
}  // namespace

Loop::~Loop() {
    stop();
    for (int fd : {wake_rd_, wake_wr_})
        if (fd >= 0)
            ::close(fd);
}

int look_again_ms(int real_ms) {
    return J_simclock_installed() ? -1 : real_ms;
}

bool Loop::start(std::function<void()> turn) {
    // Not inherited by a program a test starts meanwhile.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    wake_rd_ = fds[0];
    wake_wr_ = fds[1];
    turn_ = std::move(turn);
    party_ = J_simclock_join([](void *self) { static_cast<Loop *>(self)->wake(); }, this);
    thread_ = std::thread([this] { run(); });
    return true;
}

void Loop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
    if (party_) {
        J_simclock_leave(party_);
        party_ = nullptr;
    }
}

bool Loop::on_thread() const {
    return tl_loop == this;
}

void Loop::wake() const {
    if (wake_wr_ >= 0) {
        char c = 1;
        (void)!::write(wake_wr_, &c, 1);
    }
}

void Loop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    wake();
}

void Loop::post_locked(std::function<void()> fn) {
    posted_.push_back(std::move(fn));
    wake();
}

void Loop::run() {
    tl_loop = this;
    for (;;) {
        std::vector<std::function<void()>> posted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            posted.swap(posted_);
        }
        for (auto &fn : posted) fn();
        turn_();
    }
}

void Loop::wait(pollfd *fds, size_t n, int timeout_ms) {
    std::vector<pollfd> all;
    all.reserve(n + 1);
    all.push_back({wake_rd_, POLLIN, 0});
    all.insert(all.end(), fds, fds + n);
    char w[64];
    if (!party_) {
        ::poll(all.data(), (nfds_t)all.size(), timeout_ms);
        while (::read(wake_rd_, w, sizeof w) > 0) {
        }
        for (size_t i = 0; i < n; i++) fds[i].revents = all[i + 1].revents;
        return;
    }
    // Simulated: look without waiting; with nothing to do tell the clock,
    // wait for any wake (a post, the clock's time, its asking again) and
    // look again. The wake pipe is emptied before the look, so a wake that
    // comes after it is still seen by the blocking poll.
    const int64_t due = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        // The pipe is emptied before the look takes its round: a wake the
        // clock writes for a later round then stays in the pipe for the
        // blocking poll. The other way round it could be emptied with an
        // older wake, the look answer the round before, and the clock wait
        // for this party for good.
        while (::read(wake_rd_, w, sizeof w) > 0) {
        }
        uint64_t token = J_simclock_look(party_);
        ::poll(all.data() + 1, (nfds_t)n, 0);
        bool ready = false;
        for (size_t i = 0; i < n; i++) ready = ready || all[i + 1].revents != 0;
        bool posted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            posted = !posted_.empty() || stop_;
        }
        if (ready || posted || (due >= 0 && now_ms() >= due)) {
            J_simclock_busy(party_);
            for (size_t i = 0; i < n; i++) fds[i].revents = all[i + 1].revents;
            return;
        }
        J_simclock_idle(party_, token, due);
        ::poll(all.data(), (nfds_t)all.size(), -1);
    }
}

// Real time: the waiting thread is no party of a simulated clock, which may
// stand still meanwhile.
int64_t real_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Loop::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    int64_t end = real_ms() + timeout_ms;
    for (;;) {
        if (pred())
            return true;
        int64_t left = end - real_ms();
        if (left <= 0)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(left < 20 ? left : 20));
    }
}

void Timers::after(int ms, std::function<void()> fn) {
    list_.push_back({now_ms() + std::max(ms, 0), added_++, std::move(fn)});
}

void Timers::run_due(int64_t now) {
    if (order_ == Order::Added) {
        for (size_t i = 0; i < list_.size();) {
            if (list_[i].at <= now) {
                auto fn = std::move(list_[i].fn);
                list_.erase(list_.begin() + (long)i);
                fn();
            } else {
                i++;
            }
        }
        return;
    }
    for (;;) {
        auto due = std::min_element(list_.begin(), list_.end(), [](const Entry &a, const Entry &b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        if (due == list_.end() || due->at > now)
            return;
        std::function<void()> fn = std::move(due->fn);
        list_.erase(due);
        fn();
        now = now_ms();
    }
}

int Timers::wait_ms(int64_t now, int cap) const {
    int64_t ms = cap;
    for (const Entry &e : list_) ms = std::min<int64_t>(ms, std::max<int64_t>(0, e.at - now));
    return (int)ms;
}

TimerThread::~TimerThread() {
    stop();
    if (wake_rd_ >= 0)
        ::close(wake_rd_);
    if (wake_wr_ >= 0)
        ::close(wake_wr_);
}

void TimerThread::wake() {
    changed_.notify_all();
    if (wake_wr_ >= 0) {
        char c = 1;
        (void)!::write(wake_wr_, &c, 1);
    }
}

void TimerThread::after(int ms, std::string tag, std::function<void()> taken,
                        std::function<void()> then) {
    list_.push_back(
        {now_ms() + std::max(ms, 0), std::move(tag), std::move(taken), std::move(then)});
    if (!thread_.joinable() && !stop_) {
        int fds[2];
        if (J_simclock_installed() && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_rd_ = fds[0];
            wake_wr_ = fds[1];
            // A party from now on, busy until its thread first looked: the
            // clock must not move past this action before the thread is
            // there to take it.
            party_ = J_simclock_join([](void *t) { static_cast<TimerThread *>(t)->wake(); }, this);
        }
        thread_ = std::thread([this] { run(); });
    }
    wake();
}

void TimerThread::drop(const std::string &tag) {
    list_.erase(
        std::remove_if(list_.begin(), list_.end(), [&](const Entry &e) { return e.tag == tag; }),
        list_.end());
    wake();
}

void TimerThread::stop() {
    {
        std::lock_guard<std::mutex> lock(owner_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
}

void TimerThread::run() {
    // On the simulated clock: a party that looks, says when its next action
    // is due and waits for a wake; the clock wakes it when that time came.
    J_simclock_party_t *party = party_;
    std::unique_lock<std::mutex> lock(owner_);
    while (!stop_) {
        uint64_t token = 0;
        if (party) {
            lock.unlock();
            // Emptied before the look takes its round, as in Loop::wait.
            char w[64];
            while (::read(wake_rd_, w, sizeof w) > 0) {
            }
            token = J_simclock_look(party);
            lock.lock();
            if (stop_)
                break;
        }
        auto first = std::min_element(list_.begin(), list_.end(),
                                      [](const Entry &a, const Entry &b) { return a.at < b.at; });
        const int64_t now = now_ms();
        if (first == list_.end() || now < first->at) {
            const int64_t due = first == list_.end() ? -1 : first->at;
            if (!party) {
                // A copy of the time: the wait lets other threads add
                // actions, which may move the vector's elements.
                if (due < 0)
                    changed_.wait(lock);
                else
                    changed_.wait_for(lock, std::chrono::milliseconds(due - now));
                continue;
            }
            lock.unlock();
            J_simclock_idle(party, token, due);
            pollfd p = {wake_rd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            lock.lock();
            continue;
        }
        if (party) {
            lock.unlock();
            J_simclock_busy(party);
            lock.lock();
            // The list as it is now: what was due may have gone meanwhile.
            first = std::min_element(list_.begin(), list_.end(),
                                     [](const Entry &a, const Entry &b) { return a.at < b.at; });
            if (stop_ || first == list_.end() || now_ms() < first->at)
                continue;
        }
        Entry e = std::move(*first);
        list_.erase(first);
        if (e.taken)
            e.taken();
        lock.unlock();
        if (e.then)
            e.then();
        lock.lock();
    }
    lock.unlock();
    if (party)
        J_simclock_leave(party);
}

int count_prefixed(const std::vector<std::string> &items, const std::string &prefix) {
    int n = 0;
    for (const std::string &s : items) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace sim::common
