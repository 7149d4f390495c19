// The shipped quilvar-nogui (and so the shipped libjdevices.so with its TCPX
// driver) against the fake TCPX terminal over a pseudo-terminal as a serial
// port, in both POS framings: deviceinfo answers what the terminal said,
// reqconfirm answers the cardholder's key, reqinput (which a TCPX terminal
// cannot do) is refused with nothing sent, a POS cancel ends a confirm once,
// and deviceload loads the terminal once per load id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_support/pos_rig.h"
#include "fake_tcpx.h"

using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

using e2e::until;

// The rules are empty because no test here makes a sale; the card parameters are all the server
// has to offer.
json merchant() {
    json visa = {{"cardtype", "VISA"},
                 {"auth_merchid", "123456789"},
                 {"auth_proc", "tsys"},
                 {"indcode", "r"},
                 {"emv", "CONTACT|CONTACTLESS"}};
    return {{"cardparams", json::array({visa})}, {"rules", json::array()}};
}

struct Rig : e2e::PosRig {
    std::unique_ptr<faketcpx::Terminal> term;
    std::string device;

    // The terminal is created before its path can go into device, and its model and serial are set
    // before the service starts and can ask for them.
    bool start() {
        sim::FakePellox::Options o;
        o.rules = merchant();
        bool up = start_pellox(o);
        term = faketcpx::Terminal::pty();
        if (!up || !term)
            return false;
        term->with_state([](faketcpx::State &st) {
            st.model = "iSC480";
            st.serial = "123456 000000AB";
        });
        device = "SER:" + term->device_path();
        return start_service();
    }
    // One counter for all users keeps every b_id distinct: the first test sends shop:info-1, then
    // shop:confirm-2 and shop:confirm-3. It is mutable because request() is const, and it has no
    // lock, so build requests on one thread.
    mutable int requests = 0;
    Pairs request(const std::string &user, const char *action, Pairs extra = {}) const {
        std::string id = user + "-" + std::to_string(++requests);
        Pairs p = {{"b_action", action}, {"username", user},   {"password", "pw"},
                   {"b_id", id},         {"b_device", device}, {"b_devicetype", "ingenico_tcpx"}};
        // Extra pairs are appended and replace nothing, so a key already in p would appear twice.
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // A failed exchange is recorded as a test failure but does not stop the test, so a caller with
    // a running thread still gets to join it.
    bool send(Framing f, const Pairs &pairs, sim::pos::Reply *r) const {
        std::string e;
        bool ok = PosRig::send(f, pairs, r, &e, 60000);
        EXPECT_TRUE(ok) << e;
        return ok;
    }
    // The count covers the whole packet list, not one request, so callers compare two readings.
    int emv_packets() const {
        int n = 0;
        for (const faketcpx::HostPacket &hp : term->host_packets()) n += hp.type == 4;
        return n;
    }
};

TEST(TcpxE2E, InfoConfirmAndInputThroughTheService) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(f == Framing::Stx ? "stx" : "xml");
        sim::pos::Reply info = rig.ask(rig.request("shop:info", "deviceinfo"), f);
        EXPECT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
        EXPECT_EQ(get(info, "device_model"), "iSC480");
        // The terminal's serial "123456 000000AB" is expected with its groups swapped and the
        // zeros gone.
        EXPECT_EQ(get(info, "serialnum"), "AB123456");

        for (char key : {'F', 'E'}) {
            // The key is set before the request because ask() returns only with the reply.
            // Assigning the list also drops any key left from the round before.
            rig.term->with_state([&](faketcpx::State &s) { s.keys = {key}; });
            sim::pos::Reply r =
                rig.ask(rig.request("shop:confirm", "reqconfirm", {{"b_message", "OK?"}}), f);
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            EXPECT_EQ(get(r, "b_confirmed"), key == 'F' ? "yes" : "no");
        }

        // Marks where the refused request begins, so that the loop below looks only at frames
        // received after this point.
        int frames = (int)rig.term->received().size();
        sim::pos::Reply in =
            rig.ask(rig.request("shop:input", "reqinput", {{"b_inputtype", "zip"}}), f);
        EXPECT_NE(get(in, "b_errorcode"), "SUCCESS") << in.raw;
        // The open and close of the request's session aside, no input asked.
        for (size_t i = (size_t)frames; i < rig.term->received().size(); i++)
            EXPECT_NE(rig.term->received()[i].substr(0, 3), "6C.");
    }
}

TEST(TcpxE2E, PosCancelDuringAConfirmEndsItOnce) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    // The cardholder never answers the question (the service's own
    // displays are answered).
    rig.term->arm({faketcpx::FaultKind::Silence, "58.A040", 1, 0});
    // The service's own displays use this frame too, so the wait below looks for a count above
    // this one rather than for a first frame.
    int before = rig.term->received_count("58.A040");
    sim::pos::Reply r;
    Pairs confirm = rig.request("shop:cancel", "reqconfirm", {{"b_message", "OK?"}});
    // The cancel has to name the confirm's b_id, which request() generated, so it is read back
    // from the pairs.
    std::string id;
    for (auto &kv : confirm)
        if (kv.first == "b_id")
            id = kv.second;
    // ask() blocks until the confirm is answered, so it runs on its own thread while this one
    // sends the cancel. The thread writes r by reference; r must not be read before the join.
    std::thread request([&] { r = rig.ask(confirm, Framing::Stx); });
    // Waiting for the question to reach the terminal makes the cancel hit a confirm in progress,
    // not one still starting.
    bool asked = until([&] { return rig.term->received_count("58.A040") > before; }, 30000);
    sim::pos::Reply cr;
    rig.send(
        Framing::Xml,
        {{"b_action", "cancel"}, {"b_id", id}, {"username", "shop:cancel"}, {"password", "pw"}},
        &cr);
    // Join before the assertion: ASSERT_TRUE returns from the test on failure, and destroying a
    // thread that is still joinable ends the process.
    request.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(get(r, "b_errorcode"), "CANCELED") << r.raw;
    EXPECT_GE(rig.term->received_count("50."), 1);
    // A second confirm under a new id shows that the cancelled one left the terminal usable.
    sim::pos::Reply next =
        rig.ask(rig.request("shop:after", "reqconfirm", {{"b_message", "OK?"}}), Framing::Stx);
    // The transcript is gathered after the second confirm, so a failure message shows both
    // exchanges with their times.
    std::string t;
    for (const faketcpx::TranscriptEntry &e : rig.term->transcript())
        t += std::to_string(e.ms) + (e.from_host ? " -> " : " <- ") + e.kind + " " + e.decoded +
             "\n";
    EXPECT_EQ(get(next, "b_errorcode"), "SUCCESS") << next.raw << t;
    EXPECT_EQ(get(next, "b_confirmed"), "yes");
}

TEST(TcpxE2E, DeviceLoadLoadsOncePerLoadId) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    json fixtures = sim::termload_fixtures();
    ASSERT_TRUE(fixtures.is_object());
    // Taken from the fixtures, so the frame counted below follows the load id they define.
    std::string loadid = fixtures["loadid"]["id"];
    sim::pos::Reply r = rig.ask(rig.request("shop:load", "deviceload"), Framing::Stx);
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    // A copy taken after the reply, so the checks on it see the finished load.
    faketcpx::State st = rig.term->state();
    EXPECT_TRUE(st.init.complete) << st.init.error;
    EXPECT_FALSE(st.init.aids.empty());
    EXPECT_EQ(rig.term->received_count("60.1" + loadid), 1);
    // Read after the first load as the baseline: the second request must succeed and still leave
    // this count unchanged. It goes over the other framing, so the skip cannot depend on how the
    // POS connects.
    int packets = rig.emv_packets();
    sim::pos::Reply again = rig.ask(rig.request("shop:load", "deviceload"), Framing::Xml);
    EXPECT_EQ(get(again, "b_errorcode"), "SUCCESS") << again.raw;
    EXPECT_EQ(rig.emv_packets(), packets) << "no image the second time";
}

}  // namespace
