// Reading a card on the Spectrum Pro: the stripe read of a card inserted
// and pulled out again, the wait for a card to be inserted with the
// transaction shown on the PIN pad, and the wait for it to be taken out.
//
// The stripe read waits for the card to be inserted, clears the reader's
// card data, waits for the card to be pulled out and reads the card data.
// The insert wait shows the prompt on the PIN pad behind a guard, turns
// the beeper off and polls the reader's card status until a card is
// seated, listening for the PIN pad's keys in between: Listen switches
// passthrough on for its request and off again, taking the keys pressed
// meanwhile (TakeKeys), and after a final key report the wait listens
// again after the key-press pause. Its cleanup waits for the last answer
// and poll, stops the listening, turns the beeper back on and, after an
// error or a cancel, plays the fail beep.
//
// The full removal wait starts its timer and polls the card status until
// the card is out, showing the remove-card message with a beep while it is
// in, then clears the PIN pad display; the short form shows the message
// first and only beeps while the card is in.
//
// States that talk to the PIN pad are skipped when none is connected. The
// card wait runs on the card timer (its end is the operation's TIMEOUT, as
// the response timer's); the removal wait on the overall timer, whose end is
// no error.
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

using jd::id;

// clang-format off
enum class Swipe : uint64_t {
    InsertPoll = 1,
    ClearRequest = 2,
    ClearReceive = 3,
    RemoveCard = 4,
    DataRequest = 5,
    DataReceive = 6
};
int clear_request(void *data, uint64_t *next);
int clear_receive(void *data, uint64_t *next);
int data_request(void *data, uint64_t *next);
int data_receive(void *data, uint64_t *next);
J_state_machine_t *remove_card_short();
const J_state_row kSwipe[] = {
    {.id = id(Swipe::InsertPoll), .descr = "Prompting for card insert",
     .sub = JD_spectrum_pro_flow_insert_poll, .pre = JD_spectrum_pro_before_insert_poll},
    {.id = id(Swipe::ClearRequest), .descr = "Requesting card data clear", .fn = clear_request},
    {.id = id(Swipe::ClearReceive), .descr = "Receiving card data clear ack",
     .fn = clear_receive},
    {.id = id(Swipe::RemoveCard), .descr = "Prompting for card remove", .sub = remove_card_short,
     .pre = JD_spectrum_pro_before_removal},
    {.id = id(Swipe::DataRequest), .descr = "Requesting card data", .fn = data_request},
    {.id = id(Swipe::DataReceive), .descr = "Receiving card data", .fn = data_receive},
};
// clang-format on

int check_end(void *data, uint64_t *next);
int settle_start(void *data, uint64_t *next);
int settle(void *data, uint64_t *next);
// Each step of putting the PIN pad back is tried, whatever the one before
// it met: a beeper left off would keep the PIN pad mute for good.
int keep_going(void *, int, uint64_t *) {
    return J_SM_NEXT;
}
// clang-format off
enum class Insert : uint64_t {
    Enable = 1,
    Display = 2,
    BeeperOff = 3,
    Disable = 4,
    Setup = 5,
    Delay = 6,
    Listen = 7,
    Wait = 8,
    Request = 9,
    Receive = 10,
    KeyDelay = 11,
    CleanupEnable = 12,
    StopListening = 13,
    BeeperOn = 14,
    Check = 15,
    TripleBeep = 16,
    CleanupDisable = 17,
    Guard = 18,
    Settle = 19,
    SettleStart = 20,
    TakeKeys = 21,
};
bool pinpad_pre(void *data, int *status, uint64_t *next);
const J_state_row kInsertCleanup[] = {
    {.id = id(Insert::SettleStart), .descr = "Waiting for the last answer",
     .fn = settle_start},
    {.id = id(Insert::Settle), .descr = "Waiting for the last poll", .fn = settle},
    {.id = id(Insert::KeyDelay), .descr = "Cleanup button press delay",
     .sub = JD_spectrum_pro_flow_fkey_press_delay, .pre = pinpad_pre, .post = keep_going},
    {.id = id(Insert::CleanupEnable), .descr = "Enable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .pre = pinpad_pre, .post = keep_going},
    {.id = id(Insert::StopListening), .descr = "Cleanup stop listening",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough, .pre = pinpad_pre,
     .post = keep_going},
    {.id = id(Insert::BeeperOn), .descr = "Cleanup enable beeper",
     .sub = JD_spectrum_pro_flow_enable_beeper_in_passthrough, .pre = pinpad_pre,
     .post = keep_going},
    {.id = id(Insert::Check), .descr = "Check for error or cancel", .fn = check_end},
    {.id = id(Insert::TripleBeep), .descr = "Play fail/cancel beep",
     .sub = JD_spectrum_pro_flow_triple_beep_in_passthrough, .pre = pinpad_pre,
     .post = keep_going},
    {.id = id(Insert::CleanupDisable), .descr = "Disable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .pre = pinpad_pre},
};
// clang-format on
// Runs however the poll ends: the PIN pad stops listening and beeps again.
J_state_machine_t *insert_cleanup() {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kInsertCleanup);
}

int take_early_keys(void *data, uint64_t *next);
// The listen request is a PIN pad command: it reaches the PIN pad only
// while passthrough is on, and the status polls in between want it off.
// clang-format off
const J_state_row kListenOwn[] = {
    {.id = id(Insert::CleanupEnable), .descr = "Enable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Insert::Listen), .descr = "Start listening for function key",
     .sub = JD_spectrum_pro_flow_start_listening_fkey},
    {.id = id(Insert::TakeKeys), .descr = "Taking early key presses", .fn = take_early_keys},
    {.id = id(Insert::CleanupDisable), .descr = "Disable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on
J_state_machine_t *listen_through_passthrough() {
    return J_state_machine_from_table(0, "start listening for fkey", J_SM_FLAG_DEFAULT, kListenOwn);
}

int setup_polling(void *data, uint64_t *next);
int wait_repoll(void *data, uint64_t *next);
int status_request(void *data, uint64_t *next);
int status_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kInsert[] = {
    // The cleanup belongs to the first state, so that whatever of the
    // PIN pad set-up ran is undone.
    {.id = id(Insert::Guard), .descr = "Cleanup insert prompt", .fn = JD_spectrum_pro_guard,
     .cleanup = insert_cleanup},
    {.id = id(Insert::Enable), .descr = "Enable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .pre = pinpad_pre},
    {.id = id(Insert::Display), .descr = "Displaying insert prompt message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = pinpad_pre},
    {.id = id(Insert::BeeperOff), .descr = "Disable beeper",
     .sub = JD_spectrum_pro_flow_disable_beeper_in_passthrough, .pre = pinpad_pre},
    {.id = id(Insert::Disable), .descr = "Disable pinpad passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .pre = pinpad_pre},
    {.id = id(Insert::Setup), .descr = "Setting up for insert card status polling",
     .fn = setup_polling},
    {.id = id(Insert::Delay), .descr = "Delaying until device ready to start listening",
     .sub = JD_spectrum_pro_flow_fkey_press_delay, .pre = pinpad_pre},
    {.id = id(Insert::Listen), .descr = "Start listening for function key",
     .sub = listen_through_passthrough, .pre = pinpad_pre},
    {.id = id(Insert::Wait), .descr = "Waiting for repoll / cancel", .fn = wait_repoll},
    {.id = id(Insert::Request), .descr = "Requesting card insert status", .fn = status_request},
    {.id = id(Insert::Receive), .descr = "Receiving card insert status", .fn = status_receive},
};
// clang-format on

int removal_start(void *data, uint64_t *next);
int removal_poll_start(void *data, uint64_t *next);
int removal_process(void *data, uint64_t *next);
int removal_process_short(void *data, uint64_t *next);
bool before_removal_display(void *data, int *status, uint64_t *next);
bool before_removal_beep(void *data, int *status, uint64_t *next);
J_state_machine_t *inner_removal();
// clang-format off
enum class Removal : uint64_t {
    ShortDisplay = 1,
    StartTimer = 2,
    ShortBeep = 3,
    Display = 4,
    PollStart = 5,
    Status = 6,
    Process = 7,
    ClearDisplay = 8,
    Enable = 9,
    InnerDisplay = 10,
    Beep = 11,
    Guard = 12
};
const J_state_row kRemovalFull[] = {
    {.id = id(Removal::StartTimer), .descr = "Start overall timer for removal",
     .fn = removal_start},
    {.id = id(Removal::Display), .descr = "Display message and beep", .sub = inner_removal,
     .pre = pinpad_pre},
    {.id = id(Removal::PollStart), .descr = "Start next card insert status poll",
     .fn = removal_poll_start},
    {.id = id(Removal::Status), .descr = "Check card insert status",
     .sub = JD_spectrum_pro_flow_reader_status},
    {.id = id(Removal::Process), .descr = "Processing status result", .fn = removal_process},
    {.id = id(Removal::ClearDisplay), .descr = "Clearing pinpad display",
     .sub = JD_spectrum_pro_flow_message_clear, .pre = pinpad_pre},
};
// clang-format on
// clang-format off
const J_state_row kRemovalInner[] = {
    {.id = id(Removal::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup_on_error},
    {.id = id(Removal::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Removal::InnerDisplay), .descr = "Displaying remove card message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_removal_display},
    {.id = id(Removal::Beep), .descr = "Pinpad beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough, .pre = before_removal_beep},
};
// clang-format on
J_state_machine_t *inner_removal() {
    return J_state_machine_from_table(0, "remove card",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kRemovalInner);
}
// clang-format off
const J_state_row kRemovalShort[] = {
    {.id = id(Removal::ShortDisplay), .descr = "Displaying remove card message",
     .sub = JD_spectrum_pro_flow_message_display, .pre = before_removal_display},
    {.id = id(Removal::StartTimer), .descr = "Start overall timer for removal",
     .fn = removal_start},
    {.id = id(Removal::ShortBeep), .descr = "Pinpad beep", .sub = JD_spectrum_pro_flow_single_beep,
     .pre = before_removal_beep},
    {.id = id(Removal::PollStart), .descr = "Start next card insert status poll",
     .fn = removal_poll_start},
    {.id = id(Removal::Status), .descr = "Check card insert status",
     .sub = JD_spectrum_pro_flow_reader_status},
    {.id = id(Removal::Process), .descr = "Processing status result",
     .fn = removal_process_short},
    {.id = id(Removal::ClearDisplay), .descr = "Clearing pinpad display",
     .sub = JD_spectrum_pro_flow_message_clear, .pre = pinpad_pre},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_swipe(void) {
    return J_state_machine_from_table(0, "msr_swipe", J_SM_FLAG_DEFAULT, kSwipe);
}

J_state_machine_t *JD_spectrum_pro_flow_insert_poll(void) {
    return J_state_machine_from_table(0, "display message and wait for card insert",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kInsert);
}

J_state_machine_t *JD_spectrum_pro_flow_remove_card(bool full) {
    if (full)
        return J_state_machine_from_table(0, "remove card", J_SM_FLAG_DEFAULT, kRemovalFull);
    return J_state_machine_from_table(0, "remove card", J_SM_FLAG_DEFAULT, kRemovalShort);
}

namespace {

J_state_machine_t *remove_card_short() {
    return JD_spectrum_pro_flow_remove_card(false);
}

constexpr int64_t kCardWaitMs = 150000;
constexpr int64_t kPollMs = 500;
constexpr uint32_t kPollMisses = 3;  // in a row: the reader is gone
constexpr int64_t kRemovalMs = 150000;
constexpr int64_t kRemovalBeepAfterMs = 2999;
constexpr uint64_t kRemovalBeepMs = 500;
constexpr uint32_t kDataResends = 4;
constexpr uint64_t kDataResendMs = 500;
constexpr int64_t kDataAnswerMs = 2500;
constexpr size_t kScreenLines = 4;
constexpr size_t kScreenWidth = 20;
constexpr int64_t kSettleMs = 150;

using jd::dev_of;

bool timer_running(J_event_timer_t *t) {
    return t && J_event_timer_get_status(t) == J_TIMER_RUNNING;
}

// The loop's clock, so a sweep on the simulated clock sees the same time as
// the timers.
uint64_t now_ms() {
    return static_cast<uint64_t>(J_time_ms_monotonic());
}

bool pinpad_pre(void *data, int *, uint64_t *) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    return d && d->pinpad_connected;
}

// ------------------------------------------------------------------ swipe

int clear_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Swipe::ClearReceive),
                                                 "764630", "");
}

int clear_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "card data clear", 0);
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x30)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, "card data clear", 0);
    }
    if (!m)
        return J_SM_WAIT;
    // Whatever the reader held is thrown away: only a NAK that asks for the
    // request again matters.
    int r = JD_nga_ignore_swipe_response(m, dev, "card data clear", d ? d->messenger : nullptr);
    J_parser_destroy(m);
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int data_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next, id(Swipe::DataReceive),
                                                    "764630", "", kDataResends, kDataResendMs,
                                                    kDataAnswerMs);
}

void drop_card_data(JD_dev_t *dev) {
    if (!dev->kvs)
        return;
    J_kvs_remove(dev->kvs, "e_trackdata");
    J_kvs_remove(dev->kvs, "e_id");
}

int data_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "get card data", 0);
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x30)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, "get card data", 0);
    }
    if (!m)
        return J_SM_WAIT;
    int r = JD_nga_handle_swipe_response(m, dev, "get card data", d->messenger);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    JD_spectrum_pro_stop_waiting(dev);
    if (r != J_SM_NEXT) {
        J_parser_destroy(m);
        return J_SM_ERROR;
    }
    JD_idtech_msr msr{};
    JD_result_t res = JD_idtech_take_msr(dev, d->info, m, "get card data", &msr);
    J_parser_destroy(m);
    if (res != JD_RESULT_SUCCESS)
        return J_SM_ERROR;
    if (msr.e2e != JD_IDTECH_E2E_DROVELLE) {
        // The authorisation only knows how to use the one scheme: data in
        // another must not reach it.
        drop_card_data(dev);
        JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                          "get card data failed: unsupported encryption type '%s'",
                          JD_idtech_e2e_to_string(msr.e2e));
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// ------------------------------------------------------------------ insert poll

// A request cut short by a cancel (a poll, a PIN pad command) may still be
// answered: that answer must not be taken for the answer of a request of
// the cleanup. The cleanup waits for the poll in flight and a moment more.
// The card wait is over by then: its end must not cut the cleanup short.
int settle_start(void *data, uint64_t *) {
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data))) {
        if (d->card_timer)
            J_event_timer_stop(d->card_timer);
        J_event_timer_start(d->delay_timer, kSettleMs);
    }
    return J_SM_NEXT;
}

int settle(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        JD_spectrum_pro_note_button(dev, m);
        J_parser_destroy(m);
    }
    if (d && (timer_running(d->poll_timer) || timer_running(d->delay_timer)))
        return J_SM_WAIT;
    return J_SM_NEXT;
}

int check_end(void *data, uint64_t *next) {
    if (dev_of(data)->result == JD_RESULT_SUCCESS)
        *next = id(Insert::CleanupDisable);
    return J_SM_NEXT;
}

int setup_polling(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    int64_t wait = kCardWaitMs;
    if (dev->params->has(JD_SP_KEY_CARD_TIMEOUT) &&
        dev->params->get_int(JD_SP_KEY_CARD_TIMEOUT, -1) >= 0)
        wait = dev->params->get_int(JD_SP_KEY_CARD_TIMEOUT, -1);
    d->unanswered_polls = 0;
    if (wait != 0 && d->card_timer)
        J_event_timer_start(d->card_timer, wait);
    *next = id(Insert::Listen);
    return J_SM_NEXT;
}

enum class Drain { Nothing, FinalKey, Cancelled };

// One key-press report (or other message) taken while polling.
Drain take_key(JD_dev_t *dev, J_parser_t *m, const char *unexpected) {
    int b = JD_spectrum_pro_button_from_peek(m);
    if (JD_spectrum_pro_button_is_final(b))
        dev->params->remove(JD_SP_KEY_LISTENING);
    switch (b) {
        case JD_SP_BUTTON_NONE:
            JD_dev_log(dev, JD_LOG_WARN, "%s", unexpected);
            return Drain::Nothing;
        case JD_SP_BUTTON_HEADER:
            JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            return Drain::Nothing;
        case JD_SP_BUTTON_TIMEOUT:
            JD_dev_log(dev, JD_LOG_DEBUG,
                       "Button press timeout received, restarting fkey listening.");
            return Drain::FinalKey;
        case JD_SP_BUTTON_CANCEL:
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            while (J_parser_t *rest = JD_idtech_read_message(dev)) J_parser_destroy(rest);
            return Drain::Cancelled;
        default:
            JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                       JD_spectrum_pro_button_to_string(b));
            return Drain::FinalKey;
    }
}

Drain drain_keys(JD_dev_t *dev, const char *unexpected) {
    Drain seen = Drain::Nothing;
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        Drain d = take_key(dev, m, unexpected);
        J_parser_destroy(m);
        if (d == Drain::Cancelled)
            return d;
        if (d == Drain::FinalKey)
            seen = d;
    }
    return seen;
}

// A key pressed as soon as the PIN pad listens would be dropped as stale by
// the next request: a cancel then would be lost.
int take_early_keys(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    Drain k = drain_keys(dev, "Unexpected message received while waiting for repoll.");
    return k == Drain::Cancelled ? J_SM_ERROR : J_SM_NEXT;
}

int wait_repoll(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    Drain k = drain_keys(dev, "Unexpected message received while waiting for repoll.");
    if (k == Drain::Cancelled)
        return J_SM_ERROR;
    if (k == Drain::FinalKey) {
        *next = id(Insert::Delay);
        return J_SM_NEXT;
    }
    if (timer_running(d->poll_timer))
        return J_SM_WAIT;
    J_event_timer_start(d->poll_timer, kPollMs);
    return J_SM_NEXT;
}

int status_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    Drain k = drain_keys(dev, "Unexpected message received while requesting card data.");
    if (k == Drain::Cancelled)
        return J_SM_ERROR;
    if (k == Drain::FinalKey) {
        *next = id(Insert::Delay);
        return J_SM_NEXT;
    }
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Insert::Receive), "764625", "", 0,
                                                    0, 0);
}

// After a poll: listen again when the PIN pad stopped listening, else wait
// for the next poll.
int after_poll(JD_dev_t *dev, uint64_t *next) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    bool stopped = d && d->pinpad_connected && !dev->params->get_bool(JD_SP_KEY_LISTENING, false);
    *next = stopped ? id(Insert::Delay) : id(Insert::Wait);
    return J_SM_NEXT;
}

int poll_answer(JD_dev_t *dev, J_parser_t *m, uint64_t *next);

int status_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    for (;;) {
        J_parser_t *m = JD_idtech_read_message(dev);
        if (!m)
            break;
        if (JD_spectrum_pro_button_from_peek(m) != JD_SP_BUTTON_NONE) {
            Drain k = take_key(dev, m, "");
            J_parser_destroy(m);
            if (k == Drain::Cancelled)
                return J_SM_ERROR;
            continue;
        }
        int r = poll_answer(dev, m, next);
        J_parser_destroy(m);
        if (r != J_SM_WAIT)
            return r;  // a notice is passed over: the answer may be behind it
    }
    if (timer_running(d->poll_timer))
        return J_SM_WAIT;
    if (++d->unanswered_polls < kPollMisses) {
        JD_dev_log(dev, JD_LOG_WARN, "reader_status repolling due to lack of response");
        return after_poll(dev, next);
    }
    JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "No response from device");
    return J_SM_ERROR;
}

// The answer to a card status poll. J_SM_WAIT for a notice.
int poll_answer(JD_dev_t *dev, J_parser_t *m, uint64_t *next) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // A poll that fails is asked again; its failure only stands when the
    // misses run out, so a later good answer does not end the operation on
    // an error that no longer holds.
    JD_result_t result_before = dev->result;
    const char *error = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
    bool had_error = error != nullptr;
    std::string error_before = error ? error : "";
    if (JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x25))
        return J_SM_WAIT;
    int r = JD_nga_handle_acknak_byte(m, dev, "reader_status", d->messenger);
    if (r == J_SM_WAIT)
        return r;
    if (r != J_SM_NEXT) {
        if (++d->unanswered_polls >= kPollMisses)
            return J_SM_ERROR;
        const char *text = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
        JD_dev_log(dev, JD_LOG_WARN, "card status poll failed, polling again: %s",
                   text ? text : "");
        dev->result = result_before;
        if (dev->kvs) {
            if (had_error)
                J_kvs_set(dev->kvs, "error", error_before.c_str());
            else
                J_kvs_remove(dev->kvs, "error");
        }
        return after_poll(dev, next);
    }
    const char *why = nullptr;
    bool parsed = JD_spectrum_pro_parse_reader_status(dev, m, &why);
    if (!parsed) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "reader_status failed: %s", why);
        return J_SM_ERROR;
    }
    d->unanswered_polls = 0;
    if (dev->params->get_bool(JD_SP_KEY_CARD_SEATED, false)) {
        if (d->card_timer)
            J_event_timer_stop(d->card_timer);
        J_event_timer_stop(d->poll_timer);
        return J_SM_DONE;
    }
    return after_poll(dev, next);
}

// ------------------------------------------------------------------ remove card

int removal_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    J_event_timer_stop(d->poll_timer);
    J_event_timer_start(d->overall_timer, kRemovalMs);
    dev->params->remove(JD_SP_KEY_REMOVAL_START);
    dev->params->insert_uint(JD_SP_KEY_REMOVAL_START, now_ms());
    *next = id(Removal::PollStart);
    return J_SM_NEXT;
}

int removal_poll_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    if (!timer_running(d->overall_timer)) {
        JD_dev_log(dev, JD_LOG_WARN,
                   "TIME OUT while waiting for card removal. Card still in device.");
        J_event_timer_stop(d->poll_timer);
        return J_SM_DONE;
    }
    if (timer_running(d->poll_timer))
        return J_SM_WAIT;
    J_event_timer_start(d->poll_timer, kPollMs);
    return J_SM_NEXT;
}

int process(JD_dev_t *dev, uint64_t *next, uint64_t still_in) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const JD_params_t &p = *dev->params;
    if (p.has(JD_SP_KEY_CARD_SEATED) && p.has(JD_SP_KEY_CARD_INSERTED) &&
        (p.get_bool(JD_SP_KEY_CARD_SEATED, false) || p.get_bool(JD_SP_KEY_CARD_INSERTED, false))) {
        *next = still_in;
        return J_SM_NEXT;
    }
    if (d) {
        J_event_timer_stop(d->poll_timer);
        J_event_timer_stop(d->overall_timer);
    }
    return J_SM_NEXT;
}

int removal_process(void *data, uint64_t *next) {
    return process(dev_of(data), next, id(Removal::Display));
}
int removal_process_short(void *data, uint64_t *next) {
    return process(dev_of(data), next, id(Removal::ShortBeep));
}

bool before_removal_display(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return false;
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_PLEASE_REMOVE_CARD);
    if (JD_spectrum_pro_set_screen_lines(dev, text ? text : "", false) == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "MSG_REMOVEICC (\"%s\") is empty or doesn't fit on screen",
                          text ? text : "");
        *status = J_SM_ERROR;
        return false;
    }
    return true;
}

// The beep reminds only a customer who forgot the card.
bool before_removal_beep(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return false;
    uint64_t started = dev->params->get_uint(JD_SP_KEY_REMOVAL_START, now_ms());
    if (now_ms() - started <= static_cast<uint64_t>(kRemovalBeepAfterMs))
        return false;
    dev->params->remove(JD_SP_KEY_BEEP_MS);
    dev->params->insert_uint(JD_SP_KEY_BEEP_MS, kRemovalBeepMs);
    return true;
}

}  // namespace

bool JD_spectrum_pro_before_insert_poll(void *data, int *status, uint64_t *) {
    if (JD_spectrum_pro_set_insert_prompt(static_cast<JD_dev_t *>(data)))
        return true;
    *status = J_SM_ERROR;
    return false;
}

bool JD_spectrum_pro_before_removal(void *data, int *, uint64_t *) {
    JD_emvstatus_update(static_cast<JD_dev_t *>(data), JD_EMVSTATUS_REMOVECARD);
    return true;
}

bool JD_spectrum_pro_set_insert_prompt(JD_dev_t *dev) {
    if (!dev || !dev->params)
        return false;
    size_t used = JD_spectrum_pro_display_trantype_amount(dev);
    if (used == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Transaction info is empty or doesn't fit on screen");
        return false;
    }
    const char *prompt = JD_msg_to_string_dev(dev, JD_MSG_INSERT_CARD);
    std::vector<std::string> lines;
    if (used >= kScreenLines ||
        !J_str_wrap(prompt ? prompt : "", kScreenLines - used, kScreenWidth, false, true, &lines) ||
        lines.empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "MSG_CARD_I (\"%s\") is empty or doesn't fit on screen",
                          prompt ? prompt : "");
        return false;
    }
    size_t at = used + (used + lines.size() < kScreenLines ? 1 : 0);  // a blank line between
    for (size_t i = used; i < kScreenLines; ++i) dev->params->remove(JD_SP_KEY_LINE1 + i);
    for (size_t i = 0; i < lines.size(); ++i)
        dev->params->insert_str(JD_SP_KEY_LINE1 + at + i, lines[i].c_str());
    return true;
}
