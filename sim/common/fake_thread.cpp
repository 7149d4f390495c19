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

bool Loop::start(std::function<void()> turn) {
    // Not inherited by a program a test starts meanwhile.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    wake_rd_ = fds[0];
    wake_wr_ = fds[1];
    turn_ = std::move(turn);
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
    ::poll(all.data(), (nfds_t)all.size(), timeout_ms);
    char w[64];
    while (::read(wake_rd_, w, sizeof w) > 0) {
    }
    for (size_t i = 0; i < n; i++) fds[i].revents = all[i + 1].revents;
}

bool Loop::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (pred())
            return true;
        int64_t left = end - now_ms();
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
}

void TimerThread::after(int ms, std::string tag, std::function<void()> taken,
                        std::function<void()> then) {
    list_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                     std::move(tag), std::move(taken), std::move(then)});
    if (!thread_.joinable() && !stop_)
        thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

void TimerThread::drop(const std::string &tag) {
    list_.erase(
        std::remove_if(list_.begin(), list_.end(), [&](const Entry &e) { return e.tag == tag; }),
        list_.end());
    changed_.notify_all();
}

void TimerThread::stop() {
    {
        std::lock_guard<std::mutex> lock(owner_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TimerThread::run() {
    std::unique_lock<std::mutex> lock(owner_);
    while (!stop_) {
        if (list_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = std::min_element(list_.begin(), list_.end(),
                                      [](const Entry &a, const Entry &b) { return a.at < b.at; });
        if (std::chrono::steady_clock::now() < first->at) {
            // A copy: the wait lets other threads add actions, which may
            // move the vector's elements.
            const auto at = first->at;
            changed_.wait_until(lock, at);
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
}

int count_prefixed(const std::vector<std::string> &items, const std::string &prefix) {
    int n = 0;
    for (const std::string &s : items) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace sim::common
