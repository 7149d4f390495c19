// Signature model and the decoder of Ingenico signature point streams.
#include "sigcap/sigcap.h"

#include <memory>
#include <new>
#include <vector>

// Holds a signature as an ordered list of pen strokes and fills it from a terminal's byte stream.
// The stream reader creates the signature, opens a strip at the first point after a pen lift and
// appends relative moves to the newest strip, which is also where the sigcap-level add functions
// work. Normalising measures the bounding box, translates the drawing to the origin and rescales
// the points in place. Running out of memory while creating or adding is reported as null or 0
// instead of an exception, since the functions have a C interface.
struct linestrip {
    std::vector<vertex> v;
};

struct sigcap {
    uint32_t width = 0;
    uint32_t height = 0;
    // Strips are held by pointer, so a linestrip handed out by sigcap_linestrip stays put when
    // this vector grows.
    std::vector<std::unique_ptr<linestrip>> strips;
};

namespace {

// Coordinates wrap as unsigned 32-bit numbers instead of overflowing.
int32_t wrap_add(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, so the sum is made unsigned: 0x7FFFFFFF + 1 becomes the
    // most negative value.
    return int32_t(uint32_t(a) + uint32_t(b));
}

int32_t sign_extend9(int32_t v) {
    // Bit 8 is the sign: 0x0FF stays 255, 0x100 becomes -256 and 0x1FF becomes -1.
    v &= 0x1FF;
    return v & 0x100 ? v - 0x200 : v;
}

}  // namespace

linestrip *linestrip_create(int32_t x, int32_t y) {
    try {
        auto s = std::make_unique<linestrip>();
        s->v.reserve(8);
        s->v.push_back(vertex{x, y});
        return s.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void linestrip_destroy(linestrip *strip) {
    delete strip;
}

size_t linestrip_num_vertices(const linestrip *strip) {
    return strip->v.size();
}

const vertex *linestrip_vertex(const linestrip *strip, size_t index) {
    // Points into the vector, so adding a vertex to this strip can invalidate it.
    return index < strip->v.size() ? &strip->v[index] : nullptr;
}

int linestrip_add_vertex(linestrip *strip, int32_t x, int32_t y) {
    try {
        strip->v.push_back(vertex{x, y});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

int linestrip_add_relative_vertex(linestrip *strip, int32_t dx, int32_t dy) {
    if (strip->v.empty())
        return 0;
    // Copied out, so nothing refers into the vector when the append reallocates it.
    const vertex last = strip->v.back();
    return linestrip_add_vertex(strip, wrap_add(last.x, dx), wrap_add(last.y, dy));
}

size_t linestrip_visit_vertices(linestrip *strip, linestrip_vertex_fn function, void *data) {
    for (const vertex &v : strip->v) function(&v, data);
    return strip->v.size();
}

int linestrip_visit_lines(linestrip *strip, linestrip_line_fn function, void *data) {
    if (strip->v.size() < 2)
        return int(strip->v.size());
    int r = 0;
    // Three vertices give two calls. A callback result does not stop the walk.
    for (size_t i = 0; i + 1 < strip->v.size(); i++)
        r = function(&strip->v[i], &strip->v[i + 1], data);
    return r;
}

sigcap *sigcap_create(uint32_t width, uint32_t height) {
    try {
        auto s = std::make_unique<sigcap>();
        s->width = width;
        s->height = height;
        s->strips.reserve(2);
        return s.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void sigcap_destroy(sigcap *s) {
    delete s;
}

size_t sigcap_num_strips(const sigcap *s) {
    return s->strips.size();
}

linestrip *sigcap_linestrip(const sigcap *s, size_t index) {
    return index < s->strips.size() ? s->strips[index].get() : nullptr;
}

int sigcap_linestrip_begin(sigcap *s, int32_t x, int32_t y) {
    // The local pointer keeps ownership until push_back succeeds, so a failed append frees the new
    // strip.
    std::unique_ptr<linestrip> strip(linestrip_create(x, y));
    if (!strip)
        return 0;
    try {
        s->strips.push_back(std::move(strip));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

int sigcap_linestrip_add_vertex(sigcap *s, int32_t x, int32_t y) {
    if (s->strips.empty())
        return 0;
    return linestrip_add_vertex(s->strips.back().get(), x, y);
}

int sigcap_linestrip_add_relative_vertex(sigcap *s, int32_t dx, int32_t dy) {
    if (s->strips.empty())
        return 0;
    return linestrip_add_relative_vertex(s->strips.back().get(), dx, dy);
}

int sigcap_visit_linestrips(sigcap *s, linestrip_line_fn function, void *data) {
    for (auto &strip : s->strips) linestrip_visit_lines(strip.get(), function, data);
    return 1;
}

int sigcap_bounding_box(const sigcap *s, bounding_box *box) {
    // Starts inverted, minimum above maximum, so the first vertex sets all four limits.
    bounding_box b = BOUNDS_INFINITY;
    for (const auto &strip : s->strips) {
        for (const vertex &v : strip->v) {
            uint32_t x = uint32_t(v.x), y = uint32_t(v.y);
            if (x < b.min_x)
                b.min_x = x;
            if (x > b.max_x)
                b.max_x = x;
            if (y < b.min_y)
                b.min_y = y;
            if (y > b.max_y)
                b.max_y = y;
        }
    }
    // Any vertex leaves min <= max, so a box that is still inverted means there were no vertices.
    const bounding_box empty = BOUNDS_INFINITY;
    if (b.min_x == empty.min_x && b.max_x == empty.max_x && b.min_y == empty.min_y &&
        b.max_y == empty.max_y)
        return 0;
    *box = b;
    return 1;
}

void sigcap_translate(sigcap *s, int32_t tx, int32_t ty) {
    for (auto &strip : s->strips) {
        for (vertex &v : strip->v) {
            v.x = int32_t(uint32_t(v.x) - uint32_t(tx));
            v.y = int32_t(uint32_t(v.y) - uint32_t(ty));
        }
    }
}

int sigcap_normalize(sigcap *s, uint32_t width, uint32_t height) {
    bounding_box b;
    if (!sigcap_bounding_box(s, &b))
        return 0;
    sigcap_translate(s, int32_t(b.min_x), int32_t(b.min_y));
    // 64-bit: a box from 0 to 0xFFFFFFFF is 2^32 wide.
    uint64_t w = uint64_t(b.max_x) - b.min_x + 1;
    uint64_t h = uint64_t(b.max_y) - b.min_y + 1;
    // Integer division gives whole factors: a 300 x 200 drawing in 1024 x 768 gets 3 and 3, a 300
    // x 400 one gets 3 and 1 and so keeps its size.
    uint64_t sx = width / w, sy = height / h;
    uint64_t scale = sx < sy ? sx : sy;
    // A zero target size also takes this branch: it multiplies by 0 and keeps the divisions by
    // width and height below from dividing by zero.
    if (scale >= 1 || width == 0 || height == 0) {
        for (auto &strip : s->strips) {
            for (vertex &v : strip->v) {
                v.x = int32_t(uint32_t(v.x) * uint32_t(scale));
                v.y = int32_t(uint32_t(v.y) * uint32_t(scale));
            }
        }
        return 1;
    }
    // Larger than the target: shrink by the smallest whole divisor that fits
    // rather than multiply by 0, which would leave a single dot.
    uint64_t dx = (w + width - 1) / width, dy = (h + height - 1) / height;
    // The larger divisor fits both directions. For 2500 x 1000 in 1024 x 768 they are 3 and 2, so
    // 3 is used and x = 2499 becomes 833.
    uint64_t div = dx > dy ? dx : dy;
    for (auto &strip : s->strips) {
        for (vertex &v : strip->v) {
            v.x = int32_t(uint32_t(uint64_t(uint32_t(v.x)) / div));
            v.y = int32_t(uint32_t(uint64_t(uint32_t(v.y)) / div));
        }
    }
    return 1;
}

int ingenico_read_sigcap_from_bitstream(bitstream *bits, sigcap **out) {
    // Point records are three bytes from 0x20 to 0x5F carrying two 9-bit
    // values: the first point of a stroke is absolute (with bits 9 and 10
    // from the preceding pen-lift byte, Y turned over), the rest are
    // two's-complement moves. 0x60-0x6F lifts the pen, 0x70 is filler.
    std::unique_ptr<sigcap> sig(sigcap_create(2047, 2047));
    if (!sig)
        return 0;
    bool new_stroke = true;
    int32_t hx = 0, hy = 0;
    for (;;) {
        uint64_t v;
        // Running out of bytes between records is the normal end, and the one place where *out is
        // set.
        if (!bitstream_peek_word(bits, 8, &v)) {
            *out = sig.release();
            return 1;
        }
        if (v >= 0x20 && v <= 0x5F) {
            uint64_t a, b, c;
            // The peek consumed nothing, so the first read takes the same byte again. A record cut
            // short fails the whole stream, and the unique_ptr frees the strokes read so far.
            if (!bitstream_read_word(bits, 8, &a) || !bitstream_read_word(bits, 8, &b) ||
                !bitstream_read_word(bits, 8, &c))
                return 0;
            // The third byte supplies the low three bits of both values. Bytes 0x21 0x22 0x2B give
            // x = 1 * 8 + 1 = 9 and y = 2 * 8 + 3 = 19.
            int32_t x = (int32_t(a) - 0x20) * 8 + (((int32_t(c) - 0x20) >> 3) & 7);
            int32_t y = (int32_t(b) - 0x20) * 8 + (int32_t(c) & 7);
            int ok;
            if (new_stroke) {
                ok = sigcap_linestrip_begin(sig.get(), x | hx, 1023 - (y | hy));
                new_stroke = false;
            } else {
                // Y is negated because the absolute start point was subtracted from 1023; both
                // must run the same way.
                ok = sigcap_linestrip_add_relative_vertex(sig.get(), sign_extend9(x),
                                                          -sign_extend9(y));
            }
            if (!ok)
                return 0;
        } else if (v >= 0x60 && v <= 0x6F) {
            bitstream_skip(bits, 8);
            // Lands above the nine bits of a point, so OR acts as addition: 0x65 gives hx = 512
            // and hy = 512. With several lifts in a row the last one counts, and no empty strip is
            // made.
            hx = int32_t(v & 0x0C) << 7;
            hy = int32_t(v & 0x03) << 9;
            new_stroke = true;
        } else if (v == 0x70) {
            bitstream_skip(bits, 8);
        } else {
            bitstream_skip(bits, 8);
            return 0;
        }
    }
}
