// Settings and the INI file; see settings.h.
#include "quilvar/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jstdlib/fs.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"

// Holds the outcome of the latest b_read_conf, and stands at B_INI_NOTFOUND until that has run.
int ini_status = B_INI_NOTFOUND;
char ini_error[256];
uint32_t quilvar_port = 8123;
uint32_t pellox_port = 0;

namespace {
// One setting under its two spellings. The slash form is the key used in the INI store; the dot
// form is only an alternative name that b_settings_save_dict accepts in a dictionary.
struct KeyName {
    int id;
    const char *slash;
    const char *dot;
};

// In table order; readers look rows up by id, the dictionary-apply walks it in order.
const KeyName key_names[] = {
    {1, "pellox/host", "pellox.host"},
    {2, "pellox/port", "pellox.port"},
    {3, "pellox/ssl_auth_cert", "pellox.ssl_auth_cert"},
    {4, "pellox/ssl_auth_key", "pellox.ssl_auth_key"},
    {5, "pellox/ssl_cadir", "pellox.ssl_cadir"},
    {6, "pellox/ssl_cert_validate", "pellox.ssl_cert_validate"},
    {7, "pellox/persist_conn", "pellox.persist_conn"},
    {8, "pellox/safd_comm", "pellox.safd_comm"},
    {9, "quilvar/port", "quilvar.port"},
    {10, "quilvar/sharedsecret", "quilvar.sharedsecret"},
    {11, "quilvar/localonly", "quilvar.localonly"},
    {12, "quilvar/ssl_cadir", "quilvar.ssl_cadir"},
    {13, "quilvar/ssl_cert", "quilvar.ssl_cert"},
    {14, "quilvar/ssl_key", "quilvar.ssl_key"},
    {16, "quilvar/idle_message", "quilvar.idle_message"},
    {15, "quilvar/cardwait", "quilvar.cardwait"},
    {17, "quilvar/debug", "quilvar.debug"},
    {18, "quilvar/ljddebug", "quilvar.ljddebug"},
    {19, "quilvar/unsupportedcard", "quilvar.unsupportedcard"},
    {20, "quilvar/tippercent", "quilvar.tippercent"},
    {21, "quilvar/cashbackamount", "quilvar.cashbackamount"},
    {22, "quilvar/cashbackmax", "quilvar.cashbackmax"},
    {23, "quilvar/nocvmfloor", "quilvar.nocvmfloor"},
    {24, "quilvar/returnbin", "quilvar.returnbin"},
    {26, "quilvar/guimode", "quilvar.guimode"},
    {27, "quilvar/serialquirks", "quilvar.serialquirks"},
    {25, "quilvar/signaturetimeout", "quilvar.signaturetimeout"},
    {28, "device_server/ipserver", "device_server.ipserver"},
    {29, "device_server/sslserver", "device_server.sslserver"},
    {30, "device_server/ssl_cert", "device_server.ssl_cert"},
    {31, "device_server/ssl_key", "device_server.ssl_key"},
    {32, "device_server/ssl_cadir", "device_server.ssl_cadir"},
};

// The store. live: what readers see and writes change; asread: the content as
// last loaded or saved, the base of the three-way merge.
struct Store {
    J_ini_settings_t *settings = nullptr;
    J_ini_t *live = nullptr;
    J_ini_t *asread = nullptr;
    // live as a group of writes found it: what an abort goes back to, so
    // writes still pending from before the group (their save failed) stay.
    J_ini_t *before_group = nullptr;
    std::string path;
    // 0 while a group of writes is open. b_settings_save then returns 0 at once, so the changes
    // gather in live without touching the file.
    int can_write = 1;
};
Store store;

// Searches by id because rows are not in id order (16 stands before 15, and 25 after 27), so an id
// cannot serve as an index.
const KeyName *find_id(int id) {
    for (const auto &k : key_names)
        if (k.id == id)
            return &k;
    return nullptr;
}

void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ini_error, sizeof ini_error, fmt, ap);
    va_end(ap);
}

// An unsigned decimal setting: leading digits, saturating; none or junk gives 0.
uint32_t read_unsigned(const char *text) {
    // A missing setting arrives here as null and reads as 0, which the port checks in b_read_conf
    // then reject.
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t') ++text;
    // The sum is 64 bits wide so that the step past the 32-bit limit can be seen before it wraps:
    // "4294967296" reaches 429496729 * 10 + 6, one above UINT32_MAX, and gives UINT32_MAX.
    // "8123abc" gives 8123 and "-5" gives 0.
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}
}  // namespace

// Tests run from absence to permissions, so the status names the first obstacle met. Each failure
// leaves its text in ini_error, and out is assigned only on B_INI_OK.
int b_check_conf_location(const char *path, std::string *out) {
    if (!path || !*path) {
        set_error("INI FILE: no file specified.");
        return B_INI_NOTFOUND;
    }
    std::string abs;
    if (J_fs_path_norm(path, &abs) != 0) {
        set_error("INI FILE: Failed to get absolute path '%s'. Correct and restart Quilvar.", path);
        return B_INI_NOTFOUND;
    }
    if (!J_fs_exists(abs.c_str())) {
        set_error("INI FILE: does not exist, '%s'. Correct and restart Quilvar.", abs.c_str());
        return B_INI_NOTFOUND;
    }
    if (!J_fs_can_read(abs.c_str())) {
        set_error("INI FILE: cannot be read, '%s'. Correct and restart Quilvar.", abs.c_str());
        return B_INI_UNREADABLE;
    }
    // Write access is required even at start, because b_settings_save later writes changes back to
    // this same path.
    if (!J_fs_can_write(abs.c_str())) {
        set_error("INI FILE: cannot be written, '%s'. Correct and restart Quilvar.", abs.c_str());
        return B_INI_UNWRITABLE;
    }
    *out = abs;
    return B_INI_OK;
}

// A path given by the caller is the only one tried; without it the home file comes first, then the
// one beside the program. A failure in locating the file returns before the store is touched,
// while a failure after loading empties it.
int b_read_conf(const char *path, uint32_t port_override) {
    std::string abs;
    if (path && *path) {
        ini_status = b_check_conf_location(path, &abs);
    } else {
        ini_status = b_check_conf_location("~/.quilvar/quilvar.ini", &abs);
        // Only an absent home file leads to the second place. One that exists but cannot be read
        // or written ends the search with its own status, so its settings are not silently
        // replaced by another file's.
        if (ini_status == B_INI_NOTFOUND) {
            // With no known program directory this is an empty path, which the check answers with
            // B_INI_NOTFOUND.
            std::string beside =
                abs_argv0_dir.empty() ? "" : J_fs_path_join(abs_argv0_dir, "quilvar.ini");
            ini_status = b_check_conf_location(beside.c_str(), &abs);
            if (ini_status == B_INI_OK)
                ini_error[0] = '\0';  // the home file's absence is no problem now
        }
    }
    if (ini_status != B_INI_OK)
        return ini_status;  // the listener stays on 8123
    if (!b_settings_init(abs.c_str())) {
        set_error("Could not parse quilvar config file at '%s'", abs.c_str());
        return ini_status = B_INI_UNPARSABLE;
    }
    // Drops the settings just loaded, so later lookups find nothing rather than values from a
    // rejected file. The callers format their message first, while the store still exists.
    auto invalid = [](void) {
        b_settings_destroy();
        return ini_status = B_INI_INVALID;
    };
    // A port_override of 0 means none was given. A missing or unreadable number in the file gives
    // 0 and fails the range check below.
    uint32_t port =
        port_override ? port_override : read_unsigned(b_settings_get_value_key(B_SET_QUILVAR_PORT));
    quilvar_port = port;
    if (port < 1 || port > 65535) {
        set_error("Quilvar port (%u) is invalid", port);
        // The rejected number was already stored, so the default goes back in to leave a usable
        // port.
        quilvar_port = 8123;
        return invalid();
    }
    for (int id : {B_SET_PELLOX_HOST, B_SET_PELLOX_PORT}) {
        if (!b_settings_has_value_key(id)) {
            set_error("%s missing from '%s'", b_settings_get_key_name(id), abs.c_str());
            return invalid();
        }
    }
    // A saturated reading also lies above 65535, so an overlong number is refused here rather than
    // wrapping into a valid port.
    pellox_port = read_unsigned(b_settings_get_value_key(B_SET_PELLOX_PORT));
    if (pellox_port < 1 || pellox_port > 65535) {
        set_error("Pellox port (%u) is invalid", pellox_port);
        return invalid();
    }
    return ini_status = B_INI_OK;
}

// Replaces whatever was loaded before, even when the new file then fails to load. Answers 1 with
// live and asread filled, or 0 with an empty store.
int b_settings_init(const char *path) {
    b_settings_destroy();
    if (!path || !*path)
        return 0;
    store.path = path;
    store.settings = J_ini_settings_create('"', '"', J_INI_DUP_KEEP, J_INI_MULTI_LINES);
    store.live = J_ini_read_file(path, store.settings, true, nullptr);
    if (!store.live) {
        b_settings_destroy();
        return 0;
    }
    // A separate copy, so writes to live leave it alone; the differences between the two are the
    // changes not yet saved.
    store.asread = J_ini_dup(store.live);
    store.can_write = 1;
    return 1;
}

// Also runs on a store that was never filled, since b_settings_init calls it first. Resetting to a
// fresh Store clears the freed pointers, so a second call does not free them again, and it ends
// any open group.
void b_settings_destroy(void) {
    J_ini_destroy(store.live);
    J_ini_destroy(store.asread);
    J_ini_destroy(store.before_group);
    J_ini_settings_destroy(store.settings);
    store = Store{};
}

// Null for an unknown id. The functions taking a key refuse null, so through the id variants such
// a setting reads as absent and a write to it answers 0.
const char *b_settings_get_key_name(int id) {
    const KeyName *k = find_id(id);
    return k ? k->slash : nullptr;
}

const char *b_settings_get_key_name_dot(int id) {
    const KeyName *k = find_id(id);
    return k ? k->dot : nullptr;
}

size_t b_settings_key_count(void) {
    return sizeof key_names / sizeof key_names[0];
}

// Turns a table position into an id for walking all rows; row 14, counted from 0, gives id 16.
// Past the end it gives 0, which no row uses.
int b_settings_key_id_at(size_t row) {
    return row < b_settings_key_count() ? key_names[row].id : 0;
}

bool b_settings_has_value(const char *key) {
    return key && *key && store.live && J_ini_has(store.live, key);
}

bool b_settings_has_value_key(int id) {
    return b_settings_has_value(b_settings_get_key_name(id));
}

const char *b_settings_get_value(const char *key) {
    if (!key || !*key || !store.live)
        return nullptr;
    return J_ini_get(store.live, key);
}

const char *b_settings_get_value_key(int id) {
    return b_settings_get_value(b_settings_get_key_name(id));
}

// A null or empty value removes the key. With no settings loaded, or no key, the answer is 0.
int b_settings_write_value(const char *key, const char *value) {
    if (!store.live || !key || !*key)
        return 0;
    if (!value || !*value) {
        if (!J_ini_has(store.live, key))
            return 1;
        J_ini_remove(store.live, key);
    } else {
        const char *now = J_ini_get(store.live, key);
        if (now && J_str_ieq(now, value))
            return 1;
        // Refused when the key or value would break the file's line structure.
        if (J_ini_set(store.live, key, value) != 0)
            return 0;
    }
    // The answer is the set's or the removal's: the live settings have the
    // change either way. A save that fails (or is suspended for a grouped
    // write) keeps it pending, and the next save writes it.
    b_settings_save();
    return 1;
}

int b_settings_write_single_value(const char *key, const char *value) {
    return b_settings_write_value(key, value);
}

int b_settings_write_value_key(int id, const char *value) {
    return b_settings_write_value(b_settings_get_key_name(id), value);
}

int b_settings_write_single_value_key(int id, const char *value) {
    return b_settings_write_value(b_settings_get_key_name(id), value);
}

// Groups do not nest: a second start replaces the snapshot, so an abort then goes back only to
// that second start.
void b_settings_write_start(void) {
    store.can_write = 0;
    J_ini_destroy(store.before_group);
    store.before_group = store.live ? J_ini_dup(store.live) : nullptr;
}

// Saving must be enabled again before the save, which would otherwise refuse.
int b_settings_write_end(void) {
    store.can_write = 1;
    int saved = b_settings_save();
    // Kept after a failed save: the caller may still abort the group.
    if (saved) {
        J_ini_destroy(store.before_group);
        store.before_group = nullptr;
    }
    return saved;
}

// Puts the snapshot back as live and leaves asread alone, so the group's writes are no longer
// pending. After a successful b_settings_write_end there is no snapshot, and saved changes stay.
void b_settings_write_abort(void) {
    store.can_write = 1;
    if (!store.before_group)
        return;
    J_ini_destroy(store.live);
    store.live = store.before_group;
    // The snapshot now belongs to live; keeping this pointer too would free it twice.
    store.before_group = nullptr;
}

// Answers 1 only when the file was written. Each earlier exit leaves live and asread unchanged, so
// pending changes survive for a later save.
int b_settings_save(void) {
    if (!store.can_write || !store.live)
        return 0;
    // The file as it is on disk now; hand edits since the last load are in it.
    J_ini_t *fresh = J_ini_read_file(store.path.c_str(), store.settings, true, nullptr);
    if (!fresh)
        return 0;  // gone or no longer readable: overwriting it would lose the edits
    // What differs between asread and live is the service's own change, and what differs between
    // asread and fresh is a hand edit. If the service changed quilvar/cardwait while someone
    // edited quilvar/tippercent, the merged file carries both.
    J_ini_t *merged = J_ini_merge(store.live, fresh, store.asread, store.settings);
    J_ini_destroy(fresh);
    if (!merged)
        return 0;
    if (J_ini_write_file(merged, store.path.c_str(), store.settings) != 0) {
        // Keep live and as-read as they are, so the next save applies the
        // changes again instead of taking them as already on disk.
        J_ini_destroy(merged);
        return 0;
    }
    // Replaced only once the write has succeeded. Afterwards live and asread hold equal content,
    // so nothing is pending, and readers see the hand edits as well.
    J_ini_destroy(store.live);
    J_ini_destroy(store.asread);
    store.asread = merged;
    store.live = J_ini_dup(merged);
    return 1;
}

// Applies the known settings found in dict as one group with a single save. A refused key does not
// stop the rest, so an answer of 0 can still mean that some were stored; err keeps the last
// failure.
int b_settings_save_dict(const J_kvs_t *dict, char *err, size_t errlen) {
    if (!store.live || !dict) {
        if (err && errlen)
            snprintf(err, errlen, "settings not loaded");
        return 0;
    }
    bool pellox_changed = false, ok = true;
    b_settings_write_start();
    for (const auto &k : key_names) {
        // The slash spelling wins when the dictionary has both. A setting under neither name stays
        // as it is, whereas an empty value removes it.
        const char *value = J_kvs_get(dict, k.slash);
        if (!value)
            value = J_kvs_get(dict, k.dot);
        if (!value)
            continue;
        if (!b_settings_write_value(k.slash, value)) {
            ok = false;
            if (err && errlen)
                snprintf(err, errlen, "cannot store %s", k.slash);
        }
        if (strncmp(k.slash, "pellox/", 7) == 0)
            pellox_changed = true;
    }
    if (!b_settings_write_end()) {
        ok = false;
        if (err && errlen)
            snprintf(err, errlen, "INI FILE: cannot be written, '%s'", store.path.c_str());
    }
    // With new payment-server settings the merchant-information cache is
    // emptied and the payment-server link reconnected, once both exist.
    if (pellox_changed) {
        // The hooks are function pointers that may still be null. The cache is emptied before the
        // reconnect, and a failed reconnect turns the answer to 0 without undoing the saved
        // settings.
        if (b_config_merchinfo_clear_fn)
            b_config_merchinfo_clear_fn();
        char why[256] = {};
        if (b_config_pellox_reconnect_fn && !b_config_pellox_reconnect_fn(why, sizeof why)) {
            ok = false;
            if (err && errlen)
                snprintf(err, errlen, "%s", why);
        }
    }
    return ok ? 1 : 0;
}

// Gives a bit set: 1 for "txnreq", 2 for "cardreq". A plain true value means both, so it gives 3,
// as does "txnreq | cardreq" once the words are trimmed. Unknown words add nothing.
int b_settings_unsupportedcard_req_type(void) {
    const char *v = b_settings_get_value_key(B_SET_QUILVAR_UNSUPPORTEDCARD);
    if (!v || !*v)
        return 0;
    if (J_ini_truth(v, false))
        return 3;
    int bits = 0;
    for (const auto &word : J_str_split(v, '|')) {
        std::string w(J_str_trim(word));
        if (J_str_ieq(w, "txnreq"))
            bits |= 1;
        else if (J_str_ieq(w, "cardreq"))
            bits |= 2;
    }
    return bits;
}
