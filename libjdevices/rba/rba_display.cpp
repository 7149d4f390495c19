// Showing a text on the terminal ("MSG.K3Z" with its prompt line) and
// clearing the screen again, which the terminal does on a reset.
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::id;
using rba::dev_of;

enum class Display : uint64_t { Send = 1, Wait = 2 };
enum class ClearScreen : uint64_t { ClearPole = 1, Reset = 2 };

constexpr int64_t kResponseMs = 5000;

int display_send(void *data, uint64_t *);
int display_wait(void *data, uint64_t *);
// clang-format off
const J_state_row kDisplayString[] = {
    {.id = id(Display::Send), .descr = "Sending request", .fn = display_send},
    {.id = id(Display::Wait), .descr = "Waiting for response", .fn = display_wait},
};
// clang-format on

// clang-format off
const J_state_row kClearScreen[] = {
    {.id = id(ClearScreen::ClearPole), .descr = "Clearing pole display",
     .sub = JD_dev_rba_flow_clear_pole},
    {.id = id(ClearScreen::Reset), .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset_force},
};
// clang-format on

int display_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    std::string msg = "24.MSG.K3Z" + rba::fs() + "TPROMPTLINE1," + (text ? text : "");
    dev->params->remove(JD_RBA_KEY_TEXT);
    return rba::send_armed(dev, msg, kResponseMs);
}

int display_wait(void *data, uint64_t *) {
    return rba::wait_ack(dev_of(data));
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_display_string(void) {
    return J_state_machine_from_table(0, "Display string", J_SM_FLAG_DEFAULT, kDisplayString);
}

J_state_machine_t *JD_dev_rba_flow_clear_screen(void) {
    return J_state_machine_from_table(0, "Clearing screen", J_SM_FLAG_DEFAULT, kClearScreen);
}
