#pragma once
// The two actions that change the running service: modifyconfig (the
// payment-server address and the default idle text, then a reconnect) and
// shutdown. Both wait until they are the only transaction at work; during a
// change new requests are parked, during a shutdown they are refused.
#include <cstddef>

#include "jstdlib/state.h"

J_state_machine_t *b_create_state_machine_modify_config(void);
J_state_machine_t *b_create_state_machine_shutdown(void);

// What a server change needs of the payment-server link and the merchant
// cache, supplied by them. reconnect: disconnect, rebuild the TLS client
// settings, change the server to the configured host and port, connect;
// 1, or 0 with a text in err (the connection is then dropped). Without a
// link there is nothing to reconnect.
extern int (*b_config_pellox_reconnect_fn)(char *err, size_t errlen);
extern void (*b_config_merchinfo_clear_fn)(void);
