// Messaging between drivers and terminals: passthrough, and the framed
// ACK/NAK link (STX payload ETX LRC, one frame in flight, resend on silence).
//
// A NAK resends the last frame at once and does not count toward the resend
// limit: a terminal that keeps refusing makes the link keep resending (once
// per read, however many NAKs the read holds) until the link's NAK limit,
// when a driver sets one, or the operation's own timeout ends that.
// Silence is bounded here:
// the last frame goes out at most `resend_limit` more times, then the link
// stays quiet until the operation ends. What the terminal sends is judged
// and dropped as it comes, so a terminal that floods the link costs at most
// one frame still arriving (max_frame) and JD_FAN_MAX_QUEUED messages.
#include "core/jd_messaging.h"

#include <cstdlib>
#include <cstring>

#include "core/jd_internal.h"
#include "jstdlib/wipe.h"

namespace {

void event_resend_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data);

JD_messaging_fan_t *fan_of(JD_dev_t *dev) {
    return dev && dev->messaging_type == JD_MESSAGING_FRAMED ? dev->fan : nullptr;
}

void restart_resend_timer(JD_dev_t * /*dev*/, JD_messaging_fan_t *fan) {
    if (fan->resend_timer)
        J_event_timer_start(fan->resend_timer, (int64_t)fan->resend_interval);
}

void stop_resend_timer(JD_messaging_fan_t *fan) {
    if (fan->resend_timer)
        J_event_timer_stop(fan->resend_timer);
}

void append_and_write(JD_dev_t *dev, const unsigned char *bytes, size_t len) {
    J_buf_append(dev->write_buf, bytes, len);
    JD_dev_write(dev);
}

bool starts_frame(const JD_messaging_fan_t *fan, int byte) {
    return byte == J_STX || (fan->eot_start && byte == JD_EOT);
}

// Whether the answer at the front of the input is for the oldest direct
// frame rather than the queued frame in flight: frames are answered in the
// order they went out, and a frame unanswered past the resend interval
// will get no answer any more.
bool answer_is_direct(JD_messaging_fan_t *fan) {
    int64_t now = J_time_ms_monotonic();
    int64_t overdue = (int64_t)fan->resend_interval;
    while (!fan->direct_due.empty() && now - fan->direct_due.front().sent_ms > overdue) {
        J_wipe_clear(fan->direct_due.front().frame);
        fan->direct_due.pop_front();
    }
    if (fan->direct_due.empty())
        return false;
    bool link_waiting = !fan->may_send && fan->link_seq != 0 && now - fan->link_sent_ms <= overdue;
    return !link_waiting || fan->direct_due.front().seq < fan->link_seq;
}

void write_direct_frame(JD_dev_t *dev, JD_messaging_fan_t *fan, J_bytes frame) {
    J_buf_append(dev->write_buf, frame.data(), frame.size());
    JD_fan_direct d;
    d.frame = std::move(frame);
    d.seq = ++fan->write_seq;
    d.sent_ms = J_time_ms_monotonic();
    fan->direct_due.push_back(std::move(d));
    JD_dev_write(dev);
}

// Where the default frame reader left off in a frame still arriving: the
// bytes [1, seen) of the frame at the front hold no ETX. Kept as the read
// parser's note, which the parser drops as soon as its front changes, so a
// frame arriving in many reads is searched once, not once per read.
struct FrameSeen {
    size_t seen;
};

// True when the frame at the front cannot be whole yet: no ETX after what
// was searched before. Only for the default frame reader.
bool default_frame_incomplete(JD_messaging_fan_t *fan, J_parser_t *in) {
    const size_t len = J_parser_len(in);
    size_t from = 1;
    if (const FrameSeen *n = J_parser_note_get<FrameSeen>(in, fan); n && n->seen <= len)
        from = n->seen;
    if (J_parser_find_byte(in, J_ETX, from) >= 0)
        return false;
    J_parser_note_set(in, fan, FrameSeen{len});
    return true;
}

// Drops the frame at the front that ran past the longest the link takes:
// up to the next byte that may start a frame, or all that is buffered.
void drop_long_frame(JD_dev_t *dev, JD_messaging_fan_t *fan, J_parser_t *in) {
    size_t len = J_parser_len(in), cut = 1;
    while (cut < len && !starts_frame(fan, J_parser_peek(in, cut))) cut++;
    J_parser_consume(in, cut);
    fan->dropped_long++;
    JD_dev_log(dev, JD_LOG_WARN, "Frame over %zu bytes was dropped (%zu so far).", fan->max_frame,
               fan->dropped_long);
}

// Queues a received entry for the driver; false (counted) when the queue is
// full.
bool queue_entry(JD_dev_t *dev, JD_messaging_fan_t *fan, JD_fan_entry &&entry) {
    if (fan->recv_queue.size() >= JD_FAN_MAX_QUEUED) {
        J_wipe_clear(entry.bytes);
        if (fan->dropped_queued++ == 0)
            JD_dev_log(dev, JD_LOG_WARN, "Received messages are not being taken: dropping more.");
        return false;
    }
    fan->recv_queue.push_back(std::move(entry));
    return true;
}

// What one read brought, judged and consumed in order: ACKs, NAKs, junk,
// frames. Nothing judged stays in the read parser, only the start of a frame
// still arriving (at most max_frame bytes). A refusal is answered once per
// read however many came (a run of NAKs resends the last frame once, a run
// of bad frames gets one NAK), and not at all while the terminal is not
// taking what was already sent: a terminal streaming NAKs or bad frames
// cannot make the link write (or keep) more than it reads.
void record_all(JD_dev_t *dev, JD_messaging_fan_t *fan) {
    J_parser_t *in = dev->read_parser;
    bool resent = false, nak_sent = false, direct_resent = false;
    size_t junk = 0, bad = 0;
    // Bytes left in the write buffer: the connection's output is full.
    auto backed_up = [&] { return dev->io && dev->write_buf && J_buf_len(dev->write_buf) > 0; };
    // ACK and NAK count only where a pass over the bytes starts: at the
    // start of the read, after a NAK and after a frame. Between an ACK and
    // the next frame every byte is junk (a second ACK too).
    bool pass_start = true;
    for (;;) {
        int first = J_parser_peek(in, 0);
        if (first < 0)
            break;
        bool refused = first == JD_NAK || (fan->can_as_nak && first == JD_CAN);
        if (pass_start && (refused || first == JD_ACK) && answer_is_direct(fan)) {
            // The answer to a direct frame: the queued frame in flight still
            // waits for its own, its resend timer and count untouched. A
            // refused one is written again once per read at most.
            J_parser_consume(in, 1);
            if (!refused || (!direct_resent && !backed_up())) {
                J_bytes frame = std::move(fan->direct_due.front().frame);
                fan->direct_due.pop_front();
                if (refused) {
                    write_direct_frame(dev, fan, std::move(frame));
                    direct_resent = true;
                } else {
                    J_wipe_clear(frame);
                }
            }
            continue;
        }
        if (pass_start && refused) {
            // Refused: send the frame again at once, uncounted.
            size_t run = 1;
            for (int b; (b = J_parser_peek(in, run)) == JD_NAK || (fan->can_as_nak && b == JD_CAN);)
                run++;
            J_parser_consume(in, run);
            bool spent = fan->nak_resend_limit && fan->nak_resends >= fan->nak_resend_limit;
            if (!resent && !backed_up() && !spent) {
                fan->nak_resends++;
                JD_messaging_fan_write_message(dev, 1);
            } else if (spent && !resent && fan->nak_resends == fan->nak_resend_limit) {
                // Said once per frame: a storm of NAKs must not become a
                // storm of log lines either.
                JD_dev_log(dev, JD_LOG_WARN, "Frame refused %u times: not sent again.",
                           fan->nak_resends);
                fan->nak_resends++;
            }
            resent = true;
            continue;
        }

        if (pass_start && (first == JD_ACK || fan->frame_answers)) {
            // Any other byte is an answer: the silence count starts over.
            fan->resend_count = 0;
            stop_resend_timer(fan);
            // A frame of ours still waiting for its ACK waits anew: stopped
            // for good, nothing would send it again, nor what is queued
            // behind it (a cleanup's stop among them).
            if (first != JD_ACK && !fan->may_send && fan->link_seq != 0 && !fan->last_sent.empty())
                restart_resend_timer(dev, fan);
        }
        if (pass_start && first == JD_ACK) {
            J_parser_consume(in, 1);
            fan->may_send = true;
            fan->link_seq = 0;
            JD_messaging_fan_write_message(dev, 0);
            JD_fan_entry entry;
            entry.ack = true;
            queue_entry(dev, fan, std::move(entry));
            pass_start = false;
            continue;
        }
        pass_start = false;
        if (!starts_frame(fan, first)) {
            size_t n = 1, len = J_parser_len(in);
            while (n < len && !starts_frame(fan, J_parser_peek(in, n))) n++;
            J_parser_consume(in, n);
            junk += n;
            continue;
        }

        if (!fan->unwrapper && default_frame_incomplete(fan, in)) {
            if (J_parser_len(in) > fan->max_frame) {
                drop_long_frame(dev, fan, in);
                pass_start = true;
                continue;
            }
            break;
        }
        J_parser_t *out = J_parser_create();
        JD_fan_unwrapper_fn unwrap = fan->unwrapper ? fan->unwrapper : JD_messaging_default_unwrap;
        int rc = unwrap(dev, in, out, J_STXETX_LRC_WITH_ETX);
        bool more = true;
        if (rc == JD_FAN_UNWRAP_OK) {
            JD_fan_entry entry;
            entry.bytes.assign(J_parser_data(out), J_parser_data(out) + J_parser_len(out));
            if (queue_entry(dev, fan, std::move(entry)))
                JD_messaging_fan_write_ack_nak(dev, 1);
        } else if (rc == JD_FAN_UNWRAP_BADCHECK) {
            bad++;
            if (!nak_sent && !backed_up())
                JD_messaging_fan_write_ack_nak(dev, 0);
            nak_sent = true;
        } else if (J_parser_len(in) > fan->max_frame) {
            drop_long_frame(dev, fan, in);
        } else {
            more = false;  // the rest of the frame is still to come
        }
        J_parser_destroy(out);
        if (!more)
            break;
        pass_start = true;
    }
    if (junk)
        JD_dev_log(dev, JD_LOG_WARN, "Unexpected data was dropped (%zu bytes).", junk);
    if (bad)
        JD_dev_log(dev, JD_LOG_WARN, "Message LRC verification failed.");
}

void event_resend_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    JD_messaging_fan_t *fan = fan_of(dev);
    if (type != J_EVENT_OTHER || !fan)
        return;
    stop_resend_timer(fan);
    if (fan->resend_count >= fan->resend_limit)
        return;
    JD_dev_log(dev, JD_LOG_INFO, "NO RESPONSE: RESEND!");
    if (fan->resend_mode == JD_FAN_RESEND_NAK)
        JD_messaging_fan_write_ack_nak(dev, 0);
    else
        JD_messaging_fan_write_message(dev, 1);
    if (fan->extend_timers) {
        if (dev->timeout_timer && J_event_timer_get_status(dev->timeout_timer) == J_TIMER_RUNNING)
            J_event_timer_reset(dev->timeout_timer, 0);
        if (dev->delay_timer && J_event_timer_get_status(dev->delay_timer) == J_TIMER_RUNNING)
            J_event_timer_reset(dev->delay_timer, 0);
    }
    fan->resend_count++;
    if (fan->resend_count < fan->resend_limit)
        restart_resend_timer(dev, fan);
}

J_parser_t *parser_of(const J_bytes &bytes) {
    J_parser_t *p = J_parser_create();
    if (!bytes.empty())
        J_parser_append(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace

// --- default frame -------------------------------------------------------------

unsigned char *JD_messaging_default_wrap(JD_dev_t * /*dev*/, const unsigned char *payload,
                                         size_t len, size_t *frame_len) {
    // The frame the default unwrapper reads back.
    unsigned char *frame = (unsigned char *)malloc(J_stxetxlrc_frame_len(len));
    if (!frame)
        return nullptr;
    J_stxetxlrc_write(frame, payload, len, J_STXETX_LRC_WITH_ETX);
    *frame_len = J_stxetxlrc_frame_len(len);
    return frame;
}

int JD_messaging_default_unwrap(JD_dev_t * /*dev*/, J_parser_t *in, J_parser_t *out, int option) {
    return J_parser_read_stxetxlrc_message(in, out, option);
}

// --- framed link -----------------------------------------------------------------

void JD_messaging_fan_create(JD_dev_t *dev) {
    if (!dev || dev->fan)
        return;
    dev->fan = new JD_messaging_fan_t();
    if (dev->loop)
        dev->fan->resend_timer = J_event_timer_add(dev->loop, event_resend_cb, dev);
}

void JD_messaging_fan_destroy(JD_dev_t *dev) {
    if (!dev || !dev->fan)
        return;
    JD_messaging_fan_t *fan = dev->fan;
    if (fan->resend_timer)
        J_event_timer_remove(fan->resend_timer);
    J_wipe_clear(fan->last_sent);
    for (auto &f : fan->send_queue) J_wipe_clear(f);
    for (auto &e : fan->recv_queue) J_wipe_clear(e.bytes);
    for (auto &d : fan->direct_due) J_wipe_clear(d.frame);
    delete fan;
    dev->fan = nullptr;
}

void JD_messaging_fan_add_message(JD_dev_t *dev, const void *payload, size_t len) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan || !payload || len == 0)
        return;
    size_t frame_len = 0;
    JD_fan_wrapper_fn wrap = fan->wrapper ? fan->wrapper : JD_messaging_default_wrap;
    unsigned char *frame = wrap(dev, (const unsigned char *)payload, len, &frame_len);
    if (!frame)
        return;
    fan->send_queue.emplace_back(frame, frame + frame_len);
    J_wipe(frame, frame_len);
    free(frame);
    JD_messaging_fan_write_message(dev, 0);
}

void JD_messaging_fan_write_message(JD_dev_t *dev, int resend) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan)
        return;
    if (resend) {
        if (fan->last_sent.empty())
            return;
        J_buf_append(dev->write_buf, fan->last_sent.data(), fan->last_sent.size());
        fan->may_send = false;
        fan->link_seq = ++fan->write_seq;
        fan->link_sent_ms = J_time_ms_monotonic();
        JD_dev_write(dev);
        restart_resend_timer(dev, fan);
        return;
    }
    if (!fan->may_send || fan->send_queue.empty())
        return;
    J_bytes frame = std::move(fan->send_queue.front());
    fan->send_queue.pop_front();
    fan->nak_resends = 0;
    J_buf_append(dev->write_buf, frame.data(), frame.size());
    fan->may_send = false;
    fan->link_seq = ++fan->write_seq;
    fan->link_sent_ms = J_time_ms_monotonic();
    bool control = !frame.empty() && (frame[0] == JD_ACK || frame[0] == JD_NAK);
    if (!control) {
        J_wipe_clear(fan->last_sent);
        fan->last_sent = std::move(frame);
    } else {
        J_wipe_clear(frame);
    }
    JD_dev_write(dev);
    restart_resend_timer(dev, fan);
}

void JD_messaging_fan_write_ack_nak(JD_dev_t *dev, int ack) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan)
        return;
    unsigned char b = ack ? JD_ACK : JD_NAK;
    append_and_write(dev, &b, 1);
    if (!ack)
        restart_resend_timer(dev, fan);
}

void JD_messaging_fan_write_direct(JD_dev_t *dev, const void *payload, size_t len) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan || !payload || len == 0)
        return;
    size_t frame_len = 0;
    unsigned char *frame =
        JD_messaging_default_wrap(dev, (const unsigned char *)payload, len, &frame_len);
    if (!frame)
        return;
    J_bytes bytes(frame, frame + frame_len);
    J_wipe(frame, frame_len);
    free(frame);
    write_direct_frame(dev, fan, std::move(bytes));
}

void JD_messaging_fan_record_message(JD_dev_t *dev) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan || !dev->read_parser)
        return;
    record_all(dev, fan);
}

J_parser_t *JD_messaging_fan_get_message(JD_dev_t *dev, int *ack) {
    if (ack)
        *ack = 0;
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan)
        return nullptr;
    bool seen_ack = false;
    while (!fan->recv_queue.empty()) {
        JD_fan_entry &front = fan->recv_queue.front();
        if (front.ack) {
            if (seen_ack)
                return nullptr;  // a second ACK stays for the next call
            seen_ack = true;
            if (ack)
                *ack = 1;
            fan->recv_queue.pop_front();
            continue;
        }
        J_parser_t *p = parser_of(front.bytes);
        J_wipe_clear(front.bytes);
        fan->recv_queue.pop_front();
        return p;
    }
    return nullptr;
}

int JD_messaging_fan_get_ack(JD_dev_t *dev) {
    if (!dev || !dev->fan)
        return 0;
    bool seen = false;
    for (;;) {
        int ack = 0;
        J_parser_t *p = JD_messaging_fan_get_message(dev, &ack);
        seen = seen || ack;
        if (p) {
            if (J_parser_len(p) > 0)
                JD_dev_log(dev, JD_LOG_INFO, "Received unexpected message (%zu bytes)",
                           J_parser_len(p));
            J_parser_destroy(p);
            continue;
        }
        if (!ack)
            break;
    }
    return seen ? 1 : 0;
}

int JD_messaging_fan_has_read_messages(JD_dev_t *dev) {
    return dev && dev->fan && !dev->fan->recv_queue.empty();
}

int JD_messaging_fan_has_write_messages(JD_dev_t *dev) {
    return dev && dev->fan && !dev->fan->send_queue.empty();
}

void JD_messaging_fan_set_can_write(JD_dev_t *dev, int flag) {
    if (dev && dev->fan)
        dev->fan->may_send = flag != 0;
}

void JD_messaging_fan_clear_pending_messages(JD_dev_t *dev) {
    JD_messaging_fan_t *fan = dev ? dev->fan : nullptr;
    if (!fan)
        return;
    fan->may_send = true;
    for (auto &f : fan->send_queue) J_wipe_clear(f);
    fan->send_queue.clear();
    for (auto &e : fan->recv_queue) J_wipe_clear(e.bytes);
    fan->recv_queue.clear();
    J_wipe_clear(fan->last_sent);
    for (auto &d : fan->direct_due) J_wipe_clear(d.frame);
    fan->direct_due.clear();
    fan->link_seq = 0;
    if (dev->write_buf)
        J_buf_clear(dev->write_buf);
    fan->resend_count = 0;
    fan->nak_resends = 0;
    stop_resend_timer(fan);
}

// --- generic calls ---------------------------------------------------------------

void JD_messaging_create(JD_dev_t *dev) {
    if (dev && dev->messaging_type == JD_MESSAGING_FRAMED)
        JD_messaging_fan_create(dev);
}

void JD_messaging_destroy(JD_dev_t *dev) {
    if (dev)
        JD_messaging_fan_destroy(dev);
}

void JD_messaging_add_message(JD_dev_t *dev, const void *bytes, size_t len) {
    if (!dev)
        return;
    if (dev->messaging_type == JD_MESSAGING_FRAMED) {
        JD_messaging_fan_add_message(dev, bytes, len);
    } else if (dev->messaging_type == JD_MESSAGING_PASSTHROUGH && bytes && len) {
        append_and_write(dev, (const unsigned char *)bytes, len);
    }
}

void JD_messaging_record_message(JD_dev_t *dev) {
    if (dev && dev->messaging_type == JD_MESSAGING_FRAMED)
        JD_messaging_fan_record_message(dev);
}

J_parser_t *JD_messaging_get_message(JD_dev_t *dev) {
    if (!dev)
        return nullptr;
    if (dev->messaging_type == JD_MESSAGING_FRAMED)
        return JD_messaging_fan_get_message(dev, nullptr);
    if (dev->messaging_type == JD_MESSAGING_PASSTHROUGH && dev->read_parser &&
        J_parser_len(dev->read_parser) > 0) {
        J_parser_t *p = J_parser_create();
        J_parser_append(p, J_parser_data(dev->read_parser), J_parser_len(dev->read_parser));
        J_parser_consume(dev->read_parser, J_parser_len(dev->read_parser));
        return p;
    }
    return nullptr;
}

int JD_messaging_has_read_messages(JD_dev_t *dev) {
    if (!dev)
        return 0;
    if (dev->messaging_type == JD_MESSAGING_FRAMED)
        return JD_messaging_fan_has_read_messages(dev);
    if (dev->messaging_type == JD_MESSAGING_PASSTHROUGH)
        return dev->read_parser && J_parser_len(dev->read_parser) > 0;
    return 0;
}

int JD_messaging_has_write_messages(JD_dev_t *dev) {
    if (!dev)
        return 0;
    if (dev->messaging_type == JD_MESSAGING_FRAMED)
        return JD_messaging_fan_has_write_messages(dev);
    if (dev->messaging_type == JD_MESSAGING_PASSTHROUGH)
        return dev->write_buf && J_buf_len(dev->write_buf) > 0;
    return 0;
}

void JD_messaging_set_can_write(JD_dev_t *dev, int flag) {
    if (dev && dev->messaging_type == JD_MESSAGING_FRAMED)
        JD_messaging_fan_set_can_write(dev, flag);
}

void JD_messaging_clear_pending_messages(JD_dev_t *dev) {
    if (!dev)
        return;
    if (dev->read_parser)
        J_parser_clear(dev->read_parser);
    if (dev->messaging_type == JD_MESSAGING_FRAMED)
        JD_messaging_fan_clear_pending_messages(dev);
    else if (dev->messaging_type == JD_MESSAGING_PASSTHROUGH && dev->write_buf)
        J_buf_clear(dev->write_buf);
}
