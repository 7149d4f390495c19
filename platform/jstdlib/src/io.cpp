// I/O objects: one record for every kind, with three transports under it.
//
//   stream   a bufferevent on a socket, tty or pipe (plain, or OpenSSL on top)
//   packet   our own reader/writer on a descriptor that keeps message
//            boundaries (hidraw, SOCK_SEQPACKET): one read(2) is one report,
//            one write(2) one output report. A bufferevent would merge them.
//   listen   a listening socket; every accepted descriptor is offered to the
//            owner once (J_EVENT_ACCEPT), and closed when not taken.
//
// Bytes read from the transport go: trace (J_IO_TRACE_READ) -> user layers,
// nearest the wire first -> `in` (what J_io_read_into_parser hands out).
// Bytes written go the other way: user layers, outermost first -> trace
// (J_IO_TRACE_WRITE) -> transport. The layers run here rather than as bufferevent filters, so
// their state, unread input and unsent output all live in this record and
// survive moving the object to another loop, which rebuilds only the
// transport.
//
// Lifetime: each attachment to a loop has its own Attachment record. Every
// callback runs through deliver(), which counts nesting in it; an object
// destroyed inside its own callback gives up its transport at once and its
// record when the outermost callback returns. An object moved to another
// loop inside its callback may already be running callbacks on that loop's
// thread when the first callback returns, so once the attachment is over,
// deliver() never touches the object again. Events queued for later hold the
// attachment weakly, so a detach or destroy silently drops them.
//
// The transports live in their own files: io_stream.cpp (bufferevents,
// TLS), io_packet.cpp (hidraw, SOCK_SEQPACKET), io_listen.cpp (listening
// sockets), io_connect.cpp (clients: lookup and connect), io_move.cpp
// (hand-over between loops). This file holds the record's life, the data
// path through the layers and the calls every kind shares; the record
// itself is in io_internal.h.
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

namespace {

// J_io_write_from_buf stops filling the output here and answers J_IO_WRITE_FULL.
constexpr size_t kHighWater = 256 * 1024;

}  // namespace

// Calls the owner. Answers false when the object was destroyed inside, so the
// caller must not touch it again.
bool deliver(J_io_t *io, int type) {
    // A move to another thread's loop has begun: the event waits for the
    // new owner (input and a connection end are kept and told there).
    if (io->destroyed || io->handing)
        return false;
    if (!io->cb || !io->token)
        return true;
    std::shared_ptr<Attachment> at = io->token;
    J_event_t *loop = io->loop;
    bool final = type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR;
    if (final) {
        io->final_sent = true;
        io->end_type = 0;
    }
    jstd::loop_note_work(loop);
    at->depth++;
    io->cb(loop, type, io, io->data);
    at->depth--;
    if (at->over) {
        if (at->free_on_return && at->depth == 0)
            free_record(io);
        jstd::loop_io_changed(loop);
        return false;
    }
    if (final)
        jstd::loop_io_changed(loop);
    return true;
}

// Ends the current attachment (the caller clears loop and callback).
void end_attachment(J_io_t *io) {
    if (!io->token)
        return;
    io->token->over = true;
    io->token.reset();
}

// Delivers type later on the loop, unless the attachment ends first.
void post_event(J_io_t *io, int type) {
    if (type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR)
        io->end_type = type;
    if (!io->loop)
        return;
    std::weak_ptr<Attachment> token = io->token;
    jstd::loop_post(io->loop, [io, token, type](int run) {
        auto at = token.lock();
        if (run != J_EVENT_OTHER || !at || at->over)
            return;
        deliver(io, type);
    });
}

void close_connection(J_io_t *io) {
    cancel_lookup(io);
    save_and_free_transport(io);
    if (io->wr_ev) {
        event_free(io->wr_ev);
        io->wr_ev = nullptr;
    }
    if (io->ssl) {
        SSL_free(io->ssl);
        io->ssl = nullptr;
    }
    if (io->fd >= 0) {
        close(io->fd);
        io->fd = -1;
    }
    if (io->staged >= 0) {
        close(io->staged);
        io->staged = -1;
    }
    J_wipe_clear(io->kept_out);
    J_wipe_clear(io->pkt_out);
    io->state = S_CLOSED;
    io->tls_open = false;
}

// The connection ended; tells the owner once.
bool end_with(J_io_t *io, int type, const std::string &why) {
    if (!why.empty())
        io->error = why;
    io->end_type = type;
    close_connection(io);
    return deliver(io, type);
}

namespace {

std::string layer_error(const std::string &name) {
    return "layer " + (name.empty() ? std::string("?") : name) + " failed";
}

bool fail_layer(J_io_t *io, const std::string &name) {
    if (io->saving) {  // detaching: the next attach reports it
        io->error = layer_error(name);
        io->layer_failed = true;
        return false;
    }
    return end_with(io, J_EVENT_ERROR, layer_error(name));
}

// Bytes that came off the transport. Answers false when the object is gone.
void trace_chunk(J_io_t *io, int kind, const unsigned char *p, size_t n) {
    if (!io->trace)
        return;
    std::lock_guard<std::mutex> lock(io->trace_mu);
    if (J_io_trace_cb trace = io->trace)
        trace(io->trace_data, kind, p, n);
}

// Nothing is traced once this returns (another thread's destroy).
void stop_tracing(J_io_t *io) {
    std::lock_guard<std::mutex> lock(io->trace_mu);
    io->trace = nullptr;
}

// Position of a layer in an object's stack, or -1. Never looks into the
// layer record itself, so a stale handle is safe to ask about.
long layer_index_in(const J_io_t *io, const J_io_layer_t *layer) {
    const auto &v = io->layers;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].get() == layer)
            return static_cast<long>(i);
    return -1;
}

long layer_index(const J_io_layer_t *layer) {
    return layer_index_in(layer->io, layer);
}

// Reads from the stack at layer i (a layer without a read callback passes
// the read on down); below layer 0 are the transport's bytes.
long read_at(J_io_t *io, long i, void *buf, size_t len) {
    if (!buf || len == 0)
        return J_IO_LAYER_ERR_INVALID;
    for (; i >= 0; --i) {
        J_io_layer_t *l = io->layers[static_cast<size_t>(i)].get();
        if (l->cbs->read)
            return l->cbs->read(l, buf, len);
    }
    size_t n = std::min(len, J_parser_len(&io->wire_in));
    if (n == 0)
        return J_IO_LAYER_WOULD_BLOCK;
    memcpy(buf, J_parser_data(&io->wire_in), n);
    J_parser_consume(&io->wire_in, n);
    return static_cast<long>(n);
}

void transport_write(J_io_t *io, const unsigned char *p, size_t n);

// Writes into the stack at layer i; the transport below layer 0 takes all.
long write_at(J_io_t *io, long i, const void *buf, size_t len) {
    if (!buf || len == 0)
        return J_IO_LAYER_ERR_INVALID;
    for (; i >= 0; --i) {
        J_io_layer_t *l = io->layers[static_cast<size_t>(i)].get();
        if (l->cbs->write) {
            long r = l->cbs->write(l, buf, len);
            // The first (innermost) layer to fail names the failure.
            if (r == J_IO_LAYER_ERR_IO && io->error.empty())
                io->error = layer_error(l->name);
            return r;
        }
    }
    transport_write(io, static_cast<const unsigned char *>(buf), len);
    return static_cast<long>(len);
}

// The transformer form (J_io_layer_add) on the callback stack: input runs
// over everything below once per read event, output once per write.
struct Transformer {
    const J_io_layer_ops *ops;
    void *ctx;
    J_parser_t wire;   // bytes from below not yet taken by input()
    J_parser_t plain;  // bytes from above not yet taken by output()
    J_parser_t out;    // decoded input not read by the layer above yet
};

int tf_event(J_io_layer_t *layer, int type) {
    if (type != J_EVENT_READ)
        return J_IO_LAYER_PASS;
    auto *t = static_cast<Transformer *>(layer->data);
    unsigned char buf[4096];
    long n;
    while ((n = J_io_layer_read_lower(layer, buf, sizeof buf)) > 0)
        J_parser_append(&t->wire, buf, static_cast<size_t>(n));
    J_wipe(buf, sizeof buf);
    if (n != J_IO_LAYER_WOULD_BLOCK)
        return J_IO_LAYER_ERR_IO;
    J_buf_t decoded;
    if (t->ops->input(t->ctx, &t->wire, &decoded) != 0)
        return J_IO_LAYER_ERR_IO;
    J_parser_compact(&t->wire);
    J_parser_append(&t->out, decoded.bytes.data(), decoded.bytes.size());
    return J_IO_LAYER_PASS;
}

long tf_read(J_io_layer_t *layer, void *buf, size_t len) {
    auto *t = static_cast<Transformer *>(layer->data);
    size_t n = std::min(len, J_parser_len(&t->out));
    if (n == 0)
        return J_IO_LAYER_WOULD_BLOCK;
    memcpy(buf, J_parser_data(&t->out), n);
    J_parser_consume(&t->out, n);
    return static_cast<long>(n);
}

long tf_write(J_io_layer_t *layer, const void *buf, size_t len) {
    auto *t = static_cast<Transformer *>(layer->data);
    J_parser_append(&t->plain, buf, len);
    J_buf_t encoded;
    if (t->ops->output(t->ctx, &t->plain, &encoded) != 0)
        return J_IO_LAYER_ERR_IO;
    J_parser_compact(&t->plain);
    if (!encoded.bytes.empty()) {
        long r = J_io_layer_write_lower(layer, encoded.bytes.data(), encoded.bytes.size());
        if (r < 0)
            return r;
    }
    return static_cast<long>(len);
}

void tf_destroy(J_io_layer_t *layer) {
    auto *t = static_cast<Transformer *>(layer->data);
    if (t && t->ops->destroy)
        t->ops->destroy(t->ctx);
    delete t;
}

const J_io_layer_callbacks kTransformer = {nullptr,  tf_read, tf_write,
                                           tf_event, nullptr, tf_destroy};

void free_layer(J_io_layer_t *l) {
    if (l->cbs->unregister)
        l->cbs->unregister(l);
    if (l->cbs->destroy)
        l->cbs->destroy(l);
}

}  // namespace

bool take_input(J_io_t *io, const unsigned char *p, size_t n, bool *swallowed) {
    trace_chunk(io, J_IO_TRACE_READ, p, n);
    if (swallowed)
        *swallowed = false;
    if (io->layers.empty()) {
        J_bytes_append(io->in, p, n);
        return true;
    }
    J_parser_append(&io->wire_in, p, n);
    for (auto &up : io->layers) {
        J_io_layer_t *l = up.get();
        int r = l->cbs->process_event ? l->cbs->process_event(l, J_EVENT_READ) : J_IO_LAYER_PASS;
        if (r == J_IO_LAYER_SWALLOW) {
            if (swallowed)
                *swallowed = true;
            return true;
        }
        if (r != J_IO_LAYER_PASS)
            return fail_layer(io, l->name);
    }
    unsigned char buf[16384];
    long got;
    long top = static_cast<long>(io->layers.size()) - 1;
    while ((got = read_at(io, top, buf, sizeof buf)) > 0)
        J_bytes_append(io->in, buf, static_cast<size_t>(got));
    J_wipe(buf, sizeof buf);
    if (got != J_IO_LAYER_WOULD_BLOCK)
        return fail_layer(io, io->layers.back()->name);
    return true;
}

size_t out_len(J_io_t *io) {
    size_t n = io->kept_out.size() + io->pkt_out.size();
    if (io->bev)
        n += evbuffer_get_length(bufferevent_get_output(io->bev));
    return n;
}

namespace {

// Largest message written straight away on a TLS stream: one record. When
// the socket is full, OpenSSL keeps that record pending and the retry must
// offer at least as many bytes in one piece; the bufferevent's first piece
// of an otherwise empty output is up to 16 KiB, so it always does.
constexpr size_t kTlsWriteNow = 16384;

// Writes what the descriptor takes now when nothing is queued before it. The
// bufferevent would first wait for the loop to find the descriptor writable:
// a loop round and two epoll changes for every message. Answers how many
// bytes went out; the rest goes through the bufferevent as before, which
// also reports any failure (it meets the same error on its own attempt).
size_t write_now(J_io_t *io, const unsigned char *p, size_t n) {
    if (io->state != S_CONNECTED || io->rate_cfg || io->fd < 0 ||
        evbuffer_get_length(bufferevent_get_output(io->bev)) != 0)
        return 0;
    if (io->ssl) {
        if (!io->tls_open || n > kTlsWriteNow)
            return 0;
        ERR_clear_error();
        int r = SSL_write(io->ssl, p, static_cast<int>(n));
        if (r > 0)
            return static_cast<size_t>(r);
        ERR_clear_error();
        return 0;
    }
    ssize_t w;
    do {
        w = ::write(io->fd, p, n);
    } while (w < 0 && errno == EINTR);
    return w > 0 ? static_cast<size_t>(w) : 0;
}

void transport_write(J_io_t *io, const unsigned char *p, size_t n) {
    if (n == 0)
        return;
    trace_chunk(io, J_IO_TRACE_WRITE, p, n);
    if (io->bev) {
        size_t done = write_now(io, p, n);
        if (done < n) {
            bufferevent_write(io->bev, p + done, n - done);
            if (!(bufferevent_get_enabled(io->bev) & EV_WRITE))
                bufferevent_enable(io->bev, EV_WRITE);
        }
    } else if (io->transport == T_PACKET && io->rd_ev) {
        J_bytes_append(io->pkt_out, p, n);
        packet_arm_write(io);
    } else {
        J_bytes_append(io->kept_out, p, n);
    }
}

}  // namespace

// Plain bytes from the owner, through the layers to the transport.
long push_output(J_io_t *io, const unsigned char *p, size_t n) {
    if (io->layers.empty() || n == 0) {
        transport_write(io, p, n);
        return static_cast<long>(n);
    }
    std::string before = io->error;
    io->error.clear();
    long r = write_at(io, static_cast<long>(io->layers.size()) - 1, p, n);
    if (r == J_IO_LAYER_ERR_IO) {
        // Told on the next round: the owner is inside J_io_write now.
        if (io->error.empty())
            io->error = layer_error(io->layers.back()->name);
        close_connection(io);
        post_event(io, J_EVENT_ERROR);
        return r;
    }
    io->error = before;
    return r;
}

void writable_or_closed(J_io_t *io) {
    if (io->state == S_CLOSED || out_len(io) != 0)
        return;
    if (io->state == S_CLOSING) {
        finish_close(io);
    } else if (io->want_writable && !io->handing) {  // moving: the new loop tells it
        io->want_writable = false;
        deliver(io, J_EVENT_WRITABLE);
    }
}

void save_and_free_transport(J_io_t *io) {
    if (io->hs_ev) {
        event_free(io->hs_ev);
        io->hs_ev = nullptr;
    }
    if (io->bev) {
        io->saving = true;
        if (io->state != S_CLOSED && io->state != S_CLOSING)
            drain_bev_input(io);
        io->saving = false;
        evbuffer *out = bufferevent_get_output(io->bev);
        size_t n = evbuffer_get_length(out);
        if (n > 0 && io->state != S_CLOSED) {
            // The bufferevent locks the front of its output against anyone
            // but itself; unlock it, or the copy below reads nothing and the
            // peer later gets zeros in place of the data.
            evbuffer_unfreeze(out, 1);
            J_bytes rest(n);
            int got = evbuffer_remove(out, rest.data(), n);
            rest.resize(got > 0 ? static_cast<size_t>(got) : 0);
            J_bytes_append(rest, io->kept_out.data(), io->kept_out.size());
            J_wipe_clear(io->kept_out);
            io->kept_out.swap(rest);
        }
        // Off the loop's descriptor set now: a free with a callback still
        // pending only finishes later in the loop, and by then the
        // descriptor may be closed or working on another loop.
        bufferevent_disable(io->bev, EV_READ | EV_WRITE);
        bufferevent_free(io->bev);  // no CLOSE_ON_FREE: fd and ssl stay ours
        io->bev = nullptr;
    }
    if (io->rd_ev) {
        event_free(io->rd_ev);
        io->rd_ev = nullptr;
    }
    if (io->pause_ev) {
        if (jstd::sim_installed())
            jstd::sim_timer_del(io->pause_ev);
        event_free(io->pause_ev);
        io->pause_ev = nullptr;
    }
    if (io->transport == T_PACKET && io->wr_ev) {
        event_free(io->wr_ev);
        io->wr_ev = nullptr;
        J_bytes joined;
        J_bytes_append(joined, io->kept_out.data(), io->kept_out.size());
        J_bytes_append(joined, io->pkt_out.data(), io->pkt_out.size());
        J_wipe_clear(io->kept_out);
        J_wipe_clear(io->pkt_out);
        io->kept_out.swap(joined);
    }
}

// Loop thread (or loop not running).
void detach_now(J_io_t *io) {
    J_event_t *loop = io->loop;
    if (!loop)
        return;
    if (io->state == S_RESOLVING || io->state == S_CONNECTING) {
        // A half-made connection cannot move; the next attach starts over.
        cancel_lookup(io);
        if (io->wr_ev) {
            event_free(io->wr_ev);
            io->wr_ev = nullptr;
        }
        if (io->fd >= 0)
            close(io->fd);
        io->fd = -1;
        io->state = S_IDLE;
    }
    save_and_free_transport(io);
    if (io->staged >= 0) {
        close(io->staged);
        io->staged = -1;
    }
    end_attachment(io);
    io->loop = nullptr;
    io->cb = nullptr;
    io->data = nullptr;
    jstd::loop_detach_io(loop, io);
}

int attach_now(J_event_t *loop, J_io_t *io, J_event_cb cb, void *data) {
    io->loop = loop;
    io->cb = cb;
    io->data = data;
    io->token = std::make_shared<Attachment>();
    jstd::loop_attach_io(loop, io);
    if (io->layer_failed) {
        io->layer_failed = false;
        close_connection(io);
        post_event(io, J_EVENT_ERROR);
        return 0;
    }
    bool ok = true;
    switch (io->state) {
        case S_IDLE:
            if (!io->resolver) {
                ok = false;
                break;
            }
            start_client(io);
            break;
        case S_HANDSHAKE:
        case S_CONNECTED:
            if (io->transport == T_LISTEN) {
                ok = build_listen(io);
            } else if (io->transport == T_PACKET) {
                ok = build_packet(io);
                if (ok)
                    post_event(io, J_EVENT_CONNECTED);
            } else {
                if (io->ssl && !io->tls_open)
                    io->state = S_HANDSHAKE;
                ok = build_stream(io);
                if (ok && !io->ssl)
                    post_event(io, J_EVENT_CONNECTED);
                else if (ok && io->tls_open)
                    post_event(io, J_EVENT_CONNECTED);
            }
            if (ok && !io->in.empty())
                post_event(io, J_EVENT_READ);  // input kept from the last loop
            break;
        case S_CLOSING:
            ok = io->transport == T_PACKET ? build_packet(io) : build_stream(io);
            break;
        case S_CLOSED:
            // A connection that ended while nobody was attached (during a move,
            // say) still owes its one J_EVENT_DISCONNECTED or J_EVENT_ERROR.
            ok = io->end_type != 0 && !io->final_sent;
            if (ok)
                post_event(io, io->end_type);
            break;
        case S_RESOLVING:
        case S_CONNECTING:
            ok = false;
            break;
    }
    if (ok && (io->state == S_CLOSING || io->want_writable) && out_len(io) == 0) {
        // The output drained on the old loop before it could say so (a
        // pending close, or J_EVENT_WRITABLE): the new transport will never
        // see a write finish, so settle it on the next round.
        std::weak_ptr<Attachment> token = io->token;
        jstd::loop_post(loop, [io, token](int run) {
            auto at = token.lock();
            if (run == J_EVENT_OTHER && at && !at->over)
                writable_or_closed(io);
        });
    }
    if (!ok) {
        save_and_free_transport(io);
        end_attachment(io);
        io->loop = nullptr;
        io->cb = nullptr;
        jstd::loop_detach_io(loop, io);
        return -1;
    }
    return 0;
}

void free_record(J_io_t *io) {
    for (auto &l : io->layers) free_layer(l.get());
    io->layers.clear();
    if (io->tls_ctx)
        SSL_CTX_free(io->tls_ctx);
    if (io->rate_cfg)
        ev_token_bucket_cfg_free(io->rate_cfg);
    delete io;
}

namespace {

void hook_finish(J_io_t *io) {
    if (io->handing || io->final_sent || io->state == S_CLOSED)
        return;  // a leaving object is not ours to end
    // Already flushing after J_io_disconnect: let it finish on its own, or its
    // last output (a reply to a shutdown request, say) would be cut off.
    if (io->state == S_CLOSING)
        return;
    if (io->state == S_CONNECTED && io->transport != T_LISTEN) {
        J_io_disconnect(io);
        return;
    }
    // Listeners, and connections not up yet, end at once.
    close_connection(io);
    post_event(io, J_EVENT_DISCONNECTED);
}

void hook_orphan(J_io_t *io) {
    J_event_t *loop = io->loop;
    if (!loop)
        return;
    detach_now(io);
}

bool hook_live(J_io_t *io) {
    return !io->handing && !io->final_sent && io->state != S_IDLE;
}

int hook_watch_fd(J_io_t *io) {
    return io->state == S_CONNECTED && !io->handing ? io->fd : -1;
}

const jstd::IoHooks kHooks = {hook_finish, hook_orphan, hook_live, hook_watch_fd};

}  // namespace

J_io_t *new_record() {
    jstd::set_io_hooks(&kHooks);
    return new J_io();
}

bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

int disconnect_now(J_io_t *io) {
    if (io->state == S_CLOSED || io->final_sent)
        return -1;
    if (io->state == S_CLOSING)
        return 0;
    if (!io->loop) {
        close_connection(io);  // nobody to tell
        return 0;
    }
    if (io->state == S_CONNECTED && io->transport != T_LISTEN) {
        io->state = S_CLOSING;
        io->want_writable = false;
        if (io->bev)
            bufferevent_disable(io->bev, EV_READ);
        if (out_len(io) == 0) {
            // Nothing to flush: close on the next round, not inside the call.
            std::weak_ptr<Attachment> token = io->token;
            jstd::loop_post(io->loop, [io, token](int run) {
                auto at = token.lock();
                if (run == J_EVENT_OTHER && at && !at->over && io->state == S_CLOSING)
                    finish_close(io);
            });
        }
        return 0;
    }
    close_connection(io);
    post_event(io, J_EVENT_DISCONNECTED);
    return 0;
}

}  // namespace jstd::io

namespace jstd {

std::string errno_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

std::string openssl_error_string(unsigned long e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

void append_error_text(std::string &text, const std::string &more) {
    if (!text.empty())
        text += "; ";
    text += more;
}

std::string openssl_error_text() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) append_error_text(text, openssl_error_string(e));
    return text.empty() ? "unknown TLS error" : text;
}

J_io_t *io_new_stream(int fd) {
    set_nonblocking(fd);
    J_io_t *io = new_record();
    io->fd = fd;
    io->transport = T_STREAM;
    io->state = S_CONNECTED;
    return io;
}

}  // namespace jstd

namespace {

// The loop the object is on runs on another thread and no move is under way:
// the transport is that thread's, which may be freeing it this moment (the
// peer hung up, say), so the call must keep off it. See "Threads" in io.h.
bool off_the_loop_thread(J_io_t *io) {
    J_event_t *loop = io->loop;
    return loop && !io->handing && jstd::loop_runs_elsewhere(loop);
}

}  // namespace

// ----------------------------------------------------------------- public

const char *J_io_error_string(int code) {
    switch (code) {
        case J_IO_OK:
            return "Success";
        case J_IO_ERR_INVALID:
            return "Invalid argument";
        case J_IO_ERR_NOTFOUND:
            return "Device or host not found";
        case J_IO_ERR_OPEN:
            return "Device could not be opened";
        case J_IO_ERR_CONFIG:
            return "Device settings refused";
        case J_IO_ERR_BIND:
            return "Address in use or not available";
        case J_IO_ERR_TLS:
            return "TLS failure";
        case J_IO_ERR_RESOURCE:
            return "Out of memory or descriptors";
        case J_IO_ERR_UNSUPPORTED:
            return "Operation not supported";
        default:
            return "Unknown error";
    }
}

long J_io_read_into_parser(J_io_t *io, J_parser_t *parser) {
    if (!io || !parser)
        return -1;
    if (io->handing)
        return 0;  // the input goes to the owner on the new loop
    if (off_the_loop_thread(io))
        return -1;
    long n = static_cast<long>(io->in.size());
    J_parser_append(parser, io->in.data(), io->in.size());
    // The storage goes too (wiped on its way back): an idle connection holds
    // no block sized by the largest message it ever received.
    J_bytes().swap(io->in);
    return n;
}

int J_io_write_from_buf(J_io_t *io, J_buf_t *buf) {
    if (!io || !buf || io->destroyed)
        return J_IO_WRITE_FAILED;
    {
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {
            size_t room =
                io->transit_out.size() < kHighWater ? kHighWater - io->transit_out.size() : 0;
            size_t take = std::min(room, buf->bytes.size());
            J_bytes_append(io->transit_out, buf->bytes.data(), take);
            J_buf_consume(buf, take);
            if (buf->bytes.empty())
                return J_IO_WRITE_ALL;
            io->writable_after = true;
            return J_IO_WRITE_FULL;
        }
        if (off_the_loop_thread(io))
            return J_IO_WRITE_FAILED;
    }
    if (io->state != S_CONNECTED && io->state != S_HANDSHAKE)
        return J_IO_WRITE_FAILED;
    if (io->transport == T_LISTEN)
        return J_IO_WRITE_FAILED;
    // Until the output holds the high-water mark: what the descriptor takes
    // at once never reaches the output, and a J_IO_WRITE_FULL with nothing
    // queued would wait for a J_EVENT_WRITABLE that no write ever brings.
    while (!buf->bytes.empty()) {
        size_t queued = out_len(io);
        size_t room = queued < kHighWater ? kHighWater - queued : 0;
        size_t take = std::min(room, buf->bytes.size());
        if (take == 0)
            break;
        long r = push_output(io, buf->bytes.data(), take);
        if (r < 0 && r != J_IO_LAYER_WOULD_BLOCK)
            return J_IO_WRITE_FAILED;
        size_t done = r > 0 ? static_cast<size_t>(r) : 0;
        J_buf_consume(buf, done);  // wipes what it drops
        if (done < take)
            return J_IO_WRITE_PARTIAL;
    }
    if (buf->bytes.empty())
        return J_IO_WRITE_ALL;
    io->want_writable = true;
    return J_IO_WRITE_FULL;
}

int J_io_write(J_io_t *io, const void *data, size_t len) {
    if (!io || io->destroyed || (!data && len))
        return -1;
    {
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {  // sent from the new loop, after what was queued before
            auto *p = static_cast<const unsigned char *>(data);
            J_bytes_append(io->transit_out, p, len);
            return 0;
        }
        if (off_the_loop_thread(io))
            return -1;
    }
    if (io->state != S_CONNECTED && io->state != S_HANDSHAKE)
        return -1;
    if (io->transport == T_LISTEN)
        return -1;
    long r = push_output(io, static_cast<const unsigned char *>(data), len);
    return r == static_cast<long>(len) ? 0 : -1;
}

int J_io_disconnect(J_io_t *io) {
    if (!io || io->destroyed)
        return -1;
    {
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {
            io->disconnect_after = true;
            return 0;
        }
        if (off_the_loop_thread(io))
            return -1;
    }
    return disconnect_now(io);
}

void J_io_destroy(J_io_t *io) {
    if (!io || io->destroyed)
        return;
    {
        std::unique_lock<std::mutex> lock(io->hand_mu);
        // Freed later by the thread that holds the transport; the trace
        // data may be gone by then, so nothing is traced from here on.
        if (io->handing) {  // the move frees it once the old loop let go
            io->destroy_after = true;
            io->destroyed = true;
            stop_tracing(io);
            return;
        }
        if (io->loop && jstd::loop_runs_elsewhere(io->loop)) {
            // Another thread works the transport: it lets go first, then frees.
            io->destroy_after = true;
            io->destroyed = true;
            stop_tracing(io);
            start_leaving(io, lock, nullptr, nullptr, nullptr);
            return;
        }
    }
    J_event_t *loop = io->loop;
    bool inside = io->token && io->token->depth > 0;
    if (inside)
        io->token->free_on_return = true;  // deliver() frees it on the way out
    if (loop) {
        save_and_free_transport(io);
        end_attachment(io);
        io->loop = nullptr;
        jstd::loop_detach_io(loop, io);
    }
    close_connection(io);
    io->cb = nullptr;
    io->destroyed = true;
    if (!inside)
        free_record(io);
}

const char *J_io_get_error(J_io_t *io) {
    return io ? io->error.c_str() : "";
}

bool J_io_is_connected(J_io_t *io) {
    return io && !io->destroyed && io->state == S_CONNECTED && io->transport != T_LISTEN;
}

int J_io_add_trace(J_io_t *io, J_io_trace_cb cb, void *data) {
    if (!io)
        return -1;
    io->trace = cb;
    io->trace_data = data;
    return 0;
}

int J_io_set_trace_data(J_io_t *io, void *data) {
    if (!io)
        return -1;
    io->trace_data = data;
    return 0;
}

int J_io_layer_add(J_io_t *io, const J_io_layer_ops *ops, void *ctx) {
    if (!io || !ops || !ops->input || !ops->output || io->transport == T_LISTEN)
        return -1;
    auto *t = new Transformer{ops, ctx, {}, {}, {}};
    return J_io_layer_register(io, ops->name, &kTransformer, t) ? 0 : -1;
}

namespace {

int take_data(J_io_layer_t *layer, void *arg) {
    layer->data = arg;
    return 0;
}

}  // namespace

J_io_layer_t *J_io_layer_register(J_io_t *io, const char *name, const J_io_layer_callbacks *cbs,
                                  void *arg) {
    if (!io || !cbs || io->destroyed || io->transport == T_LISTEN)
        return nullptr;
    auto layer = std::make_unique<J_io_layer>();
    layer->io = io;
    layer->name = name ? name : "";
    layer->cbs = cbs;
    // The transformer form hands its record over as the data.
    int ok = cbs == &kTransformer ? take_data(layer.get(), arg)
                                  : (cbs->init ? cbs->init(layer.get(), arg) : 0);
    if (ok != 0) {
        if (cbs->destroy)
            cbs->destroy(layer.get());
        return nullptr;
    }
    io->layers.push_back(std::move(layer));
    return io->layers.back().get();
}

int J_io_layer_unregister(J_io_t *io, J_io_layer_t *layer) {
    if (!io || !layer)
        return -1;
    long i = layer_index_in(io, layer);
    if (i < 0)
        return -1;
    std::unique_ptr<J_io_layer> gone = std::move(io->layers[static_cast<size_t>(i)]);
    io->layers.erase(io->layers.begin() + i);
    free_layer(gone.get());
    return 0;
}

J_io_layer_t *J_io_layer_find(J_io_t *io, const char *name, J_io_layer_t *after) {
    if (!io || !name)
        return nullptr;
    size_t from = 0;
    if (after) {
        long i = layer_index_in(io, after);
        if (i < 0)
            return nullptr;
        from = static_cast<size_t>(i) + 1;
    }
    for (size_t i = from; i < io->layers.size(); ++i)
        if (io->layers[i]->name == name)
            return io->layers[i].get();
    return nullptr;
}

void *J_io_layer_get_data(J_io_layer_t *layer) {
    return layer ? layer->data : nullptr;
}

void J_io_layer_set_data(J_io_layer_t *layer, void *data) {
    if (layer)
        layer->data = data;
}

J_io_t *J_io_layer_get_io(J_io_layer_t *layer) {
    return layer ? layer->io : nullptr;
}

const char *J_io_layer_get_name(J_io_layer_t *layer) {
    return layer ? layer->name.c_str() : "";
}

long J_io_layer_read_lower(J_io_layer_t *layer, void *buf, size_t len) {
    long i = layer ? layer_index(layer) : -1;
    if (i < 0)
        return J_IO_LAYER_ERR_INVALID;
    return read_at(layer->io, i - 1, buf, len);
}

long J_io_layer_write_lower(J_io_layer_t *layer, const void *buf, size_t len) {
    long i = layer ? layer_index(layer) : -1;
    if (i < 0)
        return J_IO_LAYER_ERR_INVALID;
    return write_at(layer->io, i - 1, buf, len);
}

int J_io_test_feed(J_io_t *io, const void *data, size_t len) {
    if (!io || io->destroyed || (!data && len))
        return -1;
    bool swallowed = false;
    if (!take_input(io, static_cast<const unsigned char *>(data), len, &swallowed))
        return -1;
    if (io->state == S_CLOSED)
        return -1;
    return swallowed ? 0 : 1;
}
