#pragma once
// A scriptable fake terminal for the framed ACK/NAK link: STX payload ETX LRC
// frames, each answered with ACK or NAK. It holds the master side of a
// pseudo-terminal (the device opens the slave path as a serial port) or
// listens on loopback TCP (port 0: the kernel picks one).
//
// The peer runs on its own thread. Every valid frame from the device is
// handed to the frame handler (on that thread); the handler and the test
// script answer through the send_* calls, which may be called from any
// thread and are carried out in call order. Counters and the frame log can
// be read from any thread.
//
// Written from the wire format alone; it shares no code with the library
// it is used to test.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_thread.h"

namespace linkpeer {

class Peer {
  public:
    // Called on the peer thread for each frame whose LRC is right.
    using Handler = std::function<void(Peer &peer, const std::string &payload)>;

    // Pseudo-terminal peer; nullptr when no pty could be made.
    static std::unique_ptr<Peer> pty();
    // Loopback TCP peer; nullptr when no port could be bound.
    static std::unique_ptr<Peer> tcp();
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    std::string device_path() const { return slave_path_; }  // pty
    uint16_t port() const { return port_; }                  // tcp
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Default handler: ACK, then the reply frame "OK " + payload.
    void on_frame(Handler handler);

    // Answers (any thread; in call order).
    void send_ack();
    void send_nak();
    void send_frame(const std::string &payload, bool bad_lrc = false);
    void send_raw(const std::string &bytes);
    // Closes the present connection (TCP), or hangs up the pty master.
    void drop_connection();

    // TCP listening behaviour. Accept-and-drop closes each new connection at
    // once. Pausing stops listening and listens again on the same port after
    // ms, so connection attempts meanwhile are refused; the port stays this
    // peer's throughout.
    void set_accept_and_drop(bool on);
    void pause_listening(int ms);

    // Observations.
    int frames_seen(const std::string &payload) const;
    int frames_total() const;
    int bad_frames() const;  // frames from the device with a wrong LRC
    int acks_received() const;
    int naks_received() const;
    int connections() const;  // TCP connections accepted (dropped ones too)
    std::vector<std::string> frames() const;
    // Waits up to timeout_ms for pred (checked whenever the peer saw something).
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

    static std::string frame_bytes(const std::string &payload, bool bad_lrc = false);

  private:
    Peer() = default;
    enum class Kind { Pty, Tcp };

    void start();
    void turn();
    void write_out(const std::string &bytes);
    void drop_now();
    void handle_input(const unsigned char *data, size_t len);
    void close_conn();
    bool open_listener();
    void hold_port();
    bool reopen_listener();

    Kind kind_ = Kind::Tcp;
    std::string slave_path_;
    uint16_t port_ = 0;
    int master_fd_ = -1, slave_fd_ = -1;  // pty
    int listen_fd_ = -1, conn_fd_ = -1;   // tcp
    int hold_fd_ = -1;                    // keeps the port while paused

    // The peer's thread; its lock guards what the tests' calls reach.
    sim::common::Loop loop_;
    Handler handler_;
    bool accept_and_drop_ = false;
    int64_t reopen_at_ms_ = 0;  // paused listener comes back then

    std::string rx_;  // bytes not yet parsed (peer thread only)
    std::vector<std::string> frames_;
    int bad_frames_ = 0, acks_ = 0, naks_ = 0, connections_ = 0;
};

}  // namespace linkpeer
