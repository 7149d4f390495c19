#pragma once
// Lists of checkable entries carried as one "|" text: the request flags and
// the payment server's log levels.
#include <QListWidget>
#include <QString>
#include <QStringList>

namespace tester {

// One unchecked, checkable entry per name.
void fillCheckList(QListWidget *list, const QStringList &names);
// Checks, for each "|" part, the first entry equal to it ignoring case;
// parts that match nothing (empty ones too) are ignored, nothing is
// unchecked.
void checkNamed(QListWidget *list, const QString &text);
// The checked entries in list order, joined by "|".
QString checkedNames(const QListWidget *list);

}  // namespace tester

#include <QDialog>
#include <QDialogButtonBox>

namespace tester {

// The button row every dialog ends with, accepting and rejecting it; the
// caller puts it into the dialog's layout.
QDialogButtonBox *makeButtonBox(
    QDialog *dialog,
    QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::Cancel | QDialogButtonBox::Ok);

}  // namespace tester
