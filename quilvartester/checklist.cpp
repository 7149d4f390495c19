/*
 * Converts between a "|" text and the check marks of a list, and builds the button row for
 * dialogs. A list is filled by fillCheckList() first, since checkNamed() only marks entries that
 * exist; checkedNames() then reads the marks back.
 */
#include "checklist.h"

namespace tester {

void fillCheckList(QListWidget *list, const QStringList &names) {
    list->clear();
    for (const QString &n : names) {
        // Passing the list to the constructor appends the item and gives the list ownership of it.
        auto *item = new QListWidgetItem(n, list);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }
}

void checkNamed(QListWidget *list, const QString &text) {
    const QStringList parts = text.split(QLatin1Char('|'));
    for (const QString &part : parts) {
        for (int i = 0; i < list->count(); i++) {
            if (list->item(i)->text().compare(part, Qt::CaseInsensitive) == 0) {
                list->item(i)->setCheckState(Qt::Checked);
                break;
            }
        }
    }
}

// Order and spelling come from the list, not from the text once given to checkNamed(): with
// entries A and B, "b|a" comes back as "A|B".
QString checkedNames(const QListWidget *list) {
    QStringList out;
    for (int i = 0; i < list->count(); i++)
        if (list->item(i)->checkState() == Qt::Checked)
            out << list->item(i)->text();
    return out.join(QLatin1Char('|'));
}

}  // namespace tester

namespace tester {

QDialogButtonBox *makeButtonBox(QDialog *dialog, QDialogButtonBox::StandardButtons buttons) {
    auto *box = new QDialogButtonBox(dialog);
    box->setObjectName(QStringLiteral("buttonBox"));
    box->setOrientation(Qt::Horizontal);
    box->setStandardButtons(buttons);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace tester
