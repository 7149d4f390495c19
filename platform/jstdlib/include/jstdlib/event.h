#pragma once
// Event loop, queued tasks, timers and cross-thread triggers, on libevent.
//
// One loop per thread that runs it. Every callback of a loop (tasks, timers,
// triggers, I/O objects) runs on the thread inside J_event_loop() and has the
// one shape J_event_cb: (loop, type, I/O object or none, user data).
// Tasks, timers and triggers are called with type J_EVENT_OTHER (6); a task
// that is still queued when its loop is destroyed is called once with
// J_EVENT_DISCONNECTED (3) instead, so its owner can free the data. Code that
// only acts on a real run therefore checks for J_EVENT_OTHER.
#include <cstddef>
#include <cstdint>

typedef struct J_event J_event_t;
typedef struct J_io J_io_t;
typedef struct J_event_timer J_event_timer_t;
typedef struct J_event_trigger J_event_trigger_t;

enum {
    J_EVENT_CONNECTED = 0,     // connection is up (also on attaching an already-connected object)
    J_EVENT_ACCEPT = 1,        // a listening object has a connection to take (J_io_accept)
    J_EVENT_READ = 2,          // bytes arrived (J_io_read_into_parser)
    J_EVENT_DISCONNECTED = 3,  // peer closed, or J_io_disconnect finished
    J_EVENT_ERROR = 4,         // the connection failed; J_io_get_error() tells why
    J_EVENT_WRITABLE = 5,      // output drained after J_io_write_from_buf answered J_IO_WRITE_FULL
    J_EVENT_OTHER = 6,         // tasks, timers, triggers
};

typedef void (*J_event_cb)(J_event_t *loop, int type, J_io_t *io, void *data);

// Process-wide set-up (libevent threading, OpenSSL, SIGPIPE ignored).
// Idempotent; J_event_create() calls it.
void J_library_init(void);
// Process-wide tear-down; call once, after the last loop is destroyed.
void J_library_cleanup(void);

// Loop status values of J_event_get_status().
enum { J_EVENT_RUNNING = 0, J_EVENT_FINISHING = 1, J_EVENT_FINISHED = 2 };

J_event_t *J_event_create(void);
// Runs the loop on the calling thread. limit_ms <= 0: until the loop is
// finished (J_event_done_with_disconnect); > 0: returns after at most that
// long. Answers 0 when the loop finished, 1 when the time limit ran out,
// -1 on error. Tasks queued before the call run in it.
int J_event_loop(J_event_t *loop, int64_t limit_ms);
// Any thread. Asks every I/O object attached to the loop to disconnect (each
// gets J_EVENT_DISCONNECTED), then ends the loop once none is left or after
// grace_ms, whichever comes first. Tasks, timers and triggers keep running
// until then.
int J_event_done_with_disconnect(J_event_t *loop, int64_t grace_ms);
int J_event_get_status(J_event_t *loop);
// True when called on the thread now inside J_event_loop(loop).
bool J_event_in_loop_thread(J_event_t *loop);
// The loop must not be running. Queued tasks get their J_EVENT_DISCONNECTED call; timers and
// triggers still added are freed (their handles become invalid); I/O objects
// still attached are detached, not destroyed.
void J_event_destroy(J_event_t *loop);

// Any thread. Runs cb(loop, J_EVENT_OTHER, NULL, data) later on the loop's thread, in
// queue order. Answers 0, or -1 when the loop is gone or finished.
int J_event_queue_task(J_event_t *loop, J_event_cb cb, void *data);
// Loop thread (or loop not running). Drops every queued task with this user
// data without calling it; answers how many. Owners call it before freeing
// the data so no task points at freed memory.
size_t J_event_cancel_tasks(J_event_t *loop, void *data);

// Timers. cb(loop, J_EVENT_OTHER, NULL, data) every interval until stopped.
J_event_timer_t *J_event_timer_add(J_event_t *loop, J_event_cb cb, void *data);
// (Re)starts with this interval in ms; a running timer starts over.
int J_event_timer_start(J_event_timer_t *timer, int64_t ms);
int J_event_timer_stop(J_event_timer_t *timer);
// Starts over with ms, or with the last interval when ms is 0.
int J_event_timer_reset(J_event_timer_t *timer, int64_t ms);
enum { J_TIMER_STOPPED = 0, J_TIMER_RUNNING = 1 };
int J_event_timer_get_status(J_event_timer_t *timer);
// Stops and frees; safe inside the timer's own callback.
void J_event_timer_remove(J_event_timer_t *timer);

// Triggers: J_event_trigger_signal() from any thread makes the loop call
// cb(loop, J_EVENT_OTHER, NULL, data) once; signals that arrive before it runs fold into
// that one call.
J_event_trigger_t *J_event_trigger_add(J_event_t *loop, J_event_cb cb, void *data);
int J_event_trigger_signal(J_event_trigger_t *trigger);
// Loop thread (or loop not running); safe inside the trigger's own callback.
void J_event_trigger_remove(J_event_trigger_t *trigger);

// Milliseconds on a monotonic clock; seconds since the epoch.
int64_t J_time_ms_monotonic(void);
int64_t J_time(void);
