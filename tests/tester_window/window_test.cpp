// The tester's window built offscreen, without any server: the form and its
// defaults, the choosers' getters, the refusals of request building, the
// result display and its log files, the report and its saving, and printing
// a receipt to PDF.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <memory>

#include "cardclassdialog.h"
#include "flagsdialog.h"
#include "kvdialog.h"
#include "pelloxlogdialog.h"
#include "quilvartester.h"
#include "settledialog.h"
#include "testreportdialog.h"
#include "window_support.h"

using namespace window_test;
using Options = QHash<QString, QString>;
using Map = QMap<QString, QString>;

// Fontconfig keeps its caches to the end of the process (the PDF printing
// loads fonts); no leak of ours.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its C name, so it must stay extern "C" and outside the
    // unnamed namespace. Each line of the string is one pattern, matched against the frames of a
    // leak's stack.
    return "leak:libfontconfig.so\n";
}

namespace {

// Set once by the first suite that runs and kept until the process ends, because the environment
// variable goes on naming this directory for windows built later.
QTemporaryDir *g_config = nullptr;

class Window : public ::testing::Test {
  protected:
    // Google Test runs this once per suite, so it runs for Window and again for Results, which
    // inherits it. The null check here and the instance check in ensureOffscreenApp keep the first
    // directory and the first application.
    static void SetUpTestSuite() {
        if (!g_config) {
            // The window keeps its settings file here, not in the user's.
            g_config = new QTemporaryDir;
            // The variable has to be in place before a window is built, or Qt would resolve the
            // settings path to the user's own directory. setenv copies the text, so the temporary
            // byte array may go away afterwards.
            setenv("XDG_CONFIG_HOME", g_config->path().toLocal8Bit().constData(), 1);
        }
        ensureOffscreenApp();
    }
    // A window that fetches no device list ("None") unless told otherwise.
    static std::unique_ptr<QuilvarTester> window(Options o = {}) {
        // Filled in only when absent, so a test can still ask for a real kind, as the one that
        // passes "Serial" does. The options come in by value, so the caller's copy stays as it
        // was.
        if (!o.contains(QStringLiteral("connectivity")))
            o.insert(QStringLiteral("connectivity"), QStringLiteral("None"));
        return std::make_unique<QuilvarTester>(o);
    }
    // The name must be that of a QLineEdit below w: findChild gives null for any other, and the
    // result is used unchecked.
    static QString text(QWidget *w, const char *name) { return child<QLineEdit>(w, name)->text(); }
};

TEST_F(Window, FreshFormHoldsTheActionsDefaultsAndMaskedFields) {
    // No option at all: nothing is pumped, so the queued device fetch never
    // runs.
    QuilvarTester w({});
    auto *actions = child<QComboBox>(&w, "quilvarAction");
    // An ASSERT, because the indexes below rely on it: with 25 entries the last one is number 24.
    ASSERT_EQ(actions->count(), 25);
    EXPECT_EQ(actions->itemText(0), "txnrequest");
    EXPECT_EQ(actions->itemText(24), "devicetypes");
    EXPECT_EQ(actions->currentText(), "txnrequest");
    // findText gives -1 for a text that is not in the list, so this pins that the action is not
    // offered.
    EXPECT_EQ(actions->findText("usblist"), -1);
    EXPECT_GE(actions->findText("passthrough"), 0);

    EXPECT_EQ(text(&w, "pelloxUsername"), "test_retail:public");
    EXPECT_EQ(text(&w, "pelloxPassword"), "");
    EXPECT_EQ(text(&w, "quilvarLocation"), "localhost:8123");
    EXPECT_EQ(text(&w, "quilvarSharedSecret"), "");
    EXPECT_EQ(text(&w, "quilvarFlags"), "DEVICEONLY");
    EXPECT_EQ(text(&w, "quilvarCardclass"), "");
    EXPECT_EQ(text(&w, "logDir"), "");
    EXPECT_EQ(text(&w, "deviceIdleMessage"), "WELCOME");
    EXPECT_EQ(child<QLineEdit>(&w, "pelloxPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>(&w, "quilvarSharedSecret")->echoMode(), QLineEdit::Password);
    // No row of the key/value table is selected yet, and editing needs one;
    // SelectingARowEnablesEditing covers the change.
    EXPECT_FALSE(child<QPushButton>(&w, "kvsEdit")->isEnabled());
    EXPECT_EQ(w.windowTitle(), "Quilvar Tester");
    EXPECT_EQ(page(&w), 0);

    auto *kinds = child<QComboBox>(&w, "deviceDeviceConnectivity");
    ASSERT_EQ(kinds->count(), 6);
    EXPECT_EQ(kinds->currentText(), "HID");
    // The item data is kept apart from the text the user sees: entry 1 carries "SER:", with its
    // colon, while the last entry carries "None".
    EXPECT_EQ(kinds->itemData(1).toString(), "SER:");
    EXPECT_EQ(kinds->itemData(5).toString(), "None");
    EXPECT_EQ(child<QPushButton>(&w, "testPlanGenerateReport")->text(), "Generate\nReport");
    EXPECT_EQ(child<QPushButton>(&w, "send")->minimumSize(), QSize(100, 100));
    auto *plan = child<QTableWidget>(&w, "testPlanTable");
    EXPECT_EQ(plan->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(plan->selectionMode(), QAbstractItemView::NoSelection);
}

TEST_F(Window, SelectingARowEnablesEditing) {
    // The option is cut at commas into "a=1", "b=2=3" and "c". Only a piece with exactly one '='
    // becomes a row, which leaves the single row a / 1.
    auto w = window({{"kvs", "a=1,b=2=3,c"}});
    auto *table = child<QTableWidget>(w.get(), "kvsTable");
    ASSERT_EQ(table->rowCount(), 1);  // the piece with two '=' and the bare one are dropped
    EXPECT_EQ(table->item(0, 0)->text(), "a");
    EXPECT_EQ(table->item(0, 1)->text(), "1");
    // The selection signal is delivered within this call, so the button's state can be checked at
    // once without pumping events.
    table->selectRow(0);
    EXPECT_TRUE(child<QPushButton>(w.get(), "kvsEdit")->isEnabled());
    table->clearSelection();
    EXPECT_FALSE(child<QPushButton>(w.get(), "kvsEdit")->isEnabled());
}

TEST_F(Window, ChoosersGiveWhatTheyWereGivenInTheirOwnSpelling) {
    // The dialogs are never opened: the constructor sets the widgets from the given text and the
    // getter reads them back. Case is ignored on the way in and the list's spelling comes out, so
    // "Interac" gives "INTERAC"; an unknown name and "NONE" both give an empty text.
    struct Case {
        const char *given, *cardclass;
    } classes[] = {
        {"credit", "CREDIT"}, {"Interac", "INTERAC"}, {"", ""}, {"bogus", ""}, {"NONE", ""}};
    for (const Case &c : classes)
        EXPECT_EQ(CardclassDialog(QString::fromLatin1(c.given)).getCardclass(), c.cardclass)
            << c.given;

    // The given text is cut at '|', and parts that are empty or unknown are dropped.
    // "ENCRYPTEDONLY||nocashback" has an empty middle part and comes back as
    // "NOCASHBACK|ENCRYPTEDONLY", because the result is put together in the order of the list.
    struct Flags {
        const char *given, *flags;
    } flags[] = {{"deviceonly|Avs|x", "DEVICEONLY|AVS"},
                 {"avs|deviceonly", "DEVICEONLY|AVS"},  // list order, not given order
                 {"", ""},
                 {" avs |cvv", "CVV"},  // blanks around a part match nothing
                 {"ENCRYPTEDONLY||nocashback", "NOCASHBACK|ENCRYPTEDONLY"}};
    for (const Flags &c : flags)
        EXPECT_EQ(FlagsDialog(QString::fromLatin1(c.given)).getFlags(), c.flags) << c.given;

    // The same rule for log levels: of "warn", "Info", an empty part and "bogus", the first two
    // match whatever their case and the others vanish.
    PelloxLogDialog log(QStringLiteral("j"), QString(), QStringLiteral("warn|Info||bogus"));
    EXPECT_EQ(log.getLogLevel(), "WARN|INFO");
    EXPECT_EQ(log.getLocation(), "");
    EXPECT_EQ(log.getPassword(), "");
    EXPECT_EQ(log.getUsername(), "j");
    EXPECT_EQ(child<QListWidget>(&log, "logLevel")->count(), 18);
    EXPECT_EQ(child<QLineEdit>(&log, "jadmin_password")->echoMode(), QLineEdit::Password);

    // Unlike the flags, keys and values are free text, so blanks at either end must survive the
    // trip through the dialog.
    KVDialog kv(QStringLiteral(" k "), QStringLiteral("v "));
    EXPECT_EQ(kv.key(), " k ");
    EXPECT_EQ(kv.value(), "v ");
}

TEST_F(Window, SettleChooserGivesTheSelectedBatchOrMinusOnes) {
    // The two batches lack different keys: the first has no trans or amount, the second no status.
    // The table must cope with both and still give each batch its row.
    QList<QHash<QString, QString>> batches = {
        {{"batch", "11"}, {"sub", "1"}, {"status", "open"}},
        {{"batch", "12"}, {"sub", "2"}, {"trans", "3"}, {"amount", "30.00"}}};
    SettleDialog d(batches);
    // With two batches neither is chosen for the user, so the pair of "-1" stands for no
    // selection. Compare the single batch at the end of this test.
    EXPECT_EQ(d.getBatch(), qMakePair(QStringLiteral("-1"), QStringLiteral("-1")));
    EXPECT_FALSE(d.isForceSettle());
    auto *table = child<QTableWidget>(&d, "settleTable");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 3)->text(), "");  // a missing key gives an empty cell
    EXPECT_EQ(table->item(1, 4)->text(), "30.00");
    // Row 1 is the second batch, and the pair given is its batch number followed by its sub
    // number: 12 and 2.
    table->selectRow(1);
    EXPECT_EQ(d.getBatch(), qMakePair(QStringLiteral("12"), QStringLiteral("2")));
    child<QRadioButton>(&d, "forceSettle")->setChecked(true);
    EXPECT_TRUE(d.isForceSettle());
    // An empty list has no row to select, so the dialog must still open and answer with the same
    // "-1".
    EXPECT_EQ(SettleDialog({}).getBatch().first, "-1");
    // The only batch present is selected; accepted as it opens, it is the
    // batch given.
    SettleDialog one({{{"batch", "21"}, {"sub", "3"}}});
    EXPECT_EQ(one.getBatch(), qMakePair(QStringLiteral("21"), QStringLiteral("3")));
}

// A connectivity given at start is fetched once the event loop runs, not
// while the window is being built (nothing could end that wait), and once:
// with a location without a port the fetch fails at once, so the page shows
// when it ran.
TEST_F(Window, ConnectivityGivenAtStartIsFetchedOnceTheEventLoopRuns) {
    auto w = window({{"connectivity", "Serial"}, {"location", "nocolon"}});
    EXPECT_EQ(page(w.get()), 0);
    // Page 2 is the result page. An ASSERT, since the text read next means nothing until the fetch
    // has run and failed.
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    EXPECT_EQ(resultText(w.get()).toStdString(),
              "Error: Could parse port from Quilvar location: nocolon");
    // Back to the form first, so that a second fetch would be seen as a move away from page 0.
    child<QPushButton>(w.get(), "restart")->click();
    // The condition never holds, so the loop is pumped for the whole limit and a queued second
    // fetch gets its chance to run.
    pumpUntil([] { return false; }, 300);  // a second fetch would show its error again
    EXPECT_EQ(page(w.get()), 0);
}

TEST_F(Window, LocationsSplitAtTheLastColon) {
    // The host is given back even when the location is refused, and a port that does not parse
    // comes back as 0. Ports run from 1 to 65535, so "h:0" and "h:65536" both fail, while ":80"
    // fails for its empty host although its port is read. "[::1]:9000" shows why the last colon
    // counts, and that the brackets stay in the host.
    struct Case {
        const char *location;
        bool ok;
        const char *host;
        quint16 port;
    } cases[] = {
        {"localhost:8123", true, "localhost", 8123},
        {"[::1]:9000", true, "[::1]", 9000},
        {"localhost:", false, "localhost", 0},
        {"h:0", false, "h", 0},
        {"h:65536", false, "h", 0},
        {":80", false, "", 80},
        {"h:8x", false, "h", 0},
    };
    for (const Case &c : cases) {
        QString host;
        // Starts at a value no case expects, so a refusal that left the port untouched would fail
        // the comparison with 0.
        quint16 port = 7;
        EXPECT_EQ(QuilvarTester::splitLocation(QString::fromLatin1(c.location), host, port), c.ok)
            << c.location;
        EXPECT_EQ(host, c.host) << c.location;
        EXPECT_EQ(port, c.port) << c.location;
    }
    // Without any colon only the refusal itself is pinned; what host and port hold afterwards is
    // left open.
    QString host;
    quint16 port = 0;
    EXPECT_FALSE(QuilvarTester::splitLocation(QStringLiteral("nocolon"), host, port));
}

// Requests that cannot be built end on the result page before any worker
// starts.
TEST_F(Window, RequestsThatCannotBeBuiltShowWhy) {
    // The rows also fix the order of the checks. The location rows leave the password at its empty
    // default and still report the location, so that comes first, then the credentials, then the
    // device. Rows with a password reach the device check because no device was fetched;
    // "avs|DeviceOnly" shows that the flag's case does not matter there.
    struct Case {
        Options options;
        const char *shown;
    } cases[] = {
        {{{"location", ""}}, "Error: Quilvar location cannot be empty"},
        {{{"location", "h:0"}}, "Error: Could parse port from Quilvar location: h:0"},
        {{{"location", "h:99999"}}, "Error: Could parse port from Quilvar location: h:99999"},
        {{{"password", ""}}, "Error: Pellox username and password cannot be empty"},
        {{{"password", "pw"}, {"action", "PASSTHROUGH"}, {"username", ""}},
         "Error: Pellox username and password cannot be empty"},
        {{{"password", "pw"}}, "Error: Device and device type cannot be empty"},
        {{{"password", "pw"}, {"action", "deviceinfo"}, {"flags", "avs|DeviceOnly"}},
         "Error: Device and device type cannot be empty"},
    };
    for (const Case &c : cases) {
        auto w = window(c.options);
        // The click runs its slot before it returns, and these refusals happen inside it, so the
        // result page is checked without pumping.
        child<QPushButton>(w.get(), "send")->click();
        EXPECT_EQ(page(w.get()), 2);
        EXPECT_EQ(resultText(w.get()), c.shown);
        // No log-name widgets for a result without a log.
        EXPECT_FALSE(child<QLineEdit>(w.get(), "logFilename")->isVisible());
    }
}

// Results as the transaction worker delivers them.
class Results : public Window {
  protected:
    // Sets up a log directory whose next free number is 8. 12-notes.txt, 9_req.TXT and x20_req.txt
    // hold larger numbers but do not have the exact form number, underscore, kind and ".txt", so
    // 7_pel.txt is the largest that counts.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char *f :
             {"3_req.txt", "7_pel.txt", "12-notes.txt", "5_REQ.txt", "9_req.TXT", "x20_req.txt"}) {
            // Opening for writing is enough to create the empty file; it is closed when the object
            // leaves the loop body.
            QFile file(dir.filePath(QString::fromLatin1(f)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        w = window({{"logdir", dir.path()}});
        // isVisible() is true only when the ancestors are shown too, so the button checks in these
        // tests need the window on screen.
        w->show();
    }
    // Calls the slot by name through the meta-object. The map type is spelled out as text because
    // it has to match the slot's signature, and the comma in it would split the arguments of
    // Q_ARG. Window and test share a thread, so the slot has finished when this returns. A
    // signature that does not match makes invokeMethod give false, hence the ASSERT.
    void deliver(const Map &request, const Map &response, const QString &pellog = QString(),
                 const QString &ljdlog = QString()) {
        ASSERT_TRUE(QMetaObject::invokeMethod(w.get(), "setResult",
                                              QArgument<Map>("QMap<QString,QString>", request),
                                              QArgument<Map>("QMap<QString,QString>", response),
                                              Q_ARG(QString, pellog), Q_ARG(QString, ljdlog)));
    }
    // A file that cannot be opened reads as empty, so a check that some text is contained fails
    // for a missing file, while a check that it is absent passes.
    QString file(const QString &name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }
    // Declared before the window so that it is destroyed after it: the directory outlives the
    // window that writes into it.
    QTemporaryDir dir;
    std::unique_ptr<QuilvarTester> w;
};

TEST_F(Results, ShownAndLoggedWithoutSecretsUnderTheNextNumber) {
    // Both secrets share the marker XYZZY, so one search finds either of them. B_TEXT is in
    // capitals and its value must not be shown either.
    Map request = {{"b_action", "ping"},
                   {"password", "pw-XYZZY-1"},
                   {"b_sharedsecret", "sec-XYZZY-2"},
                   {"B_TEXT", "printed"},
                   {"username", "u:s"}};
    deliver(request, {{"b_errorcode", "SUCCESS"}, {"verbiage", "<b>pong</b> & more"}},
            QStringLiteral("pel line"));
    EXPECT_EQ(page(w.get()), 2);
    QString shown = resultText(w.get());
    EXPECT_TRUE(shown.startsWith("--- REQUEST ---\n")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("--- RESPONSE ---"));
    EXPECT_TRUE(shown.contains("<REMOVED>"));
    EXPECT_FALSE(shown.contains("XYZZY"));
    EXPECT_FALSE(shown.contains("printed"));
    // Markup from a peer reads as typed.
    EXPECT_TRUE(shown.contains("<b>pong</b> & more")) << shown.toStdString();
    // Largest numbered file is 7: this result is number 8.
    for (const char *f : {"8_req.txt", "8_rsp.txt", "8_pel.txt"})
        EXPECT_TRUE(QFile::exists(dir.filePath(QString::fromLatin1(f)))) << f;
    EXPECT_FALSE(QFile::exists(dir.filePath("8_rct.txt")));  // a ping has no receipt
    EXPECT_FALSE(QFile::exists(dir.filePath("8_ljd.txt")));  // no device log came
    // The key is padded with blanks up to the '=', so the pattern accepts any number of them
    // before it, and one or two after.
    EXPECT_TRUE(file("8_req.txt").contains(QRegularExpression("password +=  ?<REMOVED>")))
        << file("8_req.txt").toStdString();
    // Goes through the whole directory rather than the three new files, so a secret written under
    // an unexpected name would be found as well.
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        EXPECT_FALSE(file(name).contains("XYZZY")) << name.toStdString();
    EXPECT_TRUE(child<QPushButton>(w.get(), "paramsOpenPelLog")->isVisible());
    EXPECT_TRUE(child<QLineEdit>(w.get(), "logFilename")->isVisible());
    EXPECT_FALSE(child<QPushButton>(w.get(), "printReceipt")->isVisible());

    // The next result takes the next number; a text result without a
    // payment-server log writes nothing and keeps it.
    deliver({{"b_action", "ping"}}, {{"b_errorcode", "SUCCESS"}});
    EXPECT_TRUE(QFile::exists(dir.filePath("9_req.txt")));
    ASSERT_TRUE(QMetaObject::invokeMethod(w.get(), "setResultError",
                                          Q_ARG(QString, QStringLiteral("a,b\n1,2")),
                                          Q_ARG(QString, QString())));
    EXPECT_EQ(resultText(w.get()), "a,b\n1,2");
    ASSERT_TRUE(QMetaObject::invokeMethod(w.get(), "setResultError",
                                          Q_ARG(QString, QStringLiteral("Error: x")),
                                          Q_ARG(QString, QStringLiteral("pel"))));
    // The ping above took 9, so 10 here shows that the text result in between, which came without
    // a log, used up no number.
    EXPECT_TRUE(QFile::exists(dir.filePath("10_pel.txt")));
}

TEST_F(Results, ApprovedSaleGetsAReceiptReadyForTheTerminal) {
    // A sale answered with AUTH is what gives a receipt here; the ping in the test above succeeded
    // too but got none.
    Map request = {
        {"b_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}, {"password", "pw"}};
    deliver(request, {{"code", "AUTH"}, {"ttid", "77"}, {"b_errorcode", "SUCCESS"}}, QString(),
            QStringLiteral("ljd line"));
    QString shown = resultText(w.get());
    ASSERT_TRUE(shown.contains("--- Example Receipt ---")) << shown.toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath("8_rct.txt")));
    EXPECT_TRUE(QFile::exists(dir.filePath("8_ljd.txt")));
    EXPECT_TRUE(child<QPushButton>(w.get(), "printReceipt")->isVisible());
    EXPECT_TRUE(child<QPushButton>(w.get(), "paramsOpenLJDLog")->isVisible());

    // Printed on paper through the print path, the page holds the receipt.
    QString pdf = dir.filePath("receipt.pdf");
    {
        // The inner block destroys the printer before the PDF is read, so the file is complete by
        // then.
        QPrinter printer(QPrinter::ScreenResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        w->printReceiptOn(&printer);
    }
    // pdfText needs the pdftotext program. If that cannot be started the text is empty, and the
    // three checks below fail with an empty message.
    QString printed = pdfText(pdf);
    EXPECT_TRUE(printed.contains("CUSTOMER COPY")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("MERCHANT COPY")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("APPROVED")) << printed.toStdString();

    // The sale's ttid is kept for the follow-ups.
    child<QPushButton>(w.get(), "restart")->click();
    // The void button fills the table with two rows and switches the action to passthrough; the
    // second row's value must be the 77 delivered above.
    child<QPushButton>(w.get(), "voidBtn")->click();
    auto *table = child<QTableWidget>(w.get(), "kvsTable");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 1)->text(), "77");
    EXPECT_EQ(child<QComboBox>(w.get(), "quilvarAction")->currentText(), "passthrough");
}

// The buttons on the result page are those of the result on it: a later
// error page offers neither the earlier receipt nor the earlier logs.
TEST_F(Results, LaterErrorPagesShowNoButtonsOfAnEarlierResult) {
    const Map sale = {{"b_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}};
    const Map approved = {{"code", "AUTH"}, {"b_errorcode", "SUCCESS"}};
    // The buttons are looked up once, as they belong to the window and only their visibility
    // changes between results.
    auto *print = child<QPushButton>(w.get(), "printReceipt");
    auto *pel = child<QPushButton>(w.get(), "paramsOpenPelLog");
    auto *ljd = child<QPushButton>(w.get(), "paramsOpenLJDLog");
    struct Case {
        const char *name;
        std::function<void()> later;
    } cases[] = {
        {"request that cannot be built",
         [&] {
             child<QLineEdit>(w.get(), "quilvarLocation")->setText("");
             child<QPushButton>(w.get(), "send")->click();
         }},
        {"device list that cannot be fetched",
         [&] {
             child<QLineEdit>(w.get(), "quilvarLocation")->setText("127.0.0.1:1");
             auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
             // Picking another entry starts the fetch from inside this call. The address is one
             // where no server is expected, so it ends in an error page.
             kinds->setCurrentIndex(kinds->findText("Serial"));
         }},
        {"answer that was text",
         [&] {
             QMetaObject::invokeMethod(w.get(), "setResultError", Q_ARG(QString, "a,b\n1,2"),
                                       Q_ARG(QString, QString()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
        // Put back to "None" before each case: the combo box signals only a changed index, so
        // "Serial" has to be a real change when its case comes.
        kinds->setCurrentIndex(kinds->findText("None"));
        deliver(sale, approved, QStringLiteral("pel"), QStringLiteral("ljd"));
        // Without all three buttons visible first, finding them hidden after the later result
        // would prove nothing.
        ASSERT_TRUE(print->isVisible() && pel->isVisible() && ljd->isVisible());
        child<QPushButton>(w.get(), "restart")->click();
        c.later();
        EXPECT_EQ(page(w.get()), 2);
        EXPECT_FALSE(print->isVisible());
        EXPECT_FALSE(pel->isVisible());
        EXPECT_FALSE(ljd->isVisible());
        // Leaves the form showing, so the next case starts from the same page as the first.
        child<QPushButton>(w.get(), "restart")->click();
    }
}

TEST_F(Results, RenamingMovesTheLastResultsFilesOnly) {
    deliver({{"b_action", "ping"}}, {{"b_errorcode", "SUCCESS"}}, QStringLiteral("pel"));
    child<QLineEdit>(w.get(), "logFilename")->setText("first");
    // Has to be set before the click: the message box keeps the click from returning, and only
    // this watch closes it.
    onModal([](QWidget *m) { static_cast<QDialog *>(m)->accept(); });  // "Log files renamed"
    child<QPushButton>(w.get(), "renameLogFiles")->click();
    for (const char *f : {"first_req.txt", "first_rsp.txt", "first_pel.txt"})
        EXPECT_TRUE(QFile::exists(dir.filePath(QString::fromLatin1(f)))) << f;
    // The old name must be gone, which tells a move from a copy.
    EXPECT_FALSE(QFile::exists(dir.filePath("8_req.txt")));
}

TEST_F(Window, ReportIsSavedAsTypedAndAnUnwritablePathIsReported) {
    QTemporaryDir dir;
    // One test has comments with markup in them and the other has none, which decides the lines
    // below: title, blank, first test, its comment indented by four, second test. Since b adds no
    // comment line, it stands at index 4.
    testplan_test_t a;
    a.name = QStringLiteral("sale <one>");
    a.status = TESTPLAN_PASS;
    a.comments = QStringLiteral("<b>x</b> & y");
    testplan_test_t b;
    b.name = QStringLiteral("void");
    b.status = TESTPLAN_FAIL;
    TestReportDialog report(QStringLiteral("Plan"), {a, b}, dir.path());
    QString path = dir.filePath("report.txt");
    ASSERT_TRUE(report.saveTo(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], "Plan");
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].startsWith("sale <one>"));
    EXPECT_TRUE(lines[2].contains(" Passed")) << lines[2].toStdString();
    // The name is padded so that the status lines up, which makes this row 72 characters wide.
    EXPECT_EQ(lines[2].size(), 72);
    EXPECT_EQ(lines[3], "    <b>x</b> & y");
    EXPECT_TRUE(lines[4].contains("***Failed"));

    // A parent that is a regular file: tests run as root, where a read-only
    // directory would not fail.
    QString blocked = dir.filePath("plain") + "/report.txt";
    // The temporary creates an empty file and closes it at the end of the statement. A path below
    // a regular file cannot be opened, whoever runs the test.
    QFile(dir.filePath("plain")).open(QIODevice::WriteOnly);
    QString boxText;
    // Set before saveTo, which does not return until its error box is closed. The text is copied
    // out first, because the box may not outlive accept() for long.
    onModal([&boxText](QWidget *m) {
        if (auto *box = qobject_cast<QMessageBox *>(m)) {
            boxText = box->windowTitle() + "|" + box->text();
            box->accept();
        }
    });
    EXPECT_FALSE(report.saveTo(blocked));
    EXPECT_EQ(boxText, "Error|Could not save report");
    EXPECT_FALSE(QFile::exists(blocked));
}

TEST_F(Window, LoggingSettingsWithoutAPasswordAreRefusedAndCleared) {
    auto w = window();
    w->show();
    QStringList boxes;
    // Two watches, one inside the other: the outer one fills in the logging dialog but no
    // password, the inner one waits for the message box that follows. The list is captured by
    // reference, which holds because trigger() below returns only after both are closed.
    onModal([&boxes](QWidget *m) {
        auto *d = static_cast<QDialog *>(m);
        child<QLineEdit>(d, "jadmin_username")->setText("j");
        child<QLineEdit>(d, "jadmin_location")->setText("127.0.0.1:9");
        // Must be set before the dialog is accepted, as the refusal opens its box from the code
        // that runs next. accept() hides the dialog within this same handler, so the inner watch's
        // first tick cannot take it for the box.
        onModal([&boxes](QWidget *box) {
            boxes << static_cast<QMessageBox *>(box)->text();
            static_cast<QDialog *>(box)->accept();
        });
        d->accept();
    });
    child<QAction>(w.get(), "actionPellox_Logging")->trigger();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0],
              "Pellox logging error:\nSome logging parameters invalid\n\nClearing JADMIN "
              "credentials");
}

// The first id the Sale button draws, in a run of this program of its own:
// the parent runs this same test twice as a child, which prints it.
TEST(RunIds, TwoRunsDrawDifferentFirstIds) {
    // The variable is set only for the children started below, so it decides which half of the
    // test runs. The child leaves before the second half and therefore starts no children itself.
    if (std::getenv("QV_PRINT_FIRST_ID")) {
        ensureOffscreenApp();
        QuilvarTester w({{"connectivity", "None"}});
        child<QPushButton>(&w, "saleBtn")->click();
        auto *table = child<QTableWidget>(&w, "kvsTable");
        // Guards the rows read next: row 2 is the id and row 3 the order number, which the Sale
        // button fills with the same value.
        ASSERT_EQ(table->item(2, 0)->text(), "b_id");
        EXPECT_EQ(table->item(3, 1)->text(), table->item(2, 1)->text());  // ordernum
        printf("FIRST_ID=%s\n", table->item(2, 1)->text().toLatin1().constData());
        return;
    }
    // Both runs use this one directory, so neither touches the user's settings, and the second
    // starts from whatever the first left there.
    QTemporaryDir config;
    QStringList ids;
    for (int run = 0; run < 2; run++) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QV_PRINT_FIRST_ID", "1");
        env.insert("XDG_CONFIG_HOME", config.path());
        p.setProcessEnvironment(env);
        // On Linux this path names the running program itself, so the child is the same build
        // wherever it was started from. The filter must match this test's own name and has to
        // change with it.
        p.start("/proc/self/exe", {"--gtest_filter=RunIds.TwoRunsDrawDifferentFirstIds"});
        ASSERT_TRUE(p.waitForFinished(60000));
        QString out = QString::fromLatin1(p.readAllStandardOutput());
        // The newline in the pattern makes sure the whole number was printed, and the label picks
        // it out from Google Test's own output.
        QRegularExpressionMatch m = QRegularExpression("FIRST_ID=([0-9]+)\n").match(out);
        ASSERT_TRUE(m.hasMatch()) << out.toStdString();
        ids << m.captured(1);
    }
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
