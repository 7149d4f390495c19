// Amount confirmation: the cardholder accepts the total on the terminal.
#include <cstdio>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

int state_confirmamount_enter(void *data, uint64_t *next);
int state_confirmamount_done(void *data, uint64_t *next);

// Enter starts the prompt, Wait holds the machine until b_devices_event_done brings the terminal's
// answer, and Done reads that answer. Enter can also end the machine by itself, so Wait is reached
// only after a prompt has started.
enum class ConfirmAmount : uint64_t { Enter = 1, Wait = 2, Done = 3 };

// clang-format off
const J_state_row kConfirmAmountStates[] = {
    {.id = id(ConfirmAmount::Enter), .status_number = B_STATUS_CONFIRMAMOUNT,
     .descr = "Requesting amount confirmation", .fn = state_confirmamount_enter},
    {.id = id(ConfirmAmount::Wait), .status_number = B_STATUS_CONFIRMAMOUNT,
     .descr = "Waiting for amount confirmation", .fn = b_devices_wait_for_device},
    {.id = id(ConfirmAmount::Done), .status_number = B_STATUS_WORKING,
     .descr = "Processing amount confirmation", .fn = state_confirmamount_done},
};
// clang-format on

constexpr uint64_t kMsgAmountOk = 62;

int state_confirmamount_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    int64_t total = b_txn_calc_amount_num(txn);
    // The prompt is skipped, not failed, when the terminal cannot confirm, the request has no
    // amount, or the computed total is zero or negative.
    if (!(txn->device.caps & JD_CAPS_CONFIRM) || !b_txn_req_get(txn, "amount") || total <= 0)
        return J_SM_DONE;
    const char *label = JD_msg_to_string_dev(txn->device.dev, kMsgAmountOk);
    char text[64];
    // A missing label becomes an empty string, since a null must not reach %s; a total formatted
    // as 12.50 then shows as " $12.50".
    snprintf(text, sizeof text, "%s $%s", label ? label : "", J_decimal_format(total).c_str());
    int rc = JD_dev_confirm(txn->device.dev, text, b_devices_event_done, txn);
    // Only a started operation may go on to Wait, because otherwise no answer would come. A
    // refused start fails the transaction here, while the food confirmation ends as done.
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Failed to request confirmation, %s",
                     JD_result_to_str(rc));
    return J_SM_ERROR;
}

int state_confirmamount_done(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    return b_flow_confirm_answer(txn, rc, kvs, "Failed to confirmation amount");
}

}  // namespace

J_state_machine_t *b_create_state_machine_confirmamount(void) {
    return J_state_machine_from_table(B_STATUS_CONFIRMAMOUNT, "Confirm amount", J_SM_FLAG_DEFAULT,
                                      kConfirmAmountStates);
}
