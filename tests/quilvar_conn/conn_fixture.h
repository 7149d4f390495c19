#pragma once
// A service loop for tests of transactions and the connection layer, and a
// way to run it until something has happened.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jstdlib/event.h"
#include "quilvar/pos/comm_conn.h"
#include "quilvar/quilvar.h"
#include "quilvar/txn.h"

struct LoopFixture : ::testing::Test {
    void SetUp() override {
        b_el = J_event_create();
        b_txn_init();
        setup_version();
    }
    void TearDown() override {
        comm_deinit();
        J_event_destroy(b_el);
        b_el = nullptr;
        b_txn_deinit();
        modify_pending = 0;
        signal_modify = signal_shutdown = nullptr;
        b_txn_set_device_ops(nullptr);
        b_create_state_machine_canceled_fn = nullptr;
        b_create_state_machine_device_done_fn = nullptr;
        EXPECT_EQ(b_txn_running_cnt(), 0) << "a transaction outlived its test";
        b_txn_running = 0;
    }
    // Runs the loop until pred holds (or about two seconds went by).
    bool run_until(const std::function<bool()> &pred) {
        for (int i = 0; i < 400 && !pred(); ++i) J_event_loop(b_el, 5);
        return pred();
    }
    void run_a_little() {
        for (int i = 0; i < 4; ++i) J_event_loop(b_el, 5);
    }
    static J_kvs_t *kvs(std::initializer_list<std::pair<const char *, const char *>> items) {
        J_kvs_t *d = J_kvs_create(1);
        for (auto &[k, v] : items) J_kvs_set(d, k, v);
        return d;
    }
    // A transaction as the connection layer makes it, without a connection.
    static b_txn_t *make(std::initializer_list<std::pair<const char *, const char *>> items) {
        J_kvs_t *d = kvs(items);
        b_txn_t *t = b_txn_create(d, comm_state_create(nullptr));
        J_kvs_destroy(d);
        return t;
    }
    static std::string res(const b_txn_t *t, const char *key) {
        const char *v = t->reply.result ? J_kvs_get(t->reply.result, key) : nullptr;
        return v ? v : "<none>";
    }
};
