// Terminal loading and printing through the shipped quilvar-nogui and
// libjdevices.so on the fake RBA terminal (over TCP and over a
// pseudo-terminal as a serial port), with the fake payment server's
// terminal-load answers: what the terminal stores is read back and checked
// against what the server sent, and the next sale must find it loaded.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"

using namespace rbae2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

const char *kUser = "shop:lane1";

// A merchant with contact and contactless EMV for Visa, so the service
// loads the EMV configuration; the terminal-load answers are the fixtures
// or one of their variants.
json merchant(const std::string &variant = "") {
    json visa = {{"cardtype", "VISA"},
                 {"auth_merchid", "123456789"},
                 {"auth_proc", "tsys"},
                 {"indcode", "r"},
                 {"emv", "CONTACT|CONTACTLESS"}};
    json approval = {{"match", {{"action", "sale"}}},
                     {"reply",
                      {{"code", "AUTH"},
                       {"ttid", "9001"},
                       {"auth", "C9001"},
                       {"rcpt_resp_code", "00"},
                       {"rcpt_auth", "C9001"}}}};
    json r = {{"cardparams", json::array({visa})}, {"rules", json::array({approval})}};
    if (!variant.empty())
        r["termload_variant"] = variant;
    return r;
}

pugi::xml_node child(pugi::xml_node parent, const std::string &tag) {
    return parent.find_child_by_attribute("node", "tag", tag.c_str());
}
std::string text(pugi::xml_node parent, const std::string &tag) {
    return child(parent, tag).text().get();
}

std::string hex_len(const std::string &aid) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02X", (unsigned)(aid.size() / 2) & 0xFF);
    return buf + aid;
}

struct Svc : Rig {
    bool start(Wire w, const std::string &model, const std::string &variant = "") {
        return Rig::start(
            w,
            [&](fakerba::Terminal &t) {
                fakerba::install_payment(t);
                fakerba::install_prompts(t);
                t.with_state([&](fakerba::State &s) { s.model = model; });
            },
            merchant(variant));
    }
    Pairs request(const char *action, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", kUser},
                   {"password", "pw"},
                   {"b_device", device},
                   {"b_devicetype", "ingenico_rba"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    size_t termload(const std::string &item) const {
        size_t n = 0;
        for (const json &q : seen(kUser, "termload")) n += q.value("termload", "") == item;
        return n;
    }
    // The file as the terminal stored it, parsed; false when it has none.
    bool file(const std::string &name, pugi::xml_document *doc) const {
        fakerba::State st = term->state();
        auto it = st.files.find(name);
        if (it == st.files.end())
            return false;
        pugi::xml_parse_result r = doc->load_string(it->second.c_str());
        EXPECT_TRUE(r) << name << ": " << r.description() << "\n" << it->second;
        return r;
    }
};

class RbaLoadE2E : public ::testing::TestWithParam<Wire> {
  protected:
    void SetUp() override {
        fixtures = sim::termload_fixtures();
        ASSERT_TRUE(fixtures.is_object()) << "the fake server's fixtures could not be read";
    }
    json fixtures;
};

// The applications and CA public keys of the fixtures, each where the
// terminal looks for it in its three EMV files.
void expect_fixture_in_files(const Svc &svc, const json &fx) {
    pugi::xml_document contact;
    ASSERT_TRUE(svc.file("EMVCONTACT.XML", &contact));
    pugi::xml_node root = child(contact.child("tlvtree"), "0x0");
    std::vector<std::string> aids;
    for (pugi::xml_node app : child(root, "0x1000").children("node"))
        aids.push_back(text(app, "0x9F06"));
    for (const json &a : fx["aidlist"])
        EXPECT_NE(std::find(aids.begin(), aids.end(), hex_len(a["aid"])), aids.end()) << a;
    size_t keys = 0;
    for (pugi::xml_node k : child(root, "0x1100").children("node")) {
        ++keys;
        bool found = false;
        for (const json &c : fx["capks"])
            found |= text(k, "0x9F06") == c["rid"] && text(k, "0x9F22") == c["key_index"] &&
                     text(k, "0x9F8123") == c["modulus"] && text(k, "0x9F8122") == c["exponent"] &&
                     text(k, "0x9F8121") == c["checksum"];
        EXPECT_TRUE(found) << text(k, "0x9F06") << " " << text(k, "0x9F22");
    }
    EXPECT_EQ(keys, fx["capks"].size());

    for (const char *name : {"EMVCLESS.XML", "EMVCLPR.XML"}) {
        SCOPED_TRACE(name);
        pugi::xml_document cless;
        ASSERT_TRUE(svc.file(name, &cless));
        pugi::xml_node croot = child(cless.child("tlvtree"), "0x0");
        std::vector<std::string> moduli;
        for (pugi::xml_node k : child(croot, "0xBF918801").children("node"))
            moduli.push_back(text(k, "0x9F918704"));
        ASSERT_EQ(moduli.size(), fx["capks"].size());
        for (const json &c : fx["capks"])
            EXPECT_NE(std::find(moduli.begin(), moduli.end(), c["modulus"]), moduli.end());
        // Visa's contactless no-CVM limit of the card parameters, in
        // hundredths over twelve digits.
        std::string nocvm;
        for (const json &p : fx["cardparams"])
            if (p["rid_or_aid"] == "A0000000031010" && p.value("is_contactless", "") == "1")
                nocvm = p.value("ctls_nocvm_limit", "");
        ASSERT_FALSE(nocvm.empty());
        bool visa = false;
        for (pugi::xml_node app : child(croot, "0xBF918800").children("node"))
            if (text(app, "0x9F06") == "A0000000031010") {
                visa = true;
                EXPECT_EQ(text(app, "0x9F92810E"),
                          std::string(10 - nocvm.size(), '0') + nocvm + "00");
            }
        EXPECT_TRUE(visa);
    }
}

TEST_P(RbaLoadE2E, DeviceLoadStoresTheServersEmvConfigurationAndTheNextSaleNeedsNoReload) {
    Svc svc;
    ASSERT_TRUE(svc.start(GetParam(), "iSC250")) << svc.s.err();
    std::string loadid = fixtures["loadid"]["id"];

    sim::pos::Reply r = svc.ask(svc.request("deviceload"), Framing::Stx);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "code"), "AUTH");
    EXPECT_EQ(get(r, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(r, "id"), loadid);
    // The open put the forms on the blank terminal first; the load adds
    // the three EMV files.
    std::vector<std::string> files = svc.term->state().stored;
    std::vector<std::string> emv;
    for (const std::string &f : files)
        if (f.compare(0, 3, "EMV") == 0)
            emv.push_back(f);
    EXPECT_EQ(emv, (std::vector<std::string>{"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}));
    EXPECT_EQ(svc.term->received_count("60.21"), 1);  // the PIN-bypass table
    expect_fixture_in_files(svc, fixtures);

    // Asked again (the other framing), the terminal holds that load
    // already: the server's load id is checked and nothing goes up.
    sim::pos::Reply again = svc.ask(svc.request("deviceload"), Framing::Xml);
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(get(again, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(again, "id"), loadid);
    EXPECT_EQ(svc.term->state().stored, files);
    EXPECT_EQ(svc.termload("capks"), 1u) << "load data is fetched once per load id";

    // The sale that follows finds the terminal loaded.
    size_t loadids = svc.termload("loadid");
    sim::pos::Reply sale;
    {
        Dealer d(*svc.term, {"visa_chip"});
        sale = svc.ask({{"b_action", "txnrequest"},
                        {"action", "sale"},
                        {"amount", "10.00"},
                        {"b_device", svc.device},
                        {"b_devicetype", "ingenico_rba"},
                        {"b_id", "after-load"},
                        {"username", kUser},
                        {"password", "pw"}},
                       Framing::Stx);
    }
    EXPECT_EQ(get(sale, "b_errorcode"), "SUCCESS") << sale.raw;
    EXPECT_EQ(svc.seen(kUser, "sale").size(), 1u);
    EXPECT_EQ(svc.termload("loadid"), loadids) << "the sale asked for the load id again";
    EXPECT_EQ(svc.term->state().stored, files) << "the sale reloaded";
}

TEST_P(RbaLoadE2E, LoadValueHoldingMarkupIsRefusedAndNothingIsUploaded) {
    Svc svc;
    ASSERT_TRUE(svc.start(GetParam(), "iSC250", "markup")) << svc.s.err();
    sim::pos::Reply r = svc.ask(svc.request("deviceload"), Framing::Stx);
    EXPECT_EQ(get(r, "b_errorcode"), "DEVICE_NOT_LOADED") << r.raw;
    EXPECT_EQ(get(r, "verbiage"), "Failed to upload EMV cless configuration") << r.raw;
    // The open put its forms on the blank terminal; of the load, nothing
    // reached it: no EMV file, not even in part, and no PIN-bypass table.
    for (const std::string &m : svc.term->received())
        EXPECT_FALSE(m.compare(0, 3, "62.") == 0 && m.find("EMVC") != std::string::npos) << m;
    for (const std::string &f : svc.term->state().stored) EXPECT_NE(f.compare(0, 3, "EMV"), 0) << f;
    EXPECT_EQ(svc.term->received_count("60.21"), 0);
}

// Printing caps only on the iWL250, the one RBA terminal with a printer.
TEST_P(RbaLoadE2E, DevicePrintOnAnIwl250PrintsAndAFailedPrintSaysSo) {
    Svc svc;
    ASSERT_TRUE(svc.start(GetParam(), "iWL250")) << svc.s.err();
    std::string receipt;
    // Three blocks of print data; no blank at the end, which the XML
    // framing trims from every value.
    for (int i = 1; i <= 100; ++i)
        receipt += (i > 1 ? "\n" : "") + std::string("LINE ") + std::to_string(i) + "  ITEM  10.00";
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        size_t before = svc.term->state().printed.size();
        int blocks = svc.term->received_count("91.");
        sim::pos::Reply r = svc.ask(svc.request("deviceprint", {{"b_text", receipt}}), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "verbiage"), "Receipt printed");
        EXPECT_EQ(svc.term->received_count("91.") - blocks, 3);
        std::vector<std::string> printed = svc.term->state().printed;
        ASSERT_EQ(printed.size(), before + 1);
        EXPECT_EQ(printed.back(), receipt);
    }

    // The printer answers the last block with a failure.
    svc.term->set_handler(91, [](fakerba::Terminal &t, int, const std::string &p) {
        if (p.size() > 3 && (p[3] == '0' || p[3] == '3'))
            t.reply("91.9");
    });
    sim::pos::Reply bad = svc.ask(svc.request("deviceprint", {{"b_text", receipt}}), Framing::Stx);
    EXPECT_EQ(get(bad, "b_errorcode"), "DEVICE_ERROR") << bad.raw;
    EXPECT_EQ(get(bad, "verbiage"), "Printing failed: Failed to print");
}

INSTANTIATE_TEST_SUITE_P(Wires, RbaLoadE2E, ::testing::Values(Wire::Tcp, Wire::Serial),
                         [](const auto &info) { return wire_name(info.param); });

}  // namespace
