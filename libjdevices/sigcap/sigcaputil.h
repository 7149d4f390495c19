#ifndef JD_SIGCAP_SIGCAPUTIL_H
#define JD_SIGCAP_SIGCAPUTIL_H
/* Signature and bitmap conversion to and from Group 4 TIFF files. Failures
 * come back as 0 or NULL with nothing left for the caller to free; attribute
 * errors are printed to the standard error stream and TIFF read errors to the
 * standard output (never to the device log). Buffers come from malloc. */
#include <stddef.h>
#include <stdint.h>

#include "jdevices/jd_image.h"
#include "sigcap/bytestring.h"
#include "sigcap/sigcap.h"

#ifdef __cplusplus
struct J_TIFF_Directory;
extern "C" {
#endif

enum { SIGCAP_INPUT_INGENICO_POINTS = 0 };
enum { SIGCAP_OUTPUT_TIFF_G4 = 0 };

/* Terminal signature data to a Group 4 TIFF file: 1 with *out (free()) and
 * its length, or 0 with *out NULL and *out_length 0. */
int sigcaputil_sigcap_to_image(int input_format, const unsigned char *data, size_t length,
                               int output_format, unsigned char **out, size_t *out_length);
/* Appends the signature's TIFF file to out; 0 when no picture could be made
 * (no vertex). Normalises the signature in place. */
int sigcaputil_write_tiff(sigcap *sig, bytestring *out);
unsigned char *sigcaputil_bitstring_to_tiffimage(const unsigned char *bits, size_t length,
                                                 uint32_t width, uint32_t height,
                                                 size_t *out_length);
unsigned char *sigcaputil_tiffimage_to_bitstring(const unsigned char *file, size_t length,
                                                 uint32_t *width, uint32_t *height,
                                                 size_t *out_length);

/* Group 4 data of a bitmap with byte-aligned rows as a new byte string. */
int compress_encode(bytestring **out, const bytestring *bits, uint32_t width, uint32_t height);
/* zlib inflate into a new buffer of *size bytes; *size becomes the inflated
 * length, or 0 with NULL on failure. */
unsigned char *decompress_raw(const unsigned char *data, size_t length, size_t *size);
unsigned char *compress_raw(const unsigned char *data, size_t length, size_t *out_length);

#ifdef __cplusplus
}

/* One TIFF entry with a single value. */
struct tiff_attrib {
    uint16_t tag;
    uint16_t type;
    const void *value;
};
int J_TIFF_AddAttribs(J_TIFF_Directory *dir, const tiff_attrib *attribs, size_t count);
/* Resolution, compression and photometric entries, then width and height. */
int tiff_set_attribs(J_TIFF_Directory *dir, uint32_t width, uint32_t height);
#endif
#endif
