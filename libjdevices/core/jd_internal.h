#pragma once
// The device object as the core and the drivers share it, the operation
// slots a driver fills, the engine calls drivers make from their states and
// slots, the device log calls, and the driver table.
//
// Everything on a device object runs on the thread of its event loop: slots,
// state functions, timers, I/O events and callbacks. Nothing here locks.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/jd_caps.h"
#include "core/jd_messaging.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_ipserver.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_types.h"
#include "jstdlib/buffer.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/kvs.h"
#include "jstdlib/state.h"

// What every driver's machines share: the state ids and jumps of the
// platform's machines (id(Machine::State), go(next, Machine::State)), and
// the device object every driver machine runs with as its data.
namespace jd {
using ::go;
using ::id;
inline JD_dev_t *dev_of(void *data) {
    return static_cast<JD_dev_t *>(data);
}

// Owns one received message for the length of a state; a driver adds the
// readings of its own wire.
struct Message {
    J_parser_t *p;
    explicit Message(J_parser_t *m) : p(m) {}
    ~Message() { J_parser_destroy(p); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    explicit operator bool() const { return p != nullptr; }
};
}  // namespace jd

struct JD_log_record;
typedef struct JD_log_record JD_log_record_t;

// ---------------------------------------------------------------------------
// Operation slots. Each takes the device object first. A slot that starts
// work answers JD_RESULT_SUCCESS after leaving a state machine in dev->sm (or none
// when the work is already done); any other JD_result_t refuses the
// operation and nothing runs. An empty slot means "not supported".

typedef uint64_t (*JD_slot_caps_fn)(JD_dev_t *dev);
typedef int (*JD_slot_fn)(JD_dev_t *dev);
typedef void (*JD_slot_destroy_fn)(JD_dev_t *dev);
typedef int (*JD_slot_payment_begin_fn)(JD_dev_t *dev, int trantype, uint64_t amount,
                                        unsigned interfaces);
typedef int (*JD_slot_payment_start_fn)(JD_dev_t *dev, int trantype, uint64_t amount,
                                        unsigned interfaces, int64_t timeout_ms);
typedef int (*JD_slot_payment_continue_fn)(JD_dev_t *dev, uint64_t amount, int isdebit);
typedef int (*JD_slot_payment_complete_fn)(JD_dev_t *dev, const char *icc_hex,
                                           int unable_to_go_online);
typedef int (*JD_slot_keyed_fn)(JD_dev_t *dev, int trantype, uint64_t amount, unsigned verify);
typedef int (*JD_slot_pin_fn)(JD_dev_t *dev, const char *account, JD_pin_type_t type);
typedef int (*JD_slot_input_fn)(JD_dev_t *dev, JD_inputtype_t type);
typedef int (*JD_slot_cardclass_fn)(JD_dev_t *dev, unsigned classes);
// amounts: count values, valid only during the call (the driver copies what it keeps).
typedef int (*JD_slot_select_amount_fn)(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                                        const uint64_t *amounts, size_t count, int other);
typedef int (*JD_slot_text_fn)(JD_dev_t *dev, const char *text);
typedef int (*JD_slot_load_e2e_fn)(JD_dev_t *dev, const char *package, int reload);
typedef int (*JD_slot_load_ms_fn)(JD_dev_t *dev, const char *pin_key, const char *mac_key,
                                  const char *data_key);
typedef int (*JD_slot_macverify_fn)(JD_dev_t *dev, const char *data, const char *mac);
typedef int (*JD_slot_upload_fn)(JD_dev_t *dev, const unsigned char *data, size_t len,
                                 const char *device_file);
typedef int (*JD_slot_print_fn)(JD_dev_t *dev, const unsigned char *data, size_t len);
typedef int (*JD_slot_datetime_fn)(JD_dev_t *dev, int64_t now);
typedef int (*JD_slot_flag_fn)(JD_dev_t *dev, int flag);
typedef int (*JD_slot_setup_io_fn)(JD_dev_t *dev, J_io_t *io);
// reason: JD_OPDONE_*.
typedef void (*JD_slot_op_done_fn)(JD_dev_t *dev, int reason);

// Reasons given to the operation-done slot.
enum {
    JD_OPDONE_COMPLETED = 0,
    JD_OPDONE_RECONNECT_CANCELED = 1,
    JD_OPDONE_RECONNECT_FAILED = 2,
    JD_OPDONE_RECONNECT_TIMEOUT = 3,
};

// The 40 slots, in this order. Keep JD_slot_t below in step.
// One entry of a device's callback stack. Each has an id: a queued
// completion remembers the top entry it is for and does nothing when that
// entry was already completed by a direct one (a disconnect, an error, a
// timeout while a disconnect is expected), so no completion ever pops a
// callback it was not for.
struct JD_cb_entry {
    JD_done_cb cb;
    void *data;
    uint64_t id;
};

typedef struct JD_dev_ops {
    JD_slot_caps_fn caps;                          // 1
    JD_slot_fn set_language;                       // 2  languages already stored
    JD_slot_fn open;                               // 3
    JD_slot_fn open_ipclient;                      // 4  IP-server-owned object
    JD_slot_fn open_reboot;                        // 5  connected while rebooting
    JD_slot_fn reboot_open_override;               // 6  set only by JD_mark_auto_reboot
    JD_slot_fn auto_reboot_done;                   // 7  installs the rest of the operation
    JD_slot_fn heartbeat;                          // 8
    JD_slot_fn close;                              // 9
    JD_slot_destroy_fn destroy;                    // 10 frees dev->driver_data
    JD_slot_fn reboot;                             // 11
    JD_slot_payment_begin_fn payment_begin;        // 12
    JD_slot_payment_start_fn payment_start;        // 13
    JD_slot_fn payment_start_cancel;               // 14
    JD_slot_payment_continue_fn payment_continue;  // 15
    JD_slot_payment_complete_fn payment_complete;  // 16
    JD_slot_fn nonfinancial_swipe;                 // 17
    JD_slot_keyed_fn keyed;                        // 18
    JD_slot_pin_fn pin;                            // 19
    JD_slot_fn signature;                          // 20
    JD_slot_input_fn input;                        // 21
    JD_slot_cardclass_fn cardclass;                // 22
    JD_slot_select_amount_fn select_amount;        // 23
    JD_slot_text_fn confirm;                       // 24 prompt
    JD_slot_load_e2e_fn load_e2e_keys;             // 25
    JD_slot_load_ms_fn load_ms_keys;               // 26
    JD_slot_text_fn macgen;                        // 27 data
    JD_slot_macverify_fn macverify;                // 28
    JD_slot_text_fn display_string;                // 29 text or NULL (clear)
    JD_slot_upload_fn upload_file;                 // 30
    JD_slot_print_fn print;                        // 31
    JD_slot_fn info;                               // 32
    JD_slot_fn loas;                               // 33
    JD_slot_datetime_fn set_datetime;              // 34 J_time()
    JD_slot_fn get_loadidentifier;                 // 35
    JD_slot_flag_fn load;                          // 36 full-load flag
    JD_slot_fn remove_card;                        // 37
    JD_slot_text_fn update_pole;                   // 38 answers at once, runs no machine
    JD_slot_setup_io_fn setup_io;                  // 39 before the object is attached
    JD_slot_op_done_fn op_done;                    // 40
} JD_dev_ops_t;

// Slot numbers for JD_op_start and JD_dev_slot_filled.
typedef enum {
    JD_SLOT_CAPS = 1,
    JD_SLOT_SET_LANGUAGE,
    JD_SLOT_OPEN,
    JD_SLOT_OPEN_IPCLIENT,
    JD_SLOT_OPEN_REBOOT,
    JD_SLOT_REBOOT_OPEN_OVERRIDE,
    JD_SLOT_AUTO_REBOOT_DONE,
    JD_SLOT_HEARTBEAT,
    JD_SLOT_CLOSE,
    JD_SLOT_DESTROY,
    JD_SLOT_REBOOT,
    JD_SLOT_PAYMENT_BEGIN,
    JD_SLOT_PAYMENT_START,
    JD_SLOT_PAYMENT_START_CANCEL,
    JD_SLOT_PAYMENT_CONTINUE,
    JD_SLOT_PAYMENT_COMPLETE,
    JD_SLOT_NONFINANCIAL_SWIPE,
    JD_SLOT_KEYED,
    JD_SLOT_PIN,
    JD_SLOT_SIGNATURE,
    JD_SLOT_INPUT,
    JD_SLOT_CARDCLASS,
    JD_SLOT_SELECT_AMOUNT,
    JD_SLOT_CONFIRM,
    JD_SLOT_LOAD_E2E_KEYS,
    JD_SLOT_LOAD_MS_KEYS,
    JD_SLOT_MACGEN,
    JD_SLOT_MACVERIFY,
    JD_SLOT_DISPLAY_STRING,
    JD_SLOT_UPLOAD_FILE,
    JD_SLOT_PRINT,
    JD_SLOT_INFO,
    JD_SLOT_LOAS,
    JD_SLOT_SET_DATETIME,
    JD_SLOT_GET_LOADIDENTIFIER,
    JD_SLOT_LOAD,
    JD_SLOT_REMOVE_CARD,
    JD_SLOT_UPDATE_POLE,
    JD_SLOT_SETUP_IO,
    JD_SLOT_OP_DONE,  // 40
} JD_slot_t;
// The slot numbers count the slots of JD_dev_ops_t, first to last.
static_assert(sizeof(JD_dev_ops_t) == JD_SLOT_OP_DONE * sizeof(JD_slot_fn),
              "JD_slot_t and JD_dev_ops_t have the same number of slots");
static_assert(offsetof(JD_dev_ops_t, setup_io) == (JD_SLOT_SETUP_IO - 1) * sizeof(JD_slot_fn) &&
                  offsetof(JD_dev_ops_t, payment_begin) ==
                      (JD_SLOT_PAYMENT_BEGIN - 1) * sizeof(JD_slot_fn),
              "JD_slot_t numbers the slots in the order of JD_dev_ops_t");

// ---------------------------------------------------------------------------
// Parameter store: operations leave their arguments here for the driver's
// states, under 64-bit ids each driver numbers for itself. An id may hold
// several values (inserted in order). Text and binary values are wiped when
// removed, since they carry card data; objects are freed with their own
// destructor.

struct JD_param {
    enum Kind { UINT, INT, BOOL, STRING, BINARY, OBJECT } kind = UINT;
    uint64_t u = 0;
    int64_t i = 0;
    bool b = false;
    std::string s;
    std::vector<unsigned char> bin;
    void *obj = nullptr;
    void (*obj_free)(void *) = nullptr;

    JD_param() = default;
    JD_param(const JD_param &) = delete;
    JD_param &operator=(const JD_param &) = delete;
    JD_param(JD_param &&other) noexcept;
    JD_param &operator=(JD_param &&other) noexcept;
    ~JD_param();
};

class JD_params_t {
  public:
    void insert_uint(uint64_t id, uint64_t v);
    void insert_int(uint64_t id, int64_t v);
    void insert_bool(uint64_t id, bool v);
    void insert_str(uint64_t id, const char *text);  // NULL stores ""
    void insert_bin(uint64_t id, const void *data, size_t len);
    // The store owns obj from now on; obj_free (may be NULL) frees it.
    void insert_obj(uint64_t id, void *obj, void (*obj_free)(void *));

    // The index-th value under id (insertion order), or NULL.
    const JD_param *get(uint64_t id, size_t index = 0) const;
    JD_param *get_mut(uint64_t id, size_t index = 0);
    size_t count(uint64_t id) const;
    bool has(uint64_t id) const { return count(id) != 0; }
    // Typed reads of the first value; dflt when absent or of another kind.
    uint64_t get_uint(uint64_t id, uint64_t dflt = 0) const;
    int64_t get_int(uint64_t id, int64_t dflt = 0) const;
    bool get_bool(uint64_t id, bool dflt = false) const;
    const char *get_str(uint64_t id) const;  // NULL when absent
    void *get_obj(uint64_t id) const;
    // Hands an object value over to the caller (its destructor is not run).
    void *take_obj(uint64_t id);

    // Removes every value under id; answers how many.
    size_t remove(uint64_t id);
    void clear();
    bool empty() const { return values_.empty(); }

  private:
    std::multimap<uint64_t, JD_param> values_;
};

// ---------------------------------------------------------------------------
// The device object. The fields down to `ops` are in the order the drivers
// know them; the engine's private bookkeeping follows.

struct JD_dev {
    J_event_t *loop = nullptr;  // the caller's loop; not owned
    J_io_t *io = nullptr;       // owned, unless borrowed from the IP server (IPCLIENT)
    J_event_timer_t *timeout_timer = nullptr;    // drivers start it, the engine stops it
    J_event_timer_t *delay_timer = nullptr;      // JD_op_delay, JD_dev_delay
    J_event_timer_t *reconnect_timer = nullptr;  // reconnection after a reboot
    bool delay_pending = false;
    bool delay_interrupted = false;  // a read arrived while the delay ran
    bool delay_expired = false;
    bool open = false;  // connection up and the open flow began
    bool rebooting = false;
    bool auto_reboot_expected = false;
    bool closing = false;
    bool disconnect_expected = false;
    bool needs_reboot = false;
    JD_lang_t default_language = JD_LANG_ENGLISH;
    JD_lang_t current_language = JD_LANG_ENGLISH;
    JD_conn_t conn = (JD_conn_t)0;
    JD_dev_type_t type = JD_DEV_TYPE_NONE;
    char *address = nullptr;      // own copy; may be NULL
    bool ipserver_owned = false;  // belongs to the IP server's loop
    // Bytes a dial-in terminal may send before its open names it (0: no
    // limit), and how many it sent; past the limit the connection fails.
    size_t hello_limit = 0;
    size_t hello_read = 0;
    JD_log_record_t *log = nullptr;  // NULL when the library log did not exist at creation
    const struct JD_traffic_rules *traffic_rules = nullptr;  // the driver's; static
    std::vector<JD_cb_entry> cbs;                            // callback stack, newest last
    bool op_running = false;
    JD_result_t result = JD_RESULT_NONE;
    J_kvs_t *kvs = nullptr;  // result dictionary; made on demand
    JD_emvstatus_cb status_cb = nullptr;
    void *status_cb_data = nullptr;
    JD_messaging_type_t messaging_type = JD_MESSAGING_NONE;
    JD_messaging_fan_t *fan = nullptr;  // framed-link state (messaging type 3)
    J_parser_t *read_parser = nullptr;  // received bytes not yet consumed
    J_buf_t *write_buf = nullptr;       // bytes waiting to be written
    uint64_t retry_interval = 100;      // ms between reconnection attempts
    uint64_t max_attempts = 1;
    uint64_t attempt_count = 0;
    bool keep_retrying = false;
    int baud = 0;
    int flow_control = 0;
    int serial_mode = 0;
    int serial_flags = 0;
    JD_loaddata_t *ld = nullptr;           // own copy
    void *driver_data = nullptr;           // freed by ops.destroy
    const struct JD_gate *gate = nullptr;  // the driver's entry rules (core/jd_gate.h); static
    JD_params_t *params = nullptr;
    J_state_machine_t *sm = nullptr;  // the running operation's machine; owned
    JD_dev_ops_t ops = {};

    // --- engine bookkeeping ---
    J_event_trigger_t *ipclient_trigger = nullptr;  // waiting for a busy IP-server terminal
    std::string last_conn_error;                    // text of the last failed connection attempt
    int reconnect_opdone_reason = JD_OPDONE_COMPLETED;  // for the next completion
    bool reboot_canceled = false;                       // JD_cancel came during a reboot
    uint64_t op_gen = 0;                                // counts machines started
    uint64_t cancel_gen = 0;                            // the machine a cancel or timeout reset
    uint64_t cancel_asked_gen = 0;                      // the machine JD_cancel was called for
    uint64_t cancel_after_gen = 0;  // the machine a cancel waits for: its own cleanups run
    // J_SM_RESET_CANCEL from the moment a cancel or the response timer reset
    // the running machine until it ended, else -1: the cleanup machines read
    // it to tell a cancelled or timed-out operation from one that failed or
    // ended by itself.
    int sm_reset_reason = -1;
    size_t close_cancel_depth = 0;  // callbacks of the operation a close ends
    // A close has been asked to end the running operation and its queued step
    // has not run yet: no completion may pop a callback meanwhile (the top one
    // is the close's own, the ones below belong to the operation being ended).
    bool close_cancel_pending = false;
    uint64_t next_cb_id = 0;  // the id of the newest JD_cb_entry
    std::deque<uint64_t> done_tokens;
    bool close_opened = false;  // the queued close runs the close flow
};

// ---------------------------------------------------------------------------
// Engine: operation start, callback stack, running and completing.

// Start checks for an operation on `slot`: JD_RESULT_INVALIDUSE without a
// device; logs the start (INFO "OP START", the format at DETAIL when not
// empty); JD_RESULT_OPRUNNING while an operation runs, JD_RESULT_NOTOPEN
// when not open, JD_RESULT_FUNCNOTSUPPORTED when the slot is empty; else
// sets the result to SUCCESS, makes the result dictionary and answers
// JD_RESULT_SUCCESS.
int JD_op_start(JD_dev_t *dev, JD_slot_t slot, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Pushes cb, marks the operation running and queues a run of dev->sm (or the
// completion when the slot left no machine).
void JD_op_run(JD_dev_t *dev, JD_done_cb cb, void *data);
bool JD_dev_slot_filled(const JD_dev_t *dev, JD_slot_t slot);

// Callback stack (callbacks and user data pushed and popped together).
void JD_push_cbs(JD_dev_t *dev, JD_done_cb cb, void *data);
// 1 and the top entry, or 0 when empty (outputs set to NULL).
int JD_pop_cbs(JD_dev_t *dev, JD_done_cb *cb, void **data);
size_t JD_cbs_depth(const JD_dev_t *dev);
// Removes the stack entry at index (0 = oldest) without calling it.
void JD_cbs_erase(JD_dev_t *dev, size_t index);

// Runs the current machine once; on an end other than WAIT destroys it and
// queues the completion.
void JD_run_sm(JD_dev_t *dev);
// Queues JD_run_sm as a task.
void JD_enqueue_run_sm(JD_dev_t *dev);
// Stops the three timers and queues a reset of the machine with its cleanups.
void JD_cancel_sm(JD_dev_t *dev);

// Non-blocking delay for a state: 1 while the state must keep waiting (the
// first call starts the delay timer), 0 once it expired or a read
// interrupted it; 0 at once for 0 ms or no device.
int JD_op_delay(JD_dev_t *dev, uint64_t ms);
void JD_op_delay_reset(JD_dev_t *dev);

// Completion of the current operation: queued, or now.
void JD_enqueue_done_cb(JD_dev_t *dev);
void JD_call_done_cb(JD_dev_t *dev);

// The terminal restarts by itself at the end of the running operation: after
// the machine ends the engine waits for the disconnect (forcing it), then
// reconnects; on the new connection `override` (when given) replaces the
// open-after-reboot slot, and `resume` (when given) installs the machine that
// finishes the operation.
void JD_mark_auto_reboot(JD_dev_t *dev, JD_slot_fn override, JD_slot_fn resume);
void JD_unmark_auto_reboot(JD_dev_t *dev);

// A key package "name:value|name:value" as a dictionary whose names
// compare without case; a pair that does not split into exactly two parts
// is left out.
J_kvs_t *JD_parse_key_package(const char *text);

// Sets "error" in the result dictionary (made when missing).
void JD_set_error(JD_dev_t *dev, const char *text);
// The drivers' error setters: the result code, and for a non-empty format
// its text under "error" (replacing an earlier one), logged at INFO as
// "<driver> error message: <text>"; the text is cut to fit text_limit bytes
// with its terminating nul (the drivers' texts have always been cut so).
void JD_dev_set_result_ap(JD_dev_t *dev, JD_result_t result, const char *driver, const char *fmt,
                          va_list ap, size_t text_limit = 512);

// Makes m the machine of the operation a slot starts, in place of any
// earlier one, and answers JD_RESULT_SUCCESS; without a machine (its
// building failed, or the driver has none for the operation) nothing
// changes and if_none is the answer.
int JD_dev_install_flow(JD_dev_t *dev, J_state_machine_t *m, int if_none = JD_RESULT_GENERICFAIL);

// What the create functions of the PIN pad drivers share: a lost link is
// tried again every second, up to max_attempts times and then on; a serial
// link runs at 115200 baud without flow control in serial_mode.
void JD_dev_retry_defaults(JD_dev_t *dev, uint64_t max_attempts);
void JD_dev_serial_defaults(JD_dev_t *dev, uint64_t max_attempts, int serial_mode);
// The information slot: the driver's device information (NULL when the
// device is not the driver's) becomes the result dictionary.
int JD_dev_answer_info(JD_dev_t *dev, const J_kvs_t *info);

// Attaches a connection object (set-up-I/O slot, trace, event callback).
// 1 when attached and stored in dev->io.
int JD_dev_setup_io(JD_dev_t *dev, J_io_t *io);
// Makes and attaches the connection for dev->conn / dev->address. 1 or 0
// with a text in err (a 128-byte scratch buffer when err is NULL or size 0).
int JD_dev_open_conn(JD_dev_t *dev, char *err, size_t err_size);

// Timer callbacks of every device object (data is the device object).
void JD_event_timeout_cb(J_event_t *loop, int type, J_io_t *io, void *data);
void JD_event_delay_cb(J_event_t *loop, int type, J_io_t *io, void *data);
void JD_event_reboot_delay_cb(J_event_t *loop, int type, J_io_t *io, void *data);

// Connection and trace callbacks (data is the device object).
void JD_event_cb(J_event_t *loop, int type, J_io_t *io, void *data);
void JD_trace_io(void *data, int kind, const unsigned char *bytes, size_t len);
void JD_trace_sm(void *data, int kind, uint64_t id, int status_number, const char *descr,
                 int result);

// The IP server's side of IPCLIENT connections (jd_ipserver.h). Tests only:
// the heartbeat interval (30000 ms unless set) of the next JD_ipserver_init.
void jd_ipserver_set_heartbeat_interval(uint64_t ms);

// Releases dev->io after a failure (an IPCLIENT connection goes to the IP
// server as failed), or gives it back after a close.
void jd_dev_release_io(JD_dev_t *dev);
void jd_dev_give_back_io(JD_dev_t *dev);

// Writes dev->write_buf to the connection (the rest waits for the writable event).
void JD_dev_write(JD_dev_t *dev);

// ---------------------------------------------------------------------------
// Device log. Each call does nothing without the library log, a device, its
// log record or at least one of its modules.

void JD_dev_log(JD_dev_t *dev, JD_loglevel_t tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void JD_dev_log_ap(JD_dev_t *dev, JD_loglevel_t tag, const char *fmt, va_list ap);
// Hex dump with a tab before every line; "\t<No Data>" for no bytes.
void JD_dev_log_hexdump(JD_dev_t *dev, JD_loglevel_t tag, const void *bytes, size_t len);
// A parsed TLV set (the TLV library's dump: one tag per line, the card's own
// tags masked) as one entry; the _str form parses a TLV hex text first.
void JD_dev_log_tlv(JD_dev_t *dev, JD_loglevel_t tag, const J_kvs_t *tlv_set);
void JD_dev_log_tlv_str(JD_dev_t *dev, JD_loglevel_t tag, const char *tlv_hex);
// INFO "OP START (depth+1): name", then the format at DETAIL when not empty.
void JD_dev_log_op_start(JD_dev_t *dev, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void JD_dev_log_op_start_ap(JD_dev_t *dev, const char *name, const char *fmt, va_list ap);
// INFO "OP START RESULT (depth, +1 when not pushed): name"; answers result.
int JD_dev_log_op_start_result(JD_dev_t *dev, int result, int pushed);
// A result dictionary as "\tkey = value" lines, card data masked.
std::string JD_log_kvs_text(const J_kvs_t *kvs);
// The card's own EMV tags that never reach a log ("5A", "57", ...; hex, any case).
bool JD_log_tag_sensitive(const char *tag);
// Terminal traffic as JD_dev_log_hexdump shows it: account numbers cut short
// and track data masked, for drivers that lay out their own dumps.
std::string JD_log_mask_traffic(const unsigned char *bytes, size_t len);
// True when a module of dev takes lines with this tag (skip costly texts).
bool JD_dev_log_wants(JD_dev_t *dev, JD_loglevel_t tag);

// How a driver's byte trace is cut into whole units (frames,
// acknowledgements, stray bytes) and which bytes of a unit are card data.
// A link hands the trace its bytes in runs that may end anywhere, and an
// account number cut in two passes every rule that looks for one: with
// rules, the trace holds bytes back until their unit is complete and masks
// each unit whole. Without rules each run is dumped as it comes.
struct JD_traffic_rules {
    // The length of the complete unit at the start of b; 0 while it is
    // still incomplete.
    size_t (*unit_len)(const unsigned char *b, size_t len);
    // When not NULL: overwrites with '*' the card data of one unit read
    // (J_IO_TRACE_READ) or written (J_IO_TRACE_WRITE), beyond what the
    // library's traffic rule masks anyway. `state` (0 at first) is the
    // device's, for what a unit says of the ones after it, such as a frame
    // that goes on in the next report.
    void (*mask)(int kind, unsigned char *unit, size_t len, unsigned *state);
};
// Set by a driver's create function; the rules live as long as the library.
inline void JD_dev_set_traffic_rules(JD_dev_t *dev, const JD_traffic_rules *rules) {
    dev->traffic_rules = rules;
}
// Units of links that frame with STX ... ETX and a check byte after it:
// a frame up to its check byte; anything before an STX (ACK, NAK, EOT,
// noise) as a unit of its own.
size_t JD_traffic_stx_etx_unit_len(const unsigned char *b, size_t len);
// The stray bytes at the start of b: all of them up to the first byte that
// starts a unit (one of `starts`), at least one.
size_t JD_traffic_stray_len(const unsigned char *b, size_t len,
                            std::initializer_list<unsigned char> starts);
// The connection's byte trace (JD_trace_io): "READ:" or "WRITE:" and the
// bytes, under the IO tag, card data masked.
void JD_dev_log_traffic(JD_dev_t *dev, int kind, const unsigned char *bytes, size_t len);

// Library log and per-device records.
void JD_init_logging(void);
void JD_deinit_logging(void);
JD_log_record_t *JD_log_create(void);
void JD_log_destroy(JD_log_record_t *record);

// ---------------------------------------------------------------------------
// Driver table. Every device type's constants live here; the create
// function is the driver's (none until that driver is built in).

// USB HID ids: a vendor with its product list; a table ends with vendor 0.
typedef struct JD_hid_ids {
    uint16_t vendor;
    const uint16_t *products;
    size_t count;
} JD_hid_ids_t;

typedef int (*JD_driver_create_fn)(JD_dev_t *dev);

// Where the device lists show a type: always, or only when the caller asks
// for the types listed on request too (JD_enumerate_types_create).
enum JD_driver_listing : unsigned { JD_LISTED = 1, JD_LISTED_ON_REQUEST = 2 };

typedef struct JD_driver_entry {
    JD_dev_type_t type;
    JD_driver_create_fn create;  // NULL: JD_create answers none for the type
    const char *name;            // the type's name in requests and lists (lower case)
    const char *model;
    const char *manuf;
    unsigned conns;  // JD_conn_t bits
    JD_messaging_type_t messaging;
    const JD_hid_ids_t *hid_ids;  // NULL when the type has no USB HID ids
    uint64_t caps;                // generic capability bits
    unsigned listing;             // JD_driver_listing
} JD_driver_entry_t;

// The built-in entries, in the order the device lists show them.
std::span<const JD_driver_entry_t> jd_drivers(void);
// The built-in entry of a type, or NULL (a test's entry does not count).
const JD_driver_entry_t *jd_driver_builtin(JD_dev_type_t type);
// The entry of a device type, or NULL: a test's entry first, then the built-in.
const JD_driver_entry_t *jd_driver_find(JD_dev_type_t type);
// Tests only: replaces the entry of `type` (any value > 0) with a copy of
// *entry, or restores the built-in one when entry is NULL. Not exported
// from the shared library.
void jd_driver_register_test(JD_dev_type_t type, const JD_driver_entry_t *entry);
