// Interac sales end to end: the service's test build with a scripted
// terminal that can make and check MACs and take working keys, against the
// fake payment server, over TLS in both POS framings. The order of the
// terminal's calls shows when the keys were loaded; the fake's record shows
// what was asked and what was reversed.
#include <gtest/gtest.h>

#include <algorithm>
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

const char *kPan = "4506445006931933";
const char *kTrack =
    "%B4506445006931933^CARDHOLDER/INTERAC^2812101000000000000?;4506445006931933="
    "28121010000000000000?";
// The working keys the fake answers an approval with, and the ones the
// terminal load gives (the fake's fixture): none may leave the service.
const char *kTpk = "7E57AB1E5EC12E7A0011223344556677", *kTak = "AC1DF00D5EC12E7B8899AABBCCDDEEFF";
const char *kLoadTpk = "8D4C1A2B3C4D5E6F708192A3B4C5D6E7",
           *kLoadTak = "1F2E3D4C5B6A79880716253443526170";
const char *kServerMac = "5A5A5A5A", *kTerminalMac = "C0FFEE12";
const char *kPinBlock = "0123456789ABCDEF", *kKsn = "FFFF9876543210E00001";
// Texts, MAC, PIN and confirmation.
constexpr uint64_t kCaps = 0x4000 | 0x4 | 0x40 | 0x1000;

// A merchant that takes Interac (and so MACs), and a card the payment
// server calls INTERAC and wants MACed. More rules go in front.
json interac_rules(std::vector<json> rules = {}, json mac_keys = {{"tpk", kTpk}, {"tak", kTak}}) {
    rules.push_back(
        {{"match", {{"action", "cardtype"}}},
         {"reply", {{"code", "AUTH"}, {"cardtype", "INTERAC"}, {"mac_required", "true"}}}});
    mac_keys["mac"] = kServerMac;
    return {
        {"cardparams",
         {{{"cardtype", "VISA"}, {"auth_merchid", "123456789"}, {"indcode", "r"}, {"emv", ""}},
          {{"cardtype", "INTERAC"}, {"auth_merchid", "123456789"}, {"indcode", "r"}, {"emv", ""}}}},
        {"mac_keys", mac_keys},
        {"rules", rules}};
}

class Interac : public RigSuite<Interac> {
  protected:
    static void SetUpTestSuite() { start_rig(interac_rules()); }

    void SetUp() override {
        ASSERT_TRUE(svc->s.pid > 0);
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(interac_rules());
        svc->term.script("info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}}, {"caps", kCaps}}});
        svc->term.script("payment_start", {swipe_answer(kTrack)});
        svc->term.script("pin",
                         {{{"result", "SUCCESS"}, {"kvs", {{"pin", kPinBlock}, {"ksn", kKsn}}}}});
        svc->term.script("macgen", {{{"result", "SUCCESS"}, {"kvs", {{"mac", kTerminalMac}}}}});
        svc->term.script("macverify", {{{"result", "SUCCESS"}}});
        svc->term.script("load_ms_keys", {{{"result", "SUCCESS"}}});
    }

    static void chip_card() {
        svc->term.script("payment_start",
                         {{{"kvs", {{"icc", "5F2A020124"}, {"needcontinue", "true"}}}}});
        svc->term.script("payment_continue",
                         {{{"kvs", {{"goonline", "true"}, {"needcomplete", "true"}}}}});
        svc->term.script("payment_complete", {{{"result", "SUCCESS"}}});
    }

    // The terminal's operations from call number `from` on, once the MAC was
    // made: what the transaction did with keys and MACs after the terminal
    // load (which loads keys of its own first).
    static std::vector<std::string> ops_after_macgen(size_t from) {
        std::vector<std::string> out;
        auto calls = svc->term.calls();
        bool after = false;
        for (size_t i = from; i < calls.size(); ++i) {
            after = after || calls[i].op == "macgen";
            if (after && (calls[i].op == "macgen" || calls[i].op == "load_ms_keys" ||
                          calls[i].op == "macverify"))
                out.push_back(calls[i].op);
        }
        return out;
    }

    static void expect_no_keys(const sim::pos::Reply &r) {
        for (const char *k : {"tpk", "tak", "mac", "macdata"})
            EXPECT_EQ(get(r, k), "<none>") << k << " in " << r.raw;
        for (const char *key : {kTpk, kTak, kLoadTpk, kLoadTak})
            EXPECT_EQ(r.raw.find(key), std::string::npos) << r.raw;
    }
};

// The MAC is made over the data the server gave for this sale and goes with
// the authorization; the approval's keys are loaded before its MAC is
// checked; the POS gets the approval without any key.
TEST_F(Interac, ApprovedSaleIsMacedAndItsKeysAreLoadedBeforeTheAnswerIsVerified) {
    for (bool chip : {false, true}) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            std::string tag = std::string(chip ? "chip-" : "swipe-") + name(f);
            SCOPED_TRACE(tag);
            ASSERT_TRUE(svc->released());
            if (chip)
                chip_card();
            std::string user = "shop:interac-" + tag;
            size_t mark = svc->term.calls().size();
            size_t pins = svc->term.calls("pin").size();
            sim::pos::Reply r;
            ASSERT_TRUE(svc->ask(f, svc->sale(user, "ia-" + tag), &r));
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            EXPECT_EQ(get(r, "code"), "AUTH");
            expect_no_keys(r);

            auto asked = svc->seen(user, "interacmac");
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].value("interacmac", ""), "sale");
            auto sales = svc->seen(user, "sale");
            ASSERT_EQ(sales.size(), 1u);
            EXPECT_EQ(sales[0].value("mac", ""), kTerminalMac);
            auto order = svc->actions(user);
            EXPECT_LT(std::find(order.begin(), order.end(), "interacmac") - order.begin(),
                      std::find(order.begin(), order.end(), "sale") - order.begin());

            auto gen = svc->term.calls("macgen");
            ASSERT_FALSE(gen.empty());
            EXPECT_EQ(gen.back().args.value("data", ""), "MACDATA sale 10.00");
            EXPECT_EQ(ops_after_macgen(mark),
                      (std::vector<std::string>{"macgen", "load_ms_keys", "macverify"}));
            auto load = svc->term.calls("load_ms_keys").back();
            EXPECT_EQ(load.args["pin_key"], true);
            EXPECT_EQ(load.args["mac_key"], true);
            auto verify = svc->term.calls("macverify").back();
            EXPECT_EQ(verify.args.value("mac", ""), kServerMac);
            EXPECT_EQ(verify.args.value("data", ""), "RESPMAC " + get(r, "ttid"));

            // The swiped card is asked its PIN here; the chip card's PIN is
            // the terminal's business during the chip read.
            EXPECT_EQ(svc->term.calls("pin").size(), pins + (chip ? 0 : 1));
            if (!chip) {
                EXPECT_EQ(sales[0].value("pin", ""), kPinBlock);
                EXPECT_EQ(sales[0].value("ksn", ""), kKsn);
            }
            EXPECT_TRUE(svc->seen(user, "void").empty());
            EXPECT_TRUE(svc->seen(user, "reversal").empty());
            EXPECT_TRUE(svc->showed("APPROVED"));
        }
    }
}

// Each key the server sends goes to the terminal in its own place: a
// missing one is missing there too.
TEST_F(Interac, TheApprovalsPinKeyAndMacKeyReachTheKeyLoadAsGiven) {
    struct Case {
        const char *tpk, *tak;
        bool pin_key, mac_key;
    } cases[] = {
        {kTpk, "", true, false},
        {"", kTak, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("pin key ") + (c.pin_key ? "given" : "missing"));
        ASSERT_TRUE(svc->released());
        svc->pellox->set_rules(interac_rules({}, {{"tpk", c.tpk}, {"tak", c.tak}}));
        std::string user = std::string("shop:keys-") + (c.pin_key ? "pin" : "mac");
        size_t mark = svc->term.calls().size();
        sim::pos::Reply r;
        ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(user, user), &r));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(ops_after_macgen(mark),
                  (std::vector<std::string>{"macgen", "load_ms_keys", "macverify"}));
        auto load = svc->term.calls("load_ms_keys").back();
        EXPECT_EQ(load.args["pin_key"], c.pin_key);
        EXPECT_EQ(load.args["mac_key"], c.mac_key);
    }
}

// The terminal rejects the server's MAC, times out or is canceled while it
// checks it: either way the approval is taken back, once (a void, Interac
// being no credit card), after the terminal got its previous keys back, and
// the POS hears the failure. A chip card completed afterwards leaves the
// failure standing.
TEST_F(Interac, MacVerificationFailureRestoresTheKeysAndReversesWithMacFailure) {
    struct Case {
        const char *result;
        json kvs;
        const char *errorcode, *verbiage, *shown;
    } cases[] = {
        {"MACFAILURE",
         {{"error", "MAC mismatch"}},
         "MAC_FAILURE",
         "MAC verification failed: MAC mismatch",
         "TRANSACTION NOT COMPLETED"},
        {"TIMEOUT", json::object(), "TIMEOUT", "Timeout", "TRANSACTION NOT COMPLETED"},
        {"CANCEL", json::object(), "CANCELED", "Canceled", "CANCELED"},
    };
    for (auto &c : cases) {
        for (bool chip : {false, true}) {
            for (Framing f : {Framing::Stx, Framing::Xml}) {
                std::string tag =
                    std::string(c.result) + "-" + (chip ? "chip-" : "swipe-") + name(f);
                SCOPED_TRACE(tag);
                ASSERT_TRUE(svc->released());
                if (chip)
                    chip_card();
                else
                    svc->term.script("payment_start", {swipe_answer(kTrack)});
                svc->term.script("macverify", {{{"result", c.result}, {"kvs", c.kvs}}});
                std::string user = "shop:macfail-" + tag;
                size_t mark = svc->term.calls().size();
                size_t completes = svc->term.calls("payment_complete").size();
                sim::pos::Reply r;
                ASSERT_TRUE(svc->ask(f, svc->sale(user, "mf-" + tag), &r));
                EXPECT_EQ(get(r, "b_errorcode"), c.errorcode) << r.raw;
                EXPECT_EQ(get(r, "verbiage"), c.verbiage);
                EXPECT_EQ(get(r, "code"), "DENY");
                EXPECT_EQ(get(r, "b_flowflags"), "REVERSED");
                EXPECT_EQ(get(r, "rcpt_resp_code"), "<none>") << r.raw;
                expect_no_keys(r);
                auto sales = svc->seen(user, "sale");
                ASSERT_EQ(sales.size(), 1u);
                auto voids = svc->seen(user, "void");
                ASSERT_EQ(voids.size(), 1u);
                EXPECT_EQ(voids[0].value("reversal_reason", ""), "MACFAILURE");
                EXPECT_NE(voids[0].value("ttid", ""), "");
                EXPECT_TRUE(svc->seen(user, "reversal").empty());
                // New keys, the failed check, then the terminal's previous keys.
                EXPECT_EQ(ops_after_macgen(mark),
                          (std::vector<std::string>{"macgen", "load_ms_keys", "macverify",
                                                    "load_ms_keys"}));
                EXPECT_EQ(svc->term.calls("payment_complete").size(), completes + (chip ? 1 : 0));
                // Nothing of the voided approval is completed at the server.
                EXPECT_TRUE(svc->seen(user, "emvcomplete").empty());
                EXPECT_TRUE(svc->showed(c.shown))
                    << (svc->displayed().empty() ? "" : svc->displayed().back());
            }
        }
    }
}

// Without a MAC there is no authorization: each way of not getting one
// ends the sale with its own error before anything is sent for approval.
TEST_F(Interac, NoSaleIsSentWhenTheMacCannotBeMade) {
    struct Case {
        const char *name;
        json interacmac;  // the server's answer, null for its usual one
        json macgen;      // the terminal's answer
        uint64_t caps;
        const char *errorcode, *verbiage;
        size_t asked;  // interacmac requests
    } cases[] = {
        {"the server gives no MAC data",
         {{"code", "DENY"}, {"verbiage", "No MAC for you"}},
         {{"result", "SUCCESS"}, {"kvs", {{"mac", kTerminalMac}}}},
         kCaps,
         "PELLOX_ERROR",
         "Failed to retrieve MAC data",
         1},
        {"MAC data that do not decode",
         {{"code", "AUTH"}, {"macdata", "!!!"}},
         {{"result", "SUCCESS"}, {"kvs", {{"mac", kTerminalMac}}}},
         kCaps,
         "PELLOX_ERROR",
         "Failed to decode MAC data",
         1},
        {"the terminal fails",
         nullptr,
         {{"result", "GENERICFAIL"}, {"kvs", {{"error", "no MAC key"}}}},
         kCaps,
         "MAC_FAILURE",
         "MAC generation failed: no MAC key",
         1},
        {"the terminal times out",
         nullptr,
         {{"result", "TIMEOUT"}},
         kCaps,
         "TIMEOUT",
         "Timeout",
         1},
        {"a terminal that cannot MAC",
         nullptr,
         {{"result", "SUCCESS"}, {"kvs", {{"mac", kTerminalMac}}}},
         kCaps & ~uint64_t(0x4),
         "DEVICE_ERROR",
         "Device does not support MACing",
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(svc->released());
        std::vector<json> rules;
        if (!c.interacmac.is_null())
            rules.push_back({{"match", {{"action", "interacmac"}}}, {"reply", c.interacmac}});
        svc->pellox->set_rules(interac_rules(rules));
        svc->term.script("info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}}, {"caps", c.caps}}});
        svc->term.script("macgen", {c.macgen});
        std::string user = std::string("shop:nomac-") + std::to_string(&c - cases);
        sim::pos::Reply r;
        ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(user, user), &r));
        EXPECT_EQ(get(r, "b_errorcode"), c.errorcode) << r.raw;
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
        EXPECT_EQ(svc->seen(user, "interacmac").size(), c.asked);
        EXPECT_TRUE(svc->seen(user, "sale").empty());
        EXPECT_TRUE(svc->seen(user, "void").empty());
    }
}

// A key load that fails voids the approval too, but by then the terminal
// is marked not loaded and its remembered keys are forgotten, so no keys
// can be put back: the next sale, by the same user, loads the terminal's
// keys anew.
TEST_F(Interac, FailedKeyLoadVoidsTheApprovalAndTheNextSaleReloadsTheKeys) {
    // The terminal load's keys go in, the approval's do not; from then on
    // every load succeeds.
    svc->term.script(
        "load_ms_keys",
        {{{"result", "SUCCESS"}}, {{"result", "GENERICFAIL"}}, {{"result", "SUCCESS"}}});
    std::string user = "shop:keyfail";
    size_t mark = svc->term.calls().size();
    sim::pos::Reply r;
    ASSERT_TRUE(svc->ask(Framing::Xml, svc->sale(user, "kf-1"), &r));
    EXPECT_EQ(get(r, "b_errorcode"), "DEVICE_NOT_LOADED") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Failure");
    EXPECT_EQ(get(r, "code"), "DENY");
    expect_no_keys(r);
    auto voids = svc->seen(user, "void");
    ASSERT_EQ(voids.size(), 1u);
    EXPECT_EQ(voids[0].value("reversal_reason", ""), "MACFAILURE");
    EXPECT_EQ(ops_after_macgen(mark), (std::vector<std::string>{"macgen", "load_ms_keys"}));

    auto key_fetches = [&] {
        size_t n = 0;
        for (auto &q : svc->seen(user, "termload")) n += q.value("termload", "") == "interackeys";
        return n;
    };
    size_t fetched = key_fetches();
    ASSERT_TRUE(svc->released());
    sim::pos::Reply again;
    ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(user, "kf-2"), &again));
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(key_fetches(), fetched + 1) << "the terminal's keys were not loaded again";
}

// A clerk's cancel while the terminal checks the approval's MAC: one
// answer, CANCELED, and the approval voided once, as the clerk's cancel.
TEST_F(Interac, CancelDuringMacVerificationVoidsTheApprovalOnce) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        ASSERT_TRUE(svc->released());
        svc->term.script("macverify", {{{"hold", true}}});
        std::string user = std::string("shop:cancelmac-") + name(f);
        std::string id = std::string("cm-") + name(f);
        size_t verifies = svc->term.calls("macverify").size();
        sim::pos::Reply r;
        bool ok = false;
        std::thread sale_thread([&] { ok = svc->ask(f, svc->sale(user, id), &r); });
        EXPECT_TRUE(svc->term.wait_calls("macverify", verifies + 1));
        sim::pos::Reply c;
        EXPECT_TRUE(svc->ask(
            Framing::Stx,
            {{"b_action", "cancel"}, {"b_id", id}, {"username", user}, {"password", "secret"}},
            &c));
        sale_thread.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_EQ(get(r, "code"), "DENY");
        expect_no_keys(r);
        EXPECT_EQ(svc->seen(user, "sale").size(), 1u);
        auto voids = svc->seen(user, "void");
        ASSERT_EQ(voids.size(), 1u);
        EXPECT_EQ(voids[0].value("reversal_reason", ""), "CLERKCANCEL");
        EXPECT_TRUE(svc->seen(user, "reversal").empty());
        EXPECT_TRUE(svc->released());
    }
}

// A wrong PIN on an Interac card is asked again once the cardholder agrees:
// a new PIN, a new MAC, a second authorization.
TEST_F(Interac, ABadPinOnASwipedInteracCardIsAskedAgainAndMacedAnew) {
    std::string user = "shop:interac-badpin";
    svc->pellox->set_rules(interac_rules(
        {{{"match", {{"action", "sale"}, {"username", user}}},
          {"times", 1},
          {"reply", {{"code", "DENY"}, {"phard_code", "BAD_PIN"}, {"verbiage", "Bad PIN"}}}}}));
    svc->term.script("confirm", {{{"result", "SUCCESS"}, {"kvs", {{"confirmed", "yes"}}}}});
    size_t pins = svc->term.calls("pin").size();
    sim::pos::Reply r;
    ASSERT_TRUE(svc->ask(Framing::Stx, svc->sale(user, "bp-1"), &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(svc->term.calls("pin").size(), pins + 2);
    EXPECT_EQ(svc->seen(user, "interacmac").size(), 2u);
    auto sales = svc->seen(user, "sale");
    ASSERT_EQ(sales.size(), 2u);
    for (auto &s : sales) EXPECT_EQ(s.value("mac", ""), kTerminalMac);
}

// After approved, failed and voided Interac sales, no working key, PIN
// block or card number is in anything the service wrote under its HOME:
// its output, its INI file, its crash-report folder.
TEST_F(Interac, NoKeyOrCardNumberReachesTheServicesFilesOrOutput) {
    for (const char *verify : {"SUCCESS", "MACFAILURE"}) {
        ASSERT_TRUE(svc->released());
        svc->term.script("macverify", {{{"result", verify}}});
        std::string user = std::string("shop:leak-") + verify;
        sim::pos::Reply r;
        ASSERT_TRUE(svc->ask(Framing::Xml, svc->sale(user, user), &r));
        expect_no_keys(r);
        EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
    }
    ASSERT_TRUE(svc->released());
    std::string found;
    ASSERT_EQ(grep_home(svc->h, {kTpk, kTak, kLoadTpk, kLoadTak, kPan, kPinBlock}, &found), 1)
        << found;
}

}  // namespace
