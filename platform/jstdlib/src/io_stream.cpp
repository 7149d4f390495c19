// Stream transport: a bufferevent on a socket, tty or pipe, plain or with
// OpenSSL on top. The bufferevent is rebuilt on every loop the object is
// attached to; the descriptor and the TLS session live in the record.
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

namespace {

std::string bev_error_text(J_io_t *io, int err) {
    std::string text;
    if (io->ssl || io->bev) {
        unsigned long e;
        while (io->bev && (e = bufferevent_get_openssl_error(io->bev)) != 0)
            jstd::append_error_text(text, jstd::openssl_error_string(e));
        if (io->ssl && !io->tls_open) {
            long v = SSL_get_verify_result(io->ssl);
            if (v != X509_V_OK)
                jstd::append_error_text(text, std::string("certificate verification failed: ") +
                                                  X509_verify_cert_error_string(v));
        }
    }
    if (text.empty())
        text = err ? jstd::errno_text(err) : "connection failed";
    return text;
}

}  // namespace

bool drain_bev_input(J_io_t *io) {
    evbuffer *input = bufferevent_get_input(io->bev);
    size_t n;
    while ((n = evbuffer_get_length(input)) > 0) {
        unsigned char buf[16384];
        int got = evbuffer_remove(input, buf, std::min(n, sizeof buf));
        if (got <= 0)
            break;
        bool ok = take_input(io, buf, static_cast<size_t>(got));
        J_wipe(buf, static_cast<size_t>(got));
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

namespace {

void bev_read_cb(bufferevent *, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    size_t before = io->in.size();
    if (!drain_bev_input(io))
        return;
    if (io->state == S_CLOSING) {  // reads after J_io_disconnect are dropped
        J_wipe_clear(io->in);
        return;
    }
    if (io->in.size() > before)
        deliver(io, J_EVENT_READ);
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
        if (io->bev && evbuffer_get_length(bufferevent_get_output(io->bev)) == 0)
            bufferevent_disable(io->bev, EV_WRITE);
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

}  // namespace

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
    // Writing is enabled only while there is something to write (and for a
    // handshake): an enabled write with nothing queued still has the loop
    // wait for the descriptor to become writable, then unregister it again.
    short events = EV_READ;
    if (!io->kept_out.empty()) {
        bufferevent_write(io->bev, io->kept_out.data(), io->kept_out.size());
        J_wipe_clear(io->kept_out);
        events |= EV_WRITE;
    }
    if (io->ssl && !io->tls_open)
        events |= EV_WRITE;
    bufferevent_enable(io->bev, events);
    return true;
}

namespace {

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

}  // namespace

}  // namespace jstd::io

int J_io_release_buffers(J_io_t *io) {
    if (!io || io->destroyed || !io->ssl || !io->tls_open || io->handing)
        return 0;
    // The read buffer is cleansed as it goes: the context cleanses plaintext.
    return SSL_free_buffers(io->ssl) == 1 ? 0 : -1;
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
            if (jstd::tls_ctx_checks_name(c))
                SSL_set1_host(io->ssl, io->tls_host.c_str());
        }
        io->state = S_HANDSHAKE;
    }
    return J_IO_OK;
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
