#pragma once
// A small POS client: sends a request to the service over TLS, in the STX
// framing or as XML in an HTTP POST, and reads its reply (and, when asked,
// more requests and replies on the same connection).
//
// Its framing code is its own, not the service's, so that a test through it
// checks the service's bytes rather than agreeing with them by construction.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim::pos {

enum class Framing { Stx, Xml };

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Reply;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string ca_file;     // trust for the server check (system store when empty)
    bool insecure = false;   // no server check at all
    int timeout_ms = 30000;  // for the connect and for the reply (> 0: 0 is no limit at all)
    // A POS that keeps its TLS session: when set, the session in it (if any)
    // is offered for resumption, and the one the server left after the reply
    // is stored back (DER bytes; empty when there is none).
    std::string *session = nullptr;
    int linger_ms = 0;  // after the reply, how long to watch for more bytes
    // A POS that gives up: once its (first) request went out it waits this
    // long for the reply, then hangs up (0: at once, reading nothing).
    // Negative: it waits timeout_ms like any other.
    int give_up_ms = -1;
    // A POS that keeps its connection: called with each reply; true with the
    // next request's identifier and pairs sends it on the same connection
    // (the reply given back is the last one), false ends the connection.
    std::function<bool(const Reply &, std::string *identifier, Pairs *pairs)> more;
};

struct Reply {
    std::string identifier;
    Pairs pairs;  // a key/value reply
    bool is_csv = false;
    std::string csv;       // a CSV reply
    std::string raw;       // the reply bytes as received
    bool resumed = false;  // the TLS handshake resumed the offered session
    std::string after;     // bytes past the reply (within linger_ms): a second answer
};

// Request bytes.
std::string encode_stx(const std::string &identifier, const Pairs &pairs);
std::string encode_xml_post(const std::string &identifier, const Pairs &pairs,
                            const std::string &host);

// Reply bytes: true with the reply once whole; false with an error text.
// *complete tells whether enough bytes were there.
bool decode_stx(const std::string &bytes, bool *complete, Reply *out, std::string *error);
bool decode_xml_http(const std::string &bytes, bool *complete, Reply *out, std::string *error);

// The reply's value for key, "<none>" where it has none.
std::string get(const Reply &r, const std::string &key);
bool has_key(const Reply &r, const std::string &key);

// Connects, sends, waits for the reply. False with an error text.
bool send(const Options &options, Framing framing, const std::string &identifier,
          const Pairs &pairs, Reply *out, std::string *error);

}  // namespace sim::pos
