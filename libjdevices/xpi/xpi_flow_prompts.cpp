// Select amount: a tip percentage or a cashback amount chosen from a list,
// or keyed in when "other" is chosen (or nothing else is offered).
#include <cstdlib>
#include <string>

#include "jd_strings.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Amount : uint64_t { Setup = 1, Choose, Other };
int setup(void *data, uint64_t *next);
int choose_post(void *data, int sub, uint64_t *next);
bool other_pre(void *data, int *, uint64_t *);
int other_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kAmount[] = {
    {.id = xpi::id(Amount::Setup), .descr = "Setting up request", .fn = setup},
    {.id = xpi::id(Amount::Choose), .descr = "Requesting selection",
     .sub = JD_dev_xpi_flow_select_from_list, .post = choose_post},
    {.id = xpi::id(Amount::Other), .descr = "Requesting other amount",
     .sub = JD_dev_xpi_flow_request_input, .pre = other_pre, .post = other_post},
};
// clang-format on

constexpr uint64_t kTip = 1;
constexpr size_t kMaxChoices = 3;
const char kOtherValue[] = "Other";

bool is_tip(JD_dev_t *dev) {
    return dev->params->get_uint(JD_XPI_KEY_SELECT_TYPE) == kTip;
}
const char *result_name(JD_dev_t *dev) {
    return is_tip(dev) ? "percent" : "amount";
}
void kvs_free(void *p) {
    J_kvs_destroy((J_kvs_t *)p);
}

int invalid(JD_dev_t *dev) {
    JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE, "No amounts specified");
    return J_SM_ERROR;
}

int setup(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    bool other = dev->params->get_bool(JD_XPI_KEY_OTHER_ALLOWED);
    size_t count = dev->params->count(JD_XPI_KEY_AMOUNTS);
    if (count == 0)
        return other ? xpi::go(next, Amount::Other) : invalid(dev);
    const char *title =
        JD_msg_to_string_dev(dev, is_tip(dev) ? JD_MSG_TIP_PERCENT : JD_MSG_CASHBACK_AMOUNT);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, title ? title : "");
    dev->params->remove(JD_XPI_KEY_RESULT_NAME);
    dev->params->insert_str(JD_XPI_KEY_RESULT_NAME, result_name(dev));
    J_kvs_t *list = J_kvs_create(0);
    for (size_t i = 0; i < count && J_kvs_count(list) < kMaxChoices; i++) {
        uint64_t a = dev->params->get(JD_XPI_KEY_AMOUNTS, i)->u;
        if (a == 0)
            continue;
        std::string text = std::to_string(a);
        J_kvs_set(list, text.c_str(), text.c_str());
    }
    if (J_kvs_count(list) == 0) {
        J_kvs_destroy(list);
        return other ? xpi::go(next, Amount::Other) : invalid(dev);
    }
    if (other) {
        const char *label = JD_msg_to_string_dev(dev, JD_MSG_OTHER);
        J_kvs_set(list, label ? label : "OTHER", kOtherValue);
    }
    dev->params->remove(JD_XPI_KEY_LIST);
    dev->params->insert_obj(JD_XPI_KEY_LIST, list, kvs_free);
    return J_SM_NEXT;
}

int choose_post(void *data, int sub, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (sub != J_SM_DONE)
        return J_SM_ERROR;
    const char *name = result_name(dev);
    const char *chosen = dev->kvs ? J_kvs_get(dev->kvs, name) : nullptr;
    std::string value = chosen ? chosen : "";
    if (!value.empty() && (value[0] == 'o' || value[0] == 'O')) {
        J_kvs_remove(dev->kvs, name);
        return xpi::go(next, Amount::Other);
    }
    if (is_tip(dev))
        return J_SM_DONE;
    // Cashback choices are whole currency units; the result is in hundredths.
    xpi::set_kvs(dev, "amount", std::to_string(strtoull(value.c_str(), nullptr, 10) * 100));
    return J_SM_DONE;
}

bool other_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *prompt =
        JD_msg_to_string_dev(dev, is_tip(dev) ? JD_MSG_TIP_AMOUNT : JD_MSG_CASHBACK_AMOUNT);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, prompt ? prompt : "");
    dev->params->remove(JD_XPI_KEY_RESULT_NAME);
    dev->params->insert_str(JD_XPI_KEY_RESULT_NAME, "amount");
    // Nothing entered is an amount of 0.
    dev->params->remove(JD_XPI_KEY_EMPTY_ENTRY);
    dev->params->insert_bool(JD_XPI_KEY_EMPTY_ENTRY, true);
    return true;
}

int other_post(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (sub != J_SM_DONE)
        return J_SM_ERROR;
    const char *entered = dev->kvs ? J_kvs_get(dev->kvs, "amount") : nullptr;
    uint64_t whole = entered ? strtoull(entered, nullptr, 10) : 0;
    xpi::set_kvs(dev, "amount", std::to_string(whole * 100));
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_select_amount(void) {
    return J_state_machine_from_table(0, "Select amount", J_SM_FLAG_DEFAULT, kAmount);
}
