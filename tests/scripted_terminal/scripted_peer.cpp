/*
 * Plays the terminal's end of the connection for tests: a background thread polls a loopback
 * listener and its clients, splits the input into JSON lines, records the requests and sends back
 * scripted answers. Test threads set the script, read the record and wait on a condition variable
 * that is notified when a connection opens or closes or a request arrives. The script, the record
 * and the counters are guarded by mu_, while the client list and its input buffers belong to the
 * thread alone. A held or lingering operation is remembered as a descriptor, to which
 * answer_held() or release() later writes from a test thread.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace scripted {

Terminal::Terminal() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port and getsockname() reads it back. If a
    // step fails, port_ stays 0, ok() reports false and no thread starts.
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

Terminal::~Terminal() {
    {
        // stop_ is set before the wake byte is written, so the thread finds it set when poll()
        // returns. The descriptors are closed after the join because run() uses them until it
        // ends.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void Terminal::script(const std::string &op, std::vector<json> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[op] = std::move(answers);
    // The new list starts at its first answer, however many of the old one were used. An empty
    // list brings back the default answers.
    used_[op] = 0;
}

std::vector<Call> Terminal::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<Call> Terminal::calls(const std::string &op) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const Call &c : calls_)
        if (c.op == op)
            out.push_back(c);
    return out;
}

int Terminal::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

int Terminal::live_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
}

bool Terminal::wait(const std::function<bool()> &pred, int ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, and the mutex is not recursive, so pred must not call calls(),
    // connections() or other methods that lock it. The result is false if pred is still false when
    // the time is up.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

bool Terminal::wait_calls(const std::string &op, size_t n, int ms) const {
    return wait(
        [&] {
            // Counts from the terminal's start, not from this call, so earlier requests count
            // towards n.
            size_t k = 0;
            for (const Call &c : calls_) k += c.op == op;
            return k >= n;
        },
        ms);
}

bool Terminal::answer_held(const json &answer) {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_fd_ < 0)
        return false;
    std::string line = answer.dump() + "\n";
    // The lock stays held across the send: run() clears held_fd_ under it before closing the
    // connection, so the descriptor cannot be closed or reused meanwhile. MSG_NOSIGNAL turns a
    // closed peer into a false result instead of a SIGPIPE.
    bool ok =
        send(held_fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    held_fd_ = -1;
    return ok;
}

bool Terminal::release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (linger_fd_ < 0)
        return false;
    static const std::string line = "{\"op\":\"release\"}\n";
    bool ok = send(linger_fd_, line.data(), line.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(line.size());
    linger_fd_ = -1;
    return ok;
}

// Under the lock.
json Terminal::answer_for(const std::string &op) {
    auto it = script_.find(op);
    if (it == script_.end() || it->second.empty()) {
        if (op == "info")
            return {{"result", "SUCCESS"}, {"kvs", {{"serialnum", "SCRIPTED0001"}}}};
        return {{"result", "SUCCESS"}};
    }
    size_t &i = used_[op];
    // With two answers, calls 1, 2 and 3 take indexes 0, 1 and 1.
    json a = it->second[std::min(i, it->second.size() - 1)];
    ++i;
    return a;
}

void Terminal::run() {
    struct Client {
        int fd;
        int number;
        std::string in;
    };
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and client k sits at
        // slot k + 2. A client accepted below is appended, so the existing slots still match and
        // it is first polled in the next round.
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                break;
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                clients.push_back({fd, ++connections_, {}});
                ++live_;
                cv_.notify_all();
            }
        }
        std::vector<int> gone;
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client &c = clients[i - 2];
            char buf[4096];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                gone.push_back(c.fd);
                continue;
            }
            c.in.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read may bring several lines or part of one; an unfinished line stays in c.in
            // until its newline arrives.
            while ((nl = c.in.find('\n')) != std::string::npos) {
                // With exceptions off, bad JSON gives a discarded value, which is not an object
                // and is skipped.
                json req = json::parse(c.in.substr(0, nl), nullptr, false);
                c.in.erase(0, nl + 1);
                if (!req.is_object())
                    continue;
                std::string op = req.value("op", "");
                json answer;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    calls_.push_back({op, req.value("args", json::object()), c.number});
                    // A cancel, a pole text and a lingering end want no answer.
                    if (op != "cancel" && op != "update_pole" && op != "lingering")
                        answer = answer_for(op);
                    cv_.notify_all();
                }
                if (answer.is_null())
                    continue;
                if (answer.value("hold", false)) {
                    std::lock_guard<std::mutex> lock(mu_);
                    held_fd_ = c.fd;
                    continue;
                }
                if (answer.value("drop", false)) {
                    gone.push_back(c.fd);
                    break;
                }
                answer.erase("hold");
                if (answer.value("linger", false)) {
                    // Stored before the answer is sent, so a release() prompted by that answer
                    // finds the connection.
                    std::lock_guard<std::mutex> lock(mu_);
                    linger_fd_ = c.fd;
                }
                std::string line = answer.dump() + "\n";
                (void)!send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
        }
        for (int fd : gone) {
            {
                // Forgotten before the close, since a later accept may get the same descriptor
                // number.
                std::lock_guard<std::mutex> lock(mu_);
                if (held_fd_ == fd)
                    held_fd_ = -1;
                if (linger_fd_ == fd)
                    linger_fd_ = -1;
            }
            close(fd);
            size_t before = clients.size();
            clients.erase(std::remove_if(clients.begin(), clients.end(),
                                         [fd](const Client &c) { return c.fd == fd; }),
                          clients.end());
            std::lock_guard<std::mutex> lock(mu_);
            live_ -= static_cast<int>(before - clients.size());
            cv_.notify_all();
        }
    }
    for (const Client &c : clients) close(c.fd);
}

}  // namespace scripted
