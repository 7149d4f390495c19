// Hostile terminal; see link_flood.h.
#include "link_flood.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "fake_io.h"

namespace flood {

using namespace sim::common;

namespace {

constexpr size_t PIECE = 64 * 1024;
constexpr size_t MOST_HELD = 1u << 20;  // relayed bytes held for a slow side

int connect_to(const std::string &host, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    set_nonblock(fd);
    return fd;
}

// Writes what the descriptor takes of *bytes; false when the peer is gone.
bool write_some(int fd, std::string *bytes, uint64_t *count = nullptr) {
    while (!bytes->empty()) {
        ssize_t n = write(fd, bytes->data(), bytes->size());
        if (n > 0) {
            bytes->erase(0, size_t(n));
            if (count)
                *count += uint64_t(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

}  // namespace

bool kind_from_text(const std::string &text, Kind *out) {
    if (text == "nak")
        *out = Kind::Nak;
    else if (text == "badlrc")
        *out = Kind::BadLrc;
    else if (text == "random")
        *out = Kind::Random;
    else
        return false;
    return true;
}

std::unique_ptr<LinkFlood> LinkFlood::pty(Kind kind) {
    std::unique_ptr<LinkFlood> f(new LinkFlood());
    f->kind_ = kind;
    int slave = -1;
    if (!open_pty(&f->master_fd_, &slave, &f->slave_path_))
        return nullptr;
    close(slave);  // the host opens it by its path
    f->host_fd_ = f->master_fd_;
    f->flooding_ = true;
    f->thread_ = std::thread([p = f.get()] { p->run(); });
    return f;
}

std::unique_ptr<LinkFlood> LinkFlood::tcp(Kind kind, uint16_t upstream_port) {
    std::unique_ptr<LinkFlood> f(new LinkFlood());
    f->kind_ = kind;
    f->upstream_port_ = upstream_port;
    f->listen_fd_ = listen_loopback(&f->port_);
    if (f->listen_fd_ < 0)
        return nullptr;
    f->flooding_ = upstream_port == 0;
    f->note("listening");
    f->thread_ = std::thread([p = f.get()] { p->run(); });
    return f;
}

std::unique_ptr<LinkFlood> LinkFlood::dial(Kind kind, const std::string &host, uint16_t port) {
    std::unique_ptr<LinkFlood> f(new LinkFlood());
    f->kind_ = kind;
    f->host_fd_ = connect_to(host, port);
    if (f->host_fd_ < 0)
        return nullptr;
    f->connections_ = 1;
    f->note("connected");
    f->flooding_ = true;
    f->thread_ = std::thread([p = f.get()] { p->run(); });
    return f;
}

LinkFlood::~LinkFlood() {
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, host_fd_, up_fd_})
        if (fd >= 0)
            close(fd);
}

void LinkFlood::start() {
    chunk_.clear();
    flooding_ = true;
    note("flood on");
}

void LinkFlood::stop() {
    flooding_ = false;
    note("flood off");
}

std::vector<std::string> LinkFlood::transcript() const {
    std::lock_guard<std::mutex> lock(mu_);
    return transcript_;
}

void LinkFlood::note(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu_);
    transcript_.push_back(what);
}

bool LinkFlood::refill() {
    chunk_.clear();
    chunk_.reserve(PIECE);
    switch (kind_) {
        case Kind::Nak:
            chunk_.assign(PIECE, char(NAK));
            break;
        case Kind::BadLrc:
            while (chunk_.size() < PIECE) {
                // A frame as a terminal writes one, but for its check byte.
                chunk_ += lrc_frame("00.0000" + std::to_string(seed_++ % 100000));
                chunk_.back() ^= 0x5A;
            }
            break;
        case Kind::Random:
            while (chunk_.size() < PIECE) {
                seed_ ^= seed_ << 13;
                seed_ ^= seed_ >> 7;
                seed_ ^= seed_ << 17;
                for (int i = 0; i < 8; i++) chunk_.push_back(char(seed_ >> (8 * i)));
            }
            break;
    }
    return true;
}

void LinkFlood::run() {
    char buf[65536];
    while (!quit_) {
        pollfd p[3];
        int n = 0, host_at = -1, up_at = -1, listen_at = -1;
        if (host_fd_ >= 0) {
            short ev = POLLIN;
            if (!to_host_.empty() || flooding_)
                ev |= POLLOUT;
            p[n] = {host_fd_, ev, 0};
            host_at = n++;
        } else if (listen_fd_ >= 0) {
            p[n] = {listen_fd_, POLLIN, 0};
            listen_at = n++;
        }
        if (up_fd_ >= 0) {
            short ev = to_host_.size() < MOST_HELD ? POLLIN : 0;
            if (!to_up_.empty())
                ev |= POLLOUT;
            p[n] = {up_fd_, ev, 0};
            up_at = n++;
        }
        if (poll(p, nfds_t(n), 20) <= 0)
            continue;
        if (listen_at >= 0 && (p[listen_at].revents & POLLIN)) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                host_fd_ = fd;
                host_closed_ = false;
                connections_++;
                note("connected");
                if (upstream_port_)
                    up_fd_ = connect_to("127.0.0.1", upstream_port_);
            }
            continue;
        }
        bool host_gone = false;
        if (host_at >= 0) {
            short rev = p[host_at].revents;
            if (host_fd_ == master_fd_ && (rev & POLLHUP) && !(rev & POLLIN)) {
                // The slave side is not open (yet, or any more): wait for it.
                usleep(10000);
            } else if (rev & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t got = read(host_fd_, buf, sizeof buf);
                if (got > 0) {
                    received_ += uint64_t(got);
                    if (up_fd_ >= 0 && to_up_.size() < MOST_HELD)
                        to_up_.append(buf, size_t(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO)) {
                    host_gone = true;
                }
            }
            if (!host_gone && (rev & POLLOUT)) {
                if (!write_some(host_fd_, &to_host_))
                    host_gone = true;
                else if (flooding_ && to_host_.empty()) {
                    if (chunk_.empty())
                        refill();
                    uint64_t wrote = 0;
                    if (!write_some(host_fd_, &chunk_, &wrote))
                        host_gone = true;
                    flooded_ += wrote;
                }
            }
        }
        if (up_at >= 0) {
            short rev = p[up_at].revents;
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t got = read(up_fd_, buf, sizeof buf);
                if (got > 0)
                    to_host_.append(buf, size_t(got));
                else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    host_gone = true;  // the terminal behind went away: so does the link
            }
            if (!host_gone && (rev & POLLOUT) && !write_some(up_fd_, &to_up_))
                host_gone = true;
        }
        if (host_gone && host_fd_ != master_fd_) {
            close(host_fd_);
            host_fd_ = -1;
            if (up_fd_ >= 0)
                close(up_fd_);
            up_fd_ = -1;
            to_host_.clear();
            to_up_.clear();
            host_closed_ = true;
            note("host closed");
        }
    }
}

}  // namespace flood
