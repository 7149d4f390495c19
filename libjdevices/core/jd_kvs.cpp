// C accessors of the result dictionaries handed to done callbacks.
#include "jdevices/jd_kvs.h"

#include "core/jd_internal.h"
#include "jstdlib/kvs.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

// Wraps the key-value store so that C callers may pass a null store, a null key or an index past
// the end and get null or 0 back, and turns key package text into such a store.
extern "C" const char *JD_kvs_get(const J_kvs_t *kvs, const char *key) {
    return kvs && key ? J_kvs_get(kvs, key) : nullptr;
}

extern "C" size_t JD_kvs_count(const J_kvs_t *kvs) {
    return kvs ? J_kvs_count(kvs) : 0;
}

extern "C" const char *JD_kvs_key_at(const J_kvs_t *kvs, size_t i) {
    return kvs && i < J_kvs_count(kvs) ? J_kvs_key_at(kvs, i) : nullptr;
}

extern "C" const char *JD_kvs_value_at(const J_kvs_t *kvs, size_t i) {
    return kvs && i < J_kvs_count(kvs) ? J_kvs_value_at(kvs, i) : nullptr;
}

extern "C" J_kvs_t *JD_kvs_copy(const J_kvs_t *kvs) {
    return kvs ? J_kvs_copy(kvs) : nullptr;
}

extern "C" void JD_kvs_destroy(J_kvs_t *kvs) {
    if (kvs)
        J_kvs_destroy(kvs);
}

J_kvs_t *JD_parse_key_package(const char *text) {
    J_kvs_t *kvs = J_kvs_create(1);
    for (std::string &pair : J_str_split(text ? text : "", '|')) {
        std::vector<std::string> kv = J_str_split(pair, ':');
        // Pairs without exactly two parts are dropped: "a:1|b|c:3" gives a=1 and c=3.
        if (kv.size() == 2)
            J_kvs_set(kvs, kv[0].c_str(), kv[1].c_str());
        // Stands outside the size test so that the pieces of dropped pairs are wiped too.
        for (std::string &s : kv) J_wipe_clear(s);
        J_wipe_clear(pair);
    }
    return kvs;
}
