// Load data: key forms, the read fall-back the drivers depend on when they
// build a terminal's configuration, presence tests, CA public keys, merge and
// duplicate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jdevices/jd_load.h"

namespace {

// Lets a unique_ptr free the load data, also when an ASSERT leaves the test early.
struct LdDeleter {
    void operator()(JD_loaddata_t *ld) const { JD_load_destroy(ld); }
};
using Ld = std::unique_ptr<JD_loaddata_t, LdDeleter>;

// Takes over the list: the texts are copied out first, since the list is destroyed before
// returning. Tests that expect no list compare the pointer with nullptr instead of calling this.
std::vector<std::string> strings(JD_strlist_t *list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < JD_strlist_count(list); i++) out.push_back(JD_strlist_get(list, i));
    JD_strlist_destroy(list);
    return out;
}

// The same for lists of field numbers; it also destroys its argument.
std::vector<uint64_t> ids(JD_idlist_t *list) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < JD_idlist_count(list); i++) out.push_back(JD_idlist_get(list, i));
    JD_idlist_destroy(list);
    return out;
}

// Building a std::string from a null pointer is undefined, so a missing value gets a visible text.
// This also keeps "missing" apart from "empty" in comparisons.
std::string str(const char *s) {
    return s ? s : "<null>";
}

// The RID is the first ten characters of the AID below, which is what lets reads for the AID fall
// back to it.
const char *const RID = "A000000003";
const char *const AID = "A0000000031010";
const JD_load_field_t CAPS = JD_LOAD_FIELD_TERMCAPS;

// Separate bits, so that a case can combine levels with |. with_levels() shows where each one is
// stored: global, RID contact, RID contactless, AID contact and AID contactless.
enum Level { G = 1, RC = 2, RL = 4, AC = 8, AL = 16 };

// Stores one and the same field at the chosen levels, with the level's own name as the value.
// Whatever a read returns therefore says which level answered it.
Ld with_levels(int levels) {
    Ld ld(JD_load_create());
    if (levels & G)
        JD_load_set_emvfield(ld.get(), "", CAPS, "G", 0);
    if (levels & RC)
        JD_load_set_emvfield(ld.get(), RID, CAPS, "RC", 0);
    if (levels & RL)
        JD_load_set_emvfield(ld.get(), RID, CAPS, "RL", 1);
    if (levels & AC)
        JD_load_set_emvfield(ld.get(), AID, CAPS, "AC", 0);
    if (levels & AL)
        JD_load_set_emvfield(ld.get(), AID, CAPS, "AL", 1);
    return ld;
}

// A contactless read tries both sides of the AID before it looks at the RID; a contact read goes
// from the AID's contact value to the RID's and then to global. With G, RL and AC stored, a
// contactless read for the AID finds no AL, takes AC and does not reach RL. With RL and AL alone,
// a contact read finds nothing, because neither is a contact value and there is no global one.
TEST(LoadRead, FallsBackFromAidToRidToGlobalPerSide) {
    struct Case {
        int levels;
        const char *key;
        int cless;
        const char *expect;
    };
    const Case cases[] = {
        // contactless: AID cless, AID contact, RID cless, RID contact, global
        {G, AID, 1, "G"},
        {G | RC, AID, 1, "RC"},
        {G | RC | AC, AID, 1, "AC"},
        {G | RL | AC, AID, 1, "AC"},  // the AID's contact value comes before any RID value
        {G | RC | RL, AID, 1, "RL"},
        {G | RC | RL | AC | AL, AID, 1, "AL"},
        {AL, AID, 1, "AL"},
        // contact reads never see contactless values
        {G | RL | AL, AID, 0, "G"},
        {RL | AL, AID, 0, "<null>"},
        {G | RC | RL | AC | AL, AID, 0, "AC"},
        {G | RC | RL | AL, AID, 0, "RC"},
        // RID key: its own sides, then global
        {G | RC | RL | AC | AL, RID, 1, "RL"},
        {G | RC | AC | AL, RID, 1, "RC"},
        {G | RL | AC, RID, 0, "G"},
        // another AID of the same RID takes the RID's values, not the AID's
        {G | RC | AC, "A0000000032010", 1, "RC"},
        // an unknown RID falls straight to global
        {G | RC | AC, "A0000000041010", 1, "G"},
        {G | RC | AC, "A000000004", 0, "G"},
        // key forms: empty is global, 1 to 9 characters address nothing
        {G | RC | AC, "", 1, "G"},
        {G | RC | AC, "A00000000", 0, "<null>"},
        {G | RC | AC, "A", 1, "<null>"},
        {G | RC | AC, nullptr, 0, "G"},
        // the service's spelling is not the drivers'
        {RC | AC, "a0000000031010", 0, "AC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("levels " + std::to_string(c.levels) + " key " + str(c.key) + " cless " +
                     std::to_string(c.cless));
        // A new object for each case, so no level is left over from the one before.
        Ld ld = with_levels(c.levels);
        EXPECT_EQ(str(JD_load_get_emvfield(ld.get(), c.key, CAPS, c.cless)), c.expect);
    }
}

// Nine characters are one short of a RID. The write must not end up at another level either, so
// the RID list and the global value are checked as well as the key itself.
TEST(LoadWrite, ShortKeyStoresNothing) {
    Ld ld(JD_load_create());
    JD_load_set_emvfield(ld.get(), "A00000000", CAPS, "X", 0);
    JD_load_set_emvfield(ld.get(), "A00000000", CAPS, "X", 1);
    EXPECT_EQ(JD_load_get_rids(ld.get()), nullptr);
    EXPECT_EQ(JD_load_get_emvfield(ld.get(), "", CAPS, 0), nullptr);
    EXPECT_EQ(JD_load_get_emvfields(ld.get(), "A00000000", 0), nullptr);
}

TEST(LoadWrite, EmptyValueRemovesFieldButKeepsTheAidUntilDuplicated) {
    Ld ld(JD_load_create());
    JD_load_set_emvfield(ld.get(), AID, CAPS, "E0F8C8", 0);
    // Removes the only field the AID has on its contact side; its record remains, listed but
    // holding no data.
    JD_load_set_emvfield(ld.get(), AID, CAPS, "", 0);
    // A null value for an AID not seen before still creates its record, which is why A000000004
    // appears among the RIDs below.
    JD_load_set_emvfield(ld.get(), "A0000000041010", JD_LOAD_FIELD_TAC_DENY, nullptr, 1);
    EXPECT_EQ(JD_load_get_emvfield(ld.get(), AID, CAPS, 0), nullptr);
    EXPECT_EQ(strings(JD_load_get_aids(ld.get(), RID, JD_LOAD_CONTACT)),
              std::vector<std::string>{AID});
    // Two different questions: has_raid asks whether there is a record, has_contact whether it
    // holds a field. After the removal the first is true and the second false.
    EXPECT_TRUE(JD_load_has_raid(ld.get(), AID, JD_LOAD_CONTACT));
    EXPECT_EQ(strings(JD_load_get_rids(ld.get())), (std::vector<std::string>{RID, "A000000004"}));
    EXPECT_FALSE(JD_load_has_contact(ld.get(), AID));

    // Duplicating leaves out records without fields, so the copy has neither AID nor RID, although
    // the original still lists both.
    Ld copy(JD_load_duplicate(ld.get()));
    EXPECT_EQ(JD_load_get_aids(copy.get(), RID, JD_LOAD_CONTACT), nullptr);
    EXPECT_FALSE(JD_load_has_raid(copy.get(), AID, JD_LOAD_CONTACT));
    EXPECT_EQ(JD_load_get_rids(copy.get()), nullptr);
}

// These lists serve to find what is stored at one level, so nothing is inherited: the RID's
// contact value does not appear for the AID's contact side, which gives null. Numbers come in
// ascending order, 7 before 9, although the field numbered 7 was stored last.
TEST(LoadWrite, FieldListsAreExactLevelWithoutFallBack) {
    Ld ld = with_levels(G | RC | AL);
    JD_load_set_emvfield(ld.get(), AID, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "50.00", 1);
    EXPECT_EQ(ids(JD_load_get_emvfields(ld.get(), AID, 1)), (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(JD_load_get_emvfields(ld.get(), AID, 0), nullptr);
    EXPECT_EQ(ids(JD_load_get_emvfields(ld.get(), RID, 0)), std::vector<uint64_t>{9});
    EXPECT_EQ(JD_load_get_emvfields(ld.get(), RID, 1), nullptr);
    // The global level has no sides: the value was stored with 0 and is listed when asked for with
    // 1.
    EXPECT_EQ(ids(JD_load_get_emvfields(ld.get(), "", 1)), std::vector<uint64_t>{9});
    EXPECT_EQ(JD_load_get_emvfields(ld.get(), "A0000000041010", 0), nullptr);
}

// The first AID has data on both sides, the second on the contactless side only. Asking for both
// sides with 3 joins the two lists and names the first AID once; 0 selects no side and gives null.
TEST(LoadList, AidsBySideAndRidForm) {
    Ld ld(JD_load_create());
    JD_load_set_emvfield(ld.get(), "A0000000031010", CAPS, "x", 0);
    JD_load_set_emvfield(ld.get(), "A0000000032010", CAPS, "x", 1);
    JD_load_set_emvfield(ld.get(), "A0000000031010", CAPS, "x", 1);
    using V = std::vector<std::string>;
    EXPECT_EQ(strings(JD_load_get_aids(ld.get(), RID, JD_LOAD_CONTACT)), V{"A0000000031010"});
    EXPECT_EQ(strings(JD_load_get_aids(ld.get(), RID, JD_LOAD_CLESS)),
              (V{"A0000000031010", "A0000000032010"}));
    EXPECT_EQ(strings(JD_load_get_aids(ld.get(), RID, 3)), (V{"A0000000031010", "A0000000032010"}));
    EXPECT_EQ(JD_load_get_aids(ld.get(), RID, 0), nullptr);
    EXPECT_EQ(JD_load_get_aids(ld.get(), AID, JD_LOAD_CONTACT), nullptr);  // not a RID key
    EXPECT_EQ(JD_load_get_aids(ld.get(), "A000000004", JD_LOAD_CONTACT), nullptr);
}

// An AID with a record speaks for itself, while one without takes its RID's answer. The other
// direction does not hold: A000000004 has 0 for contactless although its AID A0000000041010 has
// such data. The empty key asks about the whole object, so it finds both the RID's contact field
// and that AID's contactless one without any global floor limit.
TEST(LoadPresence, SidesLevelsAndTheWholeObject) {
    Ld ld(JD_load_create());
    // RID 1 has contact data only; RID 2 a contactless AID field; no global floors.
    JD_load_set_emvfield(ld.get(), "A000000003", JD_LOAD_FIELD_TAC_DENY, "0010000000", 0);
    JD_load_set_emvfield(ld.get(), "A0000000041010", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0.00", 1);
    JD_load_set_emvfield(ld.get(), "A0000000042203", CAPS, "", 0);  // listed, no fields
    struct Case {
        const char *key;
        int contact, cless;
    };
    const Case cases[] = {
        {"", 1, 1},
        {"A000000003", 1, 0},
        {"A0000000031010", 1, 0},  // no AID record: the RID answers
        {"A000000004", 0, 0},      // the RID itself holds nothing
        {"A0000000041010", 0, 1},
        {"A0000000042203", 0, 0},  // a field-less AID
        {"A000000005", 0, 0},
        {"A00000000", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(JD_load_has_contact(ld.get(), c.key), c.contact);
        EXPECT_EQ(JD_load_has_cless(ld.get(), c.key), c.cless);
    }

    // Global floor limits count as presence by themselves. Which side they stand for comes from
    // the field and not from the last argument: the contactless floor limit is stored with 0 and
    // still turns has_cless on.
    Ld floors(JD_load_create());
    EXPECT_FALSE(JD_load_has_contact(floors.get(), ""));
    JD_load_set_emvfield(floors.get(), "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 0);
    EXPECT_TRUE(JD_load_has_contact(floors.get(), ""));
    EXPECT_FALSE(JD_load_has_cless(floors.get(), ""));
    JD_load_set_emvfield(floors.get(), "", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", 0);
    EXPECT_TRUE(JD_load_has_cless(floors.get(), ""));
}

// The object has contactless data only. Asked with 3, the contact side decides and the answer is
// 0, unlike JD_load_get_aids, where 3 joins both sides. To learn whether either side exists, a
// caller has to ask twice. There is no fall-back here: a sibling AID under the same RID gives 0,
// and so does the empty key.
TEST(LoadPresence, HasRaidAnswersContactFirst) {
    Ld ld(JD_load_create());
    JD_load_set_emvfield(ld.get(), AID, CAPS, "x", 1);  // contactless only
    struct Case {
        const char *key;
        int which, expect;
    };
    const Case cases[] = {
        {RID, JD_LOAD_CLESS, 1},
        {AID, JD_LOAD_CLESS, 1},
        {RID, JD_LOAD_CONTACT, 0},
        {AID, 3, 0},
        {RID, 3, 0},
        {RID, 0, 0},
        {"", JD_LOAD_CLESS, 0},
        {"A00000000", JD_LOAD_CLESS, 0},
        {"A0000000032010", JD_LOAD_CLESS, 0},
        {"A000000004", JD_LOAD_CLESS, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JD_load_has_raid(ld.get(), c.key, c.which), c.expect)
            << c.key << " which " << c.which;
}

TEST(LoadConfig, StoreReplaceAndClear) {
    Ld ld(JD_load_create());
    // A second store to the same field replaces the first text, and null removes it; a field that
    // was not stored reads as null as well.
    JD_load_set_configfield(ld.get(), JD_LOAD_CONFIG_TIP_CHOICES, "10|15|20");
    JD_load_set_configfield(ld.get(), JD_LOAD_CONFIG_TIP_CHOICES, "15|20");
    JD_load_set_configfield(ld.get(), JD_LOAD_CONFIG_IDLE_MESSAGE, "Welcome");
    EXPECT_STREQ(JD_load_get_configfield(ld.get(), JD_LOAD_CONFIG_TIP_CHOICES), "15|20");
    JD_load_set_configfield(ld.get(), JD_LOAD_CONFIG_IDLE_MESSAGE, nullptr);
    EXPECT_EQ(JD_load_get_configfield(ld.get(), JD_LOAD_CONFIG_IDLE_MESSAGE), nullptr);
    EXPECT_EQ(JD_load_get_configfield(ld.get(), JD_LOAD_CONFIG_NOCVM_FLOOR), nullptr);
}

TEST(LoadCapk, RefusedKeyChangesNothing) {
    Ld ld(JD_load_create());
    // The refused keys below mostly share this RID and index, so one that was stored in part would
    // show up as a changed modulus or checksum. ASSERT, because the later checks mean nothing
    // without this key.
    ASSERT_EQ(JD_load_add_capk(ld.get(), RID, "92", "AABB", "03", "1122"), 1);
    struct Case {
        const char *rid, *index, *modulus, *exponent, *checksum;
    };
    // A key is taken only when complete: each row lacks one part or has a RID that is not exactly
    // ten characters, with nine, eleven and null tried. The checksum is required too, whether it
    // is empty or null.
    const Case refused[] = {
        {RID, "92", "CCDD", "03", ""},
        {RID, "92", "CCDD", "03", nullptr},
        {RID, "92", "CCDD", "", "3344"},
        {RID, "92", "", "03", "3344"},
        {RID, "", "CCDD", "03", "3344"},
        {"A00000000", "92", "CCDD", "03", "3344"},
        {"A0000000031", "92", "CCDD", "03", "3344"},
        {nullptr, "92", "CCDD", "03", "3344"},
    };
    for (const Case &c : refused)
        EXPECT_EQ(JD_load_add_capk(ld.get(), c.rid, c.index, c.modulus, c.exponent, c.checksum), 0);
    EXPECT_STREQ(JD_load_capk_modulus(ld.get(), RID, "92"), "AABB");
    EXPECT_STREQ(JD_load_capk_checksum(ld.get(), RID, "92"), "1122");
    // A refused key must not leave an empty RID or index entry behind either.
    EXPECT_EQ(strings(JD_load_capks_rids(ld.get())), std::vector<std::string>{RID});
    EXPECT_EQ(strings(JD_loaddata_capk_key_indexes(ld.get(), RID)), std::vector<std::string>{"92"});
}

// RID and index together identify a key. Index 92 is written again after 94 but keeps its place in
// the list, and modulus, exponent and checksum all change, so no part of the old key stays mixed
// with the new one.
TEST(LoadCapk, SameRidAndIndexIsReplacedOthersAdded) {
    Ld ld(JD_load_create());
    JD_load_add_capk(ld.get(), RID, "92", "AABB", "03", "1122");
    JD_load_add_capk(ld.get(), RID, "94", "EEFF", "010001", "5566");
    JD_load_add_capk(ld.get(), RID, "92", "CCDD", "010001", "3344");
    EXPECT_EQ(strings(JD_loaddata_capk_key_indexes(ld.get(), RID)),
              (std::vector<std::string>{"92", "94"}));
    EXPECT_STREQ(JD_load_capk_modulus(ld.get(), RID, "92"), "CCDD");
    EXPECT_STREQ(JD_load_capk_exponent(ld.get(), RID, "92"), "010001");
    EXPECT_STREQ(JD_load_capk_checksum(ld.get(), RID, "92"), "3344");
    // Key look-ups do not fall back: an unknown or empty index, another RID with a known index and
    // a RID that is too short all give null.
    for (auto [rid, index] : {std::pair{RID, "93"}, std::pair{RID, ""},
                              std::pair{"A000000004", "92"}, std::pair{"A00000000", "92"}})
        EXPECT_EQ(JD_load_capk_modulus(ld.get(), rid, index), nullptr) << rid << "/" << index;
    EXPECT_EQ(JD_loaddata_capk_key_indexes(ld.get(), "A000000004"), nullptr);
    // Keys are kept apart from the EMV fields: a RID with keys only has no record.
    EXPECT_EQ(JD_load_get_rids(ld.get()), nullptr);
}

// Both objects share some entries and have others of their own, for EMV fields, keys and
// configuration alike. Where both have a value the source's is kept, so the global termcaps go
// from E0B0C8 to E0F8C8, while the destination's TAC for A0000000041010 has no counterpart and
// stays.
TEST(LoadMerge, SourceWinsDestinationOnlyDataStays) {
    Ld dest(JD_load_create());
    JD_load_set_emvfield(dest.get(), "", CAPS, "E0B0C8", 0);
    JD_load_set_emvfield(dest.get(), "A0000000041010", JD_LOAD_FIELD_TAC_DENY, "0000000000", 0);
    JD_load_set_emvfield(dest.get(), AID, JD_LOAD_FIELD_DESCRIPTION, "Visa", 0);
    JD_load_add_capk(dest.get(), RID, "92", "AABB", "03", "1122");
    JD_load_set_configfield(dest.get(), JD_LOAD_CONFIG_CASHBACK_MAX, "100.00");

    Ld src(JD_load_create());
    JD_load_set_emvfield(src.get(), "", CAPS, "E0F8C8", 0);
    JD_load_set_emvfield(src.get(), AID, JD_LOAD_FIELD_DESCRIPTION, "Visa Credit", 0);
    JD_load_set_emvfield(src.get(), AID, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "50.00", 1);
    JD_load_set_emvfield(src.get(), RID, JD_LOAD_FIELD_TAC_ONLINE, "F000000000", 1);
    JD_load_set_emvfield(src.get(), "A0000000251010", CAPS, "", 0);  // field-less: not copied
    JD_load_add_capk(src.get(), RID, "92", "CCDD", "010001", "3344");
    JD_load_add_capk(src.get(), "A000000004", "EF", "1234", "03", "5678");
    JD_load_set_configfield(src.get(), JD_LOAD_CONFIG_CASHBACK_MAX, "40.00");
    JD_load_set_configfield(src.get(), JD_LOAD_CONFIG_NOCVM_FLOOR, "25.00");

    // JD_load_merge takes the address of the pointer because it may have to create the object.
    // Ownership therefore leaves the unique_ptr for the call and goes back with whatever pointer
    // comes out.
    JD_loaddata_t *d = dest.release();
    JD_load_merge(&d, src.get());
    dest.reset(d);
    EXPECT_STREQ(JD_load_get_emvfield(d, "", CAPS, 0), "E0F8C8");
    EXPECT_STREQ(JD_load_get_emvfield(d, AID, JD_LOAD_FIELD_DESCRIPTION, 0), "Visa Credit");
    EXPECT_STREQ(JD_load_get_emvfield(d, AID, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, 1), "50.00");
    // Stored at the RID's contactless side and read through the AID, so this also shows that the
    // fall-back works on merged data.
    EXPECT_STREQ(JD_load_get_emvfield(d, AID, JD_LOAD_FIELD_TAC_ONLINE, 1), "F000000000");
    EXPECT_STREQ(JD_load_get_emvfield(d, "A0000000041010", JD_LOAD_FIELD_TAC_DENY, 0),
                 "0000000000");
    // A000000025 is missing: its one AID had no field in the source. A000000004 comes from the
    // destination.
    EXPECT_EQ(strings(JD_load_get_rids(d)), (std::vector<std::string>{RID, "A000000004"}));
    // Same RID and index as in the destination, so the source's key takes its place; the key for
    // A000000004 is new and is added.
    EXPECT_STREQ(JD_load_capk_modulus(d, RID, "92"), "CCDD");
    EXPECT_STREQ(JD_load_capk_checksum(d, "A000000004", "EF"), "5678");
    EXPECT_STREQ(JD_load_get_configfield(d, JD_LOAD_CONFIG_CASHBACK_MAX), "40.00");
    EXPECT_STREQ(JD_load_get_configfield(d, JD_LOAD_CONFIG_NOCVM_FLOOR), "25.00");

    JD_load_merge(&d, nullptr);  // nothing happens
    EXPECT_STREQ(JD_load_get_emvfield(d, "", CAPS, 0), "E0F8C8");
    // Here source and destination are one object, so a merge that freed an old text before copying
    // the new one would read freed memory.
    JD_load_merge(&d, d);  // into itself: unchanged, no dangling copies
    EXPECT_STREQ(JD_load_capk_modulus(d, RID, "92"), "CCDD");
}

TEST(LoadMerge, IntoNothingMakesAnIndependentDuplicate) {
    Ld src = with_levels(G | RC | RL | AC | AL);
    JD_load_add_capk(src.get(), RID, "92", "AABB", "03", "1122");
    JD_load_set_configfield(src.get(), JD_LOAD_CONFIG_IDLE_MESSAGE, "Hello");
    // A null destination is the request to create one; the address itself must still be given.
    JD_loaddata_t *d = nullptr;
    JD_load_merge(&d, src.get());
    // Ownership is taken before the ASSERT, so the object is freed even if the test stops there.
    Ld dest(d);
    ASSERT_TRUE(d);
    // With the source gone, the reads below would touch freed memory if the copy had kept pointers
    // into it.
    src.reset();  // the copy owns its own texts
    EXPECT_STREQ(JD_load_get_emvfield(d, AID, CAPS, 1), "AL");
    EXPECT_STREQ(JD_load_get_emvfield(d, RID, CAPS, 1), "RL");
    // An AID without a record reads the RID's contact value, so the levels survive the copy and
    // not just the texts.
    EXPECT_STREQ(JD_load_get_emvfield(d, "A0000000032010", CAPS, 0), "RC");
    EXPECT_STREQ(JD_load_capk_exponent(d, RID, "92"), "03");
    EXPECT_STREQ(JD_load_get_configfield(d, JD_LOAD_CONFIG_IDLE_MESSAGE), "Hello");
    EXPECT_EQ(JD_load_duplicate(nullptr), nullptr);
}

// Without an object reads and lists give null, presence tests give false and adding a key gives 0,
// the same answers as for missing data, so callers need no separate check. The setters, merge and
// destroy return nothing to compare; for them the test is that they come back at all.
TEST(LoadNull, EveryCallToleratesNoObject) {
    JD_load_set_emvfield(nullptr, AID, CAPS, "x", 0);
    JD_load_set_configfield(nullptr, JD_LOAD_CONFIG_IDLE_MESSAGE, "x");
    EXPECT_EQ(JD_load_get_emvfield(nullptr, "", CAPS, 0), nullptr);
    EXPECT_EQ(JD_load_get_emvfields(nullptr, "", 0), nullptr);
    EXPECT_EQ(JD_load_get_configfield(nullptr, JD_LOAD_CONFIG_IDLE_MESSAGE), nullptr);
    EXPECT_EQ(JD_load_get_rids(nullptr), nullptr);
    EXPECT_EQ(JD_load_get_aids(nullptr, RID, 3), nullptr);
    EXPECT_FALSE(JD_load_has_contact(nullptr, ""));
    EXPECT_FALSE(JD_load_has_cless(nullptr, ""));
    EXPECT_FALSE(JD_load_has_raid(nullptr, RID, 1));
    EXPECT_EQ(JD_load_add_capk(nullptr, RID, "92", "AA", "03", "11"), 0);
    EXPECT_EQ(JD_load_capks_rids(nullptr), nullptr);
    EXPECT_EQ(JD_loaddata_capk_key_indexes(nullptr, RID), nullptr);
    EXPECT_EQ(JD_load_capk_modulus(nullptr, RID, "92"), nullptr);
    // Here even the address of the destination is null, unlike the merge into nothing above, so no
    // object can be handed back.
    JD_load_merge(nullptr, nullptr);
    JD_load_destroy(nullptr);
}

}  // namespace
