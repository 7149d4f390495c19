// The NGA peer: the reader's end of NGA frames over a HID stand-in or a pty.
// Plain POSIX descriptors and poll(2) on its own thread.
#include "nga_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "jstdlib/io.h"

namespace ngapeer {

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03;
constexpr size_t kReport = 65, kData = 63;
constexpr size_t kMaxMessage = 6000;

void checks(const std::string &payload, unsigned char *x, unsigned char *sum) {
    *x = 0;
    *sum = 0;
    for (unsigned char c : payload) {
        *x ^= c;
        *sum = static_cast<unsigned char>(*sum + c);
    }
}

}  // namespace

std::string frame(const std::string &payload) {
    unsigned char x, sum;
    checks(payload, &x, &sum);
    std::string f;
    f += char(STX);
    f += char(payload.size() & 0xFF);
    f += char((payload.size() >> 8) & 0xFF);
    f += payload;
    f += char(x);
    f += char(sum);
    f += char(ETX);
    return f;
}

Unframe unframe(std::string &buf, std::string *payload) {
    if (buf.empty())
        return Unframe::NeedMore;
    if (static_cast<unsigned char>(buf[0]) != STX)
        return Unframe::Junk;
    if (buf.size() < 3)
        return Unframe::NeedMore;
    size_t n =
        static_cast<unsigned char>(buf[1]) | (size_t(static_cast<unsigned char>(buf[2])) << 8);
    if (buf.size() < n + 6)
        return Unframe::NeedMore;
    std::string p = buf.substr(3, n);
    unsigned char x, sum;
    checks(p, &x, &sum);
    if (static_cast<unsigned char>(buf[3 + n]) != x ||
        static_cast<unsigned char>(buf[4 + n]) != sum ||
        static_cast<unsigned char>(buf[5 + n]) != ETX)
        return Unframe::Junk;
    buf.erase(0, n + 6);
    if (payload)
        *payload = p;
    return Unframe::Ok;
}

std::vector<std::string> to_reports(const std::string &message) {
    std::vector<std::string> out;
    size_t at = 0;
    do {
        size_t left = message.size() - at;
        size_t n = left > kData ? kData : left;
        std::string r(kReport, '\0');
        r[1] = char(n | (left > kData ? 0x80 : 0));
        memcpy(&r[2], message.data() + at, n);
        out.push_back(r);
        at += n;
    } while (at < message.size());
    return out;
}

bool Assembler::feed(const std::string &report, std::string *message) {
    if (report.size() < 2)
        return false;
    unsigned char ctl = static_cast<unsigned char>(report[1]);
    size_t n = ctl & 0x7F;
    bool more = ctl & 0x80;
    if (n > kData || n + 2 > report.size() || partial_.size() + n > kMaxMessage)
        dropping_ = true;
    if (dropping_) {
        partial_.clear();
        if (!more)
            dropping_ = false;
        return false;
    }
    partial_.append(report, 2, n);
    if (more)
        return false;
    *message = partial_;
    partial_.clear();
    return true;
}

std::string hex(const std::string &bytes) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string unhex(const std::string &text) {
    auto v = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += char(v(text[i]) << 4 | v(text[i + 1]));
    return out;
}

// ------------------------------------------------------------------ MSR record

unsigned MsrRecord::type() const {
    if (options && options_lead != 0 && (options_byte & 0x02)) {
        static const unsigned kTypes[4] = {3, 4, 5, 6};
        unsigned t = (options_byte >> 2) & 7;
        return t < 4 ? kTypes[t] : 0;
    }
    return (masked_status & 0x10) ? 2 : 1;
}

unsigned MsrRecord::encrypted_length(unsigned t) const {
    switch (type()) {
        case 1:
            return (t + 7) & ~7u;
        case 2:
            return (t + 15) & ~15u;
        case 3:
            return t ? 344 : 0;
        default:
            return 0;
    }
}

std::string MsrRecord::masked_track(int i) const {
    std::string t(track_len[i], '*');
    if (!t.empty()) {
        t.front() = i == 0 ? '%' : ';';
        t.back() = '?';
    }
    return t;
}

std::string MsrRecord::encrypted_track(int i) const {
    std::string t(encrypted_length(track_len[i]), '\0');
    for (size_t k = 0; k < t.size(); ++k) t[k] = char((k + 1 + i * 16) & 0xFF);
    return t;
}

std::string MsrRecord::key_serial() const {
    if (!ksn.empty())
        return ksn;
    return std::string(type() == 3 ? 11 : 10, '\x5A');
}

std::string MsrRecord::build() const {
    std::string r;
    r += char(options ? 0x40 : 0x00);
    for (unsigned l : track_len) r += char(l);
    r += char(masked_status);
    r += char(enc_status);
    if (options) {
        r += char(options_lead);
        if (options_lead != 0)
            r += char(options_byte);
    }
    for (int i = 0; i < 3; ++i)
        if ((masked_status >> i & 1) && track_len[i])
            r += masked_track(i);
    for (int i = 0; i < 3; ++i)
        if ((enc_status >> i & 1) && track_len[i])
            r += encrypted_track(i);
    size_t hash = options && options_lead && (options_byte & 1) ? 32 : 20;
    for (int i = 0; i < 3; ++i)
        if (enc_status >> (3 + i) & 1)
            r += std::string(hash, char(0xA0 + i));
    if (masked_status & 0x80)
        r += serial;
    if (enc_status & 0x80)
        r += key_serial();
    if (options && options_lead && (options_byte & 0x20)) {
        r += char(mac.size() & 0xFF);
        r += char(mac.size() >> 8);
        r += mac;
        r += std::string(10, '\x4B');
    }
    return r + trailing;
}

// ------------------------------------------------------------------ peer

std::unique_ptr<Peer> Peer::hid(uint16_t vendor, uint16_t product, const std::string &serial,
                                const std::string &product_name, const std::string &maker) {
    std::unique_ptr<Peer> p(new Peer);
    p->kind_ = Kind::Hid;
    p->vendor_ = vendor;
    p->product_ = product;
    p->product_name_ = product_name;
    p->maker_ = maker;
    static std::atomic<int> next{0};
    p->hid_path_ = "ngapeer-hid:" + std::to_string(next++);
    p->plug(serial);
    if (p->fd_ < 0)
        return nullptr;
    p->start();
    return p;
}

std::unique_ptr<Peer> Peer::pty() {
    std::unique_ptr<Peer> p(new Peer);
    p->kind_ = Kind::Pty;
    char name[128];
    if (openpty(&p->fd_, &p->slave_fd_, name, nullptr, nullptr) != 0)
        return nullptr;
    // Not inherited by a program a test starts meanwhile.
    fcntl(p->fd_, F_SETFD, FD_CLOEXEC);
    fcntl(p->slave_fd_, F_SETFD, FD_CLOEXEC);
    termios t;
    if (tcgetattr(p->slave_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p->slave_fd_, TCSANOW, &t);
    }
    fcntl(p->fd_, F_SETFL, fcntl(p->fd_, F_GETFL) | O_NONBLOCK);
    p->slave_path_ = name;
    p->start();
    return p;
}

namespace {
std::mutex g_plug_mu;
HidPlug g_plug;
}  // namespace

void set_hid_plug(HidPlug plug) {
    std::lock_guard<std::mutex> lock(g_plug_mu);
    g_plug = std::move(plug);
}

void Peer::plug(const std::string &serial) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    serial_ = serial;
    {
        std::lock_guard<std::mutex> lock(g_plug_mu);
        if (g_plug) {
            g_plug(
                HidIdentity{hid_path_, vendor_, product_, serial, maker_, product_name_, kReport},
                sv[0]);
            fd_ = sv[1];
            return;
        }
    }
    J_hid_info info;
    info.path = hid_path_;
    info.vendor = vendor_;
    info.product = product_;
    info.serial = serial;
    info.manufacturer = maker_;
    info.product_name = product_name_;
    J_io_hid_test_add(info, sv[0], kReport);
    fd_ = sv[1];
}

void Peer::start() {
    handler_ = [](const std::string &) { return Answer{std::string(1, '\x06')}; };
    loop_.start([this] { turn(); });
}

Peer::~Peer() {
    loop_.stop();
    if (kind_ == Kind::Hid)
        J_io_hid_test_remove(hid_path_.c_str());
    if (fd_ >= 0)
        close(fd_);
    if (slave_fd_ >= 0)
        close(slave_fd_);
}

void Peer::set_options(const Options &o) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    opts_ = o;
}

Peer::Options Peer::options() const {
    return loop_.locked(opts_);
}

void Peer::queue_answer(const Answer &a) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    answers_.push_back(a);
}

void Peer::on_request(Handler h) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    handler_ = std::move(h);
}

// Writes, unplugging and replugging happen on the peer's thread, in the
// order asked.
void Peer::send_raw(const std::string &bytes) {
    loop_.post([this, bytes] { write_now(bytes); });
}

void Peer::send_frames(const Answer &a) {
    std::string all;
    for (const std::string &p : a) all += frame(p);
    if (kind_ == Kind::Pty) {
        send_raw(all);
        return;
    }
    std::vector<std::string> reports;
    for (const std::string &p : a)
        for (const std::string &r : to_reports(frame(p))) reports.push_back(r);
    loop_.post([this, reports] {
        for (const std::string &r : reports) write_now(r);
    });
}

void Peer::unplug() {
    if (kind_ != Kind::Hid)
        return;
    std::lock_guard<std::mutex> lock(loop_.mutex());
    J_io_hid_test_remove(hid_path_.c_str());
    loop_.post_locked([this] {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        assembler_ = Assembler();
    });
}

void Peer::replug(const std::string &serial) {
    if (kind_ != Kind::Hid)
        return;
    std::lock_guard<std::mutex> lock(loop_.mutex());
    std::string as = serial.empty() ? serial_ : serial;
    loop_.post_locked([this, as] {
        J_io_hid_test_remove(hid_path_.c_str());
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        plug(as);
        std::lock_guard<std::mutex> lock(loop_.mutex());
        loop_.changed().notify_all();
    });
}

std::vector<std::string> Peer::requests() const {
    return loop_.locked(requests_);
}

size_t Peer::request_count() const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    return requests_.size();
}

size_t Peer::bad_frames() const {
    return loop_.locked(bad_);
}

std::vector<std::string> Peer::reports_received() const {
    return loop_.locked(reports_);
}

std::vector<std::string> Peer::transcript() const {
    return transcript_.all();
}

bool Peer::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return loop_.wait_for(pred, timeout_ms);
}

void Peer::write_now(const std::string &bytes) {
    if (fd_ < 0)
        return;
    transcript_.add("<- " + hex(bytes));
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = kind_ == Kind::Hid ? send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                       : write(fd_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return;
        at += kind_ == Kind::Hid ? bytes.size() : size_t(n);
    }
}

void Peer::write_frames(const Answer &a) {
    Options o = options();
    if (o.answer_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.answer_delay_ms));
    std::string joined;
    for (const std::string &p : a) {
        std::string f = frame(p);
        if (o.corrupt) {
            f[3 + p.size()] ^= 0x5A;  // the XOR byte
            std::lock_guard<std::mutex> lock(loop_.mutex());
            opts_.corrupt = false;
            o.corrupt = false;
        }
        if (kind_ == Kind::Hid) {
            for (const std::string &r : to_reports(f)) write_now(r);
        } else if (o.trickle_frames > 0) {
            {
                std::lock_guard<std::mutex> lock(loop_.mutex());
                opts_.trickle_frames = --o.trickle_frames;
            }
            size_t third = (f.size() + 2) / 3;
            for (size_t at = 0; at < f.size(); at += third) {
                if (at > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.trickle_gap_ms));
                write_now(f.substr(at, third));
            }
        } else if (o.coalesce) {
            joined += f;
        } else {
            write_now(f);
        }
    }
    if (!joined.empty())
        write_now(joined);
}

void Peer::handle_request(const std::string &payload) {
    Answer a;
    Options o;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        requests_.push_back(payload);
        o = opts_;
        if (!o.silent && o.nak_code == 0) {
            if (!answers_.empty()) {
                a = answers_.front();
                answers_.pop_front();
            } else if (handler_) {
                Handler h = handler_;
                loop_.mutex().unlock();
                a = h(payload);
                loop_.mutex().lock();
            }
        }
    }
    loop_.changed().notify_all();
    if (o.silent)
        return;
    if (o.nak_code != 0)
        a = {std::string{'\x15', char(o.nak_code >> 8), char(o.nak_code & 0xFF)}};
    if (!a.empty())
        write_frames(a);
}

void Peer::handle_bytes(const std::string &bytes) {
    rx_ += bytes;
    for (;;) {
        std::string payload;
        Unframe u = unframe(rx_, &payload);
        if (u == Unframe::NeedMore)
            return;
        if (u == Unframe::Junk) {
            // Resynchronise on the next STX.
            size_t next = rx_.find(char(STX), 1);
            rx_ = next == std::string::npos ? "" : rx_.substr(next);
            std::lock_guard<std::mutex> lock(loop_.mutex());
            bad_++;
            continue;
        }
        handle_request(payload);
    }
}

void Peer::handle_report(const std::string &report) {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        reports_.push_back(report);
    }
    std::string message;
    if (!assembler_.feed(report, &message))
        return;
    std::string payload;
    std::string buf = message;
    if (unframe(buf, &payload) != Unframe::Ok || !buf.empty()) {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        bad_++;
        loop_.changed().notify_all();
        return;
    }
    handle_request(payload);
}

// One turn of the peer's thread, after what was posted.
void Peer::turn() {
    pollfd p[1];
    size_t n = 0;
    if (fd_ >= 0)
        p[n++] = pollfd{fd_, POLLIN, 0};
    loop_.wait(p, n, sim::common::look_again_ms(50));
    if (n > 0 && (p[0].revents & POLLIN)) {
        char buf[8192];
        for (;;) {
            ssize_t got = kind_ == Kind::Hid ? recv(fd_, buf, sizeof buf, MSG_DONTWAIT)
                                             : read(fd_, buf, sizeof buf);
            if (got <= 0)
                break;
            std::string bytes(buf, size_t(got));
            transcript_.add("-> " + hex(bytes));
            if (kind_ == Kind::Hid)
                handle_report(bytes);
            else
                handle_bytes(bytes);
        }
    }
}

}  // namespace ngapeer
