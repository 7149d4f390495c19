// The hooks the core's modules fill for the flows; see hooks.h.
#include "quilvar/hooks.h"

int (*b_config_pellox_reconnect_fn)(char *err, size_t errlen) = nullptr;
void (*b_config_merchinfo_clear_fn)(void) = nullptr;
b_session_merchinfo_ops b_session_merchinfo = {};
