#pragma once
// Bit buffer (bits appended at the end) and bit parser (bits read from the
// front), both most significant bit first: the first bit of a byte is its
// 0x80 bit. These sit in the inner loop of the fax codecs, so the hot calls
// are inline here and only growth and the rare edge-of-data paths live in
// bits.cpp. The structs are visible so callers can keep them on the stack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// ---- bit buffer ------------------------------------------------------------

// Whole bytes go to `bytes` (of which `used` are valid; the vector's size is
// the capacity, grown by doubling) and the last 0 to 31 bits wait in `acc`.
struct J_bitbuf {
    std::vector<unsigned char> bytes;
    size_t used = 0;    // valid bytes in `bytes`
    uint64_t acc = 0;   // pending bits in the low `nacc` bits
    unsigned nacc = 0;  // 0..31 between calls
};
typedef struct J_bitbuf J_bitbuf_t;

J_bitbuf_t *J_bitbuf_create(void);
void J_bitbuf_destroy(J_bitbuf_t *buf);
// Makes room for at least n more whole bytes (slow path of J_bitbuf_write).
void J_bitbuf_reserve(J_bitbuf_t *buf, size_t n);
void J_bitbuf_clear(J_bitbuf_t *buf);

// Appends the low `count` bits of value (count 0 to 32), first the most
// significant of them. Bits of value above `count` are ignored.
inline void J_bitbuf_write(J_bitbuf_t *buf, uint32_t value, unsigned count) {
    buf->acc = (buf->acc << count) | (value & ((uint64_t(1) << count) - 1));
    buf->nacc += count;
    if (buf->nacc >= 32) {
        buf->nacc -= 32;
        if (buf->used + 4 > buf->bytes.size())
            J_bitbuf_reserve(buf, 4);
        uint32_t w = uint32_t(buf->acc >> buf->nacc);
        unsigned char *p = buf->bytes.data() + buf->used;
        p[0] = static_cast<unsigned char>(w >> 24);
        p[1] = static_cast<unsigned char>(w >> 16);
        p[2] = static_cast<unsigned char>(w >> 8);
        p[3] = static_cast<unsigned char>(w);
        buf->used += 4;
    }
}

// Number of bits written so far.
inline size_t J_bitbuf_len(const J_bitbuf_t *buf) {
    return buf->used * 8 + buf->nacc;
}

// Pads with zero bits up to the next byte boundary (nothing when on one).
inline void J_bitbuf_align(J_bitbuf_t *buf) {
    unsigned rest = buf->nacc & 7;
    if (rest)
        J_bitbuf_write(buf, 0, 8 - rest);
}

// The (J_bitbuf_len + 7) / 8 bytes written so far, a partial last byte padded
// with zero bits. Valid until the next write; writing may go on afterwards.
const unsigned char *J_bitbuf_data(J_bitbuf_t *buf);

// ---- bit parser ------------------------------------------------------------

// Reads bits from memory the caller keeps alive; it never reads a byte past
// data + (nbits + 7) / 8, and bits past nbits read as zero.
struct J_bitparser {
    const unsigned char *data = nullptr;
    size_t nbits = 0;
    size_t pos = 0;  // next bit to read
};
typedef struct J_bitparser J_bitparser_t;

J_bitparser_t *J_bitparser_create(const unsigned char *data, size_t nbits);
void J_bitparser_destroy(J_bitparser_t *parser);
inline void J_bitparser_init(J_bitparser_t *parser, const unsigned char *data, size_t nbits) {
    parser->data = data;
    parser->nbits = data ? nbits : 0;
    parser->pos = 0;
}

// Edge-of-data form of J_bitparser_peek.
uint32_t J_bitparser_peek_slow(const J_bitparser_t *parser, unsigned count);

inline size_t J_bitparser_remaining(const J_bitparser_t *parser) {
    return parser->nbits - parser->pos;
}

inline size_t J_bitparser_pos(const J_bitparser_t *parser) {
    return parser->pos;
}

// The next `count` bits (0 to 32) as a number, without advancing; bits past
// the end are zero, so check J_bitparser_remaining when that matters.
inline uint32_t J_bitparser_peek(const J_bitparser_t *parser, unsigned count) {
    size_t byte = parser->pos >> 3;
    if (count == 0)
        return 0;
    // One unaligned 8-byte load covers any 32 bits at any bit offset.
    if (byte + 8 <= (parser->nbits >> 3)) {
        uint64_t w;
        std::memcpy(&w, parser->data + byte, 8);
        w = __builtin_bswap64(w);
        w <<= parser->pos & 7;
        return uint32_t(w >> (64 - count));
    }
    return J_bitparser_peek_slow(parser, count);
}

// Advances by count bits; false (and no move) when fewer remain.
inline bool J_bitparser_skip(J_bitparser_t *parser, size_t count) {
    if (count > parser->nbits - parser->pos)
        return false;
    parser->pos += count;
    return true;
}

// Reads `count` bits (0 to 32); false (value and position untouched) when
// fewer remain.
inline bool J_bitparser_read(J_bitparser_t *parser, unsigned count, uint32_t *value) {
    if (count > parser->nbits - parser->pos)
        return false;
    *value = J_bitparser_peek(parser, count);
    parser->pos += count;
    return true;
}

// Moves to the next byte boundary (or the end, when nearer).
inline void J_bitparser_align(J_bitparser_t *parser) {
    size_t next = (parser->pos + 7) & ~size_t(7);
    parser->pos = next < parser->nbits ? next : parser->nbits;
}
