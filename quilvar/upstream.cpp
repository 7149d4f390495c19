// The payment-server request record; see upstream.h.
#include "quilvar/upstream.h"

void b_upstream_request_clear(b_txn_upstream *up) {
    if (up->upstream_req)
        J_kvs_clear(up->upstream_req);
}
