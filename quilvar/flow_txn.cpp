// The payment: the transaction machine of txnrequest, txnstart and
// txnfinish on a terminal, the reset that starts every card read, the hold
// of a quick-chip start, the cancel machine and the final message.
#include <string>

#include "devices.h"
#include "flow_steps.h"
#include "flows.h"
#include "jd_device.h"
#include "jd_ops.h"
#include "jd_types.h"
#include "jstdlib/ini.h"
#include "merchinfo.h"
#include "pellox_link.h"
#include "settings.h"
#include "vocab.h"

namespace {
// The tables come before the step functions they name, so each step is declared here first. The
// definitions further down sit in the same unnamed namespace and must keep these exact signatures.
bool pre_tip_request(void *, int *, uint64_t *);
int post_reset(void *, int, uint64_t *);
int post_wait_message(void *, int, uint64_t *);
int post_to_hold(void *, int, uint64_t *);
int post_entry_failure(void *, int, uint64_t *);
int post_retry(void *, int, uint64_t *);
int post_cardentry(void *, int, uint64_t *);
bool pre_cardtype(void *, int *, uint64_t *);
int post_cardtype(void *, int, uint64_t *);
bool pre_cardclass(void *, int *, uint64_t *);
int post_cardclass(void *, int, uint64_t *);
int post_zip(void *, int, uint64_t *);
int post_pin(void *, int, uint64_t *);
int post_seccode(void *, int, uint64_t *);
int post_continue(void *, int, uint64_t *);
int post_cashback(void *, int, uint64_t *);
int state_txnwait(void *, uint64_t *);
bool pre_tip_finish(void *, int *, uint64_t *);
bool pre_confirm_amount(void *, int *, uint64_t *);
int post_confirm_amount(void *, int, uint64_t *);
bool pre_confirm_food(void *, int *, uint64_t *);
int post_confirm_food(void *, int, uint64_t *);
int post_macgen(void *, int, uint64_t *);
int post_to_22(void *, int, uint64_t *);
int post_loadkeys(void *, int, uint64_t *);
int post_to_24(void *, int, uint64_t *);
int post_emvcomplete(void *, int, uint64_t *);
int post_to_27(void *, int, uint64_t *);
int b_state_txndone(void *, uint64_t *);
}  // namespace

// A credit card swiped under txnrequest, with nothing corrected or retried and auth_outcome 2,
// goes 1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, then past 17 to 19 to 20, 21, 22, 23, 24 and 25 or 27.
// Almost every jump is made in a post or pre step by number, so changing an id means changing all
// the functions that name it.
J_state_machine_t *b_create_state_machine_txn(void) {
    constexpr int W = B_STATUS_WORKING;
    // The table is static and shared by every transaction machine, so nothing about a single
    // payment may be kept in it. The steps reach their transaction through the data pointer.
    static const J_state_row rows[] = {
        {.id = 1,
         .status_number = W,
         .descr = "Checking device load data",
         .sub = b_create_state_machine_device_load},
        {.id = 2,
         .status_number = W,
         .descr = "Requesting tip",
         .sub = b_create_state_machine_tip,
         .pre = pre_tip_request},
        {.id = 3,
         .status_number = W,
         .descr = "Starting transaction",
         .sub = b_create_state_machine_txnreset,
         .post = post_reset},
        {.id = 4,
         .status_number = W,
         .descr = "Displaying wait message",
         .sub = b_create_state_machine_waitmessage,
         .post = post_wait_message},
        {.id = 5,
         .status_number = W,
         .descr = "Displaying wait message",
         .sub = b_create_state_machine_waitmessage,
         .post = post_to_hold},
        {.id = 6,
         .status_number = W,
         .descr = "Displaying entry failure message",
         .sub = b_create_state_machine_fallbackmessage,
         .post = post_entry_failure},
        {.id = 7,
         .status_number = W,
         .descr = "Asking for retry",
         .sub = b_create_state_machine_confirmretry,
         .post = post_retry},
        {.id = 8,
         .status_number = W,
         .descr = "Requesting account information",
         .sub = b_create_state_machine_cardentry,
         .post = post_cardentry},
        {.id = 9,
         .status_number = W,
         .descr = "Requesting card type",
         .sub = b_create_state_machine_cardtype,
         .pre = pre_cardtype,
         .post = post_cardtype},
        {.id = 10,
         .status_number = W,
         .descr = "Requesting card class",
         .sub = b_create_state_machine_cardclass,
         .pre = pre_cardclass,
         .post = post_cardclass},
        {.id = 11,
         .status_number = W,
         .descr = "Requesting zip code",
         .sub = b_create_state_machine_device_reqzip,
         .post = post_zip},
        {.id = 12,
         .status_number = W,
         .descr = "Requesting PIN",
         .sub = b_create_state_machine_pin,
         .post = post_pin},
        {.id = 13,
         .status_number = W,
         .descr = "Requesting security code",
         .sub = b_create_state_machine_seccode,
         .post = post_seccode},
        {.id = 14,
         .status_number = W,
         .descr = "Continuing EMV payment",
         .sub = b_create_state_machine_payment_device_continue,
         .post = post_continue},
        {.id = 15,
         .status_number = W,
         .descr = "Requesting cashback",
         .sub = b_create_state_machine_cashback,
         .post = post_cashback},
        {.id = 16, .status_number = W, .descr = "Waiting...", .fn = state_txnwait},
        {.id = 17,
         .status_number = W,
         .descr = "Requesting tip",
         .sub = b_create_state_machine_tip,
         .pre = pre_tip_finish},
        {.id = 18,
         .status_number = W,
         .descr = "Confirming amount",
         .sub = b_create_state_machine_confirmamount,
         .pre = pre_confirm_amount,
         .post = post_confirm_amount},
        {.id = 19,
         .status_number = W,
         .descr = "Confirming food amount",
         .sub = b_create_state_machine_confirmfood,
         .pre = pre_confirm_food,
         .post = post_confirm_food},
        {.id = 20,
         .status_number = W,
         .descr = "Generating MAC",
         .sub = b_create_state_machine_macgen,
         .post = post_macgen},
        {.id = 21,
         .status_number = W,
         .descr = "Sending transaction data",
         .sub = b_create_state_machine_cardsend,
         .post = post_to_22},
        {.id = 22,
         .status_number = W,
         .descr = "Loading device keys",
         .sub = b_create_state_machine_loadkeys,
         .post = post_loadkeys},
        {.id = 23,
         .status_number = W,
         .descr = "Verifying MAC",
         .sub = b_create_state_machine_macverify,
         .post = post_to_24},
        {.id = 24,
         .status_number = W,
         .descr = "Processing EMV complete operation",
         .sub = b_create_state_machine_emvcomplete,
         .post = post_emvcomplete},
        {.id = 25,
         .status_number = W,
         .descr = "Requesting signature",
         .sub = b_create_state_machine_signature,
         .post = post_to_27},
        {.id = 26,
         .status_number = W,
         .descr = "Canceling EMV operation",
         .sub = b_create_state_machine_emvstartcancel,
         .post = post_to_27},
        {.id = 27, .status_number = W, .descr = "Finishing", .fn = b_state_txndone},
    };
    return J_state_machine_from_table(W, "Transaction", J_SM_FLAG_DEFAULT, rows);
}

namespace {
// These replace the terminal versions where those would jump to a state this table does not have,
// such as 24 (EMV complete) or 7 (asking for retry). A shared post step may be used here only if
// the states it can reach for such a transaction are listed.
int post_gui_cardtype(void *, int, uint64_t *);
int post_gui_macgen(void *, int, uint64_t *);
int post_gui_loadkeys(void *, int, uint64_t *);
}  // namespace

// Without a terminal the card is entered on the user interface (through the
// card-entry machine); there is no tip, PIN, cashback, confirmation, EMV or
// signature step. The states keep the numbers of the terminal machine.
J_state_machine_t *b_create_state_machine_txn_gui(void) {
    constexpr int W = B_STATUS_WORKING;
    static const J_state_row rows[] = {
        {.id = 3, .status_number = W, .descr = "Starting transaction",
         .sub = b_create_state_machine_txnreset, .post = post_reset},
        {.id = 4, .status_number = W, .descr = "Displaying wait message",
         .sub = b_create_state_machine_waitmessage, .post = post_wait_message},
        {.id = 8, .status_number = B_STATUS_CARD, .descr = "Requesting account information",
         .sub = b_create_state_machine_cardentry, .post = post_cardentry},
        {.id = 9, .status_number = W, .descr = "Requesting card type",
         .sub = b_create_state_machine_cardtype, .pre = pre_cardtype, .post = post_gui_cardtype},
        {.id = 16, .status_number = W, .descr = "Waiting...", .fn = state_txnwait},
        {.id = 20, .status_number = W, .descr = "Generating MAC",
         .sub = b_create_state_machine_macgen, .post = post_gui_macgen},
        {.id = 21, .status_number = B_STATUS_PELLOX, .descr = "Sending transaction data",
         .sub = b_create_state_machine_cardsend, .post = post_to_22},
        {.id = 22, .status_number = B_STATUS_DEVICELOAD, .descr = "Loading device keys",
         .sub = b_create_state_machine_loadkeys, .post = post_gui_loadkeys},
        {.id = 23, .status_number = W, .descr = "Verifying MAC",
         .sub = b_create_state_machine_macverify, .post = post_to_27},
        {.id = 27, .status_number = W, .descr = "Finishing", .fn = b_state_txndone},
    };
    return J_state_machine_from_table(W, "Transaction - GUI", J_SM_FLAG_DEFAULT, rows);
}

namespace {
bool pre_removecard(void *, int *, uint64_t *);
bool pre_clearscreen(void *, int *, uint64_t *);
int state_reset_restart(void *, uint64_t *);
}  // namespace

// Runs at state 3 of both payment machines, on the first pass and again after a correction. State
// 2 is listed last and ends the machine, so the old card entry is still there for the two pre
// steps to look at before the restart.
J_state_machine_t *b_create_state_machine_txnreset(void) {
    static const J_state_row rows[] = {
        {.id = 1,
         .descr = "Waiting for card removal",
         .sub = b_create_state_machine_removecard,
         .pre = pre_removecard},
        {.id = 3,
         .descr = "Clearing the screen",
         .sub = b_create_state_machine_clearscreen,
         .pre = pre_clearscreen},
        {.id = 2, .descr = "Resetting transaction state", .fn = state_reset_restart},
    };
    return J_state_machine_from_table(0, "Transaction reset", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_cancel_start(void *, uint64_t *);
int post_next(void *, int, uint64_t *);
}  // namespace

// Each step is tried whatever became of the one before it, because post_next ignores the status.
// The reason for the reversal is settled in state 1, ahead of state 4, which attempts the
// reversal.
J_state_machine_t *b_create_state_machine_canceled(void) {
    constexpr int C = B_STATUS_CANCEL;
    static const J_state_row rows[] = {
        {.id = 1, .status_number = C, .descr = "Cancel", .fn = state_cancel_start},
        {.id = 2,
         .status_number = C,
         .descr = "Loading device keys",
         .sub = b_create_state_machine_loadkeys_mini,
         .post = post_next},
        {.id = 3,
         .status_number = C,
         .descr = "Processing EMV complete operation",
         .sub = b_create_state_machine_emvcomplete,
         .post = post_next},
        {.id = 4,
         .status_number = C,
         .descr = "Attempting to reverse transaction",
         .sub = b_create_state_machine_reversal,
         .post = post_next},
    };
    return J_state_machine_from_table(C, "Canceling transaction", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_txndone_enter(void *, uint64_t *);
int b_state_txndone_process(void *, uint64_t *);
}  // namespace

// States 2 to 4 are used only when a message was really put on the display; otherwise state 1
// jumps straight to card removal at 5. The delay in 4 keeps the message readable before the
// removal prompt can replace it.
J_state_machine_t *b_create_state_machine_txndone(void) {
    static const J_state_row rows[] = {
        {.id = 1, .descr = "Finishing", .fn = b_state_txndone_enter},
        {.id = 2, .descr = "Finishing", .fn = b_devices_wait_for_device},
        {.id = 3, .descr = "Finishing", .fn = b_state_txndone_process},
        {.id = 4, .descr = "Showing message", .sub = b_create_state_machine_delay},
        {.id = 5,
         .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal",
         .sub = b_create_state_machine_removecard},
    };
    return J_state_machine_from_table(0, "Transaction done", J_SM_FLAG_DEFAULT, rows);
}

namespace {

// The status a post step receives when its sub-machine ended normally; the post steps treat any
// other value as a failure.
constexpr int kDone = J_SM_DONE;

// True when the action shares at least one bit with the mask, so several actions can be ORed
// together in one call.
bool is_action(const b_txn_t *txn, uint32_t bits) {
    return (txn->action & bits) != 0;
}

// A post step's correction jump: cleared, then back to `to`.
bool corrected(b_txn_t *txn) {
    // Asking also uses up the request: a second call in the same step would answer false. Steps
    // that test the status first leave the flag set when they fail.
    if (!txn->correction)
        return false;
    txn->correction = 0;
    return true;
}

// Shows the wait message and then carries on at `after`. The target is parked in return_state
// because state 4 serves many callers; wait_then(txn, next, 9) goes to 4, and post_wait_message
// then reads the 9 and jumps there.
int wait_then(b_txn_t *txn, uint64_t *next, uint64_t after) {
    txn->return_state = after;
    return b_flow_go(next, 4);
}

// Only txnrequest asks for the tip before the card. A txnfinish asks at state 17 instead, after
// the hold, and a txnstart asks for none at this point.
bool pre_tip_request(void *data, int *status, uint64_t *next) {
    if (b_flow_txn(data)->action == B_ACTION_TXNREQUEST)
        return true;
    return b_flow_skip_to(status, next, 3);
}

// Jumps over states 4 to 7, which are entered only by explicit jumps from other steps.
int post_reset(void *, int, uint64_t *next) {
    return b_flow_go(next, 8);
}

int post_wait_message(void *data, int, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // A zero return_state means nobody named a target, and the payment finishes at 27. It is
    // cleared after reading so that a later visit to state 4 cannot follow an old target.
    uint64_t to = txn->return_state ? txn->return_state : 27;
    txn->return_state = 0;
    return b_flow_go(next, to);
}

// The wait message is only a courtesy, so its status is ignored and the flow goes on to the hold
// at 16.
int post_to_hold(void *, int, uint64_t *next) {
    return b_flow_go(next, 16);
}

// Entered when the card-type answer denies a chip card the swipe it fell
// back to after a failed chip read.
int post_entry_failure(void *data, int status, uint64_t *next) {
    // When the fallback was denied the result must be set before going to 27, as the final prompt
    // is picked from the error code. Without a denial a normal end goes back to card entry at 8.
    b_txn_t *txn = b_flow_txn(data);
    if (status == kDone && txn->fallback_denied) {
        b_txn_set_result(txn, B_ERR_FALLBACK_NOTALLOWED,
                         "Fallback to magstripe is not allowed for this card type");
        return b_flow_go(next, 27);
    }
    return b_flow_go(next, status == kDone ? 8 : 27);
}

int post_retry(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The earlier copy is freed first, so repeated retries keep just one. The copy is taken before
    // any restart below, so the outcome that led to the retry stays available on the transaction.
    J_kvs_destroy(txn->saved_result);
    txn->saved_result = txn->result ? J_kvs_copy(txn->result) : nullptr;
    txn->saved_auth_outcome = txn->auth_outcome;
    uint64_t to = 27;
    if (status != kDone) {
        // Reason 1 lies below the retry range (2 and up) tested in post_loadkeys, so a refused or
        // failed question cannot lead to another retry; the flow finishes at 27.
        txn->retry_reason = 1;
    } else {
        // The reason decides how far back to go: 2 and 3 ask for the PIN again, 4 only builds a
        // new MAC and sends again, 5 and 6 start a new card read through the reset, and 7 goes to
        // card entry with insertion forced.
        switch (txn->retry_reason) {
            case 2:
            case 3:
                b_txn_restart_mid(txn);
                to = 12;
                break;
            case 4:
                to = 20;
                break;
            case 5:
            case 6:
                txn->reject_reason = B_REPRESENT_RETRY;
                b_txn_restart_mid(txn);
                to = 3;
                break;
            case 7:
                // This path jumps to 8 and so misses the reset machine at 3, which would otherwise
                // make this call. The insert flag, attempt count and reject reason are set after
                // the restart so that they describe the new read.
                b_txn_restart_start(txn);
                txn->force_insert = 1;
                txn->chip_attempts = 0;
                txn->reject_reason = B_REPRESENT_RETRY;
                to = 8;
                break;
            default:
                break;
        }
    }
    // A correction left over from the retry question would otherwise be taken up by the next step
    // that checks for one and send the flow back by mistake.
    txn->correction = 0;
    return b_flow_go(next, to);
}

int post_cardentry(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    // A correction means starting over at the reset, not just asking for the card again.
    if (corrected(txn))
        return b_flow_go(next, 3);
    // A chip read (entry bit 1) with emv_flags bit 2 or 4 set goes straight to EMV completion,
    // without the card type, card class or PIN steps. With entry 1 and emv_flags 4 the next state
    // is 24; with emv_flags 8 it is 9, by way of the wait message.
    if ((txn->entry & 1) && (txn->emv_flags & (2 | 4)))
        return b_flow_go(next, 24);
    return wait_then(txn, next, 9);
}

bool pre_cardtype(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // One of these is enough to ask for the card type, whether it came from a chip, a stripe or
    // keyed entry, in clear or encrypted form.
    for (const char *k : {"icc", "trackdata", "e_trackdata", "e_id", "account", "expdate",
                          "e_account", "e_datafield", "e_datafieldfmt"})
        if (b_flow_card_has(txn, k))
            return true;
    // Nothing usable was read, so the card is asked for again. The count lives on the transaction
    // because this jump back to 8 can happen more than once.
    ++txn->missing_data_reads;
    return b_flow_skip_to(status, next, 8);
}

int post_cardtype(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The comparison is with the whole value, not a bit test: 0x20 alone goes to the EMV cancel at
    // 26, while 0x22 finishes at 27.
    if (status != kDone)
        return b_flow_go(next, txn->emv_flags == 0x20 ? 26 : 27);
    const J_kvs_t *resp = txn->upstream_resp;
    // The chip rules apply only if the card has a chip, the chip reader is in use and a terminal
    // is attached. Otherwise the card goes on by its entry and class alone.
    if (b_flow_kvs_true(resp, "emv_capable") && !txn->nochipterm && txn->dev) {
        bool allowed = b_flow_kvs_true(resp, "emv_fallback_allowed");
        if (txn->fallback == 0) {
            // Notes the answer now, in case the chip read fails later. Entry 9 (bits 1 and 8)
            // clears the denial again, while entry 1 keeps it.
            txn->fallback_denied = allowed ? 0 : 1;
            if ((txn->entry & 1) && (txn->entry & 8))
                txn->fallback_denied = 0;
            // A chip card that was swiped before any chip attempt is sent back to be inserted.
            // Once chip_attempts is 1 or more this branch is passed over, which stops the card
            // from going round between 8 and 9 forever.
            if (!(txn->entry & 1) && txn->chip_attempts == 0) {
                txn->force_insert = 1;
                txn->reject_reason = B_REPRESENT_CHIP_CARD_SWIPED;
                return b_flow_go(next, 8);
            }
        } else if (!(txn->entry & 1) && !allowed) {
            // Swiped after a failed chip read, and the card may not fall back.
            txn->fallback_denied = 1;
            return b_flow_go(next, 6);
        }
    }
    // The chip test comes before the class tests, so a chip card goes to the EMV step at 14 even
    // when its class is already known to be debit or gift.
    if (txn->entry & 1)
        return b_flow_go(next, 14);
    if (txn->cardclass & B_CARDCLASS_GIFT)
        return b_flow_go(next, 13);
    if (txn->cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB))
        return b_flow_go(next, 12);
    return b_flow_go(next, 10);
}

bool pre_cardclass(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The value arrives decrypted in a buffer of our own. It is evaluated into tapped before being
    // released, and released on both paths, including when the name is missing.
    char *rfid = txn->carddata ? b_enc_dict_get_direct(txn->carddata, "rfid") : nullptr;
    bool tapped = rfid && *rfid && J_ini_truth(rfid, false);
    b_enc_dict_free_value(rfid);
    if (!tapped)
        return true;
    // A tapped card is taken as credit without asking. wait_then cannot be used in a pre step,
    // which has to answer through b_flow_skip_to, so return_state is set by hand: 4 shows the
    // message and then goes to 11.
    txn->cardclass = B_CARDCLASS_CREDIT;
    txn->return_state = 11;
    return b_flow_skip_to(status, next, 4);
}

int post_cardclass(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The correction is checked ahead of the status, so it is honoured even when the question
    // itself did not end normally. post_zip keeps the same order; the PIN and security code steps
    // do the reverse.
    if (corrected(txn))
        return b_flow_go(next, 3);
    if (status != kDone)
        return b_flow_go(next, 27);
    // The classes are bits and the first match wins: credit asks for the zip code, gift for the
    // security code, and the debit and EBT kinds for the PIN. A class with none of these bits ends
    // with an internal error.
    if (txn->cardclass & B_CARDCLASS_CREDIT)
        return b_flow_go(next, 11);
    if (txn->cardclass & B_CARDCLASS_GIFT)
        return wait_then(txn, next, 13);
    // An Interac card is a debit card: its PIN is asked like any other's
    // (a wrong one is asked again at the PIN step, see post_retry).
    if (txn->cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS |
                          B_CARDCLASS_EBTCB | B_CARDCLASS_INTERAC))
        return wait_then(txn, next, 12);
    b_txn_set_result(txn, B_ERR_INTERNAL_ERROR, "Unknown card selected");
    return b_flow_go(next, 27);
}

int post_zip(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Correcting the zip code returns to the card class question, not to the card read; the card
    // data is kept.
    if (corrected(txn))
        return b_flow_go(next, 10);
    if (status != kDone)
        return b_flow_go(next, 27);
    // Goes through 4 to 5, whose post step leads into the hold at 16.
    return wait_then(txn, next, 5);
}

int post_pin(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    // A correction at the PIN pad reopens the card class question, so another class can be chosen.
    // Otherwise cashback follows.
    return b_flow_go(next, corrected(txn) ? 10 : 15);
}

int post_seccode(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    return b_flow_go(next, corrected(txn) ? 3 : 15);
}

int post_continue(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    if (corrected(txn))
        return b_flow_go(next, 3);
    // A quick-chip start has no final amount yet: the EMV part is completed now at 24, and
    // post_emvcomplete then leads on to cashback and the hold. Any other action goes to the MAC at
    // 20 and never enters the hold.
    if (txn->action == B_ACTION_TXNSTART)
        return b_flow_go(next, 24);
    return wait_then(txn, next, 20);
}

int post_cashback(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    return b_flow_go(next, corrected(txn) ? 3 : 5);
}

// For any action other than txnstart this state is passed at once. For txnstart it is the point
// where the machine rests between two requests, so it must cope with being woken several times.
int state_txnwait(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->action == B_ACTION_TXNSTART) {
        // Held: answered once (the runner writes it and lets the connection
        // go); txnfinish wakes the state again with another action.
        if (txn->quickchip == B_QUICKCHIP_ANSWERED)
            return J_SM_WAIT;
        // The reap time is updated only while the answer is being prepared. Wakes after the answer
        // has gone out return above, so they do not extend the hold.
        b_devices_update_reap_time(txn->device_uid);
        b_txn_set_result(txn, B_ERR_SUCCESS, "Transaction started");
        // The result is set first because the account is added to it. With the setting on, only
        // the masked account goes into the answer, and the buffer it came in is released right
        // after.
        if (J_ini_truth(b_settings_get_value_key(B_SET_QUILVAR_RETURNBIN), false)) {
            char *masked = b_txn_get_account_masked(txn);
            if (masked && *masked)
                J_kvs_set(txn->result, "account", masked);
            b_enc_dict_free_value(masked);
        }
        txn->quickchip = B_QUICKCHIP_HELD;
        return J_SM_WAIT;
    }
    // Another action has arrived, so the held terminal must no longer be reaped as idle; the rest
    // of the payment can then run.
    b_devices_clear_reap_time(txn->device_uid);
    txn->pole_ok = 0;
    return J_SM_NEXT;
}

bool pre_tip_finish(void *data, int *status, uint64_t *next) {
    if (b_flow_txn(data)->action == B_ACTION_TXNFINISH)
        return true;
    return b_flow_skip_to(status, next, 18);
}

bool pre_confirm_amount(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Only a txnfinish confirms here, since its amount may have changed since the start. A
    // food-stamp card is left to state 19, so no card is asked to confirm in both places.
    if (txn->action == B_ACTION_TXNFINISH && !(txn->flags & B_FLAG_NOCONFIRM) &&
        !(txn->cardclass & B_CARDCLASS_EBTFS))
        return true;
    return b_flow_skip_to(status, next, 19);
}

int post_confirm_amount(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    // A correction asks the same question again instead of starting over, because the card has
    // already been read by now.
    if (corrected(txn))
        return b_flow_go(next, 18);
    return wait_then(txn, next, 20);
}

bool pre_confirm_food(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Unlike the amount question this one does not look at the action: a food-stamp card under
    // txnrequest skips 17 and 18 and is still asked here, unless confirmation is turned off.
    if (!(txn->flags & B_FLAG_NOCONFIRM) && (txn->cardclass & B_CARDCLASS_EBTFS))
        return true;
    return b_flow_skip_to(status, next, 20);
}

int post_confirm_food(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return b_flow_go(next, 27);
    if (corrected(txn))
        return b_flow_go(next, 19);
    return wait_then(txn, next, 20);
}

int post_macgen(void *, int status, uint64_t *next) {
    // Without a MAC nothing is sent, but the flow still goes to 24 so that a chip operation in
    // progress is completed instead of being left open.
    return b_flow_go(next, status == kDone ? 21 : 24);
}

// The send status is not examined here. The key step follows in any case, and post_loadkeys sorts
// out the outcome from retry_reason and auth_outcome.
int post_to_22(void *, int, uint64_t *next) {
    return b_flow_go(next, 22);
}

int post_loadkeys(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone) {
        // The terminal is no longer counted as loaded, so that a later payment does not rely on
        // keys that failed to load.
        const char *serial = txn->devinfo ? J_kvs_get(txn->devinfo, "serialnum") : nullptr;
        b_devices_loaded_unmark(serial ? serial : "");
        return b_flow_go(next, 27);
    }
    // Retries are considered only when the payment was not canceled. Reasons 5 to 7 finish the
    // chip operation at 24 first and reach the retry question from there; reasons 2 to 4 go to it
    // directly, keeping the card read.
    if (!txn->canceled && txn->retry_reason >= 2) {
        switch (txn->retry_reason) {
            case 5:
            case 6:
            case 7:
                return b_flow_go(next, 24);
            case 2:
            case 3:
            case 4:
                return b_flow_go(next, 7);
            default:
                return b_flow_go(next, 23);
        }
    }
    // The MAC is verified only for outcome 2. For the others the flow goes to EMV completion, as
    // it also does after the verification.
    return b_flow_go(next, txn->auth_outcome == 2 ? 23 : 24);
}

int post_to_24(void *, int, uint64_t *next) {
    return b_flow_go(next, 24);
}

int post_emvcomplete(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // A canceled payment ends this machine at once, before the status or a retry is looked at. The
    // cancel machine has an EMV completion step of its own.
    if (txn->canceled)
        return J_SM_DONE;
    if (status != kDone)
        return b_flow_go(next, 27);
    // The second half of the detour begun in post_loadkeys: with the chip operation finished,
    // reasons 5 to 7 may now ask for the retry. This is tested before the txnstart case, so a
    // pending retry wins over going on to cashback.
    if (txn->retry_reason >= 5 && txn->retry_reason <= 7)
        return b_flow_go(next, 7);
    if (txn->action == B_ACTION_TXNSTART)
        return b_flow_go(next, 15);
    // A signature is asked for only with outcome 2, no upstream error and emv_flags bit 2 clear;
    // if one of these fails the payment goes straight to 27.
    if (!(txn->emv_flags & 2) && txn->auth_outcome == 2 && txn->upstream_status != B_UPSTREAM_ERROR)
        return b_flow_go(next, 25);
    return b_flow_go(next, 27);
}

int post_to_27(void *, int, uint64_t *next) {
    return b_flow_go(next, 27);
}

// The payment machine closes without showing anything; the final prompt belongs to the separate
// "Transaction done" machine.
int b_state_txndone(void *data, uint64_t *) {
    b_txn_add_receipt_data(b_flow_txn(data));
    return J_SM_NEXT;
}

// --- without a terminal --------------------------------------------------------

int post_gui_cardtype(void *, int status, uint64_t *next) {
    // Class, zip code, PIN and security code states do not exist here, so a known card type leads
    // directly to the hold.
    return b_flow_go(next, status == kDone ? 16 : 27);
}

int post_gui_macgen(void *, int status, uint64_t *next) {
    // A failed MAC ends the payment, as there is no chip operation to complete.
    return b_flow_go(next, status == kDone ? 21 : 27);
}

int post_gui_loadkeys(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone) {
        const char *serial = txn->devinfo ? J_kvs_get(txn->devinfo, "serialnum") : nullptr;
        b_devices_loaded_unmark(serial ? serial : "");
        return b_flow_go(next, 27);
    }
    if (!txn->canceled && txn->retry_reason >= 2) {
        // There is nobody at a terminal to ask, so reasons 4 to 6 start over at the reset without
        // a question. Reason 5 goes to 3, for example, while 2 or 7 goes on to 23.
        if (txn->retry_reason >= 4 && txn->retry_reason <= 6) {
            b_txn_restart_mid(txn);
            return b_flow_go(next, 3);
        }
        return b_flow_go(next, 23);
    }
    return b_flow_go(next, txn->auth_outcome == 2 ? 23 : 27);
}

// --- reset ------------------------------------------------------------------

bool pre_removecard(void *data, int *status, uint64_t *next) {
    // A chip card stays in the reader for the retry.
    if ((b_flow_txn(data)->entry & 9) == 1)
        return b_flow_skip_to(status, next, 3);
    return true;
}

bool pre_clearscreen(void *data, int *status, uint64_t *) {
    // With entry 0 no card has been entered yet, so there is nothing on the screen to clear. The
    // skip is reported as done and names no next state.
    if (b_flow_txn(data)->entry != 0)
        return true;
    *status = J_SM_DONE;
    return false;
}

int state_reset_restart(void *data, uint64_t *) {
    b_txn_restart_start(b_flow_txn(data));
    return J_SM_DONE;
}

// --- cancel -------------------------------------------------------------------

int state_cancel_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // A reason set earlier, by whoever began the cancel, is kept; only a null or empty one is
    // filled in. The field then points at a string literal, so it must not be freed or written
    // through.
    if (!txn->reversal_reason || !*txn->reversal_reason)
        txn->reversal_reason = "CLERKCANCEL";
    return J_SM_NEXT;
}

// Failures are passed over on purpose: a failed key load or EMV completion must not keep the
// reversal from being attempted.
int post_next(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

// --- final message ------------------------------------------------------------

bool merchant_interac(const b_txn_t *txn) {
    // A transaction without merchant data counts as not accepting Interac.
    const b_merchinfo *m = b_txn_merchinfo(txn);
    return m && (m->cardclass_bits & B_CARDCLASS_INTERAC);
}

// The order matters: outcomes 2 and 4 win over everything, then Interac merchants get their own
// short set, and only then does the error code choose. A bad read gives 40 at an ordinary
// merchant, but 8 or 9 at one that accepts Interac.
uint64_t final_prompt(const b_txn_t *txn) {
    if (txn->auth_outcome == 2)
        return b_pellox_action_get_type(txn) == B_PELLOX_KIND_ADMIN ? 11 : 10;
    if (txn->auth_outcome == 4)
        return 60;
    if (merchant_interac(txn)) {
        if (txn->errcode == B_ERR_CANCELED)
            return 3;
        return b_flow_kvs_true(txn->result, "issuer_decline") ? 9 : 8;
    }
    switch (txn->errcode) {
        case B_ERR_BAD_READ:
            return 40;
        case B_ERR_EMV_CARD_DENY:
            return 54;
        case B_ERR_CARD_NOT_SUPPORTED:
            return 5;
        case B_ERR_DEVICE_NOT_LOADED:
            return 55;
        case B_ERR_FALLBACK_NOTALLOWED:
            return 7;
        case B_ERR_CANCELED:
            return 3;
        default:
            return txn->auth_outcome == 1 ? 56 : 8;
    }
}

int b_state_txndone_enter(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (!is_action(txn, B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH |
                            B_ACTION_CARDREQUEST))
        return J_SM_DONE;
    // The terminal's current PIN and MAC keys are stored under its serial number before any early
    // exit below, so they are kept even when there is no display. Without a serial there is no
    // name to store them under.
    const char *serial = txn->devinfo ? J_kvs_get(txn->devinfo, "serialnum") : nullptr;
    if (serial && *serial)
        device_ms_key_storage_set(serial, txn->pin_key.c_str(), txn->mac_key.c_str());
    b_txn_add_receipt_data(txn);
    if (!txn->dev || !(txn->caps & JD_CAPS_DISPLAY))
        return b_flow_go(next, 5);
    // A canceled payment must not ask for a signature, and its result has to be set before
    // final_prompt reads the error code. With B_TXN_TIMEDOUT the result says timeout instead of
    // canceled.
    if (txn->canceled) {
        if (txn->result)
            J_kvs_remove(txn->result, "b_need_signature");
        if (txn->canceled == B_TXN_TIMEDOUT)
            b_txn_set_result(txn, B_ERR_TIMEOUT, "Timeout");
        else
            b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    }
    const char *text = b_get_display_message(txn, final_prompt(txn));
    // Only an operation that really started may go to the wait at 2, because otherwise no device
    // event would arrive to end the wait. If it did not start, the delay is skipped as well.
    if (JD_dev_display_string(txn->dev, text ? text : "", b_devices_event_done, txn) == 1)
        return b_flow_go(next, 2);
    return b_flow_go(next, 5);
}

int b_state_txndone_process(void *data, uint64_t *) {
    // The answer is collected so that the finished operation does not stay pending, but its
    // content is ignored: a failed display must not change the payment's result.
    b_devices_get_res(b_flow_txn(data), nullptr);
    return J_SM_NEXT;
}

}  // namespace
