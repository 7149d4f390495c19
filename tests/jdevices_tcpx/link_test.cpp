// The TCPX driver's VEGA link and the framed link beneath it against the
// fake TCPX terminal over a pty: resends on silence, VEGA's ACK forms,
// repeats, a packet that comes during a basic wait, and the link's fault
// cases with a direct-written VEGA packet outstanding beside a queued frame.
#include <cstring>

#include "jdevices/jd_kvs.h"
#include "jdevices/jd_ops.h"
#include "tcpx_rig.h"

using faketcpx::AckMode;
using faketcpx::AckScript;
using faketcpx::Fault;
using faketcpx::FaultKind;
using faketcpx::VegaPacket;
using tcpxrig::Rig;

namespace {

// Short state machines are run on the driver while the fake is scripted to lose, spoil, repeat or
// delay what it sends; the tests then compare the final result, the error text and the packets the
// fake saw. A state function returns J_SM_WAIT to be called again, J_SM_NEXT to go on, and
// J_SM_ERROR or J_SM_DONE to end the run. Several tests make many runs on one Rig, so the driver's
// in_seq_id carries over from run to run and shows which packets were accepted. The timeout in
// tcpxrig::g_timeout_ms is shared by the tests, so a test that changes it has to put it back.
// emv_copies counts host packets of type 4 and leaves *seq as it was when there are none.
int emv_copies(const faketcpx::Terminal &t, int *seq) {
    int n = 0;
    for (const faketcpx::HostPacket &h : t.host_packets())
        if (h.type == 4) {
            n++;
            *seq = h.seq;
        }
    return n;
}

// This has to be a macro: GTEST_SKIP and ASSERT_EQ return from the function they stand in, and
// from a helper they would end the helper only and let the test run on without a terminal.
#define NEED_RIG(r)                                               \
    do {                                                          \
        if (!(r).term || !(r).dev) {                              \
            GTEST_SKIP() << "no pseudo-terminal on this machine"; \
        }                                                         \
        ASSERT_EQ((r).open(), JD_RESULT_SUCCESS);                 \
    } while (0)

TEST(TcpxVegaLink, SilenceIsResentAtTheIntervalUntilTheOperationTimesOut) {
    Rig r;
    NEED_RIG(r);
    // A hundred silent entries are far more than 1500 ms of resends can use up, so no copy is ever
    // acknowledged.
    r.term->script_acks(std::vector<AckScript>(100, AckScript{AckMode::None, 0}));
    tcpxrig::g_timeout_ms = 1500;
    harness::Done d = r.run(tcpxrig::probe_ack_only());
    // Put back straight after the run and before the checks, so that later runs get the usual
    // timeout whatever the checks find.
    tcpxrig::g_timeout_ms = 5000;
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT);
    int seq = -1;
    int copies = emv_copies(*r.term, &seq);
    // 1500 ms at 300 ms a resend: the first copy and about four more.
    EXPECT_GE(copies, 3);
    // The id of the last copy is compared with that of every copy; a resend that took a new id
    // would show here.
    for (const faketcpx::HostPacket &h : r.term->host_packets()) {
        if (h.type == 4) {
            EXPECT_EQ(h.seq, seq) << "a resend is the same packet";
        }
    }
    EXPECT_EQ(r.td()->in_seq_id, 0) << "nothing was accepted";
}

TEST(TcpxVegaLink, LostPacketsAreResentUntilAccepted) {
    Rig r;
    NEED_RIG(r);
    // One entry is used for each copy that arrives: two go unanswered and the third is accepted,
    // hence the three copies expected below.
    r.term->script_acks({{AckMode::None, 0}, {AckMode::None, 0}, {AckMode::Short, 0}});
    r.term->script_replies(2, {VegaPacket{2, 0, "\x01\x02", 0}});
    harness::Done d = r.run(tcpxrig::probe_full());
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    int seq = -1;
    EXPECT_EQ(emv_copies(*r.term, &seq), 3);
    // The id counts accepted packets, not sends: three copies move it by one.
    EXPECT_EQ(r.td()->in_seq_id, 1);
}

TEST(TcpxVegaLink, LongAckStatusesEndTheStepWithTheirTexts) {
    const char *texts[] = {
        "communications with EMV app failed",
        "EMV app not found",
        "no open session found (session table failure)",
        "unknown message version",
        "ACK error, packet out of sequence or ACK packet received with wrong seq ID",
        "incoming packet out of sequence",
    };
    Rig r;
    NEED_RIG(r);
    // All six failures run on one Rig, so each pass also shows that the failure before it left the
    // link fit for another packet.
    for (int status = 1; status <= 6; status++) {
        r.term->script_acks({{AckMode::Long, status}});
        harness::Done d = r.run(tcpxrig::probe_ack_only());
        EXPECT_EQ(d.last(), JD_RESULT_DEVICE_ERROR) << status;
        char want[200];
        // Status 2, for example, must give "start emv ack failed (vega): EMV app not found
        // (0x02)".
        snprintf(want, sizeof want, "start emv ack failed (vega): %s (0x%02X)", texts[status - 1],
                 status);
        EXPECT_EQ(d.last_error(), want);
    }
    // Status 0 in the same long form is an acceptance, so it is the status that fails a step and
    // not the form of the ACK.
    r.term->script_acks({{AckMode::Long, 0}});
    EXPECT_EQ(r.run(tcpxrig::probe_ack_only()).last(), JD_RESULT_SUCCESS);
}

TEST(TcpxVegaLink, AckIdsOutOfOrderFailStaleOnesAreIgnored) {
    Rig r;
    NEED_RIG(r);
    r.term->script_acks({{AckMode::WrongSeq, 0}});
    harness::Done d = r.run(tcpxrig::probe_ack_only());
    EXPECT_EQ(d.last(), JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(d.last_error(),
              "start emv failed (vega_ack): received ACK out-of-order, expected 0 but got 2");
    // The refused packet was not counted; the next one goes with the same id.
    r.term->script_acks({{AckMode::Short, 0}});
    EXPECT_EQ(r.run(tcpxrig::probe_ack_only()).last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(r.td()->in_seq_id, 1);
    // A stale ACK must neither fail the step nor stand in for the real one: the run still succeeds
    // and the id moves on by one, from 1 to 2.
    r.term->script_acks({{AckMode::Stale, 0}});
    d = r.run(tcpxrig::probe_ack_only());
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_EQ(r.td()->in_seq_id, 2);
}

TEST(TcpxVegaLink, RepeatedVegaPacketIsAckedTwiceDeliveredOnce) {
    Rig r;
    NEED_RIG(r);
    // A known id lets the test count the driver's ACKs for this one packet with
    // host_acks_of(0x41).
    r.term->vega_set_next_seq(0x41);
    r.term->script_replies(2, {VegaPacket{2, 7, "AB", 0}});
    // Once the driver has acknowledged VEGA's packet, VEGA sends it again
    // (as it does when that ACK is lost); a second read must not get it.
    bool resent = false;
    // The probe's three states, then one more that waits for a second copy.
    using tcpxrig::Probe;
    // One past the probe's last state, so the added row cannot clash with the three it follows.
    static constexpr uint64_t kNothingMore = (uint64_t)Probe::Answer + 1;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = (uint64_t)Probe::Send, .descr = "send", .fn = tcpxrig::probe_send},
        {.id = (uint64_t)Probe::Ack, .descr = "ack", .fn = tcpxrig::probe_ack},
        {.id = (uint64_t)Probe::Answer, .descr = "answer", .fn = [](void *d, uint64_t *n) {
             // The next state is written after the call so that it replaces the one probe_answer
             // chose. Its return code is passed on as it is, so a wait or an error still counts as
             // such.
             int rc = tcpxrig::probe_answer(d, n);
             *n = kNothingMore;
             return rc;
         }},
        {.id = kNothingMore, .descr = "nothing more", .fn = [](void *d, uint64_t *n) -> int {
             JD_dev_t *dev = tcpxrig::devof(d);
             uint8_t sc, reason;
             int closed;
             J_parser_t *data = nullptr;
             int rc = JD_vega_receive_emv(dev, J_SM_NO_ID, n, "again", &sc, &reason, &data,
                                          &closed);
             // Released before the return code is looked at, so none of the returns below can leak
             // it.
             J_parser_destroy(data);
             // Success is the failure case here: a second J_SM_NEXT means that the repeated packet
             // was delivered again.
             if (rc == J_SM_NEXT) {
                 JD_tcpx_log_error(dev, JD_RESULT_GENERICFAIL, "delivered twice");
                 return J_SM_ERROR;
             }
             if (rc != J_SM_WAIT)
                 return rc;
             // Quiet for 600 ms: every read (the link's ACKs among them)
             // cuts the delay short, so it starts again.
             if (JD_op_delay(dev, 600))
                 return J_SM_WAIT;
             // A delay that was cut short is begun again, so the state ends only after 600 ms in a
             // row without a read. Ending on the first interruption could finish the run before
             // the repeat was handled.
             if (dev->delay_interrupted && !dev->delay_expired) {
                 JD_op_delay_reset(dev);
                 JD_op_delay(dev, 600);
                 return J_SM_WAIT;
             }
             return J_SM_DONE;
         }},
    };
    // clang-format on
    harness::Done d =
        r.run(J_state_machine_from_table(1, "repeat", J_SM_FLAG_DEFAULT, rows), 20000, [&] {
            // Called while the run goes on. Waiting for the first ACK makes the second packet a
            // true repeat, and the flag keeps it to one, which is why exactly two ACKs are
            // expected at the end.
            if (!resent && r.term->host_acks_of(0x41) > 0) {
                resent = true;
                r.term->vega_retransmit();
            }
        });
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    EXPECT_TRUE(resent);
    EXPECT_EQ(r.term->host_acks_of(0x41), 2) << r.dump();
}

// A prompt whose answer comes after a VEGA packet: the packet waits for the
// next VEGA read.
enum class Wait : uint64_t { Prompt = 1, PromptReply, Vega };
int wait_prompt(void *d, uint64_t *) {
    JD_dev_t *dev = tcpxrig::devof(d);
    // The timer is armed once, before the request is queued; wait_prompt_reply arms none of its
    // own and relies on this one.
    JD_tcpx_arm_timer(dev, 5000);
    J_buf_t *b = J_buf_create();
    J_buf_append_str(b, "00400");
    JD_tcpx_add_display_message(dev, b, "PLEASE WAIT", 4);
    JD_tcpx_add_message_buf(dev, "58", b);
    J_buf_destroy(b);
    return J_SM_NEXT;
}
int wait_prompt_reply(void *d, uint64_t *) {
    JD_dev_t *dev = tcpxrig::devof(d);
    char *id = nullptr;
    uint8_t status = 0;
    int ok = 0;
    // There are three outcomes: ok at 0 is a failure, ok set with a null parser means nothing has
    // come yet, and a parser is the answer, which the caller must destroy.
    J_parser_t *p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "prompt");
    if (!ok)
        return J_SM_ERROR;
    if (!p)
        return J_SM_WAIT;
    J_parser_destroy(p);
    // id is compared before it is freed, and both ways out pass the free. The status is the
    // character '0', not the number 0.
    bool good = strcmp(id, "58") == 0 && status == '0';
    free(id);
    return good ? J_SM_NEXT : J_SM_ERROR;
}
int wait_vega(void *d, uint64_t *n) {
    return tcpxrig::probe_answer(d, n);
}

TEST(TcpxVegaLink, PacketDuringABasicWaitReachesTheNextVegaRead) {
    Rig r;
    NEED_RIG(r);
    // The fake sends this packet ahead of its answer to "58", so it arrives while
    // wait_prompt_reply is waiting. That state must neither take it for its answer nor lose it,
    // since wait_vega asks for it afterwards.
    r.term->vega_before_reply("58", VegaPacket{6, 0xFF, "", 0});
    // clang-format off
    static const J_state_row rows[] = {
        {.id = (uint64_t)Wait::Prompt, .descr = "prompt", .fn = wait_prompt},
        {.id = (uint64_t)Wait::PromptReply, .descr = "prompt reply", .fn = wait_prompt_reply},
        {.id = (uint64_t)Wait::Vega, .descr = "vega", .fn = wait_vega},
    };
    // clang-format on
    harness::Done d = r.run(J_state_machine_from_table(1, "wait", J_SM_FLAG_DEFAULT, rows));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    ASSERT_FALSE(d.calls.empty());
    // The prompt was sent just once, so the packet in between did not set off a resend.
    EXPECT_EQ(r.term->received_count("58."), 1);
}

TEST(TcpxVegaLink, SyncStatusComesFromTheReply) {
    Rig r;
    NEED_RIG(r);
    // 7 differs from the 0 that the reading state starts with, so a "7" in the reply can only have
    // come from the terminal.
    r.term->with_state([](faketcpx::State &s) { s.sync_status[2] = {7}; });
    // clang-format off
    static const J_state_row rows[] = {
        {.id = 1, .descr = "open session", .fn = [](void *d, uint64_t *n) {
             return JD_vega_send_sync_message(tcpxrig::devof(d), 2, n, JD_VEGA_SYNC_OPEN_SESSION);
         }},
        {.id = 2, .descr = "open session reply", .fn = [](void *d, uint64_t *n) {
             uint8_t status = 0;
             JD_dev_t *dev = tcpxrig::devof(d);
             int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, n, JD_VEGA_SYNC_OPEN_SESSION,
                                                    "open session", &status);
             // The status is noted only on J_SM_NEXT; while the state waits it still holds the
             // initial 0. A status of 7 still counts as a received reply, and judging it is left
             // to the caller.
             if (rc == J_SM_NEXT)
                 tcpxrig::put(dev, "reply", std::to_string(status));
             return rc;
         }},
    };
    // clang-format on
    harness::Done d = r.run(J_state_machine_from_table(1, "sync", J_SM_FLAG_DEFAULT, rows));
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    ASSERT_FALSE(d.calls.empty());
    EXPECT_EQ(d.calls.back().reply, "7");
}

// --- framed-link faults beside an outstanding VEGA packet ----------------------------------

// A VEGA packet written directly, then a terminal request queued on the
// link while the packet's ACKs are still due, its answer, and VEGA's ACK.
enum class Beside : uint64_t { Send = 1, Request, Reply, VegaAck };
int beside_send(void *d, uint64_t *n) {
    JD_tcpx_arm_timer(tcpxrig::devof(d), tcpxrig::g_timeout_ms);
    // The next state is Request, not a wait for the ACK, so the packet is still outstanding when
    // the model request is queued.
    return JD_vega_send_emv_hex(tcpxrig::devof(d), (uint64_t)Beside::Request, n, 1, 0, "", 0);
}
int beside_request(void *d, uint64_t *) {
    JD_tcpx_add_message_str(tcpxrig::devof(d), "5D", "3");
    return J_SM_NEXT;
}
int beside_reply(void *d, uint64_t *) {
    JD_dev_t *dev = tcpxrig::devof(d);
    char *id = nullptr;
    uint8_t status = 0;
    int ok = 0;
    J_parser_t *p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "device model request");
    if (!ok)
        return J_SM_ERROR;
    if (!p)
        return J_SM_WAIT;
    // Copied before the parser is destroyed, because the pointer leads into the parser's data. The
    // length is passed along, so no terminator is relied on.
    std::string model((const char *)J_parser_data(p), J_parser_len(p));
    J_parser_destroy(p);
    bool good = strcmp(id, "5D") == 0 && status == '0';
    free(id);
    if (!good) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "device model request failed");
        return J_SM_ERROR;
    }
    tcpxrig::put(dev, "reply", model);
    return J_SM_NEXT;
}
int beside_vega_ack(void *d, uint64_t *n) {
    int rc = JD_vega_receive_ack(tcpxrig::devof(d), J_SM_NO_ID, n, "inquire");
    // VEGA's ACK is the last thing due, so only its arrival stops the timer that beside_send
    // armed; until then the timer bounds all the waits.
    if (rc == J_SM_NEXT)
        JD_tcpx_stop_timer(tcpxrig::devof(d));
    return rc;
}
J_state_machine_t *beside_machine() {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = (uint64_t)Beside::Send, .descr = "send VEGA packet", .fn = beside_send},
        {.id = (uint64_t)Beside::Request, .descr = "request model", .fn = beside_request},
        {.id = (uint64_t)Beside::Reply, .descr = "receive model", .fn = beside_reply},
        {.id = (uint64_t)Beside::VegaAck, .descr = "receive VEGA ACK", .fn = beside_vega_ack},
    };
    // clang-format on
    return J_state_machine_from_table(1, "beside", J_SM_FLAG_DEFAULT, rows);
}

TEST(TcpxFramedLink, FaultsBesideAnOutstandingVegaPacket) {
    // A fault gives its kind, the message id it acts on, how many times, and a time in ms. The
    // "clean" row names an id that nothing here sends, so it arms a fault that never acts and
    // serves as the control.
    struct Row {
        const char *name;
        Fault fault;
        JD_result_t result;
    } rows[] = {
        {"clean", {FaultKind::Delay, "zz", 1, 0}, JD_RESULT_SUCCESS},
        {"request lost (no ACK)", {FaultKind::NoAck, "5D", 1, 0}, JD_RESULT_SUCCESS},
        {"byte dropped from the answer", {FaultKind::DropByte, "5D", 1, 0}, JD_RESULT_SUCCESS},
        {"answer with a bad LRC", {FaultKind::BadLrc, "5D", 1, 0}, JD_RESULT_SUCCESS},
        {"late ACK", {FaultKind::LateAck, "5D", 1, 1500}, JD_RESULT_SUCCESS},
        {"NAK storm", {FaultKind::Nak, "5D", 6, 0}, JD_RESULT_SUCCESS},
        {"junk before the answer", {FaultKind::Junk, "5D", 1, 0}, JD_RESULT_SUCCESS},
        {"answer split over two writes", {FaultKind::Split, "5D", 1, 40}, JD_RESULT_SUCCESS},
        {"silence", {FaultKind::Silence, "5D", 1, 0}, JD_RESULT_TIMEOUT},
        {"disconnect", {FaultKind::Drop, "5D", 1, 0}, JD_RESULT_DEVICE_DISCONNECTED},
    };
    // One Rig serves all the rows, so every fault is met by a link that has already come through
    // the ones before it.
    Rig r;
    NEED_RIG(r);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fault that was not used up, such as the one of the "clean" row, would otherwise still
        // be armed in the next row.
        r.term->clear_faults();
        r.term->arm(row.fault);
        harness::Done d = r.run(beside_machine(), 20000);
        EXPECT_EQ(d.last(), row.result) << d.last_error() << "\n" << r.dump();
        if (row.result == JD_RESULT_SUCCESS) {
            ASSERT_FALSE(d.calls.empty());
            // The leading space belongs to the answer: in "5D.0 iPP320" the status is the single
            // character 0, and all that follows it is handed on.
            EXPECT_EQ(d.calls.back().reply, " iPP320");
        }
        // A row may leave the device closed, as a disconnect can; it is opened again so that the
        // check below and the later rows have a device to work with.
        if (!r.dev->open) {
            ASSERT_EQ(r.open(), JD_RESULT_SUCCESS) << "the terminal's line came back";
        }
        // The device goes on with the next operation.
        r.term->clear_faults();
        // A plain probe after each row shows that no leftover answer or ACK upsets the next
        // operation, even after a row that was meant to fail.
        harness::Done next = r.run(tcpxrig::probe_ack_only());
        EXPECT_EQ(next.last(), JD_RESULT_SUCCESS) << next.last_error();
    }
}

}  // namespace
