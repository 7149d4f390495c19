// The fake reader's PIN pad prompts: the encrypted PIN entry the reader
// runs (76 46 AE), the PIN pad's numeric entry (75 46 22) and the screens
// it shows. Both entries answer once the scripted cardholder is done, from
// a thread of their own, so the driver sees the request answered late as
// a person would; an abort (or stop listening) drops what was still to
// come.
#include <algorithm>

#include "spectrum_pro_fake.h"

namespace spfake {

namespace {

using Answer = ngapeer::Peer::Answer;

constexpr char ACK = 0x06;
constexpr uint16_t kLengthMismatch = 0x6C00;
constexpr uint16_t kNoPinpad = 0x6A01;
constexpr size_t kPromptLen = 256;

std::string nak(uint16_t code) {
    return std::string{char(0x15), char(code >> 8), char(code & 0xFF)};
}
std::string le16(size_t n) {
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF)};
}
std::string field(const std::string &v) {
    return le16(v.size()) + v;
}
bool starts(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Digits as the PIN pad sends them: their count, then packed BCD with an F
// filling the last half byte.
std::string numeric(const std::string &digits) {
    std::string out(1, char(digits.size()));
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned hi = unsigned(digits[i] - '0');
        unsigned lo = i + 1 < digits.size() ? unsigned(digits[i + 1] - '0') : 0xF;
        out.push_back(char((hi << 4) | lo));
    }
    return out;
}

}  // namespace

std::optional<Answer> Reader::prompt_command(const std::string &r) {
    std::string h = ngapeer::hex(r);
    if (starts(h, "7646AE"))
        return pin_command(r.substr(3));
    if (starts(h, "754622"))
        return input_command(r);
    if (starts(h, "754609") && st_.input_pending) {
        // Stopping the PIN pad's listening abandons the entry; the answer
        // to the stop is the usual one.
        st_.input_pending = false;
        drop_later("input");
        events_.push_back("input abandoned");
    }
    if (starts(h, "8A4626") && r.size() >= 4 && uint8_t(r[3]) == 3 && st_.passthrough &&
        st_.pinpad != Pinpad::Absent) {
        std::array<std::string, 4> shown = st_.screen;
        shown[3] = r.substr(4);
        st_.screens.push_back(shown);
    }
    return std::nullopt;
}

// A reader command: 16-bit length, then the data (a lone 00 aborts).
std::optional<Answer> Reader::pin_command(const std::string &rest) {
    if (rest.size() < 2)
        return Answer{nak(kLengthMismatch)};
    size_t len = size_t(uint8_t(rest[0])) | (size_t(uint8_t(rest[1])) << 8);
    std::string data = rest.substr(2);
    if (len != data.size())
        return Answer{nak(kLengthMismatch)};
    const std::string head = ngapeer::unhex(
        "0667"
        "46AE");
    if (data == std::string(1, '\0')) {
        ++st_.pin_aborts;
        st_.pin_pending = false;
        drop_later("pin");
        events_.push_back("pin abort");
        return Answer{head + le16(0)};
    }
    const std::string fixed = ngapeer::unhex(
        "0101"
        "0200"
        "9600"
        "0200"
        "1400"
        "0200");
    if (data.size() != fixed.size() + 2 || !starts(data, fixed))
        return Answer{nak(kLengthMismatch)};
    if (st_.pinpad != Pinpad::Paired)
        return Answer{nak(kNoPinpad)};
    st_.pin_requests.push_back(data.substr(fixed.size()));
    events_.push_back("pin request");
    const PinScript &p = opts_.pin;
    std::string body;
    switch (p.outcome) {
        case PinScript::Outcome::Entered:
            body = std::string(1, '\x01') + field(p.ksn) + field(p.block);
            send_later("pin", p.delay_ms, {head + le16(body.size()) + body});
            break;
        case PinScript::Outcome::Cancelled:
            body = std::string(1, '\x00');
            send_later("pin", p.delay_ms, {head + le16(body.size()) + body});
            break;
        case PinScript::Outcome::Error:
            send_later("pin", p.delay_ms, {nak(p.nak)});
            break;
        case PinScript::Outcome::Silent:
            break;
    }
    st_.pin_pending = true;
    return Answer{};
}

// 75 46 22 00, most and fewest digits, the 256-byte prompt: acknowledged at
// once, the entry follows when typed.
std::optional<Answer> Reader::input_command(const std::string &r) {
    if (!st_.passthrough || st_.pinpad == Pinpad::Absent)
        return Answer{nak(kNoPinpad)};
    if (r.size() != 6 + kPromptLen || r[3] != 0)
        return Answer{nak(kLengthMismatch)};
    State::InputRequest req;
    req.most = uint8_t(r[4]);
    req.fewest = uint8_t(r[5]);
    req.prompt_len = r.size() - 6;
    st_.input_requests.push_back(req);
    events_.push_back("input request");
    const InputScript &in = opts_.input;
    switch (in.outcome) {
        case InputScript::Outcome::Entered:
            // The PIN pad announces the key presses before the entry.
            send_later("input", in.delay_ms,
                       {std::string("\x06WFP"), std::string(1, ACK) + numeric(in.digits)});
            break;
        case InputScript::Outcome::Error:
            send_later("input", in.delay_ms, {nak(in.nak)});
            break;
        case InputScript::Outcome::Silent:
            break;
    }
    st_.input_pending = true;
    return Answer{std::string(1, ACK)};
}

// ------------------------------------------------------------------ later answers

void Reader::send_later(const std::string &kind, int ms, Answer a) {
    later_.after(
        ms, kind,
        [this, kind] {
            if (kind == "pin")
                st_.pin_pending = false;
            else if (kind == "input")
                st_.input_pending = false;
            events_.push_back(kind + " answered");
        },
        [this, a = std::move(a)] { peer_->send_frames(a); });
}

void Reader::drop_later(const std::string &kind) {
    later_.drop(kind);
}

}  // namespace spfake
