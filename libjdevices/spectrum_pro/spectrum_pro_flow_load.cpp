// The Spectrum Pro's EMV load: CA keys, terminal configuration and data, and
// AIDs, each table cleared right before it is loaded; then, for the two
// approval levels that take online PIN on the PIN pad, the PIN pad is
// paired with the reader.
//
//   EMV load     ClearCapks (1) -> LoadCapks (2) -> ClearTerminal (3)
//                -> LoadTerminal (4) -> ClearAids (5) -> LoadAids (6)
//                -> [Pair (7): PIN pad connected, 1C or 3C, not yet paired]
//   clear        CapksRequest (1) -> CapksReceive (2); TerminalRequest (3)
//                -> TerminalReceive (4); AidsRequest (5) -> AidsReceive (6)
//   CAPKs, AIDs  Reset (1) -> Send (2) -> Receive (3) -> Next (4) -> Send (2) ...
//                (Send skips to Next for a missing item, ends after the last RID)
//   terminal     ConfigRequest (1) -> ConfigReceive (2) -> DataRequest (3)
//                -> DataReceive (4)
//   Pinpad pair  Request (1) -> Receive (2)
//
// The NAKs that say there is nothing to clear count as success: a reader
// loaded for the first time answers them.
#include <cstdlib>
#include <string>

#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro.h"

namespace {

enum class Load : uint64_t { ClearCapks = 1, LoadCapks = 2, ClearTerminal = 3,
                             LoadTerminal = 4, ClearAids = 5, LoadAids = 6, Pair = 7 };
enum class Clear : uint64_t { CapksRequest = 1, CapksReceive = 2, TerminalRequest = 3,
                              TerminalReceive = 4, AidsRequest = 5, AidsReceive = 6 };
enum class Loop : uint64_t { Reset = 1, Send = 2, Receive = 3, Next = 4 };
enum class Terminal : uint64_t { ConfigRequest = 1, ConfigReceive = 2, DataRequest = 3,
                                 DataReceive = 4 };
enum class Pair : uint64_t { Request = 1, Receive = 2 };
template <class E>
constexpr uint64_t id(E s) { return static_cast<uint64_t>(s); }

bool pair_pre(void *data, int *status, uint64_t *next);
const J_state_row kLoad[] = {
    {.id = id(Load::ClearCapks), .descr = "Clearing EMV CAPK's",
     .sub = JD_spectrum_pro_flow_load_clear_capks},
    {.id = id(Load::LoadCapks), .descr = "Loading EMV CAPK's",
     .sub = JD_spectrum_pro_flow_load_capks},
    {.id = id(Load::ClearTerminal), .descr = "Clearing EMV terminal",
     .sub = JD_spectrum_pro_flow_load_clear_terminal},
    {.id = id(Load::LoadTerminal), .descr = "Loading EMV terminal",
     .sub = JD_spectrum_pro_flow_load_terminal},
    {.id = id(Load::ClearAids), .descr = "Clearing EMV AID's",
     .sub = JD_spectrum_pro_flow_load_clear_aids},
    {.id = id(Load::LoadAids), .descr = "Loading EMV AID's", .sub = JD_spectrum_pro_flow_load_aids},
    {.id = id(Load::Pair), .descr = "Pairing pinpad", .sub = JD_spectrum_pro_flow_pinpad_pair,
     .pre = pair_pre},
};

int clear_capks_request(void *, uint64_t *);
int clear_capks_receive(void *, uint64_t *);
const J_state_row kClearCapks[] = {
    {.id = id(Clear::CapksRequest), .descr = "Requesting clear capks", .fn = clear_capks_request},
    {.id = id(Clear::CapksReceive), .descr = "Receiving clear capks acknowledgement",
     .fn = clear_capks_receive},
};
int clear_terminal_request(void *, uint64_t *);
int clear_terminal_receive(void *, uint64_t *);
const J_state_row kClearTerminal[] = {
    {.id = id(Clear::TerminalRequest), .descr = "Requesting clear EMV terminal",
     .fn = clear_terminal_request},
    {.id = id(Clear::TerminalReceive), .descr = "Receiving clear EMV terminal acknowledgement",
     .fn = clear_terminal_receive},
};
int clear_aids_request(void *, uint64_t *);
int clear_aids_receive(void *, uint64_t *);
const J_state_row kClearAids[] = {
    {.id = id(Clear::AidsRequest), .descr = "Requesting clear EMV aids",
     .fn = clear_aids_request},
    {.id = id(Clear::AidsReceive), .descr = "Receiving clear EMV aids acknowledgement",
     .fn = clear_aids_receive},
};

int capk_reset(void *, uint64_t *);
int capk_send(void *, uint64_t *);
int capk_receive(void *, uint64_t *);
int capk_next(void *, uint64_t *);
const J_state_row kLoadCapks[] = {
    {.id = id(Loop::Reset), .descr = "Clearing counters for CAPK loop", .fn = capk_reset},
    {.id = id(Loop::Send), .descr = "Load current CAPK", .fn = capk_send},
    {.id = id(Loop::Receive), .descr = "Receive load CAPK response", .fn = capk_receive},
    {.id = id(Loop::Next), .descr = "Goto next CAPK", .fn = capk_next},
};
int aid_reset(void *, uint64_t *);
int aid_send(void *, uint64_t *);
int aid_receive(void *, uint64_t *);
int aid_next(void *, uint64_t *);
const J_state_row kLoadAids[] = {
    {.id = id(Loop::Reset), .descr = "Clearing counters for AID loop", .fn = aid_reset},
    {.id = id(Loop::Send), .descr = "Loading current AID", .fn = aid_send},
    {.id = id(Loop::Receive), .descr = "Receiving load AID response", .fn = aid_receive},
    {.id = id(Loop::Next), .descr = "Goto next AID", .fn = aid_next},
};
int config_request(void *, uint64_t *);
int config_receive(void *, uint64_t *);
int terminal_request(void *, uint64_t *);
int terminal_receive(void *, uint64_t *);
const J_state_row kLoadTerminal[] = {
    {.id = id(Terminal::ConfigRequest), .descr = "Setting overall terminal config",
     .fn = config_request},
    {.id = id(Terminal::ConfigReceive), .descr = "Receiving set term config response",
     .fn = config_receive},
    {.id = id(Terminal::DataRequest), .descr = "Loading terminal EMV data",
     .fn = terminal_request},
    {.id = id(Terminal::DataReceive), .descr = "Receiving terminal load response",
     .fn = terminal_receive},
};
int pair_request(void *, uint64_t *);
int pair_receive(void *, uint64_t *);
const J_state_row kPair[] = {
    {.id = id(Pair::Request), .descr = "Pairing the connected pinpad to the Spectrum Pro",
     .fn = pair_request},
    {.id = id(Pair::Receive), .descr = "Receving pinpad pairing response", .fn = pair_receive},
};

// What the reader answers when a table it is asked to clear is empty.
constexpr uint16_t kNoAids = 0xF200;
constexpr uint16_t kNoTerminal = 0xF201;
constexpr uint16_t kNoCapks = 0xF204;
// The PIN pad's removal sensor is off, or the hardware failed: resending
// the pairing request cannot help.
const uint16_t kPairFatal[] = {0x9061, 0x9062};
// Pairing answers slowly: both devices exchange keys first.
constexpr uint32_t kPairResends = 3;
constexpr uint64_t kPairResendMs = 1600;
constexpr int64_t kPairAnswerMs = 6400;
const char kPairFailed[] =
    "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a "
    "pairing key was injected into both devices by ID TECH";

JD_dev_t *dev_of(void *data) { return static_cast<JD_dev_t *>(data); }

std::string hex_of(const J_buf_t &buf) {
    return std::string(reinterpret_cast<const char *>(J_buf_data(&buf)), J_buf_len(&buf));
}

// ------------------------------------------------------------------ clears

int clear_capks_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, J_SM_NO_ID, "72460404", "");
}
int clear_capks_receive(void *data, uint64_t *next) {
    const uint16_t tolerated[] = {kNoCapks};
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x72, 0x0404,
                                                  "clear capks response", tolerated, 1);
}
int clear_terminal_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, J_SM_NO_ID, "72460202", "");
}
int clear_terminal_receive(void *data, uint64_t *next) {
    const uint16_t tolerated[] = {kNoTerminal};
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x72, 0x0202,
                                                  "clear terminal response", tolerated, 1);
}
int clear_aids_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, J_SM_NO_ID, "72460104", "");
}
int clear_aids_receive(void *data, uint64_t *next) {
    const uint16_t tolerated[] = {kNoAids};
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x72, 0x0104,
                                                  "clear aids response", tolerated, 1);
}

// ------------------------------------------------------------------ key and AID loops

// One record of a loop: sent, skipped (a RID without this item) or the
// loop's end.
int loop_send(JD_dev_t *dev, uint64_t *next, int written, const J_buf_t &record,
              const char *command) {
    switch (written) {
        case JD_IDTECH_LOAD_WRITTEN:
            return JD_spectrum_pro_send_standard_request(dev, next, id(Loop::Receive), command,
                                                         hex_of(record).c_str());
        case JD_IDTECH_LOAD_NO_ITEM:
            *next = id(Loop::Next);
            return J_SM_NEXT;
        case JD_IDTECH_LOAD_NO_RID:
            return J_SM_DONE;
        default:
            return J_SM_ERROR;
    }
}

int capk_reset(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_SP_KEY_LOAD_INDEX);
    dev->params->remove(JD_SP_KEY_CAPK_COUNT);
    return J_SM_NEXT;
}
int capk_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t record;
    int w = JD_idtech_write_capk(&record, dev, JD_SP_KEY_LOAD_INDEX, JD_SP_KEY_CAPK_COUNT);
    return loop_send(dev, next, w, record, "72460403");
}
int capk_receive(void *data, uint64_t *next) {
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, id(Loop::Next), 0x72,
                                                  0x0403, "receive EMV CAPK load response",
                                                  nullptr, 0);
}
int capk_next(void *data, uint64_t *next) {
    if (!JD_idtech_increment_capk(dev_of(data), JD_SP_KEY_LOAD_INDEX, JD_SP_KEY_CAPK_COUNT))
        return J_SM_DONE;
    *next = id(Loop::Send);
    return J_SM_NEXT;
}

int aid_reset(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_SP_KEY_LOAD_INDEX);
    dev->params->remove(JD_SP_KEY_AID_COUNT);
    return J_SM_NEXT;
}
int aid_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_buf_t record;
    int w = JD_idtech_write_aid(&record, dev, JD_SP_KEY_LOAD_INDEX, JD_SP_KEY_AID_COUNT);
    return loop_send(dev, next, w, record, "72460103");
}
int aid_receive(void *data, uint64_t *next) {
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, id(Loop::Next), 0x72,
                                                  0x0103, "receive EMV AID load response",
                                                  nullptr, 0);
}
int aid_next(void *data, uint64_t *next) {
    if (!JD_idtech_increment_aid(dev_of(data), JD_SP_KEY_LOAD_INDEX, JD_SP_KEY_AID_COUNT))
        return J_SM_DONE;
    *next = id(Loop::Send);
    return J_SM_NEXT;
}

// ------------------------------------------------------------------ terminal

int config_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    char *loa = JD_idtech_get_loa_id_hex(dev);
    if (!loa || !JD_idtech_validate_cvm_config(dev)) {
        free(loa);
        // An identifier outside 1C..5C has no text of its own; the load
        // must not end as failed with a success result.
        if (dev->result == JD_RESULT_SUCCESS)
            JD_idtech_log_error(dev, JD_RESULT_GENERICFAIL,
                                "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        return J_SM_ERROR;
    }
    std::string body = std::string("0100") + loa;
    free(loa);
    return JD_spectrum_pro_send_standard_request(dev, next, id(Terminal::ConfigReceive),
                                                 "72468803", body.c_str());
}
int config_receive(void *data, uint64_t *next) {
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x72, 0x8803,
                                                  "receive set term config response", nullptr, 0);
}
int terminal_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool flags[JD_IDTECH_TERM_FLAGS] = {};
    if (!JD_idtech_get_term_config_contact(dev, flags)) {
        JD_idtech_log_error(dev, JD_RESULT_GENERICFAIL,
                            "[Terminal] Could not retrieve overall teriminal config id");
        return J_SM_ERROR;
    }
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    J_buf_t record;
    if (!JD_idtech_write_terminal(&record, dev, flags, d ? d->info : nullptr))
        return J_SM_ERROR;
    return JD_spectrum_pro_send_standard_request(dev, next, id(Terminal::DataReceive),
                                                 "72460203", hex_of(record).c_str());
}
int terminal_receive(void *data, uint64_t *next) {
    return JD_spectrum_pro_receive_empty_response(dev_of(data), next, J_SM_NO_ID, 0x72, 0x0203,
                                                  "receive EMV terminal load response", nullptr,
                                                  0);
}

// ------------------------------------------------------------------ pairing

// Pairing is for the approval levels whose online PIN is taken on the PIN
// pad; a reader already paired is left alone (a full load forgot the
// pairing beforehand, so it is tried again then).
bool pair_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return false;
    const char *loa = JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOA_ID, 0);
    std::string config = loa ? loa : "";
    if (!J_str_ieq(config, "1C") && !J_str_ieq(config, "3C")) {
        JD_dev_log(dev, JD_LOG_INFO, "%s config selected, skipping pinpad pair", config.c_str());
        return false;
    }
    if (d->pinpad_paired) {
        JD_dev_log(dev, JD_LOG_INFO, "%s config selected, pinpad already paired to reader",
                   config.c_str());
        return false;
    }
    JD_dev_log(dev, JD_LOG_INFO, "%s config selected, attempting to pair pinpad to reader",
               config.c_str());
    return true;
}

int pair_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next, id(Pair::Receive),
                                                    "764638", "", kPairResends, kPairResendMs,
                                                    kPairAnswerMs);
}

int pair_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    J_parser_t *m = JD_idtech_read_message(dev);
    if (!m)
        return J_SM_WAIT;
    const char *label = "receiving pinpad pair ack";
    uint16_t code = 0;
    int r = JD_nga_handle_acknak_byte_ext(m, dev, label, d->messenger, nullptr, 0, kPairFatal,
                                          sizeof kPairFatal / sizeof kPairFatal[0], &code);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return J_SM_WAIT;
    }
    if (r != J_SM_NEXT) {
        // The NAK's own text names a symptom; what the merchant must do is
        // the same for all of them.
        JD_idtech_log_error(dev, JD_RESULT_DEVICE_ERROR, "%s", kPairFailed);
    } else if (!JD_spectrum_pro_check_acked_answer(dev, m, 0x76, 0x38, label, true)) {
        r = J_SM_ERROR;
    } else {
        JD_dev_log(dev, JD_LOG_INFO, "pinpad pairing successful");
        d->pinpad_paired = true;
        J_kvs_set(d->info, "pinpad_status", "connected and paired");
    }
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_load(void) {
    return J_state_machine_from_table(0, "EMV load", J_SM_FLAG_DEFAULT, kLoad);
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_capks(void) {
    return J_state_machine_from_table(0, "clear capks", J_SM_FLAG_DEFAULT, kClearCapks);
}
J_state_machine_t *JD_spectrum_pro_flow_load_capks(void) {
    return J_state_machine_from_table(0, "load EMV CAPKs", J_SM_FLAG_DEFAULT, kLoadCapks);
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_terminal(void) {
    return J_state_machine_from_table(0, "clear EMV terminal", J_SM_FLAG_DEFAULT, kClearTerminal);
}
J_state_machine_t *JD_spectrum_pro_flow_load_terminal(void) {
    return J_state_machine_from_table(0, "load EMV terminal", J_SM_FLAG_DEFAULT, kLoadTerminal);
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_aids(void) {
    return J_state_machine_from_table(0, "clear EMV aids", J_SM_FLAG_DEFAULT, kClearAids);
}
J_state_machine_t *JD_spectrum_pro_flow_load_aids(void) {
    return J_state_machine_from_table(0, "load EMV AIDs", J_SM_FLAG_DEFAULT, kLoadAids);
}
J_state_machine_t *JD_spectrum_pro_flow_pinpad_pair(void) {
    return J_state_machine_from_table(0, "Pinpad pair", J_SM_FLAG_DEFAULT, kPair);
}
