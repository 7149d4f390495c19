// Encodes and decodes sets of signature-sized bitmaps as single-strip Group 4
// TIFF files, with our coder and with libtiff, and prints times and sizes.
// Run from a release build: sigcap_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "jdevices/jd_image.h"
#include "sigcap/bitmap.h"
#include "sigcap/libtiff_mem.h"

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

namespace {

// Pen strokes like a handwritten signature: smooth random walks drawn with a
// 4-pixel pen, the way signatures are rasterised.
Bytes signature_bitmap(std::mt19937 &rng, uint32_t width, uint32_t height) {
    bitmap *bm = bitmap_new(width, height);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int strokes = 3 + int(rng() % 5);
    for (int s = 0; s < strokes; s++) {
        double x = u(rng) * width * 0.8, y = height * (0.2 + 0.6 * u(rng));
        double angle = u(rng) * 6.283, speed = width / 120.0;
        int points = 40 + int(rng() % 120);
        for (int i = 0; i < points; i++) {
            angle += (u(rng) - 0.5) * 1.2;
            double nx = x + speed * std::cos(angle) + speed * 0.3;
            double ny = y + speed * std::sin(angle);
            if (nx < 0 || ny < 0 || nx >= width - 5 || ny >= height - 5)
                break;
            bitmap_draw_line(bm, uint32_t(x), uint32_t(y), uint32_t(nx), uint32_t(ny), 4);
            x = nx;
            y = ny;
        }
    }
    bytestring *s = bitmap_unpack(bm);
    unsigned char *p;
    size_t n;
    bytestring_contents(s, &p, &n);
    Bytes out(p, p + n);
    bytestring_destroy(s);
    return out;
}

template <class F>
double seconds(int rounds, F &&f) {
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; r++) f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Shape {
    uint32_t width, height;
    int stacked;  // signatures of width x height / stacked, one below the other
};

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (rounds < 1)
        rounds = 1;
    TIFFSetWarningHandler(nullptr);
    std::mt19937 rng(1);
    // The last shape stacks eight signatures into one tall image, so the coding
    // itself outweighs the fixed cost of making and reading a file.
    const Shape shapes[] = {{640, 240, 1}, {1024, 512, 1}, {1024, 768, 1}, {1024, 6144, 8}};
    const int images = 16;
    std::printf("%-10s %7s %9s %9s %9s %9s %10s %10s %7s %10s %10s %7s\n", "size", "images",
                "raw B", "ours B", "tiff B", "ours G4", "enc ours", "enc tiff", "ratio", "dec ours",
                "dec tiff", "ratio");
    bool all_equal = true;
    for (const Shape &s : shapes) {
        std::vector<Bytes> bitmaps, ours(images), theirs(images);
        for (int i = 0; i < images; i++) {
            Bytes b;
            for (int k = 0; k < s.stacked; k++) {
                Bytes part = signature_bitmap(rng, s.width, s.height / s.stacked);
                b.insert(b.end(), part.begin(), part.end());
            }
            bitmaps.push_back(b);
        }

        // Encode: bitmap to a whole TIFF file in memory.
        double enc_ours = seconds(rounds, [&] {
            for (int i = 0; i < images; i++) {
                size_t n = 0;
                unsigned char *f = JD_helper_bitstring_to_tiffimage(
                    bitmaps[i].data(), bitmaps[i].size(), s.width, s.height, &n);
                ours[i].assign(f, f + n);
                std::free(f);
            }
        });
        double enc_tiff = seconds(rounds, [&] {
            for (int i = 0; i < images; i++)
                libtiff_mem::write(bitmaps[i], s.width, s.height, COMPRESSION_CCITTFAX4,
                                   &theirs[i]);
        });
        // Decode: each coder's own file back to the bitmap.
        double dec_ours = seconds(rounds, [&] {
            for (int i = 0; i < images; i++) {
                uint32_t w, h;
                size_t n = 0;
                unsigned char *b =
                    JD_helper_tiffimage_to_bitstring(ours[i].data(), ours[i].size(), &w, &h, &n);
                all_equal &=
                    b && n == bitmaps[i].size() && std::equal(b, b + n, bitmaps[i].begin());
                std::free(b);
            }
        });
        double dec_tiff = seconds(rounds, [&] {
            for (int i = 0; i < images; i++) {
                uint32_t w, h;
                Bytes b;
                libtiff_mem::read(theirs[i], &w, &h, &b);
                all_equal &= b == bitmaps[i];
            }
        });
        size_t raw = 0, ours_b = 0, tiff_b = 0, g4_b = 0;
        for (int i = 0; i < images; i++) {
            raw += bitmaps[i].size();
            ours_b += ours[i].size();
            tiff_b += theirs[i].size();
            size_t n = 0;
            unsigned char *g4 = JD_encode_image_fax4(bitmaps[i].data(), s.width, s.height, 1, &n);
            g4_b += n;
            std::free(g4);
        }
        double per = 1e6 / (double(rounds) * images);  // microseconds per image
        char name[32];
        std::snprintf(name, sizeof name, "%ux%u", s.width, s.height);
        std::printf("%-10s %7d %9zu %9zu %9zu %9zu %8.1fus %8.1fus %7.2f %8.1fus %8.1fus %7.2f\n",
                    name, images, raw / images, ours_b / images, tiff_b / images, g4_b / images,
                    enc_ours * per, enc_tiff * per, enc_ours / enc_tiff, dec_ours * per,
                    dec_tiff * per, dec_ours / dec_tiff);
    }
    std::printf(
        "sizes are per image (B = bytes, G4 = coded data alone); times per image; "
        "ratio = ours / libtiff (below 1: ours faster)\n");
    if (!all_equal) {
        std::printf("MISMATCH: a decoded image differs from its source\n");
        return 1;
    }
    return 0;
}
