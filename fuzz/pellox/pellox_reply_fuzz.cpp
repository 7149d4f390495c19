// Payment-server replies as they arrive, in pieces: frames are cut out, every
// byte is accounted for (junk, inside a frame, or still unread), and each
// body is read as CSV or as key/value lines the way the client does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jstdlib/buffer.h"
#include "jstdlib/kvs.h"
#include "jstdlib/text.h"
#include "pellox_internal.h"

namespace {
void check(bool ok) {
    if (!ok)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t piece = (data[0] & 0x1F) + 1;  // read size 1..32
    data++;
    size--;
    J_parser_t *in = J_parser_create();
    size_t seen = 1, fed = 0, taken = 0;
    while (fed < size || J_parser_len(in) > 0) {
        if (fed < size) {
            size_t n = std::min(piece, size - fed);
            J_parser_append(in, data + fed, n);
            fed += n;
        }
        for (;;) {
            size_t before = J_parser_len(in);
            std::string_view id, body;
            size_t frame_len = 0;
            int r = pellox::read_reply(in, &id, &body, &frame_len, &seen);
            if (r == pellox::FRAME_NONE || r == pellox::FRAME_TOO_BIG)
                break;
            if (r == pellox::FRAME_OK) {
                // The views point into the frame, which is still at the front.
                check(frame_len <= before);
                check(id.data() == reinterpret_cast<const char *>(J_parser_data(in)) + 1);
            }
            size_t used = r == pellox::FRAME_OK ? frame_len : before - J_parser_len(in);
            check(used > 0);
            taken += used;
            if (r == pellox::FRAME_OK) {
                check(id.size() + body.size() + 3 == used);
                if (pellox::body_is_csv(body)) {
                    J_csv csv;
                    if (J_csv_parse(body, &csv))
                        for (size_t row = 0; row < csv.rows.size(); ++row)
                            for (const auto &c : csv.columns) (void)J_csv_cell(csv, row, c);
                } else {
                    J_kvs_t *kv = J_kvs_create(1);
                    pellox::parse_kv_body(body, kv);
                    for (size_t i = 0; i < J_kvs_count(kv); ++i)
                        check(J_kvs_key_at(kv, i) && *J_kvs_key_at(kv, i));
                    J_kvs_destroy(kv);
                }
                J_parser_consume(in, frame_len);
            }
        }
        if (fed >= size)
            break;
    }
    check(taken + J_parser_len(in) == size);
    J_parser_destroy(in);
    return 0;
}
