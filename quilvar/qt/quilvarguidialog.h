#pragma once
// The one window of quilvar-gui: the running transaction's status, and card
// entry without a terminal (a keyboard-wedge swipe, keyed card data, a phone
// number). It keeps itself in front and focused so a wedge reader's
// keystrokes always reach it, and refuses to be closed.
//
// Threads: it lives on the main thread and runs only while the main thread
// pumps Qt events. entry_type(), entry_data(), reset_data() and
// set_cancel_cb() may be called from any thread: the entry state they touch
// is held under a lock (see EntryState below); every other slot is reached
// through queued invocations or Qt signals on the main thread.
#include <QDialog>
#include <QTimer>
#include <mutex>

#include "quilvar/gui.h"
#include "quilvar/qt/quilvarguidialog_form.h"

class QSignalMapper;
class QLineEdit;

Q_DECLARE_METATYPE(b_gui_cb)
Q_DECLARE_METATYPE(b_gui_cancel_cb)

class QuilvarGUIDialog : public QDialog {
    Q_OBJECT

  public:
    explicit QuilvarGUIDialog(b_gui_mode_t mode, QWidget *parent = nullptr);
    ~QuilvarGUIDialog() override;

  public slots:
    void show();
    void hide();
    void show_status();
    void show_swipe(b_gui_cb done_cb, void *thunk);
    void show_keyed(int data, b_gui_cb done_cb, void *thunk, QString account, QString exp,
                    QString zip);
    void show_phone(b_gui_cb done_cb, void *thunk);
    void set_status(QString status);
    // Takes effect before it returns, from any thread: once it has returned,
    // the callback it replaced is not running and will not be called.
    void set_cancel_cb(b_gui_cancel_cb cancel_cb, void *thunk);
    void set_can_cancel(bool can);
    b_gui_entrytype_t entry_type();
    // A new copy of the entry dictionary, the caller's to destroy.
    J_kvs_t *entry_data();
    // Entry type 0, an empty dictionary, the entry timeout stopped, Cancel
    // offered again, the completion callback forgotten; the cancel callback
    // stays. From another thread it waits for a completion callback under
    // way, so none for the old entry runs after it returns.
    void reset_data();
    void display_error(QString msg);

  private slots:
    void get_entry_data_swipe();
    void get_entry_data_keyed();
    void do_canceled();
    void do_timeout();
    void focus_dialog();
    void keyedNext();
    void keyedPrevious();
    void widgetFocusChanged(QWidget *old, QWidget *now);
    void keyedButton(QString num);
    void keyedClear();
    void keyedBackspace();

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

  private:
    void get_entry_data_keyed_card();
    void get_entry_data_keyed_phone();
    void do_cancel(b_gui_cancel_reason_t reason);
    void set_buttons(b_gui_entrytype_t type, bool can);
    void reset_state();
    void connectSignalsSlots();
    // Publishes a completed entry (type and dictionary together) and calls
    // the completion callback.
    void complete_entry(b_gui_entrytype_t type, J_kvs_t *entry);
    // Stores the running entry's completion callback, starts its timeout.
    void begin_entry(b_gui_cb done_cb, void *thunk);

    QTimer swipe_timer_;  // 600 ms: get_entry_data_swipe
    QTimer focus_timer_;  // 20 ms: focus_dialog
    QTimer entry_timer_;  // 900000 ms: do_timeout

    // Entry state shared with the event-loop thread. `lock` guards every
    // field; `calling` is held (and `lock` not) while a completion or cancel
    // callback runs, so clearing a callback from another thread waits for
    // one under way instead of racing it. Recursive: a callback may call
    // back into the dialog on the main thread.
    struct EntryState {
        std::mutex lock;
        std::recursive_mutex calling;
        b_gui_entrytype_t type = B_GUI_ENTRY_NONE;
        J_kvs_t *data = nullptr;
        bool can_cancel = true;
        b_gui_cb done_cb = nullptr;
        void *done_thunk = nullptr;
        b_gui_cancel_cb cancel_cb = nullptr;
        void *cancel_thunk = nullptr;
        // The entry timeout belongs to the entry that started it; a reset
        // from another thread disarms it at once and leaves the stop of the
        // timer itself to the main thread.
        bool timeout_armed = false;
        // Swipe text length at the previous poll tick; part of the entry
        // state, so a swipe cut off mid-typing cannot complete the next one
        // early.
        int swipe_len = 0;
    } entry_;

    QSignalMapper *mapper_;
    QLineEdit *keypad_target_ = nullptr;
    int keyed_variant_ = 0;  // 0 card data, 1 phone number
    b_gui_mode_t mode_;
    Ui_QuilvarGUIDialog ui_;
};
