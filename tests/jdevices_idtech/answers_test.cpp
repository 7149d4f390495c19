// Judging answers: ACK/NAK with tolerated and fatal codes, the three swipe
// routines, the NAK texts and result codes, the EMV result codes, the length
// and number helpers and the display-message parser.
#include "idtech_fixture.h"

using namespace idtest;

namespace {

// A messenger with a known number of resends left and nothing to resend
// (trigger_resend still counts them).
struct Judge {
    // The device is declared before the messenger, because the messenger is built from d.dev and
    // must be destroyed while the device still exists. The destructor body destroys m first, and
    // only after that is the member d torn down.
    Device d;
    JD_messaging_idtech_t *m;
    // Sending one request gives the messenger its number of resends, and stopping afterwards keeps
    // the message itself from going out again. The judging routines then see a messenger that
    // still has resends left, which is the starting state of every row.
    explicit Judge(JD_dev_type_t type = JD_DEV_TYPE_IDTECH_AUGUSTA) : d(type) {
        m = JD_messaging_idtech_create(d.dev);
        JD_messaging_idtech_send_message_hex(m, "724601");  // no connection: nothing goes out
        JD_messaging_idtech_stop_resending(m);
    }
    ~Judge() { JD_messaging_idtech_destroy(m); }
    // Counts the messenger down until trigger_resend returns 0, so a following NAK or missing card
    // meets the "none left" branch. The loop relies on each call using up one resend even though
    // nothing is sent.
    void use_up_resends() {
        while (JD_messaging_idtech_trigger_resend(m)) {
        }
    }
};

}  // namespace

// An answer starts with 06 for ACK or 15 for NAK, and a NAK carries a two-byte code, high byte
// first, so 15 90 32 is read as 0x9032. The tolerated and fatal lists decide first. Only a code in
// neither list depends on whether a resend is left.
TEST(AckNak, Judging) {
    const uint16_t tolerated[] = {0x9032};
    const uint16_t fatal[] = {0x6A00};
    struct Row {
        const char *name;
        std::string answer;
        bool resends_left;
        int status;
        uint16_t code;
        JD_result_t result;
        const char *error;
        std::string left;  // what the judge leaves of the answer
    };
    // The tolerated row runs with no resends and the fatal row with some left, which shows that
    // neither outcome depends on the resend count. For 0x8100, in neither list, a resend left
    // means waiting with the result still SUCCESS; none left means an error whose result comes
    // from the code, here TIMEOUT. A lone 15 gives code 0 and counts as unrecognized. A reader
    // notice is left unread in the parser, and needs more than its two leading bytes 62 46.
    const Row rows[] = {
        {"ACK", bytes("06AABB"), true, J_SM_NEXT, 0, JD_RESULT_SUCCESS, "", bytes("AABB")},
        {"empty", "", true, J_SM_WAIT, 0, JD_RESULT_SUCCESS, "", ""},
        {"tolerated NAK", bytes("159032"), false, J_SM_NEXT, 0x9032, JD_RESULT_SUCCESS, "", ""},
        {"fatal NAK with resends left", bytes("156A00"), true, J_SM_ERROR, 0x6A00,
         JD_RESULT_GENERICFAIL, "probe failed: [General] Command unsupported by this device", ""},
        {"other NAK, resend left", bytes("158100"), true, J_SM_WAIT, 0x8100, JD_RESULT_SUCCESS, "",
         ""},
        {"other NAK, none left", bytes("158100"), false, J_SM_ERROR, 0x8100, JD_RESULT_TIMEOUT,
         "probe failed: [Data Err] Timeout", ""},
        {"NAK of only 15", bytes("15"), false, J_SM_ERROR, 0, JD_RESULT_GENERICFAIL,
         "probe failed: unrecognized NAK error code", ""},
        {"reader notice", bytes("6246A31122"), true, J_SM_WAIT, 0, JD_RESULT_SUCCESS, "",
         bytes("6246A31122")},
        {"62 46 alone is no notice", bytes("6246"), true, J_SM_ERROR, 0, JD_RESULT_DEVICE_ERROR,
         "probe failed: could not interpret response message", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Judge j;
        // Each row has a fresh Judge, which starts with resends left, so only the rows that need
        // the exhausted state drain it.
        if (!r.resends_left)
            j.use_up_resends();
        Parser p(r.answer);
        // The preset 0xFFFF is no code in the table, so rows that expect 0 prove that the routine
        // writes the output even when the answer holds no NAK code.
        uint16_t code = 0xFFFF;
        EXPECT_EQ(
            JD_nga_handle_acknak_byte_ext(p, j.d.dev, "probe", j.m, tolerated, 1, fatal, 1, &code),
            r.status);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(j.d.dev->result, r.result);
        EXPECT_EQ(j.d.error(), r.error);
        // What remains in the parser is checked only when judging did not fail. After an error the
        // rows promise nothing about the position.
        if (r.status != J_SM_ERROR) {
            EXPECT_EQ(hex(p.rest()), hex(r.left));
        }
    }
}

// The code is the same in both passes and only the list that holds it changes, so the outcome must
// come from the caller's lists and not from the code itself.
TEST(AckNak, TheSameCodeToleratedOrFatal) {
    // 15 90 32 on an Augusta: "[General] Wrong parameter", GENERICFAIL.
    const uint16_t code = 0x9032;
    struct Row {
        bool tolerated, fatal;
        int status;
    };
    for (const Row &r : {Row{false, true, J_SM_ERROR}, Row{true, false, J_SM_NEXT}}) {
        Judge j;
        Parser p(bytes("159032"));
        uint16_t out = 0;
        // The bool doubles as the list length: true passes one code, false passes a null pointer
        // with length 0. This also covers the case of a caller that has no list at all.
        EXPECT_EQ(
            JD_nga_handle_acknak_byte_ext(p, j.d.dev, "op", j.m, r.tolerated ? &code : nullptr,
                                          r.tolerated, r.fatal ? &code : nullptr, r.fatal, &out),
            r.status);
        // The code is handed out in both cases, so a caller can still see which NAK it was after
        // tolerating it.
        EXPECT_EQ(out, 0x9032);
        if (r.fatal) {
            EXPECT_EQ(j.d.dev->result, JD_RESULT_GENERICFAIL);
            EXPECT_EQ(j.d.error(), "op failed: [General] Wrong parameter");
        }
    }
}

// The same code can have a different text on the two readers, while its result does not depend on
// the device. A null in the aug column means that the Augusta text equals the Spectrum Pro text.
// The last row, 0x1234, shows the fallback for a code without an entry: a fixed text and
// GENERICFAIL.
TEST(NakCodes, TextsPerDeviceAndResults) {
    const JD_dev_type_t SP = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, AUG = JD_DEV_TYPE_IDTECH_AUGUSTA;
    struct Row {
        uint16_t code;
        const char *sp, *aug;
        JD_result_t result;
    };
    const Row rows[] = {
        {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK",
         JD_RESULT_GENERICFAIL},
        {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key",
         JD_RESULT_GENERICFAIL},
        {0xF212, "[EMV-L2 Err] Transaction type error",
         "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by "
         "accident)",
         JD_RESULT_GENERICFAIL},
        {0x1900, "[Data Err] Cancelled (button press)", nullptr, JD_RESULT_CANCEL},
        {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr,
         JD_RESULT_FAILURE_ICC},
        {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr, JD_RESULT_DEVICE_ERROR},
        {0x8100, "[Data Err] Timeout", nullptr, JD_RESULT_TIMEOUT},
        {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr, JD_RESULT_CANNOTRUN},
        {0x904B, "[State Err] MSR data failed (no card data)", nullptr, JD_RESULT_BADREAD},
        {0xF204, "[EMV-L2 Err] No CA keys", nullptr, JD_RESULT_DEVICENOTLOADED},
        {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr,
         JD_RESULT_GENERICFAIL},
        {0x1234, "unrecognized NAK error code", nullptr, JD_RESULT_GENERICFAIL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(JD_nga_err_code_to_string(r.code, SP), r.sp);
        EXPECT_STREQ(JD_nga_err_code_to_string(r.code, AUG), r.aug ? r.aug : r.sp);
        EXPECT_EQ(JD_nga_err_code_to_result(r.code), r.result);
    }
    // The device type is judged as well as the code. 0x9032 has a text on an Augusta, but for a
    // type outside the two readers the answer is a message about the device.
    EXPECT_STREQ(JD_nga_err_code_to_string(0x9032, JD_DEV_TYPE_INGENICO_RBA),
                 "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and "
                 "Augusta");
    // These two helpers expect the parser to stand after the 15, at the code itself. With only one
    // byte there the code cannot be complete and reads as 0, the same value the judge reports for
    // a NAK of only 15.
    Parser p(bytes("9032"));
    EXPECT_STREQ(JD_nga_nak_to_string(p, AUG), "[General] Wrong parameter");
    Parser one(bytes("90"));
    EXPECT_EQ(JD_nga_nak_err_code(one), 0);
}

// Runs the same answers through two routines that differ in what they need. The handling routine
// wants card data and fails without it. The ignoring routine only wants the exchange to be over,
// so card data, a missing card and even a final NAK all let it go on.
TEST(Swipe, OneRequestAnswers) {
    struct Row {
        const char *name;
        std::string answer;
        bool resends_left;
        int handle;  // JD_nga_handle_swipe_response
        JD_result_t result;
        const char *error;
        int ignore;  // JD_nga_ignore_swipe_response
    };
    // The codes 8500 and 904B are both "no card yet": they wait while resends are left and end as
    // BADREAD when none are. 8300 is final even with resends left. 9032 belongs to the other
    // class, where both routines wait for a resend and fail without one. An empty answer is no
    // verdict, so both wait.
    const Row rows[] = {
        {"format byte", bytes("80AA"), true, J_SM_NEXT, JD_RESULT_SUCCESS, "", J_SM_NEXT},
        {"unknown format byte", bytes("42"), true, J_SM_ERROR, JD_RESULT_UNSUPPORTEDCARD,
         "swipe failed: card data type unsupported (0x42)", J_SM_NEXT},
        {"no card yet, resends left", bytes("158500"), true, J_SM_WAIT, JD_RESULT_SUCCESS, "",
         J_SM_NEXT},
        {"no card yet, none left", bytes("15904B"), false, J_SM_ERROR, JD_RESULT_BADREAD,
         "swipe failed: card removed prematurely", J_SM_NEXT},
        {"final class", bytes("158300"), true, J_SM_ERROR, JD_RESULT_BADREAD,
         "swipe failed: [Data Err] Decode MSR error", J_SM_NEXT},
        {"other class, resend left", bytes("159032"), true, J_SM_WAIT, JD_RESULT_SUCCESS, "",
         J_SM_WAIT},
        {"other class, none left", bytes("159032"), false, J_SM_ERROR, JD_RESULT_GENERICFAIL,
         "swipe failed: [General] Wrong parameter", J_SM_ERROR},
        {"empty", "", true, J_SM_WAIT, JD_RESULT_SUCCESS, "", J_SM_WAIT},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            // The routines can change the parser, the device's result and the resend count, so
            // each gets its own Judge and Parser. The inner block ends the first Judge before the
            // second is made.
            Judge j;
            if (!r.resends_left)
                j.use_up_resends();
            Parser p(r.answer);
            EXPECT_EQ(JD_nga_handle_swipe_response(p, j.d.dev, "swipe", j.m), r.handle);
            EXPECT_EQ(j.d.dev->result, r.result);
            EXPECT_EQ(j.d.error(), r.error);
            // On success the answer must come back untouched, 80 AA in the first row, since the
            // code that reads the card record starts at the format byte.
            if (r.handle == J_SM_NEXT) {
                EXPECT_EQ(hex(p.rest()), hex(r.answer)) << "the format byte stays for the reader";
            }
        }
        Judge j;
        if (!r.resends_left)
            j.use_up_resends();
        Parser p(r.answer);
        EXPECT_EQ(JD_nga_ignore_swipe_response(p, j.d.dev, "swipe", j.m), r.ignore);
    }
}

// Polling keeps its state in the caller's counter, with 3 as the limit here. Each other NAK or
// missing answer adds one, and the count fails when it passes the limit, so the fourth in a row is
// the error. "No card yet" sets the count back to 0, because the reader is answering properly and
// merely has no card.
TEST(Swipe, PollingCountsClassesAcrossPolls) {
    struct Step {
        std::string answer;
        int status;
        uint32_t polls_after;
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        JD_result_t result;
        const char *error;
    };
    // In the timeout row the counter jumps from 0 to 4, one past the limit, so a single answer is
    // enough to fail. Card data also resets the counter and returns DONE, which sets it apart from
    // the NEXT that asks for another poll. An unknown first byte fails without touching the
    // counter.
    const Row rows[] = {
        {"no card yet keeps the count at 0",
         {{bytes("158500"), J_SM_NEXT, 0},
          {bytes("158500"), J_SM_NEXT, 0},
          {bytes("158500"), J_SM_NEXT, 0}},
         JD_RESULT_SUCCESS,
         ""},
        {"timeout class fails at once",
         {{bytes("158100"), J_SM_ERROR, 4}},
         JD_RESULT_TIMEOUT,
         "poll failed: [Data Err] Timeout (code 0x8100)"},
        {"the fourth other NAK in a row fails",
         {{bytes("159032"), J_SM_NEXT, 1},
          {bytes("159032"), J_SM_NEXT, 2},
          {bytes("159032"), J_SM_NEXT, 3},
          {bytes("159032"), J_SM_ERROR, 4}},
         JD_RESULT_GENERICFAIL,
         "poll failed: [General] Wrong parameter (code 0x9032)"},
        {"no card resets the count of others",
         {{bytes("159032"), J_SM_NEXT, 1},
          {bytes("159032"), J_SM_NEXT, 2},
          {bytes("15904B"), J_SM_NEXT, 0},
          {bytes("159032"), J_SM_NEXT, 1}},
         JD_RESULT_SUCCESS,
         ""},
        {"card data ends the polling",
         {{bytes("159032"), J_SM_NEXT, 1}, {bytes("01AA"), J_SM_DONE, 0}},
         JD_RESULT_SUCCESS,
         ""},
        {"no answer with the timer stopped counts as a poll",
         {{"", J_SM_NEXT, 1}, {"", J_SM_NEXT, 2}, {"", J_SM_NEXT, 3}, {"", J_SM_ERROR, 4}},
         JD_RESULT_DEVICE_ERROR,
         "poll failed: no response from device"},
        {"an unknown first byte",
         {{bytes("33"), J_SM_ERROR, 0}},
         JD_RESULT_UNSUPPORTEDCARD,
         "poll failed: card data type unsupported (0x33)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d;
        uint32_t polls = 0;
        // The device and the counter live through all steps of a row while each step gets a new
        // parser. That mirrors separate answers to separate polls, with only the count carried
        // over.
        for (const Step &s : r.steps) {
            Parser p(s.answer);
            EXPECT_EQ(
                JD_nga_handle_acknak_byte_swipe(p, d.dev, "poll", d.dev->timeout_timer, &polls, 3),
                s.status);
            EXPECT_EQ(polls, s.polls_after);
        }
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(d.error(), r.error);
    }
    // While the response timer runs, no answer just waits.
    Device d;
    // With the timer running an empty answer is merely early: the status is WAIT and the counter
    // stays at 0. The same empty answer with the timer stopped was counted as a failed poll in the
    // rows above.
    J_event_timer_start(d.dev->timeout_timer, 10000);
    uint32_t polls = 0;
    Parser empty;
    EXPECT_EQ(
        JD_nga_handle_acknak_byte_swipe(empty, d.dev, "poll", d.dev->timeout_timer, &polls, 3),
        J_SM_WAIT);
    EXPECT_EQ(polls, 0u);
}

// Without a search the code is read at the parser's position and consumed, so 50 05 AA leaves one
// byte. With a search it is looked up behind the marker DF EE 25 02 and all the input stays, so
// the 11-byte row still has 11 bytes.
TEST(ResponseCode, ReadWithAndWithoutSearch) {
    struct Row {
        const char *name;
        std::string in;
        int search;
        int ok;
        uint16_t code;
        int f0, f1;
        size_t left;
    };
    // The two lowest bits of the first byte are flags and not part of the code: 53 05 is 50 05
    // with both bits set, so the code is 0x5005 and both flags are 1. If either byte of the code
    // is missing the read fails and nothing is consumed.
    const Row rows[] = {
        {"50 05", bytes("5005AA"), 0, 1, 0x5005, 0, 0, 1},
        {"53 05 carries both flags", bytes("5305"), 0, 1, 0x5005, 1, 1, 0},
        {"one byte", bytes("50"), 0, 0, 0, 0, 0, 1},
        {"found after DF EE 25 02", bytes("9F0201AADFEE25020010FF"), 1, 1, 0x0010, 0, 0, 11},
        {"marker without the code", bytes("DFEE250200"), 1, 0, 0, 0, 0, 5},
        {"no marker", bytes("DFEE2601000010"), 1, 0, 0, 0, 0, 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Parser p(r.in);
        uint16_t code = 0;
        int f0 = 0, f1 = 0;
        EXPECT_EQ(JD_nga_read_response_code(p, r.search, &code, &f0, &f1), r.ok);
        // The outputs are compared only after a successful read, so a caller must check the return
        // value before using them.
        if (r.ok) {
            EXPECT_EQ(code, r.code);
            EXPECT_EQ(f0, r.f0);
            EXPECT_EQ(f1, r.f1);
        }
        EXPECT_EQ(J_parser_len(p), r.left) << "a search never moves the parser";
    }
    EXPECT_STREQ(JD_nga_response_code_to_string(0x5005), "EMV NO MATCHING APP");
    EXPECT_STREQ(JD_nga_response_code_to_string(0x0002), "APPROVED");
    EXPECT_STREQ(JD_nga_response_code_to_string(0x8002), "GET ONLINE PIN");
    EXPECT_STREQ(JD_nga_response_code_to_string(0x0009), "<UNKNOWN>");
}

// Lengths go low byte first: 300 is 0x012C and becomes 2C 01. A plain length has two bytes, so
// 70000 is refused, just as 256 is refused for a width of one byte. The buffer is checked after
// the first refusal, because a half-written length would shift everything behind it.
TEST(Numbers, LengthsAndDigits) {
    J_buf_t b;
    EXPECT_EQ(JD_nga_write_len(&b, 300), 1);
    EXPECT_EQ(text(b), "2C01");
    EXPECT_EQ(JD_nga_write_len(&b, 70000), 0);
    EXPECT_EQ(text(b), "2C01") << "nothing appended on failure";
    EXPECT_EQ(JD_nga_write_len_ex(&b, 0x01020304, 4), 1);
    EXPECT_EQ(text(b), "2C0104030201");
    EXPECT_EQ(JD_nga_write_len_ex(&b, 256, 1), 0);

    Parser p(bytes("2C0101020304050607080900"));
    uint32_t len = 0;
    EXPECT_EQ(JD_nga_read_len(p, &len), 1);
    EXPECT_EQ(len, 300u);
    uint64_t v = 0;
    // Nine bytes do not fit in a 64-bit value, so the width is refused although ten bytes are
    // there. The next read still gets 01 02 03, giving 0x030201, which shows that the refusal
    // consumed nothing.
    EXPECT_EQ(JD_nga_read_len_ex(p, &v, 9), 0);
    EXPECT_EQ(JD_nga_read_len_ex(p, &v, 3), 1);
    EXPECT_EQ(v, 0x030201u);
    Parser shortp(bytes("01"));
    EXPECT_EQ(JD_nga_read_len(shortp, &len), 0);
    // A failed read sets the length to 0. The 300 of the earlier read must not survive, or a
    // caller could go on with an old length.
    EXPECT_EQ(len, 0u);

    Parser c(bytes("724601AA"));
    // An empty pattern matches and consumes nothing. A mismatch also consumes nothing, even though
    // the first byte 72 fits, so callers can try one prefix after another on the same parser.
    EXPECT_EQ(JD_nga_parser_consume_hex(c, ""), 1);
    EXPECT_EQ(JD_nga_parser_consume_hex(c, "7247"), 0);
    EXPECT_EQ(J_parser_len(c), 4u);
    EXPECT_EQ(JD_nga_parser_consume_hex(c, "724601"), 1);
    EXPECT_EQ(hex(c.rest()), "AA");

    struct Num {
        std::string in;
        const char *out;
    };
    // The first byte counts digits, not bytes, and the digits are packed two to a byte. In 05 12
    // 34 50 five digits are taken and the last half byte is padding. A count of 4 with one byte
    // following, a half byte of F and a count of 0 all give null. A successful read empties the
    // parser, dropping bytes behind the number such as 56 FF.
    for (const Num &n : {Num{bytes("05123450"), "12345"}, Num{bytes("0412"), nullptr},
                         Num{bytes("0312F4"), nullptr}, Num{bytes("00"), nullptr},
                         Num{bytes("04123456FF"), "1234"}}) {
        SCOPED_TRACE(hex(n.in));
        Parser np(n.in);
        char *got = JD_nga_parser_read_numeric(np);
        if (n.out) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, n.out);
            EXPECT_EQ(J_parser_len(np), 0u);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        free(got);
    }
}

// A body is a language field and a display field, each led by a two-byte length, low byte first. A
// display line opens with one byte, and its high bit tells whether a message code or plain text
// follows; 1C ends the line. So 82 11 1C is code 17, and 02 48 49 21 1C is the text "HI!",
// reported under tag 42.
TEST(DisplayMessage, Bodies) {
    struct Row {
        const char *name;
        std::string body;
        JD_lang_t lang;
        int ok;
        std::vector<uint64_t> tags;
        std::vector<std::string> texts;
        const char *error;
    };
    // Code 0x40 is 64 and maps to tag 40. The tag is kept even when the language has no text for
    // it, as in the French row. In the last row the length says 6 but four bytes are there: the
    // call fails, yet the first line stays in both lists, so a failed call may leave partial
    // output.
    const Row rows[] = {
        {"display field of length 0", bytes("0200656E0000"), JD_LANG_ENGLISH, 1, {}, {}, ""},
        {"code 64 in English",
         bytes("0000"
               "0300"
               "81401C"),
         JD_LANG_ENGLISH,
         1,
         {40},
         {"TRY SWIPE AGAIN"},
         ""},
        {"code 64 in French",
         bytes("0000"
               "0300"
               "81401C"),
         JD_LANG_FRENCH,
         1,
         {40},
         {"<NULL>"},
         ""},
        {"code and text lines",
         bytes("0000"
               "0800"
               "82111C"
               "02"
               "484921"
               "1C"),
         JD_LANG_SPANISH,
         1,
         {17, 42},
         {"POR FAVOR ESPERE", "HI!"},
         ""},
        {"an unknown code",
         bytes("0000"
               "0300"
               "81631C"),
         JD_LANG_ENGLISH,
         1,
         {0},
         {"<NULL>"},
         ""},
        {"an unterminated text line",
         bytes("0000"
               "0400"
               "01414243"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: display message string not terminated"},
        {"a code not terminated",
         bytes("0000"
               "0300"
               "811100"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: display message code not terminated"},
        {"length 2",
         bytes("0000"
               "0200"
               "0141"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: length inconsistency detected in LCD output message"},
        {"text longer than the field",
         bytes("0000"
               "0300"
               "014142431C"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: display message string length invalid"},
        {"no language length",
         bytes("01"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: couldn't read length of language field from output message"},
        {"language field cut",
         bytes("0500656E"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: language field missing from output message"},
        {"no display length",
         bytes("0000"),
         JD_LANG_ENGLISH,
         0,
         {},
         {},
         "lcd: couldn't read length of display message field from output message"},
        {"ends inside a coded line",
         bytes("0000"
               "0600"
               "81111C"
               "82"),
         JD_LANG_ENGLISH,
         0,
         {17},
         {"PLEASE WAIT..."},
         "lcd: output message ended before end of line"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d;
        d.dev->current_language = r.lang;
        Parser p(r.body);
        // The lists start with leftovers on purpose. Rows that expect empty lists would fail if
        // the parser appended to what the caller passed in instead of clearing it first.
        std::vector<uint64_t> tags{99};
        std::vector<std::string> texts{"stale"};
        EXPECT_EQ(JD_nga_parse_output_message(p, d.dev, "lcd", &tags, &texts), r.ok);
        EXPECT_EQ(tags, r.tags);
        EXPECT_EQ(texts, r.texts);
        EXPECT_EQ(d.error(), r.error);
        EXPECT_EQ(d.dev->result, r.ok ? JD_RESULT_SUCCESS : JD_RESULT_DEVICE_ERROR);
    }
}

TEST(DisplayMessage, ModesAndTags) {
    Device d;
    struct Mode {
        unsigned char byte;
        int mode;
    };
    for (const Mode &m :
         {Mode{1, JD_IDTECH_DISPLAY_MENU}, Mode{2, JD_IDTECH_DISPLAY_PROMPT_KEY},
          Mode{3, JD_IDTECH_DISPLAY_MESSAGE}, Mode{8, JD_IDTECH_DISPLAY_LANGUAGE_MENU},
          Mode{16, JD_IDTECH_DISPLAY_CLEAR}, Mode{4, JD_IDTECH_DISPLAY_UNRECOGNISED}})
        EXPECT_EQ(JD_idtech_display_mode_to_tag(d.dev, m.byte), m.mode) << int(m.byte);
    struct Tag {
        unsigned code;
        uint64_t tag;
    };
    // Codes up to 39 map to the tag of the same number, and the tags then go on at 40 for code 64.
    // Codes in the gap, such as 40, and code 0 give tag 0, which has no text.
    for (const Tag &t : {Tag{1, 1}, Tag{39, 39}, Tag{40, 0}, Tag{64, 40}, Tag{65, 41}, Tag{0, 0}}) {
        EXPECT_EQ(JD_idtech_code_to_msgtag(t.code), t.tag) << t.code;
    }
    EXPECT_STREQ(JD_idtech_msgtag_to_str(39, JD_LANG_SPANISH), "RETIRE LA TARGETA");
    // Tag 42 marks text sent by the reader itself, so it has a placeholder instead of a
    // translation, even in French. A tag outside the table, such as 500, gives "<NULL>" and not a
    // null pointer.
    EXPECT_STREQ(JD_idtech_msgtag_to_str(42, JD_LANG_FRENCH), "<CUSTOM>");
    EXPECT_STREQ(JD_idtech_msgtag_to_str(500, JD_LANG_ENGLISH), "<NULL>");
}
