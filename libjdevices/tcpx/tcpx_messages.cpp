// The TCPX message layer: the six-bit armour of F0/F1 data, the display
// block, the writers (queued through the framed link, or written directly
// for VEGA EMV packets and ACKs), the IO log of binary data and the readers.
//
// A reader takes one frame payload at a time from the link and either
// answers it to its caller, keeps it for later (VEGA traffic that came
// while the caller waited for something else, tcpx_messages_vega.cpp), or
// drops it. Every refusal names the operation, a class and the reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/jd_messaging.h"
#include "jstdlib/wipe.h"
#include "tcpx/tcpx_internal.h"

namespace {

// Each armoured character carries six data bits on top of this base, so it lies between 0x40 and
// 0x7F and cannot be mistaken for a control byte below 0x20. The decoder removes the base by
// masking with 0x3F.
constexpr unsigned char kArmourBase = 0x40;
constexpr size_t kLineWidth = 16;
constexpr int kMaxLines = 4;

// F0 and F1 data is armoured, other ids carry their data as plain bytes. The writer and the parser
// both branch on this test and must go on agreeing.
bool is_binary_id(const char *id) {
    return id[0] == 'F' && (id[1] == '0' || id[1] == '1');
}

// --- display block --------------------------------------------------------------

std::string pad(std::string line) {
    line.resize(kLineWidth, ' ');
    return line;
}

// Breaks text into lines of at most 16 characters, at the last space that
// fits when there is one, else hard at 16; at most max_lines lines when
// `cut` (the rest is dropped), else all of them.
std::vector<std::string> break_lines(const std::string &text, size_t max_lines, bool cut) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        if (cut && out.size() == max_lines)
            break;
        size_t left = text.size() - pos;
        if (left <= kLineWidth) {
            out.push_back(text.substr(pos));
            break;
        }
        // The search starts one position past the full width, because a space there still leaves
        // 16 characters before it. "Insert, swipe or tap card" has a space at index 16 and breaks
        // into "Insert, swipe or" and "tap card".
        size_t brk = text.rfind(' ', pos + kLineWidth);
        // A space at pos itself would give an empty line, so it does not count; the text is then
        // cut hard at 16 and keeps that leading space.
        if (brk != std::string::npos && brk > pos) {
            out.push_back(text.substr(pos, brk - pos));
            pos = brk + 1;
        } else {
            out.push_back(text.substr(pos, kLineWidth));
            pos += kLineWidth;
        }
    }
    return out;
}

// --- IO log ---------------------------------------------------------------------

// Which decoded bytes the log must not show: an F0 reply's data (the track
// data of a swipe, offset-coded so no digit rule sees it), the values of the
// card's own tags in a VEGA EMV packet (all of the data when its TLVs do not
// walk), and whatever the library's traffic rule masks.
std::vector<bool> masked_bytes(const char *id, const unsigned char *b, size_t len) {
    std::vector<bool> mask(len, false);
    // Data starts at byte 4 of a decoded F0 reply, after two length bytes, command and status. In
    // a written card message bytes 4 and 5 are a zero and the sub byte, so these are hidden as
    // well.
    if (id[1] == '0') {
        for (size_t i = 4; i < len; i++) mask[i] = true;
    } else if (len > 2 && b[2] == JD_VEGA_EMV && len > 34) {
        // 34 bytes stand before the TLV data: two length bytes, the 28-byte header, then command,
        // reason and a two-byte data length. JD_vega_parse arrives at the same offset.
        size_t pos = 34;
        while (pos < len) {
            if (len - pos < 4) {
                for (size_t i = pos; i < len; i++) mask[i] = true;
                break;
            }
            unsigned tag = (unsigned)b[pos] << 8 | b[pos + 1];
            size_t n = (size_t)b[pos + 2] << 8 | b[pos + 3];
            size_t value = pos + 4;
            char tag_hex[8];
            // A one-byte tag is stored with a zero high byte but looked up by its two digits: 00
            // 5A becomes "5A", while 9F 02 stays "9F02".
            snprintf(tag_hex, sizeof tag_hex, tag < 0x100 ? "%02X" : "%04X", tag);
            // The length is compared with what is left instead of being added to the position. An
            // entry that runs past the end hides everything from its value on.
            if (n > len - value) {
                for (size_t i = value; i < len; i++) mask[i] = true;
                break;
            }
            if (JD_log_tag_sensitive(tag_hex))
                for (size_t i = value; i < value + n; i++) mask[i] = true;
            pos = value + n;
        }
    }
    std::string shown = JD_log_mask_traffic(b, len);
    for (size_t i = 0; i < len && i < shown.size(); i++)
        if ((unsigned char)shown[i] != b[i])
            mask[i] = true;
    // This copy still shows the bytes the traffic rule let through, some of which are masked by
    // the rules above, so it is wiped before it is freed.
    J_wipe(shown.data(), shown.size());
    return mask;
}

void log_binary(JD_dev_t *dev, const char *what, const char *id, const unsigned char *b,
                size_t len) {
    // Tested first because the dump walks and formats the whole packet, which would be wasted work
    // with the IO log off.
    if (!JD_dev_log_wants(dev, JD_LOG_IO))
        return;
    std::string text = JD_tcpx_io_dump_text(what, id, b, len);
    JD_dev_log(dev, JD_LOG_IO, "%s", text.c_str());
}

// --- reading ----------------------------------------------------------------------

// The next frame payload the link has, passing over ACK marks.
J_parser_t *next_payload(JD_dev_t *dev) {
    while (JD_messaging_has_read_messages(dev)) {
        J_parser_t *p = JD_messaging_get_message(dev);
        if (p)
            return p;
    }
    return nullptr;
}

J_parser_t *refuse(JD_dev_t *dev, int *ok, const char *operation, const char *cls,
                   const char *reason) {
    return JD_tcpx_refuse(dev, ok, operation, cls, reason);
}

J_parser_t *rest_of(const unsigned char *b, size_t len) {
    return JD_tcpx_parser_of(b, len);
}

}  // namespace

// The common exit for a frame that cannot be used. It returns null so that callers can return the
// call itself; the cleared *ok is what tells this null from "nothing has come yet". Class "card"
// under operation "read" gives a result that starts with "read failed (card): ".
J_parser_t *JD_tcpx_refuse(JD_dev_t *dev, int *ok, const char *operation, const char *cls,
                           const char *reason) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed (%s): %s", operation, cls, reason);
    *ok = 0;
    return nullptr;
}

// No bytes give an empty parser, not null. Readers take null for "no message", so a reply without
// data must still have a parser. The caller owns it.
J_parser_t *JD_tcpx_parser_of(const unsigned char *b, size_t len) {
    J_parser_t *p = J_parser_create();
    if (len)
        J_parser_append(p, b, len);
    return p;
}

// --- armour -------------------------------------------------------------------------

std::string JD_tcpx_armour(const unsigned char *data, size_t len) {
    // Empty input gives an empty string, without the end mark, and decodes back to nothing.
    std::string out;
    out.reserve(len / 3 * 4 + 4);
    size_t i = 0;
    // Three bytes become four characters, high bits first. 01 02 03 splits into 0, 16, 8 and 3,
    // sent as 40 50 48 43; as a whole group it is then followed by the end mark 40.
    for (; i + 3 <= len; i += 3) {
        unsigned char b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        out.push_back((char)(kArmourBase | b0 >> 2));
        out.push_back((char)(kArmourBase | (b0 & 0x03) << 4 | b1 >> 4));
        out.push_back((char)(kArmourBase | (b1 & 0x0F) << 2 | b2 >> 6));
        out.push_back((char)(kArmourBase | (b2 & 0x3F)));
    }
    size_t left = len - i;
    // A tail of one byte takes two characters and a tail of two takes three, unused low bits being
    // zero. No padding is written, since the decoder tells the cases apart by the number of
    // characters left. The single byte 01 gives 40 50.
    if (left == 1) {
        out.push_back((char)(kArmourBase | data[i] >> 2));
        out.push_back((char)(kArmourBase | (data[i] & 0x03) << 4));
    } else if (left == 2) {
        unsigned char b0 = data[i], b1 = data[i + 1];
        out.push_back((char)(kArmourBase | b0 >> 2));
        out.push_back((char)(kArmourBase | (b0 & 0x03) << 4 | b1 >> 4));
        out.push_back((char)(kArmourBase | (b1 & 0x0F) << 2));
    } else if (len > 0) {
        // Ending on a group boundary is marked by one more character: the
        // terminal's decoder relies on it.
        out.push_back((char)kArmourBase);
    }
    return out;
}

J_bytes JD_tcpx_dearmour(const unsigned char *text, size_t len) {
    J_bytes out;
    if (len < 2)
        return out;
    out.reserve(len / 4 * 3 + 2);
    // A group needs at least two characters to make a byte, so a lone last one ends the loop. That
    // is how the end mark is passed over: 40 50 48 43 40 gives 01 02 03 and nothing for the fifth
    // character.
    for (size_t i = 0; i + 1 < len; i += 4) {
        size_t n = len - i < 4 ? len - i : 4;
        // Just the low six bits count. A character outside the armour's range is not refused but
        // decoded by those bits.
        unsigned c0 = text[i] & 0x3F, c1 = text[i + 1] & 0x3F;
        out.push_back((unsigned char)(c0 << 2 | c1 >> 4));
        if (n >= 3) {
            unsigned c2 = text[i + 2] & 0x3F;
            out.push_back((unsigned char)((c1 & 0x0F) << 4 | c2 >> 2));
            if (n == 4) {
                unsigned c3 = text[i + 3] & 0x3F;
                out.push_back((unsigned char)((c2 & 0x03) << 6 | c3));
            }
        }
    }
    return out;
}

// --- display block -------------------------------------------------------------------

std::string JD_tcpx_display_block(const char *text, int lines) {
    size_t n = lines >= 1 && lines <= kMaxLines ? (size_t)lines : (size_t)kMaxLines;
    std::string all = text ? text : "";
    std::vector<std::string> out;
    bool fits = true;
    size_t start = 0;
    // Each part between FS characters starts on a row of its own and is broken further when it is
    // too long. If the rows run out, this layout is given up and the text is set again as one run
    // below.
    for (;;) {
        size_t fs = all.find((char)JD_TCPX_FS, start);
        std::string seg =
            all.substr(start, fs == std::string::npos ? std::string::npos : fs - start);
        if (out.size() == n) {
            fits = false;
            break;
        }
        if (seg.empty()) {
            // break_lines gives no line for empty text, so the blank row asked for by two FS in a
            // row is added here.
            out.push_back(pad(""));
        } else {
            std::vector<std::string> broken = break_lines(seg, 0, false);
            // At least one row is free after the test above, so the subtraction cannot wrap below
            // zero.
            if (broken.size() > n - out.size()) {
                fits = false;
                break;
            }
            for (std::string &l : broken) out.push_back(pad(l));
        }
        if (fs == std::string::npos)
            break;
        start = fs + 1;
    }
    if (!fits) {
        // The second try keeps the words but gives up the row breaks: FS becomes a space where a
        // line may break, and what does not fit into n rows is lost.
        for (char &c : all)
            if (c == (char)JD_TCPX_FS)
                c = ' ';
        out.clear();
        for (std::string &l : break_lines(all, n, true)) out.push_back(pad(l));
    }
    while (out.size() < n) out.push_back(pad(""));
    // Rows are joined with nothing between them, each exactly 16 characters, so a row is found by
    // position alone. Four rows always make 64 characters, even for null text.
    std::string block;
    for (const std::string &l : out) block += l;
    return block;
}

void JD_tcpx_add_display_message_sep(JD_dev_t * /*dev*/, J_buf_t *buf, const char *text, int lines,
                                     unsigned char sep) {
    if (!buf)
        return;
    std::string block = JD_tcpx_display_block(text, lines);
    // The separator follows each row, the last one included. Zero means no separator, so a zero
    // byte cannot serve as one.
    for (size_t i = 0; i < block.size(); i += kLineWidth) {
        J_buf_append(buf, block.data() + i, kLineWidth);
        if (sep)
            J_buf_append_byte(buf, sep);
    }
}

void JD_tcpx_add_display_message(JD_dev_t *dev, J_buf_t *buf, const char *text, int lines) {
    JD_tcpx_add_display_message_sep(dev, buf, text, lines, 0);
}

// --- IO log -----------------------------------------------------------------------------

std::string JD_tcpx_io_dump_text(const char *what, const char *id, const unsigned char *b,
                                 size_t len) {
    std::vector<bool> mask = masked_bytes(id, b, len);
    std::string out = std::string(what) + " (CONVERTED FROM P1.6):";
    char cell[32];
    for (size_t i = 0; i < len; i++) {
        if (i % 16 == 0) {
            // A row holds 16 bytes behind their offset, with a gap after the eighth. Byte 41 at
            // position 16 opens the second row as "0010  41".
            snprintf(cell, sizeof cell, "\n    %04zX ", i);
            out += cell;
        } else if (i % 8 == 0) {
            out += ' ';
        }
        if (mask[i]) {
            out += " **";
        } else {
            snprintf(cell, sizeof cell, " %02X", b[i]);
            out += cell;
        }
    }
    return out;
}

// --- writers -------------------------------------------------------------------------------

void JD_tcpx_add_message(JD_dev_t *dev, const char *id, const void *data, size_t len) {
    // The message is the id, a dot and the data, and the parser finds these by position, so the id
    // must have exactly two characters. Anything else is dropped without setting a result.
    if (!dev || !id || strlen(id) != 2)
        return;
    const unsigned char *b = (const unsigned char *)data;
    if (!b)
        len = 0;
    J_bytes msg;
    J_bytes_append(msg, id, 2);
    msg.push_back('.');
    if (!is_binary_id(id)) {
        J_bytes_append(msg, b, len);
        JD_messaging_add_message(dev, msg.data(), msg.size());
        return;
    }
    std::string armoured = JD_tcpx_armour(b, len);
    J_bytes_append(msg, armoured.data(), armoured.size());
    J_wipe(armoured.data(), armoured.size());
    // EMV packets and VEGA ACKs bypass the link's queue: JD_vega_parse sends ACKs in the middle of
    // a read, and packets have their own resend in JD_vega_receive_ack. Byte 2 is the VEGA type,
    // behind the two length bytes. Sync commands are also F1 but still take the queue.
    bool vega_async =
        id[1] == '1' && len > 2 &&
        (b[2] == JD_VEGA_EMV || b[2] == JD_VEGA_ACK_SHORT || b[2] == JD_VEGA_ACK_LONG);
    if (!vega_async) {
        log_binary(dev, "WRITE", id, b, len);
        JD_messaging_add_message(dev, msg.data(), msg.size());
        return;
    }
    log_binary(dev, "WRITE ASYNC", id, b, len);
    JD_messaging_fan_write_direct(dev, msg.data(), msg.size());
    // The finished text is kept so that a resend writes the same bytes with the same sequence id.
    // The test on the type stops an ACK from replacing a packet that still waits for its own ACK.
    // msg is moved from and must not be used afterwards.
    if (b[2] == JD_VEGA_EMV) {
        if (JD_tcpx_data_t *td = JD_dev_tcpx_data(dev))
            td->last_emv = std::move(msg);
    }
}

void JD_tcpx_add_message_str(JD_dev_t *dev, const char *id, const char *text) {
    JD_tcpx_add_message(dev, id, text, text ? strlen(text) : 0);
}

void JD_tcpx_add_message_buf(JD_dev_t *dev, const char *id, const J_buf_t *buf) {
    JD_tcpx_add_message(dev, id, buf ? J_buf_data(buf) : nullptr, buf ? J_buf_len(buf) : 0);
}

// An F0 request is a two-byte length, high byte first, then command, two zeros, sub and data. The
// length leaves itself out: 10 bytes of data give 14, written 00 0E.
void JD_tcpx_add_card_message(JD_dev_t *dev, uint8_t command, uint8_t sub, const void *data,
                              size_t len) {
    // The length field has 16 bits. A larger message could not state its length, so it is dropped,
    // without setting a result.
    if (len > 0xFFFF - 4)
        return;
    J_bytes m;
    size_t total = len + 4;
    m.push_back((unsigned char)(total >> 8));
    m.push_back((unsigned char)total);
    m.push_back(command);
    m.push_back(0);
    m.push_back(0);
    m.push_back(sub);
    if (data && len)
        J_bytes_append(m, data, len);
    JD_tcpx_add_message(dev, "F0", m.data(), m.size());
}

void JD_tcpx_add_card_message_str(JD_dev_t *dev, uint8_t command, uint8_t sub, const char *text) {
    JD_tcpx_add_card_message(dev, command, sub, text, text ? strlen(text) : 0);
}

void JD_tcpx_add_card_message_buf(JD_dev_t *dev, uint8_t command, uint8_t sub, const J_buf_t *buf) {
    JD_tcpx_add_card_message(dev, command, sub, buf ? J_buf_data(buf) : nullptr,
                             buf ? J_buf_len(buf) : 0);
}

// --- readers -----------------------------------------------------------------------------------

J_parser_t *JD_tcpx_parse_payload(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                  JD_tcpx_msg_info_t *info, int *ok, const char *operation,
                                  int defer, bool *answered) {
    *answered = false;
    // Too short to hold an id: nothing to report on.
    if (len < 2)
        return nullptr;
    *info = JD_tcpx_msg_info_t();
    // From here on *answered decides what null means. Set, the return value goes to the caller,
    // null being a refusal with *ok cleared. Unset, the frame was used up here, as a VEGA repeat
    // or a packet kept for later, and the caller reads the next one.
    info->id[0] = (char)payload[0];
    info->id[1] = (char)payload[1];
    // The third character is the separator; it is stepped over without being compared. A payload
    // that is just an id has no data.
    const unsigned char *data = len > 2 ? payload + 3 : payload + 2;
    size_t n = len > 2 ? len - 3 : 0;
    if (!is_binary_id(info->id)) {
        info->kind = JD_TCPX_MSG_BASIC;
        if (n < 1) {
            *answered = true;
            return refuse(dev, ok, operation, "generic", "truncated message (no status byte)");
        }
        info->status = data[0];
        *answered = true;
        return rest_of(data + 1, n - 1);
    }
    J_bytes bytes = JD_tcpx_dearmour(data, n);
    // Logged before the length checks, so a frame that is refused below still shows in the IO log.
    log_binary(dev, "READ", info->id, bytes.data(), bytes.size());
    if (info->id[1] == '1')
        return JD_vega_parse(dev, bytes.data(), bytes.size(), info, ok, operation, defer, answered);
    info->kind = JD_TCPX_MSG_CARD;
    *answered = true;
    if (bytes.size() < 2)
        return refuse(dev, ok, operation, "card", "invalid length or truncated message");
    size_t stated = (size_t)bytes[0] << 8 | bytes[1];
    // The stated length leaves out its own two bytes and must match exactly. 00 05 followed by
    // five bytes passes and leaves three bytes of data after command and status.
    if (stated != bytes.size() - 2)
        return refuse(dev, ok, operation, "card", "invalid length or truncated message");
    // This makes bytes 2 and 3 readable and keeps the size minus 4 below from wrapping.
    if (stated < 2)
        return refuse(dev, ok, operation, "card", "message missing required fields");
    info->command = bytes[2];
    info->status = bytes[3];
    return rest_of(bytes.data() + 4, bytes.size() - 4);
}

// Null with *ok at 1 means nothing has come yet; null with *ok at 0 is a failure whose result is
// already set. With defer nonzero, EMV packets and VEGA ACKs met on the way go to the async queue;
// with 0 they are delivered.
J_parser_t *JD_tcpx_get_any_message(JD_dev_t *dev, JD_tcpx_msg_info_t *info, int *ok,
                                    const char *operation, int defer) {
    if (!ok)
        return nullptr;
    *ok = 1;
    if (!dev || !info || !operation) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "%s failed: get_message given bad function params",
                          operation ? operation : "read");
        *ok = 0;
        return nullptr;
    }
    while (J_parser_t *p = next_payload(dev)) {
        bool answered = false;
        J_parser_t *msg = JD_tcpx_parse_payload(dev, J_parser_data(p), J_parser_len(p), info, ok,
                                                operation, defer, &answered);
        J_parser_destroy(p);
        if (answered || !*ok)
            return msg;
    }
    // Nothing new: a VEGA reader gets what was kept for it. The other
    // readers leave it there; it is not theirs.
    if (!defer)
        return JD_vega_take_queued(dev, info);
    return nullptr;
}

namespace {

// A reader for one kind of reply: anything else is refused.
J_parser_t *get_kind(JD_dev_t *dev, int kind, const char *reader, bool args_ok, int *ok,
                     const char *operation, JD_tcpx_msg_info_t *info) {
    if (!args_ok || !ok || !operation) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "%s failed: %s given bad function params",
                          operation ? operation : "read", reader);
        if (ok)
            *ok = 0;
        return nullptr;
    }
    // Reading with defer 1 keeps EMV packets and ACKs from counting as a wrong kind. A VEGA sync
    // reply is not kept back: it arrives here and is refused below.
    J_parser_t *p = JD_tcpx_get_any_message(dev, info, ok, operation, 1);
    if (p && info->kind != kind) {
        J_parser_destroy(p);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                          operation);
        *ok = 0;
        return nullptr;
    }
    return p;
}

}  // namespace

// *id is a fresh copy that the caller must free. The outputs are written only together with a
// returned parser, so after null the caller looks at *ok alone.
J_parser_t *JD_tcpx_get_basic_message(JD_dev_t *dev, char **id, uint8_t *status, int *ok,
                                      const char *operation) {
    JD_tcpx_msg_info_t info;
    J_parser_t *p =
        get_kind(dev, JD_TCPX_MSG_BASIC, "get_basic_message", id && status, ok, operation, &info);
    if (p) {
        *id = strdup(info.id);
        *status = info.status;
    }
    return p;
}

J_parser_t *JD_tcpx_get_card_message(JD_dev_t *dev, uint8_t *command, uint8_t *status, int *ok,
                                     const char *operation) {
    JD_tcpx_msg_info_t info;
    J_parser_t *p = get_kind(dev, JD_TCPX_MSG_CARD, "get_card_message", command && status, ok,
                             operation, &info);
    if (p) {
        *command = info.command;
        *status = info.status;
    }
    return p;
}

// Throws away whatever the link holds, VEGA traffic included, without parsing it, so no packet is
// acknowledged and no owed reply is settled. JD_tcpx_drop_stale is the selective form.
void JD_tcpx_flush_reads(JD_dev_t *dev) {
    while (J_parser_t *p = next_payload(dev)) J_parser_destroy(p);
}

// --- steps the flows share ---------------------------------------------------------------------

std::string JD_tcpx_reply_key(const JD_tcpx_msg_info_t &info) {
    // Numbers in a key are decimal: card command 0x15 gives "F0/21". EMV packets and ACKs get an
    // empty key, since they are matched by sequence id, and the functions below leave such
    // messages out of their bookkeeping.
    if (info.kind == JD_TCPX_MSG_CARD)
        return "F0/" + std::to_string(info.command);
    if (info.kind == JD_TCPX_MSG_BASIC)
        return std::string(info.id, 2);
    if (info.kind == JD_TCPX_MSG_VEGA_SYNC)
        return "F1/sync/" + std::to_string(info.command);
    return std::string();
}

// Two notes are made. awaited_id is the one reply the current step wants; the owed list holds what
// is still due to earlier requests too. When a later step replaces awaited_id, the owed entry
// remains, and by it a late reply is recognised.
void JD_tcpx_await(JD_dev_t *dev, const std::string &key, const std::string &request) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    td->awaited_id = key;
    td->awaited_request = request;
    JD_tcpx_owe(dev, key);
}

void JD_tcpx_owe(JD_dev_t *dev, const std::string &key) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    // A terminal that is never answered must not make the list grow: only
    // the newest few can still come.
    constexpr size_t kMostOwed = 16;
    if (!td)
        return;
    if (td->owed.size() >= kMostOwed)
        td->owed.pop_front();
    td->owed.push_back(key);
}

bool JD_tcpx_settle(JD_dev_t *dev, const std::string &key) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return false;
    // One entry is taken out, the oldest match. A key stands in the list once per request, so two
    // requests with the same answer need two replies.
    for (auto it = td->owed.begin(); it != td->owed.end(); ++it)
        if (*it == key) {
            td->owed.erase(it);
            return true;
        }
    return false;
}

void JD_tcpx_drop_stale(JD_dev_t *dev, const char *before, bool all) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    // With `all`, nothing is owed any more and remembered replies turn loose: judge_reply no
    // longer holds them against an awaited reply, while a copy nobody awaits is still dropped.
    if (all) {
        td->owed.clear();
        for (JD_tcpx_data::Taken &t : td->taken) t.loose = true;
    }
    if (!dev->fan)
        return;
    std::deque<JD_fan_entry> &q = dev->fan->recv_queue;
    for (auto it = q.begin(); it != q.end();) {
        const J_bytes &b = it->bytes;
        // F1 frames stay in the queue, because an EMV packet must still be acknowledged and
        // delivered through JD_vega_parse.
        bool vega = b.size() >= 2 && b[0] == 'F' && b[1] == '1';
        if (it->ack || vega) {
            ++it;
            continue;
        }
        JD_dev_log(dev, JD_LOG_DEBUG, "Dropped stale reply (%.2s) before %s",
                   (const char *)b.data(), before);
        J_wipe_clear(it->bytes);
        it = q.erase(it);
    }
}

// For a request whose answer no step waits for. The answer is just noted as owed, so the step that
// meets it later drops it as late; awaited_id and the timer are left alone.
void JD_tcpx_card_request(JD_dev_t *dev, uint8_t command, uint8_t sub, uint8_t answer) {
    JD_tcpx_add_card_message(dev, command, sub, nullptr, 0);
    JD_tcpx_owe(dev, "F0/" + std::to_string(answer));
}

int JD_tcpx_step_card_request(JD_dev_t *dev, uint8_t command, uint8_t sub, uint8_t answer,
                              int64_t ms) {
    // The queue is cleared before the request goes out, so what is removed cannot be the new
    // answer.
    JD_tcpx_drop_stale(dev, "card command", false);
    JD_tcpx_add_card_message(dev, command, sub, nullptr, 0);
    // Command 20 with sub 1 and answer 21 awaits "F0/21" and is remembered as request "F0/20/1".
    // judge_reply compares the second to see whether the very same request was made again.
    JD_tcpx_await(dev, "F0/" + std::to_string(answer),
                  "F0/" + std::to_string(command) + "/" + std::to_string(sub));
    JD_tcpx_arm_timer(dev, ms);
    return J_SM_NEXT;
}

int JD_tcpx_step_request(JD_dev_t *dev, const char *id, const std::string &data, int64_t ms) {
    JD_tcpx_drop_stale(dev, id ? id : "request", false);
    JD_tcpx_add_message(dev, id, data.data(), data.size());
    std::string key = id ? id : "";
    // A basic reply is expected under the request's own id. The data is part of the request text,
    // so the same id with other data is a different request.
    JD_tcpx_await(dev, key, key + "." + data);
    JD_tcpx_arm_timer(dev, ms);
    return J_SM_NEXT;
}

namespace {

// What a step does with a basic or card reply it read while it waits for
// the reply `awaited`.
enum class Take { Answer, Drop };

void note_taken(JD_tcpx_data_t *td, const std::string &whole, bool loose = false) {
    if (!td)
        return;
    // A repeat comes within moments; the last few are enough.
    constexpr size_t kRemembered = 8;
    if (td->taken.size() >= kRemembered) {
        J_wipe(td->taken.front().reply.data(), td->taken.front().reply.size());
        td->taken.pop_front();
    }
    td->taken.push_back({whole, loose ? std::string() : td->awaited_request, loose});
}

// Three questions in order: is it a copy, is it the awaited reply, is it owed to an earlier
// request. A reply that fits none is handed on as an answer, so that the caller sees something
// unexpected came. The owed list is changed on the way.
Take judge_reply(JD_dev_t *dev, JD_tcpx_data_t *td, const JD_tcpx_msg_info_t &info,
                 const std::string &whole, const std::string &awaited) {
    std::string key = JD_tcpx_reply_key(info);
    if (key.empty() || !td)
        return Take::Answer;
    bool is_awaited = !awaited.empty() && key == awaited;
    // A frame taken before, again: dropped unless this step asked the very
    // request it answered again (a status-only answer to a new request
    // cannot be told from a repeat, so it is taken).
    bool has_data = whole.size() > key.size() + 1;
    // whole is the key, one status byte and the data. For key "F0/21", six characters are a bare
    // status and seven or more carry data.
    bool repeat = false;
    // Equal bytes are enough to drop a reply nobody awaits. An awaited one is dropped only if it
    // also has data and matches a record that is not loose and belongs to another request.
    for (const JD_tcpx_data::Taken &t : td->taken)
        if (t.reply == whole &&
            (!is_awaited || (!t.loose && has_data && td->awaited_request != t.request)))
            repeat = true;
    if (repeat) {
        JD_dev_log(dev, JD_LOG_DEBUG, "Dropped repeated reply (%s) while waiting for %s",
                   key.c_str(), awaited.c_str());
        return Take::Drop;
    }
    if (is_awaited) {
        // Without this the entry would stay, and a later reply with the same key could be dropped
        // as late on its account.
        JD_tcpx_settle(dev, key);
        return Take::Answer;
    }
    if (JD_tcpx_settle(dev, key)) {
        JD_dev_log(dev, JD_LOG_DEBUG, "Dropped late reply (%s) while waiting for %s", key.c_str(),
                   awaited.c_str());
        // The owed entry is gone now, so the bytes are remembered to recognise a second copy. The
        // record is loose because the reply does not belong to the current request.
        note_taken(td, whole, true);
        return Take::Drop;
    }
    return Take::Answer;
}

std::string whole_of(const JD_tcpx_msg_info_t &info, J_parser_t *p) {
    std::string w = JD_tcpx_reply_key(info);
    w.push_back((char)info.status);
    w.append((const char *)J_parser_data(p), J_parser_len(p));
    return w;
}

}  // namespace

// Dropped replies are passed over within one call. On J_SM_WAIT the awaited key and the timer
// stay, so the step can simply be run again. An error stops the timer even with keep_timer. On
// J_SM_NEXT the caller owns *out.
int JD_tcpx_next_reply(JD_dev_t *dev, const char *operation, bool keep_timer,
                       JD_tcpx_msg_info_t *info, J_parser_t **out) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    std::string awaited = td ? td->awaited_id : "";
    for (;;) {
        int ok = 0;
        J_parser_t *p = JD_tcpx_get_any_message(dev, info, &ok, operation, 1);
        if (!ok) {
            JD_tcpx_stop_timer(dev);
            return J_SM_ERROR;
        }
        if (!p)
            return J_SM_WAIT;
        std::string whole = whole_of(*info, p);
        Take t = judge_reply(dev, td, *info, whole, awaited);
        if (t == Take::Answer) {
            if (!keep_timer)
                JD_tcpx_stop_timer(dev);
            note_taken(td, whole);
            if (td)
                td->awaited_id.clear();
        }
        J_wipe(whole.data(), whole.size());
        if (t == Take::Answer) {
            *out = p;
            return J_SM_NEXT;
        }
        J_parser_destroy(p);
    }
}

// Does the bookkeeping for a reply that was read without JD_tcpx_next_reply: its owed entry is
// settled and its bytes remembered, so a later copy is recognised. The parser stays with the
// caller.
void JD_tcpx_taken(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    std::string key = JD_tcpx_reply_key(info);
    if (!td || !p || key.empty())
        return;
    JD_tcpx_settle(dev, key);
    std::string whole = whole_of(info, p);
    note_taken(td, whole);
    J_wipe(whole.data(), whole.size());
}

// True tells the caller to drop the reply; p is not destroyed in either case. A reply that is
// accepted ends the wait, even when its key is not the awaited one.
bool JD_tcpx_pass_over_awaiting(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td || !p || JD_tcpx_reply_key(info).empty())
        return false;
    std::string whole = whole_of(info, p);
    Take t = judge_reply(dev, td, info, whole, td->awaited_id);
    if (t == Take::Answer)
        td->awaited_id.clear();
    J_wipe(whole.data(), whole.size());
    return t == Take::Drop;
}

bool JD_tcpx_is_copy(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p,
                     bool even_if_due) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    std::string key = JD_tcpx_reply_key(info);
    if (!td || !p || key.empty())
        return false;
    // While the same key is still due, equal bytes may be the genuine answer to a second request,
    // so they are not called a copy unless even_if_due says so. Neither list is changed by this
    // question.
    for (const std::string &k : td->owed)
        if (k == key && !even_if_due)
            return false;
    std::string whole = whole_of(info, p);
    bool copy = false;
    for (const JD_tcpx_data::Taken &t : td->taken)
        if (t.reply == whole)
            copy = true;
    J_wipe(whole.data(), whole.size());
    if (copy)
        JD_dev_log(dev, JD_LOG_DEBUG, "Dropped repeated reply (%s)", key.c_str());
    return copy;
}

bool JD_tcpx_pass_over(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td || !p || JD_tcpx_reply_key(info).empty())
        return false;
    std::string whole = whole_of(info, p);
    // With nothing awaited, an exact copy of a remembered reply is a repeat, loose or not, and an
    // owed reply is settled and dropped.
    Take t = judge_reply(dev, td, info, whole, "");
    J_wipe(whole.data(), whole.size());
    return t == Take::Drop;
}

namespace {

int wrong_kind(JD_dev_t *dev, const char *operation, J_parser_t *p) {
    J_parser_destroy(p);
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      operation);
    return J_SM_ERROR;
}

}  // namespace

int JD_tcpx_step_reply(JD_dev_t *dev, const char *operation, JD_tcpx_reply *reply,
                       bool keep_timer) {
    JD_tcpx_msg_info_t info;
    J_parser_t *p = nullptr;
    int rc = JD_tcpx_next_reply(dev, operation, keep_timer, &info, &p);
    if (rc != J_SM_NEXT)
        return rc;
    if (info.kind != JD_TCPX_MSG_BASIC)
        return wrong_kind(dev, operation, p);
    reply->id = info.id;
    reply->status = info.status;
    reply->data.assign((const char *)J_parser_data(p), J_parser_len(p));
    J_parser_destroy(p);
    return J_SM_NEXT;
}

int JD_tcpx_step_reply_ok(JD_dev_t *dev, const char *operation, const char *want,
                          const char *failure, JD_tcpx_reply *reply) {
    JD_tcpx_reply own;
    JD_tcpx_reply *r = reply ? reply : &own;
    int rc = JD_tcpx_step_reply(dev, operation, r);
    if (rc != J_SM_NEXT)
        return rc;
    // The status is the character '0', not the value zero. On failure a reply passed in still
    // holds the id and status received.
    if (r->id != want || r->status != '0') {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", failure);
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int JD_tcpx_step_card_reply(JD_dev_t *dev, const char *operation, uint8_t *command,
                            uint8_t *status) {
    JD_tcpx_msg_info_t info;
    J_parser_t *p = nullptr;
    int rc = JD_tcpx_next_reply(dev, operation, false, &info, &p);
    if (rc != J_SM_NEXT)
        return rc;
    if (info.kind != JD_TCPX_MSG_CARD)
        return wrong_kind(dev, operation, p);
    J_parser_destroy(p);
    *command = info.command;
    *status = info.status;
    return J_SM_NEXT;
}

std::string JD_tcpx_prompt_request(bool wait_key, const char *text) {
    char head[8];
    // One hex digit gives the number of rows, so the text opens with "A040" or "0040", and the
    // 64-character block follows.
    snprintf(head, sizeof head, wait_key ? "A0%1X0" : "00%1X0", kMaxLines);
    return head + JD_tcpx_display_block(text, kMaxLines);
}
