#pragma once
// The POS listener: TLS over TCP on IPv6 and IPv4, on the listening port of
// the settings, bound to the loopback addresses unless quilvar/localonly is
// false and a shared secret is set; and the server's TLS identity, found in
// "~/.quilvar" or beside the program, or generated and stored there.
//
// comm_listen_init runs on the main thread before the event-loop thread
// starts and comm_listen_deinit after it has been joined; everything else
// runs on the event-loop thread.
#include <cstddef>
#include <string>

#include "jstdlib/io.h"

// 1 when at least one listener is listening; otherwise 0 with the reason in err.
int comm_listen_init(char *err, size_t errlen);
void comm_listen_deinit(void);

// Event callbacks of the two listeners and of every accepted connection.
void comm_listen_callback(J_event_t *loop, int type, J_io_t *io, void *data);
void comm_listen_connection_callback(J_event_t *loop, int type, J_io_t *io, void *data);

// The hand-off to the connection layer: takes an accepted connection (not yet
// attached to a loop, TLS layer in place) and attaches it to b_el with
// comm_listen_connection_callback. Answers 0, or -1 when it could not be
// attached (the connection is then destroyed).
int comm_accept_connection(J_io_t *io);
// The connection layer's side of a connection's events. A connection whose
// TLS handshake is not done within 30 s of the accept is closed.
void comm_connection_opened(J_io_t *io);
void comm_connection_read(J_io_t *io);
void comm_connection_writable(J_io_t *io);
// Called once when the connection ends, before its I/O object is destroyed.
void comm_connection_closed(J_io_t *io);
// Closes whatever connections the connection layer still holds (tear-down,
// after the event loop has ended).
void comm_connections_close_all(void);

// The absolute path of a TLS file: path when not empty, else dir joined with
// name. Empty with a text in err when it is missing or unreadable.
std::string b_check_ssl_file(const char *dir, const char *name, const char *path, char *err,
                             size_t errlen);
// name looked up in "~/.quilvar", then beside the program; empty when in neither.
std::string b_find_ssl_file(const char *name, char *err, size_t errlen);

// The name the generated certificate is made out to: the machine's fully
// qualified name, else its host name, else "localhost".
std::string comm_listen_server_name(void);

// Whether the listener binds to the loopback addresses only (read from the
// settings at comm_listen_init).
bool comm_listen_local_mode(void);
