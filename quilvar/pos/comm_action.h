#pragma once
// The first look at every parsed request: shared secret, action, INI state
// and credentials. The cheap actions are answered here; the rest get the
// state machine that does their work.
#include <cstdint>
#include <string>

#include "jstdlib/state.h"
#include "quilvar/txn.h"

// The machine to run, or none when the transaction's result is already set
// (the runner then writes it and ends the transaction).
J_state_machine_t *comm_process_action(b_txn_t *txn);
