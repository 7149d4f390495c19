#pragma once
// Sends one request to Quilvar on a worker thread and reports the answer.
// Around it, when the payment server's administrative (jadmin) credentials
// are all set, it asks that server to buffer its log before the send and
// pulls the buffer afterwards. jadmin failures never fail the transaction:
// they are reported through badJadmin and the jadmin copies are forgotten.
#include <QMap>
#include <QObject>
#include <QString>

namespace tester {
class Exchange;
}

class TransRunner : public QObject {
    Q_OBJECT
  public:
    TransRunner(const QMap<QString, QString> &request, const QString &host, quint16 port,
                const QString &jadminUsername, const QString &jadminPassword,
                const QString &jadminHost, quint16 jadminPort, const QString &jadminLogLevel);

  signals:
    void badJadmin(QString error);
    // What the request waits for now and for how long at most: the
    // connects and answers of Quilvar and of jadmin, in the order they
    // begin.
    void waiting(QString what);
    // The answer as a map (keys lower-cased, b_ljdlog taken out into
    // ljdlog), with the payment server's log.
    void finished(QMap<QString, QString> request, QMap<QString, QString> response, QString pellog,
                  QString ljdlog);
    // An error text or a CSV answer, with the payment server's log.
    void finished(QString response, QString pellog);
    // Always last: ends the worker's thread.
    void finished();

  public slots:
    void doWork();

  private:
    void startPelloxLogBuffer();
    QString pullPelloxLogBuffer();
    // Connects to jadmin and starts a setlogging request for what.
    QString openLogging(tester::Exchange &x, const char *what);
    bool jadminSet() const;
    // Has x report its waits through waiting().
    void reportWaits(tester::Exchange &x);
    void clearJadmin();

    QMap<QString, QString> request_;
    QString host_;
    quint16 port_;
    QString jadminUsername_, jadminPassword_, jadminHost_;
    quint16 jadminPort_;
    QString jadminLogLevel_;
};
