// Confirm: a yes/no question; the answer goes under "confirmed".
#include "xpi/xpi_flows.h"

namespace {

enum class Confirm : uint64_t { Send = 2, Answer = 3 };
int confirm_send(void *data, uint64_t *);
int confirm_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kConfirm[] = {
    {.id = xpi::id(Confirm::Send), .descr = "Sending request", .fn = confirm_send},
    {.id = xpi::id(Confirm::Answer), .descr = "Processing response", .fn = confirm_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 600000;

int confirm_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = dev->params->get_str(JD_XPI_KEY_TEXT);
    // A missing text is laid out as an empty one, because the layout cannot be given a null
    // pointer.
    return xpi::send_armed(dev, "S11", kResponseMs,
                           JD_xpi_display_layout(text ? text : "", 4, 16, false));
}

int confirm_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m(JD_dev_xpi_take_plain(dev));
    // The timer stays armed while no message has come, so a silent terminal still times out.
    if (!m)
        return J_SM_WAIT;
    // Stopped before parsing, so that the error return below does not leave the timer running.
    xpi::stop(dev);
    bool yes = false;
    JD_xpi_outcome o = JD_xpi_parse_confirm(m.view(), &yes);
    if (!o.ok())
        return xpi::finish(dev, o);
    // "no" is an answer like "yes" and also ends in J_SM_DONE. Nothing is set when the reply does
    // not parse.
    xpi::set_kvs(dev, "confirmed", yes ? "yes" : "no");
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_confirm(void) {
    return J_state_machine_from_table(0, "Confirm", J_SM_FLAG_DEFAULT, kConfirm);
}
