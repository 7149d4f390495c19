// The Spectrum Pro's session: open, close and reboot, and the screen-line
// writers the flows share (a text put into keys 30 to 33, the transaction
// type and amount line).
//
// The session start reads the reader's identity (session start, kernel,
// extended versions, load identifier, reader status) and, with a PIN pad,
// the PIN pad's (firmware, model, serial number) under its own
// passthrough. A field the reader gets wrong is recorded and the open goes
// on, so the rest of the identity is still gathered; the operation then
// ends with the recorded result. Both opens switch passthrough off first.
// The reboot reboots the PIN pad (with a message on it) and then the
// reader, or the reader alone without a PIN pad; after the reader's
// acknowledgement the engine waits for the line to drop, reconnects and
// runs the open-after-reboot slot.
//
// Passthrough is never left on: a cancel, or a reboot that fails while it
// may be on, runs the guard's cleanup; a session start that fails after it
// was switched on goes through OffAfterFailure; the normal path switches it
// off in Disable.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// ------------------------------------------------------------------ session and open

using jd::id;

// clang-format off
enum class Session : uint64_t {
    // These numbers are labels, not the run order: the tables below set the order, so
    // RequestKernel (6) runs right after ReceiveStart (3) and before RequestExtended (4). kStart
    // and kEnd share the enum. OffAfterFailure takes its value from a shared constant, so no other
    // state here may be given that number.
    RequestStart = 1, RequestEnd = 2, ReceiveStart = 3, RequestExtended = 4, ReceiveExtended = 5,
    RequestKernel = 6, ReceiveKernel = 7, ReaderStatus = 8, RequestLoadId = 9, ReceiveLoadId = 10,
    CheckPinpad = 11, Enable = 12, Disable = 13, StopListening = 14, PinpadFw = 15,
    PinpadFwAck = 16, PinpadModel = 17, PinpadModelAck = 18, PinpadSerial = 19,
    PinpadSerialAck = 20, Guard = 21, OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE,
};
// Declared ahead because the table needs the function addresses, while the bodies stand further
// down in the second unnamed namespace.
int request_start(void *data, uint64_t *next);
int receive_start(void *data, uint64_t *next);
int request_kernel(void *data, uint64_t *next);
int receive_kernel(void *data, uint64_t *next);
int request_extended(void *data, uint64_t *next);
int receive_extended(void *data, uint64_t *next);
int request_loadid(void *data, uint64_t *next);
int receive_loadid(void *data, uint64_t *next);
int check_pinpad(void *data, uint64_t *next);
bool before_stop(void *data, int *status, uint64_t *next);
int after_sub(void *data, int sub_status, uint64_t *next);
int pinpad_fw(void *data, uint64_t *next);
int pinpad_fw_ack(void *data, uint64_t *next);
int pinpad_model(void *data, uint64_t *next);
int pinpad_model_ack(void *data, uint64_t *next);
int pinpad_serial(void *data, uint64_t *next);
int pinpad_serial_ack(void *data, uint64_t *next);
// The rows run top to bottom unless a step names another state. The reader's request and receive
// pairs come first. CheckPinpad ends the machine when no PIN pad is connected, so the rows from
// Guard on run only with one. Guard has to stand before Enable, so that its cleanup is already in
// place when passthrough goes on. A PIN pad request must be followed directly by its Ack row,
// because pinpad_request names no next state.
const J_state_row kStart[] = {
    {.id = id(Session::RequestStart), .descr = "Requesting session start", .fn = request_start},
    {.id = id(Session::ReceiveStart), .descr = "Receiving session start response",
     .fn = receive_start},
    {.id = id(Session::RequestKernel), .descr = "Requesting EMV kernel information",
     .fn = request_kernel},
    {.id = id(Session::ReceiveKernel), .descr = "Receiving EMV kernel information",
     .fn = receive_kernel},
    {.id = id(Session::RequestExtended), .descr = "Requesting extended version info",
     .fn = request_extended},
    {.id = id(Session::ReceiveExtended), .descr = "Receiving extended version info",
     .fn = receive_extended},
    {.id = id(Session::RequestLoadId), .descr = "Requesting loadid from device",
     .fn = request_loadid},
    {.id = id(Session::ReceiveLoadId), .descr = "Receiving loadid from device",
     .fn = receive_loadid},
    {.id = id(Session::ReaderStatus), .descr = "Getting card reader/peripheral status",
     .sub = JD_spectrum_pro_flow_reader_status},
    {.id = id(Session::CheckPinpad), .descr = "Checking whether or not pinpad is connected",
     .fn = check_pinpad},
    {.id = id(Session::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Session::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    {.id = id(Session::StopListening), .descr = "Stopping any open request for user input",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough, .pre = before_stop,
     .post = after_sub},
    {.id = id(Session::PinpadFw), .descr = "Requesting pinpad firmware version", .fn = pinpad_fw},
    {.id = id(Session::PinpadFwAck), .descr = "Receiving pinpad firmware version",
     .fn = pinpad_fw_ack},
    {.id = id(Session::PinpadModel), .descr = "Requesting pinpad model number",
     .fn = pinpad_model},
    {.id = id(Session::PinpadModelAck), .descr = "Receiving pinpad model number",
     .fn = pinpad_model_ack},
    {.id = id(Session::PinpadSerial), .descr = "Requesting pinpad serial number",
     .fn = pinpad_serial},
    {.id = id(Session::PinpadSerialAck), .descr = "Receiving pinpad serial number",
     .fn = pinpad_serial_ack},
    {.id = id(Session::Disable), .descr = "Disabling L100 passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough,
     .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Session::OffAfterFailure), .descr = "Disabling L100 passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on

int request_end(void *data, uint64_t *next);
// clang-format off
const J_state_row kEnd[] = {
    {.id = id(Session::RequestEnd), .descr = "Requesting session end", .fn = request_end},
    {.id = id(Session::ReceiveStart), .descr = "Receiving session end response",
     .fn = receive_start},
};
// clang-format on

// clang-format off
enum class Open : uint64_t { StartSession = 1, DisablePassthrough = 2, ReaderStatus = 3 };
// Passthrough goes off before the session starts, since the session's first requests are meant for
// the reader itself. Open numbers the states of both open tables; StartSession is used only here
// and ReaderStatus only in kOpenReboot.
const J_state_row kOpen[] = {
    {.id = id(Open::DisablePassthrough), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
    {.id = id(Open::StartSession), .descr = "Starting session",
     .sub = JD_spectrum_pro_flow_start_session},
};
// clang-format on
// clang-format off
const J_state_row kOpenReboot[] = {
    {.id = id(Open::DisablePassthrough), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
    {.id = id(Open::ReaderStatus), .descr = "Getting card reader/peripheral status",
     .sub = JD_spectrum_pro_flow_reader_status},
};
// clang-format on

// ------------------------------------------------------------------ close and reboot

enum class Close : uint64_t { CleanUpSession = 1, EndSession = 2 };
// As with Session, the numbers don't give the order. In kReboot, Guard (7) runs second and Enable
// (3) comes before Display (2), because the message is shown through passthrough.
enum class Reboot : uint64_t {
    CheckPinpad = 1,
    Display = 2,
    Enable = 3,
    PinpadReboot = 4,
    PinpadRebootAck = 5,
    Disable = 6,
    Guard = 7,
    ReaderReboot = 8,
    ReaderRebootAck = 9,
};

using jd::id;

// clang-format off
const J_state_row kClose[] = {
    // An open chip transaction is cancelled and a card still in is waited out.
    {.id = id(Close::CleanUpSession), .descr = "Cleaning up session",
     .sub = JD_spectrum_pro_flow_emv_cancel},
    {.id = id(Close::EndSession), .descr = "Ending session",
     .sub = JD_spectrum_pro_flow_end_session},
};
// clang-format on

int reboot_check_pinpad(void *data, uint64_t *next);
// A pre hook that returns false keeps its sub-flow from running. If it has also set the status to
// J_SM_ERROR, the step fails instead of being passed over.
bool before_display(void *data, int *status, uint64_t *next);
int pinpad_reboot(void *data, uint64_t *next);
int pinpad_reboot_ack(void *data, uint64_t *next);
int reader_reboot(void *data, uint64_t *next);
int reader_reboot_ack(void *data, uint64_t *next);
// clang-format off
const J_state_row kReboot[] = {
    {.id = id(Reboot::CheckPinpad), .descr = "Checking pinpad connected status",
     .fn = reboot_check_pinpad},
    {.id = id(Reboot::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup_on_error},
    {.id = id(Reboot::Enable), .descr = "Enabling pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Reboot::Display), .descr = "Displaying reboot message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_display},
    {.id = id(Reboot::PinpadReboot), .descr = "Requesting pinpad reboot", .fn = pinpad_reboot},
    {.id = id(Reboot::PinpadRebootAck), .descr = "Receiving pinpad reboot ack",
     .fn = pinpad_reboot_ack},
    {.id = id(Reboot::Disable), .descr = "Disabling pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
    {.id = id(Reboot::ReaderReboot), .descr = "Requesting reader reboot", .fn = reader_reboot},
    {.id = id(Reboot::ReaderRebootAck), .descr = "Receiving reader reboot ack",
     .fn = reader_reboot_ack},
};
// clang-format on

}  // namespace

// Builds a machine over the constant table kStart. kOpen runs it as a sub-flow, so its outcome
// becomes the outcome of that open step.
J_state_machine_t *JD_spectrum_pro_flow_start_session(void) {
    return J_state_machine_from_table(0, "session_start", J_SM_FLAG_DEFAULT, kStart);
}

// kClose runs this as its last step, after the chip transaction has been cleaned up.
J_state_machine_t *JD_spectrum_pro_flow_end_session(void) {
    return J_state_machine_from_table(0, "session_end", J_SM_FLAG_DEFAULT, kEnd);
}

J_state_machine_t *JD_spectrum_pro_flow_open(void) {
    return J_state_machine_from_table(0, "Device open", J_SM_FLAG_DEFAULT, kOpen);
}

// Only switches passthrough off and reads the reader status; the identity is not asked for again
// after a reboot.
J_state_machine_t *JD_spectrum_pro_flow_open_reboot(void) {
    return J_state_machine_from_table(0, "Device open - reboot", J_SM_FLAG_DEFAULT, kOpenReboot);
}

J_state_machine_t *JD_spectrum_pro_flow_close(void) {
    return J_state_machine_from_table(0, "Device close", J_SM_FLAG_DEFAULT, kClose);
}

// Covers both cases, with and without a PIN pad: reboot_check_pinpad decides at run time whether
// the PIN pad rows are jumped over.
J_state_machine_t *JD_spectrum_pro_flow_reboot(void) {
    return J_state_machine_from_table(0, "reboot", J_SM_FLAG_DEFAULT, kReboot);
}

namespace {

// ------------------------------------------------------------------ session and open

constexpr int64_t kAnswerMs = 2000;
// Commands are written as hex text. The first byte and the part after 46 return as numbers in the
// receive step: 764621 is matched there as 0x76 and 0x21, and 72460802 as 0x72 and 0x0802. Change
// both places together, or the answer will no longer match its request.
const char kSessionCommand[] = "764621";
// The adjacent literals join into one string of 28 hex digits, 14 bytes. Start and end use the
// same command and differ only in the last two bytes, FFFF here and 0000 in kSessionEnd.
const char kSessionStart[] =
    "0800"
    "0001020304050607"
    "0200"
    "FFFF";
const char kSessionEnd[] =
    "0800"
    "0001020304050607"
    "0200"
    "0000";
// The one refusal code receive_loadid accepts: it means an empty load identifier, not a failure.
constexpr uint16_t kNoTerminalData = 0xF201;

using jd::dev_of;
// May give null, so the callers test the result before using it.
JD_spectrum_pro_data_t *data_of(JD_dev_t *dev) {
    return JD_spectrum_pro_data(dev);
}

// Without device data the value is dropped silently. Callers rely on this and store values without
// testing first.
void set_info(JD_dev_t *dev, const char *key, const std::string &value) {
    if (JD_spectrum_pro_data_t *d = data_of(dev))
        J_kvs_set(d->info, key, value.c_str());
}

const char *info(JD_dev_t *dev, const char *key) {
    JD_spectrum_pro_data_t *d = data_of(dev);
    return d ? J_kvs_get(d->info, key) : nullptr;
}

// The part of text after pattern; false when it is not there.
bool after(const std::string &text, const char *pattern, std::string *out) {
    // Looks for the first occurrence. With the pattern " Firmware V", the text "X Firmware V1.02"
    // gives "1.02". A pattern at the very end gives an empty string and still returns true, so a
    // caller that needs a value must test for empty itself. When the pattern is missing, out keeps
    // its old content.
    size_t at = text.find(pattern);
    if (at == std::string::npos)
        return false;
    *out = text.substr(at + strlen(pattern));
    return true;
}

// Takes the answer and judges it: nullptr with *status set when there is no
// ACK to read on (waiting, or the NAK failed the machine).
// command and sub: the reader request answered (0 for a PIN pad command),
// whose answers of other requests are passed over.
J_parser_t *ack_answer(JD_dev_t *dev, const char *label, int *status, unsigned command = 0,
                       unsigned sub = 0) {
    // The command and sub default to 0 for PIN pad answers, and command == 0 is passed on to the
    // stale check to tell the two kinds apart.
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    // An answer left over from an earlier request is destroyed before the next is fetched. The
    // loop ends with an answer that belongs here or with none.
    while (m && JD_spectrum_pro_stale_answer(dev, m, command, sub, command == 0)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    }
    // Nothing to read yet: the state stays where it is and the wait is left running.
    if (!m) {
        *status = J_SM_WAIT;
        return nullptr;
    }
    // On J_SM_NEXT the parser passes to the caller, who must destroy it. On other outcomes it is
    // destroyed below and the caller gets null with the status to return.
    JD_spectrum_pro_data_t *d = data_of(dev);
    *status = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    if (*status == J_SM_NEXT)
        return m;
    J_parser_destroy(m);
    // The wait is stopped only when the outcome is final. On J_SM_WAIT a further answer is still
    // due, so the time limit has to keep running.
    if (*status != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return nullptr;
}

int request_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Both values are constants, not read from the device. Setting them before the request means
    // they are there even if the answer turns out unreadable.
    set_info(dev, "device_manuf", "ID TECH");
    set_info(dev, "device_encryption", "Drovelle");
    return JD_spectrum_pro_send_standard_request(dev, next, id(Session::ReceiveStart),
                                                 kSessionCommand, kSessionStart);
}

int request_end(void *data, uint64_t *next) {
    // ReceiveStart here is the row in kEnd, not the one in kStart. Both use receive_start, so the
    // answer to a session end is parsed with the same identity layout, serial number check
    // included.
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Session::ReceiveStart),
                                                 kSessionCommand, kSessionEnd);
}

int receive_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int status;
    J_parser_t *m = ack_answer(dev, "session_response", &status, 0x76, 0x21);
    if (!m)
        return status;
    const char *why = nullptr;
    // A bad field and a swapped device both take this path: the result is recorded with the
    // reason, and the state still moves on so that the remaining requests are sent. Values parsed
    // before the bad field are already stored.
    JD_result_t r = JD_spectrum_pro_parse_identity(dev, m, JD_sp_identity::Session, &why);
    if (r != JD_RESULT_SUCCESS)
        JD_dev_set_result(dev, r, "session_response failed: %s", why);
    // The receive steps share this ending: destroy the parser, then end the wait, so that the time
    // limit of this request can't run into the next one.
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return J_SM_NEXT;
}

int request_kernel(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Session::ReceiveKernel),
                                                 "72460802", "");
}

int receive_kernel(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int status;
    // The sub command has two bytes here, 0x0802, where the session commands have one.
    J_parser_t *m = ack_answer(dev, "receive_kernel_info)", &status, 0x72, 0x0802);
    if (!m)
        return status;
    const char *why = nullptr;
    // The parser reports only success or a device error, so the result can be fixed here and the
    // reason carries the detail. The state moves on either way.
    if (JD_spectrum_pro_parse_kernel_info(dev, m, &why) != JD_RESULT_SUCCESS)
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "receive_kernel_info failed: %s", why);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return J_SM_NEXT;
}

int request_extended(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Session::ReceiveExtended),
                                                 "764623", "");
}

int receive_extended(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int status;
    J_parser_t *m = ack_answer(dev, "extended version response", &status, 0x76, 0x23);
    if (!m)
        return status;
    const char *why = nullptr;
    // Same parser as for the session answer, with a different tail. It runs later in kStart and
    // writes the same firmware, application and model keys, so the values from this answer are the
    // ones that remain.
    JD_result_t r = JD_spectrum_pro_parse_identity(dev, m, JD_sp_identity::Extended, &why);
    if (r != JD_RESULT_SUCCESS)
        JD_dev_set_result(dev, r, "extended version response failed: %s", why);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return J_SM_NEXT;
}

int request_loadid(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Session::ReceiveLoadId),
                                                 "72460201", "");
}

int receive_loadid(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Repeats the stale loop of ack_answer instead of calling it, because this step must see the
    // refusal code and ack_answer doesn't hand it out.
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "response to loadid request", kAnswerMs);
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0x72, 0x0201)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, "response to loadid request", kAnswerMs);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = data_of(dev);
    uint16_t code = 0;
    // With this list a refusal carrying 0xF201 comes back as J_SM_NEXT with the code filled in, so
    // the code has to be tested before the body is parsed: such an answer holds no terminal data.
    const uint16_t tolerated[] = {kNoTerminalData};
    int r =
        JD_nga_handle_acknak_byte_ext(m, dev, "response to loadid request",
                                      d ? d->messenger : nullptr, tolerated, 1, nullptr, 0, &code);
    // Still waiting, so only the parser is released; the wait itself goes on.
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT && code == kNoTerminalData) {
        JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        // The key is written as empty, which replaces a load identifier kept from an earlier
        // session.
        set_info(dev, "loadid", "");
    } else if (r == J_SM_NEXT) {
        // The calls are in wire order, and each takes its bytes off the parser: the header, then
        // two lengths. The length values are not used, only moved past, so that the terminal tags
        // come next.
        uint32_t skip = 0;
        char *loadid = nullptr;
        if (!JD_spectrum_pro_consume_header(m, 0x72, 0x0201) || !JD_nga_read_len(m, &skip) ||
            !JD_nga_read_len(m, &skip)) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "loadid request failed: unexpected/malformed response message "
                              "header");
            // Unlike the version and kernel steps, a bad answer here returns J_SM_ERROR instead of
            // recording the result and moving on.
            r = J_SM_ERROR;
        } else if (!JD_idtech_get_loadid_from_terminal_tags(dev, m, &loadid)) {
            r = J_SM_ERROR;
        } else if (!loadid) {
            // No load identifier among the terminal data: the reader of the
            // items says nothing, so the failure is named here.
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "get loadid failed: no load identifier in terminal data");
            r = J_SM_ERROR;
        } else {
            JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: %s", loadid);
            set_info(dev, "loadid", loadid);
        }
        // The string belongs to this function once the tag reader has filled it in. It starts as
        // null, and free does nothing on null, so the failure branches can share this line.
        free(loadid);
    }
    // Success and failure both end here, so the parser is released and the wait stopped in each
    // case.
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int check_pinpad(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = data_of(dev);
    // Pairing is looked at only when a PIN pad is connected. Missing device data counts as not
    // connected.
    const char *status = !d || !d->pinpad_connected ? "not connected"
                         : d->pinpad_paired         ? "connected and paired"
                                                    : "connected, but not paired";
    set_info(dev, "pinpad_status", status);
    // J_SM_DONE ends the session start here, before Guard and Enable, so passthrough is not
    // switched on without a PIN pad.
    return d && d->pinpad_connected ? J_SM_NEXT : J_SM_DONE;
}

// The stop request must go out whatever the PIN pad was left doing.
bool before_stop(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The old entry is removed first so that one value, true, remains under the key. Returning
    // true lets the stop sub-flow run.
    dev->params->remove(JD_SP_KEY_LISTENING);
    dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    return true;
}

int after_sub(void *, int sub_status, uint64_t *next) {
    // Results other than an error count as success. Passthrough is on by now, so an error goes
    // through JD_spectrum_pro_or_off, which can send the machine to OffAfterFailure instead of
    // ending it with passthrough on.
    return JD_spectrum_pro_or_off(sub_status == J_SM_ERROR ? J_SM_ERROR : J_SM_NEXT, next);
}

// Sends a bare command straight through the messenger, which reaches the PIN pad only while
// passthrough is on. The send is noted and an answer marked as owed, with the same limit as the
// timer below, so that a late answer can be told from a fresh one.
int pinpad_request(JD_dev_t *dev, const char *hex) {
    if (JD_spectrum_pro_data_t *d = data_of(dev)) {
        JD_messaging_idtech_send_message_hex(d->messenger, hex);
        JD_spectrum_pro_sent(dev, nullptr);
        JD_spectrum_pro_owe_answer(dev, kAnswerMs);
    }
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kAnswerMs);
    return J_SM_NEXT;
}

// A PIN pad identity text: after `pattern` when one is given, else whole.
int pinpad_text(JD_dev_t *dev, uint64_t *next, const char *label, const char *pattern,
                const char *key) {
    int status;
    // No command is given, so the answer is judged as a PIN pad answer. Waiting and failing both
    // leave through JD_spectrum_pro_or_off, because passthrough must not be left on.
    J_parser_t *m = ack_answer(dev, label, &status);
    if (!m)
        return JD_spectrum_pro_or_off(status, next);
    // Copied by length, since the parser's data need not end in a zero byte. The copy must be made
    // before the parser is destroyed.
    std::string text(reinterpret_cast<const char *>(J_parser_data(m)), J_parser_len(m));
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    // Without a pattern the whole text is the value. With a pattern that isn't found the value is
    // cleared, so it ends in the same failure as an empty answer.
    std::string value = text;
    if (pattern && !after(text, pattern, &value))
        value.clear();
    // Some labels end in a closing bracket. It is cut off for the message only:
    // "receive_pinpad_modelnum)" is reported as "receive_pinpad_modelnum failed".
    std::string base(label);
    if (!base.empty() && base.back() == ')')
        base.pop_back();
    if (value.empty())
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response",
                          base.c_str());
    else
        set_info(dev, key, value);
    // Also returned after a parse failure, so the remaining PIN pad requests and the Disable row
    // still run.
    return J_SM_NEXT;
}

int pinpad_fw(void *data, uint64_t *) {
    return pinpad_request(dev_of(data), "784601");
}
int pinpad_fw_ack(void *data, uint64_t *next) {
    // The firmware answer is the only one of the three with text around the value; the model and
    // serial number are taken whole.
    return pinpad_text(dev_of(data), next, "receive_pinpad_fwver", " Firmware V", "pinpad_fwver");
}
int pinpad_model(void *data, uint64_t *) {
    return pinpad_request(dev_of(data), "784620");
}
int pinpad_model_ack(void *data, uint64_t *next) {
    return pinpad_text(dev_of(data), next, "receive_pinpad_modelnum)", nullptr, "pinpad_modelnum");
}
int pinpad_serial(void *data, uint64_t *) {
    return pinpad_request(dev_of(data), "784602");
}
int pinpad_serial_ack(void *data, uint64_t *next) {
    return pinpad_text(dev_of(data), next, "receive_pinpad_serialnum)", nullptr,
                       "pinpad_serialnum");
}

// ------------------------------------------------------------------ close and reboot

constexpr int64_t kRebootMessageMs = 2000;
// Must stay longer than the resends take: three at 750 ms apart go out at 750, 1500 and 2250 ms,
// which leaves 750 ms for an answer to the last one.
constexpr int64_t kRebootAnswerMs = 3000;
constexpr uint32_t kRebootResends = 3;
constexpr uint64_t kRebootResendMs = 750;
// The lines go into consecutive keys from JD_SP_KEY_LINE1 on, so a larger number would write into
// the keys that follow.
constexpr size_t kScreenLines = 4;
constexpr size_t kScreenWidth = 20;
constexpr size_t kMoneyWidth = 14;

using jd::dev_of;

int reboot_check_pinpad(void *data, uint64_t *next) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    // Jumps over Guard, Enable and the other PIN pad rows straight to the reader. Otherwise next
    // is left alone and the machine goes on to Guard.
    if (!d || !d->pinpad_connected)
        *next = id(Reboot::ReaderReboot);
    return J_SM_NEXT;
}

bool before_display(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return false;
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_REBOOTING);
    // Long text is refused, not cut, so 0 means the message can't be shown. The step then fails,
    // and the PIN pad is not rebooted without notice on its screen.
    if (JD_spectrum_pro_set_screen_lines(dev, text ? text : "", false) == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "MSG_REBOOTING (\"%s\") is empty or doesn't fit on screen",
                          text ? text : "");
        *status = J_SM_ERROR;
        return false;
    }
    // Started before the display sub-flow runs, so the 2000 ms include the time it takes to show
    // the message. pinpad_reboot waits for this timer to run out.
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kRebootMessageMs);
    return true;
}

int pinpad_reboot(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    // The reboot message stays up for a moment before the PIN pad goes dark.
    if (d->overall_timer && J_event_timer_get_status(d->overall_timer))
        return J_SM_WAIT;
    // The resend limits are set before the send so that they apply to the reboot command. The
    // timer then allows the full kRebootAnswerMs from the send, not from the start of the message.
    JD_messaging_idtech_set_max_resends(d->messenger, kRebootResends);
    JD_messaging_idtech_set_resend_interval_ms(d->messenger, kRebootResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, "784649");
    JD_spectrum_pro_sent(dev, nullptr);
    JD_spectrum_pro_owe_answer(dev, kRebootAnswerMs);
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kRebootAnswerMs);
    return J_SM_NEXT;
}

int pinpad_reboot_ack(void *data, uint64_t *) {
    return JD_spectrum_pro_receive_pinpad_ack(dev_of(data), "receive pinpad reboot ack",
                                              kRebootAnswerMs);
}

int reader_reboot(void *data, uint64_t *next) {
    // Uses the same resend count, interval and answer limit as the PIN pad reboot, here passed
    // with the request.
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next, id(Reboot::ReaderRebootAck),
                                                    "76462E", "", kRebootResends, kRebootResendMs,
                                                    kRebootAnswerMs);
}

int reader_reboot_ack(void *data, uint64_t *next) {
    // J_SM_NO_ID names no following state, as this is the last row of kReboot.
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x76, 0x2E,
                                                  "warm reset", nullptr, 0);
}

}  // namespace

// ------------------------------------------------------------------ answers

JD_result_t JD_spectrum_pro_parse_identity(JD_dev_t *dev, J_parser_t *m, JD_sp_identity kind,
                                           const char **error) {
    const char *unused = nullptr;
    // A caller may pass null for error; the reference then points at a local, so the code below
    // can write the reason without testing. The reasons are string literals and stay valid after
    // the parser is gone.
    const char *&err = error ? *error : unused;
    err = nullptr;
    auto fail = [&](const char *text) {
        err = text;
        return JD_RESULT_DEVICE_ERROR;
    };
    bool session = kind == JD_sp_identity::Session;
    // Both answers share the layout up to the MSR header version; only the sub command and the
    // fields after that differ.
    if (!JD_spectrum_pro_consume_header(m, 0x76, session ? 0x21 : 0x23))
        return fail("unexpected/malformed message header");
    uint32_t len = 0;
    // The length must match exactly what is left, so a cut or padded answer is refused before a
    // value is stored.
    if (!JD_nga_read_len(m, &len) || len != J_parser_len(m))
        return fail("missing or inconsistent length");
    std::string f, v;
    // Fields have no names and are known by position only, so the ones not needed must still be
    // consumed in order. Values are stored as soon as they are read and stay stored if a later
    // field fails.
    if (!JD_spectrum_pro_consume_field(m))
        return fail("device UUID field missing");
    if (!JD_spectrum_pro_parse_field(m, &f))
        return fail("firmware version field missing");
    if (!after(f, " Firmware V", &v))
        return fail("firmware version field present, but couldn't find firmware version");
    set_info(dev, "device_fwver", v);
    if (!JD_spectrum_pro_parse_field(m, &f))
        return fail("app version field missing");
    std::string app;
    size_t end = std::string::npos;
    // The search for " Application" runs only if the prefix was found. With "Foo Application V1.2"
    // after the prefix, the name is "Foo", the rest is " V1.2" and the version "1.2".
    if (!after(f, "ID TECH ", &app) || (end = app.find(" Application")) == std::string::npos)
        return fail("app version field present, but couldn't find app name");
    // Taken before the resize below, which cuts this part off.
    std::string rest = app.substr(end + strlen(" Application"));
    app.resize(end);
    set_info(dev, "device_app", app);
    if (!after(rest, " V", &v))
        return fail("app version field present, but couldn't find app version");
    set_info(dev, "device_appver", v);
    if (!JD_spectrum_pro_parse_field(m, &f))
        return fail("device model field missing");
    // The prefix is optional for the model: without it the whole field is used.
    if (!after(f, "ID TECH ", &v))
        v = f;
    if (v.empty())
        return fail("device model field present, but empty");
    set_info(dev, "device_model", v);
    if (!JD_spectrum_pro_consume_field(m))
        return fail("msr header version field missing");
    JD_result_t result = JD_RESULT_SUCCESS;
    if (session) {
        if (!JD_spectrum_pro_parse_field(m, &f))
            return fail("serial number field missing");
        if (f.empty())
            return fail("serial number field present, but empty");
        // A swap is reported only when a serial number was already stored and differs. On the
        // first session there is nothing to compare, and the number is simply stored.
        const char *stored = info(dev, "serialnum");
        if (stored && *stored && f != stored) {
            if (dev && !dev->kvs)
                dev->kvs = J_kvs_create(0);
            if (dev) {
                // On a swap both numbers go into the device's own store, created if needed, while
                // the one in the info store is left as it was.
                J_kvs_set(dev->kvs, "serialnum_previous", stored);
                J_kvs_set(dev->kvs, "serialnum", f.c_str());
            }
            // Parsing goes on after a swap so that the remaining fields are still checked. If one
            // of them is bad, the device error replaces both this reason and the swap result.
            err = "Device swapped!";
            result = JD_RESULT_DEVICE_SWAPPED;
        } else {
            set_info(dev, "serialnum", f);
        }
        if (!JD_spectrum_pro_consume_field(m))
            return fail("symmetry flag field missing");
    } else {
        if (!JD_spectrum_pro_consume_field(m))
            return fail("application bootloader version missing");
        if (!JD_spectrum_pro_consume_field(m))
            return fail("firmware bootloader version missing");
    }
    // Bytes left over mean the layout isn't the expected one, so the answer fails even though its
    // values have been stored.
    if (J_parser_len(m) != 0)
        return fail("unexpected extra fields at end of response");
    return result;
}

JD_result_t JD_spectrum_pro_parse_kernel_info(JD_dev_t *dev, J_parser_t *m, const char **error) {
    const char *unused = nullptr;
    const char *&err = error ? *error : unused;
    err = nullptr;
    if (!JD_spectrum_pro_consume_header(m, 0x72, 0x0802)) {
        err = "unexpected/malformed message header";
        return JD_RESULT_DEVICE_ERROR;
    }
    uint32_t len = 0;
    if (!JD_nga_read_len(m, &len) || len != J_parser_len(m)) {
        err = "missing or inconsistent length";
        return JD_RESULT_DEVICE_ERROR;
    }
    std::string f, v;
    if (!JD_spectrum_pro_parse_field(m, &f)) {
        err = "device kernel field missing";
        return JD_RESULT_DEVICE_ERROR;
    }
    // A missing marker and an empty version give the same reason. With "X L2 V1.10" the stored
    // version is "1.10".
    if (!after(f, " L2 V", &v) || v.empty()) {
        err = "device kernel field present, but empty";
        return JD_RESULT_DEVICE_ERROR;
    }
    set_info(dev, "device_kernver", v);
    return JD_RESULT_SUCCESS;
}

size_t JD_spectrum_pro_set_screen_lines(JD_dev_t *dev, const char *text, bool drop_extra) {
    // Returns the number of lines written. If the text can't be wrapped, 0 is returned and the old
    // lines stay. A wrap that gives no lines also returns 0, but clears the keys. With drop_extra
    // false, text that needs more than four lines of 20 is a failure.
    std::vector<std::string> lines;
    if (!dev || !dev->params ||
        !J_str_wrap(text ? text : "", kScreenLines, kScreenWidth, false, !drop_extra, &lines))
        return 0;
    for (size_t i = 0; i < kScreenLines; ++i) {
        // Each of the four keys is removed first, so a shorter text leaves no old line behind: two
        // lines fill keys 30 and 31 and leave 32 and 33 empty.
        dev->params->remove(JD_SP_KEY_LINE1 + i);
        if (i < lines.size())
            dev->params->insert_str(JD_SP_KEY_LINE1 + i, lines[i].c_str());
    }
    return lines.size();
}

size_t JD_spectrum_pro_display_trantype_amount(JD_dev_t *dev) {
    if (!dev || !dev->params)
        return 0;
    std::string text;
    uint64_t type = dev->params->get_uint(JD_SP_KEY_TRANTYPE, 0);
    // Type 0 stands for no type, and the text then starts with the amount. A type without a name
    // adds only the space.
    if (type != 0) {
        const char *name = JD_trantype_to_str(dev->current_language, static_cast<int>(type));
        text = std::string(name ? name : "") + " ";
    }
    uint64_t amount = dev->params->get_uint(JD_SP_KEY_AMOUNT, 0);
    // The upper bound protects the cast below: a larger value would turn negative. Such an amount
    // is left out, as is zero.
    if (amount != 0 && amount <= static_cast<uint64_t>(INT64_MAX)) {
        std::string money = J_decimal_format(static_cast<int64_t>(amount));
        // An amount too wide is dropped whole, since a cut one would show a wrong sum. At the
        // limit, "$" and 14 characters make 15, so a four-letter type name and its space just fill
        // a line of 20.
        if (money.size() <= kMoneyWidth)
            text += "$" + money;
    }
    // Returns 0 when the text doesn't fit, which the caller has to test.
    return JD_spectrum_pro_set_screen_lines(dev, text.c_str(), false);
}
