// The real quilvar-gui: the service with the Qt interface, on an X server of
// the test's own. The interface stays out of sight until a transaction
// takes it, the POS is answered while the main thread pumps the interface,
// and a start failure is shown in a message box that ends the program once
// acknowledged.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "x_session.h"

using namespace e2e;
using nlohmann::json;
using sim::pos::Pairs;

namespace {

XSession *g_x = nullptr;
std::string g_no_x;

std::string get(const sim::pos::Reply &r, const std::string &key) {
    for (auto &[k, v] : r.pairs)
        if (k == key)
            return v;
    return "<none>";
}

// Windows of the given title that are mapped, as xdotool finds them.
std::string visible_windows(const std::string &title) {
    std::string out;
    capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null", &out);
    return out;
}

// Polls pred for up to 30 s: the X server and the service may be slow on a
// busy machine, and only the outcome counts.
bool until(const std::function<bool()> &pred) {
    for (int i = 0; i < 1500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class GuiService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_x)
            GTEST_SKIP() << g_no_x;
        pellox = std::make_unique<sim::FakePellox>();
        ASSERT_TRUE(pellox->ok()) << pellox->error();
    }
    void write_ini(uint16_t port) {
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                   0600);
    }
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
};

// A sale taken on the interface: the service with its interface, the POS on
// a thread of its own (its reply comes once the clerk is done), and the
// POS's status request to see which entry the transaction waits in.
class GuiEntry : public GuiService {
  protected:
    void SetUp() override {
        GuiService::SetUp();
        if (IsSkipped())
            return;
        // An EMV merchant: a card swiped on the interface goes as a
        // fallback for want of a chip reader.
        pellox->set_rules({{"cardparams",
                            {{{"cardtype", "VISA"}, {"auth_merchid", "123456789"},
                              {"auth_proc", "tsys"}, {"indcode", "r"}, {"emv", "contact"}}}}});
        port = free_port();
        write_ini(port);
    }
    void TearDown() override {
        for (auto &t : pos)
            if (t.joinable())
                t.join();
    }
    void start(const std::vector<std::string> &prefix = {}) {
        ASSERT_TRUE(s.start(h, {}, prefix));
        ASSERT_TRUE(s.wait_listening(port)) << s.err();
    }
    bool ask(const Pairs &pairs, sim::pos::Reply *r) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 60000;
        std::string err;
        bool ok = sim::pos::send(o, sim::pos::Framing::Stx, "g-1", pairs, r, &err);
        if (!ok)
            std::fprintf(stderr, "POS: %s\n", err.c_str());
        return ok;
    }
    static Pairs sale(const std::string &b_id, const Pairs &more = {}) {
        Pairs p = {{"b_action", "txnrequest"}, {"action", "sale"},   {"amount", "10.00"},
                   {"b_id", b_id},             {"username", "shop:clerk"}, {"password", "secret"}};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }
    // Sends in the background; the reply lands in *r.
    void ask_later(const Pairs &pairs, sim::pos::Reply *r) {
        pos.emplace_back([this, pairs, r] { ASSERT_TRUE(ask(pairs, r)) << s.err(); });
    }
    void wait_reply() {
        for (auto &t : pos) t.join();
        pos.clear();
    }
    // The dialog shows the page of that title and has the keyboard. (The
    // page is told by its title; a POS status request of the same b_id would
    // take the interface for itself, so it is not used to look.)
    ::testing::AssertionResult showing(const std::string &title) const {
        std::string active;
        bool yes = until([&] {
            capture("xdotool getactivewindow getwindowname 2>/dev/null", &active);
            return active == title + "\n";
        });
        if (yes)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "active window [" << active << "]; stderr "
                                             << s.err();
    }
    bool dialog_hidden() const {
        return until([&] { return visible_windows("Quilvar").empty(); });
    }
    std::vector<json> sales() const {
        std::vector<json> out;
        for (auto &r : pellox->requests())
            if (r["params"].value("action", "") == "sale")
                out.push_back(r["params"]);
        return out;
    }

    uint16_t port = 0;
    std::vector<std::thread> pos;
};

TEST_F(GuiEntry, EntryNobodyAnswersTimesOut) {
    // The shipped quarter of an hour is cut short through the environment.
    start({"env", "QUILVAR_GUI_ENTRY_TIMEOUT_MS=1500"});
    sim::pos::Reply r;
    ask_later(sale("gt-1"), &r);
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "TIMEOUT");
    EXPECT_TRUE(sales().empty());
    EXPECT_TRUE(dialog_hidden());
}

TEST_F(GuiService, AnswersThePosWithTheInterfaceOutOfSight) {
    uint16_t port = free_port();
    write_ini(port);
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    for (auto framing : {sim::pos::Framing::Stx, sim::pos::Framing::Xml}) {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 15000;
        sim::pos::Reply r;
        std::string err;
        ASSERT_TRUE(sim::pos::send(o, framing, "g-1", {{"b_action", "ping"}}, &r, &err)) << err;
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "verbiage"), "PONG");
    }
    EXPECT_EQ(visible_windows("Quilvar"), "");
    EXPECT_FALSE(s.ended(false)) << s.err();
}

TEST_F(GuiService, StartFailureIsShownUntilAcknowledged) {
    // The listener's port is taken on both loopback addresses, so the start
    // fails.
    uint16_t port = 0;
    int taken = bind_listen("127.0.0.1", 0, &port);
    ASSERT_GE(taken, 0);
    int taken6 = have_ipv6_loopback() ? bind_listen("::1", port) : -1;
    write_ini(port);
    ASSERT_TRUE(s.start(h, {}));
    std::string box;
    for (int i = 0; i < 300 && box.empty() && !s.ended(false); i++) {
        box = visible_windows("ERROR");
        usleep(100000);
    }
    ASSERT_FALSE(box.empty()) << "no error box; stderr: " << s.err();
    EXPECT_FALSE(s.ended(false)) << "the program ended before the box was acknowledged";
    EXPECT_EQ(run("wmctrl -c ERROR"), 0);
    ASSERT_TRUE(s.ended(true));
    EXPECT_EQ(s.exit_code, 2);
    close(taken);
    if (taken6 >= 0)
        close(taken6);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; i++) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    XSession x;
    if (!listing && x.start(&g_no_x)) {
        g_x = &x;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    return RUN_ALL_TESTS();
}
