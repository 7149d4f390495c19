// Swiped credit sales, one after another, through the service's test build
// against zero-delay fakes (the scripted terminal in this process, the fake
// payment server as a child). Prints the service's CPU time per sale beside
// the fakes' (this process and the fake server), and the service's resident
// memory after 10 sales and after all of them: growth between the two is a
// leak. Usage: txn_bench [sales, default 1000]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_startup/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "scripted_peer.h"

using namespace e2e;

namespace {

// User + system CPU seconds of a process, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The children of this process other than the service: the fake server.
double fake_server_cpu(pid_t service) {
    double sum = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == service)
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
            sum += cpu_seconds(pid);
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

}  // namespace

int main(int argc, char **argv) {
    int sales = argc > 1 ? atoi(argv[1]) : 1000;
    if (sales < 10)
        sales = 10;
    Home h;
    Service s;
    sim::FakePellox pellox;
    scripted::Terminal term;
    if (!pellox.ok() || !term.ok()) {
        fprintf(stderr, "fakes did not start\n");
        return 1;
    }
    // No display: the final message and its pause are left out.
    term.script("info", {{{"kvs", {{"serialnum", "BENCH0001"}}}, {"caps", 0}}});
    term.script("payment_start",
                {{{"kvs",
                   {{"trackdata", "%B4111111111111111^DOE/JOHN^2812101000000000000?;"
                                  "4111111111111111=28121010000000000000?"}}}}});
    uint16_t port = free_port();
    h.make_conf();
    write_file(h.ini(),
               "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox.port()) +
                   "\npersist_conn=true\n[quilvar]\nport=" + std::to_string(port) + "\n",
               0600);
    if (!s.start(h, {}) || !s.wait_listening(port)) {
        fprintf(stderr, "service did not start: %s\n", s.err().c_str());
        return 1;
    }
    sim::pos::Options o;
    o.port = port;
    o.insecure = true;
    o.timeout_ms = 20000;
    double cpu0 = cpu_seconds(s.pid), own0 = own_cpu(), fake0 = fake_server_cpu(s.pid);
    long rss10 = 0;
    int ok = 0, inuse = 0;
    for (int i = 0; i < sales;) {
        sim::pos::Reply r;
        std::string err;
        std::string id = "b-" + std::to_string(i);
        bool sent = sim::pos::send(o, sim::pos::Framing::Stx, id,
                                   {{"b_action", "txnrequest"}, {"action", "sale"},
                                    {"amount", "10.00"}, {"b_device", term.device()},
                                    {"b_devicetype", "ingenico_rba"}, {"b_id", id},
                                    {"username", "shop:bench"}, {"password", "secret"}},
                                   &r, &err);
        std::string code;
        for (auto &[k, v] : r.pairs)
            if (k == "b_errorcode")
                code = v;
        if (sent && code == "DEVICE_INUSE") {
            // The previous sale's terminal session is still ending.
            ++inuse;
            usleep(1000);
            continue;
        }
        if (i == 0 && code != "SUCCESS")
            fprintf(stderr, "first sale: %s %s\n", code.c_str(), sent ? r.raw.c_str() : err.c_str());
        if (sent && code == "SUCCESS")
            ++ok;
        ++i;
        if (i == 10)
            rss10 = rss_kb(s.pid);
    }
    double cpu = cpu_seconds(s.pid) - cpu0;
    double own = own_cpu() - own0, fake = fake_server_cpu(s.pid) - fake0;
    printf("sales: %d (approved %d, retried while in use %d)\n", sales, ok, inuse);
    printf("service CPU per sale: %.3f ms\n", 1000.0 * cpu / sales);
    printf("fakes CPU per sale: scripted terminal and POS client %.3f ms, payment server %.3f ms\n",
           1000.0 * own / sales, 1000.0 * fake / sales);
    printf("service RSS: after 10 sales %ld kB, after %d sales %ld kB\n", rss10, sales,
           rss_kb(s.pid));
    return ok == sales ? 0 : 2;
}
