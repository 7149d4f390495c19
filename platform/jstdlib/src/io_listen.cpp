// Listening sockets: every accepted descriptor is offered to the owner once
// (J_EVENT_ACCEPT), and closed when not taken.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

namespace {

// Listening sockets offer at most this many connections per loop round, so a
// connection storm cannot keep the loop from everything else.
constexpr int kAcceptsPerRound = 64;
// When accept fails for lack of descriptors or memory, the connection stays
// in the backlog and the socket stays readable: the listener stops watching
// it for this long instead of spinning the loop until something frees up.
constexpr int kAcceptPauseMs = 100;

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
    if (jstd::loop_add_timeout(io->loop, io->pause_ev, kAcceptPauseMs) == 0)
        event_del(io->rd_ev);  // else keep watching: busy, but still serving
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

}  // namespace

bool build_listen(J_io_t *io) {
    io->rd_ev = event_new(jstd::loop_base(io->loop), io->fd, EV_READ | EV_PERSIST, listen_cb, io);
    return io->rd_ev && event_add(io->rd_ev, nullptr) == 0;
}

}  // namespace jstd::io

namespace jstd {

unsigned long io_accept_attempts(J_io_t *listener) {
    return listener->accept_tries;
}

}  // namespace jstd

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
