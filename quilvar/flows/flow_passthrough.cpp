// Passthrough: the POS's own payment-server request, sent as it came (less
// the service's b_ keys) and answered with what the server said.
#include "quilvar/flows/flows.h"
#include "quilvar/pellox_link.h"
#include "quilvar/txn.h"

namespace {

int state_passthrough_load(void *data, uint64_t *next);
int state_passthrough_reply(void *data, uint64_t *next);

enum class Passthrough : uint64_t { Load = 1, Send = 2, Reply = 3 };

// clang-format off
const J_state_row kPassthroughStates[] = {
    {.id = id(Passthrough::Load), .status_number = 0,
     .descr = "Sending data", .fn = state_passthrough_load},
    {.id = id(Passthrough::Send), .status_number = 0,
     .descr = "Sending data", .sub = b_create_state_machine_pellox},
    {.id = id(Passthrough::Reply), .status_number = 0,
     .descr = "Processing response", .fn = state_passthrough_reply},
};
// clang-format on

int state_passthrough_load(void *data, uint64_t *) {
    b_pellox_request_fill(static_cast<b_txn_t *>(data), B_PELLOX_FILL_REQUEST);
    return J_SM_NEXT;
}

int state_passthrough_reply(void *data, uint64_t *) {
    b_txn_t *txn = static_cast<b_txn_t *>(data);
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS &&
        !txn->upstream.upstream_csv.empty()) {
        // A CSV answer goes back byte for byte.
        txn->reply.result_csv = std::move(txn->upstream.upstream_csv);
        txn->upstream.upstream_csv.clear();
        txn->reply.errcode = B_ERR_SUCCESS;
        return J_SM_DONE;
    }
    // The answer becomes the reply: handed over, not copied (it may be tens
    // of MiB). Nothing reads upstream_resp after this state.
    J_kvs_destroy(txn->reply.result);
    txn->reply.result = txn->upstream.upstream_resp ? txn->upstream.upstream_resp : J_kvs_create(1);
    txn->upstream.upstream_resp = nullptr;
    b_txn_set_result_dict(
        txn,
        txn->upstream.upstream_status == B_UPSTREAM_SUCCESS ? B_ERR_SUCCESS : B_ERR_PELLOX_ERROR,
        nullptr);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_passthrough(void) {
    return J_state_machine_from_table(0, "Passthrough", J_SM_FLAG_DEFAULT, kPassthroughStates);
}
