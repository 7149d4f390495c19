// The fault link's own recognition of the link formats: what its cues and
// counts stand on. A frame cut in the wrong place would make a cue fire at
// the wrong step, or a resend count come out wrong.
#include "faultlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_io.h"

namespace {

using faultlink::Cut;
using faultlink::Frame;

struct StxRow {
    const char *name;
    std::string wire;
    std::vector<Frame::Kind> kinds;  // units cut, in order
    std::string first_payload;
};

TEST(FaultLinkCuts, StxStreamsAreCutIntoFramesControlBytesAndJunk) {
    const std::string counted =  // a counted reply whose data holds ETX
        std::string(
            "\x02"
            "C3100\x00\x03\x01\x03\x02",
            11);
    unsigned char x = 0;
    for (size_t i = 1; i < counted.size(); ++i) x ^= (unsigned char)counted[i];
    std::string counted_frame = counted + "\x03" + std::string(1, (char)(x ^ 0x03));
    std::vector<StxRow> rows = {
        {"frame", faultlink::stx_frame("58.0"), {Frame::Data}, "58.0"},
        {"ack nak eot", "\x06\x15\x04", {Frame::Ack, Frame::Nak, Frame::Eot}, ""},
        {"junk then frame", "xyz" + faultlink::stx_frame("S01"), {Frame::Junk, Frame::Data}, ""},
        {"etx in counted data", counted_frame, {Frame::Data}, counted.substr(1)},
        {"two frames, one read",
         faultlink::stx_frame("A") + "\x06" + faultlink::stx_frame("B"),
         {Frame::Data, Frame::Ack, Frame::Data},
         "A"},
    };
    for (const StxRow &r : rows) {
        SCOPED_TRACE(r.name);
        std::string buf = r.wire;
        std::vector<Frame::Kind> kinds;
        std::vector<std::string> payloads;
        Frame f;
        while (faultlink::cut_stx(buf, &f) == Cut::Frame) {
            kinds.push_back(f.kind);
            if (f.kind == Frame::Data)
                payloads.push_back(f.payload);
        }
        EXPECT_TRUE(buf.empty());
        EXPECT_EQ(kinds, r.kinds);
        if (!r.first_payload.empty()) {
            ASSERT_FALSE(payloads.empty());
            EXPECT_EQ(payloads[0], r.first_payload);
        }
    }
}

TEST(FaultLinkCuts, AFrameCutShortWaitsForTheRest) {
    std::string whole = faultlink::stx_frame("58.A040");
    std::string buf = whole.substr(0, whole.size() - 1);  // no LRC yet
    Frame f;
    EXPECT_EQ(faultlink::cut_stx(buf, &f), Cut::NeedMore);
    buf += whole.back();
    ASSERT_EQ(faultlink::cut_stx(buf, &f), Cut::Frame);
    EXPECT_EQ(f.payload, "58.A040");

    std::string nga = faultlink::nga_frame(std::string("\x72\x46\x01", 3));
    // Length low byte first, then XOR 0x35 and sum 0xB9 of the payload.
    EXPECT_EQ(faultlink::hex(nga),
              "020300724601"
              "35B903");
    buf = nga.substr(0, 4);
    EXPECT_EQ(faultlink::cut_nga(buf, &f), Cut::NeedMore);
    buf = nga + nga;
    ASSERT_EQ(faultlink::cut_nga(buf, &f), Cut::Frame);
    EXPECT_EQ(f.payload, std::string("\x72\x46\x01", 3));
    EXPECT_EQ(buf, nga);
    // A bad check byte makes the frame junk, not a frame.
    buf = nga;
    buf[6] ^= 1;
    ASSERT_EQ(faultlink::cut_nga(buf, &f), Cut::Frame);
    EXPECT_EQ(f.kind, Frame::Junk);
}

TEST(FaultLinkRules, ARuleReadsBackFromItsText) {
    faultlink::Rule r;
    r.from = faultlink::Side::Device;
    r.match = std::string("F0. \x03", 5);
    r.nth = 2;
    r.fault = faultlink::Fault::Replay;
    r.ms = 30;
    r.count = 6;
    r.replay = "%B";
    r.before = true;
    faultlink::Rule back;
    std::string why;
    ASSERT_TRUE(faultlink::rule_from_text(faultlink::rule_to_text(r), &back, &why)) << why;
    EXPECT_EQ(back.from, r.from);
    EXPECT_EQ(back.match, r.match);
    EXPECT_EQ(back.nth, 2);
    EXPECT_EQ(back.fault, r.fault);
    EXPECT_EQ(back.ms, 30);
    EXPECT_EQ(back.count, 6);
    EXPECT_EQ(back.replay, "%B");
    EXPECT_TRUE(back.before);
    EXPECT_FALSE(faultlink::rule_from_text("fault=nosuch", &back, &why));
}

}  // namespace

namespace {

// A loopback peer standing for a terminal on TCP: answers each frame it
// reads with ACK and the frame's payload reversed, framed.
struct EchoTerminal {
    int listen_fd = -1;
    uint16_t port = 0;
    std::thread t;
    std::atomic<bool> stop{false};
    EchoTerminal() {
        listen_fd = sim::common::listen_loopback(&port);
        t = std::thread([this] {
            int fd = -1;
            std::string rx;
            while (!stop) {
                if (fd < 0) {
                    fd = accept(listen_fd, nullptr, nullptr);
                    if (fd >= 0)
                        sim::common::set_nonblock(fd);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                char b[256];
                ssize_t n = read(fd, b, sizeof b);
                if (n > 0)
                    rx.append(b, (size_t)n);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                faultlink::Frame f;
                while (faultlink::cut_stx(rx, &f) == Cut::Frame) {
                    if (f.kind != Frame::Data)
                        continue;
                    std::string p(f.payload.rbegin(), f.payload.rend());
                    sim::common::write_all(fd, "\x06" + faultlink::stx_frame(p));
                }
            }
            if (fd >= 0)
                close(fd);
        });
    }
    ~EchoTerminal() {
        stop = true;
        t.join();
        close(listen_fd);
    }
};

}  // namespace

// Over TCP the link passes frames both ways, and a drop cue takes exactly
// the frame it names: the host never hears the answer to it.
TEST(FaultLinkTcp, FramesPassBothWaysAndADropTakesTheCuedFrame) {
    EchoTerminal term;
    ASSERT_GT(term.port, 0);
    std::unique_ptr<faultlink::Link> link =
        faultlink::Link::tcp(term.port, faultlink::Framing::Stx);
    ASSERT_TRUE(link);
    faultlink::Rule drop;
    drop.match = "lost";
    drop.fault = faultlink::Fault::Drop;
    link->add(drop);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(link->port());
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    for (const char *p : {"abc", "lost", "xyz"})
        sim::common::write_all(fd, faultlink::stx_frame(p));
    std::string rx;
    faultlink::until(
        [&] {
            char b[256];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                rx.append(b, (size_t)n);
            return rx.size() >= 2 * (1 + 6);  // two answers: ACK and a 6-byte frame
        },
        5000);
    close(fd);
    EXPECT_EQ(rx, "\x06" + faultlink::stx_frame("cba") + "\x06" + faultlink::stx_frame("zyx"));
    EXPECT_EQ(link->count(faultlink::Side::Host), 3u);
    EXPECT_EQ(link->count(faultlink::Side::Device, "tsol"), 0u);
    EXPECT_TRUE(link->fired(0));
}
