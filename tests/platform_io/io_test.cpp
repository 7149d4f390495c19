// Object life on a loop, over socket pairs: attach and detach, destroy in a
// callback, flow control, user layers, tracing, shaping, loop shutdown.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "io_fixture.h"
#include "jtlv/freed_memory.h"

using namespace iotest;

namespace {

// Runs J_io objects over real sockets and compares the events an Owner recorded, and the bytes
// seen at the raw peer end, with what each test expects. Loop and Pair own the event loop and the
// two socket ends; where both are used, Pair is declared later, so the object goes before its
// loop. Callbacks are expected only while a test turns the loop, either with run_until and a
// condition or with J_event_loop for a short while. Loop and peer mostly share one thread, so
// waiting for output means draining the peer inside the condition; PeerReader is the exception.
struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

// One end wrapped as an object, the other kept as a raw descriptor.
struct Pair {
    // A test that destroys the object itself must set this to null, or the destructor would pass
    // on a dangling pointer.
    J_io_t *io = nullptr;
    // Set to -1 by a test that closes this end early; otherwise the destructor would close the
    // number again, and it may belong to another descriptor by then.
    int peer = -1;
    Pair() {
        int sv[2];
        // Both ends are non-blocking: the test thread reads the peer and turns the loop, so a read
        // that waited for data would hang the test.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        EXPECT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        peer = sv[1];
    }
    ~Pair() {
        J_io_destroy(io);
        if (peer >= 0)
            close(peer);
    }
    // Takes what is there right now and stops at end of stream or when the socket is empty,
    // without telling the two apart. Callers add up the results of repeated calls.
    std::string drain_peer() {
        std::string s;
        char buf[65536];
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};

TEST(Attach, ConnectedObjectGetsConnectedQueuedNotInsideTheCall) {
    Loop loop;
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // Nothing has turned the loop yet, so an event here could only have come from inside
    // J_event_add.
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(J_io_get_loop(p.io), loop.l);
    ASSERT_TRUE(run_until(loop.l, [&] { return !o.events.empty(); }));
    // Compares the whole list, so a second or unexpected event fails as well.
    EXPECT_EQ(o.events, std::vector<int>{J_EVENT_CONNECTED});
}

TEST(Attach, DetachedObjectKeepsInputAndOutputUntilAttachedAgain) {
    Loop loop;
    Pair p;
    Owner a, b;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &a), 0);
    // CONNECTED is awaited before the detach, so the exact list compared further down holds one
    // known event.
    ASSERT_TRUE(run_until(loop.l, [&] { return a.saw(J_EVENT_CONNECTED); }));
    ASSERT_EQ(J_event_remove(p.io), 0);
    EXPECT_EQ(J_io_get_loop(p.io), nullptr);
    // With no loop attached, one message waits in each direction: this one in the socket, the next
    // in the object.
    ASSERT_EQ(write(p.peer, "while away", 10), 10);
    ASSERT_EQ(J_io_write(p.io, "queued", 6), 0);  // goes out once attached
    // Turns the old loop on purpose: a registration left behind by the removal would now report
    // the new input to the first owner.
    J_event_loop(loop.l, 20);
    EXPECT_EQ(a.events, std::vector<int>{J_EVENT_CONNECTED}) << "the old owner hears nothing more";
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &b), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return b.text() == "while away"; }));
    // The second owner gets a CONNECTED of its own, ahead of any input, though the first owner was
    // already told.
    EXPECT_EQ(b.events.front(), J_EVENT_CONNECTED);
    EXPECT_EQ(p.drain_peer(), "queued");
}

// Output still queued when an object moves goes out on the new loop, every
// byte as written, whether part of it had left already or none had.
TEST(Attach, OutputPendingAtAMoveArrivesIntact) {
    for (bool partly_sent : {false, true}) {
        SCOPED_TRACE(partly_sent);
        Loop a, b;
        Pair p;
        Owner first, second;
        ASSERT_EQ(J_event_add(a.l, p.io, Owner::cb, &first), 0);
        // 1 << 20 is 1048576 bytes, chosen to exceed what the socket takes at once, so output is
        // still pending at the move.
        const std::string data = pattern(1 << 20);
        ASSERT_EQ(J_io_write(p.io, data.data(), data.size()), 0);
        if (partly_sent)
            J_event_loop(a.l, 20);  // fills the socket; the peer reads nothing yet
        // Moves the object without J_event_remove first; adding it to another loop has to detach
        // it from the old one.
        ASSERT_EQ(J_event_add(b.l, p.io, Owner::cb, &second), 0);
        std::string got;
        // The result is not asserted, so that if the wait fails the size check below still shows
        // how much arrived.
        run_until(b.l, [&] {
            got += p.drain_peer();
            return got.size() >= data.size();
        });
        EXPECT_EQ(got.size(), data.size());
        // A plain truth check keeps a megabyte of data out of the failure message.
        EXPECT_TRUE(got == data);
    }
}

TEST(Destroy, InsideItsOwnCallbackStopsFurtherCallbacks) {
    for (int when : {J_EVENT_CONNECTED, J_EVENT_READ, J_EVENT_DISCONNECTED}) {
        SCOPED_TRACE(when);
        Loop loop;
        Pair p;
        Owner o;
        // Destroys the object from within the chosen event and clears p.io, which both ends the
        // wait below and keeps Pair from destroying it twice.
        o.on = [&](J_io_t *io, int type) {
            if (type == when) {
                J_io_destroy(io);
                p.io = nullptr;
            }
        };
        ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
        // A byte followed by a close gives the object input and an end of stream to report, so
        // events are still due when it is destroyed in an early one.
        ASSERT_EQ(write(p.peer, "x", 1), 1);
        close(p.peer);
        p.peer = -1;
        ASSERT_TRUE(run_until(loop.l, [&] { return p.io == nullptr; }));
        // One more turn gives a late callback the chance to appear; it would then be the last
        // event in place of the chosen one.
        J_event_loop(loop.l, 20);
        EXPECT_EQ(o.events.back(), when);
    }
}

TEST(Disconnect, FlushesQueuedOutputThenReportsDisconnectedOnce) {
    Loop loop;
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    const std::string data = pattern(300000);
    ASSERT_EQ(J_io_write(p.io, data.data(), data.size()), 0);
    // Called before the loop has run, so the close has to wait behind the 300000 bytes just
    // queued.
    ASSERT_EQ(J_io_disconnect(p.io), 0);
    EXPECT_TRUE(o.events.empty()) << "nothing inside the call";
    std::string got;
    ASSERT_TRUE(run_until(loop.l, [&] {
        // Draining belongs in the condition: the output cannot all leave unless the peer makes
        // room, and DISCONNECTED comes only after it.
        got += p.drain_peer();
        return o.saw(J_EVENT_DISCONNECTED);
    }));
    got += p.drain_peer();
    EXPECT_EQ(got, data);
    // Another turn after the close, to catch a second DISCONNECTED.
    J_event_loop(loop.l, 20);
    EXPECT_EQ(o.count(J_EVENT_DISCONNECTED), 1);
    // The object outlives its connection and may still be called, but a write or another
    // disconnect now answers -1.
    EXPECT_EQ(J_io_write(p.io, "x", 1), -1);
    EXPECT_EQ(J_io_disconnect(p.io), -1);
}

TEST(Disconnect, PeerClosingGivesDisconnectedAfterTheLastBytes) {
    Loop loop;
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // Data and close are both in place before the first turn, so the object meets them together
    // and must hand up the bytes first.
    ASSERT_EQ(write(p.peer, "last words", 10), 10);
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_DISCONNECTED); }));
    EXPECT_EQ(o.text(), "last words");
    EXPECT_EQ(o.events.back(), J_EVENT_DISCONNECTED);
}

// The peer reads nothing, so the output fills: J_io_write_from_buf takes
// what fits, answers 5 and keeps the rest; J_EVENT_WRITABLE comes once the
// peer drains it.
TEST(WriteFromBuf, FullOutputAnswersFiveThenWritableFollows) {
    Loop loop;
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    const std::string data = pattern(2 << 20);
    J_buf_t buf;
    buf.bytes.assign(data.begin(), data.end());
    ASSERT_EQ(J_io_write_from_buf(p.io, &buf), J_IO_WRITE_FULL);
    EXPECT_FALSE(buf.bytes.empty());
    // Together with the check above this proves a partial take: some bytes were accepted and some
    // remain.
    EXPECT_LT(buf.bytes.size(), data.size());
    std::string got;
    // Starts at 1 for the full answer just received.
    int fives = 1;
    // Refills from inside the callback. The empty check matters because WRITABLE may come again
    // after the last bytes were taken.
    o.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_WRITABLE && !buf.bytes.empty() &&
            J_io_write_from_buf(io, &buf) == J_IO_WRITE_FULL)
            ++fives;
    };
    J_event_loop(loop.l, 20);
    EXPECT_FALSE(o.saw(J_EVENT_WRITABLE)) << "the peer has not read yet";
    ASSERT_TRUE(run_until(loop.l, [&] {
        got += p.drain_peer();
        return got.size() == data.size();
    }));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(buf.bytes.empty());
    EXPECT_GE(o.count(J_EVENT_WRITABLE), 1);
    // At least one refill was cut short too, so WRITABLE has to follow each full answer and not
    // just the first.
    EXPECT_GE(fives, 2);
}

// A layer that frames each write as <len byte><bytes>, and unframes input,
// holding back partial frames until they are whole.
struct Framer {
    // A count and not a flag, so a layer destroyed twice is noticed.
    int destroyed = 0;
    // Moves pos only past whole frames; 0 means wait for more and -1 ends the connection. With 05
    // 'hel', left is 4 and a frame needs 6, so pos stays at 0. Once 'lo' 03 'abc' has joined it,
    // pos goes to 6 and then to 10, and 'helloabc' has been handed up.
    static int input(void *, J_parser_t *wire, J_buf_t *out) {
        for (;;) {
            size_t left = wire->bytes.size() - wire->pos;
            // Must come before the length byte is read, since pos may stand at the end of the
            // bytes.
            if (left < 1)
                return 0;
            size_t n = wire->bytes[wire->pos];
            // The output side never produces an empty frame, as its loop runs only while bytes
            // remain, so a zero length marks foreign data.
            if (n == 0)
                return -1;  // not a frame of ours
            if (left < 1 + n)
                return 0;
            auto b = wire->bytes.begin() + long(wire->pos) + 1;
            out->bytes.insert(out->bytes.end(), b, b + long(n));
            wire->pos += 1 + n;
        }
    }
    static int output(void *, J_parser_t *plain, J_buf_t *out) {
        while (plain->pos < plain->bytes.size()) {
            // The length has to fit one byte, so longer writes are split: 300 bytes become frames
            // of 255 and 45, or 302 bytes on the wire.
            size_t n = std::min<size_t>(255, plain->bytes.size() - plain->pos);
            out->bytes.push_back(static_cast<unsigned char>(n));
            auto b = plain->bytes.begin() + long(plain->pos);
            out->bytes.insert(out->bytes.end(), b, b + long(n));
            plain->pos += n;
        }
        return 0;
    }
    static void destroy(void *ctx) { static_cast<Framer *>(ctx)->destroyed++; }
};
const J_io_layer_ops kFramer = {"framer", Framer::input, Framer::output, Framer::destroy};

// Upper-cases on the way in, for checking the stacking order.
int upper_in(void *, J_parser_t *wire, J_buf_t *out) {
    for (; wire->pos < wire->bytes.size(); ++wire->pos)
        out->bytes.push_back(toupper(wire->bytes[wire->pos]));
    return 0;
}
int pass_out(void *, J_parser_t *plain, J_buf_t *out) {
    // Copies from pos and not from the start, then moves pos to the end to mark the bytes as
    // taken; otherwise they would still count as unsent.
    out->bytes.insert(out->bytes.end(), plain->bytes.begin() + long(plain->pos),
                      plain->bytes.end());
    plain->pos = plain->bytes.size();
    return 0;
}
// No destroy function, as this layer is added with a null context and has nothing to release.
const J_io_layer_ops kUpper = {"upper", upper_in, pass_out, nullptr};

struct Trace {
    std::string in, out;
    static void cb(void *data, int kind, const unsigned char *b, size_t n) {
        // Anything not marked as a read is collected as output.
        auto *t = static_cast<Trace *>(data);
        (kind == J_IO_TRACE_READ ? t->in : t->out).append(reinterpret_cast<const char *>(b), n);
    }
};

TEST(Layers, StackFromTheWireUpAndTraceSeesWireBytes) {
    Loop loop;
    Framer framer;
    Trace trace;
    Pair p;
    ASSERT_EQ(J_io_layer_add(p.io, &kFramer, &framer), 0);  // nearest the wire
    // Added second, so it sits above the framer: input is unframed before it gets here, and output
    // is framed after it leaves.
    ASSERT_EQ(J_io_layer_add(p.io, &kUpper, nullptr), 0);
    ASSERT_EQ(J_io_add_trace(p.io, Trace::cb, &trace), 0);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // One frame split over two writes, then a whole one.
    ASSERT_EQ(write(p.peer, "\x05hel", 4), 4);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(o.text(), "") << "half a frame stays in the layer";
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x03 escape. The six bytes are 'lo', the length 3 and 'abc'.
    ASSERT_EQ(write(p.peer,
                    "lo\x03"
                    "abc",
                    6),
              6);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.text() == "HELLOABC"; })) << o.text();
    // The trace shows length bytes and lower case, so it is taken below both layers.
    EXPECT_EQ(trace.in, std::string("\x05hello\x03"
                                    "abc"));

    ASSERT_EQ(J_io_write(p.io, "hi", 2), 0);
    J_event_loop(loop.l, 20);
    EXPECT_EQ(p.drain_peer(), std::string("\x02hi"));
    EXPECT_EQ(trace.out, std::string("\x02hi"));
    // Destroyed here and not by Pair, so the framer's count can be checked while the test still
    // runs.
    J_io_destroy(p.io);
    p.io = nullptr;
    EXPECT_EQ(framer.destroyed, 1);
}

TEST(Layers, LayerFailureEndsTheConnectionWithError) {
    Loop loop;
    Framer framer;
    Pair p;
    J_io_layer_add(p.io, &kFramer, &framer);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // The length is given as 5 because the data starts with a zero byte. Framer::input reads that
    // as a frame length of 0 and answers -1.
    ASSERT_EQ(write(p.peer, "\x00junk", 5), 5);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_ERROR); }));
    // The error text has to name the layer that failed.
    EXPECT_NE(o.error.find("framer"), std::string::npos);
    EXPECT_FALSE(J_io_is_connected(p.io));
}

// Holds a message back until all of it is there by marking its start and
// reading on; once whole, rewinds to the mark and hands all of it up. A
// layer's mark must hold the bytes it covers between reads.
int whole_of_six(void *, J_parser_t *wire, J_buf_t *out) {
    // The mark is set only once per message. Marking again on the second read would move it past
    // 'abc', and the rewind would then find just 'def'.
    if (!wire->marked)
        J_parser_mark(wire);
    // Going to the end and back to the mark makes the length cover the whole message, earlier
    // reads included. For 'abc' then 'def' it is 3 on the first call and 6 on the second.
    J_parser_consume(wire, J_parser_len(wire));
    J_parser_rewind(wire);
    if (J_parser_len(wire) < 6) {
        J_parser_consume(wire, J_parser_len(wire));  // seen; the mark keeps it
        return 0;
    }
    J_buf_append(out, J_parser_data(wire), J_parser_len(wire));
    J_parser_clear(wire);
    return 0;
}
const J_io_layer_ops kWholeOfSix = {"six", whole_of_six, pass_out, nullptr};

TEST(Layers, MarkedInputIsKeptBetweenReads) {
    Loop loop;
    Pair p;
    ASSERT_EQ(J_io_layer_add(p.io, &kWholeOfSix, nullptr), 0);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    ASSERT_EQ(write(p.peer, "abc", 3), 3);
    // Leaves 'abc' consumed but still under the mark, the state in which a parser that discards
    // consumed bytes would lose it.
    J_event_loop(loop.l, 20);
    EXPECT_EQ(o.text(), "");
    ASSERT_EQ(write(p.peer, "def", 3), 3);
    ASSERT_TRUE(run_until(loop.l, [&] { return !o.text().empty(); }));
    EXPECT_EQ(o.text(), "abcdef") << "the bytes under the mark were dropped";
}

int refuse_out(void *, J_parser_t *, J_buf_t *) {
    // Takes nothing and fails each time. The layer's input side works normally, so only a write
    // brings the connection down.
    return -1;
}
const J_io_layer_ops kRefuseOut = {"refuser", upper_in, refuse_out, nullptr};

TEST(Layers, OutputFailureIsReportedAfterTheWriteNotInsideIt) {
    Loop loop;
    Pair p;
    J_io_layer_add(p.io, &kRefuseOut, nullptr);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_CONNECTED); }));
    EXPECT_EQ(J_io_write(p.io, "x", 1), -1);
    // The caller learns of the failure from the -1; the event must wait for a later turn, so the
    // owner's callback never runs in the middle of its own write.
    EXPECT_FALSE(o.saw(J_EVENT_ERROR));
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_ERROR); }));
    EXPECT_NE(o.error.find("refuser"), std::string::npos);
}

TEST(RateLimit, ShapedConnectionDeliversEveryByte) {
    Loop loop;
    Pair p;
    // Set before the object has a loop, so the limits must survive attaching.
    ASSERT_EQ(J_io_set_rate_limit(p.io, 64 * 1024, 64 * 1024, 16 * 1024), 0);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // 20000 bytes are more than the 16384 given as the last limit.
    const std::string data = pattern(20000);
    ASSERT_EQ(J_io_write(p.io, data.data(), data.size()), 0);
    std::string got;
    ASSERT_TRUE(run_until(loop.l, [&] {
        got += p.drain_peer();
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
    ASSERT_EQ(write(p.peer, data.data(), 20000), 20000);
    // Compares sizes while waiting and the content only once, after everything is in.
    ASSERT_TRUE(run_until(loop.l, [&] { return o.got.bytes.size() >= 20000; }));
    EXPECT_EQ(o.text(), data);
    EXPECT_EQ(J_io_set_rate_limit(p.io, 0, 0, 0), 0);
}

TEST(Shutdown, DoneWithDisconnectTellsEveryObjectAndEndsTheLoop) {
    // Not held in a Loop, because the test destroys it midway and then checks the objects that
    // remain.
    J_event_t *l = J_event_create();
    Pair a, b;
    J_io_t *listener = nullptr;
    // Port 0 lets the system pick a free port, so test runs do not collide.
    ASSERT_EQ(J_io_net_server_create(&listener, "127.0.0.1", 0, J_NET_IPV4, 4), J_IO_OK);
    Owner oa, ob, ol;
    // The usual owner: destroy on disconnect.
    oa.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_DISCONNECTED) {
            J_io_destroy(io);
            a.io = nullptr;
        }
    };
    ASSERT_EQ(J_event_add(l, a.io, Owner::cb, &oa), 0);
    // This owner does not destroy its object on DISCONNECTED, unlike the first, so one object is
    // still attached when the loop is destroyed.
    ASSERT_EQ(J_event_add(l, b.io, Owner::cb, &ob), 0);
    ASSERT_EQ(J_event_add(l, listener, Owner::cb, &ol), 0);
    J_io_write(b.io, "bye", 3);
    ASSERT_EQ(J_event_done_with_disconnect(l, 10000), 0);
    // The request only changes the status; the disconnects and the flush of 'bye' happen in the
    // J_event_loop call below.
    EXPECT_EQ(J_event_get_status(l), J_EVENT_FINISHING);
    EXPECT_EQ(J_event_loop(l, 0), 0);
    EXPECT_EQ(J_event_get_status(l), J_EVENT_FINISHED);
    EXPECT_EQ(oa.count(J_EVENT_DISCONNECTED), 1);
    EXPECT_EQ(ob.count(J_EVENT_DISCONNECTED), 1);
    EXPECT_EQ(ol.count(J_EVENT_DISCONNECTED), 1);
    // The bytes wait in the peer's socket even though the other end has closed.
    EXPECT_EQ(b.drain_peer(), "bye");
    J_event_destroy(l);
    EXPECT_EQ(J_io_get_loop(b.io), nullptr) << "destroy detaches what is left";
    // The listener outlives its loop, as b.io does, and is destroyed on its own.
    J_io_destroy(listener);
}

TEST(Shutdown, GraceTimeEndsTheLoopWhenAPeerNeverDrains) {
    J_event_t *l = J_event_create();
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(l, p.io, Owner::cb, &o), 0);
    const std::string data = pattern(4 << 20);  // far more than the socket holds
    J_io_write(p.io, data.data(), data.size());
    // Nothing reads the peer, so the 4194304 bytes can never all leave; only the grace time of 50
    // lets the loop below return, still with 0.
    J_event_done_with_disconnect(l, 50);
    EXPECT_EQ(J_event_loop(l, 0), 0);
    J_event_destroy(l);
}

// Reads the peer end on a thread of its own until the object closes it.
struct PeerReader {
    // Written by the thread and read only after join, so it needs no lock.
    std::string got;
    std::thread t;
    // The thread keeps a pointer to this object, so it must stay in place, and join must be called
    // before it is destroyed: destroying a std::thread that is still joinable ends the process.
    explicit PeerReader(int fd) {
        t = std::thread([this, fd] {
            char buf[65536];
            // Counts one-millisecond waits without data in a row, so a connection that never
            // closes ends the thread after about ten seconds of silence.
            for (int idle = 0; idle < 10000;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, size_t(n));
                    idle = 0;
                } else if (n == 0) {
                    // End of stream: the object has closed its end, which is the normal way out.
                    return;
                } else {
                    // The socket is non-blocking, so an empty read returns at once; poll waits for
                    // data instead of spinning.
                    pollfd pfd{fd, POLLIN, 0};
                    if (poll(&pfd, 1, 1) == 0)
                        ++idle;
                }
            }
        });
    }
    std::string join() {
        t.join();
        return got;
    }
};

// A connection that was told to disconnect before the loop finishes is
// already flushing its last output; finishing must not cut that off.
TEST(Shutdown, ConnectionAlreadyDisconnectingStillSendsEverything) {
    J_event_t *l = J_event_create();
    Pair p;
    Owner o;
    ASSERT_EQ(J_event_add(l, p.io, Owner::cb, &o), 0);
    const std::string data = pattern(1 << 20);
    ASSERT_EQ(J_io_write(p.io, data.data(), data.size()), 0);
    ASSERT_EQ(J_io_disconnect(p.io), 0);
    ASSERT_EQ(J_event_done_with_disconnect(l, 10000), 0);
    // J_event_loop with 0 keeps this thread until the loop has finished, so the peer has to be
    // drained from another one.
    PeerReader reader(p.peer);
    EXPECT_EQ(J_event_loop(l, 0), 0);
    const std::string got = reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(o.count(J_EVENT_DISCONNECTED), 1);
    J_event_destroy(l);
}

// J_io_disconnect, then the object moves before the close went through: the
// new owner still gets exactly one J_EVENT_DISCONNECTED and the peer every
// byte, whether output was pending or not.
TEST(Disconnect, ObjectMovedWhileClosingStillClosesOnce) {
    // Nothing pending, an amount that fits the socket, and 1048576 bytes, which do not.
    for (size_t size : {size_t(0), size_t(100), size_t(1 << 20)}) {
        SCOPED_TRACE(size);
        Loop a, b;
        Pair p;
        Owner first, second;
        ASSERT_EQ(J_event_add(a.l, p.io, Owner::cb, &first), 0);
        // Takes the first owner's CONNECTED out of the way, so its list must stay at exactly that
        // one event after the move.
        ASSERT_TRUE(run_until(a.l, [&] { return first.saw(J_EVENT_CONNECTED); }));
        const std::string data = pattern(size);
        ASSERT_EQ(J_io_write(p.io, data.data(), data.size()), 0);
        ASSERT_EQ(J_io_disconnect(p.io), 0);
        ASSERT_EQ(J_event_add(b.l, p.io, Owner::cb, &second), 0);
        std::string got;
        ASSERT_TRUE(run_until(b.l, [&] {
            got += p.drain_peer();
            return second.saw(J_EVENT_DISCONNECTED);
        }));
        got += p.drain_peer();
        // Turns both loops once more: a close left behind on the old loop, or a repeated one on
        // the new, would show up in the counts.
        J_event_loop(a.l, 10);
        J_event_loop(b.l, 10);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_EQ(second.count(J_EVENT_DISCONNECTED), 1);
        EXPECT_EQ(first.events, std::vector<int>{J_EVENT_CONNECTED});
    }
}

// POS requests carry card data and device commands carry keys: what passes
// through a connection, in either direction, leaves no copy in memory given
// back, also when input piles up unread and output waits for the peer.
TEST(Wiping, BytesThroughAConnectionLeaveNoCopyInFreedMemory) {
    const std::string secret = "4761739001010010=2512";
    std::string data;
    while (data.size() < 600 * 1024) data += secret;
    // Watching starts only now because growing data has already freed smaller blocks that held the
    // secret, and those would count as hits.
    freed_memory::watch(secret);
    {
        Loop loop;
        Pair p;
        J_parser_t *parser = J_parser_create();
        int reads = 0;
        // A lambda without captures, turned into a function pointer by the plus sign; its parser
        // and read counter travel through the data argument.
        auto cb = +[](J_event_t *, int type, J_io_t *io, void *data) {
            auto *ctx = static_cast<std::pair<J_parser_t *, int *> *>(data);
            // Only every tenth read is taken, so input piles up in between.
            if (type == J_EVENT_READ && ++*ctx->second % 10 == 0)
                J_io_read_into_parser(io, ctx->first);
        };
        std::pair<J_parser_t *, int *> ctx{parser, &reads};
        ASSERT_EQ(J_event_add(loop.l, p.io, cb, &ctx), 0);
        // 614418 bytes go out as 150 writes of 4096 and one of 18. The loop turn after each makes
        // room, so every write must be accepted whole.
        for (size_t at = 0; at < data.size(); at += 4096) {
            size_t n = std::min<size_t>(4096, data.size() - at);
            ASSERT_EQ(write(p.peer, data.data() + at, n), ssize_t(n));
            J_event_loop(loop.l, 1);
        }
        // Collects the input left over since the last tenth read, so the parser also holds secret
        // bytes when it is destroyed.
        J_io_read_into_parser(p.io, parser);
        J_parser_destroy(parser);
        // Output: more than fits, so the buffer gives up its front part.
        J_buf_t *buf = J_buf_create();
        J_buf_append(buf, data.data(), data.size());
        // The peer is never read, so part of the output is still queued when the object is
        // destroyed and part is still in buf when that goes.
        EXPECT_EQ(J_io_write_from_buf(p.io, buf), J_IO_WRITE_FULL);
        J_buf_destroy(buf);
        J_event_loop(loop.l, 20);
    }
    // Read after the inner scope has ended, so the memory of the loop and the object is covered,
    // and before data, which still holds the secret, is freed.
    int hits = freed_memory::hits();
    freed_memory::watch("");
    EXPECT_EQ(hits, 0);
}

TEST(Create, ErrorCodesHaveTexts) {
    // Relies on the codes being consecutive. A code added after J_IO_ERR_UNSUPPORTED is not
    // checked until this bound moves.
    for (int c = J_IO_OK; c <= J_IO_ERR_UNSUPPORTED; ++c)
        EXPECT_STRNE(J_io_error_string(c), "Unknown error");
    J_io_t *io = nullptr;
    EXPECT_EQ(J_io_fd_create(&io, -1), J_IO_ERR_INVALID);
    // An empty host, and below it port 0, are refused by the create call itself, before any loop
    // or lookup result is involved.
    EXPECT_EQ(J_io_net_client_create(&io, nullptr, "", 80, J_NET_ANY), J_IO_ERR_INVALID);
    EXPECT_EQ(J_io_net_client_create(&io, nullptr, "localhost", 0, J_NET_ANY), J_IO_ERR_INVALID);
    std::string fqdn;
    EXPECT_EQ(J_io_net_get_fqdn(&fqdn), J_IO_OK);
    EXPECT_FALSE(fqdn.empty());
}

}  // namespace
