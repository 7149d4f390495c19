// The fake reader's firmware transfer, on either processor (command byte
// 0x72 the K21 hub, 0x76 the MAXQ1050): the start request names the image
// and its size, numbered blocks follow (block 0 of 256 bytes, then 4096
// bytes each, the last one the rest), and the finish request checks the
// total. The boot loader's NAKs: 0x5037 a name for another processor,
// 0x5032 a block out of order or of the wrong size, 0x5036 a total that
// does not match.
#include <algorithm>

#include "spectrum_pro_fake.h"

namespace spfake {

namespace {

using Answer = ngapeer::Peer::Answer;

constexpr size_t kFirstBlock = 256;
constexpr size_t kBlock = 4096;
constexpr uint16_t kDataError = 0x5032;
constexpr uint16_t kChecksum = 0x5036;
constexpr uint16_t kDeviceName = 0x5037;
constexpr uint16_t kBadParameter = 0x6B00;
constexpr uint16_t kWrongState = 0x6A01;
const char kFixed[] = "\x01\x00\x00\x00\x00\x04\x00";

std::string nak_of(uint16_t code) {
    return std::string{char(0x15), char(code >> 8), char(code & 0xFF)};
}
size_t le16_at(const std::string &s, size_t at) {
    return size_t(uint8_t(s[at])) | (size_t(uint8_t(s[at + 1])) << 8);
}
std::string joined(const std::vector<std::string> &blocks) {
    std::string all;
    for (const std::string &b : blocks) all += b;
    return all;
}

}  // namespace

bool Reader::firmware_command(const std::string &cmd, const std::string &data, Answer *out) {
    if (cmd.size() != 6 || (cmd.rfind("7246", 0) != 0 && cmd.rfind("7646", 0) != 0))
        return false;
    std::string family = cmd.substr(0, 2), sub = cmd.substr(4);
    if (sub != "80" && sub != "81" && sub != "82")
        return false;
    // The answer's command byte is the request's with its digits swapped.
    std::string header = ngapeer::unhex(std::string{family[1], family[0]} + "46" + sub);
    auto answer = [&](const std::string &a) {
        *out = {a};
        return true;
    };
    const std::string ack = std::string(1, char(0x06)) + header + std::string(2, '\0');
    if (sub == "80") {
        // Name length (2), name, the seven fixed bytes, size (4, little-endian).
        if (data.size() < 2 || data.size() != 2 + le16_at(data, 0) + 7 + 4)
            return answer(nak_of(kBadParameter));
        size_t n = le16_at(data, 0);
        std::string name = data.substr(2, n);
        if (data.substr(2 + n, 7) != std::string(kFixed, 7))
            return answer(nak_of(kBadParameter));
        const char *want = family == "72" ? "SP K21 APP V" : "SP MAX APP V";
        if (name.rfind(want, 0) != 0)
            return answer(nak_of(kDeviceName));
        st_.fw_family = family;
        st_.fw_name = name;
        st_.fw_size = 0;
        for (int i = 3; i >= 0; --i)
            st_.fw_size = (st_.fw_size << 8) | uint8_t(data[2 + n + 7 + size_t(i)]);
        st_.fw_blocks.clear();
        events_.push_back("firmware start " + family + " " + name + " " +
                          std::to_string(st_.fw_size) + " bytes");
        return answer(ack);
    }
    if (st_.fw_family != family)
        return answer(nak_of(kWrongState));
    if (sub == "81") {
        // Block number (2), byte count (2), the bytes.
        if (data.size() < 4 || data.size() != 4 + le16_at(data, 2))
            return answer(nak_of(kBadParameter));
        size_t number = le16_at(data, 0);
        std::string bytes = data.substr(4);
        // A block sent again because its answer was lost is taken once.
        if (number + 1 == st_.fw_blocks.size() && bytes == st_.fw_blocks.back())
            return answer(ack);
        size_t received = std::min(joined(st_.fw_blocks).size(), size_t(st_.fw_size));
        size_t want = number == 0 ? kFirstBlock : std::min(kBlock, st_.fw_size - received);
        if (number != st_.fw_blocks.size() || bytes.size() != want || want == 0)
            return answer(nak_of(kDataError));
        st_.fw_blocks.push_back(bytes);
        return answer(ack);
    }
    if (!data.empty())
        return answer(nak_of(kBadParameter));
    std::string image = joined(st_.fw_blocks);
    if (image.size() != st_.fw_size)
        return answer(nak_of(kChecksum));
    st_.fw_images.push_back(image);
    events_.push_back("firmware finished " + family + " " + st_.fw_name);
    st_.fw_family.clear();
    return answer(ack);
}

}  // namespace spfake
