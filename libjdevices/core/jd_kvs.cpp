// C accessors of the result dictionaries handed to done callbacks.
#include "jd_kvs.h"

#include "jstdlib/kvs.h"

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
