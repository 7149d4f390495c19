#pragma once
// What the I/O kinds (serial, HID, Bluetooth, TLS contexts) share with the
// core in io.cpp, and the record every I/O object is, with the calls the
// transport files (io_stream, io_packet, io_listen, io_connect, io_move)
// make of each other. Not part of the public interface.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jstdlib/io.h"
#include "jstdlib/wipe.h"

namespace jstd {

// One address a client may connect to.
struct ConnectAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
    int protocol = 0;
};
// Finds the addresses of a client. Runs on a worker thread, so it may block;
// answers an empty list with *error set when there is none.
using Resolver = std::function<std::vector<ConnectAddr>(std::string *error)>;

// A connected byte stream over fd (socket, tty, pipe); the object owns fd.
J_io_t *io_new_stream(int fd);
// A client that resolves on a worker thread and connects when attached.
J_io_t *io_new_client(Resolver resolver, std::string peer_name);
// A descriptor that keeps message boundaries (hidraw, SOCK_SEQPACKET): every
// read(2) is one input report, output goes out report_size bytes per write(2).
J_io_t *io_new_packet(int fd, size_t report_size);
// Puts this byte in front of every report read (hidraw leaves out the report
// id of devices without numbered reports).
void io_packet_prefix_input(J_io_t *io, unsigned char id);

// How many times a listener has called accept(2), failed calls included. On
// the loop's thread, or while the listener is not attached to a running loop.
unsigned long io_accept_attempts(J_io_t *listener);

// From a HID report descriptor: the longest output report in bytes (without
// the id byte), and whether reports are numbered. 0 when there is none.
size_t hid_output_report_bytes(const unsigned char *desc, size_t len, bool *numbered);

// Text of errno / the OpenSSL error queue, for J_io_get_error texts.
std::string errno_text(int err);
std::string openssl_error_text();
// Text of one OpenSSL error code; more added to text after a "; ".
std::string openssl_error_string(unsigned long e);
void append_error_text(std::string &text, const std::string &more);

// The OpenSSL context inside a J_tls_ctx_t (not a new reference), and
// whether it is a server context.
SSL_CTX *tls_ctx_ssl(J_tls_ctx_t *ctx);
bool tls_ctx_is_server(J_tls_ctx_t *ctx);
bool tls_ctx_verifies(J_tls_ctx_t *ctx);
// Whether connections made from this client context check the server's name.
bool tls_ctx_checks_name(SSL_CTX *ctx);

}  // namespace jstd

// One user layer on an object's stack (io.h).
struct J_io_layer {
    J_io_t *io = nullptr;
    std::string name;
    const J_io_layer_callbacks *cbs = nullptr;
    void *data = nullptr;
};

namespace jstd::io {

enum Transport { T_STREAM, T_PACKET, T_LISTEN };

enum State {
    S_IDLE,        // client not connected yet
    S_RESOLVING,   // lookup on a worker thread
    S_CONNECTING,  // non-blocking connect(2) in progress
    S_HANDSHAKE,   // TLS handshake in progress
    S_CONNECTED,   // (listening, for a server)
    S_CLOSING,     // J_io_disconnect: flushing the output
    S_CLOSED,      // the transport is gone; J_EVENT_DISCONNECTED / ERROR delivered
};

struct Attachment {
    int depth = 0;                // callbacks of this attachment on the stack
    bool over = false;            // detached, moved or destroyed
    bool free_on_return = false;  // destroyed inside a callback
};

// A lookup's link back to its client; cleared when the client stops waiting.
struct Lookup {
    std::mutex mu;
    J_io_t *io = nullptr;
    J_event_t *loop = nullptr;
};

}  // namespace jstd::io

// One record for every kind of object; which fields matter depends on the
// transport (the comments name it).
struct J_io {
    jstd::io::Transport transport = jstd::io::T_STREAM;
    jstd::io::State state = jstd::io::S_CONNECTED;
    int fd = -1;
    std::string kind = "io";  // for error texts

    // The loop whose thread works the object; read by other threads too.
    std::atomic<J_event_t *> loop{nullptr};
    J_event_cb cb = nullptr;
    void *data = nullptr;
    std::shared_ptr<jstd::io::Attachment> token;  // the current attachment

    // Hand-over from another thread (see the top of this file).
    std::mutex hand_mu;
    std::atomic<bool> handing{false};  // changed under hand_mu
    J_event_t *next_loop = nullptr;    // where it goes; none: it stays detached
    J_event_cb next_cb = nullptr;
    void *next_data = nullptr;
    bool destroy_after = false;
    bool disconnect_after = false;
    bool writable_after = false;  // J_io_write_from_buf answered J_IO_WRITE_FULL meanwhile
    J_bytes transit_out;          // plain bytes written meanwhile

    bufferevent *bev = nullptr;                // stream
    event *rd_ev = nullptr, *wr_ev = nullptr;  // packet, listen (rd), connect (wr)
    event *hs_ev = nullptr;     // a TLS handshake taken over half-way (resume_handshake)
    event *pause_ev = nullptr;  // listen: re-arms rd_ev after a pause (accept_pause)
    size_t report_size = 0;
    int input_prefix = -1;  // packet: byte put in front of every report read, or -1
    J_bytes pkt_out;        // packet output waiting for write(2)

    // TLS: ssl lives as long as the connection, across loops.
    SSL_CTX *tls_ctx = nullptr;  // client: for the handshake; server: for accepted connections
    SSL *ssl = nullptr;
    bool tls_accept = false;  // accepted connection: SSL_accept, not SSL_connect
    bool tls_open = false;    // handshake done
    std::string tls_host;

    J_bytes in;        // decoded input not read yet
    J_bytes kept_out;  // wire bytes kept while no transport is built
    // User layers, nearest the wire first; each record lives at one address
    // (the layers hold their own handle).
    std::vector<std::unique_ptr<J_io_layer>> layers;
    J_parser_t wire_in;  // transport bytes the bottom layer has not read yet
    // Atomic: an owner re-points the trace while the object moves.
    std::atomic<J_io_trace_cb> trace{nullptr};
    std::atomic<void *> trace_data{nullptr};
    // Held around every trace call, so a destroy from another thread can
    // wait out one under way: its owner may free the trace data on return.
    std::mutex trace_mu;
    size_t read_rate = 0, write_rate = 0, burst = 0;
    ev_token_bucket_cfg *rate_cfg = nullptr;
    bool want_writable = false;

    // client
    jstd::Resolver resolver;
    bool resolve_at_once = false;  // the resolver never blocks (a literal address)
    std::string peer_name;
    std::shared_ptr<jstd::io::Lookup> lookup;
    std::vector<jstd::ConnectAddr> addrs;
    size_t addr_next = 0;
    std::string connect_error;

    // server
    int staged = -1;                 // accepted descriptor offered in J_EVENT_ACCEPT
    unsigned long accept_tries = 0;  // accept4 calls so far (read by tests)

    std::atomic<bool> destroyed{false};
    bool saving = false;        // save_and_free_transport at work
    bool layer_failed = false;  // a layer failed while the transport was saved
    bool final_sent = false;    // J_EVENT_DISCONNECTED or J_EVENT_ERROR delivered
    int end_type = 0;           // the connection ended with this; no owner heard it yet
    std::string error;
};

namespace jstd::io {

// ---- record and owner (io.cpp)
J_io_t *new_record();
bool set_nonblocking(int fd);
void free_record(J_io_t *io);
// Calls the owner. Answers false when the object was destroyed inside, so the
// caller must not touch it again.
bool deliver(J_io_t *io, int type);
// Ends the current attachment (the caller clears loop and callback).
void end_attachment(J_io_t *io);
// Delivers type later on the loop, unless the attachment ends first.
void post_event(J_io_t *io, int type);
// Closes the transport, descriptor and TLS session; the record stays.
void close_connection(J_io_t *io);
// The connection ended; tells the owner once.
bool end_with(J_io_t *io, int type, const std::string &why);
// Bytes that came off the transport, through the layers into `in`. Answers
// false when the object is gone; *swallowed (when given) tells whether a
// layer kept the read event from the owner.
bool take_input(J_io_t *io, const unsigned char *p, size_t n, bool *swallowed = nullptr);
// Plain bytes from the owner, through the layers to the transport: how many
// the top layer took, or a J_IO_LAYER_ERR_* (an I/O error has already ended
// the connection, told on the next round).
long push_output(J_io_t *io, const unsigned char *p, size_t n);
// Bytes queued for the wire, in whatever transport holds them.
size_t out_len(J_io_t *io);
// The output drained: finish a pending close, or tell J_EVENT_WRITABLE.
void writable_or_closed(J_io_t *io);
// Frees the transport; keeps fd and ssl. Unread input and unsent output are
// saved into the record first.
void save_and_free_transport(J_io_t *io);
// Loop thread (or loop not running).
void detach_now(J_io_t *io);
int attach_now(J_event_t *loop, J_io_t *io, J_event_cb cb, void *data);
int disconnect_now(J_io_t *io);

// ---- transports: build on io->loop, answer false when out of memory
bool build_stream(J_io_t *io);  // io_stream.cpp
bool build_packet(J_io_t *io);  // io_packet.cpp
bool build_listen(J_io_t *io);  // io_listen.cpp
// Moves the stream's unread input into the record.
bool drain_bev_input(J_io_t *io);
// J_io_disconnect's output is out: close_notify, then the end.
void finish_close(J_io_t *io);
void packet_arm_write(J_io_t *io);

// ---- clients (io_connect.cpp)
void start_client(J_io_t *io);
void cancel_lookup(J_io_t *io);

// ---- moving (io_move.cpp)
// hand_mu held by `lock`, the object attached to a loop another thread runs:
// start moving it to `to` (none: just detach) without waiting for that thread.
void start_leaving(J_io_t *io, std::unique_lock<std::mutex> &lock, J_event_t *to, J_event_cb cb,
                   void *data);

}  // namespace jstd::io
