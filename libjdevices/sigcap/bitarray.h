#ifndef JD_SIGCAP_BITARRAY_H
#define JD_SIGCAP_BITARRAY_H
/* Bit array (a byte string and a number of bits; bit i is bit 7 - i % 8 of
 * byte i / 8) and bit stream (a bit array with a read position). Words are
 * read first bit most significant, up to 64 bits. Results 1 / 0 as for the
 * byte string.
 *
 * Not the platform's bit parser (jstdlib/bits.h), on purpose: this one owns
 * its bytes, is set bit by bit (the bitmap's pixels), reads words of up to 64
 * bits and refuses any read past the end. The parser reads memory it does not
 * own, 32 bits at most, and reads zeros past the end, which the fax decoder's
 * table look-ups near the end of the data rely on. */
#include <stddef.h>
#include <stdint.h>

#include "sigcap/bytestring.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bitarray bitarray;
typedef struct bitstream bitstream;

bitarray *bitarray_from_bytestring(bytestring *bytes, size_t bits);
bitarray *bitarray_from_bytes(const void *data, size_t bits);
bitarray *bitarray_replicate(size_t bits, int value);
void bitarray_destroy(bitarray *a);
bytestring *bitarray_unpack(bitarray *a);
size_t bitarray_num_bits(const bitarray *a);
size_t bitarray_num_bytes(const bitarray *a);
int bitarray_is_empty(const bitarray *a);
int bitarray_set(bitarray *a, size_t i, int value);
int bitarray_get(const bitarray *a, size_t i, int *value);
int bitarray_get_word(const bitarray *a, size_t start, unsigned count, uint64_t *value);
void bitarray_unsafe_set(bitarray *a, size_t i, int value);
int bitarray_unsafe_get(const bitarray *a, size_t i);
uint64_t bitarray_unsafe_get_word(const bitarray *a, size_t start, unsigned count);
/* The bytes under the array (bitarray_num_bytes of them). */
unsigned char *bitarray_bytes(const bitarray *a);

bitstream *bitstream_from_bitarray(bitarray *a);
bitstream *bitstream_from_bytes(const void *data, size_t bits);
void bitstream_destroy(bitstream *s);
size_t bitstream_remaining(const bitstream *s);
int bitstream_read(bitstream *s, int *bit);
int bitstream_read_word(bitstream *s, unsigned count, uint64_t *value);
int bitstream_peek(const bitstream *s, int *bit);
int bitstream_peek_word(const bitstream *s, unsigned count, uint64_t *value);
int bitstream_skip(bitstream *s, size_t count);
int bitstream_match_word(bitstream *s, unsigned count, uint64_t value);
int bitstream_check_word(const bitstream *s, unsigned count, uint64_t value);
int bitstream_unsafe_read(bitstream *s);
uint64_t bitstream_unsafe_read_word(bitstream *s, unsigned count);
int bitstream_unsafe_peek(const bitstream *s);
uint64_t bitstream_unsafe_peek_word(const bitstream *s, unsigned count);

#ifdef __cplusplus
}
#endif
#endif
