#pragma once
// Chooser of the request flags (b_flags), a "|" list in upper case.
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QListWidget>
#include <QVBoxLayout>

class Ui_FlagsDialog {
  public:
    QVBoxLayout *verticalLayout;
    QGroupBox *groupBox;
    QVBoxLayout *verticalLayout_2;
    QListWidget *flagsList;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class FlagsDialog : public QDialog {
    Q_OBJECT
  public:
    FlagsDialog(const QString &flags, QWidget *parent = nullptr,
                Qt::WindowFlags f = Qt::WindowFlags());
    // Checks each named flag (ignoring case); unknown names are dropped.
    void setFlags(const QString &flags);
    QString getFlags();

  private:
    Ui_FlagsDialog ui;
};
