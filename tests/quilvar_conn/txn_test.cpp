// The transaction object: secrets, the b_id table, results and receipt keys,
// the direct actions on another transaction, amounts and the running count.
#include <cstring>
#include <filesystem>

#include "conn_fixture.h"
#include "jstdlib/fs.h"
#include "jstdlib/state.h"
#include "quilvar/pellox_link.h"
#include "quilvar/pos/comm_action.h"
#include "quilvar/pos/comm_direct.h"
#include "quilvar/settings.h"

namespace {

using Txn = LoopFixture;

// Copies the stored bytes by length, so embedded zero bytes survive, and reads them through the
// raw accessor instead of b_enc_dict_get_direct. A missing entry and an empty one both give an
// empty string, so callers must assert that the result is not empty before drawing conclusions
// from it.
std::string raw_bytes(const b_enc_dict *d, const char *name) {
    size_t len = 0;
    const unsigned char *p = b_enc_dict_raw(d, name, &len);
    return p ? std::string(reinterpret_cast<const char *>(p), len) : std::string();
}

TEST_F(Txn, PasswordIsHeldOnlyEncrypted) {
    const char *secret = "s3cret-Passw0rd!";
    b_txn_t *t = make({{"b_action", "status"}, {"username", "u:s"}, {"password", secret}});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(J_kvs_get(t->request, "password"), nullptr);
    std::string stored = raw_bytes(t->credentials, "password");
    // Without this check the search below would pass for a password that was never stored, since
    // find on an empty string also gives npos.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(secret), std::string::npos);
    char *back = b_enc_dict_get_direct(t->credentials, "password");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, secret);
    // A value from b_enc_dict_get_direct belongs to the caller and is released here, after its
    // last use in the comparison above.
    b_enc_dict_free_value(back);
    // Every request to the payment server carries the group id and version.
    EXPECT_NE(J_kvs_get(t->upstream.upstream_extra, "b_groupid"), nullptr);
    EXPECT_STREQ(J_kvs_get(t->upstream.upstream_extra, "b_version"), b_version);
    EXPECT_EQ(b_txn_running_cnt(), 1);
    b_txn_destroy(t);
    EXPECT_EQ(b_txn_running_cnt(), 0);
}

// Both transactions compete for one id that differs only in case. The add returns 1 when the id
// was taken and 0 when it was refused, whether for an empty id, a null transaction or a duplicate.
// Destroying the holder releases its id without a separate removal call, which is why b can take
// "SALE-1" on the second try.
TEST_F(Txn, IdTableIgnoresCaseAndForgetsDestroyedTransactions) {
    b_txn_t *a = make({{"b_action", "txnrequest"}});
    b_txn_t *b = make({{"b_action", "txnrequest"}});
    EXPECT_EQ(b_txn_uid_add("", a), 0);
    EXPECT_EQ(b_txn_uid_add("x", nullptr), 0);
    EXPECT_EQ(b_txn_uid_add("Sale-1", a), 1);
    EXPECT_EQ(b_txn_uid_add("SALE-1", b), 0);
    EXPECT_EQ(b_txn_uid_find("sale-1"), a);
    b_txn_destroy(a);
    EXPECT_EQ(b_txn_uid_find("sale-1"), nullptr);
    EXPECT_EQ(b_txn_uid_add("SALE-1", b), 1);
    b_txn_destroy(b);
    EXPECT_EQ(b_txn_uid_count(), 0u);
}

// The same dictionary, with code "Auth", goes in twice. Under an error code the reply's code is
// forced to DENY, and under B_ERR_SUCCESS it passes through unchanged. The second call also shows
// that a later result replaces the earlier one.
TEST_F(Txn, FailedResultNeverGoesOutApproved) {
    b_txn_t *t = make({{"b_action", "txnrequest"}});
    J_kvs_t *d = kvs({{"code", "Auth"}, {"verbiage", "APPROVED"}});
    b_txn_set_result_dict(t, B_ERR_PELLOX_ERROR, d);
    EXPECT_EQ(res(t, "code"), "DENY");
    EXPECT_EQ(res(t, "b_errorcode"), "PELLOX_ERROR");
    b_txn_set_result_dict(t, B_ERR_SUCCESS, d);
    EXPECT_EQ(res(t, "code"), "Auth");
    J_kvs_destroy(d);
    b_txn_set_result(t, B_ERR_INVALID_PARAM, "Unrecognized b_action: %s", "sale");
    EXPECT_EQ(res(t, "verbiage"), "Unrecognized b_action: sale");
    EXPECT_EQ(t->reply.errcode, B_ERR_INVALID_PARAM);
    b_txn_destroy(t);
}

// Receipt data comes from three places: the server's response, the card data and the transaction's
// own fields. A rcpt_ key is passed on unless its value is empty, while a key such as "other" is
// dropped. The card type is joined with the card class, so "VISA" and DEBIT give "VISADEBIT", and
// that text is also written back to card.cardtype. A tip of 150 cents becomes "1.50".
TEST_F(Txn, ReceiptKeysFromTheServerAndTheCard) {
    b_txn_t *t = make({{"b_action", "txnrequest"}});
    t->action = B_ACTION_TXNREQUEST;
    t->upstream.upstream_resp = kvs({{"rcpt_line1", "THANK YOU"},
                                     {"RCPT_empty", ""},
                                     {"cardtype", "VISA"},
                                     {"account", "XXXXXXXXXXXX1111"},
                                     {"other", "x"}});
    t->card.cardclass = B_CARDCLASS_DEBIT;
    t->tip = 150;
    ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "language", "fr"), 1);
    b_txn_update_rcpt_data(t);
    EXPECT_EQ(res(t, "rcpt_line1"), "THANK YOU");
    EXPECT_EQ(res(t, "RCPT_empty"), "<none>");
    EXPECT_EQ(res(t, "other"), "<none>");
    EXPECT_EQ(res(t, "cardtype"), "VISADEBIT");
    EXPECT_EQ(t->card.cardtype, "VISADEBIT");
    EXPECT_EQ(res(t, "b_cardclass"), "DEBIT");
    EXPECT_EQ(res(t, "b_tip"), "1.50");
    EXPECT_EQ(res(t, "account"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(res(t, "language"), "fr");
    b_txn_destroy(t);
}

// The tip and cashback are optional values, so "set to zero" and "never set" are different states.
// A tip of 0 is sent as "0.00" and a cashback of 2000 cents as "20.00". The second transaction
// leaves both unset, and neither key may then appear in its result.
TEST_F(Txn, ZeroTipAndCashbackReachThePosAndNoneSendsNothing) {
    b_txn_t *t = make({{"b_action", "txnrequest"}});
    t->action = B_ACTION_TXNREQUEST;
    t->tip = 0;
    t->cashback = 2000;
    b_txn_update_rcpt_data(t);
    EXPECT_EQ(res(t, "b_tip"), "0.00");
    EXPECT_EQ(res(t, "b_cashback"), "20.00");
    b_txn_destroy(t);
    t = make({{"b_action", "txnrequest"}});
    t->action = B_ACTION_TXNREQUEST;
    b_txn_update_rcpt_data(t);
    EXPECT_EQ(res(t, "b_tip"), "<none>");
    EXPECT_EQ(res(t, "b_cashback"), "<none>");
    b_txn_destroy(t);
}

// Keys meant for this service must be kept out of the upstream request whichever source they come
// from: b_action, B_ID and Error arrive in the POS request, b_private in the card data. Ordinary
// keys such as amount and account are copied. The timeout of "30" is in neither source, and
// emv_fallback is derived from device.nochipterm.
TEST_F(Txn, PaymentServerRequestTakesNoServiceKeys) {
    b_txn_t *t = make({{"b_action", "txnrequest"},
                       {"B_ID", "x"},
                       {"Error", "e"},
                       {"amount", "1.00"},
                       {"username", "u:s"},
                       {"password", "pw"}});
    ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "account", "4111111111111111"), 1);
    ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "b_private", "no"), 1);
    t->device.nochipterm = 1;
    b_pellox_request_fill(t, B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST);
    EXPECT_EQ(J_kvs_get(t->upstream.upstream_req, "b_action"), nullptr);
    EXPECT_EQ(J_kvs_get(t->upstream.upstream_req, "b_id"), nullptr);
    EXPECT_EQ(J_kvs_get(t->upstream.upstream_req, "error"), nullptr);
    EXPECT_EQ(J_kvs_get(t->upstream.upstream_req, "b_private"), nullptr);
    EXPECT_STREQ(J_kvs_get(t->upstream.upstream_req, "amount"), "1.00");
    EXPECT_STREQ(J_kvs_get(t->upstream.upstream_req, "timeout"), "30");
    EXPECT_STREQ(J_kvs_get(t->upstream.upstream_req, "account"), "4111111111111111");
    EXPECT_STREQ(J_kvs_get(t->upstream.upstream_req, "emv_fallback"), "nochipterm");
    b_txn_destroy(t);
}

// --- Actions on another transaction -------------------------------------

int wait_state(void *, uint64_t *) {
    // Never reports completion, so a machine that enters this state stays in it and
    // J_state_machine_run returns with the state still active.
    return J_SM_WAIT;
}

// Supplies a target transaction registered as "T1" and, through ask, further transactions that
// name it. The target's user name is in mixed case while ask defaults to lower case, so each
// accepted request also relies on user names being compared without regard to case. A test that
// lets the runner end the target must set the pointer to nullptr first, or TearDown would destroy
// it a second time.
struct Other : Txn {
    b_txn_t *target = nullptr;
    void SetUp() override {
        Txn::SetUp();
        ini_status = B_INI_OK;
        target = make(
            {{"b_action", "txnrequest"}, {"username", "Shop:Lane1"}, {"password", "PassWord"}});
        target->action = B_ACTION_TXNREQUEST;
        target->runner = sm_trans_runner;
        ASSERT_EQ(b_txn_uid_add("T1", target), 1);
    }
    void TearDown() override {
        b_txn_destroy(target);
        // ini_status is shared by the whole program, so the value set in SetUp has to be undone
        // for the tests that follow.
        ini_status = B_INI_NOTFOUND;
        Txn::TearDown();
    }
    // Builds the asking transaction, which the caller must destroy. A null id leaves b_id out of
    // the request altogether. The action is set here as well as in the request, because most tests
    // call a handler directly and do not go through comm_process_action.
    b_txn_t *ask(const char *action, const char *id, const char *user = "shop:lane1",
                 const char *password = "PassWord") {
        b_txn_t *t = make({{"b_action", action}, {"username", user}, {"password", password}});
        if (id)
            J_kvs_set(t->request, "b_id", id);
        t->action = b_action_from_str(action);
        return t;
    }
};

// Runs four actions against five bad lookups, twenty requests in all, through the normal dispatch.
// The id "t1" does find "T1", so those rows get past the lookup and fail on the credentials. The
// password must match exactly: "password" differs only in case and "PassWor" is only a prefix.
TEST_F(Other, LookupRefusals) {
    struct Case {
        const char *id, *user, *password;
        int code;
        const char *text;
    } cases[] = {
        {nullptr, "shop:lane1", "PassWord", B_ERR_INVALID_USE, "b_id missing or invalid command"},
        {"T2", "shop:lane1", "PassWord", B_ERR_UID_NOT_FOUND, "No outstanding transaction found"},
        {"t1", "shop:lane2", "PassWord", B_ERR_INVALID_PARAM, "Authentication mismatch"},
        {"t1", "shop:lane1", "password", B_ERR_INVALID_PARAM, "Authentication mismatch"},
        {"t1", "shop:lane1", "PassWor", B_ERR_INVALID_PARAM, "Authentication mismatch"},
    };
    for (const char *action : {"status", "cancel", "devicepolemsg", "txnfinish"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(action) + " " + (c.id ? c.id : "-") + " " + c.user + " " +
                         c.password);
            b_txn_t *q = ask(action, c.id, c.user, c.password);
            comm_process_action(q);
            EXPECT_EQ(q->reply.errcode, c.code);
            EXPECT_EQ(res(q, "verbiage"), c.text);
            b_txn_destroy(q);
        }
    }
    // Five of the refused requests were cancels, so this shows that a refusal leaves the target
    // untouched.
    EXPECT_EQ(target->cancel.canceled, 0);
}

// Three sources can supply the status text, and the test adds them from weakest to strongest
// without removing the earlier ones. The active state of the machine is reported first, then a
// status set by the flow hides it, then a cancel hides both and turns b_cancelable to "no".
TEST_F(Other, StatusReportsCancelThenFlowStatusThenActiveState) {
    J_state_machine_t *m = J_state_machine_create(B_STATUS_WORKING, "Sale", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, B_STATUS_PELLOX, "Contacting payment server", wait_state,
                                 nullptr);
    target->sm = m;
    J_state_machine_run(m, target);

    b_txn_t *q = ask("status", "t1");
    b_txn_do_status(q);
    EXPECT_EQ(q->reply.errcode, B_ERR_SUCCESS);
    EXPECT_EQ(res(q, "verbiage"), "Contacting payment server");
    EXPECT_EQ(res(q, "b_status"), "PELLOX");
    EXPECT_EQ(res(q, "b_cancelable"), "yes");
    b_txn_destroy(q);

    // The machine is still waiting in its payment server state here, so the new text proves that
    // the flow's own status takes precedence over it.
    b_status_update(target, B_STATUS_CARD_ST, b_status_card_status_to_str(B_STATUS_CARD_ST));
    target->reply.reject_reason = B_REPRESENT_BAD_SWIPE;
    q = ask("status", "t1");
    b_txn_do_status(q);
    EXPECT_EQ(res(q, "verbiage"), "Requesting card swipe or tap");
    EXPECT_EQ(res(q, "b_status"), "CARD_ST");
    EXPECT_EQ(res(q, "b_represent"), "BAD_SWIPE");
    b_txn_destroy(q);

    b_txn_set_txn_canceled(target, B_TXN_CANCELED);
    q = ask("status", "t1");
    b_txn_do_status(q);
    EXPECT_EQ(res(q, "verbiage"), "Canceling...");
    EXPECT_EQ(res(q, "b_status"), "CANCEL");
    EXPECT_EQ(res(q, "b_cancelable"), "no");
    b_txn_destroy(q);
    // Canceling queues work for the target on the event loop. It must be removed before TearDown
    // destroys the target, or the loop could later run a task that holds a freed pointer.
    J_event_cancel_tasks(b_el, target);
}

// Repeating a cancel is not an error: both requests get B_ERR_SUCCESS, and only the text tells the
// second caller that one was already under way.
TEST_F(Other, CancelOnceThenInProgressAndOnlyCancelableActions) {
    b_txn_t *q = ask("cancel", "t1");
    b_txn_do_cancel(q);
    EXPECT_EQ(q->reply.errcode, B_ERR_SUCCESS);
    EXPECT_EQ(res(q, "verbiage"), "Canceling transaction");
    EXPECT_EQ(target->cancel.canceled, B_TXN_CANCELED);
    b_txn_destroy(q);
    q = ask("cancel", "t1");
    b_txn_do_cancel(q);
    EXPECT_EQ(q->reply.errcode, B_ERR_SUCCESS);
    EXPECT_EQ(res(q, "verbiage"), "Cancellation already in progress...");
    b_txn_destroy(q);
    J_event_cancel_tasks(b_el, target);

    // This transaction has the right credentials and a registered id, so the refusal below can
    // only come from its action, which is not one that may be canceled.
    b_txn_t *lists = make({{"username", "shop:lane1"}, {"password", "PassWord"}});
    lists->action = B_ACTION_SERIALLIST;
    ASSERT_EQ(b_txn_uid_add("L1", lists), 1);
    q = ask("cancel", "L1");
    b_txn_do_cancel(q);
    EXPECT_EQ(q->reply.errcode, B_ERR_INVALID_USE);
    EXPECT_EQ(res(q, "verbiage"), "Not eligible for cancellation");
    EXPECT_EQ(lists->cancel.canceled, 0);
    b_txn_destroy(q);
    b_txn_destroy(lists);
}

// Kept at namespace scope because the state callbacks are plain function pointers and their
// lambdas cannot capture a local counter. The test resets it before use.
int cleaned;
// The machine is left waiting in a state that has a cleanup attached. Canceling it, here as a
// timeout, requeues the runner, which runs the cleanup once and then destroys the transaction. The
// running count falling to 0 is the sign that this has finished.
TEST_F(Other, CancelRunsTheFlowsCleanupsAndRequeuesItsRunner) {
    cleaned = 0;
    J_state_machine_t *cleanup = J_state_machine_cleanup_create(0, "undo", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(
        cleanup, 1, 0, "undo",
        [](void *, uint64_t *) -> int {
            ++cleaned;
            return J_SM_DONE;
        },
        nullptr);
    J_state_machine_t *m = J_state_machine_create(0, "Sale", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 0, "waiting", wait_state, cleanup);
    // The cleanup machine is released right after the insert, yet it still runs later, so the
    // state keeps what it needs and the creator must drop its own hold.
    J_state_machine_destroy(cleanup);
    target->sm = m;
    J_state_machine_run(m, target);
    b_txn_t *keep = target;
    target = nullptr;  // the runner ends it
    b_txn_set_txn_canceled(keep, B_TXN_TIMEDOUT);
    // Once this holds, keep points to a destroyed transaction and must not be read. The checks
    // after it use only the counter.
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    EXPECT_EQ(cleaned, 1);
}

int later_entered;
// A flow told of a cancel (a terminal operation of it ended CANCEL) may still
// end done; the request's next machine, the action itself, must not begin.
TEST_F(Other, CanceledRequestBeginsNoLaterMachine) {
    later_entered = 0;
    target->action = B_ACTION_DEVICELOAD;
    J_state_machine_t *verify = J_state_machine_create(0, "Verify", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(
        verify, 1, 0, "took the canceled answer",
        [](void *, uint64_t *) -> int { return J_SM_DONE; }, nullptr);
    J_state_machine_t *action = J_state_machine_create(0, "Load", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(
        action, 1, 0, "load",
        [](void *, uint64_t *) -> int {
            ++later_entered;
            return J_SM_DONE;
        },
        nullptr);
    target->sm = verify;
    // sm_next holds the machine that would start after sm is done. The first machine ends with
    // J_SM_DONE and not with an error, so only the cancel flag can stop the second one.
    target->sm_next = action;
    // The fields are set directly, putting the transaction in the state where the flow has already
    // been told of the cancel, and the runner is then queued by hand.
    target->cancel.canceled = B_TXN_CANCELED;
    target->cancel.cancel_told = true;
    b_txn_t *keep = target;
    target = nullptr;  // the runner ends it
    b_txn_queue_runner(keep);
    ASSERT_TRUE(run_until([] { return b_txn_running_cnt() == 0; }));
    EXPECT_EQ(later_entered, 0);
}

// The two refusals have an order. The quick chip state is checked first, and only a target in
// B_QUICKCHIP_ANSWERED gets as far as the question of whether its terminal has a pole display.
TEST_F(Other, PoleMessageChecks) {
    b_txn_t *q = ask("devicepolemsg", "t1");
    b_txn_do_pole(q);
    EXPECT_EQ(res(q, "verbiage"), "Pole display can only be used with quick chip");
    b_txn_destroy(q);
    target->quickchip = B_QUICKCHIP_ANSWERED;
    q = ask("devicepolemsg", "t1");
    b_txn_do_pole(q);
    EXPECT_EQ(q->reply.errcode, B_ERR_DEVICE_ERROR);
    EXPECT_EQ(res(q, "verbiage"), "Device does not support pole display");
    b_txn_destroy(q);
}

// A finish is a separate request that hands its amount, flags and connection to a start waiting in
// B_QUICKCHIP_ANSWERED. The test goes through a start that is not ready, finishes that must be
// refused without disturbing the start, starts that can no longer be resumed, and last the
// accepted finish.
TEST_F(Other, FinishResumesTheHeldStartWithItsAmountAndConnection) {
    target->action = B_ACTION_TXNSTART;
    J_kvs_set(target->request, "action", "sale");
    // Not yet held and answered.
    b_txn_t *f = ask("txnfinish", "t1");
    J_kvs_set(f->request, "amount", "10.00");
    b_txn_transfer_state(f);
    EXPECT_EQ(f->reply.errcode, B_ERR_INVALID_USE);
    EXPECT_EQ(res(f, "verbiage"), "Start not complete");
    b_txn_destroy(f);

    target->quickchip = B_QUICKCHIP_ANSWERED;
    // The start has already been answered, so its connection is closed. Clearing the pointer
    // leaves room for the finish's connection and keeps the closed one from being destroyed again
    // with the target.
    comm_state_destroy(target->conn);
    target->conn = nullptr;
    // The action is compared first, ignoring case, and an empty one counts as agreeing: the rows
    // with "" and "SALE" both get as far as the missing amount. The last row, 21474836.48, is
    // 2147483648 cents, one more than a signed 32-bit integer can hold.
    struct Case {
        const char *action, *amount;
        int code;
        const char *text;
    } refusals[] = {
        {"refund", "10.00", B_ERR_INVALID_PARAM, "Start and Finish action cannot be different"},
        {"", nullptr, B_ERR_INVALID_PARAM, "Missing amount"},
        {"SALE", "", B_ERR_INVALID_PARAM, "Missing amount"},
        // The finish's amount meets the rules verification gives any amount.
        {"sale", "92233720368547758.07", B_ERR_INVALID_PARAM,
         "Invalid parameter: amount could not be determined"},
        {"sale", "ten", B_ERR_INVALID_PARAM, "Invalid parameter: amount is not a monetary format"},
        {"sale", "0.00", B_ERR_INVALID_PARAM, "Invalid parameter: amount cannot be 0.00"},
        {"sale", "-5.00", B_ERR_INVALID_PARAM,
         "Invalid parameter: amount is not a monetary format"},
        {"sale", "21474836.48", B_ERR_INVALID_PARAM,
         "Invalid parameter: amount could not be determined"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(std::string(c.action) + "/" + (c.amount ? c.amount : "-"));
        f = ask("txnfinish", "t1");
        J_kvs_set(f->request, "action", c.action);
        if (c.amount)
            J_kvs_set(f->request, "amount", c.amount);
        // This amount is exactly INT64_MAX cents and is readable by itself. The one cent tip makes
        // the sum overflow, which is the case this row is for.
        if (c.amount && !strcmp(c.amount, "92233720368547758.07"))
            f->tip = 1;
        b_txn_transfer_state(f);
        EXPECT_EQ(f->reply.errcode, c.code);
        EXPECT_EQ(res(f, "verbiage"), c.text);
        EXPECT_EQ(target->quickchip, B_QUICKCHIP_ANSWERED) << "the start must stay held";
        EXPECT_EQ(target->action, B_ACTION_TXNSTART);
        b_txn_destroy(f);
    }

    // A start that will never be resumed keeps the finish (and its
    // connection) to answer it.
    const J_event_cb runner = target->runner;
    for (bool canceled : {true, false}) {
        SCOPED_TRACE(canceled ? "canceled start" : "start ending its terminal session");
        f = ask("txnfinish", "t1");
        J_kvs_set(f->request, "amount", "10.00");
        comm_state_t *own = f->conn;
        if (canceled)
            target->cancel.canceled = B_TXN_CANCELED;
        else
            target->runner = sm_destroy_runner;
        b_txn_transfer_state(f);
        EXPECT_EQ(f->reply.errcode, canceled ? B_ERR_CANCELED : B_ERR_INVALID_PARAM);
        EXPECT_EQ(res(f, "verbiage"),
                  canceled ? "Transaction is canceling" : "Transaction not eligible for finish");
        EXPECT_EQ(f->conn, own);
        EXPECT_EQ(target->quickchip, B_QUICKCHIP_ANSWERED);
        // Restores both fields whichever one this round changed, so that the next round, and the
        // accepted finish after the loop, start from a held start that can be resumed.
        target->cancel.canceled = B_TXN_RUNNING;
        target->runner = runner;
        b_txn_destroy(f);
    }

    f = ask("txnfinish", "t1");
    J_kvs_set(f->request, "amount", "10.00");
    J_kvs_set(f->request, "b_flags", "notip");
    f->conn->identifier = "finish-1";
    comm_state_t *finish_conn = f->conn;
    b_txn_transfer_state(f);
    EXPECT_EQ(target->action, B_ACTION_TXNFINISH);
    EXPECT_EQ(target->quickchip, B_QUICKCHIP_FINISHED);
    EXPECT_EQ(target->flags, B_FLAG_NOTIP);
    EXPECT_STREQ(J_kvs_get(target->request, "amount"), "10.00");
    // The finish named no action, so the one given with the start must survive the transfer.
    EXPECT_STREQ(J_kvs_get(target->request, "action"), "sale");
    EXPECT_EQ(target->conn, finish_conn);
    // The connection has moved and is not shared. With this pointer cleared, destroying the finish
    // cannot close the connection on which the target will now answer.
    EXPECT_EQ(f->conn, nullptr);
    b_txn_destroy(f);
    J_event_cancel_tasks(b_el, target);
}

// --- Amounts ---------------------------------------------------------------

TEST_F(Txn, AmountSumsAndRefusesWhatDoesNotFit) {
    constexpr int64_t kMax = INT64_MAX;
    // The expected number is the amount plus tip plus cashback in cents: "10.00" with a tip of 150
    // gives 1000 + 150 = 1150, printed as "11.50". A missing or empty amount gives 0 and no text,
    // even when a tip is set. Unreadable text, a negative amount or a sum past INT64_MAX gives -1.
    struct Case {
        const char *amount;
        std::optional<int64_t> tip, cashback;
        int64_t num;
        const char *text;  // nullptr: no amount
    } cases[] = {
        {"10.00", 150, {}, 1150, "11.50"},
        {"10", {}, 500, 1500, "15.00"},
        {"0.05", {}, {}, 5, "0.05"},
        {"10.00", 0, 0, 1000, "10.00"},  // a zero tip adds nothing
        {"007.5", {}, {}, 750, "7.50"},  // leading zeros, one decimal
        {" 1.00 ", {}, {}, 100, "1.00"},
        {nullptr, 100, {}, 0, nullptr},
        {"", {}, {}, 0, nullptr},
        // Beyond 32 bits: fine in 64.
        {"30000000.00", {}, {}, 3000000000LL, "30000000.00"},
        {"92233720368547758.07", 1, {}, -1, nullptr},
        {"92233720368547758.07", {}, 1, -1, nullptr},
        {"0.01", kMax, kMax, -1, nullptr},
        {"abc", {}, {}, -1, nullptr},
        {" ", {}, {}, -1, nullptr},
        {"1.005", {}, {}, -1, nullptr},
        {"-1.50", {}, {}, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amount ? c.amount : "-");
        b_txn_t *t = make({{"b_action", "txnrequest"}});
        if (c.amount)
            J_kvs_set(t->request, "amount", c.amount);
        b_txn_set_amount_text(t, c.amount);
        t->tip = c.tip;
        t->cashback = c.cashback;
        EXPECT_EQ(b_txn_calc_amount_num(t), c.num);
        char buf[64];
        EXPECT_EQ(b_txn_calc_amount(t, buf, sizeof buf), c.text ? 1 : 0);
        // The buffer is not initialized, so this also requires that b_txn_calc_amount writes an
        // empty string when it returns 0.
        EXPECT_STREQ(buf, c.text ? c.text : "");
        // Only a negative number counts as an error. A request with no amount gives 0 and passes
        // this check.
        EXPECT_EQ(b_txn_amount_error(t), c.num < 0 ? 1 : 0);
        b_txn_destroy(t);
    }
}

// --- Wake-up of a waiting configuration change -------------------------

TEST_F(Txn, ConfigChangeWakesWhenOnlyParkedRequestsRemain) {
    // Static so that the event callback, a lambda without captures, can reach it. It is reset by
    // hand because a static keeps its value if the test is repeated in one process.
    static int woke;
    woke = 0;
    signal_modify = J_event_trigger_add(
        b_el, [](J_event_t *, int, J_io_t *, void *) { ++woke; }, nullptr);
    modify_pending = 1;
    b_txn_t *change = make({{"b_action", "modifyconfig"}});
    b_txn_t *sale = make({{"b_action", "txnrequest"}});
    b_txn_t *parked = make({{"b_action", "txnrequest"}});
    comm_park_txn(parked);
    EXPECT_EQ(b_txn_pending_cnt(), 1u);
    b_txn_destroy(sale);  // three exist, one parked: the change is alone at work
    run_until([] { return woke > 0; });
    // Exactly one wake-up is expected. The result of run_until is not tested, so this line also
    // catches the case where the wait ended without any.
    EXPECT_EQ(woke, 1);
    modify_pending = 0;
    b_txn_destroy(change);
    // The parked one goes with the tables.
}

// --- Reaping of held starts ----------------------------------------------

int64_t reap_at;
// The device argument is ignored, so every device shares the one time in reap_at, which the test
// moves between future and past.
int64_t get_reap(const char *) {
    return reap_at;
}
void clear_reap(const char *) {
    reap_at = 0;
}

// A held start is left alone while its device's reap time is in the future. Once the time has
// passed, it is canceled and the time is cleared to 0 through the callback. With an argument of 1,
// b_txn_reap cancels the second start although its time is again in the future.
TEST_F(Txn, ReapCancelsHeldStartsOnlyWhenDueOrForced) {
    b_txn_device_ops ops{};
    ops.get_reap_time = get_reap;
    ops.clear_reap_time = clear_reap;
    b_txn_set_device_ops(&ops);
    b_txn_t *t = make({{"b_action", "txnstart"}});
    t->action = B_ACTION_TXNSTART;
    t->device.device_uid = "IP:10.0.0.5:RBA";
    ASSERT_EQ(b_txn_uid_add("held", t), 1);
    reap_at = J_time() + 600;
    b_txn_reap(0);
    EXPECT_EQ(t->cancel.canceled, 0);
    reap_at = J_time() - 1;
    b_txn_reap(0);
    EXPECT_EQ(t->cancel.canceled, B_TXN_CANCELED);
    EXPECT_EQ(reap_at, 0);
    b_txn_t *u = make({{"b_action", "txnstart"}});
    u->action = B_ACTION_TXNSTART;
    u->device.device_uid = "IP:10.0.0.6:RBA";
    ASSERT_EQ(b_txn_uid_add("held2", u), 1);
    reap_at = J_time() + 600;
    b_txn_reap(1);
    EXPECT_EQ(u->cancel.canceled, B_TXN_CANCELED);
    b_txn_destroy(t);
    b_txn_destroy(u);
}

// Each step adds a stronger source without removing the weaker: the request's b_language gives
// French (2), the card's language overrides it with Spanish (1), and the language in the reply
// overrides both with English (0), here in upper case.
TEST_F(Txn, DisplayLanguageAndCardType) {
    b_txn_t *t = make({{"b_language", "fr"}});
    EXPECT_EQ(b_get_display_language(t), 2);
    ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "language", "es"), 1);
    EXPECT_EQ(b_get_display_language(t), 1);
    J_kvs_set(t->reply.result, "language", "EN");
    EXPECT_EQ(b_get_display_language(t), 0);
    t->card.cardclass = B_CARDCLASS_OTHERDEBIT;
    EXPECT_EQ(b_cardtype_str(t), "OTHERDEBIT");
    t->flags = B_FLAG_DELAYRESPONSE | B_FLAG_NOTIP;
    EXPECT_TRUE(b_delayed_response(t));
    b_txn_destroy(t);
}

}  // namespace

namespace {

std::string take(char *p) {
    std::string s = p ? p : "<none>";
    b_enc_dict_free_value(p);
    return s;
}

TEST_F(Txn, AccountFromEachKindOfCardData) {
    // Each row shows one source or which source wins. In the chip row, tag 57 has length 0x13, or
    // 19 bytes, and the account is the digits before the D separator; it is preferred to the keyed
    // "999". Chip data with only tag 5A gives no account. Track 1 is read between "%B" and "^",
    // track 2 between ";" and "=".
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> card;
        const char *account;
    } cases[] = {
        {"chip track 2",
         {{"icc",
           "5713"
           "4761739001010010D24122011143804400000F"},
          {"account", "999"}},
         "4761739001010010"},
        {"chip without tag 57", {{"icc", "5A084761739001010010"}}, "<none>"},
        {"track 1",
         {{"trackdata", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?"}},
         "4111111111111111"},
        {"track 2 only", {{"trackdata", ";5454545454545454=2512101?"}}, "5454545454545454"},
        {"encrypted track when the clear one is empty",
         {{"e_trackdata", ";6011000990139424=2512?"}},
         "6011000990139424"},
        {"unreadable tracks", {{"trackdata", "garbage"}}, "<none>"},
        {"keyed account", {{"account", "378282246310005"}}, "378282246310005"},
        {"encrypted account up to the bar", {{"e_account", "401288|ENCRYPTEDBLOB"}}, "401288"},
        {"masked data field", {{"e_datafieldmasked", "4111XXXXXXXX1111"}}, "4111XXXXXXXX1111"},
        {"nothing", {}, "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b_txn_t *t = make({});
        for (auto &[k, v] : c.card) ASSERT_EQ(b_enc_dict_insert(t->card.carddata, k, v), 1);
        EXPECT_EQ(take(b_txn_get_account(t)), c.account);
        b_txn_destroy(t);
    }
}

TEST_F(Txn, MaskedAccountKeepsTheLastFourAndWithReturnbinTheFirstSix) {
    // With 16 digits, keeping the last four leaves 12 to mask, and returnbin also keeps the first
    // six, leaving 6. When the kept parts meet or overlap nothing is masked, as with 10 digits (6
    // + 4) or the five of "41111" under returnbin.
    struct Case {
        const char *account;
        bool returnbin;
        const char *masked;
    } cases[] = {
        {"4111111111111111", false, "XXXXXXXXXXXX1111"},
        {"4111111111111111", true, "411111XXXXXX1111"},
        {"41111", true, "41111"},
        {"41111", false, "X1111"},
        {"1234", false, "1234"},
        {"4111111111", true, "4111111111"},
    };
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/qvmaskXXXXXX";
    std::string dir = mkdtemp(t);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.account) + (c.returnbin ? " returnbin" : ""));
        std::string ini = dir + "/quilvar.ini";
        std::string text =
            std::string("[pellox]\nhost=h\nport=9\n[quilvar]\nport=18999\nreturnbin=") +
            (c.returnbin ? "true" : "false") + "\n";
        // returnbin is a setting and not a field of the transaction, so each row writes its own
        // configuration file and loads it before masking. The settings are destroyed at the end of
        // the round, before the next load.
        J_fs_file_write_bytes(ini.c_str(), text.data(), text.size(), 0600);
        ASSERT_EQ(b_read_conf(ini.c_str(), 0), 0) << ini_error;
        b_txn_t *x = make({});
        ASSERT_EQ(b_enc_dict_insert(x->card.carddata, "account", c.account), 1);
        EXPECT_EQ(take(b_txn_get_account_masked(x)), c.masked);
        b_txn_destroy(x);
        b_settings_destroy();
    }
    ini_status = B_INI_NOTFOUND;
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::filesystem::remove_all(dir, ec);
}

TEST_F(Txn, InterfacesOffered) {
    // The result is a bit mask: 1 for swipe, 2 for chip and 4 for contactless, so 7 offers all of
    // them. In caps, bit 0 is the chip reader and bit 1 contactless. Three attempts use an
    // interface up. A forced insert offers only chip (2), but after three chip attempts it falls
    // back to swipe and contactless (5). Three swipes end everything, even with the other
    // interfaces untried.
    struct Case {
        const char *name;
        uint64_t caps;
        unsigned chip, cless, swipe, disabled;
        int force_insert;
        unsigned modes;
    } cases[] = {
        {"all there", 0x3, 0, 0, 0, 0, 0, 7},
        {"insert forced", 0x3, 1, 0, 0, 0, 1, 2},
        {"insert forced, chip tried three times", 0x3, 3, 0, 0, 0, 1, 5},
        {"no chip reader", 0x2, 0, 0, 0, 0, 0, 5},
        {"stripe only terminal", 0x0, 0, 0, 0, 0, 0, 1},
        {"contactless tried three times", 0x3, 0, 3, 0, 0, 0, 3},
        {"three swipes: nothing left", 0x3, 0, 0, 3, 0, 0, 0},
        {"swipe disabled", 0x3, 0, 0, 0, 1, 0, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b_txn_t *t = make({});
        t->device.caps = c.caps;
        t->card.chip_attempts = c.chip;
        t->card.cless_attempts = c.cless;
        t->card.swipe_attempts = c.swipe;
        t->card.disabled_interfaces = c.disabled;
        t->card.force_insert = c.force_insert;
        EXPECT_EQ(b_get_entrymodes(t), c.modes);
        b_txn_destroy(t);
    }
}

}  // namespace
