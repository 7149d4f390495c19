/*
 * Builds the whole widget tree of the entry dialog in code and fills in its texts. setupUi creates
 * the three stacked pages, the keypad and the button row, storing each named widget and layout in
 * a member of the struct, then calls retranslateUi, which only sets texts and so needs every
 * widget to exist already. The struct's pointers have no initial value, so setupUi has to run
 * before anything reads them. Qt's parent chain owns the objects: they go with the dialog, and the
 * struct deletes nothing.
 */
#include "quilvar/qt/quilvarguidialog_form.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Hands the object back with its own type, so creating, naming and storing a widget fit in one
// expression.
template <class T>
T *named(T *object, const char *name) {
    object->setObjectName(name);
    return object;
}

}  // namespace

// Call once per dialog, since each run makes a complete new set of widgets. Pages get their index
// from the order of the addWidget calls on the stack: status 0, swipe 1, keyed entry 2. Moving a
// page block renumbers the pages.
void Ui_QuilvarGUIDialog::setupUi(QDialog *dialog) {
    // A name the caller has already set is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("QuilvarGUIDialog");
    dialog->resize(460, 378);
    verticalLayout = named(new QVBoxLayout(dialog), "verticalLayout");
    stackedWidget = named(new QStackedWidget(dialog), "stackedWidget");

    // Pages start without a parent; adding one to the stack makes the stack its owner.
    page_4 = named(new QWidget(), "page_4");
    verticalLayout_4 = named(new QVBoxLayout(page_4), "verticalLayout_4");
    statusLabel = named(new QLabel(page_4), "statusLabel");
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setWordWrap(true);
    verticalLayout_4->addWidget(statusLabel);
    stackedWidget->addWidget(page_4);

    page_3 = named(new QWidget(), "page_3");
    verticalLayout_3 = named(new QVBoxLayout(page_3), "verticalLayout_3");
    label = named(new QLabel(page_3), "label");
    label->setTextFormat(Qt::AutoText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    verticalLayout_3->addWidget(label);
    cardEntryEdit = named(new QTextEdit(page_3), "cardEntryEdit");
    cardEntryEdit->setEnabled(true);
    cardEntryEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardEntryEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalLayout_3->addWidget(cardEntryEdit);
    stackedWidget->addWidget(page_3);

    page = named(new QWidget(), "page");
    gridLayout_4 = named(new QGridLayout(page), "gridLayout_4");
    verticalLayout_7 = named(new QVBoxLayout(), "verticalLayout_7");

    cardGroup = named(new QGroupBox(page), "cardGroup");
    horizontalLayout_2 = named(new QHBoxLayout(cardGroup), "horizontalLayout_2");
    gridLayout = named(new QGridLayout(), "gridLayout");
    horizontalLayout_3 = named(new QHBoxLayout(), "horizontalLayout_3");
    cardNumLabel = named(new QLabel(cardGroup), "cardNumLabel");
    cardNumLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    horizontalLayout_3->addWidget(cardNumLabel);
    cardNumEdit = named(new QLineEdit(cardGroup), "cardNumEdit");
    cardNumEdit->setMaxLength(30);
    cardNumEdit->setInputMethodHints(Qt::ImhDigitsOnly);
    cardNumEdit->setEchoMode(QLineEdit::Normal);
    horizontalLayout_3->addWidget(cardNumEdit);
    gridLayout->addLayout(horizontalLayout_3, 2, 0, 1, 2);
    // The table holds the addresses of the members, not their values, because the widgets don't
    // exist until the loop below creates them and stores them through these pointers. The row
    // continues the grid after the card number in row 2: expiry, for example, puts its label in
    // cell (3, 0) and its edit in (3, 1).
    const struct {
        QLabel **label;
        const char *label_name;
        QLineEdit **edit;
        const char *edit_name;
        int row;
    } rows[] = {{&expDateLabel, "expDateLabel", &expDateEdit, "expDateEdit", 3},
                {&giftPinLabel, "giftPinLabel", &giftPinEdit, "giftPinEdit", 4},
                {&cvvLabel, "cvvLabel", &cvvEdit, "cvvEdit", 5},
                {&zipCodeLabel, "zipCodeLabel", &zipCodeEdit, "zipCodeEdit", 6}};
    for (const auto &r : rows) {
        *r.label = named(new QLabel(cardGroup), r.label_name);
        (*r.label)->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        gridLayout->addWidget(*r.label, r.row, 0);
        *r.edit = named(new QLineEdit(cardGroup), r.edit_name);
        gridLayout->addWidget(*r.edit, r.row, 1);
    }
    // Has to follow the loop that creates these edits. The limit also cuts text set by code:
    // "1225" fits, but "12/25" would become "12/2". The digits hint only steers on-screen
    // keyboards and rejects nothing typed.
    for (QLineEdit *digits : {expDateEdit, cvvEdit}) {
        digits->setMaxLength(4);
        digits->setInputMethodHints(Qt::ImhDigitsOnly);
    }
    // Masks the display only; text() still returns what was typed.
    giftPinEdit->setEchoMode(QLineEdit::Password);
    zipCodeEdit->setMaxLength(9);
    horizontalLayout_2->addLayout(gridLayout);
    verticalLayout_7->addWidget(cardGroup);

    phoneGroup = named(new QGroupBox(page), "phoneGroup");
    gridLayout_2 = named(new QGridLayout(phoneGroup), "gridLayout_2");
    label_2 = named(new QLabel(phoneGroup), "label_2");
    gridLayout_2->addWidget(label_2, 0, 0);
    phoneEdit = named(new QLineEdit(phoneGroup), "phoneEdit");
    phoneEdit->setAlignment(Qt::AlignCenter);
    // Each 9 stands for a required digit, so input is acceptable only with all ten. text() keeps
    // the mask's punctuation: a full entry reads "(555) 123-4567" and an untouched field "() -",
    // not an empty string.
    phoneEdit->setInputMask("(999) 999-9999");
    gridLayout_2->addWidget(phoneEdit, 0, 1);
    verticalLayout_7->addWidget(phoneGroup);
    verticalLayout_7->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    gridLayout_4->addLayout(verticalLayout_7, 0, 0);

    keyPadGroup = named(new QGroupBox(page), "keyPadGroup");
    gridLayout_3 = named(new QGridLayout(keyPadGroup), "gridLayout_3");
    // Same scheme as the card rows: each entry points at the member to fill. Row numbers may have
    // gaps, as an empty grid row takes no height.
    struct Key {
        QToolButton **button;
        const char *name;
        int row, column;
    } keys[] = {
        {&key7Btn, "key7Btn", 1, 0}, {&key8Btn, "key8Btn", 1, 1},
        {&key9Btn, "key9Btn", 1, 2}, {&key4Btn, "key4Btn", 3, 0},
        {&key5Btn, "key5Btn", 3, 1}, {&key6Btn, "key6Btn", 3, 2},
        {&key1Btn, "key1Btn", 4, 0}, {&key2Btn, "key2Btn", 4, 1},
        {&key3Btn, "key3Btn", 4, 2}, {&keyClearBtn, "keyClearBtn", 5, 0},
        {&key0Btn, "key0Btn", 5, 1}, {&keyBackspaceBtn, "keyBackspaceBtn", 5, 2},
    };
    for (const Key &k : keys) {
        *k.button = named(new QToolButton(keyPadGroup), k.name);
        gridLayout_3->addWidget(*k.button, k.row, k.column);
    }
    verticalLayout_9 = named(new QVBoxLayout(), "verticalLayout_9");
    keyNextBtn = named(new QPushButton(keyPadGroup), "keyNextBtn");
    verticalLayout_9->addWidget(keyNextBtn);
    keyPreviousBtn = named(new QPushButton(keyPadGroup), "keyPreviousBtn");
    verticalLayout_9->addWidget(keyPreviousBtn);
    gridLayout_3->addLayout(verticalLayout_9, 7, 0, 1, 3);
    // Takes up the spare height below the keys, keeping them together at the top.
    gridLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 9,
                          0);
    gridLayout_4->addWidget(keyPadGroup, 0, 1);
    stackedWidget->addWidget(page);
    verticalLayout->addWidget(stackedWidget);

    horizontalLayout = named(new QHBoxLayout(), "horizontalLayout");
    // The stretching spacer pushes the buttons to the right edge.
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonBox = named(new QDialogButtonBox(dialog), "buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    horizontalLayout->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout);

    // A buddy gets the focus when its label's shortcut is pressed, which needs an ampersand in the
    // label text; a translation can supply one.
    cardNumLabel->setBuddy(cardNumEdit);
    expDateLabel->setBuddy(expDateEdit);
    cvvLabel->setBuddy(cvvEdit);
    zipCodeLabel->setBuddy(zipCodeEdit);

    // Links neighbours pairwise, the first step being cardEntryEdit to cardNumEdit. Qt needs both
    // widgets of a pair in the same window, so this comes after the pages have joined the dialog.
    // A new input field needs its place here as well as in the grid.
    QWidget *tab_order[] = {cardEntryEdit, cardNumEdit, expDateEdit, giftPinEdit,     cvvEdit,
                            zipCodeEdit,   phoneEdit,   key7Btn,     key8Btn,         key9Btn,
                            key4Btn,       key5Btn,     key6Btn,     key1Btn,         key2Btn,
                            key3Btn,       keyClearBtn, key0Btn,     keyBackspaceBtn, keyNextBtn,
                            keyPreviousBtn};
    for (size_t i = 1; i < sizeof tab_order / sizeof tab_order[0]; i++)
        QWidget::setTabOrder(tab_order[i - 1], tab_order[i]);

    retranslateUi(dialog);
    stackedWidget->setCurrentIndex(0);
}

// Can be called again after a language change, but it also puts the status label back to its
// initial text, replacing any status shown.
void Ui_QuilvarGUIDialog::retranslateUi(QDialog *dialog) {
    // The first argument is the translation context, under which catalogues file these strings; if
    // it changes, existing translations are no longer found. Without a translation the source text
    // is returned.
    auto tr = [](const char *text) {
        return QCoreApplication::translate("QuilvarGUIDialog", text);
    };
    dialog->setWindowTitle(tr("Quilvar"));
    statusLabel->setText(tr("Status"));
    label->setText(tr("Swipe Card"));
    cardGroup->setTitle(QString());
    cardNumLabel->setText(tr("Card #:"));
    expDateLabel->setText(tr("Expires (MMYY):"));
    giftPinLabel->setText(tr("Gift Card Pin:"));
    cvvLabel->setText(tr("Card Code(CVV):"));
    zipCodeLabel->setText(tr("ZipCode:"));
    phoneGroup->setTitle(QString());
    label_2->setText(tr("Phone Number:"));
    keyPadGroup->setTitle(QString());
    // The two arrays pair up by index, so they must keep the same order and length: entry 3 puts
    // "4" on key4Btn. The loop takes its bound from the texts alone.
    const char *digits[] = {"7", "8", "9", "4", "5", "6", "1", "2", "3", "C", "0", "<"};
    QToolButton *buttons[] = {key7Btn, key8Btn, key9Btn, key4Btn,     key5Btn, key6Btn,
                              key1Btn, key2Btn, key3Btn, keyClearBtn, key0Btn, keyBackspaceBtn};
    for (size_t i = 0; i < sizeof digits / sizeof digits[0]; i++)
        buttons[i]->setText(tr(digits[i]));
    keyNextBtn->setText(tr("Next"));
    keyPreviousBtn->setText(tr("Prev"));
}
