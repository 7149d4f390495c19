// Test plan runs in the window built offscreen, sent over TLS to the fake
// payment server standing in for the service: it speaks the same framing,
// answers by the test's rules and keeps every request it got.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <vector>

#include "exchange.h"
#include "fake_pellox.h"
#include "quilvartester.h"
#include "window_support.h"

using namespace window_test;
using nlohmann::json;
using Options = QHash<QString, QString>;

namespace {

// The page of a test's result, where it is judged.
constexpr int kJudgePage = 3;

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

QJsonObject readJson(const QString &path) {
    return QJsonDocument::fromJson(readFile(path)).object();
}

class PlanRuns : public ::testing::Test {
  protected:
    static inline sim::FakePellox *standIn = nullptr;
    static void SetUpTestSuite() {
        ensureOffscreenApp();
        standIn = new sim::FakePellox;
    }
    static void TearDownTestSuite() {
        delete standIn;
        standIn = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standIn->ok()) << standIn->error();
        ASSERT_TRUE(config.isValid() && logs.isValid() && files.isValid());
        setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
        setenv(tester::kTrustFileVariable, standIn->cert_file().c_str(), 1);
        // Every payment is approved; a quick-sale start is answered as the
        // service answers one it holds for its finish.
        standIn->set_rules(
            {{"rules",
              {{{"match", {{"b_action", "txnstart"}}},
                {"reply", {{"code", "AUTH"}, {"b_errorcode", "SUCCESS"}}}},
               {{"match", {{"b_action", "txn*"}}},
                {"reply", {{"code", "AUTH"}, {"ttid", "42"}, {"b_errorcode", "SUCCESS"}}}}}}});
        user = QStringLiteral("shop:%1").arg(
            QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    // The window with the plan open and every test checked, its requests
    // going to the stand-in under this test's own user.
    std::unique_ptr<QuilvarTester> planWindow(const QByteArray &plan) {
        QString path = files.filePath("plan.csv");
        writeFile(path, plan);
        auto w = std::make_unique<QuilvarTester>(
            Options{{"connectivity", "None"},
                    {"location", QStringLiteral("127.0.0.1:%1").arg(standIn->port())},
                    {"username", user},
                    {"password", "pw"},
                    {"logdir", logs.path()}});
        w->show();
        QMetaObject::invokeMethod(w.get(), "openTestPlan", Q_ARG(QString, path));
        // No terminal here: the plan's flags without DEVICEONLY.
        child<QLineEdit>(w.get(), "quilvarFlags")->setText("NOSIGNATURE");
        child<QPushButton>(w.get(), "testPlanSelectAll")->click();
        return w;
    }
    // Waits for the current test's result page.
    static void awaitResult(QuilvarTester *w) {
        ASSERT_TRUE(pumpUntil([w] { return page(w) != 1; }));
        ASSERT_EQ(page(w), kJudgePage) << resultText(w).toStdString();
    }
    static QPlainTextEdit *comments(QuilvarTester *w) {
        return child<QPlainTextEdit>(w, "testPlanComments");
    }
    // Judges the current test a pass and presses the button; the box that
    // ends a run is accepted.
    static void press(QuilvarTester *w, const char *button) {
        child<QRadioButton>(w, "testPlanDispositionPass")->setChecked(true);
        QPointer<QTimer> watch = onModal([](QWidget *m) { static_cast<QDialog *>(m)->accept(); });
        child<QPushButton>(w, button)->click();
        delete watch.data();
    }
    // Runs every queued test: judged a pass, Next on each.
    static void runAll(QuilvarTester *w, int tests) {
        child<QPushButton>(w, "send")->click();
        for (int n = 0; n < tests; n++) {
            awaitResult(w);
            if (::testing::Test::HasFatalFailure())
                return;
            press(w, "testPlanNext");
        }
        EXPECT_EQ(page(w), 0);
    }
    // The requests of this b_action the stand-in got from this test.
    std::vector<json> sent(const char *bAction) {
        std::vector<json> out;
        for (const json &r : standIn->requests()) {
            const json &p = r["params"];
            if (p.value("username", "") == user.toStdString() && p.value("b_action", "") == bAction)
                out.push_back(p);
        }
        return out;
    }
    // The action line of a test's example receipt: the upper-cased action
    // that follows the heading's empty line; empty when it has none.
    QString receiptAction(const QString &stem) {
        QString receipt = QString::fromLocal8Bit(readFile(logs.filePath(stem + "_rct.txt")));
        QStringList lines = receipt.split('\n');
        int blank = int(lines.indexOf(QString()));
        if (blank < 0 || blank + 2 >= lines.size() || !lines[blank + 2].trimmed().isEmpty())
            return QString();
        QString line = lines[blank + 1].trimmed();
        return line.startsWith("MID:") ? QString() : line;
    }
    QTemporaryDir config, logs, files;
    QString user;
};

// A test whose name holds '%' had that name for its stem in older testers;
// while only files of that stem exist they stay its record: read, written
// on and deleted with it. A stem that is today another name's is not
// taken for this one's.
TEST_F(PlanRuns, RecordUnderAnOlderStemIsReadAndWrittenOn) {
    writeFile(logs.filePath("Tip 15%.json"),
              R"({"status": "Fail", "comments": "tip line missing", "timestamp": 1700000000})");
    writeFile(logs.filePath("Tip 15%_pel.txt"), "old log");
    writeFile(logs.filePath("Visa%2FMC swipe.json"),
              R"({"status": "Pass", "comments": "of Visa/MC swipe", "timestamp": 1700000000})");
    auto w = planWindow("name,action,amount\nTip 15%,sale,1.00\nVisa%2FMC swipe,sale,1.00\n");
    auto *table = child<QTableWidget>(w.get(), "testPlanTable");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->background().color(), QColor(Qt::red));
    EXPECT_EQ(table->item(0, 6)->text(), "tip line missing");
    EXPECT_EQ(table->item(1, 0)->background().style(), Qt::NoBrush);
    EXPECT_EQ(table->item(1, 6)->text(), "");

    runAll(w.get(), 2);
    ASSERT_FALSE(HasFatalFailure());
    QJsonObject tip = readJson(logs.filePath("Tip 15%.json"));
    EXPECT_EQ(tip["status"].toString(), "Pass");
    EXPECT_TRUE(QFile::exists(logs.filePath("Tip 15%_req.txt")));
    EXPECT_TRUE(QFile::exists(logs.filePath("Visa%252FMC swipe_req.txt")));
    EXPECT_EQ(readJson(logs.filePath("Visa%2FMC swipe.json"))["comments"].toString(),
              "of Visa/MC swipe");
    EXPECT_TRUE(QDir(logs.path()).entryList({"Tip 15%25*"}).isEmpty());

    table->item(0, 0)->setCheckState(Qt::Checked);
    onModal([](QWidget *m) { static_cast<QMessageBox *>(m)->button(QMessageBox::Ok)->click(); });
    child<QPushButton>(w.get(), "testPlanDeleteData")->click();
    EXPECT_TRUE(QDir(logs.path()).entryList({"Tip*"}).isEmpty())
        << QDir(logs.path()).entryList().join(",").toStdString();
    EXPECT_TRUE(QFile::exists(logs.filePath("Visa%2FMC swipe.json")));
}

// The person's comments saved by Retry are on the retried test's page, and
// its next judgement keeps them.
TEST_F(PlanRuns, RetryKeepsTheCommentsJustSaved) {
    auto w = planWindow("name,action,amount\nswipe_sale,sale,1.00\n");
    child<QPushButton>(w.get(), "send")->click();
    awaitResult(w.get());
    ASSERT_EQ(comments(w.get())->toPlainText(), "");
    comments(w.get())->setPlainText("declined once\nreader slow");
    press(w.get(), "testPlanRetry");
    EXPECT_EQ(readJson(logs.filePath("swipe_sale.json"))["comments"].toString(),
              "declined once\nreader slow");
    awaitResult(w.get());
    EXPECT_EQ(comments(w.get())->toPlainText(), "declined once\nreader slow");
    comments(w.get())->appendPlainText("approved on retry");
    press(w.get(), "testPlanNext");
    EXPECT_EQ(page(w.get()), 0);
    QJsonObject o = readJson(logs.filePath("swipe_sale.json"));
    EXPECT_EQ(o["comments"].toString(), "declined once\nreader slow\napproved on retry");
    EXPECT_EQ(o["status"].toString(), "Pass");
    EXPECT_EQ(sent("txnrequest").size(), 2u);
}

// Retry sends the same request under new ids, so the service takes it
// while the first start is still held; a finish keeps the id of the start
// it finishes, and follows a retried start to its new one.
TEST_F(PlanRuns, RetryDrawsNewIdsAndTheFinishFollowsItsStart) {
    auto w = planWindow(
        "name,action,amount,b_action\n"
        "qs_start,sale,,txnstart\n"
        "qs_finish,,1.00,txnfinish\n"
        "plain_sale,sale,2.00,\n");
    child<QPushButton>(w.get(), "send")->click();
    for (int test = 0; test < 3; test++) {
        awaitResult(w.get());
        ASSERT_FALSE(HasFatalFailure());
        press(w.get(), "testPlanRetry");
        awaitResult(w.get());
        ASSERT_FALSE(HasFatalFailure());
        press(w.get(), "testPlanNext");
    }
    EXPECT_EQ(page(w.get()), 0);
    auto without = [](json p, std::initializer_list<const char *> keys) {
        for (const char *k : keys) p.erase(k);
        return p;
    };
    struct Case {
        const char *bAction;
        bool newId;
    } cases[] = {{"txnstart", true}, {"txnfinish", false}, {"txnrequest", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bAction);
        std::vector<json> tries = sent(c.bAction);
        ASSERT_EQ(tries.size(), 2u);
        EXPECT_EQ(without(tries[0], {"b_id", "ordernum"}), without(tries[1], {"b_id", "ordernum"}));
        EXPECT_EQ(tries[0]["b_id"] != tries[1]["b_id"], c.newId) << tries[0].dump();
        EXPECT_EQ(tries[0].contains("ordernum"), tries[1].contains("ordernum"));
        if (tries[0].contains("ordernum")) {
            EXPECT_NE(tries[0]["ordernum"], tries[1]["ordernum"]);
        }
    }
    std::vector<json> starts = sent("txnstart"), finishes = sent("txnfinish");
    ASSERT_TRUE(starts.size() == 2 && finishes.size() == 2);
    for (const json &f : finishes) EXPECT_EQ(f["b_id"], starts[1]["b_id"]);
}

// Each finish's receipt names the action of the start it finishes,
// whatever the tests queued after it.
TEST_F(PlanRuns, EachFinishReceiptNamesItsOwnStartsAction) {
    struct Case {
        const char *what;
        QByteArray plan;
        std::vector<std::pair<const char *, const char *>> receipts;  // test, action line
    } cases[] = {
        {"a second quick sale after the first",
         "name,action,amount,b_action\n"
         "start_sale,sale,,txnstart\n"
         "finish_sale,,1.00,txnfinish\n"
         "start_return,return,,txnstart\n"
         "finish_return,,2.00,txnfinish\n",
         {{"finish_sale", "SALE"}, {"finish_return", "RETURN"}}},
        {"an ordinary sale after it, and one between",
         "name,action,amount,b_action\n"
         "start_sale,sale,,txnstart\n"
         "ping_between,,,ping\n"
         "finish_sale,,1.00,txnfinish\n"
         "plain_return,return,3.00,\n",
         {{"finish_sale", "SALE"}, {"plain_return", "RETURN"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        standIn->set_rules(
            {{"rules",
              {{{"match", {{"b_action", "txn*"}}},
                {"reply", {{"code", "AUTH"}, {"b_errorcode", "SUCCESS"}}}},
               {{"match", {{"b_action", "ping"}}}, {"reply", {{"b_errorcode", "SUCCESS"}}}}}}});
        auto w = planWindow(c.plan);
        runAll(w.get(), int(c.plan.count('\n')) - 1);
        ASSERT_FALSE(HasFatalFailure());
        for (auto [test, action] : c.receipts)
            EXPECT_EQ(receiptAction(QString::fromLatin1(test)), action) << test;
        EXPECT_EQ(sent("txnfinish").back()["b_id"], sent("txnstart").back()["b_id"]);
    }
}

}  // namespace
