// Reset: the terminal leaves whatever it was doing and shows its idle
// screen (close, payment start cancel, an empty display text, and a step of
// other flows). Clear screen: the same without leaving the application.
#include "xpi/xpi_flows.h"

namespace {

enum class Reset : uint64_t { Send = 1, SendAck, Query, QueryAck };
int reset_send(void *data, uint64_t *);
int ack(void *data, uint64_t *);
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

constexpr int64_t kResponseMs = 5000;

int reset_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    // Whatever the terminal still owed the operation being ended is not
    // this one's answer.
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S00211", kResponseMs);
}

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

int query_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S01", kResponseMs);
}

int clear_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S002", kResponseMs);
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_reset(void) {
    return J_state_machine_from_table(0, "Reset", J_SM_FLAG_DEFAULT, kReset);
}

J_state_machine_t *JD_dev_xpi_flow_clear_screen(void) {
    return J_state_machine_from_table(0, "Clear screen", J_SM_FLAG_DEFAULT, kClear);
}
