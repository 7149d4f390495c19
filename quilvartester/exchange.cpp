/*
 * Wraps a J_ connection and its one current transaction for code that must stay responsive while
 * it waits. A caller runs open(), newTrans(), add() for each field, send() and wait(), then reads
 * the reply as key/value pairs or as CSV. Both waiting loops run in short steps, handling queued
 * events and checking the stop flag, the caller's keepGoing and a deadline. The stop flag and the
 * time limits are shared by all Exchange objects, while the connection and transaction belong to
 * one object and end with it.
 */
#include "exchange.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMetaType>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace tester {

namespace {

// Atomic because runners on worker threads poll it while another thread may set it. It stays set
// until allowRequests() clears it.
std::atomic<bool> g_stop{false};
std::atomic<int> g_connectMs{kDefaultTimeLimits.connectMs};
std::atomic<int> g_replyMs{kDefaultTimeLimits.replyMs};
std::atomic<int> g_transactionMs{kDefaultTimeLimits.transactionMs};

// A limit as people read it: whole seconds, or milliseconds below one.
QString limitText(int ms) {
    // Only exact multiples of 1000 become seconds: 2000 gives "2 s", but 1500 gives "1500 ms".
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// Keys, values and host names leave as Latin-1, and replies are read back the same way; characters
// outside that set do not survive. The pointer from constData() on the result is valid only within
// the calling expression.
QByteArray latin1(const QString &s) {
    return s.toLatin1();
}

void processEvents() {
    // Runs what was queued to this thread (a stop, a deletion) without
    // needing an application object on worker threads.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Width of the lines of a connect failure: they are shown unwrapped, and a
// person must read the whole reason without scrolling.
constexpr int kReasonWidth = 72;

// What the tester checked the server against, and what to do about it.
QString trustAdvice() {
    const QString variable = QLatin1String(kTrustFileVariable);
    const QString what = QStringLiteral(
        "Quilvar's server.cert (in ~/.quilvar of the user who runs it), or the certificate of "
        "the CA that signed the server's certificate");
    const char *file = std::getenv(kTrustFileVariable);
    // An empty variable counts as unset, the same test open() makes before it hands the file to
    // J_SetSSLTrust().
    if (file && *file)
        return QStringLiteral(
                   "The tester trusts only the certificates in the file named by %1 "
                   "(now %2). Put %3, into that file, then try again.")
            .arg(variable, QDir::toNativeSeparators(QString::fromLocal8Bit(file)), what);
    return QStringLiteral(
               "%1 is not set, so the tester trusts only the system's certificate "
               "store. Set %1 to a file holding %2, then start the tester again.")
        .arg(variable, what);
}

// OpenSSL's queue as the library hands it over: "error:0A000086:SSL
// routines::certificate verify failed", with entries that say nothing at
// all ("error:00000001:lib(0)::reason(1)"). What is left of each entry is
// its words.
QString withoutErrorCodes(const QString &reason) {
    static const QRegularExpression empty(
        QStringLiteral("error:[0-9A-Fa-f]{8}:lib\\(0\\)::reason\\([0-9]+\\)(; )?"));
    static const QRegularExpression code(QStringLiteral("error:[0-9A-Fa-f]{8}:[^:;]*::?"));
    QString out = reason;
    // The order matters: the second pattern alone would leave "reason(1)" of an entry that says
    // nothing. For "error:0A000086:SSL routines::certificate verify failed" it removes everything
    // up to the double colon and keeps "certificate verify failed". Removing an empty last entry
    // can leave a "; " behind, which the loop cuts off.
    out.remove(empty).remove(code);
    while (out.endsWith(QLatin1String("; "))) out.chop(2);
    return out.trimmed();
}

// A failed connect as a person at the tester can act on it: an untrusted
// certificate names the trust variable and what to put there.
QString connectFailure(const QString &reason, const QString &host, quint16 port) {
    static const QRegularExpression verify(
        QStringLiteral("certificate verification failed: ([^;]*)"));
    static const QRegularExpression caFile(QStringLiteral("cannot load CA certificates: (.*)"));
    QString text;
    if (QRegularExpressionMatch m = verify.match(reason); m.hasMatch()) {
        // The last two texts go in through one arg() call, so a percent sign with a digit inside
        // the reason is not mistaken for the place of the advice.
        text = QStringLiteral("the certificate of %1:%2 was not accepted (%3). %4")
                   .arg(host)
                   .arg(port)
                   .arg(m.captured(1).trimmed(), trustAdvice());
    } else if (QRegularExpressionMatch m = caFile.match(reason); m.hasMatch()) {
        // The pattern captures the rest of the line, possibly several queued errors; the first one
        // left after the codes are removed is shown.
        QString why = withoutErrorCodes(m.captured(1)).section(QLatin1String("; "), 0, 0);
        text = QStringLiteral("the CA file named by %1 (%2) could not be read (%3).")
                   .arg(QLatin1String(kTrustFileVariable),
                        QDir::toNativeSeparators(
                            QString::fromLocal8Bit(std::getenv(kTrustFileVariable))),
                        why);
    } else {
        text = withoutErrorCodes(reason);
    }
    return Formatter::formatWrapLine(QStringLiteral("Error: Connection failed: %1").arg(text), 0,
                                     kReasonWidth);
}

}  // namespace

Exchange::~Exchange() {
    close();
}

// The transaction goes before the connection it belongs to. Both members are reset, so calling
// this again, or destroying the object afterwards, does nothing more.
void Exchange::close() {
    if (id_ != 0)
        J_DeleteTrans(&conn_, id_);
    id_ = 0;
    if (conn_)
        J_DestroyConn(&conn_);
    conn_ = nullptr;
}

TimeLimits timeLimits() {
    return {g_connectMs.load(), g_replyMs.load(), g_transactionMs.load()};
}

// Affects waits that start later, since open() and wait() read their limit once at the start.
// Neither of them reads the transaction limit; a limit other than the reply limit reaches wait()
// through limitMs.
void setTimeLimits(const TimeLimits &limits) {
    g_connectMs = limits.connectMs;
    g_replyMs = limits.replyMs;
    g_transactionMs = limits.transactionMs;
}

// Returns an empty string on success and otherwise the text to show. After a failure the
// connection object is kept until close() or the destructor releases it.
QString Exchange::open(const QString &host, quint16 port, const std::function<bool()> &keepGoing) {
    // Copies: a caller may hand over its own fields, which the events run
    // in the waits below can change.
    host_ = host;
    port_ = port;
    // Read once, so the deadline and the messages name the same limit even if setTimeLimits() is
    // called during the connect.
    const int limitMs = g_connectMs;
    QDeadlineTimer deadline(limitMs);
    J_InitConn(&conn_);
    if (!J_SetSSL(&conn_, latin1(host).constData(), port))
        return QStringLiteral("Error: Could not set connection method to SSL: connection to: %1:%2")
            .arg(host)
            .arg(port);
    const char *trust = std::getenv(kTrustFileVariable);
    if (trust && *trust && !J_SetSSLTrust(&conn_, trust, nullptr))
        return connectFailure(connectionError(), host_, port_);
    // Set before J_Connect(), so that the loop below, and not the library call, does the waiting
    // and can be stopped.
    if (!J_SetBlocking(&conn_, 0))
        return QStringLiteral("Error: Could not set non-blocking mode");
    report(QStringLiteral("Connecting to %1:%2 \u2026 up to %3")
               .arg(host_)
               .arg(port_)
               .arg(limitText(limitMs)));
    if (!J_Connect(&conn_))
        return connectFailure(connectionError(), host_, port_);
    // The connect runs in the background; a server that refuses us or whose
    // certificate does not verify fails it here, before anything is sent.
    while (J_ConnectionState(&conn_) == J_CONN_CONNECTING) {
        processEvents();
        // Checked right after the events, so a stop that was just delivered counts in this round
        // and takes precedence over an expired deadline.
        if (stopRequested() || (keepGoing && !keepGoing()))
            return QStringLiteral("Stopped");
        if (deadline.hasExpired())
            return QStringLiteral(
                       "Error: Connection failed: %1:%2 did not complete the TLS "
                       "connection within %3")
                .arg(host_)
                .arg(port_)
                .arg(limitText(limitMs));
        // The step is in milliseconds and the call takes microseconds, hence the factor 1000.
        J_Monitor_ex(&conn_, long(kStepMs) * 1000);
    }
    // The loop ends on any state other than connecting; only J_CONN_UP counts as success.
    if (J_ConnectionState(&conn_) != J_CONN_UP)
        return connectFailure(connectionError(), host_, port_);
    return QString();
}

// Replaces the current transaction, so read all that is needed from the old reply before calling
// this.
bool Exchange::newTrans() {
    if (id_ != 0)
        J_DeleteTrans(&conn_, id_);
    id_ = J_TransNew(&conn_);
    action_.clear();
    return id_ != 0;
}

void Exchange::add(const QString &key, const QString &value) {
    // Remembered only for the text that wait() reports. "b_action" takes precedence in either
    // order: "action" is kept just while nothing is stored, and a later "b_action" overwrites it.
    if (key == QLatin1String("b_action") || (key == QLatin1String("action") && action_.isEmpty()))
        action_ = value;
    J_TransKeyVal(&conn_, id_, latin1(key).constData(), latin1(value).constData());
}

void Exchange::onWait(std::function<void(const QString &)> report) {
    report_ = std::move(report);
}

void Exchange::report(const QString &text) {
    if (report_)
        report_(text);
}

// False without a transaction, which also catches a newTrans() that failed earlier and was not
// checked.
bool Exchange::send() {
    return id_ != 0 && J_TransSend(&conn_, id_) != 0;
}

// True only when the transaction is done. False with an empty error means that keepGoing ended the
// wait; every other failure fills in the error, which must not be null.
bool Exchange::wait(bool withMonitorEx, QString *error, const std::function<bool()> &keepGoing,
                    int limitMs) {
    error->clear();
    // Zero or a negative value selects the shared reply limit.
    if (limitMs <= 0)
        limitMs = g_replyMs;
    QDeadlineTimer deadline(limitMs);
    QString peer = QStringLiteral("%1:%2").arg(host_).arg(port_);
    report(action_.isEmpty()
               ? QStringLiteral("Waiting for %1 \u2026 up to %2").arg(peer, limitText(limitMs))
               : QStringLiteral("Waiting for %1 to answer %2 \u2026 up to %3")
                     .arg(peer, action_, limitText(limitMs)));
    while (J_CheckStatus(&conn_, id_) == J_TRANS_PENDING) {
        processEvents();
        if (stopRequested()) {
            *error = QStringLiteral("Stopped");
            return false;
        }
        if (keepGoing && !keepGoing())
            return false;
        if (deadline.hasExpired()) {
            *error = QStringLiteral("Error: No answer from %1:%2 within %3")
                         .arg(host_)
                         .arg(port_)
                         .arg(limitText(limitMs));
            return false;
        }
        int alive = withMonitorEx ? J_Monitor_ex(&conn_, long(kStepMs) * 1000) : J_Monitor(&conn_);
        if (alive != 1) {
            *error = QStringLiteral("Error: Unexpected disconnect: %1").arg(connectionError());
            return false;
        }
        // J_Monitor_ex() is given the step as its own waiting time; with J_Monitor() this sleep
        // paces the loop.
        if (!withMonitorEx)
            QThread::msleep(kStepMs);
    }
    // Leaving the loop only means the transaction is no longer pending, so the final state is
    // checked separately.
    if (J_CheckStatus(&conn_, id_) != J_TRANS_DONE) {
        *error = QStringLiteral("Error: Unexpected disconnect: %1").arg(connectionError());
        return false;
    }
    return true;
}

bool Exchange::isCsv() {
    return J_IsCommaDelimited(&conn_, id_) != 0;
}

QString Exchange::csv() {
    const char *text = J_GetCommaDelimited(&conn_, id_);
    return text ? QString::fromLatin1(text) : QString();
}

// Only a result of exactly 1 counts as parsed, while isCsv() accepts any non-zero result.
bool Exchange::parseCsv() {
    return J_ParseCommaDelimited(&conn_, id_) == 1;
}

int Exchange::numRows() {
    return J_NumRows(&conn_, id_);
}

QString Exchange::cell(const char *column, int row) {
    const char *v = J_GetCell(&conn_, id_, column, row);
    return v ? QString::fromLatin1(v) : QString();
}

// Keys are lower-cased, so look them up in lower case; of keys that differ only in case, the last
// one wins. A key without a value stays in the map with an empty string. The texts are copied
// before the key array is freed.
KeyValues Exchange::response() {
    KeyValues out;
    int count = 0;
    char **keys = J_ResponseKeys(&conn_, id_, &count);
    for (int i = 0; i < count; i++) {
        const char *v = J_ResponseParam(&conn_, id_, keys[i]);
        out.insert(QString::fromLatin1(keys[i]).toLower(), v ? QString::fromLatin1(v) : QString());
    }
    J_FreeResponseKeys(keys, count);
    return out;
}

QString Exchange::param(const char *key) {
    const char *v = J_ResponseParam(&conn_, id_, key);
    return v ? QString::fromLatin1(v) : QString();
}

// Tells an absent key from an empty value, which param() returns alike as an empty string.
bool Exchange::hasParam(const char *key) {
    return J_ResponseParam(&conn_, id_, key) != nullptr;
}

QString Exchange::connectionError() {
    return QString::fromLatin1(J_ConnectionError(&conn_));
}

bool controlSettingsComplete(const QString &username, const QString &password, const QString &id,
                             const QString &host, quint16 port) {
    return !username.isEmpty() && !password.isEmpty() && !id.isEmpty() && !host.isEmpty() &&
           port != 0;
}

void addControlRequest(Exchange &x, const QString &username, const QString &password,
                       const QString &id, const char *action, const QString &secret) {
    // Must come first, because add() writes into the current transaction. The result is not
    // checked here; send() returns false if there is none.
    x.newTrans();
    x.add(QStringLiteral("username"), username);
    x.add(QStringLiteral("password"), password);
    x.add(QStringLiteral("b_id"), id);
    x.add(QStringLiteral("b_action"), QLatin1String(action));
    if (!secret.isEmpty())
        x.add(QStringLiteral("b_sharedsecret"), secret);
}

// Reaches all Exchange objects on all threads. While the flag is set, new connects and waits also
// end with "Stopped" in their first round.
void requestStop() {
    g_stop = true;
}

void allowRequests() {
    g_stop = false;
}

bool stopRequested() {
    return g_stop;
}

void registerRunnerTypes() {
    // Queued signals between threads can carry this type only once it is registered, and the name
    // must match the spelling in the signal's signature.
    qRegisterMetaType<KeyValues>("QMap<QString, QString>");
}

}  // namespace tester
