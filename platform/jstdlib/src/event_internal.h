#pragma once
// What the loop and the I/O objects share inside jstdlib. Not part of the
// public interface.
#include <event2/event.h>

#include <functional>

#include "jstdlib/clock.h"
#include "jstdlib/event.h"

namespace jstd {

// Hooks the I/O code installs so the loop can reach attached objects without
// depending on io.cpp being linked in.
struct IoHooks {
    // J_event_done_with_disconnect: start disconnecting (event 3 follows).
    void (*finish)(J_io_t *io);
    // The loop is being destroyed with the object still attached: detach it.
    void (*orphan)(J_io_t *io);
    // Still connected or connecting (the finishing loop waits for these).
    bool (*live)(J_io_t *io);
    // The descriptor whose input the object reads (-1: none now).
    int (*watch_fd)(J_io_t *io);
};
void set_io_hooks(const IoHooks *hooks);

event_base *loop_base(J_event_t *loop);
void loop_attach_io(J_event_t *loop, J_io_t *io);
void loop_detach_io(J_event_t *loop, J_io_t *io);
// Called after an attached object changed state; a finishing loop ends once
// nothing live is left.
void loop_io_changed(J_event_t *loop);

// Work is about to run on the loop's thread (an I/O object's callback): on
// the simulated clock the loop is busy until it has looked again.
void loop_note_work(J_event_t *loop);
// A one-shot timeout for an internal event on the loop's clock; the event
// then runs as libevent's own timeout would. 0 once it is armed.
int loop_add_timeout(J_event_t *loop, event *ev, int64_t ms);
bool loop_on_simclock(J_event_t *loop);
void loop_set_until(J_event_t *loop, bool (*pred)(void *), void *data);

// The simulated clock (clock.cpp).
bool sim_installed();
int64_t sim_now();
// ev is made active (EV_TIMEOUT) once ms simulated milliseconds passed,
// unless deleted first; owner goes busy as it is.
void sim_timer_add(J_simclock_party_t *owner, event *ev, int64_t ms);
void sim_timer_del(event *ev);

// Queues fn on the loop like a task. fn gets J_EVENT_OTHER when it runs, or
// J_EVENT_DISCONNECTED once when the loop is destroyed first. Answers 0 or -1
// (loop finished; fn is not kept).
int loop_post(J_event_t *loop, std::function<void(int type)> fn);
// Like loop_post, but also on a finished loop, and it never fails or waits:
// fn runs on the loop's thread if that thread is still inside the loop or
// on its way out of J_event_loop, in J_event_destroy (J_EVENT_DISCONNECTED),
// or at once on the caller's thread when nobody runs the loop.
void loop_post_always(J_event_t *loop, std::function<void(int type)> fn);
// True while another thread than the caller's runs the loop.
bool loop_runs_elsewhere(J_event_t *loop);
// Runs fn on the loop's thread and waits for it. Runs it at once when called
// on the loop thread or when the loop is not running (no deadlock either way).
void loop_run_sync(J_event_t *loop, const std::function<void()> &fn);

}  // namespace jstd
