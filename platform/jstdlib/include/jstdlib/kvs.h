#pragma once
// String dictionary: string keys to string values, in insertion order, keys
// matched exactly or without regard to ASCII letter case. Setting a key that
// exists replaces its value in place. Values are wiped when replaced, removed
// or freed: result and request dictionaries carry card data.
//
// This is the dictionary that crosses the device library's C boundary (result
// dictionaries), so it has a C-shaped interface; C++ code may read the
// members directly, and changes them only through the calls below.
//
// Insert and lookup cost O(1) on average at any size (a hash index beside
// the insertion order): dictionaries filled from a peer's message may hold
// as many pairs as the peer cares to send, and a scan per insert would make
// that quadratic. Removing a key costs O(n).
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jstdlib/wipe.h"

struct J_kvs {
    using Item = std::pair<std::string, J_secret_string>;
    using Items = std::vector<Item, J_wiping_allocator<Item>>;
    J_kvs() = default;
    J_kvs(bool nocase_, Items items_) : nocase(nocase_), items(std::move(items_)) {}

    bool nocase = false;
    // Short values live inside the items themselves, so the items' storage
    // is wiped too when it goes back.
    Items items;
    // Key (folded to lower case when nocase) to its place in items. Rebuilt
    // on the next look when it no longer speaks of these items (nocase
    // switched, or items changed without the calls below).
    std::unordered_map<std::string, size_t> index;
    bool index_nocase = false;
    size_t index_items = 0;
};
typedef struct J_kvs J_kvs_t;

J_kvs_t *J_kvs_create(int nocase);
J_kvs_t *J_kvs_copy(const J_kvs_t *kvs);
void J_kvs_destroy(J_kvs_t *kvs);
// 0, or -1 without a key.
int J_kvs_set(J_kvs_t *kvs, const char *key, const char *value);
int J_kvs_setn(J_kvs_t *kvs, const char *key, const char *value, size_t value_len);
// The value, or NULL. Valid until the dictionary next changes: adding or
// removing any key may move every value. Passing it straight back to
// J_kvs_set / J_kvs_setn (to copy it to another key) is fine.
const char *J_kvs_get(const J_kvs_t *kvs, const char *key);
// 1 removed, 0 not there.
int J_kvs_remove(J_kvs_t *kvs, const char *key);
size_t J_kvs_count(const J_kvs_t *kvs);
const char *J_kvs_key_at(const J_kvs_t *kvs, size_t i);
const char *J_kvs_value_at(const J_kvs_t *kvs, size_t i);
// Copies every pair of src into dst (src's values win).
void J_kvs_merge(J_kvs_t *dst, const J_kvs_t *src);
void J_kvs_clear(J_kvs_t *kvs);
