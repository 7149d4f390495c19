/*
 * Builds a self-signed certificate through the J_tls calls, exports it and its key as PEM, then
 * judges both with OpenSSL's own parser and checks. The order in the first test matters: key,
 * certificate, names, signature, PEM, and only then the destroys, after which the two strings are
 * all that is used. The second test feeds in values that must be refused and checks the failure
 * result of each call.
 */
#include "jstdlib/tlsgen.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

TEST(TlsGen, SelfSignedCertificateCarriesNamesAndValidityAndMatchesKey) {
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    ASSERT_NE(key, nullptr);
    J_tls_x509_t *c = J_tls_x509_new(key);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(J_tls_x509_set_cn(c, "pos.example.com"), 0);
    ASSERT_EQ(J_tls_x509_set_org(c, "Quilvar"), 0);
    ASSERT_EQ(J_tls_x509_add_san_dns(c, "pos.example.com"), 0);
    ASSERT_EQ(J_tls_x509_add_san_dns(c, "localhost"), 0);
    ASSERT_EQ(J_tls_x509_add_san_ip(c, "127.0.0.1"), 0);
    ASSERT_EQ(J_tls_x509_add_san_ip(c, "::1"), 0);
    // A refused address must leave the certificate usable, since signing it below has to succeed.
    EXPECT_EQ(J_tls_x509_add_san_ip(c, "not-an-ip"), -1);
    EXPECT_EQ(J_tls_x509_pem(c), "") << "unsigned certificates have no PEM";
    // 315360000 seconds are 3650 days of 86400 seconds, so the validity check further down expects
    // 3650 days and no seconds left over.
    ASSERT_EQ(J_tls_x509_selfsign(c, 315360000), 0);
    std::string pem = J_tls_x509_pem(c), key_pem = J_tls_key_pem(key);
    J_tls_x509_destroy(c);
    J_tls_key_destroy(key);

    // The BIO reads straight from the string without copying it, so pem must outlive it.
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(x, nullptr);
    b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY *pk = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pk), 2048);
    EXPECT_EQ(X509_check_private_key(x, pk), 1);
    // X509_check_private_key only compares public keys; this one checks the signature.
    EXPECT_EQ(X509_verify(x, pk), 1) << "self-signed";

    char cn[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "pos.example.com");
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Quilvar");
    // The common name is pos.example.com, so this match can only come from the alternative names.
    EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.2", 0), 0);

    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
    EXPECT_EQ(BN_is_negative(serial), 0);
    EXPECT_EQ(BN_is_zero(serial), 0);
    BN_free(serial);
    EVP_PKEY_free(pk);
    X509_free(x);
}

TEST(TlsGen, RefusesUselessInput) {
    EXPECT_EQ(J_tls_rsa_generate_key(512), nullptr);
    EXPECT_EQ(J_tls_x509_new(nullptr), nullptr);
    J_tls_key_t *key = J_tls_rsa_generate_key(1024);
    J_tls_x509_t *c = J_tls_x509_new(key);
    EXPECT_EQ(J_tls_x509_set_cn(c, ""), -1);
    EXPECT_EQ(J_tls_x509_selfsign(c, 0), -1);
    J_tls_x509_destroy(c);
    J_tls_key_destroy(key);
}
