#include "quilvar/qt/quilvarguidialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSignalMapper>
#include <QStackedWidget>
#include <QStyle>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>
#include <functional>
#include <utility>

#include "jstdlib/wipe.h"
#include "quilvar/qt/forcewindow.h"
#include "quilvar/qt/wedge.h"

namespace {

enum Page { kPageStatus = 0, kPageSwipe = 1, kPageKeyed = 2 };

constexpr int kSwipePollMs = 600;
constexpr int kFocusMs = 20;
constexpr int kEntryTimeoutMs = 900000;
// Card numbers have at most 19 digits; the field takes 30.
constexpr int kLongestCardNumber = 19;

// The entry timeout; tests that need it to run out set
// QUILVAR_GUI_ENTRY_TIMEOUT_MS (a positive number of milliseconds) in the
// service's environment instead of waiting a quarter of an hour.
int entry_timeout_ms() {
    bool ok = false;
    int ms = qEnvironmentVariableIntValue("QUILVAR_GUI_ENTRY_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : kEntryTimeoutMs;
}

// Return or Enter in a field: the dialog's OK, whatever the field holds. A
// line edit signals Return only when its validator or mask accepts the
// text, so an empty card number or a half-typed phone number would
// otherwise ignore the key, and the clerk would never hear why.
class ReturnIsOk : public QObject {
  public:
    ReturnIsOk(QObject *parent, std::function<void()> ok) : QObject(parent), ok_(std::move(ok)) {}

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        int key = static_cast<QKeyEvent *>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return QObject::eventFilter(watched, event);
        ok_();
        return true;
    }

  private:
    std::function<void()> ok_;
};

// The touchscreen layout at its fonts: each field wide enough to show its
// longest value whole, so the clerk can check what was typed, and the keys
// one size to hit. At 800 x 600 that leaves too little width for a label
// beside the card number and a long label beside its field: the card
// number's label goes above it, and the long labels wrap.
void fit_touchscreen(Ui_QuilvarGUIDialog &ui) {
    QToolButton *keys[] = {ui.key7Btn, ui.key8Btn,     ui.key9Btn, ui.key4Btn,
                           ui.key5Btn, ui.key6Btn,     ui.key1Btn, ui.key2Btn,
                           ui.key3Btn, ui.keyClearBtn, ui.key0Btn, ui.keyBackspaceBtn};
    // As wide as the widest key's text and the style's margins, no wider:
    // a tool button's own hint adds two blanks, which the fields need more.
    QStyle *style = ui.key0Btn->style();
    int around = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin) +
                      style->pixelMetric(QStyle::PM_DefaultFrameWidth));
    QSize key;
    for (QToolButton *k : keys)
        key = key.expandedTo(
            QSize(k->fontMetrics().horizontalAdvance(k->text()) + around, k->sizeHint().height()));
    for (QToolButton *k : keys) k->setFixedSize(key);

    QFontMetrics fm(ui.cardNumEdit->font());
    QChar widest = QLatin1Char('0');
    for (char d = '1'; d <= '9'; d++)
        if (fm.horizontalAdvance(QLatin1Char(d)) > fm.horizontalAdvance(widest))
            widest = QLatin1Char(d);
    // What a line edit adds around its text: its size hint is 17 "x" wide
    // plus margins and frame. One pixel more for the cursor after the last
    // character, or the text scrolls.
    auto fit = [&](QLineEdit *edit, const QString &longest) {
        int around = edit->sizeHint().width() - 17 * fm.horizontalAdvance(QLatin1Char('x'));
        edit->setMinimumWidth(around + fm.horizontalAdvance(longest) + 1);
    };
    // The longest card number there is; longer text scrolls in its field.
    fit(ui.cardNumEdit, QString(kLongestCardNumber, widest));
    fit(ui.expDateEdit, QString(ui.expDateEdit->maxLength(), widest));
    fit(ui.cvvEdit, QString(ui.cvvEdit->maxLength(), widest));
    fit(ui.zipCodeEdit, QString(ui.zipCodeEdit->maxLength(), widest));
    fit(ui.phoneEdit, ui.phoneEdit->inputMask()
                          .section(QLatin1Char(';'), 0, 0)
                          .replace(QLatin1Char('9'), widest));

    ui.horizontalLayout_3->setDirection(QBoxLayout::TopToBottom);
    for (QLabel *label :
         {ui.expDateLabel, ui.giftPinLabel, ui.cvvLabel, ui.zipCodeLabel, ui.label_2})
        label->setWordWrap(true);
}

// Stores a field's text as Latin-1 under key when it is not empty.
void store_field(J_kvs_t *entry, const char *key, const QString &text) {
    if (text.isEmpty())
        return;
    QByteArray bytes = text.toLatin1();
    J_kvs_setn(entry, key, bytes.constData(), size_t(bytes.size()));
    J_wipe(bytes.data(), size_t(bytes.size()));
}

}  // namespace

QuilvarGUIDialog::QuilvarGUIDialog(b_gui_mode_t mode, QWidget *parent)
    : QDialog(parent), mapper_(new QSignalMapper(this)), mode_(mode) {
    ui_.setupUi(this);

    swipe_timer_.setInterval(kSwipePollMs);
    focus_timer_.setInterval(kFocusMs);
    entry_timer_.setInterval(entry_timeout_ms());
    entry_timer_.setSingleShot(true);

    // A parentless widget is a window whatever its type, so both forms are
    // the same top-level window; full screen only adds the window state.
    Qt::WindowFlags flags =
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    bool fullscreen = mode_ & B_GUI_MODE_FULLSCREEN;
    if (fullscreen)
        setWindowState(Qt::WindowFullScreen);

    QToolButton *digits[] = {ui_.key0Btn, ui_.key1Btn, ui_.key2Btn, ui_.key3Btn, ui_.key4Btn,
                             ui_.key5Btn, ui_.key6Btn, ui_.key7Btn, ui_.key8Btn, ui_.key9Btn};
    if (mode_ & B_GUI_MODE_TOUCHSCREEN) {
        QFont big = font();
        big.setPointSize(32);
        setFont(big);
        QFont keys = font();
        keys.setPointSize(42);
        for (QToolButton *b : digits) b->setFont(keys);
        fit_touchscreen(ui_);
        if (!fullscreen)
            setFixedSize(800, 600);
    } else {
        ui_.keyPadGroup->hide();
        if (!fullscreen)
            setFixedSize(400, 300);
    }

    // The capture field takes the reader's keystrokes while invisible; it
    // keeps no undo history of the track data.
    ui_.cardEntryEdit->setMinimumSize(0, 0);
    ui_.cardEntryEdit->setMaximumSize(0, 0);
    ui_.cardEntryEdit->setUndoRedoEnabled(false);

    // ASCII digits only: \d would also take other scripts' digits, which
    // reach the payment server as "?" once the text is Latin-1.
    auto *digits_only =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]+")), this);
    ui_.cardNumEdit->setValidator(digits_only);
    ui_.expDateEdit->setValidator(digits_only);
    ui_.cvvEdit->setValidator(digits_only);
    // The other free-text fields take printable Latin-1 only, typed or
    // pasted: a TAB or an escape in a ZIP or gift PIN would go upstream as
    // it is, and a character Latin-1 lacks would go as "?".
    auto *printable = new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[\\x{20}-\\x{7E}\\x{A0}-\\x{AC}\\x{AE}-\\x{FF}]*")),
        this);
    ui_.giftPinEdit->setValidator(printable);
    ui_.zipCodeEdit->setValidator(printable);

    reset_state();
    connectSignalsSlots();
}

QuilvarGUIDialog::~QuilvarGUIDialog() {
    // The widgets going away move the application's focus, which must no
    // longer reach this half-destroyed dialog.
    disconnect(qApp, nullptr, this, nullptr);
    std::lock_guard<std::mutex> lock(entry_.lock);
    J_kvs_destroy(entry_.data);
    entry_.data = nullptr;
}

void QuilvarGUIDialog::connectSignalsSlots() {
    connect(qApp, &QApplication::focusChanged, this, &QuilvarGUIDialog::widgetFocusChanged);
    // Return in a field is taken before the field sees it (see ReturnIsOk),
    // so returnPressed is never emitted and needs no connection.
    auto *return_is_ok = new ReturnIsOk(this, [this] { get_entry_data_keyed(); });
    for (QLineEdit *edit : {ui_.cardNumEdit, ui_.expDateEdit, ui_.giftPinEdit, ui_.cvvEdit,
                            ui_.zipCodeEdit, ui_.phoneEdit})
        edit->installEventFilter(return_is_ok);
    connect(ui_.keyNextBtn, &QPushButton::clicked, this, &QuilvarGUIDialog::keyedNext);
    connect(ui_.keyPreviousBtn, &QPushButton::clicked, this, &QuilvarGUIDialog::keyedPrevious);
    connect(ui_.buttonBox, &QDialogButtonBox::accepted, this,
            &QuilvarGUIDialog::get_entry_data_keyed);
    connect(ui_.buttonBox, &QDialogButtonBox::rejected, this, &QuilvarGUIDialog::do_canceled);
    connect(&swipe_timer_, &QTimer::timeout, this, &QuilvarGUIDialog::get_entry_data_swipe);
    connect(&focus_timer_, &QTimer::timeout, this, &QuilvarGUIDialog::focus_dialog);
    connect(&entry_timer_, &QTimer::timeout, this, &QuilvarGUIDialog::do_timeout);
    QToolButton *digits[] = {ui_.key0Btn, ui_.key1Btn, ui_.key2Btn, ui_.key3Btn, ui_.key4Btn,
                             ui_.key5Btn, ui_.key6Btn, ui_.key7Btn, ui_.key8Btn, ui_.key9Btn};
    for (int i = 0; i < 10; i++) {
        connect(digits[i], &QToolButton::clicked, mapper_, qOverload<>(&QSignalMapper::map));
        mapper_->setMapping(digits[i], QString::number(i));
    }
    connect(mapper_, &QSignalMapper::mappedString, this, &QuilvarGUIDialog::keyedButton);
    connect(ui_.keyClearBtn, &QToolButton::clicked, this, &QuilvarGUIDialog::keyedClear);
    connect(ui_.keyBackspaceBtn, &QToolButton::clicked, this, &QuilvarGUIDialog::keyedBackspace);
}

// ------------------------------------------------------------ entry state

void QuilvarGUIDialog::reset_data() {
    {
        std::lock_guard<std::recursive_mutex> calling(entry_.calling);
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.type = B_GUI_ENTRY_NONE;
        J_kvs_destroy(entry_.data);
        entry_.data = J_kvs_create(0);
        entry_.timeout_armed = false;
        entry_.can_cancel = true;
        entry_.done_cb = nullptr;
        entry_.done_thunk = nullptr;
        entry_.swipe_len = 0;
    }
    // A timer is stopped only by its own thread; from the event-loop thread
    // the stop is posted, and the disarmed timeout does nothing meanwhile.
    if (QThread::currentThread() == thread())
        entry_timer_.stop();
    else
        QMetaObject::invokeMethod(&entry_timer_, "stop", Qt::QueuedConnection);
}

b_gui_entrytype_t QuilvarGUIDialog::entry_type() {
    std::lock_guard<std::mutex> lock(entry_.lock);
    return entry_.type;
}

J_kvs_t *QuilvarGUIDialog::entry_data() {
    std::lock_guard<std::mutex> lock(entry_.lock);
    return J_kvs_copy(entry_.data);
}

void QuilvarGUIDialog::set_cancel_cb(b_gui_cancel_cb cancel_cb, void *thunk) {
    std::lock_guard<std::recursive_mutex> calling(entry_.calling);
    std::lock_guard<std::mutex> lock(entry_.lock);
    entry_.cancel_cb = cancel_cb;
    entry_.cancel_thunk = thunk;
}

void QuilvarGUIDialog::set_can_cancel(bool can) {
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.can_cancel = can;
    }
    if (ui_.stackedWidget->currentIndex() == kPageStatus)
        set_buttons(B_GUI_ENTRY_NONE, can);
}

void QuilvarGUIDialog::complete_entry(b_gui_entrytype_t type, J_kvs_t *entry) {
    std::lock_guard<std::recursive_mutex> calling(entry_.calling);
    b_gui_cb cb;
    void *thunk;
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        J_kvs_destroy(entry_.data);
        entry_.data = entry;
        entry_.type = type;
        entry_.timeout_armed = false;
        entry_.swipe_len = 0;
        cb = entry_.done_cb;
        thunk = entry_.done_thunk;
    }
    if (cb)
        cb(thunk);
}

void QuilvarGUIDialog::begin_entry(b_gui_cb done_cb, void *thunk) {
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.done_cb = done_cb;
        entry_.done_thunk = thunk;
        entry_.timeout_armed = true;
    }
    entry_timer_.start();
}

// ------------------------------------------------------------------ pages

void QuilvarGUIDialog::reset_state() {
    swipe_timer_.stop();
    // An open error box closes; this dialog refuses.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (QDialog *d = qobject_cast<QDialog *>(w))
            d->close();
    ui_.statusLabel->clear();
    // Both forms of clearing also drop the undo history, which would keep
    // the card data typed before.
    ui_.cardEntryEdit->clear();
    for (QLineEdit *edit : {ui_.cardNumEdit, ui_.expDateEdit, ui_.giftPinEdit, ui_.cvvEdit,
                            ui_.zipCodeEdit, ui_.phoneEdit}) {
        edit->setText(QString());
        // At the start, where a masked field takes its first digit.
        edit->setCursorPosition(0);
    }
    reset_data();
}

void QuilvarGUIDialog::set_buttons(b_gui_entrytype_t type, bool can) {
    ui_.buttonBox->clear();
    if (type == B_GUI_ENTRY_KEYED)
        ui_.buttonBox->addButton(QDialogButtonBox::Ok);
    if (can)
        ui_.buttonBox->addButton(QDialogButtonBox::Cancel);
}

void QuilvarGUIDialog::show() {
    reset_state();
    focus_dialog();
    focus_timer_.start();
    if (mode_ & B_GUI_MODE_FULLSCREEN)
        QDialog::showFullScreen();
    else
        QDialog::show();
}

void QuilvarGUIDialog::hide() {
    focus_timer_.stop();
    swipe_timer_.stop();
    entry_timer_.stop();
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.timeout_armed = false;
    }
    QDialog::hide();
}

void QuilvarGUIDialog::show_status() {
    QString status = ui_.statusLabel->text();
    reset_state();
    ui_.statusLabel->setText(status);
    setWindowTitle(tr("Status.."));
    swipe_timer_.stop();
    entry_timer_.stop();
    ui_.stackedWidget->setCurrentIndex(kPageStatus);
    bool can;
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        can = entry_.can_cancel;
        entry_.done_cb = nullptr;
        entry_.done_thunk = nullptr;
    }
    set_buttons(B_GUI_ENTRY_NONE, can);
}

void QuilvarGUIDialog::show_swipe(b_gui_cb done_cb, void *thunk) {
    reset_state();
    setWindowTitle(tr("Swipe Card..."));
    ui_.stackedWidget->setCurrentIndex(kPageSwipe);
    set_buttons(B_GUI_ENTRY_SWIPE, true);
    ui_.cardEntryEdit->setFocus();
    swipe_timer_.start();
    begin_entry(done_cb, thunk);
}

void QuilvarGUIDialog::show_keyed(int data, b_gui_cb done_cb, void *thunk, QString account,
                                  QString exp, QString zip) {
    reset_state();
    setWindowTitle(tr("Enter Card Information..."));
    swipe_timer_.stop();
    ui_.stackedWidget->setCurrentIndex(kPageKeyed);
    set_buttons(B_GUI_ENTRY_KEYED, true);
    keyed_variant_ = 0;
    ui_.cardNumEdit->setText(account);
    // Only the asked fields are shown, and only they are checked and sent.
    const struct {
        int bit;
        QLabel *label;
        QLineEdit *edit;
    } fields[] = {{B_GUI_KEYED_EXPIRY, ui_.expDateLabel, ui_.expDateEdit},
                  {B_GUI_KEYED_GIFTPIN, ui_.giftPinLabel, ui_.giftPinEdit},
                  {B_GUI_KEYED_CVV, ui_.cvvLabel, ui_.cvvEdit},
                  {B_GUI_KEYED_ZIP, ui_.zipCodeLabel, ui_.zipCodeEdit}};
    for (const auto &f : fields) {
        f.label->setVisible(data & f.bit);
        f.edit->setVisible(data & f.bit);
    }
    if (data & B_GUI_KEYED_EXPIRY)
        ui_.expDateEdit->setText(exp);
    if (data & B_GUI_KEYED_ZIP)
        ui_.zipCodeEdit->setText(zip);
    ui_.cardGroup->show();
    ui_.keyNextBtn->show();
    ui_.keyPreviousBtn->show();
    ui_.phoneGroup->hide();
    keypad_target_ = ui_.cardNumEdit;
    ui_.cardNumEdit->setFocus();
    begin_entry(done_cb, thunk);
}

void QuilvarGUIDialog::show_phone(b_gui_cb done_cb, void *thunk) {
    reset_state();
    setWindowTitle(tr("Enter Phone Number..."));
    ui_.stackedWidget->setCurrentIndex(kPageKeyed);
    set_buttons(B_GUI_ENTRY_KEYED, true);
    keyed_variant_ = 1;
    ui_.cardGroup->hide();
    ui_.keyNextBtn->hide();
    ui_.keyPreviousBtn->hide();
    ui_.phoneGroup->show();
    keypad_target_ = ui_.phoneEdit;
    ui_.phoneEdit->setFocus();
    begin_entry(done_cb, thunk);
}

void QuilvarGUIDialog::set_status(QString status) {
    ui_.statusLabel->setText(status);
}

void QuilvarGUIDialog::display_error(QString msg) {
    QMessageBox::critical(nullptr, tr("ERROR"), msg, QMessageBox::Ok);
}

// ---------------------------------------------------------------- entries

// A wedge reader types the whole card in a burst; the entry is complete
// once the text has not grown over one poll interval and is a card.
void QuilvarGUIDialog::get_entry_data_swipe() {
    QString text = ui_.cardEntryEdit->toPlainText();
    if (text.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        int seen = entry_.swipe_len;
        entry_.swipe_len = int(text.size());
        if (entry_.swipe_len != seen)
            return;
    }
    text.remove(QLatin1Char('\n'));
    if (text.isEmpty())
        return;
    // UTF-8, not Latin-1: a character Latin-1 lacks would become a "?",
    // which reads as a track's end; in UTF-8 it stays a byte the parser
    // refuses. Accepted text is ASCII, the same bytes either way.
    QByteArray bytes = text.toUtf8();
    J_kvs_t *entry = J_kvs_create(0);
    bool card = parseKeyboardData(std::string_view(bytes.constData(), size_t(bytes.size())), entry);
    J_wipe(bytes.data(), size_t(bytes.size()));
    if (!card) {
        // A stray key, a paste, a swipe with a key typed into it: no card.
        // It goes, and the page waits for a swipe as before.
        J_kvs_destroy(entry);
        ui_.cardEntryEdit->clear();
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.swipe_len = 0;
        return;
    }
    swipe_timer_.stop();
    entry_timer_.stop();
    complete_entry(B_GUI_ENTRY_SWIPE, entry);
}

void QuilvarGUIDialog::get_entry_data_keyed() {
    if (keyed_variant_ == 0)
        get_entry_data_keyed_card();
    else
        get_entry_data_keyed_phone();
}

void QuilvarGUIDialog::get_entry_data_keyed_card() {
    // The last failing check is the one reported.
    QString msg;
    if (ui_.cardNumEdit->text().isEmpty())
        msg = tr("Account cannot be empty");
    if (!ui_.expDateEdit->isHidden() && ui_.expDateEdit->text().isEmpty())
        msg = tr("Expiration date cannot be empty");
    if (!ui_.giftPinEdit->isHidden() && ui_.giftPinEdit->text().isEmpty())
        msg = tr("Gift Pin cannot be empty");
    if (!ui_.cvvEdit->isHidden() && ui_.cvvEdit->text().isEmpty())
        msg = tr("CVV date cannot be empty");
    if (!ui_.zipCodeEdit->isHidden() && ui_.zipCodeEdit->text().isEmpty())
        msg = tr("Zipcode cannot be empty");
    if (!msg.isEmpty()) {
        // The focus timer would pull the dialog over its own message box.
        focus_timer_.stop();
        QMessageBox::critical(this, tr("ERROR"), msg, QMessageBox::Ok);
        // Still shown (a reset may have closed the box and changed the
        // page meanwhile): keep it in front again.
        if (isVisible())
            focus_timer_.start();
        return;
    }
    entry_timer_.stop();
    J_kvs_t *entry = J_kvs_create(0);
    struct {
        const char *key;
        QLineEdit *edit;
    } fields[] = {{"account", ui_.cardNumEdit},
                  {"expdate", ui_.expDateEdit},
                  {"pin", ui_.giftPinEdit},
                  {"cv", ui_.cvvEdit},
                  {"zip", ui_.zipCodeEdit}};
    for (const auto &f : fields)
        if (!f.edit->isHidden())
            store_field(entry, f.key, f.edit->text());
    complete_entry(B_GUI_ENTRY_KEYED, entry);
}

void QuilvarGUIDialog::get_entry_data_keyed_phone() {
    J_kvs_t *entry = J_kvs_create(0);
    QString text = ui_.phoneEdit->text();
    // The mask's brackets, blank and hyphen go; no length is required.
    if (!text.isEmpty()) {
        text.remove(QRegularExpression(QStringLiteral("[^\\d]")));
        QByteArray digits = text.toLatin1();
        J_kvs_setn(entry, "input", digits.constData(), size_t(digits.size()));
    }
    entry_timer_.stop();
    complete_entry(B_GUI_ENTRY_PHONE, entry);
}

// ----------------------------------------------------------------- cancel

void QuilvarGUIDialog::do_canceled() {
    do_cancel(B_GUI_CANCEL_USER);
}

void QuilvarGUIDialog::do_timeout() {
    {
        // A timeout posted before a reset from another thread stopped it.
        std::lock_guard<std::mutex> lock(entry_.lock);
        if (!entry_.timeout_armed)
            return;
    }
    do_cancel(B_GUI_CANCEL_TIMEOUT);
}

void QuilvarGUIDialog::do_cancel(b_gui_cancel_reason_t reason) {
    std::lock_guard<std::recursive_mutex> calling(entry_.calling);
    b_gui_cancel_cb cb;
    void *thunk;
    {
        std::lock_guard<std::mutex> lock(entry_.lock);
        entry_.can_cancel = false;
        entry_.type = B_GUI_ENTRY_NONE;
        entry_.timeout_armed = false;
        cb = entry_.cancel_cb;
        thunk = entry_.cancel_thunk;
    }
    ui_.buttonBox->clear();
    swipe_timer_.stop();
    entry_timer_.stop();
    // The page stays; the service answers with the status page.
    if (cb)
        cb(reason, thunk);
}

// ------------------------------------------------------- keeping in front

void QuilvarGUIDialog::focus_dialog() {
    if (isActiveWindow() || !isVisible())
        return;
    // Hidden and shown again at once, the window can have the keyboard at
    // the X server while Qt missed its focus-in and takes it for inactive
    // for good. Every tick below would then pull the focus off the field
    // being typed into, and the keys typed meanwhile would be lost: Qt is
    // told instead.
    if (windowHasInputFocus(this)) {
        QApplication::setActiveWindow(this);
        return;
    }
    QDialog::show();
    activateWindow();
    raise();
    setFocus(Qt::PopupFocusReason);
    forceWindowFocus(this);
    int page = ui_.stackedWidget->currentIndex();
    if (page == kPageSwipe)
        ui_.cardEntryEdit->setFocus();
    else if (page == kPageKeyed)
        // The card number field is hidden while a phone number is asked.
        (keyed_variant_ == 0 ? ui_.cardNumEdit : ui_.phoneEdit)->setFocus();
}

void QuilvarGUIDialog::keyPressEvent(QKeyEvent *event) {
    // Escape would reject the dialog; only the service ends an entry.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void QuilvarGUIDialog::closeEvent(QCloseEvent *event) {
    event->ignore();
}

// ----------------------------------------------------------------- keypad

void QuilvarGUIDialog::keyedNext() {
    QLineEdit *order[] = {ui_.cardNumEdit, ui_.expDateEdit, ui_.giftPinEdit, ui_.cvvEdit,
                          ui_.zipCodeEdit};
    QLineEdit *next = ui_.cardNumEdit;
    for (int i = 0; i < 4; i++) {
        if (keypad_target_ != order[i])
            continue;
        for (int j = i + 1; j < 5 && next == ui_.cardNumEdit; j++)
            if (!order[j]->isHidden())
                next = order[j];
    }
    keypad_target_ = next;
    next->setFocus();
}

void QuilvarGUIDialog::keyedPrevious() {
    QLineEdit *card = ui_.cardNumEdit, *exp = ui_.expDateEdit, *gift = ui_.giftPinEdit,
              *cvv = ui_.cvvEdit, *zip = ui_.zipCodeEdit;
    auto first_shown = [](std::initializer_list<QLineEdit *> edits, QLineEdit *otherwise) {
        for (QLineEdit *e : edits)
            if (!e->isHidden())
                return e;
        return otherwise;
    };
    QLineEdit *prev;
    if (keypad_target_ == card)
        prev = first_shown({zip, cvv, gift}, exp);
    else if (keypad_target_ == exp)
        prev = card;
    else if (keypad_target_ == gift)
        prev = exp;
    else if (keypad_target_ == cvv)
        prev = first_shown({gift}, exp);
    else
        prev = first_shown({cvv, gift}, exp);
    // A gift card has no expiry field: land on the card number instead.
    if (prev->isHidden())
        prev = card;
    keypad_target_ = prev;
    prev->setFocus();
}

void QuilvarGUIDialog::widgetFocusChanged(QWidget *, QWidget *now) {
    for (QLineEdit *edit : {ui_.cardNumEdit, ui_.expDateEdit, ui_.giftPinEdit, ui_.cvvEdit,
                            ui_.zipCodeEdit, ui_.phoneEdit})
        if (now == edit)
            keypad_target_ = edit;
}

void QuilvarGUIDialog::keyedButton(QString num) {
    if (keypad_target_)
        keypad_target_->insert(num);
}

void QuilvarGUIDialog::keyedClear() {
    if (keypad_target_)
        keypad_target_->clear();
}

void QuilvarGUIDialog::keyedBackspace() {
    if (keypad_target_)
        keypad_target_->backspace();
}
