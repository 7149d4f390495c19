// The TCPX prompts: display and clear screen, bitmap display, confirmation,
// the menu (and card-class selection built on it), PIN entry, and the
// cancel machines that stop a pending input (a prompt's or the swipe's).
// Machines that leave the terminal waiting for the cardholder own a cleanup
// that cancels that wait when the operation is cancelled or times out.
//
// A card-class answer is taken only when it is one of the single bits
// offered: the menu carries the bits as tags, and anything else the
// terminal might send back is not a choice the caller offered.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "jdevices/jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

// Each enum value is the id of a row in the tables below, and most machines pair an Ask row that
// sends a request with an Answer row that reads the reply. Menu::Cancel is the id of the cancel
// row that the menu and the confirmation share as cleanup.
enum class Menu : uint64_t { Ask = 1, Answer, Cancel };
enum class Class : uint64_t { Setup = 1, Menu, Result };
enum class Confirm : uint64_t { Ask = 1, Answer, Cancel };
enum class Display : uint64_t { Ask = 1, Answer, Blank = 3 };
enum class Image : uint64_t { Ask = 1, Answer };
// The cleanup rows take 1 and 2 and the main rows 3 and 4, so the ids and status numbers of the
// two PIN tables do not overlap.
enum class Pin : uint64_t { CancelAsk = 1, CancelAck, Ask, Answer };
enum class Cancel : uint64_t { Ask = 1, Answer, Quiet = 7 };

// The steps are declared ahead because the tables take their addresses, while their bodies follow
// the machine factories.
int menu_ask(void *, uint64_t *);
int menu_answer(void *, uint64_t *);
int class_setup(void *, uint64_t *);
int class_result(void *, uint64_t *);
int confirm_ask(void *, uint64_t *);
int confirm_answer(void *, uint64_t *);
int display_ask(void *, uint64_t *);
int display_answer(void *, uint64_t *);
bool blank_pre(void *, int *, uint64_t *);
int image_ask(void *, uint64_t *);
int image_answer(void *, uint64_t *);
int pin_cancel_ask(void *, uint64_t *);
int pin_cancel_ack(void *, uint64_t *);
int pin_ask(void *, uint64_t *);
int pin_answer(void *, uint64_t *);
int cancel_ask(void *, uint64_t *);
int cancel_answer(void *, uint64_t *);
bool quiet_pre(void *, int *, uint64_t *);
int quiet_post(void *, int, uint64_t *);
// These factories need tables that are defined after the tables naming them as cleanup, so they
// are declared first.
J_state_machine_t *cancel_cleanup();
J_state_machine_t *pin_cleanup();
bool input_clean_wanted(void *, int *, uint64_t *);

// clang-format off
const J_state_row kMenu[] = {
    {.id = id(Menu::Ask), .status_number = 1, .descr = "Requesting user menu selection",
     .fn = menu_ask, .cleanup = cancel_cleanup},
    {.id = id(Menu::Answer), .status_number = 2, .descr = "Receiving user menu selection",
     .fn = menu_answer},
};
// clang-format on
// clang-format off
const J_state_row kCardClass[] = {
    {.id = id(Class::Setup), .status_number = 1, .descr = "setting up menu", .fn = class_setup},
    {.id = id(Class::Menu), .status_number = 2, .descr = "display menu and get user selection",
     .sub = JD_tcpx_flow_menu},
    {.id = id(Class::Result), .status_number = 3,
     .descr = "handle user cardclass selection result", .fn = class_result},
};
// clang-format on
// clang-format off
const J_state_row kConfirm[] = {
    {.id = id(Confirm::Ask), .status_number = 1, .descr = "Requesting user confirmation",
     .fn = confirm_ask, .cleanup = cancel_cleanup},
    {.id = id(Confirm::Answer), .status_number = 2, .descr = "Receiving user confirmation",
     .fn = confirm_answer},
};
// clang-format on
// clang-format off
const J_state_row kDisplay[] = {
    {.id = id(Display::Ask), .status_number = 1, .descr = "Requesting display message",
     .fn = display_ask},
    {.id = id(Display::Answer), .status_number = 2, .descr = "Receiving display message ack",
     .fn = display_answer},
};
// clang-format on
// clang-format off
const J_state_row kClear[] = {
    {.id = id(Display::Blank), .status_number = 3, .descr = "sending blank display message",
     .sub = JD_tcpx_flow_display_message, .pre = blank_pre},
};
// clang-format on
// clang-format off
const J_state_row kImage[] = {
    {.id = id(Image::Ask), .status_number = 1, .descr = "Requesting display image",
     .fn = image_ask},
    {.id = id(Image::Answer), .status_number = 2, .descr = "Receiving display image ack",
     .fn = image_answer},
};
// clang-format on
// clang-format off
const J_state_row kPinCleanup[] = {
    {.id = id(Pin::CancelAsk), .status_number = 1, .descr = "requesting pin entry cancel",
     .fn = pin_cancel_ask},
    {.id = id(Pin::CancelAck), .status_number = 2, .descr = "receiving pin entry ack",
     .fn = pin_cancel_ack},
};
// clang-format on
// clang-format off
const J_state_row kPin[] = {
    {.id = id(Pin::Ask), .status_number = 3, .descr = "requesting pin entry", .fn = pin_ask,
     .cleanup = pin_cleanup},
    {.id = id(Pin::Answer), .status_number = 4, .descr = "receiving pin entry", .fn = pin_answer},
};
// clang-format on
// clang-format off
const J_state_row kCancel[] = {
    {.id = id(Cancel::Ask), .status_number = 1,
     .descr = "Requesting cancel of user input or MSR request", .fn = cancel_ask},
    {.id = id(Cancel::Answer), .status_number = 2, .descr = "Receiving cancel ack",
     .fn = cancel_answer},
};
// clang-format on
// clang-format off
const J_state_row kCancelQuiet[] = {
    {.id = id(Cancel::Quiet), .status_number = 7,
     .descr = "Running cancel with error responses suppressed", .sub = JD_tcpx_flow_cancel_input,
     .pre = quiet_pre, .post = quiet_post},
};
// clang-format on
// clang-format off
const J_state_row kCancelCleanup[] = {
    {.id = id(Menu::Cancel), .status_number = 3, .descr = "cancel", .sub = JD_tcpx_flow_cancel_input,
     .pre = input_clean_wanted},
};
// clang-format on

J_state_machine_t *cancel_cleanup() {
    // Built for an error as well as for a cancel or timeout, because a failed step can leave the
    // prompt up. The row's pre hook then decides from the pending flag.
    return J_state_machine_cleanup_from_table(
        0, "cancel", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCancelCleanup);
}

J_state_machine_t *pin_cleanup() {
    // PIN entry has its own cleanup because it is stopped with a different message, "72", and
    // waits for an ack, where the shared cancel sends request "50" and reads a reply.
    return J_state_machine_cleanup_from_table(
        0, "pin entry cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kPinCleanup);
}

// The input a menu, confirmation or PIN entry put up is pending from its
// request until the terminal answers it (with its own id): a failure in
// between (a reply to something else, a refused frame) leaves it up.
bool input_pending(JD_dev_t *dev) {
    // The flag is handed to JD_tcpx_cleanup_wanted, and that call's result is the answer, so a set
    // flag is an input to the decision and not the decision itself.
    return JD_tcpx_cleanup_wanted(dev, "the pending input",
                                  dev->params->get_bool(JD_TCPX_KEY_INPUT_PENDING));
}
// Absence of the key stands for false. The old value is removed first because a key can hold
// several values, and repeated asks, as in a confirmation shown again, would otherwise pile them
// up.
void set_pending(JD_dev_t *dev, bool pending) {
    dev->params->remove(JD_TCPX_KEY_INPUT_PENDING);
    if (pending)
        dev->params->insert_bool(JD_TCPX_KEY_INPUT_PENDING, true);
}
// Reads the flag when the cleanup runs, not when it is built, so an input answered in the meantime
// no longer counts as pending.
bool input_clean_wanted(void *data, int *, uint64_t *) {
    return input_pending(dev_of(data));
}
// A request for input sent, as a step.
int ask_input(JD_dev_t *dev, const char *id, const std::string &req, int64_t ms) {
    // Set before the send, so a request that fails part way still counts as pending. Setting it
    // afterwards would leave a gap in which the terminal could be waiting with no cancel due.
    set_pending(dev, true);
    return JD_tcpx_step_request(dev, id, req, ms);
}

}  // namespace

// The factories sit between the two halves of the unnamed namespace: they need the tables above
// them, and the steps those tables name are defined below.
J_state_machine_t *JD_tcpx_flow_menu(void) {
    return J_state_machine_from_table(0, "menu", J_SM_FLAG_DEFAULT, kMenu);
}
J_state_machine_t *JD_tcpx_flow_cardclass(void) {
    return J_state_machine_from_table(0, "request user card class selection", J_SM_FLAG_DEFAULT,
                                      kCardClass);
}
J_state_machine_t *JD_tcpx_flow_confirm(void) {
    return J_state_machine_from_table(0, "confirm", J_SM_FLAG_DEFAULT, kConfirm);
}
J_state_machine_t *JD_tcpx_flow_display_message(void) {
    return J_state_machine_from_table(0, "display message", J_SM_FLAG_DEFAULT, kDisplay);
}
// Clearing is a display message with no text: the single row removes the text parameter and then
// runs the display machine.
J_state_machine_t *JD_tcpx_flow_clear_screen(void) {
    return J_state_machine_from_table(0, "clear screen", J_SM_FLAG_DEFAULT, kClear);
}
J_state_machine_t *JD_tcpx_flow_display_image(void) {
    return J_state_machine_from_table(0, "display image", J_SM_FLAG_DEFAULT, kImage);
}
J_state_machine_t *JD_tcpx_flow_pin(void) {
    return J_state_machine_from_table(0, "pin entry", J_SM_FLAG_DEFAULT, kPin);
}
// This one machine serves as a plain cancel, as the sub-machine of the quiet cancel and as the
// cleanup of menu and confirmation, so a change to its steps reaches them all.
J_state_machine_t *JD_tcpx_flow_cancel_input(void) {
    return J_state_machine_from_table(0, "cancel", J_SM_FLAG_DEFAULT, kCancel);
}
J_state_machine_t *JD_tcpx_flow_cancel_input_noerr(void) {
    return J_state_machine_from_table(0, "cancel (ignore errors)", J_SM_FLAG_DEFAULT, kCancelQuiet);
}

namespace {

// Cardholder waits are in milliseconds: two and a half minutes for the menu and PIN entry, ten
// minutes for a confirmation. Requests that need no cardholder use JD_TCPX_REQUEST_MS instead.
constexpr int64_t kMenuMs = 150000;
constexpr int64_t kConfirmMs = 600000;
constexpr int64_t kPinMs = 150000;
constexpr size_t kMaxMenuEntries = 20;
// The ASCII record separator, which ends each menu entry. Within an entry, JD_TCPX_FS divides the
// text from its tag.
constexpr char RS = 0x1E;

const char *prompt(JD_dev_t *dev, uint64_t id) {
    return JD_tcpx_prompt_text(dev, id);
}

// --- menu ----------------------------------------------------------------------------------

int menu_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_params_t *p = dev->params;
    // A selection left from an earlier menu must go first, or class_result could find it and take
    // it for the answer to this one.
    p->remove(JD_TCPX_KEY_MENU_SELECTION);
    size_t entries = p->count(JD_TCPX_KEY_MENU_ENTRIES), tags = p->count(JD_TCPX_KEY_MENU_TAGS);
    if (entries == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Menu called with no entries given.");
        return J_SM_ERROR;
    }
    if (entries > kMaxMenuEntries) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Menu called with two many entries, max is 20 (given %llu).",
                          (unsigned long long)entries);
        return J_SM_ERROR;
    }
    // Tags are all or none. With none, the answer is the entry's position; with a full set, entry
    // i can be paired with tag i without a missing value.
    if (tags && tags != entries) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Menu called with %llu entries, but %llu tags - these must match.",
                          (unsigned long long)entries, (unsigned long long)tags);
        return J_SM_ERROR;
    }
    const char *title = p->get_str(JD_TCPX_KEY_MENU_TITLE);
    // The whole request is built before anything is sent, so a bad tag found in the loop fails
    // with no prompt on the terminal. On an unattended device, title "Pick" and one entry "Credit"
    // tagged 10 give "02110101Pick", four RS, "Credit", FS, "000A", RS.
    std::string m = std::string("0") + (JD_tcpx_is_unattended(dev) ? "21" : "31") + "10101" +
                    (title ? title : "") + std::string(4, RS);
    for (size_t i = 0; i < entries; i++) {
        const JD_param *e = p->get(JD_TCPX_KEY_MENU_ENTRIES, i);
        m += e ? e->s : "";
        if (tags) {
            uint64_t tag = p->get(JD_TCPX_KEY_MENU_TAGS, i)->u;
            // The tag travels as exactly four hex digits, so 0xFFFF is the largest that fits. The
            // limit also keeps the text and its terminator within the eight-byte buffer.
            if (tag > 0xFFFF) {
                JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                                  "Tag %d in menu (%llu) exceeds max value of %d (J_UINT16_MAX)",
                                  (int)i, (unsigned long long)tag, 0xFFFF);
                return J_SM_ERROR;
            }
            char t[8];
            snprintf(t, sizeof t, "%04X", (unsigned)tag);
            m += (char)JD_TCPX_FS;
            m += t;
        }
        m += RS;
    }
    return ask_input(dev, "6C", m, kMenuMs);
}

int menu_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    // J_SM_NEXT means a reply is there to examine. Other codes, such as a wait or an error, go
    // back to the machine unchanged.
    int rc = JD_tcpx_step_reply(dev, "menu selection", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // Cleared before the status is looked at, because a canceled or timed-out answer also ends the
    // input. A reply with another id leaves the flag set, so the cleanup can still cancel the
    // menu.
    if (r.id == "6C")
        set_pending(dev, false);
    if (r.id != "6C") {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "menu selection failed, received response to wrong command");
        return J_SM_ERROR;
    }
    switch (r.status) {
        case '0': {
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            // The position is two decimal digits counted from one. "00" is refused because
            // subtracting one from it would wrap the unsigned value to a huge number.
            if (r.data.size() < 2 || !digit(r.data[0]) || !digit(r.data[1]) ||
                (r.data[0] == '0' && r.data[1] == '0')) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "menu selection failed - unknown error (%c)", r.status);
                return J_SM_ERROR;
            }
            // Converts to a zero-based index, so "03" becomes 2.
            uint64_t sel = (uint64_t)((r.data[0] - '0') * 10 + (r.data[1] - '0')) - 1;
            // A tag after the position replaces the index: "02000A" first gives index 1, then 10
            // from "000A". If the four characters are short or do not parse to their end as hex,
            // the index stays.
            if (r.data.size() > 3) {
                char *end = nullptr;
                std::string tag = r.data.substr(2, 4);
                unsigned long t = strtoul(tag.c_str(), &end, 16);
                if (tag.size() == 4 && end && *end == '\0')
                    sel = t;
            }
            dev->params->insert_uint(JD_TCPX_KEY_MENU_SELECTION, sel);
            return J_SM_DONE;
        }
        // Canceled and timed-out menus get results of their own, so the caller can tell a
        // cardholder's choice or silence from a device failure.
        case '3':
        case '4':
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "canceled");
            return J_SM_ERROR;
        case '5':
            JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "timeout");
            return J_SM_ERROR;
        case '1':
        case '2':
            JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "menu selection failed - invalid command");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "menu selection failed - unknown error (%c)", r.status);
            return J_SM_ERROR;
    }
}

// --- card class ------------------------------------------------------------------------------

struct ClassName {
    unsigned bit;
    uint64_t prompt;
};
// The order here is the order of the menu entries. A class bit with no row is not shown, and
// class_name returns an empty string for it.
const ClassName kClasses[] = {{JD_CARDCLASS_CREDIT, 23},
                              {JD_CARDCLASS_DEBIT, 24},
                              {JD_CARDCLASS_EBTCB, 29},
                              {JD_CARDCLASS_EBTFS, 27},
                              {JD_CARDCLASS_GIFT, 25}};
constexpr uint64_t kClassTitle = 39;

// Returns an empty string, not null, for an unknown bit, because the result goes straight into a
// "%s" log argument.
const char *class_name(JD_dev_t *dev, uint64_t bit) {
    for (const ClassName &c : kClasses)
        if (c.bit == bit)
            return prompt(dev, c.prompt);
    return "";
}

int class_setup(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t classes = dev->params->get_uint(JD_TCPX_KEY_CARD_CLASSES);
    if (classes == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "no card classes specified");
        return J_SM_ERROR;
    }
    // Each bit becomes a menu tag of four hex digits, so the mask has to fit in 16 bits.
    if (classes >= 0x10000) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "too many cardclasses to fit, can only pick 16");
        return J_SM_ERROR;
    }
    // True when one bit is set: 4 & 3 is 0, while 6 & 5 is 4. With a single class there is nothing
    // to ask, so it is stored at once and J_SM_DONE ends the machine before the menu row.
    if ((classes & (classes - 1)) == 0) {
        std::string v = std::to_string(classes);
        J_kvs_set(dev->kvs, "cardclass", v.c_str());
        JD_dev_log(dev, JD_LOG_INFO, "selected cardclass: %s", class_name(dev, classes));
        return J_SM_DONE;
    }
    // These keys hold lists, so inserting without removing would add to an earlier menu's entries
    // and could break the match between entries and tags.
    dev->params->remove(JD_TCPX_KEY_MENU_TITLE);
    dev->params->remove(JD_TCPX_KEY_MENU_ENTRIES);
    dev->params->remove(JD_TCPX_KEY_MENU_TAGS);
    dev->params->insert_str(JD_TCPX_KEY_MENU_TITLE, prompt(dev, kClassTitle));
    // Entry and tag are inserted as a pair, which keeps the equal counts that menu_ask demands. If
    // no offered bit has a row, the list stays empty and menu_ask reports the error.
    for (const ClassName &c : kClasses) {
        if (!(classes & c.bit))
            continue;
        JD_dev_log(dev, JD_LOG_DEBUG, "Adding cardclass menu entry '%s'", prompt(dev, c.prompt));
        dev->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, prompt(dev, c.prompt));
        dev->params->insert_uint(JD_TCPX_KEY_MENU_TAGS, c.bit);
    }
    return J_SM_NEXT;
}

int class_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Tested apart from the value, so a missing answer and an invalid one give different messages.
    if (!dev->params->has(JD_TCPX_KEY_MENU_SELECTION)) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "final menu selection value missing");
        return J_SM_ERROR;
    }
    uint64_t sel = dev->params->get_uint(JD_TCPX_KEY_MENU_SELECTION);
    // The request's own mask is read again to judge the answer. With 5 offered, 4 passes, 5 fails
    // for having two bits and 2 fails for not being offered. The limit of 31 leaves 16 as the
    // highest bit accepted.
    uint64_t offered = dev->params->get_uint(JD_TCPX_KEY_CARD_CLASSES);
    // One of the bits offered, nothing else.
    if (sel == 0 || (sel & (sel - 1)) != 0 || !(sel & offered) || sel > 31) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "final menu selection value invalid");
        return J_SM_ERROR;
    }
    std::string v = std::to_string(sel);
    // Stored as decimal text under the same key as the single-class shortcut in class_setup, so
    // the caller reads the result alike whether or not a menu was shown.
    J_kvs_set(dev->kvs, "cardclass", v.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "selected cardclass: %s", class_name(dev, sel));
    return J_SM_DONE;
}

// --- confirm, display, image ------------------------------------------------------------------

int confirm_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_TCPX_KEY_TEXT);
    // An empty prompt is refused, since the cardholder would have nothing to confirm. display_ask
    // accepts one, and clearing the screen relies on that.
    if (!text || !*text) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No confirmation prompt specified");
        return J_SM_ERROR;
    }
    return ask_input(dev, "58", JD_tcpx_prompt_request(true, text), kConfirmMs);
}

int confirm_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "confirmation", &r, true);
    if (rc != J_SM_NEXT)
        return rc;
    if (r.id == "58")
        set_pending(dev, false);
    // Zero stands for an answer without a key, which the checks below turn into a failure.
    char key = r.data.empty() ? 0 : r.data[0];
    // A key outside D to F, such as 'A', goes back to confirm_ask, which sends the prompt again
    // and sets the pending flag cleared just above.
    if (r.id == "58" && r.status == '0' && key && (key < 'D' || key > 'F'))
        return go(next, Confirm::Ask);  // shown again, on the time it had
    // Stopped after the branch that asks again, so a stray key does not stop the running limit.
    // Moving this up would lose that.
    JD_tcpx_stop_timer(dev);
    if (r.id != "58" || r.status != '0' || !key) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "confirmation failed");
        return J_SM_ERROR;
    }
    // F means yes; D and E both come out as no.
    J_kvs_set(dev->kvs, "confirmed", key == 'F' ? "yes" : "no");
    return J_SM_DONE;
}

int display_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_TCPX_KEY_TEXT);
    // The same command "58" as a confirmation, but with false as the first argument of the prompt
    // builder and the short request time, as no key is awaited.
    return JD_tcpx_step_request(dev, "58", JD_tcpx_prompt_request(false, text ? text : ""),
                                JD_TCPX_REQUEST_MS);
}

int display_answer(void *data, uint64_t *) {
    int rc = JD_tcpx_step_reply_ok(dev_of(data), "display message", "58", "display message failed");
    // The shared reply check says J_SM_NEXT on success. This is the last row, so that becomes
    // J_SM_DONE.
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

bool blank_pre(void *data, int *, uint64_t *) {
    // Without text, display_ask sends an empty message. The removal is lasting: a caller that
    // wants its text again after the clear must set it again.
    dev_of(data)->params->remove(JD_TCPX_KEY_TEXT);
    return true;
}

int image_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Presence is tested separately because 0 is an accepted bitmap id and cannot stand for "not
    // given".
    if (!dev->params->has(JD_TCPX_KEY_BITMAP)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "no bitmap id was given");
        return J_SM_ERROR;
    }
    uint64_t bitmap = dev->params->get_uint(JD_TCPX_KEY_BITMAP);
    if (bitmap > 0xFF) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "invalid bitmap id (%d), exceeds max value (%d)", (int)bitmap, 0xFF);
        return J_SM_ERROR;
    }
    char req[16];
    // The id takes two hex digits, hence the 0xFF limit: bitmap 10 gives "00A0000".
    snprintf(req, sizeof req, "0%02X0000", (unsigned)bitmap);
    return JD_tcpx_step_request(dev, "6U", req, JD_TCPX_REQUEST_MS);
}

int image_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "image display", &r);
    if (rc != J_SM_NEXT)
        return rc;
    unsigned bitmap = (unsigned)dev->params->get_uint(JD_TCPX_KEY_BITMAP);
    // A picture the terminal does not have is logged and counted as done, so a missing file does
    // not fail the operation.
    if (r.id == "6U" && r.status == '3') {
        JD_dev_log(dev, JD_LOG_WARN,
                   "skipped image display: file 'bitmap%02X.bmp' not found on device", bitmap);
        return J_SM_DONE;
    }
    if (r.id != "6U" || r.status != '0') {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "image display failed for file 'bitmap%02X.bmp'", bitmap);
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// --- PIN -------------------------------------------------------------------------------------

constexpr uint64_t kPinPrompt = 68;

int pin_cancel_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // With no PIN entry to stop, J_SM_DONE ends the cleanup here and skips the ack row, which
    // would otherwise wait for an ack to a message never sent.
    if (!input_pending(dev))
        return J_SM_DONE;
    // Handed over as it is: the terminal takes the two characters, no id.
    JD_messaging_add_message(dev, "72", 2);
    // The message went out without JD_tcpx_step_request, so the time limit for its ack is armed by
    // hand and stopped in pin_cancel_ack.
    JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    return J_SM_NEXT;
}

int pin_cancel_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // This cancel is finished by an ack, not by a reply with an id, so nothing is parsed. Until
    // the ack comes the step keeps waiting under the timer.
    if (!JD_messaging_fan_get_ack(dev))
        return J_SM_WAIT;
    JD_tcpx_stop_timer(dev);
    return J_SM_DONE;
}

int pin_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *account = dev->params->get_str(JD_TCPX_KEY_PIN_ACCOUNT);
    std::string acct = account ? account : "";
    // Leaves the 12 digits before the check digit, padded with zeros on the left.
    // "1234567890123456" is cut to "4567890123456" and then "456789012345"; "123456" becomes
    // "000000012345". A missing account gives 12 zeros, and the padding means pop_back has a
    // character to remove.
    if (acct.size() > 13)
        acct = acct.substr(acct.size() - 13);
    acct.insert(0, 13 - acct.size(), '0');
    acct.pop_back();  // the check digit
    J_buf_t *b = J_buf_create();
    J_buf_append_str(b, "0400000");
    J_buf_append_str(b, acct.c_str());
    J_buf_append_str(b, "0PIN=31FF");
    JD_tcpx_add_display_message_sep(dev, b, prompt(dev, kPinPrompt), 3, JD_TCPX_FS);
    J_buf_append_str(b, "1");
    std::string req((const char *)J_buf_data(b), J_buf_len(b));
    J_buf_destroy(b);
    J_wipe(acct.data(), acct.size());
    // The code is kept rather than returned at once, so the local copy of the request, which
    // carries account digits, can be wiped once the call has used it.
    int rc = ask_input(dev, "69", req, kPinMs);
    J_wipe(req.data(), req.size());
    return rc;
}

int pin_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "pin entry", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // As with the menu, an answer with the request's own id ends the entry whatever its status,
    // and another id leaves it pending for pin_cleanup.
    if (r.id == "69")
        set_pending(dev, false);
    if (r.id != "69") {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "received response to wrong command");
        return J_SM_ERROR;
    }
    switch (r.status) {
        case '0':
            // 18 is the two leading characters that are skipped plus the 16 that are stored. The
            // check keeps the read below inside the data.
            if (r.data.size() < 18) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "pin entry response truncated or incomplete");
                return J_SM_ERROR;
            }
            J_kvs_setn(dev->kvs, "pin", r.data.data() + 2, 16);
            return J_SM_DONE;
        case '6':
            JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                              "pin bypass not supported yet (UNDER CONSTRUCTION)");
            return J_SM_ERROR;
        case '1':
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode");
            return J_SM_ERROR;
        case '2':
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded");
            return J_SM_ERROR;
        case '3':
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "canceled");
            return J_SM_ERROR;
        case '4':
            JD_dev_set_result(dev, JD_RESULT_BADPIN, "incomplete pin entry");
            return J_SM_ERROR;
        case '5':
            JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "timeout");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "pin entry failed (status %c)",
                              r.status);
            return J_SM_ERROR;
    }
}

// --- cancel ----------------------------------------------------------------------------------

int cancel_ask(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Cleared before the request goes out, since clearing afterwards could drop the cancel's own
    // traffic.
    JD_messaging_clear_pending_messages(dev);
    return JD_tcpx_step_request(dev, "50", "", JD_TCPX_REQUEST_MS);
}

int cancel_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "cancel request", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // Under the quiet cancel a reply with any id or status will do. Failures that produce no reply
    // have already returned above and are left to quiet_post.
    if (dev->params->get_bool(JD_TCPX_KEY_IGNORE_CANCEL_ERR))
        return J_SM_DONE;
    if (r.id != "50" || r.status != '0') {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "cancel request failed");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

bool quiet_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Removed before the insert so the key holds one value, even if an earlier run left its own.
    dev->params->remove(JD_TCPX_KEY_IGNORE_CANCEL_ERR);
    dev->params->insert_bool(JD_TCPX_KEY_IGNORE_CANCEL_ERR, true);
    return true;
}

int quiet_post(void *data, int, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Dropped first and on every path, so a later plain cancel on this device reports its errors
    // again.
    dev->params->remove(JD_TCPX_KEY_IGNORE_CANCEL_ERR);
    // As if the cancel had succeeded, whatever it met (but a cancel or
    // timeout of the operation itself stands).
    if (dev->result != JD_RESULT_SUCCESS && !JD_tcpx_op_ending(dev)) {
        // The result and the stored error text are reset together, or the caller would find an
        // error message beside a success. There may be no key-value store, hence the null check.
        dev->result = JD_RESULT_SUCCESS;
        if (dev->kvs)
            J_kvs_remove(dev->kvs, "error");
    }
    // Returned whatever the sub-machine's own code was, which is how its failure stops here
    // instead of reaching the caller.
    return J_SM_NEXT;
}

}  // namespace
