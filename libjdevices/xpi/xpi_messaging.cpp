// XPI messages on the framed link: the command writer, the frame reader the
// link calls for every received byte run, the readers that take a reply or
// an acknowledgement off the receive queue, and the three result-code
// tables several flows share.
//
// The frame reader differs from the link's default in two ways. A lone EOT
// from the terminal (it gave up on what it was doing) is a message of its
// own and frees the link for the next frame. And a few replies carry
// counted binary data (TLV records) that may hold 0x03: those are cut by
// their length, not at the first ETX.
#include <strings.h>

#include <cstring>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_int.h"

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

// A counted reply's name followed by less than a header: its ETX stands
// in the result code, or where the length would begin after an error code.
bool short_reply(const unsigned char *p) {
    return p[4] == J_ETX || p[5] == J_ETX || (p[6] == J_ETX && !is_success(p + 4));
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

void JD_dev_xpi_add_buf_message(JD_dev_t *dev, const char *command, J_buf_t *data,
                                int with_length) {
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

void JD_dev_xpi_send(JD_dev_t *dev, std::string_view command, std::string_view data) {
    J_bytes msg;
    J_bytes_append(msg, command.data(), command.size());
    J_bytes_append(msg, data.data(), data.size());
    JD_messaging_add_message(dev, msg.data(), msg.size());
    J_wipe_clear(msg);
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
    // short frame. An error reply carries no data: one that ends where the
    // length would begin ("C3123", ETX, LRC), or sooner, is read up to its
    // ETX, also when the next frame came in the same read.
    size_t from = 1, etx = 0;
    bool found = false;
    if (n >= kCountedHeader && is_counted(p + 1) && !short_reply(p)) {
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
    unsigned char lrc = 0;
    for (size_t i = 1; i <= etx; i++) lrc ^= p[i];
    *taken = etx + 2;
    if (p[etx + 1] != lrc)
        return J_STXETX_LRC_FAILED;
    if (payload)
        payload->assign((const char *)p + 1, etx - 1);
    return J_STXETX_OK;
}

int JD_dev_xpi_unwrapper(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int /*flags*/) {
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

J_parser_t *JD_dev_xpi_get_message(JD_dev_t *dev, char *letter, int64_t *number, int *ack) {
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

J_parser_t *JD_dev_xpi_get_response(JD_dev_t *dev, char letter, int64_t number, int *ack) {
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

int JD_dev_xpi_get_ack(JD_dev_t *dev) {
    int ack = 0;
    J_parser_t *m = JD_messaging_fan_get_message(dev, &ack);
    J_parser_destroy(m);
    return ack;
}

J_parser_t *JD_dev_xpi_take_plain(JD_dev_t *dev) {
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

void JD_dev_xpi_append_display_message(J_buf_t *buf, const char *text, size_t lines, size_t width,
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

int JD_dev_xpi_response_file(JD_dev_t *dev, char letter, int64_t number) {
    xpi::Message m(JD_dev_xpi_get_response(dev, letter, number, nullptr));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    return xpi::finish(dev, JD_xpi_file_outcome(JD_xpi_digits(m.view(), 2)));
}

int JD_dev_xpi_response_msr_keyed(JD_dev_t *dev, J_parser_t **msg) {
    J_parser_t *m = JD_dev_xpi_take_plain(dev);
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

int JD_dev_xpi_response_emv_data(JD_dev_t *dev, J_parser_t **msg) {
    constexpr int64_t kTrackData = 21;
    int64_t code = -1;
    J_parser_t *m = nullptr;
    int rc = JD_dev_xpi_response_emv(dev, &code, &m);
    if (rc != J_SM_NEXT)
        return rc;
    if (code == kTrackData) {
        J_parser_destroy(m);
        JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Received trackdata response during EMV");
        return J_SM_ERROR;
    }
    *msg = m;
    return J_SM_NEXT;
}

int JD_dev_xpi_response_emv(JD_dev_t *dev, int64_t *code, J_parser_t **msg) {
    J_parser_t *m = JD_dev_xpi_take_plain(dev);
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
