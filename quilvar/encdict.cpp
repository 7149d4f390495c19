#include "quilvar/encdict.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

namespace {

constexpr size_t kKeyLen = 16;
constexpr size_t kIvLen = 16;

// Case-insensitive ordering for names.
struct NoCaseLess {
    bool operator()(const std::string &a, const std::string &b) const {
        return J_str_icmp(a, b) < 0;
    }
};

// Ciphertext is not secret, but wiping it on release costs nothing and keeps
// freed heap pages free of anything derived from card data.
struct Sealed {
    J_bytes bytes;
};

// AES-128-CBC, looked up once: an implicit lookup on every use costs more
// than encrypting a short value.
const EVP_CIPHER *aes_128_cbc() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

// A cipher context set up once with the dictionary's key (its key schedule
// is kept, and wiped when the context is freed); each value then only sets
// its own IV.
struct CipherCtx {
    EVP_CIPHER_CTX *ctx = nullptr;
    CipherCtx() = default;
    CipherCtx(const CipherCtx &) = delete;
    CipherCtx &operator=(const CipherCtx &) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }

    // The context for this IV, keyed at the first use; none on failure.
    EVP_CIPHER_CTX *with_iv(const unsigned char *key, const unsigned char *iv, int enc) {
        if (!ctx) {
            const EVP_CIPHER *cipher = aes_128_cbc();
            EVP_CIPHER_CTX *c = cipher ? EVP_CIPHER_CTX_new() : nullptr;
            if (!c || EVP_CipherInit_ex(c, cipher, nullptr, key, iv, enc) != 1) {
                EVP_CIPHER_CTX_free(c);
                return nullptr;
            }
            ctx = c;
            return ctx;
        }
        return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1 ? ctx : nullptr;
    }
};

char *dup_secret(const unsigned char *data, size_t len) {
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, data, len);
    out[len] = '\0';
    return out;
}

}  // namespace

struct b_enc_dict {
    // Made at the first insert: most requests (a ping, a status) never put
    // anything here, and drawing a key costs more than the rest of such a
    // request's work.
    bool keyed = false;
    unsigned char key[kKeyLen];
    CipherCtx enc;          // made at the first insert
    mutable CipherCtx dec;  // made at the first read: a cache, not part of the value
    std::map<std::string, Sealed, NoCaseLess> entries;
    ~b_enc_dict() { J_wipe(key, sizeof key); }
};

struct b_enc_dict_iter {
    std::vector<std::string> names;
    size_t next = 0;
};

namespace {

bool seal(b_enc_dict *dict, const char *value, J_bytes *out) {
    if (!dict->keyed) {
        if (RAND_bytes(dict->key, sizeof dict->key) != 1)
            return false;
        dict->keyed = true;
    }
    unsigned char iv[kIvLen];
    if (RAND_bytes(iv, sizeof iv) != 1)
        return false;
    EVP_CIPHER_CTX *ctx = dict->enc.with_iv(dict->key, iv, 1);
    if (!ctx)
        return false;
    const size_t plain_len = std::strlen(value) + 1;  // the NUL goes in too
    out->assign(kIvLen + plain_len + 16, 0);
    std::memcpy(out->data(), iv, kIvLen);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx, out->data() + kIvLen, &n1,
                          reinterpret_cast<const unsigned char *>(value),
                          static_cast<int>(plain_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out->data() + kIvLen + n1, &n2) != 1) {
        J_wipe_clear(*out);
        return false;
    }
    out->resize(kIvLen + n1 + n2);
    return true;
}

char *unseal(const b_enc_dict *dict, const Sealed &sealed) {
    const auto &b = sealed.bytes;
    if (b.size() < kIvLen + 16)
        return nullptr;
    EVP_CIPHER_CTX *ctx = dict->dec.with_iv(dict->key, b.data(), 0);
    if (!ctx)
        return nullptr;
    J_bytes plain(b.size() - kIvLen, 0);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_DecryptUpdate(ctx, plain.data(), &n1, b.data() + kIvLen,
                                      static_cast<int>(b.size() - kIvLen)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
    char *out = nullptr;
    if (ok) {
        // The text was sealed with its NUL; stop at the first NUL in any case.
        size_t len = static_cast<size_t>(n1 + n2);
        const void *nul = std::memchr(plain.data(), '\0', len);
        if (nul)
            len = static_cast<const unsigned char *>(nul) - plain.data();
        out = dup_secret(plain.data(), len);
    }
    return out;
}

}  // namespace

b_enc_dict *b_enc_dict_create(void) {
    return new b_enc_dict();
}

void b_enc_dict_destroy(b_enc_dict *dict) {
    delete dict;
}

int b_enc_dict_insert(b_enc_dict *dict, const char *name, const char *value) {
    if (!dict || !name || !*name || !value || !*value)
        return 0;
    Sealed sealed;
    if (!seal(dict, value, &sealed.bytes)) {
        dict->entries.erase(name);
        return -1;
    }
    dict->entries[name].bytes.swap(sealed.bytes);
    return 1;
}

void b_enc_dict_remove(b_enc_dict *dict, const char *name) {
    if (!dict || !name || !*name)
        return;
    dict->entries.erase(name);
}

int b_enc_dict_get(const b_enc_dict *dict, const char *name, char **out) {
    if (out)
        *out = nullptr;
    if (!dict || !name || !*name)
        return 0;
    auto it = dict->entries.find(name);
    if (it == dict->entries.end())
        return 0;
    if (out)
        *out = unseal(dict, it->second);
    return 1;
}

char *b_enc_dict_get_direct(const b_enc_dict *dict, const char *name) {
    char *out = nullptr;
    b_enc_dict_get(dict, name, &out);
    return out;
}

void b_enc_dict_free_value(char *value) {
    if (!value)
        return;
    J_wipe(value, std::strlen(value));
    std::free(value);
}

size_t b_enc_dict_count(const b_enc_dict *dict) {
    return dict ? dict->entries.size() : 0;
}

int b_enc_dict_merge_dict(b_enc_dict **dict, J_kvs_t *plain) {
    if (!dict) {
        J_kvs_destroy(plain);
        return -1;
    }
    if (!*dict)
        *dict = b_enc_dict_create();
    int rc = *dict ? 0 : -1;
    if (*dict && plain) {
        for (const auto &[k, v] : plain->items) {
            if (b_enc_dict_insert(*dict, k.c_str(), v.c_str()) < 0)
                rc = -1;
        }
    }
    J_kvs_destroy(plain);
    return rc;
}

b_enc_dict *b_enc_dict_from_unenc(const J_kvs_t *plain) {
    b_enc_dict *dict = b_enc_dict_create();
    if (!dict || !plain)
        return dict;
    for (const auto &[k, v] : plain->items) {
        if (b_enc_dict_insert(dict, k.c_str(), v.c_str()) < 0) {
            b_enc_dict_destroy(dict);
            return nullptr;
        }
    }
    return dict;
}

J_kvs_t *b_enc_dict_to_unenc(const b_enc_dict *dict) {
    J_kvs_t *plain = J_kvs_create(1);
    if (!dict)
        return plain;
    for (const auto &[name, sealed] : dict->entries) {
        char *value = unseal(dict, sealed);
        if (value) {
            J_kvs_set(plain, name.c_str(), value);
            b_enc_dict_free_value(value);
        }
    }
    return plain;
}

size_t b_enc_dict_enumerate(const b_enc_dict *dict, b_enc_dict_iter **iter) {
    if (!iter)
        return 0;
    *iter = new b_enc_dict_iter;
    if (dict) {
        for (const auto &e : dict->entries) (*iter)->names.push_back(e.first);
    }
    return (*iter)->names.size();
}

int b_enc_dict_enumerate_next(const b_enc_dict *dict, b_enc_dict_iter *iter, const char **name,
                              char **value) {
    if (value)
        *value = nullptr;
    if (!dict || !iter)
        return 0;
    while (iter->next < iter->names.size()) {
        const std::string &n = iter->names[iter->next++];
        auto it = dict->entries.find(n);
        if (it == dict->entries.end())
            continue;  // removed since the snapshot
        if (name)
            *name = n.c_str();
        if (value)
            *value = unseal(dict, it->second);
        return 1;
    }
    return 0;
}

void b_enc_dict_enumerate_free(b_enc_dict_iter *iter) {
    delete iter;
}

const unsigned char *b_enc_dict_raw(const b_enc_dict *dict, const char *name, size_t *len) {
    if (len)
        *len = 0;
    if (!dict || !name)
        return nullptr;
    auto it = dict->entries.find(name);
    if (it == dict->entries.end())
        return nullptr;
    if (len)
        *len = it->second.bytes.size();
    return it->second.bytes.data();
}
