// The direct actions on another transaction; see comm_direct.h.
#include "quilvar/pos/comm_direct.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "jstdlib/text.h"
#include "quilvar/flows/flow_verify.h"
#include "quilvar/pos/comm_assoc.h"
#include "quilvar/pos/comm_conn.h"
#include "quilvar/vocab.h"

namespace {
bool is_set(const char *v) {
    return v && *v;
}
}  // namespace

namespace {
// Exact comparison of the two passwords, in time that does not depend on
// where they differ.
bool same_password(const b_txn_t *a, const b_txn_t *b) {
    // Both values are released with b_enc_dict_free_value on every path, including when one lookup
    // gave null. A missing password on either side leaves same false, so two requests that both
    // lack one do not match.
    char *pa = b_enc_dict_get_direct(a->credentials, "password");
    char *pb = b_enc_dict_get_direct(b->credentials, "password");
    bool same = false;
    if (pa && pb) {
        size_t la = strlen(pa), lb = strlen(pb);
        // The lengths must agree first, because CRYPTO_memcmp reads la bytes from both buffers and
        // would run past the end of a shorter pb.
        same = la == lb && CRYPTO_memcmp(pa, pb, la) == 0;
    }
    b_enc_dict_free_value(pa);
    b_enc_dict_free_value(pb);
    return same;
}
}  // namespace

// Shared entry check of the four actions below: finds the transaction named by b_id and requires
// it to carry the same credentials as the asking one. On null the reason is already set as txn's
// result, so callers just return. The returned transaction is not the caller's to free.
b_txn_t *b_txn_get_match_tran(b_txn_t *txn) {
    const char *id = b_txn_req_get(txn, "b_id");
    if (!is_set(id)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "b_id missing or invalid command");
        return nullptr;
    }
    b_txn_t *other = b_txn_uid_find(id);
    if (!other) {
        b_txn_set_result(txn, B_ERR_UID_NOT_FOUND, "No outstanding transaction found");
        return nullptr;
    }
    const char *u1 = b_txn_req_get(txn, "username");
    const char *u2 = b_txn_req_get(other, "username");
    // Both requests must carry a username; the passwords are fetched only once the usernames
    // agree.
    if (!u1 || !u2 || !J_str_ieq(u1, u2) || !same_password(txn, other)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Authentication mismatch");
        return nullptr;
    }
    return other;
}

// Only reads t; the answer goes to txn. The first source that applies wins: a cancel in progress,
// then a status set in the reply, then the state machine's active state, then plain "Working...".
// A canceled transaction whose reply also has a status therefore reports "Canceling...".
void b_txn_do_status(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    J_kvs_t *d = J_kvs_create(1);
    if (t->cancel.canceled) {
        J_kvs_set(d, "verbiage", "Canceling...");
        J_kvs_set(d, "b_status", b_status_from_enum(B_STATUS_CANCEL));
    } else if (t->reply.status_code != 0) {
        J_kvs_set(d, "verbiage",
                  is_set(t->reply.status_text) ? t->reply.status_text : "Working...");
        J_kvs_set(d, "b_status", b_status_from_enum(t->reply.status_code));
        const char *why = b_cardreject_reason_to_str(t->reply.reject_reason);
        // This range test relies on the card statuses lying together in the enum, from
        // B_STATUS_CARD to B_STATUS_CARD_T inclusive.
        if (t->reply.reject_reason && t->reply.status_code >= B_STATUS_CARD &&
            t->reply.status_code <= B_STATUS_CARD_T && why)
            J_kvs_set(d, "b_represent", why);
    } else {
        const char *descr = J_state_machine_active_state_descr(t->sm);
        if (is_set(descr)) {
            J_kvs_set(d, "verbiage", descr);
            J_kvs_set(d, "b_status", b_status_from_enum(J_state_machine_active_status(t->sm)));
        } else {
            J_kvs_set(d, "verbiage", "Working...");
            J_kvs_set(d, "b_status", b_status_from_enum(B_STATUS_WORKING));
        }
    }
    J_kvs_set(d, "b_cancelable", b_is_cancelable(t) ? "yes" : "no");
    b_txn_set_result_dict(txn, B_ERR_SUCCESS, d);
    J_kvs_destroy(d);
}

// The outcome is recorded on txn while the cancel itself lands on t.
void b_txn_do_cancel(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    // Tested before eligibility, so repeating a cancel succeeds whatever b_is_cancelable says by
    // then.
    if (t->cancel.canceled) {
        b_txn_set_result(txn, B_ERR_SUCCESS, "Cancellation already in progress...");
        return;
    }
    if (!b_is_cancelable(t)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "Not eligible for cancellation");
        return;
    }
    b_txn_set_result(txn, B_ERR_SUCCESS, "Canceling transaction");
    b_txn_set_txn_canceled(t, B_TXN_CANCELED);
}

void b_txn_do_pole(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    if (t->quickchip == B_QUICKCHIP_NONE) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "Pole display can only be used with quick chip");
        return;
    }
    if (t->cancel.canceled) {
        b_txn_set_result(txn, B_ERR_CANCELED, "Transaction is canceling");
        return;
    }
    // The null test comes first, so the capability query is never made without a device.
    if (!t->device.dev || !(JD_dev_capabilities(t->device.dev) & B_CAPS_POLE)) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Device does not support pole display");
        return;
    }
    // b_txn_transfer_state clears pole_ok, so a start just taken over by its finish is refused
    // here.
    if (!t->device.pole_ok) {
        b_txn_set_result(txn, B_ERR_FAILURE2, "Pole display cannot be updated at this time");
        return;
    }
    const char *msg = b_txn_req_get(txn, "b_message");
    JD_dev_update_pole(t->device.dev, msg ? msg : "");
    b_txn_set_result(txn, B_ERR_SUCCESS, "Pole message sent to device");
}

// Moves the finish request f into the held start t, which then carries on in its place. Each
// refusal sets its result on f; on success f gets no result here, since its connection passes to
// t.
void b_txn_transfer_state(b_txn_t *f) {
    b_txn_t *t = b_txn_get_match_tran(f);
    if (!t)
        return;
    // A successful finish changes t's action below, so a second finish for the same b_id stops
    // here.
    if (t->action != B_ACTION_TXNSTART) {
        b_txn_set_result(f, B_ERR_INVALID_PARAM, "Transaction not eligible for finish");
        return;
    }
    if (t->quickchip != B_QUICKCHIP_ANSWERED) {
        b_txn_set_result(f, B_ERR_INVALID_USE, "Start not complete");
        return;
    }
    // A start that is canceled, or whose work is over and whose terminal
    // session is ending, will never be resumed: handed the finish's
    // connection it would end without a word to it, and the POS would wait
    // for good. The finish is refused and keeps its connection.
    if (t->cancel.canceled) {
        b_txn_set_result(f, B_ERR_CANCELED, "Transaction is canceling");
        return;
    }
    if (t->runner == sm_destroy_runner) {
        b_txn_set_result(f, B_ERR_INVALID_PARAM, "Transaction not eligible for finish");
        return;
    }
    const char *fa = b_txn_req_get(f, "action");
    const char *ta = b_txn_req_get(t, "action");
    // The action is optional in a finish. If it is given but the start has none, it is compared
    // with an empty string and refused.
    if (is_set(fa) && !J_str_ieq(fa, ta ? ta : "")) {
        b_txn_set_result(f, B_ERR_INVALID_PARAM, "Start and Finish action cannot be different");
        return;
    }
    // The amount is checked before anything of the finish is taken over, so
    // a refused finish leaves the start held exactly as it was. The finish
    // skips verification, so its amount gets verification's rules here.
    const char *given = b_txn_req_get(f, "amount");
    if (is_set(given) && !b_verify_amount(t, f->request, f))
        return;
    std::string amount;
    // Whether an amount is required depends on the start, but its value is calculated from the
    // finish alone, before the merge mixes the two requests.
    if (b_txn_amount_required(t)) {
        char buf[64];
        if (b_txn_amount_error(f)) {
            b_txn_set_result(f, B_ERR_INVALID_PARAM, "Invalid amount");
            return;
        }
        if (!b_txn_calc_amount(f, buf, sizeof buf)) {
            b_txn_set_result(f, B_ERR_INVALID_PARAM, "Missing amount");
            return;
        }
        amount = buf;
    }
    J_kvs_merge(t->request, f->request);
    // Must follow the merge, so that the calculated amount replaces whatever amount the merged
    // request holds. The amount text is then read back from that request, which also covers a
    // start that requires no amount.
    if (!amount.empty())
        J_kvs_set(t->request, "amount", amount.c_str());
    b_txn_set_amount_text(t, J_kvs_get(t->request, "amount"));
    const char *flags = b_txn_req_get(f, "b_flags");
    t->action = B_ACTION_TXNFINISH;
    t->quickchip = B_QUICKCHIP_FINISHED;
    // Flags come from the finish alone: without b_flags an empty string is parsed, and the start's
    // own flags are not kept.
    t->flags = b_parse_flags(flags ? flags : "", nullptr, 0);
    t->device.pole_ok = 0;
    comm_hand_over_conn(f, t);
    // Queued last, once the request, amount, flags and connection are all in place for the runner.
    b_txn_queue_runner(t);
}
