#pragma once
// Byte buffer (append at the end) and byte parser (a buffer read from the
// front, with a mark to go back to). Both wipe their bytes when freed or
// cleared, and leave no copy behind when they grow or drop bytes, since they
// carry terminal and POS traffic (their storage is J_bytes, jstdlib/wipe.h).
#include <any>
#include <cstddef>
#include <cstdint>
#include <string>

#include "jstdlib/wipe.h"

struct J_buf {
    J_bytes bytes;
};
typedef struct J_buf J_buf_t;

J_buf_t *J_buf_create(void);
void J_buf_destroy(J_buf_t *buf);
void J_buf_append(J_buf_t *buf, const void *data, size_t len);
void J_buf_append_str(J_buf_t *buf, const char *text);
void J_buf_append_byte(J_buf_t *buf, unsigned char byte);
void J_buf_printf(J_buf_t *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const unsigned char *J_buf_data(const J_buf_t *buf);
size_t J_buf_len(const J_buf_t *buf);
// Drops the first n bytes (all when n >= length).
void J_buf_consume(J_buf_t *buf, size_t n);
void J_buf_clear(J_buf_t *buf);

// The parser keeps consumed bytes out of sight; it compacts itself as it goes
// (moves the unread bytes to the front once the consumed part is large). A
// mark holds the bytes from the mark on until the next mark or clear; without
// one, read bytes are dropped.
struct J_parser {
    J_bytes bytes;
    size_t pos = 0;       // first unread byte
    size_t mark = 0;      // J_parser_mark / J_parser_rewind
    bool marked = false;  // a mark was set since create or clear
    // Where a reader left off in a message that is still arriving, so its next
    // look covers only the bytes appended since (see J_parser_note_*). Dropped
    // whenever the unread bytes change other than by appending.
    const void *note_owner = nullptr;
    std::any note;
};
typedef struct J_parser J_parser_t;

J_parser_t *J_parser_create(void);
void J_parser_destroy(J_parser_t *parser);
void J_parser_append(J_parser_t *parser, const void *data, size_t len);
// Unread bytes.
const unsigned char *J_parser_data(const J_parser_t *parser);
size_t J_parser_len(const J_parser_t *parser);
// Byte at offset from the first unread one; -1 past the end.
int J_parser_peek(const J_parser_t *parser, size_t offset);
void J_parser_consume(J_parser_t *parser, size_t n);
// Offset of the first byte equal to b at or after from, or -1.
long J_parser_find_byte(const J_parser_t *parser, unsigned char b, size_t from);
// Remembers the read position; rewind returns to it (nothing appended is
// lost). Rewind without a mark stays where it is.
void J_parser_mark(J_parser_t *parser);
void J_parser_rewind(J_parser_t *parser);
void J_parser_clear(J_parser_t *parser);
// Drops (and wipes) the consumed bytes that no mark holds, once they are
// worth moving; consuming does this by itself. For holders that advance
// `pos` directly, as layers may.
void J_parser_compact(J_parser_t *parser);

// A reader's note about the unread bytes, kept until they are consumed,
// rewound or cleared (appending keeps it). owner tells readers apart: a note
// left by another owner, or of another type, is not found. Offsets in a note
// count from the first unread byte, so compaction does not disturb them.
template <typename T>
const T *J_parser_note_get(const J_parser_t *parser, const void *owner) {
    if (!parser || parser->note_owner != owner)
        return nullptr;
    return std::any_cast<T>(&parser->note);
}
template <typename T>
void J_parser_note_set(J_parser_t *parser, const void *owner, const T &note) {
    if (!parser)
        return;
    parser->note_owner = owner;
    parser->note = note;
}
void J_parser_note_drop(J_parser_t *parser);

// Frame bytes of the STX framings: the STX payload ETX LRC frames below, the
// STX key/value framing (jstdlib/stxkv.h) and the terminals' own.
enum : unsigned char { J_STX = 0x02, J_ETX = 0x03 };

// STX payload ETX LRC frames, as terminal links speak them. The LRC is the
// XOR of the payload; option J_STXETX_LRC_WITH_ETX puts the ETX into it (the
// form links speak), J_STXETX_LRC_WITH_STX also the STX (some terminals
// count it). The payload must hold no ETX: the reader ends the frame at the
// first one.
enum { J_STXETX_LRC_WITH_STX = 1, J_STXETX_LRC_WITH_ETX = 2 };

// The results of both readers:
//   J_STXETX_OK          a whole frame: payload appended, frame consumed
//   J_STXETX_NO_DATA     nothing to read (for the payload reader: nothing
//                        but junk)
//   J_STXETX_NO_STX      the first byte is not STX (the message reader only)
//   J_STXETX_NO_ETX      no ETX yet
//   J_STXETX_NO_LRC      ETX but no LRC byte yet
//   J_STXETX_LRC_FAILED  a whole frame with a wrong LRC: frame consumed,
//                        nothing appended
// Only OK and LRC_FAILED consume a frame; the rest wait for more bytes.
enum {
    J_STXETX_OK = 0,
    J_STXETX_NO_DATA = 1,
    J_STXETX_NO_STX = 2,
    J_STXETX_NO_ETX = 3,
    J_STXETX_NO_LRC = 4,
    J_STXETX_LRC_FAILED = 5,
};

// Reads one frame that starts at the first unread byte of in, in the shape
// of a link's frame-reader hook (the caller drops junk first); its payload
// goes to out when out is not NULL. Links pass J_STXETX_LRC_WITH_ETX.
int J_parser_read_stxetxlrc_message(J_parser_t *in, J_parser_t *out, int option);

// The same reader for a stream that may carry junk: bytes before the first
// STX are consumed first, and counted in *junk when junk is not NULL. The
// LRC covers the ETX, not the STX; the payload goes to payload.
int J_parser_read_stxetxlrc_payload(J_parser_t *parser, J_buf_t *payload, size_t *junk);

// Bytes of the frame of a payload of len bytes.
constexpr size_t J_stxetxlrc_frame_len(size_t len) {
    return len + 3;
}
// Writes the frame of payload into frame, which has room for
// J_stxetxlrc_frame_len(len) bytes; option as for the reader.
void J_stxetxlrc_write(unsigned char *frame, const void *payload, size_t len, int option);
