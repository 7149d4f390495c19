#include "checklist.h"

namespace tester {

void fillCheckList(QListWidget *list, const QStringList &names) {
    list->clear();
    for (const QString &n : names) {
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

QString checkedNames(const QListWidget *list) {
    QStringList out;
    for (int i = 0; i < list->count(); i++)
        if (list->item(i)->checkState() == Qt::Checked)
            out << list->item(i)->text();
    return out.join(QLatin1Char('|'));
}

}  // namespace tester
