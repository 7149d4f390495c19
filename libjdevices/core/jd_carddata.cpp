// Account, expiry and name out of track data: one reading of the stripe's
// layout for every driver and for the service.
#include "jdevices/jd_carddata.h"

#include <string_view>

namespace {

constexpr size_t kMaxAccount = 19;
constexpr size_t kExpiry = 4;

bool account_char(char c) {
    return (c >= '0' && c <= '9') || c == '*';
}

bool valid_account(std::string_view a) {
    if (a.empty() || a.size() > kMaxAccount)
        return false;
    for (char c : a)
        if (!account_char(c))
            return false;
    return true;
}

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Expiry at pos when four digits stand there.
void expiry_at(std::string_view t, size_t pos, JD_card_fields_t *out) {
    if (pos <= t.size() && t.size() - pos >= kExpiry && digits(t.substr(pos, kExpiry))) {
        out->expiry_at = pos;
        out->expiry_len = kExpiry;
    }
}

// The account from at up to the separator at sep (npos: none found).
bool take_account(std::string_view t, size_t at, size_t sep, JD_card_fields_t *out) {
    if (sep == std::string_view::npos || !valid_account(t.substr(at, sep - at)))
        return false;
    out->account_at = at;
    out->account_len = sep - at;
    return true;
}

// Fields found in a part of the text that starts at offset by.
int shifted(JD_card_fields_t *out, size_t by) {
    out->account_at += by;
    if (out->name_len)
        out->name_at += by;
    if (out->expiry_len)
        out->expiry_at += by;
    return 1;
}

}  // namespace

extern "C" int JD_card_parse_track1(const char *text, size_t len, JD_card_fields_t *out) {
    if (!text || !out)
        return 0;
    *out = {};
    std::string_view t(text, len);
    size_t at = 0;
    if (at < t.size() && t[at] == '%')
        at++;
    if (at < t.size() && t[at] == 'B')
        at++;
    size_t caret = t.find('^', at);
    if (!take_account(t, at, caret, out))
        return 0;
    size_t close = t.find('^', caret + 1);
    if (close != std::string_view::npos) {
        out->name_at = caret + 1;
        out->name_len = close - caret - 1;
        expiry_at(t, close + 1, out);
    }
    return 1;
}

extern "C" int JD_card_parse_track2(const char *text, size_t len, JD_card_fields_t *out) {
    if (!text || !out)
        return 0;
    *out = {};
    std::string_view t(text, len);
    size_t at = !t.empty() && t[0] == ';' ? 1 : 0;
    size_t sep = t.find_first_of("=D", at);
    if (!take_account(t, at, sep, out))
        return 0;
    expiry_at(t, sep + 1, out);
    return 1;
}

extern "C" int JD_card_parse_tracks(const char *text, size_t len, JD_card_fields_t *out) {
    if (!text || !out)
        return 0;
    std::string_view t(text, len);
    size_t pct = t.find('%');
    if (pct != std::string_view::npos && JD_card_parse_track1(text + pct, len - pct, out))
        return shifted(out, pct);
    size_t semi = t.find(';');
    if (semi != std::string_view::npos && JD_card_parse_track2(text + semi, len - semi, out))
        return shifted(out, semi);
    *out = {};
    return 0;
}
