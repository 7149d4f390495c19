// The RBA driver on the framed link against the fake terminal, over a
// pseudo-terminal and over 127.0.0.1: a heartbeat's frames each way, the
// link faults one by one (each heartbeat ends with its result within its
// time limit, and the next one runs), the resend after 3000 ms of silence,
// and outside text that is refused before anything reaches the terminal.
#include <atomic>
#include <thread>

#include "jdevices/jd_ops.h"
#include "rba_fixture.h"

namespace {

using fakerba::FaultKind;
using rbatest::Rig;
using rbatest::Wire;

class RbaLink : public ::testing::TestWithParam<Wire> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.make(GetParam())) << "no " << rbatest::wire_name(GetParam());
        ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
        rig.identify(JD_RBA_MODEL_ISC250, 210000);
    }
    Rig rig;
};

TEST_P(RbaLink, HeartbeatFrameIsAcknowledgedThenAnswered) {
    int acks = rig.term->acks_received();
    harness::Done d = rig.heartbeat();
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    std::vector<fakerba::TranscriptEntry> t = rig.term->transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].from_host);
    EXPECT_EQ(t[0].payload, "11.");
    EXPECT_FALSE(t[1].from_host);
    EXPECT_EQ(t[1].payload, "11.00");
    // The driver acknowledged the answer.
    EXPECT_TRUE(rig.term->wait_for([&] { return rig.term->acks_received() > acks; }, 20000));
}

// The fake drops the pole frame as if it never arrived; the driver sends it
// again once its 3000 ms resend interval has passed.
TEST_P(RbaLink, FrameTheTerminalNeverAcknowledgesIsSentAgainAfterTheResendInterval) {
    rig.term->arm(rbatest::fault(FaultKind::NoAck, 28));
    ASSERT_EQ(JD_dev_update_pole(rig.dev, "TOTAL 1.00"), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("28.") >= 1; }));
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("28.") >= 2; }, 20000));
    EXPECT_EQ(rig.term->received(),
              (std::vector<std::string>{"28.90000104TOTAL 1.00", "28.90000104TOTAL 1.00"}));
    // The fake files a frame in its transcript before it acts on it.
    EXPECT_TRUE(rig.until([&] { return rig.term->state().variables[104] == "TOTAL 1.00"; }));
    EXPECT_EQ(rig.heartbeat().last(), JD_RESULT_SUCCESS);
}

TEST_P(RbaLink, EmptyPoleTextClearsThePoleDisplay) {
    ASSERT_EQ(JD_dev_update_pole(rig.dev, ""), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("15.8") == 1; }));
    ASSERT_EQ(JD_dev_update_pole(rig.dev, nullptr), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("15.8") == 2; }));
}

// Updates given before the loop runs leave the newest text on the pole
// display, and none of them clears it; updates from another thread while
// the loop runs reach the terminal through the loop.
TEST_P(RbaLink, PoleUpdatesBeforeTheLoopRunsLeaveTheNewestTextAndMayComeFromAnyThread) {
    ASSERT_EQ(JD_dev_update_pole(rig.dev, "FIRST"), JD_RESULT_SUCCESS);
    ASSERT_EQ(JD_dev_update_pole(rig.dev, "SECOND"), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.until([&] { return rig.term->state().variables[104] == "SECOND"; }));
    harness::pump_for(rig.loop, 200);
    EXPECT_EQ(rig.term->received_count("15.8"), 0);
    EXPECT_EQ(rig.term->received_count("28."), 1);

    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(JD_dev_update_pole(rig.dev, ("TOTAL " + std::to_string(i)).c_str()),
                      JD_RESULT_SUCCESS);
        done = true;
    });
    bool ended = rig.until([&] { return done.load(); });
    caller.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(rig.until([&] { return rig.term->state().variables[104] == "TOTAL 19"; }));
    EXPECT_EQ(rig.term->received_count("15.8"), 0);
    EXPECT_EQ(rig.heartbeat().last(), JD_RESULT_SUCCESS);
}

TEST_P(RbaLink, PoleTextHoldingControlBytesIsRefusedAndNothingIsSent) {
    for (const char *text : {"TOTAL\x03"
                             "1.00",
                             "A\x1C"
                             "B",
                             "A\x1D"
                             "B",
                             "TWO\nLINES", "\x02"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JD_dev_update_pole(rig.dev, text), JD_RESULT_INVALIDUSE);
    }
    harness::pump_for(rig.loop, 100);
    EXPECT_TRUE(rig.term->transcript().empty());
    EXPECT_EQ(rig.term->state().variables.count(104), 0u);
}

TEST_P(RbaLink, PoleDisplayOfAModelWithoutOneIsNotSupported) {
    rig.identify(JD_RBA_MODEL_IPP320, 210000);
    EXPECT_EQ(JD_dev_update_pole(rig.dev, "TOTAL"), JD_RESULT_FUNCNOTSUPPORTED);
    harness::pump_for(rig.loop, 50);
    EXPECT_TRUE(rig.term->transcript().empty());
}

// An unsolicited frame from the terminal (a card status, say) that comes
// while nothing waits for it is taken off the link and does not stand in
// for the answer of the next operation.
TEST_P(RbaLink, UnsolicitedFrameDuringAnOperationIsDroppedAndTheAnswerStillCounts) {
    rig.term->arm(rbatest::fault(FaultKind::Inject, 11, 1, 0, "09.1"));
    harness::Done d = rig.heartbeat();
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    std::vector<fakerba::TranscriptEntry> t = rig.term->transcript();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].payload, "09.1");
    EXPECT_EQ(t[2].payload, "11.00");
}

// The answer to a heartbeat that timed out lands while the device is idle;
// the next heartbeat must wait for its own answer rather than take that one.
TEST_P(RbaLink, LateAnswerOfAnEndedOperationIsNotTakenByTheNext) {
    rig.term->arm(rbatest::fault(FaultKind::Delay, 11, 1, 1300));
    EXPECT_EQ(rig.heartbeat().last(), JD_RESULT_TIMEOUT);
    ASSERT_TRUE(rig.until([&] { return rig.term->transcript().size() >= 2; }));
    harness::pump_for(rig.loop, 50);
    rig.term->arm(rbatest::fault(FaultKind::Mute, 11));
    harness::Done d = rig.heartbeat();
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT) << "took the late answer";
    EXPECT_EQ(rig.heartbeat().last(), JD_RESULT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaLink, ::testing::Values(Wire::Pty, Wire::Tcp),
                         [](const auto &info) { return rbatest::wire_name(info.param); });

// --- the fault table ----------------------------------------------------------------

struct FaultRow {
    const char *name;
    FaultKind kind;
    int count;
    int ms;
    JD_result_t result;
};

const FaultRow kFaults[] = {
    {"DroppedByte", FaultKind::DropByte, 1, 0, JD_RESULT_SUCCESS},
    {"BadLrc", FaultKind::BadLrc, 1, 0, JD_RESULT_SUCCESS},
    {"JunkBeforeTheFrame", FaultKind::Junk, 1, 0, JD_RESULT_SUCCESS},
    {"FrameSplitByteByByte", FaultKind::Split, 1, 0, JD_RESULT_SUCCESS},
    {"DoubleAck", FaultKind::DoubleAck, 1, 0, JD_RESULT_SUCCESS},
    {"LateAck", FaultKind::Delay, 1, 400, JD_RESULT_SUCCESS},
    {"AckAfterTheTimeLimit", FaultKind::Delay, 1, 1500, JD_RESULT_TIMEOUT},
    {"NakStorm", FaultKind::Nak, -1, 0, JD_RESULT_TIMEOUT},
    {"SilenceAfterTheAck", FaultKind::Mute, 1, 0, JD_RESULT_TIMEOUT},
    {"FrameLost", FaultKind::NoAck, 1, 0, JD_RESULT_TIMEOUT},
    {"Disconnect", FaultKind::Drop, 1, 0, JD_RESULT_DEVICE_DISCONNECTED},
};

class RbaFaults : public ::testing::TestWithParam<std::tuple<Wire, FaultRow>> {};

TEST_P(RbaFaults, HeartbeatEndsWithItsResultAndTheDeviceRunsTheNextOne) {
    Wire wire = std::get<0>(GetParam());
    const FaultRow &row = std::get<1>(GetParam());
    Rig rig;
    ASSERT_TRUE(rig.make(wire)) << "no " << rbatest::wire_name(wire);
    ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    rig.term->arm(rbatest::fault(row.kind, 11, row.count, row.ms));

    harness::Done d = rig.heartbeat();  // bounded at 4 s: the limit is 1 s
    ASSERT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), row.result) << d.last_error();
    if (row.result == JD_RESULT_TIMEOUT) {
        EXPECT_EQ(d.last_error(), "timeout");
    }
    rig.term->clear_faults();
    harness::pump_for(rig.loop, 50);
    EXPECT_EQ(d.count(), 1u);
    // The fault really happened on the wire.
    auto resent_answers = [&] {
        int n = 0;
        for (const fakerba::TranscriptEntry &e : rig.term->transcript())
            n += !e.from_host && e.resend;
        return n;
    };
    if (row.kind == FaultKind::BadLrc || row.kind == FaultKind::DropByte) {
        EXPECT_GE(rig.term->naks_received(), 1);
        EXPECT_EQ(resent_answers(), 1);
    }
    if (row.kind == FaultKind::Nak) {
        EXPECT_GT(rig.term->received_count("11."), 4);
    }

    if (row.kind == FaultKind::Delay && row.result == JD_RESULT_TIMEOUT) {
        // Let the late answer land before the next operation.
        ASSERT_TRUE(rig.until([&] { return rig.term->transcript().size() >= 2; }));
        harness::pump_for(rig.loop, 50);
    }
    if (row.kind == FaultKind::Drop) {
        EXPECT_EQ(d.last_error(), "Device unexpectedly disconnected");
        if (wire == Wire::Pty)
            return;  // a hung-up pty does not come back on the same path
        ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    }
    harness::Done next = rig.heartbeat();
    EXPECT_EQ(next.last(), JD_RESULT_SUCCESS) << next.last_error();
}

INSTANTIATE_TEST_SUITE_P(Table, RbaFaults,
                         ::testing::Combine(::testing::Values(Wire::Pty, Wire::Tcp),
                                            ::testing::ValuesIn(kFaults)),
                         [](const auto &info) {
                             return std::string(rbatest::wire_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
