// The slots both ID TECH readers fill alike: the payment's card read and
// chip steps. Each slot that starts a flow clears the parameter store
// first (all of it, or all but an open chip transaction's keys), stores its
// arguments and installs the flow.
#include "idtech/idtech_internal.h"

namespace {

using Clear = JD_idtech_clear;

void store_payment(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                   unsigned interfaces) {
    dev->params->insert_uint(s.trantype_key, static_cast<uint64_t>(trantype));
    dev->params->insert_uint(s.amount_key, amount);
    dev->params->insert_uint(s.interfaces_key, interfaces);
}

// The stripe alone is read by the swipe; anything with the chip runs on
// the reader's own EMV transaction.
bool stripe_only(unsigned interfaces) {
    return (interfaces & (JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT)) == JD_IDTECH_IF_MSR;
}

// Types whose chip transaction ends after the card was read rather than
// going to the host: the transaction on the reader is cancelled instead of
// continued.
bool cancels_chip(uint64_t trantype) {
    return trantype == JD_TRANTYPE_REFUND || trantype == JD_TRANTYPE_ACTIVATION ||
           trantype == JD_TRANTYPE_RELOAD || trantype == JD_TRANTYPE_CASHOUT ||
           trantype == JD_TRANTYPE_ADMIN;
}

}  // namespace

int JD_idtech_install(JD_dev_t *dev, const JD_idtech_slots &s, JD_idtech_clear clear,
                      J_state_machine_t *(*flow)(void)) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    if (clear != Clear::None)
        s.clear_state(dev, clear == Clear::All);
    return JD_dev_install_flow(dev, flow());
}

int JD_idtech_payment_begin(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    s.clear_state(dev, true);
    store_payment(dev, s, trantype, amount, interfaces);
    return JD_idtech_install(dev, s, Clear::None, stripe_only(interfaces) ? s.swipe : s.emv_begin);
}

int JD_idtech_payment_start(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces, int64_t timeout_ms) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    s.clear_state(dev, true);
    store_payment(dev, s, trantype, amount, interfaces);
    if (timeout_ms >= 0)
        dev->params->insert_int(s.card_timeout_key, timeout_ms);
    return JD_idtech_install(dev, s, Clear::None, stripe_only(interfaces) ? s.swipe : s.emv_start);
}

int JD_idtech_payment_start_cancel(JD_dev_t *dev, const JD_idtech_slots &s) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    if (!s.in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    return JD_idtech_install(dev, s, Clear::Partial, s.emv_cancel);
}

int JD_idtech_payment_continue(JD_dev_t *dev, const JD_idtech_slots &s, uint64_t amount,
                               int isdebit) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    if (!s.in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    s.clear_state(dev, false);
    if (!isdebit && cancels_chip(dev->params->get_uint(s.trantype_key, 0)))
        return JD_idtech_install(dev, s, Clear::None, s.emv_cancel);
    dev->params->insert_uint(s.amount_key, amount);
    return JD_idtech_install(dev, s, Clear::None, s.emv_continue);
}

int JD_idtech_payment_complete(JD_dev_t *dev, const JD_idtech_slots &s, const char *icc_hex,
                               int host_down) {
    if (!s.ready(dev))
        return JD_RESULT_INVALIDUSE;
    if (!s.in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    s.clear_state(dev, false);
    dev->params->insert_str(s.host_icc_key, icc_hex ? icc_hex : "");
    dev->params->insert_bool(s.host_down_key, host_down != 0);
    return JD_idtech_install(dev, s, Clear::None, s.emv_complete);
}

int JD_idtech_answer_key(JD_dev_t *dev, const char *key, const char *value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value ? value : "");
    dev->result = JD_RESULT_SUCCESS;
    return JD_RESULT_SUCCESS;
}
