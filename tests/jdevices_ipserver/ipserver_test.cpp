// The IP server end to end on 127.0.0.1: fake terminals connect in (plain and
// over TLS), the line driver opens them on the server's thread, and device
// objects on the test's loop borrow their connections by serial number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "jdevices_engine/harness.h"
#include "jdevices_ipserver/line_driver.h"
#include "jdevices_ipserver/terminal.h"
#include "jstdlib/io.h"

namespace {

using harness::Done;
using ipt::kType;
using ipt::Terminal;
using ipt::TerminalOptions;

class IpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ipt::install_line_driver();
        jd_ipserver_set_heartbeat_interval(heartbeat_ms_);
        JD_init();
        inited_ = true;
        loop_ = J_event_create();
        char err[128] = "";
        port_ = ipt::start_on_free_port([&](uint16_t port) {
            return JD_ipserver_start(kType, port, J_NET_IPV4, err, sizeof err) == 1;
        });
        ASSERT_NE(port_, 0) << err;
    }

    void TearDown() override {
        for (JD_dev_t *d : devs_) JD_destroy(d, nullptr, nullptr);
        devs_.clear();
        deinit();
        J_event_destroy(loop_);
        ipt::remove_line_driver();
        jd_ipserver_set_heartbeat_interval(0);
        ipt::take_logs();
    }

    void deinit() {
        if (inited_)
            JD_deinit();
        inited_ = false;
    }

    JD_dev_t *make_dev(const char *serial) {
        JD_dev_t *d = JD_create(loop_, JD_CONN_IPCLIENT, kType, serial, nullptr, 0);
        devs_.push_back(d);
        return d;
    }

    void forget(JD_dev_t *d) {
        devs_.erase(std::remove(devs_.begin(), devs_.end(), d), devs_.end());
    }

    // Opens a device object for serial once the server has filed the
    // terminal (an open before that finds no terminal), and waits for the
    // open to end.
    JD_dev_t *open_filed(const char *serial, Done *done) {
        for (int i = 0; i < 500; i++) {
            JD_dev_t *d = JD_create(loop_, JD_CONN_IPCLIENT, kType, serial, nullptr, 0);
            char err[128] = "";
            int rc = JD_open(d, harness::done_cb, done, err, sizeof err);
            if (rc == JD_RESULT_SUCCESS) {
                devs_.push_back(d);
                harness::pump(loop_, [&] { return done->count() > 0; });
                return d;
            }
            EXPECT_STREQ(err, "Client not connected");
            JD_destroy(d, nullptr, nullptr);
            harness::pump_for(loop_, 10);
        }
        return nullptr;
    }

    // JD_open's immediate answer and text for a fresh device object.
    int try_open(const char *serial, Done *done, std::string *text) {
        JD_dev_t *d = make_dev(serial);
        char err[128] = "";
        int rc = JD_open(d, harness::done_cb, done, err, sizeof err);
        *text = err;
        return rc;
    }

    bool wait(const std::function<bool()> &pred, int ms = 20000) {
        return harness::pump(loop_, pred, ms);
    }

    uint64_t heartbeat_ms_ = 600000;  // none within a test unless a fixture asks
    bool inited_ = false;
    J_event_t *loop_ = nullptr;
    uint16_t port_ = 0;
    std::vector<JD_dev_t *> devs_;
};

class IpServerHeartbeatTest : public IpServerTest {
  protected:
    IpServerHeartbeatTest() { heartbeat_ms_ = 40; }
};

// --- starting listeners ------------------------------------------------------

TEST_F(IpServerTest, StartRefusalsSayWhy) {
    // A type whose driver takes terminals that connect in, but has no server.
    JD_driver_entry_t other{};
    other.create = [](JD_dev_t *) { return 1; };
    other.conns = JD_CONN_IPCLIENT;
    jd_driver_register_test(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, &other);
    struct Case {
        const char *name;
        std::function<int(char *, size_t)> start;
        const char *text;
    } cases[] = {
        {"type without IP clients",
         [](char *e, size_t n) {
             return JD_ipserver_start(JD_DEV_TYPE_INGENICO_TCPX, 0, J_NET_IPV4, e, n);
         },
         "ingenico_tcpx does not support IP Client connections"},
        {"type without a server",
         [](char *e, size_t n) {
             return JD_ipserver_start(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, 0, J_NET_IPV4, e, n);
         },
         "Internal failure: IP Server not initialized for this type"},
        {"port in use",
         [this](char *e, size_t n) { return JD_ipserver_start(kType, port_, J_NET_IPV4, e, n); },
         "Failed to bind to network"},
        {"no key",
         [](char *e, size_t n) {
             return JD_ipserver_tls_start(kType, 0, J_NET_IPV4, "", "/etc/hostname", nullptr, e, n);
         },
         "Key cannot be empty"},
        {"no certificate",
         [](char *e, size_t n) {
             return JD_ipserver_tls_start(kType, 0, J_NET_IPV4, "/etc/hostname", nullptr, nullptr,
                                          e, n);
         },
         "Cert cannot be empty"},
        {"files that hold no key and certificate",
         [](char *e, size_t n) {
             return JD_ipserver_tls_start(kType, 0, J_NET_IPV4, "/etc/hostname", "/etc/hostname",
                                          nullptr, e, n);
         },
         "Could not load cert and key files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char err[128] = "x";
        EXPECT_EQ(c.start(err, sizeof err), 0);
        EXPECT_STREQ(err, c.text);
        EXPECT_EQ(c.start(nullptr, 0), 0);  // without a buffer the text is dropped
    }
    jd_driver_register_test(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr);
}

// --- lending and giving back ------------------------------------------------

TEST_F(IpServerTest, OpenBySerialBorrowsTheConnectionUntilClosed) {
    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    Done d1;
    JD_dev_t *dev1 = open_filed("X", &d1);
    ASSERT_NE(dev1, nullptr);
    ASSERT_EQ(d1.last(), JD_RESULT_SUCCESS) << d1.last_error();
    EXPECT_EQ(t.count("OPEN"), 1);

    Done info;
    ASSERT_EQ(JD_dev_info(dev1, harness::done_cb, &info), JD_RESULT_SUCCESS);
    ASSERT_TRUE(wait([&] { return info.count() > 0; }));
    EXPECT_EQ(info.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(info.calls.back().reply, "OK info X");

    // While the first holds it, a second device object finds no terminal.
    Done d2;
    std::string text;
    EXPECT_EQ(try_open("X", &d2, &text), JD_RESULT_GENERICFAIL);
    EXPECT_EQ(text, "Client not connected");
    std::string unknown;
    EXPECT_EQ(try_open("Y", &d2, &unknown), JD_RESULT_GENERICFAIL);
    EXPECT_EQ(unknown, "Client not connected");

    // Closing gives it back: the terminal stays connected and can be
    // borrowed again.
    Done closed;
    ASSERT_EQ(JD_close(dev1, harness::done_cb, &closed), 1);
    ASSERT_TRUE(wait([&] { return closed.count() > 0; }));
    EXPECT_EQ(closed.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(t.count("CLOSE"), 1);
    Done d3;
    ASSERT_NE(open_filed("X", &d3), nullptr);
    EXPECT_EQ(d3.last(), JD_RESULT_SUCCESS) << d3.last_error();
    EXPECT_EQ(t.count("OPEN"), 2);
    EXPECT_FALSE(t.closed());
    EXPECT_EQ(t.serial_asks(), 1);  // asked once, when it connected
}

TEST_F(IpServerTest, DestroyingABorrowerGivesTheConnectionBack) {
    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    Done d1;
    JD_dev_t *dev1 = open_filed("X", &d1);
    ASSERT_NE(dev1, nullptr);
    forget(dev1);
    JD_destroy(dev1, nullptr, nullptr);
    Done d2;
    ASSERT_NE(open_filed("X", &d2), nullptr);
    EXPECT_EQ(d2.last(), JD_RESULT_SUCCESS) << d2.last_error();
    EXPECT_FALSE(t.closed());
}

TEST_F(IpServerTest, DropWhileLentEndsTheOperationAndForgetsTheTerminal) {
    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    Done d;
    JD_dev_t *dev = open_filed("X", &d);
    ASSERT_NE(dev, nullptr);
    Done op;
    ASSERT_EQ(JD_dev_signature(dev, harness::done_cb, &op), JD_RESULT_SUCCESS);
    ASSERT_TRUE(wait([&] { return t.count("HOLD") == 1; }));
    t.drop();
    ASSERT_TRUE(wait([&] { return op.count() > 0; }));
    EXPECT_EQ(op.last(), JD_RESULT_DEVICE_DISCONNECTED);
    EXPECT_EQ(op.last_error(), "Device unexpectedly disconnected");
    Done again;
    std::string text;
    EXPECT_EQ(try_open("X", &again, &text), JD_RESULT_GENERICFAIL);
    EXPECT_EQ(text, "Client not connected");
}

TEST_F(IpServerTest, TerminalWithoutSerialNumberIsDropped) {
    Terminal t;
    TerminalOptions o;
    o.serial = "";
    ASSERT_TRUE(t.connect(port_, o));
    ASSERT_TRUE(wait([&] { return t.closed(); }));
    EXPECT_EQ(t.serial_asks(), 1);
}

// Anyone can reach the port: a connection that streams bytes without ever
// naming itself is closed once it sent more than an open exchange takes,
// and a terminal that connects afterwards is served as usual.
TEST_F(IpServerTest, ConnectionStreamingBeforeItNamesItselfIsClosed) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string chunk(16384, 'A');
    size_t sent = 0;
    const size_t most = 256u << 20;
    while (sent < most) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    EXPECT_LT(sent, most) << "the connection was never closed";
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_LE(n, 0);
    close(fd);

    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    Done done;
    ASSERT_NE(open_filed("X", &done), nullptr);
    EXPECT_EQ(done.last(), JD_RESULT_SUCCESS) << done.last_error();
}

// A second connection under a filed serial number takes its place; the old
// one, which nobody can reach any more, is closed, and the replacement is
// logged as a warning.
TEST_F(IpServerTest, ReconnectUnderTheSameSerialReplacesTheOldEntry) {
    Terminal old_one, new_one;
    ASSERT_TRUE(old_one.connect(port_, TerminalOptions{}));
    Done d1;
    JD_dev_t *dev1 = open_filed("X", &d1);
    ASSERT_NE(dev1, nullptr);
    Done closed;
    ASSERT_EQ(JD_close(dev1, harness::done_cb, &closed), 1);
    ASSERT_TRUE(wait([&] { return closed.count() > 0; }));

    ASSERT_TRUE(new_one.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(wait([&] { return old_one.closed(); }));
    Done d2;
    ASSERT_NE(open_filed("X", &d2), nullptr);
    EXPECT_EQ(d2.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(new_one.count("OPEN"), 1);
    EXPECT_EQ(old_one.count("OPEN"), 1);

    deinit();
    bool warned = false;
    for (const std::string &log : ipt::take_logs())
        if (log.find("WARN") != std::string::npos &&
            log.find("serial number X connected again") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

// A terminal lent when its serial number connects again: giving the old
// connection back closes it instead of filing it over the new one.
TEST_F(IpServerTest, GivingBackAReplacedConnectionClosesIt) {
    Terminal old_one, new_one;
    ASSERT_TRUE(old_one.connect(port_, TerminalOptions{}));
    Done d1;
    JD_dev_t *dev1 = open_filed("X", &d1);
    ASSERT_NE(dev1, nullptr);
    ASSERT_TRUE(new_one.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(wait([&] { return new_one.serial_asks() == 1; }));
    Done d2;
    ASSERT_NE(open_filed("X", &d2), nullptr);  // the new one, while the old is lent
    EXPECT_EQ(new_one.count("OPEN"), 1);
    Done closed;
    ASSERT_EQ(JD_close(dev1, harness::done_cb, &closed), 1);
    ASSERT_TRUE(wait([&] { return old_one.closed(); }));
    EXPECT_FALSE(new_one.closed());
}

// --- heartbeat ------------------------------------------------------------------

TEST_F(IpServerHeartbeatTest, OpenDuringAHeartbeatWaitsForItsEnd) {
    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(wait([&] { return t.pings() > 0; }));  // heartbeats run
    t.hold_pong(true);
    ASSERT_TRUE(wait([&] { return t.held_pings() > 0; }));  // one is under way now
    Done d;
    std::string text;
    ASSERT_EQ(try_open("X", &d, &text), JD_RESULT_SUCCESS);
    harness::pump_for(loop_, 100);
    EXPECT_EQ(d.count(), 0u);
    EXPECT_EQ(t.count("OPEN"), 0);
    t.hold_pong(false);
    ASSERT_TRUE(wait([&] { return d.count() > 0; }));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(t.count("OPEN"), 1);
    // No heartbeat reaches a lent terminal.
    int lent_pings = t.pings();
    harness::pump_for(loop_, 200);
    EXPECT_EQ(t.pings(), lent_pings);
}

// The heartbeat that woke a waiting open may be followed by the next one
// before the open's loop runs: the open then waits for that one too instead
// of failing on a terminal that is there.
TEST_F(IpServerHeartbeatTest, WokenOpenWaitsAgainWhenTheNextHeartbeatCameFirst) {
    Terminal t;
    ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(wait([&] { return t.pings() > 0; }));
    t.hold_pong(true);
    ASSERT_TRUE(wait([&] { return t.held_pings() > 0; }));
    Done d;
    std::string text;
    ASSERT_EQ(try_open("X", &d, &text), JD_RESULT_SUCCESS);
    // The open's loop stands still while this heartbeat ends and the next begins.
    int held = t.pings();
    t.answer_held();
    for (int i = 0; i < 10000 && t.pings() == held; i++) usleep(2000);
    ASSERT_GT(t.pings(), held);
    harness::pump_for(loop_, 50);
    EXPECT_EQ(d.count(), 0u);
    t.hold_pong(false);
    ASSERT_TRUE(wait([&] { return d.count() > 0; }));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(t.count("OPEN"), 1);
}

// An idle terminal that drops is removed at once; the heartbeats after it
// touch nothing of it (AddressSanitizer) and go on for the others.
TEST_F(IpServerHeartbeatTest, IdleDropRemovesTheTerminalAndLaterHeartbeatsGoOn) {
    Terminal x, y;
    TerminalOptions oy;
    oy.serial = "Y";
    ASSERT_TRUE(x.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(y.connect(port_, oy));
    ASSERT_TRUE(wait([&] { return x.pings() > 0 && y.pings() > 0; }));
    x.drop();
    int y_pings = y.pings();
    ASSERT_TRUE(wait([&] { return y.pings() > y_pings + 3; }));
    Done d;
    std::string text;
    EXPECT_EQ(try_open("X", &d, &text), JD_RESULT_GENERICFAIL);
    EXPECT_EQ(text, "Client not connected");
    EXPECT_FALSE(y.closed());
}

TEST_F(IpServerHeartbeatTest, AFailedOrRefusedHeartbeatRemovesTheTerminal) {
    struct Case {
        const char *name;
        bool refuse;
        const char *pong;
    } cases[] = {
        {"terminal answers wrongly", false, "BAD"},
        // Left busy, the terminal could never be lent again.
        {"heartbeat refuses to start", true, "PONG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        TerminalOptions o;
        o.pong = c.pong;
        ipt::g_refuse_heartbeat = c.refuse;
        ASSERT_TRUE(t.connect(port_, o));
        ASSERT_TRUE(wait([&] { return t.closed(); }));
        ipt::g_refuse_heartbeat = false;
        Done d;
        std::string text;
        EXPECT_EQ(try_open("X", &d, &text), JD_RESULT_GENERICFAIL);
        EXPECT_EQ(text, "Client not connected");
    }
}

// Closing or destroying a device whose open waits for a busy terminal
// withdraws the wait: the terminal is not taken later for it, and the server
// never signals a trigger that is gone (AddressSanitizer).
TEST_F(IpServerHeartbeatTest, CloseOrDestroyWithdrawsAWaitingOpen) {
    enum How { CLOSE, DESTROY_NOW, DESTROY_CLOSING };
    for (How how : {CLOSE, DESTROY_NOW, DESTROY_CLOSING}) {
        SCOPED_TRACE(how);
        Terminal t;
        ASSERT_TRUE(t.connect(port_, TerminalOptions{}));
        ASSERT_TRUE(wait([&] { return t.pings() > 0; }));
        t.hold_pong(true);
        ASSERT_TRUE(wait([&] { return t.held_pings() > 0; }));
        Done opened;
        std::string text;
        ASSERT_EQ(try_open("X", &opened, &text), JD_RESULT_SUCCESS);
        JD_dev_t *waiting = devs_.back();
        Done ended;
        if (how == CLOSE) {
            ASSERT_EQ(JD_close(waiting, harness::done_cb, &ended), 1);
        } else {
            forget(waiting);
            JD_destroy(waiting, how == DESTROY_NOW ? nullptr : harness::done_cb, &ended);
        }
        harness::pump_for(loop_, 50);
        t.hold_pong(false);
        Done later;
        ASSERT_NE(open_filed("X", &later), nullptr);
        EXPECT_EQ(later.last(), JD_RESULT_SUCCESS) << later.last_error();
        EXPECT_EQ(opened.count(), 0u);  // the withdrawn open never calls back
        if (how != DESTROY_NOW) {
            EXPECT_EQ(ended.last(), JD_RESULT_SUCCESS);
        }
        for (JD_dev_t *d : devs_) JD_destroy(d, nullptr, nullptr);
        devs_.clear();
        t.drop();
    }
}

// --- stopping ---------------------------------------------------------------------

TEST_F(IpServerHeartbeatTest, DeinitWithLentIdleAndBusyTerminalsReturnsAndFreesAll) {
    Terminal lent, idle, busy;
    TerminalOptions oi, ob;
    oi.serial = "IDLE";
    ob.serial = "BUSY";
    ASSERT_TRUE(lent.connect(port_, TerminalOptions{}));
    ASSERT_TRUE(idle.connect(port_, oi));
    ASSERT_TRUE(busy.connect(port_, ob));
    Done d;
    JD_dev_t *borrower = open_filed("X", &d);
    ASSERT_NE(borrower, nullptr);
    ASSERT_EQ(d.last(), JD_RESULT_SUCCESS);
    ASSERT_TRUE(wait([&] { return idle.pings() > 0 && busy.pings() > 0; }));
    busy.hold_pong(true);
    ASSERT_TRUE(wait([&] { return busy.held_pings() > 0; }));
    Done waited;
    std::string text;
    ASSERT_EQ(try_open("BUSY", &waited, &text), JD_RESULT_SUCCESS);

    auto stopped = std::async(std::launch::async, [this] { deinit(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The server's terminals were let go; the lent one stays with its borrower.
    ASSERT_TRUE(wait([&] { return idle.closed() && busy.closed(); }));
    EXPECT_FALSE(lent.closed());
    // The waiting open learns that its terminal is gone.
    ASSERT_TRUE(wait([&] { return waited.count() > 0; }));
    EXPECT_EQ(waited.last(), JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(waited.last_error(), "Could not find usable device connection");
    // With no server left, giving the connection back frees it.
    forget(borrower);
    JD_destroy(borrower, nullptr, nullptr);
    ASSERT_TRUE(wait([&] { return lent.closed(); }));
}

// --- TLS ----------------------------------------------------------------------------

// Certificates made with openssl req: a server identity, a CA whose directory
// the server trusts, a terminal certificate it signed, and one from another CA.
class IpServerTlsTest : public IpServerTest {
  protected:
    static void SetUpTestSuite() {
        char t[] = "/tmp/qvipsXXXXXX";
        dir_ = mkdtemp(t);
        std::string d = dir_;
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string cmd = "set -e; cd '" + d +
                          "'; mkdir cadir;"
                          "openssl req -x509 " +
                          ec +
                          " -keyout server.key -out server.pem -subj /CN=server -days 2;"
                          "openssl req -x509 " +
                          ec +
                          " -keyout ca.key -out ca.pem -subj /CN=TestCA -days 2;"
                          "openssl req -x509 " +
                          ec +
                          " -keyout other.key -out other.pem -subj /CN=OtherCA -days 2;"
                          "openssl req " +
                          ec +
                          " -keyout term.key -out term.csr -subj /CN=terminal;"
                          "openssl x509 -req -in term.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                          "-out term.pem -days 2;"
                          "openssl req " +
                          ec +
                          " -keyout rogue.key -out rogue.csr -subj /CN=rogue;"
                          "openssl x509 -req -in rogue.csr -CA other.pem -CAkey other.key "
                          "-CAcreateserial -out rogue.pem -days 2;"
                          "cp ca.pem cadir/; openssl rehash cadir";
        ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void SetUp() override {
        IpServerTest::SetUp();
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
    }

    std::string file(const char *name) { return dir_ + "/" + name; }

    // A TLS listener on a port of its own; ca_dir may be empty.
    uint16_t tls_listener(const std::string &ca_dir) {
        char err[160] = "";
        uint16_t port = ipt::start_on_free_port([&](uint16_t p) {
            return JD_ipserver_tls_start(kType, p, J_NET_IPV4, file("server.key").c_str(),
                                         file("server.pem").c_str(), ca_dir.c_str(), err,
                                         sizeof err) == 1;
        });
        EXPECT_NE(port, 0) << err;
        return port;
    }

    TerminalOptions tls_terminal(const char *identity) {
        TerminalOptions o;
        o.tls = true;
        if (identity) {
            o.cert_file = file((std::string(identity) + ".pem").c_str());
            o.key_file = file((std::string(identity) + ".key").c_str());
        }
        return o;
    }

    static std::string dir_;
    static bool ok_;
};
std::string IpServerTlsTest::dir_;
bool IpServerTlsTest::ok_ = false;

TEST_F(IpServerTlsTest, TerminalOverTlsIsOpenedBySerial) {
    uint16_t port = tls_listener("");
    Terminal t;
    ASSERT_TRUE(t.connect(port, tls_terminal(nullptr)));
    Done d;
    ASSERT_NE(open_filed("X", &d), nullptr);
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(t.count("OPEN"), 1);
}

TEST_F(IpServerTlsTest, WithACaDirectoryOnlyTerminalsItSignedAreServed) {
    uint16_t port = tls_listener(file("cadir"));
    struct Case {
        const char *identity;
        bool served;
    } cases[] = {{nullptr, false}, {"rogue", false}, {"term", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identity ? c.identity : "no certificate");
        Terminal t;
        bool connected = t.connect(port, tls_terminal(c.identity));
        if (c.served) {
            ASSERT_TRUE(connected);
            Done d;
            JD_dev_t *dev = open_filed("X", &d);
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
        } else {
            // Refused in the handshake: closed before any request.
            if (connected) {
                ASSERT_TRUE(wait([&] { return t.closed(); }));
            }
            EXPECT_EQ(t.serial_asks(), 0);
        }
    }
    char err[160] = "";
    EXPECT_EQ(
        JD_ipserver_tls_start(kType, 0, J_NET_IPV4, file("server.key").c_str(),
                              file("server.pem").c_str(), file("missing").c_str(), err, sizeof err),
        0);
    EXPECT_EQ(std::string(err).rfind("Failed to set CA trust dir: ", 0), 0u) << err;
}

}  // namespace
