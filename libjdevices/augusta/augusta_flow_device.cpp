// The Augusta's device flows: date and time, and the LEDs the payment and
// chip flows switch.
//
// Setting the date and time is a request and its acknowledgement. An LED
// machine sends its command and takes the acknowledgement; a command that
// gives the reader time before the next request then waits in Settle until
// the poll timer fired.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "augusta/augusta_internal.h"
#include "jstdlib/text.h"

namespace {

enum class DateTime : uint64_t { Request = 1, Receive = 2 };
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

int datetime_request(void *, uint64_t *);
int datetime_receive(void *, uint64_t *);
// clang-format off
const J_state_row kDateTime[] = {
    {.id = id(DateTime::Request), .descr = "Request set date/time", .fn = datetime_request},
    {.id = id(DateTime::Receive), .descr = "Receive set date/time ack", .fn = datetime_receive},
};
// clang-format on

// The LED machines differ only in their command: the request, how long the
// reader is given before the next request (0: no wait) and what its
// acknowledgement is called in the log.
struct LedCommand {
    const char *hex;
    uint64_t settle_ms;
    const char *ack;
    int bezel = 0;  // 1 lights the chip bezel, -1 puts it out
};
constexpr uint64_t kLedSettleMs = 50;
constexpr LedCommand kOff{"724620000000", 0, "receive icc led off ack", -1};
constexpr LedCommand kBlink{"7246200201F4", kLedSettleMs, "receive icc led blink ack", 1};
constexpr LedCommand kOn{"72462001", kLedSettleMs, "receive icc led on ack", 1};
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
    {.id = id(Led::On), .descr = "Sending ICC bezel LED on command", .fn = led_command<kOn>,
     .cleanup = JD_augusta_flow_bezel_cleanup},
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

// clang-format off
const J_state_row kBezelCleanup[] = {
    {.id = id(Led::Off), .descr = "Turning off ICC bezel LED", .sub = JD_augusta_flow_led_off,
     .pre = JD_augusta_bezel_lit_pre},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_augusta_flow_bezel_cleanup(void) {
    // A bezel lit for a card that is no longer wanted (the start was
    // cancelled, timed out or failed; a clean-up was cut short) goes out
    // again.
    return J_state_machine_cleanup_from_table(
        0, "ICC bezel cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kBezelCleanup);
}

bool JD_augusta_bezel_lit_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = jd::dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d || !d->bezel_lit)
        return false;
    if (JD_augusta_settle(dev) == J_SM_WAIT) {
        *status = J_SM_WAIT;
        return false;
    }
    return true;
}

J_state_machine_t *JD_augusta_flow_set_datetime(void) {
    return J_state_machine_from_table(0, "set date/time", J_SM_FLAG_DEFAULT, kDateTime);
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

namespace {

using jd::dev_of;

// ------------------------------------------------------------------ date and time

int datetime_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t when = dev->params->get_int(JD_AUG_KEY_DATETIME, 0);
    if (when == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return J_SM_ERROR;
    }
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (!localtime_r(&t, &local)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return J_SM_ERROR;
    }
    unsigned long long year = static_cast<unsigned long long>(local.tm_year) + 1900;
    if (year % 100 < 15) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu", year);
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

// ------------------------------------------------------------------ LEDs

int send_led(JD_dev_t *dev, uint64_t settle_ms, const char *hex) {
    if (settle_ms)
        JD_augusta_poll_start(dev, settle_ms);
    return JD_augusta_send_standard_request(dev, hex);
}

template <const LedCommand &C>
int led_command(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Lit once asked for: an unanswered request may still have lit it.
    if (JD_augusta_data_t *d = JD_augusta_data(dev); d && C.bezel > 0)
        d->bezel_lit = true;
    return send_led(dev, C.settle_ms, C.hex);
}

template <const LedCommand &C>
int led_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_augusta_receive_empty_response(dev, C.ack, nullptr, 0);
    if (JD_augusta_data_t *d = JD_augusta_data(dev); d && r == J_SM_NEXT && C.bezel < 0)
        d->bezel_lit = false;
    return r;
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
