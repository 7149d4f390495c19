/*
 * Builds a plain text editor above a button box, fills it with the given comments and returns the
 * edited text on request.
 */
#include "testcommentsdialog.h"

#include "checklist.h"

void Ui_TestCommentsDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("TestCommentsDialog"));
    dialog->resize(400, 300);
    verticalLayout = new QVBoxLayout(dialog);
    commentsEdit = new QPlainTextEdit(dialog);
    commentsEdit->setObjectName(QStringLiteral("commentsEdit"));
    verticalLayout->addWidget(commentsEdit);
    buttonBox = tester::makeButtonBox(dialog);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
}

void Ui_TestCommentsDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Test Comments"));
}

TestCommentsDialog::TestCommentsDialog(const QString &comments, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    // Must come first, as it creates the editor that the next line fills.
    ui.setupUi(this);
    ui.commentsEdit->setPlainText(comments);
}

QString TestCommentsDialog::getComments() {
    // Returns the current text even after a cancel, so callers check the dialog's result first.
    return ui.commentsEdit->toPlainText();
}
