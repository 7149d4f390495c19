#ifndef JD_SIGCAP_FAX4_H
#define JD_SIGCAP_FAX4_H
/* Group 4 code tables, shared by the coder and its tests. A code is its
 * length in bits and its value (the last `len` bits of `bits`). */
#include <stddef.h>
#include <stdint.h>

#include "jdevices/jd_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t bits;
    uint8_t len;
} fax_code;

/* Terminating codes for runs 0..63, make-up codes for 64..1728 (index
 * run / 64 - 1) and the extended make-up codes shared by both colours for
 * 1792..2560 (index run / 64 - 28). */
extern const fax_code white_terminate[64];
extern const fax_code black_terminate[64];
extern const fax_code white_makeup[27];
extern const fax_code black_makeup[27];
extern const fax_code extended_makeup[13];
extern const fax_code huff_control_pass;
extern const fax_code huff_control_horz;
extern const fax_code huff_control_eol;
/* Vertical codes for a1 - b1 = -3..3 (index difference + 3). */
extern const fax_code huff_control_vert[7];

/* Largest decoded image the decoder will allocate, in bytes. Group 4 codes an
 * empty image in a few bytes, so a small, hostile file could otherwise ask for
 * gigabytes. */
#define FAX4_MAX_IMAGE_BYTES ((size_t)256 << 20)

#ifdef __cplusplus
}
#endif
#endif
