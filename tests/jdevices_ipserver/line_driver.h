#pragma once
// A test driver for terminals that connect in, speaking lines of text: every
// operation sends one request line and waits for one reply line.
//   open as IP client  "SERIAL?"  -> "SN=<serial number>" (empty: none)
//   heartbeat          "PING"     -> "PONG"
//   open, info, close  "OPEN", "INFO", "CLOSE" -> "OK..."
//   signature          "HOLD"     -> never answered (ends by disconnect)
// Device objects of the server's and the callers' alike log into a memory
// buffer, taken when they are destroyed.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/jd_internal.h"

namespace ipt {

constexpr JD_dev_type_t kType = JD_DEV_TYPE_INGENICO_RBA;

extern std::atomic<bool> g_refuse_heartbeat;  // the heartbeat slot refuses to start
extern std::atomic<int64_t> g_timeout_ms;     // each reply's time limit

void install_line_driver();
void remove_line_driver();
// The log texts of every device object destroyed since the last call.
std::vector<std::string> take_logs();

}  // namespace ipt
