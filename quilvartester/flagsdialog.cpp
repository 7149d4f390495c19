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
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui_FlagsDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Flags"));
    groupBox->setTitle(QStringLiteral("Flags"));
    tester::fillCheckList(flagsList, {"DEVICEONLY", "GUIONLY", "KEY", "AVS", "CVV", "GIFTPIN",
                                      "NOTIP", "NOCASHBACK", "NOCONFIRM", "NOSIGNATURE",
                                      "DELAYRESPONSE", "ENCRYPTEDONLY"});
}

FlagsDialog::FlagsDialog(const QString &flags, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    setFlags(flags);
}

void FlagsDialog::setFlags(const QString &flags) {
    tester::checkNamed(ui.flagsList, flags);
}

QString FlagsDialog::getFlags() {
    return tester::checkedNames(ui.flagsList);
}
