// The EMV table records of the configuration upload, built from the load
// data. Each record has fixed offsets the terminal reads blindly, so every
// field is cut or padded to its exact size here: a text one byte long
// would shift everything after it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "xpi/xpi_internal.h"

namespace {

// Known schemes: RID, EEST scheme code and value, EMVT name.
struct Scheme {
    // The leading ten characters of an AID or RID, which is what scheme_of compares against this
    // text.
    const char *rid;
    int code;
    int value;
    const char *name;
};
const Scheme kSchemes[] = {
    {JD_DEV_XPI_RID_VISA, 6, 192, "VISA"},
    {JD_DEV_XPI_RID_MC, 1, 209, "MASTERCARD"},
    {JD_DEV_XPI_RID_AMEX, 2, 194, "AMEX"},
    {JD_DEV_XPI_RID_JCB, 13, 128, "JCB"},
    {JD_DEV_XPI_RID_DINERS, 14, 128, "DINERS CLUB/DISCOVER"},
    {JD_DEV_XPI_RID_DISC, 14, 128, "DISCOVER"},
    {JD_DEV_XPI_RID_CUP, 14, 128, "CHINA UNION PAY"},
};

const Scheme *scheme_of(std::string_view key) {
    // A full AID and a bare RID both find their scheme, since just the first ten characters are
    // compared and case is ignored. A shorter key cannot hold a whole RID and finds none.
    if (key.size() < 10)
        return nullptr;
    for (const Scheme &s : kSchemes)
        if (J_str_ieq(std::string(key.substr(0, 10)), s.rid))
            return &s;
    return nullptr;
}

// Zero-padded decimal digits; a value too wide keeps its last digits.
void num(std::string *out, uint64_t v, size_t digits) {
    // With three digits, 7 becomes "007" and 1234 becomes "234", so the field width holds for any
    // value.
    std::string s = std::to_string(v);
    if (s.size() > digits)
        s = s.substr(s.size() - digits);
    out->append(digits - s.size(), '0');
    out->append(s);
}

// Left-aligned, padded with 0x00, cut to size.
void text(std::string *out, std::string_view s, size_t size) {
    // The cut has to come before the padding: size - s.size() is unsigned and would wrap to a huge
    // count for a longer text.
    s = s.substr(0, size);
    out->append(s);
    out->append(size - s.size(), '\0');
}

// Right-aligned, padded with '0'; a longer code keeps its last digits.
void code(std::string *out, std::string_view s, size_t size) {
    // Country and currency codes keep their end: "840" in four places gives "0840", and "0840" in
    // three gives "840".
    if (s.size() > size)
        s = s.substr(s.size() - size);
    out->append(size - s.size(), '0');
    out->append(s);
}

void zeros(std::string *out, size_t n) {
    out->append(n, '\0');
}

void bytes(std::string *out, std::initializer_list<unsigned char> b) {
    for (unsigned char c : b) out->push_back((char)c);
}

// High byte first: 300 gives 0x01 0x2C. Bits above the low sixteen are dropped.
void be16(std::string *out, uint64_t v) {
    out->push_back((char)((v >> 8) & 0xFF));
    out->push_back((char)(v & 0xFF));
}

// Two decimal digits a byte, most significant first, in `size` bytes.
void bcd(std::string *out, uint64_t v, size_t size) {
    std::string digits;
    // num returns exactly two digits for each output byte, so the loop below cannot index past the
    // end. For example 5000 in 4 bytes is "00005000", written as 00 00 50 00.
    num(&digits, v, size * 2);
    for (size_t i = 0; i < size; i++)
        out->push_back((char)((digits[2 * i] - '0') << 4 | (digits[2 * i + 1] - '0')));
}

// Binds the load data, one AID or RID and the contact (0) or contactless (1) choice, so that the
// record builders name just the field. The load data is borrowed and must outlive this object.
struct Fields {
    const JD_loaddata_t *ld;
    std::string key;
    int cless;
    std::string str(JD_load_field_t f) const {
        // An absent field reads as empty text, which text() then turns into a field full of 0x00.
        const char *v = JD_load_get_emvfield(ld, key.c_str(), f, cless);
        return v ? v : "";
    }
    // Reading stops at the first character that is not a digit, and empty text gives 0.
    uint64_t number(JD_load_field_t f) const { return strtoull(str(f).c_str(), nullptr, 10); }
    // An amount in hundredths; 0 when it does not read as one.
    uint64_t hundredths(JD_load_field_t f) const {
        int64_t h = 0;
        // A negative amount also becomes 0, because the cast to unsigned would otherwise make it
        // enormous.
        return J_decimal_parse(str(f), &h) && h > 0 ? (uint64_t)h : 0;
    }
    std::string hundredths_text(JD_load_field_t f) const { return std::to_string(hundredths(f)); }
    bool truth(JD_load_field_t f) const { return J_ini_truth(str(f).c_str(), false); }
};

// Two hex digits are one byte of the capabilities, so from is twice the byte's index. Text that is
// too short gives an empty piece, which the callers pad to two 0x00.
std::string piece(const std::string &s, size_t from) {
    return s.size() > from ? s.substr(from, 2) : std::string();
}

}  // namespace

bool JD_xpi_known_scheme(const char *key) {
    // The null test must come first, since a string_view cannot be built from a null pointer.
    return key && scheme_of(key) != nullptr;
}

// Any text of hex digits that fits the number parses, whatever its length;
// the result has at least six digits.
std::string JD_xpi_nocvm_caps(std::string_view termcaps) {
    bool hex = !termcaps.empty();
    // Every character is checked beforehand because strtoull itself would accept spaces, a sign or
    // a 0x prefix, and would stop quietly at a bad digit.
    for (char c : termcaps) hex = hex && J_hex_digit(c) >= 0;
    std::string text(termcaps);
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a failure here.
    errno = 0;
    unsigned long long v = hex ? strtoull(text.c_str(), nullptr, 16) : 0;
    // Text that is empty, not hex or too large for the number comes back unchanged, apart from the
    // cut to eight characters.
    if (!hex || errno == ERANGE)
        return std::string(termcaps.substr(0, 8));
    char out[24];
    // The mask clears the fourth hex digit from the right: E0F8C8 becomes E008C8. The width of six
    // restores leading zeros that the number lost, so that piece() still finds its bytes at the
    // same offsets.
    snprintf(out, sizeof out, "%06llX", v & ~0xF000ULL);
    return out;
}

std::string JD_xpi_record_d15(const JD_loaddata_t *ld, const char *rid, size_t index) {
    Fields f{ld, rid, 0};
    std::string r;
    num(&r, index, 2);
    zeros(&r, 4);
    text(&r, f.str(JD_LOAD_FIELD_DESCRIPTION), 36);
    text(&r, rid, 11);
    // A ten-character RID and ".CSN" fill the 14 bytes exactly, with no padding.
    text(&r, std::string(rid) + ".CSN", 14);
    zeros(&r, 18);
    char hex[40];
    // The index stands in decimal digits at the head of the record, and here as bytes decoded from
    // its hex form: index 10 is "10" there and starts from "0A" here.
    snprintf(hex, sizeof hex, "%02llX", (unsigned long long)index);
    J_buf_t *b = J_buf_create();
    append_hexstr_as_bin(b, hex, 0, 4);
    r.append((const char *)J_buf_data(b), std::min<size_t>(J_buf_len(b), 4));
    J_buf_destroy(b);
    zeros(&r, 31);
    return r;
}

// Returns false and leaves *out untouched when a part of the key is absent or does not decode. rid
// and key_index must not be null.
bool JD_xpi_record_d11(const JD_loaddata_t *ld, const char *rid, const char *key_index,
                       std::string *out) {
    const char *mod = JD_load_capk_modulus(ld, rid, key_index);
    const char *exp = JD_load_capk_exponent(ld, rid, key_index);
    const char *sum = JD_load_capk_checksum(ld, rid, key_index);
    J_buf_t *m = J_buf_create(), *e = J_buf_create(), *c = J_buf_create();
    // The null tests come first so that no null text is decoded. The limit of 999 belongs to the
    // three-digit length fields below: num would write a length of 1000 as "000".
    bool ok = mod && exp && sum && append_hexstr_as_bin(m, mod, 0, 0) &&
              append_hexstr_as_bin(e, exp, 0, 1) && append_hexstr_as_bin(c, sum, 0, 20) &&
              J_buf_len(m) <= 999 && J_buf_len(e) <= 999;
    if (ok) {
        std::string r = "010";
        text(&r, rid, 10);
        // The key index, modulus and exponent vary in size, so each follows its own length: index
        // "92" is written as "00292". The checksum at the end has no length and is capped at 20
        // bytes.
        num(&r, strlen(key_index), 3);
        r += key_index;
        num(&r, J_buf_len(m), 3);
        r.append((const char *)J_buf_data(m), J_buf_len(m));
        num(&r, J_buf_len(e), 3);
        r.append((const char *)J_buf_data(e), J_buf_len(e));
        r.append((const char *)J_buf_data(c), std::min<size_t>(J_buf_len(c), 20));
        *out = std::move(r);
    }
    // The buffers are released on both paths, so nothing above may return early.
    J_buf_destroy(m);
    J_buf_destroy(e);
    J_buf_destroy(c);
    return ok;
}

std::string JD_xpi_record_d13(const JD_loaddata_t *ld, size_t rid_index, const char *aid,
                              size_t aid_pos) {
    Fields f{ld, aid, 0};
    std::string r;
    num(&r, rid_index, 2);
    // aid_pos counts from zero, the record from one.
    num(&r, aid_pos + 1, 2);
    text(&r, aid, 32);
    // This is a raw byte, 0x01 or 0x02, not a digit character.
    r.push_back(f.truth(JD_LOAD_FIELD_PARTIAL_MATCHING) ? '\x02' : '\x01');
    zeros(&r, 3);
    text(&r, f.str(JD_LOAD_FIELD_AID_VERSION), 6);
    text(&r, f.str(JD_LOAD_FIELD_AID_VERSION), 6);
    std::string d = f.str(JD_LOAD_FIELD_DESCRIPTION);
    text(&r, d.empty() ? "UNKNOWN" : d, 16);
    return r;
}

// Mixes digit text, raw binary and BCD, so the helper chosen for a field matters as much as its
// size.
std::string JD_xpi_record_d14(const JD_loaddata_t *ld, const char *rid, size_t index,
                              const char *serial) {
    Fields f{ld, rid, 0};
    std::string r;
    num(&r, index, 2);
    // The index again, now as BCD: 3 is "03" above and 00 03 in each of these two fields.
    bcd(&r, index, 2);
    bcd(&r, index, 2);
    bytes(&r, {0x01, 0x00});
    be16(&r, f.number(JD_LOAD_FIELD_TARGET_PERCENT_RANDOM));
    // Four bytes hold eight digits: a limit of 50.00 is 5000 hundredths, written as 00 00 50 00.
    bcd(&r, f.hundredths(JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT), 4);
    // BCD hundredths like the floor limit beside it.
    bcd(&r, f.hundredths(JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED), 4);
    be16(&r, f.number(JD_LOAD_FIELD_MAX_PERCENT_BIASED));
    zeros(&r, 2);
    bytes(&r, {0x00, 0x00, 0x01, 0x00});
    // Ten hex digits of an action code leave two 0x00 in the 12 bytes.
    text(&r, f.str(JD_LOAD_FIELD_TAC_DEFAULT), 12);
    text(&r, f.str(JD_LOAD_FIELD_TAC_DENY), 12);
    text(&r, f.str(JD_LOAD_FIELD_TAC_ONLINE), 12);
    text(&r, f.str(JD_LOAD_FIELD_DEFAULT_TDOL), 66);
    text(&r, f.str(JD_LOAD_FIELD_DEFAULT_DDOL), 66);
    bytes(&r, {0xFF, 0xFF});
    zeros(&r, 6);
    code(&r, f.str(JD_LOAD_FIELD_COUNTRYCODE), 4);
    zeros(&r, 2);
    code(&r, f.str(JD_LOAD_FIELD_CURRENCYCODE), 4);
    zeros(&r, 2);
    text(&r, f.str(JD_LOAD_FIELD_TERMCAPS), 8);
    text(&r, f.str(JD_LOAD_FIELD_ADDLTERMCAPS), 12);
    text(&r, f.str(JD_LOAD_FIELD_TERMTYPE), 4);
    // From here on each literal is shorter than its field, so at least one 0x00 follows it.
    text(&r, "0000", 6);
    zeros(&r, 4);
    // Without a serial number the field is nine 0x00.
    text(&r, serial ? serial : "", 9);
    text(&r, "000000000000000", 16);
    text(&r, "000000000000", 14);
    text(&r, "FF", 3);
    text(&r, "1", 2);
    text(&r, "010", 4);
    text(&r, "0", 2);
    text(&r, "8", 2);
    text(&r, "0", 3);
    text(&r, "0", 2);
    text(&r, "0", 3);
    text(&r, "1", 2);
    zeros(&r, 6);
    bytes(&r, {0x01, 0x00});
    zeros(&r, 84);
    return r;
}

bool JD_xpi_record_d17(const JD_loaddata_t *ld, const char *aid, size_t number, bool cless,
                       std::string *out) {
    // A null AID becomes an empty key, which matches no scheme, so the function returns before aid
    // is used again.
    const Scheme *s = scheme_of(aid ? aid : "");
    if (!s)
        return false;
    Fields f{ld, aid, cless ? 1 : 0};
    std::string r;
    num(&r, number, 3);
    text(&r, aid, 32);
    num(&r, number, 2);
    r += "16";
    num(&r, (uint64_t)s->code, 2);
    r += f.truth(JD_LOAD_FIELD_PARTIAL_MATCHING) ? "1" : "0";
    r += "0";
    // This flag tells whether the AID has contactless data at all, whichever of the two kinds of
    // record is being built.
    r += JD_load_has_cless(ld, aid) ? "1" : "0";
    num(&r, (uint64_t)s->value, 3);
    *out = std::move(r);
    return true;
}

std::string JD_xpi_record_d19(const JD_loaddata_t *ld, const char *rid, size_t index) {
    Fields f{ld, rid, 1};
    const Scheme *s = scheme_of(rid);
    // An unlisted RID is named by what follows its eighth character: A000000999 gives "OTHER: 99".
    // The min keeps substr from throwing on a shorter text.
    std::string name =
        s ? s->name : "OTHER: " + std::string(rid).substr(std::min<size_t>(8, strlen(rid)));
    std::string r;
    num(&r, index, 3);
    text(&r, name, 20);
    // Limits are left-aligned digits here, not BCD: 25.00 is "2500" followed by eight 0x00.
    text(&r, f.hundredths_text(JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT), 12);
    text(&r, f.hundredths_text(JD_LOAD_FIELD_CTLS_NOCVM_LIMIT), 12);
    text(&r, f.hundredths_text(JD_LOAD_FIELD_CTLS_FLOOR_LIMIT), 12);
    text(&r, f.str(JD_LOAD_FIELD_TAC_DEFAULT), 10);
    text(&r, f.str(JD_LOAD_FIELD_TAC_DENY), 10);
    text(&r, f.str(JD_LOAD_FIELD_TAC_ONLINE), 10);
    // The whole text is compared, unlike in scheme_of, so rid has to be the bare RID.
    r += J_str_ieq(rid, JD_DEV_XPI_RID_VISA) ? "B2000000" : "00000000";
    num(&r, index, 2);
    text(&r, f.str(JD_LOAD_FIELD_TERMCAPS), 6);
    text(&r, f.str(JD_LOAD_FIELD_ADDLTERMCAPS), 10);
    code(&r, f.str(JD_LOAD_FIELD_COUNTRYCODE), 3);
    code(&r, f.str(JD_LOAD_FIELD_CURRENCYCODE), 3);
    return r;
}

std::string JD_xpi_record_d21(const JD_loaddata_t *ld, size_t mc_index) {
    Fields f{ld, JD_DEV_XPI_RID_MC, 1};
    std::string caps = f.str(JD_LOAD_FIELD_TERMCAPS), nocvm = JD_xpi_nocvm_caps(caps);
    std::string r;
    num(&r, mc_index, 3);
    num(&r, mc_index, 2);
    // With capabilities E0F8C8 the six pieces are E0, C8, F8, 08, F8, 08: the third byte goes
    // before the second, and the second alternates with its form from JD_xpi_nocvm_caps.
    text(&r, piece(caps, 0), 2);
    text(&r, piece(caps, 4), 2);
    text(&r, piece(caps, 2), 2);
    text(&r, piece(nocvm, 2), 2);
    text(&r, piece(caps, 2), 2);
    text(&r, piece(nocvm, 2), 2);
    text(&r, f.str(JD_LOAD_FIELD_CTLS_DEFAULT_UDOL), 20);
    text(&r, f.hundredths_text(JD_LOAD_FIELD_CTLS_NOCVM_LIMIT), 12);
    text(&r, f.hundredths_text(JD_LOAD_FIELD_CTLS_FLOOR_LIMIT), 12);
    r += "00";
    return r;
}

std::string JD_xpi_record_d23(const JD_loaddata_t *ld, size_t mc_index) {
    Fields f{ld, JD_DEV_XPI_RID_MC, 1};
    std::string caps = f.str(JD_LOAD_FIELD_TERMCAPS), nocvm = JD_xpi_nocvm_caps(caps);
    // Both limits appear twice in the record, so they are read once and the two places agree.
    std::string nocvm_limit = f.hundredths_text(JD_LOAD_FIELD_CTLS_NOCVM_LIMIT);
    std::string floor = f.hundredths_text(JD_LOAD_FIELD_CTLS_FLOOR_LIMIT);
    std::string r;
    num(&r, mc_index, 2);
    text(&r, nocvm_limit, 12);
    text(&r, floor, 12);
    text(&r, caps, 6);
    text(&r, f.str(JD_LOAD_FIELD_TAC_DEFAULT), 10);
    text(&r, f.str(JD_LOAD_FIELD_TAC_DENY), 10);
    text(&r, f.str(JD_LOAD_FIELD_TAC_ONLINE), 10);
    // For E0F8C8 these are C8, F8 and 08.
    text(&r, piece(caps, 4), 2);
    text(&r, piece(caps, 2), 2);
    text(&r, piece(nocvm, 2), 2);
    text(&r, nocvm_limit, 12);
    text(&r, floor, 12);
    r += "00";
    return r;
}
