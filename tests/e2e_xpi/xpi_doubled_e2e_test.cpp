// A sale through the shipped quilvar-nogui with every frame the fake XPI
// terminal sends doubled on the wire by the fault link (the copy a few
// milliseconds after the frame), in both POS framings: each copy is a
// message the device library acknowledges and must not take for the answer
// to what it sends next.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support/pos_rig.h"
#include "fake_xpi.h"
#include "faultlink.h"

using e2e::name;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

const char *kPan = "4761739001010010";

struct DoubledRig : e2e::PosRig {
    std::unique_ptr<fakexpi::Terminal> term;
    std::unique_ptr<faultlink::Link> link;

    bool start() {
        json approval = {{"match", {{"action", "sale"}}},
                         {"reply",
                          {{"code", "AUTH"},
                           {"ttid", "9001"},
                           {"auth", "C9001"},
                           {"rcpt_resp_code", "00"},
                           {"rcpt_auth", "C9001"},
                           {"account", kPan}}}};
        sim::FakePellox::Options o;
        o.rules = {{"rules", json::array({approval})},
                   {"cardparams",
                    {{{"cardtype", "VISA"},
                      {"auth_merchid", "123456789"},
                      {"auth_proc", "tsys"},
                      {"indcode", "r"},
                      {"emv", ""}}}}};
        if (!start_pellox(o))
            return false;
        term = fakexpi::Terminal::pty();
        if (!term)
            return false;
        link = faultlink::Link::pty(term->device_path(), faultlink::Framing::Stx, 7);
        if (!link)
            return false;
        // Every terminal frame, the first 400 of them: far more than the
        // sales below make.
        for (int i = 1; i <= 400; i++) {
            faultlink::Rule r;
            r.from = faultlink::Side::Device;
            r.nth = i;
            r.fault = faultlink::Fault::Double;
            r.ms = 2 + i % 25;
            link->add(r);
        }
        return start_service();
    }
    sim::pos::Reply sale(Framing f, const std::string &user) const {
        Pairs p = {{"b_action", "txnrequest"},
                   {"action", "sale"},
                   {"amount", "10.00"},
                   {"b_device", "SER:" + link->host_path()},
                   {"b_devicetype", "verifone_vx"},
                   {"b_id", user},
                   {"username", user},
                   {"password", "secret"},
                   {"b_flags", "notip"}};
        return ask(p, f);
    }
};

TEST(XpiDoubledE2E, SaleIsApprovedWithEveryTerminalFrameDoubled) {
    DoubledRig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:xpi-doubled-") + name(f);
        size_t doubled = rig.link->fired_count();
        sim::pos::Reply r = rig.sale(f, user);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_EQ(get(r, "account"), "XXXXXXXXXXXX0010") << r.raw;
        EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
        // One authorization, with the card the terminal read.
        auto sales = rig.pellox->params_of(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_NE(sales[0].value("trackdata", "").find(kPan), std::string::npos) << sales[0];
        // The sale's own terminal frames came twice.
        EXPECT_GT(rig.link->fired_count(), doubled + 2);
    }
    EXPECT_LT(rig.link->fired_count(), 400u);
}

}  // namespace
