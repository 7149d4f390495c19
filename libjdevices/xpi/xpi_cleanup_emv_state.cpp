// The cleanup "EMV state cleanup", attached to the first state of the EMV
// start, continue and complete machines: when one of them fails, is
// cancelled or times out (and at the normal end of the complete), the
// transaction is forgotten and the terminal's screen cleared. A chip step
// that failed by itself (card removed, ICC failure, a refused script) must
// not leave its card tags for the next operation nor its prompt on the
// screen.
#include "xpi/xpi_flows.h"

namespace {

enum class EmvCleanup : uint64_t { Forget = 1, Clear };
int forget(void *data, uint64_t *);
// clang-format off
const J_state_row kCleanup[] = {
    {.id = xpi::id(EmvCleanup::Forget), .descr = "Cleanup", .fn = forget},
    {.id = xpi::id(EmvCleanup::Clear), .descr = "Clearing display",
     .sub = JD_dev_xpi_flow_clear_screen},
};
// clang-format on

int forget(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::stop(dev);
    dev->params->remove(JD_XPI_KEY_EMV_CLESS);
    dev->params->remove(JD_XPI_KEY_EMV_TAGS);
    dev->params->remove(JD_XPI_KEY_HOST_TLV);
    // The transaction type is the last of the context the operation-done
    // slot keeps: an ended transaction leaves nothing for the next one.
    dev->params->remove(JD_XPI_KEY_TRANTYPE);
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_cleanup_emv_state(void) {
    return J_state_machine_cleanup_from_table(
        0, "EMV state cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCleanup);
}
