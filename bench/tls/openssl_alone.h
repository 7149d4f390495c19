// OpenSSL on its own, set up as the service's POS listener is: the floor
// under what the service's figures can reach. Shared by tls_floor (CPU per
// new connection) and idle_bench (memory per idle connection).
#pragma once

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace openssl_alone {

// A self-signed certificate for key, valid for a day.
inline X509 *self_signed(EVP_PKEY *key) {
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

// The listener's protocol floor, cipher order, session id context and one
// session ticket per handshake.
inline SSL_CTX *server_ctx(EVP_PKEY *key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AES128+AESGCM:ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL");
    SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_CLEANSE_PLAINTEXT);
    X509 *cert = self_signed(key);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>("floor"), 5);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_num_tickets(ctx, 1);
    return ctx;
}

// --- What OpenSSL itself holds ------------------------------------------------

// Every allocation OpenSSL makes carries its size in front, so the bytes it
// holds can be read at any moment. count_allocations() must run before the
// program's first OpenSSL call.
struct Held {
    std::atomic<long> bytes{0}, blocks{0};
};
inline Held &held() {
    static Held h;
    return h;
}
constexpr size_t kHeader = 16;  // keeps malloc's alignment

inline void *counted_malloc(size_t n, const char *, int) {
    auto *p = static_cast<unsigned char *>(malloc(n + kHeader));
    if (!p)
        return nullptr;
    memcpy(p, &n, sizeof n);
    held().bytes += long(n);
    ++held().blocks;
    return p + kHeader;
}
inline void counted_free(void *q, const char *, int) {
    if (!q)
        return;
    auto *p = static_cast<unsigned char *>(q) - kHeader;
    size_t n;
    memcpy(&n, p, sizeof n);
    held().bytes -= long(n);
    --held().blocks;
    free(p);
}
inline void *counted_realloc(void *q, size_t n, const char *f, int l) {
    if (!q)
        return counted_malloc(n, f, l);
    if (n == 0) {
        counted_free(q, f, l);
        return nullptr;
    }
    void *r = counted_malloc(n, f, l);
    if (!r)
        return nullptr;
    size_t old;
    memcpy(&old, static_cast<unsigned char *>(q) - kHeader, sizeof old);
    memcpy(r, q, old < n ? old : n);
    counted_free(q, f, l);
    return r;
}
inline bool count_allocations() {
    return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
}

struct IdleState {
    double bytes = 0, blocks = 0;  // per connection
    int connections = 0;
};

// n server connections over socket pairs, each through its handshake, a
// request of 200 bytes and a reply of 250, then idle with its record buffers
// given back (as the service does for a quiet connection); the client ends
// are gone. What OpenSSL holds for each of them; connections 0 when one
// failed.
inline IdleState idle_state(EVP_PKEY *key, int n) {
    SSL_CTX *sctx = server_ctx(key);
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    struct Pair {
        SSL *server = nullptr, *client = nullptr;
        int fds[2] = {-1, -1};
    };
    std::vector<Pair> pairs(n);
    const std::string request(200, 'q'), reply(250, 'r');
    long bytes0 = held().bytes, blocks0 = held().blocks;
    bool ok = true;
    for (Pair &p : pairs) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, p.fds) != 0) {
            ok = false;
            break;
        }
        for (int fd : p.fds) fcntl(fd, F_SETFL, O_NONBLOCK);
        p.server = SSL_new(sctx);
        p.client = SSL_new(cctx);
        SSL_set_fd(p.server, p.fds[0]);
        SSL_set_fd(p.client, p.fds[1]);
        SSL_set_accept_state(p.server);
        SSL_set_connect_state(p.client);
        bool done = false;
        char buf[4096];
        for (int step = 0; step < 100 && !done; ++step) {
            int s = SSL_do_handshake(p.server), c = SSL_do_handshake(p.client);
            done = s == 1 && c == 1;
        }
        done = done && SSL_write(p.client, request.data(), int(request.size())) > 0 &&
               SSL_read(p.server, buf, sizeof buf) == int(request.size()) &&
               SSL_write(p.server, reply.data(), int(reply.size())) > 0 &&
               SSL_read(p.client, buf, sizeof buf) == int(reply.size());
        SSL_free(p.client);
        close(p.fds[1]);
        SSL_free_buffers(p.server);
        ok = ok && done;
    }
    IdleState st;
    if (ok) {
        st.connections = n;
        st.bytes = double(held().bytes - bytes0) / n;
        st.blocks = double(held().blocks - blocks0) / n;
    }
    for (Pair &p : pairs) {
        SSL_free(p.server);
        if (p.fds[0] >= 0)
            close(p.fds[0]);
    }
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return st;
}

}  // namespace openssl_alone
