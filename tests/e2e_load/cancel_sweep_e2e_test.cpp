// A POS cancel at any moment of deviceload and reqsignature: one reply,
// CANCELED, and the terminal free for the next request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "e2e_pos/tls_pipe.h"
#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "scripted_peer.h"

using namespace e2e;
using scripted::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

std::string get(const sim::pos::Reply &r, const std::string &key) {
    for (auto &[k, v] : r.pairs)
        if (k == key)
            return v;
    return "<none>";
}

struct Svc {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    scripted::Terminal term;
    uint16_t port = 0;
    bool start() {
        sim::FakePellox::Options o;
        o.rules = {
            {"cardparams", {{{"cardtype", "VISA"}, {"auth_merchid", "1"}, {"emv", "CONTACT"}}}}};
        pellox = std::make_unique<sim::FakePellox>(o);
        if (!pellox->ok() || !term.ok())
            return false;
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                   0600);
        // EMV and signature capable.
        term.script("open", {json{{"result", "SUCCESS"}, {"caps", 0x11}}});
        term.script("loas", {json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}}});
        return s.start(h, {}) && s.wait_listening(port);
    }
    std::string body(const char *action, const std::string &b_id) const {
        return "b_action=" + std::string(action) + "\r\nb_id=" + b_id +
               "\r\nusername=shop:lane1\r\npassword=pw\r\nb_device=" + term.device() +
               "\r\nb_devicetype=ingenico_rba\r\n";
    }
    sim::pos::Reply ask(const Pairs &request) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 20000;
        sim::pos::Reply r;
        std::string err;
        EXPECT_TRUE(sim::pos::send(o, Framing::Stx, "s-1", request, &r, &err)) << err;
        return r;
    }
};

TEST(CancelSweepE2E, ACancelAtAnyMomentGivesOneCanceledReplyAndFreesTheTerminal) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    // The last operation of each never answers by itself: only the cancel ends it.
    svc.term.script("load", {json{{"hold", true}}});
    svc.term.script("signature", {json{{"hold", true}}});
    int n = 0;
    for (const char *action : {"deviceload", "reqsignature"}) {
        for (int delay_ms : {0, 2, 10, 50, 200}) {
            SCOPED_TRACE(std::string(action) + " canceled after " + std::to_string(delay_ms) +
                         " ms");
            std::string id = "sweep-" + std::to_string(++n);
            // The previous request's session closes the terminal a moment
            // after its reply; until then a new request would find it in use.
            for (int i = 0; i < 400 && svc.term.live_connections() > 0; ++i) usleep(50000);
            EXPECT_EQ(svc.term.live_connections(), 0);
            TlsPipe pos;
            ASSERT_TRUE(pos.open(svc.port));
            ASSERT_TRUE(pos.send(stx_frame("t", svc.body(action, id))));
            usleep(delay_ms * 1000);
            // Until the request is known by its b_id, the cancel finds nothing.
            sim::pos::Reply c;
            for (int i = 0; i < 400; ++i) {
                c = svc.ask({{"b_action", "cancel"},
                             {"b_id", id},
                             {"username", "shop:lane1"},
                             {"password", "pw"}});
                if (get(c, "b_errorcode") != "UID_NOT_FOUND")
                    break;
                usleep(5000);
            }
            EXPECT_EQ(get(c, "b_errorcode"), "SUCCESS") << get(c, "verbiage");
            std::vector<StxReply> replies = pos.wait_replies(1);
            ASSERT_EQ(replies.size(), 1u) << pos.got();
            EXPECT_EQ(replies[0].get("b_errorcode"), "CANCELED") << replies[0].get("verbiage");
            pos.read_some(300);
            EXPECT_EQ(pos.replies().size(), 1u) << pos.got();

            // The terminal is free again (a moment after the reply).
            sim::pos::Reply next;
            for (int i = 0; i < 100; ++i) {
                next = svc.ask({{"b_action", "deviceinfo"},
                                {"username", "shop:lane1"},
                                {"password", "pw"},
                                {"b_device", svc.term.device()},
                                {"b_devicetype", "ingenico_rba"}});
                if (get(next, "b_errorcode") != "DEVICE_INUSE")
                    break;
                usleep(50000);
            }
            EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << get(next, "verbiage");
        }
    }
}

}  // namespace
