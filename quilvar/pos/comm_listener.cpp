// POS listener and TLS identity; see comm_listener.h.
#include "quilvar/pos/comm_listener.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "jstdlib/fs.h"
#include "jstdlib/ini.h"
#include "jstdlib/tlsgen.h"
#include "jstdlib/wipe.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"

namespace {
J_io_t *sioipv6 = nullptr;
J_io_t *sioipv4 = nullptr;
J_tls_ctx_t *sctx = nullptr;
bool local_mode = true;

const int kBacklog = 64;
// Sessions kept for TLS 1.2 clients that resume by id (tickets need none):
// far more than the POS of one shop, and a bound on what they can hold.
const long kSessionCache = 1024;
const char *kHomeDir = "~/.quilvar";

void put_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_err(char *err, size_t errlen, const char *fmt, ...) {
    if (!err || !errlen)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

bool is_set(const char *v) {
    return v && *v;
}

// Leaves the service without listeners (a start that failed half-way).
void drop_listeners(void) {
    if (sioipv6)
        J_io_destroy(sioipv6);
    if (sioipv4)
        J_io_destroy(sioipv4);
    sioipv6 = sioipv4 = nullptr;
    if (sctx)
        J_tls_serverctx_destroy(sctx);
    sctx = nullptr;
}

// The directory the generated identity lives in, absolute; empty on failure.
std::string identity_dir(void) {
    std::string dir;
    return J_fs_path_norm(kHomeDir, &dir) == 0 ? dir : std::string();
}

// Writes the generated identity to "~/.quilvar". The key goes out 0600 and the
// directory, when we make it, 0700: the key is the service's identity to
// every POS. Each file is written whole beside its name, flushed and renamed
// into place, so a crash leaves a file complete or absent, never torn. The
// key goes first and the certificate last: a crash between the two leaves a
// lone key there, which the next start takes for an unfinished generation
// and replaces (see find_identity), where a lone certificate would stop it.
bool store_identity(const std::string &cert_pem, std::string *key_pem, std::string *cert_path,
                    std::string *key_path, char *err, size_t errlen) {
    std::string dir = identity_dir();
    if (dir.empty()) {
        put_err(err, errlen, "SSL INIT: Failed to get absolute path for '%s'.", kHomeDir);
        return false;
    }
    if (!J_fs_exists(dir.c_str()) && J_fs_dir_mkdir(dir.c_str(), true, 0700) != 0) {
        put_err(err, errlen, "SSL INIT: Failed to create directory '%s'", dir.c_str());
        return false;
    }
    *cert_path = J_fs_path_join(dir, "server.cert");
    *key_path = J_fs_path_join(dir, "server.key");
    if (J_fs_file_replace(key_path->c_str(), key_pem->data(), key_pem->size(), 0600) != 0) {
        put_err(err, errlen, "SSL INIT: Failed to write server.key at '%s'", dir.c_str());
        return false;
    }
    if (J_fs_file_replace(cert_path->c_str(), cert_pem.data(), cert_pem.size(), 0644) != 0) {
        put_err(err, errlen, "SSL INIT: Failed to write server.cert at '%s'", dir.c_str());
        J_fs_file_remove(key_path->c_str());
        return false;
    }
    return true;
}

bool generate_identity(std::string *cert_path, std::string *key_path, char *err, size_t errlen) {
    std::string name = comm_listen_server_name();
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    J_tls_x509_t *cert = key ? J_tls_x509_new(key) : nullptr;
    bool ok = cert && J_tls_x509_set_cn(cert, name.c_str()) == 0 &&
              J_tls_x509_add_san_dns(cert, name.c_str()) == 0 &&
              J_tls_x509_add_san_dns(cert, "localhost") == 0 &&
              J_tls_x509_add_san_dns(cert, "localhost.localdomain") == 0 &&
              J_tls_x509_add_san_ip(cert, "127.0.0.1") == 0 &&
              J_tls_x509_add_san_ip(cert, "::1") == 0 && J_tls_x509_set_org(cert, "Quilvar") == 0 &&
              J_tls_x509_selfsign(cert, 315360000) == 0;
    std::string cert_pem = ok ? J_tls_x509_pem(cert) : "";
    std::string key_pem = ok ? J_tls_key_pem(key) : "";
    J_tls_x509_destroy(cert);
    J_tls_key_destroy(key);
    if (cert_pem.empty() || key_pem.empty()) {
        J_wipe(key_pem.data(), key_pem.size());
        put_err(err, errlen, "SSL INIT: Fail to generate cert and key");
        return false;
    }
    ok = store_identity(cert_pem, &key_pem, cert_path, key_path, err, errlen);
    J_wipe(key_pem.data(), key_pem.size());
    return ok;
}

// Finds (or makes) the certificate and key files.
bool find_identity(std::string *cert_path, std::string *key_path, char *err, size_t errlen) {
    const char *cert_set = b_settings_get_value_key(B_SET_QUILVAR_SSL_CERT);
    const char *key_set = b_settings_get_value_key(B_SET_QUILVAR_SSL_KEY);
    char ignored[256];
    if (is_set(cert_set) || is_set(key_set)) {
        if (is_set(cert_set) != is_set(key_set)) {
            put_err(err, errlen, "Both ssl_cert and ssl_key must be specified in INI");
            return false;
        }
        *cert_path = b_check_ssl_file(nullptr, nullptr, cert_set, ignored, sizeof ignored);
        if (cert_path->empty()) {
            put_err(err, errlen, "ssl_cert specified in INI does not exist");
            return false;
        }
        *key_path = b_check_ssl_file(nullptr, nullptr, key_set, ignored, sizeof ignored);
        if (key_path->empty()) {
            put_err(err, errlen, "ssl_key specified in INI does not exist");
            return false;
        }
        return true;
    }
    *cert_path = b_find_ssl_file("server.cert", ignored, sizeof ignored);
    *key_path = b_find_ssl_file("server.key", ignored, sizeof ignored);
    if (!cert_path->empty() && !key_path->empty())
        return true;
    // A key alone in our own directory is what a generation cut short
    // between its two files leaves (the key is written first): make the pair
    // again rather than refuse to start until someone deletes it. A lone key
    // anywhere else, or a lone certificate, was put there by someone and
    // stays an error.
    // The old file goes first: a rewrite would keep its permission bits, and
    // the new key must be private whatever they were.
    if (cert_path->empty() && !key_path->empty() &&
        J_fs_path_dirname(*key_path) == identity_dir()) {
        J_fs_file_remove(key_path->c_str());
        return generate_identity(cert_path, key_path, err, errlen);
    }
    if (!cert_path->empty() || !key_path->empty()) {
        const std::string &found = cert_path->empty() ? *key_path : *cert_path;
        put_err(err, errlen, "Both ssl cert and ssl key must exist in '%s'",
                J_fs_path_dirname(found).c_str());
        return false;
    }
    return generate_identity(cert_path, key_path, err, errlen);
}
}  // namespace

bool comm_listen_local_mode(void) {
    return local_mode;
}

std::string comm_listen_server_name(void) {
    std::string name;
    if (J_io_net_get_fqdn(&name) == 0 && !name.empty())
        return name;
    // No resolvable domain name is no reason not to start: a POS on this
    // machine reaches us as localhost anyway.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        return host;
    return "localhost";
}

std::string b_check_ssl_file(const char *dir, const char *name, const char *path, char *err,
                             size_t errlen) {
    std::string file;
    if (is_set(path))
        file = path;
    else if (is_set(dir) && is_set(name))
        file = J_fs_path_join(dir, name);
    else {
        put_err(err, errlen, "Internal misuse");
        return {};
    }
    std::string abs;
    if (J_fs_path_norm(file.c_str(), &abs) != 0) {
        put_err(err, errlen, "SSL FILE: Failed to get absolute path for '%s'", file.c_str());
        return {};
    }
    if (!J_fs_exists(abs.c_str())) {
        put_err(err, errlen, "SSL FILE: '%s' does not exist", abs.c_str());
        return {};
    }
    if (!J_fs_can_read(abs.c_str())) {
        put_err(err, errlen, "SSL FILE: '%s' cannot be read", abs.c_str());
        return {};
    }
    return abs;
}

std::string b_find_ssl_file(const char *name, char *err, size_t errlen) {
    for (const std::string &dir : {std::string(kHomeDir), abs_argv0_dir}) {
        if (dir.empty())
            continue;
        std::string path = b_check_ssl_file(dir.c_str(), name, nullptr, err, errlen);
        J_fs_info_t info;
        if (!path.empty() && J_fs_info(path.c_str(), &info) == 0 && info.type == J_FS_TYPE_FILE)
            return path;
    }
    return {};
}

// Blocks of this size and up come straight from the kernel and go back to it
// when freed. A TLS connection's read and write buffers (some 17 kB each,
// given back once it is quiet) and its handshake buffers are such blocks:
// from the heap, they would leave holes between the connections' live
// objects that the process keeps, some 3 kB per idle connection. Fixed, so
// glibc does not raise it on the first such free.
constexpr int kMmapThreshold = 16 * 1024;

int comm_listen_init(char *err, size_t errlen) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    const char *secret = b_settings_get_value_key(B_SET_QUILVAR_SHAREDSECRET);
    local_mode =
        J_ini_truth(b_settings_get_value_key(B_SET_QUILVAR_LOCALONLY), true) || !is_set(secret);
    uint16_t port = static_cast<uint16_t>(quilvar_port);

    if (J_io_net_server_create(&sioipv6, local_mode ? "::1" : nullptr, port, J_NET_IPV6,
                               kBacklog) != 0)
        sioipv6 = nullptr;
    if (J_io_net_server_create(&sioipv4, local_mode ? "127.0.0.1" : nullptr, port, J_NET_IPV4,
                               kBacklog) != 0)
        sioipv4 = nullptr;
    if (!sioipv6 && !sioipv4) {
        put_err(err, errlen, "Failed to bind to network");
        return 0;
    }

    std::string cert, key;
    if (!find_identity(&cert, &key, err, errlen)) {
        drop_listeners();
        return 0;
    }
    std::string tls_error;
    sctx = J_tls_serverctx_create_from_files(cert.c_str(), key.c_str(), &tls_error);
    if (!sctx) {
        put_err(err, errlen, "Could not load cert and key files");
        drop_listeners();
        return 0;
    }
    const char *cadir = b_settings_get_value_key(B_SET_QUILVAR_SSL_CADIR);
    if (is_set(cadir) && J_tls_serverctx_set_trust_ca_dir(sctx, cadir) != 0) {
        put_err(err, errlen, "Could not load ca files");
        drop_listeners();
        return 0;
    }
    // A POS that reconnects for each request resumes its session rather
    // than making the service sign a full handshake every time. Without it
    // every request still works, only slower.
    (void)J_tls_serverctx_enable_resumption(sctx, "quilvar-pos", kSessionCache);

    int rc6 = sioipv6 ? J_io_tls_server_add(sioipv6, sctx) : 0;
    int rc4 = sioipv4 ? J_io_tls_server_add(sioipv4, sctx) : 0;
    if (rc6 != 0 || rc4 != 0) {
        if (sioipv6 && sioipv4)
            put_err(err, errlen, "Failed to initialize TLS for ipv6: %s, and ipv4: %s",
                    J_io_error_string(rc6), J_io_error_string(rc4));
        else if (sioipv6)
            put_err(err, errlen, "Failed to initialize TLS for ipv6: %s", J_io_error_string(rc6));
        else
            put_err(err, errlen, "Failed to initialize TLS for ipv4: %s", J_io_error_string(rc4));
        drop_listeners();
        return 0;
    }

    for (J_io_t **server : {&sioipv6, &sioipv4}) {
        if (*server && J_event_add(b_el, *server, comm_listen_callback, nullptr) != 0) {
            J_io_destroy(*server);
            *server = nullptr;
        }
    }
    if (!sioipv6 && !sioipv4) {
        put_err(err, errlen, "Failed to add start listening on network");
        drop_listeners();
        return 0;
    }
    return 1;
}

void comm_listen_deinit(void) {
    comm_connections_close_all();
    drop_listeners();
}

void comm_listen_callback(J_event_t *, int type, J_io_t *io, void *) {
    switch (type) {
        case J_EVENT_ACCEPT: {
            J_io_t *conn = nullptr;
            int rc = J_io_accept(io, &conn);
            if (rc != 0) {
                // One failed accept (a peer that went away, no descriptors left)
                // says nothing about the next: the listener stays.
                b_logging_log(B_LOG_FAIL, 0, B_LOGID_SYS, "Client connection FAILURE: %s",
                              J_io_error_string(rc));
                return;
            }
            J_io_add_trace(conn, b_logging_io_trace, conn);
            comm_accept_connection(conn);
            return;
        }
        case J_EVENT_ERROR:
            // Errors on a listening socket are failed accepts too; keep listening.
            b_logging_log(B_LOG_FAIL, 0, B_LOGID_SYS, "Client connection FAILURE: %s",
                          J_io_get_error(io));
            return;
        case J_EVENT_DISCONNECTED:
            // The loop is ending: the listener goes with it.
            if (io == sioipv6)
                sioipv6 = nullptr;
            if (io == sioipv4)
                sioipv4 = nullptr;
            J_io_destroy(io);
            return;
        default:
            return;
    }
}

void comm_listen_connection_callback(J_event_t *, int type, J_io_t *io, void *) {
    switch (type) {
        case J_EVENT_CONNECTED:
            b_logging_log(B_LOG_EVENT, reinterpret_cast<uintptr_t>(io), B_LOGID_J_CONN,
                          "Client connected: %s", J_io_net_get_peer(io, true).c_str());
            comm_connection_opened(io);
            return;
        case J_EVENT_READ:
            comm_connection_read(io);
            return;
        case J_EVENT_WRITABLE:
            comm_connection_writable(io);
            return;
        default: {
            const char *why = J_io_get_error(io);
            b_logging_log(B_LOG_EVENT, reinterpret_cast<uintptr_t>(io), B_LOGID_J_CONN,
                          "Client disconnect %s: %s",
                          type == J_EVENT_DISCONNECTED ? "(clean)" : "(unclean)",
                          why && *why ? why : "N/A");
            comm_connection_closed(io);
            J_io_destroy(io);
            return;
        }
    }
}
