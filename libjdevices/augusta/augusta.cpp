// The Augusta driver's face towards the device library: the create function,
// its gate and the operation slots it fills. Each slot that starts a flow
// goes through the gate: the parameter store cleared first (all of it, or
// keys 9 to 20 where an open chip transaction must survive), its arguments
// stored and the flow installed. Open, close, reboot, the answers from what
// the open flow learnt and the payment slots are the ones both ID TECH
// readers share (idtech/idtech.cpp).

#include <cstring>

#include "augusta/augusta_internal.h"

namespace {

using Clear = JD_clear;
using Emv = JD_emv;

const JD_idtech_slots kSlots = {
    .info = [](JD_dev_t *dev) -> J_kvs_t * {
        JD_augusta_data_t *d = JD_augusta_data(dev);
        return d ? d->info : nullptr;
    },
    .destroy_data = [](JD_dev_t *dev) { JD_augusta_data_destroy(JD_augusta_data(dev)); },
    .loas = [](JD_dev_t *) { return JD_augusta_get_loas(); },
    .trantype_key = JD_AUG_KEY_TRANTYPE,
    .amount_key = JD_AUG_KEY_AMOUNT,
    .interfaces_key = JD_AUG_KEY_INTERFACES,
    .card_timeout_key = JD_AUG_KEY_CARD_TIMEOUT,
    .host_icc_key = JD_AUG_KEY_HOST_TLV,
    .host_down_key = JD_AUG_KEY_HOST_DOWN,
    .open = JD_augusta_flow_open,
    // Closing ends an open chip transaction on the reader.
    .close = JD_augusta_flow_emv_cancel,
    .reboot = JD_augusta_flow_reboot,
    .swipe = JD_augusta_flow_swipe,
    .emv_begin = JD_augusta_flow_emv_begin,
    .emv_start = JD_augusta_flow_emv_start,
    .emv_continue = JD_augusta_flow_emv_continue,
    .emv_complete = JD_augusta_flow_emv_complete,
    .emv_cancel = JD_augusta_flow_emv_cancel,
};

uint64_t slot_caps(JD_dev_t *) {
    return JD_AUG_CAPS;
}

int slot_open_reboot(JD_dev_t *dev) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->on_bootloader = false;  // the reader's own firmware is on the line again
    return JD_gate_enter(dev, {.clear = Clear::All}, JD_augusta_flow_open_after_reboot);
}

int slot_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len, const char *name) {
    return JD_gate_enter(dev, {.emv = Emv::Closed, .clear = Clear::All},
                         JD_augusta_flow_firmware_update, [&](JD_dev_t *d) {
                             JD_augusta_data_t *ad = JD_augusta_data(d);
                             ad->fw_name = name ? name : "";
                             ad->fw_data.assign(data, data + (data ? len : 0));
                             return (int)JD_RESULT_SUCCESS;
                         });
}

int slot_set_datetime(JD_dev_t *dev, int64_t now) {
    return JD_gate_enter(dev, {.emv = Emv::Closed, .clear = Clear::All},
                         JD_augusta_flow_set_datetime, [&](JD_dev_t *d) {
                             if (JD_augusta_data(d)->no_datetime)
                                 return (int)JD_RESULT_FUNCNOTSUPPORTED;
                             d->params->insert_int(JD_AUG_KEY_DATETIME, now);
                             return (int)JD_RESULT_SUCCESS;
                         });
}

// Loading under an open chip transaction would have the reader refuse the
// tables part-way; the transaction is ended first by its owner.
int slot_load(JD_dev_t *dev, int) {
    return JD_gate_enter(dev, {.emv = Emv::Closed, .clear = Clear::All}, JD_augusta_flow_emv_load);
}

int slot_remove_card(JD_dev_t *dev) {
    return JD_gate_enter(dev, {.clear = Clear::Partial}, JD_augusta_flow_remove_card);
}

int slot_setup_io(JD_dev_t *dev, J_io_t *io) {
    if (dev->conn == JD_CONN_HID)
        return JD_idtech_add_hid_composer(io);
    return 1;
}

void slot_op_done(JD_dev_t *dev, int reason) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return;
    // Nothing of this operation may fire into the next one.
    JD_augusta_poll_stop(dev);
    d->owed_by_last_op = d->owed.owed;
    JD_messaging_idtech_stop_resending(d->messenger);
    if (reason != JD_OPDONE_COMPLETED && d->bootloader) {
        free(dev->address);
        dev->address = strdup(d->saved_address.c_str());
        d->bootloader = false;
    }
    if (d->on_bootloader && !dev->op_running) {
        // The update ended (timed out, cancelled) with the boot loader still
        // on the line: its connection is closed, so the next operation finds
        // the device closed instead of sending the reader's requests to it.
        d->on_bootloader = false;
        if (dev->io) {
            JD_dev_log(dev, JD_LOG_WARN, "Closing the connection to the boot loader");
            jd_dev_release_io(dev);
            dev->open = false;
        }
    }
    JD_augusta_clear_state(dev, JD_clear::Partial);
}

}  // namespace

const JD_gate_t jd_augusta_gate =
    JD_idtech_gate(JD_DEV_TYPE_IDTECH_AUGUSTA, JD_augusta_in_emv, JD_augusta_clear_state);

int JD_dev_create_augusta(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_augusta_data_t *d = JD_augusta_data_create(dev);
    if (!d)
        return 0;
    JD_idtech_create<kSlots>(dev, d);
    dev->ops.caps = slot_caps;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.upload_file = slot_upload_file;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.load = slot_load;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;
    JD_dev_retry_defaults(dev, 60);
    return 1;
}
