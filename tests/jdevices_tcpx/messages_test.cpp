// The TCPX message layer and VEGA link on a device object that is not
// connected: armour, display blocks, slot checks, the VEGA readers'
// sequence rules and the async queue, the TLV converters, the IO log.
#include <cstring>

#include "jdevices/jd_kvs.h"
#include "jdevices/jd_ops.h"
#include "tcpx_fixture.h"

using namespace tcpxtest;

namespace {

// Both helpers pass data() and size() rather than a C string, so zero bytes inside the plain data,
// as in the {0, 0, 0} row below, are carried through instead of ending the text.
std::string armour(const std::string &s) {
    return JD_tcpx_armour((const unsigned char *)s.data(), s.size());
}
std::string dearmour(const std::string &s) {
    J_bytes b = JD_tcpx_dearmour((const unsigned char *)s.data(), s.size());
    return std::string(b.begin(), b.end());
}

// --- armour ----------------------------------------------------------------------

TEST(TcpxArmour, KnownVectorsBothWays) {
    // The armour takes six bits at a time and adds 0x40. 12 34 56 splits into 04 23 11 16, giving
    // 44 63 51 56, and a whole group of three at the end is followed by one more 0x40. A short
    // last group is padded with zero bits and has no such mark: 01 gives 00 and 10, so 40 50.
    struct Row {
        std::string plain, armoured;
    } rows[] = {
        {bytes({0x12, 0x34, 0x56}), bytes({0x44, 0x63, 0x51, 0x56, 0x40})},
        {bytes({0x12, 0x34}), bytes({0x44, 0x63, 0x50})},
        {bytes({0x01}), bytes({0x40, 0x50})},
        {bytes({0xFF}), bytes({0x7F, 0x70})},
        {bytes({0, 0, 0}), bytes({0x40, 0x40, 0x40, 0x40, 0x40})},
        {"", ""},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(hex(armour(r.plain)), hex(r.armoured)) << hex(r.plain);
        EXPECT_EQ(hex(dearmour(r.armoured)), hex(r.plain)) << hex(r.armoured);
    }
}

TEST(TcpxArmour, RoundTripsAndBoundaryMarkForEveryLength) {
    for (size_t n = 0; n <= 10; n++) {
        std::string plain;
        // The subtraction runs in size_t and wraps once 37 * i passes 0xF7; the cast keeps the low
        // byte, so the bytes still vary and include values above 0x7F.
        for (size_t i = 0; i < n; i++) plain.push_back((char)(0xF7 - 37 * i));
        std::string a = armour(plain);
        size_t groups = n / 3, rest = n % 3;
        // Three bytes become four characters, a rest of one or two bytes becomes two or three, and
        // a non-empty input without a rest gains the closing 0x40. So n = 3 gives 5, n = 4 gives
        // 6, n = 5 gives 7 and n = 6 gives 9.
        size_t expect = groups * 4 + (rest ? rest + 1 : (n ? 1 : 0));
        EXPECT_EQ(a.size(), expect) << n;
        for (char c : a) EXPECT_GE((unsigned char)c, 0x40) << n;
        // Size modulo 4 tells the cases apart: 1 for whole groups with the mark, 2 or 3 for a
        // rest. A last 0x40 alone would not do, since a data character of six zero bits looks the
        // same.
        EXPECT_EQ(n > 0 && rest == 0, !a.empty() && a.back() == 0x40 && a.size() % 4 == 1) << n;
        EXPECT_EQ(hex(dearmour(a)), hex(plain)) << n;
    }
    // Fewer than two characters carry nothing.
    EXPECT_EQ(dearmour("\x44"), "");
}

// --- display blocks -----------------------------------------------------------------

TEST(TcpxDisplay, BlocksAreFourLinesOfSixteen) {
    const std::string blank(16, ' ');
    // Pads to a full display line. The text must be at most 16 characters, as the unsigned
    // subtraction would wrap for a longer one.
    auto line = [](const std::string &s) { return s + std::string(16 - s.size(), ' '); };
    // FS (0x1C) ends a line, so two in a row leave a blank one. When the segments need more than
    // four lines, the expected result is the whole text wrapped afresh with spaces for the FS: in
    // the last but one row the fourth segment alone needs two lines, so the blank lines go and "A"
    // is followed directly by the digits. The literals are split after \x1C because a hex escape
    // would also swallow a following B or 0.
    struct Row {
        const char *name;
        std::string text;
        std::string expect;
    } rows[] = {
        {"one word", "HELLO", line("HELLO") + blank + blank + blank},
        {"A FS FS B",
         "A\x1C\x1C"
         "B",
         line("A") + blank + line("B") + blank},
        {"no FS, wraps at a space", "TOTAL AMOUNT DUE NOW PLEASE",
         line("TOTAL AMOUNT DUE") + line("NOW PLEASE") + blank + blank},
        {"five lines fall back to the whole text cut to four", "L1\x1CL2\x1CL3\x1CL4\x1CL5",
         line("L1 L2 L3 L4 L5") + blank + blank + blank},
        {"a segment too long for the lines left",
         "A\x1C\x1C\x1C"
         "0123456789ABCDEF0123",
         line("A") + line("0123456789ABCDEF") + line("0123") + blank},
        {"empty", "", blank + blank + blank + blank},
    };
    for (const Row &r : rows) {
        std::string got = JD_tcpx_display_block(r.text.c_str(), 4);
        EXPECT_EQ(got.size(), 64u) << r.name;
        EXPECT_EQ(got, r.expect) << r.name;
    }
    // Any other line count means four; a separator follows every line.
    EXPECT_EQ(JD_tcpx_display_block("X", 9).size(), 64u);
    J_buf_t *b = J_buf_create();
    // Here the line count of two is honoured, so the buffer holds 2 * (16 + 1) = 34 bytes, with
    // the blank second line written out and closed by its own separator.
    JD_tcpx_add_display_message_sep(nullptr, b, "AB", 2, 0x1C);
    EXPECT_EQ(std::string((const char *)J_buf_data(b), J_buf_len(b)),
              line("AB") + "\x1C" + blank + "\x1C");
    J_buf_destroy(b);
}

// --- frame and slots ---------------------------------------------------------------------

using TcpxSlots = Unconnected;

TEST_F(TcpxSlots, FixedAnswersAndChecks) {
    // The device's own capabilities and the generic ones differ in a single bit, 0x40, which only
    // the generic value has. A change to one constant has to keep that difference in mind.
    EXPECT_EQ(dev->ops.caps(dev), 0x65201u);
    EXPECT_EQ(JD_dev_generic_capabilities_tcpx(), 0x65241u);
    EXPECT_STREQ(JD_dev_model_tcpx(), "Ingenico TCPX");
    EXPECT_STREQ(JD_dev_manuf_tcpx(), "Ingenico");
    EXPECT_EQ(JD_dev_conns_tcpx(), (unsigned)JD_CONN_SERIAL);
    EXPECT_EQ(JD_dev_messaging_type_tcpx(), JD_MESSAGING_FRAMED);
    EXPECT_EQ(JD_dev_hid_ids_tcpx()[0].vendor, 0);
    EXPECT_EQ(dev->fan->resend_interval, 3000u);
    EXPECT_EQ(dev->baud, 115200);

    EXPECT_EQ(dev->ops.loas(dev), JD_RESULT_SUCCESS);
    EXPECT_STREQ(J_kvs_get(dev->kvs, "loa"),
                 "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n"
                 "8C,22,E028C8,F000F0A001,no\n14C,25,60D8C8,6000F05001,no\n"
                 "13C,25,6008C8,6000F05001,no\n");
    EXPECT_EQ(dev->ops.get_loadidentifier(dev), JD_RESULT_SUCCESS);
    // EXPECT_STREQ tells a null pointer from an empty string, so the slot has to leave an actual
    // empty value under the key and not merely skip it.
    EXPECT_STREQ(J_kvs_get(dev->kvs, "loadid"), "");

    // The EMV checks: nothing open yet.
    EXPECT_EQ(dev->ops.payment_continue(dev, 100, 0), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(dev->ops.payment_complete(dev, "8A023030", 0), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(dev->ops.payment_start_cancel(dev), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(dev->ops.confirm(dev, ""), JD_RESULT_INVALIDUSE);
    // The transaction state lives in the device's params, so setting the flag by hand is enough to
    // make set_datetime refuse as it would in the middle of a payment. The amount is put there to
    // show afterwards that the refusal left the context alone.
    dev->params->insert_bool(JD_TCPX_KEY_IN_EMV, true);
    dev->params->insert_uint(JD_TCPX_KEY_AMOUNT, 500);
    EXPECT_EQ(dev->ops.set_datetime(dev, 1700000000), JD_RESULT_CANNOTRUN);
    // A refused check changes nothing.
    EXPECT_EQ(dev->params->get_uint(JD_TCPX_KEY_AMOUNT), 500u);
    // The end of an operation keeps the transaction context, a full clear not.
    dev->params->insert_str(JD_TCPX_KEY_TEXT, "x");
    dev->ops.op_done(dev, 0);
    EXPECT_TRUE(JD_tcpx_in_emv(dev));
    EXPECT_FALSE(dev->params->has(JD_TCPX_KEY_TEXT));
    JD_tcpx_clear_state(dev, 1);
    EXPECT_FALSE(JD_tcpx_in_emv(dev));
    EXPECT_FALSE(dev->params->has(JD_TCPX_KEY_AMOUNT));
}

TEST_F(TcpxSlots, InfoIsACopy) {
    J_kvs_set(td->info, "device_model", "iUP250");
    EXPECT_TRUE(JD_tcpx_is_unattended(dev));
    // The slot copies td->info into the device's kvs. The later change to iPP320 therefore does
    // not show in the answer already given, while JD_tcpx_is_unattended reads td->info each time
    // and follows it at once.
    EXPECT_EQ(dev->ops.info(dev), JD_RESULT_SUCCESS);
    J_kvs_set(td->info, "device_model", "iPP320");
    EXPECT_STREQ(J_kvs_get(dev->kvs, "device_model"), "iUP250");
    EXPECT_FALSE(JD_tcpx_is_unattended(dev));
}

TEST_F(TcpxSlots, OutsideTextCannotAddFieldsOrFrames) {
    // Control characters that could end or start a frame (ETX, STX), split a field (GS) or drive
    // the terminal (CR, ESC). The split literals keep the B after \x03 from being read as part of
    // the escape.
    const char *bad[] = {
        "A\x03"
        "B",
        "\x02", "LINE\rTWO",
        "X\x1D"
        "Y",
        "\x1B[2J"};
    for (const char *t : bad) {
        EXPECT_EQ(dev->ops.confirm(dev, t), JD_RESULT_INVALIDUSE) << hex(t);
        EXPECT_EQ(dev->ops.display_string(dev, t), JD_RESULT_INVALIDUSE) << hex(t);
    }
    // Both the queue and the raw write buffer must be empty: the text is checked before any part
    // of a message is built, so a refusal leaves no half-made frame behind.
    EXPECT_TRUE(g_queued.empty());
    EXPECT_EQ(J_buf_len(dev->write_buf), 0u);
    // FS is the display's line break and passes the check.
    EXPECT_EQ(JD_tcpx_check_text(dev, "t",
                                 "A\x1C"
                                 "B"),
              JD_RESULT_SUCCESS);
    // The device is not connected, so success is not what is tested here; the result only has to
    // differ from the one the text check gives.
    EXPECT_NE(dev->ops.display_string(dev,
                                      "A\x1C"
                                      "B"),
              JD_RESULT_INVALIDUSE);
}

// --- messages ------------------------------------------------------------------------------

using TcpxMessages = Unconnected;

TEST_F(TcpxMessages, WritersQueueTextAndArmourBinary) {
    JD_tcpx_add_message_str(dev, "58", "00400");
    JD_tcpx_add_message_str(dev, "5", "x");    // not two characters: nothing
    JD_tcpx_add_message_str(dev, "580", "x");  // likewise
    // The two-byte length, high byte first, counts what follows it: 4 stands for the bytes 7, 0,
    // 0, 12. The block is binary, so it goes out armoured behind "F0.", while text messages such
    // as the 58 are sent as they are.
    JD_tcpx_add_card_message(dev, 7, 12, nullptr, 0);
    ASSERT_EQ(g_queued.size(), 2u);
    EXPECT_EQ(g_queued[0], "58.00400");
    EXPECT_EQ(g_queued[1], std::string("F0.") + armour(bytes({0, 4, 7, 0, 0, 12})));
    // One frame in flight; the F0 waits its turn.
    EXPECT_EQ(dev->fan->send_queue.size(), 1u);
}

TEST_F(TcpxMessages, ReaderRefusalsNameTheClass) {
    // Each row fails at one check and gets past those before it. The card row {0, 5, 4, 0} claims
    // five bytes where two follow; {0, 1, 4} has a true length but no room for a status. The
    // single character after "F1." decodes to nothing, and the VEGA row has a fitting length, 4 +
    // 26 = 30, so that its version is what gets refused.
    struct Row {
        const char *name;
        std::string payload;
        std::string error;
    } rows[] = {
        {"basic without status", "58.", "op failed (generic): truncated message (no status byte)"},
        {"card length mismatch", "F0." + armour(bytes({0, 5, 4, 0})),
         "op failed (card): invalid length or truncated message"},
        {"card too short", "F0." + armour(bytes({0, 1, 4})),
         "op failed (card): message missing required fields"},
        {"F1 of one character", "F1.\x44", "op failed (vega): invalid length or truncated message"},
        {"VEGA version", "F1." + armour(be16(30) + bytes({6, 0, 0, 2}) + std::string(26, 'x')),
         "op failed (vega_ack): unrecognized message version"},
    };
    for (const Row &r : rows) {
        receive(r.payload);
        JD_tcpx_msg_info_t info;
        // Preset to 1 so that the 0 checked below must have been written by the reader.
        int ok = 1;
        EXPECT_EQ(JD_tcpx_get_any_message(dev, &info, &ok, "op", 1), nullptr) << r.name;
        EXPECT_EQ(ok, 0) << r.name;
        EXPECT_EQ(error(), r.error) << r.name;
        EXPECT_EQ(dev->result, JD_RESULT_DEVICE_ERROR) << r.name;
    }
}

TEST_F(TcpxMessages, BasicAndCardReplies) {
    receive("x");  // too short for an id: dropped without a report
    receive("51.0X1234567890123456");
    char *id = nullptr;
    uint8_t status = 0;
    int ok = 0;
    // The reader takes the id, the dot and the status off the front and hands back a parser
    // holding the rest. The caller owns both results: the id is released with free and the parser
    // with J_parser_destroy.
    J_parser_t *p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "serial");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(id, "51");
    EXPECT_EQ(status, '0');
    EXPECT_EQ(std::string((const char *)J_parser_data(p), J_parser_len(p)), "X1234567890123456");
    free(id);
    J_parser_destroy(p);

    // The length 4 covers command 7, status 0 and two data bytes, which are all that is left in
    // the parser. A card status is a binary byte, unlike the character '0' of a basic reply.
    receive_f("F0", bytes({0, 4, 7, 0, 0x30, 0x31}));
    uint8_t cmd = 0;
    p = JD_tcpx_get_card_message(dev, &cmd, &status, &ok, "card");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cmd, 7);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(J_parser_len(p), 2u);
    J_parser_destroy(p);

    // A basic reader given a card reply refuses it.
    receive_f("F0", bytes({0, 2, 7, 0}));
    p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "serial");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(error(), "serial failed: invalid response message type");
}

// --- VEGA link ---------------------------------------------------------------------------

using TcpxVega = Unconnected;

// Runs one EMV read and flattens its result for the tests: the data is copied out before the
// parser is destroyed, and no parser gives an empty string. The return code therefore has to be
// checked to tell an empty packet from none at all. The reason and the next step are dropped.
int receive_emv(JD_dev_t *dev, uint8_t *scode, std::string *data, int *closed = nullptr) {
    uint8_t reason = 0;
    J_parser_t *p = nullptr;
    int c = 0;
    uint64_t next = 0;
    int rc = JD_vega_receive_emv(dev, 7, &next, "emv", scode, &reason, &p, &c);
    if (data)
        *data = p ? std::string((const char *)J_parser_data(p), J_parser_len(p)) : "";
    if (closed)
        *closed = c;
    J_parser_destroy(p);
    return rc;
}

// The second copy carries the same packet id 9, so it is recognised as a repeat: the reader writes
// an ACK for it as for the first, but returns J_SM_WAIT and gives the step no data.
TEST_F(TcpxVega, RepeatedPacketIsAckedTwiceDeliveredOnce) {
    receive_f("F1", vega_emv(9, 2, 0, "ab"));
    receive_f("F1", vega_emv(9, 2, 0, "ab"));
    uint8_t sc = 0;
    std::string data;
    EXPECT_EQ(receive_emv(dev, &sc, &data), J_SM_NEXT);
    EXPECT_EQ(sc, 2);
    EXPECT_EQ(data, "ab");
    EXPECT_EQ(receive_emv(dev, &sc, &data), J_SM_WAIT);
    std::vector<std::string> w = direct_writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(hex(w[0]), hex(vega_ack5(9)));
    EXPECT_EQ(hex(w[1]), hex(vega_ack5(9)));
}

TEST_F(TcpxVega, AckSequenceRules) {
    // in_seq_id is the id the next ACK has to carry. A match moves it on by one and sets the next
    // step; a lower id seen shortly before is skipped without changing it.
    td->in_seq_id = 1;
    uint64_t next = 0;
    // The previous id again is a repeat: ignored, still waiting.
    receive_f("F1", vega_ack5(0));
    td->resend_interval = 300;
    // A long timer keeps the resend from falling due during the test, so J_SM_WAIT comes from
    // ignoring the repeat and nothing else.
    J_event_timer_start(td->resend_timer, 100000);
    EXPECT_EQ(JD_vega_receive_ack(dev, 3, &next, "send"), J_SM_WAIT);
    receive_f("F1", vega_ack5(1));
    EXPECT_EQ(JD_vega_receive_ack(dev, 3, &next, "send"), J_SM_NEXT);
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(td->in_seq_id, 2);
    // So is a copy of an ACK a few packets back (a doubled frame).
    td->in_seq_id = 4;
    receive_f("F1", vega_ack5(1));
    EXPECT_EQ(JD_vega_receive_ack(dev, 3, &next, "send"), J_SM_WAIT);
    td->in_seq_id = 2;
    // Any other id is out of order.
    receive_f("F1", vega_ack5(7));
    EXPECT_EQ(JD_vega_receive_ack(dev, 3, &next, "send"), J_SM_ERROR);
    EXPECT_EQ(error(), "send failed (vega_ack): received ACK out-of-order, expected 2 but got 7");
}

TEST_F(TcpxVega, LongAckStatusesGiveTheirTexts) {
    // Indexed by the status byte of the long ACK. Entry 0 is null and must not reach the snprintf
    // below, which is why the success case leaves the loop body early.
    const char *texts[] = {
        nullptr,
        "communications with EMV app failed",
        "EMV app not found",
        "no open session found (session table failure)",
        "unknown message version",
        "ACK error, packet out of sequence or ACK packet received with wrong seq ID",
        "incoming packet out of sequence",
        "unknown error",
    };
    for (int status = 0; status <= 7; status++) {
        // Set again on each pass, because the success case moves it on to 5 and the following ACKs
        // for id 4 would then not match.
        td->in_seq_id = 4;
        receive_f("F1", vega_ack6(4, status));
        uint64_t next = 0;
        int rc = JD_vega_receive_ack(dev, 1, &next, "start");
        if (status == 0) {
            EXPECT_EQ(rc, J_SM_NEXT);
            EXPECT_EQ(td->in_seq_id, 5);
            continue;
        }
        EXPECT_EQ(rc, J_SM_ERROR) << status;
        char want[200];
        snprintf(want, sizeof want, "start ack failed (vega): %s (0x%02X)", texts[status], status);
        EXPECT_EQ(error(), want);
        EXPECT_EQ(td->in_seq_id, 4) << "a refused packet is not counted";
        // With the timer stopped the refused packet is not sent again behind the step's back.
        EXPECT_NE(J_event_timer_get_status(td->resend_timer), J_TIMER_RUNNING);
    }
}

TEST_F(TcpxVega, PacketDuringBasicWaitGoesToTheNextVegaRead) {
    // The VEGA packet comes in ahead of the awaited "58". The basic reader does not refuse it but
    // puts it aside, and the next EMV read takes it from there before looking for new input.
    // Losing it would leave the payment waiting for a message that had already come.
    receive_f("F1", vega_emv(3, 6, 0xFF, ""));
    receive("58.0");
    char *id = nullptr;
    uint8_t status = 0;
    int ok = 0;
    J_parser_t *p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "prompt");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(id, "58");
    free(id);
    J_parser_destroy(p);
    uint8_t sc = 0;
    EXPECT_EQ(receive_emv(dev, &sc, nullptr), J_SM_NEXT);
    EXPECT_EQ(sc, 6);
    // Delivered once only.
    EXPECT_EQ(receive_emv(dev, &sc, nullptr), J_SM_WAIT);
}

TEST_F(TcpxVega, NewSessionMayReuseTheLastPacketId) {
    receive_f("F1", vega_emv(5, 2, 0, ""));
    uint8_t sc = 0;
    EXPECT_EQ(receive_emv(dev, &sc, nullptr), J_SM_NEXT);
    // Opening a session forgets the last packet id taken and sets in_seq_id to 0. Without that,
    // the new session's first packet with id 5 would be taken for a repeat of the old one, and the
    // read below would return J_SM_WAIT.
    JD_vega_session_opened(dev);
    EXPECT_EQ(td->in_seq_id, 0);
    receive_f("F1", vega_emv(5, 17, 0, ""));
    EXPECT_EQ(receive_emv(dev, &sc, nullptr), J_SM_NEXT);
    EXPECT_EQ(sc, 17);
}

TEST_F(TcpxVega, SessionClosedAndBadStatus) {
    int closed = 0;
    uint8_t sc = 0;
    // The last argument is the status in the packet. Status 4 reports a closed session through the
    // flag and the read still succeeds, so the step must look at closed as well as the return
    // code; another non-zero status, such as 9 below, is an error.
    receive_f("F1", vega_emv(1, 17, 0, "", 4));
    EXPECT_EQ(receive_emv(dev, &sc, nullptr, &closed), J_SM_NEXT);
    EXPECT_EQ(closed, 1);
    receive_f("F1", vega_emv(2, 17, 0, "", 9));
    EXPECT_EQ(receive_emv(dev, &sc, nullptr, &closed), J_SM_ERROR);
    EXPECT_EQ(error(), "emv failed (vega_async): non-zero status in EMV response message (9)");
    // Counted by the layout of a sent packet, 34 bytes come before the data (2 + 4 + 12 + 12 + 4),
    // so "abc" would end at 37. Cut to 36, the packet promises more than it holds and is refused
    // instead of being delivered short.
    receive_f("F1", vega_emv(3, 17, 0, "abc").substr(0, 36));
    EXPECT_EQ(receive_emv(dev, &sc, nullptr, &closed), J_SM_ERROR);
}

TEST_F(TcpxVega, SyncReplyStatusReachesTheStep) {
    uint64_t next = 0;
    EXPECT_EQ(JD_vega_send_sync_message(dev, 2, &next, JD_VEGA_SYNC_OPEN_SESSION), J_SM_NEXT);
    ASSERT_EQ(g_queued.size(), 1u);
    // The first three characters are "F1."; only what follows is armoured. Sync messages go
    // through the queue, unlike EMV packets, so they are found in g_queued. The length 27 is 3
    // bytes plus two names of 12.
    J_bytes sent =
        JD_tcpx_dearmour((const unsigned char *)g_queued[0].data() + 3, g_queued[0].size() - 3);
    EXPECT_EQ(hex(std::string(sent.begin(), sent.end())),
              hex(be16(27) + bytes({2, 0, 1}) + name12("QUILVAR") + name12("VEGA")));
    uint8_t status = 0;
    EXPECT_EQ(JD_vega_receive_sync_response(dev, 3, &next, 2, "open session", &status), J_SM_WAIT);
    receive_f("F1", vega_sync_reply(2, 7));
    // Status 7 still gives J_SM_NEXT: this reader checks that the reply belongs to the command
    // asked for (2 here) and leaves the status for the step to judge. A reply to command 3 fails
    // the check and is an error.
    EXPECT_EQ(JD_vega_receive_sync_response(dev, 3, &next, 2, "open session", &status), J_SM_NEXT);
    EXPECT_EQ(status, 7);
    receive_f("F1", vega_sync_reply(3, 0));
    EXPECT_EQ(JD_vega_receive_sync_response(dev, 3, &next, 2, "open session", &status), J_SM_ERROR);
    EXPECT_EQ(error(), "open session failed: command ID mismatch");
}

TEST_F(TcpxVega, SendLimitsAndPacketLayout) {
    uint64_t next = 0;
    // The limit is tried from both sides: 499 bytes are refused before anything is written, 498 go
    // out whole.
    std::string d498(498, 'x'), d499(499, 'x');
    EXPECT_EQ(JD_vega_send_emv(dev, 1, &next, 2, 0, d499.data(), d499.size(), 0), J_SM_ERROR);
    EXPECT_EQ(error(), "too much data in send command (499 bytes), max is 498");
    EXPECT_TRUE(direct_writes().empty());
    td->in_seq_id = 3;
    EXPECT_EQ(JD_vega_send_emv(dev, 1, &next, 2, 0, d498.data(), d498.size(), 0), J_SM_NEXT);
    std::vector<std::string> w = direct_writes();
    ASSERT_EQ(w.size(), 1u);
    // The two lengths have opposite byte orders. The outer one is high byte first and counts 4 +
    // 12 + 12 + 4 + 498 = 530; the inner one is low byte first, so 498 (0x01F2) is F2 01. The
    // second byte after the outer length is the current in_seq_id, 3, which the ACK then has to
    // repeat.
    EXPECT_EQ(hex(w[0]), hex(be16(530) + bytes({4, 3, 0, 1}) + name12("QUILVAR") + name12("VEGA") +
                             bytes({2, 0, 0xF2, 0x01}) + d498));
    EXPECT_EQ(td->resend_interval, 300u);
    EXPECT_EQ(J_event_timer_get_status(td->resend_timer), J_TIMER_RUNNING);
    EXPECT_TRUE(g_queued.empty()) << "EMV packets go around the link's queue";
}

TEST_F(TcpxVega, AmountReply) {
    uint64_t next = 0;
    // The amount is sent only when the reason stored from the terminal's last message is the
    // expected one: 0x12 is refused, 0xFF is accepted.
    dev->params->insert_uint(JD_TCPX_KEY_VEGA_REASON, 0x12);
    EXPECT_EQ(JD_vega_send_amount(dev, 1, &next), J_SM_ERROR);
    EXPECT_EQ(error(), "unexpected response code (0x12)");
    dev->params->remove(JD_TCPX_KEY_VEGA_REASON);
    dev->params->insert_uint(JD_TCPX_KEY_VEGA_REASON, 0xFF);
    dev->params->insert_uint(JD_TCPX_KEY_AMOUNT, 0);
    EXPECT_EQ(JD_vega_send_amount(dev, 1, &next), J_SM_NEXT);
    std::vector<std::string> w = direct_writes();
    ASSERT_EQ(w.size(), 1u);
    // Offset 30 skips the length, the four header bytes and the two names. The data length 8 (low
    // byte first) covers two fields, each with its own two-byte length: 2 + 3 for "123" and 2 + 1
    // for "0". An amount of zero is sent as the digit 0, not as an empty field.
    EXPECT_EQ(w[0].substr(30), bytes({6, 1, 8, 0, 3, 0}) + "123" + bytes({1, 0}) + "0");
}

// --- TLV ------------------------------------------------------------------------------------

TEST(TcpxTlv, VegaToBer) {
    // The VEGA form has a fixed two-byte tag and a two-byte length, high byte first. In BER a
    // leading zero byte of the tag is dropped and the length grows with the value: 6 is 06 and 200
    // is 81 C8. At 255 the converter already uses the two-byte form, 82 00 FF, although 81 FF
    // could hold it.
    struct Row {
        std::string vega;
        std::string ber;
    } rows[] = {
        {unhex("9F020006000000001000"), "9F0206000000001000"},
        {unhex("005000C8") + std::string(200, 'A'), "5081C8" + hex(std::string(200, 'A'))},
        {unhex("005000FF") + std::string(255, 'A'), "508200FF" + hex(std::string(255, 'A'))},
        {unhex("0050012C") + std::string(300, 'A'), "5082012C" + hex(std::string(300, 'A'))},
        {unhex("00500000"), "5000"},
    };
    for (const Row &r : rows) {
        J_parser_t *p = J_parser_create();
        J_parser_append(p, r.vega.data(), r.vega.size());
        // The converter appends, so the X must survive, and pos is an offset into the whole
        // string: from there to the end lies the value alone, which is why the size less pos
        // equals vlen.
        std::string out = "X";
        size_t pos = 0, vlen = 0;
        EXPECT_EQ(JD_vega_read_next_tlv_buf(p, &out, &pos, &vlen), 1) << r.ber.substr(0, 10);
        EXPECT_EQ(out, "X" + r.ber);
        EXPECT_EQ(out.size() - pos, vlen);
        EXPECT_EQ(J_parser_len(p), 0u);
        J_parser_destroy(p);
    }
    // A value that is not all there is not taken.
    J_parser_t *p = J_parser_create();
    std::string cut = unhex("9F02000600000000");
    J_parser_append(p, cut.data(), cut.size());
    std::string out;
    EXPECT_EQ(JD_vega_read_next_tlv_buf(p, &out, nullptr, nullptr), 0);
    // The length says six bytes and four are there. The parser has to keep its full content, tag
    // and length included, so a failed read does not lose the place.
    EXPECT_EQ(J_parser_len(p), cut.size());
    EXPECT_EQ(JD_vega_read_next_tlv_strdup(p, nullptr, nullptr), nullptr);
    J_parser_destroy(p);
}

TEST_F(TcpxMessages, BerToVega) {
    JD_dev_logging_enable_buffer(dev, JD_LOG_WARN, 0, 0);
    // A BER tag of three bytes, such as DF8101, does not fit the two-byte VEGA tag. It is left out
    // with a warning, while 8A and 91 around it are still converted and the call succeeds. A tag
    // without a length or text that is not hex fails the call.
    struct Row {
        const char *ber;
        int rc;
        std::string vega;
    } rows[] = {
        {"9F0206000000001000", 1, unhex("9F020006000000001000")},
        {"8A025A33DF810101FF9102AABB", 1,
         unhex("008A00025A33009100"
               "02AABB")},
        {"", 1, ""},
        {"9F02", 0, ""},
        {"ZZ", 0, ""},
    };
    for (const Row &r : rows) {
        J_buf_t *b = J_buf_create();
        EXPECT_EQ(JD_vega_convert_tlv_from_std(dev, b, r.ber, nullptr), r.rc) << r.ber;
        if (r.rc) {
            EXPECT_EQ(hex(std::string((const char *)J_buf_data(b), J_buf_len(b))), hex(r.vega))
                << r.ber;
        }
        J_buf_destroy(b);
    }
    char *log = JD_dev_logging_get_buffer(dev);
    ASSERT_NE(log, nullptr);
    EXPECT_NE(strstr(log, "ignoring host tag, can't convert to VEGA format: DF810101FF"), nullptr)
        << log;
    free(log);

    J_buf_t *b = J_buf_create();
    // The last argument is a fixed field size: "AB" is filled up with zero bytes to four, and the
    // length written is 4, not 2. Five bytes do not fit and are refused without touching the
    // buffer, which still holds just the first field.
    EXPECT_EQ(JD_vega_write_tlv(b, 0x50, "AB", 2, 4), 1);
    EXPECT_EQ(JD_vega_write_tlv(b, 0x50, "ABCDE", 5, 4), 0);
    EXPECT_EQ(hex(std::string((const char *)J_buf_data(b), J_buf_len(b))), "0050000441420000");
    J_buf_destroy(b);
}

// --- IO log -------------------------------------------------------------------------------------

TEST_F(TcpxMessages, IoLogShowsNoCardData) {
    JD_dev_logging_enable_buffer(dev, JD_LOG_IO, 0, 0);
    // PAN 4761739001010010 as VEGA tag 5A, track 2 equivalent as tag 57.
    std::string tlv = unhex("005A00084761739001010010") + unhex("005700094761739001010010D2") +
                      unhex("9F02000600000000");
    // Completes the 9F02 value: four bytes above and two here make the six its length asks for.
    tlv += unhex("1000");
    receive_f("F1", vega_emv(1, 14, 0, tlv));
    // A swipe's track 2, offset-coded as the reader sends it.
    receive_f("F0", bytes({0, 12, 4, 0, 0, 8, 4, 7, 6, 1, 7, 3, 9, 0}));
    uint8_t sc = 0;
    EXPECT_EQ(receive_emv(dev, &sc, nullptr), J_SM_NEXT);
    uint8_t cmd = 0, st = 0;
    int ok = 0;
    J_parser_destroy(JD_tcpx_get_card_message(dev, &cmd, &st, &ok, "card"));
    char *log = JD_dev_logging_get_buffer(dev);
    ASSERT_NE(log, nullptr);
    std::string text = log;
    free(log);
    // Checked first because the two searches for missing digits would also succeed on an empty
    // log. The first pattern is the number packed two digits to a byte, the second the swipe's
    // digits one to a byte.
    EXPECT_NE(text.find("READ (CONVERTED FROM P1.6):"), std::string::npos) << text;
    EXPECT_EQ(text.find("47 61 73 90"), std::string::npos) << text;
    EXPECT_EQ(text.find("04 07 06 01"), std::string::npos) << text;
    // What is not card data stays readable.
    EXPECT_NE(text.find("9F 02 00 06"), std::string::npos) << text;
}

TEST(TcpxIoLog, DumpLayout) {
    std::string b;
    // Eighteen bytes fill one line of sixteen, with a wider gap after the eighth, and start a
    // second. Its offset is in hex, so it reads 0010.
    for (int i = 0; i < 18; i++) b.push_back((char)i);
    std::string t = JD_tcpx_io_dump_text("WRITE", "F1", (const unsigned char *)b.data(), b.size());
    EXPECT_EQ(
        t,
        "WRITE (CONVERTED FROM P1.6):\n    0000  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E "
        "0F\n    0010  10 11");
}

}  // namespace

namespace {

// The framed link's answers are matched to frames in the order they went
// out: a direct frame's ACK does not let the queued frame go, nor stop its
// resends; a NAK for a direct frame sends that frame again, not the queued one.
TEST_F(TcpxMessages, DirectFramesGetTheirOwnAnswers) {
    // Hands the link one answer byte at a time, as if it had just been read, and lets it match the
    // byte to the oldest frame still unanswered.
    auto feed = [&](unsigned char b) {
        J_parser_append(dev->read_parser, &b, 1);
        JD_messaging_fan_record_message(dev);
    };
    uint64_t next = 0;
    JD_vega_send_emv(dev, 1, &next, 2, 0, nullptr, 0, 0);  // direct
    JD_tcpx_add_message_str(dev, "5D", "3");               // queued, in flight
    JD_tcpx_add_message_str(dev, "5D", "4");               // waits its turn
    // Outstanding now, oldest first: the EMV packet, then "5D.3". The NAK takes the EMV packet off
    // the front and its new copy joins the end: "5D.3", copy. The first ACK settles "5D.3" and
    // releases "5D.4": copy, "5D.4". The second settles the copy, and only the third frees the
    // link. Since direct_writes is checked after each step, it must return just the frames written
    // since the last call.
    ASSERT_EQ(direct_writes().size(), 2u);
    ASSERT_FALSE(dev->fan->may_send);

    feed(JD_NAK);  // the direct frame's: it goes again, alone
    std::vector<std::string> w = direct_writes();
    ASSERT_EQ(w.size(), 1u);
    // An EMV packet has its type, 4, right after the two length bytes, which tells it from the
    // queued text frame.
    EXPECT_EQ(w[0].substr(2, 1), "\x04");
    feed(JD_ACK);  // the queued frame's: the next one goes
    w = direct_writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "5D.4");
    EXPECT_EQ(J_event_timer_get_status(dev->fan->resend_timer), J_TIMER_RUNNING);
    feed(JD_ACK);  // the direct copy's: "5D.4" still waits for its own
    EXPECT_FALSE(dev->fan->may_send);
    EXPECT_EQ(J_event_timer_get_status(dev->fan->resend_timer), J_TIMER_RUNNING);
    EXPECT_TRUE(direct_writes().empty());
    feed(JD_ACK);
    EXPECT_TRUE(dev->fan->may_send);
}

}  // namespace

namespace {

// A late answer to an earlier request (a cancel's "50", a VEGA sync reply)
// is never taken for the answer of the request a step waits on.
TEST_F(TcpxMessages, LateRepliesAreNotTakenForTheAwaitedOne) {
    // A cancel and a session close asked before, their answers still due.
    uint64_t next = 0;
    uint8_t status = 9;
    // Each request is remembered as due an answer. When "50" and the reply to sync command 3 come
    // in while the step waits for "51", they settle those older requests and are dropped without
    // an error.
    JD_tcpx_step_request(dev, "50", "", 5000);
    JD_vega_send_sync_message(dev, 2, &next, JD_VEGA_SYNC_CLOSE_SESSION);
    JD_tcpx_step_request(dev, "51", "S", 5000);
    receive("50.0");
    receive_f("F1", vega_sync_reply(3, 0));
    receive("51.0 12345678        ");
    JD_tcpx_reply r;
    ASSERT_EQ(JD_tcpx_step_reply(dev, "serial number request", &r), J_SM_NEXT);
    EXPECT_EQ(r.id, "51");
    EXPECT_EQ(r.status, '0');
    EXPECT_EQ(error(), "") << "nothing refused";

    JD_tcpx_step_request(dev, "50", "", 5000);
    JD_vega_send_sync_message(dev, 2, &next, JD_VEGA_SYNC_CLOSE_SESSION);
    receive("50.0");
    receive_f("F1", vega_sync_reply(3, 3));
    // The same rule from the other side: here the VEGA reader waits, and the late "50" is the
    // reply it passes over. Status 3 replaces the preset 9, so it came from the awaited reply.
    EXPECT_EQ(JD_vega_receive_sync_response(dev, 3, &next, 3, "close session", &status), J_SM_NEXT);
    EXPECT_EQ(status, 3);
}

// Answers to nothing that was asked are the waiting step's to judge; the
// answer it took, again, is a repeat.
TEST_F(TcpxMessages, UnaskedRepliesAreJudgedRepeatsDropped) {
    JD_tcpx_step_request(dev, "51", "S", 5000);
    receive("6C.001");
    JD_tcpx_reply r;
    ASSERT_EQ(JD_tcpx_step_reply(dev, "serial number request", &r), J_SM_NEXT);
    EXPECT_EQ(r.id, "6C") << "handed to the step, which refuses it";

    JD_tcpx_step_request(dev, "5D", "3", 5000);
    receive("5D.0 iPP320");
    ASSERT_EQ(JD_tcpx_step_reply(dev, "device model request", &r), J_SM_NEXT);
    // Both requests use the id 5D, so the id cannot tell their answers apart. The copy is dropped
    // because it equals the answer just taken; otherwise the contactless check would be given the
    // device model.
    JD_tcpx_step_request(dev, "5D", "5", 5000);
    receive("5D.0 iPP320");  // the model's answer once more
    receive("5D.0 C");
    ASSERT_EQ(JD_tcpx_step_reply(dev, "contactless check", &r), J_SM_NEXT);
    EXPECT_EQ(r.data, " C");

    JD_tcpx_step_request(dev, "51", "S", 5000);
    // No sync request is open, so this reply is not a late one and the step fails. An EMV packet
    // in the same place would be kept for the next VEGA read.
    receive_f("F1", vega_sync_reply(2, 0));
    EXPECT_EQ(JD_tcpx_step_reply(dev, "serial number request", &r), J_SM_ERROR);
    EXPECT_EQ(error(), "serial number request failed: invalid response message type");
}

}  // namespace

namespace {

// The PIN request carries twelve of the account's digits; the IO log of
// the frame shows none of them, and the rest of the frame as it was.
TEST(TcpxIoLog, PinRequestAccountDigitsAreMasked) {
    // The STX stands in a literal of its own, since \x02 followed by 69 would be read as one
    // longer escape. The twelve digits begin right after the ten characters "69.0400000"; masking
    // replaces them one for one, so the frame keeps its length.
    std::string frame = std::string("\x02") + "69.0400000" + "173900101001" + "0PIN=31FF";
    std::string shown = JD_log_mask_traffic((const unsigned char *)frame.data(), frame.size());
    EXPECT_EQ(shown, std::string("\x02") + "69.0400000" + std::string(12, '*') + "0PIN=31FF");
    // Only at the start of a frame.
    std::string other = "58.0040 69.0400000173900101001";
    EXPECT_EQ(JD_log_mask_traffic((const unsigned char *)other.data(), other.size()), other);
}

}  // namespace

namespace {

// The PIN entry's answer carries the PIN block after its status: the
// byte trace shows the status only.
TEST(TcpxIoLog, PinAnswerBlockIsMasked) {
    std::string frame = std::string("\x02") + "69.000123456789ABCDEF\x03" + "\x14";
    // The rule masks in place, so it works on a copy. After "69." and the status 0, the 17
    // characters up to ETX become stars; ETX and the byte behind it stay.
    std::string u = frame;
    unsigned state = 0;
    JD_tcpx_traffic_rules.mask(J_IO_TRACE_READ, (unsigned char *)u.data(), u.size(), &state);
    EXPECT_EQ(u, std::string("\x02") + "69.0" + std::string(17, '*') + "\x03\x14");
    // The request is the library's to mask; a display frame is left alone.
    std::string display = std::string("\x02") + "58.0040HELLO\x03" + "\x11";
    u = display;
    // The same state is passed on from the first frame, so this also shows that the masking ended
    // with that frame and does not run into the next one.
    JD_tcpx_traffic_rules.mask(J_IO_TRACE_READ, (unsigned char *)u.data(), u.size(), &state);
    EXPECT_EQ(u, display);
}

}  // namespace
