// The XML-over-HTTP reader on arbitrary bytes, with the reply written back.
#include <cstddef>
#include <cstdint>

#include "quilvar/pos/comm_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    J_parser_t *parser = J_parser_create();
    J_kvs_t *dict = J_kvs_create(1);
    J_buf_t *out = J_buf_create();
    J_parser_append(parser, data, size);
    comm_state_t cs;
    char err[256];
    int r = comm_parse_xml(parser, dict, &cs, err, sizeof err);
    // Any answer but incomplete must have used up the whole input, even bytes after the request;
    // an incomplete one may leave them buffered.
    if (r != COMM_PARSE_INCOMPLETE && J_parser_len(parser) != 0)
        __builtin_trap();
    // The reply draws on cs and dict, so a refused or unfinished request gets none.
    if (r == COMM_PARSE_COMPLETE)
        comm_write_io_xml(out, &cs, dict, nullptr);
    J_buf_destroy(out);
    J_kvs_destroy(dict);
    J_parser_destroy(parser);
    return 0;
}
