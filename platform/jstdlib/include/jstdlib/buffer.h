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

// Two readers of STX payload ETX LRC frames, with results of their own: the
// payload reader below skips junk and answers J_STXETX_COMPLETE /
// INCOMPLETE / BADLRC; the link hook J_parser_read_stxetxlrc_message answers
// J_STXETX_OK or what is missing. Use the names: the numbers mean different
// things in the two.

// Reads one STX payload ETX LRC frame from the front of the parser (LRC is the
// XOR of the bytes after STX up to and including ETX). Bytes before the first
// STX are junk: consumed, and counted in *junk when junk is not NULL.
//   J_STXETX_COMPLETE    a whole frame: payload (without STX, ETX, LRC)
//                        appended to payload, frame consumed
//   J_STXETX_INCOMPLETE  no whole frame yet: only junk consumed
//   J_STXETX_BADLRC      a whole frame with a wrong LRC: frame consumed,
//                        nothing appended
enum { J_STXETX_BADLRC = -1, J_STXETX_INCOMPLETE = 0, J_STXETX_COMPLETE = 1 };
int J_parser_read_stxetxlrc_payload(J_parser_t *parser, J_buf_t *payload, size_t *junk);

// The same frame reader in the shape of a link's frame-reader hook: the
// frame must start at the first unread byte of in (the caller drops junk
// first). option: J_STXETX_LRC_WITH_ETX puts the ETX into the LRC (links
// pass this; it is the frame form above), J_STXETX_LRC_WITH_STX also the STX.
//   J_STXETX_OK          a whole frame: payload appended to out (when not
//                        NULL), frame consumed
//   J_STXETX_NO_DATA     in is empty
//   J_STXETX_NO_STX      the first byte is not STX
//   J_STXETX_NO_ETX      no ETX yet
//   J_STXETX_NO_LRC      ETX but no LRC byte yet
//   J_STXETX_LRC_FAILED  a whole frame with a wrong LRC: frame consumed,
//                        nothing appended
// Only OK and LRC_FAILED consume.
enum { J_STXETX_LRC_WITH_STX = 1, J_STXETX_LRC_WITH_ETX = 2 };
enum {
    J_STXETX_OK = 0,
    J_STXETX_NO_DATA = 1,
    J_STXETX_NO_STX = 2,
    J_STXETX_NO_ETX = 3,
    J_STXETX_NO_LRC = 4,
    J_STXETX_LRC_FAILED = 5,
};
int J_parser_read_stxetxlrc_message(J_parser_t *in, J_parser_t *out, int option);
