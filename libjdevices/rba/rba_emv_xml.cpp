// EMV configuration files of the RBA terminal, which a device load makes
// from the load data and uploads: the contact file with the PIN-bypass
// table after it, and the two contactless files.
//
// The contactless files go to the terminal without character escaping (the
// currency texts keep their quotes literally). So that load data from the
// payment server can never add markup there, every load value they carry
// must be plain hexadecimal, amounts plain decimal; any other value refuses
// the file before anything of it is sent.
#include "rba/rba_emv_xml.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "jdevices/jd_icc.h"
#include "jdevices/jd_load.h"
#include "jstdlib/buffer.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"

namespace {

// JD_rba_add_xml_node cuts its text to kMaxText characters and refuses to add more than kMaxPad
// zeros. kMaxPad has to stay below kMaxText: the code takes kMaxText minus the zeros already put
// down as an unsigned length, which must not wrap round.
constexpr size_t kMaxText = 31;
constexpr size_t kMaxPad = 30;
// From this version number on, the last field of a PIN-bypass record repeats the record's allowed
// character; below it that field stays '0'.
constexpr uint32_t kBypassQVersion = 220000;

// Owns a list and destroys it at the end of the scope, so the loops below need no clean-up of
// their own. Copies are deleted because two owners would destroy the same list twice. A null list
// counts as size 0, which is how missing load data turns into loops that do nothing; the index
// operator has no such check and needs an index below size().
struct Strlist {
    JD_strlist_t *l;
    explicit Strlist(JD_strlist_t *p) : l(p) {}
    ~Strlist() { JD_strlist_destroy(l); }
    Strlist(const Strlist &) = delete;
    Strlist &operator=(const Strlist &) = delete;
    size_t size() const { return l ? JD_strlist_count(l) : 0; }
    const char *operator[](size_t i) const { return JD_strlist_get(l, i); }
};

bool empty(const char *s) {
    return !s || !*s;
}

// Null and empty text pass, since the loop then has nothing to look at. Only the characters are
// tested, not whether their number is even.
bool all_hex(const char *s) {
    for (; s && *s; s++)
        if (J_hex_digit(*s) < 0)
            return false;
    return true;
}

// Hundredths of a decimal amount; false for text that is no amount or a
// negative one.
bool hundredths(const char *text, int64_t *out) {
    // Null goes to the parser as empty text. The sign is tested on the parsed number, so *out may
    // have been written even when the result is false.
    return J_decimal_parse(text ? text : "", out) && *out >= 0;
}

std::string hex2(unsigned v) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// Appends without looking for an existing node of the same tag, so repeated calls with "0x1000"
// give that many siblings, in call order. Callers hang children under the returned handle.
pugi::xml_node tag_node(pugi::xml_node parent, const std::string &tag) {
    pugi::xml_node n = parent.append_child("node");
    n.append_attribute("tag") = tag.c_str();
    return n;
}

// Writes the node even when the text is empty, and applies no padding, cutting or checks; values
// that need those rules go through JD_rba_add_xml_node.
void text_node(pugi::xml_node parent, const std::string &tag, const std::string &text) {
    tag_node(parent, tag).text().set(text.c_str());
}

std::string numbered(unsigned n) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", n);
    return buf;
}

// One generation: the device, the side its values are read on, and
// whether a value was refused.
struct Gen {
    JD_dev_t *dev;
    // 0 for the contact file, 1 for the contactless ones. It tells the load-data lookup which side
    // to read and also switches the value checks on.
    int cless;
    // Once set it stays set: the generators carry on building the document, and
    // JD_rba_emv_cless_xml looks at the mark once at the end.
    bool bad = false;

    // A load value for the file, checked when the file is written unescaped.
    const char *value(const char *key, JD_load_field_t field, bool amount) {
        const char *v = dev->ld ? JD_load_get_emvfield(dev->ld, key, field, cless) : nullptr;
        // Missing values pass because the defaults come from the code itself. A refused value is
        // still returned; only the mark tells. The amount argument has to match the field: "12.50"
        // passes as an amount but fails as hexadecimal because of its point.
        if (cless && !empty(v)) {
            int64_t h = 0;
            if (amount ? !hundredths(v, &h) : !all_hex(v))
                bad = true;
        }
        return v;
    }
    void field(pugi::xml_node parent, const char *key, JD_load_field_t field, const char *dflt,
               size_t width, const char *tag, bool amount = false) {
        JD_rba_add_xml_node(parent, value(key, field, amount), dflt, width, tag, amount);
    }
    // Stored texts written as they are (CA public keys).
    void raw(pugi::xml_node parent, const char *tag, const char *text) {
        if (cless && !all_hex(text))
            bad = true;
        // The text goes in at full length, since JD_rba_add_xml_node would cut it at 31 characters
        // and a key modulus is longer. A null text gives an empty node.
        text_node(parent, tag, text ? text : "");
    }
};

std::string document_text(pugi::xml_document &doc, bool escape) {
    std::ostringstream os;
    // The library's own declaration is switched off because the line put in front below takes its
    // place and carries the standalone attribute.
    unsigned flags = pugi::format_indent | pugi::format_no_declaration;
    if (!escape)
        flags |= pugi::format_no_escapes;
    doc.save(os, "  ", flags);
    return "<?xml version=\"1.0\" standalone=\"yes\"?>\n" + os.str();
}

// Returns the "0x0" node inside the root, not the root itself: the sections of both kinds of file
// hang under that inner node.
pugi::xml_node tlvtree(pugi::xml_document &doc) {
    pugi::xml_node root = doc.append_child("tlvtree");
    root.append_attribute("ver") = "1.0";
    return tag_node(root, "0x0");
}

// --- contact file ---------------------------------------------------------------------

struct FieldRow {
    const char *tag;
    JD_load_field_t field;
    // Null means there is no fallback: the node is left out when the load data has no value.
    const char *dflt;
    // Length the text is brought to, by zeros in front or by keeping only the last characters; 0
    // leaves the length alone up to the general limit of 31.
    size_t width;
    // True for decimal amounts, which are turned into hundredths before the width applies: "25.00"
    // at width 8 becomes "00002500".
    bool amount;
};

// Walked once per AID, in this order. The biased threshold row is not copied like the others:
// contact_aid converts its value with format_rs_threshold first.
const FieldRow kContactAid[] = {
    {"0x9F33", JD_LOAD_FIELD_TERMCAPS, nullptr, 6, false},
    {"0x9F1A", JD_LOAD_FIELD_COUNTRYCODE, "0840", 4, false},
    {"0x5F2A", JD_LOAD_FIELD_CURRENCYCODE, "0840", 4, false},
    {"0x5F36", JD_LOAD_FIELD_CURRENCYEXP, "02", 2, false},
    {"0x9F812B", JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "00000000", 8, false},
    {"0x9F8124", JD_LOAD_FIELD_DEFAULT_DDOL, nullptr, 0, false},
    {"0x9F8125", JD_LOAD_FIELD_DEFAULT_TDOL, nullptr, 0, false},
    {"0x9F8126", JD_LOAD_FIELD_MAX_PERCENT_BIASED, nullptr, 2, false},
    {"0x9F8127", JD_LOAD_FIELD_TARGET_PERCENT_RANDOM, nullptr, 2, false},
    {"0x9F8128", JD_LOAD_FIELD_TAC_DEFAULT, nullptr, 10, false},
    {"0x9F8129", JD_LOAD_FIELD_TAC_DENY, nullptr, 10, false},
    {"0x9F812A", JD_LOAD_FIELD_TAC_ONLINE, nullptr, 10, false},
    {"0x9F09", JD_LOAD_FIELD_AID_VERSION, nullptr, 4, false},
    {"0x9F1B", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 8, true},
};

// Written once, for the terminal node. The loop that writes these rows does not pass the amount
// column on, so it has to be false here; the same holds for kClessIsc.
const FieldRow kContactTerm[] = {
    {"0x9F35", JD_LOAD_FIELD_TERMTYPE, "22", 2, false},
    {"0x9F33", JD_LOAD_FIELD_TERMCAPS, nullptr, 6, false},
    {"0x9F1A", JD_LOAD_FIELD_COUNTRYCODE, "0840", 4, false},
    {"0x5F2A", JD_LOAD_FIELD_CURRENCYCODE, "0840", 4, false},
    {"0x9F40", JD_LOAD_FIELD_ADDLTERMCAPS, nullptr, 10, false},
};

struct StaticRow {
    const char *tag;
    const char *text;
};

// Put after the kContactTerm rows without any load value or width rule, so each text stands here
// in its final form.
const StaticRow kContactTermStatic[] = {
    {"0x9F8142", "01"}, {"0x9F8195", "00"}, {"0x9F844B", "01"}, {"0x9F8440", "01"},
    {"0x9F8441", "01"}, {"0x9F8442", "00"}, {"0x9F840A", "01"}, {"0x9F844D", "01"},
    {"0x9F8443", "01"}, {"0x9F8444", "00"}, {"0x9F844C", "00"}, {"0x9F840E", "00"},
    {"0x9F840F", "00"}, {"0x9F840B", "00"}, {"0x9F8445", "01"}, {"0x9F8446", "00"},
    {"0x9F8447", "00"}, {"0x9F8448", "01"}, {"0x9F844E", "01"}, {"0x9F39", "00"},
    {"0x9F8449", "00"}, {"0x9F844A", "01"}, {"0x9F8452", "01"}, {"0x9F8453", "01"},
    {"0x9F8454", "01"}, {"0x9F8455", "01"}, {"0x9F8456", "01"}, {"0x9F841E", "01"},
    {"0x9F845A", "00"}, {"0x9F845B", "00"}, {"0x9F8458", "01"}, {"0x9F8459", "01"},
    {"0x9F845C", "01"}, {"0x9F845D", "00"}, {"0x9F845E", "00"}, {"0x9F8431", "656E66726573"},
    {"0x9F8460", "01"},
};

// The threshold as hundredths in eight hexadecimal digits.
std::string format_rs_threshold(const char *value) {
    // Missing text counts as 0 and gives "00000000". Text that is no amount, or a negative one,
    // gives an empty string, and the node then falls back to the row's default. "25.00" is 2500
    // hundredths and gives "000009C4".
    int64_t h = 0;
    if (!hundredths(empty(value) ? "0" : value, &h))
        return "";
    char buf[24];
    snprintf(buf, sizeof buf, "%08llX", (unsigned long long)h);
    return buf;
}

void contact_aid(Gen &g, pugi::xml_node app, const char *aid) {
    const char *descr = g.value(aid, JD_LOAD_FIELD_DESCRIPTION, false);
    std::string d = empty(descr) ? "UNKNOWN" : descr;
    // A description is free text, so the hexadecimal of its bytes is written: the seven letters of
    // "UNKNOWN" make 14 digits.
    text_node(app, "0x9FFF00", J_hex_encode((const unsigned char *)d.data(), d.size()));
    // The AID gets its length in bytes in front: A0000000031010 has 14 digits, so the text is
    // "07A0000000031010". The contactless files carry the AID without that byte.
    text_node(app, "0x9F06", hex2((unsigned)(strlen(aid) / 2)) + aid);
    for (const FieldRow &r : kContactAid) {
        const char *v = g.value(aid, r.field, r.amount);
        // Declared outside the if because v points into it until the node has been added.
        std::string threshold;
        if (r.field == JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED) {
            threshold = format_rs_threshold(v);
            v = threshold.c_str();
        }
        JD_rba_add_xml_node(app, v, r.dflt, r.width, r.tag, r.amount);
    }
    // Unlike the table rows that drop out without a value, this node is written for each AID, with
    // "00" when partial matching is off.
    bool partial = J_ini_truth(g.value(aid, JD_LOAD_FIELD_PARTIAL_MATCHING, false), false);
    text_node(app, "0x9F841D", partial ? "01" : "00");
}

// The CA public keys, one numbered (contact) or 0x1000 (contactless) node each.
void capks(Gen &g, pugi::xml_node parent, bool cless) {
    const JD_loaddata_t *ld = g.dev->ld;
    // Null load data gives an empty RID list, so the key lookups inside the loops run only with
    // load data present.
    Strlist rids(ld ? JD_load_capks_rids(ld) : nullptr);
    // Contact keys are numbered through over all RIDs: two keys of one RID and one of the next
    // give 0x1101, 0x1102 and 0x1103. The counter is not used for the contactless files, where the
    // key nodes share one tag.
    unsigned n = 0x1101;
    for (size_t i = 0; i < rids.size(); i++) {
        Strlist idx(JD_loaddata_capk_key_indexes(ld, rids[i]));
        for (size_t k = 0; k < idx.size(); k++) {
            pugi::xml_node key = tag_node(parent, cless ? "0x1000" : numbered(n++));
            // Under a key this tag holds the RID alone, not a full AID, and has no length byte in
            // front.
            g.raw(key, "0x9F06", rids[i]);
            g.raw(key, "0x9F22", idx[k]);
            g.raw(key, cless ? "0x9F918704" : "0x9F8123",
                  JD_load_capk_modulus(ld, rids[i], idx[k]));
            g.raw(key, cless ? "0x9F918703" : "0x9F8122",
                  JD_load_capk_exponent(ld, rids[i], idx[k]));
            g.raw(key, cless ? "0x9F918702" : "0x9F8121",
                  JD_load_capk_checksum(ld, rids[i], idx[k]));
        }
    }
}

// --- contactless applications -----------------------------------------------------------

std::string icc_hex(JD_dev_t *dev, const char *aid,
                    void (*gen)(JD_dev_t *, const char *, J_buf_t *)) {
    // The buffer lives only for this call: the generator fills it, and the bytes are copied out as
    // hexadecimal before it is destroyed. As the result can hold nothing but hexadecimal digits,
    // it needs no check by Gen.
    J_buf_t *b = J_buf_create();
    gen(dev, aid, b);
    std::string hex = J_hex_encode(J_buf_data(b), J_buf_len(b));
    J_buf_destroy(b);
    return hex;
}

// Amounts become 12 digits of hundredths: the default "9999.99" is written as 000000999999 and
// "50.00" as 000000005000. gen_aid_data_amex and gen_aid_data_mc write their own limits instead of
// calling this.
void cless_limits(Gen &g, pugi::xml_node app, const char *aid) {
    g.field(app, aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 12, "0x9F92810D", true);
    g.field(app, aid, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 12, "0x9F92810F", true);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "50.00", 12, "0x9F92810E", true);
}

// Starts an application node with the three entries common to the generators, which then add their
// own nodes to the one returned.
pugi::xml_node cless_head(pugi::xml_node apps, const char *aid, const char *kernel,
                          const char *options) {
    pugi::xml_node app = tag_node(apps, "0x1000");
    text_node(app, "0x9F06", aid);
    text_node(app, "0x9F928101", kernel);
    text_node(app, "0x9F928100", options);
    return app;
}

void gen_aid_data_visa(Gen &g, pugi::xml_node apps, const char *aid) {
    pugi::xml_node app = cless_head(apps, aid, "0003", "05010000");
    cless_limits(g, app, aid);
    text_node(app, "0x9F66", icc_hex(g.dev, aid, JD_icc_gen_9F66));
    // Width 0 lets a load value go in with the length it has; the ten-digit defaults stand in when
    // there is none.
    g.field(app, aid, JD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", 0, "0x9F918709");
    g.field(app, aid, JD_LOAD_FIELD_TAC_DENY, "0000000000", 0, "0x9F91870A");
    g.field(app, aid, JD_LOAD_FIELD_TAC_ONLINE, "FC500C8800", 0, "0x9F91870B");
    text_node(app, "0x9F91841D", "656E66726573");
    text_node(app, "0x9FA15D", "56495341");
    text_node(app, "0x9F91831E", "01");
}

void gen_aid_data_disc(Gen &g, pugi::xml_node apps, const char *aid) {
    pugi::xml_node app = cless_head(apps, aid, "0102", "05030000");
    cless_limits(g, app, aid);
    text_node(app, "0x9FA15D", "444953");
    g.field(app, aid, JD_LOAD_FIELD_COUNTRYCODE, "0840", 4, "0x9F1A");
    text_node(app, "0x9F66", icc_hex(g.dev, aid, JD_icc_gen_9F66));
    g.field(app, aid, JD_LOAD_FIELD_TERMCAPS, "E02888", 0, "0x9F33");
}

void gen_aid_data_disc_dpas(Gen &g, pugi::xml_node apps, const char *aid) {
    pugi::xml_node app = cless_head(apps, aid, "0006", "05010000");
    cless_limits(g, app, aid);
    text_node(app, "0x9F66", icc_hex(g.dev, aid, JD_icc_gen_9F66));
    text_node(app, "0x9F09", "0001");
    g.field(app, aid, JD_LOAD_FIELD_TERMCAPS, "E02888", 0, "0x9F33");
}

void gen_aid_data_amex(Gen &g, pugi::xml_node apps, const char *aid) {
    // False without load data. It picks between the two fixed texts of 0x9F6D and of 0x9F6E
    // further down.
    bool cl = g.dev->ld && JD_load_has_cless(g.dev->ld, aid);
    pugi::xml_node app = cless_head(apps, aid, "0004", "05030000");
    // The terminal takes the limit as "above": one hundredth over the card's.
    int64_t limit = 0;
    const char *f6 = g.value(aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, true);
    // The parse result is not looked at because g.value has already marked the file bad for the
    // same text.
    if (!empty(f6))
        hundredths(f6, &limit);
    // The sum is turned back into decimal text because the next call parses amounts itself:
    // "200.00" is 20000, plus one 20001, formatted "200.01" and written as 000000020001.
    std::string over = J_decimal_format(limit + 1);
    JD_rba_add_xml_node(app, over.c_str(), "10000.00", 12, "0x9F92810D", 1);
    g.field(app, aid, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 12, "0x9F92810F", true);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "50.00", 12, "0x9F92810E", true);
    int64_t floor = 0;
    const char *f5 = g.value(aid, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, true);
    if (!empty(f5))
        hundredths(f5, &floor);
    char floor_hex[24];
    // The offline limit goes out a second time, now in hexadecimal: "25.00" gives 000009C4 here
    // and 000000002500 in 0x9F92810F.
    snprintf(floor_hex, sizeof floor_hex, "%08llX", (unsigned long long)floor);
    text_node(app, "0x9F1B", floor_hex);
    text_node(app, "0x9F918200", "003C");
    text_node(app, "0x9F91820A", "0001");
    g.field(app, aid, JD_LOAD_FIELD_TAC_DEFAULT, "DC50840000", 0, "0x9F918709");
    g.field(app, aid, JD_LOAD_FIELD_TAC_DENY, "0000000000", 0, "0x9F91870A");
    g.field(app, aid, JD_LOAD_FIELD_TAC_ONLINE, "C400000000", 0, "0x9F91870B");
    g.field(app, aid, JD_LOAD_FIELD_DEFAULT_TDOL, "9F0802", 0, "0x9F918706");
    text_node(app, "0x9F91841D", "656E66726573");
    g.field(app, aid, JD_LOAD_FIELD_TERMCAPS, "E02888", 0, "0x9F33");
    text_node(app, "0x9F6D", cl ? "C0" : "40");
    text_node(app, "0x9F91820F", "00002710");
    text_node(app, "0x9F6E", cl ? "D8B00000" : "C8B00000");
}

// Decides the text of 0x9F918522. Two of the three AIDs that gen_aid_data_mc serves match, by
// exact comparison.
bool is_maestro(const char *aid) {
    return !strcmp(aid, "A0000000042203") || !strcmp(aid, "A0000000043060");
}

void gen_aid_data_mc(Gen &g, pugi::xml_node apps, const char *aid) {
    JD_dev_t *dev = g.dev;
    bool cl = dev->ld && JD_load_has_cless(dev->ld, aid);
    // JD_rba_emv_cless_xml stores this choice before it runs the generators. It changes three
    // nodes below: 0x9F918524, 0x9F918525 and 0x9F918526.
    bool pr = dev->params->get_bool(JD_RBA_KEY_CLESS_PAN_FILE);
    const char *caps = g.value(aid, JD_LOAD_FIELD_TERMCAPS, false);
    unsigned b1 = 0, b2 = 0, b3 = 0;
    std::string t1, t2;
    std::vector<unsigned char> bytes;
    // The length is tested before the view of six characters is made, which would otherwise reach
    // past a shorter text. If the value is missing, short or cannot be decoded, the bytes stay 0
    // and t1 and t2 stay empty.
    if (caps && strlen(caps) >= 6 && J_hex_decode(std::string_view(caps, 6), &bytes)) {
        b1 = bytes[0];
        b2 = bytes[1];
        b3 = bytes[2];
        // t1 is the value with bit 0x08 of the second byte cleared; t2 keeps only that bit of the
        // second byte. "E028C8" gives E020C8 and E008C8.
        t1 = hex2(b1) + hex2(b2 & 0xF7) + hex2(b3);
        t2 = hex2(b1) + hex2(b2 & 0x08) + hex2(b3);
    }
    pugi::xml_node app = cless_head(apps, aid, "0002", "05010000");
    g.field(app, aid, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 12, "0x9F92810F", true);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "0.00", 12, "0x9F92810E", true);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_DEFAULT_UDOL, "9F6A04", 0, "0x9F918502");
    g.field(app, aid, JD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", 0, "0x9F918709");
    g.field(app, aid, JD_LOAD_FIELD_TAC_DENY, "0000000000", 0, "0x9F91870A");
    g.field(app, aid, JD_LOAD_FIELD_TAC_ONLINE, "FC500C8800", 0, "0x9F91870B");
    g.field(app, aid, JD_LOAD_FIELD_DEFAULT_TDOL, "9F0802", 0, "0x9F918706");
    text_node(app, "0x9F91841D", "656E66726573");
    text_node(app, "0x9FA15D", "4D43");
    // With empty text and no default these two nodes are left out, while the nodes further down
    // that use the single bytes are still written.
    JD_rba_add_xml_node(app, t1.c_str(), nullptr, 0, "0x9F918504", 0);
    JD_rba_add_xml_node(app, t2.c_str(), nullptr, 0, "0x9F918505", 0);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 12, "0x9F92810D", true);
    text_node(app, "0x9F918503", "01");
    g.field(app, aid, JD_LOAD_FIELD_CTLS_MSR_AID_VERSION, "010602010206", 0, "0x9F91850D");
    text_node(app, "0x9F918511", "010502000205");
    text_node(app, "0x9F91851B", cl ? "00" : "01");
    text_node(app, "0x9F918523", hex2(b1));
    text_node(app, "0x9F918524", pr ? "00" : hex2(b3));
    text_node(app, "0x9F918525", pr ? "00" : hex2(b2 & 0xF7));
    text_node(app, "0x9F918526", pr ? "08" : hex2(b2 & 0x08));
    text_node(app, "0x9F918527", "10");
    text_node(app, "0x9F918528", "00");
    g.field(app, aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 12, "0x9F91851C", true);
    g.field(app, aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 12, "0x9F91851D", true);
    text_node(app, "0x9F918522", is_maestro(aid) ? "A0" : "20");
    text_node(app, "0x9F6D", "0001");
    text_node(app, "0x9F09", "0002");
    text_node(app, "0x9F918565", "012C");
    text_node(app, "0x9F918561", "00");
    text_node(app, "0x9F91852B", "000013");
    text_node(app, "0x9F918568", "0D");
    text_node(app, "0x9F91854C", "2EE0");
    text_node(app, "0x9F1D", icc_hex(dev, aid, JD_icc_gen_mc_9F1D_bin));
    // Starts as an empty string, so the node below has defined text even if nothing is filled in.
    char tcc[8] = "";
    JD_icc_gen_9F53(dev, tcc, sizeof tcc);
    text_node(app, "0x9F53", tcc);
}

struct ClessAid {
    const char *aid;
    void (*gen)(Gen &, pugi::xml_node, const char *);
};

// The order here is the order of the application nodes. An AID that the load data lists but this
// table lacks gets no node, because only these rows are walked.
const ClessAid kClessAids[] = {
    {"A0000000031010", gen_aid_data_visa},      {"A0000000032010", gen_aid_data_visa},
    {"A0000000033010", gen_aid_data_visa},      {"A0000000980840", gen_aid_data_visa},
    {"A0000000041010", gen_aid_data_mc},        {"A0000000043060", gen_aid_data_mc},
    {"A0000000042203", gen_aid_data_mc},        {"A0000003241010", gen_aid_data_disc},
    {"A0000001523010", gen_aid_data_disc_dpas}, {"A0000001524010", gen_aid_data_disc},
    {"A00000002501", gen_aid_data_amex},
};

// Written only when the load data lists them as contactless AIDs.
const char *const kListedOnly[] = {"A0000000042203", "A0000000043060", "A0000000033010",
                                   "A0000000980840", "A0000001524010"};

// A contactless listing in the load data is enough for any AID. Without one the AIDs of
// kListedOnly drop out and the others stay: with no load data at all, 6 of the 11 rows of
// kClessAids are written.
bool cless_aid_taken(JD_dev_t *dev, const char *aid) {
    if (dev->ld && JD_load_has_raid(dev->ld, aid, JD_LOAD_CLESS))
        return true;
    for (const char *listed : kListedOnly)
        if (!strcmp(aid, listed))
            return false;
    return true;
}

const FieldRow kClessIsc[] = {
    {"0x9F1A", JD_LOAD_FIELD_COUNTRYCODE, "0840", 4, false},
    {"0x5F2A", JD_LOAD_FIELD_CURRENCYCODE, "0840", 4, false},
    {"0x5F36", JD_LOAD_FIELD_CURRENCYEXP, "02", 2, false},
    {"0x9F40", JD_LOAD_FIELD_ADDLTERMCAPS, nullptr, 0, false},
    {"0x9F35", JD_LOAD_FIELD_TERMTYPE, "22", 0, false},
};

// The position counts as well as the text: the loop that writes these adds two nodes to the entry
// at index 2, "0003".
const char *const kKernels[] = {"0001", "0002", "0003", "0004", "0101", "0102"};
const char *const kCurrencies[] = {"EUR9782,.1", "MYR4582,.1", "CAD1242,.1", "USD8402,.1"};

// --- PIN bypass ---------------------------------------------------------------------------

struct BypassRow {
    // Goes into the record and also decides the separator, which is put before each record with an
    // index above 1. So the first row has to be 1 and the others higher.
    unsigned index;
    const char *aid;
    const char *scheme;
    int flag1, flag2;
};

const BypassRow kAiddataParams[] = {
    {1, "A0000000031010", "02", 0, 0},  {2, "A0000000041010", "01", 0, 0},
    {3, "A0000002771010", "03", 0, 1},  {4, "A0000000032010", "02", 0, 0},
    {5, "A00000002501", "04", 0, 0},    {6, "A0000001523010", "05", 0, 0},
    {7, "A0000000980840", "02", 1, 0},  {8, "A0000000042203", "01", 1, 0},
    {9, "A0000001524010", "05", 1, 0},  {10, "A0000006200620", "06", 1, 0},
    {11, "A0000003330101", "07", 0, 0}, {12, "A0000000651010", "08", 0, 0},
};

}  // namespace

int JD_rba_add_xml_node(pugi::xml_node parent, const char *value, const char *dflt, size_t width,
                        const char *tag, int amount) {
    std::string text = value ? value : "";
    if (amount) {
        // An amount takes the value, then the default, then "0.00", so missing text still gives a
        // node. Text that does not parse, or a negative amount, gives no node; it does not fall
        // back to the default.
        const char *src = !empty(value) ? value : !empty(dflt) ? dflt : "0.00";
        int64_t h = 0;
        if (!hundredths(src, &h))
            return 0;
        text = std::to_string(h);
        dflt = nullptr;
    }
    if (text.empty())
        text = dflt ? dflt : "";
    if (text.empty())
        return 0;
    std::string out;
    // Zeros go in front: "2" at width 2 becomes "02". A gap of more than 30 zeros gives no node.
    if (width && text.size() < width) {
        if (width - text.size() > kMaxPad)
            return 0;
        out.assign(width - text.size(), '0');
    }
    // The first 31 characters are kept, counting the zeros, and then the last width characters of
    // those. "00840" at width 4 ends as "0840".
    out += text.substr(0, kMaxText - out.size());
    if (width && out.size() > width)
        out = out.substr(out.size() - width);
    text_node(parent, tag, out);
    return 1;
}

int JD_rba_add_xml_node_field(JD_dev_t *dev, pugi::xml_node parent, JD_load_field_t field,
                              const char *key, const char *dflt, size_t width, const char *tag,
                              int amount, int cless) {
    // A null device, or one without load data, is allowed here: the value is then null and the
    // default decides.
    const char *v = dev && dev->ld ? JD_load_get_emvfield(dev->ld, key, field, cless) : nullptr;
    return JD_rba_add_xml_node(parent, v, dflt, width, tag, amount);
}

std::string JD_rba_emv_contact_xml(JD_dev_t *dev) {
    // The side is 0, so Gen refuses nothing here; this file is written with escaping instead.
    Gen g{dev, 0};
    pugi::xml_document doc;
    pugi::xml_node top = tlvtree(doc);
    pugi::xml_node apps = tag_node(top, "0x1000");
    Strlist rids(dev->ld ? JD_load_get_rids(dev->ld) : nullptr);
    // Applications are numbered from 0x1001 across all RIDs, not afresh for each one. The "0x1000"
    // node around them is there even when none follows.
    unsigned n = 0x1001;
    for (size_t i = 0; i < rids.size(); i++) {
        Strlist aids(JD_load_get_aids(dev->ld, rids[i], JD_LOAD_CONTACT));
        for (size_t k = 0; k < aids.size(); k++)
            contact_aid(g, tag_node(apps, numbered(n++)), aids[k]);
    }
    capks(g, tag_node(top, "0x1100"), false);
    pugi::xml_node term = tag_node(tag_node(top, "0x1300"), "0x1301");
    text_node(term, "0x9F8450", "44454641554C54");
    for (const FieldRow &r : kContactTerm) g.field(term, "", r.field, r.dflt, r.width, r.tag);
    for (const StaticRow &r : kContactTermStatic) text_node(term, r.tag, r.text);
    return document_text(doc, true);
}

bool JD_rba_emv_cless_xml(JD_dev_t *dev, bool pan_retrieval, std::string *out) {
    out->clear();
    // Removed first so that the choice of an earlier call cannot stay beside the new one. It must
    // be set before the generators run, as gen_aid_data_mc reads it, and this function leaves it
    // in params when it returns.
    dev->params->remove(JD_RBA_KEY_CLESS_PAN_FILE);
    dev->params->insert_bool(JD_RBA_KEY_CLESS_PAN_FILE, pan_retrieval);
    Gen g{dev, 1};
    pugi::xml_document doc;
    pugi::xml_node top = tlvtree(doc);
    text_node(top, "0x9F918801", "44656661756C7420506172616D6574657273");
    pugi::xml_node apps = tag_node(top, "0xBF918800");
    for (const ClessAid &a : kClessAids)
        if (cless_aid_taken(dev, a.aid))
            a.gen(g, apps, a.aid);
    capks(g, tag_node(top, "0xBF918801"), true);
    tag_node(top, "0xBF918802");
    pugi::xml_node isc = tag_node(tag_node(top, "0xBF918803"), "0x1000");
    text_node(isc, "0x9F928210", "03000000");
    text_node(isc, "0x9F928212", "00001770");
    text_node(isc, "0x9F928214", "01");
    text_node(isc, "0x9F918804", "03A980");
    for (const FieldRow &r : kClessIsc) g.field(isc, "", r.field, r.dflt, r.width, r.tag);
    text_node(isc, "0x9F01", "012345678901");
    text_node(isc, "0x9F15", "0000");
    text_node(isc, "0x9F16", "313132323333343435353636373738");
    text_node(isc, "0x9F1C", "3132333435363738");
    pugi::xml_node kernels = tag_node(top, "0xBF918804");
    for (size_t i = 0; i < sizeof kKernels / sizeof kKernels[0]; i++) {
        pugi::xml_node k = tag_node(kernels, "0x1000");
        text_node(k, "0x9F928101", kKernels[i]);
        if (i == 2) {
            text_node(k, "0x9F918307", "0001");
            g.field(k, "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0, "0x9F33");
        }
    }
    for (const char *c : kCurrencies) {
        pugi::xml_node cur = tag_node(kernels, "0x9F918802");
        cur.append_attribute("format") = "ascii";
        cur.text().set((std::string("\"") + c + "\"").c_str());
    }
    // Tested only after the whole document is built, because the key, terminal and kernel nodes
    // carry load values too, not just the applications.
    if (g.bad)
        return false;
    *out = document_text(doc, false);
    return true;
}

std::string JD_rba_pin_bypass_message(JD_dev_t *dev) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    // Without a private record the version is unknown and counts as below the limit.
    bool q_follows = rd && rd->version >= kBypassQVersion;
    std::string msg = "60.";
    for (const BypassRow &r : kAiddataParams) {
        const char *allowed =
            dev->ld ? JD_load_get_emvfield(dev->ld, r.aid, JD_LOAD_FIELD_PINBYPASS_ALLOWED, 0)
                    : nullptr;
        char p = J_ini_truth(allowed, false) ? '2' : '0';
        // The AID is filled up with blanks to 17 characters, so the fields behind it start at the
        // same place for 12-digit and 14-digit AIDs. Row 3, not allowed, gives A0000002771010,
        // three blanks and "55 0 03 0 1 0 0"; allowed on version 220000, the part behind the
        // blanks is "55 2 03 0 1 0 2".
        std::string value = r.aid;
        if (value.size() < 17)
            value.append(17 - value.size(), ' ');
        value += std::string("55 ") + p + " " + r.scheme + " " + (r.flag1 ? "1" : "0") + " " +
                 (r.flag2 ? "1" : "0") + " 0 " + (q_follows ? p : '0');
        if (r.index > 1)
            msg += rba::fs();
        msg += "21" + rba::gs() + std::to_string(r.index) + rba::gs() + value;
    }
    return msg;
}

bool JD_rba_emv_has_rids(JD_dev_t *dev) {
    // The same RID list that JD_rba_emv_contact_xml walks; without load data it counts as empty.
    Strlist rids(dev->ld ? JD_load_get_rids(dev->ld) : nullptr);
    return rids.size() > 0;
}
