// The table of live transactions by b_id, and the reaping of held ones; see
// txn.h.
#include <string>
#include <unordered_map>
#include <vector>

#include "jstdlib/text.h"
#include "quilvar/txn.h"
#include "quilvar/txn_internal.h"

namespace {
// b_id (lower-cased: ids match in any case) to transaction. Not owning.
std::unordered_map<std::string, b_txn_t *> *trans_uids = nullptr;

bool is_set(const char *v) {
    return v && *v;
}

std::string lower(const char *s) {
    return J_str_lower(s ? s : "");
}
}  // namespace

void b_txn_init(void) {
    // A second call keeps the existing table and its entries.
    if (!trans_uids)
        trans_uids = new std::unordered_map<std::string, b_txn_t *>();
}

void b_txn_deinit(void) {
    // Frees the table but not the transactions in it. The null pointer then turns the other calls
    // here into no-ops until b_txn_init runs again.
    delete trans_uids;
    trans_uids = nullptr;
}

int b_txn_uid_add(const char *b_id, b_txn_t *txn) {
    if (!is_set(b_id) || !txn || !trans_uids)
        return 0;
    // An id that differs only in case is a duplicate: with "AB1" present, "ab1" is refused, and
    // the new transaction's b_id is left unset by this call.
    if (!trans_uids->emplace(lower(b_id), txn).second)
        return 0;
    txn->b_id = b_id;
    return 1;
}

void b_txn_uid_remove(const char *b_id) {
    if (is_set(b_id) && trans_uids)
        trans_uids->erase(lower(b_id));
}

b_txn_t *b_txn_uid_find(const char *b_id) {
    if (!is_set(b_id) || !trans_uids)
        return nullptr;
    auto it = trans_uids->find(lower(b_id));
    return it == trans_uids->end() ? nullptr : it->second;
}

size_t b_txn_uid_count(void) {
    return trans_uids ? trans_uids->size() : 0;
}

void b_txn_uid_forget(const b_txn_t *txn) {
    if (txn->b_id.empty() || !trans_uids)
        return;
    auto it = trans_uids->find(lower(txn->b_id.c_str()));
    // The id may by now belong to another transaction, whose entry must survive; hence the pointer
    // comparison, which b_txn_uid_remove doesn't make.
    if (it != trans_uids->end() && it->second == txn)
        trans_uids->erase(it);
}

void b_txn_reap(int force) {
    if (!trans_uids || !b_txn_device_hooks.get_reap_time)
        return;
    int64_t now = J_time();
    // Collected first and canceled afterwards, because a cancel may take its transaction out of
    // the table and upset the loop over it.
    std::vector<b_txn_t *> due;
    for (auto &[id, txn] : *trans_uids) {
        if (txn->action != B_ACTION_TXNSTART || txn->device.device_uid.empty())
            continue;
        int64_t at = b_txn_device_hooks.get_reap_time(txn->device.device_uid.c_str());
        // A time of 0 means nothing is set to be reaped, and even force doesn't override that;
        // force only skips the wait for the time to come.
        if (at != 0 && (force || now >= at))
            due.push_back(txn);
    }
    for (b_txn_t *txn : due) {
        if (b_txn_device_hooks.clear_reap_time)
            b_txn_device_hooks.clear_reap_time(txn->device.device_uid.c_str());
        b_txn_set_txn_canceled(txn, B_TXN_CANCELED);
    }
}
