// The shipped quilvar-nogui (and so the shipped libjdevices.so with its
// Spectrum Pro driver) against the fake Spectrum Pro reader on a
// pseudo-terminal as a serial port, in both POS framings: device
// information, the device type list and a reboot after which the reader
// is usable.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sp_e2e_rig.h"
#include "spectrum_pro_fake.h"

using namespace spe2e;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

// Each test runs its action twice, in Stx and then in Xml framing, and checks the POS reply; the
// confirm and reboot tests also check what the fake reader recorded. Requests that need the reader
// are built by request(), which adds the credentials and the pty path, and get a user name from
// user(). The serial number expected here is the default that Rig::start gives the reader.
TEST_F(SpectrumProE2E, DeviceInfoAnswersTheReadersModelAndSerial) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        sim::pos::Reply r = rig()->ask(rig()->request(user("info"), "deviceinfo"), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "device_model"), "Spectrum Pro");
        EXPECT_EQ(get(r, "serialnum"), "SPE2E0001");
        EXPECT_EQ(get(r, "pinpad_status"), "connected and paired");
    }
}

TEST_F(SpectrumProE2E, DeviceTypesListTheReader) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        sim::pos::Reply r;
        std::string err;
        // Goes through send() without request(), as this action carries no user, password or
        // device. The asserts stop the test before an unfilled reply is searched.
        ASSERT_TRUE(rig()->send(f, {{"b_action", "devicetypes"}}, &r, &err)) << err;
        ASSERT_TRUE(r.is_csv) << r.raw;
        // The leading line break ties the match to the start of a row after the first, and the
        // last comma ends the name column; later columns are left open.
        EXPECT_NE(r.csv.find("\r\nidtech_spectrum_pro,ID TECH,ID TECH Spectrum Pro,"),
                  std::string::npos)
            << r.csv;
    }
}

TEST_F(SpectrumProE2E, ConfirmAnswersAsTheCardholderPressed) {
    struct Case {
        // The key literals below are split after \x06 because F and the digits are hex digits too
        // and would be read as part of the escape.
        const char *key, *code, *confirmed;
    } cases[] = {
        {"\x06"
         "F1",
         "SUCCESS", "yes"},
        {"\x06"
         "F3",
         "SUCCESS", "no"},
    };
    for (const Case &c : cases) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(std::string(c.key + 1) + " " + name(f));
            // Pressed before the request, since ask() returns only with the reply. A refusal with
            // F3 is still SUCCESS; only b_confirmed tells it from F1.
            rig()->reader->press_key(c.key);
            sim::pos::Reply r = rig()->ask(
                rig()->request(user("confirm"), "reqconfirm", {{"b_message", "TOTAL 12.34 OK?"}}),
                f);
            EXPECT_EQ(get(r, "b_errorcode"), c.code) << r.raw;
            EXPECT_EQ(get(r, "b_confirmed"), c.confirmed) << r.raw;
            EXPECT_EQ(rig()->reader->state().shown[0], "TOTAL 12.34 OK?");
            EXPECT_FALSE(rig()->reader->state().passthrough);
        }
    }
}

TEST_F(SpectrumProE2E, RebootBringsTheReaderBack) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        // Taken afresh in each pass, so the check for exactly one more reboot holds whatever
        // earlier passes added.
        int reboots = rig()->reader->state().reboots;
        sim::pos::Reply r = rig()->ask(rig()->request(user("reboot"), "devicereboot"), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(rig()->reader->state().reboots, reboots + 1);
        sim::pos::Reply again = rig()->ask(rig()->request(user("after"), "deviceinfo"), f);
        EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
        EXPECT_EQ(get(again, "serialnum"), "SPE2E0001");
        EXPECT_FALSE(rig()->reader->state().passthrough);
    }
}

}  // namespace
