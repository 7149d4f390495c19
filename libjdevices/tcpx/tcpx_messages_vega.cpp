// The VEGA packet link: sync commands, EMV packets with their own sequence
// ids, the driver's ACKs and its unlimited resends, repeats and
// out-of-order ACKs, the async queue, the VEGA TLV converters and the amount
// reply.
//
// VEGA numbers its EMV packets itself and resends one until the driver ACKs
// it, so a packet may come twice; the driver ACKs every copy and delivers
// one. VEGA's ACKs of the driver's packets may come twice too: one for the
// id before the expected one is a repeat and ignored. EMV packets and ACKs
// that come while a flow reads something else are kept in the async queue,
// in arrival order, for the next VEGA read.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jstdlib/text.h"
#include "jtlv/tlv.h"
#include "tcpx/tcpx_internal.h"

namespace {

// Written into outgoing packets and required at byte 5 of the EMV packets and long ACKs that come
// in.
constexpr uint8_t kVegaVersion = 1;
constexpr size_t kNameLen = 12;
// Type, sequence id, status and version take a byte each and the two names 12 each: 4 + 24 = 28.
constexpr size_t kLongHeader = 28;  // after the length: type .. receiver
// Command, reason and a two-byte data length are added to the 28. With the packet length in front,
// data starts at byte 34.
constexpr size_t kEmvHeader = 32;   // after the length: up to the data length
const char kSender[] = "QUILVAR";
const char kReceiver[] = "VEGA";

struct ScodeName {
    int code;
    const char *name;
};
// The codes have gaps, so the table is searched by code and not indexed; 4, for one, has no entry
// and reads as unknown.
const ScodeName kScodes[] = {
    {0, "EMV_INIT"},
    {1, "EMV_INQUIRE_EMV"},
    {2, "EMV_START"},
    {3, "EMV_SELECT_APPLICATION"},
    {5, "EMV_SELECT_LANGUAGE"},
    {6, "EMV_GET_AMOUNT"},
    {7, "EMV_CONFIRM"},
    {8, "EMV_GET_ONLINE_PIN"},
    {9, "EMV_RELEASE_SSA"},
    {10, "EMV_GET_PREVIOUS_AMOUNT"},
    {14, "EMV_GO_ONLINE"},
    {15, "EMV_AS_REQUESTED"},
    {17, "EMV_STOP_TRANSACTION"},
    {18, "EMV_CALL_BACK"},
    {19, "EMV_GET_VERSIONS"},
    {20, "EMV_PASS_ICC_CVM_LIST"},
    {21, "EMV_UPDATE_DATA_ITEM"},
    {23, "EMV_DO_PROPRIETARY_CVM"},
    {24, "EMV_PREPARE_CONTACTLESS"},
    {25, "EMV_START_CONTACTLESS"},
    {27, "EMV_GET_INITDATA_SHA1"},
    {29, "EMV_CLESS_PROCESS_SCRIPTS"},
    {30, "EMV_INIT_PAYWAVE_DRL"},
    {31, "EMV_CLESS_DATA_EXCHANGE"},
    {32, "EMV_MOBILE_PHONE_MESSAGE"},
    {33, "EMV_LOG_FILE"},
    {34, "EMV_INIT_PAYPASS3_PARAM"},
    {255, "EMV_SERVICE_NONE"},
};

// The index is the status number itself, so entries must keep their places.
const char *const kAckStatus[] = {
    "accepted",
    "communications with EMV app failed",
    "EMV app not found",
    "no open session found (session table failure)",
    "unknown message version",
    "ACK error, packet out of sequence or ACK packet received with wrong seq ID",
    "incoming packet out of sequence",
};

void put_name(J_bytes &out, const char *name) {
    // A name fills its 12-byte field with zeros behind it: "VEGA" gives four letters and eight
    // zeros. A longer name would be cut, and one of exactly 12 has no zero at its end.
    size_t n = strlen(name);
    for (size_t i = 0; i < kNameLen; i++) out.push_back(i < n ? (unsigned char)name[i] : 0);
}

// High byte first, as packet lengths are sent. The data length inside an EMV packet runs the other
// way and is written separately in JD_vega_send_emv.
void put_be16(J_bytes &out, size_t v) {
    out.push_back((unsigned char)(v >> 8));
    out.push_back((unsigned char)v);
}

void stop_resend(JD_tcpx_data_t *td) {
    if (td->resend_timer)
        J_event_timer_stop(td->resend_timer);
}

// A missing timer counts as not running, so the caller does not wait on something that can never
// expire.
bool resend_running(JD_tcpx_data_t *td) {
    return td->resend_timer && J_event_timer_get_status(td->resend_timer) == J_TIMER_RUNNING;
}

// The flows hand the link the state to go on with as an id (or J_SM_NO_ID
// for none), not as an enum value: so not the core's go.
int next_is(uint64_t *next_out, uint64_t next) {
    if (next_out)
        *next_out = next;
    return J_SM_NEXT;
}

J_parser_t *refuse(JD_dev_t *dev, int *ok, bool *answered, const char *operation, const char *cls,
                   const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// Besides formatting the reason, this sets *answered, which makes the reader stop at the refusal
// instead of going on to the next frame. Reasons are cut at 255 characters.
J_parser_t *refuse(JD_dev_t *dev, int *ok, bool *answered, const char *operation, const char *cls,
                   const char *fmt, ...) {
    char reason[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    *answered = true;
    return JD_tcpx_refuse(dev, ok, operation, cls, reason);
}

J_parser_t *parser_of(const unsigned char *b, size_t len) {
    return JD_tcpx_parser_of(b, len);
}

// An ACK of a packet already acknowledged: VEGA's or the line's copy of
// it can come after the ACKs of the next few packets (a doubled frame kept
// in the async queue while a prompt was up), never after many.
constexpr uint8_t kAckCopiesBehind = 4;
// The difference is taken in eight bits, so it holds across the wrap. With 1 expected, an ACK for
// 254 is 3 behind and old, one for 1 is 0 behind and the awaited one, and one for 2 counts as 255
// behind and is out of order.
bool is_old_ack(const JD_tcpx_data_t *td, uint8_t seq) {
    uint8_t behind = (uint8_t)(td->in_seq_id - seq);
    return behind >= 1 && behind <= kAckCopiesBehind;
}

// The same for VEGA's packets: one a few behind the newest is a copy (VEGA
// numbers each new packet one up).
bool is_old_packet(uint8_t newest, uint8_t seq) {
    uint8_t behind = (uint8_t)(newest - seq);
    return behind >= 1 && behind <= kAckCopiesBehind;
}

// Judges a message when it leaves the queue, since the ids may have moved while it waited. Packets
// are measured against the last one delivered, not against out_seq_id, which already covers
// packets still waiting in the queue.
bool is_repeat_of_last(const JD_tcpx_data_t *td, const JD_tcpx_msg_info_t &info) {
    if (info.kind == JD_TCPX_MSG_VEGA_ACK)
        return is_old_ack(td, info.seq_id);
    return td->delivered_valid && (info.seq_id == td->delivered_seq_id ||
                                   is_old_packet(td->delivered_seq_id, info.seq_id));
}

// out_seq_id moves when a packet is acknowledged, delivered_seq_id here, when a reader gets it.
// ACKs need no such note because in_seq_id serves for them.
void note_delivered(JD_tcpx_data_t *td, const JD_tcpx_msg_info_t &info) {
    if (info.kind == JD_TCPX_MSG_VEGA_EMV) {
        td->delivered_seq_id = info.seq_id;
        td->delivered_valid = true;
    }
}

// BER length of a VEGA TLV value in hex. Lengths of 0x80 and up use one
// length byte per 255 of length plus one; VEGA's peers read that form.
bool ber_length_hex(size_t n, std::string *out) {
    char hex[8];
    if (n < 0x80) {
        snprintf(hex, sizeof hex, "%02zX", n);
        *out += hex;
        return true;
    }
    // A length of 300 takes 300 / 255 + 1 = 2 bytes and gives 82012C. 255 also takes two and gives
    // 8200FF.
    size_t bytes = n / 255 + 1;
    // 0x80 plus the count must fit into one byte, which allows 127 at most; 32385 is the first
    // length refused.
    if (bytes > 127)
        return false;
    snprintf(hex, sizeof hex, "%02zX", 0x80 + bytes);
    *out += hex;
    for (size_t i = bytes; i-- > 0;) {
        // Shifting by the full width of size_t or more is undefined in C++, so the places above it
        // are written as zeros.
        snprintf(hex, sizeof hex, "%02X", i < sizeof(size_t) ? (unsigned)(n >> (8 * i)) & 0xFF : 0);
        *out += hex;
    }
    return true;
}

// The next message for a VEGA reader (defer 0): a terminal reply due to an
// earlier request, or a repeat, has nothing to say to VEGA's step.
// A basic or card reply is the terminal's, never VEGA's: whatever request
// it answers (an earlier one, or one this operation did not send), it
// says nothing to a step that waits for VEGA.
J_parser_t *read_vega(JD_dev_t *dev, JD_tcpx_msg_info_t *info, int *ok, const char *operation) {
    for (;;) {
        J_parser_t *p = JD_tcpx_get_any_message(dev, info, ok, operation, 0);
        if (!p)
            return p;
        bool terminal = info->kind == JD_TCPX_MSG_BASIC || info->kind == JD_TCPX_MSG_CARD;
        // JD_tcpx_pass_over is asked first even for terminal replies, because it also settles what
        // was owed. EMV packets and ACKs have no key and come straight through to the caller.
        if (!JD_tcpx_pass_over(dev, *info, p) && !terminal)
            return p;
        if (terminal)
            JD_dev_log(dev, JD_LOG_INFO, "Dropped terminal reply (%s) while waiting for VEGA",
                       JD_tcpx_reply_key(*info).c_str());
        J_parser_destroy(p);
    }
}

}  // namespace

const char *JD_vega_scode_to_str(int code) {
    for (const ScodeName &s : kScodes)
        if (s.code == code)
            return s.name;
    return "<unknown scode>";
}

const char *JD_vega_ack_status_to_str(int status) {
    if (status >= 0 && status < (int)(sizeof kAckStatus / sizeof kAckStatus[0]))
        return kAckStatus[status];
    return "unknown error";
}

// --- reading ---------------------------------------------------------------------------------

J_parser_t *JD_vega_parse(JD_dev_t *dev, const unsigned char *b, size_t len,
                          JD_tcpx_msg_info_t *info, int *ok, const char *operation, int defer,
                          bool *answered) {
    // Null with *answered false and *ok untouched sends the reader on to the next frame; repeats
    // and deferred messages end that way. A refusal or a delivered message sets *answered.
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    *answered = false;
    if (!td)
        return refuse(dev, ok, answered, operation, "vega", "not a TCPX device");
    // The length must match exactly. Together with the next test, 00 02 and two further bytes is
    // the shortest packet let through, which makes the type and sequence id readable.
    if (len < 2 || ((size_t)b[0] << 8 | b[1]) != len - 2)
        return refuse(dev, ok, answered, operation, "vega", "invalid length or truncated message");
    size_t plen = len - 2;
    if (plen < 2)
        return refuse(dev, ok, answered, operation, "vega", "message missing required fields");
    uint8_t type = b[2];
    info->seq_id = b[3];
    const char *cls;
    if (type == JD_VEGA_EMV) {
        info->kind = JD_TCPX_MSG_VEGA_EMV;
        cls = "vega_async";
        // Tested before the ACK goes out, so an oversized packet is refused without being
        // acknowledged.
        if (plen > kEmvHeader + JD_VEGA_MAX_DATA)
            return refuse(dev, ok, answered, operation, cls,
                          "message from device contains more than 498 bytes, can't process "
                          "(multi-messaging not supported yet)");
    } else if (type == JD_VEGA_ACK_SHORT || type == JD_VEGA_ACK_LONG) {
        info->kind = JD_TCPX_MSG_VEGA_ACK;
        info->command = type;
        cls = "vega_ack";
    } else {
        // A sync reply: the command it answers, then its status.
        info->kind = JD_TCPX_MSG_VEGA_SYNC;
        info->command = type;
        info->status = b[3];
        *answered = true;
        // Sync replies have no sequence check and are never queued, whatever defer says.
        return parser_of(b + 4, len - 4);
    }

    if (info->kind == JD_TCPX_MSG_VEGA_EMV) {
        // The copy is acknowledged again because VEGA resends until it gets an ACK, but its
        // content is not handed on a second time.
        if (td->out_seq_valid && info->seq_id == td->out_seq_id) {
            JD_dev_log(dev, JD_LOG_INFO,
                       "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring",
                       td->out_seq_id);
            JD_vega_send_ack(dev);
            return nullptr;
        }
        if (td->out_seq_valid && is_old_packet(td->out_seq_id, info->seq_id)) {
            // A copy of a packet a few back: acknowledged under its own id.
            JD_dev_log(dev, JD_LOG_INFO,
                       "Received DUPLICATE EMV (seq_id == %d, out_seq_id == %d), ACK'ing and "
                       "ignoring",
                       info->seq_id, td->out_seq_id);
            uint8_t newest = td->out_seq_id;
            // JD_vega_send_ack takes the id from out_seq_id, so the field is borrowed for the call
            // and put back. Left at the older id, it would make a repeat of the newest packet look
            // new.
            td->out_seq_id = info->seq_id;
            JD_vega_send_ack(dev);
            td->out_seq_id = newest;
            return nullptr;
        }
        // An id that is neither the newest nor up to four behind it is taken as new, gaps
        // included. The ACK goes out at once, so VEGA can stop resending even if the packet then
        // waits in the queue.
        td->out_seq_id = info->seq_id;
        td->out_seq_valid = true;
        JD_vega_send_ack(dev);
    } else {
        if (is_old_ack(td, info->seq_id)) {
            JD_dev_log(dev, JD_LOG_INFO, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring",
                       td->in_seq_id);
            return nullptr;
        }
        // An ACK has to name the packet now outstanding. in_seq_id is not moved here, since the
        // ACK may just be queued; JD_vega_receive_ack moves it when the flow reads the ACK.
        if (info->seq_id != td->in_seq_id)
            return refuse(dev, ok, answered, operation, cls,
                          "received ACK out-of-order, expected %d but got %d", td->in_seq_id,
                          info->seq_id);
    }

    // What follows a short ACK's sequence id starts at byte 4. The long forms move this behind
    // their header, to byte 30.
    size_t pos = 4;
    if (type == JD_VEGA_EMV || type == JD_VEGA_ACK_LONG) {
        if (plen <= 25 || len < 2 + kLongHeader)
            return refuse(dev, ok, answered, operation, cls, "message missing required fields");
        info->status = b[4];
        if (b[5] != kVegaVersion)
            return refuse(dev, ok, answered, operation, cls, "unrecognized message version");
        pos = 2 + kLongHeader;
    }
    if (type == JD_VEGA_EMV) {
        // A closed session is no error, and it gets a flag of its own because info->status is
        // overwritten with the reason byte below.
        if (info->status == JD_VEGA_STATUS_SESSION_CLOSED) {
            JD_dev_log(dev, JD_LOG_INFO, "VEGA has closed the EMV session");
            info->session_closed = 1;
        } else if (info->status != 0) {
            return refuse(dev, ok, answered, operation, cls,
                          "non-zero status in EMV response message (%d)", info->status);
        }
        if (len - pos < 4)
            return refuse(dev, ok, answered, operation, cls, "emv command header missing");
        info->command = b[pos];
        info->status = b[pos + 1];
        // Low byte first, unlike the packet length: 2C 01 states 300. It must account for exactly
        // the bytes that are left.
        size_t dlen = (size_t)b[pos + 2] | (size_t)b[pos + 3] << 8;
        pos += 4;
        if (dlen != len - pos)
            return refuse(dev, ok, answered, operation, cls,
                          "truncated EMV packet, or bad length field");
    }

    bool is_emv = info->kind == JD_TCPX_MSG_VEGA_EMV;
    // A VEGA reader also goes through the queue when something is waiting there, so that this
    // message cannot overtake an older one.
    if (defer || !td->async_queue.empty()) {
        const JD_tcpx_queued *newest = td->async_queue.empty() ? nullptr : &td->async_queue.back();
        // A repeat of the newest entry is the same message twice; an ACK and
        // a packet with the same number are two different things.
        if (newest && newest->info.kind == info->kind && newest->info.seq_id == info->seq_id) {
            JD_dev_log(dev, JD_LOG_INFO, "Dropped DUPLICATE EMV message from queue (seq_id == %d)",
                       info->seq_id);
        } else {
            if (is_emv)
                JD_dev_log(dev, JD_LOG_INFO, "Queueing EMV request (out_seq_id == %d)",
                           td->out_seq_id);
            else
                JD_dev_log(dev, JD_LOG_INFO, "Queueing EMV ACK (in_seq_id == %d)", td->in_seq_id);
            JD_tcpx_queued q;
            q.info = *info;
            // The queue owns this parser until JD_vega_take_queued hands it to a reader or
            // JD_tcpx_clear_async_queue destroys it.
            q.data = parser_of(b + pos, len - pos);
            td->async_queue.push_back(q);
        }
        if (defer)
            return nullptr;
        // This is the oldest message, not necessarily the one just queued, and *info is
        // overwritten to describe it. If the queue held nothing but repeats, null with *answered
        // false lets the reader go on.
        J_parser_t *head = JD_vega_take_queued(dev, info);
        *answered = head != nullptr;
        return head;
    }
    if (is_emv)
        JD_dev_log(dev, JD_LOG_INFO, "Receiving EMV request directly (out_seq_id == %d)",
                   td->out_seq_id);
    else
        JD_dev_log(dev, JD_LOG_INFO, "Receiving EMV ACK directly (in_seq_id == %d)", td->in_seq_id);
    // Noted for direct delivery too, so that a copy that reaches the queue later is recognised
    // when it is taken out.
    note_delivered(td, *info);
    *answered = true;
    return parser_of(b + pos, len - pos);
}

J_parser_t *JD_vega_take_queued(JD_dev_t *dev, JD_tcpx_msg_info_t *info) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    while (td && !td->async_queue.empty()) {
        JD_tcpx_queued q = td->async_queue.front();
        td->async_queue.pop_front();
        // The test on queueing looks at the newest entry alone. An ACK queued twice with a packet
        // between passes it both times; its second copy turns old once the first has been received
        // and in_seq_id has moved on.
        if (is_repeat_of_last(td, q.info)) {
            if (q.info.kind == JD_TCPX_MSG_VEGA_ACK)
                JD_dev_log(dev, JD_LOG_INFO, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)",
                           td->in_seq_id);
            else
                JD_dev_log(dev, JD_LOG_INFO,
                           "Ignoring queued DUPLICATE EMV request (out_seq_id == %d)",
                           td->out_seq_id);
            J_parser_destroy(q.data);
            continue;
        }
        *info = q.info;
        info->from_queue = 1;
        note_delivered(td, q.info);
        return q.data;
    }
    return nullptr;
}

void JD_tcpx_clear_async_queue(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    // The queue owns these parsers, so they are destroyed before their entries go.
    for (JD_tcpx_queued &q : td->async_queue) J_parser_destroy(q.data);
    td->async_queue.clear();
}

void JD_vega_session_opened(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    // A new session starts the driver's numbering at 0. For VEGA's packets the valid flags are
    // cleared, so the first one counts as new whatever its id; compared with an id of the last
    // session it could pass for a copy.
    td->in_seq_id = 0;
    td->out_seq_valid = false;
    td->delivered_valid = false;
    JD_tcpx_clear_async_queue(dev);
}

// --- sending ------------------------------------------------------------------------------------

int JD_vega_send_emv(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                     uint8_t reason, const void *data, size_t len, uint64_t resend_ms) {
    // The packet carries in_seq_id, which stays until JD_vega_receive_ack or JD_vega_late_ack
    // counts its ACK. A second command sent before that would go out under the same id.
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "send EMV command: not a TCPX device");
        return J_SM_ERROR;
    }
    if (len > JD_VEGA_MAX_DATA) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "too much data in send command (%llu bytes), max is 498",
                          (unsigned long long)len);
        return J_SM_ERROR;
    }
    JD_dev_log(dev, JD_LOG_INFO, "Send EMV command (in_seq_id == %d)", td->in_seq_id);
    // What is still queued came before this command. It is destroyed so that the next VEGA read
    // cannot take it for the response.
    if (!td->async_queue.empty()) {
        JD_dev_log(dev, JD_LOG_WARN,
                   "Unexpected async messages remain in queue, flushed %d messages before send",
                   (int)td->async_queue.size());
        JD_tcpx_clear_async_queue(dev);
    }
    J_bytes p;
    // The length leaves out its own two bytes: 9 bytes of data give 9 + 32 = 41, sent as 00 29.
    put_be16(p, len + kEmvHeader);
    p.push_back(JD_VEGA_EMV);
    p.push_back(td->in_seq_id);
    p.push_back(0);
    p.push_back(kVegaVersion);
    put_name(p, kSender);
    put_name(p, kReceiver);
    p.push_back(scode);
    p.push_back(reason);
    // The data length goes low byte first, so the same 9 bytes are stated as 09 00.
    p.push_back((unsigned char)len);
    p.push_back((unsigned char)(len >> 8));
    if (data && len)
        J_bytes_append(p, data, len);
    // This also stores the packet in last_emv, so there is something to repeat by the time the
    // resend timer started below runs out.
    JD_tcpx_add_message(dev, "F1", p.data(), p.size());
    td->resend_interval = resend_ms ? resend_ms : JD_VEGA_DEFAULT_RESEND_MS;
    if (td->resend_timer)
        J_event_timer_start(td->resend_timer, (int64_t)td->resend_interval);
    // The resends go on until VEGA's ACK: a VEGA that never acknowledges
    // is ended by the operation's timer, which is running from here on (a
    // timer already running is left as it is).
    JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    return next_is(next_out, next);
}

int JD_vega_send_emv_buf(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const J_buf_t *buf, uint64_t resend_ms) {
    return JD_vega_send_emv(dev, next, next_out, scode, reason, buf ? J_buf_data(buf) : nullptr,
                            buf ? J_buf_len(buf) : 0, resend_ms);
}

int JD_vega_send_emv_str(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const char *text, uint64_t resend_ms) {
    return JD_vega_send_emv(dev, next, next_out, scode, reason, text, text ? strlen(text) : 0,
                            resend_ms);
}

int JD_vega_send_emv_hex(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t scode,
                         uint8_t reason, const char *hex, uint64_t resend_ms) {
    std::vector<unsigned char> bytes;
    if (!J_hex_decode(hex ? hex : "", &bytes)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "send EMV command: data is not hex text");
        return J_SM_ERROR;
    }
    int rc =
        JD_vega_send_emv(dev, next, next_out, scode, reason, bytes.data(), bytes.size(), resend_ms);
    // The decoded bytes are a copy made here, so they are wiped whether the send worked or not.
    J_wipe(bytes.data(), bytes.size());
    return rc;
}

void JD_vega_send_ack(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    JD_dev_log(dev, JD_LOG_INFO, "Send EMV ACK (out_seq_id == %d)", td->out_seq_id);
    // The length 2, the type and the id to acknowledge. The id comes from out_seq_id, so a caller
    // sets that field to the packet it means before calling.
    const unsigned char ack[4] = {0, 2, JD_VEGA_ACK_SHORT, td->out_seq_id};
    JD_tcpx_add_message(dev, "F1", ack, sizeof ack);
}

// One step of the wait, run again as long as it returns J_SM_WAIT. Resending happens in here: when
// no message has come and the resend timer is no longer running, the packet is written again and
// the timer restarted.
int JD_vega_receive_ack(JD_dev_t *dev, uint64_t next, uint64_t *next_out, const char *operation) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return J_SM_ERROR;
    JD_tcpx_msg_info_t info;
    int ok = 1;
    J_parser_t *p = read_vega(dev, &info, &ok, operation);
    if (!ok)
        return J_SM_ERROR;
    if (!p) {
        if (resend_running(td))
            return J_SM_WAIT;
        JD_dev_log(dev, JD_LOG_INFO, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)",
                   td->in_seq_id);
        // in_seq_id has not moved since the packet was built, so an ACK of either copy is the
        // expected one.
        if (!td->last_emv.empty())
            JD_messaging_fan_write_direct(dev, td->last_emv.data(), td->last_emv.size());
        if (td->resend_timer)
            J_event_timer_start(td->resend_timer, (int64_t)td->resend_interval);
        return J_SM_WAIT;
    }
    J_parser_destroy(p);
    if (info.kind != JD_TCPX_MSG_VEGA_ACK) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                          operation);
        return J_SM_ERROR;
    }
    // Stopped before the status is looked at, so a packet that VEGA turned down is not sent again
    // either.
    stop_resend(td);
    // The short ACK has no status field, so a failure can be reported by the long form alone.
    // Status 2, for example, reads "EMV app not found".
    if (info.command == JD_VEGA_ACK_LONG && info.status != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s ack failed (vega): %s (0x%02X)",
                          operation, JD_vega_ack_status_to_str(info.status), info.status);
        return J_SM_ERROR;
    }
    // The eight-bit id goes from 255 to 0, which is_old_ack allows for. Another copy of this ACK
    // is now one behind and is ignored.
    td->in_seq_id++;
    return next_is(next_out, next);
}

// Counts an ACK that was met outside JD_vega_receive_ack, without looking at its status. It must
// be called once per such ACK: a second call would put the expected id one too far, and the next
// ACK would seem old.
void JD_vega_late_ack(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    JD_dev_log(dev, JD_LOG_INFO, "Passing over late EMV ACK (in_seq_id == %d)", td->in_seq_id);
    stop_resend(td);
    td->in_seq_id++;
}

int JD_vega_receive_emv(JD_dev_t *dev, uint64_t next, uint64_t *next_out, const char *operation,
                        uint8_t *scode, uint8_t *reason, J_parser_t **data, int *session_closed) {
    if (data)
        *data = nullptr;
    JD_tcpx_msg_info_t info;
    int ok = 1;
    J_parser_t *p = read_vega(dev, &info, &ok, operation);
    if (!ok)
        return J_SM_ERROR;
    if (!p)
        return J_SM_WAIT;
    if (info.kind != JD_TCPX_MSG_VEGA_EMV) {
        J_parser_destroy(p);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                          operation);
        return J_SM_ERROR;
    }
    if (scode)
        *scode = info.command;
    if (reason)
        *reason = info.status;
    if (session_closed)
        *session_closed = info.session_closed;
    // A parser is handed over, and then owned by the caller, only if the packet has data.
    // Otherwise *data stays null with a normal return code, so null there is no sign of failure.
    if (data && J_parser_len(p) > 0)
        *data = p;
    else
        J_parser_destroy(p);
    return next_is(next_out, next);
}

int JD_vega_send_sync_message(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t command) {
    J_bytes p;
    // 27 counts the command, a zero, the version and two names of 12. A sync command has no
    // sequence id and does not start the resend timer.
    put_be16(p, 27);
    p.push_back(command);
    p.push_back(0);
    p.push_back(kVegaVersion);
    put_name(p, kSender);
    put_name(p, kReceiver);
    JD_tcpx_drop_stale(dev, "VEGA sync command", false);
    JD_tcpx_add_message(dev, "F1", p.data(), p.size());
    // The reply is expected under the command's own number, so one key serves as request and
    // answer: command 5 gives "F1/sync/5".
    std::string key = "F1/sync/" + std::to_string(command);
    JD_tcpx_await(dev, key, key);
    JD_tcpx_arm_timer(dev, JD_VEGA_SYNC_TIMEOUT_MS);
    return next_is(next_out, next);
}

int JD_vega_receive_sync_response(JD_dev_t *dev, uint64_t next, uint64_t *next_out, uint8_t command,
                                  const char *operation, uint8_t *status) {
    // Replaced only when the matching reply has come, so after a wait or an error *status is still
    // 1.
    if (status)
        *status = 1;
    JD_tcpx_msg_info_t info;
    J_parser_t *p = nullptr;
    // A terminal reply due to an earlier request (a cancel's, say) is
    // passed over: VEGA's answer is still to come.
    int rc = JD_tcpx_next_reply(dev, operation, false, &info, &p);
    if (rc != J_SM_NEXT)
        return rc;
    J_parser_destroy(p);
    if (info.kind != JD_TCPX_MSG_VEGA_SYNC) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                          operation);
        return J_SM_ERROR;
    }
    // JD_tcpx_next_reply also hands on a sync reply that was neither awaited nor owed, so the
    // number is checked once more.
    if (info.command != command) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: command ID mismatch", operation);
        return J_SM_ERROR;
    }
    if (status)
        *status = info.status;
    return next_is(next_out, next);
}

int JD_vega_send_amount(JD_dev_t *dev, uint64_t next, uint64_t *next_out) {
    // A missing device or parameter set counts as reason 0 and fails the test below. That is why
    // dev->params needs no further check after it.
    uint64_t reason = dev && dev->params ? dev->params->get_uint(JD_TCPX_KEY_VEGA_REASON) : 0;
    if (reason != 0xFF) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                          (unsigned)reason);
        return J_SM_ERROR;
    }
    uint64_t amount = dev->params->get_uint(JD_TCPX_KEY_AMOUNT);
    // VEGA refuses an amount of zero; the card is asked for a token amount.
    if (amount == 0)
        amount = 123;
    char text[24];
    // A 64-bit number has at most 20 digits, so it fits with its end. Amount 1050 gives the data
    // 04 00 31 30 35 30 01 00 30: the digit count low byte first, the digits and three fixed
    // bytes.
    int n = snprintf(text, sizeof text, "%" PRIu64, amount);
    J_bytes d;
    d.push_back((unsigned char)n);
    d.push_back((unsigned char)(n >> 8));
    J_bytes_append(d, text, (size_t)n);
    d.push_back(1);
    d.push_back(0);
    d.push_back('0');
    return JD_vega_send_emv(dev, next, next_out, JD_VEGA_SC_GET_AMOUNT, 1, d.data(), d.size(), 0);
}

bool JD_vega_is_interac(JD_dev_t *dev) {
    const char *aid = dev && dev->params ? dev->params->get_str(JD_TCPX_KEY_AID) : nullptr;
    // Ten hex digits are the first five bytes of the AID, so longer AIDs that begin with them
    // match too. Upper or lower case makes no difference, and a missing AID gives false.
    return aid && strncasecmp(aid, "A000000277", 10) == 0;
}

// --- TLV -------------------------------------------------------------------------------------

int JD_vega_write_tlv(J_buf_t *buf, uint16_t tag, const void *data, size_t len, size_t width) {
    // Refused before anything is appended, so the buffer is unchanged when 0 comes back. Data
    // longer than width is refused, not cut.
    if (!buf || len >= 0x10000 || (width && len > width) || width >= 0x10000)
        return 0;
    // A nonzero width is the length stated, and zeros fill up behind the data. Tag 9F02 with three
    // bytes and width 6 gives 9F 02 00 06, the three bytes and three zeros.
    size_t stated = width ? width : len;
    unsigned char head[4] = {(unsigned char)(tag >> 8), (unsigned char)tag,
                             (unsigned char)(stated >> 8), (unsigned char)stated};
    J_buf_append(buf, head, sizeof head);
    if (data && len)
        J_buf_append(buf, data, len);
    for (size_t i = len; i < stated; i++) J_buf_append_byte(buf, 0);
    return 1;
}

int JD_vega_write_tlv_merge(J_buf_t *buf, uint16_t tag, J_buf_t *src, size_t width) {
    int rc = JD_vega_write_tlv(buf, tag, src ? J_buf_data(src) : nullptr, src ? J_buf_len(src) : 0,
                               width);
    // src is used up even when the entry was refused, so the caller must not touch it afterwards.
    J_buf_destroy(src);
    return rc;
}

// Turns the next VEGA entry into standard TLV hex text at the end of *out: 00 9A 00 03 26 01 15
// becomes 9A03260115. Further calls take the entries behind it.
int JD_vega_read_next_tlv_buf(J_parser_t *data, std::string *out, size_t *value_pos,
                              size_t *value_len) {
    if (!data || !out || J_parser_len(data) < 4)
        return 0;
    const unsigned char *b = J_parser_data(data);
    unsigned tag = (unsigned)b[0] << 8 | b[1];
    size_t n = (size_t)b[2] << 8 | b[3];
    // An entry that runs past the end is left in the parser, which stays where it was.
    if (n > J_parser_len(data) - 4)
        return 0;
    std::string text;
    char hex[8];
    snprintf(hex, sizeof hex, tag < 0x100 ? "%02X" : "%04X", tag);
    text += hex;
    if (!ber_length_hex(n, &text)) {
        // This entry is complete but its length cannot be written, so it is consumed although 0 is
        // returned; another call starts behind it.
        J_parser_consume(data, 4 + n);
        return 0;
    }
    // The position counts characters in *out, including what was there before. For 9A03260115 in
    // an empty *out the value starts at 4 and is 6 long.
    size_t pos = out->size() + text.size();
    text += J_hex_encode(b + 4, n);
    J_parser_consume(data, 4 + n);
    *out += text;
    J_wipe(text.data(), text.size());
    if (value_pos)
        *value_pos = pos;
    if (value_len)
        *value_len = 2 * n;
    return 1;
}

char *JD_vega_read_next_tlv_strdup(J_parser_t *data, size_t *value_pos, size_t *value_len) {
    std::string out;
    if (!JD_vega_read_next_tlv_buf(data, &out, value_pos, value_len))
        return nullptr;
    // The caller must free this copy. The string started out empty, so the value position counts
    // from the beginning of the copy.
    char *copy = strdup(out.c_str());
    J_wipe(out.data(), out.size());
    return copy;
}

int JD_vega_convert_tlv_from_std(JD_dev_t *dev, J_buf_t *out, const char *text, const char *label) {
    // No text means there is nothing to convert and counts as success, even without a buffer.
    if (!text || !*text)
        return 1;
    if (!out)
        return 0;
    char err[128] = "";
    J_tlv_set_t *set = J_tlv_parse_tlv(text, err, sizeof err);
    if (!set) {
        JD_dev_log(dev, JD_LOG_WARN, "host TLV data does not parse: %s", err);
        return 0;
    }
    int rc = 1;
    // A value that cannot be decoded or written ends the loop with 0, while entries already
    // written stay in the buffer. Tags that are merely ignored do not count as failure.
    for (size_t i = 0; i < J_kvs_count(set) && rc; i++) {
        const char *tag = J_kvs_key_at(set, i);
        const char *value = J_kvs_value_at(set, i);
        size_t tag_digits = strlen(tag);
        size_t value_len = strlen(value) / 2;
        std::string len_hex;
        bool len_ok = ber_length_hex(value_len, &len_hex);
        // The card's own tags are never logged in the clear.
        const char *shown = JD_log_tag_sensitive(tag) ? "<masked>" : value;
        // The VEGA form has two bytes for a tag, so a tag such as DF8101 is left out with a
        // warning and the rest goes on.
        if ((tag_digits != 2 && tag_digits != 4) || value_len >= 0x10000 || !len_ok) {
            JD_dev_log(dev, JD_LOG_WARN, "ignoring host tag, can't convert to VEGA format: %s%s%s",
                       tag, len_hex.c_str(), shown);
            continue;
        }
        std::vector<unsigned char> tag_bytes, value_bytes;
        if (!J_hex_decode(tag, &tag_bytes) || !J_hex_decode(value, &value_bytes)) {
            rc = 0;
            break;
        }
        // A one-byte tag gets a zero high byte, so 9A is written as 00 9A, the form
        // JD_vega_read_next_tlv_buf turns back into two digits.
        uint16_t t =
            tag_bytes.size() == 1 ? tag_bytes[0] : (uint16_t)(tag_bytes[0] << 8 | tag_bytes[1]);
        if (label)
            JD_dev_log(dev, JD_LOG_DEBUG, "%s - tag: %s%s%s", label, tag, len_hex.c_str(), shown);
        rc = JD_vega_write_tlv(out, t, value_bytes.data(), value_bytes.size(), 0);
        J_wipe(value_bytes.data(), value_bytes.size());
    }
    J_kvs_destroy(set);
    return rc;
}
