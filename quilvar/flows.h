#pragma once
// The work machines of the service's flows, by the name each flow is known
// by. Verification builds the device and interface checks from here and, in
// its last state, the machine that does the action's work.
//
// A flow that is not in this build yet is answered by flows_pending.cpp: a
// one-state machine that refuses with INTERNAL_ERROR "Not available". When a
// flow lands, its real constructor replaces the line there.
#include "jstdlib/state.h"

// Checks ahead of the work (run inside verification).
J_state_machine_t *b_create_state_machine_verify_device(void);
J_state_machine_t *b_create_state_machine_verify_gui(void);

// Steps of the device session that belong to other flows: whether the
// terminal needs loading and its load data, the final message of a
// transaction, and the password check of the configuration change and
// shutdown.
J_state_machine_t *b_create_state_machine_device_loadtype_needed(void);
J_state_machine_t *b_create_state_machine_device_set_ld(void);
J_state_machine_t *b_create_state_machine_txndone(void);
J_state_machine_t *b_create_state_machine_chkpwd(void);

// The work machine of each action.
J_state_machine_t *b_create_state_machine_txn(void);
J_state_machine_t *b_create_state_machine_txn_gui(void);
J_state_machine_t *b_create_state_machine_cardrequest(void);
J_state_machine_t *b_create_state_machine_passthrough(void);
J_state_machine_t *b_create_state_machine_passthroughmac(void);
J_state_machine_t *b_create_state_machine_device_load(void);
J_state_machine_t *b_create_state_machine_device_info(void);
J_state_machine_t *b_create_state_machine_device_upload(void);
J_state_machine_t *b_create_state_machine_device_print(void);
J_state_machine_t *b_create_state_machine_device_reboot(void);
J_state_machine_t *b_create_state_machine_reqsignature(void);
J_state_machine_t *b_create_state_machine_reqconfirm(void);
J_state_machine_t *b_create_state_machine_reqinput(void);
// Its two ways: on the terminal, and the phone number on the interface.
J_state_machine_t *b_create_state_machine_reqinput_device(void);
J_state_machine_t *b_create_state_machine_reqphonenum_gui(void);
// Cleanup that returns the interface to its status page.
J_state_machine_t *b_create_state_machine_cleanup_gui(void);

// Display steps other flows insert; none of them fails.
J_state_machine_t *b_create_state_machine_clearscreen(void);
J_state_machine_t *b_create_state_machine_delay(void);
J_state_machine_t *b_create_state_machine_removecard(void);
J_state_machine_t *b_create_state_machine_waitmessage(void);

// The machine that answers "Not available" for a flow this build lacks.
J_state_machine_t *b_create_state_machine_not_available(void);
// The machine that stands in for a step this build lacks and that may be
// passed over: it ends done at once.
J_state_machine_t *b_create_state_machine_passed_over(void);
