// Payment-server link; see pellox_link.h.
#include "quilvar/pellox_link.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "jstdlib/ini.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "pellox.h"
#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/upstream.h"

namespace {

// Module state.
LP_conn_t *pellox_conn = nullptr;
int pellox_cert_validate = J_TLS_VERIFY_NONE;
std::string pellox_cert_cadir;  // empty: none

bool is_set(const char *v) {
    return v && *v;
}

bool ieq_any(const char *v, std::initializer_list<const char *> names) {
    if (!v)
        return false;
    for (const char *n : names)
        if (J_str_ieq(v, n))
            return true;
    return false;
}

bool istarts_with(const char *v, const char *prefix) {
    size_t n = strlen(prefix);
    return v && strlen(v) >= n && J_str_ieq(std::string_view(v, n), prefix);
}

int verify_level_from_text(const char *v) {
    if (!v)
        return J_TLS_VERIFY_NONE;
    if (J_str_ieq(v, "fuzzy"))
        return J_TLS_VERIFY_FUZZY;
    if (J_str_ieq(v, "full"))
        return J_TLS_VERIFY_FULL;
    if (J_str_ieq(v, "cert"))
        return J_TLS_VERIFY_CERT;
    return J_TLS_VERIFY_NONE;
}

bool readable_dir(const std::string &dir) {
    return !dir.empty() && access(dir.c_str(), R_OK | X_OK) == 0;
}

void iocreate_cb(void *, J_io_t *io, void *) {
    J_io_add_trace(io, b_logging_io_trace, nullptr);
}

void stop_timer(b_txn_t *txn) {
    if (txn->upstream.upstream_timer)
        J_event_timer_stop(txn->upstream.upstream_timer);
}

// What the service takes of a server's key/value answer, in place. Keys
// beginning with "b_" are the service's own (b_id, b_errorcode, ...): a
// server may not set them in what reaches the POS, so they are dropped. A
// value is cut at its first NUL byte, as every reader of it here and the XML
// framing see it, so both framings give the POS the same value. (A CSV
// answer is taken as text, which cuts it at a NUL too.)
void keep_server_pairs(J_kvs_t *dict) {
    std::vector<std::string> own;
    for (auto &[k, v] : dict->items) {
        if (istarts_with(k.c_str(), "b_")) {
            own.push_back(k);
            continue;
        }
        size_t nul = std::strlen(v.c_str());
        if (nul < v.size()) {
            J_wipe(v.data() + nul, v.size() - nul);
            v.resize(nul);
        }
    }
    for (const std::string &k : own) J_kvs_remove(dict, k.c_str());
}

void copy_response(b_txn_t *txn, LP_trans_t *trans) {
    J_kvs_destroy(txn->upstream.upstream_resp);
    txn->upstream.upstream_resp = nullptr;
    txn->upstream.upstream_csv.clear();
    if (LP_trans_response_type(trans) == LP_RESPONSE_CSV) {
        txn->upstream.upstream_status = B_UPSTREAM_SUCCESS;
        const char *raw = LP_trans_response_raw(trans);
        txn->upstream.upstream_csv = raw ? raw : "";
        return;
    }
    // Taken over, not copied: a reply may be tens of MiB.
    J_kvs_t *dict = LP_trans_take_response_dict(trans);
    const char *code = dict ? J_kvs_get(dict, "code") : nullptr;
    txn->upstream.upstream_status =
        b_pellox_code_ok(code) ? B_UPSTREAM_SUCCESS : B_UPSTREAM_REFUSED;
    if (dict)
        keep_server_pairs(dict);
    if (dict && J_kvs_count(dict) > 0) {
        dict->nocase = true;
        txn->upstream.upstream_resp = dict;
    } else {
        J_kvs_destroy(dict);
    }
}

// Whether the lost request may have moved money, so that it must be
// reversed: not a balance or address check, and not a void, which the POS
// sends again rather than have it undone (undoing a void that went through
// would charge the card anew).
bool moves_money(const b_txn_t *txn) {
    const char *sent = txn->upstream.upstream_action.c_str();
    int kind = b_pellox_action_kind(sent, txn->card.cardclass);
    return kind != B_PELLOX_KIND_BALANCE && kind != B_PELLOX_KIND_AVSONLY &&
           !J_str_ieq(sent, "void");
}

// A request that went out has no answer and never will. Only an
// authorization's loss says the sale has no answer (an emvcomplete or
// signature upload lost after an approval must not turn the approved sale
// into an error); the server may have approved it, so it is noted for the
// reversal by its wire identifier. Its late answer, should one come, is
// dropped by that identifier with the request.
void answer_lost(b_txn_t *txn, LP_trans_t *trans) {
    if (!b_pellox_is_authorization(txn))
        return;
    txn->reply.errcode = B_ERR_PELLOX_ERROR;
    txn->auth_outcome = B_AUTH_NO_ANSWER;
    if (moves_money(txn))
        txn->upstream.unanswered_id = LP_trans_id(trans);
}

void fail_request(b_txn_t *txn, const char *why) {
    J_kvs_destroy(txn->upstream.upstream_resp);
    txn->upstream.upstream_resp = J_kvs_create(1);
    J_kvs_set(txn->upstream.upstream_resp, "verbiage", why ? why : "");
    txn->upstream.upstream_status = B_UPSTREAM_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

namespace {
int action_kind_by_name(const char *action) {
    return b_pellox_action_kind(action, 0);
}

// The configuration change's reconnect: to the host and port now in force.
int reconnect_to_settings(char *err, size_t errlen) {
    return comm_pellox_change_server(b_settings_get_value_key(B_SET_PELLOX_HOST),
                                     static_cast<uint16_t>(pellox_port), err, errlen);
}
}  // namespace

void comm_pellox_init(void) {
    b_txn_upstream_timeout_cb = trans_timeout_callback;
    b_txn_pellox_action_kind = action_kind_by_name;
    b_config_pellox_reconnect_fn = reconnect_to_settings;
    pellox_cert_validate =
        verify_level_from_text(b_settings_get_value_key(B_SET_PELLOX_SSL_CERT_VALIDATE));
    pellox_cert_cadir.clear();
    if (pellox_cert_validate != J_TLS_VERIFY_NONE) {
        const char *dir = b_settings_get_value_key(B_SET_PELLOX_SSL_CADIR);
        std::string d =
            is_set(dir) ? dir : (abs_argv0_dir.empty() ? "" : abs_argv0_dir + "/caroots");
        if (readable_dir(d))
            pellox_cert_cadir = d;
    } else {
        // The default trusts whoever answers on the payment server's address.
        const char *text =
            "WARNING: pellox/ssl_cert_validate is not set: the payment server's certificate is "
            "not checked";
        b_logging_log(B_LOG_WARN, 0, B_LOGID_SYS, "%s", text);
        fprintf(stderr, "Quilvar: %s\n", text);
    }
}

void comm_pellox_deinit(void) {
    LP_conn_destroy(pellox_conn);
    pellox_conn = nullptr;
    pellox_cert_cadir.clear();
}

int comm_pellox_cert_validate(void) {
    return pellox_cert_validate;
}

LP_conn_t *comm_pellox_conn(void) {
    return pellox_conn;
}

int comm_pellox_set_clientctx(LP_conn_t *conn, char *err, size_t errlen) {
    std::string why;
    J_tls_ctx_t *ctx = J_tls_clientctx_create(true, nullptr, nullptr, &why);
    if (!ctx) {
        J_set_error(err, errlen, "Failed to create TLS client context: %s", why.c_str());
        return 0;
    }
    struct Destroy {
        J_tls_ctx_t *c;
        ~Destroy() { J_tls_ctx_destroy(c); }
    } guard{ctx};
    // Only a directory that is set and cannot be loaded fails: without one the
    // system's trust store stands.
    if (!pellox_cert_cadir.empty() &&
        J_tls_clientctx_trust_ca_dir(ctx, pellox_cert_cadir.c_str()) != J_IO_OK) {
        J_set_error(err, errlen, "Failed to load CA Root trust list from directory: %s",
                    pellox_cert_cadir.c_str());
        return 0;
    }
    J_tls_clientctx_set_verify_level(ctx, pellox_cert_validate);
    const char *cert = b_settings_get_value_key(B_SET_PELLOX_SSL_AUTH_CERT);
    const char *key = b_settings_get_value_key(B_SET_PELLOX_SSL_AUTH_KEY);
    if (is_set(cert) != is_set(key)) {
        const char *host = b_settings_get_value_key(B_SET_PELLOX_HOST);
        J_set_error(err, errlen,
                    "Pellox Connection Failure to: %s:%d:  Pellox auth cert and key must BOTH be "
                    "set to use SSL cert authentication",
                    host ? host : "", static_cast<int>(pellox_port));
        return 0;
    }
    if (is_set(cert) && J_tls_clientctx_use_cert(ctx, cert, key, nullptr) != J_IO_OK) {
        J_set_error(err, errlen, "Failed to load client certificates and key: %s, %s", cert, key);
        return 0;
    }
    if (!LP_conn_set_tls_clientctx(conn, ctx)) {
        J_set_error(err, errlen, "Failed to set custom client ctx for connection");
        return 0;
    }
    return 1;
}

LP_conn_t *comm_pellox_setup_conn(char *err, size_t errlen) {
    const char *host = b_settings_get_value_key(B_SET_PELLOX_HOST);
    LP_conn_t *conn =
        LP_conn_init(b_el, trans_callback, host ? host : "", static_cast<uint16_t>(pellox_port));
    if (!conn) {
        J_set_error(err, errlen, "Pellox Connection Failure: %s", "no payment server host");
        return nullptr;
    }
    LP_conn_set_iocreate_callback(conn, iocreate_cb, nullptr);
    if (!comm_pellox_set_clientctx(conn, err, errlen)) {
        LP_conn_destroy(conn);
        return nullptr;
    }
    if (!J_ini_truth(b_settings_get_value_key(B_SET_PELLOX_PERSIST_CONN), false))
        LP_conn_set_idle_timeout(conn, 30);
    if (!LP_conn_connect(conn)) {
        J_set_error(err, errlen, "Pellox Connection Failure: %s", LP_conn_error(conn));
        LP_conn_destroy(conn);
        return nullptr;
    }
    return conn;
}

int comm_pellox_change_server(const char *host, uint16_t port, char *err, size_t errlen) {
    if (!pellox_conn)
        return 1;
    LP_conn_disconnect(pellox_conn);
    if (!comm_pellox_set_clientctx(pellox_conn, err, errlen)) {
        comm_pellox_drop_conn();
        return 0;
    }
    LP_conn_change_server(pellox_conn, host ? host : "", port);
    LP_conn_connect(pellox_conn);
    return 1;
}

LP_conn_t *comm_pellox_conn_open(void) {
    if (!pellox_conn)
        pellox_conn = comm_pellox_setup_conn(nullptr, 0);
    return pellox_conn;
}

void comm_pellox_drop_conn(void) {
    LP_conn_destroy(pellox_conn);
    pellox_conn = nullptr;
}

// ---------------------------------------------------------------------------
// Action kinds

int b_pellox_action_kind(const char *a, uint32_t cardclass) {
    if (!a)
        return B_PELLOX_KIND_OTHER;
    if (ieq_any(a, {"sale", "redemption", "force", "ebtcbcash", "ebtcbsale", "ebtfssale",
                    "ebtfsvoucher", "incremental", "preauth"}))
        return B_PELLOX_KIND_SALE;
    if (ieq_any(a, {"activate", "issue"}))
        return B_PELLOX_KIND_ACTIVATE;
    if (ieq_any(a, {"return", "merchreturn", "reload", "credit", "ebtfsreturn", "void"}))
        return (cardclass & B_CARDCLASS_GIFT) ? B_PELLOX_KIND_GIFT_REFUND : B_PELLOX_KIND_REFUND;
    if (ieq_any(a, {"balanceinq", "ebtcbbalance", "ebtfsbalance"}))
        return B_PELLOX_KIND_BALANCE;
    if (J_str_ieq(a, "avsonly"))
        return B_PELLOX_KIND_AVSONLY;
    if (ieq_any(a, {"admin", "cardtype"}))
        return B_PELLOX_KIND_ADMIN;
    if (J_str_ieq(a, "cashout"))
        return B_PELLOX_KIND_CASHOUT;
    return B_PELLOX_KIND_OTHER;
}

int b_pellox_action_get_type(const b_txn_t *txn) {
    return txn ? b_pellox_action_kind(b_txn_req_get(txn, "action"), txn->card.cardclass) : 0;
}

bool b_pellox_emvcomplete_trantype(const b_txn_t *txn) {
    int k = b_pellox_action_get_type(txn);
    return k != B_PELLOX_KIND_ADMIN && k != B_PELLOX_KIND_BALANCE && k != B_PELLOX_KIND_AVSONLY;
}

bool b_pellox_could_mac_trantype(const b_txn_t *txn) {
    int k = b_pellox_action_get_type(txn);
    return (k >= B_PELLOX_KIND_SALE && k <= B_PELLOX_KIND_AVSONLY) ||
           k == B_PELLOX_KIND_GIFT_REFUND || k == B_PELLOX_KIND_CASHOUT;
}

const char *b_pellox_ebt_mapped_type(const b_txn_t *txn) {
    const char *a = b_txn_req_get(txn, "action");
    if (!a || istarts_with(a, "ebt"))
        return a;
    int k = b_pellox_action_get_type(txn);
    if (txn->card.cardclass == B_CARDCLASS_EBTFS) {
        if (k == B_PELLOX_KIND_SALE)
            return "ebtfssale";
        if (k == B_PELLOX_KIND_REFUND)
            return "ebtfsreturn";
        if (k == B_PELLOX_KIND_BALANCE)
            return "ebtfsbalance";
    } else if (txn->card.cardclass == B_CARDCLASS_EBTCB) {
        if (k == B_PELLOX_KIND_SALE)
            return "ebtcbsale";
        if (k == B_PELLOX_KIND_REFUND)
            return "ebtcbreturn";
        if (k == B_PELLOX_KIND_BALANCE)
            return "ebtcbbalance";
    }
    return a;
}

bool b_pellox_code_ok(const char *code) {
    return ieq_any(code, {"success", "auth"});
}

// The request sent last, whose answer the flow has not taken yet, is an
// authorization: the kinds that move money or ask about a card, but not a
// void sent to undo another one. An emvcomplete, a signature upload (admin)
// or a reversal is not; nor is anything once the flow took the answer (a
// cancel then finds the flow's own outcome, or a next request not sent).
bool b_pellox_is_authorization(const b_txn_t *txn) {
    const char *sent = txn->upstream.upstream_action.c_str();
    if (!is_set(sent))
        return false;
    int kind = b_pellox_action_kind(sent, txn->card.cardclass);
    if (kind == B_PELLOX_KIND_OTHER || kind == B_PELLOX_KIND_ADMIN)
        return false;
    if (J_str_ieq(sent, "void")) {
        const char *own = b_txn_req_get(txn, "action");
        return own && J_str_ieq(own, "void");
    }
    return true;
}

// ---------------------------------------------------------------------------
// The request

namespace {
// What the server assumes when a request names no timeout of its own.
constexpr const char *kDefaultTimeout = "30";

// Keys of the service's own, which the payment server never sees.
bool service_key(std::string_view k) {
    return (k.size() >= 2 && J_str_ieq(k.substr(0, 2), "b_")) || J_str_ieq(k, "error");
}

}  // namespace

// The default goes in where a request without a timeout of its own is
// completed: after the POS's keys for the requests that carry them, after
// everything else for the rest. Its place is part of the wire, and the timer
// rule tells the two apart (the quick actions keep their short timer only
// when the default came from the link itself). True when it was added.
bool b_pellox_default_timeout(J_kvs_t *kvs) {
    if (J_kvs_get(kvs, "timeout"))
        return false;
    J_kvs_set(kvs, "timeout", kDefaultTimeout);
    return true;
}

namespace {

void fill_card(b_txn_t *txn, J_kvs_t *r) {
    if (!txn->card.carddata)
        return;
    b_enc_dict_iter *it = nullptr;
    b_enc_dict_enumerate(txn->card.carddata, &it);
    const char *name = nullptr;
    char *value = nullptr;
    while (b_enc_dict_enumerate_next(txn->card.carddata, it, &name, &value)) {
        const char *n = name ? name : "";
        if (!service_key(n))
            J_kvs_set(r, n, value ? value : "");
        b_enc_dict_free_value(value);
        value = nullptr;
    }
    b_enc_dict_enumerate_free(it);
    if (txn->device.nochipterm)
        J_kvs_set(r, "emv_fallback", "nochipterm");
}

void fill_request(const b_txn_t *txn, J_kvs_t *r) {
    if (!txn->request)
        return;
    for (const auto &[k, v] : txn->request->items)
        if (!service_key(k))
            J_kvs_set(r, k.c_str(), v.c_str());
    b_pellox_default_timeout(r);
}

// An authorization sends the sum, the action the card class maps it to, and
// the tip and cashback apart. A food-stamp sale sends the food amount alone.
int fill_amounts(b_txn_t *txn, J_kvs_t *r) {
    char total[64];
    if (b_txn_calc_amount(txn, total, sizeof total))
        J_kvs_set(r, "amount", total);
    const char *action = b_txn_req_get(txn, "action");
    const char *mapped = b_pellox_ebt_mapped_type(txn);
    std::string t = mapped ? mapped : "";
    if (txn->card.cardclass == B_CARDCLASS_EBTFS &&
        (J_str_ieq(t, "ebtfssale") || J_str_ieq(t, "ebtfsvoucher") ||
         (J_str_ieq(t, "ebtfsreturn") && b_txn_req_get(txn, "b_foodamount")))) {
        int64_t food = 0;
        const char *f = b_txn_req_get(txn, "b_foodamount");
        if (!f || !J_decimal_parse(f, &food) || food == 0) {
            b_txn_set_result(txn, B_ERR_DEVICE_ERROR,
                             "Transaction is EBTFS ineligible: b_foodamount missing or $0");
            return 0;
        }
        J_kvs_set(r, "amount", f);
        J_kvs_remove(r, "tip");
        J_kvs_remove(r, "cashback");
        txn->tip.reset();
        txn->cashback.reset();
    }
    if (txn->card.cardclass & (B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB))
        J_kvs_remove(r, "tax");
    if (!t.empty() && !J_str_ieq(t, action ? action : ""))
        J_kvs_set(r, "action", t.c_str());
    if (txn->tip)
        J_kvs_set(r, "examount", J_decimal_format(*txn->tip).c_str());
    if (txn->cashback)
        J_kvs_set(r, "cashbackamount", J_decimal_format(*txn->cashback).c_str());
    return 1;
}
}  // namespace

J_kvs_t *b_pellox_request(b_txn_t *txn) {
    if (!txn->upstream.upstream_req)
        txn->upstream.upstream_req = J_kvs_create(1);
    return txn->upstream.upstream_req;
}

int b_pellox_request_fill(b_txn_t *txn, unsigned what) {
    J_kvs_t *r = b_pellox_request(txn);
    if (what & B_PELLOX_FILL_CARD)
        fill_card(txn, r);
    if (what & B_PELLOX_FILL_REQUEST)
        fill_request(txn, r);
    if (what & B_PELLOX_FILL_AMOUNTS)
        return fill_amounts(txn, r);
    return 1;
}

void b_pellox_request_set(b_txn_t *txn, const char *key, const char *value) {
    J_kvs_set(b_pellox_request(txn), key, value ? value : "");
}

void b_pellox_request_remove(b_txn_t *txn, const char *key) {
    if (txn->upstream.upstream_req)
        J_kvs_remove(txn->upstream.upstream_req, key);
}

void b_pellox_request_clear(b_txn_t *txn) {
    b_upstream_request_clear(&txn->upstream);
}

// ---------------------------------------------------------------------------
// Timer rule

bool comm_pellox_parse_timeout(const char *text, uint64_t *seconds) {
    if (!is_set(text))
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned d = static_cast<unsigned>(*p - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *seconds = v;
    return true;
}

int64_t comm_pellox_timer_ms(const char *action, uint64_t timeout_s, bool defaulted,
                             bool connected) {
    uint64_t s;
    if (defaulted && ieq_any(action, {"chkpwd", "cardtype", "admin", "emvcomplete"}))
        s = 5;
    else
        s = timeout_s > UINT64_MAX - 45 ? UINT64_MAX : timeout_s + 45;
    if (!connected)
        s = s > UINT64_MAX - 20 ? UINT64_MAX : s + 20;
    if (s > static_cast<uint64_t>(B_PELLOX_TIMER_MAX_S))
        s = static_cast<uint64_t>(B_PELLOX_TIMER_MAX_S);
    return static_cast<int64_t>(s) * 1000;
}

// ---------------------------------------------------------------------------
// Callbacks

void trans_callback(LP_conn_t *, void *, int type, LP_trans_t *trans) {
    if (!trans) {
        b_logging_log(B_LOG_EVENT, 0, B_LOGID_J_CONN, "Pellox connection event %d", type);
        return;
    }
    b_txn_t *txn = static_cast<b_txn_t *>(LP_trans_get_userdata(trans));
    if (!txn) {
        LP_trans_delete(trans);
        return;
    }
    stop_timer(txn);
    if (type == LP_EVENT_RESPONSE) {
        copy_response(txn, trans);
    } else {
        // 17, 18, and anything else that names a request: it will not be answered.
        fail_request(txn, LP_trans_error(trans) ? LP_trans_error(trans)
                          : pellox_conn         ? LP_conn_error(pellox_conn)
                                                : "Connection error");
        // Only a request that never left (18) is known not to have been
        // taken; any other failure may follow the server's approval.
        if (type != LP_EVENT_TRANS_NOTSENT)
            answer_lost(txn, trans);
    }
    LP_trans_delete(trans);
    if (txn->upstream.upstream_trans == trans)
        txn->upstream.upstream_trans = nullptr;
    b_txn_queue_runner(txn);
}

void trans_timeout_callback(b_txn_t *txn) {
    if (!txn)
        return;
    stop_timer(txn);
    if (!txn->upstream.upstream_trans)
        return;  // the answer came first
    J_kvs_destroy(txn->upstream.upstream_resp);
    txn->upstream.upstream_resp = J_kvs_create(1);
    J_kvs_set(txn->upstream.upstream_resp, "verbiage", "Transaction timeout");
    J_kvs_set(txn->upstream.upstream_resp, "code", "timeout");
    txn->upstream.upstream_status = B_UPSTREAM_ERROR;
    answer_lost(txn, txn->upstream.upstream_trans);
    LP_trans_delete(txn->upstream.upstream_trans);
    txn->upstream.upstream_trans = nullptr;
    b_txn_queue_runner(txn);
}
