#pragma once
// What the RBA machines share: the constructors of the operation machines,
// by the file that holds them, and the small step pieces (the "send, arm,
// next" and "wait for id, stop" shapes, the received-message loop, the
// numeric entry's answer). Header-only, so each flow file shows its tables
// first and its state functions below, and nothing but the machines and
// the slots that install them includes it.
#include <cstdio>
#include <functional>
#include <string>

#include "jstdlib/state.h"
#include "jstdlib/text.h"
#include "rba/rba_internal.h"

// rba_flow_open.cpp: open, reset, reboot, close, heartbeat, swap check,
// language.
J_state_machine_t *JD_rba_flow_heartbeat(void);
J_state_machine_t *JD_rba_flow_open(void);
J_state_machine_t *JD_rba_flow_open_ipclient(void);
J_state_machine_t *JD_rba_flow_open_reboot(void);
J_state_machine_t *JD_rba_flow_reset_open(void);
J_state_machine_t *JD_rba_flow_reset(void);
J_state_machine_t *JD_rba_flow_reset_force(void);
J_state_machine_t *JD_rba_flow_reboot(void);
J_state_machine_t *JD_rba_flow_close(void);
J_state_machine_t *JD_rba_flow_check_swapped(void);
J_state_machine_t *JD_rba_flow_set_lang(void);
// Cleanup: a reset whenever the state was entered (after configuration writes).
J_state_machine_t *JD_rba_cleanup_reset_always(void);
// Cleanup: the timer stopped, then a reset (a canceled or finished signature).
J_state_machine_t *JD_rba_cleanup_reset(void);

// rba_flow_payment.cpp: starting a payment, its cancel, keyed entry, card
// removal.
J_state_machine_t *JD_rba_flow_payment_start(void);
J_state_machine_t *JD_rba_flow_payment_begin(void);
J_state_machine_t *JD_rba_flow_payment_quickremove(void);
J_state_machine_t *JD_rba_flow_set_trantype(void);
J_state_machine_t *JD_rba_flow_set_emv_cless_config(void);
J_state_machine_t *JD_rba_flow_set_amount(void);
J_state_machine_t *JD_rba_flow_emv_start_cancel(void);
J_state_machine_t *JD_rba_flow_payment_keyed(void);
J_state_machine_t *JD_rba_flow_keyed_account(void);
J_state_machine_t *JD_rba_flow_keyed_cvv(void);
J_state_machine_t *JD_rba_flow_keyed_zip(void);
J_state_machine_t *JD_rba_flow_remove_card(void);
J_state_machine_t *JD_rba_flow_remove_card_check(void);

// rba_flow_emv.cpp: the card request and the chip transaction.
J_state_machine_t *JD_rba_flow_emv_start(void);
J_state_machine_t *JD_rba_flow_emv_continue(void);
J_state_machine_t *JD_rba_flow_emv_complete(void);
J_state_machine_t *JD_rba_flow_payment_continue(void);
J_state_machine_t *JD_rba_flow_payment_complete(void);
J_state_machine_t *JD_rba_cleanup_emv_state(void);

// rba_flow_prompts.cpp: PIN, signature, card class, confirmation, numeric
// input, tip and cashback, display text, pole display.
J_state_machine_t *JD_rba_flow_pin(void);
J_state_machine_t *JD_rba_flow_pin_enc(void);
J_state_machine_t *JD_rba_flow_pin_unenc(void);
J_state_machine_t *JD_rba_flow_signature(void);
J_state_machine_t *JD_rba_flow_cardclass(void);
J_state_machine_t *JD_rba_flow_confirm(void);
J_state_machine_t *JD_rba_flow_input(void);
J_state_machine_t *JD_rba_flow_select_amount(void);
J_state_machine_t *JD_rba_flow_display_string(void);
J_state_machine_t *JD_rba_flow_clear_screen(void);
J_state_machine_t *JD_rba_flow_set_pole_line(void);
J_state_machine_t *JD_rba_flow_clear_pole(void);

// rba_flow_load.cpp: device load, its EMV files and load identifier, the
// end-to-end key package.
J_state_machine_t *JD_rba_flow_load(void);
J_state_machine_t *JD_rba_flow_upload_emv_contact(void);
J_state_machine_t *JD_rba_flow_upload_emv_cless(void);
J_state_machine_t *JD_rba_flow_set_loadid(void);
J_state_machine_t *JD_rba_flow_e2e_load(void);
J_state_machine_t *JD_rba_flow_e2e_load_ingenico_rsa(void);

// rba_flow_device.cpp: device information, settings, uploads, forms, MSD
// contactless configuration, print, clock, load identifier read.
J_state_machine_t *JD_rba_flow_device_info(void);
J_state_machine_t *JD_rba_flow_settings(void);
J_state_machine_t *JD_rba_flow_upload(void);
J_state_machine_t *JD_rba_flow_upload_file(void);
J_state_machine_t *JD_rba_flow_upload_forms(void);
J_state_machine_t *JD_rba_flow_upload_msd_config(void);
J_state_machine_t *JD_rba_flow_print(void);
J_state_machine_t *JD_rba_flow_set_datetime(void);
J_state_machine_t *JD_rba_flow_get_loadid(void);

namespace rba {

using jd::dev_of;

// How long the terminal has to answer a request that needs no cardholder.
constexpr int64_t kResponseMs = 5000;
// How long a cardholder has for an entry screen (account, PIN, a code, an
// amount).
constexpr int64_t kEntryMs = 150000;
// The card entry form named in every card request.
constexpr char kCardForm[] = "KWCCOD.K3Z";

inline JD_rba_data_t *rd_of(void *data) {
    return JD_dev_rba_data(dev_of(data));
}

inline uint64_t trantype(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
}

// A result key the machines set to "yes" for one another.
inline bool kvs_yes(JD_dev_t *dev, const char *key) {
    const char *v = kvs_get(dev, key);
    return v && J_str_ieq(v, "yes");
}

// The card request's id: On-Guard terminals take their own.
inline std::string card_request(JD_dev_t *dev) {
    return encryption(dev) == JD_RBA_ENC_ONGUARD ? "87." : "23.";
}

// The text a display, confirm, pole or prompt step sends.
inline void set_text(JD_dev_t *dev, const char *text) {
    dev->params->remove(JD_RBA_KEY_TEXT);
    dev->params->insert_str(JD_RBA_KEY_TEXT, text);
}

inline void set_bool(JD_dev_t *dev, uint64_t key, bool v) {
    dev->params->remove(key);
    dev->params->insert_bool(key, v);
}

// A terminal variable's number as the "28." and "29." messages carry it.
inline std::string var6(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%06llu", (unsigned long long)v);
    return buf;
}

// Sends and starts the response timer.
inline int send_armed(JD_dev_t *dev, const std::string &payload, int64_t ms) {
    JD_rba_send(dev, payload);
    JD_rba_arm_timer(dev, ms);
    return J_SM_NEXT;
}

// WAIT until the frame was acknowledged, then stops the timer: NEXT.
inline int wait_ack(JD_dev_t *dev) {
    if (!JD_rba_get_ack(dev))
        return J_SM_WAIT;
    JD_rba_stop_timer(dev);
    return J_SM_NEXT;
}

// The state that waits for the acknowledgement of what the one before sent.
inline int ack_state(void *data, uint64_t *) {
    return wait_ack(dev_of(data));
}

// The message with the wanted id (timer stopped), or NULL: the state waits.
inline J_parser_t *take_response(JD_dev_t *dev, int64_t id) {
    J_parser_t *m = JD_rba_get_response(dev, id, nullptr);
    if (m)
        JD_rba_stop_timer(dev);
    return m;
}

// One received message, read with the RBA reader.
struct Message : jd::Message {
    using jd::Message::Message;
    JD_rba_reader reader() const { return JD_rba_reader(p); }
};

// Takes received messages one at a time and gives each to fn until fn
// answers something other than J_SM_WAIT; J_SM_WAIT when none is left.
inline int each_message(JD_dev_t *dev, const std::function<int(int64_t id, JD_rba_reader r)> &fn) {
    for (;;) {
        int64_t id = -1;
        J_parser_t *m = JD_rba_get_message(dev, &id, nullptr);
        if (!m) {
            // A lone acknowledgement mark or a payload without an id: go on
            // with what came after it.
            if (JD_messaging_fan_has_read_messages(dev))
                continue;
            return J_SM_WAIT;
        }
        int rc = fn(id, JD_rba_reader(m));
        J_parser_destroy(m);
        if (rc != J_SM_WAIT)
            return rc;
    }
}

// Waits for a 33 message (others are dropped as unexpected); NEXT.
inline int wait_emv_message(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *m = JD_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!m)
        return J_SM_WAIT;
    J_parser_destroy(m);
    JD_rba_stop_timer(dev);
    return J_SM_NEXT;
}

// Pre-condition of the language steps: the card chose a language (the key
// is removed either way).
inline bool update_lang_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool changed = dev->params->get_bool(JD_RBA_KEY_CARD_LANGUAGE);
    dev->params->remove(JD_RBA_KEY_CARD_LANGUAGE);
    return changed;
}

// Whether a pole-line step runs: it builds the transaction type and amount
// line, unless the amount is zero and an amount line was already shown
// since the open.
inline bool pole_line_wanted(JD_dev_t *dev, bool zero_amount) {
    if (zero_amount && dev->params->get_bool(JD_RBA_KEY_POLE_AMOUNT_SHOWN))
        return false;
    if (!JD_rba_gen_pole_message(dev))
        return false;
    set_bool(dev, JD_RBA_KEY_POLE_AMOUNT_SHOWN, true);
    return true;
}

// The "60." answer: WAIT until it is there; NEXT when the terminal wrote
// the entries (status 2); otherwise DEVICE_ERROR "<failure>: <digit>" and
// ERROR.
inline int config_written(JD_dev_t *dev, const char *failure) {
    J_parser_t *p = take_response(dev, JD_RBA_MSG_CONFIG_WRITE);
    if (!p)
        return J_SM_WAIT;
    Message m(p);
    unsigned digit = 0;
    bool ok = JD_rba_parse_status_digit(m.reader(), &digit);
    if (ok && digit == 2)
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s: %llu", failure,
                      (unsigned long long)(ok ? digit : 0));
    return J_SM_ERROR;
}

// The status character of a "21." numeric entry answer: true for "0", the
// reader left at what was entered. Otherwise the failure is recorded: "1"
// CANCEL "Canceled", another character DEVICE_ERROR "Bad response (%c)",
// none DEVICE_ERROR with `missing`.
inline bool numeric_entered(JD_dev_t *dev, JD_rba_reader *r, const char *missing) {
    if (r->at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", missing);
        return false;
    }
    char status = (char)r->p[r->pos++];
    if (status == '0')
        return true;
    if (status == '1')
        JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
    else
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Bad response (%c)", status);
    return false;
}

// WAIT until the "21." answer is there; then a keyed code (CVV, ZIP,
// security code) is stored under key as the digits entered: a leading zero
// is part of the code ("02134" stays "02134") and a long run is kept whole.
// Anything but one or more digits records DEVICE_ERROR with `unreadable`.
// DONE or ERROR.
inline int numeric_code(JD_dev_t *dev, const char *key, const char *missing,
                        const char *unreadable) {
    Message m(take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (!numeric_entered(dev, &r, missing))
        return J_SM_ERROR;
    bool ok = !r.at_end();
    for (size_t i = r.pos; ok && i < r.len; i++) ok = r.p[i] >= '0' && r.p[i] <= '9';
    if (!ok) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", unreadable);
        return J_SM_ERROR;
    }
    kvs_set_wiped(dev, key, std::string_view((const char *)r.p + r.pos, r.left()));
    return J_SM_DONE;
}

// The terminal keeps the serial number in an entry of eight characters,
// right-justified with "0". A longer serial number keeps its first eight:
// a terminal that holds the whole of it, or only what fits, then reads back
// as the same terminal, where comparing more would find every such terminal
// swapped (and rewrite it on every first open). Two terminals whose serial
// numbers differ only after the eighth character are not told apart.
constexpr size_t kSerialChars = 8;
inline std::string serial8(const std::string &serial) {
    return serial.size() >= kSerialChars ? serial.substr(0, kSerialChars)
                                         : std::string(kSerialChars - serial.size(), '0') + serial;
}
// The stored serial number of a "61." answer positioned after the entry's
// group and index: the next eight characters (fewer when the entry is
// shorter).
inline std::string stored_serial8(JD_rba_reader *r) {
    return r->until(JD_RBA_FS).substr(0, kSerialChars);
}

}  // namespace rba
