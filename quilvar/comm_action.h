#pragma once
// The first look at every parsed request: shared secret, action, INI state
// and credentials. The cheap actions are answered here; the rest get the
// state machine that does their work.
#include <cstdint>
#include <string>

#include "jstdlib/state.h"
#include "txn.h"

// Set once a shutdown has been accepted; never cleared. From then on every
// request that needs credentials is refused.
extern int shutdown_pending;

// What the flows supply to dispatch. While one is missing, the actions that
// need it are refused with INTERNAL_ERROR "Not available".
// The machines of modifyconfig and shutdown; one that makes no machine leaves
// its request to verification.
extern J_state_machine_t *(*b_create_state_machine_modify_config_fn)(void);
extern J_state_machine_t *(*b_create_state_machine_shutdown_fn)(void);
// The verification machine, which ends by choosing the action's work machine.
extern J_state_machine_t *(*b_run_complex_action_fn)(void);
// The CSV text of a device list action (hidlist, usblist, seriallist,
// bluetoothlist, devicetypes); from the device pool.
extern std::string (*b_devices_list_csv_fn)(uint32_t action);

// The machine to run, or none when the transaction's result is already set
// (the runner then writes it and ends the transaction).
J_state_machine_t *comm_process_action(b_txn_t *txn);
