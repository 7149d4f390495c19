// Signature capture on the RBA driver against the fake terminal: the block
// reads in order, the image checked with libtiff (an outside reader) and
// its tiffinfo tool against the fake's drawing rasterised here on its own,
// the reset after a finished signature, and the ends without an image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "jdevices/jd_ops.h"
#include "jdevices_rba_prompts/prompt_rig.h"
#include "jstdlib/text.h"
#include "sigcap/libtiff_mem.h"

namespace {

using fakerba::Stroke;
using rbaprompt::Outcome;
using rbaprompt::PromptRig;

// A drawing that reaches past 511 on both axes, so the pen lifts carry
// high coordinate bits.
std::vector<Stroke> drawing() {
    // Forty-one points: x climbs from 100 to 460 in steps of 9, and y zigzags between 300 and 420,
    // because the inner term runs 0, 1, 2, 3, 4, 3, 2, 1.
    Stroke wave;
    for (int i = 0; i <= 40; i++)
        wave.emplace_back(100 + i * 9, 300 + (i % 8 < 4 ? i % 8 : 8 - i % 8) * 30);
    // The last stroke is a single point. It adds no ink in rasterise(), which draws only between
    // two points of one stroke, and it lies inside the bounds set by the other strokes, so it
    // leaves the picture size alone.
    return {wave,
            {{120, 560}, {330, 575}, {560, 550}, {760, 590}},
            {{600, 250}, {640, 420}, {680, 250}},
            {{700, 320}}};
}

// --- the picture as it must come out, worked out here on its own ----------------------

struct Picture {
    // get() and set() take width / 8 as the row stride, so they need a width that is a multiple of
    // 8. Neither checks its coordinates; callers must stay inside the picture.
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> bits;  // rows of width / 8 bytes, 1 is ink
    // The leftmost pixel is the highest bit of its byte. For x = 10 that is byte 1 of the row with
    // mask 0x20.
    bool get(uint32_t x, uint32_t y) const {
        return bits[y * (width / 8) + x / 8] & (0x80 >> (x % 8));
    }
    void set(uint32_t x, uint32_t y) {
        bits[y * (width / 8) + x / 8] |= (unsigned char)(0x80 >> (x % 8));
    }
};

// Scaled by the largest whole factor that fits 1024 by 768, the width
// padded to a multiple of 8 (half the padding on the left), each segment
// drawn with Bresenham's line four times, one pixel apart below or to the
// right, stopping at the first copy that leaves the picture.
Picture rasterise(std::vector<Stroke> strokes) {
    // The maxima start at 0, which works because no coordinate of the drawing is negative. At
    // least one point is needed for the bounds to mean anything.
    int minx = INT32_MAX, miny = INT32_MAX, maxx = 0, maxy = 0;
    for (const Stroke &s : strokes)
        for (auto [x, y] : s) {
            minx = std::min(minx, x), miny = std::min(miny, y);
            maxx = std::max(maxx, x), maxy = std::max(maxy, y);
        }
    // Both end coordinates count, hence the + 1. This drawing spans x 100 to 760 and y 250 to 590,
    // so w is 661 and h is 341; 1024 / 661 is 1 and 768 / 341 is 2, which gives a scale of 1.
    int w = maxx - minx + 1, h = maxy - miny + 1;
    int scale = std::min(1024 / w, 768 / h);
    for (Stroke &s : strokes)
        for (auto &[x, y] : s) x = (x - minx) * scale, y = (y - miny) * scale;
    // Only the distances between points grow, not the pixels themselves: 5 columns at scale 3
    // become 4 * 3 + 1 = 13, not 15.
    int sw = (w - 1) * scale + 1, sh = (h - 1) * scale + 1;
    // Here sw is 661, so W becomes 664 and the 3 spare columns split into 1 on the left and 2 on
    // the right.
    int W = (sw + 7) / 8 * 8, pad = (W - sw) / 2;
    Picture p;
    p.width = (uint32_t)W;
    p.height = (uint32_t)sh;
    p.bits.assign((size_t)W / 8 * (size_t)sh, 0);
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < sh; };
    auto line = [&](int x0, int y0, int x1, int y1) {
        // e holds the running error of both axes at once, so one loop serves lines in all
        // directions, including horizontal, vertical and single-pixel ones.
        int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1,
            sy = y0 < y1 ? 1 : -1, e = dx - dy;
        for (;;) {
            p.set((uint32_t)x0, (uint32_t)y0);
            if (x0 == x1 && y0 == y1)
                return;
            // Both tests use the error as it was before this step. When both hold, x and y move
            // together and the pen takes a diagonal step.
            int e2 = 2 * e;
            if (e2 > -dy)
                e -= dy, x0 += sx;
            if (e2 < dx)
                e += dx, y0 += sy;
        }
    };
    for (const Stroke &s : strokes)
        for (size_t i = 1; i < s.size(); i++) {
            int x0 = s[i - 1].first + pad, y0 = s[i - 1].second, x1 = s[i].first + pad,
                y1 = s[i].second;
            // Copies of a flat line are stacked downwards and copies of a steep one to the right.
            // An exact diagonal counts as steep.
            bool flat = std::abs(y1 - y0) < std::abs(x1 - x0);
            for (int k = 0; k < 4; k++) {
                int ax = x0 + (flat ? 0 : k), ay = y0 + (flat ? k : 0);
                int bx = x1 + (flat ? 0 : k), by = y1 + (flat ? k : 0);
                // A line between two inside points stays inside, so set() needs no check of its
                // own. The segment ending at y 590 reaches row 340, the last of 341, so its second
                // copy would end at row 341 and only one is drawn.
                if (!inside(ax, ay) || !inside(bx, by))
                    break;
                line(ax, ay, bx, by);
            }
        }
    return p;
}

// libtiff's reading of a file: false when it cannot read it.
bool libtiff_read(const std::vector<unsigned char> &file, Picture *out, uint16_t *compression) {
    // This setting is global to libtiff and stays in force for the rest of the test program;
    // errors are still reported.
    TIFFSetWarningHandler(nullptr);
    libtiff_mem::memfile m;
    // The TIFF handle works on m through a pointer, so m has to outlive it until TIFFClose.
    m.data = file;
    TIFF *t = libtiff_mem::open(&m, "r");
    if (!t)
        return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_COMPRESSION, compression);
    out->width = w;
    out->height = h;
    out->bits.assign((size_t)(w + 7) / 8 * h, 0);
    // Only strip 0 is read, so the whole picture must sit in one strip. A file split into several
    // strips yields fewer bytes than the buffer holds and counts as unreadable, as does the -1 of
    // a failed decode.
    tmsize_t n = TIFFReadEncodedStrip(t, 0, out->bits.data(), (tmsize_t)out->bits.size());
    TIFFClose(t);
    return n == (tmsize_t)out->bits.size();
}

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
    // A command killed by a signal has no exit code and is reported as -1, the same as one that
    // could not be started.
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

Outcome sign(PromptRig &rig, int ms = 10000) {
    return rig.run([&](JD_done_cb cb, void *d) { return JD_dev_signature(rig.dev, cb, d); }, ms);
}

// A fake whose "29." answers the test writes: count, then per block index.
void answer_variables(PromptRig &rig, std::function<std::vector<std::string>(int block)> blocks,
                      int count) {
    // The lambda copies blocks and count because it is called after this function has returned.
    rig.term->set_handler(29, [=](fakerba::Terminal &t, int, const std::string &payload) {
        if (payload == "29.10000712") {
            t.reply("29.20000712" + std::to_string(count));
            return;
        }
        // The block index is the last digit of the request, so this serves blocks 0 to 9. One
        // request may draw several answers, sent in the order listed, or none.
        for (const std::string &a : blocks(payload.back() - '0')) t.reply(a);
    });
}

// --- tests ---------------------------------------------------------------------------

TEST(RbaSignature, ThreeBlocksReadInOrderGiveTheDrawingAsGroup4Tiff) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    rig.script([](fakerba::PromptScript &s) {
        s.strokes = drawing();
        s.blocks = 3;
    });
    size_t from = rig.mark();
    Outcome o = sign(rig);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");

    std::vector<std::string> frames = rig.sent(from);
    std::vector<std::string> expected = {"20.PLEASE SIGN", "29.10000712", "29.10000700",
                                         "29.10000701",    "29.10000702", "00.0000"};
    // Other frames of the exchange are left out, so the comparison fixes the order of the prompt,
    // the variable reads and the reset and nothing else.
    std::vector<std::string> got;
    for (const std::string &f : frames)
        if (f.compare(0, 3, "20.") == 0 || f.compare(0, 3, "29.") == 0 || f == "00.0000")
            got.push_back(f);
    EXPECT_EQ(got, expected) << "blocks in order, then the reset after the finished signature";

    std::string image = o.get("image");
    ASSERT_FALSE(image.empty());
    // Every line but the last must be exactly 72 characters long; the last may be shorter.
    size_t start = 0;
    for (;;) {
        size_t nl = image.find('\n', start);
        size_t len = (nl == std::string::npos ? image.size() : nl) - start;
        if (nl == std::string::npos) {
            EXPECT_LE(len, 72u);
            break;
        }
        EXPECT_EQ(len, 72u) << "line at " << start;
        start = nl + 1;
    }
    std::vector<unsigned char> file;
    ASSERT_TRUE(J_base64_decode(image, &file));
    ASSERT_GE(file.size(), 8u);
    // This is the header of a big-endian TIFF. The length is given because the literal contains a
    // zero byte.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), std::string("MM\0*", 4));

    Picture got_pic, want = rasterise(drawing());
    uint16_t compression = 0;
    ASSERT_TRUE(libtiff_read(file, &got_pic, &compression));
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    // The sizes are asserted before the pixel loop, which indexes both pictures with the same
    // coordinates.
    ASSERT_EQ(got_pic.width, want.width);
    ASSERT_EQ(got_pic.height, want.height);
    size_t wrong = 0, ink = 0;
    for (uint32_t y = 0; y < want.height; y++)
        for (uint32_t x = 0; x < want.width; x++) {
            wrong += got_pic.get(x, y) != want.get(x, y);
            ink += want.get(x, y);
        }
    // Guards against a reference picture that is nearly blank, which would make the comparison
    // below prove little.
    EXPECT_GT(ink, 1000u);
    EXPECT_EQ(wrong, 0u) << "pixels that differ from the drawing";

    // The skip leaves the test here, so the checks that need only the library have already run.
    if (access("/usr/bin/tiffinfo", X_OK) != 0)
        GTEST_SKIP() << "libtiff-tools not installed";
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char dir[] = "/tmp/rba_sig_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/sig.tif";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before tiffinfo opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), (std::streamsize)file.size());
    int status = 0;
    std::string info = run("tiffinfo -D " + path, &status);
    EXPECT_EQ(status, 0) << info;
    // Matches both "Error" and "error"; run() merges stderr into the text, so messages printed
    // there are seen too.
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(RbaSignature, EndsWithoutAnImage) {
    struct Row {
        const char *name;
        std::string status;
        int blocks;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {"canceled on the terminal", "1", 3, JD_RESULT_CANCEL, "Canceled"},
        {"terminal error", "9", 3, JD_RESULT_DEVICE_ERROR, "Device error"},
        {"no blocks announced", "0", 0, JD_RESULT_SUCCESS, ""},
        {"nothing drawn", "0", 1, JD_RESULT_SUCCESS, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        PromptRig rig;
        ASSERT_TRUE(rig.start());
        rig.script([&](fakerba::PromptScript &s) {
            s.sign_status = r.status;
            s.blocks = r.blocks;
            // The row's name decides whether strokes are set, so renaming "nothing drawn" changes
            // what the case tests.
            if (std::string(r.name) != "nothing drawn")
                s.strokes = drawing();
        });
        size_t from = rig.mark();
        Outcome o = sign(rig);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("error"), r.error);
        EXPECT_EQ(o.kvs.count("image"), 0u);
        // However it ended, the terminal leaves its signature form through
        // a reset, the last thing sent.
        std::vector<std::string> sent = rig.sent(from);
        EXPECT_EQ(rig.sent_with("00.0000", from).size(), 1u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "00.0000");
        // With a status other than 0 the driver must not even ask for the number of blocks.
        if (r.status != "0") {
            EXPECT_TRUE(rig.sent_with("29.", from).empty());
        }
    }
}

TEST(RbaSignature, BlockReadEndingWithStatus6StopsWithoutAnImage) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    // Block 0 alone carries the complete drawing, so an image could be built from it; its absence
    // shows that the failed second read discards everything.
    std::string points = fakerba::signature_points(drawing());
    answer_variables(
        rig,
        [=](int block) {
            return block == 0 ? std::vector<std::string>{"29.20000700" + points}
                              : std::vector<std::string>{"29.6"};
        },
        2);
    size_t from = rig.mark();
    Outcome o = sign(rig);
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(o.kvs.count("image"), 0u) << "blocks already read are not converted";
    EXPECT_EQ(rig.sent_with("00.0000", from).size(), 1u);
}

TEST(RbaSignature, AnswerForAnotherBlockIsDroppedAndTheWaitGoesOn) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    std::string points = fakerba::signature_points(drawing());
    // The text is cut at its middle character without regard to where a point ends, so only the
    // two halves joined in order give the drawing back.
    std::string a = points.substr(0, points.size() / 2), b = points.substr(points.size() / 2);
    answer_variables(
        rig,
        [=](int block) {
            if (block == 0)
                return std::vector<std::string>{"29.20000700" + a};
            // The request for block 1 is first answered with block 0 again, then with the right
            // block. Taking the first answer would join the first half twice.
            return std::vector<std::string>{"29.20000700" + a, "29.20000701" + b};
        },
        2);
    Outcome o = sign(rig);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<unsigned char> file;
    ASSERT_TRUE(J_base64_decode(o.get("image"), &file));
    Picture got, want = rasterise(drawing());
    uint16_t compression = 0;
    ASSERT_TRUE(libtiff_read(file, &got, &compression));
    EXPECT_TRUE(got.bits == want.bits) << "the stale block was joined in";
}

// The wait for a block is limited again after a stale answer: a terminal
// that then stays silent ends the operation instead of holding it for ever.
TEST(RbaSignature, SilenceAfterAStaleBlockAnswerEndsWithTimeout) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    // One block is announced, so block 0 is requested, yet the answer names block 5. Nothing
    // follows it, because the handler replies only when asked.
    answer_variables(
        rig, [](int) { return std::vector<std::string>{"29.20000705" + std::string("!!!")}; }, 1);
    size_t from = rig.mark();
    // The rig waits longer than its usual 10 seconds here, leaving room for the driver's own
    // timeout to end the operation.
    Outcome o = sign(rig, 15000);
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
    EXPECT_EQ(o.kvs.count("image"), 0u);
    // The reset is waited for, since it may go out after the operation has reported its result.
    EXPECT_TRUE(rig.until([&] { return !rig.sent_with("00.0000", from).empty(); }))
        << "the canceled signature resets the terminal";
}

}  // namespace
