// Signature points to a TIFF image: the point decoder, the geometry, the
// rasteriser and the bitmap/TIFF conversions.
#include "sigcap/sigcap.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jdevices/jd_image.h"
#include "sigcap/bitmap.h"
#include "sigcap/sig_points.h"
#include "sigcap/sigcaputil.h"
#include "sigcap/tiff.h"

using Bytes = std::vector<unsigned char>;
using Points = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

namespace {

struct sig_deleter {
    void operator()(sigcap *s) const { sigcap_destroy(s); }
};
using sig_ptr = std::unique_ptr<sigcap, sig_deleter>;

// Decodes a point stream: false when the decoder refuses it.
bool decode_points(const Bytes &data, Points *out) {
    // The length is counted in bits, hence the factor of 8.
    bitstream *bits = bitstream_from_bytes(data.data(), data.size() * 8);
    sigcap *raw = nullptr;
    int ok = ingenico_read_sigcap_from_bitstream(bits, &raw);
    // The stream goes away before the points are read, so the decoded sigcap must not depend on
    // it.
    bitstream_destroy(bits);
    if (!ok)
        return false;
    sig_ptr sig(raw);
    // Cleared only after a successful decode; on refusal the caller's old contents remain.
    out->clear();
    for (size_t i = 0; i < sigcap_num_strips(sig.get()); i++) {
        linestrip *s = sigcap_linestrip(sig.get(), i);
        out->emplace_back();
        for (size_t k = 0; k < linestrip_num_vertices(s); k++)
            out->back().emplace_back(linestrip_vertex(s, k)->x, linestrip_vertex(s, k)->y);
    }
    return true;
}

// Each stroke needs at least one point, since stroke[0] is read without a check. An empty list is
// fine and gives a drawing with no strokes, which several tests use.
sig_ptr make(const Points &strokes) {
    sig_ptr s(sigcap_create(2047, 2047));
    for (const auto &stroke : strokes) {
        sigcap_linestrip_begin(s.get(), stroke[0].first, stroke[0].second);
        for (size_t i = 1; i < stroke.size(); i++)
            sigcap_linestrip_add_vertex(s.get(), stroke[i].first, stroke[i].second);
    }
    return s;
}

struct Image {
    uint32_t width = 0, height = 0;
    Bytes bits;
    // Rows are whole bytes and the leftmost pixel is the highest bit: x = 10 is byte 1 of its row,
    // bit 5. Coordinates are not checked, so x and y have to lie inside the picture.
    bool ink(uint32_t x, uint32_t y) const {
        size_t i = size_t(y) * ((width + 7) / 8) + x / 8;
        return (bits[i] >> (7 - x % 8)) & 1;
    }
};

// The TIFF made from a drawing, read back; false when none was made.
bool to_image(const Points &strokes, Image *img) {
    sig_ptr s = make(strokes);
    bytestring *out = bytestring_empty();
    int ok = sigcaputil_write_tiff(s.get(), out);
    unsigned char *f;
    size_t n;
    // f is decoded before out is destroyed; the decoded bits are a separate buffer, freed at the
    // end.
    bytestring_contents(out, &f, &n);
    size_t len = 0;
    unsigned char *bits =
        ok ? JD_helper_tiffimage_to_bitstring(f, n, &img->width, &img->height, &len) : nullptr;
    bytestring_destroy(out);
    if (!bits)
        return false;
    img->bits.assign(bits, bits + len);
    std::free(bits);
    return true;
}

}  // namespace

TEST(SigPoints, DecodesPointsMovesPenLiftsAndFiller) {
    struct Case {
        const char *what;
        Bytes data;
        Points want;
    };
    // A point is three bytes, each 0x20 plus six bits: bits 3 to 8 of x, the same of y, then the
    // low three bits of both. So 5F 20 5F is x = 63 * 8 + 7 = 511 and y = 7, turned over to 1023 -
    // 7 = 1016. In a later point of a stroke the nine bits are a signed move: 5F 5F 5F is -1 on
    // both axes, and turning Y over makes it +1.
    const Case cases[] = {
        {"empty stream", {}, {}},
        {"first point is absolute with Y turned over", {0x20, 0x20, 0x20}, {{{0, 1023}}}},
        {"then a zero move and a move by (-1, +1)",
         {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x5F, 0x5F, 0x5F},
         {{{0, 1023}, {0, 1023}, {-1, 1024}}}},
        {"pen lift 0x6F sets bits 9 and 10 of both",
         {0x6F, 0x20, 0x20, 0x20},
         {{{1536, 1023 - 1536}}}},
        {"9-bit fields", {0x5F, 0x20, 0x5F}, {{{511, 1016}}}},
        {"0x70 is ignored and starts no stroke",
         {0x20, 0x20, 0x20, 0x70, 0x21, 0x20, 0x20},
         {{{0, 1023}, {8, 1023}}}},
        {"pen lift starts a new stroke",
         {0x20, 0x20, 0x20, 0x60, 0x21, 0x20, 0x20},
         {{{0, 1023}}, {{8, 1023}}}},
    };
    for (const Case &c : cases) {
        Points got;
        ASSERT_TRUE(decode_points(c.data, &got)) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
    Points strokes;
    auto sample = sigcap_test::sample_signature();
    // sig_points writes each point after the first as a difference, so the decoder has to add them
    // up, and one wrong move would shift the rest of its stroke.
    ASSERT_TRUE(decode_points(sigcap_test::sig_points(sample), &strokes));
    // Asserted and not just expected, because the loop indexes strokes by the sample's stroke
    // numbers.
    ASSERT_EQ(strokes.size(), sample.size());
    for (size_t i = 0; i < sample.size(); i++)
        for (size_t k = 0; k < sample[i].size(); k++)
            EXPECT_EQ(strokes[i][k], sample[i][k]) << "stroke " << i << " point " << k;
}

TEST(SigPoints, RefusesBadBytesAndCutPoints) {
    // The bad bytes lie below 0x20, just above the filler 0x70, and at the top of the range. The
    // second case has whole points on both sides of the bad byte, so one such byte refuses the
    // entire stream instead of being skipped. The last row ends inside a point, first alone and
    // then after a complete one.
    const Bytes cases[] = {
        {0x00},       {0x20, 0x20, 0x20, 0x00, 0x20, 0x20, 0x20},
        {0x71},       {0xFF},
        {0x20, 0x20}, {0x20, 0x20, 0x20, 0x21},
    };
    for (const Bytes &c : cases) {
        Points got;
        EXPECT_FALSE(decode_points(c, &got))
            << "first byte " << int(c[0]) << ", length " << c.size();
    }
}

TEST(SigGeometry, BoundingBoxHoldsEveryVertexUnsigned) {
    bounding_box b;
    sig_ptr empty = make({});
    // Without any vertex there is no box, so normalising has nothing to scale and reports 0 as
    // well.
    EXPECT_EQ(sigcap_bounding_box(empty.get(), &b), 0);
    EXPECT_EQ(sigcap_normalize(empty.get(), 1024, 768), 0);

    // The first point is the rightmost and lowest: it must stay in the box.
    sig_ptr s = make({{{10, 10}, {5, 3}}, {{7, 0}}});
    // One box covers all strokes: min_x comes from the first stroke and min_y from the second.
    ASSERT_EQ(sigcap_bounding_box(s.get(), &b), 1);
    EXPECT_EQ(b.min_x, 5u);
    EXPECT_EQ(b.max_x, 10u);
    EXPECT_EQ(b.min_y, 0u);
    EXPECT_EQ(b.max_y, 10u);

    // Coordinates are stored signed but compared unsigned, so -1 counts as the largest value and
    // becomes the right edge, not the left.
    sig_ptr neg = make({{{-1, 0}, {4, 4}}});
    ASSERT_EQ(sigcap_bounding_box(neg.get(), &b), 1);
    EXPECT_EQ(b.max_x, 0xFFFFFFFFu);
}

TEST(SigGeometry, NormaliseScalesByTheLargestWholeFactor) {
    sig_ptr s = make({{{50, 20}, {149, 69}}});  // 100 x 50
    // The sides count both end points: 149 - 50 + 1 = 100 and 69 - 20 + 1 = 50. 1024 / 100 gives
    // 10 and 768 / 50 gives 15; the smaller one applies to both axes. The box corner moves to the
    // origin, so the second point lands on (99 * 10, 49 * 10).
    ASSERT_EQ(sigcap_normalize(s.get(), 1024, 768), 1);
    const vertex *v = linestrip_vertex(sigcap_linestrip(s.get(), 0), 1);
    EXPECT_EQ(v->x, 990);
    EXPECT_EQ(v->y, 490);
    // Exactly the target size, so the factor is 1 and nothing moves. A width taken as max - min,
    // without the + 1, would not show up here.
    sig_ptr same = make({{{0, 0}, {1023, 767}}});
    ASSERT_EQ(sigcap_normalize(same.get(), 1024, 768), 1);
    EXPECT_EQ(linestrip_vertex(sigcap_linestrip(same.get(), 0), 1)->x, 1023);
}

TEST(SigGeometry, DrawingLargerThanTheTargetShrinksInsteadOfCollapsing) {
    // 1100 points wide: the factor would be 0 and every point land on (0, 0);
    // halving keeps the drawing.
    sig_ptr s = make({{{0, 0}, {1099, 200}}});
    ASSERT_EQ(sigcap_normalize(s.get(), 1024, 768), 1);
    // Both axes are divided by 2, though the height alone would have fitted, and fractions are
    // dropped: 1099 becomes 549 and 200 becomes 100.
    const vertex *v = linestrip_vertex(sigcap_linestrip(s.get(), 0), 1);
    EXPECT_EQ(v->x, 549);
    EXPECT_EQ(v->y, 100);
    // A box spanning the whole unsigned range still fits.
    sig_ptr huge = make({{{0, 0}, {-1, 10}}});
    ASSERT_EQ(sigcap_normalize(huge.get(), 1024, 768), 1);
    bounding_box b;
    ASSERT_EQ(sigcap_bounding_box(huge.get(), &b), 1);
    EXPECT_LT(b.max_x, 1024u);
}

TEST(SigGeometry, LineVisitsPairConsecutiveVertices) {
    int calls = 0;
    auto count = [](const vertex *, const vertex *, void *d) { return ++*static_cast<int *>(d); };
    linestrip *one = linestrip_create(1, 2);
    // One vertex makes no pair, so the callback is not called and the visit still reports 1. With
    // three vertices there are two pairs, and the 2 returned then equals what the last call gave
    // back.
    EXPECT_EQ(linestrip_visit_lines(one, count, &calls), 1);
    EXPECT_EQ(calls, 0);
    // Relative to the last vertex: (1, 2) plus (3, -1) is (4, 1), as checked below.
    linestrip_add_relative_vertex(one, 3, -1);
    linestrip_add_vertex(one, 9, 9);
    EXPECT_EQ(linestrip_visit_lines(one, count, &calls), 2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(linestrip_vertex(one, 1)->x, 4);
    EXPECT_EQ(linestrip_vertex(one, 1)->y, 1);
    linestrip_destroy(one);
    sig_ptr none = make({});
    // Adding a vertex needs a stroke that was begun before; without one both calls return 0.
    EXPECT_EQ(sigcap_linestrip_add_vertex(none.get(), 1, 1), 0);
    EXPECT_EQ(sigcap_linestrip_add_relative_vertex(none.get(), 1, 1), 0);
}

TEST(SigBitmap, PenDrawsFourCopiesAndStopsAtTheBorder) {
    bitmap *b = bitmap_new(16, 8);
    // The copies are stacked downwards from the line. Column 0 is inked in rows 0 to 3 and clear
    // in row 4; in column 15 the line has come down to row 2, so its copies reach row 5.
    EXPECT_EQ(bitmap_draw_line(b, 0, 0, 15, 2, 4), 1);  // mostly horizontal: copies below
    int v = 0;
    EXPECT_EQ(bitmap_get_pixel(b, 0, 3, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(bitmap_get_pixel(b, 0, 4, &v), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(bitmap_get_pixel(b, 15, 5, &v), 1);
    EXPECT_EQ(v, 1);
    // The return value says whether the pixel lies inside the bitmap, and the colour comes back
    // through v. Column 16 is the first one outside.
    EXPECT_EQ(bitmap_get_pixel(b, 16, 0, &v), 0);
    // Near the right border only the copies that fit are drawn.
    EXPECT_EQ(bitmap_draw_line(b, 14, 0, 14, 7, 4), 1);
    // A mostly vertical line is copied to the right, here to columns 14 to 17, of which 16 and 17
    // do not exist. Row 7 was not touched by the first line, so this ink can only come from the
    // second.
    EXPECT_EQ(bitmap_get_pixel(b, 15, 7, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(bitmap_draw_line(b, 16, 0, 16, 7, 4), 0);
    bitmap_destroy(b);
}

TEST(SigBitmap, LinesInEveryOctantJoinTheirEndsWithoutGaps) {
    // From the centre to points all around: both ends inked, one pixel per
    // step of the longer axis, every pixel next to one already drawn.
    const int ends[][2] = {{20, 3},  {3, 20},    {-3, 20},  {-20, 3}, {-20, -3}, {-3, -20},
                           {3, -20}, {20, -3},   {20, 0},   {0, 20},  {-20, 0},  {0, -20},
                           {15, 15}, {-15, -15}, {15, -15}, {-15, 15}};
    for (const auto &e : ends) {
        bitmap *b = bitmap_new(64, 64);
        // The ends stay between 10 and 50, well inside the 64 x 64 bitmap.
        uint32_t x0 = 30, y0 = 30, x1 = uint32_t(30 + e[0]), y1 = uint32_t(30 + e[1]);
        bitmap_unsafe_draw_line(b, x0, y0, x1, y1);
        int count = 0;
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t x = 0; x < 64; x++) count += bitmap_unsafe_get_pixel(b, x, y);
        // For (20, 3) that is 21 pixels. Fewer would mean a gap, more a doubled pixel at a step.
        EXPECT_EQ(count, std::max(std::abs(e[0]), std::abs(e[1])) + 1) << e[0] << "," << e[1];
        EXPECT_EQ(bitmap_unsafe_get_pixel(b, x0, y0), 1);
        EXPECT_EQ(bitmap_unsafe_get_pixel(b, x1, y1), 1) << e[0] << "," << e[1];
        // The outermost pixels are left out so that the 3 x 3 window below stays inside the
        // bitmap. Adding -1 to an unsigned coordinate wraps round to the pixel before it.
        for (uint32_t y = 1; y < 63; y++)
            for (uint32_t x = 1; x < 63; x++) {
                if (!bitmap_unsafe_get_pixel(b, x, y))
                    continue;
                int around = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        around += bitmap_unsafe_get_pixel(b, x + dx, y + dy);
                // The window counts the pixel itself, so 2 means at least one neighbour.
                EXPECT_GE(around, 2) << "isolated pixel at " << x << "," << y;
            }
        bitmap_destroy(b);
    }
}

TEST(SigImage, DrawingIsScaledPaddedToBytesAndCentred) {
    // 101 x 51 points: factor 10, 1001 x 501, padded to 1008 with 3 columns
    // on the left.
    Image img;
    ASSERT_TRUE(to_image({{{0, 0}, {100, 50}}}, &img));
    // 1001 columns need 7 more to reach whole bytes. 3 go on the left and 4 on the right; the
    // height needs no padding.
    EXPECT_EQ(img.width, 1008u);
    EXPECT_EQ(img.height, 501u);
    EXPECT_TRUE(img.ink(3, 0));
    for (uint32_t x = 0; x < 3; x++)
        for (uint32_t y = 0; y < img.height; y++) ASSERT_FALSE(img.ink(x, y)) << x << "," << y;
    // The last point is (1000, 500) after scaling, and the left padding moves it to column 1003.
    EXPECT_TRUE(img.ink(1003, 500));
}

TEST(SigImage, OnePointGivesAWhiteEightByOneImage) {
    Image img;
    // A single point has no second vertex to draw a line to, so the picture exists but holds no
    // ink.
    ASSERT_TRUE(to_image({{{300, 400}}}, &img));
    EXPECT_EQ(img.width, 8u);
    EXPECT_EQ(img.height, 1u);
    EXPECT_EQ(img.bits, Bytes{0x00});
    // A stroke of two equal points draws the pen's four copies: pixels 3 to 6.
    ASSERT_TRUE(to_image({{{300, 400}, {300, 400}}}, &img));
    // The 1 x 1 box is padded to 8 columns with 3 on the left. A line of no length is copied to
    // the right like a vertical one, so 0x1E is 00011110.
    EXPECT_EQ(img.bits, Bytes{0x1E});
}

TEST(SigImage, TooWideDrawingKeepsItsShape) {
    Image img;
    ASSERT_TRUE(to_image({{{0, 0}, {2000, 0}}, {{0, 300}, {2000, 300}}}, &img));
    // Halving gives 1001 columns, padded to 1008, and 151 rows. The lower bounds catch a drawing
    // that was shrunk too far or flattened on one axis.
    EXPECT_LE(img.width, 1024u);
    EXPECT_GT(img.width, 900u);
    EXPECT_GT(img.height, 100u);
}

TEST(SigImage, ConvertsTerminalPointsOnlyToGroup4Tiff) {
    Bytes points = sigcap_test::sig_points(sigcap_test::sample_signature());
    // Starting values that are neither null nor 0 show that a refused call resets both outputs.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    size_t len = 99;
    EXPECT_EQ(sigcaputil_sigcap_to_image(1, points.data(), points.size(), 0, &out, &len), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(sigcaputil_sigcap_to_image(0, points.data(), points.size(), 1, &out, &len), 0);
    Bytes bad{0x20, 0x20, 0x20, 0x01};
    EXPECT_EQ(sigcaputil_sigcap_to_image(0, bad.data(), bad.size(), 0, &out, &len), 0);
    // An empty stream decodes without error, as tested above, but yields no strokes, and a drawing
    // without a box gives no image.
    EXPECT_EQ(sigcaputil_sigcap_to_image(0, nullptr, 0, 0, &out, &len), 0);  // nothing drawn

    ASSERT_EQ(sigcaputil_sigcap_to_image(0, points.data(), points.size(), 0, &out, &len), 1);
    J_TIFF_t *t = J_TIFF_Parse(out, len, nullptr, 0);
    ASSERT_NE(t, nullptr);
    // "MM" marks a big-endian TIFF. Below, compression 4 is Group 4 and photometric 0 means that
    // zero bits are white, so ink is 1.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "MM");
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(&t->dirs[0], J_TIFF_TAG_COMPRESSION), 0),
              4u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(&t->dirs[0], J_TIFF_TAG_PHOTOMETRIC), 0),
              0u);
    // The exact number of directory entries: a tag added to or dropped from the writer has to be
    // reflected here.
    EXPECT_EQ(t->dirs[0].entries.size(), 8u);
    J_TIFF_Free(t);
    std::free(out);
}

TEST(SigTiffHelpers, BitmapToTiffChecksItsArguments) {
    // The first buffer has 12 * 2 / 8 + 1 = 4 bytes, enough for two rows of two bytes, so the
    // refusal below is due to the width of 12 and not to a short buffer. The calls after it each
    // break one other condition: a byte missing, no rows, no data.
    Bytes bits(12 * 2 / 8 + 1, 0), ok(16 * 2 / 8, 0x5A);
    size_t len = 99;
    EXPECT_EQ(JD_helper_bitstring_to_tiffimage(bits.data(), bits.size(), 12, 2, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(JD_helper_bitstring_to_tiffimage(ok.data(), ok.size() - 1, 16, 2, &len), nullptr);
    EXPECT_EQ(JD_helper_bitstring_to_tiffimage(ok.data(), ok.size(), 16, 0, &len), nullptr);
    EXPECT_EQ(JD_helper_bitstring_to_tiffimage(nullptr, ok.size(), 16, 2, &len), nullptr);
    unsigned char *f = JD_helper_bitstring_to_tiffimage(ok.data(), ok.size(), 16, 2, &len);
    ASSERT_NE(f, nullptr);
    uint32_t w = 0, h = 0;
    size_t n = 0;
    unsigned char *back = JD_helper_tiffimage_to_bitstring(f, len, &w, &h, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Bytes(back, back + n), ok);
    std::free(back);
    std::free(f);
}

namespace {

// A one-strip file with the given compression and image bytes.
Bytes file_with(uint16_t compression, uint32_t width, uint32_t height, const Bytes &image) {
    J_TIFF_t *t = J_TIFF_New();
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t);
    J_TIFF_Directory_AddImage(d, image.data(), image.size());
    tiff_set_attribs(d, width, height);
    // Has to follow tiff_set_attribs, so that this entry replaces the compression set there. The
    // image bytes are stored as given, which lets a test pair any bytes with any compression and
    // size.
    J_TIFF_AddIFDEntry(d, J_TIFF_ADD_REPLACE, J_TIFF_TAG_COMPRESSION, J_TIFF_SHORT, &compression,
                       nullptr, 0);
    size_t n = 0;
    unsigned char *f = J_TIFF_Write(t, &n, nullptr, 0);
    J_TIFF_Free(t);
    Bytes out(f, f + n);
    std::free(f);
    return out;
}

Bytes deflate(const Bytes &raw) {
    // n goes in as the room available, the worst case for this input, and comes out as the length
    // used, to which the vector is then cut.
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    compress(out.data(), &n, raw.data(), uLong(raw.size()));
    out.resize(n);
    return out;
}

bool read_back(const Bytes &file, Bytes *bits, uint32_t *w = nullptr) {
    uint32_t width = 0, height = 0;
    // Starts at a value other than 0 so that the check below proves a failed read sets the length
    // to 0. On failure bits is left alone, while w is filled in either way.
    size_t n = 123;
    unsigned char *b =
        JD_helper_tiffimage_to_bitstring(file.data(), file.size(), &width, &height, &n);
    if (w)
        *w = width;
    if (!b) {
        EXPECT_EQ(n, 0u);
        return false;
    }
    bits->assign(b, b + n);
    std::free(b);
    return true;
}

}  // namespace

TEST(SigTiffHelpers, TiffToBitmapHandlesGroup4AndDeflateOnly) {
    Bytes raw(4 * 3, 0xC3), bits;
    EXPECT_FALSE(read_back(file_with(1, 32, 3, raw), &bits)) << "uncompressed";
    EXPECT_FALSE(read_back(file_with(5, 32, 3, raw), &bits)) << "LZW";
    ASSERT_TRUE(read_back(file_with(8, 32, 3, deflate(raw)), &bits));
    EXPECT_EQ(bits, raw);
    // Deflate data that inflates short comes back shorter; longer fails.
    ASSERT_TRUE(read_back(file_with(8, 32, 3, deflate(Bytes(raw.begin(), raw.end() - 4))), &bits));
    // Without the last 4-byte row 8 bytes remain. The length reports what was inflated and not
    // what width and height call for, so a caller must go by it before indexing rows.
    EXPECT_EQ(bits.size(), raw.size() - 4);
    Bytes more = raw;
    more.push_back(0);
    // 13 bytes where 32 x 3 pixels take 12: the surplus fails the read instead of being cut off.
    EXPECT_FALSE(read_back(file_with(8, 32, 3, deflate(more)), &bits));
    EXPECT_FALSE(read_back(file_with(8, 0, 3, deflate(raw)), &bits)) << "zero width";
    EXPECT_FALSE(read_back(file_with(4, 32, 3, Bytes{0x12, 0x34}), &bits)) << "bad Group 4 data";
}

TEST(SigTiffHelpers, OddWidthRowsAreWholeBytes) {
    // 12 pixels a row take two bytes; the length must count both.
    Bytes raw{0xFF, 0xF0, 0x80, 0x10};
    // Counting pixels alone would give 24 bits, or 3 bytes, and lose the last byte. That byte,
    // 0x10, holds pixel 11 of the second row, so the loss would show. The four padding bits of
    // each row are 0, which lets the tests compare whole bytes.
    size_t n = 0;
    unsigned char *g4 = JD_encode_image_fax4(raw.data(), 12, 2, 1, &n);
    Bytes bits;
    uint32_t w = 0;
    ASSERT_TRUE(read_back(file_with(4, 12, 2, Bytes(g4, g4 + n)), &bits, &w));
    std::free(g4);
    EXPECT_EQ(w, 12u);
    EXPECT_EQ(bits, raw);
    ASSERT_TRUE(read_back(file_with(8, 12, 2, deflate(raw)), &bits));
    EXPECT_EQ(bits, raw);
}

TEST(SigTiffHelpers, ReadErrorsArePrintedToStandardOutput) {
    // A big-endian header whose version field reads 43 where a classic TIFF has 42, so parsing
    // stops before any directory is looked at.
    Bytes junk{'M', 'M', 0, 43, 0, 0, 0, 8};
    Bytes bits;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_back(junk, &bits));
    // The full text is compared, so a change to the wording, the line end or the output stream
    // breaks this test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tiff read error: Not a Tiff. Invalid tiff version (43 != 42)\n");
}
