// The device log, reduced to remembering the last line for the tests.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/jd_internal.h"

std::string g_last_log;

void JD_dev_log(JD_dev_t *, JD_loglevel_t, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_last_log = line;
}
