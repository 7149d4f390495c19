// Open: cancel whatever the terminal is doing, set and show the idle
// prompt, then learn what the terminal is. Open after a reboot only brings
// the idle screen back: the reboot's own operation already knows the
// terminal.
#include <string>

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
     .sub = JD_dev_xpi_flow_deviceinfo, .post = xpi::pass_on},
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

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kRebootStatusMs = 1000;

}  // namespace

// The idle message the terminal shows: configuration field 5, at most 16
// characters; empty when not set.
std::string JD_dev_xpi_idle_message(JD_dev_t *dev) {
    const char *idle =
        dev && dev->ld ? JD_load_get_configfield(dev->ld, JD_LOAD_CONFIG_IDLE_MESSAGE) : nullptr;
    return idle ? std::string(idle).substr(0, 16) : std::string();
}

namespace {

int cancel_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S00200", kResponseMs);
}

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

int idle_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return xpi::send_armed(dev, "Z8", kResponseMs, JD_dev_xpi_idle_message(dev));
}

int show_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S01", kResponseMs);
}

int status_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S01", kRebootStatusMs);
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_open(void) {
    return J_state_machine_from_table(0, "Device open", J_SM_FLAG_DEFAULT, kOpen);
}

J_state_machine_t *JD_dev_xpi_flow_open_reboot(void) {
    return J_state_machine_from_table(0, "Device open - reboot", J_SM_FLAG_DEFAULT, kOpenReboot);
}
