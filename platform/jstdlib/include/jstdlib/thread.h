#pragma once
// Threads and sleeps. A thread is detached unless its attributes ask for a
// joinable one; only a joinable thread has a handle, which J_thread_join
// frees.
#include <cstdint>

typedef struct J_thread J_thread_t;
typedef struct J_thread_attr J_thread_attr_t;
typedef void *(*J_thread_fn)(void *arg);

J_thread_attr_t *J_thread_attr_create(void);
int J_thread_attr_set_create_joinable(J_thread_attr_t *attr);
void J_thread_attr_destroy(J_thread_attr_t *attr);

// Starts fn(arg) on a new thread. attr NULL: detached. *out gets the handle
// of a joinable thread, NULL for a detached one. 0, or -1 when no thread
// could be started (*out NULL).
int J_thread_create(J_thread_t **out, const J_thread_attr_t *attr, J_thread_fn fn, void *arg);
// Waits for a joinable thread to end; *result (when not NULL) gets what fn
// returned. Frees the handle. 0, or -1 (no handle, or the calling thread).
int J_thread_join(J_thread_t *thread, void **result);

// Both sleep the calling thread for this many microseconds (never on an
// event-loop thread).
void J_thread_sleep(int64_t usec);
void J_uwait(int64_t usec);
