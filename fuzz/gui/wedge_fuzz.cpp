// Keyboard-wedge parsers on arbitrary text. Beyond staying inside the text
// (AddressSanitizer), it checks what the dialog relies on: the answer tells
// whether anything was stored; what is taken is printable and no longer than
// a reader types; the formats tried one by one give the same keys as the
// whole parse, and a text no format takes is stored whole as track data
// only when it is clear track data. No stored track data holds a control
// character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilvar/qt/wedge.h"

namespace {
void check(bool ok) {
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    J_kvs_t *all = J_kvs_create(0);
    bool card = parseKeyboardData(text, all);
    check(card == (J_kvs_count(all) > 0));
    bool printable = true;
    for (unsigned char c : text) printable &= c >= 0x20 && c <= 0x7E;

    J_kvs_t *one = J_kvs_create(0);
    bool matched = parseKBDIDTechPipe(text, one) || parseKBDIDTechHexEnc(text, one) ||
                   parseKBDHeartland(text, one);
    if (!printable || size > kMaxWedgeText) {
        check(!card);
    } else if (matched) {
        check(J_kvs_count(one) == J_kvs_count(all));
        for (size_t i = 0; i < J_kvs_count(one); i++) check(one->items[i] == all->items[i]);
    } else if (isClearTrackData(text)) {
        check(J_kvs_count(all) == 1);
        check(all->items[0].first == "trackdata" && all->items[0].second == text);
    } else {
        check(!card);
    }
    for (size_t i = 0; i < J_kvs_count(all); i++)
        if (all->items[i].first == "trackdata")
            for (unsigned char c : all->items[i].second) check(c >= 0x20 && c <= 0x7E);
    J_kvs_destroy(one);
    J_kvs_destroy(all);
    return 0;
}
