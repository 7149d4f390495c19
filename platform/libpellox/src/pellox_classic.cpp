// Classic polled interface, on the event interface: each connection has a
// private event loop that only the thread calling into it runs, inside
// J_Monitor and the blocking calls. Connections share nothing, so threads
// may each drive their own.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "jstdlib/text.h"
#include "pellox_internal.h"

using namespace pellox;

namespace {

// Longest a blocking connect or exchange waits.
constexpr int64_t BLOCKING_LIMIT_MS = 60000;

struct Trans {
    // Owned by the connection, which frees it in LP_trans_delete or LP_conn_destroy; this record
    // only borrows it.
    LP_trans_t *lp = nullptr;
    int status = J_TRANS_NEW;
    // J_NumRows and J_GetCell answer from csv only while this is set, so J_ParseCommaDelimited has
    // to succeed first.
    bool csv_parsed = false;
    J_csv csv;
};

}  // namespace

struct J_pellox_conn {
    J_event_t *loop = nullptr;
    LP_conn_t *lp = nullptr;
    J_tls_ctx_t *tls = nullptr;
    bool ssl = false;
    bool blocking = true;
    std::string ca_file, ca_dir;
    // Set by classic_cb and cleared by J_Connect; while set, J_ConnectionState reports down
    // whatever the link's own status is.
    bool lost = false;
    std::string error;
    // Starts at 1 because J_TransNew returns 0 for failure.
    int next_id = 1;
    // A map keeps its elements in place as others are added, so the Trans pointer J_TransSend
    // holds stays good while the loop runs.
    std::map<int, Trans> trans;
};

namespace {

// Runs from the queued delivery task, so only while pump is driving the loop. The data argument
// arrives null, which is why the record is reached through lp->owner.
void classic_cb(LP_conn_t *lp, void *, int type, LP_trans_t *t) {
    J_pellox_conn *c = static_cast<J_pellox_conn *>(lp->owner);
    switch (type) {
        case LP_EVENT_DISCONNECTED:
        case LP_EVENT_CONN_ERROR:
            c->lost = true;
            c->error = LP_conn_error(lp);
            break;
        case LP_EVENT_RESPONSE:
        case LP_EVENT_TRANS_FAILED:
        case LP_EVENT_TRANS_NOTSENT: {
            // The userdata is the integer id J_TransNew stored, not a pointer, so an id no longer
            // in the map is simply ignored.
            int id = int(reinterpret_cast<intptr_t>(LP_trans_get_userdata(t)));
            auto it = c->trans.find(id);
            if (it != c->trans.end())
                it->second.status = type == LP_EVENT_RESPONSE ? J_TRANS_DONE : J_TRANS_FAILED;
            break;
        }
        default:
            break;
    }
}

Trans *find(J_CONN *conn, int id) {
    if (!conn || !*conn)
        return nullptr;
    auto it = (*conn)->trans.find(id);
    return it == (*conn)->trans.end() ? nullptr : &it->second;
}

// Runs the private loop for up to ms milliseconds.
void pump(J_pellox_conn *c, int64_t ms) {
    // At least one millisecond: 500 microseconds given to J_Monitor_ex divides down to 0 and
    // becomes 1 here.
    J_event_loop(c->loop, ms > 0 ? ms : 1);
}

// Checks done between slices of up to 10 ms and gives up after BLOCKING_LIMIT_MS. It does not say
// which of the two ended the wait, so the caller must test its condition again.
template <typename Done>
void pump_until(J_pellox_conn *c, Done done) {
    const int64_t until = J_time_ms_monotonic() + BLOCKING_LIMIT_MS;
    while (!done() && J_time_ms_monotonic() < until) pump(c, 10);
}

}  // namespace

int J_InitEngine_ex(int) {
    J_library_init();
    return 1;
}

void J_DestroyEngine(void) {
    J_library_cleanup();
}

// Overwrites *conn without looking at it, so a handle still in use must go through J_DestroyConn
// first. On failure *conn is left as it was.
int J_InitConn(J_CONN *conn) {
    if (!conn)
        return 0;
    auto c = std::make_unique<J_pellox_conn>();
    c->loop = J_event_create();
    if (!c->loop)
        return 0;
    *conn = c.release();
    return 1;
}

int J_SetSSL(J_CONN *conn, const char *host, uint16_t port) {
    if (!conn || !*conn || !host || !*host)
        return 0;
    J_pellox_conn *c = *conn;
    // The first call creates the connection; a later one redirects it, which drops an open link
    // and ends the requests waiting on it.
    if (c->lp) {
        if (!LP_conn_change_server(c->lp, host, port))
            return 0;
    } else {
        c->lp = LP_conn_init(c->loop, classic_cb, host, port);
        if (!c->lp)
            return 0;
        // classic_cb dereferences owner, so it must be set before the loop first runs.
        c->lp->owner = c;
    }
    c->ssl = true;
    return 1;
}

int J_SetSSLTrust(J_CONN *conn, const char *ca_file, const char *ca_dir) {
    if (!conn || !*conn)
        return 0;
    (*conn)->ca_file = ca_file ? ca_file : "";
    (*conn)->ca_dir = ca_dir ? ca_dir : "";
    return 1;
}

int J_SetBlocking(J_CONN *conn, int blocking) {
    if (!conn || !*conn)
        return 0;
    (*conn)->blocking = blocking != 0;
    return 1;
}

int J_Connect(J_CONN *conn) {
    if (!conn || !*conn)
        return 0;
    J_pellox_conn *c = *conn;
    if (!c->ssl || !c->lp) {
        c->error = "No server set";
        return 0;
    }
    // Built once and kept, so paths given to J_SetSSLTrust count only if set before this point is
    // first reached.
    if (!c->tls) {
        // The server is always checked; only where the trust comes from varies.
        std::string err;
        c->tls = J_tls_clientctx_create(true, c->ca_file.empty() ? nullptr : c->ca_file.c_str(),
                                        c->ca_dir.empty() ? nullptr : c->ca_dir.c_str(), &err);
        if (!c->tls) {
            c->error = err.empty() ? "Could not load the trusted certificates" : err;
            return 0;
        }
        // The connection takes its own shared handle; c->tls remains ours and is released in
        // J_DestroyConn.
        LP_conn_set_tls_clientctx(c->lp, c->tls);
    }
    c->lost = false;
    c->error.clear();
    if (!LP_conn_connect(c->lp)) {
        c->error = LP_conn_error(c->lp);
        return 0;
    }
    // Here 1 means only that connecting has started; the caller runs J_Monitor and watches
    // J_ConnectionState for the outcome.
    if (!c->blocking)
        return 1;
    pump_until(c, [&] { return LP_conn_status(c->lp) != LP_STATUS_CONNECTING; });
    if (LP_conn_status(c->lp) != LP_STATUS_CONNECTED) {
        // The status changes before the queued event reaches classic_cb, so error may still be
        // empty here and is then filled from the connection itself.
        if (c->error.empty())
            c->error = LP_conn_status(c->lp) == LP_STATUS_CONNECTING ? "Connection timed out"
                                                                     : LP_conn_error(c->lp);
        return 0;
    }
    return 1;
}

// The text belongs to the connection and is good only until the error next changes or the
// connection is destroyed.
const char *J_ConnectionError(J_CONN *conn) {
    if (!conn || !*conn)
        return "No connection";
    return (*conn)->error.c_str();
}

int J_ConnectionState(J_CONN *conn) {
    if (!conn || !*conn || !(*conn)->lp || (*conn)->lost)
        return J_CONN_DOWN;
    switch (LP_conn_status((*conn)->lp)) {
        case LP_STATUS_CONNECTING:
            return J_CONN_CONNECTING;
        case LP_STATUS_CONNECTED:
            return J_CONN_UP;
        default:
            return J_CONN_DOWN;
    }
}

int J_TransNew(J_CONN *conn) {
    if (!conn || !*conn || !(*conn)->lp)
        return 0;
    J_pellox_conn *c = *conn;
    LP_trans_t *t = LP_trans_new(c->lp);
    if (!t)
        return 0;
    // Local to this connection and separate from the identifier sent to the server, which counts
    // across the process.
    int id = c->next_id++;
    LP_trans_set_userdata(t, reinterpret_cast<void *>(intptr_t(id)));
    c->trans[id].lp = t;
    return id;
}

int J_TransKeyVal(J_CONN *conn, int id, const char *key, const char *value) {
    Trans *t = find(conn, id);
    // Refused once the request has been queued or sent.
    return t ? LP_trans_set_param(t->lp, key, value) : 0;
}

int J_TransSend(J_CONN *conn, int id) {
    Trans *t = find(conn, id);
    if (!t || t->status != J_TRANS_NEW)
        return 0;
    J_pellox_conn *c = *conn;
    // A refused send leaves the status at J_TRANS_NEW, so the same request can be sent again.
    if (!LP_trans_send(t->lp)) {
        c->error = LP_conn_error(c->lp);
        return 0;
    }
    // Events never arrive inside LP_trans_send, so this cannot overwrite a final status.
    t->status = J_TRANS_PENDING;
    if (c->blocking) {
        pump_until(c, [&] { return t->status != J_TRANS_PENDING; });
        // A 0 here can also mean the wait ran out. The request is then still pending and a later
        // J_Monitor may complete it, so J_CheckStatus tells the two apart.
        return t->status == J_TRANS_DONE;
    }
    return 1;
}

int J_CheckStatus(J_CONN *conn, int id) {
    Trans *t = find(conn, id);
    return t ? t->status : J_TRANS_UNKNOWN;
}

int J_Monitor_ex(J_CONN *conn, long usec) {
    if (!conn || !*conn)
        return 0;
    J_pellox_conn *c = *conn;
    // The loop runs before lost is read, so a loss delivered during this call is reported by it.
    pump(c, usec / 1000);
    return c->lost ? 0 : 1;
}

int J_Monitor(J_CONN *conn) {
    return J_Monitor_ex(conn, 1000);
}

int J_IsCommaDelimited(J_CONN *conn, int id) {
    Trans *t = find(conn, id);
    return t && t->status == J_TRANS_DONE && LP_trans_response_type(t->lp) == LP_RESPONSE_CSV;
}

const char *J_GetCommaDelimited(J_CONN *conn, int id) {
    // Points into the request's own storage, so it lasts until J_DeleteTrans or J_DestroyConn.
    return J_IsCommaDelimited(conn, id) ? LP_trans_response_raw(find(conn, id)->lp) : nullptr;
}

int J_ParseCommaDelimited(J_CONN *conn, int id) {
    if (!J_IsCommaDelimited(conn, id))
        return 0;
    Trans *t = find(conn, id);
    // Starts from an empty table on each parse, which invalidates cell pointers handed out earlier
    // by J_GetCell.
    t->csv = J_csv();
    t->csv_parsed = J_csv_parse(LP_trans_response_raw(t->lp), &t->csv);
    return t->csv_parsed;
}

int J_NumRows(J_CONN *conn, int id) {
    Trans *t = find(conn, id);
    return (t && t->csv_parsed) ? int(t->csv.rows.size()) : 0;
}

const char *J_GetCell(J_CONN *conn, int id, const char *column, int row) {
    Trans *t = find(conn, id);
    // Rows count from 0: with three rows, 0 to 2 are accepted and 3 gives null.
    if (!t || !t->csv_parsed || !column || row < 0 || size_t(row) >= t->csv.rows.size())
        return nullptr;
    const std::string *cell = J_csv_cell(t->csv, size_t(row), column);
    return cell ? cell->c_str() : nullptr;
}

const char *J_ResponseParam(J_CONN *conn, int id, const char *key) {
    Trans *t = find(conn, id);
    return (t && t->status == J_TRANS_DONE) ? LP_trans_response_param(t->lp, key) : nullptr;
}

// The caller owns the array and each key in it, and returns both through J_FreeResponseKeys with
// the count set here.
char **J_ResponseKeys(J_CONN *conn, int id, int *count) {
    if (count)
        *count = 0;
    Trans *t = find(conn, id);
    const J_kvs_t *d = t && t->status == J_TRANS_DONE ? LP_trans_response_dict(t->lp) : nullptr;
    if (!d || J_kvs_count(d) == 0)
        return nullptr;
    size_t n = J_kvs_count(d);
    char **keys = static_cast<char **>(std::calloc(n, sizeof(char *)));
    if (!keys)
        return nullptr;
    for (size_t i = 0; i < n; i++) keys[i] = strdup(J_kvs_key_at(d, i));
    if (count)
        *count = int(n);
    return keys;
}

void J_FreeResponseKeys(char **keys, int count) {
    if (!keys)
        return;
    for (int i = 0; i < count; i++) std::free(keys[i]);
    std::free(keys);
}

void J_DeleteTrans(J_CONN *conn, int id) {
    Trans *t = find(conn, id);
    if (!t)
        return;
    // Must come before the erase, which destroys the record holding lp. It also removes
    // undelivered events for the request.
    LP_trans_delete(t->lp);
    (*conn)->trans.erase(id);
}

void J_DestroyConn(J_CONN *conn) {
    if (!conn || !*conn)
        return;
    J_pellox_conn *c = *conn;
    // The connection goes before the loop, because destroying it cancels its tasks and removes its
    // timer there.
    if (c->lp)
        LP_conn_destroy(c->lp);  // frees every request made on it
    if (c->tls)
        J_tls_ctx_destroy(c->tls);
    J_event_destroy(c->loop);
    delete c;
    *conn = nullptr;
}
