#pragma once
// The transaction object: one per parsed POS request, whatever its action.
// It carries the request, the credentials and card data (encrypted), the
// terminal in use, the payment-server request and answer (upstream.h), the
// reply under construction and the state machines that work on it. Also the
// table of live transactions by b_id, the running count, the reaping of held
// quick-chip transactions, results and receipt keys, and the amounts. The
// direct actions on another transaction belong to the POS layer
// (comm_direct.h).
//
// Event-loop thread only, except the running count (b_txn_running, atomic),
// which the main thread reads through b_up().
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "jstdlib/event.h"
#include "jstdlib/kvs.h"
#include "jstdlib/state.h"
#include "quilvar/encdict.h"
#include "quilvar/upstream.h"
#include "quilvar/vocab.h"

// The POS connection's framing state (pos/comm_std.h), which a transaction
// keeps by pointer: declared here so that the core's headers need no POS one.
typedef struct comm_state comm_state_t;

typedef struct JD_dev JD_dev_t;
typedef struct JD_loaddata JD_loaddata_t;

// Cancel causes (member `canceled`).
enum { B_TXN_RUNNING = 0, B_TXN_CANCELED = 1, B_TXN_TIMEDOUT = 2 };

// Quick-chip stages (member `quickchip`).
enum {
    B_QUICKCHIP_NONE = 0,
    B_QUICKCHIP_STARTED = 1,   // txnstart verified
    B_QUICKCHIP_HELD = 2,      // held at its wait state, answer due
    B_QUICKCHIP_ANSWERED = 3,  // held and answered; waits for txnfinish
    B_QUICKCHIP_FINISHED = 4,  // resumed by txnfinish
};

// Terminal capability bit of the pole display.
constexpr uint64_t B_CAPS_POLE = 0x80000;

// What the payment server made of the authorization (member auth_outcome).
enum b_auth_outcome : int {
    B_AUTH_NONE = 0,
    B_AUTH_DECLINED = 1,
    B_AUTH_APPROVED = 2,
    B_AUTH_NO_ANSWER = 3,    // timed out, or the link failed
    B_AUTH_NONFINANCIAL = 4  // a card the server does not take: its data in clear
};

// Why and how a refused sale may be tried again (member retry_reason). The
// order matters: from B_RETRY_PIN on a retry is wanted, and the last three
// present the card again.
enum b_retry_reason : int {
    B_RETRY_UNDECIDED = 0,
    B_RETRY_NONE = 1,
    B_RETRY_PIN = 2,          // wrong PIN: ask for it again
    B_RETRY_PIN_LAST = 3,     // wrong PIN once more, or on Interac: one last time
    B_RETRY_SEND = 4,         // the server asks for the request again
    B_RETRY_PRESENT_PIN = 5,  // wrong PIN on a chip or encrypted read: read again
    B_RETRY_PRESENT = 6,      // read the card again, a last time
    B_RETRY_FORCE_INSERT = 7  // read again, by chip only
};

// What a terminal needs loaded (members load_need and load_done).
enum : unsigned {
    B_LOAD_NEED_FULL = 0x1,
    B_LOAD_NEED_EMV = 0x2,
    B_LOAD_NEED_MAC = 0x4,
    B_LOAD_NEED_E2E = 0x8,
    B_LOAD_NEED_PARTS = B_LOAD_NEED_EMV | B_LOAD_NEED_MAC | B_LOAD_NEED_E2E
};

// The terminal the transaction works with and what it answered last.
struct b_txn_device {
    J_kvs_t *devinfo = nullptr;   // the terminal's keys, sent with every request
    JD_dev_t *dev = nullptr;      // borrowed from the device pool
    JD_loaddata_t *ld = nullptr;  // owned
    int destroy_dev = 0;
    uint64_t caps = 0;
    std::string device_uid;
    unsigned load_need = 0;
    unsigned load_done = 0;
    int dev_result = 0;
    J_kvs_t *dev_result_dict = nullptr;
    int pole_ok = 0;
    int nochipterm = 0;
    // The terminal let a message it only had to show run out its time: it
    // answers nothing. The transaction ends, no final message is shown and
    // the device object is destroyed, so the next sale opens it afresh.
    int unresponsive = 0;
};

// The reply under construction, and the status a status request reads.
struct b_txn_reply {
    J_kvs_t *result = nullptr;
    J_kvs_t *saved_result = nullptr;
    std::string result_csv;  // a CSV reply, sent as it is
    int errcode = B_ERR_FAILURE;
    int status_code = 0;
    const char *status_text = nullptr;
    int reject_reason = 0;
};

// The card being read, and how reading it has gone so far.
struct b_txn_card {
    b_enc_dict *carddata = nullptr;  // encrypted; a new key with each card entry
    uint32_t cardclass = 0;
    uint32_t req_cardclass = 0;
    unsigned entry = 0;
    int debit_network = 0;
    int emv_flags = 0;
    std::string cardtype;
    int fallback = 0;
    unsigned chip_attempts = 0, cless_attempts = 0, swipe_attempts = 0;
    unsigned disabled_interfaces = 0;
    int force_insert = 0;
    int fallback_denied = 0;
    int missing_data_reads = 0;
    unsigned removecard_prompts = 0;
};

// Where a cancel of the transaction stands.
struct b_txn_cancel {
    int canceled = B_TXN_RUNNING;  // the cause, B_TXN_*
    int cancel_started = 0;        // the canceled flow has begun
    // How far a cancel has got into the flow (b_txn_pass_cancel_on):
    // cancel_told, the flow has been given it (its machine was reset, or a
    // terminal operation of it was canceled); cancel_op, a terminal
    // operation was canceled and its completion has not come yet.
    bool cancel_told = false;
    bool cancel_op = false;
};

struct b_txn {
    uint32_t action = 0;  // b_action bit, set by dispatch
    uint32_t flags = 0;   // b_flags bits, set by verification

    b_txn_upstream upstream;
    b_txn_cancel cancel;

    b_txn_device device;
    b_txn_reply reply;
    b_txn_card card;
    int gui = 0;

    J_state_machine_t *sm = nullptr;
    J_state_machine_t *sm_next = nullptr;
    J_event_cb runner = nullptr;
    uint64_t return_state = 0;

    void *merchinfo = nullptr;  // the merchant record's private copy (see b_txn_merchinfo_ops)
    b_enc_dict *credentials = nullptr;
    J_kvs_t *request = nullptr;

    int auth_outcome = 0;
    int saved_auth_outcome = 0;
    uint32_t flowflags = 0;
    std::string signature;
    std::string ttid;
    const char *reversal_reason = nullptr;
    std::string mac_key, pin_key;  // working keys: wiped on destroy
    int mac_required = 0;
    std::string mac, macdata;
    std::string emv_response;
    // Amount, tip and cashback in hundredths, formatted only where they
    // leave the service. The amount is read from the request's text once it
    // is settled (b_txn_set_amount_text: at creation, by verification, by a
    // finish); tip and cashback are what the terminal's prompts chose.
    std::optional<int64_t> amount, tip, cashback;
    bool amount_bad = false;  // an amount text that is no decimal amount
    int reload_tried = 0;
    int retry_reason = 0;
    int correction = 0;

    std::string b_id;  // empty until entered into the table
    int quickchip = B_QUICKCHIP_NONE;

    comm_state_t *conn = nullptr;  // owned unless keep_conn
    int keep_conn = 0;
};
typedef struct b_txn b_txn_t;

// What the transaction layer needs from the device pool and the merchant
// record, which live elsewhere. Each hook may be left empty; the calls that
// need it then act as if there were nothing to do.
struct b_txn_device_ops {
    // Reap time (seconds since 1970, 0 none) of the terminal with this uid.
    int64_t (*get_reap_time)(const char *uid);
    void (*clear_reap_time)(const char *uid);
    // Clears the in-use mark (and the reap time) of the terminal with this
    // uid when the transaction b_id owns it.
    void (*release)(const char *uid, const char *b_id);
    // Releases the user interface mark held by this transaction.
    void (*release_gui)(b_txn_t *txn);
    // Drops the terminal's callbacks into a transaction that is going, so an
    // operation still under way cannot report into freed memory.
    void (*drop_callbacks)(JD_dev_t *dev);
};
void b_txn_set_device_ops(const b_txn_device_ops *ops);

struct b_txn_merchinfo_ops {
    void (*destroy)(void *merchinfo);
    // Receipt fields (merch_name, merch_addr1..3, merch_phone, merch_email,
    // merch_url) merged into result.
    void (*merge_receipt_fields)(const void *merchinfo, J_kvs_t *result);
    // Merchant id and processor for a card type (empty: the defaults); "" when none.
    std::string (*merch_id)(const void *merchinfo, const char *cardtype);
    std::string (*merch_proc)(const void *merchinfo, const char *cardtype);
    // The merchant's industry bits (4 and 2 mean card not present).
    unsigned (*industry)(const void *merchinfo);
    // Whether the merchant takes contact chip cards.
    bool (*contact_emv)(const void *merchinfo);
};
void b_txn_set_merchinfo_ops(const b_txn_merchinfo_ops *ops);

// Called when a payment-server request's timer runs out; set by the
// payment-server link. Gets the transaction.
extern void (*b_txn_upstream_timeout_cb)(b_txn_t *txn);
// The transaction's payment-server request timer, made at the first call;
// none without an event loop.
J_event_timer_t *b_txn_upstream_timer(b_txn_t *txn);

// A random number for ids (b_groupid, made-up b_ids); not for secrets.
uint64_t b_txn_random_u64(void);
// A key of the transaction's request, or none.
const char *b_txn_req_get(const b_txn_t *txn, const char *key);

// Table of live transactions.
void b_txn_init(void);
void b_txn_deinit(void);
// None when the encrypted dictionaries could not be made (no random key).
b_txn_t *b_txn_create(const J_kvs_t *request, comm_state_t *conn);
// The same, taking over request (none: an empty one) instead of copying it;
// it is gone whatever the outcome.
b_txn_t *b_txn_create_taking(J_kvs_t *request, comm_state_t *conn);
void b_txn_destroy(b_txn_t *txn);
// 1 added; 0 for an empty id, no transaction or an id already present (any case).
int b_txn_uid_add(const char *b_id, b_txn_t *txn);
void b_txn_uid_remove(const char *b_id);
b_txn_t *b_txn_uid_find(const char *b_id);
size_t b_txn_uid_count(void);

// Requests the POS layer parked during a configuration change wait rather
// than work, so the wait for the last one at work leaves them out. The POS
// layer hands its list over as it parks the first; until then none are.
struct b_txn_parked_ops {
    size_t (*count)(void);
    // Queues the runner of every parked transaction, newest first.
    void (*resume)(void);
};
void b_txn_set_parked_ops(const b_txn_parked_ops *ops);
size_t b_txn_parked_cnt(void);
void b_txn_parked_resume(void);
// Trigger callback of the configuration-change and shutdown waits: queues the
// runner of the transaction it was given.
void sm_zerocount_runner(J_event_t *loop, int type, J_io_t *io, void *data);

// The flows that end a transaction's work: the canceled flow of a payment and
// the end of a terminal session. Supplied by the flows; while none is set a
// canceled payment and a session end go straight to the reply.
extern J_state_machine_t *(*b_create_state_machine_canceled_fn)(void);
extern J_state_machine_t *(*b_create_state_machine_device_done_fn)(void);
// The reversal of an approval (it reverses nothing else), for a payment whose
// reply could not be delivered after its terminal session ended.
extern J_state_machine_t *(*b_create_state_machine_reversal_fn)(void);
// These together, as the start-up gives them from the flows (none: all
// empty).
struct b_txn_flow_ops {
    J_state_machine_t *(*canceled)(void);
    J_state_machine_t *(*device_done)(void);
    J_state_machine_t *(*reversal)(void);
};
void b_txn_set_flow_ops(const b_txn_flow_ops *ops);

// How a transaction frees the POS connection state it owns (member conn),
// which is the POS layer's: given by that layer. Without it the state is
// left to whoever made it.
struct b_txn_conn_ops {
    void (*destroy)(comm_state_t *conn);
};
void b_txn_set_conn_ops(const b_txn_conn_ops *ops);
// Whether the device log is being collected for the reply (the reply then
// waits for the session end); set by the device pool.
extern bool (*b_devices_log_pending_fn)(const b_txn_t *txn);

// Running count: transaction objects that exist.
void b_txn_running_add(void);
void b_txn_running_dec(void);
bool b_txn_running_have(void);
long b_txn_running_cnt(void);

// Cancel with cause 1 (cancel) or 2 (timeout); a second cancel does nothing.
void b_txn_set_txn_canceled(b_txn_t *txn, int cause);
// Hands a cancel to the flow of a canceled transaction whose cancel flow has
// not begun; the runner calls it each time the flow waits. A terminal
// operation under way is canceled (once; its completion then reports
// CANCEL), so one the flow starts after the cancel is ended as it starts.
// With no operation under way, the machine is reset (its cleanups run) unless
// the flow has been told already: a flow that took the canceled operation's
// answer may finish what it does without the terminal. An operation that has
// ended but whose completion is still on its way cannot be canceled; the
// completion queues the runner, and the cancel goes on from there.
void b_txn_pass_cancel_on(b_txn_t *txn);
// Cancels held txnstart transactions whose terminal's reap time has come
// (every one with force).
void b_txn_reap(int force);
// Queues the transaction's runner on the service loop (nothing without one).
// A runner already queued is dropped first, and with it any other task queued
// with the transaction as its data: flows that queue work of their own for a
// transaction must give it some other data pointer.
void b_txn_queue_runner(b_txn_t *txn);

// Results. The verbiage of format's text (cut to 1023 bytes) into dict;
// nothing without a format.
void b_reply_set_verbiage_v(J_kvs_t *dict, const char *format, va_list ap);
// The reply of a refusal without a transaction: b_errorcode, code DENY and
// the verbiage. The caller destroys it.
J_kvs_t *b_reply_error_v(int code, const char *format, va_list ap);
void b_txn_set_result(b_txn_t *txn, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void b_txn_set_result_dict(b_txn_t *txn, int code, const J_kvs_t *dict);
void b_txn_set_result_cvs(b_txn_t *txn, int code, const char *text);

// Receipt keys.
void b_txn_update_rcpt_data(b_txn_t *txn);
void b_txn_update_rcpt_data_kv(b_txn_t *txn, const char *key);
void b_txn_add_receipt_data(b_txn_t *txn);

// Resets for the flows.
void b_txn_start_cardentry(b_txn_t *txn);
void b_txn_restart_mid(b_txn_t *txn);
void b_txn_restart_start(b_txn_t *txn);

// Amounts. Takes an amount text as the transaction's amount: none when it
// is missing or empty, bad when it is no decimal amount ("12", "12.3",
// " 12.34 " are). Whoever changes the request's amount calls it.
void b_txn_set_amount_text(b_txn_t *txn, const char *text);
// The sum of amount, tip and cashback in hundredths; 0 without an amount, -1
// when the amount is not a decimal amount or the sum is negative or does
// not fit.
int64_t b_txn_calc_amount_num(const b_txn_t *txn);
// 1 with the sum as "units.hh" in buffer; 0 (buffer empty) without an amount
// or when it cannot be computed (see b_txn_amount_error).
int b_txn_calc_amount(const b_txn_t *txn, char *buffer, size_t size);
// 1 when amount, tip or cashback is present but no usable amount, so callers
// can refuse it with INVALID_PARAM instead of treating it as absent.
int b_txn_amount_error(const b_txn_t *txn);
bool b_txn_amount_allowed(const b_txn_t *txn);
bool b_txn_amount_required(const b_txn_t *txn);
bool b_txn_iscnp(const b_txn_t *txn);

// The card's account number from the card data (chip track 2, track 1 or 2,
// keyed or encrypted account, masked data field), or none. The caller frees
// it with b_enc_dict_free_value, which wipes it.
char *b_txn_get_account(const b_txn_t *txn);
// The account for a reply: all but the last 4 characters X (the first 6 also
// stay with quilvar/returnbin, and then an account of 10 or fewer stays
// whole). None without an account; free as above.
char *b_txn_get_account_masked(const b_txn_t *txn);
// Card interfaces to offer: bits 1 swipe, 2 chip, 4 contactless.
unsigned b_get_entrymodes(const b_txn_t *txn);
// The device library's transaction type for the request's action kind.
int b_get_trantype(const b_txn_t *txn);
// b_inputtype: 1 phonenum, 2 invoicenum, 3 zip, else 0.
int b_get_inputtype(const b_txn_t *txn);

// Vocabulary read from a transaction.
void b_status_update(b_txn_t *txn, int status, const char *text);
// The card type text for the reply, or empty.
std::string b_cardtype_str(const b_txn_t *txn);
int b_get_display_language(const b_txn_t *txn);
const char *b_get_display_message(const b_txn_t *txn, uint64_t prompt_id);
bool b_is_cancelable(const b_txn_t *txn);
bool b_delayed_response(const b_txn_t *txn);
uint32_t b_parse_serial_flags(void);
uint32_t b_parse_gui_mode(void);

// Payment-server action kind of an action name (1 sale, 2 refund, ...),
// supplied by the payment-server link; while it is not set every action
// counts as kind 0 (other).
extern int (*b_txn_pellox_action_kind)(const char *action);

// For the configuration-change and shutdown flows: set while a change is
// under way, the triggers that wake the waiting flow.
extern int modify_pending;
// Set once a shutdown has been accepted; never cleared. From then on every
// request that needs credentials is refused.
extern int shutdown_pending;
extern J_event_trigger_t *signal_modify;
extern J_event_trigger_t *signal_shutdown;
