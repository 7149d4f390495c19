// Transaction object and table; see txn.h.
#include "txn.h"

#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "comm_action.h"
#include "comm_conn.h"
#include "gui.h"
#include "jd_carddata.h"
#include "jd_device.h"
#include "jd_load.h"
#include "jd_ops.h"
#include "jd_strings.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "pellox.h"
#include "quilvar.h"
#include "settings.h"
#include "verify.h"

int modify_pending = 0;
J_event_trigger_t *signal_modify = nullptr;
J_event_trigger_t *signal_shutdown = nullptr;
void (*b_txn_upstream_timeout_cb)(b_txn_t *txn) = nullptr;
int (*b_txn_pellox_action_kind)(const char *action) = nullptr;

namespace {

// b_id (lower-cased: ids match in any case) to transaction. Not owning.
std::unordered_map<std::string, b_txn_t *> *trans_uids = nullptr;

b_txn_device_ops device_ops{};
b_txn_merchinfo_ops merchinfo_ops{};

bool is_set(const char *v) {
    return v && *v;
}

const char *req_get(const b_txn_t *txn, const char *key) {
    return b_txn_req_get(txn, key);
}

bool istarts_with(const std::string &s, const char *prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && J_str_ieq(std::string_view(s).substr(0, n), prefix);
}

void kvs_destroy(J_kvs_t **kvs) {
    J_kvs_destroy(*kvs);
    *kvs = nullptr;
}

void upstream_timer_cb(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    if (b_txn_upstream_timeout_cb)
        b_txn_upstream_timeout_cb(static_cast<b_txn_t *>(data));
}

std::string lower(const char *s) {
    return J_str_lower(s ? s : "");
}

// Hundredths of a decimal text; false when it is not one.
bool hundredths(const char *text, int64_t *out) {
    *out = 0;
    if (!is_set(text))
        return true;
    return J_decimal_parse(J_str_trim(text), out);
}
}  // namespace

// Every request takes one, so they are drawn 64 at a time: one draw from the
// random generator costs more than all the rest of a ping's work.
uint64_t b_txn_random_u64(void) {
    static std::mutex mu;
    static uint64_t pool[64];
    static size_t left = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (left == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(pool), sizeof pool) != 1) {
            // Group ids and made-up b_ids only need to differ, not to be
            // secret, so a weaker source will do.
            std::random_device rd;
            return (static_cast<uint64_t>(rd()) << 32) ^ rd();
        }
        left = std::size(pool);
    }
    return pool[--left];
}

const char *b_txn_req_get(const b_txn_t *txn, const char *key) {
    return txn && txn->request ? J_kvs_get(txn->request, key) : nullptr;
}

void b_txn_set_device_ops(const b_txn_device_ops *ops) {
    device_ops = ops ? *ops : b_txn_device_ops{};
}
void b_txn_set_merchinfo_ops(const b_txn_merchinfo_ops *ops) {
    merchinfo_ops = ops ? *ops : b_txn_merchinfo_ops{};
}

void b_txn_init(void) {
    if (!trans_uids)
        trans_uids = new std::unordered_map<std::string, b_txn_t *>();
}

void b_txn_deinit(void) {
    delete trans_uids;
    trans_uids = nullptr;
}

// ---------------------------------------------------------------------------
// Running count

void b_txn_running_add(void) {
    ++b_txn_running;
}

void b_txn_running_dec(void) {
    long left = --b_txn_running;
    // A configuration change or shutdown waits until it is the only
    // transaction at work. Parked requests do not count: they cannot finish
    // before the change does, so counting them would wait forever.
    if (left - static_cast<long>(b_txn_pending_cnt()) != 1)
        return;
    if (modify_pending) {
        if (signal_modify)
            J_event_trigger_signal(signal_modify);
    } else if (shutdown_pending) {
        if (signal_shutdown)
            J_event_trigger_signal(signal_shutdown);
    }
}

bool b_txn_running_have(void) {
    return b_txn_running != 0;
}
long b_txn_running_cnt(void) {
    return b_txn_running;
}

// ---------------------------------------------------------------------------
// Life

b_txn_t *b_txn_create(const J_kvs_t *request, comm_state_t *conn) {
    b_txn_running_add();
    auto *txn = new b_txn_t();
    txn->conn = conn;
    txn->request = request ? J_kvs_copy(request) : J_kvs_create(1);
    txn->request->nocase = true;
    txn->result = J_kvs_create(1);
    txn->carddata = b_enc_dict_create();
    txn->credentials = b_enc_dict_create();
    if (!txn->carddata || !txn->credentials) {
        // No key for the secrets: the request cannot be taken on.
        txn->conn = nullptr;
        b_txn_destroy(txn);
        return nullptr;
    }
    const char *password = J_kvs_get(txn->request, "password");
    if (password) {
        int rc = b_enc_dict_insert(txn->credentials, "password", password);
        J_kvs_remove(txn->request, "password");
        if (rc < 0) {
            txn->conn = nullptr;
            b_txn_destroy(txn);
            return nullptr;
        }
    }
    txn->upstream_status = 0;
    txn->upstream_req = J_kvs_create(1);
    if (b_el)
        txn->upstream_timer = J_event_timer_add(b_el, upstream_timer_cb, txn);
    txn->upstream_extra = J_kvs_create(1);
    J_kvs_set(txn->upstream_extra, "b_groupid", std::to_string(b_txn_random_u64()).c_str());
    J_kvs_set(txn->upstream_extra, "b_version", b_version);
    return txn;
}

void b_txn_destroy(b_txn_t *txn) {
    if (!txn)
        return;
    if (txn->gui) {
        b_gui_hide();
        b_gui_reset();
        if (device_ops.release_gui)
            device_ops.release_gui(txn);
        txn->gui = 0;
    }
    kvs_destroy(&txn->request);
    kvs_destroy(&txn->result);
    kvs_destroy(&txn->saved_result);
    kvs_destroy(&txn->devinfo);
    kvs_destroy(&txn->upstream_extra);
    if (txn->merchinfo && merchinfo_ops.destroy)
        merchinfo_ops.destroy(txn->merchinfo);
    txn->merchinfo = nullptr;
    kvs_destroy(&txn->upstream_req);
    kvs_destroy(&txn->upstream_resp);
    if (txn->upstream_timer)
        J_event_timer_remove(txn->upstream_timer);
    txn->upstream_timer = nullptr;
    // A request still in flight must not answer into freed memory.
    if (txn->upstream_trans)
        LP_trans_delete(txn->upstream_trans);
    txn->upstream_trans = nullptr;
    b_enc_dict_destroy(txn->carddata);
    b_enc_dict_destroy(txn->credentials);
    txn->carddata = txn->credentials = nullptr;
    for (std::string *s : {&txn->result_csv, &txn->upstream_csv, &txn->cardtype, &txn->signature,
                           &txn->ttid, &txn->mac_key, &txn->pin_key, &txn->mac, &txn->macdata,
                           &txn->emv_response, &txn->tip, &txn->cashback})
        J_wipe_clear(*s);
    if (txn->ld)
        JD_load_destroy(txn->ld);
    txn->ld = nullptr;
    // An operation still running on the terminal (a close under way after a
    // cancel, say) must not report into this transaction once it is freed.
    if (txn->dev && device_ops.drop_callbacks)
        device_ops.drop_callbacks(txn->dev);
    txn->dev = nullptr;
    if (!txn->device_uid.empty()) {
        if (device_ops.clear_reap_time)
            device_ops.clear_reap_time(txn->device_uid.c_str());
        if (device_ops.release)
            device_ops.release(txn->device_uid.c_str());
    }
    if (!txn->b_id.empty() && trans_uids) {
        auto it = trans_uids->find(lower(txn->b_id.c_str()));
        if (it != trans_uids->end() && it->second == txn)
            trans_uids->erase(it);
    }
    if (txn->conn && !txn->keep_conn)
        comm_state_destroy(txn->conn);
    txn->conn = nullptr;
    kvs_destroy(&txn->dev_result_dict);
    J_state_machine_destroy(txn->sm);
    J_state_machine_destroy(txn->sm_next);
    // A runner still queued must not find the object gone.
    if (b_el)
        J_event_cancel_tasks(b_el, txn);
    delete txn;
    b_txn_running_dec();
}

int b_txn_uid_add(const char *b_id, b_txn_t *txn) {
    if (!is_set(b_id) || !txn || !trans_uids)
        return 0;
    if (!trans_uids->emplace(lower(b_id), txn).second)
        return 0;
    txn->b_id = b_id;
    return 1;
}

void b_txn_uid_remove(const char *b_id) {
    if (is_set(b_id) && trans_uids)
        trans_uids->erase(lower(b_id));
}

b_txn_t *b_txn_uid_find(const char *b_id) {
    if (!is_set(b_id) || !trans_uids)
        return nullptr;
    auto it = trans_uids->find(lower(b_id));
    return it == trans_uids->end() ? nullptr : it->second;
}

size_t b_txn_uid_count(void) {
    return trans_uids ? trans_uids->size() : 0;
}

void b_txn_queue_runner(b_txn_t *txn) {
    if (!txn || !txn->runner || !b_el)
        return;
    // At most one runner task per transaction: a cancel that comes while the
    // runner is already queued must not make it run (and end) twice.
    J_event_cancel_tasks(b_el, txn);
    J_event_queue_task(b_el, txn->runner, txn);
}

// ---------------------------------------------------------------------------
// Cancel and reap

void b_txn_set_txn_canceled(b_txn_t *txn, int cause) {
    if (!txn || txn->canceled)
        return;
    txn->canceled = cause;
    b_txn_pass_cancel_on(txn);
}

void b_txn_pass_cancel_on(b_txn_t *txn) {
    if (!txn || !txn->canceled || txn->cancel_started)
        return;
    if (txn->dev && JD_isop_running(txn->dev)) {
        // The operation's completion queues the runner. A refused cancel
        // means the operation has ended already: its completion brings the
        // runner back here.
        if (!txn->cancel_op && JD_cancel(txn->dev) == JD_RESULT_SUCCESS)
            txn->cancel_op = txn->cancel_told = true;
        return;
    }
    if (txn->cancel_told)
        return;
    txn->cancel_told = true;
    if (txn->gui)
        b_gui_show_status();
    if (txn->sm)
        J_state_machine_reset(txn->sm, J_SM_RESET_CANCEL);
    b_txn_queue_runner(txn);
}

void b_txn_reap(int force) {
    if (!trans_uids || !device_ops.get_reap_time)
        return;
    int64_t now = J_time();
    std::vector<b_txn_t *> due;
    for (auto &[id, txn] : *trans_uids) {
        if (txn->action != B_ACTION_TXNSTART || txn->device_uid.empty())
            continue;
        int64_t at = device_ops.get_reap_time(txn->device_uid.c_str());
        if (at != 0 && (force || now >= at))
            due.push_back(txn);
    }
    for (b_txn_t *txn : due) {
        if (device_ops.clear_reap_time)
            device_ops.clear_reap_time(txn->device_uid.c_str());
        b_txn_set_txn_canceled(txn, B_TXN_CANCELED);
    }
}

// ---------------------------------------------------------------------------
// Results

void b_txn_set_result(b_txn_t *txn, int code, const char *format, ...) {
    if (!txn)
        return;
    J_kvs_t *dict = J_kvs_create(1);
    if (is_set(format)) {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        J_kvs_set(dict, "verbiage", text);
    }
    b_txn_set_result_dict(txn, code, dict);
    J_kvs_destroy(dict);
    b_txn_update_rcpt_data(txn);
}

void b_txn_set_result_dict(b_txn_t *txn, int code, const J_kvs_t *dict) {
    if (!txn)
        return;
    txn->errcode = code;
    if (!txn->result)
        txn->result = J_kvs_create(1);
    if (dict)
        J_kvs_merge(txn->result, dict);
    // A reply that failed must not look approved.
    const char *c = J_kvs_get(txn->result, "code");
    if (c && J_str_ieq(c, "auth") && code != B_ERR_SUCCESS)
        J_kvs_set(txn->result, "code", "DENY");
    const char *name = b_errcode_from_enum(code);
    if (name)
        J_kvs_set(txn->result, "b_errorcode", name);
    else
        J_kvs_remove(txn->result, "b_errorcode");
}

void b_txn_set_result_cvs(b_txn_t *txn, int code, const char *text) {
    if (!txn)
        return;
    txn->errcode = code;
    txn->result_csv = text ? text : "";
}

// ---------------------------------------------------------------------------
// Receipt keys

void b_txn_update_rcpt_data_kv(b_txn_t *txn, const char *key) {
    if (!txn || !txn->result || !txn->upstream_resp || J_kvs_get(txn->result, key))
        return;
    const char *v = J_kvs_get(txn->upstream_resp, key);
    if (!v)
        return;
    if (strcmp(key, "account") != 0) {
        J_kvs_set(txn->result, key, v);
        return;
    }
    // The server's account goes to the POS masked like the card's: when the
    // card gave none to mask (a chip without track 2 data), the server's
    // own copy must not reach the POS in the clear.
    std::string a = v;
    for (size_t i = 0; i + 4 < a.size(); ++i) a[i] = 'X';
    J_kvs_set(txn->result, key, a.c_str());
    J_wipe_clear(a);
}

void b_txn_update_rcpt_data(b_txn_t *txn) {
    if (!txn)
        return;
    if (!txn->result)
        txn->result = J_kvs_create(1);
    if (txn->upstream_resp) {
        for (const auto &[k, v] : txn->upstream_resp->items)
            if (!v.empty() && istarts_with(k, "rcpt_"))
                J_kvs_set(txn->result, k.c_str(), v.c_str());
    }
    if (!txn->tip.empty())
        J_kvs_set(txn->result, "b_tip", txn->tip.c_str());
    if (!txn->cashback.empty())
        J_kvs_set(txn->result, "b_cashback", txn->cashback.c_str());
    if (txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH)) {
        std::string type = b_cardtype_str(txn);
        if (!type.empty()) {
            J_kvs_set(txn->result, "cardtype", type.c_str());
            txn->cardtype = type;
        } else if (!txn->cardtype.empty()) {
            J_kvs_set(txn->result, "cardtype", txn->cardtype.c_str());
        }
        const char *cls = b_cardclass_to_str(txn->cardclass);
        if (is_set(cls))
            J_kvs_set(txn->result, "b_cardclass", cls);
    }
    b_txn_update_rcpt_data_kv(txn, "cardholdername");
    b_txn_update_rcpt_data_kv(txn, "account");
    if (!J_kvs_get(txn->result, "language") && txn->carddata) {
        char *lang = b_enc_dict_get_direct(txn->carddata, "language");
        if (lang)
            J_kvs_set(txn->result, "language", lang);
        b_enc_dict_free_value(lang);
    }
}

void b_txn_add_receipt_data(b_txn_t *txn) {
    if (!txn || !(txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH |
                                 B_ACTION_DEVICELOAD)))
        return;
    b_txn_update_rcpt_data(txn);
    if (!txn->merchinfo)
        return;
    if (merchinfo_ops.merge_receipt_fields)
        merchinfo_ops.merge_receipt_fields(txn->merchinfo, txn->result);
    const char *type = J_kvs_get(txn->result, "cardtype");
    const char *key = is_set(type) ? type : "";
    // With a card type its own ids win; the calls fall back to the defaults.
    std::string id = merchinfo_ops.merch_id ? merchinfo_ops.merch_id(txn->merchinfo, key) : "";
    std::string proc =
        merchinfo_ops.merch_proc ? merchinfo_ops.merch_proc(txn->merchinfo, key) : "";
    if (!id.empty())
        J_kvs_set(txn->result, "merch_id", id.c_str());
    if (!proc.empty())
        J_kvs_set(txn->result, "merch_proc", proc.c_str());
}

// ---------------------------------------------------------------------------
// Payment-server request keys

void b_txn_load_req_data_into_pellox_req(b_txn_t *txn) {
    if (!txn || !txn->request)
        return;
    if (!txn->upstream_req)
        txn->upstream_req = J_kvs_create(1);
    for (const auto &[k, v] : txn->request->items) {
        if (istarts_with(k, "b_") || J_str_ieq(k, "error"))
            continue;
        J_kvs_set(txn->upstream_req, k.c_str(), v.c_str());
    }
    if (!J_kvs_get(txn->upstream_req, "timeout"))
        J_kvs_set(txn->upstream_req, "timeout", "30");
}

void b_txn_load_card_data_into_pellox_req(b_txn_t *txn) {
    if (!txn || !txn->carddata)
        return;
    if (!txn->upstream_req)
        txn->upstream_req = J_kvs_create(1);
    b_enc_dict_iter *it = nullptr;
    b_enc_dict_enumerate(txn->carddata, &it);
    const char *name = nullptr;
    char *value = nullptr;
    while (b_enc_dict_enumerate_next(txn->carddata, it, &name, &value)) {
        std::string n = name ? name : "";
        if (!istarts_with(n, "b_") && !J_str_ieq(n, "error"))
            J_kvs_set(txn->upstream_req, n.c_str(), value ? value : "");
        b_enc_dict_free_value(value);
        value = nullptr;
    }
    b_enc_dict_enumerate_free(it);
    if (txn->nochipterm)
        J_kvs_set(txn->upstream_req, "emv_fallback", "nochipterm");
}

// ---------------------------------------------------------------------------
// Direct actions

namespace {
// Exact comparison of the two passwords, in time that does not depend on
// where they differ.
bool same_password(const b_txn_t *a, const b_txn_t *b) {
    char *pa = b_enc_dict_get_direct(a->credentials, "password");
    char *pb = b_enc_dict_get_direct(b->credentials, "password");
    bool same = false;
    if (pa && pb) {
        size_t la = strlen(pa), lb = strlen(pb);
        same = la == lb && CRYPTO_memcmp(pa, pb, la) == 0;
    }
    b_enc_dict_free_value(pa);
    b_enc_dict_free_value(pb);
    return same;
}
}  // namespace

b_txn_t *b_txn_get_match_tran(b_txn_t *txn) {
    const char *id = req_get(txn, "b_id");
    if (!is_set(id)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "b_id missing or invalid command");
        return nullptr;
    }
    b_txn_t *other = b_txn_uid_find(id);
    if (!other) {
        b_txn_set_result(txn, B_ERR_UID_NOT_FOUND, "No outstanding transaction found");
        return nullptr;
    }
    const char *u1 = req_get(txn, "username");
    const char *u2 = req_get(other, "username");
    if (!u1 || !u2 || !J_str_ieq(u1, u2) || !same_password(txn, other)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Authentication mismatch");
        return nullptr;
    }
    return other;
}

void b_txn_do_status(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    J_kvs_t *d = J_kvs_create(1);
    if (t->canceled) {
        J_kvs_set(d, "verbiage", "Canceling...");
        J_kvs_set(d, "b_status", b_status_from_enum(B_STATUS_CANCEL));
    } else if (t->status_code != 0) {
        J_kvs_set(d, "verbiage", is_set(t->status_text) ? t->status_text : "Working...");
        J_kvs_set(d, "b_status", b_status_from_enum(t->status_code));
        const char *why = b_cardreject_reason_to_str(t->reject_reason);
        if (t->reject_reason && t->status_code >= B_STATUS_CARD &&
            t->status_code <= B_STATUS_CARD_T && why)
            J_kvs_set(d, "b_represent", why);
    } else {
        const char *descr = J_state_machine_active_state_descr(t->sm);
        if (is_set(descr)) {
            J_kvs_set(d, "verbiage", descr);
            J_kvs_set(d, "b_status", b_status_from_enum(J_state_machine_active_status(t->sm)));
        } else {
            J_kvs_set(d, "verbiage", "Working...");
            J_kvs_set(d, "b_status", b_status_from_enum(B_STATUS_WORKING));
        }
    }
    J_kvs_set(d, "b_cancelable", b_is_cancelable(t) ? "yes" : "no");
    b_txn_set_result_dict(txn, B_ERR_SUCCESS, d);
    J_kvs_destroy(d);
}

void b_txn_do_cancel(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    if (t->canceled) {
        b_txn_set_result(txn, B_ERR_SUCCESS, "Cancellation already in progress...");
        return;
    }
    if (!b_is_cancelable(t)) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "Not eligible for cancellation");
        return;
    }
    b_txn_set_result(txn, B_ERR_SUCCESS, "Canceling transaction");
    b_txn_set_txn_canceled(t, B_TXN_CANCELED);
}

void b_txn_do_pole(b_txn_t *txn) {
    b_txn_t *t = b_txn_get_match_tran(txn);
    if (!t)
        return;
    if (t->quickchip == B_QUICKCHIP_NONE) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "Pole display can only be used with quick chip");
        return;
    }
    if (t->canceled) {
        b_txn_set_result(txn, B_ERR_CANCELED, "Transaction is canceling");
        return;
    }
    if (!t->dev || !(JD_dev_capabilities(t->dev) & B_CAPS_POLE)) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Device does not support pole display");
        return;
    }
    if (!t->pole_ok) {
        b_txn_set_result(txn, B_ERR_FAILURE2, "Pole display cannot be updated at this time");
        return;
    }
    const char *msg = req_get(txn, "b_message");
    JD_dev_update_pole(t->dev, msg ? msg : "");
    b_txn_set_result(txn, B_ERR_SUCCESS, "Pole message sent to device");
}

void b_txn_transfer_state(b_txn_t *f) {
    b_txn_t *t = b_txn_get_match_tran(f);
    if (!t)
        return;
    if (t->action != B_ACTION_TXNSTART) {
        b_txn_set_result(f, B_ERR_INVALID_PARAM, "Transaction not eligible for finish");
        return;
    }
    if (t->quickchip != B_QUICKCHIP_ANSWERED) {
        b_txn_set_result(f, B_ERR_INVALID_USE, "Start not complete");
        return;
    }
    const char *fa = req_get(f, "action");
    const char *ta = req_get(t, "action");
    if (is_set(fa) && !J_str_ieq(fa, ta ? ta : "")) {
        b_txn_set_result(f, B_ERR_INVALID_PARAM, "Start and Finish action cannot be different");
        return;
    }
    // The amount is checked before anything of the finish is taken over, so
    // a refused finish leaves the start held exactly as it was. The finish
    // skips verification, so its amount gets verification's rules here.
    const char *given = req_get(f, "amount");
    if (is_set(given) && !b_verify_amount(t, f->request, f))
        return;
    std::string amount;
    if (b_txn_amount_required(t)) {
        char buf[64];
        if (b_txn_amount_error(f)) {
            b_txn_set_result(f, B_ERR_INVALID_PARAM, "Invalid amount");
            return;
        }
        if (!b_txn_calc_amount(f, buf, sizeof buf)) {
            b_txn_set_result(f, B_ERR_INVALID_PARAM, "Missing amount");
            return;
        }
        amount = buf;
    }
    J_kvs_merge(t->request, f->request);
    if (!amount.empty())
        J_kvs_set(t->request, "amount", amount.c_str());
    const char *flags = req_get(f, "b_flags");
    t->action = B_ACTION_TXNFINISH;
    t->quickchip = B_QUICKCHIP_FINISHED;
    t->flags = b_parse_flags(flags ? flags : "", nullptr, 0);
    t->pole_ok = 0;
    if (f->conn) {
        J_io_t *io = f->conn->io;
        comm_disassociate_io_tran(f);
        if (t->conn && !t->keep_conn)
            comm_state_destroy(t->conn);
        t->conn = f->conn;
        t->keep_conn = 0;
        f->conn = nullptr;
        comm_associate_io_tran(io, t);
    }
    b_txn_queue_runner(t);
}

// ---------------------------------------------------------------------------
// Resets

void b_txn_start_cardentry(b_txn_t *txn) {
    b_enc_dict *fresh = b_enc_dict_create();
    if (fresh) {
        b_enc_dict_destroy(txn->carddata);
        txn->carddata = fresh;
    } else if (txn->carddata) {
        // No new key: empty the old dictionary rather than keep stale card data.
        b_enc_dict_iter *it = nullptr;
        b_enc_dict_enumerate(txn->carddata, &it);
        std::vector<std::string> names;
        const char *name = nullptr;
        char *value = nullptr;
        while (b_enc_dict_enumerate_next(txn->carddata, it, &name, &value)) {
            names.emplace_back(name ? name : "");
            b_enc_dict_free_value(value);
            value = nullptr;
        }
        b_enc_dict_enumerate_free(it);
        for (const auto &n : names) b_enc_dict_remove(txn->carddata, n.c_str());
    }
    txn->entry = 0;
    txn->debit_network = 0;
    txn->mac_required = 0;
    txn->emv_flags = 0;
}

void b_txn_restart_mid(b_txn_t *txn) {
    txn->return_state = 0;
    txn->upstream_status = 0;
    if (txn->upstream_req)
        J_kvs_clear(txn->upstream_req);
    txn->upstream_action.clear();
    kvs_destroy(&txn->upstream_resp);
    for (std::string *s : {&txn->result_csv, &txn->upstream_csv, &txn->ttid, &txn->mac,
                           &txn->macdata, &txn->emv_response})
        J_wipe_clear(*s);
    if (txn->carddata) {
        b_enc_dict_remove(txn->carddata, "pin");
        b_enc_dict_remove(txn->carddata, "ksn");
    }
    txn->auth_outcome = 0;
    txn->errcode = 0;
    if (txn->gui)
        b_gui_set_can_cancel(1);
}

void b_txn_restart_start(b_txn_t *txn) {
    b_txn_start_cardentry(txn);
    txn->cardclass = 0;
    txn->force_insert = 0;
    txn->chip_attempts = txn->cless_attempts = txn->swipe_attempts = 0;
    b_txn_restart_mid(txn);
}

// ---------------------------------------------------------------------------
// Amounts

int64_t b_txn_calc_amount_num(const b_txn_t *txn) {
    const char *amount = req_get(txn, "amount");
    if (!is_set(amount))
        return 0;
    int64_t a = 0, t = 0, c = 0, sum = 0;
    if (!hundredths(amount, &a) || !hundredths(txn->tip.c_str(), &t) ||
        !hundredths(txn->cashback.c_str(), &c))
        return -1;
    if (__builtin_add_overflow(a, t, &sum) || __builtin_add_overflow(sum, c, &sum) || sum < 0)
        return -1;
    return sum;
}

int b_txn_amount_error(const b_txn_t *txn) {
    const char *amount = req_get(txn, "amount");
    return is_set(amount) && b_txn_calc_amount_num(txn) < 0;
}

int b_txn_calc_amount(const b_txn_t *txn, char *buffer, size_t size) {
    if (buffer && size)
        buffer[0] = '\0';
    const char *amount = req_get(txn, "amount");
    if (!is_set(amount))
        return 0;
    int64_t sum = b_txn_calc_amount_num(txn);
    if (sum < 0)
        return 0;
    if (buffer && size)
        snprintf(buffer, size, "%lld.%02lld", static_cast<long long>(sum / 100),
                 static_cast<long long>(sum % 100));
    return 1;
}

bool b_txn_amount_allowed(const b_txn_t *txn) {
    const char *a = req_get(txn, "action");
    if (!a)
        return true;
    for (const char *no :
         {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly", "cashout", "cardtype"})
        if (J_str_ieq(a, no))
            return false;
    return true;
}

bool b_txn_amount_required(const b_txn_t *txn) {
    const char *a = req_get(txn, "action");
    if (b_txn_pellox_action_kind && b_txn_pellox_action_kind(a ? a : "") == 2)
        return false;
    if (a)
        for (const char *no : {"activate", "issue", "admin"})
            if (J_str_ieq(a, no))
                return false;
    return true;
}

bool b_txn_iscnp(const b_txn_t *txn) {
    if (txn->flags & B_FLAG_KEY)
        return true;
    if (txn->merchinfo && merchinfo_ops.industry && (merchinfo_ops.industry(txn->merchinfo) & 6))
        return true;
    const char *present = req_get(txn, "cardpresent");
    return present && !J_ini_truth(present, false);
}

// ---------------------------------------------------------------------------
// Card queries

namespace {
char *dup_text(const std::string &s) {
    char *out = static_cast<char *>(malloc(s.size() + 1));
    if (out)
        memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Wipes the text on every way out.
struct SecretText {
    char *p = nullptr;
    ~SecretText() { b_enc_dict_free_value(p); }
};

}  // namespace

char *b_txn_get_account(const b_txn_t *txn) {
    if (!txn || !txn->carddata)
        return nullptr;
    const b_enc_dict *cd = txn->carddata;
    std::string account;
    SecretText v;
    if (b_enc_dict_get(cd, "icc", &v.p)) {
        if (!is_set(v.p))
            return nullptr;
        J_tlv_set_t *set = J_tlv_parse_tlv(v.p, nullptr, 0);
        char track2[64] = {};
        bool have = set && J_tlv_tag_get_data(set, "57", track2, sizeof track2);
        J_kvs_destroy(set);
        JD_card_fields_t f;
        if (have && JD_card_parse_track2(track2, strlen(track2), &f))
            account.assign(track2 + f.account_at, f.account_len);
        J_wipe(track2, sizeof track2);
        if (!have)
            return nullptr;
    } else if (b_enc_dict_get(cd, "trackdata", nullptr) ||
               b_enc_dict_get(cd, "e_trackdata", nullptr)) {
        b_enc_dict_get(cd, "trackdata", &v.p);
        if (!is_set(v.p)) {
            b_enc_dict_free_value(v.p);
            v.p = nullptr;
            b_enc_dict_get(cd, "e_trackdata", &v.p);
        }
        JD_card_fields_t f;
        if (v.p && JD_card_parse_tracks(v.p, strlen(v.p), &f))
            account.assign(v.p + f.account_at, f.account_len);
    } else if (b_enc_dict_get(cd, "account", nullptr) || b_enc_dict_get(cd, "e_account", nullptr)) {
        b_enc_dict_get(cd, "account", &v.p);
        if (is_set(v.p)) {
            account = v.p;
        } else {
            b_enc_dict_free_value(v.p);
            v.p = nullptr;
            b_enc_dict_get(cd, "e_account", &v.p);
            std::string e = v.p ? v.p : "";
            account = e.substr(0, e.find('|'));
            J_wipe_clear(e);
        }
    } else if (b_enc_dict_get(cd, "e_datafieldmasked", &v.p)) {
        account = v.p ? v.p : "";
    }
    char *out = account.empty() ? nullptr : dup_text(account);
    J_wipe_clear(account);
    return out;
}

char *b_txn_get_account_masked(const b_txn_t *txn) {
    SecretText acct;
    acct.p = b_txn_get_account(txn);
    if (!is_set(acct.p))
        return nullptr;
    std::string a = acct.p;
    size_t n = a.size();
    if (n > 4) {
        bool bin = J_ini_truth(b_settings_get_value_key(B_SET_QUILVAR_RETURNBIN), false);
        if (!(bin && n <= 10)) {
            size_t keep_front = bin ? 6 : 0;
            for (size_t i = keep_front; i < n - 4; ++i) a[i] = 'X';
        }
    }
    char *out = dup_text(a);
    J_wipe_clear(a);
    return out;
}

unsigned b_get_entrymodes(const b_txn_t *txn) {
    const unsigned msr = JD_INTERFACE_MSR, chip = JD_INTERFACE_CONTACT,
                   tap = JD_INTERFACE_CONTACTLESS;
    unsigned m = msr | chip | tap;
    if (txn->force_insert && txn->chip_attempts < 3)
        m = chip;
    if (txn->chip_attempts >= 3)
        m &= ~chip;
    if (txn->cless_attempts >= 3)
        m &= ~tap;
    if (!(txn->caps & JD_CAPS_EMV))
        m &= ~chip;
    if (!(txn->caps & JD_CAPS_CLESS))
        m &= ~tap;
    if (txn->merchinfo && merchinfo_ops.contact_emv && !merchinfo_ops.contact_emv(txn->merchinfo))
        m &= ~chip;
    // A tap alone is no choice to offer: fall back to the stripe, until that
    // has failed three times too.
    if ((m & ~tap) == 0 || txn->swipe_attempts >= 3)
        m = txn->swipe_attempts < 3 ? msr | tap : 0;
    return m & ~txn->disabled_interfaces;
}

int b_get_trantype(const b_txn_t *txn) {
    const char *a = req_get(txn, "action");
    int kind = b_txn_pellox_action_kind ? b_txn_pellox_action_kind(a ? a : "") : 0;
    switch (kind) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 4;
        case 4:
            return 3;
        case 5:
            return 5;
        case 6:
            return 6;
        case 7:
            return 8;
        case 8:
            return 7;
        default:
            return 2;
    }
}

int b_get_inputtype(const b_txn_t *txn) {
    const char *t = req_get(txn, "b_inputtype");
    if (!t)
        return 0;
    if (J_str_ieq(t, "phonenum"))
        return 1;
    if (J_str_ieq(t, "invoicenum"))
        return 2;
    if (J_str_ieq(t, "zip"))
        return 3;
    return 0;
}

// ---------------------------------------------------------------------------
// Vocabulary read from a transaction

void b_status_update(b_txn_t *txn, int status, const char *text) {
    if (!txn)
        return;
    txn->status_code = status;
    txn->status_text = is_set(text) ? text : "Working...";
}

std::string b_cardtype_str(const b_txn_t *txn) {
    if (!txn)
        return {};
    const char *r = txn->result ? J_kvs_get(txn->result, "cardtype") : nullptr;
    const char *u = txn->upstream_resp ? J_kvs_get(txn->upstream_resp, "cardtype") : nullptr;
    std::string text = b_cardtype_text(r, u, txn->cardtype.c_str(), txn->cardclass);
    if (text.size() > 127)
        text.resize(127);
    return text;
}

int b_get_display_language(const b_txn_t *txn) {
    if (!txn)
        return 0;
    const char *r = txn->result ? J_kvs_get(txn->result, "language") : nullptr;
    char *card = txn->carddata ? b_enc_dict_get_direct(txn->carddata, "language") : nullptr;
    int lang = b_display_language_from(r, card, req_get(txn, "b_language"));
    b_enc_dict_free_value(card);
    return lang;
}

const char *b_get_display_message(const b_txn_t *txn, uint64_t prompt_id) {
    return JD_msg_to_string(b_get_display_language(txn), prompt_id);
}

bool b_is_cancelable(const b_txn_t *txn) {
    return txn && !txn->canceled && b_action_is_cancelable(txn->action);
}

bool b_delayed_response(const b_txn_t *txn) {
    return txn && (txn->flags & B_FLAG_DELAYRESPONSE);
}

uint32_t b_parse_serial_flags(void) {
    const char *v = b_settings_get_value_key(B_SET_QUILVAR_SERIALQUIRKS);
    return b_parse_serial_flags_text(v ? v : "");
}

uint32_t b_parse_gui_mode(void) {
    const char *v = b_settings_get_value_key(B_SET_QUILVAR_GUIMODE);
    return b_parse_gui_mode_text(v ? v : "");
}
