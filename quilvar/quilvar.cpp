// Service-wide state, run state and logging entry points; see quilvar.h.
#include "quilvar/quilvar.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <ctime>

#include "jstdlib/fs.h"
#include "quilvar/quilvar_version.h"
#include "quilvar/settings.h"
#include "quilvar/txn.h"

J_event_t *b_el = nullptr;
std::atomic<int> sys_up{0};
int gui_up = 0;
std::atomic<long> b_txn_running{0};
char b_version[256];
int64_t b_build_ts = 0;
std::string argv0;
std::string abs_argv0;
std::string abs_argv0_dir;

void setup_argv0(const char *arg0) {
    argv0 = arg0 ? arg0 : "";
    abs_argv0.clear();
    abs_argv0_dir.clear();
    if (argv0.empty())
        return;
    std::string cwd;
    if (J_fs_path_isabs(argv0.c_str()))
        abs_argv0 = argv0;
    else if (J_fs_path_get_cwd(&cwd) == 0)
        abs_argv0 = J_fs_path_join(cwd, argv0);
    if (!abs_argv0.empty())
        abs_argv0_dir = J_fs_path_dirname(abs_argv0);
}

void destroy_argv0(void) {
    argv0.clear();
    abs_argv0.clear();
    abs_argv0_dir.clear();
}

void setup_version(void) {
    const char *arch = "armhf";
    snprintf(b_version, sizeof b_version, "%d.%d.%d BUILD %d (%s%s%s)%s", QV_VERSION_MAJOR,
             QV_VERSION_MINOR, QV_VERSION_PATCH, QV_VERSION_BUILD, "linux", *arch ? " " : "", arch,
             "");
}

int64_t b_parse_build_ts(const char *text) {
    struct tm tm = {};
    int n = 0;
    if (!text ||
        sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6 ||
        text[n] != '\0')
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm));
}

// The build's time stamp. The build may pass QV_BUILD_TS as an ISO 8601 UTC
// text; otherwise the compiler's own date and time of this file stand in.
static std::string build_ts_text(void) {
#ifdef QV_BUILD_TS
    return QV_BUILD_TS;
#else
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__;  // "Mmm dd yyyy"
    int month = 1;
    for (int i = 0; i < 12; ++i)
        if (std::string(months + 3 * i, 3) == std::string(date, 3))
            month = i + 1;
    char buf[32];
    snprintf(buf, sizeof buf, "%.4s-%02d-%02dT%sZ", date + 7, month, atoi(date + 4), __TIME__);
    return buf;
#endif
}

void setup_build_ts(void) {
    b_build_ts = b_parse_build_ts(build_ts_text().c_str());
}

int b_init(char *, size_t) {
    return 1;
}

void b_start(void) {
    sys_up = 1;
    // Under systemd (Type=notify) the service counts as started from here:
    // the POS listener holds its port since comm_init and the loop thread
    // runs. Without NOTIFY_SOCKET in the environment this does nothing.
    sd_notify(0, "READY=1");
}

void b_stop(void) {
    sys_up = 0;
    // b_up() has just said no transaction is left, so this finds nothing to cancel.
    b_txn_reap(1);
}

void b_shutdown(void) {
    if (sys_up) {
        b_logging_log(B_LOG_EVENT, 0, B_LOGID_SYS, "DEINIT: Quilvar is shutting down ...");
        sys_up = 0;
    }
}

void b_deinit(void) {
    sys_up = 0;
    b_settings_destroy();
}

bool b_up(void) {
    return sys_up != 0 || b_txn_running > 0;
}

void b_logging_init(void) {
}
void b_logging_deinit(void) {
}
void b_logging_log(unsigned, uint64_t, int, const char *, ...) {
}
void b_logging_log_kvs(unsigned, uint64_t, int, const J_kvs *, const char *, ...) {
}
void b_logging_io_trace(void *, int, const unsigned char *, size_t) {
}

const char *b_logging_logid_type_to_str(int kind) {
    switch (kind) {
        case B_LOGID_NONE:
            return "NONE";
        case B_LOGID_SYS:
            return "SYS";
        case B_LOGID_CONN:
            return "CONN";
        case B_LOGID_J_CONN:
            return "J_CONN";
        case B_LOGID_TRAN:
            return "TRAN";
        default:
            return "-";
    }
}
