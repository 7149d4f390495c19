// POS connections and transaction runners; see comm_conn.h.
#include "quilvar/pos/comm_conn.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "jstdlib/text.h"
#include "quilvar/gui.h"
#include "quilvar/pos/comm_action.h"
#include "quilvar/pos/comm_assoc.h"
#include "quilvar/pos/comm_listener.h"
#include "quilvar/pos/comm_xml.h"
#include "quilvar/quilvar.h"

namespace {

struct ParserDel {
    void operator()(J_parser_t *p) const { J_parser_destroy(p); }
};
struct BufDel {
    void operator()(J_buf_t *b) const { J_buf_destroy(b); }
};

// Connection to its byte parser (made at the first read) and to its output
// buffer (made at the first write); its transactions are in comm_assoc.h.
std::unordered_map<J_io_t *, std::unique_ptr<J_parser_t, ParserDel>> io_read_map;
std::unordered_map<J_io_t *, std::unique_ptr<J_buf_t, BufDel>> io_write_map;
// A connection with nothing half-received, nearly always the case, reads
// into this one parser while comm_read takes what came: its own parser (and
// map entry) is made only for bytes left over, the start of a request still
// arriving. Cleared (wiped) after each use; a block past kSpareKeep is given
// back rather than held.
std::unique_ptr<J_parser_t, ParserDel> spare_parser;
J_io_t *spare_user = nullptr;  // the connection reading into it now
constexpr size_t kSpareKeep = 64 * 1024;

// Every connection we attached, from accept to close (closed at tear-down if
// still open), and the open ones by how recently they were last active,
// longest idle first.
struct Conn {
    J_event_timer_t *handshake = nullptr;  // runs until the TLS handshake is done
    std::list<J_io_t *>::iterator idle_pos;
    int64_t last_active = 0;  // J_time_ms_monotonic() of its last read or write
    bool trimmed = false;     // its TLS buffers given back since then
    size_t refused = 0;       // malformed requests answered since the last good one
    bool closing = false;     // answered its last: closed once its replies are out
};
std::unordered_map<J_io_t *, Conn> open_conns;
std::list<J_io_t *> idle_order;
// Connections we hold at most at once (0: not worked out yet).
size_t max_conns = 0;
// Parked transactions, oldest first. The list owns them.
std::vector<b_txn_t *> pending_trans;
J_event_timer_t *reap_timer = nullptr;
// Gives back the TLS buffers of connections quiet for a while; runs only
// while some open connection still holds them.
J_event_timer_t *trim_timer = nullptr;

// Connections whose further requests wait, unread, until the POS has taken
// its replies or some of its transactions have ended; and those of them whose
// resume task is queued.
std::unordered_map<J_io_t *, bool> held_back;

constexpr int64_t kReapIntervalMs = 300000;
// A connection quiet this long gives back its TLS buffers (some 34 kB): most
// POS connections sit idle between sales, and a box with a few hundred of
// them has no memory to spare. Doing it per request instead would cost every
// request an allocation and a wipe of 16 kB.
constexpr int64_t kTrimAfterMs = 1000;
// A POS may pipeline requests, but what we have made for it and it has not
// read must not grow with what it sends: past this much waiting reply, or
// this many transactions at work on one connection, its further requests
// stay uncut until it catches up. No POS that reads its replies comes near
// either figure.
constexpr size_t kMaxBacklog = 1024 * 1024;
constexpr size_t kMaxInFlight = 64;
// What a connection held back may pile up unread: the largest request we
// take, and a little. A POS that goes past it neither reads nor pauses, and
// is let go.
constexpr size_t kMaxUnread = COMM_MAX_REQUEST + 64 * 1024;
// Fewer bytes than this cannot be a request in either framing; they wait.
constexpr size_t kMinRequest = 6;
// A TLS handshake not done by then never will be: a client that connects and
// says nothing holds a descriptor for nothing.
constexpr int64_t kHandshakeMs = 30000;
// A connection that has sent this many malformed requests in a row, and not
// one good one, is sending noise: it gets its replies and is closed, instead
// of drawing a reply for every stray byte for as long as it likes.
constexpr size_t kMaxRefused = 64;
// Descriptors kept free of POS connections for everything else the service
// opens: the payment server, terminals, logs, the settings file.
constexpr size_t kSpareFds = 128;

bool is_set(const char *v) {
    return v && *v;
}

// Starts with "GET" or "POST" in any letter case: an HTTP request.
int framing_of(const J_parser_t *p) {
    const char *d = reinterpret_cast<const char *>(J_parser_data(p));
    size_t n = J_parser_len(p);
    if (n >= 3 && J_str_ieq(std::string_view(d, 3), "GET"))
        return COMM_FRAMING_XML;
    if (n >= 4 && J_str_ieq(std::string_view(d, 4), "POST"))
        return COMM_FRAMING_XML;
    return COMM_FRAMING_STX;
}

size_t backlog(J_io_t *io) {
    auto it = io_write_map.find(io);
    return it == io_write_map.end() ? 0 : J_buf_len(it->second.get());
}

size_t in_flight(J_io_t *io) {
    return comm_assoc_count(io);
}

bool must_hold_back(J_io_t *io) {
    return backlog(io) >= kMaxBacklog || in_flight(io) >= kMaxInFlight;
}

void resume_task(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    auto *io = static_cast<J_io_t *>(data);
    auto it = held_back.find(io);
    if (it == held_back.end())
        return;
    held_back.erase(it);
    comm_read(io);
}

// A held-back connection that has room again is read on from a task of its
// own (canceled when the connection goes), never inside the call that made
// the room: that may be a runner in the middle of ending a transaction.
void maybe_resume(J_io_t *io) {
    auto it = held_back.find(io);
    if (it == held_back.end() || it->second || must_hold_back(io) || !b_el)
        return;
    if (J_event_queue_task(b_el, resume_task, io) == 0)
        it->second = true;
}

void unpark(b_txn_t *txn) {
    auto it = std::find(pending_trans.begin(), pending_trans.end(), txn);
    if (it != pending_trans.end())
        pending_trans.erase(it);
}

// An output buffer that has gone out is dropped: the next reply makes a new
// one, and an idle connection holds none.
void flush(J_io_t *io) {
    auto it = io_write_map.find(io);
    if (it == io_write_map.end())
        return;
    // J_IO_WRITE_FULL: the rest goes out on the writable event.
    if (J_buf_len(it->second.get()) > 0)
        J_io_write_from_buf(io, it->second.get());
    if (J_buf_len(it->second.get()) == 0)
        io_write_map.erase(it);
}

void format_reply(J_buf_t *buf, const comm_state_t *conn, const J_kvs_t *dict, const char *csv) {
    if (conn->framing == COMM_FRAMING_XML) {
        if (csv)
            comm_write_io_xml_csv(buf, conn, csv);
        else
            comm_write_io_xml_kvs(buf, conn, dict);
    } else {
        if (csv)
            comm_write_io_std_csv(buf, conn, csv);
        else
            comm_write_io_std_kvs(buf, conn, dict);
    }
}

// A reply to a connection with nothing waiting is made here and nearly
// always goes out whole at once, so it needs no output buffer (and map
// entry) of its own: only what the output cannot take yet moves to one.
// Wiped after every reply, as an output buffer is when it goes; a block
// past kScratchKeep is given back rather than held for the next one.
J_buf_t reply_scratch;
bool scratch_in_use = false;
constexpr size_t kScratchKeep = 64 * 1024;

void write_reply(comm_state_t *conn, const J_kvs_t *dict, const char *csv) {
    if (!conn || !conn->io)
        return;
    J_io_t *io = conn->io;
    auto it = io_write_map.find(io);
    if (it != io_write_map.end() || scratch_in_use) {
        auto &buf = it != io_write_map.end() ? it->second : io_write_map[io];
        if (!buf)
            buf.reset(J_buf_create());
        format_reply(buf.get(), conn, dict, csv);
        flush(io);
        return;
    }
    scratch_in_use = true;
    format_reply(&reply_scratch, conn, dict, csv);
    // J_IO_WRITE_FULL: the rest goes out on the writable event.
    J_io_write_from_buf(io, &reply_scratch);
    if (J_buf_len(&reply_scratch) > 0) {
        auto &buf = io_write_map[io];
        buf.reset(J_buf_create());
        buf->bytes.swap(reply_scratch.bytes);
    }
    J_buf_clear(&reply_scratch);
    if (reply_scratch.bytes.capacity() > kScratchKeep)
        J_bytes().swap(reply_scratch.bytes);
    scratch_in_use = false;
}

void enable_trace(b_txn_t *txn) {
    if (txn->sm)
        J_state_machine_enable_trace(txn->sm, sm_tracer, txn);
}

// A payment whose delayed reply found its connection gone, not yet reversed
// for it; marks it so (the canceled flow has the same once-only mark).
bool undelivered_payment_to_reverse(b_txn_t *txn) {
    constexpr uint32_t kPayments = B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH;
    if (!(txn->action & kPayments) || txn->cancel.cancel_started ||
        !b_create_state_machine_reversal_fn)
        return false;
    txn->cancel.cancel_started = 1;
    txn->reversal_reason = "DELIVERYFAILURE";
    return true;
}

// A reply past the output's mark waits here for the connection to take it.
// Once the last transaction of a shutdown has ended, the service asks every
// connection to close, and a connection sends only what its output holds
// before it goes: each waiting rest is handed to its output now, in the same
// loop turn, before that close request can be acted on.
void hand_all_output_over(void) {
    for (auto &[io, buf] : io_write_map)
        if (J_buf_len(buf.get()) > 0 &&
            J_io_write(io, J_buf_data(buf.get()), J_buf_len(buf.get())) == 0)
            J_buf_clear(buf.get());
}

// The end of a transaction: off its connection, then gone.
void finish(b_txn_t *txn) {
    comm_disassociate_io_tran(txn);
    b_txn_destroy(txn);
    if (shutdown_pending && !b_up())
        hand_all_output_over();
}

// What the end of a terminal session (its final message and receipt fields)
// still reads of a result the POS already has, and of the server's reply.
constexpr const char *kSessionEndKeys[] = {"cardtype", "language", "issuer_decline"};

void keep_session_end_keys(J_kvs_t **dict) {
    if (!*dict)
        return;
    J_kvs_t *kept = J_kvs_create((*dict)->nocase ? 1 : 0);
    for (const char *key : kSessionEndKeys)
        if (const char *v = J_kvs_get(*dict, key))
            J_kvs_set(kept, key, v);
    J_kvs_destroy(*dict);  // wipes every value
    *dict = kept;
}

// The POS has its answer, and the terminal session may take seconds more to
// end (final message, card removal, reset): the rest of the answer and of
// the server's reply, whose texts may repeat the card's number as the
// server wrote them, is wiped now rather than held at the terminal's pace.
void keep_for_session_end(b_txn_t *txn) {
    keep_session_end_keys(&txn->reply.result);
    keep_session_end_keys(&txn->upstream.upstream_resp);
}
}  // namespace

// ---------------------------------------------------------------------------
// Connections held

namespace {
// How many POS connections the descriptor limit leaves room for.
size_t connection_room(void) {
    if (max_conns)
        return max_conns;
    rlimit rl{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? size_t(rl.rlim_cur)
                     : size_t(1) << 20;
    max_conns = fds > 2 * kSpareFds ? fds - kSpareFds : fds / 2;
    return max_conns;
}

void start_trimming(void) {
    if (trim_timer && J_event_timer_get_status(trim_timer) != J_TIMER_RUNNING)
        J_event_timer_start(trim_timer, kTrimAfterMs);
}

void touch(J_io_t *io) {
    auto it = open_conns.find(io);
    if (it == open_conns.end())
        return;
    idle_order.splice(idle_order.end(), idle_order, it->second.idle_pos);
    it->second.last_active = J_time_ms_monotonic();
    it->second.trimmed = false;
    start_trimming();
}

// Longest idle first, up to the first one that is not quiet long enough.
void trim_runner(J_event_t *, int type, J_io_t *, void *) {
    if (type != J_EVENT_OTHER)
        return;
    const int64_t now = J_time_ms_monotonic();
    bool holding = false;
    size_t released = 0;
    for (J_io_t *io : idle_order) {
        auto it = open_conns.find(io);
        if (it == open_conns.end())
            continue;
        Conn &c = it->second;
        if (c.trimmed)
            continue;
        if (now - c.last_active < kTrimAfterMs) {
            holding = true;
            break;
        }
        // A record half-read or half-sent keeps them: tried again next round.
        if (J_io_release_buffers(io) == 0) {
            c.trimmed = true;
            ++released;
        } else {
            holding = true;
        }
    }
    // The blocks lie between the connections' live ones: without this the
    // heap keeps their pages, and the process its size.
    if (released)
        malloc_trim(0);
    if (!holding)
        J_event_timer_stop(trim_timer);
}

void drop_conn(J_io_t *io, const char *why) {
    b_logging_log(B_LOG_EVENT, reinterpret_cast<uintptr_t>(io), B_LOGID_J_CONN,
                  "Client disconnect (unclean): %s", why);
    comm_connection_closed(io);
    J_io_destroy(io);
}

// Descriptors running low: the connections idle longest that have no
// transaction at work go first, so that a new POS is still taken. A
// connection with a transaction is never closed here, so when every one has
// one, new connections wait in the backlog as before.
void make_room(void) {
    const size_t room = connection_room();
    for (auto it = idle_order.begin(); open_conns.size() >= room && it != idle_order.end();) {
        J_io_t *io = *it++;
        if (in_flight(io) == 0)
            drop_conn(io, "descriptors low, longest idle");
    }
}

void handshake_timeout(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    auto *io = static_cast<J_io_t *>(data);
    auto it = open_conns.find(io);
    if (it == open_conns.end())
        return;
    J_event_timer_remove(it->second.handshake);
    it->second.handshake = nullptr;
    drop_conn(io, "TLS handshake not done in time");
}

// Answered its last: nothing more is read from it, and it is closed as soon
// as what we have made for it has gone out.
void close_after_replies(J_io_t *io) {
    auto it = open_conns.find(io);
    if (it == open_conns.end() || it->second.closing)
        return;
    it->second.closing = true;
    auto out = io_write_map.find(io);
    if (out != io_write_map.end() && J_buf_len(out->second.get()) > 0) {
        J_buf_t *buf = out->second.get();
        J_io_write(io, J_buf_data(buf), J_buf_len(buf));
        J_buf_clear(buf);
    }
    if (J_io_disconnect(io) != 0)
        drop_conn(io, "closed after its last reply");
}

bool is_closing(J_io_t *io) {
    auto it = open_conns.find(io);
    return it != open_conns.end() && it->second.closing;
}
}  // namespace

void comm_set_max_connections(size_t n) {
    max_conns = n;
}

// ---------------------------------------------------------------------------
// Set-up

namespace {
// A transaction owns the framing state of the connection it answers and
// frees it with the transaction. That state is this layer's: the core is
// given the way to free it as soon as this layer is part of the program,
// before anything can make a transaction with a connection.
const b_txn_conn_ops kConnOps = {.destroy = comm_state_destroy};
[[maybe_unused]] const bool conn_ops_given = (b_txn_set_conn_ops(&kConnOps), true);

// The tables and the reaper come up with comm_init, or with the first
// connection when the start-up went straight to the listener.
void start_tables(void) {
    b_txn_init();
    if (b_el && !reap_timer) {
        reap_timer = J_event_timer_add(b_el, reap_runner, nullptr);
        if (reap_timer)
            J_event_timer_start(reap_timer, kReapIntervalMs);
    }
    if (b_el && !trim_timer)
        trim_timer = J_event_timer_add(b_el, trim_runner, nullptr);
}

void drop_parked(void) {
    std::vector<b_txn_t *> parked;
    parked.swap(pending_trans);
    for (b_txn_t *txn : parked) {
        comm_disassociate_io_tran(txn);
        b_txn_destroy(txn);
    }
}
}  // namespace

int comm_init(char *err, size_t errlen) {
    // Every POS connection is a descriptor, and the usual soft limit of 1024
    // is far below what the system allows us: take all we may have.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    max_conns = 0;
    start_tables();
    return comm_listen_init(err, errlen);
}

void comm_deinit(void) {
    comm_listen_deinit();
    io_read_map.clear();
    spare_user = nullptr;
    spare_parser.reset();
    io_write_map.clear();
    comm_assoc_clear();
    for (auto &[io, queued] : held_back)
        if (b_el)
            J_event_cancel_tasks(b_el, io);
    held_back.clear();
    drop_parked();
    if (reap_timer)
        J_event_timer_remove(reap_timer);
    reap_timer = nullptr;
    if (trim_timer)
        J_event_timer_remove(trim_timer);
    trim_timer = nullptr;
}

// ---------------------------------------------------------------------------
// The listener's hand-off

int comm_accept_connection(J_io_t *io) {
    start_tables();
    make_room();
    if (J_event_add(b_el, io, comm_listen_connection_callback, nullptr) != 0) {
        J_io_destroy(io);
        return -1;
    }
    Conn &c = open_conns[io];
    c.idle_pos = idle_order.insert(idle_order.end(), io);
    c.last_active = J_time_ms_monotonic();
    start_trimming();
    c.handshake = J_event_timer_add(b_el, handshake_timeout, io);
    if (c.handshake)
        J_event_timer_start(c.handshake, kHandshakeMs);
    return 0;
}

void comm_connection_opened(J_io_t *io) {
    auto it = open_conns.find(io);
    if (it == open_conns.end())
        return;
    touch(io);
    if (it->second.handshake)
        J_event_timer_remove(it->second.handshake);
    it->second.handshake = nullptr;
}

void comm_connection_read(J_io_t *io) {
    touch(io);
    comm_read(io);
}
void comm_connection_writable(J_io_t *io) {
    touch(io);
    comm_write(io);
}

namespace {
void forget_conn(J_io_t *io) {
    auto it = open_conns.find(io);
    if (it == open_conns.end())
        return;
    if (it->second.handshake)
        J_event_timer_remove(it->second.handshake);
    idle_order.erase(it->second.idle_pos);
    open_conns.erase(it);
}
}  // namespace

void comm_connection_closed(J_io_t *io) {
    forget_conn(io);
    comm_disconnected(io);
}

// Tear-down, after the loop has ended: whatever is still open or parked goes.
void comm_connections_close_all(void) {
    std::vector<J_io_t *> left;
    for (auto &[io, unused] : open_conns) left.push_back(io);
    for (J_io_t *io : left) forget_conn(io);
    for (J_io_t *io : left) {
        comm_disconnected(io);
        J_io_destroy(io);
    }
    drop_parked();
    if (reap_timer)
        J_event_timer_remove(reap_timer);
    reap_timer = nullptr;
    if (trim_timer)
        J_event_timer_remove(trim_timer);
    trim_timer = nullptr;
}

// ---------------------------------------------------------------------------
// Connection state

// A connection with a transaction fewer may read on from what it held back.
void comm_disassociate_io_tran(b_txn_t *txn) {
    if (J_io_t *io = comm_assoc_remove(txn))
        maybe_resume(io);
}

// ---------------------------------------------------------------------------
// Reading

namespace {
// The POS neither reads its replies nor stops sending: its transactions are
// canceled as for a lost connection, and the connection is closed at once
// (a graceful close would wait for it to read).
void give_up(J_io_t *io) {
    drop_conn(io, "replies not read");
}
}  // namespace

namespace {
b_txn_t *parse_next(J_io_t *io);

void drop_empty_parser(J_io_t *io) {
    auto it = io_read_map.find(io);
    if (it != io_read_map.end() && J_parser_len(it->second.get()) == 0)
        io_read_map.erase(it);
}
}  // namespace

// The byte parser lives while it holds the start of a request: an idle
// connection keeps none, nor the storage of the largest request it sent.
b_txn_t *comm_parse_read(J_io_t *io) {
    b_txn_t *txn = parse_next(io);
    drop_empty_parser(io);
    return txn;
}

namespace {
// The parser a connection reads into now.
J_parser_t *parser_of(J_io_t *io) {
    if (io == spare_user)
        return spare_parser.get();
    auto &parser = io_read_map[io];
    if (!parser)
        parser.reset(J_parser_create());
    return parser.get();
}

// Lends the spare parser to a connection that has none of its own; false
// when it has one, or the spare is lent already.
bool lend_spare(J_io_t *io) {
    if (spare_user || io_read_map.count(io))
        return false;
    if (!spare_parser)
        spare_parser.reset(J_parser_create());
    spare_user = io;
    return true;
}

// Takes the spare back from io. With keep_rest, what is left of a request
// still arriving becomes the connection's own; else (the connection going)
// it is wiped with the rest. A connection gone meanwhile has taken the spare
// back already.
void take_spare_back(J_io_t *io, bool keep_rest) {
    if (spare_user != io)
        return;
    spare_user = nullptr;
    if (keep_rest && J_parser_len(spare_parser.get()) > 0) {
        io_read_map[io] = std::move(spare_parser);
        return;
    }
    J_parser_clear(spare_parser.get());
    if (spare_parser->bytes.capacity() > kSpareKeep)
        spare_parser.reset();
}

b_txn_t *parse_next(J_io_t *io) {
    J_parser_t *parser = parser_of(io);
    J_io_read_into_parser(io, parser);
    if (is_closing(io)) {
        J_parser_clear(parser);
        return nullptr;
    }

    // After a malformed request the bytes behind it are read on at once: a
    // whole request there must not wait for the POS to send more.
    for (;;) {
        size_t before = J_parser_len(parser);
        if (before < kMinRequest)
            return nullptr;
        if (must_hold_back(io)) {
            if (before > kMaxUnread) {
                give_up(io);
                return nullptr;
            }
            held_back.emplace(io, false);
            return nullptr;
        }
        std::unique_ptr<comm_state_t> cs(comm_state_create(io));
        J_kvs_t *dict = J_kvs_create(1);
        cs->framing = framing_of(parser);
        char err[256] = {};
        int rc = cs->framing == COMM_FRAMING_XML
                     ? comm_parse_xml(parser, dict, cs.get(), err, sizeof err)
                     : comm_parse_std(parser, dict, cs.get(), err, sizeof err);
        if (rc == COMM_PARSE_COMPLETE && J_kvs_count(dict) > 0) {
            if (auto c = open_conns.find(io); c != open_conns.end())
                c->second.refused = 0;
            b_txn_t *txn = b_txn_create_taking(dict, cs.get());
            if (txn) {
                cs.release();
                return txn;
            }
            comm_write_io_errcode(cs.get(), B_ERR_INTERNAL_ERROR, "Could not create transaction");
            continue;
        }
        J_kvs_destroy(dict);
        if (rc == COMM_PARSE_INCOMPLETE)
            return nullptr;
        if (rc == COMM_PARSE_COMPLETE)
            comm_write_io_errcode(cs.get(), B_ERR_INVALID_USE, "Empty request");
        else if (err[0])
            comm_write_io_errcode(cs.get(), B_ERR_INVALID_USE, "%s", err);
        auto c = open_conns.find(io);
        if (rc == COMM_PARSE_FATAL ||
            (c != open_conns.end() && ++c->second.refused >= kMaxRefused)) {
            J_parser_clear(parser);
            close_after_replies(io);
            return nullptr;
        }
        // A reader that consumed nothing would have us answer the same bytes
        // forever.
        if (J_parser_len(parser) >= before)
            return nullptr;
    }
}
}  // namespace

// The parser stays while the requests that came together are taken one by
// one, and goes (when empty) after the last.
void comm_read(J_io_t *io) {
    const bool spare = lend_spare(io);
    while (b_txn_t *txn = parse_next(io)) {
        comm_associate_io_tran(io, txn);
        J_state_machine_t *m = comm_process_action(txn);
        txn->runner = sm_trans_runner;
        txn->sm = m;
        enable_trace(txn);
        if (modify_pending && m)
            comm_park_txn(txn);
        else
            b_txn_queue_runner(txn);
    }
    if (spare)
        take_spare_back(io, true);
    drop_empty_parser(io);
}

void comm_write(J_io_t *io) {
    flush(io);
    maybe_resume(io);
}

void comm_disconnected(J_io_t *io) {
    take_spare_back(io, false);
    io_read_map.erase(io);
    io_write_map.erase(io);
    if (held_back.erase(io) && b_el)
        J_event_cancel_tasks(b_el, io);
    std::vector<b_txn_t *> list = comm_assoc_take(io);
    for (auto t = list.rbegin(); t != list.rend(); ++t) {
        b_txn_t *txn = *t;
        if (txn->conn)
            txn->conn->io = nullptr;
        txn->reversal_reason = "DELIVERYFAILURE";
        // Its work is over and only its delayed reply waits for the session
        // to end: the session ends as it would (a cancel would cut the final
        // message short and leave the work's outcome standing), and the
        // reply that can no longer be delivered is dealt with at its end.
        if (txn->runner == sm_destroy_runner)
            continue;
        // Out of the parked list first: the runner that the cancel queues
        // ends it, and it must not be queued a second time on resume.
        unpark(txn);
        b_txn_set_txn_canceled(txn, B_TXN_CANCELED);
    }
}

// ---------------------------------------------------------------------------
// Writing

void comm_write_io_kvs(comm_state_t *conn, const J_kvs_t *dict) {
    write_reply(conn, dict, nullptr);
}

void comm_write_io_csv(comm_state_t *conn, const char *csv) {
    write_reply(conn, nullptr, csv ? csv : "");
}

void comm_write_io_errcode(comm_state_t *conn, int code, const char *format, ...) {
    if (!conn || !conn->io)
        return;
    va_list ap;
    va_start(ap, format);
    J_kvs_t *d = b_reply_error_v(code, format, ap);
    va_end(ap);
    comm_write_io_kvs(conn, d);
    J_kvs_destroy(d);
}

void comm_write_io_result(b_txn_t *txn) {
    if (!txn || !txn->conn)
        return;
    if (!txn->reply.result_csv.empty()) {
        comm_write_io_csv(txn->conn, txn->reply.result_csv.c_str());
        return;
    }
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    const char *name = b_errcode_from_enum(txn->reply.errcode);
    // Most often the result says so already: set only when it differs.
    const char *had = J_kvs_get(txn->reply.result, "b_errorcode");
    if (!had || strcmp(had, name ? name : "") != 0)
        J_kvs_set(txn->reply.result, "b_errorcode", name ? name : "");
    if (!J_kvs_get(txn->reply.result, "code")) {
        const char *code = txn->reply.errcode == B_ERR_SUCCESS    ? "AUTH"
                           : txn->reply.errcode == B_ERR_CANCELED ? "CANCEL"
                           : txn->reply.errcode == B_ERR_TIMEOUT  ? "TIMEOUT"
                                                                  : "DENY";
        J_kvs_set(txn->reply.result, "code", code);
    }
    if (txn->flowflags)
        J_kvs_set(txn->reply.result, "b_flowflags", b_flowflags_to_str(txn->flowflags).c_str());
    comm_write_io_kvs(txn->conn, txn->reply.result);
}

// ---------------------------------------------------------------------------
// Runners

void sm_trans_runner(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    auto *txn = static_cast<b_txn_t *>(data);
    if (txn->sm) {
        int rc = J_state_machine_run(txn->sm, txn);
        if (rc == J_SM_WAIT) {
            if (txn->quickchip == B_QUICKCHIP_HELD) {
                // The held start answers now and lets its connection go;
                // txnfinish brings a new one.
                txn->quickchip = B_QUICKCHIP_ANSWERED;
                comm_write_io_result(txn);
                comm_disassociate_io_tran(txn);
                J_kvs_destroy(txn->reply.result);
                txn->reply.result = J_kvs_create(1);
                if (!txn->keep_conn)
                    comm_state_destroy(txn->conn);
                txn->conn = nullptr;
            }
            // What the flow waits on now may have begun after a cancel.
            b_txn_pass_cancel_on(txn);
            return;
        }
        J_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
        if (rc == J_SM_ERROR || txn->cancel.canceled) {
            // A canceled request begins none of its later machines: a
            // payment gets its cancel flow below, anything else its answer.
            J_state_machine_destroy(txn->sm_next);
        } else {
            txn->sm = txn->sm_next;
        }
        txn->sm_next = nullptr;
        if (txn->cancel.canceled) {
            if ((txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_TXNFINISH)) &&
                !txn->cancel.cancel_started) {
                txn->cancel.cancel_started = 1;
                J_state_machine_destroy(txn->sm);
                txn->sm = b_create_state_machine_canceled_fn ? b_create_state_machine_canceled_fn()
                                                             : nullptr;
                b_txn_add_receipt_data(txn);
            }
            if (txn->cancel.canceled == B_TXN_TIMEDOUT)
                b_txn_set_result(txn, B_ERR_TIMEOUT, "Transaction timeout");
            else
                b_txn_set_result(txn, B_ERR_CANCELED, "Transaction canceled");
        }
        enable_trace(txn);
        b_txn_queue_runner(txn);
        return;
    }

    bool delayed = txn->device.dev && (b_delayed_response(txn) ||
                                       (b_devices_log_pending_fn && b_devices_log_pending_fn(txn)));
    if (!delayed)
        comm_write_io_result(txn);
    if (!txn->device.dev) {
        finish(txn);
        return;
    }
    // A reply handed over ends the connection's part: a POS that closes once
    // it has its answer must not cancel the terminal session still ending.
    if (!delayed) {
        comm_disassociate_io_tran(txn);
        keep_for_session_end(txn);
    }
    if (txn->reply.errcode == B_ERR_DEVICE_ERROR || txn->reply.errcode == B_ERR_DEVICE_NOT_LOADED ||
        txn->reply.errcode == B_ERR_FAILURE2 || txn->device.unresponsive)
        txn->device.destroy_dev = 1;
    txn->sm =
        b_create_state_machine_device_done_fn ? b_create_state_machine_device_done_fn() : nullptr;
    txn->runner = sm_destroy_runner;
    enable_trace(txn);
    b_txn_queue_runner(txn);
}

void sm_destroy_runner(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    auto *txn = static_cast<b_txn_t *>(data);
    if (txn->sm) {
        if (J_state_machine_run(txn->sm, txn) == J_SM_WAIT)
            return;
        J_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
        b_txn_queue_runner(txn);
        return;
    }
    if (b_delayed_response(txn) || (b_devices_log_pending_fn && b_devices_log_pending_fn(txn))) {
        // The POS went while the session ended: an approval it will never
        // hear of must not stand, so it is reversed (the reversal does
        // nothing for anything but an approval) before the transaction goes.
        if (txn->conn && !txn->conn->io && undelivered_payment_to_reverse(txn)) {
            txn->sm = b_create_state_machine_reversal_fn();
            enable_trace(txn);
            b_txn_queue_runner(txn);
            return;
        }
        comm_write_io_result(txn);
    }
    finish(txn);
}

void sm_tracer(void *trace_data, int, uint64_t, int, const char *descr, int) {
    auto *txn = static_cast<b_txn_t *>(trace_data);
    if (txn && txn->gui && is_set(descr))
        b_gui_set_status(descr);
}

void sm_resume_runner(J_event_t *, int type, J_io_t *, void *) {
    if (type != J_EVENT_OTHER)
        return;
    while (!pending_trans.empty()) {
        b_txn_t *txn = pending_trans.back();
        pending_trans.pop_back();
        b_txn_queue_runner(txn);
    }
}

void reap_runner(J_event_t *, int type, J_io_t *, void *) {
    if (type == J_EVENT_OTHER)
        b_txn_reap(0);
}

size_t comm_pending_output(J_io_t *io) {
    auto it = io_write_map.find(io);
    return it == io_write_map.end() ? 0 : J_buf_len(it->second.get());
}

size_t b_txn_pending_cnt(void) {
    return pending_trans.size();
}

void comm_park_txn(b_txn_t *txn) {
    if (!txn)
        return;
    // The transactions learn of the list as it gets its first entry.
    static const b_txn_parked_ops parked = {
        .count = b_txn_pending_cnt,
        .resume = [] { J_event_queue_task(b_el, sm_resume_runner, nullptr); },
    };
    b_txn_set_parked_ops(&parked);
    pending_trans.push_back(txn);
}
