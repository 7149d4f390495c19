#pragma once
// Card data typed by a keyboard-wedge reader into the entry dialog's capture
// field, turned into the entry dictionary the service sends upstream.
//
// Recognised: the ID TECH pipe-separated format, the ID TECH hexadecimal
// encrypted format in its swipe and keyed layouts, the Heartland format with
// Voltage key identifiers, and clear track data. The text is the capture
// field's bytes with every line feed removed. Anything else (a stray key, a
// paste, a swipe with a key typed into it) is no card and is refused, so it
// never reaches the payment server as track data.
//
// Every length a reader declares is taken at its word only as far as the
// text goes: a declared length past the end gives a shorter value (or an
// empty one), never a read beyond the text. Nothing is written to the
// dictionary unless the format matched. Each parse is linear in the text.
#include <cstddef>
#include <string_view>

#include "jstdlib/kvs.h"

// Stores the parse of text into data and answers true: the first format
// that matches, else clear track data whole under "trackdata". Answers
// false, storing nothing, for text longer than kMaxWedgeText, text with a
// character outside printable ASCII (no reader types one), and text that is
// neither a format nor clear track data.
bool parseKeyboardData(std::string_view text, J_kvs_t *data);

// Clear track data: one to three tracks, each a start sentinel ("%" for
// track 1, ";" for tracks 2 and 3), at least one character and the end
// sentinel "?", no longer than its track holds (79 characters for track 1,
// 107 for track 3, sentinels included).
bool isClearTrackData(std::string_view text);

// Each answers whether its format matched (and then has stored its keys).
bool parseKBDIDTechPipe(std::string_view text, J_kvs_t *data);
bool parseKBDIDTechHexEnc(std::string_view text, J_kvs_t *data);
// type is the two characters of the record type: "80" or "00".
bool parseKBDIDTechHexEncSwipe(std::string_view text, std::string_view type, J_kvs_t *data);
bool parseKBDIDTechHexEncKeyed(std::string_view text, J_kvs_t *data);
bool parseKBDHeartland(std::string_view text, J_kvs_t *data);

// One trailing "|" and then one leading "|" removed (a view into text).
std::string_view trimPipe(std::string_view text);
// n bytes padded up to whole 8-byte cipher blocks.
constexpr size_t padLength8(size_t n) {
    return (n + 7) / 8 * 8;
}

// The most characters a reader types for one card in any of the formats:
// an ID TECH hexadecimal swipe record (type "80") whose three tracks are as
// long as their one-byte lengths allow, masked, encrypted and hashed, with
// the extra block and the key serial number. The other formats carry
// tracks of their standard sizes and stay far below it.
constexpr size_t kMaxTrackLength = 255;
constexpr size_t kMaxWedgeText =
    6 /* "02", length */ + 14 /* type .. flags */ + 3 * kMaxTrackLength /* masked */ +
    3 * 2 * padLength8(kMaxTrackLength) /* encrypted */ + 3 * 40 /* hashes */ + 20 /* block */ +
    20 /* key serial */ + 6 /* check values, ETX */;
