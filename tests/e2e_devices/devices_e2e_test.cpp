// The service's test build end to end over TLS: the device lists and the
// shutdown of a service without an INI file.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "e2e_support/service_harness.h"
#include "e2e_txn/txn_e2e_rig.h"
#include "fake_pellox.h"
#include "jdevices/jd_enumerate.h"
#include "jdevices/jd_strings.h"
#include "pos_client.h"
#include "scripted_peer.h"

using namespace e2e;
using namespace txne2e;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// Runs the real service as a POS would see it, with a fake payment server behind it where the test
// writes an INI file. Running starts the fake first, because its port goes into that INI file, and
// returns only once the service listens. The tests then send requests through ask, some in both
// framings, and judge the reply text, the INI file on disk or the exit code. Whatever the service
// reads at startup, such as the INI file or an environment variable, has to be in place before
// start is called.
bool ask(uint16_t port, const Pairs &request, sim::pos::Reply *r, Framing f = Framing::Stx) {
    sim::pos::Options o;
    o.port = port;
    o.insecure = true;
    o.timeout_ms = 15000;
    std::string err;
    bool ok = sim::pos::send(o, f, "d-1", request, r, &err);
    // A failed exchange is recorded here with its error text. ASSERT macros need a void function,
    // so the result is returned and the caller's ASSERT_TRUE ends the test before it reads an
    // unfilled reply.
    EXPECT_TRUE(ok) << err;
    return ok;
}

// Members are destroyed in reverse order: pellox goes first, then s, and h last, so the home
// outlives the service started in it.
struct Running {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    bool start(const std::string &quilvar_section = "") {
        pellox = std::make_unique<sim::FakePellox>();
        if (!pellox->ok())
            return false;
        port = free_port();
        h.make_conf();
        // quilvar_section lands directly behind the port line, still inside [quilvar], so it takes
        // bare key lines that each end in a newline, such as "sharedsecret=s\n". The leading
        // comment is a marker that the modifyconfig test looks for after the rewrite.
        write_file(
            h.ini(),
            "; kept by hand\n[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                "\n[quilvar]\nport=" + std::to_string(port) + "\n" + quilvar_section,
            0600);
        return s.start(h, {}) && s.wait_listening(port);
    }
};

// Returns only rows closed by CRLF: "a\r\nb\r\nc" gives "a" and "b", and the unterminated "c" is
// dropped. Empty input gives no rows, which is why callers check for that before reading rows[0].
std::vector<std::string> lines(const std::string &csv) {
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = csv.find("\r\n", at)) != std::string::npos) {
        out.push_back(csv.substr(at, nl - at));
        at = nl + 2;
    }
    return out;
}

TEST(DeviceListsE2E, DevicetypesListsExactlyTheDriverTableAndHidListsOnlyItsHeader) {
    Running svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        sim::pos::Reply r;
        ASSERT_TRUE(ask(svc.port, {{"b_action", "devicetypes"}}, &r, f));
        ASSERT_TRUE(r.is_csv) << r.raw;
        std::vector<std::string> rows = lines(r.csv);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], "devicetype,manufacturer,model,connectivity,functionality");
        std::vector<std::string> want;
        // The expected names come from the driver table linked into this test, so a new driver
        // needs no edit here. The vectors are compared whole, so order and duplicates count too.
        JD_enumerate_types_t *types = JD_enumerate_types_create(0);
        for (size_t i = 0; i < JD_enumerate_types_len(types); ++i)
            want.push_back(JD_dev_type_to_str(JD_enumerate_types_type(types, i)));
        JD_enumerate_types_destroy(types);
        std::vector<std::string> got;
        // Row 0 is the header. The type is the text before the first comma, or the whole row if it
        // has none.
        for (size_t i = 1; i < rows.size(); ++i)
            got.push_back(rows[i].substr(0, rows[i].find(',')));
        EXPECT_EQ(got, want);
        EXPECT_EQ(r.csv.find("ingenico_tcpx"), std::string::npos);
    }
    // No HID terminal on this machine: the header alone, the same for both names.
    sim::pos::Reply hid, usb;
    ASSERT_TRUE(ask(svc.port, {{"b_action", "hidlist"}}, &hid));
    ASSERT_TRUE(ask(svc.port, {{"b_action", "usblist"}}, &usb));
    // Comparing the whole text, final CRLF included, makes a single device row fail the test.
    EXPECT_EQ(hid.csv, "devicetype,manufacturer,model,product,serialnum\r\n");
    EXPECT_EQ(usb.csv, hid.csv);
}

// Serial ports: what the system lists, and the pseudo-terminal this test
// made (the system's list never shows those; the test build registers it).
TEST(DeviceListsE2E, SeriallistListsAPseudoTerminalMadeForTheTest) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::string entry = std::string(name) + "=Test terminal, port 1";
    setenv("QV_TEST_SERIAL_PORTS", entry.c_str(), 1);
    Running svc;
    bool started = svc.start();
    // Cleared before the ASSERT, which leaves the test on failure and would otherwise let the
    // variable reach services started by later tests in this process.
    unsetenv("QV_TEST_SERIAL_PORTS");
    ASSERT_TRUE(started) << svc.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        sim::pos::Reply ser;
        ASSERT_TRUE(ask(svc.port, {{"b_action", "seriallist"}}, &ser, f));
        ASSERT_TRUE(ser.is_csv) << ser.raw;
        std::vector<std::string> rows = lines(ser.csv);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], "port,desc");
        // A description holding the separator comes back quoted as one field.
        EXPECT_NE(
            std::find(rows.begin(), rows.end(), std::string(name) + ",\"Test terminal, port 1\""),
            rows.end())
            << ser.csv;
    }
    close(master);
    close(slave);
}

TEST(ModifyconfigE2E, ANewPortIsWrittenBesideTheHandEditsAndPortZeroChangesNothing) {
    Running svc;
    ASSERT_TRUE(svc.start("sharedsecret=s\n")) << svc.s.err();
    // Read once the service is listening, so the comparison below covers only what the refused
    // request might write.
    std::string before = read_file(svc.h.ini());
    sim::pos::Reply r;
    ASSERT_TRUE(ask(svc.port,
                    {{"b_action", "modifyconfig"}, {"b_sharedsecret", "s"}, {"pellox.port", "0"}},
                    &r));
    EXPECT_EQ(get(r, "b_errorcode"), "INVALID_USE");
    EXPECT_EQ(get(r, "verbiage"), "Pellox port (0) is invalid");
    EXPECT_EQ(read_file(svc.h.ini()), before);

    ASSERT_TRUE(ask(
        svc.port, {{"b_action", "modifyconfig"}, {"b_sharedsecret", "s"}, {"pellox.port", "4711"}},
        &r, Framing::Xml));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "Configuration modified");
    std::string after = read_file(svc.h.ini());
    EXPECT_NE(after.find("port=4711"), std::string::npos) << after;
    EXPECT_NE(after.find("; kept by hand"), std::string::npos) << after;
    // The service goes on answering.
    ASSERT_TRUE(ask(svc.port, {{"b_action", "version"}, {"b_sharedsecret", "s"}}, &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
}

TEST(ShutdownE2E, WithoutIniFileOrCredentialsTheServiceAnswersAndExitsZero) {
    // With no INI file the test cannot choose a port, so it depends on 8123 being free and skips
    // otherwise.
    if (!wait_port_free(8123))
        GTEST_SKIP() << "something else listens on 8123";
    Home h;
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(8123)) << s.err();
    sim::pos::Reply r;
    ASSERT_TRUE(ask(8123, {{"b_action", "shutdown"}}, &r));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "Shutdown");
    ASSERT_TRUE(s.ended(true));
    EXPECT_EQ(s.exit_code, 0) << s.err();
}

}  // namespace
