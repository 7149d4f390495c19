// The RBA open, reopen, reboot, heartbeat, reset and close against the fake
// terminal, over a pseudo-terminal and over 127.0.0.1: the first open's
// order of messages, the device information it reads, a swapped terminal,
// the reconnect after a reboot, a terminal dialling in to the IP server,
// and cancels at any point of an open.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/jd_resources.h"
#include "open_rig.h"

namespace {

using fakerba::FaultKind;
using fakerba::FS;
using fakerba::GS;
using rbaopen::cfg;
using rbaopen::OpenRig;
using rbaopen::Outcome;
using rbatest::Wire;

class RbaOpen : public ::testing::TestWithParam<Wire> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.make_blank(GetParam())) << "no " << rbatest::wire_name(GetParam());
    }
    // A first open that sets the terminal up, so the fake holds what a
    // configured terminal holds.
    void configure() {
        Outcome o = rig.open_flow();
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    }
    OpenRig rig;
};

TEST_P(RbaOpen, FirstOpenOfAConfiguredTerminalRunsInOrderAndWritesNoSettings) {
    configure();
    rig.new_object();
    rig.term->with_state([](fakerba::State &s) {
        s.config.erase({4, 10});  // the serial number is stored again
        s.variables[409] = "1";
        s.variables[410] = "1";
    });
    size_t from = rig.mark();
    Outcome o = rig.open_flow();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    const std::vector<std::string> head = {
        "00.0000",
        "07.",
        "61." + cfg(4, 10) + FS,
        "60." + cfg(4, 10) + GS + "12345678",
        "00.0000",
        "61." + cfg(91, 1),
        std::string("33.01.0000") + FS + FS + FS + FS,
        "29.00000409",
        "29.00000410",
        "15.8",
    };
    ASSERT_GT(sent.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + head.size()), head);
    const std::vector<std::string> tail(sent.begin() + head.size(), sent.end());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail[0].compare(0, 3 + cfg(10, 1).size(), "61." + cfg(10, 1)), 0) << tail[0];
    const std::vector<std::string> checks(tail.begin() + 1, tail.end());
    EXPECT_EQ(checks, (std::vector<std::string>{
                          "63./HOST/KWCSEL.K3Z", "63./HOST/KWASEL.K3Z", "63./HOST/KWCCOD.K3Z",
                          "63./HOST/KWAD.K3Z", "63./HOST/KWAD.PNG",
                          "63./HOST/EMVCLESS.XML" + std::string(1, FS) + "1"}));
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 0);

    Outcome info = rig.run([&](JD_done_cb cb, void *d) { return JD_dev_info(rig.dev, cb, d); });
    EXPECT_EQ(info.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(info.get("device_model"), "iSC250");
    EXPECT_EQ(info.get("serialnum"), "12345678");
    EXPECT_EQ(info.get("device_appver"), "230000");
    EXPECT_EQ(info.get("device_encryption"), "None");
    EXPECT_EQ(info.get("device_manuf"), "Ingenico");
}

TEST_P(RbaOpen, ReopenOfASwappedTerminalEndsDeviceSwappedWithBothSerialNumbers) {
    configure();
    ASSERT_EQ(rig.close().result, JD_RESULT_SUCCESS);
    rig.term->with_state([](fakerba::State &s) {
        s.serial = "87654321";
        s.config[{4, 10}] = "87654321";
    });
    Outcome o = rig.open_flow();
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.get("serialnum_previous"), "12345678");
    EXPECT_EQ(o.get("serialnum"), "87654321");
    EXPECT_EQ(o.get("error"), "Device swapped");
}

// A serial number longer than the terminal's eight-character entry: the
// terminal may hold the whole of it, only the eight that fit, or give back
// more than was written; either way it is the same terminal on every open,
// and is not rewritten once it holds the serial number.
TEST_P(RbaOpen, LongSerialNumberOpensAndReopensAsTheSameTerminal) {
    const std::string kSerial = "ABCD12345678";
    struct Case {
        const char *name;
        const char *stored;  // nullptr: nothing stored yet
        size_t width;        // characters the entry holds; 0 any
        int first_writes;    // serial number writes at the first open
    } cases[] = {
        {"the terminal holds the whole serial number", "ABCD12345678", 0, 0},
        {"an entry of eight characters, written at the first open", nullptr, 8, 1},
        {"the terminal answers more than it holds", "ABCD1234    ", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.new_object();
        rig.term->with_state([&](fakerba::State &s) {
            s.serial = kSerial;
            s.config_width.clear();
            if (c.width)
                s.config_width[{4, 10}] = c.width;
            if (c.stored)
                s.config[{4, 10}] = c.stored;
            else
                s.config.erase({4, 10});
        });
        const std::string write = "60." + cfg(4, 10) + GS;
        size_t from = rig.mark();
        configure();
        EXPECT_EQ(rbaopen::count_prefix(rig.sent(from), write), c.first_writes);
        if (c.first_writes) {
            EXPECT_EQ(rig.term->state().config[std::make_pair(4, 10)], "ABCD1234");
        }
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "reopen" : "first open of a new object");
            if (round == 0)
                ASSERT_EQ(rig.close().result, JD_RESULT_SUCCESS);
            else
                rig.new_object();
            from = rig.mark();
            Outcome o = rig.open_flow();
            EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
            EXPECT_EQ(o.get("serialnum_previous"), "");
            EXPECT_EQ(rbaopen::count_prefix(rig.sent(from), write), 0);
        }
    }
}

TEST_P(RbaOpen, ReopenOfTheSameTerminalOnlyResetsChecksAndSetsLanguages) {
    configure();
    ASSERT_EQ(rig.close().result, JD_RESULT_SUCCESS);
    size_t from = rig.mark();
    Outcome o = rig.open_flow();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    // An idle terminal of version 21 or later is asked, not reset, and
    // the card-removal step is skipped.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "11.");
    EXPECT_EQ(rbaopen::count_prefix(sent, "00.0000"), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, "33.01"), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, "07."), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, "61." + cfg(4, 10)), 1);
    EXPECT_EQ(rbaopen::count_prefix(sent, "63."), 0);
    EXPECT_EQ(rbaopen::count_prefix(sent, "60."), 0);
}

// The swap check cannot tell the terminal from another one when the stored
// serial number does not read: it reads the device information again, and
// the open ends there with the result it had, the terminal's serial number
// in the result.
TEST_P(RbaOpen, SwapCheckWithoutAStoredSerialNumberRefreshesTheDeviceInformation) {
    configure();
    ASSERT_EQ(rig.close().result, JD_RESULT_SUCCESS);
    rig.term->with_state([](fakerba::State &s) {
        s.config.erase({4, 10});
        s.serial = "87654321";
    });
    size_t from = rig.mark();
    Outcome o = rig.open_flow();
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("error"), "");
    EXPECT_EQ(o.get("serialnum"), "87654321");
    EXPECT_EQ(o.get("serialnum_previous"), "");
    std::vector<std::string> sent = rig.sent(from);
    auto check = std::find_if(sent.begin(), sent.end(), [&](const std::string &m) {
        return m.rfind("61." + cfg(4, 10), 0) == 0;
    });
    ASSERT_NE(check, sent.end());
    EXPECT_EQ(rbaopen::count_prefix(std::vector<std::string>(check, sent.end()), "07."), 1);
    Outcome info = rig.run([&](JD_done_cb cb, void *d) { return JD_dev_info(rig.dev, cb, d); });
    EXPECT_EQ(info.get("serialnum"), "87654321");
}

TEST_P(RbaOpen, RebootShowsItsTextSendsTheRebootAndReconnects) {
    configure();
    int connections = rig.term->connections();
    size_t from = rig.mark();
    Outcome o =
        rig.run([&](JD_done_cb cb, void *d) { return JD_dev_reboot(rig.dev, cb, d); }, 20000);
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "24.MSG.K3Z" + std::string(1, FS) + "TPROMPTLINE1,REBOOTING");
    EXPECT_EQ(sent[1], "97.");
    // The open after the reboot asks for the status, then identifies.
    EXPECT_EQ(sent[2], "11.");
    EXPECT_EQ(rbaopen::count_prefix(sent, "07."), 1);
    if (GetParam() == Wire::Tcp) {
        EXPECT_GT(rig.term->connections(), connections);
    }
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 0);
}

TEST_P(RbaOpen, HeartbeatOfAMutedTerminalTimesOut) {
    configure();
    rig.term->arm(rbatest::fault(FaultKind::Mute, 11));
    harness::Done d = rig.heartbeat();
    EXPECT_EQ(d.last(), JD_RESULT_TIMEOUT);
}

// A reset answered only by a message that does not end it must still end:
// without the timer armed again it would wait for ever.
TEST_P(RbaOpen, ResetAnsweredByAStrayMessageEndsWithTimeout) {
    configure();
    rig.term->set_handler(0,
                          [](fakerba::Terminal &t, int, const std::string &) { t.reply("24.0"); });
    Outcome o = rig.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_display_string(rig.dev, "", cb, d); }, 9000);
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
}

// A message other than the reset's answer is let out (ACK, a short pause)
// and the reset is sent again.
TEST_P(RbaOpen, StrayMessageDuringTheOpeningResetLeadsToASecondReset) {
    int answers = 0;
    rig.term->set_handler(0, [&answers](fakerba::Terminal &t, int, const std::string &p) {
        t.reply(answers++ == 0 ? "09.0" : p);
    });
    Outcome o = rig.open_flow();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "00.0000");
    EXPECT_EQ(sent[1], "00.0000");
    EXPECT_EQ(sent[2], "07.");
}

TEST_P(RbaOpen, CloseClearsThePoleAsksForTheCardAndResets) {
    configure();
    size_t from = rig.mark();
    ASSERT_EQ(rig.close().result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.sent(from),
              (std::vector<std::string>{"15.8", std::string("33.01.0000") + FS + FS + FS + FS,
                                        "00.0000"}));
}

TEST(RbaOpenHid, FirstOpenOverUsbHidReportsSetsTheTerminalUp) {
    OpenRig rig;
    ASSERT_TRUE(rig.make_blank(Wire::Hid)) << "no HID stand-in";
    Outcome o = rig.open_flow();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    size_t len = 0;
    const unsigned char *logo = jd_resource_find("logo_800x480.png", &len);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(rig.term->state().files["KWAD.PNG"], std::string((const char *)logo, len));
    EXPECT_EQ(JD_dev_needs_reboot(rig.dev), 1);
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaOpen, ::testing::Values(Wire::Pty, Wire::Tcp),
                         [](const ::testing::TestParamInfo<Wire> &i) {
                             return std::string(rbatest::wire_name(i.param));
                         });

// A cancel at any point of an open ends it once with CANCEL, and the next
// open of the same object succeeds.
TEST(RbaOpenCancel, CancelAtAnyPointOfTheOpenEndsItOnceAndTheNextOpenSucceeds) {
    for (int delay : {0, 2, 10, 50, 200}) {
        SCOPED_TRACE(delay);
        OpenRig rig;
        ASSERT_TRUE(rig.make_blank(Wire::Tcp));
        // A slow terminal, so every delay lands inside the open.
        rig.term->arm(rbatest::fault(FaultKind::Delay, -1, -1, 15));
        Outcome o;
        char err[128] = "";
        ASSERT_EQ(JD_open(rig.dev, rbaopen::outcome_cb, &o, err, sizeof err), 1) << err;
        harness::pump_for(rig.loop, delay);
        bool canceled = false;
        rig.until([&] {
            canceled = canceled || (o.count == 0 && JD_cancel(rig.dev) == JD_RESULT_SUCCESS);
            return canceled || o.count > 0;
        });
        ASSERT_TRUE(rig.until([&] { return o.count > 0; }, 10000));
        harness::pump_for(rig.loop, 50);
        EXPECT_EQ(o.count, 1);
        EXPECT_TRUE(canceled);
        EXPECT_EQ(o.result, JD_RESULT_CANCEL);
        rig.term->clear_faults();
        Outcome again;
        if (JD_open(rig.dev, rbaopen::outcome_cb, &again, err, sizeof err) == 1) {
            ASSERT_TRUE(rig.until([&] { return again.count > 0; }, 20000));
            EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error");
        } else {
            // Still connected after the cancel: a close and a new open.
            rig.close();
            EXPECT_EQ(rig.open_flow().result, JD_RESULT_SUCCESS);
        }
    }
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The IP server opens a terminal that dials in and files it under the
// serial number it reports, so IPCLIENT:<serial> finds it.
TEST(RbaOpenIpClient, TerminalDiallingInIsOpenedByItsSerialNumber) {
    JD_init();
    J_event_t *loop = J_event_create();
    char err[128] = "";
    uint16_t port = 0;
    for (int i = 0; i < 20 && !port; i++) {
        uint16_t p = free_port();
        if (p && JD_ipserver_start(JD_DEV_TYPE_INGENICO_RBA, p, J_NET_IPV4, err, sizeof err) == 1)
            port = p;
    }
    ASSERT_NE(port, 0) << err;
    std::unique_ptr<fakerba::Terminal> term = fakerba::Terminal::connect("127.0.0.1", port, {});
    ASSERT_TRUE(term);
    fakerba::install_setup_handlers(*term);
    term->with_state([](fakerba::State &s) { s.config[{10, 1}] = "1"; });
    JD_dev_t *dev = nullptr;
    Outcome o;
    for (int i = 0; i < 500 && !dev; i++) {
        JD_dev_t *d =
            JD_create(loop, JD_CONN_IPCLIENT, JD_DEV_TYPE_INGENICO_RBA, "12345678", nullptr, 0);
        if (JD_open(d, rbaopen::outcome_cb, &o, err, sizeof err) == 1) {
            dev = d;
            break;
        }
        JD_destroy(d, nullptr, nullptr);
        harness::pump_for(loop, 10);
    }
    ASSERT_NE(dev, nullptr) << err;
    EXPECT_TRUE(harness::pump(
        loop, [&] { return o.count > 0; }, 20000));
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    JD_destroy(dev, nullptr, nullptr);
    term.reset();
    JD_deinit();
    J_event_destroy(loop);
}

}  // namespace
