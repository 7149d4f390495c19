// Swiped sales through the shipped quilvar-nogui against the fake Spectrum
// Pro reader on a pty, in both POS framings: the approval with the
// encrypted card data reaching the payment server, a POS cancel swept
// across the card wait, a POS that goes away mid-sale, and no card data
// left in the service's HOME afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nga_peer.h"
#include "sp_e2e_rig.h"

using namespace spe2e;

namespace {

const char kPan[] = "4761739001010010";
const char kTrack2[] = ";4761739001010010=25121011000012345678?";
const std::string kMasked1 = "%B4761********0010^TEST/CARDHOLDER^2512*****************?";
const std::string kMasked2 = ";4761********0010=2512***************?";

bool until(const std::function<bool()> &pred, int ms = 20000) {
    return e2e::until(pred, ms);
}

// The server approves a sale and sends the account back in clear: the POS
// must get it masked all the same.
nlohmann::json server() {
    return {{"rules",
             {{{"match", {{"action", "sale"}}},
               {"reply",
                {{"code", "AUTH"},
                 {"ttid", "9001"},
                 {"auth", "C9001"},
                 {"rcpt_resp_code", "00"},
                 {"rcpt_auth", "C9001"},
                 {"account", kPan}}}}}},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", ""}}}}};
}

// The encrypted tracks the fake's stripe record carries, as hex.
std::string encrypted(int track) {
    ngapeer::MsrRecord r;
    r.track_len[0] = unsigned(kMasked1.size());
    r.track_len[1] = unsigned(kMasked2.size());
    return ngapeer::hex(r.encrypted_track(track));
}

// Requests to listen for the PIN pad's keys: only the card wait sends them.
size_t listens(const Rig &rig) {
    size_t n = 0;
    for (const std::string &c : rig.reader->commands()) n += c == "75460B";
    return n;
}

class SpectrumProSaleE2E : public SpectrumProE2E {
  protected:
    static void TearDownTestSuite() {
        // What the sales left in the service's HOME holds no card data.
        if (rig_) {
            rig_->s.ended(false);
            std::vector<std::pair<std::string, std::string>> files;
            e2e::files_under(rig_->h.root, &files);
            for (const auto &[path, text] : files) {
                if (path.find("/bin/") != std::string::npos)
                    continue;
                for (const std::string &secret :
                     {std::string(kPan), std::string(kTrack2), encrypted(1)})
                    EXPECT_EQ(text.find(secret), std::string::npos) << "card data in " << path;
            }
        }
        SpectrumProE2E::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_GT(rig()->s.pid, 0) << rig()->s.err();
        rig()->pellox->set_rules(server());
    }
    Pairs sale(const std::string &u) const {
        return rig_->request(u, "txnrequest", {{"action", "sale"}, {"amount", "10.00"}});
    }
    // The reader is back to rest: free, quiet, passthrough off.
    void expect_reader_free(Framing f) {
        sim::pos::Reply info = rig()->ask(rig()->request(user("info"), "deviceinfo"), f);
        EXPECT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
        spfake::Reader::State s = rig()->reader->state();
        EXPECT_FALSE(s.passthrough);
        EXPECT_FALSE(s.listening);
        EXPECT_TRUE(s.beeper);
        EXPECT_FALSE(s.card_seated);
    }
};

TEST_F(SpectrumProSaleE2E, SwipedSaleIsApprovedWithTheEncryptedCard) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = user("swipe");
        rig()->reader->present_card(spfake::Card::Stripe);
        sim::pos::Reply r = rig()->ask(sale(u), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_EQ(get(r, "account"), "XXXXXXXXXXXX0010") << r.raw;
        EXPECT_EQ(get(r, "rcpt_resp_code"), "00") << r.raw;
        EXPECT_EQ(get(r, "rcpt_auth"), "C9001") << r.raw;
        EXPECT_EQ(r.raw.find(kPan), std::string::npos) << r.raw;
        EXPECT_EQ(r.raw.find(encrypted(1)), std::string::npos)
            << "the card stays between server and reader";
        auto sales = rig()->pellox->params_of(u, "sale");
        ASSERT_EQ(sales.size(), 1u);
        std::string sent = sales[0].dump();
        EXPECT_NE(sent.find(encrypted(1)), std::string::npos) << sent;
        EXPECT_NE(sent.find("FFFF9876543210E0"), std::string::npos) << "the key serial number";
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
        expect_reader_free(f);
    }
}

TEST_F(SpectrumProSaleE2E, CancelDuringTheCardWaitAnswersOnceAndFreesTheReader) {
    for (int delay_ms : {0, 50, 200, 1000}) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(std::to_string(delay_ms) + " ms " + name(f));
            std::string u = user("cancel");
            size_t before = listens(*rig());
            sim::pos::Reply r;
            bool ok = false;
            std::thread t([&] {
                sim::pos::Options o;
                o.port = rig()->port;
                o.insecure = true;
                o.timeout_ms = 60000;
                o.linger_ms = 1500;
                std::string err;
                // The reader may still be closing after the previous request.
                for (int i = 0; i < 200; ++i) {
                    ok = sim::pos::send(o, f, "s-1", sale(u), &r, &err);
                    if (!ok || get(r, "b_errorcode") != "DEVICE_INUSE")
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            // The card wait has begun once the PIN pad listens for its keys.
            bool waiting = until([&] { return listens(*rig()) > before; });
            EXPECT_TRUE(waiting) << testing::PrintToString(rig()->reader->commands());
            if (!waiting) {
                t.join();
                FAIL() << r.raw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            sim::pos::Reply c;
            std::string err;
            EXPECT_TRUE(rig()->send(
                Framing::Xml,
                {{"b_action", "cancel"}, {"b_id", u}, {"username", u}, {"password", "secret"}}, &c,
                &err))
                << err;
            t.join();
            ASSERT_TRUE(ok) << testing::PrintToString(rig()->reader->commands());
            EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
            EXPECT_TRUE(r.after.empty()) << "one answer: " << r.after;
            EXPECT_TRUE(rig()->pellox->params_of(u, "sale").empty());
            expect_reader_free(f);
        }
    }
    // And the next sale goes through.
    rig()->reader->present_card(spfake::Card::Stripe);
    sim::pos::Reply r = rig()->ask(sale(user("after")), Framing::Stx);
    EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
}

TEST_F(SpectrumProSaleE2E, APosThatGoesAwayMidSaleLeavesTheReaderFree) {
    // The POS gives up at points across the sale: at once, while the reader
    // is still being opened with answers owed, in the card wait, while the
    // card is in, while the stripe is read or the server asked. The server
    // holds each sale three seconds, so the last cut points fall while it
    // is asked.
    rig()->pellox->set_rules({{"delays", {{"sale", 3}}}});
    for (int gone_ms : {0, 50, 300, 1200, 2500, 4000}) {
        SCOPED_TRACE(std::to_string(gone_ms) + " ms");
        // A sale cut short before its card wait would leave the card to go
        // in at a later status poll.
        if (gone_ms >= 1200)
            rig()->reader->present_card(spfake::Card::Stripe);
        // The POS hangs up that long after its request went out (the TLS
        // handshake before it takes its own time, more so under load).
        sim::pos::Options o;
        o.port = rig()->port;
        o.insecure = true;
        o.give_up_ms = gone_ms;
        sim::pos::Reply r;
        std::string err;
        std::string u = user("gone");
        for (int i = 0; i < 200; ++i) {
            if (!sim::pos::send(o, Framing::Stx, "s-1", sale(u), &r, &err) ||
                get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Whatever became of that sale, the reader comes back to rest.
        ASSERT_TRUE(until(
            [&] {
                spfake::Reader::State s = rig()->reader->state();
                return !s.passthrough && !s.listening && s.beeper;
            },
            30000));
        rig()->reader->pull_card();  // a card left in by a sale cut short
        expect_reader_free(Framing::Stx);
        if (HasFailure())
            break;
    }
    rig()->pellox->set_rules(nlohmann::json::object());
    if (HasFailure())
        return;
    rig()->reader->present_card(spfake::Card::Stripe);
    sim::pos::Reply r = rig()->ask(sale(user("healthy")), Framing::Xml);
    EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
}

}  // namespace

// A forced full load of a reader that announces no EMV: the payment server
// has no EMV configuration for it, so nothing of its tables is touched, the
// load answers as one with nothing to do, and the next swipe is approved.
TEST_F(SpectrumProSaleE2E, ForcedFullLoadLeavesTheTablesAndTheNextSwipeIsApproved) {
    const spfake::Reader::State before = rig()->reader->state();
    auto table_requests = [&] {
        size_t n = 0;
        for (const std::string &c : rig()->reader->commands())
            for (const char *p : {"72460404", "72460403", "72460202", "72460203", "72460104",
                                  "72460103", "72468803"})
                n += c.rfind(p, 0) == 0;
        return n;
    };
    const size_t sent = table_requests();
    sim::pos::Reply r = rig()->ask(
        rig()->request(user("load"), "deviceload", {{"b_forceload", "full"}}), Framing::Stx);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully") << r.raw;
    EXPECT_EQ(r.raw.find("DEVICE_NOT_LOADED"), std::string::npos) << r.raw;
    EXPECT_EQ(table_requests(), sent) << "no table cleared or loaded";
    const spfake::Reader::State after = rig()->reader->state();
    EXPECT_EQ(after.capks, before.capks);
    EXPECT_EQ(after.aids, before.aids);
    EXPECT_EQ(after.terminal, before.terminal);

    std::string u = user("after-load");
    rig()->reader->present_card(spfake::Card::Stripe);
    sim::pos::Reply s = rig()->ask(sale(u), Framing::Stx);
    EXPECT_EQ(get(s, "b_errorcode"), "SUCCESS") << s.raw;
    EXPECT_EQ(get(s, "code"), "AUTH") << s.raw;
}
