// The connection layer over a real socket: cutting requests out of the byte
// stream, one reply per request in its framing, and what becomes of a
// connection's transactions when it is lost.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "conn_fixture.h"
#include "jstdlib/io.h"
#include "jstdlib/state.h"
#include "quilvar/pos/comm_assoc.h"
#include "quilvar/pos/comm_listener.h"

namespace {

// A reply taken apart: the identifier that precedes the FS and the three body keys the tests look
// at. Keys that did not arrive stay empty.
struct Reply {
    std::string id;
    std::string errorcode, verbiage, code;
};

// Plays the POS on one end of a socket pair while the service owns the other. The test drives both
// from one thread, so the service makes progress only while the event loop is being run, and the
// client end must never block.
struct Conn : LoopFixture {
    int client = -1;
    // Kept only to name the connection in calls such as attach(). The fixture never destroys it,
    // since it was handed to the connection layer.
    J_io_t *server = nullptr;
    std::string got;

    void SetUp() override {
        LoopFixture::SetUp();
        connect();
    }
    // A new connection (the old one, if any, is closed).
    void connect() {
        // Running the loop after the close lets the service see the end of the old connection
        // before the new one is made.
        if (client >= 0) {
            close(client);
            run_a_little();
        }
        got.clear();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client = sv[0];
        // Without this the read in pump() would block once the socket is empty, and the loop that
        // should fill it could not run.
        fcntl(client, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(J_io_fd_create(&server, sv[1]), 0);
        ASSERT_EQ(comm_accept_connection(server), 0);
    }
    void TearDown() override {
        // The close and the loop rounds come before the base TearDown, because that destroys the
        // loop and then checks that no transaction is left. Tests that close the client themselves
        // set it to -1 so that it is not closed twice here.
        if (client >= 0)
            close(client);
        run_a_little();
        LoopFixture::TearDown();
    }
    // Expects the socket to take everything in one write, which suits small amounts. The tests
    // that flood the connection write in loops of their own.
    void send(const std::string &bytes) {
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void pump() {
        char buf[4096];
        ssize_t n;
        while ((n = read(client, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    // STX replies received so far, whole ones only.
    std::vector<Reply> replies() {
        // The whole of got is parsed again on each call, so the result holds all replies since
        // connect() or the last clear, not just the new ones.
        pump();
        std::vector<Reply> out;
        size_t pos = 0;
        for (;;) {
            size_t stx = got.find('\x02', pos);
            // With no STX left, etx becomes npos too, so both a missing start and an unfinished
            // frame end the loop. An unfinished frame stays in got and is parsed once its ETX has
            // come.
            size_t etx = stx == std::string::npos ? stx : got.find('\x03', stx);
            if (etx == std::string::npos)
                break;
            std::string frame = got.substr(stx + 1, etx - stx - 1);
            Reply r;
            size_t fs = frame.find('\x1c');
            // For a frame of a, FS, verbiage=PONG this gives the id "a" and leaves "verbiage=PONG"
            // as the body.
            r.id = frame.substr(0, fs);
            std::string body = frame.substr(fs + 1);
            size_t at = 0;
            while (at < body.size()) {
                size_t eol = body.find("\r\n", at);
                std::string line = body.substr(at, eol - at);
                size_t eq = line.find('=');
                std::string k = line.substr(0, eq), v = line.substr(eq + 1);
                if (k == "b_errorcode")
                    r.errorcode = v;
                else if (k == "verbiage")
                    r.verbiage = v;
                else if (k == "code")
                    r.code = v;
                // The last line may lack its CR LF. Then eol is npos, the substr above has already
                // taken the rest of the body, and there is nothing further to look for.
                if (eol == std::string::npos)
                    break;
                at = eol + 2;
            }
            out.push_back(r);
            pos = etx + 1;
        }
        return out;
    }
    std::vector<Reply> wait_replies(size_t n) {
        // Returns what has arrived when the wait runs out, which may be fewer than n, so callers
        // check the size. It also stops at the first n, so a test that must rule out surplus
        // replies runs the loop again and calls replies() once more.
        std::vector<Reply> r;
        run_until([&] { return (r = replies()).size() >= n; });
        return r;
    }
};

std::string frame(const std::string &id, const std::string &body) {
    // STX, identifier, FS, body, ETX. The control characters stay in literals of their own, so
    // letters of the body cannot be read as part of a hex escape.
    return "\x02" + id + "\x1c" + body + "\x03";
}

TEST_F(Conn, TwoFramesInOneWriteAreAnsweredInOrder) {
    send(frame("a", "b_action=ping\r\n") + frame("b", "b_action=version\r\n"));
    auto r = wait_replies(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, "a");
    EXPECT_EQ(r[0].verbiage, "PONG");
    EXPECT_EQ(r[0].code, "AUTH");
    EXPECT_EQ(r[1].id, "b");
    EXPECT_EQ(r[1].verbiage, b_version);
    EXPECT_EQ(b_txn_running_cnt(), 0);
}

TEST_F(Conn, OneBytePerWriteMakesOneRequest) {
    std::string bytes = frame("slow", "b_action=ping\r\n");
    // The loop runs after each byte, so the service sees every incomplete stage of the frame and
    // must answer none of them.
    for (char c : bytes) {
        send(std::string(1, c));
        run_a_little();
    }
    auto r = wait_replies(1);
    // More rounds after the first reply, to catch a second one made from the same bytes.
    run_a_little();
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "slow");
    EXPECT_EQ(r[0].verbiage, "PONG");
}

// Everything in one write: each fault gets its error reply, and the request
// behind it is answered without waiting for more bytes. Error replies go out
// as soon as the fault is read, requests when their work is done, so only the
// order within each kind is fixed.
TEST_F(Conn, EveryMalformedPieceIsAnsweredAndTheNextRequestToo) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> errors;    // verbiage of each INVALID_USE reply
        std::vector<std::string> answered;  // identifiers answered PONG
    } cases[] = {
        {"stray bytes", "xy" + frame("1", "b_action=ping"), {"Missing STX", "Missing STX"}, {"1"}},
        {"CR LF after frames",
         frame("1", "b_action=ping") + "\r\n" + frame("2", "b_action=ping") + "\r\n" +
             frame("3", "b_action=ping"),
         {"Missing STX", "Missing STX", "Missing STX", "Missing STX"},
         {"1", "2", "3"}},
        {"broken-off frame",
         "\x02"
         "1\x1c"
         "b_action=ver" +
             frame("2", "b_action=ping"),
         {"Missing ETX"},
         {"2"}},
        {"frame without FS",
         "\x02nofsatall\x03" + frame("2", "b_action=ping"),
         {"Missing FS"},
         {"2"}},
        {"frame with no keys",
         frame("1", "nothing here") + frame("2", "b_action=ping"),
         {"Empty request"},
         {"2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row also empties got, so replies are counted from zero.
        connect();
        // Each stray byte draws its own reply: "xy" gives two, and two CR LF pairs give four. In
        // the broken-off row the STX of frame 2 arrives before the ETX of frame 1, so frame 1 is
        // given up and frame 2 is still read whole.
        send(c.bytes);
        size_t n = c.errors.size() + c.answered.size();
        auto r = wait_replies(n);
        run_a_little();
        r = replies();
        ASSERT_EQ(r.size(), n);
        // Sorted into two lists because errors may overtake answers; within each list the order is
        // compared exactly.
        std::vector<std::string> errors, answered;
        for (const auto &x : r) {
            if (x.errorcode == "SUCCESS") {
                EXPECT_EQ(x.verbiage, "PONG");
                answered.push_back(x.id);
            } else {
                EXPECT_EQ(x.errorcode, "INVALID_USE");
                EXPECT_EQ(x.code, "DENY");
                errors.push_back(x.verbiage);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(answered, c.answered);
    }
}

// More replies than the socket holds while the POS is not reading: the rest
// waits in the connection's output buffer and none is lost or reordered.
TEST_F(Conn, RepliesBeyondTheSocketBufferAllArrive) {
    const int kRequests = 6000;
    std::string chunk;
    for (int i = 0; i < kRequests; ++i) {
        chunk += frame(std::to_string(i), "b_action=ping");
        // Sends in pieces of about 8000 bytes; the second condition flushes what is left after the
        // last request.
        if (chunk.size() > 8000 || i == kRequests - 1) {
            size_t off = 0;
            while (off < chunk.size()) {
                // The write may take only a part, or nothing when the socket is full. Running the
                // loop then lets the service read and make room, while the replies stay unread.
                ssize_t n = write(client, chunk.data() + off, chunk.size() - off);
                if (n > 0)
                    off += static_cast<size_t>(n);
                run_a_little();
            }
            chunk.clear();
        }
    }
    std::vector<Reply> r;
    run_until([&] { return (r = replies()).size() >= static_cast<size_t>(kRequests); });
    ASSERT_EQ(r.size(), static_cast<size_t>(kRequests));
    // Identifiers are the request numbers, so a lost, doubled or swapped reply shows at its index.
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(r[i].id, std::to_string(i));
}

// A POS that sends request after request and never reads the replies: the
// replies it has not taken stop us cutting its further requests, so neither
// the waiting replies nor the transactions at work grow with what it sends.
// Once it reads, every reply arrives, in order.
TEST_F(Conn, UnreadRepliesHoldBackFurtherRequestsUntilThePosReads) {
    // Long identifiers make long replies, so few requests outrun the socket.
    const int kRequests = 3000;
    // Each identifier passes 1000 bytes, so the 3000 replies come to at least 3,000,000 bytes, far
    // more than the limit checked below.
    const std::string pad(1000, 'i');
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += frame(std::to_string(i) + pad, "ping");
    size_t off = 0;
    size_t most_waiting = 0;
    long most_running = 0;
    while (off < all.size()) {
        // At most 16 KiB per round, so the two maxima are sampled often. The loop ends only when
        // all bytes are written, so the service has to go on taking input while it holds requests
        // back.
        ssize_t n = write(client, all.data() + off, std::min<size_t>(all.size() - off, 16384));
        if (n > 0)
            off += static_cast<size_t>(n);
        J_event_loop(b_el, 1);
        most_waiting = std::max(most_waiting, comm_pending_output(server));
        most_running = std::max(most_running, b_txn_running_cnt());
    }
    // Gives the service time to cut more requests from the bytes it already has, in case the
    // backlog grows only after the last write.
    for (int i = 0; i < 50; ++i) {
        J_event_loop(b_el, 2);
        most_waiting = std::max(most_waiting, comm_pending_output(server));
        most_running = std::max(most_running, b_txn_running_cnt());
    }
    // 1300 KiB are 1,331,200 bytes, less than half of what the replies would take if every request
    // were answered at once.
    EXPECT_LT(most_waiting, 1300u * 1024u) << "replies piled up for a POS that does not read";
    EXPECT_LE(most_running, 64);

    // Now it reads: everything it asked for comes.
    size_t etx = 0, counted = 0;
    run_until([&] {
        pump();
        // Counts only the bytes added since the last poll. Parsing everything again each time, as
        // replies() does, would be slow with several megabytes.
        etx += static_cast<size_t>(
            std::count(got.begin() + static_cast<long>(counted), got.end(), '\x03'));
        counted = got.size();
        return etx >= static_cast<size_t>(kRequests);
    });
    ASSERT_EQ(etx, static_cast<size_t>(kRequests));
    size_t pos = 0;
    // Compares the full identifiers, padding included, so a reply that was cut or mixed with its
    // neighbour is found as well.
    for (int i = 0; i < kRequests; ++i) {
        size_t stx = got.find('\x02', pos);
        size_t fs = got.find('\x1c', stx);
        ASSERT_EQ(got.substr(stx + 1, fs - stx - 1), std::to_string(i) + pad);
        pos = got.find('\x03', fs) + 1;
    }
}

// A POS that neither reads its replies nor stops sending is let go once what
// it sent unread reaches the largest request we take: it cannot make us hold
// more than that.
TEST_F(Conn, PosThatNeverReadsAndKeepsSendingIsDisconnected) {
    std::string pings;
    // 16 frames of 1007 bytes make 16112 bytes for each chunk.
    for (int i = 0; i < 16; ++i) pings += frame(std::string(1000, 'p'), "ping");
    const std::string junk(65536, 'j');
    size_t sent = 0;
    bool cut_off = false;
    // The upper bound ends the loop if the service never lets go; cut_off then stays false and the
    // test fails instead of running forever.
    while (!cut_off && sent < COMM_MAX_REQUEST + 8u * 1024u * 1024u) {
        // The first 2 MiB are proper requests whose unread replies make the service stop cutting.
        // The junk after that only piles up as input.
        const std::string &chunk = sent < 2u * 1024u * 1024u ? pings : junk;
        size_t off = 0;
        while (off < chunk.size()) {
            // Writing to a closed socket would raise SIGPIPE and end the test program; with this
            // flag it fails with an error instead. The leading colons are needed because the
            // fixture's own send() hides the system call.
            ssize_t n = ::send(client, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            // EAGAIN only means that the socket is full, so the loop runs and the rest is tried
            // again. Another error means the service has closed its end.
            if (n < 0 && errno != EAGAIN) {
                cut_off = true;
                break;
            }
            J_event_loop(b_el, 1);
        }
        sent += off;
    }
    EXPECT_TRUE(cut_off) << "still taking bytes after " << sent;
    // The byte count must lie between the two bounds. The 4 MiB of slack cover requests that were
    // cut before the service held back and bytes still sitting in the socket.
    EXPECT_GT(sent, COMM_MAX_REQUEST) << "let go before a whole request of the largest size fitted";
    EXPECT_LT(sent, COMM_MAX_REQUEST + 4u * 1024u * 1024u);
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    close(client);
    client = -1;
}

TEST_F(Conn, FiveBytesOrFewerWaitForMore) {
    // STX, a, FS, b and _ are exactly five bytes. The literal is split because a hex escape takes
    // in all hex digits that follow: "\x02a" and "\x1cb" would each be read as one character.
    send(
        "\x02"
        "a\x1c"
        "b_");
    run_a_little();
    EXPECT_TRUE(replies().empty());
    send("action=ping\x03");
    auto r = wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].verbiage, "PONG");
}

TEST_F(Conn, XmlRequestGetsAnHttpReply) {
    std::string body =
        "<PelloxTrans><Trans identifier=\"x1\"><b_action>ping</b_action></Trans></PelloxTrans>";
    std::string req = "POST /quilvar HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    // Pieces of seven bytes split the header lines, the blank line and the XML at arbitrary
    // places, so the length has to be found across many reads.
    for (size_t i = 0; i < req.size(); i += 7) {
        send(req.substr(i, 7));
        run_a_little();
    }
    run_until([&] {
        pump();
        return got.find("</PelloxResp>") != std::string::npos;
    });
    // rfind from position 0 can match only at the start, so nothing may come before the status
    // line.
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
    EXPECT_NE(got.find("identifier=\"x1\""), std::string::npos) << got;
    EXPECT_NE(got.find("PONG"), std::string::npos) << got;
}

// --- Transactions of the connection -------------------------------------

struct Trace {
    // State functions are plain functions without access to the fixture, so they record here. The
    // list lives as long as the program, and tests that read it clear it first.
    static inline std::vector<std::string> events;
};

// Never finishes by itself; the transaction stays until something outside ends it.
int st_wait(void *, uint64_t *) {
    return J_SM_WAIT;
}
int st_undo(void *, uint64_t *) {
    Trace::events.push_back("cleanup");
    return J_SM_DONE;
}
int st_canceled_flow(void *data, uint64_t *) {
    auto *t = static_cast<b_txn_t *>(data);
    // Notes the reversal reason as it stands when the flow runs, which shows that it was set
    // before the flow began.
    Trace::events.push_back(std::string("canceled flow, reversal ") +
                            (t->reversal_reason ? t->reversal_reason : "none"));
    return J_SM_DONE;
}
J_state_machine_t *canceled_ctor() {
    J_state_machine_t *m = J_state_machine_create(B_STATUS_CANCEL, "Canceling", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, B_STATUS_CANCEL, "Canceling", st_canceled_flow, nullptr);
    return m;
}

// Sets up what a parsed request would have, but with a machine chosen by the test instead of one
// from dispatch. Associating the transaction with io is what lets the loss of that connection
// reach it. Nothing runs until the caller queues the runner or parks the transaction.
b_txn_t *attach(J_io_t *io, const char *id, J_state_machine_t *m) {
    J_kvs_t *d = J_kvs_create(1);
    J_kvs_set(d, "b_action", "txnrequest");
    b_txn_t *t = b_txn_create(d, comm_state_create(io));
    J_kvs_destroy(d);
    t->conn->identifier = id;
    comm_associate_io_tran(io, t);
    t->action = B_ACTION_TXNREQUEST;
    t->runner = sm_trans_runner;
    t->sm = m;
    return t;
}

TEST_F(Conn, LostConnectionCancelsItsTransactionAndItsReplyIsDropped) {
    Trace::events.clear();
    b_create_state_machine_canceled_fn = canceled_ctor;
    J_state_machine_t *undo = J_state_machine_cleanup_create(0, "undo", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(undo, 1, 0, "undo", st_undo, nullptr);
    J_state_machine_t *m = J_state_machine_create(0, "Sale", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, B_STATUS_PELLOX, "Waiting for the server", st_wait, undo);
    // The test drops its own cleanup machine right after the state was inserted. "cleanup" must
    // still be recorded later, so the state cannot depend on this handle.
    J_state_machine_destroy(undo);
    b_txn_t *t = attach(server, "sale", m);
    b_txn_queue_runner(t);
    run_a_little();
    // Still running means that the machine sits in its wait state, so the close below hits a
    // transaction at work.
    ASSERT_EQ(b_txn_running_cnt(), 1);

    close(client);
    client = -1;
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    // The interrupted state's cleanup comes first and the canceled flow second, with the reversal
    // reason already set.
    ASSERT_EQ(Trace::events.size(), 2u);
    EXPECT_EQ(Trace::events[0], "cleanup");
    EXPECT_EQ(Trace::events[1], "canceled flow, reversal DELIVERYFAILURE");
}

int st_hold(void *data, uint64_t *) {
    auto *t = static_cast<b_txn_t *>(data);
    // The check lets only the first run set the result. Later runs find another value in quickchip
    // and just wait, so the start is answered once.
    if (t->quickchip == B_QUICKCHIP_NONE) {
        t->quickchip = B_QUICKCHIP_HELD;
        b_txn_set_result(t, B_ERR_SUCCESS, "Transaction started");
    }
    return J_SM_WAIT;
}

TEST_F(Conn, HeldStartAnswersAtItsWaitStateAndStaysAlive) {
    J_state_machine_t *m = J_state_machine_create(0, "Start", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 0, "Held", st_hold, nullptr);
    b_txn_t *t = attach(server, "start", m);
    // Replaces the txnrequest action that attach() sets; this has to happen before the runner is
    // queued.
    t->action = B_ACTION_TXNSTART;
    b_txn_queue_runner(t);
    auto r = wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "start");
    EXPECT_EQ(r[0].verbiage, "Transaction started");
    // quickchip has gone from NONE to HELD in the state function and to ANSWERED once the reply
    // was out. The transaction has let go of its connection, and its result is empty again.
    EXPECT_EQ(t->quickchip, B_QUICKCHIP_ANSWERED);
    EXPECT_EQ(t->conn, nullptr);
    EXPECT_EQ(J_kvs_count(t->reply.result), 0u);
    // Its connection going away no longer concerns it.
    close(client);
    client = -1;
    run_a_little();
    EXPECT_EQ(t->cancel.canceled, 0);
    EXPECT_EQ(b_txn_running_cnt(), 1);
    // st_hold never finishes and the connection no longer concerns this transaction, so the test
    // must destroy it or the count in TearDown would not be zero.
    b_txn_destroy(t);
}

int st_record(void *data, uint64_t *) {
    auto *t = static_cast<b_txn_t *>(data);
    // The identifier is read through conn, which is still there because the reply has not been
    // sent while the machine runs.
    Trace::events.push_back(t->conn->identifier);
    return J_SM_DONE;
}

TEST_F(Conn, ParkedRequestsResumeNewestFirst) {
    Trace::events.clear();
    for (const char *id : {"first", "second", "third"}) {
        J_state_machine_t *m = J_state_machine_create(0, "Work", J_SM_FLAG_DEFAULT);
        J_state_machine_insert_state(m, 1, 0, "Record", st_record, nullptr);
        comm_park_txn(attach(server, id, m));
    }
    EXPECT_EQ(b_txn_pending_cnt(), 3u);
    // Parked requests must not start by themselves: the loop runs here and nothing may be recorded
    // until the resume task is queued.
    run_a_little();
    EXPECT_TRUE(Trace::events.empty());
    J_event_queue_task(b_el, sm_resume_runner, nullptr);
    auto r = wait_replies(3);
    ASSERT_EQ(Trace::events, (std::vector<std::string>{"third", "second", "first"}));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].id, "third");
    EXPECT_EQ(b_txn_pending_cnt(), 0u);
}

TEST_F(Conn, LostConnectionEndsItsParkedRequests) {
    J_state_machine_t *m = J_state_machine_create(0, "Work", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 0, "Wait", st_wait, nullptr);
    // The machine has not run when the connection goes, so the request must leave both the parked
    // list and the running count without having started.
    comm_park_txn(attach(server, "parked", m));
    close(client);
    client = -1;
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    EXPECT_EQ(b_txn_pending_cnt(), 0u);
}

// Holds the session open until a test sets it. Setting it wakes nothing, so the test has to queue
// the runner again afterwards.
bool session_may_end;
int st_session_end(void *data, uint64_t *) {
    auto *t = static_cast<b_txn_t *>(data);
    if (!session_may_end)
        return J_SM_WAIT;
    // The event tells which way the device is released, which lets the tests compare a failed
    // transaction with an approved one.
    Trace::events.push_back(t->device.destroy_dev ? "session end, destroy device"
                                                  : "session end, close device");
    return J_SM_DONE;
}
J_state_machine_t *device_done_ctor() {
    J_state_machine_t *m =
        J_state_machine_create(B_STATUS_DEVICECLOSE, "Closing", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, B_STATUS_DEVICECLOSE, "Closing device", st_session_end,
                                 nullptr);
    return m;
}

TEST_F(Conn, DelayedReplyWaitsForTheEndOfTheTerminalSession) {
    Trace::events.clear();
    session_may_end = false;
    b_create_state_machine_device_done_fn = device_done_ctor;
    // Only the address matters here, as a device pointer that is not null.
    static int fake_device;
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed ? "delayresponse" : "immediate");
        got.clear();
        Trace::events.clear();
        session_may_end = false;
        // No machine is attached: with the result set below, the runner has only the reply and the
        // end of the session left to do.
        b_txn_t *t = attach(server, delayed ? "late" : "now", nullptr);
        t->device.dev = reinterpret_cast<JD_dev_t *>(&fake_device);
        t->flags = delayed ? B_FLAG_DELAYRESPONSE : B_FLAGS_NONE;
        b_txn_set_result(t, B_ERR_DEVICE_ERROR, "Device error");
        b_txn_queue_runner(t);
        run_a_little();
        run_a_little();
        // The session is still held open here, so an immediate reply must be out and a delayed one
        // must not.
        EXPECT_EQ(replies().size(), delayed ? 0u : 1u);
        session_may_end = true;
        b_txn_queue_runner(t);
        ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
        auto r = wait_replies(1);
        run_a_little();
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].errorcode, "DEVICE_ERROR");
        // DEVICE_ERROR makes the session end with the device destroyed; the test after this one
        // ends with SUCCESS and the device is only closed.
        EXPECT_EQ(Trace::events, (std::vector<std::string>{"session end, destroy device"}));
    }
}

// The POS has its reply and closes the connection while the terminal session
// is still ending (final message, card removal): the transaction is no longer
// the connection's, so nothing is canceled and the session ends as it would.
TEST_F(Conn, ClosingAfterTheReplyLeavesTheTerminalSessionToEnd) {
    Trace::events.clear();
    session_may_end = false;
    b_create_state_machine_device_done_fn = device_done_ctor;
    static int fake_device;
    b_txn_t *t = attach(server, "sale", nullptr);
    t->device.dev = reinterpret_cast<JD_dev_t *>(&fake_device);
    b_txn_set_result(t, B_ERR_SUCCESS, "Approved");
    b_txn_queue_runner(t);
    // The reply arrives while session_may_end is false, so the transaction is past its answer and
    // still in its session when the client closes.
    auto r = wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].verbiage, "Approved");
    close(client);
    client = -1;
    run_a_little();
    ASSERT_EQ(b_txn_running_cnt(), 1);
    // Neither a cancel nor a reversal reason may be set: the POS has its reply, and the approved
    // payment must stand.
    EXPECT_EQ(t->cancel.canceled, 0);
    EXPECT_EQ(t->reversal_reason, nullptr);
    session_may_end = true;
    b_txn_queue_runner(t);
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    EXPECT_EQ(Trace::events, (std::vector<std::string>{"session end, close device"}));
}

}  // namespace

namespace {
// A socket pair's far end as a new accepted connection; answers our end.
int accept_pair() {
    // Returns -1 if a step fails, and then the near end is closed already. The caller closes the
    // descriptor it gets.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    J_io_t *io = nullptr;
    if (J_io_fd_create(&io, sv[1]) != 0 || comm_accept_connection(io) != 0) {
        close(sv[0]);
        return -1;
    }
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    return sv[0];
}

// Whether the service closed its end of the pair; what it sent is read off
// (into got, when given).
bool closed_by_service(int fd, std::string *got = nullptr) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            if (got)
                got->append(buf, static_cast<size_t>(n));
            continue;
        }
        // A read of 0 is the end of the stream. A failed read, such as EAGAIN on an open but empty
        // socket, counts as still open, so the descriptor must not block.
        return n == 0;
    }
}
}  // namespace

// At the connection limit a new connection makes room: the longest idle one
// that has no transaction at work goes, never one that has.
TEST_F(Conn, NewConnectionAtTheLimitClosesTheLongestIdleWithoutATransaction) {
    J_state_machine_t *m = J_state_machine_create(0, "Work", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 0, "Wait", st_wait, nullptr);
    comm_park_txn(attach(server, "busy", m));  // the oldest, but at work
    int idle_old = accept_pair();
    int idle_new = accept_pair();
    ASSERT_GE(idle_new, 0);
    run_a_little();
    // Three connections exist by now: the busy client, idle_old and idle_new. The limit is reached
    // exactly, so the fourth has to push one out.
    comm_set_max_connections(3);
    int newest = accept_pair();
    ASSERT_GE(newest, 0);
    run_a_little();
    EXPECT_TRUE(closed_by_service(idle_old));
    EXPECT_FALSE(closed_by_service(idle_new));
    EXPECT_FALSE(closed_by_service(client));
    EXPECT_EQ(b_txn_pending_cnt(), 1u);
    // STX, n, FS, 13 bytes of body and ETX make 17 bytes.
    ASSERT_EQ(write(newest, frame("n", "b_action=ping").data(), 17), 17);
    run_a_little();
    EXPECT_FALSE(closed_by_service(newest));
    // The limit is not tied to this fixture's connections, so it is set back before another test
    // opens its own.
    comm_set_max_connections(0);
    for (int fd : {idle_old, idle_new, newest}) close(fd);
    close(client);
    client = -1;
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
}

// Stray bytes draw one reply each, but 64 in a row without a good request
// close the connection after those replies; a good request in between starts
// the count again.
TEST_F(Conn, RunOfRefusedRequestsClosesTheConnectionAfterItsReplies) {
    // 40 x's, one good request, 63 y's and another good one make 105 replies. The run of 63 stays
    // one below the limit of 64. Without a fresh start at "ok" the count would pass 64 among the
    // y's and the connection would be closed.
    send(std::string(40, 'x') + frame("ok", "b_action=ping") + std::string(63, 'y') +
         frame("ok2", "b_action=ping"));
    auto r = wait_replies(40 + 1 + 63 + 1);
    run_a_little();
    EXPECT_EQ(replies().size(), 105u);
    // The check reads the socket empty, so it is given got; otherwise replies it came across would
    // be missing from the later counts.
    EXPECT_FALSE(closed_by_service(client, &got));

    send(std::string(100, 'z') + frame("late", "b_action=ping"));
    ASSERT_TRUE(run_until([&] { return closed_by_service(client, &got); }));
    r = replies();
    // Of the 100 z's only the first 64 are answered, and "late" behind them is not. The 105 from
    // before are still in got, which makes 169 in all.
    ASSERT_EQ(r.size(), 105u + 64u);
    for (size_t i = 105; i < r.size(); ++i) EXPECT_EQ(r[i].verbiage, "Missing STX");
}
