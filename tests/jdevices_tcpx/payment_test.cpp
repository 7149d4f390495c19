// Card entry and the chip transaction against the fake TCPX terminal: the
// card waits by terminal kind, the swipe's track data and its faults, a
// scripted VEGA transaction from START to the final tags, cancels and
// timeouts in each phase, and the card removal's timing.
#include <algorithm>
#include <string>
#include <vector>

#include "tcpx_sale.h"

using namespace tcpxsale;

namespace {

TEST(TcpxCardEntry, SwipesGiveTheirTrackDataOrTheirFault) {
    std::string six_bit_t2 = cards::msr_block(kTrack2, "");
    CardReply t1_bad{4, 0, cards::msr_block(kTrack2, kTrack1, 3)};
    // The leading 40 announces far more than the four bytes that follow, so the host has to notice
    // the end of the answer instead of reading on.
    CardReply t2_short{4, 0, std::string{(char)40} + "\x01\x02\x03\x04"};
    CardReply t1_short{4, 0, cards::msr_block("1234", "") + std::string{0, 30} + "AB"};
    // The braces matter: they make a string of the two bytes 2 and 1, while parentheses would give
    // two bytes of value 1. The {0, 30} above relies on the same rule, and its zero byte could not
    // come from a plain C string.
    CardReply tiny{4, 0, std::string{2, 1}};
    struct Row {
        const char *what;
        CardReply card;
        JD_result_t result;
        std::string trackdata;  // "" none
        const char *error;
    } rows[] = {
        {"both tracks", cards::swipe(kTrack2, kTrack1), JD_RESULT_SUCCESS,
         "%" + kTrack1 + "?;" + kTrack2 + "?", ""},
        {"track 2 only", CardReply{4, 0, six_bit_t2}, JD_RESULT_SUCCESS, ";" + kTrack2 + "?", ""},
        {"track 1 unreadable", t1_bad, JD_RESULT_SUCCESS, ";" + kTrack2 + "?", ""},
        {"track 2 cut", t2_short, JD_RESULT_DEVICE_ERROR, "",
         "payment start failed: track2 data truncated in swipe response"},
        {"track 1 cut", t1_short, JD_RESULT_DEVICE_ERROR, "",
         "payment start failed: track1 data truncated in swipe response"},
        {"too short", tiny, JD_RESULT_DEVICE_ERROR, "",
         "payment start failed: invalid swipe response"},
        {"parity", cards::swipe(kTrack2, kTrack1, false, 1), JD_RESULT_BADREAD, "",
         "swipe failed: parity error"},
        {"lrc", cards::swipe(kTrack2, kTrack1, false, 2), JD_RESULT_BADREAD, "",
         "swipe failed: LRC error"},
        {"first char", cards::swipe(kTrack2, kTrack1, false, 3), JD_RESULT_BADREAD, "",
         "swipe failed: unknown first character"},
        {"no end", cards::swipe(kTrack2, kTrack1, false, 4), JD_RESULT_BADREAD, "",
         "swipe failed: end of track not found"},
        {"no reader", cards::swipe(kTrack2, kTrack1, false, 250), JD_RESULT_BADREAD, "",
         "swipe failed: no MSR reader on device"},
        {"other", cards::swipe(kTrack2, kTrack1, false, 9), JD_RESULT_BADREAD, "",
         "swipe failed with unrecognized status code (0x09)"},
        {"insert, card pulled", cards::insert('1', true), JD_RESULT_CARDREMOVED, "",
         "card insert failed: smart card removed"},
        {"insert, mute chip", cards::insert('8'), JD_RESULT_FAILURE_ICC, "",
         "card insert failed: mute chip (no communication from card)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, "iPP320");
        // The card is handed to the terminal before the payment starts, so the host's waits find
        // it without any timing in the test.
        r.term->card_event(row.card);
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.wait(p.o));
        EXPECT_EQ(p.o.result, row.result);
        EXPECT_EQ(p.o.get("error"), row.error[0] ? row.error : "<none>");
        std::string got = p.o.get("trackdata");
        // Compared inside EXPECT_TRUE so that a failure prints only the length; EXPECT_EQ would
        // write the track data into the test log.
        EXPECT_TRUE(got == (row.trackdata.empty() ? "<none>" : row.trackdata))
            << "trackdata differs (length " << got.size() << ")";
        std::vector<std::string> cmds = card_commands(*r.term);
        // At least two, because more card commands may follow once one of the waits has been met.
        // Only the order of the first two is fixed: the swipe wait 4/3, then the insert wait 7/7.
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], "4/3");
        EXPECT_EQ(cmds[1], "7/7");
    }
}

TEST(TcpxCardEntry, TheUnattendedTerminalWaitsOnItsHybridReader) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iUP250");
    // The third argument is true for a swipe through the hybrid reader; the retry in the cancel
    // test sets it by the model in the same way.
    r.term->card_event(cards::swipe(kTrack2, kTrack1, true));
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, -1, 0, 0));
    ASSERT_TRUE(r.wait(p.o));
    EXPECT_EQ(p.o.result, JD_RESULT_SUCCESS) << p.o.get("error");
    EXPECT_TRUE(p.o.get("trackdata") == "%" + kTrack1 + "?;" + kTrack2 + "?");
    EXPECT_EQ(p.o.get("emv_fallback"), "chipmalfunction");
    std::vector<std::string> cmds = card_commands(*r.term);
    ASSERT_FALSE(cmds.empty());
    // One hybrid command, 5/3, covers both swipe and insert here, so neither of the two separate
    // waits of the attended terminal may be sent.
    EXPECT_EQ(cmds[0], "5/3");
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "4/3"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/7"), 0);
    // No type and no amount: two empty lines, then the prompt.
    EXPECT_EQ(
        r.term->received_count(std::string("58.A040") + std::string(32, ' ') + "INSERT OR SWIPE"),
        1)
        << r.dump();
}

TEST(TcpxCardEntry, KeysOnThePromptRedrawOrCancel) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    // The keys are used in order, one for each showing of the prompt: '1' decides nothing and
    // brings it up again, then 'E' cancels. That makes two prompts in all.
    r.term->with_state([](State &s) { s.keys = {'1', 'E'}; });
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR));
    ASSERT_TRUE(r.wait(p.o));
    EXPECT_EQ(p.o.result, JD_RESULT_CANCEL);
    // Spelled with a capital here, unlike the "canceled" of the PIN and menu prompts; the texts
    // are compared exactly.
    EXPECT_EQ(p.o.get("error"), "Canceled");
    EXPECT_EQ(r.term->received_count("58.A040"), 2) << "shown, redrawn after '1'";
}

TEST(TcpxCardEntry, CancelAndTimeoutEndEveryWaitOnTheTerminal) {
    // Both ways of ending a wait must clean up the same way, so each model stands here twice with
    // equal counts. The attended terminal has an insert wait to cancel, the unattended one a
    // hybrid wait.
    struct Row {
        const char *model;
        bool timeout;  // the entry timer instead of the caller's cancel
        int hybrid_cancels, insert_cancels;
    } rows[] = {
        {"iPP320", false, 0, 1},
        {"iPP320", true, 0, 1},
        {"iUP250", false, 1, 0},
        {"iUP250", true, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.model) + (row.timeout ? " timeout" : " cancel"));
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, row.model);
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, row.timeout ? 300 : -1));
        // Cancelling before the prompt is up could come before the card waits have been sent, and
        // then there would be nothing to cancel. In the timeout rows the entry timer of 300 ends
        // the wait without any call.
        ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") == 1; }));
        if (!row.timeout)
            JD_cancel(r.dev);
        ASSERT_TRUE(r.wait(p.o));
        EXPECT_EQ(p.o.result, row.timeout ? JD_RESULT_TIMEOUT : JD_RESULT_CANCEL);
        // The caller may get the outcome before the terminal has seen the cancels, so they are
        // waited for and not just counted.
        ASSERT_TRUE(r.until([&] { return r.term->received_count("50") >= 1; })) << r.dump();
        ASSERT_TRUE(r.until([&] {
            return (int)r.term->state().cancelled_waits.size() ==
                   row.hybrid_cancels + row.insert_cancels;
        })) << r.dump();
        // The entries carry the same numbers as the waits they end: 5 for the hybrid wait of 5/3
        // and 7 for the insert wait of 7/7.
        std::vector<int> c = r.term->state().cancelled_waits;
        EXPECT_EQ(std::count(c.begin(), c.end(), 5), row.hybrid_cancels);
        EXPECT_EQ(std::count(c.begin(), c.end(), 7), row.insert_cancels);
        // The terminal is free: the next start takes a swipe.
        r.term->card_event(cards::swipe(kTrack2, "", std::string(row.model) == "iUP250"));
        // A second Pay keeps the first outcome's result and entries out of the checks on the
        // retry.
        Pay again;
        ASSERT_TRUE(again.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.wait(again.o));
        EXPECT_EQ(again.o.result, JD_RESULT_SUCCESS) << again.o.get("error") << r.dump();
    }
}

TEST(TcpxCardEntry, AVegaPacketBeforeAnyCardIsNoSuccess) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") == 1; }));
    // Type 5 is VEGA's language question, which belongs to a chip start. Here no card has been
    // inserted yet, so the payment has to fail, and without track data or chip tags that would
    // suggest a card was read.
    r.term->vega_send(VegaPacket{5, 0xFF, "", 0});
    ASSERT_TRUE(r.wait(p.o));
    EXPECT_NE(p.o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(p.o.get("error"),
              "receive payment action failed: EMV packet received before card entry");
    EXPECT_EQ(p.o.get("trackdata"), "<none>");
    EXPECT_EQ(p.o.get("icc"), "<none>");
}

// What an earlier transaction left behind, read in one piece with the
// swipe, from a terminal that lost the link ACK of the host's VEGA ACK (so
// no byte comes after it to wake the state): VEGA's repeated stop of that
// transaction, or the late ACK of a packet whose operation timed out. Each
// is passed over and the swipe behind it taken; the late ACK uses up its
// packet's id.
TEST(TcpxCardEntry, LeftoversOfAnEarlierTransactionArePassedOverForTheSwipe) {
    for (bool late_ack : {false, true}) {
        SCOPED_TRACE(late_ack ? "a late VEGA ACK" : "a stale VEGA stop");
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, "iPP320");
        r.term->with_state([](State &s) { s.vega_acks_unanswered = 1; });
        // Noted before the start, to be compared after the swipe. It is also the id that the late
        // ACK below carries, so that ACK fits the packet the host expects next.
        uint8_t seq = r.td()->in_seq_id;
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, 3000));
        ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") == 1; }));
        // The late ACK is built as a byte list because its first byte is 0. The stale stop is
        // packed as a whole packet with an id of its own and must leave the host's counter alone.
        std::string leftover = late_ack ? std::string{0, 2, 5, (char)seq}
                                        : Terminal::pack(VegaPacket{17, 0, "", 0}, 0x40);
        // Sent as one piece on purpose: if the swipe came separately, its own arrival would wake
        // the host and hide a packet left lying in the queue.
        r.term->send_unasked_together(
            {"F1." + Terminal::armour(leftover),
             Terminal::card_payload(4, 0, cards::msr_block(kTrack2, ""))});
        ASSERT_TRUE(r.wait(p.o));
        EXPECT_EQ(p.o.result, JD_RESULT_SUCCESS) << p.o.get("error") << r.dump();
        EXPECT_TRUE(p.o.get("trackdata") == ";" + kTrack2 + "?") << "no swipe taken";
        // The cast makes the expected id wrap like the counter itself: after 255 comes 0, where a
        // plain sum would be 256.
        EXPECT_EQ(r.td()->in_seq_id, (uint8_t)(late_ack ? seq + 1 : seq));
    }
}

// VEGA's "keep waiting" packets (EMV_START reason 1 in the start, the CVM
// list in the continue) read in one piece with the next packet, from a
// terminal that lost the link ACK of the host's VEGA ACK of the first: the
// next packet is read at once, not left in the queue until the operation
// times out.
TEST(TcpxChip, AKeepWaitingPacketReadWithTheNextGoesOnWithIt) {
    Chip r;
    NEED_TERM(r);
    // A step names the host packet it waits for, by type and code with -1 for any code, and then
    // the packets VEGA answers with. Here the start, type 2, is answered by a "keep waiting" and
    // at once by the call-back with its tags.
    VegaStep start{2, -1, {VegaPacket{2, 1, "", 0}, VegaPacket{18, 3, kCallbackTags, 0}}};
    start.together = true;
    // The same arrangement for the continue: the host's call-back answer 18/1 brings the CVM list,
    // tag 8E, together with the packet that asks to go online.
    VegaStep online{18,
                    1,
                    {VegaPacket{20, 0xFF, vtlv(0x8E, bin("00000000000000001E03")), 0},
                     VegaPacket{14, 0xFF, vtlv(0x95, std::string(5, '\0')), 0}}};
    online.together = true;
    r.term->script_transaction({start, online});
    r.term->with_state([](State &s) { s.vega_acks_unanswered = 1; });
    ASSERT_TRUE(r.begin(0));
    ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
    EXPECT_EQ(r.start.get("needcontinue"), "yes");
    // The start has used up the one unanswered ACK, so the continue needs its own to meet the same
    // situation.
    r.term->with_state([](State &s) { s.vega_acks_unanswered = 1; });
    Outcome cont;
    ASSERT_EQ(JD_dev_payment_continue(r.dev, 0, 0, tcpxrig::outcome_cb, status_cb, &cont), 1);
    ASSERT_TRUE(r.wait(cont, 30000)) << r.dump();
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error") << r.dump();
    EXPECT_EQ(cont.get("goonline"), "yes");
    EXPECT_EQ(cont.get("needcomplete"), "yes");
}

TEST(TcpxChip, AScriptedTransactionFromStartToTheFinalTags) {
    Chip r;
    NEED_TERM(r);
    std::vector<VegaStep> steps = start_steps(kCallbackTags);
    // Continue: offline PIN, one wrong try, then accepted; GO ONLINE.
    steps.push_back({18, 1, {VegaPacket{9, 0xFF, "", 0}}});
    // VEGA answers the PIN with 7/165 for a wrong try and then 7/12 for a good one. The host
    // confirms both with the same 7/1, so with the application confirmed during the start the
    // count checked below is 3.
    steps.push_back({9, 22, {VegaPacket{7, 165, "", 0}}});
    steps.push_back({7, 1, {VegaPacket{7, 12, "", 0}}});
    steps.push_back({7, 1, {VegaPacket{14, 0xFF, vtlv(0x95, std::string(5, '\0')), 0}}});
    // Complete: the host's tags in, the final tags out.
    steps.push_back({14, 1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}});
    r.term->script_transaction(steps);
    ASSERT_TRUE(r.begin(0));
    EXPECT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
    EXPECT_EQ(r.start.get("needcontinue"), "yes");
    // The tags come back as hex text of tag, length and value: 9F2608 is tag 9F26 with 8 bytes,
    // and 820219 is tag 82 with 2 bytes, the first of them 19.
    std::string icc = r.start.get("icc");
    EXPECT_TRUE(icc.find("9F2608") != std::string::npos && icc.find("820219") != std::string::npos)
        << "icc lacks the call-back tags";
    // The amount 0 went to VEGA as 123.
    bool token_amount = false;
    for (const faketcpx::HostPacket &h : r.term->host_packets())
        if (h.type == 4 && h.scode == 6)
            token_amount = h.data.find("123") != std::string::npos;
    EXPECT_TRUE(token_amount);
    EXPECT_EQ(count_host(*r.term, 3, 1), 1) << "application chosen";
    EXPECT_EQ(r.term->received_count("6C."), 1) << "two applications: a menu";
    // The start is over, but VEGA's transaction is not: the flag has to stay set until the
    // complete, or the continue would have nothing to go on with.
    EXPECT_TRUE(JD_tcpx_in_emv(r.dev));

    // Continue: the Interac card asks for the account; savings is picked.
    r.term->with_state([](State &s) { s.menu = {"002"}; });
    Outcome cont;
    ASSERT_EQ(JD_dev_payment_continue(r.dev, 0, 1, tcpxrig::outcome_cb, status_cb, &cont), 1);
    ASSERT_TRUE(r.wait(cont, 30000));
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error") << r.dump();
    EXPECT_EQ(cont.get("accounttype"), "savings");
    EXPECT_EQ(cont.get("goonline"), "yes");
    EXPECT_EQ(cont.get("needcomplete"), "yes");
    EXPECT_EQ(r.term->received_count("58.0040PIN ERROR -     RETRY"), 1) << r.dump();
    // The retry message stood before VEGA was told to go on; how long it
    // stood is recorded, not judged.
    int64_t shown = -1, went_on = -1;
    // Finds when the retry message was sent and when the first VEGA packet followed it. -1 means
    // not seen yet, and the test on went_on keeps later VEGA packets from replacing the first.
    for (const faketcpx::TranscriptEntry &e : r.term->transcript()) {
        if (!e.from_host || e.kind != "frame")
            continue;
        if (e.payload.rfind("58.0040PIN ERROR", 0) == 0)
            shown = e.ms;
        else if (shown >= 0 && went_on < 0 && e.payload.rfind("F1.", 0) == 0)
            went_on = e.ms;
    }
    ASSERT_GE(shown, 0);
    // Strictly later: a VEGA packet in the same tick as the message would fail, since then the
    // cardholder could not have seen it.
    ASSERT_GT(went_on, shown) << "VEGA told to go on only after the message";
    ::testing::Test::RecordProperty("pin_message_ms", (int)(went_on - shown));
    EXPECT_EQ(count_host(*r.term, 18, 1), 1) << "call-back answered";
    EXPECT_EQ(count_host(*r.term, 7, 1), 3) << "app confirmed, PIN retry, PIN accepted";
    // Only the presence of the two statuses is checked, not their order or how often they came.
    EXPECT_NE(std::find(g_statuses.begin(), g_statuses.end(), (int)JD_EMVSTATUS_ACCOUNTTYPE),
              g_statuses.end());
    EXPECT_NE(std::find(g_statuses.begin(), g_statuses.end(), (int)JD_EMVSTATUS_PIN),
              g_statuses.end());

    Outcome done;
    // The host's answer is plain hex tags: 8A with 2 bytes, 3030, which is the text "00", and 91
    // with 0A, that is 10, bytes. Both are looked for below in the packet that VEGA received.
    ASSERT_EQ(JD_dev_payment_complete(r.dev, "8A023030910A0102030405060708090A",
                                      tcpxrig::outcome_cb, status_cb, &done),
              1);
    ASSERT_TRUE(r.wait(done));
    EXPECT_EQ(done.result, JD_RESULT_SUCCESS) << done.get("error") << r.dump();
    EXPECT_NE(done.get("icc").find("9F270140"), std::string::npos);
    // The host's tags reached VEGA in its own TLV form.
    std::string sent;
    // The last type 4 packet with code 14 wins, so an earlier one would not be noticed by the
    // checks that follow.
    for (const faketcpx::HostPacket &h : r.term->host_packets())
        if (h.type == 4 && h.scode == 14)
            sent = h.data;
    EXPECT_NE(sent.find(vtlv(0x8A, "00")), std::string::npos);
    EXPECT_NE(sent.find(vtlv(0x91, bin("0102030405060708090A"))), std::string::npos);
    EXPECT_FALSE(JD_tcpx_in_emv(r.dev));
    // No step is left over, so the host went through the whole script and did not finish early.
    EXPECT_EQ(r.term->transaction_steps_left(), 0u);
}

TEST(TcpxChip, CompleteWithoutTheHostTellsVegaSo) {
    Chip r;
    NEED_TERM(r);
    std::vector<VegaStep> steps = start_steps(kCallbackTags);
    steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
    // The host has to send 14 with code 162 here, where a complete with the issuer's tags sends 14
    // with code 1. VEGA then stops with reason 3, which is reported as a decline and not as an
    // error.
    steps.push_back({14, 162, {VegaPacket{17, 3, vtlv(0x9F27, bin("00")), 0}}});
    r.term->script_transaction(steps);
    ASSERT_TRUE(r.begin(500, 1));
    ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
    Outcome cont;
    ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &cont), 1);
    ASSERT_TRUE(r.wait(cont));
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
    EXPECT_EQ(cont.get("accounttype"), "<none>") << "not an Interac card";
    Outcome done;
    ASSERT_EQ(JD_dev_payment_complete(r.dev, "", tcpxrig::outcome_cb, status_cb, &done), 1);
    ASSERT_TRUE(r.wait(done));
    EXPECT_EQ(done.result, JD_RESULT_CARDDECLINE);
    EXPECT_EQ(done.get("error"), "card declined");
    // A decline still delivers its final tags: 9F27 with one byte, 00.
    EXPECT_NE(done.get("icc").find("9F270100"), std::string::npos);
    EXPECT_EQ(count_host(*r.term, 14, 162), 1);
}

TEST(TcpxChip, AStopWithReasonThreeInContinueIsADeclineWithTheFinalTags) {
    Chip r;
    NEED_TERM(r);
    std::vector<VegaStep> steps = start_steps(kCallbackTags);
    // In the continue, too, a stop with reason 3 carries final tags. The two letters "Z1" are 5A31
    // in hex, so tag 8A is expected as 8A025A31.
    steps.push_back({18, 1, {VegaPacket{17, 3, vtlv(0x9F27, bin("00")) + vtlv(0x8A, "Z1"), 0}}});
    r.term->script_transaction(steps);
    ASSERT_TRUE(r.begin(500, 1));
    ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error");
    Outcome cont;
    ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &cont), 1);
    ASSERT_TRUE(r.wait(cont));
    EXPECT_EQ(cont.result, JD_RESULT_CARDDECLINE);
    EXPECT_NE(cont.get("icc").find("8A025A31"), std::string::npos);
    // VEGA has ended the transaction by itself, so no complete follows a decline in the continue.
    EXPECT_FALSE(JD_tcpx_in_emv(r.dev));
}

TEST(TcpxChip, ReloadOnNoInitFileIsBounded) {
    Chip r;
    NEED_TERM(r);
    std::vector<VegaStep> steps;
    // Ten rounds are scripted, far more than the host may use, so that its own limit ends the
    // start and not the end of the script. In each round VEGA stops the start with 164, and the
    // host asks for a reload with 0/8.
    for (int i = 0; i < 10; i++) {
        steps.push_back({2, -1, {VegaPacket{17, 164, "", 0}}});
        steps.push_back({0, 8, {VegaPacket{0, 1, "", 0}}});
    }
    r.term->script_transaction(steps);
    ASSERT_TRUE(r.begin(500));
    EXPECT_EQ(r.start.result, JD_RESULT_DEVICENOTLOADED) << r.dump();
    EXPECT_EQ(count_host(*r.term, 0, 8), 3) << "three reloads, then the end";
    // Four starts to three reloads: the first one, and one more after every reload.
    EXPECT_EQ(count_host(*r.term, 2), 4);
}

TEST(TcpxChip, OneReloadThenTheTransactionGoesOn) {
    Chip r;
    NEED_TERM(r);
    std::vector<VegaStep> steps = {{2, -1, {VegaPacket{17, 164, "", 0}}},
                                   {0, 8, {VegaPacket{0, 1, "", 0}}}};
    // The usual steps are added from their beginning because the host sends its start again after
    // a reload; it does not go on from where VEGA stopped.
    for (const VegaStep &s : start_steps(kCallbackTags)) steps.push_back(s);
    r.term->script_transaction(steps);
    ASSERT_TRUE(r.begin(500, 1));
    EXPECT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
    EXPECT_EQ(r.start.get("needcontinue"), "yes");
}

// How the start answers VEGA's questions: the card's language or the
// cardholder's, one application or a rejected one, a refund's start data
// and its call-back answer.
TEST(TcpxChip, StartAnswersVegaAsTheCardAndCardholderChoose) {
    std::string one_app = aid_entry("VISA CREDIT", "A0000000031010");
    std::string tags = kCallbackTags;
    // What follows an accepted application: VEGA asks to confirm the name, the host answers 7/1,
    // and VEGA sends its call-back with the tags. The rejected row replaces this with a 7/3
    // answered by a stop.
    std::vector<VegaStep> tail = {{3, -1, {VegaPacket{7, 0xFF, "VISA", 0}}},
                                  {7, 1, {VegaPacket{18, 3, tags, 0}}}};
    struct Row {
        const char *what;
        int type;
        std::string language;  // VEGA's language request data; "none": not asked
        std::string menu;      // the cardholder's menu answer, "" none
        char key;              // the cardholder's key on the confirmation
        JD_result_t result;
        std::string result_language;
        std::string start_data, language_answer, callback_data;
        int menus;
    } rows[] = {
        {"card speaks French", 1, "fr", "", 'F', JD_RESULT_SUCCESS, "FR", bin("0005"), "", "", 0},
        {"card language unknown", 1, "de", "", 'F', JD_RESULT_SUCCESS, "<none>", bin("0005"), "",
         "", 0},
        {"cardholder picks Spanish", 1, "", "0030001", 'F', JD_RESULT_SUCCESS, "ES", bin("0005"),
         "es", "", 1},
        {"application rejected", 1, "none", "", 'E', JD_RESULT_UNSUPPORTEDCARD, "<none>",
         bin("0005"), "", "", 0},
        {"credit refund", 2, "none", "", 'F', JD_RESULT_SUCCESS, "<none>", bin("0305"), "",
         vtlv(0xFF15, bin("03")), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Chip r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, "iPP320");
        std::vector<VegaStep> steps;
        if (row.language == "none") {
            steps.push_back({2, -1, {VegaPacket{3, 0xFF, one_app, 0}}});
        } else {
            // Only a card for which VEGA asks the language has this extra exchange. The
            // application list then comes after the host's 5/1 and not straight after the start.
            steps.push_back({2, -1, {VegaPacket{5, 0xFF, row.language, 0}}});
            steps.push_back({5, 1, {VegaPacket{3, 0xFF, one_app, 0}}});
        }
        if (row.key == 'E')
            steps.push_back({3, -1, {VegaPacket{7, 0xFF, "VISA", 0}}});
        else
            steps.insert(steps.end(), tail.begin(), tail.end());
        if (row.key == 'E')
            steps.push_back({7, 3, {VegaPacket{17, 157, "", 0}}});
        // Used by the continue. The rejected row ends in the start and leaves this step unused.
        steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
        r.term->script_transaction(steps);
        r.term->with_state([&](State &s) {
            s.menu.clear();
            if (!row.menu.empty())
                s.menu.push_back(row.menu);
            // The first key goes to the transaction prompt, which the
            // insert has already ended; the second to the confirmation.
            s.keys = {'1', row.key};
            s.remove_after_ms = 100;
        });
        r.term->card_event(cards::insert());
        Outcome o;
        ASSERT_EQ(
            JD_dev_payment_start(r.dev, row.type, 500, 3, -1, tcpxrig::outcome_cb, status_cb, &o),
            1);
        ASSERT_TRUE(r.wait(o));
        EXPECT_EQ(o.result, row.result) << o.get("error") << r.dump();
        EXPECT_EQ(o.get("language"), row.result_language);
        EXPECT_EQ(r.term->received_count("6C."), row.menus);
        std::string start_data, language_answer = "<none>";
        for (const faketcpx::HostPacket &h : r.term->host_packets()) {
            // Packets of type 4 carry the data for a step, and their code names the type it
            // belongs to: 2 for the start, 5 for the language, 18 for the call-back.
            if (h.type == 4 && h.scode == 2)
                start_data = h.data;
            if (h.type == 4 && h.scode == 5)
                language_answer = h.data;
        }
        EXPECT_EQ(start_data, row.start_data);
        if (row.language != "none") {
            EXPECT_EQ(language_answer, row.language_answer);
        }
        if (row.key == 'E') {
            EXPECT_EQ(count_host(*r.term, 7, 3), 1) << "the rejection sent";
        }
        // Only a start that succeeded has a transaction to continue.
        if (row.result != JD_RESULT_SUCCESS)
            continue;
        Outcome cont;
        ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb, &cont), 1);
        ASSERT_TRUE(r.wait(cont));
        EXPECT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error");
        std::string callback = "<none>";
        for (const faketcpx::HostPacket &h : r.term->host_packets())
            if (h.type == 4 && h.scode == 18)
                callback = h.data;
        EXPECT_EQ(callback, row.callback_data);
    }
}

// A cancel or a timeout in each phase: VEGA's transaction is stopped, the
// card's removal awaited, and the next start right after works.
TEST(TcpxChip, CancelOrTimeoutInEachPhaseStopsVegaAndFreesTheTerminal) {
    enum Phase { Start, Continue, Complete };
    struct Row {
        const char *what;
        Phase phase;
        bool timeout;
    } rows[] = {
        {"start cancel", Start, false},
        {"continue cancel", Continue, false},
        {"complete cancel", Complete, false},
        {"complete timeout", Complete, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Chip r;
        NEED_TERM(r);
        std::vector<VegaStep> steps = start_steps(kCallbackTags);
        if (row.phase == Start)
            steps.resize(2);  // VEGA goes quiet after the application choice
        else if (row.phase == Continue)
            steps.push_back({18, 1, {}});  // no answer to the call-back answer
        else
            steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});  // then silent
        r.term->script_transaction(steps);
        Outcome phase_outcome;
        if (row.phase == Start) {
            // Started here, not by begin(): the cancel comes during it.
            ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
            set_model(r, "iPP320");
            r.term->with_state([](State &s) {
                s.menu = {"001"};
                s.remove_after_ms = 150;
                // No key is scripted, so nothing but the card or the cancel can end the prompt.
                s.keys = {};
            });
            r.term->card_event(cards::insert());
            ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 500, 3, -1,
                                           tcpxrig::outcome_cb, status_cb, &phase_outcome),
                      1);
            // Two conditions, because the last scripted step is done as soon as VEGA has answered
            // the application choice. Only when the host's type 7 packet has arrived is the host
            // waiting for an answer that will not come.
            ASSERT_TRUE(r.until([&] { return r.term->transaction_steps_left() == 0; }));
            ASSERT_TRUE(r.until([&] { return count_host(*r.term, 7) == 1; }));
            JD_cancel(r.dev);
        } else {
            ASSERT_TRUE(r.begin(500, 1));
            ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.dump();
            ASSERT_EQ(JD_dev_payment_continue(r.dev, 500, 0, tcpxrig::outcome_cb, status_cb,
                                              &phase_outcome),
                      1);
            if (row.phase == Continue) {
                // The cancel must come while the host waits for VEGA, so the test first sees its
                // call-back answer arrive.
                ASSERT_TRUE(r.until([&] { return count_host(*r.term, 18) == 1; }));
                JD_cancel(r.dev);
            } else {
                // The complete can only follow a continue that has ended well, so this phase lets
                // that operation finish first.
                ASSERT_TRUE(r.wait(phase_outcome));
                ASSERT_EQ(phase_outcome.result, JD_RESULT_SUCCESS) << phase_outcome.get("error");
                // The same object is used again for the complete. Without the reset the next wait
                // would be met at once by the continue's outcome.
                phase_outcome = Outcome();
                ASSERT_EQ(JD_dev_payment_complete(r.dev, "8A023030", tcpxrig::outcome_cb, status_cb,
                                                  &phase_outcome),
                          1);
                ASSERT_TRUE(r.until([&] { return count_host(*r.term, 14) == 1; }));
                // In the timeout row nothing is done at all: the operation's own limit has to end
                // it, which is why the wait below is so long.
                if (!row.timeout)
                    JD_cancel(r.dev);
            }
        }
        ASSERT_TRUE(r.wait(phase_outcome, 30000));
        EXPECT_EQ(phase_outcome.result, row.timeout ? JD_RESULT_TIMEOUT : JD_RESULT_CANCEL)
            << r.dump();
        // Exactly one stop: none would leave VEGA in the dead transaction, and a second could hit
        // the one that follows.
        EXPECT_EQ(count_host(*r.term, 17, 0), 1) << r.dump();
        std::vector<std::string> cmds = card_commands(*r.term);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/12"), 1) << "removal awaited";
        EXPECT_FALSE(JD_tcpx_in_emv(r.dev));
        // VEGA's own stop of the dead transaction comes again, with a new id:
        // it must not be taken for anything of the next one.
        r.term->vega_send(VegaPacket{17, 0, "", 0});
        // A swipe is enough to show that the terminal is free, as it needs no further VEGA script.
        r.term->card_event(cards::swipe(kTrack2, ""));
        Pay next;
        ASSERT_TRUE(next.start(r, 3));
        ASSERT_TRUE(r.wait(next.o));
        EXPECT_EQ(next.o.result, JD_RESULT_SUCCESS) << next.o.get("error") << r.dump();
    }
}

// Cancelled while the wait message is up, before VEGA was asked anything:
// the card is in, so VEGA is stopped and the card's removal awaited.
TEST(TcpxChip, ACancelDuringTheWaitMessageAwaitsTheCard) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    // The card leaves by itself a little after the host starts waiting for its removal; otherwise
    // the cancel could not finish.
    r.term->with_state([](State &s) { s.remove_after_ms = 150; });
    // The terminal keeps quiet on the wait message, which holds the host between the card's
    // insertion and its first request to VEGA.
    r.term->arm(faketcpx::Fault{faketcpx::FaultKind::Silence, "58.0040PLEASE", 1, 0});
    r.term->card_event(cards::insert());
    Outcome o;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 500, 3, -1, tcpxrig::outcome_cb,
                                   status_cb, &o),
              1);
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.0040PLEASE") == 1; }));
    JD_cancel(r.dev);
    ASSERT_TRUE(r.wait(o, 20000)) << r.dump();
    EXPECT_EQ(o.result, JD_RESULT_CANCEL) << o.get("error");
    EXPECT_EQ(count_host(*r.term, 2), 0) << "VEGA was never asked to start";
    EXPECT_EQ(count_host(*r.term, 17, 0), 1) << r.dump();
    std::vector<std::string> cmds = card_commands(*r.term);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/12"), 1) << "removal awaited";
}

// The wait message's answer comes twice (doubled on the line): the copy
// reaches the VEGA step that follows, which passes over it.
TEST(TcpxChip, ADoubledAnswerDuringTheStartFailsNothing) {
    Chip r;
    NEED_TERM(r);
    r.term->script_transaction(start_steps(kCallbackTags));
    // Matched by the beginning of the message, and only for one occurrence, so later displays are
    // answered normally.
    r.term->arm(faketcpx::Fault{faketcpx::FaultKind::Double, "58.0040PLEASE", 1, 0});
    ASSERT_TRUE(r.begin(500, 1));
    EXPECT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
    EXPECT_EQ(r.start.get("needcontinue"), "yes");
}

TEST(TcpxChip, PaymentBeginRunsTheContinueWhenTheChipAsksForIt) {
    Chip r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    std::vector<VegaStep> steps = start_steps(kCallbackTags);
    steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
    r.term->script_transaction(steps);
    // The answer to the application menu that the start puts up; payment_begin takes no choice
    // from its caller.
    r.term->with_state([](State &s) { s.menu = {"001"}; });
    r.term->card_event(cards::insert());
    Outcome o;
    ASSERT_EQ(JD_dev_payment_begin(r.dev, JD_TRANTYPE_PURCHASE, 500, 3, tcpxrig::outcome_cb,
                                   status_cb, &o),
              1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error") << r.dump();
    // The continue has already run inside this one operation, so the caller must not be told to
    // call it. The entry is missing, not set to "no", while goonline comes from the continue.
    EXPECT_EQ(o.get("needcontinue"), "<none>");
    EXPECT_EQ(o.get("goonline"), "yes");
    EXPECT_NE(o.get("icc"), "<none>");
}

TEST(TcpxChip, ACardLeftInTimesOutAfterNinetySeconds) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    r.term->with_state([](State &s) { s.card_in_reader = true; });
    Outcome o;
    ASSERT_EQ(JD_dev_remove_card(r.dev, tcpxrig::outcome_cb, &o), 1);
    // The limit is above the ninety seconds the operation takes to give up, so this test really
    // runs that long.
    ASSERT_TRUE(r.wait(o, 120000));
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
    EXPECT_EQ(r.term->received_count("58.0040PLEASE REMOVE   CARD"), 1);
    // Beeps every half second from the second one on; the count is
    // recorded, not judged.
    int beeps = r.term->received_count("5B.5C");
    EXPECT_GT(beeps, 2);
    ::testing::Test::RecordProperty("beeps", beeps);
    // When the prompt and the first two beeps came after the removal
    // request, recorded too.
    int64_t asked = -1, prompt = -1, beep1 = -1, beep2 = -1;
    // Each frame fills one slot at most, and each slot keeps its first time. The removal's later
    // cancel is also an F0. packet, but by then asked is set and none of the other branches
    // matches it.
    for (const faketcpx::TranscriptEntry &e : r.term->transcript()) {
        if (!e.from_host || e.kind != "frame")
            continue;
        if (asked < 0 && e.payload.rfind("F0.", 0) == 0)
            asked = e.ms;
        else if (prompt < 0 && e.payload.rfind("58.0040PLEASE", 0) == 0)
            prompt = e.ms;
        else if (e.payload == "5B.5C" && beep1 < 0)
            beep1 = e.ms;
        else if (e.payload == "5B.5C" && beep2 < 0)
            beep2 = e.ms;
    }
    // An event that never came is still -1 and fails its comparison with the one before it, so
    // these four checks cover both presence and order before the differences are recorded.
    ASSERT_GE(asked, 0);
    ASSERT_GT(prompt, asked);
    ASSERT_GT(beep1, prompt);
    ASSERT_GT(beep2, beep1);
    ::testing::Test::RecordProperty("prompt_ms", (int)(prompt - asked));
    ::testing::Test::RecordProperty("first_beep_ms", (int)(beep1 - asked));
    ::testing::Test::RecordProperty("beep_gap_ms", (int)(beep2 - beep1));
    std::vector<std::string> cmds = card_commands(*r.term);
    // When the time is up, the wait for removal must be ended on the terminal too, or it would
    // stay active after the caller has its timeout.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/18"), 1) << "the removal wait cancelled";
}

}  // namespace
