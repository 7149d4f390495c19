// RBA machines that check on the terminal and bring it into a known state.
//
// Heartbeat: the IP server asks a connected terminal for its status every
// so often; a terminal that does not answer within a second is taken for
// gone.
#include "rba/rba_flows.h"
#include "rba/rba_internal.h"

namespace {

constexpr int64_t kHeartbeatMs = 1000;

enum : uint64_t { HB_SEND = 1, HB_WAIT = 2 };

int hb_send(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    JD_dev_rba_send(dev, "11.");
    JD_dev_rba_arm_timer(dev, kHeartbeatMs);
    return J_SM_NEXT;
}

int hb_wait(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    J_parser_t *m = JD_dev_rba_get_response(dev, JD_RBA_MSG_STATUS, nullptr);
    if (!m)
        return J_SM_WAIT;
    J_parser_destroy(m);
    JD_dev_rba_stop_timer(dev);
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_heartbeat(void) {
    J_state_machine_t *m = J_state_machine_create(0, "Heartbeat", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, HB_SEND, 0, "Sending status", hb_send, nullptr);
    J_state_machine_insert_state(m, HB_WAIT, 0, "Waiting for status response", hb_wait, nullptr);
    return m;
}
