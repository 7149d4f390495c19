// STX framing of POS requests and replies.
#include "comm_std.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char FS = 0x1C;

int fail(char *err, size_t errlen, const char *text)
{
    if (err && errlen > 0) {
        size_t n = std::min(errlen - 1, std::strlen(text));
        std::memcpy(err, text, n);
        err[n] = '\0';
    }
    return COMM_PARSE_MALFORMED;
}

bool is_eol(char c) { return c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

bool starts_with_ping(std::string_view body)
{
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
// line breaks; the rest of that line is dropped.
void parse_body(std::string_view body, J_kvs_t *dict)
{
    size_t pos = 0;
    const size_t end = body.size();
    while (pos < end) {
        size_t eol = pos;
        while (eol < end && !is_eol(body[eol]))
            eol++;
        std::string_view line = body.substr(pos, eol - pos);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            pos = eol + 1;
            continue;
        }
        std::string_view key = trim_blanks(line.substr(0, eq));
        size_t v = pos + eq + 1;
        size_t q = v;
        while (q < eol && (body[q] == ' ' || body[q] == '\t'))
            q++;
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
                while (after < end && !is_eol(body[after]))
                    after++;
                pos = after + 1;
            }
            UnescapeQuotes(&value);
            if (!key.empty())
                J_kvs_setn(dict, std::string(key).c_str(), value.data(), value.size());
            continue;
        }
        if (!key.empty()) {
            std::string_view value = trim_blanks(body.substr(v, eol - v));
            J_kvs_setn(dict, std::string(key).c_str(), value.data(), value.size());
        }
        pos = eol + 1;
    }
}

// Where the reader left off in a frame that is still arriving. A firmware
// upload comes as one frame of up to 32 MiB in reads of a few KiB; looking
// for ETX and STX over the whole frame on every read would cost O(n^2)
// (minutes of event-loop time for one upload), so the reader remembers how
// far it has looked and only looks at what arrived since.
//
// The parser has no room for this, so it is kept here by parser address.
// An entry is believed only while the parser still starts the frame at the
// same address, has not shrunk, and holds the same bytes at the frame's
// start and just before where the last look ended. A parser that was
// consumed, compacted or grew into a new block fails that check and is looked
// at from the start again (growth doubles the block, so those fresh looks add
// up to O(n) per frame); so does one that was freed and whose address another
// connection's parser got, unless that one carries the same bytes at both
// places, which in practice means the same frame sent again. Small frames are
// not remembered at all: rescanning them is cheap. Only the "incomplete"
// answer ever rests on an entry; every other answer comes from a full look.
struct Resume {
    const unsigned char *data;  // J_parser_data when last looked at
    size_t seen;                // [1, seen) holds no ETX and no STX
    uint64_t marks;             // of the bytes at the start and before seen
};
constexpr size_t RESUME_MIN = 64 * 1024;
constexpr size_t RESUME_MARK = 64;
constexpr size_t RESUME_MAX_ENTRIES = 256;  // dropped connections leave theirs behind
std::mutex resume_lock;
std::unordered_map<const J_parser_t *, Resume> resume_map;

uint64_t marks_of(const unsigned char *data, size_t seen)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    auto mix = [&h](const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(data, RESUME_MARK);
    mix(data + seen - RESUME_MARK, RESUME_MARK);
    return h;
}

size_t resume_from(const J_parser_t *parser, const unsigned char *data, size_t len)
{
    std::lock_guard<std::mutex> g(resume_lock);
    auto it = resume_map.find(parser);
    if (it == resume_map.end())
        return 1;
    const Resume &r = it->second;
    if (r.data == data && r.seen <= len && r.marks == marks_of(data, r.seen))
        return r.seen;
    resume_map.erase(it);
    return 1;
}

void resume_save(const J_parser_t *parser, const unsigned char *data, size_t seen)
{
    std::lock_guard<std::mutex> g(resume_lock);
    if (seen < RESUME_MIN) {
        resume_map.erase(parser);
        return;
    }
    if (resume_map.size() >= RESUME_MAX_ENTRIES && !resume_map.count(parser))
        resume_map.clear();  // costs each big frame in progress one fresh look
    resume_map[parser] = Resume{data, seen, marks_of(data, seen)};
}

void resume_forget(const J_parser_t *parser)
{
    std::lock_guard<std::mutex> g(resume_lock);
    resume_map.erase(parser);
}

void write_head(J_buf_t *buf, const comm_state_t *cs)
{
    J_buf_append_byte(buf, STX);
    if (cs)
        J_buf_append(buf, cs->identifier.data(), cs->identifier.size());
    J_buf_append_byte(buf, FS);
}

}  // namespace

void UnescapeQuotes(std::string *text)
{
    size_t out = 0;
    for (size_t i = 0; i < text->size(); i++, out++) {
        (*text)[out] = (*text)[i];
        if ((*text)[i] == '"' && i + 1 < text->size() && (*text)[i + 1] == '"')
            i++;
    }
    text->resize(out);
}

void UnescapeQuotes(char *text)
{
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

int comm_parse_std(J_parser_t *parser, J_kvs_t *dict, comm_state_t *cs, char *err, size_t errlen)
{
    if (err && errlen > 0)
        err[0] = '\0';
    const size_t len = J_parser_len(parser);
    if (len == 0)
        return COMM_PARSE_INCOMPLETE;
    const unsigned char *data = J_parser_data(parser);
    if (data[0] != STX) {
        // One byte per read event: the connection layer answers each with
        // an error, as the POS has always seen it.
        resume_forget(parser);
        J_parser_consume(parser, 1);
        return fail(err, errlen, "Missing STX");
    }

    // Nothing new that could end or break off the frame: still incomplete,
    // unless it has grown past the limit (decided below on a full look).
    const size_t from = resume_from(parser, data, len);
    if (len <= COMM_MAX_REQUEST && !std::memchr(data + from, ETX, len - from) &&
        !std::memchr(data + from, STX, len - from)) {
        resume_save(parser, data, len);
        return COMM_PARSE_INCOMPLETE;
    }
    resume_forget(parser);

    const unsigned char *etx = static_cast<const unsigned char *>(std::memchr(data + 1, ETX, len - 1));
    const size_t scan = etx ? size_t(etx - data) : len;
    const unsigned char *next_stx = static_cast<const unsigned char *>(std::memchr(data + 1, STX, scan - 1));
    if (next_stx) {
        // A new frame started before this one ended: it was broken off.
        J_parser_consume(parser, size_t(next_stx - data));
        return fail(err, errlen, "Missing ETX");
    }
    if (!etx) {
        if (len > COMM_MAX_REQUEST) {
            J_parser_consume(parser, len);
            return fail(err, errlen, COMM_TOO_LARGE_TEXT);
        }
        return COMM_PARSE_INCOMPLETE;
    }
    const size_t frame_len = size_t(etx - data) + 1;
    if (frame_len > COMM_MAX_REQUEST) {
        J_parser_consume(parser, frame_len);
        return fail(err, errlen, COMM_TOO_LARGE_TEXT);
    }

    // Copy the frame out before consuming: the parser may compact.
    std::string frame(reinterpret_cast<const char *>(data) + 1, frame_len - 2);
    J_parser_consume(parser, frame_len);

    size_t fs = frame.find(char(FS));
    if (fs == std::string::npos || fs == 0)
        return fail(err, errlen, "Missing FS");
    if (cs)
        cs->identifier.assign(frame, 0, fs);

    std::string_view body(frame);
    body.remove_prefix(fs + 1);
    if (starts_with_ping(body))
        J_kvs_set(dict, "b_action", "ping");
    else
        parse_body(body, dict);
    OPENSSL_cleanse(frame.data(), frame.size());  // may carry a password
    return COMM_PARSE_COMPLETE;
}

void comm_write_io_std_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv)
{
    write_head(buf, cs);
    if (csv)
        J_buf_append_str(buf, csv);
    J_buf_append_byte(buf, ETX);
}

void comm_write_io_std_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict)
{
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

void comm_write_io_std(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv)
{
    if (csv)
        comm_write_io_std_csv(buf, cs, csv);
    else
        comm_write_io_std_kvs(buf, cs, dict);
}
