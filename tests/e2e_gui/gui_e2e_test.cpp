// The real quilvar-gui: the service with the Qt interface, on an X server of
// the test's own. The interface stays out of sight until a transaction
// takes it, the POS is answered while the main thread pumps the interface,
// and a start failure is shown in a message box that ends the program once
// acknowledged. Sales taken on the interface are typed through X as a
// keyboard-wedge reader or a clerk would, against the fake payment server,
// in both POS framings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "x_session.h"

// Names the framing in test listings (gtest finds it by argument lookup).
namespace sim::pos {
inline void PrintTo(Framing f, std::ostream *os) {
    *os << (f == Framing::Stx ? "STX" : "XML");
}
}  // namespace sim::pos

using namespace e2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

bool g_have_x = false;
std::string g_no_x;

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

std::string window_name(unsigned long w) {
    std::string out;
    capture("xdotool getwindowname " + std::to_string(w) + " 2>/dev/null", &out);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// An "ERROR" message box is the active window.
bool error_box_active() {
    unsigned long w = active_window();
    return w && window_name(w) == "ERROR";
}

void xdo(const std::string &args) {
    EXPECT_EQ(run("xdotool " + args), 0) << args;
}

// The whole screen, kept under the build tree for a person to look at.
void screenshot(const std::string &name) {
    std::string dir = QV_SCREENSHOT_DIR;
    run("mkdir -p '" + dir + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the page paint
    EXPECT_TRUE(save_screen_ppm(dir + "/service_" + name + ".ppm")) << name;
}

const char *kTrack =
    "%B4111111111111111^TEST/CARD^2812101000000000000?;4111111111111111=28121010000000000000?";

class GuiService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_have_x)
            GTEST_SKIP() << g_no_x;
        pellox = std::make_unique<sim::FakePellox>();
        ASSERT_TRUE(pellox->ok()) << pellox->error();
    }
    // more: further lines of the [quilvar] section.
    void write_ini(uint16_t port, const std::string &more = "") {
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n" + more,
                   0600);
    }
    // The service's windows that are on the screen, as xdotool lists them.
    std::string service_windows() const {
        std::string out;
        capture("xdotool search --onlyvisible --pid " + std::to_string(s.pid) + " 2>/dev/null",
                &out);
        return out;
    }
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
};

// A transaction taken on the interface: the POS on a thread of its own (its
// reply comes once the clerk is done) in the framing of the test's
// parameter, the clerk on the X server.
class GuiEntry : public GuiService, public ::testing::WithParamInterface<Framing> {
  protected:
    void SetUp() override {
        GuiService::SetUp();
        if (IsSkipped())
            return;
        // An EMV merchant: a card swiped on the interface goes as a
        // fallback for want of a chip reader.
        rules = {{"cardparams",
                  {{{"cardtype", "VISA"},
                    {"auth_merchid", "123456789"},
                    {"auth_proc", "tsys"},
                    {"indcode", "r"},
                    {"emv", "contact"}}}}};
        pellox->set_rules(rules);
        port = free_port();
        write_ini(port);
    }
    void TearDown() override { wait_reply(); }
    void start(const std::vector<std::string> &prefix = {}) {
        ASSERT_TRUE(s.start(h, {}, prefix));
        ASSERT_TRUE(s.wait_listening(port)) << s.err();
    }
    std::string framing_name() const { return GetParam() == Framing::Stx ? "stx" : "xml"; }
    bool ask(const Pairs &pairs, sim::pos::Reply *r) const {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 60000;
        std::string err;
        bool ok = sim::pos::send(o, GetParam(), "g-1", pairs, r, &err);
        if (!ok)
            std::fprintf(stderr, "POS: %s\n", err.c_str());
        return ok;
    }
    static Pairs with_login(Pairs p) {
        p.insert(p.end(), {{"username", "shop:clerk"}, {"password", "secret"}});
        return p;
    }
    static Pairs sale(const std::string &b_id, const Pairs &more = {}) {
        Pairs p = {
            {"b_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}, {"b_id", b_id}};
        p.insert(p.end(), more.begin(), more.end());
        return with_login(p);
    }
    // Sends in the background; the reply lands in *r.
    void ask_later(const Pairs &pairs, sim::pos::Reply *r) {
        pos.emplace_back([this, pairs, r] { EXPECT_TRUE(ask(pairs, r)) << s.err(); });
    }
    void wait_reply() {
        for (auto &t : pos) t.join();
        pos.clear();
    }
    // The dialog shows the page of that title, is the active window and
    // has the keyboard at the X server: what is typed now reaches it.
    // Answers the dialog's window, 0 when that never came about.
    unsigned long showing(const std::string &title) const {
        unsigned long w = 0;
        bool yes = until([&] {
            w = active_window();
            return w && window_name(w) == title && has_input_focus(w);
        });
        if (!yes)
            ADD_FAILURE() << "no \"" << title << "\" page with the keyboard; active window ["
                          << window_name(active_window()) << "]; stderr " << s.err();
        return yes ? w : 0;
    }
    bool dialog_hidden() const {
        return until([&] { return service_windows().empty(); });
    }
    // The transaction b_id is over: the service has forgotten it (and so
    // let the interface go, which it does a moment after the reply; a sale
    // sent before that is refused as DEVICE_INUSE) and its dialog is off
    // the screen, so that showing() cannot take its page for the next
    // transaction's.
    void ended(const std::string &b_id) {
        EXPECT_TRUE(until([&] {
            sim::pos::Reply st;
            return ask(with_login({{"b_action", "status"}, {"b_id", b_id}}), &st) &&
                   get(st, "b_errorcode") == "UID_NOT_FOUND";
        })) << b_id
            << " still known long after its reply";
        EXPECT_TRUE(dialog_hidden()) << b_id;
    }
    // Presses the page's Cancel button with the mouse. The dialog has a
    // fixed size of 400 x 300 in the normal mode, and the button box sits in
    // its bottom right corner, Cancel last.
    void click_cancel(unsigned long dialog) {
        xdo("mousemove --window " + std::to_string(dialog) + " 349 277 click 1");
    }
    std::vector<json> sent(const std::string &action) const {
        std::vector<json> out;
        for (auto &r : pellox->requests())
            if (r["params"].value("action", "") == action)
                out.push_back(r["params"]);
        return out;
    }

    json rules;
    uint16_t port = 0;
    std::vector<std::thread> pos;
};

// The reader types the track in one burst; the entry completes once, the
// card goes to the server as a fallback swipe, and the dialog shows the
// status page while the server answers, then goes away with the
// transaction. A POS status request for the same b_id meanwhile reads the
// transaction's state and leaves the page alone.
TEST_P(GuiEntry, SwipedCardIsApprovedOnceAndTheDialogShowsTheStatusPageMeanwhile) {
    // The sale is held a moment at the server, so the status page can be
    // seen while the service waits for it.
    rules["delays"] = {{"sale", 2}};
    pellox->set_rules(rules);
    start();
    sim::pos::Reply r;
    ask_later(sale("gs-1"), &r);
    unsigned long dialog = showing("Swipe Card...");
    ASSERT_NE(dialog, 0u);
    screenshot("swipe_" + framing_name());

    sim::pos::Reply st;
    ASSERT_TRUE(ask(with_login({{"b_action", "status"}, {"b_id", "gs-1"}}), &st));
    EXPECT_EQ(get(st, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(st, "verbiage"), "Waiting for swipe");
    ASSERT_EQ(showing("Swipe Card..."), dialog);

    xdo(std::string("type --delay 5 '") + kTrack + "'");
    // The page changes at the interface's next pump, which may come after
    // the sale is out; the server holds the sale long enough to see it.
    ASSERT_TRUE(until([&] { return !sent("sale").empty(); })) << s.err();
    EXPECT_TRUE(until([&] { return window_name(dialog) == "Status.."; }));
    EXPECT_TRUE(mapped(dialog));
    screenshot("status_" + framing_name());
    wait_reply();

    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "APPROVED");
    auto sales = sent("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("trackdata", ""), kTrack);
    EXPECT_EQ(sales[0].value("emv_fallback", ""), "nochipterm");
    EXPECT_EQ(sent("cardtype").size(), 1u);
    EXPECT_TRUE(dialog_hidden());
    EXPECT_FALSE(s.ended(false)) << s.err();
}

// Samples of what keyboard-wedge readers type: made-up cipher text, test
// card numbers.
const std::string kMasked1 = "%B4111********1111^TEST/CARD^2512***?";
const std::string kMasked2 = ";4111********1111=2512***?";
const std::string kKsn = "629949012C0000000001";

std::string hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// An ID TECH hexadecimal record around type and body, its length counting
// all but the 12 characters of frame.
std::string idtech(const std::string &type, const std::string &body) {
    std::string rest = type + body + "C3A503";
    unsigned len = unsigned(6 + rest.size() - 12);
    return "02" + hex2(len) + hex2(len >> 8) + rest;
}

struct WedgeSample {
    const char *name;
    std::string text;
    std::map<std::string, std::string> sent;  // keys of the sale upstream
};

std::vector<WedgeSample> wedge_samples() {
    std::string enc1(80, 'A'), enc2(64, 'B');
    return {
        {"ID TECH pipe",
         kMasked1 + kMasked2 + "|0600|A1B2C3|D4E5F6||||0000000||" + kKsn + "|1A2B||3C4D",
         {{"e_trackdata", "A1B2C3|D4E5F6"}, {"e_id", "Drovelle|" + kKsn}}},
        {"ID TECH hexadecimal swipe",
         idtech("80", "00" + hex2(37) + hex2(26) + hex2(0) + "03" + "83" + kMasked1 + kMasked2 +
                          enc1 + enc2 + kKsn),
         {{"e_trackdata", enc1 + "|" + enc2}, {"e_id", "Drovelle|" + kKsn}}},
        {"ID TECH hexadecimal keyed",
         // The expiry goes as YYMM, its character codes in hexadecimal.
         idtech("85", "00" + hex2(0) + hex2(0) + hex2(0) + hex2(5) + hex2(13) +
                          std::string(32, 'E') + std::string(40, 'D') + "04" + "32383132" +
                          hex2(5) + "3132333435" + kKsn),
         {{"e_datafield", std::string(32, 'E')},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn},
          {"expdate", "1228"},
          {"zip", "12345"}}},
        {"Heartland",
         "<E1234567" + kMasked1 + "|QUJDREVG|MTIz|" + kMasked2 + "|R0hJSktM|NDU2|01|||OTk5OQ==|>",
         {{"e_trackdata", "QUJDREVG|R0hJSktM"}, {"e_id", "Voltage|OTk5OQ=="}}},
    };
}

// What is no card never leaves the swipe page: a stray key, a Return and
// half a megabyte pasted are dropped, the page waits on, and a Cancel then
// ends a sale the payment server never heard of. A clear-track swipe and
// each reader's format are sent as they always were.
TEST_P(GuiEntry, SwipePageSendsOnlyCardsAndEachFormatAsBefore) {
    start();
    sim::pos::Reply r;
    ask_later(sale("gw-1"), &r);
    unsigned long dialog = showing("Swipe Card...");
    ASSERT_NE(dialog, 0u);
    // Longer than two poll ticks, so what was typed has been judged.
    auto judged = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); };
    xdo("type a");
    judged();
    ASSERT_EQ(showing("Swipe Card..."), dialog);
    xdo("key Return");
    judged();
    ASSERT_EQ(showing("Swipe Card..."), dialog);
    {
        ClipboardText paste("%B" + std::string(500000, '4') + "?");
        ASSERT_TRUE(paste.ok()) << "xclip could not take the clipboard";
        xdo("key ctrl+v");
        judged();
    }
    ASSERT_EQ(showing("Swipe Card..."), dialog);
    screenshot("swipe_after_junk_" + framing_name());
    click_cancel(dialog);
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "CANCELED");
    // Only the log-in and the merchant's settings went to the server.
    EXPECT_TRUE(sent("cardtype").empty());
    EXPECT_TRUE(sent("sale").empty());
    ended("gw-1");

    ask_later(sale("gw-2"), &r);
    ASSERT_NE(showing("Swipe Card..."), 0u);
    xdo(std::string("type --delay 5 '") + kTrack + "'");
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    ASSERT_EQ(sent("sale").size(), 1u);
    EXPECT_EQ(sent("sale").back().value("trackdata", ""), kTrack);
    ended("gw-2");

    int n = 3;
    for (const WedgeSample &w : wedge_samples()) {
        SCOPED_TRACE(w.name);
        size_t before = sent("sale").size();
        std::string id = "gw-" + std::to_string(n++);
        ask_later(sale(id), &r);
        ASSERT_NE(showing("Swipe Card..."), 0u);
        {
            // Pasted whole: a key lost or shifted wrongly by xdotool on a busy
            // machine would make the record no card, and the page would rightly
            // wait on. The typed path is the clear track's above.
            ClipboardText paste(w.text);
            ASSERT_TRUE(paste.ok()) << "xclip could not take the clipboard";
            xdo("key ctrl+v");
            wait_reply();
        }
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "verbiage");
        auto sales = sent("sale");
        ASSERT_EQ(sales.size(), before + 1);
        for (const auto &[key, value] : w.sent)
            EXPECT_EQ(sales.back().value(key, ""), value) << key;
        EXPECT_FALSE(sales.back().contains("trackdata"));
        ended(id);
    }
}

// A ZIP pasted with a TAB in it is refused, and what the clerk types
// instead goes upstream; Return in the empty expiry field says why, as OK
// does (the screenshot shows "Expiration date cannot be empty").
TEST_P(GuiEntry, AZipTakesNoTabAndReturnInAnEmptyExpirySaysWhy) {
    start();
    sim::pos::Reply r;
    ask_later(sale("gr-1", {{"b_flags", "key|avs"}, {"account", "4111111111111111"}}), &r);
    ASSERT_NE(showing("Enter Card Information..."), 0u);
    xdo("key Tab Tab");  // past the expiry to the ZIP (no gift PIN or CVV asked)
    {
        ClipboardText paste("4111\t1111");
        ASSERT_TRUE(paste.ok()) << "xclip could not take the clipboard";
        xdo("key ctrl+v");
    }
    xdo("type 12345");
    xdo("key shift+Tab");  // back to the empty expiry
    xdo("key Return");
    ASSERT_TRUE(until(error_box_active)) << "Return in the empty expiry showed no box";
    screenshot("keyed_return_in_empty_expiry_" + framing_name());
    EXPECT_TRUE(sent("sale").empty());
    EXPECT_EQ(run("wmctrl -c ERROR"), 0);
    ASSERT_NE(showing("Enter Card Information..."), 0u);
    xdo("type 1228");
    xdo("key Return");
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    auto sales = sent("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("expdate", ""), "1228");
    EXPECT_EQ(sales[0].value("zip", ""), "12345");
}

// Touchscreen mode at 800 x 600: the keyed and phone pages as the clerk
// sees them with the longest values typed (screenshots under the build
// tree; the dialog's own test measures the fields), and what was typed
// goes upstream.
TEST_P(GuiEntry, TouchscreenPagesTakeTheLongestValues) {
    write_ini(port, "guimode=touchscreen\n");
    start();
    sim::pos::Reply r;
    ask_later(sale("gz-1", {{"b_flags", "key|cvv|avs"}}), &r);
    unsigned long dialog = showing("Enter Card Information...");
    ASSERT_NE(dialog, 0u);
    std::string geometry;
    capture("xdotool getwindowgeometry " + std::to_string(dialog), &geometry);
    EXPECT_NE(geometry.find("800x600"), std::string::npos) << geometry;
    xdo("type 4111111111111111111");
    xdo("key Tab");
    xdo("type 1228");
    xdo("key Tab");
    xdo("type 1234");
    xdo("key Tab");
    xdo("type 123456789");
    screenshot("keyed_touchscreen_" + framing_name());
    xdo("key Return");
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    auto sales = sent("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("account", ""), "4111111111111111111");
    EXPECT_EQ(sales[0].value("expdate", ""), "1228");
    EXPECT_EQ(sales[0].value("cv", ""), "1234");
    EXPECT_EQ(sales[0].value("zip", ""), "123456789");
    ended("gz-1");

    ask_later(with_login({{"b_action", "reqinput"}, {"b_inputtype", "phonenum"}, {"b_id", "gz-2"}}),
              &r);
    ASSERT_NE(showing("Enter Phone Number..."), 0u);
    xdo("type 5551234567");
    screenshot("phone_touchscreen_" + framing_name());
    xdo("key Return");
    wait_reply();
    EXPECT_EQ(get(r, "b_input"), "5551234567");
}

// The POS prefills an account and a CVV of its own; the clerk corrects the
// account, types a CVV, forgets the expiry and is told so, then fills it:
// what goes upstream is what the clerk typed.
TEST_P(GuiEntry, KeyedEntryChecksTheExpiryAndSendsTheFieldsAsTyped) {
    start();
    sim::pos::Reply r;
    ask_later(
        sale("gk-1", {{"b_flags", "key|cvv"}, {"account", "4111111111111112"}, {"cv", "999"}}), &r);
    ASSERT_NE(showing("Enter Card Information..."), 0u);
    screenshot("keyed_" + framing_name());
    // The account field has the focus: correct its last digit, leave the
    // expiry empty, type the CVV.
    xdo("key End BackSpace");
    xdo("type 1");
    xdo("key Tab Tab");
    xdo("type 123");
    xdo("key Return");
    ASSERT_TRUE(until(error_box_active));
    // (Its text is the dialog's own test's business; the screenshot shows it.)
    screenshot("keyed_error_" + framing_name());
    EXPECT_TRUE(sent("sale").empty());
    EXPECT_EQ(run("wmctrl -c ERROR"), 0);
    ASSERT_NE(showing("Enter Card Information..."), 0u);
    xdo("key shift+Tab");
    xdo("type 1228");
    xdo("key Return");
    wait_reply();

    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    auto sales = sent("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].value("account", ""), "4111111111111111");
    EXPECT_EQ(sales[0].value("expdate", ""), "1228");
    EXPECT_EQ(sales[0].value("cv", ""), "123");
    EXPECT_FALSE(sales[0].contains("trackdata"));
    EXPECT_TRUE(dialog_hidden());
}

TEST_P(GuiEntry, PhoneNumberComesBackAsInput) {
    start();
    sim::pos::Reply r;
    ask_later(with_login({{"b_action", "reqinput"}, {"b_inputtype", "phonenum"}, {"b_id", "gp-1"}}),
              &r);
    ASSERT_NE(showing("Enter Phone Number..."), 0u);
    screenshot("phone_" + framing_name());
    xdo("type 5551234567");
    xdo("key Return");
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "Response received");
    EXPECT_EQ(get(r, "b_input"), "5551234567");
    EXPECT_TRUE(dialog_hidden());
}

// The interface is the first sale's until it ends: a second one is refused
// meanwhile, Cancel ends the first, and the next sale gets the page again.
TEST_P(GuiEntry, CancelEndsTheSaleAndASecondSaleMeanwhileIsRefused) {
    start();
    sim::pos::Reply r;
    ask_later(sale("gc-1"), &r);
    unsigned long dialog = showing("Swipe Card...");
    ASSERT_NE(dialog, 0u);

    sim::pos::Reply other;
    ASSERT_TRUE(ask(sale("gc-2"), &other));
    EXPECT_EQ(get(other, "b_errorcode"), "DEVICE_INUSE");
    EXPECT_EQ(get(other, "verbiage"), "GUI is currently in use by another caller");

    click_cancel(dialog);
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "CANCELED");
    EXPECT_EQ(get(r, "verbiage"), "Transaction canceled");
    EXPECT_TRUE(sent("sale").empty());
    ended("gc-1");

    sim::pos::Reply next;
    ask_later(sale("gc-3"), &next);
    dialog = showing("Swipe Card...");
    ASSERT_NE(dialog, 0u);
    click_cancel(dialog);
    wait_reply();
    EXPECT_EQ(get(next, "b_errorcode"), "CANCELED");
    EXPECT_TRUE(sent("sale").empty());
}

TEST_P(GuiEntry, EntryNobodyAnswersTimesOut) {
    // The shipped quarter of an hour is cut short through the environment.
    start({"env", "QUILVAR_GUI_ENTRY_TIMEOUT_MS=1500"});
    sim::pos::Reply r;
    ask_later(sale("gt-1"), &r);
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "TIMEOUT");
    EXPECT_EQ(get(r, "verbiage"), "Transaction timeout");
    EXPECT_TRUE(sent("sale").empty());
    EXPECT_TRUE(dialog_hidden());
}

// A wedge reader's keystrokes must always reach the dialog: Escape and the
// window manager's close leave it on the screen with its entry, and when
// another window takes the focus the dialog takes it back.
TEST_P(GuiEntry, DialogStaysOnTheScreenAndTakesTheFocusBack) {
    start();
    sim::pos::Reply r;
    ask_later(sale("gf-1"), &r);
    unsigned long dialog = showing("Swipe Card...");
    ASSERT_NE(dialog, 0u);
    xdo("key Escape");
    EXPECT_EQ(run("wmctrl -i -c " + std::to_string(dialog)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(mapped(dialog));
    ASSERT_EQ(showing("Swipe Card..."), dialog);

    OtherWindow other_window;
    unsigned long other = other_window.id();
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(until([&] { return mapped(other); }));
    EXPECT_EQ(run("wmctrl -i -a " + std::to_string(other)), 0);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(until([&] { return active_window() == dialog; }));
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - asked)
                       .count();
    std::printf("dialog active again %lld ms after the other window was activated\n", ms);

    // Still the same entry: the card typed now completes the sale.
    ASSERT_EQ(showing("Swipe Card..."), dialog);
    xdo(std::string("type --delay 5 '") + kTrack + "'");
    wait_reply();
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(sent("sale").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Framings, GuiEntry, ::testing::Values(Framing::Stx, Framing::Xml),
                         [](const ::testing::TestParamInfo<Framing> &info) {
                             return std::string(info.param == Framing::Stx ? "Stx" : "Xml");
                         });

TEST_F(GuiService, AnswersThePosWithTheInterfaceOutOfSight) {
    uint16_t port = free_port();
    write_ini(port);
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    for (auto framing : {Framing::Stx, Framing::Xml}) {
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
    EXPECT_EQ(service_windows(), "");
    EXPECT_FALSE(s.ended(false)) << s.err();
}

// The same request on the build without an interface is refused: it
// cannot be taken there at all.
TEST_F(GuiService, QuilvarNoguiRefusesAGuiOnlySale) {
    ASSERT_EQ(unlink(h.binary.c_str()), 0);
    ASSERT_EQ(symlink(QV_NOGUI_BINARY, h.binary.c_str()), 0);
    uint16_t port = free_port();
    write_ini(port);
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    for (auto framing : {Framing::Stx, Framing::Xml}) {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 15000;
        sim::pos::Reply r;
        std::string err;
        ASSERT_TRUE(sim::pos::send(o, framing, "g-1",
                                   {{"b_action", "txnrequest"},
                                    {"action", "sale"},
                                    {"amount", "10.00"},
                                    {"b_flags", "guionly"},
                                    {"username", "shop:clerk"},
                                    {"password", "secret"}},
                                   &r, &err))
            << err;
        EXPECT_EQ(get(r, "b_errorcode"), "INVALID_USE");
        EXPECT_EQ(get(r, "verbiage"), "GUI only requested but GUI not supported");
    }
    EXPECT_EQ(service_windows(), "");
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
        capture("xdotool search --onlyvisible --name '^ERROR$' 2>/dev/null", &box);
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
        g_have_x = true;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    return RUN_ALL_TESTS();
}
