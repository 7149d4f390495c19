// Card removal: "Remove card" asks the terminal whether a card sits in the
// reader and, when one does, resets the terminal and waits for the card to
// be taken out; "Remove card wait" only waits, asking again after every
// answer that still reports a card, under one 150 s limit (the device's
// removal_ms), after which the operation ends with TIMEOUT. The payment
// status callback tells the caller while the terminal waits (2) and when
// that ends (0).
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;

constexpr int64_t kAskMs = 5000;
// Characters of the "33.01" answer before the card-inserted letter.
constexpr size_t kCardLetterAt = 10;
const char kAskCard[] = "33.01.0000\x1C\x1C\x1C\x1C";

int remove_start(void *data, uint64_t *);
int ask(void *data, uint64_t *);
int remove_answer(void *data, uint64_t *);
enum class RemoveCard : uint64_t { Start = 1, Ask = 2, Answer = 3, Reset = 4, Wait = 5 };
// clang-format off
const J_state_row kRemoveCard[] = {
    {.id = id(RemoveCard::Start), .descr = "Checking if card is inserted", .fn = remove_start},
    {.id = id(RemoveCard::Ask), .descr = "Checking if card is inserted", .fn = ask},
    {.id = id(RemoveCard::Answer), .descr = "Checking if card is inserted", .fn = remove_answer},
    {.id = id(RemoveCard::Reset), .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset_force},
    {.id = id(RemoveCard::Wait), .descr = "Waiting for card removal",
     .sub = JD_dev_rba_flow_remove_card_check},
};
// clang-format on

int wait_start(void *data, uint64_t *);
int wait_answer(void *data, uint64_t *next);
int wait_end(void *data, uint64_t *);
enum class RemoveCardWait : uint64_t { Start = 1, Ask = 2, Answer = 3, End = 5 };
// clang-format off
const J_state_row kRemoveCardWait[] = {
    {.id = id(RemoveCardWait::Start), .descr = "Checking if card is inserted", .fn = wait_start},
    {.id = id(RemoveCardWait::Ask), .descr = "Checking if card is inserted", .fn = ask},
    {.id = id(RemoveCardWait::Answer), .descr = "Checking if card is inserted", .fn = wait_answer},
    {.id = id(RemoveCardWait::End), .descr = "Checking if card is inserted", .fn = wait_end},
};
// clang-format on

int start_with(JD_dev_t *dev, int64_t ms) {
    JD_messaging_clear_pending_messages(dev);
    JD_dev_rba_arm_timer(dev, ms);
    return J_SM_NEXT;
}

int remove_start(void *data, uint64_t *) {
    return start_with(dev_of(data), kAskMs);
}

int wait_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return start_with(dev, JD_dev_rba_data(dev)->removal_ms);
}

int ask(void *data, uint64_t *) {
    JD_dev_rba_send(dev_of(data), std::string(kAskCard, sizeof kAskCard - 1));
    return J_SM_NEXT;
}

// 1: the answer reports a card ("I"), 0: no card, -1: no answer yet.
int card_inserted(JD_dev_t *dev, bool stop_timer) {
    J_parser_t *p = JD_dev_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!p)
        return -1;
    rba::Message m(p);
    if (stop_timer)
        JD_dev_rba_stop_timer(dev);
    JD_rba_reader r = m.reader();
    if (!r.skip(kCardLetterAt) || r.at_end())
        return 1;
    return r.take('I') ? 1 : 0;
}

int remove_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int in = card_inserted(dev, true);
    if (in < 0)
        return J_SM_WAIT;
    if (in == 0) {
        JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
        return J_SM_DONE;
    }
    JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
    return J_SM_NEXT;
}

// No answer counts as no card here: only an "I" keeps the wait going.
int wait_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *p = JD_dev_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!p)
        return J_SM_WAIT;
    rba::Message m(p);
    JD_rba_reader r = m.reader();
    if (r.skip(kCardLetterAt) && r.take('I')) {
        JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
        return go(next, RemoveCardWait::Ask);
    }
    return go(next, RemoveCardWait::End);
}

int wait_end(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_dev_rba_stop_timer(dev);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_remove_card(void) {
    return J_state_machine_from_table(0, "Remove card", J_SM_FLAG_DEFAULT, kRemoveCard);
}

J_state_machine_t *JD_dev_rba_flow_remove_card_check(void) {
    return J_state_machine_from_table(0, "Remove card wait", J_SM_FLAG_DEFAULT, kRemoveCardWait);
}
