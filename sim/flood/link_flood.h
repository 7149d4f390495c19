#pragma once
// A hostile terminal: instead of a terminal's answers it streams, as fast as
// the descriptor takes them, one of three kinds of bytes a broken or
// malicious terminal sends on a framed ACK/NAK link: NAKs, frames whose LRC
// is wrong, or random bytes. It reads and throws away whatever the host
// sends, so the host's output never blocks it.
//
// Transports: a pseudo-terminal (the host opens the slave path as a serial
// port), a listener on 127.0.0.1 (the host connects to it), and a connection
// out to the host's port for terminals that dial in.
//
// Relay: a listener may stand in front of a real (fake) terminal at
// 127.0.0.1:upstream_port, passing the bytes both ways unchanged until
// start() is called; from then on the flood is mixed into what the host
// receives (the terminal's own bytes still pass), until stop(). So a flood
// can begin in the middle of a sale.
//
// Runs on a thread of its own with plain POSIX descriptors; written from the
// wire format alone (its own framing and LRC) and shares no code with the
// device library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flood {

enum class Kind { Nak, BadLrc, Random };
// "nak", "badlrc", "random"; false for anything else.
bool kind_from_text(const std::string &text, Kind *out);

class LinkFlood {
  public:
    static std::unique_ptr<LinkFlood> pty(Kind kind);
    static std::unique_ptr<LinkFlood> tcp(Kind kind, uint16_t upstream_port = 0);
    static std::unique_ptr<LinkFlood> dial(Kind kind, const std::string &host, uint16_t port);
    ~LinkFlood();
    LinkFlood(const LinkFlood &) = delete;
    LinkFlood &operator=(const LinkFlood &) = delete;

    std::string device_path() const { return slave_path_; }  // pty
    uint16_t port() const { return port_; }                  // tcp
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Flooding starts at once, except for a relay, which floods between
    // start() and stop(). start() also starts a relay's flood over.
    void start();
    void stop();

    uint64_t flood_bytes() const { return flooded_; }      // flood bytes the host took
    uint64_t received_bytes() const { return received_; }  // bytes the host sent
    // The host closed its side (or never came, for dial).
    bool host_closed() const { return host_closed_; }
    int connections() const { return connections_; }
    // What happened, in order: "listening", "connected", "flood on", "flood
    // off", "host closed".
    std::vector<std::string> transcript() const;

  private:
    LinkFlood() = default;
    void run();
    void note(const std::string &what);
    bool refill();  // the next piece of flood bytes into chunk_

    Kind kind_ = Kind::Nak;
    int listen_fd_ = -1, host_fd_ = -1, up_fd_ = -1, master_fd_ = -1;
    uint16_t upstream_port_ = 0;
    std::string slave_path_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> quit_{false}, flooding_{false}, host_closed_{false};
    std::atomic<uint64_t> flooded_{0}, received_{0};
    std::atomic<int> connections_{0};
    std::string chunk_;            // flood bytes still to write
    std::string to_host_, to_up_;  // relayed bytes still to write
    uint64_t seed_ = 0x9e3779b97f4a7c15ull;
    mutable std::mutex mu_;
    std::vector<std::string> transcript_;
};

}  // namespace flood
