#pragma once
// The widgets of the entry dialog, built in code. The object names are the
// ones the dialog and its tests look widgets up by.
class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QToolButton;
class QVBoxLayout;
class QWidget;

struct Ui_QuilvarGUIDialog {
    QVBoxLayout *verticalLayout;
    QStackedWidget *stackedWidget;
    // Page 0: status.
    QWidget *page_4;
    QVBoxLayout *verticalLayout_4;
    QLabel *statusLabel;
    // Page 1: swipe. The capture field is shrunk to nothing by the dialog
    // and still takes the reader's keystrokes.
    QWidget *page_3;
    QVBoxLayout *verticalLayout_3;
    QLabel *label;
    QTextEdit *cardEntryEdit;
    // Page 2: keyed card data or phone number, and the keypad.
    QWidget *page;
    QGridLayout *gridLayout_4;
    QVBoxLayout *verticalLayout_7;
    QGroupBox *cardGroup;
    QHBoxLayout *horizontalLayout_2;
    QGridLayout *gridLayout;
    QHBoxLayout *horizontalLayout_3;
    QLabel *cardNumLabel;
    QLineEdit *cardNumEdit;
    QLabel *expDateLabel;
    QLineEdit *expDateEdit;
    QLabel *giftPinLabel;
    QLineEdit *giftPinEdit;
    QLabel *cvvLabel;
    QLineEdit *cvvEdit;
    QLabel *zipCodeLabel;
    QLineEdit *zipCodeEdit;
    QGroupBox *phoneGroup;
    QGridLayout *gridLayout_2;
    QLabel *label_2;
    QLineEdit *phoneEdit;
    QGroupBox *keyPadGroup;
    QGridLayout *gridLayout_3;
    QToolButton *key7Btn, *key8Btn, *key9Btn;
    QToolButton *key4Btn, *key5Btn, *key6Btn;
    QToolButton *key1Btn, *key2Btn, *key3Btn;
    QToolButton *keyClearBtn, *key0Btn, *keyBackspaceBtn;
    QVBoxLayout *verticalLayout_9;
    QPushButton *keyNextBtn;
    QPushButton *keyPreviousBtn;
    QHBoxLayout *horizontalLayout;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
