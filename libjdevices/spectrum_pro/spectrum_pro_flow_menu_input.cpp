// Menus on the Spectrum Pro's PIN pad, the card class and tip or cashback
// choices built on them, and numeric input.
//
// The menu starts its overall timer, switches passthrough on behind a guard
// whose cleanup is the confirmation's prompt cleanup, beeps, and after the
// key-press pause shows the entries and listens. A key that moved the
// selection goes back to the pause and redraws; one that moved nothing only
// listens again, after the pause (ListenDelay). The card class and amount
// choices make the entries, run the menu and read the chosen entry; a
// single card class is taken without a menu.
//
// Menu lines: three entries of 18 characters behind "* " (the selection)
// or two blanks, and the UP, DOWN and SELECT labels in line 4, UP missing on
// the first entry and DOWN on the last.
//
// Numeric input: passthrough on behind a guard, a beep, the entry request
// and its ACK, the digits, passthrough off. Its cleanup (on an error or a
// cancel) first waits a while for the request's ACK while it is unanswered,
// then stops the listening and switches passthrough off.
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// Lets a customer pick from a list or type digits on the PIN pad, with dev->params carrying the
// state between steps. The choice machines store a list of entry texts, the menu machine moves an
// index over it, and the result step uses that index on the list the texts were made from, so both
// lists must keep the same order. The menu stores its selection and first shown entry on every
// round and redraws from them. Numeric input uses the listening flag in three states, absent,
// false and true, to tell its cleanup how far the request got.
enum class Menu : uint64_t {
    StartTimer = 1,
    Enable = 2,
    Beep = 3,
    Delay = 4,
    Display = 5,
    Listen = 6,
    WaitKey = 7,
    Guard = 12,
    ListenDelay = 13,
};

using jd::id;

int menu_start(void *data, uint64_t *next);
bool before_menu(void *data, int *status, uint64_t *next);
int menu_wait_key(void *data, uint64_t *next);
// Only the post hook leads out of ListenDelay, the table's last row; without it the machine would
// end there instead of listening again.
int listen_again(void *data, int sub_status, uint64_t *next);
// clang-format off
const J_state_row kMenu[] = {
    {.id = id(Menu::StartTimer), .descr = "Starting overall menu selection timer",
     .fn = menu_start},
    {.id = id(Menu::Guard), .descr = "Cleanup menu selection", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_flow_prompt_cleanup},
    {.id = id(Menu::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Menu::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Menu::Delay), .descr = "Delaying until device ready to display menu",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Menu::Display), .descr = "Displaying menu",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_menu},
    {.id = id(Menu::Listen), .descr = "Start listening for function key",
     .sub = JD_spectrum_pro_flow_start_listening_fkey},
    {.id = id(Menu::WaitKey), .descr = "Waiting for function key press", .fn = menu_wait_key},
    {.id = id(Menu::ListenDelay), .descr = "Delaying until device ready to start listening",
     .sub = JD_spectrum_pro_flow_fkey_press_delay, .post = listen_again},
};
// clang-format on

enum class Choice : uint64_t { Entries = 1, Menu = 2, Result = 3 };

int cardclass_entries(void *data, uint64_t *next);
int cardclass_result(void *data, uint64_t *next);
// clang-format off
const J_state_row kCardclass[] = {
    {.id = id(Choice::Entries), .descr = "create menu entries", .fn = cardclass_entries},
    {.id = id(Choice::Menu), .descr = "display menu and get user selection",
     .sub = JD_spectrum_pro_flow_menu},
    {.id = id(Choice::Result), .descr = "handle user cardclass selection result",
     .fn = cardclass_result},
};
// clang-format on

int amount_entries(void *data, uint64_t *next);
int amount_result(void *data, uint64_t *next);
// clang-format off
const J_state_row kSelectAmount[] = {
    {.id = id(Choice::Entries), .descr = "create menu entries", .fn = amount_entries},
    {.id = id(Choice::Menu), .descr = "display menu and get user selection",
     .sub = JD_spectrum_pro_flow_menu},
    {.id = id(Choice::Result), .descr = "handle user cashback/top selection result",
     .fn = amount_result},
};
// clang-format on

enum class Input : uint64_t {
    Enable = 1,
    Beep = 2,
    Request = 3,
    RequestAck = 4,
    Receive = 5,
    Disable = 6,
    // StopListening, CleanupDisable, SettleStart and Settle are states of the cleanup machine; the
    // other ids belong to the input machine itself.
    StopListening = 7,
    CleanupDisable = 8,
    Guard = 9,
    SettleStart = 10,
    Settle = 11,
};

int settle_start(void *data, uint64_t *next);
int settle(void *data, uint64_t *next);
// clang-format off
const J_state_row kInputCleanup[] = {
    {.id = id(Input::SettleStart), .descr = "Cleanup waiting for user input request ack",
     .fn = settle_start},
    {.id = id(Input::Settle), .descr = "Cleanup receiving user input request ack", .fn = settle},
    {.id = id(Input::StopListening), .descr = "Cleanup stop listening",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough},
    {.id = id(Input::CleanupDisable), .descr = "Cleanup disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on
J_state_machine_t *input_cleanup() {
    // Row order matters: the late ACK is taken first, because it decides whether the stop request
    // is sent, and passthrough goes off last, because the stop machine used here needs it on.
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kInputCleanup);
}

int input_request(void *data, uint64_t *next);
int input_request_ack(void *data, uint64_t *next);
int input_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kInput[] = {
    {.id = id(Input::Guard), .descr = "Cleanup user input", .fn = JD_spectrum_pro_guard,
     .cleanup = input_cleanup},
    {.id = id(Input::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Input::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Input::Request), .descr = "requesting user input on pinpad", .fn = input_request},
    {.id = id(Input::RequestAck), .descr = "receiving user input request ack",
     .fn = input_request_ack},
    {.id = id(Input::Receive), .descr = "receiving user input from pinpad", .fn = input_receive},
    {.id = id(Input::Disable), .descr = "Disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

}  // namespace

// The table has no disable row. SELECT ends the machine with J_SM_DONE, and
// J_SM_FLAG_CLEANUP_ON_DONE makes the guard's cleanup run then too, not only after an error or a
// cancel.
J_state_machine_t *JD_spectrum_pro_flow_menu(void) {
    return J_state_machine_from_table(0, "request user confirmation",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kMenu);
}

// The menu may be skipped altogether: cardclass_entries returns J_SM_DONE when one class is left,
// and the choice is already stored by then.
J_state_machine_t *JD_spectrum_pro_flow_cardclass(void) {
    return J_state_machine_from_table(0, "request user selection from card class menu",
                                      J_SM_FLAG_DEFAULT, kCardclass);
}

J_state_machine_t *JD_spectrum_pro_flow_select_amount(void) {
    return J_state_machine_from_table(0, "request user selection from cashback/tip menu",
                                      J_SM_FLAG_DEFAULT, kSelectAmount);
}

// Unlike the menu, this machine switches passthrough off in its last row on success, so its
// cleanup is not asked to run on J_SM_DONE.
J_state_machine_t *JD_spectrum_pro_flow_input(void) {
    return J_state_machine_from_table(0, "request user input", J_SM_FLAG_DEFAULT, kInput);
}

namespace {

// The limit when JD_SP_KEY_MENU_TIMEOUT is absent or 0: 150 seconds. The card class choice sets
// its own 20 seconds through that key.
constexpr int64_t kMenuMs = 150000;
constexpr int64_t kCardclassMenuMs = 20000;
constexpr int64_t kInputMs = 150000;
// The entry lines on screen. With the label line they fill the four line keys, so a larger value
// would make an entry collide with the labels.
constexpr size_t kShownEntries = 3;
// With the two characters of the marker an entry line is 20 wide. The label line comes to the same
// width: 6 + 1 + 5 + 1 + 7 = 20. Change one and the other has to follow.
constexpr size_t kEntryWidth = 18;
// Field widths of line 4 and how the labels sit in them.
constexpr size_t kUpWidth = 6, kDownWidth = 5, kSelectWidth = 7;
constexpr unsigned kEntryMode = J_JUSTIFY_LEFT | J_JUSTIFY_TRIM;      // 6
constexpr unsigned kUpMode = J_JUSTIFY_CENTRE;                        // 3
constexpr unsigned kDownMode = J_JUSTIFY_RIGHT | J_JUSTIFY_KEEP_END;  // 9
constexpr unsigned kSelectMode = J_JUSTIFY_LEFT;                      // 2
using spectrum_pro::kAnswerMs;
using spectrum_pro::kResendMs;
using spectrum_pro::kResends;

using jd::dev_of;

using Entries = std::vector<std::string>;

// Replaces a value by removing the old one before inserting, so callers need not know whether the
// key was set.
void set_uint(JD_dev_t *dev, uint64_t key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}

// ------------------------------------------------------------------ menu

int menu_start(void *data, uint64_t *) {
    // This check comes before the guard and passthrough states, so a device without a PIN pad is
    // refused before there is anything to undo.
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "can't request user menu selection, no pinpad connected");
        return J_SM_ERROR;
    }
    uint64_t ms = dev->params->get_uint(JD_SP_KEY_MENU_TIMEOUT, 0);
    // Covers the whole menu, however many keys are pressed: later rounds go back to Delay or
    // ListenDelay, never to this state, so a key press does not extend the limit.
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, ms ? int64_t(ms) : kMenuMs);
    // Each menu starts at the top. An index left by an earlier menu could lie beyond the end of a
    // shorter list, which before_menu refuses.
    set_uint(dev, JD_SP_KEY_MENU_SELECTED, 0);
    set_uint(dev, JD_SP_KEY_MENU_FIRST, 0);
    return J_SM_NEXT;
}

// Returning false keeps the display machine from running. The status turns that into an error; a
// pre hook that returns false and leaves the status alone, like pair_pre for the pairing, merely
// skips its step.
bool menu_refused(JD_dev_t *dev, int *status, const char *text) {
    JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "%s", text);
    *status = J_SM_ERROR;
    return false;
}

// A label that is hidden or has no text is still justified to its full width, so the labels after
// it keep their columns.
std::string label(JD_dev_t *dev, uint64_t msg, bool shown, size_t width, unsigned mode) {
    const char *text = shown ? JD_msg_to_string_dev(dev, msg) : nullptr;
    return J_str_justify(text ? text : "", width, mode);
}

// The menu screen into keys 30 to 33.
bool before_menu(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const Entries *entries = JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES);
    if (!entries || entries->empty())
        return menu_refused(dev, status, "List of menu entries empty / not found");
    // A missing index is taken as 0, while one that is out of range is refused below. Both tests
    // use the current list, because the indices are kept apart from it.
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        set_uint(dev, JD_SP_KEY_MENU_SELECTED, 0);
    if (!dev->params->has(JD_SP_KEY_MENU_FIRST))
        set_uint(dev, JD_SP_KEY_MENU_FIRST, 0);
    uint64_t selected = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    uint64_t first = dev->params->get_uint(JD_SP_KEY_MENU_FIRST);
    if (selected >= entries->size())
        return menu_refused(dev, status, "Selected index is not in current list of menu entries");
    if (first >= entries->size())
        return menu_refused(dev, status,
                            "Display start index is not in current list of menu entries");
    // All four lines are cleared first. A list of two entries fills only two of the entry lines,
    // and the third would otherwise still show text from an earlier screen.
    for (size_t i = 0; i < 4; ++i) dev->params->remove(JD_SP_KEY_LINE1 + i);
    // The window starts at first and stops at the end of the list. With five entries, first 1 and
    // selected 3, the lines show entries 1, 2 and 3, and the third line has the "* ". UP and DOWN
    // both appear, since 3 is not 0 and 3 + 1 is below 5.
    for (size_t i = 0; i < kShownEntries && first + i < entries->size(); ++i) {
        size_t at = first + i;
        std::string line =
            (at == selected ? "* " : "  ") + J_str_justify((*entries)[at], kEntryWidth, kEntryMode);
        dev->params->insert_str(JD_SP_KEY_LINE1 + i, line.c_str());
    }
    std::string keys =
        label(dev, JD_MSG_UP, selected != 0, kUpWidth, kUpMode) + " " +
        label(dev, JD_MSG_DOWN, selected + 1 < entries->size(), kDownWidth, kDownMode) + " " +
        label(dev, JD_MSG_SELECT, true, kSelectWidth, kSelectMode);
    dev->params->insert_str(JD_SP_KEY_LINE1 + 3, keys.c_str());
    return true;
}

// Sets the result itself and returns true if something is missing, so the caller only has to
// return an error. The checks stop at the first missing key.
bool menu_keys_missing(JD_dev_t *dev) {
    const char *missing = nullptr;
    if (!JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES))
        missing = "list of menu entries missing";
    else if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        missing = "selected index missing";
    else if (!dev->params->has(JD_SP_KEY_MENU_FIRST))
        missing = "start display index missing";
    if (missing)
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", missing);
    return missing != nullptr;
}

// Takes the waiting key presses and then decides: end the menu, keep waiting, listen again, or
// redraw. The check for missing keys must come first, because the list is used right after it
// without a null test.
int menu_wait_key(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (menu_keys_missing(dev))
        return J_SM_ERROR;
    size_t count = JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES)->size();
    uint64_t before = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    uint64_t selected = before;
    bool stopped_listening = false;
    // Returns J_SM_WAIT for a key that was dealt with, J_SM_DONE or J_SM_ERROR for one that ends
    // the menu, and 0 for a key the menu has no use for. It changes the local selection by
    // reference, so several presses taken in one call add up.
    auto on_key = [&](int b, const char *name) -> int {
        switch (b) {
            case JD_SP_BUTTON_F1:
                // The index is unsigned; without this test UP on the first entry would wrap to a
                // huge number.
                if (selected > 0) {
                    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"UP\")", name);
                    --selected;
                }
                return J_SM_WAIT;
            case JD_SP_BUTTON_F2:
                // Written as an addition, so that it also holds for an empty list, where count - 1
                // would wrap.
                if (selected + 1 < count) {
                    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"DOWN\")", name);
                    ++selected;
                }
                return J_SM_WAIT;
            case JD_SP_BUTTON_CLEAR:
                JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"RESET\")", name);
                selected = 0;
                return J_SM_WAIT;
            case JD_SP_BUTTON_F3:
            case JD_SP_BUTTON_ENTER:
                JD_spectrum_pro_key_answered(dev, name, "SELECT");
                return J_SM_DONE;
            case JD_SP_BUTTON_CANCEL:
                JD_spectrum_pro_key_answered(dev, name, "CANCEL");
                JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
                return J_SM_ERROR;
            default:
                return 0;
        }
    };
    int end = JD_spectrum_pro_take_keys(dev, &stopped_listening, on_key);
    // Stored before the end is acted on. The result steps read the selection from this key, so a
    // DOWN and an ENTER taken in the same call must yield the moved index.
    set_uint(dev, JD_SP_KEY_MENU_SELECTED, selected);
    if (end)
        return end;
    // Tested after the keys, so a SELECT that is already waiting still counts when the time has
    // just run out.
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    if (!stopped_listening)
        return J_SM_WAIT;
    if (selected == before) {
        // A key that moved nothing (UP on the first entry, DOWN on the last,
        // the PIN pad's own timeout): the screen stands, only listen again.
        *next = id(Menu::ListenDelay);
        return J_SM_NEXT;
    }
    // Moves the window just far enough to hold the selection. Going down from entry 2 to 3 with
    // first 0 gives 3 - 2 = 1, so entries 1 to 3 are shown. After CLEAR the selection is 0, and
    // first follows it to 0.
    uint64_t first = dev->params->get_uint(JD_SP_KEY_MENU_FIRST);
    if (selected < first)
        first = selected;
    else if (selected >= first + kShownEntries)
        first = selected - (kShownEntries - 1);
    set_uint(dev, JD_SP_KEY_MENU_FIRST, first);
    *next = id(Menu::Delay);
    return J_SM_NEXT;
}

// Sends the menu back to Listen without a redraw. The target has to be named, because no row
// follows ListenDelay.
int listen_again(void *, int sub_status, uint64_t *next) {
    if (sub_status != J_SM_DONE)
        return J_SM_ERROR;
    *next = id(Menu::Listen);
    return J_SM_NEXT;
}

// ------------------------------------------------------------------ card class

struct ClassRow {
    // A single bit; cardclass_entries tests it against the requested mask, and class_name looks it
    // up by equality.
    unsigned bit;
    uint64_t msg;
};
// The row order is the order of the entries on the screen, whatever order the bits have.
const ClassRow kClasses[] = {
    {JD_CARDCLASS_CREDIT, JD_MSG_CREDIT},  {JD_CARDCLASS_DEBIT, JD_MSG_DEBIT},
    {JD_CARDCLASS_EBTCB, JD_MSG_EBT_CASH}, {JD_CARDCLASS_EBTFS, JD_MSG_EBT_FOOD},
    {JD_CARDCLASS_GIFT, JD_MSG_GIFT},
};
// Keep in step with kClasses. A bit listed there but not here is masked away before the menu is
// built; one listed only here has no name and gets no entry.
constexpr unsigned kKnownClasses = JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB |
                                   JD_CARDCLASS_EBTFS | JD_CARDCLASS_GIFT;
// Classes that need an encrypted PIN.
constexpr unsigned kPinClasses = JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB | JD_CARDCLASS_EBTFS;

// Gives an empty string, not null, for an unknown bit or a missing text, so callers can log the
// result or test its first character directly.
const char *class_name(JD_dev_t *dev, unsigned bit) {
    for (const ClassRow &c : kClasses)
        if (c.bit == bit) {
            const char *name = JD_msg_to_string_dev(dev, c.msg);
            return name ? name : "";
        }
    return "";
}

// Both ways to a choice end here, the single class taken without a menu and the menu's result. The
// bit itself is stored as a decimal number, not its name or its place in the menu.
void cardclass_chosen(JD_dev_t *dev, unsigned bit) {
    JD_dev_log(dev, JD_LOG_INFO, "selected cardclass: %s", class_name(dev, bit));
    J_kvs_set(dev->kvs, "cardclass", std::to_string(bit).c_str());
}

// Narrows the requested classes to those the device can serve and builds the menu from them. It
// ends the whole machine early when one class is left.
int cardclass_entries(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    set_uint(dev, JD_SP_KEY_MENU_TIMEOUT, kCardclassMenuMs);
    // Bits that name no class would give a menu entry without a text.
    unsigned bits = unsigned(dev->params->get_uint(JD_SP_KEY_CARD_CLASSES, 0)) & kKnownClasses;
    if (bits == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No card classes specified");
        return J_SM_ERROR;
    }
    // Without encrypted PIN support the PIN classes are dropped. Debit and gift together become
    // gift alone; debit alone leaves nothing, and credit is used instead.
    if (!JD_spectrum_pro_supports_enc_pin(dev)) {
        bits &= ~kPinClasses;
        if (bits == 0)
            bits = JD_CARDCLASS_CREDIT;
    }
    // Clearing the lowest set bit leaves 0 only when a single bit was set: 4 & 3 is 0, but 6 & 5
    // is 4. The mask cannot be 0 here, as both places that could empty it have dealt with that.
    if ((bits & (bits - 1)) == 0) {
        cardclass_chosen(dev, bits);
        return J_SM_DONE;
    }
    // Two lists filled in step: position n in names is what the customer sees, and position n in
    // classes is what it stands for. A class without a text is left out of both, so the positions
    // still match.
    Entries names;
    std::vector<unsigned> classes;
    for (const ClassRow &c : kClasses) {
        const char *name = class_name(dev, c.bit);
        if (!(bits & c.bit) || !*name)
            continue;
        JD_dev_log(dev, JD_LOG_DEBUG, "Adding cardclass menu entry '%s'", name);
        names.emplace_back(name);
        classes.push_back(c.bit);
    }
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_MENU_ENTRIES, std::move(names));
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_CLASS_ENTRIES, std::move(classes));
    return J_SM_NEXT;
}

// For state that the machine's own earlier steps should have left. The result is
// JD_RESULT_GENERICFAIL, while wrong input from the caller is reported as JD_RESULT_INVALIDUSE in
// the entry steps.
int choice_failed(JD_dev_t *dev, const char *text) {
    JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", text);
    return J_SM_ERROR;
}

// Turns the menu's index back into a class bit through the list that cardclass_entries stored.
// Neither the index nor the bit is used before it has been checked.
int cardclass_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        return choice_failed(dev, "final menu index selection missing");
    const std::vector<unsigned> *classes =
        JD_spectrum_pro_get_list<unsigned>(dev, JD_SP_KEY_CLASS_ENTRIES);
    if (!classes)
        return choice_failed(dev, "menu cardclass entry list missing");
    uint64_t at = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    if (at >= classes->size())
        return choice_failed(dev, "selected index out of bounds (menu entry list corrupted?)");
    unsigned bit = (*classes)[at];
    // Accepts exactly one bit, and none above JD_CARDCLASS_GIFT. A new class with a higher bit
    // would be shown in the menu but refused here until this limit is raised.
    if (bit == 0 || bit > JD_CARDCLASS_GIFT || (bit & (bit - 1)) != 0)
        return choice_failed(dev, "invalid cardclass selected (menu entry list corrupted?)");
    cardclass_chosen(dev, bit);
    return J_SM_DONE;
}

// ------------------------------------------------------------------ tip or cashback

int amount_entries(void *data, uint64_t *) {
    // The amounts and their kind come from the caller. They are checked here, before the menu
    // switches anything on, and the amounts list stays in place because amount_result needs it
    // again.
    JD_dev_t *dev = dev_of(data);
    const std::vector<uint64_t> *amounts =
        JD_spectrum_pro_get_list<uint64_t>(dev, JD_SP_KEY_SELECT_AMOUNTS);
    if (!dev->params->has(JD_SP_KEY_SELECT_TYPE)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No amount selection type specified");
        return J_SM_ERROR;
    }
    if (!amounts || amounts->empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No amount list specified");
        return J_SM_ERROR;
    }
    uint64_t type = dev->params->get_uint(JD_SP_KEY_SELECT_TYPE);
    if (type != JD_SELECT_AMOUNT_TIP && type != JD_SELECT_AMOUNT_CASHBACK) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "Invalid amount selection type (only cashback or tip allowed)");
        return J_SM_ERROR;
    }
    // One text for each amount in the same order, so the selected index fits both lists. An amount
    // of 15 gives "TIP: 15 %" and 20 gives "CASHBACK: $20". The cashback text takes 11 of the 18
    // characters of an entry, which leaves room for seven digits.
    Entries entries;
    for (uint64_t a : *amounts)
        entries.push_back(type == JD_SELECT_AMOUNT_TIP ? "TIP: " + std::to_string(a) + " %"
                                                       : "CASHBACK: $" + std::to_string(a));
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_MENU_ENTRIES, std::move(entries));
    return J_SM_NEXT;
}

// Maps the index to the caller's number instead of parsing the entry text. A tip is stored under
// "percent" and cashback under "amount", in different units.
int amount_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        return choice_failed(dev, "final menu index selection missing");
    const std::vector<uint64_t> *amounts =
        JD_spectrum_pro_get_list<uint64_t>(dev, JD_SP_KEY_SELECT_AMOUNTS);
    if (!amounts)
        return choice_failed(dev, "amounts list missing");
    uint64_t at = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    if (at >= amounts->size())
        return choice_failed(dev, "selected index out of bounds (amounts list corrupted?)");
    uint64_t chosen = (*amounts)[at];
    // Anything that is not a tip is cashback here, since amount_entries let only these two kinds
    // through.
    if (dev->params->get_uint(JD_SP_KEY_SELECT_TYPE) == JD_SELECT_AMOUNT_TIP) {
        J_kvs_set(dev->kvs, "percent", std::to_string(chosen).c_str());
        return J_SM_DONE;
    }
    // The menu offers whole dollars; every caller reads `amount` in
    // hundredths, as the other PIN pads answer it. Written as text so that
    // no offered amount can overflow on the way.
    std::string cents = chosen == 0 ? "0" : std::to_string(chosen) + "00";
    // A choice of 20 is stored as "2000". Zero is handled apart, because appending the digits
    // would give "000".
    J_kvs_set(dev->kvs, "amount", cents.c_str());
    return J_SM_DONE;
}

// ------------------------------------------------------------------ input

struct InputRow {
    // An index for the prompt lookups, used both for the log text and for the encrypted prompt
    // that is sent.
    size_t prompt;
    unsigned most, fewest;
};
// By input type 1 (phone number), 2 (invoice number), 3 (ZIP code).
const InputRow kInputs[] = {{1, 0x0A, 0x01}, {0, 0x10, 0x01}, {6, 0x09, 0x05}};

// Sends the entry request and starts its timers. The errors come before anything is sent, so the
// listening flag becomes false only for a request that has really gone out.
int input_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    if (!dev->params->has(JD_SP_KEY_INPUT_TYPE)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type missing.");
        return J_SM_ERROR;
    }
    uint64_t type = dev->params->get_uint(JD_SP_KEY_INPUT_TYPE);
    if (type == JD_INPUTTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
        return J_SM_ERROR;
    }
    // Together with the test for JD_INPUTTYPE_NONE this keeps type - 1 within the three rows of
    // kInputs. A new input type needs a row there before this limit is raised.
    if (type > JD_INPUTTYPE_ZIP) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type not supported.");
        return J_SM_ERROR;
    }
    const InputRow &row = kInputs[type - 1];
    JD_dev_log(dev, JD_LOG_INFO, "Requesting user input on pinpad: %s",
               JD_spectrum_pro_prompt_to_string(row.prompt));
    const char *blob = JD_spectrum_pro_prompt_to_enchex(row.prompt, dev->current_language);
    // A prompt that is missing in the current language is refused, since the request would
    // otherwise go out with its limits but no prompt.
    if (!blob || !*blob) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "Couldn't get encrypted version of prompt message");
        return J_SM_ERROR;
    }
    unsigned char limits[2] = {static_cast<unsigned char>(row.most),
                               static_cast<unsigned char>(row.fewest)};
    // The limits go out with the longest length first. A ZIP code, 9 digits at most and 5 at
    // least, gives 0905, so that request starts with 754622000905 and the encrypted prompt
    // follows.
    std::string hex = "75462200" + J_hex_encode(limits, 2) + blob;
    JD_messaging_idtech_set_max_resends(d->messenger, kResends);
    JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    JD_spectrum_pro_sent(dev, nullptr);
    JD_spectrum_pro_owe_answer(dev, kAnswerMs);
    // Two limits run side by side: the short one for the ACK, and the overall one for the whole
    // entry, which is counted from the sending of the request and not from its ACK.
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kAnswerMs);
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kInputMs);
    // Asked, not yet acknowledged: see the cleanup.
    dev->params->remove(JD_SP_KEY_LISTENING);
    dev->params->insert_bool(JD_SP_KEY_LISTENING, false);
    return J_SM_NEXT;
}

// Waits for the ACK and then changes what a cancel will do: with the flag true, the stop machine
// in the cleanup sends its request instead of ending at once. If the ACK fails the flag stays
// false.
int input_request_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_spectrum_pro_receive_pinpad_ack(dev, "receiving user input request ack", kAnswerMs);
    if (r == J_SM_NEXT) {
        // The PIN pad now waits for keys: a cancel must stop it listening.
        if (d)
            JD_messaging_idtech_set_max_resends(d->messenger, 0);
        // Resending ends with the ACK, because the digits may take far longer than a resend
        // interval and a repeated request is not wanted while the customer types.
        dev->params->remove(JD_SP_KEY_LISTENING);
        dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    }
    return r;
}

// A cancel while the input request is unanswered: the PIN pad starts the
// entry anyway, and its late ACK would be read as the answer to what the
// cleanup sends next. The cleanup takes it first (for a while), so that it
// also knows to stop the PIN pad listening.
bool awaiting_ack(JD_dev_t *dev) {
    // Three cases: the key is absent before the request and after the entry, false while the ACK
    // is owed, and true once the PIN pad listens. Only the middle one needs the extra wait.
    return dev->params->has(JD_SP_KEY_LISTENING) &&
           !dev->params->get_bool(JD_SP_KEY_LISTENING, false);
}

// Decides whether the cleanup has to wait for a late ACK. If not, it names StopListening to jump
// over Settle. It also requires the device data and the timer, which Settle then uses without
// testing them.
int settle_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->delay_timer || !awaiting_ack(dev)) {
        *next = id(Input::StopListening);
        return J_SM_NEXT;
    }
    J_event_timer_start(d->delay_timer, kAnswerMs);
    return J_SM_NEXT;
}

// Discards messages until the lone ACK byte 0x06 turns up or the time is over. With the ACK, the
// flag becomes true and the stop request that follows is really sent. Without it, the flag stays
// false, the stop machine finds nothing to stop, and the cleanup goes on to switch passthrough
// off.
int settle(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        bool ack = J_parser_len(m) == 1 && J_parser_peek(m, 0) == 0x06;
        J_parser_destroy(m);
        if (ack) {
            dev->params->remove(JD_SP_KEY_LISTENING);
            dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
            // The stop machine times its own pause with this same timer, so the rest of this wait
            // is cut off here.
            J_event_timer_stop(d->delay_timer);
            return J_SM_NEXT;
        }
    }
    // Running out of time is no error: the remaining cleanup states must run in either case.
    return J_event_timer_get_status(d->delay_timer) == J_TIMER_RUNNING ? J_SM_WAIT : J_SM_NEXT;
}

// Goes through the waiting messages until one of them settles the entry, destroying each message
// on whichever path it takes. Reports of single key presses are skipped, because the digits come
// together in the final answer.
int input_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const char *label = "receiving user input";
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        int b = JD_spectrum_pro_button_from_peek(m);
        if (b == JD_SP_BUTTON_HEADER) {
            JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            J_parser_destroy(m);
            continue;
        }
        if (b != JD_SP_BUTTON_NONE) {
            JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                       JD_spectrum_pro_button_to_string(b));
            J_parser_destroy(m);
            continue;
        }
        // The entry's answer carries the digits: a bare ACK is a second
        // copy of the request's, and another reader request's answer is late.
        bool bare_ack = J_parser_len(m) == 1 && J_parser_peek(m, 0) == JD_NGA_ACK;
        if (bare_ack || JD_spectrum_pro_stale_answer(dev, m, 0, 0, true)) {
            J_parser_destroy(m);
            continue;
        }
        int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
        // Not a final answer. The loop goes on, so messages queued behind this one are still
        // looked at in the same call.
        if (r == J_SM_WAIT) {
            J_parser_destroy(m);
            continue;
        }
        // Only an accepted entry clears the flag. After a refusal it stays true, and the cleanup
        // asks the PIN pad to stop listening.
        if (r == J_SM_NEXT) {
            // The PIN pad took the entry and listens no more.
            dev->params->remove(JD_SP_KEY_LISTENING);
            if (char *digits = JD_nga_parser_read_numeric(m)) {
                J_kvs_set(dev->kvs, "input", digits);
                // The returned text belongs to this function and is released with free once it has
                // been stored.
                free(digits);
            } else {
                JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "error parsing user input response");
            }
        }
        J_parser_destroy(m);
        // The entry is settled, whether accepted or refused, so the overall limit must not run on
        // into the steps that follow.
        if (d && d->overall_timer)
            J_event_timer_stop(d->overall_timer);
        return r;
    }
    // Looked at only when no message is left, so an answer that is already waiting wins over a
    // limit that has just passed.
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    return J_SM_WAIT;
}

}  // namespace
