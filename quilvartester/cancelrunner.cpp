/*
 * Runs one control request, "cancel", from connect to answer within doWork(), leaving out the
 * steps after the first that fails.
 */
#include "cancelrunner.h"

#include "exchange.h"

using tester::Exchange;

CancelRunner::CancelRunner(const QString &username, const QString &password, const QString &id,
                           const QString &host, quint16 port, const QString &secret)
    : username_(username), password_(password), id_(id), host_(host), port_(port), secret_(secret) {
}

void CancelRunner::doWork() {
    if (tester::controlSettingsComplete(username_, password_, id_, host_, port_)) {
        Exchange x;
        if (x.open(host_, port_).isEmpty()) {
            tester::addControlRequest(x, username_, password_, id_, "cancel", secret_);
            QString ignored;
            if (x.send())
                x.wait(false, &ignored);  // the answer is not looked at
        }
    }
    // Emitted on every path, incomplete settings and failed connects included; the Exchange has
    // left its scope by then, so its connection is already closed.
    emit finished();
}
