#pragma once
// A transaction on an opened scripted terminal, with the capabilities,
// merchant record, card class and entry a prompt looks at, and a way to run
// one prompt machine on it.
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "quilvar/encdict.h"
#include "quilvar/flows/flow_device_session.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "session_fixture.h"

// The Delay step shortened to 1 ms for a test that is not about the pause.
struct ShortDelay {
    uint64_t was = b_flow_delay_ms;
    ShortDelay() { b_flow_delay_ms = 1; }
    ~ShortDelay() { b_flow_delay_ms = was; }
    ShortDelay(const ShortDelay &) = delete;
    ShortDelay &operator=(const ShortDelay &) = delete;
};

struct Prompts : SessionFixture {
    scripted::Terminal term;
    b_txn_t *t = nullptr;

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(term.ok());
    }
    void TearDown() override {
        if (t) {
            if (t->device.dev) {
                t->device.caps = 0;  // no closing message to wait for
                EXPECT_EQ(run(t, b_create_state_machine_device_done()), J_SM_DONE);
            }
            b_txn_destroy(t);
            t = nullptr;
        }
        SessionFixture::TearDown();
    }
    // Opens the terminal for a sale of amount; caps replace the terminal's.
    void open(const char *amount, uint64_t caps, unsigned industry = 0x1,
              std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
        std::string dev = term.device();
        t = make({{"b_device", dev.c_str()}, {"b_devicetype", "ingenico_rba"}}, B_ACTION_DEVICEINFO,
                 "prompt-1");
        ASSERT_EQ(run(t, b_create_state_machine_verify_device()), J_SM_DONE) << res(t, "verbiage");
        t->action = B_ACTION_TXNREQUEST;
        J_kvs_set(t->request, "action", "sale");
        if (amount) {
            J_kvs_set(t->request, "amount", amount);
            b_txn_set_amount_text(t, amount);
        }
        for (auto &[k, v] : extra) J_kvs_set(t->request, k, v);
        t->device.caps = caps;
        auto *m = new b_merchinfo();
        m->industry = industry;
        t->merchinfo = m;
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_TIP_CHOICES, "10|15|20|o");
        JD_load_set_configfield(ld, JD_LOAD_CONFIG_CASHBACK_CHOICES, "20|40|o");
        JD_dev_set_ld(t->device.dev, ld, 0);
        JD_load_destroy(ld);
    }
    // The next case of a table: a new service, the same terminal, whose
    // calls so far no longer count.
    void next_case() {
        TearDown();
        SetUp();
        mark = term.calls().size();
    }
    // The calls of op since the case began.
    std::vector<scripted::Call> calls(const std::string &op) const {
        std::vector<scripted::Call> out;
        auto all = term.calls();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].op == op)
                out.push_back(all[i]);
        return out;
    }
    size_t mark = 0;
    b_merchinfo *merchant() { return static_cast<b_merchinfo *>(t->merchinfo); }
    void card(const char *key, const char *value) {
        b_enc_dict_insert(t->card.carddata, key, value);
    }
    std::string card_value(const char *key) {
        char *v = b_enc_dict_get_direct(t->card.carddata, key);
        std::string out = v ? v : "<none>";
        b_enc_dict_free_value(v);
        return out;
    }
    int run_flow(J_state_machine_t *(*ctor)()) { return run(t, ctor()); }
    std::string req(const char *key) {
        const char *v = b_txn_req_get(t, key);
        return v ? v : "<none>";
    }
};
