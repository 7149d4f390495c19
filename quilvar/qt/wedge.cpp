// Keyboard-wedge card data. The formats are fixed layouts separated by "|"
// or counted in hexadecimal lengths, so each is checked by walking the text
// once rather than by a backtracking pattern matcher: a reader's output is
// outside input, and a long run of junk must cost no more than its length.
#include "quilvar/qt/wedge.h"

#include <string>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

namespace {

constexpr std::string_view kDrovellePrefix = "Drovelle|";
constexpr std::string_view kVoltagePrefix = "Voltage|";

// Upper-case hexadecimal digit, as the readers write their headers.
bool is_uhex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool all_uhex(std::string_view s) {
    for (char c : s)
        if (!is_uhex(c))
            return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_base64(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
           c == '/' || c == '=';
}

bool all_base64(std::string_view s) {
    for (char c : s)
        if (!is_base64(c))
            return false;
    return true;
}

// The two characters at pos read as a hexadecimal number, or -1 when they
// are not two hexadecimal digits (also when fewer than two are left).
int hex_at(std::string_view text, size_t pos) {
    if (pos > text.size() || text.size() - pos < 2)
        return -1;
    int hi = J_hex_digit(text[pos]), lo = J_hex_digit(text[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Up to n characters at pos; shorter (or empty) where the text ends first.
std::string_view mid(std::string_view text, size_t pos, size_t n) {
    if (pos >= text.size())
        return {};
    return text.substr(pos, n);
}

// The character whose code the pair at pos gives; 0 for a pair that is not
// hexadecimal. A value ends at its first 0, as the C strings it becomes do.
char code_at(std::string_view text, size_t pos) {
    int v = hex_at(text, pos);
    return v < 0 ? '\0' : char(v);
}

void set_view(J_kvs_t *data, const char *key, std::string_view value) {
    J_kvs_setn(data, key, value.data(), value.size());
}

// key = trimPipe(a "|" b).
void set_pipe_pair(J_kvs_t *data, const char *key, std::string_view a, std::string_view b) {
    J_secret_string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a).append(1, '|').append(b);
    set_view(data, key, trimPipe(joined));
}

// key = a b.
void set_joined(J_kvs_t *data, const char *key, std::string_view a, std::string_view b) {
    J_secret_string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    set_view(data, key, text);
}

// A value made of character codes, cut at its first 0.
std::string_view up_to_nul(const J_secret_string &s) {
    return std::string_view(s.c_str());
}

}  // namespace

std::string_view trimPipe(std::string_view text) {
    if (!text.empty() && text.back() == '|')
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '|')
        text.remove_prefix(1);
    return text;
}

// masked|KKKK|enc1|enc2||||0000000||keyid|XXXX||XXXX, thirteen fields of
// which none may hold a "|", so splitting at every "|" is the only reading.
bool parseKBDIDTechPipe(std::string_view text, J_kvs_t *data) {
    constexpr size_t kFields = 13;
    std::string_view f[kFields];
    size_t n = 0, start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] != '|')
            continue;
        if (n == kFields)
            return false;
        f[n++] = text.substr(start, i - start);
        start = i + 1;
    }
    if (n != kFields)
        return false;
    bool masked =
        (f[0].size() >= 3 && f[0].substr(0, 2) == "%B") || (f[0].size() >= 2 && f[0][0] == ';');
    if (!masked || f[1].size() != 4 || !all_uhex(f[1]) || !all_uhex(f[2]) || !all_uhex(f[3]))
        return false;
    if (!f[4].empty() || !f[5].empty() || !f[6].empty() || f[7] != "0000000" || !f[8].empty())
        return false;
    if (f[9].empty() || !all_uhex(f[9]) || f[10].size() != 4 || !all_uhex(f[10]) ||
        !f[11].empty() || f[12].size() != 4 || !all_uhex(f[12]))
        return false;
    set_pipe_pair(data, "e_trackdata", f[2], f[3]);
    set_joined(data, "e_id", kDrovellePrefix, f[9]);
    return true;
}

// "02", then a 16-bit length (low byte first) counting everything but the
// 12 characters of frame around it, then the record type.
bool parseKBDIDTechHexEnc(std::string_view text, J_kvs_t *data) {
    if (text.size() < 16 || text.substr(0, 2) != "02" || !all_uhex(text.substr(2, 14)))
        return false;
    int lo = hex_at(text, 2), hi = hex_at(text, 4);
    if (lo < 0 || hi < 0 || size_t(lo + 256 * hi) != text.size() - 12)
        return false;
    std::string_view type = text.substr(6, 2);
    if (type == "80" || type == "00")
        return parseKBDIDTechHexEncSwipe(text, type, data);
    if (type == "85")
        return parseKBDIDTechHexEncKeyed(text, data);
    return false;
}

bool parseKBDIDTechHexEncSwipe(std::string_view text, std::string_view type, J_kvs_t *data) {
    int len[3] = {hex_at(text, 10), hex_at(text, 12), hex_at(text, 14)};
    if (len[0] < 0 || len[1] < 0 || len[2] < 0)
        return false;
    bool masked[3], encrypted[3], hashed[3], ksn, block;
    size_t p;
    if (type == "80") {
        int a = hex_at(text, 16), b = hex_at(text, 18);
        if (a < 0 || b < 0)
            return false;
        for (int k = 0; k < 3; k++) {
            masked[k] = a & (1 << k);
            encrypted[k] = b & (1 << k);
            hashed[k] = b & (1 << (k + 3));
        }
        ksn = b & 0x80;
        block = a & 0x80;
        p = 20;
    } else {
        for (int k = 0; k < 3; k++) masked[k] = encrypted[k] = hashed[k] = len[k] > 0;
        ksn = true;
        block = false;
        p = 16;
    }

    std::string_view track1, track2;
    if (masked[0]) {
        track1 = mid(text, p, size_t(len[0]));
        p += size_t(len[0]);
    }
    if (masked[1]) {
        track2 = mid(text, p, size_t(len[1]));
        p += size_t(len[1]);
    }
    if (masked[2])
        p += size_t(len[2]);

    bool stored_encrypted = false;
    if (encrypted[0] || encrypted[1] || encrypted[2]) {
        if (type == "80") {
            size_t n1 = 2 * padLength8(size_t(len[0])), n2 = 2 * padLength8(size_t(len[1]));
            set_pipe_pair(data, "e_trackdata", mid(text, p, n1), mid(text, p + n1, n2));
            p += n1 + n2 + 2 * padLength8(size_t(len[2]));
        } else {
            size_t n = 2 * padLength8(size_t(len[0] + len[1] + len[2]));
            set_view(data, "e_trackdata", mid(text, p, n));
            p += n;
        }
        stored_encrypted = true;
    }

    if (ksn) {
        size_t at = p + (block ? 20 : 0);
        for (bool h : hashed)
            if (h)
                at += 40;
        set_joined(data, "e_id", kDrovellePrefix, mid(text, at, 20));
    }

    if (!stored_encrypted)
        set_joined(data, "trackdata", track1, track2);
    return true;
}

bool parseKBDIDTechHexEncKeyed(std::string_view text, J_kvs_t *data) {
    int fields = hex_at(text, 16), n = hex_at(text, 18);
    if (fields < 0 || n < 0)
        return false;
    size_t field_len = 2 * padLength8(size_t(n));
    std::string_view datafield = mid(text, 20, field_len);
    size_t p = 20 + field_len + 40;

    J_secret_string expiry, street, zip;
    if (fields & 4) {
        int e = hex_at(text, p);
        if (e < 0)
            return false;
        p += 2;
        if (e == 4) {
            // Sent as YYMM; the pairs change places to give MMYY.
            for (size_t pair : {2, 3, 0, 1}) expiry.push_back(code_at(text, p + 2 * pair));
            p += 8;
        }
    }
    J_secret_string *texts[2] = {&street, &zip};
    int bits[2] = {2, 1};
    for (int i = 0; i < 2; i++) {
        if (!(fields & bits[i]))
            continue;
        int count = hex_at(text, p);
        if (count < 0)
            return false;
        p += 2;
        for (int c = 0; c < count && p + 2 * size_t(c) < text.size(); c++)
            texts[i]->push_back(code_at(text, p + 2 * size_t(c)));
        p += 2 * size_t(count);
    }

    set_view(data, "e_datafield", datafield);
    J_kvs_set(data, "e_datafieldfmt", "account=null=cv");
    set_view(data, "e_id", mid(text, p, 20));
    const char *keys[3] = {"expdate", "street", "zip"};
    const J_secret_string *values[3] = {&expiry, &street, &zip};
    for (int i = 0; i < 3; i++) {
        std::string_view v = up_to_nul(*values[i]);
        if (!v.empty())
            set_view(data, keys[i], v);
    }
    return true;
}

// <E, seven digits, then the masked track 1, the encrypted track 1, a base64
// field, anything up to a masked track 2 (";...?"), the encrypted track 2, a
// base64 field, two digits, "|||", the key identifier and "|>". The last
// seven "|" close fields that cannot hold one, so the tail is read from the
// end and the head from the front, and no other reading exists.
bool parseKBDHeartland(std::string_view text, J_kvs_t *data) {
    if (text.size() < 9 || text[0] != '<' || text[1] != 'E')
        return false;
    for (size_t i = 2; i < 9; i++)
        if (!is_digit(text[i]))
            return false;

    size_t end = text.size();
    auto expect = [&](char c) {
        if (end <= 9 || text[end - 1] != c)
            return false;
        end--;
        return true;
    };
    // A base64 run ending at end (possibly empty), which must follow a "|".
    auto base64_field = [&](std::string_view *out) {
        size_t start = end;
        while (start > 9 && is_base64(text[start - 1])) start--;
        *out = text.substr(start, end - start);
        end = start;
        return expect('|');
    };
    std::string_view key, unused, encrypted2;
    if (!expect('>') || !expect('|') || !base64_field(&key) || key.empty())
        return false;
    if (!expect('|') || !expect('|'))
        return false;
    if (end < 11 || !is_digit(text[end - 1]) || !is_digit(text[end - 2]))
        return false;
    end -= 2;
    if (!expect('|') || !base64_field(&unused) || !base64_field(&encrypted2))
        return false;

    std::string_view head = text.substr(9, end - 9);
    size_t p1 = head.find('|');
    if (p1 == std::string_view::npos)
        return false;
    std::string_view masked1 = head.substr(0, p1);
    if (!masked1.empty() && (masked1.size() < 3 || masked1.substr(0, 2) != "%B"))
        return false;
    size_t p2 = head.find('|', p1 + 1);
    if (p2 == std::string_view::npos)
        return false;
    std::string_view encrypted1 = head.substr(p1 + 1, p2 - p1 - 1);
    size_t p3 = head.find('|', p2 + 1);
    if (p3 == std::string_view::npos || !all_base64(encrypted1) ||
        !all_base64(head.substr(p2 + 1, p3 - p2 - 1)))
        return false;
    // Anything without ";", then at most one ";...?" with no "?" inside.
    std::string_view rest = head.substr(p3 + 1);
    size_t semi = rest.find(';');
    if (semi != std::string_view::npos) {
        std::string_view track2 = rest.substr(semi + 1);
        if (track2.size() < 2 || track2.back() != '?' ||
            track2.substr(0, track2.size() - 1).find('?') != std::string_view::npos)
            return false;
    }

    set_pipe_pair(data, "e_trackdata", encrypted1, encrypted2);
    set_joined(data, "e_id", kVoltagePrefix, key);
    return true;
}

bool isClearTrackData(std::string_view text) {
    constexpr size_t kTrack1Max = 79, kTrack3Max = 107;
    constexpr int kMaxTracks = 3;
    int tracks = 0;
    size_t i = 0;
    while (i < text.size()) {
        char start = text[i];
        if ((start != '%' && start != ';') || ++tracks > kMaxTracks)
            return false;
        size_t end = text.find('?', i + 1);
        if (end == std::string_view::npos)
            return false;
        size_t length = end - i + 1;
        if (length < 3 || length > (start == '%' ? kTrack1Max : kTrack3Max))
            return false;
        i = end + 1;
    }
    return tracks > 0;
}

bool parseKeyboardData(std::string_view text, J_kvs_t *data) {
    if (text.size() > kMaxWedgeText)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    if (parseKBDIDTechPipe(text, data) || parseKBDIDTechHexEnc(text, data) ||
        parseKBDHeartland(text, data))
        return true;
    if (!isClearTrackData(text))
        return false;
    set_view(data, "trackdata", text);
    return true;
}
