// Bit buffer and bit parser: what one writes the other reads back, at every
// bit offset and across the end of the data.
#include "jstdlib/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(BitBuffer, WritesMostSignificantBitFirstAndAlignsWithZeros) {
    J_bitbuf_t b;
    J_bitbuf_write(&b, 0x1, 1);
    J_bitbuf_write(&b, 0x2, 3);     // 010
    J_bitbuf_write(&b, 0xFFF5, 4);  // only the low four bits: 0101
    J_bitbuf_write(&b, 0x3, 2);
    // The fields join as 1 010 0101 11: the first eight bits make 0xA5, and the last two, padded
    // with six zeros, make 0xC0.
    EXPECT_EQ(J_bitbuf_len(&b), 10u);
    J_bitbuf_align(&b);
    EXPECT_EQ(J_bitbuf_len(&b), 16u);
    const unsigned char *p = J_bitbuf_data(&b);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[1], 0xC0);
    J_bitbuf_align(&b);  // already on a boundary
    EXPECT_EQ(J_bitbuf_len(&b), 16u);
}

TEST(BitBuffer, DataMidwayDoesNotDisturbLaterWrites) {
    J_bitbuf_t b;
    J_bitbuf_write(&b, 0x5, 3);  // 101
    EXPECT_EQ(J_bitbuf_data(&b)[0], 0xA0);
    J_bitbuf_write(&b, 0x1F, 5);
    J_bitbuf_write(&b, 0xABCDEF01u, 32);
    // The three bits shown above as 0xA0 are completed by five ones to 10111111, or 0xBF. The
    // zeros seen midway were padding in the view, not bits in the buffer.
    const unsigned char *p = J_bitbuf_data(&b);
    EXPECT_EQ(J_bitbuf_len(&b), 40u);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 5),
              (std::vector<unsigned char>{0xBF, 0xAB, 0xCD, 0xEF, 0x01}));
}

TEST(BitRoundTrip, RandomFieldsReadBackAtEveryOffset) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, unsigned>> fields;
    J_bitbuf_t b;
    for (int i = 0; i < 20000; i++) {
        // Lengths run from 0 to 32. Length 32 is handled apart because shifting a 32-bit value by
        // 32 is undefined; length 0 gives the value 0.
        unsigned n = rng() % 33;
        uint32_t v = n == 32 ? rng() : rng() & ((1u << n) - 1);
        fields.emplace_back(v, n);
        J_bitbuf_write(&b, v, n);
    }
    size_t nbits = J_bitbuf_len(&b);
    std::vector<unsigned char> data(J_bitbuf_data(&b), J_bitbuf_data(&b) + (nbits + 7) / 8);

    J_bitparser_t p;
    J_bitparser_init(&p, data.data(), nbits);
    for (const auto &[v, n] : fields) {
        // The peek must not move the position, or the read after it would return different bits.
        ASSERT_EQ(J_bitparser_peek(&p, n), v);
        uint32_t got = ~0u;
        ASSERT_TRUE(J_bitparser_read(&p, n, &got));
        ASSERT_EQ(got, v);
    }
    EXPECT_EQ(J_bitparser_remaining(&p), 0u);
}

TEST(BitParser, ReadsPastTheEndAsZerosAndRefusesToMove) {
    const unsigned char data[] = {0xFF, 0xFF, 0xFF};  // only 20 bits count
    J_bitparser_t p;
    J_bitparser_init(&p, data, 20);
    ASSERT_TRUE(J_bitparser_skip(&p, 12));
    EXPECT_EQ(J_bitparser_peek(&p, 12), 0xFF0u);  // 8 valid bits, then zeros
    uint32_t v = 123;
    // Eight bits are left and nine are asked for: a refused read changes neither the output nor
    // the position.
    EXPECT_FALSE(J_bitparser_read(&p, 9, &v));
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(J_bitparser_pos(&p), 12u);
    EXPECT_FALSE(J_bitparser_skip(&p, 9));
    EXPECT_EQ(J_bitparser_pos(&p), 12u);
    J_bitparser_align(&p);
    EXPECT_EQ(J_bitparser_pos(&p), 16u);
    J_bitparser_align(&p);
    EXPECT_EQ(J_bitparser_pos(&p), 16u);
    // From 16 this reaches 19, where the next boundary would be 24, so aligning stops at the end,
    // 20.
    ASSERT_TRUE(J_bitparser_skip(&p, 3));
    J_bitparser_align(&p);  // the next boundary lies past the end
    EXPECT_EQ(J_bitparser_pos(&p), 20u);
    EXPECT_EQ(J_bitparser_peek(&p, 32), 0u);
}
