// Serial objects on a pseudo-terminal: the test holds the master side.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "io_fixture.h"

using namespace iotest;

namespace {

// Owns both ends of the pseudo-terminal. An end set to -1 is already closed, so a test that closes
// one itself must also set the field to -1; otherwise the destructor closes that number a second
// time, when it may belong to another descriptor.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256];
        termios raw;
        cfmakeraw(&raw);
        // A fatal ASSERT_* returns from its function, which a constructor does not allow, so a
        // failure is recorded here and the test goes on.
        EXPECT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
        path = name;
        // Non-blocking, so that drain() ends when nothing is waiting instead of hanging inside a
        // run_until condition.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // Takes what has arrived so far, possibly nothing. End of file and any read error, "nothing
    // yet" included, end the loop alike, so callers add up the results of several calls.
    std::string drain() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
};

struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

TEST(Serial, BytesBothWaysAndClosingThePeerDisconnects) {
    Pty pty;
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_serial_create(&io, pty.path.c_str(), 115200, 0, 0, 0), J_IO_OK);
    // The object holds its own descriptor; ours would keep the line up.
    close(pty.slave);
    pty.slave = -1;
    Loop loop;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, io, Owner::cb, &o), 0);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_CONNECTED); }));
    // The literal is split after "\x02" because a hex escape takes every hex digit that follows
    // and would swallow the "00".
    const std::string frame =
        "\x02"
        "00.0000\x03\x01" +
        pattern(3000);
    ASSERT_EQ(write(pty.master, frame.data(), frame.size()), ssize_t(frame.size()));
    ASSERT_TRUE(run_until(loop.l, [&] { return o.got.bytes.size() >= frame.size(); }));
    EXPECT_EQ(o.text(), frame) << "raw mode: no byte changed, none eaten";

    // With output processing on, the LF would come out as CR LF: five bytes instead of four.
    ASSERT_EQ(J_io_write(io, "\x06\r\n\x11", 4), 0);
    std::string back;
    ASSERT_TRUE(run_until(loop.l, [&] {
        back += pty.drain();
        return back.size() >= 4;
    }));
    EXPECT_EQ(back, "\x06\r\n\x11");

    close(pty.master);
    pty.master = -1;
    // Either event ends the wait, so an error shows up at once through the next check rather than
    // as a timeout.
    ASSERT_TRUE(
        run_until(loop.l, [&] { return o.saw(J_EVENT_DISCONNECTED) || o.saw(J_EVENT_ERROR); }));
    EXPECT_EQ(o.events.back(), J_EVENT_DISCONNECTED) << o.error;
    J_io_destroy(io);
}

// A Linux pty forces 8 data bits without parity and keeps no CRTSCTS, so
// only stop bits, software flow control, speed and raw mode show here.
TEST(Serial, ModeBitsSetTheLine) {
    struct Case {
        int flow, mode;
        bool two_stop, xon;
    };
    const Case cases[] = {
        {J_SERIAL_FLOW_NONE, J_SERIAL_8N1, false, false},
        {J_SERIAL_FLOW_NONE, J_SERIAL_7E1, false, false},
        {J_SERIAL_FLOW_RTSCTS, J_SERIAL_7_BITS | J_SERIAL_PARITY_ODD, false, false},
        {J_SERIAL_FLOW_XONXOFF, J_SERIAL_2_STOP_BITS, true, true},  // 8N2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Pty pty;
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_serial_create(&io, pty.path.c_str(), 9600, c.flow, c.mode, 0), J_IO_OK);
        // Line settings belong to the terminal, not to a descriptor, so the test's own slave end
        // shows what the object set through its descriptor.
        termios t;
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.two_stop);
        EXPECT_EQ(bool(t.c_iflag & IXON), c.xon);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_oflag & OPOST);
        J_io_destroy(io);
    }
}

TEST(Serial, CreateRefusesWhatItCannotHonour) {
    Pty pty;
    struct Case {
        const char *path;
        int baud, flow, mode, expect;
    };
    const std::string p = pty.path;
    // Each row spoils one argument. A baud of 0 is an invalid argument, while 12345, a positive
    // rate without a termios constant, is a configuration error.
    const Case cases[] = {
        {"/dev/nonexistent-tty", 9600, 0, 0, J_IO_ERR_NOTFOUND},
        {"/dev/null", 9600, 0, 0, J_IO_ERR_CONFIG},  // not a terminal
        {p.c_str(), 0, 0, 0, J_IO_ERR_INVALID},
        {p.c_str(), 12345, 0, 0, J_IO_ERR_CONFIG},
        {p.c_str(), 9600, 3, 0, J_IO_ERR_CONFIG},
        {p.c_str(), 9600, 0, 0x30, J_IO_ERR_CONFIG},  // parity 3
        {p.c_str(), 9600, 0, 0x05, J_IO_ERR_CONFIG},  // data bits code 5
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.baud));
        // Starts as a non-null junk pointer, so the null check below proves that a refused create
        // clears it.
        J_io_t *io = reinterpret_cast<J_io_t *>(1);
        EXPECT_EQ(J_io_serial_create(&io, c.path, c.baud, c.flow, c.mode, 0), c.expect);
        EXPECT_EQ(io, nullptr);
    }
}

}  // namespace
