// Group 4 codec: exact codes for the cases the standard pins down, the
// decoder's failure rules, and round trips of random bitmaps.
#include "sigcap/fax4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>

#include "jdevices/jd_image.h"
#include "jstdlib/bits.h"
#include "sigcap/bitmaps.h"

using sigcap_test::Bytes;

namespace {

struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char, free_deleter>;

Bytes encode(const Bytes &bits, uint32_t width, uint32_t height, bool aligned) {
    size_t n = 0;
    buffer out(JD_encode_image_fax4(bits.data(), width, height, aligned, &n));
    EXPECT_TRUE(out);
    return out ? Bytes(out.get(), out.get() + n) : Bytes();
}

bool decode(const Bytes &g4, uint32_t width, uint32_t height, bool aligned, Bytes *image) {
    buffer out(JD_decode_image_fax4(g4.data(), g4.size(), width, height, aligned));
    if (!out)
        return false;
    *image = Bytes(out.get(), out.get() + sigcap_test::image_bytes(width, height, aligned));
    return true;
}

// Bits written as (value, length) codes, then EOFB unless told otherwise,
// zero-padded to a byte.
Bytes codes(std::initializer_list<fax_code> list, bool eofb = true) {
    J_bitbuf_t b;
    for (const fax_code &c : list) J_bitbuf_write(&b, c.bits, c.len);
    if (eofb) {
        J_bitbuf_write(&b, huff_control_eol.bits, huff_control_eol.len);
        J_bitbuf_write(&b, huff_control_eol.bits, huff_control_eol.len);
    }
    J_bitbuf_align(&b);
    const unsigned char *p = J_bitbuf_data(&b);
    return Bytes(p, p + J_bitbuf_len(&b) / 8);
}

const fax_code V0 = huff_control_vert[3];
const fax_code VL3 = huff_control_vert[0];
const fax_code H = huff_control_horz;
const fax_code EOL = huff_control_eol;

}  // namespace

TEST(Fax4Encode, AllWhiteRowIsOneV0ThenEofb) {
    Bytes white(1, 0x00);
    EXPECT_EQ(encode(white, 8, 1, true), (Bytes{0x80, 0x08, 0x00, 0x80}));
}

TEST(Fax4Encode, RowRepeatingTheOneAboveCodesV0PerChangeAndEnd) {
    // Black pixels 2 to 4. First row: horizontal (white 2, black 3), V0 for
    // the row end; the repeated row: V0 for each change and V0 for the end.
    Bytes two_rows{0x38, 0x38};
    EXPECT_EQ(encode(two_rows, 8, 2, true),
              codes({H, white_terminate[2], black_terminate[3], V0, V0, V0, V0}));
}

TEST(Fax4Encode, RunLongerThan2560StartsWithTheLongestMakeupCode) {
    Bytes black(2568 / 8, 0xFF);  // a 2561-pixel row, the filler bits set too
    EXPECT_EQ(encode(black, 2561, 1, true),
              codes({H, white_terminate[0], extended_makeup[12], black_terminate[1]}));
    // 5200 black: 2560 + 2560 + 80 (make-up 64 and terminating 16).
    Bytes longer(5200 / 8, 0xFF);
    EXPECT_EQ(encode(longer, 5200, 1, true),
              codes({H, white_terminate[0], extended_makeup[12], extended_makeup[12],
                     black_makeup[0], black_terminate[16]}));
}

TEST(Fax4Encode, PassModeWhenReferenceRunEndsBeforeA1) {
    // Reference row has black 2..3; the row below is white: b1 = 2, b2 = 4,
    // both before a1 (the row end), so pass, then V0 at the end.
    Bytes img{0x30, 0x00};
    EXPECT_EQ(encode(img, 8, 2, true),
              codes({H, white_terminate[2], black_terminate[2], V0, huff_control_pass, V0}));
}

TEST(Fax4Encode, RefusesMissingArguments) {
    Bytes img(8, 0);
    size_t n = 99;
    EXPECT_EQ(JD_encode_image_fax4(nullptr, 8, 1, 1, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(JD_encode_image_fax4(img.data(), 0, 1, 1, &n), nullptr);
    EXPECT_EQ(JD_encode_image_fax4(img.data(), 8, 0, 1, &n), nullptr);
    EXPECT_EQ(JD_encode_image_fax4(img.data(), 8, 1, 1, nullptr), nullptr);
}

TEST(Fax4Codes, NoCodeIsAPrefixOfAnother) {
    // A prefix clash would make the decoder read a different run than the
    // one written; check each colour's run codes and the mode codes.
    auto check = [](const std::vector<fax_code> &set, const char *name) {
        for (size_t i = 0; i < set.size(); i++)
            for (size_t j = 0; j < set.size(); j++) {
                if (i == j || set[i].len > set[j].len)
                    continue;
                unsigned top = set[j].bits >> (set[j].len - set[i].len);
                EXPECT_FALSE(top == set[i].bits)
                    << name << " code " << i << " is a prefix of " << j;
            }
    };
    for (int black = 0; black < 2; black++) {
        std::vector<fax_code> set;
        const fax_code *term = black ? black_terminate : white_terminate;
        const fax_code *make = black ? black_makeup : white_makeup;
        set.insert(set.end(), term, term + 64);
        set.insert(set.end(), make, make + 27);
        set.insert(set.end(), extended_makeup, extended_makeup + 13);
        set.push_back(EOL);
        check(set, black ? "black" : "white");
    }
    std::vector<fax_code> modes(huff_control_vert, huff_control_vert + 7);
    modes.push_back(huff_control_pass);
    modes.push_back(H);
    modes.push_back(EOL);
    check(modes, "mode");
}

TEST(Fax4Decode, EofbAloneGivesWhiteRows) {
    Bytes out;
    ASSERT_TRUE(decode(codes({}), 8, 3, true, &out));
    EXPECT_EQ(out, Bytes(3, 0x00));
}

TEST(Fax4Decode, EofbInsideTheImageLeavesTheRestWhite) {
    // One black row, then EOFB after the second row's first code (V0 turns
    // it black from pixel 0): the partial row and the third stay white.
    Bytes img;
    ASSERT_TRUE(decode(codes({H, white_terminate[0], black_terminate[8], V0}), 8, 3, true, &img));
    EXPECT_EQ(img, (Bytes{0xFF, 0x00, 0x00}));
    // EOL where a run code is due is no code at all.
    EXPECT_FALSE(decode(codes({H, white_terminate[0], black_terminate[8], H, white_terminate[2]}),
                        8, 3, true, &img));
}

TEST(Fax4Decode, RejectsMalformedData) {
    struct Case {
        const char *what;
        Bytes data;
        uint32_t width, height;
    };
    Bytes cut = codes({H, white_terminate[0], extended_makeup[12], black_terminate[1]});
    cut.resize(2);  // inside the 2560 make-up code
    const Case cases[] = {
        {"no data", {}, 8, 1},
        {"cut inside a horizontal run", cut, 2561, 1},
        {"data ends after the last row without EOFB", {0x80}, 8, 1},
        {"only one EOL after the last row", codes({V0, EOL, V0, V0, V0, V0, V0, V0, V0, V0}, false),
         8, 1},
        {"EOL inside the image without a second one",
         codes({EOL, V0, V0, V0, V0, V0, V0, V0}, false), 8, 3},
        {"vertical code left of a0", codes({H, white_terminate[1], black_terminate[1], V0, VL3}), 8,
         2},
        {"row longer than its width", codes({H, white_terminate[9], black_terminate[0]}), 8, 1},
        {"horizontal runs past the row end", codes({H, white_terminate[5], black_terminate[4]}), 8,
         1},
        {"no mode code within 12 bits", Bytes{0x00, 0x00, 0x00, 0x00}, 8, 1},
        {"uncompressed-mode extension", Bytes{0x03, 0xC0, 0x00, 0x00}, 8, 1},
        {"invalid white run code", Bytes{0x20, 0x00, 0x00, 0x00}, 8, 1},
    };
    for (const Case &c : cases) {
        Bytes out;
        EXPECT_FALSE(decode(c.data, c.width, c.height, true, &out)) << c.what;
    }
}

TEST(Fax4Decode, RefusesImagesTooLargeToAllocate) {
    // EOFB codes any size in three bytes; the decoder must not believe it.
    Bytes eofb = codes({});
    EXPECT_EQ(JD_decode_image_fax4(eofb.data(), eofb.size(), 0xFFFFFFFFu, 0xFFFFFFFFu, 1), nullptr);
    EXPECT_EQ(JD_decode_image_fax4(eofb.data(), eofb.size(), 1u << 20, 1u << 20, 0), nullptr);
}

TEST(Fax4RoundTrip, RandomBitmapsSurviveEncodeAndDecode) {
    std::mt19937 rng(20261218);
    struct Shape {
        uint32_t width, height, max_run;
    };
    const Shape shapes[] = {
        {1, 5, 2},       {7, 9, 3},        {8, 8, 4},       {13, 17, 5},
        {63, 20, 70},    {64, 20, 8},      {65, 20, 100},   {640, 240, 40},
        {1001, 31, 300}, {1728, 12, 1800}, {2561, 6, 2600}, {5200, 6, 6000},
    };
    for (bool aligned : {true, false}) {
        for (const Shape &s : shapes) {
            Bytes img = sigcap_test::random_bitmap(rng, s.width, s.height, aligned, s.max_run);
            Bytes out;
            ASSERT_TRUE(
                decode(encode(img, s.width, s.height, aligned), s.width, s.height, aligned, &out))
                << s.width << "x" << s.height << (aligned ? " aligned" : " packed");
            EXPECT_EQ(out, img) << s.width << "x" << s.height << (aligned ? " aligned" : " packed");
        }
    }
}

TEST(Fax4RoundTrip, EveryRunLengthOfBothColours) {
    uint32_t w, h;
    Bytes img = sigcap_test::every_run_bitmap(1, &w, &h);
    Bytes out;
    ASSERT_TRUE(decode(encode(img, w, h, true), w, h, true, &out));
    EXPECT_TRUE(out == img);
}

TEST(Fax4Encode, FillerBitsOfAlignedRowsAreIgnored) {
    Bytes clean{0x38, 0x38}, dirty{0x3F, 0x3B};  // width 5: bits 5..7 are filler
    EXPECT_EQ(encode(clean, 5, 2, true), encode(dirty, 5, 2, true));
}
