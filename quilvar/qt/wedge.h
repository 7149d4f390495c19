#pragma once
// Card data typed by a keyboard-wedge reader into the entry dialog's capture
// field, turned into the entry dictionary the service sends upstream.
//
// Recognised: the ID TECH pipe-separated format, the ID TECH hexadecimal
// encrypted format in its swipe and keyed layouts, and the Heartland format
// with Voltage key identifiers; any other text is clear track data. The text
// is the capture field's Latin-1 bytes with every line feed removed.
//
// Every length a reader declares is taken at its word only as far as the
// text goes: a declared length past the end gives a shorter value (or an
// empty one), never a read beyond the text. Nothing is written to the
// dictionary unless the format matched. Each parse is linear in the text.
#include <cstddef>
#include <string_view>

#include "jstdlib/kvs.h"

// Stores the parse of text into data: the first format that matches, or the
// whole text under "trackdata".
void parseKeyboardData(std::string_view text, J_kvs_t *data);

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
