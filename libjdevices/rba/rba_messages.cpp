// RBA messages on the framed link: taking what the terminal sent off the
// receive queue by message id, the block builders that cut a file upload
// ("62.") or a print job ("91.") into numbered blocks, the readers for the
// reply shapes the flows look at, and the rules for outside text in a
// message.
//
// Every block goes out as one frame and the builders' machines wait for its
// acknowledgement before the next, so one upload never has more than one
// block in flight.

#include <cstdio>
#include <cstring>

#include "jstdlib/buffer.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "rba/rba_internal.h"

namespace {

// Counts the file name and the escaped file bytes together. The "62." header and the separator
// after the name come on top of it.
constexpr size_t kUploadChunk = 4000;
// Older terminals on a serial line take much smaller file blocks.
constexpr size_t kUploadChunkSerialOld = 247;
// Only versions below this one get the small block, and only on a serial connection; 160003 itself
// already uses 4000.
constexpr uint32_t kUploadChunkSerialVersion = 160003;
// Counts print bytes only; the "91." and the type digit are added to it.
constexpr size_t kPrintChunk = 1015;

// Gives J_parser_destroy the void pointer signature that insert_obj takes as release function for
// the stored block data.
void parser_free(void *p) {
    J_parser_destroy((J_parser_t *)p);
}

// The parser stays owned by dev->params. Callers only borrow it, so the pointer must not be used
// once JD_RBA_KEY_BLOCK_DATA has been removed.
J_parser_t *block_data(JD_dev_t *dev) {
    return (J_parser_t *)dev->params->get_obj(JD_RBA_KEY_BLOCK_DATA);
}

// Sends prefix + the next n bytes of data, wiping the frame's copy.
void send_block(JD_dev_t *dev, std::string block, J_parser_t *data, size_t n) {
    if (n)
        block.append((const char *)J_parser_data(data), n);
    // Consuming comes after the copy into the frame because it takes these bytes off the front.
    // What is left in the parser is the builders' only record of progress.
    J_parser_consume(data, n);
    JD_rba_send(dev, block);
    J_wipe(block.data(), block.size());
}

// One message off the queue. *dropped: a payload without an id was thrown away.
J_parser_t *take_message(JD_dev_t *dev, int64_t *id, int *ack, bool *dropped) {
    *dropped = false;
    if (ack)
        *ack = 0;
    if (!JD_dev_rba_data(dev) || !id)
        return nullptr;
    *id = -1;
    J_parser_t *m = JD_messaging_fan_get_message(dev, ack);
    if (!m)
        return nullptr;
    int d0 = J_parser_peek(m, 0), d1 = J_parser_peek(m, 1);
    // The id has to be two decimal digits. *id is still -1 when the payload is thrown away here,
    // and dropped lets the caller tell this from an empty queue.
    if (d0 < '0' || d0 > '9' || d1 < '0' || d1 > '9') {
        J_parser_destroy(m);
        *dropped = true;
        return nullptr;
    }
    *id = (d0 - '0') * 10 + (d1 - '0');
    // Takes off the id and the byte after it, which is not checked to be a dot. "62.0" gives id 62
    // and leaves "0"; a bare "62" is shorter than three bytes, so only two are consumed.
    size_t skip = J_parser_len(m) < 3 ? J_parser_len(m) : 3;
    J_parser_consume(m, skip);
    return m;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// --- sending ------------------------------------------------------------------

void JD_rba_send(JD_dev_t *dev, const std::string &payload) {
    JD_messaging_add_message(dev, payload.data(), payload.size());
}

void JD_rba_arm_timer(JD_dev_t *dev, int64_t ms) {
    if (dev && dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, ms);
}

void JD_rba_stop_timer(JD_dev_t *dev) {
    if (dev && dev->timeout_timer)
        J_event_timer_stop(dev->timeout_timer);
}

// --- receiving -----------------------------------------------------------------

void JD_rba_drop_received(JD_dev_t *dev) {
    // Wipes each stored payload before the queue is cleared, since clearing releases the memory
    // without overwriting it.
    if (!dev || !dev->fan)
        return;
    for (JD_fan_entry &e : dev->fan->recv_queue)
        if (!e.bytes.empty())
            J_wipe(e.bytes.data(), e.bytes.size());
    dev->fan->recv_queue.clear();
}

// The caller owns the returned parser and must destroy it. A null result can mean no message, only
// an acknowledgement, or a payload dropped for lack of an id; use JD_rba_get_response where those
// must not stop the search.
J_parser_t *JD_rba_get_message(JD_dev_t *dev, int64_t *id, int *ack) {
    bool dropped = false;
    return take_message(dev, id, ack, &dropped);
}

// Reads until the wanted id turns up and leaves later messages queued. Messages with other ids on
// the way are logged and destroyed, so a flow cannot come back for them. The caller owns the
// result.
J_parser_t *JD_rba_get_response(JD_dev_t *dev, int64_t wanted, int *ack) {
    if (ack)
        *ack = 0;
    for (;;) {
        int64_t id = -1;
        int mark = 0;
        bool dropped = false;
        J_parser_t *m = take_message(dev, &id, &mark, &dropped);
        // Once set, the flag stays set for the whole call, so an acknowledgement read ahead of the
        // reply is still reported together with it.
        if (mark && ack)
            *ack = 1;
        if (!m) {
            // A payload without an id is no reason to leave what came after
            // it waiting for the next read, which may never come.
            if (mark || (dropped && JD_messaging_fan_has_read_messages(dev)))
                continue;
            return nullptr;
        }
        // A negative wanted id matches no message, which turns the loop into a drain of the queue;
        // JD_rba_get_ack relies on this.
        if (wanted >= 0 && id == wanted)
            return m;
        JD_rba_log_unexpected_response(dev, id, J_parser_len(m), J_parser_data(m), 0);
        J_parser_destroy(m);
    }
}

// Passing -1 discards every message read while looking for the acknowledgement. A flow that still
// needs a queued reply must fetch it with JD_rba_get_response and take the ack from there.
int JD_rba_get_ack(JD_dev_t *dev) {
    int ack = 0;
    J_parser_t *m = JD_rba_get_response(dev, -1, &ack);
    J_parser_destroy(m);
    return ack;
}

void JD_rba_log_unexpected_response(JD_dev_t *dev, int64_t id, size_t size, const void *message,
                                    int sub) {
    if (!dev || !message)
        return;
    // Only the id and the size are logged, never the content; message serves just as a check that
    // there was one.
    JD_dev_log(dev, JD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)",
               sub ? "sub-" : "", (long long)id, size);
}

// --- file upload blocks -----------------------------------------------------------

// A missing or empty name is taken as it is: the upload operation refuses a
// name without an extension itself, with the text its callers show.
int JD_rba_prepare_file_upload_data(JD_dev_t *dev, const unsigned char *data, size_t len,
                                    const char *name) {
    if (!JD_dev_rba_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (!name)
        name = "";
    // The check runs before any parameter is touched, so a refused name leaves the stored block
    // state as it was. It also keeps a separator byte out of the name, where it would end the name
    // field early.
    int rc = JD_rba_check_text(dev, "upload file name", name, strlen(name), JD_RBA_TEXT_FIELD);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    std::string upper = J_str_upper(name);
    size_t n = upper.size();
    // Compared on the upper-case copy, so "forms.ogz" counts too. The length test keeps n - 4 from
    // wrapping round for names under four characters.
    bool ogz = n >= 4 && upper.compare(n - 4, 4, ".OGZ") == 0;
    for (uint64_t key : {JD_RBA_KEY_UPLOAD_OGZ, JD_RBA_KEY_UPLOAD_NAME, JD_RBA_KEY_BLOCK_DATA,
                         JD_RBA_KEY_BLOCK_SEQ})
        dev->params->remove(key);
    dev->params->insert_bool(JD_RBA_KEY_UPLOAD_OGZ, ogz);
    dev->params->insert_str(JD_RBA_KEY_UPLOAD_NAME, upper.c_str());
    // Escaping happens once, before the cutting, so all later sizes and the remaining count are in
    // escaped bytes, not in bytes of the file.
    J_parser_t *escaped = JD_rba_encode_8bit(data, len);
    JD_dev_log(dev, JD_LOG_TRACE, "UPLOAD total bytes: %zu", J_parser_len(escaped));
    dev->params->insert_obj(JD_RBA_KEY_BLOCK_DATA, escaped, parser_free);
    return JD_RESULT_SUCCESS;
}

// Sends one block per call and returns 0 while data is left, 1 when the upload is finished or
// there is nothing to send. With 9000 escaped bytes and the name "A.OGZ", the first call sends
// 3995 bytes as type '1', the second 4000 as '2', the third 1005 as '3'.
int JD_rba_add_file_upload_message(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if (!rd)
        return 1;
    J_parser_t *data = block_data(dev);
    if (!data)
        return 1;
    size_t chunk = kUploadChunk;
    if (dev->conn == JD_CONN_SERIAL && rd->version < kUploadChunkSerialVersion)
        chunk = kUploadChunkSerialOld;
    const char *name = dev->params->get_str(JD_RBA_KEY_UPLOAD_NAME);
    size_t remaining = J_parser_len(data);
    if (!name && remaining == 0) {
        dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
        return 1;
    }
    size_t room = chunk;
    char type;
    uint64_t seq;
    // A stored name marks the first block; it is removed after sending, so later calls take the
    // other branch. Type '0' is a file that fits in one block, which includes an empty one.
    if (name) {
        size_t name_len = strlen(name);
        room = name_len < chunk ? chunk - name_len : 0;
        type = remaining <= room ? '0' : '1';
        seq = 1;
    } else {
        type = remaining > chunk ? '2' : '3';
        seq = dev->params->get_uint(JD_RBA_KEY_BLOCK_SEQ, 1);
    }
    // Two digits on the wire, and 00 is not a sequence number: 99 wraps to 1.
    seq %= 100;
    // After block 99 the stored value is 100, which the remainder turns into 0 and this line into
    // 1.
    if (seq == 0)
        seq = 1;
    dev->params->remove(JD_RBA_KEY_BLOCK_SEQ);
    dev->params->insert_uint(JD_RBA_KEY_BLOCK_SEQ, seq + 1);

    char head[32];
    // For the first block of a larger .OGZ file this gives "62.1801000001": type 1, the 8,
    // sequence 01, four zeros, 0 for OGZ and the closing 1.
    snprintf(head, sizeof head, "62.%c8%02llu0000%c1", type, (unsigned long long)seq,
             dev->params->get_bool(JD_RBA_KEY_UPLOAD_OGZ) ? '0' : '1');
    std::string block = head;
    if (name) {
        block += name;
        block += (char)JD_RBA_FS;
    }
    size_t take = remaining < room ? remaining : room;
    send_block(dev, block, data, take);
    JD_dev_log(dev, JD_LOG_TRACE, "UPLOAD bytes remaining: %zu", J_parser_len(data));
    dev->params->remove(JD_RBA_KEY_UPLOAD_NAME);
    if (J_parser_len(data) == 0) {
        dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
        return 1;
    }
    return 0;
}

// --- print blocks ---------------------------------------------------------------------

int JD_rba_prepare_print_data(JD_dev_t *dev, const unsigned char *data, size_t len) {
    if (!JD_dev_rba_data(dev))
        return JD_RESULT_INVALIDUSE;
    // Print data goes out as it is: an STX or ETX in it would end the frame
    // early and the rest would reach the terminal as a frame of its own.
    int rc = JD_rba_check_text(dev, "print data", data, len, JD_RBA_TEXT_PRINT);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
    // An upload leaves its sequence number behind when it ends. If it stayed,
    // JD_rba_add_print_message would take the first print block for a continuation.
    dev->params->remove(JD_RBA_KEY_BLOCK_SEQ);
    J_parser_t *p = J_parser_create();
    if (data && len)
        J_parser_append(p, data, len);
    dev->params->insert_obj(JD_RBA_KEY_BLOCK_DATA, p, parser_free);
    return JD_RESULT_SUCCESS;
}

// Returns 0 while data is left and 1 at the end, like the upload builder. 2500 bytes go out as
// 1015 of type '1', 1015 of type '2' and 470 of type '3'; empty data still sends one type '0'
// block.
int JD_rba_add_print_message(JD_dev_t *dev) {
    if (!JD_dev_rba_data(dev))
        return 1;
    J_parser_t *data = block_data(dev);
    if (!data)
        return 1;
    size_t remaining = J_parser_len(data);
    char type;
    // The sequence key is only a marker here: absent or 0 means first block, and it stays at 1
    // afterwards because no number is sent.
    if (dev->params->get_uint(JD_RBA_KEY_BLOCK_SEQ, 0) == 0) {
        type = remaining <= kPrintChunk ? '0' : '1';
        dev->params->remove(JD_RBA_KEY_BLOCK_SEQ);
        dev->params->insert_uint(JD_RBA_KEY_BLOCK_SEQ, 1);
    } else {
        type = remaining > kPrintChunk ? '2' : '3';
    }
    std::string block = "91.";
    block += type;
    send_block(dev, block, data, remaining < kPrintChunk ? remaining : kPrintChunk);
    if (J_parser_len(data) == 0) {
        dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
        return 1;
    }
    return 0;
}

// --- readers ----------------------------------------------------------------------------

JD_rba_reader::JD_rba_reader(const J_parser_t *msg)
    : p(msg ? J_parser_data(msg) : nullptr), len(msg ? J_parser_len(msg) : 0) {
}

// Reads exactly n digits and moves on only if all of them are digits. Eighteen is the limit
// because any 18-digit number fits in 64 bits, so v cannot overflow.
bool JD_rba_reader::digits(size_t n, uint64_t *out) {
    if (n == 0 || n > 18 || left() < n)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit(p[pos + i]))
            return false;
        v = v * 10 + (p[pos + i] - '0');
    }
    pos += n;
    if (out)
        *out = v;
    return true;
}

// Takes the whole run of digits. A run of 19 or more fails instead of being split into two
// numbers.
bool JD_rba_reader::number(uint64_t *out) {
    size_t n = 0;
    while (n < left() && is_digit(p[pos + n])) n++;
    return n > 0 && n <= 18 && digits(n, out);
}

bool JD_rba_reader::hex(uint64_t *out) {
    size_t n = 0;
    uint64_t v = 0;
    while (n < left() && J_hex_digit((char)p[pos + n]) >= 0) {
        v = v * 16 + (uint64_t)J_hex_digit((char)p[pos + n]);
        n++;
    }
    // A longer run has already wrapped v, but it is refused here before out or the position
    // changes. Sixteen digits just fill 64 bits.
    if (n == 0 || n > 16)
        return false;
    pos += n;
    if (out)
        *out = v;
    return true;
}

bool JD_rba_reader::skip(size_t n) {
    if (left() < n)
        return false;
    pos += n;
    return true;
}

bool JD_rba_reader::take(unsigned char c) {
    if (at_end() || p[pos] != c)
        return false;
    pos++;
    return true;
}

// Compares by length, so text may hold separator bytes. A mismatch leaves the position alone and
// another form can be tried.
bool JD_rba_reader::match(const char *text, size_t n) {
    if (left() < n || memcmp(p + pos, text, n) != 0)
        return false;
    pos += n;
    return true;
}

// Stops on the stop byte without consuming it, or at the end if there is none; the caller takes
// the separator itself.
std::string JD_rba_reader::until(unsigned char stop) {
    size_t start = pos;
    while (pos < len && p[pos] != stop) pos++;
    return std::string((const char *)p + start, pos - start);
}

std::string JD_rba_reader::rest() {
    std::string s((const char *)p + pos, left());
    pos = len;
    return s;
}

// The reader is passed by value, so the caller's own position does not move. Bytes after the two
// digits are ignored.
bool JD_rba_parse_status(JD_rba_reader r, unsigned *status) {
    uint64_t v = 0;
    if (!r.digits(2, &v))
        return false;
    if (status)
        *status = (unsigned)v;
    return true;
}

bool JD_rba_parse_status_digit(JD_rba_reader r, unsigned *digit) {
    uint64_t v = 0;
    if (!r.digits(1, &v))
        return false;
    if (digit)
        *digit = (unsigned)v;
    return true;
}

// Expects a status digit, then entries of group, GS, index, GS, value, with FS between them; an FS
// after the last is accepted. A status alone gives an empty list. On a malformed entry status has
// already been written, but entries is left unchanged.
bool JD_rba_parse_config_read(JD_rba_reader r, unsigned *status,
                              std::vector<JD_rba_config_entry> *entries) {
    uint64_t st = 0;
    if (!r.digits(1, &st))
        return false;
    if (status)
        *status = (unsigned)st;
    std::vector<JD_rba_config_entry> list;
    while (!r.at_end()) {
        JD_rba_config_entry e;
        if (!r.number(&e.group) || !r.take(JD_RBA_GS) || !r.number(&e.index) || !r.take(JD_RBA_GS))
            return false;
        e.value = r.until(JD_RBA_FS);
        list.push_back(std::move(e));
        if (!r.at_end() && !r.take(JD_RBA_FS))
            return false;
    }
    if (entries)
        *entries = std::move(list);
    return true;
}

bool JD_rba_parse_find_file(JD_rba_reader r, unsigned *status, bool *has_crc, uint32_t *crc) {
    uint64_t st = 0, value = 0;
    if (!r.digits(1, &st))
        return false;
    bool with = !r.at_end();
    // The checksum is optional, but once anything follows the status it must be FS and hex digits
    // up to the end. "1", FS, "1F" gives status 1 and crc 31. Nothing is written to the outputs
    // before this passes.
    if (with && (!r.take(JD_RBA_FS) || !r.hex(&value) || value > UINT32_MAX || !r.at_end()))
        return false;
    if (status)
        *status = (unsigned)st;
    if (has_crc)
        *has_crc = with;
    if (crc)
        *crc = with ? (uint32_t)value : 0;
    return true;
}

bool JD_rba_parse_unit_data(JD_rba_reader r, JD_rba_unit_data *out) {
    constexpr size_t kFields = 23, kMaxText = 127;
    std::vector<std::string> fields = J_str_split(r.rest(), (char)JD_RBA_FS);
    // This guard makes the fixed indexes below valid; extra fields are accepted.
    if (fields.size() < kFields)
        return false;
    if (out) {
        auto cut = [&](size_t i) { return fields[i].substr(0, kMaxText); };
        out->model = cut(1);
        out->serial = cut(2);
        out->version = cut(8);
        out->kernel = cut(14);
        // The move has to come last, because cut reads from fields. The full list keeps the texts
        // uncut, while the four named ones are limited to 127 characters.
        out->fields = std::move(fields);
    }
    return true;
}

// --- outside text -----------------------------------------------------------------------

int JD_rba_check_text(JD_dev_t *dev, const char *what, const void *text, size_t len,
                      JD_rba_text_kind kind) {
    const unsigned char *p = (const unsigned char *)text;
    for (size_t i = 0; p && i < len; i++) {
        unsigned char c = p[i];
        // Print data may hold line feeds and other control bytes except the two frame marks; any
        // other kind refuses all control bytes and DEL. Bytes from 0x80 up pass in both. A null
        // text counts as empty and is accepted.
        bool bad = kind == JD_RBA_TEXT_PRINT ? (c == J_STX || c == J_ETX) : (c < 0x20 || c == 0x7F);
        if (bad) {
            JD_dev_log(dev, JD_LOG_WARN, "Refused %s: control byte 0x%02X at offset %zu", what, c,
                       i);
            return JD_RESULT_INVALIDUSE;
        }
    }
    return JD_RESULT_SUCCESS;
}

J_parser_t *JD_rba_encode_8bit(const unsigned char *data, size_t len) {
    J_parser_t *out = J_parser_create();
    std::vector<unsigned char> bytes;
    bytes.reserve(len + len / 8 + 1);
    for (size_t i = 0; data && i < len; i++) {
        unsigned char c = data[i];
        // Control bytes become 0xFF and the byte plus 0x20, so 0x0A goes out as FF 2A, and 0xFF
        // itself is doubled. The second byte is either 0x20 to 0x3F or 0xFF, so the two cases
        // cannot be confused.
        if (c < 0x20) {
            bytes.push_back(0xFF);
            bytes.push_back((unsigned char)(c + 0x20));
        } else if (c == 0xFF) {
            bytes.push_back(0xFF);
            bytes.push_back(0xFF);
        } else {
            bytes.push_back(c);
        }
    }
    if (!bytes.empty())
        J_parser_append(out, bytes.data(), bytes.size());
    if (!bytes.empty())
        J_wipe(bytes.data(), bytes.size());
    return out;
}
