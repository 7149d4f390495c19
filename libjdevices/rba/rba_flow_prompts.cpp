// Cardholder prompts on the RBA terminal: the card class choice, the yes/no
// confirmation, numeric input (phone, invoice, ZIP), and the tip or
// cashback choice with its other-amount entry.
//
// Button screens are forms ("24." and the form's name) whose controls are
// set as FS-separated fields: a button twice, once "S" (show) or "H"
// (hide) and once with its label; a text line as "TPROMPTLINE0," or
// "TPROMPTLINE1," and the text. The answer is a status digit and the key
// of the button pressed; ESC is the cardholder's cancel. Data entry is the
// numeric entry "21.". Showing and clearing a text is rba_display.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jd_strings.h"
#include "rba/rba_flows.h"
#include "rba/rba_pay.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;
using rba::fs;

constexpr int64_t kCardClassMs = 90000;
constexpr int64_t kConfirmMs = 600000;
constexpr int64_t kEntryMs = 150000;
constexpr unsigned char kEsc = 0x1B;
constexpr uint64_t kMaxButtonAmount = 999;
constexpr size_t kLabelMax = 7;
constexpr size_t kMaxAmounts = 6;  // the entry keeps this many of the caller's list

// --- tables ----------------------------------------------------------------------

int cardclass_send(void *data, uint64_t *);
int cardclass_process(void *data, uint64_t *);
enum class CardClass : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kCardClass[] = {
    {.id = id(CardClass::Send), .descr = "Sending request", .fn = cardclass_send},
    {.id = id(CardClass::Answer), .descr = "Processing response", .fn = cardclass_process},
};
// clang-format on

int confirm_send(void *data, uint64_t *);
int confirm_process(void *data, uint64_t *);
enum class Confirm : uint64_t { Send = 2, Answer = 3 };
// clang-format off
const J_state_row kConfirm[] = {
    {.id = id(Confirm::Send), .descr = "Sending request", .fn = confirm_send},
    {.id = id(Confirm::Answer), .descr = "Processing response", .fn = confirm_process},
};
// clang-format on

int input_send(void *data, uint64_t *);
int input_process(void *data, uint64_t *);
enum class Input : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kInput[] = {
    {.id = id(Input::Send), .descr = "Sending request", .fn = input_send},
    {.id = id(Input::Answer), .descr = "Processing response", .fn = input_process},
};
// clang-format on

enum class SelectAmount : uint64_t {
    Caps = 1,
    Pole = 3,
    Determine = 4,
    Percent = 5,
    PercentProcess = 6,
    Other = 7,
    OtherProcess = 8,
};
int state_caps(void *data, uint64_t *);
bool select_pole_pre(void *data, int *, uint64_t *);
int state_determine(void *data, uint64_t *next);
int state_percent(void *data, uint64_t *next);
int state_percent_process(void *data, uint64_t *next);
int state_other_amount(void *data, uint64_t *);
int state_other_process(void *data, uint64_t *);
// clang-format off
const J_state_row kSelectAmount[] = {
    {.id = id(SelectAmount::Caps), .descr = "Determining amount", .fn = state_caps},
    {.id = id(SelectAmount::Pole), .descr = "Setting pole display message",
     .sub = JD_dev_rba_flow_set_pole_line, .pre = select_pole_pre},
    {.id = id(SelectAmount::Determine), .descr = "Requesting amount", .fn = state_determine},
    {.id = id(SelectAmount::Percent), .descr = "Sending percent request", .fn = state_percent},
    {.id = id(SelectAmount::PercentProcess), .descr = "Processing percent response",
     .fn = state_percent_process},
    {.id = id(SelectAmount::Other), .descr = "Sending other amount request",
     .fn = state_other_amount},
    {.id = id(SelectAmount::OtherProcess), .descr = "Processing other amount response",
     .fn = state_other_process},
};
// clang-format on

// --- button screens --------------------------------------------------------------

std::string button(const char *name, bool shown, const std::string &label) {
    return std::string(name) + (shown ? ",S" : ",H") + fs() + name + "," + label;
}

std::string prompt(JD_dev_t *dev, uint64_t id) {
    const char *t = JD_msg_to_string_dev(dev, id);
    return t ? t : "";
}

// The "24." answer: status digit 0 and the key pressed. Failures are
// recorded with their texts (`invalid` takes the status) and answer false.
// Keys are given in upper case.
bool form_key(JD_dev_t *dev, JD_rba_reader r, const char *invalid, unsigned char *key) {
    uint64_t status = 0;
    if (!r.digits(1, &status)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse response");
        return false;
    }
    if (status != 0) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, invalid, (long long)status);
        return false;
    }
    if (r.at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine selection");
        return false;
    }
    unsigned char c = r.p[r.pos];
    *key = c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c;
    return true;
}

void unsupported(JD_dev_t *dev, unsigned char key) {
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                          (unsigned)key);
}

void canceled(JD_dev_t *dev) {
    JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
}

// --- "Card class" ----------------------------------------------------------------

// The classes the terminal can offer: debit and EBT need its PIN entry, and
// a terminal with too few buttons (or the iUC285) offers credit alone.
unsigned offered_classes(JD_dev_t *dev, unsigned k) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    int buttons = JD_dev_rba_num_buttons(dev);
    if (!(JD_dev_rba_caps(dev) & JD_CAPS_PIN))
        k &= ~(unsigned)(JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB | JD_CARDCLASS_EBTFS);
    if (!(k & (JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT)) && buttons == 2)
        k = JD_CARDCLASS_CREDIT;
    if (buttons <= 1 || (rd && rd->model == JD_RBA_MODEL_IUC285) || k == 0)
        k = JD_CARDCLASS_CREDIT;
    return k;
}

int cardclass_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    unsigned asked = (unsigned)dev->params->get_uint(JD_RBA_KEY_CARD_CLASSES);
    if (asked == 0) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "No card classes specified");
        return J_SM_ERROR;
    }
    unsigned k = offered_classes(dev, asked);
    if ((k & (k - 1)) == 0) {
        rba::set_kvs(dev, "cardclass", std::to_string(k).c_str());
        return J_SM_DONE;
    }
    int buttons = JD_dev_rba_num_buttons(dev);
    bool credit = k & JD_CARDCLASS_CREDIT, gift = k & JD_CARDCLASS_GIFT;
    std::string msg = "24.KWCSEL.K3Z" + fs();
    msg += button("Bbtna", k & JD_CARDCLASS_DEBIT, prompt(dev, JD_MSG_DEBIT));
    msg += fs() + button("Bbtnb", credit || (buttons <= 4 && gift),
                         prompt(dev, credit ? JD_MSG_CREDIT : JD_MSG_GIFT));
    if (buttons > 2)
        msg += fs() + button("Bbtnc", k & JD_CARDCLASS_EBTCB, prompt(dev, JD_MSG_EBTCB));
    if (buttons > 3)
        msg += fs() + button("Bbtnd", k & JD_CARDCLASS_EBTFS, prompt(dev, JD_MSG_EBTFS));
    if (buttons > 4)
        msg += fs() + button("Bbtne", gift, prompt(dev, JD_MSG_GIFT));
    return rba::send_armed(dev, msg, kCardClassMs);
}

int cardclass_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid response (%lld)", &key))
        return J_SM_ERROR;
    unsigned asked = (unsigned)dev->params->get_uint(JD_RBA_KEY_CARD_CLASSES);
    unsigned cls;
    switch (key) {
        case 'A':
            cls = JD_CARDCLASS_DEBIT;
            break;
        case 'B':
            cls = (asked & JD_CARDCLASS_CREDIT) ? JD_CARDCLASS_CREDIT : JD_CARDCLASS_GIFT;
            break;
        case 'C':
            cls = JD_CARDCLASS_EBTCB;
            break;
        case 'D':
            cls = JD_CARDCLASS_EBTFS;
            break;
        case 'E':
            cls = JD_CARDCLASS_GIFT;
            break;
        case kEsc:
            canceled(dev);
            return J_SM_ERROR;
        default:
            unsupported(dev, key);
            return J_SM_ERROR;
    }
    rba::set_kvs(dev, "cardclass", std::to_string(cls).c_str());
    return J_SM_NEXT;
}

// --- "Confirm" ---------------------------------------------------------------------

int confirm_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    if (!text || !*text) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "No confirmation prompt specified");
        return J_SM_ERROR;
    }
    return rba::send_armed(dev, "24.AMTV.K3Z" + fs() + "TPROMPTLINE1," + text, kConfirmMs);
}

int confirm_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid response (%lld)", &key))
        return J_SM_ERROR;
    if (key == 'Y' || key == 'N') {
        rba::set_kvs(dev, "confirmed", key == 'Y' ? "yes" : "no");
        return J_SM_NEXT;
    }
    if (key == kEsc)
        canceled(dev);
    else
        unsupported(dev, key);
    return J_SM_ERROR;
}

// --- "Input" -----------------------------------------------------------------------

struct InputRow {
    const char *head;  // lengths and prompt number after "21.0"
    const char *mask;
};
const InputRow kInputs[] = {
    {"0110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},  // phone number
    {"0120235", "%m1%M20"},                                // invoice number
    {"0509251", "%m5%M9"},                                 // ZIP code
};

int input_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t type = dev->params->get_uint(JD_RBA_KEY_INPUT_TYPE);
    if (type == JD_INPUTTYPE_NONE) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Missing input type");
        return J_SM_ERROR;
    }
    std::string msg = "21.0";
    if (type <= sizeof kInputs / sizeof kInputs[0])
        msg += std::string(kInputs[type - 1].head) + fs() + kInputs[type - 1].mask;
    return rba::send_armed(dev, msg, kEntryMs);
}

int input_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (!rba::numeric_entered(dev, &r, "Could not parse response"))
        return J_SM_ERROR;
    if (r.at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine input");
        return J_SM_ERROR;
    }
    J_secret_string text((const char *)r.p + r.pos, r.left());
    rba::set_kvs(dev, "input", text.c_str());
    return J_SM_NEXT;
}

// --- "Select amount" ------------------------------------------------------------------

bool is_tip(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_SELECT_TYPE) == JD_SELECT_AMOUNT_TIP;
}

bool other_allowed(JD_dev_t *dev) {
    return dev->params->get_bool(JD_RBA_KEY_OTHER_AMOUNT);
}

std::vector<uint64_t> amounts(JD_dev_t *dev) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < dev->params->count(JD_RBA_KEY_AMOUNTS); i++)
        out.push_back(dev->params->get(JD_RBA_KEY_AMOUNTS, i)->u);
    return out;
}

// "0" under percent (a tip) or amount (cashback): nothing was chosen.
int store_none(JD_dev_t *dev) {
    rba::set_kvs(dev, is_tip(dev) ? "percent" : "amount", "0");
    return J_SM_DONE;
}

int state_caps(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!(JD_dev_rba_caps(dev) & JD_CAPS_AMOUNTPROMPT))
        return store_none(dev);
    return J_SM_NEXT;
}

bool select_pole_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO) &&
        dev->params->get_bool(JD_RBA_KEY_POLE_AMOUNT_SHOWN))
        return false;
    if (!JD_dev_rba_gen_pole_message(dev))
        return false;
    dev->params->remove(JD_RBA_KEY_POLE_AMOUNT_SHOWN);
    dev->params->insert_bool(JD_RBA_KEY_POLE_AMOUNT_SHOWN, true);
    return true;
}

int state_determine(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> list = amounts(dev);
    const char *failure = nullptr;
    if (list.empty()) {
        failure = "No amounts specified";
    } else {
        bool all_zero = true;
        for (size_t i = 0; i < list.size() && i < 3; i++) all_zero = all_zero && list[i] == 0;
        if (!all_zero)
            return J_SM_NEXT;
        failure = "All amounts cannot be 0";
    }
    if (other_allowed(dev)) {
        return go(next, SelectAmount::Other);
    }
    JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "%s", failure);
    return J_SM_ERROR;
}

// The label of an amount button: "15%" for a tip, "$20" for cashback.
std::string amount_label(JD_dev_t *dev, uint64_t amount) {
    char label[32];
    snprintf(label, sizeof label, is_tip(dev) ? "%llu%%" : "$%llu",
             (unsigned long long)std::min(amount, kMaxButtonAmount));
    return std::string(label).substr(0, kLabelMax);
}

int state_percent(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!(JD_dev_rba_caps(dev) & JD_CAPS_AMOUNTSELECT)) {
        if (!other_allowed(dev))
            return store_none(dev);
        return go(next, SelectAmount::Other);
    }
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    std::string msg = "24.KWASEL.K3Z" + fs();
    if (rd && (rd->model == JD_RBA_MODEL_IPP320 || rd->model == JD_RBA_MODEL_ICM122)) {
        std::string line;
        JD_dev_rba_gen_type_amount_message(dev, &line);
        msg += "TPROMPTLINE0," + line + fs();
    }
    msg += "TPROMPTLINE1," + prompt(dev, is_tip(dev) ? JD_MSG_ADD_A_TIP : JD_MSG_CASHBACK_AMOUNT) +
           "?" + fs();
    if (JD_dev_rba_num_buttons(dev) > 4)
        msg += button("Bbtnn", true, prompt(dev, JD_MSG_NO)) + fs();
    msg += button("Bbtno", other_allowed(dev), prompt(dev, JD_MSG_OTHER)) + fs();
    std::vector<uint64_t> list = amounts(dev);
    const char *names[] = {"Bbtna", "Bbtnb", "Bbtnc"};
    for (size_t i = 0; i < 3; i++) {
        bool has = i < list.size();
        msg += button(names[i], has, has ? amount_label(dev, list[i]) : "") + fs();
    }
    return rba::send_armed(dev, msg, kEntryMs);
}

int state_percent_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid resposne (%lld)", &key))
        return J_SM_ERROR;
    if (key == kEsc || key == 'N') {
        canceled(dev);
        return J_SM_ERROR;
    }
    if (key == 'O') {
        return go(next, SelectAmount::Other);
    }
    std::vector<uint64_t> list = amounts(dev);
    size_t index = key >= 'A' && key <= 'C' ? (size_t)(key - 'A') : SIZE_MAX;
    // A key whose button had no amount was hidden: the terminal should not
    // send it, and there is nothing to take for it.
    if (index >= list.size()) {
        unsupported(dev, key);
        return J_SM_ERROR;
    }
    uint64_t chosen = std::min(list[index], kMaxButtonAmount);
    if (is_tip(dev))
        rba::set_kvs(dev, "percent", std::to_string(chosen).c_str());
    else
        rba::set_kvs(dev, "amount", std::to_string(chosen * 100).c_str());
    return J_SM_DONE;
}

int state_other_amount(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!(JD_dev_rba_caps(dev) & JD_CAPS_AMOUNTENTRY)) {
        rba::set_kvs(dev, "amount", "0");
        return J_SM_DONE;
    }
    std::string msg = is_tip(dev) ? "21.0012019" + fs() + "%m0%M5%o %h,%o  %s$%o0%f.%o00"
                                  : "21.0012016" + fs() + "%m0%M3%o %h,%o  %s$%o0%f";
    return rba::send_armed(dev, msg, kEntryMs);
}

// A tip is keyed with its cents, cashback in whole currency units.
int state_other_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (!rba::numeric_entered(dev, &r, "Could not parse response"))
        return J_SM_ERROR;
    uint64_t amount = 0;
    if (!r.at_end() &&
        (!r.number(&amount) || !r.at_end() || (!is_tip(dev) && amount > UINT64_MAX / 100))) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine amount");
        return J_SM_ERROR;
    }
    if (!is_tip(dev))
        amount *= 100;
    rba::set_kvs(dev, "amount", std::to_string(amount).c_str());
    return J_SM_DONE;
}

constexpr unsigned kPromptRules =
    JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL;

}  // namespace

J_state_machine_t *JD_dev_rba_flow_cardclass(void) {
    return J_state_machine_from_table(0, "Card class", J_SM_FLAG_DEFAULT, kCardClass);
}

J_state_machine_t *JD_dev_rba_flow_confirm(void) {
    return J_state_machine_from_table(0, "Confirm", J_SM_FLAG_DEFAULT, kConfirm);
}

J_state_machine_t *JD_dev_rba_flow_input(void) {
    return J_state_machine_from_table(0, "Input", J_SM_FLAG_DEFAULT, kInput);
}

J_state_machine_t *JD_dev_rba_flow_select_amount(void) {
    return J_state_machine_from_table(0, "Select amount", J_SM_FLAG_DEFAULT, kSelectAmount);
}

int JD_dev_rba_cardclass(JD_dev_t *dev, unsigned classes) {
    return JD_dev_rba_entry(dev, kPromptRules, JD_dev_rba_flow_cardclass, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_CARD_CLASSES, classes);
        return (int)JD_RESULT_SUCCESS;
    });
}

// The prompt goes into a form field: a control byte in it could end the
// field or the frame, so such a prompt is refused before anything runs.
int JD_dev_rba_confirm(JD_dev_t *dev, const char *text) {
    return JD_dev_rba_entry(dev, kPromptRules, JD_dev_rba_flow_confirm, [=](JD_dev_t *d) {
        size_t len = text ? strlen(text) : 0;
        if (len == 0 || JD_dev_rba_check_text(d, "confirmation prompt", text, len,
                                              JD_RBA_TEXT_FIELD) != JD_RESULT_SUCCESS)
            return (int)JD_RESULT_INVALIDUSE;
        d->params->insert_str(JD_RBA_KEY_TEXT, text);
        return (int)JD_RESULT_SUCCESS;
    });
}

int JD_dev_rba_input(JD_dev_t *dev, JD_inputtype_t type) {
    return JD_dev_rba_entry(dev, kPromptRules, JD_dev_rba_flow_input, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_INPUT_TYPE, (uint64_t)type);
        return (int)JD_RESULT_SUCCESS;
    });
}

int JD_dev_rba_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                             const uint64_t *list, size_t count, int other) {
    return JD_dev_rba_entry(dev, kPromptRules, JD_dev_rba_flow_select_amount, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_SELECT_TYPE, (uint64_t)seltype);
        d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
        d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
        for (size_t i = 0; list && i < count && i < kMaxAmounts; i++)
            d->params->insert_uint(JD_RBA_KEY_AMOUNTS, list[i]);
        d->params->insert_bool(JD_RBA_KEY_OTHER_AMOUNT, other != 0);
        return (int)JD_RESULT_SUCCESS;
    });
}
