// The XPI driver's rules that need no terminal: models and capabilities,
// the version check, the two encoders, the display layout, the frame
// reader over every split of its input, the result tables and the reply
// parsers.
#include <gtest/gtest.h>
#include <strings.h>

#include <random>
#include <string>

#include "xpi/xpi_internal.h"

namespace {

const char FS = 0x1C;

std::string bytes_of(J_buf_t *b) {
    return std::string((const char *)J_buf_data(b), J_buf_len(b));
}

std::string frame(const std::string &payload) {
    std::string f(1, '\x02');
    f += payload;
    f += '\x03';
    unsigned char lrc = 0;
    for (size_t i = 1; i < f.size(); i++) lrc ^= (unsigned char)f[i];
    return f + (char)lrc;
}

TEST(XpiModels, NamesAndCapabilities) {
    struct Case {
        const char *name;
        int model;
        uint64_t caps;
    } cases[] = {
        {"e210", 1, 0x27FEB},
        {"E335", 4, 0x27FEB},
        {"mx860", 5, 0x27FFB},
        {"MX915", 8, 0x27FFB},
        {"mx925", 9, 0x27FFB},
        {"sc5000", 10, 0x27FEB},
        {"vsp200", 12, 0x27FEB},
        {"Vx820", 17, 0x27FEB},
        {"vx690", 0, 0},
        {"mx9150", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(JD_xpi_model_from_str(c.name), c.model) << c.name;
        EXPECT_EQ(JD_xpi_caps(JD_xpi_model_from_str(c.name)), c.caps) << c.name;
    }
    EXPECT_EQ(JD_xpi_caps(JD_XPI_MODEL_MX915) ^ JD_xpi_caps(JD_XPI_MODEL_VX820),
              (uint64_t)JD_CAPS_SIGNATURE);
}

TEST(XpiVersion, ComparedAsDecimalNumber) {
    struct Case {
        const char *version;
        bool supported;
    } cases[] = {
        {"8.22", false}, {"08.22", false}, {"8.23", true},  {"08.23", true},  {"8.3", true},
        {"8.230", true}, {"8.2", false},   {"10.00", true}, {"9", true},      {"8", false},
        {"", false},     {"x8.30", false}, {"8.3a", false}, {" 8.23 ", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JD_xpi_version_is_supported(c.version), c.supported) << c.version;
}

TEST(XpiEncoders, AmountAndHexText) {
    struct Amount {
        uint64_t value;
        std::string bytes;
    } amounts[] = {
        {0, std::string(1, '\0')},
        {0x100, std::string("\x02\x01\x00", 3)},
        {1234, std::string("\x02\x04\xD2", 3)},
        {0xFF, std::string("\x01\xFF", 2)},
        {UINT64_MAX, std::string("\x08", 1) + std::string(8, '\xFF')},
    };
    for (const Amount &a : amounts) {
        J_buf_t *b = J_buf_create();
        append_amount(b, a.value);
        EXPECT_EQ(bytes_of(b), a.bytes) << a.value;
        J_buf_destroy(b);
    }
    struct Hex {
        const char *hex;
        size_t min;
        std::string bytes;
        bool ok;
    } hexes[] = {
        {"ABC", 4, std::string("\x0A\xBC\x00\x00", 4), true},
        {"0a1b", 0, std::string("\x0A\x1B", 2), true},
        {"A1B2C3", 2, std::string("\xA1\xB2\xC3", 3), true},  // never cut
        {"", 2, std::string(2, '\0'), true},
        {"AG", 2, "", false},
    };
    for (const Hex &h : hexes) {
        J_buf_t *b = J_buf_create();
        EXPECT_EQ(append_hexstr_as_bin(b, h.hex, 0, h.min), h.ok) << h.hex;
        EXPECT_EQ(bytes_of(b), h.bytes) << h.hex;
        J_buf_destroy(b);
    }
}

TEST(XpiDisplay, Layouts) {
    auto f = [](const std::string &s) {
        std::string o = s;
        for (char &c : o)
            if (c == '|')
                c = FS;
        return o;
    };
    struct Case {
        const char *text;
        size_t lines, width;
        bool hard;
        std::string out;
    } cases[] = {
        {"PLEASE INSERT YOUR CARD", 4, 16, false, f("PLEASE INSERT|YOUR CARD|||")},
        {"APPROVED", 4, 16, false, f("APPROVED| |||")},
        {"", 4, 16, false, f("||||")},
        {"ABCDEFGHIJKLMNOPQRSTUV", 4, 16, false, f("ABCDEFGHIJKLMNOP|QRSTUV|||")},
        {"SUPERCALIFRAGILISTIC X", 2, 9, false, f("SUPERCALI|FRAGILIST|")},
        {"PLEASE INSERT YOUR CARD", 2, 16, true, f("PLEASE INSERT YO|UR CARD|")},
        {" LEADING", 4, 4, false, f(" LEA|DING|||")},
        {"ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT NINE TEN ELEVEN TWELVE THIRTEEN FOURTEEN", 4, 16,
         false, f("ONE TWO THREE|FOUR FIVE SIX|SEVEN EIGHT|NINE TEN ELEVEN|")},
        {"SELECT PAYMENT TYPE", 2, 9, false, f("SELECT|PAYMENT|")},
        {"X", 1, 16, false, f("X|")},
        {"X", 0, 16, false, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JD_xpi_display_layout(c.text, c.lines, c.width, c.hard), c.out) << c.text;
}

// A C33 reply whose data holds 0x03 bytes and whose high length byte is
// 0x03 (768 bytes and more), fed to the reader cut at every point.
TEST(XpiFrameReader, CountedReplyAtEverySplit) {
    std::string data(0x300 + 5, 'A');
    data[0] = '\x03';
    data[100] = '\x03';
    data[data.size() - 1] = '\x03';
    std::string payload =
        std::string("C3300") + (char)(data.size() >> 8) + (char)(data.size() & 0xFF) + data;
    ASSERT_EQ((unsigned char)payload[5], 0x03);
    std::string wire = frame(payload) + frame("S01");
    for (size_t cut = 1; cut < wire.size(); cut++) {
        J_parser_t *in = J_parser_create();
        J_parser_t *out = J_parser_create();
        int msgs = 0;
        J_parser_append(in, wire.data(), cut);
        int rc = JD_xpi_unwrapper(nullptr, in, out, J_STXETX_LRC_WITH_ETX);
        if (cut == 8) {
            // Its header alone reads as a reply without data and a wrong
            // LRC: refused, and the terminal sends the reply again.
            EXPECT_EQ(rc, J_STXETX_LRC_FAILED);
            J_parser_destroy(in);
            J_parser_destroy(out);
            continue;
        }
        if (rc == J_STXETX_OK)
            msgs++;
        else
            EXPECT_TRUE(rc == J_STXETX_NO_DATA || rc == J_STXETX_NO_ETX || rc == J_STXETX_NO_LRC)
                << "cut " << cut << " rc " << rc;
        J_parser_append(in, wire.data() + cut, wire.size() - cut);
        while (J_parser_len(in) > 0) {
            rc = JD_xpi_unwrapper(nullptr, in, out, J_STXETX_LRC_WITH_ETX);
            ASSERT_EQ(rc, J_STXETX_OK) << "cut " << cut;
            msgs++;
        }
        EXPECT_EQ(msgs, 2) << "cut " << cut;
        EXPECT_EQ(std::string((const char *)J_parser_data(out), J_parser_len(out)), payload + "S01")
            << "cut " << cut;
        J_parser_destroy(in);
        J_parser_destroy(out);
    }
}

TEST(XpiFrameReader, Results) {
    struct Case {
        std::string in;
        int rc;
        size_t taken;
        std::string payload;
    } cases[] = {
        {"", J_STXETX_NO_DATA, 0, ""},
        {"\x04", J_STXETX_OK, 1, "\x04"},
        {"\x04\x02S0", J_STXETX_OK, 1, "\x04"},
        {"\x02S0", J_STXETX_NO_DATA, 0, ""},
        {"X123", J_STXETX_NO_STX, 0, ""},
        {"\x02S01", J_STXETX_NO_ETX, 0, ""},
        {"\x02S01\x03", J_STXETX_NO_LRC, 0, ""},
        {frame("S01"), J_STXETX_OK, 6, "S01"},
        {frame("S01").substr(0, 5) + "\x7F", J_STXETX_LRC_FAILED, 6, ""},
        // An error reply without data is read up to its ETX, also with the
        // next frame behind it; a wrong LRC there is a refused frame.
        {frame("C3123"), J_STXETX_OK, 8, "C3123"},
        {frame("C3123") + "\x04", J_STXETX_OK, 8, "C3123"},
        {frame("C3422") + frame("S01"), J_STXETX_OK, 8, "C3422"},
        {std::string("\x02"
                     "C3123\x03\x10",
                     8),
         J_STXETX_LRC_FAILED, 8, ""},
        // A reply with a success code but no length, eight bytes with the
        // right LRC, is the whole frame, alone or with the next one behind it.
        {frame("C3400"), J_STXETX_OK, 8, "C3400"},
        {frame("C3121") + frame("S01"), J_STXETX_OK, 8, "C3121"},
        {frame("C3600") + "\x04", J_STXETX_OK, 8, "C3600"},
        // A success reply without data whose LRC is wrong is refused at
        // once, alone or with the next frame or an EOT behind it, never
        // read as the header of a reply of 0x0310 bytes.
        {std::string("\x02"
                     "C3300\x03\x10",
                     8),
         J_STXETX_LRC_FAILED, 8, ""},
        {frame("C3400").substr(0, 7) + "\x7F" + frame("S01"), J_STXETX_LRC_FAILED, 8, ""},
        {frame("C3400").substr(0, 7) + "\x7F\x04", J_STXETX_LRC_FAILED, 8, ""},
        // Data behind it: the header of a long reply, whose rest is awaited.
        {std::string("\x02"
                     "C3300\x03\x10"
                     "\xC2\x01",
                     10),
         J_STXETX_NO_ETX, 0, ""},
        // Counted data not followed by ETX: cut at the next ETX after it.
        {std::string("\x02"
                     "C3300\x00\x01"
                     "AB\x03",
                     11),
         J_STXETX_NO_LRC, 0, ""},
        // Replies outside the counted table are cut at the first ETX.
        {frame(std::string("S9500\x03", 6)).substr(0, 8), J_STXETX_LRC_FAILED, 8, ""},
    };
    for (const Case &c : cases) {
        size_t taken = 99;
        std::string payload;
        int rc =
            JD_xpi_unwrap_bytes((const unsigned char *)c.in.data(), c.in.size(), &taken, &payload);
        EXPECT_EQ(rc, c.rc) << testing::PrintToString(c.in);
        EXPECT_EQ(taken, c.taken) << testing::PrintToString(c.in);
        if (rc == J_STXETX_OK) {
            EXPECT_EQ(payload, c.payload);
        }
    }
}

// The frame reader against its rule written out once more, step by step
// as the terminal's protocol gives it, on seeded random frames of 0 to 64
// bytes: well-formed, counted, short error replies, cut and corrupted.
namespace rule {

struct Cut {
    int rc = J_STXETX_NO_DATA;
    size_t taken = 0;
    std::string payload;
};

Cut read(const std::string &in) {
    const size_t n = in.size();
    auto at = [&](size_t i) { return (unsigned char)in[i]; };
    Cut c;
    if (n == 0)
        return c;
    if (at(0) == 0x04) {
        c.rc = J_STXETX_OK;
        c.taken = 1;
        c.payload = "\x04";
        return c;
    }
    if (n < 4)
        return c;
    if (at(0) != 0x02) {
        c.rc = J_STXETX_NO_STX;
        return c;
    }
    size_t pos = 0;  // at the STX
    size_t etx = std::string::npos;
    if (n > 8) {
        std::string name = in.substr(1, 3);
        bool counted = false;
        for (const char *t : {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"})
            counted = counted || strcasecmp(name.c_str(), t) == 0;
        if (counted) {
            size_t len = (size_t)at(6) << 8 | at(7);
            if (n - 8 < len + 2) {
                c.rc = J_STXETX_NO_ETX;
                return c;
            }
            pos = 8 + len;
            if (at(pos) == 0x03)
                etx = pos;
        }
    }
    if (etx == std::string::npos) {
        size_t e = in.find('\x03', pos);
        if (e == std::string::npos) {
            c.rc = J_STXETX_NO_ETX;
            return c;
        }
        if (e + 1 >= n) {
            c.rc = J_STXETX_NO_LRC;
            return c;
        }
        etx = e;
    }
    unsigned char lrc = 0;
    for (size_t i = 1; i <= etx; i++) lrc ^= at(i);
    c.taken = etx + 2;
    c.rc = at(etx + 1) == lrc ? J_STXETX_OK : J_STXETX_LRC_FAILED;
    if (c.rc == J_STXETX_OK)
        c.payload = in.substr(1, etx - 1);
    return c;
}

// One random frame of at most 64 bytes.
std::string random_frame(std::mt19937 &rng) {
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    auto byte = [&] { return (char)(rng() & 0xFF); };
    static const char *const kNames[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54",
                                         "E02", "c31", "C3",  "S95", "E14", "D30", "C25"};
    std::string f;
    switch (pick(6)) {
        case 0:  // any bytes
            for (size_t i = pick(65); i > 0; i--) f += byte();
            return f;
        case 1:  // an EOT, alone or with more behind it
            f = "\x04";
            for (size_t i = pick(8); i > 0; i--) f += byte();
            return f;
        default:
            break;
    }
    std::string payload = kNames[pick(sizeof kNames / sizeof kNames[0])];
    payload += (char)('0' + pick(10));
    payload += (char)('0' + pick(10));
    size_t data = pick(50);
    switch (pick(3)) {
        case 0: {  // a length that is right, off by a little, or anything
            size_t len = pick(3) == 0 ? pick(65536) : data + pick(5) - 2;
            payload += (char)(len >> 8);
            payload += (char)(len & 0xFF);
            break;
        }
        case 1:  // a short reply: no length, no data
            data = 0;
            break;
        default:
            break;
    }
    for (size_t i = 0; i < data; i++) payload += pick(8) == 0 ? '\x03' : byte();
    f = "\x02" + payload + "\x03";
    unsigned char lrc = 0;
    for (size_t i = 1; i < f.size(); i++) lrc ^= (unsigned char)f[i];
    f += pick(10) == 0 ? (char)(lrc ^ 1) : (char)lrc;
    if (pick(4) == 0)
        f.resize(pick(f.size() + 1));  // cut short
    else if (pick(5) == 0)
        f += pick(2) ? std::string("\x04") : std::string("\x02S01\x03\x53");  // the next frame
    if (f.size() > 64)
        f.resize(64);
    return f;
}

}  // namespace rule

// The shape where the reader knowingly reads otherwise than the rule does,
// since the rule decides by how many bytes are buffered, not by the frame:
// a counted reply's name ended by ETX before its length (an error reply
// without data, or a success code followed by its LRC or by a wrong LRC
// and the next frame or an EOT), followed by more bytes (the rule takes
// ETX and LRC for a length and waits for hundreds of bytes that never
// come).
enum class Deviation { None, ShortReplyWithMore };
Deviation deviation(const std::string &in) {
    if (in.size() < 8 || in[0] != '\x02')
        return Deviation::None;
    bool counted = false;
    for (const char *t : {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"})
        counted = counted || strncasecmp(in.c_str() + 1, t, 3) == 0;
    if (!counted)
        return Deviation::None;
    std::string code = in.substr(4, 2);
    bool success = code == "00" || code == "21";
    unsigned char lrc = 0;
    for (size_t i = 1; i <= 6; i++) lrc ^= (unsigned char)in[i];
    bool lrc_after = (unsigned char)in[7] == lrc;
    bool next_after = in.size() > 8 && (in[8] == '\x02' || in[8] == '\x04');
    bool short_reply = in[4] == '\x03' || in[5] == '\x03' ||
                       (in[6] == '\x03' && (!success || lrc_after || next_after));
    if (short_reply && in.size() > 8)
        return Deviation::ShortReplyWithMore;
    return Deviation::None;
}

TEST(XpiFrameReader, AgreesWithTheRuleOnRandomFrames) {
    std::mt19937 rng(0x58504931);  // fixed seed: a failure repeats
    size_t short_errors = 0, counted_ok = 0, short_with_more = 0;
    for (int i = 0; i < 300000; i++) {
        std::string in = rule::random_frame(rng);
        rule::Cut want = rule::read(in);
        size_t taken = 0;
        std::string payload;
        int rc = JD_xpi_unwrap_bytes((const unsigned char *)in.data(), in.size(), &taken, &payload);
        Deviation d = deviation(in);
        if (d == Deviation::ShortReplyWithMore) {
            size_t etx = in.find('\x03', 4);
            if (etx + 1 < in.size()) {
                ASSERT_TRUE(rc == J_STXETX_OK || rc == J_STXETX_LRC_FAILED);
                ASSERT_EQ(taken, etx + 2) << testing::PrintToString(in);
            } else {
                ASSERT_EQ(rc, J_STXETX_NO_LRC) << testing::PrintToString(in);
            }
            short_with_more++;
            continue;
        }
        // "No ETX yet" and "no LRC yet" both leave the input for the next
        // read: the link does the same with either.
        auto waits = [](int r) { return r == J_STXETX_NO_ETX || r == J_STXETX_NO_LRC; };
        if (!(waits(rc) && waits(want.rc))) {
            ASSERT_EQ(rc, want.rc) << "frame " << i << ": " << testing::PrintToString(in);
        }
        if (rc == J_STXETX_OK || rc == J_STXETX_LRC_FAILED) {
            ASSERT_EQ(taken, want.taken) << "frame " << i << ": " << testing::PrintToString(in);
        }
        if (rc == J_STXETX_OK) {
            ASSERT_EQ(payload, want.payload) << "frame " << i;
            short_errors += in.size() == 8 && in[0] == '\x02';
            counted_ok += in.size() > 8;
        }
    }
    // The generator reached the cases that matter.
    EXPECT_GT(short_errors, 1000u);
    EXPECT_GT(counted_ok, 1000u);
    EXPECT_GT(short_with_more, 0u);
    RecordProperty("short_replies_with_more", (int)short_with_more);
}

TEST(XpiResults, Tables) {
    struct Case {
        JD_xpi_outcome o;
        JD_result_t result;
        const char *text;
    } cases[] = {
        {JD_xpi_file_outcome(0), JD_RESULT_SUCCESS, ""},
        {JD_xpi_file_outcome(8), JD_RESULT_DEVICE_ERROR, "Error in table record"},
        {JD_xpi_file_outcome(3), JD_RESULT_DEVICE_ERROR, "Unknown response code (3)"},
        {JD_xpi_file_outcome(-1), JD_RESULT_DEVICE_ERROR, "Missing response code"},
        {JD_xpi_card_read_outcome(1), JD_RESULT_BADREAD, "Bad read"},
        {JD_xpi_card_read_outcome(3), JD_RESULT_CANCEL, "Canceled"},
        {JD_xpi_card_read_outcome(7), JD_RESULT_DEVICE_ERROR, "Unknown response code (7)"},
        {JD_xpi_emv_outcome("C3321", nullptr), JD_RESULT_SUCCESS, ""},
        {JD_xpi_emv_outcome("c3107", nullptr), JD_RESULT_TIMEOUT, "Timeout"},
        {JD_xpi_emv_outcome("C3491", nullptr), JD_RESULT_CARDDECLINE, "Declined by card"},
        {JD_xpi_emv_outcome("C36", nullptr), JD_RESULT_DEVICE_ERROR,
         "Could not parse card entry response"},
        {JD_xpi_emv_outcome("X99", nullptr), JD_RESULT_DEVICE_ERROR, "Unknown return code: X99"},
        {JD_xpi_emv_outcome("C", nullptr), JD_RESULT_DEVICE_ERROR, "Unknown return code: ???"},
        {JD_xpi_emv_outcome("\x04", nullptr), JD_RESULT_CANCEL, "Canceled"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.o.result, c.result) << c.text;
        EXPECT_EQ(c.o.text, c.text);
    }
}

TEST(XpiParsers, KeyedCard) {
    JD_xpi_keyed_card card;
    ASSERT_TRUE(
        JD_xpi_parse_keyed(std::string("4761739001010010") + FS + "2912" + FS + FS + "123", &card));
    EXPECT_EQ(card.account, "4761739001010010");
    EXPECT_EQ(card.expdate, "1229");
    EXPECT_EQ(card.cv, "123");
    JD_xpi_keyed_card plain;
    ASSERT_TRUE(JD_xpi_parse_keyed(std::string("4761739001010010") + FS + "2912" + FS, &plain));
    EXPECT_EQ(plain.cv, "");
    JD_xpi_keyed_card bad;
    EXPECT_FALSE(JD_xpi_parse_keyed("4761739001010010", &bad));
    EXPECT_FALSE(JD_xpi_parse_keyed(std::string("47") + FS + "29", &bad));
}

// Every machine a slot installs ends in error with a result other than
// SUCCESS, even when the state that failed recorded none.
int fail_silently(void *, uint64_t *) {
    return J_SM_ERROR;
}
int fail_with_text(void *data, uint64_t *) {
    JD_xpi_set_result((JD_dev_t *)data, JD_RESULT_DEVICE_ERROR, "broken");
    return J_SM_ERROR;
}
int succeed(void *, uint64_t *) {
    return J_SM_DONE;
}

TEST(XpiGuard, ErrorWithoutResultIsGenericFail) {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev =
        JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_VERIFONE_VX, "/dev/null", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    struct Case {
        J_state_fn fn;
        int end;
        JD_result_t result;
    } cases[] = {
        {fail_silently, J_SM_ERROR, JD_RESULT_GENERICFAIL},
        {fail_with_text, J_SM_ERROR, JD_RESULT_DEVICE_ERROR},
        {succeed, J_SM_DONE, JD_RESULT_SUCCESS},
    };
    for (const Case &c : cases) {
        J_state_machine_t *flow = J_state_machine_create(0, "flow", J_SM_FLAG_DEFAULT);
        J_state_machine_insert_state(flow, 1, 0, "only", c.fn, nullptr);
        J_state_machine_t *m = JD_xpi_guarded(flow);
        dev->result = JD_RESULT_SUCCESS;
        EXPECT_EQ(J_state_machine_run(m, dev), c.end);
        EXPECT_EQ(dev->result, c.result);
        J_state_machine_destroy(m);
    }
    JD_destroy(dev, nullptr, nullptr);
    J_event_destroy(loop);
}

}  // namespace
