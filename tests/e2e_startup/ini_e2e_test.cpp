// An unusable INI file does not stop the service: it listens (on 8123 unless
// the file gave a port) and refuses every request but ping, version and
// shutdown with the INI status and its text. Some cases hold port 8123, so
// this program runs under the "quilvar_port_8123" lock.
#include <gtest/gtest.h>

#include "e2e_support/service_harness.h"
#include "pos_client.h"

using namespace e2e;

namespace {
// Starts the service once for each unusable INI file in a table and checks how it answers over the
// port it falls back to or was given. A case flows from a fresh Home and its INI text, through an
// optional switch to the user nobody, to a Service that must be listening before ask() sends
// anything. ask() always uses Stx framing; a failed send is recorded as a test failure but still
// returns the reply, so the later checks run as well.
sim::pos::Reply ask(uint16_t port, const sim::pos::Pairs &request) {
    sim::pos::Options o;
    o.port = port;
    o.insecure = true;
    o.timeout_ms = 15000;
    sim::pos::Reply r;
    std::string err;
    EXPECT_TRUE(sim::pos::send(o, sim::pos::Framing::Stx, "ini-1", request, &r, &err)) << err;
    return r;
}
}  // namespace

TEST(ServiceIniStatus, EveryRequestButPingIsRefusedWithTheIniText) {
    struct Case {
        const char *name;
        const char *ini;  // NULL: none anywhere
        int mode;
        // Root is not held back by permission bits, so the two mode cases mean something only when
        // the service runs as another user.
        bool as_nobody;
        bool fallback_port;  // listens on 8123
        const char *errorcode;
        std::string verbiage;  // "@home" and "@bin" stand for the two places of quilvar.ini
    } cases[] = {
        {"missing everywhere", nullptr, 0, false, true, "INI_CANNOT_FIND",
         "INI FILE: does not exist, '@bin'. Correct and restart Quilvar."},
        {"unparsable", "[pellox\n", 0644, false, true, "INI_CANNOT_PARSE",
         "Could not parse quilvar config file at '@home'"},
        {"port invalid", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=0\n", 0644, false, true,
         "INI_INVALID_PARAM", "Quilvar port (0) is invalid"},
        {"payment-server host missing", "[pellox]\nport=1\n[quilvar]\nport=PORT\n", 0644, false,
         false, "INI_INVALID_PARAM", "pellox/host missing from '@home'"},
        {"payment-server port invalid", "[pellox]\nhost=h\nport=70000\n[quilvar]\nport=PORT\n",
         0644, false, false, "INI_INVALID_PARAM", "Pellox port (70000) is invalid"},
        {"cannot be written", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=PORT\n", 0444, true, true,
         "INI_CANNOT_WRITE", "INI FILE: cannot be written, '@home'. Correct and restart Quilvar."},
        {"cannot be read", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=PORT\n", 0200, true, true,
         "INI_CANNOT_READ", "INI FILE: cannot be read, '@home'. Correct and restart Quilvar."},
    };
    // Five of the seven cases expect the service on 8123, so the port is checked once before any
    // of them starts.
    if (!wait_port_free(8123))
        GTEST_SKIP() << "something else listens on 8123";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Skips with continue, as GTEST_SKIP would leave the test and drop the remaining cases.
        if (c.as_nobody && geteuid() != 0) {
            std::cout << "[ SKIPPED ] " << c.name << ": needs root to run as nobody\n";
            continue;
        }
        Home h;
        uint16_t port = free_port();
        h.make_conf();
        if (c.ini) {
            std::string text = c.ini;
            // The search is case-sensitive, so "port=PORT" becomes, say, "port=40123" while the
            // key stays. Only the first PORT is replaced, and texts without one are written as
            // they are.
            if (text.find("PORT") != std::string::npos)
                text.replace(text.find("PORT"), 4, std::to_string(port));
            write_file(h.ini(), text, static_cast<mode_t>(c.mode));
        }
        std::vector<std::string> prefix;
        if (c.as_nobody) {
            std::string why;
            if (!h.stage_for_other_user(&why)) {
                std::cout << "[ SKIPPED ] " << c.name << ": " << why << "\n";
                continue;
            }
            // Not recursive, so the INI file stays root's and nobody gets the "other" bits of its
            // mode: 0444 lets it read but not write, 0200 gives it nothing.
            run("chown nobody '" + h.home + "' '" + h.conf + "'");
            // Clearing the supplementary groups keeps root's group rights from reaching the
            // service.
            prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        // The two mode cases name a port in the file, yet 8123 is expected there: a file that
        // fails this check does not supply the port.
        uint16_t listening = c.fallback_port ? 8123 : port;
        Service s;
        ASSERT_TRUE(s.start(h, {}, prefix));
        ASSERT_TRUE(s.wait_listening(listening)) << s.err();

        std::string verbiage = c.verbiage;
        // Puts this case's real paths in place of the marks, as the home differs from case to
        // case; a text without a mark stays unchanged.
        for (auto [mark, path] : {std::pair{std::string("@home"), h.ini()},
                                  std::pair{std::string("@bin"), h.bin_dir + "/quilvar.ini"}})
            if (verbiage.find(mark) != std::string::npos)
                verbiage.replace(verbiage.find(mark), mark.size(), path);
        sim::pos::Reply r = ask(listening, {{"b_action", "txnrequest"},
                                            {"username", "shop:lane1"},
                                            {"password", "pw"},
                                            {"b_amount", "1.00"}});
        EXPECT_EQ(get(r, "b_errorcode"), c.errorcode);
        EXPECT_EQ(get(r, "verbiage"), verbiage);
        // Sent to the same running service that has just refused the transaction, so the INI
        // status must not block ping or version.
        r = ask(listening, {{"b_action", "ping"}});
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        r = ask(listening, {{"b_action", "version"}});
        EXPECT_EQ(get(r, "verbiage"), "8.4.2 BUILD 52130 (linux armhf)");
    }
}
