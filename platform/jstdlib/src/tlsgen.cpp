// RSA key and self-signed certificate generation; see tlsgen.h.
#include "jstdlib/tlsgen.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "jstdlib/wipe.h"

// Builds an RSA key and a self-signed certificate for it and returns both as PEM text. The order
// is: generate a key, make a certificate object from it, add names and alternative names, sign,
// then export. Names are collected outside the X509 and copied in by J_tls_x509_selfsign, so those
// added after signing have no effect on the certificate. The certificate object holds its own
// reference to the key, so the key handle may be destroyed first.
struct J_tls_key {
    EVP_PKEY *pkey = nullptr;
};

struct J_tls_x509 {
    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;  // a reference of the key it was made for
    X509_NAME *name = nullptr;
    GENERAL_NAMES *sans = nullptr;
    // Set once signing succeeds. It stops a second signing and lets the PEM export run.
    bool signed_ = false;
};

J_tls_key_t *J_tls_rsa_generate_key(int bits) {
    // Also keeps negative sizes away from the cast to unsigned.
    if (bits < 1024)
        return nullptr;
    EVP_PKEY *pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!pkey)
        return nullptr;
    auto *k = new J_tls_key;
    k->pkey = pkey;
    return k;
}

void J_tls_key_destroy(J_tls_key_t *key) {
    if (!key)
        return;
    EVP_PKEY_free(key->pkey);
    delete key;
}

// Takes ownership of bio and frees it. data points into the BIO's own memory, so the copy, and the
// wipe when secret is set, must come before BIO_free. The returned string is a further copy that
// this function does not wipe.
static std::string bio_text(BIO *bio, bool secret) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out;
    if (n > 0)
        out.assign(data, static_cast<size_t>(n));
    if (secret && n > 0)
        J_wipe(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string J_tls_key_pem(const J_tls_key_t *key) {
    if (!key)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    // No cipher and no passphrase are given, so the private key is written unencrypted.
    if (!PEM_write_bio_PrivateKey(bio, key->pkey, nullptr, nullptr, 0, nullptr, nullptr)) {
        BIO_free(bio);
        return {};
    }
    return bio_text(bio, true);
}

J_tls_x509_t *J_tls_x509_new(const J_tls_key_t *key) {
    if (!key)
        return nullptr;
    auto *c = new J_tls_x509;
    c->x509 = X509_new();
    c->name = X509_NAME_new();
    c->sans = GENERAL_NAMES_new();
    // The key reference is taken last. If anything here fails, pkey is still null and
    // J_tls_x509_destroy does not release a reference that was not taken; the OpenSSL free
    // functions accept null.
    if (!c->x509 || !c->name || !c->sans || !EVP_PKEY_up_ref(key->pkey)) {
        J_tls_x509_destroy(c);
        return nullptr;
    }
    c->pkey = key->pkey;
    return c;
}

void J_tls_x509_destroy(J_tls_x509_t *cert) {
    if (!cert)
        return;
    X509_free(cert->x509);
    X509_NAME_free(cert->name);
    GENERAL_NAMES_free(cert->sans);
    EVP_PKEY_free(cert->pkey);
    delete cert;
}

// Shared by the CN and O setters. Each call appends an entry rather than replacing an earlier one,
// so setting the CN twice gives two. The first -1 lets OpenSSL measure the text, the second puts
// the entry at the end.
static int add_name_entry(J_tls_x509_t *cert, const char *field, const char *text) {
    if (!cert || !text || !*text)
        return -1;
    return X509_NAME_add_entry_by_txt(cert->name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(text), -1, -1, 0)
               ? 0
               : -1;
}

int J_tls_x509_set_cn(J_tls_x509_t *cert, const char *common_name) {
    return add_name_entry(cert, "CN", common_name);
}

int J_tls_x509_set_org(J_tls_x509_t *cert, const char *organization) {
    return add_name_entry(cert, "O", organization);
}

// Owns gn from the call on: the list takes it, or it is freed when the push fails. Callers must
// not touch it afterwards.
static int push_san(J_tls_x509_t *cert, GENERAL_NAME *gn) {
    if (!gn)
        return -1;
    if (!sk_GENERAL_NAME_push(cert->sans, gn)) {
        GENERAL_NAME_free(gn);
        return -1;
    }
    return 0;
}

int J_tls_x509_add_san_dns(J_tls_x509_t *cert, const char *name) {
    if (!cert || !name || !*name)
        return -1;
    ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
    if (!ia5 || !ASN1_STRING_set(ia5, name, -1)) {
        ASN1_IA5STRING_free(ia5);
        return -1;
    }
    GENERAL_NAME *gn = GENERAL_NAME_new();
    if (!gn) {
        ASN1_IA5STRING_free(ia5);
        return -1;
    }
    // From here gn owns the string, so freeing gn frees both.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    return push_san(cert, gn);
}

int J_tls_x509_add_san_ip(J_tls_x509_t *cert, const char *address) {
    if (!cert || !address)
        return -1;
    unsigned char bytes[16];
    int len = 0;
    // The alternative name holds the address as raw bytes in network order, 4 for IPv4 and 16 for
    // IPv6, not as text. Anything that parses as neither is refused.
    if (inet_pton(AF_INET, address, bytes) == 1)
        len = 4;
    else if (inet_pton(AF_INET6, address, bytes) == 1)
        len = 16;
    else
        return -1;
    ASN1_OCTET_STRING *oct = ASN1_OCTET_STRING_new();
    if (!oct || !ASN1_OCTET_STRING_set(oct, bytes, len)) {
        ASN1_OCTET_STRING_free(oct);
        return -1;
    }
    GENERAL_NAME *gn = GENERAL_NAME_new();
    if (!gn) {
        ASN1_OCTET_STRING_free(oct);
        return -1;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
    return push_san(cert, gn);
}

int J_tls_x509_selfsign(J_tls_x509_t *cert, int64_t validity_seconds) {
    if (!cert || cert->signed_ || validity_seconds <= 0)
        return -1;
    X509 *x = cert->x509;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return -1;
    serial[0] &= 0x7f;  // positive, as RFC 5280 asks
    serial[0] |= 0x01;  // and never zero
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // From here each step runs only while ok holds, so the first failure skips the remaining
    // certificate changes and ends in -1.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    ok = ok && X509_set_version(x, 2);
    // Both ends from one reading of the clock: two readings can straddle a
    // second on a slow machine, and the certificate then lives a second less
    // than it was asked to.
    time_t now = time(nullptr);
    ok = ok && X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now);
    // Split into days and seconds because the call takes both: 90000 seconds become 1 day and 3600
    // seconds.
    ok = ok && X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(validity_seconds / 86400),
                                static_cast<long>(validity_seconds % 86400), &now);
    // Subject and issuer are the same name, as a self-signed certificate needs.
    ok = ok && X509_set_subject_name(x, cert->name) && X509_set_issuer_name(x, cert->name);
    ok = ok && X509_set_pubkey(x, cert->pkey);
    // Without alternative names the extension is left out rather than written empty.
    if (ok && sk_GENERAL_NAME_num(cert->sans) > 0)
        ok = X509_add1_ext_i2d(x, NID_subject_alt_name, cert->sans, 0, X509V3_ADD_DEFAULT) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // x serves as issuer and subject. The "hash" key identifier is computed from the subject's
        // public key, so X509_set_pubkey has to come before this.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                  std::pair{NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && ext && X509_add_ext(x, ext, -1);
            // X509_add_ext stores a copy, so ext is freed whether or not it was added.
            X509_EXTENSION_free(ext);
        }
    }
    // Signed last, because the signature covers all the fields and extensions set above.
    ok = ok && X509_sign(x, cert->pkey, EVP_sha256()) > 0;
    cert->signed_ = ok;
    return ok ? 0 : -1;
}

std::string J_tls_x509_pem(const J_tls_x509_t *cert) {
    if (!cert || !cert->signed_)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    if (!PEM_write_bio_X509(bio, cert->x509)) {
        BIO_free(bio);
        return {};
    }
    return bio_text(bio, false);
}
