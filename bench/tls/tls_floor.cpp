// The server's CPU time for one new TLS connection with OpenSSL alone: full
// handshake, one request of 200 bytes read and a reply of 250 bytes written,
// then the close. No event loop, no parsing, no other work: a blocking
// accept loop on its own thread, set up as the service's POS listener is
// (TLS 1.2 or later, its cipher order, one session ticket), against a client
// on another thread. Compare with txn_bench's service CPU per sale, where
// every sale comes on a new connection: the difference is the sale itself.
//
// Two identities: an RSA-2048 key, as the service makes for itself, and an
// ECDSA P-256 key, which a deployer may configure instead; each with a full
// handshake on every connection, then with the client resuming its session.
//
//   tls_floor [connections per run, default 1000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "openssl_alone.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs n connections; answers the server thread's CPU milliseconds per
// connection, or a negative figure when one failed. With resume, the client
// offers the session of its previous connection.
double run(EVP_PKEY *key, int n, bool resume) {
    SSL_CTX *sctx = openssl_alone::server_ctx(key);
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 64) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return -1;
    double cpu = 0;
    int served = 0;
    std::thread server([&] {
        const std::string reply(250, 'r');
        double start = thread_cpu_seconds();
        for (int i = 0; i < n; ++i) {
            int fd = accept(ls, nullptr, nullptr);
            if (fd < 0)
                break;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL *ssl = SSL_new(sctx);
            SSL_set_fd(ssl, fd);
            char buf[4096];
            if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0 &&
                SSL_write(ssl, reply.data(), int(reply.size())) == int(reply.size()))
                ++served;
            SSL_free(ssl);
            close(fd);
        }
        cpu = thread_cpu_seconds() - start;
    });
    const std::string request(200, 'q');
    SSL_SESSION *session = nullptr;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            SSL *ssl = SSL_new(cctx);
            SSL_set_fd(ssl, fd);
            if (session)
                SSL_set_session(ssl, session);
            char buf[4096];
            if (SSL_connect(ssl) == 1 &&
                SSL_write(ssl, request.data(), int(request.size())) == int(request.size()))
                SSL_read(ssl, buf, sizeof buf);  // the ticket comes before the reply
            if (resume) {
                SSL_SESSION_free(session);
                session = SSL_get1_session(ssl);
            }
            SSL_shutdown(ssl);  // a session ended without it is not resumed
            SSL_free(ssl);
        }
        close(fd);
    }
    SSL_SESSION_free(session);
    server.join();
    close(ls);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return served == n ? 1000.0 * cpu / n : -1;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    if (n < 10)
        n = 10;
    struct Identity {
        const char *label;
        EVP_PKEY *key;
    } ids[] = {{"RSA-2048", EVP_RSA_gen(2048)}, {"ECDSA P-256", EVP_EC_gen("P-256")}};
    int status = 0;
    for (const Identity &id : ids) {
        for (bool resume : {false, true}) {
            double ms = id.key ? run(id.key, n, resume) : -1;
            const char *how = resume ? "resumed session" : "full handshake";
            if (ms < 0) {
                printf("%s, %s: failed\n", id.label, how);
                status = 1;
            } else {
                printf(
                    "%s, %s: server CPU per new connection with a request and its reply: "
                    "%.3f ms over %d connections\n",
                    id.label, how, ms, n);
            }
        }
        EVP_PKEY_free(id.key);
    }
    return status;
}
