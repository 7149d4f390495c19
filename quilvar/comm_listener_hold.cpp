// Stand-in for the connection layer: accepted connections are held open and
// their input is dropped, until they close or the service stops. The
// connection layer replaces this file with the real reading and writing.
#include <set>

#include "comm_listener.h"
#include "jstdlib/buffer.h"
#include "quilvar.h"

namespace {
std::set<J_io_t *> held;
} // namespace

int comm_accept_connection(J_io_t *io) {
    if (J_event_add(b_el, io, comm_listen_connection_callback, nullptr) != 0) {
        J_io_destroy(io);
        return -1;
    }
    held.insert(io);
    return 0;
}

void comm_connection_read(J_io_t *io) {
    // Nobody reads yet; drop the bytes so a chatty peer cannot fill our memory.
    J_parser_t *p = J_parser_create();
    J_io_read_into_parser(io, p);
    J_parser_destroy(p);
}

void comm_connection_writable(J_io_t *) {}

void comm_connection_closed(J_io_t *io) { held.erase(io); }

void comm_connections_close_all(void) {
    for (J_io_t *io : held)
        J_io_destroy(io);
    held.clear();
}
