// The entry dialog on a real X server with a window manager (Xvfb and
// openbox, started by the test): typing through X with xdotool, the
// window manager's close, keeping the dialog the active window, and a
// screenshot of each page into the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTextEdit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gui_support.h"
#include "quilvar/qt/quilvarguidialog.h"
#include "x_session.h"

namespace {

using Entry = std::map<std::string, std::string>;

// How long to wait for what must happen: long, since only the outcome is
// checked and a busy machine may be slow to deliver X events.
constexpr int kPatienceMs = 15000;

bool g_have_x = false;
std::string g_no_x;

// Runs a command to its end while Qt events go on, as they do in the
// service while someone types.
void run(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    ASSERT_TRUE(p.waitForStarted(5000)) << program.toStdString() << " did not start";
    pump_until([&] { return p.state() == QProcess::NotRunning; }, 20000);
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString();
}

void type(const QString &text) {
    run("xdotool", {"type", "--delay", "15", text});
}

void key(const QString &keys) {
    run("xdotool", {"key", keys});
}

void screenshot(const char *name) {
    QDir().mkpath(QV_SCREENSHOT_DIR);
    QString path = QString(QV_SCREENSHOT_DIR "/%1.png").arg(name);
    pump(300);  // let the page paint
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(path)) << path.toStdString();
}

class OnX : public ::testing::Test {
  protected:
    void make(b_gui_mode_t mode) {
        dlg = std::make_unique<QuilvarGUIDialog>(mode);
        dlg->set_cancel_cb(Recorder::on_cancel, &rec);
        dlg->show();
        ASSERT_TRUE(pump_until([&] { return active_window() == dlg->winId(); }, kPatienceMs))
            << "the dialog never became the active window";
    }
    void SetUp() override {
        if (!g_have_x)
            GTEST_SKIP() << g_no_x;
        make(B_GUI_MODE_NORMAL);
    }
    // Waits until the dialog has focus in the field keystrokes should reach:
    // in Qt, and at the X server, which may give the focus back a while
    // after a message box has gone.
    void focused(const char *name) {
        QWidget *w = widget(dlg.get(), name);
        ASSERT_TRUE(pump_until(
            [&] {
                return dlg->isActiveWindow() && QApplication::focusWidget() == w &&
                       has_input_focus(dlg->winId());
            },
            kPatienceMs))
            << name << " never got the focus";
    }
    // Puts the keyboard focus into a field, as a click would.
    // Until it holds: while the window is not yet active, the dialog puts
    // the focus back on its first field itself.
    void focus(const char *name) {
        QWidget *w = widget(dlg.get(), name);
        ASSERT_TRUE(pump_until(
            [&] {
                if (QApplication::focusWidget() != w)
                    w->setFocus(Qt::MouseFocusReason);
                return dlg->isActiveWindow() && QApplication::focusWidget() == w &&
                       has_input_focus(dlg->winId());
            },
            kPatienceMs))
            << name << " never got the focus";
    }
    Entry entry() { return entry_map(dlg->entry_data()); }

    Recorder rec;
    std::unique_ptr<QuilvarGUIDialog> dlg;
};

TEST_F(OnX, EachPageIsShownInFront) {
    dlg->set_status("Waiting for the payment server");
    dlg->show_status();
    screenshot("status");
    EXPECT_TRUE(mapped(dlg->winId()));
    dlg->show_swipe(Recorder::on_done, &rec);
    screenshot("swipe");
    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_ZIP | B_GUI_KEYED_CVV | B_GUI_KEYED_GIFTPIN,
                    Recorder::on_done, &rec, "4111111111111111", "1225", "12345");
    screenshot("keyed");
    dlg->show_phone(Recorder::on_done, &rec);
    screenshot("phone");
    EXPECT_TRUE(mapped(dlg->winId()));
    EXPECT_EQ(active_window(), dlg->winId());
}

TEST_F(OnX, TouchscreenPagesShowTheKeypad) {
    dlg.reset();
    make(B_GUI_MODE_TOUCHSCREEN);
    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, Recorder::on_done, &rec, nullptr, nullptr,
                    nullptr);
    screenshot("keyed_touchscreen");
    dlg->show_phone(Recorder::on_done, &rec);
    screenshot("phone_touchscreen");
    EXPECT_TRUE(widget(dlg.get(), "keyPadGroup")->isVisible());
}

// How much of a field's text the clerk sees: the distance the cursor
// travels from the first character to past the last, as the field paints
// it. A field too narrow scrolls its text, and the distance is shorter.
int shown_width(QLineEdit *edit) {
    auto cursor_x = [edit](bool at_end) {
        at_end ? edit->end(false) : edit->home(false);
        edit->repaint();  // the field works out its scrolling as it paints
        return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
    };
    int home = cursor_x(false), end = cursor_x(true);
    // Past the right edge of the field the cursor is not seen either.
    return end < edit->width() ? end - home : 0;
}

// Touchscreen mode at 800 x 600 (and full screen, larger): each field
// shows its longest value whole, inside the window, and the keys are one
// size.
TEST_F(OnX, TouchscreenFieldsShowTheirLongestValuesWhole) {
    const struct {
        b_gui_mode_t mode;
        const char *name;
    } modes[] = {
        {B_GUI_MODE_TOUCHSCREEN, "touchscreen"},
        {b_gui_mode_t(B_GUI_MODE_TOUCHSCREEN | B_GUI_MODE_FULLSCREEN), "touchscreen_fullscreen"}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        dlg.reset();
        make(m.mode);
        if (!(m.mode & B_GUI_MODE_FULLSCREEN)) {
            EXPECT_EQ(dlg->size(), QSize(800, 600));
        }
        dlg->show_keyed(
            B_GUI_KEYED_EXPIRY | B_GUI_KEYED_ZIP | B_GUI_KEYED_CVV | B_GUI_KEYED_GIFTPIN,
            Recorder::on_done, &rec, "4111111111111111111", "1228", "123456789");
        widget<QLineEdit>(dlg.get(), "cvvEdit")->setText("1234");
        widget<QLineEdit>(dlg.get(), "giftPinEdit")->setText("1234");
        screenshot((std::string("keyed_") + m.name + "_longest").c_str());
        std::vector<const char *> fields = {"cardNumEdit", "expDateEdit", "giftPinEdit", "cvvEdit",
                                            "zipCodeEdit"};
        auto check = [&](const char *name) {
            SCOPED_TRACE(name);
            auto *edit = widget<QLineEdit>(dlg.get(), name);
            QRect in_dialog(edit->mapTo(dlg.get(), QPoint(0, 0)), edit->size());
            EXPECT_TRUE(dlg->rect().contains(in_dialog)) << "field outside the window";
            QRect seen = edit->visibleRegion().boundingRect();
            EXPECT_EQ(seen.width(), edit->width()) << "field cut off";
            EXPECT_EQ(seen.height(), edit->height()) << "field cut off";
            int text = edit->fontMetrics().horizontalAdvance(edit->displayText());
            EXPECT_GE(shown_width(edit), text) << edit->displayText().toStdString();
        };
        for (const char *name : fields) check(name);

        dlg->show_phone(Recorder::on_done, &rec);
        widget<QLineEdit>(dlg.get(), "phoneEdit")->setText("5551234567");
        EXPECT_EQ(widget<QLineEdit>(dlg.get(), "phoneEdit")->displayText(), "(555) 123-4567");
        screenshot((std::string("phone_") + m.name + "_longest").c_str());
        check("phoneEdit");

        QSize key = widget(dlg.get(), "key0Btn")->size();
        for (const char *name : {"key1Btn", "key2Btn", "key3Btn", "key4Btn", "key5Btn", "key6Btn",
                                 "key7Btn", "key8Btn", "key9Btn", "keyClearBtn", "keyBackspaceBtn"})
            EXPECT_EQ(widget(dlg.get(), name)->size(), key) << name;
    }
}

// The service hides the dialog when a transaction ends and shows it again
// for the next at once. The window then has the keyboard at the X server
// while Qt may have missed that; what the clerk types next must still land
// in the field, every time.
TEST_F(OnX, ShownAgainAtOnceTheDialogTakesWhatIsTyped) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Recorder r;
        dlg->show_status();
        pump(300);
        dlg->hide();
        dlg->show();
        dlg->show_status();
        dlg->show_phone(Recorder::on_done, &r);
        focused("phoneEdit");
        type("5551234567");
        key("Return");
        ASSERT_TRUE(pump_until([&] { return r.done > 0; }, kPatienceMs));
        EXPECT_EQ(entry(), (Entry{{"input", "5551234567"}}));
    }
}

TEST_F(OnX, FullscreenModeCoversTheScreen) {
    dlg.reset();
    make(B_GUI_MODE_FULLSCREEN);
    dlg->show_swipe(Recorder::on_done, &rec);
    screenshot("swipe_fullscreen");
    EXPECT_TRUE(dlg->isFullScreen());
    EXPECT_EQ(dlg->frameGeometry().size(), QGuiApplication::primaryScreen()->size());
}

TEST_F(OnX, TypedTrackCompletesOnceWithinTwoPollTicks) {
    const QString track =
        "%B4111111111111111^TEST/CARD^2512101000000000000?"
        ";4111111111111111=25121010000000000000?";
    dlg->show_swipe(Recorder::on_done, &rec);
    focused("cardEntryEdit");
    type(track + "\n");
    // Complete at the second tick after the last keystroke at the latest
    // (one to see the last growth, one to see none); the wait is generous,
    // the time is only printed.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(pump_until([&] { return rec.done > 0; }, kPatienceMs));
    std::printf("swipe completed %lld ms after typing ended\n", (long long)clock.elapsed());
    pump(1500);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_SWIPE);
    EXPECT_EQ(entry(), (Entry{{"trackdata", track.toStdString()}}));
}

// A stray key, a Return and a paste of half a megabyte on the swipe page
// are no card: each goes once the typing stops, nothing completes, and the
// card swiped after them is taken alone.
TEST_F(OnX, SwipePageDropsWhatIsNoCardAndTakesTheNextSwipe) {
    const QString track =
        "%B4111111111111111^TEST/CARD^2512101000000000000?"
        ";4111111111111111=25121010000000000000?";
    dlg->show_swipe(Recorder::on_done, &rec);
    focused("cardEntryEdit");
    auto *capture = widget<QTextEdit>(dlg.get(), "cardEntryEdit");
    auto dropped = [&] {
        return pump_until([&] { return capture->toPlainText().isEmpty(); }, kPatienceMs);
    };

    type("a");
    ASSERT_TRUE(pump_until([&] { return !capture->toPlainText().isEmpty(); }, kPatienceMs));
    EXPECT_TRUE(dropped());
    key("Return");
    // A line feed alone is no text at all: it stays until the swipe.
    pump(1500);

    QApplication::clipboard()->setText("%B" + QString(500000, '4') + "?");
    key("ctrl+v");
    ASSERT_TRUE(pump_until([&] { return capture->toPlainText().size() > 500000; }, kPatienceMs))
        << "the paste never arrived";
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(dropped());
    std::printf("half a megabyte dropped %lld ms after it arrived\n", (long long)clock.elapsed());
    EXPECT_EQ(rec.done, 0);
    EXPECT_EQ(dlg->entry_type(), B_GUI_ENTRY_NONE);
    EXPECT_EQ(current_page(dlg.get()), 1);
    EXPECT_EQ(active_window(), dlg->winId());

    focused("cardEntryEdit");
    type(track);
    ASSERT_TRUE(pump_until([&] { return rec.done > 0; }, kPatienceMs));
    pump(1500);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(entry(), (Entry{{"trackdata", track.toStdString()}}));
}

// Return in an empty field tells the clerk why, as OK does; a ZIP takes
// no TAB, typed or pasted.
TEST_F(OnX, ReturnInAnEmptyExpiryTellsWhyAndTheZipTakesNoTab) {
    BoxCatcher boxes;
    dlg->show_keyed(B_GUI_KEYED_EXPIRY, Recorder::on_done, &rec, "4111111111111111", nullptr,
                    nullptr);
    focus("expDateEdit");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return boxes.count() > 0; }, kPatienceMs));
    EXPECT_EQ(boxes.text, "Expiration date cannot be empty");
    EXPECT_EQ(rec.done, 0);

    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_ZIP, Recorder::on_done, &rec,
                    "4111111111111111", nullptr, nullptr);
    focus("zipCodeEdit");
    auto *zip = widget<QLineEdit>(dlg.get(), "zipCodeEdit");
    QApplication::clipboard()->setText("4111\t1111");
    key("ctrl+v");
    pump(300);
    EXPECT_EQ(zip->text(), "");
    type("4111\t");  // the TAB moves on to the next field
    EXPECT_EQ(zip->text(), "4111");
    focus("expDateEdit");
    type("1228");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return rec.done > 0; }, kPatienceMs));
    EXPECT_EQ(entry(),
              (Entry{{"account", "4111111111111111"}, {"expdate", "1228"}, {"zip", "4111"}}));
}

TEST_F(OnX, KeyedEntryTypedAndSentWithReturn) {
    BoxCatcher boxes;
    dlg->show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_CVV, Recorder::on_done, &rec,
                    "4111111111111112", nullptr, nullptr);
    focused("cardNumEdit");
    key("Tab");
    key("Tab");  // the gift PIN is not asked: on to the CVV
    focused("cvvEdit");
    type("123");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return boxes.count() > 0; }, kPatienceMs));
    EXPECT_EQ(boxes.title, "ERROR");
    EXPECT_EQ(boxes.text, "Expiration date cannot be empty");
    EXPECT_EQ(rec.done, 0);

    // The clerk fills the expiry and corrects the POS's account.
    focus("expDateEdit");
    type("1225");
    focus("cardNumEdit");
    key("End");
    key("BackSpace");
    type("1");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return rec.done > 0; }, kPatienceMs));
    pump(300);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(boxes.count(), 1);
    EXPECT_EQ(entry(),
              (Entry{{"account", "4111111111111111"}, {"expdate", "1225"}, {"cv", "123"}}));
}

TEST_F(OnX, PhoneNumberOfTenDigitsComesBackAsDigits) {
    dlg->show_phone(Recorder::on_done, &rec);
    focused("phoneEdit");
    type("5551234567");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return rec.done > 0; }, kPatienceMs));
    pump(300);
    EXPECT_EQ(rec.done, 1);
    EXPECT_EQ(entry(), (Entry{{"input", "5551234567"}}));
}

TEST_F(OnX, EscapeAndWindowManagerCloseLeaveTheDialogMapped) {
    dlg->show_swipe(Recorder::on_done, &rec);
    focused("cardEntryEdit");
    key("Escape");
    run("wmctrl", {"-i", "-c", QString::number(dlg->winId())});
    pump(500);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(mapped(dlg->winId()));
    EXPECT_EQ(rec.canceled, 0);
    EXPECT_EQ(current_page(dlg.get()), 1);
}

TEST_F(OnX, DialogIsActiveAgainAfterAnotherWindowTakesTheFocus) {
    dlg->show_swipe(Recorder::on_done, &rec);
    focused("cardEntryEdit");
    OtherWindow other_window;
    unsigned long other = other_window.id();
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(pump_until([&] { return mapped(other); }, kPatienceMs));

    run("wmctrl", {"-i", "-a", QString::number(other)});
    QElapsedTimer clock;
    clock.start();
    bool back = pump_until([&] { return active_window() == dlg->winId(); }, kPatienceMs);
    std::printf("dialog active again after %lld ms\n", (long long)clock.elapsed());
    EXPECT_TRUE(back);
    // And the swipe field has the keyboard again.
    focused("cardEntryEdit");
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no X server.
    bool listing = false;
    for (int i = 1; i < argc; i++) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    XSession x;
    if (!listing)
        g_have_x = x.start(&g_no_x);
    qputenv("QT_QPA_PLATFORM", g_have_x ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
