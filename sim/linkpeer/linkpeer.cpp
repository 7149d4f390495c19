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
    wake_pipe(&wake_rd_, &wake_wr_);
    handler_ = [](Peer &peer, const std::string &payload) {
        peer.send_ack();
        peer.send_frame("OK " + payload);
    };
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
    for (int fd : {master_fd_, slave_fd_, listen_fd_, hold_fd_, conn_fd_, wake_rd_, wake_wr_})
        if (fd >= 0)
            ::close(fd);
}

void Peer::on_frame(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void Peer::queue(Command cmd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(cmd));
    }
    wake();
}

void Peer::wake() {
    if (wake_wr_ >= 0) {
        char c = 1;
        (void)!::write(wake_wr_, &c, 1);
    }
}

void Peer::send_ack() {
    queue({Command::Write, std::string(1, (char)ACK)});
}
void Peer::send_nak() {
    queue({Command::Write, std::string(1, (char)NAK)});
}
void Peer::send_frame(const std::string &payload, bool bad_lrc) {
    queue({Command::Write, frame_bytes(payload, bad_lrc)});
}
void Peer::send_raw(const std::string &bytes) {
    queue({Command::Write, bytes});
}
void Peer::drop_connection() {
    queue({Command::Drop, {}});
}
void Peer::set_accept_and_drop(bool on) {
    queue({on ? Command::AcceptDrop : Command::AcceptKeep, {}});
}
void Peer::pause_listening(int ms) {
    Command c{Command::Pause, {}};
    c.ms = ms;
    queue(std::move(c));
}

int Peer::frames_seen(const std::string &payload) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto &f : frames_) n += f == payload;
    return n;
}

int Peer::frames_total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)frames_.size();
}

int Peer::bad_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_frames_;
}

int Peer::acks_received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acks_;
}

int Peer::naks_received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return naks_;
}

int Peer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<std::string> Peer::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool Peer::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (pred())
            return true;
        int64_t left = end - now_ms();
        if (left <= 0)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(left < 20 ? left : 20));
    }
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
            std::lock_guard<std::mutex> lock(mutex_);
            (b == ACK ? acks_ : naks_)++;
            changed_.notify_all();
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
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok)
                frames_.push_back(payload);
            else
                bad_frames_++;
            handler = handler_;
            changed_.notify_all();
        }
        if (ok && handler)
            handler(*this, payload);
    }
}

void Peer::run() {
    for (;;) {
        std::deque<Command> cmds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            cmds.swap(commands_);
        }
        for (Command &c : cmds) {
            int out = kind_ == Kind::Pty ? master_fd_ : conn_fd_;
            switch (c.type) {
                case Command::Write:
                    write_all(out, c.bytes);
                    break;
                case Command::Drop:
                    if (kind_ == Kind::Pty) {
                        if (master_fd_ >= 0)
                            ::close(master_fd_);
                        master_fd_ = -1;
                    } else {
                        close_conn();
                    }
                    break;
                case Command::AcceptDrop:
                    accept_and_drop_ = true;
                    break;
                case Command::AcceptKeep:
                    accept_and_drop_ = false;
                    break;
                case Command::Pause:
                    hold_port();
                    reopen_at_ms_ = now_ms() + c.ms;
                    break;
            }
        }
        if (kind_ == Kind::Tcp && listen_fd_ < 0 && reopen_at_ms_ && now_ms() >= reopen_at_ms_) {
            if (reopen_listener())
                reopen_at_ms_ = 0;  // else tried again next round
        }

        pollfd p[3];
        int n = 0;
        p[n++] = {wake_rd_, POLLIN, 0};
        int data_fd = kind_ == Kind::Pty ? master_fd_ : conn_fd_;
        if (data_fd >= 0)
            p[n++] = {data_fd, POLLIN, 0};
        int lfd = kind_ == Kind::Tcp ? listen_fd_ : -1;
        if (lfd >= 0)
            p[n++] = {lfd, POLLIN, 0};
        ::poll(p, (nfds_t)n, 10);

        char w[64];
        while (::read(wake_rd_, w, sizeof w) > 0) {
        }
        for (int i = 1; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (p[i].fd == lfd) {
                int fd = ::accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_++;
                    changed_.notify_all();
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
}

}  // namespace linkpeer
