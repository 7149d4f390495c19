#pragma once
// The end-to-end rig of the Spectrum Pro suites: the shipped service with
// the fake payment server and the fake reader on a pty as its serial port,
// one POS request at a time in either framing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e_support/pos_rig.h"
#include "spectrum_pro_fake.h"

namespace spe2e {

using e2e::name;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

struct Rig : e2e::PosRig {
    std::unique_ptr<spfake::Reader> reader;

    // The fake server with po, the reader with serial, the service with
    // ini_extra after its [quilvar] port line.
    bool start(sim::FakePellox::Options po = {}, const std::string &serial = "SPE2E0001",
               const std::string &ini_extra = "") {
        bool server = start_pellox(po);
        spfake::Config c;
        c.serial = serial;
        reader = spfake::Reader::pty(c);
        if (!server || !reader)
            return false;
        spfake::Options o;
        o.answer_delay_ms = 30;
        reader->set_options(o);
        return start_service(ini_extra);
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
};

class SpectrumProE2E : public e2e::SharedRig<Rig> {
  protected:
    std::string user(const char *what) { return next_user("shop:sp-", what); }
};

}  // namespace spe2e
