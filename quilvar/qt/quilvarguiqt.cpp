// The user-interface calls of quilvar-gui: one Qt application and one entry
// dialog, both made on the main thread, which then is Qt's interface thread.
//
// Whatever changes what the dialog shows is handed to the main thread as a
// queued slot invocation, so the event-loop thread never touches a widget;
// the queued calls run at the next b_gui_process_events, in the order they
// were made. The entry type, the entry data, the reset and the cancel
// callback are called at once: the dialog holds that state under its own
// lock, and a cleared cancel callback is never called once the clearing
// call has returned (the service frees the transaction right after).
//
// The two pointers are written only by b_gui_init and b_gui_destroy on the
// main thread, before the event-loop thread starts and after it has ended.
#include <QApplication>
#include <QMetaObject>

#include "quilvar/gui.h"
#include "quilvar/qt/quilvarguidialog.h"

namespace {

QApplication *g_app = nullptr;
QuilvarGUIDialog *g_dialog = nullptr;

// Feature bit 8 is reported as the interface always has; nothing tests it.
constexpr unsigned kFeatures = B_GUI_FEATURE_SWIPE | B_GUI_FEATURE_KEYED | 8;

QString text_arg(const char *text) {
    return text ? QString::fromUtf8(text) : QString();
}

}  // namespace

unsigned b_gui_features(void) {
    return kFeatures;
}

int b_gui_init(int *argc, char **argv, b_gui_mode_t mode, char *, size_t) {
    if (g_app)
        return 1;
    g_app = new QApplication(*argc, argv);
    g_dialog = new QuilvarGUIDialog(mode, nullptr);
    qRegisterMetaType<b_gui_cb>("b_gui_cb");
    qRegisterMetaType<b_gui_cancel_cb>("b_gui_cancel_cb");
    return 1;
}

void b_gui_process_events(void) {
    if (g_app)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void b_gui_destroy(void) {
    // Invocations still queued for the dialog go with it.
    delete g_dialog;
    g_dialog = nullptr;
    delete g_app;
    g_app = nullptr;
}

void b_gui_set_status(const char *text) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "set_status", Qt::QueuedConnection,
                                  Q_ARG(QString, text_arg(text)));
}

void b_gui_set_can_cancel(int can_cancel) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "set_can_cancel", Qt::QueuedConnection,
                                  Q_ARG(bool, can_cancel != 0));
}

void b_gui_set_cancel_cb(b_gui_cancel_cb cb, void *thunk) {
    if (g_dialog)
        g_dialog->set_cancel_cb(cb, thunk);
}

void b_gui_show(void) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "show", Qt::QueuedConnection);
}

void b_gui_show_status(void) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "show_status", Qt::QueuedConnection);
}

void b_gui_show_swipe(b_gui_cb cb, void *thunk) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "show_swipe", Qt::QueuedConnection, Q_ARG(b_gui_cb, cb),
                                  Q_ARG(void *, thunk));
}

void b_gui_show_keyed(unsigned fields, b_gui_cb cb, void *thunk, const char *account,
                      const char *expiry, const char *zip) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "show_keyed", Qt::QueuedConnection,
                                  Q_ARG(int, int(fields)), Q_ARG(b_gui_cb, cb),
                                  Q_ARG(void *, thunk), Q_ARG(QString, text_arg(account)),
                                  Q_ARG(QString, text_arg(expiry)), Q_ARG(QString, text_arg(zip)));
}

void b_gui_show_phone(b_gui_cb cb, void *thunk) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "show_phone", Qt::QueuedConnection, Q_ARG(b_gui_cb, cb),
                                  Q_ARG(void *, thunk));
}

void b_gui_hide(void) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "hide", Qt::QueuedConnection);
}

b_gui_entrytype_t b_gui_entry_type(void) {
    return g_dialog ? g_dialog->entry_type() : B_GUI_ENTRY_NONE;
}

J_kvs_t *b_gui_entry_data(void) {
    return g_dialog ? g_dialog->entry_data() : nullptr;
}

void b_gui_reset(void) {
    if (g_dialog)
        g_dialog->reset_data();
}

void b_gui_display_error(const char *text) {
    if (g_dialog)
        QMetaObject::invokeMethod(g_dialog, "display_error", Qt::DirectConnection,
                                  Q_ARG(QString, text_arg(text)));
}
