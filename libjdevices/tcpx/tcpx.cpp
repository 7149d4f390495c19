// The TCPX driver's face towards the device library: the create function
// and the slots it fills, the per-type constants, the per-operation state
// and its clears, the driver's entry rules for the core's gate, and the
// slots that answer without a machine (capabilities, information, levels
// of approval, load identifier).
//
// Every machine-starting slot goes through the gate: its check (the EMV
// transaction must be open, or must not be), the clear, the store, the
// machine. A flow not built in yet leaves its slot answering
// FUNCNOTSUPPORTED after the check, so the checks hold from the start.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

// Each operation slot passes the gate an EMV condition, a clear level, a flow from this table and,
// where there are arguments, a function that stores them in dev->params. The private record behind
// driver_data holds what outlives one call: terminal information, queued frames, two timers and
// the keep_result flag. JD_dev_create_tcpx wires slots, gate and record together. Timer callbacks
// re-enter the operation's machine, and slot_op_done clears the per-operation part of the state.
// Slots that only report stored facts answer directly, without the gate.
JD_tcpx_flows JD_tcpx_flow_table = {
    .open = JD_tcpx_flow_open,
    .open_reboot = JD_tcpx_flow_open_reboot,
    .close = JD_tcpx_flow_close,
    .reboot = JD_tcpx_flow_reboot,
    .payment_begin = JD_tcpx_flow_payment_begin,
    .payment_start = JD_tcpx_flow_payment_start,
    .payment_start_cancel = JD_tcpx_flow_emv_cancel,
    .payment_continue = JD_tcpx_flow_emv_continue,
    .payment_complete = JD_tcpx_flow_emv_complete,
    .pin = JD_tcpx_flow_pin,
    .cardclass = JD_tcpx_flow_cardclass,
    .confirm = JD_tcpx_flow_confirm,
    .display = JD_tcpx_flow_display_message,
    .set_datetime = JD_tcpx_flow_set_datetime,
    .load = JD_tcpx_flow_load,
    .remove_card = JD_tcpx_flow_remove_card,
};

// Comma-separated table handed out whole by slot_loas. The first line names the columns, so every
// row needs five fields in that order and its own newline.
const char JD_tcpx_loa_text[] =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "8C,22,E028C8,F000F0A001,no\n"
    "14C,25,60D8C8,6000F05001,no\n"
    "13C,25,6008C8,6000F05001,no\n";

namespace {

const JD_hid_ids_t kNoHidIds[] = {{0, nullptr, 0}};

// The line settings of the terminal's serial port (8N1 in the I/O layer's
// own codes, where the terminal's tools call it mode 17).
constexpr int kSerialMode = J_SERIAL_8N1;

using Emv = JD_emv;
using Clear = JD_clear;

// Slots without arguments leave store empty. The store has to run after the clear, or the values
// it has just put into dev->params would be wiped again.
int entry(JD_dev_t *dev, Emv emv, Clear clear, JD_tcpx_flow_fn flow,
          const std::function<int(JD_dev_t *)> &store = nullptr) {
    return JD_gate_enter(dev, {.emv = emv, .clear = clear}, flow, store);
}

// What the terminal sent since the last operation answers nothing of the
// next one: a report of a cancelled wait, a doubled or resent frame.
void drop_stale(JD_dev_t *dev) {
    JD_tcpx_drop_stale(dev, "operation start", true);
    // A flag left over from an earlier failed operation would make keeps_result answer true for
    // the new one, so it is reset before the flow starts.
    JD_dev_tcpx_data(dev)->keep_result = false;
}

// True in two cases: the core is cancelling or timing out the running machine, or
// JD_tcpx_cleanup_wanted has flagged an undo after a failure. In both, the result already recorded
// is the one to report, not that of the cleanup.
bool keeps_result(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return JD_tcpx_op_ending(dev) || (td && td->keep_result);
}

uint64_t slot_caps(JD_dev_t *dev) {
    return JD_dev_tcpx_data(dev) ? JD_TCPX_CAPS : 0;
}

int slot_open(JD_dev_t *dev) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.open);
}

int slot_open_reboot(JD_dev_t *dev) {
    // Nothing is cleared here, so whatever dev->params holds stays available to the flow;
    // slot_reboot, by contrast, starts from an empty store.
    return entry(dev, Emv::Any, Clear::None, JD_tcpx_flow_table.open_reboot);
}

int slot_close(JD_dev_t *dev) {
    return entry(dev, Emv::Any, Clear::Partial, JD_tcpx_flow_table.close);
}

int slot_reboot(JD_dev_t *dev) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.reboot);
}

// Inserts without removing old values first, which relies on both callers asking for Clear::All.
void store_payment(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    dev->params->insert_uint(JD_TCPX_KEY_TRANTYPE, (uint64_t)trantype);
    dev->params->insert_uint(JD_TCPX_KEY_AMOUNT, amount);
    dev->params->insert_uint(JD_TCPX_KEY_INTERFACES, interfaces);
}

int slot_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.payment_begin, [=](JD_dev_t *d) {
        store_payment(d, trantype, amount, interfaces);
        return JD_RESULT_SUCCESS;
    });
}

int slot_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                       int64_t timeout_ms) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.payment_start, [=](JD_dev_t *d) {
        store_payment(d, trantype, amount, interfaces);
        // A negative timeout leaves the key absent, so the flow can tell "none given" from a
        // timeout of 0, which is stored.
        if (timeout_ms >= 0)
            d->params->insert_int(JD_TCPX_KEY_ENTRY_TIMEOUT, timeout_ms);
        return JD_RESULT_SUCCESS;
    });
}

int slot_payment_start_cancel(JD_dev_t *dev) {
    // Needs an open transaction, and the partial clear keeps the context keys that belong to it.
    return entry(dev, Emv::Open, Clear::Partial, JD_tcpx_flow_table.payment_start_cancel);
}

int slot_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    return entry(dev, Emv::Open, Clear::Partial, JD_tcpx_flow_table.payment_continue,
                 [=](JD_dev_t *d) {
                     // The continue's amount replaces the start's.
                     d->params->remove(JD_TCPX_KEY_AMOUNT);
                     d->params->insert_uint(JD_TCPX_KEY_AMOUNT, amount);
                     // A partial clear leaves context keys alone, so the old value is removed
                     // explicitly before the new one goes in, as with the amount.
                     d->params->remove(JD_TCPX_KEY_IS_DEBIT);
                     d->params->insert_bool(JD_TCPX_KEY_IS_DEBIT, isdebit != 0);
                     return JD_RESULT_SUCCESS;
                 });
}

int slot_payment_complete(JD_dev_t *dev, const char *icc_hex, int unable_to_go_online) {
    return entry(dev, Emv::Open, Clear::Partial, JD_tcpx_flow_table.payment_complete,
                 [=](JD_dev_t *d) {
                     // A null host answer is stored as an empty string, so the key is present
                     // either way; the separate flag below tells whether the host could be
                     // reached.
                     d->params->insert_str(JD_TCPX_KEY_HOST_TLV, icc_hex ? icc_hex : "");
                     d->params->insert_bool(JD_TCPX_KEY_HOST_UNREACHABLE, unable_to_go_online != 0);
                     return JD_RESULT_SUCCESS;
                 });
}

// The refusal for a security code comes before the gate, so it clears nothing and starts no
// machine. Other PIN types go on to the gate, with a null account stored as an empty string.
int slot_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type) {
    // A gift card's security code has no account to bind a PIN block to:
    // the block would be made over an all-zero account.
    if (JD_dev_tcpx_data(dev) && type == JD_PIN_TYPE_SECURITY_CODE)
        return JD_RESULT_FUNCNOTSUPPORTED;
    return entry(dev, Emv::Any, Clear::Partial, JD_tcpx_flow_table.pin, [=](JD_dev_t *d) {
        d->params->insert_str(JD_TCPX_KEY_PIN_ACCOUNT, account ? account : "");
        return JD_RESULT_SUCCESS;
    });
}

int slot_cardclass(JD_dev_t *dev, unsigned classes) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.cardclass, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_TCPX_KEY_CARD_CLASSES, classes);
        return JD_RESULT_SUCCESS;
    });
}

int slot_confirm(JD_dev_t *dev, const char *prompt) {
    if (!JD_dev_tcpx_data(dev))
        return JD_RESULT_INVALIDUSE;
    // An empty prompt is refused, unlike in slot_display_string, where null or empty text is
    // accepted and stored as an empty string.
    if (!prompt || !*prompt)
        return JD_RESULT_INVALIDUSE;
    if (JD_tcpx_check_text(dev, "confirm prompt", prompt) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    // The lambda copies the pointer, not the characters, so the store must run while the caller's
    // string is still alive.
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.confirm, [=](JD_dev_t *d) {
        d->params->insert_str(JD_TCPX_KEY_TEXT, prompt);
        return JD_RESULT_SUCCESS;
    });
}

int slot_display_string(JD_dev_t *dev, const char *text) {
    if (!JD_dev_tcpx_data(dev))
        return JD_RESULT_INVALIDUSE;
    // Checked before the gate, so refused text leaves the stored state as it was.
    if (JD_tcpx_check_text(dev, "display text", text) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    // No clear, so showing a message does not disturb the values of a transaction in progress.
    // That is why the store removes the previous text itself.
    return entry(dev, Emv::Any, Clear::None, JD_tcpx_flow_table.display, [=](JD_dev_t *d) {
        d->params->remove(JD_TCPX_KEY_TEXT);
        d->params->insert_str(JD_TCPX_KEY_TEXT, text ? text : "");
        return JD_RESULT_SUCCESS;
    });
}

int slot_info(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return JD_dev_answer_info(dev, td ? td->info : nullptr);
}

// Creates the device's result store on first use and reuses it afterwards. The device keeps
// ownership; callers only add entries.
J_kvs_t *result_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    return dev->kvs;
}

int slot_loas(JD_dev_t *dev) {
    if (!JD_dev_tcpx_data(dev))
        return JD_RESULT_INVALIDUSE;
    J_kvs_set(result_kvs(dev), "loa", JD_tcpx_loa_text);
    return JD_RESULT_SUCCESS;
}

int slot_set_datetime(JD_dev_t *dev, int64_t now) {
    // The one slot here that requires the EMV transaction to be closed.
    return entry(dev, Emv::Closed, Clear::All, JD_tcpx_flow_table.set_datetime, [=](JD_dev_t *d) {
        d->params->insert_int(JD_TCPX_KEY_DATETIME, now);
        return JD_RESULT_SUCCESS;
    });
}

int slot_get_loadidentifier(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return JD_RESULT_INVALIDUSE;
    // Read from the information already gathered, without asking the terminal. An unknown
    // identifier still gives success, with an empty string as its value.
    const char *id = J_kvs_get(td->info, "loadid");
    J_kvs_set(result_kvs(dev), "loadid", id ? id : "");
    return JD_RESULT_SUCCESS;
}

int slot_load(JD_dev_t *dev, int /*full*/) {
    return entry(dev, Emv::Any, Clear::All, JD_tcpx_flow_table.load);
}

int slot_remove_card(JD_dev_t *dev) {
    return entry(dev, Emv::Any, Clear::Partial, JD_tcpx_flow_table.remove_card);
}

void slot_op_done(JD_dev_t *dev, int /*reason*/) {
    // Runs the same partial clear whatever the reason. Context keys survive it, so a payment start
    // can be followed by a continue or complete that still finds them; the clear also stops the
    // operation's timers.
    JD_tcpx_clear_state(dev, JD_clear::Partial);
}

void slot_destroy(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!td)
        return;
    JD_tcpx_data_destroy(td);
    // Reset after the record is freed, so the device keeps no dangling pointer to it.
    dev->driver_data = nullptr;
}

// Accepts null because a device created without an event loop has no timers.
void stop_timer(J_event_timer_t *t) {
    if (t)
        J_event_timer_stop(t);
}

}  // namespace

// --- per-type constants -------------------------------------------------------------

extern "C" {
const char *JD_dev_model_tcpx(void) {
    return "Ingenico TCPX";
}
const char *JD_dev_manuf_tcpx(void) {
    return "Ingenico";
}
unsigned JD_dev_conns_tcpx(void) {
    return JD_CONN_SERIAL;
}
const JD_hid_ids_t *JD_dev_hid_ids_tcpx(void) {
    return kNoHidIds;
}
JD_messaging_type_t JD_dev_messaging_type_tcpx(void) {
    return JD_MESSAGING_FRAMED;
}
uint64_t JD_dev_generic_capabilities_tcpx(void) {
    return JD_TCPX_GENERIC_CAPS;
}
}

// --- private record ------------------------------------------------------------------

JD_tcpx_data_t *JD_tcpx_data_create(JD_dev_t *dev) {
    JD_tcpx_data_t *td = new JD_tcpx_data_t();
    td->info = J_kvs_create(0);
    // Without a loop the record has no timers: JD_tcpx_force_delay then does nothing and
    // JD_tcpx_force_delay_running reports false, so no flow waits for a delay that cannot end.
    if (dev && dev->loop) {
        td->force_delay_timer = J_event_timer_add(dev->loop, JD_tcpx_force_delay_timer_cb, dev);
        td->resend_timer = J_event_timer_add(dev->loop, JD_tcpx_resend_timer_cb, dev);
    }
    return td;
}

void JD_tcpx_data_destroy(JD_tcpx_data_t *td) {
    if (!td)
        return;
    // The queue owns its parsers, and clearing the vector of entries alone would not destroy them.
    for (JD_tcpx_queued &q : td->async_queue) J_parser_destroy(q.data);
    td->async_queue.clear();
    // Timers leave the loop before the record is deleted, since their callbacks look the record up
    // when they fire.
    if (td->force_delay_timer)
        J_event_timer_remove(td->force_delay_timer);
    if (td->resend_timer)
        J_event_timer_remove(td->resend_timer);
    J_kvs_destroy(td->info);
    delete td;
}

// A flow not built in yet leaves its slot answering FUNCNOTSUPPORTED after
// the checks.
const JD_gate_t jd_tcpx_gate = {.type = JD_DEV_TYPE_INGENICO_TCPX,
                                .tag = "TCPX",
                                .in_emv = JD_tcpx_in_emv,
                                .clear = JD_tcpx_clear_state,
                                .drop_stale = drop_stale,
                                .no_flow = JD_RESULT_FUNCNOTSUPPORTED,
                                .keeps_result = keeps_result};

// --- create ---------------------------------------------------------------------------

int JD_dev_create_tcpx(JD_dev_t *dev) {
    if (!dev)
        return 0;
    // Empties the whole slot table first, so a slot not assigned below holds no pointer from
    // earlier use.
    dev->ops = {};
    dev->ops.destroy = slot_destroy;
    dev->gate = &jd_tcpx_gate;
    dev->driver_data = JD_tcpx_data_create(dev);
    JD_dev_set_traffic_rules(dev, &JD_tcpx_traffic_rules);

    dev->ops.caps = slot_caps;
    dev->ops.open = slot_open;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.close = slot_close;
    dev->ops.reboot = slot_reboot;
    dev->ops.payment_begin = slot_payment_begin;
    dev->ops.payment_start = slot_payment_start;
    dev->ops.payment_start_cancel = slot_payment_start_cancel;
    dev->ops.payment_continue = slot_payment_continue;
    dev->ops.payment_complete = slot_payment_complete;
    dev->ops.pin = slot_pin;
    dev->ops.cardclass = slot_cardclass;
    dev->ops.confirm = slot_confirm;
    dev->ops.display_string = slot_display_string;
    dev->ops.info = slot_info;
    dev->ops.loas = slot_loas;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.get_loadidentifier = slot_get_loadidentifier;
    dev->ops.load = slot_load;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.op_done = slot_op_done;

    JD_dev_serial_defaults(dev, 120, kSerialMode);
    if (dev->fan) {
        dev->fan->resend_interval = 3000;
        // VEGA's packets come whenever VEGA sends them; they tell nothing
        // about the frame the link has in flight.
        dev->fan->frame_answers = false;
    }
    return 1;
}

// --- state ------------------------------------------------------------------------------

void JD_tcpx_clear_state(JD_dev_t *dev, JD_clear level) {
    if (!dev || level == JD_clear::None)
        return;
    // The numeric order of the keys decides what survives. Both levels run up to JD_TCPX_KEY_LAST,
    // but All starts at 1 and Partial just after the last context key: were that key 4, Partial
    // would start at 5 and keep 1 to 4. A new key must therefore be numbered on the right side of
    // that border.
    if (dev->params)
        for (uint64_t k = level == JD_clear::All ? 1 : JD_TCPX_KEY_LAST_CONTEXT + 1;
             k <= JD_TCPX_KEY_LAST; k++)
            dev->params->remove(k);
    // Timers stop even when there is no parameter store. One left running would fire into the next
    // operation and drive its machine at the wrong moment.
    stop_timer(dev->timeout_timer);
    if (JD_tcpx_data_t *td = JD_dev_tcpx_data(dev)) {
        stop_timer(td->resend_timer);
        stop_timer(td->force_delay_timer);
        td->keep_result = false;
    }
}

// Whether a transaction is open is known only from this stored flag; the terminal is not asked.
bool JD_tcpx_in_emv(JD_dev_t *dev) {
    return dev && dev->params && dev->params->get_bool(JD_TCPX_KEY_IN_EMV);
}

// Decides whether a cleanup step has to run. A cancelled or timed-out operation gets it regardless
// of needed; otherwise needed decides.
bool JD_tcpx_cleanup_wanted(JD_dev_t *dev, const char *what, bool needed) {
    if (JD_tcpx_op_ending(dev))
        return true;
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (!needed) {
        JD_dev_log(dev, JD_LOG_DEBUG, "Nothing to undo for %s", what);
        return false;
    }
    // The failure that led here is kept as the final result, so that a successful undo does not
    // hide it. With no error recorded there is nothing to preserve.
    if (td && dev->result != JD_RESULT_SUCCESS)
        td->keep_result = true;
    JD_dev_log(dev, JD_LOG_DEBUG, "Undoing %s after a failure", what);
    return true;
}

// Comparing generations ties the cancel mark to the current operation: with op_gen 7, a mark of 6
// belongs to an earlier one and does not count. Generation 0 is excluded because two zeros would
// match without any cancel.
bool JD_tcpx_op_ending(JD_dev_t *dev) {
    // The core marks the machine it cancels (the caller's cancel and the
    // operation timer alike) and records CANCEL or TIMEOUT before the
    // cleanups run.
    return dev && dev->sm && dev->op_gen != 0 && dev->cancel_gen == dev->op_gen &&
           (dev->result == JD_RESULT_CANCEL || dev->result == JD_RESULT_TIMEOUT);
}

// Until the model is known the answer is false, so the terminal is treated as attended. Letter
// case is ignored in the comparison.
bool JD_tcpx_is_unattended(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    const char *model = td ? J_kvs_get(td->info, "device_model") : nullptr;
    return model && strcasecmp(model, "iUP250") == 0;
}

// Refuses text at its first control byte, except the separator JD_TCPX_FS. "A\tB" fails at offset
// 1, because tab is 0x09, and line breaks fail likewise. Null and empty text pass, so callers that
// need content must test for it themselves.
int JD_tcpx_check_text(JD_dev_t *dev, const char *what, const char *text) {
    for (size_t i = 0; text && text[i]; i++) {
        // Unsigned, so that bytes from 0x80 up are not taken for control bytes: 0xC3 as a signed
        // char would be -61, below 0x20.
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 && c != JD_TCPX_FS) {
            JD_dev_log(dev, JD_LOG_WARN, "Refused %s: control byte 0x%02X at offset %zu", what, c,
                       i);
            return JD_RESULT_INVALIDUSE;
        }
    }
    return JD_RESULT_SUCCESS;
}

// --- timers ------------------------------------------------------------------------------

namespace {

// Timers repeat until stopped: each handler stops its own (only its own: the
// force delay must not be cut short by a resend) and runs the machine.
void run_after_timer(JD_dev_t *dev) {
    // The machine takes precedence. An operation running without one is finished through its done
    // callback, and with neither the late timer has no effect.
    if (dev->sm)
        JD_run_sm(dev);
    else if (dev->op_running)
        JD_call_done_cb(dev);
}

}  // namespace

void JD_tcpx_resend_timer_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (type != J_EVENT_OTHER || !td)
        return;
    // Stopped before the machine runs, not after: the machine may start this same timer again, and
    // a later stop would cancel that new wait.
    stop_timer(td->resend_timer);
    run_after_timer(dev);
}

void JD_tcpx_force_delay_timer_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (type != J_EVENT_OTHER || !td)
        return;
    // Same order as in the resend handler, so a new delay started by the machine stays running.
    stop_timer(td->force_delay_timer);
    run_after_timer(dev);
}

// A timer already running is left alone, so a step that is entered repeatedly does not push its
// deadline back: armed for 1000 ms and called again after 400, it still ends at 1000.
void JD_tcpx_arm_timer(JD_dev_t *dev, int64_t ms) {
    if (dev && dev->timeout_timer &&
        J_event_timer_get_status(dev->timeout_timer) != J_TIMER_RUNNING)
        J_event_timer_start(dev->timeout_timer, ms);
}

// Needed before JD_tcpx_arm_timer can set a different limit, since that function ignores a running
// timer.
void JD_tcpx_stop_timer(JD_dev_t *dev) {
    if (dev)
        stop_timer(dev->timeout_timer);
}

// Starts the timer without looking at its status, unlike JD_tcpx_arm_timer. Flows then test
// JD_tcpx_force_delay_running to see whether the pause is over.
void JD_tcpx_force_delay(JD_dev_t *dev, int64_t ms) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (td && td->force_delay_timer)
        J_event_timer_start(td->force_delay_timer, ms);
}

bool JD_tcpx_force_delay_running(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return td && td->force_delay_timer &&
           J_event_timer_get_status(td->force_delay_timer) == J_TIMER_RUNNING;
}

// Returns an empty string for a missing text, so callers can use the result without a null check.
const char *JD_tcpx_prompt_text(JD_dev_t *dev, uint64_t id) {
    const char *t = JD_msg_to_string_dev(dev, id);
    return t ? t : "";
}

// Takes a void pointer so it can serve as a generic release callback for stored parsers.
void JD_tcpx_parser_free(void *parser) {
    J_parser_destroy((J_parser_t *)parser);
}
