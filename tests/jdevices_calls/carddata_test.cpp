// The shared track parser: what each reader's layout yields, and what it
// refuses, since both the drivers and the service take the account from it.
#include <gtest/gtest.h>

#include <string>

#include "jdevices/jd_carddata.h"

namespace {

// Runs sample track texts through the three card parsers and checks which part of the text each
// one reports as account, expiry and name. The parsers return positions and lengths rather than
// copies, so a row passes when cutting the text at those positions gives the expected strings. One
// table drives all layouts, and the kind in each row picks the parser to call. A second test
// covers null arguments.
enum class Kind { Track1, Track2, Tracks };

// The text is a std::string because the parsers take a pointer and a length. The three expected
// strings are compared only when ok is true, so refused rows leave them empty.
struct Case {
    const char *name;
    Kind kind;
    std::string text;
    bool ok;
    const char *account, *expiry, *name_field;
};

std::string field(const std::string &t, size_t at, size_t len) {
    return len ? t.substr(at, len) : std::string("<none>");
}

TEST(CardData, FieldsOfEachTrackLayoutAndWhatIsRefused) {
    // In the first row the account starts at 2 with length 16, the name at 19 with length 8 and
    // the expiry at 28 with length 4. A missing or malformed expiry still leaves the card
    // accepted, while a bad account or a missing separator refuses it.
    const Case cases[] = {
        {"track 1 with name", Kind::Track1, "%B4111111111111111^DOE/JOHN^2512101?", true,
         "4111111111111111", "2512", "DOE/JOHN"},
        {"track 1 with an empty name", Kind::Track1, "%B4111111111111111^^2512101?", true,
         "4111111111111111", "2512", "<none>"},
        {"track 1 without name field", Kind::Track1, "%B4111111111111111^", true,
         "4111111111111111", "<none>", "<none>"},
        {"track 1 without sentinel", Kind::Track1, "4111111111111111^A/B^2512", true,
         "4111111111111111", "2512", "A/B"},
        {"track 1 masked", Kind::Track1, "%B476173******0010^TEST/CARD^2512?", true,
         "476173******0010", "2512", "TEST/CARD"},
        {"track 1 short expiry", Kind::Track1, "%B4111111111111111^DOE/JOHN^25", true,
         "4111111111111111", "<none>", "DOE/JOHN"},
        {"track 1 no separator", Kind::Track1, "%B4111111111111111DOE", false, "", "", ""},
        {"track 1 empty account", Kind::Track1, "%B^DOE/JOHN^2512", false, "", "", ""},
        {"track 1 non-digits", Kind::Track1, "%B4111ABCD11111111^DOE/JOHN^2512", false, "", "", ""},
        {"track 1 account too long", Kind::Track1, "%B41111111111111111111^N^2512", false, "", "",
         ""},
        {"track 2 with =", Kind::Track2, ";5454545454545454=2512101?", true, "5454545454545454",
         "2512", "<none>"},
        {"track 2 without sentinel", Kind::Track2, "5454545454545454=2512", true,
         "5454545454545454", "2512", "<none>"},
        {"track 2 with D", Kind::Track2, "4761739001010010D24122011143804400000F", true,
         "4761739001010010", "2412", "<none>"},
        {"tag 57 as text", Kind::Track2, "4761739001010010=24122011143804400000", true,
         "4761739001010010", "2412", "<none>"},
        {"track 2 expiry not digits", Kind::Track2, "5454545454545454=25AB", true,
         "5454545454545454", "<none>", "<none>"},
        {"track 2 too short", Kind::Track2, "5454545454545454=", true, "5454545454545454", "<none>",
         "<none>"},
        {"track 2 no separator", Kind::Track2, ";5454545454545454", false, "", "", ""},
        {"track 2 empty account", Kind::Track2, "=2512", false, "", "", ""},
        {"track 2 non-digits", Kind::Track2, "54545x5454545454=2512", false, "", "", ""},
        {"empty", Kind::Track2, "", false, "", "", ""},
        {"both tracks: track 1 wins", Kind::Tracks,
         "%B4111111111111111^DOE/JOHN^2512101?;5454545454545454=2612101?", true, "4111111111111111",
         "2512", "DOE/JOHN"},
        {"bad track 1 falls back to track 2", Kind::Tracks,
         "%B^DOE/JOHN^2512101?;5454545454545454=2612101?", true, "5454545454545454", "2612",
         "<none>"},
        {"track 2 alone", Kind::Tracks, ";6011000990139424=2512?", true, "6011000990139424", "2512",
         "<none>"},
        {"no track", Kind::Tracks, "garbage", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Left unset on purpose of the check below: a refused parse has to write account_len
        // itself for it to read as 0.
        JD_card_fields_t f;
        int ok = 0;
        switch (c.kind) {
            case Kind::Track1:
                ok = JD_card_parse_track1(c.text.data(), c.text.size(), &f);
                break;
            case Kind::Track2:
                ok = JD_card_parse_track2(c.text.data(), c.text.size(), &f);
                break;
            case Kind::Tracks:
                ok = JD_card_parse_tracks(c.text.data(), c.text.size(), &f);
                break;
        }
        // A mismatch ends the whole test here, before positions from an unexpected result are
        // used; the trace names the row.
        ASSERT_EQ(ok != 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(f.account_len, 0u);
            continue;
        }
        // Positions count from the start of the whole text, also when track 2 follows track 1. In
        // the fallback row the track 2 account starts at 21, and its expiry 2612 differs from
        // track 1's 2512, which shows the track used.
        EXPECT_EQ(field(c.text, f.account_at, f.account_len), c.account);
        EXPECT_EQ(field(c.text, f.expiry_at, f.expiry_len), c.expiry);
        EXPECT_EQ(field(c.text, f.name_at, f.name_len), c.name_field);
    }
}

// Null is refused with a 0 return whether the length given is zero or not.
TEST(CardData, NullTextOrFieldsAreRefused) {
    JD_card_fields_t f;
    EXPECT_EQ(JD_card_parse_track1(nullptr, 3, &f), 0);
    EXPECT_EQ(JD_card_parse_track2("1=2512", 6, nullptr), 0);
    EXPECT_EQ(JD_card_parse_tracks(nullptr, 0, &f), 0);
}

}  // namespace
