// The fake XPI terminal: plain POSIX descriptors and poll(2) on a thread of
// its own. The pty sits behind a symbolic link so a restart can give the
// device a new pty under the same name, as a real terminal's USB serial
// port comes back after its reboot.
#include "fake_xpi.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fake_io.h"

namespace fakexpi {

using namespace sim::common;

namespace {

// compare() takes at most the prefix's length from the front of s, so a payload shorter than the
// prefix comes out unequal and nothing is read past its end: "S0" does not start with "S00200".
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Gives exactly n characters: a longer value is cut by substr, a shorter one filled with spaces.
// "ABC" at width 5 becomes "ABC" and two spaces, and at width 2 "AB". info_answer needs this
// because its fixed-width fields follow each other without a separator.
std::string padded(const std::string &s, size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

}  // namespace

// The normal framing, used outside download mode. The spoiled form differs from the good one in
// its last byte alone, which is where input() expects the LRC on frames from the host.
std::string Terminal::frame(const std::string &payload, bool bad_lrc) {
    std::string f = lrc_frame(payload);
    // XOR with a nonzero constant is sure to change the byte, so a frame asked to be bad can't
    // come out right by chance.
    if (bad_lrc)
        f.back() ^= 0x5A;
    return f;
}

// CRC-16 with polynomial 0x8005, high bit first, starting at 0 and with no final XOR. For the
// single byte 0x01 the register starts as 0x0100, reaches 0x8000 after seven shifts, and the
// eighth shift drops the top bit and leaves 0x8005.
uint16_t Terminal::crc16(const std::string &bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        // The byte enters at the top of the register because the loop below tests and shifts out
        // the high bit.
        crc ^= (uint16_t)(c << 8);
        for (int i = 0; i < 8; i++)
            crc = crc & 0x8000 ? (uint16_t)((crc << 1) ^ 0x8005) : (uint16_t)(crc << 1);
    }
    return crc;
}

// Download framing: STX, the payload, ETX if asked for, then the CRC with its high byte first. The
// CRC covers the ETX but not the STX, which is also how input() checks frames from the host.
std::string Terminal::ddl_frame(const std::string &payload, bool etx) {
    std::string body = payload;
    if (etx)
        body += (char)ETX;
    uint16_t crc = crc16(body);
    return std::string(1, (char)STX) + body + (char)(crc >> 8) + (char)(crc & 0xFF);
}

// The framing follows ddl_ at the moment of the call. reply() fixes the bytes when it queues a
// frame, while a resend comes through here again and takes the mode then in force.
std::string Terminal::wire(const std::string &payload) const {
    return ddl_ ? ddl_frame(payload) : frame(payload);
}

// Puts a two-byte length, high byte first, between the code and the data, so that the data may
// hold bytes that look like framing. 300 bytes of data give 0x01 0x2C. The data has to fit in 16
// bits of length.
std::string Terminal::counted(const std::string &name, const std::string &code,
                              const std::string &data) {
    std::string p = name + code;
    p += (char)((data.size() >> 8) & 0xFF);
    p += (char)(data.size() & 0xFF);
    return p + data;
}

// A scripted info_reply replaces the whole answer, status included. Otherwise library, kernel and
// serial fill one run of 9 + 9 + 16 = 34 characters between two FS, so a reader has to cut it by
// position.
std::string Terminal::info_answer(const State &s) {
    if (!s.info_reply.empty())
        return s.info_reply;
    // Status, model, XPI version, the versions and serial number in fixed
    // widths, and the rest of what the terminal reports (not read by hosts).
    std::string r = "00" + s.model + " XPI" + FS + s.xpi_version + FS + padded(s.library, 9) +
                    padded(s.kernel, 9) + padded(s.serial, 16) + FS +
                    "CTLS:VIVOPAY;PINPAD:INTERNAL;PRINTER:NONE;DISPLAY:TOUCH" + FS + "END";
    return r;
}

// Builds the terminal in steps that can fail and starts the thread last, so turn() finds an open
// line at its first run. On failure the unique_ptr destroys the half-made terminal, and its
// destructor undoes what was done so far.
std::unique_ptr<Terminal> Terminal::pty(Options o) {
    std::unique_ptr<Terminal> t(new Terminal(o));
    char tmpl[] = "/tmp/fakexpi-XXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    // dir_ is set only once the directory exists; the destructor takes an empty dir_ to mean there
    // is nothing to remove.
    t->dir_ = tmpl;
    t->link_path_ = t->dir_ + "/tty";
    if (!t->open_pty())
        return nullptr;
    t->start();
    return t;
}

// Used for the first line and again after a drop or a reboot. link_path_ stays the same
// throughout, so a host that opens the same name again reaches the new pty.
bool Terminal::open_pty() {
    std::string name;
    int m = -1, s = -1;
    if (!sim::common::open_pty(&m, &s, &name))
        return false;
    // The slave stays open here too, so the master never sees a hang-up
    // between the device's opens.
    master_fd_ = m;
    // Both descriptors are stored before the link is made, so close_pty() can still close them if
    // point_link fails.
    slave_fd_ = s;
    return point_link(link_path_, name);
}

// Takes the name away before the descriptors go, then forgets what belonged to the old line.
// Setting the descriptors to -1 lets it be called again, and tells pump_out() and turn() that
// there is no line.
void Terminal::close_pty() {
    ::unlink(link_path_.c_str());
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    if (master_fd_ >= 0)
        ::close(master_fd_);
    slave_fd_ = master_fd_ = -1;
    // Half a frame from the host, queued answers and the frame awaiting its ACK must not carry
    // over to the next pty, where the host starts afresh.
    rx_.clear();
    out_.clear();
    in_flight_ = false;
}

void Terminal::start() {
    loop_.start([this] { turn(); });
}

// The thread has to stop first, as turn() uses the descriptors that close_pty() closes.
// close_pty() also removes the link, without which rmdir would fail on a directory that isn't
// empty.
Terminal::~Terminal() {
    loop_.stop();
    close_pty();
    if (!dir_.empty())
        ::rmdir(dir_.c_str());
}

// What is put off here is run by turn() on the terminal's thread, so it may write to the line and
// queue frames without a lock.
void Terminal::later(int ms, std::function<void()> fn) {
    later_.after(ms, std::move(fn));
}

// --- public controls ------------------------------------------------------------------

void Terminal::with_state(const std::function<void(State &)> &fn) {
    // fn runs with the mutex held. It must not call state(), with_state() or another method that
    // locks the same mutex, because a std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> lock(loop_.mutex());
    fn(state_);
}

// Returns a copy taken under the lock. builtin() and payment() work from such a snapshot, so
// changes made after it was taken don't show in it.
State Terminal::state() const {
    return loop_.locked(state_);
}

// The handler takes the place of the built-in behaviour for payloads that begin with command;
// setting one again for the same command replaces it. It is called on the terminal's thread,
// without the lock, so it may use with_state() and reply().
void Terminal::set_handler(const std::string &command, Handler handler) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    handlers_[command] = std::move(handler);
}

// Takes effect from the next frame that on_frame() looks at; a frame already ACKed still gets its
// answer.
void Terminal::set_link_mode(LinkMode mode) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    mode_ = mode;
}

// Faults are tried in the order they were armed. One with an empty command, armed first, is
// therefore used before a more specific one armed after it.
void Terminal::arm(const Fault &fault) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    faults_.push_back(fault);
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    faults_.clear();
}

// The queue belongs to the terminal's thread, so the work is posted there. The frame waits its
// turn behind the one in flight, and its first sending has the LRC framing even in download mode,
// unlike that of reply().
void Terminal::send_frame(const std::string &payload, const std::vector<size_t> &split) {
    loop_.post([this, payload, split] {
        Out o;
        o.bytes = frame(payload);
        o.payload = payload;
        o.split = split;
        queue_out(o);
    });
}

// The EOT is written straight to the line, not queued: it can overtake waiting frames and expects
// no ACK.
void Terminal::send_eot() {
    loop_.post([this] {
        record({false, TranscriptEntry::Eot, "", false});
        write_bytes(std::string(1, EOT), {});
    });
}

// These bytes skip the queue and the transcript and don't count as a frame in flight, so they are
// not sent again if the host stays quiet.
void Terminal::send_raw(const std::string &bytes, const std::vector<size_t> &split) {
    loop_.post([this, bytes, split] { write_bytes(bytes, split); });
}

// Queues an answer in the framing of the present mode. It touches out_ without a lock, so it is
// for the terminal's thread: handlers, delayed work and the built-in commands.
void Terminal::reply(const std::string &payload) {
    Out o;
    o.payload = payload;
    o.bytes = wire(payload);
    queue_out(o);
}

// Applies a BadLrc or Split fault that on_frame() left behind. The flag is cleared at once, so one
// frame is spoiled. If the command that drew the fault gets no answer, the next frame queued takes
// it instead.
void Terminal::queue_out(Out o) {
    if (spoil_set_) {
        spoil_set_ = false;
        if (pending_spoil_.kind == FaultKind::BadLrc)
            o.bad_lrc_once = true;
        else if (pending_spoil_.kind == FaultKind::Split)
            o.split = pending_spoil_.offsets;
    }
    out_.push_back(std::move(o));
}

std::vector<TranscriptEntry> Terminal::transcript() const {
    return transcript_.all();
}

// Frames from the host whose check bytes were right, in the order they came, including ones sent
// again. The bare 0x05 of download mode is recorded as a frame too and so appears here.
std::vector<std::string> Terminal::received() const {
    return transcript_.payloads(
        [](const TranscriptEntry &e) { return e.from_host && e.kind == TranscriptEntry::Frame; });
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

int Terminal::reboots() const {
    return loop_.locked(state_.reboots);
}

bool Terminal::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    return loop_.wait_for(pred, timeout_ms);
}

void Terminal::record(TranscriptEntry e) {
    transcript_.add(std::move(e));
}

// Finds the first armed fault whose command is a prefix of the payload; an empty command fits
// every payload. The caller gets a copy, since the entry itself may be erased here.
bool Terminal::take_fault(const std::string &payload, Fault *out) {
    std::lock_guard<std::mutex> lock(loop_.mutex());
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->command.empty() && payload.compare(0, it->command.size(), it->command) != 0)
            continue;
        *out = *it;
        // A count of 2 drops to 1 on the first match and is erased on the second. A count that is
        // armed as zero or below is left alone and stays in force until clear_faults().
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
        return true;
    }
    return false;
}

// --- the terminal's thread ---------------------------------------------------------------

void Terminal::write_bytes(const std::string &bytes, const std::vector<size_t> &split) {
    // Cuts are offsets into bytes and must rise. For 10 bytes and cuts 3, 3, 7, 12 the pieces are
    // 3, 4 and 3 bytes long: the second 3 and the 12 are skipped, so no piece is empty or runs
    // past the end. The pauses hold up the terminal's thread.
    size_t from = 0;
    for (size_t cut : split) {
        if (cut <= from || cut >= bytes.size())
            continue;
        write_all(master_fd_, bytes.data() + from, cut - from);
        from = cut;
        // Apart in time, so the host reads them in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(opt_.split_gap_ms));
    }
    write_all(master_fd_, bytes.data() + from, bytes.size() - from);
}

// Keeps at most one frame in flight: the next leaves the queue once input() has seen an ACK or the
// resends are used up.
void Terminal::pump_out() {
    int64_t now = now_ms();
    // With resend_limit 3 a frame that gets no ACK goes out four times, and is dropped when the
    // fourth wait ends. Resends are framed anew from the payload, so a spoiled first copy is
    // followed by a good one.
    if (in_flight_ && now >= flight_deadline_) {
        if (flight_resends_ < opt_.resend_limit) {
            flight_resends_++;
            record({false, TranscriptEntry::Frame, flight_.payload, true});
            write_bytes(wire(flight_.payload), {});
            flight_deadline_ = now + opt_.resend_ms;
        } else {
            in_flight_ = false;  // given up
        }
    }
    // After a frame is given up the code falls through to here, so the next one can leave in the
    // same call.
    if (in_flight_ || out_.empty() || master_fd_ < 0)
        return;
    Out o = std::move(out_.front());
    out_.pop_front();
    record({false, TranscriptEntry::Frame, o.payload, false});
    // The bad copy is made here and not when queued, so o.bytes and the payload kept in flight_
    // stay right for a resend.
    write_bytes(o.bad_lrc_once ? frame(o.payload, true) : o.bytes, o.split);
    in_flight_ = true;
    flight_ = o;
    flight_resends_ = 0;
    flight_deadline_ = now + opt_.resend_ms;
}

// Collects bytes until something whole stands at the front of rx_, handles it and removes it, and
// goes on until too little is left. A return in mid-frame leaves the bytes in place for the next
// read, so it doesn't matter how the host's writes are split.
void Terminal::input(const unsigned char *p, size_t n) {
    rx_.append((const char *)p, n);
    for (;;) {
        if (rx_.empty())
            return;
        unsigned char c = (unsigned char)rx_[0];
        // Looked for only at the front of rx_. Frames are taken out whole, so a byte of the same
        // value inside one isn't mistaken for an ACK or NAK.
        if (c == ACK || c == NAK) {
            rx_.erase(0, 1);
            {
                // The counters are read from other threads through acks_received() and
                // naks_received(). in_flight_ below belongs to the terminal's thread and needs no
                // lock.
                std::lock_guard<std::mutex> lock(loop_.mutex());
                (c == ACK ? acks_ : naks_)++;
            }
            record({true, c == ACK ? TranscriptEntry::Ack : TranscriptEntry::Nak, "", false});
            // An ACK frees the line for the next queued frame. One that comes with nothing in
            // flight is just counted.
            if (c == ACK) {
                in_flight_ = false;
            } else if (in_flight_) {
                // A NAK brings the frame again at once. This doesn't use up one of the timed
                // resends, but it starts their wait afresh.
                record({false, TranscriptEntry::Frame, flight_.payload, true});
                write_bytes(wire(flight_.payload), {});
                flight_deadline_ = now_ms() + opt_.resend_ms;
            }
            continue;
        }
        // In download mode this byte comes bare, without STX or check bytes, and goes to
        // download() with no ACK and no look at faults or the link mode. In normal mode it is
        // dropped below like other stray bytes.
        if (ddl_ && c == 0x05) {
            rx_.erase(0, 1);
            record({true, TranscriptEntry::Frame, std::string(1, '\x05'), false});
            download(std::string(1, '\x05'));
            continue;
        }
        // Skips noise one byte at a time until a frame start is found.
        if (c != STX) {
            rx_.erase(0, 1);
            continue;
        }
        if (ddl_) {
            // Data frames ("W", length, offset, bytes) have no ETX.
            size_t end;
            // With just the STX here the kind of frame isn't known yet. Taking it for an ETX frame
            // is harmless: the search below finds no ETX and waits for more.
            bool etx_frame = rx_.size() < 2 || rx_[1] != 'W';
            if (!etx_frame) {
                if (rx_.size() < 4)
                    return;
                size_t len = (size_t)(unsigned char)rx_[2] << 8 | (unsigned char)rx_[3];
                // STX is at 0, "W" at 1, the length at 2 and 3, the offset at 4 to 7 and the data
                // from 8. For 100 bytes of data the CRC is at 108 and 109.
                end = 1 + 7 + len;  // index of the first CRC byte
            } else {
                size_t etx = rx_.find((char)ETX, 1);
                if (etx == std::string::npos)
                    return;
                // One past the ETX, because the CRC covers it.
                end = etx + 1;
            }
            if (rx_.size() < end + 2)
                return;
            std::string body = rx_.substr(1, end - 1);
            uint16_t got = (uint16_t)((unsigned char)rx_[end] << 8 | (unsigned char)rx_[end + 1]);
            rx_.erase(0, end + 2);
            // The ETX was needed for the CRC but is no part of the message; a "W" frame has none
            // to take off.
            std::string payload = etx_frame ? body.substr(0, body.size() - 1) : body;
            // A NAKed frame goes no further, so the chunk is not added to the file, and the host
            // can send it again at the same offset.
            if (got != crc16(body)) {
                record({true, TranscriptEntry::BadFrame, payload, false});
                with_state([](State &st) { st.download_problems.push_back("bad CRC"); });
                write_bytes(std::string(1, (char)NAK), {});
                continue;
            }
            on_frame(payload);
            continue;
        }
        // Commands that carry binary data give its length after the name;
        // the data may hold 0x03.
        size_t etx = std::string::npos;
        // If the name hasn't fully arrived, no entry fits and the ETX search below waits for more
        // bytes. The names from D11 to D23 must stay in step with the list in table(), which takes
        // the length off again.
        bool counted = false;
        for (const char *c :
             {"C30", "C32", "C34", "C36", "D11", "D14", "D15", "D17", "D19", "D21", "D23"})
            counted = counted || rx_.compare(1, 3, c) == 0;
        if (counted) {
            if (rx_.size() < 6)
                return;
            // The length is at 4 and 5 and the data starts at 6. With a length of 300 the ETX
            // belongs at 306 and the LRC at 307, so 308 bytes are needed.
            size_t len = (size_t)(unsigned char)rx_[4] << 8 | (unsigned char)rx_[5];
            etx = 6 + len;
            if (rx_.size() < etx + 2)
                return;
            // If the count is smaller than the data, the ETX isn't where it says. Searching on
            // from there still gets the frame through, so that table() or read_c34() can note the
            // wrong length.
            if ((unsigned char)rx_[etx] != ETX)
                etx = rx_.find((char)ETX, etx);
        } else {
            etx = rx_.find((char)ETX, 1);
        }
        // The LRC follows the ETX, so both have to be here before the frame can be checked.
        if (etx == std::string::npos || etx + 1 >= rx_.size())
            return;
        std::string payload = rx_.substr(1, etx - 1);
        // The LRC covers the payload and the ETX, which are etx bytes from index 1 on, but not the
        // STX.
        bool good = lrc(rx_.data() + 1, etx) == (unsigned char)rx_[etx + 1];
        rx_.erase(0, etx + 2);
        if (!good) {
            record({true, TranscriptEntry::BadFrame, payload, false});
            write_bytes(std::string(1, (char)NAK), {});
            continue;
        }
        on_frame(payload);
    }
}

// Decides what a good frame leads to, in this order: link mode, faults that stop the ACK, the ACK
// itself, the switch to download mode, faults on the answer, and last the command. The frame is
// recorded first, so tests see it even when the terminal stays mute.
void Terminal::on_frame(const std::string &payload) {
    record({true, TranscriptEntry::Frame, payload, false});
    LinkMode mode;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        mode = mode_;
    }
    if (mode == LinkMode::Silent)
        return;
    if (mode == LinkMode::Nak) {
        write_bytes(std::string(1, (char)NAK), {});
        return;
    }
    // Taken after the link mode checks, so frames met with silence or a NAK by mode don't use up a
    // fault's count.
    Fault f;
    bool faulted = take_fault(payload, &f);
    if (faulted && f.kind == FaultKind::Nak) {
        write_bytes(std::string(1, (char)NAK), {});
        return;
    }
    // The command isn't carried out either; to the host the frame seems lost.
    if (faulted && f.kind == FaultKind::NoAck)
        return;
    if (faulted && f.kind == FaultKind::Drop) {
        // The line goes without an ACK. Until the new pty is open, down_ keeps pump_out() from
        // running and the download idle check from firing. Unlike reboot(), this leaves the State
        // as it is.
        close_pty();
        down_ = true;
        later(50, [this] {
            open_pty();
            down_ = false;
        });
        return;
    }
    // Written directly, not queued, so it reaches the host before any answer to this frame.
    write_bytes(std::string(1, (char)ACK), {});
    if (!ddl_ && starts(payload, "*01P00")) {
        // The ACK went out in the normal framing; from now on frames carry a CRC.
        ddl_ = true;
        // The idle time of the download counts from here.
        last_rx_ms_ = now_ms();
        file_name_.clear();
        with_state([](State &st) {
            st.download = true;
            st.downloads++;
        });
        return;
    }
    // The delay is drawn first so that the faults below can use it or, with Delay, replace it.
    int wait = answer_delay();
    if (faulted) {
        switch (f.kind) {
            // The host has its ACK but no answer will come, and the command has no effect.
            case FaultKind::Mute:
                return;
            case FaultKind::Delay:
                wait = f.ms;
                break;
            case FaultKind::Eot:
                // The EOT takes the place of the answer; the command itself isn't run.
                later(wait, [this] {
                    record({false, TranscriptEntry::Eot, "", false});
                    write_bytes(std::string(1, EOT), {});
                });
                return;
            // The scripted payload is sent in place of the real answer, and the command isn't run.
            case FaultKind::Reply:
                later(wait, [this, f] { reply(f.payload); });
                return;
            case FaultKind::BadLrc:
            case FaultKind::Split:
                // The answer doesn't exist yet, so the fault is kept for queue_out() to apply when
                // it does.
                pending_spoil_ = f;
                spoil_set_ = true;
                break;
            default:
                break;
        }
    }
    // Download messages act at once; download() adds its own delay where it answers.
    if (ddl_) {
        download(payload);
        return;
    }
    // The terminal takes its commands in the order they came: a command
    // right behind another (a cancel behind the prompt it cancels) is not
    // handled before it, whatever the two delays drawn.
    int64_t now = now_ms();
    // If a command at 1000 draws 30 ms, next_answer_at_ is 1030. One at 1005 that draws 5 ms then
    // waits 25 ms, so it is due at 1030 and not at 1010.
    wait = (int)std::max<int64_t>(wait, next_answer_at_ - now);
    next_answer_at_ = now + wait;
    later(wait, [this, payload] { answer(payload); });
}

int Terminal::answer_delay() {
    // With answer_ms 20 and jitter_ms 10 the result lies between 20 and 30, both included; the + 1
    // is what lets the upper end come up.
    if (opt_.jitter_ms <= 0)
        return opt_.answer_ms;
    return opt_.answer_ms + (int)(rng_() % (uint32_t)(opt_.jitter_ms + 1));
}

// A handler that was set goes before the built-in answer. If several prefixes fit, the last one in
// the container's order wins.
void Terminal::answer(const std::string &payload) {
    Handler h;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        for (auto &[cmd, fn] : handlers_)
            if (payload.compare(0, cmd.size(), cmd) == 0)
                h = fn;
    }
    // Called after the lock is released, since a handler may itself take it through with_state()
    // or state().
    if (h)
        h(*this, payload);
    else
        builtin(payload);
}

// For requests that wait for the cardholder. A scripted answer queued for the command is used up
// first, one per request; without one the default is sent. A scripted answer marked hold sends
// nothing and leaves the request up until cancel_prompt().
void Terminal::prompt(const std::string &command, const std::string &dflt) {
    Answer a;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        state_.screen = command;
        // A new prompt replaces one still held, so a later cancel concerns this one.
        state_.held.clear();
        auto it = state_.answers.find(command);
        if (it != state_.answers.end() && !it->second.empty()) {
            a = it->second.front();
            it->second.pop_front();
            scripted = true;
        }
        if (scripted && a.hold)
            state_.held = command;
    }
    if (scripted && a.hold)
        return;
    reply(scripted ? a.payload : dflt);
}

// Takes down a held request. An EOT follows only if one was really up and the caller wants it; a
// cancel on an idle terminal sends nothing beyond its ACK.
void Terminal::cancel_prompt(bool with_eot) {
    bool had;
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        had = !state_.held.empty();
        state_.held.clear();
        state_.screen = "idle";
    }
    // The request that was up ends with the terminal giving up on it.
    if (had && with_eot)
        later(opt_.answer_ms, [this] {
            record({false, TranscriptEntry::Eot, "", false});
            write_bytes(std::string(1, EOT), {});
        });
}

// Closes the line and brings it back after reboot_ms in normal framing. It works on the
// descriptors and the queue, so it has to run on the terminal's thread; its callers get there
// through later() or turn().
void Terminal::reboot() {
    {
        std::lock_guard<std::mutex> lock(loop_.mutex());
        state_.reboots++;
        state_.download = false;
        // A key file that was downloaded takes effect here, at the restart, and not when its last
        // chunk arrives. Until then E14 answers with the old id.
        auto key = state_.files.find("XPIPubKeyID.DAT");
        if (key != state_.files.end()) {
            state_.key_id = key->second;
            state_.key_id_code = "00";
        }
        state_.held.clear();
        state_.screen = "";
    }
    // The lock is already released here. close_pty() also throws away answers still queued from
    // before the restart.
    close_pty();
    down_ = true;
    ddl_ = false;
    later(opt_.reboot_ms, [this] {
        open_pty();
        down_ = false;
        std::lock_guard<std::mutex> lock(loop_.mutex());
        // Wakes those waiting for a change, after down_ is cleared and the line is open again.
        loop_.changed().notify_all();
    });
}

// The terminal's own behaviour, chosen by the start of the payload. A command that fits no branch
// has had its ACK and gets nothing more. Values in s are from before the branch runs; flags used
// up by one answer are read and reset inside with_state().
void Terminal::builtin(const std::string &p) {
    State s = state();
    if (starts(p, "S00200")) {
        cancel_prompt(true);
    } else if (p == "S002") {
        cancel_prompt(false);
        with_state([](State &st) { st.screen = ""; });
    } else if (starts(p, "S00211")) {
        cancel_prompt(false);
    } else if (starts(p, "S01")) {
        with_state([](State &st) { st.screen = "idle"; });
    } else if (starts(p, "Z8")) {
        with_state([&](State &st) { st.idle_prompt = p.substr(2); });
    } else if (starts(p, "S95")) {
        // load_busy counts how many more times to answer busy: at 2 the host gets "99" twice and
        // then the real information. Subtracting the bool stops the count at zero.
        bool busy = false;
        with_state([&](State &st) {
            busy = st.load_busy > 0;
            st.load_busy -= busy;
        });
        reply(busy ? std::string("99") : info_answer(s));
    } else if (starts(p, "D1") || starts(p, "D2")) {
        table(p);
    } else if (starts(p, "E00")) {
        reply("E01" + s.encryption);
    } else if (starts(p, "E16")) {
        // The terminal id is whatever follows the first FS, and empty if there is none. It is
        // stored even when an error code is scripted; that code is given once and then goes back
        // to "00".
        std::string code;
        with_state([&](State &st) {
            size_t fs = p.find(FS);
            st.termid = fs == std::string::npos ? "" : p.substr(fs + 1);
            code = st.termid_code;
            st.termid_code = "00";
        });
        reply("E16" + code);
    } else if (starts(p, "E10")) {
        // A scripted refusal holds for one request and leaves the encryption type as it was.
        bool refuse = false;
        with_state([&](State &st) {
            refuse = st.refuse_tra;
            st.refuse_tra = false;
            if (!refuse)
                st.encryption = p.substr(3, 3);
        });
        // The answer to "E10" is named E11 and carries the type in force.
        reply(refuse ? std::string("E11NOE") : "E11" + p.substr(3, 3));
    } else if (starts(p, "E14")) {
        reply("E14" + s.key_id_code + s.key_id);
    } else if (starts(p, "M421")) {
        // The ACK went out; the terminal goes down a moment later.
        later(50, [this] { reboot(); });
    } else if (starts(p, "S14")) {
        with_state([&](State &st) { st.screen = p.substr(3); });
    } else if (starts(p, "S11")) {
        prompt("S11", "00000");
    } else if (starts(p, "S13")) {
        prompt("S13", "10");
    } else if (starts(p, "Z50")) {
        prompt("Z50", "Z5112345");
    } else if (starts(p, "Z62")) {
        prompt("Z62", "710FFFF9876543210E000010123456789ABCDEF");
    } else if (starts(p, "D30") || starts(p, "C30") || starts(p, "S20") || starts(p, "E06") ||
               starts(p, "C32") || starts(p, "C36") || starts(p, "C25") || starts(p, "C34") ||
               starts(p, "I02")) {
        payment(p);
    } else if (starts(p, "S16")) {
        // The eleventh character asks for the security code; a shorter request counts as not
        // asking. When asked, one more FS and the code are added at the end.
        bool cvv = p.size() > 10 && p[10] == '1';
        std::string card = std::string("00") + "4761739001010010" + FS + "2912" + FS;
        if (cvv)
            card += std::string(1, FS) + "123";
        prompt("S16", card);
    }
}

// Layout: the header in four bytes, the body's length in two, both high byte first, then the
// items. The tag is given in hex and the value as it is, so "DF9003" with "2912" becomes DF 90 03
// 04 32 39 31 32.
std::string Terminal::transarmor_payload(
    const std::vector<std::pair<std::string, std::string>> &items, uint32_t header) {
    std::string body;
    for (auto &[tag, value] : items) {
        for (size_t i = 0; i + 1 < tag.size(); i += 2)
            body += (char)strtoul(tag.substr(i, 2).c_str(), nullptr, 16);
        if (value.size() < 0x80) {
            body += (char)value.size();
        } else {
            // From 128 bytes on, 0x82 says that two length bytes follow: 200 bytes give 82 00 C8.
            // A single byte can't be used there, as its top bit marks the long form.
            body += (char)0x82;
            body += (char)(value.size() >> 8);
            body += (char)(value.size() & 0xFF);
        }
        body += value;
    }
    std::string p;
    for (int shift = 24; shift >= 0; shift -= 8) p += (char)((header >> shift) & 0xFF);
    p += (char)(body.size() >> 8);
    p += (char)(body.size() & 0xFF);
    return p + body;
}

namespace {

std::string base64(const std::string &in) {
    static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size and not as i < size - 2, which would wrap round for inputs shorter
    // than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    // One byte left over gives two characters and "==": 0x4D becomes "TQ==". Two left over give
    // three characters and "=".
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Reads two hex digits per byte; an odd digit at the end is ignored.
std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The card's own data as the built-in chip card gives it.
const char kChipTlv[] =
    "4F07A0000000031010"
    "5A084761739001010010"
    "57134761739001010010D29121011000000000000F"
    "5F24032912319F390105C20101";
// These stand in where the matching State field is empty. They are hex text and pass through bin()
// before they are sent; a value whose size changes needs its length byte changed too.
const char kContinueTlv[] = "950500000080009F2701809F360200419B02E800E20B9F2608A1B2C3D4E5F60708";
const char kDataTlv[] = "5F2A0201249A032612199C01009F1A0201249F370412345678";
const char kCompleteTlv[] = "9F2701409F2608112233445566778895050000008000";

}  // namespace

// The payload is binary, and this answer has no length in front of it. Base64 keeps bytes such as
// FS or ETX out of it, which would otherwise end a field or the frame too early.
std::string Terminal::e07(const std::string &payload, const std::string &key_id) {
    return std::string("E0700") + "08" + key_id + FS + "02" + FS + base64(payload);
}

// The payment commands: chip card request and its steps, swipe, the
// encrypted card data, issuer scripts, the decision and card removal.
namespace {

// "C34": name, 2-byte length, then C1 01 decision, C1 01 00, E1, a length
// byte and the host's tags as BER items (one length byte each, as the
// terminal takes them). What does not hold together goes to problems.
struct C34Request {
    // Stays -1 when the payload doesn't have a C1 item at its start.
    int decision = -1;
    // Tag name to value, both in upper-case hex.
    std::map<std::string, std::string> tags;
    std::vector<std::string> problems;
};
// Reads by fixed positions up to the E1 item and then walks its contents. It notes what is wrong
// and reads on where it can, so one request may give several problems along with the tags that
// could be read.
C34Request read_c34(const std::string &p) {
    static const char *hexd = "0123456789ABCDEF";
    auto hex = [](const std::string &b) {
        std::string out;
        for (unsigned char c : b) {
            out += hexd[c >> 4];
            out += hexd[c & 15];
        }
        return out;
    };
    C34Request r;
    // Past the end this gives -1, which equals no byte value, so the checks below fail on a short
    // payload without a range test of their own.
    auto at = [&](size_t i) { return i < p.size() ? (int)(unsigned char)p[i] : -1; };
    // The length counts what follows the five bytes of name and length: a payload of 20 bytes must
    // say 15.
    size_t len = p.size() >= 5 ? (size_t)at(3) << 8 | (size_t)at(4) : 0;
    if (p.size() < 5 || len != p.size() - 5)
        r.problems.push_back("length does not match the data");
    if (at(5) != 0xC1 || at(6) != 1 || at(8) != 0xC1 || at(9) != 1 || at(10) != 0)
        r.problems.push_back("C1 items not as expected");
    r.decision = at(5) == 0xC1 ? at(7) : -1;
    // Without this item there is nothing to walk. The decision has been read by now and is
    // returned with the problem.
    if (at(11) != 0xE1 || at(12) < 0) {
        r.problems.push_back("no E1 item");
        return r;
    }
    size_t end = 13 + (size_t)at(12);
    if (end != p.size())
        r.problems.push_back("E1 length does not match the data");
    // Both limits are needed, since the E1 length may disagree with the payload. For 8A 02 30 30
    // the low five bits of 8A are 0x0A, so the tag is one byte, the value is stored as "3030" and
    // i moves on by 4. 9F has all five set and takes a second byte.
    for (size_t i = 13; i < end && i < p.size();) {
        // One- or two-byte tag names: a first byte whose low five bits are
        // all set continues.
        size_t tl = (at(i) & 0x1F) == 0x1F ? 2 : 1;
        // The length byte at i + tl has to be inside the payload before it is read.
        if (i + tl >= p.size()) {
            r.problems.push_back("E1 item cut short");
            break;
        }
        std::string tag = hex(p.substr(i, tl));
        size_t vl = (size_t)at(i + tl);
        // An item that runs over ends the walk, because the start of the next one can't be known.
        // Tags read before it are kept.
        if (i + tl + 1 + vl > end) {
            r.problems.push_back("E1 item " + tag + " runs past the data");
            break;
        }
        r.tags[tag] = hex(p.substr(i + tl + 1, vl));
        i += tl + 1 + vl;
    }
    return r;
}

}  // namespace

// Requests that wait for the card or the cardholder go through prompt(), so they can be scripted
// or held; the others answer directly. An empty field in the State means that the built-in default
// is sent.
void Terminal::payment(const std::string &p) {
    State s = state();
    if (starts(p, "D30")) {
        reply("D3000");
    } else if (starts(p, "C30")) {
        std::vector<std::string> items;
        // The items start after the name and the two length bytes. C1 02 30 31 gives the item "01"
        // and moves i on by 4; a byte other than C1 in tag position ends the list.
        for (size_t i = 5; i + 1 < p.size() && (unsigned char)p[i] == 0xC1;) {
            size_t len = (unsigned char)p[i + 1];
            items.push_back(p.substr(i + 2, len));
            i += 2 + len;
        }
        with_state([&](State &st) { st.c30_items = items; });
        std::string tlv = s.chip_tlv.empty() ? bin(kChipTlv) : s.chip_tlv;
        prompt("C30", counted("C31", "00", tlv));
    } else if (starts(p, "S20")) {
        std::string t1 = s.track1, t2 = s.track2;
        prompt("S20",
               std::string("00") + t2 + FS + t1 + FS + "x" + FS + (s.swipe_cless ? "1" : "0"));
    } else if (starts(p, "E06")) {
        std::string payload = s.transarmor;
        if (payload.empty())
            payload = transarmor_payload({{"DF9003", "2912"},
                                          {"DF9052", "ENCRYPTEDTRACK2DATA0001"},
                                          {"DF9008", "TEST/CARD"}});
        reply(e07(payload));
    } else if (starts(p, "C32")) {
        // The size has to be given because the literal holds a zero byte; without it the string
        // would end after the first byte.
        std::string d = std::string("\xC2\x00\xC2\x01\x01", 5);
        d += s.continue_tlv.empty() ? bin(kContinueTlv) : s.continue_tlv;
        // The PIN block goes in as an item of its own, with a one-byte length, and only when one
        // is set.
        if (!s.online_pin.empty()) {
            d += bin("9FA005");
            d += (char)s.online_pin.size();
            d += s.online_pin;
        }
        d += '\0';  // the byte after the tags that hosts drop
        prompt("C32", counted("C33", "00", d));
    } else if (starts(p, "C36")) {
        std::string tlv = s.data_tlv.empty() ? bin(kDataTlv) : s.data_tlv;
        // The length is a single byte, so a scripted tlv has to stay under 128 bytes to read as a
        // plain BER length.
        std::string d = std::string(1, '\xE2') + (char)tlv.size() + tlv;
        reply(counted("C36", "00", d));
    } else if (starts(p, "C25")) {
        with_state([&](State &st) { st.scripts.push_back(p.substr(3)); });
        reply("C2500");
    } else if (starts(p, "C34")) {
        // What read_c34() finds goes to the State for tests to look at. The answer is the same
        // whether or not there were problems.
        C34Request req = read_c34(p);
        with_state([&](State &st) {
            st.c34_decision = req.decision;
            st.c34_host_tags = req.tags;
            st.c34_problems = req.problems;
        });
        reply(counted("C34", "00", s.complete_tlv.empty() ? bin(kCompleteTlv) : s.complete_tlv));
    } else if (starts(p, "I02")) {
        later(s.remove_ms, [this] { reply("I0200"); });
    }
}

namespace {

std::string to_hex(const std::string &b) {
    static const char *d = "0123456789ABCDEF";
    std::string out;
    // unsigned char matters here: a negative char would give a negative index into the digits.
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A text field: the bytes up to the first 0x00.
std::string txt(const std::string &r, size_t off, size_t n) {
    // substr throws when it starts past the end, so a record that is too short gives an empty
    // field instead. One that ends inside the field gives what there is.
    if (off >= r.size())
        return "";
    std::string v = r.substr(off, n);
    size_t z = v.find('\0');
    return z == std::string::npos ? v : v.substr(0, z);
}
std::string hexf(const std::string &r, size_t off, size_t n) {
    // Unlike txt(), zero bytes are kept and shown as "00".
    return off >= r.size() ? "" : to_hex(r.substr(off, n));
}

struct Field {
    const char *name;
    size_t off, size;
    // Chooses hexf(), which keeps the full width, over txt(), which stops at the first zero byte.
    bool binary;
};

// Cuts one record into named values by offset. Bytes that no Field covers are not kept, and a
// short record gives short or empty values.
Record read_fields(const std::string &r, std::initializer_list<Field> fields) {
    Record out;
    for (const Field &f : fields)
        out[f.name] = f.binary ? hexf(r, f.off, f.size) : txt(r, f.off, f.size);
    return out;
}

// The CA public key record: counted pieces one after the other.
Record read_capk(const std::string &r, bool *ok) {
    Record out;
    size_t at = 0;
    // Takes the next n bytes and moves on. A piece that doesn't fit comes back empty and turns ok
    // false for good, as the position still moves past the end.
    auto take = [&](size_t n) {
        std::string v = at + n <= r.size() ? r.substr(at, n) : std::string();
        *ok = *ok && at + n <= r.size();
        at += n;
        return v;
    };
    // Three decimal digits give the size of the piece behind them: "128" means that 128 bytes
    // follow.
    auto count = [&] { return (size_t)atoi(take(3).c_str()); };
    *ok = true;
    out["version"] = take(3);
    out["rid"] = take(10);
    out["index"] = take(count());
    out["modulus"] = to_hex(take(count()));
    out["exponent"] = to_hex(take(count()));
    // The checksum has a fixed size and no count. After it the position must be exactly at the
    // end, so bytes left over also make the record bad.
    out["checksum"] = to_hex(take(20));
    *ok = *ok && at == r.size();
    return out;
}

}  // namespace

// The EMV table commands: each record is kept as read at its offsets.
void Terminal::table(const std::string &p) {
    // Takes the length off where the command has one, keeps the record in the State, and answers
    // with the name and a two-digit code. Wrong sizes are noted as problems but don't change the
    // code.
    std::string name = p.substr(0, 3);
    bool counted = name == "D11" || name == "D14" || name == "D15" || name == "D17" ||
                   name == "D19" || name == "D21" || name == "D23";
    std::string data = p.size() > 3 ? p.substr(3) : "";
    if (counted) {
        // The length must equal the bytes behind it. On a mismatch the record is still read, from
        // the data that really came.
        size_t len =
            data.size() >= 2 ? ((size_t)(unsigned char)data[0] << 8 | (unsigned char)data[1]) : 0;
        data = data.size() >= 2 ? data.substr(2) : "";
        if (len != data.size())
            with_state([&](State &st) {
                st.tables.problems.push_back(name + ": length " + std::to_string(len) + " for " +
                                             std::to_string(data.size()) + " bytes");
            });
    }
    int code = 0;
    bool ack_only = false;
    int delay = 0;
    // The whole update is made under one lock, so another thread can't see a record without its
    // count. The answer is sent afterwards, from the values copied out.
    with_state([&](State &st) {
        Tables &t = st.tables;
        t.sequence.push_back(name);
        // A scripted error is used once: the next command of the same name goes through normally.
        auto it = st.table_error.find(name);
        if (it != st.table_error.end()) {
            code = it->second;
            st.table_error.erase(it);
        }
        auto size_is = [&](size_t n) {
            if (data.size() != n)
                t.problems.push_back(name + ": " + std::to_string(data.size()) + " bytes, not " +
                                     std::to_string(n));
        };
        // A refused command stays in sequence, but its record isn't stored or counted as written.
        if (code != 0)
            return;
        if (name == "D12") {
            t.capks.clear();
            t.capk_clears++;
        } else if (name == "D16") {
            // Two digits of table id and three of record count: "02015" declares 15 records for
            // table 2. The written count starts again at 0, so this has to come before the records
            // themselves.
            int id = atoi(data.substr(0, 2).c_str());
            t.declared[id] = atoi(data.substr(2, 3).c_str());
            t.written[id] = 0;
        } else if (name == "D15") {
            size_is(120);
            // The number is the table id used by D16; D14, D17 and D19 count for tables 2, 3 and 4
            // in the same way.
            t.written[1]++;
            t.schemes.push_back(read_fields(data, {{"index", 0, 2, false},
                                                   {"gap", 2, 4, true},
                                                   {"description", 6, 36, false},
                                                   {"rid", 42, 11, false},
                                                   {"csn", 53, 14, false},
                                                   {"index_byte", 85, 4, true}}));
        } else if (name == "D11") {
            bool ok = false;
            // The record is kept even if its pieces don't add up, so that a test can see how far
            // it was right.
            t.capks.push_back(read_capk(data, &ok));
            if (!ok)
                t.problems.push_back("D11: pieces do not add up to the record");
        } else if (name == "D13") {
            size_is(68);
            t.aids.push_back(read_fields(data, {{"rid_index", 0, 2, false},
                                                {"position", 2, 2, false},
                                                {"aid", 4, 32, false},
                                                {"partial", 36, 1, true},
                                                {"version", 40, 6, false},
                                                {"version2", 46, 6, false},
                                                {"description", 52, 16, false}}));
        } else if (name == "D14") {
            size_is(402);
            t.written[2]++;
            t.mvt.push_back(read_fields(data, {{"index", 0, 2, false},
                                               {"index_bcd", 2, 2, true},
                                               {"target_percent", 8, 2, true},
                                               {"floor", 10, 4, true},
                                               {"threshold", 14, 4, true},
                                               {"max_percent", 18, 2, true},
                                               {"tac_default", 26, 12, false},
                                               {"tac_deny", 38, 12, false},
                                               {"tac_online", 50, 12, false},
                                               {"tdol", 62, 66, false},
                                               {"ddol", 128, 66, false},
                                               {"ff", 194, 2, true},
                                               {"country", 202, 4, false},
                                               {"currency", 208, 4, false},
                                               {"termcaps", 214, 8, false},
                                               {"addltermcaps", 222, 12, false},
                                               {"termtype", 234, 4, false},
                                               {"serial", 248, 9, false},
                                               {"tail", 316, 2, true}}));
        } else if (name == "D17") {
            size_is(47);
            t.written[3]++;
            t.eest.push_back(read_fields(data, {{"number", 0, 3, false},
                                                {"aid", 3, 32, false},
                                                {"number2", 35, 2, false},
                                                {"fixed", 37, 2, false},
                                                {"scheme", 39, 2, false},
                                                {"partial", 41, 1, false},
                                                {"cless", 43, 1, false},
                                                {"value", 44, 3, false}}));
        } else if (name == "D19") {
            size_is(121);
            t.written[4]++;
            t.emvt.push_back(read_fields(data, {{"index", 0, 3, false},
                                                {"name", 3, 20, false},
                                                {"floor", 23, 12, false},
                                                {"nocvm_limit", 35, 12, false},
                                                {"ctls_floor", 47, 12, false},
                                                {"tac_default", 59, 10, false},
                                                {"tac_deny", 69, 10, false},
                                                {"tac_online", 79, 10, false},
                                                {"visa", 89, 8, false},
                                                {"index2", 97, 2, false},
                                                {"termcaps", 99, 6, false},
                                                {"addltermcaps", 105, 10, false},
                                                {"country", 115, 3, false},
                                                {"currency", 118, 3, false}}));
        } else if (name == "D21") {
            size_is(63);
            // D21 and D23 records share one list in the order they arrive. Their layouts differ,
            // for example in an index of three characters here and two there.
            t.paypass.push_back(read_fields(data, {{"index", 0, 3, false},
                                                   {"caps01", 5, 2, false},
                                                   {"caps45", 7, 2, false},
                                                   {"caps23", 9, 2, false},
                                                   {"nocvm23", 11, 2, false},
                                                   {"udol", 17, 20, false},
                                                   {"nocvm_limit", 37, 12, false},
                                                   {"ctls_floor", 49, 12, false},
                                                   {"end", 61, 2, false}}));
        } else if (name == "D23") {
            size_is(94);
            t.paypass.push_back(read_fields(data, {{"index", 0, 2, false},
                                                   {"nocvm_limit", 2, 12, false},
                                                   {"ctls_floor", 14, 12, false},
                                                   {"termcaps", 26, 6, false},
                                                   {"nocvm23", 66, 2, false},
                                                   {"end", 92, 2, false}}));
        } else if (name == "D18") {
            // The closing check: with 15 records declared for table 2 and 14 written, the problem
            // reads "table 2: 15 declared, 14 written".
            for (auto &[id, n] : t.declared)
                if (t.written[id] != n)
                    t.problems.push_back("table " + std::to_string(id) + ": " + std::to_string(n) +
                                         " declared, " + std::to_string(t.written[id]) +
                                         " written");
            ack_only = st.d18_ack_only;
            delay = st.d18_ms;
        } else if (name == "D25") {
            t.flags = data;
            ack_only = st.d25_ack_only;
        }
    });
    if (ack_only)
        return;
    char rc[8];
    // The remainder keeps the code to two digits: 5 after "D15" gives "D1505".
    snprintf(rc, sizeof rc, "%02d", code % 100);
    std::string answer = name + rc;
    if (delay > 0)
        later(delay, [this, answer] { reply(answer); });
    else
        reply(answer);
}

// Download mode: every frame was ACKed by on_frame; ENQ gets the packet
// size, the file messages build the files, "S" and "U" restart.
void Terminal::download(const std::string &p) {
    // The host must have moved its port to 9600 baud.
    termios tio;
    // The terminal settings belong to the pty and not to one open of it, so the speed the host set
    // shows on the slave descriptor held here.
    if (slave_fd_ >= 0 && tcgetattr(slave_fd_, &tio) == 0 && cfgetospeed(&tio) != B9600)
        with_state([](State &st) { st.download_problems.push_back("not at 9600 baud"); });
    State s = state();
    if (p == "\x05") {
        std::string r = s.enq_reply;
        if (r.empty())
            r = "XPI,8.23,1,0,0,0,0," + std::to_string(s.packet_size);
        if (s.enq_trickle_ms > 0) {
            // The answer goes byte by byte, each put off on its own: with a first delay of 20 and
            // a trickle of 50 they are due at 20, 70 and 120. They bypass the queue, so nothing is
            // recorded or sent again.
            std::string bytes = ddl_frame(r);
            int at = answer_delay();
            for (size_t i = 0; i < bytes.size(); i++, at += s.enq_trickle_ms)
                later(at, [this, b = bytes.substr(i, 1)] {
                    if (master_fd_ >= 0)
                        write_bytes(b, {});
                });
        } else {
            later(answer_delay(), [this, r] { reply(r); });
        }
    } else if (starts(p, "OD") && p.size() >= 40) {
        // The size is eight decimal digits from index 2 and the name is everything from index 40.
        // The two fixed fields between them are checked; a wrong one is noted and the file is
        // still taken.
        file_size_ = (size_t)atol(p.substr(2, 8).c_str());
        file_name_ = p.substr(40);
        file_data_.clear();
        bool fixed = p.substr(10, 8) == "00000000" && p.substr(32, 8) == "XXXXXXXX";
        if (!fixed)
            with_state([](State &st) { st.download_problems.push_back("bad header"); });
    } else if (starts(p, "W") && p.size() >= 7) {
        // The STX is gone here, so positions are one lower than in input(): length at 1, offset at
        // 3, data at 7.
        size_t len = (size_t)(unsigned char)p[1] << 8 | (unsigned char)p[2];
        uint32_t off = (uint32_t)(unsigned char)p[3] << 24 | (uint32_t)(unsigned char)p[4] << 16 |
                       (uint32_t)(unsigned char)p[5] << 8 | (unsigned char)p[6];
        std::string bytes = p.substr(7);
        with_state([&](State &st) {
            st.chunk_sizes.push_back(len);
            st.chunk_offsets.push_back(off);
            // Chunks must come in order without gaps, so the offset has to equal the bytes
            // gathered so far. With a packet size of 1024 a chunk may hold at most 1020. A bad
            // chunk is noted and still appended below.
            if (bytes.size() != len || off != file_data_.size() || len > (size_t)st.packet_size - 4)
                st.download_problems.push_back("bad chunk at " + std::to_string(off));
        });
        file_data_ += bytes;
    } else if (p == "C") {
        // The file is stored under its name even if the size differs from the header, and replaces
        // an earlier one of that name.
        with_state([&](State &st) {
            if (file_data_.size() != file_size_)
                st.download_problems.push_back(file_name_ + ": size differs from its header");
            st.files[file_name_] = file_data_;
        });
        file_name_.clear();
        file_data_.clear();
    } else if (p == "S" || p == "U") {
        // The message is kept to tell which of the two ended the download. The restart waits a
        // little because the ACK has only just been written.
        with_state([&](State &st) { st.exit_code = p; });
        later(50, [this] { reboot(); });
    }
}

// Until the terminal's next time of its own: a later answer, a resend of
// the frame in flight, the end of an idle download.
int Terminal::next_wait_ms(int64_t now) const {
    // A negative cap means there is no regular look, and INT32_MAX stands for that until the
    // return turns it into -1, poll's wait without end.
    int cap = sim::common::look_again_ms(10);
    int ms = later_.wait_ms(now, cap < 0 ? INT32_MAX : cap);
    // Shortens the wait to reach the given moment: at 1000, a deadline of 1040 allows at most 40
    // ms, and one already past gives 0.
    auto soonest = [&](int64_t at) {
        ms = (int)std::min<int64_t>(ms, std::max<int64_t>(0, at - now));
    };
    if (in_flight_)
        soonest(flight_deadline_);
    // The extra millisecond matches the test in turn(), which wants more than download_idle_ms to
    // have passed. Without it the thread would wake too early and spin with waits of 0.
    if (ddl_ && !down_)
        soonest(last_rx_ms_ + opt_.download_idle_ms + 1);
    return ms == INT32_MAX ? -1 : ms;
}

// One turn of the terminal's thread, after what was posted.
void Terminal::turn() {
    int64_t now = now_ms();
    // Runs before pump_out(), so an answer that falls due now can leave in the same turn.
    later_.run_due(now);
    if (!down_)
        pump_out();
    // A download that the host stopped feeding ends on the terminal's
    // own: it gives the files up and restarts into its application.
    if (ddl_ && !down_ && now - last_rx_ms_ > opt_.download_idle_ms) {
        // reboot() clears ddl_ and sets down_, so one idle download is counted once.
        with_state([](State &st) { st.download_abandoned++; });
        reboot();
    }

    pollfd q[1];
    size_t n = 0;
    // While the line is down there is no descriptor to watch, and the wait ends by time or by
    // posted work.
    if (master_fd_ >= 0)
        q[n++] = {master_fd_, POLLIN, 0};
    // The clock is read again, as the writes above may have taken time, above all when they were
    // split.
    loop_.wait(q, n, next_wait_ms(now_ms()));
    if (n > 0 && (q[0].revents & POLLIN)) {
        unsigned char buf[4096];
        ssize_t got = ::read(master_fd_, buf, sizeof buf);
        if (got > 0) {
            // Any byte from the host, even one that completes no frame, puts off the end of an
            // idle download.
            last_rx_ms_ = now_ms();
            input(buf, (size_t)got);
        }
    }
}

}  // namespace fakexpi
