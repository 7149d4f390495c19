// Counts and amounts of the cardholder prompts; see flow_prompts.h.
#include "quilvar/flows/flow_prompts.h"

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_steps.h"

bool b_flow_parse_count(std::string_view text, int64_t *out) {
    if (text.empty())
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Each digit is appended as v * 10 + digit, so "1250" goes through 1, 12, 125 and 1250.
        // Either step may overflow on its own, and *out stays untouched on every refusal.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
            return false;
    }
    *out = v;
    return true;
}

bool b_flow_percent_of(int64_t amount, int64_t pct, int64_t *out) {
    // The product of two 64-bit values always fits in 128 bits, so only the quotient needs the
    // range check. 15 percent of 1999 is 29985 / 100, kept as 299.
    __int128 v = static_cast<__int128>(amount) * pct / 100;
    if (v > INT64_MAX || v < INT64_MIN)
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

int b_flow_request_amount(b_txn_t *txn, int seltype, const char *what) {
    // A negative total goes out as 0, because the cast to unsigned would otherwise make it a huge
    // amount.
    int64_t total = b_txn_calc_amount_num(txn);
    int rc = JD_dev_select_amount(txn->device.dev, seltype, b_get_trantype(txn),
                                  total > 0 ? static_cast<uint64_t>(total) : 0,
                                  b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not request %s selection, %s", what,
                     JD_result_to_str(rc));
    return J_SM_ERROR;
}

int b_flow_amount_declined(b_txn_t *txn) {
    if (!txn->cancel.canceled)
        return J_SM_DONE;
    b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    return J_SM_ERROR;
}

int b_flow_confirm_answer(b_txn_t *txn, int rc, const J_kvs_t *kvs, const char *failure) {
    if (rc == JD_RESULT_SUCCESS && b_flow_kvs_true(kvs, "confirmed"))
        return J_SM_NEXT;
    // A cancel and a plain "no" end alike. With a failure text, even a CORRECTION or a timeout
    // becomes FAILURE2 below; without one the common mapping keeps them apart.
    if (rc == JD_RESULT_SUCCESS || rc == JD_RESULT_CANCEL) {
        b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
        return J_SM_ERROR;
    }
    if (!failure)
        return b_flow_device_result(txn, rc, kvs);
    b_txn_set_result(txn, B_ERR_FAILURE2, "%s", b_devices_error(kvs, failure).c_str());
    return J_SM_ERROR;
}
