// Cardholder prompts end to end: the service's test build (the scripted
// terminal in its device table) against the fake payment server over TLS.
// The security code and the ZIP code reach the authorization; passthroughmac
// sends again once when the server asks for it; and a clerk's cancel while
// the terminal holds the tip, PIN or signature prompt is answered once, takes
// back only an approval that exists, and leaves the terminal free.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "txn_e2e_rig.h"

using namespace e2e;
using namespace txne2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

const char *kTrack =
    "%B4111111111111111^DOE/JOHN^2812101000000000000?;4111111111111111=28121010000000000000?";
const char *kPinBlock = "0123456789ABCDEF", *kKsn = "FFFF9876543210E00001";
// The terminal bits used here.
constexpr uint64_t kDisplay = 0x4000, kMac = 0x4, kSignature = 0x10, kPin = 0x40,
                   kAmountSelect = 0x400, kFreeForm = 0x2000;

// A retail merchant taking credit, debit, gift and Interac (so it MACs);
// more rules go in front of the card type the fake answers by default.
json merchant_rules(std::vector<json> rules = {}) {
    json row = {
        {"auth_merchid", "123456789"}, {"auth_proc", "tsys"}, {"indcode", "r"}, {"emv", ""}};
    json rows = json::array();
    for (const char *type : {"VISA", "VISADEBIT", "GIFT", "INTERAC"}) {
        json r = row;
        r["cardtype"] = type;
        rows.push_back(r);
    }
    return {{"cardparams", rows}, {"rules", rules}};
}

// A clerk's cancel of the sale b_id.
bool cancel(Rig *rig, const std::string &user, const std::string &b_id) {
    sim::pos::Reply c;
    return rig->ask(
        Framing::Xml,
        {{"b_action", "cancel"}, {"b_id", b_id}, {"username", user}, {"password", "secret"}}, &c);
}

class PromptsE2E : public ::testing::Test {
  protected:
    static inline Rig *rig = nullptr;
    static void SetUpTestSuite() {
        rig = new Rig();
        if (!rig->start(merchant_rules(), "tippercent=15|18|20\nnocvmfloor=25.00\n"))
            fprintf(stderr, "service did not start: %s\n", rig->s.err().c_str());
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(rig->s.pid > 0);
        ASSERT_TRUE(rig->released());
        rig->pellox->set_rules(merchant_rules());
        rig->caps(kDisplay);
        rig->term.script("payment_start", {swipe_answer(kTrack)});
    }
};

json card_type(const char *type) {
    return {{"match", {{"action", "cardtype"}}}, {"reply", {{"code", "AUTH"}, {"cardtype", type}}}};
}

TEST_F(PromptsE2E, AGiftCardsSecurityCodeIsAskedWithGiftpinAndReachesTheAuthorization) {
    rig->pellox->set_rules(merchant_rules({card_type("GIFT")}));
    rig->caps(kDisplay | kPin);
    rig->term.script("pin", {{{"result", "SUCCESS"}, {"kvs", {{"pin", "4321"}}}}});
    for (bool giftpin : {true, false}) {
        SCOPED_TRACE(giftpin ? "giftpin" : "no giftpin");
        ASSERT_TRUE(rig->released());
        std::string user = giftpin ? "shop:gift-pin" : "shop:gift-nopin";
        size_t asked = rig->term.calls("pin").size();
        sim::pos::Reply r;
        ASSERT_TRUE(rig->ask(
            Framing::Stx,
            rig->sale(user, user, "10.00", giftpin ? Pairs{{"b_flags", "giftpin"}} : Pairs{}), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        auto pins = rig->term.calls("pin");
        ASSERT_EQ(pins.size(), asked + (giftpin ? 1 : 0));
        if (giftpin) {
            EXPECT_EQ(pins.back().args.value("type", 0), 3);
        }
        auto sales = rig->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("pin", "<none>"), giftpin ? "4321" : "<none>");
        EXPECT_EQ(r.raw.find("4321"), std::string::npos) << r.raw;
    }
}

TEST_F(PromptsE2E, TheZipCodeIsAskedOfASwipedCreditCardWithAvsAndSentWithIt) {
    rig->caps(kDisplay | kFreeForm);
    rig->term.script("input", {{{"result", "SUCCESS"}, {"kvs", {{"input", "12345"}}}}});
    struct Case {
        const char *user, *flags;
        bool asked;
    } cases[] = {
        {"shop:zip-avs", "avs", true},
        {"shop:zip-none", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(rig->released());
        size_t asked = rig->term.calls("input").size();
        sim::pos::Reply r;
        ASSERT_TRUE(rig->ask(
            Framing::Xml,
            rig->sale(c.user, c.user, "10.00", c.flags ? Pairs{{"b_flags", c.flags}} : Pairs{}),
            &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(rig->term.calls("input").size(), asked + (c.asked ? 1 : 0));
        auto sales = rig->seen(c.user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("zip", "<none>"), c.asked ? "12345" : "<none>");
    }
}

TEST_F(PromptsE2E, AZipCodeNotGivenEndsTheSaleBeforeTheAuthorization) {
    rig->caps(kDisplay | kFreeForm);
    struct Case {
        const char *user;
        json answer;
        const char *errorcode, *verbiage;
    } cases[] = {
        {"shop:zip-cancel", {{"result", "CANCEL"}}, "CANCELED", "Canceled"},
        {"shop:zip-timeout", {{"result", "TIMEOUT"}}, "FAILURE", "Failed to get zip code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(rig->released());
        rig->term.script("input", {c.answer});
        sim::pos::Reply r;
        ASSERT_TRUE(
            rig->ask(Framing::Stx, rig->sale(c.user, c.user, "10.00", {{"b_flags", "avs"}}), &r));
        EXPECT_EQ(get(r, "b_errorcode"), c.errorcode) << r.raw;
        EXPECT_EQ(get(r, "verbiage"), c.verbiage) << r.raw;
        EXPECT_TRUE(rig->seen(c.user, "sale").empty());
    }
}

// passthroughmac: a "RETRY" from the server makes a new MAC and sends the
// request again, once; a second "RETRY" is the answer.
TEST_F(PromptsE2E, PassthroughmacIsSentOnceMoreOnRetryAndASecondRetryIsARefusal) {
    rig->caps(kDisplay | kMac);
    rig->term.script("macgen", {{{"result", "SUCCESS"}, {"kvs", {{"mac", "C0FFEE12"}}}}});
    rig->term.script("load_ms_keys", {{{"result", "SUCCESS"}}});
    struct Case {
        const char *user;
        int retries;
        size_t sends;
        bool approved;
    } cases[] = {
        {"shop:ptm-once", 0, 1, true},
        {"shop:ptm-retry", 1, 2, true},
        {"shop:ptm-twice", 2, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(rig->released());
        std::vector<json> rules;
        if (c.retries)
            rules.push_back(
                {{"match", {{"action", "sale"}, {"username", c.user}}},
                 {"times", c.retries},
                 {"reply", {{"code", "DENY"}, {"phard_code", "RETRY"}, {"verbiage", "Retry"}}}});
        rig->pellox->set_rules(merchant_rules(rules));
        size_t macs = rig->term.calls("macgen").size();
        Pairs p = rig->sale(c.user, c.user, "10.00");
        p[0].second = "passthroughmac";
        sim::pos::Reply r;
        ASSERT_TRUE(rig->ask(Framing::Stx, p, &r));
        auto sales = rig->seen(c.user, "sale");
        ASSERT_EQ(sales.size(), c.sends) << r.raw;
        for (auto &s : sales) EXPECT_EQ(s.value("mac", ""), "C0FFEE12");
        EXPECT_EQ(rig->seen(c.user, "interacmac").size(), c.sends);
        EXPECT_EQ(rig->term.calls("macgen").size(), macs + c.sends);
        if (c.approved) {
            EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        } else {
            EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
            EXPECT_EQ(get(r, "verbiage"), "Retry") << r.raw;
        }
    }
}

// A prompt the terminal holds until it is canceled, and how its sale goes.
struct HeldPrompt {
    const char *name, *op;
    uint64_t caps;
    const char *amount;
    Pairs extra;
    bool approved_before;  // the prompt comes after the approval
    json answer;           // how the prompt is answered in the sale after
};

// A clerk's cancel at 0, 50, 200 and 1000 ms after the terminal began the
// prompt: one answer each, CANCELED, with the approval reversed exactly when
// there was one; the terminal is released each time, each case's sale opens
// it anew, and after the sweep a sale with the prompt answered is approved.
void cancel_sweep(Rig *rig, const HeldPrompt &pr) {
    rig->pellox->set_rules(merchant_rules(
        {{{"match", {{"action", "sale"}}},
          {"reply", {{"code", "AUTH"}, {"ttid", "9101"}, {"rcpt_resp_code", "00"}}}}}));
    rig->caps(pr.caps);
    for (int ms : {0, 50, 200, 1000}) {
        std::string tag = std::string(pr.name) + "-" + std::to_string(ms);
        SCOPED_TRACE(tag);
        ASSERT_TRUE(rig->released());
        rig->term.script(pr.op, {{{"hold", true}}});
        std::string user = "shop:sweep-" + tag;
        size_t began = rig->term.calls(pr.op).size();
        sim::pos::Reply r;
        bool ok = false;
        std::thread sale([&] {
            ok = rig->ask(Framing::Stx, rig->sale(user, tag, pr.amount, pr.extra), &r, 300);
        });
        EXPECT_TRUE(rig->term.wait_calls(pr.op, began + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        EXPECT_TRUE(cancel(rig, user, tag));
        sale.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_EQ(r.after, "") << "a second answer to one request";
        ASSERT_EQ(rig->seen(user, "sale").size(), pr.approved_before ? 1u : 0u);
        auto rev = rig->seen(user, "reversal");
        ASSERT_EQ(rev.size(), pr.approved_before ? 1u : 0u);
        if (!rev.empty()) {
            EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
            EXPECT_EQ(get(r, "b_flowflags"), "REVERSED") << r.raw;
            EXPECT_EQ(rev[0].value("ttid", ""), "9101");
            // The signature's own cancel answer names the cardholder before
            // the clerk's cancel would; either way a reason goes with it.
            EXPECT_NE(rev[0].value("reversal_reason", ""), "");
        }
        EXPECT_TRUE(rig->released());
    }
    rig->term.script(pr.op, {pr.answer});
    std::string next = std::string("shop:after-") + pr.name;
    sim::pos::Reply again;
    ASSERT_TRUE(rig->ask(Framing::Xml, rig->sale(next, next, pr.amount, pr.extra), &again));
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(rig->seen(next, "sale").size(), 1u);
}

TEST_F(PromptsE2E, ACancelDuringTheTipPromptIsAnsweredOnceWithNothingSent) {
    cancel_sweep(rig, {"tip",
                       "select_amount",
                       kDisplay | kAmountSelect,
                       "10.00",
                       {},
                       false,
                       {{"result", "SUCCESS"}, {"kvs", {{"percent", "15"}}}}});
}

TEST_F(PromptsE2E, ACancelDuringThePinPromptIsAnsweredOnceWithNothingSent) {
    cancel_sweep(rig, {"pin",
                       "pin",
                       kDisplay | kPin,
                       "10.00",
                       {{"b_cardclass", "debit"}},
                       false,
                       {{"result", "SUCCESS"}, {"kvs", {{"pin", kPinBlock}, {"ksn", kKsn}}}}});
}

TEST_F(PromptsE2E, ACancelDuringTheSignatureIsAnsweredOnceAndReversesTheApproval) {
    cancel_sweep(rig, {"signature",
                       "signature",
                       kDisplay | kSignature,
                       "30.00",
                       {},
                       true,
                       {{"result", "SUCCESS"}, {"kvs", {{"image", "SUdJ"}}}}});
}

}  // namespace
