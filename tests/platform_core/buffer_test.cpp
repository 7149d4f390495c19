/*
 * Checks the byte buffer, the consuming parser and the STX/ETX/LRC frame readers and writer. Bytes
 * are appended to a parser, taken off its front by a consume or a frame reader, and what remains
 * is compared through text(). The local frame() builds the expected wire bytes without calling the
 * library, so the readers and the writer are each held to the same independent layout. Reader
 * results matter as much as payloads: an incomplete frame has to stay in the parser for the next
 * read, while a whole one is consumed even when its LRC is wrong.
 */
#include "jstdlib/buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Tying the handle to a unique_ptr matters because a failed ASSERT returns from the test at once,
// past any destroy call written at its end.
struct BufDel {
    void operator()(J_buf_t *b) const { J_buf_destroy(b); }
};
struct ParserDel {
    void operator()(J_parser_t *p) const { J_parser_destroy(p); }
};
using Buf = std::unique_ptr<J_buf_t, BufDel>;
using Parser = std::unique_ptr<J_parser_t, ParserDel>;

// Built from pointer and length, not as a C string, so NUL bytes inside the content are compared
// too.
std::string text(const J_buf_t *b) {
    return std::string(reinterpret_cast<const char *>(J_buf_data(b)), J_buf_len(b));
}
// Shows the unread bytes without consuming them, so a test can look at the leftover and carry on.
std::string text(const J_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
}

// STX payload ETX LRC, with the LRC over payload and ETX.
std::string frame(const std::string &payload) {
    // Starting from 0x03 counts the ETX in before the loop. For "ABC" the sum is 0x03 ^ 0x41 ^
    // 0x42 ^ 0x43 = 0x43, and an empty payload gives 0x03.
    unsigned char lrc = 0x03;
    for (unsigned char c : payload) lrc ^= c;
    return std::string("\x02") + payload + "\x03" + std::string(1, char(lrc));
}

TEST(Buf, AppendsPrintsAndConsumesFromTheFront) {
    Buf b(J_buf_create());
    J_buf_append(b.get(), "ab", 2);
    J_buf_append_str(b.get(), "cd");
    J_buf_append_byte(b.get(), 0);
    J_buf_printf(b.get(), "%d-%s", 42, "x");
    // The literal is split so that the NUL escape does not swallow the digit 4 after it as octal.
    // The explicit 9 counts four letters, the NUL and "42-x"; without it the string would end at
    // the NUL.
    EXPECT_EQ(text(b.get()), std::string("abcd\0"
                                         "42-x",
                                         9));
    J_buf_consume(b.get(), 3);
    EXPECT_EQ(text(b.get()), std::string("d\0"
                                         "42-x",
                                         6));
    // Asking for more than the 6 bytes held empties the buffer instead of failing or wrapping the
    // length.
    J_buf_consume(b.get(), 100);
    EXPECT_EQ(J_buf_len(b.get()), 0u);
    // Long enough to show up any cut in formatted output; the trailing "!" proves that the end
    // arrived as well.
    std::string big(100000, 'z');
    J_buf_printf(b.get(), "%s!", big.c_str());
    EXPECT_EQ(text(b.get()), big + "!");
    J_buf_clear(b.get());
    EXPECT_EQ(J_buf_len(b.get()), 0u);
}

TEST(Parser, PeekFindAndConsumeWorkFromTheFirstUnreadByte) {
    Parser p(J_parser_create());
    J_parser_append(p.get(), "hello,world", 11);
    // Drops "hello,", so offset 0 now means the 'w' of "world", and offset 5 is one past the end.
    J_parser_consume(p.get(), 6);
    EXPECT_EQ(J_parser_peek(p.get(), 0), 'w');
    EXPECT_EQ(J_parser_peek(p.get(), 4), 'd');
    EXPECT_EQ(J_parser_peek(p.get(), 5), -1);
    EXPECT_EQ(J_parser_find_byte(p.get(), 'o', 0), 1);
    // Both the start offset and the result count from the first unread byte: the 'o' sits at 1, so
    // a search from 2 misses it.
    EXPECT_EQ(J_parser_find_byte(p.get(), 'o', 2), -1);
    EXPECT_EQ(J_parser_find_byte(p.get(), ',', 0), -1);  // consumed bytes are out of sight
    EXPECT_EQ(J_parser_find_byte(p.get(), 'w', 99), -1);
    J_parser_consume(p.get(), 99);
    EXPECT_EQ(J_parser_len(p.get()), 0u);
    EXPECT_EQ(J_parser_peek(p.get(), 0), -1);
}

// Many small reads with the front consumed forces the parser to move its
// unread bytes down; a fault there loses or shifts bytes, or lets a rewind
// land on the wrong place.
TEST(Parser, KeepsUnreadAndMarkedBytesAcrossCompaction) {
    Parser p(J_parser_create());
    std::string expect;
    unsigned seq = 0;
    for (int round = 0; round < 2000; round++) {
        std::string chunk;
        // The letters run on between chunks, and 37 is not a multiple of 26, so neighbouring
        // chunks start on different letters and a shifted byte shows.
        for (int i = 0; i < 37; i++) chunk.push_back(char('a' + (seq++ % 26)));
        J_parser_append(p.get(), chunk.data(), chunk.size());
        expect += chunk;
        // Each round leaves 7 more bytes unread, 14,000 after the loop, so compaction has to carry
        // a growing tail.
        J_parser_consume(p.get(), 30);
        expect.erase(0, 30);
        ASSERT_EQ(text(p.get()), expect) << "round " << round;
    }
    // From here consumed bytes must be kept as well, since the rewind has to bring back the 14,000
    // unread now plus the 50,000 appended below.
    J_parser_mark(p.get());
    std::string marked = text(p.get());
    for (int round = 0; round < 500; round++) {
        std::string chunk(100, char('A' + round % 26));
        J_parser_append(p.get(), chunk.data(), chunk.size());
        marked += chunk;
        J_parser_consume(p.get(), 90);
    }
    J_parser_rewind(p.get());
    EXPECT_EQ(text(p.get()), marked);
    J_parser_clear(p.get());
    EXPECT_EQ(J_parser_len(p.get()), 0u);
}

// A link's parser is never marked and rarely drained to the last byte (a
// frame's start often waits for the next read). The bytes already read must
// still go: kept, they grow without bound over a terminal's lifetime and
// leave old card data in memory. Rewind without a mark stays where it is.
TEST(Parser, DropsReadBytesWithoutAMarkEvenWhenNeverDrained) {
    Parser p(J_parser_create());
    const std::string chunk(100, 'x');
    for (int round = 0; round < 20000; round++) {  // 2 MB through the parser
        J_parser_append(p.get(), chunk.data(), chunk.size());
        // The first round leaves one byte over, and after that 100 go in and 100 come out. The
        // parser is never empty, so a cleanup that waits for empty would never run.
        J_parser_consume(p.get(), round == 0 ? 99 : 100);  // always one byte left
        ASSERT_EQ(J_parser_len(p.get()), 1u);
    }
    // Looks at the storage itself, because J_parser_len reports just the one unread byte however
    // many read bytes are still held.
    EXPECT_LT(p->bytes.size(), 16384u);
    EXPECT_LT(p->bytes.capacity(), 65536u);
    J_parser_rewind(p.get());
    ASSERT_EQ(J_parser_len(p.get()), 1u);
    EXPECT_EQ(J_parser_peek(p.get(), 0), 'x');
}

TEST(StxEtxReader, HandlesGoodBadJunkAndCutFrames) {
    const std::string good = frame("ABC");
    std::string bad = good;
    // Flips one bit of the LRC, 0x43 to 0x42, leaving the framing whole so that the checksum alone
    // is at fault.
    bad.back() ^= 0x01;
    struct {
        const char *name;
        std::string input;
        int result;
        std::string payload;
        size_t junk;
        std::string left;
    } rows[] = {
        {"good frame", good, J_STXETX_OK, "ABC", 0, ""},
        {"empty payload", frame(""), J_STXETX_OK, "", 0, ""},
        {"binary payload with NUL", frame(std::string("\0\x7f\xff", 3)), J_STXETX_OK,
         std::string("\0\x7f\xff", 3), 0, ""},
        {"second frame stays", good + frame("Z"), J_STXETX_OK, "ABC", 0, frame("Z")},
        {"junk before frame", "\x06xx" + good, J_STXETX_OK, "ABC", 3, ""},
        {"bad LRC consumed", bad + "rest", J_STXETX_LRC_FAILED, "", 0, "rest"},
        {"only junk", "junk", J_STXETX_NO_DATA, "", 4, ""},
        {"cut before ETX", "x" + good.substr(0, 3), J_STXETX_NO_ETX, "", 1, good.substr(0, 3)},
        {"cut before LRC", good.substr(0, good.size() - 1), J_STXETX_NO_LRC, "", 0,
         good.substr(0, good.size() - 1)},
        {"nothing", "", J_STXETX_NO_DATA, "", 0, ""},
    };
    for (const auto &r : rows) {
        Parser p(J_parser_create());
        Buf out(J_buf_create());
        J_parser_append(p.get(), r.input.data(), r.input.size());
        // Starts at a value no row expects, so the reader must set the count itself, even to 0.
        size_t junk = 99;
        EXPECT_EQ(J_parser_read_stxetxlrc_payload(p.get(), out.get(), &junk), r.result) << r.name;
        EXPECT_EQ(text(out.get()), r.payload) << r.name;
        EXPECT_EQ(junk, r.junk) << r.name;
        // Junk is gone even when the frame behind it is cut: "x" plus three frame bytes leaves
        // just those three.
        EXPECT_EQ(text(p.get()), r.left) << r.name;
    }
}

TEST(StxEtxReader, TakesAFrameSplitOverManyReadsWhole) {
    const std::string wire = "\x15" + frame("PAYLOAD-1") + frame("P2");
    Parser p(J_parser_create());
    Buf out(J_buf_create());
    std::vector<std::string> got;
    size_t junk_total = 0;
    // One byte per append puts a read boundary at every possible place, including between ETX and
    // LRC.
    for (char c : wire) {
        J_parser_append(p.get(), &c, 1);
        size_t junk = 0;
        int r;
        // Reads until no whole frame is left, since one append may complete several. A failed LRC
        // also continues, because that frame has been consumed and a good one may follow.
        for (;;) {
            r = J_parser_read_stxetxlrc_payload(p.get(), out.get(), &junk);
            junk_total += junk;
            if (r == J_STXETX_OK) {
                got.push_back(text(out.get()));
                // Empties the buffer so that the next payload is not mixed with this one.
                J_buf_clear(out.get());
            }
            if (r != J_STXETX_OK && r != J_STXETX_LRC_FAILED)
                break;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"PAYLOAD-1", "P2"}));
    // The leading 0x15 is counted once, although the reader is called again after every later
    // byte.
    EXPECT_EQ(junk_total, 1u);
}

// Unlike the payload reader, this form does not skip junk: with "x" in front it answers
// J_STXETX_NO_STX and leaves the input untouched.
TEST(StxEtxReader, HookFormReportsWhatIsMissingAndConsumesOnlyWholeFrames) {
    const std::string good = frame("ABC");
    std::string bad = good;
    // Turns the LRC 0x43 into 0x03, the same value as ETX, so the frame must still end at the
    // first 0x03 and leave "x" behind.
    bad.back() ^= 0x40;
    // LRC over STX..ETX as some terminals make it.
    std::string with_stx = good;
    // XOR lets STX be added to the finished sum: 0x43 ^ 0x02 = 0x41.
    with_stx.back() ^= 0x02;
    struct {
        const char *name;
        std::string input;
        int option;
        int result;
        std::string payload;
        std::string left;
    } rows[] = {
        {"good", good + "x", J_STXETX_LRC_WITH_ETX, J_STXETX_OK, "ABC", "x"},
        {"empty", "", J_STXETX_LRC_WITH_ETX, J_STXETX_NO_DATA, "", ""},
        {"not STX", "x" + good, J_STXETX_LRC_WITH_ETX, J_STXETX_NO_STX, "", "x" + good},
        {"no ETX", good.substr(0, 2), J_STXETX_LRC_WITH_ETX, J_STXETX_NO_ETX, "",
         good.substr(0, 2)},
        {"no LRC", good.substr(0, 5), J_STXETX_LRC_WITH_ETX, J_STXETX_NO_LRC, "",
         good.substr(0, 5)},
        {"bad LRC", bad + "x", J_STXETX_LRC_WITH_ETX, J_STXETX_LRC_FAILED, "", "x"},
        {"STX in LRC", with_stx, J_STXETX_LRC_WITH_STX | J_STXETX_LRC_WITH_ETX, J_STXETX_OK, "ABC",
         ""},
        {"STX in LRC not asked", with_stx, J_STXETX_LRC_WITH_ETX, J_STXETX_LRC_FAILED, "", ""},
    };
    for (const auto &r : rows) {
        Parser in(J_parser_create());
        Parser out(J_parser_create());
        J_parser_append(in.get(), r.input.data(), r.input.size());
        EXPECT_EQ(J_parser_read_stxetxlrc_message(in.get(), out.get(), r.option), r.result)
            << r.name;
        EXPECT_EQ(text(out.get()), r.payload) << r.name;
        EXPECT_EQ(text(in.get()), r.left) << r.name;
    }
}

// The writer is the reader's other half: what it writes, with either LRC
// form, reads back whole under the same option.
TEST(StxEtxWriter, WritesFramesTheReaderTakesBack) {
    // The last payload holds a NUL and an STX byte, which must pass through as data and neither
    // end nor restart the frame.
    const std::string payloads[] = {"", "ABC", std::string("\0\x02\xff", 3)};
    for (const std::string &payload : payloads) {
        for (int option :
             {int(J_STXETX_LRC_WITH_ETX), J_STXETX_LRC_WITH_STX | J_STXETX_LRC_WITH_ETX}) {
            // The '?' filler exposes a byte the writer fails to set, and a wrong frame length
            // fails the comparison below; "ABC" needs 6 bytes.
            std::string wire(J_stxetxlrc_frame_len(payload.size()), '?');
            J_stxetxlrc_write(reinterpret_cast<unsigned char *>(wire.data()), payload.data(),
                              payload.size(), option);
            // Comparing with frame() first catches a mistake that writer and reader share, which
            // the round trip alone would let through.
            std::string want = frame(payload);
            if (option & J_STXETX_LRC_WITH_STX)
                want.back() ^= 0x02;
            EXPECT_EQ(wire, want) << option;
            Parser in(J_parser_create());
            Parser out(J_parser_create());
            J_parser_append(in.get(), wire.data(), wire.size());
            EXPECT_EQ(J_parser_read_stxetxlrc_message(in.get(), out.get(), option), J_STXETX_OK);
            EXPECT_EQ(text(out.get()), payload);
        }
    }
}

}  // namespace
