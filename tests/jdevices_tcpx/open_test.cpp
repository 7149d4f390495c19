// The TCPX session operations and prompts against the fake TCPX terminal:
// open (identity, versions, contactless, load identifier, VEGA session and
// its retry), a swapped terminal, close, reboot with its reconnect, date and
// time, and the prompt replies.
#include <cstdlib>
#include <ctime>

#include "jdevices/jd_kvs.h"
#include "jdevices/jd_ops.h"
#include "tcpx_rig.h"

using faketcpx::State;
using tcpxrig::Outcome;
using tcpxrig::Rig;

namespace {

// Ends the calling test as skipped when the rig came up without a terminal or a device. GTEST_SKIP
// returns only from the function it stands in, so this is a macro: inside a helper function the
// test would carry on with null pointers. The do/while(0) makes it one statement that takes its
// semicolon like a call.
#define NEED_TERM(r)                                              \
    do {                                                          \
        if (!(r).term || !(r).dev) {                              \
            GTEST_SKIP() << "no pseudo-terminal on this machine"; \
        }                                                         \
    } while (0)

// Counts the host packets of one type; each comparison adds 0 or 1. The tests pass 2 for opening
// the VEGA session and 3 for closing it. The log is not reset between operations, so the reboot
// test expects 2 opens: one before the reboot and one after it.
int sync_commands(const faketcpx::Terminal &t, int cmd) {
    int n = 0;
    for (const faketcpx::HostPacket &h : t.host_packets()) n += h.type == cmd;
    return n;
}

TEST(TcpxOpen, FillsTheInfoAndOpensTheSession) {
    Rig r;
    NEED_TERM(r);
    // Set before the open, which reads all of these. The serial comes in two parts, and the end of
    // the second goes before the first: "123456 000000AB" gives AB123456. In the version text,
    // 3065=410 becomes kernel 04.10 and 829635=1203 becomes application 12.03, while the entry
    // "bad", which has no equals sign, must be passed over.
    r.term->with_state([](State &s) {
        s.serial = "123456 000000AB";
        s.model = "iSC250";
        s.version = "0/TCPX/1/2/3065=410/bad/829635=1203";
        s.contactless = true;
        // The identifier ends at the first NUL, so "tail" must not show up in loadid. The NULs are
        // added as a counted string because a literal handed over as a C string would end at the
        // first of them.
        s.device_data = std::string("LOAD-17") + std::string(5, '\0') + "tail";
    });
    harness::Done d = r.open_full();
    ASSERT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error() << r.dump();
    EXPECT_STREQ(r.info("serialnum"), "AB123456");
    EXPECT_STREQ(r.info("device_model"), "iSC250");
    EXPECT_STREQ(r.info("device_manuf"), "Ingenico");
    EXPECT_STREQ(r.info("device_app"), "TCPX");
    EXPECT_STREQ(r.info("device_kernver"), "04.10");
    EXPECT_STREQ(r.info("device_appver"), "12.03");
    EXPECT_STREQ(r.info("device_has_contactless"), "true");
    EXPECT_STREQ(r.info("loadid"), "LOAD-17");
    EXPECT_EQ(sync_commands(*r.term, 2), 1);
    // The hanging input was cancelled first, before anything was asked.
    std::vector<std::string> got = r.term->received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "50.");
    EXPECT_EQ(got[1], "51.S");
    Outcome o;
    // A return of 1 means the operation has started and its result will come through the callback;
    // the same check stands before every wait on an Outcome here.
    ASSERT_EQ(JD_dev_get_loadidentifier(r.dev, tcpxrig::outcome_cb, &o), 1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.get("loadid"), "LOAD-17");
}

TEST(TcpxOpen, AnswersThatFailTheOpen) {
    struct Row {
        const char *name;
        std::function<void(State &)> script;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {"serial with a space of another shape", [](State &s) { s.serial = "12 34"; },
         JD_RESULT_DEVICE_ERROR, "invalid serial number format (given: '12 34')"},
        {"contactless status byte missing",
         [](State &s) {
             s.contactless_status = '0';
             s.model = "x";
         },
         JD_RESULT_SUCCESS, ""},
        {"session refused", [](State &s) { s.sync_status[2] = {9}; }, JD_RESULT_DEVICE_ERROR,
         "open session failed"},
    };
    // Each row gets its own rig, so a failed open or a changed terminal state cannot reach the
    // next row.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        NEED_TERM(r);
        r.term->with_state(row.script);
        harness::Done d = r.open_full();
        EXPECT_EQ(d.last(), row.result) << r.dump();
        EXPECT_EQ(d.last_error(), row.error);
    }
    // A contactless answer with another status: no reader, no error.
    Rig r;
    NEED_TERM(r);
    r.term->with_state([](State &s) { s.contactless_status = '1'; });
    EXPECT_EQ(r.open_full().last(), JD_RESULT_SUCCESS);
    EXPECT_STREQ(r.info("device_has_contactless"), "false");
    // The versions are still there, so the contactless answer did not cut the open short.
    EXPECT_STREQ(r.info("device_kernver"), "04.10");
}

// One answer doubled on the line, or sent again by the terminal after a
// lost ACK (while the next request is already out): the copy is dropped
// and every step gets its own answer.
TEST(TcpxOpen, ADoubledOrResentAnswerFailsNoStep) {
    struct Row {
        const char *what;
        faketcpx::Fault fault;
    } rows[] = {
        {"version doubled", {faketcpx::FaultKind::Double, "5D.4", 1, 0}},
        {"version resent", {faketcpx::FaultKind::Resend, "5D.4", 1, 60}},
        {"model doubled", {faketcpx::FaultKind::Double, "5D.3", 1, 0}},
        {"serial resent", {faketcpx::FaultKind::Resend, "51", 1, 60}},
        {"contactless resent", {faketcpx::FaultKind::Resend, "5D.5", 1, 30}},
    };
    // Checking the result alone would not be enough: a copy taken as the answer to the next
    // request would put a value into the wrong field. The serial, model, version and contactless
    // flag are therefore each compared with what the terminal really holds.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        NEED_TERM(r);
        r.term->with_state([](State &s) {
            s.model = "iSC250";
            s.contactless = true;
        });
        // The fault has to be armed before the open, since it acts on an answer given during it.
        r.term->arm(row.fault);
        harness::Done d = r.open_full();
        ASSERT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error() << r.dump();
        EXPECT_STREQ(r.info("serialnum"), "12345678");
        EXPECT_STREQ(r.info("device_model"), "iSC250");
        EXPECT_STREQ(r.info("device_appver"), "05.12");
        EXPECT_STREQ(r.info("device_has_contactless"), "true");
    }
}

TEST(TcpxOpen, SessionAlreadyOpenIsClosedAndOpenedOnce) {
    // The statuses are what the terminal answers to the session opens, in order. With {7, 0} the
    // first open gets 7, the host closes, and the second open gets 0. With {7} the second open is
    // again told that a session exists, and the host accepts that instead of trying a third time.
    struct Row {
        std::deque<int> statuses;
        int opens, closes;
    } rows[] = {
        {{7, 0}, 2, 1},  // closed and opened again
        {{7}, 2, 1},     // still open: the existing session is used
    };
    for (const Row &row : rows) {
        Rig r;
        NEED_TERM(r);
        r.term->with_state([&](State &s) { s.sync_status[2] = row.statuses; });
        EXPECT_EQ(r.open_full().last(), JD_RESULT_SUCCESS) << r.dump();
        EXPECT_EQ(sync_commands(*r.term, 2), row.opens);
        EXPECT_EQ(sync_commands(*r.term, 3), row.closes);
    }
}

TEST(TcpxOpen, AnotherTerminalOnTheLineIsASwap) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open_full().last(), JD_RESULT_SUCCESS);
    Outcome c;
    ASSERT_EQ(JD_close(r.dev, tcpxrig::outcome_cb, &c), 1);
    ASSERT_TRUE(r.wait(c));
    EXPECT_EQ(c.result, JD_RESULT_SUCCESS) << r.dump();
    // The close left the terminal idle: session closed, no card, blank, logo.
    std::vector<std::string> got = r.term->received();
    // Compares whole packets, unlike received_count, which also counts packets that merely begin
    // with the text. The blank screen therefore has to be exactly 64 spaces, four lines of 16.
    auto has = [&](const std::string &p) {
        for (const std::string &g : got)
            if (g == p)
                return true;
        return false;
    };
    EXPECT_EQ(sync_commands(*r.term, 3), 1);
    EXPECT_TRUE(has("58.0040" + std::string(64, ' ')));
    EXPECT_TRUE(has("6U.0000000"));
    // The wait for the card's removal is looked for in its decoded form. The from_host test keeps
    // a frame sent by the terminal from counting as the host's request.
    bool removal = false;
    for (const faketcpx::TranscriptEntry &e : r.term->transcript())
        removal = removal || (e.from_host && e.decoded == "F0 cmd=7 00040700000C");
    EXPECT_TRUE(removal) << r.dump();

    // The terminal changes its serial between the close and the next open, while the device object
    // still remembers 12345678 from the first one.
    r.term->with_state([](State &s) { s.serial = "87654321"; });
    Outcome o;
    char err[128];
    ASSERT_EQ(JD_open(r.dev, tcpxrig::outcome_cb, &o, err, sizeof err), 1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.get("serialnum_previous"), "12345678");
    EXPECT_EQ(o.get("serialnum"), "87654321");
    // After a swap the device keeps the serial it knew. The new one is handed out only in the
    // outcome, next to the previous one.
    EXPECT_STREQ(r.info("serialnum"), "12345678");
}

TEST(TcpxOpen, RebootReconnectsAndTheNextOperationWorks) {
    faketcpx::Terminal::Options opt;
    opt.reboot_ms = 300;
    Rig r(opt);
    NEED_TERM(r);
    ASSERT_EQ(r.open_full().last(), JD_RESULT_SUCCESS);
    r.dev->retry_interval = 200;
    Outcome o;
    ASSERT_EQ(JD_dev_reboot(r.dev, tcpxrig::outcome_cb, &o), 1);
    // The outcome comes only after the terminal is back on the line and its session is open again,
    // so this wait is longer than the others.
    ASSERT_TRUE(r.wait(o, 30000));
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << r.dump();
    // The line has been opened twice. The counts that follow cover both opens together, so 2 means
    // the step was repeated after the reboot and 1 means it was left out.
    EXPECT_EQ(r.term->lines(), 2) << r.dump();
    EXPECT_EQ(r.term->received_count("5D.4"), 2) << "the open after reboot asks the versions";
    EXPECT_EQ(r.term->received_count("51.S"), 1) << "and not the serial number";
    EXPECT_EQ(sync_commands(*r.term, 2), 2);
    Outcome next;
    ASSERT_EQ(JD_dev_display_string(r.dev, "HELLO", tcpxrig::outcome_cb, &next), 1);
    ASSERT_TRUE(r.wait(next));
    EXPECT_EQ(next.result, JD_RESULT_SUCCESS);
}

TEST(TcpxOpen, DateAndTimeInLocalTime) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards the pointer serves only to tell whether TZ was set at all.
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // Changing the environment is not enough by itself; tzset makes the C library take up the new
    // zone.
    tzset();
    r.dev->params->insert_int(JD_TCPX_KEY_DATETIME, 1700000000);
    harness::Done d = r.run(JD_tcpx_flow_set_datetime());
    // The checks up to the restoring of TZ are EXPECTs on purpose: a failed ASSERT would return
    // from the test and leave the whole process in UTC.
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    // 1700000000 is 2023-11-14 22:13:20 UTC, which is the 20231114221320 after the leading 1.
    EXPECT_EQ(r.term->received_count("6T.120231114221320"), 1) << r.dump();
    r.dev->params->insert_int(JD_TCPX_KEY_DATETIME, 0);
    d = r.run(JD_tcpx_flow_set_datetime());
    EXPECT_EQ(d.last(), JD_RESULT_INVALIDUSE);
    EXPECT_EQ(d.last_error(), "timestamp is invalid");
    EXPECT_EQ(r.term->received_count("6T."), 1) << "nothing sent for timestamp 0";
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// --- prompts ---------------------------------------------------------------------------------

TEST(TcpxPrompts, ConfirmKeys) {
    // F confirms, E and D decline, and another key brings the same prompt up again. The keys A, C,
    // F therefore show it three times: once at first and once more after each of the two keys that
    // decide nothing.
    struct Row {
        std::deque<char> keys;
        const char *confirmed;
        int shown;
    } rows[] = {{{'F'}, "yes", 1}, {{'E'}, "no", 1}, {{'D'}, "no", 1}, {{'A', 'C', 'F'}, "yes", 3}};
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    // All rows share one terminal, whose count keeps growing, so each row is judged by the
    // difference. After three rows the total is 3, and the last row takes it to 6.
    int before = 0;
    for (const Row &row : rows) {
        r.term->with_state([&](State &s) { s.keys = row.keys; });
        Outcome o;
        ASSERT_EQ(JD_dev_confirm(r.dev, "OK?", tcpxrig::outcome_cb, &o), 1);
        ASSERT_TRUE(r.wait(o));
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
        EXPECT_EQ(o.get("confirmed"), row.confirmed);
        int now = r.term->received_count("58.A040OK?");
        EXPECT_EQ(now - before, row.shown);
        before = now;
    }
}

TEST(TcpxPrompts, CancellingAConfirmSendsTheCancel) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    // With no answer to the prompt, the confirm is still pending when the cancel comes.
    r.term->arm({faketcpx::FaultKind::Silence, "58.A040", 1, 0});
    Outcome o;
    ASSERT_EQ(JD_dev_confirm(r.dev, "OK?", tcpxrig::outcome_cb, &o), 1);
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.") == 1; }));
    // The count above tells what the terminal has received, not how far the host has got. Running
    // the loop a little longer lets the host settle into waiting for the key.
    harness::pump_for(r.loop, 100);
    EXPECT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    // The total is exactly 1, so the rig's short open() sends no 50. of its own, while open_full()
    // begins with one.
    EXPECT_EQ(r.term->received_count("50."), 1) << r.dump();
    // The terminal is free for the next request.
    Outcome next;
    ASSERT_EQ(JD_dev_display_string(r.dev, "NEXT", tcpxrig::outcome_cb, &next), 1);
    ASSERT_TRUE(r.wait(next));
    EXPECT_EQ(next.result, JD_RESULT_SUCCESS);
}

TEST(TcpxPrompts, PinStatuses) {
    struct Row {
        char status;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {'0', JD_RESULT_SUCCESS, "<none>"},
        {'1', JD_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode"},
        {'2', JD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded"},
        {'3', JD_RESULT_CANCEL, "canceled"},
        {'4', JD_RESULT_BADPIN, "incomplete pin entry"},
        {'5', JD_RESULT_TIMEOUT, "timeout"},
        {'6', JD_RESULT_FUNCNOTSUPPORTED, "pin bypass not supported yet (UNDER CONSTRUCTION)"},
    };
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        r.term->with_state([&](State &s) { s.pin_status = row.status; });
        Outcome o;
        ASSERT_EQ(JD_dev_pin(r.dev, "4761739001010010", JD_PIN_TYPE_DUKPT, tcpxrig::outcome_cb, &o),
                  1);
        ASSERT_TRUE(r.wait(o));
        EXPECT_EQ(o.result, row.result);
        EXPECT_EQ(o.get("error"), row.error);
        if (row.status == '0') {
            EXPECT_EQ(o.get("pin"), "0123456789ABCDEF");
        }
    }
    // The 12 digits before the check digit of the account's last 13.
    std::string want = std::string("69.0400000") + "173900101001" + "0PIN=31FF";
    // One identical request for each of the seven rows: the status changes only the answer. For
    // 4761739001010010 the last 13 digits are 1739001010010, and without the final 0 they are
    // 173900101001.
    EXPECT_EQ(r.term->received_count(want), 7) << r.dump();

    // An unsupported PIN type is refused by the return value itself. No operation starts, so there
    // is no Outcome to wait for.
    EXPECT_EQ(JD_dev_pin(r.dev, "4761739001010010", JD_PIN_TYPE_SECURITY_CODE, tcpxrig::outcome_cb,
                         nullptr),
              JD_RESULT_FUNCNOTSUPPORTED);
}

TEST(TcpxPrompts, CancellingAPinSendsTheRawCancel) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    r.term->with_state([](State &s) { s.answer_pin = false; });
    Outcome o;
    ASSERT_EQ(JD_dev_pin(r.dev, "4761739001010010", JD_PIN_TYPE_DUKPT, tcpxrig::outcome_cb, &o), 1);
    ASSERT_TRUE(r.until([&] { return r.term->received_count("69.") == 1; }));
    harness::pump_for(r.loop, 100);
    EXPECT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    std::vector<std::string> got = r.term->received();
    ASSERT_FALSE(got.empty());
    // A pending PIN entry is ended by a bare 72, not by the 50. that ends a confirm. Looking at
    // the last packet also shows that nothing was sent after it.
    EXPECT_EQ(got.back(), "72") << r.dump();
}

TEST(TcpxPrompts, CardClassMenu) {
    // Class bit 1 offers CREDIT and bit 2 DEBIT. One entry alone is chosen without asking, 3 gives
    // a menu, and 96 has neither bit, so there is nothing to offer. The answer 0020002 ends in
    // 0002, the value DEBIT was given; 0010004 ends in a value the menu never had.
    struct Row {
        unsigned classes;
        std::deque<std::string> answers;
        JD_result_t result;
        const char *cardclass;
        const char *error;
    } rows[] = {
        {1, {}, JD_RESULT_SUCCESS, "1", "<none>"},
        {3, {"0020002"}, JD_RESULT_SUCCESS, "2", "<none>"},
        {3, {"0010004"}, JD_RESULT_GENERICFAIL, "<none>", "final menu selection value invalid"},
        {3, {"3"}, JD_RESULT_CANCEL, "<none>", "canceled"},
        {3, {"5"}, JD_RESULT_TIMEOUT, "<none>", "timeout"},
        {3, {"1"}, JD_RESULT_INVALIDUSE, "<none>", "menu selection failed - invalid command"},
        {3, {"9"}, JD_RESULT_DEVICE_ERROR, "<none>", "menu selection failed - unknown error (9)"},
        {96, {}, JD_RESULT_INVALIDUSE, "<none>", "Menu called with no entries given."},
    };
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.classes);
        r.term->with_state([&](State &s) { s.menu = row.answers; });
        int menus = r.term->received_count("6C.");
        Outcome o;
        ASSERT_EQ(JD_dev_cardclass(r.dev, row.classes, tcpxrig::outcome_cb, &o), 1);
        ASSERT_TRUE(r.wait(o));
        EXPECT_EQ(o.result, row.result);
        EXPECT_EQ(o.get("cardclass"), row.cardclass);
        EXPECT_EQ(o.get("error"), row.error);
        // Rows without a scripted answer must not put up a menu: the single class is settled by
        // the host, and the empty menu is refused before sending.
        EXPECT_EQ(r.term->received_count("6C.") - menus, row.answers.empty() ? 0 : 1);
    }
    // The literals are split after \x1C because a hex escape takes in every hex digit that
    // follows, and the 0001 would become part of it.
    std::string menu = std::string("6C.03110101PAYMENT TYPE\x1E\x1E\x1E\x1E") +
                       "CREDIT\x1C"
                       "0001\x1E" +
                       "DEBIT\x1C"
                       "0002\x1E";
    EXPECT_GE(r.term->received_count(menu), 1) << r.dump();
}

TEST(TcpxPrompts, DisplayAndImage) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    Outcome o;
    // 0x1C ends a display line. The two in a row leave the second line empty, so the text fills
    // four lines of 16: A, blank, B, blank. B is a hex digit and needs its own literal.
    ASSERT_EQ(JD_dev_display_string(r.dev,
                                    "A\x1C\x1C"
                                    "B",
                                    tcpxrig::outcome_cb, &o),
              1);
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    std::string blank(16, ' ');
    EXPECT_EQ(r.term->received_count("58.0040A" + std::string(15, ' ') + blank + "B" +
                                     std::string(15, ' ') + blank),
              1);
    // The number is sent as three hex digits, so 0x2A becomes 02A. Bitmap 0 succeeds although the
    // terminal does not have it, and 256 is refused although it does.
    struct Row {
        uint64_t bitmap;
        bool present;
        JD_result_t result;
    } rows[] = {{0, false, JD_RESULT_SUCCESS},
                {0x2A, true, JD_RESULT_SUCCESS},
                {256, true, JD_RESULT_INVALIDUSE}};
    for (const Row &row : rows) {
        r.term->with_state([&](State &s) { s.bitmaps[(int)row.bitmap] = row.present; });
        r.dev->params->insert_uint(JD_TCPX_KEY_BITMAP, row.bitmap);
        harness::Done d = r.run(JD_tcpx_flow_display_image());
        EXPECT_EQ(d.last(), row.result) << row.bitmap;
    }
    EXPECT_EQ(r.term->received_count("6U.0000000"), 1);
    EXPECT_EQ(r.term->received_count("6U.02A0000"), 1);
    EXPECT_EQ(r.term->received_count("6U."), 2) << "256 is refused before anything is sent";
}

// A card left in the reader: the prompt once, then beeps until it is out.
TEST(TcpxPrompts, RemoveCardPromptsThenBeepsUntilTheCardIsOut) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    r.term->with_state([](State &s) { s.card_in_reader = true; });
    Outcome o;
    ASSERT_EQ(JD_dev_remove_card(r.dev, tcpxrig::outcome_cb, &o), 1);
    // Two beeps rather than one show that the beeping repeats while the card stays in.
    ASSERT_TRUE(r.until([&] { return r.term->received_count("5B.5C") >= 2; }, 10000)) << r.dump();
    EXPECT_EQ(o.count, 0) << "still waiting for the card";
    r.term->remove_card();
    ASSERT_TRUE(r.wait(o));
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << r.dump();
    EXPECT_EQ(r.term->received_count("58.0040PLEASE REMOVE   CARD"), 1) << r.dump();
    // The prompt came before the first beep.
    std::vector<std::string> got = r.term->received();
    // 0 serves as "not found". That works because the removal request goes out before the prompt,
    // so neither the prompt nor a beep can be the first packet.
    size_t prompt = 0, beep = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (!prompt && got[i].rfind("58.0040PLEASE", 0) == 0)
            prompt = i;
        if (!beep && got[i] == "5B.5C")
            beep = i;
    }
    EXPECT_LT(prompt, beep);
}

TEST(TcpxPrompts, CardWaitCancelsForTheReaderTheTerminalHas) {
    // Each flow cancels only the wait its kind of terminal can have. On the other kind it still
    // has to succeed, but without sending a packet. The hybrid flow's sending row has its wait
    // started first.
    struct Row {
        const char *model;
        bool hybrid_wait;  // the hybrid reader was waiting
        J_state_machine_t *(*flow)(void);
        int cancels_sent;
    } rows[] = {
        {"iPP320", false, JD_tcpx_flow_cancel_insert, 1},
        {"iUP250", false, JD_tcpx_flow_cancel_insert, 0},
        {"iUP250", true, JD_tcpx_flow_cancel_swipe_insert, 1},
        {"iPP320", false, JD_tcpx_flow_cancel_swipe_insert, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.model);
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        // Written over the model the open had read, since the flows decide by this entry; the fake
        // terminal itself is not told.
        J_kvs_set(r.td()->info, "device_model", row.model);
        if (row.hybrid_wait) {
            JD_tcpx_add_card_message(r.dev, 5, 3, nullptr, 0);
            ASSERT_TRUE(r.until([&] { return r.term->received_count("F0.") == 1; }));
            harness::pump_for(r.loop, 50);
        }
        // Taken after the hybrid wait was started, so that command is not counted as a cancel.
        int before = r.term->received_count("F0.");
        harness::Done d = r.run(row.flow());
        EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error() << r.dump();
        EXPECT_EQ(r.term->received_count("F0.") - before, row.cancels_sent);
    }
}

}  // namespace
