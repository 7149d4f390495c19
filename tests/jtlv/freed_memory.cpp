#include "freed_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Plain storage: nothing here may allocate, since delete itself calls it.
char g_needle[256];
size_t g_needle_len = 0;
int g_hits = 0;

void check(void *p, size_t n) {
    if (!p || g_needle_len == 0 || n < g_needle_len)
        return;
    const char *b = static_cast<const char *>(p);
    for (size_t i = 0; i + g_needle_len <= n; i++) {
        if (b[i] == g_needle[0] && std::memcmp(b + i, g_needle, g_needle_len) == 0) {
            g_hits++;
            return;
        }
    }
}

// Each block starts cleared, over all of its usable size: malloc hands out
// recycled memory, and bytes that an earlier owner left there (the test's own
// strings, freed unwiped before the check was armed) would otherwise count
// against whoever frees the block next. A hit then means the secret was
// written into this block during its own life.
void *take(size_t n) {
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, malloc_usable_size(p));
    return p;
}

void give(void *p) {
    if (!p)
        return;
    check(p, malloc_usable_size(p));
    std::free(p);
}

}  // namespace

namespace freed_memory {

void watch(const std::string &needle) {
    g_needle_len = 0;
    g_hits = 0;
    if (needle.size() >= sizeof g_needle)
        return;
    std::memcpy(g_needle, needle.data(), needle.size());
    g_needle_len = needle.size();
}

int hits() {
    return g_hits;
}

}  // namespace freed_memory

void *operator new(size_t n) {
    return take(n);
}
void *operator new[](size_t n) {
    return take(n);
}
void operator delete(void *p) noexcept {
    give(p);
}
void operator delete[](void *p) noexcept {
    give(p);
}
void operator delete(void *p, size_t) noexcept {
    give(p);
}
void operator delete[](void *p, size_t) noexcept {
    give(p);
}
