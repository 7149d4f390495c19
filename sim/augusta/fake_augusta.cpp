// The fake Augusta: request handling on the NGA peer's thread, timed card
// events on a thread of its own.
#include "fake_augusta.h"

#include <algorithm>

namespace fakeaug {

namespace {

using ngapeer::hex;
using ngapeer::unhex;
using Answer = ngapeer::Peer::Answer;

const char ACK = '\x06';

// A refusal is 15 followed by the code, high byte first: nak(0x6A01) gives 15 6A 01. The brace
// list keeps zero bytes, so nak(0x6A00) is still three bytes long.
std::string nak(uint16_t code) {
    return std::string{'\x15', char(code >> 8), char(code & 0xFF)};
}
std::string ack(const std::string &body = "") {
    return std::string(1, ACK) + body;
}
// Result codes travel high byte first, lengths low byte first (le16), so the two helpers are not
// interchangeable: 0x0010 becomes 00 10 here, and a length of 16 becomes 10 00 there.
std::string be16(uint16_t v) {
    return std::string{char(v >> 8), char(v & 0xFF)};
}
std::string le16(size_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)};
}

// A request shorter than the prefix compares unequal, so callers need no length check of their own
// before the test.
bool starts(const std::string &req, const char *prefix_hex) {
    std::string p = unhex(prefix_hex);
    return req.compare(0, p.size(), p) == 0;
}

// One BER-TLV item of a record: tag (hex), value (bytes); false at the end
// or at a broken item.
bool next_tlv(const std::string &s, size_t *at, std::string *tag, std::string *value) {
    size_t i = *at;
    if (i >= s.size())
        return false;
    size_t t0 = i;
    // Low five bits all set mean that the tag goes on. Bytes with the top bit set are followed by
    // more, and the first one without it is the last: in DF EE 12 the loop skips EE, and the step
    // after it takes 12.
    if ((static_cast<unsigned char>(s[i++]) & 0x1F) == 0x1F) {
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0x80)) ++i;
        ++i;
    }
    if (i >= s.size())
        return false;
    *tag = hex(s.substr(t0, i - t0));
    size_t len = static_cast<unsigned char>(s[i++]);
    if (len & 0x80) {
        // Only the low four bits count the length bytes, so the 0x20 bit of an encrypted item is
        // ignored: A1 means one length byte, just as 81 does.
        size_t n = len & 0x0F;
        len = 0;
        for (size_t k = 0; k < n; ++k) {
            if (i >= s.size())
                return false;
            len = len << 8 | static_cast<unsigned char>(s[i++]);
        }
    }
    if (i + len > s.size())
        return false;
    *value = s.substr(i, len);
    *at = i + len;
    return true;
}

// An encrypted item: long-form length with the "not plain" bit 0x20.
std::string enc_item(const std::string &tag_hex, const std::string &value) {
    // A1 announces one length byte, so the value may hold at most 255 bytes. A 24-byte value under
    // tag 57 goes out as 57 A1 18 and then the data.
    return unhex(tag_hex) + char(0xA1) + char(value.size()) + value;
}
// Writes a short-form length, which holds only up to 127; from 128 on the top bit would be read as
// the long form.
std::string item(const std::string &tag_hex, const std::string &value) {
    return unhex(tag_hex) + char(value.size()) + value;
}

}  // namespace

std::string FakeAugusta::display_message(unsigned char mode, const std::vector<unsigned> &codes) {
    std::string lines;
    unsigned n = 1;
    for (unsigned c : codes) lines += std::string{char(0x80 | n++), char(c), '\x1C'};
    std::string body;
    body += char(mode);
    if (mode != 16) {
        body += le16(1);
        body += '\x1E';  // keypad entry timeout: 30 s
        body += le16(2) + "en";
        body += le16(lines.size()) + lines;
    }
    return unhex("497201") + le16(body.size()) + body;
}

// Returns null when the peer cannot be created. The request handler is installed last, so no
// request can meet options or a phase that are not set yet.
std::unique_ptr<FakeAugusta> FakeAugusta::create(uint16_t product, const Options &o) {
    std::unique_ptr<FakeAugusta> f(new FakeAugusta);
    f->opts_ = o;
    f->peer_ = ngapeer::Peer::hid(0x0ACD, product, o.serial, "ID TECH Augusta", "ID TECH");
    if (!f->peer_)
        return nullptr;
    // Starts as if a chip transaction had been left open: most commands are refused until a cancel
    // or a reboot sets the phase back to Idle.
    if (o.orphaned)
        f->phase_ = Phase::Started;
    ngapeer::Peer::Options po = f->peer_->options();
    po.answer_delay_ms = o.answer_delay_ms;
    f->peer_->set_options(po);
    FakeAugusta *self = f.get();
    f->peer_->on_request([self](const std::string &r) { return self->handle(r); });
    return f;
}

// Timer callbacks and the request handler both hold a bare this, so both are shut off before the
// members go. peer_ is null here when create gave up.
FakeAugusta::~FakeAugusta() {
    timer_.stop();
    if (peer_)
        peer_->on_request(nullptr);
}

// Runs then and sends frames after ms milliseconds, either of which may be empty. The state
// changes before the frames go out, so a host that reacts to them at once already meets the new
// phase. The callback does not hold mu_; then has to lock it where it touches shared state.
void FakeAugusta::later(int ms, Answer frames, std::function<void()> then) {
    // mu_ held by the caller.
    timer_.after(ms, "", nullptr, [this, frames = std::move(frames), then = std::move(then)] {
        if (then)
            then();
        if (!frames.empty())
            peer_->send_frames(frames);
    });
}

// The record sent once a chip card is in: ACK, code 00 10, a zero byte, then plain and encrypted
// items mixed, so that a parser has to cope with both kinds of length.
std::string FakeAugusta::start_answer() {
    std::string t;
    t += item("5F2D", "en");
    t += item("9F26", unhex("1122334455667788"));
    t += item("82", unhex("5C00"));
    t += enc_item("57", std::string(24, '\x5A'));
    t += enc_item("DFEF4D", std::string(40, '\x3C'));
    t += item("DFEE12", unhex("FFFF9876543210E00001"));
    return ack(be16(0x0010) + std::string(1, '\0') + t);
}

// Called with mu_ held, after txn_ and phase_ are set for the new transaction. Messages and card
// answer are gathered in one list and sent together after card_after_ms, messages first. The
// script is copied, so a later set_script does not alter what is already scheduled.
void FakeAugusta::card_events() {
    uint64_t txn = txn_;
    const Script s = script_;
    Answer shown;
    for (unsigned c : s.messages) shown.push_back(display_message(3, {c}));
    switch (s.card) {
        // Nothing is scheduled, so the phase stays WaitingForCard until a cancel or a reboot.
        case Script::Card::None:
            return;
        case Script::Card::UseChipReader:
            // The phase is left alone here too: the message asks for another try and does not end
            // the wait.
            shown.push_back(display_message(3, {14}));
            later(s.card_after_ms, shown);
            return;
        case Script::Card::Swipe:
            shown.push_back(
                ack(be16(0x0011) + std::string{ACK, '\0'} + char(0x80) + s.swipe.build()));
            later(s.card_after_ms, shown, [this, txn] {
                std::lock_guard<std::mutex> lock(mu_);
                // A cancel or a new start raises txn_, so an old event that fires late cannot
                // change the phase of what came after it. A swipe ends the transaction, hence Idle
                // and not Started.
                if (txn == txn_)
                    phase_ = Phase::Idle;
            });
            return;
        case Script::Card::Chip:
            // Set at once and not after the delay, so the card status already reports a card while
            // the answer is still pending.
            seated_ = true;
            shown.push_back(start_answer());
            later(s.card_after_ms, shown, [this, txn] {
                std::lock_guard<std::mutex> lock(mu_);
                if (txn == txn_)
                    phase_ = Phase::Started;
            });
            return;
    }
}

// Matches the request against command prefixes from top to bottom and returns the immediate
// answer; anything that comes later is scheduled through later(). mu_ is held for the whole call,
// also inside bootloader() and card_events(). Requests are logged before any check, so commands()
// and count() include refused ones.
Answer FakeAugusta::handle(const std::string &req) {
    std::unique_lock<std::mutex> lock(mu_);
    commands_.push_back(hex(req));
    if (bootloader_)
        return bootloader(req);
    // While a chip transaction is open the reader takes only its own steps,
    // the LEDs, the card status and a reboot.
    static const char *const kInEmv[] = {"724605", "724606",   "724624",
                                         "724620", "78530111", "784649"};
    // 724605 covers start, continue and complete alike. A second start therefore passes this gate
    // and gets F211 further down, whereas a configuration command gets 6A01 here.
    if (phase_ != Phase::Idle && std::none_of(std::begin(kInEmv), std::end(kInEmv),
                                              [&](const char *p) { return starts(req, p); }))
        return {nak(0x6A01)};
    // The parameters after a four-byte command. Commands with a shorter or longer prefix cut the
    // request themselves.
    const std::string body = req.size() > 4 ? req.substr(4) : "";

    if (starts(req, "7831"))
        return {ack("ID TECH Augusta " + std::string(opts_.s_model ? "S" : "EMV") + " USB-HID V" +
                    opts_.firmware)};
    if (starts(req, "784602"))
        return {ack(opts_.serial)};
    if (starts(req, "784620"))
        return {ack(opts_.model)};
    if (starts(req, "72460802"))
        return {ack(opts_.kernel)};
    if (starts(req, "72460201"))
        return {terminal_.empty() ? nak(0xF201) : ack(terminal_)};
    if (starts(req, "725301290130"))
        return {ack()};
    // The ACK is returned now and the unplug waits 100 ms, so the answer can go out before the
    // device disappears.
    if (starts(req, "78467A495246570000000000000000")) {
        // Away, and back as its boot loader under another serial number.
        later(100, {}, [this] { peer_->unplug(); });
        if (opts_.bootloader_returns)
            later(400, {}, [this] {
                {
                    // The flag is set before the replug, so the first request after the return
                    // already goes to bootloader(). The inner block releases mu_ before the peer
                    // is called, since handle() takes the same mutex on the peer's thread.
                    std::lock_guard<std::mutex> l(mu_);
                    bootloader_ = true;
                }
                peer_->replug("Bootloader0001");
            });
        return {ack()};
    }
    // Allowed in any phase, so it also ends an open transaction. Keys, applications, terminal data
    // and the stripe setting are kept. The LED goes off without an entry in led_history().
    if (starts(req, "784649")) {
        phase_ = Phase::Idle;
        armed_ = false;
        led_ = "off";
        later(100, {}, [this] { peer_->unplug(); });
        later(400, {}, [this] { peer_->replug(); });
        return {ack()};
    }
    if (starts(req, "785301500806")) {
        // Six command bytes, six clock bytes and a closing zero make 13. The digits are stored as
        // sent, without a range check.
        if (opts_.s_model || req.size() != 13 || req[12] != '\0')
            return {nak(0x6B00)};
        clock_ = hex(req.substr(6, 6));
        return {ack()};
    }
    if (starts(req, "7353011A0132")) {
        stripe_enabled_ = true;
        return {ack()};
    }
    if (starts(req, "7346500130")) {
        // The stripe commands have an order: enable, arm, then poll for the record. Arming first
        // is refused with 8200.
        if (!stripe_enabled_)
            return {nak(0x8200)};
        armed_ = true;
        // A record left by an earlier swipe is dropped, so a test has to call swipe() after the
        // host has armed the reader.
        stripe_record_.clear();
        return {ack()};
    }
    if (starts(req, "7346500132")) {
        armed_ = false;
        return {ack()};
    }
    if (starts(req, "7346510130")) {
        // 8500 is the answer to each poll until a swipe arrives. A successful read disarms and
        // empties the record, so the next one needs a new arming.
        if (!armed_ || stripe_record_.empty())
            return {nak(0x8500)};
        armed_ = false;
        std::string card;
        card.swap(stripe_record_);
        return {card};  // the format byte first, no ACK
    }
    if (starts(req, "724620")) {
        // This command is three bytes long, so the argument starts at 3 and not at 4 as in body.
        // The whole argument must match: 00 00 00, 01 or 02 01 F4.
        std::string arg = req.substr(3);
        std::string now = arg == unhex("000000")   ? "off"
                          : arg == unhex("01")     ? "on"
                          : arg == unhex("0201F4") ? "blink"
                                                   : "";
        if (now.empty())
            return {nak(0x6D01)};
        // Refuses the next led_off_naks requests for off and counts down. Such a refusal leaves
        // led_ and the history as they were.
        if (now == "off" && script_.led_off_naks > 0) {
            script_.led_off_naks--;
            return {nak(0x6D01)};
        }
        led_ = now;
        leds_.push_back(now);
        return {ack()};
    }
    if (starts(req, "78530111"))
        return {ack()};
    if (starts(req, "72460404")) {
        // Deleting from an empty table is refused, so a second delete in a row gets F204. Terminal
        // data and applications below behave alike with their own codes.
        bool none = capks_.empty();
        capks_.clear();
        return {none ? nak(0xF204) : ack()};
    }
    if (starts(req, "72460403")) {
        // RID, index, ... and two bytes 00 00 after the key.
        if (body.size() < 8 || body.compare(body.size() - 2, 2, std::string(2, '\0')) != 0)
            return {nak(0xF202)};
        // The first six bytes, RID and index, form the key as 12 hex digits. Loading the same pair
        // again replaces the old entry.
        capks_[hex(body.substr(0, 6))] = hex(body);
        return {ack()};
    }
    if (starts(req, "72460202")) {
        bool none = terminal_.empty();
        terminal_.clear();
        return {none ? nak(0xF201) : ack()};
    }
    if (starts(req, "72460203")) {
        terminal_ = body;
        return {ack()};
    }
    if (starts(req, "72460104")) {
        bool none = aids_.empty();
        aids_.clear();
        return {none ? nak(0xF200) : ack()};
    }
    if (starts(req, "72460103")) {
        // The name length comes low byte first: 07 00 and seven bytes give a key of 14 hex digits.
        // The stored value is the whole body, length included. A zero length or a body shorter
        // than announced gets F202.
        size_t n = body.size() >= 2 ? size_t(static_cast<unsigned char>(body[0])) |
                                          size_t(static_cast<unsigned char>(body[1])) << 8
                                    : 0;
        if (n == 0 || body.size() < 2 + n)
            return {nak(0xF202)};
        aids_[hex(body.substr(2, n))] = hex(body);
        return {ack()};
    }
    if (starts(req, "7253012801")) {
        major_ = hex(req.substr(5));
        return {ack()};
    }
    if (starts(req, "72460501")) {
        if (phase_ != Phase::Idle)
            return {nak(0xF211)};
        // The new number has to be in place before card_events(), which captures it for its
        // callbacks.
        ++txn_;
        phase_ = Phase::WaitingForCard;
        card_events();
        return {ack()};
    }
    if (starts(req, "72460502") || starts(req, "72460503")) {
        bool completing = starts(req, "72460503");
        // Continue needs Started and complete needs Continued, so a complete sent straight after
        // the card answer gets F20A.
        if (phase_ != (completing ? Phase::Continued : Phase::Started))
            return {nak(0xF20A)};
        uint16_t code = completing ? script_.complete_code : script_.continue_code;
        std::string tlv =
            item("9F27", unhex(completing ? "40" : "80")) + item("9F26", unhex("8877665544332211"));
        uint64_t txn = txn_;
        // A complete always ends the transaction; a continue ends it only with code 0000. With
        // continue_code 0x0004 the answer begins 06 00 04 00 and the phase becomes Continued,
        // waiting for the complete.
        bool finished = completing || code == 0x0000;
        bool removes = script_.remove_after_complete;
        later(script_.step_ms, {ack(be16(code) + std::string(1, '\0') + tlv)},
              [this, txn, finished, removes] {
                  std::lock_guard<std::mutex> l(mu_);
                  if (txn != txn_)
                      return;
                  phase_ = finished ? Phase::Idle : Phase::Continued;
                  if (finished && removes)
                      seated_ = false;
              });
        return {ack()};
    }
    if (starts(req, "724606")) {
        ++txn_;  // what the cancelled transaction still had to say is dropped
        phase_ = Phase::Idle;
        // The phase is already Idle by now, so the transaction is over even when the script makes
        // the cancel itself fail.
        if (script_.cancel_nak != 0)
            return {nak(script_.cancel_nak)};
        return {ack()};
    }
    if (starts(req, "724624")) {
        // A positive count refuses that many status requests; a negative one is never counted down
        // and refuses them all.
        if (script_.status_naks != 0) {
            if (script_.status_naks > 0)
                script_.status_naks--;
            return {nak(0x6A01)};
        }
        return {ack(std::string(1, seated_ ? '\x02' : '\x00'))};
    }
    return {nak(0x6A00)};
}

// Restarts the idle time-out with each boot loader request; mu_ is held by the caller. Old timers
// are not cancelled but outnumbered: after requests 1 and 2 the timer carrying 1 finds 2 and does
// nothing. A time-out of 0 or less turns this off.
void FakeAugusta::bootloader_busy() {
    uint64_t seen = ++bl_activity_;
    if (opts_.bootloader_idle_ms > 0)
        later(opts_.bootloader_idle_ms, {}, [this, seen] { bootloader_idle(seen); });
}

void FakeAugusta::bootloader_idle(uint64_t seen) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!bootloader_ || seen != bl_activity_)
            return;
        // Moves the number on, so no other timer carrying the same one can act again.
        ++bl_activity_;
    }
    // The peer is called without mu_, which is then taken again because later() expects it.
    // bootloader_ stays true until the reader returns 300 ms later.
    peer_->unplug();
    std::lock_guard<std::mutex> l(mu_);
    later(300, {}, [this] {
        {
            std::lock_guard<std::mutex> l2(mu_);
            bootloader_ = false;
        }
        peer_->replug(opts_.serial);
    });
}

// Takes over all requests while bootloader_ is set. Apart from the status query it accepts only
// blocks: 42, four bytes that are FF FF FF FF for the footer, then data.
Answer FakeAugusta::bootloader(const std::string &req) {
    bootloader_busy();
    if (starts(req, "784601")) {
        std::string status = opts_.bootloader_banner;
        status += '\0';
        status += "1.00.02";
        // The block size goes low byte first, so 1024 is sent as 00 04.
        status += le16(opts_.bootloader_block);
        status += std::string(4, '\0');
        return {ack(status)};
    }
    if (req.size() < 5 || req[0] != '\x42')
        return {nak(0x6A00)};
    // Checked before the block is stored, so a refused footer does not show up in
    // firmware_blocks() and the device stays in the boot loader.
    if (opts_.footer_nak != 0 && req.compare(1, 4, std::string(4, '\xFF')) == 0)
        return {nak(opts_.footer_nak)};
    fw_blocks_.push_back(hex(req));
    if (req.compare(1, 4, std::string(4, '\xFF')) == 0) {
        // The footer: the new firmware starts, back under the reader's own
        // serial number, with the version the first header carried.
        ++bl_activity_;  // no idle time-out of the boot loader any more
        std::string first = fw_blocks_.empty() ? "" : unhex(fw_blocks_.front()).substr(5);
        // The second byte is the length of the version text, and text running past the block
        // leaves the old version in place. Only what follows the first blank is kept: length 09
        // with "FW 1.2.34" gives 1.2.34.
        if (first.size() > 2 && size_t(static_cast<unsigned char>(first[1])) + 2 <= first.size()) {
            std::string version = first.substr(2, static_cast<unsigned char>(first[1]));
            size_t blank = version.find(' ');
            opts_.firmware = blank == std::string::npos ? version : version.substr(blank + 1);
        }
        later(100, {}, [this] { peer_->unplug(); });
        later(400, {}, [this] {
            {
                std::lock_guard<std::mutex> l(mu_);
                bootloader_ = false;
            }
            peer_->replug(opts_.serial);
        });
    }
    return {ack()};
}

// The getters from here on lock mu_ and return copies, because the peer and timer threads may
// change the state at any moment.
std::vector<std::string> FakeAugusta::firmware_blocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fw_blocks_;
}
bool FakeAugusta::in_bootloader() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bootloader_;
}
std::string FakeAugusta::firmware() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opts_.firmware;
}

// A transaction already waiting keeps its scheduled card events, but step codes, delays and
// refusals are read from the new script when their command arrives.
void FakeAugusta::set_script(const Script &s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = s;
}

// Only stores the record, with the format byte 80 in front; the host gets it at its next poll. A
// second swipe before that replaces the first.
void FakeAugusta::swipe(const ngapeer::MsrRecord &record) {
    std::lock_guard<std::mutex> lock(mu_);
    stripe_record_ = std::string(1, char(0x80)) + record.build();
}

// Changes what the card status reports and nothing else: no event is sent and the phase stays.
void FakeAugusta::insert_card() {
    std::lock_guard<std::mutex> lock(mu_);
    seated_ = true;
}

void FakeAugusta::remove_card() {
    std::lock_guard<std::mutex> lock(mu_);
    seated_ = false;
}

std::map<std::string, std::string> FakeAugusta::capks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return capks_;
}
std::map<std::string, std::string> FakeAugusta::aids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return aids_;
}
std::string FakeAugusta::terminal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hex(terminal_);
}
// Returns the value as hex, or an empty string when the tag is absent or the walk stops at a
// broken item before it. The tag must be written in the same letter case that hex() produces.
std::string FakeAugusta::terminal_item(const std::string &tag) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t at = 2;  // the item count
    std::string t, v;
    while (next_tlv(terminal_, &at, &t, &v))
        if (t == tag)
            return hex(v);
    return "";
}
std::string FakeAugusta::major_config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return major_;
}
std::string FakeAugusta::clock_bcd() const {
    std::lock_guard<std::mutex> lock(mu_);
    return clock_;
}
bool FakeAugusta::stripe_enabled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stripe_enabled_;
}
bool FakeAugusta::armed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
}
bool FakeAugusta::card_seated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seated_;
}
Phase FakeAugusta::phase() const {
    std::lock_guard<std::mutex> lock(mu_);
    return phase_;
}
std::string FakeAugusta::led() const {
    std::lock_guard<std::mutex> lock(mu_);
    return led_;
}
std::vector<std::string> FakeAugusta::led_history() const {
    std::lock_guard<std::mutex> lock(mu_);
    return leds_;
}
std::vector<std::string> FakeAugusta::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}
// Compares hex text and not bytes, so the letter case of the prefix has to match the log.
size_t FakeAugusta::count(const std::string &prefix_hex) const {
    std::lock_guard<std::mutex> lock(mu_);
    return size_t(std::count_if(commands_.begin(), commands_.end(), [&](const std::string &c) {
        return c.compare(0, prefix_hex.size(), prefix_hex) == 0;
    }));
}
std::vector<std::string> FakeAugusta::transcript() const {
    return peer_->transcript();
}

// Polls every 5 ms and tests pred before the clock, so it is tried at least once even with a
// time-out of 0. mu_ is not held, which lets pred call the getters; std::mutex cannot be locked
// twice by one thread.
bool FakeAugusta::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace fakeaug
