// The device session and the configuration change through verification,
// end to end: the real service (test build, scripted terminal in its device
// table) over TLS, the fake payment server behind it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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
    bool start(const nlohmann::json &rules = nlohmann::json::object(),
               const std::string &quilvar_section = "") {
        return Rig::start(rules, quilvar_section, "; kept by hand\n");
    }
    Pairs device_request(const char *action, const char *b_id, Pairs extra = {}) const {
        Pairs p = {{"b_action", action},
                   {"username", "shop:lane1"},
                   {"password", "pw"},
                   {"b_device", term.device()},
                   {"b_devicetype", "ingenico_rba"}};
        if (b_id)
            p.emplace_back("b_id", b_id);
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
};

// Whether a request with this action reached the payment server (waits up to
// 20 s for it): the service is then working on it.
bool reached_pellox(const sim::FakePellox &pellox, const std::string &action) {
    for (int i = 0; i < 400; ++i) {
        for (const auto &req : pellox.requests())
            if (req["params"].value("action", "") == action)
                return true;
        usleep(50000);
    }
    return false;
}

std::string stx_body(const Pairs &pairs) {
    std::string body;
    for (auto &[k, v] : pairs) body += k + "=" + v + "\r\n";
    return body;
}

TEST(DeviceSessionE2E, AHeldTerminalIsRefusedWithItsHolderAndFreedWhenTheHoldersPosGoes) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    svc.term.script("info", {json{{"hold", true}},
                             json{{"result", "SUCCESS"}, {"kvs", {{"serialnum", "S1"}}}}});
    TlsPipe first;
    ASSERT_TRUE(first.open(svc.port));
    ASSERT_TRUE(first.send(stx_frame("h", stx_body(svc.device_request("deviceinfo", "holder-1")))));
    ASSERT_TRUE(svc.term.wait_calls("info", 1, 20000));

    sim::pos::Reply r = svc.answer(svc.device_request("deviceinfo", "second"));
    EXPECT_EQ(get(r, "b_errorcode"), "DEVICE_INUSE");
    EXPECT_EQ(get(r, "verbiage"), "Device is currently in use by another caller");
    EXPECT_EQ(get(r, "b_id"), "holder-1");

    // The holder's POS goes: its terminal operation is canceled, the session
    // ends, and the next transaction opens the terminal again.
    // The mark goes with the holder's transaction, once its session has
    // ended, a moment after the cancel reached the terminal: ask until then.
    first.close_now();
    ASSERT_TRUE(svc.term.wait_calls("cancel", 1, 20000));
    for (int i = 0; i < 200; ++i) {
        r = svc.answer(svc.device_request("deviceinfo", "third"));
        if (get(r, "b_errorcode") != "DEVICE_INUSE")
            break;
        usleep(100000);
    }
    EXPECT_NE(get(r, "b_errorcode"), "DEVICE_INUSE") << get(r, "verbiage");
    EXPECT_EQ(svc.term.calls("open").size(), 2u);
    EXPECT_EQ(svc.term.calls("info").size(), 2u);
}

TEST(DeviceSessionE2E, ASwappedTerminalIsDestroyedAndReopenedOnce) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    svc.term.script("open", {json{{"result", "DEVICE_SWAPPED"}, {"kvs", {{"serialnum", "NEW"}}}},
                             json{{"result", "SUCCESS"}}});
    sim::pos::Reply r = svc.answer(svc.device_request("deviceinfo", "sw"));
    EXPECT_NE(get(r, "b_errorcode"), "DEVICE_ERROR") << get(r, "verbiage");
    EXPECT_EQ(svc.term.calls("open").size(), 2u);
    EXPECT_EQ(svc.term.connections(), 2);
    EXPECT_EQ(svc.term.calls("info").size(), 1u);
}

TEST(DeviceSessionE2E, RefusalsOfTheTerminalAndOfWhatTheRequestNames) {
    const std::string all = "sale|return|void|reversal|admin|cardtype|emvcomplete|termload";
    nlohmann::json rules = {
        {"cardparams",
         {{{"cardtype", "VISA"}, {"auth_merchid", "123456789"}, {"emv", "CONTACT"}},
          {{"cardtype", "VISADEBIT"}, {"auth_merchid", "123456789"}}}},
        {"users",
         {{"shop:lane1", {{"password", "pw"}, {"trantypes", all}}},
          {"shop:nocardtype", {{"password", "pw"}, {"trantypes", "sale|void|reversal|admin"}}},
          {"shop:notermload",
           {{"password", "pw"}, {"trantypes", "sale|void|reversal|admin|cardtype|emvcomplete"}}},
          {"shop:noreversal", {{"password", "pw"}, {"trantypes", "sale|void|admin|cardtype"}}}}}};
    Svc svc;
    ASSERT_TRUE(svc.start(rules)) << svc.s.err();
    std::string before = read_file(svc.h.ini());
    struct Case {
        const char *name;
        const char *user;
        const char *action;
        uint64_t caps;
        Pairs extra;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"keyed entry without a keypad",
         "shop:lane1",
         "cardrequest",
         0x40,
         {{"b_flags", "key"}},
         "INVALID_PARAM",
         "b_devicetype provided does not support KEY entry"},
        {"debit without PIN entry",
         "shop:lane1",
         "cardrequest",
         0x20,
         {{"b_cardclass", "debit"}},
         "INVALID_PARAM",
         "b_devicetype provided does not support PIN entry"},
        {"no card type permission",
         "shop:nocardtype",
         "txnrequest",
         0x60,
         {{"action", "sale"}, {"amount", "1.00"}},
         "INVALID_PARAM",
         "Missing cardtype permission"},
        {"chip terminal without terminal load permission",
         "shop:notermload",
         "txnrequest",
         0x61,
         {{"action", "sale"}, {"amount", "1.00"}},
         "INVALID_PARAM",
         "Missing termload permission"},
        {"no reversal permission",
         "shop:noreversal",
         "txnrequest",
         0x60,
         {{"action", "sale"}, {"amount", "1.00"}},
         "INVALID_PARAM",
         "Missing reversal permission"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        svc.term.script("open", {json{{"result", "SUCCESS"}, {"caps", c.caps}}});
        Pairs p = svc.device_request(c.action, nullptr, c.extra);
        for (auto &[k, v] : p)
            if (k == "username")
                v = c.user;
        sim::pos::Reply r = svc.answer(p);
        EXPECT_EQ(get(r, "b_errorcode"), c.code);
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
    }
    // Texts that would write into the INI file: refused, and the file is as it was.
    for (const char *key : {"b_device", "b_deviceidlemessage"}) {
        SCOPED_TRACE(key);
        Pairs p = svc.device_request("deviceinfo", nullptr);
        std::string evil = std::string(key) == "b_device" ? svc.term.device() : "Hello";
        evil += "\r\n[pellox]\r\nhost=evil.example";
        bool replaced = false;
        for (auto &[k, v] : p)
            if (k == key)
                v = evil, replaced = true;
        if (!replaced)
            p.emplace_back(key, evil);
        sim::pos::Reply r = svc.answer(p, Framing::Xml);
        EXPECT_EQ(get(r, "b_errorcode"), "INVALID_PARAM");
        EXPECT_EQ(read_file(svc.h.ini()), before);
    }
}

TEST(ModifyconfigE2E, AServerChangeTakesTheNextRequestToTheNewServer) {
    Svc svc;
    ASSERT_TRUE(svc.start({}, "sharedsecret=s\n")) << svc.s.err();
    sim::FakePellox b;
    ASSERT_TRUE(b.ok());
    sim::pos::Reply r = svc.answer({{"b_action", "modifyconfig"},
                                    {"b_sharedsecret", "s"},
                                    {"username", "shop:lane1"},
                                    {"password", "pw"},
                                    {"pellox.port", std::to_string(b.port())}});
    EXPECT_EQ(get(r, "verbiage"), "Configuration modified");
    std::string ini = read_file(svc.h.ini());
    EXPECT_NE(ini.find("port=" + std::to_string(b.port())), std::string::npos) << ini;
    EXPECT_NE(ini.find("; kept by hand"), std::string::npos) << ini;
    r = svc.answer({{"b_action", "passthrough"},
                    {"b_sharedsecret", "s"},
                    {"username", "shop:lane1"},
                    {"password", "pw"},
                    {"action", "settle"}});
    bool on_b = false;
    for (const auto &req : b.requests())
        on_b = on_b || req["params"].value("action", "") == "settle";
    EXPECT_TRUE(on_b) << get(r, "verbiage");
}

// P1 is held at the payment server; a configuration change waits for it,
// and P2, sent during the change, is parked and answered after it. A second
// change sent behind the first is refused at once as pending: its answer
// shows the first has begun, so P2 is sent only then.
TEST(ModifyconfigE2E, ARequestSentDuringTheChangeIsAnsweredAfterIt) {
    nlohmann::json rules = {{"rules", {{{"match", {{"action", "hold1"}}}, {"delay", 1}}}}};
    Svc svc;
    ASSERT_TRUE(svc.start(rules, "sharedsecret=s\n")) << svc.s.err();
    Pairs user = {{"b_sharedsecret", "s"}, {"username", "shop:lane1"}, {"password", "pw"}};
    auto with = [&](Pairs p) {
        p.insert(p.end(), user.begin(), user.end());
        return p;
    };
    TlsPipe p1, mc;
    ASSERT_TRUE(p1.open(svc.port) && mc.open(svc.port));
    ASSERT_TRUE(p1.send(
        stx_frame("p1", stx_body(with({{"b_action", "passthrough"}, {"action", "hold1"}})))));
    ASSERT_TRUE(reached_pellox(*svc.pellox, "hold1"));
    Pairs change = with({{"b_action", "modifyconfig"}, {"quilvar.idle_message", "Hi"}});
    ASSERT_TRUE(mc.send(stx_frame("mc", stx_body(change)) + stx_frame("again", stx_body(change))));
    auto rm = mc.wait_replies(1);
    ASSERT_EQ(rm.size(), 1u);
    ASSERT_EQ(rm[0].id, "again");
    ASSERT_EQ(rm[0].get("b_errorcode"), "PENDING_TRAN");
    ASSERT_TRUE(mc.send(
        stx_frame("p2", stx_body(with({{"b_action", "passthrough"}, {"action", "settle"}})))));
    rm = mc.wait_replies(3);
    ASSERT_EQ(rm.size(), 3u);
    EXPECT_EQ(rm[1].id, "mc") << "the parked request was answered before the change";
    EXPECT_EQ(rm[1].get("verbiage"), "Configuration modified");
    EXPECT_EQ(rm[2].id, "p2");
    EXPECT_EQ(p1.wait_replies(1).size(), 1u);
}

TEST(ShutdownE2E, AShutdownDuringASlowPassthroughAnswersAfterItAndExitsZero) {
    nlohmann::json rules = {{"rules", {{{"match", {{"action", "slow1"}}}, {"delay", 1}}}}};
    Svc svc;
    ASSERT_TRUE(svc.start(rules)) << svc.s.err();
    Pairs user = {{"username", "shop:lane1"}, {"password", "pw"}};
    TlsPipe slow, down;
    ASSERT_TRUE(slow.open(svc.port) && down.open(svc.port));
    Pairs p = user;
    p.emplace_back("b_action", "passthrough");
    p.emplace_back("action", "slow1");
    ASSERT_TRUE(slow.send(stx_frame("slow", stx_body(p))));
    ASSERT_TRUE(reached_pellox(*svc.pellox, "slow1"));
    Pairs d = user;
    d.emplace_back("b_action", "shutdown");
    ASSERT_TRUE(down.send(stx_frame("down", stx_body(d))));
    auto rd = down.wait_replies(1);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].get("verbiage"), "Shutdown");
    slow.read_some(1000);
    EXPECT_EQ(slow.replies().size(), 1u) << "the shutdown answered before the running request";
    ASSERT_TRUE(svc.s.ended(true));
    EXPECT_EQ(svc.s.exit_code, 0);
}

// A reply far larger than what a connection's output takes at once is still
// going out, to a POS that has not read it yet, when a shutdown ends the
// service: it still reaches the POS whole before the connection closes.
TEST(ShutdownE2E, AReplyStillGoingOutAtAShutdownArrivesWhole) {
    // The server's answer carries some 16 MiB, which the passthrough hands on.
    const std::string blob(16u << 20, 'q');
    nlohmann::json rules = {
        {"rules",
         {{{"match", {{"action", "bigone"}}}, {"reply", {{"code", "AUTH"}, {"blob", blob}}}}}}};
    Svc svc;
    ASSERT_TRUE(svc.start(rules)) << svc.s.err();
    Pairs user = {{"username", "shop:lane1"}, {"password", "pw"}};
    TlsPipe big, down;
    ASSERT_TRUE(big.open(svc.port) && down.open(svc.port));
    Pairs p = user;
    p.emplace_back("b_action", "passthrough");
    p.emplace_back("action", "bigone");
    ASSERT_TRUE(big.send(stx_frame("big", stx_body(p))));
    // The reply has begun: its first record is read, the rest left waiting.
    // Making a 16 MiB answer and its reply takes a while under a sanitizer on
    // a loaded machine, longer than the socket's own read timeout: a read
    // that timed out is tried again, up to a bound that is no timing claim.
    char first[16384];
    int n = -1;
    auto first_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (n <= 0 && std::chrono::steady_clock::now() < first_by) {
        n = SSL_read(big.ssl(), first, sizeof first);
        int why = n <= 0 ? SSL_get_error(big.ssl(), n) : SSL_ERROR_NONE;
        bool timed_out = why == SSL_ERROR_WANT_READ ||
                         (why == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        if (n <= 0 && !timed_out)
            break;
    }
    ASSERT_GT(n, 0);
    Pairs d = user;
    d.emplace_back("b_action", "shutdown");
    ASSERT_TRUE(down.send(stx_frame("down", stx_body(d))));
    auto rd = down.wait_replies(1, 60);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].get("verbiage"), "Shutdown");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!big.closed() && std::chrono::steady_clock::now() < until) big.read_some(200);
    const std::string all = std::string(first, size_t(n)) + big.got();
    EXPECT_EQ(all.find('\x03'), all.size() - 1) << all.size() << " bytes came";
    EXPECT_NE(all.find("blob=" + blob + "\r\n"), std::string::npos) << all.size() << " bytes came";
    ASSERT_TRUE(svc.s.ended(true));
    EXPECT_EQ(svc.s.exit_code, 0);
}

}  // namespace
