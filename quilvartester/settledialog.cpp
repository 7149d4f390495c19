/*
 * Shows batches in a table and lets the user pick one row and one of two ways to settle. The
 * constructor creates the widgets first, then fills one row per hash. Callers read the outcome
 * through getBatch and isForceSettle, which query the widgets directly, so the dialog object must
 * still exist at that point.
 */
#include "settledialog.h"

#include <QHeaderView>

#include "checklist.h"

void Ui_SettleDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("SettleDialog"));
    dialog->resize(517, 297);
    verticalLayout = new QVBoxLayout(dialog);
    settleTable = new QTableWidget(dialog);
    settleTable->setObjectName(QStringLiteral("settleTable"));
    settleTable->setColumnCount(5);
    settleTable->setSelectionMode(QAbstractItemView::SingleSelection);
    settleTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The five short columns share the dialog's width, the last stretched
    // with the others, so none is out of sight.
    settleTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    verticalLayout->addWidget(settleTable);
    horizontalLayout = new QHBoxLayout();
    uploadSettle = new QRadioButton(dialog);
    uploadSettle->setObjectName(QStringLiteral("uploadSettle"));
    // Radio buttons under one parent exclude each other, so checking this one gives a default and
    // lets isForceSettle look at just the other.
    uploadSettle->setChecked(true);
    horizontalLayout->addWidget(uploadSettle);
    forceSettle = new QRadioButton(dialog);
    forceSettle->setObjectName(QStringLiteral("forceSettle"));
    horizontalLayout->addWidget(forceSettle);
    verticalLayout->addLayout(horizontalLayout);
    buttonBox = tester::makeButtonBox(dialog);
    verticalLayout->addWidget(buttonBox);
    // Must come after the widgets are created, since it dereferences them to set their texts.
    retranslateUi(dialog);
}

void Ui_SettleDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Settle"));
    settleTable->setHorizontalHeaderLabels({QStringLiteral("Batch"), QStringLiteral("Sub"),
                                            QStringLiteral("Status"), QStringLiteral("Trans"),
                                            QStringLiteral("Amount")});
    uploadSettle->setText(QStringLiteral("Upload Settlement File"));
    forceSettle->setText(QStringLiteral("Force Settle Offline"));
}

SettleDialog::SettleDialog(QList<QHash<QString, QString>> batches, QWidget *parent)
    : QDialog(parent) {
    ui.setupUi(this);
    // This order must match the header labels, and getBatch relies on batch and sub being columns
    // 0 and 1. A key missing from a hash gives an empty cell.
    static const char *const kColumns[] = {"batch", "sub", "status", "trans", "amount"};
    // Rows must exist before setItem can place anything in them; the table then owns the items.
    ui.settleTable->setRowCount(int(batches.size()));
    for (int row = 0; row < int(batches.size()); row++)
        for (int col = 0; col < 5; col++)
            ui.settleTable->setItem(
                row, col,
                new QTableWidgetItem(batches[row].value(QString::fromLatin1(kColumns[col]))));
    // The only batch is the one meant: selected, not only the current cell
    // (which looks chosen and is not). Among several, none looks chosen
    // until one is.
    if (batches.size() == 1)
        ui.settleTable->selectRow(0);
    else
        ui.settleTable->setCurrentCell(-1, -1);
}

QPair<QString, QString> SettleDialog::getBatch() {
    // Whole-row selection makes every selected item share one row, so the first is enough. A
    // selected row with batch 12 and sub 3 returns {"12", "3"}; no selection returns the pair of
    // "-1" texts.
    const QList<QTableWidgetItem *> selected = ui.settleTable->selectedItems();
    if (selected.isEmpty())
        return {QStringLiteral("-1"), QStringLiteral("-1")};
    int row = selected.first()->row();
    auto text = [&](int col) {
        QTableWidgetItem *item = ui.settleTable->item(row, col);
        return item ? item->text() : QString();
    };
    return {text(0), text(1)};
}

bool SettleDialog::isForceSettle() {
    return ui.forceSettle->isChecked();
}
