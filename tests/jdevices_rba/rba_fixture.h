#pragma once
// An RBA device object on a loop of the test's own, against the fake RBA
// terminal over one of its transports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_rba.h"
#include "jdevices_engine/harness.h"
#include "jstdlib/io.h"
#include "rba/rba_internal.h"

namespace rbatest {

enum class Wire { Pty, Tcp, Hid };

inline fakerba::Fault fault(fakerba::FaultKind kind, int id, int count = 1, int ms = 0,
                            const std::string &payload = "") {
    fakerba::Fault f;
    f.kind = kind;
    f.id = id;
    f.count = count;
    f.ms = ms;
    f.payload = payload;
    return f;
}

inline const char *wire_name(Wire w) {
    return w == Wire::Pty ? "pty" : w == Wire::Tcp ? "tcp" : "hid";
}

struct Rig {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<fakerba::Terminal> term;
    Wire wire = Wire::Tcp;

    Rig() {
        JD_init();
        loop = J_event_create();
    }
    ~Rig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        term.reset();
        if (wire == Wire::Hid)
            J_io_hid_test_clear();
        J_event_destroy(loop);
        JD_deinit();
    }

    // Makes the fake and a device object for it; false when this machine
    // cannot give the transport.
    bool make(Wire w, fakerba::Terminal::Options opt = {}) {
        wire = w;
        if (w == Wire::Pty) {
            term = fakerba::Terminal::pty(opt);
            if (!term)
                return false;
            dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_RBA,
                            term->device_path().c_str(), nullptr, 0);
        } else if (w == Wire::Tcp) {
            term = fakerba::Terminal::tcp(opt);
            if (!term)
                return false;
            dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, term->address().c_str(),
                            nullptr, 0);
        } else {
            term = fakerba::Terminal::hid(opt);
            if (!term)
                return false;
            J_hid_info info;
            info.path = "fake-rba-hid";
            info.vendor = 0x0B00;
            info.product = 0x0073;
            info.serial = "12345678";
            J_io_hid_test_add(info, term->take_hid_fd(), JD_RBA_HID_REPORT);
            dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_INGENICO_RBA, "", nullptr, 0);
        }
        return dev != nullptr;
    }

    // Tells the driver what the device information would have read.
    void identify(uint32_t model, uint32_t version) {
        JD_rba_data_t *rd = JD_dev_rba_data(dev);
        rd->model = model;
        rd->version = version;
        rd->can_run_trans = JD_rba_version_can_run_trans(version);
    }

    // Opens the connection only: the driver's open flow is left out, so
    // link-level tests see nothing but their own frames.
    JD_result_t open() {
        JD_slot_fn flow = dev->ops.open;
        dev->ops.open = nullptr;
        JD_result_t rc = open_with_flow();
        dev->ops.open = flow;
        return rc;
    }

    // JD_open as a caller makes it, the driver's open flow included.
    JD_result_t open_with_flow() {
        harness::Done d;
        char err[128] = "";
        if (JD_open(dev, harness::done_cb, &d, err, sizeof err) != 1) {
            ADD_FAILURE() << "open refused: " << err;
            return JD_RESULT_NONE;
        }
        if (!harness::pump(loop, [&] { return d.count() > 0; }))
            return JD_RESULT_NONE;
        return d.last();
    }

    // Runs one heartbeat to its end (bounded well past its 1000 ms limit).
    harness::Done heartbeat() {
        harness::Done d;
        EXPECT_EQ(JD_dev_heartbeat(dev, harness::done_cb, &d), 1);
        EXPECT_TRUE(harness::pump(
            loop, [&] { return d.count() > 0; }, 4000));
        return d;
    }

    // Pumps the loop until the fake's transcript holds pred.
    bool until(const std::function<bool()> &pred, int ms = 20000) {
        return harness::pump(loop, pred, ms);
    }
};

}  // namespace rbatest
