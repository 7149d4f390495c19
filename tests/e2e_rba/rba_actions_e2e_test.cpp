// The shipped quilvar-nogui (and so the shipped libjdevices.so with its RBA
// driver) against the fake RBA terminal, over TCP and over a pseudo-terminal
// as a serial port: deviceinfo, devicereboot and deviceupload answer as the
// service says they do, with what the terminal itself reported.
#include <gtest/gtest.h>

#include <string>

#include "e2e_rba/rba_e2e_rig.h"

using namespace rbae2e;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

struct Svc : Rig {
    Pairs request(const char *action, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", "shop:lane1"},
                   {"password", "pw"},
                   {"b_device", device},
                   {"b_devicetype", "ingenico_rba"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
};

class RbaActionsE2E : public ::testing::TestWithParam<Wire> {};

TEST_P(RbaActionsE2E, InfoRebootAndUploadAnswerWithWhatTheTerminalSaid) {
    Svc svc;
    ASSERT_TRUE(svc.start(GetParam())) << svc.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(f == Framing::Stx ? "stx" : "xml");
        sim::pos::Reply info = svc.ask(svc.request("deviceinfo"), f);
        EXPECT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
        EXPECT_EQ(get(info, "code"), "AUTH");
        EXPECT_EQ(get(info, "verbiage"), "Device info");
        EXPECT_EQ(get(info, "device_model"), "iSC250");
        EXPECT_EQ(get(info, "serialnum"), "12345678");
        EXPECT_EQ(get(info, "device_appver"), "230000");
        EXPECT_NE(get(info, "b_version"), "<none>");
    }

    sim::pos::Reply up = svc.ask(svc.request("deviceupload", {{"b_b64data", "aGVsbG8gdGVybWluYWw="},
                                                              {"b_filename", "NOTE.TXT"}}),
                                 Framing::Stx);
    EXPECT_EQ(get(up, "b_errorcode"), "SUCCESS") << up.raw;
    EXPECT_EQ(get(up, "verbiage"), "Data uploaded");
    EXPECT_TRUE(svc.term->wait_for(
        [&] {
            fakerba::State st = svc.term->state();
            auto it = st.files.find("NOTE.TXT");
            return it != st.files.end() && it->second == "hello terminal";
        },
        5000));

    // A name the terminal cannot hold is refused and nothing of it is sent.
    sim::pos::Reply bad = svc.ask(
        svc.request("deviceupload", {{"b_b64data", "aGk="}, {"b_filename", "ABCDEFGHIJKLM.TXT"}}),
        Framing::Stx);
    EXPECT_NE(get(bad, "b_errorcode"), "SUCCESS") << bad.raw;
    EXPECT_EQ(svc.term->state().files.count("ABCDEFGHIJKLM.TXT"), 0u);

    int before = svc.term->received_count("97.");
    sim::pos::Reply reboot = svc.ask(svc.request("devicereboot"), Framing::Xml);
    EXPECT_EQ(get(reboot, "b_errorcode"), "SUCCESS") << reboot.raw;
    EXPECT_EQ(get(reboot, "verbiage"), "Reboot complete");
    EXPECT_EQ(svc.term->received_count("97."), before + 1);

    // The terminal answers again after its reboot.
    sim::pos::Reply again = svc.ask(svc.request("deviceinfo"), Framing::Stx);
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaActionsE2E, ::testing::Values(Wire::Tcp, Wire::Serial),
                         [](const auto &info) {
                             return std::string(info.param == Wire::Tcp ? "Tcp" : "Serial");
                         });

}  // namespace
