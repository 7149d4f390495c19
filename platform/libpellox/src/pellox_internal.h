#pragma once
// What the event interface, the classic interface and the wire code share.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jstdlib/stxkv.h"
#include "jstdlib/wipe.h"
#include "pellox.h"

namespace pellox {

// A reply with no ETX after this many bytes ends the connection: the server
// is not speaking our framing.
constexpr size_t MAX_REPLY = 64u * 1024u * 1024u;

// Most keys a key/value reply may carry; a reply with more is refused as
// malformed (its request fails with MALFORMED_REPLY_TEXT). No answer of the
// server comes near this (twice what a POS request may hold); the limit keeps
// a server that sends millions of tiny pairs from holding the caller's loop
// and memory while they are taken apart, copied and passed on.
constexpr size_t MAX_REPLY_KEYS = 8192;
#define MALFORMED_REPLY_TEXT "Malformed reply from server: more than 8192 keys"

// A deque, because it never moves its elements as it grows: a vector would
// move each short value (held inside the string object) to a new block and
// free the old one with the value still in it, a password among them.
using Pairs = std::deque<std::pair<std::string, std::string>>;

// Request frame: STX id FS key=value LF ... ETX, in the exact style of the
// key/value framing: every value reads back as it was written.
void write_request(J_buf_t *out, const std::string &id, const Pairs &params);
bool param_ok(const char *key, const char *value);

// Result of reading one reply frame from the front of the parser.
enum { FRAME_NONE = 0, FRAME_OK = 1, FRAME_JUNK = 2, FRAME_TOO_BIG = 3 };
// FRAME_OK: *id and *body point into the parser (valid until it changes),
// and the caller consumes *frame_len bytes once done with them, so a reply
// is never copied out whole before it is taken apart. FRAME_JUNK: bytes
// that are not a frame were dropped. FRAME_NONE: wait for more.
// *seen keeps how far the frame at the front has been searched for its ETX,
// so that a big reply arriving in many reads is searched once, not once per
// read; it must be 1 for a new or emptied parser, and only read_reply may
// consume from the parser in between (and the caller, a whole frame).
int read_reply(J_parser_t *in, std::string_view *id, std::string_view *body, size_t *frame_len,
               size_t *seen);

// A body whose first line has no '=' is CSV.
bool body_is_csv(std::string_view body);
// key=value lines, quoted values as in requests; false (out emptied) when
// the body holds more than MAX_REPLY_KEYS pairs.
bool parse_kv_body(std::string_view body, J_kvs_t *out);

}  // namespace pellox

struct LP_trans {
    LP_conn_t *conn = nullptr;
    std::string id;
    pellox::Pairs params;
    void *userdata = nullptr;
    enum { NEW, QUEUED, SENT, DONE } state = NEW;
    int response_type = LP_RESPONSE_NONE;
    J_kvs_t *response = nullptr;
    std::string raw;    // the body of a CSV reply
    std::string error;  // why the request failed, when it was its own reply
};

struct LP_conn {
    J_event_t *loop = nullptr;
    LP_conn_cb cb = nullptr;
    std::string host;
    uint16_t port = 0;
    J_dns_t *dns = nullptr;
    J_tls_ctx_t *tls = nullptr;  // our handle on the caller's context (LP_conn_set_tls_clientctx)
    J_tls_ctx_t *tls_default = nullptr;  // for a caller that gives none: the system's trust store
    LP_iocreate_cb iocreate = nullptr;
    void *iocreate_data = nullptr;
    int idle_seconds = 0;
    J_event_timer_t *idle_timer = nullptr;

    J_io_t *io = nullptr;
    int status = LP_STATUS_DISCONNECTED;
    std::string error;
    J_parser_t *in = nullptr;
    size_t in_seen = 1;  // read_reply's place in the frame at the front of in
    J_buf_t *out = nullptr;

    std::set<LP_trans *> all;                // every live request made on this connection
    std::deque<LP_trans *> queued;           // waiting for the connection
    std::map<std::string, LP_trans *> sent;  // by wire id, waiting for the reply

    // Events for the caller, delivered from a queued task so that no
    // callback runs inside a call into the library.
    struct Pending {
        int type;
        LP_trans *trans;
    };
    std::deque<Pending> pending;
    bool task_queued = false;
    bool *destroyed = nullptr;  // set while delivering, so a callback may destroy us

    // The classic interface keeps its own record here.
    void *owner = nullptr;
};
