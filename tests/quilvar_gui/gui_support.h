#pragma once
// Helpers for tests of the entry dialog: widgets by object name, pumping Qt
// events, answering message boxes, and a recording completion / cancel
// callback.
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "quilvar/gui.h"

class QuilvarGUIDialog;

// Readable failures for QString values.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

template <class T = QWidget>
T *widget(QObject *root, const char *name) {
    T *w = root->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget named %s", name);
    return w;
}

// Runs Qt events for ms milliseconds.
void pump(int ms);
// Runs Qt events until done() or ms milliseconds have passed; done()'s answer.
bool pump_until(const std::function<bool()> &done, int ms);

int current_page(QObject *dialog);
// The texts of buttonBox's buttons, in order ("OK", "Cancel").
QStringList buttons(QObject *dialog);
QAbstractButton *button(QObject *dialog, QDialogButtonBox::StandardButton which);

// Answers every application-modal message box that opens while it lives,
// remembering title and text.
class BoxCatcher {
  public:
    BoxCatcher();
    ~BoxCatcher();
    int count() const { return count_; }
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;

  private:
    QTimer timer_;
    int count_ = 0;
};

// Counts completion and cancel callbacks (thunk: the Recorder).
struct Recorder {
    std::atomic<int> done{0};
    std::atomic<int> canceled{0};
    std::atomic<int> reason{-1};
    static void on_done(void *thunk);
    static void on_cancel(b_gui_cancel_reason_t reason, void *thunk);
};

// The entry dictionary as a map (and destroys the copy).
std::map<std::string, std::string> entry_map(J_kvs_t *entry);
