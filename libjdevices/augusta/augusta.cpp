// The Augusta driver's face towards the device library: the create function
// and the operation slots it fills. Each slot that starts a flow clears the
// parameter store first (all of it, or keys 9 to 20 where an open chip
// transaction must survive), stores its arguments and installs the flow.
// The payment slots are the ones both ID TECH readers share
// (idtech/idtech.cpp).

#include <cstring>

#include "augusta/augusta_internal.h"

namespace {

bool ready(JD_dev_t *dev) {
    return JD_augusta_data(dev) != nullptr;
}

const JD_idtech_slots kSlots = {
    .ready = ready,
    .clear_state = JD_augusta_clear_state,
    .in_emv = JD_augusta_in_emv,
    .trantype_key = JD_AUG_KEY_TRANTYPE,
    .amount_key = JD_AUG_KEY_AMOUNT,
    .interfaces_key = JD_AUG_KEY_INTERFACES,
    .card_timeout_key = JD_AUG_KEY_CARD_TIMEOUT,
    .host_icc_key = JD_AUG_KEY_HOST_TLV,
    .host_down_key = JD_AUG_KEY_HOST_DOWN,
    .swipe = JD_augusta_flow_swipe,
    .emv_begin = JD_augusta_flow_emv_begin,
    .emv_start = JD_augusta_flow_emv_start,
    .emv_continue = JD_augusta_flow_emv_continue,
    .emv_complete = JD_augusta_flow_emv_complete,
    .emv_cancel = JD_augusta_flow_emv_cancel,
};

using Clear = JD_idtech_clear;

int install(JD_dev_t *dev, Clear clear, J_state_machine_t *(*flow)(void)) {
    return JD_idtech_install(dev, kSlots, clear, flow);
}

uint64_t slot_caps(JD_dev_t *) {
    return JD_AUG_CAPS;
}

int slot_open(JD_dev_t *dev) {
    return install(dev, Clear::All, JD_augusta_flow_open);
}

int slot_open_reboot(JD_dev_t *dev) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->on_bootloader = false;  // the reader's own firmware is on the line again
    return install(dev, Clear::All, JD_augusta_flow_open_after_reboot);
}

int slot_close(JD_dev_t *dev) {
    return install(dev, Clear::Partial, JD_augusta_flow_emv_cancel);
}

void slot_destroy(JD_dev_t *dev) {
    JD_augusta_data_destroy(JD_augusta_data(dev));
    dev->driver_data = nullptr;
}

int slot_reboot(JD_dev_t *dev) {
    return install(dev, Clear::All, JD_augusta_flow_reboot);
}

int slot_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len, const char *name) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    if (JD_augusta_in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_augusta_clear_state(dev, true);
    d->fw_name = name ? name : "";
    d->fw_data.assign(data, data + (data ? len : 0));
    return install(dev, Clear::None, JD_augusta_flow_firmware_update);
}

int slot_info(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    return JD_dev_answer_info(dev, d ? d->info : nullptr);
}

int slot_loas(JD_dev_t *dev) {
    if (!JD_augusta_data(dev))
        return JD_RESULT_INVALIDUSE;
    return JD_idtech_answer_key(dev, "loa", JD_augusta_get_loas());
}

int slot_set_datetime(JD_dev_t *dev, int64_t now) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    if (JD_augusta_in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    JD_augusta_clear_state(dev, true);
    if (d->no_datetime)
        return JD_RESULT_FUNCNOTSUPPORTED;
    dev->params->insert_int(JD_AUG_KEY_DATETIME, now);
    return install(dev, Clear::None, JD_augusta_flow_set_datetime);
}

int slot_get_loadid(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return JD_RESULT_INVALIDUSE;
    return JD_idtech_answer_key(dev, "loadid", J_kvs_get(d->info, "loadid"));
}

int slot_load(JD_dev_t *dev, int) {
    if (!JD_augusta_data(dev))
        return JD_RESULT_INVALIDUSE;
    // Loading under an open chip transaction would have the reader refuse
    // the tables part-way; the transaction is ended first by its owner.
    if (JD_augusta_in_emv(dev))
        return JD_RESULT_CANNOTRUN;
    return install(dev, Clear::All, JD_augusta_flow_emv_load);
}

int slot_remove_card(JD_dev_t *dev) {
    return install(dev, Clear::Partial, JD_augusta_flow_remove_card);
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
    JD_augusta_clear_state(dev, false);
}

}  // namespace

int JD_dev_create_augusta(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_augusta_data_t *d = JD_augusta_data_create(dev);
    if (!d)
        return 0;
    dev->driver_data = d;
    JD_idtech_set_traffic_rules(dev);
    dev->ops = {};
    dev->ops.caps = slot_caps;
    dev->ops.open = slot_open;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.close = slot_close;
    dev->ops.destroy = slot_destroy;
    dev->ops.reboot = slot_reboot;
    dev->ops.payment_begin = JD_idtech_slot_payment_begin<kSlots>;
    dev->ops.payment_start = JD_idtech_slot_payment_start<kSlots>;
    dev->ops.payment_start_cancel = JD_idtech_slot_payment_start_cancel<kSlots>;
    dev->ops.payment_continue = JD_idtech_slot_payment_continue<kSlots>;
    dev->ops.payment_complete = JD_idtech_slot_payment_complete<kSlots>;
    dev->ops.upload_file = slot_upload_file;
    dev->ops.info = slot_info;
    dev->ops.loas = slot_loas;
    dev->ops.set_datetime = slot_set_datetime;
    dev->ops.get_loadidentifier = slot_get_loadid;
    dev->ops.load = slot_load;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;
    JD_dev_retry_defaults(dev, 60);
    return 1;
}
