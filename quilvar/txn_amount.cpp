// A transaction's amounts; see txn.h.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/merchinfo.h"
#include "quilvar/txn.h"
#include "quilvar/txn_internal.h"

namespace {
bool is_set(const char *v) {
    return v && *v;
}
}  // namespace

// ---------------------------------------------------------------------------
// Amounts

void b_txn_set_amount_text(b_txn_t *txn, const char *text) {
    // Each call starts from a clean state, so null or empty text leaves no amount and no error.
    // Text that can't be parsed also leaves amount empty but sets amount_bad, which lets later
    // checks tell a bad amount from a missing one.
    txn->amount.reset();
    txn->amount_bad = false;
    if (!is_set(text))
        return;
    int64_t v = 0;
    if (J_decimal_parse(J_str_trim(text), &v))
        txn->amount = v;
    else
        txn->amount_bad = true;
}

// Gives amount plus tip plus cashback, 0 when no amount was given, or -1 when the text was bad, an
// addition overflows or the total is negative. An amount of 1000 with a tip of 200 and no cashback
// gives 1200.
int64_t b_txn_calc_amount_num(const b_txn_t *txn) {
    if (txn->amount_bad)
        return -1;
    if (!txn->amount)
        return 0;
    int64_t sum = 0;
    if (__builtin_add_overflow(*txn->amount, txn->tip.value_or(0), &sum) ||
        __builtin_add_overflow(sum, txn->cashback.value_or(0), &sum) || sum < 0)
        return -1;
    return sum;
}

// A missing amount is no error here; b_txn_amount_required decides whether one is needed.
int b_txn_amount_error(const b_txn_t *txn) {
    return (txn->amount || txn->amount_bad) && b_txn_calc_amount_num(txn) < 0;
}

int b_txn_calc_amount(const b_txn_t *txn, char *buffer, size_t size) {
    // Emptied first, so a caller that gets 0 back still holds a valid empty string.
    if (buffer && size)
        buffer[0] = '\0';
    int64_t sum = b_txn_calc_amount_num(txn);
    // A missing amount also sums to 0, so it needs its own test to be told from a real total of
    // zero.
    if (!txn->amount || sum < 0)
        return 0;
    std::string text = J_decimal_format(sum);
    if (buffer && size) {
        size_t n = std::min(text.size(), size - 1);
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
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
    // The hook is optional and is asked even when the request names no action, with an empty
    // string in place of null.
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
    if (txn->merchinfo && b_txn_merchinfo_hooks.industry &&
        (b_txn_merchinfo_hooks.industry(txn->merchinfo) & B_INDUSTRY_NOT_PRESENT))
        return true;
    // A request that doesn't say cardpresent counts as card present.
    const char *present = b_txn_req_get(txn, "cardpresent");
    return present && !J_ini_truth(present, false);
}
