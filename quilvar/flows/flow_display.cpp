// Display steps other flows insert: clear the screen, wait two seconds, ask
// for the card to be taken out, show "PLEASE WAIT". None of them fails on
// what the terminal answers: a terminal that cannot do the step, or an
// operation that does not start, skips it, and every terminal answer is
// taken. Only "PLEASE WAIT" that runs out its time fails: the terminal
// answered nothing at all, and every later step would wait out its own
// time on it too.
#include "jdevices/jd_ops.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/txn.h"

namespace {

int state_clearscreen_start(void *, uint64_t *);
int state_delay_start(void *, uint64_t *);
int state_waitmessage_start(void *, uint64_t *);
int state_take_answer(void *, uint64_t *);
int state_waitmessage_answer(void *, uint64_t *);
int b_state_removecard_enter(void *, uint64_t *);
int b_state_removecard_process(void *, uint64_t *);

enum class ClearScreen : uint64_t { Start = 1, Wait = 2, Answer = 3 };
// clang-format off
const J_state_row kClearScreenStates[] = {
    {.id = id(ClearScreen::Start),
     .descr = "Clearing device screen", .fn = state_clearscreen_start},
    {.id = id(ClearScreen::Wait),
     .descr = "Clearing device screen", .fn = b_devices_wait_for_device},
    {.id = id(ClearScreen::Answer),
     .descr = "Clearing device screen", .fn = state_take_answer},
};
// clang-format on

enum class Delay : uint64_t { Start = 1, Wait = 2, Answer = 3 };
// clang-format off
const J_state_row kDelayStates[] = {
    {.id = id(Delay::Start),
     .descr = "Waiting", .fn = state_delay_start},
    {.id = id(Delay::Wait),
     .descr = "Waiting", .fn = b_devices_wait_for_device},
    {.id = id(Delay::Answer),
     .descr = "Waiting", .fn = state_take_answer},
};
// clang-format on

enum class RemoveCard : uint64_t { Enter = 1, Wait = 2, Process = 3 };
// clang-format off
const J_state_row kRemoveCardStates[] = {
    {.id = id(RemoveCard::Enter), .status_number = B_STATUS_REMOVECARD,
     .descr = "Waiting for card removal", .fn = b_state_removecard_enter},
    {.id = id(RemoveCard::Wait), .status_number = B_STATUS_REMOVECARD,
     .descr = "Waiting for card removal", .fn = b_devices_wait_for_device},
    {.id = id(RemoveCard::Process),
     .descr = "Processing card removal", .fn = b_state_removecard_process},
};
// clang-format on

enum class WaitMessage : uint64_t { Start = 1, Wait = 2, Answer = 3 };
// clang-format off
const J_state_row kWaitMessageStates[] = {
    {.id = id(WaitMessage::Start),
     .descr = "Displaying wait message", .fn = state_waitmessage_start},
    {.id = id(WaitMessage::Wait),
     .descr = "Displaying wait message", .fn = b_devices_wait_for_device},
    {.id = id(WaitMessage::Answer),
     .descr = "Displaying wait message", .fn = state_waitmessage_answer},
};
// clang-format on

}  // namespace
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
    if (!(txn->device.caps & JD_CAPS_DISPLAY))
        return J_SM_DONE;
    return started_or_skip(
        JD_dev_display_string(txn->device.dev, nullptr, b_devices_event_done, txn));
}

int state_delay_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    return started_or_skip(
        JD_dev_delay(txn->device.dev, b_flow_delay_ms, b_devices_event_done, txn));
}

int state_waitmessage_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!(txn->device.caps & JD_CAPS_DISPLAY))
        return J_SM_DONE;
    return started_or_skip(JD_dev_display_string(
        txn->device.dev, b_get_display_message(txn, kPromptPleaseWait), b_devices_event_done, txn));
}

int state_take_answer(void *data, uint64_t *) {
    J_kvs_t *kvs = nullptr;
    b_devices_get_res(txn_of(data), &kvs);
    J_kvs_destroy(kvs);
    return J_SM_DONE;
}

int state_waitmessage_answer(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    J_kvs_destroy(kvs);
    if (rc != JD_RESULT_TIMEOUT)
        return J_SM_DONE;
    txn->device.unresponsive = 1;
    b_txn_set_result(txn, B_ERR_TIMEOUT, "Device timeout");
    return J_SM_ERROR;
}

// A chip card stays in the reader after a failed chip read (fallback), a
// load failure, or a chip read that did not end with the card pulled out.
bool card_must_come_out(const b_txn_t *txn) {
    if (txn->card.fallback == 1 || txn->card.fallback == 2 ||
        txn->reply.errcode == B_ERR_DEVICE_NOT_LOADED)
        return true;
    return !txn->device.nochipterm && (txn->card.entry & 9) == 1 &&
           txn->reply.errcode != B_ERR_EMV_CARD_REMOVED;
}

int b_state_removecard_enter(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!card_must_come_out(txn))
        return J_SM_DONE;
    if (txn->card.removecard_prompts >= kRemoveCardPrompts) {
        txn->card.removecard_prompts = 0;
        return J_SM_DONE;
    }
    return started_or_skip(JD_dev_remove_card(txn->device.dev, b_devices_event_done, txn));
}

int b_state_removecard_process(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    J_kvs_destroy(kvs);
    if (rc == JD_RESULT_TIMEOUT) {
        ++txn->card.removecard_prompts;
        *next = id(RemoveCard::Enter);
        return J_SM_NEXT;
    }
    txn->card.removecard_prompts = 0;
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_clearscreen(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Clear screen", J_SM_FLAG_DEFAULT,
                                      kClearScreenStates);
}

J_state_machine_t *b_create_state_machine_delay(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Delay", J_SM_FLAG_DEFAULT, kDelayStates);
}

J_state_machine_t *b_create_state_machine_removecard(void) {
    return J_state_machine_from_table(B_STATUS_REMOVECARD, "Remove card", J_SM_FLAG_DEFAULT,
                                      kRemoveCardStates);
}

J_state_machine_t *b_create_state_machine_waitmessage(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Wait message", J_SM_FLAG_DEFAULT,
                                      kWaitMessageStates);
}
