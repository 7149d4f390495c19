/*
 * Builds a small dialog around a fixed list of class names and translates between the list's
 * selection and the text a request carries. The constructor first has setupUi() fill the list,
 * then setCardclass() selects a row, and getCardclass() reads the selection back.
 */
#include "cardclassdialog.h"

#include "checklist.h"

void Ui_CardclassDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("CardclassDialog"));
    dialog->resize(245, 267);
    verticalLayout = new QVBoxLayout(dialog);
    groupBox = new QGroupBox(dialog);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    verticalLayout_2 = new QVBoxLayout(groupBox);
    cardclassList = new QListWidget(groupBox);
    cardclassList->setObjectName(QStringLiteral("cardclassList"));
    cardclassList->setSortingEnabled(false);
    verticalLayout_2->addWidget(cardclassList);
    verticalLayout->addWidget(groupBox);
    buttonBox = tester::makeButtonBox(dialog);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
}

void Ui_CardclassDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Card Class"));
    groupBox->setTitle(QStringLiteral("Card Classes"));
    // Cleared first, so a repeated call does not double the entries; this also drops the
    // selection.
    cardclassList->clear();
    // "NONE" must stay first: setCardclass() falls back to row 0, and getCardclass() turns this
    // text into an empty string.
    for (const char *c : {"NONE", "Credit", "Debit", "EBTFS", "EBTCB", "Gift", "Interac"})
        cardclassList->addItem(QString::fromLatin1(c));
}

CardclassDialog::CardclassDialog(const QString &cardclass, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    setCardclass(cardclass);
}

void CardclassDialog::setCardclass(const QString &cardclass) {
    for (int i = 0; i < ui.cardclassList->count(); i++) {
        if (ui.cardclassList->item(i)->text().compare(cardclass, Qt::CaseInsensitive) == 0) {
            ui.cardclassList->setCurrentRow(i);
            return;
        }
    }
    ui.cardclassList->setCurrentRow(0);
}

QString CardclassDialog::getCardclass() {
    const QList<QListWidgetItem *> selected = ui.cardclassList->selectedItems();
    if (selected.isEmpty())
        return QString();
    QString text = selected.first()->text();
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return QString();
    // The list shows mixed case but callers get upper case: "Credit" comes back as "CREDIT", which
    // setCardclass() still matches.
    return text.toUpper();
}
