#pragma once
// The Spectrum Pro driver's frame: its private data with the three timers,
// the parameter-store keys of its flows, and the request and answer routines
// every flow stands on (the standard request, the response header, the
// empty-answer and ignore-body checks, length-prefixed fields, the reader's
// own display messages, key-press reports and the reader status).
//
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "idtech/idtech_internal.h"

// Parameter-store keys of the Spectrum Pro flows.
enum JD_spectrum_pro_key : uint64_t {
    JD_SP_KEY_TRANTYPE = 1,
    JD_SP_KEY_IN_EMV = 2,
    JD_SP_KEY_ICC = 3,
    JD_SP_KEY_FW_NAME = 5,
    JD_SP_KEY_FW_IMAGE = 6,
    JD_SP_KEY_FW_PREFIX = 7,
    JD_SP_KEY_FW_RESPONSE = 8,
    JD_SP_KEY_FW_SENT = 9,
    JD_SP_KEY_FW_BLOCK = 10,
    JD_SP_KEY_CARD_SEATED = 11,
    JD_SP_KEY_CARD_INSERTED = 12,
    JD_SP_KEY_REMOVAL_START = 13,  // steady-clock ms when the removal wait began
    JD_SP_KEY_SAVED_RESULT = 14,   // the result a chip step's cleanup keeps (owned)
    JD_SP_KEY_ENC_TYPE = 35,       // the stripe record's encryption type (chip start)
    JD_SP_KEY_FALLBACK = 36,       // the stripe read was a fallback from the chip
    JD_SP_KEY_AMOUNT = 15,
    JD_SP_KEY_INTERFACES = 16,
    JD_SP_KEY_CARD_TIMEOUT = 17,
    JD_SP_KEY_LOAD_INDEX = 18,
    JD_SP_KEY_CAPK_COUNT = 19,
    JD_SP_KEY_AID_COUNT = 20,
    JD_SP_KEY_HOST_ICC = 21,
    JD_SP_KEY_HOST_DOWN = 22,
    JD_SP_KEY_CONFIRM_PROMPT = 23,
    JD_SP_KEY_INPUT_TYPE = 24,
    JD_SP_KEY_LISTENING = 25,
    JD_SP_KEY_CARD_CLASSES = 26,
    JD_SP_KEY_CLASS_ENTRIES = 27,
    JD_SP_KEY_SELECT_TYPE = 28,
    JD_SP_KEY_SELECT_AMOUNTS = 29,
    JD_SP_KEY_LINE1 = 30,  // to 33: display lines 1 to 4
    JD_SP_KEY_LINE_INDEX = 34,
    JD_SP_KEY_MENU_ENTRIES = 37,
    JD_SP_KEY_MENU_SELECTED = 38,
    JD_SP_KEY_MENU_FIRST = 39,
    JD_SP_KEY_MENU_TIMEOUT = 40,
    JD_SP_KEY_BEEP_MS = 41,
    JD_SP_KEY_TRIPLE_BEEPS = 42,
    JD_SP_KEY_FULL_LOAD = 43,  // the load was asked to redo the pairing
};
constexpr uint64_t JD_SP_KEY_LAST = JD_SP_KEY_FULL_LOAD;
// A partial clear keeps keys 1 to 4: one payment's type, open chip
// transaction and chip data live across its steps.
constexpr uint64_t JD_SP_KEY_FIRST_PARTIAL = 5;

// Capability bits by PIN pad state.

struct JD_spectrum_pro_data {
    J_kvs_t *info = nullptr;  // what the open flow learns about reader and PIN pad
    JD_messaging_idtech_t *messenger = nullptr;
    J_event_timer_t *poll_timer = nullptr;
    J_event_timer_t *overall_timer = nullptr;
    J_event_timer_t *delay_timer = nullptr;
    J_event_timer_t *settle_timer = nullptr;
    // The wait for a card: its end is the operation's TIMEOUT, as the
    // response timer's would be. It is a timer of its own because the PIN
    // pad requests made during the wait start and stop the response timer.
    J_event_timer_t *card_timer = nullptr;
    // A request's answer still owed (see JD_spectrum_pro_settle).
    JD_idtech_owed_answer owed;
    // The answer headers of the last requests sent, newest last ("" for a
    // PIN pad command, whose answers carry none): see
    // JD_spectrum_pro_stale_answer.
    std::vector<std::string> sent;
    uint32_t unanswered_polls = 0;
    bool pinpad_connected = false;
    bool pinpad_paired = false;
};
typedef struct JD_spectrum_pro_data JD_spectrum_pro_data_t;

// The driver's entry rules and result tag, put on the device with its data.
extern const JD_gate_t jd_spectrum_pro_gate;
JD_spectrum_pro_data_t *JD_spectrum_pro_data_create(JD_dev_t *dev);
void JD_spectrum_pro_data_destroy(JD_spectrum_pro_data_t *data);
inline JD_spectrum_pro_data_t *JD_spectrum_pro_data(JD_dev_t *dev) {
    return JD_gate_data<JD_spectrum_pro_data_t>(dev, jd_spectrum_pro_gate);
}
// Stops the driver's timers: after an operation none may fire into an
// idle device or a later operation's machine.
void JD_spectrum_pro_stop_timers(JD_dev_t *dev);

// All: the whole store, Partial: from JD_SP_KEY_FIRST_PARTIAL on.
void JD_spectrum_pro_clear_state(JD_dev_t *dev, JD_clear level);
inline void JD_spectrum_pro_clear_state(JD_dev_t *dev, bool full) {
    JD_spectrum_pro_clear_state(dev, JD_clear_level(full));
}
bool JD_spectrum_pro_supports_enc_pin(JD_dev_t *dev);
uint64_t JD_spectrum_pro_caps(JD_dev_t *dev);
const char *JD_spectrum_pro_get_loas(JD_dev_t *dev);

// Requests: command bytes, 16-bit little-endian data length, data (all hex
// text in). A resend interval of 0 keeps the messenger's; a response
// timeout of 0 starts no timer. Answer J_SM_NEXT.
int JD_spectrum_pro_send_standard_request_ex(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                             const char *command, const char *data,
                                             uint32_t max_resends, uint64_t resend_ms,
                                             int64_t timeout_ms);
int JD_spectrum_pro_send_standard_request(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                          const char *command, const char *data);

// Answers carry no trace of their request, so an answer still owed when an
// operation is cut short would be taken for the next request's, and every
// answer after it for the one before. A request sent marks its answer owed
// (the reader answers within timeout_ms); taking it (or giving up on it:
// JD_spectrum_pro_stop_waiting) clears the mark. The standard request
// settles first: J_SM_WAIT until the owed answer is in (or the reader's time
// for it, at least 300 ms, passed), which is dropped; then J_SM_NEXT. Within
// a flow every answer is taken before the next request goes out, so only a
// clean-up's or the next operation's first request ever waits here.
void JD_spectrum_pro_owe_answer(JD_dev_t *dev, int64_t timeout_ms);
int JD_spectrum_pro_settle(JD_dev_t *dev);

// Answers.
bool JD_spectrum_pro_consume_header(J_parser_t *message, unsigned command, unsigned sub);
// A request went out: command_hex is a reader request's command (its
// answer header is noted), or empty for a PIN pad command.
void JD_spectrum_pro_sent(JD_dev_t *dev, const char *command_hex);
// An acknowledged answer that belongs to another request sent lately, not
// to this one: it carries the header of another reader request sent (a
// late answer, or the answer to a copy resent or doubled on the line), or,
// where a reader answer with a header is expected, none at all after a PIN
// pad command was sent (its bare ACK or text). Logged; the caller drops it
// and waits on, within the request's own time. With pinpad set the answer
// expected is a PIN pad command's: only a reader answer is stale then. An
// answer with a header no request sent lately is left to the caller's
// header check.
bool JD_spectrum_pro_stale_answer(JD_dev_t *dev, const J_parser_t *message, unsigned command,
                                  unsigned sub, bool pinpad = false);
int JD_spectrum_pro_receive_empty_response(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                           unsigned command, unsigned sub, const char *label,
                                           const uint16_t *tolerated, size_t count);
int JD_spectrum_pro_receive_response_ignore_body(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                                 unsigned command, unsigned sub, const char *label,
                                                 const uint16_t *tolerated, size_t count,
                                                 uint16_t *nak_code);
bool JD_spectrum_pro_parse_field(J_parser_t *message, std::string *out);
bool JD_spectrum_pro_consume_field(J_parser_t *message);

// The reader's display message (27 46 B0 ...): JD_SP_NOT_OUTPUT_MESSAGE
// when the message is none (it is left unread), JD_SP_BAD_OUTPUT_MESSAGE
// when it is malformed (DEVICE_ERROR recorded), else its kind
// (JD_IDTECH_DISPLAY_MENU .. JD_IDTECH_DISPLAY_CLEAR).
constexpr int JD_SP_NOT_OUTPUT_MESSAGE = JD_IDTECH_NOT_OUTPUT_MESSAGE;
constexpr int JD_SP_BAD_OUTPUT_MESSAGE = JD_IDTECH_BAD_OUTPUT_MESSAGE;
int JD_spectrum_pro_check_for_output_message(J_parser_t *message, JD_dev_t *dev, const char *label,
                                             std::vector<uint64_t> *tags,
                                             std::vector<std::string> *lines);

// Key-press reports.
enum JD_spectrum_pro_button {
    JD_SP_BUTTON_NONE = 0,
    JD_SP_BUTTON_HEADER = 1,
    JD_SP_BUTTON_TIMEOUT = 2,
    JD_SP_BUTTON_F1 = 3,
    JD_SP_BUTTON_F2 = 4,
    JD_SP_BUTTON_F3 = 5,
    JD_SP_BUTTON_CANCEL = 6,
    JD_SP_BUTTON_CLEAR = 7,
    JD_SP_BUTTON_ENTER = 8,
    JD_SP_BUTTON_STAR = 9,
    JD_SP_BUTTON_HASH = 10,
    JD_SP_BUTTON_QUESTION = 11,
};
int JD_spectrum_pro_button_from_peek(const J_parser_t *message);
bool JD_spectrum_pro_button_is_final(int type);
const char *JD_spectrum_pro_button_to_string(int type);
// A key-press report taken and not wanted: logged, and a final one ends
// listening (key 25). False when the message is no key-press report.
bool JD_spectrum_pro_note_button(JD_dev_t *dev, const J_parser_t *message);
// An answer came (or the state gives up on it): no more resends, no
// response timer.
void JD_spectrum_pro_stop_waiting(JD_dev_t *dev);

// The reader status answer (after its ACK). false with a constant text in
// *error: the header, a missing field or one of fewer than 6 bytes.
bool JD_spectrum_pro_parse_reader_status(JD_dev_t *dev, J_parser_t *message, const char **error);

// The next answer waiting in the device's input: the reader's own display
// messages in front of it are taken and each restarts the response timer
// (the reader is still working), so a display message and the answer that
// came in one read are both handled now. NULL when none is there yet.
J_parser_t *JD_spectrum_pro_next_answer(JD_dev_t *dev, const char *label, int64_t timeout_ms);
// A PIN pad command's bare answer: J_SM_NEXT on an ACK, J_SM_WAIT while none
// is there (or a NAK is being resent), J_SM_ERROR after a NAK was recorded.
int JD_spectrum_pro_receive_pinpad_ack(JD_dev_t *dev, const char *label, int64_t timeout_ms);

// A PIN pad command's answer limit, and its resends and their interval
// (passthrough, screen, function keys, beeper, numeric input).
namespace spectrum_pro {
constexpr int64_t kAnswerMs = 2000;
constexpr uint32_t kResends = 3;
constexpr uint64_t kResendMs = 500;
}  // namespace spectrum_pro

// Flows (the caller owns the machine; run with the device object as data).
J_state_machine_t *JD_spectrum_pro_flow_enable_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_disable_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_reader_status(void);
// Lines from keys 30 to 33 (a missing key is a single blank); the
// self-contained forms switch passthrough on first and off again however
// the machine ends after that.
J_state_machine_t *JD_spectrum_pro_flow_message_display(void);
J_state_machine_t *JD_spectrum_pro_flow_message_display_in_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_message_clear(void);
J_state_machine_t *JD_spectrum_pro_flow_message_clear_in_passthrough(void);

// A self-contained machine's own passthrough: a guard state (plain, its
// cleanup switches passthrough off on a cancel) and the enable sub-machine
// with JD_spectrum_pro_passthrough_enabled as post come first; its last two
// states are JD_SP_STATE_OFF (passthrough off, post ..._switched_off) and
// JD_SP_STATE_OFF_AFTER_FAILURE (passthrough off, post ..._failed). Body
// states pass their answer through JD_spectrum_pro_or_off, which sends a
// failure through the second so that passthrough is off before the machine
// fails (a machine that fails runs no cleanups).
constexpr uint64_t JD_SP_STATE_OFF = 90;
constexpr uint64_t JD_SP_STATE_OFF_AFTER_FAILURE = 91;
int JD_spectrum_pro_guard(void *data, uint64_t *next);
J_state_machine_t *JD_spectrum_pro_passthrough_cleanup(void);
// The same cleanup for machines that switch passthrough off themselves at
// their end: it runs when they are cancelled or fail.
J_state_machine_t *JD_spectrum_pro_passthrough_cleanup_on_error(void);
int JD_spectrum_pro_or_off(int status, uint64_t *next);
int JD_spectrum_pro_passthrough_enabled(void *data, int sub_status, uint64_t *next);
int JD_spectrum_pro_passthrough_switched_off(void *data, int sub_status, uint64_t *next);
int JD_spectrum_pro_passthrough_failed(void *data, int sub_status, uint64_t *next);

// PIN pad function keys and beeper (in-passthrough forms, and self-contained
// forms with their own passthrough).
J_state_machine_t *JD_spectrum_pro_flow_start_listening_fkey(void);
J_state_machine_t *JD_spectrum_pro_flow_stop_listening(void);
J_state_machine_t *JD_spectrum_pro_flow_stop_listening_in_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_fkey_press_delay(void);
J_state_machine_t *JD_spectrum_pro_flow_disable_beeper(void);
J_state_machine_t *JD_spectrum_pro_flow_disable_beeper_in_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_enable_beeper(void);
J_state_machine_t *JD_spectrum_pro_flow_enable_beeper_in_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_single_beep(void);
J_state_machine_t *JD_spectrum_pro_flow_single_beep_in_passthrough(void);
J_state_machine_t *JD_spectrum_pro_flow_triple_beep(void);
J_state_machine_t *JD_spectrum_pro_flow_triple_beep_in_passthrough(void);

// Identity answers (after the ACK): the session start answer carries the
// serial number (checked against the one already known), the extended
// version answer bootloader versions in its place. JD_RESULT_SUCCESS, or the
// failure's code with a constant text in *error; values read before a
// failure stay in the info dictionary.
enum class JD_sp_identity { Session, Extended };
JD_result_t JD_spectrum_pro_parse_identity(JD_dev_t *dev, J_parser_t *message, JD_sp_identity kind,
                                           const char **error);
JD_result_t JD_spectrum_pro_parse_kernel_info(JD_dev_t *dev, J_parser_t *message,
                                              const char **error);

J_state_machine_t *JD_spectrum_pro_flow_start_session(void);
J_state_machine_t *JD_spectrum_pro_flow_end_session(void);
J_state_machine_t *JD_spectrum_pro_flow_open(void);
J_state_machine_t *JD_spectrum_pro_flow_open_reboot(void);

J_state_machine_t *JD_spectrum_pro_flow_close(void);
J_state_machine_t *JD_spectrum_pro_flow_reboot(void);

// Screen lines: text broken into at most 4 lines of 20 characters into keys
// 30 upwards, the keys of the lines not used removed. Answers the number of
// lines; 0 for an empty text, and for one that does not fit when lines past
// the fourth may not be dropped (the keys are then left as they were).
size_t JD_spectrum_pro_set_screen_lines(JD_dev_t *dev, const char *text, bool drop_extra);
// The transaction type's name and "$" with the amount (keys 1 and 15) as
// screen lines; their count, 0 when nothing fits.
size_t JD_spectrum_pro_display_trantype_amount(JD_dev_t *dev);

// The secure-entry prompt table: rows 0 to 6 ("INVOICE NUMBER" .. "ZIP
// CODE"), each with a display blob of 512 hex digits per language
// (English, Spanish, French). NULL for a row above 6 or another language.
constexpr size_t JD_SP_PROMPT_COUNT = 7;
constexpr size_t JD_SP_PROMPT_HEX_LEN = 512;
const char *JD_spectrum_pro_prompt_to_string(size_t index);
const char *JD_spectrum_pro_prompt_to_enchex(size_t index, int language);

// ---------------------------------------------------------------- customer prompts and PIN entry
// Yes/no on the PIN pad: the prompt from key 23, result `confirmed`.
J_state_machine_t *JD_spectrum_pro_flow_confirm(void);

// The answer after its ACK: the header of the request (DEVICE_ERROR "%s
// failed: unexpected/malformed message header"), and with empty_body no
// more than a zero length ("... expected empty message body ..."). For the
// states that judge the ACK or NAK themselves.
bool JD_spectrum_pro_check_acked_answer(JD_dev_t *dev, J_parser_t *message, unsigned command,
                                        unsigned sub, const char *label, bool empty_body);

// EMV load (the device's load data: CA keys, terminal, AIDs, then PIN pad
// pairing for 1C and 3C) and the firmware update (the image in key 6 under
// its upper-cased file name in key 5).
J_state_machine_t *JD_spectrum_pro_flow_load(void);
J_state_machine_t *JD_spectrum_pro_flow_load_clear_capks(void);
J_state_machine_t *JD_spectrum_pro_flow_load_capks(void);
J_state_machine_t *JD_spectrum_pro_flow_load_clear_terminal(void);
J_state_machine_t *JD_spectrum_pro_flow_load_terminal(void);
J_state_machine_t *JD_spectrum_pro_flow_load_clear_aids(void);
J_state_machine_t *JD_spectrum_pro_flow_load_aids(void);
J_state_machine_t *JD_spectrum_pro_flow_pinpad_pair(void);
J_state_machine_t *JD_spectrum_pro_flow_update_fw(void);
// A menu on the PIN pad: entries from key 37, the choice left in key 38;
// its time limit key 40 (150 s when missing or 0).
J_state_machine_t *JD_spectrum_pro_flow_menu(void);
// Card class (offered bits in key 26, result `cardclass`) and tip or
// cashback (type in key 28, amounts in key 29; result `percent`, or
// `amount` in hundredths) through the menu.
J_state_machine_t *JD_spectrum_pro_flow_cardclass(void);
J_state_machine_t *JD_spectrum_pro_flow_select_amount(void);
// Digits typed on the PIN pad (input type in key 24), result `input`.
J_state_machine_t *JD_spectrum_pro_flow_input(void);
// Encrypted DUKPT PIN entry, result `ksn` and `pin`.
J_state_machine_t *JD_spectrum_pro_flow_pin(void);

// What the confirmation and the menus share: the cleanup run after every
// end (key-press pause, stop listening, clear screen, passthrough off).
J_state_machine_t *JD_spectrum_pro_flow_prompt_cleanup(void);
// Takes every key-press report waiting. on_key answers J_SM_DONE or
// J_SM_ERROR to end the prompt (returned at once), J_SM_WAIT for a key it
// took, 0 for one it does not want (logged here). *stopped_listening: a
// final report was taken (the PIN pad no longer listens; key 25 removed).
// 0 when the reports ran out without an end.
int JD_spectrum_pro_take_keys(JD_dev_t *dev, bool *stopped_listening,
                              const std::function<int(int type, const char *name)> &on_key);
// The cardholder answered: logged, the overall timer stopped.
void JD_spectrum_pro_key_answered(JD_dev_t *dev, const char *key_name, const char *what);
// The overall timer ran out (or never ran): TIMEOUT recorded, true.
bool JD_spectrum_pro_prompt_timed_out(JD_dev_t *dev);

// Lists owned by the parameter store (keys 27, 29 and 37).
template <class T>
void JD_spectrum_pro_put_list(JD_dev_t *dev, uint64_t key, std::vector<T> list) {
    dev->params->remove(key);
    dev->params->insert_obj(key, new std::vector<T>(std::move(list)),
                            [](void *p) { delete static_cast<std::vector<T> *>(p); });
}
template <class T>
const std::vector<T> *JD_spectrum_pro_get_list(JD_dev_t *dev, uint64_t key) {
    return static_cast<const std::vector<T> *>(dev->params->get_obj(key));
}

// Payment flows: the stripe read, the wait for a card to be inserted (with
// the transaction on the PIN pad) or taken out, and the chip transaction in
// its steps. Payment status 2 (card removal) goes to the caller's status
// callback when a removal wait begins.
J_state_machine_t *JD_spectrum_pro_flow_swipe(void);
J_state_machine_t *JD_spectrum_pro_flow_insert_poll(void);
// full: the form of the remove-card slot and the EMV cancel; else the
// swipe's own.
J_state_machine_t *JD_spectrum_pro_flow_remove_card(bool full);
J_state_machine_t *JD_spectrum_pro_flow_emv_begin(void);
J_state_machine_t *JD_spectrum_pro_flow_emv_start(void);
J_state_machine_t *JD_spectrum_pro_flow_emv_continue(void);
J_state_machine_t *JD_spectrum_pro_flow_emv_complete(void);
J_state_machine_t *JD_spectrum_pro_flow_emv_cancel(void);
// Attached to the answer states of the chip steps: a step that fails or is
// cancelled cancels the reader's transaction and waits for the card. The
// result that stood when it began is the operation's result after it.
J_state_machine_t *JD_spectrum_pro_flow_emv_cancel_cleanup(void);
// The card insert prompt (transaction line, a blank line when there is
// room, "INSERT CARD") into keys 30 to 33; false with INVALIDUSE recorded
// when it does not fit.
bool JD_spectrum_pro_set_insert_prompt(JD_dev_t *dev);
// Pre steps (data: the device): the insert prompt before a card wait, and
// payment status 2 before a removal wait.
bool JD_spectrum_pro_before_insert_poll(void *data, int *status, uint64_t *next);
bool JD_spectrum_pro_before_removal(void *data, int *status, uint64_t *next);
