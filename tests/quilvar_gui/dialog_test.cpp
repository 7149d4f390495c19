// The entry dialog on its own, on Qt's offscreen platform: pages, keyed
// validation, the phone number, the swipe poll, cancel and timeout, the
// keypad. (Behaviour that needs a real X server and window manager is in
// x_test.cpp.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <memory>

#include "gui_support.h"
#include "quilvar/qt/quilvarguidialog.h"

namespace {

using Entry = std::map<std::string, std::string>;

// Drives the dialog directly on the test's own thread. Clicks and slot calls run to their end
// before returning, so a check can follow at once without pumping events. The page numbers the
// tests compare are 0 for the status page, 1 for the swipe page and 2 for the page that keyed card
// entry and the phone number share.
class Dialog : public ::testing::Test {
  protected:
    // Also called by a test that needs another mode: the assignment replaces the dialog SetUp
    // made, and the old one is destroyed only after the new one has been built. The cancel
    // callback is set here because each new dialog needs it again.
    void make(b_gui_mode_t mode = B_GUI_MODE_NORMAL) {
        dlg = std::make_unique<QuilvarGUIDialog>(mode);
        dlg->set_cancel_cb(Recorder::on_cancel, &rec);
        dlg->show();
    }
    void SetUp() override { make(); }
    // Calls a slot by its name through the meta-object, which lets a test fire a timer's slot at
    // an exact moment. A misspelt or renamed slot is found only at run time, when invokeMethod
    // returns false. The ASSERT then leaves this helper but not the test that called it.
    void invoke(const char *slot) { ASSERT_TRUE(QMetaObject::invokeMethod(dlg.get(), slot)); }
    QLineEdit *edit(const char *name) { return widget<QLineEdit>(dlg.get(), name); }
    Entry entry() { return entry_map(dlg->entry_data()); }

    // Declared before dlg so that it is destroyed after it: the dialog holds a pointer to the
    // recorder for its callbacks.
    Recorder rec;
    std::unique_ptr<QuilvarGUIDialog> dlg;
};

// The swipe tests cut this up by position: the first 20 characters end just after the "^T", and
// the 12 from index 12 are "111111^TEST/". Changing its length or layout changes what those tests
// feed in.
const char *const kTrack = "%B4111111111111111^TEST/CARD^2512101000000000000?";

TEST_F(Dialog, EachPageHasItsTitleAndButtons) {
    dlg->set_status("Waiting for the payment server");
    dlg->show_status();
    EXPECT_EQ(current_page(dlg.get()), 0);
    EXPECT_EQ(dlg->windowTitle(), "Status..");
    EXPECT_EQ(widget<QLabel>(dlg.get(), "statusLabel")->text(), "Waiting for the payment server");
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});

    dlg->show_swipe(Recorder::on_done, &rec);
    EXPECT_EQ(current_page(dlg.get()), 1);
    EXPECT_EQ(dlg->windowTitle(), "Swipe Card...");
    EXPECT_EQ(widget<QLabel>(dlg.get(), "label")->text(), "Swipe Card");
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
    // A reset on the way to a page clears the status line.
    EXPECT_EQ(widget<QLabel>(dlg.get(), "statusLabel")->text(), "");

    // Keyed card entry and phone entry are the same page with one of two groups hidden, so the
    // page number alone does not tell them apart; the title and the groups do.
    dlg->show_keyed(B_GUI_KEYED_EXPIRY, Recorder::on_done, &rec, "4111", "1225", nullptr);
    EXPECT_EQ(current_page(dlg.get()), 2);
    EXPECT_EQ(dlg->windowTitle(), "Enter Card Information...");
    EXPECT_EQ(buttons(dlg.get()), (QStringList{"OK", "Cancel"}));
    EXPECT_FALSE(widget(dlg.get(), "cardGroup")->isHidden());
    EXPECT_TRUE(widget(dlg.get(), "phoneGroup")->isHidden());

    dlg->show_phone(Recorder::on_done, &rec);
    EXPECT_EQ(current_page(dlg.get()), 2);
    EXPECT_EQ(dlg->windowTitle(), "Enter Phone Number...");
    EXPECT_EQ(buttons(dlg.get()), (QStringList{"OK", "Cancel"}));
    EXPECT_TRUE(widget(dlg.get(), "cardGroup")->isHidden());
    EXPECT_FALSE(widget(dlg.get(), "phoneGroup")->isHidden());
    // Three entry pages were given the callback and each was left for the next one without OK:
    // moving on must not count as a completion.
    EXPECT_EQ(rec.done, 0);
}

TEST_F(Dialog, CanCancelRebuildsTheStatusPageButtons) {
    dlg->show_status();
    // With the status page showing, the change has to be visible at once, without another
    // show_status().
    dlg->set_can_cancel(false);
    EXPECT_EQ(buttons(dlg.get()), QStringList{});
    dlg->set_can_cancel(true);
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
    // Off the status page the flag is only kept.
    dlg->show_swipe(Recorder::on_done, &rec);
    dlg->set_can_cancel(false);
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
    // A new status page offers Cancel again.
    dlg->show_status();
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
}

// One case of the OK check. The texts are what the clerk types; a field whose bit is not in fields
// stays hidden and is skipped when typing, so its text here is left empty.
struct KeyedRow {
    const char *name;
    int fields;
    const char *account, *exp, *pin, *cvv, *zip;
    const char *message;  // nullptr: the entry completes
};

TEST_F(Dialog, KeyedOkReportsTheLastFailingCheckAndKeepsTheEntryOpen) {
    const int all = B_GUI_KEYED_EXPIRY | B_GUI_KEYED_ZIP | B_GUI_KEYED_CVV | B_GUI_KEYED_GIFTPIN;
    // The rows with two gaps fix which message wins. Without an expiry and a CVV the CVV is
    // reported, and without an account and a ZIP the ZIP is, so a later check overwrites the
    // message of an earlier one and a single box is shown.
    const KeyedRow rows[] = {
        {"no account", 0, "", "", "", "", "", "Account cannot be empty"},
        {"no expiry", B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, "4111111111111111", "", "", "123", "",
         "Expiration date cannot be empty"},
        {"no expiry and no CVV", B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, "4111111111111111", "", "",
         "", "", "CVV date cannot be empty"},
        {"no gift PIN", B_GUI_KEYED_GIFTPIN, "6006491234567890", "", "", "", "",
         "Gift Pin cannot be empty"},
        {"no account and no ZIP", B_GUI_KEYED_ZIP, "", "", "", "", "", "Zipcode cannot be empty"},
        {"hidden fields are not checked", 0, "4111111111111111", "", "", "", "", nullptr},
        {"everything filled", all, "4111111111111111", "1225", "4321", "123", "12345", nullptr},
    };
    for (const KeyedRow &row : rows) {
        SCOPED_TRACE(row.name);
        Recorder r;
        // Opening the page again empties the fields, so a row does not inherit what the one before
        // typed. It also replaces the pointer to the previous row's recorder, which has gone out
        // of scope by then; nothing may complete an entry in between.
        dlg->show_keyed(row.fields, Recorder::on_done, &r, nullptr, nullptr, nullptr);
        const std::pair<const char *, const char *> typed[] = {{"cardNumEdit", row.account},
                                                               {"expDateEdit", row.exp},
                                                               {"giftPinEdit", row.pin},
                                                               {"cvvEdit", row.cvv},
                                                               {"zipCodeEdit", row.zip}};
        // isHidden() asks for the field's own hidden flag, whereas isVisible() would also depend
        // on the widgets around it.
        for (auto [name, text] : typed)
            if (!edit(name)->isHidden())
                QTest::keyClicks(edit(name), text);
        // Set up before the click because the check, and the box it may open, run inside click().
        BoxCatcher boxes;
        button(dlg.get(), QDialogButtonBox::Ok)->click();
        if (row.message) {
            EXPECT_EQ(boxes.count(), 1);
            EXPECT_EQ(boxes.title, "ERROR");
            EXPECT_EQ(boxes.text, row.message);
            EXPECT_EQ(boxes.icon, QMessageBox::Critical);
            // A refused OK leaves all as it was: no callback, no entry to read, and the same page,
            // where the clerk can fill the gap and press OK again.
            EXPECT_EQ(r.done, 0);
            EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_NONE);
            EXPECT_EQ(current_page(dlg.get()), 2);
        } else {
            EXPECT_EQ(boxes.count(), 0);
            EXPECT_EQ(r.done, 1);
            EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_KEYED);
        }
    }
}

TEST_F(Dialog, KeyedEntryCarriesTheShownFieldsAsTyped) {
    // The POS sent an account, an expiry and a ZIP; the ZIP field is not
    // asked for, and the clerk corrects the account.
    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, Recorder::on_done, &rec,
                    "4111111111111112", "1299", "12345");
    EXPECT_EQ(edit("cardNumEdit")->text(), "4111111111111112");
    EXPECT_EQ(edit("expDateEdit")->text(), "1299");
    // Takes off the final 2, and the 1 typed next makes the number 4111111111111111. The text sent
    // must be the corrected one, not the one passed to show_keyed().
    edit("cardNumEdit")->backspace();
    QTest::keyClicks(edit("cardNumEdit"), "1");
    QTest::keyClicks(edit("cvvEdit"), "123");
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    EXPECT_EQ(rec.done, 1);
    // The ZIP 12345 was passed in but its bit was not set, so the entry has no zip key at all,
    // rather than an empty one.
    EXPECT_EQ(entry(),
              (Entry{{"account", "4111111111111111"}, {"expdate", "1299"}, {"cv", "123"}}));

    // Without the expiry bit the POS's expiry is neither shown nor sent.
    dlg->show_keyed(0, Recorder::on_done, &rec, "4111111111111111", "1299", nullptr);
    EXPECT_TRUE(edit("expDateEdit")->text().isEmpty());
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    // The CVV typed for the entry before must not turn up here either: the whole map is compared,
    // so a leftover key would fail the test.
    EXPECT_EQ(entry(), (Entry{{"account", "4111111111111111"}}));
}

// Emptying a field is not enough to forget card data: QLineEdit::clear() is itself a step that
// undo takes back, while setText() drops the undo history. The test therefore presses undo after
// the second show_keyed() and expects nothing to return.
TEST_F(Dialog, ANewEntryCannotUndoBackTheLastOnesCardData) {
    dlg->show_keyed(B_GUI_KEYED_CVV, Recorder::on_done, &rec, nullptr, nullptr, nullptr);
    QTest::keyClicks(edit("cardNumEdit"), "4111111111111111");
    QTest::keyClicks(edit("cvvEdit"), "123");
    auto *capture = widget<QTextEdit>(dlg.get(), "cardEntryEdit");
    // Inserted rather than set, because setPlainText() would reset the undo history and leave
    // nothing for the undo below to bring back.
    capture->insertPlainText(kTrack);
    dlg->show_keyed(B_GUI_KEYED_CVV, Recorder::on_done, &rec, nullptr, nullptr, nullptr);
    for (const char *name : {"cardNumEdit", "cvvEdit"}) {
        edit(name)->undo();
        EXPECT_EQ(edit(name)->text(), "") << name;
    }
    capture->undo();
    EXPECT_EQ(capture->toPlainText(), "");
}

TEST_F(Dialog, CardFieldsTakeOnlyDigits) {
    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, Recorder::on_done, &rec, nullptr, nullptr,
                    nullptr);
    QTest::keyClicks(edit("cardNumEdit"), "41x1-1 ");
    // The slash is refused and 1, 2, 2, 5 fill the field, so the last 5 finds no room. The result
    // is 1225, not 12255.
    QTest::keyClicks(edit("expDateEdit"), "12/255");
    QTest::keyClicks(edit("cvvEdit"), "12a34");
    EXPECT_EQ(edit("cardNumEdit")->text(), "4111");
    EXPECT_EQ(edit("expDateEdit")->text(), "1225");
    EXPECT_EQ(edit("cvvEdit")->text(), "1234");
}

TEST_F(Dialog, PhoneEntryKeepsOnlyTheDigits) {
    dlg->show_phone(Recorder::on_done, &rec);
    QTest::keyClicks(edit("phoneEdit"), "5551234567");
    // The field's text includes the punctuation of its input mask. The entry must not, so the
    // digits are taken out of it on completion.
    EXPECT_EQ(edit("phoneEdit")->text(), "(555) 123-4567");
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_PHONE);
    EXPECT_EQ(entry(), (Entry{{"input", "5551234567"}}));

    // No digits still completes: the service decides what an empty number means.
    dlg->show_phone(Recorder::on_done, &rec);
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    EXPECT_EQ(rec.done, 2);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_PHONE);
    EXPECT_EQ(entry()["input"], "");
}

// Each call of the slot stands for one tick of the poll. The first sees 20 characters, the second
// a longer text and so waits, and the third finds no change and completes. The line feed that
// ended the swipe is not part of the track data handed over.
TEST_F(Dialog, SwipeCompletesOnceTheTextStopsGrowing) {
    dlg->show_swipe(Recorder::on_done, &rec);
    auto *capture = widget<QTextEdit>(dlg.get(), "cardEntryEdit");
    capture->setPlainText(QString(kTrack).left(20));
    invoke("get_entry_data_swipe");
    capture->setPlainText(QString(kTrack) + "\n");
    invoke("get_entry_data_swipe");  // still growing
    EXPECT_EQ(rec.done, 0);
    invoke("get_entry_data_swipe");  // unchanged over one tick
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_SWIPE);
    EXPECT_EQ(entry(), (Entry{{"trackdata", kTrack}}));
}

TEST_F(Dialog, SwipeOfOnlyLineFeedsNeverCompletes) {
    dlg->show_swipe(Recorder::on_done, &rec);
    widget<QTextEdit>(dlg.get(), "cardEntryEdit")->setPlainText("\n\n");
    // Two ticks are enough to settle a real swipe; four show that line feeds alone are not taken
    // as one however long they stay.
    for (int i = 0; i < 4; i++) invoke("get_entry_data_swipe");
    EXPECT_EQ(rec.done, 0);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_NONE);
}

TEST_F(Dialog, SwipeCanceledMidTypingDoesNotCompleteTheNextOneEarly) {
    dlg->show_swipe(Recorder::on_done, &rec);
    auto *capture = widget<QTextEdit>(dlg.get(), "cardEntryEdit");
    capture->setPlainText(QString(kTrack).left(12));
    invoke("get_entry_data_swipe");
    invoke("do_canceled");
    EXPECT_EQ(rec.canceled, 1);

    // The next swipe happens to be as long at its first tick as the last one
    // was at its last: it has only begun.
    dlg->show_swipe(Recorder::on_done, &rec);
    // Both pieces are 12 characters long. If the length seen before the cancel were still
    // remembered, this first tick would look like an unchanged text and end the swipe too soon.
    // The full track then needs two ticks of its own, one to see it grow and one to see it stand
    // still.
    capture->setPlainText(QString(kTrack).mid(12, 12));
    invoke("get_entry_data_swipe");
    EXPECT_EQ(rec.done, 0);
    capture->setPlainText(kTrack);
    invoke("get_entry_data_swipe");
    invoke("get_entry_data_swipe");
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(entry(), (Entry{{"trackdata", kTrack}}));
}

// What is no card goes once the typing stops; the page keeps waiting, and
// the card swiped next is taken alone.
TEST_F(Dialog, SwipeThatIsNoCardIsDroppedAndThePageWaitsOn) {
    // The paste is 500003 characters long, counting the "%B" and the "?". The SOH row is joined
    // from two literals because a hex escape takes in every hex digit that follows: written as
    // one, "\x01" and the "11" after it would become a single escape.
    const struct {
        const char *name;
        QString text;
    } rows[] = {
        {"a stray key", "a"},
        {"a key before the swipe", QString("a") + kTrack},
        {"a paste of half a megabyte", "%B" + QString(500000, '4') + "?"},
        {"a TAB inside the track", "%B4111111111111111\t^TEST/CARD^2512101000000000000?"},
        {"SOH and ESC", QString("%B41\x01") + "11^TEST/CARD^2512101000000000000?\x1b"},
        // In Latin-1 the euro sign would be a "?", ending a track.
        {"a character Latin-1 lacks", QString("%B4111") + QChar(0x20AC)},
    };
    dlg->show_swipe(Recorder::on_done, &rec);
    auto *capture = widget<QTextEdit>(dlg.get(), "cardEntryEdit");
    // The page is not opened again between rows, so each row also shows that the poll went on
    // after the last text was dropped. The first tick notes the text and the second, finding it
    // unchanged, judges it and empties the capture field.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        capture->setPlainText(row.text);
        invoke("get_entry_data_swipe");
        invoke("get_entry_data_swipe");
        EXPECT_EQ(rec.done, 0);
        EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_NONE);
        EXPECT_EQ(entry(), Entry{});
        EXPECT_EQ(capture->toPlainText(), "");
        EXPECT_EQ(current_page(dlg.get()), 1);
        EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
    }
    capture->setPlainText(kTrack);
    invoke("get_entry_data_swipe");
    invoke("get_entry_data_swipe");
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(entry(), (Entry{{"trackdata", kTrack}}));
}

// Return in a field is OK, whether or not the field's validator or mask
// takes what it holds: the same check, the same box, the same entry, once.
TEST_F(Dialog, ReturnInAnyFieldDoesWhatOkDoes) {
    const struct {
        const char *name;
        int fields;
        const char *account, *exp, *cvv;
        const char *field;    // where Return is pressed
        const char *message;  // nullptr: the entry completes
    } rows[] = {
        {"empty card number", 0, "", "", "", "cardNumEdit", "Account cannot be empty"},
        {"empty expiry", B_GUI_KEYED_EXPIRY, "4111111111111111", "", "", "expDateEdit",
         "Expiration date cannot be empty"},
        {"empty CVV", B_GUI_KEYED_CVV, "4111111111111111", "", "", "cvvEdit",
         "CVV date cannot be empty"},
        {"empty expiry, Return in the card number", B_GUI_KEYED_EXPIRY, "4111111111111111", "", "",
         "cardNumEdit", "Expiration date cannot be empty"},
        {"everything filled", B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, "4111111111111111", "1228",
         "123", "cvvEdit", nullptr},
    };
    for (const auto &row : rows) {
        // Qt reports the main Return key and the keypad's Enter as different keys, and both have
        // to work.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(std::string(row.name) + (key == Qt::Key_Enter ? ", Enter" : ", Return"));
            Recorder r;
            dlg->show_keyed(row.fields, Recorder::on_done, &r, nullptr, nullptr, nullptr);
            QTest::keyClicks(edit("cardNumEdit"), row.account);
            if (row.fields & B_GUI_KEYED_EXPIRY)
                QTest::keyClicks(edit("expDateEdit"), row.exp);
            if (row.fields & B_GUI_KEYED_CVV)
                QTest::keyClicks(edit("cvvEdit"), row.cvv);
            BoxCatcher boxes;
            QTest::keyClick(edit(row.field), key);
            if (row.message) {
                EXPECT_EQ(boxes.count(), 1);
                EXPECT_EQ(boxes.text, row.message);
                EXPECT_EQ(r.done, 0);
                EXPECT_EQ(current_page(dlg.get()), 2);
            } else {
                EXPECT_EQ(boxes.count(), 0);
                // Exactly one: a QDialog can press its default button on Return while the field
                // reacts to the same key, and the two together would complete the entry twice.
                EXPECT_EQ(r.done, 1);
                // Expects all three keys, which holds because the only row that completes asks for
                // both the expiry and the CVV. A completing row with fewer fields would need a
                // shorter map.
                EXPECT_EQ(entry(),
                          (Entry{{"account", row.account}, {"expdate", row.exp}, {"cv", row.cvv}}));
            }
        }
    }

    // A half-typed phone number, which the mask does not take, completes
    // as OK does: with the digits typed.
    dlg->show_phone(Recorder::on_done, &rec);
    QTest::keyClicks(edit("phoneEdit"), "555");
    QTest::keyClick(edit("phoneEdit"), Qt::Key_Return);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(entry(), (Entry{{"input", "555"}}));
}

// Both tests are needed. The euro sign is printable but lies above 0xFF, while a TAB, DEL or the
// soft hyphen 0xAD lies within Latin-1 but is not printable. An empty text passes.
bool printable_latin1(const QString &text) {
    for (QChar c : text)
        if (!c.isPrint() || c.unicode() > 0xFF)
            return false;
    return true;
}

// A TAB, an escape or a character Latin-1 lacks cannot get into a field,
// typed, pasted or inserted; a paste that holds one is refused whole.
TEST_F(Dialog, FieldsTakePrintableCharactersOnly) {
    dlg->show_keyed(B_GUI_KEYED_ZIP | B_GUI_KEYED_GIFTPIN | B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV,
                    Recorder::on_done, &rec, nullptr, nullptr, nullptr);
    const QString refused[] = {"4111\t1111",
                               "12\x01",
                               "\x1b[2J",
                               "12\x7f",
                               QString("12") + QChar(0x20AC),
                               "12\n34",
                               QString("12") + QChar(0xAD)};
    for (const char *name :
         {"cardNumEdit", "expDateEdit", "giftPinEdit", "cvvEdit", "zipCodeEdit", "phoneEdit"}) {
        QLineEdit *e = edit(name);
        for (const QString &text : refused) {
            // The text is traced in hex since most of these strings hold characters that would not
            // show, or would disturb the terminal.
            SCOPED_TRACE(std::string(name) + " " + text.toUtf8().toHex().toStdString());
            e->clear();
            QApplication::clipboard()->setText(text);
            e->paste();
            EXPECT_TRUE(printable_latin1(e->text())) << e->text().toStdString();
            // (A field's length cuts a paste before it is checked.)
            if (e->maxLength() >= text.size() && e->inputMask().isEmpty()) {
                EXPECT_EQ(e->text(), "");
            }
            e->insert(text);
            // Typed: each character as the key event a keyboard sends.
            for (QChar c : text) {
                // Built by hand so that any character can be sent as the event's text. With
                // Key_unknown a TAB reaches the field as a character instead of moving the focus.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(e, &press);
            }
            EXPECT_TRUE(printable_latin1(e->text())) << e->text().toStdString();
        }
    }
    // What a ZIP or a gift PIN may hold still goes in, and is sent.
    for (const char *name : {"cardNumEdit", "expDateEdit", "cvvEdit", "zipCodeEdit"})
        edit(name)->clear();
    QApplication::clipboard()->setText("K1A 0B1");
    edit("zipCodeEdit")->paste();
    EXPECT_EQ(edit("zipCodeEdit")->text(), "K1A 0B1");
    edit("giftPinEdit")->clear();
    edit("giftPinEdit")->insert("ab#1 2");
    for (auto [name, text] : {std::pair{"cardNumEdit", "6006491234567890"},
                              std::pair{"expDateEdit", "1228"}, std::pair{"cvvEdit", "123"}})
        QTest::keyClicks(edit(name), text);
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    EXPECT_EQ(rec.done, 1);
    // The letters, space and "#" arrive unchanged under zip and pin. The phone field was written
    // to as well, but a card entry carries nothing from it.
    EXPECT_EQ(entry(), (Entry{{"account", "6006491234567890"},
                              {"expdate", "1228"},
                              {"pin", "ab#1 2"},
                              {"cv", "123"},
                              {"zip", "K1A 0B1"}}));
}

TEST_F(Dialog, CancelAndTimeoutCallTheCancelCallbackWithTheirReason) {
    dlg->show_swipe(Recorder::on_done, &rec);
    button(dlg.get(), QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(rec.canceled, 1);
    EXPECT_EQ(rec.reason, B_GUI_CANCEL_USER);
    // The buttons go with the first press, so the same entry cannot be canceled a second time
    // while the service has yet to answer.
    EXPECT_EQ(buttons(dlg.get()), QStringList{});
    EXPECT_EQ(current_page(dlg.get()), 1);  // the service answers with the status page

    dlg->show_keyed(0, Recorder::on_done, &rec, nullptr, nullptr, nullptr);
    invoke("do_timeout");
    EXPECT_EQ(rec.canceled, 2);
    EXPECT_EQ(rec.reason, B_GUI_CANCEL_TIMEOUT);

    // A timeout that fires after its entry was reset ends nothing.
    dlg->show_phone(Recorder::on_done, &rec);
    // Stands for a timer that had already expired when the entry was reset. The count stays at 2,
    // so the slot must check that an entry is still open before it calls back.
    dlg->reset_data();
    invoke("do_timeout");
    EXPECT_EQ(rec.canceled, 2);

    // Without a cancel callback a press of Cancel calls nothing.
    dlg->set_cancel_cb(nullptr, nullptr);
    dlg->show_swipe(Recorder::on_done, &rec);
    button(dlg.get(), QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(rec.canceled, 2);
}

TEST_F(Dialog, StatusPageAfterAnEntryForgetsItButKeepsTheStatusText) {
    dlg->show_phone(Recorder::on_done, &rec);
    QTest::keyClicks(edit("phoneEdit"), "5551234567");
    button(dlg.get(), QDialogButtonBox::Ok)->click();
    ASSERT_EQ(dlg->entry_type(), B_GUI_ENTRY_PHONE);

    // The copy is the caller's: destroying it leaves the next one whole.
    J_kvs_destroy(dlg->entry_data());
    EXPECT_EQ(entry(), (Entry{{"input", "5551234567"}}));

    dlg->set_status("Sending");
    // Unlike the way to an entry page, which blanks the status line, this one forgets the entry
    // but leaves the text set just before it.
    dlg->show_status();
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_NONE);
    EXPECT_EQ(entry(), Entry{});
    EXPECT_EQ(widget<QLabel>(dlg.get(), "statusLabel")->text(), "Sending");
    EXPECT_EQ(buttons(dlg.get()), QStringList{"Cancel"});
}

TEST_F(Dialog, EscapeAndCloseRequestsAreRefused) {
    dlg->show_swipe(Recorder::on_done, &rec);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // By default QDialog answers Escape by rejecting and hiding itself, which would leave the
    // service waiting for an entry nobody can make.
    QApplication::sendEvent(dlg.get(), &escape);
    EXPECT_TRUE(dlg->isVisible());
    // close() returns false when the close event was refused. Neither request counts as a Cancel
    // either, so the callback count stays at 0.
    EXPECT_TRUE(dlg->close() == false);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(rec.canceled, 0);
}

TEST_F(Dialog, NormalModeHidesTheKeypad) {
    EXPECT_TRUE(widget(dlg.get(), "keyPadGroup")->isHidden());
    EXPECT_EQ(dlg->size(), QSize(400, 300));
}

TEST_F(Dialog, TouchscreenKeypadWritesIntoTheFieldAndMovesBetweenFields) {
    // Replaces the dialog SetUp made in normal mode; the mode is given at construction.
    make(B_GUI_MODE_TOUCHSCREEN);
    EXPECT_FALSE(widget(dlg.get(), "keyPadGroup")->isHidden());
    EXPECT_EQ(dlg->size(), QSize(800, 600));
    auto key = [&](const char *name) { widget<QToolButton>(dlg.get(), name)->click(); };

    // With no field touched yet, digits go to the phone number.
    dlg->show_phone(Recorder::on_done, &rec);
    for (const char *k : {"key5Btn", "key5Btn", "key5Btn", "key9Btn", "keyBackspaceBtn", "key1Btn"})
        key(k);
    // The keys give 5, 5, 5, 9, then the 9 is taken back and a 1 follows: 5551, shown in the mask.
    // Clearing leaves just the mask's punctuation.
    EXPECT_EQ(edit("phoneEdit")->text(), "(555) 1-");
    key("keyClearBtn");
    EXPECT_EQ(edit("phoneEdit")->text(), "() -");

    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, Recorder::on_done, &rec, nullptr, nullptr,
                    nullptr);
    // No field is picked first: opening the card page must move the keypad's target from the phone
    // number to the card number.
    key("key4Btn");
    key("key1Btn");
    auto next = widget<QPushButton>(dlg.get(), "keyNextBtn");
    auto prev = widget<QPushButton>(dlg.get(), "keyPreviousBtn");
    next->click();  // card -> expiry
    key("key1Btn");
    key("key2Btn");
    next->click();  // expiry -> CVV (the gift PIN is not asked)
    key("key7Btn");
    next->click();  // CVV -> card (no ZIP)
    key("key0Btn");
    prev->click();  // card -> CVV
    key("key8Btn");
    // 41 from the first visit and 0 after the round trip, since coming back to a field adds to it
    // rather than starting over. The CVV likewise has 7 from the way forward and 8 from the step
    // back.
    EXPECT_EQ(edit("cardNumEdit")->text(), "410");
    EXPECT_EQ(edit("expDateEdit")->text(), "12");
    EXPECT_EQ(edit("cvvEdit")->text(), "78");
}

}  // namespace

int main(int argc, char **argv) {
    // Must come before the QApplication is built, as its constructor picks the platform plugin.
    // This lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to exist before the first widget and outlive the last one; the fixtures create and
    // destroy their dialogs within RUN_ALL_TESTS().
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
