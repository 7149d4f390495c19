/*
 * Plays the terminal's side of the line protocol against a server on 127.0.0.1. connect() sets up
 * the socket, and TLS if asked for, on the caller's thread, then starts run(), which from then on
 * does the reading and writing. run() cuts the received bytes into lines and hands them to
 * answer(), which records them and replies at once, except to a PING: that is only counted as
 * owed, so that run() can pay it or hold it back. The test's thread steers and watches through
 * atomics and the mutex-guarded request list. drop() must join the thread before the TLS objects
 * and the socket go.
 */
#include "terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ipt {

Terminal::~Terminal() {
    drop();
}

bool Terminal::connect(uint16_t port, const TerminalOptions &options) {
    options_ = options;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // The leading :: picks the socket call; a plain connect here would name this member function.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    if (options_.tls) {
        // Limits a blocking read to five seconds, so a server that accepts but never shakes hands
        // cannot hang the test in SSL_connect.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        // Without a certificate file no client identity is presented. When loading fails, the
        // socket and context stay set and drop(), at the latest from the destructor, releases
        // them.
        if (!options_.cert_file.empty() &&
            (SSL_CTX_use_certificate_file(ctx_, options_.cert_file.c_str(), SSL_FILETYPE_PEM) !=
                 1 ||
             SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1))
            return false;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            // OpenSSL's error queue belongs to the thread, here the test's own; an entry left
            // behind could mislead a later SSL_get_error on it.
            ERR_clear_error();
            closed_ = true;
            return false;
        }
    }
    // Non-blocking mode comes after the handshake, because the single SSL_connect call above
    // relies on a blocking socket. run() and send_line() rely on the opposite: a call with nothing
    // to do must return.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    return true;
}

void Terminal::hold_pong(bool hold) {
    hold_ = hold;
}

// Can be called again, as the destructor does after an explicit drop: the join is skipped and the
// handles are already null or -1. SSL_free does not close a descriptor given by SSL_set_fd, so the
// socket needs its own close.
void Terminal::drop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (ssl_)
        SSL_free(ssl_);
    ssl_ = nullptr;
    if (ctx_)
        SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::vector<std::string> Terminal::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int Terminal::count(const std::string &request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)std::count(requests_.begin(), requests_.end(), request);
}

// Runs on the terminal's thread and returns once the whole line is written or the connection
// fails. Partial writes advance done; after a would-block result the same bytes are offered again,
// which OpenSSL requires of a repeated SSL_write.
bool Terminal::send_line(const std::string &line) {
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        int n;
        if (ssl_) {
            n = SSL_write(ssl_, out.data() + done, (int)(out.size() - done));
            if (n <= 0) {
                int e = SSL_get_error(ssl_, n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return false;
                // TLS may need to read before it can write, so the wait follows what OpenSSL asked
                // for.
                pollfd p{fd_, (short)(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                poll(&p, 1, 50);
                continue;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test program.
            n = (int)::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN)
                    return false;
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 50);
                continue;
            }
        }
        done += (size_t)n;
    }
    return true;
}

void Terminal::answer(const std::string &line) {
    {
        // The lock ends before any reply is sent, so a slow write does not block requests() or
        // count().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(line);
    }
    if (line == "SERIAL?") {
        serial_asks_++;
        send_line("SN=" + options_.serial);
    } else if (line == "PING") {
        pings_++;
        pongs_owed_++;
    } else if (line == "OPEN" || line == "CLOSE") {
        send_line("OK");
    } else if (line == "INFO") {
        send_line("OK info " + options_.serial);
    }
    // HOLD: never answered.
}

void Terminal::run() {
    std::string pending;
    while (!stop_) {
        // With three pings owed under a hold, answer_held() sets release_ to 3; three pongs go
        // out, release_ is 0 again and a fourth ping stays owed.
        while (pongs_owed_ > 0 && (!hold_ || release_ > 0)) {
            if (release_ > 0)
                release_--;
            pongs_owed_--;
            send_line(options_.pong);
        }
        // Whatever is owed now stays unanswered until released: only here,
        // after the answering above, is that known (a ping may have come
        // just before the hold was set).
        held_pings_ = hold_ && release_ == 0 ? pongs_owed_.load() : 0;
        pollfd p{fd_, POLLIN, 0};
        // The 10 ms limit is how soon a stop or a released hold is noticed on a quiet line. Bytes
        // OpenSSL has already decrypted do not make the socket readable, hence the SSL_pending
        // check.
        if (poll(&p, 1, 10) <= 0 && !(ssl_ && SSL_pending(ssl_) > 0))
            continue;
        char buf[512];
        for (;;) {
            int n;
            if (ssl_) {
                n = SSL_read(ssl_, buf, sizeof buf);
                if (n <= 0) {
                    int e = SSL_get_error(ssl_, n);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                        break;
                    ERR_clear_error();
                    closed_ = true;
                    return;
                }
            } else {
                n = (int)::recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EAGAIN)
                    break;
                if (n <= 0) {
                    closed_ = true;
                    return;
                }
            }
            pending.append(buf, (size_t)n);
            size_t at;
            // One read may hold several lines or part of one: "PING\nSER" answers PING and keeps
            // "SER" until its newline arrives.
            while ((at = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                answer(line);
            }
        }
    }
}

// Binding to port 0 lets the system choose; getsockname then tells which port it was. 0 means the
// bind failed.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

uint16_t start_on_free_port(const std::function<bool(uint16_t)> &start) {
    for (int i = 0; i < 20; i++) {
        uint16_t port = free_port();
        // A failed look-up gives port 0, which uses up a try without calling start.
        if (port && start(port))
            return port;
    }
    return 0;
}

}  // namespace ipt
