// The VEGA EMV transaction of a chip card: the start (language, application
// choice and confirmation, amount, up to the call-back with the card's
// tags), the continue (account type, amounts, offline PIN, up to GO ONLINE
// or the end), the complete (the host's answer and the final tags) and the
// cancel (stop the transaction, wait for the card to come out).
//
// Every request to VEGA is one EMV packet, then its ACK, then VEGA's next
// packet, which the receiving state dispatches on its service code. Each
// machine past its first request owns a cleanup that stops VEGA's
// transaction and waits for the card, so a cancel or a timeout never
// leaves VEGA in a transaction the next sale would trip over.
//
// A terminal that keeps answering "no init file" (STOP 164) would have the
// start reload and restart for ever; the reloads are counted and end the
// start as DEVICENOTLOADED after a few rounds.
#include <strings.h>

#include <cstring>
#include <string>

#include "jdevices/jd_icc.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::id;

// clang-format off
enum class EStart : uint64_t {
    // The ids equal the status numbers of their rows, from Wait = 2 up to Receive = 17. Guard is
    // the exception: it has id 1 but reports status 2, the same as Wait, so the reported step does
    // not change between the two.
    Guard = 1, Wait, Send, Language, LanguageMenu, LanguageSend, Apps, AppMenu, AppSend, Confirm,
    ConfirmUser, ConfirmSend, Amount, CallBack, Reload, Ack, Receive,
};
// EMV start
int guard(void *, uint64_t *);
bool please_wait(void *, int *, uint64_t *);
int start_send(void *, uint64_t *);
int language(void *, uint64_t *);
int language_send(void *, uint64_t *);
int apps(void *, uint64_t *);
int app_send(void *, uint64_t *);
int confirm_request(void *, uint64_t *);
int confirm_send(void *, uint64_t *);
int start_amount(void *, uint64_t *);
int callback(void *, uint64_t *);
int reload(void *, uint64_t *);
int start_ack(void *, uint64_t *);
int start_receive(void *, uint64_t *);
J_state_machine_t *emv_cleanup();
// The rows form a loop rather than a line. An answer to VEGA names Ack as the next state, Ack
// leads to Receive, and Receive jumps to the row for the service code that came in. Row order
// matters only where a state ends with a plain J_SM_NEXT: Guard, Wait and Send; LanguageMenu and
// LanguageSend; AppMenu and AppSend; Confirm, ConfirmUser and ConfirmSend. Moving one of these
// away from its neighbour breaks the hand-over.
const J_state_row kEStart[] = {
    {.id = id(EStart::Guard), .status_number = 2, .descr = "displaying wait message",
     .fn = guard, .cleanup = emv_cleanup},
    {.id = id(EStart::Wait), .status_number = 2, .descr = "displaying wait message",
     .sub = JD_tcpx_flow_display_message, .pre = please_wait},
    {.id = id(EStart::Send), .status_number = 3, .descr = "sending start emv command",
     .fn = start_send},
    {.id = id(EStart::Language), .status_number = 4, .descr = "handling VEGA language choice",
     .fn = language},
    {.id = id(EStart::LanguageMenu), .status_number = 5,
     .descr = "displaying language menu to user", .sub = JD_tcpx_flow_menu},
    {.id = id(EStart::LanguageSend), .status_number = 6,
     .descr = "sending language choice to VEGA", .fn = language_send},
    {.id = id(EStart::Apps), .status_number = 7, .descr = "handling VEGA application choice",
     .fn = apps},
    {.id = id(EStart::AppMenu), .status_number = 8,
     .descr = "displaying application menu to user", .sub = JD_tcpx_flow_menu},
    {.id = id(EStart::AppSend), .status_number = 9,
     .descr = "sending application choice to VEGA", .fn = app_send},
    {.id = id(EStart::Confirm), .status_number = 10,
     .descr = "handling VEGA application confirmation request", .fn = confirm_request},
    {.id = id(EStart::ConfirmUser), .status_number = 11,
     .descr = "confirming application with user", .sub = JD_tcpx_flow_confirm},
    {.id = id(EStart::ConfirmSend), .status_number = 12,
     .descr = "handling result of application confirmation", .fn = confirm_send},
    {.id = id(EStart::Amount), .status_number = 13,
     .descr = "getting transaction amount for VEGA", .fn = start_amount},
    {.id = id(EStart::CallBack), .status_number = 14,
     .descr = "getting EMV start TLV tags from VEGA", .fn = callback},
    {.id = id(EStart::Reload), .status_number = 15, .descr = "reloading saved EMV params",
     .fn = reload},
    {.id = id(EStart::Ack), .status_number = 16,
     .descr = "receiving ack to command sent to VEGA", .fn = start_ack},
    {.id = id(EStart::Receive), .status_number = 17, .descr = "receiving message from VEGA",
     .fn = start_receive},
};
// clang-format on
// clang-format off
enum class ECont : uint64_t {
    // Starts at 2 so that ids and status numbers agree through the whole table.
    AccountMenu = 2,
    Account,
    CallBack,
    Amount,
    Previous,
    PinSetup,
    PinResult,
    PinShow,
    PinWait,
    EndTags,
    Ack,
    Receive,
};
// EMV continue
bool interac_only(void *, int *, uint64_t *);
int account(void *, uint64_t *);
int callback_answer(void *, uint64_t *);
int cont_amount(void *, uint64_t *);
int previous_amount(void *, uint64_t *);
int pin_setup(void *, uint64_t *);
int pin_result(void *, uint64_t *);
int pin_wait(void *, uint64_t *);
int cont_end(void *, uint64_t *);
int cont_ack(void *, uint64_t *);
int cont_receive(void *, uint64_t *);
// The same Ack and Receive loop as in the start, entered after the account type is settled. The
// cleanup sits on CallBack because that is the first row that can send to VEGA. PinShow must stay
// directly before PinWait, and Account directly before CallBack, since both hand over by falling
// to the next row.
const J_state_row kECont[] = {
    {.id = id(ECont::AccountMenu), .status_number = 2,
     .descr = "displaying account type menu to user", .sub = JD_tcpx_flow_menu,
     .pre = interac_only},
    {.id = id(ECont::Account), .status_number = 3, .descr = "saving chosen account type",
     .fn = account},
    {.id = id(ECont::CallBack), .status_number = 4, .descr = "sending EMV callback response",
     .fn = callback_answer, .cleanup = emv_cleanup},
    {.id = id(ECont::Amount), .status_number = 5, .descr = "getting transaction amount for VEGA",
     .fn = cont_amount},
    {.id = id(ECont::Previous), .status_number = 6,
     .descr = "getting previous txn amount for VEGA", .fn = previous_amount},
    {.id = id(ECont::PinSetup), .status_number = 7, .descr = "handling offline PIN setup",
     .fn = pin_setup},
    {.id = id(ECont::PinResult), .status_number = 8, .descr = "handling offline PIN result",
     .fn = pin_result},
    {.id = id(ECont::PinShow), .status_number = 9, .descr = "displaying pin message",
     .sub = JD_tcpx_flow_display_message},
    {.id = id(ECont::PinWait), .status_number = 10,
     .descr = "waiting while user reads pin message", .fn = pin_wait},
    {.id = id(ECont::EndTags), .status_number = 11, .descr = "handling end of stage tags",
     .fn = cont_end},
    {.id = id(ECont::Ack), .status_number = 12, .descr = "receiving ack to command sent to VEGA",
     .fn = cont_ack},
    {.id = id(ECont::Receive), .status_number = 13, .descr = "receiving message from VEGA",
     .fn = cont_receive},
};
// clang-format on
// clang-format off
enum class EComp : uint64_t { Host = 2, EndTags, Ack, Receive };
// EMV complete
int host_answer(void *, uint64_t *);
int comp_end(void *, uint64_t *);
int comp_ack(void *, uint64_t *);
int comp_receive(void *, uint64_t *);
// One exchange only: Host sends, Ack confirms, Receive accepts a stop and nothing else. EndTags
// stands second in the table but is not reached from Host, which jumps past it to Ack; Receive
// jumps back to it as the last step.
const J_state_row kEComp[] = {
    {.id = id(EComp::Host), .status_number = 2, .descr = "sending host response to GO ONLINE",
     .fn = host_answer, .cleanup = emv_cleanup},
    {.id = id(EComp::EndTags), .status_number = 3, .descr = "handling end of transaction tags",
     .fn = comp_end},
    {.id = id(EComp::Ack), .status_number = 4, .descr = "receiving ack to command sent to VEGA",
     .fn = comp_ack},
    {.id = id(EComp::Receive), .status_number = 5, .descr = "receiving message from VEGA",
     .fn = comp_receive},
};
// clang-format on
// clang-format off
enum class ECancel : uint64_t { Stop = 1, Ack, Settle, Remove };
// EMV cancel
int stop_send(void *, uint64_t *);
int stop_ack(void *, uint64_t *);
int settle(void *, uint64_t *);
// Runs from top to bottom and has no cleanup of its own, because it is itself what the cleanup of
// the other three machines runs.
const J_state_row kECancel[] = {
    {.id = id(ECancel::Stop), .status_number = 1, .descr = "requesting EMV cancel",
     .fn = stop_send},
    {.id = id(ECancel::Ack), .status_number = 2, .descr = "receiving EMV cancel ACK",
     .fn = stop_ack},
    {.id = id(ECancel::Settle), .status_number = 3, .descr = "delay to let async stuff finish",
     .fn = settle},
    {.id = id(ECancel::Remove), .status_number = 4, .descr = "remove card",
     .sub = JD_tcpx_flow_remove_card},
};
// clang-format on
// clang-format off
enum class EClean : uint64_t { Cancel = 1 };
bool emv_clean_wanted(void *, int *, uint64_t *);
// A single row whose hook decides whether the cancel machine is needed at all.
const J_state_row kEClean[] = {
    {.id = id(EClean::Cancel), .status_number = 1, .descr = "cancel EMV txn",
     .sub = JD_tcpx_flow_emv_cancel, .pre = emv_clean_wanted},
};
// clang-format on

J_state_machine_t *emv_cleanup() {
    // The additional flag asks for the cleanup after an error as well. The states here rely on
    // that: many return J_SM_ERROR, for example on a missing menu selection, while VEGA is still
    // waiting for an answer.
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kEClean);
}

// A failed EMV stage stops VEGA's transaction when VEGA has not ended it
// itself, and waits for the card to come out.
bool emv_clean_wanted(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return JD_tcpx_cleanup_wanted(dev, "VEGA's EMV transaction", JD_tcpx_in_emv(dev));
}

}  // namespace

// The only successful end is in callback. VEGA has sent no stop by then, so its transaction is
// still open and the in-EMV flag still set when this machine is done.
J_state_machine_t *JD_tcpx_flow_emv_contact_start(void) {
    return J_state_machine_from_table(0, "emv contact start", J_SM_FLAG_DEFAULT, kEStart);
}
// Succeeds in two ways: at GO ONLINE, with VEGA's transaction still open and "needcomplete" set,
// or at a stop with reason 2 or 4, with the transaction over. A decline saves its tags first and
// then ends as an error.
J_state_machine_t *JD_tcpx_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "emv continue", J_SM_FLAG_DEFAULT, kECont);
}
// Needs the host's outcome in the params beforehand: either JD_TCPX_KEY_HOST_UNREACHABLE, or the
// host's tags under JD_TCPX_KEY_HOST_TLV.
J_state_machine_t *JD_tcpx_flow_emv_complete(void) {
    return J_state_machine_from_table(0, "emv complete", J_SM_FLAG_DEFAULT, kEComp);
}
// Works on its own and as the sub-machine of the cleanup. It sends the stop without looking at the
// in-EMV flag; that check is made in the cleanup's hook.
J_state_machine_t *JD_tcpx_flow_emv_cancel(void) {
    return J_state_machine_from_table(0, "emv cancel", J_SM_FLAG_DEFAULT, kECancel);
}

namespace {

using tcpx::go;

// These values travel in the packets, so they cannot be renumbered. A code serves both directions:
// VEGA asks for an application with kScSelectApp, and app_send answers under the same code. What a
// code means can depend on the stage: kScConfirm is about the application in the start, but
// carries the offline PIN result in the continue.
enum Scode : uint8_t {
    kScInit = 0,
    kScStart = 2,
    kScSelectApp = 3,
    kScSelectLanguage = 5,
    kScGetAmount = 6,
    kScConfirm = 7,
    kScReleaseSsa = 9,
    kScPreviousAmount = 10,
    kScGoOnline = 14,
    kScStop = 17,
    kScCallBack = 18,
    kScCvmList = 20,
};
// kReasonAsk marks a packet that wants an answer, and the states that answer such a request check
// for it first. kReasonOk is the positive answer.
constexpr uint8_t kReasonOk = 1, kReasonAsk = 0xFF;
// Two and a half minutes for one answer from VEGA, not for a whole stage: each accepted ACK in the
// start and the continue arms it afresh.
constexpr int64_t kVegaWaitMs = 150000;
// Much shorter than kVegaWaitMs, as the complete has no menu or PIN row and so no user to wait
// for.
constexpr int64_t kCompleteWaitMs = 5000;
// Handed over as the last argument of the send. Only the stop and the reload give a time there;
// the other JD_vega_send_emv calls pass 0.
constexpr uint64_t kStopResendMs = 600;
constexpr uint64_t kReloadResendMs = 600;
constexpr int64_t kPinMessageMs = 2000;
constexpr uint64_t kSettleMs = 10;
constexpr uint64_t kMaxReloads = 3;
constexpr uint64_t kPleaseWait = 43, kSelectLanguage = 63, kSelectApp = 65, kAppOk = 66;
constexpr uint64_t kSelectAccount = 46, kChequing = 44, kSavings = 45;
constexpr uint64_t kPinRetry = 69, kPinLastTry = 70;
constexpr char kInteracRefundTlv[] = "FF15000103";

const char *prompt(JD_dev_t *dev, uint64_t id) {
    return JD_tcpx_prompt_text(dev, id);
}
// Describes the packet that receive stored last, so it has to be read before the next receive
// replaces it.
uint8_t reason_of(JD_dev_t *dev) {
    return (uint8_t)dev->params->get_uint(JD_TCPX_KEY_VEGA_REASON);
}
// A borrowed pointer: the params own the parser and free it when the key is removed, so it must
// not be kept across the next receive. It is null when the last packet carried no data.
J_parser_t *vega_data(JD_dev_t *dev) {
    return (J_parser_t *)dev->params->get_obj(JD_TCPX_KEY_VEGA_DATA);
}
// Copies by length, so the newlines and length bytes inside an application list survive. No data
// gives an empty string, and each caller gives that its own meaning: language asks the user, apps
// finds no application, confirm_request fails.
std::string vega_text(JD_dev_t *dev) {
    J_parser_t *p = vega_data(dev);
    return p ? std::string((const char *)J_parser_data(p), J_parser_len(p)) : std::string();
}
// Off is stored as an absent key, not as false. The removal also has to come before an insert,
// because inserting under an existing key adds a further value.
void set_flag(JD_dev_t *dev, uint64_t key, bool on) {
    dev->params->remove(key);
    if (on)
        dev->params->insert_bool(key, true);
}
// Replaces the value. Without the removal a second insert would add to the key, which is how the
// menu entries are collected.
void put_uint(JD_dev_t *dev, uint64_t key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}
int unexpected_reason(JD_dev_t *dev, uint8_t reason) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", reason);
    return J_SM_ERROR;
}
// The old selection has to go along with the old entries: language_send, app_send and account test
// only whether a selection is present, so one left from an earlier menu would pass as the answer
// to this one. The caller adds the entries afterwards. With tags the selection comes back as a
// tag, as for the languages; without them it is the entry's index.
void menu_reset(JD_dev_t *dev, uint64_t title) {
    dev->params->remove(JD_TCPX_KEY_MENU_TITLE);
    dev->params->remove(JD_TCPX_KEY_MENU_ENTRIES);
    dev->params->remove(JD_TCPX_KEY_MENU_TAGS);
    dev->params->remove(JD_TCPX_KEY_MENU_SELECTION);
    dev->params->insert_str(JD_TCPX_KEY_MENU_TITLE, prompt(dev, title));
}

// An accepted ACK restarts the operation timer for VEGA's answer.
int ack_then(JD_dev_t *dev, uint64_t next, uint64_t *next_out, const char *op, int64_t ms) {
    // The receive fills in the next state itself. Any result other than J_SM_NEXT is passed on
    // with the timer untouched, so a wait for the ACK goes on under the time already running.
    int rc = JD_vega_receive_ack(dev, next, next_out, op);
    if (rc == J_SM_NEXT) {
        JD_tcpx_stop_timer(dev);
        JD_tcpx_arm_timer(dev, ms);
    }
    return rc;
}

// VEGA's next packet, its reason and data kept in keys 13 and 14. J_SM_NEXT
// with *scode set, or the reader's WAIT / ERROR (timer stopped on error).
int receive(JD_dev_t *dev, const char *op, uint8_t *scode) {
    uint8_t reason = 0;
    J_parser_t *d = nullptr;
    int closed = 0;
    // The callers choose the next state from the service code, so no id is given here and whatever
    // comes back in this variable is dropped.
    uint64_t unused = J_SM_NO_ID;
    int rc = JD_vega_receive_emv(dev, J_SM_NO_ID, &unused, op, scode, &reason, &d, &closed);
    // The timer must keep running here, since it measures the time since the ACK. Restarting it on
    // each wake-up would let the wait go on without end.
    if (rc == J_SM_WAIT)
        return rc;
    if (rc != J_SM_NEXT) {
        JD_tcpx_stop_timer(dev);
        return rc;
    }
    // Reason and data are replaced together so that both describe the same packet. If the new
    // packet has no data, the old parser still has to go, or a state would read tags or text that
    // belong to an earlier answer.
    put_uint(dev, JD_TCPX_KEY_VEGA_REASON, reason);
    dev->params->remove(JD_TCPX_KEY_VEGA_DATA);
    // From here the params own the parser and release it through JD_tcpx_parser_free.
    if (d)
        dev->params->insert_obj(JD_TCPX_KEY_VEGA_DATA, d, JD_tcpx_parser_free);
    JD_dev_log(dev, JD_LOG_INFO, "Received SCODE = %s", JD_vega_scode_to_str(*scode));
    return J_SM_NEXT;
}

// Leaves the in-EMV flag as it is. VEGA has not ended its transaction in this case, so stopping it
// is left to the machine's cleanup.
int unexpected_scode(JD_dev_t *dev, uint8_t scode) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                      "Received message with unexpected service code: %s (0x%02X)",
                      JD_vega_scode_to_str(scode), scode);
    return J_SM_ERROR;
}

// Every VEGA TLV of VEGA's last data as BER-TLV hex, merged into "icc".
int end_tags(JD_dev_t *dev, const char *parse_error, const char *log_label) {
    // Shared by the continue and the complete. A missing parser or empty data skips the loop and
    // is no error here, while callback insists on at least one tag.
    std::string all;
    J_parser_t *p = vega_data(dev);
    while (p && J_parser_len(p) > 0) {
        // A fresh string for each TLV makes vp, the position where the value starts, equal to the
        // length of the tag and length text. For 9F270180 vp is 6, so the log shows 9F2701 and
        // leaves out the value 80.
        std::string one;
        size_t vp = 0, vl = 0;
        if (!JD_vega_read_next_tlv_buf(p, &one, &vp, &vl)) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", parse_error);
            return J_SM_ERROR;
        }
        JD_dev_log(dev, JD_LOG_DEBUG, "%s - tag: %.*s", log_label, (int)vp, one.c_str());
        all += one;
        J_wipe(one.data(), one.size());
    }
    if (!all.empty())
        JD_icc_set(dev, all.c_str(), 1);
    J_wipe(all.data(), all.size());
    // Comes after the tags are stored, so a declined card still leaves its final tags in "icc" for
    // the caller although the stage ends as an error. The flag was set by the receiving state when
    // the stop came with reason 3.
    if (dev->params->get_bool(JD_TCPX_KEY_DECLINED)) {
        JD_dev_set_result(dev, JD_RESULT_CARDDECLINE, "card declined");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// A STOP_TRANSACTION's common outcomes; J_SM_NEXT when the caller's own
// table decides.
int stop_common(JD_dev_t *dev, uint8_t reason) {
    // Holds only the reasons that mean the same in the start, continue and complete. Reasons 2, 3
    // and 4 are left to the callers because they differ: the start treats 2 and 4 as an early
    // exit, while the other two stages go on to collect the tags. An error from here is final, so
    // callers test for it before using their own table.
    switch (reason) {
        case 0:
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "canceled");
            return J_SM_ERROR;
        case 156:
        case 161:
        case 169:
        case 170:
            JD_dev_set_result(dev, JD_RESULT_FAILURE_ICC, "error communicating with chip");
            return J_SM_ERROR;
        case 159:
            JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "chip card removed prematurely");
            return J_SM_ERROR;
        default:
            return J_SM_NEXT;
    }
}

// --- EMV start -------------------------------------------------------------------------------

// The chip card is in from here on: a cancel or timeout from the wait
// message on stops VEGA and waits for the card to come out. (The cleanup
// belongs to a plain state; the wait message is a sub-machine.)
int guard(void *, uint64_t *) {
    return J_SM_NEXT;
}

// Hook of the Wait row: it puts the text where the display sub-machine picks it up, just before
// that starts. Returning true lets the sub-machine run; interac_only shows the other case.
bool please_wait(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, prompt(dev, kPleaseWait));
    return true;
}

int start_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Set before the packet goes out, so that a cancel during the send or the wait for its ACK
    // already finds a transaction to stop. After a reload this state runs again and sets the flag
    // anew, since the stop that led to the reload had cleared it.
    set_flag(dev, JD_TCPX_KEY_IN_EMV, true);
    // A refund sends the bytes 3 and 5, any other transaction type 0 and 5.
    unsigned char d[2] = {
        (unsigned char)(dev->params->get_uint(JD_TCPX_KEY_TRANTYPE) == JD_TRANTYPE_REFUND ? 3 : 0),
        5};
    return JD_vega_send_emv(dev, id(EStart::Ack), next, kScStart, kReasonAsk, d, sizeof d, 0);
}

// Used for the card's language and for the user's choice. The whole code is compared without
// regard to case, so "EN" matches but "eng" does not. An unknown code is no failure: the current
// language stays and the transaction goes on.
void take_language(JD_dev_t *dev, const std::string &code) {
    JD_lang_t lang;
    if (strcasecmp(code.c_str(), "en") == 0)
        lang = JD_LANG_ENGLISH;
    else if (strcasecmp(code.c_str(), "fr") == 0)
        lang = JD_LANG_FRENCH;
    else if (strcasecmp(code.c_str(), "es") == 0)
        lang = JD_LANG_SPANISH;
    else {
        JD_dev_log(dev, JD_LOG_WARN,
                   "Requested language \"%s\" is unsupported, keeping current language setting "
                   "\"%s\".",
                   code.c_str(), JD_lang_to_string(dev->current_language));
        return;
    }
    if (lang == dev->current_language) {
        JD_dev_log(dev, JD_LOG_INFO, "Current language \"%s\" was chosen", JD_lang_to_string(lang));
        return;
    }
    JD_dev_log(dev, JD_LOG_INFO,
               "Changing language from \"%s\" to \"%s\" due to card or user request.",
               JD_lang_to_string(dev->current_language), JD_lang_to_string(lang));
    // The device and the "language" key change together. When the language stays the same, neither
    // is written.
    JD_dev_set_current_language(dev, lang);
    J_kvs_set(dev->kvs, "language", JD_lang_to_string(lang));
}

int language(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Checked before the data is looked at, since only a request may be answered.
    if (reason_of(dev) != kReasonAsk)
        return unexpected_reason(dev, reason_of(dev));
    std::string card = vega_text(dev);
    // Text in the packet means the card has named a language, and no menu is shown. The answer is
    // then an OK without data, sent even when take_language did not know the code and kept the
    // current language.
    if (!card.empty()) {
        take_language(dev, card);
        return JD_vega_send_emv(dev, id(EStart::Ack), next, kScSelectLanguage, kReasonOk, nullptr,
                                0, 0);
    }
    menu_reset(dev, kSelectLanguage);
    const struct {
        const char *name;
        uint64_t tag;
    } entries[] = {
        {"ENGLISH", JD_LANG_ENGLISH}, {"FRANCAIS", JD_LANG_FRENCH}, {"ESPANOL", JD_LANG_SPANISH}};
    // Names and tags are paired by position, so both must be added in the same round. The tag is
    // what comes back as the selection, which is why language_send compares it with the JD_LANG
    // values and not with 0, 1 and 2.
    for (const auto &e : entries) {
        dev->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, e.name);
        dev->params->insert_uint(JD_TCPX_KEY_MENU_TAGS, e.tag);
    }
    JD_emvstatus_update(dev, JD_EMVSTATUS_LANGUAGE);
    return go(next, EStart::LanguageMenu);
}

int language_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Tested apart from the value, so that a missing choice gets its own error and is not read as
    // a language.
    if (!dev->params->has(JD_TCPX_KEY_MENU_SELECTION)) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "language selected from menu is missing");
        return J_SM_ERROR;
    }
    const char *code;
    switch (dev->params->get_uint(JD_TCPX_KEY_MENU_SELECTION)) {
        case JD_LANG_ENGLISH:
            code = "en";
            break;
        case JD_LANG_SPANISH:
            code = "es";
            break;
        case JD_LANG_FRENCH:
            code = "fr";
            break;
        default:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "unhandled language was selected from menu");
            return J_SM_ERROR;
    }
    // The code is one of the three known ones by now, so the branch for unsupported languages
    // cannot be taken from here. Unlike the answer to a card's own choice, this one carries the
    // code to VEGA.
    take_language(dev, code);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    return JD_vega_send_emv_str(dev, id(EStart::Ack), next, kScSelectLanguage, kReasonOk, code, 0);
}

int apps(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (reason_of(dev) != kReasonAsk)
        return unexpected_reason(dev, reason_of(dev));
    // Dropped first because entries are added one by one: a second list from VEGA in the same
    // transaction would otherwise be appended to the first and shift the indexes.
    dev->params->remove(JD_TCPX_KEY_APP_LIST);
    std::string list = vega_text(dev);
    size_t pos = 0, count = 0;
    // Each entry is a length byte followed by that many bytes: name, newline, AID. Take a length
    // of 15 and then CARD, a newline and A000000000. pos moves from 0 to 1, 1 + 15 = 16 fits the
    // 16 bytes received, the entry is kept, and pos = 16 ends the loop.
    while (pos < list.size()) {
        // The cast keeps lengths of 128 and more positive; a signed char would turn them into huge
        // sizes.
        size_t n = (unsigned char)list[pos++];
        // pos already stands behind the length byte, so an entry that ends exactly with the data
        // is accepted and only a longer one is refused.
        if (pos + n > list.size()) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "couldn't parse AID list from VEGA, invalid format");
            return J_SM_ERROR;
        }
        // Empty entries are skipped without being counted, so count stays equal to the number of
        // stored entries and can be used as the limit for the indexes below.
        if (n) {
            dev->params->insert_str(JD_TCPX_KEY_APP_LIST, list.substr(pos, n).c_str());
            count++;
        }
        pos += n;
    }
    // Reached for empty data as well as for a list made up of empty entries.
    if (count == 0) {
        JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                          "there are no valid AID's shared by card and terminal");
        return J_SM_ERROR;
    }
    // With one application there is nothing to choose: index 0 is stored as if the user had picked
    // it and the menu is skipped. The entry's format has not been checked at this point; app_send
    // does that.
    if (count == 1) {
        put_uint(dev, JD_TCPX_KEY_MENU_SELECTION, 0);
        return go(next, EStart::AppSend);
    }
    menu_reset(dev, kSelectApp);
    for (size_t i = 0; i < count; i++) {
        std::string e = dev->params->get(JD_TCPX_KEY_APP_LIST, i)->s;
        size_t lf = e.find('\n');
        if (lf == std::string::npos) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)",
                              e.c_str());
            return J_SM_ERROR;
        }
        // The user sees only the name before the newline. No tags are given, so the selection is
        // the entry's position, which matches the stored list because both are filled in the same
        // order.
        dev->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, e.substr(0, lf).c_str());
    }
    JD_emvstatus_update(dev, JD_EMVSTATUS_APPLICATION);
    return go(next, EStart::AppMenu);
}

int app_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    size_t count = dev->params->count(JD_TCPX_KEY_APP_LIST);
    if (count == 0) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "aidlist missing");
        return J_SM_ERROR;
    }
    if (!dev->params->has(JD_TCPX_KEY_MENU_SELECTION)) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "index of application selected from menu is missing");
        return J_SM_ERROR;
    }
    uint64_t sel = dev->params->get_uint(JD_TCPX_KEY_MENU_SELECTION);
    // Must come before the lookup below, which uses the returned entry without a further check.
    // With two applications only 0 and 1 pass.
    if (sel >= count) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "index of application selected from menu is invalid");
        return J_SM_ERROR;
    }
    std::string e = dev->params->get(JD_TCPX_KEY_APP_LIST, sel)->s;
    // A missing newline gives an empty AID, so one length test covers both faults. At least 10
    // characters are needed: A000000000 passes, A0000000 with 8 is refused.
    size_t lf = e.find('\n');
    std::string aid = lf == std::string::npos ? std::string() : e.substr(lf + 1);
    if (aid.size() <= 9) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)",
                          e.c_str());
        return J_SM_ERROR;
    }
    dev->params->remove(JD_TCPX_KEY_AID);
    dev->params->insert_str(JD_TCPX_KEY_AID, aid.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "selected AID \"%s\"", aid.c_str());
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    // VEGA gets its entry back whole, with name and newline but without the length byte. Only the
    // AID part is kept in the params.
    return JD_vega_send_emv(dev, id(EStart::Ack), next, kScSelectApp, kReasonOk, e.data(), e.size(),
                            0);
}

int confirm_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (reason_of(dev) != kReasonAsk) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "unexpected confirmation type (response code 0x%02X)", reason_of(dev));
        return J_SM_ERROR;
    }
    std::string name = vega_text(dev);
    if (name.empty()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "VEGA requested confirmation of empty application name");
        return J_SM_ERROR;
    }
    // Prompt and application name travel as one text with the JD_TCPX_FS character between them.
    // The state then falls through to ConfirmUser, which shows it.
    std::string text = std::string(prompt(dev, kAppOk)) + (char)JD_TCPX_FS + name;
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, text.c_str());
    JD_emvstatus_update(dev, JD_EMVSTATUS_APPLICATION);
    return J_SM_NEXT;
}

int confirm_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const char *v = J_kvs_get(dev->kvs, "confirmed");
    // Only "yes", in any case, confirms. No answer or any other text counts as a rejection.
    bool yes = v && strcasecmp(v, "yes") == 0;
    // Removed once read, so that a later confirmation in the same transaction cannot pick up this
    // answer.
    J_kvs_remove(dev->kvs, "confirmed");
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    JD_dev_log(dev, JD_LOG_INFO, "AID %s by user", yes ? "confirmed" : "rejected");
    // A rejection does not end the stage. It is reported to VEGA with reason 3, and start_receive
    // handles whatever VEGA decides to send next.
    return JD_vega_send_emv(dev, id(EStart::Ack), next, kScConfirm, yes ? kReasonOk : 3, nullptr, 0,
                            0);
}

int start_amount(void *data, uint64_t *next) {
    return JD_vega_send_amount(dev_of(data), id(EStart::Ack), next);
}

int callback(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The call-back is accepted only with step code 3. No answer is sent from here:
    // callback_answer in the continue does that, and VEGA waits in between.
    if (reason_of(dev) != 3) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "received callback at wrong step (step code 0x%02X)", reason_of(dev));
        return J_SM_ERROR;
    }
    J_parser_t *p = vega_data(dev);
    if (!p || J_parser_len(p) == 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "EMV start results contain no tags");
        return J_SM_ERROR;
    }
    std::string all;
    while (J_parser_len(p) > 0) {
        size_t vp = 0, vl = 0;
        // All TLVs go into one string here, so vp counts from its beginning and the start of the
        // current one has to be remembered. With 8 characters collected and 9F270180 added, before
        // is 8 and vp is 14, and the log shows the 6 characters 9F2701.
        size_t before = all.size();
        if (!JD_vega_read_next_tlv_buf(p, &all, &vp, &vl)) {
            J_wipe(all.data(), all.size());
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "error parsing TLV tag from EMV start results");
            return J_SM_ERROR;
        }
        // The tag and length only: the values are the card's.
        JD_dev_log(dev, JD_LOG_DEBUG, "emv start - tag: %.*s", (int)(vp - before),
                   all.c_str() + before);
    }
    // Stored twice on purpose: later stages merge their tags into "icc", while
    // JD_TCPX_KEY_START_TAGS keeps those of the start by themselves.
    JD_icc_set(dev, all.c_str(), 1);
    dev->params->remove(JD_TCPX_KEY_START_TAGS);
    dev->params->insert_str(JD_TCPX_KEY_START_TAGS, all.c_str());
    J_wipe(all.data(), all.size());
    // Set only after all tags were read and stored, so a failed start does not leave it behind.
    J_kvs_set(dev->kvs, "needcontinue", "yes");
    return J_SM_DONE;
}

int reload(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // The count is kept in the params because the state is left and entered again for each round.
    // Counting from 0, the first three stops with reason 164 give 1, 2 and 3 and each sends a
    // reload; the fourth gives 4, which is above kMaxReloads, and ends the start.
    uint64_t rounds = dev->params->get_uint(JD_TCPX_KEY_RELOADS) + 1;
    if (rounds > kMaxReloads) {
        JD_dev_set_result(dev, JD_RESULT_DEVICENOTLOADED,
                          "device not loaded (no init file found after %llu reloads)",
                          (unsigned long long)kMaxReloads);
        return J_SM_ERROR;
    }
    put_uint(dev, JD_TCPX_KEY_RELOADS, rounds);
    // The answer comes back through Ack and Receive under kScInit. If it is good, start_receive
    // jumps to Send, so the start command is repeated without showing the wait message again.
    return JD_vega_send_emv(dev, id(EStart::Ack), next, kScInit, 8, nullptr, 0, kReloadResendMs);
}

int start_ack(void *data, uint64_t *next) {
    return ack_then(dev_of(data), id(EStart::Receive), next, "send during EMV START", kVegaWaitMs);
}

int start_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t scode = 0, reason = 0;
    // A packet that says "keep waiting" may have come in one read with the
    // next one: read on, as nothing else may wake this state for it.
    for (;;) {
        int rc = receive(dev, "receive response in EMV START", &scode);
        if (rc != J_SM_NEXT)
            return rc;
        reason = reason_of(dev);
        // The timer is left running while such packets are skipped, so a VEGA that only keeps
        // asking for patience still runs into the timeout.
        if (scode == kScStart && reason == 1)
            continue;
        if (scode != kScCvmList)
            break;
        JD_dev_log(dev, JD_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    }
    // Stopped only when a packet calls for action. The time a user then spends on a menu does not
    // count against VEGA, and the ACK to the next answer arms the timer again.
    JD_tcpx_stop_timer(dev);
    switch (scode) {
        case kScInit:
            // These three reasons let the start command be sent again; any other ends the start as
            // not loaded.
            if (reason == 1 || reason == 9 || reason == 10)
                return go(next, EStart::Send);
            if (reason == 161)
                JD_dev_set_result(dev, JD_RESULT_DEVICENOTLOADED,
                                  "device not loaded (init file invalid)");
            else if (reason == 164)
                JD_dev_set_result(dev, JD_RESULT_DEVICENOTLOADED,
                                  "device not loaded (no init file found)");
            else
                JD_dev_set_result(dev, JD_RESULT_DEVICENOTLOADED,
                                  "device not loaded (rcode: 0x%02X)", reason);
            return J_SM_ERROR;
        // Reason 1 was already used up in the loop above, so only failures arrive here. The in-EMV
        // flag stays set, unlike for a stop, and the cleanup still ends the transaction.
        case kScStart:
            if (reason == 156 || reason == 161)
                JD_dev_set_result(dev, JD_RESULT_FAILURE_ICC, "error communicating with chip");
            else if (reason == 159)
                JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "chip card removed prematurely");
            else if (reason == 163)
                JD_dev_set_result(dev, JD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
            else
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                                  reason);
            return J_SM_ERROR;
        case kScSelectApp:
            return go(next, EStart::Apps);
        case kScSelectLanguage:
            return go(next, EStart::Language);
        case kScGetAmount:
            return go(next, EStart::Amount);
        case kScConfirm:
            return go(next, EStart::Confirm);
        case kScCallBack:
            return go(next, EStart::CallBack);
        case kScStop: {
            // VEGA has ended the transaction itself. The flag goes before the reason is examined,
            // so that none of the error returns below makes the cleanup stop it a second time.
            set_flag(dev, JD_TCPX_KEY_IN_EMV, false);
            if (stop_common(dev, reason) == J_SM_ERROR)
                return J_SM_ERROR;
            switch (reason) {
                case 3:
                    JD_dev_set_result(dev, JD_RESULT_CARDDECLINE, "card declined");
                    return J_SM_ERROR;
                case 157:
                    JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
                    return J_SM_ERROR;
                case 163:
                case 173:
                    JD_dev_set_result(dev, JD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
                    return J_SM_ERROR;
                // The one stop that does not end the stage: VEGA has no init file, so the saved
                // parameters are reloaded and the start is tried again.
                case 164:
                    return go(next, EStart::Reload);
                default:
                    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "EMV start exited early (rcode 0x%02X)", reason);
                    return J_SM_ERROR;
            }
        }
        default:
            return unexpected_scode(dev, scode);
    }
}

// --- EMV continue ----------------------------------------------------------------------------

bool interac_only(void *data, int *status, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Other cards skip the menu and the Account row as well. The target has to be named, because
    // falling through would land on Account, which fails without a selection.
    if (!JD_vega_is_interac(dev)) {
        *status = J_SM_NEXT;
        *next = id(ECont::CallBack);
        return false;
    }
    menu_reset(dev, kSelectAccount);
    // The order is the meaning: there are no tags, so account reads index 0 as "checking" and 1 as
    // "savings".
    dev->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, prompt(dev, kChequing));
    dev->params->insert_str(JD_TCPX_KEY_MENU_ENTRIES, prompt(dev, kSavings));
    JD_emvstatus_update(dev, JD_EMVSTATUS_ACCOUNTTYPE);
    return true;
}

int account(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_TCPX_KEY_MENU_SELECTION)) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "account type selected from menu is missing");
        return J_SM_ERROR;
    }
    uint64_t sel = dev->params->get_uint(JD_TCPX_KEY_MENU_SELECTION);
    if (sel > 1) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "unhandled account type was selected from menu");
        return J_SM_ERROR;
    }
    const char *type = sel == 0 ? "checking" : "savings";
    J_kvs_set(dev->kvs, "accounttype", type);
    JD_dev_log(dev, JD_LOG_INFO, "selected account type \"%s\"", type);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    return J_SM_NEXT;
}

int callback_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Nothing is sent for this entry mode, so the jump goes to Receive and not to Ack, which would
    // wait for the ACK of a packet that never went out.
    if (dev->params->get_uint(JD_TCPX_KEY_CARD_ENTRY) == 4)
        return go(next, ECont::Receive);
    uint64_t type = dev->params->get_uint(JD_TCPX_KEY_TRANTYPE);
    bool money_back = type == JD_TRANTYPE_REFUND || type == JD_TRANTYPE_ACTIVATION ||
                      type == JD_TRANTYPE_RELOAD || type == JD_TRANTYPE_CASHOUT ||
                      type == JD_TRANTYPE_ADMIN;
    // The refund TLV goes out only for the types listed above and only when the debit flag is off;
    // otherwise the answer is an OK without data. The constant is hex text, hence the hex variant
    // of the send.
    if (!dev->params->get_bool(JD_TCPX_KEY_IS_DEBIT) && money_back)
        return JD_vega_send_emv_hex(dev, id(ECont::Ack), next, kScCallBack, kReasonOk,
                                    kInteracRefundTlv, 0);
    return JD_vega_send_emv(dev, id(ECont::Ack), next, kScCallBack, kReasonOk, nullptr, 0, 0);
}

int cont_amount(void *data, uint64_t *next) {
    return JD_vega_send_amount(dev_of(data), id(ECont::Ack), next);
}

int previous_amount(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (reason_of(dev) != kReasonAsk)
        return unexpected_reason(dev, reason_of(dev));
    // No earlier amount is looked up: the answer is the text "0", whatever the transaction.
    return JD_vega_send_emv_str(dev, id(ECont::Ack), next, kScPreviousAmount, kReasonOk, "0", 0);
}

int pin_setup(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (reason_of(dev) != kReasonAsk)
        return unexpected_reason(dev, reason_of(dev));
    // 22 lets the PIN entry go ahead, 13 reports the bypass. Once pin_result has noted a bypass, a
    // further PIN request is answered with 13 straight away and the PIN status is not raised
    // again.
    uint8_t answer = 22;
    if (dev->params->get_bool(JD_TCPX_KEY_PIN_BYPASSED)) {
        JD_dev_log(dev, JD_LOG_INFO, "Offline pin bypassed");
        answer = 13;
    } else {
        JD_emvstatus_update(dev, JD_EMVSTATUS_PIN);
    }
    return JD_vega_send_emv(dev, id(ECont::Ack), next, kScReleaseSsa, answer, nullptr, 0, 0);
}

int pin_result(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t reason = reason_of(dev);
    uint64_t message = 0;
    // VEGA reports the outcome of the PIN entry under kScConfirm and expects an answer under the
    // same code. Accepted and bypassed are answered at once; for a wrong PIN the answer is held
    // back until the user has had time to read the message.
    switch (reason) {
        case 23:
            JD_dev_log(dev, JD_LOG_INFO, "Offline pin bypassed");
            // Remembered for pin_setup, in case VEGA asks for the PIN again.
            set_flag(dev, JD_TCPX_KEY_PIN_BYPASSED, true);
            JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
            return JD_vega_send_emv(dev, id(ECont::Ack), next, kScConfirm, 13, nullptr, 0, 0);
        case 12:
            JD_dev_log(dev, JD_LOG_INFO, "Offline pin accepted");
            JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
            return JD_vega_send_emv(dev, id(ECont::Ack), next, kScConfirm, kReasonOk, nullptr, 0,
                                    0);
        case 165:
        case 166:
        case 168:
            message = kPinRetry;
            break;
        case 167:
            message = kPinLastTry;
            break;
        default:
            return unexpected_reason(dev, reason);
    }
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, prompt(dev, message));
    // Started before the message is displayed, so the time taken to draw it is part of the 2000
    // ms.
    JD_tcpx_force_delay(dev, kPinMessageMs);
    return go(next, ECont::PinShow);
}

int pin_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Nothing is sent until the delay is over. The OK that follows only acknowledges the result;
    // if VEGA wants another try, its next packet leads back to PinSetup.
    if (JD_tcpx_force_delay_running(dev))
        return J_SM_WAIT;
    return JD_vega_send_emv(dev, id(ECont::Ack), next, kScConfirm, kReasonOk, nullptr, 0, 0);
}

int cont_end(void *data, uint64_t *) {
    return end_tags(dev_of(data), "error parsing TLV tag from EMV continue results",
                    "emv continue");
}

int cont_ack(void *data, uint64_t *next) {
    return ack_then(dev_of(data), id(ECont::Receive), next, "send during EMV CONTINUE",
                    kVegaWaitMs);
}

int cont_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t scode = 0;
    // The CVM list may have come in one read with the next packet: read on.
    for (;;) {
        int rc = receive(dev, "receive response in EMV CONTINUE", &scode);
        if (rc != J_SM_NEXT)
            return rc;
        if (scode != kScCvmList)
            break;
        JD_dev_log(dev, JD_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    }
    JD_tcpx_stop_timer(dev);
    uint8_t reason = reason_of(dev);
    switch (scode) {
        case kScGetAmount:
            return go(next, ECont::Amount);
        // In this stage the code brings the PIN result, not an application to confirm as in the
        // start.
        case kScConfirm:
            return go(next, ECont::PinResult);
        case kScReleaseSsa:
            return go(next, ECont::PinSetup);
        case kScPreviousAmount:
            return go(next, ECont::Previous);
        case kScGoOnline:
            JD_dev_log(dev, JD_LOG_INFO, "GO ONLINE");
            // Both keys are set before the tags are handled. The in-EMV flag stays on, since VEGA
            // now waits for the host's answer, which the complete delivers.
            J_kvs_set(dev->kvs, "needcomplete", "yes");
            J_kvs_set(dev->kvs, "goonline", "yes");
            return go(next, ECont::EndTags);
        case kScStop:
            set_flag(dev, JD_TCPX_KEY_IN_EMV, false);
            if (stop_common(dev, reason) == J_SM_ERROR)
                return J_SM_ERROR;
            // An end without the host: the final tags are collected, and "goonline" and
            // "needcomplete" are not set on this path.
            if (reason == 2 || reason == 4)
                return go(next, ECont::EndTags);
            if (reason == 3) {
                // The decline is only noted here and turned into the result by end_tags, because
                // setting the error now would lose the tags that came with the stop.
                set_flag(dev, JD_TCPX_KEY_DECLINED, true);
                return go(next, ECont::EndTags);
            }
            if (reason == 160) {
                JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "timeout (offline pin entry)");
                return J_SM_ERROR;
            }
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "EMV continue exited early (rcode 0x%02X)", reason);
            return J_SM_ERROR;
        default:
            return unexpected_scode(dev, scode);
    }
}

// --- EMV complete ----------------------------------------------------------------------------

int host_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // VEGA is told even when the host could not be reached, as it still has to finish its
    // transaction and return the final tags. Reason 162 goes without data, and any host tags in
    // the params are not looked at.
    if (dev->params->get_bool(JD_TCPX_KEY_HOST_UNREACHABLE))
        return JD_vega_send_emv(dev, id(EComp::Ack), next, kScGoOnline, 162, nullptr, 0, 0);
    const char *host = dev->params->get_str(JD_TCPX_KEY_HOST_TLV);
    J_buf_t *buf = J_buf_create();
    // The host's tags come in standard form and are rewritten for VEGA. Missing host tags are
    // treated as an empty text. The buffer belongs to this function and is released on both ways
    // out.
    if (!JD_vega_convert_tlv_from_std(dev, buf, host ? host : "", "emv complete (host)")) {
        J_buf_destroy(buf);
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "error reading tags returned in GO ONLINE response from host: %s",
                          host ? host : "");
        return J_SM_ERROR;
    }
    int rc = JD_vega_send_emv_buf(dev, id(EComp::Ack), next, kScGoOnline, kReasonOk, buf, 0);
    J_buf_destroy(buf);
    return rc;
}

int comp_end(void *data, uint64_t *) {
    return end_tags(dev_of(data), "error parsing TLV tag from EMV complete results",
                    "emv complete (card)");
}

int comp_ack(void *data, uint64_t *next) {
    return ack_then(dev_of(data), id(EComp::Receive), next, "send during EMV COMPLETE",
                    kCompleteWaitMs);
}

int comp_receive(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t scode = 0;
    // No loop as in the other two stages: a CVM list is not skipped here but ends the stage as an
    // unexpected code.
    int rc = receive(dev, "receive response in EMV COMPLETE", &scode);
    if (rc != J_SM_NEXT)
        return rc;
    JD_tcpx_stop_timer(dev);
    if (scode != kScStop)
        return unexpected_scode(dev, scode);
    // Cleared only once a stop has really come. After any other code the flag is still set, and
    // the cleanup stops VEGA.
    set_flag(dev, JD_TCPX_KEY_IN_EMV, false);
    uint8_t reason = reason_of(dev);
    if (stop_common(dev, reason) == J_SM_ERROR)
        return J_SM_ERROR;
    if (reason == 2 || reason == 4)
        return go(next, EComp::EndTags);
    if (reason == 3) {
        set_flag(dev, JD_TCPX_KEY_DECLINED, true);
        return go(next, EComp::EndTags);
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0x%02X)",
                      reason);
    return J_SM_ERROR;
}

// --- EMV cancel ------------------------------------------------------------------------------

int stop_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Cleared before the send, so that a cancel which fails or times out is not taken as a
    // transaction still to be stopped.
    set_flag(dev, JD_TCPX_KEY_IN_EMV, false);
    // Reason 0 is the value that stop_common reads as canceled when it comes from VEGA.
    return JD_vega_send_emv(dev, id(ECancel::Ack), next, kScStop, 0, nullptr, 0, kStopResendMs);
}

int stop_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int rc = JD_vega_receive_ack(dev, id(ECancel::Settle), next, "EMV cancel (stop transaction)");
    // The card removal that follows runs on its own timer.
    if (rc != J_SM_WAIT)
        JD_tcpx_stop_timer(dev);
    return rc;
}

// VEGA answers a stop with packets of its own (its own stop, repeated
// until acknowledged); what came is dropped here so that none of it is
// taken for the next transaction's answer.
int settle(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The delay is polled: the state is entered again until the 10 ms are over, and nothing is
    // dropped before that, so packets arriving in this time are caught too.
    if (JD_op_delay(dev, kSettleMs))
        return J_SM_WAIT;
    // A late packet can sit in three places: among the pending messages, in unread input and in
    // the queue of asynchronous messages. All three are emptied before the card removal starts, so
    // that nothing it waits for is thrown away.
    JD_messaging_clear_pending_messages(dev);
    JD_tcpx_flush_reads(dev);
    JD_tcpx_clear_async_queue(dev);
    return J_SM_NEXT;
}

}  // namespace
