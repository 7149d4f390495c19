#pragma once
// Crash reports. On SIGSEGV, SIGBUS, SIGILL or SIGFPE the handler writes the
// back trace to "~/.quilvar/ct/<program>_linux-armhf-<version>_<time>.ct"
// (mode 0600) and ends the process with exit code 1.

// Prepares the report directory and file name and installs the handler.
void crash_handler_init(void);
void crash_handler_deinit(void);
// The handler itself.
void write_crash(int signal);
// The report directory in use (absolute when it could be made so).
const char *crash_file_dir_get(void);
