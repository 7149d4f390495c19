// The transaction object: its life, cancel, resets and card queries; see txn.h.
#include "quilvar/txn.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "jdevices/jd_carddata.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "pellox.h"
#include "quilvar/gui.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/txn_internal.h"
#include "quilvar/upstream.h"

int modify_pending = 0;
int shutdown_pending = 0;
J_event_trigger_t *signal_modify = nullptr;
J_event_trigger_t *signal_shutdown = nullptr;
void (*b_txn_upstream_timeout_cb)(b_txn_t *txn) = nullptr;
int (*b_txn_pellox_action_kind)(const char *action) = nullptr;
J_state_machine_t *(*b_create_state_machine_canceled_fn)(void) = nullptr;
J_state_machine_t *(*b_create_state_machine_device_done_fn)(void) = nullptr;
J_state_machine_t *(*b_create_state_machine_reversal_fn)(void) = nullptr;
bool (*b_devices_log_pending_fn)(const b_txn_t *txn) = nullptr;

b_txn_device_ops b_txn_device_hooks{};
b_txn_merchinfo_ops b_txn_merchinfo_hooks{};
namespace {
b_txn_parked_ops parked_ops{};
b_txn_conn_ops conn_ops{};
}  // namespace

namespace {

bool is_set(const char *v) {
    return v && *v;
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

J_event_timer_t *b_txn_upstream_timer(b_txn_t *txn) {
    if (txn && !txn->upstream.upstream_timer && b_el)
        txn->upstream.upstream_timer = J_event_timer_add(b_el, upstream_timer_cb, txn);
    return txn ? txn->upstream.upstream_timer : nullptr;
}

const char *b_txn_req_get(const b_txn_t *txn, const char *key) {
    return txn && txn->request ? J_kvs_get(txn->request, key) : nullptr;
}

void b_txn_set_device_ops(const b_txn_device_ops *ops) {
    b_txn_device_hooks = ops ? *ops : b_txn_device_ops{};
}
void b_txn_set_merchinfo_ops(const b_txn_merchinfo_ops *ops) {
    b_txn_merchinfo_hooks = ops ? *ops : b_txn_merchinfo_ops{};
}
void b_txn_set_flow_ops(const b_txn_flow_ops *ops) {
    b_create_state_machine_canceled_fn = ops ? ops->canceled : nullptr;
    b_create_state_machine_device_done_fn = ops ? ops->device_done : nullptr;
    b_create_state_machine_reversal_fn = ops ? ops->reversal : nullptr;
}
void b_txn_set_conn_ops(const b_txn_conn_ops *ops) {
    conn_ops = ops ? *ops : b_txn_conn_ops{};
}

// ---------------------------------------------------------------------------
// Running count

void b_txn_set_parked_ops(const b_txn_parked_ops *ops) {
    parked_ops = ops ? *ops : b_txn_parked_ops{};
}

size_t b_txn_parked_cnt(void) {
    return parked_ops.count ? parked_ops.count() : 0;
}

void b_txn_parked_resume(void) {
    if (parked_ops.resume)
        parked_ops.resume();
}

void sm_zerocount_runner(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    b_txn_queue_runner(static_cast<b_txn_t *>(data));
}

void b_txn_running_add(void) {
    ++b_txn_running;
}

void b_txn_running_dec(void) {
    long left = --b_txn_running;
    // A configuration change or shutdown waits until it is the only
    // transaction at work. Parked requests do not count: they cannot finish
    // before the change does, so counting them would wait forever.
    if (left - static_cast<long>(b_txn_parked_cnt()) != 1)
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
    return b_txn_create_taking(request ? J_kvs_copy(request) : nullptr, conn);
}

b_txn_t *b_txn_create_taking(J_kvs_t *request, comm_state_t *conn) {
    b_txn_running_add();
    auto *txn = new b_txn_t();
    txn->conn = conn;
    txn->request = request ? request : J_kvs_create(1);
    txn->request->nocase = true;
    txn->reply.result = J_kvs_create(1);
    txn->card.carddata = b_enc_dict_create();
    txn->credentials = b_enc_dict_create();
    if (!txn->card.carddata || !txn->credentials) {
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
    b_txn_set_amount_text(txn, J_kvs_get(txn->request, "amount"));
    txn->upstream.upstream_status = 0;
    txn->upstream.upstream_req = J_kvs_create(1);
    txn->upstream.upstream_extra = J_kvs_create(1);
    char group[24];  // a 64-bit number in decimal, on the stack
    auto end = std::to_chars(group, group + sizeof group, b_txn_random_u64()).ptr;
    J_kvs_setn(txn->upstream.upstream_extra, "b_groupid", group, size_t(end - group));
    J_kvs_set(txn->upstream.upstream_extra, "b_version", b_version);
    return txn;
}

void b_txn_destroy(b_txn_t *txn) {
    if (!txn)
        return;
    if (txn->gui) {
        b_gui_hide();
        b_gui_reset();
        if (b_txn_device_hooks.release_gui)
            b_txn_device_hooks.release_gui(txn);
        txn->gui = 0;
    }
    kvs_destroy(&txn->request);
    kvs_destroy(&txn->reply.result);
    kvs_destroy(&txn->reply.saved_result);
    kvs_destroy(&txn->device.devinfo);
    kvs_destroy(&txn->upstream.upstream_extra);
    if (txn->merchinfo && b_txn_merchinfo_hooks.destroy)
        b_txn_merchinfo_hooks.destroy(txn->merchinfo);
    txn->merchinfo = nullptr;
    kvs_destroy(&txn->upstream.upstream_req);
    kvs_destroy(&txn->upstream.upstream_resp);
    if (txn->upstream.upstream_timer)
        J_event_timer_remove(txn->upstream.upstream_timer);
    txn->upstream.upstream_timer = nullptr;
    // A request still in flight must not answer into freed memory.
    if (txn->upstream.upstream_trans)
        LP_trans_delete(txn->upstream.upstream_trans);
    txn->upstream.upstream_trans = nullptr;
    b_enc_dict_destroy(txn->card.carddata);
    b_enc_dict_destroy(txn->credentials);
    txn->card.carddata = txn->credentials = nullptr;
    for (std::string *s :
         {&txn->reply.result_csv, &txn->upstream.upstream_csv, &txn->card.cardtype, &txn->signature,
          &txn->ttid, &txn->mac_key, &txn->pin_key, &txn->mac, &txn->macdata, &txn->emv_response})
        J_wipe_clear(*s);
    if (txn->device.ld)
        JD_load_destroy(txn->device.ld);
    txn->device.ld = nullptr;
    // An operation still running on the terminal (a close under way after a
    // cancel, say) must not report into this transaction once it is freed.
    if (txn->device.dev && b_txn_device_hooks.drop_callbacks)
        b_txn_device_hooks.drop_callbacks(txn->device.dev);
    txn->device.dev = nullptr;
    // Only the owner's release touches the mark and the reap time: a
    // transaction that lost the terminal must not free the new owner's.
    if (!txn->device.device_uid.empty() && b_txn_device_hooks.release)
        b_txn_device_hooks.release(txn->device.device_uid.c_str(), txn->b_id.c_str());
    b_txn_uid_forget(txn);
    if (txn->conn && !txn->keep_conn && conn_ops.destroy)
        conn_ops.destroy(txn->conn);
    txn->conn = nullptr;
    kvs_destroy(&txn->device.dev_result_dict);
    J_state_machine_destroy(txn->sm);
    J_state_machine_destroy(txn->sm_next);
    // A runner still queued must not find the object gone.
    if (b_el)
        J_event_cancel_tasks(b_el, txn);
    delete txn;
    b_txn_running_dec();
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
    if (!txn || txn->cancel.canceled)
        return;
    txn->cancel.canceled = cause;
    b_txn_pass_cancel_on(txn);
}

void b_txn_pass_cancel_on(b_txn_t *txn) {
    if (!txn || !txn->cancel.canceled || txn->cancel.cancel_started)
        return;
    if (txn->device.dev && JD_isop_running(txn->device.dev)) {
        // The operation's completion queues the runner. A refused cancel
        // means the operation has ended already: its completion brings the
        // runner back here.
        if (!txn->cancel.cancel_op && JD_cancel(txn->device.dev) == JD_RESULT_SUCCESS)
            txn->cancel.cancel_op = txn->cancel.cancel_told = true;
        return;
    }
    if (txn->cancel.cancel_told)
        return;
    txn->cancel.cancel_told = true;
    if (txn->gui)
        b_gui_show_status();
    if (txn->sm)
        J_state_machine_reset(txn->sm, J_SM_RESET_CANCEL);
    b_txn_queue_runner(txn);
}

// ---------------------------------------------------------------------------
// Resets

void b_txn_start_cardentry(b_txn_t *txn) {
    b_enc_dict *fresh = b_enc_dict_create();
    if (fresh) {
        b_enc_dict_destroy(txn->card.carddata);
        txn->card.carddata = fresh;
    } else if (txn->card.carddata) {
        // No new key: empty the old dictionary rather than keep stale card data.
        b_enc_dict_iter *it = nullptr;
        b_enc_dict_enumerate(txn->card.carddata, &it);
        std::vector<std::string> names;
        const char *name = nullptr;
        char *value = nullptr;
        while (b_enc_dict_enumerate_next(txn->card.carddata, it, &name, &value)) {
            names.emplace_back(name ? name : "");
            b_enc_dict_free_value(value);
            value = nullptr;
        }
        b_enc_dict_enumerate_free(it);
        for (const auto &n : names) b_enc_dict_remove(txn->card.carddata, n.c_str());
    }
    txn->card.entry = 0;
    txn->card.debit_network = 0;
    txn->mac_required = 0;
    txn->card.emv_flags = 0;
}

void b_txn_restart_mid(b_txn_t *txn) {
    txn->return_state = 0;
    txn->upstream.upstream_status = 0;
    b_upstream_request_clear(&txn->upstream);
    txn->upstream.upstream_action.clear();
    kvs_destroy(&txn->upstream.upstream_resp);
    for (std::string *s : {&txn->reply.result_csv, &txn->upstream.upstream_csv, &txn->ttid,
                           &txn->mac, &txn->macdata, &txn->emv_response})
        J_wipe_clear(*s);
    if (txn->card.carddata) {
        b_enc_dict_remove(txn->card.carddata, "pin");
        b_enc_dict_remove(txn->card.carddata, "ksn");
    }
    txn->auth_outcome = B_AUTH_NONE;
    txn->reply.errcode = 0;
    if (txn->gui)
        b_gui_set_can_cancel(1);
}

// A card read again may be another card: nothing the old one decided
// stays. Cashback is only offered for some card classes and is asked again
// after the new read; its type is asked again too. The POS's own amounts
// and the tip (asked whatever the card, and tied to the request's examount
// when chosen as an amount) stay.
void b_txn_restart_start(b_txn_t *txn) {
    b_txn_start_cardentry(txn);
    txn->cashback.reset();
    txn->card.cardtype.clear();
    txn->card.cardclass = 0;
    txn->card.force_insert = 0;
    txn->card.chip_attempts = txn->card.cless_attempts = txn->card.swipe_attempts = 0;
    b_txn_restart_mid(txn);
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
    if (!txn || !txn->card.carddata)
        return nullptr;
    const b_enc_dict *cd = txn->card.carddata;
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
    if (txn->card.force_insert && txn->card.chip_attempts < 3)
        m = chip;
    if (txn->card.chip_attempts >= 3)
        m &= ~chip;
    if (txn->card.cless_attempts >= 3)
        m &= ~tap;
    if (!(txn->device.caps & JD_CAPS_EMV))
        m &= ~chip;
    if (!(txn->device.caps & JD_CAPS_CLESS))
        m &= ~tap;
    if (txn->merchinfo && b_txn_merchinfo_hooks.contact_emv &&
        !b_txn_merchinfo_hooks.contact_emv(txn->merchinfo))
        m &= ~chip;
    // A tap alone is no choice to offer: fall back to the stripe, until that
    // has failed three times too.
    if ((m & ~tap) == 0 || txn->card.swipe_attempts >= 3)
        m = txn->card.swipe_attempts < 3 ? msr | tap : 0;
    return m & ~txn->card.disabled_interfaces;
}

int b_get_trantype(const b_txn_t *txn) {
    const char *a = b_txn_req_get(txn, "action");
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
    const char *t = b_txn_req_get(txn, "b_inputtype");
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
    txn->reply.status_code = status;
    txn->reply.status_text = is_set(text) ? text : "Working...";
}

std::string b_cardtype_str(const b_txn_t *txn) {
    if (!txn)
        return {};
    const char *r = txn->reply.result ? J_kvs_get(txn->reply.result, "cardtype") : nullptr;
    const char *u =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "cardtype") : nullptr;
    std::string text = b_cardtype_text(r, u, txn->card.cardtype.c_str(), txn->card.cardclass);
    if (text.size() > 127)
        text.resize(127);
    return text;
}

int b_get_display_language(const b_txn_t *txn) {
    if (!txn)
        return 0;
    const char *r = txn->reply.result ? J_kvs_get(txn->reply.result, "language") : nullptr;
    char *card =
        txn->card.carddata ? b_enc_dict_get_direct(txn->card.carddata, "language") : nullptr;
    int lang = b_display_language_from(r, card, b_txn_req_get(txn, "b_language"));
    b_enc_dict_free_value(card);
    return lang;
}

const char *b_get_display_message(const b_txn_t *txn, uint64_t prompt_id) {
    return JD_msg_to_string(b_get_display_language(txn), prompt_id);
}

bool b_is_cancelable(const b_txn_t *txn) {
    if (!txn || txn->cancel.canceled || !b_action_is_cancelable(txn->action))
        return false;
    // A passthrough's only work is the server's. Once its request is out the
    // server acts on it whatever the POS says next, and a passthrough has no
    // cancel flow to undo it: a cancel would only drop the answer (a void or
    // a sale done, the POS told it was canceled). The answer goes to the POS.
    if (txn->action == B_ACTION_PASSTHROUGH)
        return !txn->upstream.upstream_trans && txn->upstream.upstream_status == 0;
    return true;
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
