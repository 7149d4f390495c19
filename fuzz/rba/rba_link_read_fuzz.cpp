// Any bytes from a terminal, in reads of any size, through the engine's read
// path (the device's event callback on a real descriptor) into the framed
// link, then taken by the RBA driver's reader. Whatever the bytes, the link
// keeps no more than one frame still arriving and a bounded queue, and what
// the link answers goes out (the far end drains it).
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jstdlib/io.h"
#include "rba/rba_internal.h"

namespace {

// A device object on the test's loop over one end of a socket pair. Being
// connected, it runs the RBA open flow at once, so the driver's own state
// machine reads what the link takes too; when that flow ends the connection
// (its open failed), the next input gets a new link.
struct Link {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    int far = -1;  // the terminal's end
    Link() {
        loop = J_event_create();
        int sv[2];
        if (!loop || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            abort();
        far = sv[0];
        fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
        J_io_t *io = nullptr;
        if (J_io_fd_create(&io, sv[1]) != 0 || !io)
            abort();
        dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
        if (!dev || !dev->fan)
            abort();
        dev->io = io;
        if (J_event_add(loop, io, JD_event_cb, dev) != 0)
            abort();
    }
    ~Link() {
        JD_destroy(dev, nullptr, nullptr);
        for (int i = 0; i < 10; i++) J_event_loop(loop, 1);
        J_event_destroy(loop);
        close(far);
    }
};

Link &link() {
    static Link *l = nullptr;
    if (l && !l->dev->io) {
        delete l;
        l = nullptr;
    }
    if (!l)
        l = new Link();
    return *l;
}

void drain_far(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Until the device has read all that was written.
void deliver(Link &l) {
    for (int i = 0; i < 1000; i++) {
        J_event_loop(l.loop, 1);
        drain_far(l.far);
        int pending = 0;
        ioctl(l.far, TIOCOUTQ, &pending);
        if (pending == 0)
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Link &l = link();
    JD_dev_t *dev = l.dev;
    // The first byte sets the size of the reads the bytes arrive in (at most
    // 16 reads: each costs a turn of the loop).
    size_t piece = size ? 1 + data[0] * 37u : 1;
    if (piece < size / 16)
        piece = size / 16;
    size_t most_read = 0;
    for (size_t at = 1; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (write(l.far, data + at, n) != ssize_t(n)) {
            if (!dev->io)
                break;  // the device closed the connection: the next input gets a new one
            abort();
        }
        deliver(l);
        most_read = most_read > n ? most_read : n;
        // One frame still arriving, at most; a bounded queue for the driver.
        if (J_parser_len(dev->read_parser) > dev->fan->max_frame + most_read)
            abort();
        if (dev->fan->recv_queue.size() > JD_FAN_MAX_QUEUED)
            abort();
        // The driver's reader takes what came, by id.
        int64_t wanted = data[at] % 100;
        for (;;) {
            int ack = 0;
            J_parser_t *m = JD_rba_get_response(dev, wanted, &ack);
            if (!m)
                break;
            J_parser_destroy(m);
        }
        JD_rba_get_ack(dev);
    }
    JD_messaging_clear_pending_messages(dev);
    return 0;
}
