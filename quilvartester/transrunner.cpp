/*
 * Runs one request and brackets it with log requests to the payment server. doWork() goes through
 * three steps in a fixed order: start the log buffer, send the transaction, pull the buffer. Each
 * step has its own Exchange, which is gone before the next step connects. The steps share the
 * jadmin fields: clearing them in the first step is what makes the last one do nothing.
 */
#include "transrunner.h"

#include "exchange.h"

using tester::Exchange;

namespace {

// Room the payment server keeps for one request's log: 20 MiB.
const char *const kLogBufferSize = "20971520";

bool ieq(const QString &a, const char *b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

TransRunner::TransRunner(const QMap<QString, QString> &request, const QString &host, quint16 port,
                         const QString &jadminUsername, const QString &jadminPassword,
                         const QString &jadminHost, quint16 jadminPort,
                         const QString &jadminLogLevel)
    : request_(request),
      host_(host),
      port_(port),
      jadminUsername_(jadminUsername),
      jadminPassword_(jadminPassword),
      jadminHost_(jadminHost),
      jadminPort_(jadminPort),
      jadminLogLevel_(jadminLogLevel) {
}

// The log level is not part of this test; startPelloxLogBuffer() checks it separately.
bool TransRunner::jadminSet() const {
    return !jadminUsername_.isEmpty() && !jadminPassword_.isEmpty() && !jadminHost_.isEmpty() &&
           jadminPort_ != 0;
}

void TransRunner::clearJadmin() {
    jadminUsername_.clear();
    jadminPassword_.clear();
    jadminHost_.clear();
    jadminPort_ = 0;
}

void TransRunner::reportWaits(Exchange &x) {
    x.onWait([this](const QString &what) { emit waiting(what); });
}

// Returns an empty string on success and leaves the request unfinished: the caller adds the fields
// its own command needs and then calls send(). After a failed open no transaction is begun and the
// error text is returned.
QString TransRunner::openLogging(Exchange &x, const char *what) {
    reportWaits(x);
    QString error = x.open(jadminHost_, jadminPort_);
    if (error.isEmpty()) {
        x.newTrans();
        x.add(QStringLiteral("username"), jadminUsername_);
        x.add(QStringLiteral("password"), jadminPassword_);
        x.add(QStringLiteral("action"), QStringLiteral("setlogging"));
        x.add(QStringLiteral("setlogging"), QLatin1String(what));
    }
    return error;
}

// Two replies count as success, compared without regard to case: code AUTH, or a verbiage saying
// that a buffer already exists.
void TransRunner::startPelloxLogBuffer() {
    if (!jadminSet() || jadminLogLevel_.isEmpty()) {
        clearJadmin();  // nothing to pull afterwards either
        return;
    }
    QString error;
    {
        Exchange x;
        error = openLogging(x, "buffer");
        if (error.isEmpty()) {
            x.add(QStringLiteral("buffer_size"), QLatin1String(kLogBufferSize));
            x.add(QStringLiteral("debug"), jadminLogLevel_);
            // The chain stops at the first failure. wait() writes its reason straight into error,
            // so its branch is empty on purpose.
            if (!x.send())
                error = QStringLiteral("Error: Failed to request log buffering");
            else if (!x.wait(false, &error))
                ;  // error holds the reason
            else if (x.isCsv())
                error = QStringLiteral("Unexpected CSV data returned");
            else if (!ieq(x.param("code"), "AUTH") &&
                     !ieq(x.param("verbiage"), "A buffer already exists"))
                error = QStringLiteral("Pellox log buffering could not be started");
        }
    }
    if (!error.isEmpty()) {
        emit badJadmin(error);
        clearJadmin();
    }
}

// Returns an empty log when the credentials are unset or the pull fails. The reply "No current
// buffer" is not treated as an error; its text is handed back as the log.
QString TransRunner::pullPelloxLogBuffer() {
    if (!jadminSet())
        return QString();
    QString error, log;
    {
        Exchange x;
        error = openLogging(x, "getbuffer");
        if (error.isEmpty()) {
            if (!x.send())
                error = QStringLiteral("Error: Failed to pull log data from Pellox");
            else if (!x.wait(true, &error))
                ;  // error holds the reason
            else if (x.isCsv())
                error = QStringLiteral("Unexpected CSV data returned");
            else if (ieq(x.param("code"), "AUTH"))
                log = x.param("buffer");
            else if (ieq(x.param("verbiage"), "No current buffer"))
                log = x.param("verbiage");
            else
                error = QStringLiteral("%1\n%2").arg(x.param("code"), x.param("verbiage"));
        }
    }
    if (!error.isEmpty())
        emit badJadmin(error);
    return log;
}

void TransRunner::doWork() {
    startPelloxLogBuffer();

    QString text;
    QMap<QString, QString> response;
    {
        Exchange x;
        reportWaits(x);
        // From here on text decides the outcome: left empty, the answer is the map in response;
        // otherwise it holds an error or the CSV data.
        text = x.open(host_, port_);
        if (text.isEmpty()) {
            x.newTrans();
            for (auto it = request_.cbegin(); it != request_.cend(); ++it)
                x.add(it.key(), it.value());
            if (!x.send())
                text = QStringLiteral("Error: Failed to send transaction to Quilvar");
            else if (!x.wait(false, &text, {}, tester::timeLimits().transactionMs))
                ;  // text holds the reason
            else if (x.isCsv())
                text = x.csv();
            else
                response = x.response();
        }
    }
    // Pulled even when the transaction failed, so the log accompanies an error too.
    QString pellog = pullPelloxLogBuffer();

    if (!text.isEmpty()) {
        emit finished(text, pellog);
    } else {
        QString ljdlog = response.take(QStringLiteral("b_ljdlog"));
        emit finished(request_, response, pellog, ljdlog);
    }
    emit finished();
}
