// The Spectrum Pro's customer prompts against the fake reader and its PIN
// pad: menus (scrolling, labels, keys past the ends), card class, tip and
// cashback, numeric input and encrypted PIN entry with its abort.
#include <array>
#include <string>
#include <vector>

#include "jdevices/jd_load.h"
#include "sp_rig.h"

using namespace sptest;

namespace {

using Screen = std::array<std::string, 4>;

// Each key is split into two literals because a hex escape takes every hex digit after it. F, 1,
// E, C and B are hex digits, so "\x06F1" in one piece would be read as a single oversized escape
// instead of the byte 06 and the text F1.
const char *const F1 =
    "\x06"
    "F1";
const char *const F2 =
    "\x06"
    "F2";
const char *const F3 =
    "\x06"
    "F3";
const char *const ENTER =
    "\x06"
    "E";
const char *const CANCEL =
    "\x06"
    "C";
const char *const CLEAR =
    "\x06"
    "B";
// The length is given because the frame ends in a zero byte. Built from the literal alone, the
// string would stop at that byte and hold two bytes instead of three.
const std::string LISTEN_TIMEOUT("\x15\x81\x00", 3);

// Each bit makes one menu entry, and the answer is the chosen bit written in decimal: CREDIT comes
// back as "1", DEBIT as "2", GIFT as "16".
constexpr unsigned kAllClasses = JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB |
                                 JD_CARDCLASS_EBTFS | JD_CARDCLASS_GIFT;

// After every prompt the PIN pad is left as it was found.
void expect_pinpad_left_alone(Rig &r) {
    spfake::Reader::State s = r.reader->state();
    EXPECT_FALSE(s.passthrough);
    EXPECT_FALSE(s.listening);
    // Screen{} is four empty strings. That differs from a drawn menu with unused lines, where such
    // a line holds one space, so a menu left standing can't pass as a cleared screen.
    EXPECT_EQ(s.screen, Screen{}) << "screen cleared";
}

// Rig::run supplies the callback and its Outcome and turns the loop until the answer is in, so
// keys for the menu have to be queued before this is called.
Outcome cardclass(Rig &r, unsigned classes) {
    return r.run([&](JD_done_cb cb, void *d) { return JD_dev_cardclass(r.dev, classes, cb, d); });
}

// A rig whose device is already open when the test body starts. A failed open is reported with
// ADD_FAILURE because the ASSERT macros return from the function, which a constructor doesn't
// allow; the test body therefore still runs after such a failure.
struct Opened : Rig {
    explicit Opened(spfake::Pinpad p = spfake::Pinpad::Paired, Line l = Line::Serial)
        : Rig(l, config(p)) {
        if (!dev || open().result != JD_RESULT_SUCCESS)
            ADD_FAILURE() << "reader did not open";
    }
    // Static because it is called in the base class initializer, before there is an object to call
    // it on.
    static spfake::Config config(spfake::Pinpad p) {
        spfake::Config c;
        c.pinpad = p;
        return c;
    }
    // Both script() overloads begin with fresh Options, so scripting a PIN puts the input script
    // back to its default and the other way round. The 30 ms delay set by the Rig constructor has
    // to be repeated here for the same reason.
    void script(const spfake::PinScript &p) {
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.pin = p;
        reader->set_options(o);
    }
    void script(const spfake::InputScript &in) {
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.input = in;
        reader->set_options(o);
    }
    // The fake queues the keys and hands them out once a prompt listens, which lets a test press
    // everything before it starts the operation.
    void keys(const std::vector<std::string> &keys) {
        for (const std::string &k : keys) reader->press_key(k);
    }
    // The count runs over the reader's whole life, so a test that shares one reader between rows
    // takes it before each prompt and subtracts.
    size_t screens() const { return reader->state().screens.size(); }
};

// The five card classes make a five-entry menu: the window follows the
// selection, "* " marks it, UP and DOWN vanish at the ends, and a key that
// moves nothing leaves the screen as it is.
TEST(SpectrumProMenu, ScrollsAndTakesTheSelectedEntry) {
    // Lines are 20 characters wide, padded with spaces. Three show entries and the fourth labels
    // the function keys: F1 is UP, F2 is DOWN and F3 is SELECT.
    const Screen first = {"* CREDIT            ", "  DEBIT             ", "  EBT CASH          ",
                          "        DOWN SELECT "};
    const Screen last = {"  EBT CASH          ", "  EBT FOOD          ", "* GIFT              ",
                         "  UP         SELECT "};
    // The screen count is the first drawing plus one for each key that moved the selection. "Down
    // past the last" presses F2 five times, but only four of them move, so 1 + 4 = 5. CLEAR jumps
    // to the first entry in a single redraw: three F2 and one CLEAR also make 5. A null
    // last_screen skips that check.
    struct Row {
        const char *what;
        std::vector<std::string> keys;
        JD_result_t result;
        const char *cardclass;
        size_t screens;  // drawn in all
        const Screen *last_screen;
    } rows[] = {
        {"down to the last", {F2, F2, F2, F2, F3}, JD_RESULT_SUCCESS, "16", 5, &last},
        {"down past the last", {F2, F2, F2, F2, F2, ENTER}, JD_RESULT_SUCCESS, "16", 5, &last},
        {"up on the first", {F1, F3}, JD_RESULT_SUCCESS, "1", 1, &first},
        {"down and up", {F2, F1, F3}, JD_RESULT_SUCCESS, "1", 3, &first},
        {"clear goes back", {F2, F2, F2, CLEAR, F3}, JD_RESULT_SUCCESS, "1", 5, &first},
        {"clear on the first", {CLEAR, F2, F3}, JD_RESULT_SUCCESS, "2", 2, nullptr},
        {"pin pad timeout", {LISTEN_TIMEOUT, F2, F3}, JD_RESULT_SUCCESS, "2", 2, nullptr},
        {"cancel", {F2, CANCEL}, JD_RESULT_CANCEL, "", 2, nullptr},
    };
    // One reader serves all the rows, so each row also shows that the prompt before it, even a
    // cancelled one, left the reader ready for another.
    Opened r;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        size_t before = r.screens();
        r.keys(row.keys);
        Outcome o = cardclass(r, kAllClasses);
        EXPECT_EQ(o.result, row.result) << o.get("error");
        EXPECT_EQ(o.get("cardclass"), row.cardclass);
        std::vector<Screen> shown = r.reader->state().screens;
        // This has to be an ASSERT: shown[before] below would read past the end if the menu had
        // drawn nothing.
        ASSERT_EQ(shown.size() - before, row.screens);
        EXPECT_EQ(shown[before], first);
        if (row.last_screen) {
            EXPECT_EQ(shown.back(), *row.last_screen);
        }
        expect_pinpad_left_alone(r);
        // A key left in the queue would be taken by the next row's menu and make the wrong row
        // fail.
        EXPECT_TRUE(r.reader->state().queued_keys.empty()) << "every key was taken";
    }
}

// A second and third line are scrolled into view one at a time: the third
// entry selected shows entries 1-3, the fourth 2-4.
TEST(SpectrumProMenu, WindowMovesOneLineAtATime) {
    Opened r;
    // Three DOWNs reach EBT FOOD and three UPs return to CREDIT, which with the first drawing
    // makes seven screens. The window moves only when the selection would leave it: on the way up
    // it stays at entries 2-4 until CREDIT is selected.
    r.keys({F2, F2, F2, F1, F1, F1, F3});
    Outcome o = cardclass(r, kAllClasses);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("cardclass"), "1");
    std::vector<std::string> firsts;
    // The first and third lines are enough to tell the window's place and the selection; where
    // neither carries the star, the middle entry is selected.
    for (const Screen &s : r.reader->state().screens) firsts.push_back(s[0] + "|" + s[2]);
    EXPECT_EQ(firsts, (std::vector<std::string>{
                          "* CREDIT            |  EBT CASH          ",
                          "  CREDIT            |  EBT CASH          ",
                          "  CREDIT            |* EBT CASH          ",
                          "  DEBIT             |* EBT FOOD          ",
                          "  DEBIT             |  EBT FOOD          ",
                          "* DEBIT             |  EBT FOOD          ",
                          "* CREDIT            |  EBT CASH          ",
                      }));
}

// Without a PIN pad that can take an encrypted PIN the classes needing one
// are not offered; what is left alone is chosen without asking.
TEST(SpectrumProCardClass, OffersWhatThePinPadCanServe) {
    // With a PIN pad that is only connected, DEBIT and EBT FOOD drop out. If nothing is left the
    // answer is credit, so DEBIT alone gives "1"; if one class is left it is taken as it is, so
    // DEBIT with GIFT gives "16" and credit isn't added. Two or more left bring up the menu.
    struct Row {
        spfake::Pinpad pinpad;
        unsigned classes;
        std::vector<std::string> keys;
        JD_result_t result;
        const char *cardclass;
        size_t screens;
    } rows[] = {
        {spfake::Pinpad::Connected, JD_CARDCLASS_DEBIT, {}, JD_RESULT_SUCCESS, "1", 0},
        {spfake::Pinpad::Connected,
         JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTFS,
         {},
         JD_RESULT_SUCCESS,
         "1",
         0},
        {spfake::Pinpad::Connected,
         JD_CARDCLASS_DEBIT | JD_CARDCLASS_GIFT,
         {},
         JD_RESULT_SUCCESS,
         "16",
         0},
        {spfake::Pinpad::Connected,
         JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT | JD_CARDCLASS_GIFT,
         {F2, F3},
         JD_RESULT_SUCCESS,
         "16",
         2},
        {spfake::Pinpad::Paired,
         JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT,
         {F2, F3},
         JD_RESULT_SUCCESS,
         "2",
         2},
        {spfake::Pinpad::Paired, JD_CARDCLASS_DEBIT, {}, JD_RESULT_SUCCESS, "2", 0},
        {spfake::Pinpad::Paired, 64, {}, JD_RESULT_INVALIDUSE, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.classes) +
                     (row.pinpad == spfake::Pinpad::Paired ? " paired" : " unpaired"));
        // The PIN pad's kind is fixed when the fake is made, so each row needs its own reader. Its
        // screens therefore count from zero, with no earlier count to subtract.
        Opened r(row.pinpad);
        r.keys(row.keys);
        // Taken after the open, so that the commands the open itself sent are left out of the
        // check for silence below.
        size_t before = r.commands().size();
        Outcome o = cardclass(r, row.classes);
        // The unknown class 64 is refused through the callback, not by the return value: Rig::run
        // reports a failure of its own when the start doesn't return 1.
        EXPECT_EQ(o.result, row.result) << o.get("error");
        EXPECT_EQ(o.get("cardclass"), row.cardclass);
        std::vector<Screen> shown = r.reader->state().screens;
        ASSERT_EQ(shown.size(), row.screens);
        // Only the paired two-entry row matches. It shows a menu shorter than the window: the
        // third line is blank, and on the second entry DOWN is already gone from the labels.
        if (row.classes == (JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT)) {
            EXPECT_EQ(shown[0][0], "* CREDIT            ");
            EXPECT_EQ(shown[0][1], "  DEBIT             ");
            EXPECT_EQ(shown[0][2], " ") << "a line without entry is blank";
            EXPECT_EQ(shown[1][1], "* DEBIT             ");
            EXPECT_EQ(shown[1][3], "  UP         SELECT ");
        }
        if (row.screens == 0) {
            EXPECT_TRUE(r.commands(before).empty()) << "nothing asked of the PIN pad";
        }
        expect_pinpad_left_alone(r);
    }
}

TEST(SpectrumProCardClass, NeedsAPinPadForAMenu) {
    Opened r(spfake::Pinpad::Absent);
    // Neither class needs a PIN, so both remain on offer and a choice can't be avoided.
    Outcome o = cardclass(r, JD_CARDCLASS_CREDIT | JD_CARDCLASS_GIFT);
    EXPECT_EQ(o.result, JD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(o.get("error"), "can't request user menu selection, no pinpad connected");
    // Credit alone needs no menu and so no PIN pad.
    EXPECT_EQ(cardclass(r, JD_CARDCLASS_DEBIT).get("cardclass"), "1");
}

// The menu's time limit is its overall timer alone: the card class gives
// it 20 seconds, shortened here once the menu shows.
TEST(SpectrumProCardClass, MenuTimesOut) {
    Opened r;
    Outcome o;
    // Started directly instead of through Rig::run, which would not return before the end, while
    // this test has to act with the menu still open.
    ASSERT_EQ(JD_dev_cardclass(r.dev, JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT, outcome_cb, &o),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(r.until([&] { return r.reader->state().listening; }));
    EXPECT_EQ(r.dev->params->get_uint(JD_SP_KEY_MENU_TIMEOUT), 20000u);
    // Starting the driver's own timer again with 50 ms takes the same path as the real limit
    // without the 20 second wait. The menu must be listening first, so that it is the menu's wait
    // that runs out.
    J_event_timer_start(JD_spectrum_pro_data(r.dev)->overall_timer, 50);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
    EXPECT_EQ(o.get("error"), "timeout");
    expect_pinpad_left_alone(r);
}

// The choices come from the device's load data, not from the call. They are set afresh for each
// prompt, under the tip or the cashback field according to the type, and the local load data is
// destroyed before the operation starts.
Outcome select_amount(Opened &r, int type, const char *choices) {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_configfield(
        ld,
        type == JD_SELECT_AMOUNT_TIP ? JD_LOAD_CONFIG_TIP_CHOICES : JD_LOAD_CONFIG_CASHBACK_CHOICES,
        choices);
    JD_dev_set_ld(r.dev, ld, 0);
    JD_load_destroy(ld);
    return r.run(
        [&](JD_done_cb cb, void *d) { return JD_dev_select_amount(r.dev, type, 1, 1234, cb, d); });
}

// Tips answer the percentage, cashback the amount in hundredths: the
// service charges `amount` as cents whichever PIN pad answered.
TEST(SpectrumProSelectAmount, AnswersTheChosenEntry) {
    // The chosen cashback is multiplied by 100, so "20" answers "2000", while a tip of "18" stays
    // "18". The entry "other" is not among the lines expected, and DOWN with ENTER in that row
    // takes $40. A choice of 0 is a valid answer and comes back as "0".
    struct Row {
        int type;
        const char *choices;
        std::vector<std::string> keys;
        std::vector<std::string> entries;
        const char *key, *value;
    } rows[] = {
        {JD_SELECT_AMOUNT_TIP,
         "15|18|20",
         {F2, F3},
         {"TIP: 15 %", "TIP: 18 %", "TIP: 20 %"},
         "percent",
         "18"},
        {JD_SELECT_AMOUNT_TIP,
         "15|18|20",
         {F3},
         {"TIP: 15 %", "TIP: 18 %", "TIP: 20 %"},
         "percent",
         "15"},
        {JD_SELECT_AMOUNT_CASHBACK,
         "20|40",
         {F3},
         {"CASHBACK: $20", "CASHBACK: $40"},
         "amount",
         "2000"},
        {JD_SELECT_AMOUNT_CASHBACK,
         "20|40|other",
         {F2, ENTER},
         {"CASHBACK: $20", "CASHBACK: $40"},
         "amount",
         "4000"},
        {JD_SELECT_AMOUNT_CASHBACK, "0|5", {F3}, {"CASHBACK: $0", "CASHBACK: $5"}, "amount", "0"},
    };
    Opened r;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.choices) + " " + row.value);
        r.keys(row.keys);
        size_t before = r.screens();
        Outcome o = select_amount(r, row.type, row.choices);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(o.get(row.key), row.value);
        // The key that belongs to the other type must stay empty, so a percentage can't be taken
        // for an amount. get() answers "" for a missing key.
        EXPECT_EQ(o.get(std::string(row.key) == "amount" ? "percent" : "amount"), "");
        std::vector<Screen> shown = r.reader->state().screens;
        ASSERT_GT(shown.size(), before);
        for (size_t i = 0; i < row.entries.size(); ++i) {
            std::string line = shown[before][i];
            // Cuts off the two marker characters and the padding. In "* TIP: 15 %" the last
            // character has index 10, so the length is 10 - 1 = 9, which is exactly "TIP: 15 %".
            EXPECT_EQ(line.substr(2, line.find_last_not_of(' ') - 1), row.entries[i]);
        }
        expect_pinpad_left_alone(r);
    }
}

TEST(SpectrumProSelectAmount, CancelOnThePinPadIsCancel) {
    Opened r;
    r.keys({CANCEL});
    Outcome o = select_amount(r, JD_SELECT_AMOUNT_CASHBACK, "20|40");
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    // The empty amount tells a cancel apart from a cashback of zero, which succeeds with "0".
    EXPECT_EQ(o.get("amount"), "");
    expect_pinpad_left_alone(r);
}

Outcome input(Opened &r, JD_inputtype_t type) {
    return r.run([&](JD_done_cb cb, void *d) { return JD_dev_input(r.dev, type, cb, d); });
}

// Each input type asks for its own range of digits with its prompt.
TEST(SpectrumProInput, AsksTheTypesDigitRange) {
    // The ZIP rows cover five and nine digits, the two ends of the range. The one starting with 0
    // also shows that the entry is handled as text, since a number would lose that digit.
    struct Row {
        JD_inputtype_t type;
        const char *digits;
        unsigned most, fewest;
    } rows[] = {
        {JD_INPUTTYPE_ZIP, "12345", 9, 5},
        {JD_INPUTTYPE_ZIP, "021345678", 9, 5},
        {JD_INPUTTYPE_PHONENUM, "5551234567", 10, 1},
        {JD_INPUTTYPE_INVOICENUM, "7", 16, 1},
    };
    Opened r;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.digits);
        spfake::InputScript in;
        in.digits = row.digits;
        r.script(in);
        Outcome o = input(r, row.type);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(o.get("input"), row.digits);
        spfake::Reader::State s = r.reader->state();
        ASSERT_FALSE(s.input_requests.empty());
        // The fake keeps the requests of all rows, so the newest one belongs to this row.
        EXPECT_EQ(s.input_requests.back().most, row.most);
        EXPECT_EQ(s.input_requests.back().fewest, row.fewest);
        EXPECT_EQ(s.input_requests.back().prompt_len, 256u);
        EXPECT_FALSE(s.passthrough);
    }
    // One beep for each of the four entries, counted over the life of the shared reader.
    EXPECT_EQ(r.reader->state().beeps, 4);
}

// A cancel while the cardholder types stops the PIN pad listening and
// switches passthrough off; a NAK of the entry fails with its text; the
// overall limit ends the wait with TIMEOUT.
TEST(SpectrumProInput, EndsCleanlyOnCancelErrorAndTimeout) {
    // The four cases run in order on one reader, so each also depends on the one before having
    // ended properly.
    Opened r;
    {
        spfake::InputScript in;
        in.outcome = spfake::InputScript::Outcome::Silent;
        r.script(in);
        Outcome o;
        ASSERT_EQ(JD_dev_input(r.dev, JD_INPUTTYPE_ZIP, outcome_cb, &o), JD_RESULT_SUCCESS);
        // Cancelling before the entry is pending would hit the setup in front of it and not the
        // cardholder's typing.
        ASSERT_TRUE(r.until([&] { return r.reader->state().input_pending; }));
        // The 1 only says that the cancel was taken up; the operation still ends through its
        // callback, which is waited for next.
        ASSERT_EQ(JD_cancel(r.dev), 1);
        ASSERT_TRUE(r.until([&] { return o.count > 0; }));
        EXPECT_EQ(o.result, JD_RESULT_CANCEL) << o.get("error");
        spfake::Reader::State s = r.reader->state();
        EXPECT_FALSE(s.input_pending) << "the PIN pad was told to stop";
        EXPECT_FALSE(s.passthrough);
    }
    {
        // No script is set here: the silent one from the case above still holds, and without it
        // the entry would be answered before the limit runs out.
        Outcome o;
        ASSERT_EQ(JD_dev_input(r.dev, JD_INPUTTYPE_ZIP, outcome_cb, &o), JD_RESULT_SUCCESS);
        ASSERT_TRUE(r.until([&] { return r.reader->state().input_pending; }));
        J_event_timer_start(JD_spectrum_pro_data(r.dev)->overall_timer, 50);
        ASSERT_TRUE(r.until([&] { return o.count > 0; }));
        EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
        EXPECT_EQ(o.get("error"), "timeout");
        EXPECT_FALSE(r.reader->state().passthrough);
    }
    {
        spfake::InputScript in;
        in.outcome = spfake::InputScript::Outcome::Error;
        r.script(in);
        Outcome o = input(r, JD_INPUTTYPE_PHONENUM);
        EXPECT_NE(o.result, JD_RESULT_SUCCESS);
        EXPECT_NE(o.get("error"), "");
        EXPECT_EQ(o.get("input"), "");
        EXPECT_FALSE(r.reader->state().passthrough);
    }
    {
        // An entry without digits is an error, but the PIN pad is still
        // switched back as after any entry.
        spfake::InputScript in;
        in.digits = "";
        r.script(in);
        // Only what this entry sends may count below, since the cancelled and timed-out entries
        // above have sent commands of their own.
        size_t before = r.commands().size();
        Outcome o = input(r, JD_INPUTTYPE_INVOICENUM);
        EXPECT_EQ(o.result, JD_RESULT_GENERICFAIL);
        EXPECT_EQ(o.get("error"), "error parsing user input response");
        EXPECT_EQ(o.get("input"), "");
        std::vector<std::string> sent = r.commands(before);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "754609"), 0) << "no cleanup ran";
        EXPECT_FALSE(r.reader->state().passthrough);
    }
}

Outcome pin(Opened &r, JD_pin_type_t type = JD_PIN_TYPE_DUKPT) {
    return r.run([&](JD_done_cb cb, void *d) { return JD_dev_pin(r.dev, "", type, cb, d); });
}

TEST(SpectrumProPin, AnswersTheKsnAndPinBlock) {
    // The same entry runs over both connections, each with a reader of its own, so the lists and
    // counts in its state cover this one PIN only.
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        Opened r(spfake::Pinpad::Paired, l);
        Outcome o = pin(r);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(o.get("ksn"), "FFFF9876543210E00007");
        EXPECT_EQ(o.get("pin"), "3A5B7C9D1E2F4061");
        spfake::Reader::State s = r.reader->state();
        EXPECT_EQ(s.pin_requests, std::vector<std::string>{"EN"});
        EXPECT_EQ(s.pin_aborts, 0) << "a normal end sends no abort";
    }
}

TEST(SpectrumProPin, AsksInTheCurrentLanguage) {
    Opened r;
    // The language has to be set before the prompt starts; the test above shows that a device left
    // alone asks with "EN".
    ASSERT_EQ(JD_dev_set_current_language(r.dev, JD_LANG_FRENCH), 1);
    ASSERT_EQ(pin(r).result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.reader->state().pin_requests, std::vector<std::string>{"FR"});
}

TEST(SpectrumProPin, IsRefusedWithoutAPairedPinPadOrForOtherPinTypes) {
    {
        Opened r(spfake::Pinpad::Connected);
        Outcome o;
        // This refusal is the return value itself, so the call is made directly: Rig::run expects
        // 1 and would count anything else as a failure.
        EXPECT_EQ(JD_dev_pin(r.dev, "", JD_PIN_TYPE_DUKPT, outcome_cb, &o),
                  JD_RESULT_FUNCNOTSUPPORTED);
    }
    Opened r;
    Outcome o;
    EXPECT_EQ(JD_dev_pin(r.dev, "", JD_PIN_TYPE_MS, outcome_cb, &o), JD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_TRUE(r.reader->state().pin_requests.empty());
}

// The abort goes to the reader only when the entry was ended from outside
// (an operation cancel or the answer limit); an answer of the PIN pad,
// the cardholder's cancel or an error, ended it already.
TEST(SpectrumProPin, AbortsOnlyAnEntryEndedFromOutside) {
    using O = spfake::PinScript::Outcome;
    // JD_RESULT_NONE in a row stands for "any result but success". The two silent rows get no
    // answer from the PIN pad, so only the cancel or the timer can end them, and these are the
    // rows that expect one abort.
    struct Row {
        const char *what;
        O outcome;
        bool cancel, time_out;
        JD_result_t result;
        int aborts;
    } rows[] = {
        {"cardholder cancel", O::Cancelled, false, false, JD_RESULT_CANCEL, 0},
        {"error answer", O::Error, false, false, JD_RESULT_NONE, 0},
        {"operation cancel", O::Silent, true, false, JD_RESULT_CANCEL, 1},
        {"answer limit", O::Silent, false, true, JD_RESULT_TIMEOUT, 1},
    };
    Opened r;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        spfake::PinScript p;
        p.outcome = row.outcome;
        r.script(p);
        int aborts = r.reader->state().pin_aborts;
        Outcome o;
        ASSERT_EQ(JD_dev_pin(r.dev, "", JD_PIN_TYPE_DUKPT, outcome_cb, &o), JD_RESULT_SUCCESS);
        // The cardholder's cancel and the error may be over before the pending state is ever seen,
        // so the end of the operation stops this wait too.
        ASSERT_TRUE(r.until([&] { return r.reader->state().pin_pending || o.count > 0; }));
        if (row.cancel) {
            ASSERT_EQ(JD_cancel(r.dev), 1);
        }
        if (row.time_out)
            J_event_timer_start(r.dev->timeout_timer, 50);  // the 150 s limit, shortened
        ASSERT_TRUE(r.until([&] { return o.count > 0; }));
        if (row.result == JD_RESULT_NONE) {
            EXPECT_NE(o.result, JD_RESULT_SUCCESS);
        } else {
            EXPECT_EQ(o.result, row.result) << o.get("error");
        }
        EXPECT_EQ(o.get("pin"), "");
        // The fake's abort count keeps growing over the rows, so the difference is compared.
        EXPECT_EQ(r.reader->state().pin_aborts - aborts, row.aborts);
    }
    // The reader is free for the next entry.
    r.script(spfake::PinScript());
    EXPECT_EQ(pin(r).result, JD_RESULT_SUCCESS);
}

// Prompts are refused while a chip transaction is open on the reader.
TEST(SpectrumProPrompts, AreRefusedInAChipTransaction) {
    Opened r;
    // The mark is set directly on the device, so no card or transaction on the fake is needed to
    // reach the refusal.
    r.dev->params->insert_bool(JD_SP_KEY_IN_EMV, true);
    Outcome o;
    EXPECT_EQ(JD_dev_pin(r.dev, "", JD_PIN_TYPE_DUKPT, outcome_cb, &o), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(JD_dev_input(r.dev, JD_INPUTTYPE_ZIP, outcome_cb, &o), JD_RESULT_CANNOTRUN);
    // Credit alone would be answered without a menu, yet it is refused as well.
    EXPECT_EQ(JD_dev_cardclass(r.dev, JD_CARDCLASS_CREDIT, outcome_cb, &o), JD_RESULT_CANNOTRUN);
    JD_loaddata_t *ld = JD_load_create();
    // Tip choices are supplied so that the refusal can't come from having nothing to offer.
    JD_load_set_configfield(ld, JD_LOAD_CONFIG_TIP_CHOICES, "15|20");
    JD_dev_set_ld(r.dev, ld, 0);
    JD_load_destroy(ld);
    EXPECT_EQ(JD_dev_select_amount(r.dev, JD_SELECT_AMOUNT_TIP, 1, 100, outcome_cb, &o),
              JD_RESULT_CANNOTRUN);
    // A refused start must not call back, or the caller would see the same operation end twice.
    EXPECT_EQ(o.count, 0);
}

}  // namespace
