#pragma once
// The service's one link to the payment server (through libpellox on b_el),
// the classification of payment-server actions, and what the request machine
// (flows/flow_pellox.cpp) works with, through which every flow sends a
// request and waits for its answer.
//
// A flow builds its request with b_pellox_request_fill and the
// b_pellox_request_* calls (upstream_req is written nowhere else; the
// transaction's restarts empty it through upstream.h), inserts
// b_create_state_machine_pellox() as a sub-machine and afterwards reads
// upstream_status (B_UPSTREAM_*), upstream_resp and upstream_csv. The machine
// adds username, password, the terminal's devinfo keys, b_groupid and
// b_version itself, and a timeout of 30 when the request has none.
//
// Event-loop thread only.
#include <cstddef>
#include <cstdint>

#include "jstdlib/state.h"
#include "quilvar/txn.h"

typedef struct LP_conn LP_conn_t;

// upstream_status values.
enum {
    B_UPSTREAM_PENDING = 0,
    B_UPSTREAM_SUCCESS = 1,
    B_UPSTREAM_REFUSED = 2,  // refused by the server, or never sent
    B_UPSTREAM_ERROR = 3,    // no connection, connection error or timeout
};

// Payment-server action kinds.
enum {
    B_PELLOX_KIND_OTHER = 0,
    B_PELLOX_KIND_SALE = 1,
    B_PELLOX_KIND_REFUND = 2,
    B_PELLOX_KIND_BALANCE = 3,
    B_PELLOX_KIND_AVSONLY = 4,
    B_PELLOX_KIND_ACTIVATE = 5,
    B_PELLOX_KIND_GIFT_REFUND = 6,
    B_PELLOX_KIND_ADMIN = 7,
    B_PELLOX_KIND_CASHOUT = 8,
};

// Start-up: reads the TLS verification level and the CA directory. Tells on
// standard error (and the log) when the server's certificate is not checked.
void comm_pellox_init(void);
// Destroys the connection and forgets the CA directory.
void comm_pellox_deinit(void);
// The verification level in force (0 none, 1 cert, 2 fuzzy, 3 full).
int comm_pellox_cert_validate(void);

// Builds the TLS client settings from pellox/* and gives them to the
// connection. 1, or 0 with the reason in err (none when err is NULL).
int comm_pellox_set_clientctx(LP_conn_t *conn, char *err, size_t errlen);
// Makes, sets up and starts connecting a new connection; none (and the
// reason in err) on failure.
LP_conn_t *comm_pellox_setup_conn(char *err, size_t errlen);
// The connection of the service, or none before the first request (or after
// a configuration change dropped it).
LP_conn_t *comm_pellox_conn(void);
// For the configuration change: later requests go to host:port and use TLS
// settings rebuilt from the settings now in force. Without a connection yet
// there is nothing to change (the next request makes one from the
// settings): 1. 0 with the reason in err when the settings cannot be used; the
// connection is then destroyed, and the next request tries anew.
int comm_pellox_change_server(const char *host, uint16_t port, char *err, size_t errlen);
// Drops the connection (the next request makes a new one).
void comm_pellox_drop_conn(void);
// The connection, made from the settings when there is none yet (the
// request machine's send); none when it cannot be made.
LP_conn_t *comm_pellox_conn_open(void);

// Action kind of an action name (cardclass: the card's class bits, for the
// gift refund kind) and of a transaction's request.
int b_pellox_action_kind(const char *action, uint32_t cardclass);
int b_pellox_action_get_type(const b_txn_t *txn);
bool b_pellox_emvcomplete_trantype(const b_txn_t *txn);
bool b_pellox_could_mac_trantype(const b_txn_t *txn);
// The action to send for an EBT card (unchanged when it needs no mapping).
const char *b_pellox_ebt_mapped_type(const b_txn_t *txn);
// Whether a server's code says the request went through: success or auth,
// in any case.
bool b_pellox_code_ok(const char *code);
// Whether the request sent last, whose answer the flow has not taken yet,
// is an authorization: the kinds that move money or ask about a card, but
// not a void sent to undo another one. Its timeout or cancel decides the
// sale's outcome.
bool b_pellox_is_authorization(const b_txn_t *txn);

// The request to the payment server. Fill adds, in this order, what the
// flags ask for:
enum : unsigned {
    // The card data's keys (less the service's b_ keys), and emv_fallback
    // for a terminal that cannot read chips.
    B_PELLOX_FILL_CARD = 0x1,
    // The POS request's keys (less b_ keys and error), and a timeout of 30
    // when the POS gave none.
    B_PELLOX_FILL_REQUEST = 0x2,
    // An authorization's amounts: the sum of amount, tip and cashback, the
    // action an EBT card maps it to, examount and cashbackamount; a food-stamp
    // sale sends its food amount alone (and drops tip and cashback).
    B_PELLOX_FILL_AMOUNTS = 0x4,
};
// 1; 0 with the result set when a food-stamp sale has no food amount.
int b_pellox_request_fill(b_txn_t *txn, unsigned what);
// Adds the default timeout of 30 to a request that names none; true when it
// was added (the timer rule keeps the quick actions short only then).
bool b_pellox_default_timeout(J_kvs_t *kvs);
// The request under construction (made when there is none yet).
J_kvs_t *b_pellox_request(b_txn_t *txn);
void b_pellox_request_set(b_txn_t *txn, const char *key, const char *value);
void b_pellox_request_remove(b_txn_t *txn, const char *key);
void b_pellox_request_clear(b_txn_t *txn);

// The timer rule of one request, in milliseconds: the request's timeout
// (defaulted: the service added its 30) plus a margin, or 5 s for the quick
// administrative actions that kept the default; 20 s more while the link is
// still being made. Every request gets one, passthroughs and timeout 0
// included: a server that never answers (or answers with a wrong
// identifier, or junk) must not hold the POS forever. The sum is capped at
// B_PELLOX_TIMER_MAX_S seconds, so no POS timeout can wrap it into a short
// timer.
constexpr int64_t B_PELLOX_TIMER_MAX_S = INT32_MAX;
int64_t comm_pellox_timer_ms(const char *action, uint64_t timeout_s, bool defaulted,
                             bool connected);
// A timeout text as seconds: digits only (saturating at UINT64_MAX); false
// for anything else.
bool comm_pellox_parse_timeout(const char *text, uint64_t *seconds);
// A canceled request that had no timer gets this long for its answer.
constexpr int64_t B_PELLOX_CANCEL_BACKSTOP_MS = 45000;

// The connection's event callback and the request timer's callback.
void trans_callback(LP_conn_t *conn, void *ignored, int type, LP_trans_t *trans);
void trans_timeout_callback(b_txn_t *txn);
