// The cleanup "Cancel", attached to the card request states (keyed entry,
// swipe): when the operation is cancelled or times out while the terminal
// waits for a card, tell it to stop and bring the idle screen back. It runs
// when the machine fails too, but then only stops the operation timer: a
// card request that fails by itself ends with its own error and leaves the
// terminal idle already, so nothing is sent.
#include "xpi/xpi_flows.h"

namespace {

enum class Cancel : uint64_t { Check = 1, Send, WaitAck, WaitAnswer, Idle, IdleWait };
int check(void *data, uint64_t *);
int cancel_send(void *data, uint64_t *);
int wait_ack(void *data, uint64_t *next);
int wait_answer(void *data, uint64_t *);
int idle_send(void *data, uint64_t *);
int idle_wait(void *data, uint64_t *);
// clang-format off
const J_state_row kCancel[] = {
    {.id = xpi::id(Cancel::Check), .descr = "Checking if cleanup is necessary", .fn = check},
    {.id = xpi::id(Cancel::Send), .descr = "Sending cancel", .fn = cancel_send},
    {.id = xpi::id(Cancel::WaitAck), .descr = "Waiting for cancel response", .fn = wait_ack},
    {.id = xpi::id(Cancel::WaitAnswer), .descr = "Waiting for cancel response",
     .fn = wait_answer},
    {.id = xpi::id(Cancel::Idle), .descr = "Showing idle message", .fn = idle_send},
    {.id = xpi::id(Cancel::IdleWait), .descr = "Showing idle message", .fn = idle_wait},
};
// clang-format on

constexpr int64_t kResponseMs = 5000;
constexpr uint64_t kIdleMs = 1000;

int check(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::stop(dev);
    return dev->sm_reset_reason == J_SM_RESET_CANCEL ? J_SM_NEXT : J_SM_DONE;
}

int cancel_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S00200", kResponseMs);
}

// The ACK, and the card request's own answer when it came in the same
// read: the next state would wait for it in vain.
int wait_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    int ack = 0;
    J_parser_t *m = JD_messaging_fan_get_message(dev, &ack);
    if (!ack) {
        J_parser_destroy(m);
        return J_SM_WAIT;
    }
    if (!m)
        return J_SM_NEXT;
    J_parser_destroy(m);
    xpi::stop(dev);
    return xpi::go(next, Cancel::Idle);
}

int wait_answer(void *data, uint64_t *) {
    return xpi::drop_next_message(xpi::dev_of(data)) ? J_SM_NEXT : J_SM_WAIT;
}

int idle_send(void *data, uint64_t *) {
    JD_dev_xpi_send(xpi::dev_of(data), "S01");
    return J_SM_NEXT;
}

int idle_wait(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (JD_op_delay(dev, kIdleMs))
        return J_SM_WAIT;
    // An idle screen that was never acknowledged must not hold the link
    // for the next operation.
    if (!JD_messaging_fan_get_ack(dev))
        JD_messaging_set_can_write(dev, 1);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_cleanup_cancel(void) {
    return J_state_machine_cleanup_from_table(
        0, "Cancel", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCancel);
}
