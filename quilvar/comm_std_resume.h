#pragma once
// Where a framing reader left off in a request that is still arriving, so
// that each read looks only at the bytes that came since. A firmware upload
// comes as one request of up to 32 MiB in reads of a few KiB; looking over
// the whole buffered request on every read would cost O(n^2), minutes of
// event-loop time for one upload.
//
// The connection's parser has no room for a reader's state, so it is kept
// here by parser address. An entry is believed only while the parser still
// starts the request at the same address, has not shrunk, and holds the same
// bytes at the start and just before where the last look ended. A parser that
// was consumed, compacted or grew into a new block fails that check and is
// looked at from the start again (growth doubles the block, so those fresh
// looks add up to O(n) per request); so does one that was freed and whose
// address another connection's parser got, unless that one carries the same
// bytes at both places, which in practice means the same request sent again.
// Requests under 64 KiB are not remembered: looking at them again is cheap.
// A reader lets only its "incomplete" answer rest on an entry and takes
// every other answer from a full look at the buffered bytes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "jstdlib/buffer.h"

namespace comm_resume {

constexpr size_t MIN = 64 * 1024;
constexpr size_t MARK = 64;
constexpr size_t MAX_ENTRIES = 256;  // dropped connections leave theirs behind

inline uint64_t marks_of(const unsigned char *data, size_t seen)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    auto mix = [&h](const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(data, MARK);
    mix(data + seen - MARK, MARK);
    return h;
}

template <typename State>
class Table {
public:
    // The state saved for this parser's buffered bytes, if it still holds.
    bool find(const J_parser_t *parser, const unsigned char *data, size_t len, State *out)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = map_.find(parser);
        if (it == map_.end())
            return false;
        const Entry &e = it->second;
        if (e.data == data && e.seen <= len && e.marks == marks_of(data, e.seen)) {
            *out = e.state;
            return true;
        }
        map_.erase(it);
        return false;
    }

    // After a look at all len bytes that found the request incomplete.
    void save(const J_parser_t *parser, const unsigned char *data, size_t len, const State &state)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (len < MIN) {
            map_.erase(parser);
            return;
        }
        if (map_.size() >= MAX_ENTRIES && !map_.count(parser))
            map_.clear();  // costs each big request in progress one fresh look
        map_[parser] = Entry{data, len, marks_of(data, len), state};
    }

    void forget(const J_parser_t *parser)
    {
        std::lock_guard<std::mutex> g(lock_);
        map_.erase(parser);
    }

private:
    struct Entry {
        const unsigned char *data;  // J_parser_data at the last look
        size_t seen;                // J_parser_len at the last look
        uint64_t marks;
        State state;
    };
    std::mutex lock_;
    std::unordered_map<const J_parser_t *, Entry> map_;
};

}  // namespace comm_resume
