// The Spectrum Pro driver's frame: key-press reports, response headers and
// fields, the reader's display messages, the reader status and capabilities,
// the standard request and the empty-answer check, store clears and timers.
#include "idtech_fixture.h"
#include "nga_peer.h"
#include "spectrum_pro/spectrum_pro_internal.h"

using namespace idtest;

namespace {

// A Spectrum Pro device object with the driver's private data.
struct Sp : Device {
    // Same object as dev->driver_data, kept with its real type so that the tests can reach the
    // messenger and the timers. This struct creates it and frees it.
    JD_spectrum_pro_data_t *data;
    // The Device base is built first, so dev already exists when the private data is made for it.
    // The driver calls in these tests get only dev and find their data through driver_data.
    explicit Sp(JD_conn_t conn = JD_CONN_HID)
        : Device(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr, conn) {
        data = JD_spectrum_pro_data_create(dev);
        dev->driver_data = data;
    }
    // The base destructor runs after this body. Clearing driver_data first keeps the device from
    // going away with a pointer to freed data.
    ~Sp() {
        dev->driver_data = nullptr;
        JD_spectrum_pro_data_destroy(data);
    }
    // Frames the payload and puts it straight into the read parser, so a test needs no open
    // connection to hand the driver an answer. The size is passed along, so zero bytes inside a
    // payload survive.
    void answer(const std::string &payload) {
        std::string f = ngapeer::frame(payload);
        J_parser_append(dev->read_parser, f.data(), f.size());
    }
};

}  // namespace

TEST(SpectrumProButtons, ReportsByBytes) {
    // The bytes go to the parser bare, without a frame. The last member is what the final check
    // must say about the type found.
    struct Row {
        std::string bytes;
        int type;
        const char *name;
        bool final_report;
    };
    // A hex escape swallows each hex digit that follows, so "\x06F1" would be one oversized
    // escape; hence the split literals before F, C, B and E. W and ? are no hex digits and need no
    // split. The timeout report ends in a zero byte and so needs its explicit size of 3. The last
    // three rows are near misses: a known key with one more byte, such as "E!", is not that key.
    const Row rows[] = {
        {"", JD_SP_BUTTON_NONE, "none (message unrecognized)", false},
        {"\x06WFP", JD_SP_BUTTON_HEADER, "button press header message", false},
        {std::string("\x15\x81\x00", 3), JD_SP_BUTTON_TIMEOUT,
         "timeout while waiting for button press", true},
        {"\x06"
         "F1",
         JD_SP_BUTTON_F1, "F1", true},
        {"\x06"
         "F3",
         JD_SP_BUTTON_F3, "F3", true},
        {"\x06"
         "C",
         JD_SP_BUTTON_CANCEL, "Cancel", true},
        {"\x06"
         "B",
         JD_SP_BUTTON_CLEAR, "Clear", true},
        {"\x06"
         "E",
         JD_SP_BUTTON_ENTER, "Enter", true},
        {"\x06?", JD_SP_BUTTON_QUESTION, "?", true},
        {"\x06"
         "F4",
         JD_SP_BUTTON_NONE, "none (message unrecognized)", false},
        {"\x06WFQ", JD_SP_BUTTON_NONE, "none (message unrecognized)", false},
        {"\x06"
         "E!",
         JD_SP_BUTTON_NONE, "none (message unrecognized)", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(hex(r.bytes));
        Parser p(r.bytes);
        int t = JD_spectrum_pro_button_from_peek(p);
        EXPECT_EQ(t, r.type);
        EXPECT_STREQ(JD_spectrum_pro_button_to_string(t), r.name);
        EXPECT_EQ(JD_spectrum_pro_button_is_final(t), r.final_report);
        EXPECT_EQ(p.rest(), r.bytes) << "looked at, not consumed";
    }
    // A number outside the known types gets its own text, not the "none" text of an unrecognized
    // message.
    EXPECT_STREQ(JD_spectrum_pro_button_to_string(12), "unknown");
}

TEST(SpectrumProAnswers, HeadersAndFields) {
    // What must be left in the parser: the bytes after the header on success, the whole input on
    // failure.
    struct Row {
        std::string in;
        unsigned command, sub;
        bool ok;
        std::string left;
    };
    // The answer carries the command with its two hex digits swapped, then 46, then the
    // sub-command: 0x72 comes back as 27 and 0x76 as 67, while an unswapped 724620 is refused. A
    // sub-command above 0xFF takes two bytes, high byte first, so 0x0501 is matched as 05 01 and a
    // lone 05 is too short.
    const Row rows[] = {
        {bytes("274620AA"), 0x72, 0x20, true, bytes("AA")},
        {bytes("674621"), 0x76, 0x21, true, ""},
        {bytes("574601"), 0x75, 0x01, true, ""},
        {bytes("27460501FF"), 0x72, 0x0501, true, bytes("FF")},
        {bytes("274605"), 0x72, 0x0501, false, bytes("274605")},
        {bytes("724620"), 0x72, 0x20, false, bytes("724620")},
        {bytes("2746"), 0x72, 0x20, false, bytes("2746")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(hex(r.in));
        Parser p(r.in);
        EXPECT_EQ(JD_spectrum_pro_consume_header(p, r.command, r.sub), r.ok);
        EXPECT_EQ(hex(p.rest()), hex(r.left));
    }
    // Three fields in a row, each a two-byte length, low byte first, and then its bytes. 0300
    // takes "ABC", 0000 is a valid empty field, and 0500 asks for five bytes when only AB is left.
    Parser f(
        bytes("0300414243"
              "0000"
              "0500AB"));
    // Starts filled, so the checks show that the call replaces old text and does not append to it.
    std::string out = "stale";
    EXPECT_TRUE(JD_spectrum_pro_parse_field(f, &out));
    EXPECT_EQ(out, "ABC");
    EXPECT_TRUE(JD_spectrum_pro_parse_field(f, &out));
    // An empty field is a success and must wipe the "ABC" of the field before.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(JD_spectrum_pro_parse_field(f, &out)) << "longer than what is left";
    // The one byte that was there must not leak out as a partial value.
    EXPECT_EQ(out, "");
    Parser one(bytes("01"));
    // One byte cannot hold the two-byte length, so this fails before any field data is looked at.
    EXPECT_FALSE(JD_spectrum_pro_consume_field(one));
}

TEST(SpectrumProAnswers, ReaderDisplayMessages) {
    // The error is the text expected on the device afterwards, empty when none may be set.
    struct Row {
        const char *name;
        std::string in;
        int result;
        std::vector<std::string> lines;
        const char *error;
    };
    // Wraps a hex body as an output message: the header, the body's size in two bytes with the low
    // byte first, then the body. msg("10") gives 2746B0 0100 10. The rows with a wrong or missing
    // length are written out by hand instead.
    auto msg = [](const std::string &body) {
        std::string b = bytes(body);
        return bytes("2746B0") + char(b.size() & 0xFF) + char(b.size() >> 8) + b;
    };
    // The first body byte picks the mode. In the good menu, 01 is followed by the fields 1E and
    // 05, an empty field and a four-byte field that yields "OK". The bad menu differs only in that
    // last field: its length is 5 and a 00 follows the 1C. Its outer length still fits, so the
    // fault shows only inside the text, after "OK" has already been collected.
    const Row rows[] = {
        {"not one", bytes("27460501"), JD_SP_NOT_OUTPUT_MESSAGE, {}, ""},
        {"clear screen", msg("10"), JD_IDTECH_DISPLAY_CLEAR, {}, ""},
        {"message",
         msg("03"
             "0000"
             "0300"
             "81111C"),
         JD_IDTECH_DISPLAY_MESSAGE,
         {"PLEASE WAIT..."},
         ""},
        {"menu with its two timeouts",
         msg("01"
             "0100"
             "1E"
             "0100"
             "05"
             "0000"
             "0500"
             "014F4B1C"
             "00"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {"OK"},
         "sp: length inconsistency detected in LCD output message"},
        {"menu",
         msg("01"
             "0100"
             "1E"
             "0100"
             "05"
             "0000"
             "0400"
             "014F4B1C"),
         JD_IDTECH_DISPLAY_MENU,
         {"OK"},
         ""},
        {"length one more than what is left",
         bytes("2746B0"
               "0200"
               "10"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {},
         "sp: length of output message is inconsistent"},
        {"unknown mode",
         msg("05"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {},
         "sp: unrecognized message display code 0x05"},
        {"prompt without its major timeout",
         msg("02"
             "05"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {},
         "sp: output message is missing keypad entry major timeout field length"},
        {"prompt with a cut minor timeout",
         msg("02"
             "0100"
             "1E"
             "0300"
             "05"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {},
         "sp: output message is missing keypad entry minor timeout field"},
        {"no length",
         bytes("2746B0"
               "01"),
         JD_SP_BAD_OUTPUT_MESSAGE,
         {},
         "sp: couldn't read overall length of output message"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new device for each row, so an error text from one row cannot satisfy or spoil the
        // next.
        Sp sp;
        Parser p(r.in);
        std::vector<uint64_t> tags{7};
        // Old content on purpose: a message that is read must replace it, and a clear must remove
        // it.
        std::vector<std::string> lines{"stale"};
        EXPECT_EQ(JD_spectrum_pro_check_for_output_message(p, sp.dev, "sp", &tags, &lines),
                  r.result);
        // An empty list in a row makes no claim about the lines; it does not mean that they must
        // be empty. The clear-screen row therefore has its own check below.
        if (r.result != JD_SP_NOT_OUTPUT_MESSAGE && !r.lines.empty()) {
            EXPECT_EQ(lines, r.lines);
        }
        if (r.result == JD_IDTECH_DISPLAY_CLEAR) {
            EXPECT_TRUE(lines.empty());
        }
        // Bytes that are not an output message leave no error text, which sets that result apart
        // from a malformed message.
        EXPECT_EQ(sp.error(), r.error);
    }
}

TEST(SpectrumProStatus, PinPadStateGivesCapabilities) {
    // A row with an error expects the parse to fail, and its capabilities and card flags are then
    // not looked at.
    struct Row {
        const char *name;
        std::string field;
        uint64_t caps;
        bool seated, inserted;
        const char *error;
    };
    // With a last byte of 00 there is no PIN pad, even though the second byte is the 3C of the
    // paired row. With a last byte of 10 the second byte decides: 3C is paired, 38 is only
    // connected. Across these rows the fifth byte goes with the card flags: 14 for both, 10 for
    // seated only, 04 for inserted only.
    const Row rows[] = {
        {"paired", bytes("003C00001410"), JD_SP_CAPS_PAIRED, true, true, nullptr},
        {"connected, one pairing bit short", bytes("003800001010"), JD_SP_CAPS_PINPAD, true, false,
         nullptr},
        {"no PIN pad", bytes("003C00000400"), JD_SP_CAPS_NO_PINPAD, false, true, nullptr},
        {"five bytes", bytes("003C000014"), JD_SP_CAPS_NO_PINPAD, false, false,
         "reader status field is present, but its format is unrecognized"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Sp sp;
        // The field's size goes into the low length byte and the high one is zero, which holds for
        // fields under 256 bytes. The five-byte row thus has a correct length, and only its format
        // can be refused.
        std::string m = bytes("674625") + char(r.field.size()) + '\0' + r.field;
        Parser p(m);
        const char *err = nullptr;
        EXPECT_EQ(JD_spectrum_pro_parse_reader_status(sp.dev, p, &err), r.error == nullptr);
        if (r.error) {
            EXPECT_STREQ(err, r.error);
            // After a failed parse there is no state worth comparing.
            continue;
        }
        EXPECT_EQ(JD_spectrum_pro_caps(sp.dev), r.caps);
        // Encrypted PIN entry needs full pairing; a pad that is merely connected is not enough.
        EXPECT_EQ(JD_spectrum_pro_supports_enc_pin(sp.dev), r.caps == JD_SP_CAPS_PAIRED);
        EXPECT_EQ(sp.dev->params->get_bool(JD_SP_KEY_CARD_SEATED), r.seated);
        EXPECT_EQ(sp.dev->params->get_bool(JD_SP_KEY_CARD_INSERTED), r.inserted);
        // This entry of the LOA list depends on a pad being connected, paired or not, so the
        // connected row has it although it has no encrypted PIN.
        EXPECT_EQ(
            std::string(JD_spectrum_pro_get_loas(sp.dev)).find("3C,25,60D8C8") != std::string::npos,
            r.caps != JD_SP_CAPS_NO_PINPAD);
    }
    Sp sp;
    // Sub-command 26 where 25 is expected: the header is refused before the field behind it
    // matters.
    Parser bad(bytes("6746260100"));
    const char *err = nullptr;
    EXPECT_FALSE(JD_spectrum_pro_parse_reader_status(sp.dev, bad, &err));
    EXPECT_STREQ(err, "unexpected/malformed message header");
    // The header alone passes, so the error must name the missing field and not the header.
    Parser none(bytes("674625"));
    EXPECT_FALSE(JD_spectrum_pro_parse_reader_status(sp.dev, none, &err));
    EXPECT_STREQ(err, "reader status field missing");
}

TEST(SpectrumProRequests, StandardRequestOverTheHidStandIn) {
    auto peer = ngapeer::Peer::hid(0x0ACD, 0x4010, "SP1");
    ASSERT_NE(peer, nullptr);
    Sp sp;
    char err[128];
    ASSERT_EQ(JD_dev_open_conn(sp.dev, err, sizeof err), 1) << err;
    // A stale key report waiting: dropped, and listening is over.
    sp.dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
    sp.answer(
        "\x06"
        "E");
    uint64_t next = 0;
    // On success the call stores the given state, 7, in next and returns J_SM_NEXT. The 2 and the
    // 750 must turn up in the messenger as the resend limit and the interval in milliseconds.
    EXPECT_EQ(JD_spectrum_pro_send_standard_request_ex(sp.dev, &next, 7, "764621",
                                                       "08000001020304050607"
                                                       "0200FFFF",
                                                       2, 750, 3000),
              J_SM_NEXT);
    EXPECT_EQ(next, 7u);
    EXPECT_FALSE(sp.dev->params->has(JD_SP_KEY_LISTENING));
    // Had the key report stayed in the parser, it would stand in front of the answer to this
    // request.
    EXPECT_EQ(J_parser_len(sp.dev->read_parser), 0u);
    EXPECT_EQ(JD_messaging_idtech_get_max_resends(sp.data->messenger), 2u);
    EXPECT_EQ(JD_messaging_idtech_get_resend_interval_ms(sp.data->messenger), 750u);
    EXPECT_EQ(J_event_timer_get_status(sp.dev->timeout_timer), J_TIMER_RUNNING);
    // The bytes reach the peer only while the loop runs, so the request cannot be checked right
    // after the call.
    ASSERT_TRUE(pump(sp.loop, [&] { return peer->request_count() >= 1; }));
    // The driver puts a total length between header and data: ten bytes plus four are 14, sent as
    // 0E00. The data already holds its own field lengths, 0800 and 0200, and goes out unchanged.
    EXPECT_EQ(hex(peer->requests()[0]),
              "764621"
              "0E00"
              "08000001020304050607"
              "0200FFFF");
    // No data: a zero length; interval 0 keeps the last one. The first
    // request's answer is still owed, so the next one waits until it has come
    // (or the reader's time is up) and only then goes out.
    ASSERT_TRUE(pump(sp.loop, [&] {
        // The whole call is repeated on each turn of the loop until it returns J_SM_NEXT. A call
        // that still has to wait must therefore send nothing and be harmless to repeat.
        return JD_spectrum_pro_send_standard_request_ex(sp.dev, &next, 8, "72460802", "", 3, 0,
                                                        0) == J_SM_NEXT;
    }));
    EXPECT_EQ(next, 8u);
    ASSERT_TRUE(pump(sp.loop, [&] { return peer->request_count() >= 2; }));
    EXPECT_EQ(hex(peer->requests()[1]),
              "72460802"
              "0000");
    EXPECT_EQ(JD_messaging_idtech_get_resend_interval_ms(sp.data->messenger), 750u);
}

TEST(SpectrumProAnswers, EmptyResponseCheck) {
    // A NAK code is the two bytes after 15, high byte first, so the answer 15F201 matches this
    // entry.
    const uint16_t tolerated[] = {0xF201};
    // When no resends are left, the loop below uses them up before the answer arrives.
    struct Row {
        const char *name;
        std::vector<std::string> answers;
        bool resends_left;
        int result;
        const char *error;
        bool stops;  // resending and the response timer
    };
    // 06 opens an accepted answer and 15 a refusal. An empty body may be missing altogether or be
    // a zero length; both count as success. A refusal that is not tolerated becomes an error only
    // when no resend is left. Until then the check keeps waiting, with no error text and the timer
    // still running, because the next try may succeed.
    const Row rows[] = {
        {"nothing yet", {}, true, J_SM_WAIT, "", false},
        {"header only",
         {bytes("06"
                "27462E")},
         true,
         J_SM_NEXT,
         "",
         true},
        {"header and a zero length",
         {bytes("06"
                "27462E"
                "0000")},
         true,
         J_SM_NEXT,
         "",
         true},
        {"a body",
         {bytes("06"
                "27462E"
                "0100AA")},
         true,
         J_SM_ERROR,
         "reboot failed: expected empty message body, but it wasn't empty",
         true},
        {"another header",
         {bytes("06"
                "274620")},
         true,
         J_SM_ERROR,
         "reboot failed: unexpected/malformed message header",
         true},
        {"tolerated NAK", {bytes("15F201")}, true, J_SM_NEXT, "", true},
        {"other NAK with a resend left", {bytes("159032")}, true, J_SM_WAIT, "", false},
        {"other NAK, none left",
         {bytes("159032")},
         false,
         J_SM_ERROR,
         "reboot failed: [General] Wrong parameter",
         true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Sp sp;
        uint64_t next = 0;
        // Gives the messenger a request for the answers to belong to. The device is never opened
        // here, so what comes back is only what the row puts in.
        JD_spectrum_pro_send_standard_request(sp.dev, &next, 1, "72462E", "");
        // Each call spends one resend and returns false when none is left.
        if (!r.resends_left)
            while (JD_messaging_idtech_trigger_resend(sp.data->messenger)) {
            }
        // Ten seconds is far longer than a row takes, so a stopped timer afterwards is the work of
        // the check and not of its running out.
        J_event_timer_start(sp.dev->timeout_timer, 10000);
        for (const std::string &a : r.answers) sp.answer(a);
        // The send has already stored its own state, 1. Resetting it lets the 9 below come only
        // from the receive call.
        next = 0;
        EXPECT_EQ(JD_spectrum_pro_receive_empty_response(sp.dev, &next, 9, 0x72, 0x2E, "reboot",
                                                         tolerated, 1),
                  r.result);
        // Waiting and failing must both leave next alone.
        EXPECT_EQ(next, r.result == J_SM_NEXT ? 9u : 0u);
        EXPECT_EQ(sp.error(), r.error);
        // Compared both ways: an outcome that ends the request must stop the timer, and one that
        // waits must not.
        EXPECT_EQ(J_event_timer_get_status(sp.dev->timeout_timer) == J_TIMER_STOPPED, r.stops);
    }
    // The ignore-body check hands a tolerated code back and reads no body.
    Sp sp;
    // Not zero to begin with, so the 0 expected below shows that the call wrote it.
    uint16_t code = 1;
    sp.answer(
        bytes("06"
              "27460201"
              "0100AA"));
    // The same kind of body, 0100AA, makes the empty-answer check fail, but here it passes. The
    // next-state pointer may be null for a caller that does not want it.
    EXPECT_EQ(JD_spectrum_pro_receive_response_ignore_body(sp.dev, nullptr, 0, 0x72, 0x0201, "id",
                                                           tolerated, 1, &code),
              J_SM_NEXT);
    EXPECT_EQ(code, 0);
    sp.answer(bytes("15F201"));
    EXPECT_EQ(JD_spectrum_pro_receive_response_ignore_body(sp.dev, nullptr, 0, 0x72, 0x0201, "id",
                                                           tolerated, 1, &code),
              J_SM_NEXT);
    // A tolerated refusal also returns J_SM_NEXT, so this code is all that tells it from a real
    // acceptance, which gives 0.
    EXPECT_EQ(code, 0xF201);
}

TEST(SpectrumProState, ClearsAndStaleTimers) {
    Sp sp;
    // Fills each key from 1 to the last, so a key that a clear wrongly keeps or drops is named in
    // the failure.
    for (uint64_t k = 1; k <= JD_SP_KEY_LAST; ++k) sp.dev->params->insert_uint(k, k);
    // The partial clear drops the keys from JD_SP_KEY_FIRST_PARTIAL upward and keeps those below.
    // A new key's number therefore decides whether it survives.
    JD_spectrum_pro_clear_state(sp.dev, false);
    for (uint64_t k = 1; k <= JD_SP_KEY_LAST; ++k)
        EXPECT_EQ(sp.dev->params->has(k), k < JD_SP_KEY_FIRST_PARTIAL) << k;
    JD_spectrum_pro_clear_state(sp.dev, true);
    EXPECT_TRUE(sp.dev->params->empty());

    // A timer left running after its operation fires into an idle device:
    // nothing may complete or run.
    J_event_timer_start(sp.data->poll_timer, 5);
    // Eight times the timer's 5 ms, so that it has surely expired; the stopped state below shows
    // that it did.
    pump_for(sp.loop, 40);
    EXPECT_EQ(J_event_timer_get_status(sp.data->poll_timer), J_TIMER_STOPPED);
    EXPECT_FALSE(sp.dev->op_running);
    // Both are far from expiring, so only the stop call can explain the stopped state.
    J_event_timer_start(sp.data->overall_timer, 10000);
    J_event_timer_start(sp.data->delay_timer, 10000);
    JD_spectrum_pro_stop_timers(sp.dev);
    EXPECT_EQ(J_event_timer_get_status(sp.data->overall_timer), J_TIMER_STOPPED);
    EXPECT_EQ(J_event_timer_get_status(sp.data->delay_timer), J_TIMER_STOPPED);
}
