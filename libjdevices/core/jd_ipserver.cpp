// The IP server: terminals that open the connection themselves (IPCLIENT).
//
// The library runs a loop of its own on a thread of its own. Listeners accept
// terminals there; each connection gets a record (a client) and a device
// object of the server's own, whose open flow learns the terminal's serial
// number. A client filed under its serial number rests with the server: its
// connection is attached to the server loop with the server's callback, so a
// disconnect of an idle terminal is seen at once, and a heartbeat tests it
// every interval. A caller's device object whose address is that serial
// number borrows the connection (it leaves the server loop for the caller's)
// and gives it back on close.
//
// Client life: accepted (busy, opening) -> filed by serial number (free) ->
// lent (the caller holds the connection) or in a heartbeat (busy) -> free
// again. Any failure of its own connection, open or heartbeat removes it.
//
// Threads and the one mutex: g_mutex guards the server records, the client
// records and the trigger table. Every entry point takes it once, callers'
// threads (lending, giving back) as well as the server thread (listener,
// connection callbacks, the server's device objects' callbacks, heartbeat).
// The server thread may wait for it at any time (the heartbeat does, every
// few milliseconds in tests), so nothing done while it is held may wait for
// that thread. Connections change loops while it is held, which is safe
// only because the server loop is known to be running then: from another
// thread the platform's attach and detach hand the object to a running
// loop without waiting for it (on that loop's own thread they act at once),
// and every connection on the server loop was accepted by it, so it ran
// already, and it is not told to finish before `stopping` is set under the
// mutex. A loop that is not running yet is another matter: there the
// platform acts on the caller's thread, and might wait for the loop's thread
// if that began to run meanwhile. The one call that can meet the server loop
// before it runs, a listener's attach in start(), is therefore handed to the
// loop as a task and waited for without the mutex.
//
// Removing a client takes it off every map at once (under the mutex), but the
// record, its device object and its connection are freed later by a task on
// the server thread: the device object lives on the server loop, whose
// timers only that thread may touch, and a callback of the record may already
// be waiting for the mutex. Such a late callback finds the record marked
// removed and does nothing.
#include "jdevices/jd_ipserver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_kvs.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "jstdlib/thread.h"

namespace {

// Open connections get this long to disconnect when the server stops.
constexpr int64_t kStopGraceMs = 5000;
// Most bytes a dial-in connection may send before its open names it: the
// open exchange takes a few hundred; anyone can reach the port, and more
// than this is not a terminal opening.
constexpr size_t JD_IPSERVER_HELLO_MAX = 64 * 1024;
std::atomic<uint64_t> g_heartbeat_ms{30000};

struct Server;

struct Client {
    Server *server = nullptr;
    JD_dev_type_t type = JD_DEV_TYPE_NONE;
    std::string serial;             // empty until the open flow reported it
    J_io_t *io = nullptr;           // the terminal's connection (the key in Server::by_io)
    bool lent = false;              // a caller's device object holds io
    JD_dev_t *dev = nullptr;        // the server's own device object
    bool busy = true;               // dev is using the connection (open, heartbeat)
    bool keep_for_waiting = false;  // callers were told it is free: no heartbeat this round
    bool removed = false;           // off every map; freed by the next sweep
};

struct Server {
    JD_dev_type_t type = JD_DEV_TYPE_NONE;
    std::map<std::string, Client *> by_serial;
    std::map<J_io_t *, std::unique_ptr<Client>> by_io;  // owns the records
    std::set<J_io_t *> listeners;
};

struct State {
    J_event_t *loop = nullptr;
    J_thread_t *thread = nullptr;
    J_event_timer_t *heartbeat = nullptr;
    std::map<JD_dev_type_t, std::unique_ptr<Server>> servers;
    // Callers' triggers waiting for a busy client; each is signalled once.
    std::multimap<const Client *, J_event_trigger_t *> waiting;
    std::vector<std::unique_ptr<Client>> retired;  // removed, not yet freed
    bool sweep_queued = false;
    // Deinit has told the loop to end. The loop then only disconnects what
    // is attached to it, so nothing may come back to it: no heartbeat, no
    // resting, no give-back, no new terminal.
    bool stopping = false;
};

std::mutex g_mutex;
State *g_state = nullptr;  // guarded by g_mutex

Server *find_server(JD_dev_type_t type) {
    if (!g_state)
        return nullptr;
    auto it = g_state->servers.find(type);
    return it == g_state->servers.end() ? nullptr : it->second.get();
}

Client *find_by_serial(Server *s, const char *serial) {
    if (!s || !serial)
        return nullptr;
    auto it = s->by_serial.find(serial);
    return it == s->by_serial.end() ? nullptr : it->second;
}

Client *find_by_io(Server *s, J_io_t *io) {
    if (!s || !io)
        return nullptr;
    auto it = s->by_io.find(io);
    return it == s->by_io.end() ? nullptr : it->second.get();
}

// The client a caller can reach under its serial number.
bool filed(const Client *c) {
    return !c->serial.empty() && find_by_serial(c->server, c->serial.c_str()) == c;
}

// --- removal (g_mutex held) ---------------------------------------------------

void free_client(std::unique_ptr<Client> c) {
    // The connection first: once J_io_destroy returned nothing is traced to
    // the device object any more (a detach begun on another thread may not
    // have taken effect yet). A lent one stays with its borrower.
    if (c->dev)
        c->dev->io = nullptr;
    if (c->io && !c->lent)
        J_io_destroy(c->io);
    c->io = nullptr;
    // Without a callback the device object is freed at once; being the
    // server's, it leaves the connection alone.
    if (c->dev)
        JD_destroy(c->dev, nullptr, nullptr);
    c->dev = nullptr;
}

void sweep_task(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void * /*data*/) {
    if (type != J_EVENT_OTHER)
        return;  // the loop is going away: deinit frees what is left
    std::vector<std::unique_ptr<Client>> dead;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_state)
            return;
        dead.swap(g_state->retired);
        g_state->sweep_queued = false;
    }
    for (auto &c : dead) free_client(std::move(c));
}

// A lent terminal's device object writes nothing to the console. The task
// dies with the object (destroying it drops its tasks).
void cancel_console_task(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void *data) {
    if (type == J_EVENT_OTHER)
        JD_dev_logging_cancel_console((JD_dev_t *)data);
}

void signal_waiting(Client *c) {
    auto range = g_state->waiting.equal_range(c);
    if (range.first != range.second)
        c->keep_for_waiting = true;
    for (auto it = range.first; it != range.second; ++it) J_event_trigger_signal(it->second);
    g_state->waiting.erase(range.first, range.second);
}

void remove_client(Client *c) {
    if (!c || c->removed)
        return;
    c->removed = true;
    Server *s = c->server;
    if (c->io && !c->lent)
        J_event_remove(c->io);
    if (filed(c))
        s->by_serial.erase(c->serial);
    auto node = s->by_io.extract(c->io);
    signal_waiting(c);
    if (node.empty())
        return;  // cannot happen: every record is filed by its connection
    g_state->retired.push_back(std::move(node.mapped()));
    if (!g_state->sweep_queued && J_event_queue_task(g_state->loop, sweep_task, nullptr) == 0)
        g_state->sweep_queued = true;
}

// --- the server loop's callbacks ------------------------------------------------

void conn_cb(J_event_t *loop, int type, J_io_t *io, void *data);

// The client rests with the server: its connection's events come to conn_cb.
void rest(Client *c) {
    c->busy = false;
    if (g_state->stopping || J_event_add(g_state->loop, c->io, conn_cb, c) != 0)
        remove_client(c);
}

void opened_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    Client *c = (Client *)data;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || c->removed)
        return;
    const char *serial = JD_kvs_get(kvs, "serialnum");
    if (result != JD_RESULT_SUCCESS || !serial || !*serial) {
        remove_client(c);
        return;
    }
    c->serial = serial;
    c->dev->hello_limit = 0;  // named: its own driver's limits hold from now on
    Server *s = c->server;
    Client *old = find_by_serial(s, serial);
    if (old && old != c) {
        // Anyone who can reach the port may claim a serial number; say so
        // when one is taken over.
        JD_dev_log(c->dev, JD_LOG_WARN,
                   "IP SERVER: serial number %s connected again; the new connection replaces the "
                   "old one",
                   serial);
        s->by_serial.erase(serial);
        // Nobody can reach the old one any more and no heartbeat tests it. A
        // lent one goes when its borrower gives it back, a busy one when its
        // heartbeat ends.
        if (!old->lent && !old->busy)
            remove_client(old);
    }
    s->by_serial[serial] = c;
    rest(c);
}

void heartbeat_done_cb(JD_result_t result, J_kvs_t * /*kvs*/, void *data) {
    Client *c = (Client *)data;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || c->removed)
        return;
    if (result != JD_RESULT_SUCCESS || !filed(c)) {
        remove_client(c);
        return;
    }
    rest(c);
    if (!c->removed)
        signal_waiting(c);
}

void heartbeat_cb(J_event_t * /*loop*/, int type, J_io_t * /*io*/, void * /*data*/) {
    if (type != J_EVENT_OTHER)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || g_state->stopping)
        return;
    for (auto &entry : g_state->servers) {
        std::vector<Client *> due;
        for (auto &filed_client : entry.second->by_serial) {
            Client *c = filed_client.second;
            // Callers woken for this terminal get one interval to take it;
            // a heartbeat at once would send them back to waiting, again
            // and again while the interval is short.
            bool keep = c->keep_for_waiting;
            c->keep_for_waiting = false;
            if (!c->lent && !c->busy && !keep)
                due.push_back(c);
        }
        for (Client *c : due) {
            c->busy = true;
            // The device object's own callback sees the terminal's answer.
            if (J_event_add(g_state->loop, c->io, JD_event_cb, c->dev) != 0) {
                remove_client(c);
                continue;
            }
            // A heartbeat that cannot start is a failed one: the client would
            // stay busy, and unlendable, for ever.
            if (JD_dev_heartbeat(c->dev, heartbeat_done_cb, c) != JD_RESULT_SUCCESS)
                remove_client(c);
        }
    }
}

void conn_cb(J_event_t * /*loop*/, int type, J_io_t *io, void *data) {
    Client *c = (Client *)data;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || c->removed || c->lent || io != c->io)
        return;
    if (g_state->stopping) {
        remove_client(c);  // a give-back that arrived as the loop was ending
        return;
    }
    switch (type) {
        case J_EVENT_CONNECTED: {
            if (c->dev->open) {
                c->busy = false;  // back from a caller, or its open just ended
                signal_waiting(c);
                return;
            }
            int rc = JD_open(c->dev, opened_cb, c, nullptr, 0);
            if (rc == JD_RESULT_ALREADYOPEN)
                c->busy = false;
            else if (rc != JD_RESULT_SUCCESS)
                remove_client(c);
            return;
        }
        case J_EVENT_READ:
        case J_EVENT_WRITABLE:
            // Bytes from a resting terminal wait for whoever uses it next.
            return;
        default:
            remove_client(c);
            return;
    }
}

void listen_cb(J_event_t *loop, int type, J_io_t *listener, void *data) {
    Server *s = (Server *)data;
    if (type == J_EVENT_ACCEPT) {
        J_io_t *io = nullptr;
        if (J_io_accept(listener, &io) != J_IO_OK || !io)
            return;
        JD_dev_t *dev = JD_create(loop, JD_CONN_IPCLIENT, s->type, nullptr, nullptr, 0);
        if (!dev) {
            J_io_destroy(io);
            return;
        }
        dev->ipserver_owned = true;
        dev->hello_limit = JD_IPSERVER_HELLO_MAX;
        dev->io = io;
        auto record = std::make_unique<Client>();
        Client *c = record.get();
        c->server = s;
        c->type = s->type;
        c->io = io;
        c->dev = dev;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_state || g_state->stopping) {
            free_client(std::move(record));
            return;
        }
        s->by_io[io] = std::move(record);
        J_io_add_trace(io, JD_trace_io, dev);
        if (J_event_add(loop, io, conn_cb, c) != 0)
            remove_client(c);
        return;
    }
    if (type == J_EVENT_READ || type == J_EVENT_WRITABLE || type == J_EVENT_CONNECTED)
        return;
    // Disconnected (the server is stopping), error or anything else: this
    // listener is done.
    std::lock_guard<std::mutex> lock(g_mutex);
    s->listeners.erase(listener);
    J_io_destroy(listener);
}

// A listener's attach, run on the server thread (see "Threads" above).
struct ListenerAttach {
    J_io_t *listener = nullptr;
    Server *server = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool attached = false;
};

void attach_listener_task(J_event_t *loop, int type, J_io_t * /*io*/, void *data) {
    auto *a = (ListenerAttach *)data;
    bool attached = false;
    if (type == J_EVENT_OTHER) {  // else the loop is going away unrun
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_state && !g_state->stopping &&
            J_event_add(loop, a->listener, listen_cb, a->server) == 0) {
            a->server->listeners.insert(a->listener);
            attached = true;
        }
    }
    std::lock_guard<std::mutex> lock(a->mu);
    a->done = true;
    a->attached = attached;
    a->cv.notify_one();
}

void *run_loop(void *arg) {
    J_event_loop((J_event_t *)arg, 0);
    return nullptr;
}

// Both start calls; key and cert are empty for a plain listener.
int start(JD_dev_type_t type, uint16_t port, int network_type, const char *key_file,
          const char *cert_file, const char *ca_dir, char *err, size_t err_size) {
    if (!(JD_supported_conns(type) & JD_CONN_IPCLIENT)) {
        J_set_error(err, err_size, "%s does not support IP Client connections",
                    JD_dev_type_to_str(type));
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!find_server(type)) {
            J_set_error(err, err_size, "Internal failure: IP Server not initialized for this type");
            return 0;
        }
    }
    J_io_t *listener = nullptr;
    if (J_io_net_server_create(&listener, nullptr, port, network_type, 0) != J_IO_OK) {
        J_set_error(err, err_size, "Failed to bind to network");
        return 0;
    }
    if (key_file && *key_file && cert_file && *cert_file) {
        std::string why;
        J_tls_ctx_t *ctx = J_tls_serverctx_create_from_files(cert_file, key_file, &why);
        if (!ctx) {
            J_set_error(err, err_size, "Could not load cert and key files");
            J_io_destroy(listener);
            return 0;
        }
        // The trust is set before the listener takes the context, so no
        // terminal is ever accepted unchecked; clients must then present a
        // certificate a CA of the directory signed.
        int rc = ca_dir && *ca_dir ? J_tls_serverctx_set_trust_ca_dir(ctx, ca_dir) : J_IO_OK;
        if (rc != J_IO_OK) {
            J_set_error(err, err_size, "Failed to set CA trust dir: %s", J_io_error_string(rc));
            J_tls_serverctx_destroy(ctx);
            J_io_destroy(listener);
            return 0;
        }
        rc = J_io_tls_server_add(listener, ctx);
        J_tls_serverctx_destroy(ctx);  // the listener holds its own reference
        if (rc != J_IO_OK) {
            J_set_error(err, err_size, "Failed to initialize TLS: %s", J_io_error_string(rc));
            J_io_destroy(listener);
            return 0;
        }
    }
    // The server loop may not run yet (start-up), so the attach is its
    // thread's, and this one waits for it holding nothing it could want.
    ListenerAttach a;
    a.listener = listener;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        a.server = find_server(type);
        queued = a.server && !g_state->stopping &&
                 J_event_queue_task(g_state->loop, attach_listener_task, &a) == 0;
    }
    if (queued) {
        std::unique_lock<std::mutex> lock(a.mu);
        a.cv.wait(lock, [&] { return a.done; });
    }
    if (!a.attached) {
        J_set_error(err, err_size, "Failed to add start listening on network");
        J_io_destroy(listener);
        return 0;
    }
    return 1;
}

}  // namespace

void jd_ipserver_set_heartbeat_interval(uint64_t ms) {
    g_heartbeat_ms = ms ? ms : 30000;
}

extern "C" {

int JD_ipserver_start(JD_dev_type_t type, uint16_t port, int network_type, char *err,
                      size_t err_size) {
    char scratch[4];
    if (!err || err_size == 0) {
        err = scratch;
        err_size = sizeof scratch;
    }
    err[0] = '\0';
    return start(type, port, network_type, nullptr, nullptr, nullptr, err, err_size);
}

int JD_ipserver_tls_start(JD_dev_type_t type, uint16_t port, int network_type, const char *key_file,
                          const char *cert_file, const char *ca_dir, char *err, size_t err_size) {
    char scratch[4];
    if (!err || err_size == 0) {
        err = scratch;
        err_size = sizeof scratch;
    }
    err[0] = '\0';
    if (!key_file || !*key_file) {
        J_set_error(err, err_size, "Key cannot be empty");
        return 0;
    }
    if (!cert_file || !*cert_file) {
        J_set_error(err, err_size, "Cert cannot be empty");
        return 0;
    }
    return start(type, port, network_type, key_file, cert_file, ca_dir, err, err_size);
}

int JD_ipserver_get_io_wait(JD_dev_type_t type, const char *serial, J_event_trigger_t *trigger,
                            J_io_t **out) {
    if (out)
        *out = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    Client *c = find_by_serial(find_server(type), serial);
    if (!c || c->lent || g_state->stopping)
        return JD_RESULT_NOTFOUND;
    if (c->busy) {
        if (trigger) {
            auto range = g_state->waiting.equal_range(c);
            bool known = std::any_of(range.first, range.second,
                                     [&](const auto &w) { return w.second == trigger; });
            if (!known)
                g_state->waiting.emplace(c, trigger);
        }
        return JD_RESULT_OPRUNNING;
    }
    if (!out)
        return JD_RESULT_INVALIDUSE;
    // The caller's device object attaches it to its own loop.
    c->lent = true;
    c->dev->io = nullptr;
    J_event_remove(c->io);
    // On the server's thread: until the detach above has taken effect there,
    // bytes still arriving are traced to that device object's log.
    J_event_queue_task(g_state->loop, cancel_console_task, c->dev);
    *out = c->io;
    return JD_RESULT_SUCCESS;
}

J_io_t *JD_ipserver_get_io(JD_dev_type_t type, const char *serial) {
    J_io_t *io = nullptr;
    return JD_ipserver_get_io_wait(type, serial, nullptr, &io) == JD_RESULT_SUCCESS ? io : nullptr;
}

void JD_ipserver_withdraw_wait(J_event_trigger_t *trigger) {
    if (!trigger)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state)
        return;
    for (auto it = g_state->waiting.begin(); it != g_state->waiting.end();) {
        if (it->second == trigger)
            it = g_state->waiting.erase(it);
        else
            ++it;
    }
}

void JD_ipserver_set_io(JD_dev_type_t type, const char * /*serial*/, J_io_t *io) {
    if (!io)
        return;
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Server *s = find_server(type);
        Client *c = find_by_io(s, io);
        if (!s) {
            destroy = true;
        } else if (c && c->lent && filed(c) && !g_state->stopping) {
            // Found by the connection itself: the serial number a borrower
            // passes may already be gone (a device object being freed).
            // Back with the server: traced to its device object again (before
            // the move, so no trace reaches the caller's object after it),
            // and its events come to the server's callback.
            c->lent = false;
            c->dev->io = io;
            J_io_set_trace_data(io, c->dev);
            if (J_event_add(g_state->loop, io, conn_cb, c) != 0)
                remove_client(c);
        } else if (c && c->lent) {
            // The terminal connected again meanwhile: this old connection
            // has nobody left to serve.
            remove_client(c);
            destroy = true;
        } else if (!c) {
            destroy = true;
        }
    }
    if (destroy)
        J_io_destroy(io);
}

void JD_ipserver_io_destroy(JD_dev_type_t type, J_io_t *io) {
    if (!io)
        return;
    bool destroy = true;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Client *c = find_by_io(find_server(type), io);
        if (c) {
            // A record that still holds its connection frees it itself.
            destroy = c->lent;
            remove_client(c);
        }
    }
    if (destroy)
        J_io_destroy(io);
}

void JD_ipserver_init(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state)
        return;
    auto state = std::make_unique<State>();
    state->loop = J_event_create();
    if (!state->loop)
        return;
    // A server for each built-in driver that takes terminals that connect in.
    for (const JD_driver_entry_t &e : jd_drivers()) {
        if (!(e.conns & JD_CONN_IPCLIENT))
            continue;
        auto server = std::make_unique<Server>();
        server->type = e.type;
        state->servers[server->type] = std::move(server);
    }
    // Added and started before the thread runs the loop: timers belong to
    // the loop's thread from then on.
    state->heartbeat = J_event_timer_add(state->loop, heartbeat_cb, nullptr);
    J_event_timer_start(state->heartbeat, (int64_t)g_heartbeat_ms.load());
    J_thread_attr_t *attr = J_thread_attr_create();
    J_thread_attr_set_create_joinable(attr);
    int rc = J_thread_create(&state->thread, attr, run_loop, state->loop);
    J_thread_attr_destroy(attr);
    if (rc != 0) {
        J_event_destroy(state->loop);
        return;
    }
    g_state = state.release();
}

void JD_ipserver_deinit(void) {
    J_event_t *loop = nullptr;
    J_thread_t *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_state)
            return;
        loop = g_state->loop;
        thread = g_state->thread;
        g_state->stopping = true;
    }
    // Connections and listeners disconnect on the loop; their callbacks
    // remove the clients as for any other disconnect.
    J_event_done_with_disconnect(loop, kStopGraceMs);
    J_thread_join(thread, nullptr);
    std::unique_ptr<State> state;
    std::vector<std::unique_ptr<Client>> dead;
    std::vector<J_io_t *> listeners;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        state.reset(g_state);
        g_state = nullptr;
        dead.swap(state->retired);
        for (auto &entry : state->servers) {
            Server &s = *entry.second;
            for (auto &record : s.by_io) {
                record.second->removed = true;
                dead.push_back(std::move(record.second));
            }
            s.by_io.clear();
            s.by_serial.clear();
            listeners.insert(listeners.end(), s.listeners.begin(), s.listeners.end());
            s.listeners.clear();
        }
        // Callers still waiting learn that their terminal is gone.
        for (auto &w : state->waiting) J_event_trigger_signal(w.second);
        state->waiting.clear();
    }
    // The loop no longer runs, so this thread may free what lived on it.
    for (auto &c : dead) free_client(std::move(c));
    for (J_io_t *l : listeners) J_io_destroy(l);
    J_event_timer_remove(state->heartbeat);
    J_event_destroy(state->loop);
}

}  // extern "C"
