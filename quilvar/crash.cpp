// Crash handler; see crash.h.
//
// The handler runs in a process whose heap may be what broke, so it calls
// only async-signal-safe functions: the report name is built ahead of time
// except for the time, which is formatted by hand; backtrace() is called
// once at set-up so that it does not load its unwinder (and allocate) on
// first use inside the handler; the process ends with _exit(), since exit()
// would run atexit handlers and flush stdio in a corrupted process.
#include "quilvar/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "jstdlib/fs.h"
#include "quilvar/quilvar.h"
#include "quilvar/quilvar_version.h"

namespace {
std::string crash_file_dir;
std::string crash_file_name;
// "<dir>/<name>_linux-armhf-<major>.<minor>.<patch>.<build>_" with room for the time and ".ct";
// a name that does not fit is cut at 255 characters.
char report_prefix[256];
size_t report_prefix_len = 0;
const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
}  // namespace

void crash_handler_init(void) {
    const char *dir = "~/.quilvar/ct";
    if (J_fs_path_norm(dir, &crash_file_dir) != 0)
        crash_file_dir = dir;
    (void)J_fs_dir_mkdir(crash_file_dir.c_str(), true, 0700);
    crash_file_name = J_fs_path_basename(abs_argv0.empty() ? argv0 : abs_argv0);
    int n = snprintf(report_prefix, sizeof report_prefix, "%s/%s_%s-%s-%d.%d.%d.%d_",
                     crash_file_dir.c_str(), crash_file_name.c_str(), "linux", "armhf",
                     QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH, QV_VERSION_BUILD);
    report_prefix_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof report_prefix - 1);

    void *warm[1];
    (void)backtrace(warm, 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = write_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : crash_signals) sigaction(sig, &sa, nullptr);
}

void crash_handler_deinit(void) {
    crash_file_dir.clear();
    crash_file_name.clear();
}

const char *crash_file_dir_get(void) {
    return crash_file_dir.c_str();
}

void write_crash(int) {
    void *frames[100];
    int count = backtrace(frames, 100);

    char path[256];
    size_t len = report_prefix_len;
    memcpy(path, report_prefix, len);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long now = static_cast<long long>(ts.tv_sec);
    char digits[24];
    int nd = 0;
    bool negative = now < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(now)
                                    : static_cast<unsigned long long>(now);
    do {
        digits[nd++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && nd < 22);
    if (negative)
        digits[nd++] = '-';
    while (nd > 0 && len < sizeof path - 1) path[len++] = digits[--nd];
    for (const char *s = ".ct"; *s && len < sizeof path - 1; ++s) path[len++] = *s;
    path[len] = '\0';

    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The first frame is this handler.
        if (count > 1)
            backtrace_symbols_fd(frames + 1, count - 1, fd);
        else
            backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    _exit(1);
}
