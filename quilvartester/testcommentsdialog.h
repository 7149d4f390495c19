/*
 * Pairs a holder of widget pointers with the dialog that fills the editor on construction and
 * reads it back.
 */
#pragma once
// Editor of a test's comments.
#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

class Ui_TestCommentsDialog {
  public:
    // The dialog owns these widgets through Qt's parent links, so no destructor deletes them.
    QVBoxLayout *verticalLayout;
    QPlainTextEdit *commentsEdit;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class TestCommentsDialog : public QDialog {
    Q_OBJECT
  public:
    TestCommentsDialog(const QString &comments, QWidget *parent = nullptr,
                       Qt::WindowFlags f = Qt::WindowFlags());
    QString getComments();

  private:
    Ui_TestCommentsDialog ui;
};
