// The Augusta driver's frame: private data and its poll timer, store
// clears, the levels of approval, the request and answer routines and the
// reader's own display messages.
#include <cstring>

#include "augusta/augusta_internal.h"
#include "jstdlib/wipe.h"

namespace {

constexpr int64_t kAnswerMs = 2000;  // a request's answer time

// The poll timer fired: it stops itself and runs the operation's machine.
void poll_cb(J_event_t *, int, J_io_t *, void *arg) {
    auto *dev = static_cast<JD_dev_t *>(arg);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return;
    J_event_timer_stop(d->poll_timer);
    JD_idtech_timer_run(dev);
}

// An answer carries no trace of its request. The reader's answer to the
// request before that comes twice (a line that doubles it, a report sent
// again) would so be taken for the answer to the request now in flight,
// and every answer after it for the one before. An answer with data that
// is byte for byte the last one taken, to another request, is taken for
// such a copy once per request; should it be the true answer after all,
// the request's resend earns it again. A request sent without resends, or
// with none left, takes what comes.
bool is_copy_of_last_answer(JD_dev_t *dev, JD_augusta_data_t *d, const J_parser_t *m) {
    if (d->copy_dropped || d->answer_digest.empty() || d->request == d->answered_request ||
        J_parser_len(m) < 2 || J_parser_peek(m, 0) != JD_NGA_ACK ||
        !JD_messaging_idtech_has_more_resends(d->messenger) ||
        JD_idtech_sha256_hex(J_parser_data(m) + 1, J_parser_len(m) - 1) != d->answer_digest)
        return false;
    d->copy_dropped = true;
    JD_dev_log(dev, JD_LOG_DEBUG, "Dropping a copy of the answer to the request before");
    return true;
}

// An answer taken: m holds its data, the ACK that led it already taken off.
void note_answer(JD_augusta_data_t *d, const J_parser_t *m, bool ack, int r) {
    d->answer_digest.clear();
    d->answered_request.clear();
    if (!ack || r != J_SM_NEXT || J_parser_len(m) == 0)
        return;
    d->answer_digest = JD_idtech_sha256_hex(J_parser_data(m), J_parser_len(m));
    d->answered_request = d->request;
}

}  // namespace

JD_augusta_data_t *JD_augusta_data_create(JD_dev_t *dev) {
    if (!dev)
        return nullptr;
    auto *d = new JD_augusta_data_t;
    dev->gate = &jd_augusta_gate;
    d->info = J_kvs_create(0);
    d->messenger = JD_messaging_idtech_create(dev);
    if (dev->loop)
        d->poll_timer = J_event_timer_add(dev->loop, poll_cb, dev);
    return d;
}

void JD_augusta_data_destroy(JD_augusta_data_t *d) {
    if (!d)
        return;
    if (d->poll_timer)
        J_event_timer_remove(d->poll_timer);
    if (d->info)
        J_kvs_destroy(d->info);
    JD_messaging_idtech_destroy(d->messenger);
    delete d;
}

void JD_augusta_clear_state(JD_dev_t *dev, JD_clear level) {
    if (!dev || !dev->params || level == JD_clear::None)
        return;
    for (uint64_t k = level == JD_clear::All ? 1 : JD_AUG_KEY_FIRST_PARTIAL; k <= JD_AUG_KEY_LAST;
         ++k)
        dev->params->remove(k);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (d && !d->bootloader) {
        d->saved_address.clear();
        d->fw_name.clear();
        d->fw_data.clear();
        d->fw_data.shrink_to_fit();
    }
}

const char *JD_augusta_get_loas(void) {
    return "id,termtype,termcaps,addltermcaps\n5C,21,6028C8,F000F0A001\n4C,25,6008C8,6000F05001\n";
}

bool JD_augusta_in_emv(JD_dev_t *dev) {
    return dev && dev->params && dev->params->get_bool(JD_AUG_KEY_IN_EMV);
}

void JD_augusta_poll_start(JD_dev_t *dev, uint64_t ms) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev); d && d->poll_timer)
        J_event_timer_start(d->poll_timer, int64_t(ms));
}

void JD_augusta_poll_stop(JD_dev_t *dev) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev); d && d->poll_timer)
        J_event_timer_stop(d->poll_timer);
}

bool JD_augusta_poll_running(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    return d && d->poll_timer && J_event_timer_get_status(d->poll_timer) == J_TIMER_RUNNING;
}

void JD_augusta_response_timer(JD_dev_t *dev, int64_t ms) {
    if (!dev || !dev->timeout_timer)
        return;
    if (ms > 0)
        J_event_timer_start(dev->timeout_timer, ms);
    else
        J_event_timer_stop(dev->timeout_timer);
}

// ------------------------------------------------------------------ requests

int JD_augusta_send_request(JD_dev_t *dev, const char *hex, uint32_t resends, uint64_t resend_ms,
                            int64_t timeout_ms) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_NEXT;
    if (d->owed_by_last_op) {
        // The operation before ended (cancelled, timed out) while the reader
        // still owed it an answer. Taken for this request's answer, it would
        // put every answer of this operation one request behind: it is
        // waited for until the reader's answer time is up, and dropped.
        int64_t left = d->owed_until_ms - J_time_ms_monotonic();
        if (left > 0 && J_parser_len(dev->read_parser) == 0 && JD_op_delay(dev, uint64_t(left)))
            return J_SM_WAIT;
        JD_op_delay_reset(dev);
        if (J_parser_len(dev->read_parser) > 0)
            JD_dev_log(dev, JD_LOG_DEBUG, "Dropping the late answer of the operation before");
        J_parser_consume(dev->read_parser, J_parser_len(dev->read_parser));
        d->owed_by_last_op = false;
        d->owed.owed = false;
    }
    JD_messaging_idtech_set_max_resends(d->messenger, resends);
    if (resend_ms != 0)
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, resend_ms);
    JD_messaging_idtech_send_message_hex(d->messenger, hex);
    d->request = hex ? hex : "";
    d->copy_dropped = false;
    // The answer is owed with no time of the reader's: settling waits the
    // quiet gap alone.
    d->owed.owed = true;
    d->owed_until_ms = J_time_ms_monotonic() + (timeout_ms > 0 ? timeout_ms : kAnswerMs);
    if (timeout_ms >= 0)
        JD_augusta_response_timer(dev, timeout_ms);
    return J_SM_NEXT;
}

int JD_augusta_send_standard_request(JD_dev_t *dev, const char *hex) {
    return JD_augusta_send_request(dev, hex, JD_IDTECH_DEFAULT_RESENDS, JD_IDTECH_DEFAULT_RESEND_MS,
                                   kAnswerMs);
}

// ------------------------------------------------------------------ answers

int JD_augusta_receive(JD_dev_t *dev, const char *op, const uint16_t *tolerated, size_t count,
                       J_parser_t **answer, uint16_t *code) {
    if (answer)
        *answer = nullptr;
    if (code)
        *code = 0;
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    // A notice (or a NAK being resent) is passed over and the next whole
    // frame already in the input looked at.
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        if (is_copy_of_last_answer(dev, d, m)) {
            J_parser_destroy(m);
            continue;
        }
        // The reader's display shows a chip transaction's progress whenever
        // it likes; such a message answers no request.
        if (JD_augusta_starts_like_output_message(m)) {
            JD_dev_log(dev, JD_LOG_DEBUG, "%s: passing over a display message", op);
            J_parser_destroy(m);
            continue;
        }
        uint16_t nak = 0;
        const bool ack = J_parser_len(m) > 0 && J_parser_peek(m, 0) == JD_NGA_ACK;
        int r = JD_nga_handle_acknak_byte_ext(m, dev, op, d->messenger, tolerated, count, nullptr,
                                              0, &nak);
        if (r == J_SM_WAIT) {
            J_parser_destroy(m);
            continue;
        }
        d->owed.owed = false;
        note_answer(d, m, ack, r);
        if (code)
            *code = nak;
        if (r == J_SM_NEXT && answer)
            *answer = m;
        else
            J_parser_destroy(m);
        return r;
    }
    return J_SM_WAIT;
}

int JD_augusta_receive_empty_response(JD_dev_t *dev, const char *op, const uint16_t *tolerated,
                                      size_t count, uint16_t *code) {
    int r = JD_augusta_receive(dev, op, tolerated, count, nullptr, code);
    if (r != J_SM_WAIT) {
        if (JD_augusta_data_t *d = JD_augusta_data(dev))
            JD_messaging_idtech_stop_resending(d->messenger);
        JD_augusta_response_timer(dev, 0);
    }
    return r;
}

bool JD_augusta_is_bare_ack(const J_parser_t *answer) {
    return answer && J_parser_len(answer) == 1 && J_parser_peek(answer, 0) == JD_NGA_ACK;
}

void JD_augusta_saved_result::save(JD_dev_t *dev) {
    const char *e = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
    saved = true;
    result = dev->result;
    had_error = e != nullptr;
    error = e ? e : "";
}

void JD_augusta_saved_result::restore(JD_dev_t *dev) {
    if (!saved)
        return;
    saved = false;
    dev->result = result;
    if (dev->kvs) {
        if (had_error)
            J_kvs_set(dev->kvs, "error", error.c_str());
        else
            J_kvs_remove(dev->kvs, "error");
    }
    J_wipe_clear(error);
}

int JD_augusta_settle(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_NEXT;
    return JD_idtech_settle(dev, &d->owed, d->poll_timer, nullptr);
}

bool JD_augusta_starts_like_output_message(const J_parser_t *answer) {
    return answer && J_parser_len(answer) >= 3 && J_parser_peek(answer, 0) == 0x49 &&
           J_parser_peek(answer, 1) == 0x72 && J_parser_peek(answer, 2) == 0x01;
}

int JD_augusta_check_for_output_message(J_parser_t *answer, JD_dev_t *dev, const char *op,
                                        std::vector<uint64_t> *tags,
                                        std::vector<std::string> *lines) {
    static const char *const kMissing[1][2] = {
        {"%s: output message is missing keypad entry timeout field length",
         "%s: output message is missing keypad entry timeout field"}};
    static const JD_idtech_output_format kFormat = {{0x49, 0x72, 0x01}, 1, true, kMissing};
    return JD_idtech_check_for_output_message(answer, dev, op, kFormat, tags, lines);
}
