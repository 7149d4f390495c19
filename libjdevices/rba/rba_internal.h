#pragma once
// The Ingenico RBA driver as its files share it: the private record, the
// model table's rules, the per-operation state keys, the entry pattern every
// machine-starting slot follows, the message layer (reading what the
// terminal sent, the upload and print block builders, the USB HID reports),
// the card data and EMV tag codecs, and the files kept on every terminal.
//
// RBA messages are short texts, one per framed-link payload: a two-digit id
// and ".", then fields separated by FS (0x1C), the parts of one field by GS
// (0x1D). Everything here runs on the device's loop thread.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/jd_gate.h"
#include "core/jd_internal.h"
#include "jstdlib/kvs.h"
#include "jstdlib/wipe.h"

constexpr unsigned char JD_RBA_FS = 0x1C;
constexpr unsigned char JD_RBA_GS = 0x1D;

// ---------------------------------------------------------------------------
// Private record (dev->driver_data).

enum JD_rba_encryption : int32_t {
    JD_RBA_ENC_UNSUPPORTED = 0,
    JD_RBA_ENC_NONE = 1,
    JD_RBA_ENC_DROVELLE = 2,
    JD_RBA_ENC_TRANSARMOR = 3,
    JD_RBA_ENC_ONGUARD = 4,
    JD_RBA_ENC_INGENICO_DUKPT = 5,
};

struct JD_rba_data {
    uint32_t model = 0;       // one JD_RBA_MODEL_* bit; 0 until read or unknown
    uint32_t version = 0;     // MMmmpp as one decimal number; 0 until read
    J_kvs_t *info = nullptr;  // device information (device_model, serialnum, ...)
    bool setup_done = false;  // configured since the device object was made
    int32_t encryption = JD_RBA_ENC_UNSUPPORTED;
    bool can_run_trans = false;  // JD_rba_version_can_run_trans(version)
    // How long "Remove card wait" asks for a card to be taken out before
    // the operation ends with TIMEOUT; tests shorten it.
    int64_t removal_ms = 150000;
    // The pole text a caller gave (any thread), sent by one queued task on
    // the loop: updates given before it runs leave only the newest text.
    std::mutex pole_mutex;
    std::string pole_text;
    bool pole_queued = false;
};
typedef struct JD_rba_data JD_rba_data_t;

// NULL without a device or for a device of another driver.
// The driver's entry rules and result tag, on every RBA device.
extern const JD_gate_t jd_rba_gate;
inline JD_rba_data_t *JD_dev_rba_data(JD_dev_t *dev) {
    return JD_gate_data<JD_rba_data_t>(dev, jd_rba_gate);
}

// ---------------------------------------------------------------------------
// Models, versions, capabilities.

enum JD_rba_model : uint32_t {
    JD_RBA_MODEL_IPP320 = 0x1,
    JD_RBA_MODEL_IPP350 = 0x2,
    JD_RBA_MODEL_ISC250 = 0x4,
    JD_RBA_MODEL_ISC350 = 0x8,
    JD_RBA_MODEL_ISC480A = 0x10,
    JD_RBA_MODEL_ISC480 = 0x20,
    JD_RBA_MODEL_IMP350 = 0x40,
    JD_RBA_MODEL_IMP352 = 0x80,   // also every iSMP but the iSMP4
    JD_RBA_MODEL_IMP657 = 0x100,  // also the iSMP4
    JD_RBA_MODEL_ICM122 = 0x200,
    JD_RBA_MODEL_IUP250 = 0x400,
    JD_RBA_MODEL_IWL250 = 0x800,
    JD_RBA_MODEL_IUC285 = 0x1000,
};

// The model bit for a unit-data model name (any letter case); 0 unknown.
uint32_t JD_rba_model_from_str(const char *name);
// Capability bits of a model at a version (JD_caps_t).
uint64_t JD_rba_model_caps(uint32_t model, uint32_t version);
int JD_rba_model_num_buttons(uint32_t model);
bool JD_rba_model_can_pole(uint32_t model);
// The version number of a unit-data version text: first two characters
// decimal (major), the third a hex digit (minor), the rest hex (patch),
// as MMmmpp; 0 for three characters or fewer, or text that does not read.
uint32_t JD_rba_version_from_text(const char *text);
bool JD_rba_version_is_supported(uint32_t version);
// Supported, and not a version known to fail transactions.
bool JD_rba_version_can_run_trans(uint32_t version);

// The same questions asked of a device object.
uint64_t JD_rba_caps(JD_dev_t *dev);
// The byte trace by frame (by run of HID reports over USB), the PIN and
// numeric entries' answers masked.
void JD_rba_set_traffic_rules(JD_dev_t *dev);
bool JD_rba_can_emv_cless(JD_dev_t *dev);
bool JD_rba_can_pole(JD_dev_t *dev);
int JD_rba_num_buttons(JD_dev_t *dev);

// Results are set with the core's JD_dev_set_result (logged as "RBA error
// message: ...").

// ---------------------------------------------------------------------------
// Per-operation state keys in the device's parameter store. This is the one
// list of them: each flow reads and writes only these.

enum JD_rba_key : uint64_t {
    JD_RBA_KEY_RESET_ACKED = 1,        // bool: the reset was acknowledged without its answer
    JD_RBA_KEY_SETTINGS_ASKED = 2,     // u64: settings asked for by the settings read
    JD_RBA_KEY_DATETIME = 3,           // s64: time to set, seconds since the epoch
    JD_RBA_KEY_CARD_LANGUAGE = 4,      // bool: the card chose a language
    JD_RBA_KEY_TRANTYPE = 5,           // u64: JD_trantype_t
    JD_RBA_KEY_POLE_AMOUNT_SHOWN = 6,  // bool: a pole amount line shown since the open
    JD_RBA_KEY_AMOUNT = 7,             // u64: hundredths
    JD_RBA_KEY_INTERFACES = 8,         // u64: JD_interface_t bits
    JD_RBA_KEY_CARD_TIMEOUT = 9,       // u64: card read limit in ms
    JD_RBA_KEY_IS_DEBIT = 10,          // bool
    JD_RBA_KEY_UNUSED_11 = 11,
    JD_RBA_KEY_AMOUNT_ZERO = 12,     // bool: the payment's amount is zero
    JD_RBA_KEY_AUTH_TLV = 13,        // text: EMV authorization response, TLV hex
    JD_RBA_KEY_NO_HOST = 14,         // bool: no host response
    JD_RBA_KEY_CARD_REQUEST = 15,    // bool: a card request is outstanding
    JD_RBA_KEY_EMV_CLESS = 16,       // bool: the EMV transaction is contactless
    JD_RBA_KEY_IN_EMV = 17,          // bool: an EMV transaction is in progress
    JD_RBA_KEY_ICC_TLV = 18,         // text: the card's ICC TLV
    JD_RBA_KEY_POLE_VARIABLE = 19,   // u64: pole display variable of the pole line
    JD_RBA_KEY_POLE_TEXT = 20,       // text: pole text waiting to be sent
    JD_RBA_KEY_KEYED_VERIFY = 21,    // u64: JD_keyedverify_t bits
    JD_RBA_KEY_PIN_ACCOUNT = 22,     // text: account for PIN entry
    JD_RBA_KEY_PIN_TYPE = 23,        // u64: JD_pin_type_t
    JD_RBA_KEY_INPUT_TYPE = 24,      // u64: JD_inputtype_t
    JD_RBA_KEY_CARD_CLASSES = 25,    // u64: JD_cardclass_t bits
    JD_RBA_KEY_AMOUNTS = 26,         // u64 values: amounts offered
    JD_RBA_KEY_SELECT_TYPE = 27,     // u64: 1 tip, 2 cashback
    JD_RBA_KEY_OTHER_AMOUNT = 28,    // bool: an other-amount choice is offered
    JD_RBA_KEY_CLESS_PAN_FILE = 29,  // bool: the PAN-retrieval contactless file
    JD_RBA_KEY_FORM_INDEX = 30,      // u64: index of the form being checked
    JD_RBA_KEY_FORMS_LEFT = 31,      // u64 values: form ids still to upload
    JD_RBA_KEY_BLOCK_SEQ = 32,       // u64: sequence number of the next block
    JD_RBA_KEY_BLOCK_DATA = 33,      // object J_parser_t: data still to send
    JD_RBA_KEY_SIG_BLOCKS = 34,      // s64: number of signature blocks
    JD_RBA_KEY_SIG_NEXT = 35,        // u64: next signature block
    JD_RBA_KEY_SIG_DATA = 36,        // binary: signature data collected
    JD_RBA_KEY_E2E_PACKAGE = 37,     // object: end-to-end key package
    JD_RBA_KEY_FORCE = 38,           // bool: full load / key package reload
    JD_RBA_KEY_TEXT = 39,            // text: display, confirm, pole or prompt text
    JD_RBA_KEY_UPLOAD_NAME = 40,     // text: upload file name, upper case
    JD_RBA_KEY_UPLOAD_OGZ = 41,      // bool: the upload is a ".ogz" file
    JD_RBA_KEY_RESET_SENT = 42,      // bool: the reset-open machine sent "00.0000"
};

// All: the partial clear, and the EMV keys and transaction type too.
void JD_rba_clear_state(JD_dev_t *dev, JD_clear level);
inline void JD_rba_clear_state(JD_dev_t *dev, bool full) {
    JD_rba_clear_state(dev, JD_clear_level(full));
}
// Keys that live from one open to the next (only the open entries clear them).
void JD_rba_clear_state_persist(JD_dev_t *dev);
bool JD_rba_in_emv(JD_dev_t *dev);

// ---------------------------------------------------------------------------
// The rules of every slot that starts a machine, as bits; JD_rba_entry
// runs the slot through the core's gate (core/jd_gate.h) under them: no
// device INVALIDUSE; the may-run-transactions flag (VERSIONNOTSUPPORTED);
// the EMV state (CANNOTRUN); the clear; store (may refuse with its own code;
// the clear has happened then); the machine is built and left in dev->sm.
// What the terminal sent between operations is dropped, but for the entries
// that carry on an open EMV transaction.

enum {
    JD_RBA_ENTRY_MAY_RUN = 0x1,     // refused unless the version may run transactions
    JD_RBA_ENTRY_NOT_IN_EMV = 0x2,  // refused while an EMV transaction is open
    JD_RBA_ENTRY_IN_EMV = 0x4,      // refused unless one is open
    JD_RBA_ENTRY_CLEAR_FULL = 0x10,
    JD_RBA_ENTRY_CLEAR_PARTIAL = 0x20,
    JD_RBA_ENTRY_CLEAR_PERSIST = 0x40,  // after the full clear (open entries)
};
typedef J_state_machine_t *(*JD_rba_flow_fn)(void);
int JD_rba_entry(JD_dev_t *dev, unsigned rules, JD_rba_flow_fn flow,
                 const std::function<int(JD_dev_t *)> &store = nullptr);

// Text from outside (the POS's pole message and prompts, display texts,
// upload file names) that goes into a message must not be able to end a
// field or the frame: FIELD refuses every control byte (0x00-0x1F, 0x7F);
// PRINT (print data, which goes out unescaped) refuses STX and ETX. Answers
// SUCCESS, or INVALIDUSE after a log line naming `what` (never the text).
enum JD_rba_text_kind { JD_RBA_TEXT_FIELD, JD_RBA_TEXT_PRINT };
int JD_rba_check_text(JD_dev_t *dev, const char *what, const void *text, size_t len,
                      JD_rba_text_kind kind);

// The 8-bit escape of file data: 0x00-0x1F become 0xFF and the byte plus
// 0x20, 0xFF becomes 0xFF 0xFF, the rest is copied. A new parser.
J_parser_t *JD_rba_encode_8bit(const unsigned char *data, size_t len);

// ---------------------------------------------------------------------------
// Message layer.

// Message ids (the two digits before the "."), both ways.
enum JD_rba_msg_id : int64_t {
    JD_RBA_MSG_RESET = 0,         // "00.0000" reset, "00.00" EMV cancel; reset answer
    JD_RBA_MSG_PAYMENT_TYPE = 4,  // "04.1"
    JD_RBA_MSG_UNIT_DATA = 7,     // "07."; unit data
    JD_RBA_MSG_CARD_STATUS = 9,   // received: card inserted or removed
    JD_RBA_MSG_STATUS = 11,       // "11."; two-digit terminal status
    JD_RBA_MSG_AMOUNT = 13,
    JD_RBA_MSG_TRANTYPE = 14,
    JD_RBA_MSG_POLE_CLEAR = 15,  // "15.8" clear the pole display; "15.6" EMV cancel
    JD_RBA_MSG_SIGNATURE = 20,
    JD_RBA_MSG_NUMERIC = 21,  // "21.0" numeric entry
    JD_RBA_MSG_CARD_REQUEST = 23,
    JD_RBA_MSG_FORM = 24,          // form with prompt fields
    JD_RBA_MSG_SET_VARIABLE = 28,  // "28.90" + six-digit variable + value
    JD_RBA_MSG_GET_VARIABLE = 29,
    JD_RBA_MSG_PIN = 31,
    JD_RBA_MSG_EMV = 33,           // "33.SS.0000" EMV sub-types
    JD_RBA_MSG_CONFIG_WRITE = 60,  // group GS index GS value, entries FS; "2" = written
    JD_RBA_MSG_CONFIG_READ = 61,   // group GS index, entries FS; status, entries
    JD_RBA_MSG_FILE_WRITE = 62,    // upload blocks; final "0" = stored
    JD_RBA_MSG_FILE_FIND = 63,     // path [FS "1" for the CRC]; "0" = found
    JD_RBA_MSG_CARD_REQUEST_ONGUARD = 87,
    JD_RBA_MSG_PRINT = 91,   // print blocks; final "0" or "1" = printed
    JD_RBA_MSG_REBOOT = 97,  // acknowledged only
};

// The idle screen's form on the terminal.
extern "C" const char JD_rba_dev_filename_idlescreen[];

// Drops what the terminal sent since the last operation ended (late
// answers of an operation that timed out among them), so a new operation
// never takes an old answer for its own. Frames on their way out and bytes
// of a frame still arriving stay.
void JD_rba_drop_received(JD_dev_t *dev);
// Hands one payload to the framed link.
void JD_rba_send(JD_dev_t *dev, const std::string &payload);
// Starts the operation's response timer.
void JD_rba_arm_timer(JD_dev_t *dev, int64_t ms);
void JD_rba_stop_timer(JD_dev_t *dev);

// The next received message, positioned at its first field (after "NN."),
// with its id; an acknowledgement mark taken with it sets *ack. NULL when
// nothing is there; a payload without a two-digit id is dropped. The caller
// destroys the parser.
J_parser_t *JD_rba_get_message(JD_dev_t *dev, int64_t *id, int *ack);
// The first message with the wanted id (never for -1); others are logged as
// unexpected and dropped. *ack is set when a mark was taken on the way.
J_parser_t *JD_rba_get_response(JD_dev_t *dev, int64_t wanted, int *ack);
// True when an acknowledgement mark was waiting; drops every message.
int JD_rba_get_ack(JD_dev_t *dev);
void JD_rba_log_unexpected_response(JD_dev_t *dev, int64_t id, size_t size, const void *message,
                                    int sub);

// Upload ("62.") and print ("91.") blocks. The prepare calls refuse with
// INVALIDUSE (nothing stored) a file name or print data that fails
// JD_rba_check_text; the add calls send one block and answer 1 when
// nothing is left, 0 when more blocks follow.
int JD_rba_prepare_file_upload_data(JD_dev_t *dev, const unsigned char *data, size_t len,
                                    const char *name);
int JD_rba_add_file_upload_message(JD_dev_t *dev);
int JD_rba_prepare_print_data(JD_dev_t *dev, const unsigned char *data, size_t len);
int JD_rba_add_print_message(JD_dev_t *dev);

// USB HID: the "INGENICOHID" layer carries the byte stream in 32-byte
// reports (id 0x02, data length 1 to 30, data, zero padding).
constexpr size_t JD_RBA_HID_REPORT = 32;
constexpr size_t JD_RBA_HID_DATA = 30;
int JD_rba_setup_io_hid(J_io_t *io);
// The layer itself (for the fuzz target).
const J_io_layer_ops *JD_rba_hid_layer(void);

// ---------------------------------------------------------------------------
// Reading messages. A reader walks one message's bytes; every call checks
// what is left, so no shape of input reads past the end.

struct JD_rba_reader {
    const unsigned char *p = nullptr;
    size_t len = 0;
    size_t pos = 0;

    JD_rba_reader() = default;
    JD_rba_reader(const unsigned char *data, size_t n) : p(data), len(n) {}
    explicit JD_rba_reader(const J_parser_t *msg);

    size_t left() const { return len - pos; }
    bool at_end() const { return pos >= len; }
    // Exactly n decimal digits.
    bool digits(size_t n, uint64_t *out);
    // One or more decimal digits (at most 18).
    bool number(uint64_t *out);
    // One or more hex digits (at most 16).
    bool hex(uint64_t *out);
    bool skip(size_t n);
    // Takes the byte when it is c.
    bool take(unsigned char c);
    // The next n bytes are exactly text (taken), else nothing is taken.
    bool match(const char *text, size_t n);
    // Text up to the next stop byte or the end, not taking the stop byte.
    std::string until(unsigned char stop);
    std::string rest();
};

// Reply shapes.
// "11." terminal status: two digits.
bool JD_rba_parse_status(JD_rba_reader r, unsigned *status);
// One status digit first ("60.", "63.", and the final "62." / "91." answers).
bool JD_rba_parse_status_digit(JD_rba_reader r, unsigned *digit);
// "61." configuration read: status digit, then group GS index GS value per
// entry, entries separated by FS.
struct JD_rba_config_entry {
    uint64_t group = 0;
    uint64_t index = 0;
    std::string value;
};
bool JD_rba_parse_config_read(JD_rba_reader r, unsigned *status,
                              std::vector<JD_rba_config_entry> *entries);
// "63." find file: status digit, then FS and the CRC in hex when asked for.
bool JD_rba_parse_find_file(JD_rba_reader r, unsigned *status, bool *has_crc, uint32_t *crc);
// "07." unit data: at least 23 FS fields (model 1, serial 2, version 8,
// kernel 14, each at most 127 characters, untrimmed).
struct JD_rba_unit_data {
    std::vector<std::string> fields;
    std::string model, serial, version, kernel;
};
bool JD_rba_parse_unit_data(JD_rba_reader r, JD_rba_unit_data *out);

// ---------------------------------------------------------------------------
// Card data and amount texts (rba_carddata.cpp), the EMV tag list codec
// (rba_icc.cpp). Every parser walks its input with bounds checks: short or
// hostile data fails with a text for the caller to record, it never reads
// past the end.

// Encrypted card data of types 2, 3 and 5: the encrypted block and the two
// masked tracks (either may be empty). Stores e_trackdata and e_id (and
// cardholdername for a block whose track digit is 2).
bool JD_rba_parse_enc(JD_dev_t *dev, std::string_view block, std::string_view track1,
                      std::string_view track2, char *err, size_t errlen);
// On-Guard data, for a card read (card_read) or keyed entry.
bool JD_rba_parse_enc_onguard(JD_dev_t *dev, std::string_view data, bool card_read, char *err,
                              size_t errlen);
// Masked track 1, masked track 2 (each only when not empty), "|", block;
// empty when both tracks or the block are empty.
std::string JD_rba_join_masked(std::string_view track1, std::string_view track2,
                               std::string_view block);
// The name between the first and second "^" of a masked track 1.
void JD_rba_extract_cardholdername(JD_dev_t *dev, std::string_view track1);
// Transaction-type prompt and amount; false (no text) for a non-financial
// transaction.
bool JD_rba_gen_type_amount_message(JD_dev_t *dev, std::string *out);
// Leaves the pole line's text in the state keys; false on a model without one.
bool JD_rba_gen_pole_message(JD_dev_t *dev);
// Appends the "13." amount message; false after recording INVALIDUSE.
bool JD_rba_format_amount_message(JD_dev_t *dev, std::string *out);
// The amount in hundredths with a decimal point, or "" when longer than 19.
std::string JD_rba_amount_text(uint64_t hundredths);

// Cardholder-verification flags of the D tags.
enum : unsigned {
    JD_RBA_CVM_ONLINE_PIN = 0x1,  // D101B
    JD_RBA_CVM_D1002 = 0x2,
    JD_RBA_CVM_D101C = 0x4,
    JD_RBA_CVM_D101D = 0x8,
};

// Decodes the RBA tag fields of a 33.02 / 33.03 / 33.05 message (positioned
// at the first field) into TLV hex text. Answers SUCCESS, DEVICE_ERROR for
// a malformed list or failed encrypted data, or the code of a D1003/D1010
// result; err holds the text that goes with a result other than SUCCESS.
// The TLV is produced also when a D tag reports a failure.
JD_result_t JD_rba_tags_to_tlv(JD_dev_t *dev, std::string_view msg, std::string *tlv,
                               unsigned *flags, char *err, size_t errlen);
// The encrypted-data pass over the same fields (FF1E, FF1F, FF21).
JD_result_t JD_rba_tags_parse_enc(JD_dev_t *dev, std::string_view msg, char *err, size_t errlen);
// The tags named in `request` ("*8A|91|71|72", "*" = required) of a TLV hex
// text as RBA tag fields separated by FS. False with a text in err.
bool JD_rba_tlv_to_rba_tags(const char *tlv, const char *request, std::string *out, char *err,
                            size_t errlen);

// ---------------------------------------------------------------------------
// The files the driver keeps on every RBA terminal (forms, the idle-screen
// logo, the mobiles' hardware configuration) and the MSD contactless
// configuration, all built into the library and chosen by model bit
// (rba_forms.cpp).

enum JD_rba_form_id : uint64_t {
    JD_RBA_FORM_KWCSEL = 1,  // card-class selection
    JD_RBA_FORM_KWASEL = 2,  // amount and percent selection
    JD_RBA_FORM_KWCCOD = 3,  // card entry, named in the card request
    JD_RBA_FORM_KWAD = 4,    // idle screen
    JD_RBA_FORM_LOGO = 5,    // idle-screen image
    JD_RBA_FORM_HWCNF = 6,   // hardware configuration of the mobile models
};

struct JD_rba_form {
    uint64_t id;
    const char *path;  // on the terminal
    const char *name;  // sent in the upload
};

// The forms in id order (index i holds id i+1).
const std::vector<JD_rba_form> &JD_rba_forms(void);
const JD_rba_form *JD_rba_form_by_id(uint64_t id);
// The built-in file of a form for a model, or NULL when the model gets none.
const unsigned char *JD_rba_form_data(uint64_t id, uint32_t model, size_t *len);

// The MSD contactless configuration and the CRC-32 of exactly its bytes,
// which a terminal reports for its stored copy.
const unsigned char *JD_rba_msd_data(size_t *len);
uint32_t JD_rba_msd_crc32(void);

// ---------------------------------------------------------------------------
// Small pieces every file of the driver uses.

namespace rba {

// The operation's result dictionary (dev->kvs), made on the first write.
inline void kvs_set(JD_dev_t *dev, const char *key, const char *value) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, key, value ? value : "");
}
inline const char *kvs_get(JD_dev_t *dev, const char *key) {
    return dev && dev->kvs ? J_kvs_get(dev->kvs, key) : nullptr;
}
inline void kvs_remove(JD_dev_t *dev, const char *key) {
    if (dev && dev->kvs)
        J_kvs_remove(dev->kvs, key);
}
// A piece of card data or a code under key: the one terminated copy it
// takes on the way is wiped.
inline void kvs_set_wiped(JD_dev_t *dev, const char *key, std::string_view value) {
    J_secret_string v(value.data(), value.size());
    kvs_set(dev, key, v.c_str());
}

inline uint32_t version(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd ? rd->version : 0;
}
inline int32_t encryption(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    return rd ? rd->encryption : JD_RBA_ENC_UNSUPPORTED;
}

inline std::string gs() {
    return std::string(1, (char)JD_RBA_GS);
}
inline std::string fs() {
    return std::string(1, (char)JD_RBA_FS);
}

}  // namespace rba
