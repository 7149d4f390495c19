// NGA frames: 02 | length n, low byte first | payload | XOR | SUM8 | 03.
// The writer frames one request payload; the reader takes one frame off the
// front of the device's input and checks it whole before anything of it is
// used. Unlike the layers below it, the reader checks XOR and sum.
#include <string>
#include <vector>

#include "idtech/idtech_internal.h"
#include "jstdlib/text.h"

// Builds request frames into an output buffer and takes reply frames back out of a parser. Both
// directions compute the two check bytes over the payload alone, so header and ETX are not covered
// by them. On the way in, one call handles one frame: a good frame leaves later bytes queued for
// the next call, a bad one empties the input. The device-level reader turns that status into a new
// parser or a logged warning.
void JD_nga_frame_append(J_buf_t *out, const unsigned char *payload, size_t len) {
    unsigned char x = 0, sum = 0;
    for (size_t i = 0; i < len; ++i) {
        x ^= payload[i];
        // The cast keeps the sum modulo 256: F0 + 20 gives 10.
        sum = static_cast<unsigned char>(sum + payload[i]);
    }
    // A 300-byte payload (012C) gives 02 2C 01.
    const unsigned char head[3] = {JD_NGA_STX, static_cast<unsigned char>(len & 0xFF),
                                   static_cast<unsigned char>(len >> 8)};
    J_buf_append(out, head, sizeof head);
    J_buf_append(out, payload, len);
    const unsigned char tail[3] = {x, sum, JD_NGA_ETX};
    J_buf_append(out, tail, sizeof tail);
}

int JD_nga_parser_write_message(J_io_t *io, J_buf_t *out, const unsigned char *payload,
                                size_t len) {
    if (!io || !out || len > JD_NGA_MAX_PAYLOAD)
        return 0;
    // Nothing to send counts as success, and no empty frame is written.
    if (!payload || len == 0)
        return 1;
    JD_nga_frame_append(out, payload, len);
    if (J_io_write_from_buf(io, out) == J_IO_WRITE_PARTIAL)
        J_buf_clear(out);
    return 1;
}

int JD_nga_parser_write_message_hex(J_io_t *io, J_buf_t *out, const char *hex) {
    std::vector<unsigned char> bytes;
    if (!hex || !J_hex_decode(hex, &bytes))
        return 0;
    int r = JD_nga_parser_write_message(io, out, bytes.data(), bytes.size());
    // The decoded copy is wiped before the vector frees it; bytes must not be used afterwards.
    J_wipe(bytes.data(), bytes.size());
    return r;
}

int JD_nga_parser_read_message(J_parser_t *in, J_parser_t *out) {
    if (!in || !out || in == out)
        return JD_NGA_READ_SHORT;
    const unsigned char *d = J_parser_data(in);
    size_t have = J_parser_len(in);
    int status = JD_NGA_READ_OK;
    size_t n = 0;
    if (have < JD_NGA_OVERHEAD) {
        status = JD_NGA_READ_SHORT;
    } else if (d[0] != JD_NGA_STX) {
        status = JD_NGA_READ_NO_STX;
    } else {
        n = d[1] | (size_t(d[2]) << 8);
        // This bound must hold before the check bytes and ETX are read: with n = 1 they sit at
        // d[4], d[5] and d[6], the last of 7 bytes.
        if (have < n + JD_NGA_OVERHEAD) {
            status = JD_NGA_READ_SHORT;
        } else {
            unsigned char x = 0, sum = 0;
            for (size_t i = 0; i < n; ++i) {
                x ^= d[3 + i];
                sum = static_cast<unsigned char>(sum + d[3 + i]);
            }
            if (x != d[3 + n] || sum != d[4 + n])
                status = JD_NGA_READ_BAD_CHECK;
            else if (d[5 + n] != JD_NGA_ETX)
                status = JD_NGA_READ_NO_ETX;
        }
    }
    if (status != JD_NGA_READ_OK) {
        // Even a short frame is discarded, so a caller cannot keep its start and wait for the
        // rest.
        J_parser_consume(in, have);
        return status;
    }
    // Copy before consuming, since d points into the input parser's data.
    J_parser_append(out, d + 3, n);
    J_parser_consume(in, n + JD_NGA_OVERHEAD);
    return JD_NGA_READ_OK;
}

// On success the caller owns the returned parser, which holds the payload without framing.
J_parser_t *JD_idtech_read_message(JD_dev_t *dev) {
    if (!dev || !dev->read_parser || J_parser_len(dev->read_parser) == 0)
        return nullptr;
    J_parser_t *out = J_parser_create();
    int status = JD_nga_parser_read_message(dev->read_parser, out);
    if (status == JD_NGA_READ_OK)
        return out;
    J_parser_destroy(out);
    const char *why = "Message dropped, unknown error.";
    if (status == JD_NGA_READ_NO_STX)
        why = "Message dropped, missing start character (STX).";
    else if (status == JD_NGA_READ_NO_ETX)
        why = "Message dropped, missing end character (ETX).";
    else if (status == JD_NGA_READ_BAD_CHECK)
        why = "Message dropped, LRC/CKSUM verification failed.";
    JD_dev_log(dev, JD_LOG_WARN, "%s", why);
    return nullptr;
}
