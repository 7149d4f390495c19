// The service on the fake Augusta reader (inside the service's test build,
// on the HID stand-in) with the fake payment server, in both POS framings:
// the HID list, device information, a swiped sale and a cancel during the
// wait for the card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_support/pos_rig.h"
#include "nga_peer.h"

using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

// Selects the reader in each request ("usb:" plus this) and is expected back in the HID list and
// in serialnum, so it must equal the serial the fake reports.
const char kSerial[] = "AUG0000001";

bool until(const std::function<bool()> &pred, int ms = 20000) {
    return e2e::until(pred, ms);
}

// The card the fake swipes (as the fake inside the service builds it).
ngapeer::MsrRecord card() {
    // Must stay equal to the record the fake swipes. The swipe test looks for this record's
    // encrypted track in the sale the server received, so a field that differs and enters the
    // encryption makes that search fail.
    ngapeer::MsrRecord r;
    r.track_len[1] = 37;
    r.masked_status = 0x02 | 0x80;
    r.enc_status = 0x02 | 0x80;
    r.serial = kSerial;
    return r;
}

// The sale rule matches on the action alone, so the amount plays no part in the approval and the
// swipe test checks it separately.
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
               {"emv", ""}}}}};
}

// Service, payment server and a directory shared with the fake reader: tests write the card file
// there and read back the commands file.
struct Rig : e2e::PosRig {
    std::string dir;

    // The directory and its card file are made before the service starts. The environment variable
    // is set just around that start, so that nothing launched later picks it up.
    bool start() {
        sim::FakePellox::Options o;
        o.rules = server();
        if (!start_pellox(o))
            return false;
        dir = h.root + "/augusta";
        mkdir(dir.c_str(), 0700);
        cardholder("none");
        setenv("QV_TEST_AUGUSTA", dir.c_str(), 1);
        bool ok = start_service();
        unsetenv("QV_TEST_AUGUSTA");
        return ok;
    }
    // Rewrites the card file while the service runs, so a test can change the card between sales
    // without a restart.
    void cardholder(const char *what) const { e2e::write_file(dir + "/card", what, 0600); }
    std::string commands() const { return e2e::read_file(dir + "/commands"); }
    // Counts occurrences over the whole commands file, which carries over from test to test, so
    // callers compare with a count taken earlier. The search moves on by one character, so
    // overlapping matches count too: "aa" is found twice in "aaa".
    size_t count(const std::string &hex) const {
        std::string all = commands();
        size_t n = 0;
        for (size_t at = all.find(hex); at != std::string::npos; at = all.find(hex, at + 1)) ++n;
        return n;
    }
    // True means that a reply came back, even one carrying an error code: the cancelled sale
    // returns true with CANCELED. A transport failure is recorded here as a test failure as well.
    bool send(Framing f, const Pairs &pairs, sim::pos::Reply *r, int linger_ms = 0) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 60000;
        o.linger_ms = linger_ms;
        std::string e;
        bool ok = sim::pos::send(o, f, "s-1", pairs, r, &e);
        EXPECT_TRUE(ok) << e;
        return ok;
    }
    // The reader is free a moment after the previous reply: ask until it is.
    sim::pos::Reply ask(Framing f, const Pairs &pairs) const {
        sim::pos::Reply r;
        // Waits at most 200 times 50 ms, 10 seconds besides the requests themselves. If the reader
        // is still busy then, the last DEVICE_INUSE reply is returned and the caller's check of
        // b_errorcode fails.
        for (int i = 0; i < 200; ++i) {
            if (!send(f, pairs, &r) || get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
    Pairs request(const std::string &action, const std::string &user, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", user},
                   {"password", "secret"},
                   {"b_device", std::string("usb:") + kSerial},
                   {"b_devicetype", "idtech_augusta"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // The user doubles as b_id, which is what the cancel request names. Tests use a different user
    // for each sale, so looking up the server's sales by user finds that sale alone.
    Pairs sale(const std::string &user) const {
        return request("txnrequest", user,
                       {{"action", "sale"}, {"amount", "10.00"}, {"b_id", user}});
    }
};

const char *name(Framing f) {
    return f == Framing::Stx ? "stx" : "xml";
}

// One rig serves the whole suite, so the command log and the server's record of sales carry over
// between tests.
class AugustaE2E : public ::testing::Test {
  protected:
    static inline Rig *rig = nullptr;
    static void TearDownTestSuite() {
        delete rig;
        // Cleared so that a repeated run of the suite in the same process builds a new rig.
        rig = nullptr;
    }
    void SetUp() override {
        if (!rig) {
            // The pointer stays set even when the start fails, so later tests do not try again and
            // rely on the pid check below.
            rig = new Rig;
            if (!rig->start())
                ADD_FAILURE() << "service did not start: " << rig->s.err();
        }
        ASSERT_GT(rig->s.pid, 0);
        // Takes away a card left by the previous test; the cancel test needs a sale that finds
        // none and keeps waiting.
        rig->cardholder("none");
    }
};

TEST_F(AugustaE2E, HidListAndDeviceInfoShowTheReader) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        sim::pos::Reply list;
        ASSERT_TRUE(rig->send(f, {{"b_action", "hidlist"}}, &list));
        ASSERT_TRUE(list.is_csv) << list.raw;
        EXPECT_NE(list.csv.find("idtech_augusta"), std::string::npos) << list.csv;
        EXPECT_NE(list.csv.find(kSerial), std::string::npos) << list.csv;
        sim::pos::Reply info = rig->ask(f, rig->request("deviceinfo", "shop:lane1"));
        EXPECT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
        EXPECT_EQ(get(info, "device_model"), "IDMR-AB93133") << info.raw;
        EXPECT_EQ(get(info, "serialnum"), kSerial) << info.raw;
        EXPECT_EQ(get(info, "device_fwver"), "2.1.4") << info.raw;
    }
}

TEST_F(AugustaE2E, SwipedSaleIsApprovedWithTheEncryptedCard) {
    const std::string encrypted = ngapeer::hex(card().encrypted_track(1));
    rig->cardholder("swipe");
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:swipe-") + name(f);
        sim::pos::Reply r = rig->ask(f, rig->sale(user));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        // This check means something only together with the search in the server's request below:
        // a wrongly computed track would be absent from the reply too.
        EXPECT_EQ(r.raw.find(encrypted), std::string::npos)
            << "the card stays between server and reader";
        auto sales = rig->pellox->params_of(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_NE(sales[0].dump().find(encrypted), std::string::npos) << sales[0];
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
    }
}

TEST_F(AugustaE2E, CancelDuringTheCardWaitAnswersOnceAndFreesTheReader) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:cancel-") + name(f);
        // Taken before the sale starts, since the log already holds polls and disarms from earlier
        // sales.
        size_t polls = rig->count("7346510130"), disarms = rig->count("7346500132");
        sim::pos::Reply r;
        bool ok = false;
        // The sale blocks until it is answered, so it runs on its own thread; r and ok are read
        // only after the join. The 1500 ms linger leaves time for a wrong second answer to show up
        // in r.after.
        std::thread sale([&] { ok = rig->send(f, rig->sale(user), &r, 1500); });
        // Waits for at least two new polls, so the cancel arrives while the reader is waiting for
        // a card and not while it is still being armed.
        ASSERT_TRUE(until([&] { return rig->count("7346510130") > polls + 1; }));
        sim::pos::Reply c;
        // Sent as XML even when the sale came in STX framing, so a cancel must reach a sale made
        // in the other framing.
        EXPECT_TRUE(rig->send(
            Framing::Xml,
            {{"b_action", "cancel"}, {"b_id", user}, {"username", user}, {"password", "secret"}},
            &c));
        sale.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        EXPECT_TRUE(r.after.empty()) << "one answer: " << r.after;
        EXPECT_TRUE(rig->pellox->params_of(user, "sale").empty());
        // Polled because the disarm may reach the log after the sale's reply.
        EXPECT_TRUE(until([&] { return rig->count("7346500132") > disarms; }))
            << "the reader was disarmed";
        sim::pos::Reply info = rig->ask(f, rig->request("deviceinfo", "shop:lane1"));
        EXPECT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
    }
}

}  // namespace

// A forced full load of the reader, which announces no EMV: no table is
// cleared or loaded, the load answers as one with nothing to do, and the
// next swipe is approved.
TEST_F(AugustaE2E, ForcedFullLoadLeavesTheTablesAndTheNextSwipeIsApproved) {
    // The leading newline ties each prefix to the start of a logged line, so the same digits
    // inside a longer command are not counted.
    auto table_requests = [&] {
        size_t n = 0;
        for (const char *p : {"\n72460404", "\n72460403", "\n72460202", "\n72460203", "\n72460104",
                              "\n72460103", "\n7253012801"})
            n += rig->count(p);
        return n;
    };
    const size_t sent = table_requests();
    sim::pos::Reply r =
        rig->ask(Framing::Stx, rig->request("deviceload", "shop:load", {{"b_forceload", "full"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully") << r.raw;
    EXPECT_EQ(r.raw.find("DEVICE_NOT_LOADED"), std::string::npos) << r.raw;
    EXPECT_EQ(table_requests(), sent) << "no table cleared or loaded";

    rig->cardholder("swipe");
    sim::pos::Reply s = rig->ask(
        Framing::Stx,
        rig->request("txnrequest", "shop:after-load",
                     {{"action", "sale"}, {"amount", "10.00"}, {"b_id", "shop:after-load"}}));
    EXPECT_EQ(get(s, "b_errorcode"), "SUCCESS") << s.raw;
    EXPECT_EQ(get(s, "code"), "AUTH") << s.raw;
}

// Old reports replayed as the reader is armed answer no stripe read: the
// swipe made 300 ms later is the sale's card, read on the first arming.
TEST_F(AugustaE2E, StaleReportsAtArmingDoNotCostTheSwipe) {
    rig->cardholder("stale swipe");
    size_t arms = rig->count("7346500130");
    sim::pos::Reply r =
        rig->ask(Framing::Stx,
                 rig->request("txnrequest", "shop:stale",
                              {{"action", "sale"}, {"amount", "10.00"}, {"b_id", "shop:stale"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
    // An approval alone would not show this: a sale that gave up on the old reports and armed
    // again could still be approved, but would raise the count by two or more.
    EXPECT_EQ(rig->count("7346500130"), arms + 1) << "one arming, one read";
}
