// The device pool, its callbacks and the device lists; see devices.h.
#include "quilvar/devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "jdevices/jd_device.h"
#include "jdevices/jd_enumerate.h"
#include "jdevices/jd_kvs.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/fs.h"
#include "jstdlib/ini.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/txn.h"
#include "quilvar/vocab.h"

namespace {

// One record per device uid in the pool. It outlives the transaction that made it, so a later
// transaction on the same uid finds the device object through b_devices_get_device. The interface
// has a record too, under b_get_gui_id(), which uses only the ownership part and never needs a
// device object.
struct DeviceRecord {
    JD_dev_t *dev = nullptr;
    std::string owner;  // b_id of the owning transaction; empty = free
    // Zero means no time is set. b_devices_update_reap_time sets it, and a new claim or a release
    // by the owner zeroes it. Nothing here acts when it passes; the transaction layer reads it
    // through kTxnOps.
    int64_t reap_time = 0;
    bool open = false;
    uint64_t last_use = 0;              // pool-wide counter, for dropping the idlest first
    b_txn_t *destroy_waiter = nullptr;  // told when the object's destroy ends
};

// The destructor does the wiping, so erasing the map entry and deleting the pool both clear the
// key text without further calls.
struct KeyRecord {
    std::string tpk, tak;  // PIN and MAC working keys; wiped when dropped
    ~KeyRecord() {
        J_wipe_clear(tpk);
        J_wipe_clear(tak);
    }
};

struct LdDel {
    void operator()(JD_loaddata_t *ld) const { JD_load_destroy(ld); }
};

// State shared by the functions below. devices_info goes by device uid, devices_load and
// key_storage by the terminal's serial number, and devices_ld by the text that ld_key builds.
// These are node-based maps, so a pointer to one entry survives inserting or erasing others.
struct Pool {
    std::map<std::string, DeviceRecord> devices_info;
    std::map<std::string, b_devices_load_rec> devices_load;
    std::map<std::string, KeyRecord> key_storage;
    std::map<std::string, std::unique_ptr<JD_loaddata_t, LdDel>> devices_ld;
    // A counter instead of a clock: two uses never get the same number, so the order of last use
    // has no ties.
    uint64_t use_counter = 0;
};
// Null before b_devices_init and after b_devices_deinit. record() and the load and key functions
// check for that and then act as if nothing were stored.
Pool *pool = nullptr;
std::string gui_id;

constexpr int64_t kReapSeconds = 900;
constexpr size_t kMaxIniKey = 255;

// Drops idle records (no owner, device object closed or gone, nothing
// running on it) until the pool is back within its limit, keeping `keep`.
void drop_idle(const std::string &keep) {
    if (pool->devices_info.size() <= B_DEVICES_MAX_IDLE)
        return;
    // Candidates are gathered first and erased afterwards, because erasing inside the loop over
    // the map would invalidate its iterator. The limit is soft: if too few records are idle, the
    // pool stays above it.
    std::vector<std::pair<uint64_t, std::string>> idle;
    for (auto &[uid, rec] : pool->devices_info) {
        if (uid == keep || !rec.owner.empty() || rec.open || rec.destroy_waiter)
            continue;
        if (rec.dev && JD_isop_running(rec.dev))
            continue;
        idle.emplace_back(rec.last_use, uid);
    }
    std::sort(idle.begin(), idle.end());
    // Cannot wrap below zero, as the early return leaves only sizes above the limit. With three
    // records too many and five idle ones, the three with the lowest last_use go; with two idle
    // ones, only those two.
    size_t excess = pool->devices_info.size() - B_DEVICES_MAX_IDLE;
    for (size_t i = 0; i < idle.size() && i < excess; ++i) {
        auto it = pool->devices_info.find(idle[i].second);
        // The record holds a bare pointer and has no destructor, so the device object must be
        // destroyed before the erase. No callback is given, so nobody is told.
        if (it->second.dev)
            JD_destroy(it->second.dev, nullptr, nullptr);
        pool->devices_info.erase(it);
    }
}

// The record of uid, made on first use; none for an empty uid.
DeviceRecord *record(const std::string &uid, bool create = true) {
    if (!pool || uid.empty())
        return nullptr;
    auto it = pool->devices_info.find(uid);
    if (it == pool->devices_info.end()) {
        if (!create)
            return nullptr;
        it = pool->devices_info.emplace(uid, DeviceRecord{}).first;
        // The new record's last_use is still 0 here, which would make it the first to be dropped;
        // passing its uid as the one to keep prevents that.
        drop_idle(uid);
    }
    // Each successful lookup counts as a use, including those that do not create. The returned
    // pointer is good for the work at hand only: a later call that creates a record may drop this
    // one once it is idle.
    it->second.last_use = ++pool->use_counter;
    return &it->second;
}

// Gives an empty string when there is no transaction, no device information or no serial number.
// The load functions treat an empty serial as having no record.
std::string serial_of(const b_txn_t *txn) {
    const char *s =
        txn && txn->device.devinfo ? J_kvs_get(txn->device.devinfo, "serialnum") : nullptr;
    return s ? s : "";
}

bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && J_str_ieq(s.substr(0, prefix.size()), prefix);
}

// Hook of the transaction layer.
int64_t ops_get_reap(const char *uid) {
    return b_devices_get_reap_time(uid ? uid : "");
}
void ops_clear_reap(const char *uid) {
    b_devices_clear_reap_time(uid ? uid : "");
}
void ops_release(const char *uid, const char *b_id) {
    b_devices_inuse_unmark(uid ? uid : "", b_id ? b_id : "");
}
void ops_release_gui(b_txn_t *) {
    b_devices_inuse_unmark_gui();
}
// Filled by position, so the order must follow the fields of b_txn_device_ops. b_devices_init
// hands the table to the transaction layer and b_devices_deinit takes it back.
const b_txn_device_ops kTxnOps = {ops_get_reap, ops_clear_reap, ops_release, ops_release_gui,
                                  JD_clear_cbs};

std::string csv_list(const char *const *header, size_t n) {
    std::string out;
    std::vector<b_report_cell> cells;
    for (size_t i = 0; i < n; ++i) cells.emplace_back(std::string_view(header[i]));
    b_report_write_row_quoted(&out, '"', cells);
    return out;
}

// A null pointer becomes the empty alternative, which the row writer turns into an empty field;
// building a string_view from null would be undefined. The cell only refers to the text, which
// must live until the row is written.
b_report_cell text_cell(const char *s) {
    if (!s)
        return std::monostate{};
    return std::string_view(s);
}
}  // namespace

// ---------------------------------------------------------------------------
// b_device

bool b_device_parse(std::string_view text, b_device_addr *out) {
    std::string_view d = J_str_trim(text);
    struct Form {
        const char *prefix;
        int kind;
        bool keep_rest;
    };
    // In this order: "HID:" before "HID", and "IPCLIENT:" cannot be taken for
    // "IP:" since the colon comes at another place.
    static const Form forms[] = {
        {"HID:", B_DEVKIND_HID, true},
        {"HID", B_DEVKIND_HID, false},
        {"USB", B_DEVKIND_HID, false},
        {"SER:", B_DEVKIND_SER, true},
        {"BT:", B_DEVKIND_BT, true},
        {"IP:", B_DEVKIND_IP, true},
        {"IPCLIENT:", B_DEVKIND_IPCLIENT, true},
    };
    // The first matching form wins, without regard to case. " hid: 1234 " is trimmed to "hid:
    // 1234", matches "HID:" and gives kind HID with address "1234". Forms with keep_rest false
    // give an empty address whatever follows the prefix. Without a match, out is left untouched.
    for (const Form &f : forms) {
        if (!istarts(d, f.prefix))
            continue;
        out->kind = f.kind;
        std::string_view rest = d.substr(strlen(f.prefix));
        // Blanks after the colon are dropped for HID only; for the other kinds "SER: x" keeps its
        // blank and gives the address " x".
        if (f.kind == B_DEVKIND_HID && f.keep_rest)
            rest = J_str_trim(rest);
        out->address = f.keep_rest ? std::string(rest) : std::string();
        return true;
    }
    return false;
}

// Refuses control characters and those that have a meaning of their own in an INI file, so that a
// text from outside can stand in a key or value without starting a section, a key or a comment. An
// empty text passes.
bool b_devices_text_safe(std::string_view text) {
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative, fall
    // under the 0x20 test and get UTF-8 text refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '[' || c == ']' || c == '=' || c == ';')
            return false;
    return true;
}

// Builds the key of devices_info as kind, address and type joined by colons. The parts go in
// exactly as given, so a difference in case or blanks makes another uid, and with it another
// record and another owner.
std::string b_get_device_uid(int kind, std::string_view address, std::string_view type) {
    std::string uid;
    switch (kind) {
        case B_DEVKIND_UNK:
            uid = "UNK";
            break;
        case B_DEVKIND_HID:
            uid = "HID";
            break;
        case B_DEVKIND_SER:
            uid = "SER";
            break;
        case B_DEVKIND_BT:
            uid = "BT";
            break;
        case B_DEVKIND_IP:
            uid = "IP";
            break;
        case B_DEVKIND_IPCLIENT:
            uid = "IPCLIENT";
            break;
        default:
            break;
    }
    // The separator stays without an address: a USB terminal named without
    // its serial number is "HID::ingenico_rba", as POS set-ups know it.
    uid += ':';
    uid += address;
    uid += ':';
    uid += type;
    return uid;
}

// The interface is claimed and released like a device, under this uid. The port is read on the
// first call and the text kept until b_devices_deinit, so quilvar_port must be set before anything
// asks.
const std::string &b_get_gui_id(void) {
    if (gui_id.empty())
        gui_id = "GUI:" + std::to_string(quilvar_port);
    return gui_id;
}

// ---------------------------------------------------------------------------
// Set-up

namespace {

// What quilvar/ljddebug asks of each device session: empty or a false word
// nothing, a true word the console, anything else a directory.
enum class SessionLog { Off, Console, Directory };

// The second argument of J_ini_truth is the answer for text that is neither a true nor a false
// word. Asking with both defaults tells three cases apart: a false word fails the first test, a
// true word passes both, and a path passes the first but not the second.
SessionLog session_log_kind(const char *value) {
    if (!value || !*value || !J_ini_truth(value, true))
        return SessionLog::Off;
    return J_ini_truth(value, false) ? SessionLog::Console : SessionLog::Directory;
}

// Everything the device library logs: what an integrator follows is the
// operations, their states and the frames (IO), which the library writes
// with the card's data masked.
constexpr unsigned kSessionLogTags = JD_LOG_ERROR | JD_LOG_WARN | JD_LOG_INFO | JD_LOG_DETAIL |
                                     JD_LOG_TRACE | JD_LOG_IO | JD_LOG_DEBUG;

// The time part of a session log's name, local time to the millisecond, so
// that names sort by when the session began.
std::string session_time_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char text[96];
    // tm counts years from 1900 and months from 0, hence the additions. Dividing by 1000000 cuts
    // nanoseconds to milliseconds: 45678901 becomes "045". The fixed widths are what makes the
    // names sort by time.
    snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d.%03d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    return text;
}

}  // namespace

// Makes one file name part of any text. Each run of other characters becomes a single underscore,
// none at the start or end, so "HID::ingenico_rba" gives "HID_ingenico_rba". A slash is never
// kept, so the result cannot lead into another directory.
std::string b_devices_log_file_part(std::string_view text) {
    constexpr size_t kMax = 96;
    std::string out;
    for (char c : text) {
        if (out.size() >= kMax)
            break;
        // A dot is kept only after a character other than a dot, so the name cannot begin with one
        // or contain "..": "a..b" becomes "a._b".
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || (c == '.' && !out.empty() && out.back() != '.');
        if (keep)
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) out.pop_back();
    // Text with nothing usable in it still needs a name, since the caller puts this between the
    // directory and the time.
    return out.empty() ? "device" : out;
}

// Call it once the transaction has both its device object and its device_uid; without the object
// it does nothing, and the uid goes into the file name.
void b_devices_start_session_log(const b_txn_t *txn) {
    JD_dev_t *dev = txn ? txn->device.dev : nullptr;
    if (!dev)
        return;
    const char *value = b_settings_get_value_key(B_SET_QUILVAR_LJDDEBUG);
    switch (session_log_kind(value)) {
        case SessionLog::Off:
            return;
        case SessionLog::Console:
            JD_dev_logging_enable_console(dev, kSessionLogTags);
            return;
        case SessionLog::Directory: {
            // Two sessions begun within one millisecond still get a file each.
            std::string stem = std::string(value) + "/" +
                               b_devices_log_file_part(txn->device.device_uid) + "_" +
                               session_time_text();
            std::string path = stem + ".log";
            // If "x.log" exists, "x-2.log" is tried next, then "x-3.log", up to "x-99.log". After
            // that the last name is used even if it exists.
            for (int n = 2; n < 100 && J_fs_exists(path.c_str()); ++n)
                path = stem + "-" + std::to_string(n) + ".log";
            JD_dev_logging_enable_file(dev, path.c_str(), kSessionLogTags);
            return;
        }
    }
}

// May be called again: an existing pool and its records are kept. The settings must be loaded
// before this, as the log directory is read from them.
void b_devices_init(void) {
    if (!pool)
        pool = new Pool();
    b_txn_set_device_ops(&kTxnOps);
    // The device sessions' log directory is made when missing.
    const char *dir = b_settings_get_value_key(B_SET_QUILVAR_LJDDEBUG);
    // Mode 0700 keeps the logs to the service's own user. The result is not looked at, so a
    // failure here does not stop start-up.
    if (session_log_kind(dir) == SessionLog::Directory && !J_fs_exists(dir))
        J_fs_dir_mkdir(dir, true, 0700);
}

void b_devices_deinit(void) {
    if (!pool)
        return;
    // The hooks go first, so that the transaction layer cannot call into a pool that is being
    // taken down.
    b_txn_set_device_ops(nullptr);
    // Device objects are bare pointers and must be destroyed by hand; the keys and the load data
    // go with the pool through their own destructors.
    for (auto &[uid, rec] : pool->devices_info)
        if (rec.dev)
            JD_destroy(rec.dev, nullptr, nullptr);
    delete pool;
    pool = nullptr;
    gui_id.clear();
}

// ---------------------------------------------------------------------------
// Device records

JD_dev_t *b_devices_get_device(const b_txn_t *txn) {
    // Asking creates the record if the uid is new, so a null answer can mean a fresh record
    // without a device object as well as no uid at all.
    DeviceRecord *r = txn ? record(txn->device.device_uid) : nullptr;
    return r ? r->dev : nullptr;
}

// Only stores the pointer. A device object already there is not destroyed, so that remains with
// the caller. Without an object the record cannot count as open, or drop_idle would keep it for
// good.
void b_devices_set_device(const b_txn_t *txn, JD_dev_t *dev) {
    DeviceRecord *r = txn ? record(txn->device.device_uid) : nullptr;
    if (!r)
        return;
    r->dev = dev;
    if (!dev)
        r->open = false;
}

namespace {
// Carries the uid instead of a record pointer, because the record may be gone by the time the
// destroy ends.
struct DestroyTicket {
    std::string uid;
};

void destroy_done(JD_result_t result, J_kvs_t *kvs, void *data) {
    std::unique_ptr<DestroyTicket> t(static_cast<DestroyTicket *>(data));
    // Looks up without creating: a late completion must not bring back a record that was dropped.
    DeviceRecord *r = record(t->uid, false);
    b_txn_t *txn = r ? r->destroy_waiter : nullptr;
    if (r)
        r->destroy_waiter = nullptr;
    if (txn)
        b_devices_event_done(result, kvs, txn);
}
}  // namespace

// Returns 1 when a completion will arrive through b_devices_event_done and the caller has to wait
// for it, and 0 when there is nothing to wait for.
int b_devices_destroy_device(b_txn_t *txn) {
    JD_dev_t *dev = txn ? txn->device.dev : nullptr;
    if (!dev)
        return 0;
    // Both references to the object are cleared before the destroy starts, so neither the
    // transaction nor the pool hands out a device that is going away.
    txn->device.dev = nullptr;
    b_devices_set_device(txn, nullptr);
    DeviceRecord *r = record(txn->device.device_uid, false);
    // A loop that is finishing gets no completion: the object goes at once.
    if (!r || !b_el || J_event_get_status(b_el) != J_EVENT_RUNNING) {
        JD_destroy(dev, nullptr, nullptr);
        return 0;
    }
    // Set before JD_destroy, since destroy_done finds the transaction only through this field.
    // While it is set, drop_idle also leaves the record alone.
    r->destroy_waiter = txn;
    JD_destroy(dev, destroy_done, new DestroyTicket{txn->device.device_uid});
    return 1;
}

void b_devices_set_open(const std::string &uid, bool open) {
    if (DeviceRecord *r = record(uid, false))
        r->open = open;
}

std::string b_devices_get_tran_uid(const std::string &uid) {
    DeviceRecord *r = record(uid, false);
    return r ? r->owner : std::string();
}

// Returns 1 when b_id owns the uid afterwards. Claims are not counted: if A claims twice and B
// once, A gets 1 both times and B gets 0, and a single release by A frees the device.
int b_devices_inuse_mark(const std::string &uid, const std::string &b_id) {
    if (uid.empty() || b_id.empty())
        return 0;
    DeviceRecord *r = record(uid);
    if (!r)
        return 0;
    if (r->owner.empty()) {
        r->owner = b_id;
        r->reap_time = 0;
        return 1;
    }
    return r->owner == b_id ? 1 : 0;
}

// Only the present owner can release, so a late release by a transaction that has already lost the
// device does not take it from the next one.
void b_devices_inuse_unmark(const std::string &uid, const std::string &b_id) {
    DeviceRecord *r = record(uid, false);
    if (r && !r->owner.empty() && r->owner == b_id) {
        r->owner.clear();
        r->reap_time = 0;
        r->destroy_waiter = nullptr;  // its owner goes; an ending destroy tells no one
    }
}

int b_devices_inuse_mark_gui(b_txn_t *txn) {
    if (!txn)
        return 0;
    // Must be read before the claim, which sets the owner. It keeps a repeated claim by the same
    // transaction from installing the cancel callback again.
    bool was_free = b_devices_get_tran_uid(b_get_gui_id()).empty();
    if (!b_devices_inuse_mark(b_get_gui_id(), txn->b_id))
        return 0;
    if (was_free)
        b_gui_set_cancel_cb(b_devices_gui_canceled, txn);
    return 1;
}

// Releases the interface whoever holds it, by passing the present owner back as the b_id. The
// callback is removed as well, so that it no longer points at the transaction that held it.
void b_devices_inuse_unmark_gui(void) {
    b_devices_inuse_unmark(b_get_gui_id(), b_devices_get_tran_uid(b_get_gui_id()));
    b_gui_set_cancel_cb(nullptr, nullptr);
}

// Moves the time to 900 seconds from now: at 10000 it becomes 10900. A uid without a record is
// ignored.
void b_devices_update_reap_time(const std::string &uid) {
    if (DeviceRecord *r = record(uid, false))
        r->reap_time = J_time() + kReapSeconds;
}

void b_devices_clear_reap_time(const std::string &uid) {
    if (DeviceRecord *r = record(uid, false))
        r->reap_time = 0;
}

int64_t b_devices_get_reap_time(const std::string &uid) {
    DeviceRecord *r = record(uid, false);
    return r ? r->reap_time : 0;
}

// Includes the interface's own record once it has been claimed, so the number can be one higher
// than that of the terminals.
size_t b_devices_count(void) {
    return pool ? pool->devices_info.size() : 0;
}

std::string b_devices_get_idle_message(const std::string &uid) {
    if (uid.empty())
        return {};
    const char *v = b_settings_get_value(("idle_message/" + uid).c_str());
    return v ? v : "";
}

int b_devices_set_idle_message(const std::string &uid, const char *text) {
    std::string key = "idle_message/" + uid;
    // The 255 characters cover the whole key. "idle_message/" takes 13 of them, which leaves 242
    // for the uid. A refused uid or text returns 0 and writes nothing; a null text is stored as an
    // empty one.
    if (uid.empty() || key.size() > kMaxIniKey || !b_devices_text_safe(uid) ||
        !b_devices_text_safe(text ? text : ""))
        return 0;
    return b_settings_write_value(key.c_str(), text ? text : "");
}

// ---------------------------------------------------------------------------
// Load state

b_devices_load_rec *b_devices_load_record(const std::string &serialnum) {
    if (!pool || serialnum.empty())
        return nullptr;
    // Creates an empty record for a serial number not seen before. Nothing here removes these
    // entries, so the pointer holds until b_devices_deinit.
    return &pool->devices_load[serialnum];
}

// The bits say what was loaded: 2 the load identifier, 4 the MAC key, 8 the E2E part; for 4 and 8
// the time is noted. With 12, both times are set and the INI is left alone. A null txn yields an
// empty serial and returns before it is used.
void b_devices_loaded_mark(b_txn_t *txn, unsigned bits) {
    std::string serial = serial_of(txn);
    b_devices_load_rec *rec = b_devices_load_record(serial);
    if (!rec)
        return;
    // The serial number comes from the terminal: it only names an INI key
    // when it cannot add a section or key of its own.
    if ((bits & 2) && !(txn->device.caps & JD_CAPS_LOADID) && !rec->loadid.empty() &&
        b_devices_text_safe(serial) && b_devices_text_safe(rec->loadid))
        b_settings_write_value(("termload/" + serial).c_str(), rec->loadid.c_str());
    if (bits & 4)
        rec->mac_loaded = J_time();
    if (bits & 8)
        rec->e2e_loaded = J_time();
    const char *user = J_kvs_get(txn->request, "username");
    if (user && rec->username != user)
        rec->username = user;
}

// Forgets that the terminal was loaded: the INI entry is emptied, both load times are zeroed and
// the working keys are erased, which wipes them. The load identifier and user name in the record
// stay.
void b_devices_loaded_unmark(const std::string &serialnum) {
    if (!pool || serialnum.empty())
        return;
    if (b_devices_text_safe(serialnum))
        b_settings_write_value(("termload/" + serialnum).c_str(), "");
    b_devices_load_rec *rec = b_devices_load_record(serialnum);
    rec->mac_loaded = rec->e2e_loaded = 0;
    pool->key_storage.erase(serialnum);
}

// Clears the remembered load details only; the INI entry and the stored working keys are not
// touched, unlike in b_devices_loaded_unmark.
void b_device_load_clear(const std::string &serialnum) {
    b_devices_load_rec *rec = b_devices_load_record(serialnum);
    if (!rec)
        return;
    rec->mac_loaded = rec->clock_set = 0;
    rec->username.clear();
    rec->loas.clear();
    rec->loadid.clear();
}

// A null or empty key leaves the stored one as it is, so the PIN and MAC keys can be renewed one
// at a time.
void device_ms_key_storage_set(const std::string &serialnum, const char *pin_key,
                               const char *mac_key) {
    if (!pool || serialnum.empty())
        return;
    KeyRecord &k = pool->key_storage[serialnum];
    if (pin_key && *pin_key)
        J_wipe_assign(k.tpk, pin_key);
    if (mac_key && *mac_key)
        J_wipe_assign(k.tak, mac_key);
}

void device_ms_key_storage_get(const std::string &serialnum, std::string *pin_key,
                               std::string *mac_key) {
    const KeyRecord *k = nullptr;
    if (pool) {
        // Uses find, as indexing the map would create an empty key record for each serial number
        // asked about.
        auto it = pool->key_storage.find(serialnum);
        if (it != pool->key_storage.end())
            k = &it->second;
    }
    if (pin_key)
        J_wipe_assign(*pin_key, k ? k->tpk.c_str() : nullptr);
    if (mac_key)
        J_wipe_assign(*mac_key, k ? k->tak.c_str() : nullptr);
}

// The cache key: the load identifier, then the industry letter.
static std::string ld_key(const std::string &loadid, const std::string &industry) {
    // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // give the same key.
    return loadid + '\n' + industry;
}

// The cache goes by load identifier, so terminals sharing one and the same industry share the
// data. The pool keeps ownership; the pointer holds until b_devices_save_ld replaces that entry or
// the pool is deleted.
JD_loaddata_t *b_devices_get_ld(const b_txn_t *txn, const std::string &industry) {
    b_devices_load_rec *rec = b_devices_load_record(serial_of(txn));
    if (!rec || rec->loadid.empty())
        return nullptr;
    auto it = pool->devices_ld.find(ld_key(rec->loadid, industry));
    return it == pool->devices_ld.end() ? nullptr : it->second.get();
}

// Takes ownership of ld in every case. Without a load identifier there is no key to store it under
// and it is destroyed at once, so the caller must fetch it again with b_devices_get_ld before
// using it.
void b_devices_save_ld(const b_txn_t *txn, const std::string &industry, JD_loaddata_t *ld) {
    b_devices_load_rec *rec = b_devices_load_record(serial_of(txn));
    if (!rec || rec->loadid.empty()) {
        JD_load_destroy(ld);
        return;
    }
    pool->devices_ld[ld_key(rec->loadid, industry)].reset(ld);
}

// ---------------------------------------------------------------------------
// Device-operation callbacks

void b_devices_event_done(JD_result_t result, J_kvs_t *kvs, void *data) {
    // Ends the wait of b_devices_wait_for_device: result and dictionary are stored first, then the
    // runner is queued to read them. The dictionary is copied so that it outlasts this callback,
    // and one never fetched from an earlier operation is destroyed.
    auto *txn = static_cast<b_txn_t *>(data);
    txn->cancel.cancel_op = false;  // a canceled operation ends here
    txn->device.dev_result = result;
    J_kvs_destroy(txn->device.dev_result_dict);
    txn->device.dev_result_dict = kvs ? J_kvs_copy(kvs) : nullptr;
    b_txn_queue_runner(txn);
}

void b_devices_update_status(JD_emvstatus_t status, void *data, JD_dev_t *) {
    auto *txn = static_cast<b_txn_t *>(data);
    if (status == JD_EMVSTATUS_PIN)
        b_status_update(txn, B_STATUS_PIN, "Requesting PIN");
    else if (status == JD_EMVSTATUS_REMOVECARD)
        b_status_update(txn, B_STATUS_REMOVECARD, "Waiting for card removal");
    else
        txn->reply.status_code = 0, txn->reply.status_text = nullptr;
}

// A dev_result of 0 stands for "no result yet", so the machine goes on waiting until
// b_devices_event_done stores another value.
int b_devices_wait_for_device(void *data, uint64_t *) {
    return static_cast<b_txn_t *>(data)->device.dev_result != 0 ? J_SM_NEXT : J_SM_WAIT;
}

// Takes the result out, so a second call returns 0 and the next operation starts with nothing
// pending. When kvs is given and the result is not 0, the dictionary passes to the caller, who
// must destroy it; otherwise it is destroyed here.
int b_devices_get_res(b_txn_t *txn, J_kvs_t **kvs) {
    int result = txn->device.dev_result;
    txn->device.dev_result = 0;
    if (kvs && result != 0) {
        *kvs = txn->device.dev_result_dict;
    } else {
        if (kvs)
            *kvs = nullptr;
        J_kvs_destroy(txn->device.dev_result_dict);
    }
    txn->device.dev_result_dict = nullptr;
    return result;
}

std::string b_devices_error(const J_kvs_t *kvs, const char *dflt) {
    const char *e = kvs ? J_kvs_get(kvs, "error") : nullptr;
    return e && *e ? e : (dflt ? dflt : "");
}

namespace {
// The interface's callbacks come from its own thread with a transaction
// that may be gone by the time the loop gets to them: the task carries the
// b_id and finds the transaction again on the loop.
struct GuiTask {
    std::string b_id;
    b_txn_t *txn;
    int cause;
};

// The pointer is compared but not followed, since it may be stale. Both must agree: a b_id found
// again at another address belongs to a different transaction.
b_txn_t *still_there(const GuiTask &t) {
    b_txn_t *found = b_txn_uid_find(t.b_id.c_str());
    return found == t.txn ? found : nullptr;
}

// Queued behind the transaction's runner by gui_done_task. The status page
// clears the entry, so an entry still there has not been read yet (the
// runner was put back behind other work): its waiting state reads it and
// shows the status page itself.
void gui_status_runner(J_event_t *, int type, J_io_t *, void *data) {
    // Owns the task from the first line, so it is freed on every return, including calls with
    // another event type, where nothing else may be done.
    std::unique_ptr<GuiTask> t(static_cast<GuiTask *>(data));
    if (type != J_EVENT_OTHER)
        return;
    b_txn_t *txn = still_there(*t);
    if (txn && txn->gui && b_gui_entry_type() == B_GUI_ENTRY_NONE)
        b_gui_show_status();
}

// An entry completed: the runner reads it, then the status page follows.
// Asking for the page here at once would race the runner, as the page is
// shown on the interface's thread while the runner still waits its turn
// on the loop, and an entry cleared before it is read is lost for good.
void gui_done_task(J_event_t *, int type, J_io_t *, void *data) {
    std::unique_ptr<GuiTask> t(static_cast<GuiTask *>(data));
    if (type != J_EVENT_OTHER)
        return;
    b_txn_t *txn = still_there(*t);
    if (!txn)
        return;
    b_txn_queue_runner(txn);
    // The same task goes on to the second callback. It is released only once the queue has
    // accepted it; if queueing fails, it is freed here.
    if (J_event_queue_task(b_el, gui_status_runner, t.get()) == 0)
        t.release();
}

void gui_cancel_task(J_event_t *, int type, J_io_t *, void *data) {
    std::unique_ptr<GuiTask> t(static_cast<GuiTask *>(data));
    if (type != J_EVENT_OTHER)
        return;
    if (b_txn_t *txn = still_there(*t))
        b_txn_set_txn_canceled(txn, t->cause);
}

void queue_gui_task(void *data, int cause, J_event_cb cb) {
    auto *txn = static_cast<b_txn_t *>(data);
    if (!txn || !b_el)
        return;
    auto *t = new GuiTask{txn->b_id, txn, cause};
    // A task the queue refused will never reach its callback, which would have freed it.
    if (J_event_queue_task(b_el, cb, t) != 0)
        delete t;
}
}  // namespace

void b_devices_wait_for_gui(void *txn) {
    queue_gui_task(txn, 0, gui_done_task);
}

void b_devices_gui_canceled(b_gui_cancel_reason_t reason, void *txn) {
    // Only a timeout is reported as such; any other reason counts as canceled.
    queue_gui_task(txn, reason == B_GUI_CANCEL_TIMEOUT ? B_TXN_TIMEDOUT : B_TXN_CANCELED,
                   gui_cancel_task);
}

bool b_devices_is_buffer_logging(void) {
    return false;
}
void b_devices_enable_logging(b_txn_t *) {
}

// ---------------------------------------------------------------------------
// Device lists

void b_report_write_row_quoted(std::string *out, char quote,
                               const std::vector<b_report_cell> &cells) {
    bool first = true;
    for (const b_report_cell &cell : cells) {
        // The comma goes before each cell but the first, so an empty cell still holds its column:
        // "a", nothing, "b" gives a,,b.
        if (!first)
            *out += ',';
        first = false;
        if (const int64_t *n = std::get_if<int64_t>(&cell)) {
            *out += std::to_string(*n);
            continue;
        }
        const std::string_view *t = std::get_if<std::string_view>(&cell);
        if (!t)
            continue;
        // Text is quoted only when it has to be. With a double quote as the quote character, the
        // text 5", x is written as "5"", x" while plain text goes out unchanged.
        bool special = t->find_first_of(",\r\n") != std::string_view::npos ||
                       (quote && t->find(quote) != std::string_view::npos);
        if (!special) {
            *out += *t;
        } else if (quote) {
            *out += quote;
            for (char c : *t) {
                if (c == quote)
                    *out += quote;
                *out += c;
            }
            *out += quote;
        } else {
            // Without a quote character the separators themselves must go: line breaks become
            // blanks, commas become semicolons and double quotes are dropped, so a,"b" comes out
            // as a;b.
            for (char c : *t) {
                if (c == '\r' || c == '\n')
                    *out += ' ';
                else if (c == ',')
                    *out += ';';
                else if (c != '"')
                    *out += c;
            }
        }
    }
    *out += "\r\n";
}

std::string b_devices_functionality(uint64_t caps) {
    static const struct {
        const char *name;
        uint64_t bits;
    } names[] = {
        {"EMV", 0x1},         {"MAC", 0x4},
        {"E2E", 0x8},         {"KEY", 0x20},
        {"PIN", 0x40},        {"GIFTPIN", 0x80},
        {"SIGNATURE", 0x10},  {"AMOUNTPROMPT", 0xC00},
        {"UPLOAD", 0x8000},   {"PRINT", 0x10000},
        {"REBOOT", 0x20000},  {"CONFIRM", 0x1000},
        {"FREEFORM", 0x2000}, {"POLEDISPLAY", 0x80000},
    };
    std::string out;
    for (const auto &n : names) {
        // One matching bit is enough, so either half of 0xC00 gives AMOUNTPROMPT. Names follow the
        // table's order: 0x45 is 0x1, 0x4 and 0x40, which gives "EMV|MAC|PIN".
        if (!(caps & n.bits))
            continue;
        if (!out.empty())
            out += '|';
        out += n.name;
    }
    return out;
}

// The action is tested as a bit mask and the first match decides. Whatever matches none of the
// tests gets the list of device types. Each list begins with its header row, which is all that
// remains when nothing is found.
std::string b_devices_list_csv(uint32_t action) {
    if (action & (B_ACTION_HIDLIST | B_ACTION_USBLIST)) {
        static const char *const header[] = {"devicetype", "manufacturer", "model", "product",
                                             "serialnum"};
        std::string out = csv_list(header, 5);
        JD_enumerate_hid_t *hid = JD_enumerate_hid_create();
        // A failed enumeration leaves hid null and the loop is skipped, so the reply is the header
        // alone.
        for (size_t i = 0; hid && i < JD_enumerate_hid_len(hid); ++i)
            b_report_write_row_quoted(&out, '"',
                                      {text_cell(JD_dev_type_to_str(JD_enumerate_hid_type(hid, i))),
                                       text_cell(JD_enumerate_hid_manuf(hid, i)),
                                       text_cell(JD_enumerate_hid_model(hid, i)),
                                       text_cell(JD_enumerate_hid_product(hid, i)),
                                       text_cell(JD_enumerate_hid_serialnum(hid, i))});
        JD_enumerate_hid_destroy(hid);
        return out;
    }
    if (action & B_ACTION_SERIALLIST) {
        static const char *const header[] = {"port", "desc"};
        std::string out = csv_list(header, 2);
        for (const J_serial_port_info &p : J_io_serial_list())
            b_report_write_row_quoted(&out, '"',
                                      {std::string_view(p.path), std::string_view(p.description)});
        return out;
    }
    if (action & B_ACTION_BLUETOOTHLIST) {
        static const char *const header[] = {"name", "mac", "uuid"};
        std::string out = csv_list(header, 3);
        for (const J_bluetooth_info &b : J_io_bluetooth_list())
            b_report_write_row_quoted(
                &out, '"',
                {std::string_view(b.name), std::string_view(b.address), std::monostate{}});
        return out;
    }
    static const char *const header[] = {"devicetype", "manufacturer", "model", "connectivity",
                                         "functionality"};
    std::string out = csv_list(header, 5);
    JD_enumerate_types_t *types = JD_enumerate_types_create(0);
    for (size_t i = 0; types && i < JD_enumerate_types_len(types); ++i) {
        JD_dev_type_t t = JD_enumerate_types_type(types, i);
        // A C string that must be freed here. The cell only points into it, and likewise into
        // funcs, so the free comes after the row is written.
        char *conns = JD_conns_to_string(JD_enumerate_types_conns(t));
        std::string funcs = b_devices_functionality(JD_enumerate_types_generic_caps(t));
        b_report_write_row_quoted(
            &out, '"',
            {text_cell(JD_dev_type_to_str(t)), text_cell(JD_enumerate_types_manuf(t)),
             text_cell(JD_enumerate_types_model(t)), text_cell(conns),
             funcs.empty() ? b_report_cell{} : b_report_cell{funcs}});
        free(conns);
    }
    JD_enumerate_types_destroy(types);
    return out;
}
