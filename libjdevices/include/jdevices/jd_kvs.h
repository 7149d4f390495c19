#ifndef JD_KVS_H
#define JD_KVS_H
/* Reading and copying the library's result dictionaries from C. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

const char *JD_kvs_get(const J_kvs_t *kvs, const char *key);
size_t JD_kvs_count(const J_kvs_t *kvs);
const char *JD_kvs_key_at(const J_kvs_t *kvs, size_t i);
const char *JD_kvs_value_at(const J_kvs_t *kvs, size_t i);
J_kvs_t *JD_kvs_copy(const J_kvs_t *kvs);
void JD_kvs_destroy(J_kvs_t *kvs);

#ifdef __cplusplus
}
#endif
#endif
