/*
 * Pins the translations between names and numeric codes, with many codes written as literal
 * numbers so that renumbering an enum shows up as a failure. The functions are called directly,
 * with no set-up or order between tests. What differs between them is the treatment of unknown
 * input: zero, a default, null or an error text.
 */
#include "quilvar/vocab.h"

#include <gtest/gtest.h>

#include <string>

// Zero is the answer for an unknown name, so it cannot serve as an action.
TEST(Vocabulary, ActionNamesIgnoreCaseAndUnknownGivesZero) {
    EXPECT_EQ(b_action_from_str("TxnRequest"), B_ACTION_TXNREQUEST);
    EXPECT_EQ(b_action_from_str("PING"), B_ACTION_PING);
    EXPECT_EQ(b_action_from_str("devicetypes"), B_ACTION_DEVICETYPES);
    EXPECT_EQ(b_action_from_str(""), 0u);
    EXPECT_EQ(b_action_from_str("sale"), 0u);
    // Every action name maps back to its own bit.
    for (uint32_t bit = 1; bit <= B_ACTION_DEVICETYPES; bit <<= 1) {
        // The loop walks single bits up to B_ACTION_DEVICETYPES, so a bit without a name stops the
        // test, and an action placed above that bit would not be reached.
        const char *name = b_action_to_str(bit);
        ASSERT_NE(name, nullptr) << bit;
        EXPECT_EQ(b_action_from_str(name), bit);
    }
}

// A list without names gives the default 2, which is not added once a name is present: "NoTip|KEY"
// is 0x210. Zero therefore means refusal, and one unknown word discards the flags already
// recognized.
TEST(Vocabulary, FlagListsParseOrRefuse) {
    struct Case {
        const char *list;
        uint32_t bits;
        const char *err;
    };
    const Case cases[] = {
        {"NoTip|KEY", 0x210, ""},
        {"", 2, ""},
        {nullptr, 2, ""},
        {"|", 2, ""},
        {"delayresponse", 0x2000, ""},
        {"notip|fast", 0, "unrecognized flag: fast"},
    };
    for (const auto &c : cases) {
        // Emptied for each case, so a message from an earlier refusal cannot show up in a later
        // one.
        char err[64] = "";
        EXPECT_EQ(b_parse_flags(c.list, err, sizeof err), c.bits) << (c.list ? c.list : "(null)");
        EXPECT_STREQ(err, c.err);
    }
}

// Unlike the flag list, an unknown word is skipped: "bogus" leaves the 0x12 of its two neighbours
// intact.
TEST(Vocabulary, QuirksAndModesIgnoreUnknownNames) {
    EXPECT_EQ(b_parse_serial_flags_text("busy_polling|bogus|NO_FLUSH_ON_CLOSE"), 0x12u);
    EXPECT_EQ(b_parse_serial_flags_text(""), 0u);
    EXPECT_EQ(b_parse_gui_mode_text("normal|fullscreen"), 2u);
}

// Error codes past either end, 28 and -1, give null and callers must check for it, while the gap
// at 22 reads "FAILURE". Status codes out of range fall back to "WORKING".
TEST(Vocabulary, ErrorAndStatusNames) {
    EXPECT_STREQ(b_errcode_from_enum(0), "FAILURE");
    EXPECT_STREQ(b_errcode_from_enum(22), "FAILURE");
    EXPECT_STREQ(b_errcode_from_enum(27), "INI_INVALID_PARAM");
    EXPECT_EQ(b_errcode_from_enum(28), nullptr);
    EXPECT_EQ(b_errcode_from_enum(-1), nullptr);
    EXPECT_STREQ(b_status_from_enum(30), "CANCEL");
    EXPECT_STREQ(b_status_from_enum(31), "WORKING");
    EXPECT_STREQ(b_status_from_enum(-5), "WORKING");
}

// Bit 1 is swipe, 2 insert and 4 tap, so 6 asks for insert or tap. In 9 the swipe bit is set along
// with an unlisted 8, and the whole value falls back to the general status.
TEST(Vocabulary, CardStatusFollowsOfferedInterfaces) {
    struct Case {
        unsigned interfaces;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {1, B_STATUS_CARD_S, "Requesting card swipe"},
        {2, B_STATUS_CARD_I, "Requesting card insert"},
        {3, B_STATUS_CARD_IS, "Requesting card insert or swipe"},
        {4, B_STATUS_CARD_T, "Requesting card tap"},
        {5, B_STATUS_CARD_ST, "Requesting card swipe or tap"},
        {6, B_STATUS_CARD_IT, "Requesting card insert or tap"},
        {7, B_STATUS_CARD_IST, "Requesting card"},
        {0, B_STATUS_CARD, "Working..."},
        {9, B_STATUS_CARD, "Working..."},
    };
    for (const auto &c : cases) {
        int status = b_status_card_from_interfaces(c.interfaces);
        EXPECT_EQ(status, c.status) << c.interfaces;
        EXPECT_STREQ(b_status_card_status_to_str(status), c.text);
    }
}

// Classes are matched as whole values: 0x2 | 0x4 reads "CREDIT", but 0x1 | 0x2 gives null. Flow
// flags are joined one by one, lowest bit first.
TEST(Vocabulary, CardClassAndFlowFlagNames) {
    EXPECT_STREQ(b_cardclass_to_str(0), "UNKNOWN");
    EXPECT_EQ(b_cardclass_to_str(0x1 | 0x2), nullptr);
    EXPECT_STREQ(b_cardclass_to_str(0x2 | 0x4), "CREDIT");
    EXPECT_STREQ(b_cardclass_to_str(0x8), "DEBIT");
    EXPECT_STREQ(b_cardclass_to_str(0x80), "INTERAC");
    EXPECT_EQ(b_flowflags_to_str(0), "");
    EXPECT_EQ(b_flowflags_to_str(3), "SIGCAPTURED|REVERSED");
    EXPECT_EQ(b_flowflags_to_str(2), "REVERSED");
    EXPECT_STREQ(b_cardreject_reason_to_str(4), "CHIP_CARD_SWIPED");
    EXPECT_EQ(b_cardreject_reason_to_str(8), nullptr);
    EXPECT_EQ(b_cardreject_reason_to_str(0), nullptr);
}

// The first argument gets the class as a suffix, so "VISA" with 0x4 becomes "VISADEBIT", while
// "InteracDebit" in the second comes back as it is and goes before "MC" in the third. The result
// is cut at 127 characters: 200 letters and a suffix do not fit.
TEST(Vocabulary, CardTypeText) {
    EXPECT_EQ(b_cardtype_text("VISA", "", "", 0x4), "VISADEBIT");
    EXPECT_EQ(b_cardtype_text("", "", "", 0x8), "OTHERDEBIT");
    EXPECT_EQ(b_cardtype_text("", "", "", 0x4), "DEBIT");
    EXPECT_EQ(b_cardtype_text("", "InteracDebit", "MC", 0x4), "InteracDebit");
    EXPECT_EQ(b_cardtype_text(nullptr, nullptr, "MC", 0x2), "MC");
    EXPECT_EQ(b_cardtype_text("", "", "", 0x20), "EBT");
    EXPECT_EQ(b_cardtype_text("", "", "", 0x2), "");
    EXPECT_EQ(b_cardtype_text(std::string(200, 'V').c_str(), "", "", 0x4).size(), 127u);
}

// The first non-empty source decides even when its language is not known: "de" gives 0 and the
// "fr" behind it is not consulted.
TEST(Vocabulary, DisplayLanguageTakesFirstNonEmptySource) {
    EXPECT_EQ(b_display_language_from("ES", "", "fr"), 1);
    EXPECT_EQ(b_display_language_from("", nullptr, "fr"), 2);
    EXPECT_EQ(b_display_language_from("de", "fr", "fr"), 0);
    EXPECT_EQ(b_display_language_from(nullptr, nullptr, nullptr), 0);
}

// Zero, the value of an unrecognized action name, counts as not cancelable.
TEST(Vocabulary, CancelableActions) {
    EXPECT_TRUE(b_action_is_cancelable(B_ACTION_TXNREQUEST));
    EXPECT_TRUE(b_action_is_cancelable(B_ACTION_REQINPUT));
    EXPECT_FALSE(b_action_is_cancelable(B_ACTION_STATUS));
    EXPECT_FALSE(b_action_is_cancelable(B_ACTION_DEVICEPOLEMSG));
    EXPECT_FALSE(b_action_is_cancelable(0));
}
