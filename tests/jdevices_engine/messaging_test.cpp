// The framed link on its own: a device object that is never connected keeps
// what the link writes in its write buffer, and the test feeds received
// bytes straight into its read parser.
#include <gtest/gtest.h>

#include "harness.h"

using harness::kTestType;

namespace {

std::string frame(const std::string &payload, bool bad_lrc = false) {
    std::string f = "\x02" + payload + "\x03";
    unsigned char lrc = 0;
    for (size_t i = 1; i < f.size(); i++) lrc ^= (unsigned char)f[i];
    f.push_back((char)(bad_lrc ? lrc ^ 0xFF : lrc));
    return f;
}

class FanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness::install_test_driver();
        loop = J_event_create();
        dev = JD_create(loop, JD_CONN_SERIAL, kTestType, "/dev/null", nullptr, 0);
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(dev->fan, nullptr);
    }
    void TearDown() override {
        JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        harness::remove_test_driver();
    }
    // Bytes written since the last call.
    std::string written() {
        std::string s((const char *)J_buf_data(dev->write_buf), J_buf_len(dev->write_buf));
        J_buf_clear(dev->write_buf);
        return s;
    }
    void receive(const std::string &bytes) {
        J_parser_append(dev->read_parser, bytes.data(), bytes.size());
        JD_messaging_record_message(dev);
    }
    std::string take(int *ack) {
        J_parser_t *p = JD_messaging_fan_get_message(dev, ack);
        if (!p)
            return "<none>";
        std::string s((const char *)J_parser_data(p), J_parser_len(p));
        J_parser_destroy(p);
        return s;
    }
    void send(const std::string &payload) {
        JD_messaging_add_message(dev, payload.data(), payload.size());
    }

    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
};

TEST_F(FanTest, DefaultFrameCarriesTheLrcOfPayloadAndEtx) {
    send("AB");
    EXPECT_EQ(written(), std::string("\x02"
                                     "AB"
                                     "\x03",
                                     4) +
                             (char)('A' ^ 'B' ^ 0x03));
}

TEST_F(FanTest, OnlyOneFrameIsInFlightUntilItsAck) {
    send("one");
    send("two");
    EXPECT_EQ(written(), frame("one"));
    EXPECT_TRUE(JD_messaging_has_write_messages(dev));
    receive("\x06");
    EXPECT_EQ(written(), frame("two"));
    EXPECT_FALSE(JD_messaging_has_write_messages(dev));
}

TEST_F(FanTest, SecondAckInOneReadIsDroppedAsJunk) {
    send("one");
    written();
    receive("\x06\x06");
    int ack = 0;
    EXPECT_EQ(take(&ack), "<none>");
    EXPECT_EQ(ack, 1);
    EXPECT_FALSE(JD_messaging_has_read_messages(dev));
}

TEST_F(FanTest, JunkIsDroppedAndAFrameSplitOverReadsIsTakenWhole) {
    std::string f = frame("hello");
    receive("xyz" + f.substr(0, 4));
    EXPECT_FALSE(JD_messaging_has_read_messages(dev));
    EXPECT_EQ(written(), "");
    receive(f.substr(4));
    EXPECT_EQ(written(), "\x06");
    int ack = 0;
    EXPECT_EQ(take(&ack), "hello");
    EXPECT_EQ(ack, 0);
}

TEST_F(FanTest, BadLrcIsRefusedWithNakAndNothingIsQueued) {
    receive(frame("bad", true));
    EXPECT_EQ(written(), "\x15");
    EXPECT_FALSE(JD_messaging_has_read_messages(dev));
}

TEST_F(FanTest, NakResendsTheLastFrameAtOnce) {
    send("again");
    std::string f = written();
    receive("\x15");
    EXPECT_EQ(written(), f);
    receive("\x15");
    EXPECT_EQ(written(), f);
}

// A terminal streaming refusals, bad frames and junk: every byte of a read
// is judged and dropped, nothing waits in the read parser for later reads,
// and each kind of refusal is answered once per read, not once per byte.
TEST_F(FanTest, RefusalsBadFramesAndJunkAreConsumedAsTheyAreJudged) {
    struct Case {
        const char *name;
        std::string read;
        std::string answer;  // written in reply to the read
    };
    send("one");
    const std::string one = frame("one");
    ASSERT_EQ(written(), one);
    const Case cases[] = {
        {"a run of NAKs resends once", std::string(5000, '\x15'), one},
        {"bad frames get one NAK", frame("x", true) + frame("y", true) + frame("z", true), "\x15"},
        {"junk and NAKs between bad frames",
         frame("x", true) + "junk" + std::string(3, '\x15') + frame("y", true), "\x15"},
        {"NAKs, then bad frames", std::string(100, '\x15') + frame("x", true) + frame("y", true),
         one + "\x15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        J_parser_clear(dev->read_parser);
        receive(c.read);
        EXPECT_EQ(written(), c.answer);
        EXPECT_EQ(take(nullptr), "<none>");
        EXPECT_EQ(J_parser_len(dev->read_parser), 0u);
    }
    // And a good frame after all of it in the same read is taken.
    J_parser_clear(dev->read_parser);
    receive(std::string(50, '\x15') + frame("x", true) + "junk" + frame("good"));
    EXPECT_EQ(written(), one + "\x15" + "\x06");
    EXPECT_EQ(take(nullptr), "good");
}

// A frame that runs past the longest the link takes is dropped and counted
// as it goes (whatever the pieces), and the link finds the next frame. One
// just within the limit, in many small reads, is taken whole.
TEST_F(FanTest, FrameOverTheLongestIsDroppedAndCountedAndTheNextIsTaken) {
    const std::string long_one = "\x02" + std::string(JD_FAN_MAX_FRAME * 2, 'A');
    const std::string endless = long_one + long_one;
    size_t most = 0;
    for (size_t at = 0; at < endless.size(); at += 4096) {
        receive(endless.substr(at, 4096));
        most = std::max(most, J_parser_len(dev->read_parser));
    }
    EXPECT_LE(most, JD_FAN_MAX_FRAME + 4096);
    EXPECT_EQ(dev->fan->dropped_long, 2u);
    receive("\x03?" + frame("next"));
    EXPECT_EQ(take(nullptr), "next");

    const size_t before = dev->fan->dropped_long;
    const std::string whole = frame(std::string(JD_FAN_MAX_FRAME - 3, 'B'));
    ASSERT_EQ(whole.size(), JD_FAN_MAX_FRAME);
    for (size_t at = 0; at < whole.size(); at += 100) receive(whole.substr(at, 100));
    EXPECT_EQ(take(nullptr), std::string(JD_FAN_MAX_FRAME - 3, 'B'));
    EXPECT_EQ(dev->fan->dropped_long, before);
}

// A terminal sending good frames that nobody takes: the link keeps a bounded
// number for the driver, answers only those, and counts the rest.
TEST_F(FanTest, UntakenMessagesAreHeldOnlyUpToTheQueueLimit) {
    std::string flood;
    for (int i = 0; i < 1000; i++) flood += frame("m" + std::to_string(i));
    receive(flood);
    EXPECT_EQ(dev->fan->recv_queue.size(), JD_FAN_MAX_QUEUED);
    EXPECT_EQ(dev->fan->dropped_queued, 1000 - JD_FAN_MAX_QUEUED);
    EXPECT_EQ(written(), std::string(JD_FAN_MAX_QUEUED, '\x06'));
    EXPECT_EQ(take(nullptr), "m0");
}

TEST_F(FanTest, MessagesComeOutInOrderEachWithTheAckBeforeIt) {
    receive(std::string("\x06") + frame("m1") + "\x06" + frame("m2"));
    struct Step {
        const char *message;
        int ack;
    } steps[] = {{"m1", 1}, {"m2", 1}, {"<none>", 0}};
    for (const Step &s : steps) {
        int ack = -1;
        EXPECT_EQ(take(&ack), s.message);
        EXPECT_EQ(ack, s.ack);
    }
}

TEST_F(FanTest, SilenceIsAnsweredWithNakInNakMode) {
    dev->fan->resend_mode = JD_FAN_RESEND_NAK;
    dev->fan->resend_interval = 10;
    send("ping");
    EXPECT_EQ(written(), frame("ping"));
    harness::pump_for(loop, 200);
    EXPECT_EQ(written(), "\x15\x15\x15");
}

// Resends on silence are counted since the last byte from the terminal:
// after a byte arrives, a frame it refuses later gets its full number of
// resends again.
TEST_F(FanTest, AnyReceivedByteStartsTheResendCountOver) {
    dev->fan->resend_interval = 10;
    send("ping");
    written();
    ASSERT_TRUE(harness::pump(
        loop, [&] { return dev->fan->resend_count == 2; }, 2000));
    EXPECT_EQ(written(), frame("ping") + frame("ping"));
    receive("?");     // not an answer, but the terminal is alive
    receive("\x15");  // then it refuses the frame
    harness::pump_for(loop, 200);
    // the NAK's resend, then three on silence
    EXPECT_EQ(written(), frame("ping") + frame("ping") + frame("ping") + frame("ping"));
}

TEST_F(FanTest, ClearingDropsEverythingPending) {
    send("one");
    send("two");
    receive(frame("in"));
    JD_messaging_clear_pending_messages(dev);
    EXPECT_FALSE(JD_messaging_has_read_messages(dev));
    EXPECT_FALSE(JD_messaging_has_write_messages(dev));
    EXPECT_EQ(written(), "");
    receive("\x15");  // nothing left to resend
    EXPECT_EQ(written(), "");
    send("three");  // the link may send again at once
    EXPECT_EQ(written(), frame("three"));
}

}  // namespace
