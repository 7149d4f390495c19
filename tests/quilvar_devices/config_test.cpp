// modifyconfig and shutdown run on the service loop: the checks, the one
// grouped save, a failed save, the wait for the other transactions, and a
// change that is canceled while it waits.
#include "quilvar/flows/flow_config_actions.h"
#include "quilvar/vocab.h"
#include "session_fixture.h"

namespace {

// Rewrites the INI file after the base set-up so that each test starts with a shared secret, which
// modifyconfig insists on, and with one hand-written comment line whose survival can be checked
// after a save.
struct Config : SessionFixture {
    void SetUp() override {
        SessionFixture::SetUp();
        write_ini("sharedsecret=s\n; a comment kept by hand\n");
    }
    // The null id means no uid is registered for the transaction; the items become its request,
    // one setting to change per key.
    b_txn_t *change(std::initializer_list<std::pair<const char *, const char *>> items) {
        b_txn_t *t = make(items, B_ACTION_MODIFYCONFIG, nullptr);
        return t;
    }
};

TEST_F(Config, APortChangeIsSavedWithTheHandEditsAndABadPortChangesNothing) {
    // The setting is named with a dot here and with a slash in the loop below; both spellings
    // reach the same port check.
    b_txn_t *t = change({{"pellox.port", "4444"}});
    EXPECT_EQ(run(t, b_create_state_machine_modify_config()), J_SM_DONE);
    EXPECT_EQ(res(t, "verbiage"), "Configuration modified");
    EXPECT_EQ(pellox_port, 4444u);
    std::string text = ini_text();
    EXPECT_NE(text.find("port=4444"), std::string::npos) << text;
    EXPECT_NE(text.find("; a comment kept by hand"), std::string::npos) << text;
    EXPECT_EQ(modify_pending, 0);
    b_txn_destroy(t);

    // The three texts are zero, one past the highest port number 65535, and no number at all.
    // "abc" is reported as port 0, so just 65536 shows up unchanged in the verbiage.
    for (const char *bad : {"0", "65536", "abc"}) {
        SCOPED_TRACE(bad);
        b_txn_t *b = change({{"pellox/port", bad}});
        EXPECT_EQ(run(b, b_create_state_machine_modify_config()), J_SM_ERROR);
        EXPECT_EQ(res(b, "b_errorcode"), "INVALID_USE");
        EXPECT_EQ(res(b, "verbiage"), std::string("Pellox port (") +
                                          (std::string(bad) == "65536" ? "65536" : "0") +
                                          ") is invalid");
        // text still holds the good save from above, so this shows that port=4444 and the
        // hand-written comment outlive each refusal.
        EXPECT_EQ(ini_text(), text);
        EXPECT_EQ(modify_pending, 0);
        b_txn_destroy(b);
    }
}

TEST_F(Config, ASaveThatFailsAnswersAnErrorAndTheRunningSettingsStayAsOnDisk) {
    unlink(ini.c_str());
    b_txn_t *t = change({{"pellox/host", "elsewhere"}, {"pellox/port", "5555"}});
    EXPECT_EQ(run(t, b_create_state_machine_modify_config()), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "INI_CANNOT_WRITE");
    EXPECT_EQ(res(t, "verbiage"), "Configuration not modified: the INI file could not be written");
    EXPECT_STREQ(b_settings_get_value_key(B_SET_PELLOX_HOST), "127.0.0.1");
    EXPECT_EQ(pellox_port, 9u);
    b_txn_destroy(t);
}

TEST_F(Config, OnlyFromALocalListenerWithASharedSecret) {
    // The secret is present here, so the refusal can come from localonly alone. The second half
    // drops both lines to reach the check for the secret.
    write_ini("sharedsecret=s\nlocalonly=false\n");
    b_txn_t *t = change({{"pellox/port", "4444"}});
    EXPECT_EQ(run(t, b_create_state_machine_modify_config()), J_SM_ERROR);
    EXPECT_EQ(res(t, "verbiage"), "Modify config operation only allowed when listening locally");
    b_txn_destroy(t);
    write_ini("");
    t = change({{"pellox/port", "4444"}});
    EXPECT_EQ(run(t, b_create_state_machine_modify_config()), J_SM_ERROR);
    EXPECT_EQ(res(t, "verbiage"), "Modify config operation only allowed when shared secret is set");
    EXPECT_EQ(modify_pending, 0);
    b_txn_destroy(t);
}

TEST_F(Config, AChangeWaitsForTheOtherTransactionAndACanceledOneEndsTheChange) {
    b_txn_t *other = make({}, B_ACTION_PASSTHROUGH, "other");
    b_txn_t *t = change({{"quilvar.idle_message", "Hello"}});
    // The machine is started by hand because run() would turn the loop until the change ends, and
    // the test has to look at it while it waits.
    t->sm = b_create_state_machine_modify_config();
    t->runner = run_task;
    b_txn_queue_runner(t);
    // A condition that stays false turns the loop for the full time: 100 ms is 20 turns of 5 ms.
    run_until([] { return false; }, 100);
    EXPECT_EQ(ends.count(t), 0u) << "went on while another transaction was at work";
    EXPECT_EQ(modify_pending, 1);
    b_txn_destroy(other);
    ASSERT_TRUE(run_until([&] { return ends.count(t) != 0; }));
    EXPECT_EQ(ends[t], J_SM_DONE);
    EXPECT_EQ(res(t, "verbiage"), "Configuration modified");
    b_txn_destroy(t);

    // Canceled while it waits (its POS went away): the change is over.
    other = make({}, B_ACTION_PASSTHROUGH, "other2");
    t = change({{"quilvar.idle_message", "Bye"}});
    t->sm = b_create_state_machine_modify_config();
    t->runner = run_task;
    b_txn_queue_runner(t);
    run_until([] { return false; }, 100);
    ASSERT_EQ(modify_pending, 1);
    // The other transaction is still alive, so the cancel is the one thing that can end this wait.
    // Both the pending count and the signal must be reset, or a later change would find one still
    // under way.
    b_txn_set_txn_canceled(t, B_TXN_CANCELED);
    ASSERT_TRUE(run_until([&] { return ends.count(t) != 0; }));
    EXPECT_EQ(modify_pending, 0);
    EXPECT_EQ(signal_modify, nullptr);
    b_txn_destroy(t);
    b_txn_destroy(other);
}

TEST_F(Config, ShutdownWithoutPaymentServerLinkRefusesAndOneWithoutIniGoesAhead) {
    b_txn_t *t = make({}, B_ACTION_SHUTDOWN, nullptr);
    EXPECT_EQ(run(t, b_create_state_machine_shutdown()), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "PELLOX_ERROR");
    EXPECT_EQ(shutdown_pending, 0);
    b_txn_destroy(t);
    // The same request as above now succeeds, because without an INI file there is no payment
    // server to ask first.
    ini_status = B_INI_NOTFOUND;
    t = make({}, B_ACTION_SHUTDOWN, nullptr);
    EXPECT_EQ(run(t, b_create_state_machine_shutdown()), J_SM_DONE);
    EXPECT_EQ(res(t, "verbiage"), "Shutdown");
    EXPECT_EQ(shutdown_pending, 1);
    b_txn_destroy(t);
    // shutdown_pending stays 1 after the first transaction is destroyed, which is why a second
    // request is refused. TearDown sets it back for the next test.
    b_txn_t *again = make({}, B_ACTION_SHUTDOWN, nullptr);
    EXPECT_EQ(run(again, b_create_state_machine_shutdown()), J_SM_ERROR);
    EXPECT_EQ(res(again, "verbiage"), "Shutdown in progress");
    b_txn_destroy(again);
}

}  // namespace
