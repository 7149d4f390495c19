// The security code of a gift card and the ZIP code of a credit card, asked
// on the scripted terminal.
#include "prompts_fixture.h"

namespace {

using scripted::json;

json success(json kvs) {
    return json{{"result", "SUCCESS"}, {"kvs", std::move(kvs)}};
}

TEST_F(Prompts, TheSecurityCodeIsAskedOnlyOfAGiftCardWithGiftpin) {
    struct Case {
        const char *name;
        uint32_t cardclass, flags;
        bool asked;
    } cases[] = {
        {"gift with giftpin", B_CARDCLASS_GIFT, B_FLAG_GIFTPIN, true},
        {"gift without giftpin", B_CARDCLASS_GIFT, 0, false},
        {"credit with giftpin", B_CARDCLASS_CREDIT, B_FLAG_GIFTPIN, false},
        {"gift that is also credit", B_CARDCLASS_GIFT | B_CARDCLASS_CREDIT, B_FLAG_GIFTPIN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open("10.00", JD_CAPS_PIN);
        t->cardclass = c.cardclass;
        t->flags |= c.flags;
        term.script("pin", {success({{"pin", "4321"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_seccode), J_SM_DONE) << res(t, "verbiage");
        auto pins = calls("pin");
        ASSERT_EQ(pins.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // A security code, with no account given to the terminal.
            EXPECT_EQ(pins[0].args["type"], JD_PIN_TYPE_SECURITY_CODE);
            EXPECT_EQ(pins[0].args["account_len"], 0);
            EXPECT_EQ(card_value("pin"), "4321");
        } else {
            EXPECT_EQ(card_value("pin"), "<none>");
        }
        next_case();
    }
}

TEST_F(Prompts, ACanceledSecurityCodeCancelsTheSale) {
    open("10.00", JD_CAPS_PIN);
    t->cardclass = B_CARDCLASS_GIFT;
    t->flags |= B_FLAG_GIFTPIN;
    term.script("pin", {json{{"result", "CANCEL"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_seccode), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
    EXPECT_EQ(res(t, "verbiage"), "Canceled");
    EXPECT_EQ(card_value("pin"), "<none>");
}

TEST_F(Prompts, TheZipCodeIsAskedOnlyOfACreditCardWithAvsAndWithoutKeyOrZip) {
    struct Case {
        const char *name;
        uint64_t caps;
        uint32_t cardclass, flags;
        const char *zip_before;
        bool asked;
    } cases[] = {
        {"credit with avs", JD_CAPS_FREEFORM, B_CARDCLASS_CREDIT, B_FLAG_AVS, nullptr, true},
        {"without avs", JD_CAPS_FREEFORM, B_CARDCLASS_CREDIT, 0, nullptr, false},
        {"keyed", JD_CAPS_FREEFORM, B_CARDCLASS_CREDIT, B_FLAG_AVS | B_FLAG_KEY, nullptr, false},
        {"debit", JD_CAPS_FREEFORM, B_CARDCLASS_DEBIT, B_FLAG_AVS, nullptr, false},
        {"zip already there", JD_CAPS_FREEFORM, B_CARDCLASS_CREDIT, B_FLAG_AVS, "90210", false},
        {"no free-form input", JD_CAPS_DISPLAY, B_CARDCLASS_CREDIT, B_FLAG_AVS, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open("10.00", c.caps);
        t->cardclass = c.cardclass;
        t->flags |= c.flags;
        if (c.zip_before)
            card("zip", c.zip_before);
        term.script("input", {success({{"input", "12345"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_device_reqzip), J_SM_DONE)
            << res(t, "verbiage");
        auto inputs = calls("input");
        ASSERT_EQ(inputs.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(inputs[0].args["type"], JD_INPUTTYPE_ZIP);
        }
        EXPECT_EQ(card_value("zip"), c.asked ? "12345" : (c.zip_before ? c.zip_before : "<none>"));
        next_case();
    }
}

// No answer but the ZIP code lets the sale go on: a correction or a timeout
// fails it as any other failure does.
TEST_F(Prompts, AZipCodeNotGivenFailsTheSale) {
    struct Case {
        json answer;
        const char *errorcode, *verbiage;
    } cases[] = {
        {{{"result", "CANCEL"}}, "CANCELED", "Canceled"},
        {{{"result", "TIMEOUT"}}, "FAILURE", "Failed to get zip code"},
        {{{"result", "CORRECTION"}}, "FAILURE", "Failed to get zip code"},
        {{{"result", "DEVICE_ERROR"}, {"kvs", {{"error", "Keypad locked"}}}},
         "FAILURE",
         "Keypad locked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.dump());
        open("10.00", JD_CAPS_FREEFORM);
        t->cardclass = B_CARDCLASS_CREDIT;
        t->flags |= B_FLAG_AVS;
        term.script("input", {c.answer});
        EXPECT_EQ(run_flow(b_create_state_machine_device_reqzip), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), c.errorcode);
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        EXPECT_EQ(t->correction, 0);
        EXPECT_EQ(card_value("zip"), "<none>");
        next_case();
    }
}

}  // namespace
