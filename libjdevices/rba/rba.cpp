// The RBA driver's face towards the device library: the create function
// and the slot table, every slot (the entries that start a machine and
// those that answer without one: capabilities, device information, levels
// of approval, the pole display), the model and version rules every RBA
// flow consults, the per-operation state and its clears, and the driver's
// entry rules for the core's gate.
//
// A slot whose machine is not built in stays empty, which the engine
// answers with FUNCNOTSUPPORTED.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jdevices/jd_kvs.h"
#include "jstdlib/text.h"
#include "rba/rba_flows.h"
#include "rba/rba_internal.h"

namespace {

// --- model table ----------------------------------------------------------------

struct ModelRow {
    const char *name;  // compared without regard to case
    bool prefix;       // the name's first characters only
    // One JD_RBA_MODEL_ value per row. Two rows may share it (imp657 and ismp4, imp352 and ismp);
    // model_row() then finds the first of them, so rows with the same bit must keep the same
    // buttons and pole values.
    uint32_t bit;
    int buttons;
    // Depends on the model alone. JD_rba_model_caps() applies the version limit separately.
    bool pole;
};

// In this order, the first match winning: "ismp4" is an iMP657 and must be
// looked at before the "ismp" prefix that makes every other iSMP an iMP352.
const ModelRow kModels[] = {
    {"ipp320", false, JD_RBA_MODEL_IPP320, 4, false},
    {"ipp350", false, JD_RBA_MODEL_IPP350, 4, true},
    {"isc250", false, JD_RBA_MODEL_ISC250, 5, true},
    {"isc350", false, JD_RBA_MODEL_ISC350, 5, true},
    {"isc480", false, JD_RBA_MODEL_ISC480, 5, true},
    {"isc480a", false, JD_RBA_MODEL_ISC480A, 5, true},
    {"imp350", false, JD_RBA_MODEL_IMP350, 4, false},
    {"imp657", false, JD_RBA_MODEL_IMP657, 4, true},
    {"ismp4", false, JD_RBA_MODEL_IMP657, 4, true},
    {"imp352", false, JD_RBA_MODEL_IMP352, 4, false},
    {"ismp", true, JD_RBA_MODEL_IMP352, 4, false},
    {"icm122", false, JD_RBA_MODEL_ICM122, 4, false},
    {"iup250", false, JD_RBA_MODEL_IUP250, 2, false},
    {"iwl250", false, JD_RBA_MODEL_IWL250, 4, true},
    {"iuc285", false, JD_RBA_MODEL_IUC285, 2, false},
};

// Compares for equality, not by mask, so 0 or a combination of several model bits finds no row and
// gives nullptr.
const ModelRow *model_row(uint32_t bit) {
    for (const ModelRow &m : kModels)
        if (m.bit == bit)
            return &m;
    return nullptr;
}

// These four models share one capability set. JD_rba_model_caps() may test them with a mask
// because it has already refused values that are not a single known model.
constexpr uint32_t kIscModels =
    JD_RBA_MODEL_ISC250 | JD_RBA_MODEL_ISC350 | JD_RBA_MODEL_ISC480 | JD_RBA_MODEL_ISC480A;

// Versions whose decimal text begins with one of these fail transactions:
// every 10.x to 13.x, and exactly 15.1.2, 17.0.2 and 19.0.2.
const char *const kBlacklistVersions[] = {"10", "11", "12", "13", "150102", "170002", "190002"};

// In the packed form of JD_rba_version_from_text(): major, minor and patch with two digits each,
// so 190000 is 19.0.0.
constexpr uint32_t kPoleVersion = 190000;  // the pole line works from here on

// --- state keys -------------------------------------------------------------------

const uint64_t kPartialKeys[] = {
    JD_RBA_KEY_RESET_ACKED,   JD_RBA_KEY_SETTINGS_ASKED, JD_RBA_KEY_CARD_LANGUAGE,
    JD_RBA_KEY_AMOUNT,        JD_RBA_KEY_INTERFACES,     JD_RBA_KEY_IS_DEBIT,
    JD_RBA_KEY_AUTH_TLV,      JD_RBA_KEY_NO_HOST,        JD_RBA_KEY_CARD_REQUEST,
    JD_RBA_KEY_POLE_VARIABLE, JD_RBA_KEY_KEYED_VERIFY,   JD_RBA_KEY_PIN_ACCOUNT,
    JD_RBA_KEY_PIN_TYPE,      JD_RBA_KEY_INPUT_TYPE,     JD_RBA_KEY_CARD_CLASSES,
    JD_RBA_KEY_AMOUNTS,       JD_RBA_KEY_SELECT_TYPE,    JD_RBA_KEY_OTHER_AMOUNT,
    JD_RBA_KEY_FORM_INDEX,    JD_RBA_KEY_FORMS_LEFT,     JD_RBA_KEY_BLOCK_SEQ,
    JD_RBA_KEY_BLOCK_DATA,    JD_RBA_KEY_SIG_BLOCKS,     JD_RBA_KEY_SIG_NEXT,
    JD_RBA_KEY_SIG_DATA,      JD_RBA_KEY_E2E_PACKAGE,    JD_RBA_KEY_FORCE,
    JD_RBA_KEY_TEXT,          JD_RBA_KEY_UPLOAD_NAME,    JD_RBA_KEY_UPLOAD_OGZ,
    JD_RBA_KEY_RESET_SENT,
};
// What a partial clear leaves in place: a continue or complete still finds the transaction type
// and the open EMV state that the payment's first step left behind.
const uint64_t kFullOnlyKeys[] = {JD_RBA_KEY_TRANTYPE, JD_RBA_KEY_EMV_CLESS, JD_RBA_KEY_IN_EMV,
                                  JD_RBA_KEY_ICC_TLV};
// Neither level of JD_rba_clear_state() touches these. They go when an entry carries
// JD_RBA_ENTRY_CLEAR_PERSIST, as the two open entries do, so the zero-amount mark set at payment
// start is still readable at the continue step.
const uint64_t kPersistKeys[] = {JD_RBA_KEY_POLE_AMOUNT_SHOWN, JD_RBA_KEY_AMOUNT_ZERO};

// --- levels of approval -------------------------------------------------------------

const char kLoaHeader[] = "id,termtype,termcaps,addltermcaps,pinbypass\n";
// Comma-separated rows in the column order of kLoaHeader. Each row ends with its own line break,
// so blocks can be appended to one another without a separator.
const char kLoa467[] =
    "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n"
    "6C,22,E008C8,F000F0A001,no\n11C,22,E028C8,F000F0A001,no\n";
// The rows for kernel 526 that are given for every model; kLoa526NotUc285 follows them on models
// other than the iUC285.
const char kLoa526[] =
    "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n";
const char kLoa526NotUc285[] = "1C,22,E0F8C8,F000F0A001,yes\n11C,25,60D8C8,6000F05001,no\n";

// Variable of the terminal that holds the free pole text.
constexpr unsigned kPoleTextVariable = 104;

// Characters the display line takes.
constexpr size_t kDisplayMax = 24;
// The tip and cashback entry keeps this many of the caller's amounts.
constexpr size_t kMaxAmounts = 6;
// How long a payment waits for the card when the caller names no limit.
constexpr uint64_t kDefaultCardTimeout = 150000;
// The authorization answer a payment without a host gives the card.
const char kNoHostAnswer[] = "8A025A33";

// --- entry rules ------------------------------------------------------------------

constexpr unsigned kOpenRules = JD_RBA_ENTRY_CLEAR_FULL | JD_RBA_ENTRY_CLEAR_PERSIST;
// Set-up of an idle terminal: never in the middle of an EMV transaction.
constexpr unsigned kSetupRules = JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL;
// Cardholder prompts, loads and printing.
constexpr unsigned kOutsideEmvRules =
    JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL;
// No EMV condition here: a new payment may be started whatever the EMV state, and the full clear
// keeps it from inheriting the transaction type or EMV marks of the one before.
constexpr unsigned kPaymentRules = JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_CLEAR_FULL;
// The steps of the terminal's open EMV transaction.
constexpr unsigned kInEmvRules =
    JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV | JD_RBA_ENTRY_CLEAR_PARTIAL;

// Gives J_kvs_destroy() the void pointer signature that insert_obj() takes for an object's release
// function.
void kvs_free(void *p) {
    J_kvs_destroy((J_kvs_t *)p);
}

// --- slots ------------------------------------------------------------------------

int slot_info(JD_dev_t *dev) {
    // A device without RBA data is still passed on, with a null dictionary, so the answer for that
    // case is left to JD_dev_answer_info().
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return JD_dev_answer_info(dev, rd ? rd->info : nullptr);
}

// Works without a machine. The return value says whether the request was taken; the outcome itself
// goes into the device's result, so an unsupported kernel also returns JD_RESULT_SUCCESS here,
// with DEVICE_UNSUPPORTED stored as the result.
int slot_loas(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if (!rd)
        return JD_RESULT_INVALIDUSE;
    const char *kern = J_kvs_get(rd->info, "device_kernver");
    // A missing kernel version becomes 0, which matches neither table and ends in the unsupported
    // branch. Reading stops at the first character that is not a digit, so a text such as "467b"
    // would count as 467.
    unsigned long kernel = kern ? strtoul(kern, nullptr, 10) : 0;
    std::string loa;
    if (kernel == 467) {
        loa = std::string(kLoaHeader) + kLoa467;
    } else if (kernel == 526) {
        loa = std::string(kLoaHeader) + kLoa526;
        // For kernel 526 an iUC285 gets three rows below the header, and any other model gets
        // five.
        if (rd->model != JD_RBA_MODEL_IUC285)
            loa += kLoa526NotUc285;
    } else {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return JD_RESULT_SUCCESS;
    }
    dev->result = JD_RESULT_SUCCESS;
    rba::kvs_set(dev, "loa", loa.c_str());
    return JD_RESULT_SUCCESS;
}

// The loop's half of the pole update: it takes the newest text, and the
// message goes straight to the framed link, outside any machine; no answer
// is awaited.
void update_pole_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    JD_dev_t *dev = (JD_dev_t *)data;
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if (!rd)
        return;
    std::string text;
    {
        // Text and flag change under one lock, so no update is lost: one stored before this point
        // is the text taken here, and one stored afterwards finds pole_queued false and queues a
        // task of its own. The lock is released before anything is sent.
        std::lock_guard<std::mutex> lock(rd->pole_mutex);
        text.swap(rd->pole_text);
        rd->pole_queued = false;
    }
    // The text has already been taken out of the shared record, so it is dropped here and not
    // shown at a later open.
    if (!dev->io || !dev->open) {
        JD_dev_log(dev, JD_LOG_INFO, "Pole display not updated: device is not open");
        return;
    }
    // A cardholder watching the pole display is not cut off by the card
    // request's time limit.
    if (dev->params->get_bool(JD_RBA_KEY_CARD_REQUEST) && dev->timeout_timer &&
        J_event_timer_get_status(dev->timeout_timer) == J_TIMER_RUNNING)
        J_event_timer_reset(dev->timeout_timer, 0);
    // An empty text, which is also what a NULL from the caller became, is sent as a message of its
    // own instead of an empty value for the text variable.
    if (text.empty()) {
        JD_rba_send(dev, "15.8");
    } else {
        char head[32];
        // The variable number is padded to six digits: 104 gives "28.90000104", and the text
        // follows directly, as in "28.90000104TOTAL 5.00". The head is 11 characters long and fits
        // the buffer with room to spare.
        snprintf(head, sizeof head, "28.90%06u", kPoleTextVariable);
        JD_rba_send(dev, head + text);
    }
}

// Called on any thread: only the text is handed over, under the lock; the
// loop's task does the rest.
int slot_update_pole(JD_dev_t *dev, const char *text) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if (!rd)
        return JD_RESULT_INVALIDUSE;
    // Models without a pole display are turned away before the text is looked at, with the code
    // that jd_ops.h promises for them.
    if (!JD_rba_can_pole(dev))
        return JD_RESULT_FUNCNOTSUPPORTED;
    size_t len = text ? strlen(text) : 0;
    // The check comes before the lock, so a refused text leaves an earlier one that still waits
    // for the loop unchanged.
    int rc = JD_rba_check_text(dev, "pole display text", text, len, JD_RBA_TEXT_FIELD);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    std::lock_guard<std::mutex> lock(rd->pole_mutex);
    // Replaces a text not yet sent: the display is meant to show the newest state, not every step
    // on the way.
    rd->pole_text.assign(text ? text : "");
    // The task already waiting will pick up the text just stored. Three quick updates thus cost
    // one task and one message, carrying the third text.
    if (rd->pole_queued)
        return JD_RESULT_SUCCESS;
    // On failure pole_queued stays false, so the next call tries to queue again and is not left
    // relying on a task that does not exist.
    if (!dev->loop || J_event_queue_task(dev->loop, update_pole_cb, dev) != 0)
        return JD_RESULT_GENERICFAIL;
    // Set while the lock is still held. The loop's task needs the same lock to reset the flag, so
    // it cannot run in between and have its reset overwritten.
    rd->pole_queued = true;
    return JD_RESULT_SUCCESS;
}

int slot_setup_io(JD_dev_t *dev, J_io_t *io) {
    // HID is the one connection kind with set-up of its own here; the others answer 1 without
    // touching the connection.
    if (dev->conn == JD_CONN_HID)
        return JD_rba_setup_io_hid(io);
    return 1;
}

// Carries neither a version nor an EMV condition, so a terminal that may not run transactions can
// still be asked for a sign of life. The full clear also drops the mark of an open EMV
// transaction.
int slot_heartbeat(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_rba_flow_heartbeat);
}

void slot_op_done(JD_dev_t *dev, int reason) {
    // A finished payment operation keeps its transaction type and EMV keys
    // for the continue and complete operations that follow.
    JD_rba_clear_state(dev, reason != JD_OPDONE_COMPLETED);
}

// The info dictionary belongs to the driver record and has to go first, while the record can still
// be read. Resetting driver_data makes a second call return early.
void slot_destroy(JD_dev_t *dev) {
    JD_rba_data_t *rd = (JD_rba_data_t *)dev->driver_data;
    if (!rd)
        return;
    J_kvs_destroy(rd->info);
    delete rd;
    dev->driver_data = nullptr;
}

// Does not check dev->params itself; both clear functions do so before they call it.
void remove_keys(JD_dev_t *dev, const uint64_t *keys, size_t n) {
    for (size_t i = 0; i < n; i++) dev->params->remove(keys[i]);
}

// The gate hands back the bits that JD_rba_entry() put into the rules' need field. Entries without
// JD_RBA_ENTRY_MAY_RUN pass here on any version, which lets a terminal with a barred version still
// be opened, closed or rebooted.
int gate_ready(JD_dev_t *dev, unsigned need) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if ((need & JD_RBA_ENTRY_MAY_RUN) && !rd->can_run_trans)
        return JD_RESULT_VERSIONNOTSUPPORTED;
    return JD_RESULT_SUCCESS;
}

// --- open, close, set-up ------------------------------------------------------------

int slot_open(JD_dev_t *dev) {
    // The persistent keys are cleared as well, so a fresh open does not carry over the zero-amount
    // mark or the pole state of an earlier session.
    return JD_rba_entry(dev, kOpenRules, JD_rba_flow_open);
}

int slot_open_ipclient(JD_dev_t *dev) {
    return JD_rba_entry(dev, kOpenRules, JD_rba_flow_open_ipclient);
}

// Unlike the two other open entries it leaves the persistent keys alone; the rest of the
// per-operation state is cleared in full.
int slot_open_reboot(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_rba_flow_open_reboot);
}

// Closing, rebooting and removing the card share these rules: accepted with or without an open EMV
// transaction, and clearing its mark, so that the operations which require one are no longer
// admitted by old state.
int slot_close(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_rba_flow_close);
}

int slot_reboot(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_rba_flow_reboot);
}

int slot_remove_card(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_rba_flow_remove_card);
}

// Takes no language argument: the library has set the device's current language before it calls
// the driver.
int slot_set_language(JD_dev_t *dev) {
    return JD_rba_entry(dev, kSetupRules, JD_rba_flow_set_lang);
}

int slot_set_datetime(JD_dev_t *dev, int64_t now) {
    // The store step puts the arguments into dev->params, where the machine's later steps can read
    // them after this call has returned. The other slots with arguments hand them over in the same
    // way.
    return JD_rba_entry(dev, kSetupRules, JD_rba_flow_set_datetime, [now](JD_dev_t *d) {
        d->params->insert_int(JD_RBA_KEY_DATETIME, now);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len,
                     const char *device_file) {
    // The lambda holds bare pointers to the caller's data, so the preparation has to take what it
    // needs while this call is running. Its result code becomes the answer of the store step.
    return JD_rba_entry(dev, kSetupRules, JD_rba_flow_upload_file, [=](JD_dev_t *d) {
        return JD_rba_prepare_file_upload_data(d, data, len, device_file);
    });
}

int slot_display_string(JD_dev_t *dev, const char *text) {
    // Cut first and checked afterwards: of a text of 30 characters the first 24 are kept, and a
    // control byte behind them does not cause a refusal.
    std::string shown = text ? std::string(text).substr(0, kDisplayMax) : "";
    // Skipped for a device without RBA data, which is left to the entry below to answer.
    if (JD_dev_rba_data(dev) && JD_rba_check_text(dev, "display text", shown.data(), shown.size(),
                                                  JD_RBA_TEXT_FIELD) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    // NULL and "" both mean a blank screen, which is a flow of its own and needs no stored text.
    if (shown.empty())
        return JD_rba_entry(dev, kSetupRules, JD_rba_flow_clear_screen);
    return JD_rba_entry(dev, kSetupRules, JD_rba_flow_display_string, [&](JD_dev_t *d) {
        d->params->insert_str(JD_RBA_KEY_TEXT, shown.c_str());
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_get_loadid(JD_dev_t *dev) {
    // With the version condition added, this comes to the same set of rules as kOutsideEmvRules.
    return JD_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | kSetupRules, JD_rba_flow_get_loadid);
}

// --- payment -------------------------------------------------------------------------

int slot_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                       int64_t timeout_ms) {
    return JD_rba_entry(dev, kPaymentRules, JD_rba_flow_payment_start, [&](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
        d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
        d->params->insert_uint(JD_RBA_KEY_INTERFACES, interfaces);
        // The card timeout is in none of the clear lists, so an earlier payment's value would
        // still be stored next to the new one. Inserting does not replace: the amount selection
        // below builds its list by inserting repeatedly under one key.
        d->params->remove(JD_RBA_KEY_CARD_TIMEOUT);
        // A negative limit, such as the -1 of the non-financial swipe, becomes 150000 ms, that is
        // two and a half minutes. Zero is not negative and is stored as 0.
        d->params->insert_uint(JD_RBA_KEY_CARD_TIMEOUT,
                               timeout_ms < 0 ? kDefaultCardTimeout : (uint64_t)timeout_ms);
        // Kept beyond the end of this operation for slot_payment_continue(), which chooses its
        // flow by it. It is written for nonzero amounts too, so that a mark from an earlier
        // payment does not linger.
        rba::set_bool(d, JD_RBA_KEY_AMOUNT_ZERO, amount == 0);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_nonfinancial_swipe(JD_dev_t *dev) {
    // An ordinary payment start restricted to the magnetic stripe, with amount 0 and the default
    // card timeout. It therefore shares that slot's rules and stored keys.
    return slot_payment_start(dev, JD_TRANTYPE_NONFINANCIAL, 0, JD_INTERFACE_MSR, -1);
}

int slot_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    return JD_rba_entry(dev, kPaymentRules, JD_rba_flow_payment_begin, [&](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
        d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
        d->params->insert_uint(JD_RBA_KEY_INTERFACES, interfaces);
        // Whether the card is used as debit is given by the caller at the continue step, which
        // stores the value anew.
        d->params->insert_bool(JD_RBA_KEY_IS_DEBIT, false);
        return (int)JD_RESULT_SUCCESS;
    });
}

// Clears nothing, so the flow still finds the state of the transaction it is to end. Without an
// open EMV transaction there is nothing to cancel, hence the IN_EMV condition.
int slot_payment_start_cancel(JD_dev_t *dev) {
    return JD_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV,
                        JD_rba_flow_emv_start_cancel);
}

int slot_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    // Read before the entry, because the flow is one of the entry's arguments. That is also why
    // device and params are tested here: the gate has not looked at them yet.
    bool zero = dev && dev->params && dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO);
    // A payment started with amount 0 takes the quick-remove flow and gets the no-host answer at
    // once; any other goes on to the regular continue flow. The choice follows the amount at the
    // start, not the one passed here.
    return JD_rba_entry(dev, kInEmvRules,
                        zero ? JD_rba_flow_payment_quickremove : JD_rba_flow_payment_continue,
                        [&](JD_dev_t *d) {
                            // The partial clear of this entry covers the amount and the debit
                            // mark, so both are stored again. The transaction type is outside that
                            // clear and stays as the start left it.
                            d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
                            d->params->insert_bool(JD_RBA_KEY_IS_DEBIT, isdebit != 0);
                            if (zero)
                                d->params->insert_str(JD_RBA_KEY_AUTH_TLV, kNoHostAnswer);
                            return (int)JD_RESULT_SUCCESS;
                        });
}

int slot_payment_complete(JD_dev_t *dev, const char *icc_hex, int no_host) {
    return JD_rba_entry(dev, kInEmvRules, JD_rba_flow_payment_complete, [&](JD_dev_t *d) {
        // NULL and an empty text both fall back to the fixed answer, so the flow has an
        // authorization text in either case. Whether the host was reached is kept apart, in the
        // next key.
        d->params->insert_str(JD_RBA_KEY_AUTH_TLV, icc_hex && *icc_hex ? icc_hex : kNoHostAnswer);
        d->params->insert_bool(JD_RBA_KEY_NO_HOST, no_host != 0);
        return (int)JD_RESULT_SUCCESS;
    });
}

// The checks are JD_keyedverify_t bits stored as one number: 3 asks for expiry date and CVV, 7 for
// the ZIP code as well.
int slot_keyed(JD_dev_t *dev, int trantype, uint64_t amount, unsigned checks) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_payment_keyed, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
        d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
        d->params->insert_uint(JD_RBA_KEY_KEYED_VERIFY, checks);
        return (int)JD_RESULT_SUCCESS;
    });
}

// --- cardholder prompts ----------------------------------------------------------------

int slot_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type) {
    size_t len = account ? strlen(account) : 0;
    // The account is sent to the terminal as a field, so it has to pass the same text check as a
    // display line before it is stored. Without RBA data the entry below gives the answer.
    if (JD_dev_rba_data(dev) &&
        JD_rba_check_text(dev, "PIN account", account, len, JD_RBA_TEXT_FIELD) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_pin, [&](JD_dev_t *d) {
        // Without an account the key stays absent instead of holding an empty text.
        if (account)
            d->params->insert_str(JD_RBA_KEY_PIN_ACCOUNT, account);
        d->params->insert_uint(JD_RBA_KEY_PIN_TYPE, (uint64_t)type);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_signature(JD_dev_t *dev) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_signature);
}

int slot_cardclass(JD_dev_t *dev, unsigned classes) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_cardclass, [=](JD_dev_t *d) {
        // Stored as one mask of JD_cardclass_t bits, so 3 offers credit and debit.
        d->params->insert_uint(JD_RBA_KEY_CARD_CLASSES, classes);
        return (int)JD_RESULT_SUCCESS;
    });
}

// The prompt goes into a form field: a control byte in it could end the
// field or the frame, so such a prompt is refused before anything runs.
int slot_confirm(JD_dev_t *dev, const char *text) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_confirm, [=](JD_dev_t *d) {
        size_t len = text ? strlen(text) : 0;
        // An empty prompt is refused with INVALIDUSE, unlike in slot_display_string(), where it
        // clears the screen: a confirmation needs something to confirm.
        if (len == 0 || JD_rba_check_text(d, "confirmation prompt", text, len, JD_RBA_TEXT_FIELD) !=
                            JD_RESULT_SUCCESS)
            return (int)JD_RESULT_INVALIDUSE;
        d->params->insert_str(JD_RBA_KEY_TEXT, text);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_input(JD_dev_t *dev, JD_inputtype_t type) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_input, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_INPUT_TYPE, (uint64_t)type);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                       const uint64_t *list, size_t count, int other) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_select_amount, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_RBA_KEY_SELECT_TYPE, (uint64_t)seltype);
        d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
        d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
        // Repeated inserts under one key build a list in the caller's order. The entry's full
        // clear covers this key, so the list starts empty. Of eight amounts the first six are
        // kept, and a null list adds none whatever count says.
        for (size_t i = 0; list && i < count && i < kMaxAmounts; i++)
            d->params->insert_uint(JD_RBA_KEY_AMOUNTS, list[i]);
        d->params->insert_bool(JD_RBA_KEY_OTHER_AMOUNT, other != 0);
        return (int)JD_RESULT_SUCCESS;
    });
}

// --- load, print, key package ------------------------------------------------------------

int slot_load(JD_dev_t *dev, int full) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_load, [full](JD_dev_t *d) {
        // The key is inserted for a full load and otherwise stays absent; an earlier operation's
        // mark is covered by the entry's clear.
        if (full)
            d->params->insert_bool(JD_RBA_KEY_FORCE, true);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_print(JD_dev_t *dev, const unsigned char *data, size_t len) {
    // Preparation happens in the store step, so data that cannot be prepared is answered with a
    // result code of its own.
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_print,
                        [=](JD_dev_t *d) { return JD_rba_prepare_print_data(d, data, len); });
}

int slot_e2e_load(JD_dev_t *dev, const char *package, int reload) {
    return JD_rba_entry(dev, kOutsideEmvRules, JD_rba_flow_e2e_load, [=](JD_dev_t *d) {
        // A missing package gives GENERICFAIL here, not the INVALIDUSE used for an empty
        // confirmation prompt.
        if (!package || !*package)
            return (int)JD_RESULT_GENERICFAIL;
        // The parsed dictionary passes into dev->params together with kvs_free, its release
        // function. The key is in the partial list, so the package does not outlast the
        // operation's state.
        d->params->insert_obj(JD_RBA_KEY_E2E_PACKAGE, JD_parse_key_package(package), kvs_free);
        if (reload)
            d->params->insert_bool(JD_RBA_KEY_FORCE, true);
        return (int)JD_RESULT_SUCCESS;
    });
}

}  // namespace

// The extern is needed for other sources to link to the name: a const object at namespace scope
// would otherwise be local to this one in C++.
extern "C" const char JD_rba_dev_filename_idlescreen[] = "KWAD.K3Z";

// Nothing is pending between operations: an answer that came after its
// operation ended is not this operation's (the entries that carry on an
// open EMV transaction keep it).
const JD_gate_t jd_rba_gate = {.type = JD_DEV_TYPE_INGENICO_RBA,
                               .tag = "RBA",
                               .ready = gate_ready,
                               .in_emv = JD_rba_in_emv,
                               .clear = JD_rba_clear_state,
                               .drop_stale = JD_rba_drop_received};

// --- create -------------------------------------------------------------------------

int JD_dev_create_rba(JD_dev_t *dev) {
    // Answers 0 without a device and 1 once the driver is attached. The record and its dictionary
    // created here are released by slot_destroy().
    if (!dev)
        return 0;
    JD_rba_data_t *rd = new JD_rba_data_t();
    rd->info = J_kvs_create(0);
    dev->driver_data = rd;
    dev->gate = &jd_rba_gate;
    JD_rba_set_traffic_rules(dev);

    // Has to come before the assignments: it empties every slot, so an operation not named below
    // is recognizably absent and does not keep an old pointer.
    dev->ops = {};
    dev->ops.caps = JD_rba_caps;
    dev->ops.set_language = slot_set_language;
    dev->ops.open = slot_open;
    dev->ops.open_ipclient = slot_open_ipclient;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.heartbeat = slot_heartbeat;
    dev->ops.close = slot_close;
    dev->ops.reboot = slot_reboot;
    dev->ops.display_string = slot_display_string;
    dev->ops.upload_file = slot_upload_file;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.get_loadidentifier = slot_get_loadid;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.payment_begin = slot_payment_begin;
    dev->ops.payment_start = slot_payment_start;
    dev->ops.payment_start_cancel = slot_payment_start_cancel;
    dev->ops.payment_continue = slot_payment_continue;
    dev->ops.payment_complete = slot_payment_complete;
    dev->ops.nonfinancial_swipe = slot_nonfinancial_swipe;
    dev->ops.load = slot_load;
    dev->ops.print = slot_print;
    dev->ops.load_e2e_keys = slot_e2e_load;
    dev->ops.keyed = slot_keyed;
    dev->ops.pin = slot_pin;
    dev->ops.signature = slot_signature;
    dev->ops.input = slot_input;
    dev->ops.cardclass = slot_cardclass;
    dev->ops.select_amount = slot_select_amount;
    dev->ops.confirm = slot_confirm;
    dev->ops.destroy = slot_destroy;
    dev->ops.info = slot_info;
    dev->ops.loas = slot_loas;
    dev->ops.update_pole = slot_update_pole;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;

    JD_dev_serial_defaults(dev, 120, J_SERIAL_8N1);
    // The resend interval is set where the device has this member; a device without it is still
    // created successfully.
    if (dev->fan)
        dev->fan->resend_interval = 3000;
    return 1;
}

// --- models and versions --------------------------------------------------------------

uint32_t JD_rba_model_from_str(const char *name) {
    // Ignores case and returns the first matching row's bit: "iSMP4" gives the iMP657, while
    // "iSMP-X" falls through to the prefix row and gives the iMP352. 0 stands for an unknown name,
    // and the model functions below answer 0 or false for it.
    if (!name)
        return 0;
    for (const ModelRow &m : kModels) {
        bool hit = m.prefix ? strncasecmp(name, m.name, strlen(m.name)) == 0
                            : strcasecmp(name, m.name) == 0;
        if (hit)
            return m.bit;
    }
    return 0;
}

uint64_t JD_rba_model_caps(uint32_t model, uint32_t version) {
    uint64_t caps;
    // Unknown values and combinations of bits get no capabilities at all, instead of falling into
    // the group for the remaining models at the end of the chain.
    if (model == 0 || !model_row(model))
        return 0;
    if (model & kIscModels)
        caps = JD_RBA_CAPS_ISC;
    else if (model == JD_RBA_MODEL_IPP350)
        caps = JD_RBA_CAPS_IPP350;
    else if (model == JD_RBA_MODEL_IUP250)
        caps = JD_RBA_CAPS_IUP250;
    else if (model == JD_RBA_MODEL_IWL250)
        caps = JD_RBA_CAPS_IWL250;
    else if (model == JD_RBA_MODEL_IUC285)
        caps = JD_RBA_CAPS_IUC285;
    else
        caps = JD_RBA_CAPS_OTHER;
    // Takes one capability away and leaves the others: an iPP350 at 180000 has its usual set
    // without the pole display, at 190000 the whole set. The cast makes the complement 64 bits
    // wide, so no higher bit is lost.
    if (version < kPoleVersion)
        caps &= ~(uint64_t)JD_CAPS_POLEDISPLAY;
    return caps;
}

// 0 for an unknown model, which no row of the table uses as a button count.
int JD_rba_model_num_buttons(uint32_t model) {
    const ModelRow *m = model ? model_row(model) : nullptr;
    return m ? m->buttons : 0;
}

bool JD_rba_model_can_pole(uint32_t model) {
    const ModelRow *m = model ? model_row(model) : nullptr;
    return m && m->pole;
}

// Turns the terminal's compact version text into one decimal number that can be compared: two
// decimal digits of major version, one hexadecimal digit of minor, the rest a hexadecimal patch.
// "1512" becomes 150102 and "17A1F" becomes 171031. Text that does not fit the form gives 0, which
// counts as unsupported.
uint32_t JD_rba_version_from_text(const char *text) {
    if (!text)
        return 0;
    size_t n = strlen(text);
    // At least one patch digit must follow the first three characters. The upper limit leaves at
    // most 13 hexadecimal digits, or 52 bits, so the patch cannot overflow its 64-bit variable.
    if (n <= 3 || n > 16)
        return 0;
    auto dec = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
    auto hex = J_hex_digit;
    if (dec(text[0]) < 0 || dec(text[1]) < 0 || hex(text[2]) < 0)
        return 0;
    unsigned major = (unsigned)(dec(text[0]) * 10 + dec(text[1]));
    unsigned minor = (unsigned)hex(text[2]);
    uint64_t patch = 0;
    for (size_t i = 3; i < n; i++) {
        int h = hex(text[i]);
        if (h < 0)
            return 0;
        // Each further digit shifts the value by one hexadecimal place: "1F" gives 1, then 1 * 16
        // + 15 = 31.
        patch = patch * 16 + (unsigned)h;
    }
    // Printed with at least two digits each and read back as one number; a
    // patch of three digits or more makes a longer number.
    char buf[48];
    snprintf(buf, sizeof buf, "%02u%02u%02llu", major, minor, (unsigned long long)patch);
    unsigned long long v = strtoull(buf, nullptr, 10);
    // A long patch can exceed 32 bits. It is turned into 0 instead of being cut, since the lower
    // bits alone could look like some other valid version. strtoull() gives its largest value on
    // overflow, which ends here too.
    return v > UINT32_MAX ? 0 : (uint32_t)v;
}

// The lowest number accepted is 100000, version 10.0.0. A 9.1.2 packs to 90102 and is refused, as
// is the 0 of an unreadable text.
bool JD_rba_version_is_supported(uint32_t version) {
    return version > 99999;
}

// Compares the number's decimal text by prefix, so a two-digit entry bars a whole major version
// and a six-digit one a single release: 120304 fails on "12", 150102 on its own entry, while
// 150103 passes.
bool JD_rba_version_can_run_trans(uint32_t version) {
    if (!JD_rba_version_is_supported(version))
        return false;
    char text[16];
    snprintf(text, sizeof text, "%u", version);
    for (const char *bad : kBlacklistVersions)
        if (strncmp(text, bad, strlen(bad)) == 0)
            return false;
    return true;
}

uint64_t JD_rba_caps(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd ? JD_rba_model_caps(rd->model, rd->version) : 0;
}

// Needs both sides: load data with contactless entries and a terminal from 17.0.0 (170000) on.
// Without load data the answer is false.
bool JD_rba_can_emv_cless(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd && dev->ld && JD_load_has_cless(dev->ld, "") && rd->version > 169999;
}

bool JD_rba_can_pole(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd && JD_rba_model_can_pole(rd->model);
}

int JD_rba_num_buttons(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd ? JD_rba_model_num_buttons(rd->model) : 0;
}

// --- state ----------------------------------------------------------------------------

void JD_rba_clear_state(JD_dev_t *dev, JD_clear level) {
    // JD_clear::None returns without touching anything. Partial removes the first list, and All
    // removes the second one in addition, so a key that belongs to both levels needs listing once.
    if (!dev || !dev->params || level == JD_clear::None)
        return;
    remove_keys(dev, kPartialKeys, sizeof kPartialKeys / sizeof kPartialKeys[0]);
    if (level == JD_clear::All)
        remove_keys(dev, kFullOnlyKeys, sizeof kFullOnlyKeys / sizeof kFullOnlyKeys[0]);
}

void JD_rba_clear_state_persist(JD_dev_t *dev) {
    if (dev && dev->params)
        remove_keys(dev, kPersistKeys, sizeof kPersistKeys / sizeof kPersistKeys[0]);
}

// The mark is in the full-only list, so it outlives a partial clear and links the separate
// operations of one payment. Missing params count as no open transaction.
bool JD_rba_in_emv(JD_dev_t *dev) {
    return dev && dev->params && dev->params->get_bool(JD_RBA_KEY_IN_EMV);
}

// Translates this driver's rule bits into the gate's form, so the slots can state their conditions
// as one constant. If contradictory bits are combined, IN_EMV wins over NOT_IN_EMV and CLEAR_FULL
// over CLEAR_PARTIAL.
int JD_rba_entry(JD_dev_t *dev, unsigned rules, JD_rba_flow_fn flow,
                 const std::function<int(JD_dev_t *)> &store) {
    JD_gate_rules r;
    r.emv = (rules & JD_RBA_ENTRY_IN_EMV)       ? JD_emv::Open
            : (rules & JD_RBA_ENTRY_NOT_IN_EMV) ? JD_emv::Closed
                                                : JD_emv::Any;
    r.clear = (rules & JD_RBA_ENTRY_CLEAR_FULL)      ? JD_clear::All
              : (rules & JD_RBA_ENTRY_CLEAR_PARTIAL) ? JD_clear::Partial
                                                     : JD_clear::None;
    // The EMV operations carry on the terminal's open EMV transaction, whose
    // messages (the stop step after the card data, the card's removal) may
    // come while no operation runs and are theirs to handle.
    r.keep_input = (rules & JD_RBA_ENTRY_IN_EMV) != 0;
    // Passed through uninterpreted; gate_ready() reads the same bit again.
    r.need = rules & JD_RBA_ENTRY_MAY_RUN;
    if (!(rules & JD_RBA_ENTRY_CLEAR_PERSIST))
        return JD_gate_enter(dev, r, flow, store);
    // The gate's own clear levels do not cover the persistent keys, so their removal is put in
    // front of the caller's store step. Doing it afterwards could erase what that step has just
    // written.
    return JD_gate_enter(dev, r, flow, [&](JD_dev_t *d) {
        JD_rba_clear_state_persist(d);
        // The open entries pass no store step, and calling an empty std::function would throw, so
        // its absence counts as success.
        return store ? store(d) : (int)JD_RESULT_SUCCESS;
    });
}
