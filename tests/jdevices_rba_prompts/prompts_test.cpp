// The RBA driver's prompts against the fake terminal: the card class
// choice, tips and cashback with the other-amount entry, the confirmation,
// numeric input, and the refusal of POS text that could end a field.
#include <gtest/gtest.h>

#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "jdevices_rba_prompts/prompt_rig.h"

namespace {

using rbaprompt::FS;
using rbaprompt::Outcome;
using rbaprompt::PromptRig;
using rbaprompt::shown;

// Runs the selection and text prompts against the fake terminal and compares the reported keys
// with the exact request frames. The helpers start one operation each and return its Outcome;
// select() first loads the amounts into the device. Form screens answer message 24 with a status
// and a key letter, numeric entries answer message 21 with a status and text, and each has its own
// script list. Rows that expect no prompt also check that nothing was sent. Most tables reuse one
// rig, so scripts are replaced before each prompt and frames are counted from a fresh mark.
const std::string F(1, FS);
// The key byte a form returns for cancel. It follows status 0, because to the form a cancel is a
// key press like the others.
const std::string kEsc = "\x1B";

// classes is a mask of JD_CARDCLASS bits; the answer comes back under "cardclass" as the decimal
// value of the chosen bit.
Outcome cardclass(PromptRig &rig, unsigned classes) {
    return rig.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_cardclass(rig.dev, classes, cb, d); });
}

// The choices come from the load data: amounts and "o" for other, '|'
// between them ("x" stands for a list that offers nothing).
Outcome select(PromptRig &rig, int kind, std::vector<uint64_t> amounts, bool other) {
    // {15, 18, 20} with other gives "15|18|20|o"; no amounts with other gives "o" alone. Zeros are
    // kept, so {0, 0, 0} becomes "0|0|0" and reaches the driver as three amounts of nothing.
    std::string list;
    for (uint64_t a : amounts) list += (list.empty() ? "" : "|") + std::to_string(a);
    if (other)
        list += list.empty() ? "o" : "|o";
    // The driver then meets a setting that is present but holds no amount, which must end as "No
    // amounts specified".
    if (list.empty())
        list = "x";
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_configfield(
        ld,
        kind == JD_SELECT_AMOUNT_TIP ? JD_LOAD_CONFIG_TIP_CHOICES : JD_LOAD_CONFIG_CASHBACK_CHOICES,
        list.c_str());
    // The choices have to be on the device before the prompt starts, as JD_dev_select_amount takes
    // only the kind and the purchase amount. ld is released here on both paths, before the prompt
    // runs.
    JD_dev_set_ld(rig.dev, ld, 0);
    JD_load_destroy(ld);
    return rig.run([&](JD_done_cb cb, void *d) {
        return JD_dev_select_amount(rig.dev, kind, JD_TRANTYPE_PURCHASE, 2500, cb, d);
    });
}

Outcome confirm(PromptRig &rig, const char *text) {
    return rig.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(rig.dev, text, cb, d); });
}

bool has(const std::string &frame, const std::string &part) {
    return frame.find(part) != std::string::npos;
}

// --- card class -----------------------------------------------------------------

TEST(RbaCardClass, ClassesTheTerminalCannotOfferAreDroppedOrAskedWithButtons) {
    // press and cardclass belong together through the layout. The four-button form puts GIFT on b,
    // so "0B" gives 16, while the five-button form puts it on e, so "0E" gives the same 16.
    // Classes that were not asked for are still named in the frame, but with H in place of S. The
    // first two rows need no screen: what is left is answered as credit, 1, even where only EBT
    // was requested.
    struct Row {
        const char *name;
        uint32_t model;
        unsigned classes;
        std::string press;  // the form's answer; empty: nothing is shown
        std::string cardclass;
        std::vector<std::string> shown_parts;
    } rows[] = {
        {"no PIN entry: credit alone",
         JD_RBA_MODEL_IUC285,
         JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT,
         "",
         "1",
         {}},
        {"2 buttons and EBT alone", JD_RBA_MODEL_IUP250, JD_CARDCLASS_EBTFS, "", "1", {}},
        {"gift and debit on 4 buttons",
         JD_RBA_MODEL_IPP320,
         JD_CARDCLASS_GIFT | JD_CARDCLASS_DEBIT,
         "0B",
         "16",
         {"24.KWCSEL.K3Z" + F + "Bbtna,S" + F + "Bbtna,DEBIT" + F + "Bbtnb,S" + F + "Bbtnb,GIFT" +
          F + "Bbtnc,H" + F + "Bbtnc,EBTCB" + F + "Bbtnd,H" + F + "Bbtnd,EBTFS"}},
        {"credit and debit on 5 buttons, key in lower case",
         JD_RBA_MODEL_ISC250,
         JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT,
         "0a",
         "2",
         {"Bbtnb,S" + F + "Bbtnb,CREDIT", "Bbtne,H" + F + "Bbtne,GIFT"}},
        {"every class on 5 buttons",
         JD_RBA_MODEL_ISC250,
         31,
         "0E",
         "16",
         {"Bbtnc,S", "Bbtnd,S", "Bbtne,S" + F + "Bbtne,GIFT"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        PromptRig rig;
        // The model decides how many buttons there are and is fixed when the rig starts, so rows
        // cannot share one.
        ASSERT_TRUE(rig.start(r.model));
        if (!r.press.empty())
            rig.script([&](fakerba::PromptScript &s) { s.forms = {r.press}; });
        size_t from = rig.mark();
        Outcome o = cardclass(rig, r.classes);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(o.get("cardclass"), r.cardclass);
        std::vector<std::string> forms = rig.sent_with("24.", from);
        if (r.press.empty()) {
            // Looks at all frames, not only forms, so that no other message slips out when the
            // answer is already known.
            EXPECT_TRUE(rig.sent(from).empty()) << "a single class is answered without a frame";
            continue;
        }
        // Stops the row here if the count is wrong, because the loop below reads forms[0].
        ASSERT_EQ(forms.size(), 1u);
        // Only parts are compared. They pair the visibility of a button with its label, which
        // catches a label moved to the wrong key.
        for (const std::string &part : r.shown_parts)
            EXPECT_TRUE(has(forms[0], part)) << shown(forms[0]) << " lacks " << shown(part);
    }
}

// Answers of the selection screens, shared by the card class and the
// confirmation.
TEST(RbaCardClass, CancelAndBadAnswersEndWithTheirTexts) {
    // A form is canceled by its ESC key after status 0; status 1 is an invalid response here,
    // unlike in a numeric entry, where it means cancel. An unknown key is reported by its
    // character code, so "Z" appears as 0x5a.
    struct Row {
        std::string press;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {"0" + kEsc, JD_RESULT_CANCEL, "Canceled"},
        {"0Z", JD_RESULT_DEVICE_ERROR, "Unsupported selection (0x5a)"},
        {"1B", JD_RESULT_DEVICE_ERROR, "Invalid response (1)"},
        {"X", JD_RESULT_DEVICE_ERROR, "Could not parse response"},
        {"0", JD_RESULT_DEVICE_ERROR, "Could not determine selection"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(shown(r.press));
        rig.script([&](fakerba::PromptScript &s) { s.forms = {r.press}; });
        Outcome o = cardclass(rig, JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("error"), r.error);
        // A failed choice must not leave a class behind that the caller could take for the
        // cardholder's.
        EXPECT_EQ(o.kvs.count("cardclass"), 0u);
    }
}

// --- tip and cashback -------------------------------------------------------------------

TEST(RbaSelectAmount, TipButtonsShowPercentLabelsAndTheChosenPercent) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    // Key B is the second amount button, and so the second entry of the list, 18.
    rig.script([](fakerba::PromptScript &s) { s.forms = {"0B"}; });
    size_t from = rig.mark();
    Outcome o = select(rig, JD_SELECT_AMOUNT_TIP, {15, 18, 20}, true);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("percent"), "18");
    // A tip button reports the percentage and leaves the sum to the caller: 18 percent of the 2500
    // purchase is not worked out as an amount.
    EXPECT_EQ(o.kvs.count("amount"), 0u);
    std::vector<std::string> forms = rig.sent_with("24.", from);
    ASSERT_EQ(forms.size(), 1u);
    // The whole frame is compared, so the order counts: title, NO, OTHER, then the amounts. The
    // last field is closed by an FS too.
    EXPECT_EQ(forms[0], "24.KWASEL.K3Z" + F + "TPROMPTLINE1,ADD A TIP?" + F + "Bbtnn,S" + F +
                            "Bbtnn,NO" + F + "Bbtno,S" + F + "Bbtno,OTHER" + F + "Bbtna,S" + F +
                            "Bbtna,15%" + F + "Bbtnb,S" + F + "Bbtnb,18%" + F + "Bbtnc,S" + F +
                            "Bbtnc,20%" + F)
        << shown(forms[0]);
}

// Units differ by kind. A cashback choice is in whole units, so button 20 reports 2000 and a typed
// "25" reports 2500, while a typed tip of "250" is already in hundredths and stays 250. Tip
// buttons are percentages held to 999, in the label as well as in the result.
TEST(RbaSelectAmount, ChoicesAndOtherAmounts) {
    // An empty forms list means that no selection screen may appear. That is so when other is the
    // only real choice: the driver goes straight to the amount entry. Typing nothing there is a
    // valid 0, whereas a letter among the digits is an error.
    struct Row {
        const char *name;
        int kind;
        std::vector<uint64_t> amounts;
        bool other;
        std::vector<std::string> forms, numeric;
        JD_result_t result;
        // Name of the result key that value is compared with: "amount" or "percent" on success,
        // "error" otherwise.
        const char *key;
        std::string value, error;
        std::string form_part;  // in the "24." frame when one is sent
        bool asks_amount;
    } rows[] = {
        {"cashback by button",
         JD_SELECT_AMOUNT_CASHBACK,
         {20, 40},
         false,
         {"0A"},
         {},
         JD_RESULT_SUCCESS,
         "amount",
         "2000",
         "",
         "Bbtnc,H",
         false},
        {"a button above 999 counts as 999",
         JD_SELECT_AMOUNT_TIP,
         {5000, 10},
         false,
         {"0a"},
         {},
         JD_RESULT_SUCCESS,
         "percent",
         "999",
         "",
         "Bbtna,999%",
         false},
        {"a hidden button's key",
         JD_SELECT_AMOUNT_CASHBACK,
         {20, 40},
         false,
         {"0C"},
         {},
         JD_RESULT_DEVICE_ERROR,
         "error",
         "Unsupported selection (0x43)",
         "",
         "",
         false},
        {"no",
         JD_SELECT_AMOUNT_TIP,
         {15, 18, 20},
         true,
         {"0N"},
         {},
         JD_RESULT_CANCEL,
         "error",
         "Canceled",
         "",
         "",
         false},
        {"cancel",
         JD_SELECT_AMOUNT_TIP,
         {15, 18, 20},
         true,
         {"0" + kEsc},
         {},
         JD_RESULT_CANCEL,
         "error",
         "Canceled",
         "",
         "",
         false},
        {"tip other amount in hundredths",
         JD_SELECT_AMOUNT_TIP,
         {15, 18, 20},
         true,
         {"0O"},
         {"0250"},
         JD_RESULT_SUCCESS,
         "amount",
         "250",
         "",
         "",
         true},
        {"cashback other amount in whole units",
         JD_SELECT_AMOUNT_CASHBACK,
         {0, 0, 0},
         true,
         {},
         {"025"},
         JD_RESULT_SUCCESS,
         "amount",
         "2500",
         "",
         "",
         true},
        {"empty other amount",
         JD_SELECT_AMOUNT_CASHBACK,
         {},
         true,
         {},
         {"0"},
         JD_RESULT_SUCCESS,
         "amount",
         "0",
         "",
         "",
         true},
        {"other amount canceled",
         JD_SELECT_AMOUNT_CASHBACK,
         {},
         true,
         {},
         {"1"},
         JD_RESULT_CANCEL,
         "error",
         "Canceled",
         "",
         "",
         true},
        {"other amount unreadable",
         JD_SELECT_AMOUNT_TIP,
         {},
         true,
         {},
         {"012x"},
         JD_RESULT_DEVICE_ERROR,
         "error",
         "Could not determine amount",
         "",
         "",
         true},
        {"zeros without other",
         JD_SELECT_AMOUNT_CASHBACK,
         {0, 0, 0},
         false,
         {},
         {},
         JD_RESULT_INVALIDUSE,
         "error",
         "All amounts cannot be 0",
         "",
         "",
         false},
        {"no amounts without other",
         JD_SELECT_AMOUNT_TIP,
         {},
         false,
         {},
         {},
         JD_RESULT_INVALIDUSE,
         "error",
         "No amounts specified",
         "",
         "",
         false},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both lists are replaced, even by empty ones, so that an answer left from the previous
        // row cannot satisfy this one.
        rig.script([&](fakerba::PromptScript &s) {
            s.forms = {r.forms.begin(), r.forms.end()};
            s.numeric = {r.numeric.begin(), r.numeric.end()};
        });
        size_t from = rig.mark();
        Outcome o = select(rig, r.kind, r.amounts, r.other);
        EXPECT_EQ(o.result, r.result) << o.get("error");
        EXPECT_EQ(o.get(r.key), r.value);
        std::vector<std::string> forms = rig.sent_with("24.", from);
        // One scripted answer stands for one form frame. The hidden-button row therefore also
        // shows that a wrong key ends the prompt instead of showing it again.
        EXPECT_EQ(forms.size(), r.forms.size());
        if (!r.form_part.empty() && !forms.empty()) {
            EXPECT_TRUE(has(forms[0], r.form_part)) << shown(forms[0]);
        }
        // The tip mask carries a decimal part after the point and the cashback mask does not, in
        // line with hundredths for one and whole units for the other.
        std::string entry = r.kind == JD_SELECT_AMOUNT_TIP
                                ? "21.0012019" + F + "%m0%M5%o %h,%o  %s$%o0%f.%o00"
                                : "21.0012016" + F + "%m0%M3%o %h,%o  %s$%o0%f";
        // Rows without an amount entry must have sent no "21." frame at all, so the expected list
        // is empty rather than unchecked.
        EXPECT_EQ(rig.sent_with("21.", from),
                  r.asks_amount ? std::vector<std::string>{entry} : std::vector<std::string>{});
    }
}

// Where the terminal can neither show amounts nor take one, a tip is not an error: it succeeds as
// 0 percent, so a sale can go on. The other choice is on here and changes nothing.
TEST(RbaSelectAmount, TerminalWithoutAmountButtonsGivesZero) {
    PromptRig rig;
    ASSERT_TRUE(rig.start(JD_RBA_MODEL_IUC285));  // no amount selection or entry
    size_t from = rig.mark();
    Outcome o = select(rig, JD_SELECT_AMOUNT_TIP, {15, 18, 20}, true);
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(o.get("percent"), "0");
    EXPECT_TRUE(rig.sent(from).empty());
}

// --- confirmation and input --------------------------------------------------------------

TEST(RbaConfirm, AnswersYesNoOrCancel) {
    // Unlike NO on the tip screen, which cancels, "no" is a successful answer here and only ESC
    // cancels. Callers have to read "confirmed" and not just the result. Keys are taken in either
    // case, as "0n" shows.
    struct Row {
        std::string press;
        JD_result_t result;
        std::string confirmed, error;
    } rows[] = {
        {"0Y", JD_RESULT_SUCCESS, "yes", ""},
        {"0n", JD_RESULT_SUCCESS, "no", ""},
        {"0" + kEsc, JD_RESULT_CANCEL, "", "Canceled"},
        {"0Q", JD_RESULT_DEVICE_ERROR, "", "Unsupported selection (0x51)"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(shown(r.press));
        rig.script([&](fakerba::PromptScript &s) { s.forms = {r.press}; });
        size_t from = rig.mark();
        Outcome o = confirm(rig, "Total $25.00 OK?");
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("confirmed"), r.confirmed);
        EXPECT_EQ(o.get("error"), r.error);
        // The text goes into the form field unchanged, with its dollar sign, point and spaces.
        EXPECT_EQ(rig.sent_with("24.", from),
                  std::vector<std::string>{"24.AMTV.K3Z" + F + "TPROMPTLINE1,Total $25.00 OK?"});
    }
}

// The text after the status is returned as typed, so the ZIP answer "002134" keeps its zero as
// "02134" and an invoice number may hold letters and a dash. An empty answer is an error, in
// contrast to the other-amount entry, where it counts as 0. Status 1 is a cancel, and another
// nonzero status such as 7 is named in the error.
TEST(RbaInput, EachInputTypeAsksItsMaskAndGivesTheText) {
    struct Row {
        JD_inputtype_t type;
        std::string request, answer;
        JD_result_t result;
        std::string input, error;
    } rows[] = {
        {JD_INPUTTYPE_PHONENUM, "21.00110202" + F + "%m10%M10%dl%f(%o   %f) %o   %f-%o    ",
         "05145550123", JD_RESULT_SUCCESS, "5145550123", ""},
        {JD_INPUTTYPE_INVOICENUM, "21.00120235" + F + "%m1%M20", "0INV-0042", JD_RESULT_SUCCESS,
         "INV-0042", ""},
        {JD_INPUTTYPE_ZIP, "21.00509251" + F + "%m5%M9", "002134", JD_RESULT_SUCCESS, "02134", ""},
        {JD_INPUTTYPE_ZIP, "21.00509251" + F + "%m5%M9", "0", JD_RESULT_DEVICE_ERROR, "",
         "Could not determine input"},
        {JD_INPUTTYPE_PHONENUM, "21.00110202" + F + "%m10%M10%dl%f(%o   %f) %o   %f-%o    ", "1",
         JD_RESULT_CANCEL, "", "Canceled"},
        {JD_INPUTTYPE_INVOICENUM, "21.00120235" + F + "%m1%M20", "7", JD_RESULT_DEVICE_ERROR, "",
         "Bad response (7)"},
    };
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer);
        rig.script([&](fakerba::PromptScript &s) { s.numeric = {r.answer}; });
        size_t from = rig.mark();
        Outcome o =
            rig.run([&](JD_done_cb cb, void *d) { return JD_dev_input(rig.dev, r.type, cb, d); });
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.get("input"), r.input);
        EXPECT_EQ(o.get("error"), r.error);
        // Failing rows are held to the same single request, so a canceled or empty entry is not
        // asked again.
        EXPECT_EQ(rig.sent_with("21.", from), std::vector<std::string>{r.request});
    }
}

// POS text goes into a form field; a control byte in it could end the field
// or the frame, so such a text is refused before anything is sent.
TEST(RbaPrompts, PosTextWithControlBytesIsRefusedAndNothingIsSent) {
    PromptRig rig;
    ASSERT_TRUE(rig.start());
    size_t from = rig.mark();
    // Shared by all the refused calls, so one count covers them together.
    Outcome never;
    // The first text would add a button field of its own to the form, since FS separates fields.
    // The other two carry an end-of-text byte and a line feed.
    for (const std::string &text :
         {"Total" + F + "Bbtna,S", std::string("OK?\x03"), std::string("line\nbreak")}) {
        SCOPED_TRACE(shown(text));
        // The direct call is needed because the refusal is returned at once and the callback stays
        // silent; a helper that waits for an outcome would have nothing to wait for.
        EXPECT_EQ(JD_dev_confirm(rig.dev, text.c_str(), rbaopen::outcome_cb, &never),
                  JD_RESULT_INVALIDUSE);
        EXPECT_EQ(JD_dev_display_string(rig.dev, text.c_str(), rbaopen::outcome_cb, &never),
                  JD_RESULT_INVALIDUSE);
    }
    // An empty question is refused as well, although it has no control byte in it.
    EXPECT_EQ(JD_dev_confirm(rig.dev, "", rbaopen::outcome_cb, &never), JD_RESULT_INVALIDUSE);
    // Waits the full time on a condition that stays false, so that a delayed callback or frame
    // would be seen by the checks that follow.
    rig.until([] { return false; }, 200);
    EXPECT_EQ(never.count, 0);
    EXPECT_TRUE(rig.sent(from).empty());
    // The device is free for the next prompt.
    rig.script([](fakerba::PromptScript &s) { s.forms = {"0Y"}; });
    // A refusal that had already marked the device as busy would make this prompt fail.
    EXPECT_EQ(confirm(rig, "Total OK?").get("confirmed"), "yes");
}

}  // namespace
