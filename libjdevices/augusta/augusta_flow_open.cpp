// The Augusta's device flows: open (with the orphaned-transaction check),
// open after a reboot, reboot, date and time, the stripe swipe and the LEDs.
//
//   open            OrphanCheck (1) -> OrphanReceive (2) -> [Cancel (3)] -> FwRequest (4)
//                   -> FwReceive (5) -> SerialRequest (6) -> SerialReceive (7)
//                   -> ModelRequest (8) -> ModelReceive (9) -> KernelRequest (10)
//                   -> KernelReceive (11) -> LoadIdRequest (12) -> LoadIdReceive (13)
//                   -> QuickChipRequest (14) -> QuickChipReceive (15)
//   open after reboot  FwRequest (4) -> FwReceive (5) -> KernelRequest (10)
//                   -> KernelReceive (11) -> LoadIdRequest (12) -> LoadIdReceive (13)
//   reboot          Request (1) -> Receive (2)
//   set date/time   Request (1) -> Receive (2)
//   swipe           EnableRequest (1, cleanup: Disarm (8) -> DisarmAck (9))
//                   -> EnableReceive (2) -> ArmRequest (3) -> ArmReceive (4)
//                   -> StartPolling (5) -> PollRequest (6) <-> PollReceive (7)
//   LED machines    Send -> Ack -> [Settle (12): until the poll timer fired]
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "augusta/augusta_internal.h"
#include "jstdlib/text.h"

namespace {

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
enum class Reboot : uint64_t { Request = 1, Receive = 2 };
enum class DateTime : uint64_t { Request = 1, Receive = 2 };
enum class Swipe : uint64_t {
    EnableRequest = 1,
    EnableReceive = 2,
    ArmRequest = 3,
    ArmReceive = 4,
    StartPolling = 5,
    PollRequest = 6,
    PollReceive = 7,
    Disarm = 8,
    DisarmAck = 9
};
enum class Led : uint64_t {
    OffDelay = 1,
    Off = 2,
    OffAck = 3,
    Blink = 4,
    BlinkAck = 5,
    On = 6,
    OnAck = 7,
    MsrTake = 8,
    MsrTakeAck = 9,
    MsrRelease = 10,
    MsrReleaseAck = 11,
    Settle = 12
};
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

int datetime_request(void *, uint64_t *);
int datetime_receive(void *, uint64_t *);
// clang-format off
const J_state_row kDateTime[] = {
    {.id = id(DateTime::Request), .descr = "Request set date/time", .fn = datetime_request},
    {.id = id(DateTime::Receive), .descr = "Receive set date/time ack", .fn = datetime_receive},
};
// clang-format on

J_state_machine_t *swipe_cleanup();
int enable_request(void *, uint64_t *);
int enable_receive(void *, uint64_t *);
int arm_request(void *, uint64_t *);
int arm_receive(void *, uint64_t *);
int start_polling(void *, uint64_t *);
int poll_request(void *, uint64_t *);
int poll_receive(void *, uint64_t *);
// clang-format off
const J_state_row kSwipe[] = {
    {.id = id(Swipe::EnableRequest), .descr = "Request msr buffer enable", .fn = enable_request,
     .cleanup = swipe_cleanup},
    {.id = id(Swipe::EnableReceive), .descr = "Receive msr buffer enable ack",
     .fn = enable_receive},
    {.id = id(Swipe::ArmRequest), .descr = "Request arm for swipe", .fn = arm_request},
    {.id = id(Swipe::ArmReceive), .descr = "Receive arm for swipe ack", .fn = arm_receive},
    {.id = id(Swipe::StartPolling), .descr = "Start polling for msr data", .fn = start_polling},
    {.id = id(Swipe::PollRequest), .descr = "Request msr data", .fn = poll_request},
    {.id = id(Swipe::PollReceive), .descr = "Receive msr data", .fn = poll_receive},
};
// clang-format on
int disarm_request(void *, uint64_t *);
int disarm_receive(void *, uint64_t *);
// clang-format off
const J_state_row kSwipeCleanup[] = {
    {.id = id(Swipe::Disarm), .descr = "Request disarm from swipe", .fn = disarm_request},
    {.id = id(Swipe::DisarmAck), .descr = "Receive disarm from swipe ack",
     .fn = disarm_receive},
};
// clang-format on

// The LED machines differ only in their command: the request, how long the
// reader is given before the next request (0: no wait) and what its
// acknowledgement is called in the log.
struct LedCommand {
    const char *hex;
    uint64_t settle_ms;
    const char *ack;
};
constexpr uint64_t kLedSettleMs = 50;
constexpr LedCommand kOff{"724620000000", 0, "receive icc led off ack"};
constexpr LedCommand kBlink{"7246200201F4", kLedSettleMs, "receive icc led blink ack"};
constexpr LedCommand kOn{"72462001", kLedSettleMs, "receive icc led on ack"};
constexpr LedCommand kMsrTakeLed{"78530111080101000000000000", kLedSettleMs,
                                 "receive take control of MSR LED ack"};
constexpr LedCommand kMsrReleaseLed{"78530111080001000000000000", kLedSettleMs,
                                    "receive release control of MSR LED ack"};
template <const LedCommand &C>
int led_command(void *, uint64_t *);
template <const LedCommand &C>
int led_ack(void *, uint64_t *);
int led_off_delay(void *, uint64_t *);
int led_settle(void *, uint64_t *);
// clang-format off
const J_state_row kLedOffDelay[] = {
    {.id = id(Led::OffDelay), .descr = "Turning off ICC bezel LED", .fn = led_off_delay},
    {.id = id(Led::OffAck), .descr = "Receiving ICC bezel off ACK", .fn = led_ack<kOff>},
    {.id = id(Led::Settle), .descr = "Waiting to allow time for processing", .fn = led_settle},
};
// clang-format on
// clang-format off
const J_state_row kLedOff[] = {
    {.id = id(Led::Off), .descr = "Turning off ICC bezel LED", .fn = led_command<kOff>},
    {.id = id(Led::OffAck), .descr = "Receiving ICC bezel off ACK", .fn = led_ack<kOff>},
};
// clang-format on
// clang-format off
const J_state_row kLedBlink[] = {
    {.id = id(Led::Blink), .descr = "Sending ICC bezel LED blink command",
     .fn = led_command<kBlink>},
    {.id = id(Led::BlinkAck), .descr = "Receiving ICC bezel LED blink ACK",
     .fn = led_ack<kBlink>},
    {.id = id(Led::Settle), .descr = "Waiting to allow time for processing", .fn = led_settle},
};
// clang-format on
// clang-format off
const J_state_row kLedOn[] = {
    {.id = id(Led::On), .descr = "Sending ICC bezel LED on command", .fn = led_command<kOn>},
    {.id = id(Led::OnAck), .descr = "Receiving ICC bezel LED on ACK", .fn = led_ack<kOn>},
    {.id = id(Led::Settle), .descr = "Waiting to allow time for processing", .fn = led_settle},
};
// clang-format on
// clang-format off
const J_state_row kMsrTake[] = {
    {.id = id(Led::MsrTake), .descr = "Sending MSR LED get control request",
     .fn = led_command<kMsrTakeLed>},
    {.id = id(Led::MsrTakeAck), .descr = "Receiving MSR LED get control ack",
     .fn = led_ack<kMsrTakeLed>},
    {.id = id(Led::Settle), .descr = "Waiting to allow time for processing", .fn = led_settle},
};
// clang-format on
// clang-format off
const J_state_row kMsrRelease[] = {
    {.id = id(Led::MsrRelease), .descr = "Sending MSR LED release control request",
     .fn = led_command<kMsrReleaseLed>},
    {.id = id(Led::MsrReleaseAck), .descr = "Receiving MSR LED release control ack",
     .fn = led_ack<kMsrReleaseLed>},
    {.id = id(Led::Settle), .descr = "Waiting to allow time for processing", .fn = led_settle},
};
// clang-format on

// ------------------------------------------------------------------ helpers

constexpr uint16_t kNotAllowedNow = 0x6A01;  // an EMV transaction is still open
constexpr uint16_t kNoTerminalData = 0xF201;
constexpr uint32_t kMaxPolls = 3;

using jd::dev_of;

J_kvs_t *info_of(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    return d ? d->info : nullptr;
}

J_kvs_t *result_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    return dev->kvs;
}

std::string rest_text(J_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
}

// An answer whose body is a text; J_SM_NEXT with *text set, or the judge's
// answer. Resending and the response timer stop once it is there. An empty
// text is recorded as the operation's failure and the flow goes on.
int receive_text(JD_dev_t *dev, const char *op, std::string *text) {
    J_parser_t *m = nullptr;
    int r = JD_augusta_receive(dev, op, nullptr, 0, &m, nullptr);
    if (r == J_SM_WAIT)
        return r;
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    JD_augusta_response_timer(dev, 0);
    if (m) {
        *text = rest_text(m);
        J_parser_destroy(m);
    }
    if (r == J_SM_NEXT && text->empty())
        JD_idtech_log_error(dev, JD_RESULT_DEVICE_ERROR, "%s failed: empty response", op);
    return r;
}

// The text after the first marker, or "" when it is not there.
std::string after(const std::string &text, const char *marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + strlen(marker));
}

// ------------------------------------------------------------------ open

int orphan_check(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "784602");
}

int orphan_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const uint16_t tolerated[] = {kNotAllowedNow};
    J_parser_t *m = nullptr;
    uint16_t code = 0;
    int r = JD_augusta_receive(dev, "get serial number", tolerated, 1, &m, &code);
    if (r == J_SM_WAIT)
        return r;
    J_parser_destroy(m);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        JD_messaging_idtech_stop_resending(d->messenger);
    JD_augusta_response_timer(dev, 0);
    if (r != J_SM_NEXT)
        return r;
    if (code == kNotAllowedNow) {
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
    if (!known || serial == known) {
        J_kvs_set(info, "serialnum", serial.c_str());
        return J_SM_NEXT;
    }
    J_kvs_set(result_kvs(dev), "serialnum_previous", known);
    J_kvs_set(result_kvs(dev), "serialnum", serial.c_str());
    JD_idtech_log_error(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return J_SM_NEXT;
}

int model_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "784620");
}

int model_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string model;
    int r = receive_text(dev, "get model number", &model);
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
    if (r == J_SM_NEXT && !text.empty())
        J_kvs_set(info_of(dev), "device_kernver", after(text, " L2 V").c_str());
    return r;
}

int loadid_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "72460201");
}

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
    if (code == kNoTerminalData) {
        J_parser_destroy(m);
        J_kvs_set(info_of(dev), "loadid", "");
        JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        return J_SM_NEXT;
    }
    if (!m || J_parser_len(m) < 2) {
        J_parser_destroy(m);
        JD_idtech_log_error(dev, JD_RESULT_DEVICE_ERROR,
                            "response to request for terminal data incorrectly formatted");
        return J_SM_ERROR;
    }
    J_parser_consume(m, 2);
    char *loadid = nullptr;
    int ok = JD_idtech_get_loadid_from_terminal_tags(dev, m, &loadid);
    J_parser_destroy(m);
    if (!ok)
        return J_SM_ERROR;
    J_kvs_set(info_of(dev), "loadid", loadid ? loadid : "");
    JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from device: %s", loadid ? loadid : "");
    free(loadid);
    return J_SM_NEXT;
}

int quickchip_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "725301290130");
}

int quickchip_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "disable quick chip response", nullptr,
                                             0);
}

// ------------------------------------------------------------------ reboot

int reboot_request(void *data, uint64_t *) {
    return JD_augusta_send_request(dev_of(data), "784649", 3, 750, 3000);
}

int reboot_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "warm reset", nullptr, 0);
}

// ------------------------------------------------------------------ date and time

int datetime_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t when = dev->params->get_int(JD_AUG_KEY_DATETIME, 0);
    if (when == 0) {
        JD_idtech_log_error(dev, JD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return J_SM_ERROR;
    }
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (!localtime_r(&t, &local)) {
        JD_idtech_log_error(dev, JD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return J_SM_ERROR;
    }
    unsigned long long year = static_cast<unsigned long long>(local.tm_year) + 1900;
    if (year % 100 < 15) {
        JD_idtech_log_error(dev, JD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu",
                            year);
        return J_SM_ERROR;
    }
    char shown[32];
    strftime(shown, sizeof shown, "%m-%d-%Y %H:%M:%S", &local);
    JD_dev_log(dev, JD_LOG_INFO, "Resetting device time to: %s", shown);
    // Two decimal digits a byte: the digits are the hex text.
    char hex[64];
    snprintf(hex, sizeof hex, "785301500806%02d%02d%02d%02d%02d%02d00", int(year % 100),
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return JD_augusta_send_standard_request(dev, hex);
}

int datetime_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "receive set date/time ack", nullptr, 0);
}

// ------------------------------------------------------------------ swipe

J_state_machine_t *swipe_cleanup() {
    // A swipe that fails with the reader still armed (it stopped making
    // sense, or went silent) disarms it as a cancelled one does: an armed
    // reader keeps a swipe made between sales for the next sale's poll.
    return J_state_machine_cleanup_from_table(
        0, "mag swipe cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kSwipeCleanup);
}

void set_armed(JD_dev_t *dev, bool armed) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->armed = armed;
}

int64_t card_timeout(JD_dev_t *dev) {
    if (!dev->params->has(JD_AUG_KEY_CARD_TIMEOUT))
        return JD_AUG_CARD_TIMEOUT_MS;
    int64_t t = dev->params->get_int(JD_AUG_KEY_CARD_TIMEOUT, -1);
    return t < 0 ? JD_AUG_CARD_TIMEOUT_MS : t;
}

int enable_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    set_armed(dev, false);
    return JD_augusta_send_standard_request(dev, "7353011A0132");
}

int enable_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "enable msr buffer", nullptr, 0);
}

int arm_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "7346500130");
}

int arm_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_augusta_receive_empty_response(dev, "arm swipe", nullptr, 0);
    if (r == J_SM_NEXT)
        set_armed(dev, true);
    return r;
}

int start_polling(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->polls = 0;
    JD_augusta_response_timer(dev, card_timeout(dev));
    return J_SM_NEXT;
}

int poll_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // What came in since the last poll's answer is judged before the next
    // poll goes out: a send drops unread input, and when a stale frame was
    // taken for the last poll's answer, its real answer (the card, maybe)
    // is among it.
    if (J_parser_len(dev->read_parser) > 0) {
        *next = id(Swipe::PollReceive);
        return J_SM_NEXT;
    }
    if (JD_augusta_poll_running(dev))
        return J_SM_WAIT;
    JD_augusta_poll_start(dev, JD_AUG_POLL_MS);
    // The card timeout runs on; the poll count decides about silence.
    return JD_augusta_send_request(dev, "7346510130", 0, 0, -1);
}

bool stripe_answer(const J_parser_t *m) {
    if (J_parser_len(m) == 0 || J_parser_peek(m, 0) == JD_NGA_ACK ||
        JD_augusta_starts_like_output_message(m))
        return false;
    return !(J_parser_len(m) >= 3 && J_parser_peek(m, 0) == 0x62 && J_parser_peek(m, 1) == 0x46 &&
             J_parser_peek(m, 2) == 0xA3);
}

// The swipe ended: the reader has disarmed itself, unless it could not be
// understood (then it is taken to be still armed).
void swipe_over(JD_dev_t *dev) {
    JD_augusta_response_timer(dev, 0);
    if (dev->result != JD_RESULT_DEVICE_ERROR)
        set_armed(dev, false);
}

int poll_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    const char *op = "get msr data";
    // A stripe read is answered by a NAK or by the card's record, never by
    // an acknowledgement (that belongs to another request: a late or
    // replayed one), a notice (62 46 A3) or a display message. Those are
    // passed over and the frames behind them looked at; taken for the
    // answer, one would end the swipe as an unsupported card, and the sale
    // would read the card again from the start, its card wait begun anew.
    const bool outstanding = d->owed.owed;
    J_parser_t *m = JD_idtech_read_message(dev);
    while (m && !stripe_answer(m)) {
        JD_dev_log(dev, JD_LOG_DEBUG, "%s: passing over a frame that answers no stripe read", op);
        J_parser_destroy(m);
        m = JD_idtech_read_message(dev);
    }
    if (!m && !outstanding) {
        // Only frames that answer nothing, with every poll answered: no
        // silence to count.
        *next = id(Swipe::PollRequest);
        return J_SM_NEXT;
    }
    if (m)
        d->owed.owed = false;
    int r = JD_nga_handle_acknak_byte_swipe(m, dev, op, d->poll_timer, &d->polls, kMaxPolls);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT) {
        J_parser_destroy(m);
        *next = id(Swipe::PollRequest);
        return r;
    }
    if (r != J_SM_DONE) {
        J_parser_destroy(m);
        swipe_over(dev);
        return J_SM_ERROR;
    }
    JD_augusta_response_timer(dev, 0);
    JD_augusta_poll_stop(dev);
    set_armed(dev, false);
    JD_idtech_msr msr{};
    JD_result_t res = JD_idtech_take_msr(dev, d->info, m, "get msr data", &msr);
    J_parser_destroy(m);
    if (res != JD_RESULT_SUCCESS)
        return J_SM_ERROR;
    dev->params->remove(JD_AUG_KEY_ENC_TYPE);
    dev->params->insert_str(JD_AUG_KEY_ENC_TYPE, JD_idtech_e2e_to_string(msr.e2e));
    dev->params->remove(JD_AUG_KEY_FALLBACK);
    dev->params->insert_bool(JD_AUG_KEY_FALLBACK, msr.fallback);
    return J_SM_DONE;
}

int disarm_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d || !d->armed)
        return J_SM_DONE;
    if (JD_augusta_settle(dev) == J_SM_WAIT)
        return J_SM_WAIT;
    d->armed = false;
    return JD_augusta_send_standard_request(dev, "7346500132");
}

int disarm_receive(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), "disarm swipe", nullptr, 0);
}

// ------------------------------------------------------------------ LEDs

int send_led(JD_dev_t *dev, uint64_t settle_ms, const char *hex) {
    if (settle_ms)
        JD_augusta_poll_start(dev, settle_ms);
    return JD_augusta_send_standard_request(dev, hex);
}

template <const LedCommand &C>
int led_command(void *data, uint64_t *) {
    return send_led(dev_of(data), C.settle_ms, C.hex);
}

template <const LedCommand &C>
int led_ack(void *data, uint64_t *) {
    return JD_augusta_receive_empty_response(dev_of(data), C.ack, nullptr, 0);
}

// The off command after the time set for it (the slow removal path sets a
// longer one).
int led_off_delay(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t ms = dev->params->get_uint(JD_AUG_KEY_LED_OFF_DELAY, kLedSettleMs);
    return send_led(dev, ms ? ms : kLedSettleMs, kOff.hex);
}

int led_settle(void *data, uint64_t *) {
    return JD_augusta_poll_running(dev_of(data)) ? J_SM_WAIT : J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_augusta_flow_open(void) {
    return J_state_machine_from_table(0, "open", J_SM_FLAG_DEFAULT, kOpen);
}
J_state_machine_t *JD_augusta_flow_open_after_reboot(void) {
    return J_state_machine_from_table(0, "open after reboot", J_SM_FLAG_DEFAULT, kOpenAfterReboot);
}
J_state_machine_t *JD_augusta_flow_reboot(void) {
    return J_state_machine_from_table(0, "reboot", J_SM_FLAG_DEFAULT, kReboot);
}
J_state_machine_t *JD_augusta_flow_set_datetime(void) {
    return J_state_machine_from_table(0, "set date/time", J_SM_FLAG_DEFAULT, kDateTime);
}
J_state_machine_t *JD_augusta_flow_swipe(void) {
    return J_state_machine_from_table(0, "mag swipe", J_SM_FLAG_DEFAULT, kSwipe);
}
J_state_machine_t *JD_augusta_flow_led_off_delay(void) {
    return J_state_machine_from_table(0, "ICC bezel LED: OFF", J_SM_FLAG_DEFAULT, kLedOffDelay);
}
J_state_machine_t *JD_augusta_flow_led_off(void) {
    return J_state_machine_from_table(0, "ICC bezel LED: OFF", J_SM_FLAG_DEFAULT, kLedOff);
}
J_state_machine_t *JD_augusta_flow_led_blink(void) {
    return J_state_machine_from_table(0, "ICC bezel LED: BLINK", J_SM_FLAG_DEFAULT, kLedBlink);
}
J_state_machine_t *JD_augusta_flow_led_on(void) {
    return J_state_machine_from_table(0, "ICC bezel LED: ON", J_SM_FLAG_DEFAULT, kLedOn);
}
J_state_machine_t *JD_augusta_flow_msr_led_take(void) {
    return J_state_machine_from_table(0, "Take control of MSR LED", J_SM_FLAG_DEFAULT, kMsrTake);
}
J_state_machine_t *JD_augusta_flow_msr_led_release(void) {
    return J_state_machine_from_table(0, "Release control of MSR LED", J_SM_FLAG_DEFAULT,
                                      kMsrRelease);
}
