// The "IDTECH_SERIAL" layer: whole NGA frames cut from a serial byte stream.
// It does not check XOR and sum (the frame reader does), only that a frame
// starts with STX, announces at most 6000 bytes and has ETX where its length
// puts it. Anything else means the stream is out of step: the whole raw
// buffer is dropped, and the resend or the operation's timeout takes over.
// Writes pass through unchanged.
#include <deque>

#include "idtech/idtech_internal.h"

const char JD_IDTECH_SERIAL_LAYER[] = "IDTECH_SERIAL";

namespace {

constexpr size_t kChunk = 1024;

struct SerialLayer {
    J_bytes raw;
    J_bytes current;
    std::deque<J_bytes> queue;

    void reset() {
        J_wipe_clear(raw);
        J_wipe_clear(current);
        for (J_bytes &m : queue) J_wipe_clear(m);
        queue.clear();
    }
};

SerialLayer *of(J_io_layer_t *layer) {
    return static_cast<SerialLayer *>(J_io_layer_get_data(layer));
}

int serial_init(J_io_layer_t *layer, void *) {
    J_io_layer_set_data(layer, new SerialLayer);
    return 0;
}

void split_frames(SerialLayer *s) {
    while (s->raw.size() >= 3) {
        size_t n = s->raw[1] | (size_t(s->raw[2]) << 8);
        if (s->raw[0] != JD_NGA_STX || n > JD_NGA_MAX_TRANSPORT) {
            J_wipe_clear(s->raw);
            return;
        }
        if (s->raw.size() < n + JD_NGA_OVERHEAD)
            return;
        if (s->raw[n + 5] != JD_NGA_ETX) {
            J_wipe_clear(s->raw);
            return;
        }
        s->queue.emplace_back(s->raw.begin(), s->raw.begin() + long(n + JD_NGA_OVERHEAD));
        J_bytes_drop_front(s->raw, n + JD_NGA_OVERHEAD);
    }
}

int serial_event(J_io_layer_t *layer, int type) {
    if (type != J_EVENT_READ)
        return J_IO_LAYER_PASS;
    SerialLayer *s = of(layer);
    unsigned char buf[kChunk];
    long n;
    do {
        n = J_io_layer_read_lower(layer, buf, sizeof buf);
        if (n > 0)
            J_bytes_append(s->raw, buf, static_cast<size_t>(n));
    } while (n == static_cast<long>(kChunk));
    J_wipe(buf, sizeof buf);
    split_frames(s);
    return s->queue.empty() && s->current.empty() ? J_IO_LAYER_SWALLOW : J_IO_LAYER_PASS;
}

long serial_read(J_io_layer_t *layer, void *buf, size_t len) {
    SerialLayer *s = of(layer);
    return JD_idtech_layer_read(s->current, s->queue, buf, len);
}

void serial_unregister(J_io_layer_t *) {
}

void serial_destroy(J_io_layer_t *layer) {
    SerialLayer *s = of(layer);
    if (s)
        s->reset();
    delete s;
}

const J_io_layer_callbacks kSerial = {serial_init,  serial_read,       nullptr,
                                      serial_event, serial_unregister, serial_destroy};

}  // namespace

int JD_idtech_add_serial_composer(J_io_t *io) {
    return J_io_layer_register(io, JD_IDTECH_SERIAL_LAYER, &kSerial, nullptr) ? 1 : 0;
}

void JD_idtech_serial_composer_reset(J_io_t *io) {
    for (J_io_layer_t *l = J_io_layer_find(io, JD_IDTECH_SERIAL_LAYER, nullptr); l;
         l = J_io_layer_find(io, JD_IDTECH_SERIAL_LAYER, l))
        of(l)->reset();
}

void JD_idtech_reset_layers(JD_dev_t *dev) {
    if (!dev || !dev->io)
        return;
    JD_idtech_hid_composer_reset(dev->io);
    JD_idtech_serial_composer_reset(dev->io);
}
