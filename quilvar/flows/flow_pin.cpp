// PIN: a DUKPT PIN block for a swiped or keyed debit, EBT or Interac card (a
// chip card's PIN is asked by the terminal during the chip read), and the
// security code of a gift card whose merchant asks for it (giftpin).
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

int state_pin_enter(void *data, uint64_t *next);
int state_pin_process(void *data, uint64_t *next);
int state_seccode_enter(void *data, uint64_t *next);

enum class Pin : uint64_t { Enter = 1, Wait = 2, Process = 3 };

// clang-format off
const J_state_row kPinStates[] = {
    {.id = id(Pin::Enter), .status_number = B_STATUS_PIN,
     .descr = "Requesting PIN", .fn = state_pin_enter},
    {.id = id(Pin::Wait), .status_number = B_STATUS_PIN,
     .descr = "Requesting PIN", .fn = b_devices_wait_for_device},
    {.id = id(Pin::Process), .status_number = B_STATUS_WORKING,
     .descr = "Requesting PIN", .fn = state_pin_process},
};
// clang-format on

enum class SecCode : uint64_t { Enter = 1, Wait = 2, Process = 3 };

// clang-format off
const J_state_row kSeccodeStates[] = {
    {.id = id(SecCode::Enter), .status_number = B_STATUS_PIN,
     .descr = "Requesting security code", .fn = state_seccode_enter},
    {.id = id(SecCode::Wait), .status_number = B_STATUS_PIN,
     .descr = "Requesting security code", .fn = b_devices_wait_for_device},
    {.id = id(SecCode::Process), .status_number = B_STATUS_WORKING,
     .descr = "Requesting security code", .fn = state_pin_process},
};
// clang-format on

// Interac is debit too: a swiped Interac card is routed here for its PIN.
constexpr uint32_t kPinClasses = B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS |
                                 B_CARDCLASS_EBTCB | B_CARDCLASS_INTERAC;

int state_pin_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if ((txn->card.entry & 0x1) || !(txn->card.cardclass & kPinClasses))
        return J_SM_DONE;
    char *account = b_txn_get_account(txn);
    if (!account || !*account) {
        b_enc_dict_free_value(account);
        b_txn_set_result(txn, B_ERR_INVALID_USE,
                         "Account could not be determined and is required for pin");
        return J_SM_ERROR;
    }
    int rc = JD_dev_pin(txn->device.dev, account, JD_PIN_TYPE_DUKPT, b_devices_event_done, txn);
    b_enc_dict_free_value(account);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Pin request failed, %s", JD_result_to_str(rc));
    return J_SM_ERROR;
}

// Only a card that is a gift card and nothing else: a card that may also be
// credit or debit is asked its PIN or nothing.
int state_seccode_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (!txn->device.dev || txn->card.cardclass != B_CARDCLASS_GIFT ||
        !(txn->flags & B_FLAG_GIFTPIN))
        return J_SM_DONE;
    int rc =
        JD_dev_pin(txn->device.dev, nullptr, JD_PIN_TYPE_SECURITY_CODE, b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not request security code, %s",
                     JD_result_to_str(rc));
    return J_SM_ERROR;
}

// The terminal's answer (pin and ksn, or the security code) joins the card
// data the authorization sends.
int state_pin_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    if (rc != JD_RESULT_SUCCESS)
        return b_flow_device_result(txn, rc, kvs);
    b_flow_card_merge(txn, kvs);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_pin(void) {
    return J_state_machine_from_table(B_STATUS_PIN, "PIN", J_SM_FLAG_DEFAULT, kPinStates);
}

J_state_machine_t *b_create_state_machine_seccode(void) {
    return J_state_machine_from_table(B_STATUS_PIN, "Security code", J_SM_FLAG_DEFAULT,
                                      kSeccodeStates);
}
