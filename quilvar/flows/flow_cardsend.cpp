// Authorization, EMV completion and reversal: the sale sent to the payment
// server and its answer classified (approval, refusal, refusals worth a
// retry), the chip transaction completed on the card with the server's EMV
// answer, and an approval taken back (reversal, else void) when the card,
// the terminal or the clerk ends the sale after it.
#include <string>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_types.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "quilvar/devices.h"
#include "quilvar/encdict.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

namespace {
int b_state_cardsend_start(void *, uint64_t *);
int post_cardsend_request(void *, int, uint64_t *);
int b_state_cardsend_end(void *, uint64_t *);
int post_unanswered_reversal(void *, int, uint64_t *);

// Start fills the request, Send runs the link's own machine, and End classifies the answer.
// Reverse is entered from End alone, for a sale that went out and got no answer; other outcomes
// leave from End.
enum class CardSend : uint64_t { Start = 1, Send = 2, End = 3, Reverse = 4 };
}  // namespace

J_state_machine_t *b_create_state_machine_cardsend(void) {
    constexpr int P = B_STATUS_PELLOX;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(CardSend::Start), .status_number = P,
         .descr = "Sending transaction data", .fn = b_state_cardsend_start},
        {.id = id(CardSend::Send), .status_number = P,
         .descr = "Sending transaction data", .sub = b_create_state_machine_pellox, .post = post_cardsend_request},
        {.id = id(CardSend::End), .status_number = 0,
         .descr = "Processing transaction response", .fn = b_state_cardsend_end},
        {.id = id(CardSend::Reverse), .status_number = B_STATUS_REVERSAL,
         .descr = "Attempting to reverse transaction", .sub = b_create_state_machine_reversal, .post = post_unanswered_reversal},
    };
    // clang-format on
    return J_state_machine_from_table(P, "Card send", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_emv_complete_enter(void *, uint64_t *);
int b_state_emv_complete_process(void *, uint64_t *);
bool pre_reverse_approved(void *, int *, uint64_t *);
int post_to_receipt(void *, int, uint64_t *);
int b_state_pellox_emvcomplete_enter(void *, uint64_t *);
bool pre_emvcomplete_send(void *, int *, uint64_t *);
int state_emvcomplete_receipt(void *, uint64_t *);

// Two ways lead through these states after Process. Reverse takes back an approval and jumps to
// Receipt, so no completion follows it. FinalData and Send report the completion to the server and
// then reach Receipt. Enter can go straight to either branch when there is nothing to wait for on
// the device.
enum class EmvComplete : uint64_t {
    Enter = 1,
    Wait = 2,
    Process = 3,
    Reverse = 4,
    FinalData = 5,
    Send = 6,
    Receipt = 7,
};
}  // namespace

J_state_machine_t *b_create_state_machine_emvcomplete(void) {
    constexpr int E = B_STATUS_EMVCOMPLETE;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(EmvComplete::Enter), .status_number = E,
         .descr = "Informing device of transaction outcome", .fn = b_state_emv_complete_enter},
        {.id = id(EmvComplete::Wait), .status_number = E,
         .descr = "Informing device of transaction outcome", .fn = b_devices_wait_for_device},
        {.id = id(EmvComplete::Process), .status_number = E,
         .descr = "Informing device of transaction outcome", .fn = b_state_emv_complete_process},
        {.id = id(EmvComplete::Reverse), .status_number = B_STATUS_REVERSAL,
         .descr = "Attempting to reverse transaction", .sub = b_create_state_machine_reversal, .pre = pre_reverse_approved, .post = post_to_receipt},
        {.id = id(EmvComplete::FinalData), .status_number = E,
         .descr = "Sending final EMV data", .fn = b_state_pellox_emvcomplete_enter},
        {.id = id(EmvComplete::Send), .status_number = E,
         .descr = "Sending data to Pellox", .sub = b_create_state_machine_pellox, .pre = pre_emvcomplete_send},
        {.id = id(EmvComplete::Receipt), .status_number = E,
         .descr = "Processing response for final EMV data", .fn = state_emvcomplete_receipt},
    };
    // clang-format on
    return J_state_machine_from_table(E, "EMV complete", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_reversal_start(void *, uint64_t *);
int post_to_reverse(void *, int, uint64_t *);
int b_state_reversal_enter(void *, uint64_t *);
int state_reversal_load(void *, uint64_t *);
int post_request(void *, int, uint64_t *);
int state_reversal_parse(void *, uint64_t *);
int state_void_load(void *, uint64_t *);
int state_void_parse(void *, uint64_t *);

// Start may pass through RevertKeys before Enter. Enter then picks the first message: Load, Send
// and Parse for a reversal, or VoidLoad, VoidSend and VoidParse for a void. Parse falls back to
// VoidLoad when the reversal was refused and a ttid is there to name the sale.
enum class Reversal : uint64_t {
    Start = 1,
    RevertKeys = 2,
    Enter = 3,
    Load = 4,
    Send = 5,
    Parse = 6,
    VoidLoad = 7,
    VoidSend = 8,
    VoidParse = 9,
};
}  // namespace

J_state_machine_t *b_create_state_machine_reversal(void) {
    constexpr int R = B_STATUS_REVERSAL;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Reversal::Start), .status_number = R,
         .descr = "Starting reversal", .fn = b_state_reversal_start},
        {.id = id(Reversal::RevertKeys), .status_number = R,
         .descr = "Checking if MAC keys need to be reverted", .sub = b_create_state_machine_loadkeys_mini, .post = post_to_reverse},
        {.id = id(Reversal::Enter), .status_number = R,
         .descr = "Attempting to reverse transaction", .fn = b_state_reversal_enter},
        {.id = id(Reversal::Load), .status_number = R,
         .descr = "Sending reversal", .fn = state_reversal_load},
        {.id = id(Reversal::Send), .status_number = R,
         .descr = "Sending reversal", .sub = b_create_state_machine_pellox, .post = post_request},
        {.id = id(Reversal::Parse), .status_number = R,
         .descr = "Parsing reversal response", .fn = state_reversal_parse},
        {.id = id(Reversal::VoidLoad), .status_number = R,
         .descr = "Sending void", .fn = state_void_load},
        {.id = id(Reversal::VoidSend), .status_number = R,
         .descr = "Sending void", .sub = b_create_state_machine_pellox, .post = post_request},
        {.id = id(Reversal::VoidParse), .status_number = R,
         .descr = "Parsing void response", .fn = state_void_parse},
    };
    // clang-format on
    return J_state_machine_from_table(R, "Reversal", J_SM_FLAG_DEFAULT, rows);
}

namespace {

// Three things must hold together: the outcome is approved, the setting is on (it counts as off
// when unset), and the server's zarvo_code is saf_approved. Such an approval gets a fixed EMV
// answer in b_state_emv_complete_enter, and it is kept even when the card declines afterwards.
bool safd_approved(const b_txn_t *txn) {
    const char *z = txn->upstream.upstream_resp
                        ? J_kvs_get(txn->upstream.upstream_resp, "zarvo_code")
                        : nullptr;
    return txn->auth_outcome == B_AUTH_APPROVED &&
           J_ini_truth(b_settings_get_value_key(B_SET_PELLOX_SAFD_COMM), false) && z &&
           J_str_ieq(z, "saf_approved");
}

const char *req(const b_txn_t *txn, const char *key) {
    return b_txn_req_get(txn, key);
}

bool has(const char *v) {
    return v && *v;
}

// --- authorization ------------------------------------------------------------------

int b_state_cardsend_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->gui)
        b_gui_set_can_cancel(0);
    // One encrypted field is enough to pass. With none of the three, the sale ends here, before
    // any card data are put in the request.
    if ((txn->flags & B_FLAG_ENCRYPTEDONLY) && !b_flow_card_has(txn, "e_trackdata") &&
        !b_flow_card_has(txn, "e_account") && !b_flow_card_has(txn, "e_datafield")) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR,
                         "Encrypted card data requested, but unencrypted output received");
        return J_SM_ERROR;
    }
    if (!b_pellox_request_fill(txn,
                               B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST | B_PELLOX_FILL_AMOUNTS))
        return J_SM_ERROR;
    return J_SM_NEXT;
}

// The request never went out (no link, a key the wire cannot carry): no
// answer to classify, so nothing to retry on.
int post_cardsend_request(void *data, int status, uint64_t *) {
    if (status == J_SM_DONE)
        return J_SM_NEXT;
    // J_SM_DONE ends the machine without passing through End, so auth_outcome and reply.result
    // keep the values they had before this send.
    b_flow_txn(data)->retry_reason = B_RETRY_NONE;
    return J_SM_DONE;
}

bool ieq_any(const std::string &v, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (J_str_ieq(v, n))
            return true;
    return false;
}

// Turns the server's phard_code into the retry the flow may offer. The caller must have an answer
// in upstream_resp. The retry_reason found on entry tells which attempt this is, so it is read
// before it is overwritten.
void classify_retry(b_txn_t *txn) {
    const char *pv = J_kvs_get(txn->upstream.upstream_resp, "phard_code");
    std::string p = pv ? pv : "";
    int r = txn->retry_reason;
    bool again = r == B_RETRY_PIN || r == B_RETRY_PRESENT_PIN;
    // A retry is considered for a first refusal (undecided) or for one that follows a PIN retry,
    // and in the second case only if the PIN is refused again. Any other earlier reason, the last
    // PIN try among them, ends in no retry, which bounds the number of rounds. Key entry and a
    // missing code are not retried either.
    if (!(r == B_RETRY_UNDECIDED || again) || (txn->flags & B_FLAG_KEY) || p.empty() ||
        (again && !ieq_any(p, {"BAD_PIN", "ENCRYPTION_ERROR"}))) {
        txn->retry_reason = B_RETRY_NONE;
        return;
    }
    if (J_str_ieq(p, "RETRY")) {
        txn->retry_reason = B_RETRY_SEND;
    } else if (J_str_ieq(p, "RETRY_FORCE_INSERT")) {
        txn->retry_reason = B_RETRY_FORCE_INSERT;
    } else if (ieq_any(p, {"BAD_PIN", "ENCRYPTION_ERROR"})) {
        // With no reason changed in between, a first BAD_PIN gives B_RETRY_PIN, a second gives
        // B_RETRY_PIN_LAST, and a third is stopped by the test at the top. An Interac card starts
        // at the last try, so it gets one fewer.
        int v =
            (txn->card.cardclass == B_CARDCLASS_INTERAC || again) ? B_RETRY_PIN_LAST : B_RETRY_PIN;
        // Where entry has bit 1 or 8, or the card data are encrypted, the card has to be presented
        // again with the PIN. A first refusal then gives B_RETRY_PRESENT_PIN. A second one, having
        // v at B_RETRY_PIN_LAST, gives B_RETRY_PRESENT.
        if ((txn->card.entry & 9) || b_flow_card_has(txn, "e_trackdata") ||
            b_flow_card_has(txn, "e_account") || b_flow_card_has(txn, "e_datafield"))
            v = v == B_RETRY_PIN ? B_RETRY_PRESENT_PIN : B_RETRY_PRESENT;
        txn->retry_reason = v;
    } else if (ieq_any(p, {"INVALID_ACCOUNT_TYPE", "DATE_ERROR", "EXCEED_ACTIVITY_LIMIT", "NOREPLY",
                           "ACCTERROR", "CASHBACK_EXCEEDED", "CASHBACK_NOAVAIL", "CID_ERROR",
                           "INSUFFICIENT_FUNDS", "REENTER", "INVALID_SERVICE_CODE", "CALL",
                           "EXCEED_WITHDRAWAL_LIMIT", "SYSTEM_ERROR", "ACCOUNT_CLOSED",
                           "NOT_ACTIVE", "ID_ERROR"})) {
        txn->retry_reason = B_RETRY_PRESENT;
    } else {
        txn->retry_reason = B_RETRY_NONE;
    }
}

// Builds the reply from the server's answer, keeps what later steps need in the transaction, sets
// auth_outcome, and only then decides between success, retry, error and reversal. The reply and
// the outcome are set on each of these paths, even when there was no answer.
int b_state_cardsend_end(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    const J_kvs_t *resp = txn->upstream.upstream_resp;
    // The result of an earlier attempt is dropped first, so a retry does not mix two answers. The
    // new one is a copy, or an empty set without an answer, so removing keys from it leaves
    // upstream_resp whole for the reads below.
    J_kvs_destroy(txn->reply.result);
    txn->reply.result = resp ? J_kvs_copy(resp) : J_kvs_create(1);
    // Working keys, MAC data and the EMV answer stay out of the reply. The keep calls below
    // therefore read them from resp and not from this copy.
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        J_kvs_remove(txn->reply.result, k);
    // An account in the reply is the card's, masked, whatever the server sent.
    if (J_kvs_get(txn->reply.result, "account")) {
        // The masked value has to be given back through b_enc_dict_free_value. If no masked form
        // can be made, the account is removed rather than passed on as the server sent it.
        char *masked = b_txn_get_account_masked(txn);
        if (masked && *masked)
            J_kvs_set(txn->reply.result, "account", masked);
        else
            J_kvs_remove(txn->reply.result, "account");
        b_enc_dict_free_value(masked);
    }
    const char *food = req(txn, "b_foodamount");
    if (txn->card.cardclass == B_CARDCLASS_EBTFS) {
        J_kvs_set(txn->reply.result, "b_wasfood", "yes");
        int64_t f = 0;
        // A food card pays for the food part only. With 12.00 of food in a sale of 20.00 and no
        // authamount from the server, the reply gets authamount 12.00. An amount the server gave
        // is left alone, and so is a sale that is all food.
        if (food && J_decimal_parse(food, &f) && f < b_txn_calc_amount_num(txn) &&
            !J_kvs_get(txn->reply.result, "authamount"))
            J_kvs_set(txn->reply.result, "authamount", food);
    } else if (food) {
        J_kvs_set(txn->reply.result, "b_wasfood", "no");
    }
    // An absent or empty field leaves the earlier value standing, so an answer that brings no new
    // keys does not erase the ones in use.
    auto keep = [&](const char *key, std::string *to) {
        const char *v = resp ? J_kvs_get(resp, key) : nullptr;
        if (has(v))
            J_wipe_assign(*to, v);  // the working keys among them
    };
    keep("tpk", &txn->pin_key);
    keep("tak", &txn->mac_key);
    keep("icc", &txn->emv_response);
    keep("ttid", &txn->ttid);
    const char *code = resp ? J_kvs_get(resp, "code") : nullptr;
    bool unanswered = !txn->upstream.unanswered_id.empty();
    // The code auth wins over everything else. After that, a pending unanswered_id or the code
    // timeout means no answer, and whatever remains, a missing code included, counts as declined.
    // The order matters because the reversal machine acts differently on each of the three.
    txn->auth_outcome = (code && J_str_ieq(code, "auth"))                      ? B_AUTH_APPROVED
                        : (unanswered || (code && J_str_ieq(code, "timeout"))) ? B_AUTH_NO_ANSWER
                                                                               : B_AUTH_DECLINED;
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS && resp) {
        const char *v = J_kvs_get(resp, "verbiage");
        // The server's text goes in as an argument and not as the format, so a percent sign in it
        // is printed as it stands.
        b_txn_set_result(txn, B_ERR_SUCCESS, "%s", v ? v : "");
        const char *mac = J_kvs_get(resp, "mac");
        const char *macdata = J_kvs_get(resp, "macdata");
        // Unlike the fields handled by keep, these two are emptied when the answer lacks them, so
        // a MAC from an earlier answer cannot be paired with this one.
        txn->mac = mac ? mac : "";
        txn->macdata = macdata ? macdata : "";
        txn->retry_reason = B_RETRY_NONE;
        return J_SM_DONE;
    }
    // Only a refusal the server gave is classified for a retry. Without one
    // (the link failed, the answer never came) the retry reason of an
    // earlier refusal must not stand: it would send the sale, or ask the
    // PIN, again after every failure, for ever.
    if (txn->upstream.upstream_status == B_UPSTREAM_ERROR) {
        txn->retry_reason = B_RETRY_NONE;
        // The server may hold the sale approved: it is reversed.
        return unanswered ? go(next, CardSend::Reverse) : J_SM_ERROR;
    }
    txn->upstream.upstream_csv.clear();
    // The link reported no error, yet there are no key values to read. The status is turned into
    // B_UPSTREAM_ERROR so that later steps treat the server as not reached, and classify_retry,
    // which needs an answer, is not called.
    if (!resp) {
        txn->retry_reason = B_RETRY_NONE;
        txn->upstream.upstream_status = B_UPSTREAM_ERROR;
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Key value response not received");
        return J_SM_ERROR;
    }
    const char *v = J_kvs_get(resp, "verbiage");
    std::string text = v ? std::string(v).substr(0, 255) : "";
    classify_retry(txn);
    b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s", text.c_str());
    return J_SM_ERROR;
}

// The sale still failed: the POS hears its error whatever the reversal
// made of it, and the steps after it see a server that was not reached
// (no completion data go out for it, no signature is asked).
int post_unanswered_reversal(void *data, int, uint64_t *) {
    // The reversal's own exchange uses the same upstream_status, so a reversal that succeeded
    // would otherwise leave the sale looking successful to the steps that follow.
    b_flow_txn(data)->upstream.upstream_status = B_UPSTREAM_ERROR;
    return J_SM_ERROR;
}

// --- EMV completion --------------------------------------------------------------------

int b_state_emv_complete_enter(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->card.emv_flags & (2 | 4))
        return go(next, EmvComplete::FinalData);
    if (!(txn->card.emv_flags & 0x40))
        return J_SM_DONE;
    // Cleared before the device is called, so a second pass through this state does not ask for
    // the same completion again.
    txn->card.emv_flags &= ~0x40;
    // This approval is completed on the card with a fixed answer, which replaces any EMV data the
    // server sent.
    if (safd_approved(txn))
        txn->emv_response = "8A025A33";
    int rc = JD_dev_payment_complete(txn->device.dev, txn->emv_response.c_str(),
                                     b_devices_event_done, b_devices_update_status, txn);
    // The value 1 means the device took the request, and its result is awaited in the next state.
    // Any other value means that no result will come, so the failure is dealt with right here.
    if (rc == 1)
        return J_SM_NEXT;
    if (txn->action == B_ACTION_TXNSTART)
        return J_SM_DONE;
    // When the server was not reached, the transaction already carries that error, and a device
    // failure must not cover it.
    if (txn->upstream.upstream_status != B_UPSTREAM_ERROR) {
        b_reversal_reason_note(txn, "DEVICEFAILURE");
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Request payment complete failure");
    }
    // Reverse is named even for a sale that was not approved: pre_reverse_approved sends those on
    // to FinalData.
    return go(next, EmvComplete::Reverse);
}

// Sorts the device's result into two ways on: FinalData, where the outcome stands, and Reverse,
// where an approval has to be taken back. A plain J_SM_NEXT here means Reverse, and
// pre_reverse_approved still diverts it when there is no approval.
int b_state_emv_complete_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    if (txn->action == B_ACTION_TXNSTART || (txn->card.entry & 8))
        return J_SM_DONE;
    *next = id(EmvComplete::Reverse);
    // Used below to keep the error of an unreached server from being replaced by what the card or
    // the device did later. The timeout and the default case set their result without this test.
    bool reached = txn->upstream.upstream_status != B_UPSTREAM_ERROR;
    switch (result) {
        case JD_RESULT_SUCCESS:
            b_flow_card_merge(txn, kvs);
            return go(next, EmvComplete::FinalData);
        case JD_RESULT_TIMEOUT:
            // No reversal reason is noted for a timeout, so the reversal goes out without one
            // unless an earlier step had noted it.
            b_txn_set_result(txn, B_ERR_TIMEOUT, "%s", b_devices_error(kvs, "Timeout").c_str());
            return J_SM_NEXT;
        case JD_RESULT_CARDDECLINE: {
            const char *icc = kvs ? J_kvs_get(kvs, "icc") : nullptr;
            // Stored before the way on is chosen, because load_icc reads it from carddata for the
            // reversal as well as for the final data.
            if (has(icc))
                b_enc_dict_insert(txn->card.carddata, "icc", icc);
            if (safd_approved(txn))
                return go(next, EmvComplete::FinalData);
            // Only a card that declines an approved sale makes a new error. If the server had
            // refused already, its own text stays as the result.
            if (txn->auth_outcome == B_AUTH_APPROVED && reached) {
                b_reversal_reason_note(txn, "CARDDECLINE");
                b_txn_set_result(txn, B_ERR_EMV_CARD_DENY, "%s",
                                 b_devices_error(kvs, "Card decline").c_str());
            }
            return J_SM_NEXT;
        }
        case JD_RESULT_CARDREMOVED:
            if (reached) {
                b_reversal_reason_note(txn, "CARDREMOVED");
                b_txn_set_result(txn, B_ERR_EMV_CARD_REMOVED, "%s",
                                 b_devices_error(kvs, "Card removed").c_str());
            }
            return J_SM_NEXT;
        case JD_RESULT_FAILURE_ICC:
            if (!txn->reply.result)
                txn->reply.result = J_kvs_create(1);
            J_kvs_set(txn->reply.result, "b_emv_chip_malfunction", "yes");
            // A chip failure takes back an approval except when debit_network is 1. In that case,
            // and for a sale that was not approved, the outcome stands and the malfunction is only
            // recorded in the reply.
            if (txn->auth_outcome != B_AUTH_APPROVED || txn->card.debit_network == 1)
                return go(next, EmvComplete::FinalData);
            if (reached) {
                b_reversal_reason_note(txn, "DEVICEFAILURE");
                b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "%s",
                                 b_devices_error(kvs, "ICC failure").c_str());
            }
            return J_SM_NEXT;
        default:
            b_reversal_reason_note(txn, "DEVICEFAILURE");
            b_txn_set_result(txn, B_ERR_FAILURE2, "%s", b_devices_error(kvs, "Failure").c_str());
            return J_SM_NEXT;
    }
}

// The gate in front of the reversal. A declined sale skips it and goes to FinalData. A sale
// without an answer skips it too, as the card send machine has its own Reverse state for that.
bool pre_reverse_approved(void *data, int *status, uint64_t *next) {
    if (b_flow_txn(data)->auth_outcome == B_AUTH_APPROVED)
        return true;
    return b_flow_skip_to(status, next, EmvComplete::FinalData);
}

// The reversal's status is ignored: whether it worked or not, no completion message is sent for
// the sale, and the receipt data are still updated.
int post_to_receipt(void *, int, uint64_t *next) {
    return go(next, EmvComplete::Receipt);
}

// The ICC data and encrypted track of the card, for the server's record.
void load_icc(b_txn_t *txn) {
    char *icc = b_enc_dict_get_direct(txn->card.carddata, "icc");
    if (has(icc)) {
        b_pellox_request_set(txn, "icc", icc);
        for (const char *k : {"e_trackdata", "e_id"}) {
            char *v = b_enc_dict_get_direct(txn->card.carddata, k);
            if (has(v))
                b_pellox_request_set(txn, k, v);
            b_enc_dict_free_value(v);
        }
    }
    b_enc_dict_free_value(icc);
}

// Prepares the completion message, or ends the machine when there is nobody to send it to or
// nothing to refer to. An online sale needs a ttid and a transaction type that takes a completion,
// while an offline decline needs neither, since its request is filled from the card anew.
int b_state_pellox_emvcomplete_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->upstream.upstream_status == B_UPSTREAM_ERROR)
        return J_SM_DONE;
    if (txn->card.emv_flags & (2 | 4)) {
        // The offline decline goes to the server for its record.
        b_pellox_request_fill(txn, B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST);
    } else {
        if (txn->ttid.empty() || !b_pellox_emvcomplete_trantype(txn))
            return J_SM_DONE;
        b_pellox_request_set(txn, "ttid", txn->ttid.c_str());
        load_icc(txn);
    }
    b_pellox_request_set(txn, "action", "emvcomplete");
    b_pellox_request_remove(txn, "admin");
    return J_SM_NEXT;
}

bool pre_emvcomplete_send(void *data, int *, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const char *icc = J_kvs_get(b_pellox_request(txn), "icc");
    // Removes an icc that reads as a yes or no word instead of data. A true word meets the first
    // test and a false word the second. Other text falls back on the default given, false and then
    // true, so it meets neither and stays in the request.
    if (icc && (J_ini_truth(icc, false) || !J_ini_truth(icc, true)))
        b_pellox_request_remove(txn, "icc");
    return true;
}

int state_emvcomplete_receipt(void *data, uint64_t *) {
    b_txn_update_rcpt_data(b_flow_txn(data));
    return J_SM_DONE;
}

// --- reversal ------------------------------------------------------------------------------

}  // namespace

// The first reason noted wins: DEVICEFAILURE after CARDDECLINE leaves CARDDECLINE in place until
// b_reversal_done clears it. Only the pointer is kept, so the text must live as long as the
// transaction uses it; the callers here pass literals.
void b_reversal_reason_note(b_txn_t *txn, const char *reason) {
    if (!has(txn->reversal_reason))
        txn->reversal_reason = reason;
}

namespace {

// Fills in what names the sale to be taken back, for the reversal and the void alike. The action
// is set by the caller afterwards.
void b_reversal_load_data(b_txn_t *txn) {
    if (!txn->ttid.empty())
        b_pellox_request_set(txn, "ttid", txn->ttid.c_str());
    // A request the server never answered has no ttid: it is named by the
    // identifier it went under. Taken here, so it is reversed at most once.
    if (!txn->upstream.unanswered_id.empty()) {
        b_pellox_request_set(txn, "orig_reqid", txn->upstream.unanswered_id.c_str());
        txn->upstream.unanswered_id.clear();
    }
    if (has(txn->reversal_reason))
        b_pellox_request_set(txn, "reversal_reason", txn->reversal_reason);
    load_icc(txn);
}

void strip_rcpt(J_kvs_t *kvs) {
    if (!kvs)
        return;
    // The names are copied out first and removed in a second loop, because removing entries while
    // walking through them would upset the walk. Case is ignored, so RCPT_TOTAL is dropped as
    // well, while a key of just rcpt is too short to match.
    std::vector<std::string> drop;
    for (const auto &[k, v] : kvs->items)
        if (k.size() >= 5 && J_str_ieq(std::string_view(k).substr(0, 5), "rcpt_"))
            drop.push_back(k);
    for (const auto &k : drop) J_kvs_remove(kvs, k.c_str());
}

// The approval is gone: no receipt data of it may reach the answer, neither
// from the server's answer nor from the copy of it the reply is built on.
void b_reversal_done(b_txn_t *txn) {
    txn->auth_outcome = B_AUTH_DECLINED;
    txn->reversal_reason = nullptr;
    txn->upstream.unanswered_id.clear();
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    for (const char *k : {"rcpt_resp_code", "rcpt_issuer_resp_code", "issuer_decline"})
        J_kvs_remove(txn->reply.result, k);
    J_kvs_set(txn->reply.result, "code", "DENY");
    // With the ttid gone and the outcome declined, a second run of the reversal machine finds
    // nothing to do and ends in Enter.
    J_wipe_clear(txn->ttid);
    strip_rcpt(txn->upstream.upstream_resp);
    strip_rcpt(txn->reply.result);
}

// After a MAC failure the keys held in the transaction, which the last answer may have replaced,
// are read again from the storage under the device's serial number and loaded before the reversal
// is sent. Other reasons, or a transaction without keys, go straight to Enter.
int b_state_reversal_start(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (has(txn->reversal_reason) && J_str_ieq(txn->reversal_reason, "MACFAILURE") &&
        (!txn->pin_key.empty() || !txn->mac_key.empty())) {
        const char *serial =
            txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
        device_ms_key_storage_get(serial ? serial : "", &txn->pin_key, &txn->mac_key);
        return go(next, Reversal::RevertKeys);
    }
    return go(next, Reversal::Enter);
}

// The status of the key load is ignored, so the reversal is attempted even if the keys could not
// be loaded.
int post_to_reverse(void *, int, uint64_t *next) {
    return go(next, Reversal::Enter);
}

int b_state_reversal_enter(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Sent, never answered: the server may have approved it. Only a
    // reversal can name it (a void needs the ttid of an answer).
    if (txn->auth_outcome == B_AUTH_NO_ANSWER && !txn->upstream.unanswered_id.empty() &&
        has(req(txn, "action"))) {
        b_reversal_reason_note(txn, "DELIVERYFAILURE");
        return go(next, Reversal::Load);
    }
    // Nothing can be taken back without a ttid, an action in the request and an approval. The sale
    // is still marked as declined, so the caller gets the same end state as after a reversal.
    if (txn->ttid.empty() || !has(req(txn, "action")) || txn->auth_outcome != B_AUTH_APPROVED) {
        b_reversal_done(txn);
        return J_SM_DONE;
    }
    if (txn->reply.result)
        for (const char *k : {"rcpt_resp_code", "rcpt_issuer_resp_code", "auth"})
            J_kvs_remove(txn->reply.result, k);
    // Credit cards try a reversal first and keep the void as a fallback; other cards go to the
    // void at once. The class is tested as a bit, so a combined class that includes credit takes
    // the first way.
    return go(next,
              (txn->card.cardclass & B_CARDCLASS_CREDIT) ? Reversal::Load : Reversal::VoidLoad);
}

int state_reversal_load(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_reversal_load_data(txn);
    b_pellox_request_set(txn, "action", "reversal");
    return J_SM_NEXT;
}

// Shared by both sends. If the message did not go through, the machine ends in error at that point
// and the parse state after it is not entered.
int post_request(void *, int status, uint64_t *) {
    return status == J_SM_DONE ? J_SM_NEXT : J_SM_ERROR;
}

// A reversal that was accepted ends the matter. One that was refused is followed by a void,
// provided there is a ttid.
int state_reversal_parse(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS) {
        txn->flowflags |= B_FLOWFLAG_REVERSED;
        b_reversal_done(txn);
        return J_SM_DONE;
    }
    if (txn->ttid.empty()) {  // an unanswered request: no void can name it
        b_reversal_done(txn);
        return J_SM_DONE;
    }
    return go(next, Reversal::VoidLoad);
}

int state_void_load(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_reversal_load_data(txn);
    b_pellox_request_set(txn, "action", "void");
    return J_SM_NEXT;
}

// The last attempt: nothing follows a refused void. The approval is dropped from the reply either
// way, and only an accepted void sets the reversed flag.
int state_void_parse(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS)
        txn->flowflags |= B_FLOWFLAG_REVERSED;
    b_reversal_done(txn);
    return J_SM_DONE;
}

}  // namespace
