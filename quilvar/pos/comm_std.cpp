// STX framing of POS requests and replies.
#include "quilvar/pos/comm_std.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "jstdlib/stxkv.h"
#include "jstdlib/wipe.h"
#include "quilvar/pos/comm_std_resume.h"

namespace {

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

// [1, seen) of the frame holds no ETX and no STX.
struct Seen {
    size_t seen;
};
comm_resume::Table<Seen> resume;

void write_head(J_buf_t *buf, const comm_state_t *cs) {
    J_stxkv_write_head(buf, cs ? std::string_view(cs->identifier) : std::string_view());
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
        J_wipe(text->data() + out, text->size() - out);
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
    if (data[0] != J_STX) {
        // One byte per read event: the connection layer answers each with
        // an error, as the POS has always seen it.
        resume.forget(parser);
        J_parser_consume(parser, 1);
        return comm_parse_fail(err, errlen, "Missing STX");
    }

    // A look at only what came since the last one, as long as that found
    // nothing that could end or break off the frame.
    Seen last{1};
    resume.find(parser, data, len, &last);
    const J_stxkv_found found = J_stxkv_find_frame(data, len, last.seen, true);
    if (found.kind == J_STXKV_FRAME_PARTIAL && len <= COMM_MAX_REQUEST) {
        resume.save(parser, data, len, Seen{len});
        return COMM_PARSE_INCOMPLETE;
    }
    resume.forget(parser);
    // A broken-off frame is held to the same limit as a whole one: bytes past
    // the limit belong to a request that is refused, so a frame hidden there
    // must not be read as a request of its own.
    if (found.len > COMM_MAX_REQUEST) {
        J_parser_consume(parser, len);
        return comm_parse_fail(err, errlen, COMM_TOO_LARGE_TEXT, COMM_PARSE_FATAL);
    }
    if (found.kind == J_STXKV_FRAME_BROKEN) {
        // A new frame started before this one ended.
        J_parser_consume(parser, found.len);
        return comm_parse_fail(err, errlen, "Missing ETX");
    }
    const size_t frame_len = found.len;

    // Read where it lies, then consumed: the parser may compact as it
    // consumes. The bytes (a password among them, maybe) are wiped with the
    // parser's, as they go.
    const std::string_view frame(reinterpret_cast<const char *>(data) + 1, frame_len - 2);
    std::string_view id, body;
    const bool split = J_stxkv_split(frame, &id, &body) && !id.empty();
    bool whole = true;
    if (split) {
        if (cs)
            cs->identifier.assign(id);
        if (starts_with_ping(body))
            J_kvs_set(dict, "b_action", "ping");
        else
            whole = J_stxkv_read_body(body, dict, COMM_MAX_KEYS);
    }
    J_parser_consume(parser, frame_len);
    if (!split)
        return comm_parse_fail(err, errlen, "Missing FS");
    if (!whole) {
        J_kvs_clear(dict);
        return comm_parse_fail(err, errlen, COMM_TOO_MANY_KEYS_TEXT);
    }
    return COMM_PARSE_COMPLETE;
}

void comm_write_io_std_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv) {
    buf->bytes.reserve(J_buf_len(buf) + 4 + (cs ? cs->identifier.size() : 0) +
                       (csv ? std::strlen(csv) : 0));
    write_head(buf, cs);
    if (csv)
        J_buf_append_str(buf, csv);
    J_stxkv_write_end(buf);
}

void comm_write_io_std_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict) {
    if (dict) {
        // Room for the whole reply at once (quoting aside): growing by
        // doubling would hold a big reply up to three times over meanwhile.
        size_t need = J_buf_len(buf) + 4 + (cs ? cs->identifier.size() : 0);
        for (const auto &[key, value] : dict->items) need += key.size() + value.size() + 5;
        buf->bytes.reserve(need);
    }
    write_head(buf, cs);
    if (dict)
        for (const auto &[key, value] : dict->items)
            J_stxkv_write_pair(buf, key, std::string_view(value.data(), value.size()),
                               J_STXKV_POS_REPLY);
    J_stxkv_write_end(buf);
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

comm_state_t *comm_state_create(J_io_t *io) {
    auto *cs = new comm_state_t();
    cs->io = io;
    return cs;
}

void comm_state_destroy(comm_state_t *cs) {
    delete cs;
}
