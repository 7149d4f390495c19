#pragma once
// libpellox: client library of the Pellox payment server.
//
// Two interfaces over one wire:
//  - the event interface (LP_conn_*, LP_trans_*): a connection on the
//    caller's event loop, many requests in flight on it, every result
//    reported to one callback on that loop;
//  - the classic polled interface (J_InitEngine_ex ... J_DestroyConn): one
//    connection per exchange, pumped by the caller (J_Monitor), usable from
//    any thread that owns its connection.
//
// Wire: TLS; every request and reply is STX, an identifier, FS, the body,
// ETX. A request body is key=value lines separated by LF; a value holding a
// double quote, CR or LF, or beginning or ending with a blank, is written in
// double quotes with every inner double quote doubled. The reply carries the request's identifier,
// so replies may come in any order. A reply whose first body line has no '=' is CSV text; any other
// reply is key=value lines as above.
#include <cstddef>
#include <cstdint>

#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/kvs.h"

// ---------------------------------------------------------------------------
// Event interface
//
// A connection and its requests belong to the loop given to LP_conn_init:
// call LP_ functions on that loop's thread (or while it is not running).

typedef struct LP_conn LP_conn_t;
typedef struct LP_trans LP_trans_t;

// Event types.
enum {
    LP_EVENT_CONNECTED = 1,
    LP_EVENT_DISCONNECTED = 2,
    LP_EVENT_CONN_ERROR = 3,      // connecting failed; LP_conn_error() tells why
    LP_EVENT_RESPONSE = 16,       // the request's reply is ready
    LP_EVENT_TRANS_FAILED = 17,   // sent, but the connection ended before the reply
    LP_EVENT_TRANS_NOTSENT = 18,  // never sent: the connection could not be made or ended first
};

// Connection status (LP_conn_status).
enum { LP_STATUS_DISCONNECTED = 0, LP_STATUS_CONNECTING = 1, LP_STATUS_CONNECTED = 2 };

// Response types (LP_trans_response_type).
enum { LP_RESPONSE_NONE = 0, LP_RESPONSE_KVS = 1, LP_RESPONSE_CSV = 2 };

// cb(connection, reserved (always NULL), event type, request or NULL). Runs
// on the connection's loop, never inside a call into this library. Every
// request that LP_trans_send accepted gets exactly one of 16, 17 or 18,
// unless it is deleted first. The callback may delete the request, send new
// ones, or destroy the connection.
typedef void (*LP_conn_cb)(LP_conn_t *conn, void *reserved, int type, LP_trans_t *trans);
typedef void (*LP_iocreate_cb)(void *reserved, J_io_t *io, void *data);

LP_conn_t *LP_conn_init(J_event_t *loop, LP_conn_cb cb, const char *host, uint16_t port);
void LP_conn_set_iocreate_callback(LP_conn_t *conn, LP_iocreate_cb cb, void *data);
// The context every later link of this connection uses; it decides whether
// and against what the server's certificate is checked. Without one the
// server's certificate is checked against the system's trust store; a caller
// that wants no check must hand over a context that does not verify.
// NOTE: the library keeps its own handle on the context (J_tls_ctx_share),
// so the caller may destroy its context right after this call. A later call
// replaces the context for the links made from then on; a link already open
// keeps the one it started with. Non-zero on success.
int LP_conn_set_tls_clientctx(LP_conn_t *conn, J_tls_ctx_t *ctx);
// A connection with no request in flight for this long is closed; the next
// request opens it again. 0 keeps it open.
void LP_conn_set_idle_timeout(LP_conn_t *conn, int seconds);
// Non-zero when connecting started (or the connection is already up or on
// its way); the outcome is event 1 or 3.
int LP_conn_connect(LP_conn_t *conn);
int LP_conn_status(LP_conn_t *conn);
const char *LP_conn_error(LP_conn_t *conn);
// Closes the link. Requests in flight end with event 17.
void LP_conn_disconnect(LP_conn_t *conn);
// Later connections go to host:port; the current link is closed as by
// LP_conn_disconnect.
int LP_conn_change_server(LP_conn_t *conn, const char *host, uint16_t port);
// Frees the connection and every request still made on it (their handles
// become invalid; no further events).
void LP_conn_destroy(LP_conn_t *conn);

LP_trans_t *LP_trans_new(LP_conn_t *conn);
void LP_trans_set_userdata(LP_trans_t *trans, void *data);
void *LP_trans_get_userdata(LP_trans_t *trans);
// The identifier the request goes under on the wire, unique among the
// requests of the process: what names a request to the server when its
// answer never came (a reversal of it). "" for none.
const char *LP_trans_id(LP_trans_t *trans);
// Adds one pair; pairs go out in the order set. Non-zero on success; 0 for a
// key that is empty or holds '=', CR or LF, or a key or value holding STX,
// ETX or FS, which the framing cannot carry.
int LP_trans_set_param(LP_trans_t *trans, const char *key, const char *value);
// Queues the request (connecting first when needed). Non-zero when queued.
// A request is sent once.
int LP_trans_send(LP_trans_t *trans);
int LP_trans_response_type(LP_trans_t *trans);
// Texts and the dictionary stay valid until LP_trans_delete.
const char *LP_trans_response_param(LP_trans_t *trans, const char *key);
// The text of a CSV reply; NULL for a key/value reply (its pairs are in the
// dictionary: the body is not kept twice).
const char *LP_trans_response_raw(LP_trans_t *trans);
const J_kvs_t *LP_trans_response_dict(LP_trans_t *trans);
// Hands the reply's dictionary over to the caller (who destroys it), so a big
// reply need not be copied; later calls for it answer as for no reply.
J_kvs_t *LP_trans_take_response_dict(LP_trans_t *trans);
// After event 17: why the request failed when the reason is its own (a reply
// the library refused as malformed), else NULL (the connection's error
// tells why).
const char *LP_trans_error(LP_trans_t *trans);
// Frees the request; a reply that arrives for it later is dropped. Safe
// inside the connection's callback.
void LP_trans_delete(LP_trans_t *trans);

// ---------------------------------------------------------------------------
// Classic polled interface

typedef struct J_pellox_conn *J_CONN;

// mode: 2 (the only mode) sets up the library for threads. 1 on success.
int J_InitEngine_ex(int mode);
void J_DestroyEngine(void);

int J_InitConn(J_CONN *conn);
// TLS to host:port. The server's certificate is verified, against the
// system's trust store unless J_SetSSLTrust names a CA file or directory.
int J_SetSSL(J_CONN *conn, const char *host, uint16_t port);
// Trust for the server check: a CA file and/or a directory of CA
// certificates (either may be NULL). Call before J_Connect. 1 on success.
int J_SetSSLTrust(J_CONN *conn, const char *ca_file, const char *ca_dir);
// 1 blocking (the default): J_Connect waits for the connection and
// J_TransSend for the reply. 0 non-blocking: both return at once and the
// caller pumps with J_Monitor.
int J_SetBlocking(J_CONN *conn, int blocking);
// 1 when connected (blocking) or connecting started (non-blocking); 0 on
// failure, with the reason in J_ConnectionError.
int J_Connect(J_CONN *conn);
const char *J_ConnectionError(J_CONN *conn);
// Where a non-blocking connect stands, so a caller can tell a connection
// that never came up (the server refused, its certificate did not verify)
// from one lost later: J_CONN_DOWN before J_Connect and once it failed or
// was lost, J_CONN_CONNECTING while the connect and handshake run (pump with
// J_Monitor), J_CONN_UP once the server is verified.
enum { J_CONN_DOWN = 0, J_CONN_CONNECTING = 1, J_CONN_UP = 2 };
int J_ConnectionState(J_CONN *conn);

// Transaction ids start at 1; 0 means none.
int J_TransNew(J_CONN *conn);
int J_TransKeyVal(J_CONN *conn, int id, const char *key, const char *value);
int J_TransSend(J_CONN *conn, int id);
// Status of a transaction.
enum {
    J_TRANS_UNKNOWN = 0,  // no such id
    J_TRANS_PENDING = 1,  // sent, the reply is outstanding
    J_TRANS_DONE = 2,     // the reply is here
    J_TRANS_FAILED = 3,   // the connection ended before the reply
    J_TRANS_NEW = 4,      // not sent yet
};
int J_CheckStatus(J_CONN *conn, int id);
// One I/O pass. 1 while the connection is alive (or still connecting), 0
// once it is lost.
int J_Monitor(J_CONN *conn);
// The same, waiting for I/O at most usec microseconds.
int J_Monitor_ex(J_CONN *conn, long usec);

int J_IsCommaDelimited(J_CONN *conn, int id);
const char *J_GetCommaDelimited(J_CONN *conn, int id);
// Reads the CSV reply (a header row, then data rows; double quotes). 1 on
// success.
int J_ParseCommaDelimited(J_CONN *conn, int id);
int J_NumRows(J_CONN *conn, int id);
// Cell of a data row (from 0) under a header column; NULL when absent.
const char *J_GetCell(J_CONN *conn, int id, const char *column, int row);
// Value of a reply key (any case); NULL when absent.
const char *J_ResponseParam(J_CONN *conn, int id, const char *key);
// Every reply key, as an array the caller releases with J_FreeResponseKeys.
char **J_ResponseKeys(J_CONN *conn, int id, int *count);
void J_FreeResponseKeys(char **keys, int count);
void J_DeleteTrans(J_CONN *conn, int id);
// Closes and frees the connection; *conn becomes NULL.
void J_DestroyConn(J_CONN *conn);
