// Sales through the shipped quilvar-nogui and libjdevices.so on the fake RBA
// terminal (over TCP and over a pseudo-terminal as a serial port) with the
// fake payment server, in both POS framings: what the POS heard, what the
// server was asked and what the terminal was sent are the evidence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"

using namespace e2e;
using namespace rbae2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// The server approves a sale with receipt keys and sends the account back
// in clear: the POS must get it masked all the same.
json approval(double delay = 0) {
    return {{"match", {{"action", "sale"}}},
            {"delay", delay},
            {"reply",
             {{"code", "AUTH"},
              {"ttid", "9001"},
              {"auth", "C9001"},
              {"rcpt_resp_code", "00"},
              {"rcpt_auth", "C9001"},
              {"account", kPan}}}};
}

// The server's answers. An EMV merchant takes chip cards (contact and
// contactless), so a sale asks the terminal for the chip too.
json server(json rules, bool emv = true) {
    return {{"rules", std::move(rules)},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", emv ? "contact|contactless" : ""}}}}};
}

struct Svc : Rig {
    bool start(Wire w) {
        return Rig::start(w, [](fakerba::Terminal &t) {
            fakerba::install_payment(t);
            // The cardholder signs a short stroke when a swiped sale asks.
            fakerba::install_prompts(t);
            fakerba::with_prompts(t, [](fakerba::PromptScript &p) {
                p.strokes = {{{100, 100}, {200, 150}, {300, 120}}};
            });
            t.with_state([](fakerba::State &s) {
                // A chip card that declines after the host approved it.
                fakerba::CardProfile deny = s.profiles.at("visa_chip");
                deny.extra["script"] = "contact_decline";
                s.profiles["visa_chip_deny"] = deny;
            });
        });
    }
    Pairs sale(const std::string &user, const std::string &b_id) const {
        return {{"b_action", "txnrequest"},
                {"action", "sale"},
                {"amount", "10.00"},
                {"b_device", device},
                {"b_devicetype", "ingenico_rba"},
                {"b_id", b_id},
                {"username", user},
                {"password", "secret"}};
    }
};

class RbaSaleE2E : public ::testing::TestWithParam<Wire> {
  protected:
    static inline Svc *tcp = nullptr, *serial = nullptr;
    static void TearDownTestSuite() {
        // What the tests left in the service's HOME holds no card data.
        end_suite_rigs({&tcp, &serial}, {kPan, kTrack2});
    }
    Svc *svc() {
        Svc *&s = GetParam() == Wire::Tcp ? tcp : serial;
        if (!s) {
            s = new Svc();
            if (!s->start(GetParam()))
                ADD_FAILURE() << "service did not start: " << s->s.err();
        }
        return s;
    }
    void SetUp() override {
        ASSERT_TRUE(svc()->s.pid > 0);
        svc()->pellox->set_rules(server({approval()}));
    }
    // A sale of 10.00 with `card` presented at the card request (a card
    // already in the slot would first be asked to be taken out).
    sim::pos::Reply sale(Framing f, const std::string &user, const std::string &card) {
        Dealer d(*svc()->term, {card});
        return svc()->ask(svc()->sale(user, user), f);
    }
    // An approval as the POS must see it: masked account, ttid, receipt keys.
    static void expect_approved(const sim::pos::Reply &r) {
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH");
        EXPECT_NE(get(r, "ttid"), "<none>");
        EXPECT_EQ(get(r, "rcpt_resp_code"), "00") << r.raw;
        EXPECT_TRUE(has_key(r, "rcpt_auth")) << r.raw;
        EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
        EXPECT_EQ(r.raw.find(kTrack2), std::string::npos) << r.raw;
        EXPECT_EQ(get(r, "account"), "XXXXXXXXXXXX0010") << r.raw;
    }
};

TEST_P(RbaSaleE2E, SwipedSaleIsApprovedAndTheServerGetsTheTracks) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:swipe-") + name(f);
        sim::pos::Reply r = sale(f, user, "visa_swipe");
        expect_approved(r);
        auto sales = svc()->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
        EXPECT_NE(sales[0].value("trackdata", "").find(kTrack2), std::string::npos) << sales[0];
    }
}

TEST_P(RbaSaleE2E, ChipSaleIsApprovedAndCompletedAtTheServer) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:chip-") + name(f);
        int completions = svc()->term->received_count("33.04");
        sim::pos::Reply r = sale(f, user, "visa_chip");
        expect_approved(r);
        auto sales = svc()->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_FALSE(sales[0].value("icc", "").empty()) << sales[0];
        auto done = svc()->seen(user, "emvcomplete");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].value("ttid", ""), get(r, "ttid"));
        EXPECT_FALSE(done[0].value("icc", "").empty()) << done[0];
        EXPECT_TRUE(svc()->seen(user, "reversal").empty());
        EXPECT_EQ(svc()->term->received_count("33.04"), completions + 1);
        EXPECT_TRUE(svc()->idle());
    }
}

TEST_P(RbaSaleE2E, ContactlessSaleIsApproved) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:cless-") + name(f);
        sim::pos::Reply r = sale(f, user, "visa_cless");
        expect_approved(r);
        auto sales = svc()->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_FALSE(sales[0].value("icc", "").empty()) << sales[0];
        EXPECT_TRUE(svc()->seen(user, "reversal").empty());
    }
}

TEST_P(RbaSaleE2E, ChipThatDeclinesAfterTheApprovalIsReversed) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:deny-") + name(f);
        sim::pos::Reply r = sale(f, user, "visa_chip_deny");
        EXPECT_EQ(get(r, "b_errorcode"), "EMV_CARD_DENY") << r.raw;
        EXPECT_EQ(get(r, "code"), "DENY");
        EXPECT_FALSE(has_key(r, "rcpt_auth")) << r.raw;
        auto sales = svc()->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        auto rev = svc()->seen(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0].value("reversal_reason", ""), "CARDDECLINE");
        EXPECT_FALSE(rev[0].value("ttid", "").empty());
        EXPECT_TRUE(svc()->idle());
    }
}

TEST_P(RbaSaleE2E, ChipReadFailureFallsBackToTheSwipe) {
    svc()->pellox->set_rules(server({{{"match", {{"action", "cardtype"}}},
                                      {"reply",
                                       {{"code", "AUTH"},
                                        {"cardtype", "VISA"},
                                        {"emv_capable", "true"},
                                        {"emv_fallback_allowed", "true"}}}},
                                     approval()}));
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:fallback-") + name(f);
        Svc *s = svc();
        sim::pos::Reply r;
        {
            // The failed chip is taken out, the stripe swiped at the next
            // card request.
            Dealer d(*s->term, {"visa_chipfail", "visa_swipe"});
            r = s->ask(s->sale(user, user), f);
        }
        expect_approved(r);
        auto sales = s->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("emv_fallback", ""), "chipmalfunction") << sales[0];
    }
}

// A clerk's cancel at any point of a chip sale the server approves after
// 500 ms: one reply, at most one authorization, a reversal exactly when the
// approval did not reach the POS, the terminal back at rest, and the next
// sale goes through.
TEST_P(RbaSaleE2E, CancelAtAnyPointOfAChipSaleEndsCleanly) {
    svc()->pellox->set_rules(server({approval(0.5)}));
    Svc *s = svc();
    for (int ms : {0, 2, 10, 50, 200, 1000}) {
        SCOPED_TRACE(ms);
        std::string user = "shop:csweep-" + std::to_string(ms);
        sim::pos::Reply r;
        bool ok = false;
        // The previous sale's session may still hold the terminal a moment.
        for (int tries = 0; tries < 100; ++tries) {
            Dealer d(*s->term, {"visa_chip"});
            std::thread sale([&] { ok = s->send(Framing::Stx, s->sale(user, user), &r); });
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            sim::pos::Reply c;
            EXPECT_TRUE(s->send(Framing::Xml,
                                {{"b_action", "cancel"},
                                 {"b_id", user},
                                 {"username", user},
                                 {"password", "secret"}},
                                &c));
            sale.join();
            if (!ok || get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ok) << s->s.err();
        size_t sales = s->seen(user, "sale").size();
        EXPECT_LE(sales, 1u);
        bool approved = get(r, "b_errorcode") == "SUCCESS";
        if (!approved) {
            EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        }
        // Let a late server answer arrive before counting reversals.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        size_t reversals = s->seen(user, "reversal").size();
        EXPECT_EQ(reversals, (!approved && sales == 1) ? 1u : 0u) << r.raw;
        // A card that went in as the cancel came stays in the slot until
        // the cardholder takes it out; the terminal must be at rest then,
        // which the next sale shows.
        if (!s->term->state().card.empty())
            fakerba::remove_card(*s->term);
    }
    sim::pos::Reply next = sale(Framing::Stx, "shop:after-sweep", "visa_chip");
    expect_approved(next);
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaSaleE2E, ::testing::Values(Wire::Tcp, Wire::Serial),
                         [](const auto &info) {
                             return std::string(info.param == Wire::Tcp ? "Tcp" : "Serial");
                         });

}  // namespace
