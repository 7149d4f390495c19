// MAC generation and verification on the terminal, for card types whose
// authorization must carry a MAC (Interac debit). The payment server gives
// the data to MAC (base64) before the authorization; after an approval the
// terminal checks the server's MAC over its answer, and any failure there
// (a wrong MAC, a terminal that times out or is canceled) takes the
// approval back.
#include <string>
#include <vector>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_prompts.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/pellox_link.h"

namespace {

int state_mac_enter(void *data, uint64_t *next);
int state_mac_device(void *data, uint64_t *next);
int state_macgen_process(void *data, uint64_t *next);
int state_mac_start(void *data, uint64_t *next);
int state_macverify_process(void *data, uint64_t *next);
bool pre_mac_reversal(void *data, int *status, uint64_t *next);
int post_mac_reversal(void *data, int sub_status, uint64_t *next);

enum class MacGen : uint64_t { Enter = 1, Send = 2, Device = 3, Wait = 4, Process = 5 };

// clang-format off
const J_state_row kMacGenStates[] = {
    {.id = id(MacGen::Enter), .status_number = 0,
     .descr = "Requesting MAC parameters", .fn = state_mac_enter},
    {.id = id(MacGen::Send), .status_number = 0,
     .descr = "Requesting MAC parameters", .sub = b_create_state_machine_pellox},
    {.id = id(MacGen::Device), .status_number = 0,
     .descr = "Processing MAC parameters in response", .fn = state_mac_device},
    {.id = id(MacGen::Wait), .status_number = 0,
     .descr = "MACing data", .fn = b_devices_wait_for_device},
    {.id = id(MacGen::Process), .status_number = 0,
     .descr = "MACing data", .fn = state_macgen_process},
};
// clang-format on

enum class MacVerify : uint64_t { Start = 1, Wait = 2, Process = 3, Reverse = 4 };

// clang-format off
const J_state_row kMacVerifyStates[] = {
    {.id = id(MacVerify::Start), .status_number = 0,
     .descr = "Verifying MAC", .fn = state_mac_start},
    {.id = id(MacVerify::Wait), .status_number = 0,
     .descr = "Verifying MAC", .fn = b_devices_wait_for_device},
    {.id = id(MacVerify::Process), .status_number = 0,
     .descr = "Verifying MAC", .fn = state_macverify_process},
    {.id = id(MacVerify::Reverse), .status_number = B_STATUS_REVERSAL,
     .descr = "Attempting to reverse transaction", .sub = b_create_state_machine_reversal, .pre = pre_mac_reversal, .post = post_mac_reversal},
};
// clang-format on

bool mac_capable(const b_txn_t *txn) {
    return txn->device.dev && (txn->device.caps & JD_CAPS_MAC);
}

// The MAC data as the terminal takes them: the base64 text decoded; empty
// when it does not decode.
std::string decode_macdata(const char *text) {
    std::vector<unsigned char> bytes;
    if (!text || !J_base64_decode(text, &bytes))
        return {};
    std::string out(bytes.begin(), bytes.end());
    J_wipe(bytes.data(), bytes.size());
    return out;
}

int state_mac_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (!txn->mac_required)
        return J_SM_DONE;
    if (!mac_capable(txn)) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Device not capable of MAC generation");
        return J_SM_ERROR;
    }
    b_pellox_request_fill(txn, B_PELLOX_FILL_CARD | B_PELLOX_FILL_REQUEST);
    b_pellox_request_set(txn, "interacmac", b_txn_req_get(txn, "action"));
    b_pellox_request_set(txn, "action", "interacmac");
    return J_SM_NEXT;
}

int state_mac_device(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const char *macdata =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "macdata") : nullptr;
    if (!macdata || !*macdata) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Failed to retrieve MAC data");
        return J_SM_ERROR;
    }
    std::string decoded = decode_macdata(macdata);
    if (decoded.empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Failed to decode MAC data");
        return J_SM_ERROR;
    }
    int rc = JD_dev_macgen(txn->device.dev, decoded.c_str(), b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Failed to generate MAC: %s", JD_result_to_str(rc));
    return J_SM_ERROR;
}

// A MAC operation's failure as the POS is told it: CANCELED and TIMEOUT as
// for any terminal operation, any other result MAC_FAILURE "MAC <what>
// failed: <error>".
void mac_failed(b_txn_t *txn, int rc, const J_kvs_t *kvs, const char *what) {
    if (rc == JD_RESULT_CANCEL || rc == JD_RESULT_TIMEOUT) {
        b_flow_device_result(txn, rc, kvs);
        return;
    }
    b_txn_set_result(txn, B_ERR_MAC_FAILURE, "MAC %s failed: %s", what,
                     b_devices_error(kvs, "Failure").c_str());
}

int state_macgen_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    if (answer.result != JD_RESULT_SUCCESS) {
        mac_failed(txn, answer.result, answer.kvs, "generation");
        return J_SM_ERROR;
    }
    const char *mac = answer.kvs ? J_kvs_get(answer.kvs, "mac") : nullptr;
    b_enc_dict_insert(txn->card.carddata, "mac", mac ? mac : "");
    return J_SM_NEXT;
}

int state_mac_start(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (!txn->mac_required || txn->auth_outcome != B_AUTH_APPROVED)
        return J_SM_DONE;
    if (!mac_capable(txn)) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Device not capable of MAC verification");
        return go(next, MacVerify::Reverse);
    }
    if (txn->mac.empty()) {
        b_txn_set_result(txn, B_ERR_MAC_FAILURE, "MAC missing in response");
        return go(next, MacVerify::Reverse);
    }
    if (txn->macdata.empty()) {
        b_txn_set_result(txn, B_ERR_MAC_FAILURE, "MAC data missing in response");
        return go(next, MacVerify::Reverse);
    }
    std::string decoded = decode_macdata(txn->macdata.c_str());
    if (decoded.empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Failed to decode MAC data from response");
        return go(next, MacVerify::Reverse);
    }
    int rc = JD_dev_macverify(txn->device.dev, decoded.c_str(), txn->mac.c_str(),
                              b_devices_event_done, txn);
    if (rc == JD_RESULT_SUCCESS)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Failed to verify MAC: %s", JD_result_to_str(rc));
    return go(next, MacVerify::Reverse);
}

int state_macverify_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres answer(txn);
    if (answer.result == JD_RESULT_SUCCESS)
        return J_SM_DONE;
    // Canceled and timed out included: the payment server approved a sale
    // whose answer nobody checked, and the POS is told it failed, so the
    // money must not stay taken. A sale that is being canceled (the clerk,
    // the POS's time limit) is reversed by the cancel, under its reason.
    mac_failed(txn, answer.result, answer.kvs, "verification");
    if (txn->cancel.canceled)
        return J_SM_ERROR;
    return go(next, MacVerify::Reverse);
}

}  // namespace

// The reversal after a MAC or key failure: only an approval is taken back.
bool b_flow_mac_reversal_pre(void *data, int *status, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->auth_outcome != B_AUTH_APPROVED) {
        *status = J_SM_ERROR;
        return false;
    }
    // Set over an earlier reason, unlike the others: the reversal puts the
    // terminal's remembered keys back only under this one, and a terminal
    // left with keys that failed must not go on to the next sale.
    txn->reversal_reason = "MACFAILURE";
    return true;
}

namespace {
bool pre_mac_reversal(void *data, int *status, uint64_t *next) {
    return b_flow_mac_reversal_pre(data, status, next);
}
int post_mac_reversal(void *, int, uint64_t *) {
    return J_SM_ERROR;
}
}  // namespace

J_state_machine_t *b_create_state_machine_macgen(void) {
    return J_state_machine_from_table(0, "MAC generate", J_SM_FLAG_DEFAULT, kMacGenStates);
}

J_state_machine_t *b_create_state_machine_macverify(void) {
    return J_state_machine_from_table(0, "MAC verify", J_SM_FLAG_DEFAULT, kMacVerifyStates);
}
