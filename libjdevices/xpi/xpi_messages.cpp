// XPI messages on the framed link: the command writer and the two small
// encoders of its builders, the frame reader the link calls for every
// received byte run, the readers that take a reply or an acknowledgement
// off the receive queue, the three result-code tables several flows
// share, the reply parsers (pure functions over a payload, so the fuzz
// target reaches every one of them without a device) and the write stage
// the set-up-I/O slot puts on the terminal's connection.
//
// The frame reader differs from the link's default in two ways. A lone EOT
// from the terminal (it gave up on what it was doing) is a message of its
// own and frees the link for the next frame. And a few replies carry
// counted binary data (TLV records) that may hold 0x03: those are cut by
// their length, not at the first ETX.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_internal.h"

namespace {

// Replies whose data is counted: name (3), result (2), length (2, big-endian), data.
const char *const kCountedReplies[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};
constexpr size_t kCountedHeader = 8;  // STX, name, result, length

bool is_counted(const unsigned char *name) {
    for (const char *c : kCountedReplies)
        if (strncasecmp((const char *)name, c, 3) == 0)
            return true;
    return false;
}

// The result codes with which a counted reply carries data: 00 (chip
// data) and 21 (track data).
bool is_success(const unsigned char *code) {
    return (code[0] == '0' && code[1] == '0') || (code[0] == '2' && code[1] == '1');
}

// LRC over p[1..etx].
unsigned char lrc_to(const unsigned char *p, size_t etx) {
    unsigned char lrc = 0;
    for (size_t i = 1; i <= etx; i++) lrc ^= p[i];
    return lrc;
}

// A complete counted frame at p: its data, then ETX and the right LRC.
bool whole_counted(const unsigned char *p, size_t n) {
    size_t len = (size_t)p[6] << 8 | p[7];
    size_t etx = kCountedHeader + len;
    return etx + 1 < n && p[etx] == J_ETX && p[etx + 1] == lrc_to(p, etx);
}

// A counted reply's name followed by less than a header (n >= 8): its ETX
// stands in the result code, or where the length would begin. After an
// error code that is always so. After a success code ("C3400" with no
// data) it is so unless a whole counted frame reads otherwise (a long reply
// whose high length byte is 0x03), and then when the byte after that ETX
// is the frame's LRC. When it is not, the eight bytes are that short frame,
// refused for its LRC, when nothing follows them yet or the next frame (or
// an EOT) starts right after them: waiting instead for the hundreds of
// bytes their ETX and LRC would count swallows the frames behind them. A
// long reply cut right after its header is then refused too, and the
// terminal sends it again on the NAK.
bool short_reply(const unsigned char *p, size_t n) {
    if (p[4] == J_ETX || p[5] == J_ETX)
        return true;
    if (p[6] != J_ETX)
        return false;
    if (!is_success(p + 4))
        return true;
    if (whole_counted(p, n))
        return false;
    if (p[7] == lrc_to(p, 6))
        return true;
    return n == kCountedHeader || p[kCountedHeader] == J_STX || p[kCountedHeader] == JD_EOT;
}

bool is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Drops a message, logging only its size: replies may carry card data.
void drop(JD_dev_t *dev, J_parser_t *m) {
    if (J_parser_len(m) > 0)
        JD_dev_log(dev, JD_LOG_INFO, "Received unexpected message (%zu bytes)", J_parser_len(m));
    J_parser_destroy(m);
}

}  // namespace

// --- sending ----------------------------------------------------------------------

void JD_xpi_add_buf_message(JD_dev_t *dev, const char *command, J_buf_t *data, int with_length) {
    J_bytes msg;
    if (command)
        J_bytes_append(msg, command, strlen(command));
    size_t n = data ? J_buf_len(data) : 0;
    if (with_length) {
        unsigned char len[2] = {(unsigned char)(n >> 8), (unsigned char)(n & 0xFF)};
        J_bytes_append(msg, len, 2);
    }
    if (n)
        J_bytes_append(msg, J_buf_data(data), n);
    if (data)
        J_buf_clear(data);
    JD_messaging_add_message(dev, msg.data(), msg.size());
    J_wipe_clear(msg);
}

void JD_xpi_send(JD_dev_t *dev, std::string_view command, std::string_view data) {
    J_bytes msg;
    J_bytes_append(msg, command.data(), command.size());
    J_bytes_append(msg, data.data(), data.size());
    JD_messaging_add_message(dev, msg.data(), msg.size());
    J_wipe_clear(msg);
}

bool append_hexstr_as_bin(J_buf_t *buf, const char *hex, unsigned char fill, size_t min_len) {
    if (!buf)
        return false;
    size_t n = hex ? strlen(hex) : 0;
    for (size_t i = 0; i < n; i++)
        if (J_hex_digit(hex[i]) < 0)
            return false;
    size_t written = 0, i = 0;
    if (n % 2) {
        J_buf_append_byte(buf, (unsigned char)J_hex_digit(hex[0]));
        written++;
        i = 1;
    }
    for (; i < n; i += 2, written++)
        J_buf_append_byte(buf, (unsigned char)(J_hex_digit(hex[i]) << 4 | J_hex_digit(hex[i + 1])));
    for (; written < min_len; written++) J_buf_append_byte(buf, fill);
    return true;
}

void append_amount(J_buf_t *buf, uint64_t amount) {
    if (!buf)
        return;
    unsigned char bytes[8];
    size_t n = 0;
    for (uint64_t v = amount; v; v >>= 8) bytes[n++] = (unsigned char)(v & 0xFF);
    if (n == 0) {
        J_buf_append_byte(buf, 0x00);
        return;
    }
    J_buf_append_byte(buf, (unsigned char)n);
    while (n) J_buf_append_byte(buf, bytes[--n]);
}

// Text from outside may not end a field or a frame.
int JD_xpi_check_text(JD_dev_t *dev, const char *what, std::string_view text) {
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20) {
            JD_dev_log(dev, JD_LOG_WARN, "Refused %s: control byte 0x%02X at offset %zu", what, c,
                       i);
            return JD_RESULT_INVALIDUSE;
        }
    }
    return JD_RESULT_SUCCESS;
}

// --- frame reader -------------------------------------------------------------------

int JD_xpi_unwrap_bytes(const unsigned char *p, size_t n, size_t *taken, std::string *payload) {
    *taken = 0;
    if (!p || n == 0)
        return J_STXETX_NO_DATA;
    if (p[0] == JD_EOT) {
        *taken = 1;
        if (payload)
            payload->assign(1, (char)JD_EOT);
        return J_STXETX_OK;
    }
    if (n < 4)
        return J_STXETX_NO_DATA;
    if (p[0] != J_STX)
        return J_STXETX_NO_STX;

    // The counted length is read as soon as its two bytes are here: a long
    // reply cut after them (a high length byte of 0x03) must not pass for a
    // short frame. A reply without data, one that ends where the length
    // would begin ("C3123" or "C3400", ETX, LRC) or sooner, is never looked
    // up as counted: it is read up to its ETX, also when the next frame
    // came in the same read.
    size_t from = 1, etx = 0;
    bool found = false;
    if (n >= kCountedHeader && is_counted(p + 1) && !short_reply(p, n)) {
        size_t len = (size_t)p[6] << 8 | p[7];
        if (n - kCountedHeader < len + 2)
            return J_STXETX_NO_ETX;
        from = kCountedHeader + len;
        if (p[from] == J_ETX) {
            etx = from;
            found = true;
        }
    }
    if (!found) {
        const void *hit = memchr(p + from, J_ETX, n - from);
        if (!hit)
            return J_STXETX_NO_ETX;
        etx = (size_t)((const unsigned char *)hit - p);
        if (etx + 1 >= n)
            return J_STXETX_NO_LRC;
    }
    unsigned char lrc = lrc_to(p, etx);
    *taken = etx + 2;
    if (p[etx + 1] != lrc)
        return J_STXETX_LRC_FAILED;
    if (payload)
        payload->assign((const char *)p + 1, etx - 1);
    return J_STXETX_OK;
}

int JD_xpi_unwrapper(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int /*flags*/) {
    if (!in || !out || J_parser_len(in) == 0)
        return J_STXETX_NO_DATA;
    size_t taken = 0;
    std::string payload;
    int rc = JD_xpi_unwrap_bytes(J_parser_data(in), J_parser_len(in), &taken, &payload);
    if (rc == J_STXETX_OK || rc == J_STXETX_LRC_FAILED)
        J_parser_consume(in, taken);
    if (rc != J_STXETX_OK)
        return rc;
    J_parser_append(out, payload.data(), payload.size());
    bool eot = payload.size() == 1 && payload[0] == (char)JD_EOT;
    J_wipe_clear(payload);
    if (eot) {
        // The terminal dropped what it was doing, the frame in flight
        // included: the next one may go.
        JD_messaging_fan_set_can_write(dev, 1);
        JD_messaging_fan_write_message(dev, 0);
    }
    return J_STXETX_OK;
}

// --- receiving ------------------------------------------------------------------------

J_parser_t *JD_xpi_get_message(JD_dev_t *dev, char *letter, int64_t *number, int *ack) {
    J_parser_t *m = JD_messaging_fan_get_message(dev, ack);
    if (!m || !letter)
        return m;
    size_t need = number ? 3 : 1;
    if (J_parser_len(m) < need ||
        (number && (!is_digit(J_parser_peek(m, 1)) || !is_digit(J_parser_peek(m, 2))))) {
        J_parser_destroy(m);
        return nullptr;
    }
    *letter = (char)J_parser_peek(m, 0);
    if (number)
        *number = (J_parser_peek(m, 1) - '0') * 10 + (J_parser_peek(m, 2) - '0');
    J_parser_consume(m, need);
    return m;
}

J_parser_t *JD_xpi_get_response(JD_dev_t *dev, char letter, int64_t number, int *ack) {
    if (ack)
        *ack = 0;
    for (;;) {
        int mark = 0;
        J_parser_t *m = JD_messaging_fan_get_message(dev, &mark);
        if (mark && ack)
            *ack = 1;
        if (!m) {
            if (mark)
                continue;  // a second ACK stood in front of what came next
            return nullptr;
        }
        int l = J_parser_peek(m, 0), d1 = J_parser_peek(m, 1), d2 = J_parser_peek(m, 2);
        if (!is_letter(l) || !is_digit(d1) || !is_digit(d2)) {
            drop(dev, m);
            continue;
        }
        int64_t id = (d1 - '0') * 10 + (d2 - '0');
        if ((l | 0x20) != (letter | 0x20) || id != number) {
            JD_dev_log(dev, JD_LOG_INFO,
                       "Received unexpected response id '%c' cmd '%lld' (%zu bytes)", (char)l,
                       (long long)id, J_parser_len(m));
            J_parser_destroy(m);
            continue;
        }
        J_parser_consume(m, 3);
        return m;
    }
}

int JD_xpi_get_ack(JD_dev_t *dev) {
    int ack = 0;
    J_parser_t *m = JD_messaging_fan_get_message(dev, &ack);
    J_parser_destroy(m);
    return ack;
}

J_parser_t *JD_xpi_take_plain(JD_dev_t *dev) {
    for (;;) {
        int mark = 0;
        J_parser_t *m = JD_messaging_fan_get_message(dev, &mark);
        if (m || !mark)
            return m;
    }
}

// --- display layout -----------------------------------------------------------------------

std::string JD_xpi_display_layout(std::string_view text, size_t lines, size_t width,
                                  bool hard_break) {
    std::string out;
    if (lines == 0 || width == 0)
        return out;
    const char fs = (char)JD_XPI_FS;
    std::vector<std::string> pieces;
    J_str_wrap(text, lines, width, hard_break, false, &pieces);
    for (const std::string &p : pieces) {
        out += p;
        out += fs;
    }
    // A single line still shows as a message, not as a title: the terminal
    // takes an empty second line as "centre the first".
    if (pieces.size() == 1 && lines > 1)
        out += ' ';
    for (size_t n = pieces.size(); n < lines; n++) out += fs;
    return out;
}

void JD_xpi_append_display_message(J_buf_t *buf, const char *text, size_t lines, size_t width,
                                   int hard_break) {
    if (!buf)
        return;
    std::string s = JD_xpi_display_layout(text ? text : "", lines, width, hard_break != 0);
    J_buf_append(buf, s.data(), s.size());
}

// --- result-code tables --------------------------------------------------------------------

int64_t JD_xpi_digits(std::string_view s, size_t n) {
    if (s.size() < n || n == 0)
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit((unsigned char)s[i]))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

namespace {

constexpr auto fail = JD_xpi_fail;

std::string unknown_code(int64_t code) {
    return "Unknown response code (" + std::to_string(code) + ")";
}

}  // namespace

JD_xpi_outcome JD_xpi_file_outcome(int64_t code) {
    static const char *const kTexts[] = {
        nullptr,
        "Failure. Wrong or invalid parameter",
        "Invalid data format",
        nullptr,
        "Error opening file",
        "Error reading file",
        "Error writing to file",
        "Error closing file",
        "Error in table record",
        "Table filename duplication",
    };
    if (code < 0)
        return fail(JD_RESULT_DEVICE_ERROR, "Missing response code");
    if (code == 0)
        return {};
    if (code < 10 && kTexts[code])
        return fail(JD_RESULT_DEVICE_ERROR, kTexts[code]);
    return fail(JD_RESULT_DEVICE_ERROR, unknown_code(code));
}

JD_xpi_outcome JD_xpi_card_read_outcome(int64_t code) {
    switch (code) {
        case 0:
            return {};
        case 1:
            return fail(JD_RESULT_BADREAD, "Bad read");
        case 2:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        case 3:
            return fail(JD_RESULT_CANCEL, "Canceled");
        default:
            if (code < 0)
                return fail(JD_RESULT_DEVICE_ERROR, "Missing response code");
            return fail(JD_RESULT_DEVICE_ERROR, unknown_code(code));
    }
}

JD_xpi_outcome JD_xpi_emv_outcome(std::string_view reply, int64_t *code) {
    if (code)
        *code = -1;
    if (!reply.empty() && reply[0] == (char)JD_EOT)
        return fail(JD_RESULT_CANCEL, "Canceled");
    static const char *const kNames[] = {"C31", "C33", "C34", "C36"};
    bool known = false;
    for (const char *n : kNames)
        known = known || (reply.size() >= 3 && strncasecmp(reply.data(), n, 3) == 0);
    if (!known) {
        std::string shown = reply.size() >= 3 ? std::string(reply.substr(0, 3)) : "???";
        for (char &c : shown)
            if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
                c = '?';
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code: " + shown);
    }
    int64_t c = JD_xpi_digits(reply.substr(3), 2);
    if (code)
        *code = c;
    switch (c) {
        case 0:
        case 21:
            return {};
        case 1:
            return fail(JD_RESULT_DEVICE_ERROR, "Invalid command code");
        case 2:
            return fail(JD_RESULT_DEVICE_ERROR, "Invalid format");
        case 3:
            return fail(JD_RESULT_DEVICE_ERROR, "Response has more packets");
        case 4:
            return fail(JD_RESULT_DEVICE_ERROR, "Previous step missing");
        case 5:
            return fail(JD_RESULT_DEVICE_ERROR, "Invalid configuration");
        case 6:
        case 7:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        case 8:
            return fail(JD_RESULT_CANCEL, "Canceled");
        case 9:
            return fail(JD_RESULT_DEVICE_ERROR, "Communication with device failed");
        case 10:
            return fail(JD_RESULT_DEVICE_ERROR, "Chip reader failure");
        case 22:
            return fail(JD_RESULT_FAILURE_ICC, "ICC failure");
        case 23:
            return fail(JD_RESULT_CARDREMOVED, "Card removed");
        case 24:
            return fail(JD_RESULT_CARDAPPBLOCKED, "Card blocked");
        case 25:
        case 42:
            return fail(JD_RESULT_UNSUPPORTEDCARD, "Unsupported card");
        case 26:
            return fail(JD_RESULT_BADREAD, "Bad read");
        case 31:
            return fail(JD_RESULT_FAILURE_CLESS, "Contactless failure");
        case 91:
            return fail(JD_RESULT_CARDDECLINE, "Declined by card");
        default:
            if (c < 0)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
            return fail(JD_RESULT_DEVICE_ERROR, unknown_code(c));
    }
}

// --- reply readers ---------------------------------------------------------------------------

int JD_xpi_response_file(JD_dev_t *dev, char letter, int64_t number) {
    xpi::Message m = xpi::coded_reply(dev, letter, number);
    if (!m)
        return J_SM_WAIT;
    return xpi::finish(dev, JD_xpi_file_outcome(JD_xpi_digits(m.view(), 2)));
}

int JD_xpi_response_msr_keyed(JD_dev_t *dev, J_parser_t **msg) {
    J_parser_t *m = JD_xpi_take_plain(dev);
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    std::string_view v((const char *)J_parser_data(m), J_parser_len(m));
    JD_xpi_outcome o = JD_xpi_card_read_outcome(JD_xpi_digits(v, 2));
    if (!o.ok() || !msg) {
        J_parser_destroy(m);
        return xpi::finish(dev, o);
    }
    J_parser_consume(m, 2);
    *msg = m;
    return J_SM_NEXT;
}

int JD_xpi_response_emv_data(JD_dev_t *dev, J_parser_t **msg) {
    constexpr int64_t kTrackData = 21;
    int64_t code = -1;
    J_parser_t *m = nullptr;
    int rc = JD_xpi_response_emv(dev, &code, &m);
    if (rc != J_SM_NEXT)
        return rc;
    if (code == kTrackData) {
        J_parser_destroy(m);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
        return J_SM_ERROR;
    }
    *msg = m;
    return J_SM_NEXT;
}

int JD_xpi_response_emv(JD_dev_t *dev, int64_t *code, J_parser_t **msg) {
    J_parser_t *m = JD_xpi_take_plain(dev);
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    std::string_view v((const char *)J_parser_data(m), J_parser_len(m));
    JD_xpi_outcome o = JD_xpi_emv_outcome(v, code);
    if (!o.ok() || !msg) {
        J_parser_destroy(m);
        return xpi::finish(dev, o);
    }
    J_parser_consume(m, 5);
    *msg = m;
    return J_SM_NEXT;
}

// --- reply parsers ---------------------------------------------------------------------

namespace {

std::string trimmed(std::string_view s) {
    return std::string(J_str_trim(s));
}

// Fields of the device information answer.
constexpr size_t kInfoMinLength = 90;  // after the status
constexpr size_t kInfoFields = 4;
constexpr size_t kLibraryWidth = 9, kKernelWidth = 9, kSerialWidth = 16;
constexpr size_t kMaxEntry = 63;
constexpr size_t kPinBlock = 16, kMaxKsn = 31, kMaxAccount = 31, kMaxCv = 31;

}  // namespace

JD_xpi_outcome JD_xpi_parse_device_info(std::string_view reply, JD_xpi_device_info *out) {
    int64_t status = JD_xpi_digits(reply, 2);
    if (status != 0)
        return fail(JD_RESULT_DEVICE_ERROR,
                    "Could not pull device info: " + std::to_string((long long)status));
    std::string_view rest = reply.substr(2);
    if (rest.size() < kInfoMinLength)
        return fail(JD_RESULT_DEVICE_ERROR, "Invalid response format");
    std::vector<std::string> fields = J_str_split(rest, (char)JD_XPI_FS);
    if (fields.size() < kInfoFields)
        return fail(JD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    out->has_fields = true;

    std::string model = fields[0].substr(0, fields[0].find(' '));
    if (model.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read model");
    out->model = model;
    out->model_id = JD_xpi_model_from_str(model.c_str());
    if (!out->model_id)
        return fail(JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: " + model);

    std::string_view version = J_str_trim(fields[1]);
    size_t zeros = 0;
    while (zeros < version.size() && version[zeros] == '0') zeros++;
    out->appver = std::string(version.substr(zeros));
    out->version_ok = JD_xpi_version_is_supported(out->appver.c_str());
    if (!out->version_ok)
        return fail(JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: " + out->appver);

    const std::string &f3 = fields[2];
    auto part = [&](size_t at, size_t width) {
        return at < f3.size() ? trimmed(std::string_view(f3).substr(at, width)) : std::string();
    };
    if (part(0, kLibraryWidth).empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read library version");
    out->kernver = part(kLibraryWidth, kKernelWidth);
    if (out->kernver.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read EMV Kernel version");
    out->serial = part(kLibraryWidth + kKernelWidth, kSerialWidth);
    if (out->serial.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read serial number");
    return {};
}

JD_xpi_outcome JD_xpi_parse_confirm(std::string_view reply, bool *yes) {
    if (reply.substr(0, 3) != "000")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    int64_t code = JD_xpi_digits(reply.substr(3), 2);
    switch (code) {
        case 0:
            *yes = true;
            return {};
        case 2:
            *yes = false;
            return {};
        case 1:
            return fail(JD_RESULT_CORRECTION, "Correction");
        case 4:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        default:
            return fail(JD_RESULT_DEVICE_ERROR, "Unsupported selection " + std::to_string(code));
    }
}

JD_xpi_outcome JD_xpi_parse_list(std::string_view reply, int *index, bool *again) {
    *again = false;
    *index = -1;
    int64_t code = JD_xpi_digits(reply, 2);
    switch (code) {
        case -1:
            return fail(JD_RESULT_DEVICE_ERROR, "Missing response code");
        case 0:
            *again = true;
            return {};
        case 1:
            return fail(JD_RESULT_DEVICE_ERROR, "Could not determine selection");
        case 2:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        case 3:
            return fail(JD_RESULT_CANCEL, "Canceled");
        case 4:
            return fail(JD_RESULT_CORRECTION, "corection selected");
        case 10:
        case 11:
        case 12:
        case 13:
            *index = (int)(code - 10);
            return {};
        default:
            return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    }
}

JD_xpi_outcome JD_xpi_parse_entry(std::string_view reply, std::string *data) {
    if (!reply.empty() && reply[0] == (char)JD_EOT)
        return fail(JD_RESULT_CANCEL, "Canceled");
    if (reply.substr(0, 3) != "Z51")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    // At most 63 characters are read; what the terminal sent past them is
    // dropped. An empty entry is for the caller to judge.
    std::string_view entered = reply.substr(3, kMaxEntry);
    data->assign(entered.data(), entered.size());
    return {};
}

JD_xpi_outcome JD_xpi_parse_pin(std::string_view reply, std::string *ksn, std::string *pin) {
    if (!reply.empty() && reply[0] == (char)JD_EOT)
        return fail(JD_RESULT_CANCEL, "Canceled");
    if (reply.substr(0, 2) != "71")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    unsigned char status = reply.size() > 2 ? (unsigned char)reply[2] : 0;
    std::string_view rest = reply.size() > 3 ? reply.substr(3) : std::string_view();
    switch (status) {
        case '0':
            if (rest.size() < kPinBlock)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not parse pin");
            if (rest.size() - kPinBlock > kMaxKsn)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not parse ksn");
            ksn->assign(rest.substr(0, rest.size() - kPinBlock));
            pin->assign(rest.substr(rest.size() - kPinBlock));
            return {};
        case '1':
            return fail(JD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
        case '2':
            return fail(JD_RESULT_DEVICE_ERROR, "Missing or invalid account number");
        case '3':
            return fail(JD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8");
        case '9':
            return fail(JD_RESULT_DEVICE_ERROR, "Invalid parameter");
        default:
            return fail(JD_RESULT_DEVICE_ERROR,
                        "PIN failure: code (" + std::to_string((unsigned long long)status) + ")");
    }
}

bool JD_xpi_parse_keyed(std::string_view data, JD_xpi_keyed_card *out) {
    size_t fs = data.find((char)JD_XPI_FS);
    if (fs == std::string_view::npos || fs > kMaxAccount)
        return false;
    std::string_view rest = data.substr(fs + 1);
    if (rest.size() < 4)
        return false;
    out->account.assign(data.substr(0, fs));
    // The terminal gives YYMM; callers take MMYY.
    out->expdate = {rest[2], rest[3], rest[0], rest[1]};
    rest.remove_prefix(rest.size() > 5 ? 5 : rest.size());
    if (!rest.empty()) {
        rest.remove_prefix(1);
        out->cv.assign(rest.substr(0, kMaxCv));
    }
    return true;
}

std::string JD_xpi_parse_encryption(std::string_view data) {
    return std::string(data.substr(0, 3));
}

// --- write stage -------------------------------------------------------------------------
//
// The terminal's serial receiver misses bytes that follow too closely on
// what it just answered (an ACK straight after its reply, a command straight
// after its ACK), so every chunk the host writes leaves a fixed time after
// it was handed down, in order. The layer holds each chunk with its due time
// and a timer of the device's loop hands what is due to the layer below.

namespace {

constexpr char kLatencyLayerName[] = "XPILATENCY";

struct Latency {
    J_io_layer_t *layer = nullptr;
    J_event_timer_t *timer = nullptr;
    int64_t latency_ms = 0;
    struct Chunk {
        int64_t due;
        J_bytes bytes;
    };
    std::deque<Chunk> held;
};

void arm_next(Latency *l) {
    if (l->held.empty() || !l->timer)
        return;
    int64_t wait = l->held.front().due - J_time_ms_monotonic();
    J_event_timer_start(l->timer, wait > 0 ? wait : 0);
}

void drop_held(Latency *l) {
    for (auto &c : l->held) J_wipe_clear(c.bytes);
    l->held.clear();
}

int latency_init(J_io_layer_t *layer, void *arg) {
    Latency *l = static_cast<Latency *>(arg);
    l->layer = layer;
    J_io_layer_set_data(layer, l);
    return 0;
}

long latency_write(J_io_layer_t *layer, const void *buf, size_t len) {
    Latency *l = static_cast<Latency *>(J_io_layer_get_data(layer));
    Latency::Chunk c;
    c.due = J_time_ms_monotonic() + l->latency_ms;
    J_bytes_append(c.bytes, static_cast<const unsigned char *>(buf), len);
    bool idle = l->held.empty();
    l->held.push_back(std::move(c));
    if (idle)
        arm_next(l);
    return static_cast<long>(len);
}

void latency_destroy(J_io_layer_t *layer) {
    Latency *l = static_cast<Latency *>(J_io_layer_get_data(layer));
    if (!l)
        return;
    if (l->timer)
        J_event_timer_remove(l->timer);
    drop_held(l);
    delete l;
}

void latency_timer_cb(J_event_t *, int type, J_io_t *, void *data) {
    Latency *l = static_cast<Latency *>(data);
    if (type != J_EVENT_OTHER)
        return;
    if (!J_io_is_connected(J_io_layer_get_io(l->layer))) {
        // What was held is for a link that is gone.
        drop_held(l);
        return;
    }
    int64_t now = J_time_ms_monotonic();
    while (!l->held.empty() && l->held.front().due <= now) {
        J_bytes &b = l->held.front().bytes;
        long r = J_io_layer_write_lower(l->layer, b.data(), b.size());
        J_wipe_clear(b);
        l->held.pop_front();
        if (r < 0) {
            drop_held(l);
            return;
        }
    }
    arm_next(l);
}

const J_io_layer_callbacks kLatencyLayer = {latency_init, nullptr, latency_write,
                                            nullptr,      nullptr, latency_destroy};

}  // namespace

int JD_xpi_add_write_latency(JD_dev_t *dev, J_io_t *io, int64_t latency_ms) {
    if (!dev || !io || !dev->loop)
        return 0;
    Latency *l = new Latency();
    l->latency_ms = latency_ms;
    l->timer = J_event_timer_add(dev->loop, latency_timer_cb, l);
    // A refused layer still runs destroy, which frees l once init handed it over.
    if (!J_io_layer_register(io, kLatencyLayerName, &kLatencyLayer, l)) {
        if (!l->layer) {
            if (l->timer)
                J_event_timer_remove(l->timer);
            delete l;
        }
        return 0;
    }
    return 1;
}
