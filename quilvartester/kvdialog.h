/*
 * Declares the widget set and the dialog around it: the dialog holds the set by value, and its
 * constructor must run setupUi before a pointer in it is used.
 */
#pragma once
// Editor of one row of the request table.
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>

class Ui_KVDialog {
  public:
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *kvKey;
    QLabel *label_2;
    QLineEdit *kvValue;
    QSpacerItem *verticalSpacer;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class KVDialog : public QDialog {
    Q_OBJECT
  public:
    KVDialog(QString key, QString value, QWidget *parent = nullptr,
             Qt::WindowFlags f = Qt::WindowFlags());
    // As typed, not trimmed.
    QString key();
    QString value();

  private:
    // The pointers in here are not initialised until setupUi has run.
    Ui_KVDialog ui;
};
