#pragma once
// What the window tests share: the application object, widgets found by
// their object names, pumping the event loop until a condition holds, and
// acting on the modal dialog a click opens once it is up.
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QProcess>
#include <QStackedWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "tester_runners/runner_rig.h"

// Texts in a failed expectation read as text, not as UTF-16 units.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace window_test {

// The application on the offscreen platform, made once per process.
inline void ensureOffscreenApp() {
    static int argc = 1;
    static char name[] = "tester_window_test";
    static char *argv[] = {name, nullptr};
    if (QApplication::instance())
        return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);
}

template <typename W>
W *child(QWidget *w, const char *name) {
    return w->findChild<W *>(QString::fromLatin1(name));
}

inline int page(QWidget *w) {
    return child<QStackedWidget>(w, "screens")->currentIndex();
}

inline QString resultText(QWidget *w) {
    return child<QTextEdit>(w, "resultEdit")->toPlainText();
}

using runner_test::pumpUntil;

// The text of a PDF file as laid out on its pages.
inline QString pdfText(const QString &path) {
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!text.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(text.readAllStandardOutput());
}

// Runs act on the next modal widget that opens (a dialog opened by exec()
// in a slot the test is about to trigger). The watch ends with the first
// modal widget; delete the timer it gives when none may come.
inline QPointer<QTimer> onModal(std::function<void(QWidget *)> act) {
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *m = QApplication::activeModalWidget();
        if (!m)
            return;
        timer->stop();
        timer->deleteLater();
        act(m);
    });
    timer->start();
    return timer;
}

}  // namespace window_test
