// Request dispatch; see comm_action.h.
#include "quilvar/pos/comm_action.h"

#include <openssl/crypto.h>

#include <cstring>

#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_config_actions.h"
#include "quilvar/flows/flow_verify.h"
#include "quilvar/pos/comm_direct.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"

namespace {

bool is_set(const char *v) {
    return v && *v;
}

// Byte-for-byte equality whose time does not depend on where the texts
// differ, so a POS cannot learn the secret one byte at a time. Only the
// length can show.
bool secret_equal(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

// The configuration change or shutdown machine, else verification.
J_state_machine_t *own_machine_or_verification(J_state_machine_t *(*ctor)(void)) {
    J_state_machine_t *m = ctor ? ctor() : nullptr;
    return m ? m : b_run_complex_action();
}
}  // namespace

J_state_machine_t *comm_process_action(b_txn_t *txn) {
    if (!txn)
        return nullptr;
    const char *action = J_kvs_get(txn->request, "b_action");
    const char *given = J_kvs_get(txn->request, "b_sharedsecret");

    // 1. Shared secret; ping goes without.
    if (!(action && J_str_ieq(action, "ping"))) {
        const char *secret = b_settings_get_value_key(B_SET_QUILVAR_SHAREDSECRET);
        if (is_set(secret)) {
            if (!is_set(given)) {
                b_txn_set_result(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_sharedsecret");
                return nullptr;
            }
            if (!secret_equal(secret, given)) {
                b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid sharedsecret");
                return nullptr;
            }
        } else if (is_set(given)) {
            b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Shared secret should not be provided");
            return nullptr;
        }
    }

    // 2. Action.
    if (!is_set(action)) {
        b_txn_set_result(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_action");
        return nullptr;
    }
    txn->action = b_action_from_str(action);
    if (!txn->action) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Unrecognized b_action: %s", action);
        return nullptr;
    }

    // 3. The amount of a two-step sale comes with its finish.
    if (txn->action == B_ACTION_TXNSTART && J_kvs_get(txn->request, "amount")) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Amount cannot be specified with txnstart");
        return nullptr;
    }

    // 4, 5. Answered whatever the INI state.
    if (txn->action == B_ACTION_PING) {
        b_txn_set_result(txn, B_ERR_SUCCESS, "PONG");
        return nullptr;
    }
    if (txn->action == B_ACTION_VERSION) {
        b_txn_set_result(txn, B_ERR_SUCCESS, "%s", b_version);
        return nullptr;
    }

    // 6. INI state. The error text is taken literally.
    if (ini_status != B_INI_OK) {
        int code = ini_status >= B_INI_NOTFOUND && ini_status <= B_INI_INVALID
                       ? B_ERR_INI_CANNOT_FIND + (ini_status - B_INI_NOTFOUND)
                       : B_ERR_INI_INVALID_PARAM;
        b_txn_set_result(txn, code, "%s", ini_error);
        // A shutdown still goes ahead; its own result replaces this one. Without
        // a shutdown machine the INI error stays the reply.
        if (txn->action == B_ACTION_SHUTDOWN) {
            return own_machine_or_verification(b_create_state_machine_shutdown);
        }
        return nullptr;
    }

    // 7. Device lists need no credentials.
    if (txn->action & (B_ACTION_HIDLIST | B_ACTION_USBLIST | B_ACTION_SERIALLIST |
                       B_ACTION_BLUETOOTHLIST | B_ACTION_DEVICETYPES)) {
        b_txn_set_result_cvs(txn, B_ERR_SUCCESS, b_devices_list_csv(txn->action).c_str());
        return nullptr;
    }

    // 8. Credentials: present here, checked with the payment server later.
    if (txn->action != B_ACTION_MODIFYCONFIG) {
        const char *user = J_kvs_get(txn->request, "username");
        if (!is_set(user)) {
            b_txn_set_result(txn, B_ERR_MISSING_PARAM, "Missing parameter: username");
            return nullptr;
        }
        if (!strchr(user, ':')) {
            b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Username must specify a subuser");
            return nullptr;
        }
        char *password = nullptr;
        bool have = b_enc_dict_get(txn->credentials, "password", &password) && is_set(password);
        b_enc_dict_free_value(password);
        if (!have) {
            b_txn_set_result(txn, B_ERR_MISSING_PARAM, "Missing parameter: password");
            return nullptr;
        }
    }

    // 9. Actions on another transaction.
    switch (txn->action) {
        case B_ACTION_TXNFINISH:
            b_txn_transfer_state(txn);
            return nullptr;
        case B_ACTION_DEVICEPOLEMSG:
            b_txn_do_pole(txn);
            return nullptr;
        case B_ACTION_STATUS:
            b_txn_do_status(txn);
            return nullptr;
        case B_ACTION_CANCEL:
            b_txn_do_cancel(txn);
            return nullptr;
        default:
            break;
    }

    // 10.
    if (shutdown_pending) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "Quilvar is shutting down");
        return nullptr;
    }

    // 11, 12. Configuration change, shutdown, and verification of the rest.
    // A second change while one waits is refused here: parked behind the
    // first, it would only find out once that one is over.
    if (txn->action == B_ACTION_MODIFYCONFIG && modify_pending) {
        b_txn_set_result(txn, B_ERR_PENDING_TRAN, "Modify config operation already pending.");
        return nullptr;
    }
    if (txn->action == B_ACTION_MODIFYCONFIG)
        return own_machine_or_verification(b_create_state_machine_modify_config);
    if (txn->action == B_ACTION_SHUTDOWN)
        return own_machine_or_verification(b_create_state_machine_shutdown);
    return b_run_complex_action();
}
