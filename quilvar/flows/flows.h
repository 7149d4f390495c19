#pragma once
// The work machines of the service's flows, by the name each flow is known
// by. Verification builds the device and interface checks from here and, in
// its last state, the machine that does the action's work.
#include <cstdint>
#include <type_traits>

#include "jstdlib/state.h"
#include "quilvar/txn.h"

// Every machine names its states in an enum class of its own (id and go
// of the platform's machines): a row takes id(Tip::Request); a state
// function jumps with go(next, Tip::Request), never with a bare number.
// A pre step that skips its state for another one.
template <class E>
requires std::is_enum_v<E>
inline bool b_flow_skip_to(int *status, uint64_t *next, E state) {
    *status = J_SM_NEXT;
    *next = id(state);
    return false;
}

// The flows the core starts (see b_txn_flow_ops), which the start-up gives
// it: a canceled payment completes the card and takes back an approval; the
// end of a terminal session shows the final message and closes the device
// object, or destroys it.
extern const b_txn_flow_ops b_flows_txn_ops;

// The payment-server request (see pellox_link.h): every flow's way to the
// server, its no-fail form, and the cleanup that waits for an answer in
// flight. Verification's password check and the card type of a TTID use it.
J_state_machine_t *b_create_state_machine_pellox(void);
J_state_machine_t *b_create_state_machine_pellox_nofail(void);
J_state_machine_t *b_create_state_machine_cleanup_pellox(void);
J_state_machine_t *b_create_state_machine_cardtype_ttid(void);
// The wait of the cleanup machine; exposed for the rule's unit test.
int b_state_pellox_cleanup(void *data, uint64_t *next);
// The fetch of the merchant information, run by verification.
J_state_machine_t *b_create_state_machine_merchinfo(void);

// Checks ahead of the work (run inside verification).
J_state_machine_t *b_create_state_machine_verify_device(void);
J_state_machine_t *b_create_state_machine_verify_gui(void);

// Steps of the device session that belong to other flows: whether the
// terminal needs loading and its load data, the final message of a
// transaction, and the password check of the configuration change and
// shutdown.
J_state_machine_t *b_create_state_machine_device_loadtype_needed(void);
J_state_machine_t *b_create_state_machine_device_set_ld(void);
// The terminal's LOAs and the load identifier the payment server gives them.
J_state_machine_t *b_create_state_machine_device_loas_loadid(void);
J_state_machine_t *b_create_state_machine_txndone(void);
J_state_machine_t *b_create_state_machine_chkpwd(void);

// The work machine of each action.
J_state_machine_t *b_create_state_machine_txn(void);
J_state_machine_t *b_create_state_machine_txn_gui(void);
J_state_machine_t *b_create_state_machine_cardrequest(void);
J_state_machine_t *b_create_state_machine_passthrough(void);
J_state_machine_t *b_create_state_machine_passthroughmac(void);
J_state_machine_t *b_create_state_machine_device_load(void);
J_state_machine_t *b_create_state_machine_device_info(void);
J_state_machine_t *b_create_state_machine_device_upload(void);
J_state_machine_t *b_create_state_machine_device_print(void);
J_state_machine_t *b_create_state_machine_device_reboot(void);
J_state_machine_t *b_create_state_machine_reqsignature(void);
J_state_machine_t *b_create_state_machine_reqconfirm(void);
J_state_machine_t *b_create_state_machine_reqinput(void);
// Its two ways: on the terminal, and the phone number on the interface.
J_state_machine_t *b_create_state_machine_reqinput_device(void);
J_state_machine_t *b_create_state_machine_reqphonenum_gui(void);
// Cleanup that returns the interface to its status page.
J_state_machine_t *b_create_state_machine_cleanup_gui(void);

// Display steps other flows insert; none of them fails.
J_state_machine_t *b_create_state_machine_clearscreen(void);
J_state_machine_t *b_create_state_machine_delay(void);
J_state_machine_t *b_create_state_machine_removecard(void);
J_state_machine_t *b_create_state_machine_waitmessage(void);
// How long the Delay step holds the terminal's message: 2000 ms. Tests that
// are not about the pause shorten it; nothing else changes it.
extern uint64_t b_flow_delay_ms;

// The payment's own steps (the transaction machine inserts these).
J_state_machine_t *b_create_state_machine_txnreset(void);
J_state_machine_t *b_create_state_machine_canceled(void);
J_state_machine_t *b_create_state_machine_cardentry(void);
J_state_machine_t *b_create_state_machine_payment(void);
J_state_machine_t *b_create_state_machine_payment_device(void);
J_state_machine_t *b_create_state_machine_payment_device_continue(void);
J_state_machine_t *b_create_state_machine_key(void);
J_state_machine_t *b_create_state_machine_key_device(void);
J_state_machine_t *b_create_state_machine_fallbackmessage(void);
J_state_machine_t *b_create_state_machine_emvstartcancel(void);
J_state_machine_t *b_create_state_machine_swipe(void);
J_state_machine_t *b_create_state_machine_swipe_device(void);
J_state_machine_t *b_create_state_machine_cardtype(void);
J_state_machine_t *b_create_state_machine_cardclass(void);
J_state_machine_t *b_create_state_machine_cardsend(void);
J_state_machine_t *b_create_state_machine_emvcomplete(void);
J_state_machine_t *b_create_state_machine_reversal(void);
// Notes why the approval is to be reversed. The first cause stands: a later
// one found on the way to the reversal (the card declining a sale whose POS
// has gone) is a consequence of it, and the reason the server records must
// say what started the reversal.
struct b_txn;
void b_reversal_reason_note(struct b_txn *txn, const char *reason);
// The answer for a card the payment server does not know: its card data in
// clear with NONFINANCIAL (only where quilvar/unsupportedcard allows it).
void b_state_cardclass_unsupportedcard_response(struct b_txn *txn);

// Steps of the payment that belong to other flows: cardholder prompts,
// signature, MAC and key loading, and entry on the user interface.
J_state_machine_t *b_create_state_machine_tip(void);
J_state_machine_t *b_create_state_machine_cashback(void);
J_state_machine_t *b_create_state_machine_pin(void);
J_state_machine_t *b_create_state_machine_seccode(void);
J_state_machine_t *b_create_state_machine_device_reqzip(void);
J_state_machine_t *b_create_state_machine_confirmamount(void);
J_state_machine_t *b_create_state_machine_confirmfood(void);
J_state_machine_t *b_create_state_machine_confirmretry(void);
J_state_machine_t *b_create_state_machine_signature(void);
J_state_machine_t *b_create_state_machine_loadkeys(void);
J_state_machine_t *b_create_state_machine_loadkeys_mini(void);
J_state_machine_t *b_create_state_machine_macgen(void);
J_state_machine_t *b_create_state_machine_macverify(void);
J_state_machine_t *b_create_state_machine_swipe_gui(void);
J_state_machine_t *b_create_state_machine_key_gui(void);
