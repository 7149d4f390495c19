// The payment: the transaction machine of txnrequest, txnstart and
// txnfinish on a terminal, the reset that starts every card read, the hold
// of a quick-chip start, the cancel machine and the final message.
#include <string>

#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_types.h"
#include "jstdlib/ini.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_device_session.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

namespace {
// The transaction machine's steps, declared by kind: pre checks, post
// steps and plain states.
using Pre = bool(void *, int *, uint64_t *);
using Post = int(void *, int, uint64_t *);
using State = int(void *, uint64_t *);
Pre pre_tip_request, pre_cardtype, pre_cardclass, pre_tip_finish, pre_confirm_amount,
    pre_confirm_food;
Post post_reset, post_wait_message, post_to_hold, post_entry_failure, post_retry, post_cardentry,
    post_cardtype, post_cardclass, post_zip, post_pin, post_seccode, post_continue, post_cashback,
    post_confirm_amount, post_confirm_food, post_macgen, post_to_loadkeys, post_loadkeys,
    post_to_emvcomplete, post_emvcomplete, post_to_done;
State state_txnwait, b_state_txndone;

// clang-format off
enum class Txn : uint64_t {
    // Jumps carry these numbers, and return_state holds one of them with 0 meaning none, so no
    // step may be numbered 0.
    DeviceLoad = 1, TipOnRequest = 2, Reset = 3, WaitMessage = 4, HoldMessage = 5, EntryFailure = 6,
    Retry = 7, CardEntry = 8, CardType = 9, CardClass = 10, Zip = 11, Pin = 12, SecCode = 13,
    Continue = 14, Cashback = 15, Hold = 16, Tip = 17, ConfirmAmount = 18, ConfirmFood = 19,
    MacGen = 20, CardSend = 21, LoadKeys = 22, MacVerify = 23, EmvComplete = 24, Signature = 25,
    EmvCancel = 26, Done = 27,
};
// clang-format on
}  // namespace

// Most moves are jumps made by the post steps. A swiped credit card on txnrequest runs Reset,
// CardEntry, WaitMessage, CardType, CardClass, Zip, WaitMessage, HoldMessage, Hold, MacGen,
// CardSend and LoadKeys; an approval then adds MacVerify, EmvComplete and Signature before Done.
// The tip comes ahead of Reset, and the confirmations are skipped or run by their pre steps.
J_state_machine_t *b_create_state_machine_txn(void) {
    constexpr int W = B_STATUS_WORKING;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Txn::DeviceLoad), .status_number = W,
         .descr = "Checking device load data", .sub = b_create_state_machine_device_load},
        {.id = id(Txn::TipOnRequest), .status_number = W,
         .descr = "Requesting tip", .sub = b_create_state_machine_tip, .pre = pre_tip_request},
        {.id = id(Txn::Reset), .status_number = W,
         .descr = "Starting transaction", .sub = b_create_state_machine_txnreset, .post = post_reset},
        {.id = id(Txn::WaitMessage), .status_number = W,
         .descr = "Displaying wait message", .sub = b_create_state_machine_waitmessage, .post = post_wait_message},
        {.id = id(Txn::HoldMessage), .status_number = W,
         .descr = "Displaying wait message", .sub = b_create_state_machine_waitmessage, .post = post_to_hold},
        {.id = id(Txn::EntryFailure), .status_number = W,
         .descr = "Displaying entry failure message", .sub = b_create_state_machine_fallbackmessage, .post = post_entry_failure},
        {.id = id(Txn::Retry), .status_number = W,
         .descr = "Asking for retry", .sub = b_create_state_machine_confirmretry, .post = post_retry},
        {.id = id(Txn::CardEntry), .status_number = W,
         .descr = "Requesting account information", .sub = b_create_state_machine_cardentry, .post = post_cardentry},
        {.id = id(Txn::CardType), .status_number = W,
         .descr = "Requesting card type", .sub = b_create_state_machine_cardtype, .pre = pre_cardtype, .post = post_cardtype},
        {.id = id(Txn::CardClass), .status_number = W,
         .descr = "Requesting card class", .sub = b_create_state_machine_cardclass, .pre = pre_cardclass, .post = post_cardclass},
        {.id = id(Txn::Zip), .status_number = W,
         .descr = "Requesting zip code", .sub = b_create_state_machine_device_reqzip, .post = post_zip},
        {.id = id(Txn::Pin), .status_number = W,
         .descr = "Requesting PIN", .sub = b_create_state_machine_pin, .post = post_pin},
        {.id = id(Txn::SecCode), .status_number = W,
         .descr = "Requesting security code", .sub = b_create_state_machine_seccode, .post = post_seccode},
        {.id = id(Txn::Continue), .status_number = W,
         .descr = "Continuing EMV payment", .sub = b_create_state_machine_payment_device_continue, .post = post_continue},
        {.id = id(Txn::Cashback), .status_number = W,
         .descr = "Requesting cashback", .sub = b_create_state_machine_cashback, .post = post_cashback},
        {.id = id(Txn::Hold), .status_number = W,
         .descr = "Waiting...", .fn = state_txnwait},
        {.id = id(Txn::Tip), .status_number = W,
         .descr = "Requesting tip", .sub = b_create_state_machine_tip, .pre = pre_tip_finish},
        {.id = id(Txn::ConfirmAmount), .status_number = W,
         .descr = "Confirming amount", .sub = b_create_state_machine_confirmamount, .pre = pre_confirm_amount, .post = post_confirm_amount},
        {.id = id(Txn::ConfirmFood), .status_number = W,
         .descr = "Confirming food amount", .sub = b_create_state_machine_confirmfood, .pre = pre_confirm_food, .post = post_confirm_food},
        {.id = id(Txn::MacGen), .status_number = W,
         .descr = "Generating MAC", .sub = b_create_state_machine_macgen, .post = post_macgen},
        {.id = id(Txn::CardSend), .status_number = W,
         .descr = "Sending transaction data", .sub = b_create_state_machine_cardsend, .post = post_to_loadkeys},
        {.id = id(Txn::LoadKeys), .status_number = W,
         .descr = "Loading device keys", .sub = b_create_state_machine_loadkeys, .post = post_loadkeys},
        {.id = id(Txn::MacVerify), .status_number = W,
         .descr = "Verifying MAC", .sub = b_create_state_machine_macverify, .post = post_to_emvcomplete},
        {.id = id(Txn::EmvComplete), .status_number = W,
         .descr = "Processing EMV complete operation", .sub = b_create_state_machine_emvcomplete, .post = post_emvcomplete},
        {.id = id(Txn::Signature), .status_number = W,
         .descr = "Requesting signature", .sub = b_create_state_machine_signature, .post = post_to_done},
        {.id = id(Txn::EmvCancel), .status_number = W,
         .descr = "Canceling EMV operation", .sub = b_create_state_machine_emvstartcancel, .post = post_to_done},
        {.id = id(Txn::Done), .status_number = W,
         .descr = "Finishing", .fn = b_state_txndone},
    };
    // clang-format on
    return J_state_machine_from_table(W, "Transaction", J_SM_FLAG_DEFAULT, rows);
}

namespace {
// These stand in for the terminal machine's post steps, which would jump to states this table does
// not have, such as Continue, Pin, EmvComplete or Retry.
int post_gui_cardtype(void *, int, uint64_t *);
int post_gui_macgen(void *, int, uint64_t *);
int post_gui_loadkeys(void *, int, uint64_t *);
}  // namespace

// Without a terminal the card is entered on the user interface (through the
// card-entry machine); there is no tip, PIN, cashback, confirmation, EMV or
// signature step. The states keep the terminal machine's names and numbers,
// so the post steps the two share jump alike in both.
J_state_machine_t *b_create_state_machine_txn_gui(void) {
    constexpr int W = B_STATUS_WORKING;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Txn::Reset), .status_number = W,
         .descr = "Starting transaction", .sub = b_create_state_machine_txnreset, .post = post_reset},
        {.id = id(Txn::WaitMessage), .status_number = W,
         .descr = "Displaying wait message", .sub = b_create_state_machine_waitmessage, .post = post_wait_message},
        {.id = id(Txn::CardEntry), .status_number = B_STATUS_CARD,
         .descr = "Requesting account information", .sub = b_create_state_machine_cardentry, .post = post_cardentry},
        {.id = id(Txn::CardType), .status_number = W,
         .descr = "Requesting card type", .sub = b_create_state_machine_cardtype, .pre = pre_cardtype, .post = post_gui_cardtype},
        {.id = id(Txn::Hold), .status_number = W,
         .descr = "Waiting...", .fn = state_txnwait},
        {.id = id(Txn::MacGen), .status_number = W,
         .descr = "Generating MAC", .sub = b_create_state_machine_macgen, .post = post_gui_macgen},
        {.id = id(Txn::CardSend), .status_number = B_STATUS_PELLOX,
         .descr = "Sending transaction data", .sub = b_create_state_machine_cardsend, .post = post_to_loadkeys},
        {.id = id(Txn::LoadKeys), .status_number = B_STATUS_DEVICELOAD,
         .descr = "Loading device keys", .sub = b_create_state_machine_loadkeys, .post = post_gui_loadkeys},
        {.id = id(Txn::MacVerify), .status_number = W,
         .descr = "Verifying MAC", .sub = b_create_state_machine_macverify, .post = post_to_done},
        {.id = id(Txn::Done), .status_number = W,
         .descr = "Finishing", .fn = b_state_txndone},
    };
    // clang-format on
    return J_state_machine_from_table(W, "Transaction - GUI", J_SM_FLAG_DEFAULT, rows);
}

namespace {
bool pre_removecard(void *, int *, uint64_t *);
bool pre_clearscreen(void *, int *, uint64_t *);
int state_reset_restart(void *, uint64_t *);

// Restart is 2 but its row comes last: the card is removed and the screen cleared before the
// transaction's state is reset.
enum class TxnReset : uint64_t { RemoveCard = 1, Restart = 2, ClearScreen = 3 };
}  // namespace

J_state_machine_t *b_create_state_machine_txnreset(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(TxnReset::RemoveCard),
         .descr = "Waiting for card removal", .sub = b_create_state_machine_removecard, .pre = pre_removecard},
        {.id = id(TxnReset::ClearScreen),
         .descr = "Clearing the screen", .sub = b_create_state_machine_clearscreen, .pre = pre_clearscreen},
        {.id = id(TxnReset::Restart),
         .descr = "Resetting transaction state", .fn = state_reset_restart},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Transaction reset", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_cancel_start(void *, uint64_t *);
int post_next(void *, int, uint64_t *);

enum class Cancel : uint64_t { Start = 1, LoadKeys = 2, EmvComplete = 3, Reverse = 4 };
}  // namespace

// The steps run strictly in row order: the reversal reason is noted first, then keys are loaded
// and the chip operation completed, and the reversal comes last.
J_state_machine_t *b_create_state_machine_canceled(void) {
    constexpr int C = B_STATUS_CANCEL;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Cancel::Start), .status_number = C,
         .descr = "Cancel", .fn = state_cancel_start},
        {.id = id(Cancel::LoadKeys), .status_number = C,
         .descr = "Loading device keys", .sub = b_create_state_machine_loadkeys_mini, .post = post_next},
        {.id = id(Cancel::EmvComplete), .status_number = C,
         .descr = "Processing EMV complete operation", .sub = b_create_state_machine_emvcomplete, .post = post_next},
        {.id = id(Cancel::Reverse), .status_number = C,
         .descr = "Attempting to reverse transaction", .sub = b_create_state_machine_reversal, .post = post_next},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Canceling transaction", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_txndone_enter(void *, uint64_t *);
int b_state_txndone_process(void *, uint64_t *);

enum class TxnDone : uint64_t { Enter = 1, Wait = 2, Process = 3, Delay = 4, RemoveCard = 5 };
}  // namespace

// A shown message passes through Wait, Process and Delay before the card removal. Without a
// display, or when the message does not start, Enter jumps straight to RemoveCard and there is no
// delay.
J_state_machine_t *b_create_state_machine_txndone(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(TxnDone::Enter),
         .descr = "Finishing", .fn = b_state_txndone_enter},
        {.id = id(TxnDone::Wait),
         .descr = "Finishing", .fn = b_devices_wait_for_device},
        {.id = id(TxnDone::Process),
         .descr = "Finishing", .fn = b_state_txndone_process},
        {.id = id(TxnDone::Delay),
         .descr = "Showing message", .sub = b_create_state_machine_delay},
        {.id = id(TxnDone::RemoveCard), .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal", .sub = b_create_state_machine_removecard},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Transaction done", J_SM_FLAG_DEFAULT, rows);
}

namespace {

constexpr int kDone = J_SM_DONE;

bool is_action(const b_txn_t *txn, uint32_t bits) {
    return (txn->action & bits) != 0;
}

// A post step's correction jump: cleared, then back to `to`.
bool corrected(b_txn_t *txn) {
    // The flag is cleared as it is read. Left set after a correction at the PIN, which goes back
    // to CardClass, it would make post_cardclass jump on to Reset as well.
    if (!txn->correction)
        return false;
    txn->correction = 0;
    return true;
}

int wait_then(b_txn_t *txn, uint64_t *next, Txn after) {
    // The WaitMessage state serves many steps, so the step to go to afterwards is left in
    // return_state, where post_wait_message picks it up.
    txn->return_state = id(after);
    return go(next, Txn::WaitMessage);
}

bool pre_tip_request(void *data, int *status, uint64_t *next) {
    // A txnrequest asks for the tip before the card is read. The other actions skip to Reset, and
    // a txnfinish gets its tip question after the hold, see pre_tip_finish.
    if (b_flow_txn(data)->action == B_ACTION_TXNREQUEST)
        return true;
    return b_flow_skip_to(status, next, Txn::Reset);
}

int post_reset(void *, int, uint64_t *next) {
    // The outcome of the reset is not looked at: a card is asked for even if removing the last one
    // or clearing the screen failed.
    return go(next, Txn::CardEntry);
}

// A terminal that did not even show the wait message ends the transaction.
int post_wait_message(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The target is taken out before return_state is cleared, so a later wait message cannot jump
    // to an old target. With none set the payment ends.
    Txn to = txn->return_state ? static_cast<Txn>(txn->return_state) : Txn::Done;
    txn->return_state = 0;
    return go(next, status == kDone ? to : Txn::Done);
}

int post_to_hold(void *, int status, uint64_t *next) {
    return go(next, status == kDone ? Txn::Hold : Txn::Done);
}

// Entered when the card-type answer denies a chip card the swipe it fell
// back to after a failed chip read.
int post_entry_failure(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status == kDone && txn->card.fallback_denied) {
        b_txn_set_result(txn, B_ERR_FALLBACK_NOTALLOWED,
                         "Fallback to magstripe is not allowed for this card type");
        return go(next, Txn::Done);
    }
    return go(next, status == kDone ? Txn::CardEntry : Txn::Done);
}

int post_retry(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // An earlier retry may have left a copy, which is freed before the pointer is replaced. The
    // answer and its outcome are saved together, before the restarts below change the transaction.
    J_kvs_destroy(txn->reply.saved_result);
    txn->reply.saved_result = txn->reply.result ? J_kvs_copy(txn->reply.result) : nullptr;
    txn->saved_auth_outcome = txn->auth_outcome;
    Txn to = Txn::Done;
    if (status != kDone) {
        // A retry that was not agreed to must not leave its reason behind, as post_loadkeys and
        // post_emvcomplete choose their jumps by it.
        txn->retry_reason = B_RETRY_NONE;
    } else {
        switch (txn->retry_reason) {
            case B_RETRY_PIN:
            case B_RETRY_PIN_LAST:
                // A wrong PIN repeats only from the PIN on: the card is not read again, but
                // cashback, the hold and the steps after it are passed once more.
                b_txn_restart_mid(txn);
                to = Txn::Pin;
                break;
            case B_RETRY_SEND:
                // Sending again keeps the card data and the answers as they are, with no restart,
                // but goes back to MacGen and not just to CardSend, so the MAC is generated anew.
                to = Txn::MacGen;
                break;
            case B_RETRY_PRESENT_PIN:
            case B_RETRY_PRESENT:
                txn->reply.reject_reason = B_REPRESENT_RETRY;
                b_txn_restart_mid(txn);
                to = Txn::Reset;
                break;
            case B_RETRY_FORCE_INSERT:
                // The restart comes first and the card fields are set after it, so the forced
                // insert and the zeroed attempt count hold whatever the restart does to them.
                b_txn_restart_start(txn);
                txn->card.force_insert = 1;
                txn->card.chip_attempts = 0;
                txn->reply.reject_reason = B_REPRESENT_RETRY;
                to = Txn::CardEntry;
                break;
            default:
                break;
        }
    }
    // A correction left over from the retry prompt is dropped here, or the next post step would
    // take it for its own.
    txn->correction = 0;
    return go(next, to);
}

int post_cardentry(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    if (corrected(txn))
        return go(next, Txn::Reset);
    // A chip entry with either of the bits 2 and 4 set goes directly to EmvComplete, passing over
    // card type, PIN and sending.
    if ((txn->card.entry & 1) && (txn->card.emv_flags & (2 | 4)))
        return go(next, Txn::EmvComplete);
    return wait_then(txn, next, Txn::CardType);
}

bool pre_cardtype(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // One non-empty value among these keys is enough to look the card up. With none there is
    // nothing to send, so the read is counted and the card asked for again.
    for (const char *k : {"icc", "trackdata", "e_trackdata", "e_id", "account", "expdate",
                          "e_account", "e_datafield", "e_datafieldfmt"})
        if (b_flow_card_has(txn, k))
            return true;
    ++txn->card.missing_data_reads;
    return b_flow_skip_to(status, next, Txn::CardEntry);
}

int post_cardtype(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The comparison is exact: emv_flags of 0x20 alone cancels the EMV operation first, while 0x22
    // goes directly to Done.
    if (status != kDone)
        return go(next, txn->card.emv_flags == 0x20 ? Txn::EmvCancel : Txn::Done);
    const J_kvs_t *resp = txn->upstream.upstream_resp;
    // The chip rules apply only when the server says the card has a chip and there is a terminal
    // that can take one; otherwise a swipe is accepted as it is.
    if (b_flow_kvs_true(resp, "emv_capable") && !txn->device.nochipterm && txn->device.dev) {
        bool allowed = b_flow_kvs_true(resp, "emv_fallback_allowed");
        if (txn->card.fallback == 0) {
            txn->card.fallback_denied = allowed ? 0 : 1;
            // An entry with both bits 1 and 8, such as 9, lifts the denial just set; entry 1 alone
            // keeps it.
            if ((txn->card.entry & 1) && (txn->card.entry & 8))
                txn->card.fallback_denied = 0;
            // The first swipe of a chip card is turned back to be inserted. Once chip_attempts is
            // above 0 this no longer applies, so the card is not sent round in a loop.
            if (!(txn->card.entry & 1) && txn->card.chip_attempts == 0) {
                txn->card.force_insert = 1;
                txn->reply.reject_reason = B_REPRESENT_CHIP_CARD_SWIPED;
                return go(next, Txn::CardEntry);
            }
        } else if (!(txn->card.entry & 1) && !allowed) {
            // Swiped after a failed chip read, and the card may not fall back.
            txn->card.fallback_denied = 1;
            return go(next, Txn::EntryFailure);
        }
    }
    // The entry is tested before the class, so a chip debit card goes to Continue and never
    // reaches the Pin state from here.
    if (txn->card.entry & 1)
        return go(next, Txn::Continue);
    // A card that is gift and something else also comes here, but state_seccode_enter asks nothing
    // unless gift is its only class.
    if (txn->card.cardclass & B_CARDCLASS_GIFT)
        return go(next, Txn::SecCode);
    if (txn->card.cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB))
        return go(next, Txn::Pin);
    // What is left, OTHERDEBIT and INTERAC included, goes through CardClass and gets to the PIN
    // from there.
    return go(next, Txn::CardClass);
}

bool pre_cardclass(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The tapped answer is worked out before the value is freed. A tapped card is made credit
    // only, replacing the classes it had, and is not asked for its class.
    char *rfid = txn->card.carddata ? b_enc_dict_get_direct(txn->card.carddata, "rfid") : nullptr;
    bool tapped = rfid && *rfid && J_ini_truth(rfid, false);
    b_enc_dict_free_value(rfid);
    if (!tapped)
        return true;
    txn->card.cardclass = B_CARDCLASS_CREDIT;
    // This does by hand what wait_then does for a post step: a pre step has to return through
    // b_flow_skip_to, so the target is stored here and the skip goes to WaitMessage.
    txn->return_state = id(Txn::Zip);
    return b_flow_skip_to(status, next, Txn::WaitMessage);
}

int post_cardclass(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Here the correction is tested before the status, so it leads back to Reset even when the
    // machine did not end as done.
    if (corrected(txn))
        return go(next, Txn::Reset);
    if (status != kDone)
        return go(next, Txn::Done);
    // The order decides for a card with several classes: credit and debit together go to Zip, gift
    // and debit together to SecCode.
    if (txn->card.cardclass & B_CARDCLASS_CREDIT)
        return go(next, Txn::Zip);
    if (txn->card.cardclass & B_CARDCLASS_GIFT)
        return wait_then(txn, next, Txn::SecCode);
    // An Interac card is a debit card: its PIN is asked like any other's
    // (a wrong one is asked again at the PIN step, see post_retry).
    if (txn->card.cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS |
                               B_CARDCLASS_EBTCB | B_CARDCLASS_INTERAC))
        return wait_then(txn, next, Txn::Pin);
    // Reached only when the class has none of the bits tested above, for instance 0.
    b_txn_set_result(txn, B_ERR_INTERNAL_ERROR, "Unknown card selected");
    return go(next, Txn::Done);
}

int post_zip(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (corrected(txn))
        return go(next, Txn::CardClass);
    if (status != kDone)
        return go(next, Txn::Done);
    // Two messages follow: WaitMessage returns to HoldMessage, and its post step then enters Hold.
    return wait_then(txn, next, Txn::HoldMessage);
}

int post_pin(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    // A correction at the PIN returns to the choice of class, not to the card read, so the card
    // data are kept; the security code below goes back to Reset instead.
    return go(next, corrected(txn) ? Txn::CardClass : Txn::Cashback);
}

int post_seccode(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    return go(next, corrected(txn) ? Txn::Reset : Txn::Cashback);
}

int post_continue(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    if (corrected(txn))
        return go(next, Txn::Reset);
    // A txnstart completes the chip operation before the hold, so EmvComplete comes ahead of any
    // sending and post_emvcomplete goes on to Cashback. The other actions send first and complete
    // afterwards.
    if (txn->action == B_ACTION_TXNSTART)
        return go(next, Txn::EmvComplete);
    return wait_then(txn, next, Txn::MacGen);
}

int post_cashback(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    return go(next, corrected(txn) ? Txn::Reset : Txn::HoldMessage);
}

int state_txnwait(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->action == B_ACTION_TXNSTART) {
        // Held: answered once (the runner writes it and lets the connection
        // go); txnfinish wakes the state again with another action.
        if (txn->quickchip == B_QUICKCHIP_ANSWERED)
            return J_SM_WAIT;
        // The reap time is updated as the hold begins and cleared when the state is left, so both
        // calls must name the same terminal.
        b_devices_update_reap_time(txn->device.device_uid);
        b_txn_set_result(txn, B_ERR_SUCCESS, "Transaction started");
        if (J_ini_truth(b_settings_get_value_key(B_SET_QUILVAR_RETURNBIN), false)) {
            // Only the masked account goes into the answer, and only when returnbin is on; the
            // value is freed whether or not it was used.
            char *masked = b_txn_get_account_masked(txn);
            if (masked && *masked)
                J_kvs_set(txn->reply.result, "account", masked);
            b_enc_dict_free_value(masked);
        }
        txn->quickchip = B_QUICKCHIP_HELD;
        return J_SM_WAIT;
    }
    // A txnrequest passes through here at once, as its action is not txnstart; a held payment gets
    // here when txnfinish has replaced the action.
    b_devices_clear_reap_time(txn->device.device_uid);
    txn->device.pole_ok = 0;
    return J_SM_NEXT;
}

bool pre_tip_finish(void *data, int *status, uint64_t *next) {
    // Only a txnfinish asks here, because a txnrequest had its tip question at TipOnRequest and
    // would otherwise be asked twice.
    if (b_flow_txn(data)->action == B_ACTION_TXNFINISH)
        return true;
    return b_flow_skip_to(status, next, Txn::ConfirmAmount);
}

bool pre_confirm_amount(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // EBT food cards are left to ConfirmFood, so a payment is never asked both confirmations. A
    // txnrequest is not asked to confirm its amount here either.
    if (txn->action == B_ACTION_TXNFINISH && !(txn->flags & B_FLAG_NOCONFIRM) &&
        !(txn->card.cardclass & B_CARDCLASS_EBTFS))
        return true;
    return b_flow_skip_to(status, next, Txn::ConfirmFood);
}

int post_confirm_amount(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    if (corrected(txn))
        return go(next, Txn::ConfirmAmount);
    // Jumping to MacGen passes over ConfirmFood, which is right because a card that gets this far
    // is not an EBT food card.
    return wait_then(txn, next, Txn::MacGen);
}

bool pre_confirm_food(void *data, int *status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Unlike the amount confirmation this one does not depend on the action, so a txnrequest with
    // an EBT food card is asked too.
    if (!(txn->flags & B_FLAG_NOCONFIRM) && (txn->card.cardclass & B_CARDCLASS_EBTFS))
        return true;
    return b_flow_skip_to(status, next, Txn::MacGen);
}

int post_confirm_food(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone)
        return go(next, Txn::Done);
    if (corrected(txn))
        return go(next, Txn::ConfirmFood);
    return wait_then(txn, next, Txn::MacGen);
}

int post_macgen(void *, int status, uint64_t *next) {
    // When no MAC could be made nothing is sent, but the payment still passes through EmvComplete
    // before it ends.
    return go(next, status == kDone ? Txn::CardSend : Txn::EmvComplete);
}

int post_to_loadkeys(void *, int, uint64_t *next) {
    // The keys are loaded even after a failed send. The send's result is not lost: post_loadkeys
    // judges by auth_outcome and retry_reason, not by the status given here.
    return go(next, Txn::LoadKeys);
}

int post_loadkeys(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone) {
        // A failed load takes back the terminal's loaded mark, found by its serial number, so it
        // does not stay marked as loaded with keys it may lack.
        const char *serial =
            txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
        b_devices_loaded_unmark(serial ? serial : "");
        return go(next, Txn::Done);
    }
    // A canceled payment is never retried, whatever reason the answer left; it goes on by its
    // outcome alone.
    if (!txn->cancel.canceled && txn->retry_reason >= B_RETRY_PIN) {
        switch (txn->retry_reason) {
            // Presenting or inserting the card again needs the current chip operation completed
            // first, and post_emvcomplete then goes to Retry. A PIN or send retry works with the
            // same card data and goes to Retry directly.
            case B_RETRY_PRESENT_PIN:
            case B_RETRY_PRESENT:
            case B_RETRY_FORCE_INSERT:
                return go(next, Txn::EmvComplete);
            case B_RETRY_PIN:
            case B_RETRY_PIN_LAST:
            case B_RETRY_SEND:
                return go(next, Txn::Retry);
            default:
                return go(next, Txn::MacVerify);
        }
    }
    // Only an approval has its MAC verified; the other outcomes go on to EmvComplete without it.
    return go(next, txn->auth_outcome == B_AUTH_APPROVED ? Txn::MacVerify : Txn::EmvComplete);
}

int post_to_emvcomplete(void *, int, uint64_t *next) {
    return go(next, Txn::EmvComplete);
}

int post_emvcomplete(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Ends the machine instead of jumping, so a canceled payment gets no retry, signature or Done
    // step.
    if (txn->cancel.canceled)
        return J_SM_DONE;
    if (status != kDone)
        return go(next, Txn::Done);
    // This relies on the numeric order of the retry reasons: a new one placed between PRESENT_PIN
    // and FORCE_INSERT would be sent to Retry too.
    if (txn->retry_reason >= B_RETRY_PRESENT_PIN && txn->retry_reason <= B_RETRY_FORCE_INSERT)
        return go(next, Txn::Retry);
    // In a txnstart this is the pass before the hold. When the state comes round again after
    // txnfinish the action differs, and the tests below apply.
    if (txn->action == B_ACTION_TXNSTART)
        return go(next, Txn::Cashback);
    // The signature is asked only for an approval with bit 2 of emv_flags clear and no upstream
    // error; otherwise the payment ends.
    if (!(txn->card.emv_flags & 2) && txn->auth_outcome == B_AUTH_APPROVED &&
        txn->upstream.upstream_status != B_UPSTREAM_ERROR)
        return go(next, Txn::Signature);
    return go(next, Txn::Done);
}

int post_to_done(void *, int, uint64_t *next) {
    return go(next, Txn::Done);
}

int b_state_txndone(void *data, uint64_t *) {
    b_txn_add_receipt_data(b_flow_txn(data));
    return J_SM_NEXT;
}

// --- without a terminal --------------------------------------------------------

int post_gui_cardtype(void *, int status, uint64_t *next) {
    return go(next, status == kDone ? Txn::Hold : Txn::Done);
}

int post_gui_macgen(void *, int status, uint64_t *next) {
    return go(next, status == kDone ? Txn::CardSend : Txn::Done);
}

int post_gui_loadkeys(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != kDone) {
        const char *serial =
            txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
        b_devices_loaded_unmark(serial ? serial : "");
        return go(next, Txn::Done);
    }
    if (!txn->cancel.canceled && txn->retry_reason >= B_RETRY_PIN) {
        // There is no Retry state without a terminal, so reasons from SEND to PRESENT start over
        // from the card entry without asking. A reason outside that range goes to MacVerify.
        if (txn->retry_reason >= B_RETRY_SEND && txn->retry_reason <= B_RETRY_PRESENT) {
            b_txn_restart_mid(txn);
            return go(next, Txn::Reset);
        }
        return go(next, Txn::MacVerify);
    }
    // With no chip operation to complete, anything but an approval ends the payment here.
    return go(next, txn->auth_outcome == B_AUTH_APPROVED ? Txn::MacVerify : Txn::Done);
}

// --- reset ------------------------------------------------------------------

bool pre_removecard(void *data, int *status, uint64_t *next) {
    // A chip card stays in the reader for the retry.
    if ((b_flow_txn(data)->card.entry & 9) == 1)
        return b_flow_skip_to(status, next, TxnReset::ClearScreen);
    // Entry 1 has been skipped above, since 1 & 9 is 1. Entry 9 gives 9 and a swipe's 0 gives 0,
    // and both go through the card removal.
    return true;
}

// A swipe leaves entry 0, so the card data tell too whether a card has been
// read: without them a swiped card read again would keep the first card's
// class, data and cashback.
bool pre_clearscreen(void *data, int *status, uint64_t *) {
    const b_txn_t *txn = b_flow_txn(data);
    if (txn->card.entry != 0 || (txn->card.carddata && b_enc_dict_count(txn->card.carddata) > 0))
        return true;
    *status = J_SM_DONE;
    // Done without a target ends the reset here, so Restart is passed over as well: before the
    // first read there is nothing to take back.
    return false;
}

int state_reset_restart(void *data, uint64_t *) {
    b_txn_restart_start(b_flow_txn(data));
    return J_SM_DONE;
}

// --- cancel -------------------------------------------------------------------

int state_cancel_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // Noted in the first state because the reversal, three rows further on, is what needs the
    // reason.
    b_reversal_reason_note(txn, "CLERKCANCEL");
    return J_SM_NEXT;
}

int post_next(void *, int, uint64_t *) {
    // Goes on whatever the sub-machine's result, so a failed key load or EMV completion does not
    // keep the cancel from reaching the reversal.
    return J_SM_NEXT;
}

// --- final message ------------------------------------------------------------

bool merchant_interac(const b_txn_t *txn) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    return m && (m->cardclass_bits & B_CARDCLASS_INTERAC);
}

// The outcome is looked at first, then the merchant's Interac setting, and the error code last. A
// bad read therefore gives 8 at an Interac merchant and 40 elsewhere, and a decline gives 56 only
// if no listed error code applies.
uint64_t final_prompt(const b_txn_t *txn) {
    if (txn->auth_outcome == B_AUTH_APPROVED)
        return b_pellox_action_get_type(txn) == B_PELLOX_KIND_ADMIN ? 11 : 10;
    if (txn->auth_outcome == B_AUTH_NONFINANCIAL)
        return 60;
    if (merchant_interac(txn)) {
        if (txn->reply.errcode == B_ERR_CANCELED)
            return 3;
        return b_flow_kvs_true(txn->reply.result, "issuer_decline") ? 9 : 8;
    }
    switch (txn->reply.errcode) {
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
            return txn->auth_outcome == B_AUTH_DECLINED ? 56 : 8;
    }
}

int b_state_txndone_enter(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (!is_action(txn, B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH |
                            B_ACTION_CARDREQUEST))
        return J_SM_DONE;
    const char *serial =
        txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
    // The keys are stored under the serial number, so a terminal that reports none is passed over.
    if (serial && *serial)
        device_ms_key_storage_set(serial, txn->pin_key.c_str(), txn->mac_key.c_str());
    b_txn_add_receipt_data(txn);
    if (!txn->device.dev || !(txn->device.caps & JD_CAPS_DISPLAY))
        return go(next, TxnDone::RemoveCard);
    if (txn->cancel.canceled) {
        // A canceled payment must not ask the POS for a signature, so a request left by an earlier
        // step is taken out of the answer.
        if (txn->reply.result)
            J_kvs_remove(txn->reply.result, "b_need_signature");
        // The result is set before final_prompt is called, because that picks the message by the
        // error code: a cancel shows 3, unless the outcome is still approved or nonfinancial.
        if (txn->cancel.canceled == B_TXN_TIMEDOUT)
            b_txn_set_result(txn, B_ERR_TIMEOUT, "Timeout");
        else
            b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    }
    const char *text = b_get_display_message(txn, final_prompt(txn));
    if (JD_dev_display_string(txn->device.dev, text ? text : "", b_devices_event_done, txn) == 1)
        return go(next, TxnDone::Wait);
    return go(next, TxnDone::RemoveCard);
}

int b_state_txndone_process(void *data, uint64_t *) {
    // The answer is taken so that it does not stay with the transaction, but not looked at: a
    // message that failed to show changes nothing in the payment's result.
    b_devices_get_res(b_flow_txn(data), nullptr);
    return J_SM_NEXT;
}

}  // namespace

// What the core starts of the flows; the start-up hands it over.
const b_txn_flow_ops b_flows_txn_ops = {
    .canceled = b_create_state_machine_canceled,
    .device_done = b_create_state_machine_device_done,
    .reversal = b_create_state_machine_reversal,
};
