#pragma once
// Starts the real quilvar-nogui with a temporary HOME and stops it by signal
// (the service itself stops only on the POS shutdown action).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#ifndef QV_SERVICE_BINARY
#error QV_SERVICE_BINARY must name the quilvar-nogui binary
#endif

namespace e2e {

inline std::string read_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Every regular file under dir, path and contents.
inline void files_under(const std::string &dir,
                        std::vector<std::pair<std::string, std::string>> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files_under(p, out);
        else if (S_ISREG(st.st_mode))
            out->push_back({p, read_file(p)});
    }
    closedir(d);
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
    chmod(path.c_str(), mode);
}

inline int run(const std::string &cmd) {
    return std::system(cmd.c_str());
}

// Runs a shell command, answering its exit status and its standard output.
inline int capture(const std::string &cmd, std::string *out) {
    out->clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// addr:port as a socket address (IPv6 when addr has a ':'); answers its length.
inline socklen_t fill_sockaddr(const char *addr, uint16_t port, sockaddr_storage *out) {
    if (strchr(addr, ':')) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(out);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &sa->sin6_addr);
        return sizeof *sa;
    }
    auto *sa = reinterpret_cast<sockaddr_in *>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa->sin_addr);
    return sizeof *sa;
}

// 0 connected, else the errno of the failed connect.
inline int tcp_connect(const char *addr, uint16_t port) {
    bool v6 = strchr(addr, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_storage sa{};
    socklen_t len = fill_sockaddr(addr, port, &sa);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), len);
    int e = rc == 0 ? 0 : errno;
    close(fd);
    return e;
}

// A listening socket bound to addr:port (port 0: any free one); -1 on failure.
inline int bind_listen(const char *addr, uint16_t port, uint16_t *bound = nullptr) {
    bool v6 = strchr(addr, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage sa{};
    socklen_t len = fill_sockaddr(addr, port, &sa);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), len);
    if (rc != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    if (bound) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    return fd;
}

// Waits (up to 20 s) until nothing listens on 127.0.0.1:port, as when a
// service of an earlier test is still on its way out; whether that came.
inline bool wait_port_free(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (tcp_connect("127.0.0.1", port) != 0)
            return true;
        usleep(100000);
    }
    return false;
}

inline bool have_ipv6_loopback() {
    int fd = bind_listen("::1", 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A port free on both loopback addresses just now, for a service the test
// starts next. It is taken from below the kernel's range for outgoing
// connections: a port from that range may be handed to some other
// process's connect before the service binds it, which on a busy machine
// running many tests at once happens now and then.
inline bool bindable_on_loopback(uint16_t port) {
    int fd4 = bind_listen("127.0.0.1", port);
    if (fd4 < 0)
        return false;
    int fd6 = have_ipv6_loopback() ? bind_listen("::1", port) : -2;
    close(fd4);
    if (fd6 == -1)
        return false;
    if (fd6 >= 0)
        close(fd6);
    return true;
}

// Holds a port for this test process until it ends: the tests run many at
// once, each picking a port that its service binds only seconds later, so
// two could pick the same one in between. A port is taken only when its
// lock file (one per port, shared by every test process on the machine)
// can be locked; the kernel drops the lock with the process.
inline bool reserve_port(uint16_t port) {
    static std::vector<int> held;
    const char *dir = "/tmp/quilvar-test-ports";
    mkdir(dir, 01777);
    std::string path = std::string(dir) + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;  // no lock to be had: the bind check alone, as before
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

inline uint16_t free_port() {
    unsigned low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u", &low) != 1)
            low = 32768;
        fclose(f);
    }
    if (low > 11024) {
        static unsigned seed =
            static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
        for (int tries = 0; tries < 200; ++tries) {
            seed = seed * 1103515245u + 12345u;
            auto port = static_cast<uint16_t>(low - 10000 + (seed >> 8) % 10000);
            if (bindable_on_loopback(port) && reserve_port(port))
                return port;
        }
    }
    for (int tries = 0; tries < 50; ++tries) {
        uint16_t port = 0;
        int fd = bind_listen("127.0.0.1", 0, &port);
        if (fd < 0)
            continue;
        close(fd);
        if (bindable_on_loopback(port) && reserve_port(port))
            return port;
    }
    return 0;
}

// One temporary HOME (with ~/.quilvar) and a program directory holding a link
// to the service binary, so that "beside the program" is ours alone.
struct Home {
    std::string root, home, conf, bin_dir, binary;
    Home() {
        char t[] = "/tmp/qve2eXXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        home = root + "/home";
        conf = home + "/.quilvar";
        bin_dir = root + "/bin";
        mkdir(home.c_str(), 0755);
        mkdir(bin_dir.c_str(), 0755);
        binary = bin_dir + "/quilvar-nogui";
        (void)!symlink(QV_SERVICE_BINARY, binary.c_str());
    }
    ~Home() { run("rm -rf '" + root + "'"); }
    // For a service run as another user, who may not be able to enter the
    // build tree (a clone under a 0700 directory, or a 0750 home): copies
    // the service and the libraries it loads from the build tree under
    // bin/tree, keeping their places relative to each other (their run
    // paths name one another from $ORIGIN), and points the program link at
    // the copy. The way to it and the copy are readable and enterable by
    // all; HOME keeps its modes.
    // False, with the reason in *why, when that could not be done.
    bool stage_for_other_user(std::string *why) const;
    void make_conf() const { mkdir(conf.c_str(), 0700); }
    std::string ini() const { return conf + "/quilvar.ini"; }
    void write_ini(const std::string &quilvar_section, uint16_t port) const {
        make_conf();
        std::string text = "[pellox]\nhost=127.0.0.1\nport=9\n[quilvar]\n";
        if (port)
            text += "port=" + std::to_string(port) + "\n";
        write_file(ini(), text + quilvar_section);
    }
};

inline bool Home::stage_for_other_user(std::string *why) const {
#ifndef QV_BUILD_DIR
    *why = "the test does not know its build tree (QV_BUILD_DIR) to copy the service from";
    return false;
#else
    char real_bin[PATH_MAX], real_tree[PATH_MAX];
    if (!realpath(QV_SERVICE_BINARY, real_bin) || !realpath(QV_BUILD_DIR, real_tree)) {
        *why = "cannot resolve the service binary or the build tree";
        return false;
    }
    std::string tree = std::string(real_tree) + "/";
    std::vector<std::string> files = {real_bin};
    std::string listing;
    if (capture("ldd '" + std::string(real_bin) + "' 2>/dev/null", &listing) != 0) {
        *why = "ldd cannot list the libraries of " + std::string(real_bin);
        return false;
    }
    // Lines "libname => /path/libname (0x...)": the ones in the build tree.
    for (size_t at = 0; (at = listing.find("=> ", at)) != std::string::npos;) {
        at += 3;
        std::string path = listing.substr(at, listing.find_first_of(" \n", at) - at);
        if (path.compare(0, tree.size(), tree) == 0)
            files.push_back(path);
    }
    std::string copy = bin_dir + "/tree";
    for (const std::string &from : files) {
        std::string to = copy + "/" + from.substr(tree.size());
        std::string dir = to.substr(0, to.rfind('/'));
        if (run("mkdir -p '" + dir + "' && cp '" + from + "' '" + to + "'") != 0) {
            *why = "cannot copy " + from + " to " + to;
            return false;
        }
    }
    std::string copied_bin = copy + "/" + std::string(real_bin).substr(tree.size());
    if (chmod(root.c_str(), 0755) != 0 || run("chmod -R a+rX '" + bin_dir + "'") != 0 ||
        unlink(binary.c_str()) != 0 || symlink(copied_bin.c_str(), binary.c_str()) != 0) {
        *why = "cannot make the copy of the service reachable";
        return false;
    }
    return true;
#endif
}

struct Service {
    pid_t pid = -1;
    std::string out_path, err_path;
    int exit_code = -1;  // set once it has ended by itself

    // Starts the binary with HOME set and the given arguments; prefix (such as
    // a setpriv command) goes in front.
    //
    // Everything the child needs is made before the fork: this process has
    // threads (the fakes run on their own), and a child of a threaded
    // process may only make async-signal-safe calls until its exec. A
    // malloc there (the vectors', setenv's) can wait for ever on an
    // allocator lock some other thread held at the fork; the service then
    // never runs, which looked like one that did not come up, with nothing
    // on its stderr and nothing listening.
    bool start(const Home &h, const std::vector<std::string> &args,
               const std::vector<std::string> &prefix = {}) {
        out_path = h.root + "/stdout";
        err_path = h.root + "/stderr";
        std::vector<std::string> words = prefix;
        words.push_back(h.binary);
        words.insert(words.end(), args.begin(), args.end());
        std::string program = find_program(words[0]);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.push_back(*e);
        env.push_back("HOME=" + h.home);
        // A crash report is our business, not the sanitizer's.
        env.push_back("ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1");
        std::vector<char *> argv, envp;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = fork();
        if (pid == 0) {
            // A test process that is killed (a timeout) takes its service
            // along, so that no service of it keeps a port for the next test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out, 1);
            dup2(err, 2);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
        return pid > 0;
    }

    // name as the shell finds it: itself when it has a '/', else the first
    // executable of that name on PATH (itself when none is).
    static std::string find_program(const std::string &name) {
        if (name.find('/') != std::string::npos)
            return name;
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (size_t at = 0; at <= dirs.size();) {
            size_t colon = dirs.find(':', at);
            if (colon == std::string::npos)
                colon = dirs.size();
            std::string dir = dirs.substr(at, colon - at);
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            at = colon + 1;
        }
        return name;
    }

    // Waits until the service completes TLS handshakes on addr:port (true),
    // or ends, or 120 s pass (false). The socket listens before the identity
    // is ready, so a TCP connect alone says too little. A sanitizer build
    // on a machine whose every core is busy has been seen to need over 30 s
    // to get there; the wait ends as soon as it is.
    bool wait_listening(uint16_t port, const char *addr = "127.0.0.1");

    // Whether it has ended; with wait, waits up to 30 s for that.
    bool ended(bool wait) {
        if (pid <= 0)
            return true;
        for (int i = 0; i < (wait ? 600 : 1); ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid = -1;
                return true;
            }
            if (wait)
                usleep(50000);
        }
        return false;
    }

    void stop(int sig = SIGKILL) {
        if (pid > 0) {
            kill(pid, sig);
            ended(true);
        }
    }
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    ~Service() { stop(); }
};

// A TLS handshake with openssl s_client; true when it completed and the
// server's certificate verified against ca_file for host (when given).
inline bool handshake(const std::string &addr, uint16_t port, const std::string &ca_file = "",
                      const std::string &host = "", std::string *output = nullptr) {
    std::string target = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    std::string cmd = "openssl s_client -connect '" + target + ":" + std::to_string(port) + "'";
    if (!ca_file.empty())
        cmd += " -CAfile '" + ca_file + "' -verify_return_error";
    if (!host.empty())
        cmd += " -verify_hostname '" + host + "'";
    cmd += " </dev/null 2>&1";
    std::string out;
    int rc = capture("timeout 20 " + cmd, &out);
    if (output)
        *output = out;
    return rc == 0 && out.find("Cipher is") != std::string::npos &&
           out.find("Cipher is (NONE)") == std::string::npos;
}

inline bool Service::wait_listening(uint16_t port, const char *addr) {
    for (int i = 0; i < 1200; ++i) {
        if (tcp_connect(addr, port) == 0 && handshake(addr, port))
            return true;
        if (ended(false))
            return false;
        usleep(100000);
    }
    // Still running but never there: where each of its threads stands is
    // what tells a hang from a slow start.
    std::fprintf(stderr, "service %d not listening on %s:%u after 120 s; its threads:\n", pid, addr,
                 port);
    run("timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
        " -ex 'thread apply all bt' </dev/null >&2 2>&1");
    return false;
}

}  // namespace e2e
