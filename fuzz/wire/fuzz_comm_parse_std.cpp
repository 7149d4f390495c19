// Feeds bytes to the STX reader in two reads, as a connection would, and
// writes back what it read: every result must leave the parser consistent.
#include <cstddef>
#include <cstdint>

#include "quilvar/pos/comm_std.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    J_parser_t *parser = J_parser_create();
    J_kvs_t *dict = J_kvs_create(1);
    J_buf_t *out = J_buf_create();
    const size_t split = size ? data[0] % (size + 1) : 0;
    J_parser_append(parser, data, split);
    for (int round = 0; round < 2; round++) {
        // Each call consumes at least one byte unless it asks for more.
        for (;;) {
            comm_state_t cs;
            char err[256];
            size_t before = J_parser_len(parser);
            int r = comm_parse_std(parser, dict, &cs, err, sizeof err);
            if (r == COMM_PARSE_INCOMPLETE) {
                if (J_parser_len(parser) != before)
                    __builtin_trap();
                break;
            }
            if (J_parser_len(parser) >= before)
                __builtin_trap();
            if (r == COMM_PARSE_FATAL && J_parser_len(parser) != 0)
                __builtin_trap();  // a refused oversize request leaves nothing to read on
            comm_write_io_std(out, &cs, dict, nullptr);
            J_kvs_clear(dict);
        }
        J_parser_append(parser, data + split, size - split);
    }
    J_buf_destroy(out);
    J_kvs_destroy(dict);
    J_parser_destroy(parser);
    return 0;
}
