#pragma once
// What the payment's flows share: the transaction behind a state's data, the
// mapping of a terminal's answer that every process state starts from, and
// the truth of a result-dictionary value. Jumps by name are in flows.h.
#include <cstdint>

#include "jstdlib/kvs.h"
#include "jstdlib/state.h"
#include "quilvar/flows/flows.h"
#include "quilvar/txn.h"

inline b_txn_t *b_flow_txn(void *data) {
    return static_cast<b_txn_t *>(data);
}
// A process state's terminal answer, taken (and cleared) from the
// transaction; the dictionary (none when the answer had none) is freed with it.
struct b_flow_devres {
    int result = 0;
    J_kvs_t *kvs = nullptr;
    explicit b_flow_devres(b_txn_t *txn);
    ~b_flow_devres();
    b_flow_devres(const b_flow_devres &) = delete;
    b_flow_devres &operator=(const b_flow_devres &) = delete;
};

// The terminal answers that every step maps alike: CANCEL (CANCELED,
// "Canceled", error), CORRECTION (correction set, done), TIMEOUT (the
// dictionary's error or "Timeout", error), any other failure (FAILURE2 with
// the dictionary's error or "Failure", error).
int b_flow_device_result(b_txn_t *txn, int result, const J_kvs_t *kvs);
// A value that is present, non-empty and a truth word.
bool b_flow_kvs_true(const J_kvs_t *kvs, const char *key);
// Whether the card data hold a non-empty value under key.
bool b_flow_card_has(const b_txn_t *txn, const char *key);
// Merges a terminal's result dictionary into the card data (the dictionary
// stays the caller's).
void b_flow_card_merge(b_txn_t *txn, const J_kvs_t *kvs);
