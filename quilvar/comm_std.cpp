// STX framing of POS requests and replies.
#include "comm_std.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "comm_std_resume.h"

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char FS = 0x1C;

bool is_eol(char c) {
    return c == '\r' || c == '\n';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool starts_with_ping(std::string_view body) {
    static const char ping[] = "ping";
    if (body.size() < 4)
        return false;
    for (size_t i = 0; i < 4; i++) {
        char c = body[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != ping[i])
            return false;
    }
    return true;
}

// Body of a frame: lines of key=value, ending at CR or LF in any mix. A value
// that opens with a double quote runs to the next lone double quote, across
// line breaks; the rest of that line is dropped. False, with the pairs so far
// in dict, once more than COMM_MAX_KEYS pairs were given.
bool parse_body(std::string_view body, J_kvs_t *dict) {
    size_t pairs = 0;
    size_t pos = 0;
    const size_t end = body.size();
    while (pos < end) {
        size_t eol = pos;
        while (eol < end && !is_eol(body[eol])) eol++;
        std::string_view line = body.substr(pos, eol - pos);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            pos = eol + 1;
            continue;
        }
        std::string_view key = trim_blanks(line.substr(0, eq));
        size_t v = pos + eq + 1;
        size_t q = v;
        while (q < eol && (body[q] == ' ' || body[q] == '\t')) q++;
        if (q < eol && body[q] == '"') {
            // Quoted: find the closing quote, skipping doubled ones.
            size_t i = q + 1;
            size_t close = std::string_view::npos;
            while (i < end) {
                if (body[i] == '"') {
                    if (i + 1 < end && body[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    close = i;
                    break;
                }
                i++;
            }
            std::string value;
            if (close == std::string_view::npos) {
                // Never closed: it runs to the end of the body, whose last
                // character stands in for the closing quote.
                if (end > q + 1)
                    value.assign(body.substr(q + 1, end - 1 - (q + 1)));
                pos = end;
            } else {
                value.assign(body.substr(q + 1, close - (q + 1)));
                size_t after = close + 1;
                while (after < end && !is_eol(body[after])) after++;
                pos = after + 1;
            }
            UnescapeQuotes(&value);
            if (!key.empty() && ++pairs > COMM_MAX_KEYS) {
                OPENSSL_cleanse(value.data(), value.size());
                return false;
            }
            if (!key.empty())
                J_kvs_setn(dict, std::string(key).c_str(), value.data(), value.size());
            OPENSSL_cleanse(value.data(), value.size());  // may be a password
            continue;
        }
        if (!key.empty()) {
            if (++pairs > COMM_MAX_KEYS)
                return false;
            std::string_view value = trim_blanks(body.substr(v, eol - v));
            J_kvs_setn(dict, std::string(key).c_str(), value.data(), value.size());
        }
        pos = eol + 1;
    }
    return true;
}

// [1, seen) of the frame holds no ETX and no STX.
struct Seen {
    size_t seen;
};
comm_resume::Table<Seen> resume;

void write_head(J_buf_t *buf, const comm_state_t *cs) {
    J_buf_append_byte(buf, STX);
    if (cs)
        J_buf_append(buf, cs->identifier.data(), cs->identifier.size());
    J_buf_append_byte(buf, FS);
}

}  // namespace

void UnescapeQuotes(std::string *text) {
    size_t out = 0;
    for (size_t i = 0; i < text->size(); i++, out++) {
        (*text)[out] = (*text)[i];
        if ((*text)[i] == '"' && i + 1 < text->size() && (*text)[i + 1] == '"')
            i++;
    }
    // The bytes cut off stay in the string's block: clear them.
    if (out < text->size())
        OPENSSL_cleanse(text->data() + out, text->size() - out);
    text->resize(out);
}

void UnescapeQuotes(char *text) {
    if (!text)
        return;
    char *out = text;
    for (char *in = text; *in; in++, out++) {
        *out = *in;
        if (in[0] == '"' && in[1] == '"')
            in++;
    }
    *out = '\0';
}

int comm_parse_std(J_parser_t *parser, J_kvs_t *dict, comm_state_t *cs, char *err, size_t errlen) {
    if (err && errlen > 0)
        err[0] = '\0';
    const size_t len = J_parser_len(parser);
    if (len == 0)
        return COMM_PARSE_INCOMPLETE;
    const unsigned char *data = J_parser_data(parser);
    if (data[0] != STX) {
        // One byte per read event: the connection layer answers each with
        // an error, as the POS has always seen it.
        resume.forget(parser);
        J_parser_consume(parser, 1);
        return comm_parse_fail(err, errlen, "Missing STX");
    }

    // Nothing new that could end or break off the frame: still incomplete,
    // unless it has grown past the limit (decided below on a full look).
    Seen last{1};
    resume.find(parser, data, len, &last);
    const size_t from = last.seen;
    if (len <= COMM_MAX_REQUEST && !std::memchr(data + from, ETX, len - from) &&
        !std::memchr(data + from, STX, len - from)) {
        resume.save(parser, data, len, Seen{len});
        return COMM_PARSE_INCOMPLETE;
    }
    resume.forget(parser);

    const unsigned char *etx =
        static_cast<const unsigned char *>(std::memchr(data + 1, ETX, len - 1));
    const size_t scan = etx ? size_t(etx - data) : len;
    const unsigned char *next_stx =
        static_cast<const unsigned char *>(std::memchr(data + 1, STX, scan - 1));
    if (next_stx) {
        // A new frame started before this one ended: it was broken off.
        J_parser_consume(parser, size_t(next_stx - data));
        return comm_parse_fail(err, errlen, "Missing ETX");
    }
    if (!etx) {
        if (len > COMM_MAX_REQUEST) {
            J_parser_consume(parser, len);
            return comm_parse_fail(err, errlen, COMM_TOO_LARGE_TEXT, COMM_PARSE_FATAL);
        }
        return COMM_PARSE_INCOMPLETE;
    }
    const size_t frame_len = size_t(etx - data) + 1;
    if (frame_len > COMM_MAX_REQUEST) {
        J_parser_consume(parser, len);
        return comm_parse_fail(err, errlen, COMM_TOO_LARGE_TEXT, COMM_PARSE_FATAL);
    }

    // Copy the frame out before consuming: the parser may compact.
    std::string frame(reinterpret_cast<const char *>(data) + 1, frame_len - 2);
    J_parser_consume(parser, frame_len);

    size_t fs = frame.find(char(FS));
    if (fs == std::string::npos || fs == 0)
        return comm_parse_fail(err, errlen, "Missing FS");
    if (cs)
        cs->identifier.assign(frame, 0, fs);

    std::string_view body(frame);
    body.remove_prefix(fs + 1);
    bool whole = true;
    if (starts_with_ping(body))
        J_kvs_set(dict, "b_action", "ping");
    else
        whole = parse_body(body, dict);
    OPENSSL_cleanse(frame.data(), frame.size());  // may carry a password
    if (!whole) {
        J_kvs_clear(dict);
        return comm_parse_fail(err, errlen, COMM_TOO_MANY_KEYS_TEXT);
    }
    return COMM_PARSE_COMPLETE;
}

void comm_write_io_std_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv) {
    write_head(buf, cs);
    if (csv)
        J_buf_append_str(buf, csv);
    J_buf_append_byte(buf, ETX);
}

void comm_write_io_std_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict) {
    write_head(buf, cs);
    if (!dict) {
        J_buf_append_byte(buf, ETX);
        return;
    }
    for (const auto &[key, value] : dict->items) {
        J_buf_append(buf, key.data(), key.size());
        J_buf_append_byte(buf, '=');
        if (value.find_first_of("\"\n") != std::string::npos) {
            J_buf_append_byte(buf, '"');
            for (char c : value) {
                if (c == '"')
                    J_buf_append_byte(buf, '"');
                J_buf_append_byte(buf, static_cast<unsigned char>(c));
            }
            J_buf_append_byte(buf, '"');
        } else {
            J_buf_append(buf, value.data(), value.size());
        }
        J_buf_append(buf, "\r\n", 2);
    }
    J_buf_append_byte(buf, ETX);
}

void comm_write_io_std(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv) {
    if (csv)
        comm_write_io_std_csv(buf, cs, csv);
    else
        comm_write_io_std_kvs(buf, cs, dict);
}

int comm_parse_fail(char *err, size_t errlen, const char *text, int result) {
    if (err && errlen > 0) {
        size_t n = std::min(errlen - 1, std::strlen(text));
        std::memcpy(err, text, n);
        err[n] = '\0';
    }
    return result;
}
