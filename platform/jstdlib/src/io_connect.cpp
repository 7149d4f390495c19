// Clients: the lookup runs on a worker thread, then the addresses are tried
// in order with non-blocking connect(2); the first that connects becomes a
// stream (with a TLS handshake when the client has a context).
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

void cancel_lookup(J_io_t *io) {
    if (!io->lookup)
        return;
    std::lock_guard<std::mutex> lock(io->lookup->mu);
    io->lookup->io = nullptr;
    io->lookup.reset();
}

namespace {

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
        if (!host.empty() && jstd::tls_ctx_checks_name(io->tls_ctx)) {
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

}  // namespace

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
    // The answer comes through the loop either way, never from inside the
    // attach call, so a caller sees the same order of events.
    auto answer = [lookup](std::vector<jstd::ConnectAddr> addrs, const std::string &error) {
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
    };
    if (io->resolve_at_once) {
        // A literal address: nothing to look up, so no thread (one per
        // connection would cost more than the connection's own work).
        std::string error;
        answer(resolver(&error), error);
        return;
    }
    // One short-lived thread per lookup: getaddrinfo and SDP block, and the
    // loop thread must not. The thread holds only the Lookup, never the object.
    std::thread([lookup, resolver, answer] {
        std::string error;
        std::vector<jstd::ConnectAddr> addrs = resolver(&error);
        std::lock_guard<std::mutex> lock(lookup->mu);
        if (!lookup->io)
            return;
        answer(std::move(addrs), error);
    }).detach();
}

}  // namespace jstd::io

namespace jstd {

J_io_t *io_new_client(Resolver resolver, std::string peer_name) {
    J_io_t *io = new_record();
    io->transport = T_STREAM;
    io->state = S_IDLE;
    io->resolver = std::move(resolver);
    io->peer_name = std::move(peer_name);
    return io;
}

}  // namespace jstd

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
    // A literal address of the family asked for is its own answer: built
    // here, it needs neither getaddrinfo (whose AI_ADDRCONFIG asks the
    // kernel for the local addresses every time) nor a lookup thread.
    jstd::ConnectAddr literal;
    auto *in4 = reinterpret_cast<sockaddr_in *>(&literal.addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&literal.addr);
    bool at_once = false;
    if (family != AF_INET6 && inet_pton(AF_INET, h.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        literal.len = sizeof *in4;
        literal.family = AF_INET;
        at_once = true;
    } else if (family != AF_INET && inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        literal.len = sizeof *in6;
        literal.family = AF_INET6;
        at_once = true;
    }
    if (at_once) {
        literal.protocol = IPPROTO_TCP;
        r = [literal](std::string *) { return std::vector<jstd::ConnectAddr>{literal}; };
    }
    bool v6 = h.find(':') != std::string::npos;
    J_io_t *io =
        jstd::io_new_client(std::move(r), (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port));
    io->resolve_at_once = at_once;
    io->kind = "tcp";
    io->tls_host = h;
    *out = io;
    return J_IO_OK;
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
