// Names of the device library's values and the prompt texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jdevices/jd_strings.h"

namespace {

// Takes over a malloc'd text: the bytes are copied into the string before the free, so the caller
// must not use or free the pointer again. A null turns into "<null>", which makes a comparison
// fail with a readable message, since a std::string may not be built from a null pointer.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

// The position in the table is the code itself, so the order of the names matters: "NONE" is 0,
// "SUCCESS" is 1 and "DEVICENOTLOADED" is 34. A name inserted in the middle shifts the expected
// value of every code after it.
TEST(JdNames, EveryResultCodeHasItsOwnNameAndUnknownValuesSayUnknown) {
    static const char *const expected[] = {
        "NONE",
        "SUCCESS",
        "FUNCNOTSUPPORTED",
        "CANNOTRUN",
        "VERSIONNOTSUPPORTED",
        "INVALIDUSE",
        "PARAMNOTSUPPORTED",
        "NOTFOUND",
        "OPRUNNING",
        "NOTOPEN",
        "ALREADYOPEN",
        "MUSTREBOOT",
        "GENERICFAIL",
        "DEVICECONNUNSUPPORTED",
        "DEVICE_SWAPPED",
        "DEVICE_UNSUPPORTED",
        "DEVICE_ERROR",
        "DEVICE_DISCONNECTED",
        "DECLINE",
        "CANCEL",
        "CORRECTION",
        "TIMEOUT",
        "BADREAD",
        "MACFAILURE",
        "BADPIN",
        "CARDDECLINE",
        "CARDREMOVED",
        "EXPIRED",
        "CARDAPPBLOCKED",
        "UNSUPPORTEDCARD",
        "CHIPCARDSWIPED",
        "FAILURE_ICC",
        "FAILURE_CLESS",
        "CLESS_OVERLIMIT",
        "DEVICENOTLOADED",
    };
    // The bound is the last index of the 35 names. A new code at the end needs a new name, a
    // higher bound here and a higher probe for the first unknown value below.
    for (int i = 0; i <= 34; ++i) EXPECT_STREQ(JD_result_to_str(i), expected[i]) << i;
    EXPECT_STREQ(JD_result_to_str(35), "UNKNOWN");
    EXPECT_STREQ(JD_result_to_str(-1), "UNKNOWN");
}

// The name functions share one signature, int in and constant text out, so one table of function
// pointers can cover them. The texts are not freed, unlike the one JD_conns_to_string returns.
struct NameCase {
    const char *(*fn)(int);
    int value;
    const char *text;
};

TEST(JdNames, ValueNamesMatchTheirTables) {
    // Names belong to exact values, not to ranges or combinations. Log level 3 lies between the
    // named 0 and 4 and is unknown; connection value 3 is HID and SERIAL together (1 + 2) and is
    // unknown here too, because joined kinds are the job of JD_conns_to_string.
    const NameCase cases[] = {
        {JD_loglevel_to_str, 0, "NONE"},
        {JD_loglevel_to_str, 4, "INFO"},
        {JD_loglevel_to_str, 64, "DEBUG"},
        {JD_loglevel_to_str, 3, "UNKNOWN"},
        {JD_lang_to_string, 0, "EN"},
        {JD_lang_to_string, 1, "ES"},
        {JD_lang_to_string, 2, "FR"},
        {JD_lang_to_string, 3, "UNKNOWN"},
        {JD_lang_to_string_long, 1, "ESPANOL"},
        {JD_lang_to_string_long, 2, "FRANCAIS"},
        {JD_lang_to_string_long, 9, "UNKNOWN"},
        {JD_pin_type_to_string, 1, "DUKPT"},
        {JD_pin_type_to_string, 2, "MASTERSESSION"},
        {JD_pin_type_to_string, 3, "SECCODE"},
        {JD_pin_type_to_string, 0, "UNKNOWN"},
        {JD_conn_to_string, 0, "NONE"},
        {JD_conn_to_string, 4, "BLUETOOTH"},
        {JD_conn_to_string, 16, "IPCLIENT"},
        {JD_conn_to_string, 3, "UNKNOWN"},
        {JD_dev_type_to_str, 1, "ingenico_rba"},
        {JD_dev_type_to_str, 5, "idtech_augusta"},
        {JD_dev_type_to_str, 0, "UNKNOWN"},
        {JD_dev_type_to_str, 6, "UNKNOWN"},
        {JD_inputtype_to_str, 0, "none"},
        {JD_inputtype_to_str, 3, "zip"},
        {JD_inputtype_to_str, 4, "unknown"},
    };
    for (const NameCase &c : cases)
        EXPECT_STREQ(c.fn(c.value), c.text) << c.text << " for " << c.value;
}

TEST(JdNames, DeviceTypeNamesRoundTripInAnyCase) {
    for (int t = 1; t <= 5; ++t) {
        std::string name = JD_dev_type_to_str(t);
        EXPECT_EQ(JD_dev_type_from_string(name.c_str()), t);
        // The cast keeps a negative char away from toupper, whose argument must be an unsigned
        // char value or EOF.
        for (char &ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(JD_dev_type_from_string(name.c_str()), t) << name;
    }
    // A name has to match as a whole: "ingenico" is just the start of "ingenico_rba" and gives no
    // type. Empty and null input end in the same answer instead of an error.
    EXPECT_EQ(JD_dev_type_from_string("ingenico"), JD_DEV_TYPE_NONE);
    EXPECT_EQ(JD_dev_type_from_string(""), JD_DEV_TYPE_NONE);
    EXPECT_EQ(JD_dev_type_from_string(nullptr), JD_DEV_TYPE_NONE);
}

TEST(JdNames, LanguageCodesRoundTripAndAnythingElseIsEnglish) {
    for (int l = 0; l <= 2; ++l) EXPECT_EQ(JD_lang_from_string(JD_lang_to_string(l)), l);
    EXPECT_EQ(JD_lang_from_string("fr"), JD_LANG_FRENCH);
    EXPECT_EQ(JD_lang_from_string("eS"), JD_LANG_SPANISH);
    // The whole text is compared, not its first two letters, so "french" is not taken for "FR" and
    // falls back to English. A caller can't tell this fallback from a real "EN".
    EXPECT_EQ(JD_lang_from_string("french"), JD_LANG_ENGLISH);
    EXPECT_EQ(JD_lang_from_string(""), JD_LANG_ENGLISH);
    EXPECT_EQ(JD_lang_from_string(nullptr), JD_LANG_ENGLISH);
}

// The kinds add up as bits: HID 1, SERIAL 2, BLUETOOTH 4, IP 8. "hid|ip|ipclient" gives 1 + 8 = 9,
// because IPCLIENT is dropped without spoiling the rest of the list. Empty pieces, as in
// "hid||ip|", are skipped, and neither a longer word ("hidx") nor a shorter one ("i") matches.
TEST(JdNames, ConnectionListsParseOnlyKindsACallerCanOpen) {
    const struct {
        const char *text;
        uint32_t bits;
    } cases[] = {
        {"hid|ip|ipclient", 9},
        {"HID|SERIAL|BLUETOOTH|IP", 15},
        {"Serial", 2},
        {"IPCLIENT", 0},
        {"hid||ip|", 9},
        {"hidx|i", 0},
        {"", 0},
        {"|", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JD_conn_from_string(c.text), c.bits) << (c.text ? c.text : "NULL");
}

TEST(JdNames, ConnectionBitsAreJoinedInBitOrder) {
    EXPECT_EQ(take(JD_conns_to_string(0)), "NONE");
    EXPECT_EQ(take(JD_conns_to_string(31)), "HID|SERIAL|BLUETOOTH|IP|IPCLIENT");
    EXPECT_EQ(take(JD_conns_to_string(24)), "IP|IPCLIENT");
    EXPECT_EQ(take(JD_conns_to_string(3)), "HID|SERIAL");
    // Bit 64 belongs to no known kind, so the result is the same text as for no bits at all.
    EXPECT_EQ(take(JD_conns_to_string(64)), "NONE");
    // The round trip stops at 15 because bit 16 doesn't survive it: it is written as "IPCLIENT",
    // which parses back to 0. Zero does survive, since "NONE" is not a kind the parser knows.
    for (uint32_t bits = 0; bits < 16; ++bits) {
        // The text is held in a variable because both the check and its failure message read it;
        // it may be freed only after them.
        char *text = JD_conns_to_string(bits);
        EXPECT_EQ(JD_conn_from_string(text), bits) << text;
        free(text);
    }
}

// Higher bits are ignored as long as one of the low three is set: 9 is 8 + 1 and reads like 1.
// With 8 alone nothing nameable is left, which gives "UNKNOWN", while a plain 0 gives "NONE". The
// interface names don't follow the bit order: MSR is bit 1 but comes last, so 3 reads
// "CONTACT|MSR".
TEST(JdNames, InterfaceAndVerificationBitsAreNamedByTheLowThreeBits) {
    const struct {
        uint32_t bits;
        const char *iface;
        const char *verify;
    } cases[] = {
        {0, "NONE", "NONE"},
        {1, "MSR", "EXP"},
        {3, "CONTACT|MSR", "EXP|CVV"},
        {6, "CONTACT|CONTACTLESS", "CVV|ZIP"},
        {7, "CONTACT|CONTACTLESS|MSR", "EXP|CVV|ZIP"},
        {8, "UNKNOWN", "UNKNOWN"},
        {9, "MSR", "EXP"},
        {0x80000004u, "CONTACTLESS", "ZIP"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(JD_interface_to_string(c.bits), c.iface) << c.bits;
        EXPECT_STREQ(JD_keyedverify_to_string(c.bits), c.verify) << c.bits;
    }
}

TEST(JdPrompts, EveryIdResolvesInEachLanguageAndOthersGiveNone) {
    for (uint64_t id = 1; id <= 91; ++id) {
        for (int lang : {0, 1, 2}) {
            const char *text = JD_msg_to_string(lang, id);
            // This has to stop the test on a null, because the next check passes the text to
            // strlen.
            ASSERT_NE(text, nullptr) << id << " in " << lang;
            EXPECT_GT(std::strlen(text), 0u) << id << " in " << lang;
        }
        // A language outside 0 to 2, on either side, falls back to the English text rather than to
        // none.
        EXPECT_STREQ(JD_msg_to_string(7, id), JD_msg_to_string(0, id)) << id;
        EXPECT_STREQ(JD_msg_to_string(-1, id), JD_msg_to_string(0, id)) << id;
    }
    for (int lang : {0, 1, 2}) {
        EXPECT_EQ(JD_msg_to_string(lang, 0), nullptr);
        EXPECT_EQ(JD_msg_to_string(lang, 92), nullptr);
        // The low 32 bits of this id are 1, a valid prompt. A lookup that cut the id to 32 bits
        // would find that prompt, so the full 64 bits must be compared.
        EXPECT_EQ(JD_msg_to_string(lang, (uint64_t(1) << 32) | 1), nullptr);
    }
}

// A slip while copying the texts shows up as a lower-case letter, a stray
// blank or a byte outside ASCII; only three texts are meant to have one.
TEST(JdPrompts, TextsAreUpperCaseAsciiExceptTheKnownThree) {
    for (uint64_t id = 1; id <= 91; ++id) {
        for (int lang : {0, 1, 2}) {
            std::string text = JD_msg_to_string(lang, id);
            bool special = (lang == 2 && (id == 55 || id == 79)) || (lang == 1 && id == 81);
            if (special)
                continue;
            // front and back need a text that is not empty; the test above checks that for these
            // same ids and languages.
            EXPECT_NE(text.front(), ' ') << id << "/" << lang;
            EXPECT_NE(text.back(), ' ') << id << "/" << lang;
            // Reading the bytes as unsigned is what makes the check work: as a signed char, a byte
            // such as 0xC3 would be negative and pass the "< 0x80" test. It also keeps the
            // argument of islower in its permitted range.
            for (unsigned char ch : text) {
                EXPECT_TRUE(ch < 0x80 && !std::islower(ch)) << id << "/" << lang << ": " << text;
            }
        }
    }
}

// The first three texts are the exceptions the test above leaves out: one holds a two-byte UTF-8
// letter (C3 89), the other two end in a blank that belongs to the text.
TEST(JdPrompts, SpotChecksOfExactTexts) {
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_FRENCH, JD_MSG_NOT_LOADED), "PAS CHARG\xC3\x89");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_FRENCH, JD_MSG_INSERT), "INSEREZ ");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_SPANISH, JD_MSG_TAP), "ACERQUE ");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_ENGLISH, JD_MSG_UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_SPANISH, JD_MSG_PLEASE_REMOVE_CARD),
                 "RETIRE LA TARGETA PF");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_FRENCH, JD_MSG_RETURN), "REMISE D'ACHAT");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_ENGLISH, JD_MSG_LOADING), "LOADING...");
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_SPANISH, JD_MSG_SELECT), "ESCOJA");
    // Pairs that share their translations but not their English text.
    for (auto pair : {std::pair{21, 22}, std::pair{38, 39}, std::pair{64, 65}}) {
        EXPECT_STRNE(JD_msg_to_string(0, pair.first), JD_msg_to_string(0, pair.second));
        for (int lang : {1, 2})
            EXPECT_STREQ(JD_msg_to_string(lang, pair.first), JD_msg_to_string(lang, pair.second));
    }
}

TEST(JdPrompts, TransactionTypesNameTheirPrompt) {
    const struct {
        int type;
        const char *english;
    } cases[] = {
        {1, "PURCHASE"},      {2, "REFUND"},  {3, "VERIFICATION"}, {4, "BALANCE INQUIRY"},
        {5, "ACTIVATION"},    {6, "RELOAD"},  {7, "CASHOUT"},      {8, "ADMINISTRATIVE"},
        {9, "NON FINANCIAL"}, {0, "UNKNOWN"}, {10, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(JD_trantype_to_str(JD_LANG_ENGLISH, c.type), c.english) << c.type;
    EXPECT_STREQ(JD_trantype_to_str(JD_LANG_FRENCH, 4), "DEMANDE DE SOLDE");
    // A type without a prompt gives the unknown text in the language asked for, not in English.
    EXPECT_STREQ(JD_trantype_to_str(JD_LANG_SPANISH, 42), "DESCONOCIDO");
}

// Callers may keep a returned pointer across a teardown of the tables, so the texts themselves
// must not be freed with them. The second teardown in a row checks that repeating it does no harm.
TEST(JdPrompts, TextsOutliveTheTranslationTables) {
    JD_init_translations();
    const char *before = JD_msg_to_string(JD_LANG_FRENCH, JD_MSG_THANK_YOU);
    JD_deinit_translations();
    JD_deinit_translations();
    EXPECT_STREQ(before, "MERCI");
    // A lookup without tables builds them again.
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_FRENCH, JD_MSG_THANK_YOU), "MERCI");
    // The lookup above has already built the tables, so this start meets existing ones and lookups
    // must still work after it.
    JD_init_translations();
    EXPECT_STREQ(JD_msg_to_string(JD_LANG_SPANISH, JD_MSG_THANK_YOU), "GRACIAS");
}

}  // namespace
