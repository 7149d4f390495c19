// The callback form of user layers: lookup by name, the read and write
// paths through a stack, would-block / invalid / I/O-error results, partial
// writes, and read events passed on or swallowed.
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "io_fixture.h"

using namespace iotest;

namespace {

struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

// A connected Unix socket pair: `io` wraps one end and carries the layers under test, while `peer`
// stays a raw descriptor, so a test can send exact wire bytes and see exactly what came down the
// stack.
struct Pair {
    J_io_t *io = nullptr;
    int peer = -1;
    // Checks with EXPECT because gtest's ASSERT macros return from the enclosing function and
    // cannot be used in a constructor. A failed setup is recorded and the test goes on.
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        EXPECT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        peer = sv[1];
    }
    // A test that destroys `io` itself sets it to null first, so the same object is not destroyed
    // a second time here.
    ~Pair() {
        J_io_destroy(io);
        if (peer >= 0)
            close(peer);
    }
    // Returns only what has already arrived. The socket is non-blocking, so an empty one makes
    // read() return -1 and ends the loop; tests run the event loop first to let written bytes get
    // through.
    std::string drain_peer() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};

// What the callbacks of one test layer saw, shared with the test (declare it
// before the object, whose destroy still reports to it).
struct Probe {
    std::vector<std::string> calls;  // "unregister", "destroy", ...
    std::vector<long> lower_reads;   // sizes handed up by the layer below
    int init_result = 0;
    long write_answer = 0;  // 0: pass everything down; else answer this
    int event_answer = J_IO_LAYER_PASS;
};

// A message layer: input "<n><n bytes>" becomes one queued message; a read
// hands out at most the rest of the current message; the read event goes on
// only while a message is queued.
struct Messages {
    Probe *probe;
    // Bytes taken from below that do not yet make a whole message. They stay here between read
    // events.
    std::string raw;
    // Whole messages without their length byte. The front one may be partly read already.
    std::deque<std::string> queue;
};

int msg_init(J_io_layer_t *layer, void *arg) {
    auto *p = static_cast<Probe *>(arg);
    // The data is attached before the result is returned, so a refused init still leaves a
    // Messages for msg_destroy to free. RefusedInitAddsNothingAndFreesWhatInitMade depends on this
    // order.
    J_io_layer_set_data(layer, new Messages{p, {}, {}});
    return p->init_result;
}
// Empties the layer below into `raw`, then cuts whole messages off its front. After "\x05hel",
// `raw` holds 4 of the 6 bytes needed, so the event is swallowed; once "lo" follows, "hello" is
// queued and the event goes up.
int msg_event(J_io_layer_t *layer, int type) {
    auto *m = static_cast<Messages *>(J_io_layer_get_data(layer));
    if (type != J_EVENT_READ)
        return J_IO_LAYER_PASS;
    char buf[7];  // small on purpose: the layer must loop
    long n;
    while ((n = J_io_layer_read_lower(layer, buf, sizeof buf)) > 0) m->raw.append(buf, size_t(n));
    // Would-block is the one normal way for the read loop to end. Zero or any other negative
    // result is reported as an I/O error.
    if (n != J_IO_LAYER_WOULD_BLOCK)
        return J_IO_LAYER_ERR_IO;
    // The first byte is the payload length, so a message is whole once 1 + length bytes are there.
    // A zero length meets this with its single byte and is rejected at once.
    while (!m->raw.empty() && m->raw.size() >= 1 + size_t(m->raw[0])) {
        if (m->raw[0] == 0)
            return J_IO_LAYER_ERR_IO;
        m->queue.push_back(m->raw.substr(1, size_t(m->raw[0])));
        m->raw.erase(0, 1 + size_t(m->raw[0]));
    }
    // Decided by the queue and not by what just arrived: a message still unread from an earlier
    // event also lets this one through.
    return m->queue.empty() ? J_IO_LAYER_SWALLOW : m->probe->event_answer;
}
long msg_read(J_io_layer_t *layer, void *buf, size_t len) {
    auto *m = static_cast<Messages *>(J_io_layer_get_data(layer));
    if (!buf || len == 0)
        return J_IO_LAYER_ERR_INVALID;
    if (m->queue.empty())
        return J_IO_LAYER_WOULD_BLOCK;
    // Only the front message is touched, even when `len` has room for more. With "hello" and "abc"
    // queued, a 3-byte buffer gets "hel", then "lo", then "abc".
    std::string &cur = m->queue.front();
    size_t n = std::min(len, cur.size());
    memcpy(buf, cur.data(), n);
    cur.erase(0, n);
    if (cur.empty())
        m->queue.pop_front();
    return long(n);
}
// A nonzero `write_answer` is returned at once and nothing reaches the layer below. Otherwise the
// payload goes down behind one length byte.
long msg_write(J_io_layer_t *layer, const void *buf, size_t len) {
    auto *m = static_cast<Messages *>(J_io_layer_get_data(layer));
    if (m->probe->write_answer != 0)
        return m->probe->write_answer;
    std::string framed(1, char(len));
    framed.append(static_cast<const char *>(buf), len);
    long r = J_io_layer_write_lower(layer, framed.data(), framed.size());
    // The caller counts payload, not framing: for "abcdef" 7 bytes go down and 6 are reported.
    // Negative results pass up unchanged.
    return r < 0 ? r : long(len);
}
void msg_unregister(J_io_layer_t *layer) {
    static_cast<Messages *>(J_io_layer_get_data(layer))->probe->calls.push_back("unregister");
}
// The probe is reached through the layer's data, so the call is recorded before that data is
// deleted.
void msg_destroy(J_io_layer_t *layer) {
    auto *m = static_cast<Messages *>(J_io_layer_get_data(layer));
    m->probe->calls.push_back("destroy");
    delete m;
}
const J_io_layer_callbacks kMessages = {msg_init,  msg_read,       msg_write,
                                        msg_event, msg_unregister, msg_destroy};

// Above the message layer: records the size of every read from below and
// hands the bytes up unchanged.
struct Recorder {
    Probe *probe;
    std::string got;
};
int rec_init(J_io_layer_t *layer, void *arg) {
    J_io_layer_set_data(layer, new Recorder{static_cast<Probe *>(arg), {}});
    return 0;
}
int rec_event(J_io_layer_t *layer, int) {
    auto *r = static_cast<Recorder *>(J_io_layer_get_data(layer));
    // Larger than any message the tests send, so each recorded size is one whole message if the
    // layer below keeps them apart.
    char buf[100];
    long n;
    while ((n = J_io_layer_read_lower(layer, buf, sizeof buf)) > 0) {
        r->probe->lower_reads.push_back(n);
        // Message boundaries end here: `got` is one run of bytes, so only `lower_reads` shows how
        // they came up.
        r->got.append(buf, size_t(n));
    }
    return r->got.empty() ? J_IO_LAYER_SWALLOW : J_IO_LAYER_PASS;
}
long rec_read(J_io_layer_t *layer, void *buf, size_t len) {
    auto *r = static_cast<Recorder *>(J_io_layer_get_data(layer));
    if (r->got.empty())
        return J_IO_LAYER_WOULD_BLOCK;
    size_t n = std::min(len, r->got.size());
    memcpy(buf, r->got.data(), n);
    r->got.erase(0, n);
    return long(n);
}
void rec_destroy(J_io_layer_t *layer) {
    delete static_cast<Recorder *>(J_io_layer_get_data(layer));
}
// The null write entry lets writes go straight through to the layer below.
const J_io_layer_callbacks kRecorder = {rec_init,  rec_read, nullptr,
                                        rec_event, nullptr,  rec_destroy};

// No callbacks at all: everything passes through.
const J_io_layer_callbacks kNothing = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Two layers share a name with a different one between them, and each has its own probe, so the
// test can tell which was found and which was freed. The last argument of the lookup is the layer
// to continue after; null starts with the one registered first.
TEST(LayerStack, LookupVisitsEveryLayerOfANameAndUnregisterFreesOne) {
    Probe a, b;
    Pair p;
    J_io_layer_t *first = J_io_layer_register(p.io, "MSG", &kMessages, &a);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(J_io_layer_register(p.io, "other", &kNothing, nullptr), nullptr);
    J_io_layer_t *second = J_io_layer_register(p.io, "MSG", &kMessages, &b);
    ASSERT_NE(second, nullptr);

    EXPECT_EQ(J_io_layer_find(p.io, "MSG", nullptr), first);
    EXPECT_EQ(J_io_layer_find(p.io, "MSG", first), second);
    EXPECT_EQ(J_io_layer_find(p.io, "MSG", second), nullptr);
    EXPECT_EQ(J_io_layer_find(p.io, "none", nullptr), nullptr);
    EXPECT_STREQ(J_io_layer_get_name(second), "MSG");
    EXPECT_EQ(J_io_layer_get_io(second), p.io);

    ASSERT_EQ(J_io_layer_unregister(p.io, first), 0);
    EXPECT_EQ(a.calls, (std::vector<std::string>{"unregister", "destroy"}));
    EXPECT_EQ(J_io_layer_find(p.io, "MSG", nullptr), second);
    EXPECT_EQ(J_io_layer_unregister(p.io, first), -1) << "no longer on the object";

    // Destroyed by hand so that `b` can be checked afterwards: the layer still on the object gets
    // the same two calls, in the same order, as an explicit unregister.
    J_io_destroy(p.io);
    p.io = nullptr;
    EXPECT_EQ(b.calls, (std::vector<std::string>{"unregister", "destroy"}));
}

TEST(LayerStack, RefusedInitAddsNothingAndFreesWhatInitMade) {
    Probe a;
    Pair p;
    a.init_result = -1;
    EXPECT_EQ(J_io_layer_register(p.io, "MSG", &kMessages, &a), nullptr);
    // No "unregister", because the layer never joined the object; its data is freed all the same.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"destroy"}));
    EXPECT_EQ(J_io_layer_find(p.io, "MSG", nullptr), nullptr);
    EXPECT_EQ(J_io_layer_register(nullptr, "MSG", &kMessages, &a), nullptr);
}

TEST(LayerStack, ReadEventWaitsForAWholeMessageAndReadsNeverSpanTwo) {
    // Declaration order matters: locals are destroyed in reverse, so the object goes before the
    // probes its layers report to and before the loop.
    Loop loop;
    Probe m, r;
    Pair p;
    ASSERT_NE(J_io_layer_register(p.io, "MSG", &kMessages, &m), nullptr);
    ASSERT_NE(J_io_layer_register(p.io, "nothing", &kNothing, nullptr), nullptr);
    ASSERT_NE(J_io_layer_register(p.io, "REC", &kRecorder, &r), nullptr);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_CONNECTED); }));

    ASSERT_EQ(write(p.peer, "\x05hel", 4), 4);
    // An event that must not come cannot be waited for with run_until, so the loop gets a limited
    // run before the check.
    J_event_loop(loop.l, 30);
    EXPECT_FALSE(o.saw(J_EVENT_READ)) << "half a message was passed on";

    // The rest, two more messages and the start of a fourth in one write.
    ASSERT_EQ(write(p.peer,
                    "lo\x03"
                    "abc\x02"
                    "xy\x04"
                    "q",
                    10),
              10);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_READ); }));
    EXPECT_EQ(o.text(), "helloabcxy");
    // The second write completes "hello" and adds "abc" and "xy", while the length byte 4 stays in
    // `raw`. The recorder's 100-byte reads must return 5, 3 and 2, not 10 at once, even through
    // the empty layer between the two.
    EXPECT_EQ(r.lower_reads, (std::vector<long>{5, 3, 2})) << "a read spanned two messages";
    // The three messages were queued in one pass of msg_event, so the owner is told once.
    EXPECT_EQ(o.count(J_EVENT_READ), 1);
}

TEST(LayerStack, WriteResults) {
    // What the top layer answers, and what the owner's two write calls make of it.
    struct Row {
        const char *name;
        long answer;
        int from_buf;        // J_io_write_from_buf
        size_t left_in_buf;  // of 6 bytes
        bool connection_fails;
    };
    const Row rows[] = {
        {"all taken", 0, J_IO_WRITE_ALL, 0, false},
        {"partial", 4, J_IO_WRITE_PARTIAL, 2, false},
        {"would block", J_IO_LAYER_WOULD_BLOCK, J_IO_WRITE_PARTIAL, 6, false},
        {"invalid", J_IO_LAYER_ERR_INVALID, J_IO_WRITE_FAILED, 6, false},
        {"i/o error", J_IO_LAYER_ERR_IO, J_IO_WRITE_FAILED, 6, true},
    };
    // Each row gets a new loop and object, since the I/O error row ends its connection.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Loop loop;
        Probe m;
        Pair p;
        m.write_answer = row.answer;
        ASSERT_NE(J_io_layer_register(p.io, "MSG", &kMessages, &m), nullptr);
        Owner o;
        ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
        ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_CONNECTED); }));
        J_buf_t buf;
        J_buf_append(&buf, "abcdef", 6);
        // The buffer keeps what the layer did not take: an answer of 4 leaves 2 of the 6 bytes.
        // Would-block counts as partial with all 6 left, and both errors leave the buffer
        // untouched.
        EXPECT_EQ(J_io_write_from_buf(p.io, &buf), row.from_buf);
        EXPECT_EQ(J_buf_len(&buf), row.left_in_buf);
        EXPECT_FALSE(o.saw(J_EVENT_ERROR)) << "told inside the write call";
        J_event_loop(loop.l, 30);
        // Only the I/O error ends the connection, and the owner hears of it from the loop, after
        // the write call has returned. An invalid write fails by itself.
        EXPECT_EQ(o.saw(J_EVENT_ERROR), row.connection_fails);
        if (row.connection_fails) {
            EXPECT_EQ(o.error, "layer MSG failed");
            continue;
        }
        // This call has no partial result: anything short of taking all the bytes is -1.
        EXPECT_EQ(J_io_write(p.io, "xyz", 3), row.answer == 0 ? 0 : -1);
        J_event_loop(loop.l, 30);
        // Canned answers never reach the socket, so the peer sees nothing, even for the partial
        // row. The literals are split because a hex escape would otherwise swallow the following
        // "abc" as more hex digits.
        if (row.answer == 0)
            EXPECT_EQ(p.drain_peer(), std::string("\x06"
                                                  "abcdef\x03"
                                                  "xyz"));
        else
            EXPECT_EQ(p.drain_peer(), "");
    }
}

TEST(LayerStack, LowerFailureOnInputEndsTheConnectionNamingTheLayer) {
    Loop loop;
    Probe m;
    Pair p;
    ASSERT_NE(J_io_layer_register(p.io, "MSG", &kMessages, &m), nullptr);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // The explicit size is needed because the byte sent is itself a NUL.
    ASSERT_EQ(write(p.peer, "\x00", 1), 1);  // a zero-length message is not ours
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_ERROR); }));
    EXPECT_EQ(o.error, "layer MSG failed");
    EXPECT_FALSE(o.saw(J_EVENT_READ));
}

TEST(LayerStack, TransformerAboveACallbackLayerSeesWholeMessages) {
    // The simpler form stacks on the callback form: it gets the bytes the
    // layer below hands up, and its output goes down through it.
    static const J_io_layer_ops kUpper = {
        "upper",
        [](void *, J_parser_t *wire, J_buf_t *out) {
            // `pos` ends at the end of the input, which marks the bytes as consumed.
            for (; wire->pos < wire->bytes.size(); ++wire->pos)
                out->bytes.push_back(toupper(wire->bytes[wire->pos]));
            return 0;
        },
        [](void *, J_parser_t *plain, J_buf_t *out) {
            // Outgoing bytes are copied unchanged, so any framing the peer sees comes from the
            // layer below.
            out->bytes.insert(out->bytes.end(), plain->bytes.begin() + long(plain->pos),
                              plain->bytes.end());
            plain->pos = plain->bytes.size();
            return 0;
        },
        nullptr};
    Loop loop;
    Probe m;
    Pair p;
    ASSERT_NE(J_io_layer_register(p.io, "MSG", &kMessages, &m), nullptr);
    ASSERT_EQ(J_io_layer_add(p.io, &kUpper, nullptr), 0);
    EXPECT_NE(J_io_layer_find(p.io, "upper", nullptr), nullptr);
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, p.io, Owner::cb, &o), 0);
    // One whole message and the length byte of the next. That last byte waits in the message
    // layer, so the transformer sees just "hi".
    ASSERT_EQ(write(p.peer, "\x02hi\x01", 4), 4);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_READ); }));
    EXPECT_EQ(o.text(), "HI");
    ASSERT_EQ(J_io_write(p.io, "ok", 2), 0);
    J_event_loop(loop.l, 30);
    // "ok" passes the transformer as it is, then gets its length byte 2 from the message layer.
    EXPECT_EQ(p.drain_peer(), std::string("\x02ok"));
}
