/*
 * Turns a list of test plan results into an editable text report and saves it on request. The
 * constructor builds the widgets, fills the text through genReport() and connects the button box
 * last. A click on Save goes from doButton() to doButtonSave(), which settles the path, and on to
 * saveTo(), which writes whatever the editor holds at that moment, the user's edits included.
 */
#include "testreportdialog.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTextStream>

#include "checklist.h"
#include "formatter.h"

namespace {

constexpr int kStatusWidth = 72;
constexpr int kCommentIndent = 4;
constexpr int kCommentWidth = 60;

}  // namespace

void Ui_TestReportDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("TestReportDialog"));
    dialog->resize(595, 670);
    verticalLayout = new QVBoxLayout(dialog);
    reportEdit = new QTextEdit(dialog);
    reportEdit->setObjectName(QStringLiteral("reportEdit"));
    verticalLayout->addWidget(reportEdit);
    buttonBox = tester::makeButtonBox(dialog, QDialogButtonBox::Close | QDialogButtonBox::Save);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
}

void Ui_TestReportDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Result"));
}

TestReportDialog::TestReportDialog(const QString &title, QList<testplan_test_t> tests,
                                   const QString &directory, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f), directory_(directory) {
    ui.setupUi(this);
    genReport(title, tests);
    connect(ui.buttonBox, &QDialogButtonBox::clicked, this, &TestReportDialog::doButton);
}

// Replaces the whole text of reportEdit, so setupUi() must have run first and edits made earlier
// are lost. An empty title leaves out both the title and the blank line under it.
void TestReportDialog::genReport(const QString &title, QList<testplan_test_t> tests) {
    QStringList lines;
    if (!title.isEmpty())
        lines << title << QString();
    for (const testplan_test_t &t : tests) {
        lines << Formatter::formatTestStatus(t.name, t.status, kStatusWidth);
        if (!t.comments.isEmpty())
            lines << Formatter::formatWrapLine(t.comments, kCommentIndent, kCommentWidth);
    }
    // Escaped: test names and comments are typed by users, and markup in
    // them must read as typed, in the view and in the saved file.
    ui.reportEdit->setHtml(Formatter::formatPreHtml(lines.join(QLatin1Char('\n'))));
}

void TestReportDialog::doButton(QAbstractButton *button) {
    if (button == ui.buttonBox->button(QDialogButtonBox::Save))
        doButtonSave();
}

void TestReportDialog::doButtonSave() {
    QString start =
        (directory_.isEmpty() ? QDir::homePath() : directory_) + QStringLiteral("/report.txt");
    QString path = QFileDialog::getSaveFileName(this, tr("Save Report"), start,
                                                QStringLiteral("Text files (*.txt)"));
    // An empty path means the user cancelled the file dialog.
    if (path.isEmpty())
        return;
    saveTo(path);
}

bool TestReportDialog::saveTo(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("Could not save report"), QMessageBox::Ok);
        return false;
    }
    // Declared after f, so it is destroyed first and flushes its buffer while the file is still
    // open.
    QTextStream out(&f);
    out << ui.reportEdit->toPlainText();
    return true;
}
