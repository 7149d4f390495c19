// String dictionary: the items in insertion order, and (past a few items) a
// hash index from the (folded) key to its item. Keys are not secret; values
// are, and live only in the items.
#include "jstdlib/kvs.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::string index_key(const J_kvs_t *kvs, const char *key, size_t key_len) {
    std::string k(key, key_len);
    if (kvs->nocase)
        for (char &c : k)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
    return k;
}

bool index_is_current(const J_kvs_t *kvs, size_t items) {
    return kvs->index_nocase == kvs->nocase && kvs->index_items == items &&
           kvs->index.size() <= items;
}

// The index is a cache of the items: const lookups may rebuild it.
void ensure_index(const J_kvs_t *ckvs) {
    J_kvs_t *kvs = const_cast<J_kvs_t *>(ckvs);
    if (index_is_current(kvs, kvs->items.size()))
        return;
    kvs->index.clear();
    kvs->index.reserve(kvs->items.size());
    for (size_t i = 0; i < kvs->items.size(); i++) {
        const std::string &k = kvs->items[i].first;
        kvs->index.emplace(index_key(kvs, k.data(), k.size()), i);  // the first one wins
    }
    kvs->index_nocase = kvs->nocase;
    kvs->index_items = kvs->items.size();
}

// Up to this many items a lookup compares keys in order: a request's or a
// reply's dictionary of a few keys would spend more building its index (a
// string and a node per key) than it ever saves. Past it, the index is
// built once and kept up from then on.
constexpr size_t kScanItems = 16;

// Room the first pair makes: a request's or a reply's dictionary of a few
// keys would otherwise grow its storage 1, 2, 4, each step an allocation and
// a wipe of the block it leaves.
constexpr size_t kFirstItems = 4;

bool same_key(const J_kvs_t *kvs, const std::string &have, const char *key, size_t key_len) {
    if (have.size() != key_len)
        return false;
    if (!kvs->nocase)
        return std::memcmp(have.data(), key, key_len) == 0;
    for (size_t i = 0; i < key_len; i++) {
        char a = have[i], b = key[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

long find(const J_kvs_t *kvs, const char *key) {
    size_t key_len = std::strlen(key);
    if (kvs->items.size() <= kScanItems) {
        for (size_t i = 0; i < kvs->items.size(); i++)  // the first one wins
            if (same_key(kvs, kvs->items[i].first, key, key_len))
                return long(i);
        return -1;
    }
    ensure_index(kvs);
    auto it = kvs->index.find(index_key(kvs, key, key_len));
    return it == kvs->index.end() ? -1 : long(it->second);
}

}  // namespace

namespace {

// Dictionaries come and go by the handful with every request. Those of a
// few pairs are kept for reuse, cleared (every value wiped) with their item
// storage, instead of going back to the heap: with many connections at work
// the heap's small-block caches run dry, and each allocation costs several
// times what it does with one. Per thread, as dictionaries are made on any.
// Not under AddressSanitizer, which must see a dictionary used once gone.
#if defined(__SANITIZE_ADDRESS__)
#define J_KVS_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define J_KVS_NO_POOL 1
#endif
#endif
#ifdef J_KVS_NO_POOL
constexpr size_t kPoolMax = 0;
#else
constexpr size_t kPoolMax = 64;
#endif
// Larger item storage goes back: an idle service holds no block sized by
// the largest dictionary it ever filled.
constexpr size_t kPoolItems = kScanItems;

// The library is linked, not loaded later: its few bytes of thread storage
// are reached directly rather than through a call on every look.
#define J_KVS_TLS __attribute__((tls_model("initial-exec")))

// Set as the thread's pool goes: dictionaries freed after that (by static
// objects at exit) go straight back to the heap.
J_KVS_TLS thread_local bool pool_gone = false;

struct Pool {
    std::vector<J_kvs_t *> kept;
    ~Pool() {
        pool_gone = true;
        for (J_kvs_t *kvs : kept) delete kvs;
    }
};
J_KVS_TLS thread_local Pool pool;

}  // namespace

J_kvs_t *J_kvs_create(int nocase) {
    J_kvs_t *kvs;
    if (kPoolMax && !pool_gone && !pool.kept.empty()) {
        kvs = pool.kept.back();
        pool.kept.pop_back();
    } else {
        kvs = new J_kvs();
    }
    kvs->nocase = nocase != 0;
    return kvs;
}

J_kvs_t *J_kvs_copy(const J_kvs_t *kvs) {
    if (!kvs)
        return nullptr;
    return new J_kvs(*kvs);
}

void J_kvs_destroy(J_kvs_t *kvs) {
    if (!kvs)
        return;
    // At most kScanItems items never had an index: nothing but the items to
    // keep.
    if (kPoolMax && !pool_gone && pool.kept.size() < kPoolMax &&
        kvs->items.capacity() <= kPoolItems && kvs->index.empty()) {
        J_kvs_clear(kvs);
        kvs->index_nocase = false;
        pool.kept.push_back(kvs);
        return;
    }
    // Nothing to wipe one by one: a long value goes back in a block of its
    // own and a short one inside the items' block, both through the wiping
    // allocator.
    delete kvs;
}

int J_kvs_setn(J_kvs_t *kvs, const char *key, const char *value, size_t value_len) {
    if (!kvs || !key)
        return -1;
    if (!value)
        value_len = 0;
    // The value is copied before anything in the dictionary moves or is
    // wiped: callers copy one key's value to another (or to itself) straight
    // from J_kvs_get, and a growth or the wipe below would pull it away.
    J_secret_string fresh(value ? value : "", value_len);
    long at = find(kvs, key);
    if (at >= 0) {
        // Swapped in, not copied (a value may be tens of MiB); the old one is
        // wiped first, as it goes back with fresh.
        J_secret_string &old = kvs->items[size_t(at)].second;
        J_wipe_clear(old);
        old.swap(fresh);
    } else {
        if (kvs->items.capacity() == 0)
            kvs->items.reserve(kFirstItems);
        kvs->items.emplace_back(std::string(key), std::move(fresh));
        // Past kScanItems, an index that spoke of every item before this one
        // is kept up; any other is left for the next look to rebuild.
        if (kvs->items.size() > kScanItems && index_is_current(kvs, kvs->items.size() - 1)) {
            kvs->index.emplace(index_key(kvs, key, std::strlen(key)), kvs->items.size() - 1);
            kvs->index_items = kvs->items.size();
        }
    }
    // A short value stays in fresh's own bytes (on the stack) even once moved
    // or swapped out.
    J_wipe(fresh.data(), fresh.capacity());
    fresh.clear();
    return 0;
}

int J_kvs_set(J_kvs_t *kvs, const char *key, const char *value) {
    return J_kvs_setn(kvs, key, value, value ? std::strlen(value) : 0);
}

const char *J_kvs_get(const J_kvs_t *kvs, const char *key) {
    if (!kvs || !key)
        return nullptr;
    long at = find(kvs, key);
    return at < 0 ? nullptr : kvs->items[size_t(at)].second.c_str();
}

int J_kvs_remove(J_kvs_t *kvs, const char *key) {
    if (!kvs || !key)
        return 0;
    long at = find(kvs, key);
    if (at < 0)
        return 0;
    // Not vector::erase: moving a short (in-place) string leaves its bytes
    // behind in the moved-from object, so values are copied down over wiped
    // ones and the last slot is wiped before it goes.
    auto &items = kvs->items;
    for (size_t i = size_t(at); i + 1 < items.size(); i++) {
        J_wipe_clear(items[i].second);
        items[i].second = items[i + 1].second;
        items[i].first = std::move(items[i + 1].first);
    }
    J_wipe_clear(items.back().second);
    items.pop_back();
    kvs->index_items = SIZE_MAX;  // places moved: rebuilt on the next look
    return 1;
}

size_t J_kvs_count(const J_kvs_t *kvs) {
    return kvs ? kvs->items.size() : 0;
}

const char *J_kvs_key_at(const J_kvs_t *kvs, size_t i) {
    return kvs && i < kvs->items.size() ? kvs->items[i].first.c_str() : nullptr;
}

const char *J_kvs_value_at(const J_kvs_t *kvs, size_t i) {
    return kvs && i < kvs->items.size() ? kvs->items[i].second.c_str() : nullptr;
}

void J_kvs_merge(J_kvs_t *dst, const J_kvs_t *src) {
    if (!dst || !src || dst == src)
        return;
    for (const auto &kv : src->items)
        J_kvs_setn(dst, kv.first.c_str(), kv.second.data(), kv.second.size());
}

void J_kvs_clear(J_kvs_t *kvs) {
    if (!kvs)
        return;
    for (auto &kv : kvs->items) J_wipe_clear(kv.second);
    kvs->items.clear();
    kvs->index.clear();
    kvs->index_items = 0;
}
