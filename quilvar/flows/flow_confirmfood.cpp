// Food amount confirmation: the cardholder accepts the part of the total
// paid from EBT food benefits, when it is not the whole.
#include <cstdio>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

int state_confirmfood_enter(void *data, uint64_t *next);
int state_confirmfood_done(void *data, uint64_t *next);

enum class ConfirmFood : uint64_t { Enter = 1, Wait = 2, Done = 3 };

// clang-format off
const J_state_row kConfirmFoodStates[] = {
    {.id = id(ConfirmFood::Enter), .status_number = B_STATUS_CONFIRMFOOD,
     .descr = "Requesting food amount confirmation", .fn = state_confirmfood_enter},
    {.id = id(ConfirmFood::Wait), .status_number = B_STATUS_CONFIRMFOOD,
     .descr = "Waiting for food amount confirmation", .fn = b_devices_wait_for_device},
    {.id = id(ConfirmFood::Done), .status_number = B_STATUS_WORKING,
     .descr = "Processing food amount confirmation", .fn = state_confirmfood_done},
};
// clang-format on

constexpr uint64_t kMsgFoodAmount = 48;

int state_confirmfood_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const char *food_text = b_txn_req_get(txn, "b_foodamount");
    int64_t food = 0;
    // The order of the tests matters: food has a usable value only after J_decimal_parse succeeds,
    // and only then is it compared. Food equal to the total asks nothing, as there is no separate
    // part to accept: with a total of 20.00, food of 20.00 is skipped and food of 5.00 is asked.
    if (!(txn->device.caps & JD_CAPS_CONFIRM) || !food_text || !J_decimal_parse(food_text, &food) ||
        food == 0 || food == b_txn_calc_amount_num(txn))
        return J_SM_DONE;
    const char *label = JD_msg_to_string_dev(txn->device.dev, kMsgFoodAmount);
    // snprintf keeps at most 23 characters and the closing null of the label and amount together.
    char text[24];
    snprintf(text, sizeof text, "%s $%s", label ? label : "", J_decimal_format(food).c_str());
    // A prompt that cannot be started is no error here: the machine ends as done and the reply
    // stays untouched.
    return JD_dev_confirm(txn->device.dev, text, b_devices_event_done, txn) == JD_RESULT_SUCCESS
               ? J_SM_NEXT
               : J_SM_DONE;
}

int state_confirmfood_done(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    // The null stands where the amount confirmation passes its failure text, so this step supplies
    // no message of its own for a failed prompt.
    return b_flow_confirm_answer(txn, rc, kvs, nullptr);
}

}  // namespace

J_state_machine_t *b_create_state_machine_confirmfood(void) {
    return J_state_machine_from_table(B_STATUS_CONFIRMFOOD, "Confirm food amount",
                                      J_SM_FLAG_DEFAULT, kConfirmFoodStates);
}
