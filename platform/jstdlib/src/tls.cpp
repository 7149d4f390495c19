// TLS contexts for our clients and servers. Both sides refuse anything older
// than TLS 1.2; a server takes TLS 1.2 only with forward secrecy and AEAD.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "io_internal.h"

struct J_tls_ctx {
    SSL_CTX *ctx = nullptr;
    bool server = false;
};

namespace jstd {
SSL_CTX *tls_ctx_ssl(J_tls_ctx_t *ctx) {
    return ctx->ctx;
}
bool tls_ctx_is_server(J_tls_ctx_t *ctx) {
    return ctx->server;
}
bool tls_ctx_verifies(J_tls_ctx_t *ctx) {
    return SSL_CTX_get_verify_mode(ctx->ctx) != SSL_VERIFY_NONE;
}
}  // namespace jstd

namespace {
// Marks a client context whose connections check the chain but not the name
// (J_TLS_VERIFY_CERT). Kept on the OpenSSL context, so shared handles agree.
int no_name_check_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
char no_name_check_mark;
}  // namespace

bool jstd::tls_ctx_checks_name(SSL_CTX *ctx) {
    return SSL_CTX_get_verify_mode(ctx) != SSL_VERIFY_NONE &&
           SSL_CTX_get_ex_data(ctx, no_name_check_index()) == nullptr;
}

namespace {

J_tls_ctx_t *fail(SSL_CTX *ctx, std::string *error, const std::string &what) {
    if (error)
        *error = what + ": " + jstd::openssl_error_text();
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
}

SSL_CTX *new_ctx(const SSL_METHOD *method) {
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // libevent may hand SSL_write a different buffer address on a retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // OpenSSL wipes its copies of the plaintext (decrypted records it holds
    // for us) once they are read: they carry passwords and card data.
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    return ctx;
}

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// OpenSSL reads a CA directory lazily and accepts one that does not exist;
// a typo would then only show as every peer refused.
int trust_ca_dir(SSL_CTX *ctx, const char *dir) {
    if (!is_dir(dir))
        return J_IO_ERR_NOTFOUND;
    if (SSL_CTX_load_verify_locations(ctx, nullptr, dir) != 1) {
        ERR_clear_error();
        return J_IO_ERR_TLS;
    }
    return J_IO_OK;
}

}  // namespace

J_tls_ctx_t *J_tls_clientctx_create(bool verify, const char *ca_file, const char *ca_dir,
                                    std::string *error) {
    SSL_CTX *ctx = new_ctx(TLS_client_method());
    if (!ctx)
        return fail(nullptr, error, "cannot make TLS context");
    if (verify) {
        int ok = (ca_file && *ca_file) || (ca_dir && *ca_dir)
                     ? SSL_CTX_load_verify_locations(ctx, ca_file && *ca_file ? ca_file : nullptr,
                                                     ca_dir && *ca_dir ? ca_dir : nullptr)
                     : SSL_CTX_set_default_verify_paths(ctx);
        if (ok != 1)
            return fail(ctx, error, "cannot load CA certificates");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    auto *c = new J_tls_ctx();
    c->ctx = ctx;
    return c;
}

int J_tls_clientctx_set_verify_level(J_tls_ctx_t *ctx, int level) {
    if (!ctx || ctx->server || level < J_TLS_VERIFY_NONE || level > J_TLS_VERIFY_FULL)
        return J_IO_ERR_INVALID;
    SSL_CTX_set_verify(ctx->ctx, level == J_TLS_VERIFY_NONE ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                       nullptr);
    SSL_CTX_set_ex_data(ctx->ctx, no_name_check_index(),
                        level == J_TLS_VERIFY_CERT ? &no_name_check_mark : nullptr);
    unsigned flags = level == J_TLS_VERIFY_FUZZY ? X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS
                                                 : X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx->ctx), flags);
    return J_IO_OK;
}

int J_tls_clientctx_trust_ca_dir(J_tls_ctx_t *ctx, const char *dir) {
    if (!ctx || ctx->server || !dir || !*dir)
        return J_IO_ERR_INVALID;
    return trust_ca_dir(ctx->ctx, dir);
}

int J_tls_clientctx_use_cert(J_tls_ctx_t *ctx, const char *cert_file, const char *key_file,
                             std::string *error) {
    auto failed = [&](const std::string &what) {
        if (error)
            *error = what + ": " + jstd::openssl_error_text();
        ERR_clear_error();
        return J_IO_ERR_TLS;
    };
    if (!ctx || ctx->server || !cert_file || !*cert_file || !key_file || !*key_file)
        return J_IO_ERR_INVALID;
    if (SSL_CTX_use_certificate_chain_file(ctx->ctx, cert_file) != 1)
        return failed(std::string("cannot load certificate ") + cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx->ctx, key_file, SSL_FILETYPE_PEM) != 1)
        return failed(std::string("cannot load key ") + key_file);
    if (SSL_CTX_check_private_key(ctx->ctx) != 1)
        return failed("key does not match the certificate");
    return J_IO_OK;
}

J_tls_ctx_t *J_tls_serverctx_create_from_files(const char *cert_file, const char *key_file,
                                               std::string *error) {
    if (!cert_file || !*cert_file || !key_file || !*key_file) {
        if (error)
            *error = "certificate and key files are needed";
        return nullptr;
    }
    SSL_CTX *ctx = new_ctx(TLS_server_method());
    if (!ctx)
        return fail(nullptr, error, "cannot make TLS context");
    // TLS 1.2 only with ephemeral key exchange and an AEAD cipher: a recorded
    // session must stay unreadable even once the server's key is out, and
    // CBC suites have a long record of padding oracles. TLS 1.3 suites are
    // all of that kind already; only their order is ours (below).
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AES128+AESGCM:ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1)
        return fail(ctx, error, "cannot set the cipher list");
    // AES-128 first, ours rather than the client's order: it matches the
    // strength of the RSA-2048 and X25519 keys behind it, and its SHA-256
    // key schedule is cheaper per handshake than AES-256's SHA-384.
    if (SSL_CTX_set_ciphersuites(ctx,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                 "TLS_CHACHA20_POLY1305_SHA256") != 1)
        return fail(ctx, error, "cannot set the cipher suites");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1)
        return fail(ctx, error, std::string("cannot load certificate ") + cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1)
        return fail(ctx, error, std::string("cannot load key ") + key_file);
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail(ctx, error, "key does not match the certificate");
    auto *c = new J_tls_ctx();
    c->ctx = ctx;
    c->server = true;
    return c;
}

int J_tls_serverctx_set_trust_ca_dir(J_tls_ctx_t *ctx, const char *dir) {
    if (!ctx || !ctx->server || !dir || !*dir)
        return J_IO_ERR_INVALID;
    int rc = trust_ca_dir(ctx->ctx, dir);
    if (rc != J_IO_OK)
        return rc;
    STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
    if (names) {
        SSL_add_dir_cert_subjects_to_stack(names, dir);
        SSL_CTX_set_client_CA_list(ctx->ctx, names);
    }
    ERR_clear_error();
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return J_IO_OK;
}

int J_tls_serverctx_enable_resumption(J_tls_ctx_t *ctx, const char *context, long cache_size) {
    size_t len = context ? strlen(context) : 0;
    if (!ctx || !ctx->server || len == 0 || len > SSL_MAX_SID_CTX_LENGTH || cache_size < 1)
        return J_IO_ERR_INVALID;
    if (SSL_CTX_set_session_id_context(ctx->ctx, reinterpret_cast<const unsigned char *>(context),
                                       unsigned(len)) != 1)
        return J_IO_ERR_INVALID;
    SSL_CTX_set_session_cache_mode(ctx->ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx->ctx, cache_size);
    SSL_CTX_clear_options(ctx->ctx, SSL_OP_NO_TICKET);
    // One ticket per handshake: a POS holds one session at a time, and each
    // ticket costs an encryption and a message.
    SSL_CTX_set_num_tickets(ctx->ctx, 1);
    return J_IO_OK;
}

J_tls_ctx_t *J_tls_ctx_share(J_tls_ctx_t *ctx) {
    if (!ctx || SSL_CTX_up_ref(ctx->ctx) != 1)
        return nullptr;
    auto *c = new J_tls_ctx();
    c->ctx = ctx->ctx;
    c->server = ctx->server;
    return c;
}

void J_tls_ctx_destroy(J_tls_ctx_t *ctx) {
    if (!ctx)
        return;
    SSL_CTX_free(ctx->ctx);  // shared handles, connections and servers hold their own references
    delete ctx;
}

void J_tls_serverctx_destroy(J_tls_ctx_t *ctx) {
    J_tls_ctx_destroy(ctx);
}
