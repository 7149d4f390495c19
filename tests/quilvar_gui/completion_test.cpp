// The interface's completion callback as the service core takes it: called
// on the interface's thread, it must get the transaction's runner to read
// the entry before the status page, which clears the entry, is asked for.
// The user-interface calls here are a recording stand-in with the one rule
// of the real dialog that matters: the status page clears the entry.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilvar/gui.h"
#include "session_fixture.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_log;
std::atomic<int> g_entry{B_GUI_ENTRY_NONE};

void note(const std::string &what) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_log.push_back(what);
}

std::vector<std::string> log_copy() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_log;
}

}  // namespace

// The stand-in interface.
int b_gui_init(int *, char **, b_gui_mode_t, char *, size_t) {
    return 1;
}
unsigned b_gui_features(void) {
    return B_GUI_FEATURE_SWIPE | B_GUI_FEATURE_KEYED;
}
void b_gui_process_events(void) {
}
void b_gui_destroy(void) {
}
void b_gui_set_status(const char *) {
}
void b_gui_set_can_cancel(int) {
}
void b_gui_set_cancel_cb(b_gui_cancel_cb, void *) {
}
void b_gui_show(void) {
}
void b_gui_show_status(void) {
    note("show_status");
    g_entry = B_GUI_ENTRY_NONE;
}
void b_gui_show_swipe(b_gui_cb, void *) {
}
void b_gui_show_keyed(unsigned, b_gui_cb, void *, const char *, const char *, const char *) {
}
void b_gui_show_phone(b_gui_cb, void *) {
}
void b_gui_hide(void) {
}
b_gui_entrytype_t b_gui_entry_type(void) {
    return static_cast<b_gui_entrytype_t>(g_entry.load());
}
J_kvs_t *b_gui_entry_data(void) {
    return nullptr;
}
void b_gui_reset(void) {
    g_entry = B_GUI_ENTRY_NONE;
}
void b_gui_display_error(const char *) {
}

namespace {

struct GuiCompletion : SessionFixture {
    void SetUp() override {
        SessionFixture::SetUp();
        std::lock_guard<std::mutex> lock(g_mu);
        g_log.clear();
        g_entry = B_GUI_ENTRY_NONE;
        runs = 0;
    }
    // A waiting state's pass: the entry is taken, then the status page.
    static void take_entry(J_event_t *, int type, J_io_t *, void *) {
        if (type != J_EVENT_OTHER)
            return;
        if (b_gui_entry_type() != B_GUI_ENTRY_SWIPE) {
            note("runner found no entry");
            return;
        }
        note("runner took the entry");
        b_gui_show_status();
    }
    // A runner put behind other work: its first pass only queues it again.
    static void take_entry_later(J_event_t *loop, int type, J_io_t *io, void *data) {
        if (type != J_EVENT_OTHER)
            return;
        if (runs++ == 0) {
            note("runner queued again");
            b_txn_queue_runner(static_cast<b_txn_t *>(data));
            return;
        }
        take_entry(loop, type, io, data);
    }
    b_txn_t *holder(const char *b_id, J_event_cb runner) {
        b_txn_t *t = make({}, B_ACTION_TXNREQUEST, b_id);
        t->gui = 1;
        t->runner = runner;
        return t;
    }
    static void complete_swipe_from_another_thread(b_txn_t *t) {
        g_entry = B_GUI_ENTRY_SWIPE;
        std::thread([t] { b_devices_wait_for_gui(t); }).join();
    }
    static inline int runs = 0;
};

TEST_F(GuiCompletion, TheRunnerReadsTheEntryBeforeTheStatusPageClearsIt) {
    b_txn_t *t = holder("done-1", take_entry);
    complete_swipe_from_another_thread(t);
    ASSERT_TRUE(run_until([] { return log_copy().size() >= 2; }));
    run_until([] { return false; }, 30);
    std::vector<std::string> log = log_copy();
    EXPECT_EQ(log.front(), "runner took the entry");
    EXPECT_EQ(std::count(log.begin(), log.end(), "runner found no entry"), 0);
    t->gui = 0;
    b_txn_destroy(t);
}

// The waiting state shows the status page itself once it has the entry; a
// status page asked for before that would lose the entry for good.
TEST_F(GuiCompletion, AnEntryNotYetTakenIsLeftForItsWaitingState) {
    b_txn_t *t = holder("done-2", take_entry_later);
    complete_swipe_from_another_thread(t);
    ASSERT_TRUE(run_until([] { return log_copy().size() >= 3; }));
    run_until([] { return false; }, 30);
    EXPECT_EQ(log_copy(), (std::vector<std::string>{"runner queued again", "runner took the entry",
                                                    "show_status"}));
    t->gui = 0;
    b_txn_destroy(t);
}

TEST_F(GuiCompletion, ACompletionAfterTheTransactionWentCallsNothing) {
    b_txn_t *t = holder("done-3", take_entry);
    g_entry = B_GUI_ENTRY_SWIPE;
    b_devices_wait_for_gui(t);
    t->gui = 0;
    b_txn_destroy(t);
    run_until([] { return false; }, 30);
    EXPECT_TRUE(log_copy().empty());
}

}  // namespace
