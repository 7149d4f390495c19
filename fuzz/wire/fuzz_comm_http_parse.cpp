// The HTTP reader on arbitrary bytes; a message it returns is written again.
#include <cstddef>
#include <cstdint>

#include "comm_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char err[256];
    comm_http_t *msg = comm_http_parse(data, size, size & 1, err, sizeof err);
    if (msg) {
        comm_http_set_resp_code(msg, 200, "OK");
        (void)comm_http_gen_resp(msg);
        (void)comm_http_get_header_int(msg, "Content-Length", 0);
        comm_http_free(msg);
    }
    return 0;
}
