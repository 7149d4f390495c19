#pragma once
// The report of a test plan's checked tests: one status line per test with
// its comments below, editable, saved as plain text.
#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QTextEdit>
#include <QVBoxLayout>

#include "testplan.h"

class Ui_TestReportDialog {
  public:
    QVBoxLayout *verticalLayout;
    QTextEdit *reportEdit;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class TestReportDialog : public QDialog {
    Q_OBJECT
  public:
    TestReportDialog(const QString &title, QList<testplan_test_t> tests, const QString &directory,
                     QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    void genReport(const QString &title, QList<testplan_test_t> tests);
    // Asks for the file (a dialog) and writes the report's plain text.
    void doButtonSave();
    // The same without asking; false (after the error box) when the file
    // cannot be written.
    bool saveTo(const QString &path);

  private slots:
    void doButton(QAbstractButton *button);

  private:
    Ui_TestReportDialog ui;
    QString directory_;
};
