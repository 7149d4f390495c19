#pragma once
// The device pool: per terminal (device uid) its device object, the
// transaction that owns it and until when a held transaction may keep it;
// per terminal serial number what was loaded and the master/session working
// keys; per load identifier the EMV load data. Also the device-operation
// callbacks every flow hands to the JD_dev_ calls, the user-interface
// ownership mark, the parser of the request's b_device text, and the device
// lists (seriallist, hidlist, usblist, bluetoothlist, devicetypes) as CSV.
//
// Event-loop thread only, except b_devices_gui_canceled and
// b_devices_wait_for_gui, which the interface calls from its own thread:
// they only queue tasks on the service loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jdevices/jd_types.h"
#include "jstdlib/kvs.h"
#include "quilvar/gui.h"
#include "quilvar/txn.h"

typedef struct JD_loaddata JD_loaddata_t;

// --- b_device -------------------------------------------------------------

// Connection kinds, as the device library numbers them.
enum {
    B_DEVKIND_UNK = 0,
    B_DEVKIND_HID = 1,
    B_DEVKIND_SER = 2,
    B_DEVKIND_BT = 4,
    B_DEVKIND_IP = 8,
    B_DEVKIND_IPCLIENT = 16,
};

struct b_device_addr {
    int kind = B_DEVKIND_UNK;
    std::string address;  // serial number, port, "mac[,uuid]", "host:port"; may be empty
};
// Parses the request's b_device (blanks trimmed, prefixes in any case):
// "HID:serial", "HID", "USB..." (the rest unused), "SER:port", "BT:mac[,uuid]",
// "IP:host:port", "IPCLIENT:serial". false for anything else.
bool b_device_parse(std::string_view text, b_device_addr *out);

// False when a text that ends up in a pool key or an INI key or value holds
// a control character or one of "[", "]", "=", ";": such a text could write
// a section or key of its own into the INI file.
bool b_devices_text_safe(std::string_view text);

// "SER:/dev/ttyUSB0:ingenico_rba": the kind's prefix (none for values outside
// the table), ":" and the address (none for "HID::ingenico_rba"), ":" and the
// type text as the request gave it.
std::string b_get_device_uid(int kind, std::string_view address, std::string_view type);
// The uid of the user interface (one per listening port).
const std::string &b_get_gui_id(void);

// --- the pool ---------------------------------------------------------------

// Records of terminals that no transaction owns and whose device object is
// closed (or gone) are dropped, oldest use first, once the pool holds more
// than this many terminals: a POS naming endless distinct addresses must not
// grow it without bound.
constexpr size_t B_DEVICES_MAX_IDLE = 64;

void b_devices_init(void);
void b_devices_deinit(void);

JD_dev_t *b_devices_get_device(const b_txn_t *txn);
void b_devices_set_device(const b_txn_t *txn, JD_dev_t *dev);
// Destroys the transaction's device object: the transaction and the pool let
// go of it at once, and b_devices_event_done reports the end to the
// transaction, unless the transaction is gone by then (its in-use mark was
// released). 1 when that report follows, 0 when the object went at once.
int b_devices_destroy_device(b_txn_t *txn);
// Whether the device object of uid has been opened and not closed since;
// the session keeps it so idle records can be told from live ones.
void b_devices_set_open(const std::string &uid, bool open);
// The owner's b_id, or empty.
std::string b_devices_get_tran_uid(const std::string &uid);
// 1 when b_id now owns uid (or already did); 0 for empty texts or another owner.
int b_devices_inuse_mark(const std::string &uid, const std::string &b_id);
// Releases uid's in-use mark (and its reap time) when b_id owns it. A
// transaction that gave the terminal up and lost it to another keeps no say
// over the new owner's mark.
void b_devices_inuse_unmark(const std::string &uid, const std::string &b_id);
int b_devices_inuse_mark_gui(b_txn_t *txn);
void b_devices_inuse_unmark_gui(void);
void b_devices_update_reap_time(const std::string &uid);
void b_devices_clear_reap_time(const std::string &uid);
int64_t b_devices_get_reap_time(const std::string &uid);
size_t b_devices_count(void);

// The terminal's stored idle text (INI "idle_message/<uid>"), or empty.
std::string b_devices_get_idle_message(const std::string &uid);
// 1 written; 0 when the uid or text is unsafe for the INI file or the save failed.
int b_devices_set_idle_message(const std::string &uid, const char *text);

// Load state per terminal serial number.
struct b_devices_load_rec {
    int64_t mac_loaded = 0;
    int64_t e2e_loaded = 0;
    int64_t clock_set = 0;
    std::string username;
    int64_t loas_checked = 0;
    std::string loas;
    std::string loadid;
};
// The record of a serial number (made on first use); none for an empty one.
b_devices_load_rec *b_devices_load_record(const std::string &serialnum);
void b_devices_loaded_mark(b_txn_t *txn, unsigned bits);
void b_devices_loaded_unmark(const std::string &serialnum);
void b_device_load_clear(const std::string &serialnum);
void device_ms_key_storage_set(const std::string &serialnum, const char *pin_key,
                               const char *mac_key);
// Copies of the stored keys (empty when unset).
void device_ms_key_storage_get(const std::string &serialnum, std::string *pin_key,
                               std::string *mac_key);
// EMV load data, cached per load identifier and merchant industry letter
// together: the industry is part of the data, so two merchants sharing a load
// identifier each get their own.
JD_loaddata_t *b_devices_get_ld(const b_txn_t *txn, const std::string &industry);
// The pool owns ld from now on.
void b_devices_save_ld(const b_txn_t *txn, const std::string &industry, JD_loaddata_t *ld);

// --- device-operation callbacks ---------------------------------------------

void b_devices_event_done(JD_result_t result, J_kvs_t *kvs, void *txn);
void b_devices_update_status(JD_emvstatus_t status, void *txn, JD_dev_t *dev);
// State function: next once the operation has answered, else wait.
int b_devices_wait_for_device(void *txn, uint64_t *next);
// The last result (cleared); the dictionary is handed over when asked for.
int b_devices_get_res(b_txn_t *txn, J_kvs_t **kvs);
// The dictionary's non-empty "error", else dflt.
std::string b_devices_error(const J_kvs_t *kvs, const char *dflt);
// The interface's entry and cancel callbacks (any thread).
void b_devices_wait_for_gui(void *txn);
void b_devices_gui_canceled(b_gui_cancel_reason_t reason, void *txn);
bool b_devices_is_buffer_logging(void);
void b_devices_enable_logging(b_txn_t *txn);

// --- device session logs ------------------------------------------------------

// Before a session opens its terminal: with quilvar/ljddebug a directory, the
// device object logs to a file of its own there, named from the device uid
// and the time ("SER_dev_ttyUSB0_ingenico_rba_20260101-120000.000.log");
// with a true word, to the console. Closing the device ends it.
void b_devices_start_session_log(const b_txn_t *txn);
// A text from outside (the request's device and type) as a part of a file
// name: letters, digits, '-' and single '.' kept, any other run one '_', at
// most 96 characters, never empty, never a way out of the directory.
std::string b_devices_log_file_part(std::string_view text);

// --- device lists -------------------------------------------------------------

// One CSV cell: absent, text or a signed integer.
using b_report_cell = std::variant<std::monostate, std::string_view, int64_t>;
// Appends one row ending in CR LF. A text holding ",", CR, LF or the quote is
// quoted with inner quotes doubled; with quote 0 it is written unquoted with
// CR and LF as blanks, "," as ";" and double quotes dropped.
void b_report_write_row_quoted(std::string *out, char quote,
                               const std::vector<b_report_cell> &cells);

// The CSV text of hidlist, usblist, seriallist, bluetoothlist or devicetypes.
std::string b_devices_list_csv(uint32_t action);
// Functionality names of capability bits, "|"-joined.
std::string b_devices_functionality(uint64_t caps);
