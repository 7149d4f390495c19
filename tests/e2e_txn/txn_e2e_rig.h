#pragma once
// What the tests of the service's test build end to end share: the service's test build
// (quilvar-nogui-test, the scripted terminal in its device table) in a
// temporary HOME, the fake payment server it talks to, the POS side of a
// request, and readers of what the fake received and the terminal was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "scripted_peer.h"

namespace txne2e {

inline const char *name(sim::pos::Framing f) {
    return f == sim::pos::Framing::Stx ? "stx" : "xml";
}

using sim::pos::get;
using sim::pos::has_key;

// Polls pred (which may ask the terminal) for up to 10 s.
inline bool until(const std::function<bool()> &pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The terminal's answer to a payment start: this card swiped.
inline nlohmann::json swipe_answer(const char *track) {
    return {{"result", "SUCCESS"}, {"kvs", {{"trackdata", track}}}};
}

// Runs grep over every file under h's root for any of needles: 1 where none
// holds one, with the names of those that do in *found.
inline int grep_home(const e2e::Home &h, const std::vector<std::string> &needles,
                     std::string *found) {
    std::string cmd = "grep -rlaF";
    for (auto &n : needles) cmd += " -e '" + n + "'";
    return e2e::capture(cmd + " '" + h.root + "' 2>/dev/null", found);
}

// The service, the fake payment server and the scripted terminal.
struct Rig {
    e2e::Home h;
    e2e::Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    scripted::Terminal term;
    uint16_t port = 0;

    // Starts the fake with these rules and the service on a free port, with
    // quilvar_section added to the INI's [quilvar] section and ini_head (a
    // comment, say) in front of it all.
    bool start(const nlohmann::json &rules, const std::string &quilvar_section = "",
               const std::string &ini_head = "") {
        sim::FakePellox::Options o;
        o.rules = rules;
        pellox = std::make_unique<sim::FakePellox>(o);
        if (!pellox->ok() || !term.ok())
            return false;
        port = e2e::free_port();
        h.make_conf();
        e2e::write_file(h.ini(),
                        ini_head +
                            "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                            "\n[quilvar]\nport=" + std::to_string(port) + "\n" + quilvar_section,
                        0600);
        return s.start(h, {}) && s.wait_listening(port);
    }

    // The terminal's capabilities from its next open on.
    void caps(uint64_t bits) {
        term.script("info", {{{"kvs", {{"serialnum", "SCRIPTED0001"}}}, {"caps", bits}}});
    }

    sim::pos::Pairs sale(const std::string &user, const std::string &b_id,
                         const std::string &amount = "10.00", sim::pos::Pairs extra = {}) const {
        sim::pos::Pairs p = {{"b_action", "txnrequest"},
                             {"action", "sale"},
                             {"amount", amount},
                             {"b_device", term.device()},
                             {"b_devicetype", "ingenico_rba"},
                             {"b_id", b_id},
                             {"username", user},
                             {"password", "secret"}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }

    // One request; whether a reply came, the client's error in *err.
    bool send(sim::pos::Framing f, const sim::pos::Pairs &pairs, sim::pos::Reply *r,
              int timeout_ms = 20000, std::string *err = nullptr) const {
        return post(f, pairs, r, timeout_ms, 0, err);
    }

    // One request that must be answered; linger_ms after the reply the
    // connection is watched for anything more (a second answer to it).
    bool ask(sim::pos::Framing f, const sim::pos::Pairs &pairs, sim::pos::Reply *r,
             int linger_ms = 0) const {
        std::string e;
        bool ok = post(f, pairs, r, 20000, linger_ms, &e);
        if (!ok)
            ADD_FAILURE() << "no reply: " << e;
        return ok;
    }

    // One request that must be answered; its reply.
    sim::pos::Reply answer(const sim::pos::Pairs &request,
                           sim::pos::Framing f = sim::pos::Framing::Stx) const {
        sim::pos::Reply r;
        std::string err;
        EXPECT_TRUE(post(f, request, &r, 20000, 0, &err, "s-1")) << err;
        return r;
    }

    // What the fake received for this user, oldest first, by action.
    std::vector<nlohmann::json> seen(const std::string &user, const std::string &action) const {
        return pellox->params_of(user, action);
    }

    // The actions the fake received for this user, in order.
    std::vector<std::string> actions(const std::string &user) const {
        std::vector<std::string> out;
        for (auto &p : pellox->params_of(user)) out.push_back(p.value("action", ""));
        return out;
    }

    // The terminal has been released: a device open never outlives a sale,
    // so every open was followed by a close, or by a destroy of the device
    // object (after a canceled open, say), which the terminal sees only as
    // its connection going. Either way no connection to it stays open.
    // The service frees the terminal for the next request only when the
    // transaction ends, a moment after the terminal saw its close: so each
    // transaction answered since the last call must also be gone from the
    // service (a status request for its b_id finds none) before the next
    // request may count on the terminal being free.
    bool released() const {
        bool ok = until([&] {
            size_t opens = 0, closes = 0;
            for (auto &c : term.calls()) {
                opens += c.op == "open";
                closes += c.op == "close";
            }
            return opens == closes || term.live_connections() == 0;
        });
        if (!ok) {
            std::string seen;
            for (auto &c : term.calls()) seen += c.op + "#" + std::to_string(c.conn) + " ";
            ADD_FAILURE() << "terminal still held; calls: " << seen
                          << "live connections: " << term.live_connections();
        }
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(answered_mutex_);
            ids.swap(answered_);
        }
        for (const std::string &id : ids) {
            // Another user's status request for a live transaction is
            // refused as a mismatch, one for an ended one finds none;
            // neither reaches the payment server.
            bool gone = until([&] {
                sim::pos::Reply r;
                return post(sim::pos::Framing::Stx,
                            {{"b_action", "status"},
                             {"b_id", id},
                             {"username", "shop:released-probe"},
                             {"password", "probe"}},
                            &r, 20000, 0, nullptr) &&
                       get(r, "b_errorcode") == "UID_NOT_FOUND";
            });
            if (!gone)
                ADD_FAILURE() << "transaction " << id << " still live long after its reply";
            ok = ok && gone;
        }
        return ok;
    }

    // A transaction on the terminal was answered (on a connection the rig
    // did not make itself): released() waits for it to end.
    void answered(const std::string &b_id) const {
        std::lock_guard<std::mutex> lock(answered_mutex_);
        answered_.push_back(b_id);
    }

    // Whether the terminal's latest text is `text` (it comes after the reply).
    bool showed(const std::string &text) const {
        return until([&] {
            auto d = displayed();
            return !d.empty() && d.back() == text;
        });
    }

    std::vector<std::string> displayed() const {
        std::vector<std::string> out;
        for (auto &c : term.calls("display_string")) out.push_back(c.args.value("text", ""));
        return out;
    }

  private:
    bool post(sim::pos::Framing f, const sim::pos::Pairs &pairs, sim::pos::Reply *r, int timeout_ms,
              int linger_ms, std::string *err, const char *identifier = "t-1") const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = timeout_ms;
        o.linger_ms = linger_ms;
        std::string e;
        bool ok = sim::pos::send(o, f, identifier, pairs, r, &e);
        if (err)
            *err = e;
        const std::string *device = nullptr, *b_id = nullptr;
        for (const auto &[key, value] : pairs) {
            if (key == "b_device")
                device = &value;
            if (key == "b_id")
                b_id = &value;
        }
        if (ok && device && b_id)
            answered(*b_id);
        return ok;
    }

    mutable std::mutex answered_mutex_;
    mutable std::vector<std::string> answered_;
};

// A suite of tests on one running rig: its SetUpTestSuite starts the rig
// with start_rig(), and it stops after the suite's last test. A rig that did
// not start is said on stderr; each test checks the service is up.
template <class Suite, class R = Rig>
class RigSuite : public ::testing::Test {
  protected:
    static inline std::unique_ptr<R> svc;

    template <class... Args>
    static void start_rig(const Args &...args) {
        svc = std::make_unique<R>();
        if (!svc->start(args...))
            fprintf(stderr, "service did not start: %s\n", svc->s.err().c_str());
    }
    static void TearDownTestSuite() { svc.reset(); }
};

}  // namespace txne2e
