// Reading a card on the Augusta: the stripe swipe, and waiting for the card
// to be taken out.
//
// The swipe enables the reader's stripe buffer and arms it for the swipe,
// each a request and its ACK, then polls for the stripe data (a request and
// its answer, again until the data is there); the first state's clean-up
// disarms the reader again. The removal asks once whether a card is
// inserted, then blinks the chip bezel LED and asks again until the card
// is out, and turns the LED off; from the polling on, its clean-up turns
// the LED off too.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "augusta/augusta_internal.h"
#include "jstdlib/wipe.h"

namespace {

enum class Swipe : uint64_t {
    EnableRequest = 1,
    EnableReceive = 2,
    ArmRequest = 3,
    ArmReceive = 4,
    StartPolling = 5,
    PollRequest = 6,
    PollReceive = 7,
    Disarm = 8,
    DisarmAck = 9
};
enum class Removal : uint64_t {
    FirstRequest = 1,
    FirstReceive = 2,
    StartPolling = 3,
    Blink = 4,
    Request = 5,
    Receive = 6,
    LedOff = 7,
    CleanupLedOff = 8
};
using jd::id;

J_state_machine_t *swipe_cleanup();
int enable_request(void *, uint64_t *);
int enable_receive(void *, uint64_t *);
int arm_request(void *, uint64_t *);
int arm_receive(void *, uint64_t *);
int start_polling(void *, uint64_t *);
int poll_request(void *, uint64_t *);
int poll_receive(void *, uint64_t *);
// clang-format off
const J_state_row kSwipe[] = {
    {.id = id(Swipe::EnableRequest), .descr = "Request msr buffer enable", .fn = enable_request,
     .cleanup = swipe_cleanup},
    {.id = id(Swipe::EnableReceive), .descr = "Receive msr buffer enable ack",
     .fn = enable_receive},
    {.id = id(Swipe::ArmRequest), .descr = "Request arm for swipe", .fn = arm_request},
    {.id = id(Swipe::ArmReceive), .descr = "Receive arm for swipe ack", .fn = arm_receive},
    {.id = id(Swipe::StartPolling), .descr = "Start polling for msr data", .fn = start_polling},
    {.id = id(Swipe::PollRequest), .descr = "Request msr data", .fn = poll_request},
    {.id = id(Swipe::PollReceive), .descr = "Receive msr data", .fn = poll_receive},
};
// clang-format on
int disarm_request(void *, uint64_t *);
int disarm_receive(void *, uint64_t *);
// clang-format off
const J_state_row kSwipeCleanup[] = {
    {.id = id(Swipe::Disarm), .descr = "Request disarm from swipe", .fn = disarm_request},
    {.id = id(Swipe::DisarmAck), .descr = "Receive disarm from swipe ack",
     .fn = disarm_receive},
};
// clang-format on

J_state_machine_t *removal_cleanup();
int first_status_request(void *, uint64_t *);
int status_request(void *, uint64_t *);
int first_status_receive(void *, uint64_t *);
int start_status_polling(void *, uint64_t *);
int status_receive(void *, uint64_t *);
bool slow_led_off_pre(void *, int *, uint64_t *);
// clang-format off
const J_state_row kRemoval[] = {
    {.id = id(Removal::FirstRequest), .descr = "Initial request card insert status",
     .fn = first_status_request},
    {.id = id(Removal::FirstReceive), .descr = "Initial receive card insert status",
     .fn = first_status_receive},
    {.id = id(Removal::StartPolling), .descr = "Start polling for card insert status",
     .fn = start_status_polling, .cleanup = removal_cleanup},
    {.id = id(Removal::Blink), .descr = "ICC bezel LED: BLINK", .sub = JD_augusta_flow_led_blink},
    {.id = id(Removal::Request), .descr = "Request card insert status", .fn = status_request},
    {.id = id(Removal::Receive), .descr = "Receive card insert status", .fn = status_receive},
    {.id = id(Removal::LedOff), .descr = "Turning off ICC bezel LED",
     .sub = JD_augusta_flow_led_off_delay, .pre = slow_led_off_pre},
};
// clang-format on
// clang-format off
const J_state_row kRemovalCleanup[] = {
    {.id = id(Removal::CleanupLedOff), .descr = "Turning off ICC bezel LED",
     .sub = JD_augusta_flow_led_off_delay, .pre = slow_led_off_pre},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_augusta_flow_swipe(void) {
    return J_state_machine_from_table(0, "mag swipe", J_SM_FLAG_DEFAULT, kSwipe);
}

J_state_machine_t *JD_augusta_flow_remove_card(void) {
    return J_state_machine_from_table(0, "remove card", J_SM_FLAG_DEFAULT, kRemoval);
}

namespace {

constexpr uint32_t kMaxPolls = 3;
constexpr int64_t kRemovalMs = 150000;
constexpr uint64_t kRemovalLedOffMs = 500;
constexpr uint32_t kStatusFailuresAllowed = 2;

using jd::dev_of;

// ------------------------------------------------------------------ swipe

J_state_machine_t *swipe_cleanup() {
    // A swipe that fails with the reader still armed (it stopped making
    // sense, or went silent) disarms it as a cancelled one does: an armed
    // reader keeps a swipe made between sales for the next sale's poll.
    return J_state_machine_cleanup_from_table(
        0, "mag swipe cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kSwipeCleanup);
}

void set_armed(JD_dev_t *dev, bool armed) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->armed = armed;
}

int64_t card_timeout(JD_dev_t *dev) {
    if (!dev->params->has(JD_AUG_KEY_CARD_TIMEOUT))
        return JD_AUG_CARD_TIMEOUT_MS;
    int64_t t = dev->params->get_int(JD_AUG_KEY_CARD_TIMEOUT, -1);
    return t < 0 ? JD_AUG_CARD_TIMEOUT_MS : t;
}

int enable_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    set_armed(dev, false);
    return JD_augusta_send_standard_request(dev, "7353011A0132");
}

int enable_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "enable msr buffer", nullptr, 0);
}

int arm_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Armed as soon as asked: the reader may take the request and its
    // acknowledgement be lost or late, and a disarm the reader did not need
    // costs nothing, while an armed reader keeps a swipe made between sales
    // for the next sale.
    set_armed(dev, true);
    return JD_augusta_send_standard_request(dev, "7346500130");
}

int arm_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "arm swipe", nullptr, 0);
}

int start_polling(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->polls = 0;
    JD_augusta_response_timer(dev, card_timeout(dev));
    return J_SM_NEXT;
}

int poll_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // What came in since the last poll's answer is judged before the next
    // poll goes out: a send drops unread input, and when a stale frame was
    // taken for the last poll's answer, its real answer (the card, maybe)
    // is among it.
    if (J_parser_len(dev->read_parser) > 0) {
        *next = id(Swipe::PollReceive);
        return J_SM_NEXT;
    }
    if (JD_augusta_poll_running(dev))
        return J_SM_WAIT;
    JD_augusta_poll_start(dev, JD_AUG_POLL_MS);
    // The card timeout runs on; the poll count decides about silence.
    return JD_augusta_send_request(dev, "7346510130", 0, 0, -1);
}

bool stripe_answer(const J_parser_t *m) {
    if (J_parser_len(m) == 0 || J_parser_peek(m, 0) == JD_NGA_ACK ||
        JD_augusta_starts_like_output_message(m))
        return false;
    return !(J_parser_len(m) >= 3 && J_parser_peek(m, 0) == 0x62 && J_parser_peek(m, 1) == 0x46 &&
             J_parser_peek(m, 2) == 0xA3);
}

// The swipe ended: the reader has disarmed itself, unless it could not be
// understood (then it is taken to be still armed).
void swipe_over(JD_dev_t *dev) {
    JD_augusta_response_timer(dev, 0);
    if (dev->result != JD_RESULT_DEVICE_ERROR)
        set_armed(dev, false);
}

int poll_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    const char *op = "get msr data";
    // A stripe read is answered by a NAK or by the card's record, never by
    // an acknowledgement (that belongs to another request: a late or
    // replayed one), a notice (62 46 A3) or a display message. Those are
    // passed over and the frames behind them looked at; taken for the
    // answer, one would end the swipe as an unsupported card, and the sale
    // would read the card again from the start, its card wait begun anew.
    const bool outstanding = d->owed.owed;
    J_parser_t *m = JD_idtech_read_message(dev);
    while (m && !stripe_answer(m)) {
        JD_dev_log(dev, JD_LOG_DEBUG, "%s: passing over a frame that answers no stripe read", op);
        J_parser_destroy(m);
        m = JD_idtech_read_message(dev);
    }
    if (!m && !outstanding) {
        // Only frames that answer nothing, with every poll answered: no
        // silence to count.
        *next = id(Swipe::PollRequest);
        return J_SM_NEXT;
    }
    if (m)
        d->owed.owed = false;
    int r = JD_nga_handle_acknak_byte_swipe(m, dev, op, d->poll_timer, &d->polls, kMaxPolls);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT) {
        J_parser_destroy(m);
        *next = id(Swipe::PollRequest);
        return r;
    }
    if (r != J_SM_DONE) {
        J_parser_destroy(m);
        swipe_over(dev);
        return J_SM_ERROR;
    }
    JD_augusta_response_timer(dev, 0);
    JD_augusta_poll_stop(dev);
    set_armed(dev, false);
    JD_idtech_msr msr{};
    JD_result_t res = JD_idtech_take_msr(dev, d->info, m, "get msr data", &msr);
    J_parser_destroy(m);
    if (res != JD_RESULT_SUCCESS)
        return J_SM_ERROR;
    dev->params->remove(JD_AUG_KEY_ENC_TYPE);
    dev->params->insert_str(JD_AUG_KEY_ENC_TYPE, JD_idtech_e2e_to_string(msr.e2e));
    dev->params->remove(JD_AUG_KEY_FALLBACK);
    dev->params->insert_bool(JD_AUG_KEY_FALLBACK, msr.fallback);
    return J_SM_DONE;
}

int disarm_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d || !d->armed)
        return J_SM_DONE;
    if (JD_augusta_settle(dev) == J_SM_WAIT)
        return J_SM_WAIT;
    d->armed = false;
    return JD_augusta_send_standard_request(dev, "7346500132");
}

int disarm_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "disarm swipe", nullptr, 0);
}

// ------------------------------------------------------------------ card removal

J_state_machine_t *removal_cleanup() {
    // A removal wait that fails (the reader stopped answering its status)
    // still puts the bezel out.
    return J_state_machine_cleanup_from_table(
        0, "remove card cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kRemovalCleanup);
}

bool slow_led_off_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_settle(dev) == J_SM_WAIT) {
        *status = J_SM_WAIT;
        return false;
    }
    dev->params->remove(JD_AUG_KEY_LED_OFF_DELAY);
    dev->params->insert_uint(JD_AUG_KEY_LED_OFF_DELAY, kRemovalLedOffMs);
    return true;
}

int send_status(JD_dev_t *dev, int64_t timeout_ms) {
    if (JD_augusta_poll_running(dev))
        return J_SM_WAIT;
    JD_augusta_poll_start(dev, JD_AUG_POLL_MS);
    return JD_augusta_send_request(dev, "724624", 0, 0, timeout_ms);
}

// The first request bounds its own answer; in the loop each poll gets
// what is left of the removal's overall limit (the blink's request took
// the response timer for its own answer and stopped it with its ACK).
int first_status_request(void *data, uint64_t *) {
    return send_status(dev_of(data), 2000);
}
int status_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    int r = send_status(dev, -1);
    if (r == J_SM_NEXT) {
        int64_t left = d->removal_deadline_ms - J_time_ms_monotonic();
        JD_augusta_response_timer(dev, left > 1 ? left : 1);
    }
    return r;
}

// One card-status answer: J_SM_WAIT while none is there, else J_SM_NEXT
// with *seated set. A failed answer counts as a seated card twice in a row
// (the result that stood before it comes back with the next good answer);
// the third fails.
int card_status(JD_dev_t *dev, bool *seated) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    JD_augusta_saved_result before;
    before.save(dev);
    const char *op = "icc status check response";
    J_parser_t *m = nullptr;
    int r = JD_augusta_receive(dev, op, nullptr, 0, &m, nullptr);
    if (r == J_SM_WAIT)
        return r;
    if (r != J_SM_NEXT) {
        if (!d->status_saved.saved)
            d->status_saved = std::move(before);
        if (++d->polls > kStatusFailuresAllowed)
            return J_SM_ERROR;
        *seated = true;
        return J_SM_NEXT;
    }
    if (!m || J_parser_len(m) < 1) {
        J_parser_destroy(m);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "icc status check - invalid response message");
        return J_SM_ERROR;
    }
    *seated = (J_parser_peek(m, 0) & 0x02) != 0;
    J_parser_destroy(m);
    JD_dev_log(dev, JD_LOG_DEBUG, "card seated: %s", *seated ? "yes" : "no");
    d->polls = 0;
    d->status_saved.restore(dev);
    if (!*seated) {
        JD_augusta_response_timer(dev, 0);
        JD_augusta_poll_stop(dev);
    }
    return J_SM_NEXT;
}

int first_status_receive(void *data, uint64_t *) {
    bool seated = false;
    int r = card_status(dev_of(data), &seated);
    if (r != J_SM_NEXT)
        return r;
    return seated ? J_SM_NEXT : J_SM_DONE;
}

int start_status_polling(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_data_t *d = JD_augusta_data(dev)) {
        d->polls = 0;
        d->removal_deadline_ms = J_time_ms_monotonic() + kRemovalMs;
    }
    JD_augusta_response_timer(dev, kRemovalMs);
    return J_SM_NEXT;
}

int status_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool seated = false;
    int r = card_status(dev, &seated);
    if (r == J_SM_WAIT && !JD_augusta_poll_running(dev) && J_parser_len(dev->read_parser) == 0) {
        // No answer within the poll interval (lost on the line, or the
        // reader busy for a moment): the card is asked about again, or the
        // wait would last the whole removal time though the reader is back.
        JD_dev_log(dev, JD_LOG_DEBUG, "icc status check: no answer, polling again");
        *next = id(Removal::Request);
        return J_SM_NEXT;
    }
    if (r != J_SM_NEXT)
        return r;
    if (seated)
        *next = id(Removal::Request);
    return J_SM_NEXT;
}

}  // namespace
