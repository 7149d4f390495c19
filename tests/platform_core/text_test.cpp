/*
 * Checks the text helpers against fixed expectations: hex and base64 coding, ASCII case and
 * splitting, amounts with two decimals, line wrapping and fixed-width fields. Larger sets of cases
 * sit in tables that one loop runs through. Where a helper writes through a pointer, the target
 * often starts with a marker value, which shows whether a refused input left it alone and whether
 * an accepted one replaced it instead of appending. The tests share no state and may run in any
 * order.
 */
#include "jstdlib/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// A literal passed here becomes a std::string first and ends at its first NUL, so data with zero
// bytes has to be built as a vector directly.
std::vector<unsigned char> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

TEST(Hex, RoundTripsEveryByteValueInBothCases) {
    std::vector<unsigned char> all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int i = 0; i < 256; i++) all.push_back(static_cast<unsigned char>(i));
    for (bool lower : {false, true}) {
        std::string hex = J_hex_encode(all.data(), all.size(), lower);
        // Two digits for each of 256 bytes. A shorter string must stop the test here, since substr
        // throws when its offset, 52 for byte 0x1A, lies past the end.
        ASSERT_EQ(hex.size(), 512u);
        EXPECT_EQ(hex.substr(0x1A * 2, 2), lower ? "1a" : "1A");
        std::vector<unsigned char> back;
        ASSERT_TRUE(J_hex_decode(hex, &back));
        EXPECT_EQ(back, all);
    }
    std::vector<unsigned char> mixed;
    ASSERT_TRUE(J_hex_decode("aBcD", &mixed));
    EXPECT_EQ(mixed, (std::vector<unsigned char>{0xAB, 0xCD}));
}

TEST(Hex, RejectsOddLengthAndNonDigitsLeavingOutputAlone) {
    // "0x12" and "12 3" have even length, so the bad character alone must refuse them; the valid
    // first pair of "12 3" must not reach the output either.
    for (const char *bad : {"A", "ABC", "0G", "0x12", "12 3", "1-"}) {
        std::vector<unsigned char> out{0x55};
        EXPECT_FALSE(J_hex_decode(bad, &out)) << bad;
        EXPECT_EQ(out, std::vector<unsigned char>{0x55}) << bad;
    }
    std::vector<unsigned char> out{1, 2};
    EXPECT_TRUE(J_hex_decode("", &out));
    EXPECT_TRUE(out.empty());
}

TEST(Base64, EncodesKnownVectorsAndDecodesThemBack) {
    struct {
        const char *plain, *coded;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
    for (const auto &r : rows) {
        // For the empty row data() may be null, so the encoder has to accept a null pointer with
        // length zero.
        auto plain = bytes(r.plain);
        EXPECT_EQ(J_base64_encode(plain.data(), plain.size()), r.coded);
        std::vector<unsigned char> back{9};
        ASSERT_TRUE(J_base64_decode(r.coded, &back)) << r.coded;
        EXPECT_EQ(back, plain) << r.coded;
    }
    std::vector<unsigned char> binary = {0x00, 0xFF, 0xFE, 0x80, 0x7F};
    std::vector<unsigned char> back;
    ASSERT_TRUE(J_base64_decode(J_base64_encode(binary.data(), binary.size()), &back));
    EXPECT_EQ(back, binary);
}

TEST(Base64, BreaksLinesAtTheGivenLengthButNotAfterTheLast) {
    struct {
        const char *plain;
        // Counts coded characters, not input bytes: the seven bytes of "foobarx" give twelve
        // characters, hence three lines of four. Zero turns breaking off.
        size_t line;
        const char *coded;
    } rows[] = {{"foobar", 4, "Zm9v\nYmFy"},
                {"foobarx", 4, "Zm9v\nYmFy\neA=="},
                {"foo", 4, "Zm9v"},
                {"foobar", 0, "Zm9vYmFy"}};
    for (const auto &r : rows) {
        auto plain = bytes(r.plain);
        EXPECT_EQ(J_base64_encode(plain.data(), plain.size(), r.line), r.coded) << r.plain;
    }
}

TEST(Base64, IgnoresLineBreaksOnly) {
    std::vector<unsigned char> out;
    ASSERT_TRUE(J_base64_decode("Zm9v\r\nYmFy\n", &out));
    EXPECT_EQ(out, bytes("foobar"));
    // A break may even split the padding, and out still holds the previous result, which must be
    // replaced.
    ASSERT_TRUE(J_base64_decode("Zg=\n=", &out));
    EXPECT_EQ(out, bytes("f"));
}

TEST(Base64, RejectsForeignCharactersAndBadPadding) {
    for (const char *bad : {"Zm9v YmFy", "Zm9v\tYmFy", "Zm9-", "Zg",
                            "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg==", "Zm8=x", "===="}) {
        std::vector<unsigned char> out{7};
        EXPECT_FALSE(J_base64_decode(bad, &out)) << bad;
        EXPECT_EQ(out, std::vector<unsigned char>{7}) << bad;
    }
}

TEST(Strings, CaseHelpersFoldAsciiOnly) {
    EXPECT_TRUE(J_str_ieq("Account", "aCCOUNT"));
    EXPECT_FALSE(J_str_ieq("account", "accounts"));
    EXPECT_FALSE(J_str_ieq("\xC3\xA9", "\xC3\x89"));  // é vs É: bytes differ, no folding
    // The result is exactly -1, 0 or 1, and a text that is a prefix of the other sorts first.
    EXPECT_EQ(J_str_icmp("abc", "ABD"), -1);
    EXPECT_EQ(J_str_icmp("ABC", "abc"), 0);
    EXPECT_EQ(J_str_icmp("abcd", "ABC"), 1);
    EXPECT_EQ(J_str_icmp("", "a"), -1);
    // These signs border the letter ranges in ASCII, so a range check off by one would alter them.
    EXPECT_EQ(J_str_lower("AbC-Z@[`"), "abc-z@[`");
    EXPECT_EQ(J_str_upper("aBc-z{"), "ABC-Z{");
}

TEST(Strings, TrimAndSplit) {
    EXPECT_EQ(J_str_trim(" \t\r\nkey = v \n"), "key = v");
    EXPECT_EQ(J_str_trim(" \t "), "");
    EXPECT_EQ(J_str_trim("x"), "x");
    EXPECT_EQ(J_str_split("a||b", '|'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(J_str_split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(J_str_split(",x,", ','), (std::vector<std::string>{"", "x", ""}));
}

TEST(Decimal, ParsesAmountsAndRejectsMalformedOrOverflowingOnes) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct {
        const char *text;
        bool ok;
        // In hundredths, so "12.3" is 1230. The minimum's magnitude is one above the maximum, so
        // it cannot be built as a positive int64_t and then negated.
        int64_t value;
    } rows[] = {
        {"12", true, 1200},
        {"12.3", true, 1230},
        {"12.34", true, 1234},
        {"-1.50", true, -150},
        {"0.05", true, 5},
        {"-0", true, 0},
        {"007.10", true, 710},
        {"92233720368547758.07", true, max},
        {"-92233720368547758.08", true, min},
        {"92233720368547758.08", false, 0},
        {"-92233720368547758.09", false, 0},
        {"92233720368547759", false, 0},
        {"100000000000000000000", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {".5", false, 0},
        {"12.", false, 0},
        {"12.345", false, 0},
        {"+12", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"1,00", false, 0},
        {"1.2.3", false, 0},
        {"--1", false, 0},
        {"1e3", false, 0},
    };
    for (const auto &r : rows) {
        int64_t v = 4242;
        EXPECT_EQ(J_decimal_parse(r.text, &v), r.ok) << '"' << r.text << '"';
        EXPECT_EQ(v, r.ok ? r.value : 4242) << '"' << r.text << '"';
    }
}

TEST(Decimal, FormatsWithTwoPlacesAndRoundTripsTheExtremes) {
    EXPECT_EQ(J_decimal_format(1234), "12.34");
    EXPECT_EQ(J_decimal_format(5), "0.05");
    EXPECT_EQ(J_decimal_format(0), "0.00");
    EXPECT_EQ(J_decimal_format(-150), "-1.50");
    // Integer division turns -5 into a whole part of 0, which has no sign, so the minus must come
    // from the value itself.
    EXPECT_EQ(J_decimal_format(-5), "-0.05");
    for (int64_t v : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        int64_t back = 0;
        ASSERT_TRUE(J_decimal_parse(J_decimal_format(v), &back)) << J_decimal_format(v);
        EXPECT_EQ(back, v);
    }
}

TEST(Wrap, BreaksAtBlanksDropsOrRefusesWhatIsLeft) {
    using V = std::vector<std::string>;
    struct Row {
        const char *text;
        size_t lines, width;
        // hard cuts at the width even inside a word; fail refuses a text that needs more than the
        // given lines, where otherwise the rest is dropped.
        bool hard, fail;
        bool ok;
        V out;
    };
    const Row rows[] = {
        {"", 4, 20, false, true, true, {}},
        {"PURCHASE $12.34", 4, 20, false, true, true, {"PURCHASE $12.34"}},
        {"ONE TWO THREE", 4, 8, false, false, true, {"ONE TWO", "THREE"}},
        // A break looks at the width alone, not at what follows it.
        {"ONE TWO THREE", 4, 7, false, false, true, {"ONE", "TWO", "THREE"}},
        {"ONE   TWO", 4, 4, false, false, true, {"ONE", "TWO"}},
        // No blank to break at: cut at the width.
        {"ABCDEFGHIJ", 4, 4, false, false, true, {"ABCD", "EFGH", "IJ"}},
        {"AB CDEFGH", 4, 4, true, false, true, {"AB C", "DEFG", "H"}},
        // A line never ends before its first character.
        {" ABCDE", 2, 4, false, false, true, {" ABC", "DE"}},
        {"A B C D E", 2, 4, false, false, true, {"A B", "C D"}},
        {"A B C D E", 2, 4, false, true, false, {}},
        {"1 2 3 4 5", 4, 1, false, false, true, {"1", "2", "3", "4"}},
    };
    for (const Row &r : rows) {
        // A refusal also empties the output, unlike with the decoders above, so the stale entry
        // must vanish in every row.
        V out{"stale"};
        EXPECT_EQ(J_str_wrap(r.text, r.lines, r.width, r.hard, r.fail, &out), r.ok) << r.text;
        EXPECT_EQ(out, r.out) << '"' << r.text << "\" " << r.width;
    }
}

// Fixed screen fields: every mode gives exactly the width asked, a longer
// text is cut at the side the mode keeps.
TEST(Text, JustifyFillsTheFieldExactly) {
    struct Row {
        const char *text;
        size_t width;
        // Mode 0 does not pad: "UP" stays two characters in a field of six. Centring puts the odd
        // blank on the right, so three spare blanks split into 1 and 2.
        unsigned mode;
        const char *out;
    } rows[] = {
        {"UP", 6, J_JUSTIFY_LEFT, "UP    "},
        {"UP", 6, J_JUSTIFY_RIGHT, "    UP"},
        {"UP", 5, J_JUSTIFY_CENTRE, " UP  "},
        {"UP", 6, 0, "UP"},
        {"  UP ", 6, J_JUSTIFY_LEFT | J_JUSTIFY_TRIM, "UP    "},
        {"SELECTION", 7, J_JUSTIFY_LEFT, "SELECTI"},
        {"SELECTION", 7, J_JUSTIFY_RIGHT | J_JUSTIFY_KEEP_END, "LECTION"},
        {"", 3, J_JUSTIFY_LEFT, "   "},
        {"ABC", 0, J_JUSTIFY_LEFT, ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(J_str_justify(r.text, r.width, r.mode), r.out) << r.text << " " << r.mode;
    EXPECT_EQ(J_str_justify("7", 3, J_JUSTIFY_RIGHT, '0'), "007");
}

}  // namespace
