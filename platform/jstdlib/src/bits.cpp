// Bit buffer and bit parser: the parts kept out of line (allocation, growth
// and reads that run into the end of the data).
#include "jstdlib/bits.h"

J_bitbuf_t *J_bitbuf_create(void) {
    return new J_bitbuf_t();
}

void J_bitbuf_destroy(J_bitbuf_t *buf) {
    delete buf;
}

void J_bitbuf_reserve(J_bitbuf_t *buf, size_t n) {
    size_t need = buf->used + n;
    if (need <= buf->bytes.size())
        return;
    // Doubling keeps appends amortised O(1); 64 bytes avoids a string of tiny
    // reallocations for short codes.
    size_t cap = buf->bytes.size() < 64 ? 64 : buf->bytes.size();
    while (cap < need) cap *= 2;
    buf->bytes.resize(cap);
}

void J_bitbuf_clear(J_bitbuf_t *buf) {
    buf->used = 0;
    buf->acc = 0;
    buf->nacc = 0;
}

const unsigned char *J_bitbuf_data(J_bitbuf_t *buf) {
    // Move whole pending bytes out of the accumulator, then park the partial
    // byte (zero padded) just past `used` without counting it, so further
    // writes continue from the accumulator as before.
    J_bitbuf_reserve(buf, 5);
    while (buf->nacc >= 8) {
        buf->nacc -= 8;
        buf->bytes[buf->used++] = static_cast<unsigned char>(buf->acc >> buf->nacc);
    }
    if (buf->nacc)
        buf->bytes[buf->used] = static_cast<unsigned char>(buf->acc << (8 - buf->nacc));
    return buf->bytes.data();
}

J_bitparser_t *J_bitparser_create(const unsigned char *data, size_t nbits) {
    J_bitparser_t *p = new J_bitparser_t();
    J_bitparser_init(p, data, nbits);
    return p;
}

void J_bitparser_destroy(J_bitparser_t *parser) {
    delete parser;
}

uint32_t J_bitparser_peek_slow(const J_bitparser_t *parser, unsigned count) {
    // Gather up to 5 bytes one by one (32 bits at a bit offset of up to 7),
    // none past the last byte that holds a valid bit.
    size_t byte = parser->pos >> 3;
    size_t nbytes = (parser->nbits + 7) >> 3;
    uint64_t w = 0;
    for (unsigned i = 0; i < 5; i++) {
        w <<= 8;
        if (byte + i < nbytes)
            w |= parser->data[byte + i];
    }
    // Drop bits before pos, then clear any past nbits.
    w <<= 24 + (parser->pos & 7);  // the 40 gathered bits now start at bit 63
    size_t avail = parser->nbits - parser->pos;
    if (avail < 64)
        w &= avail ? ~uint64_t(0) << (64 - avail) : 0;
    return uint32_t(w >> (64 - count));
}
