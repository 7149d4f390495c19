// Tip: the cardholder picks a tip on the terminal, as a percentage of the
// amount or as an amount of its own.
//
// A tip that cannot be added to the amount (it or the sum would not fit in
// 64 bits) is never kept: the cardholder is asked again.
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"

namespace {

int state_tip_start(void *data, uint64_t *next);
int state_tip_request(void *data, uint64_t *next);
int state_tip_select_process(void *data, uint64_t *next);

enum class Tip : uint64_t { Start = 1, Request = 2, Wait = 3, Select = 4 };

// clang-format off
const J_state_row kTipStates[] = {
    {.id = id(Tip::Start), .status_number = B_STATUS_WORKING,
     .descr = "Checking tip", .fn = state_tip_start},
    {.id = id(Tip::Request), .status_number = B_STATUS_TIP,
     .descr = "Requesting tip", .fn = state_tip_request},
    {.id = id(Tip::Wait), .status_number = B_STATUS_TIP,
     .descr = "Waiting for tip selection", .fn = b_devices_wait_for_device},
    {.id = id(Tip::Select), .status_number = B_STATUS_WORKING,
     .descr = "Processing tip selection", .fn = state_tip_select_process},
};
// clang-format on

constexpr unsigned kTipIndustries = B_INDUSTRY_RETAIL | B_INDUSTRY_RESTAURANT;

int state_tip_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const b_merchinfo *m = b_txn_merchinfo(txn);
    const char *percent = b_settings_get_value("quilvar/tippercent");
    bool ask = txn->device.dev && !(txn->flags & B_FLAG_GUIONLY) &&
               b_pellox_action_get_type(txn) == B_PELLOX_KIND_SALE && m &&
               (m->industry & kTipIndustries) && !b_txn_req_get(txn, "examount") && percent &&
               *percent && (txn->device.caps & JD_CAPS_AMOUNTSELECT) &&
               !(txn->flags & B_FLAG_NOTIP);
    return ask ? J_SM_NEXT : J_SM_DONE;
}

int state_tip_request(void *data, uint64_t *) {
    return b_flow_request_amount(b_flow_txn(data), JD_SELECT_AMOUNT_TIP, "tip");
}

// Keeps tip (hundredths) when the sum with the amount still fits; false
// leaves the transaction without a tip.
bool keep_tip(b_txn_t *txn, int64_t tip, bool as_examount) {
    txn->tip = tip;
    if (b_txn_calc_amount_num(txn) < 0) {
        txn->tip.reset();
        return false;
    }
    if (as_examount)
        J_kvs_set(txn->request, "examount", J_decimal_format(tip).c_str());
    return true;
}

int state_tip_select_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    // This answer replaces an earlier percentage (a PIN retry of a finish
    // asks again): a cardholder who now declines gives no tip.
    txn->tip.reset();
    if (rc == JD_RESULT_CANCEL)
        return b_flow_amount_declined(txn);
    if (rc != JD_RESULT_SUCCESS)
        return b_flow_device_result(txn, rc, kvs);
    const char *percent = J_kvs_get(kvs, "percent");
    const char *amount = J_kvs_get(kvs, "amount");
    if (percent && *percent) {
        int64_t pct = 0, base = 0;
        if (!b_flow_parse_count(percent, &pct))
            return J_SM_DONE;
        if (!txn->amount || *txn->amount < 0)
            return J_SM_DONE;
        base = *txn->amount;
        int64_t tip = 0;
        if (!b_flow_percent_of(base, pct, &tip) || !keep_tip(txn, tip, false))
            return go(next, Tip::Request);  // too large to add: ask again
        return J_SM_DONE;
    }
    if (amount && *amount) {
        int64_t tip = 0;
        if (!b_flow_parse_count(amount, &tip) || !keep_tip(txn, tip, true))
            return go(next, Tip::Request);
        return J_SM_DONE;
    }
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *b_create_state_machine_tip(void) {
    return J_state_machine_from_table(B_STATUS_TIP, "Tip", J_SM_FLAG_DEFAULT, kTipStates);
}
