// quilvar-nogui end to end: command line, start-up failures, the TLS identity
// and the listener's addresses, crash reports.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "e2e_support/service_harness.h"

using namespace e2e;

TEST(ServiceCommandLine, BadOptionsPrintUsageAndExitOne) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"-x"}, {"-p"}, {"-p", "80a"}, {"--config"}, {"--silent-startup=1"}};
    for (const auto &args : cases) {
        Home h;
        Service s;
        ASSERT_TRUE(s.start(h, args));
        ASSERT_TRUE(s.ended(true));
        EXPECT_EQ(s.exit_code, 1) << args[0];
        std::string out = s.out();
        EXPECT_EQ(out.rfind("USAGE " + h.binary + " [options]\n\nOPTIONS:\n", 0), 0u) << out;
        EXPECT_NE(out.find("-p, --port <integer>"), std::string::npos) << out;
        EXPECT_NE(out.find("Port override"), std::string::npos);
        EXPECT_NE(out.find("Configuration file"), std::string::npos);
        EXPECT_NE(out.find("Don't show gui message Quilvar can't start."), std::string::npos);
        // Nothing was started: no identity was made.
        EXPECT_FALSE(access((h.conf + "/server.cert").c_str(), F_OK) == 0);
    }
}

TEST(ServiceStartFailure, ListenerProblemsExitTwoWithTheirMessage) {
    struct Case {
        const char *name;
        std::string quilvar_section;
        bool cert_in_home;
        bool silent;
        std::string message;  // "@" stands for ~/.quilvar
    } cases[] = {
        {"cert without key", "ssl_cert=/etc/hostname\n", false, false,
         "Both ssl_cert and ssl_key must be specified in INI"},
        {"key without cert", "ssl_key=/etc/hostname\n", false, false,
         "Both ssl_cert and ssl_key must be specified in INI"},
        {"configured cert missing", "ssl_cert=/nonexistent/c.pem\nssl_key=/etc/hostname\n", false,
         false, "ssl_cert specified in INI does not exist"},
        {"configured key missing", "ssl_cert=/etc/hostname\nssl_key=/nonexistent/k.pem\n", false,
         false, "ssl_key specified in INI does not exist"},
        {"files that are no certificate", "ssl_cert=/etc/hostname\nssl_key=/etc/hostname\n", false,
         false, "Could not load cert and key files"},
        {"cert found but no key anywhere", "", true, false,
         "Both ssl cert and ssl key must exist in '@'"},
        {"silent", "ssl_cert=/etc/hostname\n", false, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        uint16_t port = free_port();
        h.write_ini(c.quilvar_section, port);
        if (c.cert_in_home)
            write_file(h.conf + "/server.cert", "not checked before the key is found\n");
        Service s;
        std::vector<std::string> args;
        if (c.silent)
            args.push_back("-s");
        ASSERT_TRUE(s.start(h, args));
        ASSERT_TRUE(s.ended(true));
        EXPECT_EQ(s.exit_code, 2);
        std::string message = c.message;
        if (message.find('@') != std::string::npos)
            message.replace(message.find('@'), 1, h.conf);
        EXPECT_EQ(s.err(), c.silent ? "" : "Quilvar cannnot start: " + message + "\n");
        EXPECT_EQ(s.out(), "");
        EXPECT_NE(access((h.conf + "/server.key").c_str(), F_OK), 0) << "no identity generated";
    }
}

TEST(ServiceStartFailure, PortTakenOnBothAddressesIsABindFailure) {
    Home h;
    uint16_t port = free_port();
    int fd4 = bind_listen("127.0.0.1", port);
    int fd6 = have_ipv6_loopback() ? bind_listen("::1", port) : -1;
    ASSERT_GE(fd4, 0);
    h.write_ini("", port);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.ended(true));
    EXPECT_EQ(s.exit_code, 2);
    EXPECT_EQ(s.err(), "Quilvar cannnot start: Failed to bind to network\n");
    close(fd4);
    if (fd6 >= 0)
        close(fd6);
}

namespace {
// The certificate's subject, alternative names and days of validity, as openssl shows them.
struct CertFacts {
    std::string subject, sans;
    int days = 0;
};

CertFacts inspect(const std::string &path) {
    CertFacts f;
    capture("openssl x509 -in '" + path + "' -noout -subject -nameopt RFC2253", &f.subject);
    capture("openssl x509 -in '" + path + "' -noout -ext subjectAltName", &f.sans);
    std::string pem = read_file(path);
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    int secs = 0;
    if (x)
        ASN1_TIME_diff(&f.days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    X509_free(x);
    return f;
}
}  // namespace

TEST(ServiceIdentity, FirstStartWritesItSecondStartReusesIt) {
    Home h;
    uint16_t port = free_port();
    h.write_ini("", port);
    std::string cert = h.conf + "/server.cert", key = h.conf + "/server.key";
    std::string first_cert;
    {
        Service s;
        ASSERT_TRUE(s.start(h, {}));
        ASSERT_TRUE(s.wait_listening(port)) << s.err();
        first_cert = read_file(cert);
        ASSERT_FALSE(first_cert.empty());
        struct stat st;
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is the service's alone";
        ASSERT_EQ(stat(h.conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u);

        CertFacts f = inspect(cert);
        EXPECT_NE(f.subject.find("O=Quilvar"), std::string::npos) << f.subject;
        EXPECT_NE(f.subject.find("CN="), std::string::npos) << f.subject;
        for (const char *san : {"DNS:localhost", "DNS:localhost.localdomain",
                                "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"})
            EXPECT_NE(f.sans.find(san), std::string::npos) << f.sans;
        // The machine's own name comes first.
        std::string cn = f.subject.substr(f.subject.find("CN=") + 3);
        cn = cn.substr(0, cn.find_first_of(",\n"));
        EXPECT_NE(f.sans.find("DNS:" + cn + ", DNS:localhost,"), std::string::npos) << f.sans;
        EXPECT_EQ(f.days, 3650);

        std::string out;
        EXPECT_TRUE(handshake("127.0.0.1", port, cert, "localhost", &out)) << out;
        if (have_ipv6_loopback())
            EXPECT_TRUE(handshake("::1", port, cert, "", &out)) << out;
        else
            std::cout << "[ SKIPPED ] no IPv6 loopback on this machine\n";
    }
    Service again;
    ASSERT_TRUE(again.start(h, {}));
    ASSERT_TRUE(again.wait_listening(port)) << again.err();
    EXPECT_EQ(read_file(cert), first_cert) << "a second start reuses the identity";
    EXPECT_TRUE(handshake("127.0.0.1", port, cert, "localhost"));
}

// A first start cut short between the two files of its identity leaves the
// key alone in ~/.quilvar: the next start makes a new pair and listens,
// where a lone certificate still stops it (see the start failures).
TEST(ServiceIdentity, AKeyLeftAloneByAnUnfinishedGenerationIsReplacedByANewPair) {
    Home h;
    uint16_t port = free_port();
    h.write_ini("", port);
    std::string cert = h.conf + "/server.cert", key = h.conf + "/server.key";
    const std::string lone = "-----BEGIN PRIVATE KEY-----\ncut short\n";
    write_file(key, lone);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    EXPECT_NE(read_file(key), lone);
    EXPECT_FALSE(read_file(cert).empty());
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string out;
    EXPECT_TRUE(handshake("127.0.0.1", port, cert, "localhost", &out)) << out;
    // Written whole and renamed into place: no temporary file stays behind.
    for (const auto &e : std::filesystem::directory_iterator(h.conf))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST(ServiceIdentity, CertificateAndKeyMayComeFromDifferentPlaces) {
    Home h;
    uint16_t port = free_port();
    // An identity made by openssl: certificate in ~/.quilvar, key beside the program.
    h.make_conf();
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=till.example -days 2 "
                  "-addext subjectAltName=DNS:till.example -keyout '" +
                  h.bin_dir + "/server.key' -out '" + h.conf + "/server.cert' >/dev/null 2>&1"),
              0);
    h.write_ini("", port);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    std::string out;
    EXPECT_TRUE(handshake("127.0.0.1", port, h.conf + "/server.cert", "till.example", &out)) << out;
    EXPECT_NE(access((h.conf + "/server.key").c_str(), F_OK), 0) << "nothing generated";
}

TEST(ServiceListener, RemoteAddressesOnlyWithLocalonlyFalseAndASecret) {
    // 127.0.0.2 is a loopback address too, but not the one local mode binds.
    struct Case {
        const char *quilvar_section;
        bool remote;
    } cases[] = {
        {"", false},
        {"localonly=false\n", false},
        {"localonly=false\nsharedsecret=\n", false},
        {"localonly=true\nsharedsecret=s3cret\n", false},
        {"localonly=false\nsharedsecret=s3cret\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quilvar_section);
        Home h;
        uint16_t port = free_port();
        h.write_ini(c.quilvar_section, port);
        Service s;
        ASSERT_TRUE(s.start(h, {}));
        ASSERT_TRUE(s.wait_listening(port)) << s.err();
        if (c.remote) {
            std::string out;
            EXPECT_TRUE(handshake("127.0.0.2", port, h.conf + "/server.cert", "", &out)) << out;
        } else {
            EXPECT_EQ(tcp_connect("127.0.0.2", port), ECONNREFUSED);
        }
        EXPECT_TRUE(handshake("127.0.0.1", port));
    }
}

TEST(ServiceListener, BrokenClientsDoNotStopIt) {
    Home h;
    uint16_t port = free_port();
    h.write_ini("", port);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    // Plain text instead of TLS, and a peer that drops mid-handshake.
    run("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 5 socat - TCP:127.0.0.1:" +
        std::to_string(port) + " >/dev/null 2>&1");
    run("printf '\\x16\\x03\\x01\\x00\\xff\\x01' | timeout 5 socat - TCP:127.0.0.1:" +
        std::to_string(port) + " >/dev/null 2>&1");
    for (int i = 0; i < 20; ++i) tcp_connect("127.0.0.1", port);
    EXPECT_FALSE(s.ended(false));
    EXPECT_TRUE(handshake("127.0.0.1", port));
}

TEST(ServiceListener, KeepsListeningAfterAcceptsFailForLackOfDescriptors) {
    Home h;
    uint16_t port = free_port();
    h.write_ini("", port);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    ASSERT_TRUE(handshake("127.0.0.1", port));
    // Leave the service a few descriptors more than it holds, then connect
    // far more clients than that: its accepts fail until they go away.
    std::string count;
    capture("ls /proc/" + std::to_string(s.pid) + "/fd | wc -l", &count);
    int limit = std::atoi(count.c_str()) + 4;
    ASSERT_EQ(
        run("prlimit --pid " + std::to_string(s.pid) + " --nofile=" + std::to_string(limit) + ":"),
        0);
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            clients.push_back(fd);
        else
            close(fd);
    }
    usleep(500000);
    for (int fd : clients) close(fd);
    ASSERT_EQ(run("prlimit --pid " + std::to_string(s.pid) + " --nofile=1024:"), 0);
    EXPECT_FALSE(s.ended(false));
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        served = handshake("127.0.0.1", port);
        if (!served)
            usleep(100000);
    }
    EXPECT_TRUE(served) << "the listener went away after failed accepts";
}

TEST(ServiceCrash, CrashSignalWritesAPrivateReportAndExitsOne) {
    Home h;
    uint16_t port = free_port();
    h.write_ini("", port);
    Service s;
    ASSERT_TRUE(s.start(h, {}));
    ASSERT_TRUE(s.wait_listening(port)) << s.err();
    kill(s.pid, SIGSEGV);
    ASSERT_TRUE(s.ended(true));
    EXPECT_EQ(s.exit_code, 1);
    std::string listing;
    capture("ls '" + h.conf + "/ct'", &listing);
    EXPECT_EQ(listing.rfind("quilvar-nogui_linux-armhf-8.4.2.52130_", 0), 0u) << listing;
    EXPECT_NE(listing.find(".ct\n"), std::string::npos) << listing;
    std::string file = h.conf + "/ct/" + listing.substr(0, listing.find('\n'));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
