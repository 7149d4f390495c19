// Feeds the frame readers bytes in the pieces a serial line or socket would
// deliver and checks that every byte is accounted for: each one ends up as
// junk, inside a frame (good or bad), or still unread; good frames carry a
// matching LRC; the hook form never consumes anything short of a whole frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jstdlib/buffer.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // First byte: piece size for the reads (1..16).
    size_t piece = (data[0] & 0x0F) + 1;
    data++;
    size--;

    J_parser_t *p = J_parser_create();
    J_buf_t *payload = J_buf_create();
    size_t accounted = 0;  // junk + whole frames
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        J_parser_append(p, data + at, n);
        for (;;) {
            std::string before(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
            size_t before_payload = J_buf_len(payload);
            size_t junk = 0;
            int r = J_parser_read_stxetxlrc_payload(p, payload, &junk);
            size_t taken = before.size() - J_parser_len(p);
            check(taken >= junk);
            for (size_t i = 0; i < junk; i++) check(before[i] != 0x02);
            accounted += taken;
            if (r == J_STXETX_OK) {
                size_t len = J_buf_len(payload) - before_payload;
                check(taken == junk + len + 3);
                std::string frame = before.substr(junk, taken - junk);
                check(frame[0] == 0x02 && frame[len + 1] == 0x03);
                check(frame.compare(
                          1, len,
                          reinterpret_cast<const char *>(J_buf_data(payload)) + before_payload,
                          len) == 0);
                unsigned char lrc = 0;
                for (size_t i = 1; i <= len + 1; i++) {
                    if (i <= len)
                        check(frame[i] != 0x03);
                    lrc ^= (unsigned char)frame[i];
                }
                check(lrc == (unsigned char)frame.back());
                continue;
            }
            check(J_buf_len(payload) == before_payload);
            if (r == J_STXETX_LRC_FAILED)
                continue;
            check(r == J_STXETX_NO_DATA || r == J_STXETX_NO_ETX || r == J_STXETX_NO_LRC);
            check(taken == junk);
            // What is left is nothing, or starts with STX and holds no whole frame.
            if (J_parser_len(p))
                check(J_parser_peek(p, 0) == 0x02);
            break;
        }
        J_buf_clear(payload);
    }
    check(accounted + J_parser_len(p) == size);

    // The hook form on the same stream: frames only from an STX at the front.
    J_parser_t *in = J_parser_create();
    J_parser_t *out = J_parser_create();
    J_parser_append(in, data, size);
    for (;;) {
        size_t before = J_parser_len(in);
        int r = J_parser_read_stxetxlrc_message(in, out, J_STXETX_LRC_WITH_ETX);
        if (r == J_STXETX_OK || r == J_STXETX_LRC_FAILED) {
            check(J_parser_len(in) < before);
            continue;
        }
        check(J_parser_len(in) == before);
        if (r == J_STXETX_NO_STX) {
            J_parser_consume(in, 1);
            continue;
        }
        check(r == J_STXETX_NO_DATA || r == J_STXETX_NO_ETX || r == J_STXETX_NO_LRC);
        break;
    }
    J_parser_destroy(out);
    J_parser_destroy(in);
    J_parser_destroy(p);
    J_buf_destroy(payload);
    return 0;
}
