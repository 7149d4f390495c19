// NGA frames and the two layers under them: the frame writer and reader,
// the "IDTECH_HID" report codec and message assembly, and the
// "IDTECH_SERIAL" frame splitter, each on real I/O objects.
#include <sys/socket.h>
#include <unistd.h>

#include "idtech_fixture.h"

using namespace idtest;

namespace {

// The expected frames come from the library's own writer, so the reader and layer tests below rest
// on the fixed vectors in WriterVectors.
std::string framed(const std::string &payload) {
    J_buf_t b;
    JD_nga_frame_append(&b, reinterpret_cast<const unsigned char *>(payload.data()),
                        payload.size());
    return text(b);
}

// Records what an object's owner reads.
struct Owner {
    std::string got;
    int reads = 0;
    bool ended = false;
    // Counts the event before reading, so a read event that delivers nothing still shows up in
    // reads. The tests use that to prove that the layers stay quiet until a whole message is
    // there.
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *o = static_cast<Owner *>(data);
        if (type == J_EVENT_READ) {
            o->reads++;
            J_parser_t *p = J_parser_create();
            J_io_read_into_parser(io, p);
            o->got.append(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
            J_parser_destroy(p);
        }
        if (type == J_EVENT_ERROR || type == J_EVENT_DISCONNECTED)
            o->ended = true;
    }
};

}  // namespace

TEST(NgaFrame, WriterVectors) {
    // The frame is 02, the length 03 00, the payload, two check bytes and 03. The first check is
    // the XOR, 72 ^ 46 ^ 01 = 35, and the second the sum modulo 256, 72 + 46 + 01 = B9. Framing
    // therefore adds six bytes.
    EXPECT_EQ(hex(framed(bytes("724601"))), "02030072460135B903");
    std::string big(256, '\x11');
    std::string f = framed(big);
    ASSERT_EQ(f.size(), 256u + 6);
    EXPECT_EQ(hex(f.substr(0, 3)), "020001") << "the length goes low byte first";
    EXPECT_EQ(hex(f.substr(259)),
              "00"
              "00"
              "03")
        << "XOR of an even count of 0x11, sum 256*0x11 mod 256";
}

// A payload of 65536 bytes does not fit the two-byte length, and a missing object or buffer leaves
// nowhere to write, so these return 0. An empty payload is a success that sends nothing.
TEST(NgaFrame, WriterRefusesWhatItCannotFrameAndWritesNothingForEmpty) {
    J_event_t *loop = J_event_create();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
    Owner o;
    ASSERT_EQ(J_event_add(loop, io, Owner::cb, &o), 0);
    J_buf_t out;
    std::vector<unsigned char> huge(65536, 1);
    EXPECT_EQ(JD_nga_parser_write_message(io, &out, huge.data(), huge.size()), 0);
    EXPECT_EQ(JD_nga_parser_write_message(nullptr, &out, huge.data(), 3), 0);
    EXPECT_EQ(JD_nga_parser_write_message(io, nullptr, huge.data(), 3), 0);
    EXPECT_EQ(JD_nga_parser_write_message(io, &out, nullptr, 0), 1);
    EXPECT_EQ(JD_nga_parser_write_message_hex(io, &out, "724601"), 1);
    pump_for(loop, 30);
    char buf[64];
    ssize_t n = read(sv[1], buf, sizeof buf);
    // The nine bytes are exactly the one valid request. Anything written by the refused calls or
    // the empty one would have come first and made this read longer.
    ASSERT_EQ(n, 9);
    EXPECT_EQ(hex(std::string(buf, 9)), "02030072460135B903");
    J_io_destroy(io);
    close(sv[1]);
    J_event_destroy(loop);
}

// In the nine-byte frame the XOR is at index 6, the sum at 7 and the ETX at 8, so each damaged
// copy breaks one check alone. Flipping one bit is enough for the check bytes.
TEST(NgaFrame, ReaderStatuses) {
    const std::string good = framed(bytes("724601"));
    std::string bad_xor = good, bad_sum = good, bad_etx = good;
    bad_xor[6] ^= 1;
    bad_sum[7] ^= 1;
    bad_etx[8] = 0x04;
    std::string wide = framed(std::string(256, 'A'));
    struct Row {
        const char *name;
        std::string in;
        int status;
        std::string payload;
        std::string left;
    };
    // A good read takes exactly one frame and leaves the next. Any failed read empties the input,
    // even when the frame is merely short. The reader can thus not be called on a partial frame in
    // the hope of completing it later; whole frames have to be gathered before it.
    const Row rows[] = {
        {"one frame", good, JD_NGA_READ_OK, bytes("724601"), ""},
        {"two frames: the second stays", good + framed("x"), JD_NGA_READ_OK, bytes("724601"),
         framed("x")},
        {"length 0x0100 is 256 bytes", wide, JD_NGA_READ_OK, std::string(256, 'A'), ""},
        {"five bytes", good.substr(0, 5), JD_NGA_READ_SHORT, "", ""},
        {"one byte short", good.substr(0, 8), JD_NGA_READ_SHORT, "", ""},
        {"no STX", "\x01" + good.substr(1), JD_NGA_READ_NO_STX, "", ""},
        {"no ETX", bad_etx, JD_NGA_READ_NO_ETX, "", ""},
        {"bad XOR", bad_xor, JD_NGA_READ_BAD_CHECK, "", ""},
        {"bad sum", bad_sum, JD_NGA_READ_BAD_CHECK, "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Parser in(r.in), out;
        EXPECT_EQ(JD_nga_parser_read_message(in, out), r.status);
        EXPECT_EQ(out.rest(), r.payload);
        EXPECT_EQ(in.rest(), r.left) << "a failed read drops the whole input";
    }
    Parser same(good);
    // Passing one parser as both input and output counts as a missing argument. It shares the
    // SHORT status with a cut frame, but here the input is kept.
    EXPECT_EQ(JD_nga_parser_read_message(same, same), JD_NGA_READ_SHORT);
    EXPECT_EQ(same.rest(), good) << "missing arguments drop nothing";
}

// Each call returns a new parser with one payload, which the caller destroys. The second frame
// waits in the device's read_parser until the next call. Null means both "no input" and "no valid
// frame", and in the second case the input is gone.
TEST(NgaFrame, DeviceReadTakesOneFrameAtATime) {
    Device d;
    const std::string two = framed("first") + framed("second");
    J_parser_append(d.dev->read_parser, two.data(), two.size());
    J_parser_t *a = JD_idtech_read_message(d.dev);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(J_parser_data(a)), J_parser_len(a)),
              "first");
    J_parser_destroy(a);
    J_parser_t *b = JD_idtech_read_message(d.dev);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(J_parser_len(b), 6u);
    J_parser_destroy(b);
    EXPECT_EQ(JD_idtech_read_message(d.dev), nullptr) << "empty input";
    J_parser_append(d.dev->read_parser, "\x02\x05", 2);
    EXPECT_EQ(JD_idtech_read_message(d.dev), nullptr);
    EXPECT_EQ(J_parser_len(d.dev->read_parser), 0u) << "a short frame is dropped";
}

// ------------------------------------------------------------------ HID

namespace {

// A HID stand-in device opened as an object with the "IDTECH_HID" layer;
// the test holds the device's end of the report pair.
struct Hid {
    J_event_t *loop = J_event_create();
    int sv[2] = {-1, -1};
    J_io_t *io = nullptr;
    Owner owner;
    explicit Hid(bool attach = true, const std::function<void(J_io_t *)> &below = nullptr) {
        // This socket type keeps the boundaries of each send, so one send arrives as one report,
        // as it would from a HID device.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        J_hid_info info;
        info.path = "idtech-frames";
        info.vendor = 0x0ACD;
        info.product = 0x3820;
        info.serial = "S1";
        J_io_hid_test_add(info, sv[0], JD_IDTECH_HID_REPORT);
        const uint16_t products[] = {0x3820};
        EXPECT_EQ(J_io_hid_create_one(&io, 0x0ACD, products, 1, nullptr), J_IO_OK);
        if (below)
            below(io);
        EXPECT_EQ(JD_idtech_add_hid_composer(io), 1);
        if (attach) {
            EXPECT_EQ(J_event_add(loop, io, Owner::cb, &owner), 0);
        }
    }
    ~Hid() {
        J_io_destroy(io);
        J_io_hid_test_clear();
        close(sv[1]);
        J_event_destroy(loop);
    }
    // A report is 65 bytes: the report id 0, the control byte and 63 bytes of data, filled up with
    // zeros. The control byte is passed in freely and need not match the data, which lets tests
    // send broken counts. Data beyond the report's room is cut off.
    void send_report(unsigned char ctl, const std::string &data, size_t size = 65) {
        std::string r(size, '\0');
        r[1] = char(ctl);
        memcpy(&r[2], data.data(), std::min(data.size(), size - 2));
        ASSERT_EQ(send(sv[1], r.data(), r.size(), 0), ssize_t(r.size()));
    }
    // Splits a message as the reader does: the control byte holds the count, and 0x80 is set while
    // more reports follow. A message of 106 bytes becomes BF with 63 bytes and 2B with 43.
    void send_message(const std::string &m) {
        for (size_t at = 0; at < m.size(); at += 63) {
            size_t n = std::min<size_t>(63, m.size() - at);
            send_report(static_cast<unsigned char>(n | (at + n < m.size() ? 0x80 : 0)),
                        m.substr(at, n));
        }
    }
    // Runs the loop until enough reports have come or two seconds are over, so it can return fewer
    // than asked for. Callers check the size before they index the result.
    std::vector<std::string> reports(size_t want) {
        std::vector<std::string> out;
        pump(
            loop,
            [&] {
                char b[128];
                ssize_t got;
                while ((got = recv(sv[1], b, sizeof b, MSG_DONTWAIT)) > 0)
                    out.emplace_back(b, size_t(got));
                return out.size() >= want;
            },
            2000);
        return out;
    }
};

}  // namespace

TEST(HidLayer, FramesSplitIntoReports) {
    struct Row {
        size_t len;
        std::vector<unsigned char> controls;
    };
    // 63 bytes fill one report exactly, and 64 need a second with one byte. At 126 the second
    // report is full and also the last, so no empty report may follow it.
    const Row rows[] = {{63, {0x3F}},
                        {64, {0xBF, 0x01}},
                        {126, {0xBF, 0x3F}},
                        {127, {0xBF, 0xBF, 0x01}},
                        {1, {0x01}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        Hid h;
        std::string data;
        for (size_t i = 0; i < r.len; ++i) data += char('a' + i % 26);
        ASSERT_EQ(J_io_write(h.io, data.data(), data.size()), 0);
        std::vector<std::string> got = h.reports(r.controls.size());
        ASSERT_EQ(got.size(), r.controls.size());
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), 65u);
            EXPECT_EQ(got[i][0], 0) << "report id";
            EXPECT_EQ(static_cast<unsigned char>(got[i][1]), r.controls[i]);
            // The mask removes the "more follows" bit and leaves the count. Joining only the
            // counted bytes must give back the written data, since the rest of each report is
            // padding.
            size_t n = got[i][1] & 0x7F;
            joined += got[i].substr(2, n);
            EXPECT_EQ(got[i].substr(2 + n), std::string(63 - n, '\0')) << "tail is zero";
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(HidLayer, AssemblyKeepsWholeFramesAndDropsBrokenMessages) {
    const std::string a = framed("alpha"), b = framed(std::string(100, 'b'));
    struct Row {
        const char *name;
        std::function<void(Hid &)> send;
        std::string expect;
        int reads;
    };
    // 0xC0 is 0x80 plus a count of 64, one more than a report can hold. From there the layer must
    // skip everything up to the first report without 0x80, or the tail of the broken message would
    // be taken for the start of a new one. The 6000-byte payload gives a 6006-byte frame, just
    // over the limit. Each bad message is followed by a good one to show that the layer recovers.
    const Row rows[] = {
        {"one report", [&](Hid &h) { h.send_message(a); }, a, 1},
        {"frame over two reports", [&](Hid &h) { h.send_message(b); }, b, 1},
        {"count 64 poisons the message up to its last report",
         [&](Hid &h) {
             h.send_report(0x80 | 0x05, a.substr(0, 5));
             h.send_report(0xC0, std::string(63, 'x'));  // 64 bytes announced, more follow
             h.send_report(0x03, "xyz");                 // last of the broken one
             h.send_message(a);
         },
         a, 1},
        {"a bare count-64 report ends its message",
         [&](Hid &h) {
             h.send_report(0x40, std::string(63, 'x'));
             h.send_message(a);
         },
         a, 1},
        {"past 6000 bytes is dropped",
         [&](Hid &h) {
             std::string f = framed(std::string(6000, 'z'));  // 6006 bytes
             h.send_message(f);
             h.send_message(a);
         },
         a, 1},
        {"not a whole NGA frame is dropped silently",
         [&](Hid &h) {
             h.send_message(
                 "\x02\x09\x00"
                 "abc");  // says 9, carries 3
             h.send_message(a);
         },
         a, 1},
        {"a report in two pieces waits for its rest",
         [&](Hid &h) {
             std::string r(65, '\0');
             r[1] = char(a.size());
             memcpy(&r[2], a.data(), a.size());
             ASSERT_EQ(send(h.sv[1], r.data(), 30, 0), 30);
             J_event_loop(h.loop, 20);
             ASSERT_EQ(send(h.sv[1], r.data() + 30, 35, 0), 35);
         },
         a, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Hid h;
        r.send(h);
        ASSERT_TRUE(pump(
            h.loop, [&] { return h.owner.got.size() >= r.expect.size(); }, 2000));
        // The wanted bytes are already there. Running the loop a little longer gives a wrongly
        // delivered extra message or a second read event time to show up.
        pump_for(h.loop, 20);
        EXPECT_EQ(hex(h.owner.got), hex(r.expect));
        EXPECT_EQ(h.owner.reads, r.reads) << "a read event without a whole message";
    }
}

// With the check off, the end of the last report alone ends a message, so bytes that are no NGA
// frame are delivered. A report with a count of 0 must not be passed up as an empty read, which
// the owner could take for the end of the connection.
TEST(HidLayer, SizeCheckOffKeepsAnyMessage) {
    Hid h;
    JD_idtech_hid_composer_set_size_check(h.io, 0);
    h.send_report(0x00, "");  // carries nothing: no message, no broken connection
    h.send_message("not a frame");
    ASSERT_TRUE(pump(
        h.loop, [&] { return !h.owner.got.empty(); }, 2000));
    EXPECT_EQ(h.owner.got, "not a frame");
    EXPECT_FALSE(h.owner.ended);
    EXPECT_EQ(h.owner.reads, 1);
}

TEST(HidLayer, ResetDropsEverythingHeld) {
    Hid h(false);
    // Half a message in the layer, then a reset, then the rest: the rest
    // alone is no message.
    const std::string f = framed(std::string(100, 'q'));
    h.send_report(0x80 | 63, f.substr(0, 63));
    Owner o;
    ASSERT_EQ(J_event_add(h.loop, h.io, Owner::cb, &o), 0);
    pump_for(h.loop, 30);
    // The frame has 106 bytes, and 63 of them are held at this point. After the reset the
    // remaining 43 arrive as a last report and fail the frame check. Without the reset they would
    // complete the frame and cause a read. The whole frame sent afterwards shows that the layer
    // still works.
    JD_idtech_hid_composer_reset(h.io);
    h.send_report(static_cast<unsigned char>(f.size() - 63), f.substr(63));
    pump_for(h.loop, 50);
    EXPECT_EQ(o.reads, 0);
    h.send_message(f);
    ASSERT_TRUE(pump(
        h.loop, [&] { return o.reads == 1; }, 2000));
    EXPECT_EQ(o.got, f);
}

namespace {

// Below the HID layer: takes a number of writes, then fails every one.
struct Refuser {
    int take = 0;
};
long refuse_write(J_io_layer_t *l, const void *buf, size_t len) {
    auto *r = static_cast<Refuser *>(J_io_layer_get_data(l));
    // The count is tested before it is lowered, so take = 1 lets one write through and fails the
    // next. Later calls go on failing until a test sets take again.
    if (r->take-- <= 0)
        return J_IO_LAYER_ERR_IO;
    return J_io_layer_write_lower(l, buf, len);
}
int refuse_init(J_io_layer_t *l, void *arg) {
    J_io_layer_set_data(l, arg);
    return 0;
}
const J_io_layer_callbacks kRefuser = {refuse_init, nullptr, refuse_write,
                                       nullptr,     nullptr, nullptr};

}  // namespace

TEST(HidLayer, PartialWriteDropsTheRestOfTheFrame) {
    // Declared before the Hid because the layer keeps a pointer to it. The Hid is destroyed first,
    // so the layer never outlives the data it uses.
    Refuser r{1};
    Hid h(true, [&](J_io_t *io) {
        ASSERT_NE(J_io_layer_register(io, "refuser", &kRefuser, &r), nullptr);
    });
    J_buf_t out;
    std::string payload(100, 'p');  // 106 bytes framed: two reports
    EXPECT_EQ(
        JD_nga_parser_write_message(
            h.io, &out, reinterpret_cast<const unsigned char *>(payload.data()), payload.size()),
        1);
    // Once the first report is out, the reader holds half a message that cannot be completed
    // properly later. A tail left in the buffer would be sent in front of the next request and
    // spoil that one too.
    EXPECT_EQ(J_buf_len(&out), 0u) << "the frame's tail stayed behind for the next write";
    std::vector<std::string> got = h.reports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(got[0][1]), 0xBF);
    EXPECT_FALSE(h.owner.ended) << "a partial write is not a broken connection";
    // The next request goes out whole and alone.
    r.take = 10;
    EXPECT_EQ(JD_nga_parser_write_message_hex(h.io, &out, "724601"), 1);
    got = h.reports(1);
    ASSERT_EQ(got.size(), 1u);
    // The control byte 09 is followed by the nine bytes of the new frame, which proves that no
    // byte of the dropped frame was put before it.
    EXPECT_EQ(hex(got[0].substr(1, 10)), "0902030072460135B903");
}

TEST(HidLayer, ReadsNeverSpanTwoMessages) {
    // A layer above records the size of every read it makes of the HID layer.
    static std::vector<long> sizes;
    sizes.clear();
    static const J_io_layer_callbacks kAbove = {
        nullptr,
        nullptr,
        nullptr,
        [](J_io_layer_t *l, int) {
            // The buffer could take both messages in one read. The sizes 9 and 76, which are 3 + 6
            // and 70 + 6, therefore show that the HID layer itself ends each read at a message
            // boundary.
            char buf[4096];
            long n;
            while ((n = J_io_layer_read_lower(l, buf, sizeof buf)) > 0) sizes.push_back(n);
            return int(J_IO_LAYER_SWALLOW);
        },
        nullptr,
        nullptr};
    Hid h(false);
    ASSERT_NE(J_io_layer_register(h.io, "above", &kAbove, nullptr), nullptr);
    Owner o;
    ASSERT_EQ(J_event_add(h.loop, h.io, Owner::cb, &o), 0);
    h.send_message(framed("one"));
    h.send_message(framed(std::string(70, 't')));
    ASSERT_TRUE(pump(
        h.loop, [&] { return sizes.size() >= 2; }, 2000));
    EXPECT_EQ(sizes, (std::vector<long>{9, 76}));
}

// ------------------------------------------------------------------ serial

namespace {

struct Serial {
    J_event_t *loop = J_event_create();
    int sv[2] = {-1, -1};
    J_io_t *io = nullptr;
    Owner owner;
    // A stream socket does not keep write boundaries, so the layer under test has to find the
    // frames from their lengths. The composer is added before the object joins the loop, so no
    // byte can pass around it.
    Serial() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        EXPECT_EQ(J_io_fd_create(&io, sv[0]), J_IO_OK);
        EXPECT_EQ(JD_idtech_add_serial_composer(io), 1);
        EXPECT_EQ(J_event_add(loop, io, Owner::cb, &owner), 0);
    }
    ~Serial() {
        J_io_destroy(io);
        close(sv[1]);
        J_event_destroy(loop);
    }
    void send(const std::string &b) {
        ASSERT_EQ(write(sv[1], b.data(), b.size()), ssize_t(b.size()));
    }
};

}  // namespace

TEST(SerialLayer, CutsWholeFramesAndDropsAStreamOutOfStep) {
    const std::string a = framed("alpha"), b = framed("beta");
    std::string bad_etx = framed("gamma");
    bad_etx.back() = 0x7E;
    // The length bytes 71 17 are low byte first, 0x1771, which is 6001 and one over the largest
    // length the layer accepts.
    std::string huge = "\x02\x71\x17";  // 6001
    struct Row {
        const char *name;
        std::vector<std::string> writes;
        std::string expect;
    };
    // Once the stream is out of step the layer drops everything it holds, including a good frame
    // behind the junk, because it has no reliable way to find the next start. The byte changed at
    // size - 3 is the XOR. Such a frame passes unchanged, since the check bytes are judged later
    // by JD_nga_parser_read_message.
    const Row rows[] = {
        {"two frames in one write", {a + b}, a + b},
        {"a frame over two writes", {a.substr(0, 4), a.substr(4)}, a},
        {"junk before a frame drops the frame too", {"zz" + a}, ""},
        {"no ETX where the length says", {bad_etx + a}, ""},
        {"a length over 6000", {huge + std::string(10, 'h')}, ""},
        {"after a drop the next write starts clean", {"zz" + a, b}, b},
        {"the layer does not check XOR and sum",
         {[&] {
             std::string f = a;
             f[f.size() - 3] ^= 1;
             return f;
         }()},
         [&] {
             std::string f = a;
             f[f.size() - 3] ^= 1;
             return f;
         }()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Serial s;
        for (const std::string &w : r.writes) {
            s.send(w);
            // Running the loop after each write makes the layer handle the writes one by one.
            // Otherwise the clean frame after the junk could arrive together with it and be
            // dropped as well, and the split frame would not really arrive in two parts.
            pump_for(s.loop, 20);
        }
        pump_for(s.loop, 20);
        EXPECT_EQ(hex(s.owner.got), hex(r.expect));
    }
}
