#pragma once
// The two actions that change the running service: modifyconfig (the
// payment-server address and the default idle text, then a reconnect) and
// shutdown. Both wait until they are the only transaction at work; during a
// change new requests are parked, during a shutdown they are refused.
#include "jstdlib/state.h"

J_state_machine_t *b_create_state_machine_modify_config(void);
J_state_machine_t *b_create_state_machine_shutdown(void);
