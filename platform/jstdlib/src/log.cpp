// Logs and their modules. One mutex per log guards the module list, the tag
// names and every write, so an entry reaches each module whole and in the
// same order everywhere. Writes are synchronous: a file entry is flushed as
// it is written, which costs a write(2) per entry but means a crash loses
// nothing that was logged before it.
#include "jstdlib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Turns a tagged message into one finished line per interested module, then writes it to a stdio
// stream or queues it in memory. The public write calls format or dump their input and meet in
// write_entry, which asks accepts about each module, builds the shared header and body on the
// first match, adds the prefix per module and stores the line. Queued lines stay until drop_old
// trims them or J_log_take_buffer hands them out as one string. Module handles are plain pointers
// to objects the log owns, so they end with J_log_remove_module or J_log_destroy.
enum class Kind { File, Buffer, Console };

struct BufferedEntry {
    int64_t when;  // seconds since the epoch
    std::string text;
};

}  // namespace

struct J_log_module {
    Kind kind;
    unsigned mask = 0;
    J_log_filter_cb filter = nullptr;
    void *filter_data = nullptr;
    J_log_prefix_cb prefix = nullptr;
    void *prefix_data = nullptr;
    FILE *out = nullptr;  // file and console
    bool owns_out = false;
    std::vector<char> vbuf;             // stdio buffer of a file module
    std::deque<BufferedEntry> entries;  // buffer module
    // Must equal the summed text sizes of entries at all times: J_log_take_buffer sizes its
    // allocation from it and then copies every entry.
    size_t buffered = 0;                // bytes in entries
    size_t max_size = 0;
    int64_t max_age_s = 0;

    // The body runs before the members are destroyed, so fclose can still flush through vbuf.
    ~J_log_module() {
        if (out && owns_out)
            std::fclose(out);
    }
};

struct J_log {
    // Not recursive, and held while filter and prefix callbacks run: a callback must not call a
    // function that locks the same log.
    std::mutex mu;
    // Held by pointer so that a module's address, which is the caller's handle, survives growth of
    // the vector.
    std::vector<std::unique_ptr<J_log_module>> modules;
    std::map<unsigned, std::string> tag_names;
    J_log_prefix_cb prefix = nullptr;
    void *prefix_data = nullptr;
    J_log_filter_cb filter = nullptr;
    void *filter_data = nullptr;
};

namespace {

// Compares addresses without dereferencing m, so a pointer that is not in the list just gives
// null. The caller holds the log's lock.
J_log_module *find_module(J_log *log, J_log_module *m) {
    for (auto &p : log->modules)
        if (p.get() == m)
            return m;
    return nullptr;
}

// One shared bit is enough: mask 0x6 lets tag 0x4 through and stops 0x1, and tag 0 matches no
// mask. A module's own filter replaces the log's rather than adding to it, and each callback gets
// the data registered with it.
bool accepts(const J_log *log, const J_log_module *m, unsigned tag, void *data) {
    if (!(m->mask & tag))
        return false;
    J_log_filter_cb f = m->filter ? m->filter : log->filter;
    void *fd = m->filter ? m->filter_data : log->filter_data;
    return !f || f(fd, tag, data);
}

// Drops from the oldest end until both limits hold; a limit of 0 is off. With max_size 100 and
// entries of 60 and 50 bytes, 110 is too much, so the 60 goes and 50 stays. A single entry larger
// than max_size is dropped too, leaving the buffer empty.
void drop_old(J_log_module *m, int64_t now) {
    while (!m->entries.empty()) {
        const BufferedEntry &e = m->entries.front();
        bool too_big = m->max_size && m->buffered > m->max_size;
        bool too_old = m->max_age_s && now - e.when > m->max_age_s;
        if (!too_big && !too_old)
            break;
        // Subtracted before the pop, which destroys the entry e refers to.
        m->buffered -= e.text.size();
        m->entries.pop_front();
    }
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t secs = time_t(ms / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return text;
}

// The entry's text with NUL bytes spelled out and exactly one line end.
std::string clean_text(const char *text, size_t len) {
    std::string out;
    out.reserve(len + 1);
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\0')
            out.append("\\0");
        else
            out.push_back(text[i]);
    }
    // Only a missing line end is added: "a" gains one, empty text becomes a bare newline, and
    // newlines already inside stay, which multi-line dumps rely on.
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
    return out;
}

void write_entry(J_log *log, unsigned tag, void *data, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(log->mu);
    std::string head;  // timestamp and tag name, made once for every module
    std::string body;
    for (auto &mp : log->modules) {
        J_log_module *m = mp.get();
        if (!accepts(log, m, tag, data))
            continue;
        // An empty head means nothing is built yet, as a timestamp is never empty. An entry no
        // module accepts thus costs no formatting here.
        if (head.empty()) {
            head = timestamp();
            // Looked up by the whole tag value: a tag of 0x3 does not find names set for 0x1 and
            // 0x2, and prints as 0x3.
            auto it = log->tag_names.find(tag);
            if (it != log->tag_names.end()) {
                head += it->second;
            } else {
                char num[16];
                std::snprintf(num, sizeof num, "0x%X", tag);
                head += num;
            }
            body = clean_text(text ? text : "", text ? len : 0);
        }
        // A copy for each module, since a prefix callback may change the line and must not affect
        // the next module's.
        std::string line = head;
        // A callback supplies its own separator before the body; the single space is added only
        // when there is none.
        J_log_prefix_cb p = m->prefix ? m->prefix : log->prefix;
        if (p)
            p(m->prefix ? m->prefix_data : log->prefix_data, tag, data, &line);
        else
            line.push_back(' ');
        line += body;
        if (m->kind == Kind::Buffer) {
            int64_t now = int64_t(std::time(nullptr));
            // Counted before the move below, which takes the text out of line.
            m->buffered += line.size();
            m->entries.push_back({now, std::move(line)});
            drop_old(m, now);
        } else if (m->out) {
            std::fwrite(line.data(), 1, line.size(), m->out);
            std::fflush(m->out);
        }
    }
}

J_log_module *add_module(J_log *log, std::unique_ptr<J_log_module> m) {
    std::lock_guard<std::mutex> lock(log->mu);
    log->modules.push_back(std::move(m));
    return log->modules.back().get();
}

}  // namespace

J_log_t *J_log_create(void) {
    return new J_log();
}

// Closes the files the modules own. It takes no lock, so no other thread may still be using the
// log.
void J_log_destroy(J_log_t *log) {
    delete log;
}

int J_log_set_tag_name(J_log_t *log, unsigned tag, const char *name) {
    if (!log || !tag)
        return -1;
    std::lock_guard<std::mutex> lock(log->mu);
    if (name)
        log->tag_names[tag] = name;
    else
        log->tag_names.erase(tag);
    return 0;
}

J_log_module_t *J_log_add_file_module(J_log_t *log, const char *path, unsigned mask,
                                      size_t queue_size) {
    if (!log || !path || !*path || !mask)
        return nullptr;
    // Log lines may hold terminal traffic, so a new file is readable by its
    // owner only. O_APPEND keeps entries of several writers whole.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, "a");
    // A failed fdopen leaves the descriptor with the caller, so it is closed here.
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    auto m = std::make_unique<J_log_module>();
    m->kind = Kind::File;
    m->mask = mask;
    m->out = f;
    m->owns_out = true;
    if (queue_size) {
        // stdio keeps this address until fclose, so vbuf must not be resized later. Handing m to
        // add_module moves only the pointer, not the module.
        m->vbuf.resize(queue_size);
        std::setvbuf(f, m->vbuf.data(), _IOFBF, queue_size);
    }
    return add_module(log, std::move(m));
}

J_log_module_t *J_log_add_buffer_module(J_log_t *log, unsigned mask, size_t max_size,
                                        int64_t max_age_s) {
    if (!log || !mask)
        return nullptr;
    auto m = std::make_unique<J_log_module>();
    m->kind = Kind::Buffer;
    m->mask = mask;
    m->max_size = max_size;
    m->max_age_s = max_age_s > 0 ? max_age_s : 0;
    return add_module(log, std::move(m));
}

J_log_module_t *J_log_add_console_module(J_log_t *log, unsigned mask, size_t queue_size) {
    (void)queue_size;  // standard output is the process's; its buffering stays as it is
    if (!log || !mask)
        return nullptr;
    auto m = std::make_unique<J_log_module>();
    m->kind = Kind::Console;
    m->mask = mask;
    // owns_out stays false, so removing the module leaves standard output open.
    m->out = stdout;
    return add_module(log, std::move(m));
}

int J_log_remove_module(J_log_t *log, J_log_module_t *module) {
    if (!log || !module)
        return -1;
    std::lock_guard<std::mutex> lock(log->mu);
    for (auto it = log->modules.begin(); it != log->modules.end(); ++it) {
        if (it->get() == module) {
            // Destroys the module, closing its file if it owns one; the handle is invalid from
            // here on.
            log->modules.erase(it);
            return 0;
        }
    }
    return -1;
}

namespace {
// Changes one module's settings under the log's lock; -1 when it is not this log's.
template <typename F>
int with_module(J_log_t *log, J_log_module_t *module, F &&change) {
    if (!log)
        return -1;
    std::lock_guard<std::mutex> lock(log->mu);
    J_log_module *m = find_module(log, module);
    if (!m)
        return -1;
    change(*m);
    return 0;
}
}  // namespace

int J_log_module_set_mask(J_log_t *log, J_log_module_t *module, unsigned mask) {
    return with_module(log, module, [&](J_log_module &m) { m.mask = mask; });
}

int J_log_module_set_filter_cb(J_log_t *log, J_log_module_t *module, J_log_filter_cb cb,
                               void *cb_data) {
    return with_module(log, module, [&](J_log_module &m) {
        // Callback and data change under one lock, so a write never pairs a new callback with old
        // data. A null cb puts the module back on the log's filter.
        m.filter = cb;
        m.filter_data = cb_data;
    });
}

int J_log_module_set_prefix_cb(J_log_t *log, J_log_module_t *module, J_log_prefix_cb cb,
                               void *cb_data) {
    return with_module(log, module, [&](J_log_module &m) {
        m.prefix = cb;
        m.prefix_data = cb_data;
    });
}

// Empties the buffer into one NUL-terminated block from malloc, which the caller must free. Null
// means no such buffer module, nothing to take, or no memory; in the last case the entries are
// kept.
char *J_log_take_buffer(J_log_t *log, J_log_module_t *module) {
    if (!log)
        return nullptr;
    std::lock_guard<std::mutex> lock(log->mu);
    J_log_module *m = find_module(log, module);
    if (!m || m->kind != Kind::Buffer)
        return nullptr;
    // Age is otherwise checked only when an entry is added, so an idle buffer may hold expired
    // ones.
    drop_old(m, int64_t(std::time(nullptr)));
    if (m->entries.empty())
        return nullptr;
    char *out = static_cast<char *>(std::malloc(m->buffered + 1));
    if (!out)
        return nullptr;
    size_t at = 0;
    for (const auto &e : m->entries) {
        std::memcpy(out + at, e.text.data(), e.text.size());
        at += e.text.size();
    }
    out[at] = '\0';
    m->entries.clear();
    m->buffered = 0;
    return out;
}

void J_log_set_prefix_cb(J_log_t *log, J_log_prefix_cb cb, void *cb_data) {
    if (!log)
        return;
    std::lock_guard<std::mutex> lock(log->mu);
    log->prefix = cb;
    log->prefix_data = cb_data;
}

void J_log_set_filter_cb(J_log_t *log, J_log_filter_cb cb, void *cb_data) {
    if (!log)
        return;
    std::lock_guard<std::mutex> lock(log->mu);
    log->filter = cb;
    log->filter_data = cb_data;
}

// Runs the same filters a write would and stops at the first module that accepts. The lock is
// released on return, so settings may change before the write that follows.
bool J_log_wants(J_log_t *log, unsigned tag, void *entry_data) {
    if (!log)
        return false;
    std::lock_guard<std::mutex> lock(log->mu);
    for (auto &m : log->modules)
        if (accepts(log, m.get(), tag, entry_data))
            return true;
    return false;
}

void J_log_vwrite(J_log_t *log, unsigned tag, void *data, const char *fmt, va_list ap) {
    if (!log || !fmt)
        return;
    va_list ap2;
    // The list is walked twice, once to measure and once to format, and vsnprintf uses up the one
    // it gets. For "hello" n is 5: the string gets 6 bytes for the terminator and is then cut back
    // to 5.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return;
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(size_t(n));
    write_entry(log, tag, data, text.data(), text.size());
}

void J_log_write(J_log_t *log, unsigned tag, void *data, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    J_log_vwrite(log, tag, data, fmt, ap);
    va_end(ap);
}

void J_log_write_text(J_log_t *log, unsigned tag, void *data, const char *text, size_t len) {
    if (!log)
        return;
    write_entry(log, tag, data, text, len);
}

void J_log_hexdump(J_log_t *log, unsigned tag, void *data, const char *title, const void *bytes,
                   size_t len) {
    if (!log)
        return;
    std::string text;
    if (title && *title) {
        text = title;
        text.push_back('\n');
    }
    // Title and dump go out as one entry, so the timestamp and tag appear only on the first line
    // and no other entry can land in between.
    text += J_hexdump_text(bytes, len, "\t");
    write_entry(log, tag, data, text.data(), text.size());
}

std::string J_hexdump_text(const void *bytes, size_t len, const char *line_prefix) {
    const char *lp = line_prefix ? line_prefix : "";
    // Null bytes win over len; a non-null pointer with len 0 gives a bare newline without the
    // prefix.
    if (!bytes)
        return std::string(lp) + "<No Data>\n";
    if (len == 0)
        return "\n";
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    std::string out;
    // A row takes 72 characters after the prefix with a four-digit offset: 6 for the offset, 48 of
    // hex, a space, 16 of text and the newline. For 20 bytes, 20 / 16 + 1 reserves two rows.
    out.reserve((len / 16 + 1) * (std::strlen(lp) + 76));
    for (size_t line = 0; line < len; line += 16) {
        char off[32];
        std::snprintf(off, sizeof off, "%04zX  ", line);
        out += lp;
        out += off;
        for (size_t i = 0; i < 16; i++) {
            if (line + i < len) {
                out.push_back(digits[b[line + i] >> 4]);
                out.push_back(digits[b[line + i] & 15]);
                out.push_back(' ');
            } else {
                // As wide as one hex pair and its space, so a short last row keeps its text column
                // aligned.
                out.append("   ");
            }
        }
        out.push_back(' ');
        for (size_t i = 0; i < 16 && line + i < len; i++) {
            unsigned char c = b[line + i];
            out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '.');
        }
        out.push_back('\n');
    }
    return out;
}
