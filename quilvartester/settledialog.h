#pragma once
// Chooser of the open batch to settle, and whether to force it offline.
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHash>
#include <QList>
#include <QPair>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

class Ui_SettleDialog {
  public:
    QVBoxLayout *verticalLayout;
    QTableWidget *settleTable;
    QHBoxLayout *horizontalLayout;
    QRadioButton *uploadSettle;
    QRadioButton *forceSettle;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class SettleDialog : public QDialog {
  public:
    // One row per batch, cells from "batch", "sub", "status", "trans" and
    // "amount".
    SettleDialog(QList<QHash<QString, QString>> batches, QWidget *parent = nullptr);
    // Batch and sub of the selected row; ("-1", "-1") without a selection.
    QPair<QString, QString> getBatch();
    bool isForceSettle();

  private:
    Ui_SettleDialog ui;
};
