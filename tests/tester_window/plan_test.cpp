// Test plans and profiles in the window built offscreen, without any
// server: what a plan file opens into (and every way it is refused), the
// selection count, deleting a test's data, the report, and profiles saved,
// listed, remembered and loaded under command-line values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFileDialog>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "quilvartester.h"
#include "window_support.h"

using namespace window_test;
using Options = QHash<QString, QString>;

namespace {

// ASSERT_TRUE leaves this helper, not the test that called it, so after a failed open the test is
// marked as failed but still goes on. Old content is cut away first, and the data reaches the disk
// when f goes out of scope, so a caller can open the file right after the call.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

// A file that cannot be opened gives the same empty result as an empty file, so callers notice a
// missing one through their checks on the content.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Nine lines that give five tests. The tests below address them by table row: 0 is ping_one, 1
// sale_two, 2 ../escape, 3 a/b and 4 pt_three. A line added in the middle shifts these numbers and
// the "n/5" counts.
const QByteArray kPlan =
    "name,action,amount,b_action,notes,outcome\n"
    "  # a comment row,,,,,\n"
    "\n"
    "ping_one,,,ping,,Pong\n"
    "sale_two,sale,1.00,,the note,Approved\n"
    "../escape,sale,1.00,,,\n"
    "a/b,sale,1.00,,,\n"
    ",sale,1.00,,,\n"
    "pt_three, admin ,,passthrough,,\n";

// Googletest builds a new fixture object for each test, so the three directories start out empty.
// Result files have to be written into logs before open() is called, because the rows are coloured
// from them as the plan loads.
class Plans : public ::testing::Test {
  protected:
    // The configuration directory goes into the environment before a window exists, so that the
    // window reads and writes its settings there and not in the user's own. A fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        ensureOffscreenApp();
        ASSERT_TRUE(config.isValid() && logs.isValid() && files.isValid());
        // Settings and profiles of this test alone.
        setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    }
    // insert() replaces a connectivity the caller may have passed, so windows from this helper
    // start with "None". The options are taken by value, which leaves the caller's copy as it was.
    std::unique_ptr<QuilvarTester> window(Options o = {}) {
        o.insert("connectivity", "None");
        auto w = std::make_unique<QuilvarTester>(o);
        w->show();
        return w;
    }
    // Opens a plan, collecting the message boxes it shows.
    std::unique_ptr<QuilvarTester> open(const QString &plan, QStringList *boxes) {
        auto w = window({{"logdir", logs.path()}});
        // The watcher has to be in place before the plan is opened: a message box runs its own
        // event loop inside that call, and nothing after the call would run until the box is
        // closed.
        QPointer<QTimer> watch = watchBoxes(boxes);
        // The slot is found by its name and argument type at run time, so renaming it compiles
        // here and shows up as tests that find no rows.
        QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
        // QPointer turns null if the timer has already been deleted, so this works whether or not
        // a box came up. A timer left running could answer a later dialog that the test means to
        // handle itself.
        delete watch.data();  // a plan that opens shows no box
        return w;
    }
    // Each box is recorded as "title|text", the form the expectations below compare with. The list
    // must outlive the timer, which writes through the pointer. Dialogs that are not message boxes
    // are left untouched.
    static QPointer<QTimer> watchBoxes(QStringList *boxes) {
        return onModal([boxes](QWidget *m) {
            auto *box = qobject_cast<QMessageBox *>(m);
            if (!box)
                return;
            *boxes << box->windowTitle() + "|" + box->text();
            // Closing the box ends its event loop and lets the call that showed it return; without
            // this the test would hang.
            box->accept();
        });
    }
    // Takes the first label found under the status bar, so the bar must hold at least one:
    // value(0) of an empty list is null.
    QString label(QuilvarTester *w) {
        return w->statusBar()->findChildren<QLabel *>().value(0)->text();
    }
    QTemporaryDir config, logs, files;
};

TEST_F(Plans, PlanOpensIntoItsValidTestsOnly) {
    QString plan = files.filePath("acceptance.csv");
    writeFile(plan, kPlan);
    QStringList boxes;
    auto w = open(plan, &boxes);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(";").toStdString();
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    // Fatal on purpose, since item() returns null for a row that does not exist and the lines
    // below use its result directly.
    ASSERT_EQ(table->rowCount(), 5);
    QStringList names;
    for (int r = 0; r < 5; r++) names << table->item(r, 1)->text();
    // The comment, the blank row and the row without a first column are no
    // tests; names that are no file names keep their rows as written.
    EXPECT_EQ(names.join(","), "ping_one,sale_two,../escape,a/b,pt_three");
    // sale_two leaves b_action empty and is listed as txnrequest. The columns run: 0 check box, 1
    // name, 2 b_action, 3 action, 4 amount, 5 outcome, 6 comments of the last result.
    EXPECT_EQ(table->item(1, 2)->text(), "txnrequest");
    EXPECT_EQ(table->item(4, 3)->text(), "admin");  // trimmed
    EXPECT_EQ(table->item(1, 5)->text(), "Approved");
    EXPECT_EQ(child<QLabel>(w.get(), "testPlanFilename")->text(), "acceptance");
    // Page 0 of this stack is the form and page 1 the plan table. The action box is locked while a
    // plan is open, because each row brings its own action.
    EXPECT_EQ(child<QStackedWidget>(w.get(), "Actions")->currentIndex(), 1);
    EXPECT_FALSE(child<QComboBox>(w.get(), "quilvarAction")->isEnabled());
    EXPECT_EQ(label(w.get()), "Selected: 0/5");

    // The state is set on the item, without a mouse click, so the count has to follow the table's
    // data and not the click.
    table->item(1, 0)->setCheckState(Qt::Checked);
    EXPECT_EQ(label(w.get()), "Selected: 1/5");
    table->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(label(w.get()), "Selected: 0/5");
    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    EXPECT_EQ(label(w.get()), "Selected: 5/5");
    child<QPushButton>(w.get(), "testPlanDeselectAll")->click();
    EXPECT_EQ(label(w.get()), "Selected: 0/5");

    // Closing gives the form back.
    child<QAction>(w.get(), "actionClose_Test_Plan")->trigger();
    EXPECT_EQ(child<QStackedWidget>(w.get(), "Actions")->currentIndex(), 0);
    EXPECT_TRUE(child<QComboBox>(w.get(), "quilvarAction")->isEnabled());
}

// Each case must show exactly one box and leave the form page in front. The oversized plan is its
// 19-byte heading plus 4194286 blanks, 4194305 bytes together, so a heading of another length
// needs the 19 changed too.
TEST_F(Plans, RefusedPlansSayWhy) {
    // One byte over 4 MiB; a plan of exactly 4 MiB is read.
    QByteArray big = QByteArray("name,action,amount\n") + QByteArray(4194305 - 19, ' ');
    struct Case {
        const char *file;
        QByteArray data;
        const char *box;
    } cases[] = {
        {"missing.csv", QByteArray(), "Test Plan Load Error|File does not exist"},
        {"big.csv", big, "Test Plan Load Error|Exceeds maximum permitted plan file size"},
        {"noamount.csv", "name,action\nx,sale\n",
         "Error|Plan data is invalid: missing column \"amount\""},
        {"misspelt.csv", "Test Name,Action,Amt\nx,sale,1\n",
         "Error|Plan data is invalid: missing column \"name\", \"amount\"; unknown column "
         "\"Test Name\", \"Amt\""},
        {"unclosed.csv", "name,action,amount\n\"x,sale,1\n", "Error|Plan data cannot be parsed"},
        {"header.csv", "Name , ACTION,amount\n", "Error|Plan does not have any tests"},
        {"comments.csv", "name,action,amount\n  #x,sale,1\n",
         "Error|Test plan does not have any valid tests"},
        // A name is the key of its test's files: a second row of it would
        // overwrite the first one's record.
        {"twice.csv", "name,action,amount\nsale,sale,1\n# note,,\nother,sale,1\n sale ,return,1\n",
         "Error|Test plan has two tests named \"sale\": rows 2 and 5"},
    };
    // Column names match without regard to case or surrounding blanks: "Name , ACTION" passes and
    // only the lack of tests is reported, while "Test Name" is unknown. Rows are counted from the
    // heading as 1, comments included, so in twice.csv the first sale is row 2, the comment 3,
    // other 4 and " sale ", once trimmed, 5.
    for (const Case &c : cases) {
        QString plan = files.filePath(c.file);
        // A null array means that no file is written, which is how missing.csv stays missing. The
        // test is isNull() and not isEmpty(), so a case with an empty file could still be added.
        if (!c.data.isNull())
            writeFile(plan, c.data);
        QStringList boxes;
        auto w = open(plan, &boxes);
        ASSERT_EQ(boxes.size(), 1) << c.file;
        EXPECT_EQ(boxes[0].toStdString(), c.box) << c.file;
        EXPECT_EQ(child<QStackedWidget>(w.get(), "Actions")->currentIndex(), 0) << c.file;
    }
}

// A plan as a spreadsheet saves it: a byte-order mark, Windows line ends,
// UTF-8; and one an older editor wrote in Latin-1.
TEST_F(Plans, SpreadsheetPlansLoadEveryRowAsWritten) {
    struct Case {
        const char *file;
        // A hex escape swallows every hex digit after it. Text that goes on with a digit or a
        // letter from a to f right after an escape needs the literal split there.
        QByteArray data;
    } cases[] = {
        {"bom.csv",
         "\xEF\xBB\xBFName,Action,Amount,Notes\r\nVisa/MC swipe,sale,1.00,"
         "caf\xC3\xA9 au lait\r\nCaf\xC3\xA9,sale,2.00,\r\n"},
        {"utf8.csv",
         "Name,Action,Amount,Notes\nVisa/MC swipe,sale,1.00,caf\xC3\xA9 au lait\n"
         "Caf\xC3\xA9,sale,2.00,\n"},
        {"latin1.csv",
         "Name,Action,Amount,Notes\r\nVisa/MC swipe,sale,1.00,caf\xE9 au lait\r\n"
         "Caf\xE9,sale,2.00,\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QString plan = files.filePath(c.file);
        writeFile(plan, c.data);
        QStringList boxes;
        auto w = open(plan, &boxes);
        // A byte-order mark left in place would become part of the first heading, and the plan
        // would be refused for its missing "name" column.
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join(";").toStdString();
        auto *table = child<QTableWidget>(w.get(), "testPlanTable");
        ASSERT_EQ(table->rowCount(), 2);
        EXPECT_EQ(table->item(0, 1)->text(), "Visa/MC swipe");
        // In the Latin-1 file the byte E9 is followed by a comma, which is not valid UTF-8, so the
        // text has to be read as a single-byte encoding to give the same name as the other two
        // files.
        EXPECT_EQ(table->item(1, 1)->text(), QStringLiteral("Caf\u00E9"));
        EXPECT_EQ(table->item(1, 4)->text(), "2.00");  // no CR left on a cell
    }
}

// The percent sign is escaped as well, which keeps different names apart: a\b becomes a%5Cb, and a
// test really named a%5Cb becomes a%255Cb. Dots are escaped only where they are the whole name, so
// "../escape" keeps its two and loses its slash.
TEST(PlanFileStem, NamesThatCannotBeFileNamesGetSafeOnes) {
    struct Case {
        const char *name, *stem;
    } cases[] = {
        {"sale_one", "sale_one"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"50% off", "50%25 off"},
        {"Visa/MC swipe", "Visa%2FMC swipe"},
        {"Visa%2FMC swipe", "Visa%252FMC swipe"},
        {"../escape", "..%2Fescape"},
        {"a\\b", "a%5Cb"},
        {"a%5Cb", "a%255Cb"},
        {"50%/x", "50%25%2Fx"},
        {"tab\there", "tab%09here"},
        {"tab%09here", "tab%2509here"},
        {".", "%2E"},
        {"%2E", "%252E"},
        {"..", "%2E%2E"},
        {"~0123456789abcdef", "~0123456789abcdef"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(testPlanFileStem(QString::fromUtf8(c.name)), QString::fromUtf8(c.stem)) << c.name;
    // Too long for a file name: cut, and told apart by the whole name.
    QString a = QString(300, QLatin1Char('x')) + "a", b = QString(300, QLatin1Char('x')) + "b";
    // File systems commonly limit a name to 255 bytes, not characters, so the encoded form is
    // measured. The suffix takes 8 of them, which leaves at most 247 for the stem.
    EXPECT_LE(QFile::encodeName(testPlanFileStem(a) + "_req.txt").size(), 255);
    // The two names agree in their first 300 characters, so a plain cut would give both the same
    // stem.
    EXPECT_NE(testPlanFileStem(a), testPlanFileStem(b));
    EXPECT_FALSE(testPlanFileStem(a).contains('/'));
    // A name written as another's cut stem is not given that stem.
    QString cut = testPlanFileStem(a);
    // The cut stem is itself short enough to be a legal name. If it were passed through unchanged,
    // a test of that name would share its files with the long one.
    EXPECT_NE(testPlanFileStem(cut), cut);
    EXPECT_LE(QFile::encodeName(testPlanFileStem(cut) + "_req.txt").size(), 255);
}

// Names that were given one stem before, in one plan: each test reads its
// own record, and Delete Data on one leaves the other's files.
TEST_F(Plans, NamesThatOnceSharedAStemKeepTheirFilesApart) {
    QString plan = files.filePath("p.csv");
    writeFile(plan,
              "name,action,amount\n"
              "Visa/MC swipe,sale,1.00\n"
              "Visa%2FMC swipe,sale,1.00\n"
              "a\\b,sale,1.00\n"
              "a%5Cb,sale,1.00\n");
    // Listed in the order of the plan's rows. The name in row 1, taken as it is written, equals
    // the stem of row 0, and rows 3 and 2 are paired the same way.
    const char *stems[] = {"Visa%2FMC swipe", "Visa%252FMC swipe", "a%5Cb", "a%255Cb"};
    const char *statuses[] = {"Pass", "Fail", "Fail", "Pass"};
    for (int i = 0; i < 4; i++) {
        // One arg() per file name: the stems contain sequences such as %2 and %5, which a further
        // arg() on the result would take for its own place markers.
        writeFile(logs.filePath(QStringLiteral("%1.json").arg(stems[i])),
                  QStringLiteral(R"({"status": "%1", "comments": "of %2", "timestamp": 0})")
                      .arg(statuses[i], QString::number(i))
                      .toLatin1());
        writeFile(logs.filePath(QStringLiteral("%1_req.txt").arg(stems[i])), "x");
    }
    QStringList boxes;
    auto w = open(plan, &boxes);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(";").toStdString();
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(table->item(i, 6)->text(), QStringLiteral("of %1").arg(i)) << i;

    // One test of each pair is deleted: row 1 must leave the files of row 0, and row 2 those of
    // row 3.
    table->item(1, 0)->setCheckState(Qt::Checked);
    table->item(2, 0)->setCheckState(Qt::Checked);
    // Set up before the click, because the confirmation box blocks inside click() until its Ok is
    // pressed.
    onModal([](QWidget *m) { static_cast<QMessageBox *>(m)->button(QMessageBox::Ok)->click(); });
    child<QPushButton>(w.get(), "testPlanDeleteData")->click();
    for (int i = 0; i < 4; i++) {
        bool kept = i == 0 || i == 3;
        EXPECT_EQ(QFile::exists(logs.filePath(QStringLiteral("%1.json").arg(stems[i]))), kept)
            << stems[i];
        EXPECT_EQ(QFile::exists(logs.filePath(QStringLiteral("%1_req.txt").arg(stems[i]))), kept)
            << stems[i];
    }
}

// The status is read without regard to case, so "PASS" gives green. A word that is no known status
// gives blue, and a test without a result file has no colour. A timestamp of 0 brings no tooltip.
TEST_F(Plans, ResultFilesColourRowsAndDeleteDataRemovesTheirFiles) {
    QString plan = files.filePath("p.csv");
    writeFile(plan, kPlan);
    writeFile(logs.filePath("ping_one.json"),
              R"({"status": "PASS", "comments": "fine", "timestamp": 1700000000})");
    writeFile(logs.filePath("sale_two.json"),
              R"({"status": "odd", "comments": "", "timestamp": 0})");
    for (const char *s : {"_req", "_rsp", "_rct", "_pel", "_ljd"}) {
        writeFile(logs.filePath(QStringLiteral("ping_one%1.txt").arg(s)), "x");
        writeFile(logs.filePath(QStringLiteral("pt_three%1.txt").arg(s)), "x");
    }
    QStringList boxes;
    auto w = open(plan, &boxes);
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 5);
    EXPECT_EQ(table->item(0, 0)->background().color(), QColor(Qt::green));
    EXPECT_FALSE(table->item(0, 0)->toolTip().isEmpty());
    EXPECT_EQ(table->item(0, 6)->text(), "fine");
    EXPECT_EQ(table->item(1, 0)->background().color(), QColor(Qt::blue));
    EXPECT_TRUE(table->item(1, 0)->toolTip().isEmpty());
    EXPECT_EQ(table->item(4, 0)->background().style(), Qt::NoBrush);

    child<QPushButton>(w.get(), "testPlanSelectPassed")->click();
    EXPECT_EQ(label(w.get()), "Selected: 1/5");
    onModal([](QWidget *m) { static_cast<QMessageBox *>(m)->button(QMessageBox::Ok)->click(); });
    child<QPushButton>(w.get(), "testPlanDeleteData")->click();
    for (const char *s : {"_req", "_rsp", "_rct", "_pel", "_ljd"}) {
        EXPECT_FALSE(QFile::exists(logs.filePath(QStringLiteral("ping_one%1.txt").arg(s)))) << s;
        EXPECT_TRUE(QFile::exists(logs.filePath(QStringLiteral("pt_three%1.txt").arg(s)))) << s;
    }
    EXPECT_FALSE(QFile::exists(logs.filePath("ping_one.json")));
    EXPECT_TRUE(QFile::exists(logs.filePath("sale_two.json")));
    EXPECT_EQ(table->item(0, 0)->background().style(), Qt::NoBrush);  // reloaded

    // With nothing checked there is nothing to report.
    watchBoxes(&boxes);
    // Loading the table again after the deletion has also cleared the check marks, so the report
    // is refused without the test unchecking anything.
    child<QPushButton>(w.get(), "testPlanGenerateReport")->click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Error|No tests selected");
}

TEST_F(Plans, ReportOfTheCheckedTestsIsSavedWhereChosen) {
    QString plan = files.filePath("report plan.csv");
    writeFile(plan, kPlan);
    writeFile(logs.filePath("sale_two.json"),
              R"({"status": "Fail", "comments": "declined <twice>", "timestamp": 5})");
    QStringList boxes;
    auto w = open(plan, &boxes);
    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    QString path = files.filePath("report.txt");
    // Two dialogs follow each other within one click. The handler for the file dialog is set up
    // inside the first handler, before Save is pressed, because Save opens that dialog and does
    // not return until it closes.
    onModal([path](QWidget *m) {
        auto *box = m->findChild<QDialogButtonBox *>("buttonBox");
        ASSERT_TRUE(box);
        onModal([path](QWidget *d) {
            auto *files = qobject_cast<QFileDialog *>(d);
            ASSERT_TRUE(files);
            files->selectFile(path);
            // QFileDialog declares accept() as protected, while QDialog has it public. The call is
            // virtual, so the file dialog's own version still runs and takes the selected path.
            static_cast<QDialog *>(files)->accept();
        });
        box->button(QDialogButtonBox::Save)->click();
    });
    child<QPushButton>(w.get(), "testPlanGenerateReport")->click();
    QStringList lines = QString::fromLatin1(readFile(path)).split('\n');
    ASSERT_GE(lines.size(), 6) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[0], "report plan");
    for (int i : {2, 3, 5}) EXPECT_EQ(lines[i].size(), 72) << lines[i].toStdString();
    EXPECT_TRUE(lines[3].contains("***Failed"));
    EXPECT_EQ(lines[4], "    declined <twice>");
}

class Profiles : public Plans {
  protected:
    QString profilesDir() { return config.path() + "/Quorvant/QuilvarTester/profiles"; }
};

TEST_F(Profiles, SavedPrivatelyWithoutJadminCredentialsListedAndLoaded) {
    // A directory and a file left open to others are closed on the write.
    QDir().mkpath(profilesDir());
    // The mode is set explicitly, because the one mkpath() leaves depends on the umask of whoever
    // runs the tests.
    chmod(profilesDir().toLocal8Bit().constData(), 0755);
    writeFile(profilesDir() + "/p1.json", "{}");
    chmod((profilesDir() + "/p1.json").toLocal8Bit().constData(), 0644);
    {
        auto w = window({{"username", "shop:one"},
                         {"password", "pw-1"},
                         {"location", "host.example:9443"},
                         {"logdir", logs.path()},
                         {"idlemessage", "HELLO"},
                         {"jadmin-username", "jadmin-user-Q"},
                         {"jadmin-password", "jadmin-pw-Q"},
                         {"jadmin-location", "127.0.0.1:9"},
                         {"jadmin-loglevel", "WARN"}});
        onModal([](QWidget *m) {
            auto *in = qobject_cast<QInputDialog *>(m);
            ASSERT_TRUE(in);
            EXPECT_EQ(in->windowTitle(), "Save Profile");
            in->setTextValue("p1");
            in->accept();
        });
        child<QAction>(w.get(), "actionSave_Profile")->trigger();
        child<QAction>(w.get(), "actionRemember_Last")->trigger();  // checked
    }  // the settings are written as the window goes
    QString file = profilesDir() + "/p1.json";
    struct stat st {};
    ASSERT_EQ(stat(file.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits. The mode matters because the profile does carry the
    // payment password, which is loaded back as "pw-1" below; the log credentials alone are left
    // out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(profilesDir().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QByteArray text = readFile(file);
    EXPECT_EQ(text.indexOf("jadmin-user-Q"), -1);
    EXPECT_EQ(text.indexOf("jadmin-pw-Q"), -1);
    QJsonObject o = QJsonDocument::fromJson(text).object();
    for (const char *s : {"pellox", "quilvar", "logging", "device", "jadmin", "testplan"})
        EXPECT_TRUE(o.value(s).isObject()) << s;
    EXPECT_EQ(o["pellox"].toObject()["username"].toString(), "shop:one");
    EXPECT_EQ(o["quilvar"].toObject()["location"].toString(), "host.example:9443");
    EXPECT_EQ(o["device"].toObject()["idlemessage"].toString(), "HELLO");
    EXPECT_EQ(o["jadmin"].toObject()["location"].toString(), "127.0.0.1:9");
    EXPECT_EQ(o["jadmin"].toObject()["loglevel"].toString(), "WARN");

    QProcess list;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    // Listing the profiles has to work without a display, as in a plain terminal session.
    env.remove("DISPLAY");
    list.setProcessEnvironment(env);
    list.start(QV_TESTER_BINARY, {"--list-profiles"});
    ASSERT_TRUE(list.waitForFinished(60000));
    EXPECT_EQ(list.exitCode(), 0);
    EXPECT_EQ(QString::fromLatin1(list.readAllStandardOutput()), "Profiles:\n\t'p1'\n");

    // Remembered: the next start loads it. Its log location opens the log
    // dialog for the credentials, cancelled here.
    int dialogs = 0;
    // The counter is shared by both windows below and is not reset, so it stands at 1 after the
    // first and 2 after the second.
    auto cancelLogDialog = [&dialogs](QWidget *m) {
        dialogs++;
        static_cast<QDialog *>(m)->reject();
    };
    onModal(cancelLogDialog);
    {
        // Just the connectivity is given, so the values checked here can come from nowhere but the
        // remembered profile.
        auto w = std::make_unique<QuilvarTester>(Options{{"connectivity", "None"}});
        EXPECT_EQ(child<QLineEdit>(w.get(), "pelloxUsername")->text(), "shop:one");
        EXPECT_EQ(child<QLineEdit>(w.get(), "quilvarLocation")->text(), "host.example:9443");
        EXPECT_EQ(child<QLineEdit>(w.get(), "pelloxPassword")->text(), "pw-1");
    }
    EXPECT_EQ(dialogs, 1);
    // Named on the command line, with a value of its own that wins.
    onModal(cancelLogDialog);
    // The profile gives "shop:one" and the command line "other:sub": the latter wins for this one
    // field, and the location and idle message still come from the profile.
    auto w = std::make_unique<QuilvarTester>(
        Options{{"connectivity", "None"}, {"profile", "p1"}, {"username", "other:sub"}});
    EXPECT_EQ(child<QLineEdit>(w.get(), "pelloxUsername")->text(), "other:sub");
    EXPECT_EQ(child<QLineEdit>(w.get(), "quilvarLocation")->text(), "host.example:9443");
    EXPECT_EQ(child<QLineEdit>(w.get(), "deviceIdleMessage")->text(), "HELLO");
    EXPECT_EQ(dialogs, 2);
}

}  // namespace
