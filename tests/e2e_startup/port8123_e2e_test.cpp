// With an unusable INI file the service still listens, on 8123, whatever the
// port option says. The program runs in a network namespace of its own
// (test_rig/private_net.cpp), so its 8123 is its own; where that cannot be
// had (not root) they use the machine's, one at a time (CTest lock
// "quilvar_port_8123").
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "e2e_support/service_harness.h"

using namespace e2e;

namespace {

std::string net_namespace(const char *pid) {
    char buf[PATH_MAX] = {};
    std::string link = std::string("/proc/") + pid + "/ns/net";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// As root, another test run, or anything else on the machine, can never hold
// this program's port 8123.
TEST(ServiceFallbackPort, RunsOnANetworkOfItsOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::string mine = net_namespace("self"), machine = net_namespace("1");
    ASSERT_FALSE(mine.empty());
    EXPECT_NE(mine, machine);
}

TEST(ServiceFallbackPort, UnusableIniListensOn8123) {
    struct Case {
        const char *name;
        const char *ini;  // NULL: no file
        int mode;
        bool as_nobody;  // the file stays root's, so the mode is what the service gets
    } cases[] = {
        {"missing file", nullptr, 0, false},
        {"unparsable file", "[quilvar\n", 0644, false},
        {"invalid port", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=70000\n", 0644, false},
        {"file the service cannot write", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=9999\n", 0444,
         true},
        {"file the service cannot read", "[pellox]\nhost=h\nport=1\n[quilvar]\nport=9999\n", 0200,
         true},
    };
    if (!wait_port_free(8123))
        GTEST_SKIP() << "something else listens on 8123";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        std::vector<std::string> prefix;
        if (c.as_nobody) {
            if (geteuid() != 0) {
                std::cout << "[ SKIPPED ] " << c.name << ": needs root to run as nobody\n";
                continue;
            }
            std::string why;
            if (!h.stage_for_other_user(&why)) {
                std::cout << "[ SKIPPED ] " << c.name << ": " << why << "\n";
                continue;
            }
            prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        if (c.ini) {
            h.make_conf();
            write_file(h.ini(), c.ini, static_cast<mode_t>(c.mode));
        }
        if (c.as_nobody) {
            // The service may write its identity into ~/.quilvar, but not the INI file.
            run("chown nobody '" + h.home + "'");
            h.make_conf();
            run("chown nobody '" + h.conf + "'");
            chmod(h.conf.c_str(), 0700);
        }
        // A port option would replace the invalid port itself; in every other
        // case it must not count, as the file did not load.
        bool with_option = std::string(c.name) != "invalid port";
        uint16_t other = free_port();
        Service s;
        std::vector<std::string> args;
        if (with_option)
            args = {"-p", std::to_string(other)};
        ASSERT_TRUE(s.start(h, args, prefix));
        ASSERT_TRUE(s.wait_listening(8123)) << s.err();
        if (with_option) {
            EXPECT_NE(tcp_connect("127.0.0.1", other), 0)
                << "the port option counts only with a usable file";
        }
        s.stop();
    }
}

TEST(ServiceFallbackPort, PortOptionAppliesWithAUsableFile) {
    if (!wait_port_free(8123))
        GTEST_SKIP() << "something else listens on 8123";
    Home h;
    uint16_t port = free_port();
    h.write_ini("", 8123);
    Service s;
    ASSERT_TRUE(s.start(h, {"--port", std::to_string(port)}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    EXPECT_NE(tcp_connect("127.0.0.1", 8123), 0);
}
