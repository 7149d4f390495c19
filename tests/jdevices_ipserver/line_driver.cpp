/*
 * Plays the driver's side of a line-based exchange, with the engine calling in through the slots
 * that create() sets. A slot only stores its request text and builds a one-state machine;
 * st_request then does the sending, waiting and judging for all of them. The request and its
 * progress live in the device's LineData, so a device carries one request at a time. Log texts
 * outlive their devices in a shared list until take_logs() empties it.
 */
#include "line_driver.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jdevices/jd_kvs.h"
#include "jdevices/jd_log.h"

namespace ipt {

std::atomic<bool> g_refuse_heartbeat{false};
std::atomic<int64_t> g_timeout_ms{3000};

namespace {

std::mutex g_logs_mutex;
std::vector<std::string> g_logs;

struct LineData {
    std::string request;
    bool sent = false;
};

LineData *ld(JD_dev_t *dev) {
    return (LineData *)dev->driver_data;
}

// Takes nothing until a full line is there, so a partial reply stays in the parser. With "OK\nPO"
// buffered, the newline is at 2: the line is "OK", 3 bytes are consumed and "PO" remains.
bool take_line(JD_dev_t *dev, std::string *line) {
    long at = J_parser_find_byte(dev->read_parser, '\n', 0);
    if (at < 0)
        return false;
    line->assign((const char *)J_parser_data(dev->read_parser), (size_t)at);
    J_parser_consume(dev->read_parser, (size_t)at + 1);
    return true;
}

// Runs again while it returns J_SM_WAIT; sent separates the first run, which writes, from later
// ones, which read.
int st_request(void *data, uint64_t * /*next*/) {
    JD_dev_t *dev = (JD_dev_t *)data;
    LineData *t = ld(dev);
    if (!t->sent) {
        t->sent = true;
        J_buf_append_str(dev->write_buf, (t->request + "\n").c_str());
        JD_dev_write(dev);
        // HOLD gets no timer, so a timeout can't end it before the test drops the connection.
        if (t->request != "HOLD")
            J_event_timer_start(dev->timeout_timer, g_timeout_ms.load());
        return J_SM_WAIT;
    }
    std::string reply;
    if (!take_line(dev, &reply))
        return J_SM_WAIT;
    t->sent = false;
    J_event_timer_stop(dev->timeout_timer);
    if (t->request == "SERIAL?" && reply.rfind("SN=", 0) == 0) {
        // Skips "SN=": "SN=X" stores "X", a bare "SN=" an empty string.
        J_kvs_set(dev->kvs, "serialnum", reply.c_str() + 3);
        return J_SM_DONE;
    }
    // PING needs exactly "PONG"; for the others a prefix is enough, so "OK info X" passes and is
    // kept whole.
    if ((t->request == "PING" && reply == "PONG") ||
        (t->request != "PING" && reply.rfind("OK", 0) == 0)) {
        J_kvs_set(dev->kvs, "reply", reply.c_str());
        return J_SM_DONE;
    }
    dev->result = JD_RESULT_DEVICE_ERROR;
    JD_set_error(dev, ("unexpected reply " + reply).c_str());
    return J_SM_ERROR;
}

int install(JD_dev_t *dev, const char *request) {
    ld(dev)->request = request;
    ld(dev)->sent = false;
    J_state_machine_t *m = J_state_machine_create(0, request, J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 1, request, st_request, nullptr);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

int slot_open_ipclient(JD_dev_t *dev) {
    return install(dev, "SERIAL?");
}
int slot_open(JD_dev_t *dev) {
    return install(dev, "OPEN");
}
int slot_heartbeat(JD_dev_t *dev) {
    // Refuses before install(), leaving the device without a new state machine.
    if (g_refuse_heartbeat)
        return JD_RESULT_CANNOTRUN;
    return install(dev, "PING");
}
int slot_info(JD_dev_t *dev) {
    return install(dev, "INFO");
}
int slot_signature(JD_dev_t *dev) {
    return install(dev, "HOLD");
}
int slot_close(JD_dev_t *dev) {
    return install(dev, "CLOSE");
}

void slot_destroy(JD_dev_t *dev) {
    if (char *text = JD_dev_logging_get_buffer(dev)) {
        // Devices are destroyed on the server's thread and on callers' threads, so the list needs
        // the lock.
        std::lock_guard<std::mutex> lock(g_logs_mutex);
        g_logs.emplace_back(text);
        free(text);
    }
    delete ld(dev);
    dev->driver_data = nullptr;
}

int create(JD_dev_t *dev) {
    dev->driver_data = new LineData();
    dev->ops = {};
    dev->ops.open_ipclient = slot_open_ipclient;
    dev->ops.open = slot_open;
    dev->ops.heartbeat = slot_heartbeat;
    dev->ops.info = slot_info;
    dev->ops.signature = slot_signature;
    dev->ops.close = slot_close;
    dev->ops.destroy = slot_destroy;
    JD_dev_logging_enable_buffer(dev, 0x7F & ~JD_LOG_IO, 0, 0);
    return 1;
}

}  // namespace

void install_line_driver() {
    // Resets both settings so that one test's values don't reach the next.
    g_refuse_heartbeat = false;
    g_timeout_ms = 3000;
    JD_driver_entry_t e{};
    e.type = kType;
    e.create = create;
    e.model = "Line terminal";
    e.manuf = "Test";
    e.conns = JD_CONN_IPCLIENT;
    e.messaging = JD_MESSAGING_NONE;
    jd_driver_register_test(kType, &e);
}

void remove_line_driver() {
    jd_driver_register_test(kType, nullptr);
}

std::vector<std::string> take_logs() {
    std::lock_guard<std::mutex> lock(g_logs_mutex);
    std::vector<std::string> out;
    out.swap(g_logs);
    return out;
}

}  // namespace ipt
