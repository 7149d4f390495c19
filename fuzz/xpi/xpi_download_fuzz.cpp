// Any bytes as what a terminal sent in download mode, and as a key
// package text. The download-mode reader must never answer OK with more
// bytes than it was given nor take bytes on an answer other than OK and a
// failed CRC; a packet size it accepts leaves a chunk of 1 to 65535 bytes;
// the package check ends with success or a text, and a file text that
// decodes as hex has half its length in bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jstdlib/text.h"
#include "xpi/xpi_internal.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned char *p = data;
    size_t left = size;
    while (left > 0) {
        size_t taken = 0;
        std::string payload;
        int rc = JD_xpi_ddl_unwrap_bytes(p, left, &taken, &payload);
        if (rc == J_STXETX_OK) {
            check(taken > 0 && taken <= left && payload.size() <= taken);
            uint64_t chunk = 0;
            JD_xpi_outcome o = JD_xpi_parse_packet_size(payload, &chunk);
            check(o.ok() ? chunk >= 1 && chunk <= 65535 : !o.text.empty());
        } else if (rc == J_STXETX_LRC_FAILED) {
            check(taken > 0 && taken <= left);
        } else {
            check(taken == 0);
            taken = 1;
        }
        p += taken;
        left -= taken;
    }
    std::string text((const char *)data, size);
    J_kvs_t *pkg = JD_parse_key_package(text.c_str());
    JD_xpi_outcome o = JD_xpi_check_package(pkg);
    check(o.ok() || !o.text.empty());
    J_kvs_destroy(pkg);
    std::vector<unsigned char> out;
    bool hex = !text.empty() && text.size() % 2 == 0;
    for (char c : text) hex = hex && J_hex_digit(c) >= 0;
    if (JD_xpi_decode_file(text, &out) && hex)
        check(out.size() == text.size() / 2);
    return 0;
}
