// PIN entry on the RBA terminal: DUKPT and master/session PINs come back as
// an encrypted PIN block ("31."), a security code (a gift card's PIN) as
// plain digits through the numeric entry ("21.").
//
// The account goes into the "31." request, so it passes the control-byte
// check at the entry; the PIN block, the key serial number and the digits
// only ever live in wiping storage and the result dictionary.
#include <strings.h>

#include <cstring>

#include "jstdlib/wipe.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;

// Both kinds of PIN entry run under this one limit, 150 seconds from the sending of the request.
constexpr int64_t kEntryMs = 150000;
// Counts the serial number as it arrives, fill included: "FFFF" and 16 more characters still make
// 20.
constexpr size_t kKsnLen = 20;
// Applies to the block alone, after the serial number is split off, so a DUKPT answer may carry up
// to 51 characters behind its status digit.
constexpr size_t kMaxPinBlock = 31;

// The values are the row ids of kPin; state_pin_type jumps to 2 or 3 by them.
enum class Pin : uint64_t { Type = 1, Encrypted = 2, Unencrypted = 3 };

int state_pin_type(void *data, uint64_t *next);
int state_pin_post(void *data, int sub_status, uint64_t *next);
// clang-format off
const J_state_row kPin[] = {
    {.id = id(Pin::Type), .descr = "Determining PIN type", .fn = state_pin_type},
    {.id = id(Pin::Encrypted), .descr = "Encrypted PIN", .sub = JD_dev_rba_flow_pin_enc,
     .post = state_pin_post},
    {.id = id(Pin::Unencrypted), .descr = "Unencrypted PIN", .sub = JD_dev_rba_flow_pin_unenc,
     .post = state_pin_post},
};
// clang-format on

int enc_send(void *data, uint64_t *);
int enc_process(void *data, uint64_t *);
// Row ids of kPinEnc. Neither step jumps: J_SM_NEXT from the send leads to the answer row, which
// stays there with J_SM_WAIT until a message comes.
enum class PinEncrypted : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kPinEnc[] = {
    {.id = id(PinEncrypted::Send), .descr = "Sending request", .fn = enc_send},
    {.id = id(PinEncrypted::Answer), .descr = "Processing response", .fn = enc_process},
};
// clang-format on

int unenc_send(void *data, uint64_t *);
int unenc_process(void *data, uint64_t *);
enum class PinUnencrypted : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kPinUnenc[] = {
    {.id = id(PinUnencrypted::Send), .descr = "Sending request", .fn = unenc_send},
    {.id = id(PinUnencrypted::Answer), .descr = "Processing response", .fn = unenc_process},
};
// clang-format on

uint64_t pin_type(JD_dev_t *dev) {
    // Set by JD_dev_rba_pin before the machine runs; state_pin_type takes zero as no type given.
    return dev->params->get_uint(JD_RBA_KEY_PIN_TYPE);
}

// --- "PIN" ------------------------------------------------------------------------

int state_pin_type(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t type = pin_type(dev);
    if (type == 0) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE,
                              "Could not determine type of pin to request");
        return J_SM_ERROR;
    }
    // Decided before the account check, because the numeric entry sends no account.
    if (type == JD_PIN_TYPE_SECURITY_CODE) {
        return go(next, Pin::Unencrypted);
    }
    // Both types place the account in the "31." request, so a null or empty one ends the machine
    // before anything is sent.
    if (type == JD_PIN_TYPE_DUKPT || type == JD_PIN_TYPE_MS) {
        const char *account = dev->params->get_str(JD_RBA_KEY_PIN_ACCOUNT);
        if (!account || !*account) {
            JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Account required for this pin type");
            return J_SM_ERROR;
        }
    }
    return go(next, Pin::Encrypted);
}

// The sub-machine's end is the machine's end.
int state_pin_post(void *, int sub_status, uint64_t *) {
    // Success answers J_SM_DONE, not J_SM_NEXT: the Unencrypted row follows Encrypted in the
    // table, and moving on would ask the customer for a second entry.
    return sub_status == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

// --- "PIN - encrypted" --------------------------------------------------------------

int enc_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *account = dev->params->get_str(JD_RBA_KEY_PIN_ACCOUNT);
    // For DUKPT and account 1234 the text becomes "31.D*14", FS, "1234", FS, "PIN"; for
    // master/session the D is an M.
    J_secret_string msg = "31.";
    msg += pin_type(dev) == JD_PIN_TYPE_DUKPT ? 'D' : 'M';
    msg += "*14";
    msg += (char)JD_RBA_FS;
    msg += account ? account : "";
    msg += (char)JD_RBA_FS;
    msg += "PIN";
    JD_dev_rba_send(dev, std::string(msg.data(), msg.size()));
    JD_dev_rba_arm_timer(dev, kEntryMs);
    return J_SM_NEXT;
}

// DUKPT: the PIN block, then the 20-character key serial number, whose
// "FFFF" fill at the front is left out. Master/session: the block alone.
int enc_success(JD_dev_t *dev, JD_rba_reader r) {
    // The reader already stands behind the status digit. The views point into the message held by
    // enc_process, so they are valid only during this call.
    std::string_view rest((const char *)r.p + r.pos, r.left());
    std::string_view block = rest, ksn;
    if (pin_type(dev) == JD_PIN_TYPE_DUKPT) {
        // The serial number is cut from the end since the block's length varies: 36 characters
        // give a block of 16 and a serial number of 20. With exactly 20 or fewer the block stays
        // empty and the check below fails.
        block = rest.size() > kKsnLen ? rest.substr(0, rest.size() - kKsnLen) : std::string_view();
        ksn = rest.size() >= kKsnLen ? rest.substr(rest.size() - kKsnLen) : std::string_view();
    }
    if (block.empty() || block.size() > kMaxPinBlock) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse pin");
        return J_SM_ERROR;
    }
    if (pin_type(dev) == JD_PIN_TYPE_DUKPT) {
        if (ksn.size() != kKsnLen) {
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse ksn");
            return J_SM_ERROR;
        }
        // The view has no terminator, so the compare is bounded to 4 characters.
        // "FFFF9876543210E00001" is stored as "9876543210E00001"; without the fill all 20
        // characters are kept.
        if (strncasecmp(ksn.data(), "FFFF", 4) == 0)
            ksn.remove_prefix(4);
    }
    // The copy supplies the terminating zero that c_str needs and the view lacks.
    J_secret_string v(block.data(), block.size());
    rba::set_kvs(dev, "pin", v.c_str());
    // Empty for master/session, which then yields only "pin".
    if (!ksn.empty())
        rba::set_kvs(dev, "ksn", std::string(ksn).c_str());
    return J_SM_DONE;
}

int enc_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_PIN));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t status = 0;
    // Reads exactly one digit and moves the reader past it, which is where enc_success expects to
    // start.
    if (!r.digits(1, &status)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse response");
        return J_SM_ERROR;
    }
    // Only status 0 leaves through its own return; the other cases record a result and share the
    // J_SM_ERROR below.
    switch (status) {
        case 0:
            return enc_success(dev, r);
        case 1:
            JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            break;
        case 3:
            JD_dev_rba_set_result(dev, JD_RESULT_GENERICFAIL, "PIN key not loaded");
            break;
        case 7:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Account mismatch");
            break;
        default:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Bad response (%lld)",
                                  (long long)status);
            break;
    }
    return J_SM_ERROR;
}

// --- "PIN - unencrypted" -------------------------------------------------------------

int unenc_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "21.00120233" + rba::fs() + "%z%m1%M20", kEntryMs);
}

int unenc_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    // The digits go under the same "pin" key as an encrypted block, so the caller reads one key
    // for either kind.
    return rba::keyed_digits(dev, m.reader(), "pin", "Could not parse response",
                             "Could not determine pin");
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_pin(void) {
    return J_state_machine_from_table(0, "PIN", J_SM_FLAG_DEFAULT, kPin);
}

J_state_machine_t *JD_dev_rba_flow_pin_enc(void) {
    return J_state_machine_from_table(0, "PIN - encrypted", J_SM_FLAG_DEFAULT, kPinEnc);
}

J_state_machine_t *JD_dev_rba_flow_pin_unenc(void) {
    return J_state_machine_from_table(0, "PIN - unencrypted", J_SM_FLAG_DEFAULT, kPinUnenc);
}

int JD_dev_rba_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type) {
    size_t len = account ? strlen(account) : 0;
    // Runs before the entry call, so a refused account starts no machine and stores no parameters.
    // A null account is checked with length 0.
    if (JD_dev_rba_data(dev) && JD_dev_rba_check_text(dev, "PIN account", account, len,
                                                      JD_RBA_TEXT_FIELD) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    return JD_dev_rba_entry(
        dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL,
        JD_dev_rba_flow_pin, [&](JD_dev_t *d) {
            // A null account stores nothing here; state_pin_type decides by type whether one was
            // needed.
            if (account)
                d->params->insert_str(JD_RBA_KEY_PIN_ACCOUNT, account);
            d->params->insert_uint(JD_RBA_KEY_PIN_TYPE, (uint64_t)type);
            return (int)JD_RESULT_SUCCESS;
        });
}
