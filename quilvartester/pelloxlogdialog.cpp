/*
 * Builds the logging dialog and passes its fields between the widgets and the caller. setupUi
 * creates the widgets and then calls retranslateUi, which also fills the level list. The
 * constructor can therefore tick the present levels only after setupUi. The getters read the
 * widgets as they stand and check nothing.
 */
#include "pelloxlogdialog.h"

#include "checklist.h"

void Ui_PelloxLogDialog::setupUi(QDialog *dialog) {
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("PelloxLogDialog"));
    dialog->resize(311, 358);
    gridLayout = new QGridLayout(dialog);
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;
    label = new QLabel(dialog);
    label->setAlignment(right);
    gridLayout->addWidget(label, 0, 0);
    jadmin_username = new QLineEdit(dialog);
    jadmin_username->setObjectName(QStringLiteral("jadmin_username"));
    gridLayout->addWidget(jadmin_username, 0, 1);
    label_2 = new QLabel(dialog);
    label_2->setAlignment(right);
    gridLayout->addWidget(label_2, 1, 0);
    jadmin_password = new QLineEdit(dialog);
    jadmin_password->setObjectName(QStringLiteral("jadmin_password"));
    // The typed password shows as mask characters; getPassword() still returns the plain text.
    jadmin_password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(jadmin_password, 1, 1);
    label_3 = new QLabel(dialog);
    label_3->setAlignment(right);
    gridLayout->addWidget(label_3, 2, 0);
    jadmin_location = new QLineEdit(dialog);
    jadmin_location->setObjectName(QStringLiteral("jadmin_location"));
    gridLayout->addWidget(jadmin_location, 2, 1);
    adminTransGroup = new QGroupBox(dialog);
    adminTransGroup->setObjectName(QStringLiteral("adminTransGroup"));
    verticalLayout = new QVBoxLayout(adminTransGroup);
    logLevel = new QListWidget(adminTransGroup);
    logLevel->setObjectName(QStringLiteral("logLevel"));
    // Selection only moves the highlight. The levels taken are the ticked ones, so several can be
    // chosen although one row is selected at a time.
    logLevel->setSelectionMode(QAbstractItemView::SingleSelection);
    verticalLayout->addWidget(logLevel);
    gridLayout->addWidget(adminTransGroup, 3, 0, 1, 2);
    buttonBox = tester::makeButtonBox(dialog);
    gridLayout->addWidget(buttonBox, 4, 0, 1, 2);
    // Each call links one pair, and together they make the chain username, password, location,
    // levels, buttons. A new field has to be put between two of these links.
    QWidget::setTabOrder(jadmin_username, jadmin_password);
    QWidget::setTabOrder(jadmin_password, jadmin_location);
    QWidget::setTabOrder(jadmin_location, logLevel);
    QWidget::setTabOrder(logLevel, buttonBox);
    // Comes last because it uses the labels, the group box and the level list made above.
    retranslateUi(dialog);
}

void Ui_PelloxLogDialog::retranslateUi(QDialog *dialog) {
    dialog->setWindowTitle(QStringLiteral("Pellox Logging"));
    label->setText(QStringLiteral("Username:"));
    label_2->setText(QStringLiteral("Password:"));
    label_3->setText(QStringLiteral("Location:"));
    adminTransGroup->setTitle(QStringLiteral("Log Level"));
    // The names a level text can match. A level used in the window's default text has to be among
    // these, or it could not be ticked.
    tester::fillCheckList(
        logLevel, {"INIT", "CONF", "WARN", "INFO", "TRAN", "TRAN_DETAIL", "TRAN_TRACE", "CONN",
                   "PROC", "PROC_DETAIL", "PROC_TRACE", "TRACE_IN", "TRACE_OUT", "SQL", "ERROR",
                   "CRIT", "DEBUG", "DEV"});
}

// The password has no parameter here, so its field starts empty, and the caller reads an empty
// field as no change.
PelloxLogDialog::PelloxLogDialog(const QString &username, const QString &location,
                                 const QString &logLevel, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
    ui.setupUi(this);
    ui.jadmin_username->setText(username);
    ui.jadmin_location->setText(location);
    // The list has its items only since setupUi; ticking sooner would find nothing to tick.
    tester::checkNamed(ui.logLevel, logLevel);
}

QString PelloxLogDialog::getUsername() {
    return ui.jadmin_username->text();
}

QString PelloxLogDialog::getPassword() {
    return ui.jadmin_password->text();
}

QString PelloxLogDialog::getLocation() {
    return ui.jadmin_location->text();
}

// The order comes from the list, not from the text given to the constructor: "WARN|INIT" is read
// back as "INIT|WARN".
QString PelloxLogDialog::getLogLevel() {
    return tester::checkedNames(ui.logLevel);
}
