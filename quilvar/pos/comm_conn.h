#pragma once
// The connection layer between the POS listener and the transactions: the
// bytes of every POS connection, cut into requests in either framing; one
// transaction per request, handed to dispatch and then run by runner tasks
// on the service loop until its one reply is written in the request's
// framing; the cancel of a lost connection's transactions; requests parked
// during a configuration change; and the reaper of held transactions.
//
// Event-loop thread only (comm_init and comm_deinit: main thread, loop not
// running).
#include <cstddef>

#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/kvs.h"
#include "quilvar/pos/comm_std.h"
#include "quilvar/txn.h"

// Tables, parked list and reaper timer, then the listener. 1, or 0 with the
// reason in err.
int comm_init(char *err, size_t errlen);
void comm_deinit(void);

// Connection events.
void comm_read(J_io_t *io);
void comm_write(J_io_t *io);
void comm_disconnected(J_io_t *io);

// The next complete request of the connection as a new transaction, or none.
// A malformed request is answered at once and the reader goes on with the
// bytes behind it; one whose end cannot be told (past the size limit, an
// HTTP head that never becomes a message) is answered and its connection
// closed.
b_txn_t *comm_parse_read(J_io_t *io);

// Takes the transaction off its connection (comm_assoc.h), which may then
// read on from the requests it held back.
void comm_disassociate_io_tran(b_txn_t *txn);

// Replies in the request's framing; dropped when the connection is gone.
void comm_write_io_kvs(comm_state_t *conn, const J_kvs_t *dict);
void comm_write_io_csv(comm_state_t *conn, const char *csv);
// An error reply without a transaction: b_errorcode, code DENY, verbiage.
void comm_write_io_errcode(comm_state_t *conn, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void comm_write_io_result(b_txn_t *txn);

// Runner tasks (queued with the transaction as data; act on J_EVENT_OTHER only).
void sm_trans_runner(J_event_t *loop, int type, J_io_t *io, void *data);
void sm_destroy_runner(J_event_t *loop, int type, J_io_t *io, void *data);
void sm_tracer(void *trace_data, int kind, uint64_t id, int status_number, const char *descr,
               int result);
// Queues the runner of every parked transaction, newest first.
void sm_resume_runner(J_event_t *loop, int type, J_io_t *io, void *data);
void reap_runner(J_event_t *loop, int type, J_io_t *io, void *data);

// Reply bytes made for the connection that it has not taken yet (beyond what
// its own output queue holds).
size_t comm_pending_output(J_io_t *io);

// How many POS connections are held at most; past it the longest idle
// without a transaction are closed to take a new one. 0 (the default): the
// descriptor limit less a reserve for everything else.
void comm_set_max_connections(size_t n);

size_t b_txn_pending_cnt(void);
// Parks a transaction (owned by the list until resumed or canceled).
void comm_park_txn(b_txn_t *txn);
