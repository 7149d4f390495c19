#pragma once
// Which transactions answer on which POS connection: every transaction that
// has a connection is listed under it, several to a connection, oldest
// first. The connection layer (comm_conn.h) lists a request as it is cut
// out, takes it off once its reply has gone and cancels the list of a lost
// connection; the direct actions (comm_direct.h) hand a finish's connection
// to the held start. Both call this table and it calls neither: that a
// connection with a transaction fewer reads on from the requests it held
// back is the connection layer's, around its own calls.
//
// Event-loop thread only.
#include <cstddef>
#include <vector>

#include "jstdlib/io.h"
#include "quilvar/txn.h"

// Lists the transaction under io, which becomes its connection; nothing
// without a connection or a connection state.
void comm_associate_io_tran(J_io_t *io, b_txn_t *txn);
// Takes the transaction off its connection, which it then has no more. The
// connection it was on when that has a list, else none.
J_io_t *comm_assoc_remove(b_txn_t *txn);
// How many transactions the connection has at work.
size_t comm_assoc_count(J_io_t *io);
// The connection's list, oldest first, taken out of the table.
std::vector<b_txn_t *> comm_assoc_take(J_io_t *io);
// Forgets every list (tear-down).
void comm_assoc_clear(void);

// Hands the connection of from, with its framing state, to to (whose own
// state goes, unless it keeps it): from's reply then has no connection, and
// to answers where from would have. Nothing when from has no connection
// state.
void comm_hand_over_conn(b_txn_t *from, b_txn_t *to);
