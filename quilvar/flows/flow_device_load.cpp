// Terminal loading: what a terminal needs (load check), the LOAs and load
// identifier, the EMV load data fetched from the payment server once per load
// identifier and merchant industry, and the loading itself (EMV
// configuration, MAC keys, end-to-end keys, reboot).
//
// What a terminal needs is in load_need (B_LOAD_NEED_* of flows.h);
// load_done has the parts loaded.
#include <string>

#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/gui.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"
#include "quilvar/txn.h"

namespace {

// clang-format off
enum class LoadCheck : uint64_t {
    // The usual path jumps from Forced to Reboot and runs down the table. Loas is entered only for
    // a forced load or a needed reboot and ends the check; LoasAgain runs the same sub-machine on
    // the usual path, before the load identifiers are compared.
    Start = 1, Forced = 2, Loas = 3, Reboot = 4, Caps = 5, User = 6, Mac = 7, E2e = 8, Emv = 9,
    PleaseWait = 10, LoasAgain = 11, LoadidWhere = 12, LoadidIni = 13, LoadidAsk = 14,
    LoadidWait = 15, LoadidTake = 16,
};
int st_check_start(void *, uint64_t *);
int st_check_forced(void *, uint64_t *);
int post_check_loas(void *, int, uint64_t *);
int st_check_reboot(void *, uint64_t *);
int st_check_caps(void *, uint64_t *);
int st_check_user(void *, uint64_t *);
int st_check_mac(void *, uint64_t *);
int st_check_e2e(void *, uint64_t *);
int st_check_emv(void *, uint64_t *);
int st_check_loadid_where(void *, uint64_t *);
int st_check_loadid_ini(void *, uint64_t *);
int st_check_loadid_ask(void *, uint64_t *);
int st_check_loadid_take(void *, uint64_t *);
const J_state_row kLoadCheck[] = {
    {.id = id(LoadCheck::Start),
     .descr = "Checking device load", .fn = st_check_start},
    {.id = id(LoadCheck::Forced),
     .descr = "Checking if device should be force loaded", .fn = st_check_forced},
    {.id = id(LoadCheck::Loas),
     .descr = "Getting LOAs and load id", .sub = b_create_state_machine_device_loas_loadid, .post = post_check_loas},
    {.id = id(LoadCheck::Reboot),
     .descr = "Checking if device needs reboot", .fn = st_check_reboot},
    {.id = id(LoadCheck::Caps),
     .descr = "Checking device loading capabilities", .fn = st_check_caps},
    {.id = id(LoadCheck::User),
     .descr = "Checking if user changed since last use", .fn = st_check_user},
    {.id = id(LoadCheck::Mac),
     .descr = "Checking MAC keys", .fn = st_check_mac},
    {.id = id(LoadCheck::E2e),
     .descr = "Checking E2E keys", .fn = st_check_e2e},
    {.id = id(LoadCheck::Emv),
     .descr = "Checking EMV needs load", .fn = st_check_emv},
    {.id = id(LoadCheck::PleaseWait),
     .descr = "Please wait", .sub = b_create_state_machine_waitmessage},
    {.id = id(LoadCheck::LoasAgain),
     .descr = "Getting LOAs and load id", .sub = b_create_state_machine_device_loas_loadid},
    {.id = id(LoadCheck::LoadidWhere),
     .descr = "Checking EMV configuration", .fn = st_check_loadid_where},
    {.id = id(LoadCheck::LoadidIni),
     .descr = "Checking EMV configuration ini", .fn = st_check_loadid_ini},
    {.id = id(LoadCheck::LoadidAsk),
     .descr = "Checking EMV configuration device", .fn = st_check_loadid_ask},
    {.id = id(LoadCheck::LoadidWait),
     .descr = "Checking EMV configuration device wait", .fn = b_devices_wait_for_device},
    {.id = id(LoadCheck::LoadidTake),
     .descr = "Checking EMV configuration device", .fn = st_check_loadid_take},
};
// clang-format on

enum class LoasLoadid : uint64_t {
    // Fresh can end the machine at once, and LoasAsk jumps to LoadidRequest when the LOAs are
    // already known. Store comes last, so the time of the check is set only after both parts have
    // succeeded.
    Fresh = 1,
    LoasAsk = 2,
    LoasWait = 3,
    LoasTake = 4,
    LoadidRequest = 5,
    LoadidSend = 6,
    LoadidTake = 7,
    Store = 8,
};
// clang-format off
int st_loas_fresh(void *, uint64_t *);
int st_loas_ask(void *, uint64_t *);
int st_loas_take(void *, uint64_t *);
int st_loadid_req(void *, uint64_t *);
int st_loadid_take(void *, uint64_t *);
int st_loas_store(void *, uint64_t *);
const J_state_row kLoasLoadid[] = {
    {.id = id(LoasLoadid::Fresh),
     .descr = "Check device LOAs and load id", .fn = st_loas_fresh},
    {.id = id(LoasLoadid::LoasAsk),
     .descr = "Getting device LOAs", .fn = st_loas_ask},
    {.id = id(LoasLoadid::LoasWait),
     .descr = "Getting device LOAs", .fn = b_devices_wait_for_device},
    {.id = id(LoasLoadid::LoasTake),
     .descr = "Getting device LOAs", .fn = st_loas_take},
    {.id = id(LoasLoadid::LoadidRequest),
     .descr = "Getting load id", .fn = st_loadid_req},
    {.id = id(LoasLoadid::LoadidSend),
     .descr = "Getting load id", .sub = b_create_state_machine_pellox},
    {.id = id(LoasLoadid::LoadidTake),
     .descr = "Getting load id", .fn = st_loadid_take},
    {.id = id(LoasLoadid::Store),
     .descr = "Storing LOAs and load id", .fn = st_loas_store},
};
// clang-format on

enum class LoadData : uint64_t {
    // Each item takes three rows: one fills the request, the pellox sub-machine sends it, and the
    // third reads the answer. The reading row has to follow its own send, since it takes whatever
    // the transaction's upstream fields then hold.
    Wanted = 1,
    Cached = 2,
    PleaseWait = 3,
    CapksRequest = 4,
    CapksSend = 5,
    Capks = 6,
    AidsRequest = 7,
    AidsSend = 8,
    Aids = 9,
    CardParamsRequest = 10,
    CardParamsSend = 11,
    CardParams = 12,
    TermParamsRequest = 13,
    TermParamsSend = 14,
    TermParams = 15,
    Industry = 16,
    Loadid = 17,
    Cache = 18,
};
// clang-format off
int st_ld_wanted(void *, uint64_t *);
int st_ld_cached(void *, uint64_t *);
int st_ld_capks_req(void *, uint64_t *);
int st_ld_capks(void *, uint64_t *);
int st_ld_aids_req(void *, uint64_t *);
int st_ld_aids(void *, uint64_t *);
int st_ld_cardparams_req(void *, uint64_t *);
int st_ld_cardparams(void *, uint64_t *);
int st_ld_termparams_req(void *, uint64_t *);
int st_ld_termparams(void *, uint64_t *);
int st_ld_industry(void *, uint64_t *);
int st_ld_loadid(void *, uint64_t *);
int st_ld_cache(void *, uint64_t *);
const J_state_row kLoadData[] = {
    {.id = id(LoadData::Wanted), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Verifying loading data", .fn = st_ld_wanted},
    {.id = id(LoadData::Cached), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Verifying loading data", .fn = st_ld_cached},
    {.id = id(LoadData::PleaseWait),
     .descr = "Please wait", .sub = b_create_state_machine_waitmessage},
    {.id = id(LoadData::CapksRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting CAPKs", .fn = st_ld_capks_req},
    {.id = id(LoadData::CapksSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting CAPKs", .sub = b_create_state_machine_pellox},
    {.id = id(LoadData::Capks), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing CAPKs", .fn = st_ld_capks},
    {.id = id(LoadData::AidsRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting CAPKs", .fn = st_ld_aids_req},
    {.id = id(LoadData::AidsSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting CAPKs", .sub = b_create_state_machine_pellox},
    {.id = id(LoadData::Aids), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing CAPKs", .fn = st_ld_aids},
    {.id = id(LoadData::CardParamsRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting card parameters", .fn = st_ld_cardparams_req},
    {.id = id(LoadData::CardParamsSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting card parameters", .sub = b_create_state_machine_pellox},
    {.id = id(LoadData::CardParams), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing card parameters", .fn = st_ld_cardparams},
    {.id = id(LoadData::TermParamsRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting terminal parameters", .fn = st_ld_termparams_req},
    {.id = id(LoadData::TermParamsSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting terminal parameters", .sub = b_create_state_machine_pellox},
    {.id = id(LoadData::TermParams), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing terminal parameters", .fn = st_ld_termparams},
    {.id = id(LoadData::Industry), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing industry", .fn = st_ld_industry},
    {.id = id(LoadData::Loadid), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Processing industry", .fn = st_ld_loadid},
    {.id = id(LoadData::Cache), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Caching loading data", .fn = st_ld_cache},
};
// clang-format on

enum class Load : uint64_t {
    // EMV, MAC and end-to-end keys are loaded in turn, and a part that does not apply jumps to the
    // first row of the next. The reboot comes after all of them, so that one reboot covers
    // whatever they left pending. The four result rows share st_load_result.
    RemoveCard = 1,
    Start = 2,
    Emv = 3,
    EmvWait = 4,
    EmvResult = 5,
    MacRequest = 6,
    MacSend = 7,
    Mac = 8,
    MacWait = 9,
    MacResult = 10,
    E2eRequest = 11,
    E2eSend = 12,
    E2e = 13,
    E2eWait = 14,
    E2eResult = 15,
    Reboot = 16,
    RebootWait = 17,
    RebootResult = 18,
    Finish = 19,
};
// clang-format off
int st_load_start(void *, uint64_t *);
int st_load_emv(void *, uint64_t *);
int st_load_result(void *, uint64_t *);
int st_load_mac_req(void *, uint64_t *);
int st_load_mac(void *, uint64_t *);
int st_load_e2e_req(void *, uint64_t *);
int st_load_e2e(void *, uint64_t *);
int st_load_reboot(void *, uint64_t *);
int st_load_finish(void *, uint64_t *);
const J_state_row kLoad[] = {
    {.id = id(Load::RemoveCard), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Waiting for card removal", .sub = b_create_state_machine_removecard},
    {.id = id(Load::Start), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading Device", .fn = st_load_start},
    {.id = id(Load::Emv), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading EMV configuration", .fn = st_load_emv},
    {.id = id(Load::EmvWait), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading EMV configuration", .fn = b_devices_wait_for_device},
    {.id = id(Load::EmvResult), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading EMV configuration", .fn = st_load_result},
    {.id = id(Load::MacRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Determining MACing capability", .fn = st_load_mac_req},
    {.id = id(Load::MacSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting MAC keys", .sub = b_create_state_machine_pellox},
    {.id = id(Load::Mac), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = st_load_mac},
    {.id = id(Load::MacWait), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = b_devices_wait_for_device},
    {.id = id(Load::MacResult), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading MAC keys", .fn = st_load_result},
    {.id = id(Load::E2eRequest), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Determining E2E settings", .fn = st_load_e2e_req},
    {.id = id(Load::E2eSend), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Requesting E2E keys", .sub = b_create_state_machine_pellox},
    {.id = id(Load::E2e), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading E2E keys", .fn = st_load_e2e},
    {.id = id(Load::E2eWait), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading E2E keys", .fn = b_devices_wait_for_device},
    {.id = id(Load::E2eResult), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Loading E2E keys", .fn = st_load_result},
    {.id = id(Load::Reboot), .status_number = B_STATUS_DEVICEREBOOT,
     .descr = "Rebooting device", .fn = st_load_reboot},
    {.id = id(Load::RebootWait), .status_number = B_STATUS_DEVICEREBOOT,
     .descr = "Rebooting device", .fn = b_devices_wait_for_device},
    {.id = id(Load::RebootResult), .status_number = B_STATUS_DEVICEREBOOT,
     .descr = "Rebooting device", .fn = st_load_result},
    {.id = id(Load::Finish), .status_number = B_STATUS_DEVICELOAD,
     .descr = "Finishing device load", .fn = st_load_finish},
};
// clang-format on

}  // namespace

namespace {

// Keys older than this are loaded again.
constexpr int64_t kKeyAgeS = 86400;
// LOAs and load identifier checked more recently than this are not asked again.
constexpr int64_t kLoadIdAgeS = 86399;

b_txn_t *T(void *data) {
    return static_cast<b_txn_t *>(data);
}

const char *text_or_empty(const char *s) {
    return s ? s : "";
}

// Identifies the terminal in the load records and in the settings. It is an empty string, not
// null, when there is no device info or no serial number.
std::string serial(const b_txn_t *txn) {
    return text_or_empty(txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum")
                                             : nullptr);
}

// Does not return null, so callers can read fields at once. Without a stored record it hands out
// one shared blank record that is reset on each such call: every check then sees "nothing known",
// and a value written there does not last.
b_devices_load_rec *record(const b_txn_t *txn) {
    static b_devices_load_rec none;
    b_devices_load_rec *rec = b_devices_load_record(serial(txn));
    if (rec)
        return rec;
    none = b_devices_load_rec{};
    return &none;
}

const char *user(const b_txn_t *txn) {
    return text_or_empty(b_txn_req_get(txn, "username"));
}

bool is_deviceload(const b_txn_t *txn) {
    return txn->action == B_ACTION_DEVICELOAD;
}

// Without merchant data no feature bit is set, so every test for a merchant feature fails.
unsigned merch_features(const b_txn_t *txn) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    return m ? m->features : 0;
}

bool merch_e2ekeys(const b_txn_t *txn) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    return m && m->e2ekeys;
}

// The merchant industry is both the key of the cached load data and a field written into that
// data; a missing code becomes an empty string.
std::string industry(const b_txn_t *txn) {
    return text_or_empty(b_merchinfo_to_code(txn));
}

// EMV needs both sides. This one test gates the load identifier check, the fetching of load data
// and a load that is not full, so the three cannot disagree.
bool emv_both(const b_txn_t *txn) {
    return (merch_features(txn) & B_MERCH_FEATURE_EMV) && (txn->device.caps & JD_CAPS_EMV);
}

// The pointer lies inside upstream_resp, so it must be used before that answer is destroyed.
const char *resp(const b_txn_t *txn, const char *key) {
    return txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, key) : nullptr;
}

bool upstream_ok(const b_txn_t *txn) {
    return txn->upstream.upstream_status == B_UPSTREAM_SUCCESS;
}

// Prepares a request without sending it; the pellox row that follows does that. With with_loa the
// recorded LOAs go along, so the LOA states must have run before such a request.
void request(b_txn_t *txn, const char *item, bool with_loa) {
    b_pellox_request_set(txn, "action", "termload");
    b_pellox_request_set(txn, "termload", item);
    if (with_loa)
        b_pellox_request_set(txn, "loa", record(txn)->loas.c_str());
}

// Used before a forced load or a load that includes a reboot, on a change of user, and after a
// failed load step, so that earlier loaded marks do not outlive the reason for them.
void forget_loaded(const b_txn_t *txn) {
    b_devices_loaded_unmark(serial(txn));
}

// Sets the result and gives the error status in one expression. The format may hold one %s or
// none: an unused extra argument is ignored by printf-style formatting.
int fail(b_txn_t *txn, int code, const char *format, const char *arg = "") {
    b_txn_set_result(txn, code, format, arg);
    return J_SM_ERROR;
}

// The terminal's load identifier against the one last loaded.
void compare_loadid(b_txn_t *txn, const char *loadid) {
    const std::string &known = record(txn)->loadid;
    // With no recorded identifier there is nothing to match, so EMV is loaded even if the
    // terminal's identifier is empty too. On a match the EMV part is actively marked as loaded,
    // not merely left out of load_need.
    if (!known.empty() && J_str_ieq(text_or_empty(loadid), known))
        b_devices_loaded_mark(txn, B_LOAD_NEED_EMV);
    else
        txn->device.load_need |= B_LOAD_NEED_EMV;
}

// --- load check ---------------------------------------------------------------

int st_check_start(void *data, uint64_t *) {
    // The later states only add bits, so what an earlier check left behind has to be cleared
    // first.
    T(data)->device.load_need = 0;
    return J_SM_NEXT;
}

int st_check_forced(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    const char *force = text_or_empty(b_txn_req_get(txn, "b_forceload"));
    bool full = J_str_ieq(force, "full");
    // b_forceload counts only for the deviceload action and is ignored for any other. A true value
    // asks for the parts; "full" asks for the parts and sets the full bit as well. Without force
    // the jump to Reboot passes over the Loas row.
    if (!is_deviceload(txn) || !(full || J_ini_truth(force, false))) {
        *next = id(LoadCheck::Reboot);
        return J_SM_NEXT;
    }
    if (full)
        txn->device.load_need |= B_LOAD_NEED_FULL;
    forget_loaded(txn);
    b_device_load_clear(serial(txn));
    txn->device.load_need |= B_LOAD_NEED_PARTS;
    // A terminal without EMV has no LOAs or load identifier to fetch, so its check is complete
    // with the parts already set.
    return (txn->device.caps & JD_CAPS_EMV) ? J_SM_NEXT : J_SM_DONE;
}

int post_check_loas(void *data, int sub_status, uint64_t *) {
    if (sub_status != J_SM_DONE)
        return J_SM_ERROR;
    // With parts already set the decision is made, and the check ends. This also prevents a loop:
    // st_check_reboot jumps back to Loas, and going on from there would lead to the reboot test
    // again.
    return (T(data)->device.load_need & B_LOAD_NEED_PARTS) ? J_SM_DONE : J_SM_NEXT;
}

// A terminal that must reboot (its open uploaded forms, say) is loaded
// whole. Its load identifier is still fetched first, as for a forced load:
// without it the load would write an empty identifier to the terminal and
// cache the load data under none, so the next use would load it again.
int st_check_reboot(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    // Tested before the capability and merchant checks, so a pending reboot leads to a load even
    // where those checks would have found nothing to do.
    if (!JD_dev_needs_reboot(txn->device.dev))
        return J_SM_NEXT;
    forget_loaded(txn);
    txn->device.load_need = B_LOAD_NEED_PARTS;
    if (!(txn->device.caps & JD_CAPS_EMV))
        return J_SM_DONE;
    *next = id(LoadCheck::Loas);
    return J_SM_NEXT;
}

int st_check_caps(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    if (txn->device.load_need & B_LOAD_NEED_FULL)
        return J_SM_NEXT;
    bool terminal = txn->device.caps & (JD_CAPS_EMV | JD_CAPS_MAC | JD_CAPS_E2E);
    bool merchant =
        (merch_features(txn) & (B_MERCH_FEATURE_EMV | B_MERCH_FEATURE_MAC)) || merch_e2ekeys(txn);
    // One loadable part on each side is enough to go on, even if they are different parts: a
    // terminal with only E2E and a merchant with only MAC pass here, and the checks for the single
    // parts then set nothing.
    return terminal && merchant ? J_SM_NEXT : J_SM_DONE;
}

int st_check_user(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    const std::string &last = record(txn)->username;
    // An empty name means no earlier user is recorded, which is not a change of user. This has to
    // come before the key checks, because they read the same record.
    if (!last.empty() && !J_str_ieq(last, user(txn)))
        forget_loaded(txn);
    return J_SM_NEXT;
}

// The limit itself still counts as fresh: keys loaded 86400 seconds ago are kept, at 86401 they
// are loaded again.
bool stale(int64_t loaded) {
    return J_time() - loaded > kKeyAgeS;
}

int st_check_mac(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // Terminal and merchant must both support MAC. After that a deviceload action always renews
    // the keys, while other actions do so only when the keys are stale.
    if ((txn->device.caps & JD_CAPS_MAC) && (merch_features(txn) & B_MERCH_FEATURE_MAC) &&
        (is_deviceload(txn) || stale(record(txn)->mac_loaded)))
        txn->device.load_need |= B_LOAD_NEED_MAC;
    return J_SM_NEXT;
}

int st_check_e2e(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // The same rule as for MAC keys, with the merchant side read from its e2ekeys setting instead
    // of a feature bit.
    if ((txn->device.caps & JD_CAPS_E2E) && merch_e2ekeys(txn) &&
        (is_deviceload(txn) || stale(record(txn)->e2e_loaded)))
        txn->device.load_need |= B_LOAD_NEED_E2E;
    return J_SM_NEXT;
}

int st_check_emv(void *data, uint64_t *) {
    // Done here means only that EMV adds nothing; MAC and E2E bits set by the states before stay
    // in load_need.
    return emv_both(T(data)) ? J_SM_NEXT : J_SM_DONE;
}

int st_check_loadid_where(void *data, uint64_t *next) {
    // A terminal that can report its own load identifier is asked directly. The others fall
    // through to the next row, which uses the identifier kept in the settings.
    if (T(data)->device.caps & JD_CAPS_LOADID)
        *next = id(LoadCheck::LoadidAsk);
    return J_SM_NEXT;
}

int st_check_loadid_ini(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    std::string s = serial(txn);
    // The serial number becomes part of a settings key, so one that b_devices_text_safe rejects is
    // not looked up and counts as having no kept identifier. EMV is then loaded.
    const char *kept =
        b_devices_text_safe(s) ? b_settings_get_value(("termload/" + s).c_str()) : nullptr;
    if (!kept || !*kept)
        txn->device.load_need |= B_LOAD_NEED_EMV;
    else
        compare_loadid(txn, kept);
    // Has to end the machine: the next rows ask the terminal for its identifier, and this path is
    // for terminals without that capability.
    return J_SM_DONE;
}

int st_check_loadid_ask(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    if (JD_dev_get_loadidentifier(txn->device.dev, b_devices_event_done, txn) !=
        JD_RESULT_SUCCESS) {
        // Failing to ask is not an error of the check. The state of the terminal is simply
        // unknown, and loading EMV again is the answer to that.
        txn->device.load_need |= B_LOAD_NEED_EMV;
        return J_SM_DONE;
    }
    return J_SM_NEXT;
}

int st_check_loadid_take(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    if (b_devices_get_res(txn, &kvs) == JD_RESULT_SUCCESS)
        compare_loadid(txn, kvs ? J_kvs_get(kvs, "loadid") : nullptr);
    else
        txn->device.load_need |= B_LOAD_NEED_EMV;
    // Destroyed only after compare_loadid, because the identifier passed to it points into this
    // answer.
    J_kvs_destroy(kvs);
    return J_SM_DONE;
}

// --- LOAs and load identifier ---------------------------------------------------

int st_loas_fresh(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    if (!(txn->device.caps & JD_CAPS_EMV))
        return J_SM_DONE;
    const b_devices_load_rec *rec = record(txn);
    // Everything must hold to skip the requests: no deviceload action, the same user, both values
    // known, and a check less than 86399 seconds old. At an age of 86398 nothing is asked, at
    // 86399 both states run again. Ending here leaves loas_checked as it was, so the period is not
    // extended by use.
    if (!is_deviceload(txn) && J_str_ieq(rec->username, user(txn)) && !rec->loas.empty() &&
        !rec->loadid.empty() && J_time() - rec->loas_checked < kLoadIdAgeS)
        return J_SM_DONE;
    return J_SM_NEXT;
}

int st_loas_ask(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    // Recorded LOAs are not asked from the terminal again; the jump goes straight to the load
    // identifier, which is requested anew.
    if (!record(txn)->loas.empty()) {
        *next = id(LoasLoadid::LoadidRequest);
        return J_SM_NEXT;
    }
    int rc = JD_dev_loas(txn->device.dev, b_devices_event_done, txn);
    if (rc != JD_RESULT_SUCCESS)
        return fail(txn, B_ERR_DEVICE_ERROR, "Loa request failed, %s", JD_result_to_str(rc));
    return J_SM_NEXT;
}

int st_loas_take(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    int answer = J_SM_NEXT;
    // An answer without LOAs leaves the field empty, so the next run asks the terminal again
    // instead of relying on it.
    if (rc == JD_RESULT_SUCCESS)
        record(txn)->loas = text_or_empty(kvs ? J_kvs_get(kvs, "loa") : nullptr);
    else
        answer = fail(txn, B_ERR_DEVICE_ERROR, "%s",
                      b_devices_error(kvs, "LOAs were not returned from the device").c_str());
    J_kvs_destroy(kvs);
    return answer;
}

int st_loadid_req(void *data, uint64_t *) {
    request(T(data), "loadid", true);
    return J_SM_NEXT;
}

int st_loadid_take(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // On failure the recorded identifier and loas_checked keep their old values, so the next check
    // does not take this attempt for a recent one. The server's own text is preferred for the
    // error.
    if (!upstream_ok(txn)) {
        const char *v = resp(txn, "verbiage");
        return fail(txn, B_ERR_PELLOX_ERROR, "%s", v && *v ? v : "failed to get loadid");
    }
    record(txn)->loadid = text_or_empty(resp(txn, "id"));
    // Only a deviceload action passes the server's fields on to the client; for other actions this
    // request is internal and must not show in their reply.
    if (is_deviceload(txn) && txn->upstream.upstream_resp) {
        if (!txn->reply.result)
            txn->reply.result = J_kvs_create(1);
        J_kvs_merge(txn->reply.result, txn->upstream.upstream_resp);
    }
    return J_SM_NEXT;
}

int st_loas_store(void *data, uint64_t *) {
    record(T(data))->loas_checked = J_time();
    return J_SM_NEXT;
}

// --- load data ------------------------------------------------------------------

// Column of a CSV answer to an EMV field.
struct FieldMap {
    // Name of a CSV column, or of a plain response key in the case of the terminal parameters.
    const char *column;
    JD_load_field_t field;
};

// These fields are set once per CSV row, under that row's rid_or_aid. The name termcaps is also in
// the terminal table, where it is set under an empty key for the terminal as a whole.
const FieldMap b_cardparams_map[] = {
    {"offline_floor_limit", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT},
    {"threshold_value_biased", JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED},
    {"max_percent_biased", JD_LOAD_FIELD_MAX_PERCENT_BIASED},
    {"target_percent_random", JD_LOAD_FIELD_TARGET_PERCENT_RANDOM},
    {"tac_default", JD_LOAD_FIELD_TAC_DEFAULT},
    {"tac_deny", JD_LOAD_FIELD_TAC_DENY},
    {"tac_online", JD_LOAD_FIELD_TAC_ONLINE},
    {"default_ddol", JD_LOAD_FIELD_DEFAULT_DDOL},
    {"default_tdol", JD_LOAD_FIELD_DEFAULT_TDOL},
    {"term_ctls_rcpt_req", JD_LOAD_FIELD_TERM_CTLS_RCPT_REQ},
    {"term_option_status", JD_LOAD_FIELD_TERM_OPTION_STATUS},
    {"term_trans_info", JD_LOAD_FIELD_TERM_TRANS_INFO},
    {"merch_type_ind", JD_LOAD_FIELD_MERCH_TYPE_IND},
    {"ctls_floor_limit", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT},
    {"ctls_nocvm_limit", JD_LOAD_FIELD_CTLS_NOCVM_LIMIT},
    {"ctls_msr_aid_version", JD_LOAD_FIELD_CTLS_MSR_AID_VERSION},
    {"ctls_aid_version_list", JD_LOAD_FIELD_CTLS_AID_VERSION_LIST},
    {"ctls_default_udol", JD_LOAD_FIELD_CTLS_DEFAULT_UDOL},
    {"termcaps", JD_LOAD_FIELD_TERMCAPS},
    {"pinbypass_allowed", JD_LOAD_FIELD_PINBYPASS_ALLOWED},
};

const FieldMap b_aidlist_map[] = {
    {"description", JD_LOAD_FIELD_DESCRIPTION},
    {"aid_version", JD_LOAD_FIELD_AID_VERSION},
    {"partial_matching", JD_LOAD_FIELD_PARTIAL_MATCHING},
};

const FieldMap b_termparams_map[] = {
    {"countrycode", JD_LOAD_FIELD_COUNTRYCODE},
    {"currencycode", JD_LOAD_FIELD_CURRENCYCODE},
    {"currencyexp", JD_LOAD_FIELD_CURRENCYEXP},
    {"termcaps", JD_LOAD_FIELD_TERMCAPS},
    {"addltermcaps", JD_LOAD_FIELD_ADDLTERMCAPS},
    {"termtype", JD_LOAD_FIELD_TERMTYPE},
    {"loa_id", JD_LOAD_FIELD_LOA_ID},
};

// A missing column and an empty cell look the same to the caller, and set_fields treats both as
// not given.
std::string cell(const J_csv &csv, size_t row, const char *column) {
    const std::string *c = J_csv_cell(csv, row, column);
    return c ? *c : "";
}

// The CSV answer of a load-data request; false with the result set when the
// request failed or brought no CSV.
bool csv_answer(b_txn_t *txn, const char *name, const char *missing, J_csv *csv) {
    // All three conditions are needed, and parsing comes last because it fills csv. On failure the
    // server's text is added if there is one: a verbiage of "Denied" for capks gives "failed to
    // get capks: Denied".
    if (upstream_ok(txn) && !txn->upstream.upstream_csv.empty() &&
        J_csv_parse(txn->upstream.upstream_csv, csv))
        return true;
    const char *v = resp(txn, "verbiage");
    if (v && *v)
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "failed to get %s: %s", name, v);
    else
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s", missing);
    return false;
}

// N is deduced from the table passed, so a new row in a map is picked up without a count to
// maintain. Empty cells are passed over and leave the field unset instead of setting it to an
// empty value.
template <size_t N>
void set_fields(b_txn_t *txn, const J_csv &csv, size_t row, const std::string &key, int cless,
                const FieldMap (&map)[N]) {
    for (const FieldMap &f : map) {
        std::string v = cell(csv, row, f.column);
        if (!v.empty())
            JD_load_set_emvfield(txn->device.ld, key.c_str(), f.field, v.c_str(), cless);
    }
}

int st_ld_wanted(void *data, uint64_t *) {
    return emv_both(T(data)) ? J_SM_NEXT : J_SM_DONE;
}

int st_ld_cached(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // A hit for this industry is given to the device at once and ends the machine, so none of the
    // server requests below are made.
    if (JD_loaddata_t *cached = b_devices_get_ld(txn, industry(txn))) {
        JD_dev_set_ld(txn->device.dev, cached, 1);
        return J_SM_DONE;
    }
    // Data left from an unfinished attempt is freed first, and collecting starts from an empty
    // set. From here until st_ld_cache the transaction owns it.
    JD_load_destroy(txn->device.ld);
    txn->device.ld = JD_load_create();
    return J_SM_NEXT;
}

int st_ld_capks_req(void *data, uint64_t *) {
    request(T(data), "capks", false);
    return J_SM_NEXT;
}

int st_ld_capks(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_csv csv;
    if (!csv_answer(txn, "capks", "Did not get capks CSV data", &csv))
        return J_SM_ERROR;
    for (size_t r = 0; r < csv.rows.size(); ++r) {
        // One key that cannot be added fails the whole machine, so an incomplete set of keys does
        // not get as far as the cache.
        if (!JD_load_add_capk(txn->device.ld, cell(csv, r, "rid").c_str(),
                              cell(csv, r, "key_index").c_str(), cell(csv, r, "modulus").c_str(),
                              cell(csv, r, "exponent").c_str(), cell(csv, r, "checksum").c_str()))
            return fail(txn, B_ERR_PELLOX_ERROR, "Failed to set capks");
    }
    return J_SM_NEXT;
}

int st_ld_aids_req(void *data, uint64_t *) {
    request(T(data), "aidlist", false);
    return J_SM_NEXT;
}

int st_ld_aids(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_csv csv;
    if (!csv_answer(txn, "AIDs", "Did not get AIDs CSV data", &csv))
        return J_SM_ERROR;
    // The AID list has no contactless column, so its fields are all set with the contactless
    // argument at 0.
    for (size_t r = 0; r < csv.rows.size(); ++r)
        set_fields(txn, csv, r, cell(csv, r, "aid"), 0, b_aidlist_map);
    return J_SM_NEXT;
}

int st_ld_cardparams_req(void *data, uint64_t *) {
    request(T(data), "cardparams", true);
    return J_SM_NEXT;
}

int st_ld_cardparams(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    J_csv csv;
    if (!csv_answer(txn, "cardparams", "Did not get cardparams CSV data", &csv))
        return J_SM_ERROR;
    for (size_t r = 0; r < csv.rows.size(); ++r) {
        // A row without an is_contactless value is taken as a contact row, as false is the
        // default. The flag goes along with every field, so contact and contactless values for one
        // key are passed on apart.
        int cless = J_ini_truth(cell(csv, r, "is_contactless").c_str(), false) ? 1 : 0;
        set_fields(txn, csv, r, cell(csv, r, "rid_or_aid"), cless, b_cardparams_map);
    }
    return J_SM_NEXT;
}

int st_ld_termparams_req(void *data, uint64_t *) {
    request(T(data), "termparams", true);
    return J_SM_NEXT;
}

int st_ld_termparams(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // Terminal parameters come as plain response fields, not as CSV, so csv_answer cannot be used
    // and the status is checked here.
    if (!upstream_ok(txn)) {
        const char *v = resp(txn, "verbiage");
        if (v && *v)
            return fail(txn, B_ERR_PELLOX_ERROR, "failed to get termparams: %s", v);
        return fail(txn, B_ERR_PELLOX_ERROR, "failed to get termparams");
    }
    for (const FieldMap &f : b_termparams_map) {
        const char *v = resp(txn, f.column);
        // As with CSV cells, an absent or empty value leaves the field unset. The empty key sets
        // it for the terminal instead of for one application.
        if (v && *v)
            JD_load_set_emvfield(txn->device.ld, "", f.field, v, 0);
    }
    return J_SM_NEXT;
}

int st_ld_industry(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    JD_load_set_emvfield(txn->device.ld, "", JD_LOAD_FIELD_MERCHANT_INDUSTRY, industry(txn).c_str(),
                         0);
    return J_SM_NEXT;
}

int st_ld_loadid(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // Relies on the LOA states having stored the identifier before. Written into the load data, it
    // is what a later check can compare with the record.
    JD_load_set_emvfield(txn->device.ld, "", JD_LOAD_FIELD_LOADID, record(txn)->loadid.c_str(), 0);
    return J_SM_NEXT;
}

int st_ld_cache(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // Reached only when every item has been fetched, so no partial set is given to the device or
    // saved for the industry.
    JD_dev_set_ld(txn->device.dev, txn->device.ld, 1);
    b_devices_save_ld(txn, industry(txn), txn->device.ld);
    // The data now belongs to the cache. Without clearing the pointer, the next run of
    // st_ld_cached would destroy data that the cache still hands out.
    txn->device.ld = nullptr;
    return J_SM_DONE;
}

// --- device load ----------------------------------------------------------------

void can_cancel(const b_txn_t *txn, bool can) {
    if (txn->gui)
        b_gui_set_can_cancel(can ? 1 : 0);
}

// For any action but deviceload the load is a side step, so the reply is left alone. A deviceload
// gets a success text, and the load identifier when one is known.
int loaded_successfully(b_txn_t *txn) {
    if (!is_deviceload(txn))
        return J_SM_DONE;
    J_kvs_t *dict = J_kvs_create(1);
    J_kvs_set(dict, "code", "AUTH");
    J_kvs_set(dict, "verbiage", "Device loaded successfully");
    const std::string &id = record(txn)->loadid;
    if (!id.empty())
        J_kvs_set(dict, "id", id.c_str());
    b_txn_set_result_dict(txn, B_ERR_SUCCESS, dict);
    J_kvs_destroy(dict);
    return J_SM_DONE;
}

int st_load_start(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    // Without a terminal, or for an interface-only transaction, there is nothing to load. The
    // machine ends as done before the cancel button is touched and without setting a reply.
    if ((txn->flags & B_FLAG_GUIONLY) || !txn->device.dev)
        return J_SM_DONE;
    can_cancel(txn, false);
    // With nothing needed the cancel button is given back right here, because st_load_finish,
    // which does it after a load, is not reached. A deviceload still gets its success reply.
    if (txn->device.load_need == 0) {
        can_cancel(txn, true);
        return loaded_successfully(txn);
    }
    return J_SM_NEXT;
}

// A terminal without EMV has no EMV configuration to load, a full load
// included: the payment server gives it no load data, and a load without
// any would only have the terminal clear its tables. Its full load loads
// what applies to it (keys, a reboot) or nothing, and ends as a load with
// nothing to do.
int st_load_emv(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    bool full = txn->device.load_need & B_LOAD_NEED_FULL;
    bool terminal_emv = txn->device.caps & JD_CAPS_EMV;
    // On an EMV terminal a full load goes ahead whatever the merchant's features are. Any other
    // load also needs the merchant's EMV feature and the EMV bit in load_need.
    if (!terminal_emv || (!full && !(emv_both(txn) && (txn->device.load_need & B_LOAD_NEED_EMV)))) {
        *next = id(Load::MacRequest);
        return J_SM_NEXT;
    }
    // This call takes no load data, so the data must have been given to the device with
    // JD_dev_set_ld beforehand.
    int rc = JD_dev_load(txn->device.dev, full ? 1 : 0, b_devices_event_done, txn);
    if (rc != JD_RESULT_SUCCESS)
        return fail(txn, B_ERR_DEVICE_NOT_LOADED, "device load: failed to load, %s",
                    JD_result_to_str(rc));
    // Set when the load starts, not when it ends. That is enough, because load_done is used only
    // in st_load_finish, and a failed answer ends the machine before it.
    txn->device.load_done |= B_LOAD_NEED_EMV;
    return J_SM_NEXT;
}

// The answer of a load step.
int st_load_result(void *data, uint64_t *) {
    // Serves the EMV, MAC, E2E and reboot steps alike, so it knows nothing of the part concerned.
    // Only a success goes on to the next row; cancel, timeout and other failures each get their
    // own code and end the machine.
    b_txn_t *txn = T(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    int answer = J_SM_ERROR;
    if (rc == JD_RESULT_SUCCESS)
        answer = J_SM_NEXT;
    else if (rc == JD_RESULT_CANCEL)
        b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    else if (rc == JD_RESULT_TIMEOUT)
        b_txn_set_result(txn, B_ERR_TIMEOUT, "%s", b_devices_error(kvs, "Timeout").c_str());
    else
        b_txn_set_result(txn, B_ERR_DEVICE_NOT_LOADED, "%s",
                         b_devices_error(kvs, "Failure").c_str());
    J_kvs_destroy(kvs);
    // After a failed step it is uncertain what the terminal holds, so the marks of all parts are
    // dropped and not just the one of this step.
    if (answer == J_SM_ERROR)
        forget_loaded(txn);
    return answer;
}

int st_load_mac_req(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    // A full load stands in for the MAC bit, but not for the merchant's feature or the terminal's
    // capability.
    if (!((merch_features(txn) & B_MERCH_FEATURE_MAC) && (txn->device.caps & JD_CAPS_MAC) &&
          (txn->device.load_need & (B_LOAD_NEED_FULL | B_LOAD_NEED_MAC)))) {
        *next = id(Load::E2eRequest);
        return J_SM_NEXT;
    }
    request(txn, "interackeys", false);
    return J_SM_NEXT;
}

int st_load_mac(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    const char *tpk = text_or_empty(resp(txn, "tpk"));
    const char *tak = text_or_empty(resp(txn, "tak"));
    device_ms_key_storage_set(serial(txn), tpk, tak);
    // One of the two keys is enough to go on; only an answer with neither is a failure. It drops
    // the loaded marks here, since st_load_result is not reached on this path.
    if (!*tpk && !*tak) {
        forget_loaded(txn);
        return fail(txn, B_ERR_DEVICE_NOT_LOADED,
                    "device load: failed to retrieve master session keys");
    }
    // tpk and tak point into the server's answer, so the answer may be destroyed only after this
    // call has returned.
    int rc = JD_dev_load_ms_keys(txn->device.dev, tpk, tak, nullptr, b_devices_event_done, txn);
    // The keys are in the pool's key storage now; the answer holds them no longer.
    J_kvs_destroy(txn->upstream.upstream_resp);
    // Cleared so that resp() finds no answer afterwards and the freed one is not destroyed a
    // second time.
    txn->upstream.upstream_resp = nullptr;
    if (rc != JD_RESULT_SUCCESS) {
        forget_loaded(txn);
        return fail(txn, B_ERR_DEVICE_ERROR, "Loading MAC keys failed");
    }
    txn->device.load_done |= B_LOAD_NEED_MAC;
    return J_SM_NEXT;
}

int st_load_e2e_req(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    // Built like the MAC test. When E2E does not apply, the jump goes to Reboot and not to Finish,
    // because the parts loaded before may still need one.
    if (!(merch_e2ekeys(txn) && (txn->device.caps & JD_CAPS_E2E) &&
          (txn->device.load_need & (B_LOAD_NEED_FULL | B_LOAD_NEED_E2E)))) {
        *next = id(Load::Reboot);
        return J_SM_NEXT;
    }
    request(txn, "e2ekeys", false);
    return J_SM_NEXT;
}

int st_load_e2e(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    const char *keyblock = text_or_empty(resp(txn, "keyblock"));
    if (!*keyblock)
        return fail(txn, B_ERR_DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
    // The load call is told whether this is a full load. keyblock lies in the server's answer,
    // which therefore is freed only after the call.
    int rc = JD_dev_load_e2e_keys(txn->device.dev, keyblock,
                                  (txn->device.load_need & B_LOAD_NEED_FULL) ? 1 : 0,
                                  b_devices_event_done, txn);
    J_kvs_destroy(txn->upstream.upstream_resp);
    txn->upstream.upstream_resp = nullptr;
    if (rc != JD_RESULT_SUCCESS)
        return fail(txn, B_ERR_DEVICE_NOT_LOADED, "device load: failed to load e2e keys, %s",
                    JD_result_to_str(rc));
    txn->device.load_done |= B_LOAD_NEED_E2E;
    return J_SM_NEXT;
}

int st_load_reboot(void *data, uint64_t *next) {
    b_txn_t *txn = T(data);
    // Asked after all parts have been loaded, so it covers a reboot that was pending before as
    // well as one that the loading itself made necessary.
    if (!JD_dev_needs_reboot(txn->device.dev)) {
        *next = id(Load::Finish);
        return J_SM_NEXT;
    }
    int rc = JD_dev_reboot(txn->device.dev, b_devices_event_done, txn);
    if (rc != JD_RESULT_SUCCESS)
        return fail(txn, B_ERR_DEVICE_NOT_LOADED, "device load: failed to reboot device, %s",
                    JD_result_to_str(rc));
    return J_SM_NEXT;
}

int st_load_finish(void *data, uint64_t *) {
    b_txn_t *txn = T(data);
    can_cancel(txn, true);
    // load_done is still zero when no part applied, for example in a full load of a terminal
    // without EMV or usable keys; then nothing is marked as loaded.
    if (txn->device.load_done)
        b_devices_loaded_mark(txn, txn->device.load_done);
    return loaded_successfully(txn);
}

}  // namespace

J_state_machine_t *b_create_state_machine_device_loadtype_needed(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Check device loaded state",
                                      J_SM_FLAG_DEFAULT, kLoadCheck);
}

// Also runs as a sub-machine in two rows of the load check, so its states must work for both the
// forced and the usual path.
J_state_machine_t *b_create_state_machine_device_loas_loadid(void) {
    return J_state_machine_from_table(B_STATUS_WORKING, "Check device LOAs and load id",
                                      J_SM_FLAG_DEFAULT, kLoasLoadid);
}

// Has to be done before the EMV part of a device load, since it is what gives the terminal its
// load data, either from the cache or newly fetched.
J_state_machine_t *b_create_state_machine_device_set_ld(void) {
    return J_state_machine_from_table(B_STATUS_DEVICELOAD, "Process device loading data",
                                      J_SM_FLAG_DEFAULT, kLoadData);
}

J_state_machine_t *b_create_state_machine_device_load(void) {
    return J_state_machine_from_table(B_STATUS_DEVICELOAD, "Device load", J_SM_FLAG_DEFAULT, kLoad);
}
