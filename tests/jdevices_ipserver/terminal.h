#pragma once
// A fake terminal that connects in to the IP server, plain or over TLS, on
// a thread of its own with a blocking socket, and answers the line driver's
// requests (see line_driver.h). Written apart from the library: plain
// sockets and OpenSSL only.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ipt {

struct TerminalOptions {
    std::string serial = "X";  // empty: the terminal reports no serial number
    bool tls = false;
    std::string cert_file, key_file;  // its own identity over TLS (optional)
    std::string pong = "PONG";        // its answer to a heartbeat
};

class Terminal {
  public:
    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal();

    // Connects to 127.0.0.1:port (and shakes hands over TLS); false when
    // that fails at once.
    bool connect(uint16_t port, const TerminalOptions &options);
    // While held, heartbeats are not answered; releasing answers them.
    void hold_pong(bool hold);
    // Answers the heartbeats received so far and holds the later ones.
    void answer_held() { release_ = pongs_owed_.load(); }
    // Closes the connection from the terminal's side.
    void drop();

    int pings() const { return pings_; }
    // Heartbeats received and left unanswered by the hold: each of them is
    // under way at the server until released.
    int held_pings() const { return held_pings_; }
    int serial_asks() const { return serial_asks_; }
    // The server closed the connection (or the TLS session failed).
    bool closed() const { return closed_; }
    // Every request line received, in order.
    std::vector<std::string> requests() const;
    int count(const std::string &request) const;

  private:
    void run();
    bool send_line(const std::string &line);
    void answer(const std::string &line);

    TerminalOptions options_;
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::atomic<int> pings_{0};
    std::atomic<int> held_pings_{0};
    std::atomic<int> pongs_owed_{0};
    std::atomic<int> release_{0};
    std::atomic<int> serial_asks_{0};
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A free TCP port on 127.0.0.1 just now.
uint16_t free_port();
// Calls start with free ports until it answers true (another program may take
// a port between the look and the start); the port, or 0 after 20 tries.
uint16_t start_on_free_port(const std::function<bool(uint16_t)> &start);

}  // namespace ipt
