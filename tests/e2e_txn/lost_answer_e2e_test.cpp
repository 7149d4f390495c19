// Sales whose authorization answer is lost on the way: the payment server's
// link drops after the sale went out, the answer comes only after the
// service gave up on it, or it comes twice. The server may hold such a sale
// approved, so the service reverses it, once, by the identifier it went
// under, and the POS hears the failure; a refusal that asked for the sale
// (or the PIN) again leads to one more send at most.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "txn_e2e_rig.h"

using namespace txne2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

const char *kTrack =
    "%B4111111111111111^DOE/JOHN^2812101000000000000?;4111111111111111=28121010000000000000?";
// Texts, PIN entry and confirmation.
constexpr uint64_t kCaps = 0x4000 | 0x40 | 0x1000;

json rules(std::vector<json> list = {}) {
    json card = {
        {"auth_merchid", "123456789"}, {"auth_proc", "tsys"}, {"indcode", "r"}, {"emv", ""}};
    json visa = card, debit = card;
    visa["cardtype"] = "VISA";
    debit["cardtype"] = "VISADEBIT";
    return {{"cardparams", {visa, debit}}, {"rules", list}};
}

json sale_rule(const std::string &user, json rest) {
    rest["match"] = {{"action", "sale"}, {"username", user}};
    return rest;
}

struct Lost : Rig {
    bool start(const json &r) {
        caps(kCaps);
        return Rig::start(r);
    }
    // The identifiers the user's requests of this action came under, oldest first.
    std::vector<std::string> ids(const std::string &user, const std::string &action) const {
        std::vector<std::string> out;
        for (auto &q : pellox->requests()) {
            const json &p = q["params"];
            if (p.value("username", "") == user && p.value("action", "") == action)
                out.push_back(q.value("id", ""));
        }
        return out;
    }
};

class LostAnswer : public RigSuite<LostAnswer, Lost> {
  protected:
    static void SetUpTestSuite() { start_rig(rules()); }
    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(rules());
        svc->term.script("payment_start", {swipe_answer(kTrack)});
        svc->term.script(
            "pin", {{{"result", "SUCCESS"},
                     {"kvs", {{"pin", "0123456789ABCDEF"}, {"ksn", "FFFF9876543210E00001"}}}}});
        svc->term.script("confirm", {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", "yes"}}}}});
    }

    // The user's one reversal names the request with this identifier, for
    // the unanswered sale, and nothing was voided.
    static void expect_reversed(const std::string &user, const std::string &sale_id) {
        auto rev = svc->seen(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0].value("orig_reqid", ""), sale_id);
        EXPECT_FALSE(rev[0].contains("ttid")) << rev[0].dump();
        EXPECT_EQ(rev[0].value("reversal_reason", ""), "DELIVERYFAILURE");
        EXPECT_TRUE(svc->seen(user, "void").empty());
    }
};

// A refusal that asks for the sale again (RETRY) or for the PIN again
// (BAD_PIN on a swiped debit card), and then a link that drops under the
// second send: that send may have been taken, so it is reversed, and the
// sale ends there with its error instead of being sent (or the PIN asked)
// again and again.
TEST_F(LostAnswer, ARefusalToRetryThenADroppedLinkSendsOnceMoreReversesItAndEnds) {
    struct Case {
        const char *user, *phard_code;
        bool debit;
        size_t pins;
    } cases[] = {
        {"shop:retry-drop", "RETRY", false, 0},
        {"shop:badpin-drop", "BAD_PIN", true, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(rules(
            {sale_rule(c.user,
                       {{"times", 1},
                        {"reply",
                         {{"code", "DENY"}, {"phard_code", c.phard_code}, {"verbiage", "Again"}}}}),
             sale_rule(c.user, {{"close", true}})}));
        size_t pins = svc->term.calls("pin").size();
        Pairs sale = svc->sale(c.user, c.user);
        if (c.debit)
            sale.push_back({"b_cardclass", "debit"});
        sim::pos::Reply r;
        ASSERT_TRUE(svc->ask(Framing::Stx, sale, &r));
        EXPECT_EQ(get(r, "b_errorcode"), "PELLOX_ERROR") << r.raw;
        EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
        EXPECT_EQ(get(r, "b_flowflags"), "REVERSED") << r.raw;
        auto sales = svc->ids(c.user, "sale");
        ASSERT_EQ(sales.size(), 2u);
        EXPECT_EQ(svc->term.calls("pin").size() - pins, c.pins);
        expect_reversed(c.user, sales[1]);
    }
}

// The link drops right after the sale went out: the outcome is unknown, so
// the sale is reversed by its identifier (a void, which needs the ttid of
// an answer, is never tried), and a chip card is completed as not gone
// online, with no final EMV data to the server. A reversal the
// server refuses leaves the sale failed and not marked reversed.
TEST_F(LostAnswer, ALinkThatDropsAfterTheSaleWentOutHasTheSaleReversedByItsIdentifier) {
    struct Case {
        const char *user;
        bool chip, reversal_refused;
    } cases[] = {
        {"shop:drop-swipe", false, false},
        {"shop:drop-chip", true, false},
        {"shop:drop-refused", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(svc->released());
        std::vector<json> list = {sale_rule(c.user, {{"close", true}})};
        if (c.reversal_refused)
            list.push_back({{"match", {{"action", "reversal"}, {"username", c.user}}},
                            {"reply", {{"code", "DENY"}, {"verbiage", "Not found"}}}});
        svc->pellox->set_rules(rules(list));
        if (c.chip) {
            svc->term.script("payment_start",
                             {{{"kvs", {{"icc", "5F2A020840"}, {"needcontinue", "true"}}}}});
            svc->term.script("payment_continue",
                             {{{"kvs", {{"goonline", "true"}, {"needcomplete", "true"}}}}});
            svc->term.script("payment_complete", {{{"result", "CARDDECLINE"}}});
        } else {
            svc->term.script("payment_start", {swipe_answer(kTrack)});
        }
        size_t completes = svc->term.calls("payment_complete").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->ask(Framing::Xml, svc->sale(c.user, c.user), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "PELLOX_ERROR") << r.raw;
        EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
        auto sales = svc->ids(c.user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        expect_reversed(c.user, sales[0]);
        EXPECT_EQ(get(r, "b_flowflags") == "REVERSED", !c.reversal_refused) << r.raw;
        if (c.chip) {
            auto calls = svc->term.calls("payment_complete");
            ASSERT_EQ(calls.size(), completes + 1);
            // The card hears "could not go online" (the library's default).
            EXPECT_EQ(calls.back().args.value("icc", ""), "8A025A33");
            EXPECT_TRUE(svc->seen(c.user, "emvcomplete").empty());
        }
    }
    svc->term.script("payment_start", {swipe_answer(kTrack)});
}

// A clerk's cancel while the sale waits for its answer, and then the link
// drops: the cancel waits for the request's end, and the sale the server
// may have taken is reversed by its identifier, under the clerk's reason.
// (Should the cancel come only after the drop, the sale has been reversed
// for the drop already; the reversal is sent once either way.)
TEST_F(LostAnswer, ACancelWhileTheSaleWaitsThenALostLinkReversesTheSaleOnce) {
    std::string user = "shop:cancel-drop";
    svc->pellox->set_rules(rules({sale_rule(user, {{"close_after", 5}})}));
    sim::pos::Reply r;
    bool ok = false;
    std::thread sale([&] { ok = svc->send(Framing::Stx, svc->sale(user, user), &r); });
    EXPECT_TRUE(until([&] { return !svc->seen(user, "sale").empty(); }));
    sim::pos::Reply c;
    EXPECT_TRUE(svc->send(
        Framing::Xml,
        {{"b_action", "cancel"}, {"b_id", user}, {"username", user}, {"password", "secret"}}, &c));
    sale.join();
    ASSERT_TRUE(ok);
    bool canceled = get(r, "b_errorcode") == "CANCELED";
    EXPECT_TRUE(canceled || get(r, "b_errorcode") == "PELLOX_ERROR") << r.raw;
    EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
    EXPECT_EQ(get(r, "b_flowflags"), "REVERSED") << r.raw;
    auto sales = svc->ids(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    auto rev = svc->seen(user, "reversal");
    ASSERT_EQ(rev.size(), 1u);
    EXPECT_EQ(rev[0].value("orig_reqid", ""), sales[0]);
    EXPECT_EQ(rev[0].value("reversal_reason", ""), canceled ? "CLERKCANCEL" : "DELIVERYFAILURE");
    EXPECT_TRUE(svc->seen(user, "void").empty());
}

// A server that answers one request twice: the second copy completes
// nothing. The chip sale is approved once, its final EMV data get their
// own answer, and the next sale is answered with its own refusal.
TEST_F(LostAnswer, AnAnswerThatComesTwiceCompletesOneSaleAndNothingElse) {
    std::string user = "shop:twice", next = "shop:twice-next";
    svc->pellox->set_rules(
        rules({sale_rule(user, {{"twice", true},
                                {"reply",
                                 {{"code", "AUTH"},
                                  {"ttid", "5151"},
                                  {"icc", "910A11223344"},
                                  {"rcpt_resp_code", "00"}}}}),
               sale_rule(next, {{"reply", {{"code", "DENY"}, {"verbiage", "Refused"}}}})}));
    svc->term.script("payment_start",
                     {{{"kvs", {{"icc", "5F2A020840"}, {"needcontinue", "true"}}}}});
    svc->term.script("payment_continue",
                     {{{"kvs", {{"goonline", "true"}, {"needcomplete", "true"}}}}});
    svc->term.script("payment_complete", {{{"result", "SUCCESS"}}});
    sim::pos::Reply r;
    ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(user, user), &r, 300));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "ttid"), "5151");
    EXPECT_EQ(r.after, "");
    auto done = svc->seen(user, "emvcomplete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value("ttid", ""), "5151");
    EXPECT_TRUE(svc->seen(user, "reversal").empty());
    ASSERT_TRUE(svc->released());

    svc->term.script("payment_start", {swipe_answer(kTrack)});
    sim::pos::Reply n;
    ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(next, next), &n));
    EXPECT_EQ(get(n, "b_errorcode"), "PELLOX_ERROR") << n.raw;
    EXPECT_EQ(get(n, "verbiage"), "Refused");
    EXPECT_EQ(svc->ids(next, "sale").size(), 1u);
}

// The sale's answer comes only after the service's timer gave up on it
// (here when the reversal arrives; timeout 0: the timer's margin alone).
// The timed-out sale is reversed by its identifier, the POS hears the
// timeout, and the late approval is taken for nothing: not for the sale,
// nor for the reversal sent on the same link, nor for the next sale.
TEST_F(LostAnswer, ASaleThatTimesOutIsReversedAndItsLateApprovalIsTakenForNothing) {
    std::string user = "shop:late", next = "shop:late-next";
    svc->pellox->set_rules(rules(
        {sale_rule(user,
                   {{"wait_for", {{"action", "reversal"}}},
                    {"reply", {{"code", "AUTH"}, {"ttid", "4242"}, {"rcpt_resp_code", "00"}}}}),
         {{"match", {{"action", "reversal"}, {"username", user}}},
          {"delay", 0.5},
          {"reply", {{"code", "AUTH"}, {"verbiage", "REVERSED"}}}}}));
    sim::pos::Reply r;
    std::string err;
    ASSERT_TRUE(svc->send(Framing::Stx, svc->sale(user, user, "10.00", {{"timeout", "0"}}), &r,
                          180000, &err))
        << err;
    EXPECT_EQ(get(r, "b_errorcode"), "PELLOX_ERROR") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Transaction timeout") << r.raw;
    EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
    EXPECT_EQ(get(r, "b_flowflags"), "REVERSED") << r.raw;
    EXPECT_EQ(r.raw.find("4242"), std::string::npos) << r.raw;
    auto sales = svc->ids(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    expect_reversed(user, sales[0]);
    ASSERT_TRUE(svc->released());

    sim::pos::Reply n;
    ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(next, next), &n));
    EXPECT_EQ(get(n, "b_errorcode"), "SUCCESS") << n.raw;
    EXPECT_NE(get(n, "ttid"), "4242");
}

}  // namespace
