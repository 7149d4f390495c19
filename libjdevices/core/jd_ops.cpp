// The JD_dev_* operation calls: argument checks, the common start checks,
// the hand-over to the driver's slot and the start of the operation.
//
// Every asynchronous call has one shape: no device or no done callback is 5
// with nothing logged; the call's own argument checks; JD_op_start (logs
// "OP START"); checks that need the started device; the slot; on 1 the
// operation runs behind the caller's callback. The answer is logged as
// "OP START RESULT" once the start checks passed.
#include "jdevices/jd_ops.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jd_internal.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/fs.h"

// Shared with jd_ops_ld.cpp; internal, the shared library exports only JD_*.

// Start checks with a ready-made detail text (none when empty).
int jd_ops_start(JD_dev_t *dev, JD_slot_t slot, const char *name, const std::string &detail) {
    // Callers build the detail text before this call, so it exists even when the start checks then
    // refuse; `run_plain` passes an empty one.
    if (detail.empty()) {
        // An empty format is how JD_op_start is told there is no detail line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
        return JD_op_start(dev, slot, name, "");
#pragma GCC diagnostic pop
    }
    // The text goes in as an argument, not as the format: a prompt such as "Add 10% tip?" holds a
    // percent sign that would otherwise be read as a conversion.
    return JD_op_start(dev, slot, name, "%s", detail.c_str());
}

// The end of every call that passed the start checks. A start that did not
// lead to an operation leaves nothing behind: JD_op_start made a result
// dictionary, and a refusing slot may have written an error into it, which
// would otherwise turn up in the next operation's result.
int jd_ops_finish(JD_dev_t *dev, int rc, JD_done_cb cb, void *data) {
    // `rc` is the slot's answer, or the code of an argument check made after `jd_ops_start`.
    // `JD_op_run` comes before the result line is logged, so its own log lines precede "OP START
    // RESULT".
    if (rc == JD_RESULT_SUCCESS) {
        JD_op_run(dev, cb, data);
    } else if (!dev->op_running) {
        // The pointer must be nulled along with the destroy: `JD_dev_delay` creates a dictionary
        // only when it finds none, and would otherwise go on using freed memory. While an
        // operation is marked as running, dictionary and result are left alone, since they belong
        // to it.
        J_kvs_destroy(dev->kvs);
        dev->kvs = nullptr;
        dev->result = JD_RESULT_NONE;
    }
    return JD_dev_log_op_start_result(dev, rc, rc == JD_RESULT_SUCCESS);
}

namespace {

// Largest local file JD_dev_upload_file reads; terminals hold far less.
constexpr size_t kUploadMax = 10485760;

// What a terminal is told when the host could not be reached: authorization
// response code "Z3" (unable to go online, offline declined).
const char kNoHostAnswer[] = "8A025A33";

// The attribute makes the compiler check the arguments against the format (argument 1, values from
// argument 2). It sits on a separate declaration because GCC doesn't accept it after the parameter
// list of a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and allocates an exact-size string only when the text doesn't
// fit. Used for the detail texts handed to `jd_ops_start`.
std::string format(const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    // The return value is the length the whole text needs without its terminator, even when the
    // output was cut off, so it serves as both the fit test and the size for the second pass.
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    // A negative length means a formatting error. The empty string returned here makes
    // `jd_ops_start` leave out the detail line, so the operation itself isn't affected.
    if (n < 0)
        return std::string();
    // Strictly less, because the terminator takes a byte too: 255 characters fit the buffer, while
    // 256 would have lost their last one and take the second pass.
    if (size_t(n) < sizeof small)
        return std::string(small, size_t(n));
    std::string out(size_t(n), '\0');
    // The first `vsnprintf` used up the argument list, so it has to be started again before it can
    // be read a second time.
    va_start(ap, fmt);
    // The size passed counts the terminator, which lands on the string's own closing null. With a
    // 300-character text, `out` holds 300 characters and the call may write 301.
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Any nonzero flag counts as yes, matching the C-style int flags of the public calls.
const char *yes_no(int flag) {
    return flag ? "YES" : "NO";
}
// Needed wherever a caller's pointer is printed with %s, measured with strlen or copied into a
// std::string, as none of these accepts null. Slots mostly receive the caller's original pointer
// instead, so a driver can still tell null from empty.
const char *or_empty(const char *text) {
    return text ? text : "";
}

// Payment calls keep the status callback for the operation's length.
int finish_payment(JD_dev_t *dev, int rc, JD_done_cb cb, JD_emvstatus_cb status_cb, void *data) {
    // The callback is stored before `jd_ops_finish` runs the operation, so it is in place from the
    // first status report. A refused call leaves the fields as they were. Status and done
    // callbacks share the one `data` pointer.
    if (rc == JD_RESULT_SUCCESS) {
        dev->status_cb = status_cb;
        dev->status_cb_data = data;
    }
    return jd_ops_finish(dev, rc, cb, data);
}

// Builds the log text for a class mask in table order, whatever the order the caller combined the
// bits in: gift and credit together give "CREDIT|GIFT". Bits outside the table are skipped, so a
// nonzero mask made up of such bits also reads "NONE".
std::string cardclass_names(unsigned classes) {
    static const struct {
        unsigned bit;
        const char *name;
    } names[] = {{JD_CARDCLASS_CREDIT, "CREDIT"},
                 {JD_CARDCLASS_DEBIT, "DEBIT"},
                 {JD_CARDCLASS_EBTCB, "EBTCB"},
                 {JD_CARDCLASS_EBTFS, "EBTFS"},
                 {JD_CARDCLASS_GIFT, "GIFT"}};
    std::string out;
    for (const auto &n : names) {
        if ((classes & n.bit) == 0)
            continue;
        // The separator goes in front of each name but the first, so the text never starts or ends
        // with a bar.
        if (!out.empty())
            out += '|';
        out += n.name;
    }
    return out.empty() ? "NONE" : out;
}

// The language is fixed to English so that log texts don't change with the device's language.
const char *trantype_name(int trantype) {
    return JD_trantype_to_str(JD_LANG_ENGLISH, trantype);
}

// Simple calls: no arguments but the callback.
int run_plain(JD_dev_t *dev, JD_slot_t slot, JD_slot_fn JD_dev_ops_t::*member, const char *name,
              JD_done_cb cb, void *data) {
    // `slot` and `member` must name the same operation: the start checks are given the slot, but
    // the function called is the one `member` points to. A mismatch would check one operation and
    // run another.
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, slot, name, std::string());
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, (dev->ops.*member)(dev), cb, data);
}

}  // namespace

extern "C" {

// The arguments are checked after the start checks, so a bad amount or interface mask is logged
// with a result and passes through the common cleanup, and an earlier refusal such as a running
// operation takes precedence.
int JD_dev_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                         JD_done_cb cb, JD_emvstatus_cb status_cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_PAYMENT_BEGIN, "payment begin",
                          format("type: %s, amount: %llu, interfaces: %s", trantype_name(trantype),
                                 (unsigned long long)amount, JD_interface_to_string(interfaces)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // A driver without a `caps` function counts as having no capabilities, so a request with the
    // contact or contactless bit is then refused.
    uint64_t caps = dev->ops.caps ? dev->ops.caps(dev) : 0;
    // One unsupported interface refuses the whole request; the mask isn't reduced to what the
    // device can do. Contact plus contactless on a device that reports just `JD_CAPS_EMV` gives
    // `JD_RESULT_INVALIDUSE`. Interface bits other than these two pass on to the driver unchecked.
    if (((interfaces & JD_INTERFACE_CONTACT) && !(caps & JD_CAPS_EMV)) ||
        ((interfaces & JD_INTERFACE_CONTACTLESS) && !(caps & JD_CAPS_CLESS)) || amount == 0 ||
        interfaces == 0)
        rc = JD_RESULT_INVALIDUSE;
    else
        rc = dev->ops.payment_begin(dev, trantype, amount, interfaces);
    return finish_payment(dev, rc, cb, status_cb, data);
}

// Checks less than `JD_dev_payment_begin`: an amount of 0 is accepted here and capabilities aren't
// consulted, so judging both is left to the driver. The timeout is handed over unchanged.
int JD_dev_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                         int64_t timeout_ms, JD_done_cb cb, JD_emvstatus_cb status_cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_PAYMENT_START, "payment start",
                          format("type: %s, amount: %llu, interfaces: %s, timeout: %lldms",
                                 trantype_name(trantype), (unsigned long long)amount,
                                 JD_interface_to_string(interfaces), (long long)timeout_ms));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    if (interfaces == 0)
        rc = JD_RESULT_INVALIDUSE;
    else
        rc = dev->ops.payment_start(dev, trantype, amount, interfaces, timeout_ms);
    return finish_payment(dev, rc, cb, status_cb, data);
}

int JD_dev_payment_start_cancel(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_PAYMENT_START_CANCEL, &JD_dev_ops_t::payment_start_cancel,
                     "payment start cancel", cb, data);
}

// The amount goes to the driver unchecked, zero included. The status callback given here replaces
// the one from the earlier payment step once the slot accepts.
int JD_dev_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit, JD_done_cb cb,
                            JD_emvstatus_cb status_cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(
        dev, JD_SLOT_PAYMENT_CONTINUE, "payment continue",
        format("amount: %llu, isdebit: %s", (unsigned long long)amount, yes_no(isdebit)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    rc = dev->ops.payment_continue(dev, amount, isdebit);
    return finish_payment(dev, rc, cb, status_cb, data);
}

// Whatever the caller passes, the driver gets non-empty icc text plus a flag saying whether the
// host was out of reach. The flag is set both for missing data and for data that carries one of
// the two offline answers.
int JD_dev_payment_complete(JD_dev_t *dev, const char *icc_hex, JD_done_cb cb,
                            JD_emvstatus_cb status_cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // Copied into a string of its own because the text may be replaced below; null and empty input
    // become the same case here.
    std::string icc = or_empty(icc_hex);
    int rc = jd_ops_start(dev, JD_SLOT_PAYMENT_COMPLETE, "payment complete",
                          format("icc: <%zu bytes>", icc.size()));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // Two ways lead to 1: no data at all, or one of the two answer codes found anywhere in the
    // text. "8a025a33" in lower case counts too, while data with another response code gives 0.
    bool offline = icc.empty();
    if (offline) {
        JD_dev_log(dev, JD_LOG_INFO, "Complete has no icc data, assume failed to connect");
        icc = kNoHostAnswer;
    } else {
        // The host's own "unable to go online" answers (Z3 and Y3) tell the
        // card the same; the text is hex, so compare without case.
        offline = strcasestr(icc.c_str(), "8A025A33") != nullptr ||
                  strcasestr(icc.c_str(), "8A025933") != nullptr;
    }
    // Logged after the substitution, so the log shows the data the driver really receives.
    JD_dev_log_tlv_str(dev, JD_LOG_DETAIL, icc.c_str());
    rc = dev->ops.payment_complete(dev, icc.c_str(), offline ? 1 : 0);
    return finish_payment(dev, rc, cb, status_cb, data);
}

int JD_dev_nonfinancial_swipe(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_NONFINANCIAL_SWIPE, &JD_dev_ops_t::nonfinancial_swipe,
                     "nonfinancial swipe", cb, data);
}

int JD_dev_keyed(JD_dev_t *dev, int trantype, uint64_t amount, unsigned verify, JD_done_cb cb,
                 void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_KEYED, "keyed",
                          format("trantype: %s, amount: %llu, verify: %s", trantype_name(trantype),
                                 (unsigned long long)amount, JD_keyedverify_to_string(verify)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.keyed(dev, trantype, amount, verify), cb, data);
}

// A null account is logged as 0 bytes but still reaches the driver as null; whether an account is
// required is the driver's decision.
int JD_dev_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // The account number is card data: only its length goes to the log.
    int rc = jd_ops_start(dev, JD_SLOT_PIN, "pin",
                          format("account: <%zu bytes>, type: %s", std::strlen(or_empty(account)),
                                 JD_pin_type_to_string(type)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.pin(dev, account, type), cb, data);
}

int JD_dev_signature(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_SIGNATURE, &JD_dev_ops_t::signature, "signature", cb, data);
}

// `JD_INPUTTYPE_NONE` is refused together with the missing arguments, ahead of the start checks,
// so unlike an empty card class mask it leaves no log line.
int JD_dev_input(JD_dev_t *dev, JD_inputtype_t type, JD_done_cb cb, void *data) {
    if (!dev || !cb || type == JD_INPUTTYPE_NONE)
        return JD_RESULT_INVALIDUSE;
    int rc =
        jd_ops_start(dev, JD_SLOT_INPUT, "input", format("type: %s", JD_inputtype_to_str(type)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.input(dev, type), cb, data);
}

int JD_dev_cardclass(JD_dev_t *dev, unsigned classes, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // The names are a temporary string, but it lives until the whole call expression ends, so the
    // pointer from `c_str()` stays valid while it is formatted.
    int rc = jd_ops_start(dev, JD_SLOT_CARDCLASS, "card class",
                          format("classes: %s", cardclass_names(classes).c_str()));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // An empty mask leaves no choice to offer, so the driver isn't called and the refusal goes
    // through `jd_ops_finish` like one from the slot.
    rc = classes == 0 ? int(JD_RESULT_INVALIDUSE) : dev->ops.cardclass(dev, classes);
    return jd_ops_finish(dev, rc, cb, data);
}

int JD_dev_confirm(JD_dev_t *dev, const char *prompt, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_CONFIRM, "confirm", format("Prompt: %s", or_empty(prompt)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // Null is tested before the first character is read. The slot therefore always gets a prompt
    // with at least one character.
    rc = (!prompt || !*prompt) ? int(JD_RESULT_INVALIDUSE) : dev->ops.confirm(dev, prompt);
    return jd_ops_finish(dev, rc, cb, data);
}

int JD_dev_confirm_msg(JD_dev_t *dev, uint64_t id, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // An id without a text arrives as null or empty and is refused there with
    // `JD_RESULT_INVALIDUSE`: a question can't be asked without its wording, whereas
    // `JD_dev_display_message` shows a blank.
    return JD_dev_confirm(dev, JD_msg_to_string_dev(dev, id), cb, data);
}

// Null text is logged as empty but handed to the slot as null. Empty text is valid here, and
// `JD_dev_display_message` relies on that to blank the line.
int JD_dev_display_string(JD_dev_t *dev, const char *text, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_DISPLAY_STRING, "display string",
                          format("Message: %s", or_empty(text)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.display_string(dev, text), cb, data);
}

int JD_dev_display_message(JD_dev_t *dev, uint64_t id, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // An id without a text blanks the line rather than failing the step.
    return JD_dev_display_string(dev, or_empty(JD_msg_to_string_dev(dev, id)), cb, data);
}

// Just the size of the package is logged, so its content stays out of the log. The driver gets the
// package pointer as the caller passed it.
int JD_dev_load_e2e_keys(JD_dev_t *dev, const char *package, int reload, JD_done_cb cb,
                         void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(
        dev, JD_SLOT_LOAD_E2E_KEYS, "e2e load",
        format("Package: <%zu bytes>, reload: %s", std::strlen(or_empty(package)), yes_no(reload)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.load_e2e_keys(dev, package, reload), cb, data);
}

int JD_dev_load_ms_keys(JD_dev_t *dev, const char *pin_key, const char *mac_key,
                        const char *data_key, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // Keys never reach the log, only their lengths.
    int rc =
        jd_ops_start(dev, JD_SLOT_LOAD_MS_KEYS, "master/session key load",
                     format("PIN key: <%zu bytes>, MAC key: <%zu bytes>, data key: <%zu bytes>",
                            std::strlen(or_empty(pin_key)), std::strlen(or_empty(mac_key)),
                            std::strlen(or_empty(data_key))));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // The key pointers go on unchanged, so a key the caller left out reaches the driver as null
    // although the log counted it as 0 bytes.
    return jd_ops_finish(dev, dev->ops.load_ms_keys(dev, pin_key, mac_key, data_key), cb, data);
}

int JD_dev_macgen(JD_dev_t *dev, const char *macdata, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc =
        jd_ops_start(dev, JD_SLOT_MACGEN, "MAC generate", format("macdata: %s", or_empty(macdata)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.macgen(dev, macdata), cb, data);
}

int JD_dev_macverify(JD_dev_t *dev, const char *macdata, const char *mac, JD_done_cb cb,
                     void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_MACVERIFY, "MAC verify",
                          format("macdata: %s, mac: %s", or_empty(macdata), or_empty(mac)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // The return value tells whether the check was started, not whether the MAC matched; the
    // outcome belongs to the operation that ends in the callback.
    return jd_ops_finish(dev, dev->ops.macverify(dev, macdata, mac), cb, data);
}

int JD_dev_upload_file(JD_dev_t *dev, const char *path, const char *device_file, JD_done_cb cb,
                       void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(
        dev, JD_SLOT_UPLOAD_FILE, "upload file",
        format("filename: %s, filename (device): %s", or_empty(path), or_empty(device_file)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // Read only once the device can take it; a missing, unreadable or
    // oversized file is all "not found" to the caller.
    std::string bytes;
    // The null test comes first so that the reader isn't called without a path. A failed read
    // skips the slot, and `jd_ops_finish` then clears what the start had set up.
    if (!path || J_fs_file_read_bytes(path, kUploadMax, &bytes) != 0) {
        JD_dev_log(dev, JD_LOG_ERROR, "Cannot read file %s", or_empty(path));
        rc = JD_RESULT_NOTFOUND;
    } else {
        // `bytes` is destroyed when this function returns, while the transfer may still be going
        // on, so a driver must copy the content within the slot call.
        rc = dev->ops.upload_file(dev, reinterpret_cast<const unsigned char *>(bytes.data()),
                                  bytes.size(), device_file);
    }
    return jd_ops_finish(dev, rc, cb, data);
}

// Uses the same slot as `JD_dev_upload_file`, with the content already in memory. The size limit
// for local files isn't applied here, and pointer and length go to the driver as given.
int JD_dev_upload_file_data(JD_dev_t *dev, const unsigned char *bytes, size_t len,
                            const char *device_file, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(
        dev, JD_SLOT_UPLOAD_FILE, "upload file data",
        format("Data len: %zu bytes, filename (device): %s", len, or_empty(device_file)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.upload_file(dev, bytes, len, device_file), cb, data);
}

int JD_dev_print(JD_dev_t *dev, const unsigned char *bytes, size_t len, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_PRINT, "print", format("Data len: %zu bytes", len));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.print(dev, bytes, len), cb, data);
}

int JD_dev_info(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_INFO, &JD_dev_ops_t::info, "device info", cb, data);
}

int JD_dev_loas(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_LOAS, &JD_dev_ops_t::loas, "loas", cb, data);
}

int JD_dev_set_datetime(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    // Taken once, so the time in the log is exactly the one the driver sets.
    int64_t now = J_time();
    int rc =
        jd_ops_start(dev, JD_SLOT_SET_DATETIME, "Set datetime", format("ts: %lld", (long long)now));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.set_datetime(dev, now), cb, data);
}

int JD_dev_get_loadidentifier(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_GET_LOADIDENTIFIER, &JD_dev_ops_t::get_loadidentifier,
                     "get device load identifier", cb, data);
}

int JD_dev_load(JD_dev_t *dev, int full, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(dev, JD_SLOT_LOAD, "device load", format("Full load: %s", yes_no(full)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    return jd_ops_finish(dev, dev->ops.load(dev, full), cb, data);
}

int JD_dev_remove_card(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_REMOVE_CARD, &JD_dev_ops_t::remove_card, "remove card", cb, data);
}

int JD_dev_heartbeat(JD_dev_t *dev, JD_done_cb cb, void *data) {
    return run_plain(dev, JD_SLOT_HEARTBEAT, &JD_dev_ops_t::heartbeat, "heartbeat", cb, data);
}

int JD_dev_set_language(JD_dev_t *dev, JD_lang_t language, int transaction_only, JD_done_cb cb,
                        void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    int rc = jd_ops_start(
        dev, JD_SLOT_SET_LANGUAGE, "set language",
        format("Setting %s language to %s", transaction_only ? "transaction" : "default",
               JD_lang_to_string(language)));
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // The slot reads the languages from the device object.
    if (!transaction_only)
        dev->default_language = language;
    // Both fields are set after the start checks, so a call refused there, for instance during
    // another operation, changes no language. A transaction-only change leaves the default as it
    // was.
    dev->current_language = language;
    return jd_ops_finish(dev, dev->ops.set_language(dev), cb, data);
}

// Does without `jd_ops_start` and `jd_ops_finish` because no driver slot is involved, and so makes
// the needed checks itself. The two refusals below return after the start line without a result
// line.
int JD_dev_delay(JD_dev_t *dev, uint64_t ms, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    JD_dev_log_op_start(dev, "delay", "Delay for %llu ms", (unsigned long long)ms);
    // Must come before the fields below are touched: result, dictionary and callbacks would
    // otherwise be overwritten under the operation that is using them.
    if (dev->op_running)
        return JD_RESULT_OPRUNNING;
    if (!dev->io || !dev->open)
        return JD_RESULT_NOTOPEN;
    // No machine runs: the delay timer's expiry completes the operation, and
    // the caller gets the SUCCESS set here.
    dev->result = JD_RESULT_SUCCESS;
    // An existing dictionary is kept, so the operation has one either way.
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    dev->op_running = true;
    // The callbacks are in place before the timer starts, so its expiry finds them even with a
    // delay of 0 ms.
    JD_push_cbs(dev, cb, data);
    J_event_timer_start(dev->delay_timer, int64_t(ms));
    return JD_dev_log_op_start_result(dev, JD_RESULT_SUCCESS, 1);
}

// A plain query: no start checks and no operation, so it can be asked at any time. The answer 0
// stands for no device, no `caps` function or no capabilities alike.
uint64_t JD_dev_capabilities(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_dev_log(dev, JD_LOG_INFO, "REQUEST Device capabilities");
    return dev->ops.caps ? dev->ops.caps(dev) : 0;
}

// Changes the device object alone and sends nothing to the terminal, unlike `JD_dev_set_language`.
// The current language keeps its value.
int JD_dev_set_default_language(JD_dev_t *dev, JD_lang_t language) {
    if (!dev)
        return JD_RESULT_INVALIDUSE;
    JD_dev_log(dev, JD_LOG_INFO, "set default language");
    JD_dev_log(dev, JD_LOG_DETAIL, "Setting default language to %s", JD_lang_to_string(language));
    dev->default_language = language;
    return JD_RESULT_SUCCESS;
}

int JD_dev_set_current_language(JD_dev_t *dev, JD_lang_t language) {
    if (!dev)
        return JD_RESULT_INVALIDUSE;
    JD_dev_log(dev, JD_LOG_INFO, "set current language");
    JD_dev_log(dev, JD_LOG_DETAIL, "Setting current language to %s", JD_lang_to_string(language));
    dev->current_language = language;
    return JD_RESULT_SUCCESS;
}

int JD_isop_running(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_dev_log(dev, JD_LOG_INFO, "Is op running?");
    // The format completes to "Op is running" or "Op is NOT running"; the space belongs to the
    // inserted word.
    JD_dev_log(dev, JD_LOG_DETAIL, "Op is %srunning", dev->op_running ? "" : "NOT ");
    return dev->op_running ? 1 : 0;
}

int JD_dev_needs_reboot(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_dev_log(dev, JD_LOG_INFO, "Dev needs reboot?");
    JD_dev_log(dev, JD_LOG_DETAIL,
               dev->needs_reboot ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
    // Reading the flag doesn't clear it, so repeated calls give the same answer until other code
    // changes it.
    return dev->needs_reboot ? 1 : 0;
}

// Runs outside the operation scheme: no callback, no start checks, and the driver's answer is
// returned directly. It doesn't look at `op_running`, so a driver must expect this call in the
// middle of an operation.
int JD_dev_update_pole(JD_dev_t *dev, const char *text) {
    if (!dev)
        return JD_RESULT_INVALIDUSE;
    // This slot is optional, and as the common start checks aren't used here, the call has to test
    // for it itself.
    if (!dev->ops.update_pole)
        return JD_RESULT_FUNCNOTSUPPORTED;
    return dev->ops.update_pole(dev, text);
}

}  // extern "C"
