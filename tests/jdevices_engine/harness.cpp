/*
 * Simulates a terminal driver for the engine and runs the event loop on behalf of tests. A slot
 * called by the engine stores the request text in the device's own data and leaves a state machine
 * in dev->sm; its states then send, wait and read replies over several runs. Results travel back
 * through dev->result and the "reply" and "error" values, which done_cb copies into a Done.
 * Counters and settings are global and are reset by install_test_driver, so a test changes them
 * after the install and reads them before the next one.
 */
#include "harness.h"

#include <chrono>

#include "jdevices/jd_kvs.h"

namespace harness {

DriverStats g_stats;
int64_t g_timeout_ms = 3000;
bool g_refuse_create = false;

namespace {

// State that must survive between runs of a machine, since a state function starts from the top
// each time. The flags tell the first run, which sends, from later ones, which read. It is
// allocated in create and freed in slot_destroy.
struct TestData {
    std::string request;
    bool sent = false;
    bool stop_sent = false;
};

TestData *td(JD_dev_t *dev) {
    return (TestData *)dev->driver_data;
}

enum : uint64_t { ST_REQUEST = 1 };

// Runs at least twice for one request: the first run sends it, starts the time limit and waits, a
// later one looks for the reply. A run that finds no reply waits again without restarting the
// timer.
int st_request(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    TestData *t = td(dev);
    if (!t->sent) {
        t->sent = true;
        JD_messaging_add_message(dev, t->request.data(), t->request.size());
        J_event_timer_start(dev->timeout_timer, g_timeout_ms);
        return J_SM_WAIT;
    }
    // ACKs (a late one from an earlier operation among them) go before the reply.
    J_parser_t *m = nullptr;
    // No message but an ack means one ack was consumed and more may follow; neither means nothing
    // is left to read. With an ack and then "OK" queued, the first turn takes the ack and the
    // second leaves with the reply.
    for (;;) {
        int ack = 0;
        m = JD_messaging_fan_get_message(dev, &ack);
        if (m || !ack)
            break;
    }
    if (!m)
        return J_SM_WAIT;
    // The text is copied first because the data is read out of the parser, which is destroyed on
    // the next line.
    std::string reply((const char *)J_parser_data(m), J_parser_len(m));
    J_parser_destroy(m);
    t->sent = false;
    // The time limit covers just the wait for this reply; left running, it could expire after the
    // request is over.
    J_event_timer_stop(dev->timeout_timer);
    // Just the start has to match, so "OK" and "OK STOP" both pass. Anything else ends the machine
    // as a device error with the reply quoted in its text.
    if (reply.rfind("OK", 0) != 0) {
        dev->result = JD_RESULT_DEVICE_ERROR;
        JD_set_error(dev, ("unexpected reply " + reply).c_str());
        return J_SM_ERROR;
    }
    J_kvs_set(dev->kvs, "reply", reply.c_str());
    return J_SM_DONE;
}

int st_cleanup(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    g_stats.cleanups++;
    td(dev)->sent = false;
    return J_SM_DONE;
}

// One machine: send the request, wait for its reply; cleanup forgets the request.
int install_request(JD_dev_t *dev, const char *request) {
    td(dev)->request = request;
    td(dev)->sent = false;
    J_state_machine_t *cleanup =
        J_state_machine_cleanup_create(0, "forget request", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(cleanup, 1, 0, "forget request", st_cleanup, nullptr);
    J_state_machine_t *m = J_state_machine_create(0, request, J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, ST_REQUEST, 1, request, st_request, cleanup);
    // The cleanup may be destroyed only after the state has been given it; from here on the
    // function hands over just m, through dev->sm.
    J_state_machine_destroy(cleanup);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

int st_finish_next_run(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    // The first run waits and the second finishes, whatever caused it. slot_loas sets the counter
    // to zero, so each new operation waits once again.
    if (++g_stats.runs == 1)
        return J_SM_WAIT;
    J_kvs_set(dev->kvs, "reply", "finished");
    return J_SM_DONE;
}

int slot_loas(JD_dev_t *dev) {
    g_stats.runs = 0;
    J_state_machine_t *cleanup = J_state_machine_cleanup_create(0, "count", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(cleanup, 1, 0, "count", st_cleanup, nullptr);
    J_state_machine_t *m = J_state_machine_create(0, "levels", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 1, "finish on the next run", st_finish_next_run, cleanup);
    J_state_machine_destroy(cleanup);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

// The swipe's cleanup: tell the terminal to stop and wait for its answer.
int st_stop(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    TestData *t = td(dev);
    // The flag is set before the wait, so the next run goes on to read the answer instead of
    // sending "STOP" again.
    if (!t->stop_sent) {
        t->stop_sent = true;
        JD_messaging_add_message(dev, "STOP", 4);
        return J_SM_WAIT;
    }
    J_parser_t *m = nullptr;
    for (;;) {
        int ack = 0;
        m = JD_messaging_fan_get_message(dev, &ack);
        if (m || !ack)
            break;
    }
    if (!m)
        return J_SM_WAIT;
    std::string reply((const char *)J_parser_data(m), J_parser_len(m));
    J_parser_destroy(m);
    // Any other message, such as a late reply to the swipe, also ends the cleanup but is not
    // counted.
    if (reply == "OK STOP")
        g_stats.stop_acks++;
    return J_SM_DONE;
}

// Both flags are cleared because a swipe sends two messages, the request and the cleanup's "STOP";
// a flag left from an earlier swipe would skip its message. The extra cleanup flag makes "STOP" go
// out after a failed swipe as well as after a cancel.
int slot_swipe(JD_dev_t *dev) {
    td(dev)->request = "SWIPE";
    td(dev)->sent = false;
    td(dev)->stop_sent = false;
    J_state_machine_t *cleanup =
        J_state_machine_cleanup_create(0, "stop", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR);
    J_state_machine_insert_state(cleanup, 1, 0, "stop", st_stop, nullptr);
    J_state_machine_t *m = J_state_machine_create(0, "swipe", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, ST_REQUEST, 1, "SWIPE", st_request, cleanup);
    J_state_machine_destroy(cleanup);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

int slot_open(JD_dev_t *dev) {
    return install_request(dev, "OPEN");
}
int resume_after_load(JD_dev_t *dev) {
    return install_request(dev, "RESUME");
}

// A load makes the terminal restart by itself once it has answered; the
// operation finishes on the new connection.
int st_mark_reboot(void *data, uint64_t * /*next*/) {
    // Runs before the request is sent, so that the restart is already expected when the terminal
    // drops the link. On the new connection resume_after_load supplies a machine that sends
    // "RESUME".
    JD_mark_auto_reboot((JD_dev_t *)data, nullptr, resume_after_load);
    return J_SM_NEXT;
}

int slot_load(JD_dev_t *dev, int /*full*/) {
    // Called for its side effect of storing the request and clearing the sent flag. The machine it
    // leaves in dev->sm has no restart state, so it is destroyed below before the new one takes
    // its place.
    install_request(dev, "LOAD");
    J_state_machine_t *m = J_state_machine_create(0, "load", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 10, 1, "expect restart", st_mark_reboot, nullptr);
    J_state_machine_insert_state(m, ST_REQUEST, 2, "LOAD", st_request, nullptr);
    J_state_machine_destroy(dev->sm);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}
// Waits up to 10 s unless the terminal sends something first.
int st_wait(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    // A true result means the delay is still to be waited for. Once it is false, delay_interrupted
    // tells whether a message or the clock ended it.
    if (JD_op_delay(dev, 10000))
        return J_SM_WAIT;
    J_kvs_set(dev->kvs, "reply", dev->delay_interrupted ? "interrupted" : "expired");
    return J_SM_DONE;
}

int slot_signature(JD_dev_t *dev) {
    J_state_machine_t *m = J_state_machine_create(0, "wait", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 1, "wait", st_wait, nullptr);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

// Has already decided the card is declined when its time runs out.
int st_declined_wait(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    // A timer that is not running marks the first run: the decline is recorded before the time
    // limit starts, so it is in place when the limit expires. Later runs just wait, and the state
    // never finishes by itself.
    if (!J_event_timer_get_status(dev->timeout_timer)) {
        dev->result = JD_RESULT_DECLINE;
        J_event_timer_start(dev->timeout_timer, g_timeout_ms);
    }
    return J_SM_WAIT;
}

int slot_remove_card(JD_dev_t *dev) {
    J_state_machine_t *m = J_state_machine_create(0, "declined", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 1, "declined", st_declined_wait, nullptr);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

int slot_info(JD_dev_t *dev) {
    return install_request(dev, "INFO");
}
int slot_reboot(JD_dev_t *dev) {
    return install_request(dev, "REBOOT");
}
int slot_close(JD_dev_t *dev) {
    return install_request(dev, "CLOSE");
}
uint64_t slot_caps(JD_dev_t *) {
    return 0;
}

void slot_destroy(JD_dev_t *dev) {
    g_stats.destroys++;
    delete td(dev);
    dev->driver_data = nullptr;
}

void slot_op_done(JD_dev_t *dev, int reason) {
    (void)dev;
    g_stats.opdone.push_back(reason);
}

int create(JD_dev_t *dev) {
    // Refusing comes before the counter and the allocation, so a refused device leaves nothing
    // behind to free.
    if (g_refuse_create)
        return 0;
    g_stats.creates++;
    dev->driver_data = new TestData();
    // Clearing the table first leaves the slots not assigned below empty, so the engine sees those
    // operations as absent.
    dev->ops = {};
    dev->ops.caps = slot_caps;
    dev->ops.open = slot_open;
    dev->ops.open_reboot = slot_open;
    dev->ops.info = slot_info;
    dev->ops.reboot = slot_reboot;
    dev->ops.close = slot_close;
    dev->ops.load = slot_load;
    dev->ops.signature = slot_signature;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.loas = slot_loas;
    dev->ops.nonfinancial_swipe = slot_swipe;
    dev->ops.destroy = slot_destroy;
    dev->ops.op_done = slot_op_done;
    dev->baud = 115200;
    return 1;
}

}  // namespace

// Resets the counters, the time limit and the refusal flag along with installing the entry, so
// settings from an earlier test don't leak into the next.
void install_test_driver(unsigned conns, const JD_hid_ids_t *hid_ids) {
    g_stats = DriverStats();
    g_timeout_ms = 3000;
    g_refuse_create = false;
    JD_driver_entry_t e{};
    e.type = kTestType;
    e.create = create;
    e.model = "Test terminal";
    e.manuf = "Test";
    e.conns = conns;
    e.messaging = JD_MESSAGING_FRAMED;
    e.hid_ids = hid_ids;
    e.caps = 0;
    jd_driver_register_test(kTestType, &e);
}

void remove_test_driver() {
    jd_driver_register_test(kTestType, nullptr);
}

// The data pointer must be a Done that outlives the operation. Missing values become empty
// strings, and the texts are copied so they can be read after the callback returns.
void done_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    Done *d = (Done *)data;
    Done::Call c{result, "", ""};
    if (const char *e = JD_kvs_get(kvs, "error"))
        c.error = e;
    if (const char *r = JD_kvs_get(kvs, "reply"))
        c.reply = r;
    d->calls.push_back(c);
}

bool pump(J_event_t *loop, const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so one that already holds gives true even with a
    // timeout of 0. The loop runs in 5 ms slices, which lets the condition be tested again between
    // them.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        J_event_loop(loop, 5);
    }
    return true;
}

// Has no condition to stop on: it is meant for showing that nothing more happens within a given
// time.
void pump_for(J_event_t *loop, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) J_event_loop(loop, 5);
}

}  // namespace harness
