/*
 * Builds a dialog holding a checkable list of request flags and a button box, and turns the ticked
 * entries into flag text and back. The constructor creates the widgets first and then ticks the
 * entries named in the given text; the caller reads the choice back from the list through the
 * getter, so the list itself is the only state.
 */
#include "flagsdialog.h"

#include "checklist.h"

void Ui_FlagsDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("FlagsDialog"));
    dialog->resize(245, 267);
    verticalLayout = new QVBoxLayout(dialog);
    groupBox = new QGroupBox(dialog);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    verticalLayout_2 = new QVBoxLayout(groupBox);
    flagsList = new QListWidget(groupBox);
    flagsList->setObjectName(QStringLiteral("flagsList"));
    verticalLayout_2->addWidget(flagsList);
    verticalLayout->addWidget(groupBox);
    buttonBox = tester::makeButtonBox(dialog);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
}

void Ui_FlagsDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Flags"));
    groupBox->setTitle(QStringLiteral("Flags"));
    tester::fillCheckList(
        flagsList, {"DEVICEONLY", "GUIONLY", "KEY", "AVS", "CVV", "GIFTPIN", "NOTIP", "NOCASHBACK",
                    "NOCONFIRM", "NOSIGNATURE", "DELAYRESPONSE", "ENCRYPTEDONLY"});
}

FlagsDialog::FlagsDialog(const QString &flags, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    // Must follow setupUi, which creates and fills the list that the ticks are set on.
    setFlags(flags);
}

void FlagsDialog::setFlags(const QString &flags) {
    tester::checkNamed(ui.flagsList, flags);
}

QString FlagsDialog::getFlags() {
    return tester::checkedNames(ui.flagsList);
}
