// I/O objects: one record for every kind, with three transports under it.
//
//   stream   a bufferevent on a socket, tty or pipe (plain, or OpenSSL on top)
//   packet   our own reader/writer on a descriptor that keeps message
//            boundaries (hidraw, SOCK_SEQPACKET): one read(2) is one report,
//            one write(2) one output report. A bufferevent would merge them.
//   listen   a listening socket; every accepted descriptor is offered to the
//            owner once (J_EVENT_ACCEPT), and closed when not taken.
//
// Bytes read from the transport go: trace (kind 1) -> user layers, nearest
// the wire first -> `in` (what J_io_read_into_parser hands out). Bytes
// written go the other way: user layers, outermost first -> trace (kind 2)
// -> transport. The layers run here rather than as bufferevent filters, so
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
// Hand-over between threads: J_event_add/J_event_remove called on a thread
// other than the one running the object's loop never wait for that thread
// (its callbacks may be waiting for a lock the caller holds). The object is
// marked `handing`: nothing more is delivered on the old loop, a task there
// lets go of the transport on that loop's thread, then a task on the new
// loop builds it there. Until the move is over, calls from any thread only
// touch the fields under hand_mu: writes wait in transit_out, a destroy or
// disconnect is noted and done by the hand-over itself.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "event_internal.h"
#include "io_internal.h"

namespace {

// J_io_write_from_buf stops filling the output here and answers 5.
constexpr size_t kHighWater = 256 * 1024;
// Listening sockets offer at most this many connections per loop round, so a
// connection storm cannot keep the loop from everything else.
constexpr int kAcceptsPerRound = 64;
// When accept fails for lack of descriptors or memory, the connection stays
// in the backlog and the socket stays readable: the listener stops watching
// it for this long instead of spinning the loop until something frees up.
constexpr int kAcceptPauseMs = 100;
constexpr size_t kMaxReport = 4096;

enum Transport { T_STREAM, T_PACKET, T_LISTEN };

enum State {
    S_IDLE,        // client not connected yet
    S_RESOLVING,   // lookup on a worker thread
    S_CONNECTING,  // non-blocking connect(2) in progress
    S_HANDSHAKE,   // TLS handshake in progress
    S_CONNECTED,   // (listening, for a server)
    S_CLOSING,     // J_io_disconnect: flushing the output
    S_CLOSED,      // the transport is gone; J_EVENT_DISCONNECTED / ERROR delivered
};

struct Layer {
    const J_io_layer_ops *ops;
    void *ctx;
    J_parser_t wire;   // bytes from below not yet taken by input()
    J_parser_t plain;  // bytes from above not yet taken by output()
};

struct Attachment {
    int depth = 0;                // callbacks of this attachment on the stack
    bool over = false;            // detached, moved or destroyed
    bool free_on_return = false;  // destroyed inside a callback
};

// A lookup's link back to its client; cleared when the client stops waiting.
struct Lookup {
    std::mutex mu;
    J_io_t *io = nullptr;
    J_event_t *loop = nullptr;
};

void wipe(std::vector<unsigned char> &v) {
    if (!v.empty())
        OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Card data and keys pass through these vectors, so neither growing nor
// dropping bytes from the front may leave a copy in memory given back.
void append(std::vector<unsigned char> &v, const unsigned char *p, size_t n) {
    if (n == 0)
        return;
    size_t need = v.size() + n;
    if (need > v.capacity()) {
        std::vector<unsigned char> bigger;
        bigger.reserve(std::max(need, v.capacity() * 2));
        bigger.assign(v.begin(), v.end());
        wipe(v);
        v.swap(bigger);
    }
    v.insert(v.end(), p, p + n);
}

void append(std::vector<unsigned char> &v, const std::vector<unsigned char> &more) {
    append(v, more.data(), more.size());
}

void drop_front(std::vector<unsigned char> &v, size_t n) {
    if (n >= v.size()) {
        wipe(v);
        return;
    }
    size_t rest = v.size() - n;
    memmove(v.data(), v.data() + n, rest);
    OPENSSL_cleanse(v.data() + rest, n);  // the old copy of the tail
    v.resize(rest);
}

void parser_compact(J_parser_t &p) {
    if (p.pos == 0)
        return;
    if (p.pos >= p.bytes.size()) {
        wipe(p.bytes);
        p.pos = p.mark = 0;
        return;
    }
    if (p.pos < 4096 && p.pos * 2 < p.bytes.size())
        return;  // not worth moving yet
    drop_front(p.bytes, p.pos);
    p.mark = p.mark > p.pos ? p.mark - p.pos : 0;
    p.pos = 0;
}

}  // namespace

struct J_io {
    Transport transport = T_STREAM;
    State state = S_CONNECTED;
    int fd = -1;
    std::string kind = "io";  // for error texts

    // The loop whose thread works the object; read by other threads too.
    std::atomic<J_event_t *> loop{nullptr};
    J_event_cb cb = nullptr;
    void *data = nullptr;
    std::shared_ptr<Attachment> token;  // the current attachment

    // Hand-over from another thread (see the top of this file).
    std::mutex hand_mu;
    std::atomic<bool> handing{false};  // changed under hand_mu
    J_event_t *next_loop = nullptr;    // where it goes; none: it stays detached
    J_event_cb next_cb = nullptr;
    void *next_data = nullptr;
    bool destroy_after = false;
    bool disconnect_after = false;
    bool writable_after = false;             // J_io_write_from_buf answered 5 meanwhile
    std::vector<unsigned char> transit_out;  // plain bytes written meanwhile

    bufferevent *bev = nullptr;                // stream
    event *rd_ev = nullptr, *wr_ev = nullptr;  // packet, listen (rd), connect (wr)
    event *hs_ev = nullptr;     // a TLS handshake taken over half-way (resume_handshake)
    event *pause_ev = nullptr;  // listen: re-arms rd_ev after a pause (accept_pause)
    size_t report_size = 0;
    int input_prefix = -1;               // packet: byte put in front of every report read, or -1
    std::vector<unsigned char> pkt_out;  // packet output waiting for write(2)

    // TLS: ssl lives as long as the connection, across loops.
    SSL_CTX *tls_ctx = nullptr;  // client: for the handshake; server: for accepted connections
    SSL *ssl = nullptr;
    bool tls_accept = false;  // accepted connection: SSL_accept, not SSL_connect
    bool tls_open = false;    // handshake done
    std::string tls_host;

    std::vector<unsigned char> in;        // decoded input not read yet
    std::vector<unsigned char> kept_out;  // wire bytes kept while no transport is built
    std::vector<Layer> layers;
    // Atomic: an owner re-points the trace while the object moves.
    std::atomic<J_io_trace_cb> trace{nullptr};
    std::atomic<void *> trace_data{nullptr};
    // Held around every trace call, so a destroy from another thread can
    // wait out one under way: its owner may free the trace data on return.
    std::mutex trace_mu;
    size_t read_rate = 0, write_rate = 0, burst = 0;
    ev_token_bucket_cfg *rate_cfg = nullptr;
    bool want_writable = false;

    // client
    jstd::Resolver resolver;
    std::string peer_name;
    std::shared_ptr<Lookup> lookup;
    std::vector<jstd::ConnectAddr> addrs;
    size_t addr_next = 0;
    std::string connect_error;

    // server
    int staged = -1;                 // accepted descriptor offered in J_EVENT_ACCEPT
    unsigned long accept_tries = 0;  // accept4 calls so far (read by tests)

    std::atomic<bool> destroyed{false};
    bool saving = false;        // save_and_free_transport at work
    bool layer_failed = false;  // a layer failed while the transport was saved
    bool final_sent = false;    // J_EVENT_DISCONNECTED or J_EVENT_ERROR delivered
    int end_type = 0;           // the connection ended with this; no owner heard it yet
    std::string error;
};

namespace {

void free_record(J_io_t *io);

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

void cancel_lookup(J_io_t *io) {
    if (!io->lookup)
        return;
    std::lock_guard<std::mutex> lock(io->lookup->mu);
    io->lookup->io = nullptr;
    io->lookup.reset();
}

// Frees the transport; keeps fd and ssl. Unread input and unsent output are
// saved into the record first.
void save_and_free_transport(J_io_t *io);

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
    wipe(io->kept_out);
    wipe(io->pkt_out);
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

std::string bev_error_text(J_io_t *io, int err) {
    std::string text;
    if (io->ssl || io->bev) {
        unsigned long e;
        while (io->bev && (e = bufferevent_get_openssl_error(io->bev)) != 0) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            if (!text.empty())
                text += "; ";
            text += buf;
        }
        if (io->ssl && !io->tls_open) {
            long v = SSL_get_verify_result(io->ssl);
            if (v != X509_V_OK) {
                if (!text.empty())
                    text += "; ";
                text += "certificate verification failed: ";
                text += X509_verify_cert_error_string(v);
            }
        }
    }
    if (text.empty())
        text = err ? jstd::errno_text(err) : "connection failed";
    return text;
}

// ---------------------------------------------------------------- data path

std::string layer_error(const Layer &l) {
    return std::string("layer ") + (l.ops->name ? l.ops->name : "?") + " failed";
}

bool fail_layer(J_io_t *io, const Layer &l) {
    if (io->saving) {  // detaching: the next attach reports it
        io->error = layer_error(l);
        io->layer_failed = true;
        return false;
    }
    return end_with(io, J_EVENT_ERROR, layer_error(l));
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

bool take_input(J_io_t *io, const unsigned char *p, size_t n) {
    trace_chunk(io, 1, p, n);
    std::vector<unsigned char> cur(p, p + n);
    for (Layer &l : io->layers) {
        append(l.wire.bytes, cur);
        wipe(cur);
        J_buf_t out;
        if (l.ops->input(l.ctx, &l.wire, &out) != 0)
            return fail_layer(io, l);
        parser_compact(l.wire);
        cur.swap(out.bytes);
    }
    append(io->in, cur);
    wipe(cur);
    return true;
}

size_t out_len(J_io_t *io) {
    size_t n = io->kept_out.size() + io->pkt_out.size();
    if (io->bev)
        n += evbuffer_get_length(bufferevent_get_output(io->bev));
    return n;
}

void packet_arm_write(J_io_t *io) {
    if (io->wr_ev && !io->pkt_out.empty())
        event_add(io->wr_ev, nullptr);
}

void transport_write(J_io_t *io, const unsigned char *p, size_t n) {
    if (n == 0)
        return;
    trace_chunk(io, 2, p, n);
    if (io->bev) {
        bufferevent_write(io->bev, p, n);
    } else if (io->transport == T_PACKET && io->rd_ev) {
        append(io->pkt_out, p, n);
        packet_arm_write(io);
    } else {
        append(io->kept_out, p, n);
    }
}

// Plain bytes from the owner, through the layers to the transport.
int push_output(J_io_t *io, const unsigned char *p, size_t n) {
    std::vector<unsigned char> cur(p, p + n);
    for (auto it = io->layers.rbegin(); it != io->layers.rend(); ++it) {
        Layer &l = *it;
        append(l.plain.bytes, cur);
        wipe(cur);
        J_buf_t out;
        if (l.ops->output(l.ctx, &l.plain, &out) != 0) {
            // Told on the next round: the owner is inside J_io_write now.
            io->error = layer_error(l);
            close_connection(io);
            post_event(io, J_EVENT_ERROR);
            return -1;
        }
        parser_compact(l.plain);
        cur.swap(out.bytes);
    }
    transport_write(io, cur.data(), cur.size());
    wipe(cur);
    return 0;
}

// ------------------------------------------------------------ stream (bev)

bool drain_bev_input(J_io_t *io) {
    evbuffer *input = bufferevent_get_input(io->bev);
    size_t n;
    while ((n = evbuffer_get_length(input)) > 0) {
        unsigned char buf[16384];
        int got = evbuffer_remove(input, buf, std::min(n, sizeof buf));
        if (got <= 0)
            break;
        bool ok = take_input(io, buf, static_cast<size_t>(got));
        OPENSSL_cleanse(buf, static_cast<size_t>(got));
        if (!ok)
            return false;
    }
    return true;
}

void finish_close(J_io_t *io) {
    if (io->ssl && io->tls_open)
        SSL_shutdown(io->ssl);  // close_notify, best effort
    end_with(io, J_EVENT_DISCONNECTED, "");
}

void bev_read_cb(bufferevent *, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    size_t before = io->in.size();
    if (!drain_bev_input(io))
        return;
    if (io->state == S_CLOSING) {  // reads after J_io_disconnect are dropped
        wipe(io->in);
        return;
    }
    if (io->in.size() > before)
        deliver(io, J_EVENT_READ);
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

void bev_write_cb(bufferevent *, void *arg) {
    writable_or_closed(static_cast<J_io_t *>(arg));
}

void bev_event_cb(bufferevent *, short what, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    int err = EVUTIL_SOCKET_ERROR();
    if (what & BEV_EVENT_CONNECTED) {
        io->tls_open = io->ssl != nullptr;
        io->state = S_CONNECTED;
        deliver(io, J_EVENT_CONNECTED);
        return;
    }
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        // Input that arrived with the end still belongs to the owner.
        if (io->state != S_CLOSING) {
            size_t before = io->in.size();
            if (!drain_bev_input(io))
                return;
            if (io->in.size() > before && !deliver(io, J_EVENT_READ))
                return;
            if (io->state == S_CLOSED || !io->bev)
                return;  // the owner closed it meanwhile
        }
        bool handshaking = io->state == S_HANDSHAKE;
        if ((what & BEV_EVENT_EOF) && !handshaking) {
            end_with(io, J_EVENT_DISCONNECTED, "connection closed by peer");
            return;
        }
        // A peer that went away (tty hang-up, reset) is a disconnect; anything
        // else, and any failure before the connection was up, is an error.
        if (!handshaking && !io->ssl &&
            (err == EIO || err == ECONNRESET || err == EPIPE || err == ENODEV)) {
            end_with(io, J_EVENT_DISCONNECTED, jstd::errno_text(err));
            return;
        }
        std::string why = bev_error_text(io, (what & BEV_EVENT_EOF) ? 0 : err);
        if (handshaking && why == "connection failed")
            why = "TLS handshake failed: connection closed";
        end_with(io, J_EVENT_ERROR, why);
    }
}

void apply_rate_limit(J_io_t *io) {
    if (!io->bev)
        return;
    bufferevent_set_rate_limit(io->bev, io->rate_cfg);
}

bool resume_handshake(J_io_t *io);

bool build_stream(J_io_t *io) {
    // A handshake that began on another loop: libevent would start it over
    // (it clears the session first) and the peer would see garbage.
    if (io->ssl && !io->tls_open && !SSL_in_before(io->ssl))
        return resume_handshake(io);
    event_base *base = jstd::loop_base(io->loop);
    const int opts = BEV_OPT_DEFER_CALLBACKS;
    if (io->ssl) {
        bufferevent_ssl_state st = io->tls_open     ? BUFFEREVENT_SSL_OPEN
                                   : io->tls_accept ? BUFFEREVENT_SSL_ACCEPTING
                                                    : BUFFEREVENT_SSL_CONNECTING;
        io->bev = bufferevent_openssl_socket_new(base, io->fd, io->ssl, st, opts);
        if (io->bev)
            bufferevent_openssl_set_allow_dirty_shutdown(io->bev, 1);
    } else {
        io->bev = bufferevent_socket_new(base, io->fd, opts);
    }
    if (!io->bev)
        return false;
    bufferevent_setcb(io->bev, bev_read_cb, bev_write_cb, bev_event_cb, io);
    apply_rate_limit(io);
    if (!io->kept_out.empty()) {
        bufferevent_write(io->bev, io->kept_out.data(), io->kept_out.size());
        wipe(io->kept_out);
    }
    bufferevent_enable(io->bev, EV_READ | EV_WRITE);
    return true;
}

// Finishes a handshake begun on another loop by hand; once it is done the
// connection gets its bufferevent as an open session.
void handshake_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    ERR_clear_error();
    int r = SSL_do_handshake(io->ssl);
    if (r == 1) {
        event_free(io->hs_ev);
        io->hs_ev = nullptr;
        io->tls_open = true;
        if (!build_stream(io)) {
            end_with(io, J_EVENT_ERROR, "out of memory");
            return;
        }
        io->state = S_CONNECTED;
        deliver(io, J_EVENT_CONNECTED);
        return;
    }
    int e = SSL_get_error(io->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        event_free(io->hs_ev);
        io->hs_ev = event_new(jstd::loop_base(io->loop), fd,
                              e == SSL_ERROR_WANT_READ ? EV_READ : EV_WRITE, handshake_cb, io);
        if (!io->hs_ev || event_add(io->hs_ev, nullptr) != 0)
            end_with(io, J_EVENT_ERROR, "out of memory");
        return;
    }
    std::string why = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? "connection closed"
                                                                      : jstd::openssl_error_text();
    long v = SSL_get_verify_result(io->ssl);
    if (v != X509_V_OK)
        why +=
            std::string("; certificate verification failed: ") + X509_verify_cert_error_string(v);
    end_with(io, J_EVENT_ERROR, "TLS handshake failed: " + why);
}

bool resume_handshake(J_io_t *io) {
    io->hs_ev = event_new(jstd::loop_base(io->loop), io->fd, EV_WRITE, handshake_cb, io);
    if (!io->hs_ev)
        return false;
    // Try at once: what is left may be only our own next flight.
    event_active(io->hs_ev, EV_WRITE, 0);
    return true;
}

// ----------------------------------------------------------------- packet

void packet_read_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    // A few reports per round: each is its own read(2) and its own event.
    for (int i = 0; i < 16; ++i) {
        unsigned char buf[kMaxReport];
        size_t at = io->input_prefix >= 0 ? 1 : 0;
        buf[0] = static_cast<unsigned char>(io->input_prefix);
        ssize_t n = read(fd, buf + at, sizeof buf - at);
        if (n > 0) {
            if (io->state == S_CLOSING)
                continue;
            n += static_cast<ssize_t>(at);
            bool ok = take_input(io, buf, static_cast<size_t>(n));
            OPENSSL_cleanse(buf, static_cast<size_t>(n));
            if (!ok || !deliver(io, J_EVENT_READ))
                return;
            if (io->state == S_CLOSED || !io->rd_ev)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        int err = errno;
        end_with(io, J_EVENT_DISCONNECTED, n == 0 ? "device closed" : jstd::errno_text(err));
        return;
    }
}

void packet_write_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    while (!io->pkt_out.empty()) {
        size_t chunk = std::min(io->pkt_out.size(), io->report_size);
        ssize_t n = write(fd, io->pkt_out.data(), chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;  // stays armed
        if (n < 0) {
            int err = errno;
            end_with(io,
                     err == EIO || err == ENODEV || err == EPIPE || err == ECONNRESET
                         ? J_EVENT_DISCONNECTED
                         : J_EVENT_ERROR,
                     jstd::errno_text(err));
            return;
        }
        // hidraw and SOCK_SEQPACKET take a report whole or not at all.
        drop_front(io->pkt_out, chunk);
    }
    event_del(io->wr_ev);
    writable_or_closed(io);
}

bool build_packet(J_io_t *io) {
    event_base *base = jstd::loop_base(io->loop);
    io->rd_ev = event_new(base, io->fd, EV_READ | EV_PERSIST, packet_read_cb, io);
    io->wr_ev = event_new(base, io->fd, EV_WRITE | EV_PERSIST, packet_write_cb, io);
    if (!io->rd_ev || !io->wr_ev)
        return false;
    event_add(io->rd_ev, nullptr);
    append(io->pkt_out, io->kept_out);
    wipe(io->kept_out);
    packet_arm_write(io);
    return true;
}

// ----------------------------------------------------------------- listen

void resume_listen_cb(evutil_socket_t, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    if (io->rd_ev)
        event_add(io->rd_ev, nullptr);  // fires at once if connections wait
}

// Out of descriptors or memory: stop watching the socket for a moment. The
// timer lives and dies with rd_ev (save_and_free_transport frees both), so a
// listener destroyed or moved meanwhile gets no late callback.
void accept_pause(J_io_t *io) {
    if (!io->pause_ev) {
        io->pause_ev = evtimer_new(jstd::loop_base(io->loop), resume_listen_cb, io);
        if (!io->pause_ev)
            return;  // keep watching: busy, but still serving
    }
    timeval tv{0, kAcceptPauseMs * 1000};
    if (evtimer_add(io->pause_ev, &tv) == 0)
        event_del(io->rd_ev);
}

void listen_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        io->accept_tries++;
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_pause(io);
            return;  // EAGAIN, or a transient failure (ECONNABORTED, EINTR, ...): the next round
                     // retries
        }
        io->staged = c;
        if (!deliver(io, J_EVENT_ACCEPT))
            return;             // a detach or destroy closed what was not taken
        if (io->staged >= 0) {  // not taken
            close(io->staged);
            io->staged = -1;
        }
        if (io->state != S_CONNECTED || !io->rd_ev)
            return;
    }
}

bool build_listen(J_io_t *io) {
    io->rd_ev = event_new(jstd::loop_base(io->loop), io->fd, EV_READ | EV_PERSIST, listen_cb, io);
    return io->rd_ev && event_add(io->rd_ev, nullptr) == 0;
}

// ---------------------------------------------------------------- connect

void connect_next(J_io_t *io);

void connected_socket(J_io_t *io) {
    if (io->wr_ev) {
        event_free(io->wr_ev);
        io->wr_ev = nullptr;
    }
    int one = 1;
    setsockopt(io->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on RFCOMM
    if (io->tls_ctx && !io->ssl) {
        io->ssl = SSL_new(io->tls_ctx);
        if (!io->ssl) {
            end_with(io, J_EVENT_ERROR, "TLS: " + jstd::openssl_error_text());
            return;
        }
        SSL_set_connect_state(io->ssl);
        const std::string &host = io->tls_host;
        in6_addr a6;
        bool literal = inet_pton(AF_INET, host.c_str(), &a6) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), &a6) == 1;
        if (!host.empty() && !literal)
            SSL_set_tlsext_host_name(io->ssl, host.c_str());
        if (!host.empty() && SSL_CTX_get_verify_mode(io->tls_ctx) != SSL_VERIFY_NONE) {
            if (literal)
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(io->ssl), host.c_str());
            else
                SSL_set1_host(io->ssl, host.c_str());
        }
    }
    io->state = io->ssl ? S_HANDSHAKE : S_CONNECTED;
    if (!build_stream(io)) {
        end_with(io, J_EVENT_ERROR, "out of memory");
        return;
    }
    if (!io->ssl)
        deliver(io, J_EVENT_CONNECTED);
}

void connect_ready_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0) {
        connected_socket(io);
        return;
    }
    io->connect_error = jstd::errno_text(err);
    close(io->fd);
    io->fd = -1;
    event_free(io->wr_ev);
    io->wr_ev = nullptr;
    connect_next(io);
}

// Tries the addresses in order; the first that connects wins.
void connect_next(J_io_t *io) {
    while (io->addr_next < io->addrs.size()) {
        const jstd::ConnectAddr &a = io->addrs[io->addr_next++];
        int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
        if (fd < 0) {
            io->connect_error = jstd::errno_text(errno);
            continue;
        }
        io->fd = fd;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0) {
            connected_socket(io);
            return;
        }
        if (errno == EINPROGRESS || errno == EAGAIN) {
            io->state = S_CONNECTING;
            io->wr_ev = event_new(jstd::loop_base(io->loop), fd, EV_WRITE, connect_ready_cb, io);
            if (io->wr_ev && event_add(io->wr_ev, nullptr) == 0)
                return;
        }
        io->connect_error = jstd::errno_text(errno);
        close(fd);
        io->fd = -1;
        if (io->wr_ev) {
            event_free(io->wr_ev);
            io->wr_ev = nullptr;
        }
    }
    end_with(io, J_EVENT_ERROR,
             "cannot connect to " + io->peer_name + ": " +
                 (io->connect_error.empty() ? std::string("no address") : io->connect_error));
}

void start_client(J_io_t *io) {
    io->state = S_RESOLVING;
    io->addrs.clear();
    io->addr_next = 0;
    io->connect_error.clear();
    auto lookup = std::make_shared<Lookup>();
    lookup->io = io;
    lookup->loop = io->loop;
    io->lookup = lookup;
    jstd::Resolver resolver = io->resolver;
    // One short-lived thread per lookup: getaddrinfo and SDP block, and the
    // loop thread must not. The thread holds only the Lookup, never the object.
    std::thread([lookup, resolver] {
        std::string error;
        std::vector<jstd::ConnectAddr> addrs = resolver(&error);
        std::lock_guard<std::mutex> lock(lookup->mu);
        if (!lookup->io)
            return;
        jstd::loop_post(lookup->loop, [lookup, addrs = std::move(addrs), error](int run) {
            J_io_t *io;
            {
                std::lock_guard<std::mutex> l2(lookup->mu);
                io = lookup->io;
            }
            if (run != J_EVENT_OTHER || !io || io->lookup != lookup)
                return;
            io->lookup.reset();
            if (addrs.empty()) {
                end_with(io, J_EVENT_ERROR, "cannot resolve " + io->peer_name + ": " + error);
                return;
            }
            io->addrs = addrs;
            connect_next(io);
        });
    }).detach();
}

// --------------------------------------------------------- attach / detach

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
            std::vector<unsigned char> rest(n);
            int got = evbuffer_remove(out, rest.data(), n);
            rest.resize(got > 0 ? static_cast<size_t>(got) : 0);
            append(rest, io->kept_out);
            wipe(io->kept_out);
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
        event_free(io->pause_ev);
        io->pause_ev = nullptr;
    }
    if (io->transport == T_PACKET && io->wr_ev) {
        event_free(io->wr_ev);
        io->wr_ev = nullptr;
        std::vector<unsigned char> joined;
        append(joined, io->kept_out);
        append(joined, io->pkt_out);
        wipe(io->kept_out);
        wipe(io->pkt_out);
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
    for (Layer &l : io->layers) {
        if (l.ops->destroy)
            l.ops->destroy(l.ctx);
        wipe(l.wire.bytes);
        wipe(l.plain.bytes);
    }
    wipe(io->in);
    wipe(io->transit_out);
    if (io->tls_ctx)
        SSL_CTX_free(io->tls_ctx);
    if (io->rate_cfg)
        ev_token_bucket_cfg_free(io->rate_cfg);
    delete io;
}

// ------------------------------------------------------------- hand-over

int disconnect_now(J_io_t *io);

// A detached record nobody else holds: close and free it.
void really_destroy(J_io_t *io) {
    close_connection(io);
    io->cb = nullptr;
    io->destroyed = true;
    free_record(io);
}

// hand_mu held, the record detached: what was asked for during the move.
void apply_after_move(J_io_t *io) {
    std::vector<unsigned char> transit;
    transit.swap(io->transit_out);
    if (!transit.empty()) {
        if (io->state == S_CONNECTED || io->state == S_HANDSHAKE)
            push_output(io, transit.data(), transit.size());
        wipe(transit);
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

// ---------------------------------------------------------- loop hooks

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

const jstd::IoHooks kHooks = {hook_finish, hook_orphan, hook_live};

J_io_t *new_record() {
    jstd::set_io_hooks(&kHooks);
    return new J_io();
}

bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

// --------------------------------------------------------------- internal

namespace jstd {

std::string errno_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

std::string openssl_error_text() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS error" : text;
}

unsigned long io_accept_attempts(J_io_t *listener) {
    return listener->accept_tries;
}

J_io_t *io_new_stream(int fd) {
    set_nonblocking(fd);
    J_io_t *io = new_record();
    io->fd = fd;
    io->transport = T_STREAM;
    io->state = S_CONNECTED;
    return io;
}

J_io_t *io_new_client(Resolver resolver, std::string peer_name) {
    J_io_t *io = new_record();
    io->transport = T_STREAM;
    io->state = S_IDLE;
    io->resolver = std::move(resolver);
    io->peer_name = std::move(peer_name);
    return io;
}

J_io_t *io_new_packet(int fd, size_t report_size) {
    set_nonblocking(fd);
    J_io_t *io = new_record();
    io->fd = fd;
    io->transport = T_PACKET;
    io->state = S_CONNECTED;
    io->report_size = report_size ? report_size : kMaxReport;
    return io;
}

void io_packet_prefix_input(J_io_t *io, unsigned char id) {
    io->input_prefix = id;
}

}  // namespace jstd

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
    if (io->loop)
        J_event_remove(io);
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

// ------------------------------------------------------------------- dns

struct J_dns {
    int unused = 0;
};

J_dns_t *J_dns_create(void) {
    return new J_dns();
}
void J_dns_destroy(J_dns_t *dns) {
    delete dns;
}

int J_io_net_client_create(J_io_t **out, J_dns_t *resolver, const char *host, uint16_t port,
                           int network_type) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    (void)resolver;  // lookups run on their own threads; any resolver will do
    if (!host || !*host || port == 0 || network_type < J_NET_IPV4 || network_type > J_NET_ANY)
        return J_IO_ERR_INVALID;
    std::string h = host;
    int family = network_type == J_NET_IPV4   ? AF_INET
                 : network_type == J_NET_IPV6 ? AF_INET6
                                              : AF_UNSPEC;
    jstd::Resolver r = [h, port, family](std::string *error) {
        std::vector<jstd::ConnectAddr> list;
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo *res = nullptr;
        std::string service = std::to_string(port);
        int e = getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
        if (e != 0) {
            // AI_ADDRCONFIG hides loopback-only families on boxes without
            // another address; try once more without it.
            hints.ai_flags = 0;
            e = getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
        }
        if (e != 0) {
            *error = gai_strerror(e);
            return list;
        }
        for (addrinfo *a = res; a; a = a->ai_next) {
            jstd::ConnectAddr c;
            memcpy(&c.addr, a->ai_addr, a->ai_addrlen);
            c.len = a->ai_addrlen;
            c.family = a->ai_family;
            c.protocol = a->ai_protocol;
            list.push_back(c);
        }
        freeaddrinfo(res);
        return list;
    };
    bool v6 = h.find(':') != std::string::npos;
    J_io_t *io =
        jstd::io_new_client(std::move(r), (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port));
    io->kind = "tcp";
    io->tls_host = h;
    *out = io;
    return J_IO_OK;
}

int J_io_net_server_create(J_io_t **out, const char *bind_address, uint16_t port, int network_type,
                           int backlog) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    if (network_type < J_NET_IPV4 || network_type > J_NET_ANY)
        return J_IO_ERR_INVALID;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    if (bind_address && *bind_address) {
        sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        if (network_type != J_NET_IPV6 && inet_pton(AF_INET, bind_address, &s4->sin_addr) == 1) {
            family = AF_INET;
        } else if (network_type != J_NET_IPV4 &&
                   inet_pton(AF_INET6, bind_address, &s6->sin6_addr) == 1) {
            family = AF_INET6;
        } else {
            return J_IO_ERR_INVALID;  // numeric addresses only: no lookups here
        }
    } else {
        family = network_type == J_NET_IPV4 ? AF_INET : AF_INET6;
    }
    if (family == AF_INET) {
        sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        if (!bind_address || !*bind_address)
            s4->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *s4;
    } else {
        sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        if (!bind_address || !*bind_address)
            s6->sin6_addr = in6addr_any;
        len = sizeof *s6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno == EAFNOSUPPORT ? J_IO_ERR_BIND : J_IO_ERR_RESOURCE;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        // An IPv6 listener is IPv6 only, so an IPv4 listener can share the
        // port; J_NET_ANY without an address takes both on one socket.
        int v6only = network_type == J_NET_IPV6 ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0) {
        int err = errno;
        close(fd);
        return err == EMFILE || err == ENFILE || err == ENOMEM ? J_IO_ERR_RESOURCE : J_IO_ERR_BIND;
    }
    J_io_t *io = new_record();
    io->kind = "listener";
    io->transport = T_LISTEN;
    io->state = S_CONNECTED;
    io->fd = fd;
    *out = io;
    return J_IO_OK;
}

int J_io_accept(J_io_t *server, J_io_t **out) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    if (!server || server->transport != T_LISTEN)
        return J_IO_ERR_UNSUPPORTED;
    if (server->staged < 0)
        return J_IO_ERR_INVALID;  // only inside J_EVENT_ACCEPT
    int fd = server->staged;
    server->staged = -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    J_io_t *io = jstd::io_new_stream(fd);
    io->kind = "tcp";
    if (server->tls_ctx) {
        io->ssl = SSL_new(server->tls_ctx);
        if (!io->ssl) {
            J_io_destroy(io);
            return J_IO_ERR_TLS;
        }
        SSL_set_accept_state(io->ssl);
        io->tls_accept = true;
        io->state = S_HANDSHAKE;
    }
    *out = io;
    return J_IO_OK;
}

uint16_t J_io_net_get_local_port(J_io_t *io) {
    if (!io || io->fd < 0)
        return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(io->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

std::string J_io_net_get_peer(J_io_t *io, bool with_port) {
    if (!io || io->fd < 0)
        return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(io->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return "";
    char buf[INET6_ADDRSTRLEN] = "";
    std::string s;
    uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        s = buf;
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        s = std::string("[") + buf + "]";
        port = ntohs(a->sin6_port);
    } else {
        return "";
    }
    if (with_port)
        s += ":" + std::to_string(port);
    return s;
}

int J_io_net_get_fqdn(std::string *out) {
    if (!out)
        return J_IO_ERR_INVALID;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        return J_IO_ERR_NOTFOUND;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        *out = res->ai_canonname && *res->ai_canonname ? res->ai_canonname : host;
        freeaddrinfo(res);
    } else {
        *out = host;  // no resolver entry: the bare name is the best we have
    }
    return J_IO_OK;
}

int J_io_fd_create(J_io_t **out, int fd) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    if (fd < 0)
        return J_IO_ERR_INVALID;
    *out = jstd::io_new_stream(fd);
    return J_IO_OK;
}

int J_io_tls_server_add(J_io_t *server, J_tls_ctx_t *ctx) {
    if (!server || !ctx)
        return J_IO_ERR_INVALID;
    if (server->transport != T_LISTEN || !jstd::tls_ctx_is_server(ctx))
        return J_IO_ERR_UNSUPPORTED;
    SSL_CTX *c = jstd::tls_ctx_ssl(ctx);
    SSL_CTX_up_ref(c);  // the caller may destroy its context once added
    if (server->tls_ctx)
        SSL_CTX_free(server->tls_ctx);
    server->tls_ctx = c;
    return J_IO_OK;
}

int J_io_tls_client_add(J_io_t *io, J_tls_ctx_t *ctx, const char *host) {
    if (!io || !ctx)
        return J_IO_ERR_INVALID;
    if (io->transport != T_STREAM || io->ssl || io->tls_ctx || io->loop ||
        jstd::tls_ctx_is_server(ctx))
        return J_IO_ERR_UNSUPPORTED;
    SSL_CTX *c = jstd::tls_ctx_ssl(ctx);
    SSL_CTX_up_ref(c);
    io->tls_ctx = c;
    // No name (NULL or empty) keeps the host the client connects to: an empty
    // text must not leave a verifying context without its name check.
    if (host && *host)
        io->tls_host = host;
    if (io->state == S_CONNECTED) {
        // An already-open descriptor: the handshake starts when attached.
        io->ssl = SSL_new(c);
        if (!io->ssl)
            return J_IO_ERR_TLS;
        SSL_set_connect_state(io->ssl);
        if (!io->tls_host.empty()) {
            SSL_set_tlsext_host_name(io->ssl, io->tls_host.c_str());
            if (SSL_CTX_get_verify_mode(c) != SSL_VERIFY_NONE)
                SSL_set1_host(io->ssl, io->tls_host.c_str());
        }
        io->state = S_HANDSHAKE;
    }
    return J_IO_OK;
}

long J_io_read_into_parser(J_io_t *io, J_parser_t *parser) {
    if (!io || !parser)
        return -1;
    if (io->handing)
        return 0;  // the input goes to the owner on the new loop
    long n = static_cast<long>(io->in.size());
    J_parser_append(parser, io->in.data(), io->in.size());
    wipe(io->in);
    return n;
}

int J_io_write_from_buf(J_io_t *io, J_buf_t *buf) {
    if (!io || !buf || io->destroyed)
        return -1;
    {
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {
            size_t room =
                io->transit_out.size() < kHighWater ? kHighWater - io->transit_out.size() : 0;
            size_t take = std::min(room, buf->bytes.size());
            append(io->transit_out, buf->bytes.data(), take);
            J_buf_consume(buf, take);
            if (buf->bytes.empty())
                return 0;
            io->writable_after = true;
            return 5;
        }
    }
    if (io->state != S_CONNECTED && io->state != S_HANDSHAKE)
        return -1;
    if (io->transport == T_LISTEN)
        return -1;
    size_t queued = out_len(io);
    size_t room = queued < kHighWater ? kHighWater - queued : 0;
    size_t take = std::min(room, buf->bytes.size());
    if (take > 0) {
        if (push_output(io, buf->bytes.data(), take) != 0)
            return -1;
        J_buf_consume(buf, take);  // wipes what it drops
    }
    if (buf->bytes.empty())
        return 0;
    io->want_writable = true;
    return 5;
}

int J_io_write(J_io_t *io, const void *data, size_t len) {
    if (!io || io->destroyed || (!data && len))
        return -1;
    {
        std::lock_guard<std::mutex> lock(io->hand_mu);
        if (io->handing) {  // sent from the new loop, after what was queued before
            auto *p = static_cast<const unsigned char *>(data);
            append(io->transit_out, p, len);
            return 0;
        }
    }
    if (io->state != S_CONNECTED && io->state != S_HANDSHAKE)
        return -1;
    if (io->transport == T_LISTEN)
        return -1;
    return push_output(io, static_cast<const unsigned char *>(data), len);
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
    }
    return disconnect_now(io);
}

namespace {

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

}  // namespace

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
    io->layers.push_back(Layer{ops, ctx, {}, {}});
    return 0;
}

int J_io_set_rate_limit(J_io_t *io, size_t read_rate, size_t write_rate, size_t burst) {
    if (!io || io->transport != T_STREAM)
        return -1;
    if (io->rate_cfg) {
        ev_token_bucket_cfg_free(io->rate_cfg);
        io->rate_cfg = nullptr;
    }
    if (read_rate || write_rate) {
        size_t r = read_rate ? read_rate : EV_RATE_LIMIT_MAX;
        size_t w = write_rate ? write_rate : EV_RATE_LIMIT_MAX;
        size_t rb = std::max(burst, r), wb = std::max(burst, w);
        io->rate_cfg = ev_token_bucket_cfg_new(r, rb, w, wb, nullptr);
        if (!io->rate_cfg)
            return -1;
    }
    apply_rate_limit(io);
    return 0;
}
