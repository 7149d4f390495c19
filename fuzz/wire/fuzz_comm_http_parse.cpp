// The HTTP reader on arbitrary bytes; a message it returns is written again.
// The readiness check, fed the same bytes in growing prefixes, must agree
// with the reader at every length it is asked about (a head it refuses as
// too large is never a message either).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quilvar/pos/comm_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256];
    comm_http_t *msg = comm_http_parse(data, size, size & 1, err, sizeof err);
    if (msg) {
        comm_http_set_resp_code(msg, 200, "OK");
        (void)comm_http_gen_resp(msg);
        (void)comm_http_get_header_int(msg, "Content-Length", 0);
        comm_http_free(msg);
    }

    const size_t step = size ? 1 + data[size - 1] % 16 : 1;
    comm_http_wait w;
    for (size_t n = 0;; n = std::min(n + step, size)) {
        comm_http_t *whole = comm_http_parse(data, n, 0, nullptr, 0);
        int ready = comm_http_ready(data, n, &w);
        if ((ready == COMM_HTTP_READY) != (whole != nullptr))
            __builtin_trap();
        comm_http_free(whole);
        if (ready || n == size)
            break;
    }
    return 0;
}
