// The Spectrum Pro driver's face towards the device library: the create
// function, its gate and the slots it fills. Every slot that starts work
// goes through the gate: the parameter store cleared (all of it, or all but
// one payment's keys), its arguments stored and its flow installed. Open,
// close, reboot, the info, levels-of-approval and load identifier answers
// (from what the open flow learnt) and the payment slots are the ones both
// ID TECH readers share (idtech/idtech.cpp).
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

using Clear = JD_clear;
using Emv = JD_emv;

bool in_emv(JD_dev_t *dev) {
    return dev->params && dev->params->get_bool(JD_SP_KEY_IN_EMV, false);
}

const JD_idtech_slots kSlots = {
    .info = [](JD_dev_t *dev) -> J_kvs_t * {
        JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
        return d ? d->info : nullptr;
    },
    .destroy_data = [](JD_dev_t *dev) { JD_spectrum_pro_data_destroy(JD_spectrum_pro_data(dev)); },
    .loas = JD_spectrum_pro_get_loas,
    .trantype_key = JD_SP_KEY_TRANTYPE,
    .amount_key = JD_SP_KEY_AMOUNT,
    .interfaces_key = JD_SP_KEY_INTERFACES,
    .card_timeout_key = JD_SP_KEY_CARD_TIMEOUT,
    .host_icc_key = JD_SP_KEY_HOST_ICC,
    .host_down_key = JD_SP_KEY_HOST_DOWN,
    .open = JD_spectrum_pro_flow_open,
    .close = JD_spectrum_pro_flow_close,
    .reboot = JD_spectrum_pro_flow_reboot,
    .swipe = JD_spectrum_pro_flow_swipe,
    .emv_begin = JD_spectrum_pro_flow_emv_begin,
    .emv_start = JD_spectrum_pro_flow_emv_start,
    .emv_continue = JD_spectrum_pro_flow_emv_continue,
    .emv_complete = JD_spectrum_pro_flow_emv_complete,
    .emv_cancel = JD_spectrum_pro_flow_emv_cancel,
};

// Customer prompts, PIN entry, the EMV load and the firmware update: refused
// while a chip transaction is open (the reader is using its tables and
// processor), each from a fully cleared store.
constexpr JD_gate_rules kIdle = {.emv = Emv::Closed, .clear = Clear::All};

uint64_t slot_caps(JD_dev_t *dev) {
    return JD_spectrum_pro_caps(dev);
}

int slot_open_reboot(JD_dev_t *dev) {
    return JD_gate_enter(dev, {.clear = Clear::All}, JD_spectrum_pro_flow_open_reboot);
}

int slot_display_string(JD_dev_t *dev, const char *text) {
    size_t lines = 0;
    return JD_gate_enter(
        dev, {.emv = Emv::Closed, .clear = Clear::Partial},
        [&] {
            return lines == 0 ? JD_spectrum_pro_flow_message_clear()
                              : JD_spectrum_pro_flow_message_display();
        },
        [&](JD_dev_t *d) {
            // Lines past the fourth are dropped: a long message still shows its start.
            lines = JD_spectrum_pro_set_screen_lines(d, text, true);
            return (int)JD_RESULT_SUCCESS;
        });
}

int slot_confirm(JD_dev_t *dev, const char *prompt) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !prompt || !*prompt)
        return JD_RESULT_INVALIDUSE;
    if (!d->pinpad_connected)
        return JD_RESULT_FUNCNOTSUPPORTED;
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_confirm, [&](JD_dev_t *dd) {
        dd->params->insert_str(JD_SP_KEY_CONFIRM_PROMPT, prompt);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_pin(JD_dev_t *dev, const char *, JD_pin_type_t type) {
    // A PIN the reader cannot encrypt is refused before anything is cleared.
    if (JD_spectrum_pro_data(dev) && !in_emv(dev) &&
        (type != JD_PIN_TYPE_DUKPT || !JD_spectrum_pro_supports_enc_pin(dev)))
        return JD_RESULT_FUNCNOTSUPPORTED;
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_pin);
}

int slot_input(JD_dev_t *dev, JD_inputtype_t type) {
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_input, [&](JD_dev_t *d) {
        d->params->insert_uint(JD_SP_KEY_INPUT_TYPE, uint64_t(type));
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_cardclass(JD_dev_t *dev, unsigned classes) {
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_cardclass, [&](JD_dev_t *d) {
        d->params->insert_uint(JD_SP_KEY_CARD_CLASSES, classes);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                       const uint64_t *amounts, size_t count, int) {
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_select_amount, [&](JD_dev_t *d) {
        d->params->insert_uint(JD_SP_KEY_TRANTYPE, uint64_t(trantype));
        d->params->insert_uint(JD_SP_KEY_AMOUNT, amount);
        d->params->insert_uint(JD_SP_KEY_SELECT_TYPE, uint64_t(seltype));
        JD_spectrum_pro_put_list(d, JD_SP_KEY_SELECT_AMOUNTS,
                                 std::vector<uint64_t>(amounts, amounts + (amounts ? count : 0)));
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_set_datetime(JD_dev_t *dev, int64_t) {
    return JD_spectrum_pro_data(dev) ? JD_RESULT_FUNCNOTSUPPORTED : JD_RESULT_INVALIDUSE;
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
    JD_spectrum_pro_clear_state(dev, JD_clear::Partial);
}

int slot_load(JD_dev_t *dev, int full) {
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_load, [&](JD_dev_t *d) {
        // A full load pairs again where the configuration asks for it, so a
        // reader that lost its pairing gets it back (the load forgets the
        // pairing when it comes to that step).
        if (full)
            d->params->insert_bool(JD_SP_KEY_FULL_LOAD, true);
        return (int)JD_RESULT_SUCCESS;
    });
}

int slot_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len, const char *name) {
    return JD_gate_enter(dev, kIdle, JD_spectrum_pro_flow_update_fw, [&](JD_dev_t *d) {
        d->params->insert_str(JD_SP_KEY_FW_NAME, J_str_upper(name ? name : "").c_str());
        d->params->insert_bin(JD_SP_KEY_FW_IMAGE, data, data ? len : 0);
        return (int)JD_RESULT_SUCCESS;
    });
}

// Taking the card out is the Spectrum Pro's own.
int slot_remove_card(JD_dev_t *dev) {
    return JD_gate_enter(dev, {.emv = Emv::Closed, .clear = Clear::Partial},
                         [] { return JD_spectrum_pro_flow_remove_card(true); });
}

}  // namespace

const JD_gate_t jd_spectrum_pro_gate =
    JD_idtech_gate(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, in_emv, JD_spectrum_pro_clear_state);

int JD_dev_create_spectrum_pro(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_idtech_create<kSlots>(dev, JD_spectrum_pro_data_create(dev));
    dev->ops.caps = slot_caps;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.display_string = slot_display_string;
    dev->ops.confirm = slot_confirm;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;
    dev->ops.load = slot_load;
    dev->ops.upload_file = slot_upload_file;
    dev->ops.pin = slot_pin;
    dev->ops.input = slot_input;
    dev->ops.cardclass = slot_cardclass;
    dev->ops.select_amount = slot_select_amount;
    dev->ops.remove_card = slot_remove_card;

    JD_dev_serial_defaults(dev, 60, J_SERIAL_8N1);
    return 1;
}
