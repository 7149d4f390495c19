// STX framing: reader results, what each result consumes, body rules, writer bytes.
#include "comm_std.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

const std::string STX = "\x02", ETX = "\x03", FS = "\x1c";

std::string frame(const std::string &id, const std::string &body) { return STX + id + FS + body + ETX; }

struct Reader {
    std::unique_ptr<J_parser_t, void (*)(J_parser_t *)> parser{J_parser_create(), J_parser_destroy};
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> dict{J_kvs_create(1), J_kvs_destroy};
    comm_state_t cs;
    char err[256] = "";

    explicit Reader(const std::string &bytes) { J_parser_append(parser.get(), bytes.data(), bytes.size()); }
    int read()
    {
        J_kvs_clear(dict.get());
        return comm_parse_std(parser.get(), dict.get(), &cs, err, sizeof err);
    }
    std::map<std::string, std::string> pairs() const
    {
        std::map<std::string, std::string> m;
        for (const auto &[k, v] : dict->items)
            m[k] = v;
        return m;
    }
    std::string rest() const
    {
        return std::string(reinterpret_cast<const char *>(J_parser_data(parser.get())), J_parser_len(parser.get()));
    }
};

using Pairs = std::map<std::string, std::string>;

TEST(StdFraming, BodyLinesGiveTheseKeysAndValues)
{
    struct Case {
        const char *name;
        std::string body;
        Pairs want;
    };
    const Case cases[] = {
        {"ping in any case", "ping", {{"b_action", "ping"}}},
        {"ping ignores what follows", "PiNg\nusername=x", {{"b_action", "ping"}}},
        {"plain pairs, CR LF and bare CR", "a=1\r\nb=2\rc=3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"blanks trimmed, tabs kept", "  k  =  v w  \n", {{"k", "v w"}}},
        {"tab is not a blank", "k=\tv", {{"k", "\tv"}}},
        {"first = ends the key", "k=a=b", {{"k", "a=b"}}},
        {"ignored lines", "=v\nnovalue\n\n\nk=", {{"k", ""}}},
        {"quoted with doubled quote, tail dropped", "k = \"a\"\"b\"  x\nz=1", {{"k", "a\"b"}, {"z", "1"}}},
        {"quoted value keeps CR LF", "k=\"line1\r\nline2\"\nn=2", {{"k", "line1\r\nline2"}, {"n", "2"}}},
        {"quote after tab opens a quoted value", "k=\t\"x y\"", {{"k", "x y"}}},
        {"inner quote is ordinary", "k=a\"b", {{"k", "a\"b"}}},
        {"empty quoted value", "k=\"\"\nz=1", {{"k", ""}, {"z", "1"}}},
        {"unclosed quote takes the body, last char as its quote", "k=\"abc\ndef!", {{"k", "abc\ndef"}}},
        {"unclosed quote at the very end", "k=\"", {{"k", ""}}},
        {"repeated key keeps last value, any case", "Key=1\nkey=2", {{"Key", "2"}}},
    };
    for (const auto &c : cases) {
        Reader r(frame("A1", c.body));
        ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE) << c.name << ": " << r.err;
        EXPECT_EQ(r.pairs(), c.want) << c.name;
        EXPECT_EQ(r.cs.identifier, "A1") << c.name;
        EXPECT_EQ(r.rest(), "") << c.name;
    }
}

TEST(StdFraming, MalformedFramesGiveTheirTextAndConsumeOnlyTheirBytes)
{
    struct Case {
        const char *name;
        std::string bytes;
        const char *err;
        std::string left;  // what stays for the next read
    };
    const Case cases[] = {
        {"stray byte drops one byte", "xy" + frame("1", "a=b"), "Missing STX", "y" + frame("1", "a=b")},
        {"empty identifier", STX + FS + "a=b" + ETX + "z", "Missing FS", "z"},
        {"no FS at all", STX + "abc" + ETX, "Missing FS", ""},
        {"broken-off frame before the next one", STX + "1" + FS + "a=b" + frame("2", "c=d"), "Missing ETX",
         frame("2", "c=d")},
        {"broken-off frame with no ETX anywhere", STX + "1" + FS + "a" + STX + "2", "Missing ETX", STX + "2"},
    };
    for (const auto &c : cases) {
        Reader r(c.bytes);
        EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED) << c.name;
        EXPECT_STREQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.rest(), c.left) << c.name;
    }
}

TEST(StdFraming, TwoStrayBytesCostTwoReadsThenTheFrameIsRead)
{
    Reader r("\r\n" + frame("7", "b_action=status"));
    EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED);
    EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED);
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(), (Pairs{{"b_action", "status"}}));
    EXPECT_EQ(r.cs.identifier, "7");
}

TEST(StdFraming, IncompleteFrameConsumesNothingAndCompletesLater)
{
    const std::string whole = frame("id-9", "a=1\nb=\"x\ny\"\n");
    Reader r("");
    for (size_t i = 0; i + 1 < whole.size(); i++) {
        J_parser_append(r.parser.get(), &whole[i], 1);
        ASSERT_EQ(r.read(), COMM_PARSE_INCOMPLETE) << "after " << i + 1 << " bytes";
        ASSERT_EQ(r.rest(), whole.substr(0, i + 1));
    }
    J_parser_append(r.parser.get(), &whole.back(), 1);
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(), (Pairs{{"a", "1"}, {"b", "x\ny"}}));
}

TEST(StdFraming, BackToBackFramesAreReadOneAtATime)
{
    Reader r(frame("1", "a=1") + frame("2", "b=2"));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "1");
    EXPECT_EQ(r.pairs(), (Pairs{{"a", "1"}}));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "2");
    EXPECT_EQ(r.pairs(), (Pairs{{"b", "2"}}));
}

TEST(StdFraming, IdentifierKeepsAnyByteButFs)
{
    const std::string id("a\0b \xff", 5);
    Reader r(frame(id, "k=v"));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, id);
}

TEST(StdFraming, OversizedFrameIsRefusedInsteadOfBuffered)
{
    // An endless frame: once past the cap it is dropped with an error.
    std::string big = STX + "1" + FS + "b_b64data=";
    big.resize(COMM_MAX_REQUEST + 10, 'A');
    Reader r(big);
    EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED);
    EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
    EXPECT_EQ(r.rest(), "");

    // A frame just under the cap is still taken (firmware uploads).
    std::string ok = STX + "1" + FS + "b_b64data=";
    ok.resize(COMM_MAX_REQUEST - 1, 'A');
    ok += ETX;
    Reader r2(ok);
    ASSERT_EQ(r2.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(J_kvs_get(r2.dict.get(), "b_b64data")[0], 'A');
}

std::string write(const comm_state_t *cs, const J_kvs_t *dict, const char *csv)
{
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_std(buf.get(), cs, dict, csv);
    return std::string(reinterpret_cast<const char *>(J_buf_data(buf.get())), J_buf_len(buf.get()));
}

TEST(StdFraming, ReplyBytesQuoteOnlyValuesWithQuoteOrLf)
{
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "code", "AUTH");
    J_kvs_set(d.get(), "lf", "a\nb");
    J_kvs_set(d.get(), "cr", "a\rb");
    J_kvs_set(d.get(), "q", "say \"hi\"");
    J_kvs_set(d.get(), "empty", "");
    comm_state_t cs;
    cs.identifier = "ID42";
    EXPECT_EQ(write(&cs, d.get(), nullptr), STX + "ID42" + FS +
                                                "code=AUTH\r\nlf=\"a\nb\"\r\ncr=a\rb\r\nq=\"say \"\"hi\"\"\"\r\n"
                                                "empty=\r\n" +
                                                ETX);
    EXPECT_EQ(write(nullptr, d.get(), "h1,h2\n1,2\n"), STX + FS + "h1,h2\n1,2\n" + ETX);
}

TEST(StdFraming, RepliesReadBackToTheSamePairs)
{
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "verbiage", "two\nlines \"quoted\"");
    J_kvs_set(d.get(), "b_errorcode", "SUCCESS");
    comm_state_t cs;
    cs.identifier = "x";
    Reader r(write(&cs, d.get(), nullptr));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(), (Pairs{{"verbiage", "two\nlines \"quoted\""}, {"b_errorcode", "SUCCESS"}}));
}

TEST(StdFraming, UnescapeQuotesHalvesEveryPair)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"\"\"", "\""}, {"a\"\"b\"\"", "a\"b\""}, {"\"\"\"", "\"\""}, {"\"", "\""}};
    for (const auto &[in, out] : cases) {
        std::string s = in;
        UnescapeQuotes(s.data());
        EXPECT_STREQ(s.c_str(), out) << in;
        std::string t = in;
        UnescapeQuotes(&t);
        EXPECT_EQ(t, out) << in;
    }
}

}  // namespace
