// Cashback: the cardholder of a debit or EBT cash card picks an amount to
// take back in cash, up to the configured maximum.
//
// An amount above the maximum, or one that the total could not hold, shows
// "CASHBACK MAX EXCEEDED" and asks again, as often as it comes. The message
// stays up for the Delay step's 2000 ms, so the cardholder can read it before
// the choice comes back over it.
#include <string>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jtlv/tlv.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"

namespace {

int state_cb_start(void *data, uint64_t *next);
int state_cb_request(void *data, uint64_t *next);
int state_cb_select_process(void *data, uint64_t *next);
int state_cb_overmax(void *data, uint64_t *next);
int state_cb_overmax_done(void *data, uint64_t *next);
int post_cb_overmax_delay(void *data, int sub_status, uint64_t *next);

enum class Cashback : uint64_t {
    Start = 1,
    Request = 2,
    Wait = 3,
    Select = 4,
    OverMax = 5,
    OverMaxWait = 6,
    OverMaxDone = 7,
    OverMaxDelay = 8,
};

// clang-format off
const J_state_row kCashbackStates[] = {
    {.id = id(Cashback::Start), .status_number = B_STATUS_WORKING,
     .descr = "Checking cashback configuration", .fn = state_cb_start},
    {.id = id(Cashback::Request), .status_number = B_STATUS_CASHBACK,
     .descr = "Requesting cashback", .fn = state_cb_request},
    {.id = id(Cashback::Wait), .status_number = B_STATUS_CASHBACK,
     .descr = "Waiting for cashback selection", .fn = b_devices_wait_for_device},
    {.id = id(Cashback::Select), .status_number = B_STATUS_CASHBACK,
     .descr = "Processing cashback amount", .fn = state_cb_select_process},
    {.id = id(Cashback::OverMax), .status_number = B_STATUS_CASHBACK,
     .descr = "Showing cashback over max message", .fn = state_cb_overmax},
    {.id = id(Cashback::OverMaxWait), .status_number = B_STATUS_CASHBACK,
     .descr = "Showing cashback over max message", .fn = b_devices_wait_for_device},
    {.id = id(Cashback::OverMaxDone), .status_number = B_STATUS_CASHBACK,
     .descr = "Showing cashback over max message", .fn = state_cb_overmax_done},
    {.id = id(Cashback::OverMaxDelay), .status_number = B_STATUS_CASHBACK,
     .descr = "Showing cashback over max message", .sub = b_create_state_machine_delay, .post = post_cb_overmax_delay},
};
// clang-format on

constexpr uint32_t kCashbackClasses =
    B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTCB;
constexpr unsigned kCashbackIndustries = B_INDUSTRY_RETAIL | B_INDUSTRY_GROCERY;
constexpr int64_t kDefaultCashbackMax = 10000;
constexpr uint64_t kMsgCashbackMaxExceeded = 18;

// Whether the chip's cardholder verification used a PIN (tag 9F34).
bool chip_verified_pin(const b_txn_t *txn) {
    char *icc = txn->card.carddata ? b_enc_dict_get_direct(txn->card.carddata, "icc") : nullptr;
    J_tlv_set_t *set = J_tlv_parse_tlv(icc ? icc : "", nullptr, 0);
    b_enc_dict_free_value(icc);
    const char *raw = set ? J_tlv_tag_get_data_raw(set, "9F34") : nullptr;
    std::string cvm = raw ? raw : "";
    J_kvs_destroy(set);
    if (cvm.size() < 2 || cvm == "000000" || cvm == "3F0000")
        return false;
    int hi = J_hex_digit(cvm[0]), lo = J_hex_digit(cvm[1]);
    if (hi < 0 || lo < 0)
        return false;
    int method = ((hi << 4) | lo) & 0x3f;
    bool cless = txn->card.entry & 0x8;
    return method == 2 || method == 3 || method == 5 || (!cless && (method == 1 || method == 4));
}

int state_cb_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const b_merchinfo *m = b_txn_merchinfo(txn);
    const char *offered = b_settings_get_value("quilvar/cashbackamount");
    bool chip = txn->card.entry & 0x1;
    bool ask = txn->device.dev && (txn->card.cardclass & kCashbackClasses) &&
               b_pellox_action_get_type(txn) == B_PELLOX_KIND_SALE && m &&
               (m->industry & kCashbackIndustries) && !b_txn_req_get(txn, "cashbackamount") &&
               offered && *offered && (txn->device.caps & JD_CAPS_AMOUNTSELECT) &&
               !(txn->flags & B_FLAG_NOCASHBACK) && (txn->card.entry & 0x9) != 0x8 &&
               (!chip || chip_verified_pin(txn));
    return ask ? J_SM_NEXT : J_SM_DONE;
}

int state_cb_request(void *data, uint64_t *) {
    return b_flow_request_amount(b_flow_txn(data), JD_SELECT_AMOUNT_CASHBACK, "cashback");
}

int64_t cashback_max() {
    const char *text = b_settings_get_value("quilvar/cashbackmax");
    int64_t max = 0;
    if (!text || !*text || !J_decimal_parse(text, &max) || max <= 0)
        return kDefaultCashbackMax;
    return max;
}

int state_cb_select_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    int rc = answer.result;
    const J_kvs_t *kvs = answer.kvs;
    // This answer replaces any earlier one: after a wrong PIN the prompt
    // runs again, and a cardholder who now declines takes no cash.
    txn->cashback.reset();
    if (rc == JD_RESULT_CANCEL)
        return b_flow_amount_declined(txn);
    if (rc != JD_RESULT_SUCCESS)
        return b_flow_device_result(txn, rc, kvs);
    const char *amount = J_kvs_get(kvs, "amount");
    if (!amount || !*amount)
        return J_SM_DONE;
    int64_t cents = 0;
    if (!b_flow_parse_count(amount, &cents) || cents > cashback_max())
        return go(next, Cashback::OverMax);
    txn->cashback = cents;
    if (b_txn_calc_amount_num(txn) < 0) {
        txn->cashback.reset();
        return go(next, Cashback::OverMax);
    }
    return J_SM_DONE;
}

int state_cb_overmax(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if ((txn->device.caps & JD_CAPS_DISPLAY) &&
        JD_dev_display_message(txn->device.dev, kMsgCashbackMaxExceeded, b_devices_event_done,
                               txn) == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    return go(next, Cashback::Start);
}

int state_cb_overmax_done(void *data, uint64_t *) {
    b_devices_get_res(b_flow_txn(data), nullptr);
    return J_SM_NEXT;
}

// The delay never fails; whatever it ended with, the choice is asked again.
int post_cb_overmax_delay(void *, int, uint64_t *next) {
    return go(next, Cashback::Start);
}

}  // namespace

J_state_machine_t *b_create_state_machine_cashback(void) {
    return J_state_machine_from_table(B_STATUS_CASHBACK, "Cashback", J_SM_FLAG_DEFAULT,
                                      kCashbackStates);
}
