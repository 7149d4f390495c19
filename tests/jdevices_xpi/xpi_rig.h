#pragma once
// An XPI device object on a loop of the test's own, against the fake XPI
// terminal on a pty behind its stable path.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_xpi.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "jdevices_engine/harness.h"
#include "xpi/xpi_internal.h"

namespace xpitest {

using fakexpi::FS;

struct Outcome {
    int count = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::string get(const std::string &k) const {
        auto it = kvs.find(k);
        return it == kvs.end() ? "" : it->second;
    }
    bool has(const std::string &k) const { return kvs.count(k) != 0; }
};

inline void outcome_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    Outcome *o = (Outcome *)data;
    o->count++;
    o->result = result;
    o->kvs.clear();
    for (size_t i = 0; kvs && i < J_kvs_count(kvs); i++)
        o->kvs[J_kvs_key_at(kvs, i)] = J_kvs_value_at(kvs, i);
}

// The command name of a host payload (without its data).
inline std::string name_of(const std::string &p) {
    for (const char *n : {"S00200", "S00211", "M421"})
        if (p.rfind(n, 0) == 0)
            return n;
    if (p == "S002")
        return p;
    if (p.rfind("Z8", 0) == 0)
        return "Z8";
    return p.substr(0, 3);
}

struct Rig {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<fakexpi::Terminal> term;

    Rig() {
        JD_init();
        loop = J_event_create();
    }
    ~Rig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        term.reset();
        J_event_destroy(loop);
        JD_deinit();
    }

    // The fake and a device object for it; config: load data configuration
    // fields (idle message, cashback choices).
    // emv: the load data holds contact EMV data, so payments ask for chip.
    bool make(fakexpi::Terminal::Options opt = {},
              const std::map<JD_load_configfield_t, std::string> &config = {}, bool emv = false) {
        term = fakexpi::Terminal::pty(opt);
        if (!term)
            return false;
        JD_loaddata_t *ld = nullptr;
        if (!config.empty() || emv) {
            ld = JD_load_create();
            for (auto &[id, v] : config) JD_load_set_configfield(ld, id, v.c_str());
            if (emv)
                JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0", 0);
        }
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_VERIFONE_VX, term->device_path().c_str(),
                        ld, 0);
        if (ld)
            JD_load_destroy(ld);
        return dev != nullptr;
    }

    bool until(const std::function<bool()> &pred, int ms = 20000) {
        return harness::pump(loop, pred, ms);
    }

    // JD_open with the driver's open flow.
    Outcome open() {
        Outcome o;
        char err[128] = "";
        if (JD_open(dev, outcome_cb, &o, err, sizeof err) != 1) {
            ADD_FAILURE() << "open refused: " << err;
            return o;
        }
        EXPECT_TRUE(until([&] { return o.count > 0; }));
        return o;
    }

    // Opens the connection only: link-level tests see nothing but their own frames.
    bool connect() {
        JD_slot_fn flow = dev->ops.open;
        dev->ops.open = nullptr;
        Outcome o = open();
        dev->ops.open = flow;
        return o.result == JD_RESULT_SUCCESS;
    }

    // Runs one operation started by start(cb, data) to its end.
    template <typename Start>
    Outcome run(Start start, int ms = 20000) {
        Outcome o;
        int rc = start(outcome_cb, &o);
        EXPECT_EQ(rc, 1);
        if (rc != 1) {
            o.result = (JD_result_t)rc;
            return o;
        }
        EXPECT_TRUE(until([&] { return o.count > 0; }, ms));
        return o;
    }

    size_t mark() const { return term->received().size(); }
    // What the host sent from `from` on.
    std::vector<std::string> sent(size_t from = 0) const {
        std::vector<std::string> all = term->received();
        return std::vector<std::string>(all.begin() + (long)std::min(from, all.size()), all.end());
    }
    // The command names (everything before the data) of what was sent.
    std::vector<std::string> commands(size_t from = 0) const {
        std::vector<std::string> out;
        for (const std::string &s : sent(from)) out.push_back(name_of(s));
        return out;
    }
    void script(const std::string &command, std::vector<fakexpi::Answer> answers) {
        term->with_state([&](fakexpi::State &s) {
            for (auto &a : answers) s.answers[command].push_back(a);
        });
    }
};

inline fakexpi::Fault fault(fakexpi::FaultKind kind, const std::string &command, int count = 1) {
    fakexpi::Fault f;
    f.kind = kind;
    f.command = command;
    f.count = count;
    return f;
}

inline fakexpi::Answer says(const std::string &payload) {
    fakexpi::Answer a;
    a.payload = payload;
    return a;
}
inline fakexpi::Answer holds() {
    fakexpi::Answer a;
    a.hold = true;
    return a;
}

// FS shown as "|".
inline std::string shown(std::string s) {
    for (char &c : s)
        if (c == FS)
            c = '|';
    return s;
}

}  // namespace xpitest
