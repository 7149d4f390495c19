// The reason a reversal carries to the payment server: an approved chip sale
// whose completion on the card fails is reversed, under the card's reason
// unless an earlier cause (the POS gone, the clerk's cancel) is already on
// record, which then stands.
#include "fake_pellox.h"
#include "prompts_fixture.h"

namespace {

struct ReversalReason : Prompts {
    sim::FakePellox pellox;

    void SetUp() override {
        Prompts::SetUp();
        ASSERT_TRUE(pellox.ok()) << pellox.error();
        std::string text = "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox.port()) +
                           "\n[quilvar]\nport=18998\n";
        J_fs_file_write_bytes(ini.c_str(), text.data(), text.size(), 0600);
        ASSERT_EQ(b_read_conf(ini.c_str(), 0), 0) << ini_error;
    }
};

TEST_F(ReversalReason, TheFirstCauseOnRecordStandsOverTheCardsOwn) {
    struct Case {
        const char *card_result;
        const char *earlier;  // none: nothing on record before the completion
        const char *sent;
    } cases[] = {
        {"CARDDECLINE", nullptr, "CARDDECLINE"},
        {"CARDDECLINE", "DELIVERYFAILURE", "DELIVERYFAILURE"},
        {"CARDREMOVED", "DELIVERYFAILURE", "DELIVERYFAILURE"},
        {"DEVICE_ERROR", "CLERKCANCEL", "CLERKCANCEL"},
        {"DEVICE_ERROR", nullptr, "DEVICEFAILURE"},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string user = "shop:reason-" + std::to_string(n++);
        SCOPED_TRACE(user);
        if (n > 1)
            next_case();
        open("10.00", JD_CAPS_EMV | JD_CAPS_DISPLAY);
        J_kvs_set(t->request, "username", user.c_str());
        t->card.entry = 1;
        t->card.cardclass = B_CARDCLASS_CREDIT;
        t->card.emv_flags = 0x40;
        t->auth_outcome = B_AUTH_APPROVED;
        t->upstream.upstream_status = B_UPSTREAM_SUCCESS;
        t->ttid = "7001";
        t->reversal_reason = c.earlier;
        term.script("payment_complete", {{{"result", c.card_result}}});
        run_flow(b_create_state_machine_emvcomplete);
        auto rev = pellox.params_of(user, "reversal");
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0].value("ttid", ""), "7001");
        EXPECT_EQ(rev[0].value("reversal_reason", ""), c.sent);
        EXPECT_EQ(t->reversal_reason, nullptr);  // spent by the reversal
    }
}

}  // namespace
