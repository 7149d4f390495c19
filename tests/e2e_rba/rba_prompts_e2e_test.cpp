// What the cardholder keys, presses and signs on the fake RBA terminal,
// through the shipped quilvar-nogui and libjdevices.so, over TCP and over a
// pseudo-terminal as a serial port, in both POS framings: a debit sale with
// its PIN, a keyed sale with CVV and ZIP, a signed credit sale above the
// no-CVM floor, a tip chosen on the terminal, and the confirm and input
// prompts. The POS reply, the payment server's record and the frames the
// terminal got are the evidence.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"

using namespace e2e;
using namespace rbae2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// The PIN block and key serial number the fake cardholder's PIN entry
// gives; the floor below which no signature is asked.
const char *kPinBlock = "7A3C19E0B2D45F86";
const char *kKsn = "0102030405E000000007";
const char *kFloor = "25.00";

const std::string F(1, fakerba::FS);
const std::string kKeyedRequest = "23." + F + "KWCCOD.K3Z" + F + "1" + F + "H";

// A debit card type next to the credit one, so a debit sale has a card
// type the merchant takes.
json rules() {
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
               {"emv", ""}}}}};
}

class RbaPromptsE2E : public ::testing::TestWithParam<Wire> {
  protected:
    static inline Rig *tcp = nullptr, *serial = nullptr;
    static void TearDownTestSuite() {
        // What the tests left in the service's HOME holds no card data.
        end_suite_rigs({&tcp, &serial}, {kPan, kTrack2, kPinBlock});
    }
    Rig *rig() {
        Rig *&r = GetParam() == Wire::Tcp ? tcp : serial;
        if (!r) {
            r = new Rig();
            r->quilvar_ini = std::string("nocvmfloor=") + kFloor + "\ntippercent=15|18|20\n";
            bool ok = r->start(
                GetParam(),
                [](fakerba::Terminal &t) {
                    fakerba::install_payment(t);
                    fakerba::install_prompts(t);
                },
                rules());
            if (!ok)
                ADD_FAILURE() << "service did not start: " << r->s.err();
        }
        return r;
    }
    void SetUp() override {
        ASSERT_TRUE(rig()->s.pid > 0);
        rig()->pellox->set_rules(rules());
        script([](fakerba::PromptScript &p) {
            p = {};
            p.pin = std::string("0") + kPinBlock + kKsn;
            p.strokes = {{{100, 100}, {200, 150}, {300, 120}}, {{400, 300}, {420, 360}}};
        });
    }
    void script(const std::function<void(fakerba::PromptScript &)> &fn) {
        fakerba::with_prompts(*rig()->term, fn);
    }
    // A sale of `amount` for user; `flags` go as b_flags when not empty.
    Pairs sale(const std::string &user, const std::string &amount, const std::string &flags,
               Pairs extra = {}) {
        Pairs p = {{"b_action", "txnrequest"},
                   {"action", "sale"},
                   {"amount", amount},
                   {"b_device", rig()->device},
                   {"b_devicetype", "ingenico_rba"},
                   {"b_id", user},
                   {"username", user},
                   {"password", "secret"}};
        if (!flags.empty())
            p.push_back({"b_flags", flags});
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // A swiped sale: the card is presented at the card request.
    sim::pos::Reply swiped(Framing f, const Pairs &request) {
        size_t from = rig()->term->transcript().size();
        sim::pos::Reply r;
        {
            Dealer d(*rig()->term, {"visa_swipe"});
            r = rig()->ask(request, f);
        }
        if (!has_key(r, "b_errorcode"))
            ADD_FAILURE() << "no answer; the terminal's link:\n"
                          << link_since(from) << "the service said:\n"
                          << rig()->s.err();
        return r;
    }
    // The frames both ways from transcript entry `from` on, FS as "|".
    std::string link_since(size_t from) {
        std::string out;
        auto t = rig()->term->transcript();
        for (size_t i = from; i < t.size(); i++) {
            std::string p = t[i].payload;
            for (char &c : p)
                if ((unsigned char)c < 0x20)
                    c = c == fakerba::FS ? '|' : '.';
            out += (t[i].from_host ? "> " : "< ") + p + "\n";
        }
        return out;
    }
    Pairs prompt(const std::string &user, const char *action, Pairs extra) {
        Pairs p = {{"b_action", action},        {"username", user},
                   {"password", "secret"},      {"b_id", user},
                   {"b_device", rig()->device}, {"b_devicetype", "ingenico_rba"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    json one_sale(const std::string &user) {
        auto sales = rig()->seen(user, "sale");
        EXPECT_EQ(sales.size(), 1u);
        return sales.empty() ? json::object() : sales[0];
    }
    std::vector<json> images(const std::string &user) {
        std::vector<json> out;
        for (auto &q : rig()->seen(user, "admin"))
            if (q.value("admin", "") == "imageadd")
                out.push_back(q);
        return out;
    }
    static void expect_no_card_data(const sim::pos::Reply &r) {
        for (const char *secret : {kPan, kTrack2, kPinBlock})
            EXPECT_EQ(r.raw.find(secret), std::string::npos) << r.raw;
    }
};

TEST_P(RbaPromptsE2E, DebitSaleSendsThePinBlockAndKsnTheTerminalGave) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:debit-") + name(f);
        int asked = rig()->term->received_count("31.");
        sim::pos::Reply r = swiped(f, sale(user, "10.00", "notip", {{"b_cardclass", "debit"}}));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        expect_no_card_data(r);
        // The DUKPT request names the account the card gave.
        EXPECT_EQ(rig()->term->received_count(std::string("31.D*14") + F + kPan + F + "PIN"),
                  asked + 1);
        json s = one_sale(user);
        EXPECT_EQ(s.value("pin", ""), kPinBlock) << s;
        EXPECT_EQ(s.value("ksn", ""), kKsn) << s;
        EXPECT_EQ(s.value("amount", ""), "10.00") << s;
        // A debit card is not signed for.
        EXPECT_TRUE(images(user).empty());
    }
}

TEST_P(RbaPromptsE2E, KeyedSaleSendsCvvAndZipWithTheirLeadingZeros) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:keyed-") + name(f);
        script([](fakerba::PromptScript &p) {
            p.keyed = std::string("0H") + kPan + "^KEYED/ENTRY^=2512";
            p.numeric = {"0042", "002134"};
        });
        int card = rig()->term->received_count(kKeyedRequest);
        sim::pos::Reply r = rig()->ask(sale(user, "10.00", "key|cvv|avs|notip"), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        expect_no_card_data(r);
        EXPECT_EQ(rig()->term->received_count(kKeyedRequest), card + 1);
        json s = one_sale(user);
        EXPECT_EQ(s.value("account", ""), kPan) << s;
        EXPECT_EQ(s.value("expdate", ""), "1225") << s;
        EXPECT_EQ(s.value("cv", ""), "042") << s;
        EXPECT_EQ(s.value("zip", ""), "02134") << s;
        EXPECT_TRUE(s.value("trackdata", "").empty()) << s;
    }
}

// A swiped credit sale above the floor is signed on the terminal and the
// picture goes to the server as a Group 4 TIFF; below the floor no
// signature is asked.
TEST_P(RbaPromptsE2E, SignatureAboveTheFloorIsStoredAtTheServerAsAGroup4Tiff) {
    if (access("/usr/bin/tiffinfo", X_OK) != 0)
        GTEST_SKIP() << "libtiff's tools are not installed";
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string user = std::string("shop:sign-") + name(f);
        int signs = rig()->term->received_count("20.");
        sim::pos::Reply r = swiped(f, sale(user, "30.00", "notip", {{"b_cardclass", "credit"}}));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_NE(get(r, "b_flowflags").find("SIGCAPTURED"), std::string::npos) << r.raw;
        EXPECT_FALSE(has_key(r, "b_need_signature")) << r.raw;
        EXPECT_EQ(rig()->term->received_count("20."), signs + 1);
        // The three blocks the fake announced were read, in order.
        std::vector<std::string> reads;
        for (const std::string &p : rig()->term->received())
            if (p.rfind("29.1000070", 0) == 0)
                reads.push_back(p);
        ASSERT_GE(reads.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(reads.end() - 3, reads.end()),
                  (std::vector<std::string>{"29.10000700", "29.10000701", "29.10000702"}));

        auto stored = images(user);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value("ttid", ""), get(r, "ttid"));
        EXPECT_EQ(stored[0].value("image_type", ""), "signature");
        std::string b64 = rig()->h.root + "/sign-" + name(f) + ".b64";
        std::string tif = rig()->h.root + "/sign-" + name(f) + ".tif";
        write_file(b64, stored[0].value("image", ""), 0600);
        std::string out;
        ASSERT_EQ(capture("base64 -d " + b64 + " > " + tif + " 2>&1", &out), 0) << out;
        EXPECT_EQ(capture("tiffinfo -D " + tif + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("CCITT Group 4"), std::string::npos) << out;
        EXPECT_EQ(read_file(tif).substr(0, 4), std::string("MM\0*", 4)) << "big-endian TIFF";
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
        EXPECT_TRUE(rig()->seen(user, "reversal").empty());
    }

    std::string user = "shop:sign-floor";
    int signs = rig()->term->received_count("20.");
    sim::pos::Reply r =
        swiped(Framing::Stx, sale(user, "20.00", "notip", {{"b_cardclass", "credit"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(rig()->term->received_count("20."), signs);
    EXPECT_TRUE(images(user).empty());
}

// The cardholder who cancels on the signature screen takes the sale back.
TEST_P(RbaPromptsE2E, CanceledSignatureReversesTheApproval) {
    std::string user = "shop:sign-cancel";
    script([](fakerba::PromptScript &p) { p.sign_status = "1"; });
    sim::pos::Reply r =
        swiped(Framing::Xml, sale(user, "30.00", "notip", {{"b_cardclass", "credit"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
    EXPECT_EQ(one_sale(user).value("amount", ""), "30.00");
    auto rev = rig()->seen(user, "reversal");
    ASSERT_EQ(rev.size(), 1u);
    EXPECT_EQ(rev[0].value("reversal_reason", ""), "CUSTOMERCANCEL");
    EXPECT_TRUE(images(user).empty());

    // The terminal is free for the next sale, which is signed.
    script([](fakerba::PromptScript &p) { p.sign_status = "0"; });
    std::string next = "shop:sign-after-cancel";
    r = swiped(Framing::Stx, sale(next, "30.00", "notip", {{"b_cardclass", "credit"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(images(next).size(), 1u);
}

TEST_P(RbaPromptsE2E, TipChosenOnTheTerminalIsAddedToTheAuthorization) {
    struct Case {
        const char *name;
        Framing framing;
        std::deque<std::string> forms, numeric;  // the cardholder's answers
        const char *examount, *amount;           // "" : no examount
    } cases[] = {
        // 18 % of 10.00, on the middle button.
        {"18% stx", Framing::Stx, {"0B"}, {}, "1.80", "11.80"},
        {"18% xml", Framing::Xml, {"0B"}, {}, "1.80", "11.80"},
        // "Other", then 2.50 keyed as hundredths.
        {"other 2.50", Framing::Xml, {"0O"}, {"0250"}, "2.50", "12.50"},
        // Declined: the amount alone.
        {"no tip", Framing::Stx, {"0\x1b"}, {}, "", "10.00"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string user = "shop:tip-" + std::to_string(n++);
        script([&](fakerba::PromptScript &p) {
            p.forms = c.forms;
            p.numeric = c.numeric;
        });
        int forms = rig()->term->received_count("24.KWASEL.K3Z");
        sim::pos::Reply r = swiped(c.framing, sale(user, "10.00", "", {{"b_cardclass", "credit"}}));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(rig()->term->received_count("24.KWASEL.K3Z"), forms + 1);
        json s = one_sale(user);
        EXPECT_EQ(s.value("amount", ""), c.amount) << s;
        if (*c.examount) {
            EXPECT_EQ(s.value("examount", ""), c.examount) << s;
        } else {
            EXPECT_FALSE(s.contains("examount")) << s;
        }
    }
    // The three choices were offered with their labels.
    std::string form;
    for (const std::string &p : rig()->term->received())
        if (p.rfind("24.KWASEL.K3Z", 0) == 0)
            form = p;
    for (const char *label : {"Bbtna,15%", "Bbtnb,18%", "Bbtnc,20%"})
        EXPECT_NE(form.find(label), std::string::npos) << label;
}

// A held txnstart finished with its amount: the cardholder picks the tip,
// then confirms the total on the terminal before anything is authorized.
TEST_P(RbaPromptsE2E, TxnfinishAsksTheTipAndTheTotalBeforeTheSale) {
    struct Case {
        const char *name, *answer;  // the cardholder's answer to the total
        const char *code;
        size_t sales;
    } cases[] = {
        {"confirmed", "0Y", "SUCCESS", 1},
        {"refused", "0N", "CANCELED", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string user = std::string("shop:finish-") + c.name;
        // 18 % of 10.00, then the total.
        script([&](fakerba::PromptScript &p) { p.forms = {"0B", c.answer}; });
        Pairs start;
        for (auto &kv : sale(user, "", "", {{"b_cardclass", "credit"}}))
            if (kv.first != "amount")
                start.push_back(kv);
        start[0].second = "txnstart";
        sim::pos::Reply r = swiped(Framing::Stx, start);
        ASSERT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "verbiage"), "Transaction started");
        int asked =
            rig()->term->received_count("24.AMTV.K3Z" + F + "TPROMPTLINE1,AMOUNT OK? $11.80");
        sim::pos::Reply f;
        ASSERT_TRUE(rig()->send(Framing::Xml,
                                {{"b_action", "txnfinish"},
                                 {"b_id", user},
                                 {"username", user},
                                 {"password", "secret"},
                                 {"amount", "10.00"}},
                                &f));
        EXPECT_EQ(get(f, "b_errorcode"), c.code) << f.raw;
        EXPECT_EQ(rig()->term->received_count("24.AMTV.K3Z" + F + "TPROMPTLINE1,AMOUNT OK? $11.80"),
                  asked + 1);
        auto sales = rig()->seen(user, "sale");
        ASSERT_EQ(sales.size(), c.sales);
        if (c.sales) {
            EXPECT_EQ(sales[0].value("amount", ""), "11.80") << sales[0];
            EXPECT_EQ(sales[0].value("examount", ""), "1.80") << sales[0];
        }
    }
}

TEST_P(RbaPromptsE2E, ConfirmAndInputAnswerWithWhatTheCardholderEntered) {
    const char *question = "TOTAL 12.34 OK?";
    struct Case {
        const char *action, *what;  // b_message or b_inputtype
        const char *answer;         // the cardholder's, after "24." or "21."
        const char *sent;           // the frame the terminal got
        const char *code, *key, *value;
        int frames;  // how many of `sent`
    } cases[] = {
        {"reqconfirm", question, "0Y", "24.AMTV.K3Z", "SUCCESS", "b_confirmed", "yes", 1},
        {"reqconfirm", question, "0N", "24.AMTV.K3Z", "SUCCESS", "b_confirmed", "no", 1},
        {"reqconfirm", question, "0\x1b", "24.AMTV.K3Z", "CANCELED", "verbiage", "Canceled", 1},
        // A control byte could end the form field: refused, nothing shown.
        {"reqconfirm", "OK?\tYES", "", "24.AMTV.K3Z", "DEVICE_ERROR", "verbiage",
         "Failed to request confirmation, INVALIDUSE", 0},
        {"reqinput", "zip", "002134", "21.00509251", "SUCCESS", "b_input", "02134", 1},
        {"reqinput", "phonenum", "05551234567", "21.00110202", "SUCCESS", "b_input", "5551234567",
         1},
        {"reqinput", "invoicenum", "1", "21.00120235", "CANCELED", "verbiage", "Canceled", 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            std::string user = "shop:prompt-" + std::to_string(n++);
            SCOPED_TRACE(user + " " + c.action + " " + name(f));
            bool confirm = std::string(c.action) == "reqconfirm";
            script([&](fakerba::PromptScript &p) {
                if (*c.answer)
                    (confirm ? p.forms : p.numeric) = {c.answer};
            });
            int sent = rig()->term->received_count(c.sent);
            Pairs ask = prompt(user, c.action, {{confirm ? "b_message" : "b_inputtype", c.what}});
            sim::pos::Reply r = rig()->ask(ask, f);
            EXPECT_EQ(get(r, "b_errorcode"), c.code) << r.raw;
            EXPECT_EQ(get(r, c.key), c.value) << r.raw;
            EXPECT_EQ(rig()->term->received_count(c.sent), sent + c.frames);
        }
    }
    // The question is shown as the POS wrote it.
    EXPECT_GE(rig()->term->received_count("24.AMTV.K3Z" + F + "TPROMPTLINE1," + question), 1);
}

// A POS cancel while the terminal waits for the cardholder ends the
// request at once with CANCELED; a sale canceled at its signature is
// taken back; the terminal then serves the next request.
TEST_P(RbaPromptsE2E, PosCancelWhileTheCardholderIsAskedEndsTheRequest) {
    struct Case {
        const char *name, *action;
        const char *waits_for;  // the frame the terminal is left to answer
        Pairs extra;
    } cases[] = {
        {"confirm", "reqconfirm", "24.AMTV.K3Z", {{"b_message", "OK?"}}},
        {"input", "reqinput", "21.0", {{"b_inputtype", "zip"}}},
        {"pin", "txnrequest", "31.", {{"b_cardclass", "debit"}}},
        {"signature", "txnrequest", "20.", {{"b_cardclass", "credit"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string user = std::string("shop:poscancel-") + c.name;
        bool sale_request = std::string(c.action) == "txnrequest";
        // The cardholder never answers.
        script([](fakerba::PromptScript &p) {
            p.pin.clear();
            p.sign_status.clear();
        });
        int before = rig()->term->received_count(c.waits_for);
        size_t from = rig()->term->transcript().size();
        sim::pos::Reply r;
        std::atomic<bool> answered{false};
        std::thread request([&] {
            r = sale_request ? swiped(Framing::Stx, sale(user, "30.00", "notip", c.extra))
                             : rig()->ask(prompt(user, c.action, c.extra), Framing::Stx);
            answered = true;
        });
        // Ends once the cardholder is asked, or once the request was
        // answered without that (which the reply and the link then show).
        bool asked = until(
            [&] { return rig()->term->received_count(c.waits_for) > before || answered; }, 120000);
        asked = rig()->term->received_count(c.waits_for) > before;
        sim::pos::Reply cr;
        EXPECT_TRUE(rig()->send(
            Framing::Xml,
            {{"b_action", "cancel"}, {"b_id", user}, {"username", user}, {"password", "secret"}},
            &cr));
        request.join();
        ASSERT_TRUE(asked) << "reply: " << r.raw << "\nthe terminal's link:\n"
                           << link_since(from) << "the service said:\n"
                           << rig()->s.err();
        EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
        if (std::string(c.waits_for) == "20.") {
            EXPECT_EQ(rig()->seen(user, "sale").size(), 1u);
            auto rev = rig()->seen(user, "reversal");
            ASSERT_EQ(rev.size(), 1u);
            EXPECT_EQ(rev[0].value("reversal_reason", ""), "CUSTOMERCANCEL");
        } else {
            EXPECT_TRUE(rig()->seen(user, "sale").empty());
        }
    }
    script([](fakerba::PromptScript &p) { p.forms = {"0Y"}; });
    sim::pos::Reply r =
        rig()->ask(prompt("shop:after-cancel", "reqconfirm", {{"b_message", "OK?"}}), Framing::Stx);
    EXPECT_EQ(get(r, "b_confirmed"), "yes") << r.raw;
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaPromptsE2E, ::testing::Values(Wire::Tcp, Wire::Serial),
                         [](const auto &info) { return wire_name(info.param); });

// On a TransArmor terminal the keyed account reaches the server only
// encrypted, which a request for encrypted data alone accepts.
TEST(RbaKeyedEncryptedE2E, KeyedSaleOnATransArmorTerminalSendsTheEncryptedAccount) {
    Rig rig;
    ASSERT_TRUE(rig.start(Wire::Tcp, [](fakerba::Terminal &t) {
        t.with_state([](fakerba::State &s) { s.config[{91, 1}] = "10"; });
        fakerba::install_payment(t);
        fakerba::install_prompts(t);
    })) << rig.s.err();
    fakerba::with_prompts(*rig.term, [](fakerba::PromptScript &p) {
        p.keyed = "0H%B476173******0010^KEYED/CARD^=2512" + F + "3F8A77C0D1E2:1:TAKEY0001";
        p.numeric = {"00123"};
    });
    std::string user = "shop:keyed-ta";
    sim::pos::Reply r = rig.ask({{"b_action", "txnrequest"},
                                 {"action", "sale"},
                                 {"amount", "10.00"},
                                 {"b_device", rig.device},
                                 {"b_devicetype", "ingenico_rba"},
                                 {"b_flags", "key|cvv|encryptedonly"},
                                 {"b_id", user},
                                 {"username", user},
                                 {"password", "secret"}},
                                Framing::Xml);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    auto sales = rig.seen(user, "sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("e_account", ""), "476173******0010|3F8A77C0D1E2") << sales[0];
    EXPECT_EQ(sales[0].value("e_id", ""), "TransArmor|TAKEY0001") << sales[0];
    EXPECT_EQ(sales[0].value("expdate", ""), "1225") << sales[0];
    EXPECT_EQ(sales[0].value("cv", ""), "0123") << sales[0];
    EXPECT_FALSE(sales[0].contains("account")) << sales[0];
}

}  // namespace
