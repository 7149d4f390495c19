// The fake Spectrum Pro reader: request parsing, the reader's and the PIN
// pad's state, and the answers, on the shared NGA peer.
#include "spectrum_pro_fake.h"

#include <chrono>
#include <cstring>

namespace spfake {

namespace {

using Answer = ngapeer::Peer::Answer;

constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr uint16_t kLengthMismatch = 0x6C00;
constexpr uint16_t kNoPinpad = 0x6A01;
constexpr uint16_t kUnknown = 0x9031;
constexpr uint16_t kNoTerminalData = 0xF201;
constexpr uint16_t kAlreadyCancelled = 0x1800;
constexpr uint16_t kLogsFull = 0x0100;

// The code goes high byte first, unlike the lengths: 0x6C00 is sent as 15 6C 00.
std::string nak(uint16_t code) {
    return std::string{NAK, char(code >> 8), char(code & 0xFF)};
}
// Low byte first: 300 becomes 2C 01.
std::string le16(size_t n) {
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF)};
}
// A value behind its two-byte length; an empty value is just 00 00.
std::string field(const std::string &v) {
    return le16(v.size()) + v;
}
bool starts(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Reader commands: their header bytes (hex) up to the length field.
const char *const kReaderCommands[] = {
    "724620", "764621", "72460802", "764623", "72460201", "764625", "76462E",
    // EMV load, pairing, firmware transfer
    "72460404", "72460403", "72460202", "72468803", "72460203", "72460104", "72460103", "764638",
    "724680", "724681", "724682", "764680", "764681", "764682",
    // payments
    "764630", "72460501", "72460502", "72460503", "724606"};

// The reader's own display message: mode 3 (message), no language, text lines.
std::string display_message(const std::vector<std::string> &lines) {
    // Each line is its index, its text and a closing 0x1C. For the single line "HI" the body is 00
    // 48 49 1C, and mode, empty language and body make 9 bytes, so the header is followed by 09
    // 00.
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += char(i & 0x7F) + lines[i] + '\x1C';
    std::string rest = std::string(1, '\x03') + field("") + field(body);
    return ngapeer::unhex("2746B0") + le16(rest.size()) + rest;
}

}  // namespace

Reader::Reader(std::unique_ptr<ngapeer::Peer> peer, const Config &c) : peer_(std::move(peer)) {
    cfg_ = c;
    st_.pinpad = c.pinpad;
    st_.loadid = c.loadid;
    st_.terminal_data = !c.loadid.empty();
    // Registered last, once the state is filled in, because a request may arrive on the peer's
    // thread from here on. The callback holds this object's address.
    peer_->on_request([this](const std::string &r) { return answer(r); });
}

std::unique_ptr<Reader> Reader::pty(const Config &c) {
    auto p = ngapeer::Peer::pty();
    if (!p)
        return nullptr;
    return std::unique_ptr<Reader>(new Reader(std::move(p), c));
}

std::unique_ptr<Reader> Reader::hid(const Config &c) {
    auto p = ngapeer::Peer::hid(0x0ACD, 0x4010, c.serial, "Spectrum Pro", "ID TECH");
    if (!p)
        return nullptr;
    auto r = std::unique_ptr<Reader>(new Reader(std::move(p), c));
    // Makes a reboot unplug and replug the device; over a pty the reader just falls silent.
    r->hid_ = true;
    return r;
}

Reader::~Reader() {
    // The reboot thread uses the peer and the lock, so it is waited for while both exist. This can
    // take the whole configured reboot time.
    if (reboot_thread_.joinable())
        reboot_thread_.join();
    later_.stop();
    // The peer's thread calls into this object: it goes first.
    peer_.reset();
}

std::string Reader::serial() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cfg_.serial;
}

void Reader::set_options(const Options &o) {
    // Starts from the peer's present options so that those not set here keep their values.
    ngapeer::Peer::Options p = peer_->options();
    p.answer_delay_ms = o.answer_delay_ms;
    p.coalesce = o.coalesce;
    p.corrupt = o.corrupt_next;
    p.trickle_frames = o.trickle_frames;
    p.trickle_gap_ms = o.trickle_gap_ms;
    peer_->set_options(p);
    std::lock_guard<std::mutex> lock(mu_);
    // answer_locked counts the silence and NAK burst numbers down in this copy, so setting options
    // again starts them afresh.
    opts_ = o;
}

void Reader::set_pinpad(Pinpad p) {
    std::lock_guard<std::mutex> lock(mu_);
    st_.pinpad = p;
}

void Reader::set_logs_full(bool full) {
    std::lock_guard<std::mutex> lock(mu_);
    st_.logs_full = full;
}

// Identity answers show the new serial at once; a HID device takes it on when it is replugged
// after a reboot.
void Reader::set_serial(const std::string &serial) {
    std::lock_guard<std::mutex> lock(mu_);
    cfg_.serial = serial;
}

// A key pressed while the PIN pad is not listening waits in the queue until the host next asks for
// one; otherwise it is sent straight away, after the lock is released.
void Reader::press_key(const std::string &report) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back("key " + ngapeer::hex(report));
        if (!st_.listening) {
            st_.queued_keys.push_back(report);
            return;
        }
        st_.listening = false;  // the PIN pad stops listening after a key
    }
    peer_->send_frames({report});
}

void Reader::show_display(const std::vector<std::string> &lines) {
    peer_->send_frames({display_message(lines)});
}

void Reader::send_notice(const std::string &data) {
    peer_->send_frames({ngapeer::unhex("6246A3") + le16(data.size()) + data});
}

Reader::State Reader::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return st_;
}

// Shortens each request to its listed reader header, or to its first three bytes when none
// matches: a PIN pad request 75460101 shows as "754601".
std::vector<std::string> Reader::commands() const {
    std::vector<std::string> out;
    for (const std::string &r : peer_->requests()) {
        std::string h = ngapeer::hex(r);
        std::string cmd = h.substr(0, 6);
        for (const char *c : kReaderCommands)
            if (starts(h, c))
                cmd = c;
        out.push_back(cmd);
    }
    return out;
}

std::vector<std::string> Reader::transcript() const {
    std::vector<std::string> out = peer_->transcript();
    std::lock_guard<std::mutex> lock(mu_);
    // Events follow all of the peer's lines, so their place does not tell when they happened
    // relative to the traffic.
    for (const std::string &e : events_) out.push_back("# " + e);
    return out;
}

// The session answer ends with the serial and a 01 field, the plain one with two loader versions.
// It reads the configuration without locking, so the caller must hold mu_.
std::string Reader::identity(bool session) const {
    std::string f = field(std::string(16, '\x11')) +
                    field("ID TECH " + cfg_.model + " Firmware V" + cfg_.firmware) +
                    field("ID TECH NEO Application V2.3.1") + field("ID TECH " + cfg_.model) +
                    field("MSR V1");
    return f + (session ? field(cfg_.serial) + field("\x01") : field("ABL 1.0") + field("FBL 2.0"));
}

Answer Reader::answer(const std::string &request) {
    std::string h = ngapeer::hex(request);
    // Held for the whole answer: the command functions below rely on it and must not lock mu_
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    Answer a = answer_locked(request);
    // A request that gets no answer also gets no scripted key or delay.
    if (a.empty())
        return a;
    for (const auto &[prefix, report] : opts_.key_before)
        if (starts(h, prefix)) {
            events_.push_back("key " + ngapeer::hex(report) + " before " + prefix);
            // The key goes out ahead of the answer; listening and the key queue are left as they
            // are.
            a.insert(a.begin(), report);
            break;
        }
    for (const auto &[prefix, ms] : opts_.delay)
        if (starts(h, prefix)) {
            events_.push_back("late " + prefix);
            // The whole answer is held back, a key put in front included, and nothing goes out
            // now. The command has already changed the state by this time.
            send_later("late " + prefix, ms, std::move(a));
            return {};
        }
    // Only the last frame waits; the ones before it, such as a display message, go out now. A
    // single-frame answer is not slowed.
    for (const auto &[prefix, ms] : opts_.answer_after_messages)
        if (starts(h, prefix) && a.size() > 1) {
            events_.push_back("slow " + prefix);
            send_later("slow " + prefix, ms, Answer{a.back()});
            a.pop_back();
            break;
        }
    return a;
}

// The order decides which scripted fault wins: rebooting, then the NAK burst, silence, fixed NAKs,
// and last the real command. A request stopped by one of these leaves the reader's state
// untouched.
Answer Reader::answer_locked(const std::string &request) {
    std::string h = ngapeer::hex(request);
    if (st_.rebooting)
        return {};
    if (opts_.nak_burst > 0) {
        // Lets some requests through first: with 2 to pass and a burst of 3, requests 3 to 5 are
        // refused and the sixth is handled again. Those let through still meet the silence and NAK
        // rules below.
        if (opts_.nak_burst_after > 0) {
            --opts_.nak_burst_after;
        } else {
            --opts_.nak_burst;
            events_.push_back("burst NAK");
            return {nak(opts_.nak_burst_code)};
        }
    }
    for (auto &[prefix, count] : opts_.silence)
        if (count > 0 && starts(h, prefix)) {
            // Each entry swallows its count of matching requests, then stops having effect.
            --count;
            events_.push_back("silent " + prefix);
            return {};
        }
    for (const auto &[prefix, code] : opts_.nak)
        if (starts(h, prefix))
            return {nak(code)};
    for (const char *c : kReaderCommands) {
        if (!starts(h, c))
            continue;
        // The table is in hex, two digits to a byte: "72460802" is a four-byte header.
        size_t head = strlen(c) / 2;
        std::string rest = request.substr(head);
        if (rest.size() < 2)
            return {nak(kLengthMismatch)};
        // Low byte first, through uint8_t because a plain char from 0x80 up may be negative. The
        // length must match the data exactly, with neither missing nor extra bytes.
        size_t len = size_t(uint8_t(rest[0])) | (size_t(uint8_t(rest[1])) << 8);
        if (len != rest.size() - 2)
            return {nak(kLengthMismatch)};
        Answer a = reader_command(c, rest.substr(2));
        // Refusals from reader_command get the display message too, but the length refusals above
        // and the PIN pad's answers do not.
        if (opts_.display_before && !a.empty())
            a.insert(a.begin(), display_message({"PLEASE WAIT"}));
        return a;
    }
    // A header not in the reader's table is taken as meant for the PIN pad.
    return pinpad_command(request);
}

Answer Reader::reader_command(const std::string &cmd, const std::string &data) {
    // The returned bool, not the answer, tells whether a group took the command, so a command may
    // be handled and still answer nothing.
    if (Answer a; load_command(cmd, data, &a))
        return a;
    if (Answer a; firmware_command(cmd, data, &a))
        return a;
    if (Answer a; payment_command(cmd, data, &a))
        return a;
    if (cmd == "724620") {
        if (data.size() != 1 || (data[0] != 0 && data[0] != 1))
            return {nak(kLengthMismatch)};
        // Until this is on, the PIN pad commands in the table of pinpad_command are refused as if
        // no pad were there.
        st_.passthrough = data[0] == 1;
        return {ngapeer::unhex("06274620")};
    }
    if (cmd == "764621") {
        // Start and end are two length-prefixed fields that differ only in the last two bytes,
        // FFFF against 0000. Both get the identity with the serial; only the start leaves a
        // session open.
        const std::string start = ngapeer::unhex(
            "0800"
            "0001020304050607"
            "0200"
            "FFFF");
        const std::string end = ngapeer::unhex(
            "0800"
            "0001020304050607"
            "0200"
            "0000");
        if (data != start && data != end)
            return {nak(kLengthMismatch)};
        st_.session = data == start;
        std::string body = identity(true);
        return {std::string(1, ACK) + ngapeer::unhex("674621") + le16(body.size()) + body};
    }
    // Everything from here on takes no data, so an unhandled command that carries some is refused
    // for its length rather than as unknown.
    if (!data.empty())
        return {nak(kLengthMismatch)};
    if (cmd == "72460802") {
        std::string body = field("EMV L2 V" + cfg_.kernel);
        return {std::string(1, ACK) + ngapeer::unhex("27460802") + le16(body.size()) + body};
    }
    if (cmd == "764623") {
        std::string body = identity(false);
        return {std::string(1, ACK) + ngapeer::unhex("674623") + le16(body.size()) + body};
    }
    if (cmd == "72460201") {
        if (!st_.terminal_data)
            return {nak(kNoTerminalData)};
        // The load id is kept in hex, and its one-byte length counts raw bytes: "4142" is sent as
        // 02 41 42.
        std::string id = ngapeer::unhex(st_.loadid);
        return {std::string(1, ACK) +
                ngapeer::unhex("27460201"
                               "0000"
                               "0000"
                               "9F3303E0F8C8") +
                ngapeer::unhex("9F4E") + char(id.size()) + id};
    }
    if (cmd == "764625") {
        std::string s(6, '\0');
        if (st_.pinpad == Pinpad::Paired)
            s[1] = 0x3C;
        // The fifth byte gathers flags: a seated card with full logs gives 0x11. The pad shows in
        // two other bytes, the sixth when present and the second only when paired.
        s[4] = char((st_.card_seated ? 0x10 : 0) | (st_.card_inserted ? 0x04 : 0) |
                    (st_.msr.empty() ? 0 : 0x02) | (st_.logs_full ? 0x01 : 0));
        if (st_.pinpad != Pinpad::Absent)
            s[5] = 0x10;
        return {std::string(1, ACK) + ngapeer::unhex("674625") + field(s)};
    }
    if (cmd == "76462E") {
        // Returns at once, so the acknowledgement can still go out before the reader falls silent.
        reboot();
        return {ngapeer::unhex("0667462E")};
    }
    return {nak(kUnknown)};
}

Answer Reader::pinpad_command(const std::string &r) {
    std::string h = ngapeer::hex(r);
    // Prompt commands are tried first, ahead of the passthrough and pad checks below.
    if (auto a = prompt_command(r))
        return *a;
    struct Known {
        const char *prefix;
        // Counts the whole request, header included.
        size_t exact;  // 0: a variable length
    };
    static const Known kPinpad[] = {
        {"8A4601FF", 4}, {"8A4626", 0},   {"784601", 3},           {"784620", 3},
        {"784602", 3},   {"784649", 3},   {"75460B", 3},           {"754609", 3},
        {"78520151", 4}, {"75460101", 5}, {"7546010241303046", 0},
    };
    const Known *k = nullptr;
    for (const Known &c : kPinpad)
        if (starts(h, c.prefix))
            k = &c;
    if (!k)
        return {nak(kUnknown)};
    // Comes after the table lookup, so an unknown header is reported as unknown even without a
    // pad.
    if (!st_.passthrough || st_.pinpad == Pinpad::Absent)
        return {nak(kNoPinpad)};
    if (k->exact != 0 && r.size() != k->exact)
        return {nak(kLengthMismatch)};
    const std::string prefix = k->prefix;
    const std::string ack(1, ACK);
    if (prefix == "8A4601FF") {
        // Clears what is on the screen now; the shown texts remain.
        st_.screen = {};
        return {ack};
    }
    if (prefix == "8A4626") {
        // The fourth byte is the screen line, 0 to 3. The text after it may be empty.
        if (r.size() < 4 || uint8_t(r[3]) > 3)
            return {nak(kLengthMismatch)};
        st_.screen[uint8_t(r[3])] = r.substr(4);
        st_.shown[uint8_t(r[3])] = r.substr(4);
        return {ack};
    }
    if (prefix == "784601")
        return {ack + "L100 Firmware V1.2"};
    if (prefix == "784620")
        return {ack + "L100"};
    if (prefix == "784602")
        return {ack + "PP123"};
    if (prefix == "784649") {
        // Keys still queued and the reader's passthrough outlast a restart of the pad.
        ++st_.pinpad_reboots;
        st_.screen = {};
        st_.listening = false;
        return {ack};
    }
    if (prefix == "75460B") {
        // A queued key answers at once and ends the listening. With none there is no answer yet,
        // and press_key sends the key when it comes.
        st_.listening = true;
        if (st_.queued_keys.empty())
            return {};
        std::string key = st_.queued_keys.front();
        st_.queued_keys.erase(st_.queued_keys.begin());
        st_.listening = false;
        return {key};
    }
    // Full logs are reported before the listening state is looked at. A key already delivered has
    // ended the listening, so a cancel after it is refused as already cancelled.
    if (prefix == "754609") {
        if (st_.logs_full)
            return {nak(kLogsFull)};
        if (!st_.listening)
            return {nak(kAlreadyCancelled)};
        st_.listening = false;
        return {ngapeer::unhex("06574609")};
    }
    if (prefix == "78520151") {
        // Reading the logs empties them, which lets the cancel above work again.
        st_.logs_full = false;
        return {ack + "LOGDATA"};
    }
    if (prefix == "75460101") {
        // The exact length of 5 was checked above, so this byte exists.
        if (r[4] != 0 && r[4] != 1)
            return {nak(kLengthMismatch)};
        st_.beeper = r[4] == 1;
        return {ack};
    }
    // A beep: four hex digits of its length follow.
    if (r.size() != 12)
        return {nak(kLengthMismatch)};
    ++st_.beeps;
    return {ack};
}

// The reader goes away after its acknowledgement and comes back fresh.
void Reader::reboot() {
    // Runs with mu_ held by answer(). Every request is counted, even one that comes while the
    // reader is already going down.
    ++st_.reboots;
    events_.push_back("reboot");
    if (going_down_)
        return;  // already going down
    // The reboot before has ended (it clears going_down_ as its last step
    // under mu_): its thread is done but for returning.
    if (reboot_thread_.joinable())
        reboot_thread_.join();
    going_down_ = true;
    int ms = cfg_.reboot_ms;
    reboot_thread_ = std::thread([this, ms] {
        // Leaves time for the acknowledgement to be sent before answers stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> lock(mu_);
            st_.rebooting = true;
            // Passthrough, session and listening are lost, so the host must set them up again;
            // screen texts and queued keys stay.
            st_.passthrough = st_.session = st_.listening = false;
            events_.push_back(hid_ ? "unplugged" : "silent");
        }
        // The peer is called without mu_, which its own thread needs to answer requests.
        if (hid_)
            peer_->unplug();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::string serial;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Cleared before the replug, so the first request after the device returns gets an
            // answer.
            st_.rebooting = false;
            // Read only now, so a serial changed during the reboot is the one the device comes
            // back with.
            serial = cfg_.serial;
            events_.push_back(hid_ ? "replugged" : "back");
        }
        if (hid_)
            peer_->replug(serial);
        // The last use of the lock in this thread: a later reboot() joins it while holding mu_,
        // which would hang if the thread still had to lock it.
        std::lock_guard<std::mutex> lock(mu_);
        going_down_ = false;
    });
}

}  // namespace spfake
