// Device logging: per-device modules, the address prefix, the memory buffer
// handed over once, devices made before the library log, and card data kept
// out of the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.h"

using harness::kTestType;

namespace {

// A path that can't be opened gives an empty string, not an error, so a caller has to check for
// text it expects as well as for text that must be absent.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exact text looked for in front of a device's messages: the pointer in upper-case hex without
// padding. With a 64-bit pointer it takes at most 27 characters and the terminator, which fits the
// 40 bytes.
std::string prefix_of(const JD_dev_t *dev) {
    char text[40];
    snprintf(text, sizeof text, " [Dev 0x%" PRIXPTR "]: ", (uintptr_t)dev);
    return text;
}

std::string take_buffer(JD_dev_t *dev) {
    char *text = JD_dev_logging_get_buffer(dev);
    std::string s = text ? text : "<none>";
    free(text);
    return s;
}

// Each test calls JD_init itself, because whether a device is made before or after that call
// decides if it can log. A test then makes its devices with make(), turns on a file or buffer for
// them, logs, and reads the result back through read_file or take_buffer.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness::install_test_driver();
        loop = J_event_create();
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal. The assignment to dir copies the name before the array goes
        // out of scope.
        char tmpl[] = "/tmp/jdlogXXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // Devices go before the loop they were created on, and the driver and library are taken
        // down after both.
        for (JD_dev_t *d : devs) JD_destroy(d, nullptr, nullptr);
        J_event_destroy(loop);
        harness::remove_test_driver();
        JD_deinit();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    JD_dev_t *make() {
        // The check below is an EXPECT because gtest's ASSERT macros return without a value and
        // can't be used in a function that returns a pointer.
        JD_dev_t *d = JD_create(loop, JD_CONN_SERIAL, kTestType, "/dev/null", nullptr, 0);
        EXPECT_NE(d, nullptr);
        devs.push_back(d);
        return d;
    }

    J_event_t *loop = nullptr;
    std::string dir;
    std::vector<JD_dev_t *> devs;
};

TEST_F(LogTest, TwoDevicesWriteOnlyTheirOwnLinesToTheirOwnFiles) {
    JD_init();
    JD_dev_t *a = make();
    JD_dev_t *b = make();
    ASSERT_EQ(JD_dev_logging_enable_file(a, (dir + "/a.log").c_str(), 0x7F), 1);
    ASSERT_EQ(JD_dev_logging_enable_file(b, (dir + "/b.log").c_str(), 0x7F), 1);
    JD_dev_log(a, JD_LOG_INFO, "line from a");
    JD_dev_log(b, JD_LOG_INFO, "line from b");
    JD_dev_log(a, JD_LOG_ERROR, "line again from a");
    JD_dev_logging_cancel(a);
    JD_dev_logging_cancel(b);

    // For device a, "from a" matches both "line from a" and "line again from a", hence two lines;
    // b logged once.
    struct Expect {
        JD_dev_t *dev;
        std::string file, own, other;
        int lines;
    } expects[] = {{a, "/a.log", "from a", "from b", 2}, {b, "/b.log", "from b", "from a", 1}};
    for (const Expect &e : expects) {
        std::string text = read_file(dir + e.file);
        EXPECT_EQ(text.find(e.other), std::string::npos) << text;
        std::istringstream lines(text);
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            n++;
            // Joining the prefix to "line " requires the message to follow the prefix directly,
            // while other text may still stand before the prefix.
            EXPECT_NE(line.find(prefix_of(e.dev) + "line "), std::string::npos) << line;
            EXPECT_NE(line.find(e.own), std::string::npos) << line;
        }
        // The exact count also catches an empty or absent file, for which the loop above would run
        // no checks at all.
        EXPECT_EQ(n, e.lines) << text;
    }
}

TEST_F(LogTest, MemoryBufferIsHandedOverOnceAndCancelWithoutOneIsHarmless) {
    JD_init();
    JD_dev_t *d = make();
    // No buffer is enabled yet. The rest of the test shows that this early cancel doesn't stop a
    // later enable from working.
    JD_dev_logging_cancel_buffer(d);
    JD_dev_logging_enable_buffer(d, JD_LOG_INFO, 0, 0);
    JD_dev_log(d, JD_LOG_INFO, "kept");
    JD_dev_log(d, JD_LOG_DEBUG, "not in the mask");
    std::string text = take_buffer(d);
    EXPECT_NE(text.find("kept"), std::string::npos);
    EXPECT_EQ(text.find("not in the mask"), std::string::npos);
    EXPECT_EQ(take_buffer(d), "<none>");
    // The take above switched buffering off, so this line must not start a new buffer even though
    // its level was in the old mask.
    JD_dev_log(d, JD_LOG_INFO, "after");
    EXPECT_EQ(take_buffer(d), "<none>");
}

TEST_F(LogTest, DeviceMadeBeforeTheLibraryLogNeverLogs) {
    // The order is the point here: the device is made before JD_init and keeps its null log, and
    // the later JD_init doesn't give it one.
    JD_dev_t *d = make();
    EXPECT_EQ(d->log, nullptr);
    JD_init();
    // Enabling a file reports 0 here, against 1 for a device that can log. Enabling a buffer is
    // not checked by a result, so its refusal is seen only through the take below.
    EXPECT_EQ(JD_dev_logging_enable_file(d, (dir + "/early.log").c_str(), 0x7F), 0);
    JD_dev_logging_enable_buffer(d, 0x7F, 0, 0);
    JD_dev_log(d, JD_LOG_ERROR, "nothing");
    JD_dev_log_hexdump(d, JD_LOG_IO, "ab", 2);
    EXPECT_EQ(take_buffer(d), "<none>");
    EXPECT_EQ(access((dir + "/early.log").c_str(), F_OK), -1);
}

TEST_F(LogTest, HexDumpOfNoBytesSaysSo) {
    JD_init();
    JD_dev_t *d = make();
    JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    // A null pointer is valid input when the length is 0, and it still produces a line.
    JD_dev_log_hexdump(d, JD_LOG_IO, nullptr, 0);
    EXPECT_NE(take_buffer(d).find(prefix_of(d) + "\t<No Data>"), std::string::npos);
}

TEST_F(LogTest, TrafficIsDumpedOnlyUnderTheIoTag) {
    JD_init();
    JD_dev_t *d = make();
    const unsigned char bytes[] = {0x02, 'H', 'I', 0x03, 0x48};
    // Every bit of the mask but the I/O one, so the bytes must stay out even with all the other
    // levels on.
    JD_dev_logging_enable_buffer(d, 0x7F & ~JD_LOG_IO, 0, 0);
    JD_trace_io(d, 1, bytes, sizeof bytes);
    std::string quiet = take_buffer(d);
    EXPECT_EQ(quiet.find("READ:"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("48 49"), std::string::npos) << quiet;
    JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    JD_trace_io(d, 2, bytes, sizeof bytes);
    std::string text = take_buffer(d);
    EXPECT_NE(text.find("WRITE:"), std::string::npos);
    EXPECT_NE(text.find("02 48 49 03 48"), std::string::npos) << text;
}

// The bytes of a hex dump, read back from its hex columns.
std::string dumped_bytes(const std::string &text) {
    std::string bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The tab, four offset digits and two spaces make seven characters, so the first hex pair
        // is at tab + 7. Lines without a tab, such as a heading, or too short to hold a pair are
        // skipped.
        size_t tab = line.find("\t");
        // Checking the length first also keeps the loop below from starting beyond the end of the
        // line.
        if (tab == std::string::npos || line.size() < tab + 7)
            continue;
        // "\tOOOO  XX XX ... " : sixteen three-character columns after the offset.
        for (size_t at = tab + 7; at + 2 <= line.size() && line[at] != ' '; at += 3)
            bytes.push_back((char)strtol(line.substr(at, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

// Terminal traffic carries card data in the clear (a swipe's tracks, a
// keyed account): dumps show the account number cut to its first six and
// last four digits and nothing of the track after it.
TEST_F(LogTest, TrafficDumpMasksAccountNumbersAndTrackData) {
    JD_init();
    JD_dev_t *d = make();
    JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    // The literal is split after some escapes because a hex escape takes in every hex digit that
    // follows: "\x02" joined to "23.0" would be read as one oversized character, and "\x1c" would
    // swallow the A of "A1000".
    const std::string frame =
        "\x02"
        "23.0%B4761739001010119^CARDHOLDER/TEST^2512101000000123?\x1c"
        ";4761739001010119=25121011234567890?\x1c"
        "A1000\x03\x41";
    JD_trace_io(d, 1, (const unsigned char *)frame.data(), frame.size());
    std::string bytes = dumped_bytes(take_buffer(d));
    // Masking swaps bytes one for one, so the length has to survive. This also proves the dump was
    // parsed, without which the searches for absent text would pass on nothing.
    ASSERT_EQ(bytes.size(), frame.size()) << bytes;
    EXPECT_EQ(bytes.find("4761739001010119"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("CARDHOLDER"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("2512101"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("1234567890"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\x02"
                         "23.0%B476173******0119^"),
              std::string::npos)
        << bytes;
    // Of the 16 digits, 476173 and 0119 stay and the six between become stars. The separator after
    // them stays too, so the kind of track can still be told.
    EXPECT_NE(bytes.find(";476173******0119="), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("?\x1c"
                         "A1000\x03\x41"),
              std::string::npos)
        << bytes;
    // Numbers that are not account numbers are left alone.
    const std::string plain =
        "\x02"
        "60.0000001234567890123\x03";
    JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    // A long run of digits alone must not set off the mask; the whole frame has to come back
    // unchanged.
    JD_trace_io(d, 2, (const unsigned char *)plain.data(), plain.size());
    EXPECT_EQ(dumped_bytes(take_buffer(d)), plain);
}

TEST_F(LogTest, TlvDumpShowsOneTagPerLineWithoutTheAccountNumber) {
    JD_init();
    JD_dev_t *d = make();
    JD_dev_logging_enable_buffer(d, JD_LOG_DETAIL, 0, 0);
    // Reads as tag 5A, length 08, eight bytes of account, then tag 9F02, length 06 and the amount
    // 000000001000.
    JD_dev_log_tlv_str(d, JD_LOG_DETAIL, "5A0847617390010101199F0206000000001000");
    std::string text = take_buffer(d);
    EXPECT_NE(text.find("9F02"), std::string::npos) << text;
    EXPECT_NE(text.find("000000001000"), std::string::npos) << text;
    EXPECT_EQ(text.find("4761739001010119"), std::string::npos) << text;
    JD_dev_logging_enable_buffer(d, JD_LOG_DETAIL, 0, 0);
    // A tag with no length byte after it has to be reported in the log and not dropped silently.
    JD_dev_log_tlv_str(d, JD_LOG_DETAIL, "5A");  // cut short
    EXPECT_NE(take_buffer(d).find("TLV data does not parse"), std::string::npos);
}

// A sale's result, logged at DEBUG by the completion, shows no account
// number, track data, CVV or PIN data in the clear.
TEST_F(LogTest, SaleResultDumpMasksCardData) {
    JD_init();
    JD_dev_t *d = make();
    JD_dev_logging_enable_buffer(d, JD_LOG_DEBUG | JD_LOG_INFO, 0, 0);
    const char *pan = "4761739001010119";
    // The result is filled in by hand, so the completion can be logged without running a sale. The
    // entries put card data in different shapes: alone, in tracks, in hex with D as separator,
    // inside TLV, and in the middle of free text.
    d->kvs = J_kvs_create(0);
    J_kvs_set(d->kvs, "account", pan);
    J_kvs_set(d->kvs, "trackdata", "%B4761739001010119^CARDHOLDER/TEST^2512101000000?");
    J_kvs_set(d->kvs, "track2", "4761739001010119=25121010000000000");
    J_kvs_set(d->kvs, "cv", "123");
    J_kvs_set(d->kvs, "cardholdername", "CARDHOLDER/TEST");
    J_kvs_set(d->kvs, "pinblock", "A1B2C3D4E5F60718");
    J_kvs_set(d->kvs, "e_datafield", "4761739001010119D2512");
    // Tags 5A and 57 carry the account, while 5F24 and 9F02 sit between them, so masking has to
    // work tag by tag and not blank the whole value.
    J_kvs_set(d->kvs, "icc",
              "5A0847617390010101195F24032512319F0206000000001000"
              "57104761739001010119D251220100000000");
    J_kvs_set(d->kvs, "note", "card 4761739001010119 read");
    J_kvs_set(d->kvs, "amount", "1000");
    JD_call_done_cb(d);
    std::string text = take_buffer(d);
    // Checked first, so that the searches for absent text below are made on a dump that was really
    // written.
    EXPECT_NE(text.find("OP DONE KVS"), std::string::npos) << text;
    EXPECT_EQ(text.find(pan), std::string::npos) << text;
    // These are inner digits of the account, so a number that lost only its ends would still be
    // caught.
    EXPECT_EQ(text.find("6173900101"), std::string::npos) << text;
    EXPECT_EQ(text.find("CARDHOLDER"), std::string::npos) << text;
    // The security code is looked for together with the "= " before it, since three bare digits
    // could turn up elsewhere, for example in a device address.
    EXPECT_EQ(text.find("= 123"), std::string::npos) << text;
    EXPECT_EQ(text.find("A1B2C3D4"), std::string::npos) << text;
    EXPECT_NE(text.find("476173******0119"), std::string::npos) << text;
    EXPECT_NE(text.find("amount = 1000"), std::string::npos) << text;
    EXPECT_NE(text.find("9F02:000000001000"), std::string::npos) << text;
}

// A link hands the trace its bytes in runs that end anywhere. With the
// driver's rules a frame is shown once it is whole, so an account number
// cut in two is still masked, and an acknowledgement shows at once.
TEST_F(LogTest, TrafficOfARuledLinkIsShownByWholeFrameSoASplitAccountIsMasked) {
    JD_init();
    JD_dev_t *d = make();
    // Static because the device refers to the rules by pointer and is destroyed only in TearDown,
    // after the locals of this body are gone. The null second member means the rules bring no mask
    // of their own, so the masking seen below is the library's.
    static const JD_traffic_rules frames = {JD_traffic_stx_etx_unit_len, nullptr};
    JD_dev_set_traffic_rules(d, &frames);
    JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    const std::string frame =
        "\x02"
        "23.0;4761739001010119=25121011234567890?\x03\x41";
    // The cuts fall after the STX (1), after three account digits (9), after twelve (18), and past
    // the separator inside the track's remaining data (30). All are short of the 43-byte frame.
    for (size_t cut : {1u, 9u, 18u, 30u}) {
        SCOPED_TRACE(cut);
        JD_trace_io(d, J_IO_TRACE_READ, (const unsigned char *)frame.data(), cut);
        std::string early = take_buffer(d);
        EXPECT_EQ(early.find("READ:"), std::string::npos) << "half a frame is held: " << early;
        // The take above ended the buffer, so it is enabled again for the second part. The held
        // first part must survive this, which the size check below confirms.
        JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
        JD_trace_io(d, J_IO_TRACE_READ, (const unsigned char *)frame.data() + cut,
                    frame.size() - cut);
        std::string bytes = dumped_bytes(take_buffer(d));
        EXPECT_EQ(bytes.size(), frame.size()) << bytes;
        EXPECT_NE(bytes.find(";476173******0119="), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("1234567890"), std::string::npos) << bytes;
        // Arms the buffer for the next cut and, after the last one, for the acknowledgement below
        // the loop.
        JD_dev_logging_enable_buffer(d, JD_LOG_IO, 0, 0);
    }
    const unsigned char ack = 0x06;
    JD_trace_io(d, J_IO_TRACE_WRITE, &ack, 1);
    EXPECT_EQ(dumped_bytes(take_buffer(d)), "\x06");
}

// EMV data in binary inside a frame: the values of the card's own tags are
// masked, found by tag, length and a value of what the tag holds; other
// tags, and bytes that only look like a card tag, stay as they are.
TEST(TrafficMask, BinaryCardTagValuesAreMaskedAndOtherTagsKept) {
    // The last three cases each break one condition: 01ABCDEF is not all digits, the 57 value has
    // no D, and length 0x10 asks for 16 bytes where only four and the ETX follow.
    struct Case {
        const char *what, *hex;
        bool masked;
    } cases[] = {
        {"5A account", "5A084761739001010119", true},
        {"57 track 2 equivalent", "57134761739001010119D25122011000000000000F", true},
        {"9F6B contactless track 2", "9F6B134761739001010119D25122011000000000000F", true},
        {"56 track 1 equivalent", "560E4234373631373339303031303130", true},
        {"5F20 cardholder name", "5F200C43415244484F4C4445522F54", true},
        {"9F02 amount", "9F0206000000001000", false},
        {"5A with letters in it", "5A084761739001ABCDEF", false},
        {"57 without its separator", "57084761739001010119", false},
        {"5A longer than the frame", "5A1047617390", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string b;
        for (size_t i = 0; i + 1 < strlen(c.hex); i += 2)
            b.push_back((char)strtol(std::string(c.hex + i, 2).c_str(), nullptr, 16));
        std::string frame =
            "\x02"
            "C3100" +
            b + "\x03";
        std::string shown = JD_log_mask_traffic((const unsigned char *)frame.data(), frame.size());
        ASSERT_EQ(shown.size(), frame.size());
        // In BER-TLV, a first byte whose low five bits are all set has a further tag byte: 9F and
        // 5F do, 5A (low bits 1A) does not.
        size_t tag_len = (b[0] & 0x1F) == 0x1F ? 2 : 1;
        // Six bytes of STX and "C3100", then the tag and one length byte: the value of 9F02 starts
        // at 6 + 2 + 1 = 9, that of 5A at 8.
        size_t value = 6 + tag_len + 1;
        EXPECT_EQ(shown.substr(0, value), frame.substr(0, value)) << "tag and length stay";
        // The value runs up to the closing ETX, which is left out by the 1 taken off the size.
        std::string rest = shown.substr(value, frame.size() - 1 - value);
        if (c.masked)
            EXPECT_EQ(rest, std::string(rest.size(), '*'));
        else
            EXPECT_EQ(shown, frame);
    }
}

}  // namespace
