// RBA machines that bring a terminal into a known state and take it out
// again: the three opens (normal, a terminal that dialled in to the IP
// server, after a reboot), the resets every other flow borrows, the
// heartbeat, the reboot, the close, the swap check, and the reset cleanup
// that follows configuration writes.
//
// The first open of a device object configures the terminal (settings,
// forms, MSD file); later opens only reset it, check it is the same
// terminal, set the languages and clear the pole display.
#include "jd_strings.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using rba::dev_of;

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kResetAckedMs = 500;  // an acknowledged reset's answer may never come
constexpr int64_t kOutstandingMs = 200;
constexpr int64_t kRebootDisplayMs = 2000;
constexpr int64_t kEmvContactMs = 90000;
constexpr uint32_t kStatusFirstVersion = 210000;  // terminals that answer "11." at open
constexpr uint32_t kIdentifyOnlyVersion = 139999;

// --- open -------------------------------------------------------------------------

bool info_pre(void *data, int *, uint64_t *);
int info_post(void *data, int sub, uint64_t *);
bool removal_pre(void *data, int *, uint64_t *);
bool swap_pre(void *data, int *, uint64_t *);
int forms_needed(void *data, uint64_t *);

// Step 8 was taken out of this flow; the ids stay as the terminal service
// and the logs know them.
const J_state_row kOpen[] = {
    {.id = 1, .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset_open},
    {.id = 2, .descr = "Getting device information", .sub = JD_dev_rba_flow_device_info,
     .pre = info_pre, .post = info_post},
    {.id = 3, .descr = "Waiting for card removal", .sub = JD_dev_rba_flow_remove_card_check,
     .pre = removal_pre},
    {.id = 4, .descr = "Checking if device was swapped", .sub = JD_dev_rba_flow_check_swapped,
     .pre = swap_pre},
    {.id = 5, .descr = "Setting language", .sub = JD_dev_rba_flow_set_lang},
    {.id = 6, .descr = "Clearing pole display", .sub = JD_dev_rba_flow_clear_pole},
    {.id = 7, .descr = "Checking if the device needs forms uploaded", .fn = forms_needed},
    {.id = 9, .descr = "Configuring device settings", .sub = JD_dev_rba_flow_settings},
    {.id = 10, .descr = "Uploading forms", .sub = JD_dev_rba_flow_upload_forms},
    {.id = 11, .descr = "Uploading MSD contactless configuration",
     .sub = JD_dev_rba_flow_upload_msd_config},
};

int ipclient_info_post(void *data, int sub, uint64_t *);
const J_state_row kOpenIpclient[] = {
    {.id = 1, .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset_open},
    {.id = 2, .descr = "Getting device information", .sub = JD_dev_rba_flow_device_info,
     .post = ipclient_info_post},
};

int status_send(void *data, uint64_t *);
int status_wait(void *data, uint64_t *);
const J_state_row kOpenReboot[] = {
    {.id = 1, .descr = "Sending status request", .fn = status_send},
    {.id = 2, .descr = "Waiting for status response", .fn = status_wait},
    {.id = 3, .descr = "Getting device information", .sub = JD_dev_rba_flow_device_info},
    {.id = 4, .descr = "Setting language", .sub = JD_dev_rba_flow_set_lang},
    {.id = 5, .descr = "reset", .sub = JD_dev_rba_flow_reset},
};

// --- resets ---------------------------------------------------------------------------

enum : uint64_t {
    RO_ACK = 1,
    RO_STATUS,
    RO_STATUS_WAIT,
    RO_STATUS_PROCESS,
    RO_RESET,
    RO_RESET_WAIT,
    RO_RESET_PROCESS,
    RO_SEND_ACK,
    RO_OUTSTANDING,
};
int ro_ack(void *data, uint64_t *);
int ro_status(void *data, uint64_t *next);
int ro_status_wait(void *data, uint64_t *next);
int ro_status_process(void *data, uint64_t *next);
int ro_reset(void *data, uint64_t *);
int ro_reset_wait(void *data, uint64_t *);
int ro_reset_process(void *data, uint64_t *next);
int ro_send_ack(void *data, uint64_t *);
int ro_outstanding(void *data, uint64_t *next);
const J_state_row kResetOpen[] = {
    {.id = RO_ACK, .descr = "Sending request", .fn = ro_ack},
    {.id = RO_STATUS, .descr = "Sending request", .fn = ro_status},
    {.id = RO_STATUS_WAIT, .descr = "Waiting for reset response", .fn = ro_status_wait},
    {.id = RO_STATUS_PROCESS, .descr = "Processing response", .fn = ro_status_process},
    {.id = RO_RESET, .descr = "Sending request", .fn = ro_reset},
    {.id = RO_RESET_WAIT, .descr = "Waiting for reset response", .fn = ro_reset_wait},
    {.id = RO_RESET_PROCESS, .descr = "Processing response", .fn = ro_reset_process},
    {.id = RO_SEND_ACK, .descr = "Sending ACK", .fn = ro_send_ack},
    {.id = RO_OUTSTANDING, .descr = "Waiting for outstanding response", .fn = ro_outstanding},
};

int reset_send(void *data, uint64_t *);
int reset_process(void *data, uint64_t *);
int clear_link(void *data, uint64_t *);
const J_state_row kReset[] = {
    {.id = 2, .descr = "Sending request", .fn = reset_send},
    {.id = 3, .descr = "Processing response", .fn = reset_process},
};
const J_state_row kResetForce[] = {
    {.id = 1, .descr = "Clearing pending messages", .fn = clear_link},
    {.id = 2, .descr = "Sending request", .fn = reset_send},
    {.id = 3, .descr = "Processing response", .fn = reset_process},
};
const J_state_row kResetAlways[] = {
    {.id = 2, .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset},
};

// The reset cleanups run however the machine ends: canceled, with error
// (they are made to run on an error end), and done where the machine runs
// its cleanups then. A terminal left in a signature form, or with its
// configuration half written, must restart its application whatever went
// wrong; every case wants the reset, so the first state only stops the
// response timer of the state that was left.
int cleanup_stop_timer(void *data, uint64_t *) {
    JD_dev_rba_stop_timer(dev_of(data));
    return J_SM_NEXT;
}
const J_state_row kResetCleanup[] = {
    {.id = 1, .descr = "Checking if state operation is ncessary", .fn = cleanup_stop_timer},
    {.id = 2, .descr = "Reset Cleanup", .sub = JD_dev_rba_flow_reset},
};

// --- heartbeat, reboot, close, swap check -------------------------------------------------

int hb_send(void *data, uint64_t *);
const J_state_row kHeartbeat[] = {
    {.id = 1, .descr = "Sending status", .fn = hb_send},
    {.id = 2, .descr = "Waiting for status response", .fn = status_wait},
};

bool reboot_text_pre(void *data, int *, uint64_t *);
int always_next(void *, int, uint64_t *);
int reboot_delay(void *data, uint64_t *);
int reboot_send(void *data, uint64_t *);
int ack_wait(void *data, uint64_t *);
const J_state_row kReboot[] = {
    {.id = 1, .descr = "Display message", .sub = JD_dev_rba_flow_display_string,
     .pre = reboot_text_pre, .post = always_next},
    {.id = 2, .descr = "Delay", .fn = reboot_delay},
    {.id = 3, .descr = "Sending reboot", .fn = reboot_send},
    {.id = 4, .descr = "Waiting for reset response", .fn = ack_wait},
};

const J_state_row kClose[] = {
    {.id = 1, .descr = "Clearing pole display", .sub = JD_dev_rba_flow_clear_pole},
    {.id = 2, .descr = "Waiting for card removal", .sub = JD_dev_rba_flow_remove_card},
    {.id = 3, .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset_force},
};

int swap_send(void *data, uint64_t *);
int swap_process(void *data, uint64_t *next);
int swap_report(void *data, uint64_t *);
const J_state_row kCheckSwapped[] = {
    {.id = 1, .descr = "Checking serial number", .fn = swap_send},
    {.id = 2, .descr = "Processing response", .fn = swap_process},
    {.id = 3, .descr = "Getting device info", .sub = JD_dev_rba_flow_device_info},
    {.id = 4, .descr = "Processing response", .fn = swap_report},
};

// --- open steps -------------------------------------------------------------------------

JD_rba_data_t *rd_of(void *data) {
    return JD_dev_rba_data(dev_of(data));
}

bool info_pre(void *data, int *, uint64_t *) {
    return !rd_of(data)->setup_done;
}

// A terminal too old to run anything is only identified.
int info_post(void *data, int sub, uint64_t *) {
    if (sub == J_SM_DONE)
        return rd_of(data)->version <= kIdentifyOnlyVersion ? J_SM_DONE : J_SM_NEXT;
    return sub;
}

bool removal_pre(void *data, int *, uint64_t *) {
    return rd_of(data)->version < kStatusFirstVersion ||
           dev_of(data)->params->get_bool(JD_RBA_KEY_RESET_SENT);
}

bool swap_pre(void *data, int *, uint64_t *) {
    return rd_of(data)->setup_done;
}

int forms_needed(void *data, uint64_t *) {
    JD_rba_data_t *rd = rd_of(data);
    if (rd->setup_done)
        return J_SM_DONE;
    rd->setup_done = true;
    return J_SM_NEXT;
}

// The IP server files the terminal by the serial number it reports.
int ipclient_info_post(void *data, int sub, uint64_t *) {
    if (sub != J_SM_DONE)
        return sub;
    JD_dev_t *dev = dev_of(data);
    rba::set_kvs(dev, "serialnum", J_kvs_get(rd_of(data)->info, "serialnum"));
    return J_SM_NEXT;
}

int status_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "11.", kHeartbeatMs);
}

int status_wait(void *data, uint64_t *) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_STATUS));
    return m ? J_SM_NEXT : J_SM_WAIT;
}

int hb_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "11.", kHeartbeatMs);
}

// --- reset-open -----------------------------------------------------------------------

int ro_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    JD_messaging_fan_write_ack_nak(dev, 1);
    return J_SM_NEXT;
}

// Older terminals (and one not yet identified) are reset at once; newer ones
// are asked first, and an idle one is left alone.
int ro_status(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (rd_of(data)->version < kStatusFirstVersion) {
        *next = RO_RESET;
        return J_SM_NEXT;
    }
    JD_dev_rba_send(dev, "11.");
    return J_SM_NEXT;
}

int ro_status_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_op_delay(dev, kResponseMs))
        return J_SM_WAIT;
    if (dev->delay_interrupted)
        return J_SM_NEXT;
    JD_op_delay_reset(dev);
    JD_messaging_clear_pending_messages(dev);
    *next = RO_RESET;
    return J_SM_NEXT;
}

int ro_status_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_dev_rba_get_message(dev, &id, nullptr));
    if (!m) {
        *next = RO_STATUS_WAIT;
        return J_SM_NEXT;
    }
    JD_op_delay_reset(dev);
    if (id != JD_RBA_MSG_STATUS) {
        JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
        *next = RO_STATUS_WAIT;
        return J_SM_NEXT;
    }
    unsigned status = 0;
    if (JD_rba_parse_status(m.reader(), &status) && (status == 0 || status == 15 || status == 99))
        return J_SM_DONE;
    return J_SM_NEXT;
}

int ro_reset(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_RBA_KEY_RESET_SENT);
    dev->params->insert_bool(JD_RBA_KEY_RESET_SENT, true);
    JD_dev_rba_send(dev, "00.0000");
    // The limit counts from the first reset, not from each resend.
    if (dev->timeout_timer && J_event_timer_get_status(dev->timeout_timer) != J_TIMER_RUNNING)
        JD_dev_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

int ro_reset_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool acked = dev->params->get_bool(JD_RBA_KEY_RESET_ACKED);
    if (JD_op_delay(dev, acked ? kResetAckedMs : kResponseMs))
        return J_SM_WAIT;
    if (dev->delay_interrupted)
        return J_SM_NEXT;
    JD_messaging_clear_pending_messages(dev);
    if (acked) {
        JD_dev_rba_stop_timer(dev);
        return J_SM_DONE;
    }
    JD_dev_rba_set_result(dev, JD_RESULT_TIMEOUT, "Device response timeout");
    return J_SM_ERROR;
}

int ro_reset_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_RBA_KEY_RESET_ACKED);
    int64_t id = -1;
    int ack = 0;
    rba::Message m(JD_dev_rba_get_message(dev, &id, &ack));
    if (!m) {
        if (ack)
            dev->params->insert_bool(JD_RBA_KEY_RESET_ACKED, true);
        *next = RO_RESET_WAIT;
        return J_SM_NEXT;
    }
    if (id == JD_RBA_MSG_RESET) {
        JD_dev_rba_stop_timer(dev);
        return J_SM_DONE;
    }
    JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
    return J_SM_NEXT;
}

int ro_send_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    JD_messaging_fan_write_ack_nak(dev, 1);
    return J_SM_NEXT;
}

// Whatever the terminal still had to say is let out before the reset is
// sent again.
int ro_outstanding(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_op_delay(dev, kOutstandingMs))
        return J_SM_WAIT;
    *next = dev->delay_interrupted ? RO_SEND_ACK : RO_RESET;
    return J_SM_NEXT;
}

// --- reset ------------------------------------------------------------------------------

int clear_link(void *data, uint64_t *) {
    JD_messaging_clear_pending_messages(dev_of(data));
    return J_SM_NEXT;
}

int reset_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "00.0000", kResponseMs);
}

// Every message that does not end the reset arms the timer again: a stray
// message must not leave the reset waiting for ever. A contact EMV
// transaction still winding down on the terminal gets the long limit.
int reset_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_dev_rba_get_message(dev, &id, nullptr));
    if (!m)
        return J_SM_WAIT;
    JD_dev_rba_stop_timer(dev);
    if (id == JD_RBA_MSG_RESET || id == JD_RBA_MSG_CARD_STATUS)
        return J_SM_DONE;
    if (id == JD_RBA_MSG_EMV && JD_dev_rba_in_emv(dev) &&
        !dev->params->get_bool(JD_RBA_KEY_EMV_CLESS)) {
        JD_dev_rba_arm_timer(dev, kEmvContactMs);
        return J_SM_WAIT;
    }
    JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
    JD_dev_rba_arm_timer(dev, kResponseMs);
    return J_SM_WAIT;
}

// --- reboot -------------------------------------------------------------------------------

bool reboot_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_RBA_KEY_TEXT);
    dev->params->insert_str(JD_RBA_KEY_TEXT, JD_msg_to_string_dev(dev, JD_MSG_REBOOTING));
    return true;
}

int always_next(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

int reboot_delay(void *data, uint64_t *) {
    return JD_op_delay(dev_of(data), kRebootDisplayMs) ? J_SM_WAIT : J_SM_NEXT;
}

int reboot_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "97.", kHeartbeatMs);
}

int ack_wait(void *data, uint64_t *) {
    return rba::wait_ack(dev_of(data));
}

// --- swap check -----------------------------------------------------------------------------

int swap_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "61.4" + rba::gs() + "10" + rba::fs(), kResponseMs);
}

int swap_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    std::string head = "24" + rba::gs() + "10" + rba::gs();
    if (!r.match(head.data(), head.size())) {
        // Without the stored serial number the terminal cannot be told from
        // another one; going on as if it were the same would hide a swap.
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not read stored serial number");
        return J_SM_ERROR;
    }
    std::string known = J_kvs_get(rd_of(data)->info, "serialnum")
                            ? J_kvs_get(rd_of(data)->info, "serialnum")
                            : "";
    if (rba::stored_serial8(&r) == rba::serial8(known))
        return J_SM_DONE;
    rba::set_kvs(dev, "serialnum_previous", known.c_str());
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped");
    *next = 3;
    return J_SM_NEXT;
}

int swap_report(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::set_kvs(dev, "serialnum", J_kvs_get(rd_of(data)->info, "serialnum"));
    dev->result = JD_RESULT_DEVICE_SWAPPED;
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_open(void) {
    return J_state_machine_from_table(0, "Device open", J_SM_FLAG_DEFAULT, kOpen);
}

J_state_machine_t *JD_dev_rba_flow_open_ipclient(void) {
    return J_state_machine_from_table(0, "Device open - IP Client", J_SM_FLAG_DEFAULT,
                                      kOpenIpclient);
}

J_state_machine_t *JD_dev_rba_flow_open_reboot(void) {
    return J_state_machine_from_table(0, "Device open - reboot", J_SM_FLAG_DEFAULT, kOpenReboot);
}

J_state_machine_t *JD_dev_rba_flow_reset_open(void) {
    return J_state_machine_from_table(0, "Reset - open", J_SM_FLAG_DEFAULT, kResetOpen);
}

J_state_machine_t *JD_dev_rba_flow_reset(void) {
    return J_state_machine_from_table(0, "Reset", J_SM_FLAG_DEFAULT, kReset);
}

J_state_machine_t *JD_dev_rba_flow_reset_force(void) {
    return J_state_machine_from_table(0, "Reset - force", J_SM_FLAG_DEFAULT, kResetForce);
}

J_state_machine_t *JD_dev_rba_cleanup_reset_always(void) {
    return J_state_machine_cleanup_from_table(0, "Reset",
                                              J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR,
                                              kResetAlways);
}

J_state_machine_t *JD_dev_rba_cleanup_reset(void) {
    return J_state_machine_cleanup_from_table(0, "Reset",
                                              J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR,
                                              kResetCleanup);
}

J_state_machine_t *JD_dev_rba_flow_heartbeat(void) {
    return J_state_machine_from_table(0, "Heartbeat", J_SM_FLAG_DEFAULT, kHeartbeat);
}

J_state_machine_t *JD_dev_rba_flow_reboot(void) {
    return J_state_machine_from_table(0, "Reboot", J_SM_FLAG_DEFAULT, kReboot);
}

J_state_machine_t *JD_dev_rba_flow_close(void) {
    return J_state_machine_from_table(0, "Closing", J_SM_FLAG_DEFAULT, kClose);
}

J_state_machine_t *JD_dev_rba_flow_check_swapped(void) {
    return J_state_machine_from_table(0, "Checking for device swapped", J_SM_FLAG_DEFAULT,
                                      kCheckSwapped);
}
