#pragma once
// Polls Quilvar for the status of one transaction (by its b_id) on a worker
// thread until told to stop; each answer worth showing goes out as
// updateStatus, followed by a 100 ms pause.
#include <QMutex>
#include <QObject>
#include <QString>

class StatusRunner : public QObject {
    Q_OBJECT
  public:
    StatusRunner(const QString &username, const QString &password, const QString &id,
                 const QString &host, quint16 port, const QString &secret);

  signals:
    void updateStatus(QString status, bool cancelable);
    void finished();

  public slots:
    void doWork();
    // Delivered into the poller's own thread while it processes events;
    // polling ends within one wait step.
    void stopStatus();

  private:
    static bool isTrue(const QString &text);
    bool isRunning();

    QMutex mutex_;
    bool running_ = false;
    bool stopped_ = false;  // a stop that came before polling began still counts
    QString username_, password_, id_, host_;
    quint16 port_;
    QString secret_;

    friend class StatusRunnerTest;
};
