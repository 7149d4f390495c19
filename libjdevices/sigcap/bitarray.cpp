// Bit array and bit stream over a byte string.
#include "sigcap/bitarray.h"

#include <cstdlib>
#include <cstring>

// The array owns its byte string: bitarray_destroy frees both, while bitarray_unpack gives the
// string back. The string may be longer than bits needs but must not be shorter, because the
// checked accessors compare indexes with bits alone.
struct bitarray {
    bytestring *bytes;
    size_t bits;
};

// The stream owns its array. pos is the index of the next unread bit and must stay at or below
// array->bits, since bitstream_remaining subtracts one from the other unchecked.
struct bitstream {
    bitarray *array;
    size_t pos;
};

namespace {

// count bits (1..64) from bit start; the caller has checked the range.
uint64_t word_at(const unsigned char *p, size_t start, unsigned count) {
    uint64_t w = 0;
    size_t end = start + count;
    // With start 5 and count 14, bits 5 to 7 are taken singly, bits 8 to 15 as one byte, and bits
    // 16 to 18 singly again.
    size_t i = start;
    // Leading bits up to a byte boundary, then whole bytes, then the rest.
    while (i < end && (i & 7)) {
        w = (w << 1) | ((p[i >> 3] >> (7 - (i & 7))) & 1);
        i++;
    }
    while (i + 8 <= end) {
        w = (w << 8) | p[i >> 3];
        i += 8;
    }
    while (i < end) {
        w = (w << 1) | ((p[i >> 3] >> (7 - (i & 7))) & 1);
        i++;
    }
    return w;
}

unsigned char *data_of(const bitarray *a) {
    unsigned char *buf;
    size_t len;
    bytestring_contents(a->bytes, &buf, &len);
    return buf;
}

}  // namespace

// Takes the string over only on success. After a null result it still belongs to the caller, which
// is why the two builders below destroy it themselves.
bitarray *bitarray_from_bytestring(bytestring *bytes, size_t bits) {
    // The string must hold every bit it is said to carry.
    if (!bytes || bytestring_length(bytes) < (bits + 7) / 8)
        return nullptr;
    bitarray *a = static_cast<bitarray *>(std::malloc(sizeof(bitarray)));
    if (!a)
        return nullptr;
    a->bytes = bytes;
    a->bits = bits;
    return a;
}

// The data is copied, so the caller keeps its own buffer. 12 bits copy 2 bytes.
bitarray *bitarray_from_bytes(const void *data, size_t bits) {
    bytestring *s = bytestring_from_bytes(data, (bits + 7) / 8);
    if (!s)
        return nullptr;
    bitarray *a = bitarray_from_bytestring(s, bits);
    if (!a)
        bytestring_destroy(s);
    return a;
}

// Whole bytes are filled, so the unused bits of the last byte get the value too: 12 ones are
// stored as FF FF.
bitarray *bitarray_replicate(size_t bits, int value) {
    bytestring *s = bytestring_replicate((bits + 7) / 8, value ? 0xFF : 0x00);
    if (!s)
        return nullptr;
    bitarray *a = bitarray_from_bytestring(s, bits);
    if (!a)
        bytestring_destroy(s);
    return a;
}

void bitarray_destroy(bitarray *a) {
    if (!a)
        return;
    bytestring_destroy(a->bytes);
    std::free(a);
}

// Frees only the wrapper. The caller now owns the string and has to remember the bit count itself.
bytestring *bitarray_unpack(bitarray *a) {
    bytestring *s = a->bytes;
    std::free(a);
    return s;
}

size_t bitarray_num_bits(const bitarray *a) {
    return a->bits;
}

// Rounds up, so 9 bits take 2 bytes. The string underneath can be longer than this.
size_t bitarray_num_bytes(const bitarray *a) {
    return (a->bits + 7) / 8;
}

int bitarray_is_empty(const bitarray *a) {
    return a->bits == 0;
}

unsigned char *bitarray_bytes(const bitarray *a) {
    return data_of(a);
}

void bitarray_unsafe_set(bitarray *a, size_t i, int value) {
    unsigned char *p = data_of(a) + (i >> 3);
    // Bit 0 is the top bit of its byte: i = 10 gives byte 1 and mask 0x80 >> 2 = 0x20.
    unsigned char m = static_cast<unsigned char>(0x80 >> (i & 7));
    if (value)
        *p |= m;
    else
        *p &= static_cast<unsigned char>(~m);
}

int bitarray_unsafe_get(const bitarray *a, size_t i) {
    return (data_of(a)[i >> 3] >> (7 - (i & 7))) & 1;
}

int bitarray_set(bitarray *a, size_t i, int value) {
    if (i >= a->bits)
        return 0;
    bitarray_unsafe_set(a, i, value);
    return 1;
}

int bitarray_get(const bitarray *a, size_t i, int *value) {
    if (i >= a->bits)
        return 0;
    *value = bitarray_unsafe_get(a, i);
    return 1;
}

uint64_t bitarray_unsafe_get_word(const bitarray *a, size_t start, unsigned count) {
    if (count == 0)
        return 0;
    return word_at(data_of(a), start, count);
}

int bitarray_get_word(const bitarray *a, size_t start, unsigned count, uint64_t *value) {
    // Testing start first keeps bits - start from wrapping, and comparing count with that
    // difference avoids the sum start + count, which could overflow. With 20 bits, start 15 and
    // count 8 fail because only 5 are left; start 20 with count 0 succeeds and yields 0.
    if (count > 64 || start > a->bits || count > a->bits - start)
        return 0;
    *value = bitarray_unsafe_get_word(a, start, count);
    return 1;
}

// The array passes to the stream only on success; on null the caller still has to destroy it.
bitstream *bitstream_from_bitarray(bitarray *a) {
    if (!a)
        return nullptr;
    bitstream *s = static_cast<bitstream *>(std::malloc(sizeof(bitstream)));
    if (!s)
        return nullptr;
    s->array = a;
    s->pos = 0;
    return s;
}

bitstream *bitstream_from_bytes(const void *data, size_t bits) {
    bitarray *a = bitarray_from_bytes(data, bits);
    bitstream *s = bitstream_from_bitarray(a);
    // If the array itself could not be built, a is null here, which bitarray_destroy accepts.
    if (!s)
        bitarray_destroy(a);
    return s;
}

void bitstream_destroy(bitstream *s) {
    if (!s)
        return;
    bitarray_destroy(s->array);
    std::free(s);
}

size_t bitstream_remaining(const bitstream *s) {
    return s->array->bits - s->pos;
}

int bitstream_unsafe_peek(const bitstream *s) {
    return bitarray_unsafe_get(s->array, s->pos);
}

uint64_t bitstream_unsafe_peek_word(const bitstream *s, unsigned count) {
    return bitarray_unsafe_get_word(s->array, s->pos, count);
}

// Moves pos without looking at the end, so at least one bit must remain.
int bitstream_unsafe_read(bitstream *s) {
    return bitarray_unsafe_get(s->array, s->pos++);
}

// The caller must ensure that count is at most 64 and that this many bits remain.
uint64_t bitstream_unsafe_read_word(bitstream *s, unsigned count) {
    uint64_t w = bitarray_unsafe_get_word(s->array, s->pos, count);
    s->pos += count;
    return w;
}

int bitstream_peek(const bitstream *s, int *bit) {
    if (bitstream_remaining(s) < 1)
        return 0;
    *bit = bitstream_unsafe_peek(s);
    return 1;
}

int bitstream_peek_word(const bitstream *s, unsigned count, uint64_t *value) {
    if (count > 64 || bitstream_remaining(s) < count)
        return 0;
    *value = bitstream_unsafe_peek_word(s, count);
    return 1;
}

int bitstream_read(bitstream *s, int *bit) {
    // Peeking first means a failed read changes neither pos nor the output.
    if (!bitstream_peek(s, bit))
        return 0;
    s->pos++;
    return 1;
}

int bitstream_read_word(bitstream *s, unsigned count, uint64_t *value) {
    if (!bitstream_peek_word(s, count, value))
        return 0;
    s->pos += count;
    return 1;
}

int bitstream_skip(bitstream *s, size_t count) {
    if (bitstream_remaining(s) < count)
        return 0;
    s->pos += count;
    return 1;
}

int bitstream_check_word(const bitstream *s, unsigned count, uint64_t value) {
    uint64_t w;
    return bitstream_peek_word(s, count, &w) && w == value;
}

// Consumes the bits even when they differ from value; pos stays put only when too few remain. Use
// bitstream_check_word to test without moving.
int bitstream_match_word(bitstream *s, unsigned count, uint64_t value) {
    uint64_t w;
    if (!bitstream_read_word(s, count, &w))
        return 0;
    return w == value;
}
