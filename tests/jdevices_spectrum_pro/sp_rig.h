/*
 * Runs the library's callback-driven operations as plain blocking calls on the test's own thread.
 * A Rig builds the loop, the fake and the device; open() has to succeed before other operations
 * are run. Each operation is started with outcome_cb and a local Outcome, and until() turns the
 * loop until the callback has counted up. A test that must act in the middle of an operation
 * starts it directly and calls until() itself.
 */
#pragma once
// The library-level rig of the Spectrum Pro tests: a loop, the fake reader
// over a pty or the HID stand-in, the device made on it, and the outcome of
// each operation as a plain map.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_log.h"
#include "jdevices/jd_ops.h"
#include "jstdlib/event.h"
#include "jstdlib/kvs.h"
#include "spectrum_pro/spectrum_pro_internal.h"
#include "spectrum_pro_fake.h"

namespace sptest {

// A count of 0 means the operation is still running. get() answers "" for a missing key, so
// missing and empty look the same.
struct Outcome {
    int count = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::string get(const std::string &k) const {
        auto it = kvs.find(k);
        return it == kvs.end() ? "" : it->second;
    }
};

// Copies the values into the map, so they can be read after the callback has returned. The list
// may be null, and a second call replaces the first one's values but still shows in the count.
inline void outcome_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    auto *o = static_cast<Outcome *>(data);
    o->count++;
    o->result = result;
    o->kvs.clear();
    for (size_t i = 0; kvs && i < J_kvs_count(kvs); i++)
        o->kvs[J_kvs_key_at(kvs, i)] = J_kvs_value_at(kvs, i);
}

enum class Line { Serial, Hid };
inline const char *name(Line l) {
    return l == Line::Serial ? "serial" : "hid";
}

struct Rig {
    Line line;
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<spfake::Reader> reader;

    // Serial devices are opened by the pty's path, HID ones by the configured serial number. If
    // the fake can't be made, dev stays null, which a test has to check before using it.
    explicit Rig(Line l, const spfake::Config &c = spfake::Config()) : line(l) {
        JD_init();
        loop = J_event_create();
        reader = l == Line::Serial ? spfake::Reader::pty(c) : spfake::Reader::hid(c);
        // Answers within what the reader takes, so that timing faults show.
        spfake::Options o;
        o.answer_delay_ms = 30;
        if (reader)
            reader->set_options(o);
        if (reader)
            dev = l == Line::Serial
                      ? JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                                  reader->slave_path().c_str(), nullptr, 0)
                      : JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                                  c.serial.c_str(), nullptr, 0);
    }
    // The device goes first, while the reader and the loop it works with still exist.
    ~Rig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        reader.reset();
        J_event_destroy(loop);
        JD_deinit();
    }
    // The condition is tested before the clock, so one that already holds returns true without
    // turning the loop.
    bool until(const std::function<bool()> &pred, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            J_event_loop(loop, 5);
        }
        return true;
    }
    Outcome open() {
        Outcome o;
        char err[128] = "";
        int rc = JD_open(dev, outcome_cb, &o, err, sizeof err);
        EXPECT_EQ(rc, 1) << err;
        if (rc == 1) {
            EXPECT_TRUE(until([&] { return o.count > 0; }));
        }
        return o;
    }
    template <typename Start>
    Outcome run(Start start, int ms = 20000) {
        Outcome o;
        int rc = start(outcome_cb, &o);
        EXPECT_EQ(rc, 1);
        if (rc != 1) {
            // A refused start never calls back, so its return code becomes the result and nothing
            // is waited for.
            o.result = static_cast<JD_result_t>(rc);
            return o;
        }
        EXPECT_TRUE(until([&] { return o.count > 0; }, ms));
        return o;
    }
    Outcome info() {
        return run([&](JD_done_cb cb, void *d) { return JD_dev_info(dev, cb, d); });
    }
    Outcome display(const char *text) {
        return run([&](JD_done_cb cb, void *d) { return JD_dev_display_string(dev, text, cb, d); });
    }
    Outcome close() {
        return run([&](JD_done_cb cb, void *d) { return JD_close(dev, cb, d); });
    }
    // The device's load data from now on (the device keeps its own copy).
    void set_load(const JD_loaddata_t *ld) {
        // The old data is freed first, so ld must not be the device's own pointer. Null leaves the
        // device without load data.
        JD_load_destroy(dev->ld);
        dev->ld = ld ? JD_load_duplicate(ld) : nullptr;
    }
    Outcome load(bool full) {
        return run([&](JD_done_cb cb, void *d) { return JD_dev_load(dev, full ? 1 : 0, cb, d); });
    }
    Outcome upload(const std::string &image, const char *name) {
        return run([&](JD_done_cb cb, void *d) {
            return JD_dev_upload_file_data(dev,
                                           reinterpret_cast<const unsigned char *>(image.data()),
                                           image.size(), name, cb, d);
        });
    }
    // The device's log lines (all but raw traffic) from now until log_text().
    void capture_log() { JD_dev_logging_enable_buffer(dev, 0x7F & ~JD_LOG_IO, 0, 0); }
    std::string log_text() {
        char *t = JD_dev_logging_get_buffer(dev);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    std::vector<std::string> commands(size_t from = 0) const {
        std::vector<std::string> all = reader->commands();
        // A start past the end is cut to the size and gives an empty list.
        return {all.begin() + long(std::min(from, all.size())), all.end()};
    }
};

}  // namespace sptest
