// The card class decision on the scripted terminal: from the class the
// payment server left, the merchant's classes, the terminal's PIN and class
// prompt, the debit network and the action, which classes the cardholder is
// offered and which class the transaction goes on with.
#include "prompts_fixture.h"

namespace {

using scripted::json;

// Each row of one table puts the merchant, the request and the card in place, runs the card class
// state machine to its end and compares the prompt that was sent and the class or error that came
// out. Rows that expect a prompt queue its answer before the run. Two numberings meet here:
// before, merchant and after hold B_CARDCLASS_* bits, while offered and chosen hold the terminal's
// own bits, where 1 answers to CR, 2 to debit, 4 to CB, 8 to FS and 16 to gift.
constexpr uint32_t CR = B_CARDCLASS_CREDIT, DB = B_CARDCLASS_DEBIT, OD = B_CARDCLASS_OTHERDEBIT,
                   FS = B_CARDCLASS_EBTFS, CB = B_CARDCLASS_EBTCB, GF = B_CARDCLASS_GIFT;
// Rows that leave out the PIN or the class prompt bit settle on CR without asking, though the
// merchant takes CR | DB.
constexpr uint64_t kPrompt = JD_CAPS_PIN | JD_CAPS_CLASSPROMPT | JD_CAPS_DISPLAY;

TEST_F(Prompts, CardClassIsDecidedOrOfferedByTheTable) {
    struct Case {
        const char *name;
        // Zero leaves the class open, while B_CARDCLASS_UNKNOWN is a separate answer: with CR | DB
        // accepted, zero leads to a prompt and UNKNOWN fails, as credit is no way out for such a
        // card.
        uint32_t before;    // the class the card lookup left
        uint32_t merchant;  // the merchant's accepted classes
        uint64_t caps;
        const char *action;   // the request's action
        const char *setting;  // quilvar/unsupportedcard
        bool swiped;
        int network;            // debit_network
        // Counts together with the network: on network 2 "mcdebit" drops debit and the result is
        // CR unasked, while "visadebit" offers 1 | 2.
        const char *cardtypes;  // the merchant's card types
        // EBT classes need a permission for the action at hand; without it FS and CB drop out even
        // when the merchant's class bits hold them.
        const char *trantypes;  // the merchant's permitted types
        // Null leaves the key out of the request, which takes 8 out of the offer: 1 | 4 | 8 with
        // "5.00" becomes 1 | 4 without.
        const char *food;       // b_foodamount
        const char *chosen;     // the terminal bits answered to a prompt
        unsigned offered;       // the terminal bits of the prompt, 0 for none
        // Zero selects the failure checks, so a row cannot expect success with an empty class.
        uint32_t after;         // the class, 0 when the machine fails
        int errcode;            // on failure
    } cases[] = {
        {"known class", DB, CR | DB, kPrompt, "sale", "", true, 0, "", "", nullptr, nullptr, 0, DB,
         0},
        {"credit or debit asked", 0, CR | DB, kPrompt, "sale", "", true, 0, "", "", nullptr, "2",
         1 | 2, DB, 0},
        {"credit chosen", 0, CR | DB, kPrompt, "sale", "", true, 0, "", "", nullptr, "1", 1 | 2, CR,
         0},
        {"no PIN pad: no debit offered", 0, CR | DB, JD_CAPS_CLASSPROMPT, "sale", "", true, 0, "",
         "", nullptr, nullptr, 0, CR, 0},
        {"no class prompt", 0, CR | DB, JD_CAPS_PIN, "sale", "", true, 0, "", "", nullptr, nullptr,
         0, CR, 0},
        {"single class not asked", 0, DB, kPrompt, "sale", "", true, 0, "", "", nullptr, nullptr, 0,
         DB, 0},
        {"visa debit not accepted", 0, CR | DB, kPrompt, "sale", "", true, 2, "mcdebit", "",
         nullptr, nullptr, 0, CR, 0},
        {"visa debit accepted", 0, CR | DB, kPrompt, "sale", "", true, 2, "visadebit", "", nullptr,
         "2", 1 | 2, DB, 0},
        {"EBT food with a food amount", 0, CR | FS | CB, kPrompt, "sale", "", true, 0, "",
         "ebtfssale|ebtcbsale", "5.00", "8", 1 | 4 | 8, FS, 0},
        {"EBT food without a food amount", 0, CR | FS | CB, kPrompt, "sale", "", true, 0, "",
         "ebtfssale|ebtcbsale", nullptr, "4", 1 | 4, CB, 0},
        {"EBT not permitted", 0, CR | FS | CB, kPrompt, "sale", "", true, 0, "", "", "5.00",
         nullptr, 0, CR, 0},
        {"EBT cash never on a return", 0, CR | FS | CB, kPrompt, "return", "", true, 0, "",
         "ebtfsreturn|ebtcbsale", "5.00", "8", 1 | 8, FS, 0},
        {"unknown card, nothing but credit", B_CARDCLASS_UNKNOWN, CR | DB, kPrompt, "sale", "",
         true, 0, "", "", nullptr, nullptr, 0, 0, B_ERR_CARD_NOT_SUPPORTED},
        {"unknown card, other debit alone", B_CARDCLASS_UNKNOWN, CR | OD, kPrompt, "sale", "", true,
         0, "", "", nullptr, nullptr, 0, OD, 0},
        {"unknown card, gift or debit", B_CARDCLASS_UNKNOWN, OD | GF, kPrompt, "sale", "txnreq",
         true, 0, "", "", nullptr, "2", 16 | 2, DB | OD, 0},
        {"unknown card, gift chosen", B_CARDCLASS_UNKNOWN, OD | GF, kPrompt, "sale", "txnreq", true,
         0, "", "", nullptr, "16", 16 | 2, 0, B_ERR_NONFINANCIAL},
        {"unknown card, gift not offered keyed", B_CARDCLASS_UNKNOWN, OD | GF, kPrompt, "sale",
         "txnreq", false, 0, "", "", nullptr, nullptr, 0, DB | OD, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_ini(std::string("unsupportedcard=") + c.setting + "\n");
        open("10.00", c.caps);
        J_kvs_set(t->request, "action", c.action);
        if (c.food)
            J_kvs_set(t->request, "b_foodamount", c.food);
        merchant()->cardclass_bits = c.merchant;
        merchant()->cardtypes = b_merchinfo_explode_perms(c.cardtypes);
        merchant()->trantypes = b_merchinfo_explode_perms(c.trantypes);
        t->card.cardclass = c.before;
        t->card.debit_network = c.network;
        // The last row stays without track data: OD | GF then loses gift, and the one choice left
        // is taken as DB | OD without a prompt.
        if (c.swiped)
            card("trackdata", "%B4111111111111111^X^2512?");
        t->upstream.upstream_resp = J_kvs_create(1);
        J_kvs_set(t->upstream.upstream_resp, "cardtype",
                  c.before == B_CARDCLASS_UNKNOWN ? "unknown" : "visa");
        // The answer has to be queued before the run, because the machine asks in the middle of
        // it.
        if (c.chosen)
            term.script("cardclass", {{{"result", "SUCCESS"}, {"kvs", {{"cardclass", c.chosen}}}}});
        int rc = run_flow(b_create_state_machine_cardclass);
        auto prompts = calls("cardclass");
        if (c.offered) {
            // An assertion that ends the test, since prompts[0] is read next; the rows after a
            // failing one then do not run.
            ASSERT_EQ(prompts.size(), 1u);
            EXPECT_EQ(prompts[0].args["classes"].get<unsigned>(), c.offered);
        } else {
            EXPECT_TRUE(prompts.empty());
        }
        if (c.after) {
            EXPECT_EQ(rc, J_SM_DONE) << res(t, "verbiage");
            EXPECT_EQ(t->card.cardclass, c.after);
        } else {
            EXPECT_EQ(rc, J_SM_ERROR);
            EXPECT_EQ(t->reply.errcode, c.errcode) << res(t, "verbiage");
        }
        next_case();
    }
}

}  // namespace
