#pragma once
// What the two ID TECH drivers (Spectrum Pro, Augusta) share: NGA frames and
// the two transport layers under them, the per-device messenger that resends
// the last request, answer judging with the NAK codes and their texts, the
// reader's own display messages, the encrypted card record, TLV items with
// the readers' "not plain" flags, the EMV load records and the EMV payment
// requests with their final answers.
//
// Everything runs on the device's event loop. Judging routines answer the
// state-machine statuses (J_SM_NEXT, J_SM_ERROR, J_SM_WAIT, J_SM_DONE); a
// failure has its result code and "error" text set through the core's
// JD_dev_set_result.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/jd_gate.h"
#include "core/jd_internal.h"

// ---------------------------------------------------------------- frames
// 02 | length n (16-bit, low byte first) | payload | XOR | SUM8 | 03

constexpr unsigned char JD_NGA_STX = 0x02;
constexpr unsigned char JD_NGA_ETX = 0x03;
constexpr unsigned char JD_NGA_ACK = 0x06;
constexpr unsigned char JD_NGA_NAK = 0x15;
constexpr size_t JD_NGA_OVERHEAD = 6;          // STX, two length bytes, XOR, SUM, ETX
constexpr size_t JD_NGA_MAX_PAYLOAD = 65535;   // what the length field holds
constexpr size_t JD_NGA_MAX_TRANSPORT = 6000;  // the largest message either layer carries
// The byte trace by NGA frame (serial) or report (USB HID), card reports
// masked; chosen by the device's connection kind.
void JD_idtech_set_traffic_rules(JD_dev_t *dev);
// JD_nga_parser_read_message statuses (the numbers are the readers').
enum {
    JD_NGA_READ_OK = 0,
    JD_NGA_READ_SHORT = 1,  // missing arguments, or less than a whole frame
    JD_NGA_READ_NO_STX = 2,
    JD_NGA_READ_NO_ETX = 3,
    JD_NGA_READ_BAD_CHECK = 5,  // XOR or sum
};

// Appends one frame for the payload to out (no checks; the writer's core).
void JD_nga_frame_append(J_buf_t *out, const unsigned char *payload, size_t len);
// Appends the frame to out and writes out through io. 0 without io or out or
// for a payload over 65535 bytes; 1 otherwise (nothing written for an empty
// payload). What a layer does not take of the frame is dropped from out:
// the messenger's resend rewrites the whole request, and a tail sent later
// would reach the reader as a malformed message.
int JD_nga_parser_write_message(J_io_t *io, J_buf_t *out, const unsigned char *payload, size_t len);
int JD_nga_parser_write_message_hex(J_io_t *io, J_buf_t *out, const char *hex);
// Reads the frame at the front of in; on JD_NGA_READ_OK its payload is
// appended to out and the frame consumed (what follows stays). Any other
// status drops the whole input (but for missing arguments).
int JD_nga_parser_read_message(J_parser_t *in, J_parser_t *out);
// The payload of the first frame of the device's input as a new parser (the
// caller destroys it), or NULL (empty input, or a dropped frame, logged).
J_parser_t *JD_idtech_read_message(JD_dev_t *dev);

// ---------------------------------------------------------------- layers
// "IDTECH_HID": every frame in 65-byte reports (report id 0, control byte:
// bits 0-6 data count 1..63, bit 7 more reports follow; 63 data bytes).
// "IDTECH_SERIAL": whole frames cut from the byte stream. Both hand a READ
// event up only once a whole message is queued, and a read never spans two.
constexpr size_t JD_IDTECH_HID_REPORT = 65;
constexpr size_t JD_IDTECH_HID_DATA = 63;
extern const char JD_IDTECH_HID_LAYER[];     // "IDTECH_HID"
extern const char JD_IDTECH_SERIAL_LAYER[];  // "IDTECH_SERIAL"
int JD_idtech_add_hid_composer(J_io_t *io);  // 1 or 0
void JD_idtech_hid_composer_reset(J_io_t *io);
void JD_idtech_hid_composer_set_size_check(J_io_t *io, int flag);
int JD_idtech_add_serial_composer(J_io_t *io);  // 1 or 0
void JD_idtech_serial_composer_reset(J_io_t *io);
// Both resets on the device's connection.
void JD_idtech_reset_layers(JD_dev_t *dev);
// The read both layers give the layer above: the rest of the current
// message, or the next queued one; never bytes of two messages.
long JD_idtech_layer_read(J_bytes &current, std::deque<J_bytes> &queue, void *buf, size_t len);

// ---------------------------------------------------------------- messenger
typedef struct JD_messaging_idtech JD_messaging_idtech_t;
constexpr uint32_t JD_IDTECH_DEFAULT_RESENDS = 3;
constexpr uint64_t JD_IDTECH_DEFAULT_RESEND_MS = 500;

JD_messaging_idtech_t *JD_messaging_idtech_create(JD_dev_t *dev);
void JD_messaging_idtech_destroy(JD_messaging_idtech_t *m);
// Drops unread input, empties both layers, writes the frame, keeps the
// payload and starts the resend timer (unless no resends are allowed).
void JD_messaging_idtech_send_message(JD_messaging_idtech_t *m, const unsigned char *bytes,
                                      size_t len);
void JD_messaging_idtech_send_message_hex(JD_messaging_idtech_t *m, const char *hex);
void JD_messaging_idtech_stop_resending(JD_messaging_idtech_t *m);
// 1 after resending now (a resend left), else 0.
int JD_messaging_idtech_trigger_resend(JD_messaging_idtech_t *m);
int JD_messaging_idtech_has_more_resends(const JD_messaging_idtech_t *m);
uint32_t JD_messaging_idtech_get_max_resends(const JD_messaging_idtech_t *m);
void JD_messaging_idtech_set_max_resends(JD_messaging_idtech_t *m, uint32_t max);
uint64_t JD_messaging_idtech_get_resend_interval_ms(const JD_messaging_idtech_t *m);
void JD_messaging_idtech_set_resend_interval_ms(JD_messaging_idtech_t *m, uint64_t ms);
// Resends made for the current request.
uint32_t JD_messaging_idtech_get_resend_count(const JD_messaging_idtech_t *m);

// A driver timer of the device fired (the caller has stopped it): the
// operation's machine runs, or an operation whose machine is gone ends; a
// timer that outlived its operation does nothing.
void JD_idtech_timer_run(JD_dev_t *dev);

// Answers carry no trace of their request, so an answer still owed when a
// flow is cut short would be taken for the next request's, and every answer
// after it for the one before. A driver marks the answer owed when it sends
// the request (the reader may answer until `until`; a driver that knows no
// such time leaves it in the past) and clears `owed` when it takes or gives
// up the answer.
struct JD_idtech_owed_answer {
    bool owed = false;
    bool settling = false;
    int64_t until_ms = 0;  // on the loops' clock (J_time_ms_monotonic)
};
void JD_idtech_owe_answer(JD_idtech_owed_answer *o, int64_t within_ms);

// Before a request that may meet the late answer: J_SM_WAIT until the owed
// answer is in (it is dropped) or the reader's time for it, at least 300 ms
// from the first wait, has passed on timer (a driver timer whose end runs
// the machine again); then J_SM_NEXT with the mark cleared. Given the
// messenger, resending stops for the wait (a resend would only earn one
// more late answer) and the wait is logged.
int JD_idtech_settle(JD_dev_t *dev, JD_idtech_owed_answer *o, J_event_timer_t *timer,
                     JD_messaging_idtech_t *messenger);

// SHA-256 of a firmware image as upper-case hex, for the log: the reader's
// boot loader alone judges an image's authenticity, and the log says which
// image it was given.
std::string JD_idtech_sha256_hex(const unsigned char *data, size_t len);

// ---------------------------------------------------------------- answers

// First byte ACK (consumed: the answer follows) or NAK + code (consumed);
// 62 46 A3 notices are ignored (J_SM_WAIT, nothing consumed). Tolerated
// codes count as success, fatal ones fail at once, any other NAK costs a
// resend while one is left. *code_out (optional) is 0, or the NAK's code.
int JD_nga_handle_acknak_byte_ext(J_parser_t *response, JD_dev_t *dev, const char *op,
                                  JD_messaging_idtech_t *m, const uint16_t *tolerated,
                                  size_t tolerated_count, const uint16_t *fatal, size_t fatal_count,
                                  uint16_t *code_out);
int JD_nga_handle_acknak_byte(J_parser_t *response, JD_dev_t *dev, const char *op,
                              JD_messaging_idtech_t *m);
// Swipe answers: a NAK (consumed) or a card-data format byte (left in place,
// the caller reads the record from it).
int JD_nga_handle_swipe_response(J_parser_t *response, JD_dev_t *dev, const char *op,
                                 JD_messaging_idtech_t *m);
int JD_nga_ignore_swipe_response(J_parser_t *response, JD_dev_t *dev, const char *op,
                                 JD_messaging_idtech_t *m);
// One poll of a repeated swipe request; the caller keeps *polls between
// polls; timer is the operation's response timer.
int JD_nga_handle_acknak_byte_swipe(J_parser_t *response, JD_dev_t *dev, const char *op,
                                    J_event_timer_t *timer, uint32_t *polls, uint32_t max_polls);
bool JD_idtech_msr_format_valid(unsigned char b);

uint16_t JD_nga_nak_err_code(J_parser_t *p);  // next two bytes, big-endian; 0 when short
const char *JD_nga_nak_to_string(J_parser_t *p, JD_dev_type_t type);
const char *JD_nga_err_code_to_string(uint16_t code, JD_dev_type_t type);
JD_result_t JD_nga_err_code_to_result(uint16_t code);

// The EMV result code of a final answer: search on finds it after DF EE 25
// 02 (the parser is not moved), off reads the next two bytes. 1 or 0.
int JD_nga_read_response_code(J_parser_t *p, int search, uint16_t *code, int *flag0, int *flag1);
const char *JD_nga_response_code_to_string(uint16_t code);

// Lengths and numbers.
int JD_nga_read_len(J_parser_t *p, uint32_t *out);  // 16-bit little-endian
int JD_nga_read_len_ex(J_parser_t *p, uint64_t *out, size_t count);
// Appends value as count little-endian bytes in hexadecimal text.
int JD_nga_write_len_ex(J_buf_t *buf, uint64_t value, size_t count);
int JD_nga_write_len(J_buf_t *buf, uint64_t value);
int JD_nga_parser_consume_hex(J_parser_t *p, const char *hex);
// Count byte, then packed BCD digits; malloc'd text (free()) or NULL.
char *JD_nga_parser_read_numeric(J_parser_t *p);

// Display messages. Tags: 0 none, 1-39 the codes, 40 code 64, 41 code 65,
// 42 a line of text.
constexpr uint64_t JD_IDTECH_MSGTAG_NONE = 0;
constexpr uint64_t JD_IDTECH_MSGTAG_CUSTOM = 42;
enum JD_idtech_display_mode {
    JD_IDTECH_DISPLAY_MENU = 0,
    JD_IDTECH_DISPLAY_PROMPT_KEY = 1,
    JD_IDTECH_DISPLAY_MESSAGE = 2,
    JD_IDTECH_DISPLAY_LANGUAGE_MENU = 3,
    JD_IDTECH_DISPLAY_CLEAR = 4,
    JD_IDTECH_DISPLAY_UNRECOGNISED = 5,
};
int JD_nga_parse_output_message(J_parser_t *p, JD_dev_t *dev, const char *op,
                                std::vector<uint64_t> *tags, std::vector<std::string> *texts);
int JD_idtech_display_mode_to_tag(JD_dev_t *dev, unsigned char mode);
// The frame of a reader's own display message: a 3-byte header, a 16-bit
// little-endian length of the rest, the mode byte, keypad entry timeout
// fields (16-bit little-endian length and bytes, skipped) and the body.
// Clear screen has neither fields nor body.
struct JD_idtech_output_format {
    unsigned char header[3];
    size_t fields;
    bool fields_for_every_mode;       // else only for a menu and a prompt with a key
    const char *const (*missing)[2];  // per field: its length missing, itself missing
};
constexpr int JD_IDTECH_NOT_OUTPUT_MESSAGE = 6;  // left unread
constexpr int JD_IDTECH_BAD_OUTPUT_MESSAGE = 5;  // DEVICE_ERROR recorded
// The mode (JD_IDTECH_DISPLAY_MENU .. JD_IDTECH_DISPLAY_CLEAR, both lists
// emptied for clear screen), or one of the two answers above.
int JD_idtech_check_for_output_message(J_parser_t *message, JD_dev_t *dev, const char *op,
                                       const JD_idtech_output_format &format,
                                       std::vector<uint64_t> *tags,
                                       std::vector<std::string> *lines);
uint64_t JD_idtech_code_to_msgtag(unsigned code);
const char *JD_idtech_msgtag_to_str(uint64_t tag, int language);

// ---------------------------------------------------------------- card data
// The next byte of p into *out: false (nothing consumed) when p is empty.
bool JD_idtech_take_byte(J_parser_t *p, unsigned *out);

enum JD_idtech_e2e {
    JD_IDTECH_E2E_NONE = 0,
    JD_IDTECH_E2E_DROVELLE = 1,
    JD_IDTECH_E2E_AES = 2,
    JD_IDTECH_E2E_TRANSARMOR = 3,
    JD_IDTECH_E2E_VOLTAGE = 4,
    JD_IDTECH_E2E_VISA_FPE = 5,
    JD_IDTECH_E2E_VERIFONE_FPE = 6,
};
const char *JD_idtech_e2e_to_string(unsigned type);
unsigned JD_idtech_string_to_e2e(const char *text);

struct JD_idtech_msr {
    unsigned track_len[3];
    unsigned enc_len[3];
    unsigned hash_len;
    unsigned ksn_len;
    bool masked[3], encrypted[3], hashed[3];
    bool has_serial, has_ksn;
    unsigned e2e;
    bool fallback;
    bool has_mac;
};
// Parses the record after the format byte. JD_RESULT_SUCCESS with
// "e_trackdata" (and "e_id" when a key serial number came) in the result
// dictionary; otherwise the failure's code, with a constant text in *error.
// info: the driver's information dictionary ("serialnum"), may be NULL.
JD_result_t JD_idtech_read_msr(JD_dev_t *dev, const J_kvs_t *info, J_parser_t *p,
                               const char **error, JD_idtech_msr *out);
// A swipe answer's record, its format byte first: read as above, a failure
// recorded as "<op> failed: <why>" with its code.
JD_result_t JD_idtech_take_msr(JD_dev_t *dev, const J_kvs_t *info, J_parser_t *p, const char *op,
                               JD_idtech_msr *out);

// One TLV item of a reader's answer. Length bytes of the long form carry
// flags: 0x20 and 0x40 mark the value as not plain (encrypted or masked).
struct JD_idtech_tlv {
    std::string item;   // tag, length field (flags cleared) and value, hex
    std::string tag;    // hex
    std::string value;  // hex
    bool flag5 = false, flag6 = false;
    bool plain() const { return !flag5 && !flag6; }
};
// false when the parser ends inside the item (consumed as far as read).
bool JD_idtech_read_next_tlv(J_parser_t *p, JD_idtech_tlv *out);
// The same as malloc'd texts (free()); NULL at a broken item.
char *JD_idtech_read_next_tlv_strdup(J_parser_t *p, char **value, int *flag5, int *flag6);
int JD_idtech_write_tlv_hex(J_buf_t *buf, const char *tag, const char *value);
int JD_idtech_write_tlv_hex_leftpad(J_buf_t *buf, const char *tag, const char *value, size_t width);

// ---------------------------------------------------------------- EMV load
// Loop results of the key and AID writers.
enum {
    JD_IDTECH_LOAD_WRITTEN = 0,
    JD_IDTECH_LOAD_ERROR = 1,
    JD_IDTECH_LOAD_NO_ITEM = 2,  // none at the inner index: move on
    JD_IDTECH_LOAD_NO_RID = 3,   // the loop is over
};
constexpr size_t JD_IDTECH_TERM_FLAGS = 40;
int JD_idtech_write_capk(J_buf_t *buf, JD_dev_t *dev, uint64_t rid_key, uint64_t index_key);
int JD_idtech_increment_capk(JD_dev_t *dev, uint64_t rid_key, uint64_t index_key);
int JD_idtech_write_aid(J_buf_t *buf, JD_dev_t *dev, uint64_t rid_key, uint64_t aid_key);
int JD_idtech_increment_aid(JD_dev_t *dev, uint64_t rid_key, uint64_t aid_key);
int JD_idtech_get_term_config_contact(JD_dev_t *dev, bool flags[JD_IDTECH_TERM_FLAGS]);
char *JD_idtech_term_config_to_hex(const bool *flags);  // malloc'd, free()
void JD_idtech_term_config_from_bytes(const unsigned char bytes[8],
                                      bool flags[JD_IDTECH_TERM_FLAGS]);
int JD_idtech_write_terminal(J_buf_t *buf, JD_dev_t *dev, const bool *flags, J_kvs_t *info);
// "31".."35" (malloc'd, free()) or NULL.
char *JD_idtech_get_loa_id_hex(JD_dev_t *dev);
int JD_idtech_validate_cvm_config(JD_dev_t *dev);
int JD_idtech_get_loadid_from_terminal_tags(JD_dev_t *dev, J_parser_t *p, char **out);

// ---------------------------------------------------------------- EMV requests
// Interfaces bits in the parameter store.
constexpr uint64_t JD_IDTECH_IF_MSR = 0x1;
constexpr uint64_t JD_IDTECH_IF_CONTACT = 0x2;
// The start answer.
enum { JD_IDTECH_START_FAILED = 0, JD_IDTECH_START_SWIPED = 1, JD_IDTECH_START_CONTINUE = 2 };
int JD_idtech_write_start_payment(JD_dev_t *dev, J_buf_t *buf, int first_byte,
                                  uint64_t interfaces_key, uint64_t amount_key,
                                  uint64_t trantype_key);
int JD_idtech_process_start_payment_result(JD_dev_t *dev, J_parser_t *answer, const J_kvs_t *info,
                                           uint64_t enc_type_key, uint64_t fallback_key,
                                           uint64_t icc_key, uint64_t interfaces);
int JD_idtech_write_continue_payment(JD_dev_t *dev, J_buf_t *buf, uint64_t amount_key);
int JD_idtech_process_continue_payment_result(JD_dev_t *dev, J_parser_t *answer, uint64_t icc_key,
                                              uint64_t in_emv_key);
int JD_idtech_write_complete_payment(JD_dev_t *dev, J_buf_t *buf, uint64_t host_key,
                                     uint64_t host_unavailable_key);
int JD_idtech_process_complete_payment_result(JD_dev_t *dev, J_parser_t *answer,
                                              uint64_t in_emv_key);
// The language-order item value (DF10) for the device's current language.
const char *JD_idtech_language_order(JD_dev_t *dev);

// ---------------------------------------------------------------- slots
// The slots both readers fill alike: the reader's gate (core/jd_gate.h)
// checks its data, the EMV precondition and the clear; what they need of a
// reader beyond it is here: its data's device information and end, its
// levels of approval, where it keeps a payment's arguments and the flows.
struct JD_idtech_slots {
    J_kvs_t *(*info)(JD_dev_t *dev);  // NULL without the reader's data
    void (*destroy_data)(JD_dev_t *dev);
    const char *(*loas)(JD_dev_t *dev);
    uint64_t trantype_key, amount_key, interfaces_key, card_timeout_key;
    uint64_t host_icc_key, host_down_key;
    J_state_machine_t *(*open)(void);
    J_state_machine_t *(*close)(void);
    J_state_machine_t *(*reboot)(void);
    J_state_machine_t *(*swipe)(void);
    J_state_machine_t *(*emv_begin)(void);
    J_state_machine_t *(*emv_start)(void);
    J_state_machine_t *(*emv_continue)(void);
    J_state_machine_t *(*emv_complete)(void);
    J_state_machine_t *(*emv_cancel)(void);
};
// A reader's gate: no stale input is dropped (the messenger drops unread
// input before each request); the texts are named "ID TECH" and kept up to
// 1023 bytes, since they quote configuration values and prompts at length.
constexpr JD_gate_t JD_idtech_gate(JD_dev_type_t type, bool (*in_emv)(JD_dev_t *),
                                   void (*clear)(JD_dev_t *, JD_clear)) {
    return {.type = type, .tag = "ID TECH", .text_limit = 1024, .in_emv = in_emv, .clear = clear};
}

int JD_idtech_open(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_close(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_reboot(JD_dev_t *dev, const JD_idtech_slots &s);
void JD_idtech_destroy(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_info(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_loas(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_loadid(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_payment_begin(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces);
int JD_idtech_payment_start(JD_dev_t *dev, const JD_idtech_slots &s, int trantype, uint64_t amount,
                            unsigned interfaces, int64_t timeout_ms);
int JD_idtech_payment_start_cancel(JD_dev_t *dev, const JD_idtech_slots &s);
int JD_idtech_payment_continue(JD_dev_t *dev, const JD_idtech_slots &s, uint64_t amount,
                               int isdebit);
int JD_idtech_payment_complete(JD_dev_t *dev, const JD_idtech_slots &s, const char *icc_hex,
                               int host_down);
// What both readers' create functions start with: the reader's data on
// the device, the byte trace's rules, and the slot table emptied and filled
// with the slots above; the reader adds its own.
template <const JD_idtech_slots &S>
void JD_idtech_create(JD_dev_t *dev, void *data) {
    dev->driver_data = data;
    JD_idtech_set_traffic_rules(dev);
    dev->ops = {};
    JD_dev_ops_t &ops = dev->ops;
    ops.open = [](JD_dev_t *d) { return JD_idtech_open(d, S); };
    ops.close = [](JD_dev_t *d) { return JD_idtech_close(d, S); };
    ops.reboot = [](JD_dev_t *d) { return JD_idtech_reboot(d, S); };
    ops.destroy = [](JD_dev_t *d) { JD_idtech_destroy(d, S); };
    ops.info = [](JD_dev_t *d) { return JD_idtech_info(d, S); };
    ops.loas = [](JD_dev_t *d) { return JD_idtech_loas(d, S); };
    ops.get_loadidentifier = [](JD_dev_t *d) { return JD_idtech_loadid(d, S); };
    ops.payment_begin = [](JD_dev_t *d, int trantype, uint64_t amount, unsigned interfaces) {
        return JD_idtech_payment_begin(d, S, trantype, amount, interfaces);
    };
    ops.payment_start = [](JD_dev_t *d, int trantype, uint64_t amount, unsigned interfaces,
                           int64_t timeout_ms) {
        return JD_idtech_payment_start(d, S, trantype, amount, interfaces, timeout_ms);
    };
    ops.payment_start_cancel = [](JD_dev_t *d) { return JD_idtech_payment_start_cancel(d, S); };
    ops.payment_continue = [](JD_dev_t *d, uint64_t amount, int isdebit) {
        return JD_idtech_payment_continue(d, S, amount, isdebit);
    };
    ops.payment_complete = [](JD_dev_t *d, const char *icc_hex, int host_down) {
        return JD_idtech_payment_complete(d, S, icc_hex, host_down);
    };
}

// The answer of a slot that answers at once: key (value, or "" for none)
// in the result dictionary, SUCCESS.
int JD_idtech_answer_key(JD_dev_t *dev, const char *key, const char *value);
