// The chip transaction on the Spectrum Pro: it runs on the reader itself;
// the driver starts it with the transaction data, waits out the reader's
// display messages and hands the reader's results to the shared EMV result
// readers. Key 2 says a transaction is open on the reader.
//
// Begin runs start, then continue only when the card asks for it. Start
// prompts for the card on the PIN pad and waits a moment, then sends the
// request and handles the answers; without a PIN pad it goes from
// CheckPinpad straight to the request. Continue is a request and its
// answers, complete the same and then the moment's wait. The answer states
// carry the cleanup, which cancels the reader's transaction and restores
// the step's result. The cancel sends the cancel request and takes its
// acknowledgement, then waits for the card to be taken out; with no
// transaction open it goes straight to the card.
//
// The requests are sent once (no resends) and their answers bounded by the
// device's response timer: its end is the operation's TIMEOUT, and the
// cleanup of the step that was waiting then cancels the reader's transaction.
#include <string>
#include <vector>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

enum class Begin : uint64_t { Start = 1, Continue = 2 };
enum class Start : uint64_t {
    CheckPinpad = 1,
    InsertPoll = 2,
    StartDelay = 3,
    WaitDelay = 4,
    Request = 5,
    Answers = 6
};
enum class Step : uint64_t { Request = 1, Answers = 2, StartDelay = 3, WaitDelay = 4 };
enum class Cancel : uint64_t { Request = 1, Receive = 2, RemoveCard = 3 };
enum class Cleanup : uint64_t { Cancel = 4, Restore = 5 };

using jd::id;

bool continue_pre(void *data, int *status, uint64_t *next);
// clang-format off
const J_state_row kBegin[] = {
    {.id = id(Begin::Start), .descr = "Starting payment", .sub = JD_spectrum_pro_flow_emv_start},
    {.id = id(Begin::Continue), .descr = "Continuing payment",
     .sub = JD_spectrum_pro_flow_emv_continue, .pre = continue_pre},
};
// clang-format on

int check_pinpad(void *data, uint64_t *next);
int start_delay(void *data, uint64_t *next);
int wait_delay(void *data, uint64_t *next);
int start_request(void *data, uint64_t *next);
int start_answers(void *data, uint64_t *next);
// clang-format off
const J_state_row kStart[] = {
    {.id = id(Start::CheckPinpad), .descr = "Checking pinpad connected state",
     .fn = check_pinpad},
    {.id = id(Start::InsertPoll), .descr = "Prompting for card insert",
     .sub = JD_spectrum_pro_flow_insert_poll, .pre = JD_spectrum_pro_before_insert_poll},
    {.id = id(Start::StartDelay), .descr = "Start delay", .fn = start_delay},
    {.id = id(Start::WaitDelay), .descr = "Wait for delay to finish", .fn = wait_delay},
    {.id = id(Start::Request), .descr = "Request start transaction", .fn = start_request},
    {.id = id(Start::Answers), .descr = "Handle start transaction responses",
     .fn = start_answers, .cleanup = JD_spectrum_pro_flow_emv_cancel_cleanup},
};
// clang-format on

int continue_request(void *data, uint64_t *next);
int continue_answers(void *data, uint64_t *next);
// clang-format off
const J_state_row kContinue[] = {
    {.id = id(Step::Request), .descr = "Request continue transaction", .fn = continue_request},
    {.id = id(Step::Answers), .descr = "Handle continue transaction responses",
     .fn = continue_answers, .cleanup = JD_spectrum_pro_flow_emv_cancel_cleanup},
};
// clang-format on

int complete_request(void *data, uint64_t *next);
int complete_answers(void *data, uint64_t *next);
// clang-format off
const J_state_row kComplete[] = {
    {.id = id(Step::Request), .descr = "Request complete transaction", .fn = complete_request},
    {.id = id(Step::Answers), .descr = "Handle complete transaction responses",
     .fn = complete_answers, .cleanup = JD_spectrum_pro_flow_emv_cancel_cleanup},
    {.id = id(Step::StartDelay), .descr = "Start delay", .fn = start_delay},
    {.id = id(Step::WaitDelay), .descr = "Wait for delay to finish", .fn = wait_delay},
};
// clang-format on

int cancel_request(void *data, uint64_t *next);
int cancel_receive(void *data, uint64_t *next);
J_state_machine_t *remove_card_full() {
    return JD_spectrum_pro_flow_remove_card(true);
}
// clang-format off
const J_state_row kCancel[] = {
    {.id = id(Cancel::Request), .descr = "Requesting EMV cancel", .fn = cancel_request},
    {.id = id(Cancel::Receive), .descr = "Receiving EMV cancel acknowledgement",
     .fn = cancel_receive},
    {.id = id(Cancel::RemoveCard), .descr = "Remove inserted card", .sub = remove_card_full,
     .pre = JD_spectrum_pro_before_removal},
};
// clang-format on

bool before_cleanup_cancel(void *data, int *status, uint64_t *next);
int after_cleanup_cancel(void *data, int sub_status, uint64_t *next);
int restore_result(void *data, uint64_t *next);
// clang-format off
const J_state_row kCleanup[] = {
    {.id = id(Cleanup::Cancel), .descr = "Cleanup cancel EMV transaction",
     .sub = JD_spectrum_pro_flow_emv_cancel, .pre = before_cleanup_cancel,
     .post = after_cleanup_cancel},
    {.id = id(Cleanup::Restore), .descr = "Restoring step result", .fn = restore_result},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_emv_begin(void) {
    return J_state_machine_from_table(0, "Begin emv transaction", J_SM_FLAG_DEFAULT, kBegin);
}

J_state_machine_t *JD_spectrum_pro_flow_emv_start(void) {
    return J_state_machine_from_table(0, "start emv transaction", J_SM_FLAG_DEFAULT, kStart);
}

J_state_machine_t *JD_spectrum_pro_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "continue emv transaction", J_SM_FLAG_DEFAULT, kContinue);
}

J_state_machine_t *JD_spectrum_pro_flow_emv_complete(void) {
    return J_state_machine_from_table(0, "complete emv transaction", J_SM_FLAG_DEFAULT, kComplete);
}

J_state_machine_t *JD_spectrum_pro_flow_emv_cancel(void) {
    return J_state_machine_from_table(0, "cancel emv transaction", J_SM_FLAG_DEFAULT, kCancel);
}

J_state_machine_t *JD_spectrum_pro_flow_emv_cancel_cleanup(void) {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCleanup);
}

namespace {

constexpr int64_t kStartAnswerMs = 150000;
constexpr int64_t kPinAnswerMs = 150000;  // continue while the PIN pad may ask for a PIN
constexpr int64_t kStepAnswerMs = 1500;
constexpr int64_t kSettleMs = 250;
constexpr uint16_t kCardRemoved = 0x9032;
const uint16_t kCancelTolerated[] = {0x9061, 0xF209};  // nothing to cancel any more
constexpr uint64_t kTagUseMagstripe = 19;
constexpr uint64_t kTagRemoveCard = 39;

using jd::dev_of;

void set_in_emv(JD_dev_t *dev, bool on) {
    dev->params->remove(JD_SP_KEY_IN_EMV);
    if (on)
        dev->params->insert_bool(JD_SP_KEY_IN_EMV, true);
}

void response_timer(JD_dev_t *dev, int64_t ms) {
    if (!dev->timeout_timer)
        return;
    if (ms > 0)
        J_event_timer_start(dev->timeout_timer, ms);
    else
        J_event_timer_stop(dev->timeout_timer);
    if (ms <= 0)
        if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
            d->owed.owed = false;  // the answer is in (or given up)
}

// A chip request: sent once, its answer bounded by the response timer.
int send_step(JD_dev_t *dev, uint64_t *next, uint64_t next_id, const char *command, J_buf_t &body,
              int64_t timeout_ms) {
    J_buf_append_byte(&body, 0);
    int r = JD_spectrum_pro_send_standard_request_ex(
        dev, next, next_id, command, reinterpret_cast<const char *>(J_buf_data(&body)), 0, 0,
        timeout_ms);
    if (r == J_SM_WAIT)
        return r;
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    return r;
}

// The ACK of a step's final answer: J_SM_NEXT with the message past the
// header and the two 16-bit values, J_SM_WAIT to keep waiting, else
// J_SM_ERROR (recorded). A NAK saying the card was pulled is CARDREMOVED.
int step_ack(JD_dev_t *dev, J_parser_t *m, const char *label, const char *removed, unsigned sub,
             const char *bad_header) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    uint16_t code = 0;
    const uint16_t tolerated[] = {kCardRemoved};
    if (JD_spectrum_pro_stale_answer(dev, m, 0x72, sub))
        return J_SM_WAIT;
    int r = JD_nga_handle_acknak_byte_ext(m, dev, label, d ? d->messenger : nullptr, tolerated, 1,
                                          nullptr, 0, &code);
    if (r != J_SM_NEXT)
        return r;
    if (code == kCardRemoved) {
        JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "%s", removed);
        return J_SM_ERROR;
    }
    uint32_t skip = 0;
    if (!JD_spectrum_pro_consume_header(m, 0x72, sub) || !JD_nga_read_len(m, &skip) ||
        !JD_nga_read_len(m, &skip)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", bad_header);
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

bool starts_like_output_message(const J_parser_t *m) {
    return J_parser_len(m) >= 3 && J_parser_peek(m, 0) == 0x27 && J_parser_peek(m, 1) == 0x46 &&
           J_parser_peek(m, 2) == 0xB0;
}

// ------------------------------------------------------------------ begin, start

bool continue_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *v = dev->kvs ? J_kvs_get(dev->kvs, "needcontinue") : nullptr;
    bool go = v && J_str_ieq(v, "yes");
    if (go)
        J_kvs_remove(dev->kvs, "needcontinue");
    else
        *status = J_SM_DONE;
    return go;
}

int check_pinpad(void *data, uint64_t *next) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    if (!d || !d->pinpad_connected)
        *next = id(Start::Request);
    return J_SM_NEXT;
}

int start_delay(void *data, uint64_t *) {
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data)))
        J_event_timer_start(d->delay_timer, kSettleMs);
    return J_SM_NEXT;
}

int wait_delay(void *data, uint64_t *) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    return d && J_event_timer_get_status(d->delay_timer) == J_TIMER_RUNNING ? J_SM_WAIT : J_SM_NEXT;
}

int start_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_start_payment(dev, &body, 1, JD_SP_KEY_INTERFACES, JD_SP_KEY_AMOUNT,
                                       JD_SP_KEY_TRANTYPE))
        return J_SM_ERROR;
    int r = send_step(dev, next, id(Start::Answers), "72460501", body, kStartAnswerMs);
    // Still waiting out an earlier request's answer: nothing is open on the
    // reader until the start has gone out.
    if (r != J_SM_WAIT)
        set_in_emv(dev, true);
    return r;
}

// One message while the start runs: J_SM_WAIT to go on waiting.
int start_message(JD_dev_t *dev, J_parser_t *m) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const char *label = "emv start response";
    std::vector<uint64_t> tags;
    std::vector<std::string> lines;
    int kind = JD_spectrum_pro_check_for_output_message(m, dev, label, &tags, &lines);
    switch (kind) {
        case JD_SP_BAD_OUTPUT_MESSAGE:
            return J_SM_ERROR;
        case JD_IDTECH_DISPLAY_MENU:
        case JD_IDTECH_DISPLAY_PROMPT_KEY:
        case JD_IDTECH_DISPLAY_LANGUAGE_MENU:
            JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                              "USER INTERACTION NOT YET SUPPORTED");
            return J_SM_ERROR;
        case JD_IDTECH_DISPLAY_MESSAGE:
        case JD_IDTECH_DISPLAY_CLEAR:
            for (uint64_t t : tags)
                if (t == kTagUseMagstripe || t == kTagRemoveCard) {
                    JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
                    break;
                }
            response_timer(dev, kStartAnswerMs);
            return J_SM_WAIT;
        default:
            break;
    }
    int r = step_ack(dev, m, label, "emv start - card removed prematurely", 0x0501,
                     "emv start failed: unexpected/malformed response message header");
    if (r != J_SM_NEXT)
        return r;
    uint64_t interfaces = dev->params->get_uint(JD_SP_KEY_INTERFACES, 0);
    switch (JD_idtech_process_start_payment_result(dev, m, d ? d->info : nullptr,
                                                   JD_SP_KEY_ENC_TYPE, JD_SP_KEY_FALLBACK,
                                                   JD_SP_KEY_ICC, interfaces)) {
        case JD_IDTECH_START_SWIPED:
            set_in_emv(dev, false);  // the reader read the stripe: nothing is open
            return J_SM_DONE;
        case JD_IDTECH_START_CONTINUE:
            return J_SM_DONE;
        default:
            return J_SM_ERROR;
    }
}

int start_answers(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        int r = start_message(dev, m);
        J_parser_destroy(m);
        if (r != J_SM_WAIT) {
            response_timer(dev, 0);
            return r;
        }
    }
    return J_SM_WAIT;
}

// ------------------------------------------------------------------ continue, complete

// The final answer of continue or complete, behind the reader's display
// messages. Each message gives the reader the step's whole wait again,
// never less: a continue with a paired PIN pad waits for the cardholder,
// and its "ENTER PIN" must not cut that wait to a moment.
int step_answers(JD_dev_t *dev, int64_t wait_ms, const char *label, const char *removed,
                 unsigned sub, const char *bad_header, bool (*process)(JD_dev_t *, J_parser_t *)) {
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        if (starts_like_output_message(m)) {
            J_parser_destroy(m);
            response_timer(dev, wait_ms);
            continue;
        }
        int r = step_ack(dev, m, label, removed, sub, bad_header);
        if (r == J_SM_NEXT && !process(dev, m))
            r = J_SM_ERROR;
        J_parser_destroy(m);
        if (r != J_SM_WAIT) {
            response_timer(dev, 0);
            return r;
        }
    }
    return J_SM_WAIT;
}

// The continue's answer may wait for a PIN entered on a paired PIN pad.
int64_t continue_wait_ms(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    bool pin_possible = d && d->pinpad_connected && d->pinpad_paired;
    return pin_possible ? kPinAnswerMs : kStepAnswerMs;
}

int continue_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_continue_payment(dev, &body, JD_SP_KEY_AMOUNT))
        return J_SM_ERROR;
    return send_step(dev, next, id(Step::Answers), "72460502", body, continue_wait_ms(dev));
}

int continue_answers(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return step_answers(dev, continue_wait_ms(dev), "emv continue response",
                        "emv continue - card removed prematurely", 0x0502,
                        "emv continue failed: unexpected/malformed response message header",
                        [](JD_dev_t *dev, J_parser_t *m) {
                            return JD_idtech_process_continue_payment_result(dev, m, JD_SP_KEY_ICC,
                                                                             JD_SP_KEY_IN_EMV) != 0;
                        });
}

int complete_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t body;
    if (!JD_idtech_write_complete_payment(dev, &body, JD_SP_KEY_HOST_ICC, JD_SP_KEY_HOST_DOWN))
        return J_SM_ERROR;
    return send_step(dev, next, id(Step::Answers), "72460503", body, kStepAnswerMs);
}

int complete_answers(void *data, uint64_t *) {
    return step_answers(dev_of(data), kStepAnswerMs, "emv complete response",
                        "emv complete - card removed prematurely", 0x0503,
                        "emv complete failed: unexpected/malformed response message header",
                        [](JD_dev_t *dev, J_parser_t *m) {
                            return JD_idtech_process_complete_payment_result(dev, m,
                                                                             JD_SP_KEY_IN_EMV) != 0;
                        });
}

// ------------------------------------------------------------------ cancel

int cancel_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->get_bool(JD_SP_KEY_IN_EMV, false)) {
        *next = id(Cancel::RemoveCard);
        return J_SM_NEXT;
    }
    return JD_spectrum_pro_send_standard_request(dev, next, id(Cancel::Receive), "724606", "");
}

int cancel_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_spectrum_pro_receive_empty_response(dev, next, J_SM_NO_ID, 0x72, 0x06,
                                                   "emv cancel response", kCancelTolerated, 2);
    if (r == J_SM_NEXT)
        set_in_emv(dev, false);
    return r;
}

// ------------------------------------------------------------------ cleanup

// The step's own end decides the operation's result: what the cancel and
// the removal wait meet on the way (a NAK of a reader whose transaction
// already ended, say) must not replace it.
struct Saved {
    JD_result_t result = JD_RESULT_NONE;
    bool had_error = false;
    std::string error;
};
void free_saved(void *p) {
    auto *s = static_cast<Saved *>(p);
    J_wipe_clear(s->error);
    delete s;
}

bool before_cleanup_cancel(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    auto *s = new Saved;
    s->result = dev->result;
    const char *error = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
    s->had_error = error != nullptr;
    s->error = error ? error : "";
    dev->params->remove(JD_SP_KEY_SAVED_RESULT);
    dev->params->insert_obj(JD_SP_KEY_SAVED_RESULT, s, free_saved);
    return true;
}

int after_cleanup_cancel(void *, int, uint64_t *) {
    return J_SM_NEXT;  // the restore runs however the cancel went
}

int restore_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    auto *s = static_cast<Saved *>(dev->params->get_obj(JD_SP_KEY_SAVED_RESULT));
    if (!s)
        return J_SM_NEXT;
    dev->result = s->result;
    if (dev->kvs) {
        if (s->had_error)
            J_kvs_set(dev->kvs, "error", s->error.c_str());
        else
            J_kvs_remove(dev->kvs, "error");
    }
    dev->params->remove(JD_SP_KEY_SAVED_RESULT);
    return J_SM_NEXT;
}

}  // namespace
