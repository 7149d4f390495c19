// Select from list: a title and up to four labels; the chosen entry's value
// goes under the result name of key 20 ("sel" when none is given).
#include "xpi/xpi_flows.h"

namespace {

// Offers the entries of a key/value list on the terminal and stores the value of the one chosen.
// The send step builds the "S13" body from the title and the list's keys; the answer step turns
// the returned index back into a list position. Both steps read the list from the params, so it
// must stay there, in the same order, until the answer is handled.
enum class List : uint64_t { Send = 1, Answer };
int list_send(void *data, uint64_t *);
int list_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kList[] = {
    {.id = xpi::id(List::Send), .descr = "Sending request", .fn = list_send},
    {.id = xpi::id(List::Answer), .descr = "Processing response", .fn = list_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;
constexpr size_t kLabelWidth = 9, kMaxLabels = 4, kMinLabels = 3;

// The list is borrowed from the params; nothing here frees it.
const J_kvs_t *list_of(JD_dev_t *dev) {
    return (const J_kvs_t *)dev->params->get_obj(JD_XPI_KEY_LIST);
}

int list_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const J_kvs_t *list = list_of(dev);
    // Refusing an empty list also protects the answer step, where count - 1 would wrap around at
    // zero.
    if (!list || J_kvs_count(list) == 0) {
        JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE, "No items to show in list");
        return J_SM_ERROR;
    }
    const char *title = dev->params->get_str(JD_XPI_KEY_TEXT);
    std::string body = JD_xpi_display_layout(title ? title : "", 2, kLabelWidth, false);
    size_t labels = 0;
    for (; labels < J_kvs_count(list) && labels < kMaxLabels; labels++) {
        // Cut before the check, so only the nine bytes actually sent are validated: "Contactless"
        // goes out as "Contactle". Keys that look alike once cut still work, since the answer is
        // matched by index.
        std::string label = std::string(J_kvs_key_at(list, labels)).substr(0, kLabelWidth);
        if (JD_dev_xpi_check_text(dev, "list label", label) != JD_RESULT_SUCCESS) {
            JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE, "Invalid list label");
            return J_SM_ERROR;
        }
        body += label;
        body += (char)JD_XPI_FS;
    }
    // Pads to three label fields: two labels get one more FS, four get none.
    for (; labels < kMinLabels; labels++) body += (char)JD_XPI_FS;
    return xpi::send_armed(dev, "S13", kResponseMs, body);
}

int list_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m(JD_dev_xpi_take_plain(dev));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    int index = -1;
    bool again = false;
    JD_xpi_outcome o = JD_xpi_parse_list(m.view(), &index, &again);
    if (!o.ok())
        return xpi::finish(dev, o);
    if (again)
        return xpi::go(next, List::Send);
    const J_kvs_t *list = list_of(dev);
    size_t count = J_kvs_count(list);
    // An index past the end falls back to the last entry: 3 with two entries picks 1.
    size_t pick = (size_t)index < count ? (size_t)index : count - 1;
    const char *name = dev->params->get_str(JD_XPI_KEY_RESULT_NAME);
    xpi::set_kvs(dev, name && *name ? name : "sel", J_kvs_value_at(list, pick));
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_select_from_list(void) {
    return J_state_machine_from_table(0, "Select list", J_SM_FLAG_DEFAULT, kList);
}
