// The fault link: recognition of the link formats, the rules, and the one
// poll loop that moves the bytes.
#include "faultlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <jstdlib/io.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>

#include "fake_io.h"

namespace faultlink {

namespace {

// In the STX format ACK, NAK and EOT are whole units of one byte, while STX opens a frame and ETX
// closes its data.
constexpr unsigned char STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15;
// A frame that stays cut short this long passes as junk.
constexpr int64_t kStaleMs = 300;
// The most message bytes write_out() puts in one report: with the 65-byte default, two leading
// bytes and 63 of data.
constexpr size_t kReportData = 63;
// The host is given this long to answer a frame the link made up.
constexpr int64_t kSwallowMs = 1000;

// Picks from the per-side pairs. rx_, rx_since_, hid_partial_ and drop_left_ go by the side the
// bytes come from, out_ by the side they go to.
int idx(Side s) {
    return s == Side::Host ? 0 : 1;
}
Side other(Side s) {
    return s == Side::Host ? Side::Device : Side::Host;
}
int64_t now_ms() {
    return sim::common::now_ms();
}
bool is_control(unsigned char c) {
    return c == ACK || c == NAK || c == EOT;
}

// Replies whose data is binary and counted, so an ETX inside them ends
// nothing: their name is followed by two digits and a 2-byte length.
bool counted_name(const std::string &buf) {
    static const char *names[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};
    // STX and three letters must be there before a name can be told. With fewer bytes cut_stx()
    // goes on with its plain scan, which finds no end yet or a very short frame.
    if (buf.size() < 4)
        return false;
    std::string n = buf.substr(1, 3);
    // Compared in upper case, so "c20" counts as "C20".
    for (char &c : n) c = (char)toupper((unsigned char)c);
    for (const char *m : names)
        if (n == m)
            return true;
    return false;
}

// Junk: bytes up to the next one that may start a unit (first byte included).
size_t junk_run(const std::string &buf, bool stx_controls) {
    // Starts at 1, so at least one byte goes even when the first is an STX. cut_nga() calls this
    // for a frame with a bad check, and with a run of 0 on_bytes() would cut the same bytes for
    // ever.
    size_t i = 1;
    while (i < buf.size()) {
        unsigned char c = (unsigned char)buf[i];
        if (c == STX || (stx_controls && is_control(c)))
            break;
        ++i;
    }
    return i;
}

// Moves the first n bytes of buf into the frame. A caller that wants the payload copies it out
// before this call, since the bytes are gone from buf afterwards.
void take(std::string &buf, size_t n, Frame *out, Frame::Kind kind) {
    out->kind = kind;
    out->bytes = buf.substr(0, n);
    buf.erase(0, n);
}

// A write that waits (a little) while the descriptor is full: the link must
// not lose what it forwards. What it makes up itself (lossy) is dropped when
// the host does not keep up, so a flood never stalls the line.
void write_fd(int fd, const std::string &bytes, bool lossy) {
    size_t at = 0;
    // A try is counted when a write made no headway, not when it wrote something. Each waits up to
    // 10 ms, so a forwarded unit gets about 2 s of a full descriptor in all, a lossy one about 10
    // ms, and what is left then is dropped.
    for (int tries = 0; at < bytes.size() && tries < (lossy ? 1 : 200);) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
        ++tries;
    }
}

}  // namespace

// ------------------------------------------------------------ recognition

Cut cut_stx(std::string &buf, Frame *out) {
    // NeedMore leaves buf as it was; Cut::Frame takes at least one byte off it, be it a frame, a
    // control byte or junk. The loop in on_bytes() ends because of that.
    if (buf.empty())
        return Cut::NeedMore;
    auto c0 = (unsigned char)buf[0];
    if (is_control(c0)) {
        take(buf, 1, out, c0 == ACK ? Frame::Ack : c0 == NAK ? Frame::Nak : Frame::Eot);
        return Cut::Frame;
    }
    if (c0 != STX) {
        take(buf, junk_run(buf, true), out, Frame::Junk);
        return Cut::Frame;
    }
    // Counted layout: STX at 0, name at 1 to 3, digits at 4 and 5, length at 6 and 7 with the high
    // byte first, data from 8. With a length of 5 the ETX is at 13 and the LRC at 14, 15 bytes in
    // all. When the ETX or the LRC does not fit, the plain scan below gets its chance.
    if (counted_name(buf)) {
        if (buf.size() < 8)
            return Cut::NeedMore;
        size_t len = ((size_t)(unsigned char)buf[6] << 8) | (unsigned char)buf[7];
        if (buf.size() < 8 + len + 2)
            return Cut::NeedMore;
        if ((unsigned char)buf[8 + len] == ETX) {
            unsigned char x = 0;
            // The LRC is the XOR of everything after the STX, the ETX included.
            for (size_t i = 1; i <= 8 + len; ++i) x ^= (unsigned char)buf[i];
            if ((unsigned char)buf[9 + len] == x) {
                out->payload = buf.substr(1, 7 + len);
                take(buf, 10 + len, out, Frame::Data);
                return Cut::Frame;
            }
        }
    }
    // Any other frame ends at the first ETX whose next byte is the LRC of
    // what came before; an ETX in the data with a wrong "LRC" after it is
    // taken for data.
    unsigned char x = 0;
    // x takes in the ETX before it is compared. For the payload "A" it is 0x41 ^ 0x03 = 0x42, so
    // 02 41 03 42 is a whole frame.
    for (size_t i = 1; i < buf.size(); ++i) {
        x ^= (unsigned char)buf[i];
        if ((unsigned char)buf[i] != ETX)
            continue;
        // The ETX is the last byte so far, and whether it ends the frame depends on the next one.
        if (i + 1 >= buf.size())
            return Cut::NeedMore;
        if ((unsigned char)buf[i + 1] == x) {
            out->payload = buf.substr(1, i - 1);
            take(buf, i + 2, out, Frame::Data);
            return Cut::Frame;
        }
    }
    // No end in sight: the bytes stay in buf, and turn() gives up on the first of them once they
    // are older than kStaleMs.
    return Cut::NeedMore;
}

Cut cut_nga(std::string &buf, Frame *out) {
    if (buf.empty())
        return Cut::NeedMore;
    if ((unsigned char)buf[0] != STX) {
        take(buf, junk_run(buf, false), out, Frame::Junk);
        return Cut::Frame;
    }
    if (buf.size() < 3)
        return Cut::NeedMore;
    // The length has its low byte first and counts the payload alone. The other six bytes are STX,
    // the two of the length, XOR, sum and ETX: 02 03 00 opens a frame of 9 bytes.
    size_t n = (unsigned char)buf[1] | ((size_t)(unsigned char)buf[2] << 8);
    if (buf.size() < n + 6)
        return Cut::NeedMore;
    unsigned char x = 0, sum = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= (unsigned char)buf[3 + i];
        sum = (unsigned char)(sum + (unsigned char)buf[3 + i]);
    }
    // XOR, sum (modulo 256) and ETX must all fit. Neither check covers the length bytes.
    bool good = (unsigned char)buf[3 + n] == x && (unsigned char)buf[4 + n] == sum &&
                (unsigned char)buf[5 + n] == ETX;
    // The length may itself be wrong, so the n + 6 bytes are not thrown away together: junk goes
    // up to the next STX, and a real frame starting inside them is still found.
    if (!good) {
        take(buf, junk_run(buf, false), out, Frame::Junk);
        return Cut::Frame;
    }
    out->payload = buf.substr(3, n);
    take(buf, n + 6, out, Frame::Data);
    return Cut::Frame;
}

std::string stx_frame(const std::string &payload) {
    // Starting from ETX gives the same as adding it last, since the order of an XOR does not
    // matter. cut_stx() checks the same value.
    unsigned char x = ETX;
    for (char c : payload) x ^= (unsigned char)c;
    return std::string(1, (char)STX) + payload + (char)ETX + (char)x;
}

std::string nga_frame(const std::string &payload) {
    unsigned char x = 0, sum = 0;
    for (char c : payload) {
        x ^= (unsigned char)c;
        sum = (unsigned char)(sum + (unsigned char)c);
    }
    std::string f(1, (char)STX);
    // Two bytes of length, so a payload can have at most 65535 bytes.
    f += (char)(payload.size() & 0xFF);
    f += (char)((payload.size() >> 8) & 0xFF);
    return f + payload + (char)x + (char)sum + (char)ETX;
}

std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned, for a signed char above 0x7F would give a negative index into d.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string &text) {
    std::string out;
    // Takes the digits in pairs and leaves an odd last one out. std::stoi throws on a pair that
    // does not start with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += (char)std::stoi(text.substr(i, 2), nullptr, 16);
    return out;
}

// ------------------------------------------------------------ rule text

namespace {
// The one table for both directions: rule_from_text() looks up the word, rule_to_text() searches
// for the value. A fault that is not in it is written with an empty name, which does not read
// back.
const std::map<std::string, Fault> &fault_names() {
    static const std::map<std::string, Fault> names = {
        {"delay", Fault::Delay},          {"drop", Fault::Drop},
        {"double", Fault::Double},        {"replay", Fault::Replay},
        {"garbage", Fault::FloodGarbage}, {"frames", Fault::FloodFrames},
        {"naks", Fault::FloodNaks},       {"oversize", Fault::Oversize},
        {"silence", Fault::Silence},      {"hangup", Fault::HangUp},
        {"nakstorm", Fault::NakStorm},    {"behind", Fault::Behind},
    };
    return names;
}
// Escaped so a text stays one word.
std::string word(const std::string &text) {
    // Spaces are replaced after escape() has run, so the backslash of \x20 is not escaped again.
    // rule_from_text() splits at white space and would otherwise cut a text such as "A B" in two.
    std::string e = sim::common::escape(text), out;
    for (char c : e) out += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return out;
}
}  // namespace

std::string rule_to_text(const Rule &r) {
    std::string name;
    for (const auto &[n, f] : fault_names())
        if (f == r.fault)
            name = n;
    std::string t = std::string("from=") + (r.from == Side::Host ? "host" : "device") +
                    " match=" + word(r.match) + " nth=" + std::to_string(r.nth) + " fault=" + name +
                    " ms=" + std::to_string(r.ms) + " count=" + std::to_string(r.count) +
                    " to=" + (r.to == Side::Host ? "host" : "device") +
                    " payload=" + word(r.payload) + " replay=" + word(r.replay);
    // "before" is a word without a value: there when set, left out when not.
    return r.before ? t + " before" : t;
}

// Fields the line does not name keep what *r had. On false *r may already hold the words read
// before the bad one, and *why says what was wrong.
bool rule_from_text(const std::string &line, Rule *r, std::string *why) {
    std::istringstream in(line);
    std::string w;
    bool have_fault = false;
    while (in >> w) {
        // Splits at the first '=', so a value may hold more of them. A word with none is all key
        // with an empty value, which is how "before" is recognised.
        size_t eq = w.find('=');
        std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (k == "from" || k == "to") {
            (k == "from" ? r->from : r->to) = v == "device" ? Side::Device : Side::Host;
        } else if (k == "match" || k == "payload" || k == "replay") {
            (k == "match"     ? r->match
             : k == "payload" ? r->payload
                              : r->replay) = sim::common::unescape(v);
        } else if (k == "nth" || k == "ms" || k == "count") {
            (k == "nth" ? r->nth : k == "ms" ? r->ms : r->count) = atoi(v.c_str());
        } else if (k == "before") {
            // An unknown fault name fails this test and is reported as an unknown word.
            r->before = true;
        } else if (k == "fault" && fault_names().count(v)) {
            r->fault = fault_names().at(v);
            have_fault = true;
        } else {
            *why = "unknown word " + w;
            return false;
        }
    }
    if (!have_fault)
        *why = "no fault= given";
    return have_fault;
}

// ------------------------------------------------------------ set-up

std::unique_ptr<Link> Link::pty(const std::string &device_slave_path, Framing f, uint64_t seed) {
    // Owned from the start: each early return destroys the half-built link, and ~Link closes and
    // removes what it has so far.
    std::unique_ptr<Link> l(new Link);
    l->mode_ = Mode::Pty;
    l->framing_ = f;
    // A seed of 0 becomes 1, because next_random() shifts and XORs its state and would stay at 0
    // for good.
    l->rng_ = seed ? seed : 1;
    l->device_path_ = device_slave_path;
    l->dev_fd_ = ::open(device_slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (l->dev_fd_ < 0)
        return nullptr;
    // Raw mode keeps the terminal from changing, echoing or acting on bytes, since both formats
    // send control bytes and binary data. If the settings cannot be read the link goes on without
    // it.
    termios t;
    if (tcgetattr(l->dev_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(l->dev_fd_, TCSANOW, &t);
    }
    char tmpl[] = "/tmp/faultlinkXXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    // Set once the directory exists, for ~Link takes a non-empty dir_ as one it has to remove.
    l->dir_ = tmpl;
    l->host_path_ = l->dir_ + "/tty";
    if (!l->open_host() || !l->start_thread())
        return nullptr;
    return l;
}

std::unique_ptr<Link> Link::tcp(uint16_t upstream, Framing f, uint64_t seed) {
    std::unique_ptr<Link> l(new Link);
    l->mode_ = Mode::Tcp;
    l->framing_ = f;
    l->rng_ = seed ? seed : 1;
    l->upstream_ = upstream;
    // The device side is not connected here: turn() connects to upstream_ when a host has been
    // accepted, anew for each connection.
    l->listen_fd_ = sim::common::listen_loopback(&l->port_);
    if (l->listen_fd_ < 0 || !l->start_thread())
        return nullptr;
    return l;
}

std::unique_ptr<Link> Link::hid(int device_fd, const std::string &path, uint16_t vendor,
                                uint16_t product, const std::string &serial,
                                const std::string &maker, const std::string &product_name,
                                size_t report_size, Framing f, uint64_t seed) {
    return hid_link(false, device_fd, path, vendor, product, serial, maker, product_name,
                    report_size, f, seed);
}

std::unique_ptr<Link> Link::hid_stream(int device_fd, const std::string &path, uint16_t vendor,
                                       uint16_t product, const std::string &serial,
                                       size_t report_size, Framing f, uint64_t seed) {
    return hid_link(true, device_fd, path, vendor, product, serial, "", "", report_size, f, seed);
}

std::unique_ptr<Link> Link::hid_link(bool stream, int device_fd, const std::string &path,
                                     uint16_t vendor, uint16_t product, const std::string &serial,
                                     const std::string &maker, const std::string &product_name,
                                     size_t report_size, Framing f, uint64_t seed) {
    std::unique_ptr<Link> l(new Link);
    l->mode_ = Mode::Hid;
    l->hid_stream_ = stream;
    l->framing_ = f;
    l->rng_ = seed ? seed : 1;
    // The link owns device_fd from here on and closes it in ~Link, also when the set-up below
    // fails.
    l->dev_fd_ = device_fd;
    sim::common::set_nonblock(device_fd);
    l->hid_path_ = path;
    l->hid_vendor_ = vendor;
    l->hid_product_ = product;
    l->hid_serial_ = serial;
    l->hid_maker_ = maker;
    l->hid_product_name_ = product_name;
    l->report_size_ = report_size;
    // A stream report needs its id, its count and a byte at least.
    if ((stream && report_size < 3) || !l->open_host() || !l->start_thread())
        return nullptr;
    return l;
}

// Makes the host's end of the line, at set-up and again from turn() after a hang-up. The path
// stays the same both times, so a host that retries it finds the new pty or HID device.
bool Link::open_host() {
    if (mode_ == Mode::Pty) {
        std::string slave;
        if (!sim::common::open_pty(&host_fd_, &host_slave_fd_, &slave))
            return false;
        return sim::common::point_link(host_path_, slave);
    }
    if (mode_ == Mode::Hid) {
        int sv[2];
        // SOCK_SEQPACKET keeps the bounds of each write, so one write is one report, as on a real
        // HID device. sv[0] becomes the device the host opens and sv[1] stays with the link.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        sim::common::set_nonblock(sv[1]);
        J_hid_info info;
        info.path = hid_path_;
        info.vendor = hid_vendor_;
        info.product = hid_product_;
        info.serial = hid_serial_;
        info.manufacturer = hid_maker_;
        info.product_name = hid_product_name_;
        J_io_hid_test_add(info, sv[0], report_size_);
        host_fd_ = sv[1];
        return true;
    }
    return true;  // tcp: the next accept
}

// Takes the line down without ending the link. It can be called again, since closed descriptors
// become -1. A pty or HID link keeps its device side open through a hang-up.
void Link::close_host() {
    // While the line is down its path leads nowhere: a service retrying it
    // must not open the pty number the system hands to another test next.
    if (mode_ == Mode::Pty)
        ::unlink(host_path_.c_str());
    if (mode_ == Mode::Hid)
        J_io_hid_test_remove(hid_path_.c_str());
    if (host_fd_ >= 0)
        ::close(host_fd_);
    if (host_slave_fd_ >= 0)
        ::close(host_slave_fd_);
    host_fd_ = host_slave_fd_ = -1;
    // Over TCP each host connection has its own one to the upstream, so both go together and the
    // next accept makes a new pair.
    if (mode_ == Mode::Tcp && dev_fd_ >= 0) {
        ::close(dev_fd_);
        dev_fd_ = -1;
    }
    // Half a unit from before the cut must not be joined to the first bytes after it.
    rx_[0].clear();
    rx_[1].clear();
    hid_partial_[0].clear();
    hid_partial_[1].clear();
}

bool Link::start_thread() {
    return loop_.start([this] { turn(); });
}

Link::~Link() {
    // The thread polls and reads the descriptors closed below, so it has to be gone first.
    loop_.stop();
    close_host();
    // close_host() has set dev_fd_ to -1 over TCP, so it is not closed a second time here.
    for (int fd : {dev_fd_, listen_fd_})
        if (fd >= 0)
            ::close(fd);
    if (!dir_.empty()) {
        ::unlink(host_path_.c_str());
        ::rmdir(dir_.c_str());
    }
}

// ------------------------------------------------------------ rules

void Link::add(const Rule &r) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // The place in rules_ is the number fired() takes. heal() empties the list, so numbers start
    // again at 0 after it.
    rules_.push_back(Armed{r});
}

// Ends the faults in force, fired or not. Frames the two sides really sent stay queued, a delayed
// one with its delay, and a hang-up already set still happens and comes back at its time.
void Link::heal() {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        rules_.clear();
        floods_.clear();
        // What the faults made up and has not gone yet goes no more.
        for (std::deque<Pending> &q : out_)
            q.erase(std::remove_if(q.begin(), q.end(), [](const Pending &p) { return p.injected; }),
                    q.end());
        // For both times 0 is off, -1 is on without end, and anything else is the time it ends.
        silent_until_ = storm_until_ = 0;
        drop_left_[0] = drop_left_[1] = 0;
        note("!! heal");
    }
    // The thread may be waiting for a time that no longer matters; once woken it works out its
    // wait anew.
    loop_.wake();
}

bool Link::fired(size_t rule) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // A number past the end, as after heal(), is false.
    return rule < rules_.size() && rules_[rule].fired;
}

size_t Link::fired_count() const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    return (size_t)std::count_if(rules_.begin(), rules_.end(),
                                 [](const Armed &a) { return a.fired; });
}

std::vector<Frame> Link::frames() const {
    return loop_.locked(frames_);
}

// Counts what the link received, the frames it kept included. What it made up itself is not in
// frames_. An empty match takes all data frames of that side.
size_t Link::count(Side from, const std::string &match) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    size_t n = 0;
    for (const Frame &f : frames_)
        n += f.from == from && f.kind == Frame::Data && f.payload.find(match) != std::string::npos;
    return n;
}

// The longest row of equal payloads from one side, among those holding match. The other side's
// frames, control bytes and junk do not break a row: "A", "A", "B", "A" gives 2 for "A".
size_t Link::longest_run(Side from, const std::string &match) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    size_t best = 0, run = 0;
    // Points into frames_, which cannot grow while the lock is held.
    const std::string *last = nullptr;
    for (const Frame &f : frames_) {
        if (f.from != from || f.kind != Frame::Data)
            continue;
        if (last && *last == f.payload) {
            ++run;
        } else {
            run = 1;
            last = &f.payload;
        }
        if (f.payload.find(match) != std::string::npos)
            best = std::max(best, run);
    }
    return best;
}

bool until(const std::function<bool()> &pred, int timeout_ms) {
    // Real time: the caller is no party of a simulated clock.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // pred is asked before the time is looked at, so it runs at least once even with a timeout of
    // 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// pred runs without the loop's lock, so it may call fired(), count() and the others that take it.
// Under the lock such a call would block on itself.
bool Link::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return until(pred, timeout_ms);
}

std::vector<std::string> Link::transcript() const {
    return loop_.locked(transcript_);
}

// Called with the lock held. The first line sets the zero of the times in the transcript.
void Link::note(const std::string &line) {
    if (!started_ms_)
        started_ms_ = now_ms();
    // Later lines are dropped, so a long flood cannot fill the memory.
    if (transcript_.size() < 20000)
        transcript_.push_back(std::to_string(now_ms() - started_ms_) + " " + line);
}

// ------------------------------------------------------------ the loop

uint64_t Link::next_random() {
    // xorshift64*: small, and the same bytes for the same seed.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_ * 2685821657736338717ull;
}

std::string Link::garbage(size_t n) {
    std::string g;
    // The top byte is taken, since the high bits of this generator are the better mixed ones.
    for (size_t i = 0; i < n; ++i) g += (char)(next_random() >> 56);
    return g;
}

std::string Link::random_frame() {
    std::string p;
    // 4 to 43 characters from 0x20 to 0x7E, so the payload has no control byte in it and the frame
    // is well formed in either format.
    size_t n = 4 + next_random() % 40;
    for (size_t i = 0; i < n; ++i) p += (char)(0x20 + (next_random() >> 56) % 0x5F);
    return framing_ == Framing::Stx ? stx_frame(p) : nga_frame(p);
}

std::string Link::nak_unit() {
    // The length is given because the payload holds a zero byte, at which a plain C string would
    // end.
    return framing_ == Framing::Stx ? std::string(1, (char)NAK)
                                    : nga_frame(std::string("\x15\x00\x01", 3));
}

void Link::set_latency(int ms) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // Holds for what is sent from now on; units already queued keep their time.
    latency_ms_ = std::max(ms, 0);
}

// Only queues, with the lock held; flush_due() writes. Injected units are those heal() takes back
// and write_out() may drop when the receiver is full.
void Link::send(Side to, const std::string &bytes, int64_t at, bool injected) {
    std::deque<Pending> &q = out_[idx(to)];
    // With a latency of 20, a frame delayed by 500 at time 1000 is due at 1520. One sent at 1100
    // would be due at 1120 and is moved to 1520, behind it.
    at += latency_ms_;
    // Order on the wire is kept: nothing overtakes a delayed frame.
    if (!q.empty())
        at = std::max(at, q.back().at);
    q.push_back(Pending{at, to, bytes, injected});
    if (injected)
        note(std::string("!! ") + (to == Side::Device ? "-> " : "<- ") + hex(bytes.substr(0, 256)));
    // The host will answer this frame with an ACK or NAK, but the device never sent it and would
    // take the answer for one to its own frame. on_unit() keeps one such answer for each count
    // here.
    if (injected && to == Side::Host && framing_ == Framing::Stx &&
        (unsigned char)bytes[0] == STX) {
        ++acks_to_swallow_;
        swallow_until_ = std::max(swallow_until_, at + kSwallowMs);
    }
}

void Link::write_out(Side to, const std::string &bytes, bool lossy) {
    int fd = to == Side::Host ? host_fd_ : dev_fd_;
    // With the line down the bytes are lost, as on an unplugged cable.
    if (fd < 0)
        return;
    if (mode_ != Mode::Hid) {
        write_fd(fd, bytes, lossy);
        return;
    }
    if (hid_stream_) {
        for (size_t at = 0; at < bytes.size();) {
            // With 64-byte reports 100 bytes go as 62 and 38. The rest of the last report stays
            // zero and its count tells where the data ends. The minimum size hid_link() asks for
            // makes n at least 1, without which this loop would not end.
            size_t n = std::min(bytes.size() - at, report_size_ - 2);
            std::string r(report_size_, '\0');
            r[0] = 0x02;
            r[1] = (char)n;
            memcpy(&r[2], bytes.data() + at, n);
            write_fd(fd, r, lossy);
            at += n;
        }
        return;
    }
    size_t at = 0;
    // Runs once even for an empty message, which goes as one report with a count of 0.
    do {
        size_t left = bytes.size() - at, n = std::min(left, kReportData);
        std::string r(report_size_ > 2 ? report_size_ : 65, '\0');
        // The top bit says that more reports of this message follow. 100 bytes go as 63 with 0xBF,
        // then 37 with 0x25.
        r[1] = (char)(n | (left > kReportData ? 0x80 : 0));
        memcpy(&r[2], bytes.data() + at, std::min(n, r.size() - 2));
        write_fd(fd, r, lossy);
        at += n;
    } while (at < bytes.size());
}

void Link::flush_due(int64_t now) {
    for (std::deque<Pending> &q : out_) {
        // send() keeps the times in a queue from going down, so nothing behind the first unit that
        // is not due can be due.
        while (!q.empty() && q.front().at <= now) {
            Pending p = std::move(q.front());
            q.pop_front();
            write_out(p.to, p.bytes, p.injected);
        }
    }
}

// Called once a turn, it adds one round to each running flood. A flood with ms=0 ends here before
// it has sent anything, unlike a silence or a NAK storm, where 0 means no end.
void Link::run_floods(int64_t now) {
    for (auto it = floods_.begin(); it != floods_.end();) {
        if (it->until <= now) {
            note("!! flood off");
            it = floods_.erase(it);
            continue;
        }
        // A flood goes as fast as the host takes it, no faster: nothing
        // piles up in the link to arrive after the flood has ended.
        if (out_[idx(it->to)].size() > 16) {
            ++it;
            continue;
        }
        // One unit per send: over HID each goes as a message of its own.
        if (it->kind == Fault::FloodGarbage) {
            send(it->to, garbage(64), now, true);
        } else if (it->kind == Fault::FloodNaks) {
            for (int i = 0; i < 8; ++i) send(it->to, nak_unit(), now, true);
            naks_ += 8;
        } else {
            send(it->to,
                 it->payload.empty()
                     ? random_frame()
                     : (framing_ == Framing::Stx ? stx_frame(it->payload) : nga_frame(it->payload)),
                 now, true);
        }
        ++it;
    }
}

void Link::on_bytes(Side from, const std::string &bytes) {
    std::string &rx = rx_[idx(from)];
    // The age counts from the first byte of what waits, not from the last: bytes that trickle in
    // do not keep a cut-short frame alive.
    if (rx.empty())
        rx_since_[idx(from)] = now_ms();
    rx += bytes;
    for (;;) {
        Frame f;
        f.from = from;
        Cut c = framing_ == Framing::Stx ? cut_stx(rx, &f) : cut_nga(rx, &f);
        if (c == Cut::NeedMore)
            break;
        // A unit was found, so the age of what is left behind it starts anew.
        rx_since_[idx(from)] = now_ms();
        on_unit(f);
    }
}

void Link::on_message(Side from, const std::string &message) {
    std::string m = message;
    Frame f;
    f.from = from;
    // The message must be one NGA frame exactly. Too short, badly checked or with bytes left over,
    // it passes as junk, which no rule matches.
    if (cut_nga(m, &f) != Cut::Frame || !m.empty()) {
        f.kind = Frame::Junk;
        f.payload.clear();
    }
    // The whole message is forwarded, not just what cut_nga() took off.
    f.bytes = message;
    on_unit(f);
}

// Decides what becomes of one unit, with the lock held. The tests go in order: silence, answers to
// made-up frames, NAK storm, frames left to drop, then the rules. A unit stopped by an earlier
// test does not count towards a rule's nth.
void Link::on_unit(const Frame &in) {
    int64_t now = now_ms();
    Frame f = in;
    f.at_ms = now;
    Side to = other(f.from);
    bool pass = true;
    // Copies f as it is at that moment, so forwarded has to be set before it is called.
    auto record = [&] {
        frames_.push_back(f);
        note(std::string(f.from == Side::Host ? "-> " : "<- ") + (f.forwarded ? "" : "(kept) ") +
             hex(f.bytes.substr(0, 256)));
    };
    // A silence takes both directions and all kinds of unit, junk too.
    if (silent_until_ == -1 || now < silent_until_) {
        f.forwarded = false;
        record();
        return;
    }
    if (f.from == Side::Host && (f.kind == Frame::Ack || f.kind == Frame::Nak)) {
        // Answers that did not come in time are given up, so a later ACK to a real frame is not
        // kept by mistake.
        if (now > swallow_until_)
            acks_to_swallow_ = 0;
        if (acks_to_swallow_ > 0) {
            --acks_to_swallow_;
            f.forwarded = false;
            record();
            return;
        }
    }
    if (f.from == Side::Host && f.kind == Frame::Data &&
        (storm_until_ == -1 || now < storm_until_)) {
        f.forwarded = false;
        record();
        // Not marked as injected, so it waits for a slow host and stays queued through heal(): the
        // host's frame was kept and this is its answer.
        send(Side::Host, nak_unit(), now, false);
        ++naks_;
        return;
    }
    if (f.kind == Frame::Data && drop_left_[idx(f.from)] > 0) {
        --drop_left_[idx(f.from)];
        f.forwarded = false;
        record();
        return;
    }
    std::vector<Rule> firing;
    if (f.kind == Frame::Data) {
        for (Armed &a : rules_) {
            // Data frames alone are looked at, and an empty match fits any of them.
            if (a.fired || a.rule.from != f.from ||
                f.payload.find(a.rule.match) == std::string::npos)
                continue;
            // With nth=3 the first two matches are counted and the third fires; 0 and 1 both fire
            // on the first. A rule fires once.
            if (++a.seen < a.rule.nth)
                continue;
            a.fired = true;
            firing.push_back(a.rule);
        }
    }
    // Faults that take the cued frame itself.
    std::vector<std::string> after_cue;
    // Two passes over the fired rules: this one settles whether the cued frame goes on and what
    // goes ahead of it, the one below adds what comes after. The frame itself is queued between
    // them.
    for (const Rule &r : firing) {
        note("!! cue " + std::to_string((int)r.fault));
        switch (r.fault) {
            case Fault::Delay:
                pass = false;
                // The frame is recorded as kept, though it still goes later.
                send(to, f.bytes, now + r.ms, false);
                break;
            case Fault::Drop:
                pass = false;
                // The cued frame is the first of count: with 3, the next two data frames from this
                // side go as well.
                drop_left_[idx(f.from)] = r.count - 1;
                break;
            case Fault::NakStorm:
                storm_until_ = r.ms ? now + r.ms : -1;
                // A cue from the device still passes; the storm then meets the host's next frame.
                if (f.from == Side::Host) {
                    pass = false;
                    send(Side::Host, nak_unit(), now, false);
                    ++naks_;
                }
                break;
            case Fault::Replay: {
                std::vector<std::string> old;
                // Looks for earlier frames of the other side, so that the sender of the cued frame
                // gets old answers again.
                for (const Frame &e : frames_)
                    if (e.from == to && e.kind == Frame::Data &&
                        e.payload.find(r.replay) != std::string::npos)
                        old.push_back(e.bytes);
                // Keeps the latest count of them, still in order: of five found with count=2, the
                // last two.
                if ((int)old.size() > r.count)
                    old.erase(old.begin(), old.end() - r.count);
                if (r.before) {
                    for (const std::string &o : old) send(f.from, o, now, true);
                    // The cued frame goes on once the stale ones are out.
                    pass = false;
                    // The stale frames and the cued one are in different queues, so nothing but
                    // the time puts them in order; hence at least 1 ms.
                    send(to, f.bytes, now + std::max(r.ms, 1), false);
                } else {
                    for (const std::string &o : old) after_cue.push_back(o);
                }
                break;
            }
            default:
                break;
        }
    }
    f.forwarded = pass;
    record();
    // Queued before the second pass, so it is the last entry of its queue when Double or Behind
    // appends to it.
    if (pass)
        send(to, f.bytes, now, false);
    for (const Rule &r : firing) {
        switch (r.fault) {
            case Fault::Double:
                // With no delay the copy follows in the same write, as a
                // line delivers a frame sent twice.
                if (!r.ms && pass && (mode_ != Mode::Hid || hid_stream_) && !out_[idx(to)].empty())
                    out_[idx(to)].back().bytes += f.bytes;
                else
                    send(to, f.bytes, now + r.ms, false);
                // The host answers both copies while the device waits for one answer, so the other
                // is kept.
                if (to == Side::Host && framing_ == Framing::Stx) {
                    ++acks_to_swallow_;
                    swallow_until_ = std::max(swallow_until_, now + r.ms + kSwallowMs);
                }
                break;
            case Fault::Behind: {
                std::string extra =
                    framing_ == Framing::Stx ? stx_frame(r.payload) : nga_frame(r.payload);
                note(std::string("!! behind ") + hex(extra.substr(0, 256)));
                // Over HID each message is a write of its own; a cued frame
                // held back (a delay) or kept takes no company.
                if (pass && (mode_ != Mode::Hid || hid_stream_) && !out_[idx(to)].empty()) {
                    out_[idx(to)].back().bytes += extra;
                    // The host's ACK of it is the link's business (send()
                    // sees to that for what goes on its own).
                    if (to == Side::Host && framing_ == Framing::Stx) {
                        ++acks_to_swallow_;
                        swallow_until_ = std::max(swallow_until_, now + kSwallowMs);
                    }
                } else {
                    send(to, extra, now, true);
                }
                break;
            }
            case Fault::Replay:
                if (!r.before)
                    for (const std::string &o : after_cue) send(f.from, o, now + r.ms, true);
                break;
            case Fault::FloodGarbage:
            case Fault::FloodFrames:
            case Fault::FloodNaks:
                // The first unit goes on the next turn, from run_floods().
                floods_.push_back(Flood{r.fault, r.to, now + r.ms, r.payload});
                break;
            case Fault::Oversize: {
                std::string big;
                if (framing_ == Framing::Stx) {
                    // A well-formed frame that is merely long; the NGA one below announces 65535
                    // bytes and then brings count random ones.
                    big = stx_frame(std::string((size_t)r.count, 'A'));
                } else {
                    big = std::string("\x02\xFF\xFF", 3) + garbage((size_t)r.count);
                }
                send(r.to, big, now, true);
                break;
            }
            case Fault::Silence:
                // What is already on its way still goes; nothing more does.
                silent_until_ = r.ms ? now + r.ms : -1;
                break;
            case Fault::HangUp:
                // The line stays up another 50 ms, so what is due now can still go out; what is
                // queued for later is dropped with it. With ms=200 it goes down at +50 and comes
                // back at +250.
                hangup_at_ = now + 50;
                reopen_at_ = hangup_at_ + (r.ms ? r.ms : 1000);
                break;
            default:
                break;
        }
    }
}

// Until the link's next time of its own (under its lock): a delayed frame,
// a flood's next unit or its end, a cut-short frame turning into junk, a
// hang-up or the line coming back.
int Link::next_wait_ms(int64_t now) const {
    int cap = sim::common::look_again_ms(10);
    int64_t at = -1;
    auto soonest = [&](int64_t t) { at = at < 0 ? t : std::min(at, t); };
    for (const std::deque<Pending> &q : out_)
        if (!q.empty())
            soonest(q.front().at);
    if (!floods_.empty())
        soonest(now + 1);
    for (Side s : {Side::Host, Side::Device})
        if (!rx_[idx(s)].empty())
            soonest(rx_since_[idx(s)] + kStaleMs + 1);
    if (hangup_at_)
        soonest(hangup_at_);
    if (reopen_at_)
        soonest(reopen_at_);
    if (at < 0)
        return cap;
    // A time already past gives 0. With 305 ms to go the wait is 10 on the real clock and the full
    // 305 on the simulated one, where cap is -1.
    int64_t ms = std::max<int64_t>(0, at - now);
    return (int)(cap < 0 ? ms : std::min<int64_t>(ms, cap));
}

// One turn of the link's thread.
void Link::turn() {
    char buf[65536];
    std::vector<pollfd> p;
    int host_at = -1, dev_at = -1, listen_at = -1;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        int64_t now = now_ms();
        if (hangup_at_ && now >= hangup_at_) {
            hangup_at_ = 0;
            ++hangups_;
            note("!! hang up");
            close_host();
            // Units still queued belonged to the old line and must not come out on the new one.
            out_[0].clear();
            out_[1].clear();
        }
        // The line has to go down before it comes back. A turn that runs late can do both, since
        // hangup_at_ has just been cleared.
        if (reopen_at_ && now >= reopen_at_ && !hangup_at_) {
            reopen_at_ = 0;
            note("!! line back");
            if (mode_ != Mode::Tcp && !open_host())
                note("!! line did not come back");
        }
        // Before flush_due(), so that a flood's units go out in the same turn.
        run_floods(now);
        flush_due(now);
        // A frame cut short too long passes as junk, a byte at a time.
        for (Side s : {Side::Host, Side::Device}) {
            std::string &rx = rx_[idx(s)];
            while (!rx.empty() && now - rx_since_[idx(s)] > kStaleMs) {
                Frame f;
                f.from = s;
                f.kind = Frame::Junk;
                // The first byte was a false start, and the rest may hold whole units. In the STX
                // format 02 41 06 gives 02 as junk, then 41 as junk, then 06 as an ACK.
                f.bytes = rx.substr(0, 1);
                rx.erase(0, 1);
                on_unit(f);
                std::string rest;
                // rx is empty when on_bytes() appends rest to it, so the bytes are not there twice
                // and their age starts anew, which ends this loop.
                rest.swap(rx);
                on_bytes(s, rest);
            }
        }
        // The junk just released is due at once and would otherwise wait for the end of the turn.
        flush_due(now);
    }
    // After a hang-up a TCP host is not accepted until the line is back; its connection waits at
    // the listening socket.
    bool cut = reopen_at_ != 0;
    if (host_fd_ >= 0) {
        host_at = (int)p.size();
        p.push_back(pollfd{host_fd_, POLLIN, 0});
    }
    if (dev_fd_ >= 0) {
        dev_at = (int)p.size();
        p.push_back(pollfd{dev_fd_, POLLIN, 0});
    }
    if (listen_fd_ >= 0 && host_fd_ < 0 && !cut) {
        listen_at = (int)p.size();
        p.push_back(pollfd{listen_fd_, POLLIN, 0});
    }
    int wait_ms;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        wait_ms = next_wait_ms(now_ms());
    }
    // Without the lock, so that tests can add rules and read the record meanwhile.
    loop_.wait(p.data(), p.size(), wait_ms);
    std::lock_guard<std::mutex> lock(loop_.mutex());
    if (listen_at >= 0 && (p[listen_at].revents & POLLIN)) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(upstream_);
            // The socket is still blocking here, so the result of the connect is known at once. If
            // it fails the host's connection is closed too, and the host sees the line drop.
            if (up >= 0 && ::connect(up, (sockaddr *)&a, sizeof a) == 0) {
                sim::common::set_nonblock(up);
                // Each unit goes on the wire as it is written, as the
                // service's and the fakes' own sockets do: Nagle would hold a
                // frame behind an ACK byte for the peer's delayed ACK, bytes
                // no reader can see (and a simulated clock would run past).
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                host_fd_ = fd;
                dev_fd_ = up;
                note("!! connected");
            } else {
                if (up >= 0)
                    ::close(up);
                ::close(fd);
            }
        }
    }
    for (int at : {host_at, dev_at}) {
        if (at < 0 || !(p[at].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Side from = at == host_at ? Side::Host : Side::Device;
        // Read again from the member: over TCP, handling the host's side may have closed both
        // descriptors, and the device's poll result is then out of date.
        int fd = from == Side::Host ? host_fd_ : dev_fd_;
        if (fd < 0)
            continue;
        // Reads until the descriptor has no more. For HID each read gives one report.
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                std::string bytes(buf, (size_t)n);
                if (mode_ != Mode::Hid) {
                    on_bytes(from, bytes);
                    continue;
                }
                // Too short to hold a count.
                if (bytes.size() < 2)
                    continue;
                if (hid_stream_) {
                    // One report of the stream: its count says how much of
                    // it is bytes; a count out of range passes what there is.
                    size_t cnt = std::min<size_t>((unsigned char)bytes[1], bytes.size() - 2);
                    on_bytes(from, bytes.substr(2, cnt));
                    continue;
                }
                // One report: put the message back together.
                unsigned ctl = (unsigned char)bytes[1];
                // The reverse of write_out(): the low seven bits are the count, cut to what the
                // report really holds.
                size_t cnt = std::min<size_t>(ctl & 0x7F, bytes.size() - 2);
                std::string &part = hid_partial_[idx(from)];
                part.append(bytes, 2, cnt);
                // No top bit: the last report of the message. The swap leaves the part empty for
                // the next one.
                if (!(ctl & 0x80)) {
                    std::string m;
                    m.swap(part);
                    on_message(from, m);
                }
                continue;
            }
            // Zero is the end of the stream, and EAGAIN means that all is read for now. Over TCP
            // an end on either side closes both, and the next turn listens again.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (mode_ == Mode::Tcp) {
                    note("!! closed");
                    close_host();
                }
                // A pty's master reads EIO while the host has its port
                // closed; the link keeps the slave open, so it does not
                // spin on a hang-up.
            }
            break;
        }
    }
    // The clock is read again, since units read after the wait are stamped later than the start of
    // the turn. Those due go out now, not after another wait.
    flush_due(now_ms());
}

}  // namespace faultlink
