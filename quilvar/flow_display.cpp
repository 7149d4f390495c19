// Display steps other flows insert: clear the screen, wait two seconds, ask
// for the card to be taken out, show "PLEASE WAIT". None of them fails: a
// terminal that cannot do the step, or an operation that does not start,
// skips it, and every terminal answer is taken.
//
//   Clear screen (status 0), Delay (0), Wait message (0):
//   | id | description                | function                  |
//   |----|----------------------------|---------------------------|
//   | 1  | "Clearing device screen"   | state_clearscreen_start   |
//   | 2  | "Clearing device screen"   | wait for the device       |
//   | 3  | "Clearing device screen"   | state_take_answer         |
//
//   Remove card (status 23)
//   | 1  | "Waiting for card removal" | b_state_removecard_enter  |
//   | 2  | "Waiting for card removal" | wait for the device       |
//   | 3  | "Processing card removal"  | b_state_removecard_process|
#include "devices.h"
#include "flows.h"
#include "jd_ops.h"
#include "txn.h"

uint64_t b_flow_delay_ms = 2000;

namespace {

// The prompt "PLEASE WAIT".
constexpr uint64_t kPromptPleaseWait = 43;
// Removal prompts that may time out before the flow goes on without.
constexpr unsigned kRemoveCardPrompts = 3;

b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

int started_or_skip(int rc) {
    return rc == JD_RESULT_SUCCESS ? J_SM_NEXT : J_SM_DONE;
}

int state_clearscreen_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!(txn->caps & JD_CAPS_DISPLAY))
        return J_SM_DONE;
    return started_or_skip(JD_dev_display_string(txn->dev, nullptr, b_devices_event_done, txn));
}

int state_delay_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    return started_or_skip(JD_dev_delay(txn->dev, b_flow_delay_ms, b_devices_event_done, txn));
}

int state_waitmessage_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!(txn->caps & JD_CAPS_DISPLAY))
        return J_SM_DONE;
    return started_or_skip(JD_dev_display_string(
        txn->dev, b_get_display_message(txn, kPromptPleaseWait), b_devices_event_done, txn));
}

int state_take_answer(void *data, uint64_t *) {
    J_kvs_t *kvs = nullptr;
    b_devices_get_res(txn_of(data), &kvs);
    J_kvs_destroy(kvs);
    return J_SM_DONE;
}

// A chip card stays in the reader after a failed chip read (fallback), a
// load failure, or a chip read that did not end with the card pulled out.
bool card_must_come_out(const b_txn_t *txn) {
    if (txn->fallback == 1 || txn->fallback == 2 || txn->errcode == B_ERR_DEVICE_NOT_LOADED)
        return true;
    return !txn->nochipterm && (txn->entry & 9) == 1 && txn->errcode != B_ERR_EMV_CARD_REMOVED;
}

int b_state_removecard_enter(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!card_must_come_out(txn))
        return J_SM_DONE;
    if (txn->removecard_prompts >= kRemoveCardPrompts) {
        txn->removecard_prompts = 0;
        return J_SM_DONE;
    }
    return started_or_skip(JD_dev_remove_card(txn->dev, b_devices_event_done, txn));
}

int b_state_removecard_process(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    J_kvs_destroy(kvs);
    if (rc == JD_RESULT_TIMEOUT) {
        ++txn->removecard_prompts;
        *next = 1;
        return J_SM_NEXT;
    }
    txn->removecard_prompts = 0;
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_clearscreen(void) {
    static const J_state_row rows[] = {
        {.id = 1, .descr = "Clearing device screen", .fn = state_clearscreen_start},
        {.id = 2, .descr = "Clearing device screen", .fn = b_devices_wait_for_device},
        {.id = 3, .descr = "Clearing device screen", .fn = state_take_answer},
    };
    return J_state_machine_from_table(B_STATUS_WORKING, "Clear screen", J_SM_FLAG_DEFAULT, rows);
}

J_state_machine_t *b_create_state_machine_delay(void) {
    static const J_state_row rows[] = {
        {.id = 1, .descr = "Waiting", .fn = state_delay_start},
        {.id = 2, .descr = "Waiting", .fn = b_devices_wait_for_device},
        {.id = 3, .descr = "Waiting", .fn = state_take_answer},
    };
    return J_state_machine_from_table(B_STATUS_WORKING, "Delay", J_SM_FLAG_DEFAULT, rows);
}

J_state_machine_t *b_create_state_machine_removecard(void) {
    static const J_state_row rows[] = {
        {.id = 1,
         .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal",
         .fn = b_state_removecard_enter},
        {.id = 2,
         .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal",
         .fn = b_devices_wait_for_device},
        {.id = 3, .descr = "Processing card removal", .fn = b_state_removecard_process},
    };
    return J_state_machine_from_table(B_STATUS_REMOVECARD, "Remove card", J_SM_FLAG_DEFAULT, rows);
}

J_state_machine_t *b_create_state_machine_waitmessage(void) {
    static const J_state_row rows[] = {
        {.id = 1, .descr = "Displaying wait message", .fn = state_waitmessage_start},
        {.id = 2, .descr = "Displaying wait message", .fn = b_devices_wait_for_device},
        {.id = 3, .descr = "Displaying wait message", .fn = state_take_answer},
    };
    return J_state_machine_from_table(B_STATUS_WORKING, "Wait message", J_SM_FLAG_DEFAULT, rows);
}
