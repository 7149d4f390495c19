// The device session run by the real operation engine against the scripted
// terminal: set-up refusals, the in-use mark, the swap retry, information
// and capability checks, the clock, the configuration fields, and the end
// of use.
#include <algorithm>
#include <functional>
#include <thread>

#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "quilvar/flows/flow_device_session.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/vocab.h"
#include "session_fixture.h"

namespace {

using scripted::json;

// The scripted terminal is a member, so it is still there when TearDown closes the pool, and goes
// with the fixture afterwards.
struct Session : SessionFixture {
    scripted::Terminal term;
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(term.ok());
    }
    // Names the scripted terminal in the request; the extra items are set last, so they can add to
    // or replace what make put there.
    b_txn_t *txn(uint32_t action, const char *id,
                 std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
        std::string dev = term.device();
        b_txn_t *t =
            make({{"b_device", dev.c_str()}, {"b_devicetype", "ingenico_rba"}}, action, id);
        for (auto &[k, v] : extra) J_kvs_set(t->request, k, v);
        return t;
    }
    // A merchant record with these permitted transaction types.
    static void give_merchant(b_txn_t *t, const char *trantypes) {
        // The record is handed to the transaction and not deleted here.
        auto *m = new b_merchinfo();
        m->trantypes = b_merchinfo_explode_perms(trantypes);
        t->merchinfo = m;
    }
    int verify(b_txn_t *t) { return run(t, b_create_state_machine_verify_device()); }
    // The end of use as the runner runs it, then the transaction goes.
    void finish(b_txn_t *t) {
        // After a refused open there is no device object, so there is no session to end and the
        // transaction is destroyed directly.
        if (t->device.dev) {
            EXPECT_EQ(run(t, b_create_state_machine_device_done()), J_SM_DONE);
        }
        b_txn_destroy(t);
    }
};

TEST_F(Session, OpensReadsInformationAndSetsTheClockOncePerDay) {
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "one");
    ASSERT_EQ(verify(t), J_SM_DONE) << res(t, "verbiage");
    ASSERT_NE(t->device.devinfo, nullptr);
    EXPECT_STREQ(J_kvs_get(t->device.devinfo, "serialnum"), "SCRIPTED0001");
    EXPECT_EQ(t->device.device_uid,
              "IP:127.0.0.1:" + std::to_string(term.port()) + ":ingenico_rba");
    finish(t);
    // The machine can end before the terminal has seen the close, so the test waits for it here.
    // Otherwise the recorded order of operations below would depend on timing.
    ASSERT_TRUE(term.wait_calls("close", 1));

    b_txn_t *again = txn(B_ACTION_DEVICEINFO, "two");
    ASSERT_EQ(verify(again), J_SM_DONE) << res(again, "verbiage");
    finish(again);
    ASSERT_TRUE(term.wait_calls("close", 2));
    std::vector<std::string> ops;
    for (const auto &c : term.calls()) ops.push_back(c.op);
    // Both sessions open, read the information and close. The clock is set in the first one only,
    // because the second falls on the same day.
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "info", "set_datetime", "close", "open",
                                             "info", "close"}));
}

TEST_F(Session, ASecondTransactionOnAHeldTerminalGetsDeviceInuseAndTheHolder) {
    b_txn_t *first = txn(B_ACTION_DEVICEINFO, "holder-1");
    // The first transaction is deliberately left unfinished: its mark on the terminal lasts until
    // device_done has run or it is destroyed.
    ASSERT_EQ(verify(first), J_SM_DONE);
    b_txn_t *second = txn(B_ACTION_DEVICEINFO, "second");
    EXPECT_EQ(verify(second), J_SM_ERROR);
    EXPECT_EQ(res(second, "b_errorcode"), "DEVICE_INUSE");
    EXPECT_EQ(res(second, "verbiage"), "Device is currently in use by another caller");
    // The refusal carries the id of the holder, not that of the caller, so a POS can tell which
    // transaction is in the way.
    EXPECT_EQ(res(second, "b_id"), "holder-1");
    b_txn_destroy(second);
    finish(first);
    // Released: the next one opens it.
    b_txn_t *third = txn(B_ACTION_DEVICEINFO, "third");
    EXPECT_EQ(verify(third), J_SM_DONE) << res(third, "verbiage");
    finish(third);
}

TEST_F(Session, ASwappedTerminalIsForgottenAndReopenedOnce) {
    // The keys are stored under the serial number that the swap answer gives as the previous one.
    // They belong to the terminal that went away and must be gone once the new one is open.
    device_ms_key_storage_set("OLD1", "pin", "mac");
    term.script("open", {json{{"result", "DEVICE_SWAPPED"},
                              {"kvs", {{"serialnum", "NEW1"}, {"serialnum_previous", "OLD1"}}}},
                         json{{"result", "SUCCESS"}}});
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "s");
    ASSERT_EQ(verify(t), J_SM_DONE) << res(t, "verbiage");
    EXPECT_EQ(term.calls("open").size(), 2u);
    // Each device object makes its own connection, so two connections prove that the retry used a
    // new object and did not open the old one twice.
    EXPECT_EQ(term.connections(), 2);  // one destroy, one new object
    std::string pin, mac;
    device_ms_key_storage_get("OLD1", &pin, &mac);
    EXPECT_EQ(pin + mac, "");
    finish(t);

    // Swapped again on the retry: closed, and the open's failure is the reply.
    term.script("open", {json{{"result", "DEVICE_SWAPPED"}}});
    b_txn_t *u = txn(B_ACTION_DEVICEINFO, "u");
    EXPECT_EQ(verify(u), J_SM_ERROR);
    EXPECT_EQ(res(u, "b_errorcode"), "DEVICE_ERROR");
    EXPECT_EQ(res(u, "verbiage"), "Could not open device: Failure");
    // Asks device_done to destroy the object instead of leaving it in the pool after the failed
    // open.
    u->device.destroy_dev = 1;
    finish(u);
}

// While a swapped terminal's old object goes and a new one opens, the
// terminal stays with the transaction that was opening it: a second sale
// arriving then is told it is in use, and the first one opens it.
struct SwapWindow {
    // Static because the runner is a plain callback. Whoever sets it must empty it again before
    // the variables it refers to go out of scope.
    static inline std::function<void(b_txn_t *)> at_wait;
    // The runner, and a look at the transaction each time its flow waits.
    static void runner(J_event_t *loop, int type, J_io_t *io, void *data) {
        SessionFixture::run_task(loop, type, io, data);
        auto *t = static_cast<b_txn_t *>(data);
        // A transaction with an entry in ends has finished, so the hook sees just those that are
        // still under way.
        if (!SessionFixture::ends.count(t) && at_wait)
            at_wait(t);
    }
};

TEST_F(Session, ASwappedTerminalStaysMarkedThroughItsReopen) {
    term.script("open", {json{{"result", "DEVICE_SWAPPED"}}, json{{"result", "SUCCESS"}}});
    b_txn_t *a = txn(B_ACTION_DEVICEINFO, "swapped");
    b_txn_t *b = txn(B_ACTION_DEVICEINFO, "second");
    std::string uid = "IP:127.0.0.1:" + std::to_string(term.port()) + ":ingenico_rba";
    std::string owner_then = "<not seen>";
    int b_end = 0;
    // A waits for its old object to go: the pool holds none for it then.
    SwapWindow::at_wait = [&](b_txn_t *t) {
        // The window is open when the object is gone but the uid is still set. Waits before the
        // uid is known are passed over, and a set b_end keeps the second transaction from being
        // started again.
        if (t != a || a->device.dev || a->device.device_uid.empty() || b_end)
            return;
        owner_then = b_devices_get_tran_uid(uid);
        b->sm = b_create_state_machine_verify_device();
        // The machine is stepped right here and not queued, because by the next turn of the loop
        // the new object might exist and the window would be missed.
        b_end = J_state_machine_run(b->sm, b);
    };
    a->sm = b_create_state_machine_verify_device();
    // Set by hand, since run() would install run_task and the hook would not be called.
    a->runner = SwapWindow::runner;
    b_txn_queue_runner(a);
    ASSERT_TRUE(run_until([&] { return ends.count(a) != 0; }));
    // The hook refers to local variables of this test, so it is emptied before they go.
    SwapWindow::at_wait = nullptr;
    // The starting text "<not seen>" makes this fail if the window did not come up at all.
    EXPECT_EQ(owner_then, "swapped");
    EXPECT_EQ(b_end, J_SM_ERROR);
    EXPECT_EQ(res(b, "b_errorcode"), "DEVICE_INUSE");
    EXPECT_EQ(res(b, "b_id"), "swapped");
    // A refused transaction keeps no uid, so destroying it below cannot touch the mark of the
    // first one.
    EXPECT_EQ(b->device.device_uid, "");
    EXPECT_EQ(ends[a], J_SM_DONE) << res(a, "verbiage");
    EXPECT_EQ(term.calls("open").size(), 2u);
    b_txn_destroy(b);
    finish(a);
    EXPECT_EQ(b_devices_get_tran_uid(uid), "");
}

// A transaction that names a terminal another one owns (it lost it) leaves
// the owner's mark alone when it goes, so a third is still refused.
TEST_F(Session, ATransactionGoingReleasesOnlyAMarkItOwns) {
    b_txn_t *owner = txn(B_ACTION_DEVICEINFO, "owner");
    ASSERT_EQ(verify(owner), J_SM_DONE) << res(owner, "verbiage");
    b_txn_t *stale = txn(B_ACTION_DEVICEINFO, "stale");
    // The uid is copied by hand to get a transaction that names the terminal without holding its
    // mark. Its id "stale" does not match "owner", so its end must release nothing.
    stale->device.device_uid = owner->device.device_uid;
    b_txn_destroy(stale);
    EXPECT_EQ(b_devices_get_tran_uid(owner->device.device_uid), "owner");
    b_txn_t *third = txn(B_ACTION_DEVICEINFO, "third");
    EXPECT_EQ(verify(third), J_SM_ERROR);
    EXPECT_EQ(res(third, "b_errorcode"), "DEVICE_INUSE");
    b_txn_destroy(third);
    finish(owner);
}

// Each row is refused before any terminal is opened for use. The rows with line breaks would add a
// [pellox] section with another host if their text were saved as given.
TEST_F(Session, SetUpRefusesWhatNamesNoUsableTerminal) {
    struct Case {
        const char *name;
        uint32_t action;
        std::vector<std::pair<const char *, const char *>> request;
        uint32_t flags;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"device without type",
         B_ACTION_DEVICEINFO,
         {{"b_device", "SER:/dev/x"}},
         0,
         "MISSING_PARAM",
         "Missing parameter: b_device and b_devicetype must be specified together"},
        {"action that needs a terminal",
         B_ACTION_DEVICEINFO,
         {},
         0,
         "MISSING_PARAM",
         "Missing parameter: b_device and b_devicetype must be specified for this b_action"},
        {"guionly with a device action",
         B_ACTION_DEVICEPRINT,
         {{"b_device", "SER:/dev/x"}, {"b_devicetype", "ingenico_rba"}},
         B_FLAG_GUIONLY,
         "INVALID_USE",
         "GUIONLY flag cannot be used with b_actions that require a device"},
        {"unknown form",
         B_ACTION_TXNREQUEST,
         {{"b_device", "COM1"}, {"b_devicetype", "ingenico_rba"}},
         0,
         "INVALID_PARAM",
         "Invalid device type: Only 'USB:[serialnum]', 'SER:port', 'BT:mac,[uuid]', "
         "'IP:ipaddr:port', 'IPCLIENT:serialnum' is supported"},
        {"unknown type",
         B_ACTION_DEVICEINFO,
         {{"b_device", "SER:/dev/x"}, {"b_devicetype", "nosuch"}},
         0,
         "DEVICE_ERROR",
         "Could not open device: create failed"},
        {"line break and section in b_device",
         B_ACTION_DEVICEINFO,
         {{"b_device", "SER:/dev/x\r\n[pellox]\r\nhost=evil"}, {"b_devicetype", "ingenico_rba"}},
         0,
         "INVALID_PARAM",
         "Invalid parameter: b_device cannot hold control characters or any of [ ] = ;"},
        {"section in the idle text",
         B_ACTION_DEVICEINFO,
         {{"b_device", "SER:/dev/x"},
          {"b_devicetype", "ingenico_rba"},
          {"b_deviceidlemessage", "hi\r\n[pellox]\r\nhost=evil"}},
         0,
         "INVALID_PARAM",
         "Invalid parameter: b_deviceidlemessage cannot hold control characters or any of [ ] = ;"},
    };
    std::string before = ini_text();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built without txn(), which would add the scripted terminal; the request must hold
        // exactly what the row names.
        b_txn_t *t = make({}, c.action, "x");
        for (auto &[k, v] : c.request) J_kvs_set(t->request, k, v);
        t->flags = c.flags;
        EXPECT_EQ(verify(t), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), c.code);
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        b_txn_destroy(t);
    }
    // Compared after all the rows, so a single write by any of them shows up here.
    EXPECT_EQ(ini_text(), before);
    // Without a device an action that can do without one goes on.
    b_txn_t *t = make({}, B_ACTION_TXNREQUEST, "y");
    // The same empty request is refused for B_ACTION_DEVICEINFO in the table: it is the action
    // that decides whether a terminal is required.
    EXPECT_EQ(verify(t), J_SM_DONE);
    b_txn_destroy(t);
}

TEST_F(Session, CapabilityRefusalsCloseTheTerminal) {
    struct Case {
        const char *name;
        uint32_t action;
        uint32_t req_cardclass;
        uint32_t flags;
        uint64_t caps;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"debit without PIN", B_ACTION_TXNREQUEST, 0x4, 0, 0x20, "INVALID_PARAM",
         "b_devicetype provided does not support PIN entry"},
        {"Interac without PIN", B_ACTION_TXNREQUEST, 0x80, 0, 0, "INVALID_PARAM",
         "b_devicetype provided does not support PIN entry"},
        {"keyed without keypad", B_ACTION_TXNREQUEST, 0x2, B_FLAG_KEY, 0x40, "INVALID_PARAM",
         "b_devicetype provided does not support KEY entry"},
        {"MAC without MACing", B_ACTION_PASSTHROUGHMAC, 0, B_FLAG_DEVICEONLY, 0x60, "INVALID_USE",
         "MACing is required but device cannot perform MACing"},
    };
    size_t closes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capabilities are part of the open answer, so these refusals come after the terminal
        // has been opened, and it has to be closed again.
        term.script("open", {json{{"result", "SUCCESS"}, {"caps", c.caps}}});
        b_txn_t *t = txn(c.action, "c");
        t->card.req_cardclass = c.req_cardclass;
        t->flags = c.flags;
        EXPECT_EQ(verify(t), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), c.code);
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        // The count is the total since the start of the test, so it goes up by one per row, from 1
        // to 4. The verify machine closes by itself here; device_done is not run.
        EXPECT_TRUE(term.wait_calls("close", ++closes));
        b_txn_destroy(t);
    }
    // These capabilities are the last row's 0x60 with 0x4 added, and the same action now goes
    // through. Card class 0x4, refused in the first row with 0x20, passes as well.
    term.script("open", {json{{"result", "SUCCESS"}, {"caps", 0x64}}});
    b_txn_t *ok = txn(B_ACTION_PASSTHROUGHMAC, "ok");
    ok->card.req_cardclass = 0x4;
    EXPECT_EQ(verify(ok), J_SM_DONE) << res(ok, "verbiage");
    finish(ok);
}

TEST_F(Session, PermissionRefusalsComeFromTheMerchantRecord) {
    b_txn_t *t = txn(B_ACTION_TXNREQUEST, "p");
    // The list leaves out cardtype, the one permission the refusal names. The next test adds it to
    // the same list and gets through.
    give_merchant(t, "sale|admin|reversal|void");
    EXPECT_EQ(verify(t), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "INVALID_PARAM");
    EXPECT_EQ(res(t, "verbiage"), "Missing cardtype permission");
    b_txn_destroy(t);
}

TEST_F(Session, NocashbackLeavesEveryCashbackFieldAndTheNoCvmFloorUnset) {
    write_ini("cashbackamount=5|10\ncashbackmax=40\nnocvmfloor=25.00\ntippercent=15|20\n");
    // The round with cashback goes first. The second round uses the same terminal, so it also
    // shows that 25.00, 5|10 and 40 do not carry over from the session before.
    for (bool nocashback : {false, true}) {
        SCOPED_TRACE(nocashback ? "nocashback" : "cashback");
        b_txn_t *t = txn(B_ACTION_TXNREQUEST, "n", {{"b_deviceidlemessage", "Welcome"}});
        give_merchant(t, "sale|admin|cardtype|reversal|void");
        t->flags = nocashback ? uint32_t(B_FLAG_NOCASHBACK) : 0;
        ASSERT_EQ(verify(t), J_SM_DONE) << res(t, "verbiage");
        // The load data is read from the device object, so this has to happen before finish gives
        // the object back.
        JD_loaddata_t *ld = JD_dev_get_ld(t->device.dev);
        auto field = [&](JD_load_configfield_t f) {
            const char *v = JD_load_get_configfield(ld, f);
            return std::string(v ? v : "<none>");
        };
        // The tip choices and the idle text have nothing to do with cashback and must be there in
        // both rounds.
        EXPECT_EQ(field(JD_LOAD_CONFIG_TIP_CHOICES), "15|20");
        EXPECT_EQ(field(JD_LOAD_CONFIG_IDLE_MESSAGE), "Welcome");
        EXPECT_EQ(field(JD_LOAD_CONFIG_NOCVM_FLOOR), nocashback ? "<none>" : "25.00");
        EXPECT_EQ(field(JD_LOAD_CONFIG_CASHBACK_CHOICES), nocashback ? "<none>" : "5|10");
        EXPECT_EQ(field(JD_LOAD_CONFIG_CASHBACK_MAX), nocashback ? "<none>" : "40");
        finish(t);
    }
    // The idle text is the terminal's from now on.
    EXPECT_NE(ini_text().find("Welcome"), std::string::npos);
}

// A serial number made up of blanks counts as none, and an information call that times out has a
// message of its own. Both come after a good open, so finish ends whatever session is left.
TEST_F(Session, InformationFailuresEndWithoutSerialOrData) {
    struct Case {
        json answer;
        const char *verbiage;
    } cases[] = {
        {json{{"result", "SUCCESS"}, {"kvs", {{"serialnum", "   "}}}}, "No serial number found"},
        {json{{"result", "TIMEOUT"}}, "Could not get terimal data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbiage);
        term.script("info", {c.answer});
        b_txn_t *t = txn(B_ACTION_DEVICEINFO, "i");
        EXPECT_EQ(verify(t), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), "DEVICE_ERROR");
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        finish(t);
    }
}

// deviceload recreates a device object that was in the pool, once, and
// sets the clock every time.
TEST_F(Session, DeviceLoadStartsFromANewDeviceObject) {
    // This first session leaves its device object in the pool, which gives the load something to
    // replace.
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "a");
    ASSERT_EQ(verify(t), J_SM_DONE);
    finish(t);
    for (int i = 0; i < 2; ++i) {
        b_txn_t *l = txn(B_ACTION_DEVICELOAD, "l");
        ASSERT_EQ(verify(l), J_SM_DONE) << res(l, "verbiage");
        finish(l);
    }
    // Waiting for the third close makes sure that all three sessions are over before the counts
    // are read. One object from the first session and one from each load make three connections,
    // and the clock is set three times although the day is the same.
    EXPECT_TRUE(term.wait_calls("close", 3));
    EXPECT_EQ(term.calls("open").size(), 3u);
    EXPECT_EQ(term.calls("set_datetime").size(), 3u);
    EXPECT_EQ(term.connections(), 3);
}

TEST_F(Session, AFailedTerminalIsDestroyedAtTheEndAndMadeAnew) {
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "d");
    ASSERT_EQ(verify(t), J_SM_DONE);
    // Set by hand to stand for a terminal that failed during its session; device_done then
    // destroys the object and the pool keeps none.
    t->device.destroy_dev = 1;
    finish(t);
    b_txn_t *probe = txn(B_ACTION_DEVICEINFO, "probe");
    // The lookup goes by the uid in the transaction, so it is filled in without a verify, which
    // would create the object it is meant to find missing. It is cleared afterwards so that the
    // verify starts from an unused transaction.
    probe->device.device_uid = "IP:127.0.0.1:" + std::to_string(term.port()) + ":ingenico_rba";
    EXPECT_EQ(b_devices_get_device(probe), nullptr);
    probe->device.device_uid.clear();
    EXPECT_EQ(verify(probe), J_SM_DONE) << res(probe, "verbiage");
    EXPECT_EQ(term.connections(), 2);
    finish(probe);
}

// A cancel (the POS went away) while the terminal is being destroyed: the
// transaction may end and go before the destroy does; the destroy's end then
// reaches no freed transaction, and the terminal can be opened again.
TEST_F(Session, ATransactionCanceledDuringTheDestroyMayGoFirst) {
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "x");
    ASSERT_EQ(verify(t), J_SM_DONE);
    t->device.destroy_dev = 1;
    // The terminal takes the close but holds back its answer, which keeps the destroy unfinished
    // until answer_held is called.
    term.script("close", {json{{"hold", true}}});
    // The steps of run() are done by hand because the test has to act between the start of the
    // machine and its end.
    J_state_machine_destroy(t->sm);
    t->sm = b_create_state_machine_device_done();
    t->runner = run_task;
    b_txn_queue_runner(t);
    ASSERT_TRUE(run_until([&] { return term.calls("close").size() == 1; }));
    // The transaction lets go of the object as soon as the destroy begins, so it can be freed
    // without waiting for it.
    EXPECT_EQ(t->device.dev, nullptr);
    b_txn_set_txn_canceled(t, B_TXN_CANCELED);
    ASSERT_TRUE(run_until([&] { return ends.count(t) != 0; }));
    b_txn_destroy(t);
    // The answer comes after the transaction is gone, and the ten loop turns that follow let the
    // end of the destroy arrive while nothing else is going on.
    ASSERT_TRUE(term.answer_held(json{{"result", "SUCCESS"}}));
    run_until([] { return false; }, 50);
    // Replaces the held answer, which would otherwise also stall the close of the next session.
    term.script("close", {});
    b_txn_t *next = txn(B_ACTION_DEVICEINFO, "next");
    EXPECT_EQ(verify(next), J_SM_DONE) << res(next, "verbiage");
    finish(next);
}

}  // namespace

namespace {

using Callbacks = SessionFixture;

// A status sets both a code and a text. JD_EMVSTATUS_NONE brings the code back to 0, which means
// that nothing is being waited for.
TEST_F(Callbacks, PaymentStatusCodesSetAndClearTheTransactionStatus) {
    b_txn_t *t = make({}, B_ACTION_TXNREQUEST, "st");
    b_devices_update_status(JD_EMVSTATUS_PIN, t, nullptr);
    EXPECT_EQ(t->reply.status_code, B_STATUS_PIN);
    EXPECT_STREQ(t->reply.status_text, "Requesting PIN");
    b_devices_update_status(JD_EMVSTATUS_REMOVECARD, t, nullptr);
    EXPECT_EQ(t->reply.status_code, B_STATUS_REMOVECARD);
    EXPECT_STREQ(t->reply.status_text, "Waiting for card removal");
    b_devices_update_status(JD_EMVSTATUS_NONE, t, nullptr);
    EXPECT_EQ(t->reply.status_code, 0);
    b_txn_destroy(t);
}

// The interface cancels from its own thread: the cancel reaches the
// transaction on the loop, with the cause the reason gives, and finds nothing
// when the transaction went meanwhile.
TEST_F(Callbacks, InterfaceCancelsReachTheTransactionOnTheLoopOnlyWhileItLives) {
    b_txn_t *t = make({}, B_ACTION_TXNREQUEST, "gui-1");
    // Joined at once, so the call is over before the next line reads the field. It is still 0
    // because the cancel has only been queued and the loop has not turned since.
    std::thread([t] { b_devices_gui_canceled(B_GUI_CANCEL_TIMEOUT, t); }).join();
    EXPECT_EQ(t->cancel.canceled, 0);
    ASSERT_TRUE(run_until([&] { return t->cancel.canceled != 0; }));
    // The reason decides the cause: a timeout of the interface is kept apart from a cancel by the
    // user.
    EXPECT_EQ(t->cancel.canceled, B_TXN_TIMEDOUT);
    b_txn_destroy(t);

    b_txn_t *gone = make({}, B_ACTION_TXNREQUEST, "gui-2");
    b_devices_gui_canceled(B_GUI_CANCEL_USER, gone);
    // Destroyed before the loop turns, so the queued cancel is left with the address of a
    // transaction that no longer exists and has to notice that.
    b_txn_destroy(gone);
    run_until([] { return false; }, 30);  // the queued task finds no transaction
}

// The request names the terminal, and the name becomes a file name in the
// device log directory: whatever it holds, the name stays one plain part.
TEST(SessionLogName, ADeviceTextBecomesOnePlainFileNamePart) {
    // A run of characters that do not fit a file name becomes one underscore and a run of dots
    // becomes one dot, so "SER:../../etc" turns into "SER_._._etc". A text with nothing but dots
    // and separators, or an empty one, gives "device".
    const std::pair<const char *, const char *> cases[] = {
        {"SER:/dev/ttyUSB0:ingenico_rba", "SER_dev_ttyUSB0_ingenico_rba"},
        {"IP:10.0.0.5:12000:verifone_vx", "IP_10.0.0.5_12000_verifone_vx"},
        {"HID::idtech_augusta", "HID_idtech_augusta"},
        {"SER:../../etc/passwd:x", "SER_._._etc_passwd_x"},
        {"../..", "device"},
        {"", "device"},
        {"a\n\x01"
         "b",
         "a_b"},
    };
    for (auto &[text, part] : cases) EXPECT_EQ(b_devices_log_file_part(text), part) << text;
    std::string longest = b_devices_log_file_part(std::string(500, 'x'));
    // Long names are cut to 96 characters, which leaves room for what the log adds after this
    // part.
    EXPECT_EQ(longest.size(), 96u);
}

// With quilvar/ljddebug a directory, each session's device object logs to a
// file of its own there, from the open to the close, and nothing after.
TEST_F(Session, EachSessionLogsToItsOwnFileFromOpenToClose) {
    std::string logs = dir + "/logs/devices";
    write_ini("ljddebug=" + logs + "\n");
    // The pool was set up before this INI file was written, so it is set up again to take in the
    // log directory.
    b_devices_init();
    ASSERT_TRUE(J_fs_exists(logs.c_str())) << "the directory is made with its parents";
    auto files = [&] {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(logs)) out.push_back(e.path());
        // A directory is listed in no fixed order; sorting makes the index of a file repeatable.
        std::sort(out.begin(), out.end());
        return out;
    };
    auto text = [](const std::string &path) {
        std::string out;
        J_fs_file_read_bytes(path.c_str(), 1 << 24, &out);
        return out;
    };
    b_txn_t *t = txn(B_ACTION_DEVICEINFO, "log-1");
    ASSERT_EQ(verify(t), J_SM_DONE) << res(t, "verbiage");
    finish(t);
    ASSERT_EQ(files().size(), 1u);
    std::string first = files()[0];
    std::string base = first.substr(first.rfind('/') + 1);
    // Searching backwards from position 0 can match at the start only, so a result of 0 means that
    // the name begins with the terminal's part and an underscore.
    EXPECT_EQ(base.rfind(b_devices_log_file_part("IP:127.0.0.1:" + std::to_string(term.port()) +
                                                 ":ingenico_rba") +
                             "_",
                         0),
              0u)
        << base;
    // Kept as it is after the first close, to be compared again once a second session has run.
    std::string one = text(first);
    EXPECT_NE(one.find("OP START (1): open"), std::string::npos) << one;
    EXPECT_NE(one.find("OP START (1): close"), std::string::npos) << one;

    b_txn_t *again = txn(B_ACTION_DEVICEINFO, "log-2");
    ASSERT_EQ(verify(again), J_SM_DONE) << res(again, "verbiage");
    finish(again);
    // The second session works on the same terminal and still gets a file of its own; the first
    // file must not have grown by a single byte.
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(text(first), one) << "the first session's log ended with its close";
    EXPECT_NE(text(files()[1]).find("OP START (1): open"), std::string::npos);
}

// Empty, or a false word, names no directory: no device log is written
// anywhere, not even in a directory of that name.
TEST_F(Session, NoSessionLogWithoutADirectoryOrTrue) {
    for (const char *value : {"", "false", "off"}) {
        SCOPED_TRACE(value);
        write_ini(std::string("ljddebug=") + value + "\n");
        // Set up again for each value, because the log setting is taken in at this point and not
        // when the INI file is read.
        b_devices_init();
        b_txn_t *t = txn(B_ACTION_DEVICEINFO, "quiet");
        ASSERT_EQ(verify(t), J_SM_DONE) << res(t, "verbiage");
        finish(t);
    }
    // The names are relative, so a directory made by mistake would stand in the working directory
    // and not in the temporary one that TearDown removes.
    EXPECT_FALSE(J_fs_exists("false"));
    EXPECT_FALSE(J_fs_exists("off"));
}

}  // namespace
