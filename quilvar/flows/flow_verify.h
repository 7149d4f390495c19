#pragma once
// Request verification: the machine "Verify requested action" that every
// request runs before its work, unless dispatch answered it or it is a
// configuration change or shutdown. It gives the transaction its b_id,
// checks the password and fetches the merchant information, checks the
// request against the action and the merchant's permissions, opens and
// checks the terminal or the user interface, and in its last state picks the
// work machine (sm_next).
#include <string>

#include "jstdlib/state.h"
#include "quilvar/txn.h"

J_state_machine_t *b_run_complex_action(void);

// The amount rules of verification for the "amount" of request, judged by
// the action of rules (whose request names the payment-server action): 1
// when it passes, the key normalised to two decimals or removed when the
// action takes no amount; 0 with the refusal set as result's result.
int b_verify_amount(const b_txn_t *rules, J_kvs_t *request, b_txn_t *result);
// One money text ("12", "12.3", "12.34"): 1 with *hundredths; 0 when it is not
// money (set *not_money) or does not fit (amounts above 21474836.47).
int b_verify_money(const char *text, int64_t *hundredths, bool *not_money);
