/*
 * Sends a status request over one connection again and again and turns the answers into signals,
 * until a stop, a failed send or a failed wait ends the loop. The mutex guards the running flag,
 * and open and wait get the same check as a callback. Both ways out of doWork emit finished.
 */
#include "statusrunner.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>

#include "exchange.h"

using tester::Exchange;

StatusRunner::StatusRunner(const QString &username, const QString &password, const QString &id,
                           const QString &host, quint16 port, const QString &secret)
    : username_(username), password_(password), id_(id), host_(host), port_(port), secret_(secret) {
}

bool StatusRunner::isTrue(const QString &text) {
    // The whole text must match, ignoring case: "YES" is true, " yes" with its space is not.
    for (const char *yes : {"yes", "y", "true", "t", "1"})
        if (text.compare(QLatin1String(yes), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool StatusRunner::isRunning() {
    QMutexLocker lock(&mutex_);
    return running_;
}

void StatusRunner::stopStatus() {
    QMutexLocker lock(&mutex_);
    running_ = false;
    stopped_ = true;
}

void StatusRunner::doWork() {
    if (!tester::controlSettingsComplete(username_, password_, id_, host_, port_)) {
        emit finished();
        return;
    }
    {
        QMutexLocker lock(&mutex_);
        // With stopped_ already true this leaves running_ false, so the loop breaks before its
        // first request.
        running_ = !stopped_;
    }
    auto keepGoing = [this] { return isRunning(); };
    Exchange x;
    // An empty result means the connection is open; otherwise polling is skipped, but close and
    // finished still follow.
    if (x.open(host_, port_, keepGoing).isEmpty()) {
        for (;;) {
            QCoreApplication::processEvents();  // a queued stopStatus runs here
            if (!isRunning())
                break;
            tester::addControlRequest(x, username_, password_, id_, "status", secret_);
            QString error;
            if (!x.send() || !x.wait(true, &error, keepGoing))
                break;
            if (x.isCsv())
                continue;
            // Another code does not end polling: the text becomes a placeholder, cancelling is
            // turned off and the request is repeated.
            if (x.param("b_errorcode").compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) !=
                0) {
                emit updateStatus(QStringLiteral("WORKING..."), false);
                QThread::msleep(tester::kStepMs);
                continue;
            }
            bool cancelable = x.hasParam("b_cancelable") && isTrue(x.param("b_cancelable"));
            // Absent fields leave no stray separator: "A" and "C" without verbiage give "A - C".
            QStringList parts;
            for (const char *key : {"b_status", "verbiage", "b_represent"})
                if (x.hasParam(key))
                    parts << x.param(key);
            if (parts.isEmpty())
                continue;
            emit updateStatus(parts.join(QStringLiteral(" - ")), cancelable);
            QThread::msleep(tester::kStepMs);
        }
    }
    x.close();
    emit finished();
}
