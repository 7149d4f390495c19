// The Augusta's EMV flows: loading the EMV parameters, the chip transaction
// (begin, start, continue, complete), its cancel, and the clean-up a
// cancelled or timed-out step runs.
//
// The EMV load runs the ID TECH load machines (idtech/idtech_flows.h).
// Begin runs start, then continue only when the card asks for it. Start
// turns the chip bezel LED on, then sends its request, takes the ACK and
// handles the answers; continue is a request, its ACK and the answers, and
// complete the same with the LED turned off after them. Start's request
// and the ACK states of continue and complete carry the clean-up. The
// cancel is a request and its ACK, then the LED off and a settle. The
// clean-up cancels the transaction, waits for the card to be removed, turns
// the LED off and restores the step's result.
#include <cstdlib>
#include <iterator>
#include <string>

#include "augusta/augusta_internal.h"
#include "idtech/idtech_flows.h"
#include "jstdlib/event.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

namespace {

enum class Begin : uint64_t { Start = 1, Continue = 2 };
enum class Start : uint64_t { LedOn = 1, Request = 2, Ack = 3, Answers = 4, LedOff = 5 };
enum class Step : uint64_t { Request = 1, Ack = 2, Answers = 3, LedOff = 4 };
enum class Cancel : uint64_t { Request = 1, Ack = 2, Settle = 3, LedOff = 4 };
// The clean-up's two sub-machines each have their own id, so it both
// cancels the transaction and waits for the card.
enum class Cleanup : uint64_t { Cancel = 4, RemoveCard = 5, LedOff = 6, Restore = 7 };
using jd::id;

bool continue_pre(void *, int *, uint64_t *);
// clang-format off
const J_state_row kBegin[] = {
    {.id = id(Begin::Start), .descr = "Starting payment", .sub = JD_augusta_flow_emv_start},
    {.id = id(Begin::Continue), .descr = "Continuing payment",
     .sub = JD_augusta_flow_emv_continue, .pre = continue_pre},
};
// clang-format on

int start_request(void *, uint64_t *);
int start_ack(void *, uint64_t *);
int start_answers(void *, uint64_t *);
bool swiped_led_pre(void *, int *, uint64_t *);
int swiped_led_post(void *, int, uint64_t *);
// clang-format off
const J_state_row kStart[] = {
    {.id = id(Start::LedOn), .descr = "Turning on ICC bezel LED", .sub = JD_augusta_flow_led_on},
    {.id = id(Start::Request), .descr = "Request start transaction", .fn = start_request,
     .cleanup = JD_augusta_flow_emv_cleanup},
    {.id = id(Start::Ack), .descr = "Receive start transaction ack", .fn = start_ack},
    {.id = id(Start::Answers), .descr = "Handle start transaction responses",
     .fn = start_answers},
    // Only after a swipe: no card goes into the bezel now.
    {.id = id(Start::LedOff), .descr = "Turning off ICC bezel LED", .sub = JD_augusta_flow_led_off,
     .pre = swiped_led_pre, .post = swiped_led_post},
};
// clang-format on
int continue_request(void *, uint64_t *);
int continue_ack(void *, uint64_t *);
int continue_answers(void *, uint64_t *);
// clang-format off
const J_state_row kContinue[] = {
    {.id = id(Step::Request), .descr = "Request continue transaction", .fn = continue_request},
    {.id = id(Step::Ack), .descr = "Receive continue transaction ack", .fn = continue_ack,
     .cleanup = JD_augusta_flow_emv_cleanup},
    {.id = id(Step::Answers), .descr = "Handle continue transaction responses",
     .fn = continue_answers},
};
// clang-format on
int complete_request(void *, uint64_t *);
int complete_ack(void *, uint64_t *);
int complete_answers(void *, uint64_t *);
// clang-format off
const J_state_row kComplete[] = {
    {.id = id(Step::Request), .descr = "Request complete transaction", .fn = complete_request},
    {.id = id(Step::Ack), .descr = "Receive complete transaction ack", .fn = complete_ack,
     .cleanup = JD_augusta_flow_emv_cleanup},
    {.id = id(Step::Answers), .descr = "Handle complete transaction responses",
     .fn = complete_answers},
    {.id = id(Step::LedOff), .descr = "Turn off ICC bezel LED",
     .sub = JD_augusta_flow_led_off_delay},
};
// clang-format on

int cancel_request(void *, uint64_t *);
int cancel_ack(void *, uint64_t *);
int cancel_settle(void *, uint64_t *);
// clang-format off
const J_state_row kCancel[] = {
    // A cancel that is itself cut short (a second cancel while it runs as a
    // clean-up) still puts the bezel out.
    {.id = id(Cancel::Request), .descr = "Requesting EMV cancel", .fn = cancel_request,
     .cleanup = JD_augusta_flow_bezel_cleanup},
    {.id = id(Cancel::Ack), .descr = "Receiving EMV cancel acknowledgement", .fn = cancel_ack},
    {.id = id(Cancel::LedOff), .descr = "Turning off ICC bezel LED",
     .sub = JD_augusta_flow_led_off},
    {.id = id(Cancel::Settle), .descr = "Waiting for cancel to process", .fn = cancel_settle},
};
// clang-format on

bool cleanup_cancel_pre(void *, int *, uint64_t *);
bool removal_pre(void *, int *, uint64_t *);
int cleanup_went_on(void *, int, uint64_t *);
int restore_result(void *, uint64_t *);
// clang-format off
const J_state_row kCleanup[] = {
    {.id = id(Cleanup::Cancel), .descr = "Cleanup cancel EMV transaction",
     .sub = JD_augusta_flow_emv_cancel, .pre = cleanup_cancel_pre, .post = cleanup_went_on},
    {.id = id(Cleanup::RemoveCard), .descr = "Cleanup remove inserted card",
     .sub = JD_augusta_flow_remove_card, .pre = removal_pre, .post = cleanup_went_on},
    {.id = id(Cleanup::LedOff), .descr = "Cleanup turn off ICC bezel LED",
     .sub = JD_augusta_flow_led_off, .pre = JD_augusta_bezel_lit_pre, .post = cleanup_went_on},
    {.id = id(Cleanup::Restore), .descr = "Restoring step result", .fn = restore_result},
};
// clang-format on

// ------------------------------------------------------------------ load

// The Augusta's load requests carry no length field and its answers no
// header to check; each CA key record ends in two zero bytes.
int load_send(JD_dev_t *dev, const char *command, const char *data) {
    std::string hex = std::string(command) + data;
    int r = JD_augusta_send_standard_request(dev, hex.c_str());
    J_wipe_clear(hex);
    return r;
}
int load_receive(JD_dev_t *dev, const char *, const char *label, const uint16_t *tolerated,
                 size_t count) {
    return JD_augusta_receive_empty_response(dev, label, tolerated, count);
}
J_kvs_t *load_info(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    return d ? d->info : nullptr;
}
constexpr JD_idtech_load_driver kLoadDriver = {
    .rid_key = JD_AUG_KEY_RID,
    .capk_key = JD_AUG_KEY_CAPK,
    .aid_key = JD_AUG_KEY_AID,
    .send = load_send,
    .receive = load_receive,
    .info = load_info,
    .capk_trailer = "0000",
    .config_command = "7253012801",
    .config_data = "",
};

}  // namespace

J_state_machine_t *JD_augusta_flow_emv_load(void) {
    return JD_idtech_flow_load<kLoadDriver>();
}

J_state_machine_t *JD_augusta_flow_emv_begin(void) {
    return J_state_machine_from_table(0, "Begin emv transaction", J_SM_FLAG_DEFAULT, kBegin);
}

J_state_machine_t *JD_augusta_flow_emv_start(void) {
    return J_state_machine_from_table(0, "start emv transaction", J_SM_FLAG_DEFAULT, kStart);
}

J_state_machine_t *JD_augusta_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "continue emv transaction", J_SM_FLAG_DEFAULT, kContinue);
}

J_state_machine_t *JD_augusta_flow_emv_complete(void) {
    return J_state_machine_from_table(0, "complete emv transaction", J_SM_FLAG_DEFAULT, kComplete);
}

J_state_machine_t *JD_augusta_flow_emv_cancel(void) {
    return J_state_machine_from_table(0, "cancel emv transaction", J_SM_FLAG_DEFAULT, kCancel);
}

J_state_machine_t *JD_augusta_flow_emv_cleanup(void) {
    // A chip step that fails (declined by the card, a bad answer) leaves the
    // reader's transaction as a cancelled one does: cancelled, the bezel
    // out, and the card waited for; otherwise the reader keeps refusing the
    // next start while it believes the old one open.
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCleanup);
}

namespace {

// ------------------------------------------------------------------ helpers

constexpr int64_t kStepAnswerMs = 1500;  // continue and complete answers
constexpr int64_t kCancelAnswerMs = 6400;
constexpr uint64_t kCancelResendMs = 2000;
constexpr uint64_t kCancelSettleMs = 4000;
constexpr uint64_t kTagUseChipReader = 14;
// A reader that holds no transaction any more refuses the cancel with these.
const uint16_t kCancelTolerated[] = {0x9061, 0xF209};
// The reader's display messages give the card its time again, but a chip
// start waits for it at most this many card times in all: a message shows
// the card session moving (inserted, read, an application chosen), and one
// more card time covers any such session, while a reader stuck repeating
// messages cannot hold the sale open without end.
constexpr int64_t kCardTimesAtMost = 2;

using jd::dev_of;

void set_in_emv(JD_dev_t *dev, bool on) {
    dev->params->remove(JD_AUG_KEY_IN_EMV);
    if (on)
        dev->params->insert_bool(JD_AUG_KEY_IN_EMV, true);
}

int64_t card_timeout(JD_dev_t *dev) {
    if (!dev->params->has(JD_AUG_KEY_CARD_TIMEOUT))
        return JD_AUG_CARD_TIMEOUT_MS;
    int64_t t = dev->params->get_int(JD_AUG_KEY_CARD_TIMEOUT, -1);
    return t < 0 ? JD_AUG_CARD_TIMEOUT_MS : t;
}

// The request's acknowledgement: from here on the reader is working and
// answers when it is done, so nothing more is resent.
int step_ack(JD_dev_t *dev, const char *op, int64_t answer_ms) {
    int r = JD_augusta_receive_empty_response(dev, op, nullptr, 0);
    if (r != J_SM_NEXT)
        return r;
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_set_max_resends(d->messenger, 0);
    JD_augusta_response_timer(dev, answer_ms);
    return r;
}

int send_with(JD_dev_t *dev, const char *command, const J_buf_t &body, const char *trailer = "") {
    std::string hex = command;
    hex.append(body.bytes.begin(), body.bytes.end());
    hex += trailer;
    int r = JD_augusta_send_standard_request(dev, hex.c_str());
    J_wipe_clear(hex);
    return r;
}

// ------------------------------------------------------------------ begin, start

bool continue_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *v = dev->kvs ? J_kvs_get(dev->kvs, "needcontinue") : nullptr;
    bool go = v && J_str_ieq(v, "yes");
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "needcontinue");
    if (!go)
        *status = J_SM_DONE;
    return go;
}

int start_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_start_payment(dev, &body, 0, JD_AUG_KEY_INTERFACES, JD_AUG_KEY_AMOUNT,
                                       JD_AUG_KEY_TRANTYPE))
        return J_SM_ERROR;
    set_in_emv(dev, true);
    return send_with(dev, "72460501", body);
}

int start_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t t = card_timeout(dev);
    int r = step_ack(dev, "emv start - initial response", t);
    if (r == J_SM_NEXT)
        if (JD_augusta_data_t *d = JD_augusta_data(dev))
            d->card_deadline_ms = t > 0 ? J_time_ms_monotonic() + kCardTimesAtMost * t : 0;
    return r;
}

// A display message gives the card its time again, up to the start's
// deadline.
void card_time_again(JD_dev_t *dev, JD_augusta_data_t *d) {
    int64_t t = card_timeout(dev);
    if (t <= 0)
        return;
    if (d->card_deadline_ms > 0) {
        int64_t left = d->card_deadline_ms - J_time_ms_monotonic();
        if (left < t)
            t = left > 1 ? left : 1;
    }
    JD_augusta_response_timer(dev, t);
}

int start_answers(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    uint64_t interfaces = dev->params->get_uint(JD_AUG_KEY_INTERFACES, 0);
    const char *op = "emv start response";
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        std::vector<uint64_t> tags;
        std::vector<std::string> lines;
        int mode = JD_augusta_check_for_output_message(m, dev, op, &tags, &lines);
        int r = J_SM_WAIT;
        if (mode == JD_AUG_BAD_OUTPUT_MESSAGE) {
            r = J_SM_ERROR;
        } else if (mode == JD_IDTECH_DISPLAY_MENU || mode == JD_IDTECH_DISPLAY_PROMPT_KEY ||
                   mode == JD_IDTECH_DISPLAY_LANGUAGE_MENU) {
            JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                              "USER INTERACTION NOT YET SUPPORTED");
            r = J_SM_ERROR;
        } else if (mode != JD_AUG_NOT_OUTPUT_MESSAGE) {
            if (!tags.empty() && tags.back() == kTagUseChipReader &&
                (interfaces & JD_IDTECH_IF_MSR)) {
                JD_dev_set_result(dev, JD_RESULT_CHIPCARDSWIPED,
                                  "Can't accept EMV swipe, not enough insert attempts yet to "
                                  "allow fallback mode");
                r = J_SM_ERROR;
            } else {
                card_time_again(dev, d);
            }
        } else if (JD_augusta_is_bare_ack(m)) {
            // The start's acknowledgement once more: the answer is behind it.
            JD_dev_log(dev, JD_LOG_DEBUG, "%s: passing over a repeated acknowledgement", op);
        } else {
            r = JD_nga_handle_acknak_byte(m, dev, op, d->messenger);
            if (r == J_SM_NEXT) {
                switch (JD_idtech_process_start_payment_result(dev, m, d->info, JD_AUG_KEY_ENC_TYPE,
                                                               JD_AUG_KEY_FALLBACK, JD_AUG_KEY_ICC,
                                                               interfaces)) {
                    case JD_IDTECH_START_SWIPED:
                        set_in_emv(dev, false);
                        r = jd::go(next, Start::LedOff);
                        break;
                    case JD_IDTECH_START_CONTINUE:
                        r = J_SM_DONE;  // the card is in: the bezel stays lit
                        break;
                    default:
                        r = J_SM_ERROR;
                        break;
                }
            }
        }
        J_parser_destroy(m);
        if (r != J_SM_WAIT) {
            JD_augusta_response_timer(dev, 0);
            return r;
        }
    }
    return J_SM_WAIT;
}

// ------------------------------------------------------------------ continue, complete

// The final answer of continue or complete, behind any display messages.
int step_answers(JD_dev_t *dev, const char *op, int (*process)(JD_dev_t *, J_parser_t *)) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        if (JD_augusta_starts_like_output_message(m)) {
            // A malformed one is recorded and the wait goes on.
            JD_augusta_check_for_output_message(m, dev, op, nullptr, nullptr);
            J_parser_destroy(m);
            JD_augusta_response_timer(dev, kStepAnswerMs);
            continue;
        }
        if (JD_augusta_is_bare_ack(m)) {
            // The step's acknowledgement once more: the answer is behind it.
            JD_dev_log(dev, JD_LOG_DEBUG, "%s: passing over a repeated acknowledgement", op);
            J_parser_destroy(m);
            continue;
        }
        int r = JD_nga_handle_acknak_byte(m, dev, op, d->messenger);
        if (r == J_SM_WAIT) {
            J_parser_destroy(m);
            continue;
        }
        if (r == J_SM_NEXT)
            r = process(dev, m) ? J_SM_NEXT : J_SM_ERROR;
        J_parser_destroy(m);
        JD_augusta_response_timer(dev, 0);
        // A display-message fault recorded during the wait stays the
        // operation's result, but the step itself went through: the machine
        // goes on (complete still puts the bezel out) and no clean-up
        // cancels a transaction the reader carried on with.
        return r;
    }
    return J_SM_WAIT;
}

int continue_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_continue_payment(dev, &body, JD_AUG_KEY_AMOUNT))
        return J_SM_ERROR;
    return send_with(dev, "72460502", body);
}
int continue_ack(void *data, uint64_t *) {
    return step_ack(dev_of(data), "emv continue - initial response", kStepAnswerMs);
}
int continue_answers(void *data, uint64_t *) {
    return step_answers(dev_of(data), "emv continue response", [](JD_dev_t *dev, J_parser_t *m) {
        return JD_idtech_process_continue_payment_result(dev, m, JD_AUG_KEY_ICC, JD_AUG_KEY_IN_EMV);
    });
}

int complete_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_complete_payment(dev, &body, JD_AUG_KEY_HOST_TLV, JD_AUG_KEY_HOST_DOWN))
        return J_SM_ERROR;
    return send_with(dev, "72460503", body);
}
int complete_ack(void *data, uint64_t *) {
    return step_ack(dev_of(data), "emv complete - initial response", kStepAnswerMs);
}
int complete_answers(void *data, uint64_t *) {
    return step_answers(dev_of(data), "emv complete response", [](JD_dev_t *dev, J_parser_t *m) {
        return JD_idtech_process_complete_payment_result(dev, m, JD_AUG_KEY_IN_EMV);
    });
}

// The swipe is the start's result: a bezel that would not go out is logged
// by its request and no more.
bool swiped_led_pre(void *data, int *status, uint64_t *next) {
    if (!JD_augusta_bezel_lit_pre(data, status, next))
        return false;
    if (JD_augusta_data_t *d = JD_augusta_data(dev_of(data)))
        d->step_saved.save(dev_of(data));
    return true;
}

int swiped_led_post(void *data, int, uint64_t *) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev_of(data)))
        d->step_saved.restore(dev_of(data));
    return J_SM_DONE;
}

// ------------------------------------------------------------------ cancel

// With no transaction there is nothing to cancel, but a bezel still lit (a
// start whose LED off failed) goes out: the close runs this machine, and
// the reader keeps its LED as it was told last.
int cancel_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_augusta_in_emv(dev)) {
        JD_augusta_data_t *d = JD_augusta_data(dev);
        return d && d->bezel_lit ? jd::go(next, Cancel::LedOff) : J_SM_DONE;
    }
    if (JD_augusta_settle(dev) == J_SM_WAIT)
        return J_SM_WAIT;
    return JD_augusta_send_request(dev, "724606", 3, kCancelResendMs, kCancelAnswerMs);
}

int cancel_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint16_t code = 0;
    int r = JD_augusta_receive_empty_response(dev, "emv cancel response", kCancelTolerated,
                                              std::size(kCancelTolerated), &code);
    if (r == J_SM_NEXT) {
        // A refusal says there is nothing left to cancel: nothing to wait out.
        if (code == 0)
            JD_augusta_poll_start(dev, kCancelSettleMs);
        set_in_emv(dev, false);
    }
    return r;
}

int cancel_settle(void *data, uint64_t *) {
    return JD_augusta_poll_running(dev_of(data)) ? J_SM_WAIT : J_SM_NEXT;
}

// ------------------------------------------------------------------ cleanup

// The step's own end is the operation's result: the cancel and the wait for
// the card run however the other went, and their faults are logged only.
bool cleanup_cancel_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->step_saved.save(dev);
    return true;
}

bool removal_pre(void *data, int *, uint64_t *) {
    JD_emvstatus_update(dev_of(data), JD_EMVSTATUS_REMOVECARD);
    return true;
}

int cleanup_went_on(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

int restore_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->step_saved.restore(dev);
    return J_SM_NEXT;
}

}  // namespace
