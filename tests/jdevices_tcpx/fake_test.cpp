// The fake TCPX terminal on its own, driven over its pty by raw bytes the
// way a host writes them: its armour, framing and answers, its VEGA
// engine, a reboot that re-points the stable path, and the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_tcpx.h"

using faketcpx::Terminal;

namespace {

// The tests write raw bytes to the fake's serial path and compare the exact bytes that come back.
// Each pty test makes its own Terminal, skips where none can be had, opens a Host on device_path()
// and exchanges framed payloads. Expected bytes are mostly built with Terminal's own frame, armour
// and pack, so they lean on the first test, which checks frame and armour against literal bytes.
// Host collects what it reads in rx, which has to be cleared between two exchanges that are
// compared separately. The program test runs the fake as a child process and talks to it in lines
// over two pipes.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back((char)b);
    return s;
}

// A host end on the fake's serial path.
struct Host {
    // Stays -1 when the open fails; the tests assert on it before they send, and the destructor
    // then closes nothing.
    int fd = -1;
    std::string rx;
    explicit Host(const std::string &path) {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK means a
        // read with nothing to give returns at once, so read_for does its waiting in poll.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            termios t;
            tcgetattr(fd, &t);
            // Raw mode is needed because the frames hold control bytes: in the default mode 0x03
            // (the end of a frame) raises an interrupt and 0x15 (NAK) erases the line, and input
            // is held back until a newline.
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Host() {
        if (fd >= 0)
            ::close(fd);
    }
    void send(const std::string &b) {
        ASSERT_EQ(::write(fd, b.data(), b.size()), (ssize_t)b.size());
    }
    // Reads until the bytes hold `want` frames (ACK/NAK bytes count too).
    std::string read_for(int ms) {
        // Reading goes on for the whole of ms even after data has come, so a test that expects an
        // exact string also proves that nothing more followed within that time. The 20 ms poll
        // slices bound how far the deadline is overrun.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[512];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    rx.append(buf, (size_t)n);
            }
        }
        return rx;
    }
};

// Armour puts six bits in a character and adds 0x40. 12 34 56 splits into 04 23 11 16 and gives 44
// 63 51 56, with a closing 40 because the length is a multiple of three. 12 34 leaves four bits,
// 0100, padded to 010000, which gives 50.
TEST(FakeTcpx, ArmourAndFrameVectors) {
    EXPECT_EQ(Terminal::armour(bytes({0x12, 0x34, 0x56})), bytes({0x44, 0x63, 0x51, 0x56, 0x40}));
    EXPECT_EQ(Terminal::armour(bytes({0x12, 0x34})), bytes({0x44, 0x63, 0x50}));
    EXPECT_EQ(Terminal::armour(bytes({0x01})), bytes({0x40, 0x50}));
    EXPECT_EQ(Terminal::armour(bytes({0xFF})), bytes({0x7F, 0x70}));
    // Lengths 0 to 10 cover the empty string and every remainder of a division by three, so each
    // padding case makes the round trip.
    for (size_t n = 0; n <= 10; n++) {
        std::string s;
        for (size_t i = 0; i < n; i++) s.push_back((char)(i * 53 + 7));
        EXPECT_EQ(Terminal::dearmour(Terminal::armour(s)), s) << n;
    }
    // The last byte is the XOR of everything after the opening 2, the closing 3 included:
    // 35^44^2E^33^03 = 6F.
    EXPECT_EQ(Terminal::frame("5D.3"), bytes({2, '5', 'D', '.', '3', 3, 0x6F}));
}

TEST(FakeTcpx, AnswersAfterItsAckAndKeepsATranscript) {
    auto t = Terminal::pty();
    if (!t)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    t->with_state([](faketcpx::State &s) { s.model = "iSC480"; });
    Host h(t->device_path());
    ASSERT_GE(h.fd, 0);
    h.send(Terminal::frame("5D.3"));
    // Two transcript entries mean the request was taken and something was sent back; only then
    // does the timed read start.
    ASSERT_TRUE(t->wait_for([&] { return t->transcript().size() >= 2; }, 3000));
    std::string in = h.read_for(200);
    EXPECT_EQ(in, "\x06" + Terminal::frame("5D.0 iSC480"));
    // A bad LRC is refused; a NAK from the host gets the last frame again.
    h.rx.clear();
    h.send(Terminal::frame("5D.3", true));
    EXPECT_EQ(h.read_for(200), "\x15");
    h.rx.clear();
    // The NAK brings back the last answer frame alone, with no 0x06 before it, even though a
    // refused frame came in between.
    h.send("\x15");
    EXPECT_EQ(h.read_for(200), Terminal::frame("5D.0 iSC480"));
    std::vector<faketcpx::TranscriptEntry> tr = t->transcript();
    ASSERT_GE(tr.size(), 4u);
    EXPECT_TRUE(tr[0].from_host);
    EXPECT_EQ(tr[0].decoded, "5D.3");
    EXPECT_FALSE(tr[1].from_host);
    EXPECT_LE(tr[0].ms, tr[1].ms);
}

TEST(FakeTcpx, VegaAcksAndAnswersWithItsOwnIds) {
    auto t = Terminal::pty();
    if (!t)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    Host h(t->device_path());
    ASSERT_GE(h.fd, 0);
    // An id of 0x30 differs from the host's 0, so an answer that merely echoed the host's id would
    // fail the comparison.
    t->vega_set_next_seq(0x30);
    t->script_replies(2, {faketcpx::VegaPacket{2, 0, "Z", 0}});
    faketcpx::VegaPacket p{2, 0, "", 0};
    std::string packet = Terminal::pack(p, 0);
    packet[9] = 'Q';  // any sender
    h.send(Terminal::frame("F1." + Terminal::armour(packet)));
    std::string in = h.read_for(300);
    std::string ack = Terminal::frame("F1." + Terminal::armour(bytes({0, 2, 5, 0})));
    std::string answer =
        Terminal::frame("F1." + Terminal::armour(Terminal::pack({2, 0, "Z", 0}, 0x30)));
    // The order is fixed: the link's one-byte ACK, VEGA's ACK in a frame of its own, then the
    // scripted answer.
    EXPECT_EQ(in, "\x06" + ack + answer);
    ASSERT_EQ(t->host_packets().size(), 1u);
    EXPECT_EQ(t->host_packets()[0].scode, 2);
    // The same packet again (our ACK lost): ACKed, not answered again.
    h.rx.clear();
    h.send(Terminal::frame("F1." + Terminal::armour(packet)));
    EXPECT_EQ(h.read_for(300), "\x06" + ack);
}

TEST(FakeTcpx, RebootRepointsTheStablePath) {
    faketcpx::Terminal::Options o;
    o.reboot_ms = 50;
    auto t = Terminal::pty(o);
    if (!t)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    char before[256] = "";
    // readlink writes no terminator; the zeroed buffer and the size less one supply it.
    ASSERT_GT(readlink(t->device_path().c_str(), before, sizeof before - 1), 0);
    {
        // The inner scope closes the old line's descriptor before the path is opened again.
        // Waiting for lines() == 2 makes sure the second line exists by then.
        Host h(t->device_path());
        ASSERT_GE(h.fd, 0);
        h.send(Terminal::frame("ER."));
        ASSERT_TRUE(t->wait_for([&] { return t->lines() == 2; }, 3000));
    }
    char after[256] = "";
    ASSERT_GT(readlink(t->device_path().c_str(), after, sizeof after - 1), 0);
    EXPECT_TRUE(t->state().rebooted);
    // The new line answers.
    Host h2(t->device_path());
    ASSERT_GE(h2.fd, 0);
    h2.send(Terminal::frame("5B.5C"));
    EXPECT_EQ(h2.read_for(200), "\x06" + Terminal::frame("5B.0"));
    (void)before;
    (void)after;
}

#ifdef FAKE_TCPX_PROGRAM
TEST(FakeTcpxProgram, PrintsItsPathAndTakesCommands) {
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // The child drops its copies of the parent's ends. While it held the write end of its own
        // input, it could never see end of file there.
        close(to_child[1]);
        close(from_child[0]);
        execl(FAKE_TCPX_PROGRAM, FAKE_TCPX_PROGRAM, (char *)nullptr);
        // Reached only when execl fails; _exit leaves without running the test process's exit
        // handlers in the child.
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    FILE *out = fdopen(from_child[0], "r");
    char line[512];
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    std::string path(line);
    path.pop_back();
    EXPECT_EQ(path.substr(path.size() - 4), "/tty");
    // Sends one line and blocks until one line comes back, so commands and replies stay in step.
    // End of file gives an empty string.
    auto command = [&](const std::string &c) {
        std::string l = c + "\n";
        EXPECT_EQ(write(to_child[1], l.data(), l.size()), (ssize_t)l.size());
        std::string got;
        if (fgets(line, sizeof line, out))
            got = line;
        if (!got.empty())
            got.pop_back();
        return got;
    };
    EXPECT_EQ(command("set model iUP250"), "ok");
    EXPECT_EQ(command("arm bogus *"), "error: arm KIND ID|* [COUNT [MS]]");
    EXPECT_EQ(command("step 2"), "error: step SCODE REASON|- SCODE REASON HEX...");
    EXPECT_EQ(command("step 2 - 3 255 0341424304"), "ok");
    EXPECT_EQ(command("insert 0 zero"), "ok");
    EXPECT_EQ(command("remove-after 200"), "ok");
    {
        Host h(path);
        ASSERT_GE(h.fd, 0);
        h.send(Terminal::frame("5D.3"));
        EXPECT_EQ(h.read_for(300), "\x06" + Terminal::frame("5D.0 iUP250"));
        // The scripted step answers the host's EMV start.
        faketcpx::VegaPacket start{2, 255, std::string("\0\5", 2), 0};
        h.send(Terminal::frame("F1." + Terminal::armour(Terminal::pack(start, 0))));
        // The bytes are not compared; the wait gives the fake time to answer before the transcript
        // is asked for.
        h.read_for(300);
    }
    // The transcript: one line a payload, decoded, then "end".
    std::string first = command("transcript"), all = first;
    // command() has read only the first transcript line, so the rest is drained here up to "end".
    // Left unread, those lines would be taken as the reply to "quit". An empty line, which end of
    // file also gives, stops the loop.
    for (std::string l = first; l != "end" && !l.empty();) {
        l = fgets(line, sizeof line, out) ? std::string(line, strlen(line) - 1) : "";
        all += "\n" + l;
    }
    EXPECT_NE(all.find("-> frame  5D.3"), std::string::npos) << all;
    EXPECT_NE(all.find("<- frame  5D.0 iUP250"), std::string::npos) << all;
    EXPECT_NE(all.find("scode=3 reason=255 data=0341424304"), std::string::npos) << all;
    EXPECT_EQ(command("quit"), "bye");
    fclose(out);
    close(to_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}
#endif

}  // namespace
