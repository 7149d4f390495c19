// Device logging: one library-wide log, and per device object up to three
// modules (file, memory buffer, console) that take only that device's lines.
//
// Every entry carries the device object as its data; each module's filter
// keeps only entries of its own device, and its prefix writer puts
// " [Dev 0x<address>]: " before the text, so one log serves every device
// without their lines mixing.
//
// Card data never reaches a log in the clear from here: result dictionaries
// are dumped through JD_log_kvs_text, which masks account numbers, track
// data, CVV, PIN data and keys; TLV sets go through the TLV library's dump,
// which masks the card's own tags; hex dumps (raw traffic, under the IO tag,
// which no module takes unless its caller asked for it) show account numbers
// cut short, no track data and none of the card's own tags in binary. The
// byte trace of a driver with traffic rules is cut into whole frames first,
// so that none of this is defeated by a read that ends mid-number, and the
// driver masks what only it can recognise (armoured or encrypted card data).
#include "jdevices/jd_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/jd_internal.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/buffer.h"
#include "jstdlib/io.h"
#include "jstdlib/log.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"

struct JD_log_record {
    J_log_module_t *file = nullptr;
    J_log_module_t *buffer = nullptr;
    J_log_module_t *console = nullptr;
    // The byte trace's bytes of an incomplete unit, read [0] and written
    // [1], and the driver's masking state (JD_traffic_rules).
    std::string held[2];
    unsigned mask_state = 0;
    ~JD_log_record() {
        for (std::string &h : held) J_wipe(h.data(), h.size());
    }
};

namespace {

// The library log. Made once by JD_init and read by every device on every
// loop thread (the IP server's too), so its pointer is guarded; the log
// itself is thread-safe.
std::mutex g_log_mutex;
J_log_t *g_log = nullptr;

J_log_t *library_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

constexpr size_t kQueueSize = 1048576;

bool dev_filter_cb(void *cb_data, unsigned /*tag*/, void *entry_data) {
    return cb_data == entry_data;
}

void dev_prefix_cb(void * /*cb_data*/, unsigned /*tag*/, void *entry_data, std::string *out) {
    char text[40];
    snprintf(text, sizeof text, " [Dev 0x%" PRIXPTR "]: ", (uintptr_t)entry_data);
    out->append(text);
}

bool dev_has_module(const JD_dev_t *dev) {
    return dev && dev->log && (dev->log->file || dev->log->buffer || dev->log->console);
}

void setup_module(J_log_t *log, J_log_module_t *module, JD_dev_t *dev) {
    J_log_module_set_filter_cb(log, module, dev_filter_cb, dev);
    J_log_module_set_prefix_cb(log, module, dev_prefix_cb, dev);
}

void remove_module(J_log_t *log, J_log_module_t **module) {
    if (*module && log)
        J_log_remove_module(log, *module);
    *module = nullptr;
}

// --- masking of card data in result dictionaries ---------------------------

std::string masked(size_t len) {
    return "<masked " + std::to_string(len) + " bytes>";
}

// At most the first six and last four digits of an account number; shorter
// numbers, where six and four would show most of it, are masked whole.
std::string mask_pan(const std::string &pan) {
    if (pan.size() < 13)
        return masked(pan.size());
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

bool luhn_ok(const char *digits, size_t n) {
    int sum = 0;
    for (size_t i = 0; i < n; i++) {
        int d = digits[n - 1 - i] - '0';
        if (i % 2 == 1) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

// Any run of 13 to 19 digits that passes the Luhn check is taken as an
// account number wherever it appears (a track image under an unexpected key,
// a number inside a free text).
std::string mask_digit_runs(const std::string &value) {
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        if (value[i] < '0' || value[i] > '9') {
            out.push_back(value[i++]);
            continue;
        }
        size_t j = i;
        while (j < value.size() && value[j] >= '0' && value[j] <= '9') j++;
        std::string run = value.substr(i, j - i);
        if (run.size() >= 13 && run.size() <= 19 && luhn_ok(run.data(), run.size()))
            out += mask_pan(run);
        else
            out += run;
        J_wipe(run.data(), run.size());
        i = j;
    }
    return out;
}

bool tlv_tag_sensitive(const std::string &tag) {
    static const char *const tags[] = {"56", "57", "5A", "5F20", "99", "9F1F", "9F20", "9F6B"};
    for (const char *t : tags)
        if (strcasecmp(tag.c_str(), t) == 0)
            return true;
    return false;
}

bool tlv_tag_constructed(const std::string &tag) {
    if (tag.size() < 2)
        return false;
    int first = (int)strtol(tag.substr(0, 2).c_str(), nullptr, 16);
    return (first & 0x20) != 0;
}

// EMV data as "TAG:VALUE" items with the card's own tags masked; templates
// are opened. Data that does not parse is masked whole: it may be anything.
std::string mask_tlv(const std::string &hex, int depth) {
    if (depth > 4)
        return masked(hex.size() / 2);
    J_tlv_set_t *set = J_tlv_parse_tlv(hex.c_str(), nullptr, 0);
    if (!set)
        return masked(hex.size() / 2);
    std::string out;
    for (size_t i = 0; i < J_kvs_count(set); i++) {
        std::string tag = J_kvs_key_at(set, i);
        std::string value = J_kvs_value_at(set, i);
        if (!out.empty())
            out += ' ';
        out += tag + ':';
        if (tlv_tag_sensitive(tag))
            out += masked(value.size() / 2);
        else if (tlv_tag_constructed(tag))
            out += '[' + mask_tlv(value, depth + 1) + ']';
        else
            out += value;
        J_wipe(value.data(), value.size());
    }
    J_kvs_destroy(set);
    return out;
}

bool key_has(const std::string &key, const char *word) {
    return strcasestr(key.c_str(), word) != nullptr;
}

std::string mask_value(const std::string &key, const std::string &value) {
    if (value.empty())
        return value;
    if (strcasecmp(key.c_str(), "account") == 0 || strcasecmp(key.c_str(), "e_account") == 0 ||
        strcasecmp(key.c_str(), "pan") == 0)
        return mask_pan(value);
    // Track images and their encrypted forms and the name read from them,
    // CVV, PIN blocks, keys.
    if (key_has(key, "track") || strcasecmp(key.c_str(), "cardholdername") == 0 ||
        (key_has(key, "datafield") && !key_has(key, "masked") && !key_has(key, "fmt")) ||
        strcasecmp(key.c_str(), "cv") == 0 || key_has(key, "cvv") || key_has(key, "cvc") ||
        key_has(key, "pin") || key_has(key, "key"))
        return masked(value.size());
    if (strcasecmp(key.c_str(), "icc") == 0 && value != "yes")
        return mask_tlv(value, 0);
    return mask_digit_runs(value);
}

// Terminal traffic as bytes: each account number (13 to 19 digits passing
// the Luhn check) keeps its first six and last four digits, and a track's
// rest after it (from the "=" or "^" separator up to the end sentinel "?" or
// a control byte: name, expiry, service code, discretionary data) is masked
// whole. Everything else, framing included, stays as it was sent.
// RBA tag fields ("T57:13:h...", FS between fields) carry the card's own
// tags in the clear, the account number in hex among them, where neither
// the digit-run rule nor the separators above see it: the value of a
// sensitive tag is masked up to the end of its field.
void mask_rba_tag_fields(const unsigned char *b, size_t len, std::string &out) {
    constexpr unsigned char FS = 0x1C;
    for (size_t i = 0; i < len; i++) {
        if ((b[i] != 'T' && b[i] != 'D') || (i > 0 && b[i - 1] != FS && b[i - 1] != '.'))
            continue;
        size_t colon = i + 1;
        while (colon < len && colon - i <= 16 && b[colon] != ':') colon++;
        if (colon >= len || b[colon] != ':')
            continue;
        std::string tag((const char *)b + i + 1, colon - i - 1);
        if (!tlv_tag_sensitive(tag))
            continue;
        size_t value = colon + 1;
        while (value < len && b[value] != ':' && b[value] >= 0x20) value++;
        if (value >= len || b[value] != ':')
            continue;
        for (size_t k = value + 2; k < len && b[k] >= 0x20; k++) out[k] = '*';
    }
}

// A TCPX PIN request ("69.0400000", then twelve account digits) carries
// the account without its first digits and check digit, where the account
// rule below does not see it.
void mask_tcpx_pin_request(const unsigned char *b, size_t len, std::string &out) {
    static const char head[] = "69.0400000";
    const size_t n = sizeof head - 1, digits = 12;
    for (size_t i = 0; i + n <= len; i++) {
        if (memcmp(b + i, head, n) != 0 || (i > 0 && b[i - 1] != 0x02))
            continue;
        for (size_t k = i + n; k < len && k < i + n + digits; k++) out[k] = '*';
    }
}

// What the value of one of the card's own tags holds, to tell it from
// bytes that only look like its tag and length.
enum class CardValue { Digits, Track, Track1, Text };

struct CardTag {
    unsigned char tag[2];
    size_t tag_len, max;
    CardValue kind;
};

const CardTag kCardTags[] = {
    {{0x5A, 0}, 1, 10, CardValue::Digits},     // account number
    {{0x57, 0}, 1, 19, CardValue::Track},      // track 2 equivalent
    {{0x56, 0}, 1, 76, CardValue::Track1},     // track 1 equivalent
    {{0x9F, 0x6B}, 2, 19, CardValue::Track},   // track 2 (contactless)
    {{0x5F, 0x20}, 2, 26, CardValue::Text},    // cardholder name
    {{0x9F, 0x1F}, 2, 64, CardValue::Text},    // track 1 discretionary data
    {{0x9F, 0x20}, 2, 16, CardValue::Digits},  // track 2 discretionary data
};
// PIN data (99) has no shape to tell it by: the drivers keep PIN blocks out
// of the trace (or the terminal never sends them in the clear).

// Digits in nibbles, an 'F' only as the last one; a track adds one 'D'
// (the separator) after at least twelve digits.
bool nibbles_fit(const unsigned char *v, size_t n, CardValue kind) {
    size_t separators = 0, digits = 0;
    for (size_t i = 0; i < 2 * n; i++) {
        unsigned x = i % 2 == 0 ? v[i / 2] >> 4 : v[i / 2] & 15;
        if (x <= 9) {
            digits++;
        } else if (x == 0xF) {
            if (i != 2 * n - 1)
                return false;
        } else if (x == 0xD && kind == CardValue::Track && separators == 0 && digits >= 12) {
            separators++;
        } else {
            return false;
        }
    }
    return kind != CardValue::Track || separators == 1;
}

bool value_fits(const unsigned char *v, size_t n, CardValue kind) {
    if (kind == CardValue::Digits || kind == CardValue::Track)
        return nibbles_fit(v, n, kind);
    // A track 1 image starts with its format code.
    if (kind == CardValue::Track1 && v[0] != 'B')
        return false;
    for (size_t i = 0; i < n; i++)
        if (v[i] < 0x20 || v[i] > 0x7E)
            return false;
    return true;
}

// Binary EMV data inside a frame (a chip reply of XPI, an answer of an ID
// TECH reader): the value of each of the card's own tags, found as its tag,
// a one-byte length and a value of what that tag holds, is masked whole.
// Bytes that only look like one cost a few masked bytes; nothing is missed
// whose tag and length arrive with it.
void mask_card_tlv(const unsigned char *b, size_t len, std::string &out) {
    for (size_t i = 0; i < len; i++) {
        for (const CardTag &t : kCardTags) {
            if (i + t.tag_len + 1 > len || memcmp(b + i, t.tag, t.tag_len) != 0)
                continue;
            size_t n = b[i + t.tag_len], value = i + t.tag_len + 1;
            if (n == 0 || n > t.max || n > len - value || !value_fits(b + value, n, t.kind))
                continue;
            for (size_t k = value; k < value + n; k++) out[k] = '*';
        }
    }
}

std::string mask_traffic(const unsigned char *b, size_t len) {
    std::string out((const char *)b, len);
    mask_rba_tag_fields(b, len, out);
    mask_tcpx_pin_request(b, len, out);
    mask_card_tlv(b, len, out);
    size_t i = 0;
    while (i < len) {
        if (b[i] < '0' || b[i] > '9') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < len && b[j] >= '0' && b[j] <= '9') j++;
        size_t n = j - i;
        if (n >= 13 && n <= 19 && luhn_ok(out.data() + i, n)) {
            for (size_t k = i + 6; k < j - 4; k++) out[k] = '*';
            if (j < len && (b[j] == '=' || b[j] == '^')) {
                j++;
                while (j < len && b[j] != '?' && b[j] >= 0x20) out[j++] = '*';
            }
        }
        i = j;
    }
    return out;
}

}  // namespace

bool JD_log_tag_sensitive(const char *tag) {
    return tag && tlv_tag_sensitive(tag);
}

std::string JD_log_mask_traffic(const unsigned char *bytes, size_t len) {
    return bytes ? mask_traffic(bytes, len) : std::string();
}

// --- byte trace -------------------------------------------------------------

size_t JD_traffic_stray_len(const unsigned char *b, size_t len,
                            std::initializer_list<unsigned char> starts) {
    size_t n = 1;
    while (n < len && std::find(starts.begin(), starts.end(), b[n]) == starts.end()) n++;
    return std::min(n, len);
}

size_t JD_traffic_stx_etx_unit_len(const unsigned char *b, size_t len) {
    if (len == 0)
        return 0;
    if (b[0] != J_STX)
        return JD_traffic_stray_len(b, len, {J_STX});
    const void *etx = memchr(b, J_ETX, len);
    if (!etx)
        return 0;
    size_t end = (size_t)((const unsigned char *)etx - b) + 2;
    return end <= len ? end : 0;
}

namespace {
// A unit that never completes (a peer that sends no frame end) is not held
// for ever: past this many bytes they are dropped from the trace unseen.
constexpr size_t kMaxHeld = 65536;
}  // namespace

void JD_dev_log_traffic(JD_dev_t *dev, int kind, const unsigned char *bytes, size_t len) {
    if ((kind != J_IO_TRACE_READ && kind != J_IO_TRACE_WRITE) || !JD_dev_log_wants(dev, JD_LOG_IO))
        return;
    const char *title = kind == J_IO_TRACE_READ ? "READ:" : "WRITE:";
    const JD_traffic_rules *rules = dev->traffic_rules;
    if (!rules) {
        JD_dev_log(dev, JD_LOG_IO, "%s", title);
        JD_dev_log_hexdump(dev, JD_LOG_IO, bytes, len);
        return;
    }
    std::string &held = dev->log->held[kind == J_IO_TRACE_WRITE];
    if (bytes && len)
        held.append((const char *)bytes, len);
    std::string shown;
    size_t used = 0;
    while (used < held.size()) {
        size_t n = held.size() - used;
        n = std::min(n, rules->unit_len((const unsigned char *)held.data() + used, n));
        if (n == 0)
            break;
        if (rules->mask)
            rules->mask(kind, (unsigned char *)held.data() + used, n, &dev->log->mask_state);
        shown.append(held, used, n);
        used += n;
    }
    J_wipe(held.data(), used);
    held.erase(0, used);
    if (held.size() > kMaxHeld) {
        JD_dev_log(dev, JD_LOG_IO, "%s %zu bytes without a frame end, not shown", title,
                   held.size());
        J_wipe(held.data(), held.size());
        held.clear();
    }
    if (shown.empty())
        return;
    JD_dev_log(dev, JD_LOG_IO, "%s", title);
    JD_dev_log_hexdump(dev, JD_LOG_IO, shown.data(), shown.size());
    J_wipe(shown.data(), shown.size());
}

// --- library log ------------------------------------------------------------

void JD_init_logging(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log)
        return;
    g_log = J_log_create();
    if (!g_log)
        return;
    // Padded so the columns after the tag line up.
    J_log_set_tag_name(g_log, JD_LOG_ERROR, "ERROR ");
    J_log_set_tag_name(g_log, JD_LOG_WARN, "WARN  ");
    J_log_set_tag_name(g_log, JD_LOG_INFO, "INFO  ");
    J_log_set_tag_name(g_log, JD_LOG_DETAIL, "DETAIL");
    J_log_set_tag_name(g_log, JD_LOG_TRACE, "TRACE ");
    J_log_set_tag_name(g_log, JD_LOG_IO, "IO    ");
    J_log_set_tag_name(g_log, JD_LOG_DEBUG, "DEBUG ");
}

void JD_deinit_logging(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log)
        J_log_destroy(g_log);
    g_log = nullptr;
}

JD_log_record_t *JD_log_create(void) {
    if (!library_log())
        return nullptr;
    return new JD_log_record();
}

void JD_log_destroy(JD_log_record_t *record) {
    if (!record)
        return;
    J_log_t *log = library_log();
    remove_module(log, &record->file);
    remove_module(log, &record->buffer);
    remove_module(log, &record->console);
    delete record;
}

// --- writing ------------------------------------------------------------------

bool JD_dev_log_wants(JD_dev_t *dev, JD_loglevel_t tag) {
    if (!dev_has_module(dev))
        return false;
    J_log_t *log = library_log();
    return log && J_log_wants(log, (unsigned)tag, dev);
}

void JD_dev_log_ap(JD_dev_t *dev, JD_loglevel_t tag, const char *fmt, va_list ap) {
    if (!fmt || !dev_has_module(dev))
        return;
    J_log_t *log = library_log();
    if (log)
        J_log_vwrite(log, (unsigned)tag, dev, fmt, ap);
}

void JD_dev_log(JD_dev_t *dev, JD_loglevel_t tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    JD_dev_log_ap(dev, tag, fmt, ap);
    va_end(ap);
}

void JD_dev_log_hexdump(JD_dev_t *dev, JD_loglevel_t tag, const void *bytes, size_t len) {
    if (!JD_dev_log_wants(dev, tag))
        return;
    std::string shown = bytes ? mask_traffic((const unsigned char *)bytes, len) : std::string();
    std::string dump = J_hexdump_text(bytes ? shown.data() : nullptr, len, "\t");
    J_wipe(shown.data(), shown.size());
    // The log ends every entry with its own newline.
    if (!dump.empty() && dump.back() == '\n')
        dump.pop_back();
    J_log_write_text(library_log(), (unsigned)tag, dev, dump.data(), dump.size());
    J_wipe(dump.data(), dump.size());
}

void JD_dev_log_tlv(JD_dev_t *dev, JD_loglevel_t tag, const J_kvs_t *tlv_set) {
    if (!tlv_set || !JD_dev_log_wants(dev, tag))
        return;
    char *dump = J_tlv_dump(tlv_set);
    if (dump) {
        size_t n = strlen(dump);
        if (n && dump[n - 1] == '\n')
            n--;
        J_log_write_text(library_log(), (unsigned)tag, dev, dump, n);
    }
    J_tlv_free(dump);
}

void JD_dev_log_tlv_str(JD_dev_t *dev, JD_loglevel_t tag, const char *tlv_hex) {
    if (!JD_dev_log_wants(dev, tag))
        return;
    char err[128] = "";
    J_tlv_set_t *set = J_tlv_parse_tlv(tlv_hex ? tlv_hex : "", err, sizeof err);
    if (!set) {
        JD_dev_log(dev, tag, "TLV data does not parse: %s", err);
        return;
    }
    JD_dev_log_tlv(dev, tag, set);
    J_kvs_destroy(set);
}

void JD_dev_log_op_start_ap(JD_dev_t *dev, const char *name, const char *fmt, va_list ap) {
    if (!dev)
        return;
    if (name)
        JD_dev_log(dev, JD_LOG_INFO, "OP START (%zu): %s", JD_cbs_depth(dev) + 1, name);
    if (fmt && *fmt)
        JD_dev_log_ap(dev, JD_LOG_DETAIL, fmt, ap);
}

void JD_dev_log_op_start(JD_dev_t *dev, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    JD_dev_log_op_start_ap(dev, name, fmt, ap);
    va_end(ap);
}

int JD_dev_log_op_start_result(JD_dev_t *dev, int result, int pushed) {
    if (dev)
        JD_dev_log(dev, JD_LOG_INFO, "OP START RESULT (%zu): %s",
                   JD_cbs_depth(dev) + (pushed ? 0 : 1), JD_result_to_str(result));
    return result;
}

std::string JD_log_kvs_text(const J_kvs_t *kvs) {
    std::string out;
    if (!kvs)
        return out;
    for (size_t i = 0; i < J_kvs_count(kvs); i++) {
        std::string key = J_kvs_key_at(kvs, i);
        std::string value = J_kvs_value_at(kvs, i);
        std::string shown = mask_value(key, value);
        out += '\t' + key + " = " + shown + '\n';
        J_wipe(value.data(), value.size());
        J_wipe(shown.data(), shown.size());
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// --- per-device modules -------------------------------------------------------

extern "C" int JD_dev_logging_enable_file(JD_dev_t *dev, const char *path, unsigned tags) {
    J_log_t *log = library_log();
    if (!log || !dev || !dev->log || !path || !*path || !tags)
        return 0;
    J_log_module_t *module = J_log_add_file_module(log, path, tags, kQueueSize);
    if (!module)
        return 0;
    setup_module(log, module, dev);
    remove_module(log, &dev->log->file);
    dev->log->file = module;
    return 1;
}

extern "C" void JD_dev_logging_enable_buffer(JD_dev_t *dev, unsigned tags, size_t size,
                                             int64_t time) {
    J_log_t *log = library_log();
    if (!log || !dev || !dev->log || !tags)
        return;
    J_log_module_t *module = J_log_add_buffer_module(log, tags, size, time);
    if (!module)
        return;
    setup_module(log, module, dev);
    remove_module(log, &dev->log->buffer);
    dev->log->buffer = module;
}

extern "C" void JD_dev_logging_enable_console(JD_dev_t *dev, unsigned tags) {
    J_log_t *log = library_log();
    if (!log || !dev || !dev->log || !tags)
        return;
    J_log_module_t *module = J_log_add_console_module(log, tags, kQueueSize);
    if (!module)
        return;
    setup_module(log, module, dev);
    remove_module(log, &dev->log->console);
    dev->log->console = module;
}

extern "C" char *JD_dev_logging_get_buffer(JD_dev_t *dev) {
    J_log_t *log = library_log();
    if (!log || !dev || !dev->log || !dev->log->buffer)
        return nullptr;
    char *text = J_log_take_buffer(log, dev->log->buffer);
    remove_module(log, &dev->log->buffer);
    if (!text)
        text = strdup("");
    return text;
}

extern "C" void JD_dev_logging_cancel_file(JD_dev_t *dev) {
    if (dev && dev->log)
        remove_module(library_log(), &dev->log->file);
}

extern "C" void JD_dev_logging_cancel_buffer(JD_dev_t *dev) {
    if (dev && dev->log)
        remove_module(library_log(), &dev->log->buffer);
}

extern "C" void JD_dev_logging_cancel_console(JD_dev_t *dev) {
    if (dev && dev->log)
        remove_module(library_log(), &dev->log->console);
}

extern "C" void JD_dev_logging_cancel(JD_dev_t *dev) {
    if (!dev || !dev->log)
        return;
    JD_log_destroy(dev->log);
    dev->log = JD_log_create();
}
