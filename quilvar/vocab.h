#pragma once
// The names and small conversions that the POS protocol and the flows share:
// actions, request flags, error codes, status names, card statuses, card
// re-presentation reasons, card classes, flow flags, serial quirks and
// interface modes. Every name comparison ignores letter case.
//
// The calls that read a transaction (b_status_update, b_cardtype_str,
// b_get_display_language, b_is_cancelable, ...) live with the transaction
// object and are built on the plain forms here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Action bits (transaction member `action`, request key b_action).
enum : uint32_t {
    B_ACTION_TXNREQUEST = 0x1,
    B_ACTION_TXNSTART = 0x2,
    B_ACTION_TXNFINISH = 0x4,
    B_ACTION_CARDREQUEST = 0x8,
    B_ACTION_PASSTHROUGH = 0x10,
    B_ACTION_PASSTHROUGHMAC = 0x20,
    B_ACTION_DEVICELOAD = 0x40,
    B_ACTION_DEVICEINFO = 0x80,
    B_ACTION_DEVICEUPLOAD = 0x100,
    B_ACTION_DEVICEPRINT = 0x200,
    B_ACTION_DEVICEREBOOT = 0x400,
    B_ACTION_DEVICEPOLEMSG = 0x800,
    B_ACTION_REQSIGNATURE = 0x1000,
    B_ACTION_REQCONFIRM = 0x2000,
    B_ACTION_REQINPUT = 0x4000,
    B_ACTION_STATUS = 0x8000,
    B_ACTION_CANCEL = 0x10000,
    B_ACTION_PING = 0x20000,
    B_ACTION_VERSION = 0x40000,
    B_ACTION_MODIFYCONFIG = 0x80000,
    B_ACTION_SHUTDOWN = 0x100000,
    B_ACTION_HIDLIST = 0x200000,
    B_ACTION_USBLIST = 0x400000,
    B_ACTION_SERIALLIST = 0x800000,
    B_ACTION_BLUETOOTHLIST = 0x1000000,
    B_ACTION_DEVICETYPES = 0x2000000,
};

// Request flag bits (b_flags). 2 stands for a request without flags.
enum : uint32_t {
    B_FLAGS_NONE = 0x2,
    B_FLAG_DEVICEONLY = 0x4,
    B_FLAG_GUIONLY = 0x8,
    B_FLAG_KEY = 0x10,
    B_FLAG_AVS = 0x20,
    B_FLAG_CVV = 0x40,
    B_FLAG_GIFTPIN = 0x80,
    B_FLAG_ENCRYPTEDONLY = 0x100,
    B_FLAG_NOTIP = 0x200,
    B_FLAG_NOCASHBACK = 0x400,
    B_FLAG_NOCONFIRM = 0x800,
    B_FLAG_NOSIGNATURE = 0x1000,
    B_FLAG_DELAYRESPONSE = 0x2000,
};

// Error codes (b_errorcode).
enum b_errorcode {
    B_ERR_FAILURE = 0,
    B_ERR_SUCCESS = 1,
    B_ERR_MISSING_PARAM = 2,
    B_ERR_INVALID_PARAM = 3,
    B_ERR_PENDING_TRAN = 4,
    B_ERR_UID_NOT_FOUND = 5,
    B_ERR_NONFINANCIAL = 6,
    B_ERR_INVALID_USE = 7,
    B_ERR_INTERNAL_ERROR = 8,
    B_ERR_PERMISSION_ERROR = 9,
    B_ERR_PELLOX_ERROR = 10,
    B_ERR_DEVICE_INUSE = 11,
    B_ERR_DEVICE_ERROR = 12,
    B_ERR_BAD_READ = 13,
    B_ERR_MAC_FAILURE = 14,
    B_ERR_EMV_CARD_DENY = 15,
    B_ERR_EMV_CARD_REMOVED = 16,
    B_ERR_CARD_NOT_SUPPORTED = 17,
    B_ERR_DEVICE_NOT_LOADED = 18,
    B_ERR_FALLBACK_NOTALLOWED = 19,
    B_ERR_CANCELED = 20,
    B_ERR_TIMEOUT = 21,
    B_ERR_FAILURE2 = 22,
    B_ERR_INI_CANNOT_FIND = 23,
    B_ERR_INI_CANNOT_READ = 24,
    B_ERR_INI_CANNOT_WRITE = 25,
    B_ERR_INI_CANNOT_PARSE = 26,
    B_ERR_INI_INVALID_PARAM = 27,  // the last: kErrorNames (vocab.cpp) has one name per code
};

// Status numbers (b_status).
enum b_status {
    B_STATUS_WORKING = 0,
    B_STATUS_CARD = 1,
    B_STATUS_CARD_IST = 2,
    B_STATUS_CARD_IT = 3,
    B_STATUS_CARD_IS = 4,
    B_STATUS_CARD_ST = 5,
    B_STATUS_CARD_I = 6,
    B_STATUS_CARD_S = 7,
    B_STATUS_CARD_T = 8,
    B_STATUS_EMVFLOW = 9,
    B_STATUS_KEYED = 10,
    B_STATUS_PIN = 11,
    B_STATUS_CARDCLASS = 12,
    B_STATUS_TIP = 13,
    B_STATUS_CASHBACK = 14,
    B_STATUS_SIGNATURE = 15,
    B_STATUS_EMVCOMPLETE = 16,
    B_STATUS_CONFIRM = 17,
    B_STATUS_CONFIRMAMOUNT = 18,
    B_STATUS_CONFIRMFOOD = 19,
    B_STATUS_CONFIRMRETRY = 20,
    B_STATUS_INPUT = 21,
    B_STATUS_PELLOX = 22,
    B_STATUS_REMOVECARD = 23,
    B_STATUS_REVERSAL = 24,
    B_STATUS_DEVICELOAD = 25,
    B_STATUS_DEVICEPRINT = 26,
    B_STATUS_DEVICEOPEN = 27,
    B_STATUS_DEVICECLOSE = 28,
    B_STATUS_DEVICEREBOOT = 29,
    B_STATUS_CANCEL = 30,  // the last: kStatusNames (vocab.cpp) has one name per status
};

// Card re-presentation reasons (b_represent).
enum b_represent {
    B_REPRESENT_NONE = 0,
    B_REPRESENT_BAD_SWIPE = 1,
    B_REPRESENT_BAD_TAP = 2,
    B_REPRESENT_BAD_INSERT = 3,
    B_REPRESENT_CHIP_CARD_SWIPED = 4,
    B_REPRESENT_OVER_TRAN_LIMIT_TAP = 5,
    B_REPRESENT_RETRY = 6,
    B_REPRESENT_UNSUPPORTED_CARD = 7,  // the last: kRepresentNames (vocab.cpp) follows
};

// Card class bits of the service (members cardclass, req_cardclass).
enum : uint32_t {
    B_CARDCLASS_UNKNOWN = 0x1,
    B_CARDCLASS_CREDIT = 0x2,
    B_CARDCLASS_DEBIT = 0x4,
    B_CARDCLASS_OTHERDEBIT = 0x8,
    B_CARDCLASS_EBTFS = 0x10,
    B_CARDCLASS_EBTCB = 0x20,
    B_CARDCLASS_GIFT = 0x40,
    B_CARDCLASS_INTERAC = 0x80,
};

// Flow flags (reply key b_flowflags).
enum : uint32_t { B_FLOWFLAG_SIGCAPTURED = 0x1, B_FLOWFLAG_REVERSED = 0x2 };

// Serial quirks (quilvar/serialquirks), handed to JD_create.
enum : uint32_t {
    B_SERIAL_IGNORE_TERMIOS_FAILURE = 0x1,
    B_SERIAL_NO_FLUSH_ON_CLOSE = 0x2,
    B_SERIAL_NO_RESTORE_ON_CLOSE = 0x4,
    B_SERIAL_ASYNC_TIMEOUT = 0x8,
    B_SERIAL_BUSY_POLLING = 0x10,
};

// Interface modes (quilvar/guimode).
enum b_gui_mode_t : uint32_t {
    B_GUI_MODE_NORMAL = 0,
    B_GUI_MODE_TOUCHSCREEN = 1,
    B_GUI_MODE_FULLSCREEN = 2
};

// The action's bit; 0 for an empty or unknown name.
uint32_t b_action_from_str(std::string_view name);
// The action's name for one bit, or none.
const char *b_action_to_str(uint32_t action);
uint32_t b_flag_from_str(std::string_view name);
// '|' list of flag names. Empty list (or no names in it): 2. An unknown name:
// 0, with "unrecognized flag: <name>" in err when err is given.
uint32_t b_parse_flags(const char *list, char *err, size_t errlen);
// OR of the known names of a '|' list; unknown names are ignored.
uint32_t b_parse_serial_flags_text(std::string_view list);
uint32_t b_parse_gui_mode_text(std::string_view list);

// Error-code name, or none for an unknown number.
const char *b_errcode_from_enum(int code);
// Status name; an unknown number gives "WORKING".
const char *b_status_from_enum(int status);
// Card status for the offered interfaces (1 swipe, 2 chip, 4 tap), and its text.
int b_status_card_from_interfaces(unsigned interfaces);
const char *b_status_card_status_to_str(int status);
const char *b_cardreject_reason_to_str(int reason);
// Reply name of card class bits, or none (bit 0x1 alone has none).
const char *b_cardclass_to_str(uint32_t bits);
// Joined flow flag names, or empty when no flag is set (the key is then absent).
std::string b_flowflags_to_str(uint32_t bits);
// Whether an action can be canceled (before the transaction is canceled).
bool b_action_is_cancelable(uint32_t action);
// Display language from its sources in order of precedence: 0 English,
// 1 Spanish ("es"), 2 French ("fr"); the first non-empty source decides.
int b_display_language_from(const char *reply_language, const char *card_language,
                            const char *request_language);
// Card type text for a reply from the first non-empty of the given card
// types and the card class bits; empty when there is none.
std::string b_cardtype_text(const char *reply_cardtype, const char *upstream_cardtype,
                            const char *member_cardtype, uint32_t cardclass);
