#pragma once
// I/O objects: TCP client and server, TLS layers, serial ports, USB HID,
// Bluetooth RFCOMM, and user-defined layers. Built on bufferevents.
//
// Life of an object: a create call makes it unattached (and, for kinds that
// open a device, opens it, so a failure shows at once). J_event_add()
// attaches it to a loop with a callback; a client starts connecting then,
// an already-connected object gets J_EVENT_CONNECTED (queued, never inside
// J_event_add). J_event_remove() detaches it and keeps the connection and any
// unread input, so it can be attached to another loop. J_io_destroy() closes
// and frees it, also from inside its own callback, or from another thread (it
// is then freed once the loop's thread has let go of it; no trace call runs
// once it returned, so the trace data may be freed then).
//
// Create calls answer 0 or an error code (J_io_error_string); the object's
// own last error text is J_io_get_error().
//
// Threads. An object belongs to the thread that runs the loop it is attached
// to: read, write, disconnect and every other call on it are made there
// (inside its callbacks and the loop's tasks), or from any one thread while
// the object is on no running loop. Another thread with bytes to send hands
// them to that thread (J_event_queue_task). Only J_event_add, J_event_remove,
// J_io_get_loop, J_io_set_trace_data and J_io_destroy may be called from any
// thread at any time. While a move between loops is under way (see
// J_event_add), writes and a disconnect from any thread are kept for the new
// loop; but the move is over once the old loop's thread lets go, which only
// that thread can tell, so this is for a callback still finishing there (or
// a caller that holds that thread), not a way to write from outside.
// A read, write or disconnect from another thread while the loop runs and no
// move is under way answers failure (-1, J_IO_WRITE_FAILED) and touches
// nothing: the loop's thread may be freeing the transport at that moment
// (the peer hung up, say), and a write straight to the descriptor would race
// it. Keeping writes to one thread is what lets a write go to the descriptor
// at once, without a lock or a loop round.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jstdlib/buffer.h"
#include "jstdlib/event.h"

typedef struct J_dns J_dns_t;
typedef struct J_tls_ctx J_tls_ctx_t;

// Error codes of create calls (0 is success).
enum {
    J_IO_OK = 0,
    J_IO_ERR_INVALID = 1,      // bad argument
    J_IO_ERR_NOTFOUND = 2,     // no such device / host
    J_IO_ERR_OPEN = 3,         // device could not be opened (errno text in J_io_error_string)
    J_IO_ERR_CONFIG = 4,       // device settings refused (baud, mode)
    J_IO_ERR_BIND = 5,         // address in use or not available
    J_IO_ERR_TLS = 6,          // TLS context or handshake
    J_IO_ERR_RESOURCE = 7,     // out of memory or descriptors
    J_IO_ERR_UNSUPPORTED = 8,  // operation not possible on this kind of object
};
const char *J_io_error_string(int code);

// Network types.
enum { J_NET_IPV4 = 0, J_NET_IPV6 = 1, J_NET_ANY = 2 };

// Attach / detach. On the loop thread itself, or while the loop is not
// running, they act at once. From any other thread they never wait for the
// loop's thread (so they may be called holding a lock that the loop's
// callbacks also take): the object is handed over, its old loop lets go of
// it on its own thread and the new loop takes it on its. From the call on,
// the old owner gets no new callback (one already running may still be
// finishing), J_io_get_loop answers the new loop, bytes written wait and go
// out after the move, J_io_destroy and J_io_disconnect take effect once the
// old loop has let go, and the new owner's J_EVENT_CONNECTED says the move is
// over. Nothing read, written or ended in between is lost.
// "Not running" is the caller's to know: acting at once, the call may meet a
// loop that another thread starts meanwhile, and then waits for that thread.
// A caller that cannot tell (a loop whose thread was just started) hands the
// attach to the loop itself with J_event_queue_task.
// Attaching an object that is attached elsewhere detaches it first; attaching
// it to the loop it is on hands it to the new callback.
int J_event_add(J_event_t *loop, J_io_t *io, J_event_cb cb, void *data);
int J_event_remove(J_io_t *io);
J_event_t *J_io_get_loop(J_io_t *io);

// One resolver for any number of client connections on any loop; lookups
// never block a loop thread.
J_dns_t *J_dns_create(void);
void J_dns_destroy(J_dns_t *dns);

// TCP client to host:port; connects when attached (J_EVENT_CONNECTED or
// J_EVENT_ERROR). network_type: J_NET_IPV4, J_NET_IPV6 or J_NET_ANY.
int J_io_net_client_create(J_io_t **out, J_dns_t *resolver, const char *host, uint16_t port,
                           int network_type);
// Listening TCP socket, bound and listening on return. bind_address NULL =
// every address of the network type; J_NET_IPV6 sets IPV6_V6ONLY. Port 0
// picks a free port (J_io_net_get_local_port tells which).
int J_io_net_server_create(J_io_t **out, const char *bind_address, uint16_t port, int network_type,
                           int backlog);
// Inside J_EVENT_ACCEPT: takes one waiting connection as a new unattached
// object (with the server's TLS layer, if any). 0 or an error code.
// Every connection is offered in a J_EVENT_ACCEPT of its own; one not taken
// when that callback returns is closed.
int J_io_accept(J_io_t *server, J_io_t **out);
uint16_t J_io_net_get_local_port(J_io_t *io);
// "address" or "[v6address]" of the peer, with ":port" when with_port.
std::string J_io_net_get_peer(J_io_t *io, bool with_port);
// The machine's fully qualified name, or an error code.
int J_io_net_get_fqdn(std::string *out);

// Serial port. mode: bits 0-3 data bits (0 = 8, 1 = 7), bits 4-5 parity
// (0 none, 1 even, 2 odd), bit 6 two stop bits; J_SERIAL_8N1 (0) and
// J_SERIAL_7E1 (17) are the usual ones. flow: J_SERIAL_FLOW_*. flags:
// reserved, 0. Works on a pseudo-terminal.
enum {
    J_SERIAL_7_BITS = 0x01,
    J_SERIAL_PARITY_EVEN = 0x10,
    J_SERIAL_PARITY_ODD = 0x20,
    J_SERIAL_2_STOP_BITS = 0x40,
    J_SERIAL_8N1 = 0,
    J_SERIAL_7E1 = J_SERIAL_7_BITS | J_SERIAL_PARITY_EVEN,
};
enum { J_SERIAL_FLOW_NONE = 0, J_SERIAL_FLOW_RTSCTS = 1, J_SERIAL_FLOW_XONXOFF = 2 };
int J_io_serial_create(J_io_t **out, const char *path, int baud, int flow, int mode, int flags);
// Changes the speed of an open serial port at once (bytes still queued in
// the object go out at the new speed). J_IO_ERR_CONFIG for a speed the port
// refuses or an object that is not a serial port.
int J_io_serial_set_baud(J_io_t *io, int baud);
struct J_serial_port_info {
    std::string path;
    std::string description;
};
std::vector<J_serial_port_info> J_io_serial_list(void);
// Test seam: the port list never shows pseudo-terminals, which stand in for
// serial terminals in tests. Registered ports follow the real ones.
void J_io_serial_test_add(const J_serial_port_info &info);
void J_io_serial_test_clear(void);

// USB HID through hidraw. Opens the first device with this vendor id, one of
// the product ids, and (when serial is not empty) this serial number. Every
// input report arrives whole (one read each, appended to the input); output
// is written one report per write, in chunks of the output report size.
// Reports are [report id][data] both ways; for a device without numbered
// reports the id byte is 0 (written by the caller, added on input).
int J_io_hid_create_one(J_io_t **out, uint16_t vendor, const uint16_t *products, size_t count,
                        const char *serial);
struct J_hid_info {
    std::string path;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string serial;
    std::string manufacturer;
    std::string product_name;
};
// Attached HID devices of this vendor and product list (empty list: any
// product), optionally only this serial number.
std::vector<J_hid_info> J_io_hid_enum(uint16_t vendor, const uint16_t *products, size_t count,
                                      const char *serial);
// Test seam: these machines have no uhid. While any test device is
// registered, enumeration and J_io_hid_create_one see only the registered
// devices. fd must keep report boundaries (a SOCK_SEQPACKET socket pair end);
// the platform owns it from then on. report_size is the output report size.
void J_io_hid_test_add(const J_hid_info &info, int fd, size_t report_size);
// Unplugs the registered device with this path: it leaves enumeration and
// cannot be opened any more. Objects already open keep their own
// descriptor; they see the device go when the far end of the pair closes,
// as an open hidraw node does. A replug is a new J_io_hid_test_add (under
// the same path or another, with any serial number). False when no
// registered device has the path.
bool J_io_hid_test_remove(const char *path);
void J_io_hid_test_clear(void);

// Bluetooth RFCOMM to a device address ("00:11:22:33:44:55"); uuid NULL or
// empty takes the serial-port service; the channel is found through SDP.
int J_io_bluetooth_create(J_io_t **out, const char *address, const char *uuid);
struct J_bluetooth_info {
    std::string address;
    std::string name;
};
std::vector<J_bluetooth_info> J_io_bluetooth_list(void);

// Wraps an already-open descriptor (socket, pipe end, pty) as a connected
// object; the object owns fd.
int J_io_fd_create(J_io_t **out, int fd);

// TLS. A client context verifies the server when verify is true, against
// ca_file and/or ca_dir (system default store when both are NULL).
J_tls_ctx_t *J_tls_clientctx_create(bool verify, const char *ca_file, const char *ca_dir,
                                    std::string *error);
// Client verification levels: what a client context checks of the server.
enum {
    J_TLS_VERIFY_NONE = 0,   // nothing: any certificate, any name
    J_TLS_VERIFY_CERT = 1,   // a chain to a trusted CA; the name is not looked at
    J_TLS_VERIFY_FUZZY = 2,  // chain and name; wildcards may stand for part of a
                             // label or for several labels
    J_TLS_VERIFY_FULL = 3,   // chain and name; a wildcard only as a whole first label
};
// Sets the level of a client context; 0, or an error code for a server
// context or an unknown level.
int J_tls_clientctx_set_verify_level(J_tls_ctx_t *ctx, int level);
// Adds the CA certificates of a directory (hashed names) to a client
// context's trust. 0, J_IO_ERR_NOTFOUND when it is no directory, or
// J_IO_ERR_TLS.
int J_tls_clientctx_trust_ca_dir(J_tls_ctx_t *ctx, const char *dir);
// The certificate (chain) and key the client presents when the server asks.
// 0, or an error code with the reason in *error.
int J_tls_clientctx_use_cert(J_tls_ctx_t *ctx, const char *cert_file, const char *key_file,
                             std::string *error);
// A server context takes TLS 1.2 only with ECDHE and an AEAD cipher.
J_tls_ctx_t *J_tls_serverctx_create_from_files(const char *cert_file, const char *key_file,
                                               std::string *error);
// Clients must then present a certificate signed by a CA in dir.
int J_tls_serverctx_set_trust_ca_dir(J_tls_ctx_t *ctx, const char *dir);
// A client that comes back may resume its session instead of a full
// handshake (which costs the server a signature with its key): session
// tickets (TLS 1.3 resumption still runs a fresh ECDHE exchange) and, for
// TLS 1.2 clients that offer only a session id, a bounded cache of at most
// cache_size sessions. context (at most 32 bytes) ties a session to this
// service, so that another server using the same context never takes it up;
// with client certificates checked there is no resumption at all without
// one. Ticket keys are random per context and live in memory only. 0, or
// J_IO_ERR_INVALID.
int J_tls_serverctx_enable_resumption(J_tls_ctx_t *ctx, const char *context, long cache_size);
void J_tls_serverctx_destroy(J_tls_ctx_t *ctx);
void J_tls_ctx_destroy(J_tls_ctx_t *ctx);
// A second handle on the same context, for a holder that must outlive the
// caller's own handle; each handle is destroyed on its own (with the destroy
// call of its kind) and the context lives until the last one goes. Settings
// changed through one handle apply to both. NULL for NULL.
J_tls_ctx_t *J_tls_ctx_share(J_tls_ctx_t *ctx);
// Every connection the server accepts from now on speaks TLS (1.2 or newer);
// J_EVENT_CONNECTED comes after the handshake, J_EVENT_ERROR if it fails.
int J_io_tls_server_add(J_io_t *server, J_tls_ctx_t *ctx);
// Client side TLS on an unattached client object; host is sent as SNI and
// checked against the certificate when the context verifies. NULL or empty:
// the host the client was created for.
int J_io_tls_client_add(J_io_t *io, J_tls_ctx_t *ctx, const char *host);

// Reading and writing: on the loop's thread (see "Threads" above).
// Moves every byte received so far into the parser; answers the count, or -1.
long J_io_read_into_parser(J_io_t *io, J_parser_t *parser);
// Takes bytes from buf into the object's output (up to 256 KiB queued).
// J_IO_WRITE_ALL: all taken (buf now empty); J_IO_WRITE_FULL: the output is
// full, the rest stays in buf and J_EVENT_WRITABLE follows once the output
// has drained; J_IO_WRITE_FAILED: error or not connected;
// J_IO_WRITE_PARTIAL: a user layer took only part of it (see the layers
// below), the rest stays in buf and no J_EVENT_WRITABLE is owed for it.
enum { J_IO_WRITE_FAILED = -1, J_IO_WRITE_ALL = 0, J_IO_WRITE_FULL = 5, J_IO_WRITE_PARTIAL = 6 };
int J_io_write_from_buf(J_io_t *io, J_buf_t *buf);
// Queues all bytes, however many. 0 or -1. On the loop's thread only; -1
// from another thread while the loop runs (see "Threads" above).
int J_io_write(J_io_t *io, const void *data, size_t len);
// Sends what is queued, then closes; J_EVENT_DISCONNECTED follows once.
int J_io_disconnect(J_io_t *io);
void J_io_destroy(J_io_t *io);
const char *J_io_get_error(J_io_t *io);
bool J_io_is_connected(J_io_t *io);
// Loop thread. Gives back the TLS read and write buffers (some 34 kB) of a
// connection that has gone quiet; the next record brings them back. 0 when
// it holds none now (given back, or no TLS session up), -1 while a record
// is half-read or half-sent.
int J_io_release_buffers(J_io_t *io);

// Tracing: cb(data, kind, bytes, len) for every chunk read or written on
// the wire side of the user layers.
enum { J_IO_TRACE_READ = 1, J_IO_TRACE_WRITE = 2, J_IO_TRACE_RESERVED = 3 };
typedef void (*J_io_trace_cb)(void *data, int kind, const unsigned char *bytes, size_t len);
int J_io_add_trace(J_io_t *io, J_io_trace_cb cb, void *data);
// Re-points the trace's user data (an object lent to another owner).
int J_io_set_trace_data(J_io_t *io, void *data);

// User layers, stacked in the order added: the first is nearest the wire.
//
// A layer is a set of callbacks with a name and a data pointer of its own:
//   init(layer, arg)      once, from J_io_layer_register; non-zero refuses
//                         the layer (destroy still runs, to free what init
//                         made).
//   read(layer, buf, len) the layer above (or the owner) reads decoded bytes:
//                         answers the count (1..len), J_IO_LAYER_WOULD_BLOCK
//                         when there is nothing now, J_IO_LAYER_ERR_INVALID
//                         for a bad call, J_IO_LAYER_ERR_IO. NULL: reads pass
//                         through to the layer below.
//   write(layer, buf, len) the layer above (or the owner) writes: answers how
//                         many bytes it took (fewer than len is a partial
//                         write), or an error as for read. NULL: writes pass
//                         through unchanged.
//   process_event(layer, type) bytes came up from below (J_EVENT_READ): the
//                         layer reads what it wants with J_io_layer_read_lower
//                         and answers J_IO_LAYER_PASS to let the event go on
//                         up, J_IO_LAYER_SWALLOW to keep it from the layers
//                         above and the owner, or J_IO_LAYER_ERR_IO to fail
//                         the connection. Other event types may be offered
//                         later; a layer passes what it does not handle.
//                         NULL: every event passes.
//   unregister(layer)     the layer is taken off its object (by
//                         J_io_layer_unregister or with the object).
//   destroy(layer)        right after: frees the layer's data.
// Inside the stack a layer reaches the one below with J_io_layer_read_lower
// and J_io_layer_write_lower; below the bottom layer is the transport, whose
// reads answer the bytes received so far (J_IO_LAYER_WOULD_BLOCK when none)
// and whose writes take everything. When the top layer passes J_EVENT_READ,
// the object reads it empty (one read call after another until it would
// block) into its input, and the owner gets J_EVENT_READ; a swallowed event
// reaches nobody. An owner's write goes in at the top; what the stack does
// not take is not sent (J_io_write answers -1, J_io_write_from_buf leaves it
// in the buffer and answers J_IO_WRITE_PARTIAL), and J_IO_LAYER_ERR_IO fails
// the connection after the call, as a layer failure on input does at once
// ("layer <name> failed"). Callbacks run on the loop thread and must not
// destroy their object.
typedef struct J_io_layer J_io_layer_t;
enum {
    J_IO_LAYER_ERR_IO = -1,       // the layer or the one below failed
    J_IO_LAYER_ERR_INVALID = -2,  // bad arguments (no buffer, 0 bytes)
    J_IO_LAYER_WOULD_BLOCK = -3,  // nothing to read / nothing taken now
};
enum { J_IO_LAYER_PASS = 0, J_IO_LAYER_SWALLOW = 1 };
struct J_io_layer_callbacks {
    int (*init)(J_io_layer_t *layer, void *arg);
    long (*read)(J_io_layer_t *layer, void *buf, size_t len);
    long (*write)(J_io_layer_t *layer, const void *buf, size_t len);
    int (*process_event)(J_io_layer_t *layer, int type);
    void (*unregister)(J_io_layer_t *layer);
    void (*destroy)(J_io_layer_t *layer);
};
// Puts a layer on top of the stack; cbs must outlive it. NULL when refused
// (no object, a listener, or init failed).
J_io_layer_t *J_io_layer_register(J_io_t *io, const char *name, const J_io_layer_callbacks *cbs,
                                  void *arg);
// Takes the layer off (unregister, then destroy). 0, or -1 when it is not
// one of the object's.
int J_io_layer_unregister(J_io_t *io, J_io_layer_t *layer);
// The first layer named name above `after` (NULL: from the bottom), or NULL:
// call again with the last answer to visit every layer of that name.
J_io_layer_t *J_io_layer_find(J_io_t *io, const char *name, J_io_layer_t *after);
void *J_io_layer_get_data(J_io_layer_t *layer);
void J_io_layer_set_data(J_io_layer_t *layer, void *data);
J_io_t *J_io_layer_get_io(J_io_layer_t *layer);
const char *J_io_layer_get_name(J_io_layer_t *layer);
// From inside a layer's callbacks: read from / write to the layer below,
// with the results of the callbacks above.
long J_io_layer_read_lower(J_io_layer_t *layer, void *buf, size_t len);
long J_io_layer_write_lower(J_io_layer_t *layer, const void *buf, size_t len);

// Test and fuzz seam: runs bytes through the object's layers as if its
// transport had read them (loop thread, or an object not attached). 1 when
// the owner would get J_EVENT_READ (the decoded bytes are then waiting for
// J_io_read_into_parser), 0 when a layer swallowed it, -1 when a layer failed.
int J_io_test_feed(J_io_t *io, const void *data, size_t len);

// The simpler form, a byte transformer stacked the same way:
// input: consume what it can from wire (bytes from below) and append what it
// decodes to out. output: consume from plain (bytes from above) and append
// the wire form to out. Both answer 0, or -1 to fail the connection.
// Add layers before attaching.
struct J_io_layer_ops {
    const char *name;
    int (*input)(void *ctx, J_parser_t *wire, J_buf_t *out);
    int (*output)(void *ctx, J_parser_t *plain, J_buf_t *out);
    void (*destroy)(void *ctx);
};
int J_io_layer_add(J_io_t *io, const J_io_layer_ops *ops, void *ctx);

// Bandwidth shaping: bytes per second and burst, per direction; 0 = unlimited.
int J_io_set_rate_limit(J_io_t *io, size_t read_rate, size_t write_rate, size_t burst);
