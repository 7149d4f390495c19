// The engine and the framed link against a fake terminal on a pseudo-terminal
// and on loopback TCP: opening, resends, NAKs, bad frames, disconnects,
// reboot and reconnection, cancel, close and destruction.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "harness.h"
#include "jstdlib/io.h"
#include "linkpeer.h"

using harness::Done;
using harness::kTestType;
using linkpeer::Peer;

namespace {

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        JD_init();
        harness::install_test_driver();
        loop = J_event_create();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
        peer.reset();
        J_event_destroy(loop);
        harness::remove_test_driver();
        JD_deinit();
    }

    void start_tcp() {
        peer = Peer::tcp();
        ASSERT_NE(peer, nullptr);
        dev = JD_create(loop, JD_CONN_IP, kTestType, peer->address().c_str(), nullptr, 0);
        ASSERT_NE(dev, nullptr);
    }
    void start_pty() {
        peer = Peer::pty();
        ASSERT_NE(peer, nullptr);
        dev = JD_create(loop, JD_CONN_SERIAL, kTestType, peer->device_path().c_str(), nullptr, 0);
        ASSERT_NE(dev, nullptr);
    }
    void open_ok() {
        Done d;
        char err[128] = "";
        ASSERT_EQ(JD_open(dev, harness::done_cb, &d, err, sizeof err), 1) << err;
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        ASSERT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    }
    // Runs one info operation to its end.
    Done info() {
        Done d;
        EXPECT_EQ(JD_dev_info(dev, harness::done_cb, &d), 1);
        EXPECT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        return d;
    }

    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<Peer> peer;
};

TEST_F(LinkTest, OpenCallsBackOnceOnEitherTransportAndRefusesASecondOpen) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
        if (tcp)
            start_tcp();
        else
            start_pty();
        Done d;
        ASSERT_EQ(JD_open(dev, harness::done_cb, &d, nullptr, 0), 1);
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        harness::pump_for(loop, 100);
        ASSERT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
        EXPECT_EQ(peer->frames_seen("OPEN"), 1);

        Done d2;
        char err[64] = "";
        EXPECT_EQ(JD_open(dev, harness::done_cb, &d2, err, sizeof err), JD_RESULT_ALREADYOPEN);
        EXPECT_STREQ(err, "Device is already open");
        EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
        harness::pump_for(loop, 50);
        EXPECT_EQ(d2.count(), 0u);
    }
}

TEST_F(LinkTest, SecondOpenWhileConnectingIsRefusedAndTheFirstStillCompletes) {
    start_tcp();
    Done first, second;
    ASSERT_EQ(JD_open(dev, harness::done_cb, &first, nullptr, 0), 1);
    char err[64] = "";
    EXPECT_EQ(JD_open(dev, harness::done_cb, &second, err, sizeof err), JD_RESULT_ALREADYOPEN);
    EXPECT_STREQ(err, "Device already connected");
    ASSERT_TRUE(harness::pump(loop, [&] { return first.count() > 0; }));
    harness::pump_for(loop, 100);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(first.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(LinkTest, SilentPeerGetsTheFrameFourTimesThenTheOperationTimesOut) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &, const std::string &) {});
    dev->fan->resend_interval = 30;
    harness::g_timeout_ms = 600;
    Done d = info();
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT);
    EXPECT_EQ(d.last_error(), "timeout");
    harness::pump_for(loop, 150);
    EXPECT_EQ(peer->frames_seen("INFO"), 4);
    EXPECT_GE(harness::g_stats.cleanups, 1);
}

TEST_F(LinkTest, NakIsAnsweredAtOnceAndDoesNotUseUpTheResends) {
    start_tcp();
    open_ok();
    // Far longer than the test: every copy the peer sees answers a NAK.
    dev->fan->resend_interval = 60000;
    int naks_left = 5;
    peer->on_frame([&naks_left](Peer &p, const std::string &payload) {
        if (payload == "INFO" && naks_left-- > 0) {
            p.send_nak();
            return;
        }
        p.send_ack();
        p.send_frame("OK " + payload);
    });
    Done d = info();
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(peer->frames_seen("INFO"), 6);
}

// NAKs are not counted, so a terminal that refuses every copy is stopped only
// by the operation's own time limit.
TEST_F(LinkTest, NakStormEndsWithTheOperationTimeout) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &payload) {
        if (payload == "INFO")
            p.send_nak();
    });
    harness::g_timeout_ms = 300;
    Done d = info();
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT);
    int copies = peer->frames_seen("INFO");
    EXPECT_GT(copies, 4);
    harness::pump_for(loop, 100);
    EXPECT_LE(peer->frames_seen("INFO"), copies + 1);  // the storm ended with the operation
}

// A driver that reads the bytes itself (own framing) but leaves them unread
// while a terminal streams: the engine's read path keeps at most 1 MiB of
// them for it, however much comes.
TEST_F(LinkTest, BytesADriverLeavesUnreadAreBoundedInTheReadPath) {
    start_tcp();
    open_ok();
    dev->messaging_type = JD_MESSAGING_NONE;  // a driver of its own framing, reading nothing now
    const std::string chunk(64 * 1024, 'x');
    size_t most = 0;
    for (int i = 0; i < 64; i++) {
        peer->send_raw(chunk);
        harness::pump_for(loop, 5);
        most = std::max(most, J_parser_len(dev->read_parser));
    }
    harness::pump_for(loop, 200);
    most = std::max(most, J_parser_len(dev->read_parser));
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, (1u << 20) + 256 * 1024);
    dev->messaging_type = JD_MESSAGING_FRAMED;
}

TEST_F(LinkTest, FrameWithBadLrcIsAnsweredWithNakAndNotHandedOn) {
    start_pty();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame("OK corrupted " + payload, true);
    });
    int naks_before = peer->naks_received();
    Done d;
    ASSERT_EQ(JD_dev_info(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return peer->naks_received() > naks_before; }));
    EXPECT_EQ(d.count(), 0u);
    peer->send_frame("OK INFO");
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(d.calls.back().reply, "OK INFO");
}

TEST_F(LinkTest, PeerClosingMidOperationEndsItAsDisconnected) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &) {
        p.send_ack();
        p.drop_connection();
    });
    Done d = info();
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_DEVICE_DISCONNECTED);
    EXPECT_EQ(d.last_error(), "Device unexpectedly disconnected");
    EXPECT_EQ(JD_dev_info(dev, harness::done_cb, &d), JD_RESULT_NOTOPEN);
}

// Tests run side by side: a paused fake terminal keeps its port, or the
// kernel could give it to another test's terminal or connection meanwhile
// and the device would reconnect to a stranger.
TEST(LinkPeer, PausedPeerRefusesConnectionsButKeepsItsPort) {
    std::unique_ptr<Peer> peer = Peer::tcp();
    ASSERT_NE(peer, nullptr);
    peer->pause_listening(60000);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer->port());
    bool refused = false;
    for (int i = 0; i < 200 && !refused; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        refused = connect(fd, (sockaddr *)&a, sizeof a) != 0 && errno == ECONNREFUSED;
        close(fd);
        if (!refused)
            usleep(10000);
    }
    EXPECT_TRUE(refused);
    int other = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(bind(other, (sockaddr *)&a, sizeof a), 0);
    close(other);
}

// The terminal acknowledges the reboot, drops the line and is unreachable
// for a while; the device keeps trying and the reboot ends once it is back.
TEST_F(LinkTest, RebootReconnectsWhenThePeerComesBack) {
    start_tcp();
    open_ok();
    dev->retry_interval = 50;
    dev->max_attempts = 40;
    dev->keep_retrying = true;
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame("OK " + payload);
        if (payload == "REBOOT") {
            p.pause_listening(200);
            p.drop_connection();
        }
    });
    Done d;
    ASSERT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(
        loop, [&] { return d.count() > 0; }, 8000));
    harness::pump_for(loop, 100);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(peer->connections(), 2);
    EXPECT_EQ(peer->frames_seen("OPEN"), 2);
    EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
}

// A reboot slot may have nothing to say to the terminal (it restarts on a
// line signal, say): the engine still drops the line, reconnects and reopens,
// also when the terminal drops the line itself before the engine gets to it.
TEST_F(LinkTest, RebootWhoseSlotLeavesNoMachineStillReconnects) {
    for (bool line_drops_first : {false, true}) {
        SCOPED_TRACE(line_drops_first);
        start_tcp();
        open_ok();
        dev->retry_interval = 30;
        dev->max_attempts = 20;
        dev->keep_retrying = true;
        dev->ops.reboot = [](JD_dev_t *) { return (int)JD_RESULT_SUCCESS; };
        Done d;
        ASSERT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), 1);
        if (line_drops_first)
            JD_event_cb(loop, J_EVENT_DISCONNECTED, dev->io, dev);
        ASSERT_TRUE(harness::pump(
            loop, [&] { return d.count() > 0; }, 5000));
        harness::pump_for(loop, 50);
        EXPECT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
        EXPECT_EQ(peer->connections(), 2);
        EXPECT_EQ(peer->frames_seen("OPEN"), 2);
        EXPECT_EQ(JD_isop_running(dev), 0);
        JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
    }
}

TEST_F(LinkTest, ReconnectGivesUpAfterMaximumPlusOneAttempts) {
    start_tcp();
    open_ok();
    dev->retry_interval = 20;
    dev->max_attempts = 3;
    dev->keep_retrying = true;
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame("OK " + payload);
        if (payload == "REBOOT") {
            p.set_accept_and_drop(true);
            p.drop_connection();
        }
    });
    Done d;
    ASSERT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(
        loop, [&] { return d.count() > 0; }, 8000));
    harness::pump_for(loop, 100);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT);
    EXPECT_EQ(d.last_error().rfind("Reconnect timeout", 0), 0u) << d.last_error();
    EXPECT_EQ(peer->connections(), 1 + 4);
    ASSERT_FALSE(harness::g_stats.opdone.empty());
    EXPECT_EQ(harness::g_stats.opdone.back(), JD_OPDONE_RECONNECT_TIMEOUT);
}

TEST_F(LinkTest, ReadFromTheTerminalEndsADelayEarly) {
    start_tcp();
    open_ok();
    Done d;
    ASSERT_EQ(JD_dev_signature(dev, harness::done_cb, &d), 1);
    harness::pump_for(loop, 50);
    peer->send_frame("EVENT");
    ASSERT_TRUE(harness::pump(
        loop, [&] { return d.count() > 0; }, 3000));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(d.calls.back().reply, "interrupted");
}

TEST_F(LinkTest, TimeoutKeepsTheDriversOwnResult) {
    start_tcp();
    open_ok();
    harness::g_timeout_ms = 50;
    Done d;
    ASSERT_EQ(JD_dev_remove_card(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    EXPECT_EQ(d.last(), JD_RESULT_DECLINE);
    EXPECT_EQ(d.last_error(), "timeout");
}

// An operation after which the terminal restarts by itself: the engine
// waits for the drop, reconnects, reopens and runs the rest of the operation.
TEST_F(LinkTest, AutoRebootOperationFinishesOnTheNewConnection) {
    start_tcp();
    open_ok();
    dev->retry_interval = 30;
    dev->max_attempts = 20;
    dev->keep_retrying = true;
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame("OK " + payload);
        if (payload == "LOAD")
            p.drop_connection();
    });
    Done d;
    ASSERT_EQ(JD_dev_load(dev, 1, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(
        loop, [&] { return d.count() > 0; }, 8000));
    harness::pump_for(loop, 50);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(d.calls.back().reply, "OK RESUME");
    EXPECT_EQ(peer->frames(), (std::vector<std::string>{"OPEN", "LOAD", "OPEN", "RESUME"}));
    EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
}

TEST_F(LinkTest, AutoRebootOperationThatFailsEndsAtOnceWithItsFailure) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame(payload == "LOAD" ? "ERR LOAD" : "OK " + payload);
    });
    Done d;
    ASSERT_EQ(JD_dev_load(dev, 1, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    harness::pump_for(loop, 100);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(peer->connections(), 1);
    EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
}

// A cancel while the terminal is unreachable ends the reboot as cancelled
// at the next attempt, rather than after every attempt as a timeout.
TEST_F(LinkTest, CancelDuringReconnectEndsAsCanceled) {
    start_tcp();
    open_ok();
    dev->retry_interval = 50;
    dev->max_attempts = 1000;
    dev->keep_retrying = true;
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        p.send_frame("OK " + payload);
        if (payload == "REBOOT") {
            p.pause_listening(600000);
            p.drop_connection();
        }
    });
    Done d;
    ASSERT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return !dev->open && dev->rebooting; }));
    harness::pump_for(loop, 120);
    ASSERT_EQ(JD_cancel(dev), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    harness::pump_for(loop, 100);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_CANCEL);
    EXPECT_EQ(d.last_error(), "Reboot canceled");
    ASSERT_FALSE(harness::g_stats.opdone.empty());
    EXPECT_EQ(harness::g_stats.opdone.back(), JD_OPDONE_RECONNECT_CANCELED);
    EXPECT_EQ(JD_isop_running(dev), 0);
}

// A reboot that stops before its reconnection finished ends as CANCEL; keep
// retrying tells a cancel ("Reboot canceled") from a failure ("Reboot
// failed", which keeps an error text already there) in the text and the
// operation-done reason.
TEST_F(LinkTest, StoppedRebootIsCanceledOrFailedByKeepRetrying) {
    struct Row {
        const char *name;
        bool keep_retrying;
        bool refuse;  // the terminal refuses the reconnection, no cancel
        const char *error;
        int reason;
    } rows[] = {
        {"cancel, keeps retrying", true, false, "Reboot canceled", JD_OPDONE_RECONNECT_CANCELED},
        {"cancel, does not keep retrying", false, false, "Reboot failed",
         JD_OPDONE_RECONNECT_FAILED},
        {"refused, does not keep retrying", false, true, "cannot connect",
         JD_OPDONE_RECONNECT_FAILED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start_tcp();
        open_ok();
        dev->retry_interval = r.refuse ? 20 : 300;
        dev->max_attempts = 50;
        dev->keep_retrying = r.keep_retrying;
        peer->on_frame([&r](Peer &p, const std::string &payload) {
            p.send_ack();
            p.send_frame("OK " + payload);
            if (payload == "REBOOT") {
                if (r.refuse)
                    p.pause_listening(600000);
                p.drop_connection();
            }
        });
        Done d;
        ASSERT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), 1);
        if (!r.refuse) {
            // In the reconnect wait; the next attempt connects and opens.
            ASSERT_TRUE(harness::pump(loop, [&] { return !dev->open && dev->rebooting; }));
            ASSERT_EQ(JD_cancel(dev), 1);
        }
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        harness::pump_for(loop, 50);
        EXPECT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), JD_RESULT_CANCEL);
        EXPECT_EQ(d.last_error().rfind(r.error, 0), 0u) << d.last_error();
        ASSERT_FALSE(harness::g_stats.opdone.empty());
        EXPECT_EQ(harness::g_stats.opdone.back(), r.reason);
        EXPECT_EQ(JD_isop_running(dev), 0);
        JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
    }
}

// Cancel at different points of an operation whose answer never comes: one
// CANCEL completion each time, and the device then runs the next one.
TEST_F(LinkTest, CancelEndsTheOperationOnceAndTheNextOneRuns) {
    start_tcp();
    open_ok();
    std::atomic<bool> answer{false};
    peer->on_frame([&answer](Peer &p, const std::string &payload) {
        p.send_ack();
        if (payload != "INFO" || answer)
            p.send_frame("OK " + payload);
    });
    for (int delay_ms : {0, 2, 10, 50, 200}) {
        SCOPED_TRACE(delay_ms);
        answer = false;
        int cleanups = harness::g_stats.cleanups;
        Done d;
        ASSERT_EQ(JD_dev_info(dev, harness::done_cb, &d), 1);
        if (delay_ms)
            harness::pump_for(loop, delay_ms);
        ASSERT_EQ(JD_cancel(dev), 1);
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        harness::pump_for(loop, 50);
        EXPECT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), JD_RESULT_CANCEL);
        EXPECT_EQ(d.last_error(), "Cancel");
        EXPECT_EQ(harness::g_stats.cleanups, cleanups + 1);

        answer = true;
        Done next = info();
        EXPECT_EQ(next.last(), JD_RESULT_SUCCESS);
        EXPECT_EQ(next.count(), 1u);
    }
}

// A cancel and a run of the machine in one loop turn (a read that lands
// between the caller's cancel and the reset it queues): either the machine
// is reset (its cleanup ran, CANCEL) or it ended first and the operation
// ends with the machine's own result; never CANCEL without the cleanup.
TEST_F(LinkTest, CancelMeetingTheMachinesEndNeverReportsCancelWithoutCleanup) {
    start_tcp();
    open_ok();
    struct Case {
        const char *name;
        bool run_first;  // the run is queued before the cancel
        JD_result_t result;
        int cleanups;
        const char *error, *reply;
    };
    const Case cases[] = {
        {"run before the cancel", true, JD_RESULT_SUCCESS, 0, "", "finished"},
        {"run after the cancel", false, JD_RESULT_CANCEL, 1, "Cancel", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Done d;
        ASSERT_EQ(JD_dev_loas(dev, harness::done_cb, &d), 1);
        ASSERT_TRUE(harness::pump(loop, [] { return harness::g_stats.runs == 1; }));
        int cleanups = harness::g_stats.cleanups;
        if (c.run_first)
            JD_enqueue_run_sm(dev);
        ASSERT_EQ(JD_cancel(dev), 1);
        if (!c.run_first)
            JD_enqueue_run_sm(dev);
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        harness::pump_for(loop, 50);
        EXPECT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), c.result) << JD_result_to_str(d.last());
        EXPECT_EQ(harness::g_stats.cleanups - cleanups, c.cleanups);
        EXPECT_EQ(d.last_error(), c.error);
        EXPECT_EQ(d.calls.back().reply, c.reply);
        EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
    }
}

// A cleanup that waits for the terminal (here: "STOP" and its answer) runs
// to its end however often the caller cancels meanwhile.
// A machine that failed runs the cleanup that puts the terminal back
// ("STOP", waiting for its answer); a cancel that comes meanwhile waits for
// it, and the operation ends with the machine's own failure.
TEST_F(LinkTest, CancelWhileAFailedMachinesCleanupWaitsLetsItEnd) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        if (payload == "SWIPE")
            p.send_frame("NO SWIPE");
        else if (payload != "STOP")
            p.send_frame("OK " + payload);
    });
    int acks = harness::g_stats.stop_acks;
    Done d;
    ASSERT_EQ(JD_dev_nonfinancial_swipe(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return peer->frames_seen("STOP") == 1; }));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(JD_cancel(dev), 1);
        harness::pump_for(loop, 20);
    }
    EXPECT_EQ(d.count(), 0u) << "the cleanup was ended before its answer";
    peer->send_frame("OK STOP");
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    harness::pump_for(loop, 50);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_DEVICE_ERROR) << JD_result_to_str(d.last());
    EXPECT_EQ(d.last_error(), "unexpected reply NO SWIPE");
    EXPECT_EQ(harness::g_stats.stop_acks, acks + 1);
    EXPECT_EQ(peer->frames_seen("STOP"), 1);
    EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
}

TEST_F(LinkTest, SecondCancelWhileTheCleanupWaitsChangesNothing) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
        if (tcp)
            start_tcp();
        else
            start_pty();
        open_ok();
        peer->on_frame([](Peer &p, const std::string &payload) {
            p.send_ack();
            if (payload != "SWIPE" && payload != "STOP")
                p.send_frame("OK " + payload);
        });
        int acks = harness::g_stats.stop_acks;
        int cleanups_before = harness::g_stats.cleanups;
        Done d;
        ASSERT_EQ(JD_dev_nonfinancial_swipe(dev, harness::done_cb, &d), 1);
        ASSERT_TRUE(harness::pump(loop, [&] { return peer->frames_seen("SWIPE") == 1; }));
        ASSERT_EQ(JD_cancel(dev), 1);
        ASSERT_TRUE(harness::pump(loop, [&] { return peer->frames_seen("STOP") == 1; }));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(JD_cancel(dev), 1);
            harness::pump_for(loop, 20);
        }
        EXPECT_EQ(d.count(), 0u) << "the cleanup was ended before its answer";
        peer->send_frame("OK STOP");
        ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
        harness::pump_for(loop, 50);
        EXPECT_EQ(d.count(), 1u);
        EXPECT_EQ(d.last(), JD_RESULT_CANCEL);
        EXPECT_EQ(d.last_error(), "Cancel");
        EXPECT_EQ(harness::g_stats.stop_acks, acks + 1);
        EXPECT_EQ(harness::g_stats.cleanups, cleanups_before);
        EXPECT_EQ(peer->frames_seen("STOP"), 1);
        EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
    }
}

TEST_F(LinkTest, DestroyWithQueuedWorkLeavesNothingBehind) {
    start_tcp();
    open_ok();
    Done d;
    ASSERT_EQ(JD_dev_info(dev, harness::done_cb, &d), 1);
    JD_destroy(dev, nullptr, nullptr);  // the info run and its completion are still queued
    dev = nullptr;
    harness::pump_for(loop, 100);
    EXPECT_EQ(d.count(), 0u);
    EXPECT_EQ(harness::g_stats.destroys, 1);
}

TEST_F(LinkTest, DestroyDuringAnOperationClosesAndCallsOnlyTheDestroyCallback) {
    start_tcp();
    open_ok();
    peer->on_frame([](Peer &p, const std::string &payload) {
        p.send_ack();
        if (payload != "INFO")
            p.send_frame("OK " + payload);
    });
    Done op, destroyed;
    ASSERT_EQ(JD_dev_info(dev, harness::done_cb, &op), 1);
    harness::pump_for(loop, 20);
    ASSERT_EQ(JD_destroy(dev, harness::done_cb, &destroyed), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return destroyed.count() > 0; }));
    dev = nullptr;
    harness::pump_for(loop, 50);
    EXPECT_EQ(destroyed.count(), 1u);
    EXPECT_EQ(destroyed.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(op.count(), 0u);
    EXPECT_EQ(peer->frames_seen("CLOSE"), 1);
    EXPECT_EQ(harness::g_stats.destroys, 1);
}

// The time limit or the line going down can land in the same loop pass as a
// close, before the close gets to end the operation: the close still calls
// back once with SUCCESS and the ended operation's callback is never called.
TEST_F(LinkTest, CloseEndsTheOperationEvenWhenItsTimeoutOrADisconnectComesFirst) {
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "timeout");
        start_tcp();
        open_ok();
        peer->on_frame([](Peer &p, const std::string &payload) {
            p.send_ack();
            if (payload != "INFO")
                p.send_frame("OK " + payload);
        });
        Done op, closed;
        ASSERT_EQ(JD_dev_info(dev, harness::done_cb, &op), 1);
        harness::pump_for(loop, 20);
        ASSERT_EQ(JD_close(dev, harness::done_cb, &closed), 1);
        // What the loop would deliver before the close's queued step.
        if (disconnect)
            JD_event_cb(loop, J_EVENT_DISCONNECTED, dev->io, dev);
        else
            JD_event_timeout_cb(loop, J_EVENT_OTHER, nullptr, dev);
        ASSERT_TRUE(harness::pump(loop, [&] { return closed.count() > 0; }));
        harness::pump_for(loop, 50);
        EXPECT_EQ(closed.count(), 1u);
        EXPECT_EQ(closed.last(), JD_RESULT_SUCCESS) << closed.last_error();
        EXPECT_EQ(op.count(), 0u);
        EXPECT_EQ(JD_isop_running(dev), 0);
        open_ok();
        peer->on_frame([](Peer &p, const std::string &payload) {
            p.send_ack();
            p.send_frame("OK " + payload);
        });
        EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
        JD_destroy(dev, nullptr, nullptr);
        dev = nullptr;
    }
}

// The caller may destroy the device from its done callback, whichever way
// the operation ended: from a queued completion, or inside the connection's
// own event (the line dropped; a reboot whose reconnection was refused);
// with a callback (closing first) or without.
TEST_F(LinkTest, DestroyFromTheDoneCallbackIsSafeOnEveryCompletionPath) {
    enum Path { Reply, LineDropped, ReconnectFailed };
    struct Destroyer {
        JD_dev_t *dev = nullptr;
        bool with_cb = false;
        Done op, destroyed;
    };
    static auto op_done = [](JD_result_t result, J_kvs_t *kvs, void *data) {
        Destroyer *x = (Destroyer *)data;
        harness::done_cb(result, kvs, &x->op);
        JD_destroy(x->dev, x->with_cb ? harness::done_cb : nullptr, &x->destroyed);
    };
    for (Path path : {Reply, LineDropped, ReconnectFailed}) {
        for (bool with_cb : {false, true}) {
            SCOPED_TRACE(std::to_string(path) + (with_cb ? " with callback" : ""));
            start_tcp();
            open_ok();
            peer->on_frame([path](Peer &p, const std::string &payload) {
                p.send_ack();
                if (path == LineDropped && payload == "INFO") {
                    p.drop_connection();
                    return;
                }
                p.send_frame("OK " + payload);
                if (path == ReconnectFailed && payload == "REBOOT") {
                    p.pause_listening(2000);
                    p.drop_connection();
                }
            });
            dev->retry_interval = 20;
            Destroyer x;
            x.dev = dev;
            x.with_cb = with_cb;
            int destroys = harness::g_stats.destroys;
            if (path == ReconnectFailed)
                ASSERT_EQ(JD_dev_reboot(dev, op_done, &x), 1);
            else
                ASSERT_EQ(JD_dev_info(dev, op_done, &x), 1);
            dev = nullptr;  // the callback destroys it
            ASSERT_TRUE(harness::pump(loop, [&] { return x.op.count() > 0; }));
            if (with_cb) {
                ASSERT_TRUE(harness::pump(loop, [&] { return x.destroyed.count() > 0; }));
            }
            harness::pump_for(loop, 50);
            EXPECT_EQ(x.op.count(), 1u);
            EXPECT_EQ(x.op.last() == JD_RESULT_SUCCESS, path == Reply) << x.op.last_error();
            EXPECT_EQ(x.destroyed.count(), with_cb ? 1u : 0u);
            EXPECT_EQ(harness::g_stats.destroys, destroys + 1);
        }
    }
}

TEST_F(LinkTest, CloseRunsTheCloseFlowAndTheDeviceOpensAgain) {
    start_pty();
    open_ok();
    Done c;
    ASSERT_EQ(JD_close(dev, harness::done_cb, &c), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return c.count() > 0; }));
    EXPECT_EQ(c.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(peer->frames_seen("CLOSE"), 1);
    Done d;
    EXPECT_EQ(JD_dev_info(dev, harness::done_cb, &d), JD_RESULT_NOTOPEN);
    open_ok();
    EXPECT_EQ(info().last(), JD_RESULT_SUCCESS);
}

// The USB HID test seam stands in for hidraw: a SOCK_SEQPACKET pair keeps
// report boundaries as the real device nodes do.
TEST_F(LinkTest, HidWithoutSerialNumberOpensTheFirstTerminalOfTheIdTable) {
    static const uint16_t first_products[] = {0x1111};
    static const uint16_t second_products[] = {0x2222, 0x3333};
    static const JD_hid_ids_t ids[] = {
        {0x1234, first_products, 1}, {0x5678, second_products, 2}, {0, nullptr, 0}};
    harness::install_test_driver(JD_CONN_HID, ids);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    J_hid_info info;
    info.path = "test-hid-0";
    info.vendor = 0x5678;
    info.product = 0x3333;
    info.serial = "SN1";
    J_io_hid_test_add(info, sv[0], 64);

    JD_dev_t *other = JD_create(loop, JD_CONN_HID, kTestType, "SN2", nullptr, 0);
    char err[128] = "";
    Done none;
    EXPECT_EQ(JD_open(other, harness::done_cb, &none, err, sizeof err), JD_RESULT_GENERICFAIL);
    EXPECT_EQ(std::string(err).rfind("Failed to connect via USB HID: ", 0), 0u) << err;
    JD_destroy(other, nullptr, nullptr);

    dev = JD_create(loop, JD_CONN_HID, kTestType, "", nullptr, 0);
    Done d;
    ASSERT_EQ(JD_open(dev, harness::done_cb, &d, nullptr, 0), 1);
    std::string report;
    ASSERT_TRUE(harness::pump(loop, [&] {
        char buf[256];
        ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            report.append(buf, (size_t)n);
        return report.find("OPEN") != std::string::npos;
    }));
    std::string answer = "\x06" + Peer::frame_bytes("OK OPEN");
    ASSERT_EQ(send(sv[1], answer.data(), answer.size(), 0), (ssize_t)answer.size());
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    JD_destroy(dev, nullptr, nullptr);
    dev = nullptr;
    J_io_hid_test_clear();
    close(sv[1]);
}

struct AddressCase {
    const char *address;
    JD_conn_t conn;
    int result;
    const char *text;
};

TEST_F(LinkTest, ConnectionAddressesThatCannotBeOpenedFailAtOnce) {
    harness::install_test_driver(JD_CONN_SERIAL | JD_CONN_IP | JD_CONN_IPCLIENT |
                                 JD_CONN_BLUETOOTH);
    const AddressCase cases[] = {
        {"127.0.0.1", JD_CONN_IP, JD_RESULT_GENERICFAIL, ""},
        {"a:1:2", JD_CONN_IP, JD_RESULT_GENERICFAIL, ""},
        {"::1", JD_CONN_IP, JD_RESULT_GENERICFAIL, ""},
        {"00:11:22:33:44:55,1101,extra", JD_CONN_BLUETOOTH, JD_RESULT_GENERICFAIL, ""},
        {"SERIAL123", JD_CONN_IPCLIENT, JD_RESULT_GENERICFAIL, "Client not connected"},
        {"/dev/null", JD_CONN_HID, JD_RESULT_DEVICECONNUNSUPPORTED,
         "Device does not support connection type"},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.address);
        JD_dev_t *d = JD_create(loop, c.conn, kTestType, c.address, nullptr, 0);
        ASSERT_NE(d, nullptr);
        Done done;
        char err[128] = "x";
        EXPECT_EQ(JD_open(d, harness::done_cb, &done, err, sizeof err), c.result);
        EXPECT_STREQ(err, c.text);
        harness::pump_for(loop, 20);
        EXPECT_EQ(done.count(), 0u);
        EXPECT_EQ(JD_isop_running(d), 0);
        JD_destroy(d, nullptr, nullptr);
    }
}

TEST_F(LinkTest, PortAboveSixteenBitsWrapsToItsLowBits) {
    peer = Peer::tcp();
    ASSERT_NE(peer, nullptr);
    std::string address = "127.0.0.1:" + std::to_string(peer->port() + 65536);
    dev = JD_create(loop, JD_CONN_IP, kTestType, address.c_str(), nullptr, 0);
    ASSERT_NE(dev, nullptr);
    open_ok();
    EXPECT_EQ(peer->connections(), 1);
}

}  // namespace
