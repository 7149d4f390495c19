// Retry question: after a refusal that may be retried, the cardholder is
// asked whether to try again (a wrong PIN, a refusal with a reason).
//
// Done means retry; error without a new result keeps the refusal as the
// answer.
#include <string>

#include "jdevices/jd_ops.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"

namespace {

int state_confirmretry_enter(void *data, uint64_t *next);
int state_confirmretry_process(void *data, uint64_t *next);

enum class ConfirmRetry : uint64_t { Enter = 1, Wait = 2, Process = 3 };

// clang-format off
const J_state_row kConfirmRetryStates[] = {
    {.id = id(ConfirmRetry::Enter), .status_number = B_STATUS_CONFIRMRETRY,
     .descr = "Requesting retry confirmation", .fn = state_confirmretry_enter},
    {.id = id(ConfirmRetry::Wait), .status_number = B_STATUS_CONFIRMRETRY,
     .descr = "Waiting for retry confirmation", .fn = b_devices_wait_for_device},
    {.id = id(ConfirmRetry::Process), .status_number = B_STATUS_WORKING,
     .descr = "Processing retry confirmation", .fn = state_confirmretry_process},
};
// clang-format on

constexpr uint64_t kMsgRetry = 47, kMsgPinError = 49, kMsgError = 51;
// Longest question in characters, with the suffix counted; retry_message returns no more than
// this.
constexpr size_t kLineMax = 23;

// Gives null for a missing reply, a missing key and an empty value alike, so retry_message can
// fall back from one source to the next with a single test.
const char *result_text(const b_txn_t *txn, const char *key) {
    const char *v = txn->reply.result ? J_kvs_get(txn->reply.result, key) : nullptr;
    return v && *v ? v : nullptr;
}

std::string display(const b_txn_t *txn, uint64_t id) {
    const char *t = b_get_display_message(txn, id);
    return t ? t : "";
}

// The question: the refusal's text cut so that " -RETRY?" fits in one line.
std::string retry_message(const b_txn_t *txn) {
    // This is only the fallback text, used when the reply has neither printdata nor verbiage.
    uint64_t id = (txn->retry_reason == B_RETRY_PIN || txn->retry_reason == B_RETRY_PIN_LAST)
                      ? kMsgPinError
                      : kMsgError;
    const char *t = result_text(txn, "printdata");
    if (!t)
        t = result_text(txn, "verbiage");
    std::string text = t ? t : display(txn, id);
    std::string suffix = (" -" + display(txn, kMsgRetry) + "?").substr(0, kLineMax);
    if (suffix.size() >= kLineMax + 1)
        return (display(txn, kMsgRetry) + "?").substr(0, kLineMax);
    // The suffix is kept whole and the text gives way. If the retry text is "RETRY", the suffix
    // takes 8 of the 23 characters and leaves 15, so "INSUFFICIENT FUNDS" becomes "INSUFFICIENT FU
    // -RETRY?".
    if (text.size() + suffix.size() > kLineMax)
        text.resize(kLineMax - suffix.size());
    return text + suffix;
}

int state_confirmretry_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (!txn->device.dev || (txn->flags & B_FLAG_GUIONLY) ||
        !(txn->device.caps & JD_CAPS_CONFIRM)) {
        // Nobody can be asked here, so a reason that would need the cardholder's consent is reset
        // to B_RETRY_NONE. The send and forced-insert reasons survive and stay visible to the
        // caller.
        if (txn->retry_reason != B_RETRY_SEND && txn->retry_reason != B_RETRY_FORCE_INSERT)
            txn->retry_reason = B_RETRY_NONE;
        return J_SM_DONE;
    }
    // These reasons are not put to the cardholder even on a terminal that could ask, and they are
    // left as they stand. B_RETRY_FORCE_INSERT is not among them, so it is asked here.
    if (txn->retry_reason == B_RETRY_UNDECIDED || txn->retry_reason == B_RETRY_NONE ||
        txn->retry_reason == B_RETRY_SEND)
        return J_SM_DONE;
    std::string message = retry_message(txn);
    return JD_dev_confirm(txn->device.dev, message.c_str(), b_devices_event_done, txn) ==
                   JD_RESULT_SUCCESS
               ? J_SM_NEXT
               : J_SM_DONE;
}

int state_confirmretry_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    // A cancel is read like an answer: without a true "confirmed" both end in error. J_SM_NEXT on
    // the last row finishes the machine as done.
    if (rc == JD_RESULT_SUCCESS || rc == JD_RESULT_CANCEL)
        return b_flow_kvs_true(kvs, "confirmed") ? J_SM_NEXT : J_SM_ERROR;
    return b_flow_device_result(txn, rc, kvs);  // CORRECTION: done, a retry
}

}  // namespace

J_state_machine_t *b_create_state_machine_confirmretry(void) {
    return J_state_machine_from_table(B_STATUS_CONFIRMRETRY, "Confirm retry", J_SM_FLAG_DEFAULT,
                                      kConfirmRetryStates);
}
