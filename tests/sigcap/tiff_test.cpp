// TIFF writer layout, entry rules, and every parse error from a crafted file.
#include "sigcap/tiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jdevices/jd_image.h"
#include "sigcap/sigcaputil.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Objects from J_TIFF_New and J_TIFF_Parse are released with J_TIFF_Free, so the tests hold them
// in a tiff_ptr: an ASSERT that leaves a test early still frees them. unique_ptr doesn't call the
// deleter for a null pointer, so a failed parse needs no special case.
struct tiff_deleter {
    void operator()(J_TIFF_t *t) const { J_TIFF_Free(t); }
};
using tiff_ptr = std::unique_ptr<J_TIFF_t, tiff_deleter>;

// Copies the buffer from J_TIFF_Write into a vector and frees the original, so no test has to own
// it. A refused write comes back as an empty vector, and free accepts the null pointer. text
// starts as an empty string, so *err is well defined even when the writer leaves no message.
Bytes write(J_TIFF_t *t, std::string *err = nullptr) {
    char text[128] = "";
    size_t n = 0;
    unsigned char *f = J_TIFF_Write(t, &n, text, sizeof text);
    if (err)
        *err = text;
    Bytes out = f ? Bytes(f, f + n) : Bytes();
    std::free(f);
    return out;
}

// Reads without a bounds check, so at + 3 must lie inside b; tests assert the file size first
// where a short file would break the reads. The casts to uint32_t come before the shifts because a
// byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

uint16_t be16(const Bytes &b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// A big-endian file: header, one IFD at 8 with the given entries (values
// inline, SHORTs left-justified), then `tail` right after the IFD.
struct Raw {
    uint16_t tag, type;
    // value goes into the last four bytes of the entry as one big-endian number. Two SHORTs must
    // be packed by the caller: 0x00080008 is 8 and 8.
    uint32_t count, value;
};

// Offset of the first byte after the IFD: an 8-byte header, a 2-byte entry count, 12 bytes for
// each entry and the 4-byte link to the next directory. Two entries give 8 + 2 + 24 + 4 = 38.
size_t tail_at(size_t entries) {
    return 8 + 2 + 12 * entries + 4;
}

// Writes just what it is given, without sorting, checking or completing the entries, so a test can
// build files that J_TIFF_Write would not produce. next is the link to a second directory, and 0
// ends the chain.
Bytes crafted(const std::vector<Raw> &entries, uint32_t next = 0, const Bytes &tail = {}) {
    Bytes f{'M', 'M', 0, 42, 0, 0, 0, 8};
    auto put16 = [&](uint16_t v) {
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    };
    auto put32 = [&](uint32_t v) {
        put16(uint16_t(v >> 16));
        put16(uint16_t(v));
    };
    put16(uint16_t(entries.size()));
    for (const Raw &e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        // A single SHORT takes the first two bytes of the four-byte field, so 8 has to be stored
        // as 0x00080000. Other types and counts go in unchanged.
        put32(e.type == J_TIFF_SHORT && e.count == 1 ? e.value << 16 : e.value);
    }
    put32(next);
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

// Gives the parser's message, or "(parsed)" when it accepts the file, so an unexpected success
// shows up as a mismatch and not as an empty text. The object of a successful parse is freed here.
std::string parse_error(const Bytes &f) {
    char text[256] = "";
    J_TIFF_t *t = J_TIFF_Parse(f.data(), f.size(), text, sizeof text);
    if (t) {
        J_TIFF_Free(t);
        return "(parsed)";
    }
    return text;
}

}  // namespace

TEST(TiffWrite, SignatureFileHasTheFixedLayout) {
    tiff_ptr t(J_TIFF_New());
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    const unsigned char image[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(J_TIFF_Directory_AddImage(d, image, sizeof image), 1);
    ASSERT_EQ(tiff_set_attribs(d, 1008, 501), 1);
    Bytes f = write(t.get());
    // Header 8, count 2, eight entries of 12 and the link of 4 make 110 bytes; two rationals of 8
    // bytes bring that to 126, where the 5 image bytes start. This is an ASSERT because the reads
    // below index the file without checks.
    ASSERT_EQ(f.size(), 126u + 5);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{'M', 'M', 0, 42, 0, 0, 0, 8}));
    EXPECT_EQ(be16(f, 8), 8);
    // The entries must stand in ascending tag order, as TIFF requires. StripOffsets (273) and
    // StripByteCounts (279) are among them although the test never adds them by name.
    const uint16_t tags[] = {256, 257, 259, 262, 273, 279, 282, 283};
    const uint16_t types[] = {4, 4, 3, 3, 4, 4, 5, 5};
    // The value fields are read as 32-bit numbers, so the SHORT 4 of tag 259 appears as 4 << 16.
    // 126 and 5 locate the image; 110 and 118 are offsets, since a rational's 8 bytes don't fit in
    // the field.
    const uint32_t values[] = {1008, 501, 4u << 16, 0, 126, 5, 110, 118};
    for (int i = 0; i < 8; i++) {
        size_t at = 10 + 12 * size_t(i);
        EXPECT_EQ(be16(f, at), tags[i]);
        EXPECT_EQ(be16(f, at + 2), types[i]) << tags[i];
        EXPECT_EQ(be32(f, at + 4), 1u) << tags[i];
        EXPECT_EQ(be32(f, at + 8), values[i]) << tags[i];
    }
    // The link sits at 10 + 12 * 8 = 106, and 0 marks the last directory. The two resolutions
    // follow it, each stored as numerator 100 and denominator 1.
    EXPECT_EQ(be32(f, 106), 0u);
    EXPECT_EQ(be32(f, 110), 100u);
    EXPECT_EQ(be32(f, 114), 1u);
    EXPECT_EQ(be32(f, 118), 100u);
    EXPECT_EQ(be32(f, 122), 1u);
    EXPECT_EQ(Bytes(f.begin() + 126, f.end()), Bytes(image, image + 5));
}

TEST(TiffWrite, LittleEndianFileIsWrittenLittleEndianAgain) {
    tiff_ptr t(J_TIFF_New());
    // The byte order belongs to the object and is read when the file is written, so it can be
    // changed after J_TIFF_New.
    std::memcpy(t->order, "II", 2);
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    const unsigned char image[] = {9, 8, 7};
    J_TIFF_Directory_AddImage(d, image, 3);
    // The four bytes of 0x01020304 all differ, so a wrong or missing swap changes the width that
    // is read back.
    tiff_set_attribs(d, 0x01020304, 17);
    Bytes f = write(t.get());
    ASSERT_EQ(f[0], 'I');
    EXPECT_EQ(f[2], 42);
    EXPECT_EQ(f[3], 0);

    tiff_ptr back(J_TIFF_Parse(f.data(), f.size(), nullptr, 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(&back->dirs[0], J_TIFF_TAG_IMAGEWIDTH), 0),
              0x01020304u);
    EXPECT_EQ(back->dirs[0].image, Bytes(image, image + 3));
    // Parsing has to keep the byte order, the entries and the image for a second write to give the
    // same bytes.
    EXPECT_EQ(write(back.get()), f);
}

TEST(TiffWrite, EmptyImageStillGivesAValidLayout) {
    tiff_ptr t(J_TIFF_New());
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    tiff_set_attribs(d, 8, 1);
    Bytes f = write(t.get());
    ASSERT_EQ(f.size(), 126u);
    EXPECT_EQ(be32(f, 10 + 12 * 4 + 8), 126u);  // StripOffsets: the end of the file
    EXPECT_EQ(be32(f, 10 + 12 * 5 + 8), 0u);    // StripByteCounts
}

TEST(TiffWrite, RefusesObjectsWithoutDirectoriesOrByteOrder) {
    std::string err;
    tiff_ptr t(J_TIFF_New());
    EXPECT_TRUE(write(t.get(), &err).empty());
    EXPECT_EQ(err, "No directories in tiff image");
    // The new directory gets the writer past its check for directories, so the next refusal comes
    // from the byte order alone.
    J_TIFF_AddDirectory(t.get());
    std::memcpy(t->order, "XX", 2);
    EXPECT_TRUE(write(t.get(), &err).empty());
    EXPECT_EQ(err, "unknown tiff endian specified");
}

TEST(TiffWrite, SecondDirectoryFollowsTheFirstImageOnAnEvenOffset) {
    tiff_ptr t(J_TIFF_New());
    const unsigned char odd[] = {1, 2, 3};
    for (int i = 0; i < 2; i++) {
        J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
        J_TIFF_Directory_AddImage(d, odd, 3);
        tiff_set_attribs(d, 8, 3);
    }
    Bytes f = write(t.get());
    uint32_t next = be32(f, 106);
    // The first image ends at 126 + 3 = 129, an odd offset. TIFF wants directories on an even
    // offset, so one byte of padding moves the second to 130.
    EXPECT_EQ(next, 126u + 3 + 1);
    tiff_ptr back(J_TIFF_Parse(f.data(), f.size(), nullptr, 0));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->dirs.size(), 2u);
    EXPECT_EQ(back->dirs[1].image, Bytes(odd, odd + 3));
}

TEST(TiffEntries, AddModesReplaceAppendAndRefuse) {
    tiff_ptr t(J_TIFF_New());
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    char err[128] = "";
    uint16_t one = 1, two = 2;
    uint32_t big = 70000;
    ASSERT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 300, J_TIFF_SHORT, &one, err, sizeof err), 1);
    // ADD_NEW must not touch an existing tag: the value 1 stays, and the append below puts 2 after
    // it. Messages give tags in hex, so 300 reads 0x012c.
    EXPECT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 300, J_TIFF_SHORT, &two, err, sizeof err), 0);
    EXPECT_STREQ(err, "duplicate IFD Entry 0x012c exists");
    ASSERT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_APPEND, 300, J_TIFF_SHORT, &two, err, sizeof err),
              1);
    J_TIFF_IFDEntry_t *e = J_TIFF_FindIFDEntry(d, 300);
    EXPECT_EQ(e->count, 2u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(e, 1), 2u);
    // An entry has one type for all its values, so a LONG can't join two SHORTs. The refusal must
    // leave the entry as it was, with its count still 2.
    EXPECT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_APPEND, 300, J_TIFF_LONG, &big, err, sizeof err), 0);
    EXPECT_STREQ(err, "cannot append different type to IFD 0x012c entry");
    EXPECT_EQ(J_TIFF_FindIFDEntry(d, 300)->count, 2u);
    ASSERT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_REPLACE, 300, J_TIFF_LONG, &big, err, sizeof err),
              1);
    // Looked up again after the replace instead of relying on the earlier pointer. Both SHORTs are
    // gone, and the type has changed with the value.
    e = J_TIFF_FindIFDEntry(d, 300);
    EXPECT_EQ(e->type, J_TIFF_LONG);
    EXPECT_EQ(e->count, 1u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(e, 0), 70000u);
    // Types run from 1 to 12. Without a known size for type 13 there is no telling how many bytes
    // to take from the value pointer.
    EXPECT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 301, 13, &one, err, sizeof err), 0);
    EXPECT_STREQ(err, "unknown size for type 13 specified for IFD 0x012d");
    EXPECT_EQ(J_TIFF_RemoveIFDEntry(d, 302, err, sizeof err), 0);
    EXPECT_STREQ(err, "IFD Entry matching 0x012e not found");
    EXPECT_EQ(J_TIFF_RemoveIFDEntry(d, 300, err, sizeof err), 1);
    EXPECT_EQ(J_TIFF_FindIFDEntry(d, 300), nullptr);
}

TEST(TiffEntries, ShortTextSitsInsideItsEntry) {
    tiff_ptr t(J_TIFF_New());
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    ASSERT_EQ(J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 305, J_TIFF_ASCII, "abc", nullptr, 0), 1);
    // The count of an ASCII entry includes the closing zero byte, so "abc" has 4. That is the most
    // the four-byte value field can hold, and no offset is needed.
    EXPECT_EQ(J_TIFF_FindIFDEntry(d, 305)->count, 4u);
    Bytes f = write(t.get());
    // Entries: 273, 279, 305 (sorted); the text is the value field itself.
    size_t at = 10 + 12 * 2;
    EXPECT_EQ(be16(f, at), 305);
    EXPECT_EQ(be32(f, at + 4), 4u);
    EXPECT_EQ(Bytes(f.begin() + long(at) + 8, f.begin() + long(at) + 12),
              (Bytes{'a', 'b', 'c', 0}));
}

// The stored bits are widened without a sign: -1 as a 16-bit value gives 65535, and -2 as an 8-bit
// value gives 254. An index past the count and a rational both give 0, so a caller can't tell
// these from a stored 0.
TEST(TiffEntries, IntvalIsUnsignedAndZeroOutsideIntegers) {
    tiff_ptr t(J_TIFF_New());
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
    int16_t minus_one = -1;
    int8_t minus_two = -2;
    uint32_t rational[2] = {3, 4};
    J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 400, J_TIFF_SSHORT, &minus_one, nullptr, 0);
    J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 401, J_TIFF_SBYTE, &minus_two, nullptr, 0);
    J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 402, J_TIFF_RATIONAL, rational, nullptr, 0);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(d, 400), 0), 65535u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(d, 400), 1), 0u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(d, 401), 0), 254u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(d, 402), 0), 0u);
}

TEST(TiffEntries, FloatsKeepTheirValueInEitherByteOrder) {
    // Values live in host order and are swapped at the file boundary like
    // every other multi-byte type; a float copied unswapped would change value.
    for (const char *order : {"MM", "II"}) {
        tiff_ptr t(J_TIFF_New());
        std::memcpy(t->order, order, 2);
        J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t.get());
        const unsigned char image[] = {1};
        J_TIFF_Directory_AddImage(d, image, 1);
        // 1.5 and -2.25 are exact in binary, which lets the test compare them with EXPECT_EQ. The
        // float fits inside its entry while the double lies elsewhere in the file, so both storage
        // paths are covered.
        float f = 1.5f;
        double g = -2.25;
        J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 500, J_TIFF_FLOAT, &f, nullptr, 0);
        J_TIFF_AddIFDEntry(d, J_TIFF_ADD_NEW, 501, J_TIFF_DOUBLE, &g, nullptr, 0);
        Bytes file = write(t.get());
        if (order[0] == 'M') {
            // 1.5f is 0x3FC00000, most significant byte first in an MM file.
            size_t at = 10 + 12 * 2 + 8;
            EXPECT_EQ(be32(file, at), 0x3FC00000u);
        }
        tiff_ptr back(J_TIFF_Parse(file.data(), file.size(), nullptr, 0));
        ASSERT_TRUE(back);
        float f2;
        double g2;
        // values holds raw bytes, so the number is copied out with memcpy, which needs no
        // alignment.
        std::memcpy(&f2, J_TIFF_FindIFDEntry(&back->dirs[0], 500)->values.data(), 4);
        std::memcpy(&g2, J_TIFF_FindIFDEntry(&back->dirs[0], 501)->values.data(), 8);
        EXPECT_EQ(f2, 1.5f) << order;
        EXPECT_EQ(g2, -2.25) << order;
    }
}

TEST(TiffParse, EachMalformedFileGivesItsError) {
    // The 0 in so is a placeholder that with_strip fills in. sc describes a strip of one byte,
    // which matches the default tail.
    const Raw so{273, J_TIFF_LONG, 1, 0}, sc{279, J_TIFF_LONG, 1, 1};
    // Points a single StripOffsets entry of 0 at the tail, whose place depends on the number of
    // entries. Cases that need a real zero offset call crafted directly, and an entry with count 0
    // is left alone.
    auto with_strip = [](std::vector<Raw> e, uint32_t next = 0, Bytes tail = {0xAB}) {
        for (Raw &r : e)
            if (r.tag == 273 && r.value == 0 && r.count == 1)
                r.value = uint32_t(tail_at(e.size()));
        return crafted(e, next, tail);
    };
    // These four files each have one header or count byte changed. Their strip offset is still 0,
    // so the expected errors also show that the header and directory bounds are checked before the
    // strips.
    Bytes bad_endian = crafted({so, sc});
    bad_endian[0] = 'X';
    Bytes bad_version = crafted({so, sc});
    bad_version[3] = 43;
    Bytes far_dir = crafted({so, sc});
    far_dir[7] = 200;
    Bytes big_count = crafted({so, sc});
    big_count[9] = 50;
    // The tail starts at 38 and the link points to 40, so 0xAB and one filler byte come first. The
    // parser then reads a count of 9 from the last two bytes of a 42-byte file, with no room for
    // any entry.
    Bytes second_dir_cut = with_strip({so, sc}, uint32_t(tail_at(2) + 2), {0xAB, 0x00, 0x00, 0x09});

    struct Case {
        const char *what;
        Bytes file;
        const char *error;
    };
    // Some cases depend on sizes. Three SHORTs take 6 bytes, so 4000 is read as an offset and not
    // as the value. A link of 8 leads back to the first directory. In the last case two strips of
    // 20 bytes both start at 8: each ends at 28, inside the 38-byte file, but their sum of 40 is
    // more than the file holds.
    const Case cases[] = {
        {"too short", Bytes{'M', 'M', 0, 42, 0, 0, 0}, "Not a TIFF. Image data not long enough"},
        {"byte order", bad_endian, "Not a TIFF. Unknown endian format"},
        {"version", bad_version, "Not a Tiff. Invalid tiff version (43 != 42)"},
        {"directory offset", far_dir, "dir offset (200) past end of file"},
        {"entry count", big_count, "ifd count (50) would exceed file size"},
        {"second directory cut off", second_dir_cut, "ifd count (9) would exceed file size"},
        {"duplicate tag", with_strip({{256, J_TIFF_LONG, 1, 8}, {256, J_TIFF_LONG, 1, 8}, so, sc}),
         "duplicate tag 0x0100 found"},
        {"value offset", with_strip({so, sc, {258, J_TIFF_SHORT, 3, 4000}}),
         "ifd 0x0102 value offset would extend past size of file"},
        {"no StripOffsets", with_strip({sc}), "no ifd entry for StripOffsets found"},
        {"StripOffsets count 0", with_strip({{273, J_TIFF_LONG, 0, 0}, sc}),
         "StripOffsets must not have a count of 0"},
        {"StripOffsets type", with_strip({{273, J_TIFF_ASCII, 1, 0}, sc}),
         "StripOffsets must be an integer datatype"},
        {"no StripByteCounts", with_strip({so}), "no ifd entry for StripByteCounts found"},
        {"count mismatch", with_strip({so, {279, J_TIFF_SHORT, 2, 0x00010001}}),
         "ifd entry StripByteCounts has different count than StripOffsets"},
        {"StripByteCounts type", with_strip({so, {279, J_TIFF_UNDEFINED, 1, 1}}),
         "StripByteCounts must be an integer datatype"},
        {"zero strip size", with_strip({so, {279, J_TIFF_LONG, 1, 0}}),
         "calculated strip size is 0"},
        {"zero strip offset", crafted({{273, J_TIFF_LONG, 1, 0}, sc}),
         "strip 0 has a zero offset or size"},
        {"strip past end", crafted({{273, J_TIFF_LONG, 1, 30}, {279, J_TIFF_LONG, 1, 1000}}),
         "strip 0 would read past end of data (offset: 30 size: 1000)"},
        {"directory loop", with_strip({so, sc}, 8), "directory loop at offset 8"},
        {"strips repeating the same bytes",
         crafted({{273, J_TIFF_SHORT, 2, 0x00080008}, {279, J_TIFF_SHORT, 2, 0x00140014}}),
         "strip data (40 bytes) exceeds file size"},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_error(c.file), c.error) << c.what;
    // The same builder with nothing broken must parse; otherwise the cases above could fail for a
    // reason they share.
    EXPECT_EQ(parse_error(with_strip({so, sc})), "(parsed)");
}

TEST(TiffParse, ErrorTextIsCutToTheBufferAndTerminated) {
    char text[8];
    // Filled with 'x' so that a missing terminator can't be hidden by zeros already there. Eight
    // bytes leave room for seven characters and the closing zero.
    std::memset(text, 'x', sizeof text);
    Bytes f{'M', 'M', 0, 42};
    EXPECT_EQ(J_TIFF_Parse(f.data(), f.size(), text, sizeof text), nullptr);
    EXPECT_STREQ(text, "Not a T");
}

TEST(TiffDirectories, MoveAndCopyBetweenObjects) {
    tiff_ptr a(J_TIFF_New()), b(J_TIFF_New());
    char err[128] = "";
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(a.get());
    const unsigned char image[] = {5, 6};
    J_TIFF_Directory_AddImage(d, image, 2);
    tiff_set_attribs(d, 16, 1);
    // The entry has a tag but no values; the copy below succeeds and leaves it out.
    d->entries.emplace_back();  // an entry without values
    d->entries.back().tag = 999;

    // a holds one directory, so index 1 is out of range. Each of the three refused calls has to
    // leave both objects unchanged, since the copy and the move below count on that.
    EXPECT_EQ(J_TIFF_MoveDirectory(b.get(), a.get(), 1, err, sizeof err), 0);
    EXPECT_STREQ(err, "Invalid params");
    EXPECT_EQ(J_TIFF_MoveDirectory(a.get(), a.get(), 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "Directory already belongs to tiff");
    EXPECT_EQ(J_TIFF_CopyDirectory(nullptr, d, err, sizeof err), 0);
    EXPECT_STREQ(err, "Invalid params");

    ASSERT_EQ(J_TIFF_CopyDirectory(b.get(), d, err, sizeof err), 1);
    ASSERT_EQ(b->dirs.size(), 1u);
    EXPECT_EQ(b->dirs[0].image, Bytes(image, image + 2));
    EXPECT_EQ(J_TIFF_FindIFDEntry(&b->dirs[0], 999), nullptr);
    EXPECT_NE(J_TIFF_FindIFDEntry(&b->dirs[0], J_TIFF_TAG_IMAGEWIDTH), nullptr);

    // The move empties a, so d must not be used after it. b now has the earlier copy and the moved
    // directory, whose tiff pointer has to name its new owner.
    ASSERT_EQ(J_TIFF_MoveDirectory(b.get(), a.get(), 0, err, sizeof err), 1);
    EXPECT_TRUE(a->dirs.empty());
    EXPECT_EQ(b->dirs.size(), 2u);
    EXPECT_EQ(b->dirs[1].tiff, b.get());
}

TEST(TiffNames, TagAndTypeNames) {
    EXPECT_STREQ(J_TIFF_TagName(254), "NewSubfileType");
    EXPECT_STREQ(J_TIFF_TagName(273), "StripOffsets");
    EXPECT_STREQ(J_TIFF_TagName(33432), "Copyright");
    // A tag without a known name gives "N/A", while a type outside 1 to 12 gives "Unknown"; 0 and
    // 13 are the values just beyond each end.
    EXPECT_STREQ(J_TIFF_TagName(300), "N/A");
    EXPECT_STREQ(J_TIFF_TypeName(1), "BYTE");
    EXPECT_STREQ(J_TIFF_TypeName(12), "DOUBLE");
    EXPECT_STREQ(J_TIFF_TypeName(0), "Unknown");
    EXPECT_STREQ(J_TIFF_TypeName(13), "Unknown");
}
