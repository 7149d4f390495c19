// The "INGENICOHID" layer: RBA terminals on USB carry the framed link's
// byte stream in 32-byte HID reports, both ways: report id 0x02, the number
// of data bytes (1 to 30), the data, zero padding.
//
// The HID object below hands up every report whole (one read each), so the
// layer takes reports off the front 32 bytes at a time and keeps a partial
// one until the rest comes. A length byte outside 1 to 30 means the report
// stream can no longer be trusted: the layer fails the connection, and the
// operation under way ends with the connection error rather than reading
// frames out of garbage.

#include <cstring>

#include "jstdlib/wipe.h"
#include "rba/rba_internal.h"

namespace {

constexpr unsigned char kReportId = 0x02;

int hid_input(void * /*ctx*/, J_parser_t *wire, J_buf_t *out) {
    while (J_parser_len(wire) >= JD_RBA_HID_REPORT) {
        const unsigned char *r = J_parser_data(wire);
        size_t n = r[1];
        if (n == 0 || n > JD_RBA_HID_DATA)
            return -1;
        J_buf_append(out, r + 2, n);
        J_parser_consume(wire, JD_RBA_HID_REPORT);
    }
    return 0;
}

int hid_output(void * /*ctx*/, J_parser_t *plain, J_buf_t *out) {
    unsigned char report[JD_RBA_HID_REPORT];
    while (J_parser_len(plain) > 0) {
        size_t n = J_parser_len(plain) < JD_RBA_HID_DATA ? J_parser_len(plain) : JD_RBA_HID_DATA;
        memset(report, 0, sizeof report);
        report[0] = kReportId;
        report[1] = (unsigned char)n;
        memcpy(report + 2, J_parser_data(plain), n);
        J_buf_append(out, report, sizeof report);
        J_parser_consume(plain, n);
    }
    J_wipe(report, sizeof report);
    return 0;
}

const J_io_layer_ops kHidLayer = {"INGENICOHID", hid_input, hid_output, nullptr};

}  // namespace

int JD_rba_setup_io_hid(J_io_t *io) {
    if (!io)
        return 0;
    return J_io_layer_add(io, &kHidLayer, nullptr) == 0 ? 1 : 0;
}

const J_io_layer_ops *JD_rba_hid_layer(void) {
    return &kHidLayer;
}
