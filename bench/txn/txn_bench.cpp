// Swiped credit sales, one after another, through the service's test build
// against zero-delay fakes (the scripted terminal in this process, the fake
// payment server as a child), each sale on a new TLS connection. Prints the
// service's CPU time per sale beside the fakes' (this process and the fake
// server), and the service's resident memory after 10 sales and after all of
// them: growth between the two is a leak.
//
// A first sale opens the payment-server link (and loads what that needs) and
// is shown on its own as a warm-up, apart from the figures per sale. Four
// runs, each labelled:
//   1. a new connection and a full TLS handshake for every sale, with the
//      RSA-2048 identity the service makes for itself;
//   2. the same service, with the POS keeping its TLS session and resuming it
//      on every new connection;
//   3. the same service, with the POS sending every sale on one connection:
//      the service's own work per sale, without TLS set-up;
//   4. full handshakes again against a service given an ECDSA P-256
//      certificate (a deployer's choice; skipped when openssl cannot make one).
// bench/tls/tls_floor prints what a new connection alone costs a bare
// OpenSSL server with either identity.
//
// Usage: txn_bench [sales per run, default 1000]
// TXN_BENCH_WRAP="valgrind --tool=callgrind" puts a profiler in front of the
// service (words split at spaces); TXN_BENCH_RUNS=N runs only the first N,
// TXN_BENCH_ONLY=N only run N (after the warm-up).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "scripted_peer.h"

using namespace e2e;

namespace {

struct Cpu {
    double user = 0, sys = 0;
    double total() const { return user + sys; }
    Cpu operator-(const Cpu &o) const { return {user - o.user, sys - o.sys}; }
};

// User and system CPU seconds of a process, from /proc.
Cpu cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    double tick = double(sysconf(_SC_CLK_TCK));
    return {double(utime) / tick, double(stime) / tick};
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The children of this process other than the services: the fake server.
double fake_server_cpu(const std::vector<pid_t> &services) {
    double sum = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        bool service = false;
        for (pid_t s : services) service = service || s == pid;
        if (pid <= 0 || service)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid())
            sum += cpu_of(pid).total();
    }
    closedir(d);
    return sum;
}

double own_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct Fakes {
    sim::FakePellox pellox;
    scripted::Terminal term;
    std::vector<pid_t> services;
};

// One service with its own HOME; extra goes into its [quilvar] section.
struct Bench {
    Home h;
    Service s;
    uint16_t port = 0;

    bool start(Fakes &f, const std::string &extra) {
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(f.pellox.port()) +
                       "\npersist_conn=true\n[quilvar]\nport=" + std::to_string(port) + "\n" +
                       extra,
                   0600);
        std::vector<std::string> wrap;
        if (const char *w = getenv("TXN_BENCH_WRAP")) {
            std::istringstream words(w);
            for (std::string word; words >> word;) wrap.push_back(word);
        }
        if (!s.start(h, {}, wrap) || !s.wait_listening(port)) {
            fprintf(stderr, "service did not start: %s\n", s.err().c_str());
            return false;
        }
        f.services.push_back(s.pid);
        return true;
    }

    // Ended as a signal would end it in the field, so that a profiler in
    // front writes what it gathered.
    ~Bench() { s.stop(SIGTERM); }
};

// How the POS reaches the service for each sale.
enum class Pos {
    NewConnection,  // a new connection and a full handshake
    KeepSession,    // a new connection resuming the last TLS session
    KeepConnection  // one connection for all the sales
};

// Runs the sales and prints the figures of one run under its label; false
// when a sale was not approved.
bool run_sales(const char *label, Bench &b, Fakes &f, int sales, Pos pos = Pos::NewConnection) {
    sim::pos::Options o;
    o.port = b.port;
    o.insecure = true;
    o.timeout_ms = 20000;
    std::string session;
    if (pos == Pos::KeepSession)
        o.session = &session;
    Cpu cpu0 = cpu_of(b.s.pid);
    double own0 = own_cpu(), fake0 = fake_server_cpu(f.services);
    long rss10 = 0;
    int ok = 0, inuse = 0, resumed = 0;
    auto id_of = [&](int i) { return std::string("b-") + label[0] + std::to_string(i); };
    auto sale = [&](int i) {
        return sim::pos::Pairs{{"b_action", "txnrequest"},
                               {"action", "sale"},
                               {"amount", "10.00"},
                               {"b_device", f.term.device()},
                               {"b_devicetype", "ingenico_rba"},
                               {"b_id", id_of(i)},
                               {"username", "shop:bench"},
                               {"password", "secret"}};
    };
    // Counts one reply; false when the same sale must be sent again.
    int i = 0;
    auto count = [&](bool sent, const sim::pos::Reply &r, const std::string &err) {
        std::string code;
        for (auto &[k, v] : r.pairs)
            if (k == "b_errorcode")
                code = v;
        if (sent && code == "DEVICE_INUSE") {
            // The previous sale's terminal session is still ending.
            ++inuse;
            usleep(1000);
            return false;
        }
        if (i == 0 && code != "SUCCESS")
            fprintf(stderr, "first sale: %s %s\n", code.c_str(),
                    sent ? r.raw.c_str() : err.c_str());
        if (sent && code == "SUCCESS")
            ++ok;
        if (sent && r.resumed)
            ++resumed;
        ++i;
        if (i == 10)
            rss10 = rss_kb(b.s.pid);
        return true;
    };
    if (pos == Pos::KeepConnection) {
        o.more = [&](const sim::pos::Reply &r, std::string *id, sim::pos::Pairs *pairs) {
            count(true, r, "");
            if (i >= sales)
                return false;
            *pairs = sale(i);
            *id = id_of(i);
            return true;
        };
        sim::pos::Reply r;
        std::string err;
        if (!sim::pos::send(o, sim::pos::Framing::Stx, id_of(0), sale(0), &r, &err)) {
            fprintf(stderr, "connection ended after %d sales: %s\n", i, err.c_str());
            return false;
        }
    }
    while (pos != Pos::KeepConnection && i < sales) {
        sim::pos::Reply r;
        std::string err;
        bool sent = sim::pos::send(o, sim::pos::Framing::Stx, id_of(i), sale(i), &r, &err);
        count(sent, r, err);
    }
    Cpu cpu = cpu_of(b.s.pid) - cpu0;
    double own = own_cpu() - own0, fake = fake_server_cpu(f.services) - fake0;
    printf("== %s\n", label);
    printf("sales: %d (approved %d, TLS sessions resumed %d, retried while in use %d)\n", sales, ok,
           resumed, inuse);
    printf("service CPU per sale: %.3f ms (user %.3f, system %.3f)\n", 1000.0 * cpu.total() / sales,
           1000.0 * cpu.user / sales, 1000.0 * cpu.sys / sales);
    printf("fakes CPU per sale: scripted terminal and POS client %.3f ms, payment server %.3f ms\n",
           1000.0 * own / sales, 1000.0 * fake / sales);
    if (sales >= 10)
        printf("service RSS: after 10 sales %ld kB, after %d sales %ld kB\n", rss10, sales,
               rss_kb(b.s.pid));
    fflush(stdout);
    return ok == sales;
}

// An ECDSA P-256 certificate and key in dir, made with openssl; false when
// it cannot make them.
bool make_ecdsa_identity(const std::string &dir) {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
               "-subj /CN=localhost -days 2 -keyout '" +
               dir + "/ec.key' -out '" + dir + "/ec.cert' >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    int sales = argc > 1 ? atoi(argv[1]) : 1000;
    if (sales < 10)
        sales = 10;
    const char *runs_env = getenv("TXN_BENCH_RUNS");
    int runs = runs_env ? atoi(runs_env) : 4;
    const char *only_env = getenv("TXN_BENCH_ONLY");
    int only = only_env ? atoi(only_env) : 0;
    auto want = [&](int run) { return only ? only == run : runs >= run; };
    Fakes f;
    if (!f.pellox.ok() || !f.term.ok()) {
        fprintf(stderr, "fakes did not start\n");
        return 1;
    }
    // No display: the final message and its pause are left out.
    f.term.script("info", {{{"kvs", {{"serialnum", "BENCH0001"}}}, {"caps", 0}}});
    f.term.script("payment_start", {{{"kvs",
                                      {{"trackdata",
                                        "%B4111111111111111^DOE/JOHN^2812101000000000000?;"
                                        "4111111111111111=28121010000000000000?"}}}}});
    bool all_ok = true;
    {
        Bench rsa;
        if (!rsa.start(f, ""))
            return 1;
        all_ok &= run_sales("warm-up: the first sale opens the payment-server link", rsa, f, 1);
        if (want(1))
            all_ok &=
                run_sales("full TLS handshake every sale (RSA-2048, the service's own identity)",
                          rsa, f, sales);
        if (want(2))
            all_ok &= run_sales("resumed TLS sessions (the POS keeps its session)", rsa, f, sales,
                                Pos::KeepSession);
        if (want(3))
            all_ok &= run_sales("one connection for all the sales (the POS keeps its connection)",
                                rsa, f, sales, Pos::KeepConnection);
    }
    if (want(4)) {
        Bench ec;
        if (!make_ecdsa_identity(ec.h.root)) {
            printf("== ECDSA certificate: skipped, openssl could not make one\n");
        } else {
            if (!ec.start(f,
                          "ssl_cert=" + ec.h.root + "/ec.cert\nssl_key=" + ec.h.root + "/ec.key\n"))
                return 1;
            all_ok &= run_sales("warm-up with the ECDSA certificate", ec, f, 1);
            all_ok &=
                run_sales("full TLS handshake every sale (ECDSA P-256 certificate from the INI)",
                          ec, f, sales);
        }
    }
    return all_ok ? 0 : 2;
}
