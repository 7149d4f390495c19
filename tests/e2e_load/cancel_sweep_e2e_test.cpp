// A POS cancel at any moment of deviceload and reqsignature: one reply,
// CANCELED, and the terminal free for the next request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "e2e_pos/tls_pipe.h"
#include "e2e_txn/txn_e2e_rig.h"

using namespace e2e;
using namespace txne2e;
using scripted::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

struct Svc : Rig {
    bool start(uint64_t caps = 0x11) {
        // EMV and signature capable by default.
        term.script("open", {json{{"result", "SUCCESS"}, {"caps", caps}}});
        term.script("loas", {json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}}});
        return Rig::start(
            {{"cardparams", {{{"cardtype", "VISA"}, {"auth_merchid", "1"}, {"emv", "CONTACT"}}}}});
    }
    std::string body(const char *action, const std::string &b_id) const {
        return "b_action=" + std::string(action) + "\r\nb_id=" + b_id +
               "\r\nusername=shop:lane1\r\npassword=pw\r\nb_device=" + term.device() +
               "\r\nb_devicetype=ingenico_rba\r\n";
    }
    sim::pos::Reply cancel(const std::string &b_id) const {
        // Until the request is known by its b_id, the cancel finds nothing.
        sim::pos::Reply c;
        for (int i = 0; i < 400; ++i) {
            c = answer({{"b_action", "cancel"},
                        {"b_id", b_id},
                        {"username", "shop:lane1"},
                        {"password", "pw"}});
            if (get(c, "b_errorcode") != "UID_NOT_FOUND")
                break;
            usleep(5000);
        }
        return c;
    }
    // The terminal is free again (a moment after the reply).
    sim::pos::Reply next_request() const {
        sim::pos::Reply next;
        for (int i = 0; i < 100; ++i) {
            next = answer({{"b_action", "deviceinfo"},
                           {"username", "shop:lane1"},
                           {"password", "pw"},
                           {"b_device", term.device()},
                           {"b_devicetype", "ingenico_rba"}});
            if (get(next, "b_errorcode") != "DEVICE_INUSE")
                break;
            usleep(50000);
        }
        return next;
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
            sim::pos::Reply c = svc.cancel(id);
            EXPECT_EQ(get(c, "b_errorcode"), "SUCCESS") << get(c, "verbiage");
            std::vector<StxReply> replies = pos.wait_replies(1);
            ASSERT_EQ(replies.size(), 1u) << pos.got();
            EXPECT_EQ(replies[0].get("b_errorcode"), "CANCELED") << replies[0].get("verbiage");
            pos.read_some(300);
            EXPECT_EQ(pos.replies().size(), 1u) << pos.got();

            sim::pos::Reply next = svc.next_request();
            EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << get(next, "verbiage");
        }
    }
}

std::string ops_seen(const scripted::Terminal &term) {
    std::string out;
    for (const scripted::Call &c : term.calls())
        out += c.op + (c.op == "cancel" ? "(" + c.args.value("of", "") + ")" : "") + " ";
    return out;
}

// A cancel the running step does not pass on: it came during an operation
// whose answer the flow takes whatever it is, or just after an operation had
// ended, while its end was still on its way to the flow. What the flow then
// starts on the terminal must not wait there for a request that is gone:
// before, the load that came later held the terminal and the request was
// never answered.
TEST(CancelSweepE2E, ACancelTheRunningStepDoesNotPassOnStillEndsTheRequest) {
    struct Case {
        const char *name;
        const char *op;  // the operation under way when the cancel comes
        json answer;
    };
    const Case cases[] = {
        {"during the wait message of the load check", "display_string", json{{"hold", true}}},
        {"as the LOAs have been read", "loas",
         json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}, {"linger", true}}},
    };
    // Each case on its own, so that a case that fails lets the next run.
    auto run = [](const Case &k) {
        // A service of its own per case: the pool keeps a terminal's LOAs.
        Svc svc;
        ASSERT_TRUE(svc.start(0x4011)) << svc.s.err();  // with a display
        svc.term.script(k.op, {k.answer, json{{"result", "SUCCESS"}, {"kvs", {{"loa", "LOA-1"}}}}});
        svc.term.script("load", {json{{"hold", true}}});
        TlsPipe pos;
        ASSERT_TRUE(pos.open(svc.port));
        ASSERT_TRUE(pos.send(stx_frame("t", svc.body("deviceload", "quiet-cancel"))));
        bool linger = k.answer.value("linger", false);
        ASSERT_TRUE(svc.term.wait_calls(linger ? "lingering" : k.op, 1)) << ops_seen(svc.term);

        sim::pos::Reply c = svc.cancel("quiet-cancel");
        EXPECT_EQ(get(c, "b_errorcode"), "SUCCESS") << get(c, "verbiage");
        if (linger) {
            // The cancel found the operation ended: nothing was canceled.
            EXPECT_TRUE(svc.term.calls("cancel").empty()) << ops_seen(svc.term);
            ASSERT_TRUE(svc.term.release());
        }
        std::vector<StxReply> replies = pos.wait_replies(1);
        ASSERT_EQ(replies.size(), 1u) << pos.got() << "\nterminal: " << ops_seen(svc.term);
        EXPECT_EQ(replies[0].get("b_errorcode"), "CANCELED") << replies[0].get("verbiage");
        pos.read_some(300);
        EXPECT_EQ(pos.replies().size(), 1u) << pos.got();

        // A load started after the cancel was canceled with it.
        size_t loads_canceled = 0;
        for (const scripted::Call &call : svc.term.calls("cancel"))
            loads_canceled += call.args.value("of", "") == "load";
        EXPECT_EQ(svc.term.calls("load").size(), loads_canceled) << ops_seen(svc.term);
        sim::pos::Reply next = svc.next_request();
        EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << get(next, "verbiage");
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        run(k);
    }
}

}  // namespace
