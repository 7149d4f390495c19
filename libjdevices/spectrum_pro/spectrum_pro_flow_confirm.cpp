// Yes/no confirmation on the Spectrum Pro's PIN pad, and what the menus
// share with it: the cleanup after every end, the drain of the key reports
// and the check of the overall timer.
//
// The confirmation starts the overall timer (ten minutes), switches
// passthrough on behind a guard whose cleanup is the prompt cleanup, beeps,
// shows the prompt with the F1 and F3 labels, and after the key-press pause
// listens for a key. When the PIN pad stops listening without an answer
// (its own listening timeout), the machine goes back to the pause and
// listens again: the overall timer is the only time limit. The prompt
// cleanup runs after every end: the key-press pause, stop listening, clear
// the screen, passthrough off.
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// Asks the customer a yes/no question through a table-driven state machine and holds the key and
// timer helpers it is built on. The rows run in table order, not by the numbers here, which only
// name states for jumps such as the one from WaitKey back to Delay. The prompt arrives in the
// parameter store, before_display turns it into screen lines there, and wait_key leaves the answer
// under "confirmed" in the device's kvs. The overall timer in the driver data ties the steps
// together: start_timer starts it, JD_spectrum_pro_key_answered stops it and
// JD_spectrum_pro_prompt_timed_out reads it.
enum class Confirm : uint64_t {
    StartTimer = 1,
    Enable = 2,
    Beep = 3,
    Display = 4,
    Delay = 5,
    Listen = 6,
    WaitKey = 7,
    KeyDelay = 8,
    StopListening = 9,
    ClearScreen = 10,
    Disable = 11,
    Guard = 12,
};

using jd::id;

// clang-format off
const J_state_row kPromptCleanup[] = {
    {.id = id(Confirm::KeyDelay), .descr = "Cleanup button press delay",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Confirm::StopListening), .descr = "Cleanup stop listening",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough},
    {.id = id(Confirm::ClearScreen), .descr = "Cleanup clear screen",
     .sub = JD_spectrum_pro_flow_message_clear_in_passthrough},
    {.id = id(Confirm::Disable), .descr = "Cleanup disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

int start_timer(void *data, uint64_t *next);
bool before_display(void *data, int *status, uint64_t *next);
int wait_key(void *data, uint64_t *next);
// clang-format off
const J_state_row kConfirm[] = {
    {.id = id(Confirm::StartTimer), .descr = "Starting confirmation timer", .fn = start_timer},
    {.id = id(Confirm::Guard), .descr = "Cleanup confirmation", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_flow_prompt_cleanup},
    {.id = id(Confirm::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Confirm::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Confirm::Display), .descr = "Displaying confirmation prompt message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_display},
    {.id = id(Confirm::Delay), .descr = "Delaying until device ready to start listening",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Confirm::Listen), .descr = "Start listening for function key",
     .sub = JD_spectrum_pro_flow_start_listening_fkey},
    {.id = id(Confirm::WaitKey), .descr = "Waiting for function key press", .fn = wait_key},
};
// clang-format on

}  // namespace

// CLEANUP_ON_DONE makes the Guard row's cleanup run after a yes or no as well; without it an
// answered prompt would leave passthrough on.
J_state_machine_t *JD_spectrum_pro_flow_confirm(void) {
    return J_state_machine_from_table(0, "request user confirmation",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kConfirm);
}

J_state_machine_t *JD_spectrum_pro_flow_prompt_cleanup(void) {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kPromptCleanup);
}

namespace {

constexpr int64_t kConfirmMs = 600000;
constexpr size_t kWidth = 20;

using jd::dev_of;

// Stands before the Guard row, so a failure here ends the flow before the prompt cleanup is armed
// and sends nothing to a PIN pad that is not connected.
int start_timer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "can't request user confirmation, no pinpad connected");
        return J_SM_ERROR;
    }
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kConfirmMs);
    return J_SM_NEXT;
}

// Runs before the display sub-machine and fills the line keys it shows. Returning false with
// J_SM_ERROR in status ends the flow without displaying anything.
bool before_display(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *prompt = dev->params->get_str(JD_SP_KEY_CONFIRM_PROMPT);
    std::vector<std::string> lines;
    // Three lines at most, because the fourth screen row carries the key labels.
    J_str_wrap(prompt ? prompt : "", 3, kWidth, false, false, &lines);
    if (lines.empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                          prompt ? prompt : "");
        *status = J_SM_ERROR;
        return false;
    }
    const char *yes = JD_msg_to_string_dev(dev, JD_MSG_YES);
    const char *no = JD_msg_to_string_dev(dev, JD_MSG_NO);
    std::string left = std::string("F1-") + (yes ? yes : "");
    std::string right = std::string(no ? no : "") + "-F3";
    // The extra 1 keeps at least one space between the labels, so 19 characters together pass and
    // 20 fail. It also keeps the padding length computed below from wrapping under zero.
    if (left.size() + right.size() + 1 > kWidth) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
        *status = J_SM_ERROR;
        return false;
    }
    // Removes all four keys first, so a one-line prompt cannot show older text in rows two and
    // three.
    for (size_t i = 0; i < 4; ++i) dev->params->remove(JD_SP_KEY_LINE1 + i);
    for (size_t i = 0; i < lines.size(); ++i)
        dev->params->insert_str(JD_SP_KEY_LINE1 + i, lines[i].c_str());
    // Pushes the labels to the screen edges: "F1-YES" and "NO-F3" take 6 and 5 of the 20 columns,
    // leaving 9 spaces between them.
    std::string keys = left + std::string(kWidth - left.size() - right.size(), ' ') + right;
    dev->params->insert_str(JD_SP_KEY_LINE1 + 3, keys.c_str());
    return true;
}

// Takes the queued keys before looking at the timer, so an answer that has already arrived wins
// over a timeout found in the same pass.
int wait_key(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool stopped_listening = false;
    auto on_key = [&](int b, const char *name) -> int {
        switch (b) {
            case JD_SP_BUTTON_F1:
            case JD_SP_BUTTON_ENTER:
                JD_spectrum_pro_key_answered(dev, name, "yes");
                J_kvs_set(dev->kvs, "confirmed", "yes");
                return J_SM_DONE;
            case JD_SP_BUTTON_F3:
                JD_spectrum_pro_key_answered(dev, name, "no");
                J_kvs_set(dev->kvs, "confirmed", "no");
                return J_SM_DONE;
            case JD_SP_BUTTON_CANCEL:
            case JD_SP_BUTTON_CLEAR:
                JD_spectrum_pro_key_answered(dev, name, "cancel");
                // A cancel sets a failing result and leaves "confirmed" unset, so a caller can
                // tell it from a "no".
                JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
                return J_SM_ERROR;
            default:
                // Zero hands the key back to JD_spectrum_pro_take_keys, which logs it and goes on
                // to the next message.
                return 0;
        }
    };
    int end = JD_spectrum_pro_take_keys(dev, &stopped_listening, on_key);
    if (end)
        return end;
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    // Checked after the timer, so no new listening round starts once the overall time is up.
    if (stopped_listening) {
        *next = id(Confirm::Delay);
        return J_SM_NEXT;
    }
    return J_SM_WAIT;
}

}  // namespace

// Logs the key and stops the overall timer. JD_spectrum_pro_prompt_timed_out takes a stopped timer
// for an expired one, so do not call it once a key has been answered.
void JD_spectrum_pro_key_answered(JD_dev_t *dev, const char *key_name, const char *what) {
    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"%s\")", key_name, what);
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
        if (d->overall_timer)
            J_event_timer_stop(d->overall_timer);
}

// Any state but running counts as a timeout, including a missing timer or one that was never
// started. A flow must therefore start the overall timer before its first check. On true the
// result is already set and the caller only has to return J_SM_ERROR.
bool JD_spectrum_pro_prompt_timed_out(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (d && d->overall_timer && J_event_timer_get_status(d->overall_timer) == J_TIMER_RUNNING)
        return false;
    JD_dev_log(dev, JD_LOG_INFO, "TIME OUT!");
    JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "timeout");
    return true;
}

// Reads messages until none is left and passes each button to on_key. J_SM_DONE or J_SM_ERROR from
// on_key returns at once and leaves later messages unread, J_SM_WAIT means the key was dealt with,
// and other values fall through to the logging below. Returns 0 when no key ended the prompt. The
// caller must set *stopped_listening to false beforehand, as it is only ever set to true here.
int JD_spectrum_pro_take_keys(JD_dev_t *dev, bool *stopped_listening,
                              const std::function<int(int type, const char *name)> &on_key) {
    // The PIN pad stops listening after a final report; whatever follows it
    // in the same pass came after that too.
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        int b = JD_spectrum_pro_button_from_peek(m);
        J_parser_destroy(m);
        if (JD_spectrum_pro_button_is_final(b) || *stopped_listening) {
            // Done before on_key runs, so the store is already up to date if the callback ends the
            // flow.
            dev->params->remove(JD_SP_KEY_LISTENING);
            *stopped_listening = true;
        }
        const char *name = JD_spectrum_pro_button_to_string(b);
        int r = on_key(b, name);
        if (r == J_SM_DONE || r == J_SM_ERROR)
            return r;
        if (r == J_SM_WAIT)
            continue;
        switch (b) {
            case JD_SP_BUTTON_NONE:
                JD_dev_log(dev, JD_LOG_WARN,
                           "Unexpected message received while waiting for button press");
                break;
            case JD_SP_BUTTON_HEADER:
                JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
                break;
            // Only logged here: starting to listen again is up to the caller, which learns of it
            // through *stopped_listening.
            case JD_SP_BUTTON_TIMEOUT:
                JD_dev_log(dev, JD_LOG_DEBUG,
                           "Button press timeout received, restarting fkey listening.");
                break;
            default:
                JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
                break;
        }
    }
    return 0;
}
