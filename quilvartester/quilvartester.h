#pragma once
// The tester's main window: reads the form, builds one request at a time,
// sends it on worker threads while a second worker polls its status, lets
// the user cancel it, and shows the outcome with its log files.
#include <QAbstractButton>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>

#include "plancsv.h"
#include "settings.h"
#include "testplan.h"
#include "ui_quilvartester.h"

class QCloseEvent;
class QLabel;
class QPrinter;
class QTableWidgetItem;

namespace tester {
class Exchange;
}

// Suffixes of the log files of one exchange, in this order: request,
// response, receipt, payment-server log, device-library log.
extern const QStringList logfile_postfixes;

class QuilvarTester : public QMainWindow {
    Q_OBJECT
  public:
    explicit QuilvarTester(QHash<QString, QString> options, QWidget *parent = nullptr);
    ~QuilvarTester() override;

    // Host and port of a "host:port" text (the last colon splits them);
    // false when the host is empty or the port is not 1 to 65535.
    static bool splitLocation(const QString &location, QString &host, quint16 &port);

    // The receipt as it goes to a printer: what printReceipt prints once
    // the print dialog was accepted.
    void printReceiptOn(QPrinter *printer);

  public slots:
    // Tells the running workers to give up and waits for their threads, so
    // nothing uses the client library once the event loop has returned.
    void stopWorkers();

  protected:
    // Quit and the close box end the program at any time: every exchange
    // still connecting or waiting, the window's own list fetches among
    // them, gives up within a step, so the event loop can return.
    void closeEvent(QCloseEvent *event) override;

  private slots:
    void CardclassEdit();
    void FlagsEdit();
    void KVSSetEditable();
    void KVSAdd();
    void KVSEdit();
    void KVSRemove();
    void KVSClear();
    void doSend();
    void restart();
    void updateStatus(QString status, bool cancelable);
    void showWait(QString what);
    void doCancel(QAbstractButton *b);
    void clearGlobals();

    void fillSale();
    void fillPreauth();
    void fillPreauthcomplete();
    void fillReturn();
    void fillReversal();
    void fillVoid();
    void fillSettle();
    void fillQuickSaleStart();
    void fillQuickSaleFinish();
    void fillUploadFile();

    // The first device-list fetch, queued by the constructor: it runs once
    // the event loop does, behind the shown window, so Quit and the close
    // box can end it; nothing when a fetch has begun already.
    void firstPopulateInfo();
    void populateInfo();
    void populateInfo(int index);
    void populateInfo(int index, bool keep_path);
    void commitDevicePathData();
    void commitDeviceTypeData();

    void renameLogFiles();
    void printReceipt();
    void setResultError(QString result, QString pellog);
    void setResult(QMap<QString, QString> request, QMap<QString, QString> result, QString pellog,
                   QString ljdlog);
    void badJadmin(QString error);
    void selectLogDir();
    void setLogDir();
    void updateLogDirCnt();
    void openPelLog(QString name = QString());
    void openLJDLog(QString name = QString());
    void setPelloxLogging();

    void testPlanClear();
    void testPlanSelectAll();
    void testPlanSelectPassed();
    void testPlanSelectFailed();
    void testPlanSelectUnknown();
    void testPlanSelectNotRun();
    void testPlanDeselectAll();
    void testPlanDeleteData();
    void testPlanGenerateReport();
    void loadTestPlan();
    void openTestPlan(QString fname = QString());
    void closeTestPlan();
    void testPlanStop();
    void testPlanRetry();
    void testPlanNext();
    void testPlanContextMenu(QPoint pos);
    void testPlanSetSelectedCount(QTableWidgetItem *item);

    void saveProfile();
    void rememberProfile(bool checked);
    void populateProfiles();
    void deleteProfile(QString name);
    void loadProfile(QString profileName);

  private:
    using Request = QMap<QString, QString>;

    void setInputPage();
    void setProgressPage(const Request &request, const testplan_test_t &test);
    void setResultPage(bool show);
    void hideLogButtons();
    // The result page's text for a result without receipt or log files.
    void showTextPage(const QString &text);
    void setKVSAction();
    void setTPAction();
    void KVSInsert(const QString &key, const QString &value);
    void runTrans(const Request &request);
    void connectSignalsSlots();
    void setupCmdParams(const QHash<QString, QString> &options);

    Request sendParamCommon(QString &error);
    bool populateGlobals(QString &error);
    void doSendTableKVS();
    void doSendKVS(Request request);
    // Clears the request table, selects the action and writes the rows.
    void fillTemplate(const char *action, const QList<QPair<QString, QString>> &rows);
    QString randomId();
    // Selects the action of exactly this text, if listed.
    void selectAction(const char *action);
    void setPlanFieldsEnabled(bool enabled);

    // A CSV list asked of Quilvar on this thread: rows of the named
    // columns. Empty with *error set on failure (shown on the result page).
    QList<QHash<QString, QString>> fetchCsv(const QString &action, const QStringList &columns,
                                            QString *error);
    void showFetchError(const QString &error);
    void populateHID();
    void populateSerial();
    void populateBluetooth();
    void populateIP();
    void populateIPClient();
    void populateNone();
    bool populateDeviceTypes(const QString &kind, QString &error);
    QMap<QString, QString> populateGetData(const QString &action, const char *keyColumn,
                                           const char *valueColumn, const char *secondColumn,
                                           QString &error);
    QMap<QString, QString> populateGetHIDData(QString &error);
    void populateList(const QMap<QString, QString> &items, const QString &kind);

    // Test plans and their runs.
    void writeTestPlanResult(const QString &name, testplan_test_status_t status, bool setStatus,
                             const QString &comments, bool setComments, qint64 timestamp,
                             bool setTimestamp);
    QTableWidgetItem *testPlanCellWithToolTip(const QString &text);
    void selectByStatus(testplan_test_status_t status);
    QList<testplan_test_t> checkedTests();
    void updateSelectedLabel();
    void doSendTestPlan();
    void runTestPlan();
    void writeLogTestPlan();
    void drawRetryIds();
    void fillTestPlanNextInfo();

    bool writeLog(const QString &text, const QString &suffix);
    void writePelloxLog(const QString &pellog);
    void writeLjdLog(const QString &ljdlog);
    void openLog(const QString &testName, const QString &suffix);
    QString logPath(const QString &stem, const QString &suffix) const;
    QString testResultPath(const QString &testName) const;
    QString resultPath(const QString &stem) const;
    // The stem of a test's files in the log directory: today's, or the one
    // an older tester gave the name while only files of that one exist, so
    // a record kept under it stays the test's record and is written on.
    QString testFileStem(const QString &testName) const;
    bool hasTestFiles(const QString &stem) const;
    void clearJadmin();
    void track(QThread *thread);

    QLabel *statusLabel_;
    int selectedCount_ = 0;
    bool testPlanMode_ = false;
    // The form's changes while the constructor runs fetch nothing: the
    // window is not up yet, so nothing could end the wait.
    bool building_ = true;
    bool listsFetched_ = false;  // a fetch has begun
    QString planTitle_;
    QString planPath_;
    std::optional<tester::PlanCsv> planCsv_;
    QHash<int, testplan_test_t> testsByRow_;
    QList<testplan_test_t> runQueue_;
    int runTotal_ = 0;
    QString username_;
    QString password_;
    QString transactionId_;
    QString quilvarHost_;
    quint16 quilvarPort_ = 0;
    QString sharedSecret_;
    QString jadminUsername_;
    QString jadminPassword_;
    QString jadminHost_;
    quint16 jadminPort_ = 0;
    QString jadminLogLevel_;
    QString lastAmount_;
    QString lastTtid_;
    QString lastIdentifier_;
    QString lastAction_;
    QString receiptText_;
    QString logDir_;
    int logCounter_ = 1;
    QString logPrefix_;
    QString lastUploadDir_;
    QString currentProfile_;
    Settings settings_;
    Ui_QuilvarTester ui;
    // Worker threads still running, so a quit can wait for them.
    QList<QPointer<QThread>> workers_;
};
