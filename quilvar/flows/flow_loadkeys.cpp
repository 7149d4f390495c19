// Loading the working keys the payment server sent with its answer (PIN key
// tpk, MAC key tak) into the terminal, for a merchant set up for MACing. A
// load that fails marks the terminal not loaded, so the next transaction
// loads it in full; the full machine also takes an approval back.
//
// The reversal puts the terminal's remembered keys back first; a failed
// load has already marked the terminal not loaded, which the next load
// answers by loading everything anew.
#include <string>

#include "jdevices/jd_ops.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"

namespace {

int state_loadkeys_start(void *data, uint64_t *next);
int state_loadkeys_end(void *data, uint64_t *next);
int post_loadkeys_mini(void *data, int sub_status, uint64_t *next);
int post_loadkeys_reversal(void *data, int sub_status, uint64_t *next);

enum class LoadKeysMini : uint64_t { Start = 1, Wait = 2, End = 3 };

// clang-format off
const J_state_row kLoadKeysMiniStates[] = {
    {.id = id(LoadKeysMini::Start), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = state_loadkeys_start},
    {.id = id(LoadKeysMini::Wait), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = b_devices_wait_for_device},
    {.id = id(LoadKeysMini::End), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = state_loadkeys_end},
};
// clang-format on

enum class LoadKeys : uint64_t { Load = 1, Reverse = 2 };

// clang-format off
const J_state_row kLoadKeysStates[] = {
    {.id = id(LoadKeys::Load), .status_number = B_STATUS_WORKING,
     .descr = "Loading MAC keys", .sub = b_create_state_machine_loadkeys_mini, .post = post_loadkeys_mini},
    {.id = id(LoadKeys::Reverse), .status_number = B_STATUS_REVERSAL,
     .descr = "Reversing transaction", .sub = b_create_state_machine_reversal, .pre = b_flow_mac_reversal_pre, .post = post_loadkeys_reversal},
};
// clang-format on

std::string serialnum(const b_txn_t *txn) {
    const char *s = txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
    return s ? s : "";
}

int state_loadkeys_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const b_merchinfo *m = b_txn_merchinfo(txn);
    if (!m || !(m->features & B_MERCH_FEATURE_MAC) || !txn->device.dev ||
        !(txn->device.caps & JD_CAPS_MAC) || (txn->mac_key.empty() && txn->pin_key.empty()))
        return J_SM_DONE;
    if (JD_dev_load_ms_keys(txn->device.dev, txn->pin_key.c_str(), txn->mac_key.c_str(), nullptr,
                            b_devices_event_done, txn) == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Loading MAC keys failed");
    b_reversal_reason_note(txn, "DEVICEFAILURE");
    return J_SM_ERROR;
}

int state_loadkeys_end(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_NOT_LOADED, "%s",
                     b_devices_error(kvs, rc == JD_RESULT_TIMEOUT ? "Timeout" : "Failure").c_str());
    b_devices_loaded_unmark(serialnum(txn));
    return J_SM_ERROR;
}

int post_loadkeys_mini(void *, int sub_status, uint64_t *) {
    return sub_status == J_SM_DONE ? J_SM_DONE : J_SM_NEXT;
}

int post_loadkeys_reversal(void *, int, uint64_t *) {
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *b_create_state_machine_loadkeys_mini(void) {
    return J_state_machine_from_table(B_STATUS_DEVICELOAD, "Load MAC keys - mini",
                                      J_SM_FLAG_DEFAULT, kLoadKeysMiniStates);
}

J_state_machine_t *b_create_state_machine_loadkeys(void) {
    return J_state_machine_from_table(B_STATUS_DEVICELOAD, "Load MAC keys", J_SM_FLAG_DEFAULT,
                                      kLoadKeysStates);
}
