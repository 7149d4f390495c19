// Event loop, queued tasks, timers and triggers on a libevent event_base.
//
// Threads: a loop is run by one thread at a time (the one inside
// J_event_loop). Other threads may only queue tasks, signal triggers, ask the
// loop to finish, and hand work over through loop_run_sync(). Everything
// that crosses threads sits behind J_event::mu or is an event_active() call,
// which libevent makes thread-safe once evthread_use_pthreads() ran.
//
// Re-entrancy: timers and triggers may be removed inside their own callback;
// the record is then freed once the callback has returned.
#include <event2/event.h>
#include <event2/thread.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "event_internal.h"
#include "jstdlib/clock.h"
#include "jstdlib/wipe.h"

namespace {

struct Task {
    J_event_cb cb = nullptr;  // a caller's task, or
    void *data = nullptr;
    std::function<void(int)> fn;  // an internal one
    bool late = false;            // loop_post_always: also runs when the loop returns
};

struct SyncCall {
    const std::function<void()> *fn;
    bool done = false;
};

std::atomic<const jstd::IoHooks *> g_io_hooks{nullptr};

timeval ms_to_timeval(int64_t ms) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

}  // namespace

struct J_event {
    event_base *base = nullptr;
    event *task_ev = nullptr;    // drains the task queue
    event *sync_ev = nullptr;    // runs hand-overs from other threads
    event *finish_ev = nullptr;  // starts J_event_done_with_disconnect on the loop thread
    event *grace_ev = nullptr;   // ends a finishing loop after its grace time
    event *limit_ev = nullptr;   // ends J_event_loop(limit_ms)

    std::mutex mu;  // guards everything down to `thread`
    std::condition_variable sync_done;
    std::deque<Task> tasks;
    std::deque<SyncCall *> sync;
    bool draining = false;  // run_tasks is at work: it re-arms itself at the end
    bool running = false;
    std::thread::id thread;
    // loop_run_sync calls doing the loop's work on their own thread while
    // it does not run; a J_event_loop that starts meanwhile waits for them.
    int borrowed = 0;
    std::condition_variable returned;

    std::atomic<int> status{J_EVENT_RUNNING};
    int64_t grace_ms = 0;
    bool finish_started = false;  // loop thread: I/O objects were told to disconnect

    // Loop thread only (or while the loop does not run).
    std::set<J_io_t *> ios;
    std::set<J_event_timer_t *> timers;
    std::set<J_event_trigger_t *> triggers;

    // On the simulated clock only (null otherwise, so the real path pays a
    // pointer test): the loop's place among the clock's parties, and the
    // probe that tells the clock the loop has nothing to do. The probe has
    // the lowest priority of the base, and libevent runs a lower priority
    // only in a round where nothing of a higher one was active; so it runs
    // after a zero-timeout poll found no descriptor ready and no task, timer
    // or I/O callback waited.
    J_simclock_party_t *party = nullptr;
    event *probe_ev = nullptr;
    int64_t probe_since = 0;          // real ns: the probe first saw input epoll did not
    bool (*until)(void *) = nullptr;  // J_simclock_run_until's predicate
    void *until_data = nullptr;
};

struct J_event_timer {
    J_event_t *loop;
    event *ev = nullptr;
    J_event_cb cb;
    void *data;
    int64_t interval = 0;
    bool started = false;  // an interval was ever given
    bool running = false;
    int in_cb = 0;
    bool removed = false;
};

struct J_event_trigger {
    J_event_t *loop;
    event *ev = nullptr;
    J_event_cb cb;
    void *data;
    int in_cb = 0;
    bool removed = false;
};

namespace {

// Work begins on the loop: the clock must not move until the loop has
// looked again, so the probe is armed once more.
void note_work(J_event_t *loop) {
    if (!loop->party)
        return;
    J_simclock_busy(loop->party);
    event_active(loop->probe_ev, EV_READ, 0);
}

// Work was handed to the loop from any thread: busy from now, before the
// loop's thread gets to it.
void note_handed(J_event_t *loop) {
    if (loop->party)
        J_simclock_busy(loop->party);
}

// How long (real time) the probe keeps looking again at a descriptor that
// poll(2) calls readable while epoll has not reported it yet; past that the
// loop is taken to leave it unread on purpose (an object paused reading).
constexpr int64_t kProbeLookNs = 200 * 1000000LL;

int64_t real_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// True when an attached object's tty has input waiting. epoll may
// not know yet: a pty moves written bytes to the reader on a kernel worker a
// moment later, and epoll hears of them tens of microseconds after that,
// while poll(2) on a pty waits for the worker first. So a byte written
// before this look is seen.
bool input_waiting(J_event_t *loop) {
    const jstd::IoHooks *hooks = g_io_hooks.load();
    if (!hooks)
        return false;
    std::vector<pollfd> fds;
    for (J_io_t *io : loop->ios) {
        // Only a tty hands bytes over late; a socket (loopback TCP, the HID
        // stand-in's socket pair) has them at the reader's end when the
        // write returns, and one at its end would poll readable for good.
        int fd = hooks->watch_fd(io);
        if (fd >= 0 && isatty(fd))
            fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return false;
    // A line that hung up polls readable for good; its end is the owner's
    // to handle, not input on its way.
    for (const pollfd &p : fds)
        if ((p.revents & POLLIN) && !(p.revents & (POLLHUP | POLLERR)))
            return true;
    return false;
}

void probe_cb(evutil_socket_t, short, void *arg) {
    J_event_t *loop = static_cast<J_event_t *>(arg);
    if (loop->until && loop->until(loop->until_data)) {
        event_base_loopbreak(loop->base);
        return;
    }
    // The probe's own look is the poll of the attached descriptors; what
    // else could be waiting (tasks, triggers, timers) marks the loop busy
    // as it is handed over.
    uint64_t token = J_simclock_look(loop->party);
    {
        // Work handed over from another thread is queued (and the loop
        // marked busy) before its event is made active: a look between the
        // two would find nothing to do. The event's callback looks again.
        std::lock_guard<std::mutex> lock(loop->mu);
        if (!loop->tasks.empty() || !loop->sync.empty() ||
            (loop->status == J_EVENT_FINISHING && !loop->finish_started))
            return;
    }
    if (input_waiting(loop)) {
        int64_t t = real_ns();
        if (!loop->probe_since)
            loop->probe_since = t;
        if (t - loop->probe_since < kProbeLookNs) {
            // Round the loop again until epoll reports it and its
            // callback runs before the probe does. Without the continue
            // libevent would run the probe again in this same round, with
            // no epoll_wait in between.
            event_active(loop->probe_ev, EV_READ, 0);
            event_base_loopcontinue(loop->base);
            return;
        }
    }
    loop->probe_since = 0;
    J_simclock_idle(loop->party, token, -1);
}

// The clock asks for a fresh look: the probe runs once the loop is idle.
void probe_wake(void *arg) {
    event_active(static_cast<J_event_t *>(arg)->probe_ev, EV_READ, 0);
}

// 0 once the timeout is armed, as evtimer_add.
int add_timeout(J_event_t *loop, event *ev, int64_t ms) {
    if (loop->party) {
        event_del(ev);
        jstd::sim_timer_add(loop->party, ev, ms);
        return 0;
    }
    timeval tv = ms_to_timeval(ms);
    return evtimer_add(ev, &tv);
}

void del_timeout(J_event_t *loop, event *ev) {
    if (loop->party)
        jstd::sim_timer_del(ev);
    event_del(ev);
}

void finish_now(J_event_t *loop) {
    loop->status = J_EVENT_FINISHED;
    // Not loopbreak: whatever is already active in this round (queued tasks
    // among them) still runs before the loop returns.
    event_base_loopexit(loop->base, nullptr);
}

void check_finished(J_event_t *loop) {
    if (loop->status != J_EVENT_FINISHING || !loop->finish_started)
        return;
    const jstd::IoHooks *hooks = g_io_hooks.load();
    for (J_io_t *io : loop->ios)
        if (hooks && hooks->live(io))
            return;
    finish_now(loop);
}

constexpr size_t kTasksPerRound = 64;

void run_tasks(evutil_socket_t, short, void *arg) {
    J_event_t *loop = static_cast<J_event_t *>(arg);
    std::unique_lock<std::mutex> lock(loop->mu);
    // Everything queued before this round, and what those tasks queue in turn
    // up to kTasksPerRound in all: a chain of tasks (a machine that steps,
    // then queues its runner again) ends in one round rather than one round
    // and one poll per link, while a task that keeps queueing itself still
    // cannot keep the loop from its sockets and timers.
    size_t n = std::max(loop->tasks.size(), kTasksPerRound);
    loop->draining = true;
    note_work(loop);
    while (n-- > 0 && !loop->tasks.empty()) {
        Task t = std::move(loop->tasks.front());
        loop->tasks.pop_front();
        lock.unlock();
        if (t.fn)
            t.fn(J_EVENT_OTHER);
        else
            t.cb(loop, J_EVENT_OTHER, nullptr, t.data);
        lock.lock();
    }
    // libevent runs events activated during this round in the same round, so
    // event_active() here would starve everything else; a zero timeout lets
    // the loop poll its descriptors and timers first.
    loop->draining = false;
    if (!loop->tasks.empty()) {
        timeval now{0, 0};
        evtimer_add(loop->task_ev, &now);
    }
}

void run_sync_calls(J_event_t *loop) {
    std::unique_lock<std::mutex> lock(loop->mu);
    while (!loop->sync.empty()) {
        SyncCall *c = loop->sync.front();
        loop->sync.pop_front();
        lock.unlock();
        (*c->fn)();
        lock.lock();
        c->done = true;
        loop->sync_done.notify_all();
    }
}

void sync_cb(evutil_socket_t, short, void *arg) {
    note_work(static_cast<J_event_t *>(arg));
    run_sync_calls(static_cast<J_event_t *>(arg));
}

void finish_cb(evutil_socket_t, short, void *arg) {
    J_event_t *loop = static_cast<J_event_t *>(arg);
    note_work(loop);
    if (loop->finish_started)
        return;
    loop->finish_started = true;
    const jstd::IoHooks *hooks = g_io_hooks.load();
    if (hooks) {
        // Copy: disconnecting may detach or destroy objects.
        std::vector<J_io_t *> ios(loop->ios.begin(), loop->ios.end());
        for (J_io_t *io : ios)
            if (loop->ios.count(io))
                hooks->finish(io);
    }
    int64_t grace;
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        grace = loop->grace_ms;
    }
    if (grace > 0) {
        add_timeout(loop, loop->grace_ev, grace);
    } else {
        finish_now(loop);
        return;
    }
    check_finished(loop);
}

void grace_cb(evutil_socket_t, short, void *arg) {
    note_work(static_cast<J_event_t *>(arg));
    finish_now(static_cast<J_event_t *>(arg));
}

void limit_cb(evutil_socket_t, short, void *arg) {
    event_base_loopbreak(static_cast<J_event_t *>(arg)->base);
}

void timer_cb(evutil_socket_t, short, void *arg) {
    J_event_timer_t *t = static_cast<J_event_timer_t *>(arg);
    J_event_t *loop = t->loop;
    if (loop->party) {
        note_work(loop);
        // What EV_PERSIST does on the real clock: due again an interval on.
        jstd::sim_timer_add(loop->party, t->ev, t->interval);
    }
    t->in_cb++;
    t->cb(t->loop, J_EVENT_OTHER, nullptr, t->data);
    if (--t->in_cb == 0 && t->removed) {
        event_free(t->ev);
        delete t;
    }
}

void trigger_cb(evutil_socket_t, short, void *arg) {
    J_event_trigger_t *t = static_cast<J_event_trigger_t *>(arg);
    note_work(t->loop);
    t->in_cb++;
    t->cb(t->loop, J_EVENT_OTHER, nullptr, t->data);
    if (--t->in_cb == 0 && t->removed) {
        event_free(t->ev);
        delete t;
    }
}

int queue(J_event_t *loop, Task t) {
    if (!loop)
        return -1;
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        if (loop->status == J_EVENT_FINISHED)
            return -1;
        loop->tasks.push_back(std::move(t));
        note_handed(loop);
        if (loop->draining)
            return 0;
    }
    event_active(loop->task_ev, EV_READ, 0);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- internal

namespace jstd {

void set_io_hooks(const IoHooks *hooks) {
    g_io_hooks = hooks;
}

event_base *loop_base(J_event_t *loop) {
    return loop->base;
}

void loop_attach_io(J_event_t *loop, J_io_t *io) {
    loop->ios.insert(io);
}

void loop_detach_io(J_event_t *loop, J_io_t *io) {
    loop->ios.erase(io);
    check_finished(loop);
}

void loop_io_changed(J_event_t *loop) {
    check_finished(loop);
}

void loop_note_work(J_event_t *loop) {
    note_work(loop);
}

int loop_add_timeout(J_event_t *loop, event *ev, int64_t ms) {
    return add_timeout(loop, ev, ms);
}

bool loop_on_simclock(J_event_t *loop) {
    return loop && loop->party;
}

void loop_set_until(J_event_t *loop, bool (*pred)(void *), void *data) {
    loop->until = pred;
    loop->until_data = data;
}

int loop_post(J_event_t *loop, std::function<void(int)> fn) {
    Task t;
    t.fn = std::move(fn);
    return queue(loop, std::move(t));
}

void loop_post_always(J_event_t *loop, std::function<void(int)> fn) {
    std::unique_lock<std::mutex> lock(loop->mu);
    if (!loop->running) {
        lock.unlock();
        fn(J_EVENT_OTHER);
        return;
    }
    Task t;
    t.fn = std::move(fn);
    t.late = true;
    loop->tasks.push_back(std::move(t));
    note_handed(loop);
    bool draining = loop->draining;
    lock.unlock();
    if (!draining)
        event_active(loop->task_ev, EV_READ, 0);
}

bool loop_runs_elsewhere(J_event_t *loop) {
    std::lock_guard<std::mutex> lock(loop->mu);
    return loop->running && loop->thread != std::this_thread::get_id();
}

void loop_run_sync(J_event_t *loop, const std::function<void()> &fn) {
    std::unique_lock<std::mutex> lock(loop->mu);
    if (loop->thread == std::this_thread::get_id()) {
        lock.unlock();
        fn();
        return;
    }
    if (!loop->running) {
        // This thread works on the loop's objects: the loop may not start on
        // another one until it is done (a caller running the loop in rounds
        // starts it again at any moment).
        loop->borrowed++;
        lock.unlock();
        fn();
        lock.lock();
        if (--loop->borrowed == 0)
            loop->returned.notify_all();
        return;
    }
    SyncCall call{&fn};
    loop->sync.push_back(&call);
    note_handed(loop);
    // event_active takes the base lock; the loop thread never holds it while
    // it waits for mu, so holding mu here cannot deadlock.
    event_active(loop->sync_ev, EV_READ, 0);
    // If the loop returns before it got to the call, J_event_loop runs it on
    // its way out, so this wait always ends.
    loop->sync_done.wait(lock, [&] { return call.done; });
}

}  // namespace jstd

// ------------------------------------------------------------------ public

namespace {

// libevent's own memory holds what passes through every bufferevent: the
// decrypted TLS input (POS requests with passwords, payment-server replies
// with card data) and our output before it is encrypted. These hooks wipe
// each block as it goes back, so a freed buffer leaves nothing in the heap
// for a core dump or a later allocation to find. They serve the whole
// process and must be set before libevent allocates anything; a block from
// plain malloc that reaches them is still freed right (they use malloc).
void *wiping_malloc(size_t n) {
    return malloc(n);
}

void wiping_free(void *p) {
    if (!p)
        return;
    J_wipe(p, malloc_usable_size(p));
    free(p);
}

void *wiping_realloc(void *p, size_t n) {
    if (!p)
        return malloc(n);
    if (n == 0) {
        wiping_free(p);
        return nullptr;
    }
    size_t have = malloc_usable_size(p);
    if (n <= have)
        return p;
    void *q = malloc(n);
    if (!q)
        return nullptr;
    memcpy(q, p, have);
    wiping_free(p);
    return q;
}

}  // namespace

void J_library_init(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        event_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free);
        evthread_use_pthreads();
        OPENSSL_init_ssl(0, nullptr);
        // A peer that closes while we write must give an error, not kill us.
        signal(SIGPIPE, SIG_IGN);
    });
}

void J_library_cleanup(void) {
    // libevent's and OpenSSL's globals are released by the process exit;
    // tearing them down earlier would break a later J_event_create.
}

J_event_t *J_event_create(void) {
    J_library_init();
    auto loop = std::make_unique<J_event>();
    loop->base = event_base_new();
    if (!loop->base)
        return nullptr;
    J_event_t *l = loop.get();
    // Three priorities, before any event exists: every event keeps the
    // middle one (libevent's default), the probe alone has the lowest.
    bool simulated = jstd::sim_installed();
    if (simulated && event_base_priority_init(l->base, 3) != 0) {
        J_event_destroy(loop.release());
        return nullptr;
    }
    loop->task_ev = event_new(l->base, -1, 0, run_tasks, l);
    loop->sync_ev = event_new(l->base, -1, 0, sync_cb, l);
    loop->finish_ev = event_new(l->base, -1, 0, finish_cb, l);
    loop->grace_ev = evtimer_new(l->base, grace_cb, l);
    loop->limit_ev = evtimer_new(l->base, limit_cb, l);
    if (!loop->task_ev || !loop->sync_ev || !loop->finish_ev || !loop->grace_ev ||
        !loop->limit_ev) {
        J_event_destroy(loop.release());
        return nullptr;
    }
    if (simulated) {
        loop->probe_ev = event_new(l->base, -1, 0, probe_cb, l);
        if (!loop->probe_ev || event_priority_set(loop->probe_ev, 2) != 0) {
            J_event_destroy(loop.release());
            return nullptr;
        }
        loop->party = J_simclock_join(probe_wake, l);
    }
    return loop.release();
}

int J_event_loop(J_event_t *loop, int64_t limit_ms) {
    if (!loop)
        return -1;
    {
        std::unique_lock<std::mutex> lock(loop->mu);
        if (loop->status == J_EVENT_FINISHED)
            return 0;
        if (loop->running)
            return -1;
        loop->returned.wait(lock, [&] { return loop->borrowed == 0; });
        if (loop->running || loop->status == J_EVENT_FINISHED)
            return loop->running ? -1 : 0;
        loop->running = true;
        loop->thread = std::this_thread::get_id();
    }
    if (limit_ms > 0)
        add_timeout(loop, loop->limit_ev, limit_ms);
    if (loop->party)
        event_active(loop->probe_ev, EV_READ, 0);
    int r = event_base_loop(loop->base, EVLOOP_NO_EXIT_ON_EMPTY);
    // Out of the loop the thread runs its owner's code: busy to the clock.
    if (loop->party)
        J_simclock_busy(loop->party);
    del_timeout(loop, loop->limit_ev);
    std::vector<Task> late;
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        loop->running = false;
        loop->thread = std::thread::id();
        // Posted while this thread was still in the loop, but too late for
        // its last round; nobody posts more of them from here on.
        for (auto it = loop->tasks.begin(); it != loop->tasks.end();) {
            if (it->late) {
                late.push_back(std::move(*it));
                it = loop->tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Hand-overs that arrived as the loop ended: the loop is not running now,
    // so this thread may do them.
    run_sync_calls(loop);
    for (Task &t : late) t.fn(J_EVENT_OTHER);
    if (r < 0)
        return -1;
    return loop->status == J_EVENT_FINISHED ? 0 : 1;
}

int J_event_done_with_disconnect(J_event_t *loop, int64_t grace_ms) {
    if (!loop)
        return -1;
    {
        std::lock_guard<std::mutex> lock(loop->mu);
        if (loop->status != J_EVENT_RUNNING)
            return 0;
        loop->grace_ms = grace_ms;
        loop->status = J_EVENT_FINISHING;
        note_handed(loop);
    }
    // The disconnects themselves happen on the loop thread.
    event_active(loop->finish_ev, EV_READ, 0);
    return 0;
}

int J_event_get_status(J_event_t *loop) {
    return loop ? loop->status.load() : J_EVENT_FINISHED;
}

bool J_event_in_loop_thread(J_event_t *loop) {
    if (!loop)
        return false;
    std::lock_guard<std::mutex> lock(loop->mu);
    return loop->running && loop->thread == std::this_thread::get_id();
}

void J_event_destroy(J_event_t *loop) {
    if (!loop)
        return;
    loop->status = J_EVENT_FINISHED;  // refuse new tasks from here on
    if (const jstd::IoHooks *hooks = g_io_hooks.load()) {
        while (!loop->ios.empty()) {
            J_io_t *io = *loop->ios.begin();
            hooks->orphan(io);
            loop->ios.erase(io);
        }
    }
    // Owners free their data in the type-3 call; it may free other tasks'
    // data too, so take them one by one.
    for (;;) {
        Task t;
        {
            std::lock_guard<std::mutex> lock(loop->mu);
            if (loop->tasks.empty())
                break;
            t = std::move(loop->tasks.front());
            loop->tasks.pop_front();
        }
        if (t.fn)
            t.fn(J_EVENT_DISCONNECTED);
        else
            t.cb(loop, J_EVENT_DISCONNECTED, nullptr, t.data);
    }
    if (loop->party) {
        J_simclock_leave(loop->party);  // drops its timers too
        loop->party = nullptr;
    }
    for (J_event_timer_t *t : loop->timers) {
        event_free(t->ev);
        delete t;
    }
    for (J_event_trigger_t *t : loop->triggers) {
        event_free(t->ev);
        delete t;
    }
    for (event *ev : {loop->task_ev, loop->sync_ev, loop->finish_ev, loop->grace_ev, loop->limit_ev,
                      loop->probe_ev})
        if (ev)
            event_free(ev);
    if (loop->base) {
        // Bufferevents freed since the last round are finished off by
        // libevent in the loop; event_base_free would only drop them. None of
        // our own events is left, so these rounds call nothing of the owners.
        event_base_loop(loop->base, EVLOOP_NONBLOCK);
        event_base_loop(loop->base, EVLOOP_NONBLOCK);
        event_base_free(loop->base);
    }
    delete loop;
}

int J_event_queue_task(J_event_t *loop, J_event_cb cb, void *data) {
    if (!cb)
        return -1;
    Task t;
    t.cb = cb;
    t.data = data;
    return queue(loop, std::move(t));
}

size_t J_event_cancel_tasks(J_event_t *loop, void *data) {
    if (!loop)
        return 0;
    std::lock_guard<std::mutex> lock(loop->mu);
    size_t n = 0;
    for (auto it = loop->tasks.begin(); it != loop->tasks.end();) {
        if (!it->fn && it->data == data) {
            it = loop->tasks.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

// ------------------------------------------------------------------ timers

J_event_timer_t *J_event_timer_add(J_event_t *loop, J_event_cb cb, void *data) {
    if (!loop || !cb)
        return nullptr;
    auto t = std::make_unique<J_event_timer>();
    t->loop = loop;
    t->cb = cb;
    t->data = data;
    // EV_PERSIST: libevent re-arms the timer with the same interval before
    // each call, so it repeats until stopped.
    t->ev = event_new(loop->base, -1, EV_PERSIST, timer_cb, t.get());
    if (!t->ev)
        return nullptr;
    loop->timers.insert(t.get());
    return t.release();
}

int J_event_timer_start(J_event_timer_t *timer, int64_t ms) {
    if (!timer || timer->removed || ms < 0)
        return -1;
    event_del(timer->ev);  // a restart drops a due run not yet made
    if (add_timeout(timer->loop, timer->ev, ms) != 0) {
        timer->running = false;
        return -1;
    }
    timer->interval = ms;
    timer->started = true;
    timer->running = true;
    return 0;
}

int J_event_timer_stop(J_event_timer_t *timer) {
    if (!timer || timer->removed)
        return -1;
    del_timeout(timer->loop, timer->ev);
    timer->running = false;
    return 0;
}

int J_event_timer_reset(J_event_timer_t *timer, int64_t ms) {
    if (!timer || timer->removed)
        return -1;
    if (ms == 0) {
        if (!timer->started)
            return -1;  // no last interval to go back to
        ms = timer->interval;
    }
    return J_event_timer_start(timer, ms);
}

int J_event_timer_get_status(J_event_timer_t *timer) {
    return timer && !timer->removed && timer->running ? J_TIMER_RUNNING : J_TIMER_STOPPED;
}

void J_event_timer_remove(J_event_timer_t *timer) {
    if (!timer || timer->removed)
        return;
    del_timeout(timer->loop, timer->ev);
    timer->running = false;
    timer->loop->timers.erase(timer);
    if (timer->in_cb > 0) {
        timer->removed = true;  // timer_cb frees it on the way out
        return;
    }
    event_free(timer->ev);
    delete timer;
}

// ---------------------------------------------------------------- triggers

J_event_trigger_t *J_event_trigger_add(J_event_t *loop, J_event_cb cb, void *data) {
    if (!loop || !cb)
        return nullptr;
    auto t = std::make_unique<J_event_trigger>();
    t->loop = loop;
    t->cb = cb;
    t->data = data;
    // Never added, only activated: event_active() on an already active event
    // does nothing, which folds signals that arrive before the call.
    t->ev = event_new(loop->base, -1, 0, trigger_cb, t.get());
    if (!t->ev)
        return nullptr;
    loop->triggers.insert(t.get());
    return t.release();
}

int J_event_trigger_signal(J_event_trigger_t *trigger) {
    if (!trigger || trigger->removed)
        return -1;
    note_handed(trigger->loop);
    event_active(trigger->ev, EV_READ, 0);
    return 0;
}

void J_event_trigger_remove(J_event_trigger_t *trigger) {
    if (!trigger || trigger->removed)
        return;
    event_del(trigger->ev);  // also drops a pending activation
    trigger->loop->triggers.erase(trigger);
    if (trigger->in_cb > 0) {
        trigger->removed = true;
        return;
    }
    event_free(trigger->ev);
    delete trigger;
}

// -------------------------------------------------------------------- time

int64_t J_time_ms_monotonic(void) {
    if (jstd::sim_installed())
        return jstd::sim_now();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t J_time(void) {
    return static_cast<int64_t>(::time(nullptr));
}
