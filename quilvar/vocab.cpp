/*
 * Translates between the words of requests and replies and the numbers used inside the program.
 * Names that stand for bits are kept in bit-and-name tables searched without regard to case, while
 * error, status and card-reject names are arrays indexed by their enum value. Parsing functions
 * turn a single name or a list split at "|" into bits; the others turn numbers into fixed texts or
 * pick a display language or card type from several sources in order of preference. Nothing here
 * keeps state between calls, and the returned C strings are literals that the caller must not
 * free.
 */
#include "quilvar/vocab.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "jstdlib/text.h"

namespace {

// A view, so that a lookup compares lengths before letters and measures no
// name: every request looks up its action.
struct Name {
    // Zero can't be used for an entry, since bit_from returns 0 for a name it doesn't find.
    uint32_t bit;
    std::string_view name;  // a literal: NUL-terminated
};

// Serves both directions: b_action_from_str searches it by name and b_action_to_str by bit. An
// action left out here can be neither requested by name nor printed.
constexpr Name kActions[] = {
    {B_ACTION_TXNREQUEST, "txnrequest"},
    {B_ACTION_TXNSTART, "txnstart"},
    {B_ACTION_TXNFINISH, "txnfinish"},
    {B_ACTION_CARDREQUEST, "cardrequest"},
    {B_ACTION_PASSTHROUGH, "passthrough"},
    {B_ACTION_PASSTHROUGHMAC, "passthroughmac"},
    {B_ACTION_DEVICELOAD, "deviceload"},
    {B_ACTION_DEVICEINFO, "deviceinfo"},
    {B_ACTION_DEVICEUPLOAD, "deviceupload"},
    {B_ACTION_DEVICEPRINT, "deviceprint"},
    {B_ACTION_DEVICEREBOOT, "devicereboot"},
    {B_ACTION_DEVICEPOLEMSG, "devicepolemsg"},
    {B_ACTION_REQSIGNATURE, "reqsignature"},
    {B_ACTION_REQCONFIRM, "reqconfirm"},
    {B_ACTION_REQINPUT, "reqinput"},
    {B_ACTION_STATUS, "status"},
    {B_ACTION_CANCEL, "cancel"},
    {B_ACTION_PING, "ping"},
    {B_ACTION_VERSION, "version"},
    {B_ACTION_MODIFYCONFIG, "modifyconfig"},
    {B_ACTION_SHUTDOWN, "shutdown"},
    {B_ACTION_HIDLIST, "hidlist"},
    {B_ACTION_USBLIST, "usblist"},
    {B_ACTION_SERIALLIST, "seriallist"},
    {B_ACTION_BLUETOOTHLIST, "bluetoothlist"},
    {B_ACTION_DEVICETYPES, "devicetypes"},
};

constexpr Name kFlags[] = {
    {B_FLAG_DEVICEONLY, "deviceonly"},
    {B_FLAG_GUIONLY, "guionly"},
    {B_FLAG_KEY, "key"},
    {B_FLAG_AVS, "avs"},
    {B_FLAG_CVV, "cvv"},
    {B_FLAG_GIFTPIN, "giftpin"},
    {B_FLAG_ENCRYPTEDONLY, "encryptedonly"},
    {B_FLAG_NOTIP, "notip"},
    {B_FLAG_NOCASHBACK, "nocashback"},
    {B_FLAG_NOCONFIRM, "noconfirm"},
    {B_FLAG_NOSIGNATURE, "nosignature"},
    {B_FLAG_DELAYRESPONSE, "delayresponse"},
};

constexpr Name kSerialQuirks[] = {
    {B_SERIAL_IGNORE_TERMIOS_FAILURE, "ignore_termios_failure"},
    {B_SERIAL_NO_FLUSH_ON_CLOSE, "no_flush_on_close"},
    {B_SERIAL_NO_RESTORE_ON_CLOSE, "no_restore_on_close"},
    {B_SERIAL_ASYNC_TIMEOUT, "async_timeout"},
    {B_SERIAL_BUSY_POLLING, "busy_polling"},
};

constexpr Name kGuiModes[] = {
    {B_GUI_MODE_NORMAL, "normal"},
    {B_GUI_MODE_TOUCHSCREEN, "touchscreen"},
    {B_GUI_MODE_FULLSCREEN, "fullscreen"},
};

// The position is the error number, so a new name goes exactly where its enum value falls. FAILURE
// stands at both 0 and 22, so a name alone doesn't always lead back to one number.
const char *const kErrorNames[] = {
    "FAILURE",           "SUCCESS",
    "MISSING_PARAM",     "INVALID_PARAM",
    "PENDING_TRAN",      "UID_NOT_FOUND",
    "NONFINANCIAL",      "INVALID_USE",
    "INTERNAL_ERROR",    "PERMISSION_ERROR",
    "PELLOX_ERROR",      "DEVICE_INUSE",
    "DEVICE_ERROR",      "BAD_READ",
    "MAC_FAILURE",       "EMV_CARD_DENY",
    "EMV_CARD_REMOVED",  "CARD_NOT_SUPPORTED",
    "DEVICE_NOT_LOADED", "FALLBACK_NOTALLOWED",
    "CANCELED",          "TIMEOUT",
    "FAILURE",           "INI_CANNOT_FIND",
    "INI_CANNOT_READ",   "INI_CANNOT_WRITE",
    "INI_CANNOT_PARSE",  "INI_INVALID_PARAM",
};

const char *const kStatusNames[] = {
    "WORKING",       "CARD",        "CARD_IST",     "CARD_IT",    "CARD_IS",     "CARD_ST",
    "CARD_I",        "CARD_S",      "CARD_T",       "EMVFLOW",    "KEYED",       "PIN",
    "CARDCLASS",     "TIP",         "CASHBACK",     "SIGNATURE",  "EMVCOMPLETE", "CONFIRM",
    "CONFIRMAMOUNT", "CONFIRMFOOD", "CONFIRMRETRY", "INPUT",      "PELLOX",      "REMOVECARD",
    "REVERSAL",      "DEVICELOAD",  "DEVICEPRINT",  "DEVICEOPEN", "DEVICECLOSE", "DEVICEREBOOT",
    "CANCEL",
};

// Position 0 has no name, so b_cardreject_reason_to_str gives null for it just as for a number out
// of range.
const char *const kRepresentNames[] = {
    nullptr, "BAD_SWIPE",        "BAD_TAP", "BAD_INSERT", "CHIP_CARD_SWIPED", "OVER_TRAN_LIMIT_TAP",
    "RETRY", "UNSUPPORTED_CARD",
};

// The tables above are read by position: one name per number of their enum.
static_assert(std::size(kErrorNames) == B_ERR_INI_INVALID_PARAM + 1, "kErrorNames vs b_errorcode");
// These checks compare counts only. Two names swapped within a table would still compile, so the
// order has to be kept by hand.
static_assert(std::size(kStatusNames) == B_STATUS_CANCEL + 1, "kStatusNames vs b_status");
static_assert(std::size(kRepresentNames) == B_REPRESENT_UNSUPPORTED_CARD + 1,
              "kRepresentNames vs b_represent");

template <size_t N>
uint32_t bit_from(const Name (&table)[N], std::string_view name) {
    if (name.empty())
        return 0;
    for (const auto &n : table) {
        if (J_str_ieq(name, n.name))
            return n.bit;
    }
    return 0;
}

// Lenient list parsing: pieces are trimmed and unknown ones add no bits, so "busy_polling | foo"
// gives just the busy polling bit.
template <size_t N>
uint32_t or_known(const Name (&table)[N], std::string_view list) {
    uint32_t bits = 0;
    for (const auto &piece : J_str_split(list, '|')) bits |= bit_from(table, J_str_trim(piece));
    return bits;
}

bool empty(const char *s) {
    return !s || !*s;
}

}  // namespace

uint32_t b_action_from_str(std::string_view name) {
    return bit_from(kActions, name);
}

const char *b_action_to_str(uint32_t action) {
    for (const auto &n : kActions) {
        // Wants the exact value, so a combination of several actions has no name and gives null.
        if (n.bit == action)
            return n.name.data();
    }
    return nullptr;
}

uint32_t b_flag_from_str(std::string_view name) {
    return bit_from(kFlags, name);
}

// Strict where or_known is lenient: one unknown name rejects the whole list. The result is then 0,
// with a message in err if the caller gave room for one, while a list that names nothing gives
// B_FLAGS_NONE.
uint32_t b_parse_flags(const char *list, char *err, size_t errlen) {
    if (empty(list))
        return B_FLAGS_NONE;
    uint32_t bits = 0;
    bool any = false;
    for (const auto &piece : J_str_split(list, '|')) {
        // Empty pieces are skipped, so "key||avs" reads the same as "key|avs".
        if (piece.empty())
            continue;
        any = true;
        uint32_t bit = b_flag_from_str(piece);
        if (!bit) {
            if (err && errlen)
                std::snprintf(err, errlen, "unrecognized flag: %s", piece.c_str());
            return 0;
        }
        bits |= bit;
    }
    // A list of separators alone, such as "||", counts as no flags given, the same as a null or
    // empty list.
    return any ? bits : B_FLAGS_NONE;
}

uint32_t b_parse_serial_flags_text(std::string_view list) {
    return or_known(kSerialQuirks, list);
}

uint32_t b_parse_gui_mode_text(std::string_view list) {
    return or_known(kGuiModes, list);
}

const char *b_errcode_from_enum(int code) {
    // Codes are checked at both ends before indexing. Callers must expect null:
    // b_txn_set_result_dict drops b_errorcode then, and b_reply_error_v writes an empty one.
    if (code < 0 || code >= static_cast<int>(std::size(kErrorNames)))
        return nullptr;
    return kErrorNames[code];
}

const char *b_status_from_enum(int status) {
    // Unlike the error names, an unknown status gets a usable word, so callers need no null check.
    if (status < 0 || status >= static_cast<int>(std::size(kStatusNames)))
        return "WORKING";
    return kStatusNames[status];
}

// The argument is a set of bits: 1 for swipe, 2 for insert, 4 for tap. So 5 is swipe or tap and
// gives B_STATUS_CARD_ST; 0 and values above 7 give the general B_STATUS_CARD.
int b_status_card_from_interfaces(unsigned interfaces) {
    switch (interfaces) {
        case 1:
            return B_STATUS_CARD_S;
        case 2:
            return B_STATUS_CARD_I;
        case 3:
            return B_STATUS_CARD_IS;
        case 4:
            return B_STATUS_CARD_T;
        case 5:
            return B_STATUS_CARD_ST;
        case 6:
            return B_STATUS_CARD_IT;
        case 7:
            return B_STATUS_CARD_IST;
        default:
            return B_STATUS_CARD;
    }
}

// Gives the wording for the statuses that b_status_card_from_interfaces picks. Its general
// B_STATUS_CARD has no wording of its own and falls to the default, as do statuses that have
// nothing to do with cards.
const char *b_status_card_status_to_str(int status) {
    switch (status) {
        case B_STATUS_CARD_S:
            return "Requesting card swipe";
        case B_STATUS_CARD_I:
            return "Requesting card insert";
        case B_STATUS_CARD_IS:
            return "Requesting card insert or swipe";
        case B_STATUS_CARD_T:
            return "Requesting card tap";
        case B_STATUS_CARD_ST:
            return "Requesting card swipe or tap";
        case B_STATUS_CARD_IT:
            return "Requesting card insert or tap";
        case B_STATUS_CARD_IST:
            return "Requesting card";
        default:
            return "Working...";
    }
}

const char *b_cardreject_reason_to_str(int reason) {
    if (reason < 0 || reason >= static_cast<int>(std::size(kRepresentNames)))
        return nullptr;
    return kRepresentNames[reason];
}

// With several bits set the first match below wins, so credit together with debit reads CREDIT. No
// bits at all reads UNKNOWN, but the explicit unknown bit gives null, even beside other classes,
// and b_txn_update_rcpt_data then writes no b_cardclass.
const char *b_cardclass_to_str(uint32_t bits) {
    if (bits == 0)
        return "UNKNOWN";
    if (bits & B_CARDCLASS_UNKNOWN)
        return nullptr;
    if (bits & B_CARDCLASS_CREDIT)
        return "CREDIT";
    if (bits & (B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT))
        return "DEBIT";
    if (bits & B_CARDCLASS_EBTFS)
        return "EBTFS";
    if (bits & B_CARDCLASS_EBTCB)
        return "EBTCB";
    if (bits & B_CARDCLASS_GIFT)
        return "GIFT";
    if (bits & B_CARDCLASS_INTERAC)
        return "INTERAC";
    return nullptr;
}

std::string b_flowflags_to_str(uint32_t bits) {
    std::string out;
    if (bits & B_FLOWFLAG_SIGCAPTURED)
        out = "SIGCAPTURED";
    // The separator is added only after an earlier name, so both flags give "SIGCAPTURED|REVERSED"
    // and one alone has no bar.
    if (bits & B_FLOWFLAG_REVERSED)
        out += out.empty() ? "REVERSED" : "|REVERSED";
    return out;
}

bool b_action_is_cancelable(uint32_t action) {
    constexpr uint32_t cancelable =
        B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH | B_ACTION_CARDREQUEST |
        B_ACTION_PASSTHROUGH | B_ACTION_PASSTHROUGHMAC | B_ACTION_DEVICELOAD | B_ACTION_DEVICEINFO |
        B_ACTION_DEVICEUPLOAD | B_ACTION_DEVICEPRINT | B_ACTION_DEVICEREBOOT |
        B_ACTION_REQSIGNATURE | B_ACTION_REQCONFIRM | B_ACTION_REQINPUT;
    // Every bit set must be a cancelable one: B_ACTION_TXNSTART passes, but combined with
    // B_ACTION_PING it fails. Zero has no offending bits, so it needs its own test.
    return action != 0 && (action & ~cancelable) == 0;
}

int b_display_language_from(const char *reply_language, const char *card_language,
                            const char *request_language) {
    // The first source that isn't empty decides alone. If the reply says "de", the result is 0
    // even when the card says "fr".
    const char *lang = !empty(reply_language)  ? reply_language
                       : !empty(card_language) ? card_language
                                               : request_language;
    if (empty(lang))
        return 0;
    if (J_str_ieq(lang, "fr"))
        return 2;
    if (J_str_ieq(lang, "es"))
        return 1;
    return 0;
}

std::string b_cardtype_text(const char *reply_cardtype, const char *upstream_cardtype,
                            const char *member_cardtype, uint32_t cardclass) {
    const char *src = !empty(reply_cardtype)      ? reply_cardtype
                      : !empty(upstream_cardtype) ? upstream_cardtype
                      : !empty(member_cardtype)   ? member_cardtype
                                                  : "";
    std::string text(src);
    constexpr std::string_view kDebit = "debit";
    // A type that already ends in "debit", in any case, is returned as it is. Without this, a type
    // made here and passed in again would grow to "VISADEBITDEBIT".
    if (text.size() >= kDebit.size() &&
        J_str_ieq(std::string_view(text).substr(text.size() - kDebit.size()), kDebit))
        return text;
    if (cardclass & B_CARDCLASS_DEBIT) {
        // "VISA" with the debit bit becomes "VISADEBIT", and an empty type becomes "DEBIT". Only
        // this branch limits the length, to 127 characters.
        text += "DEBIT";
        if (text.size() > 127)
            text.resize(127);
        return text;
    }
    if (!text.empty())
        return text;
    // From here no source named a type, so the card class stands in for it. Both EBT classes share
    // one name, and a class not listed, such as credit, gives an empty string.
    if (cardclass & B_CARDCLASS_OTHERDEBIT)
        return "OTHERDEBIT";
    if (cardclass & B_CARDCLASS_GIFT)
        return "GIFT";
    if (cardclass & B_CARDCLASS_INTERAC)
        return "INTERAC";
    if (cardclass & (B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB))
        return "EBT";
    return "";
}
