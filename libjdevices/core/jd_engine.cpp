// The operation engine: start checks, the callback stack, running the
// current state machine from queued tasks and I/O events, the three timers
// (operation timeout, delay, reconnect), cancel, the reboot-and-reconnect
// sequence, and the completion that hands the result to the caller.
//
// Rules every path here keeps:
// - Work is handed on through tasks queued on the device's loop, so no
//   callback runs inside its caller's own call. Every task carries the
//   device object as its data, so destroying the object can drop them all
//   (J_event_cancel_tasks) and none is left pointing at freed memory.
// - A completion (JD_call_done_cb) touches nothing of the device after it
//   called the popped callback: that callback may destroy the device.
// - Only the completion that empties the stack ends the operation; the
//   library's own steps (open, reboot, close) are pushed above the caller's
//   callback and complete first.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jd_internal.h"
#include "core/jd_messaging.h"
#include "jdevices/jd_strings.h"

// Library steps, pushed with the device object as user data.
void JD_open_cb(JD_result_t result, J_kvs_t *kvs, void *data);
void JD_reboot_disconnect_cb(JD_result_t result, J_kvs_t *kvs, void *data);
void JD_reboot_force_disconnect_cb(JD_result_t result, J_kvs_t *kvs, void *data);
void JD_reboot_retry_cb(JD_result_t result, J_kvs_t *kvs, void *data);

namespace {

void stop_timer(J_event_timer_t *t) {
    if (t)
        J_event_timer_stop(t);
}

bool timer_running(J_event_timer_t *t) {
    return t && J_event_timer_get_status(t) == J_TIMER_RUNNING;
}

void queue(JD_dev_t *dev, J_event_cb cb) {
    if (dev->loop)
        J_event_queue_task(dev->loop, cb, dev);
}

void event_run_sm_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    if (type == J_EVENT_OTHER)
        JD_run_sm((JD_dev_t *)data);
}

uint64_t top_id(const JD_dev_t *dev) {
    return dev->cbs.empty() ? 0 : dev->cbs.back().id;
}

void event_done_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    JD_dev_t *dev = (JD_dev_t *)data;
    uint64_t token = 0;
    if (!dev->done_tokens.empty()) {
        token = dev->done_tokens.front();
        dev->done_tokens.pop_front();
    }
    if (token != top_id(dev))
        return;  // that entry was completed directly meanwhile
    JD_call_done_cb(dev);
}

void cancel_now(JD_dev_t *dev) {
    dev->cancel_after_gen = 0;
    dev->result = JD_RESULT_CANCEL;
    JD_set_error(dev, "Cancel");
    JD_cancel_sm(dev);
}

// The caller's cancel, one task after JD_cancel. The machine it was asked
// for may have ended meanwhile (a read in between finished it): the
// operation then ends with the machine's own result, since reporting CANCEL
// without the cleanups would leave the terminal in whatever the machine had
// started. Otherwise the result becomes CANCEL and the machine is reset at
// once, here, so that nothing runs it in between. A machine whose cleanups
// already run (the response timer came first) is left to finish them. So is
// one that runs cleanups of its own, on a done or error end of itself or of
// a sub-machine: a reset would end the running one short and leave the
// terminal half put back. The cancel then waits for them (cancel_after_gen,
// see JD_run_sm): a machine that goes on running afterwards is cancelled
// then, one that ends keeps its own result.
void event_sm_cancel_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (type != J_EVENT_OTHER || dev->cancel_asked_gen != dev->op_gen)
        return;
    if (!dev->sm) {
        JD_dev_log(dev, JD_LOG_INFO, "CANCEL OP: the operation ended first");
        return;
    }
    if (dev->sm_reset_reason == J_SM_RESET_CANCEL)
        return;
    if (J_state_machine_cleaning_up(dev->sm)) {
        JD_dev_log(dev, JD_LOG_INFO, "CANCEL OP: once the running cleanups are done");
        dev->cancel_after_gen = dev->op_gen;
        return;
    }
    cancel_now(dev);
}

void event_timeout_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    stop_timer(dev->timeout_timer);
    if (type != J_EVENT_OTHER)
        return;
    JD_dev_log(dev, JD_LOG_INFO, "TIME OUT!");
    // A driver's more specific result stays.
    if (dev->result == JD_RESULT_NONE || dev->result == JD_RESULT_SUCCESS)
        dev->result = JD_RESULT_TIMEOUT;
    if (dev->disconnect_expected) {
        JD_call_done_cb(dev);
        return;
    }
    // The text goes in before the cleanups run, so that what they record
    // on their way does not take its place.
    if (!dev->kvs || !J_kvs_get(dev->kvs, "error"))
        JD_set_error(dev, "timeout");
    JD_cancel_sm(dev);
}

void event_delay_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    stop_timer(dev->delay_timer);
    if (type != J_EVENT_OTHER)
        return;
    dev->delay_expired = true;
    if (dev->sm)
        JD_run_sm(dev);
    else
        JD_call_done_cb(dev);
}

// Ends a reconnection that cannot go on.
void reconnect_end(JD_dev_t *dev, JD_result_t result, const std::string &error, int reason) {
    JD_set_error(dev, error.c_str());
    dev->result = result;
    dev->reconnect_opdone_reason = reason;
    JD_call_done_cb(dev);
}

// The reboot stopped before a reconnection finished: a cancel, or (for a
// device that does not keep retrying) a connection error. Keep retrying
// decides which it was, since only a cancel stops a device that keeps
// retrying: "Reboot canceled", or "Reboot failed" (over no error text of
// its own). Both end as CANCEL; the operation-done reason tells them apart.
void reboot_stopped(JD_dev_t *dev) {
    dev->result = JD_RESULT_CANCEL;
    if (dev->keep_retrying) {
        JD_dev_log(dev, JD_LOG_INFO, "JD REBOOT: Reboot canceled");
        JD_set_error(dev, "Reboot canceled");
        dev->reconnect_opdone_reason = JD_OPDONE_RECONNECT_CANCELED;
    } else {
        JD_dev_log(dev, JD_LOG_INFO, "JD REBOOT: Reboot failed");
        if (!dev->kvs || !J_kvs_get(dev->kvs, "error"))
            JD_set_error(dev, "Reboot failed");
        dev->reconnect_opdone_reason = JD_OPDONE_RECONNECT_FAILED;
    }
    JD_call_done_cb(dev);
}

void event_reboot_delay_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    stop_timer(dev->reconnect_timer);
    if (type != J_EVENT_OTHER)
        return;
    if (dev->open) {
        JD_call_done_cb(dev);
        return;
    }
    JD_dev_log(dev, JD_LOG_INFO, "JD REBOOT: Attempting reconnect");
    if (dev->attempt_count <= dev->max_attempts) {
        dev->attempt_count++;
        char err[256] = "";
        if (JD_dev_open_conn(dev, err, sizeof err)) {
            if (dev->cbs.empty() || dev->cbs.back().cb != (JD_done_cb)JD_reboot_retry_cb) {
                JD_dev_log_op_start(dev, "Reboot retry", nullptr);
                JD_push_cbs(dev, (JD_done_cb)JD_reboot_retry_cb, dev);
            }
            return;  // the connected or error event goes on
        }
        if (err[0])
            dev->last_conn_error = err;
        if (!dev->keep_retrying) {
            reconnect_end(dev, JD_RESULT_GENERICFAIL, "Open failure", JD_OPDONE_RECONNECT_FAILED);
        } else if (dev->reboot_canceled) {
            // A cancel ends a reboot once an attempt's open flow finished;
            // while the terminal cannot even be reached no attempt ever
            // will, and the cancel would wait for every attempt to fail.
            reboot_stopped(dev);
        } else {
            J_event_timer_start(dev->reconnect_timer, (int64_t)dev->retry_interval);
        }
        return;
    }
    std::string text = "Reconnect timeout";
    if (!dev->last_conn_error.empty())
        text += ": " + dev->last_conn_error;
    reconnect_end(dev, JD_RESULT_TIMEOUT, text, JD_OPDONE_RECONNECT_TIMEOUT);
}

void setup_reboot(JD_dev_t *dev) {
    JD_dev_log_op_start_result(dev, JD_RESULT_SUCCESS, 1);
    JD_dev_log_op_start(dev, "Reboot wait", nullptr);
    JD_push_cbs(dev, (JD_done_cb)JD_reboot_disconnect_cb, dev);
    JD_dev_log_op_start(dev, "Force disconnect", nullptr);
    JD_push_cbs(dev, (JD_done_cb)JD_reboot_force_disconnect_cb, dev);
}

void start_machine(JD_dev_t *dev) {
    dev->op_gen++;
    dev->sm_reset_reason = -1;
    J_state_machine_enable_trace(dev->sm, JD_trace_sm, dev);
    JD_enqueue_run_sm(dev);
}

void make_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
}

}  // namespace

void JD_event_timeout_cb(J_event_t *loop, int type, J_io_t *io, void *data) {
    event_timeout_cb(loop, type, io, data);
}

void JD_event_delay_cb(J_event_t *loop, int type, J_io_t *io, void *data) {
    event_delay_cb(loop, type, io, data);
}

void JD_event_reboot_delay_cb(J_event_t *loop, int type, J_io_t *io, void *data) {
    event_reboot_delay_cb(loop, type, io, data);
}

// --- callback stack ----------------------------------------------------------

void JD_push_cbs(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev)
        return;
    dev->cbs.push_back(JD_cb_entry{cb, data, ++dev->next_cb_id});
}

int JD_pop_cbs(JD_dev_t *dev, JD_done_cb *cb, void **data) {
    if (cb)
        *cb = nullptr;
    if (data)
        *data = nullptr;
    if (!dev || dev->cbs.empty())
        return 0;
    if (cb)
        *cb = dev->cbs.back().cb;
    if (data)
        *data = dev->cbs.back().data;
    dev->cbs.pop_back();
    return 1;
}

void JD_cbs_erase(JD_dev_t *dev, size_t index) {
    if (!dev || index >= dev->cbs.size())
        return;
    dev->cbs.erase(dev->cbs.begin() + (long)index);
}

size_t JD_cbs_depth(const JD_dev_t *dev) {
    return dev ? dev->cbs.size() : 0;
}

extern "C" void JD_clear_cbs(JD_dev_t *dev) {
    if (!dev)
        return;
    dev->cbs.clear();
    dev->status_cb = nullptr;
    dev->status_cb_data = nullptr;
}

// --- start, run, complete -----------------------------------------------------

bool JD_dev_slot_filled(const JD_dev_t *dev, JD_slot_t slot) {
    if (!dev)
        return false;
    const JD_dev_ops_t &o = dev->ops;
    switch (slot) {
        case JD_SLOT_CAPS:
            return o.caps;
        case JD_SLOT_SET_LANGUAGE:
            return o.set_language;
        case JD_SLOT_OPEN:
            return o.open;
        case JD_SLOT_OPEN_IPCLIENT:
            return o.open_ipclient;
        case JD_SLOT_OPEN_REBOOT:
            return o.open_reboot;
        case JD_SLOT_REBOOT_OPEN_OVERRIDE:
            return o.reboot_open_override;
        case JD_SLOT_AUTO_REBOOT_DONE:
            return o.auto_reboot_done;
        case JD_SLOT_HEARTBEAT:
            return o.heartbeat;
        case JD_SLOT_CLOSE:
            return o.close;
        case JD_SLOT_DESTROY:
            return o.destroy;
        case JD_SLOT_REBOOT:
            return o.reboot;
        case JD_SLOT_PAYMENT_BEGIN:
            return o.payment_begin;
        case JD_SLOT_PAYMENT_START:
            return o.payment_start;
        case JD_SLOT_PAYMENT_START_CANCEL:
            return o.payment_start_cancel;
        case JD_SLOT_PAYMENT_CONTINUE:
            return o.payment_continue;
        case JD_SLOT_PAYMENT_COMPLETE:
            return o.payment_complete;
        case JD_SLOT_NONFINANCIAL_SWIPE:
            return o.nonfinancial_swipe;
        case JD_SLOT_KEYED:
            return o.keyed;
        case JD_SLOT_PIN:
            return o.pin;
        case JD_SLOT_SIGNATURE:
            return o.signature;
        case JD_SLOT_INPUT:
            return o.input;
        case JD_SLOT_CARDCLASS:
            return o.cardclass;
        case JD_SLOT_SELECT_AMOUNT:
            return o.select_amount;
        case JD_SLOT_CONFIRM:
            return o.confirm;
        case JD_SLOT_LOAD_E2E_KEYS:
            return o.load_e2e_keys;
        case JD_SLOT_LOAD_MS_KEYS:
            return o.load_ms_keys;
        case JD_SLOT_MACGEN:
            return o.macgen;
        case JD_SLOT_MACVERIFY:
            return o.macverify;
        case JD_SLOT_DISPLAY_STRING:
            return o.display_string;
        case JD_SLOT_UPLOAD_FILE:
            return o.upload_file;
        case JD_SLOT_PRINT:
            return o.print;
        case JD_SLOT_INFO:
            return o.info;
        case JD_SLOT_LOAS:
            return o.loas;
        case JD_SLOT_SET_DATETIME:
            return o.set_datetime;
        case JD_SLOT_GET_LOADIDENTIFIER:
            return o.get_loadidentifier;
        case JD_SLOT_LOAD:
            return o.load;
        case JD_SLOT_REMOVE_CARD:
            return o.remove_card;
        case JD_SLOT_UPDATE_POLE:
            return o.update_pole;
        case JD_SLOT_SETUP_IO:
            return o.setup_io;
        case JD_SLOT_OP_DONE:
            return o.op_done;
    }
    return false;
}

void JD_set_error(JD_dev_t *dev, const char *text) {
    if (!dev)
        return;
    make_kvs(dev);
    J_kvs_set(dev->kvs, "error", text ? text : "");
}

int JD_dev_install_flow(JD_dev_t *dev, J_state_machine_t *m, int if_none) {
    if (!m)
        return if_none;
    if (dev->sm)
        J_state_machine_destroy(dev->sm);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

void JD_dev_set_result_ap(JD_dev_t *dev, JD_result_t result, const char *driver, const char *fmt,
                          va_list ap, size_t text_limit) {
    if (!dev)
        return;
    dev->result = result;
    if (!fmt || !*fmt || text_limit == 0)
        return;
    std::vector<char> text(text_limit);
    vsnprintf(text.data(), text.size(), fmt, ap);
    JD_set_error(dev, text.data());
    JD_dev_log(dev, JD_LOG_INFO, "%s error message: %s", driver, text.data());
}

int JD_op_start(JD_dev_t *dev, JD_slot_t slot, const char *name, const char *fmt, ...) {
    if (!dev)
        return JD_RESULT_INVALIDUSE;
    va_list ap;
    va_start(ap, fmt);
    JD_dev_log_op_start_ap(dev, name, fmt, ap);
    va_end(ap);
    if (dev->op_running)
        return JD_RESULT_OPRUNNING;
    if (!dev->io || !dev->open)
        return JD_RESULT_NOTOPEN;
    if (!JD_dev_slot_filled(dev, slot))
        return JD_RESULT_FUNCNOTSUPPORTED;
    dev->result = JD_RESULT_SUCCESS;
    make_kvs(dev);
    return JD_RESULT_SUCCESS;
}

void JD_op_run(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev)
        return;
    JD_push_cbs(dev, cb, data);
    dev->op_running = true;
    if (!dev->sm)
        JD_enqueue_done_cb(dev);
    else
        start_machine(dev);
}

void JD_enqueue_run_sm(JD_dev_t *dev) {
    if (dev)
        queue(dev, event_run_sm_cb);
}

void JD_run_sm(JD_dev_t *dev) {
    if (!dev || !dev->sm)
        return;
    J_state_machine_t *m = dev->sm;
    int rc = J_state_machine_run(m, dev);
    if (rc == J_SM_WAIT) {
        // A cancel that waited for the machine's own cleanups (see
        // event_sm_cancel_cb): they are done and the machine runs on.
        if (dev->sm == m && dev->cancel_after_gen == dev->op_gen &&
            dev->sm_reset_reason != J_SM_RESET_CANCEL && !J_state_machine_cleaning_up(m))
            cancel_now(dev);
        return;
    }
    dev->cancel_after_gen = 0;
    dev->sm_reset_reason = -1;
    // A state may already have ended the operation (and with it the machine).
    if (dev->sm == m) {
        J_state_machine_destroy(m);
        dev->sm = nullptr;
    }
    JD_enqueue_done_cb(dev);
}

void JD_enqueue_done_cb(JD_dev_t *dev) {
    if (!dev || !dev->loop)
        return;
    if (J_event_queue_task(dev->loop, event_done_cb, dev) == 0)
        dev->done_tokens.push_back(top_id(dev));
}

void JD_call_done_cb(JD_dev_t *dev) {
    // A time limit, disconnect or error that lands between JD_close and the
    // close's own step would otherwise hand the close's callback the ended
    // operation's result, and later the operation's callback the close's.
    if (!dev || dev->close_cancel_pending)
        return;
    size_t depth = dev->cbs.size();
    if (dev->kvs && J_kvs_count(dev->kvs) > 0 && JD_dev_log_wants(dev, JD_LOG_DEBUG)) {
        std::string text = JD_log_kvs_text(dev->kvs);
        JD_dev_log(dev, JD_LOG_DEBUG, "OP DONE KVS (%zu):\n%s", depth, text.c_str());
    }
    JD_dev_log(dev, JD_LOG_INFO, "OP DONE RESULT (%zu): %s", depth, JD_result_to_str(dev->result));

    if (dev->result != JD_RESULT_SUCCESS && dev->auto_reboot_expected) {
        JD_dev_log(dev, JD_LOG_INFO, "Device will NOT auto reboot as expected");
        JD_unmark_auto_reboot(dev);
    }

    JD_result_t result = dev->result;
    JD_done_cb cb = nullptr;
    void *cb_data = nullptr;
    JD_pop_cbs(dev, &cb, &cb_data);
    bool last = dev->cbs.empty();

    J_kvs_t *kvs = nullptr;
    if (last) {
        kvs = dev->kvs ? dev->kvs : J_kvs_create(0);
        dev->kvs = nullptr;
        JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    } else {
        kvs = dev->kvs ? J_kvs_copy(dev->kvs) : J_kvs_create(0);
    }

    if (timer_running(dev->timeout_timer)) {
        JD_dev_log(dev, JD_LOG_WARN, "Auto stopping timeout timer");
        stop_timer(dev->timeout_timer);
    }
    stop_timer(dev->delay_timer);
    dev->delay_pending = dev->delay_interrupted = dev->delay_expired = false;
    dev->result = JD_RESULT_NONE;

    if (last) {
        stop_timer(dev->reconnect_timer);
        JD_unmark_auto_reboot(dev);
        dev->op_running = false;
        dev->closing = false;
        dev->disconnect_expected = false;
        dev->reboot_canceled = false;
        dev->status_cb = nullptr;
        dev->status_cb_data = nullptr;
        JD_messaging_clear_pending_messages(dev);
    }

    if (dev->sm) {
        J_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
    }
    int reason = dev->reconnect_opdone_reason;
    dev->reconnect_opdone_reason = JD_OPDONE_COMPLETED;
    if (dev->ops.op_done)
        dev->ops.op_done(dev, reason);

    // Nothing of dev is touched from here on: the callback may destroy it.
    if (cb)
        cb(result, kvs, cb_data);
    J_kvs_destroy(kvs);
}

// --- delay -------------------------------------------------------------------

int JD_op_delay(JD_dev_t *dev, uint64_t ms) {
    if (!dev || ms == 0)
        return 0;
    if (!dev->delay_pending) {
        dev->delay_pending = true;
        dev->delay_interrupted = false;
        dev->delay_expired = false;
        if (dev->delay_timer)
            J_event_timer_start(dev->delay_timer, (int64_t)ms);
        return 1;
    }
    if (!dev->delay_interrupted && !dev->delay_expired)
        return 1;
    dev->delay_pending = false;
    return 0;
}

void JD_op_delay_reset(JD_dev_t *dev) {
    if (!dev)
        return;
    dev->delay_pending = dev->delay_interrupted = dev->delay_expired = false;
    stop_timer(dev->delay_timer);
}

// --- cancel --------------------------------------------------------------------

extern "C" int JD_cancel(JD_dev_t *dev) {
    if (!dev || (!dev->rebooting && !dev->sm) || !dev->op_running)
        return JD_RESULT_INVALIDUSE;
    if (dev->closing)
        return JD_RESULT_CANNOTRUN;
    // A cancel already on its way, or cleanups already running (for a
    // cancel or the response timer): a second reset would end the running
    // cleanup short, so nothing more is done.
    if (dev->sm &&
        (dev->cancel_asked_gen == dev->op_gen || dev->sm_reset_reason == J_SM_RESET_CANCEL)) {
        JD_dev_log(dev, JD_LOG_INFO, "CANCEL OP: already ending");
        return JD_RESULT_SUCCESS;
    }
    JD_dev_log(dev, JD_LOG_INFO, "CANCEL OP");
    if (dev->rebooting) {
        // The reboot sequence ends as cancelled whatever its machine does.
        dev->reboot_canceled = true;
        dev->rebooting = false;
        dev->result = JD_RESULT_CANCEL;
        JD_set_error(dev, "Cancel");
    }
    if (dev->sm) {
        dev->cancel_asked_gen = dev->op_gen;
        queue(dev, event_sm_cancel_cb);
    }
    return JD_RESULT_SUCCESS;
}

// Resets the running machine with its cleanups and runs it at once; the
// machine then ends through its cleanups and the completion reports the
// result the caller (CANCEL) or the response timer (TIMEOUT) set.
void JD_cancel_sm(JD_dev_t *dev) {
    if (!dev)
        return;
    JD_dev_log(dev, JD_LOG_INFO, "CANCEL SM");
    stop_timer(dev->timeout_timer);
    stop_timer(dev->delay_timer);
    stop_timer(dev->reconnect_timer);
    dev->rebooting = false;
    if (!dev->closing)
        dev->disconnect_expected = false;
    if (dev->sm) {
        dev->cancel_gen = dev->op_gen;
        dev->sm_reset_reason = J_SM_RESET_CANCEL;
        J_state_machine_reset(dev->sm, J_SM_RESET_CANCEL);
        JD_run_sm(dev);
    }
}

// --- status ------------------------------------------------------------------------

extern "C" void JD_emvstatus_update(JD_dev_t *dev, JD_emvstatus_t status) {
    if (dev && dev->status_cb)
        dev->status_cb(status, dev->status_cb_data, dev);
}

// --- reboot ----------------------------------------------------------------------

extern "C" int JD_dev_reboot(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    dev->needs_reboot = false;
    int rc = JD_op_start(dev, JD_SLOT_REBOOT, "reboot", nullptr);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    rc = dev->ops.reboot(dev);
    if (rc != JD_RESULT_SUCCESS)
        return JD_dev_log_op_start_result(dev, rc, 0);
    dev->disconnect_expected = true;
    dev->rebooting = true;
    // As JD_op_run, with the disconnect steps on the stack before anything
    // is queued: a slot that left no machine queues the completion that
    // starts them, and that completion is for the top entry.
    JD_push_cbs(dev, cb, data);
    dev->op_running = true;
    setup_reboot(dev);
    if (dev->sm)
        start_machine(dev);
    else
        JD_enqueue_done_cb(dev);
    return JD_RESULT_SUCCESS;
}

void JD_mark_auto_reboot(JD_dev_t *dev, JD_slot_fn override, JD_slot_fn resume) {
    if (!dev)
        return;
    dev->disconnect_expected = true;
    dev->rebooting = true;
    dev->auto_reboot_expected = true;
    dev->ops.reboot_open_override = override;
    dev->ops.auto_reboot_done = resume;
    setup_reboot(dev);
}

void JD_unmark_auto_reboot(JD_dev_t *dev) {
    if (!dev)
        return;
    dev->disconnect_expected = false;
    dev->rebooting = false;
    dev->auto_reboot_expected = false;
    dev->ops.reboot_open_override = nullptr;
    dev->ops.auto_reboot_done = nullptr;
    for (size_t i = dev->cbs.size(); i-- > 0;) {
        if (dev->cbs[i].cb == (JD_done_cb)JD_reboot_disconnect_cb ||
            dev->cbs[i].cb == (JD_done_cb)JD_reboot_force_disconnect_cb)
            JD_cbs_erase(dev, i);
    }
}

void JD_reboot_force_disconnect_cb(JD_result_t result, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    dev->result = dev->reboot_canceled ? JD_RESULT_CANCEL : result;
    if (dev->rebooting && dev->io) {
        JD_dev_log(dev, JD_LOG_DEBUG, "JD REBOOT: Forcing disconnect");
        if (J_io_disconnect(dev->io) == 0)
            return;  // the disconnected event goes on
        dev->result = JD_RESULT_DEVICE_DISCONNECTED;
        jd_dev_release_io(dev);
    }
    JD_call_done_cb(dev);
}

void JD_reboot_disconnect_cb(JD_result_t result, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (!dev->rebooting) {
        // A cancel during the disconnect wait ends the reboot as cancelled,
        // even though the disconnect itself was the expected one.
        dev->result = dev->reboot_canceled ? JD_RESULT_CANCEL : result;
        JD_call_done_cb(dev);
        return;
    }
    JD_dev_log(dev, JD_LOG_DEBUG, "JD REBOOT: Initiating reconnect after reboot disconnect");
    dev->result = result;
    dev->attempt_count = 0;
    dev->last_conn_error.clear();
    J_event_timer_start(dev->reconnect_timer, (int64_t)dev->retry_interval);
}

void JD_reboot_retry_cb(JD_result_t result, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (dev->rebooting) {
        if (result != JD_RESULT_SUCCESS) {
            JD_dev_log(dev, JD_LOG_INFO, "JD REBOOT: Retrying reconnect: %s",
                       JD_result_to_str(result));
            dev->result = result;
            J_event_timer_start(dev->reconnect_timer, (int64_t)dev->retry_interval);
            if (dev->io)
                jd_dev_release_io(dev);
            dev->open = false;
            return;
        }
        JD_dev_log(dev, JD_LOG_INFO, "JD REBOOT: Not retrying reconnect: %s",
                   JD_result_to_str(result));
        dev->result = JD_RESULT_SUCCESS;
        JD_slot_fn resume = dev->ops.auto_reboot_done;
        if (resume) {
            dev->rebooting = false;
            dev->disconnect_expected = false;
            if (dev->sm) {
                J_state_machine_destroy(dev->sm);
                dev->sm = nullptr;
            }
            int rc = resume(dev);
            if (rc == JD_RESULT_SUCCESS && dev->sm) {
                start_machine(dev);
                return;
            }
            if (rc != JD_RESULT_SUCCESS)
                dev->result = (JD_result_t)rc;
        }
        JD_call_done_cb(dev);
        return;
    }
    reboot_stopped(dev);
}

// --- connection events ------------------------------------------------------------

void JD_open_cb(JD_result_t result, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    dev->result = result;
    if (result != JD_RESULT_SUCCESS) {
        // An IP-server-owned object's connection stays with the server.
        if (dev->ipserver_owned)
            dev->io = nullptr;
        else
            jd_dev_release_io(dev);
        dev->open = false;
    }
    JD_dev_log(dev, JD_LOG_INFO, "JD OPEN: Device open %s", dev->open ? "SUCCESS" : "FAIL");
    JD_call_done_cb(dev);
}

void JD_dev_write(JD_dev_t *dev) {
    if (!dev || !dev->io || !dev->write_buf || J_buf_len(dev->write_buf) == 0)
        return;
    J_io_write_from_buf(dev->io, dev->write_buf);
}

namespace {

void on_connected(JD_dev_t *dev) {
    if (dev->open)
        return;
    JD_dev_log_op_start(dev, "connected", nullptr);
    JD_messaging_clear_pending_messages(dev);
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "error");
    dev->open = true;
    JD_push_cbs(dev, (JD_done_cb)JD_open_cb, dev);
    JD_slot_fn slot;
    if (dev->rebooting)
        slot = dev->ops.reboot_open_override ? dev->ops.reboot_open_override : dev->ops.open_reboot;
    else
        slot = dev->ipserver_owned ? dev->ops.open_ipclient : dev->ops.open;
    make_kvs(dev);
    if (!slot) {
        dev->result = JD_RESULT_SUCCESS;
        JD_enqueue_done_cb(dev);
    } else {
        dev->result = (JD_result_t)slot(dev);
        if (dev->result == JD_RESULT_SUCCESS && dev->sm)
            start_machine(dev);
        else
            JD_enqueue_done_cb(dev);
    }
    JD_dev_log_op_start_result(dev, dev->result, 1);
}

void on_error(JD_dev_t *dev, J_io_t *io, const char *why = nullptr) {
    std::string text = why ? why : io ? J_io_get_error(io) : "";
    JD_dev_log(dev, JD_LOG_ERROR, "Error event: %s", text.c_str());
    if (!text.empty())
        dev->last_conn_error = text;
    JD_messaging_clear_pending_messages(dev);
    jd_dev_release_io(dev);
    dev->open = false;
    dev->result = JD_RESULT_GENERICFAIL;
    if (!(dev->rebooting && dev->keep_retrying)) {
        JD_set_error(dev, text.c_str());
        dev->rebooting = false;
    }
    JD_call_done_cb(dev);
}

// Most received bytes kept for a driver that reads them itself (own framing,
// passthrough) between two runs of its state machine. The framed link keeps
// no more than one frame still arriving; a driver that leaves this much
// unread is facing a terminal that floods it, and the bytes are dropped.
constexpr size_t JD_READ_MAX = 1024 * 1024;

void on_read(JD_dev_t *dev, J_io_t *io) {
    long n = J_io_read_into_parser(io, dev->read_parser);
    if (n < 0)
        return;
    if (dev->hello_limit) {
        // A dial-in connection that has not named itself may be anyone: it
        // gets only as many bytes as an open exchange takes.
        dev->hello_read += size_t(n);
        if (dev->hello_read > dev->hello_limit) {
            J_parser_clear(dev->read_parser);
            on_error(dev, io, "Terminal sent too much before it named itself");
            return;
        }
    }
    if (dev->sm) {
        stop_timer(dev->delay_timer);
        if (dev->delay_pending) {
            JD_dev_log(dev, JD_LOG_TRACE, "Delay timer interupted due to read");
            dev->delay_interrupted = true;
        }
    }
    JD_messaging_record_message(dev);
    if (J_parser_len(dev->read_parser) > JD_READ_MAX) {
        JD_dev_log(dev, JD_LOG_WARN, "Unread data was dropped (%zu bytes).",
                   J_parser_len(dev->read_parser));
        J_parser_clear(dev->read_parser);
    }
    JD_run_sm(dev);
}

void on_disconnected(JD_dev_t *dev) {
    if (dev->rebooting)
        JD_dev_log(dev, JD_LOG_INFO, "DISCONNECT: During reboot");
    else if (dev->disconnect_expected)
        JD_dev_log(dev, JD_LOG_INFO, "DISCONNECT: %sexpected", "");
    else
        JD_dev_log(dev, JD_LOG_ERROR, "DISCONNECT: %sexpected", "NOT ");
    JD_messaging_clear_pending_messages(dev);
    dev->auto_reboot_expected = false;
    stop_timer(dev->timeout_timer);
    if (dev->rebooting) {
        dev->result = JD_RESULT_DEVICE_DISCONNECTED;
    } else if (dev->disconnect_expected) {
        dev->result = JD_RESULT_SUCCESS;
        dev->disconnect_expected = false;
    } else {
        if (dev->sm)
            J_state_machine_reset(dev->sm, J_SM_RESET_DROP);
        dev->result = JD_RESULT_DEVICE_DISCONNECTED;
        JD_set_error(dev, "Device unexpectedly disconnected");
    }
    jd_dev_release_io(dev);
    dev->open = false;
    JD_call_done_cb(dev);
}

}  // namespace

void JD_event_cb(J_event_t * /*loop*/, int type, J_io_t *io, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (!dev || (dev->io && io && io != dev->io))
        return;
    switch (type) {
        case J_EVENT_CONNECTED:
            on_connected(dev);
            break;
        case J_EVENT_ACCEPT:
        case J_EVENT_ERROR:
            on_error(dev, io);
            break;
        case J_EVENT_READ:
            on_read(dev, io);
            break;
        case J_EVENT_DISCONNECTED:
            on_disconnected(dev);
            break;
        case J_EVENT_WRITABLE:
            JD_dev_write(dev);
            break;
        default:
            break;
    }
}

// --- tracing ---------------------------------------------------------------------

void JD_trace_sm(void *data, int kind, uint64_t /*id*/, int /*status_number*/, const char *descr,
                 int result) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (kind == J_SM_TRACE_ENTERED)
        JD_dev_log(dev, JD_LOG_TRACE, "State: %s", descr ? descr : "");
    else if (kind == J_SM_TRACE_RETURNED && result == J_SM_WAIT)
        JD_dev_log(dev, JD_LOG_TRACE, "State: %s: WAIT", descr ? descr : "");
}

void JD_trace_io(void *data, int kind, const unsigned char *bytes, size_t len) {
    JD_dev_log_traffic((JD_dev_t *)data, kind, bytes, len);
}
