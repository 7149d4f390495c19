// VEGA's init data image, built from the device's load data: a terminal
// block, a block per RID with its CA keys, a block per AID, each with its
// length, and a trailer.
//
// Every value goes into a field of fixed size: one that does not fit (a
// modulus over 248 bytes, an AID over 16, text that is not hexadecimal)
// stops the image, naming the field, rather than being cut or running into
// the next field.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

namespace {

// Serialises a device's load data into one byte image. JD_tcpx_init_data collects the RIDs, has
// terminal_block, rid_record and aid_record append to three separate Image buffers, and joins
// these behind 16-bit lengths, low byte first. The field writers record the first failure in
// `error` but do not halt later appends, so a buffer may be used only after ok() has been checked.
// Several lengths inside the blocks are constants that match the layout written after them, so a
// change to a field or to the tag list means changing those constants too.
constexpr uint64_t kPinPrompt = 68;
// 72 bytes once decoded, so tag_list(1) gives 73 bytes and tag_list(2) 74; the constants 151, 540
// and 542 in rid_record rest on that.
const char kTagList[] =
    "4F0050005700820084008A0095009A009B009C00245F2A5F2D5F345F9900029F039F069F099F109F129F1A9F1E9F"
    "269F279F339F349F359F369F379F399F419F539F6E9F0BFF18FF";
// Its size, 4, is written out as a number ahead of it wherever it is used.
const unsigned char kFF09[] = {0xFF, 0x09, 0x00, 0x00};

// The image as it is built; the first field that does not fit stops it.
struct Image {
    // Read only by field(), and so by amount(); message_block, which uses neither, leaves it null.
    const JD_loaddata_t *ld;
    J_bytes out;
    std::string error;

    bool ok() const { return error.empty(); }
    void bytes(const void *p, size_t n) { J_bytes_append(out, p, n); }
    void zero(size_t n) { out.insert(out.end(), n, 0); }
    void byte(unsigned b) { out.push_back((unsigned char)b); }
    void le16(size_t v) {
        byte(v & 0xFF);
        byte(v >> 8 & 0xFF);
    }
    void le32(uint32_t v) {
        for (int i = 0; i < 4; i++) byte(v >> (8 * i) & 0xFF);
    }
    // Cuts at `width` and adds no terminator when the text fills the field: "enfres" in 8 bytes
    // gets two zeros, "12345678" none.
    void text(const char *t, size_t width) {
        size_t n = strlen(t);
        bytes(t, n < width ? n : width);
        if (n < width)
            zero(width - n);
    }
    // Decoded hex into exactly `width` bytes (0: as it is).
    // Odd-length text ("2" for an exponent, as the payment server sends
    // it) is read with a leading zero.
    void hex(const char *what, const std::string &h, size_t width) {
        std::vector<unsigned char> v;
        if (!J_hex_decode(h.size() % 2 ? "0" + h : h, &v)) {
            fail(what, "is not hexadecimal");
            return;
        }
        put(what, v.data(), v.size(), width);
    }
    // Pads on the right with zeros, so n = 0 gives a field of zeros; width 0 means no limit and no
    // padding. On failure nothing is appended, which leaves the buffer short by this field.
    void put(const char *what, const unsigned char *p, size_t n, size_t width) {
        if (width && n > width) {
            char why[96];
            snprintf(why, sizeof why, "is %zu bytes, its field holds %zu", n, width);
            fail(what, why);
            return;
        }
        bytes(p, n);
        if (width)
            zero(width - n);
    }
    // Keeps the first reason, since callers go on writing and a later failure would replace it.
    void fail(const char *what, const char *why) {
        if (error.empty())
            error = std::string(what) + " " + why;
    }
    // A null key is looked up as "", as the terminal block does; a missing or empty value gives
    // `dflt`.
    std::string field(const char *key, JD_load_field_t f, const char *dflt = "") const {
        const char *v = JD_load_get_emvfield(ld, key ? key : "", f, 0);
        return v && *v ? v : dflt;
    }
    // Amounts in the currency's minor units, 4 bytes big-endian.
    void amount(const char *what, const char *key, JD_load_field_t f, const char *dflt);
};

// A decimal text ("10", "10.5", "1.234", a sign allowed) in minor units of
// a currency with `exp` decimals: its absolute value, at most 0xFFFFFFFF
// (larger ones are written as that). False for anything else, and for more
// decimals than the currency has.
bool minor_units(const std::string &text, unsigned exp, uint32_t *out) {
    constexpr uint64_t kMost = 0xFFFFFFFFull;
    size_t i = text.size() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    uint64_t v = 0;
    size_t whole = 0, frac = 0;
    // v stops growing once it is past kMost, so it never exceeds 42949672959 and no number of
    // digits can overflow it.
    auto push = [&](char c) { v = v > kMost ? v : v * 10 + (unsigned)(c - '0'); };
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++, whole++) push(text[i]);
    if (i < text.size() && text[i] == '.') {
        for (i++; i < text.size() && isdigit((unsigned char)text[i]); i++, frac++) push(text[i]);
        if (frac == 0)
            return false;
    }
    // Digits are needed before the point, and after it if there is one: ".5" and "5." fail, and
    // "1.234" passes with exp 3 but not with 2.
    if (whole == 0 || i != text.size() || frac > exp)
        return false;
    // Supplies the decimals not written: "10.5" with exp 2 is 105 after the digits and 1050 here.
    for (size_t k = frac; k < exp && v <= kMost; k++) v *= 10;
    *out = (uint32_t)(v > kMost ? kMost : v);
    return true;
}

// An empty amount is written as four zero bytes. Unlike le32, the high byte goes first: "10.5"
// with two decimals is 1050, written 00 00 04 1A.
void Image::amount(const char *what, const char *key, JD_load_field_t f, const char *dflt) {
    std::string text = field(key, f, dflt);
    if (text.empty()) {
        zero(4);
        return;
    }
    // Odd-length text gets a leading zero, "2" becoming 02; text that does not decode to one byte
    // gives 2 decimals.
    std::string e = field(key, JD_LOAD_FIELD_CURRENCYEXP);
    if (e.size() % 2)
        e.insert(0, "0");
    std::vector<unsigned char> eb;
    unsigned exp = J_hex_decode(e, &eb) && eb.size() == 1 && eb[0] ? eb[0] : 2;
    uint32_t v = 0;
    if (!minor_units(text, exp, &v)) {
        fail(what, "is not an amount");
        return;
    }
    for (int i = 3; i >= 0; i--) byte((unsigned)(v >> (8 * i)) & 0xFF);
}

// Takes over the list: copies the strings out, then destroys it. A null list gives an empty
// vector.
std::vector<std::string> list_of(JD_strlist_t *l) {
    std::vector<std::string> out;
    for (size_t i = 0; l && i < JD_strlist_count(l); i++) out.push_back(JD_strlist_get(l, i));
    JD_strlist_destroy(l);
    return out;
}

// len_bytes is the width of the length in front; its second byte can be a plain 0 because the list
// is under 256 bytes.
J_bytes tag_list(size_t len_bytes) {
    std::vector<unsigned char> v;
    J_hex_decode(kTagList, &v);
    J_bytes out;
    out.push_back((unsigned char)v.size());
    if (len_bytes == 2)
        out.push_back(0);
    J_bytes_append(out, v.data(), v.size());
    return out;
}

// The fields are all of fixed width, so the block is 1138 bytes whatever the prompts: 1 + 3 * 250
// + 286 + 16 + 60 + 5 + 4 + 8 + 8.
J_bytes message_block() {
    Image m{nullptr, {}, {}};
    m.byte(0x01);
    // The same order as "enfres" in terminal_block.
    for (int lang : {0, 2, 1}) {  // English, French, Spanish
        const char *t = JD_msg_to_string(lang, kPinPrompt);
        m.text(t ? t : "", 250);
    }
    m.zero(286);
    m.le32(0);
    m.le32(0);
    m.le32(0);
    m.le32(2);
    m.zero(60);
    const unsigned char mid[] = {0x04, 0x0C, 0x2A, 0x00, 0x01};
    m.bytes(mid, sizeof mid);
    m.zero(4);
    m.le32(15000);
    m.le32(2000);
    m.zero(8);
    return m.out;
}

void terminal_block(Image &t, const std::vector<std::string> &rids) {
    t.byte(0x00);
    t.hex("termcaps", t.field(nullptr, JD_LOAD_FIELD_TERMCAPS), 3);
    t.hex("addltermcaps", t.field(nullptr, JD_LOAD_FIELD_ADDLTERMCAPS), 5);
    // Three digits work too: hex() reads "124" as 0124 and writes 01 24.
    t.hex("countrycode", t.field(nullptr, JD_LOAD_FIELD_COUNTRYCODE, "0124"), 2);
    t.hex("termtype", t.field(nullptr, JD_LOAD_FIELD_TERMTYPE), 1);
    for (int i = 0; i < 2; i++) {
        t.hex("currencycode", t.field(nullptr, JD_LOAD_FIELD_CURRENCYCODE, "0124"), 2);
        t.hex("currencyexp", t.field(nullptr, JD_LOAD_FIELD_CURRENCYEXP, "02"), 1);
    }
    t.zero(12);
    t.out.insert(t.out.end(), 15, ' ');
    t.text("00000000", 8);
    t.text("12345678", 8);
    t.text("00000000", 8);
    t.text("Y1Z1Y2Z2Y3Z300050104", 20);
    const unsigned char a0[] = {0xA0, 0x04, 0x00};
    t.bytes(a0, sizeof a0);
    t.le16(4);
    t.bytes(kFF09, sizeof kFF09);
    t.zero(20);
    J_bytes msg = message_block();
    t.le16(msg.size());
    t.bytes(msg.data(), msg.size());
    t.text("enfres", 8);
    t.zero(4);
    t.le16(0);
    t.le16(0);
    // With A000000003 as the one RID, this text is 12 + 11 + 1 = 24 bytes long.
    std::string list = "CA0C00_ApVis";
    for (const std::string &r : rids) list += " " + r;
    list += "\n";
    t.le16(list.size());
    t.bytes(list.data(), list.size());
}

void rid_record(JD_dev_t *dev, Image &img, const std::string &rid) {
    JD_dev_log(dev, JD_LOG_INFO, "Adding RID %s", rid.c_str());
    img.hex("RID", rid, 5);
    std::vector<std::string> keys = list_of(JD_loaddata_capk_key_indexes(img.ld, rid.c_str()));
    // 276 is one key as written below: 1 + 1 + 1 + 1 + 248 + 1 + 3 + 20.
    img.le16(keys.size() * 276);
    for (const std::string &k : keys) {
        JD_dev_log(dev, JD_LOG_INFO, " -- Adding CAPK %s", k.c_str());
        const char *mod = JD_load_capk_modulus(img.ld, rid.c_str(), k.c_str());
        const char *exp = JD_load_capk_exponent(img.ld, rid.c_str(), k.c_str());
        const char *sum = JD_load_capk_checksum(img.ld, rid.c_str(), k.c_str());
        std::vector<unsigned char> m, e;
        // Decoded here and not through hex(), since the real length has to be written ahead of the
        // padded field.
        if (!J_hex_decode(mod ? mod : "", &m) || !J_hex_decode(exp ? exp : "", &e)) {
            img.fail("CA key", "is not hexadecimal");
            return;
        }
        img.hex("CA key index", k, 1);
        img.byte(0x01);
        img.byte(0x01);
        // A 128-byte modulus writes 80 here and is followed by 120 zeros. A size that this byte
        // would cut fails in put() just below.
        img.byte(m.size() & 0xFF);
        img.put("CA key modulus", m.data(), m.size(), 248);
        img.byte(e.size() & 0xFF);
        img.put("CA key exponent", e.data(), e.size(), 3);
        img.hex("CA key checksum", sum ? sum : "", 20);
    }
    J_bytes tl2 = tag_list(2), tl1 = tag_list(1);
    img.bytes(tl2.data(), tl2.size());
    // Covers what follows up to zero(3): 73 + 2 + 73 + 3.
    img.le16(151);
    img.bytes(tl1.data(), tl1.size());
    img.zero(2);
    img.bytes(tl1.data(), tl1.size());
    img.zero(3);
    img.out.insert(img.out.end(), 7, 0x08);
    img.le16(0);
    // 542 is the next length field, 2 bytes, plus the 540 bytes of the loop: 14 + 73 + 73 + 92 =
    // 252, then 14 + 73 + 73 + 128 = 288.
    img.le16(542);
    img.le16(540);
    for (size_t tail : {92, 128}) {
        img.zero(14);
        img.bytes(tl1.data(), tl1.size());
        img.bytes(tl1.data(), tl1.size());
        img.zero(tail);
    }
    img.le16(0);
    img.le16(0);
    img.zero(2);
    // Looked up by RID here and by AID in aid_record, where the length takes one byte instead of
    // two.
    bool cless = JD_load_has_cless(img.ld, rid.c_str());
    img.le16(cless ? 4 : 0);
    if (cless)
        img.bytes(kFF09, sizeof kFF09);
}

void aid_record(JD_dev_t *dev, Image &img, const std::string &rid, const std::string &aid) {
    JD_dev_log(dev, JD_LOG_INFO, "Adding AID %s", aid.c_str());
    const char *k = aid.c_str();
    img.byte(J_str_ieq(img.field(k, JD_LOAD_FIELD_PARTIAL_MATCHING, "true"), "true") ? 1 : 0);
    bool cless = JD_load_has_cless(img.ld, k);
    img.byte(cless ? 4 : 0);
    if (cless)
        img.bytes(kFF09, sizeof kFF09);
    std::vector<unsigned char> a;
    if (!J_hex_decode(aid, &a)) {
        img.fail("AID", "is not hexadecimal");
        return;
    }
    // For A0000000031010 this is 7, and nine zeros follow the AID.
    img.byte(a.size() & 0xFF);
    img.put("AID", a.data(), a.size(), 16);
    img.hex("RID", rid, 5);
    img.hex("aid_version", img.field(k, JD_LOAD_FIELD_AID_VERSION, "0002"), 2);
    img.hex("tac_default", img.field(k, JD_LOAD_FIELD_TAC_DEFAULT), 5);
    img.hex("tac_deny", img.field(k, JD_LOAD_FIELD_TAC_DENY), 5);
    img.hex("tac_online", img.field(k, JD_LOAD_FIELD_TAC_ONLINE), 5);
    img.hex("max_percent_biased", img.field(k, JD_LOAD_FIELD_MAX_PERCENT_BIASED), 1);
    img.hex("target_percent_random", img.field(k, JD_LOAD_FIELD_TARGET_PERCENT_RANDOM), 1);
    img.amount("threshold_value_biased", k, JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "");
    img.amount("offline_floor_limit", k, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00");
    // These two have no fixed width, so AID records differ in length: 9F3704 is written as 03 00
    // 9F 37 04.
    for (JD_load_field_t f : {JD_LOAD_FIELD_DEFAULT_TDOL, JD_LOAD_FIELD_DEFAULT_DDOL}) {
        std::vector<unsigned char> dol;
        const char *what = f == JD_LOAD_FIELD_DEFAULT_TDOL ? "default_tdol" : "default_ddol";
        if (!J_hex_decode(img.field(k, f), &dol)) {
            img.fail(what, "is not hexadecimal");
            return;
        }
        // le16 keeps just the low 16 bits, so a longer value would go out with a wrong length.
        if (dol.size() > 0xFFFF) {
            img.fail(what, "does not fit its length field");
            return;
        }
        img.le16(dol.size());
        img.bytes(dol.data(), dol.size());
    }
}

}  // namespace

// The whole image, or empty with the reason in *error.
J_bytes JD_tcpx_init_data(JD_dev_t *dev, std::string *error) {
    // Feeds both the terminal block's text and the loop below, so both have the same RIDs in the
    // same order. Without load data it is empty, and the loop, which reads dev->ld, does not run.
    std::vector<std::string> rids;
    for (const std::string &r : list_of(dev->ld ? JD_load_get_rids(dev->ld) : nullptr))
        if (!r.empty())
            rids.push_back(r);
    // RID and AID records are produced in turn but go out as two blocks, hence a buffer for each.
    Image term{dev->ld, {}, {}}, rid{dev->ld, {}, {}}, aid{dev->ld, {}, {}};
    terminal_block(term, rids);
    for (const std::string &r : rids) {
        rid_record(dev, rid, r);
        for (const std::string &a : list_of(JD_load_get_aids(dev->ld, r.c_str(), 3)))
            aid_record(dev, aid, r, a);
    }
    for (const Image *b : {&term, &rid, &aid}) {
        if (!b->ok()) {
            *error = b->error;
            return {};
        }
        // The length in front is 16 bits. The limit also covers the RID text and CA key lengths
        // inside the blocks, as those count bytes of the same buffer.
        if (b->out.size() > 0xFFFF) {
            *error = "init data block too large";
            return {};
        }
    }
    JD_dev_log(dev, JD_LOG_INFO, "Generated terminal data (%d bytes)", (int)term.out.size());
    JD_dev_log(dev, JD_LOG_INFO, "Generated RID data (%d bytes)", (int)rid.out.size());
    JD_dev_log(dev, JD_LOG_INFO, "Generated AID data (%d bytes)", (int)aid.out.size());
    Image all{dev->ld, {}, {}};
    for (const Image *b : {&term, &rid, &aid}) {
        all.le16(b->out.size());
        all.bytes(b->out.data(), b->out.size());
    }
    const unsigned char trailer[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    all.bytes(trailer, sizeof trailer);
    return all.out;
}
