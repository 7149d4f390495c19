#pragma once
// The EMV load machines both ID TECH readers run: CA keys, terminal
// configuration and data, and AIDs, each table cleared right before it is
// loaded. The NAKs that say there is nothing to clear count as success: a
// reader loaded for the first time answers them. A driver supplies how it
// sends a request and judges its bare answer, its parameter-store keys and
// the little its requests differ in; it instantiates the machines with
// that description (a constant of static storage).
//
//   EMV load     Check (10) -> ClearCapks (1) -> LoadCapks (2) -> ClearTerminal (3)
//                -> LoadTerminal (4) -> ClearAids (5) -> LoadAids (6)
//                (Check: every record is built before any table is cleared;
//                load data with nothing for the reader ends the load there)
//   clear        CapksRequest (1) -> CapksReceive (2); TerminalRequest (3)
//                -> TerminalReceive (4); AidsRequest (5) -> AidsReceive (6)
//   CAPKs, AIDs  Reset (1) -> Send (2) -> Receive (3) -> Next (4) -> Send (2) ...
//                (Send skips to Next for a missing item, ends after the last RID)
//   terminal     ConfigRequest (1) -> ConfigReceive (2) -> DataRequest (3)
//                -> DataReceive (4)
#include <cstdlib>
#include <string>

#include "idtech/idtech_internal.h"
#include "jstdlib/state.h"
#include "jstdlib/wipe.h"

struct JD_idtech_load_driver {
    uint64_t rid_key, capk_key, aid_key;  // the loop positions of the record builders
    // One request: command bytes and data, hex. Answers J_SM_NEXT.
    int (*send)(JD_dev_t *dev, const char *command, const char *data);
    // Its bare answer (command as sent): J_SM_NEXT for an ACK or a NAK on
    // the tolerated list, J_SM_WAIT, or J_SM_ERROR with the error recorded.
    int (*receive)(JD_dev_t *dev, const char *command, const char *label, const uint16_t *tolerated,
                   size_t count);
    // The information dictionary the terminal record stores "loadid" in.
    J_kvs_t *(*info)(JD_dev_t *dev);
    const char *capk_trailer;    // after each CA key record
    const char *config_command;  // the terminal configuration request, whose data is
    const char *config_data;     // this and the level-of-approval id byte
};

namespace jd_idtech_load {

enum class Load : uint64_t {
    Check = 10,
    ClearCapks = 1,
    LoadCapks = 2,
    ClearTerminal = 3,
    LoadTerminal = 4,
    ClearAids = 5,
    LoadAids = 6
};
enum class Clear : uint64_t {
    CapksRequest = 1,
    CapksReceive = 2,
    TerminalRequest = 3,
    TerminalReceive = 4,
    AidsRequest = 5,
    AidsReceive = 6
};
enum class Loop : uint64_t { Reset = 1, Send = 2, Receive = 3, Next = 4 };
enum class Terminal : uint64_t {
    ConfigRequest = 1,
    ConfigReceive = 2,
    DataRequest = 3,
    DataReceive = 4
};

// What the reader answers when a table it is asked to clear is empty.
constexpr uint16_t kNoAids = 0xF200;
constexpr uint16_t kNoTerminal = 0xF201;
constexpr uint16_t kNoCapks = 0xF204;

using jd::dev_of;

// Sends command and data; the record text is wiped after it went out.
template <const JD_idtech_load_driver &D>
int send(JD_dev_t *dev, const char *command, std::string data) {
    int r = D.send(dev, command, data.c_str());
    J_wipe_clear(data);
    return r;
}
inline std::string text_of(const J_buf_t &buf) {
    return std::string(reinterpret_cast<const char *>(J_buf_data(&buf)), J_buf_len(&buf));
}

template <const JD_idtech_load_driver &D, const char *command>
int clear_request(void *data, uint64_t *) {
    return send<D>(dev_of(data), command, "");
}
template <const JD_idtech_load_driver &D, const char *command, uint16_t none, const char *label>
int clear_receive(void *data, uint64_t *) {
    const uint16_t tolerated[] = {none};
    return D.receive(dev_of(data), command, label, tolerated, 1);
}
inline constexpr char kClearCapksCommand[] = "72460404";
inline constexpr char kClearTerminalCommand[] = "72460202";
inline constexpr char kClearAidsCommand[] = "72460104";
inline constexpr char kClearCapksLabel[] = "clear capks response";
inline constexpr char kClearTerminalLabel[] = "clear terminal response";
inline constexpr char kClearAidsLabel[] = "clear aids response";

template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kClearCapks[] = {
    {.id = id(Clear::CapksRequest), .descr = "Requesting clear capks",
     .fn = clear_request<D, kClearCapksCommand>},
    {.id = id(Clear::CapksReceive), .descr = "Receiving clear capks acknowledgement",
     .fn = clear_receive<D, kClearCapksCommand, kNoCapks, kClearCapksLabel>},
};
// clang-format on
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kClearTerminal[] = {
    {.id = id(Clear::TerminalRequest), .descr = "Requesting clear EMV terminal",
     .fn = clear_request<D, kClearTerminalCommand>},
    {.id = id(Clear::TerminalReceive), .descr = "Receiving clear EMV terminal acknowledgement",
     .fn = clear_receive<D, kClearTerminalCommand, kNoTerminal, kClearTerminalLabel>},
};
// clang-format on
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kClearAids[] = {
    {.id = id(Clear::AidsRequest), .descr = "Requesting clear EMV aids",
     .fn = clear_request<D, kClearAidsCommand>},
    {.id = id(Clear::AidsReceive), .descr = "Receiving clear EMV aids acknowledgement",
     .fn = clear_receive<D, kClearAidsCommand, kNoAids, kClearAidsLabel>},
};
// clang-format on

// The CA key and AID loops differ only in their record builder, counter
// key, command and label.
struct Items {
    int (*write)(J_buf_t *, JD_dev_t *, uint64_t, uint64_t);
    int (*increment)(JD_dev_t *, uint64_t, uint64_t);
    uint64_t JD_idtech_load_driver::*counter;
    const char *command;
    const char *label;
    bool capks;
};
inline constexpr Items kCapkItems = {
    JD_idtech_write_capk, JD_idtech_increment_capk,         &JD_idtech_load_driver::capk_key,
    "72460403",           "receive EMV CAPK load response", true};
inline constexpr Items kAidItems = {
    JD_idtech_write_aid, JD_idtech_increment_aid,         &JD_idtech_load_driver::aid_key,
    "72460103",          "receive EMV AID load response", false};

template <const JD_idtech_load_driver &D, const Items &I>
int loop_reset(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(D.rid_key);
    dev->params->remove(D.*I.counter);
    return J_SM_NEXT;
}
template <const JD_idtech_load_driver &D, const Items &I>
int loop_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t record;
    switch (I.write(&record, dev, D.rid_key, D.*I.counter)) {
        case JD_IDTECH_LOAD_WRITTEN:
            return send<D>(dev, I.command, text_of(record) + (I.capks ? D.capk_trailer : ""));
        case JD_IDTECH_LOAD_NO_ITEM:
            *next = id(Loop::Next);
            return J_SM_NEXT;
        case JD_IDTECH_LOAD_NO_RID:
            return J_SM_DONE;
        default:
            return J_SM_ERROR;
    }
}
template <const JD_idtech_load_driver &D, const Items &I>
int loop_receive(void *data, uint64_t *) {
    return D.receive(dev_of(data), I.command, I.label, nullptr, 0);
}
template <const JD_idtech_load_driver &D, const Items &I>
int loop_next(void *data, uint64_t *next) {
    if (!I.increment(dev_of(data), D.rid_key, D.*I.counter))
        return J_SM_DONE;
    *next = id(Loop::Send);
    return J_SM_NEXT;
}
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kLoadCapks[] = {
    {.id = id(Loop::Reset), .descr = "Clearing counters for CAPK loop",
     .fn = loop_reset<D, kCapkItems>},
    {.id = id(Loop::Send), .descr = "Load current CAPK", .fn = loop_send<D, kCapkItems>},
    {.id = id(Loop::Receive), .descr = "Receive load CAPK response",
     .fn = loop_receive<D, kCapkItems>},
    {.id = id(Loop::Next), .descr = "Goto next CAPK", .fn = loop_next<D, kCapkItems>},
};
// clang-format on
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kLoadAids[] = {
    {.id = id(Loop::Reset), .descr = "Clearing counters for AID loop",
     .fn = loop_reset<D, kAidItems>},
    {.id = id(Loop::Send), .descr = "Loading current AID", .fn = loop_send<D, kAidItems>},
    {.id = id(Loop::Receive), .descr = "Receiving load AID response",
     .fn = loop_receive<D, kAidItems>},
    {.id = id(Loop::Next), .descr = "Goto next AID", .fn = loop_next<D, kAidItems>},
};
// clang-format on

// The level-of-approval id byte ("31".."35") when the load data's approval
// level is usable with its CVM settings; "" with the error recorded.
inline std::string usable_loa(JD_dev_t *dev) {
    char *loa = JD_idtech_get_loa_id_hex(dev);
    std::string out = loa && JD_idtech_validate_cvm_config(dev) ? loa : "";
    free(loa);
    // An identifier outside 1C..5C has no text of its own; the load must
    // not end as failed with a success result.
    if (out.empty() && dev->result == JD_RESULT_SUCCESS)
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    return out;
}
// The terminal record, built from the contact configuration of the
// approval level; false with the error recorded.
inline bool terminal_record(JD_dev_t *dev, J_buf_t *record, J_kvs_t *info) {
    bool flags[JD_IDTECH_TERM_FLAGS] = {};
    if (!JD_idtech_get_term_config_contact(dev, flags)) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "[Terminal] Could not retrieve overall teriminal config id");
        return false;
    }
    return JD_idtech_write_terminal(record, dev, flags, info) != 0;
}

template <const JD_idtech_load_driver &D>
int config_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string loa = usable_loa(dev);
    if (loa.empty())
        return J_SM_ERROR;
    return send<D>(dev, D.config_command, std::string(D.config_data) + loa);
}
template <const JD_idtech_load_driver &D>
int config_receive(void *data, uint64_t *) {
    return D.receive(dev_of(data), D.config_command, "receive set term config response", nullptr,
                     0);
}
inline constexpr char kTerminalCommand[] = "72460203";
template <const JD_idtech_load_driver &D>
int terminal_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t record;
    if (!terminal_record(dev, &record, D.info(dev)))
        return J_SM_ERROR;
    return send<D>(dev, kTerminalCommand, text_of(record));
}
template <const JD_idtech_load_driver &D>
int terminal_receive(void *data, uint64_t *) {
    return D.receive(dev_of(data), kTerminalCommand, "receive EMV terminal load response", nullptr,
                     0);
}
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kLoadTerminal[] = {
    {.id = id(Terminal::ConfigRequest), .descr = "Setting overall terminal config",
     .fn = config_request<D>},
    {.id = id(Terminal::ConfigReceive), .descr = "Receiving set term config response",
     .fn = config_receive<D>},
    {.id = id(Terminal::DataRequest), .descr = "Loading terminal EMV data",
     .fn = terminal_request<D>},
    {.id = id(Terminal::DataReceive), .descr = "Receiving terminal load response",
     .fn = terminal_receive<D>},
};
// clang-format on

// Builds every record of one loop into a scratch buffer: the number built,
// or -1 with the builder's error recorded.
template <const JD_idtech_load_driver &D, const Items &I>
long build_all(JD_dev_t *dev) {
    dev->params->remove(D.rid_key);
    dev->params->remove(D.*I.counter);
    long built = 0;
    for (;;) {
        J_buf_t record;
        int r = I.write(&record, dev, D.rid_key, D.*I.counter);
        if (r == JD_IDTECH_LOAD_ERROR)
            return -1;
        if (r == JD_IDTECH_LOAD_NO_RID)
            break;
        if (r == JD_IDTECH_LOAD_WRITTEN)
            ++built;
        if (!I.increment(dev, D.rid_key, D.*I.counter))
            break;
    }
    dev->params->remove(D.rid_key);
    dev->params->remove(D.*I.counter);
    return built;
}

// No field, key or application at all: the payment server gave this
// reader no EMV configuration.
inline bool no_emv_data(JD_dev_t *dev) {
    if (!dev->ld)
        return true;
    JD_idlist_t *fields = JD_load_get_emvfields(dev->ld, "", 0);
    size_t n = JD_idlist_count(fields);
    JD_idlist_destroy(fields);
    JD_strlist_t *keys = JD_load_capks_rids(dev->ld);
    n += JD_strlist_count(keys);
    JD_strlist_destroy(keys);
    JD_strlist_t *rids = JD_load_get_rids(dev->ld);
    n += JD_strlist_count(rids);
    JD_strlist_destroy(rids);
    return n == 0;
}

// A table is cleared right before it is loaded, so whatever would stop the
// load part-way is found here, with the reader's tables as they were: a
// record that cannot be built, or terminal data without a usable approval
// level. Load data with nothing for the reader loads nothing and leaves
// its tables alone (a load with nothing to do).
template <const JD_idtech_load_driver &D>
int check_data(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (no_emv_data(dev)) {
        JD_dev_log(dev, JD_LOG_INFO,
                   "No EMV load data for this reader: its tables are left as they are");
        return J_SM_DONE;
    }
    if (build_all<D, kCapkItems>(dev) < 0 || build_all<D, kAidItems>(dev) < 0 ||
        usable_loa(dev).empty())
        return J_SM_ERROR;
    // The terminal record is built against a scratch dictionary: the
    // reader's load identifier changes only when the record is sent.
    J_kvs_t *scratch = J_kvs_create(0);
    J_buf_t record;
    bool ok = terminal_record(dev, &record, scratch);
    J_kvs_destroy(scratch);
    return ok ? J_SM_NEXT : J_SM_ERROR;
}

}  // namespace jd_idtech_load

template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_clear_capks(void) {
    return J_state_machine_from_table(0, "clear capks", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kClearCapks<D>);
}
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_capks(void) {
    return J_state_machine_from_table(0, "load EMV CAPKs", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kLoadCapks<D>);
}
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_clear_terminal(void) {
    return J_state_machine_from_table(0, "clear EMV terminal", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kClearTerminal<D>);
}
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_terminal(void) {
    return J_state_machine_from_table(0, "load EMV terminal", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kLoadTerminal<D>);
}
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_clear_aids(void) {
    return J_state_machine_from_table(0, "clear EMV aids", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kClearAids<D>);
}
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load_aids(void) {
    return J_state_machine_from_table(0, "load EMV AIDs", J_SM_FLAG_DEFAULT,
                                      jd_idtech_load::kLoadAids<D>);
}

namespace jd_idtech_load {
template <const JD_idtech_load_driver &D>
// clang-format off
const J_state_row kLoad[] = {
    {.id = id(Load::Check), .descr = "Checking EMV load data", .fn = check_data<D>},
    {.id = id(Load::ClearCapks), .descr = "Clearing EMV CAPK's",
     .sub = JD_idtech_flow_load_clear_capks<D>},
    {.id = id(Load::LoadCapks), .descr = "Loading EMV CAPK's", .sub = JD_idtech_flow_load_capks<D>},
    {.id = id(Load::ClearTerminal), .descr = "Clearing EMV terminal",
     .sub = JD_idtech_flow_load_clear_terminal<D>},
    {.id = id(Load::LoadTerminal), .descr = "Loading EMV terminal",
     .sub = JD_idtech_flow_load_terminal<D>},
    {.id = id(Load::ClearAids), .descr = "Clearing EMV AID's",
     .sub = JD_idtech_flow_load_clear_aids<D>},
    {.id = id(Load::LoadAids), .descr = "Loading EMV AID's", .sub = JD_idtech_flow_load_aids<D>},
};
// clang-format on
}  // namespace jd_idtech_load

// "EMV load": the check and the six steps above, in order.
template <const JD_idtech_load_driver &D>
J_state_machine_t *JD_idtech_flow_load(void) {
    return J_state_machine_from_table(0, "EMV load", J_SM_FLAG_DEFAULT, jd_idtech_load::kLoad<D>);
}
