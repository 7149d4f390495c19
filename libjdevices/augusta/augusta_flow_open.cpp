// The Augusta's open flows: open (with the orphaned-transaction check),
// open after a reboot, and reboot.
//
// The open asks whether a transaction was left open on the reader and
// cancels it when one was, then reads the firmware version, the serial
// number, the model, the kernel, the load identifier and the quick-chip
// setting, each a request and its answer. The open after a reboot reads
// only the firmware version, the kernel and the load identifier. The
// reboot is a request and its answer.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "augusta/augusta_internal.h"
#include "jstdlib/text.h"

namespace {

// Both open tables use these ids, so each value has to keep its meaning in both. The shorter table
// simply has gaps: it holds 4, 5 and 10 to 13. Only orphan_receive names a row through *next, and
// it is not in the shorter table, so the shared handlers never point at a row that table lacks.
enum class Open : uint64_t {
    OrphanCheck = 1,
    OrphanReceive = 2,
    Cancel = 3,
    FwRequest = 4,
    FwReceive = 5,
    SerialRequest = 6,
    SerialReceive = 7,
    ModelRequest = 8,
    ModelReceive = 9,
    KernelRequest = 10,
    KernelReceive = 11,
    LoadIdRequest = 12,
    LoadIdReceive = 13,
    QuickChipRequest = 14,
    QuickChipReceive = 15
};
// Numbered from 1 again: these ids are used in kReboot alone and cannot clash with the Open ones.
enum class Reboot : uint64_t { Request = 1, Receive = 2 };
using jd::id;

int orphan_check(void *, uint64_t *);
int orphan_receive(void *, uint64_t *);
bool orphan_cancel_pre(void *, int *, uint64_t *);
int fw_request(void *, uint64_t *);
int fw_receive(void *, uint64_t *);
int serial_request(void *, uint64_t *);
int serial_receive(void *, uint64_t *);
int model_request(void *, uint64_t *);
int model_receive(void *, uint64_t *);
int kernel_request(void *, uint64_t *);
int kernel_receive(void *, uint64_t *);
int loadid_request(void *, uint64_t *);
int loadid_receive(void *, uint64_t *);
int quickchip_request(void *, uint64_t *);
int quickchip_receive(void *, uint64_t *);
// clang-format off
const J_state_row kOpen[] = {
    {.id = id(Open::OrphanCheck), .descr = "Checking to see if we're still in EMV txn mode",
     .fn = orphan_check},
    {.id = id(Open::OrphanReceive), .descr = "Receiving results of EMV txn mode check",
     .fn = orphan_receive},
    {.id = id(Open::Cancel), .descr = "Cancelling EMV txn mode",
     .sub = JD_augusta_flow_emv_cancel, .pre = orphan_cancel_pre},
    {.id = id(Open::FwRequest), .descr = "Request firmware version", .fn = fw_request},
    {.id = id(Open::FwReceive), .descr = "Receive firmware version", .fn = fw_receive},
    {.id = id(Open::SerialRequest), .descr = "Request serial number", .fn = serial_request},
    {.id = id(Open::SerialReceive), .descr = "Receive serial number", .fn = serial_receive},
    {.id = id(Open::ModelRequest), .descr = "Request model number", .fn = model_request},
    {.id = id(Open::ModelReceive), .descr = "Receive model number", .fn = model_receive},
    {.id = id(Open::KernelRequest), .descr = "Request kernel version", .fn = kernel_request},
    {.id = id(Open::KernelReceive), .descr = "Receive kernel version", .fn = kernel_receive},
    {.id = id(Open::LoadIdRequest), .descr = "Request loadid from device",
     .fn = loadid_request},
    {.id = id(Open::LoadIdReceive), .descr = "Receive loadid from device",
     .fn = loadid_receive},
    {.id = id(Open::QuickChipRequest), .descr = "Request disable quick chip mode",
     .fn = quickchip_request},
    {.id = id(Open::QuickChipReceive), .descr = "Receive disable quick chip mode",
     .fn = quickchip_receive},
};
// clang-format on
// clang-format off
const J_state_row kOpenAfterReboot[] = {
    {.id = id(Open::FwRequest), .descr = "Request firmware version", .fn = fw_request},
    {.id = id(Open::FwReceive), .descr = "Receive firmware version", .fn = fw_receive},
    {.id = id(Open::KernelRequest), .descr = "Request kernel version", .fn = kernel_request},
    {.id = id(Open::KernelReceive), .descr = "Receive kernel version", .fn = kernel_receive},
    {.id = id(Open::LoadIdRequest), .descr = "Request loadid from device",
     .fn = loadid_request},
    {.id = id(Open::LoadIdReceive), .descr = "Receive loadid from device",
     .fn = loadid_receive},
};
// clang-format on

int reboot_request(void *, uint64_t *);
int reboot_receive(void *, uint64_t *);
// clang-format off
const J_state_row kReboot[] = {
    {.id = id(Reboot::Request), .descr = "Requesting device reboot", .fn = reboot_request},
    {.id = id(Reboot::Receive), .descr = "Receiving reboot acknowledgement",
     .fn = reboot_receive},
};
// clang-format on

}  // namespace

// The orphan rows must stay first. A reader with a transaction still open refuses the serial
// number request with 6A01, so the transaction has to be cancelled before the later reads can
// count on an answer.
J_state_machine_t *JD_augusta_flow_open(void) {
    return J_state_machine_from_table(0, "open", J_SM_FLAG_DEFAULT, kOpen);
}

// Without the serial rows no comparison of serial numbers takes place here. The handlers refresh
// device_fwver, device_kernver, loadid and no_datetime, and leave serialnum and device_model as
// they were.
J_state_machine_t *JD_augusta_flow_open_after_reboot(void) {
    return J_state_machine_from_table(0, "open after reboot", J_SM_FLAG_DEFAULT, kOpenAfterReboot);
}

J_state_machine_t *JD_augusta_flow_reboot(void) {
    return J_state_machine_from_table(0, "reboot", J_SM_FLAG_DEFAULT, kReboot);
}

namespace {

// ------------------------------------------------------------------ helpers

constexpr uint16_t kNotAllowedNow = 0x6A01;  // an EMV transaction is still open
// The code loadid_receive accepts as a valid answer from a reader that holds no terminal data.
constexpr uint16_t kNoTerminalData = 0xF201;

using jd::dev_of;

// Null when the device has no Augusta data. The store belongs to that data, so nothing here frees
// it.
J_kvs_t *info_of(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    return d ? d->info : nullptr;
}

// Creates the device's result store on first use and leaves it attached to dev, so later calls add
// to the same store.
J_kvs_t *result_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    return dev->kvs;
}

// Copies by length and not up to a zero byte. The copy stays valid after receive_text destroys the
// parser it came from.
std::string rest_text(J_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
}

// An answer whose body is a text; J_SM_NEXT with *text set, or the judge's
// answer. Resending and the response timer stop once it is there. An empty
// text is recorded as the operation's failure and the flow goes on.
int receive_text(JD_dev_t *dev, const char *op, std::string *text) {
    J_parser_t *m = nullptr;
    int r = JD_augusta_receive(dev, op, nullptr, 0, &m, nullptr);
    // Must come before the clean-up below: while no answer is there, resending and the response
    // timer have to keep running.
    if (r == J_SM_WAIT)
        return r;
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    JD_augusta_response_timer(dev, 0);
    // The body is taken and its parser destroyed even when r reports a failure, so no path past
    // the wait leaks it. Callers therefore check r before they use the text.
    if (m) {
        *text = rest_text(m);
        J_parser_destroy(m);
    }
    // r stays J_SM_NEXT here, so callers must also test for an empty text, or they would overwrite
    // a stored value with nothing.
    if (r == J_SM_NEXT && text->empty())
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: empty response", op);
    return r;
}

// The text after the first marker, or "" when it is not there.
std::string after(const std::string &text, const char *marker) {
    // The first occurrence counts and the marker itself is left out: "L2 V1.10" with marker "L2 V"
    // gives "1.10".
    size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + strlen(marker));
}

// ------------------------------------------------------------------ open

int orphan_check(void *data, uint64_t *) {
    // The same request as serial_request, used here as a probe: what matters is whether the reader
    // refuses it, not the number it returns.
    return JD_augusta_send_standard_request(dev_of(data), "784602");
}

int orphan_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Listing the code here lets the refusal come back as J_SM_NEXT with code set, so it can be
    // told apart from a real failure.
    const uint16_t tolerated[] = {kNotAllowedNow};
    J_parser_t *m = nullptr;
    uint16_t code = 0;
    int r = JD_augusta_receive(dev, "get serial number", tolerated, 1, &m, &code);
    if (r == J_SM_WAIT)
        return r;
    // The serial number in the body is not used. serial_receive reads it later, once no
    // transaction can be in the way.
    J_parser_destroy(m);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    JD_augusta_response_timer(dev, 0);
    if (r != J_SM_NEXT)
        return r;
    // A refusal leads to the Cancel row. Otherwise *next names FwRequest and the flow jumps over
    // Cancel.
    if (code == kNotAllowedNow) {
        // The parameter is set before the jump because the Cancel row's pre hook asks
        // JD_augusta_in_emv whether there is a transaction to cancel.
        dev->params->remove(JD_AUG_KEY_IN_EMV);
        dev->params->insert_bool(JD_AUG_KEY_IN_EMV, true);
        JD_dev_log(dev, JD_LOG_WARN,
                   "Orphaned EMV transaction detected, resetting device to proper state");
        *next = id(Open::Cancel);
        return J_SM_NEXT;
    }
    *next = id(Open::FwRequest);
    return J_SM_NEXT;
}

// True lets the row's cancel flow run. False skips it and makes *status the row's outcome, here
// J_SM_NEXT, so having nothing to cancel moves the open along and does not fail it.
bool orphan_cancel_pre(void *data, int *status, uint64_t *) {
    if (JD_augusta_in_emv(dev_of(data)))
        return true;
    *status = J_SM_NEXT;
    return false;
}

int fw_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "7831");
}

int fw_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string text;
    int r = receive_text(dev, "get firmware version", &text);
    if (r != J_SM_NEXT || text.empty())
        return r;
    // For a text with "Augusta S" followed by a space, this leaves a string starting with "S",
    // which turns no_datetime on. A text without the marker leaves "", and the empty check keeps
    // model[0] from being consulted and turns the flag off.
    std::string model = after(text, "Augusta ");
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->no_datetime = !model.empty() && model[0] == 'S';
    J_kvs_set(info_of(dev), "device_fwver", after(model, " USB-HID V").c_str());
    return J_SM_NEXT;
}

int serial_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "784602");
}

int serial_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string serial;
    int r = receive_text(dev, "get serial number", &serial);
    if (r != J_SM_NEXT || serial.empty())
        return r;
    J_kvs_t *info = info_of(dev);
    const char *known = J_kvs_get(info, "serialnum");
    // With no serial number on record, or the same one, the answer is simply stored. A different
    // one falls through to the swap handling.
    if (!known || serial == known) {
        J_kvs_set(info, "serialnum", serial.c_str());
        return J_SM_NEXT;
    }
    // On a swap both numbers go to the result store and info keeps the old one, so known remains
    // the number to compare with. The flow still returns J_SM_NEXT: the swap is reported through
    // the device result, not by stopping the open.
    J_kvs_set(result_kvs(dev), "serialnum_previous", known);
    J_kvs_set(result_kvs(dev), "serialnum", serial.c_str());
    JD_dev_set_result(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return J_SM_NEXT;
}

int model_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "784620");
}

int model_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string model;
    int r = receive_text(dev, "get model number", &model);
    // An empty or failed answer leaves the recorded model untouched.
    if (r == J_SM_NEXT && !model.empty())
        J_kvs_set(info_of(dev), "device_model", model.c_str());
    return r;
}

int kernel_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "72460802");
}

int kernel_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string text;
    int r = receive_text(dev, "get kernel version", &text);
    // Only the part behind the marker is kept, so a text ending in " L2 V1.10" is stored as
    // "1.10". A non-empty text without the marker stores "".
    if (r == J_SM_NEXT && !text.empty())
        J_kvs_set(info_of(dev), "device_kernver", after(text, " L2 V").c_str());
    return r;
}

int loadid_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "72460201");
}

// Does not go through receive_text, because the body holds tags to be parsed and one error code
// has to be accepted.
int loadid_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const uint16_t tolerated[] = {kNoTerminalData};
    J_parser_t *m = nullptr;
    uint16_t code = 0;
    int r = JD_augusta_receive(dev, "response to loadid request", tolerated, 1, &m, &code);
    if (r == J_SM_WAIT)
        return r;
    JD_augusta_response_timer(dev, 0);
    // The answer is in: a resend now would only reach an idle reader.
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    if (r != J_SM_NEXT) {
        J_parser_destroy(m);
        return r;
    }
    // Storing "" replaces a load identifier recorded earlier, which would no longer match a reader
    // without terminal data.
    if (code == kNoTerminalData) {
        J_parser_destroy(m);
        J_kvs_set(info_of(dev), "loadid", "");
        JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        return J_SM_NEXT;
    }
    // The next step consumes two bytes, so a missing or one-byte body is refused here. A body of
    // exactly two passes and gives the tag reader an empty rest.
    if (!m || J_parser_len(m) < 2) {
        J_parser_destroy(m);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "response to request for terminal data incorrectly formatted");
        return J_SM_ERROR;
    }
    J_parser_consume(m, 2);
    char *loadid = nullptr;
    int ok = JD_idtech_get_loadid_from_terminal_tags(dev, m, &loadid);
    J_parser_destroy(m);
    if (!ok)
        return J_SM_ERROR;
    // The lookup can succeed without finding an identifier. loadid is then still null and is
    // recorded as "".
    J_kvs_set(info_of(dev), "loadid", loadid ? loadid : "");
    JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: %s", loadid ? loadid : "");
    // Comes after the log line, the last use of the string. free accepts null, so the case without
    // an identifier needs no check.
    free(loadid);
    return J_SM_NEXT;
}

int quickchip_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "725301290130");
}

int quickchip_receive(void *data, uint64_t *) {
    // No code is tolerated, unlike in the orphan and load identifier answers.
    return JD_augusta_receive_empty_response(dev_of(data), "disable quick chip response", nullptr,
                                             0);
}

// ------------------------------------------------------------------ reboot

int reboot_request(void *data, uint64_t *) {
    // Passes its own figures where the other requests here use the standard ones. The last is the
    // time limit for the answer, 3000 ms.
    return JD_augusta_send_request(dev_of(data), "784649", 3, 750, 3000);
}

// The flow ends with the acknowledgement and does not wait for the reader to come back. Reading
// its versions again is left to the separate open after reboot.
int reboot_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "warm reset", nullptr, 0);
}

}  // namespace
