#pragma once
// The direct actions of a POS request on another transaction, found by its
// b_id and the same credentials: status, cancel, devicepolemsg, and
// txnfinish, which hands the asking request's connection to the held start.
// Each sets the asking transaction's result.
//
// Event-loop thread only.
#include "quilvar/txn.h"

b_txn_t *b_txn_get_match_tran(b_txn_t *txn);
void b_txn_do_status(b_txn_t *txn);
void b_txn_do_cancel(b_txn_t *txn);
void b_txn_do_pole(b_txn_t *txn);
void b_txn_transfer_state(b_txn_t *txn);
