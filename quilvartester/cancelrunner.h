#pragma once
// Sends one cancel for a transaction (by its b_id) on a worker thread. The
// answer is not looked at and failures are not reported: the transaction's
// own answer tells whether the cancel took.
#include <QObject>
#include <QString>

class CancelRunner : public QObject {
    Q_OBJECT
  public:
    CancelRunner(const QString &username, const QString &password, const QString &id,
                 const QString &host, quint16 port, const QString &secret);

  signals:
    void finished();

  public slots:
    void doWork();

  private:
    QString username_, password_, id_, host_;
    quint16 port_;
    QString secret_;
};
