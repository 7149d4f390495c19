#pragma once
// A small driver for exercising the engine, and helpers to run a device's
// loop from a test. The driver speaks the framed link: every operation sends
// one request frame ("OPEN", "INFO", "REBOOT", "CLOSE") and waits for a reply
// frame starting with "OK"; the operation's time limit is g_timeout_ms.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jdevices.h"

namespace harness {

constexpr JD_dev_type_t kTestType = JD_DEV_TYPE_INGENICO_RBA;

struct DriverStats {
    int cleanups = 0;         // cleanup machines run (cancel, timeout)
    int runs = 0;             // runs of the levels-of-approval machine
    int stop_acks = 0;        // the swipe's cleanup got the terminal's answer to "STOP"
    std::vector<int> opdone;  // reasons given to the operation-done slot
    int destroys = 0;
    int creates = 0;
};
extern DriverStats g_stats;
extern int64_t g_timeout_ms;  // each request's time limit
extern bool g_refuse_create;  // the create function answers 0

// Puts the test driver in place of kTestType's entry (framed link).
void install_test_driver(unsigned conns = JD_CONN_SERIAL | JD_CONN_IP,
                         const JD_hid_ids_t *hid_ids = nullptr);
void remove_test_driver();

// Besides the request machines: levels of approval (JD_dev_loas) is a machine
// that waits on its first run and finishes ("reply" = "finished") on the next
// one, whatever runs it, with a cleanup counted in g_stats.cleanups; a
// non-financial swipe sends "SWIPE" and waits for its reply, and its cleanup
// (which runs on a cancel and when the swipe fails) sends "STOP" and waits
// for the reply to that (g_stats.stop_acks).

// Records every done callback.
struct Done {
    struct Call {
        JD_result_t result;
        std::string error;
        std::string reply;
    };
    std::vector<Call> calls;
    size_t count() const { return calls.size(); }
    JD_result_t last() const { return calls.empty() ? JD_RESULT_NONE : calls.back().result; }
    std::string last_error() const { return calls.empty() ? "" : calls.back().error; }
};
void done_cb(JD_result_t result, J_kvs_t *kvs, void *data);

// Runs the loop until pred holds or timeout_ms passed; answers pred().
bool pump(J_event_t *loop, const std::function<bool()> &pred, int timeout_ms = 5000);
void pump_for(J_event_t *loop, int ms);

// The bytes of the hex dumps in a log text, joined, read back from their
// hex columns ("\tOOOO  XX XX ...": sixteen three-character columns after
// the offset).
inline std::string dumped_bytes(const std::string &log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        size_t tab = log.find('\t', pos);
        if (tab != std::string::npos && tab + 7 <= end && log.compare(tab + 5, 2, "  ") == 0)
            for (size_t at = tab + 7; at + 2 <= end && log[at] != ' '; at += 3)
                out.push_back((char)std::stoi(log.substr(at, 2), nullptr, 16));
        pos = end + 1;
    }
    return out;
}

}  // namespace harness
