// Keyboard-wedge formats, one row per sample: what the text parses into.
// The samples are synthetic (test card numbers, made-up cipher text).
#include "quilvar/qt/wedge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Keys = std::map<std::string, std::string>;

// The keys stored; none when the text is refused, which the answer must
// tell alike.
Keys parse(std::string_view text) {
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(0), J_kvs_destroy);
    bool card = parseKeyboardData(text, d.get());
    Keys out;
    for (size_t i = 0; i < J_kvs_count(d.get()); i++)
        out[J_kvs_key_at(d.get(), i)] = J_kvs_value_at(d.get(), i);
    EXPECT_EQ(card, !out.empty());
    return out;
}

std::string hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// Character codes of text as hexadecimal pairs.
std::string codes(const std::string &text) {
    std::string out;
    for (unsigned char c : text) out += hex2(c);
    return out;
}

// An ID TECH hexadecimal record: "02", the length of everything but the 12
// characters of frame (low byte first), the type and what follows it (from
// offset 8), then a trailer standing in for check value and ETX. off shifts
// the length field to make it wrong on purpose.
std::string idtech(const std::string &type, const std::string &body, int off = 0) {
    std::string rest = type + body + "C303";
    size_t total = 6 + rest.size();
    unsigned len = unsigned(total - 12 + off);
    return "02" + hex2(len) + hex2(len >> 8) + rest;
}

const std::string kMasked1 = "%B4111********1111^TEST/CARD^2512***?";  // 37
const std::string kMasked2 = ";4111********1111=2512***?";             // 26
const std::string kKsn = "629949012C0000000001";
const std::string kEnc1(2 * padLength8(37), 'A');  // 80 characters
const std::string kEnc2(2 * padLength8(26), 'B');  // 64 characters
const std::string kHash(40, 'D');

std::string pipe(const std::string &enc1, const std::string &enc2) {
    return kMasked1 + kMasked2 + "|0600|" + enc1 + "|" + enc2 + "||||0000000||" + kKsn +
           "|1A2B||3C4D";
}

std::string heartland(const std::string &head, const std::string &enc2, const std::string &key) {
    return "<E1234567" + head + "|" + enc2 + "|NDU2|01|||" + key + "|>";
}

// Type 85 body after the type: S, N, the data field, the 40-character block,
// then the optional fields and the key serial number.
std::string keyed(unsigned s, const std::string &fields) {
    return "00" + hex2(0) + hex2(0) + hex2(0) + hex2(s) + hex2(13) + std::string(32, 'E') + kHash +
           fields + kKsn;
}

struct Row {
    const char *name;
    std::string text;
    Keys want;
};

std::vector<Row> rows() {
    std::string t80 = "00" + hex2(37) + hex2(26) + hex2(0);
    std::string t00 = "00" + hex2(37) + hex2(26) + hex2(0);
    std::string swipe80 =
        idtech("80", t80 + "03" + "83" + kMasked1 + kMasked2 + kEnc1 + kEnc2 + kKsn);
    std::string longest_body = "00" + hex2(255) + hex2(255) + hex2(255) + "87" + "BF" +
                               std::string(3 * 255, 'M') + std::string(3 * 512, 'E') +
                               std::string(3 * 40, 'H') + std::string(20, 'F') + kKsn;
    std::string longest = idtech("80", longest_body + "5A");
    Keys longest_keys = {{"e_trackdata", std::string(512, 'E') + "|" + std::string(512, 'E')},
                         {"e_id", "Drovelle|" + kKsn}};
    std::string lower = swipe80;
    lower[9] = 'a';  // "0a" is not the reader's upper-case header
    lower[8] = '0';
    return {
        {"clear track data", kMasked1 + kMasked2, {{"trackdata", kMasked1 + kMasked2}}},
        {"clear track 2 alone", kMasked2, {{"trackdata", kMasked2}}},
        {"clear tracks 1 to 3 at their longest",
         "%" + std::string(77, 'B') + "?;" + std::string(38, '4') + "?;" + std::string(105, '0') +
             "?",
         {{"trackdata", "%" + std::string(77, 'B') + "?;" + std::string(38, '4') + "?;" +
                            std::string(105, '0') + "?"}}},
        {"a stray key is no card", "a", {}},
        {"junk is no card", "hello, world", {}},
        {"a key typed before the swipe", "a" + kMasked1, {}},
        {"a key typed after the swipe", kMasked1 + "a", {}},
        {"a track without its end", "%B4111111111111111^TEST/CARD^2512", {}},
        {"an empty track", "%?", {}},
        {"track 1 one character too long", "%" + std::string(78, 'B') + "?", {}},
        {"track 3 one character too long", ";" + std::string(106, '0') + "?", {}},
        {"four tracks", kMasked2 + kMasked2 + kMasked2 + kMasked2, {}},
        {"a TAB inside the track", "%B4111\t1111^TEST/CARD^2512?", {}},
        {"an escape after the track", kMasked1 + "\x1b", {}},
        {"DEL inside the track",
         "%B4111\x7f"
         "1111^TEST/CARD^2512?",
         {}},
        {"a byte outside ASCII",
         "%B4111\xc3\xa9"
         "1111^TEST/CARD^2512?",
         {}},
        {"a carriage return between the tracks", kMasked1 + "\r" + kMasked2, {}},
        {"a NUL inside the track",
         std::string("%B41\0"
                     "11^TEST/CARD^2512?",
                     23),
         {}},

        {"pipe: both encrypted tracks",
         pipe("A1B2C3", "D4E5F6"),
         {{"e_trackdata", "A1B2C3|D4E5F6"}, {"e_id", "Drovelle|" + kKsn}}},
        {"pipe: no encrypted track 1",
         pipe("", "D4E5F6"),
         {{"e_trackdata", "D4E5F6"}, {"e_id", "Drovelle|" + kKsn}}},
        {"pipe: no encrypted track",
         pipe("", ""),
         {{"e_trackdata", ""}, {"e_id", "Drovelle|" + kKsn}}},
        {"pipe: lower-case cipher text is not the format", pipe("a1b2", ""), {}},
        {"pipe: one field too many is not the format", pipe("A1", "B2") + "|", {}},
        {"pipe: a TAB in the masked track", "%B4111\t" + pipe("A1", "B2").substr(37), {}},

        {"hex 80: encrypted tracks and key serial number",
         swipe80,
         {{"e_trackdata", kEnc1 + "|" + kEnc2}, {"e_id", "Drovelle|" + kKsn}}},
        {"hex 80: hashes and the extra block come before the key serial number",
         idtech("80", t80 + "83" + "9B" + kMasked1 + kMasked2 + kEnc1 + kEnc2 + kHash + kHash +
                          std::string(20, 'F') + kKsn),
         {{"e_trackdata", kEnc1 + "|" + kEnc2}, {"e_id", "Drovelle|" + kKsn}}},
        {"hex 80: no encrypted track gives the masked tracks joined",
         idtech("80", t80 + "03" + "80" + kMasked1 + kMasked2 + kKsn),
         {{"trackdata", kMasked1 + kMasked2}, {"e_id", "Drovelle|" + kKsn}}},
        {"hex 80: only encrypted track 2",
         idtech("80", "00" + hex2(0) + hex2(26) + hex2(0) + "02" + "02" + kMasked2 + kEnc2),
         {{"e_trackdata", kEnc2}}},
        {"hex 00: one cipher text for all tracks",
         idtech("00", t00 + kMasked1 + kMasked2 + std::string(2 * padLength8(63), 'C') + kHash +
                          kHash + kKsn),
         {{"e_trackdata", std::string(2 * padLength8(63), 'C')}, {"e_id", "Drovelle|" + kKsn}}},
        {"hex: length one over is not the format", idtech("80", t80 + "0380", 1), {}},
        {"hex: length one under is not the format", idtech("80", t80 + "0380", -1), {}},
        {"hex: lower-case header is not the format", lower, {}},
        {"hex: unknown type", idtech("81", t80 + "0383"), {}},
        {"hex 80: flags that are not hexadecimal", idtech("80", t80 + "G383"), {}},
        {"hex 80: control characters in the masked track never reach trackdata",
         idtech("80", "00" + hex2(5) + hex2(0) + hex2(0) + "01" + "00" + "%B4\x01?"),
         {}},
        // Three tracks of 255 characters, each masked, encrypted and
        // hashed, the extra block and the key serial number; "5A" pads the
        // sample's short trailer to a reader's six characters.
        {"hex 80: the longest record a reader can type", longest, longest_keys},
        {"hex 80: one character longer than that", idtech("80", longest_body + "5A0"), {}},
        {"hex 80: declared lengths past the end give shorter values",
         idtech("80", "00" + hex2(0xFF) + hex2(0xFF) + hex2(0xFF) + "07" + "87" + "%B41"),
         // Masked track 1 takes "%B41" and the trailer; nothing is left after it.
         {{"e_trackdata", ""}, {"e_id", "Drovelle|"}}},

        {"hex 85: expiry, street and ZIP",
         idtech("85", keyed(7, "04" + codes("2512") + hex2(5) + codes("1 Elm") + hex2(5) +
                                   codes("12345"))),
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn},
          {"expdate", "1225"},
          {"street", "1 Elm"},
          {"zip", "12345"}}},
        {"hex 85: no optional fields",
         idtech("85", keyed(0, "")),
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn}}},
        {"hex 85: expiry length other than 4 stores no expiry",
         idtech("85", keyed(5, "03" + hex2(5) + codes("12345"))),
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn},
          {"zip", "12345"}}},
        {"hex 85: a pair that is not hexadecimal ends the value",
         idtech("85", keyed(1, hex2(5) + "3132ZZ3435")),
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn},
          {"zip", "12"}}},
        {"hex 85: declared ZIP length past the end",
         idtech("85", "00" + hex2(0) + hex2(0) + hex2(0) + hex2(1) + hex2(13) +
                          std::string(32, 'E') + kHash + "FF" + codes("123")),
         // The ZIP takes the three codes and the trailer ("C3" is a character,
         // "03" another); no key serial number is left.
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", ""},
          {"zip", "123\xC3\x03"}}},
        {"hex 85: length field that is not hexadecimal",
         idtech("85", "00" + hex2(0) + hex2(0) + hex2(0) + "0G" + hex2(0)),
         {}},

        {"heartland: both tracks",
         heartland(kMasked1 + "|QUJDREVG|MTIz|" + kMasked2, "R0hJSktM", "OTk5OQ=="),
         {{"e_trackdata", "QUJDREVG|R0hJSktM"}, {"e_id", "Voltage|OTk5OQ=="}}},
        {"heartland: no masked tracks, pipes before the second track",
         heartland("||MTIz|ab|cd", "R0hJSktM", "S0VZ"),
         {{"e_trackdata", "R0hJSktM"}, {"e_id", "Voltage|S0VZ"}}},
        {"heartland: no key identifier", heartland("|QUJD||", "R0hJ", ""), {}},
        {"heartland: masked track 2 without its end",
         heartland("|QUJD||;4111", "R0hJ", "S0VZ"),
         {}},
        {"heartland: six digits", "<E123456|QUJD||||||01|||S0VZ|>", {}},
        {"heartland: an escape in the free field", heartland("|QUJD||\x1b[2J", "R0hJ", "S0VZ"), {}},
    };
}

TEST(KeyboardWedge, EachFormatParsesIntoItsKeys) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse(row.text), row.want);
    }
}

TEST(KeyboardWedge, EveryPrefixOfEachSampleStaysInsideTheText) {
    // Cut short anywhere, a sample must parse or be refused without a read
    // past its end (AddressSanitizer watches the heap copies), and answer
    // as it stored (parse() checks that).
    for (const Row &row : rows()) {
        for (size_t n = 0; n <= row.text.size(); n++) {
            SCOPED_TRACE(std::string(row.name) + " cut at " + std::to_string(n));
            // A heap block of exactly n bytes, so a read past it is caught.
            std::unique_ptr<char[]> cut(new char[n ? n : 1]);
            row.text.copy(cut.get(), n);
            parse(std::string_view(cut.get(), n));
        }
    }
}

TEST(KeyboardWedge, LongTextIsRefusedWithoutLookingAtIt) {
    // A paste of half a megabyte that a format's pattern would take.
    std::string paste = "%B" + std::string(500000, '4') + "?";
    EXPECT_EQ(parse(paste), Keys{});
    std::string pipes = pipe(std::string(500000, 'A'), "B2");
    EXPECT_EQ(parse(pipes), Keys{});
}

TEST(KeyboardWedge, TheLongestSampleIsAsLongAsTextMayBe) {
    for (const Row &row : rows()) {
        if (std::string_view(row.name) == "hex 80: the longest record a reader can type") {
            EXPECT_EQ(row.text.size(), kMaxWedgeText);
        }
    }
}

TEST(KeyboardWedge, TrimPipeRemovesOneAtEachEnd) {
    EXPECT_EQ(trimPipe("|a|"), "a");
    EXPECT_EQ(trimPipe("||"), "");
    EXPECT_EQ(trimPipe("|"), "");
    EXPECT_EQ(trimPipe("a||"), "a|");
    EXPECT_EQ(padLength8(0), 0u);
    EXPECT_EQ(padLength8(1), 8u);
    EXPECT_EQ(padLength8(16), 16u);
}

}  // namespace
