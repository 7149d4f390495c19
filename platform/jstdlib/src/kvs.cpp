// String dictionary. Lookups are a linear scan: dictionaries hold tens of
// keys (a POS request about a hundred), where a scan of short keys costs
// less than hashing a folded copy of the key, and the pairs are public
// members that C++ callers may edit directly, which any side index would
// silently miss.
#include "jstdlib/kvs.h"

#include <cstring>

#include "jstdlib/text.h"

namespace {

bool same_key(const J_kvs_t *kvs, const std::string &have, const char *key, size_t key_len) {
    if (have.size() != key_len)
        return false;
    if (kvs->nocase)
        return J_str_ieq(have, std::string_view(key, key_len));
    return std::memcmp(have.data(), key, key_len) == 0;
}

long find(const J_kvs_t *kvs, const char *key) {
    size_t key_len = std::strlen(key);
    for (size_t i = 0; i < kvs->items.size(); i++)
        if (same_key(kvs, kvs->items[i].first, key, key_len))
            return long(i);
    return -1;
}

}  // namespace

J_kvs_t *J_kvs_create(int nocase) {
    J_kvs_t *kvs = new J_kvs();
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
    J_kvs_clear(kvs);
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
        // Wipe before assigning: a shorter value would leave the old one's
        // tail in the block.
        J_secret_string &old = kvs->items[size_t(at)].second;
        J_wipe_clear(old);
        old.assign(fresh);
    } else {
        kvs->items.emplace_back(std::string(key), fresh);
    }
    J_wipe_clear(fresh);  // a short value is on the stack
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
}
