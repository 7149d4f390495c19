// The Spectrum Pro driver's face towards the device library: the create
// function and the slots it fills. Every slot that starts work clears the
// parameter store (all of it, or all but one payment's keys), stores its
// arguments and installs its flow; the info, levels-of-approval and load
// identifier slots answer at once from what the open flow learnt. The
// payment slots are the ones both ID TECH readers share (idtech/idtech.cpp).
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

using Flow = J_state_machine_t *(*)(void);

bool in_emv(JD_dev_t *dev) {
    return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false);
}

bool ready(JD_dev_t *dev) {
    return JD_spectrum_pro_data(dev) != nullptr;
}

const JD_idtech_slots kSlots = {
    .ready = ready,
    .clear_state = JD_spectrum_pro_clear_state,
    .in_emv = in_emv,
    .trantype_key = JD_SP_KEY_TRANTYPE,
    .amount_key = JD_SP_KEY_AMOUNT,
    .interfaces_key = JD_SP_KEY_INTERFACES,
    .card_timeout_key = JD_SP_KEY_CARD_TIMEOUT,
    .host_icc_key = JD_SP_KEY_HOST_ICC,
    .host_down_key = JD_SP_KEY_HOST_DOWN,
    .swipe = JD_spectrum_pro_flow_swipe,
    .emv_begin = JD_spectrum_pro_flow_emv_begin,
    .emv_start = JD_spectrum_pro_flow_emv_start,
    .emv_continue = JD_spectrum_pro_flow_emv_continue,
    .emv_complete = JD_spectrum_pro_flow_emv_complete,
    .emv_cancel = JD_spectrum_pro_flow_emv_cancel,
};

using Clear = JD_idtech_clear;

int install(JD_dev_t *dev, Clear clear, Flow flow) {
    return JD_idtech_install(dev, kSlots, clear, flow);
}

uint64_t slot_caps(JD_dev_t *dev) {
    return JD_spectrum_pro_caps(dev);
}

int slot_open(JD_dev_t *dev) {
    return install(dev, Clear::All, JD_spectrum_pro_flow_open);
}
int slot_open_reboot(JD_dev_t *dev) {
    return install(dev, Clear::All, JD_spectrum_pro_flow_open_reboot);
}
int slot_close(JD_dev_t *dev) {
    return install(dev, Clear::Partial, JD_spectrum_pro_flow_close);
}
int slot_reboot(JD_dev_t *dev) {
    return install(dev, Clear::All, JD_spectrum_pro_flow_reboot);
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
    return JD_idtech_answer_key(dev, "loa", JD_spectrum_pro_get_loas(dev));
}

int slot_set_datetime(JD_dev_t *dev, int64_t) {
    return JD_spectrum_pro_data(dev) ? JD_RESULT_FUNCNOTSUPPORTED : JD_RESULT_INVALIDUSE;
}

int slot_get_loadidentifier(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    return JD_idtech_answer_key(dev, "loadid", J_kvs_get(d->info, "loadid"));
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
    // reader that lost its pairing gets it back (the load forgets the
    // pairing when it comes to that step).
    if (full)
        dev->params->insert_bool(JD_SP_KEY_FULL_LOAD, true);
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

// The payment slots (card read and chip steps) are the ones both ID TECH
// readers share; only taking the card out is the Spectrum Pro's own.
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
    dev->ops.payment_begin = JD_idtech_slot_payment_begin<kSlots>;
    dev->ops.payment_start = JD_idtech_slot_payment_start<kSlots>;
    dev->ops.payment_start_cancel = JD_idtech_slot_payment_start_cancel<kSlots>;
    dev->ops.payment_continue = JD_idtech_slot_payment_continue<kSlots>;
    dev->ops.payment_complete = JD_idtech_slot_payment_complete<kSlots>;
    dev->ops.remove_card = slot_remove_card;

    JD_dev_serial_defaults(dev, 60, J_SERIAL_8N1);
    return 1;
}
