// The fake framed-link terminal: plain POSIX descriptors and poll(2) on a
// thread of its own.
#include "linkpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fake_io.h"

namespace linkpeer {

using namespace sim::common;

std::string Peer::frame_bytes(const std::string &payload, bool bad_lrc) {
    std::string f = lrc_frame(payload);
    if (bad_lrc)
        f.back() ^= 0x5A;
    return f;
}

std::unique_ptr<Peer> Peer::pty() {
    std::unique_ptr<Peer> p(new Peer());
    p->kind_ = Kind::Pty;
    // The peer keeps the slave open so the master never sees a hang-up
    // between the device's opens.
    if (!open_pty(&p->master_fd_, &p->slave_fd_, &p->slave_path_))
        return nullptr;
    p->start();
    return p;
}

std::unique_ptr<Peer> Peer::tcp() {
    std::unique_ptr<Peer> p(new Peer());
    p->kind_ = Kind::Tcp;
    if (!p->open_listener())
        return nullptr;
    p->start();
    return p;
}

bool Peer::open_listener() {
    // Port reuse lets a pause keep the port with a second socket (hold_port).
    listen_fd_ = listen_loopback(&port_, true);
    return listen_fd_ >= 0;
}

// While paused the port stays bound (by a socket that does not listen, so
// connection attempts are refused): released, the kernel could hand it to
// another test's listener or connection meanwhile, and the device would
// reconnect to a stranger or a stranger to this peer.
void Peer::hold_port() {
    if (kind_ != Kind::Tcp || hold_fd_ >= 0)
        return;  // nothing to keep, or kept already
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    auto bind_holder = [&a]() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (::bind(fd, (sockaddr *)&a, sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Bound beside the listener (both share the port) before it closes, so
    // the port is never free.
    hold_fd_ = bind_holder();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    listen_fd_ = -1;
    for (int attempt = 0; hold_fd_ < 0 && attempt < 100; attempt++) {
        ::usleep(1000);
        hold_fd_ = bind_holder();
    }
}

bool Peer::reopen_listener() {
    if (hold_fd_ >= 0) {
        int fd = hold_fd_;
        hold_fd_ = -1;
        if (::listen(fd, 8) == 0) {
            set_nonblock(fd);
            listen_fd_ = fd;
            return true;
        }
        ::close(fd);
    }
    return open_listener();
}

void Peer::start() {
    handler_ = [](Peer &peer, const std::string &payload) {
        peer.send_ack();
        peer.send_frame("OK " + payload);
    };
    loop_.start([this] { turn(); });
}

Peer::~Peer() {
    loop_.stop();
    for (int fd : {master_fd_, slave_fd_, listen_fd_, hold_fd_, conn_fd_})
        if (fd >= 0)
            ::close(fd);
}

void Peer::on_frame(Handler handler) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    handler_ = std::move(handler);
}

// The answers and the listener's changes go to the peer's thread, which
// carries them out in call order.
void Peer::send_ack() {
    send_raw(std::string(1, (char)ACK));
}
void Peer::send_nak() {
    send_raw(std::string(1, (char)NAK));
}
void Peer::send_frame(const std::string &payload, bool bad_lrc) {
    send_raw(frame_bytes(payload, bad_lrc));
}
void Peer::send_raw(const std::string &bytes) {
    loop_.post([this, bytes] { write_out(bytes); });
}
void Peer::drop_connection() {
    loop_.post([this] { drop_now(); });
}
void Peer::set_accept_and_drop(bool on) {
    loop_.post([this, on] { accept_and_drop_ = on; });
}
void Peer::pause_listening(int ms) {
    loop_.post([this, ms] {
        hold_port();
        reopen_at_ms_ = now_ms() + ms;
    });
}

void Peer::write_out(const std::string &bytes) {
    write_all(kind_ == Kind::Pty ? master_fd_ : conn_fd_, bytes);
}

void Peer::drop_now() {
    if (kind_ == Kind::Pty) {
        if (master_fd_ >= 0)
            ::close(master_fd_);
        master_fd_ = -1;
    } else {
        close_conn();
    }
}

int Peer::frames_seen(const std::string &payload) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    int n = 0;
    for (const auto &f : frames_) n += f == payload;
    return n;
}

int Peer::frames_total() const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    return (int)frames_.size();
}

int Peer::bad_frames() const {
    return loop_.locked(bad_frames_);
}

int Peer::acks_received() const {
    return loop_.locked(acks_);
}

int Peer::naks_received() const {
    return loop_.locked(naks_);
}

int Peer::connections() const {
    return loop_.locked(connections_);
}

std::vector<std::string> Peer::frames() const {
    return loop_.locked(frames_);
}

bool Peer::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return loop_.wait_for(pred, timeout_ms);
}

void Peer::close_conn() {
    if (kind_ == Kind::Tcp && conn_fd_ >= 0) {
        ::close(conn_fd_);
        conn_fd_ = -1;
    }
    rx_.clear();
}

// Parses what the device sent: single ACK/NAK bytes, and frames. Bytes that
// are neither (outside a frame) are skipped.
void Peer::handle_input(const unsigned char *data, size_t len) {
    rx_.append((const char *)data, len);
    for (;;) {
        if (rx_.empty())
            return;
        unsigned char b = (unsigned char)rx_[0];
        if (b == ACK || b == NAK) {
            rx_.erase(0, 1);
            std::lock_guard<std::mutex> lock(loop_.mutex());
            (b == ACK ? acks_ : naks_)++;
            loop_.changed().notify_all();
            continue;
        }
        if (b != STX) {
            rx_.erase(0, 1);
            continue;
        }
        std::string payload;
        Taken taken = take_lrc_frame(rx_, &payload);
        if (taken == Taken::Partial)
            return;  // the rest of the frame comes later
        bool ok = taken == Taken::Good;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            if (ok)
                frames_.push_back(payload);
            else
                bad_frames_++;
            handler = handler_;
            loop_.changed().notify_all();
        }
        if (ok && handler)
            handler(*this, payload);
    }
}

// One turn of the peer's thread, after what was posted.
void Peer::turn() {
    if (kind_ == Kind::Tcp && listen_fd_ < 0 && reopen_at_ms_ && now_ms() >= reopen_at_ms_) {
        if (reopen_listener())
            reopen_at_ms_ = 0;  // else tried again next round
    }

    pollfd p[2];
    int n = 0;
    int data_fd = kind_ == Kind::Pty ? master_fd_ : conn_fd_;
    if (data_fd >= 0)
        p[n++] = {data_fd, POLLIN, 0};
    int lfd = kind_ == Kind::Tcp ? listen_fd_ : -1;
    if (lfd >= 0)
        p[n++] = {lfd, POLLIN, 0};
    loop_.wait(p, (size_t)n, 10);

    for (int i = 0; i < n; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        if (p[i].fd == lfd) {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(loop_.mutex());
                connections_++;
                loop_.changed().notify_all();
            }
            if (accept_and_drop_) {
                ::close(fd);
                continue;
            }
            close_conn();  // one connection at a time: the newest wins
            set_nonblock(fd);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn_fd_ = fd;
        } else {
            unsigned char buf[4096];
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                handle_input(buf, (size_t)got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // TCP peer closed; a pty with no slave reader reports
                // EIO, which is not a reason to give the master up.
                if (kind_ == Kind::Tcp)
                    close_conn();
            }
        }
    }
}

}  // namespace linkpeer
