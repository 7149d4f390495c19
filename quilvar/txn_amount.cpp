// A transaction's amounts; see txn.h.
#include <cstdio>
#include <cstdint>

#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "txn.h"
#include "txn_internal.h"

namespace {
bool is_set(const char *v) {
    return v && *v;
}

// Hundredths of a decimal text; false when it is not one.
bool hundredths(const char *text, int64_t *out) {
    *out = 0;
    if (!is_set(text))
        return true;
    return J_decimal_parse(J_str_trim(text), out);
}
}  // namespace

// ---------------------------------------------------------------------------
// Amounts

int64_t b_txn_calc_amount_num(const b_txn_t *txn) {
    const char *amount = b_txn_req_get(txn, "amount");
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
    const char *amount = b_txn_req_get(txn, "amount");
    return is_set(amount) && b_txn_calc_amount_num(txn) < 0;
}

int b_txn_calc_amount(const b_txn_t *txn, char *buffer, size_t size) {
    if (buffer && size)
        buffer[0] = '\0';
    const char *amount = b_txn_req_get(txn, "amount");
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
    const char *a = b_txn_req_get(txn, "action");
    if (!a)
        return true;
    for (const char *no :
         {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly", "cashout", "cardtype"})
        if (J_str_ieq(a, no))
            return false;
    return true;
}

bool b_txn_amount_required(const b_txn_t *txn) {
    const char *a = b_txn_req_get(txn, "action");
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
    if (txn->merchinfo && b_txn_merchinfo_hooks.industry && (b_txn_merchinfo_hooks.industry(txn->merchinfo) & 6))
        return true;
    const char *present = b_txn_req_get(txn, "cardpresent");
    return present && !J_ini_truth(present, false);
}
