// Close and reboot, and the screen-line writers the flows share (a text put
// into keys 30 to 33, the transaction type and amount line).
//
//   Device close   CleanUpSession (1) -> EndSession (2)
//   reboot         CheckPinpad (1) -> [Guard (7)] Enable (3) -> Display (2)
//                  -> PinpadReboot (4) -> PinpadRebootAck (5) -> Disable (6)
//                  -> ReaderReboot (8) -> ReaderRebootAck (9)
//
// Reboot without a PIN pad jumps from CheckPinpad to ReaderReboot. The
// guard's cleanup switches passthrough off when the reboot is cancelled or
// fails while it may be on; the normal path switches it off in Disable.
// After the reader's acknowledgement the engine waits for the reader to
// drop the line, reconnects and runs the open-after-reboot slot.
#include <string>
#include <vector>

#include "jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

enum class Close : uint64_t { CleanUpSession = 1, EndSession = 2 };
enum class Reboot : uint64_t {
    CheckPinpad = 1,
    Display = 2,
    Enable = 3,
    PinpadReboot = 4,
    PinpadRebootAck = 5,
    Disable = 6,
    Guard = 7,
    ReaderReboot = 8,
    ReaderRebootAck = 9,
};

using jd::id;

// clang-format off
const J_state_row kClose[] = {
    // An open chip transaction is cancelled and a card still in is waited out.
    {.id = id(Close::CleanUpSession), .descr = "Cleaning up session",
     .sub = JD_spectrum_pro_flow_emv_cancel},
    {.id = id(Close::EndSession), .descr = "Ending session",
     .sub = JD_spectrum_pro_flow_end_session},
};
// clang-format on

int check_pinpad(void *data, uint64_t *next);
bool before_display(void *data, int *status, uint64_t *next);
int pinpad_reboot(void *data, uint64_t *next);
int pinpad_reboot_ack(void *data, uint64_t *next);
int reader_reboot(void *data, uint64_t *next);
int reader_reboot_ack(void *data, uint64_t *next);
// clang-format off
const J_state_row kReboot[] = {
    {.id = id(Reboot::CheckPinpad), .descr = "Checking pinpad connected status",
     .fn = check_pinpad},
    {.id = id(Reboot::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup_on_error},
    {.id = id(Reboot::Enable), .descr = "Enabling pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Reboot::Display), .descr = "Displaying reboot message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_display},
    {.id = id(Reboot::PinpadReboot), .descr = "Requesting pinpad reboot", .fn = pinpad_reboot},
    {.id = id(Reboot::PinpadRebootAck), .descr = "Receiving pinpad reboot ack",
     .fn = pinpad_reboot_ack},
    {.id = id(Reboot::Disable), .descr = "Disabling pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
    {.id = id(Reboot::ReaderReboot), .descr = "Requesting reader reboot", .fn = reader_reboot},
    {.id = id(Reboot::ReaderRebootAck), .descr = "Receiving reader reboot ack",
     .fn = reader_reboot_ack},
};
// clang-format on

constexpr int64_t kRebootMessageMs = 2000;
constexpr int64_t kRebootAnswerMs = 3000;
constexpr uint32_t kRebootResends = 3;
constexpr uint64_t kRebootResendMs = 750;
constexpr size_t kScreenLines = 4;
constexpr size_t kScreenWidth = 20;
constexpr size_t kMoneyWidth = 14;

using jd::dev_of;

int check_pinpad(void *data, uint64_t *next) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    if (!d || !d->pinpad_connected)
        *next = id(Reboot::ReaderReboot);
    return J_SM_NEXT;
}

bool before_display(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return false;
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_REBOOTING);
    if (JD_spectrum_pro_set_screen_lines(dev, text ? text : "", false) == 0) {
        JD_idtech_log_error(dev, JD_RESULT_INVALIDUSE,
                            "MSG_REBOOTING (\"%s\") is empty or doesn't fit on screen",
                            text ? text : "");
        *status = J_SM_ERROR;
        return false;
    }
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kRebootMessageMs);
    return true;
}

int pinpad_reboot(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    // The reboot message stays up for a moment before the PIN pad goes dark.
    if (d->overall_timer && J_event_timer_get_status(d->overall_timer))
        return J_SM_WAIT;
    JD_messaging_idtech_set_max_resends(d->messenger, kRebootResends);
    JD_messaging_idtech_set_resend_interval_ms(d->messenger, kRebootResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, "784649");
    JD_spectrum_pro_owe_answer(dev, kRebootAnswerMs);
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kRebootAnswerMs);
    return J_SM_NEXT;
}

int pinpad_reboot_ack(void *data, uint64_t *) {
    return JD_spectrum_pro_receive_pinpad_ack(dev_of(data), "receive pinpad reboot ack",
                                              kRebootAnswerMs);
}

int reader_reboot(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next, id(Reboot::ReaderRebootAck),
                                                    "76462E", "", kRebootResends, kRebootResendMs,
                                                    kRebootAnswerMs);
}

int reader_reboot_ack(void *data, uint64_t *next) {
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x76, 0x2E,
                                                  "warm reset", nullptr, 0);
}

}  // namespace

size_t JD_spectrum_pro_set_screen_lines(JD_dev_t *dev, const char *text, bool drop_extra) {
    std::vector<std::string> lines;
    if (!dev || !dev->params ||
        !J_str_wrap(text ? text : "", kScreenLines, kScreenWidth, false, !drop_extra, &lines))
        return 0;
    for (size_t i = 0; i < kScreenLines; ++i) {
        dev->params->remove(JD_SP_KEY_LINE1 + i);
        if (i < lines.size())
            dev->params->insert_str(JD_SP_KEY_LINE1 + i, lines[i].c_str());
    }
    return lines.size();
}

size_t JD_spectrum_pro_display_trantype_amount(JD_dev_t *dev) {
    if (!dev || !dev->params)
        return 0;
    std::string text;
    uint64_t type = dev->params->get_uint(JD_SP_KEY_TRANTYPE, 0);
    if (type != 0) {
        const char *name = JD_trantype_to_str(dev->current_language, static_cast<int>(type));
        text = std::string(name ? name : "") + " ";
    }
    uint64_t amount = dev->params->get_uint(JD_SP_KEY_AMOUNT, 0);
    if (amount != 0 && amount <= static_cast<uint64_t>(INT64_MAX)) {
        std::string money = J_decimal_format(static_cast<int64_t>(amount));
        if (money.size() <= kMoneyWidth)
            text += "$" + money;
    }
    return JD_spectrum_pro_set_screen_lines(dev, text.c_str(), false);
}

J_state_machine_t *JD_spectrum_pro_flow_close(void) {
    return J_state_machine_from_table(0, "Device close", J_SM_FLAG_DEFAULT, kClose);
}

J_state_machine_t *JD_spectrum_pro_flow_reboot(void) {
    return J_state_machine_from_table(0, "reboot", J_SM_FLAG_DEFAULT, kReboot);
}
