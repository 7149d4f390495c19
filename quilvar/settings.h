#pragma once
// Settings: the INI file, its start-up checks and the INI status every request
// reports while the file is unusable, the table of configuration keys, and
// the settings store.
//
// The store keeps two copies of the file's content: the live copy that every
// reader uses and run-time writes change, and the as-read copy as last loaded
// or saved. A save re-reads the file and applies only the keys that differ
// between the two, so whatever an administrator edited by hand in the
// meantime survives.
//
// Event-loop thread only, except b_read_conf (main thread, before the loop
// thread starts) and b_settings_destroy (main thread, after it has ended).
#include <cstddef>
#include <cstdint>
#include <string>

#include "jstdlib/kvs.h"

// INI status: 0 usable, 1 not found, 2 cannot be read, 3 cannot be written,
// 4 cannot be parsed, 5 invalid or missing value. 1 until b_read_conf runs.
enum {
    B_INI_OK = 0,
    B_INI_NOTFOUND = 1,
    B_INI_UNREADABLE = 2,
    B_INI_UNWRITABLE = 3,
    B_INI_UNPARSABLE = 4,
    B_INI_INVALID = 5,
};
extern int ini_status;
extern char ini_error[256];
// The POS listening port (8123 unless the file gives a valid one) and the
// payment server's port.
extern uint32_t quilvar_port;
extern uint32_t pellox_port;

// Key ids of the configuration table.
enum {
    B_SET_PELLOX_HOST = 1,
    B_SET_PELLOX_PORT = 2,
    B_SET_PELLOX_SSL_AUTH_CERT = 3,
    B_SET_PELLOX_SSL_AUTH_KEY = 4,
    B_SET_PELLOX_SSL_CADIR = 5,
    B_SET_PELLOX_SSL_CERT_VALIDATE = 6,
    B_SET_PELLOX_PERSIST_CONN = 7,
    B_SET_PELLOX_SAFD_COMM = 8,
    B_SET_QUILVAR_PORT = 9,
    B_SET_QUILVAR_SHAREDSECRET = 10,
    B_SET_QUILVAR_LOCALONLY = 11,
    B_SET_QUILVAR_SSL_CADIR = 12,
    B_SET_QUILVAR_SSL_CERT = 13,
    B_SET_QUILVAR_SSL_KEY = 14,
    B_SET_QUILVAR_CARDWAIT = 15,
    B_SET_QUILVAR_IDLE_MESSAGE = 16,
    B_SET_QUILVAR_DEBUG = 17,
    B_SET_QUILVAR_LJDDEBUG = 18,
    B_SET_QUILVAR_UNSUPPORTEDCARD = 19,
    B_SET_QUILVAR_TIPPERCENT = 20,
    B_SET_QUILVAR_CASHBACKAMOUNT = 21,
    B_SET_QUILVAR_CASHBACKMAX = 22,
    B_SET_QUILVAR_NOCVMFLOOR = 23,
    B_SET_QUILVAR_RETURNBIN = 24,
    B_SET_QUILVAR_SIGNATURETIMEOUT = 25,
    B_SET_QUILVAR_GUIMODE = 26,
    B_SET_QUILVAR_SERIALQUIRKS = 27,
    B_SET_DEVSRV_IPSERVER = 28,
    B_SET_DEVSRV_SSLSERVER = 29,
    B_SET_DEVSRV_SSL_CERT = 30,
    B_SET_DEVSRV_SSL_KEY = 31,
    B_SET_DEVSRV_SSL_CADIR = 32,
};

// Status 0 to 3 of the file at path; on 0, *out is its absolute path. Every
// failure puts its text into ini_error.
int b_check_conf_location(const char *path, std::string *out);
// Start-up reading: finds, checks, loads and validates the file, and sets
// ini_status, ini_error, quilvar_port and pellox_port. The port override (0:
// none) counts only when the file loads. Answers ini_status.
int b_read_conf(const char *path, uint32_t port_override);

int b_settings_init(const char *path);
void b_settings_destroy(void);
// Slash ("pellox/host") and dotted ("pellox.host") forms of an id; NULL
// outside the table.
const char *b_settings_get_key_name(int id);
const char *b_settings_get_key_name_dot(int id);
// The number of rows of the table and the id at a row, in table order.
size_t b_settings_key_count(void);
int b_settings_key_id_at(size_t row);

bool b_settings_has_value(const char *key);
bool b_settings_has_value_key(int id);
// The key's first value in the live copy, or NULL (also when nothing is
// loaded). Borrowed: valid until the next write or save, so copy it to keep it.
const char *b_settings_get_value(const char *key);
const char *b_settings_get_value_key(int id);

// Sets key to value (an empty value removes it) and saves, unless saving is
// suspended. A value equal to the stored one without regard to letter case
// changes nothing. Answers 1 on success; 0 when nothing is loaded, the key is
// empty, the key or value cannot be stored safely (line breaks), or the save
// that followed failed.
int b_settings_write_value(const char *key, const char *value);
int b_settings_write_single_value(const char *key, const char *value);
int b_settings_write_value_key(int id, const char *value);
int b_settings_write_single_value_key(int id, const char *value);
// Several writes with one save: start suspends saving, end resumes it and
// saves, answering the save's result.
void b_settings_write_start(void);
int b_settings_write_end(void);
// Ends a group of writes without saving: the live settings go back to what
// they were when the group started, so a group whose save failed takes
// back its own changes and leaves earlier writes still waiting for a save.
void b_settings_write_abort(void);
// 1 when the file was written; 0 while saving is suspended, when nothing is
// loaded, or when the file could not be re-read or written (the changes then
// stay in memory and go with the next save).
int b_settings_save(void);
// Applies every table key found in the dictionary (slash form, else dotted
// form) with one save. 1, or 0 with a text in err.
int b_settings_save_dict(const J_kvs_t *dict, char *err, size_t errlen);
// quilvar/unsupportedcard as bits: true gives 3; otherwise "txnreq" adds 1
// and "cardreq" 2 (a '|' list, any letter case).
int b_settings_unsupportedcard_req_type(void);
