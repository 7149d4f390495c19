// Sales through the shipped quilvar-nogui on the fake TCPX terminal (a
// pseudo-terminal as its serial port) with the fake payment server, in both
// POS framings: a swiped sale, a chip sale the card completes with the
// host's tags, a chip sale the card declines after the approval, a POS
// cancel at points of the card wait and of the chip's start, and a VEGA
// that goes silent in the middle of a chip sale. What the POS
// heard, what the server was asked and what VEGA was sent are the evidence;
// afterwards nothing the service left in its HOME holds the account or the
// track.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/pos_rig.h"
#include "fake_tcpx.h"

using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::has_key;
using sim::pos::Pairs;
namespace cards = faketcpx::cards;
using faketcpx::VegaPacket;
using faketcpx::VegaStep;

namespace {

const std::string kPan = "4761739001010010";
const std::string kTrack2 = kPan + "=25122011143878089";
const std::string kTrack1 = "B" + kPan + "^VISA TEST/CARD^2512201114387808900000";
// The host's EMV answer: authorisation response code "00" and issuer data.
const std::string kHostIcc = "8A023030910A0102030405060708090A";

using e2e::until;

using e2e::name;

std::string be16(size_t v) {
    return std::string{(char)(v >> 8), (char)(v & 0xFF)};
}
std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
std::string vtlv(int tag, const std::string &value) {
    return be16((size_t)tag) + be16(value.size()) + value;
}

// The card's tags at the call-back: account, expiry, cryptogram, amount.
// With track2: the track 2 equivalent too (a card without it leaves the
// service only the server's copy of the account to show, masked all the same).
std::string callback_tags(bool with_track2 = true) {
    return vtlv(0x5A, bin(kPan)) + vtlv(0x5F24, bin("251231")) +
           (with_track2 ? vtlv(0x57, bin(kPan + "D2512201114387808F")) : std::string()) +
           vtlv(0x9F26, bin("0102030405060708")) + vtlv(0x9F27, bin("80")) +
           vtlv(0x82, bin("1980")) + vtlv(0x9F02, bin("000000001000")) +
           vtlv(0x84, bin("A0000000031010"));
}

// VEGA's side of a chip sale: one application, confirmed, the amount, the
// call-back, GO ONLINE; then the stop that ends it (2 approved, 3 declined).
std::vector<VegaStep> chip_script(int final_reason, bool with_track2 = true) {
    std::string e = std::string("VISA CREDIT\nA0000000031010");
    std::string list = std::string(1, (char)e.size()) + e;
    return {
        {2, -1, {VegaPacket{3, 0xFF, list, 0}}},
        {3, -1, {VegaPacket{7, 0xFF, "VISA CREDIT", 0}}},
        {7, 1, {VegaPacket{6, 0xFF, "", 0}}},
        {6, -1, {VegaPacket{18, 3, callback_tags(with_track2), 0}}},
        {18, 1, {VegaPacket{14, 0xFF, "", 0}}},
        {14,
         -1,
         {VegaPacket{17, final_reason, vtlv(0x9F27, bin(final_reason == 2 ? "40" : "00")), 0}}},
    };
}

json approval(double delay = 0) {
    return {{"match", {{"action", "sale"}}},
            {"delay", delay},
            {"reply",
             {{"code", "AUTH"},
              {"ttid", "9001"},
              {"auth", "C9001"},
              {"rcpt_resp_code", "00"},
              {"rcpt_auth", "C9001"},
              {"icc", kHostIcc},
              {"account", kPan}}}};
}

json server(json rules) {
    return {{"rules", std::move(rules)},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", "contact"}}}}};
}

struct Rig : e2e::PosRig {
    std::unique_ptr<faketcpx::Terminal> term;
    std::string device;

    bool start() {
        sim::FakePellox::Options o;
        o.rules = server({approval()});
        bool up = start_pellox(o);
        term = faketcpx::Terminal::pty();
        if (!up || !term)
            return false;
        term->with_state([](faketcpx::State &st) {
            st.model = "iPP320";
            st.serial = "123456 000000AB";
            // The cardholder takes a chip card out a moment after asked.
            st.remove_after_ms = 300;
        });
        device = "SER:" + term->device_path();
        return start_service();
    }
    Pairs sale(const std::string &user) const {
        return {{"b_action", "txnrequest"},
                {"action", "sale"},
                {"amount", "10.00"},
                {"b_device", device},
                {"b_devicetype", "ingenico_tcpx"},
                {"b_id", user},
                {"username", user},
                {"password", "pw"}};
    }
    bool send(Framing f, const Pairs &pairs, sim::pos::Reply *r) const {
        std::string e;
        bool ok = PosRig::send(f, pairs, r, &e, 90000);
        EXPECT_TRUE(ok) << e;
        return ok;
    }
    sim::pos::Reply ask(const Pairs &request, Framing f) const {
        return PosRig::ask(request, f, 90000);
    }
    std::vector<json> seen(const std::string &user, const std::string &action) const {
        return pellox->params_of(user, action);
    }
    // The card is out and the removal wait, if any, is over.
    bool idle() const {
        return until([&] { return !term->state().card_in_reader; }, 20000);
    }
    std::string host_packet_data(int scode) const {
        std::string d;
        for (const faketcpx::HostPacket &hp : term->host_packets())
            if (hp.type == 4 && hp.scode == scode)
                d = hp.data;
        return d;
    }
    // Ends the service; fails for each secret found in a file of its HOME.
    void expect_home_clean() {
        s.ended(false);
        std::vector<std::pair<std::string, std::string>> files;
        e2e::files_under(h.root, &files);
        ASSERT_FALSE(files.empty());
        for (auto &[path, text] : files) {
            if (path.find("/bin/") != std::string::npos)
                continue;
            EXPECT_EQ(text.find(kPan), std::string::npos) << "account number in " << path;
            EXPECT_EQ(text.find(kTrack2.substr(16)), std::string::npos) << "track data in " << path;
        }
    }
};

void expect_approved(const sim::pos::Reply &r) {
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "b_errortext");
    EXPECT_EQ(get(r, "code"), "AUTH");
    EXPECT_NE(get(r, "ttid"), "<none>");
    EXPECT_EQ(get(r, "rcpt_resp_code"), "00");
    EXPECT_TRUE(has_key(r, "rcpt_auth"));
    EXPECT_TRUE(r.raw.find(kPan) == std::string::npos) << "full account in the reply";
    EXPECT_TRUE(get(r, "account") == "XXXXXXXXXXXX0010") << "account not masked";
}

TEST(TcpxSaleE2E, SwipedAndChipSalesAreApprovedAndCompleted) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:swipe-") + name(f);
        rig.term->card_event(cards::swipe(kTrack2, kTrack1));
        sim::pos::Reply r = rig.ask(rig.sale(user), f);
        {
            SCOPED_TRACE("swiped");
            expect_approved(r);
        }
        auto sales = rig.seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
        EXPECT_TRUE(sales[0].value("trackdata", "").find(kTrack2) != std::string::npos)
            << "the server lacks the track";

        user = std::string("shop:chip-") + name(f);
        rig.term->script_transaction(chip_script(2, f == Framing::Stx));
        rig.term->card_event(cards::insert());
        r = rig.ask(rig.sale(user), f);
        {
            SCOPED_TRACE("chip");
            expect_approved(r);
        }
        sales = rig.seen(user, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_FALSE(sales[0].value("icc", "").empty());
        EXPECT_TRUE(rig.seen(user, "reversal").empty());
        EXPECT_EQ(rig.term->transaction_steps_left(), 0u);
        // The host's tags reached VEGA with GO ONLINE, in VEGA's TLV form.
        std::string online = rig.host_packet_data(14);
        EXPECT_NE(online.find(vtlv(0x8A, "00")), std::string::npos);
        EXPECT_NE(online.find(vtlv(0x91, bin("0102030405060708090A"))), std::string::npos);
        EXPECT_TRUE(rig.idle());
    }
    rig.expect_home_clean();
}

TEST(TcpxSaleE2E, AChipThatDeclinesAfterTheApprovalIsNotLeftApproved) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:deny-") + name(f);
        rig.term->script_transaction(chip_script(3));
        rig.term->card_event(cards::insert());
        sim::pos::Reply r = rig.ask(rig.sale(user), f);
        EXPECT_NE(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_NE(get(r, "code"), "AUTH");
        EXPECT_FALSE(has_key(r, "rcpt_auth"));
        ASSERT_EQ(rig.seen(user, "sale").size(), 1u) << r.raw << "\nthe service said:\n"
                                                     << rig.s.err();
        auto rev = rig.seen(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_TRUE(rig.idle());
    }
    rig.expect_home_clean();
}

// A POS cancel at points of the card wait (no card comes) and of the chip's
// start (VEGA slow to ask for the amount): one CANCELED, no approval left
// standing at the server, and the terminal takes the next sale.
TEST(TcpxSaleE2E, PosCancelDuringCardWaitAndChipStartEndsOnce) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (bool chip : {false, true}) {
        for (int ms : {0, 50, 200, 1000}) {
            SCOPED_TRACE(std::string(chip ? "chip start " : "card wait ") + std::to_string(ms));
            std::string user =
                std::string("shop:cancel-") + (chip ? "c" : "w") + std::to_string(ms);
            auto emv_starts = [&] {
                int n = 0;
                for (const faketcpx::HostPacket &hp : rig.term->host_packets())
                    n += hp.type == 4 && hp.scode == 2;
                return n;
            };
            auto stops = [&] {
                int n = 0;
                for (const faketcpx::HostPacket &hp : rig.term->host_packets())
                    n += hp.type == 4 && hp.scode == 17;
                return n;
            };
            int stops_before = stops();
            sim::pos::Reply r;
            bool ok = false;
            // The previous sale's session may still hold the terminal a moment.
            for (int tries = 0; tries < 100; ++tries) {
                int waits = rig.term->received_count("58.A040"), starts = emv_starts();
                rig.term->with_state([](faketcpx::State &st) { st.cards.clear(); });
                if (chip) {
                    std::vector<VegaStep> steps = chip_script(2);
                    steps[1].gap_ms = 1500;  // the confirmation request comes late
                    rig.term->script_transaction(steps);
                    rig.term->card_event(cards::insert());
                }
                std::atomic<bool> answered{false};
                std::thread sale([&] {
                    ok = rig.send(Framing::Stx, rig.sale(user), &r);
                    answered = true;
                });
                // The cancel's clock starts at the point it sweeps.
                until(
                    [&] {
                        return answered || (chip ? emv_starts() > starts
                                                 : rig.term->received_count("58.A040") > waits);
                    },
                    10000);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                sim::pos::Reply c;
                rig.send(Framing::Xml,
                         {{"b_action", "cancel"},
                          {"b_id", user},
                          {"username", user},
                          {"password", "pw"}},
                         &c);
                sale.join();
                if (!ok || get(r, "b_errorcode") != "DEVICE_INUSE")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(ok);
            EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << get(r, "b_errortext");
            EXPECT_TRUE(rig.seen(user, "sale").empty()) << "no authorization asked";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(rig.seen(user, "reversal").empty());
            EXPECT_TRUE(rig.idle());
            if (chip) {
                EXPECT_EQ(stops(), stops_before + 1) << "VEGA's transaction stopped once";
            }
            // The terminal is free for the next sale.
            std::string next = user + "-next";
            rig.term->script_transaction({});
            rig.term->with_state([](faketcpx::State &st) { st.cards.clear(); });
            rig.term->card_event(cards::swipe(kTrack2, kTrack1));
            sim::pos::Reply n = rig.ask(rig.sale(next), Framing::Stx);
            expect_approved(n);
        }
    }
    rig.expect_home_clean();
}

// VEGA goes silent in the middle of a chip sale: at the continue (before
// the server is asked) or at the completion (after it approved). Each sale
// ends within the driver's timers, the POS is answered, an approval the
// card never completed is reversed, and the next sale is approved.
TEST(TcpxSaleE2E, AVegaThatGoesSilentEndsTheSaleAndLeavesNoApproval) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    struct Row {
        const char *what;
        int silent_from;  // the service code of the host packet VEGA stops at
        size_t sales, reversals;
    } rows[] = {
        {"silent at continue", 18, 0, 0},
        {"silent at complete", 14, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string user = std::string("shop:silent-") + std::to_string(row.silent_from);
        rig.term->script_transaction(chip_script(2));
        rig.term->with_state([&](faketcpx::State &st) {
            st.cards.clear();
            st.vega_silent_from = row.silent_from;
        });
        rig.term->card_event(cards::insert());
        auto t0 = std::chrono::steady_clock::now();
        sim::pos::Reply r = rig.ask(rig.sale(user), Framing::Stx);
        auto took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                .count();
        ::testing::Test::RecordProperty(std::string("seconds_") + std::to_string(row.silent_from),
                                        (int)took);
        std::string sent;  // type/service code of each packet VEGA got
        for (const faketcpx::HostPacket &hp : rig.term->host_packets())
            sent += " " + std::to_string(hp.type) + "/" + std::to_string(hp.scode);
        EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << "VEGA was sent" << sent;
        EXPECT_NE(get(r, "b_errorcode"), "<none>") << "the POS was answered";
        EXPECT_NE(get(r, "code"), "AUTH");
        EXPECT_EQ(rig.seen(user, "sale").size(), row.sales);
        EXPECT_TRUE(until([&] { return rig.seen(user, "reversal").size() == row.reversals; }))
            << "every approval the card did not complete is reversed";
        EXPECT_TRUE(rig.idle());
        // VEGA back: the next sale is approved within three tries.
        rig.term->with_state([](faketcpx::State &st) {
            st.vega_silent = false;
            st.cards.clear();
        });
        rig.term->script_transaction({});
        bool approved = false;
        for (int i = 0; i < 3 && !approved; i++) {
            rig.term->card_event(cards::swipe(kTrack2, kTrack1));
            sim::pos::Reply n = rig.ask(rig.sale(user + "-next" + std::to_string(i)), Framing::Stx);
            approved = get(n, "b_errorcode") == "SUCCESS" && get(n, "code") == "AUTH";
        }
        EXPECT_TRUE(approved);
    }
    rig.expect_home_clean();
}

}  // namespace
