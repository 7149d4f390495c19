// The fake reader's EMV load tables and PIN pad pairing: clearing and
// loading CA keys, terminal configuration and terminal data, and AIDs, with
// the reader's limits (16 CA keys, 16 AIDs) and its NAKs, read with the
// fake's own record and TLV parsing.
#include <openssl/sha.h>

#include "spectrum_pro_fake.h"

namespace spfake {

namespace {

using Answer = ngapeer::Peer::Answer;

constexpr size_t kMaxCapks = 16;
constexpr size_t kMaxAids = 16;
constexpr uint16_t kNoAid = 0xF200;
constexpr uint16_t kNoTerminalData = 0xF201;
constexpr uint16_t kBadTlv = 0xF202;
constexpr uint16_t kAidsFull = 0xF203;
constexpr uint16_t kNoCapks = 0xF204;
constexpr uint16_t kBadRid = 0xF205;
constexpr uint16_t kBadIndex = 0xF206;
constexpr uint16_t kCapksFull = 0xF207;
constexpr uint16_t kBadHash = 0xF208;
constexpr uint16_t kBadParameter = 0x6B00;
constexpr uint16_t kHardware = 0x9062;

std::string nak_of(uint16_t code) {
    return std::string{char(0x15), char(code >> 8), char(code & 0xFF)};
}
// ACK, the answer header and a zero length: an empty answer.
std::string empty_ack(const std::string &header_hex) {
    return std::string(1, char(0x06)) + ngapeer::unhex(header_hex) + std::string(2, '\0');
}
size_t le16_at(const std::string &s, size_t at) {
    return size_t(uint8_t(s[at])) | (size_t(uint8_t(s[at + 1])) << 8);
}

// One BER-TLV item from s at *at: tag (hex) and value. False when s ends
// inside it.
bool next_tlv(const std::string &s, size_t *at, std::string *tag, std::string *value) {
    size_t i = *at;
    if (i >= s.size())
        return false;
    size_t t0 = i++;
    if ((uint8_t(s[t0]) & 0x1F) == 0x1F) {
        // More tag bytes follow while bit 7 is set.
        while (i < s.size() && (uint8_t(s[i]) & 0x80)) ++i;
        if (i >= s.size())
            return false;
        ++i;
    }
    size_t tag_end = i;
    if (i >= s.size())
        return false;
    size_t len = uint8_t(s[i++]);
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 2 || i + n > s.size())
            return false;
        len = 0;
        for (size_t k = 0; k < n; ++k) len = (len << 8) | uint8_t(s[i++]);
    }
    if (len > s.size() - i)
        return false;
    *tag = ngapeer::hex(s.substr(t0, tag_end - t0));
    *value = s.substr(i, len);
    *at = i + len;
    return true;
}

// A count (16-bit little-endian) and exactly that many TLV items, nothing
// after them. The items by tag (hex) in *items when given.
bool counted_items(const std::string &s, std::map<std::string, std::string> *items) {
    if (s.size() < 2)
        return false;
    size_t count = le16_at(s, 0), at = 2, seen = 0;
    std::string tag, value;
    while (at < s.size()) {
        if (!next_tlv(s, &at, &tag, &value))
            return false;
        ++seen;
        if (items)
            (*items)[tag] = value;
    }
    return seen == count;
}

// The EMV checksum of a CA key: SHA-1 over RID, index, modulus and the
// exponent without its leading zero bytes.
std::string capk_checksum(const std::string &rid, char index, const std::string &modulus,
                          std::string exponent) {
    while (exponent.size() > 1 && exponent[0] == '\0') exponent.erase(0, 1);
    std::string in = rid + index + modulus + exponent;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(in.data()), in.size(), md);
    return std::string(reinterpret_cast<const char *>(md), sizeof md);
}

}  // namespace

bool Reader::load_command(const std::string &cmd, const std::string &data, Answer *out) {
    auto answer = [&](const std::string &a) {
        *out = {a};
        return true;
    };
    if (cmd == "72460404" || cmd == "72460202" || cmd == "72460104") {
        if (!data.empty())
            return answer(nak_of(kBadParameter));
        bool none = false;
        if (cmd == "72460404") {
            none = st_.capks.empty();
            st_.capks.clear();
            return answer(none ? nak_of(kNoCapks) : empty_ack("27460404"));
        }
        if (cmd == "72460202") {
            none = !st_.terminal_data;
            st_.terminal_data = false;
            st_.terminal.clear();
            st_.loadid.clear();
            return answer(none ? nak_of(kNoTerminalData) : empty_ack("27460202"));
        }
        none = st_.aids.empty();
        st_.aids.clear();
        return answer(none ? nak_of(kNoAid) : empty_ack("27460104"));
    }
    if (cmd == "72460403") {
        // RID (5), index (1), hash and key algorithm (01 01), checksum (20),
        // exponent (4), modulus length (2, little-endian), modulus.
        if (data.size() < 5)
            return answer(nak_of(kBadRid));
        if (data.size() < 6)
            return answer(nak_of(kBadIndex));
        if (data.size() < 34 || data.size() != 34 + le16_at(data, 32) ||
            data.substr(6, 2) != std::string("\x01\x01", 2) || le16_at(data, 32) == 0)
            return answer(nak_of(kBadTlv));
        std::string key = ngapeer::hex(data.substr(0, 6));
        if (opts_.check_capk_hash &&
            data.substr(8, 20) !=
                capk_checksum(data.substr(0, 5), data[5], data.substr(34), data.substr(28, 4)))
            return answer(nak_of(kBadHash));
        if (!st_.capks.count(key) && st_.capks.size() >= kMaxCapks)
            return answer(nak_of(kCapksFull));
        st_.capks[key] = ngapeer::hex(data);
        events_.push_back("capk " + key);
        return answer(empty_ack("27460403"));
    }
    if (cmd == "72468803") {
        // 01 00 and the configuration 1C..5C as its character code.
        if (data.size() != 3 || data[0] != 0x01 || data[1] != 0x00 || data[2] < '1' ||
            data[2] > '5')
            return answer(nak_of(kBadParameter));
        st_.major_config = ngapeer::hex(data.substr(2));
        events_.push_back("major configuration " + std::string(1, data[2]) + "C");
        return answer(empty_ack("27468803"));
    }
    if (cmd == "72460203") {
        std::map<std::string, std::string> items;
        if (!counted_items(data, &items))
            return answer(nak_of(kBadTlv));
        st_.terminal = ngapeer::hex(data);
        st_.terminal_data = true;
        st_.loadid = items.count("9F4E") ? ngapeer::hex(items["9F4E"]) : "";
        events_.push_back("terminal data, load id " + st_.loadid);
        return answer(empty_ack("27460203"));
    }
    if (cmd == "72460103") {
        // AID length (2), AID, then the counted TLV items.
        if (data.size() < 2)
            return answer(nak_of(kBadTlv));
        size_t n = le16_at(data, 0);
        if (n < 5 || n > 16 || data.size() < 2 + n || !counted_items(data.substr(2 + n), nullptr))
            return answer(nak_of(kBadTlv));
        std::string aid = ngapeer::hex(data.substr(2, n));
        if (!st_.aids.count(aid) && st_.aids.size() >= kMaxAids)
            return answer(nak_of(kAidsFull));
        st_.aids[aid] = ngapeer::hex(data);
        events_.push_back("aid " + aid);
        return answer(empty_ack("27460103"));
    }
    if (cmd == "764638") {
        if (!data.empty())
            return answer(nak_of(kBadParameter));
        // Pairing needs the PIN pad on the line.
        if (st_.pinpad == Pinpad::Absent)
            return answer(nak_of(kHardware));
        st_.pinpad = Pinpad::Paired;
        ++st_.pairings;
        events_.push_back("paired");
        return answer(empty_ack("674638"));
    }
    return false;
}

}  // namespace spfake
