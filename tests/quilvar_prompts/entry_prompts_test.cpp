// The security code of a gift card and the ZIP code of a credit card, asked
// on the scripted terminal, and the pause after a cashback over the maximum.
#include <cstdlib>
#include <string>

#include "jdevices/jd_log.h"
#include "prompts_fixture.h"

namespace {

using scripted::json;

// Builds the answer of a terminal operation that succeeded, with kvs as the values it returns.
json success(json kvs) {
    return json{{"result", "SUCCESS"}, {"kvs", std::move(kvs)}};
}

// Both the gift class and the giftpin flag are needed, and a card that is also credit is not
// asked. Skipping the question is a success: the flow still ends in J_SM_DONE.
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
        // Has to come first, because open creates the transaction that the next lines change. The
        // flags are then added with |= to keep those already set.
        open("10.00", JD_CAPS_PIN);
        t->card.cardclass = c.cardclass;
        t->flags |= c.flags;
        // The answer is scripted even where no question is expected, so a wrong question would be
        // answered and show up in the count below.
        term.script("pin", {success({{"pin", "4321"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_seccode), J_SM_DONE) << res(t, "verbiage");
        auto pins = calls("pin");
        // Fatal on a mismatch, since pins[0] is read next and must exist.
        ASSERT_EQ(pins.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // A security code, with no account given to the terminal.
            EXPECT_EQ(pins[0].args["type"], JD_PIN_TYPE_SECURITY_CODE);
            EXPECT_EQ(pins[0].args["account_len"], 0);
            EXPECT_EQ(card_value("pin"), "4321");
        } else {
            EXPECT_EQ(card_value("pin"), "<none>");
        }
        // Replaces the transaction and moves the mark past the calls made so far; without it the
        // next case would count this one's "pin" call too.
        next_case();
    }
}

// A cancel ends the flow with an error, unlike a skipped question, and leaves no pin in the card
// data.
TEST_F(Prompts, ACanceledSecurityCodeCancelsTheSale) {
    open("10.00", JD_CAPS_PIN);
    t->card.cardclass = B_CARDCLASS_GIFT;
    t->flags |= B_FLAG_GIFTPIN;
    term.script("pin", {json{{"result", "CANCEL"}}});
    EXPECT_EQ(run_flow(b_create_state_machine_seccode), J_SM_ERROR);
    EXPECT_EQ(res(t, "b_errorcode"), "CANCELED");
    EXPECT_EQ(res(t, "verbiage"), "Canceled");
    EXPECT_EQ(card_value("pin"), "<none>");
}

// The first row meets every condition and the others break one each. A terminal without free-form
// input does not fail the sale; the question is just left out.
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
        t->card.cardclass = c.cardclass;
        t->flags |= c.flags;
        if (c.zip_before)
            card("zip", c.zip_before);
        term.script("input", {success({{"input", "12345"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_device_reqzip), J_SM_DONE) << res(t, "verbiage");
        auto inputs = calls("input");
        ASSERT_EQ(inputs.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(inputs[0].args["type"], JD_INPUTTYPE_ZIP);
        }
        // A ZIP code already there must survive: with "90210" before, the scripted "12345" is
        // neither asked for nor stored.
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
        // The cases have no names, so the answer itself identifies the one that failed.
        SCOPED_TRACE(c.answer.dump());
        open("10.00", JD_CAPS_FREEFORM);
        t->card.cardclass = B_CARDCLASS_CREDIT;
        t->flags |= B_FLAG_AVS;
        term.script("input", {c.answer});
        EXPECT_EQ(run_flow(b_create_state_machine_device_reqzip), J_SM_ERROR);
        EXPECT_EQ(res(t, "b_errorcode"), c.errorcode);
        // An error text sent by the terminal is passed on, as with "Keypad locked"; without one
        // the general message is used.
        EXPECT_EQ(res(t, "verbiage"), c.verbiage);
        // Even the CORRECTION answer leaves this at 0, so the flow does not ask for a step back.
        EXPECT_EQ(t->correction, 0);
        EXPECT_EQ(card_value("zip"), "<none>");
        next_case();
    }
}

// "CASHBACK MAX EXCEEDED" stays on the screen for the full 2000 ms pause
// before the choice is asked again; a terminal that cannot show it is asked
// again at once. The device log holds the operations in the order run.
TEST_F(Prompts, ACashbackOverTheMaximumIsShownForTwoSecondsBeforeTheChoiceReturns) {
    // ShortDelay is not used here, because it would cut short the very pause being tested. The
    // first case therefore takes about two seconds.
    struct Case {
        uint64_t caps;
        const char *expected;
    } cases[] = {
        {JD_CAPS_AMOUNTSELECT | JD_CAPS_DISPLAY,
         "select amount|display string|delay:Delay for 2000 ms|select amount|"},
        {JD_CAPS_AMOUNTSELECT, "select amount|select amount|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        write_ini("cashbackamount=20|40\n");
        open("10.00", c.caps);
        t->card.cardclass = B_CARDCLASS_DEBIT;
        // Logging is switched on after open, which provides the device, and before the flow, whose
        // operations it has to record.
        JD_dev_logging_enable_buffer(t->device.dev, JD_LOG_INFO | JD_LOG_DETAIL, 0, 0);
        // The first amount, 10001, is over the maximum and brings the choice back; the second,
        // 500, is accepted and ends up in t->cashback.
        term.script("select_amount",
                    {success({{"amount", "10001"}}), success({{"amount", "500"}})});
        EXPECT_EQ(run_flow(b_create_state_machine_cashback), J_SM_DONE) << res(t, "verbiage");
        EXPECT_EQ(t->cashback, 500);
        // The caller owns the returned buffer, so it is copied into a string and freed at once.
        char *log = JD_dev_logging_get_buffer(t->device.dev);
        ASSERT_NE(log, nullptr);
        std::string text = log;
        free(log);
        // The operations started, in order, with the delay's length.
        std::string ops;
        // An operation's name starts after "): " and runs to the end of the line. Searching on
        // from at + 1 keeps the same entry from being found twice.
        for (size_t at = text.find("OP START ("); at != std::string::npos;
             at = text.find("OP START (", at + 1)) {
            size_t name = text.find("): ", at) + 3;
            std::string op = text.substr(name, text.find('\n', name) - name);
            // Other operations in the log are passed over, so only the order of these three is
            // compared.
            if (op != "select amount" && op != "display string" && op != "delay")
                continue;
            ops += op;
            if (op == "delay") {
                // The length of the pause stands below the start line, so the search begins on the
                // next line. The piece added is "delay:Delay for 2000 ms".
                size_t next_line = text.find('\n', name) + 1;
                size_t detail = text.find("Delay for", next_line);
                ops += ":" + text.substr(detail, text.find('\n', detail) - detail);
            }
            ops += "|";
        }
        EXPECT_EQ(ops, c.expected) << text;
        next_case();
    }
}

}  // namespace
