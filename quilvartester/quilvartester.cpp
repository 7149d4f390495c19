/*
 * Drives the main window: it turns the input form into requests, runs them on worker threads, and
 * shows and logs the answers. A table send goes through doSendKVS, which takes the checked form
 * fields from sendParamCommon and adds the table's pairs, then runTrans, which reports back to
 * setResult or setResultError. Device and batch lists are fetched on the window's own thread
 * behind the progress page, where waiting still runs queued calls. The username_ to sharedSecret_
 * fields belong to the send in progress and are cleared when its thread ends.
 */
#include "quilvartester.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaType>
#include <QPrintDialog>
#include <QPrinter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "cancelrunner.h"
#include "cardclassdialog.h"
#include "exchange.h"
#include "flagsdialog.h"
#include "formatter.h"
#include "kvdialog.h"
#include "pelloxlogdialog.h"
#include "profile.h"
#include "settledialog.h"
#include "statusrunner.h"
#include "transrunner.h"

// The kinds of log file a result can have. updateLogDirCnt spells out the same five in its
// pattern, so one added here must be added there, or its files are not counted.
const QStringList logfile_postfixes = {QStringLiteral("_req"), QStringLiteral("_rsp"),
                                       QStringLiteral("_rct"), QStringLiteral("_pel"),
                                       QStringLiteral("_ljd")};

namespace {

// Each name is one the logging dialog lists, joined by "|" as its getLogLevel returns them, so the
// dialog can tick them all.
const char *const kDefaultLogLevel =
    "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG";

// Screens of the window.
enum Screen { kInputPage = 0, kProgressPage = 1, kResultPage = 2, kTestPlanResultPage = 3 };
// Pages of the actions area of the input page.
enum ActionsPage { kRequestActions = 0, kTestPlanActions = 1 };

// How long a quit waits for one worker thread once told to stop: a step or
// two of its wait, with room for a slow machine.
constexpr unsigned long kWorkerQuitWaitMs = 10000;

// A receipt goes to the terminal with this many line ends after it, so the
// paper clears the tear bar.
constexpr int kReceiptTrailingLines = 4;

bool ieq(const QString &a, const char *b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The two lists differ: passthrough needs credentials but no device, and deviceinfo needs a device
// but no credentials.
bool needsCredentials(const QString &action) {
    return ieq(action, "txnrequest") || ieq(action, "deviceload") || ieq(action, "passthrough");
}

bool needsDevice(const QString &action) {
    return ieq(action, "txnrequest") || ieq(action, "deviceload") || ieq(action, "deviceinfo");
}

// Data of the current item, else its text; "None" means nothing.
QString comboValue(QComboBox *box, bool textAsFallback) {
    // An item with data "HID:" gives "HID:". An item typed by the user has no data and gives its
    // text, if the caller allows that.
    QString v = box->currentData().toString();
    if (v.isEmpty() && textAsFallback)
        v = box->currentText();
    return ieq(v, "none") ? QString() : v;
}

// Makes typed text a real, selected item. Without this the current index could still point at an
// earlier item, and comboValue would send that item's data instead of what is on screen. Text that
// is already listed selects the existing item and so keeps its data.
void commitComboText(QComboBox *box) {
    QString text = box->lineEdit() ? box->lineEdit()->text() : box->currentText();
    int index = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        box->addItem(text);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

// A combo box as wide as its longest item: the window shares its width out
// between the group boxes, and would cut a long terminal name otherwise.
void keepWholeItems(QComboBox *box) {
    box->setMinimumWidth(0);
    box->setMinimumWidth(box->sizeHint().width());
}

// Selects every item whose text equals text ignoring case: the last stays.
void selectText(QComboBox *box, const QString &text) {
    // With no match the present selection stays.
    for (int i = 0; i < box->count(); i++)
        if (box->itemText(i).compare(text, Qt::CaseInsensitive) == 0)
            box->setCurrentIndex(i);
}

}  // namespace

// Order matters. The connectivity kinds are added before the signals are connected, so filling the
// box starts no fetch. Profile and command line come next, while building_ still holds fetches
// back. The queued call at the end then makes one fetch for whatever was chosen.
QuilvarTester::QuilvarTester(QHash<QString, QString> options, QWidget *parent)
    : QMainWindow(parent), statusLabel_(new QLabel(this)), lastAmount_(QStringLiteral("1.00")) {
    ui.setupUi(this);
    tester::registerRunnerTypes();
    // Text shown and data sent: the data is the prefix of the device string, while profiles and
    // the command line use the text, such as "Serial" for "SER:".
    const std::pair<const char *, const char *> kinds[] = {
        {"HID", "HID:"}, {"Serial", "SER:"},         {"Bluetooth", "BT:"},
        {"IP", "IP:"},   {"IP Client", "IPCLIENT:"}, {"None", "None"}};
    for (auto [text, data] : kinds)
        ui.deviceDeviceConnectivity->addItem(QString::fromLatin1(text), QString::fromLatin1(data));
    keepWholeItems(ui.quilvarAction);
    ui.statusbar->insertPermanentWidget(0, statusLabel_, 0);
    // Sets the default log level, so it has to run before a profile or an option puts in its own.
    clearJadmin();
    populateProfiles();
    QString last = settings_.getLastProfile();
    const QStringList names = Profile::getProfileNames();
    // A remembered profile whose file is gone is forgotten, so later starts do not look for it
    // again.
    if (!last.isEmpty() && !names.contains(last, Qt::CaseSensitive)) {
        settings_.setLastProfile(QString());
        last.clear();
    }
    // A profile named on the command line takes the place of the remembered one, which would
    // otherwise be loaded first for nothing.
    if (settings_.getRememberProfile() && !last.isEmpty() &&
        !options.contains(QStringLiteral("profile")))
        loadProfile(last);
    connectSignalsSlots();
    setupCmdParams(options);
    building_ = false;
    // Queued, so the fetch runs from the event loop, after main() has shown the window. A direct
    // call would hold up the constructor.
    QMetaObject::invokeMethod(this, &QuilvarTester::firstPopulateInfo, Qt::QueuedConnection);
}

QuilvarTester::~QuilvarTester() {
    stopWorkers();
    settings_.saveSettings();
}

// Finished threads delete themselves, which turns their QPointer null; those entries are swept out
// here so the list does not grow with every send.
void QuilvarTester::track(QThread *thread) {
    workers_.removeAll(QPointer<QThread>());
    workers_.append(thread);
}

// Runs on the window's thread. The stop is requested first so that all workers can wind down
// together while they are waited for one by one.
void QuilvarTester::stopWorkers() {
    tester::requestStop();
    bool allEnded = true;
    for (const QPointer<QThread> &t : workers_) {
        if (!t)
            continue;
        // Their own quit comes as a queued call to this thread, which is
        // busy waiting here.
        t->quit();
        // wait() stands first in the expression, so it is called for each thread even after an
        // earlier one has timed out.
        allEnded = t->wait(kWorkerQuitWaitMs) && allEnded;
    }
    workers_.clear();
    // A worker that would not end keeps the stop, so it cannot go on using
    // the client library once that is shut down.
    if (allEnded)
        tester::allowRequests();
}

void QuilvarTester::closeEvent(QCloseEvent *event) {
    // The stop is lifted again by stopWorkers, once every worker has ended.
    tester::requestStop();
    event->accept();
}

void QuilvarTester::connectSignalsSlots() {
    connect(ui.quilvarCardclassSelect, &QToolButton::clicked, this, &QuilvarTester::CardclassEdit);
    connect(ui.quilvarFlagsSelect, &QToolButton::clicked, this, &QuilvarTester::FlagsEdit);
    connect(ui.kvsTable, &QTableWidget::itemSelectionChanged, this, &QuilvarTester::KVSSetEditable);
    connect(ui.kvsAdd, &QPushButton::clicked, this, &QuilvarTester::KVSAdd);
    connect(ui.kvsEdit, &QPushButton::clicked, this, &QuilvarTester::KVSEdit);
    connect(ui.kvsRemove, &QPushButton::clicked, this, &QuilvarTester::KVSRemove);
    connect(ui.kvsClear, &QPushButton::clicked, this, &QuilvarTester::KVSClear);
    connect(ui.send, &QPushButton::clicked, this, &QuilvarTester::doSend);
    connect(ui.renameLogFiles, &QPushButton::clicked, this, &QuilvarTester::renameLogFiles);
    connect(ui.printReceipt, &QPushButton::clicked, this, &QuilvarTester::printReceipt);
    connect(ui.restart, &QPushButton::clicked, this, &QuilvarTester::restart);
    connect(ui.cancel, &QDialogButtonBox::clicked, this, &QuilvarTester::doCancel);
    connect(ui.saleBtn, &QPushButton::clicked, this, &QuilvarTester::fillSale);
    connect(ui.preauthBtn, &QPushButton::clicked, this, &QuilvarTester::fillPreauth);
    connect(ui.preauthcompleteBtn, &QPushButton::clicked, this,
            &QuilvarTester::fillPreauthcomplete);
    connect(ui.returnBtn, &QPushButton::clicked, this, &QuilvarTester::fillReturn);
    connect(ui.reversalBtn, &QPushButton::clicked, this, &QuilvarTester::fillReversal);
    connect(ui.voidBtn, &QPushButton::clicked, this, &QuilvarTester::fillVoid);
    connect(ui.settleBtn, &QPushButton::clicked, this, &QuilvarTester::fillSettle);
    connect(ui.quickSaleStartBtn, &QPushButton::clicked, this, &QuilvarTester::fillQuickSaleStart);
    connect(ui.quickSaleFinishBtn, &QPushButton::clicked, this,
            &QuilvarTester::fillQuickSaleFinish);
    connect(ui.uploadFileBtn, &QPushButton::clicked, this, &QuilvarTester::fillUploadFile);
    // A changed location or secret means another service or access, so the lists are fetched again
    // with the typed path kept. A changed connectivity below makes old paths doubtful, and that
    // overload keeps one only if the new list has it.
    connect(ui.quilvarLocation, &QLineEdit::editingFinished, this,
            qOverload<>(&QuilvarTester::populateInfo));
    connect(ui.quilvarSharedSecret, &QLineEdit::editingFinished, this,
            qOverload<>(&QuilvarTester::populateInfo));
    connect(ui.deviceDeviceConnectivity, &QComboBox::currentIndexChanged, this,
            qOverload<int>(&QuilvarTester::populateInfo));
    // Both device boxes must be editable: lineEdit() is null on a box that is not.
    connect(ui.deviceDevicePath->lineEdit(), &QLineEdit::editingFinished, this,
            &QuilvarTester::commitDevicePathData);
    connect(ui.deviceDeviceType->lineEdit(), &QLineEdit::editingFinished, this,
            &QuilvarTester::commitDeviceTypeData);
    connect(ui.logDirSelect, &QToolButton::clicked, this, &QuilvarTester::selectLogDir);
    connect(ui.logDir, &QLineEdit::editingFinished, this, &QuilvarTester::setLogDir);
    // The lambdas drop the button's checked flag and call with the default name, which openLog
    // takes as the result now shown.
    for (QPushButton *b : {ui.testPlanOpenPelLog, ui.paramsOpenPelLog})
        connect(b, &QPushButton::clicked, this, [this] { openPelLog(); });
    for (QPushButton *b : {ui.testPlanOpenLJDLog, ui.paramsOpenLJDLog})
        connect(b, &QPushButton::clicked, this, [this] { openLJDLog(); });
    const std::pair<QPushButton *, void (QuilvarTester::*)()> planButtons[] = {
        {ui.testPlanSelectAll, &QuilvarTester::testPlanSelectAll},
        {ui.testPlanSelectPassed, &QuilvarTester::testPlanSelectPassed},
        {ui.testPlanSelectFailed, &QuilvarTester::testPlanSelectFailed},
        {ui.testPlanSelectUnknown, &QuilvarTester::testPlanSelectUnknown},
        {ui.testPlanSelectNotRun, &QuilvarTester::testPlanSelectNotRun},
        {ui.testPlanDeselectAll, &QuilvarTester::testPlanDeselectAll},
        {ui.testPlanDeleteData, &QuilvarTester::testPlanDeleteData},
        {ui.testPlanGenerateReport, &QuilvarTester::testPlanGenerateReport},
        {ui.testPlanStop, &QuilvarTester::testPlanStop},
        {ui.testPlanRetry, &QuilvarTester::testPlanRetry},
        {ui.testPlanNext, &QuilvarTester::testPlanNext}};
    for (auto [button, slot] : planButtons) connect(button, &QPushButton::clicked, this, slot);
    connect(ui.actionLoad_Test_Plan, &QAction::triggered, this, [this] { openTestPlan(); });
    connect(ui.actionClose_Test_Plan, &QAction::triggered, this, &QuilvarTester::closeTestPlan);
    connect(ui.testPlanTable, &QTableWidget::customContextMenuRequested, this,
            &QuilvarTester::testPlanContextMenu);
    connect(ui.testPlanTable, &QTableWidget::itemChanged, this,
            &QuilvarTester::testPlanSetSelectedCount);
    connect(ui.actionPellox_Logging, &QAction::triggered, this, &QuilvarTester::setPelloxLogging);
    connect(ui.actionSave_Profile, &QAction::triggered, this, &QuilvarTester::saveProfile);
    connect(ui.actionRemember_Last, &QAction::triggered, this, &QuilvarTester::rememberProfile);
    // As the close box: the fetch the window may be waiting on ends first.
    connect(ui.action_Quit, &QAction::triggered, this, &QWidget::close);
    // The event loop returns only once no worker uses the client library.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QuilvarTester::stopWorkers);
}

// The profile comes first so that single options override its values, and the test plan last so
// that the log directory holding its results is already set.
void QuilvarTester::setupCmdParams(const QHash<QString, QString> &o) {
    auto has = [&](const char *k) { return o.contains(QString::fromLatin1(k)); };
    auto val = [&](const char *k) { return o.value(QString::fromLatin1(k)); };
    if (has("profile"))
        loadProfile(val("profile"));
    if (has("username"))
        ui.pelloxUsername->setText(val("username"));
    if (has("password"))
        ui.pelloxPassword->setText(val("password"));
    if (has("location"))
        ui.quilvarLocation->setText(val("location"));
    if (has("sharedsecret"))
        ui.quilvarSharedSecret->setText(val("sharedsecret"));
    if (has("flags"))
        ui.quilvarFlags->setText(val("flags"));
    if (has("cardclass"))
        ui.quilvarCardclass->setText(val("cardclass"));
    if (has("action"))
        selectText(ui.quilvarAction, val("action"));
    if (has("logdir")) {
        // setText does not emit editingFinished, so the handler is called by hand here, as for
        // path and type below.
        ui.logDir->setText(val("logdir"));
        setLogDir();
    }
    // Matches the text shown, such as "Serial" or "IP Client", not the prefix behind it.
    if (has("connectivity"))
        selectText(ui.deviceDeviceConnectivity, val("connectivity"));
    if (has("path")) {
        ui.deviceDevicePath->lineEdit()->setText(val("path"));
        commitDevicePathData();
    }
    if (has("type")) {
        ui.deviceDeviceType->lineEdit()->setText(val("type"));
        commitDeviceTypeData();
    }
    if (has("idlemessage"))
        ui.deviceIdleMessage->setText(val("idlemessage"));
    if (has("kvs")) {
        const QStringList pieces =
            QString::fromLatin1(val("kvs").toLatin1()).split(QLatin1Char(','));
        // Only pieces with exactly one "=" are taken: "a=1,b=2=3,c" adds the row a/1 and skips the
        // rest. A value can therefore hold neither a comma nor an equals sign.
        for (const QString &piece : pieces) {
            QStringList kv = piece.split(QLatin1Char('='));
            if (kv.size() == 2)
                KVSInsert(kv[0], kv[1]);
        }
    }
    if (has("jadmin-loglevel"))
        jadminLogLevel_ = val("jadmin-loglevel");
    // The three are taken together or not at all. A location that does not split clears them all
    // and puts the log level back to its default.
    if (has("jadmin-username") && has("jadmin-password") && has("jadmin-location")) {
        jadminUsername_ = val("jadmin-username");
        jadminPassword_ = val("jadmin-password");
        if (!splitLocation(val("jadmin-location"), jadminHost_, jadminPort_))
            clearJadmin();
    }
    if (has("testplan"))
        openTestPlan(val("testplan"));
}

// ---- request table and choosers

void QuilvarTester::KVSInsert(const QString &key, const QString &value) {
    // The row count before the insert is the index of the new last row; the table takes ownership
    // of the items.
    int row = ui.kvsTable->rowCount();
    ui.kvsTable->insertRow(row);
    ui.kvsTable->setItem(row, 0, new QTableWidgetItem(key));
    ui.kvsTable->setItem(row, 1, new QTableWidgetItem(value));
}

void QuilvarTester::KVSAdd() {
    KVDialog d(QString(), QString(), this);
    if (d.exec() == QDialog::Accepted)
        KVSInsert(d.key(), d.value());
}

// Works on the first selected item's row, even when more is selected. A cell without an item is
// shown as empty text.
void QuilvarTester::KVSEdit() {
    const QList<QTableWidgetItem *> selected = ui.kvsTable->selectedItems();
    if (selected.isEmpty())
        return;
    int row = selected.first()->row();
    auto text = [&](int col) {
        QTableWidgetItem *i = ui.kvsTable->item(row, col);
        return i ? i->text() : QString();
    };
    KVDialog d(text(0), text(1), this);
    if (d.exec() != QDialog::Accepted)
        return;
    // setItem deletes the item it replaces, so pointers from the selection above must not be used
    // after this.
    ui.kvsTable->setItem(row, 0, new QTableWidgetItem(d.key()));
    ui.kvsTable->setItem(row, 1, new QTableWidgetItem(d.value()));
}

void QuilvarTester::KVSRemove() {
    const QList<QTableWidgetItem *> selected = ui.kvsTable->selectedItems();
    if (!selected.isEmpty())
        ui.kvsTable->removeRow(selected.first()->row());
}

void QuilvarTester::KVSClear() {
    // From the end upwards, so a removal does not shift the rows still to go.
    for (int row = ui.kvsTable->rowCount() - 1; row >= 0; row--) ui.kvsTable->removeRow(row);
}

void QuilvarTester::KVSSetEditable() {
    ui.kvsEdit->setEnabled(!ui.kvsTable->selectedItems().isEmpty());
}

void QuilvarTester::CardclassEdit() {
    CardclassDialog d(ui.quilvarCardclass->text(), this);
    if (d.exec() == QDialog::Accepted)
        ui.quilvarCardclass->setText(d.getCardclass());
}

void QuilvarTester::FlagsEdit() {
    FlagsDialog d(ui.quilvarFlags->text(), this);
    if (d.exec() == QDialog::Accepted)
        ui.quilvarFlags->setText(d.getFlags());
}

// ---- pages

void QuilvarTester::setInputPage() {
    for (QAction *a :
         {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
          ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionPellox_Logging})
        a->setEnabled(true);
    // In plan mode the label is left alone, since it then belongs to the plan.
    if (!testPlanMode_)
        statusLabel_->clear();
    ui.screens->setCurrentIndex(kInputPage);
}

void QuilvarTester::setProgressPage(const Request &request, const testplan_test_t &test) {
    ui.cancel->hide();
    ui.status->clear();
    ui.statusWait->hide();
    ui.statusWait->clear();
    // Cleared and hidden first, so that a field this request lacks does not show the last one's
    // text.
    for (QLabel *l : {ui.statusTest, ui.statusNotes, ui.statusAction, ui.statusAmount}) {
        l->hide();
        l->clear();
    }
    if (testPlanMode_) {
        ui.statusTest->setText(test.name);
        ui.statusTest->show();
        if (!test.notes.isEmpty()) {
            ui.statusNotes->setText(test.notes);
            ui.statusNotes->show();
        }
    }
    if (request.contains(QStringLiteral("action"))) {
        ui.statusAction->setText(request.value(QStringLiteral("action")));
        ui.statusAction->show();
    }
    if (request.contains(QStringLiteral("amount"))) {
        ui.statusAmount->setText(Formatter::formatReceiptMoney(
            request.value(QStringLiteral("amount"), QStringLiteral("0.00"))));
        ui.statusAmount->show();
    }
    hideLogButtons();
    // A fetch runs queued calls while it waits, and a profile or plan loaded in the middle of it
    // would change the form under it. The result page does not enable these again; setInputPage
    // does.
    for (QAction *a :
         {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
          ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionPellox_Logging})
        a->setEnabled(false);
    ui.screens->setCurrentIndex(kProgressPage);
}

void QuilvarTester::hideLogButtons() {
    for (QPushButton *b :
         {ui.testPlanOpenPelLog, ui.testPlanOpenLJDLog, ui.paramsOpenPelLog, ui.paramsOpenLJDLog})
        b->hide();
}

// Fills the result page without switching to it; callers follow up with setResultPage, which reads
// the receipt text emptied here.
void QuilvarTester::showTextPage(const QString &text) {
    // A text result has no receipt and no log files of its own: the buttons
    // of an earlier result would act on that result's receipt and logs.
    receiptText_.clear();
    hideLogButtons();
    ui.resultEdit->setHtml(Formatter::formatPreHtml(text));
}

// show tells whether the result has log files that can be renamed; without a log directory there
// are none. Set receiptText_ first, as the print button depends on it.
void QuilvarTester::setResultPage(bool show) {
    bool names = show && !logDir_.isEmpty();
    for (QWidget *w :
         {static_cast<QWidget *>(ui.logFilenamePrefixLabel), static_cast<QWidget *>(ui.logFilename),
          static_cast<QWidget *>(ui.renameLogFiles)})
        w->setVisible(names);
    ui.printReceipt->setVisible(!receiptText_.isEmpty());
    ui.screens->setCurrentIndex(kResultPage);
}

// Back to the request buttons with an empty table; setTPAction is its counterpart and leaves the
// table as it is.
void QuilvarTester::setKVSAction() {
    KVSClear();
    ui.logFilenamePrefixLabel->show();
    ui.logFilename->show();
    ui.renameLogFiles->show();
    ui.Actions->setCurrentIndex(kRequestActions);
}

void QuilvarTester::setTPAction() {
    ui.logFilenamePrefixLabel->hide();
    ui.logFilename->hide();
    ui.renameLogFiles->hide();
    ui.Actions->setCurrentIndex(kTestPlanActions);
}

// With logPrefix_ empty, openLog finds files by number again instead of by the name the last
// result was renamed to.
void QuilvarTester::restart() {
    ui.resultEdit->clear();
    ui.logFilename->clear();
    logPrefix_.clear();
    if (testPlanMode_)
        loadTestPlan();
    setInputPage();
}

// ---- sending

void QuilvarTester::doSend() {
    // Emptied before sending, so that a send that fails early does not leave the print button with
    // an older receipt.
    receiptText_.clear();
    if (testPlanMode_)
        doSendTestPlan();
    else
        doSendTableKVS();
}

// Starts two threads for one request: one carries the transaction, the other asks for its status
// under the same identifier. The plain finished() of the transaction ends both, while its
// overloads with arguments bring the result or the error to this window.
void QuilvarTester::runTrans(const Request &request) {
    auto *t1 = new QThread;
    auto *trans = new TransRunner(request, quilvarHost_, quilvarPort_, jadminUsername_,
                                  jadminPassword_, jadminHost_, jadminPort_, jadminLogLevel_);
    // Possible only because the runner was made without a parent. With no owner to delete it, it
    // goes through deleteLater once finished.
    trans->moveToThread(t1);
    connect(t1, &QThread::started, trans, &TransRunner::doWork);
    connect(trans, qOverload<>(&TransRunner::finished), t1, &QThread::quit);
    connect(trans, qOverload<>(&TransRunner::finished), trans, &QObject::deleteLater);
    connect(t1, &QThread::finished, t1, &QObject::deleteLater);
    connect(trans,
            qOverload<QMap<QString, QString>, QMap<QString, QString>, QString, QString>(
                &TransRunner::finished),
            this, &QuilvarTester::setResult);
    connect(trans, qOverload<QString, QString>(&TransRunner::finished), this,
            &QuilvarTester::setResultError);
    // The send fields live as long as the transaction's thread, since doCancel needs them until
    // then.
    connect(t1, &QThread::finished, this, &QuilvarTester::clearGlobals);
    connect(trans, &TransRunner::badJadmin, this, &QuilvarTester::badJadmin);
    connect(trans, &TransRunner::waiting, this, &QuilvarTester::showWait);

    auto *t2 = new QThread;
    auto *poll = new StatusRunner(username_, password_, transactionId_, quilvarHost_, quilvarPort_,
                                  sharedSecret_);
    poll->moveToThread(t2);
    connect(t2, &QThread::started, poll, &StatusRunner::doWork);
    connect(poll, &StatusRunner::finished, t2, &QThread::quit);
    connect(poll, &StatusRunner::finished, poll, &QObject::deleteLater);
    connect(t2, &QThread::finished, t2, &QObject::deleteLater);
    connect(poll, &StatusRunner::updateStatus, this, &QuilvarTester::updateStatus);
    connect(trans, qOverload<>(&TransRunner::finished), poll, &StatusRunner::stopStatus);

    // Recorded before they start, so that a quit at any moment finds them in the list.
    track(t2);
    track(t1);
    t2->start(QThread::InheritPriority);
    t1->start(QThread::InheritPriority);
}

void QuilvarTester::updateStatus(QString status, bool cancelable) {
    if (ui.cancel->isVisible() != cancelable)
        ui.cancel->setVisible(cancelable);
    // An empty status keeps the last text, so a change of the cancel button alone does not blank
    // the line.
    if (!status.isEmpty())
        ui.status->setText(status);
}

void QuilvarTester::showWait(QString what) {
    ui.statusWait->setText(what);
    ui.statusWait->show();
}

void QuilvarTester::doCancel(QAbstractButton *) {
    // The cancel travels on a thread of its own, because the transaction's thread is busy with the
    // request. It names the transaction by transactionId_, so it must be made before clearGlobals
    // has run.
    auto *t3 = new QThread;
    auto *c = new CancelRunner(username_, password_, transactionId_, quilvarHost_, quilvarPort_,
                               sharedSecret_);
    c->moveToThread(t3);
    connect(t3, &QThread::started, c, &CancelRunner::doWork);
    connect(c, &CancelRunner::finished, t3, &QThread::quit);
    connect(c, &CancelRunner::finished, c, &QObject::deleteLater);
    connect(t3, &QThread::finished, t3, &QObject::deleteLater);
    track(t3);
    t3->start(QThread::InheritPriority);
}

// Also runs as a queued call when a transaction's thread ends, possibly during a later fetch. Code
// that waits has to copy these fields first.
void QuilvarTester::clearGlobals() {
    username_.clear();
    password_.clear();
    transactionId_.clear();
    quilvarHost_.clear();
    sharedSecret_.clear();
    quilvarPort_ = 0;
}

// ---- request building

bool QuilvarTester::splitLocation(const QString &location, QString &host, quint16 &port) {
    // The last colon counts, so a host that itself holds colons stays whole: "a:b:80" gives host
    // "a:b" and port 80.
    int colon = location.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    bool ok = false;
    uint p = location.mid(colon + 1).toUInt(&ok, 10);
    // "host:70000" reads as a number but does not fit 16 bits; it becomes 0 and fails below
    // instead of wrapping round to 4464.
    if (!ok || p > 0xFFFF)
        p = 0;
    // Both outputs are written even when the result is false; only a location without a colon
    // leaves them untouched. Callers have to clear them on failure.
    port = quint16(p);
    host = location.left(colon);
    return ok && !host.isEmpty() && port != 0;
}

// Copies the form into the send fields, or leaves them all empty when it returns false, so no
// half-filled set is used.
bool QuilvarTester::populateGlobals(QString &error) {
    clearGlobals();
    username_ = ui.pelloxUsername->text();
    password_ = ui.pelloxPassword->text();
    sharedSecret_ = ui.quilvarSharedSecret->text();
    QString location = ui.quilvarLocation->text();
    if (location.isEmpty()) {
        error = QStringLiteral("Error: Quilvar location cannot be empty");
        clearGlobals();
        return false;
    }
    if (!splitLocation(location, quilvarHost_, quilvarPort_)) {
        error = QStringLiteral("Error: Could parse port from Quilvar location: %1").arg(location);
        clearGlobals();
        return false;
    }
    return true;
}

// Gives the fields common to every request. An empty map means failure with the reason in error;
// success always holds at least username, password and b_action, even if their values are empty.
QuilvarTester::Request QuilvarTester::sendParamCommon(QString &error) {
    if (!populateGlobals(error))
        return {};
    QString action = ui.quilvarAction->currentText();
    QString connectivity = comboValue(ui.deviceDeviceConnectivity, false);
    QString path = comboValue(ui.deviceDevicePath, true);
    QString type = comboValue(ui.deviceDeviceType, true);
    // Prefix and path are joined, so "SER:" and "port1" give "SER:port1". A path of "None" leaves
    // the bare prefix, and without a type there is no device at all.
    QString device = !connectivity.isEmpty() && !type.isEmpty() ? connectivity + path : QString();
    if ((username_.isEmpty() || password_.isEmpty()) && needsCredentials(action)) {
        error = QStringLiteral("Error: Pellox username and password cannot be empty");
        return {};
    }
    // A missing device is an error only with the deviceonly flag; otherwise the request goes out
    // without one.
    bool deviceOnly = false;
    for (const QString &f : ui.quilvarFlags->text().split(QLatin1Char('|')))
        deviceOnly = deviceOnly || ieq(f, "deviceonly");
    if ((device.isEmpty() || type.isEmpty()) && deviceOnly && needsDevice(action)) {
        error = QStringLiteral("Error: Device and device type cannot be empty");
        return {};
    }
    Request r;
    r.insert(QStringLiteral("username"), username_);
    r.insert(QStringLiteral("password"), password_);
    // Empty optional fields are left out instead of being sent with an empty value.
    auto putIf = [&r](const char *key, const QString &v) {
        if (!v.isEmpty())
            r.insert(QString::fromLatin1(key), v);
    };
    putIf("b_sharedsecret", sharedSecret_);
    putIf("b_flags", ui.quilvarFlags->text());
    putIf("b_cardclass", ui.quilvarCardclass->text());
    r.insert(QStringLiteral("b_action"), action);
    putIf("b_device", device);
    putIf("b_devicetype", type);
    putIf("b_deviceidlemessage", ui.deviceIdleMessage->text());
    return r;
}

// A number from 0 to 2147483646, since bounded() leaves out its upper limit.
QString QuilvarTester::randomId() {
    // Seeded from the system for every run: two testers on one service must
    // not poll and cancel each other's transaction, and a gateway may refuse
    // an order number it has seen.
    return QString::number(QRandomGenerator::global()->bounded(std::numeric_limits<int>::max()));
}

void QuilvarTester::doSendTableKVS() {
    Request request;
    // Goes from the last row up, so for a repeated key the topmost row wins. Keys are lowered
    // first: with rows amount=1.00 and Amount=2.00, the amount sent is 1.00.
    for (int row = ui.kvsTable->rowCount() - 1; row >= 0; row--) {
        QTableWidgetItem *k = ui.kvsTable->item(row, 0);
        QTableWidgetItem *v = ui.kvsTable->item(row, 1);
        request.insert(k ? k->text().toLower() : QString(), v ? v->text() : QString());
    }
    doSendKVS(request);
}

// Joins the given pairs with the form's fields and sends them. A failed check shows its error page
// and starts no thread.
void QuilvarTester::doSendKVS(Request request) {
    QString error;
    Request common = sendParamCommon(error);
    if (common.isEmpty()) {
        setResultError(error, QString());
        return;
    }
    transactionId_.clear();
    // The caller's pairs replace the form's, which is how printReceipt sends its own b_action
    // whatever the form shows.
    for (auto it = request.cbegin(); it != request.cend(); ++it)
        common.insert(it.key(), it.value());
    // The status and cancel threads find the transaction by b_id, so one is made when the request
    // has none. An identifier given in the table is kept.
    if (common.value(QStringLiteral("b_id")).isEmpty())
        common.insert(QStringLiteral("b_id"), randomId());
    transactionId_ = lastIdentifier_ = common.value(QStringLiteral("b_id"));
    QString bAction = common.value(QStringLiteral("b_action"));
    // Remembered for the receipt: a txnfinish without an action must keep the one from its
    // txnstart, so these two do not clear it. Any other request without an action does.
    if (common.contains(QStringLiteral("action")))
        lastAction_ = common.value(QStringLiteral("action"));
    else if (bAction != QLatin1String("txnstart") && bAction != QLatin1String("txnfinish"))
        lastAction_.clear();
    if (common.contains(QStringLiteral("amount")))
        lastAmount_ = common.value(QStringLiteral("amount"));
    setProgressPage(common, testplan_test_t());
    runTrans(common);
}

void QuilvarTester::selectAction(const char *action) {
    // Exact and case-sensitive; an action the box does not list leaves the selection as it was.
    int index = ui.quilvarAction->findText(QString::fromLatin1(action),
                                           Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        ui.quilvarAction->setCurrentIndex(index);
}

void QuilvarTester::fillTemplate(const char *action, const QList<QPair<QString, QString>> &rows) {
    selectAction(action);
    KVSClear();
    // Makes all rows at once with empty cells, which the loop then fills. Nothing is sent until
    // the user presses send.
    ui.kvsTable->setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); row++) {
        ui.kvsTable->setItem(row, 0, new QTableWidgetItem(rows[row].first));
        ui.kvsTable->setItem(row, 1, new QTableWidgetItem(rows[row].second));
    }
}

// One random number serves as both b_id and ordernum. The amount is that of the last request that
// had one, and "1.00" before the first.
void QuilvarTester::fillSale() {
    QString r = randomId();
    fillTemplate("txnrequest", {{"action", "sale"},
                                {"amount", lastAmount_},
                                {"b_id", r},
                                {"ordernum", r},
                                {"laneid", "1"},
                                {"nsf", "yes"}});
}

void QuilvarTester::fillPreauth() {
    QString r = randomId();
    fillTemplate("txnrequest", {{"action", "preauth"},
                                {"amount", lastAmount_},
                                {"b_id", r},
                                {"ordernum", r},
                                {"laneid", "1"},
                                {"nsf", "yes"}});
}

// Acts on the last transaction answered with code "auth"; the ttid is empty when there has been
// none. Reversal and void work the same way.
void QuilvarTester::fillPreauthcomplete() {
    fillTemplate("passthrough", {{"action", "force"}, {"ttid", lastTtid_}});
}

void QuilvarTester::fillReturn() {
    QString r = randomId();
    fillTemplate("txnrequest",
                 {{"action", "return"}, {"amount", lastAmount_}, {"b_id", r}, {"ordernum", r}});
}

void QuilvarTester::fillReversal() {
    fillTemplate("passthrough", {{"action", "reversal"}, {"ttid", lastTtid_}});
}

void QuilvarTester::fillVoid() {
    fillTemplate("passthrough", {{"action", "void"}, {"ttid", lastTtid_}});
}

// Has no amount on purpose: fillQuickSaleFinish asks for it and completes the same transaction.
void QuilvarTester::fillQuickSaleStart() {
    QString r = randomId();
    fillTemplate(
        "txnstart",
        {{"action", "sale"}, {"b_id", r}, {"ordernum", r}, {"laneid", "1"}, {"nsf", "yes"}});
}

void QuilvarTester::fillQuickSaleFinish() {
    bool ok = false;
    QString amount =
        QInputDialog::getText(this, QStringLiteral("Enter Amount"), QStringLiteral("Amount"),
                              QLineEdit::Normal, QString(), &ok);
    if (!ok || amount.isEmpty())
        return;
    // lastIdentifier_ is the b_id of the last request sent, so the start must be the send just
    // before this one, or the finish names another transaction.
    fillTemplate("txnfinish", {{"amount", amount}, {"b_id", lastIdentifier_}});
}

// Asks the service for its batches on this thread, lets the user choose one and fills in the
// matching settle request. Each failing step puts its reason in error and skips the rest, so the
// end of the method has only two ways out: the input page or the error text.
void QuilvarTester::fillSettle() {
    setProgressPage(Request(), testplan_test_t());
    QString error;
    QList<QHash<QString, QString>> batches;
    if (populateGlobals(error)) {
        // Copies: the wait below runs queued calls, among them the end of an
        // earlier send's thread, which clears the send fields.
        const QString username = username_, password = password_, secret = sharedSecret_;
        tester::Exchange x;
        x.onWait([this](const QString &what) { showWait(what); });
        error = x.open(quilvarHost_, quilvarPort_);
        if (error.isEmpty()) {
            x.newTrans();
            x.add(QStringLiteral("b_action"), QStringLiteral("passthrough"));
            x.add(QStringLiteral("b_sharedsecret"), secret);
            x.add(QStringLiteral("action"), QStringLiteral("admin"));
            x.add(QStringLiteral("admin"), QStringLiteral("bt"));
            x.add(QStringLiteral("username"), username);
            x.add(QStringLiteral("password"), password);
            if (!x.send())
                error = QStringLiteral("Error: Failed to send get batch total");
            else if (!x.wait(false, &error))
                ;  // error holds the reason
            else if (!x.isCsv())
                error = QStringLiteral("Error: Batch totals was not returned as CSV:\n\n%1")
                            .arg(x.param("verbiage"));
            else if (!x.parseCsv())
                error = QStringLiteral("Error: Could not parse batch totals CSV");
            else {
                for (int row = 0; row < x.numRows(); row++)
                    batches.append({{QStringLiteral("batch"), x.cell("batchnum", row)},
                                    {QStringLiteral("sub"), x.cell("sub", row)},
                                    {QStringLiteral("status"), x.cell("status", row)},
                                    {QStringLiteral("trans"), x.cell("totaltransnum", row)},
                                    {QStringLiteral("amount"), x.cell("totaltransamount", row)}});
                // An empty list is handled as an error, so the dialog never opens with nothing to
                // choose from.
                if (batches.isEmpty())
                    error = QStringLiteral("No open batches");
            }
        }
    }
    if (error.isEmpty()) {
        SettleDialog d(batches, this);
        if (d.exec() == QDialog::Accepted) {
            QPair<QString, QString> batch = d.getBatch();
            // "-1" is the dialog's mark for no choice, and it must not get into a request.
            if (batch.first == QLatin1String("-1") || batch.second == QLatin1String("-1"))
                error = QStringLiteral("No batch selected");
            else if (d.isForceSettle())
                fillTemplate("passthrough", {{"action", "admin"},
                                             {"admin", "forcesettle"},
                                             {"batch", batch.first},
                                             {"sub", batch.second}});
            else
                fillTemplate("passthrough",
                             {{"action", "settle"}, {"batch", batch.first}, {"sub", batch.second}});
        }
    }
    // Also reached when the dialog was cancelled: the progress page must be left even though
    // nothing was filled in.
    if (error.isEmpty()) {
        setInputPage();
        return;
    }
    showTextPage(error);
    setResultPage(false);
}

// Unlike the other buttons this one sends at once. A dialog cancelled, a file that cannot be read
// or an empty file ends it with nothing sent.
void QuilvarTester::fillUploadFile() {
    if (lastUploadDir_.isEmpty())
        lastUploadDir_ = QDir::homePath();
    QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Upload File"), lastUploadDir_,
        QStringLiteral("All files (*.*);;Images (*.png *.jpg);;Text files (*.txt);;XML files "
                       "(*.xml);;Ingenico files(*.K3Z *.OGZ)"));
    if (file.isEmpty())
        return;
    QFileInfo info(file);
    lastUploadDir_ = info.absolutePath();
    bool ok = false;
    QString name = QInputDialog::getText(this, QStringLiteral("Enter Upload Location"),
                                         QStringLiteral("Filename on device"), QLineEdit::Normal,
                                         info.fileName(), &ok);
    if (!ok || name.isEmpty())
        return;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return;
    // Base64 is plain ASCII, so bytes of any kind pass through the text-based request unchanged.
    // Three bytes become four characters.
    QString data = QString::fromLatin1(f.readAll().toBase64());
    if (data.isEmpty())
        return;
    // Has to come before the send, because sendParamCommon reads the action from this box.
    selectAction("deviceupload");
    KVSClear();
    doSendKVS({{QStringLiteral("b_filename"), name}, {QStringLiteral("b_b64data"), data}});
}

// ---- device lists

void QuilvarTester::firstPopulateInfo() {
    // Skipped when a fetch has already run between construction and this queued call.
    if (!listsFetched_)
        populateInfo();
}

// Refreshes the lists for the present connectivity and keeps the path on screen. With nothing
// selected there is nothing to fetch.
void QuilvarTester::populateInfo() {
    int index = ui.deviceDeviceConnectivity->currentIndex();
    if (index >= 0)
        populateInfo(index, true);
}

// Called when the connectivity changes: the old path survives only if the new list holds it.
void QuilvarTester::populateInfo(int index) {
    populateInfo(index, false);
}

void QuilvarTester::populateInfo(int index, bool keep_path) {
    // A connectivity chosen on the command line or by a profile while the
    // window is built is fetched by the first fetch, once.
    if (building_)
        return;
    listsFetched_ = true;
    QString kind = ui.deviceDeviceConnectivity->itemData(index).toString();
    // Saved now because the refill below clears both boxes.
    QString oldPath = ui.deviceDevicePath->currentText();
    QString oldType = ui.deviceDeviceType->currentText();
    if (ieq(kind, "HID:"))
        populateHID();
    else if (ieq(kind, "SER:"))
        populateSerial();
    else if (ieq(kind, "BT:"))
        populateBluetooth();
    else if (ieq(kind, "IP:"))
        populateIP();
    else if (ieq(kind, "IPCLIENT:"))
        populateIPClient();
    else if (ieq(kind, "None"))
        populateNone();
    // Keeping puts the text back even if the new list lacks it, as for a path from a profile;
    // otherwise the path must be found again, or the first entry stays.
    if (keep_path)
        ui.deviceDevicePath->lineEdit()->setText(oldPath);
    else
        selectText(ui.deviceDevicePath, oldPath);
    // Turns the text on screen into a selected item, so the next send uses it and not the entry
    // the refill selected.
    commitDevicePathData();
    selectText(ui.deviceDeviceType, oldType);
}

void QuilvarTester::commitDevicePathData() {
    commitComboText(ui.deviceDevicePath);
}

void QuilvarTester::commitDeviceTypeData() {
    commitComboText(ui.deviceDeviceType);
}

// Leaves the progress page for the error text, and drops the send fields that populateGlobals had
// filled for the fetch.
void QuilvarTester::showFetchError(const QString &error) {
    showTextPage(error);
    setResultPage(false);
    clearGlobals();
}

// Fetches one CSV list and returns its rows with the named columns. An empty return can be an
// empty list or a failure, so callers test *error. The error page is already up by then and they
// need not show it.
QList<QHash<QString, QString>> QuilvarTester::fetchCsv(const QString &action,
                                                       const QStringList &columns, QString *error) {
    QList<QHash<QString, QString>> rows;
    // A local copy, because the wait below can run a queued clearGlobals that empties
    // sharedSecret_.
    QString secret = ui.quilvarSharedSecret->text();
    if (!populateGlobals(*error)) {
        showFetchError(*error);
        return rows;
    }
    tester::Exchange x;
    x.onWait([this](const QString &what) { showWait(what); });
    *error = x.open(quilvarHost_, quilvarPort_);
    if (error->isEmpty()) {
        x.newTrans();
        x.add(QStringLiteral("b_action"), action);
        if (!secret.isEmpty())
            x.add(QStringLiteral("b_sharedsecret"), secret);
        if (!x.send())
            *error = QStringLiteral("Error: Failed to send %1 to Quilvar").arg(action);
        else if (!x.wait(false, error))
            ;  // error holds the reason
        else if (!x.isCsv())
            *error = QStringLiteral("Error: %1 was not returned as CSV:\n\n%2")
                         .arg(action, x.param("verbiage"));
        else if (!x.parseCsv())
            *error = QStringLiteral("Error: Could not parse %1 CSV").arg(action);
        else
            for (int row = 0; row < x.numRows(); row++) {
                QHash<QString, QString> r;
                for (const QString &c : columns) r.insert(c, x.cell(c.toLatin1().constData(), row));
                rows.append(r);
            }
    }
    x.close();
    if (!error->isEmpty()) {
        rows.clear();
        showFetchError(*error);
    }
    return rows;
}

// Gives a map from keyColumn to valueColumn; for equal keys the last row wins. A second column
// that is not empty is added after a comma, so "m" and "u" give "m,u".
QMap<QString, QString> QuilvarTester::populateGetData(const QString &action, const char *keyColumn,
                                                      const char *valueColumn,
                                                      const char *secondColumn, QString &error) {
    QStringList columns = {QString::fromLatin1(keyColumn), QString::fromLatin1(valueColumn)};
    if (secondColumn)
        columns << QString::fromLatin1(secondColumn);
    QMap<QString, QString> out;
    for (const auto &r : fetchCsv(action, columns, &error)) {
        QString value = r.value(columns[1]);
        if (secondColumn && !r.value(columns[2]).isEmpty())
            value += QLatin1Char(',') + r.value(columns[2]);
        out.insert(r.value(columns[0]), value);
    }
    return out;
}

// Builds the text shown from three columns: "A - B (123)" with a serial number, "A - B" without
// one. Devices that give the same text share one entry.
QMap<QString, QString> QuilvarTester::populateGetHIDData(QString &error) {
    QMap<QString, QString> out;
    const QStringList columns = {QStringLiteral("manufacturer"), QStringLiteral("product"),
                                 QStringLiteral("serialnum")};
    for (const auto &r : fetchCsv(QStringLiteral("hidlist"), columns, &error)) {
        QString text = QStringLiteral("%1 - %2").arg(r.value(columns[0]), r.value(columns[1]));
        QString serial = r.value(columns[2]);
        if (!serial.isEmpty())
            text = QStringLiteral("%1 (%2)").arg(text, serial);
        // Without a serial number the data is "None", which comboValue turns into an empty path,
        // so the device sent is just "HID:".
        out.insert(text, serial.isEmpty() ? QStringLiteral("None") : serial);
    }
    return out;
}

void QuilvarTester::populateList(const QMap<QString, QString> &items, const QString &kind) {
    // QMap keeps its keys in ascending, case-sensitive order.
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        ui.deviceDevicePath->addItem(it.key(), it.value());
    // Added last, so the first real device is the one selected after a refill.
    ui.deviceDevicePath->addItem(QStringLiteral("None"), QStringLiteral("None"));
    QString error;
    // On failure the error page is already showing, and switching to the input page would hide it.
    if (populateDeviceTypes(kind, error))
        setInputPage();
}

// The serial and Bluetooth variants follow the same steps: show the progress page, empty the path
// box, fetch the paths, then the types. After a failed first fetch the type box keeps its old
// items.
void QuilvarTester::populateHID() {
    setProgressPage(Request(), testplan_test_t());
    ui.deviceDevicePath->clear();
    QString error;
    QMap<QString, QString> items = populateGetHIDData(error);
    if (error.isEmpty())
        populateList(items, QStringLiteral("HID"));
}

void QuilvarTester::populateSerial() {
    setProgressPage(Request(), testplan_test_t());
    ui.deviceDevicePath->clear();
    QString error;
    QMap<QString, QString> items =
        populateGetData(QStringLiteral("seriallist"), "desc", "port", nullptr, error);
    if (error.isEmpty())
        populateList(items, QStringLiteral("SERIAL"));
}

void QuilvarTester::populateBluetooth() {
    setProgressPage(Request(), testplan_test_t());
    ui.deviceDevicePath->clear();
    QString error;
    QMap<QString, QString> items =
        populateGetData(QStringLiteral("bluetoothlist"), "name", "mac", "uuid", error);
    if (error.isEmpty())
        populateList(items, QStringLiteral("BLUETOOTH"));
}

// Network devices have no list to fetch: the path is typed by hand and only the types come from
// the service. "None" is added whether or not that works.
void QuilvarTester::populateIP() {
    setProgressPage(Request(), testplan_test_t());
    ui.deviceDevicePath->clear();
    QString error;
    bool ok = populateDeviceTypes(QStringLiteral("IP"), error);
    ui.deviceDevicePath->addItem(QStringLiteral("None"), QStringLiteral("None"));
    if (ok)
        setInputPage();
}

void QuilvarTester::populateIPClient() {
    setProgressPage(Request(), testplan_test_t());
    ui.deviceDevicePath->clear();
    QString error;
    bool ok = populateDeviceTypes(QStringLiteral("IPCLIENT"), error);
    ui.deviceDevicePath->addItem(QStringLiteral("None"), QStringLiteral("None"));
    if (ok)
        setInputPage();
}

// Asks the service nothing, so it neither shows the progress page nor has to leave it.
void QuilvarTester::populateNone() {
    for (QComboBox *box : {ui.deviceDevicePath, ui.deviceDeviceType}) {
        box->clear();
        box->addItem(QStringLiteral("None"), QStringLiteral("None"));
    }
}

// Fills the type box with the models that support kind. The kind is the word the service uses,
// such as "SERIAL", not the "SER:" prefix of the connectivity box.
bool QuilvarTester::populateDeviceTypes(const QString &kind, QString &error) {
    ui.deviceDeviceType->clear();
    QMap<QString, QString> models = populateGetData(QStringLiteral("devicetypes"), "model",
                                                    "devicetype", "connectivity", error);
    if (!error.isEmpty())
        return false;
    for (auto it = models.cbegin(); it != models.cend(); ++it) {
        // The connectivity was added last, so it is taken off the end. "a,b,HID|IP" gives
        // connectivity "HID|IP" and device type "a,b", whose own comma is put back by the join.
        QStringList parts = it.value().split(QLatin1Char(','));
        QString connectivity = parts.takeLast();
        // Stops at the first match, so a model naming the kind twice is added once.
        for (const QString &k : connectivity.split(QLatin1Char('|')))
            if (k.compare(kind, Qt::CaseInsensitive) == 0) {
                ui.deviceDeviceType->addItem(it.key(), parts.join(QLatin1Char(',')));
                break;
            }
    }
    ui.deviceDeviceType->addItem(QStringLiteral("None"), QStringLiteral("None"));
    keepWholeItems(ui.deviceDeviceType);
    return true;
}

// ---- results and log files

void QuilvarTester::setResult(QMap<QString, QString> request, QMap<QString, QString> result,
                              QString pellog, QString ljdlog) {
    // Everything written or shown below uses this copy, so secrets and bulky data reach neither
    // the log files nor the page.
    Request shown;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        bool hidden = ieq(it.key(), "b_b64data") || ieq(it.key(), "b_text") ||
                      it.key() == QLatin1String("password") ||
                      it.key() == QLatin1String("b_sharedsecret");
        shown.insert(it.key(), hidden ? QStringLiteral("<REMOVED>") : it.value());
    }
    receiptText_.clear();
    // Must come before the logs are written: writePelloxLog and writeLjdLog show the buttons again
    // when there is a file to open.
    hideLogButtons();
    QString requestText = Formatter::formatKVS(shown);
    writeLog(requestText, QStringLiteral("_req"));
    QString responseText = Formatter::formatKVS(result);
    writeLog(responseText, QStringLiteral("_rsp"));
    QStringList lines = {QStringLiteral("--- REQUEST ---"), requestText, QString(),
                         QStringLiteral("--- RESPONSE ---"), responseText};
    QString bAction = shown.value(QStringLiteral("b_action"));
    if (ieq(bAction, "txnrequest") || ieq(bAction, "txnfinish")) {
        Request input = shown;
        // A plan's finish names the action of its own start, which other
        // tests queued after it do not change.
        const QString &startAction =
            testPlanMode_ && !runQueue_.isEmpty() ? runQueue_.first().startAction : lastAction_;
        // A txnfinish carries no action of its own, and the receipt needs to know what was done,
        // such as a sale. It is added to the receipt's input only, not to the logged request.
        if (ieq(bAction, "txnfinish") && !startAction.isEmpty())
            input.insert(QStringLiteral("action"), startAction);
        QString receipt = Formatter::formatReceipt(input, result);
        writeLog(receipt, QStringLiteral("_rct"));
        lines << QString() << QStringLiteral("--- Example Receipt ---") << receipt;
        // The line ends are added first and then converted together, so "TOTAL" ends in four CR LF
        // pairs. The version logged and shown keeps plain LF.
        receiptText_ = receipt + QString(kReceiptTrailingLines, QLatin1Char('\n'));
        receiptText_.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    }
    writePelloxLog(pellog);
    writeLjdLog(ljdlog);
    QString page = Formatter::formatPreHtml(lines.join(QLatin1Char('\n')));
    // A plan's result gets its own page, where the user judges it, starting from "unknown". The
    // return skips the log counter, since plan files are named after the test.
    if (testPlanMode_ && !runQueue_.isEmpty()) {
        const testplan_test_t &test = runQueue_.first();
        ui.testPlanResultBox->setTitle(QStringLiteral("%1 - %2").arg(planTitle_, test.name));
        ui.testPlanResultEdit->setHtml(page);
        ui.testPlanDispositionUnknown->setChecked(true);
        ui.testPlanExpectedOutcome->setPlainText(test.outcome);
        ui.testPlanComments->setPlainText(test.comments);
        fillTestPlanNextInfo();
        ui.screens->setCurrentIndex(kTestPlanResultPage);
        return;
    }
    // Only an approved transaction can be completed, reversed or voided, so a declined one leaves
    // the earlier ttid in place.
    if (ieq(result.value(QStringLiteral("code")), "auth"))
        lastTtid_ = result.value(QStringLiteral("ttid"));
    ui.resultEdit->setHtml(page);
    setResultPage(true);
    // Moved on after all files are written, so they share one number, and the last result is found
    // under logCounter_ - 1.
    logCounter_++;
}

// showTextPage hides the log buttons, so it has to run before writePelloxLog, which may show one.
// The counter moves on only when there was a log text to store under the present number.
void QuilvarTester::setResultError(QString result, QString pellog) {
    showTextPage(result);
    writePelloxLog(pellog);
    setResultPage(!pellog.isEmpty());
    if (!testPlanMode_ && !pellog.isEmpty())
        logCounter_++;
}

// Stem "7" and suffix "_req" give 7_req.txt in the log directory.
QString QuilvarTester::logPath(const QString &stem, const QString &suffix) const {
    return QStringLiteral("%1/%2%3.txt").arg(logDir_, stem, suffix);
}

QString QuilvarTester::testResultPath(const QString &testName) const {
    return resultPath(testFileStem(testName));
}

QString QuilvarTester::resultPath(const QString &stem) const {
    return QStringLiteral("%1/%2.json").arg(logDir_, stem);
}

// A test's files may still carry the older form of its name. That stem is used only while files
// exist under it and none under the present one, so a test's results are not split between two
// names.
QString QuilvarTester::testFileStem(const QString &testName) const {
    QString stem = testPlanFileStem(testName);
    QString old = testPlanOldFileStem(testName);
    return !old.isEmpty() && !hasTestFiles(stem) && hasTestFiles(old) ? old : stem;
}

// The result file or a single log is enough to count as having files.
bool QuilvarTester::hasTestFiles(const QString &stem) const {
    if (QFile::exists(resultPath(stem)))
        return true;
    for (const QString &suffix : logfile_postfixes)
        if (QFile::exists(logPath(stem, suffix)))
            return true;
    return false;
}

// Writes one log, replacing a file of that name. False without a log directory, in plan mode with
// no test running, or when the file cannot be opened.
bool QuilvarTester::writeLog(const QString &text, const QString &suffix) {
    if (logDir_.isEmpty())
        return false;
    QString stem;
    if (testPlanMode_) {
        if (runQueue_.isEmpty())
            return false;
        // Depends on the running test being first in the queue; advance the queue only after its
        // logs are written.
        stem = testFileStem(runQueue_.first().name);
    } else {
        stem = QString::number(logCounter_);
    }
    QFile f(logPath(stem, suffix));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // Declared after the file, so it is destroyed first and flushes its buffer while the file is
    // still open.
    QTextStream out(&f);
    out.setEncoding(QStringConverter::System);
    out << text << '\n';
    return true;
}

// The buttons appear only once there is a file behind them. Both are shown, as either result page
// may be the one displayed.
void QuilvarTester::writePelloxLog(const QString &pellog) {
    if (pellog.isEmpty() || !writeLog(pellog, QStringLiteral("_pel")))
        return;
    ui.testPlanOpenPelLog->show();
    ui.paramsOpenPelLog->show();
}

void QuilvarTester::writeLjdLog(const QString &ljdlog) {
    if (ljdlog.isEmpty() || !writeLog(ljdlog, QStringLiteral("_ljd")))
        return;
    ui.testPlanOpenLJDLog->show();
    ui.paramsOpenLJDLog->show();
}

// Sets the counter to one past the highest number in use, so a new run does not overwrite earlier
// logs. With 3_req.txt and 12_rsp.txt there it becomes 13; with no numbered file it is 1.
void QuilvarTester::updateLogDirCnt() {
    logCounter_ = 1;
    if (logDir_.isEmpty())
        return;
    // Files renamed by the user, such as refund_req.txt, do not match and do not affect the
    // numbering.
    static const QRegularExpression numbered(
        QStringLiteral("^([0-9]+)(_req|_rsp|_rct|_pel|_ljd)\\.txt$"));
    int largest = 0;
    const QFileInfoList entries =
        QDir(logDir_).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        QRegularExpressionMatch m = numbered.match(e.fileName());
        if (!m.hasMatch())
            continue;
        bool ok = false;
        int n = m.captured(1).toInt(&ok, 10);
        // A number too large for an int counts as 0 and so is ignored.
        largest = std::max(largest, ok ? n : 0);
    }
    logCounter_ = largest + 1;
}

void QuilvarTester::renameLogFiles() {
    QString prefix = ui.logFilename->text();
    if (prefix.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("Prefix cannot be empty"));
        return;
    }
    // The counter has already moved on, so the files of the result on screen have the number
    // before it. With the counter at 8 and prefix "refund", 7_req.txt becomes refund_req.txt.
    QString stem = QString::number(logCounter_ - 1);
    for (const QString &suffix : logfile_postfixes) {
        QString from = logPath(stem, suffix);
        if (QFile::exists(from))
            QFile::rename(from, logPath(prefix, suffix));  // never replaces a file
    }
    // From now on openLog looks for this result under its new name.
    logPrefix_ = prefix;
    QMessageBox::information(this, QStringLiteral("Complete"), QStringLiteral("Log files renamed"));
}

// An empty testName means the result on screen; a given one means that test's stored log. A file
// that does not exist is passed over without a message.
void QuilvarTester::openLog(const QString &testName, const QString &suffix) {
    if (logDir_.isEmpty())
        return;
    QString stem = testFileStem(testName);
    // In order: the running test of a plan, then the name given by a rename, then the number of
    // the last result.
    if (testName.isEmpty()) {
        if (testPlanMode_) {
            if (runQueue_.isEmpty())
                return;
            stem = testFileStem(runQueue_.first().name);
        } else if (!logPrefix_.isEmpty()) {
            stem = logPrefix_;
        } else {
            stem = QString::number(logCounter_ - 1);
        }
    }
    QString path = logPath(stem, suffix);
    if (QFile::exists(path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void QuilvarTester::openPelLog(QString name) {
    openLog(name, QStringLiteral("_pel"));
}

void QuilvarTester::openLJDLog(QString name) {
    openLog(name, QStringLiteral("_ljd"));
}

// A new directory holds other files: in plan mode the plan is loaded again, otherwise the
// numbering starts anew from what is there.
void QuilvarTester::setLogDir() {
    logDir_ = ui.logDir->text();
    settings_.setLastLogDir(logDir_);
    if (testPlanMode_)
        loadTestPlan();
    else
        updateLogDirCnt();
}

void QuilvarTester::selectLogDir() {
    QString start = ui.logDir->text();
    if (start.isEmpty())
        start = settings_.getLastLogDir();
    QString dir = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Log Directory"), start,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (dir.isEmpty())
        return;
    // Setting the text does not emit editingFinished, hence the direct call after it.
    ui.logDir->setText(dir);
    setLogDir();
}

void QuilvarTester::printReceiptOn(QPrinter *printer) {
    QTextDocument doc;
    // The same preformatted HTML as on the result page, so the receipt's column alignment survives
    // printing.
    doc.setHtml(Formatter::formatPreHtml(receiptText_));
    doc.print(printer);
}

void QuilvarTester::printReceipt() {
    bool ok = false;
    QString where =
        QInputDialog::getItem(this, QStringLiteral("Print to..."), QStringLiteral("Location:"),
                              {QStringLiteral("Printer"), QStringLiteral("Device")}, 0, false, &ok);
    if (!ok)
        return;
    if (ieq(where, "printer")) {
        QPrinter printer(QPrinter::ScreenResolution);
        QPrintDialog dialog(&printer, this);
        dialog.setWindowTitle(QStringLiteral("Print Receipt"));
        if (dialog.exec() == QDialog::Accepted)
            printReceiptOn(&printer);
        return;
    }
    // Sent through doSendKVS and not doSend, which would empty the receipt text before it is used.
    doSendKVS({{QStringLiteral("b_action"), QStringLiteral("deviceprint")},
               {QStringLiteral("b_text"), receiptText_}});
}

// Asks for the log access and checks it only after taking it over. Bad input therefore ends in
// badJadmin, which clears it all, while cancelling changes nothing.
void QuilvarTester::setPelloxLogging() {
    QString location = jadminHost_.isEmpty()
                           ? QString()
                           : QStringLiteral("%1:%2").arg(jadminHost_).arg(uint(jadminPort_));
    PelloxLogDialog d(jadminUsername_, location, jadminLogLevel_, this);
    if (d.exec() != QDialog::Accepted)
        return;
    jadminUsername_ = d.getUsername();
    jadminLogLevel_ = d.getLogLevel();
    // The dialog never shows the stored password, so an empty field means keep it.
    if (!d.getPassword().isEmpty())
        jadminPassword_ = d.getPassword();
    if (jadminUsername_.isEmpty() || jadminPassword_.isEmpty() || jadminLogLevel_.isEmpty()) {
        badJadmin(QStringLiteral("Some logging parameters invalid"));
        return;
    }
    if (!splitLocation(d.getLocation(), jadminHost_, jadminPort_))
        badJadmin(QStringLiteral("Location invalid"));
}

// Also called when a transaction finds the access bad. Clearing it keeps later sends from trying
// the same credentials again.
void QuilvarTester::badJadmin(QString error) {
    QMessageBox::critical(
        this, QStringLiteral("Error"),
        QStringLiteral("Pellox logging error:\n%1\n\nClearing JADMIN credentials").arg(error));
    clearJadmin();
}

// The level goes back to the default instead of being emptied, because setPelloxLogging refuses an
// empty one.
void QuilvarTester::clearJadmin() {
    jadminUsername_.clear();
    jadminPassword_.clear();
    jadminHost_.clear();
    jadminPort_ = 0;
    jadminLogLevel_ = QString::fromLatin1(kDefaultLogLevel);
}

// ---- profiles

void QuilvarTester::populateProfiles() {
    // Empties both menus and builds them again. The fixed entries are only taken out, because they
    // are put back below; the entries made for each profile, and the separator, are deleted.
    for (QAction *a : ui.menuProfiles->actions()) {
        ui.menuProfiles->removeAction(a);
        if (a != ui.actionSave_Profile && a != ui.actionRemember_Last &&
            a != ui.menuDelete_Profile->menuAction())
            a->deleteLater();
    }
    for (QAction *a : ui.menuDelete_Profile->actions()) {
        ui.menuDelete_Profile->removeAction(a);
        a->deleteLater();
    }
    ui.menuProfiles->addAction(ui.actionSave_Profile);
    const QStringList names = Profile::getProfileNames();
    // Without profiles the menu offers saving alone, as there is nothing to remember, load or
    // delete.
    if (names.isEmpty())
        return;
    ui.actionRemember_Last->setChecked(settings_.getRememberProfile());
    ui.menuProfiles->addAction(ui.actionRemember_Last);
    ui.menuProfiles->addAction(ui.menuDelete_Profile->menuAction());
    ui.menuProfiles->addSeparator();
    for (const QString &name : names) {
        // The lambdas hold their own copy of the name, which has to outlive this method's list.
        connect(ui.menuProfiles->addAction(name), &QAction::triggered, this,
                [this, name] { loadProfile(name); });
        connect(ui.menuDelete_Profile->addAction(name), &QAction::triggered, this,
                [this, name] { deleteProfile(name); });
    }
}

// The profile used last is offered as the name, so accepting it overwrites that profile with the
// present form.
void QuilvarTester::saveProfile() {
    bool ok = false;
    QString name =
        QInputDialog::getText(this, QStringLiteral("Save Profile"), QStringLiteral("Profile Name:"),
                              QLineEdit::Normal, currentProfile_, &ok);
    if (!ok || name.isEmpty())
        return;
    currentProfile_ = name;
    settings_.setLastProfile(name);
    // The constructor loads a file that already has this name, but every field is set below, so
    // nothing of the old contents stays.
    Profile p(name);
    p.setPelloxUsername(ui.pelloxUsername->text());
    p.setPelloxPassword(ui.pelloxPassword->text());
    p.setQuilvarLocation(ui.quilvarLocation->text());
    p.setQuilvarSharedSecret(ui.quilvarSharedSecret->text());
    p.setQuilvarFlags(ui.quilvarFlags->text());
    p.setQuilvarCardClass(ui.quilvarCardclass->text());
    p.setLoggingLogDir(ui.logDir->text());
    // Stored as the text shown, since loadProfile looks the entry up by exactly that text.
    p.setDeviceConnectivity(ui.deviceDeviceConnectivity->currentText());
    p.setDevicePath(ui.deviceDevicePath->currentText());
    p.setDeviceType(ui.deviceDeviceType->currentText());
    p.setDevieIdleMessage(ui.deviceIdleMessage->text());
    // Only a complete host and port are stored, so that splitLocation can read the text back.
    p.setJAdminLocation(!jadminHost_.isEmpty() && jadminPort_ != 0
                            ? QStringLiteral("%1:%2").arg(jadminHost_).arg(uint(jadminPort_))
                            : QString());
    p.setJAdminLogLevel(jadminLogLevel_);
    p.setTestPlanFilename(planPath_);
    p.saveProfile();
    populateProfiles();
}

// Takes a profile into the form. An unknown name only shows a message for 30 seconds and changes
// nothing.
void QuilvarTester::loadProfile(QString profileName) {
    if (!Profile::getProfileNames().contains(profileName, Qt::CaseSensitive)) {
        statusBar()->showMessage(QStringLiteral("Could not load profile: %1").arg(profileName),
                                 30000);
        return;
    }
    Profile p(profileName);
    // Before setLogDir below, which loads the plan again while one is open.
    closeTestPlan();
    currentProfile_ = profileName;
    settings_.setLastProfile(profileName);
    ui.pelloxUsername->setText(p.getPelloxUsername());
    ui.pelloxPassword->setText(p.getPelloxPassword());
    ui.quilvarLocation->setText(p.getQuilvarLocation());
    ui.quilvarSharedSecret->setText(p.getQuilvarSharedSecret());
    ui.quilvarFlags->setText(p.getQuilvarFlags());
    ui.quilvarCardclass->setText(p.getQuilvarCardClass());
    ui.logDir->setText(p.getLoggingLogDir());
    setLogDir();
    // A text that is not listed gives -1 and leaves nothing selected. Once the window is built, a
    // change here starts a fetch at once.
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText(
        p.getDeviceConnectivity(), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // After the connectivity, because its fetch refills the path and type boxes and would drop
    // values set sooner.
    ui.deviceDevicePath->lineEdit()->setText(p.getDevicePath());
    commitDevicePathData();
    ui.deviceDeviceType->lineEdit()->setText(p.getDeviceType());
    commitDeviceTypeData();
    ui.deviceIdleMessage->setText(p.getDevieIdleMessage());
    // A stored location that does not split removes the host, so the question below is not asked
    // for it. An empty one leaves the present host as it is.
    if (!p.getJAdminLocation().isEmpty() &&
        !splitLocation(p.getJAdminLocation(), jadminHost_, jadminPort_)) {
        jadminHost_.clear();
        jadminPort_ = 0;
    }
    jadminLogLevel_ = p.getJAdminLogLevel();
    // A profile holds no administrative username or password, so the user is asked for them here.
    // The level is set just before so that the dialog shows it ticked.
    if (!jadminHost_.isEmpty())
        setPelloxLogging();
    // Near the end, since a plan finds its earlier results in the log directory set above.
    if (!p.getTestPlanFilename().isEmpty())
        openTestPlan(p.getTestPlanFilename());
    statusBar()->showMessage(QStringLiteral("loaded profile: %1").arg(profileName), 30000);
}

void QuilvarTester::deleteProfile(QString name) {
    // Forgotten as the last profile too, so the next start does not try to load it.
    if (name == settings_.getLastProfile())
        settings_.setLastProfile(QString());
    QFile::remove(QStringLiteral("%1/%2.json").arg(Profile::getProfilesDir(), name));
    // Queued because this runs inside the signal of a menu entry that populateProfiles takes out;
    // the menus are rebuilt once that signal has returned.
    QMetaObject::invokeMethod(this, &QuilvarTester::populateProfiles, Qt::QueuedConnection);
}

void QuilvarTester::rememberProfile(bool checked) {
    settings_.setRememberProfile(checked);
}
