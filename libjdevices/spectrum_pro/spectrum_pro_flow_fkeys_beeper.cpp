// The Spectrum Pro's PIN pad function keys and beeper: listening for a
// function key, the pause a key press needs, stopping the listening, and
// the beeper (off, on, one beep, three beeps). The stop and the beeper
// machines come in two forms: one for a machine that switched passthrough
// on already, and a self-contained one with its own passthrough (guard,
// enable, and Off or OffAfterFailure at the end).
//
// Stop listening sends the stop request; an answer ends listening and
// waits out the pause. A PIN pad whose log is full answers "logs full"
// instead: its log is dumped and the stop asked again, and a second "logs
// full" fails the machine. The triple beep is a beep and its wait, three
// times. Without a PIN pad the beeper machines send nothing.
//
// While the PIN pad listens it reports every key press; key 25 says
// listening is believed open, and the stop request is only sent then, so
// stopping is cheap to run as a cleanup.
#include <cstdio>
#include <string>

#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// Runs PIN pad commands as tables of small steps that never block: one step sends a command and
// starts the device's delay timer, and a later step polls that timer or the answer. Row order, not
// the id's number, gives the path when a step returns J_SM_NEXT without naming a target. The
// listening flag in dev->params links the machines: the listen request sets it, the key-press
// delay and the stop request read it, and a stop answer other than "logs full" removes it. Paired
// tables share their step functions, and the _own wrappers adapt the results for the form that
// switches passthrough itself.
enum class Listen : uint64_t { Wait = 1, Request = 2 };
// The delay machine ends in the same wait_delay step as the listen machine. They differ in what
// starts the timer: a sent request there, the key-press pause here.
enum class Delay : uint64_t { Start = 10, Wait = 11 };

using jd::id;

int listen_request(void *data, uint64_t *next);
int wait_delay(void *data, uint64_t *next);
// clang-format off
const J_state_row kListen[] = {
    {.id = id(Listen::Request), .descr = "Requesting start listening for function key",
     .fn = listen_request},
    {.id = id(Listen::Wait), .descr = "Waiting for last command to be processed", .fn = wait_delay},
};
// clang-format on

int delay_start(void *data, uint64_t *next);
// clang-format off
const J_state_row kDelay[] = {
    {.id = id(Delay::Start), .descr = "Starting fkey press delay", .fn = delay_start},
    {.id = id(Delay::Wait), .descr = "Waiting in fkey press delay", .fn = wait_delay},
};
// clang-format on

enum class Stop : uint64_t {
    Wait = 1,
    Request = 2,
    Receive = 3,
    DumpRequest = 4,
    DumpReceive = 5,
    Request2 = 6,
    Receive2 = 7,
    CheckDump = 9,
    Enable = 12,
    Guard = 13,
    // Off and OffAfterFailure take the JD_SP_STATE values, which Beep uses too, so a shared step
    // can set *next to JD_SP_STATE_OFF without knowing which table it runs in.
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};

int stop_request(void *data, uint64_t *next);
int stop_receive(void *data, uint64_t *next);
int dump_request(void *data, uint64_t *next);
int dump_receive(void *data, uint64_t *next);
int stop_request2(void *data, uint64_t *next);
int stop_receive2(void *data, uint64_t *next);
int check_dump(void *data, uint64_t *next);
int stop_wait(void *data, uint64_t *next);
// The rows common to both stop tables. Only steps whose result must differ between the forms are
// parameters: dump_request returns nothing but J_SM_NEXT, and stop_request2 runs while the
// listening flag is still set, so both are shared. DumpRequest follows Receive and CheckDump
// follows Receive2, so a stop answer that needs no dump has to name Wait itself. The body has no
// trailing comma; a use that adds more rows supplies it.
#define STOP_BODY(request, receive, dump, receive2, check, wait)                                 \
    {.id = id(Stop::Request), .descr = "Requesting to stop listening", .fn = request},           \
        {.id = id(Stop::Receive), .descr = "Receiving stop listening ack", .fn = receive},       \
        {.id = id(Stop::DumpRequest),                                                            \
         .descr = "Requesting to dump pinpad logs",                                              \
         .fn = dump_request},                                                                    \
        {.id = id(Stop::DumpReceive), .descr = "Receiving pinpad log dump", .fn = dump},         \
        {.id = id(Stop::Request2),                                                               \
         .descr = "Second request to stop listening",                                            \
         .fn = stop_request2},                                                                   \
        {.id = id(Stop::Receive2), .descr = "Second receive to stop listening", .fn = receive2}, \
        {.id = id(Stop::CheckDump), .descr = "Checking for dump failure", .fn = check}, {        \
        .id = id(Stop::Wait), .descr = "Wait for processing", .fn = wait                         \
    }
int stop_request_own(void *data, uint64_t *next);
int stop_receive_own(void *data, uint64_t *next);
int stop_receive2_own(void *data, uint64_t *next);
int dump_receive_own(void *data, uint64_t *next);
int check_dump_own(void *data, uint64_t *next);
int stop_wait_own(void *data, uint64_t *next);
// clang-format off
const J_state_row kStopIn[] = {
    STOP_BODY(stop_request, stop_receive, dump_receive, stop_receive2, check_dump, stop_wait)};
// Guard carries the cleanup and stands before Enable, so the cleanup is already in place when
// passthrough goes on. Off and OffAfterFailure run the same sub-machine and differ in the post
// hook, which is what keeps a failed stop apart from a finished one.
const J_state_row kStopOwn[] = {
    {.id = id(Stop::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Stop::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    STOP_BODY(stop_request_own, stop_receive_own, dump_receive_own, stop_receive2_own,
              check_dump_own, stop_wait_own),
    {.id = id(Stop::Off), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough,
     .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Stop::OffAfterFailure), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on
#undef STOP_BODY

// The gaps in the numbering carry no meaning. Wait serves the machines that send one command,
// while TripleWait is a state of its own because it may loop back to Triple.
enum class Beep : uint64_t {
    Wait = 1,
    BeeperOff = 3,
    BeeperOn = 4,
    Single = 5,
    Triple = 6,
    TripleWait = 7,
    Enable = 8,
    Guard = 9,
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};

int beeper_off(void *data, uint64_t *next);
int beeper_on(void *data, uint64_t *next);
int single_beep(void *data, uint64_t *next);
int triple_beep(void *data, uint64_t *next);
int beep_wait(void *data, uint64_t *next);
int beep_wait_own(void *data, uint64_t *next);
int triple_wait(void *data, uint64_t *next);
int triple_wait_own(void *data, uint64_t *next);
// The rows that open each self-contained beeper table, in the order guard, then enable. Like
// OWN_PASSTHROUGH_TAIL it leaves the last comma to the place of use.
#define OWN_PASSTHROUGH_HEAD                                           \
    {.id = id(Beep::Guard),                                            \
     .descr = "Cleanup passthrough",                                   \
     .fn = JD_spectrum_pro_guard,                                      \
     .cleanup = JD_spectrum_pro_passthrough_cleanup},                  \
    {                                                                  \
        .id = id(Beep::Enable), .descr = "Enable command passthrough", \
        .sub = JD_spectrum_pro_flow_enable_passthrough,                \
        .post = JD_spectrum_pro_passthrough_enabled                    \
    }
// The closing rows. The wait step before them names Off when the command was acknowledged, and
// OffAfterFailure is not reached by falling through from it.
#define OWN_PASSTHROUGH_TAIL                                                     \
    {.id = id(Beep::Off),                                                        \
     .descr = "Disable command passthrough",                                     \
     .sub = JD_spectrum_pro_flow_disable_passthrough,                            \
     .post = JD_spectrum_pro_passthrough_switched_off},                          \
    {                                                                            \
        .id = id(Beep::OffAfterFailure), .descr = "Disable command passthrough", \
        .sub = JD_spectrum_pro_flow_disable_passthrough,                         \
        .post = JD_spectrum_pro_passthrough_failed                               \
    }
// The short form has no Off row. beep_wait still names that state at the end, and since the table
// lacks it the machine finishes, leaving passthrough on for the caller.
const J_state_row kBeeperOffIn[] = {
    {.id = id(Beep::BeeperOff), .descr = "Requesting disable beeper", .fn = beeper_off},
    {.id = id(Beep::Wait),
     .descr = "Waiting for disable beeper command to be processed",
     .fn = beep_wait}};
const J_state_row kBeeperOffOwn[] = {
    OWN_PASSTHROUGH_HEAD,
    {.id = id(Beep::BeeperOff), .descr = "Requesting disable beeper", .fn = beeper_off},
    {.id = id(Beep::Wait),
     .descr = "Waiting for disable beeper command to be processed",
     .fn = beep_wait_own},
    OWN_PASSTHROUGH_TAIL};
const J_state_row kBeeperOnIn[] = {
    {.id = id(Beep::BeeperOn), .descr = "Requesting enable beeper", .fn = beeper_on},
    {.id = id(Beep::Wait),
     .descr = "Waiting for enable beeper command to be processed",
     .fn = beep_wait}};
const J_state_row kBeeperOnOwn[] = {
    OWN_PASSTHROUGH_HEAD,
    {.id = id(Beep::BeeperOn), .descr = "Requesting enable beeper", .fn = beeper_on},
    {.id = id(Beep::Wait),
     .descr = "Waiting for enable beeper command to be processed",
     .fn = beep_wait_own},
    OWN_PASSTHROUGH_TAIL};
const J_state_row kSingleIn[] = {
    {.id = id(Beep::Single), .descr = "Requesting single beep", .fn = single_beep},
    {.id = id(Beep::Wait), .descr = "Waiting for single beep to finish", .fn = beep_wait}};
const J_state_row kSingleOwn[] = {
    OWN_PASSTHROUGH_HEAD,
    {.id = id(Beep::Single), .descr = "Requesting single beep", .fn = single_beep},
    {.id = id(Beep::Wait), .descr = "Waiting for single beep to finish", .fn = beep_wait_own},
    OWN_PASSTHROUGH_TAIL};
// The two rows form a loop: triple_wait names Triple again until the third beep is acknowledged,
// then names Off.
const J_state_row kTripleIn[] = {
    {.id = id(Beep::Triple), .descr = "Requesting one of the triple beeps", .fn = triple_beep},
    {.id = id(Beep::TripleWait),
     .descr = "Waiting for one of the triple beeps to finish",
     .fn = triple_wait}};
const J_state_row kTripleOwn[] = {
    OWN_PASSTHROUGH_HEAD,
    {.id = id(Beep::Triple), .descr = "Requesting one of the triple beeps", .fn = triple_beep},
    {.id = id(Beep::TripleWait),
     .descr = "Waiting for one of the triple beeps to finish",
     .fn = triple_wait_own},
    OWN_PASSTHROUGH_TAIL};
#undef OWN_PASSTHROUGH_HEAD
#undef OWN_PASSTHROUGH_TAIL

}  // namespace

// This machine has no passthrough rows, so the caller must have switched passthrough on, as the
// menu does before its Listen state.
J_state_machine_t *JD_spectrum_pro_flow_start_listening_fkey(void) {
    return J_state_machine_from_table(0, "start listening for fkey", J_SM_FLAG_DEFAULT, kListen);
}

J_state_machine_t *JD_spectrum_pro_flow_fkey_press_delay(void) {
    return J_state_machine_from_table(0, "Waiting for function key press to finish processing",
                                      J_SM_FLAG_DEFAULT, kDelay);
}

J_state_machine_t *JD_spectrum_pro_flow_stop_listening(void) {
    return J_state_machine_from_table(0, "stop listening", J_SM_FLAG_DEFAULT, kStopOwn);
}

// For a caller that holds passthrough open and goes on using it or switches it off itself. The
// numeric input's cleanup runs it just before its own disable step.
J_state_machine_t *JD_spectrum_pro_flow_stop_listening_in_passthrough(void) {
    return J_state_machine_from_table(0, "stop listening", J_SM_FLAG_DEFAULT, kStopIn);
}

J_state_machine_t *JD_spectrum_pro_flow_disable_beeper(void) {
    return J_state_machine_from_table(0, "disable beeper", J_SM_FLAG_DEFAULT, kBeeperOffOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_disable_beeper_in_passthrough(void) {
    return J_state_machine_from_table(0, "disable beeper", J_SM_FLAG_DEFAULT, kBeeperOffIn);
}

J_state_machine_t *JD_spectrum_pro_flow_enable_beeper(void) {
    return J_state_machine_from_table(0, "enable beeper", J_SM_FLAG_DEFAULT, kBeeperOnOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_enable_beeper_in_passthrough(void) {
    return J_state_machine_from_table(0, "enable beeper", J_SM_FLAG_DEFAULT, kBeeperOnIn);
}

J_state_machine_t *JD_spectrum_pro_flow_single_beep(void) {
    return J_state_machine_from_table(0, "request single beep", J_SM_FLAG_DEFAULT, kSingleOwn);
}

// The menu and the numeric input use this form for their opening beep, because they have more
// commands to send before passthrough goes off.
J_state_machine_t *JD_spectrum_pro_flow_single_beep_in_passthrough(void) {
    return J_state_machine_from_table(0, "request single beep", J_SM_FLAG_DEFAULT, kSingleIn);
}

J_state_machine_t *JD_spectrum_pro_flow_triple_beep(void) {
    return J_state_machine_from_table(0, "request triple beep", J_SM_FLAG_DEFAULT, kTripleOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_triple_beep_in_passthrough(void) {
    return J_state_machine_from_table(0, "request triple beep", J_SM_FLAG_DEFAULT, kTripleIn);
}

namespace {

// Used after both the start and the stop request, so that the next command does not follow at
// once.
constexpr int64_t kListenPauseMs = 20;
constexpr int64_t kKeyPressMs = 150;
constexpr int64_t kBeeperPauseMs = 20;
constexpr int64_t kSingleBeepMs = 200;
// The triple beep command carries the length 36343030, "6400" in the form beep_length makes, which
// is 0x0064 or 100 ms. The pause of 120 ms is longer, so there is a gap of about 20 ms before the
// next beep can be requested.
constexpr int64_t kTripleBeepMs = 120;
constexpr uint64_t kTripleBeeps = 3;
// Codes the stop step accepts instead of failing. kLogsFull has to stay in this list, or the NAK
// would end the machine before stop_answer could start the dump. The call passes the count 2 by
// hand, so it must change with the list.
const uint16_t kStopTolerated[] = {0x1800, 0x0100};
constexpr uint16_t kLogsFull = 0x0100;
using spectrum_pro::kAnswerMs;
using spectrum_pro::kResendMs;
using spectrum_pro::kResends;

using jd::dev_of;

// An absent flag and a stored false both read as not listening. The numeric input relies on the
// difference between them and therefore tests has() as well.
bool listening(JD_dev_t *dev) {
    return dev->params->get_bool(JD_SP_KEY_LISTENING, false);
}

// Starts the one delay timer of the device, which the pauses in these machines share, so two
// pauses cannot be timed side by side. Without device data or a timer nothing starts, and
// delay_running then reports that no pause is left.
void start_delay(JD_dev_t *dev, int64_t ms) {
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
        if (d->delay_timer)
            J_event_timer_start(d->delay_timer, ms);
}

// A missing timer counts as not running. Were it reported as running, wait_delay and beep_answer
// would wait for ever.
bool delay_running(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    return d && d->delay_timer && J_event_timer_get_status(d->delay_timer) == J_TIMER_RUNNING;
}

// A PIN pad command as it stands, with the usual resends and answer limit.
void send_pinpad(JD_dev_t *dev, const std::string &hex, uint32_t resends, int64_t timeout_ms) {
    // Without device data the command is dropped silently; the function has no result, so callers
    // go on to their next step.
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    // Set for each command, zero included, so a limit left by the previous command does not apply
    // to this one. The interval matters only when there are resends.
    JD_messaging_idtech_set_max_resends(d->messenger, resends);
    if (resends)
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    // The listening requests (0x75) are answered with a header of their own.
    JD_spectrum_pro_sent(dev, hex.compare(0, 2, "75") == 0 ? hex.substr(0, 6).c_str() : nullptr);
    JD_spectrum_pro_owe_answer(dev, timeout_ms);
    // A limit of 0 means no answer is timed, as for the listen request; the timeout timer is then
    // left as it is.
    if (timeout_ms > 0 && dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, timeout_ms);
}

// Sends the request once, without resends or an answer limit, and sets the flag on sending, not on
// an acknowledgement. From here on a stop request will really be sent, even if the PIN pad has not
// reacted yet. The old value is removed before the insert, the way these flows replace a
// parameter.
int listen_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    send_pinpad(dev, "75460B", 0, 0);
    start_delay(dev, kListenPauseMs);
    dev->params->remove(JD_SP_KEY_LISTENING);
    dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    return J_SM_NEXT;
}

// Polled until the timer runs out. It only looks at the timer, so it can end any machine whose
// earlier step called start_delay.
int wait_delay(void *data, uint64_t *) {
    return delay_running(dev_of(data)) ? J_SM_WAIT : J_SM_NEXT;
}

// The 150 ms pause starts only when the PIN pad is not believed to be listening. Otherwise no
// timer is started here, and the next state ends at once unless an earlier pause is still running.
int delay_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!listening(dev))
        start_delay(dev, kKeyPressMs);
    return J_SM_NEXT;
}

// J_SM_DONE ends the in-passthrough machine with nothing sent, which makes it harmless to run when
// no listening was started. The self-contained form cannot end here and turns this result into a
// jump to Off.
int stop_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!listening(dev))
        return J_SM_DONE;
    send_pinpad(dev, "754609", kResends, kAnswerMs);
    return J_SM_NEXT;
}

// The repeated request makes the same check. It still finds the flag set, because stop_answer
// leaves it alone when the logs are full.
int stop_request2(void *data, uint64_t *next) {
    return stop_request(data, next);
}

// A stop answer: the tolerated logs-full NAK goes on to the dump; any other
// answer ends listening and waits out the pause.
int stop_answer(void *data, uint64_t *next, uint64_t on_logs_full) {
    JD_dev_t *dev = dev_of(data);
    // Stays 0 unless the receive call reports a tolerated code, so a plain ACK takes the path that
    // ends listening.
    uint16_t code = 0;
    int r = JD_spectrum_pro_receive_response_ignore_body(
        dev, next, J_SM_NO_ID, 0x75, 0x09, "receive stop listening ack", kStopTolerated, 2, &code);
    if (r != J_SM_NEXT)
        return r;
    // Only this code leads to the dump; the other tolerated one ends listening like an ACK. The
    // flag is deliberately still set here, since both the second request and check_dump depend on
    // it.
    if (code == kLogsFull) {
        JD_dev_log(dev, JD_LOG_WARN,
                   "Pinpad logs full, dumping logs to allow normal pinpad operation.");
        *next = on_logs_full;
        return J_SM_NEXT;
    }
    // Removed only once an answer has come, so a stop that fails or times out leaves the PIN pad
    // marked as listening.
    dev->params->remove(JD_SP_KEY_LISTENING);
    start_delay(dev, kListenPauseMs);
    *next = id(Stop::Wait);
    return J_SM_NEXT;
}

int stop_receive(void *data, uint64_t *next) {
    return stop_answer(data, next, id(Stop::DumpRequest));
}

// The same handling with another target: logs that are full a second time go to CheckDump instead
// of a new dump, which bounds the sequence to one dump and two stop requests.
int stop_receive2(void *data, uint64_t *next) {
    return stop_answer(data, next, id(Stop::CheckDump));
}

int dump_request(void *data, uint64_t *) {
    send_pinpad(dev_of(data), "78520151", kResends, kAnswerMs);
    return J_SM_NEXT;
}

// Reads the dump's answer and logs its contents. An answer that settles the matter ends the
// waiting, whether it is an ACK or a failure; J_SM_WAIT keeps the state, so a later message can
// still decide. The message is destroyed on either path, after its bytes have been logged.
int dump_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "receive dump logs", kAnswerMs);
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "receive dump logs", d ? d->messenger : nullptr);
    if (r == J_SM_NEXT)
        JD_dev_log(dev, JD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s",
                   J_hex_encode(J_parser_data(m), J_parser_len(m)).c_str());
    J_parser_destroy(m);
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

// Reached after the second "logs full" answer. stop_answer removes the flag on its other path, so
// a flag still set here means the PIN pad refused again although the dump went through.
int check_dump(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (listening(dev)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Dump logs call succeeded, but pinpad still reports logs full");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

// Runs after the pause in both forms. The self-contained table has a row for the state named here
// and switches passthrough off.
int stop_wait(void *data, uint64_t *next) {
    int r = wait_delay(data, next);
    if (r == J_SM_NEXT)
        *next = JD_SP_STATE_OFF;  // the in-passthrough form has no such state: it ends
    return r;
}

// Not listening: nothing to stop, but passthrough goes off again.
int stop_request_own(void *data, uint64_t *next) {
    int r = stop_request(data, next);
    if (r != J_SM_DONE)
        return r;
    *next = JD_SP_STATE_OFF;
    return J_SM_NEXT;
}

// The wrappers from here on hand the step's result and target to JD_spectrum_pro_or_off, because a
// plain error return would end the machine before its own disable rows could run.
int stop_receive_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(stop_receive(data, next), next);
}
int stop_receive2_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(stop_receive2(data, next), next);
}
int dump_receive_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(dump_receive(data, next), next);
}
int check_dump_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(check_dump(data, next), next);
}
// Needs no such conversion: stop_wait returns only J_SM_WAIT, or J_SM_NEXT with Off already named.
int stop_wait_own(void *data, uint64_t *next) {
    return stop_wait(data, next);
}

// Beeper commands: none without a PIN pad (no error).
int beep_request(JD_dev_t *dev, const std::string &hex, int64_t pause_ms, uint64_t *next,
                 uint64_t wait_id) {
    // Sends one beeper command and starts its pause. J_SM_DONE without a PIN pad ends the machine
    // before the wait state, which would otherwise wait for an answer to a command that was never
    // sent.
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return J_SM_DONE;
    send_pinpad(dev, hex, kResends, kAnswerMs);
    start_delay(dev, pause_ms);
    *next = wait_id;
    return J_SM_NEXT;
}

// Differs from beeper_on only in the last byte of the command, 00 for off and 01 for on.
int beeper_off(void *data, uint64_t *next) {
    return beep_request(dev_of(data), "7546010100", kBeeperPauseMs, next, id(Beep::Wait));
}

int beeper_on(void *data, uint64_t *next) {
    return beep_request(dev_of(data), "7546010101", kBeeperPauseMs, next, id(Beep::Wait));
}

// The beep length as the PIN pad wants it: the 16-bit little-endian number
// in four hexadecimal characters, sent as ASCII.
std::string beep_length(JD_dev_t *dev) {
    if (!dev->params->has(JD_SP_KEY_BEEP_MS))
        return "43383030";  // "C800": 200 ms
    // Only 16 bits fit the field, so larger values wrap: 70000 becomes 4464. As an example of the
    // encoding, 300 ms is 0x012C, printed low byte first as "2C01" and sent as 32433031. The
    // buffer holds the four characters and the terminating zero.
    uint64_t ms = dev->params->get_uint(JD_SP_KEY_BEEP_MS) & 0xFFFF;
    char text[5];
    snprintf(text, sizeof text, "%02X%02X", unsigned(ms & 0xFF), unsigned(ms >> 8));
    return J_hex_encode(reinterpret_cast<const unsigned char *>(text), 4);
}

// The fixed part of the command is followed by the length from beep_length, so JD_SP_KEY_BEEP_MS
// affects this beep alone; the triple beep has its length built in.
int single_beep(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return beep_request(dev,
                        "754601024130304"
                        "6" +
                            beep_length(dev),
                        kSingleBeepMs, next, id(Beep::Wait));
}

int triple_beep(void *data, uint64_t *next) {
    return beep_request(dev_of(data), "754601024130304636343030", kTripleBeepMs, next,
                        id(Beep::TripleWait));
}

// After the pause, the ACK of the beeper command.
int beep_answer(JD_dev_t *dev) {
    // No message is read while the pause runs. An ACK that comes early is picked up on a later
    // poll, and the next command cannot start before the beep has had its time.
    if (delay_running(dev))
        return J_SM_WAIT;
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "receiving ack", kAnswerMs);
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "receiving ack", d ? d->messenger : nullptr);
    J_parser_destroy(m);
    // The command counts as answered on success and on failure alike. On J_SM_WAIT it is still
    // owed an answer, so the waiting goes on.
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int beep_wait(void *data, uint64_t *next) {
    int r = beep_answer(dev_of(data));
    if (r == J_SM_NEXT)
        *next = JD_SP_STATE_OFF;  // ends the in-passthrough form
    return r;
}

int beep_wait_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(beep_wait(data, next), next);
}

// Runs after each of the three beeps. It returns early while the ACK is outstanding or when it
// failed, so only acknowledged beeps are counted.
int triple_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r = beep_answer(dev);
    if (r != J_SM_NEXT)
        return r;
    // An absent count reads as 0. The first pass stores 1 and the second stores 2, both going back
    // to Triple; the third gets 3, which is not below kTripleBeeps, so nothing is stored and the
    // machine goes to Off. A completed run therefore leaves no count behind.
    uint64_t count = dev->params->get_uint(JD_SP_KEY_TRIPLE_BEEPS, 0) + 1;
    dev->params->remove(JD_SP_KEY_TRIPLE_BEEPS);
    if (count < kTripleBeeps) {
        dev->params->insert_uint(JD_SP_KEY_TRIPLE_BEEPS, count);
        *next = id(Beep::Triple);
    } else {
        *next = JD_SP_STATE_OFF;
    }
    return J_SM_NEXT;
}

int triple_wait_own(void *data, uint64_t *next) {
    return JD_spectrum_pro_or_off(triple_wait(data, next), next);
}

}  // namespace
