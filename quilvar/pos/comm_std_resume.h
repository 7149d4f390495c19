#pragma once
// Where a framing reader left off in a request that is still arriving, so
// that each read looks only at the bytes that came since. A firmware upload
// comes as one request of up to 32 MiB in reads of a few KiB; looking over
// the whole buffered request on every read would cost O(n^2), minutes of
// event-loop time for one upload.
//
// The state rides on the connection's parser as its reader note, which the
// parser drops as soon as its unread bytes change other than by appending
// (consume, rewind, clear). So a note always speaks of the bytes now at the
// front, and nothing outlives the connection. Requests under 64 KiB are not
// remembered: looking at them again is cheap. A reader lets only its
// "incomplete" answer rest on a note and takes every other answer from a full
// look at the buffered bytes.
#include <cstddef>

#include "jstdlib/buffer.h"

namespace comm_resume {

constexpr size_t MIN = 64 * 1024;

template <typename State>
class Table {
  public:
    // The state saved for this parser's buffered bytes, if there is one.
    bool find(const J_parser_t *parser, const unsigned char *, size_t len, State *out) const {
        const Entry *e = J_parser_note_get<Entry>(parser, this);
        if (!e || e->seen > len)
            return false;
        *out = e->state;
        return true;
    }

    // After a look at all len bytes that found the request incomplete.
    void save(J_parser_t *parser, const unsigned char *, size_t len, const State &state) const {
        if (len < MIN) {
            forget(parser);
            return;
        }
        J_parser_note_set(parser, this, Entry{len, state});
    }

    void forget(J_parser_t *parser) const {
        if (J_parser_note_get<Entry>(parser, this))
            J_parser_note_drop(parser);
    }

  private:
    struct Entry {
        size_t seen;  // J_parser_len at the last look
        State state;
    };
};

}  // namespace comm_resume
