#pragma once
// Bitmaps for codec tests and benchmarks: byte-aligned or packed rows, 1 black.
#include <cstdint>
#include <random>
#include <vector>

namespace sigcap_test {

using Bytes = std::vector<unsigned char>;

inline size_t row_bits(uint32_t width, bool aligned) {
    return aligned ? (size_t(width) + 7) & ~size_t(7) : width;
}

inline size_t image_bytes(uint32_t width, uint32_t height, bool aligned) {
    return (row_bits(width, aligned) * height + 7) / 8;
}

inline void set_pixel(Bytes &img, size_t bit) {
    img[bit >> 3] |= static_cast<unsigned char>(0x80 >> (bit & 7));
}

inline bool pixel(const Bytes &img, size_t bit) {
    return (img[bit >> 3] >> (7 - (bit & 7))) & 1;
}

// Rows of random runs; `max_run` sets how long they get. Every third row is
// a lightly edited copy of the one above, so vertical and pass modes get as
// much use as horizontal mode.
inline Bytes random_bitmap(std::mt19937 &rng, uint32_t width, uint32_t height, bool aligned,
                           uint32_t max_run) {
    Bytes img(image_bytes(width, height, aligned), 0);
    size_t stride = row_bits(width, aligned);
    std::vector<bool> prev(width, false), row(width);
    std::uniform_int_distribution<uint32_t> run(1, max_run);
    for (uint32_t y = 0; y < height; y++) {
        if (y % 3 == 2) {
            row = prev;
            for (int k = 0; k < 4; k++) {
                uint32_t x = rng() % width;
                uint32_t n = 1 + rng() % 3;
                for (uint32_t i = x; i < width && i < x + n; i++) row[i] = !row[i];
            }
        } else {
            bool black = rng() & 1;
            for (uint32_t x = 0; x < width;) {
                uint32_t n = run(rng);
                for (uint32_t i = 0; i < n && x < width; i++, x++) row[x] = black;
                black = !black;
            }
        }
        for (uint32_t x = 0; x < width; x++)
            if (row[x])
                set_pixel(img, stride * y + x);
        prev = row;
    }
    return img;
}

// Pairs of rows: a white row, then white r, black 2600 - r and white for the
// rest, for r from 0 to 2600 in steps of `step`. Below a white row every run
// is coded in horizontal mode, so this uses every run code of both colours
// (terminating, make-up and extended make-up) when step is 1.
inline Bytes every_run_bitmap(uint32_t step, uint32_t *width, uint32_t *height) {
    const uint32_t w = 5216;  // 2600 + 2600 and room for a white tail
    std::vector<uint32_t> rs;
    for (uint32_t r = 0; r <= 2600; r += step) rs.push_back(r);
    *width = w;
    *height = uint32_t(rs.size() * 2);
    Bytes img(image_bytes(w, *height, true), 0);
    for (size_t i = 0; i < rs.size(); i++) {
        size_t base = (2 * i + 1) * size_t(w);
        for (uint32_t x = rs[i]; x < 2600; x++) set_pixel(img, base + x);
        // And a long black run after a long white one in the other order.
        for (uint32_t x = 2600 + rs[i] + 8; x < w - 4; x++) set_pixel(img, base + x);
    }
    return img;
}

}  // namespace sigcap_test
