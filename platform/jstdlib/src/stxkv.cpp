// The STX key/value framing: writers, the frame finder and split, the body
// reader.
#include "jstdlib/stxkv.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "jstdlib/wipe.h"

// Builds and parses frames made of a start byte, an id, a separator, key=value lines and an end
// byte. On output, the head, the pairs and the end are appended to one buffer, and the caller must
// call them in that order. On input, the frame finder measures raw bytes, the split separates id
// from body, and the body reader hands pairs to a callback or stores them in a dictionary. Quoting
// links the two sides: the writer doubles quotes inside a quoted value and the reader halves them
// again.
const J_stxkv_style J_STXKV_POS_REPLY = {false, "\r\n"};
const J_stxkv_style J_STXKV_EXACT = {true, "\n"};

namespace {

bool is_eol(char c) {
    return c == '\r' || c == '\n';
}

// Strips spaces only, so a tab at either end of a key or unquoted value is kept.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool needs_quotes(std::string_view value, const J_stxkv_style &style) {
    if (value.find_first_of(style.quote_all_unsafe ? "\"\r\n" : "\"\n") != std::string_view::npos)
        return true;
    // The reader trims spaces around unquoted values, so quotes are what keeps them.
    return style.quote_all_unsafe && !value.empty() &&
           (value.front() == ' ' || value.back() == ' ');
}

// Every pair of double quotes as one.
void unescape_into(std::string_view raw, J_secret_string *out) {
    // A lone quote is copied as it is, and three in a row give two.
    for (size_t i = 0; i < raw.size(); i++) {
        out->push_back(raw[i]);
        if (raw[i] == '"' && i + 1 < raw.size() && raw[i + 1] == '"')
            i++;
    }
}

void to_kvs(void *data, std::string_view key, std::string_view value) {
    // The dictionary takes keys as C texts: one with a NUL byte would be cut
    // short at it and could stand in for another key ("code\0x" for
    // "code"), so such a pair is dropped.
    if (key.find('\0') != std::string_view::npos)
        return;
    // The temporary string supplies the terminating NUL and lives until the call returns. The
    // value goes with its length, so it may hold NUL bytes.
    J_kvs_setn(static_cast<J_kvs_t *>(data), std::string(key).c_str(), value.data(), value.size());
}

}  // namespace

void J_stxkv_write_head(J_buf_t *out, std::string_view id) {
    J_buf_append_byte(out, J_STX);
    J_buf_append(out, id.data(), id.size());
    J_buf_append_byte(out, J_STXKV_FS);
}

// The key is written raw, so it must not contain '=' or a line break, or the reader would divide
// the line elsewhere.
void J_stxkv_write_pair(J_buf_t *out, std::string_view key, std::string_view value,
                        const J_stxkv_style &style) {
    J_buf_append(out, key.data(), key.size());
    J_buf_append_byte(out, '=');
    if (needs_quotes(value, style)) {
        J_buf_append_byte(out, '"');
        // Runs between quotes go out whole; each quote is doubled.
        size_t from = 0;
        // For a"b the loop appends a" and then another quote, and the tail adds b, giving "a""b"
        // with the outer quotes.
        for (size_t q; (q = value.find('"', from)) != std::string_view::npos; from = q + 1) {
            J_buf_append(out, value.data() + from, q + 1 - from);
            J_buf_append_byte(out, '"');
        }
        J_buf_append(out, value.data() + from, value.size() - from);
        J_buf_append_byte(out, '"');
    } else {
        J_buf_append(out, value.data(), value.size());
    }
    J_buf_append_str(out, style.line_end);
}

void J_stxkv_write_end(J_buf_t *out) {
    J_buf_append_byte(out, J_ETX);
}

// Junk reports how many bytes precede the next start byte, or the whole length if there is none. A
// partial result returns len, which can serve as from once more bytes are appended, sparing a
// rescan.
J_stxkv_found J_stxkv_find_frame(const unsigned char *data, size_t len, size_t from,
                                 bool stx_breaks) {
    if (len == 0)
        return {J_STXKV_FRAME_PARTIAL, 0};
    if (data[0] != J_STX) {
        const void *stx = std::memchr(data, J_STX, len);
        return {J_STXKV_FRAME_JUNK,
                stx ? size_t(static_cast<const unsigned char *>(stx) - data) : len};
    }
    // Starting at 1 or later keeps the frame's own start byte from counting as a second one.
    from = std::min(std::max<size_t>(from, 1), len);
    const void *etx = std::memchr(data + from, J_ETX, len - from);
    const size_t end = etx ? size_t(static_cast<const unsigned char *>(etx) - data) : len;
    if (stx_breaks) {
        // The search stops at the end byte, since a start byte beyond it belongs to the next
        // frame.
        if (const void *stx = std::memchr(data + from, J_STX, end - from))
            return {J_STXKV_FRAME_BROKEN, size_t(static_cast<const unsigned char *>(stx) - data)};
    }
    if (!etx)
        return {J_STXKV_FRAME_PARTIAL, len};
    return {J_STXKV_FRAME_WHOLE, end + 1};
}

bool J_stxkv_split(std::string_view inside, std::string_view *id, std::string_view *body) {
    // Only the first separator divides, so later ones stay in the body. On failure the outputs are
    // left untouched.
    size_t fs = inside.find(char(J_STXKV_FS));
    if (fs == std::string_view::npos)
        return false;
    *id = inside.substr(0, fs);
    *body = inside.substr(fs + 1);
    return true;
}

// The views passed to the callback hold only during that call, because the quoted buffer is
// reused. A max_pairs of 0 means no limit; when the limit is exceeded, the pairs before it have
// already been delivered.
bool J_stxkv_read_body(std::string_view body, J_stxkv_pair_cb pair, void *data, size_t max_pairs) {
    size_t pairs = 0;
    size_t pos = 0;
    const size_t end = body.size();
    // A quoted value is built here, in a block never grown (a grown string
    // leaves its old block behind unwiped) and wiped when it goes.
    J_secret_string quoted;
    while (pos < end) {
        size_t eol = pos;
        while (eol < end && !is_eol(body[eol])) eol++;
        std::string_view line = body.substr(pos, eol - pos);
        size_t eq = line.find('=');
        // Lines without '=' are skipped, including the empty one seen between the two characters
        // of a CR LF.
        if (eq == std::string_view::npos) {
            pos = eol + 1;
            continue;
        }
        std::string_view key = trim_blanks(line.substr(0, eq));
        size_t q = pos + eq + 1;
        while (q < eol && (body[q] == ' ' || body[q] == '\t')) q++;
        std::string_view value;
        if (q < eol && body[q] == '"') {
            J_wipe_clear(quoted);
            // Each character stored uses up at least one body character after the opening quote,
            // so this bound is enough.
            quoted.reserve(end - q);
            size_t i = q + 1;
            bool closed = false;
            for (; i < end; i++) {
                if (body[i] == '"') {
                    if (i + 1 < end && body[i + 1] == '"') {
                        quoted.push_back('"');
                        i++;
                        continue;
                    }
                    closed = true;
                    break;
                }
                quoted.push_back(body[i]);
            }
            if (!closed) {
                // The body's last character stands in for the closing quote
                // (even when it is one of a doubled pair).
                J_wipe_clear(quoted);
                // With k="ab as the body, q is 2 and end is 5, so one character is taken and the
                // value is a.
                if (end > q + 1)
                    unescape_into(body.substr(q + 1, end - 1 - (q + 1)), &quoted);
                pos = end;
            } else {
                // A quoted value may span lines, so the line end is sought again from the closing
                // quote, and text between them is ignored.
                size_t after = i + 1;
                while (after < end && !is_eol(body[after])) after++;
                pos = after + 1;
            }
            value = quoted;
        } else {
            value = trim_blanks(body.substr(pos + eq + 1, eol - (pos + eq + 1)));
            pos = eol + 1;
        }
        if (key.empty())
            continue;
        // Pairs with an empty key never reach this count.
        if (max_pairs && ++pairs > max_pairs) {
            J_wipe_clear(quoted);
            return false;
        }
        pair(data, key, value);
    }
    J_wipe_clear(quoted);
    return true;
}

bool J_stxkv_read_body(std::string_view body, J_kvs_t *out, size_t max_pairs) {
    return J_stxkv_read_body(body, to_kvs, out, max_pairs);
}
