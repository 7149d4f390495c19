/*
 * Gives each test a fresh device whose traffic can be read and fed by hand. SetUp swaps in capture
 * as the frame wrapper, so payloads the driver wraps land in g_queued, while direct_writes drains
 * the device's write buffer. In the other direction, receive_f armours a decoded packet, such as
 * one from the vega_ builders, and hands it to receive. g_queued is shared by all tests of the
 * program and emptied in SetUp.
 */
#pragma once
// A TCPX device object that is not connected: what the driver writes is
// caught at the link (queued frames at the frame writer, direct writes in
// the device's write buffer), and what the terminal would send is put on
// the link's receive queue as frame payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jdevices/jd_device.h"
#include "jdevices/jd_log.h"
#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

namespace tcpxtest {

inline std::vector<std::string> g_queued;

// Records the payload, then returns the default wrap's frame, so the driver carries on as with its
// usual wrapper.
inline unsigned char *capture(JD_dev_t *dev, const unsigned char *payload, size_t len,
                              size_t *frame_len) {
    g_queued.emplace_back((const char *)payload, len);
    return JD_messaging_default_wrap(dev, payload, len, frame_len);
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back((char)b);
    return s;
}

inline std::string hex(const std::string &s) {
    return J_hex_encode((const unsigned char *)s.data(), s.size());
}

inline std::string unhex(const std::string &h) {
    std::vector<unsigned char> v;
    // A bad string fails the test without stopping it, so the caller still gets whatever was
    // decoded.
    EXPECT_TRUE(J_hex_decode(h, &v)) << h;
    return std::string(v.begin(), v.end());
}

// VEGA packets as the terminal sends them (decoded form).
inline std::string be16(size_t v) {
    return bytes({(int)(v >> 8 & 0xFF), (int)(v & 0xFF)});
}
inline std::string name12(const std::string &n) {
    std::string s = n;
    // Pads with zero bytes or cuts to exactly 12, which keeps the later fields at fixed offsets.
    s.resize(12, '\0');
    return s;
}
inline std::string vega_emv(int seq, int scode, int reason, const std::string &data,
                            int status = 0) {
    // The two lengths differ in byte order: the data length inside the body is low byte first, the
    // outer one high byte first. With 10 data bytes the inner length is 0A 00 and the body 4 + 24
    // + 4 + 10 = 42 bytes, so the packet starts 00 2A.
    std::string body = bytes({4, seq, status, 1}) + name12("VEGA") + name12("QUILVAR") +
                       bytes({scode, reason, (int)(data.size() & 0xFF), (int)(data.size() >> 8)}) +
                       data;
    return be16(body.size()) + body;
}
inline std::string vega_ack5(int seq) {
    return bytes({0, 2, 5, seq});
}
inline std::string vega_ack6(int seq, int status) {
    std::string body = bytes({6, seq, status, 1}) + name12("VEGA") + name12("QUILVAR");
    return be16(body.size()) + body;
}
inline std::string vega_sync_reply(int command, int status) {
    // Has no sequence byte, unlike vega_ack6, so the body is 27 bytes rather than 28.
    std::string body = bytes({command, status, 1}) + name12("VEGA") + name12("QUILVAR");
    return be16(body.size()) + body;
}

struct Unconnected : ::testing::Test {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    JD_tcpx_data_t *td = nullptr;

    void SetUp() override {
        JD_init();
        loop = J_event_create();
        g_queued.clear();
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_TCPX, "/dev/null", nullptr, 0);
        ASSERT_NE(dev, nullptr);
        dev->fan->wrapper = capture;
        td = JD_dev_tcpx_data(dev);
        ASSERT_NE(td, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when dev may be null. The device
        // goes before the loop it was created on.
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        JD_deinit();
    }
    // A frame payload from the terminal.
    void receive(const std::string &payload) {
        JD_fan_entry e;
        e.bytes.assign(payload.begin(), payload.end());
        dev->fan->recv_queue.push_back(e);
    }
    void receive_f(const char *id, const std::string &decoded) {
        std::string armour = JD_tcpx_armour((const unsigned char *)decoded.data(), decoded.size());
        receive(std::string(id) + "." + armour);
    }
    // Direct writes since the last call, as decoded F1 data, one per frame.
    std::vector<std::string> direct_writes() {
        std::vector<std::string> out;
        std::string raw((const char *)J_buf_data(dev->write_buf), J_buf_len(dev->write_buf));
        J_buf_clear(dev->write_buf);
        size_t pos = 0;
        while ((pos = raw.find('\x02', pos)) != std::string::npos) {
            size_t etx = raw.find('\x03', pos);
            if (etx == std::string::npos)
                break;
            std::string payload = raw.substr(pos + 1, etx - pos - 1);
            if (payload.size() >= 3 && payload.compare(0, 3, "F1.") == 0) {
                J_bytes d =
                    JD_tcpx_dearmour((const unsigned char *)payload.data() + 3, payload.size() - 3);
                out.emplace_back(d.begin(), d.end());
            } else {
                out.push_back(payload);
            }
            // Skips ETX and the one byte after it, so that a 0x02 there is not taken for the start
            // of a frame.
            pos = etx + 2;
        }
        return out;
    }
    std::string error() const {
        const char *e = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
        return e ? e : "";
    }
};

}  // namespace tcpxtest
