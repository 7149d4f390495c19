#pragma once
// Service-wide state of Quilvar: the event loop, the run-state flag, the
// version text, the program's own path, and the service's logging entry
// points. One of each per process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/kvs.h"

// The service event loop. Every listener, POS connection, timer, queued task,
// payment-server connection and device object of the service is bound to it.
extern J_event_t *b_el;

// 1 while the service accepts work. Written on the event-loop thread, read by
// the main thread's pump; a change seen one cycle late only delays the stop.
extern std::atomic<int> sys_up;
// 1 when an on-screen interface exists: start failures are then shown there.
extern int gui_up;
// Transaction objects alive. The transaction table counts them; the main
// thread keeps pumping (and the process up) until the last one is gone.
extern std::atomic<long> b_txn_running;

// "<major>.<minor>.<patch> BUILD <build> (linux armhf)", the numbers from
// project(VERSION): goes with every payment-server request, answers the
// version action and the device information.
extern char b_version[256];
// Seconds since 1970 of the build; the device-clock check compares against it.
extern int64_t b_build_ts;

// The program path as started, absolute, and its directory (empty when the
// current directory could not be read). Files that may sit beside the program
// (quilvar.ini, server.cert, server.key, caroots) are looked up through it.
extern std::string argv0;
extern std::string abs_argv0;
extern std::string abs_argv0_dir;

void setup_argv0(const char *arg0);
void destroy_argv0(void);
void setup_version(void);
// Parses an ISO 8601 UTC time stamp ("2017-10-25T14:01:17Z"); -1 when it is not one.
int64_t b_parse_build_ts(const char *text);
void setup_build_ts(void);

int b_init(char *err, size_t errlen);
void b_start(void);
void b_stop(void);
// Begins an orderly stop: running transactions finish, new requests are refused.
void b_shutdown(void);
void b_deinit(void);
// True while the service is up or any transaction object still exists.
bool b_up(void);

// Logging entry points. Callers pass a level bit (1 failure, 2 warning,
// 4 event, 8 state trace, 16 POS data, 32 payment-server data), an object as
// identifier with its kind, and a format. This build produces no log output:
// the calls take their arguments and do nothing, so nothing (card data
// included) can reach a log by way of them.
enum {
    B_LOG_FAIL = 1,
    B_LOG_WARN = 2,
    B_LOG_EVENT = 4,
    B_LOG_STATE = 8,
    B_LOG_POSDATA = 16,
    B_LOG_PELLOXDATA = 32,
};
enum { B_LOGID_NONE = 0, B_LOGID_SYS = 1, B_LOGID_CONN = 2, B_LOGID_J_CONN = 3, B_LOGID_TRAN = 4 };
void b_logging_init(void);
void b_logging_deinit(void);
void b_logging_log(unsigned level, uint64_t id, int id_kind, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void b_logging_log_kvs(unsigned level, uint64_t id, int id_kind, const J_kvs *kvs, const char *fmt,
                       ...) __attribute__((format(printf, 5, 6)));
// Trace callback attached to every accepted POS connection.
void b_logging_io_trace(void *data, int kind, const unsigned char *bytes, size_t len);
const char *b_logging_logid_type_to_str(int kind);
