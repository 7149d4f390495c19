// Threads over std::thread. Nothing here may throw across the C-shaped
// interface, so a thread that cannot be started is reported as -1.
#include "jstdlib/thread.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

// Starts, joins and pauses threads behind opaque handles. The attribute decides the path: a
// joinable thread gets a heap object that carries its result to J_thread_join, while others run
// detached and leave no handle. Each joinable handle must be joined once, as joining frees it.
struct J_thread_attr {
    bool joinable = false;
};

struct J_thread {
    std::thread thread;
    void *result = nullptr;
};

J_thread_attr_t *J_thread_attr_create(void) {
    return new J_thread_attr();
}

int J_thread_attr_set_create_joinable(J_thread_attr_t *attr) {
    if (!attr)
        return -1;
    attr->joinable = true;
    return 0;
}

void J_thread_attr_destroy(J_thread_attr_t *attr) {
    delete attr;
}

int J_thread_create(J_thread_t **out, const J_thread_attr_t *attr, J_thread_fn fn, void *arg) {
    if (out)
        *out = nullptr;
    if (!fn)
        return -1;
    bool joinable = attr && attr->joinable;
    if (joinable && !out)
        return -1;  // nobody could ever join it
    auto t = std::make_unique<J_thread>();
    try {
        if (joinable) {
            J_thread *self = t.get();
            // Captures the object's address, which stays the same when ownership passes to the
            // caller. The result is written before the thread ends, so it can be read after join
            // without a lock.
            t->thread = std::thread([self, fn, arg] { self->result = fn(arg); });
        } else {
            std::thread([fn, arg] { fn(arg); }).detach();
        }
    } catch (const std::system_error &) {
        return -1;
    }
    if (joinable)
        *out = t.release();
    return 0;
}

int J_thread_join(J_thread_t *thread, void **result) {
    // A thread waiting for itself would not finish.
    if (!thread || thread->thread.get_id() == std::this_thread::get_id())
        return -1;
    thread->thread.join();
    if (result)
        *result = thread->result;
    delete thread;
    return 0;
}

void J_thread_sleep(int64_t usec) {
    if (usec > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

void J_uwait(int64_t usec) {
    J_thread_sleep(usec);
}
