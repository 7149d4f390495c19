#pragma once
// What the cardholder prompts share: the answers' counts and amounts in
// hundredths (signed 64-bit, never wrapping), the amount choice and the
// confirmation answers.
#include <cstdint>
#include <string_view>

#include "jstdlib/kvs.h"

// A count written in digits only (a number of hundredths, a percentage);
// false for anything else or for a value past INT64_MAX.
bool b_flow_parse_count(std::string_view text, int64_t *out);
// pct percent of amount (hundredths), truncated; false when it does not fit.
bool b_flow_percent_of(int64_t amount, int64_t pct, int64_t *out);

typedef struct b_txn b_txn_t;

// Starts the tip (JD_SELECT_AMOUNT_TIP) or cashback choice on the total;
// not started: DEVICE_ERROR "Could not request <what> selection, <result>".
int b_flow_request_amount(b_txn_t *txn, int seltype, const char *what);
// The choice's CANCEL: the cardholder declined (done) unless the sale
// itself is canceled (CANCELED, error).
int b_flow_amount_declined(b_txn_t *txn);
// A confirmation's answer: confirmed gives next; not confirmed, or CANCEL,
// CANCELED "Canceled"; other results FAILURE with the terminal's error or
// failure, or the common mapping without failure.
int b_flow_confirm_answer(b_txn_t *txn, int rc, const J_kvs_t *kvs, const char *failure);

// Pre step of a reversal after a MAC or key-load failure: an approval is
// taken back with reason MACFAILURE; without one the state ends its machine
// as failed.
bool b_flow_mac_reversal_pre(void *data, int *status, uint64_t *next);
