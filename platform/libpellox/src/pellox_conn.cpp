// Event interface: one TLS link to the payment server on the caller's loop,
// many requests in flight on it, replies matched by identifier.
//
// Every event reaches the caller through one queued task per burst (see
// post()), never from inside a call the caller made, and every request that
// LP_trans_send accepted gets exactly one final event unless it is deleted
// first: the reply (16), a failure after it went out (17), or a failure before
// it could go out (18).

#include <atomic>
#include <cstring>
#include <memory>

#include "pellox_internal.h"

using namespace pellox;

namespace {

// Request identifiers count across every connection of the process: a
// connection made anew (after a configuration change) must not reuse the
// identifier of a request the server may still hold, since a reversal names
// an unanswered request by it.
std::atomic<unsigned long long> next_trans_id{1};

void io_cb(J_event_t *loop, int type, J_io_t *io, void *data);
void deliver_cb(J_event_t *loop, int type, J_io_t *io, void *data);

void post(LP_conn_t *c, int type, LP_trans_t *t) {
    c->pending.push_back({type, t});
    if (!c->task_queued && J_event_queue_task(c->loop, deliver_cb, c) == 0)
        c->task_queued = true;
}

void idle_cb(J_event_t *, int type, J_io_t *, void *data);

void stop_idle(LP_conn_t *c) {
    if (c->idle_timer)
        J_event_timer_stop(c->idle_timer);
}

void arm_idle(LP_conn_t *c) {
    if (c->idle_seconds <= 0 || c->status != LP_STATUS_CONNECTED || !c->sent.empty() ||
        !c->queued.empty())
        return;
    if (!c->idle_timer)
        c->idle_timer = J_event_timer_add(c->loop, idle_cb, c);
    if (c->idle_timer)
        J_event_timer_start(c->idle_timer, int64_t(c->idle_seconds) * 1000);
}

void flush(LP_conn_t *c) {
    if (!c->io || J_buf_len(c->out) == 0)
        return;
    // All of it goes: J_io_write queues without limit, and a request must
    // never be half written when the next one is added.
    J_io_write(c->io, J_buf_data(c->out), J_buf_len(c->out));
    J_buf_clear(c->out);
}

void send_now(LP_conn_t *c, LP_trans_t *t) {
    t->state = LP_trans::SENT;
    c->sent[t->id] = t;
    write_request(c->out, t->id, t->params);
}

// The link is gone: every open request ends, then the caller hears why.
void drop_link(LP_conn_t *c, const std::string &why, bool was_connected) {
    if (c->io) {
        J_io_t *io = c->io;
        c->io = nullptr;
        J_io_destroy(io);
    }
    stop_idle(c);
    c->status = LP_STATUS_DISCONNECTED;
    c->error = why;
    J_parser_clear(c->in);
    c->in_seen = 1;
    J_buf_clear(c->out);
    post(c, was_connected ? LP_EVENT_DISCONNECTED : LP_EVENT_CONN_ERROR, nullptr);
    for (auto &[id, t] : c->sent) {
        t->state = LP_trans::DONE;
        post(c, LP_EVENT_TRANS_FAILED, t);
    }
    c->sent.clear();
    for (LP_trans_t *t : c->queued) {
        t->state = LP_trans::DONE;
        post(c, LP_EVENT_TRANS_NOTSENT, t);
    }
    c->queued.clear();
}

void take_reply(LP_conn_t *c, std::string_view id, std::string_view body) {
    auto it = c->sent.find(std::string(id));
    if (it == c->sent.end())
        return;  // a reply for a deleted request
    LP_trans_t *t = it->second;
    c->sent.erase(it);
    t->state = LP_trans::DONE;
    if (body_is_csv(body)) {
        t->response = J_kvs_create(1);
        t->response_type = LP_RESPONSE_CSV;
        t->raw.assign(body);
    } else {
        t->response = J_kvs_create(1);
        if (!parse_kv_body(body, t->response)) {
            J_kvs_destroy(t->response);
            t->response = nullptr;
            t->error = MALFORMED_REPLY_TEXT;
            post(c, LP_EVENT_TRANS_FAILED, t);
            return;
        }
        t->response_type = LP_RESPONSE_KVS;
    }
    post(c, LP_EVENT_RESPONSE, t);
}

// Past this, the read parser's storage goes back once it is empty: a big
// reply must not keep its size in memory for the life of the link.
constexpr size_t KEEP_READ_STORAGE = 1u << 20;

void read_replies(LP_conn_t *c) {
    if (J_io_read_into_parser(c->io, c->in) < 0)
        return;
    for (;;) {
        std::string_view id, body;
        size_t frame_len = 0;
        int r = read_reply(c->in, &id, &body, &frame_len, &c->in_seen);
        if (r == FRAME_NONE)
            break;
        if (r == FRAME_TOO_BIG) {
            drop_link(c, "Reply from server too large", true);
            return;
        }
        if (r == FRAME_OK) {
            take_reply(c, id, body);
            J_parser_consume(c->in, frame_len);  // wipes the frame
        }
    }
    if (J_parser_len(c->in) == 0 && c->in->bytes.capacity() > KEEP_READ_STORAGE) {
        J_parser_clear(c->in);
        J_bytes().swap(c->in->bytes);
    }
    arm_idle(c);
}

void io_cb(J_event_t *, int type, J_io_t *io, void *data) {
    LP_conn_t *c = static_cast<LP_conn_t *>(data);
    if (io != c->io)
        return;
    switch (type) {
        case J_EVENT_CONNECTED:
            c->status = LP_STATUS_CONNECTED;
            c->error.clear();
            post(c, LP_EVENT_CONNECTED, nullptr);
            while (!c->queued.empty()) {
                send_now(c, c->queued.front());
                c->queued.pop_front();
            }
            flush(c);
            arm_idle(c);
            break;
        case J_EVENT_READ:
            read_replies(c);
            break;
        case J_EVENT_DISCONNECTED:
            drop_link(c, "Connection closed by server", c->status == LP_STATUS_CONNECTED);
            break;
        case J_EVENT_ERROR: {
            const char *e = J_io_get_error(io);
            drop_link(c, (e && *e) ? e : "Connection error", c->status == LP_STATUS_CONNECTED);
            break;
        }
        default:
            break;
    }
}

void idle_cb(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    LP_conn_t *c = static_cast<LP_conn_t *>(data);
    stop_idle(c);
    if (c->status == LP_STATUS_CONNECTED && c->sent.empty() && c->queued.empty())
        drop_link(c, "Idle timeout", true);
}

void deliver_cb(J_event_t *, int type, J_io_t *, void *data) {
    LP_conn_t *c = static_cast<LP_conn_t *>(data);
    c->task_queued = false;
    if (type != J_EVENT_OTHER)
        return;  // the loop is going away
    bool destroyed = false;
    c->destroyed = &destroyed;
    while (!c->pending.empty()) {
        LP_conn_t::Pending p = c->pending.front();
        c->pending.pop_front();
        if (c->cb)
            c->cb(c, nullptr, p.type, p.trans);
        if (destroyed)
            return;
    }
    c->destroyed = nullptr;
}

void free_trans(LP_trans_t *t) {
    for (auto &[k, v] : t->params) J_wipe_clear(v);
    J_wipe_clear(t->raw);
    if (t->response)
        J_kvs_destroy(t->response);
    delete t;
}

}  // namespace

LP_conn_t *LP_conn_init(J_event_t *loop, LP_conn_cb cb, const char *host, uint16_t port) {
    if (!loop || !host || !*host)
        return nullptr;
    auto c = std::make_unique<LP_conn_t>();
    c->loop = loop;
    c->cb = cb;
    c->host = host;
    c->port = port;
    c->dns = J_dns_create();
    c->in = J_parser_create();
    c->out = J_buf_create();
    if (!c->dns || !c->in || !c->out) {
        LP_conn_destroy(c.release());
        return nullptr;
    }
    return c.release();
}

void LP_conn_set_iocreate_callback(LP_conn_t *conn, LP_iocreate_cb cb, void *data) {
    if (!conn)
        return;
    conn->iocreate = cb;
    conn->iocreate_data = data;
}

int LP_conn_set_tls_clientctx(LP_conn_t *conn, J_tls_ctx_t *ctx) {
    if (!conn || !ctx)
        return 0;
    // Our own handle: the caller may destroy its context at once, and every
    // later link still needs it.
    J_tls_ctx_t *own = J_tls_ctx_share(ctx);
    if (!own)
        return 0;
    if (conn->tls)
        J_tls_ctx_destroy(conn->tls);  // a link already open keeps what it uses
    conn->tls = own;
    return 1;
}

void LP_conn_set_idle_timeout(LP_conn_t *conn, int seconds) {
    if (!conn)
        return;
    conn->idle_seconds = seconds > 0 ? seconds : 0;
    if (conn->idle_seconds == 0)
        stop_idle(conn);
    else
        arm_idle(conn);
}

int LP_conn_connect(LP_conn_t *conn) {
    if (!conn)
        return 0;
    if (conn->io)
        return 1;
    J_tls_ctx_t *ctx = conn->tls;
    if (!ctx) {
        if (!conn->tls_default) {
            // Without a context of the caller's the server is still checked,
            // against the system's trust store: an unchecked peer could take
            // card payments in the payment server's name. A caller that
            // truly wants no check hands over a context that does not verify.
            std::string err;
            conn->tls_default = J_tls_clientctx_create(true, nullptr, nullptr, &err);
            if (!conn->tls_default) {
                conn->error = err.empty() ? "Could not create TLS context" : err;
                return 0;
            }
        }
        ctx = conn->tls_default;
    }
    J_io_t *io = nullptr;
    int rc = J_io_net_client_create(&io, conn->dns, conn->host.c_str(), conn->port, J_NET_ANY);
    if (rc != J_IO_OK || !io) {
        conn->error = J_io_error_string(rc);
        return 0;
    }
    if (J_io_tls_client_add(io, ctx, conn->host.c_str()) != 0) {
        const char *e = J_io_get_error(io);
        conn->error = (e && *e) ? e : "Could not set up TLS";
        J_io_destroy(io);
        return 0;
    }
    if (conn->iocreate)
        conn->iocreate(nullptr, io, conn->iocreate_data);
    conn->io = io;
    conn->status = LP_STATUS_CONNECTING;
    if (J_event_add(conn->loop, io, io_cb, conn) != 0) {
        const char *e = J_io_get_error(io);
        conn->error = (e && *e) ? e : "Could not attach connection";
        conn->io = nullptr;
        conn->status = LP_STATUS_DISCONNECTED;
        J_io_destroy(io);
        return 0;
    }
    return 1;
}

int LP_conn_status(LP_conn_t *conn) {
    return conn ? conn->status : LP_STATUS_DISCONNECTED;
}

const char *LP_conn_error(LP_conn_t *conn) {
    return conn ? conn->error.c_str() : "";
}

void LP_conn_disconnect(LP_conn_t *conn) {
    if (!conn || !conn->io)
        return;
    drop_link(conn, "Disconnected", conn->status == LP_STATUS_CONNECTED);
}

int LP_conn_change_server(LP_conn_t *conn, const char *host, uint16_t port) {
    if (!conn || !host || !*host)
        return 0;
    LP_conn_disconnect(conn);
    conn->host = host;
    conn->port = port;
    return 1;
}

void LP_conn_destroy(LP_conn_t *conn) {
    if (!conn)
        return;
    if (conn->destroyed)
        *conn->destroyed = true;
    if (conn->task_queued)
        J_event_cancel_tasks(conn->loop, conn);
    if (conn->io)
        J_io_destroy(conn->io);
    if (conn->idle_timer)
        J_event_timer_remove(conn->idle_timer);
    for (LP_trans_t *t : conn->all) free_trans(t);
    if (conn->tls)
        J_tls_ctx_destroy(conn->tls);
    if (conn->tls_default)
        J_tls_ctx_destroy(conn->tls_default);
    if (conn->dns)
        J_dns_destroy(conn->dns);
    if (conn->in)
        J_parser_destroy(conn->in);
    if (conn->out)
        J_buf_destroy(conn->out);
    delete conn;
}

LP_trans_t *LP_trans_new(LP_conn_t *conn) {
    if (!conn)
        return nullptr;
    auto t = new LP_trans_t();
    t->conn = conn;
    t->id = std::to_string(next_trans_id++);
    conn->all.insert(t);
    return t;
}

void LP_trans_set_userdata(LP_trans_t *trans, void *data) {
    if (trans)
        trans->userdata = data;
}

void *LP_trans_get_userdata(LP_trans_t *trans) {
    return trans ? trans->userdata : nullptr;
}

const char *LP_trans_id(LP_trans_t *trans) {
    return trans ? trans->id.c_str() : "";
}

int LP_trans_set_param(LP_trans_t *trans, const char *key, const char *value) {
    if (!trans || trans->state != LP_trans::NEW || !param_ok(key, value))
        return 0;
    trans->params.emplace_back(key, value);
    return 1;
}

int LP_trans_send(LP_trans_t *trans) {
    if (!trans || trans->state != LP_trans::NEW)
        return 0;
    LP_conn_t *c = trans->conn;
    stop_idle(c);
    if (c->status == LP_STATUS_CONNECTED) {
        send_now(c, trans);
        flush(c);
        return 1;
    }
    if (c->status == LP_STATUS_DISCONNECTED && !LP_conn_connect(c)) {
        arm_idle(c);
        return 0;
    }
    trans->state = LP_trans::QUEUED;
    c->queued.push_back(trans);
    return 1;
}

int LP_trans_response_type(LP_trans_t *trans) {
    return trans ? trans->response_type : LP_RESPONSE_NONE;
}

const char *LP_trans_response_param(LP_trans_t *trans, const char *key) {
    if (!trans || !trans->response || !key)
        return nullptr;
    return J_kvs_get(trans->response, key);
}

const char *LP_trans_response_raw(LP_trans_t *trans) {
    if (!trans || trans->response_type != LP_RESPONSE_CSV)
        return nullptr;
    return trans->raw.c_str();
}

const char *LP_trans_error(LP_trans_t *trans) {
    return trans && !trans->error.empty() ? trans->error.c_str() : nullptr;
}

const J_kvs_t *LP_trans_response_dict(LP_trans_t *trans) {
    return trans ? trans->response : nullptr;
}

J_kvs_t *LP_trans_take_response_dict(LP_trans_t *trans) {
    if (!trans)
        return nullptr;
    J_kvs_t *d = trans->response;
    trans->response = nullptr;
    return d;
}

void LP_trans_delete(LP_trans_t *trans) {
    if (!trans)
        return;
    LP_conn_t *c = trans->conn;
    c->all.erase(trans);
    if (trans->state == LP_trans::SENT)
        c->sent.erase(trans->id);  // a late reply is dropped by its id
    if (trans->state == LP_trans::QUEUED)
        std::erase(c->queued, trans);
    std::erase_if(c->pending, [&](const LP_conn_t::Pending &p) { return p.trans == trans; });
    free_trans(trans);
    arm_idle(c);
}
