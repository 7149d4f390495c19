// Reboot: say so on the screen, give the cardholder a moment to read it,
// then restart the terminal. The engine owns what follows: it waits for
// the terminal to drop the line, reconnects and runs the open after reboot.
#include "jd_strings.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Reboot : uint64_t { Display = 1, Delay, Send, SendAck };
bool display_pre(void *data, int *, uint64_t *);
int always_next(void *, int, uint64_t *);
int delay(void *data, uint64_t *);
int reboot_send(void *data, uint64_t *);
int ack(void *data, uint64_t *);
// clang-format off
const J_state_row kReboot[] = {
    {.id = xpi::id(Reboot::Display), .descr = "Display message",
     .sub = JD_dev_xpi_flow_display_string, .pre = display_pre, .post = always_next},
    {.id = xpi::id(Reboot::Delay), .descr = "Delay", .fn = delay},
    {.id = xpi::id(Reboot::Send), .descr = "Sending reboot", .fn = reboot_send},
    {.id = xpi::id(Reboot::SendAck), .descr = "Waiting for reset response", .fn = ack},
};
// clang-format on

constexpr int64_t kResponseMs = 5000;
constexpr uint64_t kDisplayMs = 2000;

bool display_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_REBOOTING);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, text ? text : "");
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

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_reboot(void) {
    return J_state_machine_from_table(0, "Reboot", J_SM_FLAG_DEFAULT, kReboot);
}
