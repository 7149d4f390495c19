#pragma once
// What the transaction's own files (txn*.cpp) share; nothing else includes it.
#include "quilvar/txn.h"

// The hooks given by b_txn_set_device_ops and b_txn_set_merchinfo_ops.
extern b_txn_device_ops b_txn_device_hooks;
extern b_txn_merchinfo_ops b_txn_merchinfo_hooks;

// Drops a transaction that is going from the table, if it is the one there
// under its b_id.
void b_txn_uid_forget(const b_txn_t *txn);
