// ICC helpers: brands and fixed AIDs, the terminal-side tag values a driver
// writes into the terminal's contactless configuration, and the "icc" key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_icc.h"
#include "jstdlib/buffer.h"
#include "jstdlib/text.h"

// Defined elsewhere in the test program; the last test here clears it and then searches it for the
// message it expects.
extern std::string g_last_log;

namespace {

// A brand needs its full prefix: the ten characters "A000000003" are enough for 1, while
// "A00000000", one character short, gives 0. Null and empty AIDs also give 0, as does a known
// number under a different first letter.
TEST(IccBrand, PrefixesMatchInOrderWithoutCase) {
    struct Case {
        const char *aid;
        int brand;
    };
    const Case cases[] = {
        {"A0000000031010", 1}, {"a0000000980840", 1}, {"A0000000041010", 2},
        {"A0000000050001", 3}, {"a00000002501", 4},   {"A0000001523010", 5},
        {"A0000003241010", 5}, {"A0000003330101", 6}, {"A0000000651010", 7},
        {"A0000002771010", 8}, {"A0000006200620", 9}, {"A000000003", 1},
        {"A00000000", 0},      {"B0000000031010", 0}, {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JD_icc_brand(c.aid), c.brand) << (c.aid ? c.aid : "(null)");
}

// The brand alone does not decide: under A000000004 the bare RID and 1010 have magnetic stripe
// contactless, while 3060 and 2203 do not.
TEST(IccBrand, MagneticStripeContactlessByBrandAndMaestro) {
    struct Case {
        const char *aid;
        int msd;
    };
    const Case cases[] = {
        {"A0000000031010", 1},
        {"A00000002501", 1},
        {"A0000001523010", 1},
        {"A000000004", 1},
        {"A0000000041010", 1},
        {"A0000000043060", 0},
        {"a0000000042203", 0},
        {"A0000000050001", 0},
        {"A0000000051010", 0},
        {"A0000003330101", 0},
        {"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(JD_icc_has_msd_cless(nullptr, c.aid), c.msd) << c.aid;
    // The first AID passes in lower case; the second is the same AID cut by one character and
    // fails.
    EXPECT_TRUE(JD_icc_disc_is_dpas("a0000001523010"));
    EXPECT_FALSE(JD_icc_disc_is_dpas("A00000015230"));
    // This is A0000000042203 with "01" added, so beginning like that AID is not enough to count as
    // Maestro.
    EXPECT_FALSE(JD_icc_mc_is_maestro("A000000004220301"));

    // The caller owns the list, so the texts are copied into strings before it is destroyed. The
    // comparison below also fixes the order of the AIDs.
    JD_strlist_t *list = JD_icc_all_msd_cless_aids();
    std::vector<std::string> aids;
    for (size_t i = 0; i < JD_strlist_count(list); i++) aids.push_back(JD_strlist_get(list, i));
    JD_strlist_destroy(list);
    EXPECT_EQ(aids, (std::vector<std::string>{"A0000000031010", "A0000000032010", "A0000000033010",
                                              "A0000000980840", "A0000000041010", "A0000003241010",
                                              "A0000001523010", "A0000001524010", "A00000002501"}));
}

// A device object as far as the helpers look at it: its load data and its
// result dictionary.
struct Device {
    JD_dev_t dev{};
    // kvs starts out null. JD_icc_set may create it, and the destructor then frees that one as
    // well as one made by a test.
    Device() { dev.ld = JD_load_create(); }
    ~Device() {
        JD_load_destroy(dev.ld);
        J_kvs_destroy(dev.kvs);
    }
    JD_loaddata_t *ld() { return dev.ld; }
};

// Runs one generator into a fresh buffer and returns the binary tag value as upper-case hex, so
// that zero bytes count in the comparison and show in a failure message.
template <typename Gen>
std::string bytes_of(Gen gen, JD_dev_t *dev, const char *aid) {
    J_buf_t *buf = J_buf_create();
    gen(dev, aid, buf);
    std::string hex = J_hex_encode(J_buf_data(buf), J_buf_len(buf));
    J_buf_destroy(buf);
    return hex;
}

// The empty key stores the termcaps globally, and no AID has data of its own. Discover's 9F66
// differs from Visa's in byte 2 alone: 0xC0 against 0x80, one bit of 0x40 more.
TEST(IccTags, GlobalTermcapsOnly) {
    Device d;
    JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000000031010"), "86804000");
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000001523010"), "86C04000");  // Discover
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6D, &d.dev, "A00000002501"), "40");
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6E, &d.dev, "A00000002501"), "48F00000");
}

// A floor limit of "0.00" still counts as contactless data for the AID. Against the global-only
// test, 9F66 byte 1 gains 0x20 (86 to A6), 9F6D gains 0x80 (40 to C0) and 9F6E byte 1 gains 0x10
// (48 to 58).
TEST(IccTags, ContactlessDataForTheAid) {
    Device d;
    JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    for (const char *aid : {"A0000000031010", "A00000002501"})
        JD_load_set_emvfield(d.ld(), aid, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0.00", 1);
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000000031010"), "A6004000");
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6D, &d.dev, "A00000002501"), "C0");
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6E, &d.dev, "A00000002501"), "58F00000");
}

// With data on both sides, 9F66 byte 1 is the fixed 0x80 plus 0x20 for contactless and 0x10 for
// contact, so B0. In 9F6E the contact side adds 0x80 to the 58 seen with contactless data alone,
// giving D8.
TEST(IccTags, ContactDataAndContactTermcapsFeed9F66) {
    Device d;
    // Contact side: termcaps byte 2 with 0x10 (offline PIN) -> byte 2 gets 0x20.
    JD_load_set_emvfield(d.ld(), "A0000000031010", JD_LOAD_FIELD_TERMCAPS, "E0B0C8", 0);
    JD_load_set_emvfield(d.ld(), "A0000000031010", JD_LOAD_FIELD_TERMCAPS, "E000C8", 1);
    // cl and ct both set; f = 0x00 (no bits), c = 0xB0.
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000000031010"), "B0604000");
    // 9F6E: ct and cl; t = 0x00 -> byte 3 0x40.
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6E, &d.dev, "A0000000031010"), "D8804000");
}

// The AIDs inherit the RID's contactless termcaps, whose byte 2 is 68; F8 is byte 2 of the global
// value, where a contact read ends up. For 1010 the first byte also gets 0x04, making 6C. 2203
// keeps 68 but has 0x80 in byte 3, like 3060, the other AID without magnetic stripe.
TEST(IccTags, Mastercard9F1D) {
    Device d;
    JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    JD_load_set_emvfield(d.ld(), "A000000004", JD_LOAD_FIELD_TERMCAPS, "E068C8", 1);
    JD_load_set_emvfield(d.ld(), "A000000004", JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "10.00", 1);
    EXPECT_EQ(bytes_of(JD_icc_gen_mc_9F1D_bin, &d.dev, "A0000000041010"), "6CF8000000000000");
    EXPECT_EQ(bytes_of(JD_icc_gen_mc_9F1D_bin, &d.dev, "A0000000042203"), "68F8800000000000");
    // Gives 3060 a limit of its own, which hides the RID's 10.00. With zero as the limit its first
    // byte is 64, where 2203 under 10.00 has 68.
    JD_load_set_emvfield(d.ld(), "A0000000043060", JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "0.00", 1);
    EXPECT_EQ(bytes_of(JD_icc_gen_mc_9F1D_bin, &d.dev, "A0000000043060"), "64F8800000000000");

    // Eight bytes make sixteen hex digits, plus one place for the terminator.
    char out[17];
    JD_icc_gen_mc_9F1D(&d.dev, "A0000000041010", out, sizeof out);
    EXPECT_STREQ(out, "6CF8000000000000");
    // A short buffer gets as much as fits: four digits, which are two whole bytes, and the
    // terminator.
    char small[5];
    JD_icc_gen_mc_9F1D(&d.dev, "A0000000041010", small, sizeof small);
    EXPECT_STREQ(small, "6CF8");
}

TEST(IccTags, ShortTermcapsGiveZeroBytesAtTheirOwnBoundaries) {
    Device d;
    // Four characters are enough for 9F66 and 9F6E, not for 9F1D.
    JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_TERMCAPS, "E0F8", 0);
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000000031010"), "86804000");
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6E, &d.dev, "A00000002501"), "48F00000");
    EXPECT_EQ(bytes_of(JD_icc_gen_mc_9F1D_bin, &d.dev, "A0000000041010"), "0400000000000000");
    // Byte 2 of the termcaps is characters three and four, so three characters do not reach it.
    // The result equals that of a device without load data below.
    JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_TERMCAPS, "E0F", 0);
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &d.dev, "A0000000031010"), "80C04000");
    // No load data at all: only the fixed bits.
    JD_dev_t bare{};
    EXPECT_EQ(bytes_of(JD_icc_gen_9F66, &bare, "A0000000031010"), "80C04000");
    EXPECT_EQ(bytes_of(JD_icc_gen_amex_9F6D, &bare, "A00000002501"), "40");
}

// The function returns the letter and writes its character code as hex: F is 0x46. "af" gives R
// although it contains an f, and a missing, empty or unknown industry gives R too.
TEST(IccTags, TransactionCategoryCode) {
    struct Case {
        const char *industry, *letter, *hex;
    };
    const Case cases[] = {{"f", "F", "46"},  {"H", "H", "48"}, {"r", "R", "52"},
                          {"af", "R", "52"}, {"", "R", "52"},  {nullptr, "R", "52"}};
    for (const Case &c : cases) {
        Device d;
        JD_load_set_emvfield(d.ld(), "", JD_LOAD_FIELD_MERCHANT_INDUSTRY, c.industry, 0);
        char out[3] = "";
        EXPECT_STREQ(JD_icc_gen_9F53(&d.dev, out, sizeof out), c.letter);
        EXPECT_STREQ(out, c.hex);
    }
    // One byte cannot hold two digits and a terminator, so the buffer must stay untouched while
    // the letter is still returned.
    char one[1] = {'x'};
    EXPECT_STREQ(JD_icc_gen_9F53(nullptr, one, sizeof one), "R");
    EXPECT_EQ(one[0], 'x');
    EXPECT_STREQ(JD_icc_gen_9F53(nullptr, nullptr, 0), "R");
}

// Without merge the new value replaces the old, and an empty or null one removes the key. With
// merge an empty value changes nothing, and a "yes" on either side, in any case shown, gives way
// to real TLV data. In the last case 9F27 changes from 80 to 40 in its place, 9F36 stays and 8A is
// appended. Merged data comes out in upper case, even when only "yes" was added.
TEST(IccSet, ReplaceRemoveAndMerge) {
    struct Case {
        const char *before;  // NULL: no "icc" yet
        const char *tlv;
        int merge;
        const char *after;  // NULL: no "icc"
    };
    const Case cases[] = {
        {nullptr, "8A025A33", 0, "8A025A33"},
        {"9F270180", "8A025A33", 0, "8A025A33"},
        {"9F270180", "", 0, nullptr},
        {"9F270180", nullptr, 0, nullptr},
        {"9F270180", "yes", 0, "yes"},
        {"9F270180", "", 1, "9F270180"},
        {nullptr, "", 1, nullptr},
        {nullptr, "9F270180", 1, "9F270180"},
        {"yes", "9F270180", 1, "9F270180"},
        {"YES", "9F270180", 1, "9F270180"},
        {"9f270180", "yes", 1, "9F270180"},
        {"9F2701809F36020001", "9F2701408A023030", 1, "9F2701409F360200018A023030"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "(none)") + " <- " +
                     (c.tlv ? c.tlv : "(null)") + (c.merge ? " merged" : ""));
        Device d;
        // Without a previous value the dictionary itself is missing, so JD_icc_set has to create
        // it when there is something to store.
        if (c.before) {
            d.dev.kvs = J_kvs_create(0);
            J_kvs_set(d.dev.kvs, "icc", c.before);
        }
        JD_icc_set(&d.dev, c.tlv, c.merge);
        const char *icc = d.dev.kvs ? J_kvs_get(d.dev.kvs, "icc") : nullptr;
        if (c.after)
            EXPECT_STREQ(icc, c.after);
        else
            EXPECT_EQ(icc, nullptr);
    }
}

TEST(IccSet, UnmergeableDataLeavesIccAsItWasAndIsLogged) {
    Device d;
    d.dev.kvs = J_kvs_create(0);
    J_kvs_set(d.dev.kvs, "icc", "9F270180");
    // Text left by an earlier test could otherwise satisfy the search below.
    g_last_log.clear();
    // A tag without length or value cannot be parsed as TLV.
    JD_icc_set(&d.dev, "9F02", 1);
    EXPECT_STREQ(J_kvs_get(d.dev.kvs, "icc"), "9F270180");
    EXPECT_NE(g_last_log.find("not merged"), std::string::npos);
    // No device: the call must simply return.
    JD_icc_set(nullptr, "9F270180", 1);
}

}  // namespace
