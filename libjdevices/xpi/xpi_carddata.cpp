// Card and chip data of the XPI payment flows: the chip card request and
// prompt the host sends, and the readers of what the terminal answers (chip
// and track reads, swipes, the TransArmor payload, EMV continue, data and
// complete). Pure functions over bytes, so the fuzz target reaches them.
//
// Every length a reply carries is checked against what is left of the
// reply before it is used; a reply that does not hold what it says is
// refused with the flow's text.
#include <cstdio>
#include <cstring>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "xpi/xpi_internal.h"

namespace {

constexpr auto fail = JD_xpi_fail;

const char kIccFail[] = "Failed to parse icc data";
const char kTrackFail[] = "Failed to parse trackdata";
constexpr unsigned char kItemC1 = 0xC1, kItemC2 = 0xC2, kTemplateE2 = 0xE2;

// A cursor over one reply; every read checks what is left.
struct Reader {
    std::string_view s;
    size_t pos = 0;
    size_t left() const { return s.size() - pos; }
    bool byte(unsigned char *b) {
        if (!left())
            return false;
        *b = (unsigned char)s[pos++];
        return true;
    }
    bool bytes(size_t n, std::string_view *out) {
        if (left() < n)
            return false;
        *out = s.substr(pos, n);
        pos += n;
        return true;
    }
    bool skip(size_t n) {
        std::string_view v;
        return bytes(n, &v);
    }
    bool u16(size_t *v) {
        unsigned char a, b;
        if (!byte(&a) || !byte(&b))
            return false;
        *v = (size_t)a << 8 | b;
        return true;
    }
    std::string_view rest() const { return s.substr(pos); }
};

int language_of(unsigned v) {
    return v == 2 ? JD_LANG_FRENCH : v == 3 ? JD_LANG_SPANISH : JD_LANG_ENGLISH;
}

std::string hex_of(std::string_view b) {
    return J_hex_encode((const unsigned char *)b.data(), b.size());
}

// Parses hex TLV; false on error (the set is freed).
J_tlv_set_t *parse_hex(const std::string &hex) {
    return J_tlv_parse_tlv(hex.c_str(), nullptr, 0);
}

std::string output(const J_tlv_set_t *set) {
    char *text = J_tlv_output_tlv(set, nullptr, nullptr, 0);
    std::string out = text ? text : "";
    J_tlv_free(text);
    return out;
}

// One BER item at the reader: its tag as hex and its value.
bool ber_item(Reader *r, std::string *tag, std::string_view *value, std::string_view *whole) {
    size_t start = r->pos;
    unsigned char b;
    if (!r->byte(&b))
        return false;
    std::string t(1, (char)b);
    if ((b & 0x1F) == 0x1F) {
        do {
            if (t.size() >= J_TLV_MAX_TAG_BYTES || !r->byte(&b))
                return false;
            t += (char)b;
        } while (b & 0x80);
    }
    size_t len = 0;
    if (!r->byte(&b))
        return false;
    if (b & 0x80) {
        size_t n = b & 0x7F;
        if (n == 0 || n > J_TLV_MAX_LEN_BYTES)
            return false;
        for (size_t i = 0; i < n; i++) {
            if (!r->byte(&b))
                return false;
            len = len << 8 | b;
        }
    } else {
        len = b;
    }
    if (!r->bytes(len, value))
        return false;
    *tag = hex_of(t);
    *whole = r->s.substr(start, r->pos - start);
    return true;
}

}  // namespace

// --- what the host sends --------------------------------------------------------------

bool JD_xpi_card_request(int trantype, uint64_t amount, int language, const struct tm &local,
                         std::string *out) {
    if (trantype == JD_TRANTYPE_NONE)
        return false;
    auto bcd = [](int v) { return (char)(((v / 10) % 10) << 4 | (v % 10)); };
    bool refund = trantype == JD_TRANTYPE_REFUND;
    // The terminal refuses a zero amount for these; a token amount stands in.
    if (amount == 0 && (trantype == JD_TRANTYPE_PURCHASE || trantype == JD_TRANTYPE_REFUND ||
                        trantype == JD_TRANTYPE_ACTIVATION || trantype == JD_TRANTYPE_RELOAD))
        amount = 123;
    char lang = language == JD_LANG_SPANISH ? '3' : language == JD_LANG_FRENCH ? '2' : '1';
    std::string r;
    auto item = [&](std::string value) {
        r += (char)kItemC1;
        r += (char)value.size();
        r += value;
    };
    item(std::string(1, '\x00'));
    item(std::string(1, '\x01'));
    item({bcd(local.tm_year % 100), bcd(local.tm_mon + 1), bcd(local.tm_mday)});
    item({bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec)});
    item(std::string(1, refund ? '\x20' : '\x00'));
    item(std::string(1, lang));
    item("");
    J_buf_t *b = J_buf_create();
    append_amount(b, amount);
    r += (char)kItemC1;  // append_amount writes the length byte itself
    r.append((const char *)J_buf_data(b), J_buf_len(b));
    J_buf_destroy(b);
    item("");
    item(std::string(1, refund ? '\x20' : '\x00'));
    *out = r;
    return true;
}

std::string JD_xpi_card_prompt(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    const char fs = (char)JD_XPI_FS;
    int lang = dev ? dev->current_language : JD_LANG_ENGLISH;
    auto msg = [&](uint64_t id) {
        const char *t = JD_msg_to_string(lang, id);
        return std::string(t ? t : "");
    };
    const char *name = JD_trantype_to_str(lang, trantype);
    std::string p = std::string(1, fs) + "1" + fs + "0" + (name ? name : "") + fs + "0";
    if (amount) {
        std::string text = J_decimal_format((int64_t)amount);
        if (text.size() <= 14)
            p += "$" + text;
    }
    p += fs;
    p += "0";
    if (interfaces & JD_INTERFACE_CONTACT)
        p += msg(JD_MSG_INSERT) + " ";
    if (interfaces & JD_INTERFACE_MSR)
        p += msg(JD_MSG_SWIPE);
    p += fs;
    p += "0";
    if (interfaces & JD_INTERFACE_CONTACTLESS)
        p += msg(JD_MSG_TAP);
    return p;
}

// --- card reads ------------------------------------------------------------------------

JD_xpi_outcome JD_xpi_parse_c31(int64_t code, std::string_view data, JD_xpi_chip_read *out) {
    Reader r{data};
    size_t len = 0;
    if (code == 0) {
        std::string_view tlv;
        if (!r.u16(&len) || !r.bytes(len, &tlv))
            return fail(JD_RESULT_BADREAD, kIccFail);
        J_tlv_set_t *set = parse_hex(hex_of(tlv));
        if (!set)
            return fail(JD_RESULT_BADREAD, kIccFail);
        const char *c2 = J_tlv_tag_get_data_raw(set, "C2");
        if (c2) {
            out->language = language_of((unsigned)strtoul(c2, nullptr, 16));
            J_kvs_remove(set, "C2");
        }
        const char *entry = J_tlv_tag_get_data_raw(set, "9F39");
        out->cless = entry && strtoul(entry, nullptr, 10) == 7;
        out->tlv = output(set);
        J_kvs_destroy(set);
        return {};
    }
    // Track data: two C2 items (text and one byte after it), a third C2
    // item skipped when present, then TLV.
    if (!r.skip(2))
        return fail(JD_RESULT_BADREAD, kTrackFail);
    std::string parts[2];
    for (std::string &part : parts) {
        unsigned char tag = 0, l = 0;
        if (!r.byte(&tag) || tag != kItemC2 || !r.byte(&l))
            return fail(JD_RESULT_BADREAD, kTrackFail);
        std::string_view text;
        if (l && (!r.bytes(l - 1u, &text) || !r.skip(1)))
            return fail(JD_RESULT_BADREAD, kTrackFail);
        part.assign(text);
    }
    if (parts[0].empty() && parts[1].empty())
        return fail(JD_RESULT_BADREAD, kTrackFail);
    out->track = parts[1] + parts[0];
    J_wipe_clear(parts[0]);
    J_wipe_clear(parts[1]);
    if (r.left() && (unsigned char)r.rest()[0] == kItemC2) {
        unsigned char l = 0;
        if (!r.skip(1) || !r.byte(&l) || !r.skip(l))
            return fail(JD_RESULT_BADREAD, kTrackFail);
    }
    J_tlv_set_t *set = parse_hex(hex_of(r.rest()));
    if (set) {
        const char *entry = J_tlv_tag_get_data_raw(set, "9F39");
        out->cless = entry && strcmp(entry, "91") == 0;
        J_kvs_destroy(set);
    }
    return {};
}

JD_xpi_outcome JD_xpi_parse_swipe(std::string_view data, std::string *track, bool *cless) {
    const char fs = (char)JD_XPI_FS;
    size_t a = data.find(fs);
    size_t b = a == std::string_view::npos ? a : data.find(fs, a + 1);
    size_t c = b == std::string_view::npos ? b : data.find(fs, b + 1);
    if (c == std::string_view::npos)
        return fail(JD_RESULT_BADREAD, kTrackFail);
    std::string_view field_a = data.substr(0, a), field_b = data.substr(a + 1, b - a - 1);
    if (field_a.empty() && field_b.empty())
        return fail(JD_RESULT_BADREAD, kTrackFail);
    *track = std::string(field_b) + std::string(field_a);
    *cless = c + 1 < data.size() && data[c + 1] == '1';
    return {};
}

// --- TransArmor ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kTransArmorHeader = 0x02000000;
constexpr int64_t kTransArmorType = 8;
enum { kKindTrack1 = 1, kKindTrack2 = 2, kKindAccount = 3, kKindChip = 4 };

std::string value_text(std::string_view v) {
    // Encrypted values are text; anything else is kept as hex rather than
    // letting bytes below 0x20 into the result.
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7E)
            return hex_of(v);
    return std::string(v);
}

}  // namespace

JD_xpi_outcome JD_xpi_parse_transarmor_payload(const std::vector<unsigned char> &payload,
                                               JD_xpi_transarmor *out) {
    Reader r{std::string_view((const char *)payload.data(), payload.size())};
    std::string_view head;
    if (!r.bytes(4, &head))
        return fail(JD_RESULT_DEVICE_ERROR, "Unsupported Encrypted TLV format (-1)");
    uint32_t h = (uint32_t)(unsigned char)head[0] << 24 | (uint32_t)(unsigned char)head[1] << 16 |
                 (uint32_t)(unsigned char)head[2] << 8 | (unsigned char)head[3];
    if (h != kTransArmorHeader)
        return fail(JD_RESULT_DEVICE_ERROR,
                    "Unsupported Encrypted TLV format (" + std::to_string((long long)h) + ")");
    size_t total = 0;
    if (!r.u16(&total) || total == 0)
        return fail(JD_RESULT_DEVICE_ERROR, "No encrypted payload");
    std::string_view body;
    if (!r.bytes(total, &body))
        return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
    Reader items{body};
    bool have_data = false;
    while (items.left()) {
        std::string_view tag, value;
        unsigned char b = 0;
        if (!items.bytes(3, &tag) || !items.byte(&b))
            return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
        size_t len = b;
        if (b & 0x80) {
            size_t n = b & 0x7F;
            if (n == 0 || n > 4)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
            len = 0;
            for (size_t i = 0; i < n; i++) {
                if (!items.byte(&b))
                    return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
                len = len << 8 | b;
            }
        }
        if (!items.bytes(len, &value))
            return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
        std::string name = hex_of(tag);
        out->tags.push_back(name + ":" + std::to_string(len));
        if (len == 0)
            continue;
        if (name == "DF9003") {
            if (value.size() >= 4)
                out->expdate = {value[2], value[3], value[0], value[1]};
        } else if (name == "DF9004") {
            out->cv = value_text(value);
        } else if (name == "DF9008") {
            out->name = value_text(value);
        } else if (name == "DF9051") {
            if (!have_data)
                out->encrypted = value_text(value);
            have_data = true;
            out->kind = kKindTrack1;
        } else if (name == "DF9052" || name == "DF9020") {
            out->encrypted = value_text(value);
            have_data = true;
            out->kind = name == "DF9052" ? kKindTrack2 : kKindChip;
        } else if (name == "DF9053") {
            out->encrypted_account = value_text(value);
            out->kind = kKindAccount;
        }
    }
    return {};
}

JD_xpi_outcome JD_xpi_parse_e07(std::string_view reply, JD_xpi_transarmor *out) {
    int64_t code = JD_xpi_digits(reply, 2);
    switch (code) {
        case 0:
            break;
        case 1:
            return fail(JD_RESULT_DEVICE_ERROR, "No Encrypted Track Data");
        case 2:
            return fail(JD_RESULT_DEVICE_ERROR, "Crypto Error");
        case 99:
            return fail(JD_RESULT_DEVICE_ERROR, "Command currently not supported");
        default:
            return fail(JD_RESULT_DEVICE_ERROR,
                        "Unknown response code (" + std::to_string((long long)code) + ")");
    }
    std::string_view rest = reply.substr(2);
    int64_t type = JD_xpi_digits(rest, 2);
    if (type != kTransArmorType)
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown or unsuppored encrypted used (" +
                                                std::to_string((long long)type) + ")");
    rest.remove_prefix(2);
    size_t fs = rest.find((char)JD_XPI_FS);
    out->key_id = std::string(rest.substr(0, fs));
    rest = fs == std::string_view::npos ? std::string_view() : rest.substr(fs + 1);
    int64_t data_type = JD_xpi_digits(rest, 2);
    if (data_type < 1 || data_type > 5)
        return fail(JD_RESULT_DEVICE_ERROR,
                    "Unknown data type returned (" + std::to_string((long long)data_type) + ")");
    rest.remove_prefix(rest.size() >= 3 ? 3 : rest.size());
    std::vector<unsigned char> payload;
    if (!J_base64_decode(rest, &payload))
        return fail(JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
    JD_xpi_outcome o = JD_xpi_parse_transarmor_payload(payload, out);
    J_wipe_clear(payload);
    return o;
}

// --- EMV continue, data, complete -----------------------------------------------------------

JD_xpi_outcome JD_xpi_parse_c33(std::string_view data, JD_xpi_continue_data *out) {
    Reader r{data};
    unsigned char tag = 0, len = 0;
    if (!r.skip(2) || !r.byte(&tag) || tag != kItemC2 || !r.byte(&len) || !r.skip(len) ||
        !r.byte(&tag) || tag != kItemC2 || !r.byte(&len))
        return fail(JD_RESULT_BADREAD, kIccFail);
    std::string_view lang;
    if (!r.bytes(len, &lang))
        return fail(JD_RESULT_BADREAD, kIccFail);
    if (!lang.empty())
        out->language = language_of((unsigned char)lang[0]);
    std::string_view rest = r.rest();
    if (rest.empty())
        return fail(JD_RESULT_BADREAD, kIccFail);
    rest.remove_suffix(1);
    // The online PIN travels as an item of its own (9FA005: key serial
    // number, FS, PIN block) among the card's tags; the walk takes it out
    // by its length, so PIN bytes that look like a tag cannot confuse it.
    Reader items{rest};
    std::string kept;
    while (items.left()) {
        std::string name;
        std::string_view value, whole;
        if (!ber_item(&items, &name, &value, &whole))
            return fail(JD_RESULT_BADREAD, kIccFail);
        if (name != "9FA005") {
            kept.append(whole);
            continue;
        }
        size_t fs = value.find((char)JD_XPI_FS);
        std::string_view ksn = value.substr(0, fs);
        std::string_view pin =
            fs == std::string_view::npos ? std::string_view() : value.substr(fs + 1);
        if (ksn.empty() || pin.empty() || ksn.size() > 31 || pin.size() > 31)
            return fail(JD_RESULT_BADREAD, kIccFail);
        out->ksn.assign(ksn);
        out->pin.assign(pin);
    }
    J_tlv_set_t *set = parse_hex(hex_of(kept));
    J_wipe_clear(kept);
    if (!set)
        return fail(JD_RESULT_BADREAD, kIccFail);
    const char *e2 = J_tlv_tag_get_data_raw(set, "E2");
    if (e2) {
        J_tlv_set_t *inner = parse_hex(e2);
        if (!inner) {
            J_kvs_destroy(set);
            return fail(JD_RESULT_BADREAD, kIccFail);
        }
        J_kvs_remove(set, "E2");
        J_tlv_merge_set(set, inner);
        J_kvs_destroy(inner);
    }
    out->tlv = output(set);
    J_kvs_destroy(set);
    return {};
}

JD_xpi_outcome JD_xpi_parse_c36(std::string_view data, std::string *tlv) {
    Reader r{data};
    unsigned char tag = 0, len = 0;
    if (!r.skip(2) || !r.byte(&tag) || tag != kTemplateE2 || !r.byte(&len))
        return fail(JD_RESULT_BADREAD, kIccFail);
    if (len > 0x7F && !r.skip(len - 0x80u))
        return fail(JD_RESULT_BADREAD, kIccFail);
    J_tlv_set_t *set = parse_hex(hex_of(r.rest()));
    if (!set)
        return fail(JD_RESULT_BADREAD, kIccFail);
    *tlv = output(set);
    J_kvs_destroy(set);
    return {};
}

JD_xpi_outcome JD_xpi_parse_c34(std::string_view data, std::string *tlv) {
    Reader r{data};
    if (!r.skip(2))
        return fail(JD_RESULT_BADREAD, kIccFail);
    J_tlv_set_t *set = parse_hex(hex_of(r.rest()));
    if (!set)
        return fail(JD_RESULT_BADREAD, kIccFail);
    const char *c2 = J_tlv_tag_get_data_raw(set, "C2");
    if (c2) {
        std::string v = c2;
        J_kvs_remove(set, "C2");
        if (!v.empty() && v != "00")
            J_tlv_tag_insert_binary(set, "9F5B", v.c_str(), nullptr, 0);
    }
    *tlv = output(set);
    J_kvs_destroy(set);
    return {};
}

std::vector<unsigned char> JD_xpi_host_tags(const char *host_tlv) {
    std::vector<unsigned char> out;
    J_tlv_set_t *set = parse_hex(host_tlv ? host_tlv : "");
    for (const char *t : {"8A", "91"}) {
        const char *v = set ? J_tlv_tag_get_data_raw(set, t) : nullptr;
        std::vector<unsigned char> name, value;
        if (!v || !J_hex_decode(t, &name) || !J_hex_decode(v, &value) || value.size() > 0x7F)
            continue;
        // Appended, never assigned: the card needs the response code (8A)
        // beside the issuer's authentication data (91).
        out.insert(out.end(), name.begin(), name.end());
        out.push_back((unsigned char)value.size());
        out.insert(out.end(), value.begin(), value.end());
    }
    if (set)
        J_kvs_destroy(set);
    return out;
}

int JD_xpi_host_decision(const char *host_tlv) {
    enum { kApprove = 0, kDecline = 1, kUnreachable = 3 };
    // Read from the parsed tag, never from the text: the bytes of an
    // "unreachable" 8A may sit inside another tag's value (the issuer's
    // data in 91) of an approval.
    J_tlv_set_t *set = parse_hex(host_tlv ? host_tlv : "");
    const char *arc = set ? J_tlv_tag_get_data_raw(set, "8A") : nullptr;
    std::string code = arc ? arc : "";
    if (set)
        J_kvs_destroy(set);
    // Only "00" approves and only "Z3" is the host not reached. Any other
    // code, the approvals for part of the amount ("10") and the VIP ones
    // ("11") among them, declines on the card: it was given the whole
    // amount and would sign an approval the host did not make; the
    // service then takes the host's approval back as for any card decline.
    // "Y3" too is a decline here, not the card's own offline decision.
    if (J_str_ieq(code, "3030"))
        return kApprove;
    if (J_str_ieq(code, "5A33"))
        return kUnreachable;
    return kDecline;
}
