// Card removal: the reader is asked to report when the card is out; 100 ms
// later "PLEASE REMOVE CARD" is shown once, and from 2 s on the terminal
// beeps every 500 ms until the card is taken (or 90 s pass). The beep and
// display answers come in among the card reader's, so the waiting state
// takes all three and a last state collects the ones still due.
#include "jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

// Drives a polled state machine with Wait as its hub: Ask sends the reader's request, and when
// Wait finds no message and the delay has run out, it moves to Prompt or Beep, which add one
// request and return to Wait. One timer limits the whole operation, and a second, the force delay,
// spaces the prompt and the beeps. Answers still due are kept as pending marks in dev->params, set
// on sending and cleared by side_answer, and Leftovers drains them once the card answer is in. A
// second table cancels the reader's request and hangs on Ask as its cleanup.
enum class Remove : uint64_t { Ask = 1, Beep, Prompt, Wait, Leftovers, Cancel, CancelAnswer };

int ask(void *, uint64_t *);
int beep(void *, uint64_t *);
int show(void *, uint64_t *);
int wait(void *, uint64_t *);
int leftovers(void *, uint64_t *);
int cancel(void *, uint64_t *);
int cancel_answer(void *, uint64_t *);
J_state_machine_t *cancel_cleanup();

// clang-format off
const J_state_row kRemove[] = {
    {.id = id(Remove::Ask), .status_number = 1, .descr = "Requesting card removal", .fn = ask,
     .cleanup = cancel_cleanup},
    {.id = id(Remove::Beep), .status_number = 2, .descr = "Requesting beep", .fn = beep},
    {.id = id(Remove::Prompt), .status_number = 3, .descr = "Displaying remove card message",
     .fn = show},
    {.id = id(Remove::Wait), .status_number = 4,
     .descr = "Handling remove card / beep / display responses", .fn = wait},
    {.id = id(Remove::Leftovers), .status_number = 5,
     .descr = "Handling any leftover beep / display responses", .fn = leftovers},
};
// clang-format on
// clang-format off
const J_state_row kCancel[] = {
    {.id = id(Remove::Cancel), .status_number = 6,
     .descr = "Requesting cancel of wait for card removal", .fn = cancel},
    {.id = id(Remove::CancelAnswer), .status_number = 7,
     .descr = "Receiving cancel of wait for card removal", .fn = cancel_answer},
};
// clang-format on

constexpr uint8_t kReaderCmd = 7;
constexpr uint8_t kSubRemoval = 12;
constexpr uint8_t kSubCancel = 18;
constexpr int64_t kRemovalMs = 90000;
constexpr int64_t kFirstPromptMs = 100;
// Counted from the prompt, not from the request: 100 + 1900 ms puts the first beep at 2 s.
constexpr int64_t kBeepStartMs = 1900;
constexpr int64_t kBeepEveryMs = 500;
// Time given to a beep or display answer still due once the card wait is over.
constexpr int64_t kLeftoverMs = 300;
constexpr uint64_t kRemovePrompt = 37;

// Built from kCancel as a machine of its own; the Ask row carries it because that state puts the
// removal request out to the reader.
J_state_machine_t *cancel_cleanup() {
    return J_state_machine_cleanup_from_table(0, "cancel remove card", J_SM_FLAG_DEFAULT, kCancel);
}

// Replaces whatever is left of the running limit, such as the rest of the 90 s, with a new one.
void restart_timer(JD_dev_t *dev, int64_t ms) {
    JD_tcpx_stop_timer(dev);
    JD_tcpx_arm_timer(dev, ms);
}

int ask(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Wait fails on a message it does not expect, so old ones are dropped before the request goes
    // out.
    JD_tcpx_drop_stale(dev, "card removal", false);
    JD_tcpx_card_request(dev, kReaderCmd, kSubRemoval, kReaderCmd);
    JD_tcpx_arm_timer(dev, kRemovalMs);
    JD_tcpx_force_delay(dev, kFirstPromptMs);
    return go(next, Remove::Wait);
}

int beep(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_add_message_str(dev, "5B", "5C");
    JD_tcpx_owe(dev, "5B");
    // Beeps repeat, so the mark may still be there from the last one; it is a flag, not a count.
    dev->params->remove(JD_TCPX_KEY_BEEP_PENDING);
    dev->params->insert_bool(JD_TCPX_KEY_BEEP_PENDING, true);
    return go(next, Remove::Wait);
}

int show(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->get_bool(JD_TCPX_KEY_REMOVE_SHOWN)) {
        const char *text = JD_msg_to_string_dev(dev, kRemovePrompt);
        std::string req = JD_tcpx_prompt_request(false, text ? text : "");
        JD_tcpx_add_message(dev, "58", req.data(), req.size());
        JD_tcpx_owe(dev, "58");
        dev->params->insert_bool(JD_TCPX_KEY_DISPLAY_PENDING, true);
        // Besides keeping the prompt to one display, this mark makes wait choose Beep from now on.
        dev->params->insert_bool(JD_TCPX_KEY_REMOVE_SHOWN, true);
        JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
    }
    return go(next, Remove::Wait);
}

// A beep or display answer: clears its pending mark; J_SM_NEXT for one
// with status '0', J_SM_ERROR for a failed one, J_SM_WAIT for neither.
int side_answer(JD_dev_t *dev, const JD_tcpx_msg_info_t &info) {
    uint64_t key = 0;
    if (info.id[0] == '5' && info.id[1] == 'B')
        key = JD_TCPX_KEY_BEEP_PENDING;
    else if (info.id[0] == '5' && info.id[1] == '8')
        key = JD_TCPX_KEY_DISPLAY_PENDING;
    if (!key)
        return J_SM_WAIT;
    // Cleared before the status is looked at, so a failed answer is not waited for again. The
    // status is the character '0' here, while the card reader's is compared with the number 0.
    dev->params->remove(key);
    if (info.status == '0')
        return J_SM_NEXT;
    JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR,
                      key == JD_TCPX_KEY_BEEP_PENDING ? "beep failed" : "display failed");
    return J_SM_ERROR;
}

// Wait ends through here on success and on error alike: the delay is stopped so that no further
// beep comes due, and the long limit gives way to 300 ms. rc is handed back unchanged.
int end_wait(JD_dev_t *dev, int rc) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (td && td->force_delay_timer)
        J_event_timer_stop(td->force_delay_timer);
    restart_timer(dev, kLeftoverMs);
    return rc;
}

int wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_msg_info_t info;
    int ok = 0;
    // Messages are read before the delay is looked at, so a card answer already in is handled
    // ahead of the next beep.
    J_parser_t *p = JD_tcpx_get_any_message(dev, &info, &ok, "remove card", 1);
    if (!ok)
        return end_wait(dev, J_SM_ERROR);
    if (!p) {
        if (JD_tcpx_force_delay_running(dev))
            return J_SM_WAIT;
        // The delay has run out, and it is set again before the request is made: the prompt comes
        // at about 100 ms, the first beep at 2000, then 2500, 3000 and so on.
        if (dev->params->get_bool(JD_TCPX_KEY_REMOVE_SHOWN)) {
            JD_tcpx_force_delay(dev, kBeepEveryMs);
            return go(next, Remove::Beep);
        }
        JD_tcpx_force_delay(dev, kBeepStartMs);
        return go(next, Remove::Prompt);
    }
    // Is handed the parser, so it has to come before the destroy.
    JD_tcpx_taken(dev, info, p);
    J_parser_destroy(p);
    if (info.kind == JD_TCPX_MSG_CARD) {
        if (info.command == kReaderCmd && info.status == 0)
            return end_wait(dev, go(next, Remove::Leftovers));
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "remove card failed");
        return end_wait(dev, J_SM_ERROR);
    }
    // side_answer gives J_SM_WAIT for an id that is neither beep nor display; that falls through
    // to the error below, as does a message of any other kind.
    if (info.kind == JD_TCPX_MSG_BASIC) {
        int rc = side_answer(dev, info);
        if (rc == J_SM_NEXT)
            return J_SM_WAIT;  // still waiting for the card
        if (rc == J_SM_ERROR)
            return end_wait(dev, J_SM_ERROR);
    }
    JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR,
                      "remove card failed: received incorrect message response");
    return end_wait(dev, J_SM_ERROR);
}

// Loops until both marks are clear, so with nothing due it finishes at once. If the card is out at
// 2600 ms and the beep of 2500 ms is unanswered, that answer has 300 ms to arrive; it clears the
// mark and ends the loop.
int leftovers(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    while (dev->params->get_bool(JD_TCPX_KEY_BEEP_PENDING) ||
           dev->params->get_bool(JD_TCPX_KEY_DISPLAY_PENDING)) {
        JD_tcpx_msg_info_t info;
        int ok = 0;
        J_parser_t *p = JD_tcpx_get_any_message(dev, &info, &ok, "beep", 1);
        if (!ok)
            return J_SM_ERROR;
        if (!p)
            return J_SM_WAIT;
        J_parser_destroy(p);
        JD_tcpx_settle(dev, JD_tcpx_reply_key(info));
        // Unlike in wait, a message that is neither answer is passed over here and does not fail
        // the operation.
        int rc = info.kind == JD_TCPX_MSG_BASIC ? side_answer(dev, info) : J_SM_WAIT;
        if (rc == J_SM_ERROR) {
            JD_tcpx_stop_timer(dev);
            return J_SM_ERROR;
        }
        // Each answer still due gets its own time; other frames give none,
        // so a terminal that keeps sending cannot hold the operation open.
        if (rc == J_SM_NEXT)
            restart_timer(dev, kLeftoverMs);
    }
    JD_tcpx_stop_timer(dev);
    return J_SM_DONE;
}

int cancel(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return JD_tcpx_step_card_request(dev, kReaderCmd, kSubCancel, kReaderCmd, JD_TCPX_REQUEST_MS);
}

int cancel_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint8_t cmd = 0, status = 0;
    int rc = JD_tcpx_step_card_reply(dev, "cancel remove card", &cmd, &status);
    // Only J_SM_NEXT means that cmd and status can be judged; other results go back to the state
    // machine as they are.
    if (rc != J_SM_NEXT)
        return rc;
    if (cmd != kReaderCmd || status != 0) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "cancel remove card failed");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_tcpx_flow_remove_card(void) {
    return J_state_machine_from_table(0, "remove card", J_SM_FLAG_DEFAULT, kRemove);
}
