// TCP and TLS clients and servers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "io_fixture.h"
#include "io_internal.h"

using namespace iotest;

namespace {

struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

// A listener that takes every connection into `conns` with an echo owner:
// whatever a connection reads is written back through J_io_write_from_buf,
// in one go once `batch` bytes are in.
struct EchoServer {
    size_t batch = 1;
    J_io_t *listener = nullptr;
    std::vector<J_io_t *> conns;
    std::vector<std::unique_ptr<Owner>> owners;
    std::vector<std::unique_ptr<J_buf_t>> pending;
    int write_full = 0;  // times J_io_write_from_buf answered J_IO_WRITE_FULL
    J_event_t *loop = nullptr;

    static void listen_cb(J_event_t *loop, int type, J_io_t *io, void *data) {
        auto *s = static_cast<EchoServer *>(data);
        if (type != J_EVENT_ACCEPT)
            return;
        J_io_t *c = nullptr;
        ASSERT_EQ(J_io_accept(io, &c), J_IO_OK);
        auto owner = std::make_unique<Owner>();
        auto buf = std::make_unique<J_buf_t>();
        J_buf_t *b = buf.get();
        owner->on = [s, b](J_io_t *io, int type) {
            if (type == J_EVENT_READ || type == J_EVENT_WRITABLE) {
                Owner *o = s->owner_of(io);
                b->bytes.insert(b->bytes.end(), o->got.bytes.begin() + long(o->got.pos),
                                o->got.bytes.end());
                o->got.pos = o->got.bytes.size();
                if (b->bytes.size() >= s->batch || type == J_EVENT_WRITABLE) {
                    s->batch = 1;  // the rest as it comes
                    if (!b->bytes.empty() && J_io_write_from_buf(io, b) == J_IO_WRITE_FULL)
                        s->write_full++;
                }
            }
        };
        ASSERT_EQ(J_event_add(loop, c, Owner::cb, owner.get()), 0);
        s->conns.push_back(c);
        s->owners.push_back(std::move(owner));
        s->pending.push_back(std::move(buf));
    }
    Owner *owner_of(J_io_t *io) {
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i] == io)
                return owners[i].get();
        return nullptr;
    }
    // Answers the create result; port in `port`.
    int start(J_event_t *l, const char *addr, int net, J_tls_ctx_t *tls = nullptr) {
        loop = l;
        int r = J_io_net_server_create(&listener, addr, 0, net, 16);
        if (r != J_IO_OK)
            return r;
        if (tls) {
            EXPECT_EQ(J_io_tls_server_add(listener, tls), J_IO_OK);
        }
        EXPECT_EQ(J_event_add(l, listener, listen_cb, this), 0);
        return r;
    }
    uint16_t port() { return J_io_net_get_local_port(listener); }
    ~EchoServer() {
        for (J_io_t *c : conns) J_io_destroy(c);
        J_io_destroy(listener);
    }
};

struct NetCase {
    const char *name;
    const char *bind;
    int server_net;
    const char *host;
    int client_net;
};

class TcpExchange : public ::testing::TestWithParam<NetCase> {};

// 16 MiB each way: more than loopback's socket buffers take at once (what
// they take goes out without queueing), so the echo side meets
// J_io_write_from_buf answering J_IO_WRITE_FULL and waits for
// J_EVENT_WRITABLE, and both sides read the data over many partial reads.
TEST_P(TcpExchange, ClientAndServerEchoSixteenMegabytes) {
    const NetCase &c = GetParam();
    Loop loop;
    EchoServer server;
    int r = server.start(loop.l, c.bind, c.server_net);
    if (r == J_IO_ERR_BIND && c.server_net == J_NET_IPV6)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(r, J_IO_OK);
    J_dns_t *dns = J_dns_create();
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, dns, c.host, server.port(), c.client_net), J_IO_OK);
    Owner owner;
    const std::string data = pattern(16 << 20);
    server.batch = data.size();
    owner.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_CONNECTED) {
            ASSERT_EQ(J_io_write(io, data.data(), data.size()), 0);
        }
    };
    ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
    ASSERT_TRUE(run_until(loop.l, [&] {
        return owner.got.bytes.size() >= data.size() || owner.saw(J_EVENT_ERROR);
    })) << owner.error;
    EXPECT_EQ(owner.text(), data);
    EXPECT_GT(owner.count(J_EVENT_READ), 1);
    EXPECT_GT(server.write_full, 0);
    EXPECT_TRUE(server.owners[0]->saw(J_EVENT_WRITABLE));
    EXPECT_EQ(server.owners[0]->events.front(), J_EVENT_CONNECTED);
    EXPECT_FALSE(J_io_net_get_peer(server.conns[0], true).empty());

    ASSERT_EQ(J_io_disconnect(client), 0);
    ASSERT_TRUE(run_until(loop.l, [&] {
        return owner.saw(J_EVENT_DISCONNECTED) && server.owners[0]->saw(J_EVENT_DISCONNECTED);
    }));
    EXPECT_EQ(owner.count(J_EVENT_DISCONNECTED), 1);
    EXPECT_FALSE(J_io_is_connected(client));
    J_io_destroy(client);
    J_dns_destroy(dns);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, TcpExchange,
    ::testing::Values(NetCase{"v4", "127.0.0.1", J_NET_IPV4, "127.0.0.1", J_NET_IPV4},
                      NetCase{"v6", "::1", J_NET_IPV6, "::1", J_NET_IPV6},
                      NetCase{"name", nullptr, J_NET_IPV4, "localhost", J_NET_IPV4},
                      NetCase{"any", nullptr, J_NET_ANY, "127.0.0.1", J_NET_ANY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TcpServer, Ipv6ListenerLeavesThePortFreeForIpv4) {
    J_io_t *v6 = nullptr, *v4 = nullptr;
    int r = J_io_net_server_create(&v6, nullptr, 0, J_NET_IPV6, 4);
    if (r == J_IO_ERR_BIND)
        GTEST_SKIP() << "no IPv6 here";
    ASSERT_EQ(r, J_IO_OK);
    EXPECT_EQ(J_io_net_server_create(&v4, nullptr, J_io_net_get_local_port(v6), J_NET_IPV4, 4),
              J_IO_OK);
    // ... and a second listener on a taken port is refused as a bind error.
    J_io_t *again = nullptr;
    EXPECT_EQ(J_io_net_server_create(&again, nullptr, J_io_net_get_local_port(v6), J_NET_IPV6, 4),
              J_IO_ERR_BIND);
    EXPECT_EQ(again, nullptr);
    J_io_destroy(v4);
    J_io_destroy(v6);
}

TEST(TcpServer, CreateRefusesBadArguments) {
    J_io_t *s = nullptr;
    EXPECT_EQ(J_io_net_server_create(&s, "not-an-address", 0, J_NET_IPV4, 4), J_IO_ERR_INVALID);
    EXPECT_EQ(J_io_net_server_create(&s, "::1", 0, J_NET_IPV4, 4), J_IO_ERR_INVALID);
    EXPECT_EQ(J_io_net_server_create(&s, nullptr, 0, 7, 4), J_IO_ERR_INVALID);
    EXPECT_EQ(J_io_net_server_create(&s, "192.0.2.1", 0, J_NET_IPV4, 4), J_IO_ERR_BIND);
}

TEST(TcpServer, SeveralConnectionsArrivingTogetherAreAllOffered) {
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4), J_IO_OK);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fds.push_back(fd);
    }
    EXPECT_TRUE(run_until(loop.l, [&] { return server.conns.size() == 5; }));
    for (int fd : fds) close(fd);
}

TEST(TcpClient, RefusedOrUnknownPeerEndsInErrorWithAText) {
    Loop loop;
    // A port that was free a moment ago.
    J_io_t *probe = nullptr;
    ASSERT_EQ(J_io_net_server_create(&probe, "127.0.0.1", 0, J_NET_IPV4, 1), J_IO_OK);
    uint16_t port = J_io_net_get_local_port(probe);
    J_io_destroy(probe);
    for (const char *host : {"127.0.0.1", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        J_io_t *c = nullptr;
        ASSERT_EQ(J_io_net_client_create(&c, nullptr, host, port, J_NET_IPV4), J_IO_OK);
        Owner o;
        ASSERT_EQ(J_event_add(loop.l, c, Owner::cb, &o), 0);
        ASSERT_TRUE(run_until(loop.l, [&] { return !o.events.empty(); }));
        EXPECT_EQ(o.events, std::vector<int>{J_EVENT_ERROR});
        EXPECT_FALSE(o.error.empty());
        J_io_destroy(c);
    }
}

TEST(TcpClient, DestroyedWhileResolvingOrConnectingCallsNothing) {
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4), J_IO_OK);
    Owner o;
    J_io_t *c = nullptr;
    ASSERT_EQ(J_io_net_client_create(&c, nullptr, "localhost", server.port(), J_NET_IPV4), J_IO_OK);
    ASSERT_EQ(J_event_add(loop.l, c, Owner::cb, &o), 0);
    J_io_destroy(c);  // the lookup thread is still at work
    J_event_loop(loop.l, 100);
    EXPECT_TRUE(o.events.empty());
}

// ------------------------------------------------------------------- TLS

struct Tls {
    J_tls_ctx_t *server = nullptr, *client = nullptr;
    std::string error;
    explicit Tls(bool verify = true) {
        const Identity &id = Identity::get();
        if (!id.ok)
            return;
        server = J_tls_serverctx_create_from_files(id.cert.c_str(), id.key.c_str(), &error);
        client = J_tls_clientctx_create(verify, id.cert.c_str(), nullptr, &error);
    }
    ~Tls() {
        J_tls_serverctx_destroy(server);
        J_tls_ctx_destroy(client);
    }
};

TEST(Tls, ClientAndServerEchoAMegabyteWithVerification) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
    J_tls_serverctx_destroy(tls.server);  // the listener keeps its own reference
    tls.server = nullptr;
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "localhost", server.port(), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, "localhost"), J_IO_OK);
    Owner owner;
    const std::string data = pattern(1 << 20);
    server.batch = data.size();
    owner.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_CONNECTED) {
            EXPECT_TRUE(J_io_is_connected(io));
            ASSERT_EQ(J_io_write(io, data.data(), data.size()), 0);
        }
    };
    ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
    ASSERT_TRUE(run_until(loop.l, [&] {
        return owner.got.bytes.size() >= data.size() || owner.saw(J_EVENT_ERROR);
    })) << owner.error;
    EXPECT_EQ(owner.text(), data);
    EXPECT_GT(owner.count(J_EVENT_READ), 1);
    EXPECT_GT(server.write_full, 0);
    ASSERT_EQ(J_io_disconnect(client), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return server.owners[0]->saw(J_EVENT_DISCONNECTED); }));
    EXPECT_TRUE(owner.saw(J_EVENT_DISCONNECTED));
    J_io_destroy(client);
}

// A quiet connection gives back its TLS buffers, on either side, and goes on
// as before: each round after the release carries records both ways again.
TEST(Tls, ConnectionCarriesOnAfterGivingBackItsBuffers) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "localhost", server.port(), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, "localhost"), J_IO_OK);
    Owner owner;
    ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
    ASSERT_TRUE(run_until(
        loop.l, [&] { return owner.saw(J_EVENT_CONNECTED) || owner.saw(J_EVENT_ERROR); }));
    std::string sent;
    for (size_t size : {5u, 64u << 10, 300u}) {  // the middle one takes several records
        const std::string data = pattern(size);
        sent += data;
        ASSERT_EQ(J_io_write(client, data.data(), data.size()), 0);
        ASSERT_TRUE(run_until(loop.l, [&] {
            return owner.got.bytes.size() >= sent.size() || owner.saw(J_EVENT_ERROR);
        })) << owner.error;
        EXPECT_EQ(owner.text(), sent);
        EXPECT_EQ(J_io_release_buffers(client), 0);
        EXPECT_EQ(J_io_release_buffers(server.conns[0]), 0);
    }
    J_io_destroy(client);

    // Nothing to give back on a plain connection.
    EchoServer plain;
    ASSERT_EQ(plain.start(loop.l, "127.0.0.1", J_NET_IPV4), J_IO_OK);
    J_io_t *tcp = nullptr;
    ASSERT_EQ(J_io_net_client_create(&tcp, nullptr, "127.0.0.1", plain.port(), J_NET_IPV4),
              J_IO_OK);
    Owner tcp_owner;
    ASSERT_EQ(J_event_add(loop.l, tcp, Owner::cb, &tcp_owner), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return tcp_owner.saw(J_EVENT_CONNECTED); }));
    EXPECT_EQ(J_io_release_buffers(tcp), 0);
    J_io_destroy(tcp);
}

// Small writes go out at once while the socket takes them; once it is full
// the one that did not fit (part of it, or on TLS a record that OpenSSL
// keeps pending) and every later one wait in the output, and all arrive
// whole and in order.
TEST(Streams, SmallWritesIntoAFullSocketArriveWholeAndInOrder) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    // More than loopback takes while nobody reads, in pieces of one record.
    const std::string data = pattern(16 << 20);
    const size_t piece = 3000;
    for (bool with_tls : {true, false}) {
        SCOPED_TRACE(with_tls ? "TLS" : "plain");
        Loop loop;
        EchoServer server;
        ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, with_tls ? tls.server : nullptr),
                  J_IO_OK);
        J_io_t *client = nullptr;
        ASSERT_EQ(J_io_net_client_create(&client, nullptr, "localhost", server.port(), J_NET_IPV4),
                  J_IO_OK);
        if (with_tls) {
            ASSERT_EQ(J_io_tls_client_add(client, tls.client, "localhost"), J_IO_OK);
        }
        Owner owner;
        server.batch = data.size();
        owner.on = [&](J_io_t *io, int type) {
            if (type != J_EVENT_CONNECTED)
                return;
            for (size_t at = 0; at < data.size(); at += piece)
                ASSERT_EQ(J_io_write(io, data.data() + at, std::min(piece, data.size() - at)), 0);
        };
        ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
        ASSERT_TRUE(run_until(loop.l, [&] {
            return owner.got.bytes.size() >= data.size() || owner.saw(J_EVENT_ERROR);
        })) << owner.error;
        EXPECT_TRUE(owner.text() == data) << "the echo differs from what was written";
        J_io_destroy(client);
    }
}

TEST(Tls, ClientRefusesACertificateForAnotherName) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1", server.port(), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, "pos.example.com"), J_IO_OK);
    Owner owner;
    ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return !owner.events.empty(); }));
    EXPECT_EQ(owner.events, std::vector<int>{J_EVENT_ERROR});
    EXPECT_NE(owner.error.find("verif"), std::string::npos) << owner.error;
    J_io_destroy(client);
}

// No name given to the TLS layer (NULL or empty) means the host the client
// connects to; an empty text must not switch the name check off.
TEST(Tls, ClientWithoutAGivenNameChecksTheHostItConnectsTo) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(name ? "empty" : "null");
        Loop loop;
        EchoServer server;
        // The certificate names localhost and 127.0.0.1, not this address.
        ASSERT_EQ(server.start(loop.l, "127.0.0.2", J_NET_IPV4, tls.server), J_IO_OK);
        J_io_t *client = nullptr;
        ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.2", server.port(), J_NET_IPV4),
                  J_IO_OK);
        ASSERT_EQ(J_io_tls_client_add(client, tls.client, name), J_IO_OK);
        Owner owner;
        ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
        ASSERT_TRUE(run_until(loop.l, [&] { return !owner.events.empty(); }));
        EXPECT_EQ(owner.events, std::vector<int>{J_EVENT_ERROR});
        EXPECT_NE(owner.error.find("verif"), std::string::npos) << owner.error;
        J_io_destroy(client);
    }
}

// A shared handle is a context of its own for its holder: with the original
// handles destroyed first, the shared server handle still serves TLS and the
// shared client handle still checks the server (a good name passes, another
// is refused).
TEST(Tls, SharedHandlesOutliveTheOriginals) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    J_tls_ctx_t *server_ctx = J_tls_ctx_share(tls.server);
    J_tls_ctx_t *client_ctx = J_tls_ctx_share(tls.client);
    ASSERT_TRUE(server_ctx && client_ctx);
    J_tls_serverctx_destroy(tls.server);
    J_tls_ctx_destroy(tls.client);
    tls.server = tls.client = nullptr;
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, server_ctx), J_IO_OK);
    struct Case {
        const char *name;
        bool accepted;
    };
    for (Case c : {Case{"localhost", true}, Case{"pos.example.com", false}}) {
        SCOPED_TRACE(c.name);
        J_io_t *client = nullptr;
        ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1", server.port(), J_NET_IPV4),
                  J_IO_OK);
        ASSERT_EQ(J_io_tls_client_add(client, client_ctx, c.name), J_IO_OK);
        Owner owner;
        const std::string data = "shared";
        server.batch = data.size();
        owner.on = [&](J_io_t *io, int type) {
            if (type == J_EVENT_CONNECTED) {
                EXPECT_EQ(J_io_write(io, data.data(), data.size()), 0);
            }
        };
        ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
        ASSERT_TRUE(run_until(loop.l, [&] {
            return owner.got.bytes.size() >= data.size() || owner.saw(J_EVENT_ERROR);
        }));
        if (c.accepted) {
            EXPECT_EQ(owner.text(), data) << owner.error;
        } else {
            EXPECT_EQ(owner.events, std::vector<int>{J_EVENT_ERROR});
            EXPECT_NE(owner.error.find("verif"), std::string::npos) << owner.error;
        }
        J_io_destroy(client);
    }
    J_tls_serverctx_destroy(server_ctx);
    J_tls_ctx_destroy(client_ctx);
    EXPECT_EQ(J_tls_ctx_share(nullptr), nullptr);
}

size_t open_fds() {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Every way a connection fails or ends gives its descriptors back: refused
// and failed handshakes on both sides, connections the listener's owner did
// not take, objects destroyed while connecting, attached or left on a loop
// that is destroyed.
TEST(Descriptors, NoneLeftAfterFailedRefusedAndEndedConnections) {
    Tls tls;
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    J_library_init();
    const size_t before = open_fds();
    {
        Loop loop;
        EchoServer server;
        ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
        J_io_t *probe = nullptr;
        ASSERT_EQ(J_io_net_server_create(&probe, "127.0.0.1", 0, J_NET_IPV4, 1), J_IO_OK);
        uint16_t closed_port = J_io_net_get_local_port(probe);
        J_io_destroy(probe);
        struct Case {
            uint16_t port;
            const char *name;  // TLS name, or none for plain TCP
        };
        for (Case c : {Case{closed_port, nullptr}, Case{server.port(), "pos.example.com"},
                       Case{server.port(), "localhost"}}) {
            J_io_t *client = nullptr;
            ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1", c.port, J_NET_IPV4),
                      J_IO_OK);
            if (c.name) {
                ASSERT_EQ(J_io_tls_client_add(client, tls.client, c.name), J_IO_OK);
            }
            Owner o;
            ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &o), 0);
            ASSERT_TRUE(run_until(loop.l, [&] { return !o.events.empty(); }));
            J_io_destroy(client);
        }
        // Destroyed while its connect is on the way, and one left attached.
        J_io_t *early = nullptr, *left = nullptr;
        ASSERT_EQ(J_io_net_client_create(&early, nullptr, "127.0.0.1", server.port(), J_NET_IPV4),
                  J_IO_OK);
        ASSERT_EQ(J_io_net_client_create(&left, nullptr, "127.0.0.1", server.port(), J_NET_IPV4),
                  J_IO_OK);
        Owner oe, ol;
        ASSERT_EQ(J_event_add(loop.l, early, Owner::cb, &oe), 0);
        ASSERT_EQ(J_event_add(loop.l, left, Owner::cb, &ol), 0);
        J_event_loop(loop.l, 5);
        J_io_destroy(early);
        ASSERT_TRUE(run_until(loop.l, [&] { return ol.saw(J_EVENT_CONNECTED); }));
        // Connections nobody takes are closed by the listener.
        J_io_t *refuser = nullptr;
        ASSERT_EQ(J_io_net_server_create(&refuser, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
        Owner ignore;
        ASSERT_EQ(J_event_add(loop.l, refuser, Owner::cb, &ignore), 0);
        J_io_t *knock = nullptr;
        ASSERT_EQ(J_io_net_client_create(&knock, nullptr, "127.0.0.1",
                                         J_io_net_get_local_port(refuser), J_NET_IPV4),
                  J_IO_OK);
        Owner ok;
        ASSERT_EQ(J_event_add(loop.l, knock, Owner::cb, &ok), 0);
        ASSERT_TRUE(run_until(
            loop.l, [&] { return ok.saw(J_EVENT_DISCONNECTED) || ok.saw(J_EVENT_ERROR); }));
        J_io_destroy(knock);
        J_io_destroy(refuser);
        // Server-side objects end with the test's EchoServer; `left` stays
        // attached when the loop goes.
        J_event_loop(loop.l, 20);
        J_event_destroy(loop.l);
        loop.l = J_event_create();
        J_io_destroy(left);
    }
    // Lookups finish on their own threads; give them a moment.
    for (int i = 0; i < 200 && open_fds() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_fds(), before);
}

// Takes every descriptor the process may still open (the soft limit lowered
// to just above those in use) until release() or the end of the scope.
// Do as little as possible meanwhile: a failure report needs descriptors,
// and so do some of UBSan's checks (they probe memory through a pipe and
// report a bad object when they cannot make one).
struct NoFreeDescriptors {
    rlimit saved{};
    std::vector<int> taken;
    bool ok = false;
    NoFreeDescriptors() {
        int highest = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(e.path().filename().c_str()));
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        rlimit low = saved;
        low.rlim_cur = rlim_t(highest) + 16;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
        ok = errno == EMFILE;
    }
    void release() {
        for (int fd : taken) close(fd);
        taken.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    ~NoFreeDescriptors() { release(); }
};

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

void run_for(J_event_t *loop, std::chrono::milliseconds how_long) {
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) J_event_loop(loop, 5);
}

// A connection waiting while no descriptor is free keeps the listening
// socket readable. The listener must back off rather than call accept on
// every loop round (a core at full load for as long as it lasts), and take
// the connection once descriptors are back.
TEST(TcpServer, OutOfDescriptorsBacksOffThenTakesTheWaitingConnection) {
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4), J_IO_OK);
    int client = connect_loopback(server.port());
    NoFreeDescriptors full;
    run_for(loop.l, std::chrono::milliseconds(300));
    unsigned long tries = jstd::io_accept_attempts(server.listener);
    full.release();
    ASSERT_TRUE(full.ok);
    EXPECT_GE(tries, 1u);
    // A pause of a tenth of a second between tries: a handful, whatever the
    // machine's speed. Retrying every round makes it thousands.
    EXPECT_LE(tries, 20u);
    EXPECT_TRUE(server.conns.empty());

    ASSERT_TRUE(run_until(loop.l, [&] { return !server.conns.empty(); }));
    EXPECT_EQ(server.conns.size(), 1u);
    ASSERT_TRUE(run_until(loop.l, [&] { return server.owners[0]->saw(J_EVENT_CONNECTED); }));
    EXPECT_EQ(server.owners[0]->events.front(), J_EVENT_CONNECTED);
    ASSERT_EQ(write(client, "ping", 4), 4);
    std::string echoed;
    ASSERT_TRUE(run_until(loop.l, [&] {
        char buf[16];
        ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            echoed.append(buf, size_t(n));
        return echoed.size() >= 4;
    }));
    EXPECT_EQ(echoed, "ping");
    close(client);
}

// A listener backing off holds a timer on its loop: destroying it meanwhile
// must take the timer along (a late one would touch the freed object), and
// moving it to another loop must leave it listening there at once. Both
// stay paused after the descriptors are back until the loop runs again.
TEST(TcpServer, ListenerBackingOffCanBeDestroyedOrMoved) {
    Loop loop, other;
    Owner gone, moved;
    J_io_t *doomed = nullptr, *mover = nullptr;
    ASSERT_EQ(J_io_net_server_create(&doomed, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    ASSERT_EQ(J_io_net_server_create(&mover, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    ASSERT_EQ(J_event_add(loop.l, doomed, Owner::cb, &gone), 0);
    ASSERT_EQ(J_event_add(loop.l, mover, Owner::cb, &moved), 0);
    int c1 = connect_loopback(J_io_net_get_local_port(doomed));
    int c2 = connect_loopback(J_io_net_get_local_port(mover));
    NoFreeDescriptors full;
    bool paused = run_until(loop.l, [&] {
        return jstd::io_accept_attempts(doomed) > 0 && jstd::io_accept_attempts(mover) > 0;
    });
    full.release();
    ASSERT_TRUE(full.ok);
    ASSERT_TRUE(paused);
    J_io_destroy(doomed);
    ASSERT_EQ(J_event_remove(mover), 0);
    // Nothing of either listener is left on the old loop past its pause.
    run_for(loop.l, std::chrono::milliseconds(300));
    EXPECT_TRUE(gone.events.empty());
    EXPECT_TRUE(moved.events.empty());
    ASSERT_EQ(J_event_add(other.l, mover, Owner::cb, &moved), 0);
    EXPECT_TRUE(run_until(other.l, [&] { return moved.saw(J_EVENT_ACCEPT); }));
    J_io_destroy(mover);
    close(c1);
    close(c2);
}

// A plain OpenSSL client on a blocking socket, capped at one version.
struct RawClientResult {
    bool connected = false;
    unsigned long reason = 0;
    std::string cipher;  // what was agreed
};
// offer: the client's cipher list (TLS 1.2) or suites (TLS 1.3), in its order
// of preference; empty for OpenSSL's defaults.
RawClientResult raw_client(uint16_t port, int max_version, const char *offer = "") {
    RawClientResult res;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");  // so it may offer TLS 1.1 at all
    if (*offer && max_version == TLS1_3_VERSION)
        SSL_CTX_set_ciphersuites(ctx, offer);
    else if (*offer)
        SSL_CTX_set_cipher_list(ctx, offer);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        res.connected = SSL_connect(ssl) == 1;
        if (res.connected)
            res.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        res.reason = ERR_GET_REASON(ERR_peek_error());
        ERR_clear_error();
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    return res;
}

// raw_client on a thread of its own while loop runs the server.
RawClientResult raw_client_beside(J_event_t *loop, uint16_t port, int max_version,
                                  const char *offer = "") {
    std::atomic<bool> done{false};
    RawClientResult res;
    std::thread t([&] {
        res = raw_client(port, max_version, offer);
        done = true;
    });
    run_until(loop, [&] { return done.load(); });
    t.join();
    return res;
}

// A TLS echo server on the loopback, for plain OpenSSL clients.
class TlsEcho : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tls.server) << tls.error;
        ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
    }
    Tls tls;
    Loop loop;
    EchoServer server;
};

TEST_F(TlsEcho, ServerRefusesTls11AndTakesTls12) {
    struct Case {
        int version;
        bool accepted;
    };
    for (Case c : {Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true}}) {
        SCOPED_TRACE(c.version);
        RawClientResult res = raw_client_beside(loop.l, server.port(), c.version);
        EXPECT_EQ(res.connected, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(res.reason, (unsigned long)SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
        }
        ASSERT_TRUE(run_until(loop.l, [&] { return !server.owners.back()->events.empty(); }));
        int first = server.owners.back()->events.front();
        EXPECT_EQ(first, c.accepted ? J_EVENT_CONNECTED : J_EVENT_ERROR);
    }
}

// AES-128 is taken over AES-256 even from a client that prefers AES-256: it
// is as strong as the keys behind it and cheaper to set up.
TEST_F(TlsEcho, ServerChoosesAes128OverAClientsPreferenceForAes256) {
    struct Case {
        int version;
        const char *offer;
        const char *agreed;
    };
    for (Case c : {Case{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
                        "TLS_AES_128_GCM_SHA256"},
                   Case{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
                   Case{TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
                        "ECDHE-RSA-AES128-GCM-SHA256"}}) {
        SCOPED_TRACE(c.offer);
        RawClientResult res = raw_client_beside(loop.l, server.port(), c.version, c.offer);
        EXPECT_TRUE(res.connected);
        EXPECT_EQ(res.cipher, c.agreed);
    }
}

// The IP server lends accepted connections to other loops: the TLS session
// and input that arrived but was not read yet must move along.
TEST(Tls, ConnectionMovesToAnotherLoopMidConversation) {
    Tls tls(false);
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    Loop home;
    J_io_t *listener = nullptr;
    ASSERT_EQ(J_io_net_server_create(&listener, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    ASSERT_EQ(J_io_tls_server_add(listener, tls.server), J_IO_OK);
    J_io_t *conn = nullptr;
    // The server side on its first loop: on the first input it detaches
    // without reading, so "one," stays with the object.
    std::vector<int> first;
    auto first_cb = +[](J_event_t *, int type, J_io_t *io, void *data) {
        static_cast<std::vector<int> *>(data)->push_back(type);
        if (type == J_EVENT_READ) {
            EXPECT_EQ(J_event_remove(io), 0);
        }
    };
    Owner listen_owner;
    listen_owner.on = [&](J_io_t *io, int type) {
        if (type != J_EVENT_ACCEPT)
            return;
        ASSERT_EQ(J_io_accept(io, &conn), 0);
        ASSERT_EQ(J_event_add(home.l, conn, first_cb, &first), 0);
    };
    ASSERT_EQ(J_event_add(home.l, listener, Owner::cb, &listen_owner), 0);

    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1",
                                     J_io_net_get_local_port(listener), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, nullptr), J_IO_OK);
    Owner cl;
    cl.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_CONNECTED)
            J_io_write(io, "one,", 4);
    };
    ASSERT_EQ(J_event_add(home.l, client, Owner::cb, &cl), 0);
    ASSERT_TRUE(run_until(home.l, [&] { return conn && !J_io_get_loop(conn); }));
    EXPECT_EQ(first, (std::vector<int>{J_EVENT_CONNECTED, J_EVENT_READ}));

    // Second loop on its own thread; attach from this thread while it runs.
    J_event_t *away = J_event_create();
    std::thread runner([&] { J_event_loop(away, 0); });
    Owner second;
    std::atomic<bool> replied{false};
    second.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_READ && second.text() == "one,two") {
            // Before the write: the main thread may see "back" arrive and
            // read the flag before this thread gets past the write.
            replied = true;
            J_io_write(io, "back", 4);
        }
    };
    J_io_write(client, "two", 3);
    // Let "two" arrive at the detached socket before the move.
    J_event_loop(home.l, 30);
    ASSERT_EQ(J_event_add(away, conn, Owner::cb, &second), 0);
    ASSERT_TRUE(run_until(home.l, [&] { return cl.text() == "back" || cl.saw(J_EVENT_ERROR); }))
        << cl.error;
    EXPECT_TRUE(replied);
    // Move it home again from this thread while the other loop runs.
    ASSERT_EQ(J_event_remove(conn), 0);
    J_event_done_with_disconnect(away, 1000);
    runner.join();
    J_event_destroy(away);
    ASSERT_EQ(second.events.front(), J_EVENT_CONNECTED);
    Owner third;
    ASSERT_EQ(J_event_add(home.l, conn, Owner::cb, &third), 0);
    J_io_write(client, "three", 5);
    ASSERT_TRUE(run_until(home.l, [&] { return third.text() == "three"; }));
    J_io_destroy(conn);
    J_io_destroy(client);
    J_io_destroy(listener);
}

// Plain text queued on a TLS connection when it moves is encrypted and sent
// from the new loop, intact.
TEST(Tls, OutputPendingWhenTheConnectionMovesArrivesIntact) {
    Tls tls(false);
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    Loop home, away;
    J_io_t *listener = nullptr;
    ASSERT_EQ(J_io_net_server_create(&listener, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    ASSERT_EQ(J_io_tls_server_add(listener, tls.server), J_IO_OK);
    const std::string data = pattern(1 << 20);
    J_io_t *conn = nullptr;
    Owner server_side, moved;
    server_side.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_CONNECTED) {
            ASSERT_EQ(J_io_write(io, data.data(), data.size()), 0);
            ASSERT_EQ(J_event_add(away.l, io, Owner::cb, &moved), 0);
        }
    };
    Owner listen_owner;
    listen_owner.on = [&](J_io_t *io, int type) {
        if (type != J_EVENT_ACCEPT)
            return;
        ASSERT_EQ(J_io_accept(io, &conn), 0);
        ASSERT_EQ(J_event_add(home.l, conn, Owner::cb, &server_side), 0);
    };
    ASSERT_EQ(J_event_add(home.l, listener, Owner::cb, &listen_owner), 0);
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1",
                                     J_io_net_get_local_port(listener), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, nullptr), J_IO_OK);
    Owner cl;
    ASSERT_EQ(J_event_add(home.l, client, Owner::cb, &cl), 0);
    run_until(home.l, [&] {
        J_event_loop(away.l, 2);
        return cl.got.bytes.size() >= data.size() || cl.saw(J_EVENT_ERROR);
    });
    EXPECT_FALSE(cl.saw(J_EVENT_ERROR)) << cl.error;
    EXPECT_EQ(cl.got.bytes.size(), data.size());
    EXPECT_TRUE(cl.text() == data);
    J_io_destroy(conn);
    J_io_destroy(client);
    J_io_destroy(listener);
}

TEST(Tls, ServerContextNeedsMatchingReadableFiles) {
    const Identity &id = Identity::get();
    ASSERT_TRUE(id.ok);
    std::string err;
    EXPECT_EQ(J_tls_serverctx_create_from_files("/nonexistent", id.key.c_str(), &err), nullptr);
    EXPECT_FALSE(err.empty());
    err.clear();
    // Certificate and key swapped.
    EXPECT_EQ(J_tls_serverctx_create_from_files(id.key.c_str(), id.cert.c_str(), &err), nullptr);
    EXPECT_FALSE(err.empty());
    J_tls_ctx_t *ctx = J_tls_serverctx_create_from_files(id.cert.c_str(), id.key.c_str(), &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(J_tls_serverctx_set_trust_ca_dir(ctx, "/nonexistent-ca-dir"), J_IO_OK);
    EXPECT_EQ(J_tls_serverctx_set_trust_ca_dir(ctx, id.dir.path.c_str()), J_IO_OK);
    J_tls_serverctx_destroy(ctx);
}

TEST(Tls, ServerTrustingACaDirRefusesClientsWithoutCertificate) {
    Tls tls(false);
    ASSERT_TRUE(tls.server && tls.client) << tls.error;
    TempDir cadir;
    ASSERT_EQ(J_tls_serverctx_set_trust_ca_dir(tls.server, cadir.path.c_str()), J_IO_OK);
    Loop loop;
    EchoServer server;
    ASSERT_EQ(server.start(loop.l, "127.0.0.1", J_NET_IPV4, tls.server), J_IO_OK);
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1", server.port(), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, tls.client, nullptr), J_IO_OK);
    Owner owner;
    ASSERT_EQ(J_event_add(loop.l, client, Owner::cb, &owner), 0);
    ASSERT_TRUE(run_until(
        loop.l, [&] { return !server.owners.empty() && !server.owners[0]->events.empty(); }));
    EXPECT_EQ(server.owners[0]->events.front(), J_EVENT_ERROR);
    J_io_destroy(client);
}

}  // namespace
