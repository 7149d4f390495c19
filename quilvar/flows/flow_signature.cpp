// Signature: after an approval that the card's verification leaves to a
// signature, the cardholder signs on the terminal and the image is stored
// at the payment server. A canceled or failed signature takes the approval
// back; a signature the server could not store is left to the POS
// (b_need_signature).
#include <string>

#include "jdevices/jd_ops.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"

namespace {

int state_sig_enter(void *data, uint64_t *next);
int state_sig_process(void *data, uint64_t *next);
int post_sig_reversal(void *data, int sub_status, uint64_t *next);
int state_sig_done(void *data, uint64_t *next);
int state_pellox_sig_enter(void *data, uint64_t *next);
int state_pellox_sig_done(void *data, uint64_t *next);

// These are ids for jumps, not the running order: Upload is 8 but its row stands between
// UploadEnter (6) and UploadDone (7). The row order is what makes the NEXT of UploadEnter lead to
// the upload.
enum class Signature : uint64_t {
    Enter = 1,
    Wait = 2,
    Process = 3,
    Reverse = 4,
    Done = 5,
    UploadEnter = 6,
    UploadDone = 7,
    Upload = 8,
};

// clang-format off
const J_state_row kSignatureStates[] = {
    {.id = id(Signature::Enter), .status_number = B_STATUS_WORKING,
     .descr = "Requesting signature", .fn = state_sig_enter},
    {.id = id(Signature::Wait), .status_number = B_STATUS_SIGNATURE,
     .descr = "Requesting signature", .fn = b_devices_wait_for_device},
    {.id = id(Signature::Process), .status_number = B_STATUS_SIGNATURE,
     .descr = "Requesting signature", .fn = state_sig_process},
    {.id = id(Signature::Reverse), .status_number = B_STATUS_REVERSAL,
     .descr = "Attempting to reverse transaction", .sub = b_create_state_machine_reversal, .post = post_sig_reversal},
    {.id = id(Signature::Done), .status_number = B_STATUS_SIGNATURE,
     .descr = "Processing signature", .fn = state_sig_done},
    {.id = id(Signature::UploadEnter), .status_number = B_STATUS_PELLOX,
     .descr = "Sending signature to Pellox", .fn = state_pellox_sig_enter},
    {.id = id(Signature::Upload), .status_number = B_STATUS_PELLOX,
     .descr = "Sending signature to Pellox", .sub = b_create_state_machine_pellox_nofail},
    {.id = id(Signature::UploadDone), .status_number = B_STATUS_WORKING,
     .descr = "Processing signature response", .fn = state_pellox_sig_done},
};
// clang-format on

constexpr int64_t kChipPinBypassFloor = 5000;

// Creates the reply dictionary when there is none yet, so callers may write further keys to
// txn->reply.result right after this call, as the ignored timeout does.
void need_signature(b_txn_t *txn) {
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    J_kvs_set(txn->reply.result, "b_need_signature", "yes");
}

// Gives "" for a missing dictionary or key, since the callers build a std::string from the result
// or read it as a truth word.
const char *result_get(const b_txn_t *txn, const char *key) {
    const char *v = txn->reply.result ? J_kvs_get(txn->reply.result, key) : nullptr;
    return v ? v : "";
}

// quilvar/nocvmfloor in hundredths; false when it is not set.
bool nocvm_floor(int64_t *floor) {
    // An unset, empty or unreadable setting all count as no floor, and the caller then applies its
    // own rule instead of comparing with 0.
    const char *text = b_settings_get_value("quilvar/nocvmfloor");
    return text && *text && J_decimal_parse(text, floor);
}

// Whether the approval calls for a signature (checks 1 to 8).
int signature_wanted(const b_txn_t *txn, uint64_t *next) {
    if (txn->ttid.empty())
        return J_SM_DONE;
    // A signature the transaction already holds goes straight to the upload, before any of the
    // checks below and without asking the terminal.
    if (!txn->signature.empty())
        return go(next, Signature::UploadEnter);
    int kind = b_pellox_action_get_type(txn);
    if (kind == B_PELLOX_KIND_BALANCE || kind == B_PELLOX_KIND_AVSONLY ||
        kind == B_PELLOX_KIND_ADMIN)
        return J_SM_DONE;
    // Only a value that is given and false rules the signature out; a request without cardpresent
    // goes on to the next checks.
    const char *present = b_txn_req_get(txn, "cardpresent");
    if (present && !J_ini_truth(present, false))
        return J_SM_DONE;
    const b_merchinfo *m = b_txn_merchinfo(txn);
    if (m && (m->industry & B_INDUSTRY_NOT_PRESENT))
        return J_SM_DONE;
    if (txn->auth_outcome != B_AUTH_APPROVED)
        return J_SM_DONE;
    int64_t total = b_txn_calc_amount_num(txn);
    int64_t floor = 0;
    bool has_floor = nocvm_floor(&floor);
    // Without the chip bit only a credit card signs. With a floor of 25.00 a total of 2499 needs
    // no signature and 2500 does; with no floor every total does.
    if (!(txn->card.entry & 0x1)) {
        if (!(txn->card.cardclass & B_CARDCLASS_CREDIT) || (has_floor && total < floor))
            return J_SM_DONE;
        return J_SM_NEXT;
    }
    // A chip debit card whose PIN was bypassed signs although its method is "none". With no floor
    // set the limit is 5000: at 4999 the test fails and "none" then ends the machine at the next
    // check, at 5000 the signature is asked.
    std::string cvm = result_get(txn, "rcpt_emv_cvm");
    if (J_str_ieq(cvm, "none") &&
        (txn->card.cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT)) &&
        J_ini_truth(result_get(txn, "rcpt_emv_pinbypass"), false) &&
        total >= (has_floor ? floor : kChipPinBypassFloor))
        return J_SM_NEXT;
    if (!J_str_ieq(cvm, "sig") && !J_str_ieq(cvm, "pinsig") && !J_str_ieq(cvm, "onlinepinsig"))
        return J_SM_DONE;
    if (has_floor && total < floor)
        return J_SM_DONE;
    return J_SM_NEXT;
}

int state_sig_enter(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    int wanted = signature_wanted(txn, next);
    // signature_wanted can answer in three ways: finished, a jump it has already put in *next, or
    // NEXT with *next untouched. Only the last goes on to ask the terminal, so testing the return
    // value alone would lose the jump to the upload.
    if (wanted != J_SM_NEXT || *next != J_SM_NO_ID)
        return wanted;
    const b_merchinfo *m = b_txn_merchinfo(txn);
    if (!txn->device.dev || !(txn->device.caps & JD_CAPS_SIGNATURE) ||
        (txn->flags & B_FLAG_NOSIGNATURE)) {
        // When the terminal cannot ask, the signature is left to the POS, except at a self-service
        // merchant, where the approval stands with no request for one.
        if (!(m && (m->industry & B_INDUSTRY_SELF_SERVICE)))
            need_signature(txn);
        return J_SM_DONE;
    }
    // The terminal is asked last, and only if the merchant's admin types include imageadd, which
    // the upload uses. A prompt that does not start leaves the approval in place and hands the
    // signature to the POS.
    if (!m || !J_kvs_get(&m->admintypes, "imageadd") ||
        JD_dev_signature(txn->device.dev, b_devices_event_done, txn) != JD_RESULT_SUCCESS) {
        need_signature(txn);
        return J_SM_DONE;
    }
    return J_SM_NEXT;
}

int state_sig_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    switch (rc) {
        case JD_RESULT_SUCCESS: {
            const char *image = kvs ? J_kvs_get(kvs, "image") : nullptr;
            // A success without an image is stored as an empty signature, which state_sig_done
            // turns into b_need_signature and not into a reversal.
            txn->signature = image ? image : "";
            return go(next, Signature::Done);
        }
        case JD_RESULT_CANCEL:
            b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
            // The reason is noted before the jump so that it is in place when the Reverse state
            // starts its machine.
            b_reversal_reason_note(txn, "CUSTOMERCANCEL");
            return go(next, Signature::Reverse);
        case JD_RESULT_TIMEOUT: {
            // Only the value "ignore" keeps the approval after a timeout; unset or anything else
            // reverses it.
            const char *mode = b_settings_get_value("quilvar/signaturetimeout");
            if (mode && J_str_ieq(mode, "ignore")) {
                need_signature(txn);
                J_kvs_set(txn->reply.result, "b_signature_timeout", "yes");
                return J_SM_DONE;
            }
            b_txn_set_result(txn, B_ERR_TIMEOUT, "Signature not captured");
            b_reversal_reason_note(txn, "CUSTOMERCANCEL");
            return go(next, Signature::Reverse);
        }
        default:
            b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Signature request failed");
            b_reversal_reason_note(txn, "DEVICEFAILURE");
            return go(next, Signature::Reverse);
    }
}

int post_sig_reversal(void *, int, uint64_t *) {
    // Ends the machine whatever the reversal came to. Going on by row order would enter Done,
    // which deals with a signature that was captured.
    return J_SM_DONE;
}

int state_sig_done(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (!txn->signature.empty())
        return J_SM_NEXT;
    need_signature(txn);
    return J_SM_DONE;
}

int state_pellox_sig_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // The request still belongs to the authorization, so it is emptied before the image request is
    // built; ttid then names the approved transaction the image goes with.
    b_pellox_request_clear(txn);
    b_pellox_request_set(txn, "action", "admin");
    b_pellox_request_set(txn, "admin", "imageadd");
    b_pellox_request_set(txn, "image_type", "signature");
    b_pellox_request_set(txn, "ttid", txn->ttid.c_str());
    b_pellox_request_set(txn, "image", txn->signature.c_str());
    return J_SM_NEXT;
}

int state_pellox_sig_done(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // A failed upload does not touch the approval: it only leaves the signature to the POS, while
    // a stored one is marked in flowflags.
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS)
        txn->flowflags |= B_FLOWFLAG_SIGCAPTURED;
    else
        need_signature(txn);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_signature(void) {
    return J_state_machine_from_table(B_STATUS_SIGNATURE, "Signature", J_SM_FLAG_DEFAULT,
                                      kSignatureStates);
}
