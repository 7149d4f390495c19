// STX framing: reader results, what each result consumes, body rules, writer bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quilvar/pos/comm_std.h"

namespace {

// Strings rather than parts of longer literals, so that a digit or letter after them cannot be
// taken into the hex escape.
const std::string STX = "\x02", ETX = "\x03", FS = "\x1c";

// Nothing is escaped or checked here, so the tests can also use it to place control bytes or
// malformed lines in a body.
std::string frame(const std::string &id, const std::string &body) {
    return STX + id + FS + body + ETX;
}

// Holds one parser across several reads, as a connection would. Bytes that a read leaves behind
// are seen by the next one, and a test can append more through parser in between.
struct Reader {
    std::unique_ptr<J_parser_t, void (*)(J_parser_t *)> parser{J_parser_create(), J_parser_destroy};
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> dict{J_kvs_create(1), J_kvs_destroy};
    comm_state_t cs;
    char err[256] = "";

    explicit Reader(const std::string &bytes) {
        J_parser_append(parser.get(), bytes.data(), bytes.size());
    }
    // The dictionary is emptied first so that pairs() shows this read alone; the parser keeps its
    // bytes.
    int read() {
        J_kvs_clear(dict.get());
        return comm_parse_std(parser.get(), dict.get(), &cs, err, sizeof err);
    }
    // A sorted map makes comparisons independent of the order in which the pairs were read.
    std::map<std::string, std::string> pairs() const {
        std::map<std::string, std::string> m;
        for (const auto &[k, v] : dict->items) m[k] = v;
        return m;
    }
    // Built from pointer and length because the bytes may include zeros.
    std::string rest() const {
        return std::string(reinterpret_cast<const char *>(J_parser_data(parser.get())),
                           J_parser_len(parser.get()));
    }
};

using Pairs = std::map<std::string, std::string>;

TEST(StdFraming, BodyLinesGiveTheseKeysAndValues) {
    struct Case {
        const char *name;
        std::string body;
        Pairs want;
    };
    // Three cases traced. In k = "a""b"  x the value starts at the quote, the doubled quote gives
    // one, and the x after the closing quote is dropped, leaving a"b. An unclosed quote runs to
    // the end of the body and gives up its last character, so the ! of def! is lost. For Key=1
    // then key=2, the first spelling stays with the last value.
    const Case cases[] = {
        {"ping in any case", "ping", {{"b_action", "ping"}}},
        {"ping ignores what follows", "PiNg\nusername=x", {{"b_action", "ping"}}},
        {"plain pairs, CR LF and bare CR",
         "a=1\r\nb=2\rc=3\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"blanks trimmed, tabs kept", "  k  =  v w  \n", {{"k", "v w"}}},
        {"tab is not a blank", "k=\tv", {{"k", "\tv"}}},
        {"first = ends the key", "k=a=b", {{"k", "a=b"}}},
        {"ignored lines", "=v\nnovalue\n\n\nk=", {{"k", ""}}},
        {"quoted with doubled quote, tail dropped",
         "k = \"a\"\"b\"  x\nz=1",
         {{"k", "a\"b"}, {"z", "1"}}},
        {"quoted value keeps CR LF",
         "k=\"line1\r\nline2\"\nn=2",
         {{"k", "line1\r\nline2"}, {"n", "2"}}},
        {"quote after tab opens a quoted value", "k=\t\"x y\"", {{"k", "x y"}}},
        {"inner quote is ordinary", "k=a\"b", {{"k", "a\"b"}}},
        {"empty quoted value", "k=\"\"\nz=1", {{"k", ""}, {"z", "1"}}},
        {"unclosed quote takes the body, last char as its quote",
         "k=\"abc\ndef!",
         {{"k", "abc\ndef"}}},
        {"unclosed quote at the very end", "k=\"", {{"k", ""}}},
        {"repeated key keeps last value, any case", "Key=1\nkey=2", {{"Key", "2"}}},
    };
    for (const auto &c : cases) {
        Reader r(frame("A1", c.body));
        ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE) << c.name << ": " << r.err;
        EXPECT_EQ(r.pairs(), c.want) << c.name;
        EXPECT_EQ(r.cs.identifier, "A1") << c.name;
        // Nothing may be left over, even when lines of the body were ignored.
        EXPECT_EQ(r.rest(), "") << c.name;
    }
}

TEST(StdFraming, MalformedFramesGiveTheirTextAndConsumeOnlyTheirBytes) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *err;
        std::string left;  // what stays for the next read
    };
    // What is dropped depends on the fault. Without a leading STX it is a single byte, so xy
    // leaves y. With a missing or empty identifier it is everything through ETX. A frame cut off
    // by a new STX loses the bytes before that STX, so the next frame stays whole.
    const Case cases[] = {
        {"stray byte drops one byte", "xy" + frame("1", "a=b"), "Missing STX",
         "y" + frame("1", "a=b")},
        {"empty identifier", STX + FS + "a=b" + ETX + "z", "Missing FS", "z"},
        {"no FS at all", STX + "abc" + ETX, "Missing FS", ""},
        {"broken-off frame before the next one", STX + "1" + FS + "a=b" + frame("2", "c=d"),
         "Missing ETX", frame("2", "c=d")},
        {"broken-off frame with no ETX anywhere", STX + "1" + FS + "a" + STX + "2", "Missing ETX",
         STX + "2"},
    };
    for (const auto &c : cases) {
        Reader r(c.bytes);
        EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED) << c.name;
        EXPECT_STREQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.rest(), c.left) << c.name;
    }
}

// A line break sent between frames costs one malformed result per byte, and the frame behind it is
// still intact on the third read.
TEST(StdFraming, TwoStrayBytesCostTwoReadsThenTheFrameIsRead) {
    Reader r("\r\n" + frame("7", "b_action=status"));
    EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED);
    EXPECT_EQ(r.read(), COMM_PARSE_MALFORMED);
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(), (Pairs{{"b_action", "status"}}));
    EXPECT_EQ(r.cs.identifier, "7");
}

TEST(StdFraming, IncompleteFrameConsumesNothingAndCompletesLater) {
    const std::string whole = frame("id-9", "a=1\nb=\"x\ny\"\n");
    Reader r("");
    // The loop stops one byte short, so each proper prefix is tried, including those that end
    // inside the quoted value. Just the final ETX may change the result.
    for (size_t i = 0; i + 1 < whole.size(); i++) {
        J_parser_append(r.parser.get(), &whole[i], 1);
        ASSERT_EQ(r.read(), COMM_PARSE_INCOMPLETE) << "after " << i + 1 << " bytes";
        ASSERT_EQ(r.rest(), whole.substr(0, i + 1));
    }
    J_parser_append(r.parser.get(), &whole.back(), 1);
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(), (Pairs{{"a", "1"}, {"b", "x\ny"}}));
}

TEST(StdFraming, BackToBackFramesAreReadOneAtATime) {
    // Both frames are in the parser from the start, yet a read must stop after the first ETX and
    // leave the second frame for the next call.
    Reader r(frame("1", "a=1") + frame("2", "b=2"));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "1");
    EXPECT_EQ(r.pairs(), (Pairs{{"a", "1"}}));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "2");
    EXPECT_EQ(r.pairs(), (Pairs{{"b", "2"}}));
}

TEST(StdFraming, IdentifierKeepsAnyByteButFs) {
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end. The five bytes are a, zero, b, a blank and 0xff.
    const std::string id("a\0b \xff", 5);
    Reader r(frame(id, "k=v"));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, id);
}

TEST(StdFraming, OversizedFrameIsRefusedInsteadOfBuffered) {
    // An endless frame: once past the cap it is dropped with an error.
    std::string big = STX + "1" + FS + "b_b64data=";
    // resize pads with A up to ten bytes over the limit, with no ETX anywhere.
    big.resize(COMM_MAX_REQUEST + 10, 'A');
    Reader r(big);
    EXPECT_EQ(r.read(), COMM_PARSE_FATAL);
    EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
    // Everything is discarded after a fatal result, unlike a malformed one, which keeps the bytes
    // of the next frame.
    EXPECT_EQ(r.rest(), "");

    // Also one whose end is there: nothing behind it is read as a request.
    std::string whole = STX + "1" + FS + "b_b64data=";
    whole.resize(COMM_MAX_REQUEST + 10, 'A');
    Reader r3(whole + ETX + frame("2", "b_action=ping"));
    EXPECT_EQ(r3.read(), COMM_PARSE_FATAL);
    EXPECT_EQ(r3.rest(), "");

    // A frame just under the cap is still taken (firmware uploads).
    std::string ok = STX + "1" + FS + "b_b64data=";
    // With the ETX added, the frame is exactly COMM_MAX_REQUEST bytes long, so the limit counts
    // the whole frame and a frame of that very size is accepted.
    ok.resize(COMM_MAX_REQUEST - 1, 'A');
    ok += ETX;
    Reader r2(ok);
    ASSERT_EQ(r2.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(J_kvs_get(r2.dict.get(), "b_b64data")[0], 'A');
}

// A frame broken off by a new STX is still held to the limit: when the STX
// comes only past it, the frame behind it is part of the refused request and
// is never read, whether the bytes come at once or in pieces.
TEST(StdFraming, FrameHiddenPastTheLimitBehindABrokenFrameIsNeverRead) {
    std::string big = STX + "1" + FS + "b_b64data=";
    // The frame is filled to 64 bytes short of the limit, and 128 more carry it 64 past. The STX
    // of the hidden frame thus first appears beyond the limit, where it must no longer count as a
    // fresh start.
    big.resize(COMM_MAX_REQUEST - 64, 'A');
    big += std::string(128, 'B');
    ASSERT_EQ(big.size(), COMM_MAX_REQUEST + 64);
    const std::string stream = big + frame("hidden", "ping");
    // Taking the limit as the 32 MiB named in the error text, pieces of 256 KiB and 4 MiB both
    // fill it exactly. The piece after that brings the excess and the hidden frame together, so
    // the reader has to weigh the size before the new STX.
    for (size_t piece : {stream.size(), size_t(256 * 1024), size_t(4u << 20)}) {
        Reader r("");
        int got = COMM_PARSE_INCOMPLETE;
        // Feeding ends at the first result other than incomplete.
        for (size_t at = 0; at < stream.size() && got == COMM_PARSE_INCOMPLETE; at += piece) {
            const std::string part = stream.substr(at, piece);
            J_parser_append(r.parser.get(), part.data(), part.size());
            got = r.read();
        }
        EXPECT_EQ(got, COMM_PARSE_FATAL) << piece;
        EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
        EXPECT_EQ(r.rest(), "");
    }
    // A broken-off frame inside the limit is only "Missing ETX": the next one is read.
    std::string small = STX + "1" + FS + "b_b64data=";
    // Here the next STX comes 64 bytes before the limit, so the broken frame is dropped alone and
    // the one behind it survives.
    small.resize(COMM_MAX_REQUEST - 64, 'A');
    Reader ok(small + frame("2", "ping"));
    EXPECT_EQ(ok.read(), COMM_PARSE_MALFORMED);
    EXPECT_STREQ(ok.err, "Missing ETX");
    ASSERT_EQ(ok.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(ok.cs.identifier, "2");
}

// A frame of several MiB in reads of a few KiB, as a firmware upload comes:
// each read but the last is incomplete and consumes nothing, the last gives
// the whole value, and what follows the frame is read next.
TEST(StdFraming, MultiMegabyteFrameInSmallReadsIsReadWhole) {
    std::string value(6u << 20, 'A');
    // A letter every 4099 bytes breaks up the run of A: a at 0, r at 4099, i at 8198. The step is
    // no multiple of a piece size, so a block that was lost, doubled or moved would put the
    // letters in the wrong place.
    for (size_t i = 0; i < value.size(); i += 4099) value[i] = char('a' + i % 26);
    const std::string whole =
        frame("up1", "b_action=upload\nb_b64data=" + value + "\n") + frame("2", "b_action=ping");
    // The offset just past the first frame's ETX; reads that end before it must be incomplete.
    const size_t first_end = whole.size() - frame("2", "b_action=ping").size();
    for (size_t piece : {size_t(4096), size_t(16384), size_t(5000)}) {
        Reader r("");
        size_t fed = 0;
        int got = COMM_PARSE_INCOMPLETE;
        while (fed < first_end) {
            // The piece that completes the first frame may also carry the start of the second, or
            // all of it.
            size_t n = std::min(piece, whole.size() - fed);
            J_parser_append(r.parser.get(), whole.data() + fed, n);
            fed += n;
            got = r.read();
            if (fed < first_end) {
                ASSERT_EQ(got, COMM_PARSE_INCOMPLETE) << "piece " << piece << " after " << fed;
                // The parser still holds every byte fed so far, so an incomplete read has consumed
                // nothing.
                ASSERT_EQ(J_parser_len(r.parser.get()), fed);
            }
        }
        ASSERT_EQ(got, COMM_PARSE_COMPLETE) << piece << ": " << r.err;
        EXPECT_EQ(r.cs.identifier, "up1");
        const char *got_value = J_kvs_get(r.dict.get(), "b_b64data");
        ASSERT_NE(got_value, nullptr);
        // Compared inside EXPECT_TRUE so that a failure does not print several megabytes.
        EXPECT_TRUE(got_value == value) << "piece " << piece;
        EXPECT_STREQ(J_kvs_get(r.dict.get(), "b_action"), "upload");
        // Only the bytes not yet fed are added; the start of the second frame may already be
        // waiting in the parser.
        if (fed < whole.size())
            J_parser_append(r.parser.get(), whole.data() + fed, whole.size() - fed);
        ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
        EXPECT_EQ(r.cs.identifier, "2");
    }
}

// What ends a big frame that is still arriving can come in any later read,
// also in a read of one byte; and a parser that was emptied and refilled
// in place must be looked at anew, not from where the old frame left off.
TEST(StdFraming, BigPartialFrameEndsAsTheBytesSay) {
    // The head is 300005 bytes long, fed as 36 pieces of 8192 and one of 5093, with a read after
    // each. A reader that remembers how far it has searched is well into the frame before the
    // deciding bytes come.
    const std::string head = STX + "9" + FS + "k=" + std::string(300000, 'x');
    struct Case {
        const char *name;
        std::vector<std::string> reads;  // after the big head
        int want;
        const char *err;
        std::string left;
    };
    // The first case also has a read that brings nothing but the ETX. In the last one the new STX
    // arrives before any ETX, so the big frame is given up and the small one is kept.
    const Case cases[] = {
        {"ETX alone in the last read", {"yy", "\n", ETX}, COMM_PARSE_COMPLETE, "", ""},
        {"ETX inside a read, next frame behind it",
         {"y" + ETX + frame("n", "a=b")},
         COMM_PARSE_COMPLETE,
         "",
         frame("n", "a=b")},
        {"a new frame starts before this one ended",
         {"yy", frame("n", "a=b")},
         COMM_PARSE_MALFORMED,
         "Missing ETX",
         frame("n", "a=b")},
    };
    for (const auto &c : cases) {
        Reader r("");
        for (size_t i = 0; i < head.size(); i += 8192) {
            J_parser_append(r.parser.get(), head.data() + i,
                            std::min<size_t>(8192, head.size() - i));
            ASSERT_EQ(r.read(), COMM_PARSE_INCOMPLETE) << c.name;
        }
        int got = COMM_PARSE_INCOMPLETE;
        for (const auto &bytes : c.reads) {
            J_parser_append(r.parser.get(), bytes.data(), bytes.size());
            // Only the result of the last read is kept, since that is the one holding the bytes
            // that decide the case.
            got = r.read();
        }
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_STREQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.rest(), c.left) << c.name;
        if (c.want == COMM_PARSE_COMPLETE) {
            EXPECT_EQ(std::string(J_kvs_get(r.dict.get(), "k")).substr(0, 3), "xxx") << c.name;
        }
    }

    // Emptied in place (same parser, same block) and refilled with as many
    // bytes, whose frame ends early: that frame is read at once.
    Reader r("");
    for (size_t i = 0; i < head.size(); i += 8192) {
        J_parser_append(r.parser.get(), head.data() + i, std::min<size_t>(8192, head.size() - i));
        ASSERT_EQ(r.read(), COMM_PARSE_INCOMPLETE);
    }
    const unsigned char *before = J_parser_data(r.parser.get());
    J_parser_clear(r.parser.get());
    // The complete frame takes 7 bytes and the unfinished one behind it 300010, so the parser
    // holds 300017, no fewer than the 300005 before. A reader that judged by block address and
    // length would search on from its old position and miss the ETX at the front.
    std::string other = frame("z", "a=1") + STX + "8" + FS + "k=" + std::string(head.size(), 'q');
    J_parser_append(r.parser.get(), other.data(), other.size());
    // If the block had moved, the reads below would pass without trying the case they are here
    // for.
    ASSERT_EQ(J_parser_data(r.parser.get()), before)
        << "the test needs the parser to keep its block";
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "z");
    EXPECT_EQ(r.pairs(), (Pairs{{"a", "1"}}));
}

TEST(StdFraming, OversizedFrameInPiecesIsRefusedOncePastTheLimit) {
    Reader r("");
    const std::string start = STX + "1" + FS + "b_b64data=";
    J_parser_append(r.parser.get(), start.data(), start.size());
    const std::string piece(64 * 1024, 'A');
    size_t fed = start.size();
    int got = COMM_PARSE_INCOMPLETE;
    // The upper bound ends the loop even if the reader never refuses; the check after it then
    // fails instead of the test running on.
    while (got == COMM_PARSE_INCOMPLETE && fed <= COMM_MAX_REQUEST + piece.size()) {
        J_parser_append(r.parser.get(), piece.data(), piece.size());
        fed += piece.size();
        got = r.read();
        // Up to and including the limit the frame must still be pending. The start is 13 bytes, so
        // with a limit of 32 MiB the 512th piece of 64 KiB is the one that goes 13 bytes over.
        if (fed <= COMM_MAX_REQUEST) {
            ASSERT_EQ(got, COMM_PARSE_INCOMPLETE) << fed;
        }
    }
    EXPECT_EQ(got, COMM_PARSE_FATAL);
    EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
    EXPECT_EQ(r.rest(), "");
}

// The bytes are copied into a string before the buffer is freed on return. Either cs or csv may be
// null, as the calls below show.
std::string write(const comm_state_t *cs, const J_kvs_t *dict, const char *csv) {
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_std(buf.get(), cs, dict, csv);
    return std::string(reinterpret_cast<const char *>(J_buf_data(buf.get())), J_buf_len(buf.get()));
}

TEST(StdFraming, ReplyBytesQuoteOnlyValuesWithQuoteOrLf) {
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "code", "AUTH");
    J_kvs_set(d.get(), "lf", "a\nb");
    J_kvs_set(d.get(), "cr", "a\rb");
    J_kvs_set(d.get(), "q", "say \"hi\"");
    J_kvs_set(d.get(), "empty", "");
    comm_state_t cs;
    cs.identifier = "ID42";
    // A value is quoted for an LF or a quote, with inner quotes doubled. A bare CR is written as
    // it is, although the reader takes a CR outside quotes as a line end.
    EXPECT_EQ(write(&cs, d.get(), nullptr),
              STX + "ID42" + FS +
                  "code=AUTH\r\nlf=\"a\nb\"\r\ncr=a\rb\r\nq=\"say \"\"hi\"\"\"\r\n"
                  "empty=\r\n" +
                  ETX);
    // Without a state the identifier is empty. The CSV text takes the place of the pairs and goes
    // out unquoted in spite of its line breaks.
    EXPECT_EQ(write(nullptr, d.get(), "h1,h2\n1,2\n"), STX + FS + "h1,h2\n1,2\n" + ETX);
}

TEST(StdFraming, RepliesReadBackToTheSamePairs) {
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "verbiage", "two\nlines \"quoted\"");
    J_kvs_set(d.get(), "b_errorcode", "SUCCESS");
    comm_state_t cs;
    cs.identifier = "x";
    // The value holds both an LF and quotes, so the writer's quoting and doubling must be undone
    // exactly by the reader.
    Reader r(write(&cs, d.get(), nullptr));
    ASSERT_EQ(r.read(), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.pairs(),
              (Pairs{{"verbiage", "two\nlines \"quoted\""}, {"b_errorcode", "SUCCESS"}}));
}

TEST(StdFraming, UnescapeQuotesHalvesEveryPair) {
    // Pairs are taken from the left: of three quotes the first two become one and the third stays,
    // which gives two. A single quote is left alone.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"\"\"", "\""}, {"a\"\"b\"\"", "a\"b\""}, {"\"\"\"", "\"\""}, {"\"", "\""}};
    for (const auto &[in, out] : cases) {
        std::string s = in;
        UnescapeQuotes(s.data());
        // The pointer form shortens the text in place and cannot change the size of s, so the
        // comparison stops at the terminating zero. The string form is compared whole and must
        // have the new length.
        EXPECT_STREQ(s.c_str(), out) << in;
        std::string t = in;
        UnescapeQuotes(&t);
        EXPECT_EQ(t, out) << in;
    }
}

}  // namespace
