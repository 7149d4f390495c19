#pragma once
// A TCPX device object on a loop of the test's own, against the fake TCPX
// terminal over a pty, and small machines built from the driver's message
// and VEGA calls the way its flows use them. Each runs as an operation in
// the heartbeat slot, which the driver leaves empty.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_tcpx.h"
#include "jdevices/jd_log.h"
#include "jdevices_engine/harness.h"
#include "tcpx/tcpx_internal.h"

namespace tcpxrig {

inline J_state_machine_t *g_machine = nullptr;  // what the next run installs
inline int64_t g_timeout_ms = 5000;             // the operation timer of its requests

inline int slot_run(JD_dev_t *dev) {
    if (!g_machine)
        return JD_RESULT_GENERICFAIL;
    dev->sm = J_state_machine_copy(g_machine);
    return JD_RESULT_SUCCESS;
}

// Every completion with its whole result dictionary.
struct Outcome {
    int count = 0;
    JD_result_t result = JD_RESULT_NONE;
    std::map<std::string, std::string> kvs;
    std::string get(const std::string &k) const {
        auto it = kvs.find(k);
        return it == kvs.end() ? "<none>" : it->second;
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

struct Rig {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    std::unique_ptr<faketcpx::Terminal> term;

    explicit Rig(faketcpx::Terminal::Options opt = {}) {
        JD_init();
        loop = J_event_create();
        term = faketcpx::Terminal::pty(opt);
        if (!term)
            return;
        dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_TCPX,
                        term->device_path().c_str(), nullptr, 0);
        if (dev) {
            dev->ops.heartbeat = slot_run;
            JD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        }
    }
    // The fake's transcript and the device's log, for a failure's message.
    std::string dump() {
        std::string out = "--- transcript\n";
        for (const faketcpx::TranscriptEntry &e : term->transcript())
            out += std::to_string(e.ms) + (e.from_host ? " -> " : " <- ") + e.kind + " " +
                   e.decoded + "\n";
        char *log = JD_dev_logging_get_buffer(dev);
        out += "--- log\n" + std::string(log ? log : "");
        free(log);
        return out;
    }
    ~Rig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        term.reset();
        J_event_destroy(loop);
        JD_deinit();
    }
    JD_tcpx_data_t *td() { return JD_dev_tcpx_data(dev); }

    // Opens the connection only (the driver's open flow is left out).
    JD_result_t open() {
        JD_slot_fn flow = dev->ops.open;
        dev->ops.open = nullptr;
        harness::Done d;
        char err[128] = "";
        JD_result_t rc = JD_RESULT_NONE;
        if (JD_open(dev, harness::done_cb, &d, err, sizeof err) != 1)
            ADD_FAILURE() << "open refused: " << err;
        else if (harness::pump(
                     loop, [&] { return d.count() > 0; }, 10000))
            rc = d.last();
        dev->ops.open = flow;
        return rc;
    }

    // JD_open as a caller makes it, the driver's open flow included.
    harness::Done open_full() {
        harness::Done d;
        char err[128] = "";
        if (JD_open(dev, harness::done_cb, &d, err, sizeof err) != 1)
            ADD_FAILURE() << "open refused: " << err;
        else
            EXPECT_TRUE(harness::pump(
                loop, [&] { return d.count() > 0; }, 20000));
        return d;
    }
    // Pumps the device's loop until pred holds.
    bool until(const std::function<bool()> &pred, int ms = 10000) {
        return harness::pump(loop, pred, ms);
    }
    // Pumps until the operation that `o` records has ended.
    bool wait(const Outcome &o, int ms = 20000) {
        return harness::pump(
            loop, [&] { return o.count > 0; }, ms);
    }
    const char *info(const char *key) {
        const char *v = J_kvs_get(td()->info, key);
        return v ? v : "<none>";
    }

    // Runs the machine as one operation to its end.
    harness::Done run(J_state_machine_t *m, int limit_ms = 20000,
                      const std::function<void()> &tick = nullptr) {
        g_machine = m;
        harness::Done d;
        EXPECT_EQ(JD_dev_heartbeat(dev, harness::done_cb, &d), 1);
        EXPECT_TRUE(harness::pump(
            loop,
            [&] {
                if (tick)
                    tick();
                return d.count() > 0;
            },
            limit_ms));
        J_state_machine_destroy(m);
        g_machine = nullptr;
        return d;
    }
};

// --- machines ------------------------------------------------------------------------

inline JD_dev_t *devof(void *data) {
    return (JD_dev_t *)data;
}

inline void put(JD_dev_t *dev, const char *key, const std::string &value) {
    J_kvs_set(dev->kvs, key, value.c_str());
}

// One EMV packet to VEGA, its ACK, and VEGA's answer.
enum class Probe : uint64_t { Send = 1, Ack, Answer };
inline int probe_send(void *d, uint64_t *next) {
    JD_tcpx_arm_timer(devof(d), g_timeout_ms);
    return JD_vega_send_emv_hex(devof(d), (uint64_t)Probe::Ack, next, 2, 0, "9F020006000000001000",
                                0);
}
inline int probe_ack(void *d, uint64_t *next) {
    return JD_vega_receive_ack(devof(d), (uint64_t)Probe::Answer, next, "start emv");
}
inline int probe_answer(void *d, uint64_t *next) {
    uint8_t sc = 0, reason = 0;
    J_parser_t *data = nullptr;
    int closed = 0;
    int rc =
        JD_vega_receive_emv(devof(d), J_SM_NO_ID, next, "start emv", &sc, &reason, &data, &closed);
    if (rc == J_SM_NEXT) {
        JD_tcpx_stop_timer(devof(d));
        put(devof(d), "scode", std::to_string(sc));
        put(devof(d), "data",
            data ? std::string((const char *)J_parser_data(data), J_parser_len(data)) : "");
        J_parser_destroy(data);
    }
    return rc;
}
// Send and ACK only: VEGA's answer is not waited for.
inline J_state_machine_t *probe_ack_only() {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = (uint64_t)Probe::Send, .descr = "Sending EMV packet", .fn = probe_send},
        {.id = (uint64_t)Probe::Ack, .descr = "Receiving EMV ACK", .fn = [](void *d, uint64_t *n) {
             int rc = probe_ack(d, n);
             if (rc == J_SM_NEXT) {
                 JD_tcpx_stop_timer(devof(d));
                 *n = J_SM_NO_ID;
             }
             return rc;
         }},
    };
    // clang-format on
    return J_state_machine_from_table(1, "vega ack probe", J_SM_FLAG_DEFAULT, rows);
}
inline J_state_machine_t *probe_full() {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = (uint64_t)Probe::Send, .descr = "Sending EMV packet", .fn = probe_send},
        {.id = (uint64_t)Probe::Ack, .descr = "Receiving EMV ACK", .fn = probe_ack},
        {.id = (uint64_t)Probe::Answer, .descr = "Receiving EMV answer", .fn = probe_answer},
    };
    // clang-format on
    return J_state_machine_from_table(1, "vega probe", J_SM_FLAG_DEFAULT, rows);
}

}  // namespace tcpxrig
