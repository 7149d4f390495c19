// quilvar-nogui starts the listeners for terminals that connect in from
// device_server/ipserver and device_server/sslserver.
#include <gtest/gtest.h>

#include "e2e_support/service_harness.h"

using namespace e2e;

namespace {

// One port for each listener under test; pos is the service's own port, used to tell when startup
// is far enough along.
struct Ports {
    uint16_t pos, plain1, plain2, tcpx, tls;
};

Ports pick_ports() {
    return {free_port(), free_port(), free_port(), free_port(), free_port()};
}

// Pieces of the ipserver line are separated by semicolons, each a type with an optional port. The
// piece without a port and the tcpx piece stand between the two good ones on purpose.
std::string device_server(const Ports &p, const std::string &tls_files) {
    return "[device_server]\n"
           "ipserver=ingenico_rba:" +
           std::to_string(p.plain1) + ";ingenico_rba;ingenico_tcpx:" + std::to_string(p.tcpx) +
           ";ingenico_rba:" + std::to_string(p.plain2) + "\n" +
           "sslserver=ingenico_rba:" + std::to_string(p.tls) + "\n" + tls_files;
}

// Each terminal listener in the settings listens; a piece without a port and
// a type that takes no terminals connecting in are skipped.
TEST(DeviceServerStartup, ListenersFromTheSettingsListen) {
    Home h;
    h.make_conf();
    // Makes a new self-signed key and certificate inside the configuration directory, which must
    // therefore exist already.
    ASSERT_EQ(run("cd '" + h.conf +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-keyout term.key -out term.pem -subj /CN=quilvar -days 2 >/dev/null 2>&1"),
              0);
    Ports p = pick_ports();
    h.write_ini(
        device_server(p, "ssl_key=" + h.conf + "/term.key\nssl_cert=" + h.conf + "/term.pem\n"),
        p.pos);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(p.pos)) << s.err();
    EXPECT_EQ(tcp_connect("127.0.0.1", p.plain1), 0);
    // This piece comes after both skipped ones, so a skipped piece must not end the list.
    EXPECT_EQ(tcp_connect("127.0.0.1", p.plain2), 0);
    EXPECT_EQ(tcp_connect("127.0.0.1", p.tls), 0);
    // tcp_connect gives 0 or the error number; refused means that nothing listens there.
    EXPECT_EQ(tcp_connect("127.0.0.1", p.tcpx), ECONNREFUSED);
}

TEST(DeviceServerStartup, TlsListenerNeedsBothKeyAndCertificate) {
    Home h;
    Ports p = pick_ports();
    // Only the certificate has a path here. The TLS listener must stay down without stopping the
    // plain ones or the service.
    h.write_ini(device_server(p, "ssl_key=\nssl_cert=/etc/hostname\n"), p.pos);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(p.pos)) << s.err();
    EXPECT_EQ(tcp_connect("127.0.0.1", p.plain1), 0);
    EXPECT_EQ(tcp_connect("127.0.0.1", p.tls), ECONNREFUSED);
}

}  // namespace
