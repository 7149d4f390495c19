// The "IDTECH_HID" layer: NGA frames in 65-byte HID reports, both ways.
//
//   [0] report id (0 on output, ignored on input)
//   [1] control: bits 0-6 data bytes in this report (1..63), bit 7 more follow
//   [2..64] data, zero padded
//
// Input is kept raw until a whole report is there (the object below may hand
// up a report in pieces), then put together into messages. A report that
// announces more than 63 bytes, or a message growing past 6000, poisons the
// whole message: it is dropped up to its last report. With the size check on
// only complete NGA frames are queued, so a READ event reaches the driver
// only for a message its frame reader can take whole.
#include <cstring>
#include <deque>

#include "idtech/idtech_internal.h"

const char JD_IDTECH_HID_LAYER[] = "IDTECH_HID";

namespace {

constexpr unsigned char kMore = 0x80;
constexpr unsigned char kCountMask = 0x7F;

struct HidLayer {
    J_bytes raw;       // reports not taken yet
    J_bytes assembly;  // the message being put together
    bool assembling = false;
    J_bytes current;            // the message the layer above reads from
    std::deque<J_bytes> queue;  // whole messages
    bool discard = false;
    bool size_check = true;

    void reset() {
        J_wipe_clear(raw);
        J_wipe_clear(assembly);
        assembling = false;
        J_wipe_clear(current);
        for (J_bytes &m : queue) J_wipe_clear(m);
        queue.clear();
        discard = false;
    }
};

HidLayer *of(J_io_layer_t *layer) {
    return static_cast<HidLayer *>(J_io_layer_get_data(layer));
}

int hid_init(J_io_layer_t *layer, void *) {
    J_io_layer_set_data(layer, new HidLayer);
    return 0;
}

void finish_message(HidLayer *h) {
    J_bytes msg;
    msg.swap(h->assembly);
    h->assembling = false;
    // Reports of count 0 carry nothing: an empty message is no message
    // (and a read that answers 0 bytes would read as the end of input).
    if (msg.empty())
        return;
    if (h->size_check) {
        size_t n = msg.size();
        if (n <= 5 || n != (msg[1] | (size_t(msg[2]) << 8)) + JD_NGA_OVERHEAD) {
            J_wipe_clear(msg);
            return;
        }
    }
    h->queue.push_back(std::move(msg));
}

void take_report(HidLayer *h, const unsigned char *r) {
    size_t count = r[1] & kCountMask;
    bool more = (r[1] & kMore) != 0;
    if (count > JD_IDTECH_HID_DATA || h->assembly.size() + count > JD_NGA_MAX_TRANSPORT)
        h->discard = true;
    if (h->discard) {
        J_wipe_clear(h->assembly);
        h->assembling = false;
        if (!more)
            h->discard = false;
        return;
    }
    J_bytes_append(h->assembly, r + 2, count);
    h->assembling = true;
    if (!more)
        finish_message(h);
}

int hid_event(J_io_layer_t *layer, int type) {
    if (type != J_EVENT_READ)
        return J_IO_LAYER_PASS;
    HidLayer *h = of(layer);
    unsigned char buf[JD_IDTECH_HID_REPORT * 4];
    long n;
    while ((n = J_io_layer_read_lower(layer, buf, sizeof buf)) > 0)
        J_bytes_append(h->raw, buf, static_cast<size_t>(n));
    J_wipe(buf, sizeof buf);
    // Only whole reports: a short tail waits for the rest of its report.
    size_t at = 0;
    for (; h->raw.size() - at >= JD_IDTECH_HID_REPORT; at += JD_IDTECH_HID_REPORT)
        take_report(h, h->raw.data() + at);
    J_bytes_drop_front(h->raw, at);
    return h->queue.empty() && h->current.empty() ? J_IO_LAYER_SWALLOW : J_IO_LAYER_PASS;
}

}  // namespace

// Shared by both layers: a read hands out at most the rest of one message.
long JD_idtech_layer_read(J_bytes &current, std::deque<J_bytes> &queue, void *buf, size_t len) {
    if (!buf || len == 0)
        return J_IO_LAYER_ERR_INVALID;
    if (current.empty()) {
        if (queue.empty())
            return J_IO_LAYER_WOULD_BLOCK;
        current.swap(queue.front());
        queue.pop_front();
    }
    size_t n = std::min(len, current.size());
    memcpy(buf, current.data(), n);
    J_bytes_drop_front(current, n);
    return static_cast<long>(n);
}

namespace {

long hid_read(J_io_layer_t *layer, void *buf, size_t len) {
    HidLayer *h = of(layer);
    return JD_idtech_layer_read(h->current, h->queue, buf, len);
}

long hid_write(J_io_layer_t *layer, const void *data, size_t len) {
    if (!data || len == 0)
        return J_IO_LAYER_ERR_INVALID;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned char report[JD_IDTECH_HID_REPORT];
    size_t done = 0;
    long failure = 0;
    while (done < len) {
        size_t left = len - done;
        size_t count = left > JD_IDTECH_HID_DATA ? JD_IDTECH_HID_DATA : left;
        memset(report, 0, sizeof report);
        report[1] = static_cast<unsigned char>(count | (left > JD_IDTECH_HID_DATA ? kMore : 0));
        memcpy(report + 2, p + done, count);
        long w = J_io_layer_write_lower(layer, report, sizeof report);
        if (w != static_cast<long>(sizeof report)) {
            failure = w < 0 ? w : long(J_IO_LAYER_ERR_IO);
            break;
        }
        done += count;
    }
    J_wipe(report, sizeof report);
    if (done > 0)
        return static_cast<long>(done);
    return failure;
}

void hid_destroy(J_io_layer_t *layer) {
    HidLayer *h = of(layer);
    if (h)
        h->reset();
    delete h;
}

void hid_unregister(J_io_layer_t *) {
}

const J_io_layer_callbacks kHid = {hid_init,  hid_read,       hid_write,
                                   hid_event, hid_unregister, hid_destroy};

}  // namespace

int JD_idtech_add_hid_composer(J_io_t *io) {
    return J_io_layer_register(io, JD_IDTECH_HID_LAYER, &kHid, nullptr) ? 1 : 0;
}

void JD_idtech_hid_composer_reset(J_io_t *io) {
    for (J_io_layer_t *l = J_io_layer_find(io, JD_IDTECH_HID_LAYER, nullptr); l;
         l = J_io_layer_find(io, JD_IDTECH_HID_LAYER, l))
        of(l)->reset();
}

void JD_idtech_hid_composer_set_size_check(J_io_t *io, int flag) {
    for (J_io_layer_t *l = J_io_layer_find(io, JD_IDTECH_HID_LAYER, nullptr); l;
         l = J_io_layer_find(io, JD_IDTECH_HID_LAYER, l))
        of(l)->size_check = flag != 0;
}
