// Any bytes as Group 4 data for a size taken from the first bytes. What
// decodes must encode and decode to the same bitmap again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jdevices/jd_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    uint32_t width = 1 + ((uint32_t(data[0]) << 8 | data[1]) % 3000);
    uint32_t height = 1 + ((uint32_t(data[2]) << 8 | data[3]) % 600);
    int aligned = data[4] & 1;
    data += 5;
    size -= 5;
    unsigned char *bits = JD_decode_image_fax4(data, size, width, height, aligned);
    if (!bits)
        return 0;
    size_t stride = aligned ? (size_t(width) + 7) & ~size_t(7) : width;
    size_t bytes = (stride * height + 7) / 8;
    size_t n = 0;
    unsigned char *g4 = JD_encode_image_fax4(bits, width, height, aligned, &n);
    if (!g4)
        std::abort();
    unsigned char *again = JD_decode_image_fax4(g4, n, width, height, aligned);
    if (!again || std::memcmp(again, bits, bytes) != 0)
        std::abort();
    std::free(again);
    std::free(g4);
    std::free(bits);
    return 0;
}
