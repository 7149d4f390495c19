// Device objects: library set-up, creation by device type, opening the
// connection for each connection kind, closing and destruction.
//
// A device object lives on its caller's loop. Its connection is its own,
// except an IPCLIENT connection, which is lent by the IP server and goes back
// to it on close; a connection of the IP server's own device objects is the
// server's, which frees it with the terminal's record.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "core/jd_messaging.h"
#include "jdevices/jd_strings.h"

namespace {

void drop_ipclient_trigger(JD_dev_t *dev);

// One name resolver for every IP connection of every device object.
std::mutex g_dns_mutex;
J_dns_t *g_dns = nullptr;

J_dns_t *resolver() {
    std::lock_guard<std::mutex> lock(g_dns_mutex);
    return g_dns;
}

void set_text(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_text(char *buf, size_t size, const char *fmt, ...) {
    if (!buf || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

void destroy_data(JD_dev_t *dev) {
    // Queued work of this object must not outlive it.
    if (dev->loop)
        J_event_cancel_tasks(dev->loop, dev);
    if (dev->ld)
        JD_load_destroy(dev->ld);
    dev->ld = nullptr;
    if (dev->sm)
        J_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    free(dev->address);
    dev->address = nullptr;
    if (dev->read_parser)
        J_parser_destroy(dev->read_parser);
    dev->read_parser = nullptr;
    if (dev->write_buf)
        J_buf_destroy(dev->write_buf);
    dev->write_buf = nullptr;
    if (dev->ops.destroy)
        dev->ops.destroy(dev);
    dev->driver_data = nullptr;
    JD_messaging_destroy(dev);
    JD_log_destroy(dev->log);
    dev->log = nullptr;
    // An IP-server-owned object's connection is the server's, which frees it
    // with the client record; a lent one goes back to the server.
    if (dev->ipserver_owned)
        dev->io = nullptr;
    else if (dev->io)
        jd_dev_give_back_io(dev);
    JD_clear_cbs(dev);
    if (dev->kvs)
        J_kvs_destroy(dev->kvs);
    dev->kvs = nullptr;
    delete dev->params;
    dev->params = nullptr;
    if (dev->timeout_timer)
        J_event_timer_remove(dev->timeout_timer);
    if (dev->delay_timer)
        J_event_timer_remove(dev->delay_timer);
    if (dev->reconnect_timer)
        J_event_timer_remove(dev->reconnect_timer);
    drop_ipclient_trigger(dev);
    delete dev;
}

// --- connection kinds ---

J_io_t *open_hid(JD_dev_t *dev, char *err, size_t size) {
    const JD_driver_entry_t *entry = jd_driver_find(dev->type);
    const JD_hid_ids_t *ids = entry ? entry->hid_ids : nullptr;
    const char *serial = dev->address ? dev->address : "";
    int rc = J_IO_ERR_NOTFOUND;
    for (; ids && ids->vendor != 0; ids++) {
        J_io_t *io = nullptr;
        rc = J_io_hid_create_one(&io, ids->vendor, ids->products, ids->count, serial);
        if (rc == J_IO_OK && io)
            return io;
    }
    set_text(err, size, "Failed to connect via USB HID: %s", J_io_error_string(rc));
    return nullptr;
}

J_io_t *open_serial(JD_dev_t *dev, char *err, size_t size) {
    if (dev->baud == 0)
        return nullptr;
    J_io_t *io = nullptr;
    int rc = J_io_serial_create(&io, dev->address ? dev->address : "", dev->baud, dev->flow_control,
                                dev->serial_mode, dev->serial_flags);
    if (rc == J_IO_OK && io)
        return io;
    set_text(err, size, "Failed to connect via serial: %s", J_io_error_string(rc));
    return nullptr;
}

J_io_t *open_bluetooth(JD_dev_t *dev, char *err, size_t size) {
    std::vector<std::string> parts = split(dev->address ? dev->address : "", ',');
    if (parts.size() > 2)
        return nullptr;
    J_io_t *io = nullptr;
    int rc = J_io_bluetooth_create(&io, parts[0].c_str(),
                                   parts.size() == 2 ? parts[1].c_str() : nullptr);
    if (rc == J_IO_OK && io)
        return io;
    set_text(err, size, "Failed to connect via bluetooth: %s", J_io_error_string(rc));
    return nullptr;
}

J_io_t *open_ip(JD_dev_t *dev, char *err, size_t size) {
    // Exactly host and port: an IPv6 literal has more colons and is refused.
    std::vector<std::string> parts = split(dev->address ? dev->address : "", ':');
    if (parts.size() != 2)
        return nullptr;
    // The port is read as an unsigned number and only its low 16 bits count.
    uint16_t port = (uint16_t)(strtoul(parts[1].c_str(), nullptr, 10) & 0xFFFF);
    J_io_t *io = nullptr;
    int rc = J_io_net_client_create(&io, resolver(), parts[0].c_str(), port, J_NET_ANY);
    if (rc == J_IO_OK && io)
        return io;
    set_text(err, size, "Failed to connect via IP: %s", J_io_error_string(rc));
    return nullptr;
}

// --- close ---

void close_done_task(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (type != J_EVENT_OTHER)
        return;
    dev->result = JD_RESULT_SUCCESS;
    JD_call_done_cb(dev);
}

void close_disconnect_cb(JD_result_t /*result*/, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (dev->conn == JD_CONN_IPCLIENT && dev->io && !dev->ipserver_owned)
        jd_dev_give_back_io(dev);
    dev->open = false;
    if (dev->io) {
        // The expected disconnected event completes the close with SUCCESS.
        if (J_io_disconnect(dev->io) == 0)
            return;
        jd_dev_release_io(dev);
    }
    dev->result = JD_RESULT_SUCCESS;
    JD_call_done_cb(dev);
}

void close_dev_task(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (type != J_EVENT_OTHER)
        return;
    dev->result = JD_RESULT_SUCCESS;
    if (dev->kvs)
        J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    if (dev->io && dev->ops.close && dev->ops.close(dev) == JD_RESULT_SUCCESS) {
        JD_dev_log_op_start(dev, "close device", nullptr);
        JD_op_run(dev, close_disconnect_cb, dev);
        return;
    }
    close_disconnect_cb(JD_RESULT_SUCCESS, nullptr, dev);
}

// Ends the operation a close interrupts. Its callbacks (the caller's and the
// library's steps above it) are taken off without being called, and any of
// its queued tasks dropped, so a late completion of the old operation cannot
// pop the close's own callbacks; the close's next step is queued again.
void close_cancel_task(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (type != J_EVENT_OTHER)
        return;
    dev->close_cancel_pending = false;
    if (dev->sm)
        J_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    JD_cancel_sm(dev);
    JD_messaging_clear_pending_messages(dev);
    dev->result = JD_RESULT_CANCEL;
    if (dev->kvs)
        J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    J_kvs_set(dev->kvs, "error", "closing");
    size_t n = dev->close_cancel_depth < dev->cbs.size() ? dev->close_cancel_depth : 0;
    while (n-- > 0) JD_cbs_erase(dev, 0);
    dev->close_cancel_depth = 0;
    JD_dev_log(dev, JD_LOG_WARN,
               "CLOSE OR DESTORY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!");
    J_event_cancel_tasks(dev->loop, dev);
    dev->done_tokens.clear();
    J_event_queue_task(dev->loop, dev->close_opened ? close_dev_task : close_done_task, dev);
}

// op_depth: how many callbacks on the stack belong to a running operation
// that this close ends.
int close_impl(JD_dev_t *dev, JD_done_cb cb, void *data, size_t op_depth) {
    if (!dev || !cb)
        return 0;
    bool cancel = dev->op_running;
    // An open waiting for a busy terminal gives up its wait now, so the
    // terminal is not taken later for a device that is closing.
    drop_ipclient_trigger(dev);
    JD_dev_log_op_start(dev, "close", nullptr);
    JD_push_cbs(dev, cb, data);
    if (dev->io && dev->open) {
        dev->closing = true;
        dev->disconnect_expected = true;
        dev->close_opened = true;
    } else {
        JD_dev_log(dev, JD_LOG_INFO, "CLOSE: Device is not open");
        jd_dev_give_back_io(dev);
        dev->open = false;
        dev->close_opened = false;
    }
    if (cancel) {
        dev->close_cancel_depth = op_depth;
        dev->close_cancel_pending = true;
        J_event_queue_task(dev->loop, close_cancel_task, dev);
    } else {
        J_event_queue_task(dev->loop, dev->close_opened ? close_dev_task : close_done_task, dev);
    }
    dev->op_running = true;
    return 1;
}

void destroy_cb(JD_result_t /*result*/, J_kvs_t * /*kvs*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    dev->result = JD_RESULT_SUCCESS;
    JD_call_done_cb(dev);
    destroy_data(dev);
}

}  // namespace

namespace {

bool borrowed(const JD_dev_t *dev) {
    return dev->conn == JD_CONN_IPCLIENT && !dev->ipserver_owned;
}

// The server forgets the trigger first: it may signal it from its own thread
// until then.
void drop_ipclient_trigger(JD_dev_t *dev) {
    if (!dev->ipclient_trigger)
        return;
    JD_ipserver_withdraw_wait(dev->ipclient_trigger);
    J_event_trigger_remove(dev->ipclient_trigger);
    dev->ipclient_trigger = nullptr;
}

// The IP server freed the terminal this device waits for.
void event_ipclient_associate_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    JD_dev_t *dev = (JD_dev_t *)data;
    if (type != J_EVENT_OTHER)
        return;
    // The server may have begun its next heartbeat on the terminal before
    // this ran: then wait for that one too instead of failing the open of a
    // terminal that is there.
    J_io_t *io = nullptr;
    if (JD_ipserver_get_io_wait(dev->type, dev->address ? dev->address : "", dev->ipclient_trigger,
                                &io) == JD_RESULT_OPRUNNING)
        return;
    drop_ipclient_trigger(dev);
    if (io && JD_dev_setup_io(dev, io))
        return;  // the connected event goes on
    if (io) {
        JD_ipserver_set_io(dev->type, dev->address ? dev->address : "", io);
        dev->result = JD_RESULT_GENERICFAIL;
        JD_set_error(dev, "Failed to associate with device");
    } else {
        dev->result = JD_RESULT_DEVICE_ERROR;
        JD_set_error(dev, "Could not find usable device connection");
    }
    JD_enqueue_done_cb(dev);
}

// 1 with *out set, or 1 with *out NULL while waiting for a busy terminal,
// or 0 with the text set.
int open_ipclient(JD_dev_t *dev, J_io_t **out, char *err, size_t size) {
    *out = nullptr;
    if (dev->ipserver_owned) {
        *out = dev->io;
        dev->io = nullptr;
    } else if (dev->loop) {
        if (!dev->ipclient_trigger)
            dev->ipclient_trigger =
                J_event_trigger_add(dev->loop, event_ipclient_associate_cb, dev);
        int rc = JD_ipserver_get_io_wait(dev->type, dev->address ? dev->address : "",
                                         dev->ipclient_trigger, out);
        if (rc == JD_RESULT_OPRUNNING) {
            set_text(err, size, "Operation running");
            return 1;
        }
        drop_ipclient_trigger(dev);
        if (rc != JD_RESULT_SUCCESS)
            *out = nullptr;
    }
    if (!*out) {
        set_text(err, size, "Client not connected");
        return 0;
    }
    return 1;
}

}  // namespace

// An IP-server-owned object never frees its connection: the server's record
// of the terminal still holds it, and the server frees it when it removes the
// terminal (on the failure or disconnect it learns of from this object's
// operation, or from its own callback). Freeing it here would leave that
// record pointing at freed memory for the next heartbeat or lend.
void jd_dev_release_io(JD_dev_t *dev) {
    if (!dev || !dev->io)
        return;
    J_io_t *io = dev->io;
    dev->io = nullptr;
    if (dev->ipserver_owned)
        J_event_remove(io);
    else if (borrowed(dev))
        JD_ipserver_io_destroy(dev->type, io);
    else
        J_io_destroy(io);
}

void jd_dev_give_back_io(JD_dev_t *dev) {
    if (!dev || !dev->io)
        return;
    J_io_t *io = dev->io;
    dev->io = nullptr;
    if (dev->ipserver_owned)
        J_event_remove(io);
    else if (borrowed(dev))
        JD_ipserver_set_io(dev->type, dev->address ? dev->address : "", io);
    else
        J_io_destroy(io);
}

// --- library ----------------------------------------------------------------

extern "C" void JD_init(void) {
    JD_init_translations();
    JD_init_logging();
    JD_ipserver_init();
    std::lock_guard<std::mutex> lock(g_dns_mutex);
    if (!g_dns)
        g_dns = J_dns_create();
}

extern "C" void JD_deinit(void) {
    JD_ipserver_deinit();
    {
        std::lock_guard<std::mutex> lock(g_dns_mutex);
        if (g_dns)
            J_dns_destroy(g_dns);
        g_dns = nullptr;
    }
    JD_deinit_logging();
    JD_deinit_translations();
}

extern "C" unsigned JD_supported_conns(JD_dev_type_t type) {
    const JD_driver_entry_t *entry = jd_driver_find(type);
    return entry ? entry->conns : 0;
}

extern "C" JD_dev_t *JD_create(J_event_t *loop, JD_conn_t conn, JD_dev_type_t type,
                               const char *address, const JD_loaddata_t *ld, int serial_flags) {
    const JD_driver_entry_t *entry = jd_driver_find(type);
    if (!entry || !entry->create)
        return nullptr;
    JD_dev_t *dev = new JD_dev_t();
    dev->loop = loop;
    if (loop) {
        dev->timeout_timer = J_event_timer_add(loop, JD_event_timeout_cb, dev);
        dev->delay_timer = J_event_timer_add(loop, JD_event_delay_cb, dev);
        dev->reconnect_timer = J_event_timer_add(loop, JD_event_reboot_delay_cb, dev);
    }
    dev->retry_interval = 100;
    dev->max_attempts = 1;
    dev->ld = ld ? JD_load_duplicate(ld) : nullptr;
    dev->params = new JD_params_t();
    dev->read_parser = J_parser_create();
    dev->write_buf = J_buf_create();
    dev->conn = conn;
    dev->type = type;
    dev->address = address ? strdup(address) : nullptr;
    dev->log = JD_log_create();
    dev->messaging_type = entry->messaging;
    dev->serial_flags = serial_flags;
    JD_messaging_create(dev);
    if (entry->create(dev) != 1) {
        destroy_data(dev);
        return nullptr;
    }
    return dev;
}

void JD_dev_retry_defaults(JD_dev_t *dev, uint64_t max_attempts) {
    dev->retry_interval = 1000;
    dev->max_attempts = max_attempts;
    dev->keep_retrying = true;
}

void JD_dev_serial_defaults(JD_dev_t *dev, uint64_t max_attempts, int serial_mode) {
    JD_dev_retry_defaults(dev, max_attempts);
    dev->baud = 115200;
    dev->flow_control = J_SERIAL_FLOW_NONE;
    dev->serial_mode = serial_mode;
}

int JD_dev_answer_info(JD_dev_t *dev, const J_kvs_t *info) {
    if (!info)
        return JD_RESULT_INVALIDUSE;
    dev->result = JD_RESULT_SUCCESS;
    J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_copy(info);
    return JD_RESULT_SUCCESS;
}

int JD_dev_setup_io(JD_dev_t *dev, J_io_t *io) {
    if (!dev || !io)
        return 0;
    if (dev->ops.setup_io)
        dev->ops.setup_io(dev, io);
    if (dev->conn == JD_CONN_IPCLIENT)
        J_io_set_trace_data(io, dev);
    else
        J_io_add_trace(io, JD_trace_io, dev);
    if (!dev->loop || J_event_add(dev->loop, io, JD_event_cb, dev) != 0)
        return 0;
    dev->io = io;
    return 1;
}

int JD_dev_open_conn(JD_dev_t *dev, char *err, size_t err_size) {
    char scratch[128];
    if (!err || err_size == 0) {
        err = scratch;
        err_size = sizeof scratch;
    }
    err[0] = '\0';
    if (!dev)
        return 0;
    J_io_t *io = nullptr;
    switch (dev->conn) {
        case JD_CONN_HID:
            io = open_hid(dev, err, err_size);
            break;
        case JD_CONN_SERIAL:
            io = open_serial(dev, err, err_size);
            break;
        case JD_CONN_BLUETOOTH:
            io = open_bluetooth(dev, err, err_size);
            break;
        case JD_CONN_IP:
            io = open_ip(dev, err, err_size);
            break;
        case JD_CONN_IPCLIENT:
            if (!open_ipclient(dev, &io, err, err_size)) {
                JD_dev_log(dev, JD_LOG_ERROR, "%s", err);
                return 0;
            }
            if (!io)
                return 1;  // waiting for the IP server to free the terminal
            break;
        default:
            set_text(err, err_size, "Non-supported connection");
            break;
    }
    if (!io) {
        if (err[0])
            JD_dev_log(dev, JD_LOG_ERROR, "%s", err);
        return 0;
    }
    if (!JD_dev_setup_io(dev, io)) {
        JD_dev_log(dev, JD_LOG_ERROR, "Failed to add io device to event loop");
        set_text(err, err_size, "Failed to add io device to event loop");
        if (dev->conn == JD_CONN_IPCLIENT && dev->ipserver_owned)
            dev->io = io;  // stays the server's
        else if (dev->conn == JD_CONN_IPCLIENT)
            JD_ipserver_set_io(dev->type, dev->address ? dev->address : "", io);
        else
            J_io_destroy(io);
        return 0;
    }
    return 1;
}

// --- open, close, destroy ------------------------------------------------------

extern "C" int JD_open(JD_dev_t *dev, JD_done_cb cb, void *data, char *err, size_t err_size) {
    if (!dev || !cb) {
        set_text(err, err_size, "Invalid use");
        return JD_RESULT_INVALIDUSE;
    }
    JD_dev_log_op_start(dev, "open", nullptr);
    JD_dev_log(dev, JD_LOG_DETAIL, "%s: %s, %s, %s", "JD OPEN", JD_conn_to_string(dev->conn),
               JD_dev_type_to_str(dev->type), dev->address ? dev->address : "");
    if (dev->open) {
        set_text(err, err_size, "Device is already open");
        return JD_RESULT_ALREADYOPEN;
    }
    if (dev->io && !dev->ipserver_owned) {
        // While the first open is still connecting, its own connected event
        // finishes it; marking the object open here would make that event
        // be ignored and leave the first caller without its callback.
        if (!dev->op_running)
            dev->open = true;
        set_text(err, err_size, "Device already connected");
        return JD_RESULT_ALREADYOPEN;
    }
    if (dev->op_running) {
        set_text(err, err_size, "Device is opening by another caller");
        return JD_RESULT_OPRUNNING;
    }
    JD_push_cbs(dev, cb, data);
    dev->op_running = true;
    dev->current_language = dev->default_language;
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);

    auto refuse = [&](const char *text, int result) {
        JD_pop_cbs(dev, nullptr, nullptr);
        dev->op_running = false;
        if (dev->kvs)
            J_kvs_destroy(dev->kvs);
        dev->kvs = nullptr;
        set_text(err, err_size, "%s", text);
        return result;
    };
    if (!(JD_supported_conns(dev->type) & (unsigned)dev->conn)) {
        JD_dev_log(dev, JD_LOG_INFO,
                   "%s: Device connection create FAIL: Device does not support connection type",
                   "JD OPEN");
        return refuse("Device does not support connection type", JD_RESULT_DEVICECONNUNSUPPORTED);
    }
    char text[256];
    if (!JD_dev_open_conn(dev, text, sizeof text)) {
        JD_dev_log(dev, JD_LOG_INFO, "%s: Device connection create FAIL: %s", "JD OPEN", text);
        return refuse(text, JD_RESULT_GENERICFAIL);
    }
    JD_dev_log(dev, JD_LOG_INFO, "%s: Device connection create SUCCESS", "JD OPEN");
    return JD_RESULT_SUCCESS;
}

extern "C" int JD_close(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev || !cb)
        return 0;
    return close_impl(dev, cb, data, dev->cbs.size());
}

extern "C" int JD_destroy(JD_dev_t *dev, JD_done_cb cb, void *data) {
    if (!dev)
        return 0;
    JD_dev_log_op_start(dev, "destroy", nullptr);
    if (!dev->loop || !cb || J_event_get_status(dev->loop) != J_EVENT_RUNNING) {
        JD_dev_log_op_start_result(dev, JD_RESULT_SUCCESS, 0);
        destroy_data(dev);
        return 1;
    }
    size_t depth = dev->cbs.size();
    JD_push_cbs(dev, cb, data);
    if (!close_impl(dev, destroy_cb, dev, depth))
        destroy_data(dev);
    return 1;
}
