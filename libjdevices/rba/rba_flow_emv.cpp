// RBA EMV continuation and completion. After the card request left a chip
// or contactless EMV transaction open on the terminal, "Continue payment"
// takes it from the card data to the authorization request (resuming the
// terminal at its stop steps, setting the required tags, the payment type
// and the amount), and "Complete payment" hands the host's answer to the
// card (33.04) and follows the terminal to its result and the removal of
// the card. A finished "EMV complete" drops the EMV state keys.
#include <cstdio>
#include <cstring>

#include "jd_device.h"
#include "jd_icc.h"
#include "jd_load.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "rba/rba_flows.h"
#include "rba/rba_pay.h"

using namespace rbapay;

namespace {

using jd::go;
using jd::id;

enum class EmvContinue : uint64_t {
    Start = 1,
    Wait = 2,
    Resume = 3,
    ResumeWait = 4,
    SetTags = 5,
    SetTagsWait = 6,
    PaymentType = 7,
    PaymentTypeWait = 8,
    Amount = 9,
    ResumeAgain = 10,
    Process = 11,
    Stop = 12,
    RemoveCard = 13,
};
enum class EmvComplete : uint64_t {
    Check = 1,
    AuthResp = 2,
    Process = 3,
    Resume = 4,
    QuickRemove = 5,
};
enum class PaymentContinue : uint64_t { Continue = 1, Language = 2 };
enum class PaymentComplete : uint64_t { Complete = 1, Language = 2 };

int ec_start(void *data, uint64_t *next);
int ec_wait(void *data, uint64_t *next);
int ec_resume(void *data, uint64_t *next);
int ec_set_tags(void *data, uint64_t *next);
int ec_payment_type(void *data, uint64_t *next);
int ec_payment_type_wait(void *data, uint64_t *next);
int state_amount_post(void *data, int sub_status, uint64_t *next);
int ec_process(void *data, uint64_t *next);
int ec_stop(void *data, uint64_t *next);
int cp_check(void *data, uint64_t *next);
int cp_auth_resp(void *data, uint64_t *next);
int cp_process(void *data, uint64_t *next);
int cp_resume(void *data, uint64_t *next);
int cp_quick_remove(void *data, uint64_t *next);
// clang-format off
const J_state_row kEmvContinue[] = {
    {.id = id(EmvContinue::Start), .descr = "Continuing payment", .fn = ec_start,
     .cleanup = JD_dev_rba_cleanup_emv_state},
    {.id = id(EmvContinue::Wait), .descr = "Waiting for EMV processing to continue", .fn = ec_wait},
    {.id = id(EmvContinue::Resume), .descr = "Resuming EMV processing", .fn = ec_resume},
    {.id = id(EmvContinue::ResumeWait), .descr = "Processing EMV resume response",
     .fn = wait_emv_message},
    {.id = id(EmvContinue::SetTags), .descr = "Setting required tags", .fn = ec_set_tags},
    {.id = id(EmvContinue::SetTagsWait), .descr = "Processing set tag response",
     .fn = wait_emv_message},
    {.id = id(EmvContinue::PaymentType), .descr = "Setting payment type", .fn = ec_payment_type},
    {.id = id(EmvContinue::PaymentTypeWait), .descr = "Processing payment type response",
     .fn = ec_payment_type_wait},
    {.id = id(EmvContinue::Amount), .descr = "Setting amount", .sub = JD_dev_rba_flow_set_amount,
     .post = state_amount_post},
    {.id = id(EmvContinue::ResumeAgain), .descr = "Resuming EMV processing", .fn = ec_resume},
    {.id = id(EmvContinue::Process), .descr = "Processing EMV response", .fn = ec_process},
    {.id = id(EmvContinue::Stop), .descr = "Stopping EMV processing", .fn = ec_stop},
    {.id = id(EmvContinue::RemoveCard), .descr = "Waiting for card removal",
     .sub = JD_dev_rba_flow_remove_card_check, .post = removal_post},
};
// clang-format on

// clang-format off
const J_state_row kEmvComplete[] = {
    {.id = id(EmvComplete::Check), .descr = "Checking if authorization response needs to be sent",
     .fn = cp_check, .cleanup = JD_dev_rba_cleanup_emv_state},
    {.id = id(EmvComplete::AuthResp), .descr = "Sending authorization response request",
     .fn = cp_auth_resp},
    {.id = id(EmvComplete::Process), .descr = "Processing response", .fn = cp_process},
    {.id = id(EmvComplete::Resume), .descr = "Resuming processing", .fn = cp_resume},
    {.id = id(EmvComplete::QuickRemove), .descr = "Sending quick remove request",
     .fn = cp_quick_remove},
};
// clang-format on

// clang-format off
const J_state_row kPaymentContinue[] = {
    {.id = id(PaymentContinue::Continue), .descr = "Updating card data",
     .sub = JD_dev_rba_flow_emv_continue},
    {.id = id(PaymentContinue::Language), .descr = "Setting language",
     .sub = JD_dev_rba_flow_set_lang, .pre = update_lang_pre},
};
// clang-format on

// clang-format off
const J_state_row kPaymentComplete[] = {
    {.id = id(PaymentComplete::Complete), .descr = "Completing payment",
     .sub = JD_dev_rba_flow_emv_complete},
    {.id = id(PaymentComplete::Language), .descr = "Setting language",
     .sub = JD_dev_rba_flow_set_lang, .pre = update_lang_pre},
};
// clang-format on

constexpr int64_t kShortMs = 5000;
constexpr int64_t kMidMs = 90000;
constexpr int64_t kLongMs = 150000;
const char kAuthTags[] = "*8A|91|71|72";

bool cless(JD_dev_t *dev) {
    return dev->params->get_bool(JD_RBA_KEY_EMV_CLESS);
}

char step_letter(JD_rba_reader *r) {
    return r->skip(32) && !r->at_end() ? (char)r->p[r->pos] : '?';
}

void warn_step(JD_dev_t *dev, char step) {
    JD_dev_log(dev, JD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming",
               step);
}

// --- "EMV continue" ---------------------------------------------------------------------

int continue_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub))
        return J_SM_WAIT;
    r.skip(1);
    bool was_cless = cless(dev);
    switch (sub) {
        case 1: {
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not get EMV transaction status");
                return J_SM_ERROR;
            }
            char step = step_letter(&r);
            uint64_t t = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
            bool debit = dev->params->get_bool(JD_RBA_KEY_IS_DEBIT);
            *next = id(EmvContinue::ResumeAgain);
            if (step == 'H') {
                bool stop = (t == JD_TRANTYPE_REFUND && !debit) || t == JD_TRANTYPE_ACTIVATION ||
                            t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
                            t == JD_TRANTYPE_ADMIN;
                *next = stop ? id(EmvContinue::Stop) : id(EmvContinue::Resume);
            } else if (step == 'N' || step == 'O') {
                JD_emvstatus_update(dev, JD_EMVSTATUS_PIN);
            } else if (step == 'P') {
                JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
            } else {
                warn_step(dev, step);
            }
            return J_SM_NEXT;
        }
        case 3: {
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not get EMV transaction data");
                return J_SM_ERROR;
            }
            r.skip(3);
            char err[256] = "";
            JD_result_t rc = decode_into_icc(dev, r, false, nullptr, err, sizeof err);
            if (rc != JD_RESULT_SUCCESS) {
                JD_dev_rba_set_result(dev, rc, "%s", err);
                return J_SM_NEXT;
            }
            kvs_set(dev, "needcomplete", "yes");
            kvs_set(dev, "goonline", "yes");
            return J_SM_DONE;
        }
        case 5:
            return emv_result_05(dev, r) == JD_RESULT_SUCCESS && was_cless ? J_SM_DONE : J_SM_NEXT;
        case 9:
            return J_SM_NEXT;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            return J_SM_WAIT;
    }
}

int ec_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const char *icc = dev->params->get_str(JD_RBA_KEY_ICC_TLV);
    JD_icc_set(dev, icc, 0);
    if (version(dev) < 160000)
        *next = id(EmvContinue::SetTags);
    if (!JD_messaging_fan_has_read_messages(dev))
        return J_SM_NEXT;
    int last = J_SM_NEXT;
    uint64_t keep = *next;
    for (;;) {
        int64_t id = -1;
        J_parser_t *m = JD_dev_rba_get_message(dev, &id, nullptr);
        if (!m) {
            if (JD_messaging_fan_has_read_messages(dev))
                continue;
            break;
        }
        JD_rba_reader r(m);
        *next = keep;
        if (id == JD_RBA_MSG_CARD_STATUS) {
            JD_dev_rba_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
            last = J_SM_ERROR;
        } else if (id == JD_RBA_MSG_EMV) {
            last = continue_33(dev, r, next);
        } else {
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
            last = J_SM_WAIT;
        }
        J_parser_destroy(m);
        if (last == J_SM_ERROR || last == J_SM_DONE)
            break;
        keep = *next;
    }
    return last;
}

int ec_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    for (;;) {
        J_parser_t *m = JD_dev_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
        if (!m)
            return J_SM_WAIT;
        JD_dev_rba_stop_timer(dev);
        int rc = continue_33(dev, JD_rba_reader(m), next);
        J_parser_destroy(m);
        if (rc != J_SM_WAIT)
            return rc;
    }
}

int ec_resume(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs() + "36000" + fs() + fs());
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_set_tags(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (dev->params->get_bool(JD_RBA_KEY_IS_DEBIT)) {
        return go(next, EmvContinue::PaymentType);
    }
    uint64_t t = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
    uint64_t amount = dev->params->get_uint(JD_RBA_KEY_AMOUNT);
    std::string tags;
    int64_t floor = 0;
    const char *floor_text =
        dev->ld ? JD_load_get_configfield(dev->ld, JD_LOAD_CONFIG_NOCVM_FLOOR) : nullptr;
    if (!floor_text || !J_decimal_parse(floor_text, &floor))
        floor = 0;
    // A purchase under the no-CVM floor: terminal capabilities without
    // cardholder verification.
    if (!cless(dev) && t == JD_TRANTYPE_PURCHASE && floor > 0 && amount < (uint64_t)floor)
        tags += "T9F33:03:h6008C8" + fs();
    if (t == JD_TRANTYPE_REFUND || t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
        t == JD_TRANTYPE_ADMIN || t == JD_TRANTYPE_NONFINANCIAL)
        tags += "T9C:01:h20" + fs();
    else if (t == JD_TRANTYPE_BALANCE)
        tags += "T9C:01:h30" + fs();
    if (tags.empty()) {
        return go(next, EmvContinue::PaymentType);
    }
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "T" + fs() + tags);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_payment_type(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    char msg[32];
    snprintf(msg, sizeof msg, "04.1%c%09llu",
             dev->params->get_bool(JD_RBA_KEY_IS_DEBIT) ? 'A' : 'B',
             (unsigned long long)(dev->params->get_uint(JD_RBA_KEY_AMOUNT) % 1000000000ULL));
    JD_dev_rba_send(dev, msg);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_payment_type_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_dev_rba_stop_timer(dev);
        if (id == JD_RBA_MSG_PAYMENT_TYPE) {
            uint64_t v = 1;
            bool read = r.digits(1, &v);
            if (!read || v != 0) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Setting payment type failure: %llu",
                                      (unsigned long long)(read ? v : 0));
                return (int)J_SM_ERROR;
            }
            return (int)J_SM_NEXT;
        }
        if (id == JD_RBA_MSG_EMV) {
            JD_rba_reader s = r;
            uint64_t sub = 0;
            if (s.digits(2, &sub) && sub == 5) {
                s.skip(1);
                bool was_cless = cless(dev);
                if (emv_result_05(dev, s) == JD_RESULT_SUCCESS && was_cless)
                    return (int)J_SM_DONE;
                JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
                return go(next, EmvContinue::RemoveCard);
            }
        }
        JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        JD_dev_rba_arm_timer(dev, kMidMs);
        return (int)J_SM_WAIT;
    });
}

int state_amount_post(void *data, int sub_status, uint64_t *next) {
    if (sub_status != J_SM_DONE && sub_status != J_SM_NEXT)
        return sub_status;
    *next = id(EmvContinue::Process);
    JD_dev_rba_arm_timer(dev_of(data), kLongMs);
    return J_SM_NEXT;
}

int ec_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_dev_rba_stop_timer(dev);
        *next = jd::id(EmvContinue::Process);
        if (id == JD_RBA_MSG_CARD_STATUS)
            return (int)J_SM_ERROR;
        if (id != JD_RBA_MSG_EMV) {
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
            JD_dev_rba_arm_timer(dev, kLongMs);
            return (int)J_SM_WAIT;
        }
        int rc = continue_33(dev, r, next);
        if (rc == J_SM_NEXT)
            JD_dev_rba_arm_timer(dev, kMidMs);
        else if (rc == J_SM_WAIT)
            JD_dev_rba_arm_timer(dev, kLongMs);
        return rc;
    });
}

int ec_stop(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "A" + fs() + fs() + "36000" + fs() + fs());
    *next = id(EmvContinue::Process);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// --- "EMV complete" ------------------------------------------------------------------------

int complete_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub))
        return J_SM_WAIT;
    r.skip(1);
    bool was_cless = cless(dev);
    bool zero = dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO);
    int rc;
    switch (sub) {
        case 1: {
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not get EMV transaction status");
                return J_SM_ERROR;
            }
            char step = step_letter(&r);
            *next = id(EmvComplete::Resume);
            if (step == 'U') {
                if (zero)
                    *next = id(EmvComplete::QuickRemove);
                if (!was_cless)
                    JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
            } else {
                warn_step(dev, step);
            }
            rc = J_SM_NEXT;
            break;
        }
        case 5:
            if (!zero) {
                char err[256] = "";
                J_wiped<std::string> tlv;
                r.skip(5);
                std::string_view msg((const char *)r.p + r.pos, r.left());
                JD_result_t res =
                    JD_dev_rba_tags_to_tlv(dev, msg, &tlv.v, nullptr, err, sizeof err);
                if (!tlv.v.empty())
                    JD_icc_set(dev, tlv.v.c_str(), 0);
                if (res != JD_RESULT_SUCCESS)
                    JD_dev_rba_set_result(dev, res, "%s", err);
            }
            rc = J_SM_NEXT;
            break;
        case 9:
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not get resume transaction");
                return J_SM_ERROR;
            }
            *next = id(EmvComplete::Process);
            rc = J_SM_NEXT;
            break;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            rc = J_SM_WAIT;
            break;
    }
    // A contactless card is done with the first answer that does not fail.
    if (was_cless && (rc == J_SM_NEXT || rc == J_SM_WAIT))
        return J_SM_DONE;
    return rc;
}

int emv_process_09(JD_dev_t *dev) {
    if (kvs_get(dev, "icc"))
        return J_SM_DONE;
    JD_dev_rba_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
    return J_SM_ERROR;
}

int complete_message(JD_dev_t *dev, int64_t id, JD_rba_reader r, uint64_t *next) {
    if (id == JD_RBA_MSG_CARD_STATUS)
        return emv_process_09(dev);
    if (id == JD_RBA_MSG_EMV)
        return complete_33(dev, r, next);
    JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
    return J_SM_WAIT;
}

int cp_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_messaging_fan_has_read_messages(dev))
        return J_SM_NEXT;
    int last = J_SM_NEXT;
    for (;;) {
        int64_t id = -1;
        J_parser_t *m = JD_dev_rba_get_message(dev, &id, nullptr);
        if (!m) {
            if (JD_messaging_fan_has_read_messages(dev))
                continue;
            break;
        }
        last = complete_message(dev, id, JD_rba_reader(m), next);
        J_parser_destroy(m);
        if (last == J_SM_ERROR || last == J_SM_DONE)
            break;
    }
    return last;
}

int cp_auth_resp(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "33.04.0000" + fs() + "D1004:01:a" +
                      (dev->params->get_bool(JD_RBA_KEY_NO_HOST) ? "0" : "1");
    const char *auth = dev->params->get_str(JD_RBA_KEY_AUTH_TLV);
    if (auth && *auth) {
        char err[256] = "";
        J_tlv_set_t *set = J_tlv_parse_tlv(auth, err, sizeof err);
        char *text = nullptr;
        if (set) {
            // "55" is no answer a card takes; it is sent as "05".
            const char *arc = J_tlv_tag_get_data_raw(set, "8A");
            if (arc && J_str_ieq(arc, "3535"))
                J_tlv_tag_insert_binary(set, "8A", "3035", err, sizeof err);
            text = J_tlv_output_tlv(set, nullptr, err, sizeof err);
            J_kvs_destroy(set);
        }
        std::string tags;
        if (!text || !JD_dev_rba_tlv_to_rba_tags(text, kAuthTags, &tags, err, sizeof err)) {
            J_tlv_free(text);
            JD_dev_rba_set_result(dev, JD_RESULT_GENERICFAIL, "%s", err);
            return J_SM_ERROR;
        }
        J_tlv_free(text);
        if (!tags.empty())
            msg += fs() + tags;
    }
    msg += fs();
    JD_dev_rba_send(dev, msg);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int cp_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int rc = each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_dev_rba_stop_timer(dev);
        *next = jd::id(EmvComplete::Process);
        int st = complete_message(dev, id, r, next);
        if (st == J_SM_NEXT && *next == jd::id(EmvComplete::Process)) {
            // Stays here for the next message.
            JD_dev_rba_arm_timer(dev, kMidMs);
            return (int)J_SM_WAIT;
        }
        return st;
    });
    if (rc == J_SM_WAIT || rc == J_SM_NEXT)
        JD_dev_rba_arm_timer(dev, kMidMs);
    return rc;
}

int cp_resume(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs());
    *next = id(EmvComplete::Process);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int cp_quick_remove(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "J" + fs() + fs());
    *next = id(EmvComplete::Process);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "EMV continue", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kEmvContinue);
}
J_state_machine_t *JD_dev_rba_flow_emv_complete(void) {
    return J_state_machine_from_table(
        0, "EMV complete", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT | J_SM_FLAG_CLEANUP_ON_DONE,
        kEmvComplete);
}
J_state_machine_t *JD_dev_rba_flow_payment_continue(void) {
    return J_state_machine_from_table(0, "Continue payment", J_SM_FLAG_DEFAULT, kPaymentContinue);
}
J_state_machine_t *JD_dev_rba_flow_payment_complete(void) {
    return J_state_machine_from_table(0, "Complete payment", J_SM_FLAG_DEFAULT, kPaymentComplete);
}
