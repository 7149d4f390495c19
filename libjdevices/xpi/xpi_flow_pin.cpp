// PIN: the encrypted PIN entry ("Z62") for DUKPT and master/session keys,
// or the card's security code keyed in the clear as a free entry. The
// security code is card data: the connection's byte trace is kept quiet
// while it is asked for (the operation-done slot turns it back on), and
// it reaches the caller only in the result, whose dump masks "pin".
#include "jd_strings.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

// Runs a PIN request as two state tables. The outer one reads the PIN type from the params and
// branches to one of two sub-machines: the encrypted exchange, whose own table sends "Z62" and
// parses the reply, or the general input request, set up by its pre hook. Either way the entry
// ends up in the device's result under "pin", with "ksn" beside it on the encrypted path. A bad
// type or a missing account fails before anything is sent.
enum class Pin : uint64_t { Type = 1, Encrypted, Clear };
int pin_type(void *data, uint64_t *next);
bool clear_pre(void *data, int *, uint64_t *);
int done_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kPin[] = {
    {.id = xpi::id(Pin::Type), .descr = "Determining PIN type", .fn = pin_type},
    {.id = xpi::id(Pin::Encrypted), .descr = "Encrypted PIN", .sub = JD_dev_xpi_flow_pin_enc,
     .post = done_post},
    {.id = xpi::id(Pin::Clear), .descr = "Unencrypted PIN", .sub = JD_dev_xpi_flow_request_input,
     .pre = clear_pre, .post = done_post},
};
// clang-format on

enum class PinEnc : uint64_t { Send = 1, Answer };
int enc_send(void *data, uint64_t *);
int enc_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kPinEnc[] = {
    {.id = xpi::id(PinEnc::Send), .descr = "Sending request", .fn = enc_send},
    {.id = xpi::id(PinEnc::Answer), .descr = "Processing response", .fn = enc_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;
enum : uint64_t { kNoType = 0, kDukpt = 1, kMasterSession = 2, kSecurityCode = 3 };

int pin_type(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    uint64_t type = dev->params->get_uint(JD_XPI_KEY_PIN_TYPE);
    if (type == kNoType) {
        JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE,
                              "Could not determine type of pin to request");
        return J_SM_ERROR;
    }
    // Branches off ahead of the account check, so a security code can be asked for without an
    // account.
    if (type == kSecurityCode)
        return xpi::go(next, Pin::Clear);
    const char *account = dev->params->get_str(JD_XPI_KEY_ACCOUNT);
    if ((type == kDukpt || type == kMasterSession) && (!account || !*account)) {
        JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE, "Account required for this pin type");
        return J_SM_ERROR;
    }
    return xpi::go(next, Pin::Encrypted);
}

// Fills in the params the input request reads: the prompt, and "pin" as the result name so the
// entry lands under the same key as on the encrypted path. Each key is removed before its insert
// because a params key can hold several values.
bool clear_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *prompt = JD_msg_to_string_dev(dev, JD_MSG_ENTER_PIN_AND_OK);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, prompt ? prompt : "");
    dev->params->remove(JD_XPI_KEY_RESULT_NAME);
    dev->params->insert_str(JD_XPI_KEY_RESULT_NAME, "pin");
    xpi::quiet_trace(dev);
    return true;
}

// Ends the machine with done instead of next: the clear row follows the encrypted one in the
// table, so moving on would ask for the PIN a second time, in the clear.
int done_post(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

int enc_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *account = dev->params->get_str(JD_XPI_KEY_ACCOUNT);
    const char *enter = JD_msg_to_string_dev(dev, JD_MSG_ENTER_PIN_AND_OK);
    const char *wait = JD_msg_to_string_dev(dev, JD_MSG_PLEASE_WAIT);
    const char fs = (char)JD_XPI_FS;
    // Account 123 with the texts "Enter" and "Wait" gives ".123", FS, "0412NEnter", FS, FS,
    // "Wait". A null text leaves its field empty but keeps the separators, so later fields hold
    // their position.
    std::string body = std::string(".") + (account ? account : "") + fs + "0412" + "N" +
                       (enter ? enter : "") + fs + fs + (wait ? wait : "");
    int rc = xpi::send_armed(dev, "Z62", kResponseMs, body);
    // The body holds the account number, so the return code is kept aside and the text wiped on
    // success and failure alike.
    J_wipe_clear(body);
    return rc;
}

int enc_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m(JD_dev_xpi_take_plain(dev));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    std::string ksn, pin;
    JD_xpi_outcome o = JD_xpi_parse_pin(m.view(), &ksn, &pin);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::set_kvs(dev, "ksn", ksn);
    xpi::set_kvs(dev, "pin", pin);
    // The local copies are wiped only after both values have been handed to the result.
    J_wipe_clear(ksn);
    J_wipe_clear(pin);
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_pin(void) {
    return J_state_machine_from_table(0, "PIN", J_SM_FLAG_DEFAULT, kPin);
}

J_state_machine_t *JD_dev_xpi_flow_pin_enc(void) {
    return J_state_machine_from_table(0, "PIN - encrypted", J_SM_FLAG_DEFAULT, kPinEnc);
}
