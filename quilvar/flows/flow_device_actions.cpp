// Device maintenance and prompt actions: deviceinfo, deviceprint,
// devicereboot, deviceupload, reqconfirm, reqinput and reqsignature. All but
// deviceinfo are one device step: start one terminal operation, wait for its
// answer, take it. What differs between them is data (kSteps below): the
// capability, the start call, the texts, and what a success puts in the reply.
#include <cstring>
#include <string>
#include <vector>

#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/quilvar.h"
#include "quilvar/txn.h"

namespace {

// The start call answers the device library's start result; kStartRefused
// means it has set the reply itself and the machine fails.
constexpr int kStartRefused = -1;

// Each object of this type is a template argument by reference, so it needs static storage, and
// the start and done states are instantiated once for each. start_failed and fail_format are used
// as formats with one string argument and so need exactly one %s; no_cap is passed as an argument
// and is not read as a format.
struct DeviceStep {
    uint64_t cap;
    const char *no_cap;  // DEVICE_ERROR text of a terminal without cap
    bool no_cap_done;    // prompt actions end such a machine as done
    // Must either start an operation that reports through b_devices_event_done with txn as its
    // argument, or set the reply and return kStartRefused. Any other value is taken as a device
    // library result.
    int (*start)(b_txn_t *txn);
    const char *start_failed;  // DEVICE_ERROR, "%s": the start result's name
    int fail_code;             // a failed operation: this code and
    const char *fail_format;   // "%s": the error text, or
    const char *fail_default;  // this when the answer has none
    // When false, a CANCEL goes down the failure path and is reported with fail_code like any
    // other failure.
    bool cancel_reply;         // a CANCEL answer is CANCELED "Canceled"
    // A SUCCESS answer: fills the reply (kvs may be none).
    void (*success)(b_txn_t *txn, const J_kvs_t *kvs);
};

template <const DeviceStep &S>
int state_step_start(void *data, uint64_t *next);
template <const DeviceStep &S>
int state_step_done(void *data, uint64_t *next);
int state_device_info(void *data, uint64_t *next);
int state_reqinput_pick(void *data, uint64_t *next);
int post_pass_end(void *data, int sub_status, uint64_t *next);
// The confirmation's data, with the other steps' below.
extern const DeviceStep kConfirm;

// The numbers have meaning only inside one machine, so the other enums of states can use the same
// ones.
enum class Step : uint64_t { Start = 1, Wait = 2, Done = 3 };

// The three rows of a device step, all with one description.
template <const DeviceStep &S, int kStatusStart, int kStatusDone>
J_state_machine_t *step_machine(int status, const char *name, const char *descr) {
    // clang-format off
    const J_state_row rows[] = {
        {.id = id(Step::Start), .status_number = kStatusStart,
         .descr = descr, .fn = state_step_start<S>},
        {.id = id(Step::Wait), .status_number = kStatusStart,
         .descr = descr, .fn = b_devices_wait_for_device},
        {.id = id(Step::Done), .status_number = kStatusDone,
         .descr = descr, .fn = state_step_done<S>},
    };
    // clang-format on
    return J_state_machine_from_table(status, name, J_SM_FLAG_DEFAULT, rows, 3);
}

// One state is enough, as the answer comes from data already held for the terminal: no operation
// is started and nothing is waited for.
enum class DeviceInfo : uint64_t { Info = 1 };
// clang-format off
const J_state_row kDeviceInfoStates[] = {
    {.id = id(DeviceInfo::Info), .status_number = B_STATUS_DEVICEOPEN,
     .descr = "Getting device information", .fn = state_device_info},
};
// clang-format on

enum class Confirm : uint64_t { Start = 1, Wait = 2, Done = 3 };
// clang-format off
const J_state_row kConfirmStates[] = {
    {.id = id(Confirm::Start), .status_number = B_STATUS_CONFIRM,
     .descr = "Requesting confirmation", .fn = state_step_start<kConfirm>},
    {.id = id(Confirm::Wait), .status_number = B_STATUS_CONFIRM,
     .descr = "Waiting for confirmation", .fn = b_devices_wait_for_device},
    {.id = id(Confirm::Done), .status_number = B_STATUS_WORKING,
     .descr = "Processing confirmation", .fn = state_step_done<kConfirm>},
};
// clang-format on

enum class ReqInput : uint64_t { Pick = 1, Device = 2, Gui = 3 };
// clang-format off
const J_state_row kReqInputStates[] = {
    {.id = id(ReqInput::Pick), .status_number = B_STATUS_INPUT,
     .descr = "Requesting input", .fn = state_reqinput_pick},
    {.id = id(ReqInput::Gui), .status_number = B_STATUS_INPUT,
     .descr = "Requesting phone number", .sub = b_create_state_machine_reqphonenum_gui, .post = post_pass_end},
    {.id = id(ReqInput::Device), .status_number = B_STATUS_WORKING,
     .descr = "Requesting input", .sub = b_create_state_machine_reqinput_device, .post = post_pass_end},
};
// clang-format on

const char *req(const b_txn_t *txn, const char *key) {
    // A missing field reads as an empty string, so the start functions can hand it to strlen or to
    // the device library without a null test.
    const char *v = b_txn_req_get(txn, key);
    return v ? v : "";
}

const char *kvs_text(const J_kvs_t *kvs, const char *key) {
    // Covers both an answer without any values and one that lacks the key, so the success
    // functions need no null tests.
    const char *v = kvs ? J_kvs_get(kvs, key) : nullptr;
    return v ? v : "";
}

// Creates the reply on first use, because a success function adds its own fields before
// b_txn_set_result has given the transaction a result.
void set_reply(b_txn_t *txn, const char *key, const char *value) {
    if (!txn->reply.result)
        txn->reply.result = J_kvs_create(1);
    J_kvs_set(txn->reply.result, key, value);
}

// --- the steps ------------------------------------------------------------------

int start_print(b_txn_t *txn) {
    const char *text = req(txn, "b_text");
    // The length comes from strlen, so the closing null is not sent. A request without b_text
    // starts a print of zero bytes instead of being refused here.
    return JD_dev_print(txn->device.dev, reinterpret_cast<const unsigned char *>(text),
                        std::strlen(text), b_devices_event_done, txn);
}
void success_print(b_txn_t *txn, const J_kvs_t *) {
    b_txn_set_result(txn, B_ERR_SUCCESS, "Receipt printed");
}

int start_reboot(b_txn_t *txn) {
    return JD_dev_reboot(txn->device.dev, b_devices_event_done, txn);
}
void success_reboot(b_txn_t *txn, const J_kvs_t *) {
    b_txn_set_result(txn, B_ERR_SUCCESS, "Reboot complete");
}

int start_upload(b_txn_t *txn) {
    // Text that is not Base64 is refused whole: nothing of it reaches the
    // terminal.
    std::vector<unsigned char> bytes;
    if (!J_base64_decode(req(txn, "b_b64data"), &bytes)) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not decode base64 encoded data");
        // Tells state_step_start that the reply is already set, so it does not overwrite the
        // decoding message with the start_failed text.
        return kStartRefused;
    }
    return JD_dev_upload_file_data(txn->device.dev, bytes.data(), bytes.size(),
                                   req(txn, "b_filename"), b_devices_event_done, txn);
}
void success_upload(b_txn_t *txn, const J_kvs_t *) {
    // Asked after the upload, since the upload itself may leave the terminal in need of a reboot.
    // The key is present only in that case, and this step does not reboot the terminal itself.
    if (JD_dev_needs_reboot(txn->device.dev))
        set_reply(txn, "b_needreboot", "yes");
    b_txn_set_result(txn, B_ERR_SUCCESS, "Data uploaded");
}

int start_confirm(b_txn_t *txn) {
    return JD_dev_confirm(txn->device.dev, req(txn, "b_message"), b_devices_event_done, txn);
}
void success_confirm(b_txn_t *txn, const J_kvs_t *kvs) {
    // A "no" from the cardholder is still a successful operation: the reply has the success code
    // and b_confirmed tells the choice. A missing value counts as "no", because false is the
    // default passed.
    set_reply(txn, "b_confirmed", J_ini_truth(kvs_text(kvs, "confirmed"), false) ? "yes" : "no");
    b_txn_set_result(txn, B_ERR_SUCCESS, "Response received");
}

int start_input(b_txn_t *txn) {
    // The type is checked again although state_reqinput_pick has done so, because the device
    // machine can also be created directly. The code differs too: the pick state answers
    // B_ERR_INVALID_PARAM, this one B_ERR_DEVICE_ERROR.
    int type = b_get_inputtype(txn);
    if (type == JD_INPUTTYPE_NONE) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Unsupported or unknown input type");
        return kStartRefused;
    }
    return JD_dev_input(txn->device.dev, static_cast<JD_inputtype_t>(type), b_devices_event_done,
                        txn);
}
void success_input(b_txn_t *txn, const J_kvs_t *kvs) {
    const char *input = kvs_text(kvs, "input");
    // b_input is left out when the terminal returned no text, so the client sees a success without
    // that key rather than an empty value.
    if (*input)
        set_reply(txn, "b_input", input);
    b_txn_set_result(txn, B_ERR_SUCCESS, "Response received");
}

int start_signature(b_txn_t *txn) {
    return JD_dev_signature(txn->device.dev, b_devices_event_done, txn);
}
void success_signature(b_txn_t *txn, const J_kvs_t *kvs) {
    // Unlike b_input, this key is always written, with an empty value when the answer has no
    // image.
    set_reply(txn, "b_signature", kvs_text(kvs, "image"));
    b_txn_set_result(txn, B_ERR_SUCCESS, "Signature returned");
}

// The initializers are positional, so they must follow the field order of DeviceStep. In the three
// maintenance steps both flags are false: a missing capability ends the machine in error and a
// cancel counts as a failure.
constexpr DeviceStep kPrint = {JD_CAPS_PRINT,
                               "Device does not support printing",
                               false,
                               start_print,
                               "Could not start printing, %s",
                               B_ERR_DEVICE_ERROR,
                               "Printing failed: %s",
                               "Failure",
                               false,
                               success_print};
constexpr DeviceStep kReboot = {JD_CAPS_REBOOT,
                                "Device does not support rebooting",
                                false,
                                start_reboot,
                                "Could reboot device, %s",
                                B_ERR_DEVICE_ERROR,
                                "Reboot failed: %s",
                                "Failure",
                                false,
                                success_reboot};
// The start_failed text covers only what the device library refuses; bad Base64 has its own
// message from start_upload.
constexpr DeviceStep kUpload = {JD_CAPS_UPLOAD,
                                "Device does not support upload",
                                false,
                                start_upload,
                                "Could not start upload, %s",
                                B_ERR_DEVICE_ERROR,
                                "Data upload failed: %s",
                                "Failure",
                                false,
                                success_upload};
// Declared extern further up because the rows of kConfirmStates need it as a template argument
// before this definition. As in the other two prompt steps both flags are true: a missing
// capability or a cancel still ends the machine as done, with the problem told in the reply.
constexpr DeviceStep kConfirm = {JD_CAPS_CONFIRM,
                                 "Device is not confirm capable",
                                 true,
                                 start_confirm,
                                 "Failed to request confirmation, %s",
                                 B_ERR_FAILURE2,
                                 "%s",
                                 "Failed to get confirmation",
                                 true,
                                 success_confirm};
// The capability is tested before start_input looks at the input type, so a terminal without
// free-form input gets the no_cap text even when the type is unknown as well.
constexpr DeviceStep kInput = {JD_CAPS_FREEFORM,
                               "Device cannot request input",
                               true,
                               start_input,
                               "Failed to request input, %s",
                               B_ERR_FAILURE2,
                               "%s",
                               "Failed to get input",
                               true,
                               success_input};
// The "%s" format passes the terminal's own error text on without a prefix; fail_default is used
// when the answer has none.
constexpr DeviceStep kSignature = {JD_CAPS_SIGNATURE,
                                   "Device is not signature capable",
                                   true,
                                   start_signature,
                                   "Failed to request signature, %s",
                                   B_ERR_FAILURE2,
                                   "%s",
                                   "Failed to get signature",
                                   true,
                                   success_signature};

// Runs the first row of a step: capability, start call, then the start result. J_SM_NEXT is
// returned only when an operation is really under way, because the following row waits for its
// answer.
template <const DeviceStep &S>
int state_step_start(void *data, uint64_t *) {
    b_txn_t *txn = static_cast<b_txn_t *>(data);
    if (!(txn->device.caps & S.cap)) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "%s", S.no_cap);
        // The reply is a device error in both cases; the flag only decides whether the machine
        // ends as done or in error.
        return S.no_cap_done ? J_SM_DONE : J_SM_ERROR;
    }
    int rc = S.start(txn);
    if (rc == kStartRefused)
        return J_SM_ERROR;
    if (rc != JD_RESULT_SUCCESS) {
        // The name of the result goes into the step's text, so a refused print reads "Could not
        // start printing, " followed by that name.
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, S.start_failed, JD_result_to_str(rc));
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

// Takes the answer that the wait row let through and turns it into the reply. kvs belongs to this
// function and is destroyed at the single exit, so a success function must not keep pointers into
// it.
template <const DeviceStep &S>
int state_step_done(void *data, uint64_t *) {
    b_txn_t *txn = static_cast<b_txn_t *>(data);
    J_kvs_t *kvs = nullptr;
    int rc = b_devices_get_res(txn, &kvs);
    int answer = J_SM_DONE;
    if (rc == JD_RESULT_SUCCESS) {
        S.success(txn, kvs);
    } else if (rc == JD_RESULT_CANCEL && S.cancel_reply) {
        // The status stays J_SM_DONE: the prompt was carried out, and the canceled code in the
        // reply tells how it ended.
        b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    } else {
        // With no error text in the answer, a failed print reads "Printing failed: Failure" and a
        // failed confirmation "Failed to get confirmation". The temporary string lives until the
        // call returns, so its c_str() is valid throughout it.
        b_txn_set_result(txn, S.fail_code, S.fail_format,
                         b_devices_error(kvs, S.fail_default).c_str());
        answer = J_SM_ERROR;
    }
    J_kvs_destroy(kvs);
    return answer;
}

// --- deviceinfo -----------------------------------------------------------------

int state_device_info(void *data, uint64_t *) {
    b_txn_t *txn = static_cast<b_txn_t *>(data);
    // The three keys below are written into a copy, because devinfo is kept with the device and
    // must not pick up reply fields. Without devinfo the reply consists of those three alone.
    J_kvs_t *dict = txn->device.devinfo ? J_kvs_copy(txn->device.devinfo) : J_kvs_create(1);
    J_kvs_set(dict, "b_version", b_version);
    J_kvs_set(dict, "code", "AUTH");
    J_kvs_set(dict, "verbiage", "Device info");
    b_txn_set_result_dict(txn, B_ERR_SUCCESS, dict);
    // The dictionary remains this function's to free after the result has been set from it.
    J_kvs_destroy(dict);
    return J_SM_DONE;
}

// --- reqinput -------------------------------------------------------------------

int state_reqinput_pick(void *data, uint64_t *next) {
    b_txn_t *txn = static_cast<b_txn_t *>(data);
    int type = b_get_inputtype(txn);
    if (type == JD_INPUTTYPE_NONE) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Unsupported or unknown input type");
        return J_SM_ERROR;
    }
    // A present terminal is preferred unless the transaction is for the interface only. Whether it
    // can take free-form input is not tested here but by the sub-machine's first state.
    if (txn->device.dev && !(txn->flags & B_FLAG_GUIONLY)) {
        *next = id(ReqInput::Device);
        return J_SM_NEXT;
    }
    // Only a phone number can be asked on the interface, and only when the
    // transaction took one (a build without an interface never does).
    if (type != JD_INPUTTYPE_PHONENUM || !txn->gui) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Input type not supported by GUI");
        return J_SM_ERROR;
    }
    *next = id(ReqInput::Gui);
    // Gui and Device are alternatives, so next has to be set on both paths; the plain order of the
    // rows would lead from Pick to Gui.
    return J_SM_NEXT;
}

// Handing the sub-machine's status back ends this machine with the same outcome. It also keeps a
// finished Gui row from running on into the Device row that follows it in the table.
int post_pass_end(void *, int sub_status, uint64_t *) {
    return sub_status;
}

}  // namespace

J_state_machine_t *b_create_state_machine_device_info(void) {
    return J_state_machine_from_table(B_STATUS_DEVICEOPEN, "Device information", J_SM_FLAG_DEFAULT,
                                      kDeviceInfoStates);
}

J_state_machine_t *b_create_state_machine_device_print(void) {
    return step_machine<kPrint, B_STATUS_DEVICEPRINT, B_STATUS_DEVICEPRINT>(
        B_STATUS_DEVICEPRINT, "Device print", "Printing");
}

J_state_machine_t *b_create_state_machine_device_reboot(void) {
    return step_machine<kReboot, B_STATUS_DEVICEREBOOT, B_STATUS_DEVICEREBOOT>(
        B_STATUS_DEVICEREBOOT, "Reboot device", "Rebooting device");
}

J_state_machine_t *b_create_state_machine_device_upload(void) {
    return step_machine<kUpload, B_STATUS_WORKING, B_STATUS_WORKING>(
        B_STATUS_WORKING, "Device upload", "Uploading data");
}

J_state_machine_t *b_create_state_machine_reqsignature(void) {
    // The status is B_STATUS_SIGNATURE while the cardholder signs and B_STATUS_WORKING once the
    // answer is being processed.
    return step_machine<kSignature, B_STATUS_SIGNATURE, B_STATUS_WORKING>(
        B_STATUS_SIGNATURE, "Request signature", "Requesting signature");
}

J_state_machine_t *b_create_state_machine_reqconfirm(void) {
    // Has a table of its own because its three rows have different descriptions, where
    // step_machine gives one description to all three.
    return J_state_machine_from_table(B_STATUS_CONFIRM, "Request confirmation", J_SM_FLAG_DEFAULT,
                                      kConfirmStates);
}

J_state_machine_t *b_create_state_machine_reqinput_device(void) {
    // Serves as the Device row of reqinput and can also be run by itself, which is why it repeats
    // the capability and type checks.
    return step_machine<kInput, B_STATUS_INPUT, B_STATUS_WORKING>(
        B_STATUS_INPUT, "Request input - device", "Requesting input");
}

J_state_machine_t *b_create_state_machine_reqinput(void) {
    return J_state_machine_from_table(B_STATUS_INPUT, "Request input", J_SM_FLAG_DEFAULT,
                                      kReqInputStates);
}
