// Child-process harness of the fake payment server.
#include "fake_pellox.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jstdlib/tlsgen.h"

// Starts a Python payment server as a child process and gives a test its ports, certificate, rules
// file and logs. The constructor makes a temporary directory, puts the identity and the rules
// there, spawns the script and waits until it has printed its ports; port_ is set last, so a
// nonzero port means that start-up finished. From then on the two processes share files:
// set_rules() replaces one, and the readers parse the request and ledger files afresh on each
// call. stop() ends the child, and the destructor then removes the directory.
extern char **environ;

namespace sim {

namespace {

bool write_file(const std::string &path, const std::string &text) {
    // The temporary name lies in the same directory as the target, so the rename stays within one
    // file system and swaps the file in one step.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        f << text;
        if (!f)
            return false;
    }
    // Rename, so the server never reads a half-written file.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/fake_pellox.XXXXXX";
    // mkdtemp() writes the chosen letters over the X's, so it needs a writable buffer with its own
    // terminating NUL. An empty result means failure.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace

nlohmann::json termload_fixtures(const std::string &variant) {
    // popen() hands the command to a shell, where a space or a quote in variant would change its
    // meaning. An empty variant passes the check and selects the plain fixtures.
    for (char c : variant)
        if (!isalnum((unsigned char)c) && c != '_')
            return nullptr;
    std::string cmd =
        std::string("python3 '") + QV_FAKE_PELLOX_SCRIPT + "' --dump-termload " + variant;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return nullptr;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A nonzero exit status discards the output, even if it would parse.
    if (pclose(p) != 0)
        return nullptr;
    // Parsing without exceptions yields a "discarded" value on bad input; it becomes null, so a
    // caller has one failure value to test for.
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

bool make_tls_identity(const std::string &dir, const std::string &name, TlsIdentity *out) {
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    if (!key)
        return false;
    J_tls_x509_t *cert = J_tls_x509_new(key);
    // The chain stops at the first step that fails, and the clean-up below runs either way.
    bool ok = cert && J_tls_x509_set_cn(cert, "localhost") == 0 &&
              J_tls_x509_add_san_dns(cert, "localhost") == 0 &&
              J_tls_x509_add_san_ip(cert, "127.0.0.1") == 0 &&
              J_tls_x509_selfsign(cert, 86400) == 0;
    std::string key_pem = J_tls_key_pem(key);
    std::string cert_pem = ok ? J_tls_x509_pem(cert) : std::string();
    // Both paths are filled in before the files are written, so they are set even when the result
    // is false.
    out->cert_file = dir + "/" + name + ".cert";
    out->key_file = dir + "/" + name + ".key";
    ok = ok && !cert_pem.empty() && !key_pem.empty() && write_file(out->cert_file, cert_pem) &&
         write_file(out->key_file, key_pem);
    // Wipes the key text from this string before its memory is released; the key file stays on
    // disk.
    if (!key_pem.empty())
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
    J_tls_x509_destroy(cert);
    J_tls_key_destroy(key);
    return ok;
}

FakePellox::FakePellox() : FakePellox(Options()) {
}

FakePellox::FakePellox(const Options &options) {
    dir_ = make_temp_dir();
    if (dir_.empty()) {
        error_ = "no temporary directory";
        return;
    }
    if (options.cert_file.empty()) {
        TlsIdentity id;
        if (!make_tls_identity(dir_, "server", &id)) {
            error_ = "could not make a certificate";
            return;
        }
        cert_file_ = id.cert_file;
        key_file_ = id.key_file;
    } else {
        cert_file_ = options.cert_file;
        key_file_ = options.key_file;
    }
    rules_file_ = dir_ + "/rules.json";
    record_file_ = dir_ + "/requests.jsonl";
    ledger_file_ = dir_ + "/ledger.jsonl";
    // The rules are written before the spawn, so the file named by --rules is there when the
    // script starts.
    set_rules(options.rules);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 lacks the flag, so the child's standard output stays connected.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::vector<std::string> args = {"python3",  QV_FAKE_PELLOX_SCRIPT,
                                     "--cert",   cert_file_,
                                     "--key",    key_file_,
                                     "--port",   "0",
                                     "--rules",  rules_file_,
                                     "--record", record_file_,
                                     "--ledger", ledger_file_};
    if (options.admin_port) {
        args.push_back("--admin-port");
        args.push_back("0");
    }
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not change until the spawn has
    // returned.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read() below reports end of file once the child has
    // gone, and the wait ends early.
    close(out[1]);
    if (rc != 0) {
        // After a failed spawn the contents of pid_ are unspecified; -1 keeps stop() from
        // signalling an unrelated process.
        pid_ = -1;
        close(out[0]);
        error_ = std::string("could not start python3: ") + std::strerror(rc);
        return;
    }

    // Wait for the ports it prints (10 s at most).
    std::string text;
    uint16_t port = 0;
    for (int waited = 0; waited < 100; waited++) {
        size_t nl;
        // A read can end in the middle of a line, so the tail stays in text for the next round:
        // "port=40" followed by "01\n" gives 4001.
        while ((nl = text.find('\n')) != std::string::npos) {
            std::string line = text.substr(0, nl);
            text.erase(0, nl + 1);
            // The prefix must match at position 0, so "admin_port=4002" is not mistaken for
            // "port=".
            if (line.rfind("port=", 0) == 0)
                port = uint16_t(std::atoi(line.c_str() + 5));
            else if (line.rfind("admin_port=", 0) == 0)
                admin_port_ = uint16_t(std::atoi(line.c_str() + 11));
        }
        if (port && (!options.admin_port || admin_port_))
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, size_t(n));
        }
    }
    close(out[0]);
    if (!port || (options.admin_port && !admin_port_)) {
        error_ = "the fake payment server did not start";
        stop();
        return;
    }
    port_ = port;
}

FakePellox::~FakePellox() {
    // The child has to be gone before the directory it writes into is removed.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void FakePellox::set_rules(const nlohmann::json &rules) {
    write_file(rules_file_, rules.dump(2));
}

std::vector<nlohmann::json> FakePellox::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(record_file_);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty())
            continue;
        // A line that does not parse, such as one still being written, is left out instead of
        // raising an exception.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::vector<std::string>> FakePellox::request_key_orders() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(record_file_);
    std::string line;
    while (std::getline(f, line)) {
        // ordered_json keeps the keys as they stood in the line, where plain json would sort them.
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("params"))
            continue;
        std::vector<std::string> keys;
        for (auto &kv : j["params"].items()) keys.push_back(kv.key());
        out.push_back(std::move(keys));
    }
    return out;
}

std::vector<nlohmann::json> FakePellox::params_of(const std::string &user,
                                                  const std::string &action) const {
    std::vector<nlohmann::json> out;
    for (auto &r : requests()) {
        const nlohmann::json &p = r["params"];
        if (p.value("username", "") == user && (action.empty() || p.value("action", "") == action))
            out.push_back(p);
    }
    return out;
}

std::vector<nlohmann::json> FakePellox::ledger_of(const std::string &user) const {
    std::vector<nlohmann::json> out;
    std::ifstream f(ledger_file_);
    std::string line;
    while (std::getline(f, line)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("user", "") == user)
            out.push_back(std::move(j));
    }
    return out;
}

void FakePellox::stop() {
    // Resetting pid_ makes a second call skip the kill and the wait, so the destructor may follow
    // an explicit stop(). The directory stays, and the logs can still be read.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    port_ = 0;
}

}  // namespace sim
