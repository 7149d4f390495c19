// Sales through the shipped quilvar-nogui and libjdevices.so on the fake
// XPI terminal over a pty, with the fake payment server, in both POS
// framings: swiped, keyed and debit with its PIN, and a POS cancel during
// the card read. What the POS heard, what the server was
// asked and what the terminal was sent are the evidence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "e2e_rba/rba_e2e_rig.h"
#include "e2e_support/pos_rig.h"
#include "fake_xpi.h"

using e2e::name;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

const char *kPan = "4761739001010010";

json server(bool emv) {
    json approval = {{"match", {{"action", "sale"}}},
                     {"reply",
                      {{"code", "AUTH"},
                       {"ttid", "9001"},
                       {"auth", "C9001"},
                       {"rcpt_resp_code", "00"},
                       {"rcpt_auth", "C9001"},
                       // The response code and the issuer's authentication
                       // data, both for the card.
                       {"icc", "8A023030910A0102030405060708090A"},
                       {"account", kPan}}}};
    return {{"rules", json::array({approval})},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", emv ? "contact" : ""}},
              {{"cardtype", "VISADEBIT"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", ""}}}}};
}

struct Rig : e2e::PosRig {
    std::unique_ptr<fakexpi::Terminal> term;

    bool start(bool emv) {
        sim::FakePellox::Options o;
        o.rules = server(emv);
        bool up = start_pellox(o);
        term = fakexpi::Terminal::pty();
        if (!up || !term)
            return false;
        return start_service();
    }
    sim::pos::Reply sale(Framing f, const std::string &user, const std::string &flags = "",
                         Pairs extra = {}, int timeout_ms = 60000) const {
        Pairs p = {{"b_action", "txnrequest"},
                   {"action", "sale"},
                   {"amount", "10.00"},
                   {"b_device", "SER:" + term->device_path()},
                   {"b_devicetype", "verifone_vx"},
                   {"b_id", user},
                   {"username", user},
                   {"password", "secret"}};
        if (!flags.empty())
            p.push_back({"b_flags", flags});
        // An extra pair replaces the one of the same name.
        for (auto &[k, v] : extra) {
            auto it = std::find_if(p.begin(), p.end(), [&](auto &q) { return q.first == k; });
            if (it != p.end())
                it->second = v;
            else
                p.push_back({k, v});
        }
        return ask(p, f, timeout_ms);
    }
};

void expect_approved(const sim::pos::Reply &r) {
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
    EXPECT_EQ(get(r, "rcpt_resp_code"), "00") << r.raw;
    EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
    EXPECT_EQ(get(r, "account"), "XXXXXXXXXXXX0010") << r.raw;
}

TEST(XpiSaleE2E, SwipedAndKeyedSalesAreApproved) {
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:xpi-swipe-") + name(f);
        sim::pos::Reply r = rig.sale(f, user, "notip");
        expect_approved(r);
        auto sales = rig.pellox->params_of(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_NE(sales[0].value("trackdata", "").find(kPan), std::string::npos) << sales[0];

        std::string keyed = std::string("shop:xpi-keyed-") + name(f);
        sim::pos::Reply k = rig.sale(f, keyed, "key|notip");
        expect_approved(k);
        auto ks = rig.pellox->params_of(keyed, "sale");
        ASSERT_EQ(ks.size(), 1u);
        EXPECT_EQ(ks[0].value("account", ""), kPan) << ks[0];
    }
    EXPECT_GE(rig.term->received_count("S20"), 2);
    EXPECT_GE(rig.term->received_count("S16"), 2);

    // Nothing the service left in its HOME (INI file, logs, crash reports)
    // holds the card's number, track or name.
    rig.s.ended(false);
    std::vector<std::pair<std::string, std::string>> files;
    rbae2e::files_under(rig.h.root, &files);
    fakexpi::State st = rig.term->state();
    for (auto &[path, text] : files) {
        if (path.find("/bin/") != std::string::npos)
            continue;
        for (const std::string &secret : {std::string(kPan), st.track2, std::string("TEST/CARD")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
    }
}

TEST(XpiSaleE2E, DebitSaleSendsThePinBlockAndKsn) {
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.s.err();
    std::string user = "shop:xpi-debit";
    sim::pos::Reply r = rig.sale(Framing::Stx, user, "notip", {{"b_cardclass", "debit"}});
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    auto sales = rig.pellox->params_of(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("pin", ""), "0123456789ABCDEF") << sales[0];
    EXPECT_EQ(sales[0].value("ksn", ""), "FFFF9876543210E00001") << sales[0];
    EXPECT_EQ(rig.term->received_count("Z62"), 1);
}

// A terminal that goes silent after the card read: the sale ends within
// the terminal's own timers with TIMEOUT, the POS is answered, the
// approval (if any) is reversed, and the terminal serves the next sale as
// soon as it answers again.
TEST(XpiSaleE2E, TerminalSilentAfterTheCardReadEndsTheSale) {
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.s.err();
    fakexpi::Terminal *term = rig.term.get();
    term->set_handler("S20", [](fakexpi::Terminal &t, const std::string &) {
        fakexpi::State st = t.state();
        t.reply(std::string("00") + st.track2 + fakexpi::FS + st.track1 + fakexpi::FS + "x" +
                fakexpi::FS + "0");
        t.set_link_mode(fakexpi::LinkMode::Silent);
    });
    std::string user = "shop:xpi-silent";
    // The POS waits 200 s; the terminal's own timers end the sale well
    // within that.
    sim::pos::Reply r = rig.sale(Framing::Stx, user, "notip", {}, 200000);
    EXPECT_EQ(get(r, "b_errorcode"), "TIMEOUT") << r.raw;
    size_t sales = rig.pellox->params_of(user, "sale").size();
    EXPECT_EQ(rig.pellox->params_of(user, "reversal").size(), sales);
    // After the card read the terminal was asked to show "PLEASE WAIT" and
    // nothing more: no further prompt, no final message waiting out its
    // time on a terminal that answers nothing.
    std::vector<std::string> after;
    bool read = false;
    for (const std::string &f : term->received()) {
        if (read)
            after.push_back(f.substr(0, 3));
        read = read || f.rfind("S20", 0) == 0;
    }
    EXPECT_EQ(after, std::vector<std::string>{"S14"});

    term->set_handler("S20", nullptr);
    term->set_link_mode(fakexpi::LinkMode::Ack);
    sim::pos::Reply next;
    for (int i = 0; i < 3 && get(next, "b_errorcode") != "SUCCESS"; i++)
        next = rig.sale(Framing::Xml, "shop:xpi-after-silent", "notip");
    expect_approved(next);
}

// A POS cancel at several points into the card read ends the sale with
// CANCELED, once; nothing was approved, and the terminal serves the next
// sale.
TEST(XpiSaleE2E, PosCancelDuringTheCardReadEndsTheSale) {
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.s.err();
    for (int ms : {0, 50, 200, 1000}) {
        SCOPED_TRACE(ms);
        std::string user = "shop:xpi-cancel-" + std::to_string(ms);
        rig.term->with_state([](fakexpi::State &st) {
            fakexpi::Answer a;
            a.hold = true;
            st.answers["S20"].push_back(a);
        });
        int before = rig.term->received_count("S20");
        sim::pos::Reply r;
        std::thread t([&] { r = rig.sale(Framing::Stx, user, "notip"); });
        bool asked = false;
        for (int i = 0; i < 3000 && !asked; i++) {
            asked = rig.term->received_count("S20") > before;
            usleep(10000);
        }
        usleep(ms * 1000);
        sim::pos::Reply cr;
        sim::pos::Options o;
        o.port = rig.port;
        o.insecure = true;
        std::string err;
        EXPECT_TRUE(sim::pos::send(
            o, Framing::Xml, "s-2",
            {{"b_action", "cancel"}, {"b_id", user}, {"username", user}, {"password", "secret"}},
            &cr, &err))
            << err;
        t.join();
        ASSERT_TRUE(asked);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_TRUE(rig.pellox->params_of(user, "sale").empty());
    }
    sim::pos::Reply next = rig.sale(Framing::Xml, "shop:xpi-after-cancel", "notip");
    expect_approved(next);
}

}  // namespace

namespace {

// The terminal is loaded through the service with the fake server's
// terminal-load fixtures: every application and CA public key reaches the
// terminal's tables, a second load sends nothing, and a chip sale follows.
TEST(XpiLoadE2E, DeviceLoadFillsTheTablesAndAChipSaleIsApproved) {
    json fx = sim::termload_fixtures();
    ASSERT_TRUE(fx.is_object());
    Rig rig;
    ASSERT_TRUE(rig.start(true)) << rig.s.err();
    const std::string user = "shop:xpi-load";
    int n = 0;
    auto deviceload = [&](Framing f) {
        return rig.sale(f, "load-" + std::to_string(++n), "",
                        {{"b_action", "deviceload"}, {"username", user}});
    };
    sim::pos::Reply r = deviceload(Framing::Stx);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully") << r.raw;
    fakexpi::Tables t = rig.term->state().tables;
    // Applications of schemes the terminal does not know count in the EEST
    // table without a record of their own.
    const char *known[] = {"A000000003", "A000000004", "A000000025", "A000000065",
                           "A000000152", "A000000324", "A000000333"};
    std::set<std::string> rids;
    int unknown = 0;
    for (const json &a : fx["aidlist"]) {
        std::string rid = std::string(a["aid"]).substr(0, 10);
        rids.insert(rid);
        unknown += std::find(std::begin(known), std::end(known), rid) == std::end(known);
    }
    ASSERT_GT(unknown, 0);
    EXPECT_EQ(t.declared[3] - t.written[3], unknown);
    for (const std::string &p : t.problems) EXPECT_EQ(p.rfind("table 3:", 0), 0u) << p;
    EXPECT_EQ(t.capk_clears, 1);
    // Every key of a scheme the load data has applications for.
    size_t keys = 0;
    for (const json &c : fx["capks"]) {
        if (!rids.count(c["rid"]))
            continue;
        keys++;
        bool found = false;
        for (fakexpi::Record &k : t.capks)
            found |= k["rid"] == c["rid"] && k["index"] == c["key_index"] &&
                     k["modulus"] == c["modulus"] && k["exponent"] == c["exponent"] &&
                     k["checksum"] == c["checksum"];
        EXPECT_TRUE(found) << c;
    }
    EXPECT_EQ(t.capks.size(), keys);
    for (const json &a : fx["aidlist"]) {
        std::string aid = a["aid"];
        bool found = false;
        for (fakexpi::Record &x : t.aids) found |= x["aid"] == aid;
        for (fakexpi::Record &x : t.eest) found |= x["aid"] == aid;
        EXPECT_TRUE(found) << aid;
    }

    // Loaded already: the other framing asks again and nothing goes up.
    size_t sent = t.sequence.size();
    sim::pos::Reply again = deviceload(Framing::Xml);
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(get(again, "verbiage"), "Device loaded successfully") << again.raw;
    EXPECT_EQ(rig.term->state().tables.sequence.size(), sent);

    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        size_t loadids = rig.pellox->params_of(user, "termload").size();
        sim::pos::Reply sale =
            rig.sale(f, std::string("chip-") + name(f), "notip", {{"username", user}});
        expect_approved(sale);
        EXPECT_FALSE(get(sale, "rcpt_auth").empty()) << sale.raw;
        fakexpi::State st = rig.term->state();
        EXPECT_EQ(st.c34_decision, 0);
        EXPECT_EQ(st.c34_host_tags, (std::map<std::string, std::string>{
                                        {"8A", "3030"}, {"91", "0102030405060708090A"}}));
        EXPECT_TRUE(st.c34_problems.empty());
        EXPECT_EQ(rig.pellox->params_of(user, "termload").size(), loadids);
        EXPECT_EQ(rig.term->state().tables.sequence.size(), sent);
    }
    EXPECT_EQ(rig.term->received_count("C30"), 2);
    EXPECT_EQ(rig.term->received_count("C34"), 2);

    rig.s.ended(false);
    std::vector<std::pair<std::string, std::string>> files;
    rbae2e::files_under(rig.h.root, &files);
    for (auto &[path, text] : files) {
        if (path.find("/bin/") != std::string::npos)
            continue;
        for (const char *secret : {kPan, "4761739001010010D2912"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
    }
}

// A POS cancel at several points into EMV continue ends the chip sale with
// CANCELED, once, before anything reached the server; the next sale works.
TEST(XpiLoadE2E, PosCancelDuringEmvContinueEndsTheSale) {
    Rig rig;
    ASSERT_TRUE(rig.start(true)) << rig.s.err();
    sim::pos::Reply loaded = rig.sale(Framing::Stx, "emv-load", "",
                                      {{"b_action", "deviceload"}, {"username", "shop:xpi-emv"}});
    ASSERT_EQ(get(loaded, "b_errorcode"), "SUCCESS") << loaded.raw;
    for (int ms : {0, 50, 200, 1000}) {
        SCOPED_TRACE(ms);
        std::string user = "shop:xpi-emv";
        std::string id = "emv-cancel-" + std::to_string(ms);
        rig.term->with_state([](fakexpi::State &st) {
            fakexpi::Answer a;
            a.hold = true;
            st.answers["C32"].push_back(a);
        });
        int before = rig.term->received_count("C32");
        size_t sales = rig.pellox->params_of(user, "sale").size();
        sim::pos::Reply r;
        std::thread t([&] { r = rig.sale(Framing::Stx, id, "notip", {{"username", user}}); });
        bool asked =
            rig.term->wait_for([&] { return rig.term->received_count("C32") > before; }, 30000);
        usleep(ms * 1000);
        sim::pos::Reply cr;
        sim::pos::Options o;
        o.port = rig.port;
        o.insecure = true;
        std::string err;
        EXPECT_TRUE(sim::pos::send(
            o, Framing::Xml, "s-2",
            {{"b_action", "cancel"}, {"b_id", id}, {"username", user}, {"password", "secret"}}, &cr,
            &err))
            << err;
        t.join();
        ASSERT_TRUE(asked);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_EQ(r.raw.find("CANCELED"), r.raw.rfind("CANCELED")) << r.raw;
        EXPECT_EQ(rig.pellox->params_of(user, "sale").size(), sales);
    }
    sim::pos::Reply next =
        rig.sale(Framing::Xml, "emv-after-cancel", "notip", {{"username", "shop:xpi-emv"}});
    expect_approved(next);
    EXPECT_EQ(rig.term->state().c34_decision, 0);
}

}  // namespace
