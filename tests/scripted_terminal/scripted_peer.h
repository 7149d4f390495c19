#pragma once
// The scripted terminal, test side: the far end of the scripted driver's
// connection (scripted_driver.cpp, linked into quilvar-nogui-test). It
// listens on loopback; the service reaches it with b_device
// "IP:127.0.0.1:<port>" (device() gives the text) and any b_devicetype.
//
// Every operation the service starts on the terminal arrives as one JSON
// line {"op": name, "args": {...}} and is recorded with the number of the
// connection it came on. It is answered from the script: per operation a
// list of answers used in turn, the last one repeating. An answer is an
// object:
//   "result": a device result name ("SUCCESS", "DEVICE_SWAPPED", ...) or number
//   "kvs":    the result dictionary (values as texts)
//   "status": payment status codes reported before the result, in order
//   "caps":   the terminal's capability bits from now on
//   "hold":   true: no answer; the operation waits until the service cancels
//             it (recorded as op "cancel" with args {"of": name})
//   "drop":   true: the connection is closed instead of answered
//   "linger": true: answered, but the operation's end is kept back on the
//             service's side until release(): it has finished on the
//             terminal while its completion has not reached the caller yet,
//             the moment a cancel finds nothing left to cancel (recorded
//             as op "lingering" with args {"of": name} once the service
//             has taken the answer)
//   "needs_reboot": whether the terminal must be restarted (as after a load)
// Without a script an operation gets {"result": "SUCCESS"}, and "info" also
// the serial number "SCRIPTED0001". "load" carries, besides "full", what the
// terminal was given to load ("ld": its CA public keys, global fields and
// contact fields per AID).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

using json = nlohmann::json;

struct Call {
    std::string op;
    json args;
    int conn = 0;  // 1 for the first connection, and so on
};

class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string device() const { return "IP:127.0.0.1:" + std::to_string(port_); }

    // Replaces the answers of one operation.
    void script(const std::string &op, std::vector<json> answers);
    std::vector<Call> calls() const;
    // The calls of one operation.
    std::vector<Call> calls(const std::string &op) const;
    int connections() const;
    // Connections from the service open now.
    int live_connections() const;
    // Waits up to ms for pred (called under the terminal's lock).
    bool wait(const std::function<bool()> &pred, int ms = 10000) const;
    // Answers the operation held last (see "hold") now; false when none is held.
    bool answer_held(const json &answer);
    // Lets the end of the lingering operation (see "linger") go; false when
    // none lingers.
    bool release();
    // Waits until `op` has been called n times.
    bool wait_calls(const std::string &op, size_t n, int ms = 10000) const;

  private:
    void run();
    json answer_for(const std::string &op);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, std::vector<json>> script_;
    std::map<std::string, size_t> used_;
    std::vector<Call> calls_;
    int connections_ = 0;
    int live_ = 0;
    int held_fd_ = -1;    // the connection whose operation is held
    int linger_fd_ = -1;  // the connection whose operation lingers
    bool stop_ = false;
};

}  // namespace scripted
