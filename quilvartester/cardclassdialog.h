#pragma once
// Chooser of the card class a request expects.
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QListWidget>
#include <QVBoxLayout>

class Ui_CardclassDialog {
  public:
    QVBoxLayout *verticalLayout;
    QGroupBox *groupBox;
    QVBoxLayout *verticalLayout_2;
    QListWidget *cardclassList;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class CardclassDialog : public QDialog {
    Q_OBJECT
  public:
    CardclassDialog(const QString &cardclass, QWidget *parent = nullptr,
                    Qt::WindowFlags f = Qt::WindowFlags());
    // Selects the class ignoring case; "NONE" when none matches.
    void setCardclass(const QString &cardclass);
    // Upper case; empty when nothing or "NONE" is selected.
    QString getCardclass();

  private:
    Ui_CardclassDialog ui;
};
