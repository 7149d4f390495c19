// The TLV library: what drivers and the service hand it (card records,
// templates, authorization responses) must come back byte for byte; bad
// input must be refused without reading past it.
#include "jtlv/tlv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "freed_memory.h"
#include "tlv_internal.h"

namespace {

// Feeds hex text through the library's C interface and compares what comes back with literal text:
// parse builds a set, out writes it again, and the other tests query, merge, extend or dump such
// sets. Test input is either spelled out by hand or built from the inside out by tlv, with strip
// taking out blanks that only group the digits. Sets and texts returned by the library are held by
// smart pointers whose deleters call the library's own release functions, so a failed assertion
// that leaves a test early still frees them. The last test runs parsing, writing and merging while
// the freed-block check is armed, and needs its results destroyed before the hits are read.
struct SetDeleter {
    void operator()(J_tlv_set_t *s) const { J_kvs_destroy(s); }
};
using Set = std::unique_ptr<J_tlv_set_t, SetDeleter>;

// Texts go back through J_tlv_free rather than delete. unique_ptr skips the deleter for null, so a
// refused call needs no special case.
struct TextDeleter {
    void operator()(char *t) const { J_tlv_free(t); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// One object, with a BER length written independently of the library.
std::string tlv(const std::string &tag, const std::string &value) {
    // The value is hex text, two digits to a byte, so it must have an even number of digits; the
    // length written counts bytes.
    size_t n = value.size() / 2;
    char len[32];
    // Picks the shortest length form, which the byte-for-byte comparisons rely on because the
    // library writes lengths short. 600 digits are 300 bytes, or 0x012C, which gives "82012C"; 16
    // digits give just "08".
    if (n < 0x80)
        snprintf(len, sizeof len, "%02zX", n);
    else if (n < 0x100)
        snprintf(len, sizeof len, "81%02zX", n);
    else if (n < 0x10000)
        snprintf(len, sizeof len, "82%04zX", n);
    else
        snprintf(len, sizeof len, "83%06zX", n);
    return tag + len + value;
}

// Returns a null Set when the text is refused. The buffer starts out empty, so err ends up empty
// unless the library wrote a reason into it.
Set parse(const std::string &hex, std::string *err = nullptr) {
    char buf[64] = "";
    Set s(J_tlv_parse_tlv(hex.c_str(), buf, sizeof buf));
    if (err)
        *err = buf;
    return s;
}

// A null tag writes the whole set, otherwise just that object. The "<null>" marker keeps a null
// result apart from an empty text, and avoids building a std::string from a null pointer.
std::string out(const J_tlv_set_t *set, const char *tag = nullptr) {
    Text t(J_tlv_output_tlv(set, tag, nullptr, 0));
    return t ? t.get() : "<null>";
}

// A contact chip read as an RBA or XPI terminal hands it over for an
// authorization request.
const std::string visa_arqc =
    "4F07A0000000031010"
    "500B5649534120435245444954"
    "57134761739001010010D22122011143804400000F"
    "5A084761739001010010"
    "5F24032212315F2A0208405F340101"
    "82021800"
    "8407A0000000031010"
    "95050080008000"
    "9A032312189C0100"
    "9F02060000000010009F0306000000000000"
    "9F0607A0000000031010"
    "9F10070601 0A03A0A802"
    "9F1A0208409F1E083132333435363738"
    "9F26081A2B3C4D5E6F70819F2701809F3303E0F8C89F34031E0300"
    "9F3501229F360200019F3704123456789F3901059F4E0454455354";

std::string strip(std::string s) {
    // remove moves the kept characters forward and returns their new end; erase then cuts off the
    // leftover tail.
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

TEST(TlvRoundTrip, RealRecordsComeBackByteForByte) {
    std::string fci =
        tlv("6F", tlv("84", "A0000000031010") +
                      tlv("A5", tlv("50", "5649534120435245444954") + tlv("87", "01") +
                                    tlv("BF0C", tlv("9F4D", "0B0A"))));
    std::string record =
        tlv("70", tlv("8C", std::string(60, 'A')) + tlv("8D", std::string(40, 'B')) +
                      tlv("5F20", "43415244484F4C4445522F41") + tlv("8E", std::string(28, '0')) +
                      tlv("9F0D", "F040FC8000"));
    std::string response =
        tlv("77", tlv("9F27", "80") + tlv("9F36", "0001") + tlv("9F26", "1122334455667788") +
                      tlv("9F10", "06010A03A0A802"));
    std::string host = tlv("91", "1122334455667788") + "8A023030" +
                       tlv("71", tlv("9F18", "00000001") + tlv("86", "8424000004AABBCCDD"));
    std::string certificate = tlv("90", std::string(600, 'C'));  // two-byte length form
    const std::string records[] = {strip(visa_arqc), strip(fci), strip(record), response, host,
                                   certificate,      "8A025A33"};
    // Exact equality is a fair demand here because the records are upper case, use shortest
    // lengths, and have no padding or repeated tags; the tests below cover input that is rewritten
    // on the way.
    for (const std::string &rec : records) {
        SCOPED_TRACE(rec.substr(0, 40));
        std::string err;
        Set s = parse(rec, &err);
        ASSERT_TRUE(s) << err;
        EXPECT_EQ(out(s.get()), rec);
    }
}

TEST(TlvRoundTrip, LowerCaseInputAndPaddingComeOutNormalized) {
    // Zero bytes before and between objects are skipped as padding: two lead the text and one
    // stands between 8A and 9F27.
    Set s = parse("00008a025a33009f270180");
    ASSERT_TRUE(s);
    EXPECT_EQ(out(s.get()), "8A025A339F270180");
    EXPECT_STREQ(J_tlv_tag_get_data_raw(s.get(), "8a"), "5A33");
}

TEST(TlvRoundTrip, NonMinimalLengthIsReadAndWrittenShort) {
    // In the first object 81 06 is a long form of length 6. In the second the first 82 is the tag
    // and the next 82 announces two length bytes, 0002.
    Set s = parse(
        "9F028106000000001000"
        "82820002"
        "1800");
    ASSERT_TRUE(s);
    EXPECT_EQ(out(s.get()),
              "9F0206000000001000"
              "82021800");
}

TEST(TlvRoundTrip, TemplateStaysOneEntryWhoseValueParsesAgain) {
    Set s = parse(strip("E2 0B 9F2701 80 9F3604 00010203"));
    ASSERT_TRUE(s);
    // The 11 bytes under E2 hold two objects, yet the set counts one entry: members of a template
    // are checked but not lifted into the outer set.
    EXPECT_EQ(J_kvs_count(s.get()), 1u);
    Set inner = parse(J_tlv_tag_get_data_raw(s.get(), "E2"));
    ASSERT_TRUE(inner);
    EXPECT_STREQ(J_tlv_tag_get_data_raw(inner.get(), "9F36"), "00010203");
}

TEST(TlvRoundTrip, RepeatedTagKeepsLastValueInFirstPlace) {
    Set s = parse("8A0230309F2701808A023035");
    ASSERT_TRUE(s);
    EXPECT_EQ(out(s.get()), "8A0230359F270180");
}

TEST(TlvRoundTrip, EmptyTextIsAnEmptySet) {
    for (const char *text : {"", static_cast<const char *>(nullptr)}) {
        Set s(J_tlv_parse_tlv(text, nullptr, 0));
        ASSERT_TRUE(s);
        EXPECT_EQ(J_kvs_count(s.get()), 0u);
        // Comparing with "" also rules out a null result, which out would show as "<null>".
        EXPECT_EQ(out(s.get()), "");
    }
}

// Wraps a four-byte object in the given number of 70 templates; nest(2) is "700670048A025A33".
std::string nest(int levels) {
    std::string v = "8A025A33";
    for (int i = 0; i < levels; i++) v = tlv("70", v);
    return v;
}

TEST(TlvParse, MalformedInputIsRefusedWithAReason) {
    struct Case {
        const char *what;
        std::string hex;
    };
    // Several rows have further bytes after the fault, which must not repair it. In the last row
    // the template holds the single byte 9F, so its tag is cut even though 9F follows outside. The
    // five-byte length field encodes just 1 and a byte does follow, so it is the size of the field
    // that gets refused.
    const Case cases[] = {
        {"odd length", "8A025A3"},
        {"not hex", "8A02ZZ33"},
        {"tag cut after first byte", "9F"},
        {"tag cut in continuation", "9F81"},
        {"tag longer than four bytes", "9F8181818101 00"},
        {"length missing", "9F02"},
        {"long length cut", "9F028200"},
        {"indefinite length", "70805A014100 00"},
        {"length field of five bytes", "9F02850000000001 00"},
        {"value past end", "9F020600000000"},
        {"huge length", "9F0284FFFFFFFF00"},
        {"second object cut", "8A025A339F27"},
        {"inner length past its template", "70035A05414243"},
        {"inner tag cut inside template", "7001 9F 9F2701 80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_FALSE(parse(strip(c.hex), &err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(TlvParse, DeepNestingIsRefusedAsSuch) {
    std::string err;
    EXPECT_FALSE(parse(nest(1000), &err));
    // The lengths at all levels are correct, so depth is the one thing to object to; the exact
    // text tells this refusal from a length error.
    EXPECT_EQ(err, "nesting too deep");
}

TEST(TlvParse, ReasonableNestingIsAccepted) {
    Set s = parse(nest(8));
    ASSERT_TRUE(s);
    EXPECT_EQ(out(s.get()), nest(8));
}

TEST(TlvParse, BinaryParserStopsAtTheGivenLength) {
    // The length covers only the first object; the bytes after must not be seen.
    const unsigned char data[] = {0x8A, 0x02, 0x5A, 0x33, 0x9F, 0x27, 0x01, 0x80};
    Set s(J_tlv_parse_tlv_bin(data, 4, nullptr, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(out(s.get()), "8A025A33");
    // Six bytes end right after tag 9F27. Its length and value do lie next in the array, so
    // accepting this would mean reading past the given length.
    EXPECT_FALSE(J_tlv_parse_tlv_bin(data, 6, nullptr, 0));
}

TEST(TlvMerge, SecondTextWinsAndOrderOfFirstIsKept) {
    struct Case {
        const char *first, *second, *expect;
    };
    // A null text counts as empty on either side, and two empty texts merge to "" rather than
    // null. In the last row 9F27 and 9F36 change value in place while the new 91 goes to the end.
    const Case cases[] = {
        {"8A025A339F3403020300", "8A023030", "8A0230309F3403020300"},
        {"9F270180", "9F36020001", "9F2701809F36020001"},
        {"9F270180", nullptr, "9F270180"},
        {nullptr, "9f270140", "9F270140"},
        {"", "", ""},
        {"9F2701809F36020001", "9F2701409F3602000291020102", "9F2701409F360200029102 0102"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " + " +
                     (c.second ? c.second : "(null)"));
        char err[16];
        Text merged(J_tlv_merge_tlv(c.first, c.second, err, sizeof err));
        ASSERT_TRUE(merged) << err;
        EXPECT_EQ(std::string(merged.get()), strip(c.expect));
    }
}

TEST(TlvMerge, UnparsableTextFailsWithATerminatedShortReason) {
    for (auto [first, second] :
         {std::pair{"8A025A33", "9F02"}, std::pair{"70035A05414243", "8A025A33"}}) {
        char err[16];
        // Filled with 'x', the buffer has no zero byte of its own, so the terminator found below
        // must have come from the library.
        memset(err, 'x', sizeof err);
        EXPECT_EQ(J_tlv_merge_tlv(first, second, err, sizeof err), nullptr);
        EXPECT_NE(memchr(err, '\0', sizeof err), nullptr);
        EXPECT_GT(strlen(err), 0u);
    }
}

TEST(TlvTags, InsertStoresTextOrHexUnderTheNormalizedTag) {
    Set s = parse("");
    char err[64];
    ASSERT_TRUE(J_tlv_tag_insert_ascii(s.get(), "9F53", "R", err, sizeof err));
    ASSERT_TRUE(J_tlv_tag_insert_binary(s.get(), "9f66", "a6004000", err, sizeof err));
    // An empty value is legal and is stored with length 00, giving "9F6E00" in the output.
    ASSERT_TRUE(J_tlv_tag_insert_binary(s.get(), "9F6E", "", err, sizeof err));
    EXPECT_STREQ(J_tlv_tag_get_data_raw(s.get(), "9F53"), "52");
    EXPECT_EQ(out(s.get()), "9F5301529F6604A60040009F6E00");
    EXPECT_EQ(out(s.get(), "9F66"), "9F6604A6004000");
    EXPECT_EQ(out(s.get(), "8A"), "<null>");
}

TEST(TlvTags, BadTagOrValueIsRefusedAndSetUnchanged) {
    Set s = parse("8A025A33");
    struct Case {
        const char *tag, *hex;
    };
    // "9F" lacks its second byte, "9F0201" has one byte too many because 02 ends the tag, and "00"
    // is padding rather than a tag. The last two rows have a good tag with an odd digit count and
    // with non-hex digits.
    const Case cases[] = {{"", "00"},   {nullptr, "00"}, {"9F", "00"},  {"9F0201", "00"},
                          {"ZZ", "00"}, {"00", "00"},    {"8A", "ABC"}, {"8A", "GG"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag ? c.tag : "(null)") + "=" + c.hex);
        char err[64] = "";
        EXPECT_FALSE(J_tlv_tag_insert_binary(s.get(), c.tag, c.hex, err, sizeof err));
        EXPECT_GT(strlen(err), 0u);
    }
    // 8A was the target of two refused inserts, so its old value shows that a bad value is caught
    // before the entry is touched.
    EXPECT_EQ(out(s.get()), "8A025A33");
}

TEST(TlvTags, GetDataGivesTheValueInItsEmvFormat) {
    Set s = parse(strip(visa_arqc));
    ASSERT_TRUE(s);
    struct Case {
        const char *tag, *expect;
    };
    const Case cases[] = {
        {"50", "VISA CREDIT"},                            // text
        {"57", "4761739001010010=22122011143804400000"},  // track 2: separator, no padding
        {"5A", "4761739001010010"},                       // compressed numeric
        {"9F02", "000000001000"},                         // numeric
        {"9F34", "1E0300"},                               // binary
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_TRUE(J_tlv_tag_get_data(s.get(), c.tag, buf, sizeof buf)) << c.tag;
        EXPECT_STREQ(buf, c.expect) << c.tag;
    }
    // Five bytes hold four characters and the terminator. A value that does not fit is cut short
    // and still reported as found.
    char small[5] = "xxxx";
    EXPECT_TRUE(J_tlv_tag_get_data(s.get(), "57", small, sizeof small));
    EXPECT_STREQ(small, "4761");
    // For an absent tag the call returns false and also empties the buffer, so the old "xxx" must
    // be gone.
    char buf[8] = "xxx";
    EXPECT_FALSE(J_tlv_tag_get_data(s.get(), "9F6E", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
}

TEST(TlvTags, NamesAreKnownForTheTagsDriversRelyOn) {
    ASSERT_TRUE(jtlv::names_sorted());
    for (const char *tag :
         {"4F",   "57",   "5A",   "5F2D", "71",   "72",   "84",   "8A",   "91",   "9F02",
          "9F1D", "9F34", "9F39", "9F4E", "9F53", "9F5B", "9F66", "9F6D", "9F6E", "9f34"})
        EXPECT_STRNE(J_tlv_tag_name(tag), "") << tag;
    // Unknown, empty and malformed tags give an empty name, not null, so callers can print the
    // result directly.
    for (const char *tag : {"DF8129", "FF1E", "", "XYZ"})
        EXPECT_STREQ(J_tlv_tag_name(tag), "") << tag;
    EXPECT_STREQ(J_tlv_tag_name(nullptr), "");
}

TEST(TlvDump, OneLinePerTagWithCardDataMasked) {
    Set s = parse(strip(visa_arqc));
    ASSERT_TRUE(s);
    Text dump(J_tlv_dump(s.get()));
    std::string d = dump.get();
    // One line per entry holds because this record contains no templates; their members would add
    // lines of their own.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), static_cast<long>(J_kvs_count(s.get())));
    EXPECT_NE(d.find("9F02 Amount, Authorised (Numeric) [6]: 000000001000\n"), std::string::npos);
    EXPECT_NE(d.find("5A Application Primary Account Number (PAN) [8]: <masked>\n"),
              std::string::npos);
    EXPECT_EQ(d.find("47617390"), std::string::npos);  // neither PAN nor track 2
    Text empty(J_tlv_dump(nullptr));
    EXPECT_STREQ(empty.get(), "");
}

TEST(TlvDump, CardDataInsideTemplatesIsMaskedToo) {
    Set s = parse(tlv("70", tlv("5A", "4761739001010010") + tlv("5F24", "221231")) + "8A023030");
    ASSERT_TRUE(s);
    char err[32];
    // Inserted directly because a template's contents are checked when parsing. Read as TLV, the
    // value would be tag 47 with length 0x61, or 97 bytes, with only six left, so the dump cannot
    // pick out members and masks it whole.
    ASSERT_TRUE(J_tlv_tag_insert_binary(s.get(), "77", "4761739001010010", err,
                                        sizeof err));  // not TLV inside
    Text dump(J_tlv_dump(s.get()));
    EXPECT_STREQ(dump.get(),
                 "70 READ RECORD Response Message Template [16]:\n"
                 "  5A Application Primary Account Number (PAN) [8]: <masked>\n"
                 "  5F24 Application Expiration Date [3]: 221231\n"
                 "8A Authorisation Response Code [2]: 3030\n"
                 "77 Response Message Template Format 2 [8]: <masked>\n");
}

}  // namespace

namespace {

// The card's account number in the forms it passes through here: raw bytes
// inside the TLV buffers and upper-case hexadecimal in the texts.
const std::string kPan = "4761739001010010";
// The explicit length is needed because the seventh byte is zero; without it the string would end
// after six bytes.
const std::string kPanBytes("\x47\x61\x73\x90\x01\x01\x00\x10", 8);

// Card data must not be left behind in memory given back to the heap: the
// writer's buffer grows tag by tag, and the hex decoder may stop half-way
// through a value when the text turns out malformed.
TEST(TlvSecrets, NoCardDataIsLeftInFreedMemory) {
    // A chip record big enough that the output grows many times after the PAN.
    std::string record = tlv("5A", kPan) + tlv("57", kPan + "D25122010000000000000F");
    // The decimal numbers 10 to 49 serve as hex digits, giving 40 distinct tags 9F10 to 9F49, so
    // none replaces another. Each object takes 35 bytes, 1400 in all.
    for (int i = 0; i < 40; i++) record += tlv("9F" + std::to_string(10 + i), std::string(64, 'A'));
    struct {
        const char *name;
        std::string needle;
        std::function<void()> run;
    } rows[] = {
        {"writing a set", kPanBytes,
         [&] {
             // The set and the text are destroyed when the lambda ends, while the check is still
             // armed. A failed ASSERT leaves only the lambda, so the loop below still disarms the
             // check.
             Set s(J_tlv_parse_tlv(record.c_str(), nullptr, 0));
             ASSERT_TRUE(s);
             Text out(J_tlv_output_tlv(s.get(), nullptr, nullptr, 0));
             ASSERT_TRUE(out);
         }},
        {"merging texts", kPanBytes,
         [&] {
             Text out(J_tlv_merge_tlv(record.c_str(), "8A023030", nullptr, 0));
             ASSERT_TRUE(out);
         }},
        {"malformed text after the PAN", kPanBytes,
         [&] {
             // Two characters keep the digit count even, so the text is not refused for odd
             // length, and the bad digit comes after the whole record.
             std::string bad = record + "Z0";
             EXPECT_FALSE(Set(J_tlv_parse_tlv(bad.c_str(), nullptr, 0)));
         }},
    };
    for (auto &r : rows) {
        freed_memory::watch(r.needle);
        r.run();
        // Read before disarming, because watch sets the count back to zero.
        int hits = freed_memory::hits();
        freed_memory::watch("");
        EXPECT_EQ(hits, 0) << r.name;
    }
}

}  // namespace
