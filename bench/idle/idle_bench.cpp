// Many POS connections held open and idle on quilvar-nogui: what each costs
// the service in private memory (from /proc/PID/smaps_rollup), how long it
// takes to accept them, and how quickly a ping is answered meanwhile. Then
// every connection sends one ping and goes idle again, to show what a
// connection keeps once its request is done.
//
//   idle_bench [--binary PATH] [connections ...]   (default: 1000 10000)
//
// It also prints what OpenSSL alone holds for one idle server connection set
// up as the service's listener is (counted in this process): the floor under
// the service's figure.
//
// --binary measures another build of the service (an older one, say) in the
// same way. Loopback only; each count has its own service, and every step is
// bounded in time, so the program ends by itself.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/service_harness.h"
#include "tls/openssl_alone.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnectThreads = 4;
// No step of one count takes longer than this.
constexpr auto kStepLimit = std::chrono::seconds(180);

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One client connection: a blocking socket with timeouts and its session.
struct Client {
    int fd = -1;
    SSL *ssl = nullptr;
    ~Client() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
};

std::unique_ptr<Client> connect_tls(SSL_CTX *ctx, uint16_t port) {
    auto c = std::make_unique<Client>();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0)
        return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{10, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return nullptr;
    c->ssl = SSL_new(ctx);
    if (!c->ssl)
        return nullptr;
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_connect(c->ssl) != 1)
        return nullptr;
    return c;
}

// One ping and its reply; the round trip in ms, or -1.
double ping(Client &c, int id) {
    std::string frame = "\x02" + std::to_string(id) + "\x1c" + "b_action=ping\x03";
    auto t0 = Clock::now();
    if (SSL_write(c.ssl, frame.data(), int(frame.size())) != int(frame.size()))
        return -1;
    std::string got;
    char buf[4096];
    for (;;) {
        size_t stx = got.rfind('\x02');
        if (stx != std::string::npos && got.find('\x03', stx) != std::string::npos)
            return ms_since(t0);
        int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0)
            return -1;
        got.append(buf, size_t(n));
    }
}

long private_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long kb = 0;
    bool seen = false;
    while (std::getline(in, line)) {
        if (line.rfind("Private_", 0) == 0) {
            size_t colon = line.find(':');
            kb += std::atol(line.c_str() + colon + 1);
            seen = true;
        }
    }
    return seen ? kb : -1;
}

// Background pings on a connection of their own, a pause between them.
struct Pinger {
    Client *c;
    std::atomic<bool> stop{false};
    std::vector<double> times;
    int failed = 0;
    std::thread t;
    explicit Pinger(Client *c_) : c(c_) {
        t = std::thread([this] {
            for (int i = 0; !stop; ++i) {
                double ms = ping(*c, 100000 + i);
                if (ms < 0) {
                    ++failed;
                    return;
                }
                times.push_back(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void finish() {
        stop = true;
        if (t.joinable())
            t.join();
    }
    ~Pinger() { finish(); }
};

void print_pings(const char *what, std::vector<double> t, int failed) {
    if (t.empty()) {
        printf("  %-34s none answered (%d failed)\n", what, failed);
        return;
    }
    std::sort(t.begin(), t.end());
    printf("  %-34s %zu answered, median %.2f ms, max %.2f ms, %d failed\n", what, t.size(),
           t[t.size() / 2], t.back(), failed);
}

// Runs fn(i) for i in [0, n) on kConnectThreads threads; how many answered true.
template <typename Fn>
size_t in_parallel(size_t n, Fn fn) {
    std::atomic<size_t> next{0}, ok{0};
    auto deadline = Clock::now() + kStepLimit;
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnectThreads; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < n && Clock::now() < deadline;)
                if (fn(i))
                    ++ok;
        });
    for (auto &t : threads) t.join();
    return ok;
}

bool measure(const std::string &binary, size_t count, SSL_CTX *ctx) {
    e2e::Home h;
    if (!binary.empty()) {
        unlink(h.binary.c_str());
        (void)!symlink(binary.c_str(), h.binary.c_str());
    }
    uint16_t port = e2e::free_port();
    h.write_ini("", port);
    e2e::Service svc;
    if (!svc.start(h, {}) || !svc.wait_listening(port)) {
        fprintf(stderr, "quilvar-nogui did not start: %s\n", svc.err().c_str());
        return false;
    }
    printf("%zu idle connections\n", count);
    auto watch = connect_tls(ctx, port);
    if (!watch || ping(*watch, 1) < 0) {
        fprintf(stderr, "first connection failed\n");
        return false;
    }
    usleep(300000);
    long base = private_kb(svc.pid);

    std::vector<std::unique_ptr<Client>> conns(count);
    auto t0 = Clock::now();
    size_t opened;
    {
        Pinger bg(watch.get());
        opened = in_parallel(
            count, [&](size_t i) { return (conns[i] = connect_tls(ctx, port)) != nullptr; });
        bg.finish();
        double secs = ms_since(t0) / 1000;
        printf("  accepted %zu of %zu in %.2f s (%.0f per second)\n", opened, count, secs,
               opened / secs);
        print_pings("pings while accepting:", bg.times, bg.failed);
    }
    // The service may give back what a connection holds once it has been
    // quiet a while: the figure is taken after that.
    usleep(3000000);
    long held = private_kb(svc.pid);
    printf("  private memory: %ld kB before, %ld kB holding them: %.2f kB per connection\n", base,
           held, opened ? double(held - base) / opened : 0.0);

    {
        Pinger bg(watch.get());
        usleep(500000);
        bg.finish();
        print_pings("pings while they are held:", bg.times, bg.failed);
    }
    auto t1 = Clock::now();
    auto fresh = connect_tls(ctx, port);
    double fresh_ms = fresh ? ping(*fresh, 2) : -1;
    printf("  a new connection and its ping: %.2f ms\n", fresh_ms < 0 ? -1.0 : ms_since(t1));
    fresh.reset();

    // Every connection asks once, then all sit idle again.
    std::mutex mu;
    std::vector<double> times;
    size_t answered = in_parallel(count, [&](size_t i) {
        if (!conns[i])
            return false;
        double ms = ping(*conns[i], int(i) + 10);
        if (ms < 0)
            return false;
        std::lock_guard<std::mutex> lock(mu);
        times.push_back(ms);
        return true;
    });
    print_pings("one ping on each:", times, int(opened - answered));
    usleep(3000000);
    long after = private_kb(svc.pid);
    printf("  private memory after one request each: %ld kB: %.2f kB per connection\n", after,
           opened ? double(after - base) / opened : 0.0);

    conns.clear();
    watch.reset();
    svc.stop(SIGKILL);
    return opened == count;
}

}  // namespace

// OpenSSL's own state per idle server connection, over the same number of
// connections as the largest count measured (at most 2,000: the figure is
// flat by then).
void print_openssl_alone(size_t count) {
    int n = int(std::min<size_t>(count, 2000));
    EVP_PKEY *key = EVP_RSA_gen(2048);
    openssl_alone::IdleState st =
        key ? openssl_alone::idle_state(key, n) : openssl_alone::IdleState{};
    EVP_PKEY_free(key);
    if (st.connections == 0) {
        printf("OpenSSL alone: the measurement failed\n");
        return;
    }
    printf(
        "OpenSSL alone, per idle server connection (%d, TLS 1.3, record buffers freed): "
        "%.2f kB in %.0f blocks, before malloc's own overhead\n",
        st.connections, st.bytes / 1024, st.blocks);
}

int main(int argc, char **argv) {
    // Before any other OpenSSL call: every allocation it makes is counted.
    bool counted = openssl_alone::count_allocations();
    std::string binary;
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--binary" && i + 1 < argc)
            binary = argv[++i];
        else if (std::atol(a.c_str()) > 0)
            counts.push_back(size_t(std::atol(a.c_str())));
    }
    if (counts.empty())
        counts = {1000, 10000};

    // Our own ends of the connections, and the service's (it inherits the
    // limit and takes all of it): the soft limit goes up to the hard one.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    size_t most = *std::max_element(counts.begin(), counts.end());
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < most + 256) {
        fprintf(stderr, "descriptor limit %lu is too low for %zu connections\n",
                static_cast<unsigned long>(rl.rlim_cur), most);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also in a file
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Our side idles too: thousands of sessions must not hold 40 kB each here.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    bool ok = true;
    for (size_t n : counts) ok = measure(binary, n, ctx) && ok;
    SSL_CTX_free(ctx);
    if (counted)
        print_openssl_alone(most);
    return ok ? 0 : 1;
}
