#pragma once
// Memory that may hold secrets (track data, PIN blocks in transit, keys,
// passwords): the one place that wipes it. Containers that carry such bytes
// take J_wiping_allocator, so every block they give back, whether on free,
// on growth or on shrinking, is overwritten first; the byte buffer, the
// byte parser, the dictionary and the I/O objects are built on it.
//
// The allocator wipes a block only when it goes back. Bytes a container
// merely stops using (clear, erase) stay in its block until then, so the
// helpers below also wipe those at once where a holder wants that.
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Overwrites n bytes at p; the compiler cannot leave it out.
void J_wipe(void *p, size_t n);

template <typename T>
struct J_wiping_allocator {
    using value_type = T;
    J_wiping_allocator() noexcept = default;
    template <typename U>
    J_wiping_allocator(const J_wiping_allocator<U> &) noexcept {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept {
        J_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const J_wiping_allocator<U> &) const noexcept {
        return true;
    }
};

// Bytes and text that are wiped when their storage goes back.
using J_bytes = std::vector<unsigned char, J_wiping_allocator<unsigned char>>;
using J_secret_string = std::basic_string<char, std::char_traits<char>, J_wiping_allocator<char>>;

// Wipes what c holds and empties it; its storage stays for reuse.
template <typename C>
void J_wipe_clear(C &c) {
    if (!c.empty())
        J_wipe(c.data(), c.size() * sizeof(c[0]));
    c.clear();
}

// Replaces what s holds with v (none: empty), wiping the old bytes first,
// so neither a reuse of the storage nor a move to a larger block leaves
// them behind.
inline void J_wipe_assign(std::string &s, const char *v) {
    J_wipe_clear(s);
    if (v)
        s = v;
}

// A plain container (one an interface takes or gives back, such as
// std::string or std::vector) that is wiped when the holder goes. Unlike
// J_bytes it does not cover growth: for values built once and read.
template <typename C>
struct J_wiped {
    C v;
    ~J_wiped() { J_wipe_clear(v); }
};

// Drops the first n bytes (all when n >= size) and wipes the place where
// the moved tail was.
inline void J_bytes_drop_front(J_bytes &v, size_t n) {
    if (n >= v.size()) {
        J_wipe_clear(v);
        return;
    }
    size_t rest = v.size() - n;
    std::memmove(v.data(), v.data() + n, rest);
    J_wipe(v.data() + rest, n);
    v.resize(rest);
}

inline void J_bytes_append(J_bytes &v, const void *data, size_t n) {
    if (!data || n == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    v.insert(v.end(), p, p + n);
}
