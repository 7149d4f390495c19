// The XPI link over the fake terminal's pty: silence answered with NAKs
// (a bounded number), the lone EOT, counted replies cut in awkward places,
// and the write stage's order.
#include "xpi_rig.h"

namespace {

using namespace xpitest;

size_t received_messages(JD_dev_t *dev) {
    size_t n = 0;
    for (const JD_fan_entry &e : dev->fan->recv_queue) n += !e.ack;
    return n;
}

TEST(XpiLink, SilenceIsAnsweredWithAtMostThreeNaks) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.connect());
    r.term->set_link_mode(fakexpi::LinkMode::Silent);
    JD_xpi_send(r.dev, "S01");
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S01") == 1; }, 5000));
    ASSERT_TRUE(r.until([&] { return r.term->naks_received() >= 3; }, 15000));
    // Another resend interval and more: nothing follows the third.
    harness::pump_for(r.loop, 1600);
    EXPECT_EQ(r.term->naks_received(), 3);
    EXPECT_EQ(r.term->received_count("S01"), 1);  // the frame itself went once
}

// A terminal that refuses every frame gets each frame at most three more
// times; then the link stays quiet and the operation's own timer ends it.
TEST(XpiLink, NakStormResendsEachFrameAtMostThreeTimes) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.connect());
    r.term->set_link_mode(fakexpi::LinkMode::Nak);
    JD_xpi_send(r.dev, "S01");
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S01") >= 4; }, 10000));
    harness::pump_for(r.loop, 2500);
    EXPECT_EQ(r.term->received_count("S01"), 4);  // the frame and three resends

    // A new frame has a budget of its own.
    JD_messaging_clear_pending_messages(r.dev);
    JD_xpi_send(r.dev, "S20000");
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S20") >= 4; }, 10000));
    harness::pump_for(r.loop, 2500);
    EXPECT_EQ(r.term->received_count("S20"), 4);
    EXPECT_EQ(r.term->received_count("S01"), 4);
}

TEST(XpiLink, LoneEotIsAckedAndReleasesTheNextFrame) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.connect());
    r.term->arm(fault(fakexpi::FaultKind::NoAck, "S14"));
    JD_xpi_send(r.dev, "S14", "HELLO");
    JD_xpi_send(r.dev, "S01");
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S14") == 1; }, 5000));
    harness::pump_for(r.loop, 200);
    EXPECT_EQ(r.term->received_count("S01"), 0);  // waits behind the unanswered frame
    int acks = r.term->acks_received();
    r.term->send_eot();
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S01") == 1; }, 5000));
    ASSERT_TRUE(r.until([&] { return r.term->acks_received() > acks; }, 5000));
    J_parser_t *m = JD_messaging_fan_get_message(r.dev, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(J_parser_len(m), 1u);
    EXPECT_EQ(J_parser_peek(m, 0), 0x04);
    J_parser_destroy(m);
}

// The counted C33 reply written in pieces, one cut after its 8-byte
// header (whose high length byte is 0x03): one message, no NAK. Cut exactly
// there it is eight bytes that read as a short reply with a wrong LRC: that
// is refused, and the terminal sends the whole reply again.
TEST(XpiLink, CountedReplySplitAfterTheHeader) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.connect());
    std::string data(0x320, 'T');
    data[3] = '\x03';
    data[0x31F] = '\x03';
    std::string payload = fakexpi::Terminal::counted("C33", "00", data);
    for (std::vector<size_t> split : {std::vector<size_t>{7}, {9, 12}, {8 + 0x320}, {8}}) {
        size_t before = received_messages(r.dev);
        r.term->send_frame(payload, split);
        ASSERT_TRUE(r.until([&] { return received_messages(r.dev) == before + 1; }, 5000))
            << "split at " << split[0];
        harness::pump_for(r.loop, 100);
        J_parser_t *m = JD_xpi_take_plain(r.dev);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string((const char *)J_parser_data(m), J_parser_len(m)), payload);
        J_parser_destroy(m);
    }
    EXPECT_EQ(r.term->naks_received(), 1) << "only the reply cut after its header";
}

// A counted reply's name with a success code and no data whose LRC is
// wrong: refused at once, and the frames after it are read, whether they
// come later or in the same read.
TEST(XpiLink, ShortReplyWithABadLrcIsRefusedAndTheNextFrameIsRead) {
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "in one read" : "alone, then the next");
        Rig r;
        ASSERT_TRUE(r.make());
        ASSERT_TRUE(r.connect());
        std::string bad = fakexpi::Terminal::frame("C3400", true);
        ASSERT_EQ(bad.size(), 8u);
        if (together) {
            r.term->send_raw(bad + fakexpi::Terminal::frame("S01"));
        } else {
            r.term->send_raw(bad);
            ASSERT_TRUE(r.until([&] { return r.term->naks_received() == 1; }, 5000));
            r.term->send_frame("S01");
        }
        ASSERT_TRUE(r.until([&] { return received_messages(r.dev) == 1; }, 5000));
        ASSERT_TRUE(r.until([&] { return r.term->naks_received() == 1; }, 5000));
        J_parser_t *m = JD_xpi_take_plain(r.dev);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string((const char *)J_parser_data(m), J_parser_len(m)), "S01");
        J_parser_destroy(m);
    }
}

TEST(XpiLink, BadLrcIsRefusedAndTheFrameIsNotTaken) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.connect());
    r.term->send_raw(fakexpi::Terminal::frame("S9500", true));
    ASSERT_TRUE(r.until([&] { return r.term->naks_received() == 1; }, 5000));
    harness::pump_for(r.loop, 100);
    EXPECT_EQ(received_messages(r.dev), 0u);
}

}  // namespace
