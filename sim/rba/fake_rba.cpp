// The fake RBA terminal: a poll(2) loop on its own thread, the link's
// terminal side, and the answers of the terminal model.
#include "fake_rba.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fake_io.h"

namespace fakerba {

using namespace sim::common;

namespace {

// A HID report is 32 bytes: one fixed byte, one length byte and up to 30 bytes of frame data.
// write_bytes fills reports to these sizes and input checks against them.
constexpr size_t kReport = 32, kReportData = 30;

// The message number from the first two characters, so "07.x" gives 7. A payload that doesn't
// start with two digits gives -1, which take_fault then matches only with faults armed for -1.
int two_digit_id(const std::string &payload) {
    if (payload.size() < 2 || !isdigit((unsigned char)payload[0]) ||
        !isdigit((unsigned char)payload[1]))
        return -1;
    return (payload[0] - '0') * 10 + (payload[1] - '0');
}

// Keeps empty fields: "a,b," gives "a", "b" and "", and an empty string gives one empty field. The
// result therefore has at least one element, which lets callers read parts[0] unchecked.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Takes digits only: no sign, no spaces, not empty. Nine digits at most keeps the value at
// 999999999 or below, so the sum can't overflow a 32-bit int. On failure *out is left as it was.
bool to_int(const std::string &s, int *out) {
    if (s.empty() || s.size() > 9)
        return false;
    int v = 0;
    for (char c : s) {
        if (!isdigit((unsigned char)c))
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// The terminal's side of the 8-bit escape of file data.
std::string unescape_8bit(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = (unsigned char)in[i];
        // An escape pair is 0xFF and one more byte: FF FF stands for FF, and FF 22 for 02 (0x22 -
        // 0x20). A lone FF at the very end has no partner and is kept as it is.
        if (c == 0xFF && i + 1 < in.size()) {
            unsigned char n = (unsigned char)in[++i];
            out.push_back(n == 0xFF ? (char)0xFF : (char)(n - 0x20));
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

}  // namespace

uint32_t crc32(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // One bit per step, lowest first. 0u - (crc & 1u) is all ones when the low bit is set and
        // zero otherwise, so the polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// What a terminal holds as it leaves the factory: a configuration read
// always finds these, so even a terminal never set up answers one with
// entries, never with a bare status.
State::State() {
    config[{91, 1}] = "0";                          // card data encryption: none
    config[{10, 11}] = "IDLE.K3Z      00 0000000";  // idle screen
}

std::string Terminal::frame(const std::string &payload) {
    return lrc_frame(payload);
}

// --- making one --------------------------------------------------------------------

std::unique_ptr<Terminal> Terminal::pty(Options o) {
    std::unique_ptr<Terminal> t(new Terminal(o));
    t->kind_ = Kind::Pty;
    // The slave stays open here so the master never sees a hang-up between
    // the device's opens.
    if (!open_pty(&t->master_fd_, &t->slave_fd_, &t->slave_path_))
        return nullptr;
    t->start();
    return t;
}

std::unique_ptr<Terminal> Terminal::tcp(Options o) {
    std::unique_ptr<Terminal> t(new Terminal(o));
    t->kind_ = Kind::Tcp;
    t->port_ = 0;
    t->listen_fd_ = listen_loopback(&t->port_);
    if (t->listen_fd_ < 0)
        return nullptr;
    t->start();
    return t;
}

// Comes back before any dialing is done: turn() makes the connection on the terminal's thread and
// repeats it after failures. Callers that need the line have to wait for connected().
std::unique_ptr<Terminal> Terminal::connect(const std::string &host, uint16_t port, Options o) {
    std::unique_ptr<Terminal> t(new Terminal(o));
    t->kind_ = Kind::Connect;
    t->host_ = host;
    t->connect_port_ = port;
    t->start();
    return t;
}

std::unique_ptr<Terminal> Terminal::hid(Options o) {
    std::unique_ptr<Terminal> t(new Terminal(o));
    t->kind_ = Kind::Hid;
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read gives one report, as a HID device
    // would. A stream socket could join reports, and input() looks at only one per call.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return nullptr;
    t->hid_fd_ = sv[0];
    t->hid_peer_fd_ = sv[1];
    set_nonblock(t->hid_fd_);
    t->start();
    return t;
}

// Hands over the host's end of the pair, which the caller then owns and closes. The field becomes
// -1, so a second call gives -1 and the destructor leaves the descriptor alone.
int Terminal::take_hid_fd() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    int fd = hid_peer_fd_;
    hid_peer_fd_ = -1;
    return fd;
}

// Called last by each factory: from here on the terminal's thread uses the descriptors and address
// fields, so they have to be set before.
void Terminal::start() {
    loop_.start([this] { turn(); });
}

Terminal::~Terminal() {
    // The thread has to be stopped before the descriptors are closed, or it could still poll or
    // write one of them. Those closed or handed over earlier are -1 and skipped.
    loop_.stop();
    for (int fd : {master_fd_, slave_fd_, listen_fd_, conn_fd_, hid_fd_, hid_peer_fd_})
        if (fd >= 0)
            ::close(fd);
}

// --- from other threads ------------------------------------------------------------------

void Terminal::with_state(const std::function<void(State &)> &fn) {
    // fn runs with the loop's mutex held, so it must not call methods that take the same mutex,
    // such as arm() or set_handler(): that would deadlock.
    std::lock_guard<std::mutex> lock(loop_.mutex());
    fn(state_);
}

State Terminal::state() const {
    return loop_.locked(state_);
}

void Terminal::set_handler(int id, Handler handler) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // An empty handler removes the entry, and the message goes back to builtin().
    if (handler)
        handlers_[id] = std::move(handler);
    else
        handlers_.erase(id);
}

Terminal::Handler Terminal::handler(int id) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    auto it = handlers_.find(id);
    return it == handlers_.end() ? Handler() : it->second;
}

void Terminal::arm(const Fault &fault) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // Faults are searched in the order they were armed, so the earliest one that matches a message
    // is used first.
    faults_.push_back(fault);
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    faults_.clear();
}

void Terminal::set_answer_delay(int id, int ms) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // Any negative id becomes -1, the delay for ids without one of their own. An entry of 0 still
    // counts: with 500 set for -1 and 0 for 11, message 11 is answered at once and the others
    // after 500 ms.
    answer_delays_[id < 0 ? -1 : id] = ms < 0 ? 0 : ms;
}

void Terminal::clear_answer_delays() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    answer_delays_.clear();
}

// The answer now, or after the delay set for its id. A delayed answer keeps
// the spoiling a fault put on it.
void Terminal::answer_in_time(int id, const std::string &payload) {
    int ms = 0;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        auto it = answer_delays_.find(id);
        if (it == answer_delays_.end())
            it = answer_delays_.find(-1);
        if (it != answer_delays_.end())
            ms = it->second;
    }
    if (ms <= 0) {
        answer(id, payload);
        return;
    }
    // Copied now because on_frame clears spoil_set_ as soon as this method returns, long before
    // the delayed answer is made. The callback puts the copy back just for its own answer.
    Out spoil = spoil_;
    bool spoiled = spoil_set_;
    later_.after(ms, [this, id, payload, spoil, spoiled] {
        spoil_ = spoil;
        spoil_set_ = spoiled;
        answer(id, payload);
        // A handler may send no reply, and then reply() has not used up the spoiling. Clearing it
        // here keeps it off the answer to a later message.
        spoil_set_ = false;
    });
}

void Terminal::send_unsolicited(const std::string &payload) {
    // Posted to the terminal's thread because out_ is used there without a lock. The frame then
    // waits its turn in pump_out.
    loop_.post([this, payload] {
        Out o;
        o.payload = payload;
        o.unsolicited = true;
        out_.push_back(o);
    });
}

void Terminal::drop_connection() {
    loop_.post([this] { close_data(); });
}

void Terminal::reply(const std::string &payload) {
    Out o;
    o.payload = payload;
    // The spoiling goes to the first reply only: a handler that replies twice to one message gets
    // its second frame out intact.
    if (spoil_set_) {
        o.bad_lrc = spoil_.bad_lrc;
        o.drop_byte = spoil_.drop_byte;
        o.junk = spoil_.junk;
        o.split = spoil_.split;
        spoil_set_ = false;
    }
    out_.push_back(o);
}

std::vector<TranscriptEntry> Terminal::transcript() const {
    return transcript_.all();
}

std::vector<std::string> Terminal::received() const {
    // Frames with a bad LRC are left out, since they were answered with a NAK and never reached
    // on_frame. A frame the host sent twice intact is listed twice.
    return transcript_.payloads([](const TranscriptEntry &e) { return e.from_host && !e.bad_lrc; });
}

int Terminal::received_count(const std::string &prefix) const {
    return count_prefixed(received(), prefix);
}

int Terminal::acks_received() const {
    return loop_.locked(acks_);
}

int Terminal::naks_received() const {
    return loop_.locked(naks_);
}

int Terminal::connections() const {
    return loop_.locked(connections_);
}

bool Terminal::connected() const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // For a terminal that dials in, the descriptor exists while the connect is still under way,
    // hence the second test. For a pty this says nothing about whether the device has the slave
    // open.
    return data_fd() >= 0 && !connecting_;
}

bool Terminal::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return loop_.wait_for(pred, timeout_ms);
}

void Terminal::record(TranscriptEntry e) {
    transcript_.add(std::move(e));
}

bool Terminal::take_fault(int id, Fault *out) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A fault armed for -1 fits any message.
        if (it->id != -1 && it->id != id)
            continue;
        *out = *it;
        // A count of 2 serves two messages and is then removed. A count of 0 or less is never
        // decremented, so that fault stays until clear_faults().
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
        return true;
    }
    return false;
}

// --- the wire ---------------------------------------------------------------------------

int Terminal::data_fd() const {
    switch (kind_) {
        case Kind::Pty:
            return master_fd_;
        case Kind::Hid:
            return hid_fd_;
        default:
            return conn_fd_;
    }
}

void Terminal::write_bytes(const std::string &bytes) {
    int fd = data_fd();
    if (fd < 0 || bytes.empty())
        return;
    if (kind_ != Kind::Hid) {
        write_all(fd, bytes.data(), bytes.size());
        return;
    }
    // Cuts the bytes into reports of up to 30, the last one padded with zeros: 70 bytes go out as
    // 30, 30 and 10. The length byte tells data from padding.
    for (size_t off = 0; off < bytes.size(); off += kReportData) {
        size_t n = std::min(kReportData, bytes.size() - off);
        char report[kReport] = {};
        report[0] = 0x02;
        report[1] = (char)n;
        memcpy(report + 2, bytes.data() + off, n);
        // The socket doesn't block, so a full queue gives EAGAIN. Each try then waits up to 10 ms
        // for room, which bounds the wait for one report at about a second; other errors give up
        // the whole write.
        for (int tries = 0; tries < 100; tries++) {
            if (::send(fd, report, kReport, MSG_NOSIGNAL) == (ssize_t)kReport)
                break;
            if (errno != EAGAIN && errno != EINTR)
                return;
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, 10);
        }
    }
}

void Terminal::write_split(const std::string &bytes) {
    // One byte per write with 2 ms between, so the reader has to put the frame together from
    // pieces: 50 bytes take about 100 ms, during which this thread does nothing else. Over HID
    // each byte gets a report of its own.
    for (char c : bytes) {
        write_bytes(std::string(1, c));
        ::usleep(2000);
    }
}

// Ends the current line and everything tied to it. Runs on the terminal's thread and takes the
// mutex itself, so the caller must not hold it.
void Terminal::close_data() {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // A reference, so that setting fd to -1 below changes the member itself. Without that the
        // destructor would close the same number again.
        int &fd = kind_ == Kind::Pty ? master_fd_ : kind_ == Kind::Hid ? hid_fd_ : conn_fd_;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        connecting_ = false;
        loop_.changed().notify_all();
    }
    // A terminal that dials in calls again, as after a restart.
    if (kind_ == Kind::Connect)
        connect_retry_at_ = now_ms() + opt_.redial_ms;
    // Half a frame, queued frames, delayed answers and an unfinished upload or print job all
    // belong to the old line. Left in place, they would leak into the next connection.
    rx_.clear();
    out_.clear();
    in_flight_ = false;
    later_.clear();
    upload_open_ = false;
    print_job_.clear();
}

void Terminal::try_connect() {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    std::string port = std::to_string(connect_port_);
    if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        connect_retry_at_ = now_ms() + 100;
        return;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
    if (fd >= 0) {
        set_nonblock(fd);
        int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
        // EINPROGRESS is the normal result on a non-blocking socket. The descriptor is kept with
        // connecting_ set, and turn() finds out through POLLOUT how the connect ended;
        // connections_ goes up only once it has succeeded.
        if (rc == 0 || errno == EINPROGRESS) {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            conn_fd_ = fd;
            connecting_ = rc != 0;
            if (rc == 0)
                connections_++;
        } else {
            ::close(fd);
            connect_retry_at_ = now_ms() + 100;
        }
    }
    freeaddrinfo(res);
}

// What the host sent: single ACK and NAK bytes, frames, and bytes that are
// neither (skipped). Over HID the reports are unwrapped first.
void Terminal::input(const unsigned char *p, size_t n) {
    if (kind_ == Kind::Hid) {
        // The length byte has to be 1 to 30 and lie within what was read. Anything else is dropped
        // whole, before it can reach rx_.
        if (n < 2 || p[1] == 0 || p[1] > kReportData || (size_t)p[1] + 2 > n)
            return;  // not a report this terminal would take
        rx_.append((const char *)p + 2, p[1]);
    } else {
        rx_.append((const char *)p, n);
    }
    // rx_ may hold several items or only part of one. If a frame leads to close_data(), that
    // empties rx_ and so ends this loop too.
    while (!rx_.empty()) {
        unsigned char b = (unsigned char)rx_[0];
        if (b == ACK || b == NAK) {
            rx_.erase(0, 1);
            {
                std::lock_guard<std::mutex> lock(loop_.mutex());
                (b == ACK ? acks_ : naks_)++;
                loop_.changed().notify_all();
            }
            // An ACK or NAK with nothing in flight is counted but has no other effect.
            if (!in_flight_)
                continue;
            if (b == ACK) {
                in_flight_ = false;
            } else {
                // The second copy goes out without the first one's spoiling, so a host that
                // refuses a damaged frame gets a good one. This resend doesn't count toward
                // resend_limit, which covers the timeouts in pump_out.
                send_copy(flight_, false);
                flight_deadline_ = now_ms() + opt_.resend_ms;
            }
            continue;
        }
        if (b != STX) {
            rx_.erase(0, 1);
            continue;
        }
        std::string payload;
        // The loop relies on a complete frame, good or bad, being taken out of rx_ here. A partial
        // one stays there until input() brings more bytes.
        Taken taken = take_lrc_frame(rx_, &payload);
        if (taken == Taken::Partial)
            return;  // the rest comes later
        if (taken == Taken::BadLrc) {
            // A damaged frame is recorded and refused before on_frame, so it uses up no armed
            // fault.
            record({true, payload, false, true});
            write_bytes(std::string(1, (char)NAK));
            continue;
        }
        record({true, payload, false, false});
        on_frame(payload);
    }
}

void Terminal::on_frame(const std::string &payload) {
    int id = two_digit_id(payload);
    Fault f;
    if (!take_fault(id, &f)) {
        // The ACK is written directly while answers go through out_, so the host sees the
        // acknowledgement ahead of the answer.
        write_bytes(std::string(1, (char)ACK));
        answer_in_time(id, payload);
        return;
    }
    switch (f.kind) {
        case FaultKind::NoAck:
            return;
        case FaultKind::Nak:
            // No answer is made. With a fault count of 1, a second copy from the host is handled
            // normally.
            write_bytes(std::string(1, (char)NAK));
            return;
        case FaultKind::Drop:
            close_data();
            return;
        case FaultKind::Mute:
            write_bytes(std::string(1, (char)ACK));
            return;
        case FaultKind::Delay:
            // The ACK is held back as well, not just the answer. A delay set for the id is added
            // on top: 200 ms here and 300 ms there make about 500 ms until the answer.
            later_.after(f.ms, [this, id, payload] {
                write_bytes(std::string(1, (char)ACK));
                answer_in_time(id, payload);
            });
            return;
        case FaultKind::DoubleAck:
            write_bytes(std::string(2, (char)ACK));
            answer_in_time(id, payload);
            return;
        case FaultKind::Inject: {
            write_bytes(std::string(1, (char)ACK));
            Out o;
            o.payload = f.payload;
            o.unsolicited = true;
            // Queued ahead of the answer. As pump_out looks only at the front of out_, an answer
            // made at once also waits for this frame.
            out_.push_back(o);
            answer_in_time(id, payload);
            return;
        }
        default:
            break;
    }
    // The remaining kinds damage the answer and not the ACK: they are noted in spoil_, where
    // reply() picks them up.
    spoil_ = Out();
    spoil_.bad_lrc = f.kind == FaultKind::BadLrc;
    spoil_.drop_byte = f.kind == FaultKind::DropByte;
    spoil_.junk = f.kind == FaultKind::Junk;
    spoil_.split = f.kind == FaultKind::Split;
    spoil_set_ = true;
    write_bytes(std::string(1, (char)ACK));
    answer_in_time(id, payload);
    // Cleared even if no reply was made, so that the spoiling can't hit the answer to another
    // message.
    spoil_set_ = false;
}

void Terminal::answer(int id, const std::string &payload) {
    Handler h;
    {
        // The handler is copied under the lock and called without it, so it may itself call
        // with_state(), set_handler() and the other locking methods.
        std::lock_guard<std::mutex> lock(loop_.mutex());
        auto it = handlers_.find(id);
        if (it != handlers_.end())
            h = it->second;
    }
    if (h)
        h(*this, id, payload);
    else
        builtin(id, payload);
}

// The terminal model's answers. Messages it has no answer for are
// acknowledged only (the frame ACK), as a terminal does for messages that
// need none.
void Terminal::builtin(int id, const std::string &payload) {
    std::string body = payload.size() > 3 ? payload.substr(3) : "";
    // s may be used only while this lock is held, so each branch builds its answer first, then
    // unlocks and replies. The upload and print job fields are used on this thread alone.
    std::unique_lock<std::mutex> lock(loop_.mutex());
    State &s = state_;
    switch (id) {
        case 0:  // reset, EMV cancel
            lock.unlock();
            reply(payload);
            return;
        case 7: {  // unit data
            // The position gives a field its meaning, so the unused ones are sent as "0" rather
            // than left out. 26 fields make 25 separators.
            std::vector<std::string> f(26, "0");
            f[0] = "RBA";
            f[1] = s.model;
            f[2] = s.serial;
            f[8] = s.version;
            f[14] = s.kernel;
            std::string out = "07.";
            for (size_t i = 0; i < f.size(); i++) out += (i ? std::string(1, FS) : "") + f[i];
            lock.unlock();
            reply(out);
            return;
        }
        case 11: {
            std::string out = "11." + s.status;
            lock.unlock();
            reply(out);
            return;
        }
        case 28: {  // set variable: two flag characters, six-digit number, value
            int var = 0;
            // The body "10000123ABC" sets variable 123 to "ABC": flags "10", number "000123", and
            // the rest is the value, which may be empty. A malformed body changes nothing, and no
            // answer is sent in either case.
            if (body.size() >= 8 && to_int(body.substr(2, 6), &var))
                s.variables[var] = body.substr(8);
            return;
        }
        case 29: {  // get variable: flag characters, then the six-digit number last
            int var = 0;
            std::string out = "29.";
            // The number is taken from the end, so the count of flag characters before it doesn't
            // matter. Variable 123 holding "ABC" is answered as "29.20000123ABC"; one never set
            // comes back with an empty value.
            if (body.size() >= 6 && to_int(body.substr(body.size() - 6), &var)) {
                char num[8];
                snprintf(num, sizeof num, "%06d", var);
                out += "20" + std::string(num) + s.variables[var];  // status, one character, number
            } else {
                out += "9";
            }
            lock.unlock();
            reply(out);
            return;
        }
        case 60: {  // configuration write: group GS index GS value, entries FS
            bool ok = !body.empty();
            for (const std::string &e : split(body, FS)) {
                std::vector<std::string> parts = split(e, GS);
                int g = 0, i = 0;
                if (parts.size() != 3 || !to_int(parts[0], &g) || !to_int(parts[1], &i)) {
                    ok = false;
                    // A bad entry makes the whole answer "60.9", but the good entries before and
                    // after it are still stored.
                    continue;
                }
                std::string value = parts[2];
                // A value longer than the width set for its entry is cut without an error: with a
                // width of 4, "12345" is stored and later read back as "1234".
                auto width = s.config_width.find({g, i});
                if (width != s.config_width.end() && value.size() > width->second)
                    value.resize(width->second);
                s.config[{g, i}] = value;
            }
            lock.unlock();
            reply(ok ? "60.2" : "60.9");
            return;
        }
        case 61: {  // configuration read: group GS index, entries FS
            std::string out;
            bool ok = !body.empty();
            for (const std::string &e : split(body, FS)) {
                if (e.empty())
                    continue;  // a trailing separator
                std::vector<std::string> parts = split(e, GS);
                int g = 0, i = 0;
                if (parts.size() != 2 || !to_int(parts[0], &g) || !to_int(parts[1], &i) ||
                    !s.config.count({g, i})) {
                    // One malformed or unknown entry fails the whole read: the answer is a bare
                    // "61.4", without the values found so far.
                    ok = false;
                    break;
                }
                if (!out.empty())
                    out += FS;
                out += parts[0] + GS + parts[1] + GS + s.config[{g, i}];
            }
            lock.unlock();
            reply(ok ? "61.2" + out : "61.4");
            return;
        }
        case 62: {  // file write block
            // type, '8', sequence (2), "0000", unpack flag, '1', [name FS], data
            if (body.size() < 10) {
                lock.unlock();
                reply("62.9");
                return;
            }
            char type = body[0];
            std::string rest = body.substr(10);
            // Type '0' is a whole file in one block, '1' the first of several, '3' the last, and
            // other types continue. Only '0' and '1' carry the name, and they discard an upload
            // left unfinished.
            if (type == '0' || type == '1') {
                size_t fs = rest.find(FS);
                if (fs == std::string::npos) {
                    lock.unlock();
                    reply("62.9");
                    return;
                }
                upload_name_ = rest.substr(0, fs);
                upload_data_ = rest.substr(fs + 1);
                upload_ogz_ = body[8] == '0';
                upload_open_ = true;
            } else if (upload_open_) {
                upload_data_ += rest;
            } else {
                lock.unlock();
                reply("62.9");
                return;
            }
            if (type == '0' || type == '3') {
                // Unescaped only once all blocks are joined, because an escape pair may be split
                // between two blocks. Blocks before the last get no answer beyond the frame ACK.
                s.files[upload_name_] = unescape_8bit(upload_data_);
                s.stored.push_back(upload_name_);
                upload_open_ = false;
                lock.unlock();
                reply("62.0");
            }
            return;
        }
        case 63: {  // find file: path, optionally FS "1" for the CRC
            std::vector<std::string> parts = split(body, FS);
            std::string name = parts[0];
            for (char &c : name) c = (char)toupper((unsigned char)c);
            auto it = s.files.find(name);
            std::string out = "63.9";
            if (it != s.files.end()) {
                out = "63.0";
                if (parts.size() > 1 && parts[1] == "1") {
                    char crc[16];
                    snprintf(crc, sizeof crc, "%08X", crc32(it->second));
                    out += FS + std::string(crc);
                }
            }
            lock.unlock();
            reply(out);
            return;
        }
        case 91: {  // print block: type, up to 1015 bytes
            if (body.empty()) {
                lock.unlock();
                reply("91.9");
                return;
            }
            char type = body[0];
            // Types work as in the file write: '0' and '1' start a new job, and '0' and '3' finish
            // it. Only a finished job is added to printed and answered.
            if (type == '0' || type == '1')
                print_job_.clear();
            print_job_ += body.substr(1);
            if (type == '0' || type == '3') {
                s.printed.push_back(print_job_);
                print_job_.clear();
                lock.unlock();
                reply("91.0");
            }
            return;
        }
        case 97:  // reboot: the line goes down shortly after the acknowledgement
            s.card.clear();
            lock.unlock();
            // The wait lets the frame ACK reach the host before the line drops. A pty or HID
            // terminal keeps its line open.
            later_.after(100, [this] {
                if (kind_ == Kind::Tcp || kind_ == Kind::Connect)
                    close_data();
            });
            return;
        default:
            return;
    }
}

// --- sending ------------------------------------------------------------------------------

void Terminal::send_copy(const Out &o, bool first) {
    std::string bytes = frame(o.payload);
    // Damage is done to the first copy only, so a resend arrives whole. XOR with a nonzero value
    // always changes the LRC byte.
    if (first && o.bad_lrc)
        bytes.back() = (char)(bytes.back() ^ 0x5A);
    // Takes out the middle byte: a frame of 8 bytes loses the one at index 4, so its start and end
    // stay in place.
    if (first && o.drop_byte && bytes.size() > 3)
        bytes.erase(bytes.size() / 2, 1);
    if (first && o.junk)
        bytes = "\x11junk\x7F" + bytes;
    // The transcript gets the payload as it was meant, even when the bytes on the wire are
    // damaged.
    record({false, o.payload, !first, false});
    if (first && o.split)
        write_split(bytes);
    else
        write_bytes(bytes);
}

void Terminal::pump_out() {
    int64_t now = now_ms();
    // At most one frame is in flight, and the next waits for its ACK or for the terminal to give
    // up. With a resend_limit of 3 an unanswered frame goes out four times.
    if (in_flight_ && now >= flight_deadline_) {
        if (flight_resends_ < opt_.resend_limit) {
            flight_resends_++;
            send_copy(flight_, false);
            flight_deadline_ = now + opt_.resend_ms;
        } else {
            in_flight_ = false;  // given up
            gap_until_ = now + opt_.gap_ms;
        }
    }
    if (in_flight_ || out_.empty() || data_fd() < 0)
        return;
    // Solicited answers ignore the gap, but one queued behind an unsolicited frame waits with it,
    // as the order of out_ is kept.
    if (out_.front().unsolicited && now < gap_until_)
        return;
    flight_ = out_.front();
    out_.pop_front();
    in_flight_ = true;
    flight_resends_ = 0;
    flight_deadline_ = now + opt_.resend_ms;
    gap_until_ = now + opt_.gap_ms;
    send_copy(flight_, true);
}

// Until the terminal's next time of its own: a later answer, a resend, the
// gap before an unsolicited frame, a redial.
int Terminal::next_wait_ms(int64_t now) const {
    int cap = sim::common::look_again_ms(10);
    int64_t at = -1;
    // Keeps the earliest of the times offered, with -1 meaning none so far.
    auto soonest = [&](int64_t t) { at = at < 0 ? t : std::min(at, t); };
    if (in_flight_)
        soonest(flight_deadline_);
    else if (!out_.empty() && out_.front().unsolicited && data_fd() >= 0)
        soonest(gap_until_);  // with no line it waits for one, not for a time
    if (kind_ == Kind::Connect && conn_fd_ < 0)
        soonest(connect_retry_at_);
    int ms = later_.wait_ms(now, cap < 0 ? INT32_MAX : cap);
    // A time already past gives 0, so that turn() comes round at once. With a resend due in 40 ms
    // and nothing sooner, the wait is 40.
    if (at >= 0)
        ms = (int)std::min<int64_t>(ms, std::max<int64_t>(0, at - now));
    // With nothing to wait for, -1 lets the wait last until a descriptor is ready or the loop is
    // woken.
    return ms == INT32_MAX ? -1 : ms;
}

// One turn of the terminal's thread, after what was posted.
void Terminal::turn() {
    int64_t now = now_ms();
    // Runs before pump_out so that a delayed answer due now is queued and can go out in this same
    // turn.
    later_.run_due(now);
    if (kind_ == Kind::Connect && conn_fd_ < 0 && now >= connect_retry_at_)
        try_connect();
    pump_out();

    pollfd p[2];
    int n = 0;
    int dfd = data_fd();
    // The data descriptor goes first, so bytes already waiting on the old connection are read
    // before a newly accepted one closes it.
    if (dfd >= 0)
        p[n++] = {dfd, (short)(connecting_ ? POLLOUT : POLLIN), 0};
    if (listen_fd_ >= 0)
        p[n++] = {listen_fd_, POLLIN, 0};
    // The clock is read again because connecting and sending may have taken a while since the turn
    // began.
    loop_.wait(p, (size_t)n, next_wait_ms(now_ms()));

    for (int i = 0; i < n; i++) {
        if (!p[i].revents)
            continue;
        if (p[i].fd == listen_fd_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Has to come before conn_fd_ is set, as it closes whatever that field holds and
            // clears the old connection's queues.
            close_data();  // one connection at a time: the newest wins
            set_nonblock(fd);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(loop_.mutex());
            conn_fd_ = fd;
            connections_++;
            loop_.changed().notify_all();
            continue;
        }
        if (connecting_) {
            // POLLOUT says only that the connect has ended; SO_ERROR tells whether it worked.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                close_data();
                // Set after close_data(), which has just put the redial at redial_ms: a failed
                // attempt is repeated after 100 ms, while a lost connection waits the full time.
                connect_retry_at_ = now_ms() + 100;
            } else {
                std::lock_guard<std::mutex> lock(loop_.mutex());
                connecting_ = false;
                connections_++;
                loop_.changed().notify_all();
            }
            continue;
        }
        unsigned char buf[4096];
        ssize_t got = ::read(p[i].fd, buf, sizeof buf);
        if (got > 0) {
            // For HID one read is one report, and the buffer is far larger than 32 bytes, so none
            // is cut short.
            input(buf, (size_t)got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The host went away. A pty master reports EIO while no one
            // has the slave open, which is no reason to give it up.
            if (kind_ != Kind::Pty)
                close_data();
        }
    }
}

}  // namespace fakerba
