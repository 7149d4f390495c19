// quilvar-nogui end to end under attack, over real TLS: requests past the
// size limit, header floods, clients that never finish the TLS handshake or
// sit idle while descriptors run out, and the TLS 1.2 cipher suites offered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "tls_pipe.h"

using namespace e2e;

namespace {

constexpr size_t COMM_MAX = 32u << 20;  // the service's largest request

struct Running {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    std::string error;

    // prefix: a command the service runs under (such as prlimit).
    bool start(const std::vector<std::string> &prefix = {}) {
        pellox = std::make_unique<sim::FakePellox>();
        if (!pellox->ok()) {
            error = "fake payment server: " + pellox->error();
            return false;
        }
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                   0600);
        if (!s.start(h, {}, prefix) || !s.wait_listening(port)) {
            error = "service did not start: " + s.err();
            return false;
        }
        return true;
    }
    bool ping(const std::string &id = "ping") const {
        TlsPipe p;
        if (!p.open(port) || !p.send(stx_frame(id, "b_action=ping")))
            return false;
        auto r = p.wait_replies(1);
        return r.size() == 1 && r[0].id == id && r[0].get("verbiage") == "PONG";
    }
    // Resident memory of the service in KiB.
    long rss_kib() const {
        std::string status = read_file("/proc/" + std::to_string(s.pid) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
    }
};

// The test itself holds more sockets than the usual soft limit allows.
void raise_own_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Sends bytes in pieces, reading between them; stops at the first failed
// write (the service may close while more is on its way).
void send_reading(TlsPipe &p, const std::string &bytes, size_t piece = 256 * 1024) {
    for (size_t at = 0; at < bytes.size() && !p.closed(); at += piece) {
        if (!p.send(bytes.substr(at, piece)))
            break;
        p.read_some(1);
    }
}

// Reading 32 MiB through TLS takes seconds on a loaded machine or under a
// sanitizer, and over a minute under ASan with four busy threads a core;
// the wait ends as soon as the service closes.
void read_until_closed(TlsPipe &p) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!p.closed() && std::chrono::steady_clock::now() < until) p.read_some(200);
}

class Limits : public ::testing::Test {
  protected:
    static inline Running *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Running();
        if (!svc->start())
            fprintf(stderr, "%s\n", svc->error.c_str());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(svc->s.pid > 0) << svc->error; }
};

// A connection quiet for a few seconds has its TLS buffers given back: it
// still answers afterwards, also a request whose first half came before
// the pause and its second half after, and a pipelined pair after another.
TEST_F(Limits, QuietConnectionAnswersAfterItsBuffersWentBack) {
    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    ASSERT_TRUE(p.send(stx_frame("a", "b_action=ping")));
    ASSERT_EQ(p.wait_replies(1).size(), 1u);
    const std::string half = stx_frame("b", "b_action=ping");
    ASSERT_TRUE(p.send(half.substr(0, 7)));
    sleep(3);
    ASSERT_TRUE(p.send(half.substr(7)));
    auto r = p.wait_replies(2);
    ASSERT_EQ(r.size(), 2u) << p.got();
    EXPECT_EQ(r[1].id, "b");
    EXPECT_EQ(r[1].get("verbiage"), "PONG");
    sleep(3);
    ASSERT_TRUE(p.send(stx_frame("c", "b_action=ping") + stx_frame("d", "b_action=ping")));
    r = p.wait_replies(4);
    ASSERT_EQ(r.size(), 4u) << p.got();
    EXPECT_EQ(r[2].id, "c");
    EXPECT_EQ(r[3].id, "d");
    EXPECT_EQ(r[3].get("verbiage"), "PONG");
}

// Past 32 MiB the service cannot know where the request ends: it answers
// once and closes, so nothing of the tail (here a whole ping) is read as a
// request, in either framing. Other connections are served meanwhile.
TEST_F(Limits, OversizeRequestGetsOneTooLargeReplyAndTheConnectionCloses) {
    const std::string hidden = stx_frame("hidden", "b_action=ping");
    const std::string big_value(33u << 20, 'A');
    Pinger others(svc->port);

    TlsPipe stx;
    ASSERT_TRUE(stx.open(svc->port));
    send_reading(stx,
                 "\x02"
                 "big\x1c"
                 "b_b64data=" +
                     big_value + hidden);
    read_until_closed(stx);
    auto r = stx.replies();
    ASSERT_EQ(r.size(), 1u) << stx.got().substr(0, 300) << " closed " << stx.closed() << " err "
                            << svc->s.err().substr(0, 2000);
    EXPECT_EQ(r[0].get("verbiage"), "Request too large: over 32 MiB");
    EXPECT_TRUE(stx.closed());

    // The body is refused as soon as the head announces it.
    TlsPipe xml;
    ASSERT_TRUE(xml.open(svc->port));
    const std::string tail =
        "POST / HTTP/1.1\r\nContent-Length: 80\r\n\r\n"
        "<PelloxTrans><Trans identifier=\"h\"><b_action>ping</b_action>"
        "</Trans></PelloxTrans>";
    ASSERT_TRUE(xml.send("POST / HTTP/1.1\r\nContent-Length: " +
                         std::to_string(big_value.size() + tail.size()) + "\r\n\r\n"));
    ASSERT_TRUE(xml.wait_text("</PelloxResp>")) << xml.got();
    send_reading(xml, big_value + tail);
    read_until_closed(xml);
    EXPECT_TRUE(xml.closed());
    EXPECT_NE(xml.got().find("<verbiage>Request too large: over 32 MiB</verbiage>"),
              std::string::npos)
        << xml.got();
    EXPECT_EQ(xml.got().find("PONG"), std::string::npos);
    EXPECT_EQ(xml.got().find("</PelloxResp>"), xml.got().rfind("</PelloxResp>"))
        << "one reply only";

    others.finish();
    EXPECT_GT(others.answered, 0);
    EXPECT_EQ(others.failed, 0);
    EXPECT_TRUE(svc->ping());
}

// A frame broken off by a new STX that comes only past 32 MiB: the frame
// behind it (a whole ping, sent in the same TLS record as the bytes that
// take the first frame over the limit) is part of the refused request.
TEST_F(Limits, FrameHiddenPastTheLimitGetsOnlyTooLargeAndAClose) {
    std::string head =
        "\x02"
        "big\x1c"
        "b_b64data=";
    head.resize(COMM_MAX - 64, 'A');
    const std::string tail = std::string(128, 'B') + stx_frame("hidden", "b_action=ping");
    for (size_t piece : {size_t(256 * 1024), size_t(4u << 20)}) {
        TlsPipe p;
        ASSERT_TRUE(p.open(svc->port));
        send_reading(p, head, piece);
        if (!p.closed())
            p.send(tail);
        read_until_closed(p);
        auto r = p.replies();
        ASSERT_EQ(r.size(), 1u) << piece << ": " << p.got().substr(0, 300);
        EXPECT_EQ(r[0].get("verbiage"), "Request too large: over 32 MiB");
        EXPECT_TRUE(p.closed()) << piece;
    }
    EXPECT_TRUE(svc->ping());
}

// A head is read only up to 64 KiB and 100 header lines: a flood of tiny
// header lines is dropped with its connection (a malformed head gets no
// answer), and costs the service next to nothing.
TEST_F(Limits, HeaderFloodIsDroppedWithoutGrowingTheService) {
    std::string lines = "POST / HTTP/1.1\r\n";
    while (lines.size() < (31u << 20)) lines += "a:\r\n";
    const long idle = svc->rss_kib();
    ASSERT_GT(idle, 0);
    long peak = idle;
    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    for (size_t at = 0; at < lines.size() && !p.closed(); at += 256 * 1024) {
        if (!p.send(lines.substr(at, 256 * 1024)))
            break;
        p.read_some(1);
        peak = std::max(peak, svc->rss_kib());
    }
    read_until_closed(p);
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(p.got(), "");
    EXPECT_LT(peak - idle, 64 * 1024) << "KiB above idle";
    EXPECT_TRUE(svc->ping());
}

// Under a 1 GiB address-space limit the same flood, and one of 33 MiB
// bodies, leave the service up. (Not with AddressSanitizer, whose shadow
// memory alone is far beyond any such limit.)
TEST(LimitsUnderMemoryLimit, FloodsLeaveTheServiceUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
#else
    Running svc;
    ASSERT_TRUE(svc.start({"prlimit", "--as=1073741824", "--"})) << svc.error;
    std::string lines = "POST / HTTP/1.1\r\n";
    while (lines.size() < (31u << 20)) lines += "a:\r\n";
    for (int i = 0; i < 3; ++i) {
        TlsPipe p;
        ASSERT_TRUE(p.open(svc.port));
        send_reading(p, lines);
        TlsPipe q;
        ASSERT_TRUE(q.open(svc.port));
        send_reading(q,
                     "\x02"
                     "b\x1c" +
                         std::string(33u << 20, 'A'));
    }
    EXPECT_FALSE(svc.s.ended(false)) << svc.s.err();
    EXPECT_TRUE(svc.ping());
#endif
}

// TLS 1.2 only with forward secrecy and AEAD; TLS 1.3 as it is.
TEST_F(Limits, Tls12TakesOnlyEcdheWithAead) {
    auto hello = [&](const std::string &options) {
        std::string out;
        capture("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(svc->port) +
                    " " + options + " </dev/null 2>&1",
                &out);
        return out.find("Cipher is") != std::string::npos &&
               out.find("Cipher is (NONE)") == std::string::npos;
    };
    EXPECT_FALSE(hello("-tls1_2 -cipher AES128-SHA"));
    EXPECT_FALSE(hello("-tls1_2 -cipher AES256-GCM-SHA384"));
    EXPECT_FALSE(hello("-tls1_2 -cipher ECDHE-RSA-AES128-SHA"));
    EXPECT_TRUE(hello("-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384"));
    EXPECT_TRUE(hello("-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305"));
    EXPECT_TRUE(hello("-tls1_3"));
}

// The soft descriptor limit is raised to the hard one at start.
TEST(LimitsAtStart, SoftDescriptorLimitIsRaisedToTheHardOne) {
    Running svc;
    ASSERT_TRUE(svc.start({"prlimit", "--nofile=256:2048", "--"})) << svc.error;
    std::string limits = read_file("/proc/" + std::to_string(svc.s.pid) + "/limits");
    size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos);
    long soft = 0, hard = 0;
    sscanf(limits.c_str() + at + 14, "%ld %ld", &soft, &hard);
    EXPECT_EQ(hard, 2048);
    EXPECT_EQ(soft, 2048);
}

// With 1024 descriptors: 1000 idle TLS connections, then 1100 sockets that
// never start a handshake, do not keep a new POS out (the longest idle
// connections without a transaction make room), and the silent sockets are
// all closed once the 30 s for a handshake are over.
TEST(LimitsUnderDescriptorLimit, IdleAndSilentConnectionsDoNotKeepANewPosOut) {
    raise_own_fd_limit();
    Running svc;
    ASSERT_TRUE(svc.start({"prlimit", "--nofile=1024:1024", "--"})) << svc.error;

    std::vector<std::unique_ptr<TlsPipe>> idle(1000);
    std::atomic<int> opened{0};
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < 8; ++t)
            openers.emplace_back([&, t] {
                for (size_t i = size_t(t); i < idle.size(); i += 8) {
                    idle[i] = std::make_unique<TlsPipe>();
                    opened += idle[i]->open(svc.port);
                }
            });
        for (auto &t : openers) t.join();
    }
    EXPECT_EQ(opened, 1000);

    EXPECT_TRUE(svc.ping("after-idle"));

    // In small groups with a pause between them, so that none waits for a
    // place in the service's backlog (and starts its 30 s) long after the
    // others.
    std::vector<int> silent;
    for (int i = 0; i < 1100; ++i) {
        if (i % 32 == 0)
            usleep(20000);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "socket " << i;
        sockaddr_storage sa{};
        socklen_t len = fill_sockaddr("127.0.0.1", svc.port, &sa);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), len), 0) << "socket " << i;
        silent.push_back(fd);
    }
    const auto silent_start = std::chrono::steady_clock::now();

    EXPECT_TRUE(svc.ping("among-silent"));

    // Every silent socket ends: made room for, or out of time for its
    // handshake.
    size_t open_left = silent.size();
    std::vector<bool> ended(silent.size(), false);
    while (open_left > 0 &&
           std::chrono::steady_clock::now() - silent_start < std::chrono::seconds(45)) {
        for (size_t i = 0; i < silent.size(); ++i) {
            if (ended[i])
                continue;
            char c;
            ssize_t n = recv(silent[i], &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended[i] = true;
                open_left--;
            }
        }
        usleep(200000);
    }
    EXPECT_EQ(open_left, 0u) << "silent sockets still open after 45 s";

    for (int fd : silent) close(fd);
    EXPECT_TRUE(svc.ping("after-silent"));
}

}  // namespace
