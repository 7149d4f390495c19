// ZIP code on the terminal: the billing ZIP code of a swiped credit card,
// for the payment server's address check (avs). A keyed card has its ZIP
// keyed with it, and card data that already hold one are not asked again.
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "quilvar/devices.h"
#include "quilvar/encdict.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

int state_zip_check(void *data, uint64_t *next);
int state_zip_request(void *data, uint64_t *next);
int state_zip_process(void *data, uint64_t *next);

enum class Zip : uint64_t { Check = 1, Request = 2, Wait = 3, Process = 4 };

// clang-format off
const J_state_row kZipStates[] = {
    {.id = id(Zip::Check), .status_number = B_STATUS_INPUT,
     .descr = "Checking for zip code entry", .fn = state_zip_check},
    {.id = id(Zip::Request), .status_number = B_STATUS_INPUT,
     .descr = "Requesting zip code", .fn = state_zip_request},
    {.id = id(Zip::Wait), .status_number = B_STATUS_INPUT,
     .descr = "Requesting zip code", .fn = b_devices_wait_for_device},
    {.id = id(Zip::Process), .status_number = B_STATUS_WORKING,
     .descr = "Requesting zip code", .fn = state_zip_process},
};
// clang-format on

int state_zip_check(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    bool ask = txn->device.dev && (txn->device.caps & JD_CAPS_FREEFORM) &&
               (txn->flags & B_FLAG_AVS) && !(txn->flags & B_FLAG_KEY) &&
               (txn->card.cardclass & B_CARDCLASS_CREDIT) && !b_flow_card_has(txn, "zip");
    return ask ? J_SM_NEXT : J_SM_DONE;
}

int state_zip_request(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    int rc = JD_dev_input(txn->device.dev, JD_INPUTTYPE_ZIP, b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Failed to request zip code, %s",
                     JD_result_to_str(rc));
    return J_SM_ERROR;
}

// Unlike the other prompts a CORRECTION or a timeout is no way past the
// question: the address check cannot go without the ZIP code.
int state_zip_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    if (answer.result == JD_RESULT_SUCCESS) {
        const char *zip = answer.kvs ? J_kvs_get(answer.kvs, "input") : nullptr;
        if (!txn->card.carddata)
            txn->card.carddata = b_enc_dict_create();
        b_enc_dict_insert(txn->card.carddata, "zip", zip ? zip : "");
        return J_SM_NEXT;
    }
    if (answer.result == JD_RESULT_CANCEL)
        b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    else
        b_txn_set_result(txn, B_ERR_FAILURE2, "%s",
                         b_devices_error(answer.kvs, "Failed to get zip code").c_str());
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *b_create_state_machine_device_reqzip(void) {
    return J_state_machine_from_table(B_STATUS_INPUT, "Zip code - device", J_SM_FLAG_DEFAULT,
                                      kZipStates);
}
