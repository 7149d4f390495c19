#pragma once
// The Ingenico TCPX driver as its files share it: the private record, the
// per-operation state keys, the message layer (TCPX messages, the six-bit
// armour of F0/F1 data, the readers) and the VEGA packet link.
//
// A TCPX message is two id characters, ".", and the data; every message is
// the payload of one framed-link frame. F0 (card reader) and F1 (VEGA)
// carry binary data in a six-bit armour that keeps every byte printable, so
// no armoured byte can end a frame. VEGA EMV packets and their ACKs go
// around the link's queue (they have their own ACK and resend scheme), the
// rest through it. Everything here runs on the device's loop thread.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/jd_gate.h"
#include "core/jd_internal.h"

constexpr unsigned char JD_TCPX_FS = 0x1C;

// ---------------------------------------------------------------------------
// Message information of what a reader answered.

enum JD_tcpx_msg_kind : int {
    JD_TCPX_MSG_BASIC = 0,  // any id but F0 and F1: status character, then data
    JD_TCPX_MSG_CARD = 1,   // F0 reply
    JD_TCPX_MSG_VEGA_SYNC = 2,
    JD_TCPX_MSG_VEGA_EMV = 3,
    JD_TCPX_MSG_VEGA_ACK = 4,
};

struct JD_tcpx_msg_info {
    int kind = JD_TCPX_MSG_BASIC;
    int from_queue = 0;
    int session_closed = 0;
    char id[3] = {0, 0, 0};
    uint8_t command = 0;  // F0 command; VEGA packet type or service code
    uint8_t status = 0;   // basic status character; F0 status; VEGA status or reason code
    uint8_t seq_id = 0;
};
typedef struct JD_tcpx_msg_info JD_tcpx_msg_info_t;

// A VEGA message kept for later: what the reader learnt and the data left.
struct JD_tcpx_queued {
    JD_tcpx_msg_info_t info;
    J_parser_t *data = nullptr;  // owned
};

// ---------------------------------------------------------------------------
// Private record (dev->driver_data).

struct JD_tcpx_data {
    J_kvs_t *info = nullptr;  // serialnum, device_model, ... loadid; lives with the device
    int contactless = 0;
    uint8_t in_seq_id = 0;   // of the EMV packet the driver sends next
    uint8_t out_seq_id = 0;  // of the last EMV packet VEGA sent
    // out_seq_id belongs to the present VEGA session. A session open makes
    // it stale: VEGA numbers afresh, and its first packet may carry the old
    // id without being a repeat.
    bool out_seq_valid = false;
    // Sequence id of the last EMV packet handed to a flow. A queued packet
    // already set out_seq_id when it arrived, so a dequeue judged by
    // out_seq_id would drop every queued packet; this one tells a packet
    // already delivered from one still to deliver.
    uint8_t delivered_seq_id = 0;
    bool delivered_valid = false;
    J_event_timer_t *force_delay_timer = nullptr;
    J_event_timer_t *resend_timer = nullptr;
    uint64_t resend_interval = 0;  // ms, of the packet in flight
    J_bytes last_emv;              // the encoded F1 message of the last EMV packet sent
    std::deque<JD_tcpx_queued> async_queue;
    // The key of the reply a step waits for (a basic reply's id, or "F0/<n>"
    // for a card reply of command n); empty when none.
    std::string awaited_id;
    // Keys of the replies still due for requests sent in this operation, in
    // the order sent. A reply due to an earlier request that comes while a
    // step waits for another one is that request's late answer (a cancelled
    // prompt's key, a wait's report racing its cancel): read and dropped,
    // never taken as the awaited answer. A reply nothing is due for is the
    // waiting step's to judge.
    std::deque<std::string> owed;
    // The replies steps took in this operation (key, status and data), the
    // newest last, each with the request it answered: the same frame again
    // is a repeat (a doubled frame, or the terminal's resend after a lost
    // ACK) unless the very request it answered is awaited again. The
    // data may be card data: wiped when dropped.
    // A reply dropped as late, and one taken in an earlier operation, is
    // loose: the request it answered is not known, so a copy of it is a
    // repeat only while no reply with its key is awaited.
    struct Taken {
        std::string reply, request;
        bool loose = false;
    };
    std::deque<Taken> taken;
    std::string awaited_request;
    // A failed operation's cleanups are running: the failure it ends with
    // was set by the state that failed, and what the cleanups meet (a
    // terminal that no longer answers, say) does not replace it.
    bool keep_result = false;
};
typedef struct JD_tcpx_data JD_tcpx_data_t;

JD_tcpx_data_t *JD_tcpx_data_create(JD_dev_t *dev);
void JD_tcpx_data_destroy(JD_tcpx_data_t *td);
// The driver's entry rules and result tag, on every TCPX device.
extern const JD_gate_t jd_tcpx_gate;
// NULL without a device or for a device of another driver.
inline JD_tcpx_data_t *JD_dev_tcpx_data(JD_dev_t *dev) {
    return JD_gate_data<JD_tcpx_data_t>(dev, jd_tcpx_gate);
}

// ---------------------------------------------------------------------------
// Per-type information (no device object needed).

extern "C" {
const char *JD_dev_model_tcpx(void);
const char *JD_dev_manuf_tcpx(void);
unsigned JD_dev_conns_tcpx(void);
const JD_hid_ids_t *JD_dev_hid_ids_tcpx(void);
JD_messaging_type_t JD_dev_messaging_type_tcpx(void);
uint64_t JD_dev_generic_capabilities_tcpx(void);
}

extern const char JD_tcpx_loa_text[];

// ---------------------------------------------------------------------------
// Operation parameters. Keys 1 to 8 are the EMV transaction context, kept
// from payment start to payment complete; 9 to 32 belong to one operation.

enum JD_tcpx_key : uint64_t {
    JD_TCPX_KEY_IN_EMV = 1,      // bool: VEGA has an EMV transaction open
    JD_TCPX_KEY_TRANTYPE = 2,    // u64
    JD_TCPX_KEY_AMOUNT = 3,      // u64: hundredths
    JD_TCPX_KEY_IS_DEBIT = 4,    // bool
    JD_TCPX_KEY_CARD_ENTRY = 5,  // u64: 1 swipe, 2 chip inserted, 4 VEGA started
    JD_TCPX_KEY_AID = 6,         // text: selected application id, hex
    JD_TCPX_KEY_START_TAGS = 7,  // text: TLV hex at the end of the EMV start
    JD_TCPX_KEY_UNUSED_8 = 8,
    JD_TCPX_KEY_INTERFACES = 9,          // u64: 1 swipe, 2 chip, 4 contactless
    JD_TCPX_KEY_ENTRY_TIMEOUT = 10,      // s64: ms
    JD_TCPX_KEY_HOST_TLV = 11,           // text: host EMV response, TLV hex
    JD_TCPX_KEY_HOST_UNREACHABLE = 12,   // bool
    JD_TCPX_KEY_VEGA_REASON = 13,        // u64: reason code of VEGA's last EMV packet
    JD_TCPX_KEY_VEGA_DATA = 14,          // object J_parser_t: data of VEGA's last EMV packet
    JD_TCPX_KEY_APP_LIST = 15,           // text values: applications VEGA offers
    JD_TCPX_KEY_DECLINED = 16,           // bool
    JD_TCPX_KEY_PIN_BYPASSED = 17,       // bool
    JD_TCPX_KEY_PIN_ACCOUNT = 18,        // text
    JD_TCPX_KEY_REOPEN_TRIED = 19,       // bool
    JD_TCPX_KEY_INIT_DATA = 20,          // object J_parser_t: EMV init data still to send
    JD_TCPX_KEY_DATETIME = 21,           // s64: seconds since the epoch
    JD_TCPX_KEY_CARD_CLASSES = 22,       // u64
    JD_TCPX_KEY_TEXT = 23,               // text: display or confirm text
    JD_TCPX_KEY_MENU_TITLE = 24,         // text
    JD_TCPX_KEY_MENU_ENTRIES = 25,       // text values
    JD_TCPX_KEY_MENU_TAGS = 26,          // u64 values
    JD_TCPX_KEY_MENU_SELECTION = 27,     // u64
    JD_TCPX_KEY_IGNORE_CANCEL_ERR = 28,  // bool
    JD_TCPX_KEY_BITMAP = 29,             // u64
    JD_TCPX_KEY_BEEP_PENDING = 30,       // bool
    JD_TCPX_KEY_DISPLAY_PENDING = 31,    // bool
    JD_TCPX_KEY_REMOVE_SHOWN = 32,       // bool
    JD_TCPX_KEY_RELOADS = 33,            // u64: parameter reloads in this EMV start
    // What a cleanup undoes on a failed operation, noted when it is done:
    JD_TCPX_KEY_INPUT_PENDING = 34,    // bool: a menu, confirmation or PIN entry is up
    JD_TCPX_KEY_WAITS_CANCELLED = 35,  // bool: card entry cancelled its waits itself
    JD_TCPX_KEY_CARD_OUT = 36,         // bool: the removal wait reported the card out
};
constexpr uint64_t JD_TCPX_KEY_LAST_CONTEXT = JD_TCPX_KEY_UNUSED_8;
constexpr uint64_t JD_TCPX_KEY_LAST = JD_TCPX_KEY_CARD_OUT;

// All: keys 1 to 32, Partial: 9 to 32; and the operation timer, the
// resend timer and the force-delay timer are stopped.
void JD_tcpx_clear_state(JD_dev_t *dev, JD_clear level);
inline void JD_tcpx_clear_state(JD_dev_t *dev, int all) {
    JD_tcpx_clear_state(dev, JD_clear_level(all != 0));
}
bool JD_tcpx_in_emv(JD_dev_t *dev);

// Results are set with the core's JD_dev_set_result (logged as "TCPX error
// message: ..."). While the operation is being ended by the caller's cancel
// or by its timer, or its cleanups run after a failure, the result already
// set stands: what the cleanups meet is logged at DEBUG only.
inline constexpr auto &JD_tcpx_log_error = JD_dev_set_result;  // the tests' name
bool JD_tcpx_is_unattended(JD_dev_t *dev);
// True while the running operation is being ended by the caller's cancel or
// by its timer (its cleanups run).
bool JD_tcpx_op_ending(JD_dev_t *dev);
// Asked by a cleanup before it runs. On a cancel or timeout every cleanup
// runs; on a failure only one whose undoing is `needed` (what it undoes was
// done and is still in place), and from then on the failure stands.
bool JD_tcpx_cleanup_wanted(JD_dev_t *dev, const char *what, bool needed);

// Text that comes from outside and goes into a message: a byte below 0x20
// other than FS (the display's line break) could end a field or the frame,
// so it is refused: INVALIDUSE after a log line naming `what` (never the
// text); SUCCESS otherwise.
int JD_tcpx_check_text(JD_dev_t *dev, const char *what, const char *text);

// Machines of the operations, built by their own units. A slot whose flow
// is not built answers FUNCNOTSUPPORTED after its checks.
typedef J_state_machine_t *(*JD_tcpx_flow_fn)(void);
struct JD_tcpx_flows {
    JD_tcpx_flow_fn open, open_reboot, close, reboot, payment_begin, payment_start,
        payment_start_cancel, payment_continue, payment_complete, pin, cardclass, confirm, display,
        set_datetime, load, remove_card;
};
extern JD_tcpx_flows JD_tcpx_flow_table;

// The driver's two timers re-run the operation's machine when they fire.
void JD_tcpx_resend_timer_cb(J_event_t *loop, int type, J_io_t *io, void *data);
void JD_tcpx_force_delay_timer_cb(J_event_t *loop, int type, J_io_t *io, void *data);
// The operation timer (the core's response timer).
void JD_tcpx_arm_timer(JD_dev_t *dev, int64_t ms);
void JD_tcpx_stop_timer(JD_dev_t *dev);
// The force-delay timer: a state waits while it runs (its end re-runs the
// machine).
void JD_tcpx_force_delay(JD_dev_t *dev, int64_t ms);
bool JD_tcpx_force_delay_running(JD_dev_t *dev);
// A prompt's text in the device's current language; "" when it has none.
const char *JD_tcpx_prompt_text(JD_dev_t *dev, uint64_t id);
// Frees a J_parser_t kept as a parameter object.
void JD_tcpx_parser_free(void *parser);

// ---------------------------------------------------------------------------
// Six-bit armour.

std::string JD_tcpx_armour(const unsigned char *data, size_t len);
J_bytes JD_tcpx_dearmour(const unsigned char *text, size_t len);

// Display block: `lines` (1 to 4; else 4) lines of 16 characters, each
// followed by sep when sep is not 0. Text breaks into lines at FS.
void JD_tcpx_add_display_message_sep(JD_dev_t *dev, J_buf_t *buf, const char *text, int lines,
                                     unsigned char sep);
void JD_tcpx_add_display_message(JD_dev_t *dev, J_buf_t *buf, const char *text, int lines);
std::string JD_tcpx_display_block(const char *text, int lines);

// ---------------------------------------------------------------------------
// Writers.

void JD_tcpx_add_message(JD_dev_t *dev, const char *id, const void *data, size_t len);
void JD_tcpx_add_message_str(JD_dev_t *dev, const char *id, const char *text);
void JD_tcpx_add_message_buf(JD_dev_t *dev, const char *id, const J_buf_t *buf);
// F0 card command: length (data + 4), command, 0x0000, sub-command, data.
void JD_tcpx_add_card_message(JD_dev_t *dev, uint8_t command, uint8_t sub, const void *data,
                              size_t len);
void JD_tcpx_add_card_message_str(JD_dev_t *dev, uint8_t command, uint8_t sub, const char *text);
void JD_tcpx_add_card_message_buf(JD_dev_t *dev, uint8_t command, uint8_t sub, const J_buf_t *buf);

// The IO log of F0/F1 data: "<what> (CONVERTED FROM P1.6):" and the decoded
// bytes, 16 a line, with track data and the card's own VEGA tags masked.
std::string JD_tcpx_io_dump_text(const char *what, const char *id, const unsigned char *bytes,
                                 size_t len);
// The byte trace by frame, the armoured payloads that the dump above shows
// decoded masked.
extern const JD_traffic_rules JD_tcpx_traffic_rules;

// ---------------------------------------------------------------------------
// Readers. Each answers the message's remaining data (the caller destroys
// it) or NULL; *ok is 0 after an error (already set with JD_dev_set_result)
// and 1 otherwise, NULL with ok 1 meaning nothing has come yet.

J_parser_t *JD_tcpx_get_any_message(JD_dev_t *dev, JD_tcpx_msg_info_t *info, int *ok,
                                    const char *operation, int defer);
// *id: a copy of the two id characters (free() it).
J_parser_t *JD_tcpx_get_basic_message(JD_dev_t *dev, char **id, uint8_t *status, int *ok,
                                      const char *operation);
J_parser_t *JD_tcpx_get_card_message(JD_dev_t *dev, uint8_t *command, uint8_t *status, int *ok,
                                     const char *operation);
void JD_tcpx_flush_reads(JD_dev_t *dev);
// A reader's refusal: DEVICE_ERROR "<operation> failed (<class>): <reason>",
// *ok 0; answers NULL.
J_parser_t *JD_tcpx_refuse(JD_dev_t *dev, int *ok, const char *operation, const char *cls,
                           const char *reason);
// A new parser holding the bytes.
J_parser_t *JD_tcpx_parser_of(const unsigned char *b, size_t len);

// The reader's work on one frame payload (also the fuzz target's entry):
// classify, check and, for VEGA traffic, acknowledge and queue it. *answered
// is true when the reader stops here: with the data for the caller, or NULL
// and *ok 0 after a refusal. Otherwise the payload was dropped or kept.
J_parser_t *JD_tcpx_parse_payload(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                  JD_tcpx_msg_info_t *info, int *ok, const char *operation,
                                  int defer, bool *answered);
// The F1 part of it, on the decoded bytes.
J_parser_t *JD_vega_parse(JD_dev_t *dev, const unsigned char *b, size_t len,
                          JD_tcpx_msg_info_t *info, int *ok, const char *operation, int defer,
                          bool *answered);
// The first entry of the async queue that is not a repeat, or NULL.
J_parser_t *JD_vega_take_queued(JD_dev_t *dev, JD_tcpx_msg_info_t *info);

// ---------------------------------------------------------------------------
// VEGA packet link. The state-function calls answer J_SM_NEXT, J_SM_ERROR
// (error set) or J_SM_WAIT; `next` is stored into *next_out when given.

enum JD_vega_packet_type : uint8_t {
    JD_VEGA_EMV = 4,
    JD_VEGA_ACK_SHORT = 5,
    JD_VEGA_ACK_LONG = 6,
};
enum JD_vega_sync_cmd : uint8_t {
    JD_VEGA_SYNC_OPEN_SESSION = 2,
    JD_VEGA_SYNC_CLOSE_SESSION = 3,
    JD_VEGA_SYNC_AUTOINIT = 16,
};
enum JD_vega_scode : uint8_t {
    JD_VEGA_SC_INIT = 0,
    JD_VEGA_SC_GET_AMOUNT = 6,
    JD_VEGA_SC_NONE = 255,
};
constexpr size_t JD_VEGA_MAX_DATA = 498;
constexpr uint8_t JD_VEGA_STATUS_SESSION_CLOSED = 4;
constexpr uint64_t JD_VEGA_DEFAULT_RESEND_MS = 300;
constexpr int64_t JD_VEGA_SYNC_TIMEOUT_MS = 600000;

const char *JD_vega_scode_to_str(int code);
const char *JD_vega_ack_status_to_str(int status);

int JD_vega_send_emv(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                     uint8_t reason, const void *data, size_t len, uint64_t resend_ms);
int JD_vega_send_emv_buf(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const J_buf_t *buf, uint64_t resend_ms);
int JD_vega_send_emv_str(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const char *text, uint64_t resend_ms);
int JD_vega_send_emv_hex(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const char *hex, uint64_t resend_ms);
int JD_vega_receive_ack(JD_dev_t *dev, uint64_t next, uint64_t *next_out, const char *operation);
// A VEGA ACK read where none is awaited: the late ACK of a packet whose
// operation ended before it came. VEGA took that packet, so the id moves on
// as for an ACK that came in time.
void JD_vega_late_ack(JD_dev_t *dev);
// *data: the packet's data when it has any (destroy it), else NULL.
int JD_vega_receive_emv(JD_dev_t *dev, uint64_t next, uint64_t *next_out, const char *operation,
                        uint8_t *scode, uint8_t *reason, J_parser_t **data, int *session_closed);
void JD_vega_send_ack(JD_dev_t *dev);
int JD_vega_send_sync_message(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t command);
// *status: the reply's status byte (0 accepted).
int JD_vega_receive_sync_response(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t command,
                                  const char *operation, uint8_t *status);
int JD_vega_send_amount(JD_dev_t *dev, uint64_t next, uint64_t *next_out);
bool JD_vega_is_interac(JD_dev_t *dev);
void JD_tcpx_clear_async_queue(JD_dev_t *dev);
// A VEGA session was opened: in_seq_id starts at 0, the async queue is
// emptied, and VEGA's packet numbering starts over.
void JD_vega_session_opened(JD_dev_t *dev);

// VEGA TLV: tag (2 bytes, one-byte tags with a leading 0x00), length (2
// bytes), value. 0 refused (length 65536 or more, or above a non-zero width).
int JD_vega_write_tlv(J_buf_t *buf, uint16_t tag, const void *data, size_t len, size_t width);
int JD_vega_write_tlv_merge(J_buf_t *buf, uint16_t tag, J_buf_t *src, size_t width);
// One VEGA TLV from data appended to out as BER-TLV hex; 0 (nothing taken)
// when it is not all there. *value_pos / *value_len: where its value's hex
// starts in out, and its length in hex digits.
int JD_vega_read_next_tlv_buf(J_parser_t *data, std::string *out, size_t *value_pos,
                              size_t *value_len);
// The same as a new string (free() it), or NULL.
char *JD_vega_read_next_tlv_strdup(J_parser_t *data, size_t *value_pos, size_t *value_len);
// BER-TLV hex text to VEGA TLV appended to out; 1 or 0. label: DEBUG log of
// each tag when not NULL.
int JD_vega_convert_tlv_from_std(JD_dev_t *dev, J_buf_t *out, const char *text, const char *label);

// ---------------------------------------------------------------------------
// Steps the flows share.

constexpr int64_t JD_TCPX_REQUEST_MS = 5000;

// A basic reply as a step reads it. The data is wiped with the record.
struct JD_tcpx_reply {
    std::string id;
    uint8_t status = 0;
    std::string data;
    JD_tcpx_reply() = default;
    JD_tcpx_reply(const JD_tcpx_reply &) = delete;
    JD_tcpx_reply &operator=(const JD_tcpx_reply &) = delete;
    ~JD_tcpx_reply() { J_wipe(data.data(), data.size()); }
};
// Sends `id`.data and starts the operation timer (left running when it
// runs); J_SM_NEXT.
int JD_tcpx_step_request(JD_dev_t *dev, const char *id, const std::string &data, int64_t ms);
// The next basic reply: J_SM_NEXT with *reply filled and the operation
// timer stopped, J_SM_WAIT while nothing came, J_SM_ERROR after a refusal
// (error set, timer stopped). The terminal answers a request with its own
// id, so while a request sent by JD_tcpx_step_request waits, a reply with
// another id (or a VEGA sync reply, or a card reply) can only be a late
// answer to something earlier: it is logged and dropped, never taken for
// this request's answer.
// keep_timer: the operation timer goes on running (a prompt shown again
// keeps its time); the step stops it itself when it is done.
int JD_tcpx_step_reply(JD_dev_t *dev, const char *operation, JD_tcpx_reply *reply,
                       bool keep_timer = false);
// The same for a request whose answer is its own id and status '0':
// J_SM_NEXT with *reply filled (when given); any other reply is
// DEVICE_ERROR with the failure text.
int JD_tcpx_step_reply_ok(JD_dev_t *dev, const char *operation, const char *want,
                          const char *failure, JD_tcpx_reply *reply = nullptr);
// The next card reply, the same way: basic replies due to earlier requests
// and repeats are dropped, VEGA traffic kept for the VEGA readers.
int JD_tcpx_step_card_reply(JD_dev_t *dev, const char *operation, uint8_t *command,
                            uint8_t *status);
// Sends an F0 card command whose answer is the card reply of `answer`
// (the reader head that reports), and notes that answer as due.
void JD_tcpx_card_request(JD_dev_t *dev, uint8_t command, uint8_t sub, uint8_t answer);
// The same as a step's request: stale replies dropped first, the answer
// awaited by JD_tcpx_step_card_reply, the operation timer started.
int JD_tcpx_step_card_request(JD_dev_t *dev, uint8_t command, uint8_t sub, uint8_t answer,
                              int64_t ms);
// Notes a reply as due (key as in JD_tcpx_data::owed), or as come: true
// when it was due.
void JD_tcpx_owe(JD_dev_t *dev, const std::string &key);
// The reply `key` is what the step waits for now (and is due), answering
// `request` (the request as sent, to tell a repeat from a new answer).
void JD_tcpx_await(JD_dev_t *dev, const std::string &key, const std::string &request);
// The next reply a step takes (late and repeated ones are passed over;
// VEGA EMV packets and ACKs go to the async queue): J_SM_NEXT with *out
// (destroy it) and *info, J_SM_WAIT while nothing came, J_SM_ERROR after a
// refusal. The operation timer is stopped on a reply unless keep_timer,
// and on a refusal.
int JD_tcpx_next_reply(JD_dev_t *dev, const char *operation, bool keep_timer,
                       JD_tcpx_msg_info_t *info, J_parser_t **out);
// For the VEGA readers: true when a terminal reply (or sync reply) they
// read is one to pass over, due to an earlier request or a repeat of one
// taken; the caller drops it and reads on.
bool JD_tcpx_pass_over(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p);
// The same for a step that awaits a reply it reads itself (the key given
// to JD_tcpx_await): late replies and repeats are passed over, the awaited
// one and replies nothing is due for are the step's.
bool JD_tcpx_pass_over_awaiting(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p);
// True for a copy of a reply already taken or passed over (a doubled frame,
// a resend after a lost ACK) while no reply with its key is due: nothing
// the terminal was asked for. even_if_due: also when one is due (for a
// reply that cannot be the one due, whatever its key).
bool JD_tcpx_is_copy(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p,
                     bool even_if_due = false);
// A step that reads replies itself took this one: no longer due, and a
// repeat of it is passed over from now on.
void JD_tcpx_taken(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p);
bool JD_tcpx_settle(JD_dev_t *dev, const std::string &key);
std::string JD_tcpx_reply_key(const JD_tcpx_msg_info_t &info);
// Drops the terminal's replies already received and not yet read: none of
// them can answer a request not yet sent. VEGA traffic stays (it has its
// own ids and is judged by the VEGA readers). `all` also forgets every
// reply still due, and keeps the replies taken only as loose ones: a new
// operation starts, and a copy of an earlier operation's reply may still
// come.
void JD_tcpx_drop_stale(JD_dev_t *dev, const char *before, bool all);
// "00%1X0" or "A0%1X0" with 4, and a four-line block of text: the `58` request.
std::string JD_tcpx_prompt_request(bool wait_key, const char *text);

// Machines (tcpx_flow_* units).
J_state_machine_t *JD_tcpx_flow_open(void);
J_state_machine_t *JD_tcpx_flow_open_reboot(void);
J_state_machine_t *JD_tcpx_flow_session_open(void);
J_state_machine_t *JD_tcpx_flow_session_close(void);
J_state_machine_t *JD_tcpx_flow_reboot(void);
J_state_machine_t *JD_tcpx_flow_close(void);
J_state_machine_t *JD_tcpx_flow_set_datetime(void);
J_state_machine_t *JD_tcpx_flow_get_loadid(void);
J_state_machine_t *JD_tcpx_flow_save_loadid(void);
J_state_machine_t *JD_tcpx_flow_cancel_input(void);
J_state_machine_t *JD_tcpx_flow_cancel_input_noerr(void);
J_state_machine_t *JD_tcpx_flow_cancel_insert(void);
J_state_machine_t *JD_tcpx_flow_cancel_swipe_insert(void);
J_state_machine_t *JD_tcpx_flow_display_message(void);
J_state_machine_t *JD_tcpx_flow_clear_screen(void);
J_state_machine_t *JD_tcpx_flow_display_image(void);
J_state_machine_t *JD_tcpx_flow_confirm(void);
J_state_machine_t *JD_tcpx_flow_menu(void);
J_state_machine_t *JD_tcpx_flow_cardclass(void);
J_state_machine_t *JD_tcpx_flow_pin(void);
J_state_machine_t *JD_tcpx_flow_remove_card(void);
J_state_machine_t *JD_tcpx_flow_load(void);
J_state_machine_t *JD_tcpx_flow_payment_start(void);
J_state_machine_t *JD_tcpx_flow_payment_begin(void);
J_state_machine_t *JD_tcpx_flow_emv_contact_start(void);
J_state_machine_t *JD_tcpx_flow_emv_continue(void);
J_state_machine_t *JD_tcpx_flow_emv_complete(void);
J_state_machine_t *JD_tcpx_flow_emv_cancel(void);
// VEGA's init-data image from the device's load data; empty, with the
// reason in *error, when a value does not fit its field.
J_bytes JD_tcpx_init_data(JD_dev_t *dev, std::string *error);

namespace tcpx {
using jd::dev_of;
using jd::go;
using jd::id;
}  // namespace tcpx
