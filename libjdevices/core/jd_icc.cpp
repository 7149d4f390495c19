// Chip and contactless helpers: brands, fixed AIDs, terminal-side tag values
// derived from the load data, and the "icc" result key.
#include "jdevices/jd_icc.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/jd_internal.h"
#include "jstdlib/buffer.h"
#include "jstdlib/text.h"
#include "jtlv/tlv.h"

namespace {

struct BrandPrefix {
    const char *prefix;
    JD_icc_brand_t brand;
};

// In match order; the first prefix that fits wins.
const BrandPrefix brand_prefixes[] = {
    {"A000000003", JD_ICC_BRAND_VISA},       {"A000000098", JD_ICC_BRAND_VISA},
    {"A000000004", JD_ICC_BRAND_MASTERCARD}, {"A000000005", JD_ICC_BRAND_3},
    {"A000000025", JD_ICC_BRAND_AMEX},       {"A000000152", JD_ICC_BRAND_DISCOVER},
    {"A000000324", JD_ICC_BRAND_DISCOVER},   {"A000000333", JD_ICC_BRAND_6},
    {"A000000065", JD_ICC_BRAND_7},          {"A000000277", JD_ICC_BRAND_8},
    {"A000000620", JD_ICC_BRAND_9},
};

const char *const maestro_aids[] = {"A0000000042203", "A0000000043060"};
const char *const dpas_aid = "A0000001523010";
const char *const msd_cless_aids[] = {
    "A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840", "A0000000041010",
    "A0000003241010", "A0000001523010", "A0000001524010", "A00000002501",
};
// US Maestro: a Mastercard AID whose 9F1D says nothing about contactless CVM.
const char *const us_maestro_aid = "A0000000042203";

// The length test comes first, so an AID shorter than the prefix never matches.
bool has_prefix_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && J_str_ieq(s.substr(0, prefix.size()), prefix);
}

const JD_loaddata_t *load_data(const JD_dev_t *dev) {
    return dev ? dev->ld : nullptr;
}

// Answers 0 to 15, or -1 for anything else, so that a bad character can be told from the digit 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The second byte of the terminal capabilities (characters 3 and 4 of the
// six-digit text) as read for the key; 0 when the text is shorter than
// min_len or those characters are not hexadecimal.
unsigned termcaps_byte2(const JD_dev_t *dev, const char *key, int cless, size_t min_len) {
    // min_len has to be at least 4, since it is what guards the reads of caps[2] and caps[3]
    // below. For "E0B8C8" the digits are B and 8, and the answer is 0xB8.
    const char *caps = JD_load_get_emvfield(load_data(dev), key, JD_LOAD_FIELD_TERMCAPS, cless);
    if (!caps || strlen(caps) < min_len)
        return 0;
    int hi = hex_digit(caps[2]), lo = hex_digit(caps[3]);
    if (hi < 0 || lo < 0)
        return 0;
    return unsigned(hi << 4 | lo);
}

// Only the first three bytes are ever filled; the other five stay zero. For A0000000041010 with
// contactless byte 0x68, general byte 0xFF and a no-CVM limit of 100, the bytes start 6C F8 00:
// 0x60 kept from the capabilities, 0x08 for the limit, 0x04 for not being US Maestro.
void gen_9F1D(const JD_dev_t *dev, const char *aid, unsigned char out[8]) {
    memset(out, 0, 8);
    unsigned a = termcaps_byte2(dev, aid, 1, 6) & ~0x08u;
    unsigned g = termcaps_byte2(dev, "", 0, 6);
    int64_t nocvm = 0;
    const char *limit =
        JD_load_get_emvfield(load_data(dev), aid, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, 1);
    // A limit that does not parse counts as zero, the same as a missing one, and leaves bit 0x08
    // off.
    if (limit && !J_decimal_parse(limit, &nocvm))
        nocvm = 0;
    unsigned b1 = a & 0x60;
    if (nocvm != 0)
        b1 |= 0x08;
    // A null AID gets this bit as well. The other Maestro AID, A0000000043060, gets both this bit
    // and the 0x80 in the third byte.
    if (!aid || !J_str_ieq(aid, us_maestro_aid))
        b1 |= 0x04;
    out[0] = (unsigned char)b1;
    out[1] = (unsigned char)(g & 0xF8);
    out[2] = JD_icc_mc_is_maestro(aid) ? 0x80 : 0x00;
}

}  // namespace

JD_icc_brand_t JD_icc_brand(const char *aid) {
    if (!aid)
        return JD_ICC_BRAND_UNKNOWN;
    // The prefixes are ten digits long and the rest of the AID is ignored, so A0000000041010 is
    // found as Mastercard through A000000004.
    for (const BrandPrefix &b : brand_prefixes)
        if (has_prefix_nocase(aid, b.prefix))
            return b.brand;
    return JD_ICC_BRAND_UNKNOWN;
}

// Builds a new list on each call and hands it to the caller; nothing here keeps it.
JD_strlist_t *JD_icc_all_msd_cless_aids(void) {
    JD_strlist_t *list = JD_strlist_create();
    for (const char *aid : msd_cless_aids) JD_strlist_add(list, aid);
    return list;
}

int JD_icc_mc_is_maestro(const char *aid) {
    if (!aid)
        return 0;
    // The whole AID is compared, not a prefix: one with further digits after a listed AID is not
    // Maestro.
    for (const char *m : maestro_aids)
        if (J_str_ieq(aid, m))
            return 1;
    return 0;
}

int JD_icc_disc_is_dpas(const char *aid) {
    return aid && J_str_ieq(aid, dpas_aid);
}

int JD_icc_has_msd_cless(JD_dev_t *, const char *aid) {
    switch (JD_icc_brand(aid)) {
        case JD_ICC_BRAND_VISA:
        case JD_ICC_BRAND_AMEX:
        case JD_ICC_BRAND_DISCOVER:
            return 1;
        case JD_ICC_BRAND_MASTERCARD:
            // aid cannot be null here, since a null one has the unknown brand. A0000000041010
            // answers 1, A0000000043060 answers 0.
            return !(strlen(aid) > 10 && JD_icc_mc_is_maestro(aid));
        default:
            return 0;
    }
}

// Without merge the new text replaces the stored one, and an empty text removes it. With merge the
// new tags are joined to the stored ones, and an empty text changes nothing.
void JD_icc_set(JD_dev_t *dev, const char *tlv, int merge) {
    if (!dev)
        return;
    bool empty = !tlv || !*tlv;
    if (!merge) {
        if (empty) {
            // A missing dictionary has nothing to remove, so none is made just for that.
            if (dev->kvs)
                J_kvs_remove(dev->kvs, "icc");
        } else {
            if (!dev->kvs)
                dev->kvs = J_kvs_create(0);
            J_kvs_set(dev->kvs, "icc", tlv);
        }
        return;
    }
    if (empty)
        return;
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    const char *old = J_kvs_get(dev->kvs, "icc");
    // "yes" is a bare marker without TLV data, so there is nothing to merge into and the new text
    // takes its place.
    if (!old || J_str_ieq(old, "yes")) {
        J_kvs_set(dev->kvs, "icc", tlv);
        return;
    }
    char err[16];
    // A new "yes" must not be parsed as TLV, so the merge gets null in its place and the stored
    // tags are not lost to the marker.
    char *merged = J_tlv_merge_tlv(old, J_str_ieq(tlv, "yes") ? nullptr : tlv, err, sizeof err);
    // A failed merge is only logged; the earlier "icc" value stays as it was.
    if (!merged) {
        JD_dev_log(dev, JD_LOG_WARN, "icc: TLV data not merged: %s", err);
        return;
    }
    J_kvs_set(dev->kvs, "icc", merged);
    J_tlv_free(merged);
}

void JD_icc_gen_mc_9F1D_bin(JD_dev_t *dev, const char *aid, J_buf_t *buf) {
    if (!buf)
        return;
    unsigned char b[8];
    gen_9F1D(dev, aid, b);
    J_buf_append(buf, b, sizeof b);
}

// The full text is 16 hex digits, so out needs 17 bytes with the nul; a smaller one gets a cut but
// terminated text.
void JD_icc_gen_mc_9F1D(JD_dev_t *dev, const char *aid, char *out, size_t outsize) {
    if (!out || outsize == 0)
        return;
    unsigned char b[8];
    gen_9F1D(dev, aid, b);
    snprintf(out, outsize, "%s", J_hex_encode(b, sizeof b).c_str());
}

void JD_icc_gen_amex_9F6D(JD_dev_t *dev, const char *aid, J_buf_t *buf) {
    if (!buf)
        return;
    J_buf_append_byte(buf, JD_load_has_cless(load_data(dev), aid) ? 0xC0 : 0x40);
}

// With contact and contactless both loaded and a capability byte of 0x60, the result is D8 E0 40
// 00. Capabilities that cannot be read count as 0, which leaves the second byte at 0x80 and the
// third at 0x40.
void JD_icc_gen_amex_9F6E(JD_dev_t *dev, const char *aid, J_buf_t *buf) {
    if (!buf)
        return;
    const JD_loaddata_t *ld = load_data(dev);
    bool cl = JD_load_has_cless(ld, aid), ct = JD_load_has_contact(ld, aid);
    unsigned t = termcaps_byte2(dev, aid, 1, 4);
    unsigned char b[4] = {0x48, 0x80, 0x00, 0x00};
    if (ct)
        b[0] |= 0x80;
    if (cl)
        b[0] |= 0x10;
    if (t & 0x40)
        b[1] |= 0x40;
    if (t & 0x20)
        b[1] |= 0x20;
    // t is at most 0xFF, so this tests its top bit.
    if (t >= 0x80)
        b[1] |= 0x10;
    // This bit is inverted: 0x40 is set when the capability bit 0x08 is missing.
    b[2] = (t & 0x08) ? 0x00 : 0x40;
    J_buf_append(buf, b, sizeof b);
}

// f comes from the contactless capabilities and c from the contact ones. A Visa AID with both
// interfaces loaded, f of 0x68 and c of 0x10 gives B6 20 40 00.
void JD_icc_gen_9F66(JD_dev_t *dev, const char *aid, J_buf_t *buf) {
    if (!buf)
        return;
    const JD_loaddata_t *ld = load_data(dev);
    bool cl = JD_load_has_cless(ld, aid), ct = JD_load_has_contact(ld, aid);
    unsigned f = termcaps_byte2(dev, aid, 1, 4);
    unsigned c = termcaps_byte2(dev, aid, 0, 4);
    unsigned char b[4] = {0x80, 0x00, 0x40, 0x00};
    if (cl)
        b[0] |= 0x20;
    if (ct)
        b[0] |= 0x10;
    if (f & 0x40)
        b[0] |= 0x04;
    if (f & 0x20)
        b[0] |= 0x02;
    // In the second byte 0x80 means no contactless entry, and 0x40 that f lacks bit 0x08. Discover
    // gets the 0x40 even when f has that bit.
    if ((f & 0x08) && JD_icc_brand(aid) != JD_ICC_BRAND_DISCOVER)
        b[1] = cl ? 0x00 : 0x80;
    else
        b[1] = cl ? 0x40 : 0xC0;
    if (ct && (c & 0x10))
        b[1] |= 0x20;
    J_buf_append(buf, b, sizeof b);
}

// The answer is a string constant, valid after the call and not to be freed, whether or not out is
// given. Any code other than F or H, or none at all, gives "R".
const char *JD_icc_gen_9F53(JD_dev_t *dev, char *out, size_t outsize) {
    const char *code = JD_load_get_emvfield(load_data(dev), "", JD_LOAD_FIELD_MERCHANT_INDUSTRY, 0);
    const char *letter = "R";
    if (code && J_str_ieq(code, "F"))
        letter = "F";
    else if (code && J_str_ieq(code, "H"))
        letter = "H";
    // out receives the letter's character code in hex, "52" for R, "46" for F and "48" for H,
    // which takes 3 bytes with the nul. With a size of 0 or 1 it is left untouched.
    if (out && outsize > 1)
        snprintf(out, outsize, "%02X", (unsigned)letter[0]);
    return letter;
}
