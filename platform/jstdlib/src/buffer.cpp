// Byte buffers and parsers. They carry terminal and POS traffic (track data,
// PIN blocks in transit, key material); their storage is J_bytes, which wipes
// every block it gives back, and bytes dropped or cleared are wiped where
// they were (jstdlib/wipe.h).
#include "jstdlib/buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Front waste (consumed bytes) the parser tolerates before it moves the
// unread bytes down. Moving costs O(unread); doing it only once the consumed
// part is both large and at least half of the buffer keeps the cost
// amortised O(1) per byte.
constexpr size_t kCompactMin = 4096;

}  // namespace

// ---- J_buf ----

J_buf_t *J_buf_create(void) {
    return new J_buf();
}

void J_buf_destroy(J_buf_t *buf) {
    if (!buf)
        return;
    delete buf;
}

void J_buf_append(J_buf_t *buf, const void *data, size_t len) {
    if (buf)
        J_bytes_append(buf->bytes, data, len);
}

void J_buf_append_str(J_buf_t *buf, const char *text) {
    if (buf && text)
        J_bytes_append(buf->bytes, text, std::strlen(text));
}

void J_buf_append_byte(J_buf_t *buf, unsigned char byte) {
    if (buf)
        buf->bytes.push_back(byte);
}

void J_buf_printf(J_buf_t *buf, const char *fmt, ...) {
    if (!buf || !fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        // Formatted straight into the buffer's own storage (one byte more
        // for vsnprintf's terminator, which is then cut off).
        size_t old = buf->bytes.size();
        buf->bytes.resize(old + size_t(n) + 1);
        std::vsnprintf(reinterpret_cast<char *>(buf->bytes.data() + old), size_t(n) + 1, fmt, ap2);
        buf->bytes.resize(old + size_t(n));
    }
    va_end(ap2);
}

const unsigned char *J_buf_data(const J_buf_t *buf) {
    return buf ? buf->bytes.data() : nullptr;
}

size_t J_buf_len(const J_buf_t *buf) {
    return buf ? buf->bytes.size() : 0;
}

void J_buf_consume(J_buf_t *buf, size_t n) {
    if (buf)
        J_bytes_drop_front(buf->bytes, n);
}

void J_buf_clear(J_buf_t *buf) {
    if (buf)
        J_wipe_clear(buf->bytes);
}

// ---- J_parser ----
//
// bytes[0, pos) are consumed, bytes[pos, size) unread. A mark keeps bytes
// from the mark on, so compaction never moves past min(mark, pos); without a
// mark it moves up to pos (links never mark, and their parsers are seldom
// drained to the last byte, so holding on to read bytes would grow them by
// all the traffic they ever carried).

namespace {

void compact(J_parser_t *p, bool force) {
    size_t base = p->marked && p->mark < p->pos ? p->mark : p->pos;
    if (base == 0)
        return;
    if (!force && (base < kCompactMin || base < p->bytes.size() / 2))
        return;
    J_bytes_drop_front(p->bytes, base);
    p->pos -= base;
    p->mark = p->marked ? p->mark - base : 0;
}

}  // namespace

J_parser_t *J_parser_create(void) {
    return new J_parser();
}

void J_parser_destroy(J_parser_t *parser) {
    if (!parser)
        return;
    delete parser;
}

void J_parser_append(J_parser_t *parser, const void *data, size_t len) {
    if (!parser || !data || !len)
        return;
    // Rather move the unread bytes down than grow over dead ones.
    if (parser->bytes.size() + len > parser->bytes.capacity())
        compact(parser, true);
    J_bytes_append(parser->bytes, data, len);
}

const unsigned char *J_parser_data(const J_parser_t *parser) {
    return parser ? parser->bytes.data() + parser->pos : nullptr;
}

size_t J_parser_len(const J_parser_t *parser) {
    return parser ? parser->bytes.size() - parser->pos : 0;
}

int J_parser_peek(const J_parser_t *parser, size_t offset) {
    if (!parser || offset >= parser->bytes.size() - parser->pos)
        return -1;
    return parser->bytes[parser->pos + offset];
}

void J_parser_note_drop(J_parser_t *parser) {
    if (!parser)
        return;
    parser->note_owner = nullptr;
    parser->note.reset();
}

void J_parser_consume(J_parser_t *parser, size_t n) {
    if (!parser)
        return;
    if (n)
        J_parser_note_drop(parser);
    size_t unread = parser->bytes.size() - parser->pos;
    parser->pos += n < unread ? n : unread;
    J_parser_compact(parser);
}

void J_parser_compact(J_parser_t *parser) {
    if (!parser)
        return;
    if (parser->pos == parser->bytes.size() && (!parser->marked || parser->mark >= parser->pos)) {
        // Everything read and nothing to rewind to: start over.
        J_wipe_clear(parser->bytes);
        parser->pos = parser->mark = 0;
        return;
    }
    compact(parser, false);
}

long J_parser_find_byte(const J_parser_t *parser, unsigned char b, size_t from) {
    if (!parser)
        return -1;
    size_t unread = parser->bytes.size() - parser->pos;
    if (from >= unread)
        return -1;
    const unsigned char *start = parser->bytes.data() + parser->pos;
    const void *hit = std::memchr(start + from, b, unread - from);
    return hit ? long(static_cast<const unsigned char *>(hit) - start) : -1;
}

void J_parser_mark(J_parser_t *parser) {
    if (!parser)
        return;
    parser->mark = parser->pos;
    parser->marked = true;
}

void J_parser_rewind(J_parser_t *parser) {
    if (parser && parser->marked && parser->pos != parser->mark) {
        J_parser_note_drop(parser);
        parser->pos = parser->mark;
    }
}

void J_parser_clear(J_parser_t *parser) {
    if (!parser)
        return;
    J_parser_note_drop(parser);
    J_wipe_clear(parser->bytes);
    parser->pos = parser->mark = 0;
    parser->marked = false;
}

// ---- STX payload ETX LRC frames ----

namespace {

// Looks at one frame that starts with STX at the first unread byte. Answers
// the reader-form result and, for a whole frame, its length and payload end.
int scan_frame(const J_parser_t *p, int option, size_t *frame_len, size_t *etx_at) {
    size_t unread = J_parser_len(p);
    if (unread == 0)
        return J_STXETX_NO_DATA;
    const unsigned char *d = J_parser_data(p);
    if (d[0] != J_STX)
        return J_STXETX_NO_STX;
    long etx = J_parser_find_byte(p, J_ETX, 1);
    if (etx < 0)
        return J_STXETX_NO_ETX;
    if (size_t(etx) + 1 >= unread)
        return J_STXETX_NO_LRC;
    unsigned char lrc = 0;
    size_t from = (option & J_STXETX_LRC_WITH_STX) ? 0 : 1;
    size_t to = (option & J_STXETX_LRC_WITH_ETX) ? size_t(etx) + 1 : size_t(etx);
    for (size_t i = from; i < to; i++) lrc ^= d[i];
    *frame_len = size_t(etx) + 2;
    *etx_at = size_t(etx);
    return lrc == d[etx + 1] ? J_STXETX_OK : J_STXETX_LRC_FAILED;
}

}  // namespace

int J_parser_read_stxetxlrc_payload(J_parser_t *parser, J_buf_t *payload, size_t *junk) {
    if (junk)
        *junk = 0;
    if (!parser)
        return J_STXETX_NO_DATA;
    long stx = J_parser_find_byte(parser, J_STX, 0);
    size_t skipped = stx < 0 ? J_parser_len(parser) : size_t(stx);
    J_parser_consume(parser, skipped);
    if (junk)
        *junk = skipped;
    size_t frame_len = 0, etx = 0;
    int r = scan_frame(parser, J_STXETX_LRC_WITH_ETX, &frame_len, &etx);
    if (r == J_STXETX_OK)
        J_buf_append(payload, J_parser_data(parser) + 1, etx - 1);
    if (r == J_STXETX_OK || r == J_STXETX_LRC_FAILED)
        J_parser_consume(parser, frame_len);
    return r;
}

int J_parser_read_stxetxlrc_message(J_parser_t *in, J_parser_t *out, int option) {
    if (!in)
        return J_STXETX_NO_DATA;
    size_t frame_len = 0, etx = 0;
    int r = scan_frame(in, option, &frame_len, &etx);
    if (r == J_STXETX_OK) {
        if (out)
            J_parser_append(out, J_parser_data(in) + 1, etx - 1);
        J_parser_consume(in, frame_len);
    } else if (r == J_STXETX_LRC_FAILED) {
        J_parser_consume(in, frame_len);
    }
    return r;
}

void J_stxetxlrc_write(unsigned char *frame, const void *payload, size_t len, int option) {
    const unsigned char *in = static_cast<const unsigned char *>(payload);
    frame[0] = J_STX;
    unsigned char lrc = (option & J_STXETX_LRC_WITH_STX) ? J_STX : 0;
    for (size_t i = 0; i < len; i++) {
        frame[1 + i] = in[i];
        lrc ^= in[i];
    }
    frame[len + 1] = J_ETX;
    if (option & J_STXETX_LRC_WITH_ETX)
        lrc ^= J_ETX;
    frame[len + 2] = lrc;
}
