// EMV load records against hand-computed hex, the loops over keys and AIDs,
// the contact terminal configurations, the CVM check and the load
// identifier read back from the reader.
#include "idtech_fixture.h"

using namespace idtest;

namespace {

// The five-byte RIDs that group the load data. Each is the start of the AIDs set below, so
// A0000000031010 belongs to the first and A0000000041010 to the second.
const char kRid[] = "A000000003";
const char kRid2[] = "A000000004";
// Forty hex digits make the 20 bytes a CA key checksum must have; CaKeyFieldChecks cuts two digits
// off to get a refused length.
const std::string kHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// Load data with terminal settings under the empty AID, two contact AIDs and two CA keys under the
// first RID, and one contactless AID and one CA key under the second. The uneven spread makes the
// loops step both within a RID and on to the next. The expected hex in the record tests is worked
// out from these values, so a change here means working it out again.
struct Load {
    JD_loaddata_t *ld = JD_load_create();
    Load() {
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "3C", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0D0C8", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "6000F0A001", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "A1B2", 0);
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", 0);
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
        JD_load_set_emvfield(ld, "A0000000032010", JD_LOAD_FIELD_AID_VERSION, "008C", 0);
        JD_load_set_emvfield(ld, "A0000000041010", JD_LOAD_FIELD_AID_VERSION, "0002", 1);
        // The single-digit index is written as byte 09, and 496 digits are 248 bytes, or F8 in
        // hex. The next key has a modulus of five digits, which gets a leading zero and becomes
        // the three bytes 0ABCDE.
        JD_load_add_capk(ld, kRid, "9", std::string(496, 'E').c_str(), "03", kHash.c_str());
        JD_load_add_capk(ld, kRid, "92", "ABCDE", "010001", kHash.c_str());
        JD_load_add_capk(ld, kRid2, "F1", "C0FFEE", "03", kHash.c_str());
    }
    ~Load() { JD_load_destroy(ld); }
};

// The params entries that hold the loop position: the RID under the first, the CA key or AID
// within that RID under the second. Both positions count from 0. Write and increment must get the
// same pair, or they would work on different positions.
constexpr uint64_t kRidKey = 1, kInnerKey = 2;

}  // namespace

// A CA key record is the RID, the index, a fixed 0101, the checksum, the exponent widened to four
// bytes, the modulus length and the modulus. The exponent has its high byte first, so 010001
// becomes 00010001, while the length has its low byte first, so 248 bytes become F800.
TEST(LoadRecords, CaKeysAndTheirLoop) {
    Load l;
    Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, l.ld);
    const std::string want[] = {
        std::string(kRid) +
            "09"
            "0101" +
            kHash +
            "00000003"
            "F800" +
            std::string(496, 'E'),
        std::string(kRid) +
            "92"
            "0101" +
            kHash +
            "00010001"
            "0300"
            "0ABCDE",
        std::string(kRid2) +
            "F1"
            "0101" +
            kHash +
            "00000003"
            "0300"
            "C0FFEE",
    };
    // Neither position is set beforehand, so the first write starts at the first key of the first
    // RID.
    for (const std::string &w : want) {
        J_buf_t b;
        ASSERT_EQ(JD_idtech_write_capk(&b, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_WRITTEN)
            << d.error();
        EXPECT_EQ(text(b), w);
        // The result is left unchecked because it differs by round: the first call moves to the
        // next key, the second to the next RID, and the third has nowhere to go.
        JD_idtech_increment_capk(d.dev, kRidKey, kInnerKey);
    }
    EXPECT_EQ(JD_idtech_increment_capk(d.dev, kRidKey, kInnerKey), 0) << "the last key stays put";
    EXPECT_EQ(d.dev->params->get_uint(kRidKey), 1u);
    // Positions 0 and 1 are the two RIDs, so 2 is past the end and the writer reports a missing
    // RID, which a caller can tell from a missing key.
    d.dev->params->remove(kRidKey);
    d.dev->params->insert_uint(kRidKey, 2);
    J_buf_t b;
    EXPECT_EQ(JD_idtech_write_capk(&b, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_NO_RID);
    d.dev->params->remove(kRidKey);
    d.dev->params->insert_uint(kRidKey, 1);
    // Back on the second RID, which holds a single key, inner position 5 finds no item.
    d.dev->params->remove(kInnerKey);
    d.dev->params->insert_uint(kInnerKey, 5);
    EXPECT_EQ(JD_idtech_write_capk(&b, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_NO_ITEM);
    // Both failed lookups used this same buffer, so it also shows that neither left a partial
    // record behind.
    EXPECT_EQ(J_buf_len(&b), 0u);
}

TEST(LoadRecords, CaKeyFieldChecks) {
    struct Row {
        const char *index, *modulus, *exponent;
        std::string hash;
        const char *error;
    };
    // Lengths are counted in bytes after an odd digit count is rounded up: index 123 takes two
    // bytes where one is allowed, 38 checksum digits are 19 bytes instead of 20, and nine exponent
    // digits take five bytes where four fit.
    const Row rows[] = {
        {"123", "AB", "03", kHash, "Invalid CAPK key length: 2 bytes"},
        {"9", "AB", "03", kHash.substr(0, 38), "Invalid CAPK checksum length: 19 bytes"},
        {"9", "AB", "030000000", kHash, "Invalid CAPK exponent length: 5 bytes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error);
        JD_loaddata_t *ld = JD_load_create();
        JD_load_add_capk(ld, kRid, r.index, r.modulus, r.exponent, r.hash.c_str());
        Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
        J_buf_t b;
        EXPECT_EQ(JD_idtech_write_capk(&b, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_ERROR);
        EXPECT_EQ(d.error(), r.error);
        EXPECT_EQ(d.dev->result, JD_RESULT_GENERICFAIL);
        JD_load_destroy(ld);
    }
    // A missing buffer is a caller's mistake and sets INVALIDUSE, unlike the bad load data above,
    // which sets GENERICFAIL.
    Device d;
    EXPECT_EQ(JD_idtech_write_capk(nullptr, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_ERROR);
    EXPECT_EQ(d.dev->result, JD_RESULT_INVALIDUSE);
}

TEST(LoadRecords, TerminalRecord) {
    Load l;
    Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, l.ld);
    bool flags[JD_IDTECH_TERM_FLAGS];
    // The flags have to be filled first, since the terminal writer takes them as an argument; they
    // end up in the DFEE1E item.
    ASSERT_EQ(JD_idtech_get_term_config_contact(d.dev, flags), 1);
    J_kvs_t *info = J_kvs_create(0);
    J_buf_t b;
    ASSERT_EQ(JD_idtech_write_terminal(&b, d.dev, flags, info), 1);
    // The record opens with its item count, low byte first: six fixed items, four from the load
    // data and three defaults make 13, so 0D00. Each item is a tag, a one-byte length and the
    // value. The defaults are 9F1A, 5F2A and 5F36, which Load does not set.
    EXPECT_EQ(text(b),
              "0D00"
              "DFEE1E08B0DC24F0C20E1400"
              "DFEF4B03100000"
              "DFEE150101"
              "DFEE160100"
              "DFEE170107"
              "DFEE180180"
              "9F350122"
              "9F3303E0D0C8"
              "9F40056000F0A001"
              "9F1A020840"
              "5F2A020840"
              "5F360102"
              "9F4E02A1B2");
    EXPECT_STREQ(J_kvs_get(info, "loadid"), "A1B2");

    // Nothing configured: the six fixed items and the three defaults.
    JD_loaddata_t *empty = JD_load_create();
    Device e(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, empty);
    J_buf_t eb;
    // The flags of the first device are reused, because this load data has no LOA id to derive
    // them from. Six and three items give the count 9.
    ASSERT_EQ(JD_idtech_write_terminal(&eb, e.dev, flags, info), 1);
    EXPECT_EQ(text(eb).substr(0, 4), "0900");
    // The info store still held A1B2 from the first record, so the empty string shows that a
    // record without a load id overwrites the old one.
    EXPECT_STREQ(J_kvs_get(info, "loadid"), "");

    // 9F33 holds three bytes and this value has four. The writer refuses it with an error naming
    // the tag and does not cut it short.
    JD_load_set_emvfield(empty, "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8FF", 0);
    Device f(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, empty);
    J_buf_t fb;
    EXPECT_EQ(JD_idtech_write_terminal(&fb, f.dev, flags, info), 0);
    EXPECT_EQ(f.error(), "[Terminal] Invalid value (too long) for tag <9F33>: E0F8C8FF");
    JD_load_destroy(empty);
    J_kvs_destroy(info);
}

TEST(LoadRecords, AidRecordsAndTheirLoop) {
    Load l;
    Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, l.ld);
    J_buf_t b;
    ASSERT_EQ(JD_idtech_write_aid(&b, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_WRITTEN)
        << d.error();
    // The first 0700 is the AID's length of seven bytes, the second the number of items, both low
    // byte first. No version is set for this AID, so 9F09 shows the default 0002. The floor limit
    // 10.00 becomes 1000 minor units, 3E8 in hex.
    EXPECT_EQ(text(b),
              "0700"
              "A0000000031010"
              "0700"
              "9F09020002"
              "DFEE150101"
              "9F1A020840"
              "5F2A020840"
              "5F360102"
              "9F1B04000003E8"
              "DF1305DC4000A800");
    ASSERT_EQ(JD_idtech_increment_aid(d.dev, kRidKey, kInnerKey), 1);
    J_buf_t b2;
    ASSERT_EQ(JD_idtech_write_aid(&b2, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_WRITTEN);
    // The AID length stays 0700 while the item count drops to 6, and the version from the load
    // data replaces the default.
    EXPECT_EQ(text(b2).substr(0, 32),
              "0700"
              "A0000000032010"
              "0600"
              "9F0902008C");
    // The second RID has a contactless AID only.
    ASSERT_EQ(JD_idtech_increment_aid(d.dev, kRidKey, kInnerKey), 1);
    // Moving to another RID starts its inner position at 0 again. The step does not pass over a
    // RID without contact AIDs, so a caller must take NO_ITEM from the writer as a reason to go
    // on, not as a failure.
    EXPECT_EQ(d.dev->params->get_uint(kInnerKey), 0u);
    J_buf_t b3;
    EXPECT_EQ(JD_idtech_write_aid(&b3, d.dev, kRidKey, kInnerKey), JD_IDTECH_LOAD_NO_ITEM);
    EXPECT_EQ(JD_idtech_increment_aid(d.dev, kRidKey, kInnerKey), 0);
}

TEST(LoadRecords, AidAmounts) {
    struct Row {
        const char *floor, *exponent;
        const char *item;  // "" when the record fails
    };
    // The amount is scaled by the currency exponent: 0.5 with exponent 2 is 50, or 32 in hex, and
    // 12.345 with exponent 3 is 12345, or 3039. More decimals than the exponent allows are
    // refused, not rounded. 50000000.00 would be 5000000000, too large for four bytes. The
    // unreadable exponent zz falls back to 2, so 7 becomes 700, or 2BC.
    const Row rows[] = {
        {"10.00", "02", "9F1B04000003E8"},
        {"10", "02", "9F1B04000003E8"},
        {"0.5", "02", "9F1B0400000032"},
        {"12.345", "03", "9F1B0400003039"},
        {"abc", "02", ""},
        {"1.234", "02", ""},
        {"50000000.00", "02", ""},
        {"7", "zz", "9F1B04000002BC"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.floor);
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, r.floor, 0);
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_CURRENCYEXP, r.exponent, 0);
        Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
        J_buf_t b;
        int rc = JD_idtech_write_aid(&b, d.dev, kRidKey, kInnerKey);
        if (*r.item) {
            EXPECT_EQ(rc, JD_IDTECH_LOAD_WRITTEN) << d.error();
            EXPECT_NE(text(b).find(r.item), std::string::npos) << text(b);
        } else {
            EXPECT_EQ(rc, JD_IDTECH_LOAD_ERROR);
            EXPECT_EQ(d.error(), std::string("[AID A0000000031010] Value for tag <9F1B> was not a "
                                             "valid monetary amount: ") +
                                     r.floor);
        }
        JD_load_destroy(ld);
    }
}

TEST(TermConfig, FiveConfigurationsRoundTrip) {
    // Entry i belongs to LOA id i + 1 followed by C, so the third string is the one TerminalRecord
    // expects for 3C.
    const char *want[] = {"F0DC3CF0C29E9400", "D0DC20D0C41E1400", "B0DC24F0C20E1400",
                          "909C20F0C20E1400", "D08C20D0C41E1400"};
    for (int i = 0; i < 5; ++i) {
        JD_loaddata_t *ld = JD_load_create();
        std::string loa = std::to_string(i + 1) + "C";
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, loa.c_str(), 0);
        Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
        bool flags[JD_IDTECH_TERM_FLAGS];
        ASSERT_EQ(JD_idtech_get_term_config_contact(d.dev, flags), 1);
        char *h = JD_idtech_term_config_to_hex(flags);
        EXPECT_STREQ(h, want[i]);
        // The hex string is handed to the caller, who must release it with free; the same holds
        // for the LOA id below.
        free(h);
        char *id = JD_idtech_get_loa_id_hex(d.dev);
        // The id is the character code of the leading digit in hex, so 3C gives 33.
        EXPECT_EQ(id, "3" + std::to_string(i + 1));
        free(id);
        JD_load_destroy(ld);
    }
    for (const char *loa : {"", "9C"}) {
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, loa, 0);
        Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
        bool flags[JD_IDTECH_TERM_FLAGS];
        EXPECT_EQ(JD_idtech_get_term_config_contact(d.dev, flags), 0);
        EXPECT_EQ(JD_idtech_get_loa_id_hex(d.dev), nullptr);
        // Only the empty LOA id leaves an error text. The unknown 9C fails just as surely but
        // silently, so callers must go by the results and not by the text.
        EXPECT_EQ(d.error(),
                  *loa ? "" : "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        JD_load_destroy(ld);
    }
}

TEST(TermConfig, CvmTable) {
    const char *kNeedPin =
        "[Terminal] device requires PIN CVM, please enable Online/Offline PIN "
        "in merchant EMV settings";
    const char *kNoPin =
        "[Terminal] device cannot support PIN CVM, please disable Online/Offline "
        "PIN in merchant EMV settings";
    const char *kNeedSig =
        "[Terminal] device requires signature CVM, please enable Signature in "
        "merchant EMV settings";
    const char *kNoSig =
        "[Terminal] device cannot support signature CVM, please disable "
        "Signature in merchant EMV settings";
    // Byte 2 of the terminal capabilities: F8 every PIN method and signature,
    // D0 every PIN method, 20 signature only, 08 neither, C0 two PIN methods.
    const char *bytes2[] = {"F8", "D0", "20", "08", "C0"};
    struct Row {
        const char *loa;
        const char *expect[5];  // nullptr: passes
    };
    // 1C needs PIN and signature, 3C PIN only, 2C and 5C signature only, 4C neither. C0 fails on
    // both sides: a configuration with PIN wants all the PIN methods, one without PIN accepts
    // none. PIN is checked before signature, so 1C with 08, which lacks both, reports the PIN.
    const Row rows[] = {
        {"1C", {nullptr, kNeedSig, kNeedPin, kNeedPin, kNeedPin}},
        {"2C", {kNoPin, kNoPin, nullptr, kNeedSig, kNoPin}},
        {"3C", {kNoSig, nullptr, kNeedPin, kNeedPin, kNeedPin}},
        {"4C", {kNoPin, kNoPin, kNoSig, nullptr, kNoPin}},
        {"5C", {kNoPin, kNoPin, nullptr, kNeedSig, kNoPin}},
    };
    for (const Row &r : rows) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(r.loa) + " / " + bytes2[i]);
            JD_loaddata_t *ld = JD_load_create();
            JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, r.loa, 0);
            std::string caps = std::string("E0") + bytes2[i] + "C8";
            JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, caps.c_str(), 0);
            Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
            EXPECT_EQ(JD_idtech_validate_cvm_config(d.dev), r.expect[i] ? 0 : 1);
            EXPECT_EQ(d.error(), r.expect[i] ? r.expect[i] : "");
            JD_load_destroy(ld);
        }
    }
    struct Odd {
        const char *loa, *caps, *error;
    };
    // The capabilities must be exactly three bytes of hex: E0F8 is one short and G is no hex
    // digit. With 7C they are well formed, so the configuration itself is what fails.
    for (const Odd &o :
         {Odd{"7C", "E0F8C8", "[Terminal] couldn't validate term caps, unrecognized config type"},
          Odd{"3C", "E0F8", "[Terminal] couldn't validate term caps, formatting error"},
          Odd{"3C", "E0F8CG", "[Terminal] couldn't validate term caps, formatting error"}}) {
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, o.loa, 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, o.caps, 0);
        Device d(JD_DEV_TYPE_IDTECH_AUGUSTA, ld);
        EXPECT_EQ(JD_idtech_validate_cvm_config(d.dev), 0);
        EXPECT_EQ(d.error(), o.error);
        JD_load_destroy(ld);
    }
}

TEST(LoadId, FromTerminalTags) {
    Device d;
    struct Row {
        std::string tags;
        int ok;
        const char *loadid;
        const char *error;
    };
    // The load id is read from 9F4E, the tag the terminal record writes it to. With two such tags
    // the first wins, so A1B2 and not FF. A missing tag is still a success, with a null result.
    // The last row announces three bytes but has two, which is a read error.
    const Row rows[] = {
        {bytes("9F3303E0F8C8"
               "9F4E02A1B2"
               "9F4E01FF"),
         1, "A1B2", ""},
        {bytes("9F3303E0F8C8"), 1, nullptr, ""},
        {bytes("9F3303E0F8"), 0, nullptr, "get loadid failed: couldn't read TLV tag"},
    };
    for (const Row &r : rows) {
        Device d2;
        Parser p(r.tags);
        // A bogus non-null start value proves that the call itself sets the result to null when it
        // has no load id. Without that, the free below would be given an invalid pointer.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(JD_idtech_get_loadid_from_terminal_tags(d2.dev, p, &out), r.ok);
        if (r.loadid) {
            EXPECT_STREQ(out, r.loadid);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(d2.error(), r.error);
        free(out);
    }
    Parser p;
    EXPECT_EQ(JD_idtech_get_loadid_from_terminal_tags(d.dev, p, nullptr), 0);
    EXPECT_EQ(d.dev->result, JD_RESULT_INVALIDUSE);
    EXPECT_EQ(d.error(), "NULL params passed to get_loadid_from_terminal_tags()");
}
