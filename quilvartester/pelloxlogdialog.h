#pragma once
// Credentials, location and levels of the payment server's log buffer. It
// only collects them; the main window checks and keeps them.
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

class Ui_PelloxLogDialog {
  public:
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *jadmin_username;
    QLabel *label_2;
    QLineEdit *jadmin_password;
    QLabel *label_3;
    QLineEdit *jadmin_location;
    QGroupBox *adminTransGroup;
    QVBoxLayout *verticalLayout;
    QListWidget *logLevel;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

class PelloxLogDialog : public QDialog {
    Q_OBJECT
  public:
    // The password is never filled in: left empty, the stored one stays.
    PelloxLogDialog(const QString &username, const QString &location, const QString &logLevel,
                    QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    QString getUsername();
    QString getPassword();
    QString getLocation();
    // Checked levels in list order, joined by "|".
    QString getLogLevel();

  private:
    Ui_PelloxLogDialog ui;
};
