// The EMV configuration files a device load stores on the terminal: the
// value-node rules, the files read back from the fake and their nodes, the
// PAN-retrieval file's few differences, the PIN-bypass records, and load
// values the unescaped contactless file must refuse.
#include <set>

#include "load_rig.h"
#include "rba/rba_emv_xml.h"

namespace {

using namespace rbaload;

// One call of the node writer. Both value and dflt may be null, so a message that prints a row has
// to guard against that.
struct NodeCase {
    const char *value, *dflt;
    size_t width;
    bool amount;
    const char *want;  // nullptr: no node
};

TEST(RbaXmlNode, ValueRulesPadCutAndConvertAmounts) {
    const std::string long40(40, '7');
    // Amounts become hundredths and are then zero-padded: "10.00" and "10" both give 1000, so
    // 000000001000 at width 12. With neither value nor default an amount still yields twelve
    // zeros, while a plain field yields no node. Text that is not an amount is dropped, not
    // written as zero. "00840" at width 4 comes out as 0840, and forty sevens at width 0 come out
    // shortened.
    const NodeCase cases[] = {
        {"10.00", nullptr, 12, true, "000000001000"},
        {"10", nullptr, 12, true, "000000001000"},
        {"25", nullptr, 12, true, "000000002500"},
        {"25.00", nullptr, 12, true, "000000002500"},
        {"", "9999.99", 12, true, "000000999999"},
        {nullptr, nullptr, 12, true, "000000000000"},
        {"abc", nullptr, 12, true, nullptr},
        {"00840", nullptr, 4, false, "0840"},
        {"", "0840", 4, false, "0840"},
        {"5", nullptr, 2, false, "05"},
        {nullptr, nullptr, 6, false, nullptr},
        {"", "", 0, false, nullptr},
        {"1", nullptr, 40, false, nullptr},  // 39 zeros would be needed
        {long40.c_str(), nullptr, 0, false, "7777777777777777777777777777777"},
    };
    for (const NodeCase &c : cases) {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("r");
        int added = JD_rba_add_xml_node(root, c.value, c.dflt, c.width, "0x9F1B", c.amount);
        SCOPED_TRACE(std::string(c.value ? c.value : "(null)") + " width " +
                     std::to_string(c.width));
        // The return value counts the nodes added; a refused value must give 0 and also leave no
        // node behind.
        EXPECT_EQ(added, c.want ? 1 : 0);
        if (c.want)
            EXPECT_EQ(text(root, "0x9F1B"), c.want);
        else
            EXPECT_FALSE(child(root, "0x9F1B"));
    }
}

// Starts on an opened terminal whose device holds the contactless fixture data; the load itself is
// left to the test body.
class RbaEmvFiles : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.start()); }
    // The caller owns the document because the returned node is only a handle into it. The local
    // text may go, as load_string copies it. The declaration is checked in the raw text, since
    // pugixml's default parsing leaves it out of the tree.
    pugi::xml_node parse(pugi::xml_document &doc, const std::string &name) {
        std::string xml = rig.file(name);
        pugi::xml_parse_result r = doc.load_string(xml.c_str());
        EXPECT_TRUE(r) << name << ": " << r.description() << "\n" << xml;
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>", 0), 0u);
        pugi::xml_node root = doc.child("tlvtree");
        EXPECT_STREQ(root.attribute("ver").value(), "1.0");
        return child(root, "0x0");
    }
    LoadRig rig;
};

TEST_F(RbaEmvFiles, LoadStoresThreeFilesWithTheApplicationsAndKey) {
    size_t from = rig.mark();
    Outcome o = rig.load(0);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> sent = rig.sent(from);
    EXPECT_EQ(uploads(sent),
              (std::vector<std::string>{"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}));
    EXPECT_EQ(rbaopen::count_prefix(sent, "61."), 0);  // a normal load reads no settings
    EXPECT_EQ(rig.term->state().config[std::make_pair(14, 3)], "LOAD42");

    pugi::xml_document cdoc;
    pugi::xml_node c = parse(cdoc, "EMVCONTACT.XML");
    pugi::xml_node apps = child(c, "0x1000");
    // One AID per RID, numbered on across RIDs.
    EXPECT_EQ(text(child(apps, "0x1001"), "0x9F06"), std::string("07") + kVisa);
    // The 07 before the AID is its length in bytes: 14 hex digits make 7.
    EXPECT_EQ(text(child(apps, "0x1002"), "0x9F06"), std::string("07") + kMc);
    // The description is stored as the hex of its ASCII text, 56 49 53 41 for VISA and so on. The
    // floor limit "10.00" below becomes 1000, padded to eight digits.
    EXPECT_EQ(text(child(apps, "0x1001"), "0x9FFF00"), "5649534120435245444954");
    EXPECT_EQ(text(child(apps, "0x1001"), "0x9F1B"), "00001000");
    EXPECT_EQ(text(child(apps, "0x1001"), "0x9F812B"), "00000000");
    pugi::xml_node key = child(child(c, "0x1100"), "0x1101");
    EXPECT_EQ(text(key, "0x9F06"), "A000000003");
    EXPECT_EQ(text(key, "0x9F22"), "92");
    EXPECT_EQ(text(key, "0x9F8123"), kModulus);
    pugi::xml_node term = child(child(c, "0x1300"), "0x1301");
    // Hex of the ASCII text DEFAULT.
    EXPECT_EQ(text(term, "0x9F8450"), "44454641554C54");
    EXPECT_EQ(text(term, "0x9F35"), "22");
    EXPECT_EQ(text(term, "0x9F8460"), "01");
    // The count catches a dropped node whose tag is not named by the text checks above.
    EXPECT_EQ(std::distance(term.children().begin(), term.children().end()), 1 + 4 + 37);

    pugi::xml_document ldoc;
    pugi::xml_node l = parse(ldoc, "EMVCLESS.XML");
    std::map<std::string, pugi::xml_node> cl;
    // Keyed by the AID without a length prefix, unlike the contact file. The count checks must
    // come before the lookups below, because operator[] inserts an empty node for an absent AID
    // and count would then find it.
    for (pugi::xml_node a : child(l, "0xBF918800").children()) cl[text(a, "0x9F06")] = a;
    // Listed ones, plus the AIDs written without being listed; never the
    // listed-only ones the data does not name.
    EXPECT_TRUE(cl.count(kVisa) && cl.count(kMc) && cl.count("A00000002501"));
    EXPECT_FALSE(cl.count("A0000000033010") || cl.count("A0000000042203"));
    // The fixture's "25" is in whole units, so 2500 hundredths. It sets no other contactless
    // amount for Visa, so the 5000 on the next line does not come from the fixture.
    EXPECT_EQ(text(cl[kVisa], "0x9F92810D"), "000000002500");
    EXPECT_EQ(text(cl[kVisa], "0x9F92810E"), "000000005000");
    EXPECT_EQ(text(cl["A0000000032010"], "0x9F92810D"), "000000999999");
    EXPECT_EQ(text(cl[kMc], "0x9F92810D"), "000000010000");
    // The contactless capabilities set for this AID win over the terminal-wide E0F8C8. The second
    // tag holds the same bytes with the middle one 00 instead of F0.
    EXPECT_EQ(text(cl[kMc], "0x9F918504"), "E0F0C8");
    EXPECT_EQ(text(cl[kMc], "0x9F918505"), "E000C8");
    EXPECT_EQ(text(cl["A00000002501"], "0x9F92810D"), "000000000001");
    pugi::xml_node lkey = child(child(l, "0xBF918801"), "0x1000");
    EXPECT_EQ(text(lkey, "0x9F918704"), kModulus);
    EXPECT_EQ(text(lkey, "0x9F918703"), "03");
    // The currency texts keep their quotes inside the element.
    EXPECT_NE(rig.file("EMVCLESS.XML").find(">\"EUR9782,.1\"<"), std::string::npos);
    pugi::xml_node kernels = child(l, "0xBF918804");
    EXPECT_STREQ(child(kernels, "0x9F918802").attribute("format").value(), "ascii");
}

// Walks both trees side by side; the tags whose texts differ.
void differing(pugi::xml_node a, pugi::xml_node b, std::set<std::string> *tags, bool *shape) {
    // Siblings are paired by position, so both files must keep the same node order. The shape flag
    // is only ever cleared, which lets one flag serve the whole recursion; the caller has to start
    // it as true.
    pugi::xml_node x = a.first_child(), y = b.first_child();
    for (; x && y; x = x.next_sibling(), y = y.next_sibling()) {
        if (std::string(x.attribute("tag").value()) != y.attribute("tag").value())
            *shape = false;
        if (x.type() == pugi::node_pcdata || y.type() == pugi::node_pcdata) {
            // A text node has no tag of its own, so a difference is filed under the element that
            // holds it.
            if (std::string(x.value()) != y.value())
                tags->insert(a.attribute("tag").value());
            continue;
        }
        differing(x, y, tags, shape);
    }
    // One list ran out before the other, so a node was added or left out.
    if (x || y)
        *shape = false;
}

TEST_F(RbaEmvFiles, PanRetrievalFileDiffersOnlyInThreeMastercardNodes) {
    ASSERT_EQ(rig.load(0).result, JD_RESULT_SUCCESS);
    pugi::xml_document a, b;
    pugi::xml_node l = parse(a, "EMVCLESS.XML"), p = parse(b, "EMVCLPR.XML");
    std::set<std::string> tags;
    bool shape = true;
    differing(l, p, &tags, &shape);
    EXPECT_TRUE(shape);
    EXPECT_EQ(tags, (std::set<std::string>{"0x9F918524", "0x9F918525", "0x9F918526"}));
    // The walk yields tag names only, so the values are read here, from the applications whose
    // 0x9F928101 is 0002.
    for (pugi::xml_node app : child(p, "0xBF918800").children()) {
        if (text(app, "0x9F928101") != "0002")
            continue;
        EXPECT_EQ(text(app, "0x9F918524"), "00");
        EXPECT_EQ(text(app, "0x9F918525"), "00");
        EXPECT_EQ(text(app, "0x9F918526"), "08");
    }
}

TEST_F(RbaEmvFiles, LoadValueWithMarkupIsRefusedBeforeAnythingIsUploaded) {
    const char *bad[] = {"FC50<x/>00", "\"0000\"", "12&amp;"};
    for (const char *v : bad) {
        JD_loaddata_t *ld = fixture_ld(true);
        JD_load_set_emvfield(ld, kMc, JD_LOAD_FIELD_TAC_DENY, v, 1);
        // The rig hands the data to the device and then destroys it, so ld must not be used after
        // this call and each round builds a new one.
        rig.set_ld(ld);
        size_t from = rig.mark();
        Outcome o = rig.load(0);
        EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR) << v;
        EXPECT_EQ(o.get("error"), "Failed to upload EMV cless configuration");
        // The contact file normally goes up first, so no upload message at all means the
        // contactless data was checked before any file was sent.
        EXPECT_EQ(rbaopen::count_prefix(rig.sent(from), "62."), 0) << v;
    }
    // A contactless amount that is not one, and a key that is not hex.
    JD_loaddata_t *ld = fixture_ld(true);
    JD_load_set_emvfield(ld, kVisa, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "5<0", 1);
    rig.set_ld(ld);
    size_t from = rig.mark();
    EXPECT_EQ(rig.load(0).result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rbaopen::count_prefix(rig.sent(from), "62."), 0);
    ld = fixture_ld(true);
    // Written as it stands, this modulus would close its element early.
    JD_load_add_capk(ld, "A000000004", "05", "AB</node>", "03", "00");
    rig.set_ld(ld);
    from = rig.mark();
    EXPECT_EQ(rig.load(0).result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(rbaopen::count_prefix(rig.sent(from), "62."), 0);
}

TEST_F(RbaEmvFiles, LoadDataWithoutRidsOrContactlessWritesNoFile) {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "L1", 0);
    // This load data names no AID, and the key by itself must not cause an upload; the load
    // identifier is still written.
    JD_load_add_capk(ld, "A000000003", "92", kModulus, "03", "AB");
    rig.set_ld(ld);
    size_t from = rig.mark();
    ASSERT_EQ(rig.load(0).result, JD_RESULT_SUCCESS);
    std::vector<std::string> sent = rig.sent(from);
    EXPECT_TRUE(uploads(sent).empty());
    EXPECT_EQ(rbaopen::count_prefix(sent, "60.21"), 0);  // no PIN-bypass table
    EXPECT_EQ(rbaopen::count_prefix(sent, "60.14"), 1);
}

TEST_F(RbaEmvFiles, PinBypassAnswerOtherThanTwoFailsTheLoad) {
    // Only the 60.21 message is refused. Other writes get 60.2, the answer taken as success, so
    // the failure is pinned to the PIN-bypass table.
    rig.term->set_handler(60, [](fakerba::Terminal &t, int, const std::string &p) {
        t.reply(p.compare(0, 5, "60.21") == 0 ? "60.9" : "60.2");
    });
    Outcome o = rig.load(0);
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(o.get("error"), "Could not configure PIN Bypass");
}

// The Mastercard record of the PIN-bypass table, by terminal version.
TEST(RbaPinBypass, LastFlagFollowsTheBypassFromVersion220000) {
    struct Case {
        uint32_t version;
        const char *tail;
    } cases[] = {{219999, "55 2 01 0 0 0 0"}, {220000, "55 2 01 0 0 0 2"}};
    for (const Case &c : cases) {
        rbatest::Rig rig;
        ASSERT_TRUE(rig.make(rbatest::Wire::Tcp));
        rig.identify(JD_RBA_MODEL_ISC250, c.version);
        JD_loaddata_t *ld = fixture_ld(false);
        JD_dev_set_ld(rig.dev, ld, 0);
        JD_load_destroy(ld);
        std::string msg = JD_rba_pin_bypass_message(rig.dev);
        ASSERT_EQ(msg.compare(0, 3, "60."), 0);
        std::vector<std::string> records;
        // Skips "60."; records are separated, not ended, by FS, so the last one is added after the
        // loop.
        size_t start = 3;
        for (size_t fs; (fs = msg.find(FS, start)) != std::string::npos; start = fs + 1)
            records.push_back(msg.substr(start, fs - start));
        records.push_back(msg.substr(start));
        // Twelve records come out though the load data names two AIDs. The check is fatal because
        // entries 0, 1 and 11 are indexed next.
        ASSERT_EQ(records.size(), 12u);
        EXPECT_EQ(records[1], std::string("21") + GS + "2" + GS + kMc + "   " + c.tail);
        // Visa has no bypass: zeros either way.
        EXPECT_EQ(records[0], std::string("21") + GS + "1" + GS + kVisa + "   55 0 02 0 0 0 0");
        EXPECT_EQ(records[11].substr(0, 6), std::string("21") + GS + "12" + GS);
    }
}

}  // namespace
