// Merchant information read from the getperms and cardparams tables, the
// cache and the permission check.
#include "quilvar/merchinfo.h"

#include <gtest/gtest.h>

#include "quilvar/hooks.h"
#include "quilvar/quilvar.h"
#include "quilvar/txn.h"

namespace {

// A parse failure is recorded but does not stop the test, and the message shows the text that
// failed. The caller then goes on with whatever csv holds, so later failures may follow from this
// one.
J_csv csv_of(const char *text) {
    J_csv csv;
    EXPECT_TRUE(J_csv_parse(text, &csv)) << text;
    return csv;
}

// Tests presence, not content: a name stored with an empty value would still count, because only a
// null pointer means absent.
bool has(const J_kvs &k, const char *name) {
    return J_kvs_get(&k, name) != nullptr;
}

// The trantypes field is a list split at "|", and one name may grant others. Here sale, Return and
// void have to yield seven names, among them redemption, reload and merchreturn. "Return" is found
// as "return" and "void" as "VOID", so case does not matter on either side.
TEST(Merchinfo, PermissionsGrantTheirAliases) {
    b_merchinfo m;
    // This table ends its rows with CRLF and the one below with a plain LF; both have to parse.
    // The additional column "obscure" must not disturb the two that are read.
    b_merchinfo_take_perms(
        &m, csv_of("trantypes,admintypes,obscure\r\nsale|Return|void,getperms|imageadd,1\r\n"));
    EXPECT_TRUE(m.perms_loaded);
    for (const char *p :
         {"sale", "redemption", "return", "reload", "credit", "merchreturn", "void", "VOID"})
        EXPECT_TRUE(has(m.trantypes, p)) << p;
    // The empty name is looked up as well, so splitting the list must not leave an empty entry
    // behind.
    for (const char *p : {"activate", "issue", "reversal", ""})
        EXPECT_FALSE(has(m.trantypes, p)) << p;
    EXPECT_TRUE(has(m.admintypes, "imageadd"));

    // A fresh record keeps the grants of the first table out of this check. "issue" brings
    // "activate", which the first table did not grant, and nothing of the sale group.
    b_merchinfo g;
    b_merchinfo_take_perms(&g, csv_of("trantypes,obscure\nissue,1\n"));
    EXPECT_TRUE(has(g.trantypes, "activate"));
    EXPECT_FALSE(has(g.trantypes, "sale"));
}

// Default_merchid is the last four characters of the first merchant id that is not blank:
// 123456789 gives "6789" although MC follows with 42, and a blank VISA id lets INTERAC's 5555
// through. The row without a card type has its "rs" ignored, so industry stays 0, yet
// cardclass_bits still comes out as 0x2. One EMV row is enough to set both EMV flags for the whole
// merchant.
TEST(Merchinfo, CardParametersSetClassesFeaturesAndMerchantIds) {
    struct Case {
        const char *name;
        const char *csv;
        uint32_t cardclass_bits;
        unsigned features;
        bool contact, contactless;
        unsigned industry;
        const char *default_merchid;
    } cases[] = {
        {"VISA and MC only: credit",
         "cardtype,auth_merchid,auth_proc,indcode,emv\nVISA,123456789,tsys,r,\nMC,42,fdr,,\n", 0x2,
         0, false, false, 0x1, "6789"},
        {"INTERAC adds Interac and MACing",
         "cardtype,auth_merchid,indcode\nVISA,,\nINTERAC,5555,rs\n", 0x82, 0x2, false, false, 0x80,
         "5555"},
        {"EMV on any card type", "cardtype,emv\nVISA,CONTACT|contactless\nMC,\n", 0x2, 0x9, true,
         true, 0, ""},
        {"debit, EBT and gift names", "cardtype\nvisadebit\nEBT\nGift\notherdebit\n",
         0x4 | 0x30 | 0x40 | 0x8, 0, false, false, 0, ""},
        {"rows without a card type count for nothing", "cardtype,indcode\n,rs\n", 0x2, 0, false,
         false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b_merchinfo m;
        b_merchinfo_take_cardparams(&m, csv_of(c.csv));
        EXPECT_TRUE(m.cardparams_loaded);
        EXPECT_EQ(m.cardclass_bits, c.cardclass_bits);
        EXPECT_EQ(m.features, c.features);
        EXPECT_EQ(m.emv_contact, c.contact);
        EXPECT_EQ(m.emv_contactless, c.contactless);
        EXPECT_EQ(m.industry, c.industry);
        EXPECT_EQ(m.default_merchid, c.default_merchid);
    }
    // A second table checks the per-card maps, which the cases above leave out. VISA comes first,
    // so its p1 becomes default_proc and MC's p2 does not replace it.
    b_merchinfo m;
    b_merchinfo_take_cardparams(&m,
                                csv_of("cardtype,auth_merchid,auth_proc\nVISA,123,p1\nMC,,p2\n"));
    // Stored as "VISA" and found as "visa": card type lookups ignore case.
    EXPECT_STREQ(J_kvs_get(&m.merchid_by_cardtype, "visa"), "123");
    // A blank field is not stored, so the lookup gives null and not an empty string.
    EXPECT_EQ(J_kvs_get(&m.merchid_by_cardtype, "MC"), nullptr);
    EXPECT_STREQ(J_kvs_get(&m.proc_by_cardtype, "MC"), "p2");
    EXPECT_EQ(m.default_proc, "p1");
    ASSERT_EQ(m.emv_by_cardtype.size(), 0u);
}

// The transaction is destroyed before the merchant module is shut down, because it still points at
// a merchant record. The rest of the teardown also mirrors the setup in reverse.
struct MerchTxn : ::testing::Test {
    b_txn_t *txn = nullptr;
    void SetUp() override {
        b_txn_init();
        b_merchinfo_init();
        J_kvs_t *req = J_kvs_create(1);
        J_kvs_set(req, "username", "Shop:Lane");
        txn = b_txn_create(req, nullptr);
        J_kvs_destroy(req);
    }
    void TearDown() override {
        b_txn_destroy(txn);
        b_merchinfo_deinit();
        b_txn_deinit();
    }
    // Puts a new record in place of the transaction's current one, so no permission, feature or
    // EMV flag of an earlier case carries over. The old record is destroyed before the pointer is
    // overwritten, since nothing else here would release it.
    void grant(const char *trantypes, unsigned features) {
        auto *m = new b_merchinfo();
        m->trantypes = b_merchinfo_explode_perms(trantypes);
        m->features = features;
        b_merchinfo_destroy(static_cast<b_merchinfo *>(txn->merchinfo));
        txn->merchinfo = m;
    }
};

// The check names one missing permission, the first it meets. A feature of the account asks for
// its permission only if the terminal has the matching capability: features 0x1 with caps 0x1
// needs termload, while the same features with caps 0x0 pass without it.
TEST_F(MerchTxn, PermissionCheckByActionAndCapabilities) {
    struct Case {
        const char *name;
        uint32_t action;
        const char *trantypes;
        unsigned features;
        uint64_t caps;
        const char *missing;  // nullptr: allowed
    } cases[] = {
        {"sale with everything", B_ACTION_TXNREQUEST, "admin|cardtype|reversal|void", 0, 0,
         nullptr},
        {"sale without cardtype", B_ACTION_TXNREQUEST, "admin|reversal|void", 0, 0, "cardtype"},
        {"EMV account, EMV terminal: termload first", B_ACTION_TXNSTART,
         "admin|cardtype|emvcomplete", 0x1, 0x1, "termload"},
        {"EMV account, terminal without EMV", B_ACTION_TXNSTART, "admin|cardtype", 0x1, 0x0,
         nullptr},
        {"MAC account and terminal", B_ACTION_TXNSTART, "admin|cardtype|termload", 0x2, 0x4,
         "interacmac"},
        {"finish checks reversal and void only", B_ACTION_TXNFINISH, "reversal", 0x1, 0x1, "void"},
        {"finish with both", B_ACTION_TXNFINISH, "reversal|void", 0x3, 0x5, nullptr},
        {"deviceload on an EMV terminal", B_ACTION_DEVICELOAD, "", 0x1, 0x1, "termload"},
        {"passthrough checks nothing", B_ACTION_PASSTHROUGH, "", 0x3, 0x5, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        grant(c.trantypes, c.features);
        txn->action = c.action;
        txn->device.caps = c.caps;
        char msg[64] = {};
        EXPECT_EQ(b_merchinfo_verifyperms(txn, msg, sizeof msg), c.missing ? 0 : 1);
        if (c.missing) {
            EXPECT_EQ(std::string(msg), std::string("Missing ") + c.missing + " permission");
        }
    }
}

// The terminal session checks permissions and EMV support through hooks that
// the merchant module fills at start.
TEST_F(MerchTxn, TerminalSessionAsksTheMerchantRecord) {
    // These are function pointers called further down, so a null one has to end the test here.
    ASSERT_NE(b_session_merchinfo.verifyperms, nullptr);
    ASSERT_NE(b_session_merchinfo.contact_emv, nullptr);
    ASSERT_NE(b_session_merchinfo.contactless_emv, nullptr);
    grant("admin|reversal|void", 0);
    // Set after grant, which swaps the record. Only the contactless flag is raised, so the two EMV
    // hooks must give different answers.
    static_cast<b_merchinfo *>(txn->merchinfo)->emv_contactless = true;
    txn->action = B_ACTION_TXNREQUEST;
    char msg[64] = {};
    EXPECT_EQ(b_session_merchinfo.verifyperms(txn, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "Missing cardtype permission");
    EXPECT_FALSE(b_session_merchinfo.contact_emv(txn->merchinfo));
    EXPECT_TRUE(b_session_merchinfo.contactless_emv(txn->merchinfo));
}

// Comparing pointers shows that both spellings reach the same cached record and not two equal
// ones.
TEST_F(MerchTxn, CacheIsPerUserInAnyCaseAndCopiesAreIndependent) {
    b_merchinfo *a = b_get_merchinfo("shop:lane");
    EXPECT_EQ(a, b_get_merchinfo("SHOP:LANE"));
    EXPECT_NE(a, b_get_merchinfo("shop:other"));
    a->industry = 0x80;
    grant("", 0);
    static_cast<b_merchinfo *>(txn->merchinfo)->industry = 0x80;
    EXPECT_STREQ(b_merchinfo_to_code(txn), "rs");
    static_cast<b_merchinfo *>(txn->merchinfo)->industry = 0x4;
    EXPECT_STREQ(b_merchinfo_to_code(txn), "m");
    // 0x3 combines 0x1 and 0x2 and has no code of its own, so the result is null and callers must
    // expect that.
    static_cast<b_merchinfo *>(txn->merchinfo)->industry = 0x3;
    EXPECT_EQ(b_merchinfo_to_code(txn), nullptr);
    EXPECT_EQ(a->industry, 0x80u) << "the transaction's copy is its own";
    b_merchinfo_clear_cache();
    // The record is fetched again instead of read through a. Industry is back at 0, so the 0x80
    // written earlier went with the cleared cache.
    EXPECT_EQ(b_get_merchinfo("shop:lane")->industry, 0u);
}

}  // namespace
