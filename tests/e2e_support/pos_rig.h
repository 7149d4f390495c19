#pragma once
// What every end-to-end suite on a fake terminal sets up around it: the
// shipped quilvar-nogui in a temporary HOME, the fake payment server its INI
// file names, and the POS side of a request in either framing. A suite's rig
// adds its fake terminal and the requests that name it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"

namespace e2e {

inline const char *name(sim::pos::Framing f) {
    return f == sim::pos::Framing::Stx ? "stx" : "xml";
}

// Until pred holds, looking every 10 ms for at most ms, and once more at
// the end.
inline bool until(const std::function<bool()> &pred, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct PosRig {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;  // the service's POS port

    // The fake payment server; false when it did not come up.
    bool start_pellox(const sim::FakePellox::Options &o = sim::FakePellox::Options()) {
        pellox = std::make_unique<sim::FakePellox>(o);
        return pellox->ok();
    }
    // The service on a free port, its INI file naming the fake server, with
    // quilvar_extra after the [quilvar] section's port line; true once it
    // listens.
    bool start_service(const std::string &quilvar_extra = "") {
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n" + quilvar_extra,
                   0600);
        return s.start(h, {}) && s.wait_listening(port);
    }
    // One request; false (the reason in *err) when no reply came.
    bool send(sim::pos::Framing f, const sim::pos::Pairs &pairs, sim::pos::Reply *r,
              std::string *err = nullptr, int timeout_ms = 60000) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = timeout_ms;
        std::string e;
        bool ok = sim::pos::send(o, f, "s-1", pairs, r, &e);
        if (err)
            *err = e;
        return ok;
    }
    // The terminal is free again a moment after the previous reply, once
    // the session has closed it: ask until it is.
    sim::pos::Reply ask(const sim::pos::Pairs &request, sim::pos::Framing f,
                        int timeout_ms = 60000) const {
        sim::pos::Reply r;
        for (int i = 0; i < 200; ++i) {
            std::string err;
            EXPECT_TRUE(send(f, request, &r, &err, timeout_ms)) << err;
            if (sim::pos::get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
};

// A suite whose tests share one rig R: made and started when the first
// test asks for it, gone with the suite. Each test names its users apart.
template <class R>
class SharedRig : public ::testing::Test {
  protected:
    static inline R *rig_ = nullptr;
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    R *rig() {
        if (!rig_) {
            rig_ = new R();
            if (!rig_->start())
                ADD_FAILURE() << "service did not start: " << rig_->s.err();
        }
        return rig_;
    }
    // prefix, what and a number of this test's own.
    std::string next_user(const char *prefix, const char *what) {
        return std::string(prefix) + what + "-" + std::to_string(n_++);
    }

  private:
    int n_ = 0;
};

}  // namespace e2e
