#pragma once
// What the flows need of the core's modules that those modules hand them when
// they start: the payment-server link and the merchant cache give the
// configuration change its reconnect and its cache clear, the merchant cache
// gives the device session its reading of the merchant record. The flows sit
// above the core and call it directly; these are the pieces a test of a flow
// may give it in place of the module.
#include <cstddef>

#include "quilvar/txn.h"

// What a server change needs of the payment-server link and the merchant
// cache, supplied by them. reconnect: disconnect, rebuild the TLS client
// settings, change the server to the configured host and port, connect;
// 1, or 0 with a text in err (the connection is then dropped). Without a
// link there is nothing to reconnect.
extern int (*b_config_pellox_reconnect_fn)(char *err, size_t errlen);
extern void (*b_config_merchinfo_clear_fn)(void);

// What the session needs of the merchant record (the transaction's
// merchinfo), filled by the merchant-information module when it starts. An
// empty hook means no merchant record is kept: the EMV floor limits stay
// unset and the permission check has nothing to refuse.
struct b_session_merchinfo_ops {
    bool (*contact_emv)(const void *merchinfo);
    bool (*contactless_emv)(const void *merchinfo);
    // 1 allowed; 0 with the refusal text in msg.
    int (*verifyperms)(b_txn_t *txn, char *msg, size_t size);
};
extern b_session_merchinfo_ops b_session_merchinfo;
