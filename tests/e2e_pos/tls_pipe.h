#pragma once
// A raw TLS connection to the service for tests that care about the exact
// bytes and how they are split over writes: send any bytes, collect what
// comes back, cut it into STX replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct StxReply {
    std::string id;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string get(const std::string &key) const {
        for (auto &[k, v] : pairs)
            if (k == key)
                return v;
        return "<none>";
    }
};

class TlsPipe {
  public:
    TlsPipe() = default;
    TlsPipe(const TlsPipe &) = delete;
    TlsPipe &operator=(const TlsPipe &) = delete;
    ~TlsPipe() { close_now(); }

    bool open(uint16_t port) {
        // A write after the service closed must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_)
            return false;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }
    bool send(const std::string &bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // Reads whatever arrives within wait_ms (stops early once something came
    // and nothing more is pending).
    void read_some(int wait_ms) {
        char buf[16384];
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
                    return;
            }
            // Readable may mean only a TLS record that carries no data (a
            // session ticket): read without blocking, so that waits for
            // data the next poll.
            int flags = fcntl(fd_, F_GETFL);
            fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
            int n = SSL_read(ssl_, buf, sizeof buf);
            int why = n <= 0 ? SSL_get_error(ssl_, n) : SSL_ERROR_NONE;
            fcntl(fd_, F_SETFL, flags);
            if (n <= 0 && why == SSL_ERROR_WANT_READ)
                continue;
            if (n <= 0) {
                closed_ = true;
                return;
            }
            got_.append(buf, static_cast<size_t>(n));
            pollfd more{fd_, POLLIN, 0};
            if (SSL_pending(ssl_) == 0 && poll(&more, 1, 0) <= 0)
                return;
        }
    }
    // Waits (up to 15 s) until n whole STX replies have come.
    std::vector<StxReply> wait_replies(size_t n, int seconds = 15) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::vector<StxReply> r;
        while ((r = replies()).size() < n && !closed_ && std::chrono::steady_clock::now() < until)
            read_some(200);
        return r;
    }
    // Waits until text has come (up to 15 s).
    bool wait_text(const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (got_.find(text) == std::string::npos && !closed_ &&
               std::chrono::steady_clock::now() < until)
            read_some(200);
        return got_.find(text) != std::string::npos;
    }
    std::vector<StxReply> replies() const {
        std::vector<StxReply> out;
        size_t pos = 0;
        for (;;) {
            size_t stx = got_.find('\x02', pos);
            size_t etx = stx == std::string::npos ? stx : got_.find('\x03', stx);
            if (etx == std::string::npos)
                return out;
            std::string frame = got_.substr(stx + 1, etx - stx - 1);
            StxReply r;
            size_t fs = frame.find('\x1c');
            r.id = frame.substr(0, fs);
            std::string body = fs == std::string::npos ? "" : frame.substr(fs + 1);
            size_t at = 0;
            while (at < body.size()) {
                size_t eol = body.find("\r\n", at);
                std::string line =
                    body.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
                size_t eq = line.find('=');
                if (eq != std::string::npos)
                    r.pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
                if (eol == std::string::npos)
                    break;
                at = eol + 2;
            }
            out.push_back(r);
            pos = etx + 1;
        }
    }
    const std::string &got() const { return got_; }
    bool closed() const { return closed_; }
    void clear() { got_.clear(); }
    int fd() const { return fd_; }
    SSL *ssl() const { return ssl_; }
    void close_now() {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        fd_ = -1;
    }

  private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    bool closed_ = false;
    std::string got_;
};

inline std::string stx_frame(const std::string &id, const std::string &body) {
    return "\x02" + id + "\x1c" + body + "\x03";
}

// Pings the service on a connection of its own until finished, pausing
// pause_ms between pings; counts the answered and the failed ones.
struct Pinger {
    uint16_t port;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::thread t;
    explicit Pinger(uint16_t port_, int pause_ms = 20) : port(port_) {
        t = std::thread([this, pause_ms] {
            auto p = std::make_unique<TlsPipe>();
            if (!p->open(port)) {
                failed++;
                return;
            }
            for (int i = 0; !stop; ++i) {
                p->clear();
                std::string id = "bg" + std::to_string(i);
                // A minute: a sanitizer build on a machine whose every core
                // is busy, reading a flood on another connection, has been
                // seen to take over 15 s to come to a ping; the wait ends
                // with the reply.
                auto r = p->send(stx_frame(id, "b_action=ping")) ? p->wait_replies(1, 60)
                                                                 : std::vector<StxReply>{};
                bool ok = r.size() == 1 && r[0].id == id;
                (ok ? answered : failed)++;
                // An answer that comes late must not pass for the next
                // ping's: a failed one goes on a connection of its own.
                if (!ok) {
                    p = std::make_unique<TlsPipe>();
                    if (!p->open(port)) {
                        failed++;
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
    }
    void finish() {
        stop = true;
        if (t.joinable())
            t.join();
    }
    ~Pinger() { finish(); }
};

}  // namespace e2e
