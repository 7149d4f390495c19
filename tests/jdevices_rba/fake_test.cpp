// The fake RBA terminal itself, driven by raw bytes over loopback TCP: the
// terminal's side of the link and the model's answers. Test equipment that
// is wrong makes every driver test wrong with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fake_rba.h"

namespace {

using fakerba::Terminal;

// A bare host end of the link. It never resends, and outside ask() it acknowledges nothing by
// itself, so a test decides when an ACK goes out or stays away. After a failed connect fd is -1,
// which the tests check before going on.
struct Raw {
    int fd = -1;
    std::string rx;
    explicit Raw(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Raw() {
        if (fd >= 0)
            close(fd);
    }
    void send_bytes(const std::string &b) {
        // A failed ASSERT returns only from this function, which must be void for it; the calling
        // test goes on.
        ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
    }
    // Reads until `want` bytes are there or ms passed; answers and takes them.
    std::string take(size_t want, int ms = 2000) {
        // Bytes beyond `want` stay in rx for the next call, so an ACK and the frame right behind
        // it can be taken one after the other even when a single read brought both.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (rx.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                rx.append(buf, (size_t)n);
            }
        }
        // substr stops at the end of rx: on a timeout this is whatever came, perhaps nothing.
        // Tests use an empty take(1) as proof that the terminal kept silent.
        std::string out = rx.substr(0, want);
        rx.erase(0, out.size());
        return out;
    }
    // ACK, then the answer frame, acknowledged.
    std::string ask(const std::string &payload) {
        // rx should hold nothing at this point: a byte left from an earlier exchange would be
        // taken for the ACK.
        send_bytes(Terminal::frame(payload));
        std::string ack = take(1);
        if (ack != "\x06")
            return "no ack";
        std::string f = take(2);
        // Reads on byte by byte up to the ETX. If not even the first bytes came, the loop is
        // skipped and the result is "short".
        while (f.size() >= 1 && f.find('\x03') == std::string::npos) {
            std::string more = take(1);
            if (more.empty())
                return "no answer";
            f += more;
        }
        f += take(1);  // LRC
        send_bytes("\x06");
        // Cuts off the STX in front and the ETX and LRC behind: for "60.2" the frame is 7 bytes,
        // and substr(1, 4) gives the payload back. The LRC is not checked here.
        return f.size() >= 3 ? f.substr(1, f.size() - 3) : "short";
    }
};

TEST(FakeRba, NaksABadFrameAndSendsAnUnacknowledgedAnswerAgainUpToThreeTimes) {
    Terminal::Options o;
    // A short interval, so the three resends come well within the 2 s that each take() allows.
    o.resend_ms = 80;
    auto t = Terminal::tcp(o);
    ASSERT_NE(t, nullptr);
    Raw raw(t->port());
    ASSERT_GE(raw.fd, 0);
    std::string bad = Terminal::frame("11.");
    // The LRC is the frame's last byte; one flipped bit makes it wrong and leaves the payload as
    // it was.
    bad.back() = (char)(bad.back() ^ 1);
    raw.send_bytes(bad);
    EXPECT_EQ(raw.take(1), "\x15");
    raw.send_bytes(Terminal::frame("11."));
    EXPECT_EQ(raw.take(1), "\x06");
    std::string answer = Terminal::frame("11.00");
    // Copy 0 is the answer itself and copies 1 to 3 are its resends, since no ACK is sent for any
    // of them.
    for (int copy = 0; copy < 4; copy++) EXPECT_EQ(raw.take(answer.size()), answer) << copy;
    // 400 ms is five resend intervals, long enough for a fourth resend to show.
    EXPECT_EQ(raw.take(1, 400), "");  // given up after three resends
    std::vector<fakerba::TranscriptEntry> tr = t->transcript();
    // The bad frame, the good one, the answer and three resends. Single ACK and NAK bytes are not
    // entries.
    ASSERT_EQ(tr.size(), 6u);
    EXPECT_TRUE(tr[0].bad_lrc);
    EXPECT_EQ(tr[1].payload, "11.");
    EXPECT_FALSE(tr[2].resend);
    EXPECT_TRUE(tr[3].resend && tr[4].resend && tr[5].resend);
}

TEST(FakeRba, UnsolicitedFramesGoOutOneAtATimeEachAfterTheLastWasAcknowledged) {
    auto t = Terminal::tcp();
    ASSERT_NE(t, nullptr);
    Raw raw(t->port());
    ASSERT_GE(raw.fd, 0);
    // connect() can return before the terminal has taken the connection, so wait until it counts
    // it before giving it frames to send.
    ASSERT_TRUE(t->wait_for([&] { return t->connections() == 1; }, 2000));
    t->send_unsolicited("09.0");
    t->send_unsolicited("09.1");
    std::string first = Terminal::frame("09.0"), second = Terminal::frame("09.1");
    EXPECT_EQ(raw.take(first.size()), first);
    // The silence must be shorter than the default resend interval, or a copy of the first frame
    // would turn up here.
    EXPECT_EQ(raw.take(1, 300), "");  // the second waits for the first's ACK
    raw.send_bytes("\x06");
    EXPECT_EQ(raw.take(second.size()), second);
    raw.send_bytes("\x06");
}

// A terminal that takes its time acknowledges the frame at once and answers
// later; a message it answers at once meanwhile overtakes the slow answer.
TEST(FakeRba, AnswerDelayHoldsTheAnswerBackButNotTheAck) {
    auto t = Terminal::tcp();
    ASSERT_NE(t, nullptr);
    Raw raw(t->port());
    ASSERT_GE(raw.fd, 0);
    t->set_answer_delay(11, 800);
    raw.send_bytes(Terminal::frame("11."));
    EXPECT_EQ(raw.take(1), "\x06");
    // This exchange has to finish within the 800 ms: if the held answer came first, ask() would
    // return "11.00" in place of "60.2".
    EXPECT_EQ(raw.ask("60.4\x1D"
                      "10\x1D"
                      "1"),
              "60.2");
    std::string late = Terminal::frame("11.00");
    EXPECT_EQ(raw.take(late.size(), 5000), late);
    raw.send_bytes("\x06");
    // The delay for any id stands where an id has none of its own.
    t->set_answer_delay(11, 0);
    // -1 sets the delay for any id. Id 11 keeps its own delay of 0, so below it is answered at
    // once while the 61. answer waits.
    t->set_answer_delay(-1, 800);
    raw.send_bytes(
        Terminal::frame("61.4\x1D"
                        "10"));
    EXPECT_EQ(raw.take(1), "\x06");
    EXPECT_EQ(raw.ask("11."), "11.00");
    std::string read = Terminal::frame(
        "61.24\x1D"
        "10\x1D"
        "1");
    EXPECT_EQ(raw.take(read.size(), 5000), read);
    raw.send_bytes("\x06");
    t->clear_answer_delays();
}

TEST(FakeRba, ModelAnswersConfigurationVariablesFilesAndPrinting) {
    auto t = Terminal::tcp();
    ASSERT_NE(t, nullptr);
    Raw raw(t->port());
    ASSERT_GE(raw.fd, 0);
    // The value goes in and comes back as text, so its leading zeros must survive the read below.
    EXPECT_EQ(raw.ask("60.4\x1D"
                      "10\x1D"
                      "00012345"),
              "60.2");
    EXPECT_EQ(raw.ask("61.4\x1D"
                      "10\x1C"
                      "91\x1D"
                      "1"),
              "61.24\x1D"
              "10\x1D"
              "00012345\x1C"
              "91\x1D"
              "1\x1D"
              "0");
    EXPECT_EQ(raw.ask("61.7\x1D"
                      "7"),
              "61.4");
    // At least 22 separators make at least 23 fields.
    std::string unit = raw.ask("07.");
    EXPECT_EQ(unit.substr(0, 3), "07.");
    EXPECT_GE(std::count(unit.begin(), unit.end(), '\x1C'), 22);
    EXPECT_NE(unit.find("iSC250"), std::string::npos);
    // An escaped file in two blocks; its CRC-32 is that of the plain bytes.
    raw.send_bytes(
        Terminal::frame(std::string("62.1801000011A.TXT\x1C"
                                    "12\xFF\x20",
                                    23)));
    EXPECT_EQ(raw.take(1), "\x06");
    // The first block got only its ACK; the one answer comes after the last block. Had the first
    // block been answered too, ask() would have met that frame and returned "no ack".
    EXPECT_EQ(raw.ask("62.38020000113456789"), "62.0");
    // FF 20 in the block stands for a plain 00 byte, so the file is 3 + 7 = 10 bytes. The length
    // is given because a string built from the literal alone would end at the 00.
    EXPECT_EQ(t->state().files["A.TXT"], std::string("12\x00"
                                                     "3456789",
                                                     10));
    char crc[16];
    snprintf(crc, sizeof crc, "%08X",
             fakerba::crc32(std::string("12\x00"
                                        "3456789",
                                        10)));
    // The file was stored as A.TXT, so the lookup by name ignores case. B.TXT below was never sent
    // and gets another status.
    EXPECT_EQ(raw.ask("63.a.txt\x1C"
                      "1"),
              "63.0\x1C" + std::string(crc));
    EXPECT_EQ(raw.ask("63.B.TXT"), "63.9");
    // The well-known check value of CRC-32. The comparison above uses the fake's own crc32 on both
    // sides and could not show a wrong algorithm.
    EXPECT_EQ(fakerba::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(raw.ask("91.0RECEIPT"), "91.0");
    EXPECT_EQ(t->state().printed, (std::vector<std::string>{"RECEIPT"}));
}

}  // namespace

namespace {

// A listener standing in for the IP server the terminal dials.
struct Listener {
    // Binds to port 0, so the kernel picks a free port and getsockname reads it back. If any step
    // fails, port stays 0, which the test checks.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int accept_one(int ms) {
        // -1 when no call comes within ms, so a terminal that does not dial fails the test and
        // does not block it.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0 ? accept(fd, nullptr, nullptr) : -1;
    }
};

TEST(FakeRba, DialledInTerminalAnswersAndCallsAgainAfterTheLineDrops) {
    Listener server;
    ASSERT_NE(server.port, 0);
    Terminal::Options o;
    o.redial_ms = 50;
    auto t = Terminal::connect("127.0.0.1", server.port, o);
    // The second round can pass only if the terminal dialled again after the first round closed
    // its line.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int fd = server.accept_one(3000);
        ASSERT_GE(fd, 0);
        std::string f = Terminal::frame("11.");
        ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
        std::string want = "\x06" + Terminal::frame("11.00");
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The ACK and the answer may come in separate reads, so they are gathered until both are
        // complete or 3 s are over.
        while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            char buf[64];
            ssize_t n = poll(&p, 1, 20) > 0 ? read(fd, buf, sizeof buf) : 0;
            if (n > 0)
                got.append(buf, (size_t)n);
        }
        EXPECT_EQ(got, want);
        close(fd);  // the server drops the line; the terminal dials again
    }
    EXPECT_EQ(t->connections(), 2);
}

}  // namespace
