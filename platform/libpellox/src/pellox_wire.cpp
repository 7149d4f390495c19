// Bytes on the wire to the payment server: request frames, reply frames,
// key/value and CSV bodies, in the STX key/value framing (jstdlib/stxkv).

#include <cstring>
#include <string_view>

#include "jstdlib/stxkv.h"
#include "pellox_internal.h"

namespace pellox {

bool param_ok(const char *key, const char *value) {
    if (!key || !*key || !value)
        return false;
    if (std::strpbrk(key, "=\r\n\x02\x03\x1c"))
        return false;
    return !std::strpbrk(value, "\x02\x03\x1c");
}

void write_request(J_buf_t *out, const std::string &id, const Pairs &params) {
    J_stxkv_write_head(out, id);
    for (const auto &[key, value] : params) J_stxkv_write_pair(out, key, value, J_STXKV_EXACT);
    J_stxkv_write_end(out);
}

int read_reply(J_parser_t *in, std::string_view *id, std::string_view *body, size_t *frame_len,
               size_t *seen) {
    const size_t len = J_parser_len(in);
    if (len == 0)
        return FRAME_NONE;
    const J_stxkv_found found = J_stxkv_find_frame(J_parser_data(in), len, *seen, false);
    if (found.kind == J_STXKV_FRAME_JUNK) {
        J_parser_consume(in, found.len);
        *seen = 1;
        return FRAME_JUNK;
    }
    if (found.kind == J_STXKV_FRAME_PARTIAL) {
        *seen = len;
        return len > MAX_REPLY ? FRAME_TOO_BIG : FRAME_NONE;
    }
    *seen = 1;
    const size_t flen = found.len;
    const unsigned char *data = J_parser_data(in);
    if (!J_stxkv_split(std::string_view(reinterpret_cast<const char *>(data) + 1, flen - 2), id,
                       body)) {
        J_parser_consume(in, flen);
        return FRAME_JUNK;
    }
    *frame_len = flen;
    return FRAME_OK;
}

// Replies carry key material, so these look at the body in place and wipe
// the one copy they make of a quoted value.
bool body_is_csv(std::string_view body) {
    std::string_view first(body);
    first = first.substr(0, first.find_first_of("\r\n"));
    return !first.empty() && first.find('=') == std::string_view::npos;
}

bool parse_kv_body(std::string_view body, J_kvs_t *out) {
    if (J_stxkv_read_body(body, out, MAX_REPLY_KEYS))
        return true;
    J_kvs_clear(out);
    return false;
}

}  // namespace pellox
