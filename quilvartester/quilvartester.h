#pragma once
// The tester's main window. For now a stand-in that shows the options it was
// started with; the request form, results and test plans replace it.
#include <QHash>
#include <QMainWindow>
#include <QString>
#include <QStringList>

// Suffixes of the log files of one exchange, in this order: request,
// response, receipt, payment-server log, device-library log.
extern const QStringList logfile_postfixes;

class QuilvarTester : public QMainWindow {
    Q_OBJECT
  public:
    explicit QuilvarTester(QHash<QString, QString> options, QWidget *parent = nullptr);

  private:
    QHash<QString, QString> options_;
};
