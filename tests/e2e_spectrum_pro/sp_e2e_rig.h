#pragma once
// The end-to-end rig of the Spectrum Pro suites: the shipped service with
// the fake payment server and the fake reader on a pty as its serial port,
// one POS request at a time in either framing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "spectrum_pro_fake.h"

namespace spe2e {

using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

inline const char *name(Framing f) {
    return f == Framing::Stx ? "stx" : "xml";
}

struct Rig {
    e2e::Home h;
    e2e::Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    std::unique_ptr<spfake::Reader> reader;
    uint16_t port = 0;

    // The fake server with po, the reader with serial, the service with
    // ini_extra after its [quilvar] port line.
    bool start(sim::FakePellox::Options po = {}, const std::string &serial = "SPE2E0001",
               const std::string &ini_extra = "") {
        pellox = std::make_unique<sim::FakePellox>(po);
        spfake::Config c;
        c.serial = serial;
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
                            "\n[quilvar]\nport=" + std::to_string(port) + "\n" + ini_extra,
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

}  // namespace spe2e
