// The user-interface calls of quilvar-gui, made as the service makes them:
// from a second thread standing in for the event loop, with the main thread
// pumping Qt events. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gui_support.h"
#include "quilvar/qt/quilvarguidialog.h"

namespace {

using Entry = std::map<std::string, std::string>;

int g_argc = 1;
char g_arg0[] = "quilvar-gui";
char *g_argv[] = {g_arg0, nullptr};

QuilvarGUIDialog *the_dialog() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QuilvarGUIDialog *>(w))
            return d;
    return nullptr;
}

// Runs f on a thread of its own, as the service's event loop would.
template <class F>
void on_loop_thread(F f) {
    std::thread t(f);
    t.join();
}

// Completes a phone entry on the main thread as a press of OK would.
void complete_phone(QuilvarGUIDialog *d, const char *digits) {
    widget<QLineEdit>(d, "phoneEdit")->setText(digits);
    QMetaObject::invokeMethod(d, "get_entry_data_keyed");
}

TEST(GuiAdapter, DoesNothingBeforeInitAndAfterDestroy) {
    EXPECT_EQ(b_gui_features(), 11u);
    auto idle = [] {
        b_gui_set_status("x");
        b_gui_show_swipe(Recorder::on_done, nullptr);
        b_gui_reset();
        b_gui_set_cancel_cb(nullptr, nullptr);
        b_gui_process_events();
        EXPECT_EQ(b_gui_entry_type(), B_GUI_ENTRY_NONE);
        EXPECT_EQ(b_gui_entry_data(), nullptr);
    };
    idle();
    char err[64] = "untouched";
    ASSERT_EQ(b_gui_init(&g_argc, g_argv, B_GUI_MODE_NORMAL, err, sizeof err), 1);
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(b_gui_features(), 11u);
    ASSERT_NE(the_dialog(), nullptr);
    b_gui_hide();  // dropped with the dialog, as at shutdown
    b_gui_destroy();
    idle();
}

class Adapter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(b_gui_init(&g_argc, g_argv, B_GUI_MODE_NORMAL, nullptr, 0), 1);
        dlg = the_dialog();
        ASSERT_NE(dlg, nullptr);
    }
    void TearDown() override { b_gui_destroy(); }
    QuilvarGUIDialog *dlg = nullptr;
    Recorder rec;
};

TEST_F(Adapter, QueuedCallsApplyInOrderAtTheNextPump) {
    on_loop_thread([&] {
        b_gui_show();
        b_gui_show_swipe(Recorder::on_done, &rec);
        b_gui_set_status("Reading card");
        b_gui_show_status();
    });
    EXPECT_FALSE(dlg->isVisible());
    b_gui_process_events();
    EXPECT_TRUE(dlg->isVisible());
    // The swipe page's reset came before the status text, the status page
    // after it.
    EXPECT_EQ(current_page(dlg), 0);
    EXPECT_EQ(widget<QLabel>(dlg, "statusLabel")->text(), "Reading card");
    EXPECT_EQ(dlg->windowTitle(), "Status..");

    on_loop_thread([] { b_gui_set_can_cancel(0); });
    b_gui_process_events();
    EXPECT_EQ(buttons(dlg), QStringList{});
}

TEST_F(Adapter, KeyedTextsMayBeFreedAsSoonAsTheCallReturns) {
    on_loop_thread([&] {
        char *account = strdup("4111111111111111"), *exp = strdup("1225"), *zip = strdup("12345");
        b_gui_show_keyed(B_GUI_KEYED_EXPIRY | B_GUI_KEYED_ZIP, Recorder::on_done, &rec, account,
                         exp, zip);
        memset(account, 'x', strlen(account));
        free(account);
        free(exp);
        free(zip);
    });
    b_gui_process_events();
    EXPECT_EQ(widget<QLineEdit>(dlg, "cardNumEdit")->text(), "4111111111111111");
    EXPECT_EQ(widget<QLineEdit>(dlg, "expDateEdit")->text(), "1225");
    EXPECT_EQ(widget<QLineEdit>(dlg, "zipCodeEdit")->text(), "12345");
}

TEST_F(Adapter, EntryDataCopiesAreIndependent) {
    on_loop_thread([&] { b_gui_show_phone(Recorder::on_done, &rec); });
    b_gui_process_events();
    complete_phone(dlg, "5551234567");
    EXPECT_EQ(rec.done, 1);
    J_kvs_t *first = nullptr;
    on_loop_thread([&] {
        EXPECT_EQ(b_gui_entry_type(), B_GUI_ENTRY_PHONE);
        first = b_gui_entry_data();
        J_kvs_set(first, "input", "changed");
    });
    EXPECT_EQ(entry_map(b_gui_entry_data()), (Entry{{"input", "5551234567"}}));
    J_kvs_destroy(first);
    on_loop_thread([] { b_gui_reset(); });
    EXPECT_EQ(b_gui_entry_type(), B_GUI_ENTRY_NONE);
    EXPECT_EQ(entry_map(b_gui_entry_data()), Entry{});
}

TEST_F(Adapter, EntryStateHandOverBetweenThreadsIsWhole) {
    // The loop thread keeps reading the entry while the main thread
    // completes it: a reader sees no entry or a whole one. Once it has seen
    // a whole one it resets and queues a status text, and the main thread
    // waits for that before the next entry, as the service hands over: a
    // reset landing on the next entry would take away its callback. The
    // main thread pumps only after the hand-over, so the queued calls reach
    // it after they were made, as ThreadSanitizer can see too (it does not
    // see Qt's own locking).
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, torn{0}, taken{0};
    std::thread loop([&] {
        while (!stop) {
            b_gui_entrytype_t type = b_gui_entry_type();
            Entry e = entry_map(b_gui_entry_data());
            if (!e.empty()) {
                if (e == Entry{{"input", "5551234567"}})
                    whole++;
                else
                    torn++;
            }
            if (type == B_GUI_ENTRY_PHONE) {
                b_gui_reset();
                b_gui_set_status("Entry read");
                taken.fetch_add(1, std::memory_order_release);
            }
        }
    });
    const int rounds = 300;
    int handed = 0;
    for (int i = 0; i < rounds; i++) {
        dlg->show_phone(Recorder::on_done, &rec);
        complete_phone(dlg, "5551234567");
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (taken.load(std::memory_order_acquire) <= i &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        if (taken.load(std::memory_order_acquire) <= i)
            break;
        handed++;
        b_gui_process_events();
    }
    stop = true;
    loop.join();
    ASSERT_EQ(handed, rounds) << "the loop thread did not take the entry within 20 s";
    EXPECT_EQ(rec.done, rounds);
    EXPECT_EQ(torn, 0);
    EXPECT_GE(whole, rounds);
    EXPECT_EQ(widget<QLabel>(dlg, "statusLabel")->text(), "Entry read");
}

// A cancel callback that is under way on the main thread when the loop
// thread clears it: the clearing returns only after it has finished.
std::atomic<bool> g_entered{false}, g_release{false}, g_exited{false};
std::atomic<int> g_calls{0};
void slow_cancel(b_gui_cancel_reason_t, void *) {
    g_calls++;
    g_entered = true;
    for (int i = 0; i < 5000 && !g_release; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_exited = true;
}

TEST_F(Adapter, ClearingTheCancelCallbackTakesEffectBeforeItReturns) {
    int txn = 0;
    on_loop_thread([&] {
        b_gui_set_cancel_cb(slow_cancel, &txn);
        b_gui_show_swipe(Recorder::on_done, &rec);
    });
    b_gui_process_events();

    std::atomic<bool> exited_when_cleared{false};
    std::thread loop([&] {
        while (!g_entered) std::this_thread::yield();
        std::thread releaser([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            g_release = true;
        });
        b_gui_set_cancel_cb(nullptr, nullptr);
        exited_when_cleared = g_exited.load();
        releaser.join();
    });
    QMetaObject::invokeMethod(dlg, "do_canceled");  // runs slow_cancel here
    loop.join();
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(exited_when_cleared);

    // Cleared at once, not at the next pump: a Cancel press right after
    // (the transaction may be freed by now) calls nothing.
    dlg->show_swipe(Recorder::on_done, &rec);
    on_loop_thread([&] { b_gui_set_cancel_cb(Recorder::on_cancel, &rec); });
    on_loop_thread([] { b_gui_set_cancel_cb(nullptr, nullptr); });
    QMetaObject::invokeMethod(dlg, "do_canceled");
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(rec.canceled, 0);
}

TEST_F(Adapter, ResetFromTheLoopThreadStopsTheEntryTimeout) {
    on_loop_thread([&] {
        b_gui_set_cancel_cb(Recorder::on_cancel, &rec);
        b_gui_show_swipe(Recorder::on_done, &rec);
    });
    b_gui_process_events();
    on_loop_thread([] { b_gui_reset(); });
    // The timeout fires before the posted stop has run: it ends nothing.
    QMetaObject::invokeMethod(dlg, "do_timeout");
    b_gui_process_events();
    EXPECT_EQ(rec.canceled, 0);
}

}  // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
