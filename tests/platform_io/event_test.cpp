// Loop, tasks, timers and triggers.
#include "jstdlib/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the loop in short slices until done() holds (or about 5 s pass).
template <class F>
bool run_until(J_event_t *loop, F done) {
    // The condition is tested before each slice, so one that already holds runs no loop at all. It
    // is evaluated once more for the return value, so done() must tolerate repeated calls.
    for (int i = 0; i < 1000 && !done(); ++i) J_event_loop(loop, 5);
    return done();
}

// Tests declare this before their probes and logs, so those go out of scope first and
// J_event_destroy runs last. A callback that destroy still calls must therefore not touch such
// data.
struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

struct TimerProbe {
    J_event_timer_t *timer = nullptr;
    int calls = 0;
    // At 0 the timer is left running, because the count is raised before the comparison and so
    // starts at 1.
    int stop_after = 0;
    bool remove_inside = false;
};

void timer_probe_cb(J_event_t *, int type, J_io_t *, void *data) {
    auto *p = static_cast<TimerProbe *>(data);
    // On a mismatch this returns from the callback, so a call with the wrong type is not counted.
    ASSERT_EQ(type, J_EVENT_OTHER);
    if (++p->calls == p->stop_after) {
        if (p->remove_inside) {
            J_event_timer_remove(p->timer);
            // Lets the test see that this branch ran, and leaves no pointer to a timer that is
            // gone.
            p->timer = nullptr;
        } else {
            J_event_timer_stop(p->timer);
        }
    }
}

TEST(Timer, RepeatsUntilStoppedAndNeverFiresAfter) {
    Loop loop;
    TimerProbe p;
    p.stop_after = 3;
    p.timer = J_event_timer_add(loop.l, timer_probe_cb, &p);
    ASSERT_NE(p.timer, nullptr);
    EXPECT_EQ(J_event_timer_get_status(p.timer), 0);
    ASSERT_EQ(J_event_timer_start(p.timer, 2), 0);
    EXPECT_EQ(J_event_timer_get_status(p.timer), 1);
    ASSERT_TRUE(run_until(loop.l, [&] { return p.calls >= 3; }));
    // The third call stopped the timer from inside its own callback, so the status is already 0
    // here.
    EXPECT_EQ(J_event_timer_get_status(p.timer), 0);
    // Many intervals later it has still not fired again.
    EXPECT_EQ(J_event_loop(loop.l, 60), 1);
    // At 2 ms per interval, the 60 ms run had room for about 30 more calls.
    EXPECT_EQ(p.calls, 3);
    J_event_timer_remove(p.timer);
}

TEST(Timer, RemovedInsideItsOwnCallbackIsFreedSafely) {
    Loop loop;
    TimerProbe p;
    p.stop_after = 1;
    p.remove_inside = true;
    p.timer = J_event_timer_add(loop.l, timer_probe_cb, &p);
    J_event_timer_start(p.timer, 1);
    J_event_loop(loop.l, 50);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.timer, nullptr);
}

TEST(Timer, ResetWithZeroTakesTheLastInterval) {
    Loop loop;
    TimerProbe p;
    p.timer = J_event_timer_add(loop.l, timer_probe_cb, &p);
    EXPECT_EQ(J_event_timer_reset(p.timer, 0), -1) << "no interval yet";
    // Started and stopped at once only to give the timer an interval to remember; stopping must
    // not forget it.
    J_event_timer_start(p.timer, 100000);
    J_event_timer_stop(p.timer);
    // Back to the 100 s interval: nothing fires within the run below.
    ASSERT_EQ(J_event_timer_reset(p.timer, 0), 0);
    EXPECT_EQ(J_event_timer_get_status(p.timer), 1);
    J_event_loop(loop.l, 30);
    EXPECT_EQ(p.calls, 0);
    // Resetting a timer that is still running replaces its pending wait. Were the 100 s kept,
    // run_until would give up after about 5 s.
    ASSERT_EQ(J_event_timer_reset(p.timer, 1), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return p.calls > 0; }));
    // Stays added on the loop: J_event_destroy frees it.
}

TEST(Timer, LongIntervalsDoNotOverflow) {
    Loop loop;
    TimerProbe p;
    p.timer = J_event_timer_add(loop.l, timer_probe_cb, &p);
    // 2^40 ms is roughly 35 years. Cut to 32 bits it would become 0 and the timer would fire
    // during the short run below.
    ASSERT_EQ(J_event_timer_start(p.timer, int64_t(1) << 40), 0);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(p.calls, 0);
    EXPECT_EQ(J_event_timer_start(p.timer, -1), -1);
}

struct TaskLog {
    std::vector<std::pair<int, int>> calls;  // (task id, type)
};
// The address of one of these is the task's data pointer, and also what J_event_cancel_tasks
// matches on.
struct TaskArg {
    TaskLog *log;
    int id;
};

void task_cb(J_event_t *, int type, J_io_t *, void *data) {
    auto *a = static_cast<TaskArg *>(data);
    a->log->calls.push_back({a->id, type});
}

TEST(Tasks, RunInQueueOrderAndCancelledOnesNever) {
    Loop loop;
    TaskLog log;
    TaskArg a{&log, 1}, b{&log, 2}, c{&log, 3};
    J_event_queue_task(loop.l, task_cb, &a);
    J_event_queue_task(loop.l, task_cb, &b);
    J_event_queue_task(loop.l, task_cb, &c);
    J_event_queue_task(loop.l, task_cb, &b);
    // One cancel takes out both entries queued with &b, although another task sits between them.
    EXPECT_EQ(J_event_cancel_tasks(loop.l, &b), 2u);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(log.calls,
              (std::vector<std::pair<int, int>>{{1, J_EVENT_OTHER}, {3, J_EVENT_OTHER}}));
}

TEST(Tasks, StillQueuedAtDestroyAreCalledOnceWithDisconnected) {
    TaskLog log;
    TaskArg a{&log, 1};
    // No Loop guard here: the destroy has to happen before the log is checked, and while the log
    // still exists.
    J_event_t *l = J_event_create();
    J_event_queue_task(l, task_cb, &a);
    J_event_destroy(l);
    EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{1, J_EVENT_DISCONNECTED}}));
}

struct Requeue {
    J_event_t *loop;
    int runs = 0;
};
void requeue_cb(J_event_t *loop, int type, J_io_t *, void *data) {
    // A task left at destroy is called with J_EVENT_DISCONNECTED. Returning first keeps it from
    // queueing itself on a loop that is going away.
    if (type != J_EVENT_OTHER)
        return;
    auto *r = static_cast<Requeue *>(data);
    ++r->runs;
    J_event_queue_task(loop, requeue_cb, r);
}

TEST(Tasks, TaskThatRequeuesItselfDoesNotStarveTimers) {
    Loop loop;
    Requeue r{loop.l};
    TimerProbe p;
    p.timer = J_event_timer_add(loop.l, timer_probe_cb, &p);
    J_event_timer_start(p.timer, 1);
    J_event_queue_task(loop.l, requeue_cb, &r);
    ASSERT_TRUE(run_until(loop.l, [&] { return p.calls > 0; }));
    EXPECT_GT(r.runs, 0);
    // Each run leaves a new entry queued, so one is still waiting here. It is cancelled before r
    // goes out of scope.
    J_event_cancel_tasks(loop.l, &r);
}

struct TriggerProbe {
    std::atomic<int> calls{0};
    std::thread::id thread;
};
void trigger_cb(J_event_t *loop, int, J_io_t *, void *data) {
    auto *p = static_cast<TriggerProbe *>(data);
    EXPECT_TRUE(J_event_in_loop_thread(loop));
    p->thread = std::this_thread::get_id();
    ++p->calls;
}

TEST(Trigger, SignalFromAnotherThreadRunsOnLoopThread) {
    Loop loop;
    TriggerProbe p;
    J_event_trigger_t *t = J_event_trigger_add(loop.l, trigger_cb, &p);
    std::thread other([&] { J_event_trigger_signal(t); });
    // Joining first means the signal is given while no thread runs the loop, so it has to be kept
    // until the next run.
    other.join();
    ASSERT_TRUE(run_until(loop.l, [&] { return p.calls > 0; }));
    EXPECT_EQ(p.thread, std::this_thread::get_id());
    J_event_trigger_remove(t);
}

TEST(Trigger, SignalsBeforeTheRunFoldIntoOneCall) {
    Loop loop;
    TriggerProbe p;
    J_event_trigger_t *t = J_event_trigger_add(loop.l, trigger_cb, &p);
    for (int i = 0; i < 5; ++i) J_event_trigger_signal(t);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(p.calls, 1);
    // Folding covers only signals still pending. This one comes after the callback ran, so it
    // earns a second call.
    J_event_trigger_signal(t);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(p.calls, 2);
    J_event_trigger_remove(t);
}

void remove_self_cb(J_event_t *, int, J_io_t *, void *data) {
    // The data is the address of the test's own pointer, which lets the callback clear it and is
    // valid to pass before the trigger exists.
    auto **t = static_cast<J_event_trigger_t **>(data);
    J_event_trigger_remove(*t);
    *t = nullptr;
}

TEST(Trigger, RemovedInsideItsOwnCallbackOrBeforeItRuns) {
    Loop loop;
    J_event_trigger_t *t = nullptr;
    t = J_event_trigger_add(loop.l, remove_self_cb, &t);
    J_event_trigger_signal(t);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(t, nullptr);

    TriggerProbe p;
    J_event_trigger_t *u = J_event_trigger_add(loop.l, trigger_cb, &p);
    J_event_trigger_signal(u);
    J_event_trigger_remove(u);  // the pending call goes with it
    J_event_loop(loop.l, 20);
    EXPECT_EQ(p.calls, 0);
}

TEST(Loop, DoneFromAnotherThreadEndsTheLoopAndRefusesTasks) {
    J_event_t *l = J_event_create();
    TaskLog log;
    TaskArg a{&log, 1};
    // Starts at a value none of the checks expect, so a result that was not stored cannot pass for
    // 0.
    std::atomic<int> result{-2};
    // A limit of 0 means no time limit: the run lasts until the loop is told to finish.
    std::thread runner([&] { result = J_event_loop(l, 0); });
    EXPECT_EQ(J_event_queue_task(l, task_cb, &a), 0);
    EXPECT_EQ(J_event_done_with_disconnect(l, 1000), 0);
    runner.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(J_event_get_status(l), J_EVENT_FINISHED);
    EXPECT_EQ(J_event_queue_task(l, task_cb, &a), -1);
    EXPECT_EQ(J_event_loop(l, 0), 0) << "a finished loop does not run again";
    J_event_destroy(l);
    // Checked after the destroy, so a second call with J_EVENT_DISCONNECTED, or one for the
    // refused task, would show up here.
    EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{1, J_EVENT_OTHER}}));
}

TEST(Loop, TimeLimitEndsTheRunWithOneAndLaterRunsWork) {
    Loop loop;
    EXPECT_EQ(J_event_get_status(loop.l), J_EVENT_RUNNING);
    // Creating the loop does not make this its loop thread; no run is under way yet.
    EXPECT_FALSE(J_event_in_loop_thread(loop.l));
    EXPECT_EQ(J_event_loop(loop.l, 5), 1);
    TaskLog log;
    TaskArg a{&log, 7};
    J_event_queue_task(loop.l, task_cb, &a);
    EXPECT_EQ(J_event_loop(loop.l, 5), 1);
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST(Time, ClocksMove) {
    int64_t a = J_time_ms_monotonic();
    EXPECT_GT(J_time(), 1600000000);
    // Equality is allowed because both readings can fall within the same millisecond.
    EXPECT_GE(J_time_ms_monotonic(), a);
}

}  // namespace
