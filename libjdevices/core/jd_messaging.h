#pragma once
// Messaging between a driver and its terminal's byte stream.
//
// Type 0: the driver frames its own messages (reads dev->read_parser, fills
// dev->write_buf). Type 1: bytes pass through. Type 3: a framed link in which
// every frame (STX payload ETX LRC by default) is answered with ACK or NAK,
// one frame is in flight at a time, and a frame left unanswered is sent
// again after the resend interval, at most `resend_limit` times in a row.
//
// The link is cleared (queues emptied, last frame forgotten, resend timer
// stopped) at every connect, error, disconnect and end of an operation, so
// nothing from one operation leaks into the next.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "jdevices/jd_types.h"
#include "jstdlib/buffer.h"
#include "jstdlib/event.h"

// STX and ETX: J_STX, J_ETX (jstdlib/buffer.h).
enum {
    JD_EOT = 0x04,
    JD_ACK = 0x06,
    JD_NAK = 0x15,
    JD_CAN = 0x18,
};

// Frame writer: a frame for the payload (malloc'd; the link frees it after
// queueing), its length in *frame_len; NULL refuses the payload.
typedef unsigned char *(*JD_fan_wrapper_fn)(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                            size_t *frame_len);
// Frame reader: takes one message from the front of `in`. JD_FAN_UNWRAP_OK: taken, its
// payload appended to `out`; JD_FAN_UNWRAP_BADCHECK: a whole frame was taken
// whose check failed; any other value: no whole message yet, nothing taken.
// The link passes J_STXETX_LRC_WITH_ETX (the LRC covers the ETX).
typedef int (*JD_fan_unwrapper_fn)(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int option);

// Bytes pass through unchanged (jd_types.h names only the own-framing and
// framed-link types).
constexpr int JD_MESSAGING_PASSTHROUGH = 1;

// Unwrapper answers: those of the platform's frame reader, the default.
enum { JD_FAN_UNWRAP_OK = J_STXETX_OK, JD_FAN_UNWRAP_BADCHECK = J_STXETX_LRC_FAILED };
enum { JD_FAN_RESEND_FRAME = 1, JD_FAN_RESEND_NAK = 2 };

// Longest frame a link takes by default: the longest message any of our
// drivers' terminals sends is a few KiB (RBA's EMV and signature blocks,
// 4000-byte file blocks), so a frame that has run past this without its end
// is not one of theirs. It is dropped and counted, and the link looks for the
// next frame. A driver with longer messages sets its link's max_frame.
constexpr size_t JD_FAN_MAX_FRAME = 64 * 1024;
// Most received entries (messages and ACKs) the link holds for its driver.
// A driver takes each message within its state machine's next run; more
// waiting than this means the terminal floods the link, and what comes
// beyond it is dropped (and counted) without an answer.
constexpr size_t JD_FAN_MAX_QUEUED = 64;

struct JD_fan_entry {
    bool ack = false;  // a one-byte ACK entry
    J_bytes bytes;     // payload of a received message
};

// A frame written around the send queue (JD_messaging_fan_write_direct)
// whose ACK or NAK is still due.
struct JD_fan_direct {
    J_bytes frame;
    uint64_t seq = 0;     // JD_messaging_fan::write_seq when it went out
    int64_t sent_ms = 0;  // monotonic
};

struct JD_messaging_fan {
    J_bytes last_sent;                    // kept for resending; empty = none
    std::deque<J_bytes> send_queue;       // frames, oldest first
    std::deque<JD_fan_entry> recv_queue;  // oldest first
    bool may_send = true;                 // no frame waits for its ACK
    bool eot_start = false;               // EOT may also begin a frame
    bool can_as_nak = false;
    unsigned resend_limit = 3;
    unsigned resend_count = 0;  // resends since the last byte received
    // Most times one frame is sent again on the terminal's NAKs; 0 no
    // limit. Past it the frame is given up (the link stays quiet until the
    // operation's own timer ends it), so a terminal streaming NAKs cannot
    // make the link resend without end.
    unsigned nak_resend_limit = 0;
    unsigned nak_resends = 0;         // of the frame in flight
    uint64_t resend_interval = 1000;  // ms
    int resend_mode = JD_FAN_RESEND_FRAME;
    J_event_timer_t *resend_timer = nullptr;
    bool extend_timers = false;               // a resend also restarts the operation's timers
    JD_fan_wrapper_fn wrapper = nullptr;      // NULL: default frame
    JD_fan_unwrapper_fn unwrapper = nullptr;  // NULL: default frame reader
    // Answers are matched to frames in the order the frames went out: the
    // queued frame in flight and the direct frames each get theirs, so a
    // direct frame's ACK never lets the next queued frame go early.
    std::deque<JD_fan_direct> direct_due;  // oldest first
    // Whether a frame from the terminal also answers the frame in flight
    // (stops its resends). Terminals that send frames of their own at any
    // time (TCPX's VEGA traffic) clear it: there only ACK and NAK answer.
    bool frame_answers = true;
    uint64_t write_seq = 0;  // counts frames written
    uint64_t link_seq = 0;   // write_seq of the frame in flight; 0 none
    int64_t link_sent_ms = 0;
    size_t max_frame = JD_FAN_MAX_FRAME;  // longest frame taken (bytes)
    // What the link dropped from a misbehaving terminal since it was made:
    // frames over max_frame, and messages beyond JD_FAN_MAX_QUEUED.
    size_t dropped_long = 0;
    size_t dropped_queued = 0;
};
typedef struct JD_messaging_fan JD_messaging_fan_t;

// Generic calls, by dev->messaging_type (nothing / NULL / 0 for a type
// without the feature or no device).
void JD_messaging_create(JD_dev_t *dev);
void JD_messaging_destroy(JD_dev_t *dev);
void JD_messaging_add_message(JD_dev_t *dev, const void *bytes, size_t len);
void JD_messaging_record_message(JD_dev_t *dev);
// A new parser (J_parser_destroy it) with the next received message, or NULL.
J_parser_t *JD_messaging_get_message(JD_dev_t *dev);
int JD_messaging_has_read_messages(JD_dev_t *dev);
int JD_messaging_has_write_messages(JD_dev_t *dev);
void JD_messaging_set_can_write(JD_dev_t *dev, int flag);
void JD_messaging_clear_pending_messages(JD_dev_t *dev);

// Framed link.
void JD_messaging_fan_create(JD_dev_t *dev);
void JD_messaging_fan_destroy(JD_dev_t *dev);
void JD_messaging_fan_add_message(JD_dev_t *dev, const void *payload, size_t len);
void JD_messaging_fan_record_message(JD_dev_t *dev);
void JD_messaging_fan_write_message(JD_dev_t *dev, int resend);
void JD_messaging_fan_write_ack_nak(JD_dev_t *dev, int ack);
// Frames the payload with the default frame and writes it at once, beside
// whatever frame is in flight and ahead of the queue. The terminal's ACK for
// it is taken off without counting for the queued frame; a NAK for it writes
// it again. A frame that got no answer within the resend interval is
// forgotten: its sender has its own resend scheme.
void JD_messaging_fan_write_direct(JD_dev_t *dev, const void *payload, size_t len);
// Next received message; *ack (when not NULL) tells whether an ACK came first.
J_parser_t *JD_messaging_fan_get_message(JD_dev_t *dev, int *ack);
// Drains the receive queue (logging and dropping messages); 1 when an ACK was seen.
int JD_messaging_fan_get_ack(JD_dev_t *dev);
int JD_messaging_fan_has_read_messages(JD_dev_t *dev);
int JD_messaging_fan_has_write_messages(JD_dev_t *dev);
void JD_messaging_fan_set_can_write(JD_dev_t *dev, int flag);
void JD_messaging_fan_clear_pending_messages(JD_dev_t *dev);

// The default frame: STX payload ETX LRC (XOR of the bytes after STX up to
// and including ETX). Exposed for drivers that switch framing and back.
unsigned char *JD_messaging_default_wrap(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                         size_t *frame_len);
int JD_messaging_default_unwrap(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int option);
