// Terminal loading end to end: deviceload through the real service (test
// build, scripted terminal) over TLS, the fake payment server answering the
// termload requests with its fixtures.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <memory>

#include "e2e_txn/txn_e2e_rig.h"

using namespace e2e;
using namespace txne2e;
using scripted::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// EMV, MAC and end-to-end capable; keeps no load identifier of its own.
constexpr uint64_t kLoadCaps = 0x1 | 0x4 | 0x8;
// The tests look for this value in three places: the reply's id, entry 31 of the global load data,
// and the service's ini under the terminal's name.
constexpr const char *kLoadId = "20261219A1";  // the fake's fixture

// Takes two digits at a time, so "A000" gives the bytes A0 and 00. An odd digit at the end is
// dropped, an empty string gives no bytes, and a pair that does not start as hex makes std::stoi
// throw.
std::vector<unsigned char> unhex(const std::string &h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Digits are upper case because the result is compared as text with the checksum in the load data;
// a byte 0xAF becomes "AF".
std::string sha1_hex(const std::vector<unsigned char> &b) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(b.data(), b.size(), md);
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : md) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

// Both users belong to the same shop and differ in name only, so a test can change the user and
// nothing else. Tests build on the returned copy by replacing or adding top-level keys.
json merchant_rules() {
    const std::string all =
        "sale|return|void|reversal|admin|cardtype|emvcomplete|termload|interacmac";
    return {{"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"indcode", "r"},
               {"emv", "CONTACT"}},
              {{"cardtype", "INTERAC"}, {"auth_merchid", "123456789"}}}},
            {"termparams", {{"e2ekeys", "1"}}},
            {"users",
             {{"shop:lane1", {{"password", "pw"}, {"trantypes", all}}},
              {"shop:lane2", {{"password", "pw"}, {"trantypes", all}}}}}};
}

struct Svc : Rig {
    // The terminal's answers are scripted before the service starts, so that its first open
    // already finds them. A test that needs another open answer scripts it again after this
    // returns.
    bool start(const json &rules) {
        term.script("open", {json{{"result", "SUCCESS"}, {"caps", kLoadCaps}}});
        term.script("loas", {json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}}});
        return Rig::start(rules);
    }
    // The extra pairs go behind the fixed ones and replace none of them: a key given twice would
    // be sent twice.
    Pairs request(const char *action, const char *user = "shop:lane1", Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", user},
                   {"password", "pw"},
                   {"b_device", term.device()},
                   {"b_devicetype", "ingenico_rba"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // The terminal is free again a moment after the previous reply: ask until it is.
    sim::pos::Reply ask(const Pairs &request) const {
        // Up to 100 tries 50 ms apart, so about 5 s of waiting besides the time the answers take.
        // Any code other than DEVICE_INUSE ends the loop, failures included. If the terminal stays
        // busy, the last DEVICE_INUSE reply is returned and the caller's own expectation reports
        // it.
        sim::pos::Reply r;
        for (int i = 0; i < 100; ++i) {
            r = answer(request);
            if (get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            usleep(50000);
        }
        return r;
    }
    // Counts over everything the fake server has received since it started, whichever user asked.
    // Callers therefore compare running totals, not what their latest request added.
    size_t termload_requests(const std::string &item) const {
        size_t n = 0;
        for (const json &q : pellox->requests()) {
            const json &p = q["params"];
            if (p.value("action", "") == "termload" && p.value("termload", "") == item)
                ++n;
        }
        return n;
    }
};

TEST(DeviceLoadE2E, LoadsTheTerminalFromTheServerAndKeepsItsLoadIdentifier) {
    Svc svc;
    ASSERT_TRUE(svc.start(merchant_rules())) << svc.s.err();
    sim::pos::Reply r = svc.ask(svc.request("deviceload"));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "verbiage");
    EXPECT_EQ(get(r, "code"), "AUTH");
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(r, "id"), kLoadId);

    // The terminal was given the server's load data.
    std::vector<scripted::Call> loads = svc.term.calls("load");
    // Must stop the test when it fails, since loads[0] is read next.
    ASSERT_EQ(loads.size(), 1u);
    const json &ld = loads[0].args["ld"];
    bool visa92 = false;
    // The checksum covers the RID, index, modulus and exponent joined in that order as bytes, not
    // as hex text. Another order or the raw text would give a different digest.
    for (const json &k : ld["capks"]) {
        std::string rid = k["rid"], idx = k["index"], mod = k["modulus"], exp = k["exponent"];
        EXPECT_EQ(k["checksum"], sha1_hex(unhex(rid + idx + mod + exp))) << rid << "/" << idx;
        // Gathered with |= so that a later key does not clear the hit. It also keeps the loop from
        // passing on an empty key list, where no checksum would be compared.
        visa92 |= rid == "A000000003" && idx == "92";
    }
    EXPECT_TRUE(visa92) << ld.dump();
    // The load data is keyed by strings. A missing entry reads as "" and shows up as an ordinary
    // mismatch instead of an exception.
    EXPECT_EQ(ld["global"].value("2", ""), "0840");    // country code
    EXPECT_EQ(ld["global"].value("9", ""), "E0F8C8");  // terminal capabilities
    EXPECT_EQ(ld["global"].value("28", ""), "r");      // merchant industry
    EXPECT_EQ(ld["global"].value("31", ""), kLoadId);
    EXPECT_EQ(ld["aids"]["A0000000031010"].value("1", ""), "VISA CREDIT");
    EXPECT_EQ(ld["aids"]["A0000000031010"].value("20", ""), "0096");
    ASSERT_EQ(svc.term.calls("load_ms_keys").size(), 1u);
    EXPECT_EQ(svc.term.calls("load_ms_keys")[0].args["mac_key"], true);
    // The merchant's termparams ask for e2ekeys and kLoadCaps declares the terminal capable of
    // them, so one key load is due.
    EXPECT_EQ(svc.term.calls("load_e2e_keys").size(), 1u);
    // The server's loadid request carried the terminal's LOAs.
    for (const json &q : svc.pellox->requests())
        if (q["params"].value("termload", "") == "loadid") {
            // This loop would also pass if no loadid request had been sent; the count of exactly
            // one further down closes that gap.
            EXPECT_EQ(q["params"].value("loa", ""), "LOA-1");
        }

    std::string ini = read_file(svc.h.ini());
    EXPECT_NE(ini.find(std::string("SCRIPTED0001=") + kLoadId), std::string::npos) << ini;

    // The same user again within a day: no second load identifier, no
    // second fetch of the load data, the clock set once.
    r = svc.ask(svc.request("deviceinfo"));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "verbiage");
    // Still 1 after two requests: deviceload made the one loadid request and deviceinfo added
    // none.
    EXPECT_EQ(svc.termload_requests("loadid"), 1u);
    EXPECT_EQ(svc.termload_requests("capks"), 1u);
    EXPECT_EQ(svc.term.calls("set_datetime").size(), 1u);
}

// All cases run in order against one service and one terminal, so state carries over from case to
// case. Each round therefore sets the server rules and the terminal answers anew before it asks.
TEST(DeviceLoadE2E, EachLoadFailureAnswersWithItsTextAndCode) {
    struct Case {
        const char *name;
        // The two capks cases also bring a load identifier different from kLoadId, so they do not
        // run under the one the other cases share.
        json rules;      // merged over the merchant rules
        const char *op;  // terminal operation scripted, or none
        // Read only when op is set; cases whose failure comes from the server leave it null.
        json answer;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"LOAs refused",
         json::object(),
         "loas",
         {{"result", "DEVICE_ERROR"}, {"kvs", {{"error", "No LOA"}}}},
         "DEVICE_ERROR",
         "No LOA"},
        {"LOAs not returned",
         json::object(),
         "loas",
         {{"result", "DEVICE_ERROR"}},
         "DEVICE_ERROR",
         "LOAs were not returned from the device"},
        {"loadid refused",
         {{"faults", {{"shop:lane1", {{"termload:loadid", "deny"}}}}}},
         nullptr,
         nullptr,
         "PELLOX_ERROR",
         "termload:loadid refused"},
        {"a CA key row with an empty cell",
         {{"termload",
           {{"loadid", {{"id", "LD-OTHER"}}},
            {"capks",
             {{{"rid", "A000000003"},
               {"key_index", "92"},
               {"modulus", ""},
               {"exponent", "03"},
               {"checksum", "00"}}}}}}},
         nullptr,
         nullptr,
         "PELLOX_ERROR",
         "Failed to set capks"},
        {"capks refused",
         {{"faults", {{"shop:lane1", {{"termload:capks", "deny_bare"}}}}},
          {"termload", {{"loadid", {{"id", "LD-THIRD"}}}}}},
         nullptr,
         nullptr,
         "PELLOX_ERROR",
         "Did not get capks CSV data"},
        {"load canceled", json::object(), "load", {{"result", "CANCEL"}}, "CANCELED", "Canceled"},
        {"load timed out", json::object(), "load", {{"result", "TIMEOUT"}}, "TIMEOUT", "Timeout"},
        {"load failed",
         json::object(),
         "load",
         {{"result", "GENERICFAIL"}, {"kvs", {{"error", "Flash full"}}}},
         "DEVICE_NOT_LOADED",
         "Flash full"},
        {"MAC key load failed",
         json::object(),
         "load_ms_keys",
         {{"result", "GENERICFAIL"}},
         "DEVICE_NOT_LOADED",
         "Failure"},
        {"no MAC keys from the server",
         {{"termload", {{"interackeys", {{"verbiage", "none"}}}}}},
         nullptr,
         nullptr,
         "DEVICE_NOT_LOADED",
         "device load: failed to retrieve master session keys"},
        {"no E2E keys from the server",
         {{"termload", {{"e2ekeys", {{"verbiage", "none"}}}}}},
         nullptr,
         nullptr,
         "DEVICE_NOT_LOADED",
         "device load: failed to retrieve e2e keys"},
    };
    Svc svc;
    ASSERT_TRUE(svc.start(merchant_rules())) << svc.s.err();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json rules = merchant_rules();
        // Merges top-level keys only: a case's "termload" or "faults" would replace a whole entry
        // of that name. Starting from a fresh copy keeps one case's faults out of the next.
        rules.update(c.rules);
        svc.pellox->set_rules(rules);
        svc.term.script("loas", {json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}}});
        // Successes come first and the case's own failure after them, because a later script for
        // an operation takes the place of the earlier one. The other way round, "load" answering
        // CANCEL would be overwritten with SUCCESS.
        for (const char *op : {"load", "load_ms_keys", "load_e2e_keys"})
            svc.term.script(op, {json{{"result", "SUCCESS"}}});
        if (c.op)
            svc.term.script(c.op, {c.answer});
        sim::pos::Reply r =
            svc.ask(svc.request("deviceload", "shop:lane1", {{"b_forceload", "true"}}));
        EXPECT_EQ(get(r, "b_errorcode"), c.code);
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
    }
    // A failed load leaves the terminal counted as not loaded.
    EXPECT_EQ(read_file(svc.h.ini()).find(std::string("SCRIPTED0001=") + kLoadId),
              std::string::npos);
}

TEST(DeviceLoadE2E, ATerminalThatNeedsARestartAfterLoadingIsRebooted) {
    Svc svc;
    ASSERT_TRUE(svc.start(merchant_rules())) << svc.s.err();
    svc.term.script("load", {json{{"result", "SUCCESS"}, {"needs_reboot", true}}});
    // This is the open that follows the reboot, scripted apart from the ordinary "open" so that
    // the first connection works and only the reconnect fails.
    svc.term.script("open_reboot", {json{{"result", "DEVICE_ERROR"}}});
    sim::pos::Reply r = svc.ask(svc.request("deviceload"));
    // The terminal never came back.
    EXPECT_EQ(get(r, "b_errorcode"), "TIMEOUT");
    EXPECT_EQ(get(r, "verbiage"), "Reconnect timeout");
    EXPECT_EQ(svc.term.calls("reboot").size(), 1u);

    svc.term.script("load", {json{{"result", "SUCCESS"}, {"needs_reboot", true}}});
    svc.term.script("open_reboot", {json{{"result", "SUCCESS"}}});
    // Sent without b_forceload, yet the terminal is loaded and rebooted again: the attempt that
    // ended in a reconnect timeout did not count as a load.
    r = svc.ask(svc.request("deviceload"));
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(svc.term.calls("reboot").size(), 2u);
}

// A terminal whose open left it needing a restart (new forms, say) is loaded
// whole, and still with the server's load identifier: loaded without it, the
// terminal would keep none and be loaded again at its next use.
TEST(DeviceLoadE2E, ATerminalThatMustRestartIsLoadedWithTheServersLoadIdentifier) {
    Svc svc;
    ASSERT_TRUE(svc.start(merchant_rules())) << svc.s.err();
    // Takes the place of the open answer scripted by start, so the capabilities have to be given
    // again along with the restart flag.
    svc.term.script("open",
                    {json{{"result", "SUCCESS"}, {"caps", kLoadCaps}, {"needs_reboot", true}}});
    sim::pos::Reply r = svc.ask(svc.request("deviceload"));
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(r, "id"), kLoadId);
    EXPECT_EQ(svc.termload_requests("loadid"), 1u);
    std::vector<scripted::Call> loads = svc.term.calls("load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].args["ld"]["global"].value("31", ""), kLoadId);
    // This test scripts no needs_reboot for the load itself, so the one reboot is due to the flag
    // from the open.
    EXPECT_EQ(svc.term.calls("reboot").size(), 1u);
}

}  // namespace

namespace {

TEST(DeviceLoadE2E, MerchantsSharingALoadIdentifierEachGetTheirOwnIndustry) {
    json rules = merchant_rules();
    // Only lane2's cardparams request matches this rule and gets the CSV row with industry "m".
    // Lane1 falls through to the common card rows, whose VISA entry says "r".
    rules["rules"] = {{{"match", {{"username", "shop:lane2"}, {"merchinfo", "cardparams"}}},
                       {"csv",
                        "cardtype,auth_merchid,auth_proc,indcode,emv\n"
                        "VISA,987654321,tsys,m,CONTACT\n"}}};
    Svc svc;
    ASSERT_TRUE(svc.start(rules)) << svc.s.err();
    sim::pos::Reply r = svc.ask(svc.request("deviceload"));
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    // The terminal already holds kLoadId from lane1 and no load is forced, but a second load must
    // still happen. Load data reused by identifier alone would carry lane1's "r" here.
    r = svc.ask(svc.request("deviceload", "shop:lane2"));
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(r, "id"), kLoadId);
    std::vector<scripted::Call> loads = svc.term.calls("load");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].args["ld"]["global"].value("28", ""), "r");
    EXPECT_EQ(loads[1].args["ld"]["global"].value("28", ""), "m");
}

}  // namespace

// Sales load what the terminal needs first: the same user again within a day
// sets the clock once and asks for no second load identifier; another user on
// the same terminal gets the MAC keys loaded again.
TEST(DeviceLoadE2E, AnotherUsersSaleReloadsTheMacKeysTheSameUsersDoesNot) {
    Svc svc;
    ASSERT_TRUE(svc.start(merchant_rules())) << svc.s.err();
    // EMV and MAC capable, keyed entry.
    svc.term.script("open", {json{{"result", "SUCCESS"}, {"caps", 0x25}}});
    const char *track =
        "%B4111111111111111^DOE/JOHN^2812101000000000000?;4111111111111111=28121010000000000000?";
    // Scripts a fresh swipe for each sale before sending it. The b_id differs from sale to sale,
    // so that each is a transaction of its own.
    auto sale = [&](const char *user, const char *id) {
        svc.term.script("payment_start",
                        {json{{"result", "SUCCESS"}, {"kvs", {{"trackdata", track}}}}});
        sim::pos::Reply r = svc.ask(svc.request(
            "txnrequest", user, {{"action", "sale"}, {"amount", "10.00"}, {"b_id", id}}));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "verbiage");
    };

    sale("shop:lane1", "mk-1");
    // The baseline for the running totals below; if the first sale loaded no keys, the later
    // comparisons would mean nothing.
    ASSERT_EQ(svc.term.calls("load_ms_keys").size(), 1u);
    ASSERT_EQ(svc.termload_requests("loadid"), 1u);

    sale("shop:lane1", "mk-2");
    EXPECT_EQ(svc.term.calls("load_ms_keys").size(), 1u);
    EXPECT_EQ(svc.termload_requests("loadid"), 1u);
    EXPECT_EQ(svc.term.calls("set_datetime").size(), 1u);

    sale("shop:lane2", "mk-3");
    EXPECT_EQ(svc.term.calls("load_ms_keys").size(), 2u);
    // Lane1's first sale and lane2's sale each fetched the keys from the server: three sales, two
    // fetches. The new user's keys are requested again, not taken from the earlier fetch.
    EXPECT_EQ(svc.termload_requests("interackeys"), 2u);
}
