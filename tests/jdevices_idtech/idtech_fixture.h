#pragma once
// Device objects of the two ID TECH types for tests of their shared ground:
// a stand-in driver entry (the drivers themselves are not part of these
// tests) whose set-up-I/O slot adds the layer the connection kind gets, and
// helpers to run the device's loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "idtech/idtech_internal.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jstdlib/text.h"

namespace idtest {

inline int setup_io(JD_dev_t *dev, J_io_t *io) {
    if (dev->conn == JD_CONN_HID)
        return JD_idtech_add_hid_composer(io);
    if (dev->conn == JD_CONN_SERIAL)
        return JD_idtech_add_serial_composer(io);
    return 1;
}

inline int create(JD_dev_t *dev) {
    dev->ops.setup_io = setup_io;
    return 1;
}

inline const uint16_t kProducts[] = {0x4010, 0x3820};
inline const JD_hid_ids_t kHidIds[] = {{0x0ACD, kProducts, 2}, {0, nullptr, 0}};

// Registers the stand-in driver for both types while it lives.
struct Drivers {
    Drivers() {
        JD_init();
        for (JD_dev_type_t t : {JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, JD_DEV_TYPE_IDTECH_AUGUSTA}) {
            JD_driver_entry_t e{};
            e.type = t;
            e.create = create;
            e.model = "ID TECH test";
            e.manuf = "ID TECH";
            e.conns = JD_CONN_HID | JD_CONN_SERIAL;
            e.messaging = JD_MESSAGING_NONE;
            e.hid_ids = kHidIds;
            jd_driver_register_test(t, &e);
        }
    }
    ~Drivers() {
        jd_driver_register_test(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr);
        jd_driver_register_test(JD_DEV_TYPE_IDTECH_AUGUSTA, nullptr);
        JD_deinit();
    }
};

// A device object without a connection: for builders and readers.
struct Device {
    Drivers drivers;
    J_event_t *loop = J_event_create();
    JD_dev_t *dev = nullptr;
    explicit Device(JD_dev_type_t type = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                    const JD_loaddata_t *ld = nullptr, JD_conn_t conn = JD_CONN_HID,
                    const char *address = "") {
        dev = JD_create(loop, conn, type, address, ld, 0);
        EXPECT_NE(dev, nullptr);
        if (!dev->kvs)
            dev->kvs = J_kvs_create(0);
        if (!dev->params)
            dev->params = new JD_params_t;
        dev->result = JD_RESULT_SUCCESS;
    }
    ~Device() {
        JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
    }
    std::string kv(const char *key) const {
        const char *v = dev->kvs ? J_kvs_get(dev->kvs, key) : nullptr;
        return v ? v : "";
    }
    bool has(const char *key) const { return dev->kvs && J_kvs_get(dev->kvs, key); }
    std::string error() const { return kv("error"); }
};

inline bool pump(J_event_t *loop, const std::function<bool()> &pred, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        J_event_loop(loop, 5);
    }
    return true;
}

inline void pump_for(J_event_t *loop, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) J_event_loop(loop, 5);
}

inline std::string bytes(const std::string &hex) {
    std::vector<unsigned char> b;
    EXPECT_TRUE(J_hex_decode(hex, &b)) << hex;
    return std::string(b.begin(), b.end());
}

inline std::string hex(const std::string &b) {
    return J_hex_encode(reinterpret_cast<const unsigned char *>(b.data()), b.size());
}

// A parser holding these bytes; destroyed with the holder.
struct Parser {
    J_parser_t *p = J_parser_create();
    explicit Parser(const std::string &b = "") { J_parser_append(p, b.data(), b.size()); }
    ~Parser() { J_parser_destroy(p); }
    std::string rest() const {
        return std::string(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
    }
    operator J_parser_t *() const { return p; }
};

inline std::string text(const J_buf_t &b) {
    return std::string(b.bytes.begin(), b.bytes.end());
}

}  // namespace idtest
