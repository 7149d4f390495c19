#pragma once
// Logging: a log hands each entry to its modules (a file, a memory buffer,
// the console). Every entry carries a tag (one bit per level, at the
// caller's choice) and a data pointer that names where it comes from, so one
// log can serve many owners: each module keeps only the tags in its mask and,
// with a filter callback, only the entries of its owner.
//
// Line form: "YYYY-MM-DD HH:MM:SS.mmm " + tag name + prefix + text + "\n".
// The tag name is the one registered for the tag ("0x" and the number in
// hexadecimal when none); the prefix is what the module's prefix callback
// writes (the log's when the module has none; a single space when neither
// has one). Only the first line of an entry gets timestamp, tag name and
// prefix; an entry whose text has several lines is
// kept together: no other entry is written between its lines. NUL bytes in a
// text become "\0", so a log file stays text.
//
// Every call is thread-safe (one mutex per log). Callbacks run with that
// mutex held: they must not call back into the same log.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct J_log J_log_t;
typedef struct J_log_module J_log_module_t;

// true keeps the entry for the module.
typedef bool (*J_log_filter_cb)(void *cb_data, unsigned tag, void *entry_data);
// Appends the text put between the tag name and the entry's text.
typedef void (*J_log_prefix_cb)(void *cb_data, unsigned tag, void *entry_data, std::string *out);

J_log_t *J_log_create(void);
// Removes (and closes) every module.
void J_log_destroy(J_log_t *log);

// Name written for a tag (exactly as given; pad it for aligned columns).
// 0, or -1 without a log or when tag is 0.
int J_log_set_tag_name(J_log_t *log, unsigned tag, const char *name);

// Modules. Each answers the new module, or NULL (no log, mask 0, file not
// openable). A module lives until removed or until its log is destroyed.
//
// File: opened for appending (created 0600 when missing); each entry reaches
// the file when it is written (line-buffered output). queue_size is the
// stdio buffer size (0: the default).
J_log_module_t *J_log_add_file_module(J_log_t *log, const char *path, unsigned mask,
                                      size_t queue_size);
// Memory buffer: keeps entries until J_log_take_buffer(). max_size > 0 drops
// the oldest entries to keep the text within that many bytes; max_age_s > 0
// drops entries older than that many seconds. 0 keeps everything.
J_log_module_t *J_log_add_buffer_module(J_log_t *log, unsigned mask, size_t max_size,
                                        int64_t max_age_s);
// Console: standard output.
J_log_module_t *J_log_add_console_module(J_log_t *log, unsigned mask, size_t queue_size);
// 0, or -1 when the module is not in this log. The handle is invalid after.
int J_log_remove_module(J_log_t *log, J_log_module_t *module);
int J_log_module_set_mask(J_log_t *log, J_log_module_t *module, unsigned mask);
int J_log_module_set_filter_cb(J_log_t *log, J_log_module_t *module, J_log_filter_cb cb,
                               void *cb_data);
int J_log_module_set_prefix_cb(J_log_t *log, J_log_module_t *module, J_log_prefix_cb cb,
                               void *cb_data);
// The buffer module's text so far, handed over once: the module starts
// empty again, and the next call answers NULL until new entries arrive.
// Caller frees with free(). NULL also for a module that is not a buffer.
char *J_log_take_buffer(J_log_t *log, J_log_module_t *module);

// Log-wide prefix and filter, used by modules that have none of their own.
void J_log_set_prefix_cb(J_log_t *log, J_log_prefix_cb cb, void *cb_data);
void J_log_set_filter_cb(J_log_t *log, J_log_filter_cb cb, void *cb_data);

// True when at least one module would take an entry with this tag and data
// (lets callers skip building costly texts).
bool J_log_wants(J_log_t *log, unsigned tag, void *entry_data);

// Writing. data is the entry's data pointer (NULL when unused).
void J_log_write(J_log_t *log, unsigned tag, void *data, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void J_log_vwrite(J_log_t *log, unsigned tag, void *data, const char *fmt, va_list ap);
// A ready text as one entry (may hold several lines and NUL bytes).
void J_log_write_text(J_log_t *log, unsigned tag, void *data, const char *text, size_t len);
// title (when not NULL or empty) on the first line, then J_hexdump_text(bytes, len, "\t").
void J_log_hexdump(J_log_t *log, unsigned tag, void *data, const char *title, const void *bytes,
                   size_t len);

// Hex dump text: 16 bytes a line, "0000  41 42 43 ...  ABC...", printable
// ASCII shown, others as '.'; every line starts with line_prefix and ends in
// "\n". No bytes (bytes NULL): line_prefix + "<No Data>\n". A length of 0
// with bytes: "\n" (an empty line).
std::string J_hexdump_text(const void *bytes, size_t len, const char *line_prefix);
