// Runs a program of parser and buffer operations read from the input against
// both the real objects and a plain string model, and stops at the first
// difference. Catches compaction, mark/rewind and consume faults that only
// show after particular sequences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jstdlib/buffer.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

std::string view(const J_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
}

std::string view(const J_buf_t *b) {
    return std::string(reinterpret_cast<const char *>(J_buf_data(b)), J_buf_len(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    J_parser_t *p = J_parser_create();
    J_buf_t *b = J_buf_create();
    std::string model;  // the parser's whole content from the model's start
    size_t pos = 0, mark = 0;
    bool marked = false;  // rewind before any mark stays put
    std::string bmodel;
    size_t i = 0;
    auto next = [&](size_t *v) {
        if (i >= size)
            return false;
        *v = data[i++];
        return true;
    };
    size_t op, arg;
    while (next(&op) && next(&arg)) {
        switch (op % 9) {
            case 0: {  // append arg bytes (repeated to make long runs), taken from the input
                size_t len = arg * ((op / 9) % 4 == 0 ? 64 : 1);
                std::string chunk;
                for (size_t k = 0; k < len; k++)
                    chunk.push_back(char(i < size ? data[(i + k) % size] : k));
                J_parser_append(p, chunk.data(), chunk.size());
                model += chunk;
                break;
            }
            case 1: {  // consume
                size_t n = arg * ((op / 9) % 2 ? 97 : 1);
                J_parser_consume(p, n);
                pos += n < model.size() - pos ? n : model.size() - pos;
                break;
            }
            case 2:
                J_parser_mark(p);
                mark = pos;
                marked = true;
                break;
            case 3:
                J_parser_rewind(p);
                if (marked)
                    pos = mark;
                break;
            case 4: {
                int got = J_parser_peek(p, arg);
                int want = pos + arg < model.size() ? (unsigned char)model[pos + arg] : -1;
                check(got == want);
                break;
            }
            case 5: {
                unsigned char byte = (unsigned char)(op / 9);
                long got = J_parser_find_byte(p, byte, arg);
                size_t at = pos + arg <= model.size() ? model.find(char(byte), pos + arg)
                                                      : std::string::npos;
                check(got == (at == std::string::npos ? -1 : long(at - pos)));
                break;
            }
            case 6:
                J_parser_clear(p);
                model.clear();
                pos = mark = 0;
                marked = false;
                break;
            case 7: {  // buffer append / consume
                std::string chunk(arg, char(op));
                J_buf_append(b, chunk.data(), chunk.size());
                bmodel += chunk;
                J_buf_consume(b, op / 9);
                bmodel.erase(0, op / 9);
                break;
            }
            case 8: {  // frame reader into the buffer
                J_buf_clear(b);
                bmodel.clear();
                size_t junk = 0;
                std::string before = view(p);
                int r = J_parser_read_stxetxlrc_payload(p, b, &junk);
                check(r == J_STXETX_OK || r == J_STXETX_LRC_FAILED || r == J_STXETX_NO_DATA ||
                      r == J_STXETX_NO_ETX || r == J_STXETX_NO_LRC);
                std::string after = view(p);
                check(before.size() >= after.size());
                check(before.compare(before.size() - after.size(), after.size(), after) == 0);
                size_t taken = before.size() - after.size();
                // The reader consumed through the parser: keep the model in step
                // (its mark may still hold the consumed bytes).
                pos += taken;
                bmodel = view(b);
                break;
            }
        }
        check(view(p) == model.substr(pos));
        check(view(b) == bmodel);
    }
    J_parser_destroy(p);
    J_buf_destroy(b);
    return 0;
}
