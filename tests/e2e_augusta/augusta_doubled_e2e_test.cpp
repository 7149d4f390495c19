// The service on the fake Augusta reader with every frame the reader sends
// doubled on the line (the fault link in front of the fake, both inside the
// service's Augusta test build), in both POS framings: the sale is
// approved, its card read once, and the server sees one sale.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_support/pos_rig.h"
#include "faultlink.h"

using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

// The card the fake swipes ("swipe1": its key serial number).
const char kCardMarker[] = "FFFF9876543210E00001";
// Every reader frame of a sale and then some: the open (seven requests),
// the stripe buffer, arming, polls and the disarm.
constexpr int kFramesDoubled = 400;

struct Rig : e2e::PosRig {
    std::string dir;

    bool start() {
        sim::FakePellox::Options o;
        o.rules = {{"rules",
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
        if (!start_pellox(o))
            return false;
        dir = h.root + "/augusta";
        mkdir(dir.c_str(), 0700);
        e2e::write_file(dir + "/card", "swipe1", 0600);
        setenv("QV_TEST_FAULTS_AUGUSTA", dir.c_str(), 1);
        setenv("QV_TEST_FAULTS_SEED", "7", 1);
        bool ok = start_service("cardwait=6\n");
        unsetenv("QV_TEST_FAULTS_AUGUSTA");
        unsetenv("QV_TEST_FAULTS_SEED");
        return ok;
    }
    // Every reader frame from now on goes to the service twice, the copy a
    // few milliseconds after the frame.
    void double_every_reader_frame() const {
        std::string text;
        for (int n = 1; n <= kFramesDoubled; ++n) {
            faultlink::Rule r;
            r.from = faultlink::Side::Device;
            r.nth = n;
            r.fault = faultlink::Fault::Double;
            r.ms = 1 + n % 7;
            text += faultlink::rule_to_text(r) + "\n";
        }
        e2e::write_file(dir + "/rules.new", text, 0600);
        rename((dir + "/rules.new").c_str(), (dir + "/rules.go").c_str());
        e2e::until([&] { return access((dir + "/rules.go").c_str(), F_OK) != 0; }, 10000);
    }
    void heal() const {
        e2e::write_file(dir + "/heal", "", 0600);
        e2e::until([&] { return access((dir + "/heal").c_str(), F_OK) != 0; }, 10000);
    }
    int64_t state(const std::string &key) const {
        std::istringstream in(e2e::read_file(dir + "/state"));
        std::string k;
        int64_t v = 0;
        while (in >> k >> v)
            if (k == key)
                return v;
        return -1;
    }
    sim::pos::Reply sale(Framing f, const std::string &user) const {
        const Pairs pairs = {{"b_action", "txnrequest"},
                             {"action", "sale"},
                             {"amount", "10.00"},
                             {"b_device", "usb:AUG0000001"},
                             {"b_devicetype", "idtech_augusta"},
                             {"b_id", user},
                             {"username", user},
                             {"password", "secret"},
                             {"b_flags", "notip|nocashback|noconfirm|nosignature"}};
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 120000;
        sim::pos::Reply r;
        // The reader is free a moment after the previous reply.
        for (int i = 0; i < 200; ++i) {
            std::string e;
            EXPECT_TRUE(sim::pos::send(o, f, "s-1", pairs, &r, &e)) << e;
            if (get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
    std::string transcript_tail() const {
        std::string t = e2e::read_file(dir + "/transcript");
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }
};

TEST(AugustaDoubledE2E, ASaleWithEveryReaderFrameDoubledIsApproved) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        const std::string user = std::string("shop:doubled-") + (f == Framing::Stx ? "stx" : "xml");
        SCOPED_TRACE(user);
        rig.double_every_reader_frame();
        sim::pos::Reply r = rig.sale(f, user);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw << "\n" << rig.transcript_tail();
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_TRUE(r.after.empty()) << "one answer: " << r.after;
        auto sales = rig.pellox->params_of(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_NE(sales[0].dump().find(kCardMarker), std::string::npos) << sales[0];
        // The state file is written every 100 ms.
        EXPECT_TRUE(e2e::until([&] { return rig.state("fired") >= 8; }, 5000))
            << "the reader's frames were doubled: " << rig.state("fired");
        // A heal forgets the rules and their count.
        rig.heal();
        EXPECT_TRUE(e2e::until([&] { return rig.state("fired") == 0; }, 5000));
    }
}

}  // namespace
