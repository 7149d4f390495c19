// The user interface in verification and for the phone number: whether the
// transaction takes the on-screen interface and what it cannot do there, the
// phone-number entry, and the cleanup that returns a canceled entry to the
// status page.
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/gui.h"
#include "quilvar/txn.h"

namespace {

// Decides during verification whether a transaction uses the on-screen interface, and runs the
// phone-number entry there. The verify machine first settles whether the interface applies, then
// claims it and tests what it can collect, and only then shows it; an early done leaves the
// interface untouched. The phone machine shows its page and waits until that entry arrives, then
// stores it in the reply. The states share the transaction passed as data, whose gui mark is set
// once the claim succeeds.
int state_verify_gui_start(void *, uint64_t *);
int state_verify_gui_check(void *, uint64_t *);
int state_verify_gui_show(void *, uint64_t *);
int state_show_status(void *, uint64_t *);
int state_phone_show(void *, uint64_t *);
int state_phone_take(void *, uint64_t *);

enum class VerifyGui : uint64_t { Start = 1, Check = 2, Show = 3 };
// clang-format off
const J_state_row kVerifyGuiStates[] = {
    {.id = id(VerifyGui::Start),
     .descr = "Starting", .fn = state_verify_gui_start},
    {.id = id(VerifyGui::Check),
     .descr = "Verifying", .fn = state_verify_gui_check},
    {.id = id(VerifyGui::Show),
     .descr = "Showing GUI", .fn = state_verify_gui_show},
};
// clang-format on

enum class CleanupGui : uint64_t { ShowStatus = 1 };
// clang-format off
const J_state_row kCleanupGuiStates[] = {
    {.id = id(CleanupGui::ShowStatus),
     .descr = "Showing GUI status screen", .fn = state_show_status},
};
// clang-format on

enum class PhoneGui : uint64_t { Show = 1, Take = 2 };
// clang-format off
const J_state_row kPhoneGuiStates[] = {
    {.id = id(PhoneGui::Show), .status_number = B_STATUS_INPUT,
     .descr = "Requesting phone number", .fn = state_phone_show, .cleanup = b_create_state_machine_cleanup_gui},
    {.id = id(PhoneGui::Take), .status_number = B_STATUS_INPUT,
     .descr = "Requesting phone number", .fn = state_phone_take},
};
// clang-format on

// Actions that need a terminal: passthroughmac, deviceload, deviceinfo,
// deviceupload, deviceprint, devicereboot, reqsignature, reqconfirm.
constexpr uint32_t kTerminalOnlyActions = 0x37E0;

b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

// The text goes through "%s", so a percent sign in it is never read as a format. Returning the
// error code lets a state refuse in one return statement.
int fail(b_txn_t *txn, int code, const char *text) {
    b_txn_set_result(txn, code, "%s", text);
    return J_SM_ERROR;
}

int state_verify_gui_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // Either the flag or the action rules the interface out. The mask test works because action is
    // a bit value: 0x37E0 has eight bits set, one for each action listed above.
    if ((txn->flags & B_FLAG_DEVICEONLY) || (txn->action & kTerminalOnlyActions)) {
        if (txn->device.dev)
            return J_SM_DONE;
        return fail(txn, B_ERR_INVALID_USE, "Device must be specified for requested action");
    }
    if (b_gui_features())
        return J_SM_NEXT;
    if (txn->flags & B_FLAG_GUIONLY)
        return fail(txn, B_ERR_INVALID_USE, "GUI only requested but GUI not supported");
    // Without an interface the request is still valid unless it insisted on one, so the machine
    // ends here and gui stays unset.
    return J_SM_DONE;
}

int state_verify_gui_check(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // The claim comes before gui is set, so a caller refused here never carries the mark of an
    // interface that another one holds.
    if (!b_devices_inuse_mark_gui(txn))
        return fail(txn, B_ERR_DEVICE_INUSE, "GUI is currently in use by another caller");
    txn->gui = 1;
    // The entry checks below matter only when the interface must collect the card itself. A named
    // terminal skips them, unless the request is for the interface alone.
    if (txn->device.dev && !(txn->flags & B_FLAG_GUIONLY))
        return J_SM_NEXT;
    unsigned features = b_gui_features();
    if (txn->flags & B_FLAG_KEY) {
        if (!(features & B_GUI_FEATURE_KEYED))
            return fail(txn, B_ERR_INVALID_PARAM, "GUI does not support KEY entry");
        if (txn->flags & B_FLAG_ENCRYPTEDONLY)
            return fail(txn, B_ERR_INVALID_PARAM, "GUI does not support encrypted KEY entry");
    } else if (!(features & B_GUI_FEATURE_SWIPE)) {
        // With features at 2 (keyed only) and no KEY flag, 2 & 1 is 0 and the request is refused
        // here.
        return fail(txn, B_ERR_INVALID_PARAM, "GUI does not support SWIPE entry");
    }
    constexpr uint32_t kPinClasses =
        B_CARDCLASS_DEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB | B_CARDCLASS_INTERAC;
    // A zero req_cardclass skips the whole PIN check, even with GIFTPIN set. Once a class is
    // given, one PIN class among its bits is enough to refuse, and GIFTPIN refuses whatever the
    // class.
    if (txn->card.req_cardclass &&
        ((txn->card.req_cardclass & kPinClasses) || (txn->flags & B_FLAG_GIFTPIN)))
        return fail(txn, B_ERR_INVALID_PARAM, "GUI does not support PIN entry");
    return J_SM_NEXT;
}

int state_verify_gui_show(void *data, uint64_t *) {
    if (txn_of(data)->gui) {
        b_gui_reset();
        b_gui_show();
        b_gui_show_status();
    }
    return J_SM_NEXT;
}

int state_show_status(void *, uint64_t *) {
    b_gui_show_status();
    return J_SM_NEXT;
}

int state_phone_show(void *data, uint64_t *) {
    // The callback runs on the interface's own thread with the transaction as its argument, so the
    // entry is not read there but in the next state.
    b_gui_show_phone(b_devices_wait_for_gui, data);
    return J_SM_NEXT;
}

int state_phone_take(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // Another entry type, or none yet, keeps the machine in this state.
    if (b_gui_entry_type() != B_GUI_ENTRY_PHONE)
        return J_SM_WAIT;
    // This is a copy that must be destroyed here; it stays usable after the page changes below.
    J_kvs_t *entry = b_gui_entry_data();
    b_gui_show_status();
    const char *input = entry ? J_kvs_get(entry, "input") : nullptr;
    int answer = J_SM_NEXT;
    // A missing dictionary, a missing key and an empty text all end as the same failure.
    if (!input || !*input) {
        answer = fail(txn, B_ERR_FAILURE2, "Phone number missing");
    } else {
        // An existing result is kept, so values already in it survive.
        if (!txn->reply.result)
            txn->reply.result = J_kvs_create(1);
        J_kvs_set(txn->reply.result, "b_input", input);
        b_txn_set_result(txn, B_ERR_SUCCESS, "Response received");
    }
    // Both outcomes come through here, and only after the last use of input, which was obtained
    // from entry.
    J_kvs_destroy(entry);
    return answer;
}

}  // namespace

J_state_machine_t *b_create_state_machine_verify_gui(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Verify - GUI", J_SM_FLAG_DEFAULT,
                                      kVerifyGuiStates);
}

J_state_machine_t *b_create_state_machine_cleanup_gui(void) {
    return J_state_machine_cleanup_from_table(B_STATUS_WORKING, "Clean up GUI", J_SM_FLAG_DEFAULT,
                                              kCleanupGuiStates);
}

J_state_machine_t *b_create_state_machine_reqphonenum_gui(void) {
    return J_state_machine_from_table(B_STATUS_INPUT, "Request phone number - GUI",
                                      J_SM_FLAG_DEFAULT, kPhoneGuiStates);
}
