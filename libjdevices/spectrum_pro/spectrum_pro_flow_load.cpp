// The Spectrum Pro's EMV load: the ID TECH load machines (CA keys,
// terminal configuration and data, AIDs) on this reader's requests, then,
// for the two approval levels that take online PIN on the PIN pad, the PIN
// pad paired with the reader.
//
// The load clears and loads the CA keys, the terminal data and the AIDs in
// turn, and pairs the PIN pad only when one is connected, the approval
// level is 1C or 3C and it is not paired yet. The pairing is a request and
// its answer.
#include <cstdlib>
#include <string>

#include "idtech/idtech_flows.h"
#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

constexpr uint64_t kPairStep = 7;
enum class Pair : uint64_t { Request = 1, Receive = 2 };
using jd::id;

int pair_request(void *, uint64_t *);
int pair_receive(void *, uint64_t *);
// clang-format off
const J_state_row kPair[] = {
    {.id = id(Pair::Request), .descr = "Pairing the connected pinpad to the Spectrum Pro",
     .fn = pair_request},
    {.id = id(Pair::Receive), .descr = "Receving pinpad pairing response", .fn = pair_receive},
};
// clang-format on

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

using jd::dev_of;

// ------------------------------------------------------------------ load requests

int load_send(JD_dev_t *dev, const char *command, const char *data) {
    return JD_spectrum_pro_send_standard_request(dev, nullptr, J_SM_NO_ID, command, data);
}

// Every load answer repeats its request's header: the command byte, 0x46
// and the two sub-command bytes.
int load_receive(JD_dev_t *dev, const char *command, const char *label, const uint16_t *tolerated,
                 size_t count) {
    std::string hex = command;
    unsigned byte = static_cast<unsigned>(strtoul(hex.substr(0, 2).c_str(), nullptr, 16));
    unsigned sub = static_cast<unsigned>(strtoul(hex.substr(4).c_str(), nullptr, 16));
    return JD_spectrum_pro_receive_empty_response(dev, nullptr, J_SM_NO_ID, byte, sub, label,
                                                  tolerated, count);
}

J_kvs_t *load_info(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    return d ? d->info : nullptr;
}

constexpr JD_idtech_load_driver kLoadDriver = {
    .rid_key = JD_SP_KEY_LOAD_INDEX,
    .capk_key = JD_SP_KEY_CAPK_COUNT,
    .aid_key = JD_SP_KEY_AID_COUNT,
    .send = load_send,
    .receive = load_receive,
    .info = load_info,
    .capk_trailer = "",
    .config_command = "72468803",
    .config_data = "0100",
};

// ------------------------------------------------------------------ pairing

// Pairing is for the approval levels whose online PIN is taken on the PIN
// pad; a reader already paired is left alone. A full load forgets the
// pairing here, so it is tried again; one that ended before this step (no
// load data, or data it could not use) leaves the pairing as it was.
bool pair_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return false;
    if (dev->params->get_bool(JD_SP_KEY_FULL_LOAD, false))
        d->pinpad_paired = false;
    if (!d->pinpad_connected)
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
    return JD_spectrum_pro_send_standard_request_ex(dev_of(data), next, id(Pair::Receive), "764638",
                                                    "", kPairResends, kPairResendMs, kPairAnswerMs);
}

int pair_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    J_parser_t *m = JD_idtech_read_message(dev);
    while (m && JD_spectrum_pro_stale_answer(dev, m, 0x76, 0x38)) {
        J_parser_destroy(m);
        m = JD_idtech_read_message(dev);
    }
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
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", kPairFailed);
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
    J_state_machine_t *m = JD_idtech_flow_load<kLoadDriver>();
    J_state_machine_t *pair = JD_spectrum_pro_flow_pinpad_pair();
    if (m && pair)
        J_state_machine_insert_sub_state_machine(m, kPairStep, 0, "Pairing pinpad", pair, pair_pre,
                                                 nullptr);
    J_state_machine_destroy(pair);
    return m;
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_capks(void) {
    return JD_idtech_flow_load_clear_capks<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_load_capks(void) {
    return JD_idtech_flow_load_capks<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_terminal(void) {
    return JD_idtech_flow_load_clear_terminal<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_load_terminal(void) {
    return JD_idtech_flow_load_terminal<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_load_clear_aids(void) {
    return JD_idtech_flow_load_clear_aids<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_load_aids(void) {
    return JD_idtech_flow_load_aids<kLoadDriver>();
}
J_state_machine_t *JD_spectrum_pro_flow_pinpad_pair(void) {
    return J_state_machine_from_table(0, "Pinpad pair", J_SM_FLAG_DEFAULT, kPair);
}
