// The shipped quilvar-nogui (and so the shipped libjdevices.so with its RBA
// driver) against the fake RBA terminal, over TCP and over a pseudo-terminal
// as a serial port: deviceinfo, devicereboot and deviceupload answer as the
// service says they do, with what the terminal itself reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "fake_rba.h"
#include "fake_rba_setup.h"
#include "pos_client.h"

using namespace e2e;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

std::string get(const sim::pos::Reply &r, const std::string &key) {
    for (auto &[k, v] : r.pairs)
        if (k == key)
            return v;
    return "<none>";
}

enum class Wire { Tcp, Serial };

struct Svc {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    std::unique_ptr<fakerba::Terminal> term;
    std::string device;
    uint16_t port = 0;

    bool start(Wire w) {
        pellox = std::make_unique<sim::FakePellox>(sim::FakePellox::Options{});
        term = w == Wire::Tcp ? fakerba::Terminal::tcp() : fakerba::Terminal::pty();
        if (!pellox->ok() || !term)
            return false;
        fakerba::install_setup_handlers(*term);
        term->with_state([](fakerba::State &s) {
            s.model = "iSC250";
            s.version = "2300";
            s.serial = "12345678";
        });
        device = w == Wire::Tcp ? "IP:" + term->address() : "SER:" + term->device_path();
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                   0600);
        return s.start(h, {}) && s.wait_listening(port);
    }
    Pairs request(const char *action, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", "shop:lane1"},
                   {"password", "pw"},
                   {"b_device", device},
                   {"b_devicetype", "ingenico_rba"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // The terminal is free again a moment after the previous reply, once the
    // session has closed it: ask until it is.
    sim::pos::Reply ask(const Pairs &request, Framing f) const {
        sim::pos::Reply r;
        for (int i = 0; i < 200; ++i) {
            sim::pos::Options o;
            o.port = port;
            o.insecure = true;
            o.timeout_ms = 60000;
            std::string err;
            EXPECT_TRUE(sim::pos::send(o, f, "r-1", request, &r, &err)) << err;
            if (get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            usleep(50000);
        }
        return r;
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
