// The terminal's session: open, reset and reboot.
//
// Open: cancel whatever the terminal is doing, set and show the idle
// prompt, then learn what the terminal is. Open after a reboot only brings
// the idle screen back: the reboot's own operation already knows the
// terminal.
//
// Reset: the terminal leaves whatever it was doing and shows its idle
// screen (close, payment start cancel, an empty display text, and a step of
// other flows). Clear screen: the same without leaving the application.
//
// Reboot: say so on the screen, give the cardholder a moment to read it,
// then restart the terminal. The engine owns what follows: it waits for
// the terminal to drop the line, reconnects and runs the open after reboot.
#include <string>

#include "jdevices/jd_strings.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Open : uint64_t { Cancel = 1, CancelAck, Idle, IdleAck, Show, ShowAck, Info };
int cancel_send(void *data, uint64_t *);
int ack(void *data, uint64_t *);
int idle_send(void *data, uint64_t *);
int show_send(void *data, uint64_t *);
// clang-format off
const J_state_row kOpen[] = {
    {.id = xpi::id(Open::Cancel), .descr = "Canceling outstanding actions",
     .fn = cancel_send},
    {.id = xpi::id(Open::CancelAck), .descr = "Canceling outstanding actions", .fn = ack},
    {.id = xpi::id(Open::Idle), .descr = "Setting idle prompt", .fn = idle_send},
    {.id = xpi::id(Open::IdleAck), .descr = "Setting idle prompt", .fn = ack},
    {.id = xpi::id(Open::Show), .descr = "Showing idle", .fn = show_send},
    {.id = xpi::id(Open::ShowAck), .descr = "Showing idle", .fn = ack},
    {.id = xpi::id(Open::Info), .descr = "Getting device information",
     .sub = JD_xpi_flow_deviceinfo, .post = xpi::pass_on},
};
// clang-format on

enum class OpenReboot : uint64_t { Status = 1, StatusAck };
int status_send(void *data, uint64_t *);
// clang-format off
const J_state_row kOpenReboot[] = {
    {.id = xpi::id(OpenReboot::Status), .descr = "Sending status request", .fn = status_send},
    {.id = xpi::id(OpenReboot::StatusAck), .descr = "Waiting for status response", .fn = ack},
};
// clang-format on

enum class Reset : uint64_t { Send = 1, SendAck, Query, QueryAck };
int reset_send(void *data, uint64_t *);
int query_send(void *data, uint64_t *);
// clang-format off
const J_state_row kReset[] = {
    {.id = xpi::id(Reset::Send), .descr = "Sending reset", .fn = reset_send},
    {.id = xpi::id(Reset::SendAck), .descr = "Processing reset response", .fn = ack},
    {.id = xpi::id(Reset::Query), .descr = "Sending query", .fn = query_send},
    {.id = xpi::id(Reset::QueryAck), .descr = "Processing query response", .fn = ack},
};
// clang-format on

enum class Clear : uint64_t { Send = 1, SendAck };
int clear_send(void *data, uint64_t *);
// clang-format off
const J_state_row kClear[] = {
    {.id = xpi::id(Clear::Send), .descr = "Clearing screen", .fn = clear_send},
    {.id = xpi::id(Clear::SendAck), .descr = "Waiting for response", .fn = ack},
};
// clang-format on

enum class Reboot : uint64_t { Display = 1, Delay, Send, SendAck };
bool display_pre(void *data, int *, uint64_t *);
int always_next(void *, int, uint64_t *);
int delay(void *data, uint64_t *);
int reboot_send(void *data, uint64_t *);
// clang-format off
const J_state_row kReboot[] = {
    {.id = xpi::id(Reboot::Display), .descr = "Display message",
     .sub = JD_xpi_flow_display_string, .pre = display_pre, .post = always_next},
    {.id = xpi::id(Reboot::Delay), .descr = "Delay", .fn = delay},
    {.id = xpi::id(Reboot::Send), .descr = "Sending reboot", .fn = reboot_send},
    {.id = xpi::id(Reboot::SendAck), .descr = "Waiting for reset response", .fn = ack},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_xpi_flow_open(void) {
    return xpi::machine("Device open", kOpen);
}

J_state_machine_t *JD_xpi_flow_open_reboot(void) {
    return xpi::machine("Device open - reboot", kOpenReboot);
}

J_state_machine_t *JD_xpi_flow_reset(void) {
    return xpi::machine("Reset", kReset);
}

J_state_machine_t *JD_xpi_flow_clear_screen(void) {
    return xpi::machine("Clear screen", kClear);
}

J_state_machine_t *JD_xpi_flow_reboot(void) {
    return xpi::machine("Reboot", kReboot);
}

namespace {

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kRebootStatusMs = 1000;
constexpr uint64_t kDisplayMs = 2000;

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

// --- open --------------------------------------------------------------------------

int cancel_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S00200", kResponseMs);
}

int idle_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return xpi::send_armed(dev, "Z8", kResponseMs, JD_xpi_idle_message(dev));
}

int show_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S01", kResponseMs);
}

int status_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S01", kRebootStatusMs);
}

// --- reset, clear screen -----------------------------------------------------------

int reset_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    // Whatever the terminal still owed the operation being ended is not
    // this one's answer.
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S00211", kResponseMs);
}

int query_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S01", kResponseMs);
}

int clear_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S002", kResponseMs);
}

// --- reboot ------------------------------------------------------------------------

bool display_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_REBOOTING);
    xpi::set_text(dev, text ? text : "");
    return true;
}

// A message the terminal did not show is no reason not to restart it.
int always_next(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

int delay(void *data, uint64_t *) {
    return JD_op_delay(xpi::dev_of(data), kDisplayMs) ? J_SM_WAIT : J_SM_NEXT;
}

int reboot_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "M421", kResponseMs);
}

}  // namespace

// The idle message the terminal shows: configuration field 5, at most 16
// characters; empty when not set.
std::string JD_xpi_idle_message(JD_dev_t *dev) {
    const char *idle =
        dev && dev->ld ? JD_load_get_configfield(dev->ld, JD_LOAD_CONFIG_IDLE_MESSAGE) : nullptr;
    return idle ? std::string(idle).substr(0, 16) : std::string();
}
