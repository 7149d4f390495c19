/*
 * Builds the small two-field dialog and hands back what was typed into it. setupUi creates the
 * widgets as children of the dialog, so Qt deletes them with it, and calls retranslateUi last
 * because that sets texts on labels that must already exist. The constructor fills the fields only
 * after setupUi, and key() and value() read them live, so a caller has to read them before the
 * dialog goes out of scope.
 */
#include "kvdialog.h"

#include "checklist.h"

void Ui_KVDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("KVDialog"));
    dialog->resize(237, 93);
    gridLayout = new QGridLayout(dialog);
    label = new QLabel(dialog);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    gridLayout->addWidget(label, 0, 0);
    kvKey = new QLineEdit(dialog);
    kvKey->setObjectName(QStringLiteral("kvKey"));
    gridLayout->addWidget(kvKey, 0, 1);
    label_2 = new QLabel(dialog);
    label_2->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    gridLayout->addWidget(label_2, 1, 0);
    kvValue = new QLineEdit(dialog);
    kvValue->setObjectName(QStringLiteral("kvValue"));
    gridLayout->addWidget(kvValue, 1, 1);
    verticalSpacer = new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout->addItem(verticalSpacer, 2, 1);
    buttonBox = tester::makeButtonBox(dialog);
    gridLayout->addWidget(buttonBox, 4, 0, 1, 2);
    retranslateUi(dialog);
}

void Ui_KVDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Key/Value"));
    label->setText(QStringLiteral("Key:"));
    label_2->setText(QStringLiteral("Value:"));
}

KVDialog::KVDialog(QString key, QString value, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    ui.kvKey->setText(key);
    ui.kvValue->setText(value);
}

QString KVDialog::key() {
    return ui.kvKey->text();
}

QString KVDialog::value() {
    return ui.kvValue->text();
}
