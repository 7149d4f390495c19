#pragma once
// Small pieces the RBA machines share: the device behind a state's data,
// the three-line "send, arm, next" and "wait for id, stop" shapes, and the
// result dictionary. Header-only so each flow file stays one screen of
// table plus its state functions.
#include <string>

#include "jstdlib/kvs.h"
#include "jstdlib/wipe.h"
#include "rba/rba_internal.h"

namespace rba {

using jd::dev_of;

// Sends and starts the response timer.
inline int send_armed(JD_dev_t *dev, const std::string &payload, int64_t ms) {
    JD_dev_rba_send(dev, payload);
    JD_dev_rba_arm_timer(dev, ms);
    return J_SM_NEXT;
}

// WAIT until the frame was acknowledged, then stops the timer: NEXT.
inline int wait_ack(JD_dev_t *dev) {
    if (!JD_dev_rba_get_ack(dev))
        return J_SM_WAIT;
    JD_dev_rba_stop_timer(dev);
    return J_SM_NEXT;
}

// The message with the wanted id (timer stopped), or NULL: the state waits.
inline J_parser_t *take_response(JD_dev_t *dev, int64_t id) {
    J_parser_t *m = JD_dev_rba_get_response(dev, id, nullptr);
    if (m)
        JD_dev_rba_stop_timer(dev);
    return m;
}

// Owns one received message for the length of a state.
struct Message {
    J_parser_t *p;
    explicit Message(J_parser_t *m) : p(m) {}
    ~Message() { J_parser_destroy(p); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    explicit operator bool() const { return p != nullptr; }
    JD_rba_reader reader() const { return JD_rba_reader(p); }
};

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
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s: %llu", failure,
                          (unsigned long long)(ok ? digit : 0));
    return J_SM_ERROR;
}

inline void set_kvs(JD_dev_t *dev, const char *key, const char *value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value ? value : "");
}

// The status character of a "21." numeric entry answer: true for "0", the
// reader left at what was entered. Otherwise the failure is recorded: "1"
// CANCEL "Canceled", another character DEVICE_ERROR "Bad response (%c)",
// none DEVICE_ERROR with `missing`.
inline bool numeric_entered(JD_dev_t *dev, JD_rba_reader *r, const char *missing) {
    if (r->at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", missing);
        return false;
    }
    char status = (char)r->p[r->pos++];
    if (status == '0')
        return true;
    if (status == '1')
        JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
    else
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Bad response (%c)", status);
    return false;
}

// A keyed code (CVV, ZIP, security code) from a "21." answer, stored under
// key as the digits entered: a leading zero is part of the code ("02134"
// stays "02134") and a long run is kept whole. Anything but one or more
// digits records DEVICE_ERROR with `unreadable`. DONE or ERROR.
inline int keyed_digits(JD_dev_t *dev, JD_rba_reader r, const char *key, const char *missing,
                        const char *unreadable) {
    if (!numeric_entered(dev, &r, missing))
        return J_SM_ERROR;
    bool ok = !r.at_end();
    for (size_t i = r.pos; ok && i < r.len; i++) ok = r.p[i] >= '0' && r.p[i] <= '9';
    if (!ok) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", unreadable);
        return J_SM_ERROR;
    }
    J_secret_string digits((const char *)r.p + r.pos, r.left());
    set_kvs(dev, key, digits.c_str());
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

inline std::string gs() {
    return std::string(1, (char)JD_RBA_GS);
}
inline std::string fs() {
    return std::string(1, (char)JD_RBA_FS);
}

}  // namespace rba
