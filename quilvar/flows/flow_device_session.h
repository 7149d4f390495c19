#pragma once
// The device session: before a request that needs a terminal runs, the
// device verification machine turns b_device and b_devicetype into a
// terminal of the pool, creates or reuses its device object, opens it, reads
// its information and capabilities, checks them against the request and the
// merchant's permissions, sets its clock and has it loaded; when the
// transaction ends, the end-of-use machine shows the final message and
// closes the object, or destroys it after a device failure.
//
// The constructors are declared in flows.h (verify_device) and here.
#include "jstdlib/state.h"
#include "quilvar/txn.h"

J_state_machine_t *b_create_state_machine_device_set_datetime(void);
J_state_machine_t *b_create_state_machine_device_done(void);
J_state_machine_t *b_create_state_machine_device_close(void);
J_state_machine_t *b_create_state_machine_device_destroy(void);
