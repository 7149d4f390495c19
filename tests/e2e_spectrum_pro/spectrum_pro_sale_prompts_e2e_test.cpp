// Sales through the shipped quilvar-nogui with a stripe card swiped on the
// fake Spectrum Pro, in both POS framings, where the cardholder answers on
// the PIN pad: the card class, tip and cashback menus and the PIN of a
// debit card. The payment server's record is the evidence; after
// the suite nothing the service left in its HOME holds the PIN block or
// the encrypted card data.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sp_e2e_rig.h"
#include "spectrum_pro_fake.h"

using namespace spe2e;
using nlohmann::json;

namespace {

const char *const F2 =
    "\x06"
    "F2";
const char *const F3 =
    "\x06"
    "F3";
const char *const kPinBlock = "3A5B7C9D1E2F4061";  // the fake PIN pad's default entry

// Credit and debit card types of a retail merchant: tips and cashback are
// offered there.
json rules() {
    json credit = {{"cardtype", "VISA"},
                   {"auth_merchid", "123456789"},
                   {"auth_proc", "tsys"},
                   {"indcode", "r"},
                   {"emv", ""}};
    json debit = credit;
    debit["cardtype"] = "VISADEBIT";
    return {{"cardparams", {credit, debit}}};
}

// The shared rig with the tip and cashback choices in the INI file.
struct SaleRig : Rig {
    bool start_for_sales() {
        sim::FakePellox::Options po;
        po.rules = rules();
        return start(po, "SPE2E0002", "tippercent=15|18|20\ncashbackamount=20|40\n");
    }
};

class SpectrumProPromptSaleE2E : public ::testing::Test {
  protected:
    static inline SaleRig *rig_ = nullptr;
    static inline std::vector<std::string> secrets_;
    static void TearDownTestSuite() {
        if (!rig_)
            return;
        std::string err = rig_->s.err();
        rig_->s.ended(false);
        std::vector<std::pair<std::string, std::string>> files;
        e2e::files_under(rig_->h.root, &files);
        for (const std::string &secret : secrets_) {
            if (secret.empty())
                continue;
            EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in the service's log";
            for (auto &[path, text] : files) {
                if (path.find("/bin/") == std::string::npos) {
                    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
                }
            }
        }
        delete rig_;
        rig_ = nullptr;
    }
    SaleRig *rig() {
        if (!rig_) {
            rig_ = new SaleRig();
            if (!rig_->start_for_sales())
                ADD_FAILURE() << "service did not start: " << rig_->s.err();
            secrets_ = {kPinBlock};
        }
        return rig_;
    }
    int n_ = 0;
    std::string user(const char *what) {
        return std::string("shop:spsale-") + what + "-" + std::to_string(n_++);
    }
    // A swiped sale: the card goes in once the reader waits for it, the
    // keys are the cardholder's answers on the PIN pad.
    sim::pos::Reply sale(Framing f, const std::string &user, const char *amount,
                         const std::vector<std::string> &keys, Pairs extra) {
        Pairs p = rig()->request(user, "txnrequest", {{"action", "sale"}, {"amount", amount}});
        p.insert(p.end(), extra.begin(), extra.end());
        // Each key once the next menu screen shows (the card wait listens
        // for keys too, and must not get them).
        spfake::Reader *reader = rig()->reader.get();
        auto menus = [reader] {
            size_t n = 0;
            for (const auto &screen : reader->state().screens)
                n += screen[3].find("SELECT") != std::string::npos;
            return n;
        };
        size_t base = menus();
        std::atomic<bool> done{false};
        std::thread cardholder([&] {
            for (size_t i = 0; i < keys.size(); ++i) {
                auto shown = [&] { return done || menus() > base + i; };
                auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!shown() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (done)
                    return;
                reader->press_key(keys[i]);
            }
        });
        reader->present_card(spfake::Card::Stripe);
        sim::pos::Reply r = rig()->ask(p, f);
        done = true;
        cardholder.join();
        EXPECT_TRUE(reader->state().queued_keys.empty()) << "every answer was asked for";
        return r;
    }
    json one_sale(const std::string &user) {
        auto sales = rig()->pellox->params_of(user, "sale");
        EXPECT_EQ(sales.size(), 1u);
        if (sales.empty())
            return json::object();
        secrets_.push_back(sales[0].value("e_trackdata", ""));
        return sales[0];
    }
    bool shown(const std::string &line) {
        for (const auto &screen : rig()->reader->state().screens)
            for (const std::string &l : screen)
                if (l.find(line) != std::string::npos)
                    return true;
        return false;
    }
};

TEST_F(SpectrumProPromptSaleE2E, TipChosenOnThePinPadIsAddedToTheSale) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = user("tip");
        sim::pos::Reply r = sale(f, u, "10.00", {F2, F3}, {{"b_cardclass", "credit"}});
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        for (const char *entry : {"TIP: 15 %", "TIP: 18 %", "TIP: 20 %"})
            EXPECT_TRUE(shown(entry)) << entry;
        json s = one_sale(u);
        EXPECT_EQ(s.value("amount", ""), "11.80") << s;
        EXPECT_EQ(s.value("examount", ""), "1.80") << s;
    }
}

TEST_F(SpectrumProPromptSaleE2E, CardClassIsChosenOnThePinPad) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = user("class");
        sim::pos::Reply r = sale(f, u, "10.00", {F3}, {{"b_flags", "notip"}});
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_TRUE(shown("* CREDIT"));
        EXPECT_TRUE(shown("  DEBIT"));
        json s = one_sale(u);
        EXPECT_EQ(s.value("amount", ""), "10.00") << s;
        EXPECT_EQ(s.value("pin", ""), "") << "credit asks no PIN";
    }
}

// A debit sale: the cashback of $20 picked on the PIN pad is charged as
// 20.00 (not 0.20), and the PIN block and key serial number the PIN pad
// gave reach the payment server.
TEST_F(SpectrumProPromptSaleE2E, DebitSaleWithCashbackSendsThePinPadsPin) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = user("debit");
        size_t pins = rig()->reader->state().pin_requests.size();
        sim::pos::Reply r =
            sale(f, u, "10.00", {F3}, {{"b_cardclass", "debit"}, {"b_flags", "notip"}});
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_EQ(r.raw.find(kPinBlock), std::string::npos) << r.raw;
        EXPECT_TRUE(shown("CASHBACK: $20"));
        EXPECT_TRUE(shown("CASHBACK: $40"));
        EXPECT_EQ(rig()->reader->state().pin_requests.size(), pins + 1);
        json s = one_sale(u);
        EXPECT_EQ(s.value("cashbackamount", ""), "20.00") << s;
        EXPECT_EQ(s.value("pin", ""), kPinBlock) << s;
        EXPECT_EQ(s.value("ksn", ""), "FFFF9876543210E00007") << s;
    }
}

}  // namespace
