// What the terminal asks the cardholder: PIN, confirm, free input, a
// choice from a list, an amount, and a message on the display.
//
// PIN: the encrypted PIN entry ("Z62") for DUKPT and master/session keys,
// or the card's security code keyed in the clear as a free entry. The
// security code is card data: the connection's byte trace is kept quiet
// while it is asked for (the operation-done slot turns it back on), and
// it reaches the caller only in the result, whose dump masks "pin".
//
// Confirm: a yes/no question; the answer goes under "confirmed".
//
// Request input: a prompt, then a free entry ("Z50"); what was entered
// goes under the result name of key 20.
//
// Select from list: a title and up to four labels; the chosen entry's value
// goes under the result name of key 20 ("sel" when none is given).
//
// Select amount: a tip percentage or a cashback amount chosen from a list,
// or keyed in when "other" is chosen (or nothing else is offered).
//
// Display string: a message on the terminal's four lines of sixteen.
//
// The prompts that wait for the cardholder (PIN, confirm, list, entry) carry
// the "Cancel" cleanup of the card requests: a cancelled or timed-out prompt
// is taken down on the terminal, and its answer, should it come late, is
// taken there and not by the next operation.
#include <cstdlib>
#include <string>

#include "jdevices/jd_strings.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Pin : uint64_t { Type = 1, Encrypted, Clear };
int pin_type(void *data, uint64_t *next);
bool clear_pre(void *data, int *, uint64_t *);
int done_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kPin[] = {
    {.id = xpi::id(Pin::Type), .descr = "Determining PIN type", .fn = pin_type},
    {.id = xpi::id(Pin::Encrypted), .descr = "Encrypted PIN", .sub = JD_xpi_flow_pin_enc,
     .post = done_post},
    {.id = xpi::id(Pin::Clear), .descr = "Unencrypted PIN", .sub = JD_xpi_flow_request_input,
     .pre = clear_pre, .post = done_post},
};
// clang-format on

enum class PinEnc : uint64_t { Send = 1, Answer };
int enc_send(void *data, uint64_t *);
int enc_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kPinEnc[] = {
    {.id = xpi::id(PinEnc::Send), .descr = "Sending request", .fn = enc_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(PinEnc::Answer), .descr = "Processing response", .fn = enc_answer},
};
// clang-format on

enum class Confirm : uint64_t { Send = 2, Answer = 3 };
int confirm_send(void *data, uint64_t *);
int confirm_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kConfirm[] = {
    {.id = xpi::id(Confirm::Send), .descr = "Sending request", .fn = confirm_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(Confirm::Answer), .descr = "Processing response", .fn = confirm_answer},
};
// clang-format on

enum class Input : uint64_t { Display = 1, Send, Answer };
int input_send(void *data, uint64_t *);
int input_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kInput[] = {
    {.id = xpi::id(Input::Display), .descr = "Display message",
     .sub = JD_xpi_flow_display_string, .post = xpi::pass_on},
    {.id = xpi::id(Input::Send), .descr = "Sending request", .fn = input_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(Input::Answer), .descr = "Processing response", .fn = input_answer},
};
// clang-format on

enum class List : uint64_t { Send = 1, Answer };
int list_send(void *data, uint64_t *);
int list_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kList[] = {
    {.id = xpi::id(List::Send), .descr = "Sending request", .fn = list_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(List::Answer), .descr = "Processing response", .fn = list_answer},
};
// clang-format on

enum class Amount : uint64_t { Setup = 1, Choose, Other };
int setup(void *data, uint64_t *next);
int choose_post(void *data, int sub, uint64_t *next);
bool other_pre(void *data, int *, uint64_t *);
int other_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kAmount[] = {
    {.id = xpi::id(Amount::Setup), .descr = "Setting up request", .fn = setup},
    {.id = xpi::id(Amount::Choose), .descr = "Requesting selection",
     .sub = JD_xpi_flow_select_from_list, .post = choose_post},
    {.id = xpi::id(Amount::Other), .descr = "Requesting other amount",
     .sub = JD_xpi_flow_request_input, .pre = other_pre, .post = other_post},
};
// clang-format on

enum class Display : uint64_t { Send = 1, SendAck };
int display_send(void *data, uint64_t *);
int ack(void *data, uint64_t *);
// clang-format off
const J_state_row kDisplay[] = {
    {.id = xpi::id(Display::Send), .descr = "Sending request", .fn = display_send},
    {.id = xpi::id(Display::SendAck), .descr = "Waiting for response", .fn = ack},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_xpi_flow_pin(void) {
    return xpi::machine("PIN", kPin);
}

J_state_machine_t *JD_xpi_flow_pin_enc(void) {
    return xpi::machine("PIN - encrypted", kPinEnc);
}

J_state_machine_t *JD_xpi_flow_confirm(void) {
    return xpi::machine("Confirm", kConfirm);
}

J_state_machine_t *JD_xpi_flow_request_input(void) {
    return xpi::machine("Input request", kInput);
}

J_state_machine_t *JD_xpi_flow_select_from_list(void) {
    return xpi::machine("Select list", kList);
}

J_state_machine_t *JD_xpi_flow_select_amount(void) {
    return xpi::machine("Select amount", kAmount);
}

J_state_machine_t *JD_xpi_flow_display_string(void) {
    return xpi::machine("Display string", kDisplay);
}

namespace {

// A prompt waits for the cardholder; a question may stay up for longer.
constexpr int64_t kResponseMs = 150000;
constexpr int64_t kConfirmMs = 600000;
enum : uint64_t { kNoType = 0, kDukpt = 1, kMasterSession = 2, kSecurityCode = 3 };
// Entry type 1, at most 255 characters, time limit 15; FS; echo on.
const char kEntryFields[] =
    "125515\x1c"
    "1";
constexpr size_t kLabelWidth = 9, kMaxLabels = 4, kMinLabels = 3;
constexpr uint64_t kTip = 1;
constexpr size_t kMaxChoices = 3;
const char kOtherValue[] = "Other";
// The terminal keeps the message up until the next command.
const char kForever[] = "99999";

// --- PIN ---------------------------------------------------------------------------

int pin_type(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    uint64_t type = dev->params->get_uint(JD_XPI_KEY_PIN_TYPE);
    if (type == kNoType) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return J_SM_ERROR;
    }
    if (type == kSecurityCode)
        return xpi::go(next, Pin::Clear);
    const char *account = dev->params->get_str(JD_XPI_KEY_ACCOUNT);
    if ((type == kDukpt || type == kMasterSession) && (!account || !*account)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Account required for this pin type");
        return J_SM_ERROR;
    }
    return xpi::go(next, Pin::Encrypted);
}

bool clear_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::set_prompt(dev, JD_msg_to_string_dev(dev, JD_MSG_ENTER_PIN_AND_OK), "pin");
    xpi::quiet_trace(dev);
    return true;
}

int done_post(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

int enc_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *account = dev->params->get_str(JD_XPI_KEY_ACCOUNT);
    const char *enter = JD_msg_to_string_dev(dev, JD_MSG_ENTER_PIN_AND_OK);
    const char *wait = JD_msg_to_string_dev(dev, JD_MSG_PLEASE_WAIT);
    const char fs = (char)JD_XPI_FS;
    std::string body = std::string(".") + (account ? account : "") + fs + "0412" + "N" +
                       (enter ? enter : "") + fs + fs + (wait ? wait : "");
    xpi::drain_before_wait(dev);
    int rc = xpi::send_armed(dev, "Z62", kResponseMs, body);
    J_wipe_clear(body);
    return rc;
}

int enc_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
    std::string ksn, pin;
    JD_xpi_outcome o = JD_xpi_parse_pin(m.view(), &ksn, &pin);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::set_kvs(dev, "ksn", ksn);
    xpi::set_kvs(dev, "pin", pin);
    J_wipe_clear(ksn);
    J_wipe_clear(pin);
    return J_SM_DONE;
}

// --- confirm -----------------------------------------------------------------------

int confirm_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = dev->params->get_str(JD_XPI_KEY_TEXT);
    xpi::drain_before_wait(dev);
    return xpi::send_armed(dev, "S11", kConfirmMs,
                           JD_xpi_display_layout(text ? text : "", 4, 16, false));
}

int confirm_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
    bool yes = false;
    JD_xpi_outcome o = JD_xpi_parse_confirm(m.view(), &yes);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::set_kvs(dev, "confirmed", yes ? "yes" : "no");
    return J_SM_DONE;
}

// --- request input -----------------------------------------------------------------

int input_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "Z50", kResponseMs, kEntryFields);
}

int input_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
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

// --- select from list --------------------------------------------------------------

const J_kvs_t *list_of(JD_dev_t *dev) {
    return (const J_kvs_t *)dev->params->get_obj(JD_XPI_KEY_LIST);
}

int list_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const J_kvs_t *list = list_of(dev);
    if (!list || J_kvs_count(list) == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No items to show in list");
        return J_SM_ERROR;
    }
    const char *title = dev->params->get_str(JD_XPI_KEY_TEXT);
    std::string body = JD_xpi_display_layout(title ? title : "", 2, kLabelWidth, false);
    size_t labels = 0;
    for (; labels < J_kvs_count(list) && labels < kMaxLabels; labels++) {
        std::string label = std::string(J_kvs_key_at(list, labels)).substr(0, kLabelWidth);
        if (JD_xpi_check_text(dev, "list label", label) != JD_RESULT_SUCCESS) {
            JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Invalid list label");
            return J_SM_ERROR;
        }
        body += label;
        body += (char)JD_XPI_FS;
    }
    for (; labels < kMinLabels; labels++) body += (char)JD_XPI_FS;
    xpi::drain_before_wait(dev);
    return xpi::send_armed(dev, "S13", kResponseMs, body);
}

int list_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
    int index = -1;
    bool again = false;
    JD_xpi_outcome o = JD_xpi_parse_list(m.view(), &index, &again);
    if (!o.ok())
        return xpi::finish(dev, o);
    if (again)
        return xpi::go(next, List::Send);
    const J_kvs_t *list = list_of(dev);
    size_t count = J_kvs_count(list);
    size_t pick = (size_t)index < count ? (size_t)index : count - 1;
    const char *name = dev->params->get_str(JD_XPI_KEY_RESULT_NAME);
    xpi::set_kvs(dev, name && *name ? name : "sel", J_kvs_value_at(list, pick));
    return J_SM_DONE;
}

// --- select amount -----------------------------------------------------------------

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
    JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No amounts specified");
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
    xpi::set_prompt(dev, title, result_name(dev));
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
    xpi::set_prompt(dev, prompt, "amount");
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

// --- display string ----------------------------------------------------------------

int display_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *text = dev->params->get_str(JD_XPI_KEY_TEXT);
    std::string body = JD_xpi_display_layout(text ? text : "", 4, 16, false) + kForever;
    dev->params->remove(JD_XPI_KEY_TEXT);
    return xpi::send_armed(dev, "S14", kResponseMs, body);
}

int ack(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

}  // namespace
