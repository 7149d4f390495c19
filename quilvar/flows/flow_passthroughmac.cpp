// passthroughmac: the POS's own request sent with a MAC the terminal made
// over the payment server's MAC data, then the server's working keys loaded.
// When the server asks for the request again ("RETRY") a new MAC is made and
// it is sent once more; the retry classification allows that only once.
#include <string>

#include "quilvar/devices.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

bool pre_macgen(void *data, int *status, uint64_t *next);
int post_macgen(void *data, int sub_status, uint64_t *next);
int post_send(void *data, int sub_status, uint64_t *next);
int post_loadkeys(void *data, int sub_status, uint64_t *next);
int state_check_retry(void *data, uint64_t *next);

enum class PassthroughMac : uint64_t {
    Load = 1,
    MacGen = 2,
    Send = 3,
    LoadKeys = 4,
    CheckRetry = 5,
};

// clang-format off
const J_state_row kPassthroughMacStates[] = {
    {.id = id(PassthroughMac::Load), .status_number = 0,
     .descr = "Checking device load", .sub = b_create_state_machine_device_load},
    {.id = id(PassthroughMac::MacGen), .status_number = 0,
     .descr = "Generating MAC", .sub = b_create_state_machine_macgen, .pre = pre_macgen, .post = post_macgen},
    {.id = id(PassthroughMac::Send), .status_number = 0,
     .descr = "Sending transaction data", .sub = b_create_state_machine_cardsend, .post = post_send},
    {.id = id(PassthroughMac::LoadKeys), .status_number = 0,
     .descr = "Loading MAC keys", .sub = b_create_state_machine_loadkeys, .post = post_loadkeys},
    {.id = id(PassthroughMac::CheckRetry), .status_number = 0,
     .descr = "Checking if automatic retry is necessary", .fn = state_check_retry},
};
// clang-format on

bool pre_macgen(void *data, int *, uint64_t *) {
    b_flow_txn(data)->mac_required = 1;
    return true;
}

// A MAC that could not be made ends the action with that failure as answer.
int post_macgen(void *, int sub_status, uint64_t *) {
    return sub_status == J_SM_DONE ? J_SM_NEXT : J_SM_DONE;
}

int post_send(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

int post_loadkeys(void *data, int sub_status, uint64_t *) {
    if (sub_status == J_SM_DONE)
        return J_SM_NEXT;
    b_txn_t *txn = b_flow_txn(data);
    const char *serial =
        txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
    b_devices_loaded_unmark(serial ? serial : "");
    return J_SM_DONE;
}

int state_check_retry(void *data, uint64_t *next) {
    return b_flow_txn(data)->retry_reason == B_RETRY_SEND ? go(next, PassthroughMac::MacGen)
                                                          : J_SM_NEXT;
}

}  // namespace

J_state_machine_t *b_create_state_machine_passthroughmac(void) {
    return J_state_machine_from_table(0, "Passthrough MAC", J_SM_FLAG_DEFAULT,
                                      kPassthroughMacStates);
}
