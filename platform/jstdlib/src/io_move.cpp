// Moving an object between loops.
//
// Hand-over between threads: J_event_add/J_event_remove called on a thread
// other than the one running the object's loop never wait for that thread
// (its callbacks may be waiting for a lock the caller holds). The object is
// marked `handing`: nothing more is delivered on the old loop, a task there
// lets go of the transport on that loop's thread, then a task on the new
// loop builds it there. Until the move is over, calls from any thread only
// touch the fields under hand_mu: writes wait in transit_out, a destroy or
// disconnect is noted and done by the hand-over itself.
#include <memory>
#include <mutex>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

namespace {

// A detached record nobody else holds: close and free it.
void really_destroy(J_io_t *io) {
    close_connection(io);
    io->cb = nullptr;
    io->destroyed = true;
    free_record(io);
}

// hand_mu held, the record detached: what was asked for during the move.
void apply_after_move(J_io_t *io) {
    J_bytes transit;
    transit.swap(io->transit_out);
    if (!transit.empty()) {
        if (io->state == S_CONNECTED || io->state == S_HANDSHAKE)
            push_output(io, transit.data(), transit.size());
        J_wipe_clear(transit);
    }
    if (io->writable_after) {
        io->writable_after = false;
        io->want_writable = true;
        if (io->loop && out_len(io) == 0)
            post_event(io, J_EVENT_WRITABLE);
    }
    if (io->disconnect_after) {
        io->disconnect_after = false;
        disconnect_now(io);
    }
}

void continue_handover(J_io_t *io);

// On the new loop's thread: take the object there, unless the request
// changed meanwhile.
void attach_from_handover(J_io_t *io, J_event_t *to, int run) {
    std::unique_lock<std::mutex> lock(io->hand_mu);
    if (io->destroy_after) {
        lock.unlock();
        really_destroy(io);
        return;
    }
    if (run != J_EVENT_OTHER || io->next_loop != to) {
        if (io->next_loop == to)
            io->next_loop = nullptr;  // the loop went away before it ran this
        lock.unlock();
        continue_handover(io);
        return;
    }
    // Under hand_mu: attach_now calls no owner code, and no other thread may
    // act on the object half-attached.
    attach_now(to, io, io->next_cb, io->next_data);
    io->next_loop = nullptr;
    io->next_cb = nullptr;
    io->next_data = nullptr;
    apply_after_move(io);
    io->handing = false;
}

// The old loop has let go: on to the new one, or stay detached.
void continue_handover(J_io_t *io) {
    std::unique_lock<std::mutex> lock(io->hand_mu);
    if (io->destroy_after) {
        lock.unlock();
        really_destroy(io);
        return;
    }
    J_event_t *to = io->next_loop;
    if (to) {
        lock.unlock();
        if (jstd::loop_post(to, [io, to](int run) { attach_from_handover(io, to, run); }) == 0)
            return;
        lock.lock();  // that loop is finished: the object stays detached
        if (io->destroy_after) {
            lock.unlock();
            really_destroy(io);
            return;
        }
        io->next_loop = nullptr;
    }
    apply_after_move(io);
    io->handing = false;
}

}  // namespace

// hand_mu held by `lock`, the object attached to a loop another thread runs:
// start moving it to `to` (none: just detach) without waiting for that thread.
void start_leaving(J_io_t *io, std::unique_lock<std::mutex> &lock, J_event_t *to, J_event_cb cb,
                   void *data) {
    J_event_t *from = io->loop;
    io->handing = true;
    io->next_loop = to;
    io->next_cb = cb;
    io->next_data = data;
    lock.unlock();
    auto release = [io](int) {
        if (io->loop)
            detach_now(io);  // gone already when the loop was destroyed first
        continue_handover(io);
    };
    // A finished loop takes no more tasks, but its thread may still be in
    // its last round, waiting for a lock the caller holds: waiting for that
    // thread here could hang both. The release runs on it after the round.
    if (jstd::loop_post(from, release) != 0)
        jstd::loop_post_always(from, release);
}

namespace {

// Whether attach_now would take this detached object.
bool attachable(J_io_t *io) {
    switch (io->state) {
        case S_IDLE:
            return static_cast<bool>(io->resolver);
        case S_CLOSED:
            return io->end_type != 0 && !io->final_sent;
        case S_RESOLVING:
        case S_CONNECTING:
            return false;
        default:
            return true;
    }
}

}  // namespace

}  // namespace jstd::io

int J_event_add(J_event_t *loop, J_io_t *io, J_event_cb cb, void *data) {
    if (!loop || !io || !cb || io->destroyed)
        return -1;
    {
        std::unique_lock<std::mutex> lock(io->hand_mu);
        if (io->handing) {  // a move is under way: it ends here instead
            io->next_loop = loop;
            io->next_cb = cb;
            io->next_data = data;
            return 0;
        }
        if (io->loop && jstd::loop_runs_elsewhere(io->loop)) {
            start_leaving(io, lock, loop, cb, data);
            return 0;
        }
    }
    if (io->loop == loop) {
        // Same loop: a new owner takes over, as if detached and attached.
        int r = 0;
        jstd::loop_run_sync(loop, [&] {
            end_attachment(io);
            io->cb = cb;
            io->data = data;
            io->token = std::make_shared<Attachment>();
            if (io->state == S_CONNECTED && io->transport != T_LISTEN)
                post_event(io, J_EVENT_CONNECTED);
        });
        return r;
    }
    if (io->loop) {
        J_event_remove(io);
        // The old loop may have begun a round since the check above (a
        // caller that runs it in rounds): the remove is then a move under
        // way, and that move ends on `loop`. Attaching here as well would
        // build the transport on the new loop while the old one still works
        // on it, both on the same descriptor and TLS session.
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {
            io->next_loop = loop;
            io->next_cb = cb;
            io->next_data = data;
            return 0;
        }
    }
    if (jstd::loop_runs_elsewhere(loop)) {
        // Built on that loop's thread, without waiting for it.
        if (!attachable(io))
            return -1;
        {
            std::lock_guard<std::mutex> lock(io->hand_mu);
            io->handing = true;
            io->next_loop = loop;
            io->next_cb = cb;
            io->next_data = data;
        }
        if (jstd::loop_post(loop, [io, loop](int run) { attach_from_handover(io, loop, run); }) !=
            0) {
            std::lock_guard<std::mutex> lock(io->hand_mu);
            io->next_loop = nullptr;
            io->handing = false;
            return -1;
        }
        return 0;
    }
    int r = -1;
    jstd::loop_run_sync(loop, [&] { r = attach_now(loop, io, cb, data); });
    return r;
}

int J_event_remove(J_io_t *io) {
    if (!io)
        return -1;
    std::unique_lock<std::mutex> lock(io->hand_mu);
    if (io->handing) {  // a move is under way: it ends detached
        io->next_loop = nullptr;
        return 0;
    }
    J_event_t *loop = io->loop;
    if (!loop)
        return 0;
    if (jstd::loop_runs_elsewhere(loop)) {
        start_leaving(io, lock, nullptr, nullptr, nullptr);
        return 0;
    }
    lock.unlock();
    jstd::loop_run_sync(loop, [&] { detach_now(io); });
    return 0;
}

J_event_t *J_io_get_loop(J_io_t *io) {
    if (!io)
        return nullptr;
    std::lock_guard<std::mutex> lock(io->hand_mu);
    return io->handing ? io->next_loop : io->loop.load();
}
