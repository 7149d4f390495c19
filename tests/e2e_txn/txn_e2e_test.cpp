// Sales end to end: the service's test build (the scripted terminal in its
// device table) against the fake payment server, over TLS in both POS
// framings. What the terminal was asked and what the fake received are the
// evidence of what the service did.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

// The account number as it stands in both halves of kTrack. The leak checks search replies,
// output, files and the fake's record for it, so the two constants must change together: a number
// that is not in the track would make those searches find nothing and pass.
const char *kPan = "4111111111111111";
// Two tracks in one string, the first from % to ?, the second from ; to ?.
// NoCardDataReachesTheServicesFilesOrOutput also searches for the digits after the = of the second
// one, so its needle has to follow a change made here.
const char *kTrack =
    "%B4111111111111111^DOE/JOHN^2812101000000000000?;4111111111111111=28121010000000000000?";
// A terminal that can show texts.
constexpr uint64_t kCaps = 0x4000;

// Rig::start is not virtual. RigSuite<Suite, Running> holds its rig as a Running, so start_rig()
// binds to the start declared here and the terminal has its capabilities before the service runs.
struct Running : Rig {
    // The terminal can show texts from the service's first open on.
    bool start(const json &rules, const std::string &quilvar_section = "") {
        // The terminal is a member of the rig and can be scripted before the service exists. Set
        // after Rig::start, the bits could miss an early open.
        caps(kCaps);
        return Rig::start(rules, quilvar_section);
    }

    // The transaction b_id has ended: the service no longer knows it. A
    // request whose connection went may still be on its way in, so it is
    // given a moment first.
    bool gone(const std::string &user, const std::string &b_id) {
        // UID_NOT_FOUND is the answer both for a transaction that has ended and for one that has
        // not begun. Asked at once, the status request could overtake the sale and report it gone
        // before it started.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Polls for up to about 10 s. released() learns a b_id only when a reply came, so a test
        // whose client gave up has to wait here instead. The status request names no b_device, so
        // post() does not put it on the list of answered transactions.
        return until([&] {
            sim::pos::Reply r;
            return send(Framing::Stx,
                        {{"b_action", "status"},
                         {"b_id", b_id},
                         {"username", user},
                         {"password", "secret"}},
                        &r) &&
                   get(r, "b_errorcode") == "UID_NOT_FOUND";
        });
    }
};

// No rules at all, which leaves the fake to its default answers: a card type for the cardtype
// query and an approval for the sale.
json base_rules() {
    return {{"rules", json::array()}};
}

// One service, fake and terminal serve the whole suite, so call counts and received requests add
// up from test to test. Tests therefore compare counts with a value taken beforehand and give
// their sales user names of their own. SetUp puts back the rules and payment_start; a test that
// scripts another operation, such as close, has to clear that itself.
class Sale : public RigSuite<Sale, Running> {
  protected:
    static void SetUpTestSuite() { start_rig(base_rules()); }
    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        // The previous sale's terminal session ends after its reply.
        ASSERT_TRUE(svc->released());
        // Undoes the refusals and delays of the test before. It comes after released(), so no
        // transaction still under way sees its rules change.
        svc->pellox->set_rules(base_rules());
        svc->term.script("payment_start", {swipe_answer(kTrack)});
    }
};

// A user name per framing lets the counts of one sale and one cardtype query hold for each pass,
// though both passes go to the same fake.
TEST_F(Sale, SwipedCreditSaleIsApprovedWithReceiptKeysAndTheTerminalShowsApproved) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:swipe-") + name(f);
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale(user, std::string("sw-") + name(f)), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "code"), "AUTH");
        EXPECT_NE(get(r, "ttid"), "<none>");
        EXPECT_EQ(get(r, "rcpt_resp_code"), "00");
        EXPECT_EQ(get(r, "rcpt_auth"), get(r, "auth"));
        EXPECT_TRUE(has_key(r, "merch_name") || has_key(r, "merch_id")) << r.raw;
        // Neither the account nor the track comes back in clear.
        EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
        auto sales = svc->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
        EXPECT_EQ(sales[0].value("trackdata", ""), kTrack);
        // The service asks the server for the card's type once after the read, before it sends the
        // sale.
        EXPECT_EQ(svc->seen(user, "cardtype").size(), 1u);
        // The text follows the reply, so showed() polls for it rather than reading the display
        // once.
        EXPECT_TRUE(svc->showed("APPROVED"));
        // The second framing uses the same terminal. A sale sent while this one still holds it
        // would be answered DEVICE_INUSE.
        EXPECT_TRUE(svc->released());
    }
}

// A timeout the payment server could not take is refused before the
// terminal is asked for a card (or anything is sent), in either framing.
TEST_F(Sale, ASaleWithATimeoutThatIsNoNumberIsRefusedBeforeTheTerminalReadsACard) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:badtimeout-") + name(f);
        // The terminal's call list spans the suite, so the test keeps the count from before and
        // expects it unchanged.
        size_t reads = svc->term.calls("payment_start").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(
            f, svc->sale(user, std::string("bt-") + name(f), "10.00", {{"timeout", "abc"}}), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "INVALID_PARAM") << r.raw;
        EXPECT_EQ(get(r, "verbiage"), "Invalid parameter: timeout is not a number");
        EXPECT_EQ(svc->term.calls("payment_start").size(), reads);
        // Not even the cardtype query was sent, which shows that the parameter is checked ahead of
        // all traffic to the payment server.
        EXPECT_TRUE(svc->actions(user).empty());
        EXPECT_TRUE(svc->released());
    }
}

// A POS may keep its connection for sale after sale: each reply comes back
// on it in order, and each sale reaches the server once.
TEST_F(Sale, SalesOneAfterAnotherOnOnePosConnectionAreEachApproved) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:kept-") + name(f);
        // The sale's number on this connection makes its b_id: kept-stx0, kept-stx1 and kept-stx2
        // in the Stx pass.
        auto b_id = [&](int i) { return std::string("kept-") + name(f) + std::to_string(i); };
        std::vector<std::string> codes, ids;
        sim::pos::Options o;
        o.port = svc->port;
        o.insecure = true;
        o.timeout_ms = 20000;
        // Called with each reply; it fills in the next request for the same connection and returns
        // true, or returns false to stop.
        o.more = [&](const sim::pos::Reply &r, std::string *id, sim::pos::Pairs *pairs) {
            codes.push_back(get(r, "b_errorcode"));
            ids.push_back(r.identifier);
            // The number of replies so far is also the index of the next sale. After the first
            // reply it is 1, so kept-stx0 is noted as answered and k-1 goes out with kept-stx1;
            // after the third it is 3, kept-stx2 is noted and the exchange ends.
            int next = int(codes.size());
            // These sales go through sim::pos::send and not through the rig's post(), which would
            // have noted them. Without this call released() would not wait for the transaction to
            // end, and the next sale could find the terminal in use.
            svc->answered(b_id(next - 1));
            if (next == 3)
                return false;
            // The terminal session of the sale before ends after its reply.
            EXPECT_TRUE(svc->released());
            *id = "k-" + std::to_string(next);
            *pairs = svc->sale(user, b_id(next));
            return true;
        };
        sim::pos::Reply last;
        std::string err;
        // Returns after the last reply, so codes and ids are complete when they are compared. The
        // expected k-0, k-1, k-2 shows that the replies carry the requests' identifiers and come
        // in order.
        ASSERT_TRUE(sim::pos::send(o, f, "k-0", svc->sale(user, b_id(0)), &last, &err)) << err;
        EXPECT_EQ(codes, (std::vector<std::string>{"SUCCESS", "SUCCESS", "SUCCESS"}));
        EXPECT_EQ(ids, (std::vector<std::string>{"k-0", "k-1", "k-2"}));
        EXPECT_EQ(get(last, "code"), "AUTH");
        EXPECT_EQ(svc->seen(user, "sale").size(), 3u);
        EXPECT_TRUE(svc->released());
    }
}

TEST_F(Sale, DeclinedSaleAnswersTheServersRefusalAndTheTerminalShowsDeclined) {
    // The rule matches the sale action alone, so the cardtype query before it still gets the
    // default answer and the refusal comes from the authorization itself.
    svc->pellox->set_rules(
        {{"rules",
          {{{"match", {{"action", "sale"}}},
            {"reply", {{"code", "DENY"}, {"verbiage", "Insufficient funds"}}}}}}});
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale("shop:deny", std::string("dn-") + name(f)), &r));
        // A refusal by the server has a service-level error of its own, while code and verbiage
        // pass on what the server said.
        EXPECT_EQ(get(r, "b_errorcode"), "PELLOX_ERROR");
        EXPECT_EQ(get(r, "code"), "DENY");
        EXPECT_EQ(get(r, "verbiage"), "Insufficient funds");
        EXPECT_TRUE(svc->showed("DECLINED"));
        EXPECT_TRUE(svc->released());
    }
}

TEST_F(Sale, ThreeBadReadsEndWithMaxCardEntryAttempts) {
    // A single scripted answer serves all three reads, because the terminal repeats the last one
    // of a script. The count below proves that the service stops after the third.
    svc->term.script("payment_start", {{{"result", "BADREAD"}}});
    size_t before = svc->term.calls("payment_start").size();
    sim::pos::Reply r;
    ASSERT_TRUE(svc->send(Framing::Stx, svc->sale("shop:badread", "br-1"), &r));
    EXPECT_EQ(get(r, "b_errorcode"), "BAD_READ");
    EXPECT_EQ(get(r, "verbiage"), "Max card entry attempts reached");
    EXPECT_EQ(svc->term.calls("payment_start").size() - before, 3u);
    EXPECT_TRUE(svc->seen("shop:badread", "sale").empty());
}

// The chip card: continued, sent online, completed with the server's EMV
// answer; a card that then declines has the approval reversed.
TEST_F(Sale, ChipSaleCompletesWithTheServersIccAndACardDeclineReversesTheApproval) {
    // The server's chip data, to be handed to the terminal at payment_complete. It differs from
    // the card's own data scripted below, so a mix-up of the two directions would show.
    const char *icc = "910A1122334455667788990012";
    svc->pellox->set_rules({{"rules",
                             {{{"match", {{"action", "sale"}}},
                               {"reply",
                                {{"code", "AUTH"},
                                 {"ttid", "7001"},
                                 {"icc", icc},
                                 {"rcpt_resp_code", "00"},
                                 {"rcpt_auth", "C7001"}}}}}}});
    // needcontinue makes the service call payment_continue; goonline in that answer leads to the
    // authorization, and needcomplete to payment_complete once the server has replied.
    svc->term.script("payment_start",
                     {{{"kvs", {{"icc", "5F2A020840"}, {"needcontinue", "true"}}}}});
    svc->term.script("payment_continue",
                     {{{"kvs", {{"goonline", "true"}, {"needcomplete", "true"}}}}});
    // Each framing is paired with one final word of the card, so the two passes cover both endings
    // and not all four combinations.
    for (auto [f, last] :
         {std::pair{Framing::Stx, "SUCCESS"}, std::pair{Framing::Xml, "CARDDECLINE"}}) {
        SCOPED_TRACE(std::string(name(f)) + " " + last);
        std::string user = std::string("shop:chip-") + name(f);
        // This is the card's verdict after the server has already approved. SUCCESS lets the
        // approval stand; CARDDECLINE makes the service take it back.
        svc->term.script("payment_complete", {{{"result", last}}});
        size_t completes = svc->term.calls("payment_complete").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale(user, std::string("ch-") + name(f)), &r));
        auto calls = svc->term.calls("payment_complete");
        ASSERT_EQ(calls.size(), completes + 1);
        EXPECT_EQ(calls.back().args.value("icc", ""), icc);
        EXPECT_EQ(svc->seen(user, "sale").size(), 1u);
        if (std::string(last) == "SUCCESS") {
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
            EXPECT_EQ(get(r, "code"), "AUTH");
            auto done = svc->seen(user, "emvcomplete");
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].value("ttid", ""), "7001");
            // The start is the one scripted step that gives card data, so the completion sent to
            // the server carries that value and not the server's own.
            EXPECT_EQ(done[0].value("icc", ""), "5F2A020840");
            EXPECT_TRUE(svc->seen(user, "reversal").empty());
        } else {
            EXPECT_EQ(get(r, "b_errorcode"), "EMV_CARD_DENY");
            EXPECT_EQ(get(r, "code"), "DENY");
            EXPECT_EQ(get(r, "b_flowflags"), "REVERSED");
            // The approval's receipt fields must not survive the reversal, or the POS would have
            // approval data for a sale that ended as a denial.
            EXPECT_FALSE(has_key(r, "rcpt_resp_code")) << r.raw;
            EXPECT_FALSE(has_key(r, "rcpt_auth")) << r.raw;
            auto rev = svc->seen(user, "reversal");
            ASSERT_EQ(rev.size(), 1u);
            EXPECT_EQ(rev[0].value("ttid", ""), "7001");
            EXPECT_EQ(rev[0].value("reversal_reason", ""), "CARDDECLINE");
        }
        EXPECT_TRUE(svc->released());
    }
}

// A clerk's cancel while the server holds an approval: the approval is
// taken back exactly once with that ttid and the POS hears CANCELED.
TEST_F(Sale, CancelDuringAnApprovedAuthorizationReversesItOnce) {
    // The 2 s delay opens the window in which the server has the sale but the service has no
    // answer yet; the cancel below is timed to fall inside it.
    svc->pellox->set_rules(
        {{"rules",
          {{{"match", {{"action", "sale"}}},
            {"delay", 2},
            {"reply", {{"code", "AUTH"}, {"ttid", "8001"}, {"rcpt_resp_code", "00"}}}}}}});
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:cancel-") + name(f);
        std::string id = std::string("cn-") + name(f);
        sim::pos::Reply r;
        bool ok = false;
        // The sale blocks until its reply, so it runs on a thread of its own while this one
        // cancels. The thread writes r and ok, which may be read only after the join.
        std::thread sale([&] { ok = svc->send(f, svc->sale(user, id), &r); });
        // Waits up to about 2 s for the sale to reach the fake. Starting from that moment and not
        // from the thread's start keeps the cancel inside the delay however long the card read
        // took.
        for (int i = 0; i < 200 && svc->seen(user, "sale").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Half a second into the 2 s delay: the authorization is well under way and its approval
        // still about 1.5 s off.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sim::pos::Reply c;
        ASSERT_TRUE(svc->send(
            Framing::Stx,
            {{"b_action", "cancel"}, {"b_id", id}, {"username", user}, {"password", "secret"}},
            &c));
        sale.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED");
        // A reversed sale is a denial, whatever ended it.
        EXPECT_EQ(get(r, "code"), "DENY");
        EXPECT_EQ(get(r, "b_flowflags"), "REVERSED");
        EXPECT_FALSE(has_key(r, "rcpt_resp_code")) << r.raw;
        auto rev = svc->seen(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0].value("ttid", ""), "8001");
        EXPECT_EQ(rev[0].value("reversal_reason", ""), "CLERKCANCEL");
        // The approval is taken back by a reversal alone; a void as well would undo the same sale
        // twice.
        EXPECT_TRUE(svc->seen(user, "void").empty());
        EXPECT_TRUE(svc->released());
    }
}

// The half second puts the sweeps' short waits before the approval and the 1000 ms one after it on
// a machine of usual speed. The tests judge by what was received, not by the wait, so a slow
// machine does not fail them.
json slow_approval_rules() {
    return {{"rules",
             {{{"match", {{"action", "sale"}}},
               {"delay", 0.5},
               {"reply", {{"code", "AUTH"}, {"ttid", "9001"}, {"rcpt_resp_code", "00"}}}}}}};
}

// A cancel at any point of a sale the server approves after 500 ms: one
// reply, at most one authorization, a reversal exactly when the approval
// did not reach the POS, and the terminal released.
TEST_F(Sale, CancelAtAnyPointEndsWithOneReplyAndReversesOnlyAnUndeliveredApproval) {
    svc->pellox->set_rules(slow_approval_rules());
    for (int ms : {0, 2, 10, 50, 200, 1000}) {
        SCOPED_TRACE(ms);
        std::string user = "shop:csweep-" + std::to_string(ms);
        std::string id = "cs-" + std::to_string(ms);
        sim::pos::Reply r;
        bool ok = false;
        std::thread sale([&] { ok = svc->send(Framing::Stx, svc->sale(user, id), &r); });
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        sim::pos::Reply c;
        // A reply to the cancel is enough, whatever it says: at 0 ms it may arrive ahead of the
        // sale, and at 1000 ms the sale may already be over.
        EXPECT_TRUE(svc->send(
            Framing::Xml,
            {{"b_action", "cancel"}, {"b_id", id}, {"username", user}, {"password", "secret"}},
            &c));
        sale.join();
        ASSERT_TRUE(ok);
        size_t sales = svc->seen(user, "sale").size();
        EXPECT_LE(sales, 1u);
        // Either ending is allowed at any wait, since the race decides. What must hold is that the
        // reversals below agree with the ending the POS was told.
        bool approved = get(r, "b_errorcode") == "SUCCESS";
        if (approved) {
            EXPECT_EQ(get(r, "code"), "AUTH");
        } else {
            EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        }
        // Waits for the transaction to leave the service, so the reversals are counted when no
        // further one can come.
        EXPECT_TRUE(svc->released());
        size_t reversals = svc->seen(user, "reversal").size();
        // Canceled before the authorization gives 0 sales and 0 reversals, canceled after it 1 and
        // 1, and approved 1 and 0.
        EXPECT_EQ(reversals, (!approved && sales == 1) ? 1u : 0u);
        if (reversals) {
            EXPECT_EQ(svc->seen(user, "reversal")[0].value("reversal_reason", ""), "CLERKCANCEL");
        }
    }
}

// The POS connection dropped at any point: an approval that could not be
// delivered is reversed, one that was delivered stands.
TEST_F(Sale, DroppedConnectionReversesOnlyAnUndeliveredApproval) {
    svc->pellox->set_rules(slow_approval_rules());
    for (int ms : {2, 10, 50, 200, 1000}) {
        SCOPED_TRACE(ms);
        std::string user = "shop:dsweep-" + std::to_string(ms);
        sim::pos::Reply r;
        // The client gives up (and closes) after ms.
        std::string id = "ds-" + std::to_string(ms);
        // Here ms is the client's own timeout: the connection goes when it runs out, and delivered
        // tells whether the reply came first.
        bool delivered = svc->send(Framing::Stx, svc->sale(user, id), &r, ms);
        // With no reply the rig has not noted this b_id, so released() alone would check the
        // terminal but not wait for the transaction. gone() has to come before the counts.
        EXPECT_TRUE(svc->gone(user, id));
        EXPECT_TRUE(svc->released());
        size_t sales = svc->seen(user, "sale").size();
        EXPECT_LE(sales, 1u);
        size_t reversals = svc->seen(user, "reversal").size();
        if (delivered) {
            EXPECT_EQ(get(r, "code"), "AUTH");
            EXPECT_EQ(reversals, 0u);
        } else {
            // Covers both undelivered cases: dropped before the authorization gives 0 and 0,
            // dropped after it gives 1 and 1.
            EXPECT_EQ(reversals, sales);
            if (reversals) {
                EXPECT_EQ(svc->seen(user, "reversal")[0].value("reversal_reason", ""),
                          "DELIVERYFAILURE");
            }
        }
    }
}

// Quick chip: the start is answered and holds the terminal; the finish
// with its amount is approved; a bad amount is refused and the start stays.
TEST_F(Sale, TxnstartHoldsTheTerminalAndTxnfinishWithTheAmountIsApproved) {
    svc->term.script("payment_start", {{{"kvs", {{"icc", "5F2A020840"}}}}});
    std::string user = "shop:quick";
    Pairs start;
    // A start carries no amount; it comes with the finish. The rest of the sale's pairs stay as
    // they are, the terminal among them.
    for (auto &kv : svc->sale(user, "qc-1"))
        if (kv.first != "amount")
            start.push_back(kv);
    // Rig::sale puts b_action first, so index 0 is the action. Reordering the pairs there would
    // break this line.
    start[0].second = "txnstart";
    sim::pos::Reply r;
    // The reply to the start makes the rig note qc-1 as answered although it stays live.
    // released() must therefore not be called before the finish, or it would poll for about 10 s
    // and fail.
    ASSERT_TRUE(svc->send(Framing::Stx, start, &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "Transaction started");
    EXPECT_TRUE(svc->seen(user, "sale").empty());
    // Still reserved for the held start.
    sim::pos::Reply other;
    // Another user's sale on the same terminal is turned away at once instead of waiting for the
    // held start.
    ASSERT_TRUE(svc->send(Framing::Stx, svc->sale("shop:other", "qc-2"), &other));
    EXPECT_EQ(get(other, "b_errorcode"), "DEVICE_INUSE");
    Pairs finish = {
        {"b_action", "txnfinish"}, {"b_id", "qc-1"}, {"username", user}, {"password", "secret"}};
    sim::pos::Reply bad;
    // A copy, so that the refused amount is not also in the finish that is to succeed.
    auto bad_finish = finish;
    bad_finish.push_back({"amount", "ten"});
    ASSERT_TRUE(svc->send(Framing::Xml, bad_finish, &bad));
    EXPECT_EQ(get(bad, "b_errorcode"), "INVALID_PARAM");
    finish.push_back({"amount", "12.50"});
    sim::pos::Reply f;
    // The start came in Stx on another connection. The finish finds it by b_id and user, and the
    // refused attempt before it has left it usable.
    ASSERT_TRUE(svc->send(Framing::Xml, finish, &f));
    EXPECT_EQ(get(f, "b_errorcode"), "SUCCESS") << f.raw;
    EXPECT_EQ(get(f, "code"), "AUTH");
    auto sales = svc->seen(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("amount", ""), "12.50");
    EXPECT_TRUE(svc->released());
}

// A finish for a start that was canceled is answered, in either framing,
// and leaves the start to end: the terminal's close is held, so the finish
// comes while the canceled start is still ending its session.
TEST_F(Sale, TxnfinishForACanceledStartIsRefusedWhileTheStartEnds) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        svc->term.script("payment_start", {{{"kvs", {{"icc", "5F2A020840"}}}}});
        // A held close stops the canceled start in the middle of ending its session, which makes
        // an otherwise very short state last long enough for the finish to meet it.
        svc->term.script("close", {{{"hold", true}}});
        std::string user = std::string("shop:qc-cancel-") + name(f);
        std::string b_id = std::string("qcc-") + name(f);
        Pairs start;
        for (auto &kv : svc->sale(user, b_id))
            if (kv.first != "amount")
                start.push_back(kv);
        start[0].second = "txnstart";
        const Pairs who = {{"b_id", b_id}, {"username", user}, {"password", "secret"}};
        // Puts b_action in front of the pairs that identify the start, then adds any extras, so
        // the cancel and the finish name the same transaction.
        auto with = [&](const char *action, Pairs extra = {}) {
            Pairs p = {{"b_action", action}};
            p.insert(p.end(), who.begin(), who.end());
            p.insert(p.end(), extra.begin(), extra.end());
            return p;
        };
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Stx, start, &r));
        ASSERT_EQ(get(r, "verbiage"), "Transaction started") << r.raw;
        // Taken before the cancel, so that waiting for one more close proves that this start's
        // session has reached its end and not an earlier one.
        const size_t closes = svc->term.calls("close").size();
        sim::pos::Reply c;
        ASSERT_TRUE(svc->send(Framing::Stx, with("cancel"), &c));
        EXPECT_EQ(get(c, "b_errorcode"), "SUCCESS") << c.raw;
        ASSERT_TRUE(svc->term.wait_calls("close", closes + 1));
        sim::pos::Reply fin;
        std::string err;
        // The outcome is kept and asserted further down. An assertion here would leave the test
        // with the close still held, and the terminal would stay busy for the tests after it.
        bool answered = svc->send(f, with("txnfinish", {{"amount", "5.00"}}), &fin, 10000, &err);
        // The hold is taken out of the script before the waiting close is answered; the other way
        // round, a close arriving in between would be held as well.
        svc->term.script("close", {});
        svc->term.answer_held({{"result", "SUCCESS"}});
        ASSERT_TRUE(answered) << "the finish was never answered: " << err;
        EXPECT_EQ(get(fin, "b_errorcode"), "CANCELED") << fin.raw;
        EXPECT_EQ(get(fin, "verbiage"), "Transaction is canceling");
        EXPECT_TRUE(svc->seen(user, "sale").empty());
        // The finish was refused, yet the canceled start must still run to its end once the close
        // is let go.
        EXPECT_TRUE(svc->gone(user, b_id));
        EXPECT_TRUE(svc->released());
    }
}

// With the reply delayed to the end of the terminal session, a POS that
// goes while the session ends (its close is held here) never hears of the
// approval: the session still ends, and the approval is reversed.
TEST_F(Sale, DelayedReplyThatCannotBeDeliveredReversesTheApproval) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:delayed-gone-") + name(f);
        // Counted before the sale, so that the wait below is for this session's close.
        const size_t closes = svc->term.calls("close").size();
        svc->term.script("close", {{{"hold", true}}});
        const std::string b_id = std::string("dg-") + name(f);
        sim::pos::Reply r;
        // The POS gives up after 4 s: by then the sale has long been
        // approved and the session waits on the close (on a slow machine it
        // may still be at work, and is canceled instead).
        bool delivered =
            svc->send(f, svc->sale(user, b_id, "10.00", {{"b_flags", "delayresponse"}}), &r, 4000);
        // With delayresponse the reply waits for the end of the session, and the session waits for
        // the held close, so nothing can arrive within the 4 s.
        EXPECT_FALSE(delivered) << r.raw;
        // The service goes on to close the terminal although the POS has left.
        ASSERT_TRUE(svc->term.wait_calls("close", closes + 1));
        // Clears the hold first and then frees the waiting close, so the next pass and the tests
        // after it get ordinary closes.
        svc->term.script("close", {});
        svc->term.answer_held({{"result", "SUCCESS"}});
        // No reply came, so the rig did not note the transaction. The reversal follows the failed
        // delivery, and the counts below are final only when the service no longer knows the b_id.
        EXPECT_TRUE(svc->gone(user, b_id));
        EXPECT_TRUE(svc->released());
        const size_t sales = svc->seen(user, "sale").size();
        EXPECT_EQ(sales, 1u);
        auto reversals = svc->seen(user, "reversal");
        ASSERT_EQ(reversals.size(), sales);
        if (sales) {
            EXPECT_EQ(reversals[0].value("reversal_reason", ""), "DELIVERYFAILURE");
        }
    }
}

// A chip card whose read failed may fall back to its stripe only when the
// server allows it for the card.
TEST_F(Sale, ChipCardSwipedAfterAFailedChipReadIsRefusedWhenFallbackIsDenied) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        std::string user = allowed ? "shop:fb-allowed" : "shop:fb-denied";
        // Both passes say that the card has a chip, which is what makes a swipe of it a fallback.
        // The denied pass leaves the permission out altogether and sends no false, so a missing
        // key has to count as a refusal.
        json reply = {{"code", "AUTH"}, {"cardtype", "VISA"}, {"emv_capable", "true"}};
        if (allowed)
            reply["emv_fallback_allowed"] = "true";
        svc->pellox->set_rules(
            {{"rules", {{{"match", {{"action", "cardtype"}}}, {"reply", reply}}}}});
        // Two answers used in order: the chip read fails, then the same payment offers the stripe.
        svc->term.script("payment_start", {{{"result", "FAILURE_ICC"}}, swipe_answer(kTrack)});
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Stx, svc->sale(user, user), &r));
        auto sales = svc->seen(user, "sale");
        if (allowed) {
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            ASSERT_EQ(sales.size(), 1u);
            // The server is told why a chip card was swiped.
            EXPECT_EQ(sales[0].value("emv_fallback", ""), "chipmalfunction");
        } else {
            EXPECT_EQ(get(r, "b_errorcode"), "FALLBACK_NOTALLOWED") << r.raw;
            EXPECT_TRUE(sales.empty());
        }
        // The chip failure is reported to the server as an offline decline.
        EXPECT_EQ(svc->seen(user, "emvcomplete").size(), 1u);
        EXPECT_TRUE(svc->released());
    }
}

// Quick chip needs a terminal: without one the start is refused before any
// card is asked for.
TEST_F(Sale, TxnstartWithoutATerminalIsRefused) {
    // The request below names no b_device and no b_devicetype. An unchanged count shows that the
    // service did not fall back on a terminal it had used before.
    size_t reads = svc->term.calls("payment_start").size();
    sim::pos::Reply r;
    ASSERT_TRUE(svc->send(Framing::Stx,
                          {{"b_action", "txnstart"},
                           {"action", "sale"},
                           {"b_id", "qn-1"},
                           {"username", "shop:nodev"},
                           {"password", "secret"}},
                          &r));
    EXPECT_EQ(get(r, "b_errorcode"), "MISSING_PARAM") << r.raw;
    EXPECT_EQ(svc->term.calls("payment_start").size(), reads);
}

// After sales approved, declined and canceled, nothing the service wrote
// holds the account number or the track.
TEST_F(Sale, NoCardDataReachesTheServicesFilesOrOutput) {
    for (const char *user : {"shop:log-ok", "shop:log-deny"}) {
        // The first pass runs under the default approval from SetUp; the refusal is put in place
        // just before the second.
        if (std::string(user) == "shop:log-deny")
            svc->pellox->set_rules(
                {{"rules", {{{"match", {{"action", "sale"}}}, {"reply", {{"code", "DENY"}}}}}}});
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Xml, svc->sale(user, user), &r));
        EXPECT_EQ(r.raw.find(kPan), std::string::npos);
        ASSERT_TRUE(svc->released());
    }
    std::string found;
    // grep ends with 1 when it ran and found nothing, so an error of grep itself fails here too.
    // The second needle catches the stripe's data even where the account number has been masked.
    // The home is shared by the suite, so files left by the tests run earlier are searched as
    // well.
    ASSERT_EQ(grep_home(svc->h, {kPan, "=2812101"}, &found), 1) << found;
    EXPECT_EQ(svc->s.out().find(kPan), std::string::npos);
    EXPECT_EQ(svc->s.err().find(kPan), std::string::npos);
    // The fake's record holds the track only where the server must get it.
    for (auto &req : svc->pellox->requests()) {
        // The card's data may go to the server with the type query and the sale. Later requests,
        // such as reversals, refer to the transaction by its ttid and have no need of it.
        std::string action = req["params"].value("action", "");
        if (req.dump().find(kPan) != std::string::npos) {
            EXPECT_TRUE(action == "sale" || action == "cardtype") << req.dump();
        }
    }
}

// Runs apart from Sale because a card request is accepted only by a service started with the
// setting for it. The rules go by user name, so the user picks what the server says of the one
// scripted card.
class CardRequest : public RigSuite<CardRequest, Running> {
  protected:
    static void SetUpTestSuite() {
        json rules = {
            {"rules",
             {{{"match", {{"action", "cardtype"}, {"username", "shop:unknown"}}},
               {"reply", {{"code", "AUTH"}, {"cardtype", "unknown"}}}},
              {{"match", {{"action", "cardtype"}, {"username", "shop:down"}}}, {"close", true}}}}};
        // No rule names shop:visa, so its card gets the fake's default type and counts as a
        // financial card.
        start_rig(rules, "unsupportedcard=cardreq\n");
        // Comes after start_rig(), which creates the rig; before it svc is null. The script stays
        // for the whole suite, as no SetUp replaces it.
        svc->term.script("nonfinancial_swipe", {swipe_answer(kTrack)});
    }
    // A card request names a terminal but has neither action nor amount. With b_device and b_id
    // present, its reply is noted and released() waits for its end.
    Pairs request(const std::string &user) const {
        return {{"b_action", "cardrequest"},
                {"b_device", svc->term.device()},
                {"b_devicetype", "ingenico_rba"},
                {"b_id", "cr-" + user},
                {"username", user},
                {"password", "secret"}};
    }
};

TEST_F(CardRequest, OnlyACardTheServerDoesNotKnowComesBackAndOnlyWithAnAnswer) {
    ASSERT_TRUE(svc->s.pid > 0);
    // A null verbiage means that the text is not checked: for a lost connection the error code is
    // what counts.
    struct Case {
        const char *user, *errorcode, *verbiage;
    } cases[] = {
        {"shop:unknown", "NONFINANCIAL", "non-financial data returned"},
        {"shop:visa", "CARD_NOT_SUPPORTED", "financial card"},
        {"shop:down", "PELLOX_ERROR", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(svc->released());
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Stx, request(c.user), &r));
        EXPECT_EQ(get(r, "b_errorcode"), c.errorcode) << r.raw;
        if (c.verbiage) {
            EXPECT_EQ(get(r, "verbiage"), c.verbiage);
        }
        // The track goes back to the POS in one case only, when the server has said that it does
        // not know the card. A financial card and a server that gave no answer both keep it back.
        EXPECT_EQ(get(r, "trackdata"),
                  std::string(c.errorcode) == "NONFINANCIAL" ? kTrack : "<none>");
    }
}

// Uses a rig of its own and no fixture, since the setting is given in the INI at the start and the
// suite above runs with it on. The empty call list proves that the terminal was not asked to read
// a card.
TEST(CardRequestOff, WithoutTheSettingTheRequestIsRefused) {
    Running svc;
    ASSERT_TRUE(svc.start(base_rules()));
    sim::pos::Reply r;
    ASSERT_TRUE(svc.send(Framing::Stx,
                         {{"b_action", "cardrequest"},
                          {"b_device", svc.term.device()},
                          {"b_devicetype", "ingenico_rba"},
                          {"b_id", "off-1"},
                          {"username", "shop:off"},
                          {"password", "secret"}},
                         &r));
    EXPECT_EQ(get(r, "b_errorcode"), "INVALID_PARAM");
    EXPECT_EQ(get(r, "verbiage"), "request not enabled");
    EXPECT_TRUE(svc.term.calls("nonfinancial_swipe").empty());
}

// Signature capture. The terminal's image is a Group 4 TIFF made here by
// libtiff itself (tiffcp from a plain bilevel TIFF), so that what reaches
// the payment server can be checked by libtiff's own reader.
std::string b64(const std::string &in) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would become
        // negative and its sign bits would spoil the other two.
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
    }
    // One or two bytes are left over. For "M" the value is 0x4D0000: the top six bits give 19, T,
    // the next six give 16, Q, and two = signs fill the group.
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The reverse of b64(). Characters outside the alphabet are passed over, so padding and line
// breaks need no handling of their own.
std::string unb64(const std::string &in) {
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : in) {
        const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds the terminating zero, so a zero byte in the input would count as the
        // 65th digit without this test.
        const char *at = c ? strchr(t, c) : nullptr;
        if (!at)
            continue;
        v = v << 6 | uint32_t(at - t);
        bits += 6;
        // A byte is taken as soon as eight bits are there. For "TQ==", 19 and 16 make 1232 in
        // twelve bits; shifted right by four that is 77, M, and the four bits left over are
        // dropped. Older bits shifted out of v have been used already.
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xFF);
        }
    }
    return out;
}

// Runs cmd in a shell and returns what it printed, errors included, so a caller can search both.
// *status is -1 when no shell could be started and otherwise the raw value of pclose: 0 for
// success, but not the plain exit code on failure.
std::string run_status(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A 64 x 16 uncompressed little-endian bilevel TIFF with a stroke across it.
std::string plain_tiff() {
    // Eight pixels to a byte make 8 bytes a row and 128 bytes in all; with h at 16, one strip
    // holds the whole image.
    const uint32_t w = 64, h = 16, row = w / 8;
    std::string img(row * h, '\0');
    // A slanted bar: rows 4 to 11, each 40 pixels long and starting one pixel further right. The
    // last pixel is x = 50, inside the width of 64. The leftmost pixel is the top bit, so row 4
    // begins in byte 32 with 0x08.
    for (uint32_t y = 4; y < 12; ++y)
        for (uint32_t x = y; x < y + 40; ++x) img[y * row + x / 8] |= char(0x80 >> (x % 8));
    std::string f;
    auto u16 = [&](uint16_t v) { f += char(v & 0xFF), f += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xFFFF)), u16(uint16_t(v >> 16)); };
    // Must equal the number of tag() calls below, because both the directory's count and the place
    // of the image data come from it.
    const uint16_t entries = 9;
    // Header 8, count 2, nine entries of 12 and the closing offset 4 put the pixels at byte 122,
    // right behind the directory.
    const uint32_t data_at = 8 + 2 + entries * 12 + 4;
    f += "II";
    u16(42);
    u32(8);
    u16(entries);
    // Writes one 12-byte directory entry with a count of 1. A 16-bit value (type 3) fills the
    // first half of the 4-byte value field and is padded with zero; a 32-bit one (type 4) fills
    // all of it.
    auto tag = [&](uint16_t t, uint16_t type, uint32_t v) {
        u16(t), u16(type), u32(1);
        if (type == 3)
            u16(uint16_t(v)), u16(0);
        else
            u32(v);
    };
    // The entries stand in ascending order of tag number, as TIFF requires; a new one has to go in
    // its place.
    tag(256, 4, w);        // ImageWidth
    tag(257, 4, h);        // ImageLength
    tag(258, 3, 1);        // BitsPerSample
    tag(259, 3, 1);        // Compression: none
    tag(262, 3, 0);        // Photometric: white is zero
    tag(273, 4, data_at);  // StripOffsets
    tag(277, 3, 1);        // SamplesPerPixel
    tag(278, 4, h);        // RowsPerStrip
    tag(279, 4, row * h);  // StripByteCounts
    // A zero offset to the next directory: the file has one image.
    u32(0);
    return f + img;
}

// The same image as a Group 4 TIFF, made by libtiff; empty when it cannot be.
std::string group4_tiff(const Home &h) {
    std::string in = h.root + "/plain.tif", out = h.root + "/g4.tif";
    write_file(in, plain_tiff(), 0600);
    int status = 0;
    run_status("tiffcp -c g4 " + in + " " + out, &status);
    if (status != 0)
        return "";
    FILE *f = fopen(out.c_str(), "rb");
    if (!f)
        return "";
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    return data;
}

// The image is made once for the suite, after the rig has a home to hold its files. The floor of
// 25.00 separates the tests' amounts: 30.00 asks for a signature, 20.00 does not.
class SignatureSale : public RigSuite<SignatureSale, Running> {
  protected:
    static inline std::string tiff;
    static void SetUpTestSuite() {
        start_rig(base_rules(), "nocvmfloor=25.00\n");
        tiff = group4_tiff(svc->h);
    }
    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        // Both tools are needed, tiffcp to make the image and tiffinfo to check it. The test for
        // the image stands in for a check of tiffcp.
        if (access("/usr/bin/tiffinfo", X_OK) != 0 || tiff.empty())
            GTEST_SKIP() << "libtiff's tools are not installed";
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(base_rules());
        // A new info script replaces the old one whole, so the serial number and the text bit are
        // given again beside the bit for signatures. It applies from the terminal's next open.
        svc->term.script("info",
                         {{{"kvs", {{"serialnum", "SCRIPTED0001"}}}, {"caps", kCaps | 0x10}}});
        svc->term.script("payment_start", {swipe_answer(kTrack)});
        // Set before each test, because the cancel test leaves a script that refuses the
        // signature.
        svc->term.script("signature", {{{"result", "SUCCESS"}, {"kvs", {{"image", b64(tiff)}}}}});
    }
};

TEST_F(SignatureSale, CreditSaleAboveTheFloorStoresAGroup4SignatureAtTheServer) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        ASSERT_TRUE(svc->released());
        std::string user = std::string("shop:sig-") + name(f);
        size_t asked = svc->term.calls("signature").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale(user, std::string("sig-") + name(f), "30.00"), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_NE(get(r, "b_flowflags").find("SIGCAPTURED"), std::string::npos) << r.raw;
        EXPECT_FALSE(has_key(r, "b_need_signature")) << r.raw;
        EXPECT_EQ(svc->term.calls("signature").size(), asked + 1);
        std::vector<json> images;
        // Admin requests differ by their admin value; those that store an image are picked out
        // here.
        for (auto &q : svc->seen(user, "admin"))
            if (q.value("admin", "") == "imageadd")
                images.push_back(q);
        ASSERT_EQ(images.size(), 1u);
        auto sales = svc->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(images[0].value("ttid", "x"), get(r, "ttid"));
        std::string file = svc->h.root + "/got-" + name(f) + ".tif";
        write_file(file, unb64(images[0].value("image", "")), 0600);
        int status = 0;
        // With -D tiffinfo reads the image data too and not just the directory, so damaged
        // compression shows up.
        std::string info = run_status("tiffinfo -D " + file, &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
        // Matches both "Error" and "error". Messages on stderr are seen here because run_status()
        // joins the two streams.
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        EXPECT_TRUE(svc->seen(user, "reversal").empty());
    }
}

TEST_F(SignatureSale, BelowTheFloorNoSignatureIsAsked) {
    std::string user = "shop:sig-floor";
    size_t asked = svc->term.calls("signature").size();
    sim::pos::Reply r;
    ASSERT_TRUE(svc->send(Framing::Stx, svc->sale(user, "sig-floor", "20.00"), &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "b_flowflags").find("SIGCAPTURED"), std::string::npos) << r.raw;
    EXPECT_EQ(svc->term.calls("signature").size(), asked);
    EXPECT_TRUE(svc->seen(user, "admin").empty() ||
                svc->seen(user, "admin").back().value("admin", "") != "imageadd");
}

TEST_F(SignatureSale, ACanceledSignatureReversesTheApprovalAsCustomerCancel) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        ASSERT_TRUE(svc->released());
        // Replaces the signature from SetUp. The cancel comes from the terminal here, so the
        // reason below is CUSTOMERCANCEL; a clerk's cancel request gives CLERKCANCEL.
        svc->term.script("signature", {{{"result", "CANCEL"}}});
        std::string user = std::string("shop:sigcancel-") + name(f);
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale(user, std::string("sigc-") + name(f), "30.00"), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        // The signature is asked for after the authorization, so the cancel finds an approval that
        // has to be taken back.
        ASSERT_EQ(svc->seen(user, "sale").size(), 1u);
        auto rev = svc->seen(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0].value("reversal_reason", ""), "CUSTOMERCANCEL");
        for (auto &q : svc->seen(user, "admin")) EXPECT_NE(q.value("admin", ""), "imageadd");
    }
}

// Swiped debit: the PIN the terminal gives goes with the authorization; a
// refused PIN may be entered again once the cardholder confirms.
json debit_rules(std::vector<json> rules = {}) {
    return {{"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", ""}},
              {{"cardtype", "VISADEBIT"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", ""}}}},
            {"rules", rules}};
}

// Applies to one sale of this user. The resent authorization no longer matches and gets the
// default approval.
json bad_pin_once(const std::string &user) {
    return {{"match", {{"action", "sale"}, {"username", user}}},
            {"times", 1},
            {"reply", {{"code", "DENY"}, {"phard_code", "BAD_PIN"}, {"verbiage", "Bad PIN"}}}};
}

// What the scripted terminal returns for a PIN. The tests treat both as opaque and check that they
// arrive unchanged.
const char *kPinBlock = "0123456789ABCDEF", *kKsn = "FFFF9876543210E00001";

class DebitSale : public RigSuite<DebitSale, Running> {
  protected:
    static void SetUpTestSuite() { start_rig(debit_rules()); }
    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(debit_rules());
        // Texts, PIN and confirmation.
        svc->term.script(
            "info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}}, {"caps", kCaps | 0x40 | 0x1000}}});
        svc->term.script("payment_start", {swipe_answer(kTrack)});
        svc->term.script("pin",
                         {{{"result", "SUCCESS"}, {"kvs", {{"pin", kPinBlock}, {"ksn", kKsn}}}}});
    }
    // The request itself names the debit class, so the cardholder need not choose it on the
    // terminal.
    static Pairs debit(const std::string &user, const std::string &b_id) {
        Pairs p = svc->sale(user, b_id);
        p.push_back({"b_cardclass", "debit"});
        return p;
    }
};

TEST_F(DebitSale, ThePinAndKsnFromTheTerminalReachTheAuthorization) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        ASSERT_TRUE(svc->released());
        std::string user = std::string("shop:debit-") + name(f);
        size_t pins = svc->term.calls("pin").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, debit(user, std::string("db-") + name(f)), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(svc->term.calls("pin").size(), pins + 1);
        auto sales = svc->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("pin", ""), kPinBlock);
        EXPECT_EQ(sales[0].value("ksn", ""), kKsn);
        EXPECT_EQ(r.raw.find(kPinBlock), std::string::npos) << r.raw;
    }
}

// The same refusal in both cases: "yes" leads to a second PIN and a second sale, "no" ends with
// the server's denial. Nothing was approved in the first round, so neither case has a reversal.
TEST_F(DebitSale, ABadPinIsEnteredAgainOnlyWhenTheCardholderConfirms) {
    struct Case {
        const char *user, *confirmed;
        size_t pins, sales;
    } cases[] = {
        {"shop:badpin-yes", "yes", 2, 2},
        {"shop:badpin-no", "no", 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(debit_rules({bad_pin_once(c.user)}));
        svc->term.script("confirm",
                         {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", c.confirmed}}}}});
        size_t pins = svc->term.calls("pin").size();
        size_t confirms = svc->term.calls("confirm").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Stx, debit(c.user, c.user), &r));
        EXPECT_EQ(svc->term.calls("confirm").size(), confirms + 1);
        EXPECT_EQ(svc->term.calls("pin").size(), pins + c.pins);
        EXPECT_EQ(svc->seen(c.user, "sale").size(), c.sales);
        EXPECT_TRUE(svc->seen(c.user, "reversal").empty());
        if (c.sales == 2) {
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        } else {
            EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            EXPECT_EQ(get(r, "code"), "DENY") << r.raw;
        }
    }
}

// Tip and cashback chosen on the terminal.
class PromptSale : public RigSuite<PromptSale, Running> {
  protected:
    static void SetUpTestSuite() {
        start_rig(debit_rules(), "tippercent=15|18|20\ncashbackamount=20|40|60\n");
    }
    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(debit_rules());
        // Texts, PIN, confirmation and amount choices.
        svc->term.script("info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}},
                                   {"caps", kCaps | 0x40 | 0x1000 | 0x400}}});
        svc->term.script("payment_start", {swipe_answer(kTrack)});
        svc->term.script("pin",
                         {{{"result", "SUCCESS"}, {"kvs", {{"pin", kPinBlock}, {"ksn", kKsn}}}}});
    }
};

TEST_F(PromptSale, AFifteenPercentTipIsAddedToTheAmountAndSentAsExamount) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        ASSERT_TRUE(svc->released());
        svc->term.script("select_amount", {{{"result", "SUCCESS"}, {"kvs", {{"percent", "15"}}}}});
        std::string user = std::string("shop:tip-") + name(f);
        size_t asked = svc->term.calls("select_amount").size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(f, svc->sale(user, std::string("tip-") + name(f)), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(svc->term.calls("select_amount").size(), asked + 1);
        auto sales = svc->seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        // 15 percent of 10.00 is 1.50. The amount already includes it, and examount tells the
        // server how much of the 11.50 is tip.
        EXPECT_EQ(sales[0].value("amount", ""), "11.50");
        EXPECT_EQ(sales[0].value("examount", ""), "1.50");
    }
}

TEST_F(PromptSale, CashbackOverTheMaximumIsShownAndAskedAgain) {
    // Amounts from the terminal are in cents: 10001 is 100.01, over the maximum, and 2000 is
    // 20.00. They are given out in order, one for each prompt.
    svc->term.script("select_amount", {{{"result", "SUCCESS"}, {"kvs", {{"amount", "10001"}}}},
                                       {{"result", "SUCCESS"}, {"kvs", {{"amount", "2000"}}}}});
    std::string user = "shop:cashback";
    size_t asked = svc->term.calls("select_amount").size();
    Pairs p = svc->sale(user, "cb-1");
    p.push_back({"b_cardclass", "debit"});
    p.push_back({"examount", "0.00"});  // no tip asked
    sim::pos::Reply r;
    ASSERT_TRUE(svc->send(Framing::Stx, p, &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(svc->term.calls("select_amount").size(), asked + 2);
    // The whole list is searched, since later texts have replaced the warning by the time the
    // reply is here.
    auto shown = svc->displayed();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "CASHBACK MAX EXCEEDED"), shown.end());
    auto sales = svc->seen(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("cashbackamount", ""), "20.00");
    EXPECT_NE(sales[0].value("cashbackamount", ""), "100.01");
}

// A wrong PIN asks for the cashback again: declining it then (or choosing
// no amount) takes the cash off the resent authorization.
TEST_F(PromptSale, CashbackDeclinedAfterAWrongPinIsNotCharged) {
    // The two ways to take no cash at the second prompt. json::object() is spelled out because
    // empty braces would make a null and not an empty set of values.
    struct Case {
        const char *user;
        json second;
    } cases[] = {
        {"shop:cb-pin-cancel", {{"result", "CANCEL"}}},
        {"shop:cb-pin-none", {{"result", "SUCCESS"}, {"kvs", json::object()}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(svc->released());
        // The first authorization is refused for its PIN and the next one is approved, which
        // brings the cashback prompt up twice in one sale.
        svc->pellox->set_rules(debit_rules({bad_pin_once(c.user)}));
        svc->term.script("select_amount",
                         {{{"result", "SUCCESS"}, {"kvs", {{"amount", "2000"}}}}, c.second});
        svc->term.script("confirm", {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", "yes"}}}}});
        Pairs p = svc->sale(c.user, c.user);
        p.push_back({"b_cardclass", "debit"});
        p.push_back({"examount", "0.00"});  // no tip asked
        sim::pos::Reply r;
        ASSERT_TRUE(svc->send(Framing::Stx, p, &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        auto sales = svc->seen(c.user, "sale");
        ASSERT_EQ(sales.size(), 2u);
        // 10.00 plus 20.00 cash at first, then 10.00 alone. The cash has to leave the total as
        // well as its own field, or the cardholder would pay for money not handed out.
        EXPECT_EQ(sales[0].value("amount", ""), "30.00");
        EXPECT_EQ(sales[1].value("amount", ""), "10.00");
        EXPECT_EQ(sales[1].value("cashbackamount", "<none>"), "<none>");
    }
}

// A refusal a new read may cure: the card read again is a credit card,
// which gets no cashback, so none of the debit card's is charged to it.
TEST_F(PromptSale, ACardReadAgainCarriesNoCashbackOfThePreviousCard) {
    const std::string user = "shop:cb-reread";
    svc->pellox->set_rules(debit_rules(
        {{{"match", {{"action", "sale"}, {"username", user}}},
          {"times", 1},
          {"reply",
           {{"code", "DENY"}, {"phard_code", "INSUFFICIENT_FUNDS"}, {"verbiage", "NSF"}}}}}));
    // 0x200 is added to the usual bits so that the terminal can offer the choice of card class
    // scripted below.
    svc->term.script("info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}},
                               {"caps", kCaps | 0x40 | 0x1000 | 0x400 | 0x200}}});
    // The cardholder picks debit for the first card, credit for the second.
    svc->term.script("cardclass", {{{"result", "SUCCESS"}, {"kvs", {{"cardclass", "2"}}}},
                                   {{"result", "SUCCESS"}, {"kvs", {{"cardclass", "1"}}}}});
    svc->term.script("select_amount", {{{"result", "SUCCESS"}, {"kvs", {{"amount", "2000"}}}}});
    // Agrees to the second try that follows the refusal.
    svc->term.script("confirm", {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", "yes"}}}}});
    size_t asked = svc->term.calls("select_amount").size();
    Pairs p = svc->sale(user, "cb-reread");
    p.push_back({"examount", "0.00"});  // no tip asked
    sim::pos::Reply r;
    ASSERT_TRUE(svc->send(Framing::Stx, p, &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    // One cashback prompt for two reads: the debit card had it, and the credit card went on
    // without it.
    EXPECT_EQ(svc->term.calls("select_amount").size(), asked + 1);
    auto sales = svc->seen(user, "sale");
    ASSERT_EQ(sales.size(), 2u);
    // The refused debit sale carried the cash. The resent one is back at the bare 10.00, so
    // nothing chosen for the first card is left in it.
    EXPECT_EQ(sales[0].value("cashbackamount", ""), "20.00");
    EXPECT_EQ(sales[1].value("amount", ""), "10.00");
    EXPECT_EQ(sales[1].value("cashbackamount", "<none>"), "<none>");
}

}  // namespace
