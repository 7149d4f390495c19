// Remove card: ask the cardholder to take the card out and wait until the
// terminal says it is gone.
#include "xpi/xpi_flows.h"

namespace {

enum class Remove : uint64_t { Send = 1, Wait };
int remove_send(void *data, uint64_t *);
int remove_wait(void *data, uint64_t *);
// clang-format off
const J_state_row kRemove[] = {
    {.id = xpi::id(Remove::Send), .descr = "Sending remove card request", .fn = remove_send},
    {.id = xpi::id(Remove::Wait), .descr = "Processing remove card response", .fn = remove_wait},
};
// clang-format on

constexpr int64_t kRemoveMs = 150000;

int remove_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "I02", kRemoveMs);
}

int remove_wait(void *data, uint64_t *) {
    return xpi::drop_next_message(xpi::dev_of(data)) ? J_SM_DONE : J_SM_WAIT;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_remove_card(void) {
    return J_state_machine_from_table(0, "Remove card", J_SM_FLAG_DEFAULT, kRemove);
}
