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

#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "spectrum_pro_fake.h"

using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

const char *name(Framing f) { return f == Framing::Stx ? "stx" : "xml"; }

struct Rig {
    e2e::Home h;
    e2e::Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    std::unique_ptr<spfake::Reader> reader;
    uint16_t port = 0;

    bool start() {
        pellox = std::make_unique<sim::FakePellox>(sim::FakePellox::Options());
        spfake::Config c;
        c.serial = "SPE2E0001";
        reader = spfake::Reader::pty(c);
        if (!pellox->ok() || !reader)
            return false;
        spfake::Options o;
        o.answer_delay_ms = 30;
        reader->set_options(o);
        port = e2e::free_port();
        h.make_conf();
        e2e::write_file(h.ini(),
                        "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                            "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                        0600);
        return s.start(h, {}) && s.wait_listening(port);
    }
    Pairs request(const std::string &user, const char *action, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", user},
                   {"password", "secret"},
                   {"b_id", user},
                   {"b_device", "SER:" + reader->slave_path()},
                   {"b_devicetype", "idtech_spectrum_pro"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    bool send(Framing f, const Pairs &pairs, sim::pos::Reply *r, std::string *err) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 60000;
        return sim::pos::send(o, f, "s-1", pairs, r, err);
    }
    // The reader is free again a moment after the previous reply.
    sim::pos::Reply ask(const Pairs &request, Framing f) const {
        sim::pos::Reply r;
        for (int i = 0; i < 200; ++i) {
            std::string err;
            EXPECT_TRUE(send(f, request, &r, &err)) << err;
            if (get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
};

class SpectrumProE2E : public ::testing::Test {
  protected:
    static inline Rig *rig_ = nullptr;
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    Rig *rig() {
        if (!rig_) {
            rig_ = new Rig();
            if (!rig_->start())
                ADD_FAILURE() << "service did not start: " << rig_->s.err();
        }
        return rig_;
    }
    int n_ = 0;
    std::string user(const char *what) {
        return std::string("shop:sp-") + what + "-" + std::to_string(n_++);
    }
};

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
        ASSERT_TRUE(rig()->send(f, {{"b_action", "devicetypes"}}, &r, &err)) << err;
        ASSERT_TRUE(r.is_csv) << r.raw;
        EXPECT_NE(r.csv.find("\r\nidtech_spectrum_pro,ID TECH,ID TECH Spectrum Pro,"),
                  std::string::npos)
            << r.csv;
    }
}

TEST_F(SpectrumProE2E, ConfirmAnswersAsTheCardholderPressed) {
    struct Case {
        const char *key, *code, *confirmed;
    } cases[] = {
        {"\x06" "F1", "SUCCESS", "yes"},
        {"\x06" "F3", "SUCCESS", "no"},
    };
    for (const Case &c : cases) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(std::string(c.key + 1) + " " + name(f));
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
