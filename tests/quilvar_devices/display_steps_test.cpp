// The display steps against the scripted terminal: when a card must come out
// and how often it is asked for, and the screen steps that a terminal
// without a display passes over.
#include "quilvar/flows/flow_device_session.h"
#include "quilvar/flows/flows.h"
#include "quilvar/vocab.h"
#include "session_fixture.h"

namespace {

using scripted::json;

constexpr uint64_t kDisplay = 0x4000;

struct DisplaySteps : SessionFixture {
    scripted::Terminal term;
    int made = 0;
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(term.ok());
    }
    // A transaction whose terminal has been opened and checked.
    b_txn_t *opened(uint64_t caps) {
        term.script("open", {json{{"result", "SUCCESS"}, {"caps", caps}}});
        std::string dev = term.device();
        b_txn_t *t = make({{"b_device", dev.c_str()}, {"b_devicetype", "ingenico_rba"}},
                          B_ACTION_DEVICEINFO, ("display-" + std::to_string(++made)).c_str());
        EXPECT_EQ(run(t, b_create_state_machine_verify_device()), J_SM_DONE) << res(t, "verbiage");
        return t;
    }
    void finish(b_txn_t *t) {
        EXPECT_EQ(run(t, b_create_state_machine_device_done()), J_SM_DONE);
        b_txn_destroy(t);
    }
};

TEST_F(DisplaySteps, TheCardIsAskedForOnlyWhenItIsStillInTheReader) {
    struct Case {
        const char *name;
        int fallback;
        unsigned entry;  // 1 chip, 8 contactless, 2 swipe
        int nochipterm;
        int errcode;
        bool prompt;
    } cases[] = {
        {"chip read", 0, 1, 0, B_ERR_SUCCESS, true},
        {"chip read, card already pulled", 0, 1, 0, B_ERR_EMV_CARD_REMOVED, false},
        {"contactless chip read", 0, 9, 0, B_ERR_SUCCESS, false},
        {"swipe", 0, 2, 0, B_ERR_SUCCESS, false},
        {"swipe after a failed chip read", 1, 2, 0, B_ERR_SUCCESS, true},
        {"swipe after a second failed chip read", 2, 2, 0, B_ERR_SUCCESS, true},
        {"chip read on a terminal taken as without chip", 0, 1, 1, B_ERR_SUCCESS, false},
        {"terminal not loaded", 0, 0, 0, B_ERR_DEVICE_NOT_LOADED, true},
        {"nothing read", 0, 0, 0, B_ERR_FAILURE, false},
    };
    b_txn_t *t = opened(kDisplay);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t->card.fallback = c.fallback;
        t->card.entry = c.entry;
        t->device.nochipterm = c.nochipterm;
        t->reply.errcode = c.errcode;
        size_t before = term.calls("remove_card").size();
        EXPECT_EQ(run(t, b_create_state_machine_removecard()), J_SM_DONE);
        EXPECT_EQ(term.calls("remove_card").size() - before, c.prompt ? 1u : 0u);
    }
    finish(t);
}

TEST_F(DisplaySteps, ThreeTimedOutRemovalPromptsThenTheFlowGoesOn) {
    b_txn_t *t = opened(kDisplay);
    term.script("remove_card", {json{{"result", "TIMEOUT"}}});
    t->card.entry = 1;
    t->reply.errcode = B_ERR_SUCCESS;
    EXPECT_EQ(run(t, b_create_state_machine_removecard()), J_SM_DONE);
    EXPECT_EQ(term.calls("remove_card").size(), 3u);
    EXPECT_EQ(t->card.removecard_prompts, 0u);
    // The next time round it counts anew.
    EXPECT_EQ(run(t, b_create_state_machine_removecard()), J_SM_DONE);
    EXPECT_EQ(term.calls("remove_card").size(), 6u);
    finish(t);
}

TEST_F(DisplaySteps, ScreenStepsShowTheirTextOrPassOverATerminalWithoutADisplay) {
    b_txn_t *t = opened(kDisplay);
    EXPECT_EQ(run(t, b_create_state_machine_clearscreen()), J_SM_DONE);
    EXPECT_EQ(run(t, b_create_state_machine_waitmessage()), J_SM_DONE);
    std::vector<scripted::Call> shown = term.calls("display_string");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].args["text"], "");
    EXPECT_EQ(shown[1].args["text"], "PLEASE WAIT");
    // A failing terminal answer is taken and the step still ends done.
    term.script("display_string", {json{{"result", "GENERICFAIL"}}});
    EXPECT_EQ(run(t, b_create_state_machine_waitmessage()), J_SM_DONE);
    finish(t);

    b_txn_t *plain = opened(0);
    size_t before = term.calls("display_string").size();
    EXPECT_EQ(run(plain, b_create_state_machine_clearscreen()), J_SM_DONE);
    EXPECT_EQ(run(plain, b_create_state_machine_waitmessage()), J_SM_DONE);
    EXPECT_EQ(term.calls("display_string").size(), before);
    finish(plain);
}

// "PLEASE WAIT" that runs out its time means a terminal that answers
// nothing: the step fails with TIMEOUT, and the end of the session shows
// no final message on it (that would wait out its time too) and drops the
// device object, so the next sale makes it anew.
TEST_F(DisplaySteps, WaitMessageThatTimesOutEndsTheTransactionAndDropsTheTerminal) {
    b_txn_t *t = opened(kDisplay);
    term.script("display_string", {json{{"result", "TIMEOUT"}}});
    EXPECT_EQ(run(t, b_create_state_machine_waitmessage()), J_SM_ERROR);
    EXPECT_EQ(t->reply.errcode, B_ERR_TIMEOUT);
    EXPECT_EQ(t->device.unresponsive, 1);
    size_t shown = term.calls("display_string").size();
    t->device.destroy_dev = 1;  // as the connection layer sets it for such a terminal
    EXPECT_EQ(run(t, b_create_state_machine_device_done()), J_SM_DONE);
    EXPECT_EQ(term.calls("display_string").size(), shown);
    EXPECT_EQ(t->device.dev, nullptr);
    b_txn_destroy(t);
}

}  // namespace
