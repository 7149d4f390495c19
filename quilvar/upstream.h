#pragma once
// A transaction's payment-server request and its answer: the record that the
// transaction (txn.h) makes, resets and frees, and that the payment-server
// link (pellox_link.h) fills, sends and reads the answer into. It sits below
// both and knows neither: each calls it, so the transaction's resets need
// nothing of the link.
//
// Event-loop thread only.
#include <string>

#include "jstdlib/event.h"
#include "jstdlib/kvs.h"

typedef struct LP_trans LP_trans_t;

// The link alone fills the request; the transaction empties it on a restart.
struct b_txn_upstream {
    // b_groupid, b_version: go with every payment-server request.
    J_kvs_t *upstream_extra = nullptr;
    J_kvs_t *upstream_req = nullptr;
    J_kvs_t *upstream_resp = nullptr;
    std::string upstream_csv;
    int upstream_status = 0;
    LP_trans_t *upstream_trans = nullptr;
    // Made by b_txn_upstream_timer when a request first needs it: most
    // requests (a ping, a status) never reach the server.
    J_event_timer_t *upstream_timer = nullptr;
    // Action of the request sent last, until the flow has taken its answer:
    // what a timeout or a cancel in between is judged by.
    std::string upstream_action;
    // Wire identifier of an authorization that went out and got no answer
    // (its timer ran out, or the link failed after it was sent): the server
    // may hold it approved, so the reversal names it by this. Taken by the
    // reversal that sends it, so it is sent at most once.
    std::string unanswered_id;
};

// Empties the request under construction, if there is one: the next request
// starts from nothing.
void b_upstream_request_clear(b_txn_upstream *up);
