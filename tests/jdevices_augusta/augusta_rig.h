/*
 * Gives the tests a result recorder and a fixture that owns reader, event loop and device. A test
 * starts an operation with the address of a Done as callback data, then pumps the loop until the
 * callback has raised its call count. Nothing here runs the loop between pumps, and the waits use
 * the real steady clock.
 */
#pragma once
// The Augusta driver against the fake Augusta on the HID stand-in: a device
// object of type idtech_augusta on the fake's serial number, its loop run
// from the test thread, and operations waited for to their end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "augusta/augusta_internal.h"
#include "core/jd_internal.h"
#include "fake_augusta.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"

namespace augtest {

struct Done {
    int calls = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::vector<JD_emvstatus_t> statuses;
    static void cb(JD_result_t r, J_kvs_t *kvs, void *data) {
        auto *d = static_cast<Done *>(data);
        d->calls++;
        d->result = r;
        d->kvs.clear();
        // Only the keys listed here are kept, so a test that reads another must add it; kv() gives
        // "" for an unlisted key as for an absent one.
        for (const char *key : {"error", "serialnum", "serialnum_previous", "device_fwver",
                                "device_kernver", "device_model", "loadid", "e_trackdata", "e_id",
                                "needcontinue", "needcomplete", "loa"})
            if (const char *v = kvs ? J_kvs_get(kvs, key) : nullptr)
                d->kvs[key] = v;
    }
    static void status(JD_emvstatus_t s, void *data, JD_dev_t *) {
        static_cast<Done *>(data)->statuses.push_back(s);
    }
    std::string kv(const char *key) const {
        auto it = kvs.find(key);
        return it == kvs.end() ? "" : it->second;
    }
};

struct Rig {
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;

    explicit Rig(const fakeaug::Options &o = fakeaug::Options(), uint16_t product = 0x3820,
                 const JD_loaddata_t *ld = nullptr) {
        JD_init();
        fake = fakeaug::FakeAugusta::create(product, o);
        loop = J_event_create();
        if (fake)
            dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_AUGUSTA, o.serial.c_str(), ld, 0);
    }
    ~Rig() {
        // The device goes before the loop it was created on, and JD_deinit, which pairs with the
        // constructor's JD_init, comes last.
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        fake.reset();
        J_io_hid_test_clear();
        JD_deinit();
    }
    bool pump(const std::function<bool()> &pred, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The predicate is tested before the deadline: with a timeout of 0 a true one still
        // succeeds, and a false one fails without running the loop.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            J_event_loop(loop, 5);
        }
        return true;
    }
    void pump_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) J_event_loop(loop, 5);
    }
    // Waits for the operation behind d to end.
    bool wait(const Done &d, int timeout_ms = 20000) {
        // Needs a fresh Done: one with calls already at 1 returns at once.
        return pump([&] { return d.calls > 0; }, timeout_ms);
    }
    Done open() {
        Done d;
        char err[128] = "";
        // EXPECT lets the Done be returned even on failure, with result still JD_RESULT_NONE if no
        // callback came, so callers check it.
        EXPECT_EQ(JD_open(dev, Done::cb, &d, err, sizeof err), 1) << err;
        EXPECT_TRUE(wait(d));
        return d;
    }
};

}  // namespace augtest
