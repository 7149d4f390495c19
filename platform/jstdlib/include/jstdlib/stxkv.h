#pragma once
// The STX key/value framing, spoken by POS software to the service and by our
// payment-server client to its server: STX, an identifier, FS, a body, ETX
// (no checksum). A body is either CSV text or lines of key=value:
//
//   - lines end at CR or LF, in any mix; empty lines, lines without '=' and
//     lines that begin with '=' are ignored;
//   - blanks (not tabs) are trimmed at both ends of the key and of a plain
//     value; the first '=' ends the key;
//   - a value whose first character after blanks or tabs is a double quote is
//     quoted: it runs to the next double quote that is not doubled, across
//     line breaks, a doubled quote inside standing for one; the rest of that
//     line is ignored. A quote that is never closed runs to the end of the
//     body, whose last character stands in for the closing quote.
//
// Writers quote a value the reader could not otherwise take back: one with a
// double quote or LF. Each side's peers also fix whether a value with CR or
// with blanks at its ends is quoted, and how lines end (J_stxkv_style).
//
// Bodies carry passwords and keys: the reader makes no copy of a value but
// a quoted one, which it wipes.
#include <cstddef>
#include <string_view>

#include "jstdlib/buffer.h"
#include "jstdlib/kvs.h"

// Frames are J_STX ... J_ETX (jstdlib/buffer.h); FS ends the identifier.
enum : unsigned char { J_STXKV_FS = 0x1C };

struct J_stxkv_style {
    // Also quote a value that holds CR or begins or ends with a blank, so
    // that every value reads back as it was written.
    bool quote_all_unsafe;
    const char *line_end;  // after each pair
};
// Replies to the POS: CR LF line ends, CR and edge blanks left plain, as POS
// software has always read them.
extern const J_stxkv_style J_STXKV_POS_REPLY;
// Requests to the payment server: LF line ends, every value read back as
// written.
extern const J_stxkv_style J_STXKV_EXACT;

// STX, id, FS.
void J_stxkv_write_head(J_buf_t *out, std::string_view id);
// key=value and the line end, the value quoted as the style says.
void J_stxkv_write_pair(J_buf_t *out, std::string_view key, std::string_view value,
                        const J_stxkv_style &style);
// ETX.
void J_stxkv_write_end(J_buf_t *out);

// Where the frame at the front of bytes arriving in pieces ends, for both
// readers of the framing: POS requests and payment-server replies.
enum {
    J_STXKV_FRAME_PARTIAL = 0,  // no end yet
    J_STXKV_FRAME_WHOLE = 1,    // len: the frame, STX through ETX
    J_STXKV_FRAME_JUNK = 2,     // len: the bytes before the first STX
    J_STXKV_FRAME_BROKEN = 3,   // len: an STX began a new frame before this
                                // one's ETX; the bytes before it
};
struct J_stxkv_found {
    int kind;
    size_t len;
};
// Looks at data[0, len). A frame that begins with STX is searched from
// `from` on: 1 for a new frame, or the len of an earlier look that answered
// PARTIAL on the same bytes (they only grew since), so that a big frame
// arriving in many reads is searched once. With stx_breaks an STX inside a
// frame breaks it off (BROKEN); without, it is part of the frame.
J_stxkv_found J_stxkv_find_frame(const unsigned char *data, size_t len, size_t from,
                                 bool stx_breaks);

// The identifier and body of a frame's inside (the bytes between STX and
// ETX): false when it has no FS.
bool J_stxkv_split(std::string_view inside, std::string_view *id, std::string_view *body);

// Reads the key=value lines of body, calling pair(data, key, value) for each
// pair with a key, in order (a key may come more than once). value is valid
// during the call only. Stops and answers false once more than max_pairs
// pairs came (0: no limit), else true.
typedef void (*J_stxkv_pair_cb)(void *data, std::string_view key, std::string_view value);
bool J_stxkv_read_body(std::string_view body, J_stxkv_pair_cb pair, void *data,
                       size_t max_pairs = 0);
// The same into a dictionary (a repeated key keeps its last value; a pair
// whose key holds a NUL byte is dropped, as the dictionary could not keep it).
bool J_stxkv_read_body(std::string_view body, J_kvs_t *out, size_t max_pairs = 0);
