#pragma once
// The Augusta driver: its private data, the parameter-store keys of its
// flows, the request and answer routines every flow stands on, and the
// machines the slots install.
//
// The Augusta is a USB HID card reader (stripe head, contact chip slot with
// a lit bezel, no keypad or display); it speaks NGA frames whose payloads
// carry no length field, and answers 06 + body or 15 + code.
#include <cstdint>
#include <string>
#include <vector>

#include "idtech/idtech_internal.h"

// Parameter-store keys of the Augusta flows.
enum JD_augusta_key : uint64_t {
    JD_AUG_KEY_TRANTYPE = 1,
    JD_AUG_KEY_IN_EMV = 2,
    JD_AUG_KEY_ICC = 3,  // chip items gathered from start to complete
    JD_AUG_KEY_FW_OFFSET = 4,
    JD_AUG_KEY_FW_BLOCK = 5,
    JD_AUG_KEY_FW_BLOCK_SIZE = 6,
    JD_AUG_KEY_FW_ADDRESS = 7,
    JD_AUG_KEY_ENC_TYPE = 9,
    JD_AUG_KEY_FALLBACK = 10,
    JD_AUG_KEY_DATETIME = 11,
    JD_AUG_KEY_AMOUNT = 12,
    JD_AUG_KEY_INTERFACES = 13,
    JD_AUG_KEY_CARD_TIMEOUT = 14,
    JD_AUG_KEY_RID = 15,
    JD_AUG_KEY_CAPK = 16,
    JD_AUG_KEY_AID = 17,
    JD_AUG_KEY_HOST_TLV = 18,
    JD_AUG_KEY_HOST_DOWN = 19,
    JD_AUG_KEY_LED_OFF_DELAY = 20,
};
constexpr uint64_t JD_AUG_KEY_LAST = JD_AUG_KEY_LED_OFF_DELAY;
// A partial clear keeps keys 1 to 8: the transaction type and the open chip
// transaction live across a payment's steps.
constexpr uint64_t JD_AUG_KEY_FIRST_PARTIAL = JD_AUG_KEY_ENC_TYPE;

constexpr int64_t JD_AUG_CARD_TIMEOUT_MS = 150000;
constexpr uint64_t JD_AUG_POLL_MS = 500;

// An operation's result and error text, kept to be put back.
struct JD_augusta_saved_result {
    bool saved = false;
    JD_result_t result = JD_RESULT_NONE;
    bool had_error = false;
    std::string error;
    void save(JD_dev_t *dev);
    void restore(JD_dev_t *dev);  // nothing when none was saved
};

struct JD_augusta_data {
    J_kvs_t *info = nullptr;  // serialnum, device_model, device_fwver, device_kernver, loadid
    JD_messaging_idtech_t *messenger = nullptr;
    J_event_timer_t *poll_timer = nullptr;
    uint32_t polls = 0;  // the swipe poll's and the card-status poll's count
    bool armed = false;  // the reader waits for a swipe and must be disarmed
    // A request's answer is still owed (see JD_augusta_settle).
    JD_idtech_owed_answer owed;
    // By then (ms, monotonic) the reader has answered the request in
    // flight or will not: its answer time.
    int64_t owed_until_ms = 0;
    // The last operation ended with an answer still owed: the next one's
    // first request waits it out (see JD_augusta_send_request).
    bool owed_by_last_op = false;
    // The request in flight, the one the last answer with data answered
    // and that answer's digest (no card data is kept): a copy of that
    // answer arriving after the next request went out would be taken for
    // its answer (see JD_augusta_receive).
    std::string request;
    std::string answered_request;
    std::string answer_digest;
    bool copy_dropped = false;
    bool no_datetime = false;  // an "S" model: no clock
    bool bootloader = false;
    // The open connection is the boot loader's: an update that ends on it
    // (timed out, cancelled) closes it rather than leave the next operation
    // talking to the boot loader.
    bool on_bootloader = false;
    std::string saved_address;
    std::string fw_name;
    std::vector<unsigned char> fw_data;
    // What the boot loader's status refused, given as the update's end
    // once the library hands the operation back.
    JD_result_t fw_refused = JD_RESULT_NONE;
    std::string fw_refusal;
    // The result that stood before a run of failed card-status polls: a
    // good poll after them puts it back.
    JD_augusta_saved_result status_saved;
    // The result a chip step ended with, kept while its clean-up cancels on
    // the reader and waits for the card: what those meet on the way (a
    // reader whose transaction is already over refusing the cancel) does
    // not replace it.
    JD_augusta_saved_result step_saved;
    // The chip bezel was lit and not yet put out.
    bool bezel_lit = false;
    // A chip start's card wait ends by then (ms, monotonic; 0: no limit)
    // however many messages the reader shows.
    int64_t card_deadline_ms = 0;
    // The wait for the card to be taken out ends by then (ms, monotonic),
    // whatever the requests on the way (the bezel's blink) do with the
    // response timer.
    int64_t removal_deadline_ms = 0;
};
typedef struct JD_augusta_data JD_augusta_data_t;

// The driver's entry rules and result tag, put on the device with its data.
extern const JD_gate_t jd_augusta_gate;
JD_augusta_data_t *JD_augusta_data_create(JD_dev_t *dev);
void JD_augusta_data_destroy(JD_augusta_data_t *data);
inline JD_augusta_data_t *JD_augusta_data(JD_dev_t *dev) {
    return JD_gate_data<JD_augusta_data_t>(dev, jd_augusta_gate);
}

// All: the whole store, Partial: keys 9 to 20 (an open chip transaction's
// survive); the firmware image goes in both unless the boot loader has it.
void JD_augusta_clear_state(JD_dev_t *dev, JD_clear level);
const char *JD_augusta_get_loas(void);
bool JD_augusta_in_emv(JD_dev_t *dev);

// Poll timer: a state that paces itself starts it; a state waiting for it
// asks whether it still runs.
void JD_augusta_poll_start(JD_dev_t *dev, uint64_t ms);
void JD_augusta_poll_stop(JD_dev_t *dev);
bool JD_augusta_poll_running(JD_dev_t *dev);
void JD_augusta_response_timer(JD_dev_t *dev, int64_t ms);  // 0 stops it

// Sends hex as one frame with these resends; starts the response timer
// with timeout_ms (a negative value leaves it as it is). Answers J_SM_NEXT,
// or J_SM_WAIT while an operation's first request waits out an answer the
// operation before was still owed (nothing sent yet; call again).
int JD_augusta_send_request(JD_dev_t *dev, const char *hex, uint32_t resends, uint64_t resend_ms,
                            int64_t timeout_ms);
// 3 resends every 500 ms, 2000 ms for the answer.
int JD_augusta_send_standard_request(JD_dev_t *dev, const char *hex);

// The next answer of the device's input with its ACK or NAK judged: notices
// in front of it are passed over (every whole frame already there is looked
// at). J_SM_WAIT when none is there yet (or the NAK is being resent); on
// J_SM_NEXT *answer (when given) holds the body after the ACK (the caller
// destroys it) and *code a tolerated NAK's code (0 for an ACK).
int JD_augusta_receive(JD_dev_t *dev, const char *op, const uint16_t *tolerated, size_t count,
                       J_parser_t **answer, uint16_t *code);
// The same, the body dropped; resending and the response timer stop unless
// the answer is a wait. *code (when given) as for JD_augusta_receive.
int JD_augusta_receive_empty_response(JD_dev_t *dev, const char *op, const uint16_t *tolerated,
                                      size_t count, uint16_t *code = nullptr);
// An acknowledgement with nothing after it: the reader took a request. A
// second one (a doubled frame) is no answer to wait for.
bool JD_augusta_is_bare_ack(const J_parser_t *answer);

// Answers carry no trace of their request, so an answer still owed when a
// flow is cancelled would be taken for the next request's, and every answer
// after it for the one before. A clean-up's first request settles first:
// J_SM_WAIT until the owed answer is in (or 300 ms passed), which is
// dropped; then J_SM_NEXT.
int JD_augusta_settle(JD_dev_t *dev);

// The reader's own display message (49 72 01 ...): JD_AUG_NOT_OUTPUT_MESSAGE
// when the answer is none (it is left unread), JD_AUG_BAD_OUTPUT_MESSAGE
// when it is malformed (DEVICE_ERROR recorded), else its mode
// (JD_IDTECH_DISPLAY_MENU .. JD_IDTECH_DISPLAY_CLEAR).
constexpr int JD_AUG_NOT_OUTPUT_MESSAGE = JD_IDTECH_NOT_OUTPUT_MESSAGE;
constexpr int JD_AUG_BAD_OUTPUT_MESSAGE = JD_IDTECH_BAD_OUTPUT_MESSAGE;
int JD_augusta_check_for_output_message(J_parser_t *answer, JD_dev_t *dev, const char *op,
                                        std::vector<uint64_t> *tags,
                                        std::vector<std::string> *lines);
bool JD_augusta_starts_like_output_message(const J_parser_t *answer);

// Open flows.
J_state_machine_t *JD_augusta_flow_open(void);
J_state_machine_t *JD_augusta_flow_open_after_reboot(void);
J_state_machine_t *JD_augusta_flow_reboot(void);

// Card read: the swipe, and waiting for the card to be taken out.
J_state_machine_t *JD_augusta_flow_swipe(void);
J_state_machine_t *JD_augusta_flow_remove_card(void);

// Device flows: date and time, the LEDs.
J_state_machine_t *JD_augusta_flow_set_datetime(void);
J_state_machine_t *JD_augusta_flow_led_off_delay(void);
J_state_machine_t *JD_augusta_flow_led_off(void);
J_state_machine_t *JD_augusta_flow_led_blink(void);
J_state_machine_t *JD_augusta_flow_led_on(void);
J_state_machine_t *JD_augusta_flow_msr_led_take(void);
J_state_machine_t *JD_augusta_flow_msr_led_release(void);
// Clean-up: puts out a bezel still lit.
J_state_machine_t *JD_augusta_flow_bezel_cleanup(void);
// Pre step of a clean-up's bezel-off state: only while the bezel is lit,
// once an answer still owed is in.
bool JD_augusta_bezel_lit_pre(void *data, int *status, uint64_t *next);

// EMV flows.
J_state_machine_t *JD_augusta_flow_emv_load(void);
J_state_machine_t *JD_augusta_flow_emv_begin(void);
J_state_machine_t *JD_augusta_flow_emv_start(void);
J_state_machine_t *JD_augusta_flow_emv_continue(void);
J_state_machine_t *JD_augusta_flow_emv_complete(void);
J_state_machine_t *JD_augusta_flow_emv_cancel(void);
J_state_machine_t *JD_augusta_flow_emv_cleanup(void);

// Firmware update: checks the image held in the private data and sends the
// reader into its boot loader; the library's reconnects run the rest.
J_state_machine_t *JD_augusta_flow_firmware_update(void);
