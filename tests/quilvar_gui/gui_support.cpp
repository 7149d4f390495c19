/*
 * Lets a test drive a dialog by running Qt's event loop in short slices and looking widgets up by
 * object name. Modal boxes are answered from a timer, which still fires while a box blocks its
 * caller. Callback results go into atomics that a pump_until condition can poll.
 */
#include "gui_support.h"

#include <QElapsedTimer>
#include <QThread>

void pump(int ms) {
    pump_until([] { return false; }, ms);
}

bool pump_until(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    // Tested before the clock, so a condition already true succeeds even with ms 0.
    while (!done()) {
        if (clock.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(5);
    }
    return true;
}

int current_page(QObject *dialog) {
    return widget<QStackedWidget>(dialog, "stackedWidget")->currentIndex();
}

QStringList buttons(QObject *dialog) {
    QStringList out;
    // Drops the mnemonic marker from the copied text: "&Cancel" gives "Cancel".
    for (QAbstractButton *b : widget<QDialogButtonBox>(dialog, "buttonBox")->buttons())
        out << b->text().remove(QLatin1Char('&'));
    return out;
}

QAbstractButton *button(QObject *dialog, QDialogButtonBox::StandardButton which) {
    return widget<QDialogButtonBox>(dialog, "buttonBox")->button(which);
}

BoxCatcher::BoxCatcher() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // Null for no modal widget or another kind of dialog; that tick does nothing.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        count_++;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        box->accept();
    });
    timer_.start();
}

BoxCatcher::~BoxCatcher() = default;

void Recorder::on_done(void *thunk) {
    static_cast<Recorder *>(thunk)->done++;
}

void Recorder::on_cancel(b_gui_cancel_reason_t reason, void *thunk) {
    auto *r = static_cast<Recorder *>(thunk);
    // Stored before the count rises, so whoever sees canceled change can read the reason.
    r->reason = int(reason);
    r->canceled++;
}

std::map<std::string, std::string> entry_map(J_kvs_t *entry) {
    std::map<std::string, std::string> out;
    if (!entry)
        return out;
    for (size_t i = 0; i < J_kvs_count(entry); i++)
        out[J_kvs_key_at(entry, i)] = J_kvs_value_at(entry, i);
    // The strings are copied by now; the caller must not use entry again.
    J_kvs_destroy(entry);
    return out;
}

// Qt's X11 platform keeps a D-Bus connection block to the end of the
// process; it is no leak of ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
