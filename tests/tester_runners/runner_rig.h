#pragma once
// What the runner tests share: a Qt application object for the test's main
// thread (the "GUI thread" the runners report to), each runner on its own
// thread wired the way the main window wires it, and the record of what it
// reported, delivered by queued calls as the window gets them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QThread>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cancelrunner.h"
#include "exchange.h"
#include "statusrunner.h"
#include "transrunner.h"

namespace runner_test {

using Map = QMap<QString, QString>;

inline void ensureApp() {
    static int argc = 1;
    static char name[] = "tester_runners_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    tester::registerRunnerTypes();
}

// Processes the GUI thread's events until done() holds; a guard against a
// hang, not a timing check (a minute is far beyond any run).
inline bool pumpUntil(const std::function<bool()> &done, int limitMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// What a TransRunner reported, in order of arrival on the GUI thread.
struct TransReport {
    std::vector<std::string> order;  // "badJadmin", "map", "text", "finished"
    std::vector<QString> badJadmin;
    std::vector<QString> waits;  // what it said it waits for, in order
    Map request, response;
    QString text, pellog, ljdlog;
    bool threadDone = false;
};

template <typename Runner>
QThread *startOnThread(Runner *runner, bool *threadDone) {
    auto *t = new QThread;
    runner->moveToThread(t);
    QObject::connect(t, &QThread::started, runner, &Runner::doWork);
    QObject::connect(runner, qOverload<>(&Runner::finished), t, &QThread::quit);
    QObject::connect(runner, qOverload<>(&Runner::finished), runner, &QObject::deleteLater);
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    QObject::connect(
        t, &QThread::finished, QCoreApplication::instance(), [threadDone] { *threadDone = true; },
        Qt::QueuedConnection);
    t->start();
    return t;
}

struct Jadmin {
    QString user, password, host;
    quint16 port = 0;
    QString level;
};

// Runs one request through a TransRunner and waits for its thread to end.
inline TransReport runTrans(const Map &request, quint16 port, const Jadmin &j = {},
                            const QString &host = QStringLiteral("127.0.0.1")) {
    ensureApp();
    TransReport rep;
    auto *ctx = QCoreApplication::instance();
    auto *r = new TransRunner(request, host, port, j.user, j.password, j.host, j.port, j.level);
    QObject::connect(
        r, &TransRunner::badJadmin, ctx,
        [&rep](QString e) {
            rep.order.push_back("badJadmin");
            rep.badJadmin.push_back(e);
        },
        Qt::QueuedConnection);
    QObject::connect(
        r,
        qOverload<QMap<QString, QString>, QMap<QString, QString>, QString, QString>(
            &TransRunner::finished),
        ctx,
        [&rep](Map q, Map a, QString pel, QString ljd) {
            rep.order.push_back("map");
            rep.request = q;
            rep.response = a;
            rep.pellog = pel;
            rep.ljdlog = ljd;
        },
        Qt::QueuedConnection);
    QObject::connect(
        r, qOverload<QString, QString>(&TransRunner::finished), ctx,
        [&rep](QString text, QString pel) {
            rep.order.push_back("text");
            rep.text = text;
            rep.pellog = pel;
        },
        Qt::QueuedConnection);
    QObject::connect(
        r, qOverload<>(&TransRunner::finished), ctx, [&rep] { rep.order.push_back("finished"); },
        Qt::QueuedConnection);
    QObject::connect(
        r, &TransRunner::waiting, ctx, [&rep](QString what) { rep.waits.push_back(what); },
        Qt::QueuedConnection);
    startOnThread(r, &rep.threadDone);
    pumpUntil([&] { return rep.threadDone; });
    QCoreApplication::processEvents();  // the last queued reports
    return rep;
}

// A TCP listener on loopback that takes connections and never starts TLS
// (nor says anything): the tester's handshake waits on it.
struct MutePeer {
    int fd = -1, conn = -1;
    quint16 port = 0;
    MutePeer() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    // Whether a client connected within limitMs (a guard, not a timing
    // check); the connection stays open and silent.
    bool accepted(int limitMs = 60000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, limitMs) != 1)
            return false;
        conn = accept(fd, nullptr, nullptr);
        return conn >= 0;
    }
    ~MutePeer() {
        for (int f : {conn, fd})
            if (f >= 0)
                close(f);
    }
    MutePeer(const MutePeer &) = delete;
    MutePeer &operator=(const MutePeer &) = delete;
};

// The exchanges' time limits for one test or case; the defaults come back
// after it.
struct Limits {
    Limits(int connectMs, int replyMs) { tester::setTimeLimits({connectMs, replyMs, replyMs}); }
    ~Limits() { tester::setTimeLimits(tester::kDefaultTimeLimits); }
    Limits(const Limits &) = delete;
    Limits &operator=(const Limits &) = delete;
};

}  // namespace runner_test
