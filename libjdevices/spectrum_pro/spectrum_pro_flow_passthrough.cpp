// The Spectrum Pro's PIN pad building blocks: command passthrough on and
// off, four lines on the PIN pad screen and their clearing, and the reader
// status; and the parts of a machine that switches passthrough on itself
// (the guard, the switch-off cleanup, the answer that turns a failure into
// passthrough off first).
//
// Passthrough on and off are each a request and its answer. The display
// sends keys 30 to 33 one line at a time, each after the ACK of the one
// before, and ends after the fourth; the clear is one request and its ACK.
// Both come in two forms: one for a machine that switched passthrough on
// already, and a self-contained one that starts with the guard (whose
// cleanup switches passthrough off) and the enable, and ends through Off,
// or, after a failure, through OffAfterFailure.
//
// Passthrough is never left on, however the machine ends: a cancel (or the
// response timer running out) runs the guard's cleanup; a failure after
// passthrough was asked for goes through OffAfterFailure and fails after
// it, since a machine that fails runs no cleanups.
#include <string>

#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

enum class Passthrough : uint64_t {
    EnableRequest = 1,
    EnableReceive = 2,
    DisableRequest = 3,
    DisableReceive = 4
};

using jd::id;

int enable_request(void *data, uint64_t *next);
int enable_receive(void *data, uint64_t *next);
int disable_request(void *data, uint64_t *next);
int disable_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kEnable[] = {
    {.id = id(Passthrough::EnableRequest), .descr = "Requesting enable passthrough",
     .fn = enable_request},
    {.id = id(Passthrough::EnableReceive), .descr = "Receiving enable passthrough ack",
     .fn = enable_receive},
};
// clang-format on
// clang-format off
const J_state_row kDisable[] = {
    {.id = id(Passthrough::DisableRequest), .descr = "Requesting disable passthrough",
     .fn = disable_request},
    {.id = id(Passthrough::DisableReceive), .descr = "Receiving disable passthrough ack",
     .fn = disable_receive},
};
// clang-format on

enum class Display : uint64_t {
    Enable = 1,
    Guard = 2,
    Start = 5,
    Line = 6,
    LineAck = 7,
    End = 8,
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};

int display_start(void *data, uint64_t *next);
int display_line(void *data, uint64_t *next);
int display_ack(void *data, uint64_t *next);
int display_ack_own(void *data, uint64_t *next);
int display_end(void *data, uint64_t *next);
// clang-format off
const J_state_row kDisplayOwn[] = {
    {.id = id(Display::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Display::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    {.id = id(Display::Start), .descr = "Start display loop", .fn = display_start},
    {.id = id(Display::Line), .descr = "Request display line", .fn = display_line},
    {.id = id(Display::LineAck), .descr = "Receive display line ack", .fn = display_ack_own},
    {.id = id(Display::End), .descr = "End line display", .fn = display_end},
    {.id = id(Display::Off), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Display::OffAfterFailure), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on
// clang-format off
const J_state_row kDisplayIn[] = {
    {.id = id(Display::Start), .descr = "Start display loop", .fn = display_start},
    {.id = id(Display::Line), .descr = "Request display line", .fn = display_line},
    {.id = id(Display::LineAck), .descr = "Receive display line ack", .fn = display_ack},
    {.id = id(Display::End), .descr = "End line display", .fn = display_end},
};
// clang-format on

enum class Clear : uint64_t {
    Enable = 1,
    Guard = 2,
    Request = 3,
    Receive = 4,
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};

int clear_request(void *data, uint64_t *next);
int clear_receive(void *data, uint64_t *next);
int clear_receive_own(void *data, uint64_t *next);
// clang-format off
const J_state_row kClearOwn[] = {
    {.id = id(Clear::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Clear::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    {.id = id(Clear::Request), .descr = "Clearing pinpad screen", .fn = clear_request},
    {.id = id(Clear::Receive), .descr = "Receiving screen clear ack", .fn = clear_receive_own},
    {.id = id(Clear::Off), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Clear::OffAfterFailure), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on
// clang-format off
const J_state_row kClearIn[] = {
    {.id = id(Clear::Request), .descr = "Clearing pinpad screen", .fn = clear_request},
    {.id = id(Clear::Receive), .descr = "Receiving screen clear ack", .fn = clear_receive},
};
// clang-format on

enum class Status : uint64_t { Request = 1, Receive = 2 };

int status_request(void *data, uint64_t *next);
int status_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kStatus[] = {
    {.id = id(Status::Request), .descr = "Requesting card reader/peripheral status",
     .fn = status_request},
    {.id = id(Status::Receive), .descr = "Receiving card reader/peripheral status",
     .fn = status_receive},
};
// clang-format on

// ------------------------------------------------------------------ own passthrough

enum class Cleanup : uint64_t { DisablePassthrough = 1 };

// clang-format off
const J_state_row kPassthroughCleanup[] = {
    {.id = id(Cleanup::DisablePassthrough), .descr = "Cleanup passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_enable_passthrough(void) {
    return J_state_machine_from_table(0, "enable_passthrough", J_SM_FLAG_DEFAULT, kEnable);
}

J_state_machine_t *JD_spectrum_pro_flow_disable_passthrough(void) {
    return J_state_machine_from_table(0, "disable_passthrough", J_SM_FLAG_DEFAULT, kDisable);
}

J_state_machine_t *JD_spectrum_pro_flow_reader_status(void) {
    return J_state_machine_from_table(0, "reader_status", J_SM_FLAG_DEFAULT, kStatus);
}

J_state_machine_t *JD_spectrum_pro_flow_message_display(void) {
    return J_state_machine_from_table(0, "display_message", J_SM_FLAG_DEFAULT, kDisplayOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_message_display_in_passthrough(void) {
    return J_state_machine_from_table(0, "display_message", J_SM_FLAG_DEFAULT, kDisplayIn);
}

J_state_machine_t *JD_spectrum_pro_flow_message_clear(void) {
    return J_state_machine_from_table(0, "clear_display", J_SM_FLAG_DEFAULT, kClearOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_message_clear_in_passthrough(void) {
    return J_state_machine_from_table(0, "clear_display", J_SM_FLAG_DEFAULT, kClearIn);
}

J_state_machine_t *JD_spectrum_pro_passthrough_cleanup(void) {
    return J_state_machine_cleanup_from_table(0, "cleanup", J_SM_FLAG_DEFAULT, kPassthroughCleanup);
}

J_state_machine_t *JD_spectrum_pro_passthrough_cleanup_on_error(void) {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kPassthroughCleanup);
}

namespace {

using spectrum_pro::kAnswerMs;
using spectrum_pro::kResendMs;
using spectrum_pro::kResends;
constexpr size_t kLines = 4;

using jd::dev_of;

// Sends a PIN pad command as it stands (no length field).
void send_raw(JD_dev_t *dev, const std::string &hex) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    JD_spectrum_pro_sent(dev, nullptr);
    JD_spectrum_pro_owe_answer(dev, kAnswerMs);
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kAnswerMs);
}

// An ACK answer of the passthrough request with its header, or an error
// recorded; the machine goes on either way.
int passthrough_receive(JD_dev_t *dev, const char *label) {
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    // A key typed on the PIN pad while the request was on its way is no
    // answer to it: it is taken aside (a final one still ends listening)
    // and the real answer waited for.
    while (m && (JD_spectrum_pro_note_button(dev, m) ||
                 JD_spectrum_pro_stale_answer(dev, m, 0x72, 0x20))) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT && !JD_spectrum_pro_consume_header(m, 0x72, 0x20))
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed: unexpected/malformed message header", label);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int enable_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return J_SM_DONE;
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Passthrough::EnableReceive),
                                                    "724620", "01", kResends, kResendMs, kAnswerMs);
}

int enable_receive(void *data, uint64_t *) {
    return passthrough_receive(dev_of(data), "enable_passthrough");
}

int disable_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next,
                                                    id(Passthrough::DisableReceive), "724620", "00",
                                                    kResends, kResendMs, kAnswerMs);
}

int disable_receive(void *data, uint64_t *) {
    return passthrough_receive(dev_of(data), "disable_passthrough");
}

int display_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_SP_KEY_LINE_INDEX);
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev)) {
        JD_messaging_idtech_set_max_resends(d->messenger, kResends);
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    }
    return J_SM_NEXT;
}

int display_line(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t index = dev->params->get_uint(JD_SP_KEY_LINE_INDEX, 0);
    if (index >= kLines) {
        *next = id(Display::End);
        return J_SM_NEXT;
    }
    const char *line = dev->params->get_str(JD_SP_KEY_LINE1 + index);
    std::string text = line ? line : " ";
    JD_dev_log(dev, JD_LOG_DEBUG, "displaying line %llu: '%s'",
               static_cast<unsigned long long>(index), text.c_str());
    unsigned char n = static_cast<unsigned char>(index);
    std::string hex =
        "8A4626" + J_hex_encode(&n, 1) +
        J_hex_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    send_raw(dev, hex);
    dev->params->remove(JD_SP_KEY_LINE_INDEX);
    dev->params->insert_uint(JD_SP_KEY_LINE_INDEX, index + 1);
    *next = id(Display::LineAck);
    return J_SM_NEXT;
}

// A bare ACK (or a NAK) of a PIN pad command.
int pinpad_ack(JD_dev_t *dev, const char *label, uint64_t *next, uint64_t on_ack) {
    int r = JD_spectrum_pro_receive_pinpad_ack(dev, label, kAnswerMs);
    if (r == J_SM_NEXT && on_ack != J_SM_NO_ID)
        *next = on_ack;
    return r;
}

int display_ack(void *data, uint64_t *next) {
    return pinpad_ack(dev_of(data), "receive_display", next, id(Display::Line));
}

int or_off(int r, uint64_t *next) {
    return JD_spectrum_pro_or_off(r, next);
}

int display_ack_own(void *data, uint64_t *next) {
    return or_off(display_ack(data, next), next);
}

int clear_receive_own(void *data, uint64_t *next) {
    return or_off(clear_receive(data, next), next);
}

int display_end(void *data, uint64_t *) {
    dev_of(data)->params->remove(JD_SP_KEY_LINE_INDEX);
    return J_SM_NEXT;
}

int clear_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev)) {
        JD_messaging_idtech_set_max_resends(d->messenger, kResends);
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    }
    send_raw(dev, "8A4601FF");
    *next = id(Clear::Receive);
    return J_SM_NEXT;
}

int clear_receive(void *data, uint64_t *next) {
    int r = pinpad_ack(dev_of(data), "clear_display", next, J_SM_NO_ID);
    if (r == J_SM_NEXT)
        *next = JD_SP_STATE_OFF;  // the in-passthrough form has no such state: it ends
    return r;
}

int status_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Status::Receive), "764625",
                                                 "");
}

int status_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Key-press reports in front of the answer are taken and logged.
    J_parser_t *m = nullptr;
    while ((m = JD_spectrum_pro_next_answer(dev, "reader_status", kAnswerMs))) {
        if (!JD_spectrum_pro_note_button(dev, m) &&
            !JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x25))
            break;
        J_parser_destroy(m);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "reader_status", d ? d->messenger : nullptr);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    const char *why = nullptr;
    if (r == J_SM_NEXT && !JD_spectrum_pro_parse_reader_status(dev, m, &why))
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "reader_status failed: %s", why);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

}  // namespace

int JD_spectrum_pro_receive_pinpad_ack(JD_dev_t *dev, const char *label, int64_t timeout_ms) {
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, timeout_ms);
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0, 0, true)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, timeout_ms);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    J_parser_destroy(m);
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

J_parser_t *JD_spectrum_pro_next_answer(JD_dev_t *dev, const char *label, int64_t timeout_ms) {
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        std::vector<uint64_t> tags;
        std::vector<std::string> lines;
        int kind = JD_spectrum_pro_check_for_output_message(m, dev, label, &tags, &lines);
        if (kind == JD_SP_NOT_OUTPUT_MESSAGE) {
            if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
                d && JD_spectrum_pro_button_from_peek(m) == JD_SP_BUTTON_NONE)
                d->owed.owed = false;
            return m;
        }
        J_parser_destroy(m);
        if (kind != JD_SP_BAD_OUTPUT_MESSAGE && timeout_ms > 0 && dev->timeout_timer)
            J_event_timer_start(dev->timeout_timer, timeout_ms);
    }
    return nullptr;
}

int JD_spectrum_pro_guard(void *, uint64_t *) {
    return J_SM_NEXT;
}

int JD_spectrum_pro_or_off(int status, uint64_t *next) {
    if (status != J_SM_ERROR)
        return status;
    *next = JD_SP_STATE_OFF_AFTER_FAILURE;
    return J_SM_NEXT;
}

int JD_spectrum_pro_passthrough_enabled(void *, int sub_status, uint64_t *next) {
    return JD_spectrum_pro_or_off(sub_status == J_SM_ERROR ? J_SM_ERROR : J_SM_NEXT, next);
}

int JD_spectrum_pro_passthrough_switched_off(void *, int sub_status, uint64_t *next) {
    *next = J_SM_NO_ID - 1;  // no such state: the machine ends done
    return sub_status == J_SM_ERROR ? J_SM_ERROR : J_SM_NEXT;
}

int JD_spectrum_pro_passthrough_failed(void *, int, uint64_t *) {
    return J_SM_ERROR;
}
