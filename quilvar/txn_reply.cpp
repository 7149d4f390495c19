// A transaction's result and its receipt keys; see txn.h.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "quilvar/txn.h"
#include "quilvar/txn_internal.h"
#include "quilvar/vocab.h"

namespace {
bool is_set(const char *v) {
    return v && *v;
}

// The length test comes first, so a key shorter than the prefix is refused before any letters are
// compared; case is ignored.
bool istarts_with(const std::string &s, const char *prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && J_str_ieq(std::string_view(s).substr(0, n), prefix);
}
}  // namespace

// ---------------------------------------------------------------------------
// Results

void b_reply_set_verbiage_v(J_kvs_t *dict, const char *format, va_list ap) {
    // An empty format leaves any verbiage already in the dictionary as it was.
    if (!is_set(format))
        return;
    char text[1024];
    // A plain text ("PONG") is its own result: no formatting to pay for.
    const size_t len = strlen(format);
    // A text with a percent sign, even an escaped one, must go through vsnprintf. So must a plain
    // text of 1024 bytes or more, which is then cut to 1023 like any other long result.
    if (len < sizeof text && !memchr(format, '%', len)) {
        J_kvs_setn(dict, "verbiage", format, len);
        return;
    }
    vsnprintf(text, sizeof text, format, ap);
    J_kvs_set(dict, "verbiage", text);
}

// Builds a fresh denial that belongs to no transaction, so the caller takes over the returned
// dictionary. A code without a name still gets a b_errorcode key, with an empty value.
J_kvs_t *b_reply_error_v(int code, const char *format, va_list ap) {
    J_kvs_t *d = J_kvs_create(1);
    const char *name = b_errcode_from_enum(code);
    J_kvs_set(d, "b_errorcode", name ? name : "");
    J_kvs_set(d, "code", "DENY");
    b_reply_set_verbiage_v(d, format, ap);
    return d;
}

void b_txn_set_result(b_txn_t *txn, int code, const char *format, ...) {
    if (!txn)
        return;
    // The verbiage goes straight into the result, as a merge of a dictionary
    // holding only it would put it.
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    va_list ap;
    va_start(ap, format);
    b_reply_set_verbiage_v(txn->reply.result, format, ap);
    va_end(ap);
    // The null dictionary merges nothing; this call records the code and brings the code and
    // b_errorcode keys into line with it. Receipt keys come last, since some of them are filled in
    // only where the result has none yet.
    b_txn_set_result_dict(txn, code, nullptr);
    b_txn_update_rcpt_data(txn);
}

// Merges dict over whatever the result already holds, so keys from earlier calls that dict doesn't
// name stay in place.
void b_txn_set_result_dict(b_txn_t *txn, int code, const J_kvs_t *dict) {
    if (!txn)
        return;
    txn->reply.errcode = code;
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    if (dict)
        J_kvs_merge(txn->reply.result, dict);
    // A reply that failed must not look approved.
    const char *c = J_kvs_get(txn->reply.result, "code");
    // Checked after the merge, so it catches an approval from dict as well as one left by an
    // earlier call. A result with code AUTH and an error of B_ERR_TIMEOUT goes out as DENY.
    if (c && J_str_ieq(c, "auth") && code != B_ERR_SUCCESS)
        J_kvs_set(txn->reply.result, "code", "DENY");
    const char *name = b_errcode_from_enum(code);
    if (name)
        J_kvs_set(txn->reply.result, "b_errorcode", name);
    else
        J_kvs_remove(txn->reply.result, "b_errorcode");
}

// Sets the error code and the text form only; the result dictionary and its b_errorcode stay
// untouched.
void b_txn_set_result_cvs(b_txn_t *txn, int code, const char *text) {
    if (!txn)
        return;
    txn->reply.errcode = code;
    txn->reply.result_csv = text ? text : "";
}

// ---------------------------------------------------------------------------
// Receipt keys

void b_txn_update_rcpt_data_kv(b_txn_t *txn, const char *key) {
    // Fills a gap only: a key the result already has wins over the server's answer.
    if (!txn || !txn->reply.result || !txn->upstream.upstream_resp ||
        J_kvs_get(txn->reply.result, key))
        return;
    const char *v = J_kvs_get(txn->upstream.upstream_resp, key);
    if (!v)
        return;
    if (strcmp(key, "account") != 0) {
        J_kvs_set(txn->reply.result, key, v);
        return;
    }
    // The server's account goes to the POS masked like the card's: when the
    // card gave none to mask (a chip without track 2 data), the server's
    // own copy must not reach the POS in the clear.
    std::string a = v;
    // Adding 4 to i, rather than taking 4 from the size, keeps the unsigned arithmetic from
    // wrapping on short values. "1234567890" becomes "XXXXXX7890".
    for (size_t i = 0; i + 4 < a.size(); ++i) a[i] = 'X';
    J_kvs_set(txn->reply.result, key, a.c_str());
    J_wipe_clear(a);
}

// May run more than once for a transaction: b_txn_set_result and b_txn_add_receipt_data both call
// it. The result exists once it returns, which the latter relies on.
void b_txn_update_rcpt_data(b_txn_t *txn) {
    if (!txn)
        return;
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    if (txn->upstream.upstream_resp) {
        // Unlike the fill-in keys below, a non-empty rcpt_ value from the server replaces one
        // already in the result.
        for (const auto &[k, v] : txn->upstream.upstream_resp->items)
            if (!v.empty() && istarts_with(k, "rcpt_"))
                J_kvs_set(txn->reply.result, k.c_str(), v.c_str());
    }
    // Tests whether a tip was given, not its size, so a tip of zero is still reported.
    if (txn->tip)
        J_kvs_set(txn->reply.result, "b_tip", J_decimal_format(*txn->tip).c_str());
    if (txn->cashback)
        J_kvs_set(txn->reply.result, "b_cashback", J_decimal_format(*txn->cashback).c_str());
    if (txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH)) {
        std::string type = b_cardtype_str(txn);
        if (!type.empty()) {
            J_kvs_set(txn->reply.result, "cardtype", type.c_str());
            // Kept on the card too, so a later pass that can work out no type falls back to this
            // one.
            txn->card.cardtype = type;
        } else if (!txn->card.cardtype.empty()) {
            J_kvs_set(txn->reply.result, "cardtype", txn->card.cardtype.c_str());
        }
        const char *cls = b_cardclass_to_str(txn->card.cardclass);
        if (is_set(cls))
            J_kvs_set(txn->reply.result, "b_cardclass", cls);
    }
    b_txn_update_rcpt_data_kv(txn, "cardholdername");
    b_txn_update_rcpt_data_kv(txn, "account");
    // The card's language is only a fallback for a result that has none. The value read must be
    // handed back through b_enc_dict_free_value after it is stored.
    if (!J_kvs_get(txn->reply.result, "language") && txn->card.carddata) {
        char *lang = b_enc_dict_get_direct(txn->card.carddata, "language");
        if (lang)
            J_kvs_set(txn->reply.result, "language", lang);
        b_enc_dict_free_value(lang);
    }
}

void b_txn_add_receipt_data(b_txn_t *txn) {
    if (!txn || !(txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH |
                                 B_ACTION_DEVICELOAD)))
        return;
    // Must run before the lookups below: it creates the result and settles the cardtype they use
    // as their key.
    b_txn_update_rcpt_data(txn);
    if (!txn->merchinfo)
        return;
    if (b_txn_merchinfo_hooks.merge_receipt_fields)
        b_txn_merchinfo_hooks.merge_receipt_fields(txn->merchinfo, txn->reply.result);
    const char *type = J_kvs_get(txn->reply.result, "cardtype");
    const char *key = is_set(type) ? type : "";
    // With a card type its own ids win; the calls fall back to the defaults.
    std::string id =
        b_txn_merchinfo_hooks.merch_id ? b_txn_merchinfo_hooks.merch_id(txn->merchinfo, key) : "";
    std::string proc = b_txn_merchinfo_hooks.merch_proc
                           ? b_txn_merchinfo_hooks.merch_proc(txn->merchinfo, key)
                           : "";
    if (!id.empty())
        J_kvs_set(txn->reply.result, "merch_id", id.c_str());
    if (!proc.empty())
        J_kvs_set(txn->reply.result, "merch_proc", proc.c_str());
}
