// The shipped quilvar-nogui (and so the shipped libjdevices.so with its XPI
// driver) against the fake XPI terminal on a pseudo-terminal as a serial
// port, in both POS framings: device information, the confirm and input
// prompts, the idle message, a prompt text that could break the frame, a
// POS cancel during a confirm, and a reboot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support/pos_rig.h"
#include "fake_xpi.h"

using e2e::name;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

// Each test sends POS requests through the service and checks two sides: the fields of the reply,
// and the counts or state the fake terminal kept. Rig starts the peers, request() builds the pairs
// common to each call, and script() queues what the terminal is to answer, so it has to run before
// the request that uses it. Prompt counts are read before a request and compared as differences,
// so a check does not depend on what earlier requests sent. The cancel test also polls the
// terminal's state through until().
bool until(const std::function<bool()> &pred, int ms = 20000) {
    return e2e::until(pred, ms);
}

struct Rig : e2e::PosRig {
    std::unique_ptr<fakexpi::Terminal> term;

    // The service comes up last, and only when both the payment server and the pseudo-terminal
    // exist; a false return leaves it unstarted.
    bool start() {
        bool server = start_pellox();
        term = fakexpi::Terminal::pty();
        if (!server || !term)
            return false;
        return start_service();
    }
    // Needs a started rig, since the device path is read from term. The extra pairs are appended,
    // not merged: a key already in the base list would go out twice.
    Pairs request(const std::string &user, const char *action, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", user},
                   {"password", "secret"},
                   {"b_id", user},
                   {"b_device", "SER:" + term->device_path()},
                   {"b_devicetype", "verifone_vx"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // Answers are added at the end of the command's list, so one left unused stays ahead of those
    // queued later. With hold set, the cancel test finds the command in the state's held field.
    void script(const std::string &command, const std::string &payload, bool hold = false) {
        term->with_state([&](fakexpi::State &st) {
            fakexpi::Answer a;
            a.payload = payload;
            a.hold = hold;
            st.answers[command].push_back(a);
        });
    }
};

class XpiE2E : public e2e::SharedRig<Rig> {
  protected:
    std::string user(const char *what) { return next_user("shop:xpi-", what); }
};

TEST_F(XpiE2E, DeviceInfoAnswersTheTerminalsModelAndSerial) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        sim::pos::Reply r = rig()->ask(rig()->request(user("info"), "deviceinfo"), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "device_model"), "mx915");
        EXPECT_EQ(get(r, "serialnum"), "80112233");
        EXPECT_EQ(get(r, "device_appver"), "8.23");
    }
}

TEST_F(XpiE2E, ConfirmAndInputAnswerAsTheCardholderDid) {
    // A cardholder's "no" (00002) is still SUCCESS; only b_confirmed differs. Input answers lose
    // their first three characters: Z515551234567 gives 5551234567, and Z5102134 gives 02134 with
    // its leading zero kept.
    struct Case {
        const char *action, *key, *what, *command, *answer, *code, *result_key, *value;
    } cases[] = {
        {"reqconfirm", "b_message", "TOTAL 12.34 OK?", "S11", "00000", "SUCCESS", "b_confirmed",
         "yes"},
        {"reqconfirm", "b_message", "TOTAL 12.34 OK?", "S11", "00002", "SUCCESS", "b_confirmed",
         "no"},
        {"reqinput", "b_inputtype", "phonenum", "Z50", "Z515551234567", "SUCCESS", "b_input",
         "5551234567"},
        {"reqinput", "b_inputtype", "zip", "Z50", "Z5102134", "SUCCESS", "b_input", "02134"},
    };
    for (const Case &c : cases) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(std::string(c.action) + " " + c.answer + " " + name(f));
            rig()->script(c.command, c.answer);
            int sent = rig()->term->received_count(c.command);
            sim::pos::Reply r =
                rig()->ask(rig()->request(user("prompt"), c.action, {{c.key, c.what}}), f);
            EXPECT_EQ(get(r, "b_errorcode"), c.code) << r.raw;
            EXPECT_EQ(get(r, c.result_key), c.value) << r.raw;
            // Exactly one more command: a prompt sent twice would fail here even with the right
            // reply.
            EXPECT_EQ(rig()->term->received_count(c.command), sent + 1);
        }
    }
}

TEST_F(XpiE2E, IdleMessageIsCutToSixteen) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        // The fixed part "WELCOME TO LANE " is exactly 16 characters, so the expected text ends in
        // its trailing space and the framing name is cut off whole.
        std::string idle = std::string("WELCOME TO LANE ") + name(f) + " OF THE STORE";
        sim::pos::Reply r = rig()->ask(
            rig()->request(user("idle"), "deviceinfo", {{"b_deviceidlemessage", idle}}), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(rig()->term->state().idle_prompt, idle.substr(0, 16));
    }
}

TEST_F(XpiE2E, ConfirmTextWithAControlByteIsRefusedAndNothingIsShown) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        int sent = rig()->term->received_count("S11");
        sim::pos::Reply r =
            rig()->ask(rig()->request(user("ctl"), "reqconfirm", {{"b_message", "OK?\tYES"}}), f);
        EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        // An unchanged count shows that the text was refused before any prompt went to the
        // terminal.
        EXPECT_EQ(rig()->term->received_count("S11"), sent);
    }
}

TEST_F(XpiE2E, PosCancelDuringConfirmAnswersOnceAndFreesTheTerminal) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = user("cancel");
        rig()->script("S11", "", true);
        int before = rig()->term->received_count("S11");
        sim::pos::Reply r;
        // The confirm blocks until it is answered, so it runs on its own thread while this one
        // sends the cancel.
        std::thread request([&] {
            r = rig()->ask(rig()->request(u, "reqconfirm", {{"b_message", "OK?"}}), f);
        });
        // Cancelling only once the terminal holds S11 makes sure the prompt is really pending.
        bool asked = until([&] { return rig()->term->state().held == "S11"; }, 30000);
        sim::pos::Reply cr;
        // The cancel carries the confirm's b_id and goes as XML even when the confirm came in the
        // other framing.
        EXPECT_TRUE(rig()->send(
            Framing::Xml,
            {{"b_action", "cancel"}, {"b_id", u}, {"username", u}, {"password", "secret"}}, &cr));
        // Join before the ASSERT: it returns from the test on failure, and destroying a joinable
        // thread ends the process. The thread also writes r, which may be read only after this.
        request.join();
        ASSERT_TRUE(asked);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_EQ(rig()->term->received_count("S11"), before + 1);
        // A fresh confirm that gets its answer shows the terminal is no longer tied up by the
        // cancelled one.
        rig()->script("S11", "00000");
        sim::pos::Reply next =
            rig()->ask(rig()->request(user("after"), "reqconfirm", {{"b_message", "OK?"}}), f);
        EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << next.raw;
        EXPECT_EQ(get(next, "b_confirmed"), "yes") << next.raw;
    }
}

TEST_F(XpiE2E, RebootBringsTheTerminalBack) {
    int reboots = rig()->term->reboots();
    sim::pos::Reply r = rig()->ask(rig()->request(user("reboot"), "devicereboot"), Framing::Xml);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(rig()->term->reboots(), reboots + 1);
    // This count is absolute, unlike the reboot count above, so it holds only while no earlier
    // request has sent M421 to this terminal.
    EXPECT_EQ(rig()->term->received_count("M421"), 1);
    sim::pos::Reply again = rig()->ask(rig()->request(user("reboot"), "deviceinfo"), Framing::Stx);
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(get(again, "serialnum"), "80112233");
}

}  // namespace
