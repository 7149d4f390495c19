// Display string: a message on the terminal's four lines of sixteen.
#include "xpi/xpi_flows.h"

namespace {

enum class Display : uint64_t { Send = 1, SendAck };
int display_send(void *data, uint64_t *);
int ack(void *data, uint64_t *);
// clang-format off
const J_state_row kDisplay[] = {
    {.id = xpi::id(Display::Send), .descr = "Sending request", .fn = display_send},
    {.id = xpi::id(Display::SendAck), .descr = "Waiting for response", .fn = ack},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;
// The terminal keeps the message up until the next command.
const char kForever[] = "99999";

int display_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = dev->params->get_str(JD_XPI_KEY_TEXT);
    std::string body = JD_xpi_display_layout(text ? text : "", 4, 16, false) + kForever;
    dev->params->remove(JD_XPI_KEY_TEXT);
    return xpi::send_armed(dev, "S14", kResponseMs, body);
}

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_display_string(void) {
    return J_state_machine_from_table(0, "Display string", J_SM_FLAG_DEFAULT, kDisplay);
}
