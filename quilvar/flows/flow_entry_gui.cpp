// Card entry on the user interface: the swipe page and the keyed page. Both
// show their page with the pool's completion callback and wait until the
// interface hands an entry over; a cancel resets the machine, and the cleanup
// of the first state shows the status page again.
#include "quilvar/devices.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/gui.h"
#include "quilvar/merchinfo.h"
#include "quilvar/txn.h"
#include "quilvar/vocab.h"

namespace {

int state_swipe_show(void *, uint64_t *);
int state_swipe_take(void *, uint64_t *);
int state_key_show(void *, uint64_t *);
int state_key_take(void *, uint64_t *);

enum class SwipeGui : uint64_t { Show = 1, Take = 2 };
// clang-format off
const J_state_row kSwipeGuiStates[] = {
    {.id = id(SwipeGui::Show), .status_number = B_STATUS_CARD,
     .descr = "Requesting swipe", .fn = state_swipe_show, .cleanup = b_create_state_machine_cleanup_gui},
    {.id = id(SwipeGui::Take), .status_number = B_STATUS_CARD,
     .descr = "Waiting for swipe", .fn = state_swipe_take},
};
// clang-format on

enum class KeyGui : uint64_t { Show = 1, Take = 2 };
// clang-format off
const J_state_row kKeyGuiStates[] = {
    {.id = id(KeyGui::Show), .status_number = B_STATUS_KEYED,
     .descr = "Requesting keyed entry", .fn = state_key_show, .cleanup = b_create_state_machine_cleanup_gui},
    {.id = id(KeyGui::Take), .status_number = B_STATUS_KEYED,
     .descr = "Waiting for keyed entry", .fn = state_key_take},
};
// clang-format on

int fail(b_txn_t *txn, int code, const char *text) {
    b_txn_set_result(txn, code, "%s", text);
    return J_SM_ERROR;
}

int state_swipe_show(void *data, uint64_t *) {
    b_gui_show_swipe(b_devices_wait_for_gui, data);
    return J_SM_NEXT;
}

int state_swipe_take(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // The runner is queued by every completion and by other wake-ups; only
    // a finished swipe moves on.
    if (b_gui_entry_type() != B_GUI_ENTRY_SWIPE)
        return J_SM_WAIT;
    J_kvs_t *entry = b_gui_entry_data();
    b_gui_show_status();
    if (entry)
        b_enc_dict_merge_dict(&txn->card.carddata, entry);
    if ((txn->flags & B_FLAG_ENCRYPTEDONLY) && !b_flow_card_has(txn, "e_trackdata"))
        return fail(txn, B_ERR_DEVICE_ERROR,
                    "Encrypted swipe requested, but unencrypted output received");
    const b_merchinfo *m = b_txn_merchinfo(txn);
    if ((txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART)) && m &&
        (m->features & B_MERCH_FEATURE_EMV))
        txn->device.nochipterm = 1;
    return J_SM_DONE;
}

int state_key_show(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->flags & B_FLAG_ENCRYPTEDONLY)
        return fail(txn, B_ERR_DEVICE_ERROR, "Encrypted keyed data not supported with the GUI");
    unsigned fields = 0;
    if (!(txn->card.req_cardclass & B_CARDCLASS_GIFT))
        fields |= B_GUI_KEYED_EXPIRY;
    if (txn->flags & B_FLAG_GIFTPIN)
        fields |= B_GUI_KEYED_GIFTPIN;
    if (txn->flags & B_FLAG_AVS)
        fields |= B_GUI_KEYED_ZIP;
    if (txn->flags & B_FLAG_CVV)
        fields |= B_GUI_KEYED_CVV;
    b_gui_show_keyed(fields, b_devices_wait_for_gui, data, b_txn_req_get(txn, "account"),
                     b_txn_req_get(txn, "expdate"), b_txn_req_get(txn, "zip"));
    return J_SM_NEXT;
}

// The card send copies the card data and then the request into the server's
// request, so a request key of the same name would override what the clerk
// typed. Each field the page offers is the entry's alone: the request's key
// goes whether the entry carries a value for it (typed or corrected) or not.
void drop_request_keys(b_txn_t *txn) {
    if (!txn->request)
        return;
    J_kvs_remove(txn->request, "account");
    J_kvs_remove(txn->request, "expdate");
    if (txn->flags & B_FLAG_AVS)
        J_kvs_remove(txn->request, "zip");
    if (txn->flags & B_FLAG_CVV)
        J_kvs_remove(txn->request, "cv");
}

int state_key_take(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (b_gui_entry_type() != B_GUI_ENTRY_KEYED)
        return J_SM_WAIT;
    J_kvs_t *entry = b_gui_entry_data();
    b_gui_show_status();
    drop_request_keys(txn);
    if (entry)
        b_enc_dict_merge_dict(&txn->card.carddata, entry);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_swipe_gui(void) {
    return J_state_machine_from_table(B_STATUS_CARD, "Swipe - GUI", J_SM_FLAG_DEFAULT,
                                      kSwipeGuiStates);
}

J_state_machine_t *b_create_state_machine_key_gui(void) {
    return J_state_machine_from_table(B_STATUS_KEYED, "Key - GUI", J_SM_FLAG_DEFAULT,
                                      kKeyGuiStates);
}
