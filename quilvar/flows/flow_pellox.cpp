// The payment-server request machine through which every flow sends a
// request and waits for its answer (and its no-fail form and its cleanup),
// and the two requests verification makes with it: the password check and
// the card type of a TTID. See pellox_link.h for how a flow uses it.
#include "jstdlib/text.h"
#include "pellox.h"
#include "quilvar/flows/flows.h"
#include "quilvar/pellox_link.h"
#include "quilvar/quilvar.h"

namespace {

// Merges a transaction's request into one message, sends it to the payment server and holds the
// flow until upstream_status leaves B_UPSTREAM_PENDING. A flow fills the request beforehand and
// reads the answer from txn->upstream afterwards; the request itself is cleared once the wait
// ends. The cleanup machine attached to Send waits out a request still in flight and records what
// became of an authorization. The password check and the card type lookup run the same machine as
// a sub-state after filling their own keys; the first then judges the answer, the second leaves it
// to its caller.
int state_pellox_start(void *data, uint64_t *next);
int state_pellox_send(void *data, uint64_t *next);
int state_pellox_wait(void *data, uint64_t *next);
int state_chkpwd_start(void *data, uint64_t *next);
int state_chkpwd_check(void *data, uint64_t *next);
int state_cardtype_ttid_start(void *data, uint64_t *next);

enum class Pellox : uint64_t { Start = 1, Send = 2, Wait = 3 };
enum class PelloxCleanup : uint64_t { Wait = 1 };
enum class Chkpwd : uint64_t { Start = 1, Pellox = 2, Check = 3 };
enum class CardtypeTtid : uint64_t { Start = 1, Pellox = 2 };

// clang-format off
const J_state_row kPelloxStates[] = {
    {.id = id(Pellox::Start), .status_number = B_STATUS_PELLOX,
     .descr = "Sending data to Pellox", .fn = state_pellox_start},
    {.id = id(Pellox::Send), .status_number = B_STATUS_PELLOX,
     .descr = "Sending data to Pellox", .fn = state_pellox_send, .cleanup = b_create_state_machine_cleanup_pellox},
    {.id = id(Pellox::Wait), .status_number = B_STATUS_PELLOX,
     .descr = "Waiting for response from Pellox", .fn = state_pellox_wait},
};
// clang-format on

// The no-fail form: the same states under shorter texts.
// clang-format off
const J_state_row kPelloxNofailStates[] = {
    {.id = id(Pellox::Start), .status_number = B_STATUS_PELLOX,
     .descr = "Sending data", .fn = state_pellox_start},
    {.id = id(Pellox::Send), .status_number = B_STATUS_PELLOX,
     .descr = "Sending data", .fn = state_pellox_send, .cleanup = b_create_state_machine_cleanup_pellox},
    {.id = id(Pellox::Wait), .status_number = B_STATUS_PELLOX,
     .descr = "Waiting for response from Pellox", .fn = state_pellox_wait},
};
// clang-format on

// clang-format off
const J_state_row kCleanupStates[] = {
    {.id = id(PelloxCleanup::Wait), .status_number = B_STATUS_PELLOX,
     .descr = "Waiting for response from Pellox", .fn = b_state_pellox_cleanup},
};
// clang-format on

// clang-format off
const J_state_row kChkpwdStates[] = {
    {.id = id(Chkpwd::Start), .status_number = 0,
     .descr = "Checking password", .fn = state_chkpwd_start},
    {.id = id(Chkpwd::Pellox), .status_number = 0,
     .descr = "Checking password", .sub = b_create_state_machine_pellox},
    {.id = id(Chkpwd::Check), .status_number = 0,
     .descr = "Checking password", .fn = state_chkpwd_check},
};
// clang-format on

// clang-format off
const J_state_row kCardtypeTtidStates[] = {
    {.id = id(CardtypeTtid::Start), .status_number = 0,
     .descr = "Requesting card type", .fn = state_cardtype_ttid_start},
    {.id = id(CardtypeTtid::Pellox), .status_number = 0,
     .descr = "Sending data", .sub = b_create_state_machine_pellox},
};
// clang-format on

bool is_set(const char *v) {
    return v && *v;
}

b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

}  // namespace

J_state_machine_t *b_create_state_machine_pellox(void) {
    return J_state_machine_from_table(B_STATUS_PELLOX, "Pellox", J_SM_FLAG_DEFAULT, kPelloxStates);
}

// The states behave exactly as in the normal form, and a failed send still returns J_SM_ERROR, so
// a flow that wants to carry on must allow for that in its own row.
J_state_machine_t *b_create_state_machine_pellox_nofail(void) {
    return J_state_machine_from_table(B_STATUS_PELLOX, "Pellox - no fail", J_SM_FLAG_DEFAULT,
                                      kPelloxNofailStates);
}

J_state_machine_t *b_create_state_machine_cleanup_pellox(void) {
    return J_state_machine_cleanup_from_table(B_STATUS_PELLOX, "Clean up Pellox", J_SM_FLAG_DEFAULT,
                                              kCleanupStates);
}

J_state_machine_t *b_create_state_machine_chkpwd(void) {
    return J_state_machine_from_table(0, "Check password", J_SM_FLAG_DEFAULT, kChkpwdStates);
}

J_state_machine_t *b_create_state_machine_cardtype_ttid(void) {
    return J_state_machine_from_table(0, "Card type TTID", J_SM_FLAG_DEFAULT, kCardtypeTtidStates);
}

namespace {

// Does no work. The cleanup hangs on the Send row, so nothing done here would be covered by it.
int state_pellox_start(void *, uint64_t *) {
    return J_SM_NEXT;
}

int state_pellox_send(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    LP_conn_t *conn = comm_pellox_conn_open();
    if (!conn) {
        txn->upstream.upstream_status = B_UPSTREAM_ERROR;
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR,
                         "Failed to create Pellox connection: Possible misconfiguration");
        return J_SM_ERROR;
    }
    // The previous answer goes before a new request is built, so a flow sending several never
    // mixes them. Anything still needed from the old response must have been copied by now.
    J_kvs_destroy(txn->upstream.upstream_resp);
    txn->upstream.upstream_resp = nullptr;
    txn->upstream.upstream_csv.clear();
    txn->upstream.upstream_trans = nullptr;
    // Pending with a null upstream_trans means that nothing is in flight yet; the cleanup relies
    // on this pair to tell whether it has to wait.
    txn->upstream.upstream_status = B_UPSTREAM_PENDING;

    // Later entries replace earlier ones, whatever the letter case.
    J_kvs_t *pairs = J_kvs_create(1);
    // Frees the merged pairs on every way out of this function, the error returns included.
    struct Free {
        J_kvs_t *k;
        ~Free() { J_kvs_destroy(k); }
    } guard{pairs};
    // The credentials go in first, so a username or password in a later source replaces them. A
    // missing one is sent as an empty value.
    const char *user = b_txn_req_get(txn, "username");
    J_kvs_set(pairs, "username", user ? user : "");
    // The value must be given back with b_enc_dict_free_value, which happens as soon as pairs
    // holds it.
    char *password = b_enc_dict_get_direct(txn->credentials, "password");
    J_kvs_set(pairs, "password", password ? password : "");
    b_enc_dict_free_value(password);
    // The order sets the priority: request, then device info, then upstream_extra. With timeout 30
    // in the request and 60 in upstream_extra, 60 is sent.
    for (const J_kvs_t *src :
         {b_pellox_request(txn), txn->device.devinfo, txn->upstream.upstream_extra})
        if (src)
            J_kvs_merge(pairs, src);

    uint64_t timeout = 0;
    // Runs on the merged pairs and before the parse, so a timeout from any source is taken into
    // account. The flag is needed again for the timer length.
    bool defaulted = b_pellox_default_timeout(pairs);
    if (!comm_pellox_parse_timeout(J_kvs_get(pairs, "timeout"), &timeout)) {
        // B_UPSTREAM_REFUSED marks a request that never went out. The cleanup takes only
        // B_UPSTREAM_ERROR as an authorization left without an answer, so the two must not be
        // swapped.
        txn->upstream.upstream_status = B_UPSTREAM_REFUSED;
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid parameter: timeout is not a number");
        return J_SM_ERROR;
    }

    // From here until the send succeeds, each error path must delete trans itself, as the
    // transaction does not point to it yet.
    LP_trans_t *trans = LP_trans_new(conn);
    if (!trans) {
        txn->upstream.upstream_status = B_UPSTREAM_REFUSED;
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Failed to create Pellox transaction");
        return J_SM_ERROR;
    }
    LP_trans_set_userdata(trans, txn);
    for (const auto &[k, v] : pairs->items) {
        if (!LP_trans_set_param(trans, k.c_str(), v.c_str())) {
            // A key or value the wire cannot carry (framing bytes, a line break in a key).
            LP_trans_delete(trans);
            txn->upstream.upstream_status = B_UPSTREAM_REFUSED;
            b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid parameter: %s cannot be sent",
                             k.c_str());
            return J_SM_ERROR;
        }
    }
    // Read before the send, so the timer is based on the connection as the send found it.
    bool connected = LP_conn_status(conn) == LP_STATUS_CONNECTED;
    if (!LP_trans_send(trans)) {
        LP_trans_delete(trans);
        txn->upstream.upstream_status = B_UPSTREAM_REFUSED;
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Failed to sent transaction to Pellox");
        return J_SM_ERROR;
    }
    // Started only after a successful send, so a refused request leaves no timer running.
    int64_t ms = comm_pellox_timer_ms(J_kvs_get(pairs, "action"), timeout, defaulted, connected);
    if (J_event_timer_t *timer = b_txn_upstream_timer(txn))
        J_event_timer_start(timer, ms);
    // Stored only now that the request is on its way: a non-null pointer tells the cleanup that
    // there is an answer to wait for.
    txn->upstream.upstream_trans = trans;
    const char *action = J_kvs_get(pairs, "action");
    // Copied into the transaction because pairs is freed on return. It stays set while the request
    // is in flight, and both the wait and the cleanup empty it.
    txn->upstream.upstream_action = action ? action : "";
    return J_SM_NEXT;
}

int state_pellox_wait(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // Any status but pending ends the wait with J_SM_NEXT, failures included, so the flow must
    // check upstream_status itself.
    if (txn->upstream.upstream_status == B_UPSTREAM_PENDING)
        return J_SM_WAIT;
    // Emptied so the flow's next request starts clean; to send the same one again, it must be
    // filled again.
    b_pellox_request_clear(txn);
    txn->upstream.upstream_action.clear();  // the flow takes the answer from here
    return J_SM_NEXT;
}

int state_chkpwd_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // The action is enough, as state_pellox_send adds the username and password to every request.
    b_pellox_request_set(txn, "action", "chkpwd");
    return J_SM_NEXT;
}

int state_chkpwd_check(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *code =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "code") : nullptr;
    // Only the code decides, in any letter case. No response at all, or one without a code, counts
    // as a failed check.
    if (code && J_str_ieq(code, "auth"))
        return J_SM_NEXT;
    const char *v =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "verbiage") : nullptr;
    // The server's text goes through "%s", so a percent sign in it is not read as a format.
    b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s", is_set(v) ? v : "Could not validate user");
    return J_SM_ERROR;
}

int state_cardtype_ttid_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *ttid = b_txn_req_get(txn, "ttid");
    // Without a ttid there is nothing to look up, so it stops before a request is sent. No result
    // text is set here.
    if (!ttid)
        return J_SM_ERROR;
    b_pellox_request_set(txn, "action", "cardtype");
    b_pellox_request_set(txn, "ttid", ttid);
    return J_SM_NEXT;
}

}  // namespace

// Called again for as long as it returns J_SM_WAIT. Once the request has settled, it saves what a
// reversal needs and clears the request.
int b_state_pellox_cleanup(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (txn->upstream.upstream_status == B_UPSTREAM_PENDING) {
        if (!txn->upstream.upstream_trans)
            return J_SM_NEXT;  // nothing in flight: nothing to wait for
        // Every request is sent with its timer running; should one be in
        // flight without it, the cancel would otherwise wait for an answer
        // that may never come.
        J_event_timer_t *timer = b_txn_upstream_timer(txn);
        // Status 0 is a timer that is not running. A running one is left alone, since restarting
        // it at each call would keep pushing the deadline back.
        if (timer && J_event_timer_get_status(timer) == 0)
            J_event_timer_start(timer, B_PELLOX_CANCEL_BACKSTOP_MS);
        return J_SM_WAIT;
    }
    const char *ttid =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "ttid") : nullptr;
    // An answer without a ttid leaves the one already in the transaction untouched.
    if (is_set(ttid))
        txn->ttid = ttid;
    // What the server made of an authorization decides whether the canceled
    // sale must be reversed.
    if (b_pellox_is_authorization(txn)) {
        const char *code =
            txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "code") : nullptr;
        // Tested before the code: after a connection error nobody knows what the server decided,
        // and that must stay distinct from a decline.
        if (txn->upstream.upstream_status == B_UPSTREAM_ERROR)
            txn->auth_outcome = B_AUTH_NO_ANSWER;
        else
            txn->auth_outcome = b_pellox_code_ok(code) ? B_AUTH_APPROVED : B_AUTH_DECLINED;
    }
    // Cleared last, because the authorization test above still has to know which request this was.
    txn->upstream.upstream_action.clear();
    b_pellox_request_clear(txn);
    return J_SM_NEXT;
}
