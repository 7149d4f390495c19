// RBA machines that bring a terminal into a known state and take it out
// again: the three opens (normal, a terminal that dialled in to the IP
// server, after a reboot), the resets every other flow borrows, the
// heartbeat, the reboot, the close, the swap check, the reset cleanup that
// follows configuration writes, and the languages (default and current,
// variables 409 and 410) every open and a card's own choice set.
//
// The first open of a device object configures the terminal (settings,
// forms, MSD file); later opens only reset it, check it is the same
// terminal, set the languages and clear the pole display.
#include "jdevices/jd_strings.h"
#include "rba/rba_flows.h"

namespace {

using jd::id;

// clang-format off
// --- open --------------------------------------------------------------------------------

// Step 8 was taken out of this flow; the ids stay as the terminal service
// and the logs know them.
enum class Open : uint64_t {
    Reset = 1,
    DeviceInfo = 2,
    RemoveCard = 3,
    CheckSwapped = 4,
    Language = 5,
    ClearPole = 6,
    FormsNeeded = 7,
    Settings = 9,
    Forms = 10,
    MsdConfig = 11,
};

// These declarations let the tables below name functions that are defined after the factories,
// where the unnamed namespace is opened again. A definition whose signature drifts from its
// declaration becomes a separate overload, and the table is left pointing at a function with no
// body.
bool info_pre(void *data, int *, uint64_t *);
int info_post(void *data, int sub, uint64_t *);
bool removal_pre(void *data, int *, uint64_t *);
bool swap_pre(void *data, int *, uint64_t *);
int forms_needed(void *data, uint64_t *);
// setup_done splits this table. A first open runs DeviceInfo and skips CheckSwapped; a later one
// does the reverse and ends at FormsNeeded, before the settings and uploads. FormsNeeded sets the
// flag, so it must stay behind CheckSwapped: moved ahead of it, a first open would also run the
// swap check.
const J_state_row kOpen[] = {
    {.id = id(Open::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset_open},
    {.id = id(Open::DeviceInfo), .descr = "Getting device information",
     .sub = JD_rba_flow_device_info, .pre = info_pre, .post = info_post},
    {.id = id(Open::RemoveCard), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card_check, .pre = removal_pre},
    {.id = id(Open::CheckSwapped), .descr = "Checking if device was swapped",
     .sub = JD_rba_flow_check_swapped, .pre = swap_pre},
    {.id = id(Open::Language), .descr = "Setting language", .sub = JD_rba_flow_set_lang},
    {.id = id(Open::ClearPole), .descr = "Clearing pole display",
     .sub = JD_rba_flow_clear_pole},
    {.id = id(Open::FormsNeeded), .descr = "Checking if the device needs forms uploaded",
     .fn = forms_needed},
    {.id = id(Open::Settings), .descr = "Configuring device settings",
     .sub = JD_rba_flow_settings},
    {.id = id(Open::Forms), .descr = "Uploading forms", .sub = JD_rba_flow_upload_forms},
    {.id = id(Open::MsdConfig), .descr = "Uploading MSD contactless configuration",
     .sub = JD_rba_flow_upload_msd_config},
};

enum class OpenIpclient : uint64_t { Reset = 1, DeviceInfo = 2 };

int ipclient_info_post(void *data, int sub, uint64_t *);
// The terminal is reset and identified, and its serial number is copied to the device's values; no
// language, setting or form is sent here.
const J_state_row kOpenIpclient[] = {
    {.id = id(OpenIpclient::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset_open},
    {.id = id(OpenIpclient::DeviceInfo), .descr = "Getting device information",
     .sub = JD_rba_flow_device_info, .post = ipclient_info_post},
};

enum class OpenReboot : uint64_t {
    Status = 1,
    StatusWait = 2,
    DeviceInfo = 3,
    Language = 4,
    Reset = 5,
};

int status_send(void *data, uint64_t *);
int status_wait(void *data, uint64_t *);
// The status request goes first, under its own 1000 ms limit, before the longer steps start. The
// closing reset is the plain one, which sends 00.0000 without asking for the status, unlike the
// reset of the normal open.
const J_state_row kOpenReboot[] = {
    {.id = id(OpenReboot::Status), .descr = "Sending status request", .fn = status_send},
    {.id = id(OpenReboot::StatusWait), .descr = "Waiting for status response", .fn = status_wait},
    {.id = id(OpenReboot::DeviceInfo), .descr = "Getting device information",
     .sub = JD_rba_flow_device_info},
    {.id = id(OpenReboot::Language), .descr = "Setting language", .sub = JD_rba_flow_set_lang},
    {.id = id(OpenReboot::Reset), .descr = "reset", .sub = JD_rba_flow_reset},
};

// --- resets ------------------------------------------------------------------------------

enum class ResetOpen : uint64_t {
    Ack = 1,
    Status = 2,
    StatusWait = 3,
    StatusProcess = 4,
    Reset = 5,
    ResetWait = 6,
    ResetProcess = 7,
    SendAck = 8,
    Outstanding = 9,
};

int ro_ack(void *data, uint64_t *);
int ro_status(void *data, uint64_t *next);
int ro_status_wait(void *data, uint64_t *next);
int ro_status_process(void *data, uint64_t *next);
int ro_reset(void *data, uint64_t *);
int ro_reset_wait(void *data, uint64_t *);
int ro_reset_process(void *data, uint64_t *next);
int ro_outstanding(void *data, uint64_t *next);
// An idle newer terminal takes Ack, Status, StatusWait, StatusProcess and is done without a reset.
// An older one jumps from Status to Reset, then ResetWait and ResetProcess. A stray message during
// the reset leads through SendAck and Outstanding back to Reset, so that part is a loop.
const J_state_row kResetOpen[] = {
    {.id = id(ResetOpen::Ack), .descr = "Sending request", .fn = ro_ack},
    {.id = id(ResetOpen::Status), .descr = "Sending request", .fn = ro_status},
    {.id = id(ResetOpen::StatusWait), .descr = "Waiting for reset response", .fn = ro_status_wait},
    {.id = id(ResetOpen::StatusProcess), .descr = "Processing response", .fn = ro_status_process},
    {.id = id(ResetOpen::Reset), .descr = "Sending request", .fn = ro_reset},
    {.id = id(ResetOpen::ResetWait), .descr = "Waiting for reset response", .fn = ro_reset_wait},
    {.id = id(ResetOpen::ResetProcess), .descr = "Processing response", .fn = ro_reset_process},
    {.id = id(ResetOpen::SendAck), .descr = "Sending ACK", .fn = ro_ack},
    {.id = id(ResetOpen::Outstanding), .descr = "Waiting for outstanding response",
     .fn = ro_outstanding},
};

// The ids start at 2, so Send and Answer carry the same numbers here as in ResetForce, where 1 is
// the extra clearing step.
enum class Reset : uint64_t { Send = 2, Answer = 3 };

int reset_send(void *data, uint64_t *);
int reset_process(void *data, uint64_t *);
const J_state_row kReset[] = {
    {.id = id(Reset::Send), .descr = "Sending request", .fn = reset_send},
    {.id = id(Reset::Answer), .descr = "Processing response", .fn = reset_process},
};

enum class ResetForce : uint64_t { ClearLink = 1, Send = 2, Answer = 3 };

int clear_link(void *data, uint64_t *);
// Clearing comes before the send because reset_process also takes a card status message as the end
// of the reset: one still queued from earlier would otherwise end this reset before its own answer
// came.
const J_state_row kResetForce[] = {
    {.id = id(ResetForce::ClearLink), .descr = "Clearing pending messages", .fn = clear_link},
    {.id = id(ResetForce::Send), .descr = "Sending request", .fn = reset_send},
    {.id = id(ResetForce::Answer), .descr = "Processing response", .fn = reset_process},
};

enum class ResetAlways : uint64_t { Reset = 2 };

// The same plain reset as in kResetCleanup, without the step that stops the timer of the state
// that was left. The id equals ResetCleanup::Reset.
const J_state_row kResetAlways[] = {
    {.id = id(ResetAlways::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset},
};

// The reset cleanups run however the machine ends: canceled, with error
// (they are made to run on an error end), and done where the machine runs
// its cleanups then. A terminal left in a signature form, or with its
// configuration half written, must restart its application whatever went
// wrong; every case wants the reset, so the first state only stops the
// response timer of the state that was left.
enum class ResetCleanup : uint64_t { StopTimer = 1, Reset = 2 };

int cleanup_stop_timer(void *data, uint64_t *);
const J_state_row kResetCleanup[] = {
    {.id = id(ResetCleanup::StopTimer), .descr = "Checking if state operation is ncessary",
     .fn = cleanup_stop_timer},
    {.id = id(ResetCleanup::Reset), .descr = "Reset Cleanup", .sub = JD_rba_flow_reset},
};

// --- heartbeat, reboot, close, swap check ------------------------------------------------

enum class Heartbeat : uint64_t { Send = 1, Answer = 2 };

// Whatever status code comes back counts as a sign of life, since status_wait does not look at the
// content.
const J_state_row kHeartbeat[] = {
    {.id = id(Heartbeat::Send), .descr = "Sending status", .fn = status_send},
    {.id = id(Heartbeat::Answer), .descr = "Waiting for status response", .fn = status_wait},
};

enum class Reboot : uint64_t { Display = 1, Delay = 2, Send = 3, Answer = 4 };

bool reboot_text_pre(void *data, int *, uint64_t *);
int always_next(void *, int, uint64_t *);
int reboot_delay(void *data, uint64_t *);
int reboot_send(void *data, uint64_t *);
// always_next on the Display row keeps a failed message from stopping the reboot: the text is a
// courtesy, the 97. is the purpose.
const J_state_row kReboot[] = {
    {.id = id(Reboot::Display), .descr = "Display message", .sub = JD_rba_flow_display_string,
     .pre = reboot_text_pre, .post = always_next},
    {.id = id(Reboot::Delay), .descr = "Delay", .fn = reboot_delay},
    {.id = id(Reboot::Send), .descr = "Sending reboot", .fn = reboot_send},
    {.id = id(Reboot::Answer), .descr = "Waiting for reset response", .fn = rba::ack_state},
};

enum class Close : uint64_t { ClearPole = 1, RemoveCard = 2, Reset = 3 };

// The forced reset comes last, so messages left from clearing the pole display and from the card
// removal are dropped before 00.0000 is sent.
const J_state_row kClose[] = {
    {.id = id(Close::ClearPole), .descr = "Clearing pole display",
     .sub = JD_rba_flow_clear_pole},
    {.id = id(Close::RemoveCard), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card},
    {.id = id(Close::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset_force},
};

enum class CheckSwapped : uint64_t { Send = 1, Answer = 2, DeviceInfo = 3, Report = 4 };

int swap_send(void *data, uint64_t *);
int swap_process(void *data, uint64_t *next);
int swap_report(void *data, uint64_t *);
// A matching serial number ends the machine at Answer. DeviceInfo and Report run for a different
// or an unreadable one, and Report ends in error, so an open that gets there does not go on to the
// language step.
const J_state_row kCheckSwapped[] = {
    {.id = id(CheckSwapped::Send), .descr = "Checking serial number", .fn = swap_send},
    {.id = id(CheckSwapped::Answer), .descr = "Processing response", .fn = swap_process},
    {.id = id(CheckSwapped::DeviceInfo), .descr = "Getting device info",
     .sub = JD_rba_flow_device_info},
    {.id = id(CheckSwapped::Report), .descr = "Processing response", .fn = swap_report},
};

// --- language ----------------------------------------------------------------------------

enum class SetLang : uint64_t {
    DefAsk = 1,
    DefCheck = 2,
    DefSet = 3,
    DefWait = 4,
    CurAsk = 5,
    CurCheck = 6,
    CurSet = 7,
    CurWait = 8,
};

int def_ask(void *data, uint64_t *);
int def_check(void *data, uint64_t *next);
int def_set(void *data, uint64_t *);
int cur_ask(void *data, uint64_t *);
int cur_check(void *data, uint64_t *);
int cur_set(void *data, uint64_t *);
int ack_wait_done(void *data, uint64_t *);
// A variable is written only when its reading does not match. With the default language right and
// the current one to become French, the path is DefAsk, DefCheck, CurAsk, CurCheck, CurSet,
// CurWait; with both right it is two reads and no write.
const J_state_row kSetLang[] = {
    {.id = id(SetLang::DefAsk), .descr = "Checking default language", .fn = def_ask},
    {.id = id(SetLang::DefCheck), .descr = "Processing response", .fn = def_check},
    {.id = id(SetLang::DefSet), .descr = "Setting default language", .fn = def_set},
    {.id = id(SetLang::DefWait), .descr = "Waiting response", .fn = rba::ack_state},
    {.id = id(SetLang::CurAsk), .descr = "Checking current language", .fn = cur_ask},
    {.id = id(SetLang::CurCheck), .descr = "Processing response", .fn = cur_check},
    {.id = id(SetLang::CurSet), .descr = "Setting current language", .fn = cur_set},
    {.id = id(SetLang::CurWait), .descr = "Waiting response", .fn = ack_wait_done},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_rba_flow_open(void) {
    return J_state_machine_from_table(0, "Device open", J_SM_FLAG_DEFAULT, kOpen);
}

J_state_machine_t *JD_rba_flow_open_ipclient(void) {
    return J_state_machine_from_table(0, "Device open - IP Client", J_SM_FLAG_DEFAULT,
                                      kOpenIpclient);
}

J_state_machine_t *JD_rba_flow_open_reboot(void) {
    return J_state_machine_from_table(0, "Device open - reboot", J_SM_FLAG_DEFAULT, kOpenReboot);
}

J_state_machine_t *JD_rba_flow_reset_open(void) {
    return J_state_machine_from_table(0, "Reset - open", J_SM_FLAG_DEFAULT, kResetOpen);
}

J_state_machine_t *JD_rba_flow_reset(void) {
    return J_state_machine_from_table(0, "Reset", J_SM_FLAG_DEFAULT, kReset);
}

J_state_machine_t *JD_rba_flow_reset_force(void) {
    return J_state_machine_from_table(0, "Reset - force", J_SM_FLAG_DEFAULT, kResetForce);
}

J_state_machine_t *JD_rba_cleanup_reset_always(void) {
    return J_state_machine_cleanup_from_table(
        0, "Reset", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kResetAlways);
}

J_state_machine_t *JD_rba_cleanup_reset(void) {
    return J_state_machine_cleanup_from_table(
        0, "Reset", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kResetCleanup);
}

J_state_machine_t *JD_rba_flow_heartbeat(void) {
    return J_state_machine_from_table(0, "Heartbeat", J_SM_FLAG_DEFAULT, kHeartbeat);
}

J_state_machine_t *JD_rba_flow_reboot(void) {
    return J_state_machine_from_table(0, "Reboot", J_SM_FLAG_DEFAULT, kReboot);
}

J_state_machine_t *JD_rba_flow_close(void) {
    return J_state_machine_from_table(0, "Closing", J_SM_FLAG_DEFAULT, kClose);
}

J_state_machine_t *JD_rba_flow_check_swapped(void) {
    return J_state_machine_from_table(0, "Checking for device swapped", J_SM_FLAG_DEFAULT,
                                      kCheckSwapped);
}

J_state_machine_t *JD_rba_flow_set_lang(void) {
    return J_state_machine_from_table(0, "Set language", J_SM_FLAG_DEFAULT, kSetLang);
}

namespace {

using jd::go;
using rba::dev_of;
using rba::kResponseMs;
using rba::rd_of;

// Also the limit for the acknowledgement of the reboot message.
constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kResetAckedMs = 500;  // an acknowledged reset's answer may never come
constexpr int64_t kOutstandingMs = 200;
constexpr int64_t kRebootDisplayMs = 2000;
constexpr int64_t kEmvContactMs = 90000;
constexpr uint32_t kStatusFirstVersion = 210000;  // terminals that answer "11." at open
// Compared with <=, so version 139999 is only identified and 140000 is the first to be set up.
constexpr uint32_t kIdentifyOnlyVersion = 139999;
constexpr unsigned kVarDefaultLang = 409, kVarCurrentLang = 410;

// --- open steps --------------------------------------------------------------------------

bool info_pre(void *data, int *, uint64_t *) {
    return !rd_of(data)->setup_done;
}

// A terminal too old to run anything is only identified.
int info_post(void *data, int sub, uint64_t *) {
    // J_SM_DONE from this hook ends the whole open as a success, before the language and the
    // forms, while J_SM_NEXT goes on to the card removal. A sub-machine that did not finish hands
    // its own code on unchanged.
    if (sub == J_SM_DONE)
        return rd_of(data)->version <= kIdentifyOnlyVersion ? J_SM_DONE : J_SM_NEXT;
    return sub;
}

// A terminal from version 210000 on waits for card removal only when the reset key is set, which
// ro_reset does right before it sends 00.0000. One that reported itself idle gets no reset from
// that flow and so does not set the key.
bool removal_pre(void *data, int *, uint64_t *) {
    return rd_of(data)->version < kStatusFirstVersion ||
           dev_of(data)->params->get_bool(JD_RBA_KEY_RESET_SENT);
}

// Before a first open has run there is no known serial number to compare with.
bool swap_pre(void *data, int *, uint64_t *) {
    return rd_of(data)->setup_done;
}

int forms_needed(void *data, uint64_t *) {
    JD_rba_data_t *rd = rd_of(data);
    // J_SM_DONE ends the open here, so Settings, Forms and MsdConfig are never reached for a
    // terminal that is already set up.
    if (rd->setup_done)
        return J_SM_DONE;
    rd->setup_done = true;
    return J_SM_NEXT;
}

// The IP server files the terminal by the serial number it reports.
int ipclient_info_post(void *data, int sub, uint64_t *) {
    // An unfinished sub-machine passes its code on before the serial number is read, so stale
    // information is not filed under this terminal.
    if (sub != J_SM_DONE)
        return sub;
    JD_dev_t *dev = dev_of(data);
    rba::kvs_set(dev, "serialnum", J_kvs_get(rd_of(data)->info, "serialnum"));
    return J_SM_NEXT;
}

// Shared by the heartbeat and the open after a reboot. status_wait sets no limit of its own and
// relies on the timer armed here.
int status_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "11.", kHeartbeatMs);
}

int status_wait(void *data, uint64_t *) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_STATUS));
    return m ? J_SM_NEXT : J_SM_WAIT;
}

// --- reset-open --------------------------------------------------------------------------

int ro_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    JD_messaging_fan_write_ack_nak(dev, 1);
    return J_SM_NEXT;
}

// Older terminals (and one not yet identified) are reset at once; newer ones
// are asked first, and an idle one is left alone.
int ro_status(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (rd_of(data)->version < kStatusFirstVersion) {
        return go(next, ResetOpen::Reset);
    }
    // Sent without arming the timer: ro_status_wait limits this answer with JD_op_delay, so that
    // silence leads to a reset and not to an error.
    JD_rba_send(dev, "11.");
    return J_SM_NEXT;
}

int ro_status_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_op_delay(dev, kResponseMs))
        return J_SM_WAIT;
    // The delay ended early, which is taken as something having come in; StatusProcess then looks
    // at what it is.
    if (dev->delay_interrupted)
        return J_SM_NEXT;
    // The terminal stayed silent for the whole limit. The delay is cleared so that the next wait
    // counts from zero, and late messages are dropped so that ro_reset_process does not meet them.
    JD_op_delay_reset(dev);
    JD_messaging_clear_pending_messages(dev);
    return go(next, ResetOpen::Reset);
}

int ro_status_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_rba_get_message(dev, &id, nullptr));
    // With nothing to read the flow returns to the wait; the delay is reset further down, once a
    // message has been taken.
    if (!m) {
        return go(next, ResetOpen::StatusWait);
    }
    JD_op_delay_reset(dev);
    if (id != JD_RBA_MSG_STATUS) {
        JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
        return go(next, ResetOpen::StatusWait);
    }
    unsigned status = 0;
    // Codes 0, 15 and 99 end the flow without a reset. Another code, say 10, or an answer that
    // does not parse goes on to Reset. The parse is tested first, so status is compared only after
    // it was filled in.
    if (JD_rba_parse_status(m.reader(), &status) && (status == 0 || status == 15 || status == 99))
        return J_SM_DONE;
    return J_SM_NEXT;
}

int ro_reset(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Set before the send, and read by removal_pre later in the same open to decide whether the
    // card removal step is needed.
    rba::set_bool(dev, JD_RBA_KEY_RESET_SENT, true);
    JD_rba_send(dev, "00.0000");
    // The limit counts from the first reset, not from each resend.
    if (dev->timeout_timer && J_event_timer_get_status(dev->timeout_timer) != J_TIMER_RUNNING)
        JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

int ro_reset_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // A terminal that has acknowledged gets 500 ms more to answer; without the ACK the full
    // response limit applies.
    bool acked = dev->params->get_bool(JD_RBA_KEY_RESET_ACKED);
    if (JD_op_delay(dev, acked ? kResetAckedMs : kResponseMs))
        return J_SM_WAIT;
    if (dev->delay_interrupted)
        return J_SM_NEXT;
    JD_messaging_clear_pending_messages(dev);
    // Silence after an ACK counts as a finished reset. The timer armed by ro_reset must be stopped
    // here, or it would go on running after this machine has ended. Silence without an ACK is a
    // timeout.
    if (acked) {
        JD_rba_stop_timer(dev);
        return J_SM_DONE;
    }
    JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "Device response timeout");
    return J_SM_ERROR;
}

int ro_reset_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // The flag holds for a single wait: it is removed on each wake-up and set again only if this
    // read brings an ACK. An ACK alone therefore gives the next ResetWait the 500 ms limit.
    dev->params->remove(JD_RBA_KEY_RESET_ACKED);
    int64_t id = -1;
    int ack = 0;
    rba::Message m(JD_rba_get_message(dev, &id, &ack));
    if (!m) {
        // An ACK without a message behind it is not the end of the reset; it only shortens the
        // wait that follows.
        if (ack)
            dev->params->insert_bool(JD_RBA_KEY_RESET_ACKED, true);
        return go(next, ResetOpen::ResetWait);
    }
    if (id == JD_RBA_MSG_RESET) {
        JD_rba_stop_timer(dev);
        return J_SM_DONE;
    }
    JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
    // Goes to SendAck, which drops what is queued and acknowledges, then to Outstanding and back
    // to Reset. The timer from the first reset is left running, so a terminal that keeps talking
    // cannot stretch this loop without limit.
    return J_SM_NEXT;
}

// Whatever the terminal still had to say is let out before the reset is
// sent again.
int ro_outstanding(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // 200 ms of quiet lead to Reset. A message within that time leads back to SendAck, which
    // clears and acknowledges it, and then the quiet time is waited for again.
    if (JD_op_delay(dev, kOutstandingMs))
        return J_SM_WAIT;
    *next = dev->delay_interrupted ? id(ResetOpen::SendAck) : id(ResetOpen::Reset);
    return J_SM_NEXT;
}

// --- reset -------------------------------------------------------------------------------

int clear_link(void *data, uint64_t *) {
    JD_messaging_clear_pending_messages(dev_of(data));
    return J_SM_NEXT;
}

// Used by the plain and the forced reset, and through the plain one by the cleanups. It arms the
// timer on every send, unlike ro_reset, which leaves a running one alone.
int reset_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "00.0000", kResponseMs);
}

// Every message that does not end the reset arms the timer again: a stray
// message must not leave the reset waiting for ever. A contact EMV
// transaction still winding down on the terminal gets the long limit.
int reset_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_rba_get_message(dev, &id, nullptr));
    // No message yet: the timer is not touched, so the limit set by the last send or message keeps
    // running.
    if (!m)
        return J_SM_WAIT;
    // Stopped before the message is judged. The two endings need it stopped, and the branches that
    // wait on arm it again with the limit that fits.
    JD_rba_stop_timer(dev);
    // A card status message ends the reset just as the reset's own answer does.
    if (id == JD_RBA_MSG_RESET || id == JD_RBA_MSG_CARD_STATUS)
        return J_SM_DONE;
    // All three conditions must hold. An EMV message outside a transaction, or during a
    // contactless one, falls through, is logged as unexpected and gets the normal limit instead of
    // 90000 ms.
    if (id == JD_RBA_MSG_EMV && JD_rba_in_emv(dev) &&
        !dev->params->get_bool(JD_RBA_KEY_EMV_CLESS)) {
        JD_rba_arm_timer(dev, kEmvContactMs);
        return J_SM_WAIT;
    }
    JD_rba_log_unexpected_response(dev, id, J_parser_len(m.p), J_parser_data(m.p), 0);
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_WAIT;
}

int cleanup_stop_timer(void *data, uint64_t *) {
    JD_rba_stop_timer(dev_of(data));
    return J_SM_NEXT;
}

// --- reboot ------------------------------------------------------------------------------

bool reboot_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::set_text(dev, JD_msg_to_string_dev(dev, JD_MSG_REBOOTING));
    return true;
}

int always_next(void *, int, uint64_t *) {
    return J_SM_NEXT;
}

int reboot_delay(void *data, uint64_t *) {
    // delay_interrupted is not looked at, so a wait that ends early also goes on to the reboot.
    return JD_op_delay(dev_of(data), kRebootDisplayMs) ? J_SM_WAIT : J_SM_NEXT;
}

// After the acknowledgement the machine is over; it does not wait for the terminal to come back.
// JD_rba_flow_open_reboot is the flow for that.
int reboot_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "97.", kHeartbeatMs);
}

// --- swap check --------------------------------------------------------------------------

int swap_send(void *data, uint64_t *) {
    // The answer repeats the 4 and the 10 of this request: swap_process expects 24, GS, 10, GS in
    // front of the serial number.
    return rba::send_armed(dev_of(data), "61.4" + rba::gs() + "10" + rba::fs(), kResponseMs);
}

int swap_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    std::string head = "24" + rba::gs() + "10" + rba::gs();
    if (!r.match(head.data(), head.size())) {
        // Without the stored serial number the terminal cannot be told from
        // another one: its information is read again (so the caller sees
        // whichever terminal answers) and the open ends there, with the
        // result it had.
        JD_dev_log(dev, JD_LOG_WARN, "Stored serial number not read: refreshing device info");
        return go(next, CheckSwapped::DeviceInfo);
    }
    // Copied into a string of its own, because the DeviceInfo step that may follow reads the
    // information again. A missing value is turned into empty text, as a std::string must not be
    // built from NULL.
    std::string known =
        J_kvs_get(rd_of(data)->info, "serialnum") ? J_kvs_get(rd_of(data)->info, "serialnum") : "";
    if (rba::stored_serial8(&r) == rba::serial8(known))
        return J_SM_DONE;
    // The old serial number is saved and the result recorded now: DeviceInfo runs next, and
    // swap_report neither knows the old number nor sets a result.
    rba::kvs_set(dev, "serialnum_previous", known.c_str());
    JD_dev_set_result(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped");
    return go(next, CheckSwapped::DeviceInfo);
}

int swap_report(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The result is the one recorded before: DEVICE_SWAPPED after a
    // different serial number, else what the open had.
    rba::kvs_set(dev, "serialnum", J_kvs_get(rd_of(data)->info, "serialnum"));
    // An error although the steps worked, so that the open stops instead of going on with a
    // terminal that is not the one it configured.
    return J_SM_ERROR;
}

// --- language steps ----------------------------------------------------------------------

// "1" English, "2" Spanish, "3" French; NULL for a language without one.
const char *lang_value(JD_lang_t lang) {
    switch (lang) {
        case JD_LANG_ENGLISH:
            return "1";
        case JD_LANG_SPANISH:
            return "2";
        case JD_LANG_FRENCH:
            return "3";
        default:
            return nullptr;
    }
}

int ask_var(JD_dev_t *dev, unsigned var) {
    // For the default language this sends 29.00000409.
    return rba::send_armed(dev, "29.00" + rba::var6(var), kResponseMs);
}

// WAIT, or whether the terminal holds `lang` already: status "2", one
// character, the six-digit variable, then the value.
int check_var(JD_dev_t *dev, JD_lang_t lang, bool *match) {
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // For English an answer of 2, one character, 000409, 1 matches: skip(7) passes the one
    // character and the six digits. A language without a value leaves match false, so the set step
    // decides what happens.
    const char *want = lang_value(lang);
    *match = r.take('2') && r.skip(7) && want && r.take((unsigned char)want[0]);
    return J_SM_NEXT;
}

int set_var(JD_dev_t *dev, unsigned var, JD_lang_t lang) {
    const char *value = lang_value(lang);
    // Nothing is sent, and J_SM_DONE ends the language machine there as a success, so no later
    // state waits for an answer.
    if (!value)
        return J_SM_DONE;
    // Setting the default language to Spanish sends 28.900004092.
    return rba::send_armed(dev, "28.90" + rba::var6(var) + value, kResponseMs);
}

int def_ask(void *data, uint64_t *) {
    return ask_var(dev_of(data), kVarDefaultLang);
}

int def_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool match = false;
    int rc = check_var(dev, dev->default_language, &match);
    // A match jumps over DefSet and DefWait. Otherwise rc alone decides: waiting stays here, and a
    // different value goes on to DefSet.
    if (rc == J_SM_NEXT && match)
        *next = id(SetLang::CurAsk);
    return rc;
}

int def_set(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return set_var(dev, kVarDefaultLang, dev->default_language);
}

int cur_ask(void *data, uint64_t *) {
    return ask_var(dev_of(data), kVarCurrentLang);
}

int cur_check(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool match = false;
    int rc = check_var(dev, dev->current_language, &match);
    // && binds tighter than ?:, so this reads as done when the answer came and matched, else rc as
    // it is.
    return rc == J_SM_NEXT && match ? J_SM_DONE : rc;
}

int cur_set(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return set_var(dev, kVarCurrentLang, dev->current_language);
}

int ack_wait_done(void *data, uint64_t *) {
    int rc = rba::wait_ack(dev_of(data));
    // The last state turns an acknowledgement into the end of the machine; other codes, such as
    // still waiting, pass through.
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

}  // namespace
