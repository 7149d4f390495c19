// Reboot, close and set date and time of a TCPX terminal. The reboot only
// asks for the restart; the device library's reboot handling waits for the
// line to drop, reconnects and runs the open after reboot. The close leaves
// the terminal as an idle terminal should be: VEGA session closed, no card
// in the reader, a blank display and the logo bitmap (when it has one).
#include <ctime>

#include "jdevices/jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::id;

enum class Reboot : uint64_t { Display = 1, Ask, Answer };
enum class Close : uint64_t { Session = 1, RemoveCard, Clear, Logo };
enum class DateTime : uint64_t { Ask = 1, Answer };

bool reboot_text_pre(void *, int *, uint64_t *);
int reboot_ask(void *, uint64_t *);
int reboot_answer(void *, uint64_t *);
bool session_pre(void *, int *, uint64_t *);
bool logo_pre(void *, int *, uint64_t *);
int datetime_ask(void *, uint64_t *);
int datetime_answer(void *, uint64_t *);

// clang-format off
const J_state_row kReboot[] = {
    {.id = id(Reboot::Display), .status_number = 1, .descr = "Displaying reboot message",
     .sub = JD_tcpx_flow_display_message, .pre = reboot_text_pre},
    {.id = id(Reboot::Ask), .status_number = 2, .descr = "Requesting device reboot",
     .fn = reboot_ask},
    {.id = id(Reboot::Answer), .status_number = 3,
     .descr = "Receiving reboot ack, about to go down", .fn = reboot_answer},
};
// clang-format on

// clang-format off
const J_state_row kClose[] = {
    {.id = id(Close::Session), .status_number = 1, .descr = "closing session",
     .sub = JD_tcpx_flow_session_close, .pre = session_pre},
    {.id = id(Close::RemoveCard), .status_number = 2, .descr = "remove card",
     .sub = JD_tcpx_flow_remove_card},
    {.id = id(Close::Clear), .status_number = 3, .descr = "clear screen",
     .sub = JD_tcpx_flow_clear_screen},
    {.id = id(Close::Logo), .status_number = 4,
     .descr = "displaying logo image from file (if loaded)", .sub = JD_tcpx_flow_display_image,
     .pre = logo_pre},
};
// clang-format on

// clang-format off
const J_state_row kDateTime[] = {
    {.id = id(DateTime::Ask), .status_number = 1, .descr = "Setting date and time",
     .fn = datetime_ask},
    {.id = id(DateTime::Answer), .status_number = 2,
     .descr = "Checking result of set date/time request", .fn = datetime_answer},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_tcpx_flow_reboot(void) {
    return J_state_machine_from_table(0, "reboot", J_SM_FLAG_DEFAULT, kReboot);
}

J_state_machine_t *JD_tcpx_flow_close(void) {
    return J_state_machine_from_table(0, "close", J_SM_FLAG_DEFAULT, kClose);
}

J_state_machine_t *JD_tcpx_flow_set_datetime(void) {
    return J_state_machine_from_table(0, "set date and time", J_SM_FLAG_DEFAULT, kDateTime);
}

namespace {

constexpr uint64_t kRebootingPrompt = 59;

bool reboot_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = JD_msg_to_string_dev(dev, kRebootingPrompt);
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, text ? text : "");
    return true;
}

int reboot_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "ER", "", JD_TCPX_REQUEST_MS);
}

// The last step of a request answered by its own id and status '0'.
int status_ok(JD_dev_t *dev, const char *operation, const char *want, const char *failure) {
    int rc = JD_tcpx_step_reply_ok(dev, operation, want, failure);
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

int reboot_answer(void *data, uint64_t *) {
    return status_ok(dev_of(data), "reboot", "ER", "reboot failed");
}

bool session_pre(void *data, int *, uint64_t *) {
    JD_messaging_clear_pending_messages(dev_of(data));
    return true;
}

bool logo_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_TCPX_KEY_BITMAP);
    dev->params->insert_uint(JD_TCPX_KEY_BITMAP, 0);
    return true;
}

int datetime_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    time_t when = (time_t)dev->params->get_int(JD_TCPX_KEY_DATETIME);
    struct tm tm;
    if (when == 0 || !localtime_r(&when, &tm)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "timestamp is invalid");
        return J_SM_ERROR;
    }
    char text[32];
    snprintf(text, sizeof text, "1%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return JD_tcpx_step_request(dev, "6T", text, JD_TCPX_REQUEST_MS);
}

int datetime_answer(void *data, uint64_t *) {
    return status_ok(dev_of(data), "set date/time", "6T", "set date/time failed");
}

}  // namespace
