#pragma once
// Constructors of the RBA operation machines, one file per flow family
// (open and reset, payment, prompts, load, ...). The entry functions in
// rba_plugin.cpp install them through JD_dev_rba_entry.
#include "jstdlib/state.h"

// rba_open.cpp
J_state_machine_t *JD_dev_rba_flow_heartbeat(void);
