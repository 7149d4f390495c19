// The byte trace of an ID TECH reader, by NGA frame (02, length low byte
// first, payload, XOR, SUM, 03) over serial and by 65-byte report over USB
// HID. A reader answers a request with ACK (06) or NAK (15) first; a frame
// whose payload starts otherwise is a card report (the encrypted stripe
// record with its masked tracks, the cardholder's name in them, the
// encrypted tracks and the key serial number): its payload is masked
// whole, over as many HID reports as it spans. The card's tags in an
// answer's TLV data are the library's traffic rule's.
#include <algorithm>

#include "idtech/idtech_internal.h"

namespace {

bool is_answer(unsigned char first) {
    return first == JD_NGA_ACK || first == JD_NGA_NAK;
}

size_t frame_unit_len(const unsigned char *b, size_t len) {
    if (len == 0)
        return 0;
    if (b[0] != JD_NGA_STX)
        return JD_traffic_stray_len(b, len, {JD_NGA_STX});
    if (len < 3)
        return 0;
    size_t total = 3 + (b[1] | (size_t)b[2] << 8) + 3;
    return total <= len ? total : 0;
}

void mask_frame(int kind, unsigned char *u, size_t n, unsigned * /*state*/) {
    if (kind != J_IO_TRACE_READ || n < 4 || u[0] != JD_NGA_STX || is_answer(u[3]))
        return;
    size_t payload = std::min(n - 3, (size_t)(u[1] | u[2] << 8));
    std::fill(u + 3, u + 3 + payload, '*');
}

constexpr size_t kReport = 65;

size_t report_unit_len(const unsigned char * /*b*/, size_t len) {
    return len >= kReport ? kReport : 0;
}

// state: the bytes of a card report still to come in the next reports.
void mask_report(int kind, unsigned char *u, size_t n, unsigned *state) {
    if (kind != J_IO_TRACE_READ || n < 2)
        return;
    unsigned char *data = u + 2;
    size_t count = std::min((size_t)(u[1] & 0x7F), n - 2);
    size_t from = 0, left = *state;
    if (left == 0 && count >= 4 && data[0] == JD_NGA_STX && !is_answer(data[3])) {
        from = 3;
        left = data[1] | (size_t)data[2] << 8;
    }
    size_t end = std::min(count, from + left);
    std::fill(data + from, data + end, '*');
    *state = (unsigned)(left - (end - from));
}

const JD_traffic_rules kSerialRules = {frame_unit_len, mask_frame};
const JD_traffic_rules kHidRules = {report_unit_len, mask_report};

}  // namespace

void JD_idtech_set_traffic_rules(JD_dev_t *dev) {
    JD_dev_set_traffic_rules(dev, dev->conn == JD_CONN_HID ? &kHidRules : &kSerialRules);
}
