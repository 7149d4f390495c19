// Packet transport: our own reader and writer on a descriptor that keeps
// message boundaries (hidraw, SOCK_SEQPACKET). One read(2) is one input
// report, one write(2) one output report; a bufferevent would merge them.
#include <errno.h>
#include <event2/event.h>
#include <unistd.h>

#include <algorithm>

#include "event_internal.h"
#include "io_internal.h"

using namespace jstd::io;

namespace jstd::io {

namespace {

constexpr size_t kMaxReport = 4096;

}  // namespace

void packet_arm_write(J_io_t *io) {
    if (io->wr_ev && !io->pkt_out.empty())
        event_add(io->wr_ev, nullptr);
}

namespace {

void packet_read_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    // A few reports per round: each is its own read(2) and its own event.
    for (int i = 0; i < 16; ++i) {
        unsigned char buf[kMaxReport];
        size_t at = io->input_prefix >= 0 ? 1 : 0;
        buf[0] = static_cast<unsigned char>(io->input_prefix);
        ssize_t n = read(fd, buf + at, sizeof buf - at);
        if (n > 0) {
            if (io->state == S_CLOSING)
                continue;
            n += static_cast<ssize_t>(at);
            bool swallowed = false;
            bool ok = take_input(io, buf, static_cast<size_t>(n), &swallowed);
            J_wipe(buf, static_cast<size_t>(n));
            if (!ok || (!swallowed && !deliver(io, J_EVENT_READ)))
                return;
            if (io->state == S_CLOSED || !io->rd_ev)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        int err = errno;
        end_with(io, J_EVENT_DISCONNECTED, n == 0 ? "device closed" : jstd::errno_text(err));
        return;
    }
}

void packet_write_cb(evutil_socket_t fd, short, void *arg) {
    J_io_t *io = static_cast<J_io_t *>(arg);
    while (!io->pkt_out.empty()) {
        size_t chunk = std::min(io->pkt_out.size(), io->report_size);
        ssize_t n = write(fd, io->pkt_out.data(), chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;  // stays armed
        if (n < 0) {
            int err = errno;
            end_with(io,
                     err == EIO || err == ENODEV || err == EPIPE || err == ECONNRESET
                         ? J_EVENT_DISCONNECTED
                         : J_EVENT_ERROR,
                     jstd::errno_text(err));
            return;
        }
        // hidraw and SOCK_SEQPACKET take a report whole or not at all.
        J_bytes_drop_front(io->pkt_out, chunk);
    }
    event_del(io->wr_ev);
    writable_or_closed(io);
}

}  // namespace

bool build_packet(J_io_t *io) {
    event_base *base = jstd::loop_base(io->loop);
    io->rd_ev = event_new(base, io->fd, EV_READ | EV_PERSIST, packet_read_cb, io);
    io->wr_ev = event_new(base, io->fd, EV_WRITE | EV_PERSIST, packet_write_cb, io);
    if (!io->rd_ev || !io->wr_ev)
        return false;
    event_add(io->rd_ev, nullptr);
    J_bytes_append(io->pkt_out, io->kept_out.data(), io->kept_out.size());
    J_wipe_clear(io->kept_out);
    packet_arm_write(io);
    return true;
}

}  // namespace jstd::io

namespace jstd {

J_io_t *io_new_packet(int fd, size_t report_size) {
    set_nonblocking(fd);
    J_io_t *io = new_record();
    io->fd = fd;
    io->transport = T_PACKET;
    io->state = S_CONNECTED;
    io->report_size = report_size ? report_size : kMaxReport;
    return io;
}

void io_packet_prefix_input(J_io_t *io, unsigned char id) {
    io->input_prefix = id;
}

}  // namespace jstd
