#include "cancelrunner.h"

#include <QThread>

#include "exchange.h"

using tester::Exchange;

CancelRunner::CancelRunner(const QString &username, const QString &password, const QString &id,
                           const QString &host, quint16 port, const QString &secret)
    : username_(username), password_(password), id_(id), host_(host), port_(port), secret_(secret) {}

void CancelRunner::doWork() {
    if (!username_.isEmpty() && !password_.isEmpty() && !id_.isEmpty() && !host_.isEmpty() &&
        port_ != 0) {
        Exchange x;
        if (x.open(host_, port_).isEmpty()) {
            x.newTrans();
            x.add(QStringLiteral("username"), username_);
            x.add(QStringLiteral("password"), password_);
            x.add(QStringLiteral("b_id"), id_);
            x.add(QStringLiteral("b_action"), QStringLiteral("cancel"));
            if (!secret_.isEmpty())
                x.add(QStringLiteral("b_sharedsecret"), secret_);
            QString ignored;
            if (x.send())
                x.wait(false, &ignored);  // the answer is not looked at
        }
    }
    emit finished();
}
