// Any bytes as a TIFF file: the parser and the TIFF-to-bitmap conversion
// must fail cleanly or give a bitmap of the size they report; a parsed file
// must write out and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "jdevices/jd_image.h"
#include "sigcap/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256];
    J_TIFF_t *t = J_TIFF_Parse(data, size, err, sizeof err);
    if (t) {
        size_t n = 0;
        unsigned char *out = J_TIFF_Write(t, &n, err, sizeof err);
        if (out) {
            J_TIFF_t *again = J_TIFF_Parse(out, n, err, sizeof err);
            // Strips with zero bytes are legal in the object but not in a
            // parsed file, so only a file with images must come back.
            bool images = true;
            for (const J_TIFF_Directory_t &d : t->dirs) images &= !d.image.empty();
            if (images && !again)
                std::abort();
            J_TIFF_Free(again);
            std::free(out);
        }
        J_TIFF_Free(t);
    }
    // The conversion prints read errors to the standard output; keep it quiet.
    static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    uint32_t w = 0, h = 0;
    size_t n = 0;
    unsigned char *bits = JD_helper_tiffimage_to_bitstring(data, size, &w, &h, &n);
    if (bits) {
        volatile unsigned char sink = 0;
        for (size_t i = 0; i < n; i++)  // the reported length must be readable
            sink = sink ^ bits[i];
        std::free(bits);
    }
    return 0;
}
