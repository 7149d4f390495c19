// The device session: verification of the terminal, its clock, and the end
// of its use; see flow_device_session.h.
#include "quilvar/flows/flow_device_session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "jdevices/jd_device.h"
#include "jdevices/jd_kvs.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

namespace {
int st_check_action(void *, uint64_t *);
int st_setup(void *, uint64_t *);
int st_open(void *, uint64_t *);
int st_open_result(void *, uint64_t *);
int st_reopen_result(void *, uint64_t *);
int st_info(void *, uint64_t *);
int st_info_result(void *, uint64_t *);
int st_caps(void *, uint64_t *);
int st_finish(void *, uint64_t *);
int st_fail(void *, uint64_t *);
bool pre_close_unless_destroy(void *, int *, uint64_t *);
int post_always_error(void *, int, uint64_t *);

// 14 is not used.
// clang-format off
enum class VerifyDevice : uint64_t {
    // The ids are jump targets for go() as well as row keys. Destroy to OpenAgainResult form a
    // second attempt that reuses st_setup and st_open but has its own result handler, so the retry
    // cannot send itself round again.
    CheckAction = 0, Setup = 1, Open = 2, OpenWait = 3, OpenResult = 4, Destroy = 5, SetupAgain = 6,
    OpenAgain = 7, OpenAgainWait = 8, OpenAgainResult = 9, Info = 10, InfoWait = 11,
    InfoResult = 12, Caps = 13, Clock = 15, LoadNeeded = 16, LoadData = 17, Finish = 18, Fail = 19,
    Close = 20,
};
// clang-format on
}  // namespace

// A plain run goes CheckAction, Setup, Open, OpenWait, OpenResult and then jumps to Info. A
// swapped terminal, or a device load on a pooled object, takes the detour through Destroy and the
// Again rows, which runs into Info by itself. Finish ends a good run; Fail and Close stand behind
// it and are reached by jumps from failing steps.
J_state_machine_t *b_create_state_machine_verify_device(void) {
    constexpr int S = B_STATUS_DEVICEOPEN;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(VerifyDevice::CheckAction), .status_number = S,
         .descr = "Verifying device", .fn = st_check_action},
        {.id = id(VerifyDevice::Setup), .status_number = S,
         .descr = "Setting up device", .fn = st_setup},
        {.id = id(VerifyDevice::Open), .status_number = S,
         .descr = "Opening device", .fn = st_open},
        {.id = id(VerifyDevice::OpenWait), .status_number = S,
         .descr = "Opening device", .fn = b_devices_wait_for_device},
        {.id = id(VerifyDevice::OpenResult), .status_number = S,
         .descr = "Opening device", .fn = st_open_result},
        {.id = id(VerifyDevice::Destroy), .status_number = S,
         .descr = "Retrying to open device", .sub = b_create_state_machine_device_destroy},
        {.id = id(VerifyDevice::SetupAgain), .status_number = S,
         .descr = "Setting up device", .fn = st_setup},
        {.id = id(VerifyDevice::OpenAgain), .status_number = S,
         .descr = "Opening device", .fn = st_open},
        {.id = id(VerifyDevice::OpenAgainWait), .status_number = S,
         .descr = "Opening device", .fn = b_devices_wait_for_device},
        {.id = id(VerifyDevice::OpenAgainResult), .status_number = S,
         .descr = "Opening device", .fn = st_reopen_result},
        {.id = id(VerifyDevice::Info), .status_number = S,
         .descr = "Getting terminal information", .fn = st_info},
        {.id = id(VerifyDevice::InfoWait), .status_number = S,
         .descr = "Getting terminal information", .fn = b_devices_wait_for_device},
        {.id = id(VerifyDevice::InfoResult), .status_number = S,
         .descr = "Processing terminal information", .fn = st_info_result},
        {.id = id(VerifyDevice::Caps), .status_number = S,
         .descr = "Verify terminal data", .fn = st_caps},
        {.id = id(VerifyDevice::Clock), .status_number = S,
         .descr = "Setting device date and time", .sub = b_create_state_machine_device_set_datetime},
        {.id = id(VerifyDevice::LoadNeeded), .status_number = S,
         .descr = "Checking if device needs loading", .sub = b_create_state_machine_device_loadtype_needed},
        {.id = id(VerifyDevice::LoadData), .status_number = S,
         .descr = "Setting device loading data", .sub = b_create_state_machine_device_set_ld},
        {.id = id(VerifyDevice::Finish), .status_number = S,
         .descr = "Finishing device verification", .fn = st_finish},
        {.id = id(VerifyDevice::Fail), .status_number = S,
         .descr = "Finishing device verification", .fn = st_fail},
        {.id = id(VerifyDevice::Close), .status_number = S,
         .descr = "Closing device", .sub = b_create_state_machine_device_close, .pre = pre_close_unless_destroy, .post = post_always_error},
    };
    // clang-format on
    return J_state_machine_from_table(S, "Verify - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int st_clock_start(void *, uint64_t *);
int st_clock_result(void *, uint64_t *);

enum class SetClock : uint64_t { Start = 1, Wait = 2, Result = 3 };
}  // namespace

// Runs as a sub-machine of the verification, after st_info_result has stored the serial number
// that st_clock_start looks up. When the clock needs no setting, the start step returns J_SM_DONE,
// so the wait for a device event is not entered.
J_state_machine_t *b_create_state_machine_device_set_datetime(void) {
    constexpr int S = B_STATUS_DEVICEOPEN;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(SetClock::Start), .status_number = S,
         .descr = "Setting device date and time", .fn = st_clock_start},
        {.id = id(SetClock::Wait), .status_number = S,
         .descr = "Setting device date and time", .fn = b_devices_wait_for_device},
        {.id = id(SetClock::Result), .status_number = S,
         .descr = "Setting device date and time", .fn = st_clock_result},
    };
    // clang-format on
    return J_state_machine_from_table(S, "Verify - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int st_done_check(void *, uint64_t *);
bool pre_final_message(void *, int *, uint64_t *);
int post_final_message(void *, int, uint64_t *);
int post_close(void *, int, uint64_t *);
int post_next(void *, int, uint64_t *);
int st_done_finished(void *, uint64_t *);

// Close comes before Destroy because Destroy is the fallback: post_close jumps over it when the
// close worked and into it when it did not.
enum class DeviceDone : uint64_t {
    Check = 1,
    FinalMessage = 2,
    Close = 3,
    Destroy = 4,
    Finished = 5,
};
}  // namespace

// The usual path is Check, FinalMessage, Close, Finished, which leaves the device object in the
// pool for a later transaction. An unresponsive terminal, a failed final message, a set
// destroy_dev or a failed close turns off to Destroy instead, and both paths meet in Finished.
J_state_machine_t *b_create_state_machine_device_done(void) {
    constexpr int S = B_STATUS_DEVICECLOSE;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(DeviceDone::Check), .status_number = S,
         .descr = "Checking close vs destroy", .fn = st_done_check},
        {.id = id(DeviceDone::FinalMessage), .status_number = S,
         .descr = "Finishing", .sub = b_create_state_machine_txndone, .pre = pre_final_message, .post = post_final_message},
        {.id = id(DeviceDone::Close), .status_number = S,
         .descr = "Closing device - c", .sub = b_create_state_machine_device_close, .post = post_close},
        {.id = id(DeviceDone::Destroy), .status_number = S,
         .descr = "Closing device - d", .sub = b_create_state_machine_device_destroy, .post = post_next},
        {.id = id(DeviceDone::Finished), .status_number = S,
         .descr = "Finished with device", .fn = st_done_finished},
    };
    // clang-format on
    return J_state_machine_from_table(S, "Done with device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int st_close(void *, uint64_t *);
int st_close_result(void *, uint64_t *);

enum class DeviceClose : uint64_t { Close = 1, Wait = 2, Result = 3 };
}  // namespace

// Ends the connection but keeps the device object and its pool entry. It has two callers here: the
// done machine, which destroys the device if this fails, and the Close row of the verification,
// which reports an error whatever the outcome.
J_state_machine_t *b_create_state_machine_device_close(void) {
    constexpr int S = B_STATUS_DEVICECLOSE;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(DeviceClose::Close), .status_number = S,
         .descr = "Closing device - c", .fn = st_close},
        {.id = id(DeviceClose::Wait), .status_number = S,
         .descr = "Closing device - c", .fn = b_devices_wait_for_device},
        {.id = id(DeviceClose::Result), .status_number = S,
         .descr = "Closing device - c", .fn = st_close_result},
    };
    // clang-format on
    return J_state_machine_from_table(S, "Close device - c", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int st_destroy(void *, uint64_t *);
int st_destroy_result(void *, uint64_t *);

enum class DeviceDestroy : uint64_t { Destroy = 1, Wait = 2, Result = 3 };
}  // namespace

// Gets rid of the device object and its pool entry. Both branches of st_destroy lead to the Result
// row, so the pointers are cleared even when there was no event to wait for.
J_state_machine_t *b_create_state_machine_device_destroy(void) {
    constexpr int S = B_STATUS_DEVICECLOSE;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(DeviceDestroy::Destroy), .status_number = S,
         .descr = "Closing device - d", .fn = st_destroy},
        {.id = id(DeviceDestroy::Wait), .status_number = S,
         .descr = "Closing device - d", .fn = b_devices_wait_for_device},
        {.id = id(DeviceDestroy::Result), .status_number = S,
         .descr = "Closing device - d", .fn = st_destroy_result},
    };
    // clang-format on
    return J_state_machine_from_table(S, "Closing device - d", J_SM_FLAG_DEFAULT, rows);
}

namespace {

// The machine hands its data pointer to the handlers untyped and the cast checks nothing, so these
// machines must be started with a b_txn_t.
b_txn_t *T(void *data) {
    return static_cast<b_txn_t *>(data);
}

const char *req(const b_txn_t *txn, const char *key) {
    return J_kvs_get(txn->request, key);
}

// Null becomes an empty string, so st_setup treats an absent parameter and one that trims to
// nothing alike.
std::string trimmed(const char *s) {
    return std::string(J_str_trim(s ? s : ""));
}

// Actions that may use a terminal, and those that cannot do without one.
constexpr uint32_t kMayUseTerminal =
    B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_CARDREQUEST | B_ACTION_PASSTHROUGHMAC |
    B_ACTION_DEVICELOAD | B_ACTION_DEVICEINFO | B_ACTION_DEVICEUPLOAD | B_ACTION_DEVICEPRINT |
    B_ACTION_DEVICEREBOOT | B_ACTION_REQSIGNATURE | B_ACTION_REQCONFIRM | B_ACTION_REQINPUT;
// The masks differ by 0x77EB - 0x37E2 = 0x4009, three bits: B_ACTION_TXNREQUEST,
// B_ACTION_CARDREQUEST and B_ACTION_REQINPUT. Those three may run without a terminal, and st_setup
// then ends the verification early instead of refusing.
constexpr uint32_t kNeedsTerminal =
    B_ACTION_TXNSTART | B_ACTION_PASSTHROUGHMAC | B_ACTION_DEVICELOAD | B_ACTION_DEVICEINFO |
    B_ACTION_DEVICEUPLOAD | B_ACTION_DEVICEPRINT | B_ACTION_DEVICEREBOOT | B_ACTION_REQSIGNATURE |
    B_ACTION_REQCONFIRM;
// Pins the numeric value of both masks, so a renumbered action constant or an edited list stops
// the build until the numbers here are changed on purpose.
static_assert(kMayUseTerminal == 0x77EB && kNeedsTerminal == 0x37E2);

// Card classes that need a PIN: debit, EBT food, EBT cash, Interac.
constexpr uint32_t kPinClasses = 0xB4;

// J_SM_DONE ends the whole verification without an error, so an action outside the mask passes
// with no device parameter looked at.
int st_check_action(void *data, uint64_t *) {
    return (T(data)->action & kMayUseTerminal) ? J_SM_NEXT : J_SM_DONE;
}

// The texts that name the terminal end up in pool keys and INI keys and
// values: none of them may carry what could start a line, section or key
// of its own there.
bool refuse_unsafe(b_txn_t *txn) {
    // The raw request values are checked rather than the trimmed ones, because configure stores
    // the idle message exactly as it came. An absent key passes; the first bad one sets the result
    // and ends the loop.
    for (const char *key : {"b_device", "b_devicetype", "b_deviceidlemessage"}) {
        const char *v = req(txn, key);
        if (v && !b_devices_text_safe(v)) {
            b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                             "Invalid parameter: %s cannot hold control characters or any of "
                             "[ ] = ;",
                             key);
            return true;
        }
    }
    return false;
}

// The device object's own configuration fields, from the request and the settings.
void configure(b_txn_t *txn, const std::string &uid) {
    JD_loaddata_t *ld = JD_dev_get_ld(txn->device.dev);
    if (!ld)
        return;
    // The object may come from the pool with the values of an earlier transaction, so the fields
    // are emptied before the ones that apply now are filled in. Without this, cashback choices
    // from one sale would still be there in a following sale that has B_FLAG_NOCASHBACK.
    for (JD_load_configfield_t f :
         {JD_LOAD_CONFIG_IDLE_MESSAGE, JD_LOAD_CONFIG_TIP_CHOICES, JD_LOAD_CONFIG_CASHBACK_CHOICES,
          JD_LOAD_CONFIG_CASHBACK_MAX, JD_LOAD_CONFIG_NOCVM_FLOOR})
        JD_load_set_configfield(ld, f, nullptr);
    // The order is request, then the message remembered for this uid, then the general setting. A
    // message in the request is also remembered, so later transactions that leave the parameter
    // out keep showing it. An empty remembered message counts as none and falls through to the
    // setting.
    const char *idle = req(txn, "b_deviceidlemessage");
    std::string stored;
    if (idle) {
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_IDLE_MESSAGE, idle);
        b_devices_set_idle_message(uid, idle);
    } else if (!(stored = b_devices_get_idle_message(uid)).empty()) {
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_IDLE_MESSAGE, stored.c_str());
    } else if (const char *dflt = b_settings_get_value_key(B_SET_QUILVAR_IDLE_MESSAGE)) {
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_IDLE_MESSAGE, dflt);
    }
    // A setting that is missing or empty leaves the field as the loop above cleared it.
    auto set_from = [&](JD_load_configfield_t f, int key) {
        const char *v = b_settings_get_value_key(key);
        if (v && *v)
            JD_load_set_configfield(ld, f, v);
    };
    set_from(JD_LOAD_CONFIG_TIP_CHOICES, B_SET_QUILVAR_TIPPERCENT);
    // With the flag set, the three fields inside stay cleared; tip choices do not depend on it.
    if (!(txn->flags & B_FLAG_NOCASHBACK)) {
        set_from(JD_LOAD_CONFIG_CASHBACK_CHOICES, B_SET_QUILVAR_CASHBACKAMOUNT);
        set_from(JD_LOAD_CONFIG_CASHBACK_MAX, B_SET_QUILVAR_CASHBACKMAX);
        set_from(JD_LOAD_CONFIG_NOCVM_FLOOR, B_SET_QUILVAR_NOCVMFLOOR);
    }
}

// Builds the device object for an address that has none in the pool. It may return null, which
// st_setup must turn into an error, and it does not put the object into the pool itself.
JD_dev_t *create_device(b_txn_t *txn, const b_device_addr &addr, const std::string &type) {
    JD_loaddata_t *ld = JD_load_create();
    const void *mi = txn->merchinfo;
    // The merchant hooks are optional, so both the merchant data and the hook are tested before
    // the call. If either is missing or the hook says no, the limit stays as JD_load_create left
    // it.
    if (mi && b_session_merchinfo.contactless_emv && b_session_merchinfo.contactless_emv(mi))
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 1);
    if (mi && b_session_merchinfo.contact_emv && b_session_merchinfo.contact_emv(mi))
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 1);
    // The connection kind is cast without a conversion table, so the kinds that b_device_parse
    // yields must keep the same numbers as JD_conn_t.
    JD_dev_t *dev =
        JD_create(b_el, static_cast<JD_conn_t>(addr.kind), JD_dev_type_from_string(type.c_str()),
                  addr.address.c_str(), ld, static_cast<int>(b_parse_serial_flags()));
    // The load data is owned by this function and is released whether or not a device was created.
    // Later changes go through JD_dev_get_ld on the device, as in configure.
    JD_load_destroy(ld);
    return dev;
}

// Serves both Setup and SetupAgain. The parameter checks come before the in-use mark is taken, so
// a bad request leaves no mark behind. On the second pass the transaction still holds its mark,
// which means marking again with the same b_id has to succeed.
int st_setup(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    std::string d = trimmed(req(txn, "b_device"));
    std::string t = trimmed(req(txn, "b_devicetype"));
    // True when exactly one of the two is given: a device without a type compares false with true
    // and is refused. With both empty the test passes, and the action decides below whether that
    // is allowed.
    if (d.empty() != t.empty()) {
        b_txn_set_result(txn, B_ERR_MISSING_PARAM,
                         "Missing parameter: b_device and b_devicetype must be specified together");
        return J_SM_ERROR;
    }
    if (txn->action & kNeedsTerminal) {
        if (d.empty()) {
            b_txn_set_result(
                txn, B_ERR_MISSING_PARAM,
                "Missing parameter: b_device and b_devicetype must be specified for this b_action");
            return J_SM_ERROR;
        }
        if (txn->flags & B_FLAG_GUIONLY) {
            b_txn_set_result(txn, B_ERR_INVALID_USE,
                             "GUIONLY flag cannot be used with b_actions that require a device");
            return J_SM_ERROR;
        }
    }
    // Reached without a device only for the actions that can do without one; they end the
    // verification here with no device object and no in-use mark.
    if (d.empty())
        return J_SM_DONE;
    if (refuse_unsafe(txn))
        return J_SM_ERROR;
    b_device_addr addr;
    if (!b_device_parse(d, &addr)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                         "Invalid device type: Only 'USB:[serialnum]', 'SER:port', "
                         "'BT:mac,[uuid]', 'IP:ipaddr:port', 'IPCLIENT:serialnum' is supported");
        return J_SM_ERROR;
    }
    std::string uid = b_get_device_uid(addr.kind, addr.address, t);
    if (!b_devices_inuse_mark(uid, txn->b_id)) {
        // Not the owner (any more): the uid must not stay, or this
        // transaction's end would release the owner's mark.
        txn->device.device_uid.clear();
        J_kvs_t *r = J_kvs_create(1);
        J_kvs_set(r, "verbiage", "Device is currently in use by another caller");
        std::string owner = b_devices_get_tran_uid(uid);
        if (!owner.empty())
            J_kvs_set(r, "b_id", owner.c_str());
        b_txn_set_result_dict(txn, B_ERR_DEVICE_INUSE, r);
        J_kvs_destroy(r);
        return J_SM_ERROR;
    }
    // Recorded once the mark is held, and before the pool lookup, which is handed nothing but the
    // transaction. The result handlers use this uid later to set the open flag.
    txn->device.device_uid = uid;
    txn->device.dev = b_devices_get_device(txn);
    // A device load starts from a new device object: one that was in the
    // pool before this set-up goes first (the one made just below is new).
    bool existed = txn->device.dev != nullptr;
    if (!txn->device.dev) {
        txn->device.dev = create_device(txn, addr, t);
        if (!txn->device.dev) {
            b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not open device: create failed");
            return J_SM_ERROR;
        }
        b_devices_set_device(txn, txn->device.dev);
    }
    // The old object is about to go, so it is not configured. After Destroy has emptied the pool
    // entry, SetupAgain finds no object, creates one, and existed is false, so the second pass
    // goes on to configure and does not loop.
    if (existed && txn->action == B_ACTION_DEVICELOAD)
        return go(next, VerifyDevice::Destroy);
    configure(txn, uid);
    return J_SM_NEXT;
}

// Success from JD_open means that the open has started; its outcome comes through
// b_devices_event_done and is read in the result row after the wait. If it does not start, no
// event is due, so the wait is skipped by jumping to Fail.
int st_open(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    char err[64] = {};
    b_devices_start_session_log(txn);
    int rc = JD_open(txn->device.dev, b_devices_event_done, txn, err, sizeof err);
    JD_dev_set_current_language(txn->device.dev,
                                static_cast<JD_lang_t>(b_get_display_language(txn)));
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    if (rc == JD_RESULT_DEVICECONNUNSUPPORTED)
        b_txn_set_result(txn, B_ERR_INVALID_USE,
                         "Could not open device: does not support requested connectivity type");
    else
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not open device: %s", err);
    return go(next, VerifyDevice::Fail);
}

// Sorts the outcome three ways: a swapped terminal goes to Destroy and a fresh attempt, another
// failure goes to Close, and success goes to Info. The key-value set belongs to this function, so
// each path destroys it.
int st_open_result(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    if (rc == JD_RESULT_DEVICE_SWAPPED) {
        // Another terminal answers at this address: what was loaded into
        // either is no longer known.
        for (const char *key : {"serialnum", "serialnum_previous"}) {
            const char *s = kvs ? J_kvs_get(kvs, key) : nullptr;
            if (s && *s)
                b_devices_loaded_unmark(trimmed(s));
        }
        J_kvs_destroy(kvs);
        // The in-use mark stays through the destroy and the reopen: released
        // here, another sale could take the terminal while its old object is
        // still going, make a second object on the same address (which this
        // destroy's end then drops from the pool) and leave this one failing
        // as "in use" on a terminal it was opening.
        return go(next, VerifyDevice::Destroy);
    }
    if (rc != JD_RESULT_SUCCESS) {
        // The message is built before the set is destroyed, since the error text is taken from it.
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not open device: %s",
                         b_devices_error(kvs, "Failure").c_str());
        J_kvs_destroy(kvs);
        return go(next, VerifyDevice::Close);
    }
    J_kvs_destroy(kvs);
    b_devices_set_open(txn->device.device_uid, true);
    // A plain J_SM_NEXT would run into Destroy, the following row, and throw away the device just
    // opened.
    return go(next, VerifyDevice::Info);
}

// Has no branch for a swapped terminal: a second swap counts as an ordinary failure, which limits
// the retry to one. The error text is copied out first because the set is destroyed before the
// result is checked.
int st_reopen_result(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    std::string err = b_devices_error(kvs, "Failure");
    J_kvs_destroy(kvs);
    if (rc != JD_RESULT_SUCCESS) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not open device: %s", err.c_str());
        return go(next, VerifyDevice::Close);
    }
    b_devices_set_open(txn->device.device_uid, true);
    return J_SM_NEXT;
}

int st_info(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    int rc = JD_dev_info(txn->device.dev, b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not get device information, %s",
                     JD_result_to_str(rc));
    return go(next, VerifyDevice::Fail);
}

// Success without a serial number is refused too, because the clock record is looked up by it. On
// success the set passes to the transaction as devinfo and must not be destroyed here; on failure
// it is still ours to free.
int st_info_result(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    const char *serial = kvs ? J_kvs_get(kvs, "serialnum") : nullptr;
    std::string s = trimmed(serial);
    if (rc == JD_RESULT_SUCCESS && !s.empty()) {
        // The trimmed copy replaces the raw value so that later lookups use the same form as the
        // trimmed serials in st_open_result. It has to be a copy, as this call may free the text
        // that serial points to.
        J_kvs_set(kvs, "serialnum", s.c_str());
        J_kvs_destroy(txn->device.devinfo);
        txn->device.devinfo = kvs;
        return J_SM_NEXT;
    }
    J_kvs_destroy(kvs);
    b_txn_set_result(
        txn, B_ERR_DEVICE_ERROR, "%s",
        rc == JD_RESULT_SUCCESS ? "No serial number found" : "Could not get terimal data");
    return go(next, VerifyDevice::Fail);
}

// These checks need the real device's capabilities, so they wait until it is open, and a refusal
// goes to Close rather than Fail. The first check that fails decides the message.
int st_caps(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    txn->device.caps = JD_dev_capabilities(txn->device.dev);
    // One PIN class among those requested is enough. For example, a request of 0x05 gives 0x05 &
    // 0xB4 = 0x04, so a terminal without PIN entry is refused although the 0x01 class is not in
    // the mask.
    if ((txn->card.req_cardclass & kPinClasses) && !(txn->device.caps & JD_CAPS_PIN)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                         "b_devicetype provided does not support PIN entry");
        return go(next, VerifyDevice::Close);
    }
    if ((txn->flags & B_FLAG_KEY) && !(txn->device.caps & JD_CAPS_KEY)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                         "b_devicetype provided does not support KEY entry");
        return go(next, VerifyDevice::Close);
    }
    char msg[256] = {};
    if (b_session_merchinfo.verifyperms && !b_session_merchinfo.verifyperms(txn, msg, sizeof msg)) {
        // The hook's text goes in as an argument, not as the format, so a percent sign in it is
        // printed as it stands.
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "%s", msg);
        return go(next, VerifyDevice::Close);
    }
    if (txn->action == B_ACTION_PASSTHROUGHMAC && !(txn->device.caps & JD_CAPS_MAC)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE,
                         "MACing is required but device cannot perform MACing");
        return go(next, VerifyDevice::Close);
    }
    return J_SM_NEXT;
}

// Must return J_SM_DONE: the rows after this one are Fail and Close, and moving on would turn a
// good verification into an error.
int st_finish(void *, uint64_t *) {
    return J_SM_DONE;
}

// The step that jumped here has already set the transaction's result, so this just ends the
// machine with an error and sends no close.
int st_fail(void *, uint64_t *) {
    return J_SM_ERROR;
}

// When the device is marked for destruction, the close is skipped and the error reported directly.
// The done machine takes care of the object later, as post_final_message sends such a device to
// Destroy.
bool pre_close_unless_destroy(void *data, int *status, uint64_t *) {
    if (!T(data)->device.destroy_dev)
        return true;
    *status = J_SM_ERROR;
    return false;
}

// The Close row is entered after a failure, so even a close that works must not make the
// verification look successful.
int post_always_error(void *, int, uint64_t *) {
    return J_SM_ERROR;
}
}  // namespace

// ---------------------------------------------------------------------------
// Clock

namespace {
constexpr int64_t kClockSeconds = 86400;

// Sets the terminal's clock at most about once a day per serial number, judged by the time kept in
// its load record. Without a record there is nothing to compare, and the clock is set on each run.
int st_clock_start(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    const char *serial =
        txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
    b_devices_load_rec *rec = b_devices_load_record(serial ? serial : "");
    int64_t now = J_time();
    // With clock_set at 1000000 the limit is 1086400: at that second the clock still counts as
    // fresh, one second later it is set again. A device load skips this test and sets the clock
    // regardless of the last time.
    if (rec && txn->action != B_ACTION_DEVICELOAD && rec->clock_set + kClockSeconds >= now)
        return J_SM_DONE;
    // A host clock earlier than the build cannot be right: the terminal's
    // is left alone.
    if (now < b_build_ts - kClockSeconds)
        return J_SM_DONE;
    // Noted before the command is sent, so an attempt that fails counts as well and is not
    // repeated by each sale of the following day.
    if (rec)
        rec->clock_set = now;
    // A command that cannot be started does not stop the verification, unlike one that starts and
    // then reports a failure in st_clock_result.
    return JD_dev_set_datetime(txn->device.dev, b_devices_event_done, txn) == JD_RESULT_SUCCESS
               ? J_SM_NEXT
               : J_SM_DONE;
}

int st_clock_result(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    std::string err = b_devices_error(kvs, "Failure");
    J_kvs_destroy(kvs);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "%s", err.c_str());
    return J_SM_ERROR;
}
}  // namespace

// ---------------------------------------------------------------------------
// End of use

namespace {
// A verification that ended before a device object existed has nothing to close, so the machine
// finishes at once.
int st_done_check(void *data, uint64_t *) {
    return T(data)->device.dev ? J_SM_NEXT : J_SM_DONE;
}

// A terminal that answers nothing gets no final message (its wait would
// hold the terminal from the next sale): the device object goes.
bool pre_final_message(void *data, int *status, uint64_t *next) {
    if (!T(data)->device.unresponsive)
        return true;
    *status = go(next, DeviceDone::Destroy);
    return false;
}

// The final message doubles as a test of the terminal: if it did not end properly, a close is not
// tried and the object is destroyed.
int post_final_message(void *data, int sub_status, uint64_t *next) {
    if (sub_status != J_SM_DONE || T(data)->device.destroy_dev)
        return go(next, DeviceDone::Destroy);
    return J_SM_NEXT;
}

int post_close(void *, int sub_status, uint64_t *next) {
    return go(next, sub_status == J_SM_DONE ? DeviceDone::Finished : DeviceDone::Destroy);
}

// Ignores how the destroy ended, so that Finished is reached and the transaction lets go of the
// device in either case.
int post_next(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

// Drops the transaction's pointer, not the object: after a close the object lives on in the pool,
// and after a destroy the pointer is null already.
int st_done_finished(void *data, uint64_t *) {
    T(data)->device.dev = nullptr;
    return J_SM_NEXT;
}
}  // namespace

// ---------------------------------------------------------------------------
// Close and destroy

namespace {
// An error here covers both a missing device and a close that could not be started; in the done
// machine post_close answers it by going to Destroy.
int st_close(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    if (!txn->device.dev ||
        JD_close(txn->device.dev, b_devices_event_done, txn) != JD_RESULT_SUCCESS)
        return J_SM_ERROR;
    return J_SM_NEXT;
}

int st_close_result(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    int rc = b_devices_get_res(txn, nullptr);
    if (rc != JD_RESULT_SUCCESS)
        return J_SM_ERROR;
    // Done after a confirmed close, so a failed one leaves both the logging and the open flag as
    // they were for the destroy that may follow.
    JD_dev_logging_cancel(txn->device.dev);
    b_devices_set_open(txn->device.device_uid, false);
    return J_SM_NEXT;
}

// The earlier result is cleared first so that it cannot be taken for the outcome of this destroy.
// If b_devices_destroy_device returns false, the Wait row is jumped over, since no event would end
// it.
int st_destroy(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    txn->device.dev_result = 0;
    return b_devices_destroy_device(txn) ? J_SM_NEXT : go(next, DeviceDestroy::Result);
}

// The outcome is collected but not judged: the object counts as gone either way. Emptying the pool
// entry is what makes SetupAgain build a new device. The in-use mark is not touched here.
int st_destroy_result(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    b_devices_get_res(txn, nullptr);
    txn->device.dev = nullptr;
    b_devices_set_device(txn, nullptr);
    return J_SM_NEXT;
}
}  // namespace
