#ifndef JD_IMAGE_H
#define JD_IMAGE_H
/* Bilevel images: CCITT Group 4 (ITU-T T.6) coding and conversion between raw
 * bitmaps and TIFF files.
 *
 * A raw bitmap is rows of `width` pixels, one bit each, the first pixel in
 * the most significant bit of a byte, 1 black (ink) and 0 white. With
 * `aligned` set every row is padded with 0 to 7 filler bits up to a byte
 * boundary; otherwise rows follow each other bit by bit.
 *
 * Every buffer returned here comes from malloc and is freed by the caller
 * with free(). Failures give NULL and, where there is one, a length of 0. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Group 4 data (ending in EOFB, zero-padded to a byte) for `height` rows of
 * `width` pixels read from bits; NULL when bits, width or height is 0. */
unsigned char *JD_encode_image_fax4(const unsigned char *bits, uint32_t width, uint32_t height,
                                    int aligned, size_t *out_length);

/* The bitmap coded in data: height x (width + filler bits) / 8 bytes (rounded
 * up to a whole byte when not aligned), or NULL when the data is not a valid
 * Group 4 image of that size. An EOFB before the last row ends the image
 * early; the rows not coded are white. */
unsigned char *JD_decode_image_fax4(const unsigned char *data, size_t length, uint32_t width,
                                    uint32_t height, int aligned);

/* A big-endian TIFF file (one strip, Group 4, white is zero, 100 dpi) of a
 * bitmap with byte-aligned rows. width must be a multiple of 8 and length
 * exactly width x height / 8; *out_length is set to 0 before any check. */
unsigned char *JD_helper_bitstring_to_tiffimage(const unsigned char *bits, size_t length,
                                                uint32_t width, uint32_t height,
                                                size_t *out_length);

/* The image of a TIFF file's first directory (Group 4 or Deflate) as a bitmap
 * with byte-aligned rows: (width + 7) / 8 x height bytes, fewer when Deflate
 * data inflates short. Width and height come from the file; an image in
 * several strips is decoded strip by strip (RowsPerStrip rows each), and a
 * strip that does not decode fails the whole image. Errors reading the file
 * are printed to the standard output. */
unsigned char *JD_helper_tiffimage_to_bitstring(const unsigned char *file, size_t length,
                                                uint32_t *width, uint32_t *height,
                                                size_t *out_length);

#ifdef __cplusplus
}
#endif
#endif
