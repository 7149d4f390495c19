// The request timer rule, the action kinds, the cleanup of a canceled
// request and the request timeout, on transactions of the service core.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pellox.h"
#include "quilvar/flows/flow_verify.h"
#include "quilvar/flows/flows.h"
#include "quilvar/pellox_link.h"
#include "quilvar/quilvar.h"
#include "quilvar/txn.h"

namespace {

// The expected times follow one sum: the timeout in seconds plus a margin of 45, plus 20 more
// while the connection is still being made. A sale with 30 gives 30 + 45 = 75 s connected and 95 s
// connecting. For chkpwd, admin and emvcomplete a defaulted timeout gives 5 s in place of that
// sum, and chkpwd while connecting gives 5 + 20 = 25 s. Action names match in any letter case.
TEST(PelloxTimerRule, TimerByActionTimeoutAndConnection) {
    // The ceiling in milliseconds. The last case sits right on it: a timeout 45 s below the
    // maximum plus the 45 s margin gives exactly cap.
    const int64_t cap = B_PELLOX_TIMER_MAX_S * 1000;
    struct Case {
        const char *name;
        const char *action;
        uint64_t timeout;
        // defaulted tells a 30 that was filled in from a 30 that was asked for. Only the filled-in
        // one may be shortened, so cardtype with its own 30 keeps the full 75 s.
        bool defaulted, connected;
        int64_t ms;
    } cases[] = {
        {"defaulted sale", "sale", 30, true, true, 75000},
        {"defaulted sale while connecting", "sale", 30, true, false, 95000},
        {"defaulted chkpwd", "chkpwd", 30, true, true, 5000},
        {"defaulted chkpwd while connecting", "CHKPWD", 30, true, false, 25000},
        {"defaulted admin", "admin", 30, true, true, 5000},
        {"defaulted emvcomplete", "EmvComplete", 30, true, true, 5000},
        {"cardtype with its own 30", "cardtype", 30, false, true, 75000},
        {"timeout 0: the margin alone", "sale", 0, false, true, 45000},
        {"timeout 0 while connecting", "sale", 0, false, false, 65000},
        {"passthrough of the defaulted 30", "passthrough", 30, true, true, 75000},
        {"passthrough with its own timeout", "passthroughmac", 5, false, false, 70000},
        {"POS timeout of 120", "sale", 120, false, true, 165000},
        {"milliseconds would not fit: capped", "sale", UINT64_MAX / 1000, false, true, cap},
        {"the largest timeout: capped, not wrapped", "sale", UINT64_MAX, false, false, cap},
        {"just under the cap", "sale", uint64_t(B_PELLOX_TIMER_MAX_S) - 45, false, true, cap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The huge timeouts guard the order of the arithmetic: adding the margin to UINT64_MAX, or
        // multiplying it by 1000, wraps to a smaller number, so the limit has to apply before
        // either step can overflow.
        EXPECT_EQ(comm_pellox_timer_ms(c.action, c.timeout, c.defaulted, c.connected), c.ms);
    }
}

// The whole text must be decimal digits: an empty text, a sign, a leading space, a unit or an
// exponent is refused. Leading zeros are accepted (007 is 7), and a number too large for 64 bits
// becomes UINT64_MAX instead of failing, which the timer rule then caps.
TEST(PelloxTimerRule, TimeoutTextMustBeDigits) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t seconds;
    } cases[] = {
        {"30", true, 30},  {"0", true, 0},
        {"007", true, 7},  {"99999999999999999999999", true, UINT64_MAX},
        {"", false, 0},    {"30s", false, 0},
        {"-1", false, 0},  {" 30", false, 0},
        {"1e3", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no case expects, so a parser that reports success without storing a
        // result is noticed. What s holds after a refusal is left open.
        uint64_t s = 12345;
        EXPECT_EQ(comm_pellox_parse_timeout(c.text, &s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s, c.seconds);
        }
    }
}

// Names are matched whole and in any letter case: return is kind 2, yet ebtcbreturn is kind 0, the
// result for a name without a kind, such as settle or the empty one.
TEST(PelloxActionKinds, KindsOfActionNames) {
    struct Case {
        const char *action;
        // The card class can change the kind of the same action: void is kind 2 with class 0 but
        // kind 6 with 0x40. Reload with 0x42 shows that a further bit beside 0x40 does no harm.
        uint32_t cardclass;
        int kind;
    } cases[] = {
        {"sale", 0, 1},      {"PreAuth", 0, 1},    {"ebtfsvoucher", 0, 1}, {"activate", 0, 5},
        {"issue", 0, 5},     {"return", 0, 2},     {"VOID", 0, 2},         {"void", 0x40, 6},
        {"reload", 0x42, 6}, {"balanceinq", 0, 3}, {"ebtfsbalance", 0, 3}, {"avsonly", 0, 4},
        {"admin", 0, 7},     {"cardtype", 0, 7},   {"cashout", 0, 8},      {"ebtcbreturn", 0, 0},
        {"settle", 0, 0},    {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(b_pellox_action_kind(c.action, c.cardclass), c.kind);
    }
    // A null action counts as one without a kind, so callers may pass an absent key straight on.
    EXPECT_EQ(b_pellox_action_kind(nullptr, 0), 0);
}

// Gives each test a sale transaction and a connection object, but never runs the event loop. The
// tests set the upstream fields themselves and call the cleanup state or the timeout callback
// directly, so no test waits for real time to pass.
struct LinkTxn : ::testing::Test {
    b_txn_t *txn = nullptr;
    LP_conn_t *conn = nullptr;
    int queued = 0;
    void SetUp() override {
        // The event loop comes first because the connection made below is built on it.
        b_el = J_event_create();
        b_txn_init();
        setup_version();
        comm_pellox_init();
        J_kvs_t *req = J_kvs_create(1);
        J_kvs_set(req, "b_action", "txnrequest");
        J_kvs_set(req, "action", "sale");
        J_kvs_set(req, "username", "shop:lane");
        txn = b_txn_create(req, nullptr);
        J_kvs_destroy(req);
        txn->action = B_ACTION_TXNREQUEST;
        conn = LP_conn_init(b_el, trans_callback, "127.0.0.1", 9);
    }
    void TearDown() override {
        // Taken down from user to used: the transaction may still hold an upstream transaction
        // made on conn, and conn was made on b_el, so the loop goes last. Clearing b_el keeps the
        // next test from seeing a dead loop.
        b_txn_destroy(txn);
        LP_conn_destroy(conn);
        comm_pellox_deinit();
        b_txn_deinit();
        J_event_destroy(b_el);
        b_el = nullptr;
    }
    // The transaction as the request machine leaves it while its request is
    // in flight.
    void in_flight(const char *action) {
        // The action is set in two places on purpose: upstream_req is the request being built,
        // upstream_action names the one that was sent. Cleanup tells them apart.
        J_kvs_set(txn->upstream.upstream_req, "action", action);
        txn->upstream.upstream_action = action;
        txn->upstream.upstream_status = B_UPSTREAM_PENDING;
        // In flight means status pending and a transaction object present; the status alone does
        // not make the cleanup wait.
        txn->upstream.upstream_trans = LP_trans_new(conn);
        // Ties the upstream transaction back to its owner, as a callback that is handed only the
        // former needs.
        LP_trans_set_userdata(txn->upstream.upstream_trans, txn);
    }
    // Puts the transaction in the state after an answer, without any network. The old response
    // pointer is overwritten, not freed, so a caller that repeats this destroys the previous
    // response first.
    void answered(int status, std::initializer_list<std::pair<const char *, const char *>> resp) {
        txn->upstream.upstream_status = status;
        txn->upstream.upstream_resp = J_kvs_create(1);
        for (auto &[k, v] : resp) J_kvs_set(txn->upstream.upstream_resp, k, v);
    }
};

// The outcome codes seen here are 2 for approved, 1 for declined, 3 for no answer and 0 for no
// authorization at all. The ttid is kept in each case, even after an error or for an action that
// authorizes nothing.
TEST_F(LinkTxn, CanceledAuthorizationKeepsTtidAndOutcomeForTheReversal) {
    struct Case {
        const char *name;
        const char *action;
        int status;
        const char *code;
        int auth_outcome;
    } cases[] = {
        {"approved sale", "sale", B_UPSTREAM_SUCCESS, "AUTH", 2},
        {"declined sale", "sale", B_UPSTREAM_REFUSED, "DENY", 1},
        {"sale without an answer", "sale", B_UPSTREAM_ERROR, "timeout", 3},
        {"emvcomplete is no authorization", "emvcomplete", B_UPSTREAM_SUCCESS, "AUTH", 0},
        {"password check is no authorization", "chkpwd", B_UPSTREAM_SUCCESS, "AUTH", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One transaction serves all cases, so what the last round left is cleared; otherwise an
        // outcome of 3 from the unanswered sale could show up in the emvcomplete case.
        txn->auth_outcome = 0;
        txn->ttid.clear();
        J_kvs_destroy(txn->upstream.upstream_resp);
        J_kvs_set(txn->upstream.upstream_req, "action", c.action);
        txn->upstream.upstream_action = c.action;
        answered(c.status, {{"code", c.code}, {"ttid", "T-77"}});
        uint64_t next = J_SM_NO_ID;
        EXPECT_EQ(b_state_pellox_cleanup(txn, &next), J_SM_NEXT);
        EXPECT_EQ(txn->ttid, "T-77");
        EXPECT_EQ(txn->auth_outcome, c.auth_outcome);
        // Cleanup empties the request but keeps the object, which is why the next round can set
        // its action again.
        EXPECT_EQ(J_kvs_count(txn->upstream.upstream_req), 0u);
    }

    // A cancel after the flow took the answer of an earlier request, with
    // the sale only being made ready: no outcome of a sale never sent.
    txn->auth_outcome = 0;
    // An empty upstream_action says that nothing was sent under the name in upstream_req. Judging
    // by upstream_req instead would read sale with AUTH as an approval and give outcome 2.
    txn->upstream.upstream_action.clear();
    J_kvs_set(txn->upstream.upstream_req, "action", "sale");
    J_kvs_destroy(txn->upstream.upstream_resp);
    answered(B_UPSTREAM_SUCCESS, {{"code", "AUTH"}});
    uint64_t next = J_SM_NO_ID;
    EXPECT_EQ(b_state_pellox_cleanup(txn, &next), J_SM_NEXT);
    EXPECT_EQ(txn->auth_outcome, 0);
}

// Walks the wait through to its end: the first cleanup starts the missing timer and waits, the
// timeout drops the upstream transaction, and the second cleanup moves on. Without a running
// timer, a request that is never answered would hold the canceled transaction forever.
TEST_F(LinkTxn, CanceledRequestWithoutTimerGetsABackstop) {
    in_flight("settle");  // in flight, its timer not running
    ASSERT_EQ(J_event_timer_get_status(txn->upstream.upstream_timer), 0);
    uint64_t next = J_SM_NO_ID;
    EXPECT_EQ(b_state_pellox_cleanup(txn, &next), J_SM_WAIT);
    EXPECT_EQ(J_event_timer_get_status(txn->upstream.upstream_timer), 1);
    // The backstop ends the wait as a timeout would.
    trans_timeout_callback(txn);
    EXPECT_EQ(txn->upstream.upstream_status, B_UPSTREAM_ERROR);
    EXPECT_EQ(txn->upstream.upstream_trans, nullptr);
    EXPECT_EQ(b_state_pellox_cleanup(txn, &next), J_SM_NEXT);

    // Nothing in flight: nothing to wait for.
    txn->upstream.upstream_status = B_UPSTREAM_PENDING;
    // The status was put back to pending, but the timeout has already cleared upstream_trans, so
    // no callback could end a wait.
    EXPECT_EQ(b_state_pellox_cleanup(txn, &next), J_SM_NEXT);
}

TEST_F(LinkTxn, TimeoutMakesTheSaleAnErrorOnlyForTheAuthorization) {
    // The authorization itself times out: no answer, an error.
    in_flight("sale");
    // Starts from a different error, so the check below proves that the timeout itself sets
    // B_ERR_PELLOX_ERROR.
    txn->reply.errcode = B_ERR_FAILURE;
    trans_timeout_callback(txn);
    EXPECT_EQ(txn->reply.errcode, B_ERR_PELLOX_ERROR);
    EXPECT_EQ(txn->auth_outcome, 3);
    EXPECT_EQ(txn->upstream.upstream_status, B_UPSTREAM_ERROR);
    EXPECT_STREQ(J_kvs_get(txn->upstream.upstream_resp, "verbiage"), "Transaction timeout");
    EXPECT_STREQ(J_kvs_get(txn->upstream.upstream_resp, "code"), "timeout");
    EXPECT_EQ(txn->upstream.upstream_trans, nullptr);

    // After an approval, an emvcomplete or signature upload that times out
    // leaves the approved sale as it was.
    for (const char *later : {"emvcomplete", "admin"}) {
        SCOPED_TRACE(later);
        txn->reply.errcode = B_ERR_SUCCESS;
        txn->auth_outcome = 2;
        in_flight(later);
        trans_timeout_callback(txn);
        EXPECT_EQ(txn->reply.errcode, B_ERR_SUCCESS);
        EXPECT_EQ(txn->auth_outcome, 2);
        // The follow-up request is still marked as failed; only the reply and the outcome of the
        // sale are shielded from it.
        EXPECT_EQ(txn->upstream.upstream_status, B_UPSTREAM_ERROR);
    }
}

// A request that timed out is noted for its reversal, by the identifier
// it went under, only when it may have moved money: a balance check moves
// none, and a void is sent again rather than undone (undoing one that went
// through would charge the card anew).
TEST_F(LinkTxn, TimedOutRequestIsNotedForReversalOnlyWhenItMayHaveMovedMoney) {
    struct Case {
        // action is what was sent upstream, own_action what the POS asked for. They differ when a
        // sale goes out as ebtfssale, which is noted, or when its emvcomplete is the request that
        // times out, which is not.
        const char *action, *own_action;
        bool noted;
    } cases[] = {
        {"sale", "sale", true},      {"return", "return", true},
        {"ebtfssale", "sale", true}, {"balanceinq", "balanceinq", false},
        {"void", "void", false},     {"emvcomplete", "sale", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        J_kvs_set(txn->request, "action", c.own_action);
        // Cleared each round, or the identifier noted for ebtfssale would still stand when
        // balanceinq expects none.
        txn->upstream.unanswered_id.clear();
        in_flight(c.action);
        // Read before the timeout, which drops the upstream transaction. It must not be empty,
        // since an empty identifier would look the same as nothing noted.
        std::string id = LP_trans_id(txn->upstream.upstream_trans);
        ASSERT_NE(id, "");
        trans_timeout_callback(txn);
        EXPECT_EQ(txn->upstream.unanswered_id, c.noted ? id : "");
    }
}

// The request as the wire carries it: its pairs in order.
std::string pairs_of(const J_kvs_t *kvs) {
    std::string out;
    for (const auto &[k, v] : kvs->items) out += (out.empty() ? "" : "&") + k + "=" + v.c_str();
    return out;
}

// The sent amount is the total in hundredths: 1000 + 150 tip + 500 cashback = 1650, sent as 16.50.
// Tax is passed on but not added. Amounts are rewritten with two decimals (7.5 becomes 7.50) only
// with B_PELLOX_FILL_AMOUNTS; the passthrough keeps its 1. A timeout of 30 is supplied when the
// request has none, but not when only the card is filled in.
TEST_F(LinkTxn, RequestFillGivesTheKeysOfEachKindInTheirOrder) {
    struct Case {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> request;
        uint32_t cardclass;
        // Absent and zero differ: a tip of 0 is sent as examount=0.00, while no tip leaves the key
        // out.
        std::optional<int64_t> tip, cashback;
        unsigned what;
        const char *pairs;
    } cases[] = {
        {"sale with tip and cashback",
         {{"action", "sale"}, {"amount", "10.00"}, {"tax", "1.00"}},
         0,
         150,
         500,
         B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS,
         "account=4111111111111111&action=sale&username=shop:lane&amount=16.50&tax=1.00&"
         "timeout=30&examount=1.50&cashbackamount=5.00"},
        {"sale with a zero tip",
         {{"action", "sale"}, {"amount", "0.05"}},
         0,
         0,
         {},
         B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS,
         "account=4111111111111111&action=sale&username=shop:lane&amount=0.05&timeout=30&"
         "examount=0.00"},
        {"refund with its own timeout",
         {{"action", "return"}, {"amount", "7.5"}, {"timeout", "5"}},
         0,
         {},
         {},
         B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS,
         "account=4111111111111111&action=return&username=shop:lane&amount=7.50&timeout=5"},
        {"void without an amount",
         {{"action", "void"}, {"ttid", "T-1"}},
         0,
         {},
         {},
         B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS,
         "account=4111111111111111&action=void&username=shop:lane&ttid=T-1&timeout=30"},
        {"food-stamp sale: the food amount alone",
         {{"action", "sale"}, {"amount", "10.00"}, {"tax", "1.00"}, {"b_foodamount", "4.00"}},
         B_CARDCLASS_EBTFS,
         100,
         200,
         B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS,
         "account=4111111111111111&action=ebtfssale&username=shop:lane&amount=4.00&"
         "timeout=30"},
        {"passthrough: the POS's keys as they came",
         {{"action", "settle"}, {"amount", "1"}, {"Error", "x"}, {"B_private", "y"}},
         0,
         {},
         {},
         B_PELLOX_FILL_REQUEST,
         "action=settle&username=shop:lane&amount=1&timeout=30"},
        {"card type query: the card alone",
         {{"action", "sale"}},
         0,
         {},
         {},
         B_PELLOX_FILL_CARD,
         "account=4111111111111111"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        J_kvs_t *req = J_kvs_create(1);
        J_kvs_set(req, "b_action", "txnrequest");
        // The blank action takes the place ahead of username. Each case then puts in its own, and
        // the expected pairs have action before username.
        J_kvs_set(req, "action", "");
        J_kvs_set(req, "username", "shop:lane");
        for (const auto &[k, v] : c.request) J_kvs_set(req, k, v);
        // Each case gets a transaction of its own, so no pairs, tip or card data carry over; the
        // fixture's txn is not used here.
        b_txn_t *t = b_txn_create(req, nullptr);
        J_kvs_destroy(req);
        ASSERT_NE(t, nullptr);
        t->action = B_ACTION_TXNREQUEST;
        t->card.cardclass = c.cardclass;
        t->tip = c.tip;
        t->cashback = c.cashback;
        ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "account", "4111111111111111"), 1);
        // A private key among the card data must stay behind, just as B_private from the POS does;
        // the prefix counts in any letter case.
        ASSERT_EQ(b_enc_dict_insert(t->card.carddata, "b_private", "no"), 1);
        EXPECT_EQ(b_pellox_request_fill(t, c.what), 1);
        EXPECT_EQ(pairs_of(t->upstream.upstream_req), c.pairs);
        if (c.cardclass == B_CARDCLASS_EBTFS) {
            // Tip and cashback are removed from the transaction itself, not just left out of the
            // request, so later steps cannot count money that was never charged.
            EXPECT_EQ(t->tip, std::nullopt);
            EXPECT_EQ(t->cashback, std::nullopt);
        }
        b_txn_destroy(t);
    }
}

// With a food-stamp card the plain amount is no substitute for b_foodamount: the fill returns 0
// and leaves the reason in the reply, rather than charging the 10.00 to food benefits.
TEST_F(LinkTxn, FoodStampSaleWithoutFoodAmountIsRefused) {
    J_kvs_set(txn->request, "amount", "10.00");
    txn->card.cardclass = B_CARDCLASS_EBTFS;
    EXPECT_EQ(b_pellox_request_fill(txn, B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS), 0);
    EXPECT_EQ(txn->reply.errcode, B_ERR_DEVICE_ERROR);
    EXPECT_STREQ(J_kvs_get(txn->reply.result, "verbiage"),
                 "Transaction is EBTFS ineligible: b_foodamount missing or $0");
}

// Money is whole digits, optionally followed by a point and one or two decimals; 12.3 means 1230
// hundredths. The largest value is INT32_MAX hundredths, 21474836.47, and one hundredth more is
// refused.
TEST(VerifyMoney, MoneyTextsAndTheirLimits) {
    struct Case {
        const char *text;
        int ok;
        // Separates the two refusals: true for a text that is not written as money, false for a
        // proper number beyond the limit. The twenty nines belong to the second kind and must not
        // wrap into a small amount.
        bool not_money;
        int64_t hundredths;
    } cases[] = {
        {"12", 1, false, 1200},
        {"12.3", 1, false, 1230},
        {"12.34", 1, false, 1234},
        {"0.00", 1, false, 0},
        {"21474836.47", 1, false, INT32_MAX},
        {"21474836.48", 0, false, 0},
        {"99999999999999999999", 0, false, 0},
        {"12.345", 0, true, 0},
        {"12.", 0, true, 0},
        {".5", 0, true, 0},
        {"-1.00", 0, true, 0},
        {"1,000.00", 0, true, 0},
        {"ten", 0, true, 0},
        {"", 0, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t h = 0;
        bool not_money = false;
        EXPECT_EQ(b_verify_money(c.text, &h, &not_money), c.ok);
        EXPECT_EQ(not_money, c.not_money);
        // The amount counts only on success; after a refusal its value is not part of the contract
        // tested here.
        if (c.ok) {
            EXPECT_EQ(h, c.hundredths);
        }
    }
}

}  // namespace
