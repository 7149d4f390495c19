// The main window's test plans: opening a plan file into the table, the
// result file of each test, selection, the context menu, deleting a test's
// data, the report, and running the checked tests one after another.
#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cstdlib>

#include "formatter.h"
#include "jsonfile.h"
#include "quilvartester.h"
#include "testcommentsdialog.h"
#include "testreportdialog.h"

namespace {

// Largest plan file read: 4 MiB.
constexpr qint64 kMaxPlanBytes = 4194304;

// Columns of the plan table.
enum PlanColumn {
    kCheckColumn = 0,
    kNameColumn = 1,
    kBActionColumn = 2,
    kActionColumn = 3,
    kAmountColumn = 4,
    kOutcomeColumn = 5,
    kCommentsColumn = 6
};

// Lengths of the next-test summary: a field's first part, then the rest
// wrapped under it.
constexpr int kSummaryHead = 30;
constexpr int kSummaryIndent = 10;
constexpr int kSummaryWidth = 40;

bool ieq(const QString &a, const char *b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Longest stem, in bytes of the file name: room for the longest suffix
// ("_req.txt") within the 255 bytes a file name may have.
constexpr qsizetype kMaxStemBytes = 200;

// A cut stem ends in '~' and 16 hex digits of the name's digest.
constexpr qsizetype kCutMarkChars = 17;

bool plainStemChar(QChar c) {
    return c != QLatin1Char('/') && c != QLatin1Char('\\') && c != QLatin1Char('%') &&
           c.unicode() >= 0x20 && c.unicode() != 0x7F;
}

QString escapedChar(QChar c) {
    return QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
}

// Whether a stem has the shape of a cut one: as long, and ending in the
// mark. Only a plain name of that shape has its '~' escaped, which no name
// in use has, so names without '%' keep the stems they always had.
bool looksCut(const QString &stem) {
    static const QRegularExpression mark(QStringLiteral("~[0-9a-f]{16}$"));
    return QFile::encodeName(stem).size() > kMaxStemBytes - kCutMarkChars && stem.contains(mark);
}

// Whether the stem is today's stem of some name: the name its escapes
// give is written back the same way. A stem of a cut name cannot be read
// back; it counts as taken.
bool isStemOfAName(const QString &stem) {
    if (looksCut(stem))
        return true;
    QString name;
    for (qsizetype i = 0; i < stem.size(); i++) {
        if (stem[i] != QLatin1Char('%')) {
            name += stem[i];
            continue;
        }
        bool ok = false;
        uint code = stem.mid(i + 1, 2).toUInt(&ok, 16);
        if (!ok)
            return false;
        name += QChar(code);
        i += 2;
    }
    return testPlanFileStem(name) == stem;
}

// The columns a plan is read by; any other is ignored.
const char *const kRequiredColumns[] = {"name", "action", "amount"};
const char *const kOptionalColumns[] = {"b_action", "notes", "outcome"};

// A plan's bytes as text: UTF-8, with or without the byte-order mark a
// spreadsheet puts in front; bytes that are no UTF-8 are an older plan
// written in Latin-1.
QString planText(const QByteArray &data) {
    static const QByteArray bom("\xEF\xBB\xBF");
    if (data.startsWith(bom))
        return QString::fromUtf8(data.mid(bom.size()));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(data);
    return utf8.hasError() ? QString::fromLatin1(data) : text;
}

// Why a plan's header does not do: the required columns it lacks, with the
// columns it has that are not read, which are most often a misspelling.
QString missingColumns(const tester::PlanCsv &csv) {
    QStringList missing, unknown;
    for (const char *c : kRequiredColumns)
        if (!csv.hasColumn(QString::fromLatin1(c)))
            missing << QStringLiteral("\"%1\"").arg(QLatin1String(c));
    if (missing.isEmpty())
        return QString();
    for (const QString &h : csv.header) {
        bool known = false;
        for (const char *c : kRequiredColumns)
            known = known || h.trimmed().compare(QLatin1String(c), Qt::CaseInsensitive) == 0;
        for (const char *c : kOptionalColumns)
            known = known || h.trimmed().compare(QLatin1String(c), Qt::CaseInsensitive) == 0;
        if (!known)
            unknown << QStringLiteral("\"%1\"").arg(h);
    }
    QString text = QStringLiteral("Plan data is invalid: missing column %1")
                       .arg(missing.join(QLatin1String(", ")));
    if (!unknown.isEmpty())
        text += QStringLiteral("; unknown column %1").arg(unknown.join(QLatin1String(", ")));
    return text;
}

// The plan's tests in file order; comment rows, blank rows and rows
// without a name are no tests. Each one's row is its row in the file as a
// spreadsheet numbers it (the header is row 1), for messages, until the
// table gives it a row of its own.
QList<testplan_test_t> planTests(const tester::PlanCsv &csv) {
    QList<testplan_test_t> tests;
    for (int r = 0; r < csv.rows.size(); r++) {
        const QStringList &cells = csv.rows[r];
        QString first = cells.isEmpty() ? QString() : cells[0].trimmed();
        if (first.isEmpty() || first.startsWith(QLatin1Char('#')))
            continue;
        testplan_test_t t;
        t.name = csv.cell(r, QStringLiteral("name")).trimmed();
        if (t.name.isEmpty())
            continue;
        t.b_action = csv.cell(r, QStringLiteral("b_action")).trimmed();
        if (t.b_action.isEmpty())
            t.b_action = QStringLiteral("txnrequest");
        t.action = csv.cell(r, QStringLiteral("action")).trimmed();
        t.amount = csv.cell(r, QStringLiteral("amount")).trimmed();
        t.notes = csv.cell(r, QStringLiteral("notes")).trimmed();
        t.outcome = csv.cell(r, QStringLiteral("outcome")).trimmed();
        t.row = r + 2;
        tests << t;
    }
    return tests;
}

// Why a plan cannot be run: two of its tests share a name, the key of a
// test's files, so one's judgement and logs would overwrite the other's
// and deleting one's data would delete both. Numbering the second apart
// would tie its files to its place in the plan, which moves when rows are
// added; the person who wrote the plan chooses the names instead.
QString sharedName(const QList<testplan_test_t> &tests) {
    QHash<QString, int> rowOfStem;
    for (const testplan_test_t &t : tests) {
        QString stem = testPlanFileStem(t.name);
        if (rowOfStem.contains(stem))
            return QStringLiteral("Test plan has two tests named \"%1\": rows %2 and %3")
                .arg(t.name)
                .arg(rowOfStem.value(stem))
                .arg(t.row);
        rowOfStem.insert(stem, t.row);
    }
    return QString();
}

void error(QWidget *parent, const char *title, const char *text) {
    QMessageBox::critical(parent, QString::fromLatin1(title), QString::fromLatin1(text));
}

}  // namespace

QString testPlanFileStem(const QString &name) {
    QString stem;
    for (QChar c : name) stem += plainStemChar(c) ? QString(c) : escapedChar(c);
    if (stem == QLatin1String(".") || stem == QLatin1String(".."))
        stem.replace(QLatin1Char('.'), QLatin1String("%2E"));
    if (looksCut(stem))
        stem.replace(stem.size() - kCutMarkChars, 1, QLatin1String("%7E"));
    if (QFile::encodeName(stem).size() > kMaxStemBytes) {
        QString digest = QString::fromLatin1(
            QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
        QString head = stem;
        while (QFile::encodeName(head).size() > kMaxStemBytes - kCutMarkChars) head.chop(1);
        stem = head + QLatin1Char('~') + digest;
    }
    return stem;
}

QString testPlanOldFileStem(const QString &name) {
    // Then a name was escaped only when it held one of the other escaped
    // characters or was too long; else it stood as it was, '%' and all.
    if (!name.contains(QLatin1Char('%')) || name == QLatin1String(".") ||
        name == QLatin1String("..") || QFile::encodeName(name).size() > kMaxStemBytes)
        return QString();
    for (QChar c : name)
        if (c != QLatin1Char('%') && !plainStemChar(c))
            return QString();
    return isStemOfAName(name) ? QString() : name;
}

QString testPlanStatusToString(testplan_test_status_t status) {
    switch (status) {
        case TESTPLAN_NOT_RUN:
            return QStringLiteral("Not Run");
        case TESTPLAN_PASS:
            return QStringLiteral("Pass");
        case TESTPLAN_FAIL:
            return QStringLiteral("Fail");
        case TESTPLAN_UNKNOWN:
            break;
    }
    return QStringLiteral("Unknown");
}

testplan_test_status_t testPlanStatusFromString(const QString &text) {
    if (text.isEmpty() || ieq(text, "not run"))
        return TESTPLAN_NOT_RUN;
    if (ieq(text, "pass"))
        return TESTPLAN_PASS;
    if (ieq(text, "fail"))
        return TESTPLAN_FAIL;
    return TESTPLAN_UNKNOWN;
}

void QuilvarTester::openTestPlan(QString fname) {
    closeTestPlan();
    if (fname.isEmpty())
        fname = QFileDialog::getOpenFileName(this, QStringLiteral("Load Test Plan"),
                                             settings_.getLastTestPlanDir());
    if (fname.isEmpty())
        return;
    QFileInfo info(fname);
    settings_.setLastTestPlanDir(info.absolutePath());
    if (!info.exists()) {
        error(this, "Test Plan Load Error", "File does not exist");
        return;
    }
    QFile f(fname);
    if (!f.open(QIODevice::ReadOnly)) {
        error(this, "Test Plan Load Error", "Could not open file");
        return;
    }
    QByteArray data = f.read(kMaxPlanBytes + 1);
    if (data.size() > kMaxPlanBytes) {
        error(this, "Test Plan Load Error", "Exceeds maximum permitted plan file size");
        return;
    }
    std::optional<tester::PlanCsv> csv = tester::parsePlanCsv(planText(data));
    if (!csv) {
        error(this, "Error", "Plan data cannot be parsed");
        return;
    }
    if (QString why = missingColumns(*csv); !why.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"), why);
        return;
    }
    if (csv->rows.isEmpty()) {
        error(this, "Error", "Plan does not have any tests");
        return;
    }
    if (QString why = sharedName(planTests(*csv)); !why.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"), why);
        return;
    }
    if (ui.logDir->text().isEmpty())
        selectLogDir();
    if (ui.logDir->text().isEmpty()) {
        error(this, "Error", "Must have log directory");
        return;
    }
    planCsv_ = std::move(csv);
    loadTestPlan();
    if (!planCsv_)
        return;  // no valid test: closed again
    planPath_ = fname;
    planTitle_ = info.baseName();
    if (planTitle_.isEmpty())
        planTitle_ = info.suffix();
    if (planTitle_.isEmpty())
        planTitle_ = fname;
    ui.testPlanFilename->setText(planTitle_);
    ui.quilvarFlags->setText(QStringLiteral("DEVICEONLY"));
    ui.quilvarCardclass->clear();
    setPlanFieldsEnabled(false);
    selectAction("txnrequest");
    setTPAction();
    testPlanMode_ = true;
}

void QuilvarTester::closeTestPlan() {
    setKVSAction();
    planCsv_.reset();
    planTitle_.clear();
    planPath_.clear();
    testPlanClear();
    runQueue_.clear();
    testPlanMode_ = false;
    setPlanFieldsEnabled(true);
    setInputPage();
}

void QuilvarTester::setPlanFieldsEnabled(bool enabled) {
    // A plan's tests bring their own action; flags and card class are the
    // plan's too.
    for (QWidget *w : {static_cast<QWidget *>(ui.quilvarFlagsLabel),
                       static_cast<QWidget *>(ui.quilvarCardclassLabel),
                       static_cast<QWidget *>(ui.quilvarActionLabel),
                       static_cast<QWidget *>(ui.quilvarCardclass),
                       static_cast<QWidget *>(ui.quilvarCardclassSelect),
                       static_cast<QWidget *>(ui.quilvarAction)})
        w->setEnabled(enabled);
}

void QuilvarTester::testPlanClear() {
    for (int row = ui.testPlanTable->rowCount() - 1; row >= 0; row--)
        ui.testPlanTable->removeRow(row);
    testsByRow_.clear();
}

QTableWidgetItem *QuilvarTester::testPlanCellWithToolTip(const QString &text) {
    QString oneLine = text;
    oneLine.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    auto *item = new QTableWidgetItem(oneLine);
    if (!text.isEmpty()) {
        QString tip = text;
        tip.remove(QLatin1Char('\r'));
        // Escaped: plan texts are typed by people and read as typed.
        tip = tip.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("</p><p>"));
        tip = QStringLiteral("<p>%1</p>").arg(tip);
        static const QRegularExpression blank(QStringLiteral("<p>\\s*</p>"));
        tip.remove(blank);
        if (tip != QLatin1String("<p></p>") && !tip.isEmpty())
            item->setToolTip(tip);
    }
    return item;
}

void QuilvarTester::loadTestPlan() {
    if (!planCsv_)
        return;
    QSet<int> keep;
    for (const testplan_test_t &t : runQueue_) keep.insert(t.row);
    QSignalBlocker block(ui.testPlanTable);
    testPlanClear();
    QList<testplan_test_t> tests = planTests(*planCsv_);
    if (tests.isEmpty()) {
        block.unblock();
        error(this, "Error", "Test plan does not have any valid tests");
        closeTestPlan();
        return;
    }
    selectedCount_ = 0;
    ui.testPlanTable->setRowCount(int(tests.size()));
    for (int i = 0; i < int(tests.size()); i++) {
        testplan_test_t &t = tests[i];
        QJsonObject result = tester::readJsonFile(testResultPath(t.name));
        t.comments = result.value(QStringLiteral("comments")).toString().trimmed();
        t.lastRun = result.value(QStringLiteral("timestamp")).toInteger(0);
        t.status = testPlanStatusFromString(result.value(QStringLiteral("status")).toString());
        t.row = i;
        testsByRow_.insert(i, t);
        auto *check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        bool checked = keep.contains(i);
        check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        selectedCount_ += checked ? 1 : 0;
        if (t.status == TESTPLAN_PASS)
            check->setBackground(QBrush(Qt::green));
        else if (t.status == TESTPLAN_FAIL)
            check->setBackground(QBrush(Qt::red));
        else if (t.status == TESTPLAN_UNKNOWN)
            check->setBackground(QBrush(Qt::blue));
        if (t.lastRun >= 1)
            check->setToolTip(QDateTime::fromSecsSinceEpoch(t.lastRun).toString(
                QStringLiteral("M/d/yy h:mm ap")));
        ui.testPlanTable->setItem(i, kCheckColumn, check);
        ui.testPlanTable->setItem(i, kNameColumn, testPlanCellWithToolTip(t.name));
        ui.testPlanTable->setItem(i, kBActionColumn, new QTableWidgetItem(t.b_action));
        ui.testPlanTable->setItem(i, kActionColumn, new QTableWidgetItem(t.action));
        ui.testPlanTable->setItem(i, kAmountColumn, new QTableWidgetItem(t.amount));
        ui.testPlanTable->setItem(i, kOutcomeColumn, testPlanCellWithToolTip(t.outcome));
        ui.testPlanTable->setItem(i, kCommentsColumn, testPlanCellWithToolTip(t.comments));
    }
    // Each column as wide as what it holds, the comments taking the rest.
    for (int col = kNameColumn; col < kCommentsColumn; col++)
        ui.testPlanTable->resizeColumnToContents(col);
    updateSelectedLabel();
    runQueue_.clear();
}

void QuilvarTester::updateSelectedLabel() {
    selectedCount_ = std::clamp(selectedCount_, 0, ui.testPlanTable->rowCount());
    statusLabel_->setText(
        QStringLiteral("Selected: %1/%2").arg(selectedCount_).arg(ui.testPlanTable->rowCount()));
}

void QuilvarTester::testPlanSetSelectedCount(QTableWidgetItem *item) {
    if (item) {
        if (item->column() != kCheckColumn)
            return;
        selectedCount_ += item->checkState() == Qt::Checked ? 1 : -1;
    }
    updateSelectedLabel();
}

void QuilvarTester::testPlanSelectAll() {
    for (int row = 0; row < ui.testPlanTable->rowCount(); row++)
        if (QTableWidgetItem *i = ui.testPlanTable->item(row, kCheckColumn))
            if (i->checkState() != Qt::Checked)
                i->setCheckState(Qt::Checked);
}

void QuilvarTester::testPlanDeselectAll() {
    for (int row = 0; row < ui.testPlanTable->rowCount(); row++)
        if (QTableWidgetItem *i = ui.testPlanTable->item(row, kCheckColumn))
            if (i->checkState() != Qt::Unchecked)
                i->setCheckState(Qt::Unchecked);
}

void QuilvarTester::selectByStatus(testplan_test_status_t status) {
    for (int row = 0; row < ui.testPlanTable->rowCount(); row++) {
        QTableWidgetItem *i = ui.testPlanTable->item(row, kCheckColumn);
        if (i && testsByRow_.contains(row) && testsByRow_[row].status == status &&
            i->checkState() != Qt::Checked)
            i->setCheckState(Qt::Checked);
    }
}

void QuilvarTester::testPlanSelectPassed() {
    selectByStatus(TESTPLAN_PASS);
}

void QuilvarTester::testPlanSelectFailed() {
    selectByStatus(TESTPLAN_FAIL);
}

void QuilvarTester::testPlanSelectUnknown() {
    selectByStatus(TESTPLAN_UNKNOWN);
}

void QuilvarTester::testPlanSelectNotRun() {
    selectByStatus(TESTPLAN_NOT_RUN);
}

QList<testplan_test_t> QuilvarTester::checkedTests() {
    QList<testplan_test_t> out;
    for (int row = 0; row < ui.testPlanTable->rowCount(); row++) {
        QTableWidgetItem *i = ui.testPlanTable->item(row, kCheckColumn);
        if (i && i->checkState() == Qt::Checked && testsByRow_.contains(row))
            out << testsByRow_[row];
    }
    return out;
}

void QuilvarTester::writeTestPlanResult(const QString &name, testplan_test_status_t status,
                                        bool setStatus, const QString &comments, bool setComments,
                                        qint64 timestamp, bool setTimestamp) {
    if (name.isEmpty())
        return;
    QString path = testResultPath(name);
    QJsonObject old = tester::readJsonFile(path);
    testplan_test_status_t s = TESTPLAN_UNKNOWN;
    QString c;
    qint64 t = 0;
    if (!old.isEmpty()) {
        s = testPlanStatusFromString(old.value(QStringLiteral("status")).toString());
        c = old.value(QStringLiteral("comments")).toString();
        t = old.value(QStringLiteral("timestamp")).toInteger(0);
    }
    if (setStatus)
        s = status;
    if (setComments)
        c = comments;
    if (setTimestamp)
        t = timestamp;
    tester::writeJsonFile(path, {{QStringLiteral("status"), testPlanStatusToString(s)},
                                 {QStringLiteral("comments"), c},
                                 {QStringLiteral("timestamp"), t}});
}

void QuilvarTester::testPlanContextMenu(QPoint pos) {
    QTableWidgetItem *at = ui.testPlanTable->itemAt(pos);
    if (!at)
        return;
    int row = at->row();
    QTableWidgetItem *commentsItem = ui.testPlanTable->item(row, kCommentsColumn);
    // The test's own name: the cell shows it on one line.
    QString name = testsByRow_.value(row).name;
    QString comments = commentsItem ? commentsItem->text() : QString();
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Copy Comments to Clipboard"));
    QAction *edit = menu.addAction(QStringLiteral("Edit Comments"));
    menu.addSeparator();
    QAction *pel = menu.addAction(QStringLiteral("Open Pel Log"));
    QAction *ljd = menu.addAction(QStringLiteral("Open LJD Log"));
    pel->setEnabled(QFile::exists(logPath(testFileStem(name), QStringLiteral("_pel"))));
    ljd->setEnabled(QFile::exists(logPath(testFileStem(name), QStringLiteral("_ljd"))));
    menu.addSeparator();
    QMenu *status = menu.addMenu(QStringLiteral("Set Status"));
    QAction *unknown = status->addAction(QStringLiteral("Unknown"));
    QAction *pass = status->addAction(QStringLiteral("Pass"));
    QAction *fail = status->addAction(QStringLiteral("Fail"));
    QAction *notRun = status->addAction(QStringLiteral("Not Run"));
    QAction *chosen = menu.exec(ui.testPlanTable->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == copy) {
        QApplication::clipboard()->setText(comments);
    } else if (chosen == edit) {
        TestCommentsDialog d(comments, this);
        if (d.exec() == QDialog::Accepted) {
            writeTestPlanResult(name, TESTPLAN_UNKNOWN, false, d.getComments(), true, 0, false);
            loadTestPlan();
        }
    } else if (chosen == pel) {
        openPelLog(name);
    } else if (chosen == ljd) {
        openLJDLog(name);
    } else {
        const std::pair<QAction *, testplan_test_status_t> statuses[] = {
            {unknown, TESTPLAN_UNKNOWN},
            {pass, TESTPLAN_PASS},
            {fail, TESTPLAN_FAIL},
            {notRun, TESTPLAN_NOT_RUN}};
        for (auto [action, value] : statuses)
            if (chosen == action) {
                writeTestPlanResult(name, value, true, QString(), false, 0, false);
                loadTestPlan();
            }
    }
}

void QuilvarTester::testPlanDeleteData() {
    if (QMessageBox::question(this, QStringLiteral("CONFIRM DELETION"),
                              QStringLiteral("This will delete all log data for the selected "
                                             "tests!\n\nDo you with to proceed?"),
                              QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    const QList<testplan_test_t> tests = checkedTests();
    if (tests.isEmpty()) {
        error(this, "Error", "No tests selected");
        return;
    }
    for (const testplan_test_t &t : tests) {
        // Also what an older tester wrote under the name's stem of then.
        for (const QString &stem : {testPlanFileStem(t.name), testPlanOldFileStem(t.name)}) {
            if (stem.isEmpty())
                continue;
            for (const QString &suffix : logfile_postfixes) QFile::remove(logPath(stem, suffix));
            QFile::remove(resultPath(stem));
        }
    }
    loadTestPlan();
}

void QuilvarTester::testPlanGenerateReport() {
    const QList<testplan_test_t> tests = checkedTests();
    if (tests.isEmpty()) {
        error(this, "Error", "No tests selected");
        return;
    }
    TestReportDialog d(planTitle_, tests, logDir_, nullptr);
    d.setModal(true);
    d.exec();
}

// ---- runs

void QuilvarTester::doSendTestPlan() {
    runTotal_ = 0;
    QString err;
    Request base = sendParamCommon(err);
    if (base.isEmpty()) {
        setResultError(err, QString());
        return;
    }
    runQueue_.clear();
    // A finish finishes the quick-sale start whose id it carries: the last
    // one queued before it, or the window's own before the run. Tests of
    // other kinds between them change neither.
    for (testplan_test_t t : checkedTests()) {
        Request r = base;
        if (!t.action.isEmpty()) {
            r.insert(QStringLiteral("action"), t.action);
            for (const char *a : {"sale", "redemption", "cashout", "preauth", "incremental"})
                if (ieq(t.action, a)) {
                    r.insert(QStringLiteral("nsf"), QStringLiteral("yes"));
                    r.insert(QStringLiteral("laneid"), QStringLiteral("1"));
                    r.insert(QStringLiteral("ordernum"), randomId());
                    break;
                }
        }
        if (ieq(t.b_action, "txnstart")) {
            lastAction_ = t.action;
            lastIdentifier_ = randomId();
            r.insert(QStringLiteral("b_id"), lastIdentifier_);
        } else if (ieq(t.b_action, "txnfinish")) {
            r.insert(QStringLiteral("b_id"), lastIdentifier_);
            t.startAction = lastAction_;
        }
        if (!t.amount.isEmpty())
            r.insert(QStringLiteral("amount"), t.amount);
        r.insert(QStringLiteral("b_action"),
                 t.b_action.isEmpty() ? QStringLiteral("txnrequest") : t.b_action);
        // As a single request has: the status poll and the cancel address
        // the running test by it.
        if (r.value(QStringLiteral("b_id")).isEmpty())
            r.insert(QStringLiteral("b_id"), randomId());
        t.request = r;
        runQueue_ << t;
        runTotal_++;
    }
    if (runQueue_.isEmpty()) {
        setResultError(QStringLiteral("No tests selected"), QString());
        return;
    }
    runTestPlan();
}

void QuilvarTester::runTestPlan() {
    if (runQueue_.isEmpty()) {
        error(this, "Error", "No tests to run");
        setInputPage();
        return;
    }
    statusLabel_->setText(
        QStringLiteral("Test: %1/%2").arg(runTotal_ - int(runQueue_.size()) + 1).arg(runTotal_));
    QString err;
    populateGlobals(err);
    // The service's status and a Cancel show while the test waits, as for
    // a single request.
    transactionId_ = runQueue_.first().request.value(QStringLiteral("b_id"));
    setProgressPage(runQueue_.first().request, runQueue_.first());
    runTrans(runQueue_.first().request);
}

void QuilvarTester::writeLogTestPlan() {
    if (runQueue_.isEmpty())
        return;
    testplan_test_status_t status = TESTPLAN_UNKNOWN;
    if (ui.testPlanDispositionFail->isChecked())
        status = TESTPLAN_FAIL;
    else if (ui.testPlanDispositionPass->isChecked())
        status = TESTPLAN_PASS;
    testplan_test_t &test = runQueue_.first();
    test.status = status;
    test.comments = ui.testPlanComments->toPlainText();
    test.lastRun = QDateTime::currentSecsSinceEpoch();
    // The queued copy too: a retried test's page shows what was saved, and
    // its next judgement writes that back, not what the plan held.
    writeTestPlanResult(test.name, test.status, true, test.comments, true, test.lastRun, true);
}

void QuilvarTester::drawRetryIds() {
    // The same request under new ids: the service refuses the id of a
    // transaction it still holds (a quick-sale start waiting for its
    // finish), and a gateway may refuse an order number it has seen. A
    // finish keeps the id of the start it finishes; the finishes queued
    // behind a retried start follow it to its new id.
    testplan_test_t &test = runQueue_.first();
    Request &r = test.request;
    if (r.contains(QStringLiteral("ordernum")))
        r.insert(QStringLiteral("ordernum"), randomId());
    if (ieq(test.b_action, "txnfinish"))
        return;
    QString old = r.value(QStringLiteral("b_id")), id = randomId();
    r.insert(QStringLiteral("b_id"), id);
    if (!ieq(test.b_action, "txnstart"))
        return;
    for (qsizetype i = 1; i < runQueue_.size(); i++) {
        Request &later = runQueue_[i].request;
        if (ieq(runQueue_[i].b_action, "txnfinish") && later.value(QStringLiteral("b_id")) == old)
            later.insert(QStringLiteral("b_id"), id);
    }
    if (lastIdentifier_ == old)
        lastIdentifier_ = id;
}

void QuilvarTester::testPlanNext() {
    writeLogTestPlan();
    if (!runQueue_.isEmpty())
        runQueue_.removeFirst();
    if (!runQueue_.isEmpty()) {
        runTestPlan();
        return;
    }
    QMessageBox::information(this, QStringLiteral("Done"), QStringLiteral("All test plans run"));
    loadTestPlan();
    setInputPage();
}

void QuilvarTester::testPlanRetry() {
    writeLogTestPlan();
    if (!runQueue_.isEmpty())
        drawRetryIds();
    runTestPlan();
}

void QuilvarTester::testPlanStop() {
    writeLogTestPlan();
    if (!runQueue_.isEmpty())
        runQueue_.removeFirst();
    loadTestPlan();
    setInputPage();
}

void QuilvarTester::fillTestPlanNextInfo() {
    if (runQueue_.size() < 2) {
        ui.testPlanNextEdit->setHtml(QStringLiteral("<pre>None</pre>"));
        return;
    }
    const testplan_test_t &t = runQueue_[1];
    auto headed = [](const QString &text) {
        QString out = text.left(kSummaryHead);
        if (text.size() > kSummaryHead)
            out += QLatin1Char('\n') +
                   Formatter::formatWrapLine(text.mid(kSummaryHead), kSummaryIndent, kSummaryWidth);
        return out;
    };
    QStringList lines;
    lines << QStringLiteral("Name:     %1").arg(t.name);
    lines << QStringLiteral("Action:   %1").arg(t.action);
    if (!t.amount.isEmpty())
        lines << QStringLiteral("Amount:   %1").arg(t.amount);
    if (!t.notes.isEmpty())
        lines << QStringLiteral("Notes:    %1").arg(t.notes);
    lines << QStringLiteral("Status:   %1").arg(testPlanStatusToString(t.status));
    if (t.lastRun != 0)
        lines << QStringLiteral("Last Run: %1")
                     .arg(QDateTime::fromSecsSinceEpoch(t.lastRun).toString(
                         QStringLiteral("MM/dd/yy HH:mm:ss ap")));
    if (!t.comments.isEmpty())
        lines << QStringLiteral("Comments: %1").arg(headed(t.comments));
    if (!t.outcome.isEmpty())
        lines << QStringLiteral("Outcome:  %1").arg(headed(t.outcome));
    ui.testPlanNextEdit->setHtml(Formatter::formatPreHtml(lines.join(QLatin1Char('\n'))));
}
