// Our codec and TIFF files checked against libtiff: files we write must read
// back in libtiff (and its tools) as the bits we coded, and files libtiff
// writes must read back in ours as the bits it was given.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "jdevices/jd_image.h"
#include "sigcap/bitmaps.h"
#include "sigcap/libtiff_mem.h"
#include "sigcap/sig_points.h"
#include "sigcap/sigcaputil.h"
#include "sigcap/tiff.h"

using sigcap_test::Bytes;

namespace {

// The codec hands out malloc memory, which has to go back through free and not delete.
struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char, free_deleter>;

// The handler is global to the process, so warnings stay off for the tests that run afterwards
// too. Errors are still printed.
void quiet_libtiff() {
    TIFFSetWarningHandler(nullptr);
}

// Our Group 4 TIFF of any width (the exported helper takes multiples of 8).
Bytes our_g4_tiff(const Bytes &bits, uint32_t width, uint32_t height) {
    size_t n = 0;
    buffer g4(JD_encode_image_fax4(bits.data(), width, height, 1, &n));
    J_TIFF_t *t = J_TIFF_New();
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(t);
    J_TIFF_Directory_AddImage(d, g4.get(), n);
    EXPECT_TRUE(tiff_set_attribs(d, width, height));
    size_t len = 0;
    buffer file(J_TIFF_Write(t, &len, nullptr, 0));
    J_TIFF_Free(t);
    return Bytes(file.get(), file.get() + len);
}

// An empty result stands for a refused file, which is how the tests below tell failure from a
// picture.
Bytes our_read(const Bytes &file, uint32_t *w, uint32_t *h) {
    size_t n = 0;
    buffer bits(JD_helper_tiffimage_to_bitstring(file.data(), file.size(), w, h, &n));
    return bits ? Bytes(bits.get(), bits.get() + n) : Bytes();
}

struct Shape {
    uint32_t width, height, max_run;
};
// The widths cover whole-byte and padded rows and the steps of the Group 4 run codes: 64 is the
// first run that needs a make-up code and 2560 the longest single one, so a run of 5120 takes two
// of those and a terminating code for 0. In the last three shapes max_run is above the width.
const Shape shapes[] = {
    {8, 1, 3},       {13, 11, 5},      {64, 40, 9},     {640, 240, 30},  {1024, 512, 200},
    {1001, 50, 900}, {1728, 30, 1800}, {2561, 8, 2700}, {5120, 4, 6000},
};

// Collects standard output and standard error together, so a failed check can show the tool's own
// message. The status is the exit code, or -1 when the command could not be started or was ended
// by a signal.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The pipe has been read to its end by now, so the child cannot be stuck on a full pipe while
    // pclose waits for it.
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace

TEST(LibtiffOracle, SignatureTiffPassesTiffinfoAndTiffcpRestoresTheBits) {
    if (access("/usr/bin/tiffinfo", X_OK) != 0 || access("/usr/bin/tiffcp", X_OK) != 0)
        GTEST_SKIP() << "libtiff-tools not installed";
    Bytes points = sigcap_test::sig_points(sigcap_test::sample_signature());
    unsigned char *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(sigcaputil_sigcap_to_image(0, points.data(), points.size(), 0, &img, &len), 1);
    Bytes file(img, img + len);
    std::free(img);

    uint32_t w = 0, h = 0;
    Bytes ours = our_read(file, &w, &h);
    ASSERT_FALSE(ours.empty());
    // With whole-byte rows there are no padding bits, so the comparison with tiffcp's output
    // further down covers pixels only.
    ASSERT_EQ(w % 8, 0u);
    // A blank picture would pass the later comparisons as well and prove nothing about the
    // drawing.
    EXPECT_NE(std::count(ours.begin(), ours.end(), 0), ptrdiff_t(ours.size())) << "no ink drawn";

    char dir[] = "/tmp/sigcap_oracle_XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/sig.tif", out = std::string(dir) + "/plain.tif";
    // The temporary stream is closed at the end of this statement, which puts the whole file on
    // disk before tiffinfo opens it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));

    int status = 0;
    // With -D tiffinfo also decodes the image data, so damaged strips show up and not only bad
    // tags.
    std::string info = run("tiffinfo -D " + in, &status);
    EXPECT_EQ(status, 0) << info;
    // The first letter is left out so that both "Error" and "error" match; the same goes for the
    // warning below. A warning need not change the exit status, hence the search in the text.
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_EQ(info.find("arning"), std::string::npos) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;

    // Uncompressed output makes the strip bytes the bitmap itself, so libtiff's decoding can be
    // compared without using our decoder on the result.
    std::string cp = run("tiffcp -c none " + in + " " + out, &status);
    ASSERT_EQ(status, 0) << cp;
    std::ifstream f(out, std::ios::binary);
    Bytes plain((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    J_TIFF_t *t = J_TIFF_Parse(plain.data(), plain.size(), nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(&t->dirs[0], J_TIFF_TAG_COMPRESSION), 0),
              1u);
    EXPECT_EQ(J_TIFF_IFDEntry_intval(J_TIFF_FindIFDEntry(&t->dirs[0], J_TIFF_TAG_IMAGEWIDTH), 0),
              w);
    EXPECT_TRUE(t->dirs[0].image == ours) << "tiffcp decoded other bits than we encoded";
    J_TIFF_Free(t);
    // rmdir removes only an empty directory, so both files go first. A failed ASSERT above returns
    // early and leaves them on disk.
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
}

TEST(LibtiffOracle, LibtiffFilesReadBackInOurReader) {
    quiet_libtiff();
    std::mt19937 rng(11);
    for (int compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
        for (const Shape &s : shapes) {
            Bytes bits = sigcap_test::random_bitmap(rng, s.width, s.height, true, s.max_run);
            Bytes file;
            ASSERT_TRUE(libtiff_mem::write(bits, s.width, s.height, compression, &file));
            uint32_t w = 0, h = 0;
            Bytes got = our_read(file, &w, &h);
            EXPECT_EQ(w, s.width);
            EXPECT_EQ(h, s.height);
            EXPECT_TRUE(got == bits)
                << "compression " << compression << ", " << s.width << "x" << s.height;
        }
    }
}

TEST(LibtiffOracle, MultiStripFilesReadBackWholeInOurReader) {
    // Writers split taller images into strips (libtiff's default is a few
    // kilobytes of raw rows each), and every strip is coded on its own: a
    // Group 4 strip starts again from a white reference line and ends in its
    // own EOFB. Joining the coded strips and decoding them as one stream
    // stops at the first EOFB and leaves the later strips white.
    quiet_libtiff();
    std::mt19937 rng(23);
    // The strip heights cover an even split (64 rows by 8), a shorter last strip (200 by 64 leaves
    // 8, 11 by 4 leaves 3), a last strip of a single row (30 by 29) and one strip for each row.
    const struct {
        uint32_t width, height, rows_per_strip;
    } cases[] = {{64, 64, 8}, {1024, 200, 64}, {13, 11, 4}, {640, 30, 29}, {1728, 9, 1}};
    for (int compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
        for (const auto &c : cases) {
            Bytes bits = sigcap_test::random_bitmap(rng, c.width, c.height, true, 40);
            Bytes file;
            ASSERT_TRUE(
                libtiff_mem::write(bits, c.width, c.height, compression, &file, c.rows_per_strip));
            uint32_t w = 0, h = 0;
            Bytes got = our_read(file, &w, &h);
            EXPECT_EQ(h, c.height);
            EXPECT_TRUE(got == bits) << "compression " << compression << ", " << c.width << "x"
                                     << c.height << " in strips of " << c.rows_per_strip;
        }
    }

    // A strip that does not decode fails the picture instead of leaving a
    // white band in it.
    for (int compression : {COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE}) {
        Bytes bits = sigcap_test::random_bitmap(rng, 64, 64, true, 40);
        Bytes file;
        // 64 rows in strips of 16 make four strips, so the one damaged below, index 2, has good
        // strips on both sides.
        ASSERT_TRUE(libtiff_mem::write(bits, 64, 64, compression, &file, 16));
        libtiff_mem::memfile m;
        m.data = file;
        // This handle only serves to look up where the strips lie. It works on the copy in m, so
        // the damage goes into file alone.
        TIFF *t = libtiff_mem::open(&m, "r");
        ASSERT_NE(t, nullptr);
        uint64_t *offsets = nullptr, *counts = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) &&
                    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
        // The arrays belong to the TIFF handle and must be used before TIFFClose. Only coded bytes
        // are zeroed and the directory stays intact, so a refusal has to come from the strip:
        // zeros are neither a zlib header nor a Group 4 mode code.
        std::fill_n(file.begin() + std::ptrdiff_t(offsets[2]), size_t(counts[2]), 0);
        TIFFClose(t);
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(our_read(file, &w, &h).empty()) << "compression " << compression;
    }
}

TEST(LibtiffOracle, OurGroup4ReadsBackInLibtiff) {
    quiet_libtiff();
    std::mt19937 rng(12);
    for (const Shape &s : shapes) {
        Bytes bits = sigcap_test::random_bitmap(rng, s.width, s.height, true, s.max_run);
        Bytes file;
        if (s.width % 8 == 0) {
            size_t n = 0;
            buffer f(
                JD_helper_bitstring_to_tiffimage(bits.data(), bits.size(), s.width, s.height, &n));
            ASSERT_TRUE(f);
            file.assign(f.get(), f.get() + n);
        } else {
            file = our_g4_tiff(bits, s.width, s.height);
        }
        uint32_t w = 0, h = 0;
        Bytes got;
        // libtiff_mem::read decodes strip 0 and wants it to fill the whole picture, so this also
        // requires our writer to use a single strip.
        ASSERT_TRUE(libtiff_mem::read(file, &w, &h, &got)) << s.width << "x" << s.height;
        EXPECT_EQ(w, s.width);
        EXPECT_TRUE(got == bits) << s.width << "x" << s.height;
    }
}

TEST(LibtiffOracle, EveryRunCodeAgreesWithLibtiffBothWays) {
    // Catches a wrong entry in any run-code table, which a round trip
    // through our own coder cannot see.
    quiet_libtiff();
    uint32_t w, h;
    Bytes bits = sigcap_test::every_run_bitmap(1, &w, &h);
    uint32_t rw = 0, rh = 0;
    Bytes got;
    // Our encoder against libtiff's decoder here, and the other way round below, so a failure
    // tells which of our two directions is wrong.
    ASSERT_TRUE(libtiff_mem::read(our_g4_tiff(bits, w, h), &rw, &rh, &got));
    EXPECT_TRUE(got == bits);

    Bytes file;
    ASSERT_TRUE(libtiff_mem::write(bits, w, h, COMPRESSION_CCITTFAX4, &file));
    EXPECT_TRUE(our_read(file, &rw, &rh) == bits);
}

TEST(LibtiffOracle, EncoderPicksTheSameCodesAsLibtiff) {
    // T.6 leaves no choice of mode, so two correct coders agree bit for bit.
    quiet_libtiff();
    std::mt19937 rng(13);
    for (const Shape &s : shapes) {
        Bytes bits = sigcap_test::random_bitmap(rng, s.width, s.height, true, s.max_run);
        Bytes file, theirs;
        ASSERT_TRUE(libtiff_mem::write(bits, s.width, s.height, COMPRESSION_CCITTFAX4, &file));
        // With one strip for the whole picture, the raw strip is the complete coded stream without
        // any TIFF structure. The comparison therefore also covers the end-of-block code and the
        // padding bits of the last byte.
        ASSERT_TRUE(libtiff_mem::read_raw(file, &theirs));
        size_t n = 0;
        buffer ours(JD_encode_image_fax4(bits.data(), s.width, s.height, 1, &n));
        EXPECT_TRUE(Bytes(ours.get(), ours.get() + n) == theirs) << s.width << "x" << s.height;
    }
}
