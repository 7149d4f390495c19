// Objects handed between running loops while their peers talk, write and
// hang up: what is written, ended or destroyed during a move, and races
// between movers, destroyers and the peer.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "io_fixture.h"

namespace {

template <class F>
bool wait_for(F done, int ms = 20000) {
    for (int i = 0; i < ms && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Loops, each run by a thread of its own for the life of the fixture.
struct RunningLoops {
    std::vector<J_event_t *> loops;
    std::vector<std::thread> threads;
    explicit RunningLoops(int n) {
        for (int i = 0; i < n; ++i) loops.push_back(J_event_create());
        for (J_event_t *l : loops) threads.emplace_back([l] { J_event_loop(l, 0); });
    }
    J_event_t *operator[](size_t i) { return loops[i]; }
    void stop() {
        for (J_event_t *l : loops) J_event_done_with_disconnect(l, 100);
        for (auto &t : threads)
            if (t.joinable())
                t.join();
    }
    ~RunningLoops() {
        stop();
        for (J_event_t *l : loops) J_event_destroy(l);
    }
};

// Holds a loop's thread inside a task until released, so a move away from
// (or onto) that loop stays under way for as long as the test needs.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false;
    static void task(J_event_t *, int, J_io_t *, void *data) {
        auto *g = static_cast<Gate *>(data);
        std::unique_lock<std::mutex> lock(g->mu);
        g->inside = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->open; });
    }
    void close_on(J_event_t *loop) {
        J_event_queue_task(loop, task, this);
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

// What an owner is told, from whichever thread tells it. Echoes what it
// reads when asked to.
struct Owner {
    std::mutex mu;
    std::vector<int> events;
    std::string got;
    bool echo = false;
    std::atomic<int> ends{0}, after_end{0};
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *o = static_cast<Owner *>(data);
        if (o->ends > 0)
            o->after_end++;
        std::string chunk;
        if (type == J_EVENT_READ) {
            J_parser_t p;
            J_io_read_into_parser(io, &p);
            chunk.assign(p.bytes.begin(), p.bytes.end());
            if (o->echo && !chunk.empty())
                J_io_write(io, chunk.data(), chunk.size());
        }
        std::lock_guard<std::mutex> lock(o->mu);
        o->events.push_back(type);
        o->got += chunk;
        if (type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR)
            o->ends++;
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

// Reads a socket until EOF or `want` bytes; answers what came.
std::string read_peer(int fd, size_t want, bool until_eof) {
    std::string got;
    for (int idle = 0; idle < 5000;) {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(n));
            idle = 0;
            if (!until_eof && got.size() >= want)
                break;
            continue;
        }
        if (n == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++idle;
    }
    return got;
}

enum class After { kNothing, kDisconnect, kDestroy };

struct DuringMoveCase {
    const char *name;
    After after;
};

class WhatHappensDuringAMove : public ::testing::TestWithParam<DuringMoveCase> {};

// The old loop's thread is held while another thread moves the object, writes
// to it, and then disconnects or destroys it: the move is under way for all
// of these. Output queued on the old loop goes out first, then what was
// written during the move; a disconnect flushes both and is told once, to the
// new owner; a destroy closes the connection and tells nobody.
TEST_P(WhatHappensDuringAMove, IsDoneInOrderOnceTheOldLoopLetsGo) {
    const DuringMoveCase &c = GetParam();
    RunningLoops loops(2);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
    Owner first, second;
    ASSERT_EQ(J_event_add(loops[0], io, Owner::cb, &first), 0);
    ASSERT_TRUE(wait_for([&] { return !first.seen().empty(); }));

    // More than the socket takes at once, queued on the old loop's thread.
    const std::string before = iotest::pattern(1 << 20);
    struct Write {
        J_io_t *io;
        const std::string *s;
    } w{io, &before};
    J_event_queue_task(
        loops[0],
        [](J_event_t *, int, J_io_t *, void *d) {
            auto *w = static_cast<Write *>(d);
            EXPECT_EQ(J_io_write(w->io, w->s->data(), w->s->size()), 0);
        },
        &w);
    Gate gate;
    gate.close_on(loops[0]);
    ASSERT_EQ(J_event_add(loops[1], io, Owner::cb, &second), 0);
    EXPECT_EQ(J_io_get_loop(io), loops[1]);
    const std::string during = "written during the move";
    EXPECT_EQ(J_io_write(io, during.data(), during.size()), 0);
    if (c.after == After::kDisconnect) {
        EXPECT_EQ(J_io_disconnect(io), 0);
    }
    if (c.after == After::kDestroy)
        J_io_destroy(io);
    gate.release();

    std::string got = read_peer(sv[1], before.size() + during.size(), c.after != After::kNothing);
    if (c.after == After::kDestroy) {
        // Whatever got out is a prefix of what was queued; the peer sees the end.
        EXPECT_TRUE((before + during).compare(0, got.size(), got) == 0);
        EXPECT_TRUE(wait_for([&] { return recv(sv[1], nullptr, 0, MSG_DONTWAIT) == 0; }));
    } else {
        EXPECT_EQ(got.size(), before.size() + during.size());
        EXPECT_TRUE(got == before + during);
    }
    if (c.after == After::kDisconnect) {
        EXPECT_TRUE(wait_for([&] { return second.ends.load() == 1; }));
    } else if (c.after == After::kNothing) {
        EXPECT_TRUE(wait_for([&] { return !second.seen().empty(); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loops.stop();
    std::vector<int> told = second.seen();
    if (c.after == After::kDestroy) {
        EXPECT_TRUE(told.empty());
    } else {
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front(), J_EVENT_CONNECTED);
    }
    if (c.after == After::kDisconnect) {
        EXPECT_EQ(told, (std::vector<int>{J_EVENT_CONNECTED, J_EVENT_DISCONNECTED}));
    }
    EXPECT_EQ(first.seen(), std::vector<int>{J_EVENT_CONNECTED});  // nothing after the move
    if (c.after != After::kDestroy)
        J_io_destroy(io);
    close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhatHappensDuringAMove,
                         ::testing::Values(DuringMoveCase{"Write", After::kNothing},
                                           DuringMoveCase{"Disconnect", After::kDisconnect},
                                           DuringMoveCase{"Destroy", After::kDestroy}),
                         [](const auto &info) { return std::string(info.param.name); });

// One thread bounces an object between two running loops as fast as it can
// while the peer streams numbered messages at it and the owners on both
// loops echo what they read. Every byte comes back, in order; then the peer
// hangs up in the middle of the bouncing and exactly one owner hears the end,
// once, with nothing after it.
TEST(Handover, BouncingBetweenLoopsWhileThePeerTalksAndHangsUp) {
    RunningLoops loops(2);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        Owner owners[2];
        owners[0].echo = owners[1].echo = true;
        ASSERT_EQ(J_event_add(loops[0], io, Owner::cb, &owners[0]), 0);
        std::atomic<bool> stop{false}, hung_up{false};
        std::thread mover([&] {
            for (int i = 1; !stop; ++i) {
                // Once the connection ended it may not be attached again.
                int r = J_event_add(loops[i % 2], io, Owner::cb, &owners[i % 2]);
                if (!hung_up) {
                    EXPECT_EQ(r, 0);
                }
                if (i % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        std::string sent, echoed;
        for (int i = 0; i < 300; ++i) {
            std::string msg = "<" + std::to_string(round) + ":" + std::to_string(i) + ">";
            // Small writes fill a socket pair's buffer quickly while the
            // object is between loops: wait for room, reading the echoes.
            for (int tries = 0; write(sv[1], msg.data(), msg.size()) != ssize_t(msg.size());) {
                ASSERT_EQ(errno, EAGAIN);
                ASSERT_LT(++tries, 5000);
                char buf[4096];
                ssize_t n;
                while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    echoed.append(buf, size_t(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sent += msg;
            char buf[4096];
            ssize_t n;
            while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                echoed.append(buf, size_t(n));
        }
        echoed += read_peer(sv[1], sent.size() - echoed.size(), false);
        EXPECT_EQ(echoed, sent);
        hung_up = true;
        close(sv[1]);  // hang up while the bouncing goes on
        EXPECT_TRUE(wait_for([&] { return owners[0].ends + owners[1].ends >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        mover.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(owners[0].ends + owners[1].ends, 1);
        EXPECT_EQ(owners[0].after_end + owners[1].after_end, 0);
        EXPECT_EQ(owners[0].size() + owners[1].size(), sent.size());
        J_io_destroy(io);
    }
}

// A mover and a destroyer share one lock, as a server lending connections
// does: the destroy lands at any point of a move (before the old loop let
// go, between the loops, after the new one took it). The connection is
// closed every time and nothing is called once the destroy returned and the
// callbacks under way finished.
TEST(Handover, DestroyFromAThirdThreadAtAnyPointOfAMove) {
    // A callback that had begun when the destroy came may still be finishing
    // after it returned, so the owners live as long as the loops.
    std::vector<std::unique_ptr<std::array<Owner, 2>>> all_owners;
    RunningLoops loops(2);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        all_owners.push_back(std::make_unique<std::array<Owner, 2>>());
        auto &owners = all_owners.back();
        (*owners)[0].echo = (*owners)[1].echo = true;
        ASSERT_EQ(J_event_add(loops[0], io, Owner::cb, &(*owners)[0]), 0);
        std::mutex lock;
        bool gone = false;
        std::thread mover([&] {
            for (int i = 1; i < 1000; ++i) {
                std::lock_guard<std::mutex> l(lock);
                if (gone)
                    return;
                if (i % 5 == 0)
                    EXPECT_EQ(J_event_remove(io), 0);
                else
                    EXPECT_EQ(J_event_add(loops[i % 2], io, Owner::cb, &(*owners)[i % 2]), 0);
            }
        });
        std::thread peer([&] {
            for (int i = 0; i < 50; ++i) (void)!write(sv[1], "0123456789", 10);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        {
            std::lock_guard<std::mutex> l(lock);
            J_io_destroy(io);
            gone = true;
        }
        mover.join();
        peer.join();
        // The descriptor is closed once the loop that held it let go.
        EXPECT_TRUE(wait_for([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            return n == 0 || (n < 0 && errno != EAGAIN);
        }));
        close(sv[1]);
    }
}

// TLS on both ends, each end bounced between two loops of its own by
// another thread, while the client sends half a megabyte and the server echoes
// it: the sessions survive every move (the server end's from the middle of
// its handshake on) and every byte
// comes back in order. One owner per end for both of its loops, so the order
// across moves shows.
Owner *g_client_owner;
const std::string *g_client_data;
size_t g_client_sent;

void client_cb(J_event_t *loop, int type, J_io_t *io, void *) {
    Owner::cb(loop, type, io, g_client_owner);
    if (type != J_EVENT_CONNECTED && type != J_EVENT_WRITABLE)
        return;
    while (g_client_sent < g_client_data->size()) {
        J_buf_t b;
        size_t n = std::min<size_t>(16384, g_client_data->size() - g_client_sent);
        auto from = g_client_data->begin() + long(g_client_sent);
        b.bytes.assign(from, from + long(n));
        int r = J_io_write_from_buf(io, &b);
        g_client_sent += n - b.bytes.size();
        if (r != J_IO_WRITE_ALL)
            break;
    }
}

TEST(Handover, TlsBothEndsMovingWhileDataFlowsBothWays) {
    const iotest::Identity &id = iotest::Identity::get();
    ASSERT_TRUE(id.ok);
    std::string err;
    J_tls_ctx_t *sctx = J_tls_serverctx_create_from_files(id.cert.c_str(), id.key.c_str(), &err);
    J_tls_ctx_t *cctx = J_tls_clientctx_create(true, id.cert.c_str(), nullptr, &err);
    ASSERT_TRUE(sctx && cctx) << err;
    Owner server_owner, client_owner;  // outlive the loops, whatever fails
    const std::string data = iotest::pattern(1 << 19);
    RunningLoops loops(4);  // 0, 1: server end; 2, 3: client end
    J_io_t *listener = nullptr;
    ASSERT_EQ(J_io_net_server_create(&listener, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    ASSERT_EQ(J_io_tls_server_add(listener, sctx), J_IO_OK);
    server_owner.echo = true;
    std::atomic<J_io_t *> conn{nullptr};
    struct Ctx {
        J_event_t *loop;
        Owner *owner;
        std::atomic<J_io_t *> *conn;
    } ctx{loops[0], &server_owner, &conn};
    auto listen_cb = +[](J_event_t *, int type, J_io_t *io, void *data) {
        auto *c = static_cast<Ctx *>(data);
        if (type != J_EVENT_ACCEPT)
            return;
        J_io_t *n = nullptr;
        ASSERT_EQ(J_io_accept(io, &n), J_IO_OK);
        ASSERT_EQ(J_event_add(c->loop, n, Owner::cb, c->owner), 0);
        *c->conn = n;
    };
    ASSERT_EQ(J_event_add(loops[0], listener, listen_cb, &ctx), 0);
    J_io_t *client = nullptr;
    ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1",
                                     J_io_net_get_local_port(listener), J_NET_IPV4),
              J_IO_OK);
    ASSERT_EQ(J_io_tls_client_add(client, cctx, "localhost"), J_IO_OK);
    g_client_owner = &client_owner;
    g_client_data = &data;
    g_client_sent = 0;
    ASSERT_EQ(J_event_add(loops[2], client, client_cb, nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return conn.load() != nullptr; }));
    for (int i = 1; i < 400 && client_owner.size() < data.size(); ++i) {
        ASSERT_EQ(J_event_add(loops[i % 2], conn, Owner::cb, &server_owner), 0)
            << i << ": " << J_io_get_error(conn);
        // A client moved before its connect(2) finished starts over with a
        // new connection, so the client end moves once it is up.
        bool client_up;
        {
            std::lock_guard<std::mutex> lock(client_owner.mu);
            client_up = !client_owner.events.empty();
        }
        if (client_up) {
            ASSERT_EQ(J_event_add(loops[2 + (i / 2) % 2], client, client_cb, nullptr), 0)
                << i << ": " << J_io_get_error(client);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_TRUE(wait_for([&] { return client_owner.size() >= data.size(); }, 10000));
    EXPECT_EQ(server_owner.ends.load(), 0);
    EXPECT_EQ(client_owner.ends.load(), 0);
    loops.stop();
    EXPECT_EQ(server_owner.got.size(), data.size());
    EXPECT_TRUE(server_owner.got == data);
    EXPECT_EQ(client_owner.got.size(), data.size());
    EXPECT_TRUE(client_owner.got == data);
    J_io_destroy(conn.load());
    J_io_destroy(client);
    J_io_destroy(listener);
    J_tls_serverctx_destroy(sctx);
    J_tls_ctx_destroy(cctx);
}

// Fails the program instead of hanging it when a step never returns.
struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    explicit Watchdog(const char *what) {
        t = std::thread([this, what] {
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
                fprintf(stderr, "deadlock: %s\n", what);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu);
            done = true;
        }
        cv.notify_all();
        t.join();
    }
};

struct Shutdown {
    std::mutex lock;  // the lock a server's callbacks and its callers share
    J_event_t *loop = nullptr;
    J_event_trigger_t *trigger = nullptr;
    static void last_round(J_event_t *, int, J_io_t *, void *data) {
        auto *s = static_cast<Shutdown *>(data);
        std::lock_guard<std::mutex> l(s->lock);
    }
    static void finish(J_event_t *, int, J_io_t *, void *data) {
        auto *s = static_cast<Shutdown *>(data);
        // The loop is finished within this round; a callback still due in
        // it waits for the lock.
        J_event_done_with_disconnect(s->loop, 0);
        J_event_trigger_signal(s->trigger);
    }
};

// A loop that has finished but whose thread is still in its last round,
// stuck on a lock the caller holds: taking an object off it or destroying
// it from that caller must not wait for the loop's thread either. The object
// is let go once the thread is past the round.
TEST(Handover, LeavingAFinishedLoopDoesNotWaitForItsThread) {
    for (int destroy = 0; destroy < 2; ++destroy) {
        SCOPED_TRACE(destroy);
        Shutdown s;
        s.loop = J_event_create();
        s.trigger = J_event_trigger_add(s.loop, Shutdown::last_round, &s);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        Owner owner;
        ASSERT_EQ(J_event_add(s.loop, io, Owner::cb, &owner), 0);
        std::thread runner([&] { J_event_loop(s.loop, 0); });
        {
            Watchdog dog("leaving a finished loop whose thread waits for the caller's lock");
            std::unique_lock<std::mutex> held(s.lock);
            J_event_queue_task(s.loop, Shutdown::finish, &s);
            ASSERT_TRUE(wait_for([&] { return J_event_get_status(s.loop) == J_EVENT_FINISHED; }));
            if (destroy)
                J_io_destroy(io);
            else
                EXPECT_EQ(J_event_remove(io), 0);
            held.unlock();
            runner.join();
        }
        if (!destroy) {
            EXPECT_TRUE(wait_for([&] { return J_io_get_loop(io) == nullptr; }));
            J_io_destroy(io);
        }
        // The descriptor is closed once the object is destroyed.
        char c;
        EXPECT_TRUE(wait_for([&] { return recv(sv[1], &c, 1, MSG_DONTWAIT) == 0; }));
        J_event_trigger_remove(s.trigger);
        J_event_destroy(s.loop);
        close(sv[1]);
    }
}

// A trace that takes its time, owned by someone who frees its data as soon
// as J_io_destroy returns: no trace may still be running then, nor start
// later, though the loop's thread lets go of the object after the call.
struct SlowTrace {
    std::atomic<bool> given_up{false};
    std::atomic<int> calls{0}, late{0};
    static void cb(void *data, int, const unsigned char *, size_t) {
        auto *t = static_cast<SlowTrace *>(data);
        t->calls++;
        if (t->given_up)
            t->late++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (t->given_up)
            t->late++;
    }
};

TEST(Handover, NoTraceRunsOnceADestroyFromAnotherThreadReturned) {
    std::vector<std::unique_ptr<SlowTrace>> traces;
    std::vector<std::unique_ptr<Owner>> owners;
    RunningLoops loops(1);
    for (int i = 0; i < 30; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        traces.push_back(std::make_unique<SlowTrace>());
        owners.push_back(std::make_unique<Owner>());
        J_io_add_trace(io, SlowTrace::cb, traces.back().get());
        ASSERT_EQ(J_event_add(loops[0], io, Owner::cb, owners.back().get()), 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop) {
                (void)!write(sv[1], "x", 1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        ASSERT_TRUE(wait_for([&] { return traces.back()->calls.load() > 2; }));
        J_io_destroy(io);
        traces.back()->given_up = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        flood.join();
        close(sv[1]);
        EXPECT_EQ(traces.back()->late.load(), 0) << i;
    }
}

}  // namespace
