// Configuration change and shutdown; see flow_config_actions.h.
#include "quilvar/flows/flow_config_actions.h"

#include <cstdint>
#include <string>

#include "jstdlib/ini.h"
#include "quilvar/flows/flows.h"
#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/txn.h"
#include "quilvar/vocab.h"

namespace {
// Runs two guarded operations as state machines: changing the payment server's address or the idle
// message, and shutting down. Each may check a password, then waits until its own transaction is
// the only one at work besides the parked ones, and only then acts. A change claims modify_pending
// and modify_owner at its start and must give them up through end_change, whether it succeeds,
// fails or is canceled, since parked requests resume only from there. Shutdown shares the waiting
// helper but keeps its own trigger and pending flag.
int state_start(void *, uint64_t *);
bool state_ckpwd_pre(void *, int *, uint64_t *);
int state_ckpwd_post(void *, int, uint64_t *);
int state_modify(void *, uint64_t *);
int state_done(void *, uint64_t *);
int state_error(void *, uint64_t *);
int cleanup_end_change(void *, uint64_t *);
bool shutdown_ckpwd_pre(void *, int *, uint64_t *);
int state_shutdown_validate(void *, uint64_t *);
int state_shutdown(void *, uint64_t *);
int cleanup_drop_shutdown_trigger(void *, uint64_t *);

enum class Modify : uint64_t { Start = 1, Password = 2, Apply = 3, Done = 4, Error = 5 };
enum class ModifyCleanup : uint64_t { EndChange = 1 };
enum class Shutdown : uint64_t { Password = 1, Validate = 2, Stop = 3 };
enum class ShutdownCleanup : uint64_t { DropTrigger = 1 };

// Runs end_change once more after the Done or Error step has already done so; the owner check
// there makes the repeat harmless.
J_state_machine_t *modify_cleanup(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(ModifyCleanup::EndChange), .status_number = 0,
         .descr = "Modifying configuration", .fn = cleanup_end_change},
    };
    // clang-format on
    return J_state_machine_cleanup_from_table(0, "Modify configuration", J_SM_FLAG_DEFAULT, rows);
}

J_state_machine_t *shutdown_cleanup(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(ShutdownCleanup::DropTrigger), .status_number = 0,
         .descr = "Shutting down", .fn = cleanup_drop_shutdown_trigger},
    };
    // clang-format on
    return J_state_machine_cleanup_from_table(0, "Shutdown", J_SM_FLAG_DEFAULT, rows);
}
}  // namespace

// The cleanup hangs on Start because that step claims the pending flag, so a cancel at any later
// step still releases it. Failures after the claim go to the Error row for the same reason.
J_state_machine_t *b_create_state_machine_modify_config(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Modify::Start), .status_number = 0,
         .descr = "Attempting configuration modification", .fn = state_start, .cleanup = modify_cleanup},
        {.id = id(Modify::Password), .status_number = 0,
         .descr = "Checking password", .sub = b_create_state_machine_chkpwd, .pre = state_ckpwd_pre, .post = state_ckpwd_post},
        {.id = id(Modify::Apply), .status_number = 0,
         .descr = "Modifying configuration", .fn = state_modify},
        {.id = id(Modify::Done), .status_number = 0,
         .descr = "Modifying configuration", .fn = state_done},
        {.id = id(Modify::Error), .status_number = 0,
         .descr = "Modifying configuration", .fn = state_error},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Modify configuration", J_SM_FLAG_DEFAULT, rows);
}

// Here the cleanup belongs to Stop, the only step that adds a trigger; the steps before it leave
// none to remove.
J_state_machine_t *b_create_state_machine_shutdown(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Shutdown::Password), .status_number = 0,
         .descr = "Checking password", .sub = b_create_state_machine_chkpwd, .pre = shutdown_ckpwd_pre},
        {.id = id(Shutdown::Validate), .status_number = 0,
         .descr = "Shutting down", .fn = state_shutdown_validate},
        {.id = id(Shutdown::Stop), .status_number = 0,
         .descr = "Shutting down", .fn = state_shutdown, .cleanup = shutdown_cleanup},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Shutdown", J_SM_FLAG_DEFAULT, rows);
}

namespace {

b_txn_t *T(void *data) {
    return static_cast<b_txn_t *>(data);
}

// The change under way: only its own transaction may end it.
b_txn_t *modify_owner = nullptr;

// Takes the address of the pointer so it can be cleared along with the removal; a second call then
// does nothing.
void drop_trigger(J_event_trigger_t **trigger) {
    if (*trigger)
        J_event_trigger_remove(*trigger);
    *trigger = nullptr;
}

// Goes on only when this is the one transaction at work besides the parked
// ones; otherwise waits for the running count's trigger.
bool only_one_left(b_txn_t *txn, J_event_trigger_t **trigger) {
    // The step may run several times while it waits. Without this the new trigger would overwrite
    // the pointer to the old one, which could then no longer be removed.
    drop_trigger(trigger);
    // The transaction counts itself: with 4 running and 3 parked the difference is 1 and it may go
    // on, while 5 running and 3 parked means one other is still at work.
    if (b_txn_running_cnt() - static_cast<long>(b_txn_parked_cnt()) == 1)
        return true;
    *trigger = J_event_trigger_add(b_el, sm_zerocount_runner, txn);
    // The caller has to return J_SM_WAIT; its step then starts from the top when the trigger
    // fires, so nothing may be changed before this check.
    return false;
}

// Safe to repeat, and without effect for a transaction that was refused at the start: only the
// owner gets past the test, and the owner is cleared at once.
void end_change(b_txn_t *txn) {
    if (modify_owner != txn)
        return;
    modify_owner = nullptr;
    // Cleared before the parked requests resume, otherwise they would still find a change pending.
    modify_pending = 0;
    drop_trigger(&signal_modify);
    if (b_el)
        b_txn_parked_resume();
}

// A change that is canceled (its POS went away) must still end: otherwise
// every later request would stay parked behind it.
int cleanup_end_change(void *data, uint64_t *) {
    end_change(T(data));
    return J_SM_DONE;
}

int state_start(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // The refusals in this step return J_SM_ERROR directly instead of going to the Error row,
    // because nothing has been claimed yet.
    if (modify_pending) {
        b_txn_set_result(txn, B_ERR_PENDING_TRAN, "Modify config operation already pending.");
        return J_SM_ERROR;
    }
    const char *local = b_settings_get_value_key(B_SET_QUILVAR_LOCALONLY);
    // An unset or empty value passes; only a value that is present and does not read as true
    // blocks the change.
    if (local && *local && !J_ini_truth(local, false)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE,
                         "Modify config operation only allowed when listening locally");
        return J_SM_ERROR;
    }
    const char *secret = b_settings_get_value_key(B_SET_QUILVAR_SHAREDSECRET);
    if (!secret || !*secret) {
        b_txn_set_result(txn, B_ERR_INVALID_USE,
                         "Modify config operation only allowed when shared secret is set");
        return J_SM_ERROR;
    }
    // Claimed only after all checks have passed. The owner is stored with the flag so that
    // end_change can tell this transaction from a later one.
    modify_pending = 1;
    modify_owner = txn;
    return J_SM_NEXT;
}

bool state_ckpwd_pre(void *, int *, uint64_t *) {
    return true;
}

// A payment server that could not be reached does not stop the change: its
// address may be exactly what is being corrected.
int state_ckpwd_post(void *data, int sub_status, uint64_t *next) {
    // Both a passed check and an unreachable server lead on to Apply; any other outcome takes the
    // Error row, which releases the claim.
    if (sub_status == J_SM_DONE || T(data)->upstream.upstream_status == 3)
        return J_SM_NEXT;
    return go(next, Modify::Error);
}

// The request's value under the slash form of the key, else the dotted form.
std::string value_of(const b_txn_t *txn, int id) {
    const char *v = J_kvs_get(txn->request, b_settings_get_key_name(id));
    // An empty value under the slash form counts as missing, so the dotted form is tried. An empty
    // result means the setting was not mentioned, so a request cannot blank one.
    if (!v || !*v)
        v = J_kvs_get(txn->request, b_settings_get_key_name_dot(id));
    return v ? v : "";
}

// Leading decimal digits, saturating; anything else counts as 0.
uint32_t port_number(const std::string &text) {
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Cannot overflow: the value is at most UINT32_MAX before the step, and ten times that
        // plus a digit fits easily in 64 bits.
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// Applies the change in a fixed order: check the port, write the file, update the running port,
// then drop merchant data and reconnect. A failure before the file is written leaves the running
// settings alone.
int state_modify(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    if (!only_one_left(txn, &signal_modify))
        return J_SM_WAIT;
    std::string port = value_of(txn, B_SET_PELLOX_PORT);
    std::string host = value_of(txn, B_SET_PELLOX_HOST);
    std::string idle = value_of(txn, B_SET_QUILVAR_IDLE_MESSAGE);
    uint32_t port_value = 0;
    if (!port.empty()) {
        port_value = port_number(port);
        // Checked before the write starts, so a bad port also stops the host and idle message sent
        // with it. "70000" is refused as too large, "abc" because it reads as 0.
        if (port_value < 1 || port_value > 65535) {
            b_txn_set_result(txn, B_ERR_INVALID_USE, "Pellox port (%u) is invalid", port_value);
            return go(next, Modify::Error);
        }
    }
    if (!port.empty() || !host.empty() || !idle.empty()) {
        b_settings_write_start();
        bool ok = true;
        // The write call stands before ok in the condition, so each given value is attempted even
        // after an earlier one has failed.
        if (!host.empty())
            ok = b_settings_write_value_key(B_SET_PELLOX_HOST, host.c_str()) && ok;
        if (!port.empty())
            ok = b_settings_write_value_key(B_SET_PELLOX_PORT, port.c_str()) && ok;
        if (!idle.empty())
            ok = b_settings_write_value_key(B_SET_QUILVAR_IDLE_MESSAGE, idle.c_str()) && ok;
        // Nothing of a change that did not reach the file may run: the
        // settings stay as the file has them.
        if (!ok) {
            b_settings_write_abort();
            b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                             "Configuration not modified: a value cannot be stored");
            return go(next, Modify::Error);
        }
        // Ending the write is what saves the file, so it can fail although each value was
        // accepted; the abort then discards them.
        if (!b_settings_write_end()) {
            b_settings_write_abort();
            b_txn_set_result(txn, B_ERR_INI_CANNOT_WRITE,
                             "Configuration not modified: the INI file could not be written");
            return go(next, Modify::Error);
        }
        // The running copy follows only after the file has been written, so the two do not differ
        // after a failed write.
        if (!port.empty())
            pellox_port = port_value;
    }
    // A new idle message alone needs neither step. Merchant data is cleared before reconnecting
    // because it came from the server being replaced.
    if (!port.empty() || !host.empty()) {
        if (b_config_merchinfo_clear_fn)
            b_config_merchinfo_clear_fn();
        char err[256] = {};
        // An unset hook counts as success. If reconnecting fails, the file keeps the new values,
        // which is why the result says "Partly".
        if (b_config_pellox_reconnect_fn && !b_config_pellox_reconnect_fn(err, sizeof err)) {
            b_txn_set_result(txn, B_ERR_FAILURE2, "Configuration Partly Modified: %s", err);
            return go(next, Modify::Error);
        }
    }
    b_txn_set_result(txn, B_ERR_SUCCESS, "Configuration modified");
    return J_SM_NEXT;
}

int state_done(void *data, uint64_t *) {
    end_change(T(data));
    return J_SM_DONE;
}

// Leaves the result alone, so the caller sees the message set by the step that failed.
int state_error(void *data, uint64_t *) {
    end_change(T(data));
    return J_SM_ERROR;
}
}  // namespace

// ---------------------------------------------------------------------------
// Shutdown

namespace {
// With an unusable INI file there is no payment server to check against.
bool shutdown_ckpwd_pre(void *, int *, uint64_t *) {
    // False skips the password step, and the shutdown goes straight on to Validate.
    return ini_status == B_INI_OK;
}

int state_shutdown_validate(void *data, uint64_t *) {
    // A second request is turned away here, before it can call b_shutdown again or replace the
    // trigger of the one already waiting.
    if (shutdown_pending) {
        b_txn_set_result(T(data), B_ERR_PENDING_TRAN, "Shutdown in progress");
        return J_SM_ERROR;
    }
    shutdown_pending = 1;
    b_shutdown();
    return J_SM_NEXT;
}

// Reports success only once the other transactions have finished; until then each run renews the
// trigger and waits.
int state_shutdown(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    if (!only_one_left(txn, &signal_shutdown))
        return J_SM_WAIT;
    b_txn_set_result(txn, B_ERR_SUCCESS, "Shutdown");
    return J_SM_NEXT;
}

// The trigger holds the transaction: it goes with a canceled shutdown.
int cleanup_drop_shutdown_trigger(void *, uint64_t *) {
    // Also runs after a shutdown that completed; the trigger is then already gone and the call
    // does nothing.
    drop_trigger(&signal_shutdown);
    return J_SM_DONE;
}
}  // namespace
