// Attaching and detaching from a thread other than the one running the loop.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "io_fixture.h"

namespace {

struct Shared {
    std::mutex mu;
    std::string got;
    std::atomic<int> connected{0};
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *s = static_cast<Shared *>(data);
        if (type == J_EVENT_CONNECTED) s->connected++;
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
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

struct Counter {
    std::atomic<int> n{0};
};
void count_cb(J_event_t *, int, J_io_t *, void *data) { static_cast<Counter *>(data)->n++; }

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
