// Bytes on the wire to the payment server: request frames, reply frames,
// key/value and CSV bodies.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pellox_internal.h"

namespace pellox {

void wipe(std::string *s) {
    if (!s->empty())
        OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

bool param_ok(const char *key, const char *value) {
    if (!key || !*key || !value)
        return false;
    if (std::strpbrk(key, "=\r\n\x02\x03\x1c"))
        return false;
    return !std::strpbrk(value, "\x02\x03\x1c");
}

void write_request(J_buf_t *out, const std::string &id, const Pairs &params) {
    J_buf_append_byte(out, STX);
    J_buf_append(out, id.data(), id.size());
    J_buf_append_byte(out, FS);
    for (const auto &[key, value] : params) {
        J_buf_append(out, key.data(), key.size());
        J_buf_append_byte(out, '=');
        if (value.find_first_of("\"\r\n") != std::string::npos ||
            (!value.empty() && (value.front() == ' ' || value.back() == ' '))) {
            J_buf_append_byte(out, '"');
            for (char c : value) {
                if (c == '"')
                    J_buf_append_byte(out, '"');
                J_buf_append_byte(out, static_cast<unsigned char>(c));
            }
            J_buf_append_byte(out, '"');
        } else {
            J_buf_append(out, value.data(), value.size());
        }
        J_buf_append_byte(out, '\n');
    }
    J_buf_append_byte(out, ETX);
}

int read_reply(J_parser_t *in, std::string *id, std::string *body, size_t *seen) {
    const size_t len = J_parser_len(in);
    if (len == 0)
        return FRAME_NONE;
    const unsigned char *data = J_parser_data(in);
    if (data[0] != STX) {
        const void *stx = std::memchr(data, STX, len);
        J_parser_consume(in, stx ? size_t(static_cast<const unsigned char *>(stx) - data) : len);
        *seen = 1;
        return FRAME_JUNK;
    }
    const size_t from = std::min(std::max<size_t>(*seen, 1), len);
    const unsigned char *etx =
        static_cast<const unsigned char *>(std::memchr(data + from, ETX, len - from));
    if (!etx) {
        *seen = len;
        return len > MAX_REPLY ? FRAME_TOO_BIG : FRAME_NONE;
    }
    *seen = 1;
    const size_t flen = size_t(etx - data) + 1;
    const unsigned char *fs =
        static_cast<const unsigned char *>(std::memchr(data + 1, FS, flen - 2));
    if (!fs) {
        J_parser_consume(in, flen);
        return FRAME_JUNK;
    }
    id->assign(reinterpret_cast<const char *>(data) + 1, size_t(fs - data) - 1);
    body->assign(reinterpret_cast<const char *>(fs) + 1, size_t(etx - fs) - 1);
    J_parser_consume(in, flen);
    return FRAME_OK;
}

// Replies carry key material, so these look at the body in place and wipe
// the one copy they make of a quoted value.
bool body_is_csv(const std::string &body) {
    std::string_view first(body);
    first = first.substr(0, first.find_first_of("\r\n"));
    return !first.empty() && first.find('=') == std::string_view::npos;
}

void parse_kv_body(const std::string &body, J_kvs_t *out) {
    auto trim = [](std::string_view s) {
        size_t a = s.find_first_not_of(' ');
        if (a == std::string_view::npos)
            return std::string_view();
        size_t b = s.find_last_not_of(' ');
        return s.substr(a, b - a + 1);
    };
    const std::string_view all(body);
    size_t pos = 0;
    const size_t end = all.size();
    std::string quoted;
    while (pos < end) {
        size_t eol = all.find_first_of("\r\n", pos);
        if (eol == std::string_view::npos)
            eol = end;
        size_t eq = all.find('=', pos);
        if (eq == std::string_view::npos || eq >= eol) {
            pos = eol + 1;
            continue;
        }
        std::string key(trim(all.substr(pos, eq - pos)));
        size_t v = eq + 1;
        while (v < eol && (all[v] == ' ' || all[v] == '\t')) v++;
        std::string_view value;
        if (v < eol && all[v] == '"') {
            // Built in a block as large as the rest of the body, so it never
            // grows (a grown string leaves its old block behind unwiped).
            wipe(&quoted);
            quoted.reserve(end - v);
            size_t i = v + 1;
            for (; i < end; i++) {
                if (all[i] == '"') {
                    if (i + 1 < end && all[i + 1] == '"') {
                        quoted.push_back('"');
                        i++;
                        continue;
                    }
                    break;
                }
                quoted.push_back(all[i]);
            }
            value = quoted;
            eol = all.find_first_of("\r\n", std::min(i, end));
            if (eol == std::string_view::npos)
                eol = end;
        } else {
            value = trim(all.substr(eq + 1, eol - eq - 1));
        }
        // A key with a NUL byte would be cut short at it and could stand in
        // for another key ("code\0x" for "code"): such a line is dropped.
        if (!key.empty() && key.find('\0') == std::string::npos)
            J_kvs_setn(out, key.c_str(), value.data(), value.size());
        pos = eol + 1;
    }
    wipe(&quoted);
}

}  // namespace pellox
