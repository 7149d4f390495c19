// What the Spectrum Pro asks of the cardholder on its PIN pad: the
// passthrough and screen building blocks, the function keys and beeper,
// the yes/no confirmation, the menus and numeric input, and PIN entry.
//
// PIN pad building blocks: command passthrough on and off, showing four
// lines on the PIN pad screen and clearing it, and the reader status.
//
//   enable_passthrough    Request (1) -> Receive (2)
//   disable_passthrough   Request (3) -> Receive (4)
//   display_message       [Guard (2): passthrough off as cleanup] [Enable (1)]
//                         Start (5) -> Line (6) <-> LineAck (7) -> End (8) [Off (90)]
//                         [OffAfterFailure (91)]
//   clear_display         [Guard (2)] [Enable (1)] Clear (3) -> ClearAck (4) [Off (90)]
//                         [OffAfterFailure (91)]
//   reader_status         Request (1) -> Receive (2)
//
// The bracketed states are the self-contained forms' own passthrough. It is
// never left on, however the machine ends: a cancel (or the response timer
// running out) runs the guard's cleanup; a failure after passthrough was
// asked for goes through OffAfterFailure and fails after it, since a machine
// that fails runs no cleanups.
//
// PIN pad function keys and beeper.
//
//   start listening for fkey   Request (2) -> Wait (1)
//   fkey press delay           Start (10) -> Wait (11)
//   stop listening             [Guard (13)] [Enable (12)] Request (2) -> Receive (3)
//                              -> DumpRequest (4) -> DumpReceive (5) -> Request2 (6)
//                              -> Receive2 (7) -> CheckDump (9) -> Wait (1) [Off] [OffAfterFailure]
//                              (an answered stop goes from Receive/Receive2 straight to Wait)
//   beeper off / on, one beep  [Guard (9)] [Enable (8)] Request (3/4/5) -> Wait (1) [Off] ...
//   triple beep                [Guard (9)] [Enable (8)] Request (6) <-> Wait (7) [Off] ...
//
// While the PIN pad listens it reports every key press; key 25 says
// listening is believed open, and the stop request is only sent then, so
// stopping is cheap to run as a cleanup.
//
// Yes/no confirmation on the PIN pad.
//
//   request user confirmation   StartTimer (1) -> [Guard (12)] Enable (2) -> Beep (3)
//                               -> Display (4) -> Delay (5) -> Listen (6) -> WaitKey (7)
//                               (WaitKey goes back to Delay when the PIN pad stopped
//                               listening without an answer)
//   cleanup (after every end)   KeyDelay (8) -> StopListening (9) -> ClearScreen (10)
//                               -> Disable (11)
//
// The only time limit is the overall timer (ten minutes): the PIN pad's
// own listening timeout just makes the machine listen again. The cleanup,
// the key-report drain and the timer check are the menus' too.
//
// Menus on the PIN pad, the card class and tip or cashback choices built on
// them, and numeric input.
//
//   menu            StartTimer (1) -> [Guard (12)] Enable (2) -> Beep (3) -> Delay (4)
//                   -> Display (5) -> Listen (6) -> WaitKey (7)
//                   (a moved selection goes back to Delay and redraws; a key that moved
//                   nothing only listens again: ListenDelay (13) -> Listen)
//   cleanup         the confirmation's (after every end)
//   cardclass       Entries (1) -> Menu (2) -> Result (3)
//   select amount   Entries (1) -> Menu (2) -> Result (3)
//   input           [Guard (9)] Enable (1) -> Beep (2) -> Request (3) -> RequestAck (4)
//                   -> Receive (5) -> Disable (6)
//   input cleanup   SettleStart (10) -> Settle (11) -> StopListening (7) -> Disable (8)
//                   (on an error or a cancel; Settle only while the request is unanswered)
//
// Menu lines: three entries of 18 characters behind "* " (the selection)
// or two blanks, and the UP, DOWN and SELECT labels in line 4, UP missing on
// the first entry and DOWN on the last.
//
// Encrypted PIN entry on the PIN pad, asked through the reader (DUKPT).
//
//   request user pin entry   Request (1) -> Receive (2)
//   cleanup                  CancelRequest (3) -> CancelAck (4)
//
// The reader answers once the cardholder entered the PIN or pressed
// cancel, so the request has no resends and a long answer limit. The
// cleanup runs only when the entry was cancelled from outside (an operation
// cancel, or the answer limit ran out): the PIN pad would otherwise keep
// asking. An error answer or the cardholder's own cancel ended the entry
// already and sends nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// ------------------------------------------------------------------ passthrough, screen and reader status

enum class Passthrough : uint64_t {
    // Both passthrough machines take their ids from this one enumeration, so the request and
    // receive states of enable and disable stay distinct although each table holds only its own
    // two rows.
    EnableRequest = 1,
    EnableReceive = 2,
    DisableRequest = 3,
    DisableReceive = 4
};
// An id only names a state. Without a jump the rows run in table order, which is why Guard (2)
// comes before Enable (1). Off and OffAfterFailure take shared values because helpers such as
// JD_spectrum_pro_or_off jump to them without knowing which table is running.
enum class Display : uint64_t {
    Enable = 1,
    Guard = 2,
    Start = 5,
    Line = 6,
    LineAck = 7,
    End = 8,
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};
// Off has to stay equal to JD_SP_STATE_OFF: clear_receive writes that shared value to *next, not
// an id of this enumeration.
enum class Clear : uint64_t {
    Enable = 1,
    Guard = 2,
    Request = 3,
    Receive = 4,
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};
enum class Status : uint64_t { Request = 1, Receive = 2 };

using jd::id;

// The tables need the handlers' addresses, so the handlers are declared ahead of them. The bodies
// follow in a later unnamed namespace, which within one source file is the same namespace as this
// one.
int enable_request(void *data, uint64_t *next);
int enable_receive(void *data, uint64_t *next);
int disable_request(void *data, uint64_t *next);
int disable_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kEnable[] = {
    {.id = id(Passthrough::EnableRequest), .descr = "Requesting enable passthrough",
     .fn = enable_request},
    {.id = id(Passthrough::EnableReceive), .descr = "Receiving enable passthrough ack",
     .fn = enable_receive},
};
// clang-format on
// clang-format off
const J_state_row kDisable[] = {
    {.id = id(Passthrough::DisableRequest), .descr = "Requesting disable passthrough",
     .fn = disable_request},
    {.id = id(Passthrough::DisableReceive), .descr = "Receiving disable passthrough ack",
     .fn = disable_receive},
};
// clang-format on

int display_start(void *data, uint64_t *next);
int display_line(void *data, uint64_t *next);
int display_ack(void *data, uint64_t *next);
// The handlers ending in _own belong to the tables that switch passthrough on themselves. They
// call the plain handler and turn its failure into a jump to OffAfterFailure, so they need a table
// that has that row.
int display_ack_own(void *data, uint64_t *next);
int display_end(void *data, uint64_t *next);
// clang-format off
const J_state_row kDisplayOwn[] = {
    {.id = id(Display::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Display::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    {.id = id(Display::Start), .descr = "Start display loop", .fn = display_start},
    {.id = id(Display::Line), .descr = "Request display line", .fn = display_line},
    {.id = id(Display::LineAck), .descr = "Receive display line ack", .fn = display_ack_own},
    {.id = id(Display::End), .descr = "End line display", .fn = display_end},
    {.id = id(Display::Off), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Display::OffAfterFailure), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on
// clang-format off
const J_state_row kDisplayIn[] = {
    {.id = id(Display::Start), .descr = "Start display loop", .fn = display_start},
    {.id = id(Display::Line), .descr = "Request display line", .fn = display_line},
    {.id = id(Display::LineAck), .descr = "Receive display line ack", .fn = display_ack},
    {.id = id(Display::End), .descr = "End line display", .fn = display_end},
};
// clang-format on

int clear_request(void *data, uint64_t *next);
int clear_receive(void *data, uint64_t *next);
int clear_receive_own(void *data, uint64_t *next);
// clang-format off
const J_state_row kClearOwn[] = {
    {.id = id(Clear::Guard), .descr = "Cleanup passthrough", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_passthrough_cleanup},
    {.id = id(Clear::Enable), .descr = "Enable command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough, .post = JD_spectrum_pro_passthrough_enabled},
    {.id = id(Clear::Request), .descr = "Clearing pinpad screen", .fn = clear_request},
    {.id = id(Clear::Receive), .descr = "Receiving screen clear ack", .fn = clear_receive_own},
    {.id = id(Clear::Off), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_switched_off},
    {.id = id(Clear::OffAfterFailure), .descr = "Disable command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough, .post = JD_spectrum_pro_passthrough_failed},
};
// clang-format on
// clang-format off
const J_state_row kClearIn[] = {
    {.id = id(Clear::Request), .descr = "Clearing pinpad screen", .fn = clear_request},
    {.id = id(Clear::Receive), .descr = "Receiving screen clear ack", .fn = clear_receive},
};
// clang-format on

int status_request(void *data, uint64_t *next);
int status_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kStatus[] = {
    {.id = id(Status::Request), .descr = "Requesting card reader/peripheral status",
     .fn = status_request},
    {.id = id(Status::Receive), .descr = "Receiving card reader/peripheral status",
     .fn = status_receive},
};
// clang-format on

// ------------------------------------------------------------------ own passthrough

enum class Cleanup : uint64_t { DisablePassthrough = 1 };

// clang-format off
const J_state_row kPassthroughCleanup[] = {
    {.id = id(Cleanup::DisablePassthrough), .descr = "Cleanup passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

// ------------------------------------------------------------------ function keys and beeper

enum class Listen : uint64_t { Wait = 1, Request = 2 };
enum class Delay : uint64_t { Start = 10, Wait = 11 };
// Receive and Receive2 read the same kind of answer and differ only in where a logs-full code
// leads: the first goes on to the dump, the second to CheckDump. That limits the machine to one
// dump per run.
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
    Off = JD_SP_STATE_OFF,
    OffAfterFailure = JD_SP_STATE_OFF_AFTER_FAILURE
};
// One enumeration serves all the beeper tables. Each table takes its own request state, plus Wait
// or, for the triple beep, TripleWait, so the request ids are not found together in one table.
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

using jd::id;

int listen_request(void *data, uint64_t *next);
// Used by two tables: after a listen request it waits out the 20 ms pause, and after delay_start
// the 150 ms one. Both pauses run on the same delay timer.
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

int stop_request(void *data, uint64_t *next);
int stop_receive(void *data, uint64_t *next);
int dump_request(void *data, uint64_t *next);
int dump_receive(void *data, uint64_t *next);
int stop_request2(void *data, uint64_t *next);
int stop_receive2(void *data, uint64_t *next);
int check_dump(void *data, uint64_t *next);
int stop_wait(void *data, uint64_t *next);
// The rows both stop tables share. Their order matters: a handler that returns J_SM_NEXT without
// setting *next falls through to the following row, as DumpRequest, DumpReceive and Request2 do.
// dump_request and stop_request2 are fixed and not parameters, since neither returns J_SM_ERROR
// and so neither needs a form that switches passthrough off after a failure.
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
// Guard and Enable must stand before the shared rows and the two Off rows after them.
// stop_wait_own jumps to Off by id, so the normal path does not run into OffAfterFailure.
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

int beeper_off(void *data, uint64_t *next);
int beeper_on(void *data, uint64_t *next);
int single_beep(void *data, uint64_t *next);
int triple_beep(void *data, uint64_t *next);
int beep_wait(void *data, uint64_t *next);
int beep_wait_own(void *data, uint64_t *next);
int triple_wait(void *data, uint64_t *next);
int triple_wait_own(void *data, uint64_t *next);
// Guard comes before Enable so that a cancel arriving while the enable request is still unanswered
// already finds the cleanup in place and switches passthrough off.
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
// The rows are neighbours, so Off must not simply fall through: its post hook jumps to an id that
// no row has, which ends the machine. Falling into OffAfterFailure would send the disable request
// a second time and report a failure after a good run.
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
// Triple falls through to TripleWait, and triple_wait jumps back to Triple until the third beep
// was acknowledged. The loop lives in the handler's *next and not in the table.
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

// ------------------------------------------------------------------ confirmation

enum class Confirm : uint64_t {
    // Ids 8 to 11 are the rows of kPromptCleanup, the others those of kConfirm. The cleanup is a
    // machine of its own, so no row of kConfirm falls through into it.
    StartTimer = 1,
    Enable = 2,
    Beep = 3,
    Display = 4,
    Delay = 5,
    Listen = 6,
    WaitKey = 7,
    KeyDelay = 8,
    StopListening = 9,
    ClearScreen = 10,
    Disable = 11,
    Guard = 12,
};

using jd::id;

// clang-format off
const J_state_row kPromptCleanup[] = {
    {.id = id(Confirm::KeyDelay), .descr = "Cleanup button press delay",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Confirm::StopListening), .descr = "Cleanup stop listening",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough},
    {.id = id(Confirm::ClearScreen), .descr = "Cleanup clear screen",
     .sub = JD_spectrum_pro_flow_message_clear_in_passthrough},
    {.id = id(Confirm::Disable), .descr = "Cleanup disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

int start_timer(void *data, uint64_t *next);
// A pre hook runs before the state's sub-machine. It writes the line parameters which the display
// sub-machine then reads; returning false with *status set to J_SM_ERROR keeps an unusable prompt
// from being shown.
bool before_display(void *data, int *status, uint64_t *next);
int wait_key(void *data, uint64_t *next);
// clang-format off
const J_state_row kConfirm[] = {
    {.id = id(Confirm::StartTimer), .descr = "Starting confirmation timer", .fn = start_timer},
    {.id = id(Confirm::Guard), .descr = "Cleanup confirmation", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_flow_prompt_cleanup},
    {.id = id(Confirm::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Confirm::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Confirm::Display), .descr = "Displaying confirmation prompt message",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_display},
    {.id = id(Confirm::Delay), .descr = "Delaying until device ready to start listening",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Confirm::Listen), .descr = "Start listening for function key",
     .sub = JD_spectrum_pro_flow_start_listening_fkey},
    {.id = id(Confirm::WaitKey), .descr = "Waiting for function key press", .fn = wait_key},
};
// clang-format on

// ------------------------------------------------------------------ menus and input

enum class Menu : uint64_t {
    // ListenDelay stands last in the table, behind WaitKey, and is entered only by a jump.
    // menu_wait_key therefore sets *next whenever it returns J_SM_NEXT.
    StartTimer = 1,
    Enable = 2,
    Beep = 3,
    Delay = 4,
    Display = 5,
    Listen = 6,
    WaitKey = 7,
    Guard = 12,
    ListenDelay = 13,
};
enum class Choice : uint64_t { Entries = 1, Menu = 2, Result = 3 };
// Disable ends a normal entry, CleanupDisable a failed or cancelled one. They do the same work but
// sit in different tables, kInput and kInputCleanup.
enum class Input : uint64_t {
    Enable = 1,
    Beep = 2,
    Request = 3,
    RequestAck = 4,
    Receive = 5,
    Disable = 6,
    StopListening = 7,
    CleanupDisable = 8,
    Guard = 9,
    SettleStart = 10,
    Settle = 11,
};

using jd::id;

int menu_start(void *data, uint64_t *next);
bool before_menu(void *data, int *status, uint64_t *next);
int menu_wait_key(void *data, uint64_t *next);
int listen_again(void *data, int sub_status, uint64_t *next);
// clang-format off
const J_state_row kMenu[] = {
    {.id = id(Menu::StartTimer), .descr = "Starting overall menu selection timer",
     .fn = menu_start},
    {.id = id(Menu::Guard), .descr = "Cleanup menu selection", .fn = JD_spectrum_pro_guard,
     .cleanup = JD_spectrum_pro_flow_prompt_cleanup},
    {.id = id(Menu::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Menu::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Menu::Delay), .descr = "Delaying until device ready to display menu",
     .sub = JD_spectrum_pro_flow_fkey_press_delay},
    {.id = id(Menu::Display), .descr = "Displaying menu",
     .sub = JD_spectrum_pro_flow_message_display_in_passthrough, .pre = before_menu},
    {.id = id(Menu::Listen), .descr = "Start listening for function key",
     .sub = JD_spectrum_pro_flow_start_listening_fkey},
    {.id = id(Menu::WaitKey), .descr = "Waiting for function key press", .fn = menu_wait_key},
    {.id = id(Menu::ListenDelay), .descr = "Delaying until device ready to start listening",
     .sub = JD_spectrum_pro_flow_fkey_press_delay, .post = listen_again},
};
// clang-format on

int cardclass_entries(void *data, uint64_t *next);
int cardclass_result(void *data, uint64_t *next);
// clang-format off
const J_state_row kCardclass[] = {
    {.id = id(Choice::Entries), .descr = "create menu entries", .fn = cardclass_entries},
    {.id = id(Choice::Menu), .descr = "display menu and get user selection",
     .sub = JD_spectrum_pro_flow_menu},
    {.id = id(Choice::Result), .descr = "handle user cardclass selection result",
     .fn = cardclass_result},
};
// clang-format on

int amount_entries(void *data, uint64_t *next);
int amount_result(void *data, uint64_t *next);
// clang-format off
const J_state_row kSelectAmount[] = {
    {.id = id(Choice::Entries), .descr = "create menu entries", .fn = amount_entries},
    {.id = id(Choice::Menu), .descr = "display menu and get user selection",
     .sub = JD_spectrum_pro_flow_menu},
    {.id = id(Choice::Result), .descr = "handle user cashback/top selection result",
     .fn = amount_result},
};
// clang-format on

int settle_start(void *data, uint64_t *next);
int settle(void *data, uint64_t *next);
// clang-format off
const J_state_row kInputCleanup[] = {
    {.id = id(Input::SettleStart), .descr = "Cleanup waiting for user input request ack",
     .fn = settle_start},
    {.id = id(Input::Settle), .descr = "Cleanup receiving user input request ack", .fn = settle},
    {.id = id(Input::StopListening), .descr = "Cleanup stop listening",
     .sub = JD_spectrum_pro_flow_stop_listening_in_passthrough},
    {.id = id(Input::CleanupDisable), .descr = "Cleanup disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on
J_state_machine_t *input_cleanup() {
    // The flag makes the cleanup run after an error as well as after a cancel. A successful entry
    // needs no cleanup, since its last row switches passthrough off, and so kInput is made without
    // the on-done flag. Within the cleanup the disable comes last because the stop-listening form
    // used here relies on passthrough still being on.
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kInputCleanup);
}

int input_request(void *data, uint64_t *next);
int input_request_ack(void *data, uint64_t *next);
int input_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kInput[] = {
    {.id = id(Input::Guard), .descr = "Cleanup user input", .fn = JD_spectrum_pro_guard,
     .cleanup = input_cleanup},
    {.id = id(Input::Enable), .descr = "Enable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_enable_passthrough},
    {.id = id(Input::Beep), .descr = "Playing one beep",
     .sub = JD_spectrum_pro_flow_single_beep_in_passthrough},
    {.id = id(Input::Request), .descr = "requesting user input on pinpad", .fn = input_request},
    {.id = id(Input::RequestAck), .descr = "receiving user input request ack",
     .fn = input_request_ack},
    {.id = id(Input::Receive), .descr = "receiving user input from pinpad", .fn = input_receive},
    {.id = id(Input::Disable), .descr = "Disable pinpad command passthrough",
     .sub = JD_spectrum_pro_flow_disable_passthrough},
};
// clang-format on

// ------------------------------------------------------------------ PIN entry

enum class Pin : uint64_t { Request = 1, Receive = 2, CancelRequest = 3, CancelAck = 4 };

using jd::id;

int cancel_request(void *data, uint64_t *next);
int cancel_ack(void *data, uint64_t *next);
// clang-format off
const J_state_row kPinCleanup[] = {
    {.id = id(Pin::CancelRequest), .descr = "Cancelling PIN request (cleanup)",
     .fn = cancel_request},
    {.id = id(Pin::CancelAck), .descr = "Receiving cancel PIN ack (cleanup)", .fn = cancel_ack},
};
// clang-format on
// Made without the on-error flag: it runs on a cancel reset only.
J_state_machine_t *pin_cleanup() {
    return J_state_machine_cleanup_from_table(0, "cleanup", J_SM_FLAG_DEFAULT, kPinCleanup);
}

int pin_request(void *data, uint64_t *next);
int pin_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kPin[] = {
    {.id = id(Pin::Request), .descr = "Requesting pin from user", .fn = pin_request,
     .cleanup = pin_cleanup},
    {.id = id(Pin::Receive), .descr = "Receiving pin from user", .fn = pin_receive},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_enable_passthrough(void) {
    return J_state_machine_from_table(0, "enable_passthrough", J_SM_FLAG_DEFAULT, kEnable);
}

J_state_machine_t *JD_spectrum_pro_flow_disable_passthrough(void) {
    return J_state_machine_from_table(0, "disable_passthrough", J_SM_FLAG_DEFAULT, kDisable);
}

J_state_machine_t *JD_spectrum_pro_flow_reader_status(void) {
    return J_state_machine_from_table(0, "reader_status", J_SM_FLAG_DEFAULT, kStatus);
}

// For callers that have not switched passthrough on: the machine does it and switches it off again
// at the end. Inside a machine that holds passthrough open use the form below, because this one
// would switch it off under that machine.
J_state_machine_t *JD_spectrum_pro_flow_message_display(void) {
    return J_state_machine_from_table(0, "display_message", J_SM_FLAG_DEFAULT, kDisplayOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_message_display_in_passthrough(void) {
    return J_state_machine_from_table(0, "display_message", J_SM_FLAG_DEFAULT, kDisplayIn);
}

J_state_machine_t *JD_spectrum_pro_flow_message_clear(void) {
    return J_state_machine_from_table(0, "clear_display", J_SM_FLAG_DEFAULT, kClearOwn);
}

// Sends the clear command and reads its ACK, leaving passthrough as it is. The prompt cleanup uses
// this form because its own next step is the disable request.
J_state_machine_t *JD_spectrum_pro_flow_message_clear_in_passthrough(void) {
    return J_state_machine_from_table(0, "clear_display", J_SM_FLAG_DEFAULT, kClearIn);
}

// Runs on a cancel only. The self-contained machines need no more than that, as their failures
// already pass through OffAfterFailure.
J_state_machine_t *JD_spectrum_pro_passthrough_cleanup(void) {
    return J_state_machine_cleanup_from_table(0, "cleanup", J_SM_FLAG_DEFAULT, kPassthroughCleanup);
}

// The same cleanup with the on-error flag added. A machine that has an OffAfterFailure row should
// take the plain one, or a failure would send the disable request twice.
J_state_machine_t *JD_spectrum_pro_passthrough_cleanup_on_error(void) {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kPassthroughCleanup);
}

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

// The cleanup form: it does not touch passthrough, and it ends at once when the listening key is
// not set. A cleanup can therefore run it whether or not listening ever began.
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

J_state_machine_t *JD_spectrum_pro_flow_single_beep_in_passthrough(void) {
    return J_state_machine_from_table(0, "request single beep", J_SM_FLAG_DEFAULT, kSingleIn);
}

J_state_machine_t *JD_spectrum_pro_flow_triple_beep(void) {
    return J_state_machine_from_table(0, "request triple beep", J_SM_FLAG_DEFAULT, kTripleOwn);
}

J_state_machine_t *JD_spectrum_pro_flow_triple_beep_in_passthrough(void) {
    return J_state_machine_from_table(0, "request triple beep", J_SM_FLAG_DEFAULT, kTripleIn);
}

// Two flags work together here. The on-done flag on the machine and the on-error flag on its
// cleanup make the cleanup follow a success, a failure and a cancel alike, so kConfirm needs no
// rows of its own for stopping, clearing and disabling.
J_state_machine_t *JD_spectrum_pro_flow_confirm(void) {
    return J_state_machine_from_table(0, "request user confirmation",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kConfirm);
}

J_state_machine_t *JD_spectrum_pro_flow_prompt_cleanup(void) {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kPromptCleanup);
}

// Needs the entry list under JD_SP_KEY_MENU_ENTRIES before it starts, and leaves the chosen index
// under JD_SP_KEY_MENU_SELECTED. The on-done flag has the shared prompt cleanup run after a
// selection too.
J_state_machine_t *JD_spectrum_pro_flow_menu(void) {
    return J_state_machine_from_table(0, "request user confirmation",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kMenu);
}

// Needs no cleanup of its own: Entries and Result only work on parameters and results, and the
// nested menu machine cleans up what it did on the PIN pad.
J_state_machine_t *JD_spectrum_pro_flow_cardclass(void) {
    return J_state_machine_from_table(0, "request user selection from card class menu",
                                      J_SM_FLAG_DEFAULT, kCardclass);
}

J_state_machine_t *JD_spectrum_pro_flow_select_amount(void) {
    return J_state_machine_from_table(0, "request user selection from cashback/tip menu",
                                      J_SM_FLAG_DEFAULT, kSelectAmount);
}

J_state_machine_t *JD_spectrum_pro_flow_input(void) {
    return J_state_machine_from_table(0, "request user input", J_SM_FLAG_DEFAULT, kInput);
}

J_state_machine_t *JD_spectrum_pro_flow_pin(void) {
    return J_state_machine_from_table(0, "request user pin entry", J_SM_FLAG_DEFAULT, kPin);
}

namespace {

// ------------------------------------------------------------------ passthrough, screen and reader status

constexpr int64_t kAnswerMs = 2000;
// Up to three resends at 500 ms intervals are spent by 1500 ms, which fits inside the 2000 ms
// answer limit. Changing one of the three numbers means checking the others.
constexpr uint32_t kResends = 3;
constexpr uint64_t kResendMs = 500;
// Line indexes run from 0 to 3 and are added to JD_SP_KEY_LINE1 to find a line's parameter, so the
// four line keys have to be consecutive.
constexpr size_t kLines = 4;

using jd::dev_of;

// Sends a PIN pad command as it stands (no length field).
void send_raw(JD_dev_t *dev, const std::string &hex) {
    // Unlike send_pinpad this sets no resend limits; display_start and clear_request set them
    // before calling it. Without device data nothing is sent and no answer timer is started.
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    JD_spectrum_pro_sent(dev, nullptr);
    // The owed answer and the timeout timer get the same limit as the wait in pinpad_ack, so
    // sender and receiver agree on how long the ACK may take.
    JD_spectrum_pro_owe_answer(dev, kAnswerMs);
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kAnswerMs);
}

// An ACK answer of the passthrough request with its header, or an error
// recorded; the machine goes on either way.
int passthrough_receive(JD_dev_t *dev, const char *label) {
    // Shared by enable and disable, as both are answered with the header bytes 0x72 and 0x20. The
    // label is the only difference and shows up in error texts.
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    // A key typed on the PIN pad while the request was on its way is no
    // answer to it: it is taken aside (a final one still ends listening)
    // and the real answer waited for.
    while (m && (JD_spectrum_pro_note_button(dev, m) ||
                 JD_spectrum_pro_stale_answer(dev, m, 0x72, 0x20))) {
        // Each message taken from the reader is owned here and has to be destroyed before the
        // pointer takes the next one. The loop ends with a possible answer or with null when
        // nothing more has arrived.
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, kAnswerMs);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    // J_SM_WAIT means this message did not settle the request. The function returns without
    // JD_spectrum_pro_stop_waiting, so the answer limit keeps running for the next message.
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT && !JD_spectrum_pro_consume_header(m, 0x72, 0x20))
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed: unexpected/malformed message header", label);
    // The parser has to live until the header was consumed. Waiting is then ended for an ACK and
    // an error alike, so that the answer limit does not run on into the next state.
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int enable_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // Without a PIN pad there is nothing to switch, and J_SM_DONE ends the machine as a success.
    // Callers can embed it without checking for a PIN pad first.
    if (!d || !d->pinpad_connected)
        return J_SM_DONE;
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Passthrough::EnableReceive),
                                                    "724620", "01", kResends, kResendMs, kAnswerMs);
}

int enable_receive(void *data, uint64_t *) {
    return passthrough_receive(dev_of(data), "enable_passthrough");
}

// Same command as the enable request, with body 00 in place of 01. There is no PIN pad check here,
// so a cleanup sends it whatever pinpad_connected says at that moment.
int disable_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next,
                                                    id(Passthrough::DisableReceive), "724620", "00",
                                                    kResends, kResendMs, kAnswerMs);
}

int disable_receive(void *data, uint64_t *) {
    return passthrough_receive(dev_of(data), "disable_passthrough");
}

int display_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_SP_KEY_LINE_INDEX);
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev)) {
        // Set once for the whole loop, because display_line sends through send_raw, which leaves
        // the resend settings alone.
        JD_messaging_idtech_set_max_resends(d->messenger, kResends);
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    }
    return J_SM_NEXT;
}

// One pass sends one line and then waits for its ACK in LineAck, which jumps back here. Indexes 0
// to 3 each send a line; the fifth pass finds index 4 and goes to End.
int display_line(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t index = dev->params->get_uint(JD_SP_KEY_LINE_INDEX, 0);
    if (index >= kLines) {
        *next = id(Display::End);
        return J_SM_NEXT;
    }
    // A line without a parameter is sent as a single blank, not skipped, so each run sends all
    // four lines. before_display and before_menu rely on this when they fill fewer than four.
    const char *line = dev->params->get_str(JD_SP_KEY_LINE1 + index);
    std::string text = line ? line : " ";
    JD_dev_log(dev, JD_LOG_DEBUG, "displaying line %llu: '%s'",
               static_cast<unsigned long long>(index), text.c_str());
    unsigned char n = static_cast<unsigned char>(index);
    // The command is the fixed lead, the line index as one byte, then the text bytes. Index 2 with
    // the text "12" gives 8A4626, 02 and 3132.
    std::string hex =
        "8A4626" + J_hex_encode(&n, 1) +
        J_hex_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    send_raw(dev, hex);
    // The index moves on when the line is sent, not when it is acknowledged. That is enough
    // because an error in the ACK state leaves the loop, while resends of the same line are the
    // messenger's work.
    dev->params->remove(JD_SP_KEY_LINE_INDEX);
    dev->params->insert_uint(JD_SP_KEY_LINE_INDEX, index + 1);
    *next = id(Display::LineAck);
    return J_SM_NEXT;
}

// A bare ACK (or a NAK) of a PIN pad command.
int pinpad_ack(JD_dev_t *dev, const char *label, uint64_t *next, uint64_t on_ack) {
    // Only an ACK sets *next, and only if the caller named a state. With J_SM_NO_ID the caller
    // chooses the jump itself, as clear_receive does.
    int r = JD_spectrum_pro_receive_pinpad_ack(dev, label, kAnswerMs);
    if (r == J_SM_NEXT && on_ack != J_SM_NO_ID)
        *next = on_ack;
    return r;
}

int display_ack(void *data, uint64_t *next) {
    return pinpad_ack(dev_of(data), "receive_display", next, id(Display::Line));
}

int or_off(int r, uint64_t *next) {
    return JD_spectrum_pro_or_off(r, next);
}

int display_ack_own(void *data, uint64_t *next) {
    // The wrapper changes J_SM_ERROR only, so the jump back to Line that display_ack set after an
    // ACK survives it.
    return or_off(display_ack(data, next), next);
}

int clear_receive_own(void *data, uint64_t *next) {
    return or_off(clear_receive(data, next), next);
}

int display_end(void *data, uint64_t *) {
    // The index is loop state of this display alone and is dropped once the fourth line was
    // acknowledged.
    dev_of(data)->params->remove(JD_SP_KEY_LINE_INDEX);
    return J_SM_NEXT;
}

int clear_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Clearing is a single command with no start state before it, so the resend settings are made
    // here, just before send_raw depends on them.
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev)) {
        JD_messaging_idtech_set_max_resends(d->messenger, kResends);
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    }
    send_raw(dev, "8A4601FF");
    *next = id(Clear::Receive);
    return J_SM_NEXT;
}

int clear_receive(void *data, uint64_t *next) {
    int r = pinpad_ack(dev_of(data), "clear_display", next, J_SM_NO_ID);
    if (r == J_SM_NEXT)
        *next = JD_SP_STATE_OFF;  // the in-passthrough form has no such state: it ends
    return r;
}

int status_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Status::Receive), "764625",
                                                 "");
}

int status_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Key-press reports in front of the answer are taken and logged.
    J_parser_t *m = nullptr;
    // The loop leaves with the first message that is neither a key report nor a late answer to
    // something else. The header bytes 0x76 and 0x25 passed here are the first and last byte of
    // the request 764625, and tell a late answer from the right one.
    while ((m = JD_spectrum_pro_next_answer(dev, "reader_status", kAnswerMs))) {
        if (!JD_spectrum_pro_note_button(dev, m) &&
            !JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x25))
            break;
        J_parser_destroy(m);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "reader_status", d ? d->messenger : nullptr);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    const char *why = nullptr;
    if (r == J_SM_NEXT && !JD_spectrum_pro_parse_reader_status(dev, m, &why))
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "reader_status failed: %s", why);
    // The status is read from the parser before it is destroyed, and the wait ends whether the
    // reader sent an ACK or an error.
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

// ------------------------------------------------------------------ function keys and beeper

constexpr int64_t kListenPauseMs = 20;
// The time the PIN pad is given after a key press before it gets the next command. delay_start
// applies it only when listening has ended.
constexpr int64_t kKeyPressMs = 150;
constexpr int64_t kBeeperPauseMs = 20;
constexpr int64_t kSingleBeepMs = 200;
constexpr int64_t kTripleBeepMs = 120;
constexpr uint64_t kTripleBeeps = 3;
// Error codes that stop_answer accepts as an answer and does not fail on. 0x1800 is then handled
// like an ACK, while 0x0100 leads to the log dump.
const uint16_t kStopTolerated[] = {0x1800, 0x0100};
constexpr uint16_t kLogsFull = 0x0100;

using jd::dev_of;

// The key has three meanings: absent is not listening, true is listening, and false is an input
// request that was sent but not yet acknowledged. This function treats absent and false alike;
// awaiting_ack is the one that tells them apart.
bool listening(JD_dev_t *dev) {
    return dev->params->get_bool(JD_SP_KEY_LISTENING, false);
}

// Without device data or a delay timer nothing is started, and delay_running then reports false.
// The pauses are skipped in that case and the machine does not hang.
void start_delay(JD_dev_t *dev, int64_t ms) {
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
        if (d->delay_timer)
            J_event_timer_start(d->delay_timer, ms);
}

bool delay_running(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // A timer that has run out, was stopped or does not exist counts as not running, so the wait
    // ends in all these cases.
    return d && d->delay_timer && J_event_timer_get_status(d->delay_timer) == J_TIMER_RUNNING;
}

// A PIN pad command as it stands, with the usual resends and answer limit.
void send_pinpad(JD_dev_t *dev, const std::string &hex, uint32_t resends, int64_t timeout_ms) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    // The resend count stays in the messenger until the next change, so it is set on each call.
    // With zero resends the interval has no meaning and is left as it was.
    JD_messaging_idtech_set_max_resends(d->messenger, resends);
    if (resends)
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    // The listening requests (0x75) are answered with a header of their own.
    JD_spectrum_pro_sent(dev, hex.compare(0, 2, "75") == 0 ? hex.substr(0, 6).c_str() : nullptr);
    JD_spectrum_pro_owe_answer(dev, timeout_ms);
    // A limit of zero, as listen_request passes, starts no timeout timer: the answer to a listen
    // request is a key press, which comes when the cardholder chooses.
    if (timeout_ms > 0 && dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, timeout_ms);
}

int listen_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Sent without resends and without an answer limit. In place of waiting for an ACK, the
    // machine pauses for 20 ms, and what arrives later is sorted by JD_spectrum_pro_take_keys.
    send_pinpad(dev, "75460B", 0, 0);
    start_delay(dev, kListenPauseMs);
    dev->params->remove(JD_SP_KEY_LISTENING);
    // Set as soon as the request went out, without waiting for proof that it arrived. A cancel
    // right after this point then still makes the cleanup send a stop request.
    dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    return J_SM_NEXT;
}

int wait_delay(void *data, uint64_t *) {
    // Polled: the state stays on J_SM_WAIT while the timer runs and moves on at the first call
    // after it ended.
    return delay_running(dev_of(data)) ? J_SM_WAIT : J_SM_NEXT;
}

int delay_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // After a final key report the listening key is gone, and the PIN pad gets 150 ms to finish.
    // While it is still listening, as after a cancel or a time-out, no pause is started and the
    // stop request can follow sooner.
    if (!listening(dev))
        start_delay(dev, kKeyPressMs);
    return J_SM_NEXT;
}

int stop_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // J_SM_DONE ends the whole stop machine, not just this state, so none of the receive and dump
    // rows run when there is nothing to stop.
    if (!listening(dev))
        return J_SM_DONE;
    send_pinpad(dev, "754609", kResends, kAnswerMs);
    return J_SM_NEXT;
}

int stop_request2(void *data, uint64_t *next) {
    // The same request again after the dump. The listening key is still set at this point, because
    // stop_answer leaves it alone on a logs-full code, so the request is really sent.
    return stop_request(data, next);
}

// A stop answer: the tolerated logs-full NAK goes on to the dump; any other
// answer ends listening and waits out the pause.
int stop_answer(void *data, uint64_t *next, uint64_t on_logs_full) {
    JD_dev_t *dev = dev_of(data);
    uint16_t code = 0;
    // Header bytes 0x75 and 0x09 match the request 754609. J_SM_NO_ID leaves the choice of the
    // next state to the code below, which needs the returned code to make it.
    int r = JD_spectrum_pro_receive_response_ignore_body(
        dev, next, J_SM_NO_ID, 0x75, 0x09, "receive stop listening ack", kStopTolerated, 2, &code);
    // Only an ACK or one of the tolerated codes gets past this line. Still waiting and any other
    // error are handed back, and the listening key stays set.
    if (r != J_SM_NEXT)
        return r;
    if (code == kLogsFull) {
        JD_dev_log(dev, JD_LOG_WARN,
                   "Pinpad logs full, dumping logs to allow normal pinpad operation.");
        *next = on_logs_full;
        return J_SM_NEXT;
    }
    // Reached for an ACK, where code is not 0x0100, and for the tolerated 0x1800. Removing the key
    // first means that a stop request run later in a cleanup finds nothing to do.
    dev->params->remove(JD_SP_KEY_LISTENING);
    start_delay(dev, kListenPauseMs);
    *next = id(Stop::Wait);
    return J_SM_NEXT;
}

int stop_receive(void *data, uint64_t *next) {
    return stop_answer(data, next, id(Stop::DumpRequest));
}

int stop_receive2(void *data, uint64_t *next) {
    // A second logs-full answer goes to CheckDump and not back to DumpRequest; otherwise a PIN pad
    // that keeps reporting full logs would be dumped in an endless loop.
    return stop_answer(data, next, id(Stop::CheckDump));
}

int dump_request(void *data, uint64_t *) {
    send_pinpad(dev_of(data), "78520151", kResends, kAnswerMs);
    return J_SM_NEXT;
}

int dump_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The dump is not parsed. After the ACK byte the rest goes to the log in hex, and J_SM_NEXT
    // without a jump falls through to the second stop request.
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "receive dump logs", kAnswerMs);
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "receive dump logs", d ? d->messenger : nullptr);
    if (r == J_SM_NEXT)
        JD_dev_log(dev, JD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s",
                   J_hex_encode(J_parser_data(m), J_parser_len(m)).c_str());
    // The log call above reads straight from the parser's data, so the parser is destroyed only
    // after it.
    J_parser_destroy(m);
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int check_dump(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // stop_answer removes the key on each accepted answer except logs full. If the key is still
    // set here, the second stop request was refused for the same reason as the first, and the dump
    // did not help.
    if (listening(dev)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Dump logs call succeeded, but pinpad still reports logs full");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int stop_wait(void *data, uint64_t *next) {
    // The 20 ms pause was started by stop_answer. This state only waits for its end before the
    // machine finishes or switches passthrough off.
    int r = wait_delay(data, next);
    if (r == J_SM_NEXT)
        *next = JD_SP_STATE_OFF;  // the in-passthrough form has no such state: it ends
    return r;
}

// Not listening: nothing to stop, but passthrough goes off again.
int stop_request_own(void *data, uint64_t *next) {
    // The handler has no failure to redirect. The one result that needs changing is J_SM_DONE,
    // which would end the machine while the passthrough it switched on is still active.
    int r = stop_request(data, next);
    if (r != J_SM_DONE)
        return r;
    *next = JD_SP_STATE_OFF;
    return J_SM_NEXT;
}

int stop_receive_own(void *data, uint64_t *next) {
    // Two layers work here: stop_receive picks the next state for an accepted answer, and the
    // wrapper replaces only an error with the jump to OffAfterFailure.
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
int stop_wait_own(void *data, uint64_t *next) {
    // Needs no redirect, since stop_wait returns only J_SM_WAIT or J_SM_NEXT. Its jump to
    // JD_SP_STATE_OFF finds the Off row in this table.
    return stop_wait(data, next);
}

// Beeper commands: none without a PIN pad (no error).
int beep_request(JD_dev_t *dev, const std::string &hex, int64_t pause_ms, uint64_t *next,
                 uint64_t wait_id) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // Ending here is fine for the self-contained tables too: enable_request makes the same check
    // and sends nothing without a PIN pad, so no passthrough is left to switch off.
    if (!d || !d->pinpad_connected)
        return J_SM_DONE;
    send_pinpad(dev, hex, kResends, kAnswerMs);
    // The pause and the 2000 ms answer limit start together. The pauses passed in are 20, 120 and
    // 200 ms, so ample time is left to read the ACK after them.
    start_delay(dev, pause_ms);
    *next = wait_id;
    return J_SM_NEXT;
}

int beeper_off(void *data, uint64_t *next) {
    // The last byte is the switch: 00 turns the beeper off, and beeper_on sends the same command
    // with 01.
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
    // Only 16 bits fit in the four characters, so larger values wrap: 65736 becomes 200. For 300
    // (0x012C) the low byte goes first, giving the text "2C01", which is sent as 32433031.
    uint64_t ms = dev->params->get_uint(JD_SP_KEY_BEEP_MS) & 0xFFFF;
    // Four hexadecimal characters and the terminating zero. The encoding below takes only the four
    // characters.
    char text[5];
    snprintf(text, sizeof text, "%02X%02X", unsigned(ms & 0xFF), unsigned(ms >> 8));
    return J_hex_encode(reinterpret_cast<const unsigned char *>(text), 4);
}

int single_beep(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // The length characters are appended to the fixed part, so with no length parameter the
    // command ends in 43383030. The pause after sending is 200 ms, the same as that default
    // length.
    return beep_request(dev,
                        "754601024130304"
                        "6" +
                            beep_length(dev),
                        kSingleBeepMs, next, id(Beep::Wait));
}

int triple_beep(void *data, uint64_t *next) {
    // The same fixed part as the single beep, followed by 36343030. That is the text "6400", the
    // form beep_length uses for 100 ms, and the 120 ms pause outlasts it.
    return beep_request(dev_of(data), "754601024130304636343030", kTripleBeepMs, next,
                        id(Beep::TripleWait));
}

// After the pause, the ACK of the beeper command.
int beep_answer(JD_dev_t *dev) {
    // The answer is not looked at until the pause is over, even if it arrived earlier. This keeps
    // the next command from being sent while the beep should still be sounding.
    if (delay_running(dev))
        return J_SM_WAIT;
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, "receiving ack", kAnswerMs);
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, "receiving ack", d ? d->messenger : nullptr);
    // Only the ACK or error byte matters here, so the parser can go before the result is checked.
    // The wait ends unless the message settled nothing.
    J_parser_destroy(m);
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
    // An ACK keeps the jump to Off that beep_wait made; a failure goes to OffAfterFailure, so both
    // ways switch passthrough off.
    return JD_spectrum_pro_or_off(beep_wait(data, next), next);
}

int triple_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r = beep_answer(dev);
    if (r != J_SM_NEXT)
        return r;
    // Counts the beeps acknowledged so far, with a missing key meaning none. The first beep stores
    // 1 and the second stores 2, each going back to Triple; the third makes 3, leaves the key
    // removed and ends the loop.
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

// ------------------------------------------------------------------ confirmation

constexpr int64_t kConfirmMs = 600000;
constexpr size_t kWidth = 20;

using jd::dev_of;

int start_timer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // This state stands before Guard, so a refusal here comes before the cleanup is in place and
    // sends nothing to the reader.
    if (!d || !d->pinpad_connected) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "can't request user confirmation, no pinpad connected");
        return J_SM_ERROR;
    }
    // wait_key treats an overall timer that is not running as expired, so it has to be started
    // before the first wait.
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kConfirmMs);
    return J_SM_NEXT;
}

bool before_display(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *prompt = dev->params->get_str(JD_SP_KEY_CONFIRM_PROMPT);
    std::vector<std::string> lines;
    // At most three lines of 20 characters, because the fourth line is kept for the key labels. An
    // empty result covers both an empty prompt and one that does not fit.
    J_str_wrap(prompt ? prompt : "", 3, kWidth, false, false, &lines);
    if (lines.empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                          prompt ? prompt : "");
        *status = J_SM_ERROR;
        return false;
    }
    const char *yes = JD_msg_to_string_dev(dev, JD_MSG_YES);
    const char *no = JD_msg_to_string_dev(dev, JD_MSG_NO);
    std::string left = std::string("F1-") + (yes ? yes : "");
    std::string right = std::string(no ? no : "") + "-F3";
    // The extra 1 reserves at least one blank between the labels. It also keeps the subtraction
    // below, which works on unsigned sizes, from wrapping around.
    if (left.size() + right.size() + 1 > kWidth) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
        *status = J_SM_ERROR;
        return false;
    }
    // All four are removed first, or a short prompt would show the remaining lines of an earlier,
    // longer one.
    for (size_t i = 0; i < 4; ++i) dev->params->remove(JD_SP_KEY_LINE1 + i);
    for (size_t i = 0; i < lines.size(); ++i)
        dev->params->insert_str(JD_SP_KEY_LINE1 + i, lines[i].c_str());
    // The labels are pushed to the two edges. If the texts were "Yes" and "No", "F1-Yes" takes 6
    // and "No-F3" takes 5 characters, leaving 9 blanks to fill the 20.
    std::string keys = left + std::string(kWidth - left.size() - right.size(), ' ') + right;
    dev->params->insert_str(JD_SP_KEY_LINE1 + 3, keys.c_str());
    return true;
}

int wait_key(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool stopped_listening = false;
    // J_SM_DONE and J_SM_ERROR end the reading of keys at once. Zero tells
    // JD_spectrum_pro_take_keys that the key means nothing here, and it then logs it.
    auto on_key = [&](int b, const char *name) -> int {
        switch (b) {
            case JD_SP_BUTTON_F1:
            case JD_SP_BUTTON_ENTER:
                JD_spectrum_pro_key_answered(dev, name, "yes");
                J_kvs_set(dev->kvs, "confirmed", "yes");
                return J_SM_DONE;
            case JD_SP_BUTTON_F3:
                JD_spectrum_pro_key_answered(dev, name, "no");
                J_kvs_set(dev->kvs, "confirmed", "no");
                return J_SM_DONE;
            // Here CLEAR cancels just as CANCEL does. In the menu the same key only moves the
            // selection back to the first entry.
            case JD_SP_BUTTON_CANCEL:
            case JD_SP_BUTTON_CLEAR:
                JD_spectrum_pro_key_answered(dev, name, "cancel");
                JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
                return J_SM_ERROR;
            default:
                return 0;
        }
    };
    int end = JD_spectrum_pro_take_keys(dev, &stopped_listening, on_key);
    // This has to come before the time-out check: an answering key has stopped the overall timer,
    // and JD_spectrum_pro_prompt_timed_out would take the stopped timer for an expired one.
    if (end)
        return end;
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    // The prompt is still on the screen, so the jump goes to Delay and not to Display. After 150
    // ms the PIN pad is asked to listen again, while the overall timer runs on.
    if (stopped_listening) {
        *next = id(Confirm::Delay);
        return J_SM_NEXT;
    }
    return J_SM_WAIT;
}

// ------------------------------------------------------------------ menus and input

constexpr int64_t kMenuMs = 150000;
constexpr int64_t kCardclassMenuMs = 20000;
constexpr int64_t kInputMs = 150000;
// The PIN pad has four lines and the last holds the key labels, which leaves three for entries.
constexpr size_t kShownEntries = 3;
// Together with the two characters of the selection mark this fills the 20 characters of a line.
constexpr size_t kEntryWidth = 18;
// Field widths of line 4 and how the labels sit in them.
constexpr size_t kUpWidth = 6, kDownWidth = 5, kSelectWidth = 7;
constexpr unsigned kEntryMode = J_JUSTIFY_LEFT | J_JUSTIFY_TRIM;      // 6
constexpr unsigned kUpMode = J_JUSTIFY_CENTRE;                        // 3
constexpr unsigned kDownMode = J_JUSTIFY_RIGHT | J_JUSTIFY_KEEP_END;  // 9
constexpr unsigned kSelectMode = J_JUSTIFY_LEFT;                      // 2

using jd::dev_of;

using Entries = std::vector<std::string>;

void set_uint(JD_dev_t *dev, uint64_t key, uint64_t v) {
    // Removed before it is inserted, the way the other parameters here are rewritten, so that the
    // key holds just the new value.
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}

// ------------------------------------------------------------------ menu

int menu_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "can't request user menu selection, no pinpad connected");
        return J_SM_ERROR;
    }
    // Zero or a missing key means the default of 150 seconds. cardclass_entries uses this
    // parameter to give its menu 20 seconds.
    uint64_t ms = dev->params->get_uint(JD_SP_KEY_MENU_TIMEOUT, 0);
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, ms ? int64_t(ms) : kMenuMs);
    // Both are set back because an earlier menu may have left its selection and scroll position,
    // which could lie outside the new list.
    set_uint(dev, JD_SP_KEY_MENU_SELECTED, 0);
    set_uint(dev, JD_SP_KEY_MENU_FIRST, 0);
    return J_SM_NEXT;
}

bool menu_refused(JD_dev_t *dev, int *status, const char *text) {
    // Always returns false so that before_menu can return it directly, which stops the state
    // before the display sub-machine starts.
    JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "%s", text);
    *status = J_SM_ERROR;
    return false;
}

std::string label(JD_dev_t *dev, uint64_t msg, bool shown, size_t width, unsigned mode) {
    // A label that does not apply is replaced by blanks of the same width, so the other labels
    // stay in their columns above their keys.
    const char *text = shown ? JD_msg_to_string_dev(dev, msg) : nullptr;
    return J_str_justify(text ? text : "", width, mode);
}

// The menu screen into keys 30 to 33.
bool before_menu(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const Entries *entries = JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES);
    if (!entries || entries->empty())
        return menu_refused(dev, status, "List of menu entries empty / not found");
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        set_uint(dev, JD_SP_KEY_MENU_SELECTED, 0);
    if (!dev->params->has(JD_SP_KEY_MENU_FIRST))
        set_uint(dev, JD_SP_KEY_MENU_FIRST, 0);
    uint64_t selected = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    uint64_t first = dev->params->get_uint(JD_SP_KEY_MENU_FIRST);
    // Both indexes are checked against the current list before use. The first index has to be
    // inside the list as well, or the loop below would fill no line at all.
    if (selected >= entries->size())
        return menu_refused(dev, status, "Selected index is not in current list of menu entries");
    if (first >= entries->size())
        return menu_refused(dev, status,
                            "Display start index is not in current list of menu entries");
    for (size_t i = 0; i < 4; ++i) dev->params->remove(JD_SP_KEY_LINE1 + i);
    // Stops after three lines or at the end of the list. With five entries, first 2 and selected
    // 3, it shows entries 2, 3 and 4 and puts the mark on the middle line.
    for (size_t i = 0; i < kShownEntries && first + i < entries->size(); ++i) {
        size_t at = first + i;
        std::string line =
            (at == selected ? "* " : "  ") + J_str_justify((*entries)[at], kEntryWidth, kEntryMode);
        dev->params->insert_str(JD_SP_KEY_LINE1 + i, line.c_str());
    }
    // The widths 6, 5 and 7 and the two blanks between them add up to the 20 characters of the
    // line. Changing one width means adjusting another.
    std::string keys =
        label(dev, JD_MSG_UP, selected != 0, kUpWidth, kUpMode) + " " +
        label(dev, JD_MSG_DOWN, selected + 1 < entries->size(), kDownWidth, kDownMode) + " " +
        label(dev, JD_MSG_SELECT, true, kSelectWidth, kSelectMode);
    dev->params->insert_str(JD_SP_KEY_LINE1 + 3, keys.c_str());
    return true;
}

bool menu_keys_missing(JD_dev_t *dev) {
    const char *missing = nullptr;
    // menu_wait_key uses the list pointer without a check of its own, so this test has to come
    // first on each poll.
    if (!JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES))
        missing = "list of menu entries missing";
    else if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        missing = "selected index missing";
    else if (!dev->params->has(JD_SP_KEY_MENU_FIRST))
        missing = "start display index missing";
    if (missing)
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", missing);
    return missing != nullptr;
}

int menu_wait_key(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (menu_keys_missing(dev))
        return J_SM_ERROR;
    size_t count = JD_spectrum_pro_get_list<std::string>(dev, JD_SP_KEY_MENU_ENTRIES)->size();
    // The selection at the start of the pass is kept, since comparing with it afterwards decides
    // between a redraw and merely listening again.
    uint64_t before = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    uint64_t selected = before;
    bool stopped_listening = false;
    // Keys that move the selection return J_SM_WAIT, which makes JD_spectrum_pro_take_keys go on
    // to the next message. Several presses read in one pass therefore add up in the local
    // variable.
    auto on_key = [&](int b, const char *name) -> int {
        switch (b) {
            case JD_SP_BUTTON_F1:
                if (selected > 0) {
                    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"UP\")", name);
                    --selected;
                }
                return J_SM_WAIT;
            case JD_SP_BUTTON_F2:
                // The selection stops at both ends and does not wrap around. With a count of 3,
                // DOWN works at 0 and 1 and changes nothing at 2.
                if (selected + 1 < count) {
                    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"DOWN\")", name);
                    ++selected;
                }
                return J_SM_WAIT;
            case JD_SP_BUTTON_CLEAR:
                JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"RESET\")", name);
                selected = 0;
                return J_SM_WAIT;
            case JD_SP_BUTTON_F3:
            case JD_SP_BUTTON_ENTER:
                JD_spectrum_pro_key_answered(dev, name, "SELECT");
                return J_SM_DONE;
            case JD_SP_BUTTON_CANCEL:
                JD_spectrum_pro_key_answered(dev, name, "CANCEL");
                JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
                return J_SM_ERROR;
            default:
                return 0;
        }
    };
    int end = JD_spectrum_pro_take_keys(dev, &stopped_listening, on_key);
    // Stored before any return. If a move and SELECT arrive in the same pass, the result state of
    // the calling machine must see the moved index.
    set_uint(dev, JD_SP_KEY_MENU_SELECTED, selected);
    if (end)
        return end;
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    if (!stopped_listening)
        return J_SM_WAIT;
    if (selected == before) {
        // A key that moved nothing (UP on the first entry, DOWN on the last,
        // the PIN pad's own timeout): the screen stands, only listen again.
        *next = id(Menu::ListenDelay);
        return J_SM_NEXT;
    }
    // The window moves only as far as needed. With first 0, DOWN to entry 3 gives first 1 and
    // shows 1 to 3; a CLEAR then selects 0, which lies before the window, and first becomes 0
    // again.
    uint64_t first = dev->params->get_uint(JD_SP_KEY_MENU_FIRST);
    if (selected < first)
        first = selected;
    else if (selected >= first + kShownEntries)
        first = selected - (kShownEntries - 1);
    set_uint(dev, JD_SP_KEY_MENU_FIRST, first);
    *next = id(Menu::Delay);
    return J_SM_NEXT;
}

// The post hook of ListenDelay. Its row is the last in the table, so the jump back to Listen has
// to be made here; a delay that did not end done fails the menu.
int listen_again(void *, int sub_status, uint64_t *next) {
    if (sub_status != J_SM_DONE)
        return J_SM_ERROR;
    *next = id(Menu::Listen);
    return J_SM_NEXT;
}

// ------------------------------------------------------------------ card class

struct ClassRow {
    unsigned bit;
    uint64_t msg;
};
// The row order is the order in which the classes appear in the menu.
const ClassRow kClasses[] = {
    {JD_CARDCLASS_CREDIT, JD_MSG_CREDIT},  {JD_CARDCLASS_DEBIT, JD_MSG_DEBIT},
    {JD_CARDCLASS_EBTCB, JD_MSG_EBT_CASH}, {JD_CARDCLASS_EBTFS, JD_MSG_EBT_FOOD},
    {JD_CARDCLASS_GIFT, JD_MSG_GIFT},
};
// Must name the same classes as the table above. A bit listed only here would pass the mask in
// cardclass_entries and could be stored as the chosen class without having a text.
constexpr unsigned kKnownClasses = JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB |
                                   JD_CARDCLASS_EBTFS | JD_CARDCLASS_GIFT;
// Classes that need an encrypted PIN.
constexpr unsigned kPinClasses = JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB | JD_CARDCLASS_EBTFS;

// Gives an empty text both for an unknown bit and for a message without a translation. Callers
// need no null check, and cardclass_entries uses the empty text to leave the entry out.
const char *class_name(JD_dev_t *dev, unsigned bit) {
    for (const ClassRow &c : kClasses)
        if (c.bit == bit) {
            const char *name = JD_msg_to_string_dev(dev, c.msg);
            return name ? name : "";
        }
    return "";
}

void cardclass_chosen(JD_dev_t *dev, unsigned bit) {
    JD_dev_log(dev, JD_LOG_INFO, "selected cardclass: %s", class_name(dev, bit));
    // The result is the class bit itself in decimal, not its place in the menu, so it does not
    // depend on which classes were offered.
    J_kvs_set(dev->kvs, "cardclass", std::to_string(bit).c_str());
}

int cardclass_entries(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Written before the Menu state, because menu_start reads it when it starts the overall timer.
    set_uint(dev, JD_SP_KEY_MENU_TIMEOUT, kCardclassMenuMs);
    // Bits that name no class would give a menu entry without a text.
    unsigned bits = unsigned(dev->params->get_uint(JD_SP_KEY_CARD_CLASSES, 0)) & kKnownClasses;
    if (bits == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No card classes specified");
        return J_SM_ERROR;
    }
    // Without encrypted PIN entry the PIN classes cannot be completed and are dropped. If only
    // such classes were asked for, credit is used in their place, so bits is not zero after this.
    if (!JD_spectrum_pro_supports_enc_pin(dev)) {
        bits &= ~kPinClasses;
        if (bits == 0)
            bits = JD_CARDCLASS_CREDIT;
    }
    // True when exactly one bit is set, given that bits is not zero: 4 & 3 is 0, while 5 & 4 is 4.
    // A single class needs no question, and J_SM_DONE ends the machine before the menu.
    if ((bits & (bits - 1)) == 0) {
        cardclass_chosen(dev, bits);
        return J_SM_DONE;
    }
    Entries names;
    // Runs in step with names: position i in both lists is the same class. The menu returns only a
    // position, and cardclass_result looks it up in this list.
    std::vector<unsigned> classes;
    for (const ClassRow &c : kClasses) {
        const char *name = class_name(dev, c.bit);
        if (!(bits & c.bit) || !*name)
            continue;
        JD_dev_log(dev, JD_LOG_DEBUG, "Adding cardclass menu entry '%s'", name);
        names.emplace_back(name);
        classes.push_back(c.bit);
    }
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_MENU_ENTRIES, std::move(names));
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_CLASS_ENTRIES, std::move(classes));
    return J_SM_NEXT;
}

int choice_failed(JD_dev_t *dev, const char *text) {
    JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", text);
    return J_SM_ERROR;
}

int cardclass_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        return choice_failed(dev, "final menu index selection missing");
    const std::vector<unsigned> *classes =
        JD_spectrum_pro_get_list<unsigned>(dev, JD_SP_KEY_CLASS_ENTRIES);
    if (!classes)
        return choice_failed(dev, "menu cardclass entry list missing");
    uint64_t at = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    // The selection and the list are separate parameters, so the index is checked against the list
    // it is about to be used on.
    if (at >= classes->size())
        return choice_failed(dev, "selected index out of bounds (menu entry list corrupted?)");
    unsigned bit = (*classes)[at];
    // Accepts only a single bit no higher than the gift card's. This relies on JD_CARDCLASS_GIFT
    // being the highest class bit, so a new class above it means changing this limit.
    if (bit == 0 || bit > JD_CARDCLASS_GIFT || (bit & (bit - 1)) != 0)
        return choice_failed(dev, "invalid cardclass selected (menu entry list corrupted?)");
    cardclass_chosen(dev, bit);
    return J_SM_DONE;
}

// ------------------------------------------------------------------ tip or cashback

int amount_entries(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const std::vector<uint64_t> *amounts =
        JD_spectrum_pro_get_list<uint64_t>(dev, JD_SP_KEY_SELECT_AMOUNTS);
    if (!dev->params->has(JD_SP_KEY_SELECT_TYPE)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No amount selection type specified");
        return J_SM_ERROR;
    }
    if (!amounts || amounts->empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No amount list specified");
        return J_SM_ERROR;
    }
    // The type decides what the numbers mean: percentages for a tip and whole dollars for
    // cashback. Anything else is refused before a menu is built.
    uint64_t type = dev->params->get_uint(JD_SP_KEY_SELECT_TYPE);
    if (type != JD_SELECT_AMOUNT_TIP && type != JD_SELECT_AMOUNT_CASHBACK) {
        JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                          "Invalid amount selection type (only cashback or tip allowed)");
        return J_SM_ERROR;
    }
    Entries entries;
    // One entry per amount in the same order, so the selected position can be used on the amounts
    // list directly. The value 20 becomes "TIP: 20 %" or "CASHBACK: $20"; the cashback lead takes
    // 11 of the 18 characters and leaves room for seven digits.
    for (uint64_t a : *amounts)
        entries.push_back(type == JD_SELECT_AMOUNT_TIP ? "TIP: " + std::to_string(a) + " %"
                                                       : "CASHBACK: $" + std::to_string(a));
    JD_spectrum_pro_put_list(dev, JD_SP_KEY_MENU_ENTRIES, std::move(entries));
    return J_SM_NEXT;
}

int amount_result(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_SP_KEY_MENU_SELECTED))
        return choice_failed(dev, "final menu index selection missing");
    const std::vector<uint64_t> *amounts =
        JD_spectrum_pro_get_list<uint64_t>(dev, JD_SP_KEY_SELECT_AMOUNTS);
    if (!amounts)
        return choice_failed(dev, "amounts list missing");
    uint64_t at = dev->params->get_uint(JD_SP_KEY_MENU_SELECTED);
    if (at >= amounts->size())
        return choice_failed(dev, "selected index out of bounds (amounts list corrupted?)");
    uint64_t chosen = (*amounts)[at];
    // A tip is stored under another key than cashback and stays a plain percentage: 20 gives
    // percent "20".
    if (dev->params->get_uint(JD_SP_KEY_SELECT_TYPE) == JD_SELECT_AMOUNT_TIP) {
        J_kvs_set(dev->kvs, "percent", std::to_string(chosen).c_str());
        return J_SM_DONE;
    }
    // The menu offers whole dollars; every caller reads `amount` in
    // hundredths, as the other PIN pads answer it. Written as text so that
    // no offered amount can overflow on the way.
    std::string cents = chosen == 0 ? "0" : std::to_string(chosen) + "00";
    // An entry of 20 dollars is stored as "2000". Zero is stored as "0" and not as "000".
    J_kvs_set(dev->kvs, "amount", cents.c_str());
    return J_SM_DONE;
}

// ------------------------------------------------------------------ input

struct InputRow {
    // The number of the prompt, used both for its log text and for looking up its encrypted form.
    size_t prompt;
    // The most and fewest digits accepted, in the order they are sent. The ZIP code row takes 5 to
    // 9, the phone number 1 to 10 and the invoice number 1 to 16.
    unsigned most, fewest;
};
// By input type 1 (phone number), 2 (invoice number), 3 (ZIP code).
const InputRow kInputs[] = {{1, 0x0A, 0x01}, {0, 0x10, 0x01}, {6, 0x09, 0x05}};

int input_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    if (!dev->params->has(JD_SP_KEY_INPUT_TYPE)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type missing.");
        return J_SM_ERROR;
    }
    uint64_t type = dev->params->get_uint(JD_SP_KEY_INPUT_TYPE);
    if (type == JD_INPUTTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
        return J_SM_ERROR;
    }
    // Together with the check for NONE this leaves the types 1 to 3, so type - 1 is an index from
    // 0 to 2 into kInputs. A new type needs a row there and a higher limit here.
    if (type > JD_INPUTTYPE_ZIP) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Input type not supported.");
        return J_SM_ERROR;
    }
    const InputRow &row = kInputs[type - 1];
    JD_dev_log(dev, JD_LOG_INFO, "Requesting user input on pinpad: %s",
               JD_spectrum_pro_prompt_to_string(row.prompt));
    // The prompt goes to the PIN pad in an encrypted form looked up by number and language, so a
    // text with no such form cannot be asked and the input fails here.
    const char *blob = JD_spectrum_pro_prompt_to_enchex(row.prompt, dev->current_language);
    if (!blob || !*blob) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "Couldn't get encrypted version of prompt message");
        return J_SM_ERROR;
    }
    unsigned char limits[2] = {static_cast<unsigned char>(row.most),
                               static_cast<unsigned char>(row.fewest)};
    // The fixed lead, the two limits and the encrypted prompt. For the ZIP code the limits are
    // encoded as 0905.
    std::string hex = "75462200" + J_hex_encode(limits, 2) + blob;
    JD_messaging_idtech_set_max_resends(d->messenger, kResends);
    JD_messaging_idtech_set_resend_interval_ms(d->messenger, kResendMs);
    JD_messaging_idtech_send_message_hex(d->messenger, hex.c_str());
    JD_spectrum_pro_sent(dev, nullptr);
    JD_spectrum_pro_owe_answer(dev, kAnswerMs);
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, kAnswerMs);
    // Two limits run side by side: 2 seconds for the ACK of the request, and 150 seconds for the
    // cardholder, counted from here and checked in input_receive.
    if (d->overall_timer)
        J_event_timer_start(d->overall_timer, kInputMs);
    // Asked, not yet acknowledged: see the cleanup.
    dev->params->remove(JD_SP_KEY_LISTENING);
    // False is a value of its own here and not the same as a missing key: it makes the cleanup
    // wait for the late ACK.
    dev->params->insert_bool(JD_SP_KEY_LISTENING, false);
    return J_SM_NEXT;
}

int input_request_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_spectrum_pro_receive_pinpad_ack(dev, "receiving user input request ack", kAnswerMs);
    if (r == J_SM_NEXT) {
        // The PIN pad now waits for keys: a cancel must stop it listening.
        if (d)
            JD_messaging_idtech_set_max_resends(d->messenger, 0);
        dev->params->remove(JD_SP_KEY_LISTENING);
        // From here on stop_request finds the key set and sends its command, and settle_start has
        // no ACK left to wait for.
        dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    }
    return r;
}

// A cancel while the input request is unanswered: the PIN pad starts the
// entry anyway, and its late ACK would be read as the answer to what the
// cleanup sends next. The cleanup takes it first (for a while), so that it
// also knows to stop the PIN pad listening.
bool awaiting_ack(JD_dev_t *dev) {
    return dev->params->has(JD_SP_KEY_LISTENING) &&
           !dev->params->get_bool(JD_SP_KEY_LISTENING, false);
}

int settle_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // Waiting makes sense only for a request that was sent and not acknowledged. If the entry was
    // never requested, is already running or has ended, the cleanup goes straight to stop
    // listening.
    if (!d || !d->delay_timer || !awaiting_ack(dev)) {
        *next = id(Input::StopListening);
        return J_SM_NEXT;
    }
    // The delay timer limits the wait to the 2 seconds an ACK may take, so a PIN pad that stays
    // silent cannot hold up the cleanup.
    J_event_timer_start(d->delay_timer, kAnswerMs);
    return J_SM_NEXT;
}

int settle(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Not checked for null, because settle_start only lets the machine get here with device data
    // and a delay timer.
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // Drops whatever else has arrived, such as key reports, until the one-byte ACK is found.
    // Longer messages that begin with an ACK do not count.
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        bool ack = J_parser_len(m) == 1 && J_parser_peek(m, 0) == 0x06;
        J_parser_destroy(m);
        if (ack) {
            dev->params->remove(JD_SP_KEY_LISTENING);
            dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
            // The rest of the wait is no longer needed, and a timer left running would be seen by
            // the next delay_running check.
            J_event_timer_stop(d->delay_timer);
            return J_SM_NEXT;
        }
    }
    // When the time is up without an ACK the key stays false. stop_request then sends nothing, and
    // the cleanup goes on to switch passthrough off.
    return J_event_timer_get_status(d->delay_timer) == J_TIMER_RUNNING ? J_SM_WAIT : J_SM_NEXT;
}

int input_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const char *label = "receiving user input";
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        // The message is only peeked at, so it stays whole for the ACK check and the digits below
        // if it is no key report.
        int b = JD_spectrum_pro_button_from_peek(m);
        if (b == JD_SP_BUTTON_HEADER) {
            JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            J_parser_destroy(m);
            continue;
        }
        if (b != JD_SP_BUTTON_NONE) {
            JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                       JD_spectrum_pro_button_to_string(b));
            J_parser_destroy(m);
            continue;
        }
        // The entry's answer carries the digits: a bare ACK is a second
        // copy of the request's, and another reader request's answer is late.
        bool bare_ack = J_parser_len(m) == 1 && J_parser_peek(m, 0) == JD_NGA_ACK;
        if (bare_ack || JD_spectrum_pro_stale_answer(dev, m, 0, 0, true)) {
            J_parser_destroy(m);
            continue;
        }
        int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
        if (r == J_SM_WAIT) {
            J_parser_destroy(m);
            continue;
        }
        if (r == J_SM_NEXT) {
            // The PIN pad took the entry and listens no more.
            dev->params->remove(JD_SP_KEY_LISTENING);
            // The digits are returned in allocated memory that has to be freed here once they were
            // stored. With or without digits the state goes on to Disable, which switches
            // passthrough off.
            if (char *digits = JD_nga_parser_read_numeric(m)) {
                J_kvs_set(dev->kvs, "input", digits);
                free(digits);
            } else {
                JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "error parsing user input response");
            }
        }
        J_parser_destroy(m);
        // Reached for an accepted entry and for an error answer; both end the cardholder's time.
        if (d && d->overall_timer)
            J_event_timer_stop(d->overall_timer);
        return r;
    }
    // Checked only when no message is left, so an entry that has already arrived is used even if
    // the time ran out meanwhile.
    if (JD_spectrum_pro_prompt_timed_out(dev))
        return J_SM_ERROR;
    return J_SM_WAIT;
}

// ------------------------------------------------------------------ PIN entry

constexpr int64_t kPinMs = 150000;
// The two constants below are the first and last byte of this command. They are used to recognise
// the answer and have to change along with it.
constexpr const char *kPinCommand = "7646AE";
constexpr unsigned kPinCommandByte = 0x76, kPinSub = 0xAE;
// Fixed lead, then the length-prefixed 150 and 20 the reader expects.
constexpr const char *kPinFixed =
    "0101"
    "0200"
    "9600"
    "0200"
    "1400";
constexpr unsigned char kModeCancelled = 0, kModeEntered = 1;

using jd::dev_of;

int pin_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const char *lang = JD_lang_to_string(dev->current_language);
    std::string code = lang && *lang ? lang : "EN";
    // The language code is the last field, behind its length 0200, which is 2 with the low byte
    // first. The code therefore has to be two characters long: "EN" adds the bytes 45 and 4E.
    std::string body =
        std::string(kPinFixed) + "0200" +
        J_hex_encode(reinterpret_cast<const unsigned char *>(code.data()), code.size());
    // The two zeros switch resends off. Asking again while the cardholder is typing would not
    // help, and the 150 seconds limit the wait instead.
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Pin::Receive), kPinCommand,
                                                    body.c_str(), 0, 0, kPinMs);
}

// fmt must contain exactly one %s, which takes the label. The return value lets callers record the
// error and leave in one statement.
int failed(JD_dev_t *dev, const char *fmt, const char *label) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, fmt, label);
    return J_SM_ERROR;
}

// After the ACK: header, a length, the mode byte and for an entered PIN the
// key serial number and the PIN block.
int read_answer(JD_dev_t *dev, J_parser_t *m, const char *label) {
    uint32_t len = 0;
    if (!JD_spectrum_pro_consume_header(m, kPinCommandByte, kPinSub) || !JD_nga_read_len(m, &len))
        return failed(dev, "%s failed: unexpected/malformed response message header", label);
    // The mode byte is read by position, so there has to be one left before the peek.
    if (J_parser_len(m) < 1)
        return failed(dev, "%s failed: no mode byte", label);
    unsigned char mode = static_cast<unsigned char>(J_parser_peek(m, 0));
    J_parser_consume(m, 1);
    // The cardholder's own cancel is recorded as a cancel and not as a device error, but still
    // ends the machine as failed. The PIN cleanup was made without the on-error flag, so no cancel
    // request follows.
    if (mode == kModeCancelled) {
        JD_dev_set_result(dev, JD_RESULT_CANCEL, "Cancelled");
        return J_SM_ERROR;
    }
    if (mode != kModeEntered)
        return failed(dev, "%s failed: invalid mode byte", label);
    std::string ksn;
    if (!JD_spectrum_pro_parse_field(m, &ksn) || ksn.empty())
        return failed(dev, "%s failed: KSN missing", label);
    // Both the raw block and its hex text are kept in J_wiped. Copying either into an ordinary
    // string on the way would lose that protection.
    J_wiped<std::string> block;
    if (!JD_spectrum_pro_parse_field(m, &block.v) || block.v.empty())
        return failed(dev, "%s failed: PIN block missing", label);
    J_wiped<std::string> block_hex{
        J_hex_encode(reinterpret_cast<const unsigned char *>(block.v.data()), block.v.size())};
    // Stored only after both fields were read, so a damaged answer does not leave a key serial
    // number without its PIN block. Under DUKPT the receiver needs the serial number to find the
    // key for the block.
    J_kvs_set(
        dev->kvs, "ksn",
        J_hex_encode(reinterpret_cast<const unsigned char *>(ksn.data()), ksn.size()).c_str());
    J_kvs_set(dev->kvs, "pin", block_hex.v.c_str());
    return J_SM_DONE;
}

int pin_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const char *label = "receive pin response";
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, kPinMs);
    // A late answer to an earlier request is dropped, and the search goes on within the same call
    // until a fitting message turns up or none is left.
    while (m && JD_spectrum_pro_stale_answer(dev, m, kPinCommandByte, kPinSub)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, kPinMs);
    }
    if (!m)
        return J_SM_WAIT;
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    // Only an ACK is followed by fields to read. For an error answer r is already the final result
    // and goes through the same clean end below.
    if (r == J_SM_NEXT)
        r = read_answer(dev, m, label);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int cancel_request(void *data, uint64_t *next) {
    // The same command as the request, with the single byte 00 as its body in place of the long
    // one; its ACK carries the same header bytes.
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Pin::CancelAck),
                                                 kPinCommand, "00");
}

int cancel_ack(void *data, uint64_t *next) {
    uint16_t code = 0;
    // No error codes are tolerated, and J_SM_NO_ID names no jump: this is the last row, so an ACK
    // ends the cleanup.
    return JD_spectrum_pro_receive_response_ignore_body(
        dev_of(data), next, J_SM_NO_ID, kPinCommandByte, kPinSub, "receive pin cancel ack", nullptr,
        0, &code);
}

}  // namespace

int JD_spectrum_pro_receive_pinpad_ack(JD_dev_t *dev, const char *label, int64_t timeout_ms) {
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, timeout_ms);
    // A bare ACK has no header to compare, so zeros are passed in place of the command bytes, with
    // the last argument set to true. Messages that belong to other requests are dropped before the
    // rest is taken as the ACK.
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0, 0, true)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, timeout_ms);
    }
    if (!m)
        return J_SM_WAIT;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    J_parser_destroy(m);
    if (r != J_SM_WAIT)
        JD_spectrum_pro_stop_waiting(dev);
    return r;
}

// Hands out the next message that is not screen output, or null when nothing more has arrived; it
// does not block. The caller owns the returned parser and has to destroy it.
J_parser_t *JD_spectrum_pro_next_answer(JD_dev_t *dev, const char *label, int64_t timeout_ms) {
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        std::vector<uint64_t> tags;
        std::vector<std::string> lines;
        int kind = JD_spectrum_pro_check_for_output_message(m, dev, label, &tags, &lines);
        if (kind == JD_SP_NOT_OUTPUT_MESSAGE) {
            // A real answer settles what JD_spectrum_pro_owe_answer noted. A key report does not,
            // since the answer to the command is then still to come.
            if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
                d && JD_spectrum_pro_button_from_peek(m) == JD_SP_BUTTON_NONE)
                d->owed.owed = false;
            return m;
        }
        J_parser_destroy(m);
        // Output messages show that the reader is still at work, so the answer limit starts again.
        // A malformed one does not extend it, and neither does a caller without a limit.
        if (kind != JD_SP_BAD_OUTPUT_MESSAGE && timeout_ms > 0 && dev->timeout_timer)
            J_event_timer_start(dev->timeout_timer, timeout_ms);
    }
    return nullptr;
}

int JD_spectrum_pro_guard(void *, uint64_t *) {
    // The state has no work of its own. Its row exists to carry a cleanup, and the machine moves
    // straight on to the row after it.
    return J_SM_NEXT;
}

int JD_spectrum_pro_or_off(int status, uint64_t *next) {
    // Use this only in tables that have the OffAfterFailure row. Elsewhere the jump would find no
    // state, which ends a machine as done, and the failure would be lost.
    if (status != J_SM_ERROR)
        return status;
    *next = JD_SP_STATE_OFF_AFTER_FAILURE;
    return J_SM_NEXT;
}

int JD_spectrum_pro_passthrough_enabled(void *, int sub_status, uint64_t *next) {
    // A failed enable is also answered with a disable, because the PIN pad may have switched
    // although its answer was bad or lost. Any other result of the sub-machine counts as success.
    return JD_spectrum_pro_or_off(sub_status == J_SM_ERROR ? J_SM_ERROR : J_SM_NEXT, next);
}

int JD_spectrum_pro_passthrough_switched_off(void *, int sub_status, uint64_t *next) {
    *next = J_SM_NO_ID - 1;  // no such state: the machine ends done
    // The work before this state succeeded, but a disable that failed still makes the whole
    // machine fail.
    return sub_status == J_SM_ERROR ? J_SM_ERROR : J_SM_NEXT;
}

int JD_spectrum_pro_passthrough_failed(void *, int, uint64_t *) {
    // Ignores how the disable went: the machine got here because of an earlier failure, and that
    // is what it has to report.
    return J_SM_ERROR;
}

// To be called only for a key that ends the prompt. It stops the overall timer, and any later
// time-out check would read that as expired.
void JD_spectrum_pro_key_answered(JD_dev_t *dev, const char *key_name, const char *what) {
    JD_dev_log(dev, JD_LOG_INFO, "Received %s press (\"%s\")", key_name, what);
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev))
        if (d->overall_timer)
            J_event_timer_stop(d->overall_timer);
}

bool JD_spectrum_pro_prompt_timed_out(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    // Anything but a running timer counts as timed out, including a missing one. The prompt must
    // therefore start the timer first and look at its keys before calling this.
    if (d && d->overall_timer && J_event_timer_get_status(d->overall_timer) == J_TIMER_RUNNING)
        return false;
    JD_dev_log(dev, JD_LOG_INFO, "TIME OUT!");
    JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "timeout");
    return true;
}

int JD_spectrum_pro_take_keys(JD_dev_t *dev, bool *stopped_listening,
                              const std::function<int(int type, const char *name)> &on_key) {
    // The PIN pad stops listening after a final report; whatever follows it
    // in the same pass came after that too.
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        // The key is read out before the parser goes, so the rest of the loop works on the number
        // alone and each message is freed on every path.
        int b = JD_spectrum_pro_button_from_peek(m);
        J_parser_destroy(m);
        // Reads the caller's flag as well as setting it, so the caller has to start it as false.
        // Once set it stays set for the rest of the pass.
        if (JD_spectrum_pro_button_is_final(b) || *stopped_listening) {
            dev->params->remove(JD_SP_KEY_LISTENING);
            *stopped_listening = true;
        }
        const char *name = JD_spectrum_pro_button_to_string(b);
        int r = on_key(b, name);
        // Returns at once and leaves later messages unread, so keys pressed after the deciding one
        // cannot change the answer.
        if (r == J_SM_DONE || r == J_SM_ERROR)
            return r;
        if (r == J_SM_WAIT)
            continue;
        // Only messages for which the handler returned neither an ending nor J_SM_WAIT get here.
        // They are just logged, since the listening state was already updated above.
        switch (b) {
            case JD_SP_BUTTON_NONE:
                JD_dev_log(dev, JD_LOG_WARN,
                           "Unexpected message received while waiting for button press");
                break;
            case JD_SP_BUTTON_HEADER:
                JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
                break;
            case JD_SP_BUTTON_TIMEOUT:
                JD_dev_log(dev, JD_LOG_DEBUG,
                           "Button press timeout received, restarting fkey listening.");
                break;
            default:
                JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")", name);
                break;
        }
    }
    // All waiting messages were read and none ended the prompt. Callers test for non-zero, then
    // check the time and whether listening has stopped.
    return 0;
}
