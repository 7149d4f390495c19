#include "testcommentsdialog.h"

void Ui_TestCommentsDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("TestCommentsDialog"));
    dialog->resize(400, 300);
    verticalLayout = new QVBoxLayout(dialog);
    commentsEdit = new QPlainTextEdit(dialog);
    commentsEdit->setObjectName(QStringLiteral("commentsEdit"));
    verticalLayout->addWidget(commentsEdit);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui_TestCommentsDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Test Comments"));
}

TestCommentsDialog::TestCommentsDialog(const QString &comments, QWidget *parent,
                                       Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    ui.commentsEdit->setPlainText(comments);
}

QString TestCommentsDialog::getComments() {
    return ui.commentsEdit->toPlainText();
}
