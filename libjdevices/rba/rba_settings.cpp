// Device settings: the configuration entries (group, index, value) the
// driver needs on every terminal. The machine reads them, compares, and
// writes the whole applicable set back with the idle-screen entry when
// anything differs or a row is missing, or at once on a full load. Every
// write is followed by a reset (the cleanup of the write state), so the
// terminal takes the new values.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "jstdlib/text.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;

// Time limit for the answer to a read as well as to a write; both go out through rba::send_armed,
// which starts the timer with it.
constexpr int64_t kResponseMs = 5000;
constexpr const char *kNeedWrite = "Setting need write";

// A check reports a differing value through need_write and still returns JD_RESULT_SUCCESS.
// Another return code makes parse give up with the error text, so it must not be used for a mere
// difference.
typedef int (*VerifyFn)(JD_dev_t *dev, int group, int index, const char *text, long long value,
                        std::string *error, bool *need_write);
typedef std::string (*ValueFn)(JD_dev_t *dev);

// One configuration entry. Its wanted value is either the fixed number or the text from value_fn,
// and verify, when set, replaces the plain number comparison in parse. A row with value_fn
// therefore needs a verify that expects the same value.
struct Setting {
    int group;
    int index;
    int value;  // -1: none, the value function gives it
    // When false, the entry is still asked for and counted, but parse does not compare it and the
    // loop in write leaves it out.
    bool write;
    VerifyFn verify;
    ValueFn value_fn;
    // A bit mask tested against the terminal's model, so one row can serve several models.
    uint32_t models;      // 0: every model
    int64_t min_version;  // -1: none
};

int verify_admsg(JD_dev_t *, int, int, const char *, long long, std::string *, bool *);
int verify_debit_config(JD_dev_t *, int, int, const char *, long long, std::string *, bool *);
int verify_credit_config(JD_dev_t *, int, int, const char *, long long, std::string *, bool *);
int verify_cless_type(JD_dev_t *, int, int, const char *, long long, std::string *, bool *);
std::string set_admsg(JD_dev_t *dev);
std::string set_debit_config(JD_dev_t *dev);
std::string set_credit_config(JD_dev_t *dev);
std::string set_cless_type(JD_dev_t *dev);

constexpr uint32_t kMobiles = JD_RBA_MODEL_IMP350 | JD_RBA_MODEL_IMP352 | JD_RBA_MODEL_IMP657 |
                              JD_RBA_MODEL_ICM122 | JD_RBA_MODEL_IWL250;  // 0xBC0

// The last row, with group -1, ends the loops over the table, so new rows go before it. Row order
// is also the order of entries in the read and write messages. Entry 10/11 is marked as not
// written because write adds it separately with the idle screen.
const Setting device_settings[] = {
    {10, 1, 1, true, nullptr, nullptr, 0, -1},
    {10, 2, 0, true, nullptr, nullptr, 0, -1},
    {10, 3, 2, true, nullptr, nullptr, 0, -1},
    {7, 1, 0, true, nullptr, nullptr, 0, -1},
    {7, 15, 1, true, nullptr, nullptr, 0, -1},
    {7, 22, -1, true, verify_admsg, set_admsg, 0, -1},
    {7, 28, 1, true, nullptr, nullptr, 0, -1},
    {13, 11, 1, true, nullptr, nullptr, 0, -1},
    {13, 14, 1, true, nullptr, nullptr, 0, -1},
    {9, 2, 1, true, nullptr, nullptr, 0, -1},
    {9, 15, 1, true, nullptr, nullptr, 0, -1},
    {22, 1, 1, true, nullptr, nullptr, 0, -1},
    {22, 2, 1, true, nullptr, nullptr, 0, -1},
    {22, 3, 1, true, nullptr, nullptr, 0, -1},
    {22, 4, 1, true, nullptr, nullptr, 0, -1},
    {22, 5, 1, true, nullptr, nullptr, 0, -1},
    {22, 6, 1, true, nullptr, nullptr, 0, -1},
    {11, 1, -1, true, verify_debit_config, set_debit_config, 0, -1},
    {11, 2, -1, true, verify_credit_config, set_credit_config, 0, -1},
    {8, 1, -1, true, verify_cless_type, set_cless_type, 0, -1},
    {19, 1, 1, true, nullptr, nullptr, 0, -1},
    {19, 2, 1, true, nullptr, nullptr, 0, -1},
    {19, 3, 1, true, nullptr, nullptr, 0, -1},
    {19, 13, 0, true, nullptr, nullptr, 0, 170000},
    {7, 34, 10, true, nullptr, nullptr, kMobiles, -1},
    {7, 35, 0, true, nullptr, nullptr, kMobiles, -1},
    {10, 11, -1, false, nullptr, nullptr, 0, -1},
    {-1, -1, -1, false, nullptr, nullptr, 0, -1},
};

// The idle screen: the form, then when and how it is shown.
constexpr const char *kIdleScreenTail = "50 1111111 00:00 24:00 101";

int start(void *data, uint64_t *next);
int request(void *data, uint64_t *);
int parse(void *data, uint64_t *);
int write(void *data, uint64_t *);
int written(void *data, uint64_t *);
// The states run in this order, except that a forced load goes from Start straight to Write, and
// Parse ends the machine when nothing differs.
enum class Settings : uint64_t { Start = 1, Request = 2, Parse = 3, Write = 4, Written = 5 };
// clang-format off
const J_state_row kSettings[] = {
    {.id = id(Settings::Start), .descr = "Starting device settings configuration", .fn = start},
    {.id = id(Settings::Request), .descr = "Requesting device settings", .fn = request},
    {.id = id(Settings::Parse), .descr = "Parsing response", .fn = parse},
    {.id = id(Settings::Write), .descr = "Writing device settings", .fn = write,
     .cleanup = JD_dev_rba_cleanup_reset_always},
    {.id = id(Settings::Written), .descr = "Parsing response", .fn = written},
};
// clang-format on

// --- value and verify functions -------------------------------------------------------

constexpr const char kDebitConfig[] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
constexpr const char kCreditConfig[] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
// sizeof counts the closing zero byte, hence the minus one: 56 bytes hold 55 characters. The
// blanks matter because verify_text compares the whole string.
static_assert(sizeof kDebitConfig - 1 == 55 && sizeof kCreditConfig - 1 == 55,
              "the card configurations are 55 characters, blanks included");

uint32_t version_of(JD_dev_t *dev) {
    return JD_dev_rba_data(dev)->version;
}

// Version 170005 still gets "1", 170006 gets "0". verify_admsg repeats this limit; if the two
// differed, a value just written would be found wrong at the next read and written again each
// time.
std::string set_admsg(JD_dev_t *dev) {
    return version_of(dev) > 170005 ? "0" : "1";
}

std::string set_debit_config(JD_dev_t *) {
    return kDebitConfig;
}

std::string set_credit_config(JD_dev_t *) {
    return kCreditConfig;
}

// Must agree with the 9 or 1 that verify_cless_type expects, for the same reason as with
// set_admsg.
std::string set_cless_type(JD_dev_t *dev) {
    return JD_dev_rba_can_emv_cless(dev) ? "9" : "1";
}

// Sets the flag and has no way to clear it, so one differing row is enough whatever the later rows
// say. The format must take a string first and a long long second.
void need_write(JD_dev_t *dev, bool *flag, const char *fmt, long long got) {
    *flag = true;
    JD_dev_log(dev, JD_LOG_WARN, fmt, kNeedWrite, got);
}

int verify_admsg(JD_dev_t *dev, int, int, const char *, long long value, std::string *,
                 bool *flag) {
    long long want = version_of(dev) > 170005 ? 0 : 1;
    if (value != want)
        need_write(dev, flag,
                   want ? "%s: admsg got %lld, expected 1" : "%s: admsg got %lld, expected 0",
                   value);
    return JD_RESULT_SUCCESS;
}

int verify_cless_type(JD_dev_t *dev, int, int, const char *, long long value, std::string *,
                      bool *flag) {
    bool cless = JD_dev_rba_can_emv_cless(dev);
    if (value != (cless ? 9 : 1))
        need_write(dev, flag,
                   cless ? "%s: Does not have cless: got %lld, expected 9"
                         : "%s: Does not have cless: got %lld, expected 1",
                   value);
    return JD_RESULT_SUCCESS;
}

// Upper and lower case count as equal, so "c8e" passes for "C8E", but an extra or missing blank is
// a difference.
int verify_text(JD_dev_t *dev, const char *text, const char *want, const char *what, bool *flag) {
    if (strcasecmp(text, want) != 0) {
        *flag = true;
        JD_dev_log(dev, JD_LOG_WARN, "%s: %s config does not match", kNeedWrite, what);
    }
    return JD_RESULT_SUCCESS;
}

int verify_debit_config(JD_dev_t *dev, int, int, const char *text, long long, std::string *,
                        bool *flag) {
    return verify_text(dev, text, kDebitConfig, "Debit", flag);
}

int verify_credit_config(JD_dev_t *dev, int, int, const char *text, long long, std::string *,
                         bool *flag) {
    return verify_text(dev, text, kCreditConfig, "Credit", flag);
}

// --- rows -----------------------------------------------------------------------------

bool applies(JD_dev_t *dev, const Setting &s) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    // Both conditions must hold. With a minimum of 170000, version 169999 leaves the row out and
    // 170000 takes it in.
    return (s.models == 0 || (s.models & rd->model)) &&
           (s.min_version < 0 || s.min_version <= (int64_t)rd->version);
}

// The request and the write both go through here, so they select rows by the same rule. parse
// walks the table itself but calls applies as well.
template <typename Fn>
void each_applying(JD_dev_t *dev, Fn fn) {
    for (const Setting *s = device_settings; s->group != -1; s++)
        if (applies(dev, *s))
            fn(*s);
}

// --- states ---------------------------------------------------------------------------

int start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // The count is set back to 0 so that no number from an earlier run remains; request stores the
    // real one.
    dev->params->remove(JD_RBA_KEY_SETTINGS_ASKED);
    dev->params->insert_uint(JD_RBA_KEY_SETTINGS_ASKED, 0);
    // A forced load needs no comparison, so the read and its answer are skipped.
    if (dev->params->get_bool(JD_RBA_KEY_FORCE))
        *next = id(Settings::Write);
    return J_SM_NEXT;
}

int request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "61.";
    uint64_t asked = 0;
    each_applying(dev, [&](const Setting &s) {
        // The old value of the counter is tested, so the separator goes before each entry except
        // the first: 10 GS 1 FS 10 GS 2, and so on.
        if (asked++)
            msg += rba::fs();
        msg += std::to_string(s.group) + rba::gs() + std::to_string(s.index);
    });
    // parse holds this number against the entries it recognises. A terminal outside kMobiles with
    // version 170000 is asked for 25 entries, and one with a lower version for 24, since 19/13
    // drops out.
    dev->params->remove(JD_RBA_KEY_SETTINGS_ASKED);
    dev->params->insert_uint(JD_RBA_KEY_SETTINGS_ASKED, asked);
    return rba::send_armed(dev, msg, kResponseMs);
}

int parse(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t digit = 0;
    bool ok = r.digits(1, &digit);
    // Only status 2 carries settings. Any other answer is a failure of the read and must not lead
    // to a write.
    if (!ok || digit != 2) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu",
                              (unsigned long long)digit);
        return J_SM_ERROR;
    }
    // A bare "61.2" answers nothing of what was asked; taking it for "all
    // settings missing" would write the whole set for no reason.
    std::vector<std::string> parts = J_str_split(r.rest(), (char)JD_RBA_FS);
    if (std::all_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty(); })) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
        return J_SM_ERROR;
    }
    bool need = false;
    uint64_t seen = 0;
    // A part that does not split into exactly group, index and value is passed over. It is then
    // not counted as seen, which the comparison after the loop can notice.
    for (const std::string &part : parts) {
        std::vector<std::string> f = J_str_split(part, (char)JD_RBA_GS);
        if (f.size() != 3)
            continue;
        char *end = nullptr;
        long long group = strtoll(f[0].c_str(), &end, 10);
        long long index = strtoll(f[1].c_str(), &end, 10);
        // Entries are matched by group and index, not by position, so the terminal may answer in
        // another order. Entries without an applicable row are ignored.
        for (const Setting *s = device_settings; s->group != -1; s++) {
            if (s->group != group || s->index != index || !applies(dev, *s))
                continue;
            // Counted before the write flag is looked at, because request counted the read-only
            // row 10/11 too. Counting only writable rows would leave the total one short and cause
            // a write on every run.
            seen++;
            if (!s->write)
                continue;
            // An overlong value ends the operation with an error instead of counting as a
            // difference.
            if (f[2].size() > 255) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Failed to parse config value (%lld:%lld)", group, index);
                return J_SM_ERROR;
            }
            // Compared as a number, so "01" equals 1. The debit and credit checks ignore this
            // number and use the text.
            long long value = strtoll(f[2].c_str(), nullptr, 10);
            if (s->verify) {
                std::string error;
                int rc = s->verify(dev, s->group, s->index, f[2].c_str(), value, &error, &need);
                if (rc != JD_RESULT_SUCCESS) {
                    JD_dev_rba_set_result(dev, (JD_result_t)rc, "%s", error.c_str());
                    return J_SM_ERROR;
                }
            } else if (s->value != -1 && value != s->value) {
                JD_dev_log(dev, JD_LOG_WARN, "%s: %d.%d: got %d, expected %d", kNeedWrite, s->group,
                           s->index, (int)value, s->value);
                need = true;
            }
        }
    }
    // Catches rows the terminal did not return: 24 seen of 25 asked leads to a write even if all
    // 24 were right. When a difference is already known the count no longer matters.
    if (!need && seen != dev->params->get_uint(JD_RBA_KEY_SETTINGS_ASKED)) {
        JD_dev_log(dev, JD_LOG_WARN, "%s: Not all settings seen", kNeedWrite);
        need = true;
    }
    // NEXT leads to Write; DONE ends the machine with the terminal's settings left as they are.
    return need ? J_SM_NEXT : J_SM_DONE;
}

int write(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "60.";
    each_applying(dev, [&](const Setting &s) {
        // Drops the read-only rows and those with no value from either source; otherwise -1 would
        // be sent as a setting.
        if (!s.write || (s.value == -1 && !s.value_fn))
            return;
        // The function wins over the number. Each entry ends with a field separator, so the idle
        // screen entry can follow directly.
        std::string value = s.value_fn ? s.value_fn(dev) : std::to_string(s.value);
        msg += std::to_string(s.group) + rba::gs() + std::to_string(s.index) + rba::gs() + value +
               rba::fs();
    });
    char idle[64];
    // The file name is padded or cut to exactly 14 characters, so the tail starts at the same
    // column: a name of 5 characters gets 9 blanks. With the 26 characters of the tail this makes
    // 40, which fits the buffer.
    snprintf(idle, sizeof idle, "%-14.14s%s", JD_rba_dev_filename_idlescreen, kIdleScreenTail);
    msg += "10" + rba::gs() + "11" + rba::gs() + idle;
    return rba::send_armed(dev, msg, kResponseMs);
}

// Status 2 lets the machine go on; another status ends it with an error that carries this text and
// the digit.
int written(void *data, uint64_t *) {
    return rba::config_written(dev_of(data), "Device settings write failure");
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_settings(void) {
    // The cleanup flag makes the reset of the Write row run after a successful end too, not just
    // after a failure.
    return J_state_machine_from_table(0, "Configure device settings",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kSettings);
}
