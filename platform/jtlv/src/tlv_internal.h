#pragma once
// Shared between the parser/writer and the tag table.
#include <string>
#include <string_view>

namespace jtlv {

struct TagInfo {
    const char *tag;  // upper-case hexadecimal
    const char *name;
    char format;  // see tlv_names.cpp
};

std::string upper_hex(std::string_view s);
const TagInfo *find_tag(std::string_view tag);
bool is_sensitive(std::string_view tag);
// For the tests: the table must stay sorted for the binary search.
bool names_sorted();

}  // namespace jtlv
