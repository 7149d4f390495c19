// Bilevel bitmap with line drawing.
#include "sigcap/bitmap.h"

#include <cstdlib>

struct bitmap {
    uint32_t width;
    uint32_t height;
    bitarray *bits;
};

bitmap *bitmap_new(uint32_t width, uint32_t height) {
    // The product of two 32-bit sizes fits in 64 bits, whereas 65536 * 65536 would wrap to 0 in
    // 32.
    uint64_t n = uint64_t(width) * height;
    // Leaves room for the + 7 with which bitarray_replicate rounds up to bytes. This matters where
    // size_t has 32 bits.
    if (n > SIZE_MAX - 7)
        return nullptr;
    bitmap *b = static_cast<bitmap *>(std::malloc(sizeof(bitmap)));
    if (!b)
        return nullptr;
    b->width = width;
    b->height = height;
    b->bits = bitarray_replicate(size_t(n), 0);
    if (!b->bits) {
        std::free(b);
        return nullptr;
    }
    return b;
}

void bitmap_destroy(bitmap *b) {
    if (!b)
        return;
    bitarray_destroy(b->bits);
    std::free(b);
}

// The width and height are lost with the bitmap, so read them first if the bytes are still to be
// interpreted.
bytestring *bitmap_unpack(bitmap *b) {
    bytestring *s = bitarray_unpack(b->bits);
    std::free(b);
    return s;
}

uint32_t bitmap_width(const bitmap *b) {
    return b->width;
}

uint32_t bitmap_height(const bitmap *b) {
    return b->height;
}

int bitmap_contains(const bitmap *b, uint32_t x, uint32_t y) {
    return x < b->width && y < b->height;
}

// An x at or past width lands in a later row or past the end, hence the check in bitmap_put_pixel.
void bitmap_unsafe_put_pixel(bitmap *b, uint32_t x, uint32_t y, int value) {
    bitarray_unsafe_set(b->bits, size_t(x) + size_t(y) * b->width, value);
}

int bitmap_unsafe_get_pixel(const bitmap *b, uint32_t x, uint32_t y) {
    return bitarray_unsafe_get(b->bits, size_t(x) + size_t(y) * b->width);
}

int bitmap_put_pixel(bitmap *b, uint32_t x, uint32_t y, int value) {
    if (!bitmap_contains(b, x, y))
        return 0;
    bitmap_unsafe_put_pixel(b, x, y, value);
    return 1;
}

int bitmap_get_pixel(const bitmap *b, uint32_t x, uint32_t y, int *value) {
    if (!bitmap_contains(b, x, y))
        return 0;
    *value = bitmap_unsafe_get_pixel(b, x, y);
    return 1;
}

void bitmap_unsafe_draw_line(bitmap *b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    int64_t dx = x1 > x0 ? int64_t(x1) - x0 : int64_t(x0) - x1;
    int64_t dy = y1 > y0 ? int64_t(y1) - y0 : int64_t(y0) - y1;
    // e holds the balance between the two axes. From (0,0) to (3,1), dx = 3, dy = 1 and e = 2: the
    // first step moves x only, the second moves x and y, the third x only, setting (0,0), (1,0),
    // (2,1) and (3,1).
    int64_t e = dx - dy;
    // Adding uint32_t(-1) wraps around and so steps back by one.
    uint32_t sx = x0 < x1 ? 1u : uint32_t(-1);
    uint32_t sy = y0 < y1 ? 1u : uint32_t(-1);
    uint32_t x = x0, y = y0;
    for (;;) {
        bitmap_unsafe_put_pixel(b, x, y, 1);
        if (x == x1 && y == y1)
            break;
        // Both tests must use the same e2, taken before e changes, so that one pass can step
        // diagonally.
        int64_t e2 = 2 * e;
        if (e2 > -dy) {
            e -= dy;
            x += sx;
        }
        if (e2 < dx) {
            e += dx;
            y += sy;
        }
    }
}

int bitmap_draw_line(bitmap *b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t pen) {
    int64_t adx = x1 > x0 ? int64_t(x1) - x0 : int64_t(x0) - x1;
    int64_t ady = y1 > y0 ? int64_t(y1) - y0 : int64_t(y0) - y1;
    // An exact diagonal counts as vertical, so its copies move right.
    bool horizontal = ady < adx;
    for (uint32_t i = 0; i < pen; i++) {
        uint32_t ax = x0, ay = y0, bx = x1, by = y1;
        if (horizontal) {
            ay += i;
            by += i;
        } else {
            ax += i;
            bx += i;
        }
        // Both ends are tested before drawing because the unsafe line has no checks; with the ends
        // inside, the pixels between are inside too.
        if (!bitmap_contains(b, ax, ay) || !bitmap_contains(b, bx, by))
            return i > 0;
        bitmap_unsafe_draw_line(b, ax, ay, bx, by);
    }
    return 1;
}
