// Feeds arbitrary bytes to the TLV parser, both as raw TLV and as hex text.
// Whatever parses must write out, and what is written must parse again to
// the same text: a set the writer cannot reproduce would corrupt "icc" data
// on its way through a merge.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jtlv/tlv.h"

namespace {

void check_stable(J_tlv_set_t *set) {
    char *first = J_tlv_output_tlv(set, nullptr, nullptr, 0);
    if (!first)
        abort();
    J_tlv_set_t *again = J_tlv_parse_tlv(first, nullptr, 0);
    if (!again)
        abort();
    char *second = J_tlv_output_tlv(again, nullptr, nullptr, 0);
    if (!second || strcmp(first, second) != 0)
        abort();
    char *merged = J_tlv_merge_tlv(first, second, nullptr, 0);
    if (!merged || strcmp(merged, first) != 0)
        abort();
    char *dump = J_tlv_dump(again);
    J_tlv_free(dump);
    J_tlv_free(merged);
    J_tlv_free(second);
    J_tlv_free(first);
    J_kvs_destroy(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[16];
    if (J_tlv_set_t *set = J_tlv_parse_tlv_bin(data, size, err, sizeof err)) {
        check_stable(set);
        J_kvs_destroy(set);
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') == std::string::npos) {
        if (J_tlv_set_t *set = J_tlv_parse_tlv(text.c_str(), err, sizeof err)) {
            check_stable(set);
            J_kvs_destroy(set);
        }
    }
    return 0;
}
