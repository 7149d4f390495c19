/*
 * Builds a small running service around each test and drives state machines through its event
 * loop. SetUp makes the loop first, then loads the settings, then starts the payment link and the
 * pool; TearDown undoes this and resets the globals. A test builds a transaction with make and
 * hands it to run, which queues it on the loop; run_task steps the machine there and notes its end
 * code in the shared map, which run waits for. Results are then read with res.
 */
#pragma once
// A service loop with settings from a temporary INI file, the device pool,
// the device library with the scripted terminal in its table, and a way to
// run one machine on a transaction as the runner does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "jdevices/jd_device.h"
#include "jstdlib/event.h"
#include "jstdlib/fs.h"
#include "quilvar/devices.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/pos/comm_action.h"
#include "quilvar/pos/comm_conn.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/txn.h"
#include "scripted_peer.h"

struct SessionFixture : ::testing::Test {
    std::string dir, ini;
    // Static because run_task is a plain callback without a fixture. It is keyed by address, and a
    // new transaction may get the address of a freed one, so old entries must be removed before a
    // run.
    static inline std::map<b_txn_t *, int> ends;

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char t[] = "/tmp/qvdevXXXXXX";
        dir = mkdtemp(t);
        ini = dir + "/quilvar.ini";
        b_el = J_event_create();
        b_txn_init();
        setup_version();
        setup_build_ts();
        JD_init();
        write_ini("");
        comm_pellox_init();
        b_merchinfo_init();
        b_devices_init();
        ends.clear();
    }
    void TearDown() override {
        b_devices_deinit();
        b_merchinfo_deinit();
        comm_pellox_deinit();  // its connection lives on the loop that goes now
        comm_deinit();
        J_event_destroy(b_el);
        b_el = nullptr;
        b_txn_deinit();
        JD_deinit();
        b_settings_destroy();
        ini_status = B_INI_NOTFOUND;
        modify_pending = 0;
        shutdown_pending = 0;
        signal_modify = signal_shutdown = nullptr;
        // The count is checked first and then zeroed, so one leftover transaction fails its own
        // test but not the following ones.
        EXPECT_EQ(b_txn_running_cnt(), 0) << "a transaction outlived its test";
        b_txn_running = 0;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The text lands at the end of the [quilvar] section. The whole file is replaced and read
    // again, so earlier settings do not add up.
    void write_ini(const std::string &quilvar_section) {
        std::string text =
            "[pellox]\nhost=127.0.0.1\nport=9\n[quilvar]\nport=18998\n" + quilvar_section;
        J_fs_file_write_bytes(ini.c_str(), text.data(), text.size(), 0600);
        ASSERT_EQ(b_read_conf(ini.c_str(), 0), 0) << ini_error;
    }
    std::string ini_text() const {
        std::string out;
        J_fs_file_read_bytes(ini.c_str(), 1 << 20, &out);
        return out;
    }

    static void run_task(J_event_t *, int type, J_io_t *, void *data) {
        if (type != J_EVENT_OTHER)
            return;
        auto *t = static_cast<b_txn_t *>(data);
        // J_SM_WAIT means the machine will be stepped again later; any other code is its end.
        int rc = J_state_machine_run(t->sm, t);
        if (rc != J_SM_WAIT)
            ends[t] = rc;
    }
    bool run_until(const std::function<bool()> &pred, int ms = 10000) {
        // The default of 10000 ms allows 2000 turns of 5 ms, and the condition is tested before
        // each one.
        for (int i = 0; i < ms / 5 && !pred(); ++i) J_event_loop(b_el, 5);
        return pred();
    }
    // Runs machine m on t to its end; answers the end (0: it did not end).
    int run(b_txn_t *t, J_state_machine_t *m) {
        J_state_machine_destroy(t->sm);
        t->sm = m;
        t->runner = run_task;
        // An end left from an earlier run would satisfy the wait below at once.
        ends.erase(t);
        b_txn_queue_runner(t);
        run_until([&] { return ends.count(t) != 0; });
        return ends.count(t) ? ends[t] : 0;
    }

    static b_txn_t *make(std::initializer_list<std::pair<const char *, const char *>> items,
                         uint32_t action, const char *b_id) {
        J_kvs_t *d = J_kvs_create(1);
        for (auto &[k, v] : items) J_kvs_set(d, k, v);
        b_txn_t *t = b_txn_create(d, comm_state_create(nullptr));
        J_kvs_destroy(d);
        t->action = action;
        if (b_id)
            b_txn_uid_add(b_id, t);
        return t;
    }
    // An absent result or key becomes a visible text, since a std::string cannot be built from
    // null.
    static std::string res(const b_txn_t *t, const char *key) {
        const char *v = t->reply.result ? J_kvs_get(t->reply.result, key) : nullptr;
        return v ? v : "<none>";
    }
};
