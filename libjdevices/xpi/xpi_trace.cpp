// The byte trace of an XPI link, cut as the frame reader cuts it: counted
// replies by their length (their TLV data may hold 0x03), other frames at
// ETX and the LRC, a lone EOT, and whatever comes before an STX. The chip
// replies' card tags, the swipe's tracks and keyed numbers are then masked
// by the library's traffic rule, which needs each frame whole.
#include "jstdlib/buffer.h"
#include "xpi/xpi_internal.h"

namespace {

size_t xpi_unit_len(const unsigned char *b, size_t len) {
    if (len == 0)
        return 0;
    if (b[0] != J_STX && b[0] != JD_EOT)
        return JD_traffic_stray_len(b, len, {J_STX, JD_EOT});
    size_t taken = 0;
    int rc = JD_xpi_unwrap_bytes(b, len, &taken, nullptr);
    return rc == J_STXETX_OK || rc == J_STXETX_LRC_FAILED ? taken : 0;
}

}  // namespace

extern const JD_traffic_rules JD_xpi_traffic_rules = {xpi_unit_len, nullptr};
