// Request input: a prompt, then a free entry ("Z50"); what was entered
// goes under the result name of key 20.
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Input : uint64_t { Display = 1, Send, Answer };
int input_send(void *data, uint64_t *);
int input_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kInput[] = {
    {.id = xpi::id(Input::Display), .descr = "Display message",
     .sub = JD_dev_xpi_flow_display_string, .post = xpi::pass_on},
    {.id = xpi::id(Input::Send), .descr = "Sending request", .fn = input_send},
    {.id = xpi::id(Input::Answer), .descr = "Processing response", .fn = input_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;
// Entry type 1, at most 255 characters, time limit 15; FS; echo on.
const char kEntryFields[] =
    "125515\x1c"
    "1";

int input_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "Z50", kResponseMs, kEntryFields);
}

int input_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m(JD_dev_xpi_take_plain(dev));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    std::string entered;
    JD_xpi_outcome o = JD_xpi_parse_entry(m.view(), &entered);
    // An empty entry is no value: the operation fails rather than answer
    // success with nothing under its result name, unless its caller reads
    // nothing as a value of its own.
    if (o.ok() && entered.empty() && !dev->params->get_bool(JD_XPI_KEY_EMPTY_ENTRY))
        o = JD_xpi_fail(JD_RESULT_GENERICFAIL, "No data entered");
    if (!o.ok())
        return xpi::finish(dev, o);
    const char *name = dev->params->get_str(JD_XPI_KEY_RESULT_NAME);
    xpi::set_kvs(dev, name && *name ? name : "input", entered);
    J_wipe_clear(entered);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_request_input(void) {
    return J_state_machine_from_table(0, "Input request", J_SM_FLAG_DEFAULT, kInput);
}
