#pragma once
// What the XPI machines share and nothing outside the driver needs: the
// builders of every machine, which the slots and the machines that run
// others as sub-machines name, and the small steps most of them are made of.
#include <string>
#include <string_view>

#include "jdevices/jd_icc.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_internal.h"

// ---------------------------------------------------------------------------
// Machines.

J_state_machine_t *JD_xpi_flow_open(void);
J_state_machine_t *JD_xpi_flow_open_reboot(void);
J_state_machine_t *JD_xpi_flow_reset(void);
J_state_machine_t *JD_xpi_flow_reboot(void);
J_state_machine_t *JD_xpi_flow_deviceinfo(void);
J_state_machine_t *JD_xpi_flow_clear_screen(void);
J_state_machine_t *JD_xpi_cleanup_cancel(void);
J_state_machine_t *JD_xpi_flow_display_string(void);
J_state_machine_t *JD_xpi_flow_confirm(void);
J_state_machine_t *JD_xpi_flow_select_from_list(void);
J_state_machine_t *JD_xpi_flow_select_amount(void);
J_state_machine_t *JD_xpi_flow_request_input(void);
J_state_machine_t *JD_xpi_flow_pin(void);
J_state_machine_t *JD_xpi_flow_pin_enc(void);
J_state_machine_t *JD_xpi_flow_keyed(void);
J_state_machine_t *JD_xpi_flow_payment_begin(void);
J_state_machine_t *JD_xpi_flow_payment_start(void);
J_state_machine_t *JD_xpi_flow_payment_continue(void);
J_state_machine_t *JD_xpi_flow_payment_complete(void);
J_state_machine_t *JD_xpi_flow_emv_start(void);
J_state_machine_t *JD_xpi_flow_swipe(void);
J_state_machine_t *JD_xpi_flow_enc_card_data(void);
J_state_machine_t *JD_xpi_flow_emv_continue(void);
J_state_machine_t *JD_xpi_flow_emv_complete(void);
J_state_machine_t *JD_xpi_cleanup_emv_state(void);
J_state_machine_t *JD_xpi_flow_remove_card(void);
J_state_machine_t *JD_xpi_flow_load(void);
J_state_machine_t *JD_xpi_flow_upload_emv(void);
J_state_machine_t *JD_xpi_flow_clear_capk(void);
J_state_machine_t *JD_xpi_flow_create_emv_table(void);
J_state_machine_t *JD_xpi_flow_add_capks(void);
J_state_machine_t *JD_xpi_flow_update_aid(void);
J_state_machine_t *JD_xpi_flow_update_mvt(void);
J_state_machine_t *JD_xpi_flow_update_eest(void);
J_state_machine_t *JD_xpi_flow_update_emvt(void);
J_state_machine_t *JD_xpi_flow_update_paypass(void);
J_state_machine_t *JD_xpi_flow_init_ctls_reader(void);
J_state_machine_t *JD_xpi_flow_opt_flags(void);
J_state_machine_t *JD_xpi_flow_wait_for_load(void);
J_state_machine_t *JD_xpi_flow_set_timer(void);
J_state_machine_t *JD_xpi_flow_e2e_load(void);
J_state_machine_t *JD_xpi_flow_e2e_load_file(void);
// The open after the restart that ends download mode, and the key load's
// last steps on the new connection.
J_state_machine_t *JD_xpi_flow_e2e_reopen(void);
J_state_machine_t *JD_xpi_flow_e2e_resume(void);
// The slots given to the core for that restart (with the machines above):
// they install their machine and answer SUCCESS (INVALIDUSE without a
// device).
int JD_xpi_e2e_open_reboot(JD_dev_t *dev);
int JD_xpi_e2e_reboot_resume(JD_dev_t *dev);

// ---------------------------------------------------------------------------
// Small pieces every machine uses.

namespace xpi {

using jd::dev_of;
using jd::go;
using jd::id;

// A machine of the driver's default kind from its table.
template <size_t N>
J_state_machine_t *machine(const char *descr, const J_state_row (&rows)[N]) {
    return J_state_machine_from_table(0, descr, J_SM_FLAG_DEFAULT, rows);
}

// Send step: the command, the operation timer, NEXT.
inline int send_armed(JD_dev_t *dev, std::string_view command, int64_t ms,
                      std::string_view data = {}) {
    JD_xpi_send(dev, command, data);
    arm(dev, ms);
    return J_SM_NEXT;
}
// ACK step.
inline int ack_step(JD_dev_t *dev) {
    if (!JD_messaging_fan_get_ack(dev))
        return J_SM_WAIT;
    stop(dev);
    return J_SM_NEXT;
}

inline void set_kvs(JD_dev_t *dev, const char *key, const std::string &value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value.c_str());
}

// The text a display, entry or list machine shows, in place of any before;
// with set_prompt also the result name its entry or choice goes under.
inline void set_text(JD_dev_t *dev, const char *text) {
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, text);
}
inline void set_prompt(JD_dev_t *dev, const char *text, const char *result_name) {
    set_text(dev, text ? text : "");
    dev->params->remove(JD_XPI_KEY_RESULT_NAME);
    dev->params->insert_str(JD_XPI_KEY_RESULT_NAME, result_name);
}

// The connection's byte trace stays quiet until the operation ends (the
// operation-done slot turns it back on): what follows carries card data
// the traffic masking cannot recognise (security codes, the TransArmor
// payload with expiry and cardholder name).
inline void quiet_trace(JD_dev_t *dev) {
    if (dev->io)
        J_io_set_trace_data(dev->io, nullptr);
}

// The cardholder's language as the card gave it (-1 none): when it differs
// from the device's current language, the device takes it and the result
// says so under "language".
inline void card_language(JD_dev_t *dev, int language) {
    if (language < 0 || language == (int)dev->current_language)
        return;
    dev->current_language = (JD_lang_t)language;
    set_kvs(dev, "language", JD_lang_to_string(language));
}

// A sub-machine pre step: the encrypted card data is fetched only from a
// terminal that encrypts.
inline bool tra_only(void *data, int *status, uint64_t *) {
    if (JD_dev_xpi_data(dev_of(data))->encryption == JD_XPI_ENC_TRA)
        return true;
    *status = J_SM_NEXT;
    return false;
}

// Waits for any message from the terminal and drops it (timer stopped):
// true once one came.
inline bool drop_next_message(JD_dev_t *dev) {
    return (bool)plain_reply(dev);
}

// Before a card or prompt wait: the terminal's answer names no request, so
// a late answer of one that was cancelled, or a frame read between the
// operation's start and its request, cannot be told from the new one's.
// Whatever came before the request goes; what comes after it is taken as
// its answer.
inline void drain_before_wait(JD_dev_t *dev) {
    JD_messaging_clear_pending_messages(dev);
}

// Send step of a command with counted binary data: the command, the
// data's length and the data; the operation timer when ms is not 0.
inline int send_counted(JD_dev_t *dev, const char *command, const void *data, size_t len,
                        int64_t ms) {
    J_buf_t *b = J_buf_create();
    J_buf_append(b, data, len);
    JD_xpi_add_buf_message(dev, command, b, 1);
    J_buf_destroy(b);
    if (ms)
        arm(dev, ms);
    return J_SM_NEXT;
}

// A pre step of the display string machine: the loading prompt (57) in
// the device's language.
inline bool loading_prompt(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_LOADING);
    set_text(dev, text ? text : "LOADING...");
    return true;
}

// Reply step of an EMV reply whose data is TLV: parse turns the data into
// hex TLV, which goes to "icc" (merged or replacing). DONE, WAIT or ERROR.
using TlvParser = JD_xpi_outcome (*)(std::string_view data, std::string *tlv);
inline int tlv_reply(JD_dev_t *dev, TlvParser parse, bool merge) {
    J_parser_t *raw = nullptr;
    int rc = JD_xpi_response_emv_data(dev, &raw);
    if (rc != J_SM_NEXT)
        return rc;
    Message m(raw);
    std::string tlv;
    JD_xpi_outcome o = parse(m.view(), &tlv);
    if (!o.ok())
        return finish(dev, o);
    JD_icc_set(dev, tlv.c_str(), merge ? 1 : 0);
    J_wipe_clear(tlv);
    return J_SM_DONE;
}

// A sub-machine post step for machines whose end, done or failed, is the
// state's own answer.
inline int pass_on(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_NEXT : J_SM_ERROR;
}

}  // namespace xpi
