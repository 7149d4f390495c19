// The JD_dev_* calls over a recording driver: what each call answers at once
// for a closed device, a busy one, an empty slot and bad arguments, and what
// the slot receives when the call goes through.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/jd_internal.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/kvs.h"

namespace {

// A device type of our own, so the built-in drivers stay as they are.
constexpr JD_dev_type_t kTestType = static_cast<JD_dev_type_t>(9);

// Where the recording slots leave what they were given.
constexpr uint64_t kSlotId = 1;    // uint: slot number
constexpr uint64_t kArgsId = 2;    // str: the arguments as text
constexpr uint64_t kOpDoneId = 3;  // uint per op_done call: the reason

// What every recording slot answers; a test may change it.
int g_answer = JD_RESULT_SUCCESS;
// Set by a refusing slot to show what a driver may leave behind.
const char *g_refusal_error = nullptr;
uint64_t g_caps = JD_CAPS_EMV | JD_CAPS_CLESS;

int record(JD_dev_t *dev, JD_slot_t slot, const std::string &args) {
    dev->params->remove(kSlotId);
    dev->params->remove(kArgsId);
    dev->params->insert_uint(kSlotId, slot);
    dev->params->insert_str(kArgsId, args.c_str());
    if (g_answer != JD_RESULT_SUCCESS && g_refusal_error)
        JD_set_error(dev, g_refusal_error);
    return g_answer;
}

std::string str(const char *s) {
    return s ? "\"" + std::string(s) + "\"" : "NULL";
}
std::string num(uint64_t v) {
    return std::to_string(v);
}
std::string snum(int64_t v) {
    return std::to_string(v);
}

// Slots. Their text form is "name arg arg ...".
uint64_t s_caps(JD_dev_t *) {
    return g_caps;
}
int s_set_language(JD_dev_t *d) {
    return record(d, JD_SLOT_SET_LANGUAGE,
                  "set_language " + snum(d->default_language) + " " + snum(d->current_language));
}
int s_heartbeat(JD_dev_t *d) {
    return record(d, JD_SLOT_HEARTBEAT, "heartbeat");
}
int s_payment_begin(JD_dev_t *d, int t, uint64_t a, unsigned i) {
    return record(d, JD_SLOT_PAYMENT_BEGIN,
                  "payment_begin " + snum(t) + " " + num(a) + " " + num(i));
}
int s_payment_start(JD_dev_t *d, int t, uint64_t a, unsigned i, int64_t to) {
    return record(d, JD_SLOT_PAYMENT_START,
                  "payment_start " + snum(t) + " " + num(a) + " " + num(i) + " " + snum(to));
}
int s_payment_start_cancel(JD_dev_t *d) {
    return record(d, JD_SLOT_PAYMENT_START_CANCEL, "payment_start_cancel");
}
int s_payment_continue(JD_dev_t *d, uint64_t a, int deb) {
    return record(d, JD_SLOT_PAYMENT_CONTINUE, "payment_continue " + num(a) + " " + snum(deb));
}
int s_payment_complete(JD_dev_t *d, const char *icc, int offline) {
    return record(d, JD_SLOT_PAYMENT_COMPLETE,
                  "payment_complete " + str(icc) + " " + snum(offline));
}
int s_nonfinancial(JD_dev_t *d) {
    return record(d, JD_SLOT_NONFINANCIAL_SWIPE, "nonfinancial_swipe");
}
int s_keyed(JD_dev_t *d, int t, uint64_t a, unsigned v) {
    return record(d, JD_SLOT_KEYED, "keyed " + snum(t) + " " + num(a) + " " + num(v));
}
int s_pin(JD_dev_t *d, const char *acct, JD_pin_type_t t) {
    return record(d, JD_SLOT_PIN, "pin " + str(acct) + " " + snum(t));
}
int s_signature(JD_dev_t *d) {
    return record(d, JD_SLOT_SIGNATURE, "signature");
}
int s_input(JD_dev_t *d, JD_inputtype_t t) {
    return record(d, JD_SLOT_INPUT, "input " + snum(t));
}
int s_cardclass(JD_dev_t *d, unsigned c) {
    return record(d, JD_SLOT_CARDCLASS, "cardclass " + num(c));
}
int s_select_amount(JD_dev_t *d, int sel, int t, uint64_t a, const uint64_t *list, size_t n,
                    int other) {
    std::string l;
    for (size_t i = 0; i < n; ++i) l += (i ? "," : "") + num(list[i]);
    return record(d, JD_SLOT_SELECT_AMOUNT,
                  "select_amount " + snum(sel) + " " + snum(t) + " " + num(a) + " [" + l + "] " +
                      snum(other));
}
int s_confirm(JD_dev_t *d, const char *p) {
    return record(d, JD_SLOT_CONFIRM, "confirm " + str(p));
}
int s_e2e(JD_dev_t *d, const char *p, int r) {
    return record(d, JD_SLOT_LOAD_E2E_KEYS, "load_e2e_keys " + str(p) + " " + snum(r));
}
int s_ms(JD_dev_t *d, const char *p, const char *m, const char *k) {
    return record(d, JD_SLOT_LOAD_MS_KEYS, "load_ms_keys " + str(p) + " " + str(m) + " " + str(k));
}
int s_macgen(JD_dev_t *d, const char *m) {
    return record(d, JD_SLOT_MACGEN, "macgen " + str(m));
}
int s_macverify(JD_dev_t *d, const char *m, const char *mac) {
    return record(d, JD_SLOT_MACVERIFY, "macverify " + str(m) + " " + str(mac));
}
int s_display(JD_dev_t *d, const char *t) {
    return record(d, JD_SLOT_DISPLAY_STRING, "display_string " + str(t));
}
int s_upload(JD_dev_t *d, const unsigned char *b, size_t n, const char *f) {
    return record(d, JD_SLOT_UPLOAD_FILE,
                  "upload_file " + str(std::string(reinterpret_cast<const char *>(b), n).c_str()) +
                      " " + num(n) + " " + str(f));
}
int s_print(JD_dev_t *d, const unsigned char *b, size_t n) {
    return record(d, JD_SLOT_PRINT,
                  "print " + str(std::string(reinterpret_cast<const char *>(b), n).c_str()));
}
int s_info(JD_dev_t *d) {
    return record(d, JD_SLOT_INFO, "info");
}
int s_loas(JD_dev_t *d) {
    return record(d, JD_SLOT_LOAS, "loas");
}
int s_datetime(JD_dev_t *d, int64_t now) {
    return record(d, JD_SLOT_SET_DATETIME, "set_datetime " + snum(now));
}
int s_loadid(JD_dev_t *d) {
    return record(d, JD_SLOT_GET_LOADIDENTIFIER, "get_loadidentifier");
}
int s_load(JD_dev_t *d, int full) {
    return record(d, JD_SLOT_LOAD, "load " + snum(full));
}
int s_remove_card(JD_dev_t *d) {
    return record(d, JD_SLOT_REMOVE_CARD, "remove_card");
}
int s_pole(JD_dev_t *d, const char *t) {
    return record(d, JD_SLOT_UPDATE_POLE, "update_pole " + str(t));
}
void s_op_done(JD_dev_t *d, int reason) {
    d->params->insert_uint(kOpDoneId, uint64_t(reason));
}

int rec_create(JD_dev_t *dev) {
    JD_dev_ops_t &o = dev->ops;
    o.caps = s_caps;
    o.set_language = s_set_language;
    o.heartbeat = s_heartbeat;
    o.payment_begin = s_payment_begin;
    o.payment_start = s_payment_start;
    o.payment_start_cancel = s_payment_start_cancel;
    o.payment_continue = s_payment_continue;
    o.payment_complete = s_payment_complete;
    o.nonfinancial_swipe = s_nonfinancial;
    o.keyed = s_keyed;
    o.pin = s_pin;
    o.signature = s_signature;
    o.input = s_input;
    o.cardclass = s_cardclass;
    o.select_amount = s_select_amount;
    o.confirm = s_confirm;
    o.load_e2e_keys = s_e2e;
    o.load_ms_keys = s_ms;
    o.macgen = s_macgen;
    o.macverify = s_macverify;
    o.display_string = s_display;
    o.upload_file = s_upload;
    o.print = s_print;
    o.info = s_info;
    o.loas = s_loas;
    o.set_datetime = s_datetime;
    o.get_loadidentifier = s_loadid;
    o.load = s_load;
    o.remove_card = s_remove_card;
    o.update_pole = s_pole;
    o.op_done = s_op_done;
    return 1;
}

struct Done {
    int calls = 0;
    int result = -1;
    std::string error = "<none>";
};

void done_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    auto *d = static_cast<Done *>(data);
    d->calls++;
    d->result = result;
    const char *e = kvs ? J_kvs_get(kvs, "error") : nullptr;
    d->error = e ? e : "<none>";
}

struct Status {
    int calls = 0;
    int last = -1;
} g_status;

void status_cb(JD_emvstatus_t status, void *, JD_dev_t *) {
    g_status.calls++;
    g_status.last = status;
}

class JdCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        g_answer = JD_RESULT_SUCCESS;
        g_refusal_error = nullptr;
        g_caps = JD_CAPS_EMV | JD_CAPS_CLESS;
        g_status = {};
        JD_driver_entry_t entry{};
        entry.type = kTestType;
        entry.create = rec_create;
        entry.model = "Recorder";
        entry.manuf = "Test";
        entry.conns = JD_CONN_IP;
        jd_driver_register_test(kTestType, &entry);
        // Devices made while the library log exists can log.
        JD_init_logging();
        loop_ = J_event_create();
        ASSERT_NE(loop_, nullptr);
        dev_ = JD_create(loop_, JD_CONN_IP, kTestType, "127.0.0.1:1", nullptr, 0);
        ASSERT_NE(dev_, nullptr);
        // Stand in for an opened terminal: a connected object that is never
        // attached, so nothing reaches the wire.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        J_io_t *io = nullptr;
        ASSERT_EQ(J_io_fd_create(&io, fds[0]), 0);
        dev_->io = io;
        dev_->open = true;
    }

    void TearDown() override {
        if (dev_)
            JD_destroy(dev_, nullptr, nullptr);
        if (loop_)
            J_event_destroy(loop_);
        if (peer_ >= 0)
            close(peer_);
        jd_driver_register_test(kTestType, nullptr);
        JD_deinit_logging();
    }

    // Runs the loop until the callback came (or a generous limit passed).
    void run_until(const Done &d) {
        for (int i = 0; i < 200 && d.calls == 0; ++i) J_event_loop(loop_, 10);
    }
    // Runs whatever is queued, to see that no callback follows.
    void run_a_little() { J_event_loop(loop_, 20); }

    std::string slot_args() const {
        const char *s = dev_->params->get_str(kArgsId);
        return s ? s : "<slot not called>";
    }
    void forget_slot_args() { dev_->params->remove(kArgsId); }

    J_event_t *loop_ = nullptr;
    JD_dev_t *dev_ = nullptr;
    int peer_ = -1;
};

// One row per asynchronous call: how to make it with valid arguments, the
// slot it goes to and what that slot must receive.
struct CallCase {
    const char *name;
    size_t slot_offset;
    std::function<int(JD_dev_t *, JD_done_cb, void *)> call;
    const char *received;
};

#define SLOT(member) offsetof(JD_dev_ops_t, member)

const unsigned char kBytes[] = {'r', 'c', 'p', 't'};

std::vector<CallCase> call_cases() {
    return {
        {"payment_begin", SLOT(payment_begin),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_payment_begin(d, 1, 1250, 6, cb, status_cb, u);
         },
         "payment_begin 1 1250 6"},
        {"payment_start", SLOT(payment_start),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_payment_start(d, 2, 999, 7, -1, cb, status_cb, u);
         },
         "payment_start 2 999 7 -1"},
        {"payment_start_cancel", SLOT(payment_start_cancel),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_payment_start_cancel(d, cb, u); },
         "payment_start_cancel"},
        {"payment_continue", SLOT(payment_continue),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_payment_continue(d, 700, 1, cb, status_cb, u);
         },
         "payment_continue 700 1"},
        {"payment_complete", SLOT(payment_complete),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_payment_complete(d, "8A023030", cb, status_cb, u);
         },
         "payment_complete \"8A023030\" 0"},
        {"nonfinancial_swipe", SLOT(nonfinancial_swipe),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_nonfinancial_swipe(d, cb, u); },
         "nonfinancial_swipe"},
        {"keyed", SLOT(keyed),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_keyed(d, 1, 4200, 5, cb, u); },
         "keyed 1 4200 5"},
        {"pin", SLOT(pin),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_pin(d, "4761739001010119", JD_PIN_TYPE_DUKPT, cb, u);
         },
         "pin \"4761739001010119\" 1"},
        {"signature", SLOT(signature),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_signature(d, cb, u); },
         "signature"},
        {"input", SLOT(input),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_input(d, JD_INPUTTYPE_ZIP, cb, u);
         },
         "input 3"},
        {"cardclass", SLOT(cardclass),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_cardclass(d, 3, cb, u); },
         "cardclass 3"},
        {"confirm", SLOT(confirm),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_confirm(d, "OK?", cb, u); },
         "confirm \"OK?\""},
        {"confirm_msg", SLOT(confirm),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_confirm_msg(d, JD_MSG_AMOUNT_OK, cb, u);
         },
         "confirm \"AMOUNT OK?\""},
        {"load_e2e_keys", SLOT(load_e2e_keys),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_load_e2e_keys(d, "PKG", 1, cb, u);
         },
         "load_e2e_keys \"PKG\" 1"},
        {"load_ms_keys", SLOT(load_ms_keys),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_load_ms_keys(d, "P1", "M2", nullptr, cb, u);
         },
         "load_ms_keys \"P1\" \"M2\" NULL"},
        {"macgen", SLOT(macgen),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_macgen(d, "DATA", cb, u); },
         "macgen \"DATA\""},
        {"macverify", SLOT(macverify),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_macverify(d, "DATA", "MAC", cb, u);
         },
         "macverify \"DATA\" \"MAC\""},
        {"display_string", SLOT(display_string),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_display_string(d, "HELLO", cb, u);
         },
         "display_string \"HELLO\""},
        {"display_string clear", SLOT(display_string),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_display_string(d, nullptr, cb, u);
         },
         "display_string NULL"},
        {"display_message", SLOT(display_string),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_display_message(d, JD_MSG_PLEASE_WAIT, cb, u);
         },
         "display_string \"PLEASE WAIT\""},
        {"display_message unknown id", SLOT(display_string),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_display_message(d, 92, cb, u); },
         "display_string \"\""},
        {"upload_file_data", SLOT(upload_file),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_upload_file_data(d, kBytes, sizeof kBytes, "F.K3Z", cb, u);
         },
         "upload_file \"rcpt\" 4 \"F.K3Z\""},
        {"print", SLOT(print),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_print(d, kBytes, sizeof kBytes, cb, u);
         },
         "print \"rcpt\""},
        {"info", SLOT(info),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_info(d, cb, u); }, "info"},
        {"loas", SLOT(loas),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_loas(d, cb, u); }, "loas"},
        {"get_loadidentifier", SLOT(get_loadidentifier),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_get_loadidentifier(d, cb, u); },
         "get_loadidentifier"},
        {"load", SLOT(load),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_load(d, 1, cb, u); }, "load 1"},
        {"remove_card", SLOT(remove_card),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_remove_card(d, cb, u); },
         "remove_card"},
        {"heartbeat", SLOT(heartbeat),
         [](JD_dev_t *d, JD_done_cb cb, void *u) { return JD_dev_heartbeat(d, cb, u); },
         "heartbeat"},
        {"set_language", SLOT(set_language),
         [](JD_dev_t *d, JD_done_cb cb, void *u) {
             return JD_dev_set_language(d, JD_LANG_FRENCH, 0, cb, u);
         },
         "set_language 2 2"},
    };
}

void clear_slot(JD_dev_t *dev, size_t offset) {
    std::memset(reinterpret_cast<char *>(&dev->ops) + offset, 0, sizeof(void (*)()));
}

TEST_F(JdCalls, EveryCallHandsItsArgumentsToItsSlotAndCallsBackOnce) {
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        forget_slot_args();
        Done d;
        ASSERT_EQ(c.call(dev_, done_cb, &d), JD_RESULT_SUCCESS);
        EXPECT_EQ(slot_args(), c.received);
        EXPECT_EQ(d.calls, 0) << "the callback must not run inside the call";
        run_until(d);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, JD_RESULT_SUCCESS);
        run_a_little();
        EXPECT_EQ(d.calls, 1);
        EXPECT_FALSE(dev_->op_running);
    }
}

TEST_F(JdCalls, EveryCallRefusesWithoutCallbackWhileBusyClosedOrUnsupported) {
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        Done d;
        forget_slot_args();

        EXPECT_EQ(c.call(nullptr, done_cb, &d), JD_RESULT_INVALIDUSE);
        EXPECT_EQ(c.call(dev_, nullptr, &d), JD_RESULT_INVALIDUSE);

        dev_->op_running = true;
        EXPECT_EQ(c.call(dev_, done_cb, &d), JD_RESULT_OPRUNNING);
        dev_->op_running = false;

        dev_->open = false;
        EXPECT_EQ(c.call(dev_, done_cb, &d), JD_RESULT_NOTOPEN);
        dev_->open = true;

        JD_dev_ops_t saved = dev_->ops;
        clear_slot(dev_, c.slot_offset);
        EXPECT_EQ(c.call(dev_, done_cb, &d), JD_RESULT_FUNCNOTSUPPORTED);
        dev_->ops = saved;

        EXPECT_EQ(slot_args(), "<slot not called>");
        run_a_little();
        EXPECT_EQ(d.calls, 0);
        EXPECT_FALSE(dev_->op_running);
    }
}

TEST_F(JdCalls, ASlotRefusalIsTheAnswerAndLeavesNothingForTheNextOperation) {
    g_answer = JD_RESULT_PARAMNOTSUPPORTED;
    g_refusal_error = "refused by the driver";
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        Done d;
        EXPECT_EQ(c.call(dev_, done_cb, &d), JD_RESULT_PARAMNOTSUPPORTED);
        EXPECT_EQ(dev_->kvs, nullptr);
        EXPECT_EQ(dev_->status_cb, nullptr);
        run_a_little();
        EXPECT_EQ(d.calls, 0);
    }
    g_answer = JD_RESULT_SUCCESS;
    Done d;
    ASSERT_EQ(JD_dev_info(dev_, done_cb, &d), JD_RESULT_SUCCESS);
    run_until(d);
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(d.error, "<none>");
}

TEST_F(JdCalls, BadArgumentsAreRefusedBeforeTheSlot) {
    const struct {
        const char *name;
        std::function<int(JD_dev_t *)> call;
        int expected;
    } cases[] = {
        {"begin without amount",
         [](JD_dev_t *d) { return JD_dev_payment_begin(d, 1, 0, 2, done_cb, status_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"begin without interfaces",
         [](JD_dev_t *d) {
             return JD_dev_payment_begin(d, 1, 100, 0, done_cb, status_cb, nullptr);
         },
         JD_RESULT_INVALIDUSE},
        {"begin contact without EMV",
         [](JD_dev_t *d) {
             g_caps = JD_CAPS_CLESS;
             return JD_dev_payment_begin(d, 1, 100, JD_INTERFACE_CONTACT, done_cb, status_cb,
                                         nullptr);
         },
         JD_RESULT_INVALIDUSE},
        {"begin contactless without CLESS",
         [](JD_dev_t *d) {
             g_caps = JD_CAPS_EMV;
             return JD_dev_payment_begin(d, 1, 100, JD_INTERFACE_CONTACTLESS | JD_INTERFACE_MSR,
                                         done_cb, status_cb, nullptr);
         },
         JD_RESULT_INVALIDUSE},
        {"start without interfaces",
         [](JD_dev_t *d) {
             return JD_dev_payment_start(d, 1, 100, 0, -1, done_cb, status_cb, nullptr);
         },
         JD_RESULT_INVALIDUSE},
        {"input type none",
         [](JD_dev_t *d) { return JD_dev_input(d, JD_INPUTTYPE_NONE, done_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"card class none", [](JD_dev_t *d) { return JD_dev_cardclass(d, 0, done_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"confirm empty", [](JD_dev_t *d) { return JD_dev_confirm(d, "", done_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"confirm none", [](JD_dev_t *d) { return JD_dev_confirm(d, nullptr, done_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"confirm unknown prompt",
         [](JD_dev_t *d) { return JD_dev_confirm_msg(d, 0, done_cb, nullptr); },
         JD_RESULT_INVALIDUSE},
        {"upload missing file",
         [](JD_dev_t *d) {
             return JD_dev_upload_file(d, "/nonexistent/quilvar/file", "X", done_cb, nullptr);
         },
         JD_RESULT_NOTFOUND},
        {"upload no path",
         [](JD_dev_t *d) { return JD_dev_upload_file(d, nullptr, "X", done_cb, nullptr); },
         JD_RESULT_NOTFOUND},
        {"amount selection not configured",
         [](JD_dev_t *d) {
             return JD_dev_select_amount(d, JD_SELECT_AMOUNT_TIP, 1, 100, done_cb, nullptr);
         },
         JD_RESULT_DEVICENOTLOADED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_caps = JD_CAPS_EMV | JD_CAPS_CLESS;
        forget_slot_args();
        EXPECT_EQ(c.call(dev_), c.expected);
        EXPECT_EQ(slot_args(), "<slot not called>");
        EXPECT_FALSE(dev_->op_running);
        EXPECT_EQ(dev_->kvs, nullptr);
    }
}

TEST_F(JdCalls, PaymentCompleteTellsTheCardWhenTheHostWasNotReached) {
    const struct {
        const char *given;
        const char *received;
    } cases[] = {
        {"", "payment_complete \"8A025A33\" 1"},
        {nullptr, "payment_complete \"8A025A33\" 1"},
        {"910A11223344556677880000"
         "8a025933",
         "payment_complete \"910A112233445566778800008a025933\" 1"},
        {"8A025A33", "payment_complete \"8A025A33\" 1"},
        {"8A023030", "payment_complete \"8A023030\" 0"},
        {"8A025A30", "payment_complete \"8A025A30\" 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given ? c.given : "NULL");
        Done d;
        ASSERT_EQ(JD_dev_payment_complete(dev_, c.given, done_cb, status_cb, &d),
                  JD_RESULT_SUCCESS);
        EXPECT_EQ(slot_args(), c.received);
        run_until(d);
    }
}

TEST_F(JdCalls, PaymentCallsKeepTheStatusCallbackForTheOperationOnly) {
    Done d;
    ASSERT_EQ(JD_dev_payment_start(dev_, 1, 100, 7, -1, done_cb, status_cb, &d), JD_RESULT_SUCCESS);
    EXPECT_EQ(dev_->status_cb, status_cb);
    EXPECT_EQ(dev_->status_cb_data, &d);
    JD_emvstatus_update(dev_, JD_EMVSTATUS_PIN);
    EXPECT_EQ(g_status.last, JD_EMVSTATUS_PIN);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(g_status.last, JD_EMVSTATUS_NONE);
    EXPECT_EQ(dev_->status_cb, nullptr);

    // A call without status (info) does not inherit one.
    g_status = {};
    Done d2;
    ASSERT_EQ(JD_dev_info(dev_, done_cb, &d2), JD_RESULT_SUCCESS);
    run_until(d2);
    EXPECT_EQ(g_status.calls, 0);
}

TEST_F(JdCalls, AmountSelectionOffersTheConfiguredChoices) {
    const struct {
        int seltype;
        const char *tips;
        const char *cashback;
        const char *received;
    } cases[] = {
        {JD_SELECT_AMOUNT_TIP, "10|15|20|other", "", "select_amount 1 1 5000 [10,15,20] 1"},
        {JD_SELECT_AMOUNT_TIP, "1|2|3|4|5|6|7", "", "select_amount 1 1 5000 [1,2,3,4,5,6] 0"},
        {JD_SELECT_AMOUNT_CASHBACK, "10", "2000||4000|Other amount|-5|x1",
         "select_amount 2 1 5000 [2000,4000] 1"},
        {JD_SELECT_AMOUNT_CASHBACK, "10", "OTHER", "select_amount 2 1 5000 [] 1"},
        {JD_SELECT_AMOUNT_TIP, "99999999999999999999999|7", "", "select_amount 1 1 5000 [7] 0"},
    };
    JD_loaddata_t *ld = JD_load_create();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.received);
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_TIP_CHOICES, c.tips);
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_CASHBACK_CHOICES, c.cashback);
        JD_dev_set_ld(dev_, ld, 0);
        Done d;
        ASSERT_EQ(JD_dev_select_amount(dev_, c.seltype, 1, 5000, done_cb, &d), JD_RESULT_SUCCESS);
        EXPECT_EQ(slot_args(), c.received);
        run_until(d);
    }
    // Nothing but separators counts as no configuration.
    JD_load_set_configfield(ld, JD_LOAD_CONFIG_TIP_CHOICES, "||");
    JD_dev_set_ld(dev_, ld, 0);
    EXPECT_EQ(JD_dev_select_amount(dev_, JD_SELECT_AMOUNT_TIP, 1, 5000, done_cb, nullptr),
              JD_RESULT_DEVICENOTLOADED);
    JD_load_destroy(ld);
}

TEST_F(JdCalls, UploadFileReadsTheLocalFileWhole) {
    char path[] = "/tmp/jdcalls_upload_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "FORMDATA", 8), 8);
    close(fd);
    Done d;
    ASSERT_EQ(JD_dev_upload_file(dev_, path, "FORM.K3Z", done_cb, &d), JD_RESULT_SUCCESS);
    EXPECT_EQ(slot_args(), "upload_file \"FORMDATA\" 8 \"FORM.K3Z\"");
    run_until(d);
    unlink(path);
}

TEST_F(JdCalls, SetDatetimeGivesTheSlotTheCurrentTime) {
    int64_t before = J_time();
    Done d;
    ASSERT_EQ(JD_dev_set_datetime(dev_, done_cb, &d), JD_RESULT_SUCCESS);
    int64_t after = J_time();
    std::string args = slot_args();
    ASSERT_EQ(args.rfind("set_datetime ", 0), 0u) << args;
    int64_t ts = std::stoll(args.substr(13));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    run_until(d);
}

TEST_F(JdCalls, LanguagesFollowTheTransactionOnlyFlag) {
    Done d1;
    ASSERT_EQ(JD_dev_set_language(dev_, JD_LANG_SPANISH, 1, done_cb, &d1), JD_RESULT_SUCCESS);
    EXPECT_EQ(slot_args(), "set_language 0 1");
    run_until(d1);
    EXPECT_STREQ(JD_msg_to_string_dev(dev_, JD_MSG_THANK_YOU), "GRACIAS");
    EXPECT_STREQ(JD_interface_to_display_string(dev_, 7), "INSERTE ACERQUE DESLICE");

    Done d2;
    ASSERT_EQ(JD_dev_set_language(dev_, JD_LANG_FRENCH, 0, done_cb, &d2), JD_RESULT_SUCCESS);
    EXPECT_EQ(slot_args(), "set_language 2 2");
    run_until(d2);

    EXPECT_EQ(JD_dev_set_current_language(dev_, JD_LANG_ENGLISH), JD_RESULT_SUCCESS);
    EXPECT_EQ(dev_->default_language, JD_LANG_FRENCH);
    EXPECT_EQ(JD_dev_set_default_language(dev_, JD_LANG_SPANISH), JD_RESULT_SUCCESS);
    EXPECT_EQ(dev_->default_language, JD_LANG_SPANISH);
    EXPECT_EQ(dev_->current_language, JD_LANG_ENGLISH);
    EXPECT_EQ(JD_dev_set_default_language(nullptr, JD_LANG_SPANISH), JD_RESULT_INVALIDUSE);
    EXPECT_EQ(JD_dev_set_current_language(nullptr, JD_LANG_SPANISH), JD_RESULT_INVALIDUSE);

    const struct {
        uint32_t bits;
        const char *text;
    } entry[] = {{1, "SWIPE CARD"},
                 {2, "INSERT CARD"},
                 {3, "INSERT OR SWIPE CARD"},
                 {4, "TAP CARD"},
                 {5, "SWIPE OR TAP CARD"},
                 {6, "INSERT OR TAP CARD"},
                 {0, nullptr},
                 {8, nullptr}};
    for (const auto &e : entry)
        EXPECT_STREQ(JD_interface_to_display_string(dev_, e.bits), e.text) << e.bits;
}

TEST_F(JdCalls, ImmediateCallsAnswerWithoutAnOperation) {
    g_caps = 0x65201;
    EXPECT_EQ(JD_dev_capabilities(dev_), 0x65201u);
    EXPECT_EQ(JD_dev_capabilities(nullptr), 0u);

    EXPECT_EQ(JD_dev_update_pole(dev_, "TOTAL 5.00"), JD_RESULT_SUCCESS);
    EXPECT_EQ(slot_args(), "update_pole \"TOTAL 5.00\"");
    EXPECT_EQ(JD_dev_update_pole(nullptr, "X"), JD_RESULT_INVALIDUSE);

    EXPECT_EQ(JD_isop_running(dev_), 0);
    dev_->needs_reboot = true;
    EXPECT_EQ(JD_dev_needs_reboot(dev_), 1);
    dev_->needs_reboot = false;
    EXPECT_EQ(JD_dev_needs_reboot(dev_), 0);

    dev_->ops.caps = nullptr;
    dev_->ops.update_pole = nullptr;
    EXPECT_EQ(JD_dev_capabilities(dev_), 0u);
    EXPECT_EQ(JD_dev_update_pole(dev_, "X"), JD_RESULT_FUNCNOTSUPPORTED);

    EXPECT_FALSE(dev_->op_running);
    EXPECT_EQ(dev_->kvs, nullptr);
}

TEST_F(JdCalls, LoadDataIsCopiedOrMergedAndSurvivesBeingHandedBack) {
    JD_loaddata_t *mine = JD_load_create();
    JD_load_set_configfield(mine, JD_LOAD_CONFIG_IDLE_MESSAGE, "WELCOME");
    JD_dev_set_ld(dev_, mine, 0);
    JD_load_set_configfield(mine, JD_LOAD_CONFIG_IDLE_MESSAGE, "CHANGED");
    EXPECT_STREQ(JD_load_get_configfield(JD_dev_get_ld(dev_), JD_LOAD_CONFIG_IDLE_MESSAGE),
                 "WELCOME");

    JD_loaddata_t *extra = JD_load_create();
    JD_load_set_configfield(extra, JD_LOAD_CONFIG_TIP_CHOICES, "15|20");
    JD_dev_set_ld(dev_, extra, 1);
    EXPECT_STREQ(JD_load_get_configfield(JD_dev_get_ld(dev_), JD_LOAD_CONFIG_IDLE_MESSAGE),
                 "WELCOME");
    EXPECT_STREQ(JD_load_get_configfield(JD_dev_get_ld(dev_), JD_LOAD_CONFIG_TIP_CHOICES), "15|20");

    // The device's own data handed back, replacing or merging, stays intact.
    JD_dev_set_ld(dev_, JD_dev_get_ld(dev_), 0);
    JD_dev_set_ld(dev_, JD_dev_get_ld(dev_), 1);
    EXPECT_STREQ(JD_load_get_configfield(JD_dev_get_ld(dev_), JD_LOAD_CONFIG_IDLE_MESSAGE),
                 "WELCOME");
    EXPECT_EQ(JD_dev_get_ld(nullptr), nullptr);
    JD_load_destroy(mine);
    JD_load_destroy(extra);
}

TEST_F(JdCalls, DelayOccupiesTheDeviceAndThenSucceeds) {
    Done d;
    ASSERT_EQ(JD_dev_delay(dev_, 5, done_cb, &d), JD_RESULT_SUCCESS);
    EXPECT_EQ(JD_isop_running(dev_), 1);
    EXPECT_EQ(JD_dev_info(dev_, done_cb, &d), JD_RESULT_OPRUNNING);
    EXPECT_EQ(JD_dev_delay(dev_, 5, done_cb, &d), JD_RESULT_OPRUNNING);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(JD_isop_running(dev_), 0);

    dev_->open = false;
    EXPECT_EQ(JD_dev_delay(dev_, 5, done_cb, &d), JD_RESULT_NOTOPEN);
    EXPECT_EQ(JD_dev_delay(dev_, 5, nullptr, &d), JD_RESULT_INVALIDUSE);
    EXPECT_EQ(JD_dev_delay(nullptr, 5, done_cb, &d), JD_RESULT_INVALIDUSE);
}

std::string take_log(JD_dev_t *dev) {
    char *text = JD_dev_logging_get_buffer(dev);
    std::string s = text ? text : "";
    free(text);
    JD_dev_logging_enable_buffer(dev, 0xFF, 0, 0);
    return s;
}

TEST_F(JdCalls, StartsAreLoggedWithTheirResultButCardDataAndKeysAreNot) {
    JD_dev_logging_enable_buffer(dev_, 0xFF, 0, 0);

    Done d;
    ASSERT_EQ(JD_dev_pin(dev_, "4761739001010119", JD_PIN_TYPE_DUKPT, done_cb, &d),
              JD_RESULT_SUCCESS);
    run_until(d);
    std::string log = take_log(dev_);
    EXPECT_NE(log.find("OP START (1): pin"), std::string::npos) << log;
    EXPECT_NE(log.find("account: <16 bytes>, type: DUKPT"), std::string::npos) << log;
    EXPECT_NE(log.find("OP START RESULT (1): SUCCESS"), std::string::npos) << log;
    EXPECT_EQ(log.find("4761739001010119"), std::string::npos) << log;

    Done d2;
    ASSERT_EQ(
        JD_dev_load_ms_keys(dev_, "0123456789ABCDEF", "FEDCBA9876543210", nullptr, done_cb, &d2),
        JD_RESULT_SUCCESS);
    ASSERT_EQ(JD_dev_load_e2e_keys(dev_, "SECRETPACKAGE", 0, done_cb, &d2), JD_RESULT_OPRUNNING);
    run_until(d2);
    log = take_log(dev_);
    EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos) << log;
    EXPECT_EQ(log.find("FEDCBA9876543210"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRETPACKAGE"), std::string::npos) << log;
    // A failed start check has no result line.
    EXPECT_EQ(log.find("OP START RESULT (1): OPRUNNING"), std::string::npos) << log;

    g_answer = JD_RESULT_PARAMNOTSUPPORTED;
    EXPECT_EQ(JD_dev_payment_start(dev_, 1, 250, 1, 30000, done_cb, status_cb, &d),
              JD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(JD_dev_input(dev_, JD_INPUTTYPE_NONE, done_cb, &d), JD_RESULT_INVALIDUSE);
    log = take_log(dev_);
    EXPECT_NE(log.find("type: PURCHASE, amount: 250, interfaces: MSR, timeout: 30000ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OP START RESULT (1): PARAMNOTSUPPORTED"), std::string::npos) << log;
    EXPECT_EQ(log.find("input"), std::string::npos) << log;
}

}  // namespace
