// Small RBA machines that set terminal variables and configuration
// entries: the default and current language (variables 409 and 410), the
// clock (201 time, 202 date, local time), the load identifier (group 14
// index 3) and the pole display (clear, or the amount line in key 19's
// variable).
#include <ctime>
#include <string>

#include "jd_load.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::id;
using rba::dev_of;

constexpr int64_t kResponseMs = 5000;
// Plain numbers here; var6 brings them to the six digits used in the messages.
constexpr unsigned kVarTime = 201, kVarDate = 202;
constexpr unsigned kVarDefaultLang = 409, kVarCurrentLang = 410;

// Pads with zeros to six digits: 409 becomes "000409". check_var skips a fixed number of
// characters, so the width matters. A number above 999999 would come out longer; the buffer has
// room for the 20 digits of the largest 64-bit value.
std::string var6(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%06llu", (unsigned long long)v);
    return buf;
}

// --- language ---------------------------------------------------------------------

enum class SetLang : uint64_t {
    // Two rounds of ask, check, set and wait, first for the default language, then for the current
    // one. A check that finds the right value skips the set and wait of its round: DefCheck jumps
    // to CurAsk, and CurCheck ends the machine.
    DefAsk = 1,
    DefCheck = 2,
    DefSet = 3,
    DefWait = 4,
    CurAsk = 5,
    CurCheck = 6,
    CurSet = 7,
    CurWait = 8,
};
int def_ask(void *data, uint64_t *);
int def_check(void *data, uint64_t *next);
int def_set(void *data, uint64_t *);
int cur_ask(void *data, uint64_t *);
int cur_check(void *data, uint64_t *);
int cur_set(void *data, uint64_t *);
int ack_wait(void *data, uint64_t *);
int ack_wait_done(void *data, uint64_t *);
// clang-format off
const J_state_row kSetLang[] = {
    {.id = id(SetLang::DefAsk), .descr = "Checking default language", .fn = def_ask},
    {.id = id(SetLang::DefCheck), .descr = "Processing response", .fn = def_check},
    {.id = id(SetLang::DefSet), .descr = "Setting default language", .fn = def_set},
    {.id = id(SetLang::DefWait), .descr = "Waiting response", .fn = ack_wait},
    {.id = id(SetLang::CurAsk), .descr = "Checking current language", .fn = cur_ask},
    {.id = id(SetLang::CurCheck), .descr = "Processing response", .fn = cur_check},
    {.id = id(SetLang::CurSet), .descr = "Setting current language", .fn = cur_set},
    {.id = id(SetLang::CurWait), .descr = "Waiting response", .fn = ack_wait_done},
};
// clang-format on

// --- clock, load identifier, pole ----------------------------------------------------

int time_send(void *data, uint64_t *);
int date_send(void *data, uint64_t *);
// The time is acknowledged before the date is sent, so only one request is outstanding at any
// moment.
enum class SetDatetime : uint64_t { TimeSend = 1, TimeAnswer = 2, DateSend = 3, DateAnswer = 4 };
// clang-format off
const J_state_row kSetDatetime[] = {
    {.id = id(SetDatetime::TimeSend), .descr = "Setting date and time", .fn = time_send},
    {.id = id(SetDatetime::TimeAnswer), .descr = "Setting date and time", .fn = ack_wait},
    {.id = id(SetDatetime::DateSend), .descr = "Setting date and time", .fn = date_send},
    {.id = id(SetDatetime::DateAnswer), .descr = "Setting date and time", .fn = ack_wait},
};
// clang-format on

int loadid_ask(void *data, uint64_t *);
int loadid_read(void *data, uint64_t *);
// The answer is read from the message itself, unlike the writes below, which wait just for the
// acknowledgement.
enum class GetLoadid : uint64_t { Ask = 1, Answer = 2 };
// clang-format off
const J_state_row kGetLoadid[] = {
    {.id = id(GetLoadid::Ask), .descr = "Sending request", .fn = loadid_ask},
    {.id = id(GetLoadid::Answer), .descr = "Processing response", .fn = loadid_read},
};
// clang-format on

int loadid_write(void *data, uint64_t *);
enum class SetLoadid : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kSetLoadid[] = {
    {.id = id(SetLoadid::Send), .descr = "Sending request", .fn = loadid_write},
    {.id = id(SetLoadid::Answer), .descr = "Processing response", .fn = ack_wait,
     .cleanup = JD_dev_rba_cleanup_reset_always},
};
// clang-format on

int pole_line_send(void *data, uint64_t *);
enum class SetPoleLine : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kSetPoleLine[] = {
    {.id = id(SetPoleLine::Send), .descr = "Sending request", .fn = pole_line_send},
    {.id = id(SetPoleLine::Answer), .descr = "Processing response", .fn = ack_wait},
};
// clang-format on

int pole_clear_send(void *data, uint64_t *);
enum class ClearPole : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kClearPole[] = {
    {.id = id(ClearPole::Send), .descr = "Sending request", .fn = pole_clear_send},
    {.id = id(ClearPole::Answer), .descr = "Processing response", .fn = ack_wait},
};
// clang-format on

// --- language steps ---------------------------------------------------------------------

// "1" English, "2" Spanish, "3" French; NULL for a language without one.
const char *lang_value(JD_lang_t lang) {
    switch (lang) {
        case JD_LANG_ENGLISH:
            return "1";
        case JD_LANG_SPANISH:
            return "2";
        case JD_LANG_FRENCH:
            return "3";
        default:
            return nullptr;
    }
}

// For variable 409 the message is "29.00000409": the command, two fixed digits and the padded
// number.
int ask_var(JD_dev_t *dev, unsigned var) {
    return rba::send_armed(dev, "29.00" + var6(var), kResponseMs);
}

// WAIT, or whether the terminal holds `lang` already: status "2", one
// character, the six-digit variable, then the value.
int check_var(JD_dev_t *dev, JD_lang_t lang, bool *match) {
    // The message is owned here and released on each way out, the early WAIT included.
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The tests run left to right and stop at the first that fails. In "200004091" the "2" is
    // taken, seven characters ("0000409") are skipped, and "1" matches English. An error status, a
    // short answer or a language without a value gives no match but still NEXT, so the caller goes
    // on to the set step.
    const char *want = lang_value(lang);
    *match = r.take('2') && r.skip(7) && want && r.take((unsigned char)want[0]);
    return J_SM_NEXT;
}

int set_var(JD_dev_t *dev, unsigned var, JD_lang_t lang) {
    const char *value = lang_value(lang);
    // Without a value there is nothing to send, and DONE ends the whole machine, not just this
    // step.
    if (!value)
        return J_SM_DONE;
    // Spanish as the default language gives "28.90" "000409" "2".
    return rba::send_armed(dev, "28.90" + var6(var) + value, kResponseMs);
}

int def_ask(void *data, uint64_t *) {
    return ask_var(dev_of(data), kVarDefaultLang);
}

int def_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool match = false;
    int rc = check_var(dev, dev->default_language, &match);
    // While the answer is missing, rc is WAIT and the next state must stay untouched; the jump is
    // made only once a match is known.
    if (rc == J_SM_NEXT && match)
        *next = id(SetLang::CurAsk);
    return rc;
}

int def_set(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return set_var(dev, kVarDefaultLang, dev->default_language);
}

int cur_ask(void *data, uint64_t *) {
    return ask_var(dev_of(data), kVarCurrentLang);
}

int cur_check(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool match = false;
    int rc = check_var(dev, dev->current_language, &match);
    // A match turns NEXT into DONE, which leaves out the set. WAIT passes through unchanged.
    return rc == J_SM_NEXT && match ? J_SM_DONE : rc;
}

int cur_set(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return set_var(dev, kVarCurrentLang, dev->current_language);
}

// Shared by several tables as the step after a send. It stops the timer that send_armed started,
// so the following send begins with a fresh limit.
int ack_wait(void *data, uint64_t *) {
    return rba::wait_ack(dev_of(data));
}

// Same wait, but it ends the language machine explicitly after its last step.
int ack_wait_done(void *data, uint64_t *) {
    int rc = rba::wait_ack(dev_of(data));
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

// --- clock ------------------------------------------------------------------------------

int send_clock(JD_dev_t *dev, unsigned var, const char *format) {
    // The caller must put the timestamp, in seconds since the epoch, under this key before the
    // machine starts. Zero is refused, so the epoch itself cannot be set.
    int64_t when = dev->params->get_int(JD_RBA_KEY_DATETIME);
    if (when == 0) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return J_SM_ERROR;
    }
    time_t t = (time_t)when;
    struct tm tm;
    char text[32] = "";
    // localtime_r gives null for a time it cannot represent, and strftime gives 0 when the text
    // does not fit, after which the buffer's content is undefined. Either way nothing is sent. The
    // result is in the time zone of the host, not of the terminal.
    if (!localtime_r(&t, &tm) || !strftime(text, sizeof text, format, &tm)) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return J_SM_ERROR;
    }
    return rba::send_armed(dev, "28.90" + var6(var) + text, kResponseMs);
}

// 24-hour time without separators: 14:05:09 is sent as "28.90000201140509".
int time_send(void *data, uint64_t *) {
    return send_clock(dev_of(data), kVarTime, "%H%M%S");
}

// Month, day and two-digit year, so 7 March of a year ending in 25 becomes "030725". It comes from
// the same stored timestamp as the time, so the two always belong together.
int date_send(void *data, uint64_t *) {
    return send_clock(dev_of(data), kVarDate, "%m%d%y");
}

// --- load identifier ----------------------------------------------------------------------

int loadid_ask(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "61.14" + rba::gs() + "3" + rba::fs(), kResponseMs);
}

// Only the hex characters at the front count: the terminal may keep more
// behind them. An answer of any other shape gives an empty identifier.
int loadid_read(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // Status "2" followed directly by group 14, then index 3. Matching the whole head rejects a
    // failure status and an answer about another entry in one test.
    std::string head = "214" + rba::gs() + "3" + rba::gs();
    std::string id;
    if (r.match(head.data(), head.size())) {
        std::string value = r.rest();
        // When every character is hex the search gives npos, and substr then takes the whole
        // value. "3fA9 x" gives "3fA9", and a value that starts with another character gives an
        // empty identifier.
        size_t n = value.find_first_not_of("abcdefABCDEF0123456789");
        id = value.substr(0, n);
    }
    // Stored even when empty, so the caller finds the key after any answer and sees "no
    // identifier" as an empty string, not as an error.
    rba::set_kvs(dev, "loadid", id.c_str());
    return J_SM_NEXT;
}

int loadid_write(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Without a load, or without the field in it, an empty value is sent for the entry; the write
    // is not skipped.
    const char *id = dev->ld ? JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOADID, 0) : nullptr;
    return rba::send_armed(dev, "60.14" + rba::gs() + "3" + rba::gs() + (id ? id : ""),
                           kResponseMs);
}

// --- pole ---------------------------------------------------------------------------------

int pole_line_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t var = dev->params->get_uint(JD_RBA_KEY_POLE_VARIABLE);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    // A terminal without a pole display, an unset variable number or an empty text is not an
    // error: the machine ends done and nothing is sent.
    if (!JD_dev_rba_can_pole(dev) || var == 0 || !text || !*text)
        return J_SM_DONE;
    return rba::send_armed(dev, "28.90" + var6(var) + text, kResponseMs);
}

int pole_clear_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Ends done without sending, as pole_line_send does, so callers need not ask about the pole
    // display first.
    if (!JD_dev_rba_can_pole(dev))
        return J_SM_DONE;
    return rba::send_armed(dev, "15.8", kResponseMs);
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_set_lang(void) {
    return J_state_machine_from_table(0, "Set language", J_SM_FLAG_DEFAULT, kSetLang);
}

J_state_machine_t *JD_dev_rba_flow_set_datetime(void) {
    // Expects JD_RBA_KEY_DATETIME among the device's parameters.
    return J_state_machine_from_table(0, "Set date time", J_SM_FLAG_DEFAULT, kSetDatetime);
}

J_state_machine_t *JD_dev_rba_flow_get_loadid(void) {
    // The result is left in the device's dictionary under "loadid".
    return J_state_machine_from_table(0, "Get loadid", J_SM_FLAG_DEFAULT, kGetLoadid);
}

// The description is the one the terminal service has always shown for it.
J_state_machine_t *JD_dev_rba_flow_set_loadid(void) {
    // This table has a reset on its Answer row, and the extra flag makes it run after a successful
    // write as well. The other machines here have no cleanup and use the default flags alone.
    return J_state_machine_from_table(0, "Clear pole display",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kSetLoadid);
}

J_state_machine_t *JD_dev_rba_flow_set_pole_line(void) {
    // Expects the variable number and the text in the device's parameters; without them the run
    // ends done and sends nothing.
    return J_state_machine_from_table(0, "Set pole line", J_SM_FLAG_DEFAULT, kSetPoleLine);
}

J_state_machine_t *JD_dev_rba_flow_clear_pole(void) {
    return J_state_machine_from_table(0, "Clear pole display", J_SM_FLAG_DEFAULT, kClearPole);
}
