// A sale through the shipped quilvar-nogui on the fake RBA terminal, over
// TCP and over a pseudo-terminal, with every frame the terminal sends
// doubled on the wire (the fault link between them): the driver takes each
// message once, and the sale is approved in both POS framings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"
#include "faultlink.h"

using namespace e2e;
using namespace rbae2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

json server() {
    return {{"rules",
             {{{"match", {{"action", "sale"}}},
               {"reply",
                {{"code", "AUTH"},
                 {"ttid", "9001"},
                 {"auth", "C9001"},
                 {"rcpt_resp_code", "00"},
                 {"rcpt_auth", "C9001"}}}}}},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", "contact|contactless"}}}}};
}

class RbaDoubledFramesE2E : public ::testing::TestWithParam<Wire> {};

TEST_P(RbaDoubledFramesE2E, SaleIsApprovedWithEveryTerminalFrameDoubled) {
    Rig rig;
    ASSERT_TRUE(rig.start(GetParam(), [](fakerba::Terminal &t) {
        fakerba::install_payment(t);
        // The cardholder signs a short stroke when a swiped sale asks.
        fakerba::install_prompts(t);
        fakerba::with_prompts(t, [](fakerba::PromptScript &p) {
            p.strokes = {{{100, 100}, {200, 150}, {300, 120}}};
        });
    })) << rig.s.err();
    rig.pellox->set_rules(server());
    std::unique_ptr<faultlink::Link> link =
        GetParam() == Wire::Tcp
            ? faultlink::Link::tcp(rig.term->port(), faultlink::Framing::Stx, 63)
            : faultlink::Link::pty(rig.term->device_path(), faultlink::Framing::Stx, 63);
    ASSERT_NE(link, nullptr);
    if (!getenv("NOLINK"))
        rig.device = GetParam() == Wire::Tcp ? "IP:127.0.0.1:" + std::to_string(link->port())
                                             : "SER:" + link->host_path();
    auto sale = [&](Framing f, const std::string &user, const char *card) {
        Dealer d(*rig.term, {card});
        return rig.ask(Pairs{{"b_action", "txnrequest"},
                             {"action", "sale"},
                             {"amount", "10.00"},
                             {"b_device", rig.device},
                             {"b_devicetype", "ingenico_rba"},
                             {"b_id", user},
                             {"username", user},
                             {"password", "secret"}},
                       f);
    };
    // The first sale opens and sets the terminal up (forms, settings, EMV
    // files, the restart after them) on a clean wire; the doubling starts
    // after it.
    sim::pos::Reply first = sale(Framing::Stx, "shop:double-first", "visa_swipe");
    ASSERT_EQ(get(first, "b_errorcode"), "SUCCESS") << first.raw;
    // Each rule doubles one frame: every frame the terminal sends, for as
    // long as the test runs.
    for (int n = 1; n <= 1500; n++) {
        faultlink::Rule r;
        r.from = faultlink::Side::Device;
        r.nth = n;
        r.fault = faultlink::Fault::Double;
        r.ms = 2;
        link->add(r);
    }
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        for (const char *card : {"visa_chip", "visa_swipe"}) {
            SCOPED_TRACE(std::string(name(f)) + " " + card);
            std::string user = std::string("shop:double-") + name(f) + "-" + card;
            int completions = rig.term->received_count("33.04");
            sim::pos::Reply r = sale(f, user, card);
            if (get(r, "b_errorcode") != "SUCCESS" && getenv("QV_E2E_VERBOSE"))
                for (const fakerba::TranscriptEntry &e : rig.term->transcript()) {
                    std::string p = e.payload;
                    for (char &ch : p)
                        if ((unsigned char)ch < 0x20)
                            ch = '|';
                    printf("  %s %s\n", e.from_host ? ">" : "<", p.substr(0, 100).c_str());
                }
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
            EXPECT_EQ(rig.seen(user, "sale").size(), 1u);
            if (std::string(card) == "visa_chip") {
                EXPECT_EQ(rig.seen(user, "emvcomplete").size(), 1u);
                EXPECT_EQ(rig.term->received_count("33.04"), completions + 1);
                EXPECT_TRUE(rig.idle());
            }
        }
    }
    // The link did double the terminal's frames.
    EXPECT_GT(link->fired_count(), 20u);
    expect_home_holds_none_of(rig, {kPan, kTrack2});
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaDoubledFramesE2E, ::testing::Values(Wire::Tcp, Wire::Serial),
                         [](const auto &info) { return wire_name(info.param); });

}  // namespace
