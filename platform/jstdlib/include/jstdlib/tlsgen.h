#pragma once
// RSA keys and self-signed X.509 certificates, for a service that must offer
// TLS before anyone has given it an identity. OpenSSL underneath; SHA-256
// signatures, a random positive 64-bit serial number, valid from now.
#include <cstdint>
#include <string>

typedef struct J_tls_key J_tls_key_t;
typedef struct J_tls_x509 J_tls_x509_t;

// NULL on failure.
J_tls_key_t *J_tls_rsa_generate_key(int bits);
void J_tls_key_destroy(J_tls_key_t *key);
// The private key as unencrypted PKCS#8 PEM. The caller holds a secret: wipe
// it (J_wipe) when done. Empty on failure.
std::string J_tls_key_pem(const J_tls_key_t *key);

// A certificate for key, not yet signed. NULL on failure.
J_tls_x509_t *J_tls_x509_new(const J_tls_key_t *key);
void J_tls_x509_destroy(J_tls_x509_t *cert);
// Subject (and, being self-signed, issuer) fields. 0 or -1.
int J_tls_x509_set_cn(J_tls_x509_t *cert, const char *common_name);
int J_tls_x509_set_org(J_tls_x509_t *cert, const char *organization);
// Subject alternative names, kept in the order added. add_ip takes an IPv4 or
// IPv6 address text; -1 when it is neither.
int J_tls_x509_add_san_dns(J_tls_x509_t *cert, const char *name);
int J_tls_x509_add_san_ip(J_tls_x509_t *cert, const char *address);
// Signs with the certificate's own key, valid from now for validity_seconds. 0 or -1.
int J_tls_x509_selfsign(J_tls_x509_t *cert, int64_t validity_seconds);
// PEM text of a signed certificate; empty on failure.
std::string J_tls_x509_pem(const J_tls_x509_t *cert);
