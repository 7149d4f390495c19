// Attaching and detaching from a thread other than the one running the loop.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "event_internal.h"
#include "io_fixture.h"

namespace {

struct Shared {
    std::mutex mu;
    std::string got;
    std::atomic<int> connected{0};
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *s = static_cast<Shared *>(data);
        if (type == J_EVENT_CONNECTED)
            s->connected++;
        if (type == J_EVENT_READ) {
            J_parser_t p;
            J_io_read_into_parser(io, &p);
            std::lock_guard<std::mutex> lock(s->mu);
            s->got.append(p.bytes.begin(), p.bytes.end());
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(Threads, AddAndRemoveFromAnotherThreadWhileTheLoopRuns) {
    J_event_t *loop = J_event_create();
    std::thread runner([&] { EXPECT_EQ(J_event_loop(loop, 0), 0); });
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
    Shared s;
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(J_event_add(loop, io, Shared::cb, &s), 0);
        std::string msg = "m" + std::to_string(i) + ";";
        sent += msg;
        ASSERT_EQ(write(sv[1], msg.data(), msg.size()), ssize_t(msg.size()));
        // Sometimes wait for it to arrive, sometimes detach at once: either
        // way nothing is lost, the detached object keeps what came.
        if (i % 2 == 0) {
            ASSERT_TRUE(wait_for([&] { return s.size() == sent.size(); }));
        }
        ASSERT_EQ(J_event_remove(io), 0);
        EXPECT_EQ(J_io_get_loop(io), nullptr);
    }
    ASSERT_EQ(J_event_add(loop, io, Shared::cb, &s), 0);
    EXPECT_TRUE(wait_for([&] { return s.size() == sent.size(); }));
    EXPECT_EQ(s.got, sent);
    // Attachments that ended before their queued J_EVENT_CONNECTED ran drop
    // it; the last one, which stays, gets it.
    EXPECT_TRUE(wait_for([&] { return s.connected.load() >= 1; }));
    EXPECT_LE(s.connected.load(), 51);
    J_event_done_with_disconnect(loop, 1000);
    runner.join();
    J_event_destroy(loop);
    J_io_destroy(io);
    close(sv[1]);
}

struct Hop {
    J_event_t *to;
    std::atomic<bool> arrived{false};
    std::atomic<bool> on_right_thread{false};
};
void hop_cb(J_event_t *loop, int type, J_io_t *io, void *data) {
    auto *h = static_cast<Hop *>(data);
    if (type == J_EVENT_CONNECTED && loop != h->to) {
        // Inside a callback on one loop thread, move to the loop another
        // thread runs: no deadlock, and the rest happens over there.
        ASSERT_EQ(J_event_add(h->to, io, hop_cb, h), 0);
    } else if (type == J_EVENT_CONNECTED) {
        h->on_right_thread = J_event_in_loop_thread(h->to);
        h->arrived = true;
    }
}

TEST(Threads, ObjectMovesFromOneRunningLoopToAnotherInsideItsCallback) {
    J_event_t *a = J_event_create(), *b = J_event_create();
    std::thread ta([&] { J_event_loop(a, 0); });
    std::thread tb([&] { J_event_loop(b, 0); });
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
    Hop h{b};
    ASSERT_EQ(J_event_add(a, io, hop_cb, &h), 0);
    EXPECT_TRUE(wait_for([&] { return h.arrived.load(); }));
    EXPECT_TRUE(h.on_right_thread);
    EXPECT_EQ(J_io_get_loop(io), b);
    ASSERT_EQ(J_event_remove(io), 0);
    J_event_done_with_disconnect(a, 100);
    J_event_done_with_disconnect(b, 100);
    ta.join();
    tb.join();
    J_io_destroy(io);
    J_event_destroy(a);
    J_event_destroy(b);
    close(sv[1]);
}

// Fails the program instead of hanging it when a step never returns.
struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    explicit Watchdog(const char *what, int seconds = 20) {
        t = std::thread([this, what, seconds] {
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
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

// Two loops on two threads and one lock that both sides take, the way a
// server hands its connections out to callers: the serving loop's own timer
// takes the lock, and the caller moves the connection while holding it, in
// and out, many times. Attaching and detaching must not wait for the other
// loop's thread, or both threads end up waiting for each other; and no byte
// may be lost on the way.
struct Lender {
    std::mutex lock;  // the one lock of the server
    J_event_t *server = nullptr, *caller = nullptr;
    J_io_t *io = nullptr;
    Shared owner_server, owner_caller;
    std::atomic<int> round{0};
    std::atomic<bool> finished{false};
    int rounds = 100;
};

void lender_tick(J_event_t *, int, J_io_t *, void *data) {
    auto *l = static_cast<Lender *>(data);
    std::lock_guard<std::mutex> lock(l->lock);  // a heartbeat looking at its clients
}

void lender_step(J_event_t *loop, int type, J_io_t *, void *data) {
    auto *l = static_cast<Lender *>(data);
    if (type != J_EVENT_OTHER)
        return;
    int r = l->round++;
    if (r >= l->rounds) {
        l->finished = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(l->lock);
        // Long enough that the other loop's timer is waiting for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (r % 2 == 0)
            EXPECT_EQ(J_event_add(l->caller, l->io, Shared::cb, &l->owner_caller), 0);  // borrow
        else
            EXPECT_EQ(J_event_add(l->server, l->io, Shared::cb, &l->owner_server), 0);  // give back
    }
    J_event_queue_task(loop, lender_step, l);
}

TEST(Threads, MovingBetweenRunningLoopsUnderALockTheLoopsTakeDoesNotDeadlock) {
    Lender l;
    l.server = J_event_create();
    l.caller = J_event_create();
    J_event_timer_t *tick = J_event_timer_add(l.server, lender_tick, &l);
    J_event_timer_start(tick, 1);
    J_event_timer_t *tick2 = J_event_timer_add(l.caller, lender_tick, &l);
    J_event_timer_start(tick2, 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(J_io_fd_create(&l.io, sv[0]), J_IO_OK);
    ASSERT_EQ(J_event_add(l.server, l.io, Shared::cb, &l.owner_server), 0);
    std::thread ts([&] { J_event_loop(l.server, 0); });
    std::thread tc([&] { J_event_loop(l.caller, 0); });
    std::string sent;
    {
        Watchdog dog("moving a connection between loops under a shared lock");
        J_event_queue_task(l.caller, lender_step, &l);
        for (int i = 0; !l.finished; ++i) {
            std::string msg = "m" + std::to_string(i) + ";";
            if (write(sv[1], msg.data(), msg.size()) == ssize_t(msg.size()))
                sent += msg;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Back on the server for good; everything sent arrives at one owner
        // or the other, in order within each.
        EXPECT_TRUE(
            wait_for([&] { return l.owner_server.size() + l.owner_caller.size() == sent.size(); }));
    }
    EXPECT_EQ(l.owner_server.size() + l.owner_caller.size(), sent.size());
    J_event_done_with_disconnect(l.server, 100);
    J_event_done_with_disconnect(l.caller, 100);
    ts.join();
    tc.join();
    J_io_destroy(l.io);
    J_event_destroy(l.server);
    J_event_destroy(l.caller);
    close(sv[1]);
}

// Counts what an owner is told, from whichever loop thread tells it.
struct Ends {
    std::atomic<int> ends{0}, connected{0}, after_end{0};
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *e = static_cast<Ends *>(data);
        if (e->ends.load() > 0)
            e->after_end++;
        if (type == J_EVENT_CONNECTED)
            e->connected++;
        if (type == J_EVENT_READ) {
            J_parser_t p;
            J_io_read_into_parser(io, &p);
        }
        if (type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR)
            e->ends++;
    }
};

// The peer hangs up just as the object is moved from one running loop to
// another by a third thread, sometimes while the new loop's thread writes to
// it: the end is told exactly once, to the new owner, and nothing follows
// it; destroying an object while such a move is under way frees it without
// a call to anyone.
TEST(Threads, MoveFromAThirdThreadRacingThePeerOrADestroy) {
    J_event_t *a = J_event_create(), *b = J_event_create();
    std::thread ta([&] { J_event_loop(a, 0); });
    std::thread tb([&] { J_event_loop(b, 0); });
    Watchdog dog("moves racing hang-ups and destroys");
    // A callback that had begun on the old loop may still be finishing when
    // a move from this thread returns, so the owners live to the end.
    std::vector<std::unique_ptr<Ends>> owners;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        owners.push_back(std::make_unique<Ends>());
        owners.push_back(std::make_unique<Ends>());
        Ends &first = *owners[owners.size() - 2], &second = *owners.back();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        ASSERT_EQ(J_event_add(a, io, Ends::cb, &first), 0);
        ASSERT_EQ(write(sv[1], "hello", 5), 5);
        if (i % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
        if (i % 2 == 0) {
            ASSERT_EQ(J_event_add(b, io, Ends::cb, &second), 0);
            // Writes are the loop thread's: this one runs on b, racing the
            // hang-up below (a write straight to the descriptor included).
            struct Write {
                J_io_t *io;
                std::atomic<bool> done{false};
            } w{io};
            if (i % 4 == 0) {
                J_event_queue_task(
                    b,
                    [](J_event_t *, int, J_io_t *, void *d) {
                        auto *w = static_cast<Write *>(d);
                        J_io_write(w->io, "x", 1);
                        w->done = true;
                    },
                    &w);
            }
            close(sv[1]);
            EXPECT_TRUE(wait_for([&] { return first.ends + second.ends >= 1; }));
            if (i % 4 == 0) {
                EXPECT_TRUE(wait_for([&] { return w.done.load(); }));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(first.ends + second.ends, 1);
            EXPECT_EQ(first.after_end + second.after_end, 0);
            J_event_remove(io);
            J_io_destroy(io);
        } else {
            if (i % 4 == 1) {
                ASSERT_EQ(J_event_remove(io), 0);
            }
            J_io_destroy(io);  // the loop's thread may not have let go yet
            close(sv[1]);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            EXPECT_EQ(first.ends + first.after_end, 0);
        }
    }
    J_event_done_with_disconnect(a, 100);
    J_event_done_with_disconnect(b, 100);
    ta.join();
    tb.join();
    J_event_destroy(a);
    J_event_destroy(b);
}

// Trace data an owner has given up on: a trace that reaches it is counted.
struct TraceData {
    std::atomic<bool> given_up{false};
    std::atomic<int> late{0};
};
void late_trace(void *data, int, const unsigned char *, size_t) {
    auto *t = static_cast<TraceData *>(data);
    if (t->given_up)
        t->late++;
}

// Destroyed from another thread while its loop reads a flood: the owner may
// free its trace data as soon as J_io_destroy returns, so nothing may be
// traced after that, though the loop's thread lets go of the object later.
// Reading, writing and disconnecting belong to the loop's thread. From
// another thread, while the loop runs, each is refused and leaves the
// connection as it was: the bytes the loop's thread writes still arrive,
// alone, and the connection stays up.
TEST(Threads, ReadsAndWritesFromOutsideTheRunningLoopAreRefused) {
    J_event_t *loop = J_event_create();
    std::thread runner([&] { J_event_loop(loop, 0); });
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
    Ends owner;
    ASSERT_EQ(J_event_add(loop, io, Ends::cb, &owner), 0);
    ASSERT_TRUE(wait_for([&] { return owner.connected.load() == 1; }));

    EXPECT_EQ(J_io_write(io, "outside", 7), -1);
    J_buf_t buf;
    J_buf_append(&buf, "outside", 7);
    EXPECT_EQ(J_io_write_from_buf(io, &buf), J_IO_WRITE_FAILED);
    EXPECT_EQ(J_buf_len(&buf), 7u);  // nothing taken
    J_parser_t in;
    EXPECT_EQ(J_io_read_into_parser(io, &in), -1);
    EXPECT_EQ(J_io_disconnect(io), -1);

    std::atomic<bool> written{false};
    struct Write {
        J_io_t *io;
        std::atomic<bool> *written;
    } w{io, &written};
    J_event_queue_task(
        loop,
        [](J_event_t *, int, J_io_t *, void *d) {
            auto *w = static_cast<Write *>(d);
            EXPECT_EQ(J_io_write(w->io, "inside", 6), 0);
            *w->written = true;
        },
        &w);
    ASSERT_TRUE(wait_for([&] { return written.load(); }));
    char got[16] = {};
    ASSERT_EQ(read(sv[1], got, sizeof got), 6);
    EXPECT_STREQ(got, "inside");
    EXPECT_EQ(owner.ends.load(), 0);
    J_io_destroy(io);
    J_event_done_with_disconnect(loop, 100);
    runner.join();
    J_event_destroy(loop);
    close(sv[1]);
}

TEST(Threads, NothingIsTracedAfterADestroyFromAnotherThread) {
    J_event_t *loop = J_event_create();
    std::thread runner([&] { J_event_loop(loop, 0); });
    Watchdog dog("destroying flooded objects from another thread");
    std::vector<std::unique_ptr<TraceData>> traces;
    std::vector<std::unique_ptr<Ends>> owners;
    for (int i = 0; i < 200; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        traces.push_back(std::make_unique<TraceData>());
        owners.push_back(std::make_unique<Ends>());
        J_io_add_trace(io, late_trace, traces.back().get());
        ASSERT_EQ(J_event_add(loop, io, Ends::cb, owners.back().get()), 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            char buf[4096] = {};
            while (!stop) (void)!write(sv[1], buf, sizeof buf);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * (i % 11)));
        J_io_destroy(io);
        traces.back()->given_up = true;
        stop = true;
        flood.join();
        close(sv[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int late = 0;
    for (auto &t : traces) late += t->late;
    EXPECT_EQ(late, 0);
    J_event_done_with_disconnect(loop, 100);
    runner.join();
    J_event_destroy(loop);
}

// A TLS pair on three loops: the listener and the client on `home`, the
// accepted connection handed at once to `first` (another thread's loop),
// the client streaming a megabyte at it once connected. Every owner of the
// connection records into `got`, so the order across moves shows.
struct TlsMoveRig {
    J_tls_ctx_t *sctx = nullptr, *cctx = nullptr;
    J_event_t *home = J_event_create(), *a = J_event_create(), *b = J_event_create();
    J_io_t *listener = nullptr, *client = nullptr;
    Shared got;
    std::atomic<J_io_t *> conn{nullptr};
    J_event_t *first = nullptr;
    const std::string data = iotest::pattern(1 << 20);
    iotest::Owner cl;

    // Sets the pair up (under ASSERT_NO_FATAL_FAILURE).
    void start(J_event_t *first_owner) {
        first = first_owner;
        const iotest::Identity &id = iotest::Identity::get();
        ASSERT_TRUE(id.ok);
        std::string err;
        sctx = J_tls_serverctx_create_from_files(id.cert.c_str(), id.key.c_str(), &err);
        cctx = J_tls_clientctx_create(true, id.cert.c_str(), nullptr, &err);
        ASSERT_TRUE(sctx && cctx) << err;
        ASSERT_EQ(J_io_net_server_create(&listener, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
        ASSERT_EQ(J_io_tls_server_add(listener, sctx), J_IO_OK);
        auto listen_cb = +[](J_event_t *, int type, J_io_t *io, void *data) {
            auto *r = static_cast<TlsMoveRig *>(data);
            if (type != J_EVENT_ACCEPT)
                return;
            J_io_t *n = nullptr;
            ASSERT_EQ(J_io_accept(io, &n), J_IO_OK);
            ASSERT_EQ(J_event_add(r->first, n, Shared::cb, &r->got), 0);  // to another loop
            r->conn = n;
        };
        ASSERT_EQ(J_event_add(home, listener, listen_cb, this), 0);
        ASSERT_EQ(J_io_net_client_create(&client, nullptr, "127.0.0.1",
                                         J_io_net_get_local_port(listener), J_NET_IPV4),
                  J_IO_OK);
        ASSERT_EQ(J_io_tls_client_add(client, cctx, "localhost"), J_IO_OK);
        cl.on = [this](J_io_t *io, int type) {
            if (type == J_EVENT_CONNECTED)
                J_io_write(io, data.data(), data.size());
        };
        ASSERT_EQ(J_event_add(home, client, iotest::Owner::cb, &cl), 0);
    }
    // The bytes arrived whole and in order across the owners.
    void expect_all_data() {
        std::lock_guard<std::mutex> lock(got.mu);
        EXPECT_EQ(got.got.size(), data.size());
        EXPECT_TRUE(got.got == data);
    }
    // After the loops have stopped.
    ~TlsMoveRig() {
        if (client)
            J_io_destroy(client);
        if (listener)
            J_io_destroy(listener);
        for (J_event_t *l : {home, a, b}) J_event_destroy(l);
        if (sctx)
            J_tls_serverctx_destroy(sctx);
        if (cctx)
            J_tls_ctx_destroy(cctx);
    }
};

// A TLS connection bounced between two running loops by a third thread
// while the peer streams a megabyte at it: the session survives every move
// and the bytes arrive whole and in order across the owners.
TEST(Threads, TlsConnectionBouncesBetweenRunningLoopsWithoutLosingBytes) {
    TlsMoveRig r;
    ASSERT_NO_FATAL_FAILURE(r.start(r.a));
    std::thread th([&] { J_event_loop(r.home, 0); });
    std::thread ta([&] { J_event_loop(r.a, 0); });
    std::thread tb([&] { J_event_loop(r.b, 0); });
    {
        Watchdog dog("TLS connection moving between running loops");
        ASSERT_TRUE(wait_for([&] { return r.conn.load() != nullptr; }));
        for (int i = 0; i < 100 && r.got.size() < r.data.size(); ++i) {
            // Early moves land in the middle of the handshake.
            ASSERT_EQ(J_event_add(i % 2 ? r.a : r.b, r.conn, Shared::cb, &r.got), 0)
                << J_io_get_error(r.conn);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_TRUE(wait_for([&] { return r.got.size() >= r.data.size(); }));
    }
    r.expect_all_data();
    J_io_destroy(r.conn);  // from this thread, while its loop runs
    for (J_event_t *l : {r.home, r.a, r.b}) J_event_done_with_disconnect(l, 100);
    th.join();
    ta.join();
    tb.join();
}

// The same, with one loop run in short rounds, as a caller that pumps its
// loop with a time limit does: between two rounds it runs nowhere, so a move
// decided then may find it running again a moment later. The connection
// must still be on one loop at a time, its bytes whole and in order.
TEST(Threads, TlsConnectionMovesToAndFromALoopRunInRounds) {
    TlsMoveRig r;
    ASSERT_NO_FATAL_FAILURE(r.start(r.b));
    std::atomic<bool> stop{false};
    std::thread th([&] { J_event_loop(r.home, 0); });
    std::thread ta([&] {
        while (!stop) J_event_loop(r.a, 1);
    });
    std::thread tb([&] { J_event_loop(r.b, 0); });
    {
        Watchdog dog("TLS connection moving to and from a loop run in rounds");
        ASSERT_TRUE(wait_for([&] { return r.conn.load() != nullptr; }));
        for (int i = 0; i < 400 && r.got.size() < r.data.size(); ++i) {
            ASSERT_EQ(J_event_add(i % 2 ? r.b : r.a, r.conn, Shared::cb, &r.got), 0)
                << J_io_get_error(r.conn);
            std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * (i % 13)));
        }
        // Ends on the loop that runs throughout.
        ASSERT_EQ(J_event_add(r.b, r.conn, Shared::cb, &r.got), 0) << J_io_get_error(r.conn);
        EXPECT_TRUE(wait_for([&] { return r.got.size() >= r.data.size(); }));
    }
    r.expect_all_data();
    J_io_destroy(r.conn);
    stop = true;
    ta.join();
    for (J_event_t *l : {r.home, r.b}) J_event_done_with_disconnect(l, 100);
    th.join();
    tb.join();
}

// A thread that does a loop's work itself because the loop does not run
// (attaching or detaching an object there) keeps it: a thread starting the
// loop meanwhile waits, so the two never work on the same objects at once.
struct Borrowed {
    std::atomic<bool> inside{false}, ran_inside{false}, ran{false};
    static void task(J_event_t *, int, J_io_t *, void *data) {
        auto *b = static_cast<Borrowed *>(data);
        if (b->inside)
            b->ran_inside = true;
        b->ran = true;
    }
};

TEST(Threads, ALoopStartedWhileAnotherThreadDoesItsWorkWaitsForIt) {
    J_event_t *loop = J_event_create();
    Borrowed b;
    ASSERT_EQ(J_event_queue_task(loop, Borrowed::task, &b), 0);  // its first round runs it
    std::thread starter;
    jstd::loop_run_sync(loop, [&] {
        b.inside = true;
        starter = std::thread([&] { J_event_loop(loop, 0); });
        // Time for the starter to reach its first round, were it let.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.inside = false;
    });
    EXPECT_TRUE(wait_for([&] { return b.ran.load(); }));
    EXPECT_FALSE(b.ran_inside.load());
    J_event_done_with_disconnect(loop, 100);
    starter.join();
    J_event_destroy(loop);
}

struct Counter {
    std::atomic<int> n{0};
};
void count_cb(J_event_t *, int, J_io_t *, void *data) {
    static_cast<Counter *>(data)->n++;
}

TEST(Threads, TasksAndTriggersFromManyThreadsAllRunOnTheLoop) {
    J_event_t *loop = J_event_create();
    Counter tasks, trig;
    J_event_trigger_t *t = J_event_trigger_add(loop, count_cb, &trig);
    std::thread runner([&] { J_event_loop(loop, 0); });
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                J_event_queue_task(loop, count_cb, &tasks);
                J_event_trigger_signal(t);
            }
        });
    for (auto &s : senders) s.join();
    EXPECT_TRUE(wait_for([&] { return tasks.n.load() == 400; }));
    EXPECT_GE(trig.n.load(), 1);
    EXPECT_LE(trig.n.load(), 400);
    J_event_done_with_disconnect(loop, 100);
    runner.join();
    J_event_trigger_remove(t);
    J_event_destroy(loop);
}

}  // namespace
