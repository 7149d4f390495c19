#pragma once
// The Verifone XPI driver as its files share it: the private record, the
// model table, the per-operation state keys, the entry rules, the two
// small encoders of the message builders, the message layer (command
// writer, frame reader, reply readers, display layout, result-code tables)
// and the pure reply parsers the flows and the fuzz target share.
//
// XPI commands are short texts on the framed ACK/NAK link: a command name
// ("S01", "Z62"), an optional 2-byte length, then FS-separated fields or
// binary data. Replies come coded (letter, two digits, two-digit result)
// or plain (the result first). Everything here runs on the device's loop.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/jd_gate.h"
#include "core/jd_internal.h"

constexpr unsigned char JD_XPI_FS = 0x1C;

// ---------------------------------------------------------------------------
// Private record (dev->driver_data).

enum JD_xpi_encryption : int {
    JD_XPI_ENC_UNKNOWN = 0,
    JD_XPI_ENC_NONE = 1,  // "NOE": card data in the clear
    JD_XPI_ENC_TRA = 2,   // the terminal encrypts card data
};

struct JD_xpi_data {
    int model = 0;            // JD_xpi_model_t; 0 until the device information
    J_kvs_t *info = nullptr;  // what the device information learnt; outlives reopens
    int encryption = JD_XPI_ENC_UNKNOWN;
};
typedef struct JD_xpi_data JD_xpi_data_t;

// The driver's entry rules and result tag, on every XPI device.
extern const JD_gate_t jd_xpi_gate;
// NULL without a device or for a device of another driver.
inline JD_xpi_data_t *JD_dev_xpi_data(JD_dev_t *dev) {
    return JD_gate_data<JD_xpi_data_t>(dev, jd_xpi_gate);
}
// The normal link: XPI frames (default writer, the XPI reader) and, with
// baud, the port back at 115200, as download mode found them.
void JD_xpi_restore_link(JD_dev_t *dev, bool baud);

// ---------------------------------------------------------------------------
// Models and capabilities.

enum JD_xpi_model_t : int {
    JD_XPI_MODEL_UNKNOWN = 0,
    JD_XPI_MODEL_E210 = 1,
    JD_XPI_MODEL_E255,
    JD_XPI_MODEL_E315,
    JD_XPI_MODEL_E335,
    JD_XPI_MODEL_MX860,
    JD_XPI_MODEL_MX870,
    JD_XPI_MODEL_MX880,
    JD_XPI_MODEL_MX915,
    JD_XPI_MODEL_MX925,
    JD_XPI_MODEL_SC5000,
    JD_XPI_MODEL_VX805,
    JD_XPI_MODEL_VSP200,
    JD_XPI_MODEL_VX700,
    JD_XPI_MODEL_VX810,
    JD_XPI_MODEL_VX520,
    JD_XPI_MODEL_VX680,
    JD_XPI_MODEL_VX820,  // 17
};

int JD_xpi_model_from_str(const char *name);
uint64_t JD_xpi_caps(int model);
// The XPI version text as a decimal number ("8.3" is 8.30, "08.23" 8.23):
// supported from 8.23 on. False for text that does not read as a number.
bool JD_xpi_version_is_supported(const char *version);

// Results are set with the core's JD_dev_set_result (logged as "XPI error
// message: ...").
inline constexpr auto &JD_xpi_set_result = JD_dev_set_result;  // the tests' name

// The levels-of-approval table answered under "loa".
extern const char JD_xpi_loa_text[];

// ---------------------------------------------------------------------------
// Per-operation state keys in the device's parameter store.

enum JD_xpi_key : uint64_t {
    JD_XPI_KEY_EMV_CLESS = 1,      // bool: the EMV card was read contactless
    JD_XPI_KEY_EMV_TAGS = 2,       // text: card data tags of the EMV start, TLV hex
    JD_XPI_KEY_HOST_TLV = 3,       // text: host EMV response, TLV hex
    JD_XPI_KEY_TRANTYPE = 5,       // u64
    JD_XPI_KEY_RELOAD = 6,         // bool: key package reload
    JD_XPI_KEY_ACCOUNT = 7,        // text: account for PIN entry
    JD_XPI_KEY_PIN_TYPE = 8,       // u64: JD_pin_type_t
    JD_XPI_KEY_KEYED_VERIFY = 9,   // u64: 1 expiry, 2 CVV, 4 ZIP
    JD_XPI_KEY_AMOUNT = 10,        // u64: hundredths
    JD_XPI_KEY_INTERFACES = 11,    // u64: 1 swipe, 2 chip, 4 contactless
    JD_XPI_KEY_CARD_TIMEOUT = 12,  // u64: ms
    JD_XPI_KEY_IS_DEBIT = 13,      // bool
    JD_XPI_KEY_TABLE_COUNT = 14,   // u64
    JD_XPI_KEY_TABLE = 15,         // u64
    JD_XPI_KEY_LOOP_1 = 16,        // u64 loop counters of the table records
    JD_XPI_KEY_LOOP_2 = 17,
    JD_XPI_KEY_LOOP_3 = 18,
    JD_XPI_KEY_LIST = 19,           // object J_kvs_t: label -> value, in order
    JD_XPI_KEY_RESULT_NAME = 20,    // text: result key of a selection or entry
    JD_XPI_KEY_SELECT_TYPE = 21,    // u64: 1 tip, 2 cashback
    JD_XPI_KEY_AMOUNTS = 22,        // u64 values, in order
    JD_XPI_KEY_OTHER_ALLOWED = 23,  // bool
    JD_XPI_KEY_TEXT = 24,           // text: message, prompt or list title
    JD_XPI_KEY_KEY_PACKAGE = 25,    // object J_kvs_t (names without case)
    JD_XPI_KEY_DOWNLOAD = 26,       // object: key-load download state
    // 27 is free: the card's decision is read from the host data alone.
    JD_XPI_KEY_ACKED = 28,  // bool: the link ACKed the command (load)
    // bool: request input takes an empty entry (select amount's other
    // amount, where nothing entered is 0); otherwise an empty entry fails.
    JD_XPI_KEY_EMPTY_ENTRY = 29,
    // bool: the "Cancel" cleanup saw the terminal's answer before the ACK
    // of its cancel.
    JD_XPI_KEY_CANCEL_ANSWERED = 30,
    // bool: the "Cancel" cleanup stopped the terminal in this operation.
    JD_XPI_KEY_CANCEL_SENT = 31,
};

// All: the EMV transaction context and the key-load state as well.
void JD_xpi_clear_state(JD_dev_t *dev, JD_clear level);

// ---------------------------------------------------------------------------
// Encoders of the message builders.

// Hex text as bytes (an odd length gives a first byte of its first digit
// alone), then `fill` until at least min_len bytes were written. False for
// a character that is not a hex digit (nothing is appended then).
bool append_hexstr_as_bin(J_buf_t *buf, const char *hex, unsigned char fill, size_t min_len);
// A length byte, then the number big-endian without leading zero bytes (0
// is the single byte 0x00).
void append_amount(J_buf_t *buf, uint64_t amount);

// ---------------------------------------------------------------------------
// Text from outside (idle message, prompts, display text, list labels) may
// not end a field or a frame: any byte below 0x20 is refused with
// INVALIDUSE after a log line naming `what` (never the text).
int JD_xpi_check_text(JD_dev_t *dev, const char *what, std::string_view text);

// The set-up-I/O slot's write stage: every chunk written to the terminal
// leaves `latency_ms` after it was handed down, in order.
int JD_xpi_add_write_latency(JD_dev_t *dev, J_io_t *io, int64_t latency_ms);

// ---------------------------------------------------------------------------
// Message layer.

// Command name, then (with_length) the data's length as 2 bytes big-endian,
// then the data; handed to the framed link. data may be NULL.
void JD_xpi_add_buf_message(JD_dev_t *dev, const char *command, J_buf_t *data, int with_length);
void JD_xpi_send(JD_dev_t *dev, std::string_view command, std::string_view data = {});

// The link's frame reader (J_STXETX_* answers; see the .cpp).
int JD_xpi_unwrapper(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int flags);
// The same over plain bytes, for the fuzz target: answers the result and,
// for OK and LRC_FAILED, how many bytes the frame took; for OK also the
// payload.
int JD_xpi_unwrap_bytes(const unsigned char *p, size_t n, size_t *taken, std::string *payload);
// The byte trace's units, cut as the frame reader above cuts them.
extern const JD_traffic_rules JD_xpi_traffic_rules;

// Next received message; letter and number read when asked for (a message
// too short for them is dropped, answer NULL).
J_parser_t *JD_xpi_get_message(JD_dev_t *dev, char *letter, int64_t *number, int *ack);
// Next coded reply (letter and two digits taken off); replies of another
// name and messages without a name are dropped.
J_parser_t *JD_xpi_get_response(JD_dev_t *dev, char letter, int64_t number, int *ack);
int JD_xpi_get_ack(JD_dev_t *dev);
// The next plain reply, whatever it holds (ACKs passed on the way).
J_parser_t *JD_xpi_take_plain(JD_dev_t *dev);

// Lays text out in `lines` FS-ended pieces of at most `width` characters.
void JD_xpi_append_display_message(J_buf_t *buf, const char *text, size_t lines, size_t width,
                                   int hard_break);
std::string JD_xpi_display_layout(std::string_view text, size_t lines, size_t width,
                                  bool hard_break);

// Reply readers: J_SM_WAIT (nothing yet), J_SM_NEXT (success) or J_SM_ERROR
// after the result was set. They stop the operation timer once a reply came.
int JD_xpi_response_file(JD_dev_t *dev, char letter, int64_t number);
int JD_xpi_response_msr_keyed(JD_dev_t *dev, J_parser_t **msg);
int JD_xpi_response_emv(JD_dev_t *dev, int64_t *code, J_parser_t **msg);
// The same for the EMV replies that must carry chip data: a track data
// answer (code 21) there is a DEVICE_ERROR.
int JD_xpi_response_emv_data(JD_dev_t *dev, J_parser_t **msg);

// A result and its text, from one of the three tables.
struct JD_xpi_outcome {
    JD_result_t result = JD_RESULT_SUCCESS;
    std::string text;  // empty on success
    bool ok() const { return result == JD_RESULT_SUCCESS; }
};
inline JD_xpi_outcome JD_xpi_fail(JD_result_t result, std::string text) {
    JD_xpi_outcome o;
    o.result = result;
    o.text = std::move(text);
    return o;
}
// code < 0: not readable.
JD_xpi_outcome JD_xpi_file_outcome(int64_t code);
JD_xpi_outcome JD_xpi_card_read_outcome(int64_t code);
// The whole EMV reply payload; *code gets the result code (-1 none).
JD_xpi_outcome JD_xpi_emv_outcome(std::string_view reply, int64_t *code);

// ---------------------------------------------------------------------------
// Reply parsers, pure functions over a payload (the fuzz target runs them).

// Exactly n decimal digits at the front of s; -1 otherwise.
int64_t JD_xpi_digits(std::string_view s, size_t n);

struct JD_xpi_device_info {
    std::string model, appver, kernver, serial;
    bool version_ok = false;
    bool has_fields = false;  // status, length and field count were right
    int model_id = 0;
};
// The "S95" answer: SUCCESS with the fields, or the failure and its text
// (the model and version found so far are filled in either way).
JD_xpi_outcome JD_xpi_parse_device_info(std::string_view reply, JD_xpi_device_info *out);

// Confirm ("000" + two digits): SUCCESS with *yes, or the failure.
JD_xpi_outcome JD_xpi_parse_confirm(std::string_view reply, bool *yes);
// List choice: SUCCESS with *index (0-based entry) or *again (send the list
// again), or the failure.
JD_xpi_outcome JD_xpi_parse_list(std::string_view reply, int *index, bool *again);
// "Z51" data entry (at most 63 characters read); EOT is CANCEL. An empty
// entry is a success with nothing in *data.
JD_xpi_outcome JD_xpi_parse_entry(std::string_view reply, std::string *data);
// "71" PIN answer.
JD_xpi_outcome JD_xpi_parse_pin(std::string_view reply, std::string *ksn, std::string *pin);
// Keyed card data after the two-digit result code.
struct JD_xpi_keyed_card {
    std::string account, expdate, cv;
};
bool JD_xpi_parse_keyed(std::string_view data, JD_xpi_keyed_card *out);
// The three letters of the "E01" answer.
std::string JD_xpi_parse_encryption(std::string_view data);

// The idle message the open sets (configuration field 5, at most 16 characters).
std::string JD_xpi_idle_message(JD_dev_t *dev);

// ---------------------------------------------------------------------------
// Card and chip data of the payment flows (pure, for the fuzz target too).
// Every reader checks each length against what is left: nothing is read
// past the input.

// The chip card request ("C30") items for a transaction type, amount and
// language at a local time; false for transaction type 0.
bool JD_xpi_card_request(int trantype, uint64_t amount, int language, const struct tm &local,
                         std::string *out);
// The card prompt ("D30") text.
std::string JD_xpi_card_prompt(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces);

// C31 after its name and result code.
struct JD_xpi_chip_read {
    std::string tlv;     // hex, tag C2 removed
    int language = -1;   // from tag C2; -1 none
    bool cless = false;  // 9F39 was 07
    std::string track;   // code 21: the track text
};
JD_xpi_outcome JD_xpi_parse_c31(int64_t code, std::string_view data, JD_xpi_chip_read *out);
// The swipe answer after its result code.
JD_xpi_outcome JD_xpi_parse_swipe(std::string_view data, std::string *track, bool *cless);

// The E07 answer after its name.
struct JD_xpi_transarmor {
    std::string key_id;  // after "TransArmor|"
    std::string expdate, cv, name;
    std::string encrypted;          // encrypted track data (kinds 1, 2, 4)
    std::string encrypted_account;  // kind 3
    int kind = 0;                   // of the last item that carried encrypted data
    std::vector<std::string> tags;  // tag and length of every item, for the log
};
JD_xpi_outcome JD_xpi_parse_e07(std::string_view reply, JD_xpi_transarmor *out);
// The decoded TransArmor payload alone.
JD_xpi_outcome JD_xpi_parse_transarmor_payload(const std::vector<unsigned char> &payload,
                                               JD_xpi_transarmor *out);

// C33 after its name and result code.
struct JD_xpi_continue_data {
    std::string tlv;  // hex, E2 opened
    int language = -1;
    std::string ksn, pin;
};
JD_xpi_outcome JD_xpi_parse_c33(std::string_view data, JD_xpi_continue_data *out);
// C36 and C34 after name and result code: the TLV as hex.
JD_xpi_outcome JD_xpi_parse_c36(std::string_view data, std::string *tlv);
JD_xpi_outcome JD_xpi_parse_c34(std::string_view data, std::string *tlv);
// The C34 decision byte from the host data's tag 8A: 0 for "00", 3 for
// "Z3" (the host could not be reached), 1 otherwise.
int JD_xpi_host_decision(const char *host_tlv);
// The host data's tags 8A and 91 as BER bytes (tag, one length byte,
// value), in that order, for the card's E1 item of "C34"; others are left out.
std::vector<unsigned char> JD_xpi_host_tags(const char *host_tlv);

// ---------------------------------------------------------------------------
// EMV table records of the configuration upload (pure, from the load data;
// the command and any length are added by the sender).

constexpr const char JD_DEV_XPI_RID_VISA[] = "A000000003";
constexpr const char JD_DEV_XPI_RID_MC[] = "A000000004";
constexpr const char JD_DEV_XPI_RID_AMEX[] = "A000000025";
constexpr const char JD_DEV_XPI_RID_JCB[] = "A000000065";
constexpr const char JD_DEV_XPI_RID_DINERS[] = "A000000152";
constexpr const char JD_DEV_XPI_RID_DISC[] = "A000000324";
constexpr const char JD_DEV_XPI_RID_CUP[] = "A000000333";

// Whether the key (RID or AID) begins with one of the RIDs above.
bool JD_xpi_known_scheme(const char *key);
// The terminal capabilities without CVM: bits 12 to 15 of a hex text
// cleared; a text that is not hex gives its first 8 characters.
std::string JD_xpi_nocvm_caps(std::string_view termcaps);
// D15 scheme record (120 bytes).
std::string JD_xpi_record_d15(const JD_loaddata_t *ld, const char *rid, size_t index);
// D11 CA public key; false when a key text is missing or not hex.
bool JD_xpi_record_d11(const JD_loaddata_t *ld, const char *rid, const char *key_index,
                       std::string *out);
// D13 contact AID record (68 bytes).
std::string JD_xpi_record_d13(const JD_loaddata_t *ld, size_t rid_index, const char *aid,
                              size_t aid_pos);
// D14 parameter record of a RID (402 bytes).
std::string JD_xpi_record_d14(const JD_loaddata_t *ld, const char *rid, size_t index,
                              const char *serial);
// D17 AID record (47 bytes); false for an AID of an unknown scheme.
bool JD_xpi_record_d17(const JD_loaddata_t *ld, const char *aid, size_t number, bool cless,
                       std::string *out);
// D19 contactless record of a RID (121 bytes).
std::string JD_xpi_record_d19(const JD_loaddata_t *ld, const char *rid, size_t index);
// D21 (63 bytes) and D23 (94 bytes) Mastercard contactless records.
std::string JD_xpi_record_d21(const JD_loaddata_t *ld, size_t mc_index);
std::string JD_xpi_record_d23(const JD_loaddata_t *ld, size_t mc_index);

// ---------------------------------------------------------------------------
// Download mode: frames of STX, message, ETX (not in data frames) and a
// CRC-16/UMTS, most significant byte first.

uint16_t JD_xpi_ddl_crc16(const unsigned char *p, size_t n);
unsigned char *JD_xpi_ddl_wrapper_etx(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                      size_t *frame_len);
unsigned char *JD_xpi_ddl_wrapper_noetx(JD_dev_t *dev, const unsigned char *payload, size_t len,
                                        size_t *frame_len);
int JD_xpi_ddl_unwrapper(JD_dev_t *dev, J_parser_t *in, J_parser_t *out, int option);
// The same over plain bytes (J_STXETX_* answers, as the normal reader).
int JD_xpi_ddl_unwrap_bytes(const unsigned char *p, size_t n, size_t *taken, std::string *payload);
// The file header and data messages.
std::string JD_xpi_ddl_header(size_t size, const std::string &name, const struct tm &local);
std::string JD_xpi_ddl_data(const unsigned char *chunk, size_t len, uint32_t offset);
// A package file's text: hex when every character is a hex digit and the
// count is even, Base64 otherwise. False when it does not decode.
bool JD_xpi_decode_file(const std::string &text, std::vector<unsigned char> *out);
// The key package check; SUCCESS or the failure and its text.
JD_xpi_outcome JD_xpi_check_package(const J_kvs_t *pkg);
// The answer to ENQ: the chunk size (packet size minus 4) from its eighth
// field; a size of 4 or less, or over 65539, is refused.
JD_xpi_outcome JD_xpi_parse_packet_size(std::string_view reply, uint64_t *chunk);

// ---------------------------------------------------------------------------
// The machine every slot installs: `flow` (taken in) run as its only state;
// an error end that recorded no result becomes GENERICFAIL.
J_state_machine_t *JD_xpi_guarded(J_state_machine_t *flow);

// ---------------------------------------------------------------------------
// What the reply readers and the machines both use.

namespace xpi {

// The operation timer.
inline void arm(JD_dev_t *dev, int64_t ms) {
    if (dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, ms);
}
inline void stop(JD_dev_t *dev) {
    if (dev->timeout_timer)
        J_event_timer_stop(dev->timeout_timer);
}

// One received message, read as text.
struct Message : jd::Message {
    using jd::Message::Message;
    std::string_view view() const {
        return p ? std::string_view((const char *)J_parser_data(p), J_parser_len(p))
                 : std::string_view();
    }
};

// The next coded reply of that name, or the next plain reply: an empty
// Message while none came; once one did, the operation timer is stopped.
inline Message coded_reply(JD_dev_t *dev, char letter, int64_t number) {
    J_parser_t *m = JD_xpi_get_response(dev, letter, number, nullptr);
    if (m)
        stop(dev);
    return Message(m);
}
inline Message plain_reply(JD_dev_t *dev) {
    J_parser_t *m = JD_xpi_take_plain(dev);
    if (m)
        stop(dev);
    return Message(m);
}

// Records the outcome (when not success) and answers NEXT or ERROR.
inline int finish(JD_dev_t *dev, const JD_xpi_outcome &o) {
    if (o.ok())
        return J_SM_NEXT;
    JD_dev_set_result(dev, o.result, "%s", o.text.c_str());
    return J_SM_ERROR;
}

}  // namespace xpi
