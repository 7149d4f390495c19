#pragma once
// The RBA rig with what the open tests add: the fake's set-up answers, a
// done callback that keeps the whole result dictionary, a fresh device
// object on the same fake terminal, and the host's frames from a point on.
#include <map>
#include <string>
#include <vector>

#include "fake_rba_setup.h"
#include "jdevices/jd_ops.h"
#include "jdevices_rba/rba_fixture.h"

namespace rbaopen {

using fakerba::FS;
using fakerba::GS;

struct Outcome {
    int count = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::string get(const std::string &k) const {
        auto it = kvs.find(k);
        return it == kvs.end() ? "" : it->second;
    }
};

inline void outcome_cb(JD_result_t result, J_kvs_t *kvs, void *data) {
    Outcome *o = (Outcome *)data;
    o->count++;
    o->result = result;
    o->kvs.clear();
    for (size_t i = 0; kvs && i < J_kvs_count(kvs); i++)
        o->kvs[J_kvs_key_at(kvs, i)] = J_kvs_value_at(kvs, i);
}

struct OpenRig : rbatest::Rig {
    // A terminal that has never been set up: unit data of an iSC250 at
    // version 23.0.0, one configuration row, no forms.
    bool make_blank(rbatest::Wire w, const std::string &model = "iSC250",
                    const std::string &version = "2300") {
        if (!make(w))
            return false;
        fakerba::install_setup_handlers(*term);
        term->with_state([&](fakerba::State &s) {
            s.model = model;
            s.version = version;
            s.config[{10, 1}] = "1";
        });
        return true;
    }

    // Replaces the device object with a new one on the same terminal (the
    // next open is a first open again).
    void new_object() {
        JD_destroy(dev, nullptr, nullptr);
        if (wire == rbatest::Wire::Pty)
            dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_RBA,
                            term->device_path().c_str(), nullptr, 0);
        else
            dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, term->address().c_str(),
                            nullptr, 0);
    }

    Outcome open_flow() {
        Outcome o;
        char err[128] = "";
        if (JD_open(dev, outcome_cb, &o, err, sizeof err) != 1) {
            ADD_FAILURE() << "open refused: " << err;
            return o;
        }
        EXPECT_TRUE(until([&] { return o.count > 0; }, 20000));
        return o;
    }

    Outcome close() {
        Outcome o;
        EXPECT_EQ(JD_close(dev, outcome_cb, &o), 1);
        EXPECT_TRUE(until([&] { return o.count > 0; }, 10000));
        return o;
    }

    // Runs one operation started by start(cb, data) to its end.
    template <typename Start>
    Outcome run(Start start, int ms = 10000) {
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

    // What the host sent, from transcript entry `from` on.
    std::vector<std::string> sent(size_t from = 0) const {
        std::vector<std::string> out;
        std::vector<fakerba::TranscriptEntry> t = term->transcript();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].from_host && !t[i].resend)
                out.push_back(t[i].payload);
        return out;
    }
    size_t mark() const { return term->transcript().size(); }
};

inline std::string cfg(int group, int index) {
    return std::to_string(group) + GS + std::to_string(index);
}

inline int count_prefix(const std::vector<std::string> &v, const std::string &prefix) {
    int n = 0;
    for (const std::string &s : v) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace rbaopen
