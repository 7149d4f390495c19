// The Spectrum Pro PIN pad building blocks against the NGA peer playing a
// reader with a PIN pad: passthrough on and off, four lines on the screen,
// clearing it, and the reader status, with display messages and key reports
// arriving in front of the answers; function-key listening with the logs-full
// dump, the key-press delay and the beeper.
#include "idtech_fixture.h"
#include "nga_peer.h"
#include "spectrum_pro/spectrum_pro_internal.h"

using namespace idtest;

namespace {

// A reader with a paired PIN pad: ACKs passthrough (with its header), PIN pad
// commands and answers the status request.
ngapeer::Peer::Answer reader(const std::string &req, uint16_t line_nak) {
    // Requests are matched by the start of their hex text; rfind with position 0 is a prefix test.
    std::string h = hex(req);
    if (h.rfind("724620", 0) == 0)
        return {bytes("06274620")};
    // This must come before the general 8A46 case, which would otherwise ACK the line. The code is
    // sent high byte first, so 0x9032 gives 15 90 32. Zero turns the failure off.
    if (h.rfind("8A4626", 0) == 0 && line_nak)
        return {std::string{'\x15', char(line_nak >> 8), char(line_nak & 0xFF)}};
    if (h.rfind("8A46", 0) == 0)
        return {bytes("06")};
    // The strings go out as separate writes unless the peer is told to coalesce them. Only the
    // last one is the status answer, so the code under test has to get past the first two. The key
    // press literal is split because "\x06E" would be read as the single byte 6E.
    if (h.rfind("764625", 0) == 0)
        return {bytes("2746B0"
                      "0900"
                      "03"
                      "0000"
                      "0300"
                      "81111C"),  // the reader's own display
                std::string("\x06"
                            "E"),  // a key press
                bytes("06"
                      "674625"
                      "0600"
                      "003C00001410")};
    // A command the peer doesn't know gets a NAK, so a wrong request shows up as a failure instead
    // of a wait for an answer.
    return {bytes("159031")};
}

struct Rig {
    // Declared before the device so that the HID peer exists when the connection is opened, and is
    // destroyed only after the device is gone.
    std::unique_ptr<ngapeer::Peer> peer = ngapeer::Peer::hid(0x0ACD, 0x4010, "SPD");
    Device d{JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr, JD_CONN_HID, ""};
    JD_spectrum_pro_data_t *data = nullptr;
    explicit Rig(uint16_t line_nak = 0, bool coalesce = false) {
        data = JD_spectrum_pro_data_create(d.dev);
        d.dev->driver_data = data;
        // Without a connected PIN pad the passthrough and beeper flows finish without sending
        // anything, so the flag is set here and tests of that case clear it.
        data->pinpad_connected = true;
        char err[128];
        EXPECT_EQ(JD_dev_open_conn(d.dev, err, sizeof err), 1) << err;
        // The code is captured by value because the handler is called long after the constructor
        // has returned.
        peer->on_request([line_nak](const std::string &r) { return reader(r, line_nak); });
        auto o = peer->options();
        o.coalesce = coalesce;
        peer->set_options(o);
    }
    ~Rig() {
        // The device member is destroyed after this body has run, so its pointer is cleared before
        // the data behind it is freed.
        d.dev->driver_data = nullptr;
        JD_spectrum_pro_data_destroy(data);
    }
    // Runs the machine to its end (or until told to stop).
    int run(J_state_machine_t *m, const std::function<bool()> &stop = nullptr) {
        // If time runs out, this value is returned as it stands, so a stuck machine fails a check
        // for J_SM_DONE. The same holds when `stop` ends the run, and the machine can then be run
        // again from where it was.
        int r = J_SM_WAIT;
        pump(
            d.loop,
            [&] {
                // The machine takes its step before `stop` is asked, so a run moves it forward at
                // least once.
                r = J_state_machine_run(m, d.dev);
                return r != J_SM_WAIT || (stop && stop());
            },
            8000);
        return r;
    }
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const std::string &r : peer->requests()) out.push_back(hex(r));
        return out;
    }
};

}  // namespace

TEST(SpectrumProDisplay, FourLineCommandsBetweenPassthroughOnAndOff) {
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    // The four lines use consecutive keys. Only the first two are set, and the other two must go
    // out as a single space (20), so that old text on them is overwritten.
    rig.d.dev->params->insert_str(JD_SP_KEY_LINE1, "HELLO");
    rig.d.dev->params->insert_str(JD_SP_KEY_LINE1 + 1, "WORLD");
    J_state_machine_t *m = JD_spectrum_pro_flow_message_display();
    EXPECT_EQ(rig.run(m), J_SM_DONE) << rig.d.error();
    J_state_machine_destroy(m);
    // Each line command is 8A4626, the line index from 00 to 03, then the text. The last byte of
    // the passthrough command is 01 for on and 00 for off.
    EXPECT_EQ(rig.requests(),
              (std::vector<std::string>{"724620"
                                        "0100"
                                        "01",
                                        "8A462600" + hex("HELLO"), "8A462601" + hex("WORLD"),
                                        "8A462602"
                                        "20",
                                        "8A462603"
                                        "20",
                                        "724620"
                                        "0100"
                                        "00"}));
    // The line counter is working state of the flow. Left behind, it could disturb the next
    // message.
    EXPECT_FALSE(rig.d.dev->params->has(JD_SP_KEY_LINE_INDEX));
}

TEST(SpectrumProDisplay, PassthroughGoesOffWhenALineFails) {
    // The peer ACKs passthrough and refuses display lines with 9032, so the failure comes at a
    // point where passthrough is already on.
    Rig rig(0x9032);
    ASSERT_NE(rig.peer, nullptr);
    // Shortens the wait between resends to keep the test quick.
    JD_messaging_idtech_set_resend_interval_ms(rig.data->messenger, 20);
    J_state_machine_t *m = JD_spectrum_pro_flow_message_display();
    EXPECT_EQ(rig.run(m), J_SM_ERROR);
    J_state_machine_destroy(m);
    EXPECT_EQ(rig.d.dev->result, JD_RESULT_GENERICFAIL);
    EXPECT_EQ(rig.d.error(), "receive_display failed: [General] Wrong parameter");
    std::vector<std::string> req = rig.requests();
    ASSERT_GE(req.size(), 3u);
    EXPECT_EQ(req.front(),
              "724620"
              "0100"
              "01");
    // The machine ends in an error, but only after its clean-up has sent the off command.
    EXPECT_EQ(req.back(),
              "724620"
              "0100"
              "00")
        << "passthrough left on after a failure";
    // No text was set, so the first line is a space. It is tried four times, and the flow must not
    // go on to the second line.
    EXPECT_EQ(std::count(req.begin(), req.end(),
                         "8A462600"
                         "20"),
              4)
        << "one line, 3 resends";
}

TEST(SpectrumProDisplay, PassthroughGoesOffWhenCancelled) {
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    auto o = rig.peer->options();
    // The peer still records requests but doesn't answer, which holds the machine in its first
    // exchange.
    o.silent = true;
    rig.peer->set_options(o);
    J_state_machine_t *m = JD_spectrum_pro_flow_message_clear();
    // Passthrough on goes unanswered: cancel while waiting for it.
    rig.run(m, [&] { return rig.peer->request_count() >= 1; });
    // Answers are switched back on before the cancel, so that the off command sent during clean-up
    // can be answered.
    o.silent = false;
    rig.peer->set_options(o);
    // The cancel only redirects the machine. It has to be run again to send the off command, and
    // then ends with J_SM_ERROR.
    J_state_machine_reset(m, J_SM_RESET_CANCEL);
    EXPECT_EQ(rig.run(m), J_SM_ERROR);
    J_state_machine_destroy(m);
    std::vector<std::string> req = rig.requests();
    // At least two, not exactly two, since the unanswered command may have been resent.
    ASSERT_GE(req.size(), 2u);
    EXPECT_EQ(req.back(),
              "724620"
              "0100"
              "00");
}

TEST(SpectrumProDisplay, ClearInPassthroughSendsOnlyTheClear) {
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    J_state_machine_t *m = JD_spectrum_pro_flow_message_clear_in_passthrough();
    EXPECT_EQ(rig.run(m), J_SM_DONE) << rig.d.error();
    J_state_machine_destroy(m);
    // This variant relies on its caller to have passthrough on already, so no 724620 may appear
    // around the clear.
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"8A4601FF"}));
}

TEST(SpectrumProStatus, AnswerBehindADisplayMessageAndAKeyPressInOneRead) {
    for (bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "one write" : "separate writes");
        Rig rig(0, coalesce);
        ASSERT_NE(rig.peer, nullptr);
        // Starts out false so that the true found below can only have come from the status answer.
        rig.data->pinpad_connected = false;
        // The key report in front of the answer must remove this flag even though the machine is
        // waiting for something else.
        rig.d.dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
        J_state_machine_t *m = JD_spectrum_pro_flow_reader_status();
        EXPECT_EQ(rig.run(m), J_SM_DONE) << rig.d.error();
        J_state_machine_destroy(m);
        EXPECT_EQ(rig.requests(), (std::vector<std::string>{"764625"
                                                            "0000"}));
        EXPECT_TRUE(rig.data->pinpad_connected);
        EXPECT_TRUE(rig.data->pinpad_paired);
        EXPECT_TRUE(rig.d.dev->params->get_bool(JD_SP_KEY_CARD_SEATED));
        EXPECT_FALSE(rig.d.dev->params->has(JD_SP_KEY_LISTENING))
            << "the key press ended listening";
        // The messages in front must not leave the answer timeout running once the real answer is
        // in.
        EXPECT_EQ(J_event_timer_get_status(rig.d.dev->timeout_timer), J_TIMER_STOPPED);
    }
}

TEST(SpectrumProPassthrough, NoPinPadSendsNothingAndABadHeaderIsRecorded) {
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    rig.data->pinpad_connected = false;
    J_state_machine_t *on = JD_spectrum_pro_flow_enable_passthrough();
    EXPECT_EQ(rig.run(on), J_SM_DONE);
    J_state_machine_destroy(on);
    // Gives a wrongly sent request time to reach the peer before the count is checked.
    pump_for(rig.d.loop, 30);
    EXPECT_EQ(rig.peer->request_count(), 0u);

    // The last header byte is 21 instead of 20, so the answer is an ACK with the wrong header.
    rig.peer->on_request(
        [](const std::string &) { return ngapeer::Peer::Answer{bytes("06274621")}; });
    // The PIN pad still counts as not connected, yet the off command goes out: the error recorded
    // below comes from its answer. Turning passthrough off therefore doesn't depend on that flag.
    J_state_machine_t *off = JD_spectrum_pro_flow_disable_passthrough();
    EXPECT_EQ(rig.run(off), J_SM_DONE) << "the machine goes on";
    J_state_machine_destroy(off);
    EXPECT_EQ(rig.d.dev->result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rig.d.error(), "disable_passthrough failed: unexpected/malformed message header");
}

// ------------------------------------------------------------------ keys and beeper

TEST(SpectrumProKeys, StopListeningAnswers) {
    const std::string ack = bytes("06574609");
    const std::string dumped = bytes("06") + "LOGDATA";
    // Both are a NAK followed by a two-byte code. 1800 says listening was already cancelled, which
    // is as good as success, and 0100 says the logs are full, which calls for a dump and another
    // try.
    const std::string nak_cancelled = bytes("151800"), nak_full = bytes("150100");
    struct Row {
        const char *name;
        bool listening;
        bool own_passthrough;
        // Answers in the order of the requests. When the list is empty, the peer's usual handler
        // answers, as in the row that only switches passthrough on and off.
        std::vector<std::string> answers;
        int result;
        std::vector<std::string> requests;
        const char *error;
    };
    // The logs are dumped once at most: a second "full" ends in an error instead of another round.
    // The last row checks that this error still passes through the off command when the flow
    // switched passthrough on itself.
    const Row rows[] = {
        {"not listening sends nothing", false, false, {}, J_SM_DONE, {}, ""},
        {"not listening, own passthrough: on and off only",
         false,
         true,
         {},
         J_SM_DONE,
         {"724620"
          "0100"
          "01",
          "724620"
          "0100"
          "00"},
         ""},
        {"answered", true, false, {ack}, J_SM_DONE, {"754609"}, ""},
        {"already cancelled counts as an answer",
         true,
         false,
         {nak_cancelled},
         J_SM_DONE,
         {"754609"},
         ""},
        {"logs full: dumped, then answered",
         true,
         false,
         {nak_full, dumped, ack},
         J_SM_DONE,
         {"754609", "78520151", "754609"},
         ""},
        {"still full after the dump",
         true,
         false,
         {nak_full, dumped, nak_full},
         J_SM_ERROR,
         {"754609", "78520151", "754609"},
         "Dump logs call succeeded, but pinpad still reports logs full"},
        {"still full, own passthrough goes off",
         true,
         true,
         {bytes("06274620"), nak_full, dumped, nak_full, bytes("06274620")},
         J_SM_ERROR,
         {"724620"
          "0100"
          "01",
          "754609", "78520151", "754609",
          "724620"
          "0100"
          "00"},
         "Dump logs call succeeded, but pinpad still reports logs full"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig;
        ASSERT_NE(rig.peer, nullptr);
        if (r.listening)
            rig.d.dev->params->insert_bool(JD_SP_KEY_LISTENING, true);
        for (const std::string &a : r.answers) rig.peer->queue_answer({a});
        // The first flow switches passthrough on and off around the work, the second expects it to
        // be on already.
        J_state_machine_t *m = r.own_passthrough
                                   ? JD_spectrum_pro_flow_stop_listening()
                                   : JD_spectrum_pro_flow_stop_listening_in_passthrough();
        EXPECT_EQ(rig.run(m), r.result) << rig.d.error();
        J_state_machine_destroy(m);
        // Lets a surplus request arrive, so that the exact comparison below would catch it.
        pump_for(rig.d.loop, 20);
        EXPECT_EQ(rig.requests(), r.requests);
        EXPECT_EQ(rig.d.error(), r.error);
        // The flag is checked only on success; these rows don't settle its state after an error.
        if (r.result == J_SM_DONE) {
            EXPECT_FALSE(rig.d.dev->params->has(JD_SP_KEY_LISTENING));
        }
    }
}

TEST(SpectrumProKeys, StartListeningAndTheKeyPressDelay) {
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    J_state_machine_t *m = JD_spectrum_pro_flow_start_listening_fkey();
    EXPECT_EQ(rig.run(m), J_SM_DONE);
    J_state_machine_destroy(m);
    EXPECT_TRUE(rig.d.dev->params->get_bool(JD_SP_KEY_LISTENING));
    EXPECT_EQ(JD_messaging_idtech_get_max_resends(rig.data->messenger), 0u) << "no answer awaited";
    // The machine is done without waiting for an answer, possibly before the peer has seen the
    // request, so the loop is run until it arrives.
    ASSERT_TRUE(pump(rig.d.loop, [&] { return rig.peer->request_count() >= 1; }));
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"75460B"}));

    // Still listening: no pause. Listening over (a key came): 150 ms pause.
    J_state_machine_t *delay = JD_spectrum_pro_flow_fkey_press_delay();
    // A single step without the event loop must finish at once, which shows that no timer was
    // started.
    EXPECT_EQ(J_state_machine_run(delay, rig.d.dev), J_SM_DONE);
    J_state_machine_destroy(delay);
    // Does by hand what a key report does: it ends listening.
    rig.d.dev->params->remove(JD_SP_KEY_LISTENING);
    delay = JD_spectrum_pro_flow_fkey_press_delay();
    // Now the first step has to start the timer and wait. Only the run below, with the event loop
    // going, brings it to its end.
    EXPECT_EQ(J_state_machine_run(delay, rig.d.dev), J_SM_WAIT);
    EXPECT_EQ(J_event_timer_get_status(rig.data->delay_timer), J_TIMER_RUNNING);
    EXPECT_EQ(rig.run(delay), J_SM_DONE);
    J_state_machine_destroy(delay);
}

TEST(SpectrumProBeeper, Commands) {
    struct Row {
        const char *name;
        // A function rather than a machine, so that each row creates its own machine and destroys
        // it.
        J_state_machine_t *(*make)(void);
        int beep_ms;  // key 41, or -1
        std::vector<std::string> requests;
    };
    // Tone and length are sent as hex digits in ASCII, low byte first. 500 ms is 01F4, so the
    // digits are F401 and the bytes 46343031. The default 43383030 reads C800, which is 200 ms,
    // and each of the three short beeps has 6400, 100 ms.
    const Row rows[] = {
        {"single beep of 500 ms",
         JD_spectrum_pro_flow_single_beep_in_passthrough,
         500,
         {"7546010241303046"
          "46343031"}},
        {"single beep, default length",
         JD_spectrum_pro_flow_single_beep_in_passthrough,
         -1,
         {"7546010241303046"
          "43383030"}},
        {"triple beep",
         JD_spectrum_pro_flow_triple_beep_in_passthrough,
         -1,
         {"754601024130304636343030", "754601024130304636343030", "754601024130304636343030"}},
        {"beeper off", JD_spectrum_pro_flow_disable_beeper_in_passthrough, -1, {"7546010100"}},
        {"beeper on with its own passthrough",
         JD_spectrum_pro_flow_enable_beeper,
         -1,
         {"724620"
          "0100"
          "01",
          "7546010101",
          "724620"
          "0100"
          "00"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig;
        ASSERT_NE(rig.peer, nullptr);
        // Replaces the usual handler, which would answer the beeper commands with a NAK.
        // Passthrough needs its header in the answer, while a bare ACK is enough for the rest.
        rig.peer->on_request([](const std::string &req) {
            return hex(req).rfind("724620", 0) == 0 ? ngapeer::Peer::Answer{bytes("06274620")}
                                                    : ngapeer::Peer::Answer{bytes("06")};
        });
        // For -1 the key stays unset, which is what makes the flow use its default length.
        if (r.beep_ms >= 0)
            rig.d.dev->params->insert_uint(JD_SP_KEY_BEEP_MS, uint64_t(r.beep_ms));
        J_state_machine_t *m = r.make();
        EXPECT_EQ(rig.run(m), J_SM_DONE) << rig.d.error();
        J_state_machine_destroy(m);
        EXPECT_EQ(rig.requests(), r.requests);
        // The triple beep must clear its working state, or a later beep could find it.
        EXPECT_FALSE(rig.d.dev->params->has(JD_SP_KEY_TRIPLE_BEEPS));
    }
    // No PIN pad: no beep and no error.
    Rig rig;
    ASSERT_NE(rig.peer, nullptr);
    // Uses the variant with its own passthrough, so the zero count below covers the on and off
    // commands as well as the beep.
    rig.data->pinpad_connected = false;
    J_state_machine_t *m = JD_spectrum_pro_flow_single_beep();
    EXPECT_EQ(rig.run(m), J_SM_DONE);
    J_state_machine_destroy(m);
    pump_for(rig.d.loop, 30);
    EXPECT_EQ(rig.peer->request_count(), 0u);
    EXPECT_EQ(rig.d.error(), "");
}
