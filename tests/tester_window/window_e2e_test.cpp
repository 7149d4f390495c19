// The tester's window on an X server of the test's own, in this process,
// against the shipped quilvar-nogui with the fake payment server (and the
// fake RBA terminal for sales): a ping with its log files, a cancelled
// request, a settlement chosen from the server's open batches, a sale with
// its receipt printed to PDF and on the terminal, and screenshots of each
// page kept under the build tree.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "e2e_rba/rba_e2e_rig.h"
#include "exchange.h"
#include "quilvartester.h"
#include "settledialog.h"
#include "window_support.h"
#include "x_session.h"

using namespace window_test;
using nlohmann::json;
using runner_test::Limits;
using runner_test::MutePeer;
using Options = QHash<QString, QString>;

extern "C" const char *__lsan_default_suppressions() {
    // Qt's X11 platform keeps its D-Bus connection and fontconfig its caches
    // to the end of the process; no leaks of ours.
    return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace {

XSession *g_x = nullptr;
std::string g_no_x;
QTemporaryDir *g_config = nullptr;

void ensureApp() {
    static int argc = 1;
    static char name[] = "tester_window_e2e_test";
    static char *argv[] = {name, nullptr};
    if (QApplication::instance() || !g_no_x.empty())
        return;
    g_x = new XSession;
    if (!g_x->start(&g_no_x)) {
        if (g_no_x.empty())
            g_no_x = "no X server";
        return;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    g_config = new QTemporaryDir;
    setenv("XDG_CONFIG_HOME", g_config->path().toLocal8Bit().constData(), 1);
    new QApplication(argc, argv);
}

// The window as it stands, kept for a person to look at.
void screenshot(QWidget *w, const char *name) {
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/tester_%1.png").arg(name)))
        << name;
}

QString fileText(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

// The service with the fake payment server in front of it.
struct Service {
    e2e::Home h;
    e2e::Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;

    bool start() {
        pellox = std::make_unique<sim::FakePellox>();
        if (!pellox->ok())
            return false;
        port = e2e::free_port();
        h.make_conf();
        e2e::write_file(h.ini(),
                        "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                            "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                        0600);
        return s.start(h, {}) && s.wait_listening(port);
    }
};

// The window's first device-list fetch, queued as it is built, has ended:
// the type field is filled and the input page back, or the error is shown.
bool firstFetchEnded(QWidget *w) {
    return page(w) == 2 || (page(w) == 0 && child<QComboBox>(w, "deviceDeviceType")->count() > 0);
}

void trust(const e2e::Home &h) {
    setenv(tester::kTrustFileVariable, (h.conf + "/server.cert").c_str(), 1);
}

class WindowE2E : public ::testing::Test {
  protected:
    static inline Service *svc = nullptr;
    static void SetUpTestSuite() {
        ensureApp();
        if (!g_no_x.empty())
            return;
        svc = new Service;
        if (!svc->start())
            fprintf(stderr, "service did not start: %s\n", svc->s.err().c_str());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override {
        if (!g_no_x.empty())
            GTEST_SKIP() << g_no_x;
        ASSERT_TRUE(svc && svc->s.pid > 0);
        trust(svc->h);
        svc->pellox->set_rules(json::object());
        ASSERT_TRUE(logs.isValid());
    }
    std::unique_ptr<QuilvarTester> open(Options o) {
        o.insert("location", QStringLiteral("localhost:%1").arg(svc->port));
        o.insert("connectivity", "None");
        auto w = std::make_unique<QuilvarTester>(o);
        w->show();
        EXPECT_TRUE(pumpUntil([&] { return w->isVisible() && firstFetchEnded(w.get()); }));
        EXPECT_EQ(page(w.get()), 0) << resultText(w.get()).toStdString();
        return w;
    }
    // A window ready for plan runs against the service: a plan sends
    // txnrequest flags, so the device fields must be set.
    std::unique_ptr<QuilvarTester> planWindow() {
        auto w = open({{"username", "u:s"}, {"password", "pw"}, {"logdir", logs.path()}});
        auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
        kinds->setCurrentIndex(kinds->findText("IP"));
        EXPECT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
        child<QComboBox>(w.get(), "deviceDevicePath")->lineEdit()->setText("127.0.0.1:1");
        QMetaObject::invokeMethod(w.get(), "commitDevicePathData");
        auto *types = child<QComboBox>(w.get(), "deviceDeviceType");
        types->setCurrentIndex(types->findData("ingenico_rba"));
        return w;
    }
    // A plan file of these bytes; false when it could not be written.
    static bool writePlan(const QString &path, const QByteArray &data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    }
    // Waits on the progress page for the service's status, keeps a
    // screenshot, and checks that no Cancel is offered: a passthrough that
    // has gone out to the server can no longer be canceled.
    static void statusWithoutCancel(QuilvarTester *w, const char *shot) {
        auto *cancel = child<QDialogButtonBox>(w, "cancel");
        ASSERT_TRUE(pumpUntil(
            [&] { return page(w) != 1 || !child<QLabel>(w, "status")->text().isEmpty(); }));
        ASSERT_EQ(page(w), 1) << resultText(w).toStdString();
        screenshot(w, shot);
        EXPECT_FALSE(cancel->isVisible());
    }
    std::vector<json> serverGot(const std::string &action) {
        std::vector<json> out;
        for (auto &r : svc->pellox->requests())
            if (r["params"].value("action", "") == action)
                out.push_back(r["params"]);
        return out;
    }
    QTemporaryDir logs;
};

TEST_F(WindowE2E, PingIsShownAndLoggedWithoutThePassword) {
    auto w = open({{"username", "u:s"},
                   {"password", "pw-XYZZY-1"},
                   {"action", "ping"},
                   {"logdir", logs.path()}});
    screenshot(w.get(), "input");
    child<QPushButton>(w.get(), "send")->click();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    screenshot(w.get(), "result");
    QString shown = resultText(w.get());
    EXPECT_TRUE(shown.contains("--- REQUEST ---")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QRegularExpression("\npassword +=  ?<REMOVED>\n")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("b_errorcode")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("XYZZY"));
    EXPECT_TRUE(QFile::exists(logs.filePath("1_req.txt")));
    EXPECT_TRUE(QFile::exists(logs.filePath("1_rsp.txt")));
    const QStringList files = QDir(logs.path()).entryList(QDir::Files);
    EXPECT_FALSE(files.isEmpty());
    for (const QString &f : files)
        EXPECT_FALSE(fileText(logs.filePath(f)).contains("XYZZY")) << f.toStdString();

    child<QPushButton>(w.get(), "restart")->click();
    EXPECT_EQ(page(w.get()), 0);
    EXPECT_EQ(resultText(w.get()), "");
}

// A passthrough held at the server shows the service's status; once it has
// gone out it cannot be called back, so no Cancel is offered and the
// server's answer comes.
TEST_F(WindowE2E, HeldPassthroughShowsItsStatusAndItsAnswer) {
    svc->pellox->set_rules(
        {{"rules",
          {{{"match", {{"action", "admin"}}}, {"delay", 3}, {"reply", {{"code", "AUTH"}}}}}}});
    auto w = open({{"username", "u:s"},
                   {"password", "pw"},
                   {"action", "passthrough"},
                   {"kvs", "action=admin,admin=status"}});
    child<QPushButton>(w.get(), "send")->click();
    statusWithoutCancel(w.get(), "progress");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(child<QLabel>(w.get(), "statusAction")->text(), "admin");
    // What the request waits for, and the longest it would.
    auto *waiting = child<QLabel>(w.get(), "statusWait");
    const QString expected =
        QStringLiteral("Waiting for localhost:%1 to answer passthrough \u2026 up to 600 s")
            .arg(svc->port);
    EXPECT_TRUE(pumpUntil([&] { return page(w.get()) != 1 || waiting->text() == expected; }))
        << waiting->text().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    QString shown = resultText(w.get());
    EXPECT_TRUE(shown.contains(QRegularExpression("b_errorcode += SUCCESS")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QRegularExpression("code += AUTH"))) << shown.toStdString();
}

// A plan test that waits shows the service's status, as a single request
// does, and ends with the server's answer. The fake holds its answer long
// enough for a loaded machine to show the status first.
TEST_F(WindowE2E, PlanTestThatWaitsShowsItsStatusAndItsAnswer) {
    svc->pellox->set_rules(
        {{"rules",
          {{{"match", {{"action", "admin"}}}, {"delay", 8}, {"reply", {{"code", "AUTH"}}}}}}});
    QTemporaryDir files;
    QString plan = files.filePath("held.csv");
    ASSERT_TRUE(writePlan(plan, "name,action,amount,b_action\nheld,admin,,passthrough\n"));
    auto w = planWindow();
    QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    child<QPushButton>(w.get(), "send")->click();
    statusWithoutCancel(w.get(), "testplan_progress");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(child<QLabel>(w.get(), "statusTest")->text(), "held");
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }, 30000));
    ASSERT_EQ(page(w.get()), 3);
    QString shown = child<QTextEdit>(w.get(), "testPlanResultEdit")->toPlainText();
    EXPECT_TRUE(shown.contains(QRegularExpression("b_errorcode += SUCCESS")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QRegularExpression("\nb_id += [0-9]+\n"))) << shown.toStdString();
}

TEST_F(WindowE2E, SettlementIsChosenFromTheServersOpenBatches) {
    svc->pellox->set_rules({{"batches",
                             {{{"batchnum", "41"},
                               {"sub", "1"},
                               {"status", "open"},
                               {"totaltransnum", "2"},
                               {"totaltransamount", "20.00"}},
                              {{"batchnum", "42"},
                               {"sub", "7"},
                               {"status", "open"},
                               {"totaltransnum", "1"},
                               {"totaltransamount", "5.00"}}}}});
    auto w = open({{"username", "u:s"}, {"password", "pw"}});
    int rows = -1;
    onModal([&rows](QWidget *m) {
        auto *table = child<QTableWidget>(m, "settleTable");
        rows = table->rowCount();
        table->selectRow(1);
        m->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/tester_settle.png"));
        static_cast<QDialog *>(m)->accept();
    });
    child<QPushButton>(w.get(), "settleBtn")->click();
    EXPECT_EQ(rows, 2);
    ASSERT_EQ(page(w.get()), 0) << resultText(w.get()).toStdString();
    EXPECT_EQ(child<QComboBox>(w.get(), "quilvarAction")->currentText(), "passthrough");
    auto *table = child<QTableWidget>(w.get(), "kvsTable");
    ASSERT_EQ(table->rowCount(), 3);
    QStringList cells;
    for (int r = 0; r < 3; r++)
        cells << table->item(r, 0)->text() + "=" + table->item(r, 1)->text();
    EXPECT_EQ(cells.join(","), "action=settle,batch=42,sub=7");

    child<QPushButton>(w.get(), "send")->click();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    auto settles = serverGot("settle");
    ASSERT_EQ(settles.size(), 1u) << resultText(w.get()).toStdString();
    EXPECT_EQ(settles[0].value("batch", ""), "42");
    EXPECT_EQ(settles[0].value("sub", ""), "7");

    // No open batch: said so, no chooser.
    child<QPushButton>(w.get(), "restart")->click();
    svc->pellox->set_rules({{"batches", json::array()}});
    child<QPushButton>(w.get(), "settleBtn")->click();
    EXPECT_EQ(page(w.get()), 2);
    EXPECT_EQ(resultText(w.get()).toStdString(), "No open batches");
}

// What the service lists itself, asked the way the window asks.
QList<QHash<QString, QString>> serviceList(uint16_t port, const char *action,
                                           const QStringList &columns) {
    QList<QHash<QString, QString>> rows;
    tester::Exchange x;
    EXPECT_EQ(x.open(QStringLiteral("localhost"), port), "");
    x.newTrans();
    x.add(QStringLiteral("b_action"), QString::fromLatin1(action));
    QString error;
    EXPECT_TRUE(x.send() && x.wait(false, &error)) << error.toStdString();
    EXPECT_TRUE(x.isCsv() && x.parseCsv()) << action;
    for (int r = 0; r < x.numRows(); r++) {
        QHash<QString, QString> row;
        for (const QString &c : columns) row.insert(c, x.cell(c.toLatin1().constData(), r));
        rows << row;
    }
    return rows;
}

TEST_F(WindowE2E, DeviceListsComeFromTheService) {
    auto w = open({{"username", "u:s"}, {"password", "pw"}, {"action", "ping"}});
    auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
    auto *paths = child<QComboBox>(w.get(), "deviceDevicePath");
    auto *types = child<QComboBox>(w.get(), "deviceDeviceType");

    auto serial = serviceList(svc->port, "seriallist", {"desc", "port"});
    kinds->setCurrentIndex(kinds->findText("Serial"));
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
    ASSERT_EQ(page(w.get()), 0) << resultText(w.get()).toStdString();
    QMap<QString, QString> expected;
    for (const auto &r : serial) expected.insert(r["desc"], r["port"]);
    QMap<QString, QString> shown;
    for (int i = 0; i < paths->count(); i++)
        if (paths->itemText(i) != "None")
            shown.insert(paths->itemText(i), paths->itemData(i).toString());
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(paths->itemText(paths->count() - 1), "None");

    auto models = serviceList(svc->port, "devicetypes", {"model", "devicetype", "connectivity"});
    ASSERT_FALSE(models.isEmpty());
    kinds->setCurrentIndex(kinds->findText("IP"));
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
    ASSERT_EQ(page(w.get()), 0) << resultText(w.get()).toStdString();
    QStringList ipModels;
    for (const auto &m : models)
        if (m["connectivity"].split('|').contains("IP", Qt::CaseInsensitive))
            ipModels << m["model"];
    ipModels.sort();
    ipModels.removeDuplicates();
    ipModels << "None";
    QStringList listed;
    for (int i = 0; i < types->count(); i++) listed << types->itemText(i);
    EXPECT_EQ(listed, ipModels);

    // "None" leaves only "None", and the request goes without a device.
    kinds->setCurrentIndex(kinds->findText("None"));
    EXPECT_EQ(paths->count(), 1);
    EXPECT_EQ(types->count(), 1);
    child<QPushButton>(w.get(), "send")->click();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    EXPECT_TRUE(resultText(w.get()).contains("b_action"));
    EXPECT_FALSE(resultText(w.get()).contains("b_device ")) << resultText(w.get()).toStdString();
    EXPECT_FALSE(resultText(w.get()).contains("b_devicetype"));
}

TEST_F(WindowE2E, WithoutTheServiceTheWindowOpensOnTheConnectionError) {
    // A port nothing listens on; the first kind (HID) is fetched at start.
    auto w = std::make_unique<QuilvarTester>(
        Options{{"location", QStringLiteral("localhost:%1").arg(e2e::free_port())}});
    w->show();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    EXPECT_TRUE(resultText(w.get()).startsWith("Error: Connection failed: "))
        << resultText(w.get()).toStdString();
    child<QPushButton>(w.get(), "restart")->click();
    EXPECT_EQ(page(w.get()), 0);
}

// A plan run: judged on the test-plan result page, one result file each.
TEST_F(WindowE2E, PlanRunRecordsEachJudgementAndDeleteDataRemovesIt) {
    QTemporaryDir files;
    QString plan = files.filePath("run.csv");
    ASSERT_TRUE(writePlan(plan,
                          "name,action,amount,b_action,notes\n"
                          "pt_zero,admin,,passthrough,first\n"
                          "sale_one,sale,1.00,,\n"
                          "ping_two,,,ping,\n"
                          "../escape,,,ping,\n"));
    auto w = planWindow();
    svc->pellox->set_rules(
        {{"rules", {{{"match", {{"action", "admin"}}}, {"reply", {{"code", "AUTH"}}}}}}});
    QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 4);
    table->item(2, 0)->setCheckState(Qt::Checked);
    table->item(0, 0)->setCheckState(Qt::Checked);
    QLabel *label = w->statusBar()->findChildren<QLabel *>().value(0);
    EXPECT_EQ(label->text(), "Selected: 2/4");

    child<QPushButton>(w.get(), "send")->click();
    QStringList progress;
    for (const char *name : {"pt_zero", "ping_two"}) {
        progress << label->text();
        ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
        ASSERT_EQ(page(w.get()), 3) << resultText(w.get()).toStdString();
        EXPECT_TRUE(child<QGroupBox>(w.get(), "testPlanResultBox")->title().endsWith(name));
        if (progress.size() == 1) {
            EXPECT_TRUE(child<QTextEdit>(w.get(), "testPlanNextEdit")
                            ->toPlainText()
                            .startsWith("Name:     ping_two"));
            screenshot(w.get(), "testplan_result");
        } else {
            EXPECT_EQ(child<QTextEdit>(w.get(), "testPlanNextEdit")->toPlainText(), "None");
        }
        child<QRadioButton>(w.get(), "testPlanDispositionPass")->setChecked(true);
        child<QPlainTextEdit>(w.get(), "testPlanComments")
            ->setPlainText(QStringLiteral("ok %1").arg(name));
        QString done;
        QPointer<QTimer> watch = onModal([&done](QWidget *m) {
            done = static_cast<QMessageBox *>(m)->text();
            static_cast<QDialog *>(m)->accept();
        });
        child<QPushButton>(w.get(), "testPlanNext")->click();
        if (progress.size() == 2) {
            EXPECT_EQ(done, "All test plans run");
        }
        delete watch.data();
    }
    EXPECT_EQ(progress, QStringList({"Test: 1/2", "Test: 2/2"}));
    EXPECT_EQ(page(w.get()), 0);
    for (const char *name : {"pt_zero", "ping_two"}) {
        QJsonObject o = QJsonDocument::fromJson(
                            fileText(logs.filePath(QStringLiteral("%1.json").arg(name))).toLatin1())
                            .object();
        EXPECT_EQ(o["status"].toString(), "Pass") << name;
        EXPECT_GT(o["timestamp"].toInteger(), 0) << name;
        EXPECT_EQ(o["comments"].toString(), QStringLiteral("ok %1").arg(name)) << name;
        EXPECT_TRUE(QFile::exists(logs.filePath(QStringLiteral("%1_req.txt").arg(name)))) << name;
    }
    EXPECT_TRUE(serverGot("admin").size() >= 1);
    // Nothing beside the log directory.
    EXPECT_TRUE(QDir(logs.path() + "/..").entryList({"escape*"}).isEmpty());

    // Delete Data on the checked tests.
    table->item(0, 0)->setCheckState(Qt::Checked);
    table->item(2, 0)->setCheckState(Qt::Checked);
    onModal([](QWidget *m) { static_cast<QMessageBox *>(m)->button(QMessageBox::Ok)->click(); });
    child<QPushButton>(w.get(), "testPlanDeleteData")->click();
    EXPECT_TRUE(QDir(logs.path()).entryList(QDir::Files).isEmpty())
        << QDir(logs.path()).entryList(QDir::Files).join(",").toStdString();
}

// A plan as a spreadsheet saves it (byte-order mark, Windows line ends,
// UTF-8) with names that are no file names: every row loads and runs, each
// with its own result and log files inside the log directory, and keeps
// its name on screen and in the report.
TEST_F(WindowE2E, SpreadsheetPlanRunsEveryRowEachWithItsResultFile) {
    QTemporaryDir files;
    QString plan = files.filePath("sheet.csv");
    ASSERT_TRUE(writePlan(plan,
                          "\xEF\xBB\xBFName,Action,Amount,b_action\r\n"
                          "Visa/MC swipe,,,ping\r\n"
                          "Caf\xC3\xA9,,,ping\r\n"
                          "..\\up,,,ping\r\n"));
    auto w = planWindow();
    QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    const QStringList names = {"Visa/MC swipe", QStringLiteral("Caf\u00E9"), "..\\up"};
    ASSERT_EQ(table->rowCount(), 3);
    for (int r = 0; r < 3; r++) EXPECT_EQ(table->item(r, 1)->text(), names[r]);
    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    child<QPushButton>(w.get(), "send")->click();
    for (const QString &name : names) {
        ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
        ASSERT_EQ(page(w.get()), 3) << resultText(w.get()).toStdString();
        EXPECT_EQ(child<QGroupBox>(w.get(), "testPlanResultBox")->title(), "sheet - " + name);
        child<QRadioButton>(w.get(), "testPlanDispositionPass")->setChecked(true);
        QPointer<QTimer> watch = onModal([](QWidget *m) { static_cast<QDialog *>(m)->accept(); });
        child<QPushButton>(w.get(), "testPlanNext")->click();
        delete watch.data();
    }
    ASSERT_EQ(page(w.get()), 0);
    QStringList expected;
    for (const char *stem : {"Visa%2FMC swipe", "Caf\xC3\xA9", "..%5Cup"})
        for (const char *suffix : {".json", "_req.txt", "_rsp.txt"})
            expected << QString::fromUtf8(stem) + QString::fromLatin1(suffix);
    expected.sort();
    QStringList written =
        QDir(logs.path()).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    written.sort();
    EXPECT_EQ(written.join("|").toStdString(), expected.join("|").toStdString());
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(table->item(r, 0)->background().color(), QColor(Qt::green)) << r;
        EXPECT_EQ(table->item(r, 1)->text(), names[r]);
    }
    QJsonObject o =
        QJsonDocument::fromJson(fileText(logs.filePath("Visa%2FMC swipe.json")).toLatin1())
            .object();
    EXPECT_EQ(o["status"].toString(), "Pass");
    EXPECT_TRUE(QDir(logs.path() + "/..").entryList({"up*"}).isEmpty());
}

// What a widget would need to show its text whole, against its own width,
// as the window lays it out: a line edit its text, a combo box and its
// pop-up every item, labels and buttons their size hint.
QStringList cutWidgets(QWidget *root) {
    QStringList cut;
    auto check = [&cut](QWidget *w, const QString &what, int needed) {
        if (w->isVisible() && w->width() < needed)
            cut << QStringLiteral("%1 %2: needs %3, has %4")
                       .arg(w->objectName().isEmpty() ? w->metaObject()->className()
                                                      : w->objectName(),
                            what)
                       .arg(needed)
                       .arg(w->width());
    };
    for (QLineEdit *e : root->findChildren<QLineEdit *>()) {
        // A combo box's own is checked with it; a path is as long as it is
        // and shows its end.
        if (qobject_cast<QComboBox *>(e->parentWidget()) || e->objectName() == "logDir")
            continue;
        QFontMetrics fm(e->font());
        // What Qt adds to the text for frame and margins.
        int overhead = e->sizeHint().width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
        check(e, '"' + e->text() + '"', fm.horizontalAdvance(e->text()) + overhead);
    }
    for (QComboBox *b : root->findChildren<QComboBox *>()) {
        for (int i = 0; i < b->count(); i++) {
            QComboBox probe;
            probe.setEditable(b->isEditable());
            probe.setFont(b->font());
            probe.setSizeAdjustPolicy(QComboBox::AdjustToContents);
            probe.addItem(b->itemText(i));
            check(b, '"' + b->itemText(i) + '"', probe.sizeHint().width());
        }
        if (b->isVisible() && b->count() > 0) {
            b->showPopup();
            QApplication::processEvents();
            QAbstractItemView *view = b->view();
            int needed = view->sizeHintForColumn(0) + 2 * view->frameWidth();
            if (view->width() < needed)
                cut << QStringLiteral("%1 pop-up: needs %2, has %3")
                           .arg(b->objectName())
                           .arg(needed)
                           .arg(view->width());
            b->hidePopup();
        }
    }
    for (QLabel *l : root->findChildren<QLabel *>())
        check(l, '"' + l->text() + '"', l->minimumSizeHint().width());
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        check(b, '"' + b->text() + '"', b->minimumSizeHint().width());
    // Every column of a table in sight, as wide as its heading at least.
    for (QTableWidget *t : root->findChildren<QTableWidget *>()) {
        if (!t->isVisible())
            continue;
        QHeaderView *h = t->horizontalHeader();
        for (int c = 0; c < t->columnCount(); c++) {
            int right = h->sectionViewportPosition(c) + h->sectionSize(c);
            QString heading = t->horizontalHeaderItem(c) ? t->horizontalHeaderItem(c)->text() : "";
            if (right > t->viewport()->width() ||
                h->sectionSize(c) < h->fontMetrics().horizontalAdvance(heading))
                cut << QStringLiteral("%1 column %2 \"%3\": ends at %4 of %5")
                           .arg(t->objectName())
                           .arg(c)
                           .arg(heading)
                           .arg(right)
                           .arg(t->viewport()->width());
        }
    }
    return cut;
}

// At its default size the window lays every field out whole: the input
// page with the service's terminal types, and with a plan open, whose
// columns all show; the settle chooser too.
TEST_F(WindowE2E, DefaultWindowLaysEveryFieldOutWhole) {
    // The location is the service's, "localhost:" and a port of five digits.
    auto w = open({{"username", "test_retail:public"}, {"password", "pw"}});
    child<QLineEdit>(w.get(), "logDir")->setText("/tmp/logs");
    auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
    auto *types = child<QComboBox>(w.get(), "deviceDeviceType");
    for (const char *kind : {"Serial", "HID"}) {
        kinds->setCurrentIndex(kinds->findText(kind));
        ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }));
        ASSERT_EQ(page(w.get()), 0) << resultText(w.get()).toStdString();
        ASSERT_GT(types->count(), 1);
        QApplication::processEvents();
        EXPECT_EQ(w->size(), QSize(931, 659)) << w->width() << "x" << w->height();
        EXPECT_EQ(cutWidgets(w.get()).join("\n").toStdString(), "") << kind;
    }
    screenshot(w.get(), "default_input");
    types->showPopup();
    QApplication::processEvents();
    types->view()->window()->grab().save(
        QStringLiteral(QV_SCREENSHOT_DIR "/tester_default_type_popup.png"));
    types->hidePopup();

    QTemporaryDir files;
    QString plan = files.filePath("layout.csv");
    ASSERT_TRUE(writePlan(plan,
                          "name,action,amount,b_action,outcome\n"
                          "Visa/MC swipe,sale,10.00,txnrequest,Approved\n"
                          "Interac chip,sale,1.00,,Declined\n"));
    {
        QFile result(logs.filePath("Interac chip.json"));
        ASSERT_TRUE(result.open(QIODevice::WriteOnly));
        result.write(R"({"status": "Fail", "comments": "card declined twice", "timestamp": 0})");
    }
    child<QLineEdit>(w.get(), "logDir")->setText(logs.path());
    QMetaObject::invokeMethod(w.get(), "setLogDir");
    QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
    QApplication::processEvents();
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 6)->text(), "card declined twice");
    EXPECT_EQ(cutWidgets(w.get()).join("\n").toStdString(), "");
    screenshot(w.get(), "default_testplan");

    SettleDialog settle(
        {{{"batch", "41"}, {"sub", "1"}, {"status", "open"}, {"trans", "2"}, {"amount", "20.00"}},
         {{"batch", "42"}, {"sub", "7"}, {"status", "open"}, {"trans", "1"}, {"amount", "5.00"}}},
        w.get());
    settle.show();
    pumpUntil([] { return false; }, 300);  // the table's deferred layout
    EXPECT_EQ(cutWidgets(&settle).join("\n").toStdString(), "");
    settle.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/tester_default_settle.png"));
}

// Counts the window thread's timer ticks while the progress page is up:
// ticks mean the window kept answering through the wait. The last thing
// the page said it waits for is kept.
struct Ticks {
    QTimer timer;
    int during = 0;
    QString waitShown;
    explicit Ticks(QWidget *w) {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this, w] {
            if (page(w) != 1)
                return;
            during++;
            if (QLabel *l = child<QLabel>(w, "statusWait"); l->isVisible())
                waitShown = l->text();
        });
        timer.start();
    }
};

// The device-list fetch runs on the window's thread. A peer that never
// finishes the handshake, and one (the fake in Quilvar's place) that
// finishes it and never answers, fail it with a clear error at its limit
// while the window keeps answering; Quit ends such a wait at once.
TEST_F(WindowE2E, SilentPeerFailsTheFetchAtItsLimitAndQuitEndsTheWait) {
    MutePeer mute;
    ASSERT_NE(mute.port, 0);
    svc->pellox->set_rules({{"rules", {{{"match", json::object()}, {"noanswer", true}}}}});
    setenv(tester::kTrustFileVariable, svc->pellox->cert_file().c_str(), 1);
    // The limit under test is short; the other one leaves a loaded machine
    // all the time it needs.
    struct Case {
        const char *name;
        quint16 port;
        int connectMs, replyMs;
        QString waiting, shown;
    } cases[] = {
        {"no handshake", mute.port, 2000, 60000,
         QStringLiteral("Connecting to 127.0.0.1:%1 \u2026 up to 2 s").arg(mute.port),
         QStringLiteral("Error: Connection failed: 127.0.0.1:%1 did not complete the TLS "
                        "connection within 2 s")
             .arg(mute.port)},
        {"no answer", svc->pellox->port(), 60000, 2000,
         QStringLiteral("Waiting for 127.0.0.1:%1 to answer seriallist \u2026 up to 2 s")
             .arg(svc->pellox->port()),
         QStringLiteral("Error: No answer from 127.0.0.1:%1 within 2 s").arg(svc->pellox->port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = std::make_unique<QuilvarTester>(Options{
            {"location", QStringLiteral("127.0.0.1:%1").arg(c.port)}, {"connectivity", "None"}});
        w->show();
        ASSERT_TRUE(pumpUntil([&] { return w->isVisible() && firstFetchEnded(w.get()); }));
        auto *kinds = child<QComboBox>(w.get(), "deviceDeviceConnectivity");
        {
            Limits limits(c.connectMs, c.replyMs);
            Ticks ticks(w.get());
            QTimer::singleShot(500, [&] { screenshot(w.get(), "silent_peer_wait"); });
            kinds->setCurrentIndex(kinds->findText("Serial"));  // returns when the fetch ends
            EXPECT_EQ(page(w.get()), 2);
            EXPECT_EQ(resultText(w.get()).toStdString(), c.shown.toStdString());
            EXPECT_GE(ticks.during, 2);  // a few at the least, however loaded the machine
            EXPECT_EQ(ticks.waitShown.toStdString(), c.waiting.toStdString());
        }
        // Limits far beyond the test: only Quit can end this wait.
        Limits limits(600000, 600000);
        child<QPushButton>(w.get(), "restart")->click();
        QTimer::singleShot(300, [&] { child<QAction>(w.get(), "action_Quit")->trigger(); });
        kinds->setCurrentIndex(kinds->findText("HID"));
        EXPECT_EQ(resultText(w.get()).toStdString(), "Stopped");
        EXPECT_FALSE(w->isVisible());
    }
    EXPECT_FALSE(tester::stopRequested());  // lifted as the window went
}

// The program's environment on this X server: its own home and settings,
// trusting the fake payment server's certificate.
QProcessEnvironment testerEnvironment(const QString &home, const std::string &trustFile) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home);
    env.insert(tester::kTrustFileVariable, QString::fromStdString(trustFile));
    // The Qt X11 platform keeps its D-Bus connection to the end; these
    // tests are about the end, not leaks.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    return env;
}

// The program's main window once it is mapped (empty until then).
QString mappedWindow(const QProcess &p) {
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(p.processId()),
                             "--name", "Quilvar Tester"});
    search.waitForFinished();
    return QString::fromLatin1(search.readAllStandardOutput()).split('\n').value(0);
}

// The program itself on this X server, against the same two peers, its
// first device-list fetch waiting: the close box and File > Quit end it.
TEST_F(WindowE2E, CloseBoxAndQuitEndTheProgramWhileItsFetchWaits) {
    for (const char *tool : {"xdotool", "wmctrl"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    svc->pellox->set_rules({{"rules", {{{"match", json::object()}, {"noanswer", true}}}}});
    QTemporaryDir home;
    auto run = [&](const char *peer, const char *how) {
        SCOPED_TRACE(std::string(peer) + ", " + how);
        MutePeer mute;
        bool tls = std::string(peer) == "no answer";
        quint16 port = tls ? svc->pellox->port() : mute.port;
        size_t before = svc->pellox->requests().size();
        QProcess p;
        p.setProcessEnvironment(testerEnvironment(home.path(), svc->pellox->cert_file()));
        p.start(QV_TESTER_BINARY, {"-l", QStringLiteral("127.0.0.1:%1").arg(port)});
        ASSERT_TRUE(p.waitForStarted());
        if (tls)
            ASSERT_TRUE(pumpUntil([&] { return svc->pellox->requests().size() > before; }));
        else
            ASSERT_TRUE(mute.accepted());
        QString window;
        ASSERT_TRUE(pumpUntil([&] { return !(window = mappedWindow(p)).isEmpty(); }));
        QElapsedTimer t;
        t.start();
        if (std::string(how) == "close box") {
            QProcess::execute("wmctrl", {"-i", "-c", window});
        } else {
            QProcess::execute("xdotool", {"windowactivate", "--sync", window, "key",
                                          "--clearmodifiers", "alt+f"});
            QThread::msleep(300);
            QProcess::execute("xdotool", {"key", "--clearmodifiers", "q"});
        }
        // Far less than either limit, which a wait that Quit cannot end
        // would sit out (the reply limit is 30 s, the connect limit 15 s).
        EXPECT_TRUE(p.waitForFinished(12000));
        fprintf(stderr, "%s, %s: ended %lld ms after the close\n", peer, how,
                static_cast<long long>(t.elapsed()));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    };
    for (const char *peer : {"no handshake", "no answer"})
        for (const char *how : {"close box", "Quit"}) run(peer, how);
}

// The program started with its connectivity on the command line, against a
// peer that takes the TLS connection and never answers: its window is up
// while the first device-list fetch still waits (that wait cannot end before
// the reply limit, 30 s), the list is asked for once, and the close box ends
// the program at any moment of the wait.
TEST_F(WindowE2E, WindowIsUpWhileItsFirstFetchWaitsAndTheCloseBoxEndsIt) {
    for (const char *tool : {"xdotool", "wmctrl"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    svc->pellox->set_rules({{"rules", {{{"match", json::object()}, {"noanswer", true}}}}});
    auto seriallists = [&] {
        size_t n = 0;
        for (auto &r : svc->pellox->requests())
            n += r["params"].value("b_action", "") == "seriallist";
        return n;
    };
    QTemporaryDir home;
    for (int closeAfterMs : {0, 1000, 5000}) {
        SCOPED_TRACE(closeAfterMs);
        size_t before = seriallists();
        QProcess p;
        p.setProcessEnvironment(testerEnvironment(home.path(), svc->pellox->cert_file()));
        QElapsedTimer started;
        started.start();
        p.start(QV_TESTER_BINARY,
                {"-l", QStringLiteral("127.0.0.1:%1").arg(svc->pellox->port()), "-c", "Serial"});
        ASSERT_TRUE(p.waitForStarted());
        QString window;
        ASSERT_TRUE(pumpUntil([&] { return !(window = mappedWindow(p)).isEmpty(); }));
        qint64 mappedMs = started.elapsed();
        EXPECT_LT(mappedMs, tester::kDefaultTimeLimits.replyMs);
        ASSERT_TRUE(pumpUntil([&] { return seriallists() > before; }));
        pumpUntil([] { return false; }, closeAfterMs);
        EXPECT_EQ(p.state(), QProcess::Running);
        QElapsedTimer t;
        t.start();
        QProcess::execute("wmctrl", {"-i", "-c", window});
        // Far less than the reply limit, which a wait the close box cannot
        // end would sit out.
        EXPECT_TRUE(p.waitForFinished(12000));
        fprintf(stderr,
                "closed %d ms into the fetch: mapped %lld ms after the start, ended %lld ms "
                "after the close\n",
                closeAfterMs, static_cast<long long>(mappedMs),
                static_cast<long long>(t.elapsed()));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        EXPECT_EQ(seriallists() - before, 1u);
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    }
}

// A sale on the fake RBA terminal through the service, its receipt printed
// on paper (to PDF through the print dialog) and on the terminal.
class WindowSaleE2E : public ::testing::Test {
  protected:
    static inline rbae2e::Rig *rig = nullptr;
    static void SetUpTestSuite() {
        ensureApp();
        if (!g_no_x.empty())
            return;
        rig = new rbae2e::Rig;
        json rules = {{"rules",
                       {{{"match", {{"action", "sale"}}},
                         {"reply",
                          {{"code", "AUTH"},
                           {"ttid", "9001"},
                           {"auth", "C9001"},
                           {"rcpt_resp_code", "00"},
                           {"rcpt_auth", "C9001"}}}}}},
                      {"cardparams",
                       {{{"cardtype", "VISA"},
                         {"auth_merchid", "123456789"},
                         {"auth_proc", "tsys"},
                         {"indcode", "r"},
                         {"emv", ""}}}}};
        // The iWL250 is the RBA terminal with a printer.
        auto prepare = [](fakerba::Terminal &t) {
            fakerba::install_payment(t);
            t.with_state([](fakerba::State &s) { s.model = "iWL250"; });
        };
        if (!rig->start(rbae2e::Wire::Tcp, prepare, rules))
            fprintf(stderr, "service did not start: %s\n", rig->s.err().c_str());
    }
    static void TearDownTestSuite() {
        if (rig)
            rbae2e::expect_home_holds_none_of(*rig, {rbae2e::kPan, rbae2e::kTrack2});
        delete rig;
        rig = nullptr;
    }
    void SetUp() override {
        if (!g_no_x.empty())
            GTEST_SKIP() << g_no_x;
        ASSERT_TRUE(rig && rig->s.pid > 0);
        trust(rig->h);
    }
};

TEST_F(WindowSaleE2E, SaleReceiptIsPrintedToPdfAndOnTheTerminal) {
    QTemporaryDir dir;
    std::string address = rig->device.substr(3);  // after "IP:"
    auto w = std::make_unique<QuilvarTester>(
        Options{{"username", "shop:tester"},
                {"password", "secret"},
                {"flags", "DEVICEONLY|NOSIGNATURE"},
                {"location", QStringLiteral("localhost:%1").arg(rig->port)},
                {"connectivity", "IP"},
                {"path", QString::fromStdString(address)}});
    w->show();
    ASSERT_TRUE(pumpUntil([&] { return firstFetchEnded(w.get()); }));
    auto *types = child<QComboBox>(w.get(), "deviceDeviceType");
    int rba = types->findData("ingenico_rba");
    ASSERT_GE(rba, 0) << resultText(w.get()).toStdString();
    types->setCurrentIndex(rba);
    EXPECT_EQ(child<QComboBox>(w.get(), "deviceDevicePath")->currentText().toStdString(), address);

    child<QPushButton>(w.get(), "saleBtn")->click();
    {
        rbae2e::Dealer d(*rig->term, {"visa_swipe"});
        child<QPushButton>(w.get(), "send")->click();
        ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }, 120000))
            << child<QLabel>(w.get(), "status")->text().toStdString();
    }
    screenshot(w.get(), "sale");
    QString shown = resultText(w.get());
    EXPECT_TRUE(shown.contains(QRegularExpression("\ncode += AUTH\n"))) << shown.toStdString();
    ASSERT_TRUE(shown.contains("--- Example Receipt ---")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("CUSTOMER COPY"));
    EXPECT_FALSE(shown.contains(rbae2e::kPan));
    auto *print = child<QPushButton>(w.get(), "printReceipt");
    ASSERT_TRUE(print->isVisible());

    // To paper: the print dialog, sent to a PDF file.
    QString pdf = dir.filePath("receipt.pdf");
    bool printDialog = false;
    onModal([&](QWidget *m) {
        auto *choice = qobject_cast<QInputDialog *>(m);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->windowTitle(), "Print to...");
        choice->setTextValue("Printer");
        onModal([&](QWidget *p) {
            auto *dialog = qobject_cast<QPrintDialog *>(p);
            if (!dialog) {
                static_cast<QDialog *>(p)->reject();
                return;
            }
            printDialog = true;
            EXPECT_EQ(dialog->windowTitle(), "Print Receipt");
            auto *printers = dialog->findChild<QComboBox *>("printers");
            auto *file = dialog->findChild<QLineEdit *>("filename");
            if (printers && file) {
                int pdfItem = printers->findText("PDF", Qt::MatchContains);
                if (pdfItem >= 0)
                    printers->setCurrentIndex(pdfItem);
                file->setText(pdf);
            }
            dialog->accept();
        });
        choice->accept();
    });
    print->click();
    EXPECT_TRUE(printDialog);
    QString printed = pdfText(pdf);
    EXPECT_TRUE(printed.contains("CUSTOMER COPY")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("MERCHANT COPY")) << printed.toStdString();

    // On the terminal: CR LF line ends and four line ends after the text.
    // The terminal is free again once the service has closed the sale's
    // session with it.
    ASSERT_TRUE(pumpUntil([&] { return !rig->term->connected(); }));
    size_t before = rig->term->state().printed.size();
    onModal([](QWidget *m) {
        auto *choice = qobject_cast<QInputDialog *>(m);
        ASSERT_TRUE(choice);
        choice->setTextValue("Device");
        choice->accept();
    });
    print->click();
    ASSERT_TRUE(pumpUntil([&] { return page(w.get()) == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return rig->term->state().printed.size() > before; }))
        << resultText(w.get()).toStdString();
    std::string onTerminal = rig->term->state().printed.back();
    EXPECT_NE(onTerminal.find("CUSTOMER COPY"), std::string::npos) << onTerminal;
    EXPECT_EQ(onTerminal.substr(onTerminal.size() - 8), "\r\n\r\n\r\n\r\n");
    for (size_t i = 0; i < onTerminal.size(); i++) {
        if (onTerminal[i] == '\n') {
            ASSERT_TRUE(i > 0 && onTerminal[i - 1] == '\r') << "bare line end at " << i;
        }
    }
    EXPECT_TRUE(resultText(w.get()).contains("deviceprint"));
    EXPECT_FALSE(resultText(w.get()).contains("CUSTOMER COPY"));  // b_text is shown removed
}

}  // namespace

namespace {

// A plan of ten sales on the terminal: run to the end, each judged and
// recorded; run again and stopped after the third, the rest stay checked.
TEST_F(WindowSaleE2E, TenSalePlanRunsToTheEndAndStopKeepsTheRestChecked) {
    QTemporaryDir files, logs;
    QString plan = files.filePath("sales.csv");
    {
        QFile f(plan);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("name,action,amount,notes\n");
        for (int i = 1; i <= 10; i++)
            f.write(QStringLiteral("sale_%1,sale,%1.00,swipe\n").arg(i).toLatin1());
    }
    std::string address = rig->device.substr(3);
    auto w = std::make_unique<QuilvarTester>(
        Options{{"username", "shop:plan"},
                {"password", "secret"},
                {"location", QStringLiteral("localhost:%1").arg(rig->port)},
                {"logdir", logs.path()},
                {"connectivity", "IP"},
                {"path", QString::fromStdString(address)}});
    w->show();
    ASSERT_TRUE(pumpUntil([&] { return firstFetchEnded(w.get()); }));
    auto *types = child<QComboBox>(w.get(), "deviceDeviceType");
    types->setCurrentIndex(types->findData("ingenico_rba"));
    QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, plan));
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 10);
    // The swiped sales would ask for a signature nobody gives here.
    child<QLineEdit>(w.get(), "quilvarFlags")->setText("DEVICEONLY|NOSIGNATURE");
    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    screenshot(w.get(), "testplan_input");
    QLabel *label = w->statusBar()->findChildren<QLabel *>().value(0);

    // Runs the current test to its result page and judges it a pass.
    auto runOne = [&](int n) {
        ASSERT_TRUE(pumpUntil([&] { return page(w.get()) != 1; }, 120000)) << n;
        ASSERT_EQ(page(w.get()), 3) << n << resultText(w.get()).toStdString();
        QString shown = child<QTextEdit>(w.get(), "testPlanResultEdit")->toPlainText();
        EXPECT_TRUE(shown.contains(QRegularExpression("\ncode += AUTH\n")))
            << n << shown.toStdString();
        EXPECT_TRUE(
            shown.contains(QRegularExpression(QStringLiteral("\namount += %1\\.00\n").arg(n))))
            << shown.toStdString();
        child<QRadioButton>(w.get(), "testPlanDispositionPass")->setChecked(true);
        // The terminal takes the next sale once the service closed this one.
        ASSERT_TRUE(pumpUntil([&] { return !rig->term->connected(); }));
    };
    {
        rbae2e::Dealer d(*rig->term, std::vector<std::string>(10, "visa_swipe"));
        child<QPushButton>(w.get(), "send")->click();
        for (int n = 1; n <= 10; n++) {
            EXPECT_EQ(label->text(), QStringLiteral("Test: %1/10").arg(n));
            runOne(n);
            if (HasFatalFailure())
                return;
            QPointer<QTimer> watch =
                onModal([](QWidget *m) { static_cast<QDialog *>(m)->accept(); });
            child<QPushButton>(w.get(), "testPlanNext")->click();
            delete watch.data();
        }
    }
    EXPECT_EQ(page(w.get()), 0);
    for (int n = 1; n <= 10; n++) {
        QJsonObject o =
            QJsonDocument::fromJson(
                fileText(logs.filePath(QStringLiteral("sale_%1.json").arg(n))).toLatin1())
                .object();
        EXPECT_EQ(o["status"].toString(), "Pass") << n;
        EXPECT_TRUE(QFile::exists(logs.filePath(QStringLiteral("sale_%1_rct.txt").arg(n)))) << n;
    }
    EXPECT_EQ(rig->seen("shop:plan", "sale").size(), 10u);

    child<QPushButton>(w.get(), "testPlanSelectAll")->click();
    {
        rbae2e::Dealer d(*rig->term, std::vector<std::string>(3, "visa_swipe"));
        child<QPushButton>(w.get(), "send")->click();
        for (int n = 1; n <= 3; n++) {
            runOne(n);
            if (HasFatalFailure())
                return;
            child<QPushButton>(w.get(), n < 3 ? "testPlanNext" : "testPlanStop")->click();
        }
    }
    EXPECT_EQ(page(w.get()), 0);
    EXPECT_EQ(label->text(), "Selected: 7/10");
    for (int row = 0; row < 10; row++)
        EXPECT_EQ(table->item(row, 0)->checkState(), row < 3 ? Qt::Unchecked : Qt::Checked) << row;
    EXPECT_EQ(rig->seen("shop:plan", "sale").size(), 13u);
}

}  // namespace
