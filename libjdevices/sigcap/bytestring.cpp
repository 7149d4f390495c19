// Byte string: a malloc'd buffer with a length in use. The buffer is plain
// malloc memory because callers take it over (unpack) or hand one in (pack).
#include "sigcap/bytestring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// buf is owned and holds cap bytes, of which the first len are in use. len must not exceed cap;
// bytes from len on have no defined content.
struct bytestring {
    unsigned char *buf;
    size_t len;
    size_t cap;
};

namespace {

const size_t k_min_capacity = 16;

// Doubles from 16 until n fits: 10 gives 16, 17 gives 32, 100 gives 128. Growing in such jumps
// keeps repeated small appends from reallocating each time.
size_t grown_capacity(size_t n) {
    size_t cap = k_min_capacity;
    while (cap < n) {
        // Another doubling would wrap to 0 and the loop would not end, so the exact size is used
        // instead.
        if (cap > (SIZE_MAX >> 1))
            return n;
        cap <<= 1;
    }
    return cap;
}

// Takes buf over only when it returns non-null; otherwise the buffer is still the caller's to
// free.
bytestring *wrap(unsigned char *buf, size_t len, size_t cap) {
    bytestring *s = static_cast<bytestring *>(std::malloc(sizeof(bytestring)));
    if (!s)
        return nullptr;
    s->buf = buf;
    s->len = len;
    s->cap = cap;
    return s;
}

bytestring *copy_of(const unsigned char *data, size_t n) {
    size_t cap = grown_capacity(n);
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(cap));
    if (!buf)
        return nullptr;
    // data may be null when n is 0, as in bytestring_empty, and memcpy must not be given a null
    // pointer.
    if (n)
        std::memcpy(buf, data, n);
    bytestring *s = wrap(buf, n, cap);
    if (!s)
        std::free(buf);
    return s;
}

}  // namespace

bytestring *bytestring_create(unsigned char *buffer, size_t length, size_t capacity) {
    // A capacity below the length would cut off bytes that are in use.
    if (capacity < length)
        capacity = length;
    if (!buffer || capacity != length) {
        unsigned char *resized =
            static_cast<unsigned char *>(std::realloc(buffer, capacity ? capacity : 1));
        if (!resized)
            return nullptr;
        buffer = resized;
    }
    bytestring *s = wrap(buffer, length, capacity);
    return s;
}

// Adopts the buffer without copying, so it must come from malloc: growth passes it to realloc and
// destruction to free. There is no spare room, so the next append of a byte or more reallocates.
bytestring *bytestring_pack(unsigned char *buffer, size_t length) {
    return wrap(buffer, length, length);
}

bytestring *bytestring_empty(void) {
    return copy_of(nullptr, 0);
}

bytestring *bytestring_from_bytes(const void *data, size_t n) {
    return copy_of(static_cast<const unsigned char *>(data), n);
}

bytestring *bytestring_replicate(size_t n, unsigned char byte) {
    size_t cap = grown_capacity(n);
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(cap));
    if (!buf)
        return nullptr;
    std::memset(buf, byte, n);
    bytestring *s = wrap(buf, n, cap);
    if (!s)
        std::free(buf);
    return s;
}

bytestring *bytestring_clone(const bytestring *s) {
    return copy_of(s->buf, s->len);
}

// A count past the end is cut to the length: taking 8 of 5 bytes copies all 5.
bytestring *bytestring_take(const bytestring *s, size_t n) {
    return copy_of(s->buf, n < s->len ? n : s->len);
}

bytestring *bytestring_drop(const bytestring *s, size_t n) {
    // Returning early here also keeps s->len - n from wrapping below.
    if (n >= s->len)
        return copy_of(nullptr, 0);
    return copy_of(s->buf + n, s->len - n);
}

// Both parts are separate copies and s is unchanged. Splitting 5 bytes at 2 gives 2 and 3;
// splitting at 9 gives 5 and 0.
int bytestring_split_at(const bytestring *s, size_t n, bytestring **first, bytestring **rest) {
    *first = bytestring_take(s, n);
    *rest = bytestring_drop(s, n);
    return 1;
}

void bytestring_destroy(bytestring *s) {
    if (!s)
        return;
    std::free(s->buf);
    std::free(s);
}

size_t bytestring_length(const bytestring *s) {
    return s->len;
}

int bytestring_is_empty(const bytestring *s) {
    return s->len == 0;
}

size_t bytestring_capacity(const bytestring *s) {
    return s->cap;
}

// The buffer is lent, not given. Growing, truncating or destroying the string can move or free it,
// so fetch the pointer again afterwards.
void bytestring_contents(const bytestring *s, unsigned char **buffer, size_t *length) {
    *buffer = s->buf;
    *length = s->len;
}

// Only the wrapper is freed; s must not be used again, and the caller frees the buffer.
void bytestring_unpack(bytestring *s, unsigned char **buffer, size_t *length) {
    *buffer = s->buf;
    *length = s->len;
    std::free(s);
}

// Returns 0 both when the room was already there and when realloc failed. Callers therefore
// compare with cap first and call only when growth is needed, so that 0 means failure.
int bytestring_ensure_capacity(bytestring *s, size_t n) {
    if (s->cap >= n)
        return 0;
    size_t cap = grown_capacity(n);
    // The result goes to a local first, because a failed realloc leaves the old block valid and s
    // must keep pointing to it.
    unsigned char *buf = static_cast<unsigned char *>(std::realloc(s->buf, cap));
    if (!buf)
        return 0;
    s->buf = buf;
    s->cap = cap;
    return 1;
}

int bytestring_append_bytes(bytestring *s, const void *data, size_t n) {
    // Keeps s->len + n from wrapping, which would make the capacity test pass for a huge n.
    if (n > SIZE_MAX - s->len)
        return 0;
    if (s->len + n > s->cap && !bytestring_ensure_capacity(s, s->len + n))
        return 0;
    if (n)
        std::memmove(s->buf + s->len, data, n);
    s->len += n;
    return 1;
}

int bytestring_append(bytestring *s, const bytestring *other) {
    return bytestring_append_bytes(s, other->buf, other->len);
}

// other is destroyed even when the append fails, so the caller must not touch it after either
// result.
int bytestring_merge(bytestring *s, bytestring *other) {
    int ok = bytestring_append(s, other);
    bytestring_destroy(other);
    return ok;
}

int bytestring_snoc(bytestring *s, unsigned char byte) {
    return bytestring_append_bytes(s, &byte, 1);
}

int bytestring_cons(bytestring *s, unsigned char byte) {
    if (s->len + 1 > s->cap && !bytestring_ensure_capacity(s, s->len + 1))
        return 0;
    // The source and target overlap, which memmove allows and memcpy does not. Each call shifts
    // the whole content, so prepending costs more as the string grows.
    std::memmove(s->buf + 1, s->buf, s->len);
    s->buf[0] = byte;
    s->len++;
    return 1;
}

int bytestring_get(const bytestring *s, size_t i, unsigned char *byte) {
    if (i >= s->len)
        return 0;
    *byte = s->buf[i];
    return 1;
}

int bytestring_set(bytestring *s, size_t i, unsigned char byte) {
    if (i >= s->len)
        return 0;
    s->buf[i] = byte;
    return 1;
}

int bytestring_head(const bytestring *s, unsigned char *byte) {
    return bytestring_get(s, 0, byte);
}

int bytestring_tail(const bytestring *s, unsigned char *byte) {
    if (s->len == 0)
        return 0;
    *byte = s->buf[s->len - 1];
    return 1;
}

unsigned char bytestring_unsafe_get(const bytestring *s, size_t i) {
    return s->buf[i];
}

void bytestring_unsafe_set(bytestring *s, size_t i, unsigned char byte) {
    s->buf[i] = byte;
}

unsigned char bytestring_unsafe_head(const bytestring *s) {
    return s->buf[0];
}

// On an empty string the index would wrap to SIZE_MAX, so the caller must know that there is a
// byte.
unsigned char bytestring_unsafe_tail(const bytestring *s) {
    return s->buf[s->len - 1];
}

// Only shortens: n equal to or above the length changes nothing and returns 0.
int bytestring_truncate(bytestring *s, size_t n) {
    if (n >= s->len)
        return 0;
    // Shrinks to n itself, not to a power of two, but not below 16. Cutting to 100 with capacity
    // 256 leaves 100.
    size_t cap = n > k_min_capacity ? n : k_min_capacity;
    if (cap < s->cap) {
        unsigned char *buf = static_cast<unsigned char *>(std::realloc(s->buf, cap));
        // A failed shrink is harmless, as the larger buffer stays in place and the cut still
        // succeeds.
        if (buf) {
            s->buf = buf;
            s->cap = cap;
        }
    }
    s->len = n;
    return 1;
}

int bytestring_append_file(FILE *file, bytestring *s) {
    unsigned char piece[4096];
    for (;;) {
        size_t got = std::fread(piece, 1, sizeof piece, file);
        if (!bytestring_append_bytes(s, piece, got))
            return 0;
        // A short read means end of file or an error, and feof tells which. A file of exactly 4096
        // bytes needs a second read, which gets 0 bytes. After an error, the pieces already
        // appended stay in s.
        if (got < sizeof piece)
            return std::feof(file) ? 1 : 0;
    }
}

int bytestring_from_file(FILE *file, bytestring **s) {
    // Collected in a local string, so the caller's pointer is set only after the whole file was
    // read.
    bytestring *read = bytestring_empty();
    if (!read)
        return 0;
    if (!bytestring_append_file(file, read)) {
        bytestring_destroy(read);
        return 0;
    }
    *s = read;
    return 1;
}

int bytestring_from_path(const char *path, bytestring **s) {
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return 0;
    int ok = bytestring_from_file(f, s);
    std::fclose(f);
    return ok;
}

int bytestring_write_file(FILE *file, const bytestring *s) {
    // An empty string counts as written, since 0 equals 0.
    return std::fwrite(s->buf, 1, s->len, file) == s->len;
}

int bytestring_write_path(const char *path, const bytestring *s) {
    // Opening with "wb" empties an existing file at once, so a later failure does not bring its
    // old content back.
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return 0;
    int ok = bytestring_write_file(f, s);
    // A failed close can lose buffered bytes, so it counts as a failed write.
    if (std::fclose(f) != 0)
        ok = 0;
    return ok;
}

int bytestring_dump_file(FILE *file, const bytestring *s) {
    // Each row shows 16 bytes in hex and then as text. For 20 bytes the second row starts with
    // 0000010 and has 4 values; three spaces stand in for each of the 12 absent ones, so the text
    // column stays aligned.
    for (size_t off = 0; off < s->len; off += 16) {
        if (std::fprintf(file, "%07zx: ", off) < 0)
            return 1;
        for (size_t i = 0; i < 16; i++) {
            int r = off + i < s->len ? std::fprintf(file, "%02x ", s->buf[off + i])
                                     : std::fputs("   ", file);
            if (r < 0)
                return 1;
        }
        if (std::fputc(' ', file) == EOF)
            return 1;
        for (size_t i = 0; i < 16 && off + i < s->len; i++) {
            unsigned char c = s->buf[off + i];
            // Bytes outside printable ASCII become dots, so control codes cannot break the row.
            if (std::fputc(c >= 0x20 && c < 0x7f ? c : '.', file) == EOF)
                return 1;
        }
        if (std::fputc('\n', file) == EOF)
            return 1;
    }
    return 1;
}
