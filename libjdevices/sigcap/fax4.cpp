// CCITT Group 4 (T.6) encoder and decoder.
//
// Rows are handled as changing elements, as the standard describes them. The
// encoder loads each row into 64-bit words (first pixel in bit 63) so the next
// changing element is one count-leading-zeros away; the decoder keeps each row
// as the list of its changing positions, which is all the next row needs,
// and only paints black runs into the output. Bits go through the platform's
// bit buffer and bit parser.
#include "sigcap/fax4.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jstdlib/bits.h"

// ---- code tables (ITU-T T.4 tables 2 and 3, T.6 table 1) -------------------

const fax_code white_terminate[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};

const fax_code black_terminate[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};

const fax_code white_makeup[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
    {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9},
    {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9},
    {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};

const fax_code black_makeup[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};

const fax_code extended_makeup[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};

const fax_code huff_control_pass = {0x1, 4};
const fax_code huff_control_horz = {0x1, 3};
const fax_code huff_control_eol = {0x1, 12};
const fax_code huff_control_vert[7] = {
    {0x02, 7}, {0x02, 6}, {0x02, 3}, {0x01, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7},
};

namespace {

const uint32_t k_max_run = 2560;

// ---- decoding tables -------------------------------------------------------

// A run-code table is indexed by the next 12 (white) or 13 (black) bits, the
// longest code of each colour; len 0 marks a bit pattern that starts no code.
struct run_entry {
    uint16_t run;
    uint8_t len;
};

enum mode_kind : uint8_t { M_NONE, M_PASS, M_HORZ, M_V, M_EXT, M_ZERO };
// Mode codes are at most 7 bits (the 12-bit EOL aside), so 7 bits index them.
struct mode_entry {
    uint8_t mode;
    uint8_t len;
    int8_t delta;  // a1 - b1 for vertical codes
};

struct decode_tables {
    run_entry white[1 << 12];
    run_entry black[1 << 13];
    mode_entry control[1 << 7];
};

void fill(run_entry *table, unsigned width, const fax_code &c, uint16_t run) {
    unsigned shift = width - c.len;
    unsigned base = unsigned(c.bits) << shift;
    for (unsigned s = 0; s < (1u << shift); s++) table[base | s] = run_entry{run, c.len};
}

void fill_mode(mode_entry *table, const fax_code &c, uint8_t mode, int8_t delta) {
    unsigned shift = 7 - c.len;
    unsigned base = unsigned(c.bits) << shift;
    for (unsigned s = 0; s < (1u << shift); s++) table[base | s] = mode_entry{mode, c.len, delta};
}

const decode_tables &tables() {
    static const decode_tables *t = [] {
        static decode_tables d{};
        for (uint16_t r = 0; r < 64; r++) {
            fill(d.white, 12, white_terminate[r], r);
            fill(d.black, 13, black_terminate[r], r);
        }
        for (uint16_t i = 0; i < 27; i++) {
            fill(d.white, 12, white_makeup[i], uint16_t((i + 1) * 64));
            fill(d.black, 13, black_makeup[i], uint16_t((i + 1) * 64));
        }
        for (uint16_t i = 0; i < 13; i++) {
            fill(d.white, 12, extended_makeup[i], uint16_t((i + 28) * 64));
            fill(d.black, 13, extended_makeup[i], uint16_t((i + 28) * 64));
        }
        fill_mode(d.control, huff_control_pass, M_PASS, 0);
        fill_mode(d.control, huff_control_horz, M_HORZ, 0);
        for (int i = 0; i < 7; i++) fill_mode(d.control, huff_control_vert[i], M_V, int8_t(i - 3));
        fill_mode(d.control, fax_code{0x1, 7}, M_EXT,
                  0);  // 0000001: extensions (uncompressed mode)
        fill_mode(d.control, fax_code{0x0, 7}, M_ZERO, 0);  // 0000000: only EOL may follow
        return &d;
    }();
    return *t;
}

// ---- encoder ---------------------------------------------------------------

struct encoder {
    J_bitbuf_t out;
    uint32_t width = 0;
    size_t nwords = 0;

    void put(const fax_code &c) { J_bitbuf_write(&out, c.bits, c.len); }

    void put_run(uint32_t run, int black) {
        const fax_code *term = black ? black_terminate : white_terminate;
        const fax_code *makeup = black ? black_makeup : white_makeup;
        while (run > k_max_run) {
            put(extended_makeup[12]);
            run -= k_max_run;
        }
        if (run >= 64) {
            uint32_t m = run >> 6;
            put(m <= 27 ? makeup[m - 1] : extended_makeup[m - 28]);
            run &= 63;
        }
        put(term[run]);
    }

    // First pixel at or after start whose colour is `color`, or width.
    uint32_t find(const uint64_t *w, uint32_t start, int color) const {
        if (start >= width)
            return width;
        size_t i = start >> 6;
        uint64_t flip = color ? 0 : ~uint64_t(0);
        uint64_t x = (w[i] ^ flip) & (~uint64_t(0) >> (start & 63));
        while (!x) {
            if (++i >= nwords)
                return width;
            x = w[i] ^ flip;
        }
        uint64_t p = uint64_t(i) * 64 + uint64_t(__builtin_clzll(x));
        return p < width ? uint32_t(p) : width;
    }

    void encode_row(const uint64_t *cur, const uint64_t *ref) {
        int c = 0;  // colour of a0
        uint32_t a0 = 0;
        uint32_t a1 = find(cur, 0, 1);
        uint32_t b1 = find(ref, 0, 1);
        for (;;) {
            uint32_t b2 = find(ref, b1, c);
            if (b2 < a1) {
                put(huff_control_pass);
                a0 = b2;
            } else {
                int64_t d = int64_t(a1) - int64_t(b1);
                if (d >= -3 && d <= 3) {
                    put(huff_control_vert[d + 3]);
                    a0 = a1;
                    c = !c;
                } else {
                    uint32_t a2 = find(cur, a1, c);
                    put(huff_control_horz);
                    put_run(a1 - a0, c);
                    put_run(a2 - a1, !c);
                    a0 = a2;
                }
            }
            if (a0 >= width)
                break;
            a1 = find(cur, a0, !c);
            b1 = find(ref, find(ref, a0, c), !c);
        }
    }
};

uint64_t load_be64(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}

// Loads `nwords` words of a row starting at bit `off` of an input of `total`
// bytes; bits past the input read as 0 (the encoder ignores them anyway).
void load_row(uint64_t *w, size_t nwords, const unsigned char *in, size_t total, size_t off) {
    size_t byte = off >> 3;
    unsigned shift = off & 7;
    for (size_t i = 0; i < nwords; i++, byte += 8) {
        if (byte + 9 <= total) {
            uint64_t v = load_be64(in + byte);
            if (shift)
                v = (v << shift) | (in[byte + 8] >> (8 - shift));
            w[i] = v;
            continue;
        }
        uint64_t v = 0;
        for (size_t k = 0; k < 8; k++) v = (v << 8) | (byte + k < total ? in[byte + k] : 0);
        unsigned char next = byte + 8 < total ? in[byte + 8] : 0;
        if (shift)
            v = (v << shift) | (next >> (8 - shift));
        w[i] = v;
    }
}

// ---- decoder ---------------------------------------------------------------

// Sets len bits from bit start.
inline void set_bits(unsigned char *buf, size_t start, size_t len) {
    if (!len)
        return;
    size_t end = start + len;
    size_t b0 = start >> 3, b1 = (end - 1) >> 3;
    unsigned char m0 = static_cast<unsigned char>(0xFF >> (start & 7));
    unsigned char m1 = static_cast<unsigned char>(0xFF << (7 - ((end - 1) & 7)));
    if (b0 == b1) {
        buf[b0] |= m0 & m1;
        return;
    }
    buf[b0] |= m0;
    for (size_t b = b0 + 1; b < b1; b++) buf[b] = 0xFF;
    buf[b1] |= m1;
}

inline bool read_eol(J_bitparser_t *in) {
    if (J_bitparser_remaining(in) < 12 || J_bitparser_peek(in, 12) != 1)
        return false;
    J_bitparser_skip(in, 12);
    return true;
}

// One run length: make-up codes up to a terminating code. Fails on a bit
// pattern that is no code, on data that ends inside a code and on a run that
// would pass `limit`.
inline bool read_run(J_bitparser_t *in, const run_entry *table, unsigned width_bits, uint32_t limit,
                     uint32_t *run) {
    uint32_t total = 0;
    for (;;) {
        const run_entry &e = table[J_bitparser_peek(in, width_bits)];
        if (e.len == 0 || e.len > J_bitparser_remaining(in))
            return false;
        J_bitparser_skip(in, e.len);
        total += e.run;
        if (total > limit)
            return false;
        if (e.run < 64) {
            *run = total;
            return true;
        }
    }
}

}  // namespace

unsigned char *JD_encode_image_fax4(const unsigned char *bits, uint32_t width, uint32_t height,
                                    int aligned, size_t *out_length) {
    if (out_length)
        *out_length = 0;
    if (!bits || !width || !height || !out_length)
        return nullptr;
    size_t stride = aligned ? (size_t(width) + 7) & ~size_t(7) : width;
    size_t total = (stride * height + 7) / 8;

    encoder enc;
    enc.width = width;
    enc.nwords = (size_t(width) + 63) / 64;
    std::vector<uint64_t> rows(enc.nwords * 2, 0);  // reference row (white), coding row
    uint64_t *ref = rows.data();
    uint64_t *cur = rows.data() + enc.nwords;
    // Signatures code to a few percent of their raw size; start there.
    J_bitbuf_reserve(&enc.out, total / 16 + 16);
    for (uint32_t y = 0; y < height; y++) {
        load_row(cur, enc.nwords, bits, total, stride * y);
        enc.encode_row(cur, ref);
        std::swap(cur, ref);
    }
    enc.put(huff_control_eol);
    enc.put(huff_control_eol);
    J_bitbuf_align(&enc.out);

    size_t n = J_bitbuf_len(&enc.out) / 8;
    unsigned char *out = static_cast<unsigned char *>(std::malloc(n));
    if (!out)
        return nullptr;
    std::memcpy(out, J_bitbuf_data(&enc.out), n);
    *out_length = n;
    return out;
}

unsigned char *JD_decode_image_fax4(const unsigned char *data, size_t length, uint32_t width,
                                    uint32_t height, int aligned) {
    if (!data || !width || !height)
        return nullptr;
    size_t stride = aligned ? (size_t(width) + 7) & ~size_t(7) : width;
    // 64-bit products: width and height are at most 2^32 - 1 each.
    if (stride > (FAX4_MAX_IMAGE_BYTES * 8) / height)
        return nullptr;
    size_t out_bytes = (stride * height + 7) / 8;
    if (length > SIZE_MAX / 8)
        return nullptr;
    const decode_tables &t = tables();

    unsigned char *out = static_cast<unsigned char *>(std::calloc(out_bytes ? out_bytes : 1, 1));
    if (!out)
        return nullptr;

    // Changing positions of the reference and coding rows; three trailing
    // copies of width let b1 and b2 run past the last change without checks.
    // Every change costs at least one bit of code, so a row never holds more
    // changes than the data has bits, however wide it claims to be.
    size_t changes = std::min<uint64_t>(width, uint64_t(length) * 8) + 4;
    std::vector<uint32_t> ref_v(changes), cur_v(changes);
    uint32_t *ref = ref_v.data(), *cur = cur_v.data();
    size_t ncur = 0;
    ref[0] = ref[1] = ref[2] = width;

    J_bitparser_t in;
    J_bitparser_init(&in, data, length * 8);
    bool ok = false;
    uint32_t y = 0;
    const int64_t w = width;
    for (;;) {
        if (y == height) {
            ok = read_eol(&in) && read_eol(&in);
            break;
        }
        // One row. a0 is -1 before the first pixel; runs start at max(a0, 0).
        int64_t a0 = -1;
        int c = 0;
        size_t k = 0;  // candidate for b1 in ref
        ncur = 0;
        bool eofb = false, bad = false;
        while (a0 < w) {
            if (J_bitparser_remaining(&in) == 0) {
                bad = true;
                break;
            }
            const mode_entry &m = t.control[J_bitparser_peek(&in, 7)];
            if (m.mode == M_ZERO) {
                if (read_eol(&in) && read_eol(&in))
                    eofb = true;
                else
                    bad = true;
                break;
            }
            if (m.mode == M_EXT || m.len > J_bitparser_remaining(&in)) {
                bad = true;
                break;
            }
            J_bitparser_skip(&in, m.len);
            // b1: the first change right of a0 to the colour opposite c;
            // changes at even indices turn black, at odd ones white.
            if ((k & 1) != size_t(c))
                k = k ? k - 1 : k + 1;
            while (int64_t(ref[k]) <= a0) k += 2;
            int64_t start = a0 < 0 ? 0 : a0;
            if (m.mode == M_PASS) {
                a0 = ref[k + 1];
                k += 2;
                continue;
            }
            if (m.mode == M_V) {
                int64_t a1 = int64_t(ref[k]) + m.delta;
                if (a1 < start || a1 > w) {
                    bad = true;
                    break;
                }
                if (a1 < w) {
                    if (ncur && cur[ncur - 1] == a1)
                        ncur--;
                    else
                        cur[ncur++] = uint32_t(a1);
                }
                a0 = a1;
                c = !c;
                continue;
            }
            // Horizontal: a run of c, then one of the other colour.
            uint32_t r1, r2;
            uint32_t room = uint32_t(w - start);
            if (c == 0 ? !read_run(&in, t.white, 12, room, &r1)
                       : !read_run(&in, t.black, 13, room, &r1)) {
                bad = true;
                break;
            }
            if (c == 0 ? !read_run(&in, t.black, 13, room - r1, &r2)
                       : !read_run(&in, t.white, 12, room - r1, &r2)) {
                bad = true;
                break;
            }
            int64_t a1 = start + r1, a2 = a1 + r2;
            if (a1 < w) {
                if (ncur && cur[ncur - 1] == a1)
                    ncur--;
                else
                    cur[ncur++] = uint32_t(a1);
            }
            if (a2 < w) {
                if (ncur && cur[ncur - 1] == a2)
                    ncur--;
                else
                    cur[ncur++] = uint32_t(a2);
            }
            a0 = a2;
        }
        if (bad)
            break;
        if (eofb) {
            ok = true;  // early end: the rest, and the row in progress, stay white
            break;
        }
        if (a0 != w)
            break;
        size_t row = stride * y;
        for (size_t i = 0; i < ncur; i += 2)
            set_bits(out, row + cur[i], (i + 1 < ncur ? cur[i + 1] : width) - cur[i]);
        cur[ncur] = cur[ncur + 1] = cur[ncur + 2] = width;
        std::swap(cur, ref);
        y++;
    }
    if (!ok) {
        std::free(out);
        return nullptr;
    }
    return out;
}
