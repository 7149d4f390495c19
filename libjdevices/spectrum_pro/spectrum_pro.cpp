// The Spectrum Pro driver's face towards the device library: the create
// function and the slots it fills. Every slot that starts work clears the
// parameter store (all of it, or all but one payment's keys), stores its
// arguments and installs its flow; the info, levels-of-approval and load
// identifier slots answer at once from what the open flow learnt.
#include "jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

using Flow = J_state_machine_t *(*)(void);

bool in_emv(JD_dev_t *dev) {
    return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false);
}

enum class Clear { None, Partial, Full };

int install(JD_dev_t *dev, Clear clear, Flow flow) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (clear != Clear::None)
        JD_spectrum_pro_clear_state(dev, clear == Clear::Full);
    return JD_dev_install_flow(dev, flow());
}

void set_result_key(JD_dev_t *dev, const char *key, const char *value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value ? value : "");
}

uint64_t slot_caps(JD_dev_t *dev) {
    return JD_spectrum_pro_caps(dev);
}

int slot_open(JD_dev_t *dev) {
    return install(dev, Clear::Full, JD_spectrum_pro_flow_open);
}
int slot_open_reboot(JD_dev_t *dev) {
    return install(dev, Clear::Full, JD_spectrum_pro_flow_open_reboot);
}
int slot_close(JD_dev_t *dev) {
    return install(dev, Clear::Partial, JD_spectrum_pro_flow_close);
}
int slot_reboot(JD_dev_t *dev) {
    return install(dev, Clear::Full, JD_spectrum_pro_flow_reboot);
}

void slot_destroy(JD_dev_t *dev) {
    JD_spectrum_pro_data_destroy(JD_spectrum_pro_data(dev));
    dev->driver_data = nullptr;
}

int slot_display_string(JD_dev_t *dev, const char *text) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, false);
    // Lines past the fourth are dropped: a long message still shows its start.
    size_t lines = JD_spectrum_pro_set_screen_lines(dev, text, true);
    return install(
        dev, Clear::None,
        lines == 0 ? JD_spectrum_pro_flow_message_clear : JD_spectrum_pro_flow_message_display);
}

int slot_confirm(JD_dev_t *dev, const char *prompt) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !prompt || !*prompt)
        return JD_RESULT_INVALIDUSE;
    if (!d->pinpad_connected)
        return JD_RESULT_FUNCNOTSUPPORTED;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, true);
    dev->params->insert_str(JD_SP_KEY_CONFIRM_PROMPT, prompt);
    return install(dev, Clear::None, JD_spectrum_pro_flow_confirm);
}

// ---- customer prompts and PIN entry: refused while a chip transaction is
// open, each from a fully cleared store.

// The store cleared and ready for one prompt: INVALIDUSE, CANNOTRUN or
// SUCCESS.
int prompt_entry(JD_dev_t *dev) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, true);
    return JD_RESULT_SUCCESS;
}

int slot_pin(JD_dev_t *dev, const char *, JD_pin_type_t type) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    if (type != JD_PIN_TYPE_DUKPT || !JD_spectrum_pro_supports_enc_pin(dev))
        return JD_RESULT_FUNCNOTSUPPORTED;
    int rc = prompt_entry(dev);
    return rc == JD_RESULT_SUCCESS ? install(dev, Clear::None, JD_spectrum_pro_flow_pin) : rc;
}

int slot_input(JD_dev_t *dev, JD_inputtype_t type) {
    int rc = prompt_entry(dev);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    dev->params->insert_uint(JD_SP_KEY_INPUT_TYPE, uint64_t(type));
    return install(dev, Clear::None, JD_spectrum_pro_flow_input);
}

int slot_cardclass(JD_dev_t *dev, unsigned classes) {
    int rc = prompt_entry(dev);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    dev->params->insert_uint(JD_SP_KEY_CARD_CLASSES, classes);
    return install(dev, Clear::None, JD_spectrum_pro_flow_cardclass);
}

int slot_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                       const uint64_t *amounts, size_t count, int) {
    int rc = prompt_entry(dev);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    dev->params->insert_uint(JD_SP_KEY_TRANTYPE, uint64_t(trantype));
    dev->params->insert_uint(JD_SP_KEY_AMOUNT, amount);
    dev->params->insert_uint(JD_SP_KEY_SELECT_TYPE, uint64_t(seltype));
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_SELECT_AMOUNTS,
                             std::vector<uint64_t>(amounts, amounts + (amounts ? count : 0)));
    return install(dev, Clear::None, JD_spectrum_pro_flow_select_amount);
}

int slot_info(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    return JD_dev_answer_info(dev, d ? d->info : nullptr);
}

int slot_loas(JD_dev_t *dev) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    dev->result = JD_RESULT_SUCCESS;
    set_result_key(dev, "loa", JD_spectrum_pro_get_loas(dev));
    return JD_RESULT_SUCCESS;
}

int slot_set_datetime(JD_dev_t *dev, int64_t) {
    return JD_spectrum_pro_data(dev) ? JD_RESULT_FUNCNOTSUPPORTED : JD_RESULT_INVALIDUSE;
}

int slot_get_loadidentifier(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    dev->result = JD_RESULT_SUCCESS;
    set_result_key(dev, "loadid", J_kvs_get(d->info, "loadid"));
    return JD_RESULT_SUCCESS;
}

int slot_setup_io(JD_dev_t *dev, J_io_t *io) {
    if (!dev)
        return JD_RESULT_INVALIDUSE;
    if (dev->conn == JD_CONN_HID)
        return JD_idtech_add_hid_composer(io);
    if (dev->conn == JD_CONN_SERIAL)
        return JD_idtech_add_serial_composer(io);
    return 1;
}

void slot_op_done(JD_dev_t *dev, int) {
    // A timer of the operation that just ended must not fire into the next.
    JD_spectrum_pro_stop_timers(dev);
    JD_spectrum_pro_clear_state(dev, false);
}

// EMV load and firmware update: neither may run under an open chip
// transaction, whose tables and processor the reader is using.
int slot_load(JD_dev_t *dev, int full) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, true);
    // A full load pairs again where the configuration asks for it, so a
    // reader that lost its pairing gets it back.
    if (full)
        d->pinpad_paired = false;
    return install(dev, Clear::None, JD_spectrum_pro_flow_load);
}

int slot_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len, const char *name) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, true);
    dev->params->insert_str(JD_SP_KEY_FW_NAME, J_str_upper(name ? name : "").c_str());
    dev->params->insert_bin(JD_SP_KEY_FW_IMAGE, data, data ? len : 0);
    return install(dev, Clear::None, JD_spectrum_pro_flow_update_fw);
}

// ------------------------------------------------------------------ payments

constexpr unsigned kInterfacesChip = JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT;

void store_payment(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    dev->params->insert_uint(JD_SP_KEY_TRANTYPE, static_cast<uint64_t>(trantype));
    dev->params->insert_uint(JD_SP_KEY_AMOUNT, amount);
    dev->params->insert_uint(JD_SP_KEY_INTERFACES, interfaces);
}

// The stripe alone is read by the swipe; anything with the chip runs on
// the reader's own EMV transaction.
bool stripe_only(unsigned interfaces) {
    return (interfaces & kInterfacesChip) == JD_IDTECH_IF_MSR;
}

int slot_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    JD_spectrum_pro_clear_state(dev, true);
    store_payment(dev, trantype, amount, interfaces);
    return install(
        dev, Clear::None,
        stripe_only(interfaces) ? JD_spectrum_pro_flow_swipe : JD_spectrum_pro_flow_emv_begin);
}

int slot_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                       int64_t timeout_ms) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    JD_spectrum_pro_clear_state(dev, true);
    store_payment(dev, trantype, amount, interfaces);
    if (timeout_ms >= 0)
        dev->params->insert_int(JD_SP_KEY_CARD_TIMEOUT, timeout_ms);
    return install(
        dev, Clear::None,
        stripe_only(interfaces) ? JD_spectrum_pro_flow_swipe : JD_spectrum_pro_flow_emv_start);
}

int slot_payment_start_cancel(JD_dev_t *dev) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    return install(dev, Clear::Partial, JD_spectrum_pro_flow_emv_cancel);
}

// Types whose chip transaction ends here rather than going to the host.
bool cancels_chip(uint64_t trantype) {
    return trantype == JD_TRANTYPE_REFUND || trantype == JD_TRANTYPE_ACTIVATION ||
           trantype == JD_TRANTYPE_RELOAD || trantype == JD_TRANTYPE_CASHOUT ||
           trantype == JD_TRANTYPE_ADMIN;
}

int slot_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, false);
    if (!isdebit && cancels_chip(dev->params->get_uint(JD_SP_KEY_TRANTYPE, 0)))
        return install(dev, Clear::None, JD_spectrum_pro_flow_emv_cancel);
    dev->params->insert_uint(JD_SP_KEY_AMOUNT, amount);
    return install(dev, Clear::None, JD_spectrum_pro_flow_emv_continue);
}

int slot_payment_complete(JD_dev_t *dev, const char *icc_hex, int unable_to_go_online) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_spectrum_pro_clear_state(dev, false);
    dev->params->insert_str(JD_SP_KEY_HOST_ICC, icc_hex ? icc_hex : "");
    dev->params->insert_bool(JD_SP_KEY_HOST_DOWN, unable_to_go_online != 0);
    return install(dev, Clear::None, JD_spectrum_pro_flow_emv_complete);
}

int slot_remove_card(JD_dev_t *dev) {
    if (!JD_spectrum_pro_data(dev))
        return JD_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    return install(dev, Clear::Partial, [] { return JD_spectrum_pro_flow_remove_card(true); });
}

}  // namespace

int JD_dev_create_spectrum_pro(JD_dev_t *dev) {
    if (!dev)
        return 0;
    dev->driver_data = JD_spectrum_pro_data_create(dev);
    JD_idtech_set_traffic_rules(dev);
    dev->ops = {};
    dev->ops.caps = slot_caps;
    dev->ops.open = slot_open;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.close = slot_close;
    dev->ops.destroy = slot_destroy;
    dev->ops.reboot = slot_reboot;
    dev->ops.display_string = slot_display_string;
    dev->ops.confirm = slot_confirm;
    dev->ops.info = slot_info;
    dev->ops.loas = slot_loas;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.get_loadidentifier = slot_get_loadidentifier;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;
    dev->ops.load = slot_load;
    dev->ops.upload_file = slot_upload_file;
    dev->ops.pin = slot_pin;
    dev->ops.input = slot_input;
    dev->ops.cardclass = slot_cardclass;
    dev->ops.select_amount = slot_select_amount;
    dev->ops.payment_begin = slot_payment_begin;
    dev->ops.payment_start = slot_payment_start;
    dev->ops.payment_start_cancel = slot_payment_start_cancel;
    dev->ops.payment_continue = slot_payment_continue;
    dev->ops.payment_complete = slot_payment_complete;
    dev->ops.remove_card = slot_remove_card;

    JD_dev_serial_defaults(dev, 60, J_SERIAL_8N1);
    return 1;
}
