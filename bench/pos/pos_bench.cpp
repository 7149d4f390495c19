// POS ping round trips through quilvar-nogui, against the same round trips to
// a bare TLS echo server built on the platform layer (its event loop, TLS
// server and byte parser), over one connection and over 50 in parallel. The
// difference is what the service itself costs per request: parsing,
// dispatch, the transaction object and the reply.
//
//   pos_bench [--against PATH] [--only CONNECTIONS] [round trips per connection, default 2000]
//
// --against also starts PATH (another build of quilvar-nogui, an older one
// say) and measures it in the same rounds, so both see the same machine;
// PATH may be a script that runs it under valgrind --tool=callgrind, for
// instruction counts where the clock is too noisy (the services are ended
// with SIGTERM, so the tool writes its figures). --only runs one scenario.
//
// Beside requests/s it prints the CPU time each target spent per request:
// the echo's loop thread, and the whole service process. On a shared machine
// that figure moves far less than requests/s, which also carries the client
// threads and whatever else runs.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "e2e_pos/tls_pipe.h"
#include "e2e_support/service_harness.h"
#include "jstdlib/buffer.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/tlsgen.h"

using Clock = std::chrono::steady_clock;

namespace {

// --- The echo server --------------------------------------------------------

J_event_t *echo_loop = nullptr;
clockid_t echo_clock = CLOCK_THREAD_CPUTIME_ID;  // the echo loop thread's CPU clock

void echo_conn_cb(J_event_t *, int type, J_io_t *io, void *) {
    if (type == J_EVENT_READ) {
        J_parser_t *p = J_parser_create();
        J_io_read_into_parser(io, p);
        J_io_write(io, J_parser_data(p), J_parser_len(p));
        J_parser_destroy(p);
    } else if (type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR) {
        J_io_destroy(io);
    }
}

void echo_listen_cb(J_event_t *loop, int type, J_io_t *io, void *) {
    if (type != J_EVENT_ACCEPT)
        return;
    J_io_t *conn = nullptr;
    if (J_io_accept(io, &conn) == 0 && J_event_add(loop, conn, echo_conn_cb, nullptr) != 0)
        J_io_destroy(conn);
}

// Starts the echo server on a loop thread; its port, or 0.
uint16_t start_echo(const std::string &dir, std::thread *thread) {
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    J_tls_x509_t *cert = J_tls_x509_new(key);
    J_tls_x509_set_cn(cert, "localhost");
    J_tls_x509_selfsign(cert, 86400);
    e2e::write_file(dir + "/echo.cert", J_tls_x509_pem(cert));
    e2e::write_file(dir + "/echo.key", J_tls_key_pem(key), 0600);
    J_tls_x509_destroy(cert);
    J_tls_key_destroy(key);
    std::string err;
    J_tls_ctx_t *ctx = J_tls_serverctx_create_from_files((dir + "/echo.cert").c_str(),
                                                         (dir + "/echo.key").c_str(), &err);
    J_io_t *server = nullptr;
    echo_loop = J_event_create();
    if (!ctx || J_io_net_server_create(&server, "127.0.0.1", 0, J_NET_IPV4, 128) != 0 ||
        J_io_tls_server_add(server, ctx) != 0 ||
        J_event_add(echo_loop, server, echo_listen_cb, nullptr) != 0) {
        fprintf(stderr, "echo server: could not start (%s)\n", err.c_str());
        return 0;
    }
    uint16_t port = J_io_net_get_local_port(server);
    *thread = std::thread([] { J_event_loop(echo_loop, 0); });
    if (pthread_getcpuclockid(thread->native_handle(), &echo_clock) != 0) {
        fprintf(stderr, "echo server: no CPU clock for its thread\n");
        return 0;
    }
    return port;
}

// --- Round trips ---------------------------------------------------------------

struct Figures {
    double rps = 0, median_us = 0, p99_us = 0;
    double cpu_us = 0;  // the target's CPU time per request answered
    size_t failures = 0;
};

// CPU time (ns) of a clock, or -1.
int64_t cpu_ns(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The CPU clock of a whole process (all its threads).
clockid_t process_clock(pid_t pid) {
    clockid_t c = CLOCK_PROCESS_CPUTIME_ID;
    if (clock_getcpuclockid(pid, &c) != 0)
        fprintf(stderr, "no CPU clock for process %d\n", int(pid));
    return c;
}

// n round trips of one ping frame on an open pipe; appends each latency (us).
size_t round_trips(e2e::TlsPipe &p, int n, std::vector<double> *lat) {
    const std::string frame = e2e::stx_frame("1", "b_action=ping");
    size_t failures = 0;
    for (int i = 0; i < n; ++i) {
        p.clear();
        auto t0 = Clock::now();
        if (!p.send(frame)) {
            ++failures;
            break;
        }
        if (p.wait_replies(1).size() != 1) {
            ++failures;
            continue;
        }
        lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return failures;
}

Figures run(uint16_t port, clockid_t target_cpu, int conns, int per_conn) {
    std::vector<std::unique_ptr<e2e::TlsPipe>> pipes;
    for (int i = 0; i < conns; ++i) {
        pipes.push_back(std::make_unique<e2e::TlsPipe>());
        if (!pipes.back()->open(port)) {
            fprintf(stderr, "connect %d failed\n", i);
            return {};
        }
    }
    std::vector<std::vector<double>> lat(conns);
    std::vector<size_t> fails(conns);
    int64_t cpu0 = cpu_ns(target_cpu);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back([&, i] { fails[i] = round_trips(*pipes[i], per_conn, &lat[i]); });
    for (auto &t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    int64_t cpu1 = cpu_ns(target_cpu);
    std::vector<double> all;
    Figures f;
    for (int i = 0; i < conns; ++i) {
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        f.failures += fails[i];
    }
    if (all.empty())
        return f;
    std::sort(all.begin(), all.end());
    f.rps = all.size() / secs;
    if (cpu0 >= 0 && cpu1 >= cpu0)
        f.cpu_us = double(cpu1 - cpu0) / 1000.0 / double(all.size());
    f.median_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void print_figures(const char *name, const char *target, const Figures &f) {
    printf("%-16s %-8s %12.0f %12.1f %12.1f %12.1f %8zu\n", name, target, f.rps, f.median_us,
           f.p99_us, f.cpu_us, f.failures);
}

void print_row(const char *name, const char *target, const Figures &f, const Figures &echo) {
    print_figures(name, target, f);
    printf("%-16s ratio %s/echo: requests/s %.2f, median %.2f, p99 %.2f, CPU/request %.2f\n", name,
           target, echo.rps > 0 ? f.rps / echo.rps : 0.0,
           echo.median_us > 0 ? f.median_us / echo.median_us : 0.0,
           echo.p99_us > 0 ? f.p99_us / echo.p99_us : 0.0,
           echo.cpu_us > 0 ? f.cpu_us / echo.cpu_us : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string against;
    int per_conn = 2000, only = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--against" && i + 1 < argc)
            against = argv[++i];
        else if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = std::atoi(argv[++i]);
        else if (std::atoi(argv[i]) > 0)
            per_conn = std::atoi(argv[i]);
    }

    e2e::Home h;
    uint16_t port = e2e::free_port();
    h.write_ini("", port);
    e2e::Service svc;
    if (!svc.start(h, {}) || !svc.wait_listening(port)) {
        fprintf(stderr, "quilvar-nogui did not start: %s\n", svc.err().c_str());
        return 1;
    }
    e2e::Home other_home;
    e2e::Service other;
    uint16_t other_port = 0;
    if (!against.empty()) {
        unlink(other_home.binary.c_str());
        (void)!symlink(against.c_str(), other_home.binary.c_str());
        other_port = e2e::free_port();
        other_home.write_ini("", other_port);
        if (!other.start(other_home, {}) || !other.wait_listening(other_port)) {
            fprintf(stderr, "%s did not start: %s\n", against.c_str(), other.err().c_str());
            return 1;
        }
    }
    std::thread echo_thread;
    uint16_t echo_port = start_echo(h.root, &echo_thread);
    if (!echo_port)
        return 1;
    usleep(200000);
    long idle = rss_kb(svc.pid);
    const clockid_t svc_clock = process_clock(svc.pid);
    const clockid_t other_clock = other_port ? process_clock(other.pid) : svc_clock;

    struct Row {
        const char *name;
        int conns;
    } rows[] = {{"1 connection", 1}, {"50 connections", 50}};
    printf("%-16s %-8s %12s %12s %12s %12s %8s\n", "scenario", "target", "requests/s", "median us",
           "p99 us", "CPU us/req", "fails");
    long peak = idle;
    for (const auto &row : rows) {
        if (only && row.conns != only)
            continue;
        int n = row.conns == 1 ? per_conn : std::max(1, per_conn / 10);
        Figures echo = run(echo_port, echo_clock, row.conns, n);
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak, rss_kb(svc.pid));
                usleep(20000);
            }
        });
        Figures q = run(port, svc_clock, row.conns, n);
        sampling = false;
        sampler.join();
        print_figures(row.name, "echo", echo);
        print_row(row.name, "quilvar", q, echo);
        if (other_port)
            print_row(row.name, "against", run(other_port, other_clock, row.conns, n), echo);
    }
    printf("quilvar-nogui resident memory: idle %ld kB, under load (peak) %ld kB\n", idle, peak);

    J_event_done_with_disconnect(echo_loop, 1000);
    echo_thread.join();
    J_event_destroy(echo_loop);
    svc.stop(SIGTERM);
    other.stop(SIGTERM);
    return 0;
}
