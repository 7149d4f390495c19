// The fake TCPX terminal: plain POSIX descriptors and poll(2) on a thread
// of its own.
#include "fake_tcpx.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_io.h"

namespace faketcpx {

using namespace sim::common;

namespace {

// Two uppercase digits per byte, so the bytes 0A FF give "0AFF". The loop variable is unsigned
// because a plain char of 0x80 or more may be negative and would be printed sign-extended.
std::string hex_of(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// High byte first, so 300 becomes 01 2C. The value is cut to its low 16 bits, which limits the
// bodies measured with it to 65535 bytes.
std::string be16(size_t v) {
    return std::string{(char)(v >> 8 & 0xFF), (char)(v & 0xFF)};
}

// Two fields of exactly 12 bytes, filled with NULs or cut. The fixed 24 bytes are what puts scode
// at offset 30 in on_f1() and decode().
std::string names(const char *sender, const char *receiver) {
    std::string s(sender), r(receiver);
    s.resize(12, '\0');
    r.resize(12, '\0');
    return s + r;
}

// Gives -1 past the end, which no real byte can equal, so a short packet fails the comparisons
// made on it instead of being read out of bounds.
int byte(const std::string &s, size_t i) {
    return i < s.size() ? (unsigned char)s[i] : -1;
}

}  // namespace

// --- wire forms ------------------------------------------------------------------

std::string Terminal::frame(const std::string &payload, bool bad_lrc) {
    // The last byte is spoilt after the frame is built. XOR with a non-zero value changes it
    // whatever it was, so the check is sure to differ.
    std::string f = lrc_frame(payload);
    if (bad_lrc)
        f.back() ^= 0x21;
    return f;
}

// Three bytes become four characters of six bits each, all in the range 0x40 to 0x7F, so no
// control byte of the link can appear inside. A last group of one or two bytes gives two or three
// characters. The bytes 00 01 05 give 40 40 44 45, plus the closing 40 added below for whole
// groups.
std::string Terminal::armour(const std::string &bytes) {
    std::string out;
    size_t n = bytes.size();
    auto at = [&](size_t i) { return i < n ? (unsigned char)bytes[i] : 0u; };
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        size_t chars = n - i >= 3 ? 4 : n - i + 1;
        for (size_t k = 0; k < chars; k++) out.push_back((char)(0x40 | (v >> (18 - 6 * k) & 0x3F)));
    }
    // Whole groups get one extra character, so 3 bytes make 5 characters and 6 make 9. dearmour()
    // passes over it because a single character left at the end cannot hold a byte.
    if (n && n % 3 == 0)
        out.push_back(0x40);
    return out;
}

// The reverse of armour(): a group of k characters gives k - 1 bytes, missing ones counting as
// zero bits. The loop condition needs two characters to go on, which drops the closing 0x40. Just
// the low six bits are used, so characters outside the alphabet are not reported.
std::string Terminal::dearmour(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 4) {
        size_t chars = std::min<size_t>(4, text.size() - i);
        unsigned v = 0;
        for (size_t k = 0; k < 4; k++)
            v = v << 6 | (k < chars ? (unsigned char)text[i + k] & 0x3F : 0);
        for (size_t k = 0; k + 1 < chars; k++) out.push_back((char)(v >> (16 - 8 * k) & 0xFF));
    }
    return out;
}

// After the two length bytes come type 4, seq, status, a 1 and the 24 bytes of names, which puts
// scode at offset 30, reason at 31, the data length at 32 and the data at 34. on_f1() and decode()
// use the same offsets, so a change here has to be made there too.
std::string Terminal::pack(const VegaPacket &p, int seq) {
    std::string body;
    body.push_back(4);
    body.push_back((char)seq);
    body.push_back((char)p.status);
    body.push_back(1);
    body += names("VEGA", "QUILVAR");
    body.push_back((char)p.scode);
    body.push_back((char)p.reason);
    // The inner data length goes low byte first, unlike the outer length from be16(), which is
    // high byte first and does not count its own two bytes.
    body.push_back((char)(p.data.size() & 0xFF));
    body.push_back((char)(p.data.size() >> 8 & 0xFF));
    body += p.data;
    return be16(body.size()) + body;
}

// --- life --------------------------------------------------------------------------

std::unique_ptr<Terminal> Terminal::pty(Options o) {
    // Everything the thread reads (the clock's zero, the seeded draws, the link path and the line)
    // is set before start(). On a null return the unique_ptr destroys the half-made terminal, so
    // its destructor clears up the directory.
    std::unique_ptr<Terminal> t(new Terminal(o));
    t->t0_ = now_ms();
    t->draws_.seed(o.seed);
    if (o.link_path.empty()) {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/faketcpx.XXXXXX";
        if (!mkdtemp(tmpl))
            return nullptr;
        // A non-empty dir_ marks the path as made here. It stays empty for a path given by the
        // caller, and the destructor then removes neither link nor directory.
        t->dir_ = tmpl;
        t->link_path_ = t->dir_ + "/tty";
    } else {
        t->link_path_ = o.link_path;
    }
    if (!t->open_line())
        return nullptr;
    t->start();
    return t;
}

// Both the pty and the link must succeed before any member changes, so a failure leaves the
// terminal as it was. The old descriptors are overwritten without being closed: when a line is
// open, close_line() has to come first.
bool Terminal::open_line() {
    std::string name;
    int m = -1, s = -1;
    if (!open_pty(&m, &s, &name))
        return false;
    if (!point_link(link_path_, name)) {
        ::close(m);
        ::close(s);
        return false;
    }
    std::lock_guard<std::mutex> lock(loop_.mutex());
    master_fd_ = m;
    // Kept open, so the master sees no hang-up between the device's opens.
    slave_fd_ = s;
    slave_path_ = name;
    lines_++;
    return true;
}

// Can be called again without harm, since the descriptors are set to -1. turn() takes a negative
// master as having no line and then waits for its timers and posted work alone.
void Terminal::close_line() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    if (master_fd_ >= 0)
        ::close(master_fd_);
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    master_fd_ = slave_fd_ = -1;
}

void Terminal::start() {
    loop_.start([this] { turn(); });
}

Terminal::~Terminal() {
    // The thread stops before anything is taken down, because turn() and the queued actions use
    // the descriptors and members that go next.
    loop_.stop();
    // The path goes before the line: a device still trying it must not
    // reach the pty number the system may hand to someone else next.
    if (!dir_.empty())
        ::unlink(link_path_.c_str());
    close_line();
    if (!dir_.empty())
        ::rmdir(dir_.c_str());
}

// later_ is used without the mutex, so this belongs on the terminal's own thread. Public calls
// that need it go through loop_.post() first.
void Terminal::later(int ms, std::function<void()> fn) {
    later_.after(ms, std::move(fn));
}

// One turn of the terminal's thread, after what was posted: the due
// actions, then the line until the next is due.
void Terminal::turn() {
    // Due actions run before the wait time is worked out, because they may queue new ones that are
    // due sooner.
    later_.run_due(now_ms());
    int fd;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        fd = master_fd_;
    }
    // A negative cap means no cap and becomes INT32_MAX. If wait_ms() hands that same value back
    // there is nothing to wake up for, and it is turned into -1, the endless wait of poll(2).
    int cap = sim::common::look_again_ms(200);
    int timeout = later_.wait_ms(now_ms(), cap < 0 ? INT32_MAX : cap);
    if (timeout == INT32_MAX)
        timeout = -1;
    pollfd p[1] = {{fd, POLLIN, 0}};
    loop_.wait(p, fd >= 0 ? 1 : 0, timeout);
    if (fd >= 0 && (p[0].revents & POLLIN)) {
        // Reads until read() gives nothing more, which needs a non-blocking master: a blocking one
        // would hold the thread here after the last byte and stop the timers.
        unsigned char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) input(buf, (size_t)r);
    }
}

// The descriptor is copied under the mutex and the write is done outside it, so a slow reader at
// the other end does not hold up threads that ask for the state.
void Terminal::write_bytes(const std::string &bytes) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        fd = master_fd_;
    }
    write_all(fd, bytes);
}

// --- link ----------------------------------------------------------------------------

void Terminal::input(const unsigned char *p, size_t n) {
    // Bytes may arrive in any split, so they are gathered in rx_ and taken off its front one unit
    // at a time: an ACK or NAK, a run of junk, or a frame. An unfinished frame ends the loop until
    // more bytes come.
    rx_.append((const char *)p, n);
    for (;;) {
        if (rx_.empty())
            return;
        unsigned char c = (unsigned char)rx_[0];
        if (c == ACK || c == NAK) {
            rx_.erase(0, 1);
            {
                std::lock_guard<std::mutex> lock(loop_.mutex());
                (c == ACK ? link_acks_ : link_naks_)++;
            }
            record(true, c == ACK ? "ack" : "nak", "");
            // The kept frame is sent again as it is, without going through the faults. It is empty
            // before the first frame and after a dropped line, and then a NAK has no effect.
            if (c == NAK && !last_frame_.empty())
                write_bytes(last_frame_);
            continue;
        }
        if (c != STX) {
            // Junk runs to the next STX, ACK or NAK, or to the end of the buffer when none
            // follows, since npos is larger than any size. The first byte is known to be none of
            // the three, so at least one byte is cut and the loop moves on.
            size_t stx = rx_.find((char)STX);
            size_t cut = std::min(stx, rx_.size());
            size_t ctl = rx_.find_first_of(std::string{(char)ACK, (char)NAK});
            cut = std::min(cut, ctl);
            record(true, "junk", rx_.substr(0, cut));
            rx_.erase(0, cut);
            continue;
        }
        std::string payload;
        Taken taken = take_lrc_frame(rx_, &payload);
        // Control bytes inside a frame are taken as part of it here. They count as link answers
        // only when they stand at the front of rx_.
        if (taken == Taken::Partial)
            return;
        if (taken == Taken::BadLrc) {
            // Answered in turn with the frames before it.
            record(true, "badlrc", payload);
            later(opt_.ack_ms, [this] { write_bytes(std::string(1, (char)NAK)); });
            continue;
        }
        on_frame(payload);
    }
}

// The fault is drawn once per frame and decides how far the frame gets. NoAck, Nak and Drop end it
// here, LateAck changes the time of the ACK, and the other kinds travel on through handle() and
// reply() to the answer.
void Terminal::on_frame(const std::string &payload) {
    record(true, "frame", payload);
    Fault f;
    bool faulty = take_fault(payload, &f);
    if (faulty && f.kind == FaultKind::NoAck)
        return;
    if (faulty && f.kind == FaultKind::Nak) {
        later(opt_.ack_ms, [this] { write_bytes(std::string(1, (char)NAK)); });
        return;
    }
    if (faulty && f.kind == FaultKind::Drop) {
        drop_line(true);
        return;
    }
    int ack_ms = faulty && f.kind == FaultKind::LateAck ? f.ms : opt_.ack_ms;
    // The queued action runs after this function has returned, so it needs its own copy of the
    // fault. The shared pointer keeps that copy alive as long as the action exists.
    std::shared_ptr<Fault> kept = faulty ? std::make_shared<Fault>(f) : nullptr;
    bool ack = true;
    if (payload.compare(0, 3, "F1.") == 0) {
        std::string d = dearmour(payload.substr(3));
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // Type 5 at offset 2 is the host's ACK of a VEGA packet. While the scripted count lasts,
        // the link ACK for such a frame is held back, but the frame is still handled.
        if (d.size() >= 3 && (unsigned char)d[2] == 5 && state_.vega_acks_unanswered > 0) {
            state_.vega_acks_unanswered--;
            ack = false;
        }
    }
    // The ACK and the handling share one action, so the delays of the answer are counted from the
    // ACK and the answer cannot be sent before it.
    later(ack_ms, [this, payload, kept, ack] {
        if (ack)
            write_bytes(std::string(1, (char)ACK));
        handle(payload, kept.get());
    });
}

// The first match in the order of arming wins; an id matches as a prefix of the payload and "*"
// matches any. A count of 2 hits two frames and is then removed, while a count of zero or less is
// not counted down and stays until clear_faults().
bool Terminal::take_fault(const std::string &payload, Fault *out) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->id != "*" && payload.compare(0, it->id.size(), it->id) != 0)
            continue;
        *out = *it;
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
        return true;
    }
    return false;
}

// Plans the answer and does not send it. handle() calls this with the mutex held, so neither this
// function nor what it calls directly may lock it; send_frame_now(), which does, is just queued.
void Terminal::reply(const std::string &payload, const Fault *fault, int extra_ms,
                     const std::string &asked) {
    if (fault && fault->kind == FaultKind::Silence)
        return;
    int ms = opt_.reply_ms + extra_ms;
    if (opt_.jitter_ms > 0)
        ms += std::uniform_int_distribution<int>(0, opt_.jitter_ms)(draws_);
    if (fault && fault->kind == FaultKind::Delay) {
        // A delayed answer neither waits for the line nor books it, so answers to later requests
        // may go out first.
        ms += fault->ms;
    } else {
        // One answer at a time: a drawn delay never lets a later answer
        // overtake an earlier one.
        int64_t at = std::max(now_ms() + ms, line_busy_until_);
        // With an answer booked for 1080, one asked for at 1010 with a drawn delay of 50 would be
        // due at 1060. It is moved to 1080, a wait of 70, and goes out behind the first.
        line_busy_until_ = at;
        ms = (int)(at - now_ms());
    }
    std::vector<Extra> before, after;
    // Extra frames are matched against the decoded request, and one entry at most is taken for
    // each side of the answer. Further matching entries stay for the next request. Card answers
    // without a request text take none.
    if (!asked.empty()) {
        std::string shown = decode(asked);
        for (auto it = extras_.begin(); it != extras_.end();) {
            if (shown.compare(0, it->prefix.size(), it->prefix) == 0 &&
                (it->before ? before : after).empty()) {
                (it->before ? before : after).push_back(*it);
                it = extras_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // With ms at 50 and two frames before the answer at a gap of 10, they go out at 50 and 60 and
    // the answer at 70. Frames after it start one gap later, at 80.
    int at = ms;
    for (const Extra &e : before)
        for (const std::string &p : e.payloads) {
            later(at, [this, p] { send_frame_now(p, nullptr); });
            at += e.gap_ms;
        }
    std::shared_ptr<Fault> kept = fault ? std::make_shared<Fault>(*fault) : nullptr;
    later(at, [this, payload, kept] { send_frame_now(payload, kept.get()); });
    for (const Extra &e : after)
        for (const std::string &p : e.payloads) {
            at += e.gap_ms;
            later(at, [this, p] { send_frame_now(p, nullptr); });
        }
}

// Sends one frame and applies the fault to the bytes on the line alone. last_frame_ and the
// transcript hold the intact frame, so a NAK from the host after a spoilt one brings the good one.
void Terminal::send_frame_now(const std::string &payload, const Fault *fault) {
    std::string f = frame(payload);
    last_frame_ = f;
    record(false, "frame", payload);
    // Without a fault this value is a filler: each branch below tests the pointer as well.
    FaultKind k = fault ? fault->kind : FaultKind::LateAck;
    if (fault && k == FaultKind::BadLrc) {
        write_bytes(frame(payload, true));
    } else if (fault && k == FaultKind::DropByte && f.size() > 4) {
        // The byte is taken from the middle, so the start of the frame is still recognised. Frames
        // of four bytes or fewer go out whole.
        std::string cut = f;
        cut.erase(cut.size() / 2, 1);
        write_bytes(cut);
    } else if (fault && k == FaultKind::Junk) {
        write_bytes(std::string("\x11junk\x7f", 6) + f);
    } else if (fault && k == FaultKind::Double) {
        write_bytes(f + f);
    } else if (fault && k == FaultKind::Resend) {
        write_bytes(f);
        later(fault->ms, [this, f, payload] {
            record(false, "frame", payload);
            write_bytes(f);
        });
    } else if (fault && k == FaultKind::Split) {
        size_t half = f.size() / 2;
        write_bytes(f.substr(0, half));
        std::string rest = f.substr(half);
        // A fault without a positive time of its own leaves 30 ms between the two halves.
        later(fault->ms > 0 ? fault->ms : 30, [this, rest] { write_bytes(rest); });
    } else {
        write_bytes(f);
    }
    int again;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // Negative means no doubling, zero a second copy at once, and a positive value a second
        // copy after that many milliseconds. It comes on top of any fault, and the copy is the
        // intact frame.
        again = state_.double_frames_ms;
    }
    if (again == 0) {
        record(false, "frame", payload);
        write_bytes(f);
    } else if (again > 0) {
        later(again, [this, f, payload] {
            record(false, "frame", payload);
            write_bytes(f);
        });
    }
}

// A single write, so the host can find several frames in one read. last_frame_ ends up as the last
// of them, and a NAK brings back that one alone. Faults and the doubling are not applied here.
void Terminal::send_frames_together(const std::vector<std::string> &payloads) {
    std::string bytes;
    for (const std::string &p : payloads) {
        record(false, "frame", p);
        last_frame_ = frame(p);
        bytes += last_frame_;
    }
    write_bytes(bytes);
}

// --- TCPX messages ------------------------------------------------------------------------

void Terminal::handle(const std::string &payload, const Fault *fault) {
    // A payload is a two-character id, one separator and the data from offset 3. A payload without
    // data leaves c0 at 0, which matches none of the subcommands.
    std::string id = payload.substr(0, 2);
    std::string data = payload.size() > 3 ? payload.substr(3) : "";
    std::deque<VegaPacket> first;
    auto br = before_reply_.find(id);
    if (br != before_reply_.end() && !br->second.empty()) {
        // VEGA speaks up while the host waits for this answer.
        first.push_back(br->second.front());
        br->second.pop_front();
    }
    for (const VegaPacket &p : first) send_vega(p, vega_next_seq_++ & 0xFF, 0);
    // The answer is pushed back by one reply time so that the VEGA packet, queued with no delay,
    // goes out ahead of it.
    int extra = first.empty() ? 0 : opt_.reply_ms;
    if (id == "F0") {
        on_f0(dearmour(data), fault, payload);
        return;
    }
    if (id == "F1") {
        on_f1(dearmour(data));
        return;
    }
    // Held to the end of the function, reply() included. The mutex is not recursive, which is why
    // send_vega(), on_f0() and on_f1(), which lock it themselves, are called above this line.
    std::lock_guard<std::mutex> lock(loop_.mutex());
    State &s = state_;
    char c0 = data.empty() ? 0 : data[0];
    std::string answer;
    if (id == "51") {
        // Padded with spaces or cut, so the serial field has 16 characters whatever the state
        // holds.
        std::string serial = s.serial;
        serial.resize(16, ' ');
        answer = "51.0 " + serial;
    } else if (id == "5D") {
        if (c0 == '3')
            answer = "5D.0 " + s.model;
        else if (c0 == '4')
            answer = "5D.0 " + s.version;
        else if (s.contactless_status == '0')
            answer = std::string("5D.0 ") + (s.contactless ? "C" : "N");
        else
            answer = std::string("5D.") + (char)s.contactless_status;
    } else if (id == "60") {
        if (c0 == '0') {
            std::string table = s.device_data;
            table.resize(300, '\0');
            answer = "60.0" + table;
        } else if (data == "2FF") {
            s.device_data.clear();
            answer = "60.0";
        } else if (c0 == '1') {
            // The table is replaced only when the scripted status is '0'. With another status the
            // host gets that status and the old table stays.
            if (s.save_status == '0')
                s.device_data = data.substr(1);
            answer = std::string("60.") + s.save_status;
        } else {
            answer = "60.1";
        }
    } else if (id == "58") {
        answer = "58.0";
        // The transaction prompt stays up while a card wait is armed: only
        // a scripted key press answers it.
        if (c0 == 'A' && !card_waits_.empty() && s.keys.empty())
            return;
        if (c0 == 'A') {
            // With no key scripted the answer is 'F'; otherwise each prompt uses up one key from
            // the front.
            char key = s.keys.empty() ? 'F' : s.keys.front();
            if (!s.keys.empty())
                s.keys.pop_front();
            answer.push_back(key);
        }
    } else if (id == "6U") {
        // The bitmap number is the two hex digits after the first character of the data, so "0A"
        // there means 10. count() is asked first because indexing alone would add an entry to the
        // state.
        int bitmap = (int)strtol(data.substr(1, 2).c_str(), nullptr, 16);
        answer = s.bitmaps.count(bitmap) && s.bitmaps[bitmap] ? "6U.0" : "6U.3";
    } else if (id == "69") {
        // No answer at all while the PIN is not to be entered. Status '0' is followed by "00" and
        // the PIN block; any other status goes out alone.
        if (!s.answer_pin)
            return;
        answer =
            std::string("69.") + s.pin_status + (s.pin_status == '0' ? "00" + s.pin_block : "");
    } else if (id == "6C") {
        // The menu picks are used up in order, and "001" is the answer once none is left.
        std::string pick = s.menu.empty() ? "001" : s.menu.front();
        if (!s.menu.empty())
            s.menu.pop_front();
        answer = "6C." + pick;
    } else if (id == "50") {
        // Ends the prompt and the swipe head's wait.
        card_waits_.erase(std::remove(card_waits_.begin(), card_waits_.end(), 4),
                          card_waits_.end());
        answer = "50.0";
    } else if (id == "5B" || id == "6T") {
        answer = id + ".0";
    } else if (id == "ER") {
        answer = "ER.0";
        // Down just after the answer has gone out.
        later(opt_.reply_ms + (fault && fault->kind == FaultKind::Delay ? fault->ms : 0) + 20,
              [this] { reboot(); });
    } else if (payload == "72") {
        return;  // PIN entry cancelled: nothing to answer
    } else {
        answer = id + ".1";
    }
    reply(answer, fault, extra, payload);
}

// The command is at offset 2, after the length, and the subcommand at offset 5. A missing byte
// reads as -1, so a short request falls through to the plain card wait at the end.
void Terminal::on_f0(const std::string &d, const Fault *fault, const std::string &asked) {
    int cmd = byte(d, 2), sub = byte(d, 5);
    auto card_reply = [this, fault, asked](int command, int status) {
        reply(card_payload(command, status), fault, 0, asked);
    };
    if (cmd == 7 && sub == 18) {
        // The cancel is answered for the reader head that was waiting.
        bool hybrid = std::find(card_waits_.begin(), card_waits_.end(), 5) != card_waits_.end();
        card_waits_.erase(std::remove_if(card_waits_.begin(), card_waits_.end(),
                                         [](int w) { return w == 5 || w == 7; }),
                          card_waits_.end());
        pending_removal_ = false;
        {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            state_.cancelled_waits.push_back(hybrid ? 5 : 7);
        }
        card_reply(hybrid ? 5 : 7, 0);
        return;
    }
    // Subcommand 12 waits for the card to leave. With no card in the reader it is answered at
    // once; otherwise remove_card_now() answers, either after remove_after_ms or, when that is
    // negative, once remove_card() is called.
    if (cmd == 7 && sub == 12) {
        bool in;
        int after;
        {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            in = state_.card_in_reader;
            after = state_.remove_after_ms;
        }
        if (in) {
            pending_removal_ = true;
            if (after >= 0)
                later(after, [this] { remove_card_now(); });
        } else {
            card_reply(7, 0);
        }
        return;
    }
    // The wait is tried at once because a card may already be queued. The answer then comes from
    // serve_card_wait(), without this request's fault or extra frames.
    card_waits_.push_back(cmd);
    serve_card_wait();
}

// Pairs the card at the front of the queue with the first wait that accepts it. It runs after each
// new wait and after each state change, so it does not matter which comes first. A front card that
// no wait accepts holds back those behind it.
void Terminal::serve_card_wait() {
    CardReply c;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        if (card_waits_.empty() || state_.cards.empty())
            return;
        c = state_.cards.front();
        // The hybrid reader answers for both of its heads.
        auto w = std::find_if(card_waits_.begin(), card_waits_.end(),
                              [&](int wait) { return wait == c.command || wait == 5; });
        if (w == card_waits_.end())
            return;
        card_waits_.erase(w);
        state_.cards.pop_front();
        // The card counts as inserted when a wait takes it, not when it is queued. From then on a
        // wait for removal stays open.
        if (c.inserts)
            state_.card_in_reader = true;
    }
    std::string body = std::string{(char)c.command, (char)c.status} + c.data;
    reply("F0." + armour(be16(body.size()) + body), nullptr, c.after_ms);
}

void Terminal::send_f1(const std::string &bytes, int ms) {
    std::string payload = "F1." + armour(bytes);
    later(ms, [this, payload] { send_frame_now(payload, nullptr); });
}

// Remembers the packet for vega_retransmit() and, when resends are set, notes how often this seq
// has been ACKed so far. Comparing counts instead of a flag keeps working when the 8-bit seq comes
// round again.
void Terminal::send_vega(const VegaPacket &p, int seq, int ms) {
    vega_last_ = pack(p, seq);
    send_f1(vega_last_, ms);
    int every, times, acked;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        every = state_.vega_resend_ms;
        times = state_.vega_resends;
        acked = host_acks_[seq & 0xFF];
    }
    if (every > 0 && times > 0) {
        std::string packed = vega_last_;
        // With resends set to 2 every 500 ms, a packet sent at 0 goes out again at 500 and 1000.
        // The check at 1500 finds none left and ends the chain; an ACK ends it sooner.
        later(ms + every,
              [this, packed, seq, times, acked] { vega_resend_later(packed, seq, acked, times); });
    }
}

// VEGA's own resend: the host has not ACKed the packet (with its id) since
// it went out.
void Terminal::vega_resend_later(const std::string &packed, int seq, int acked, int left) {
    int every;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        if (host_acks_[seq & 0xFF] > acked || left <= 0)
            return;
        every = state_.vega_resend_ms;
    }
    send_f1(packed, 0);
    later(every,
          [this, packed, seq, acked, left] { vega_resend_later(packed, seq, acked, left - 1); });
}

std::string Terminal::card_payload(int command, int status, const std::string &data) {
    std::string body = std::string{(char)command, (char)status} + data;
    return "F0." + armour(be16(body.size()) + body);
}

// The prefix is compared with the text from decode(), not with the payload on the wire, so a card
// request is matched as "F0 cmd=7" and not as "F0.".
void Terminal::frames_before_answer(const std::string &prefix,
                                    const std::vector<std::string> &payloads, int gap_ms) {
    loop_.post([this, prefix, payloads, gap_ms] {
        extras_.push_back({prefix, payloads, gap_ms, true});
    });
}

void Terminal::frames_after_answer(const std::string &prefix,
                                   const std::vector<std::string> &payloads, int gap_ms) {
    loop_.post([this, prefix, payloads, gap_ms] {
        extras_.push_back({prefix, payloads, gap_ms, false});
    });
}

// Posted first, because the timer queue belongs to the terminal's thread; the delay starts when
// that thread picks it up.
void Terminal::send_unasked(const std::string &payload, int ms) {
    loop_.post(
        [this, payload, ms] { later(ms, [this, payload] { send_frame_now(payload, nullptr); }); });
}

void Terminal::send_unasked_together(const std::vector<std::string> &payloads, int ms) {
    loop_.post(
        [this, payloads, ms] { later(ms, [this, payloads] { send_frames_together(payloads); }); });
}

void Terminal::on_f1(const std::string &d) {
    if (d.size() < 4)
        return;
    HostPacket h;
    h.type = byte(d, 2);
    h.seq = byte(d, 3);
    // scode, reason and data are filled in just for type 4 packets with the full 34 bytes of
    // header. Shorter ones keep the defaults of HostPacket but are still recorded.
    if (h.type == 4 && d.size() >= 34) {
        h.scode = byte(d, 30);
        h.reason = byte(d, 31);
        h.data = d.substr(34);
    }
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // Recorded before any decision to stay silent, so host_packets() also shows the packets
        // that got no answer.
        host_packets_.push_back(h);
        if (h.type == 5)
            host_acks_[h.seq]++;
    }
    if (h.type == 5)
        return;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // Silence starts with the packet that carries the chosen scode, which itself goes
        // unanswered. The trigger is then cleared, and vega_silent lasts until the state is
        // changed.
        if (h.type == 4 && state_.vega_silent_from == h.scode) {
            state_.vega_silent = true;
            state_.vega_silent_from = -1;
        }
        if (state_.vega_silent)
            return;
    }
    if (h.type != 4) {
        // A sync command: session open, close or auto-initialisation.
        int status;
        {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            // Scripted statuses are used in order and the last one stays, so {1, 0} answers 1 once
            // and then 0 each time. An empty queue means 0.
            std::deque<int> &q = state_.sync_status[h.type];
            status = q.empty() ? 0 : q.front();
            if (q.size() > 1)
                q.pop_front();
        }
        // A successful type 2 command starts the numbering afresh. The value -1 equals no byte, so
        // the first packet after it is not taken for a repeat, whatever its seq.
        if (h.type == 2 && status == 0) {
            host_expected_seq_ = 0;
            host_last_seq_ = -1;
        }
        std::string body = std::string{(char)h.type, (char)status, 1} + names("VEGA", "QUILVAR");
        std::string reply_bytes = be16(body.size()) + body;
        later(opt_.reply_ms,
              [this, reply_bytes] { send_frame_now("F1." + armour(reply_bytes), nullptr); });
        return;
    }
    // Length 2, type 5 and the seq. The cast keeps the low byte, so the Stale case turns seq 0
    // into FF.
    auto ack5 = [](int seq) { return std::string{0, 2, 5, (char)seq}; };
    if (h.seq == host_last_seq_) {
        // The host sent it again: our ACK got lost. ACK, do not act twice.
        send_f1(ack5(h.seq), opt_.reply_ms);
        return;
    }
    // Taken after the check for a repeat, so a repeated packet does not use up a scripted ACK.
    // With none scripted the default AckScript applies.
    AckScript a;
    if (!acks_.empty()) {
        a = acks_.front();
        acks_.pop_front();
    }
    switch (a.mode) {
        case AckMode::None:
            return;
        case AckMode::WrongSeq:
            send_f1(ack5(h.seq + 2), opt_.reply_ms);
            return;
        case AckMode::Long: {
            // The long form is type 6 and carries a status. A status other than 0 refuses the
            // packet, so it is neither remembered as the last one nor acted on.
            std::string body =
                std::string{6, (char)h.seq, (char)a.status, 1} + names("VEGA", "QUILVAR");
            send_f1(be16(body.size()) + body, opt_.reply_ms);
            if (a.status != 0)
                return;
            break;
        }
        case AckMode::Stale:
            send_f1(ack5(h.seq - 1), opt_.reply_ms);
            send_f1(ack5(h.seq), opt_.reply_ms);
            break;
        case AckMode::Short:
            send_f1(ack5(h.seq), opt_.reply_ms);
            break;
    }
    // Reached just for accepted packets. After None, WrongSeq or a refusal the old value stays, so
    // the host's resend counts as new and is acted on.
    host_last_seq_ = h.seq;
    host_expected_seq_ = (h.seq + 1) & 0xFF;
    if (h.scode == 0 && !h.data.empty()) {
        // EMV_INIT: one chunk of the init data, the first byte telling
        // whether more follow.
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // A complete image is thrown away when the next chunk arrives, so a second initialisation
        // does not grow onto the first.
        if (state_.init.complete || state_.init.chunks == 0) {
            state_.init = InitImage();
            state_.init_bytes.clear();
        }
        state_.init_bytes += h.data.substr(1);
        // Counted aside because the parse on the last chunk replaces the whole init object, and
        // the number with it.
        int chunks = state_.init.chunks + 1;
        if (h.data[0] == 0) {
            state_.init = parse_init_image(state_.init_bytes);
            state_.init.complete = state_.init.error.empty();
        }
        state_.init.chunks = chunks;
    }
    {
        VegaStep step;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(loop_.mutex());
            // Only the step at the front can match; a negative on_reason accepts any reason. A
            // packet that does not match leaves the script where it is and gets the answers from
            // replies_ or the built-in ones.
            if (!steps_.empty() && steps_.front().on_scode == h.scode &&
                (steps_.front().on_reason < 0 || steps_.front().on_reason == h.reason)) {
                step = steps_.front();
                steps_.pop_front();
                scripted = true;
            }
        }
        if (scripted && step.together) {
            std::vector<std::string> payloads;
            for (const VegaPacket &p : step.packets) {
                // Packed here and not through send_vega(), so packets sent together get no
                // automatic resend. The last one is what vega_retransmit() repeats.
                vega_last_ = pack(p, vega_next_seq_++ & 0xFF);
                payloads.push_back("F1." + armour(vega_last_));
            }
            later(opt_.reply_ms + step.gap_ms,
                  [this, payloads] { send_frames_together(payloads); });
            return;
        }
        if (scripted) {
            // Each packet waits one gap more than the one before, the first included: with a reply
            // time of 20 and a gap of 100 they go out at 120 and 220, behind the ACK at 20.
            int ms = opt_.reply_ms;
            for (const VegaPacket &p : step.packets) {
                ms += step.gap_ms;
                send_vega(p, vega_next_seq_++ & 0xFF, ms);
            }
            return;
        }
    }
    // Replies by scode are not used up, unlike steps. The built-in answers for 17 and 0 apply when
    // nothing is scripted for them, so scripting an empty list leaves the host with the ACK alone.
    auto r = replies_.find(h.scode);
    if (r == replies_.end() && h.scode == 17) {
        send_vega(VegaPacket{17, 0, "", 0}, vega_next_seq_++ & 0xFF, 2 * opt_.reply_ms);
        return;
    }
    if (r == replies_.end() && h.scode == 0) {
        send_vega(VegaPacket{0, 1, "", 0}, vega_next_seq_++ & 0xFF, 2 * opt_.reply_ms);
        return;
    }
    if (r == replies_.end())
        return;
    int ms = opt_.reply_ms;
    for (const VegaPacket &p : r->second) {
        ms += opt_.reply_ms;
        send_vega(p, vega_next_seq_++ & 0xFF, ms);
    }
}

void Terminal::reboot() {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        state_.rebooted = true;
    }
    // Must come before the timer below is set: this runs on the terminal's thread, so the drop
    // happens at once and clears the whole timer queue, which would take the reopening with it.
    drop_line(false);
    // While it restarts there is no line: the path leads nowhere, so the
    // device's attempts fail rather than reach a pty number the system may
    // meanwhile have given to someone else.
    ::unlink(link_path_.c_str());
    later(opt_.reboot_ms, [this] {
        open_line();
        record(false, "up", "");
    });
}

// --- API ---------------------------------------------------------------------------------

void Terminal::drop_line(bool new_line) {
    auto fn = [this, new_line] {
        // The path first, for the same reason as at the end of the fake's
        // life; a new line points it again.
        ::unlink(link_path_.c_str());
        close_line();
        // What was on its way out is lost with the line.
        later_.clear();
        // What belonged to the line goes: a half-read frame, the frame kept for a NAK and the
        // armed card waits. The state, the scripts and the sequence numbers stay.
        pending_removal_ = false;
        last_frame_.clear();
        rx_.clear();
        card_waits_.clear();
        if (new_line)
            open_line();
        record(false, "drop", "");
    };
    // From the terminal's own thread (a reboot, a fault) at once, else on it.
    if (loop_.on_thread())
        fn();
    else
        loop_.post(fn);
}

// fn runs on the caller's thread with the mutex held, so it must not call back into methods that
// lock it. The post afterwards lets a card just added meet a wait that is already armed.
void Terminal::with_state(const std::function<void(State &)> &fn) {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        fn(state_);
    }
    loop_.post([this] { serve_card_wait(); });
}

State Terminal::state() const {
    return loop_.locked(state_);
}

// Stored under the mutex and not posted, so the fault is in place when this returns. The scripts
// that are posted, such as script_acks(), take effect when the terminal's thread gets to them.
void Terminal::arm(const Fault &fault) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    faults_.push_back(fault);
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    faults_.clear();
}

void Terminal::script_acks(const std::vector<AckScript> &acks) {
    loop_.post([this, acks] { acks_.assign(acks.begin(), acks.end()); });
}

// Replaces what was set for this scode; the other scodes are untouched.
void Terminal::script_replies(int scode, const std::vector<VegaPacket> &packets) {
    loop_.post([this, scode, packets] { replies_[scode] = packets; });
}

void Terminal::vega_send(const VegaPacket &p) {
    loop_.post([this, p] { send_vega(p, vega_next_seq_++ & 0xFF, 0); });
}

void Terminal::vega_retransmit() {
    loop_.post([this] {
        // The same bytes with the same seq, so the host sees a repeat and not a new packet.
        if (!vega_last_.empty())
            send_f1(vega_last_, 0);
    });
}

void Terminal::vega_set_next_seq(int seq) {
    loop_.post([this, seq] { vega_next_seq_ = seq & 0xFF; });
}

void Terminal::vega_before_reply(const std::string &id, const VegaPacket &p) {
    // Queued by request id. Each request with that id takes one packet, sent ahead of its answer.
    loop_.post([this, id, p] { before_reply_[id].push_back(p); });
}

void Terminal::remove_card() {
    loop_.post([this] { remove_card_now(); });
}

void Terminal::remove_card_now() {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        state_.card_in_reader = false;
    }
    // Answers just when the host is waiting for the removal. Otherwise the card merely leaves, and
    // a later wait for removal is answered at once.
    if (pending_removal_) {
        pending_removal_ = false;
        // The braces make two bytes, command 7 and status 0; with parentheses this would be seven
        // NULs.
        std::string body{7, 0};
        reply("F0." + armour(be16(body.size()) + body), nullptr);
    }
}

// Replaces the steps still open, where script_step() adds one behind them.
void Terminal::script_transaction(const std::vector<VegaStep> &steps) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    steps_.assign(steps.begin(), steps.end());
}

void Terminal::script_step(const VegaStep &step) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    steps_.push_back(step);
}

size_t Terminal::transaction_steps_left() const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    return steps_.size();
}

namespace cards {

// Track 2 goes as its length and each character less 0x30, so "12=" becomes 03 01 02 0D. Track 1
// follows with a status, its length and each character less 0x20, and is left out altogether when
// it is empty and its status is 0.
std::string msr_block(const std::string &track2, const std::string &track1, int t1_status) {
    std::string b;
    b.push_back((char)track2.size());
    for (char c : track2) b.push_back((char)(c - 0x30));
    if (!track1.empty() || t1_status != 0) {
        b.push_back((char)t1_status);
        b.push_back((char)track1.size());
        for (char c : track1) b.push_back((char)(c - 0x20));
    }
    return b;
}

// The hybrid reader answers as command 5 with status 0 and puts the stripe status in the first
// data byte. The swipe head answers as command 4 and carries it as the status itself.
CardReply swipe(const std::string &track2, const std::string &track1, bool hybrid, int msr_status) {
    CardReply c;
    std::string block = msr_block(track2, track1);
    if (hybrid) {
        c.command = 5;
        c.status = 0;
        c.data = std::string(1, (char)msr_status) + block;
    } else {
        c.command = 4;
        c.status = msr_status;
        c.data = block;
    }
    return c;
}

// With zero_prefix the status field is 0 and the real one comes second in the data, after a NUL.
CardReply insert(char status, bool zero_prefix) {
    CardReply c;
    c.command = 7;
    c.inserts = true;
    if (zero_prefix) {
        c.status = 0;
        c.data = std::string{'\0', status};
    } else {
        c.status = (unsigned char)status;
    }
    return c;
}

CardReply hybrid_insert() {
    CardReply c;
    // Status 1 tells an inserted card from a swipe on the same command, which has status 0.
    c.command = 5;
    c.status = 1;
    c.inserts = true;
    return c;
}

}  // namespace cards

void Terminal::card_event(const CardReply &c) {
    with_state([c](State &s) { s.cards.push_back(c); });
}

std::vector<HostPacket> Terminal::host_packets() const {
    return loop_.locked(host_packets_);
}

int Terminal::host_acks_of(int seq) const {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    // find() rather than indexing: this is a const method, and a seq not seen yet should read as 0
    // without being added.
    auto it = host_acks_.find(seq & 0xFF);
    return it == host_acks_.end() ? 0 : it->second;
}

std::vector<TranscriptEntry> Terminal::transcript() const {
    return transcript_.all();
}

std::vector<std::string> Terminal::received() const {
    // Frames are recorded before their fault is applied, so those left without an ACK are
    // included. Frames with a bad LRC have a kind of their own and are not.
    return transcript_.payloads(
        [](const TranscriptEntry &e) { return e.from_host && e.kind == "frame"; });
}

int Terminal::received_count(const std::string &prefix) const {
    return count_prefixed(received(), prefix);
}

int Terminal::link_acks_received() const {
    return loop_.locked(link_acks_);
}

int Terminal::link_naks_received() const {
    return loop_.locked(link_naks_);
}

int Terminal::lines() const {
    return loop_.locked(lines_);
}

bool Terminal::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return loop_.wait_for(pred, timeout_ms);
}

// --- init data ------------------------------------------------------------------------------

namespace {

// Reads a block from front to back. The first read past the end sets bad, which stays set; from
// then on reads give NULs of the length asked for, so callers can index the result and test bad
// once at the end. It holds a reference, so the string must outlive it.
struct Cursor {
    const std::string &b;
    size_t pos = 0;
    bool bad = false;
    std::string take(size_t n) {
        if (bad || b.size() - pos < n) {
            bad = true;
            return std::string(n, '\0');
        }
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
    unsigned u8() { return (unsigned char)take(1)[0]; }
    unsigned le16() {
        std::string s = take(2);
        return (unsigned char)s[0] | (unsigned char)s[1] << 8;
    }
    uint32_t be32() {
        std::string s = take(4);
        uint32_t v = 0;
        for (char c : s) v = v << 8 | (unsigned char)c;
        return v;
    }
    std::string hex(size_t n) { return hex_of(take(n)); }
};

}  // namespace

InitImage parse_init_image(const std::string &image) {
    InitImage out;
    out.size = image.size();
    Cursor c{image};
    // The image is three blocks, each behind a 16-bit length with the low byte first, and a fixed
    // ten-byte trailer.
    std::string term = c.take(c.le16());
    std::string rids = c.take(c.le16());
    std::string aids = c.take(c.le16());
    std::string trailer = c.take(10);
    // Nothing may be left over after the trailer. The length is given with the literal because it
    // is made mostly of NULs. On failure no field has been read yet, and the result holds just the
    // size and the error.
    if (c.bad || c.pos != image.size() || trailer != std::string("\0\0\0\0\0\1\0\0\0\0", 10)) {
        out.error = "image layout";
        return out;
    }
    Cursor t{term};
    t.take(1);
    out.termcaps = t.hex(3);
    out.addltermcaps = t.hex(5);
    out.country = t.hex(2);
    out.termtype = t.hex(1);
    out.currency = t.hex(2);
    out.currency_exp = t.hex(1);
    // The fields above end at offset 15, so 103 bytes are passed over to reach the message block's
    // length at 118. A short block leaves pos at 15 or less, so the subtraction cannot wrap.
    t.take(118 - t.pos);
    if (t.le16() != 1138) {
        out.error = "message block length";
        return out;
    }
    std::string msg = t.take(1138);
    // c_str() ends the prompt at its first NUL and drops the padding of the 250-byte field.
    out.pin_prompt = msg.substr(1, 250).c_str();
    t.take(16);
    out.rid_list = t.take(t.le16());
    if (t.bad || t.pos != term.size()) {
        out.error = "terminal block";
        return out;
    }
    Cursor r{rids};
    while (!r.bad && r.pos < rids.size()) {
        InitRid rid;
        rid.rid = r.hex(5);
        unsigned keys = r.le16();
        // The value is a length in bytes and one key takes 1 + 2 + 1 + 248 + 1 + 3 + 20 = 276, so
        // 552 means two keys. It has to be a whole multiple, as a remainder would be read as the
        // fields that follow.
        for (unsigned k = 0; k < keys / 276; k++) {
            InitRid::Key key;
            key.index = r.hex(1);
            r.take(2);
            unsigned ml = r.u8();
            std::string mod = r.take(248);
            unsigned el = r.u8();
            std::string ex = r.take(3);
            // Modulus and exponent sit in fixed fields with their real length in front. The length
            // is held to the field's size, since a byte can say up to 255.
            key.modulus = hex_of(mod.substr(0, std::min(ml, 248u)));
            key.exponent = hex_of(ex.substr(0, std::min(el, 3u)));
            key.checksum = r.hex(20);
            rid.keys.push_back(key);
        }
        r.take(2 + 72);
        r.take(r.le16());
        r.take(7 + 2 + 2);
        r.take(r.le16());
        r.take(4 + 2);
        unsigned cl = r.le16();
        rid.cless = cl == 4;
        r.take(cl);
        out.rids.push_back(rid);
    }
    Cursor a{aids};
    while (!a.bad && a.pos < aids.size()) {
        InitAid aid;
        aid.partial = (int)a.u8();
        unsigned cl = a.u8();
        aid.cless = cl == 4;
        a.take(cl);
        unsigned al = a.u8();
        // The field takes 16 bytes whatever the AID's length; a length of 7 keeps the first 7 as
        // 14 hex digits.
        aid.aid = hex_of(a.take(16).substr(0, std::min(al, 16u)));
        aid.rid = a.hex(5);
        aid.version = a.hex(2);
        aid.tac_default = a.hex(5);
        aid.tac_deny = a.hex(5);
        aid.tac_online = a.hex(5);
        aid.max_pct = a.hex(1);
        aid.target_pct = a.hex(1);
        aid.threshold = a.be32();
        aid.floor = a.be32();
        aid.tdol = hex_of(a.take(a.le16()));
        aid.ddol = hex_of(a.take(a.le16()));
        out.aids.push_back(aid);
    }
    // Checked after both loops, so when this error is set the last RID or AID may be a partly read
    // record filled up with zeros.
    if (r.bad || a.bad)
        out.error = "RID or AID block";
    return out;
}

// --- transcript ---------------------------------------------------------------------------

std::string Terminal::decode(const std::string &payload) const {
    // Card and VEGA messages are opened up and the rest is just escaped. reply() matches extra
    // frames against this text, so a change of format here changes which requests they attach to.
    if (payload.size() < 3 || payload[0] != 'F' || (payload[1] != '0' && payload[1] != '1'))
        return escape(payload);
    std::string d = dearmour(payload.substr(3));
    char b[160];
    if (payload[1] == '0') {
        // The buffer takes just the fixed part with its numbers. The hex, which can be of any
        // length, is added as a string.
        snprintf(b, sizeof b, "F0 cmd=%d ", byte(d, 2));
        return b + hex_of(d);
    }
    int type = byte(d, 2);
    if (type == 4 && d.size() >= 34) {
        snprintf(b, sizeof b, "F1 EMV seq=%d status=%d scode=%d reason=%d data=", byte(d, 3),
                 byte(d, 4), byte(d, 30), byte(d, 31));
        return b + hex_of(d.substr(34));
    }
    if (type == 5)
        snprintf(b, sizeof b, "F1 ACK seq=%d", byte(d, 3));
    else if (type == 6)
        snprintf(b, sizeof b, "F1 ACK6 seq=%d status=%d", byte(d, 3), byte(d, 4));
    else
        snprintf(b, sizeof b, "F1 SYNC cmd=%d status=%d", type, byte(d, 3));
    return b;
}

void Terminal::record(bool from_host, const std::string &kind, const std::string &payload) {
    TranscriptEntry e;
    e.ms = now_ms() - t0_;
    e.from_host = from_host;
    e.kind = kind;
    e.payload = payload;
    // Only whole frames are decoded; junk and frames with a bad LRC are shown escaped, as their
    // content need not make sense.
    e.decoded = kind == "frame" ? decode(payload) : escape(payload);
    transcript_.add(std::move(e));
}

}  // namespace faketcpx
