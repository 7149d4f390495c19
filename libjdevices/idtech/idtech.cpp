// The slots both ID TECH readers fill alike: open, close and reboot, the
// answers from what the open flow learnt, and the payment's card read and
// chip steps. Each slot that starts a flow goes through the reader's gate:
// the store cleared first (all of it, or all but an open chip transaction's
// keys), its arguments stored and the flow installed.
#include "idtech/idtech_internal.h"

namespace {

using Clear = JD_clear;
using Emv = JD_emv;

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

int JD_idtech_open(JD_dev_t *dev, const JD_idtech_slots &s) {
    return JD_gate_enter(dev, {.clear = Clear::All}, s.open);
}

int JD_idtech_close(JD_dev_t *dev, const JD_idtech_slots &s) {
    return JD_gate_enter(dev, {.clear = Clear::Partial}, s.close);
}

int JD_idtech_reboot(JD_dev_t *dev, const JD_idtech_slots &s) {
    return JD_gate_enter(dev, {.clear = Clear::All}, s.reboot);
}

void JD_idtech_destroy(JD_dev_t *dev, const JD_idtech_slots &s) {
    s.destroy_data(dev);
    dev->driver_data = nullptr;
}

int JD_idtech_info(JD_dev_t *dev, const JD_idtech_slots &s) {
    return JD_dev_answer_info(dev, s.info(dev));
}

int JD_idtech_loas(JD_dev_t *dev, const JD_idtech_slots &s) {
    if (!JD_gate_dev_data(dev))
        return JD_RESULT_INVALIDUSE;
    return JD_idtech_answer_key(dev, "loa", s.loas(dev));
}

int JD_idtech_loadid(JD_dev_t *dev, const JD_idtech_slots &s) {
    if (!JD_gate_dev_data(dev))
        return JD_RESULT_INVALIDUSE;
    return JD_idtech_answer_key(dev, "loadid", J_kvs_get(s.info(dev), "loadid"));
}

int JD_idtech_payment_begin(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces) {
    return JD_gate_enter(dev, {.clear = Clear::All},
                         stripe_only(interfaces) ? s.swipe : s.emv_begin, [&](JD_dev_t *d) {
                             store_payment(d, s, trantype, amount, interfaces);
                             return (int)JD_RESULT_SUCCESS;
                         });
}

int JD_idtech_payment_start(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces, int64_t timeout_ms) {
    return JD_gate_enter(dev, {.clear = Clear::All},
                         stripe_only(interfaces) ? s.swipe : s.emv_start, [&](JD_dev_t *d) {
                             store_payment(d, s, trantype, amount, interfaces);
                             if (timeout_ms >= 0)
                                 d->params->insert_int(s.card_timeout_key, timeout_ms);
                             return (int)JD_RESULT_SUCCESS;
                         });
}

int JD_idtech_payment_start_cancel(JD_dev_t *dev, const JD_idtech_slots &s) {
    return JD_gate_enter(dev, {.emv = Emv::Open, .clear = Clear::Partial}, s.emv_cancel);
}

int JD_idtech_payment_continue(JD_dev_t *dev, const JD_idtech_slots &s, uint64_t amount,
                               int isdebit) {
    // The transaction type outlives the partial clear.
    bool cancel =
        !isdebit && dev && dev->params && cancels_chip(dev->params->get_uint(s.trantype_key, 0));
    return JD_gate_enter(dev, {.emv = Emv::Open, .clear = Clear::Partial},
                         cancel ? s.emv_cancel : s.emv_continue, [&](JD_dev_t *d) {
                             if (!cancel)
                                 d->params->insert_uint(s.amount_key, amount);
                             return (int)JD_RESULT_SUCCESS;
                         });
}

int JD_idtech_payment_complete(JD_dev_t *dev, const JD_idtech_slots &s, const char *icc_hex,
                               int host_down) {
    return JD_gate_enter(dev, {.emv = Emv::Open, .clear = Clear::Partial}, s.emv_complete,
                         [&](JD_dev_t *d) {
                             d->params->insert_str(s.host_icc_key, icc_hex ? icc_hex : "");
                             d->params->insert_bool(s.host_down_key, host_down != 0);
                             return (int)JD_RESULT_SUCCESS;
                         });
}

int JD_idtech_answer_key(JD_dev_t *dev, const char *key, const char *value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value ? value : "");
    dev->result = JD_RESULT_SUCCESS;
    return JD_RESULT_SUCCESS;
}
