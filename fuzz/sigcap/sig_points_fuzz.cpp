// Any bytes as a terminal's signature point stream: the conversion must fail
// cleanly or give a Group 4 TIFF that reads back as a bitmap inside the
// 1024 by 768 box, its width a whole number of bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jdevices/jd_image.h"
#include "sigcap/sigcaputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *tiff = nullptr;
    size_t n = 0;
    if (!sigcaputil_sigcap_to_image(SIGCAP_INPUT_INGENICO_POINTS, data, size, SIGCAP_OUTPUT_TIFF_G4,
                                    &tiff, &n))
        return 0;
    uint32_t w = 0, h = 0;
    size_t len = 0;
    unsigned char *bits = JD_helper_tiffimage_to_bitstring(tiff, n, &w, &h, &len);
    if (!bits || w == 0 || w > 1024 || w % 8 != 0 || h == 0 || h > 768 || len != size_t(w / 8) * h)
        std::abort();
    std::free(bits);
    std::free(tiff);
    return 0;
}
