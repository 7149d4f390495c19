// The key/value framing, written and read back: whatever pairs a writer is
// given (within what the framing can carry), the reader gives back the same
// pairs in the same order, in either style.
//
// Input: the first byte picks the style, the rest is keys and values in
// turn, each ended by a NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jstdlib/stxkv.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string without(std::string s, std::string_view bytes) {
    std::string out;
    for (char c : s)
        if (bytes.find(c) == std::string_view::npos)
            out.push_back(c);
    return out;
}

std::string trim_blanks(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void collect(void *data, std::string_view key, std::string_view value) {
    static_cast<Pairs *>(data)->emplace_back(key, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const bool exact = data[0] & 1;
    const J_stxkv_style &style = exact ? J_STXKV_EXACT : J_STXKV_POS_REPLY;
    const std::string_view frame_bytes("\x02\x03\x1c", 3);

    std::vector<std::string> tokens;
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            tokens.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(char(data[i]));
        }
    }
    Pairs given;
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
        // A key cannot hold '=' or a line end, nor keep blanks at its ends.
        std::string key = trim_blanks(without(tokens[i], std::string(frame_bytes) + "=\r\n"));
        std::string value = without(tokens[i + 1], frame_bytes);
        if (key.empty())
            continue;
        if (!exact) {
            // Replies to the POS leave CR and edge blanks plain, as the POS
            // has always read them: only other values come back exactly.
            value = without(value, "\r");
            if (value.find_first_of("\"\n") == std::string::npos)
                value = trim_blanks(value);
        }
        given.emplace_back(key, value);
    }

    J_buf_t *out = J_buf_create();
    J_stxkv_write_head(out, "id");
    for (const auto &[k, v] : given) J_stxkv_write_pair(out, k, v, style);
    J_stxkv_write_end(out);
    std::string_view wire(reinterpret_cast<const char *>(J_buf_data(out)), J_buf_len(out));
    if (wire.front() != '\x02' || wire.back() != '\x03' || wire.find('\x03') != wire.size() - 1)
        __builtin_trap();
    std::string_view id, body;
    if (!J_stxkv_split(wire.substr(1, wire.size() - 2), &id, &body) || id != "id")
        __builtin_trap();
    Pairs back;
    if (!J_stxkv_read_body(body, collect, &back))
        __builtin_trap();
    if (back != given)
        __builtin_trap();
    J_buf_destroy(out);
    return 0;
}
