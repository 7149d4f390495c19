#pragma once
// What the I/O kinds (serial, HID, Bluetooth, TLS contexts) share with the
// core in io.cpp. Not part of the public interface.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "jstdlib/io.h"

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

// The OpenSSL context inside a J_tls_ctx_t (not a new reference), and
// whether it is a server context.
SSL_CTX *tls_ctx_ssl(J_tls_ctx_t *ctx);
bool tls_ctx_is_server(J_tls_ctx_t *ctx);
bool tls_ctx_verifies(J_tls_ctx_t *ctx);

}  // namespace jstd
