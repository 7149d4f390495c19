// The terminal as a device: its information, its settings, the files
// stored on it, printing and its clock.
//
// Device information identifies the terminal from its unit data (model,
// serial number, RBA version, kernel), keeps the serial number in the
// terminal's own configuration (group 4 index 10) so a later open can tell
// a swapped terminal, and reads the card-data encryption type (group 91
// index 1). The results fill the private record and the device-information
// dictionary that JD_dev_info hands out.
//
// Device settings: the configuration entries (group, index, value) the
// driver needs on every terminal. The machine reads them, compares, and
// writes the whole applicable set back with the idle-screen entry when
// anything differs or a row is missing, or at once on a full load. Every
// write is followed by a reset (the cleanup of the write state), so the
// terminal takes the new values.
//
// Files: the upload machine that sends the "62." blocks and waits for each
// acknowledgement and the final answer; the upload-file operation callers
// use for their own files; the forms and images the driver keeps on every
// terminal, chosen by model; and the MSD contactless configuration for
// terminals that cannot do EMV contactless. Form and MSD uploads leave the
// device marked as needing a reboot; the terminal service decides when.
// Printing sends "91." blocks the same way.
//
// The clock is set in variables 201 (time) and 202 (date), local time; the
// load identifier is read from group 14 index 3.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "rba/rba_flows.h"

namespace {

using jd::id;

// clang-format off
// --- device information, settings --------------------------------------------------------

enum class DeviceInfo : uint64_t {
    Unit = 1, UnitParse = 2, SerialRead = 3, SerialCheck = 4, SerialStore = 5, SerialStored = 6,
    Reset = 7, EncRead = 8, EncParse = 9,
};

int unit_send(void *data, uint64_t *);
int unit_parse(void *data, uint64_t *);
int serial_read(void *data, uint64_t *);
int serial_check(void *data, uint64_t *next);
int serial_store(void *data, uint64_t *);
int serial_stored(void *data, uint64_t *);
int enc_read(void *data, uint64_t *);
int enc_parse(void *data, uint64_t *);
// The store, answer and reset rows run only when the stored serial number differs: serial_check
// otherwise jumps from SerialCheck to EncRead. The unit rows come first because the serial steps
// compare against the number that unit_parse leaves in the dictionary.
const J_state_row kDeviceInfo[] = {
    {.id = id(DeviceInfo::Unit), .descr = "Requesting general device information", .fn = unit_send},
    {.id = id(DeviceInfo::UnitParse), .descr = "Parsing general device information",
     .fn = unit_parse},
    {.id = id(DeviceInfo::SerialRead), .descr = "Requesting stored serial number",
     .fn = serial_read},
    {.id = id(DeviceInfo::SerialCheck), .descr = "Processing response", .fn = serial_check},
    {.id = id(DeviceInfo::SerialStore), .descr = "Storing serial number", .fn = serial_store},
    {.id = id(DeviceInfo::SerialStored), .descr = "Processing response", .fn = serial_stored},
    {.id = id(DeviceInfo::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset},
    {.id = id(DeviceInfo::EncRead), .descr = "Requesting device encryption type", .fn = enc_read},
    {.id = id(DeviceInfo::EncParse), .descr = "Determining device encryption type",
     .fn = enc_parse},
};

enum class Settings : uint64_t { Start = 1, Request = 2, Parse = 3, Write = 4, Written = 5 };

int settings_start(void *data, uint64_t *next);
int settings_request(void *data, uint64_t *);
int settings_parse(void *data, uint64_t *);
int settings_write(void *data, uint64_t *);
int settings_written(void *data, uint64_t *);
// A run either ends in Parse, when nothing differs, or goes on to Write and Written. A forced run
// jumps from Start to Write without asking.
const J_state_row kSettings[] = {
    {.id = id(Settings::Start), .descr = "Starting device settings configuration",
     .fn = settings_start},
    {.id = id(Settings::Request), .descr = "Requesting device settings", .fn = settings_request},
    {.id = id(Settings::Parse), .descr = "Parsing response", .fn = settings_parse},
    {.id = id(Settings::Write), .descr = "Writing device settings", .fn = settings_write,
     .cleanup = JD_rba_cleanup_reset_always},
    {.id = id(Settings::Written), .descr = "Parsing response", .fn = settings_written},
};

// --- files, print ------------------------------------------------------------------------

enum class Upload : uint64_t { Verify = 1, Send = 2, Ack = 3, Final = 4 };

int up_verify(void *data, uint64_t *);
int up_send(void *data, uint64_t *next);
int up_ack(void *data, uint64_t *next);
int up_final(void *data, uint64_t *);
// Send and Ack form a loop, one block each round: up_ack goes back to Send until up_send reports
// the last block and jumps to Final.
const J_state_row kUpload[] = {
    {.id = id(Upload::Verify), .descr = "Verifying data", .fn = up_verify},
    {.id = id(Upload::Send), .descr = "Sending data", .fn = up_send},
    {.id = id(Upload::Ack), .descr = "Parsing fast response", .fn = up_ack},
    {.id = id(Upload::Final), .descr = "Parsing final response", .fn = up_final},
};

enum class UploadFile : uint64_t { Start = 1, Display = 2, Upload = 3 };

int file_start(void *data, uint64_t *);
bool please_wait_pre(void *data, int *, uint64_t *);
int file_uploaded(void *data, int sub, uint64_t *);
// The wait message comes before the upload because the final answer to a software package can take
// minutes.
const J_state_row kUploadFile[] = {
    {.id = id(UploadFile::Start), .descr = "Starting file upload", .fn = file_start},
    {.id = id(UploadFile::Display), .descr = "Display wait message",
     .sub = JD_rba_flow_display_string, .pre = please_wait_pre},
    {.id = id(UploadFile::Upload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = file_uploaded},
};

enum class UploadForms : uint64_t {
    Start = 1,
    Ask = 2,
    Answer = 3,
    Decide = 4,
    Prepare = 5,
    Upload = 6,
};

int forms_start(void *data, uint64_t *next);
int forms_ask(void *data, uint64_t *next);
int forms_answer(void *data, uint64_t *next);
int forms_decide(void *data, uint64_t *);
int forms_prepare(void *data, uint64_t *next);
int form_uploaded(void *data, int sub, uint64_t *next);
// Two loops: Ask and Answer walk the list of forms and collect what is missing, then Prepare and
// Upload work that collection off. What passes between the states is kept in the device's
// parameters: the form index and the list of ids left.
const J_state_row kUploadForms[] = {
    {.id = id(UploadForms::Start), .descr = "Starting form upload", .fn = forms_start},
    {.id = id(UploadForms::Ask), .descr = "Requesting existing forms", .fn = forms_ask},
    {.id = id(UploadForms::Answer), .descr = "Parsing response", .fn = forms_answer},
    {.id = id(UploadForms::Decide), .descr = "Determining what forms need uploading",
     .fn = forms_decide},
    {.id = id(UploadForms::Prepare), .descr = "Preparing form data", .fn = forms_prepare},
    {.id = id(UploadForms::Upload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = form_uploaded},
};

enum class UploadMsd : uint64_t { Start = 1, Ask = 2, Answer = 3, Prepare = 4, Upload = 5 };

int msd_start(void *data, uint64_t *next);
int msd_ask(void *data, uint64_t *);
int msd_answer(void *data, uint64_t *);
int msd_prepare(void *data, uint64_t *);
int msd_uploaded(void *data, int sub, uint64_t *);
// The machine can end early at two places: in Start on a terminal with EMV contactless, and in
// Answer when the terminal already holds the right file.
const J_state_row kUploadMsd[] = {
    {.id = id(UploadMsd::Start), .descr = "Starting MSD configuration upload", .fn = msd_start},
    {.id = id(UploadMsd::Ask), .descr = "Requesting if MSD configuration exists", .fn = msd_ask},
    {.id = id(UploadMsd::Answer), .descr = "Parsing response ", .fn = msd_answer},
    {.id = id(UploadMsd::Prepare), .descr = "Preparing configuration data", .fn = msd_prepare},
    {.id = id(UploadMsd::Upload), .descr = "Uploading MSD configuration",
     .sub = JD_rba_flow_upload, .post = msd_uploaded},
};

enum class Print : uint64_t { Start = 1, Send = 2, Ack = 3, Final = 4 };

int print_send(void *data, uint64_t *next);
int print_ack(void *data, uint64_t *next);
int print_final(void *data, uint64_t *);
// Start is the upload machine's up_verify, so print data is expected under the same block-data
// key, and having nothing to print ends as done.
const J_state_row kPrint[] = {
    {.id = id(Print::Start), .descr = "Starting print", .fn = up_verify},
    {.id = id(Print::Send), .descr = "Sending data", .fn = print_send},
    {.id = id(Print::Ack), .descr = "Parsing fast response", .fn = print_ack},
    {.id = id(Print::Final), .descr = "Parsing final response", .fn = print_final},
};

// --- clock, load identifier --------------------------------------------------------------

enum class SetDatetime : uint64_t { TimeSend = 1, TimeAnswer = 2, DateSend = 3, DateAnswer = 4 };

int time_send(void *data, uint64_t *);
int date_send(void *data, uint64_t *);
// Each variable is set by a message of its own, and the answer to the first is dealt with before
// the second goes out.
const J_state_row kSetDatetime[] = {
    {.id = id(SetDatetime::TimeSend), .descr = "Setting date and time", .fn = time_send},
    {.id = id(SetDatetime::TimeAnswer), .descr = "Setting date and time", .fn = rba::ack_state},
    {.id = id(SetDatetime::DateSend), .descr = "Setting date and time", .fn = date_send},
    {.id = id(SetDatetime::DateAnswer), .descr = "Setting date and time", .fn = rba::ack_state},
};

enum class GetLoadid : uint64_t { Ask = 1, Answer = 2 };

int loadid_ask(void *data, uint64_t *);
int loadid_read(void *data, uint64_t *);
const J_state_row kGetLoadid[] = {
    {.id = id(GetLoadid::Ask), .descr = "Sending request", .fn = loadid_ask},
    {.id = id(GetLoadid::Answer), .descr = "Processing response", .fn = loadid_read},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_rba_flow_device_info(void) {
    return J_state_machine_from_table(0, "Device information", J_SM_FLAG_DEFAULT, kDeviceInfo);
}

// The extra flag belongs to the cleanup on the Write row, which is the only cleanup in the tables
// of these machines.
J_state_machine_t *JD_rba_flow_settings(void) {
    return J_state_machine_from_table(0, "Configure device settings",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kSettings);
}

J_state_machine_t *JD_rba_flow_upload(void) {
    return J_state_machine_from_table(0, "Upload file", J_SM_FLAG_DEFAULT, kUpload);
}

J_state_machine_t *JD_rba_flow_upload_file(void) {
    return J_state_machine_from_table(0, "Upload file", J_SM_FLAG_DEFAULT, kUploadFile);
}

// The self-next flag goes with forms_ask and forms_prepare, which name their own state as the next
// one when they skip a form.
J_state_machine_t *JD_rba_flow_upload_forms(void) {
    return J_state_machine_from_table(0, "Upload forms", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kUploadForms);
}

J_state_machine_t *JD_rba_flow_upload_msd_config(void) {
    return J_state_machine_from_table(0, "Upload MSD configuration", J_SM_FLAG_DEFAULT, kUploadMsd);
}

J_state_machine_t *JD_rba_flow_print(void) {
    return J_state_machine_from_table(0, "Print", J_SM_FLAG_DEFAULT, kPrint);
}

J_state_machine_t *JD_rba_flow_set_datetime(void) {
    return J_state_machine_from_table(0, "Set date time", J_SM_FLAG_DEFAULT, kSetDatetime);
}

J_state_machine_t *JD_rba_flow_get_loadid(void) {
    return J_state_machine_from_table(0, "Get loadid", J_SM_FLAG_DEFAULT, kGetLoadid);
}

namespace {

using jd::go;
using rba::dev_of;
using rba::kResponseMs;
using rba::rd_of;

constexpr int64_t kOgzFinalMs = 200000;  // the terminal unpacks a package before it answers
constexpr int64_t kMsdAskMs = 1000;
// Limits for the name of an uploaded file: up to 12 characters before the first dot and exactly 3
// after it, as in "SCREEN1.K3Z".
constexpr size_t kMaxBaseName = 12;
constexpr size_t kExtension = 3;
// Used both to ask for the file and to upload it; the two must agree, or the check would not find
// what an earlier run stored.
const char kMsdName[] = "EMVCLESS.XML";
constexpr const char *kNeedWrite = "Setting need write";
constexpr unsigned kVarTime = 201, kVarDate = 202;

// --- "Device information" ----------------------------------------------------------------

// Values of group 91 index 1.
struct Encryption {
    uint64_t value;
    int32_t type;  // JD_RBA_ENC_UNSUPPORTED for those the driver cannot use
    const char *name;
};

// The unsupported types are listed so that the error can give their name. A value with no row,
// such as 13, is reported as "Unknown" and refused in the same way.
const Encryption kEncryptions[] = {
    {0, JD_RBA_ENC_NONE, "None"},
    {2, JD_RBA_ENC_ONGUARD, "On-Guard"},
    {7, JD_RBA_ENC_DROVELLE, "Drovelle"},
    {10, JD_RBA_ENC_TRANSARMOR, "TransArmor"},
    {11, JD_RBA_ENC_INGENICO_DUKPT, "IngenicoDUKPT"},
    {1, JD_RBA_ENC_UNSUPPORTED, "Magtek MagneSafe"},
    {3, JD_RBA_ENC_UNSUPPORTED, "EPS"},
    {4, JD_RBA_ENC_UNSUPPORTED, "Voltage TEP1"},
    {5, JD_RBA_ENC_UNSUPPORTED, "Voltage TEP2"},
    {6, JD_RBA_ENC_UNSUPPORTED, "Voltage TEP3"},
    {8, JD_RBA_ENC_UNSUPPORTED, "MPS"},
    {9, JD_RBA_ENC_UNSUPPORTED, "RSA_OAEP"},
    {12, JD_RBA_ENC_UNSUPPORTED, "S1"},
    {14, JD_RBA_ENC_UNSUPPORTED, "NCR/Retalix"},
};

// Reads the dictionary, so it gives text only after unit_parse has stored the number; once
// unit_send has cleared the dictionary the result is empty again.
std::string serial_of(void *data) {
    const char *s = J_kvs_get(rd_of(data)->info, "serialnum");
    return s ? s : "";
}

std::string trimmed(const std::string &s) {
    return std::string(J_str_trim(s));
}

// The text is passed as an argument of "%s" because it can contain what the terminal sent, and a
// percent sign in it must not act as a format. The fixed J_SM_ERROR result lets callers report and
// leave in one return statement.
int fail(JD_dev_t *dev, JD_result_t rc, const std::string &text) {
    JD_dev_set_result(dev, rc, "%s", text.c_str());
    return J_SM_ERROR;
}

int unit_send(void *data, uint64_t *) {
    JD_rba_data_t *rd = rd_of(data);
    // Emptied before the request, so values of a terminal that was read earlier do not mix with
    // the new answer.
    if (J_kvs_count(rd->info))
        J_kvs_clear(rd->info);
    return rba::send_armed(dev_of(data), "07.", kResponseMs);
}

// The checks run in this order and the first failure wins; what was read up
// to it stays in the dictionary.
int unit_parse(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_data_t *rd = rd_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_UNIT_DATA));
    // An empty message means that the answer is not there yet. The other states that take an
    // answer here begin the same way, so they must do nothing lasting before this test.
    if (!m)
        return J_SM_WAIT;
    JD_rba_unit_data u;
    if (!JD_rba_parse_unit_data(m.reader(), &u))
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    J_kvs_set(rd->info, "device_manuf", "Ingenico");
    J_kvs_set(rd->info, "device_app", "RBA");
    std::string model = trimmed(u.model);
    if (model.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read model");
    J_kvs_set(rd->info, "device_model", model.c_str());
    // The model here and the version further down have to be known before the settings and forms
    // machines run: those choose their rows and files by them.
    rd->model = JD_rba_model_from_str(model.c_str());
    if (!rd->model)
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: " + model);
    std::string serial = trimmed(u.serial);
    if (serial.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read serialnum");
    J_kvs_set(rd->info, "serialnum", serial.c_str());
    std::string version = trimmed(u.version);
    if (version.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read rba version");
    rd->version = JD_rba_version_from_text(version.c_str());
    if (rd->version == 0)
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: " + version);
    if (!JD_rba_version_is_supported(rd->version))
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: " + version);
    rd->can_run_trans = JD_rba_version_can_run_trans(rd->version);
    // What is stored is the number that the version text was parsed into, not the terminal's own
    // text.
    J_kvs_set(rd->info, "device_appver", std::to_string(rd->version).c_str());
    std::string kernel = trimmed(u.kernel);
    if (kernel.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read kernel version");
    J_kvs_set(rd->info, "device_kernver", kernel.c_str());
    return J_SM_NEXT;
}

int serial_read(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "61.4" + rba::gs() + "10" + rba::fs(), kResponseMs);
}

int serial_check(void *data, uint64_t *next) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // In the expected answer the 2 is the status digit, the 4 right behind it the group, and 10
    // the index.
    std::string head = "24" + rba::gs() + "10" + rba::gs();
    std::string want = rba::serial8(serial_of(data));
    // Any other answer, even an unreadable one, is no error here: the machine goes on to
    // SerialStore and writes the number. The comparison uses the form that serial8 makes, because
    // that is also the form serial_store writes.
    if (r.match(head.data(), head.size()) && rba::stored_serial8(&r) == want)
        *next = id(DeviceInfo::EncRead);  // nothing to store
    return J_SM_NEXT;
}

int serial_store(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data),
                           "60.4" + rba::gs() + "10" + rba::gs() + rba::serial8(serial_of(data)),
                           kResponseMs);
}

int serial_stored(void *data, uint64_t *) {
    return rba::config_written(dev_of(data), "Storing serial number failure");
}

int enc_read(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "61.91" + rba::gs() + "1", kResponseMs);
}

int enc_parse(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_data_t *rd = rd_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t digit = 0, group = 0, index = 0, value = 0;
    // An answer for On-Guard is "291", separator, "1", separator, "2". Status and group stand
    // together without a separator, so they are read by fixed length, one digit and then two; the
    // value is read as a whole number because it can have two digits, such as 10.
    if (!r.digits(1, &digit) || digit != 2)
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Encryption type lookup failed");
    if (!r.digits(2, &group))
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Group parse failed");
    if (group != 91)
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Incorrect group returned");
    if (!r.skip(1) || !r.digits(1, &index))
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Index parse failed");
    if (index != 1)
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Incorrect index returned");
    if (!r.skip(1) || !r.number(&value))
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Encryption value parse failed");
    const Encryption *e = nullptr;
    for (const Encryption &row : kEncryptions)
        if (row.value == value)
            e = &row;
    const char *name = e ? e->name : "Unknown";
    // Stored before the type is judged, so the dictionary names the encryption even when the
    // machine then fails.
    J_kvs_set(rd->info, "device_encryption", name);
    if (e && e->type != JD_RBA_ENC_UNSUPPORTED) {
        rd->encryption = e->type;
        JD_dev_log(dev, JD_LOG_INFO, "Encryption type: %s", name);
        return J_SM_NEXT;
    }
    JD_dev_log(dev, JD_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", (long long)value, name);
    // The record is set on failure too, so it does not keep the type found by an earlier run.
    rd->encryption = JD_RBA_ENC_UNSUPPORTED;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s",
                      (long long)value, name);
    return J_SM_ERROR;
}

// --- "Configure device settings" ---------------------------------------------------------

typedef int (*VerifyFn)(JD_dev_t *dev, int group, int index, const char *text, long long value,
                        std::string *error, bool *need_write);
// Gives the text to write for a row that has no fixed number. It has to agree with the row's
// verify function, or each run would find a difference, write the set and reset the terminal
// again.
typedef std::string (*ValueFn)(JD_dev_t *dev);

struct Setting {
    int group;
    int index;
    int value;  // -1: none, the value function gives it
    // False for a row that is only asked for and counted: its content is not compared, and
    // settings_write passes over it.
    bool write;
    // Null means a plain comparison with value. The functions here set *need_write but do not
    // clear it, so one difference stays noted for the whole answer; the error text is read only
    // when the result is not success.
    VerifyFn verify;
    ValueFn value_fn;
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

// The order is that of the entries in both messages. The row with group -1 ends the loops and must
// stay last. Row 10/11 is the idle screen: it is asked for through this table, but settings_write
// makes its entry by hand.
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

// --- settings: value and verify functions ---------------------------------------------

constexpr const char kDebitConfig[] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
constexpr const char kCreditConfig[] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
// sizeof counts the closing zero, hence the minus one. The check catches a lost or added blank,
// which would shift what follows it.
static_assert(sizeof kDebitConfig - 1 == 55 && sizeof kCreditConfig - 1 == 55,
              "the card configurations are 55 characters, blanks included");

// The private record has to exist by the time the settings machine runs, as its version is read
// directly.
uint32_t version_of(JD_dev_t *dev) {
    return JD_dev_rba_data(dev)->version;
}

std::string set_admsg(JD_dev_t *dev) {
    // The limit must be the same as in verify_admsg: version 170005 still gives "1", 170006 gives
    // "0".
    return version_of(dev) > 170005 ? "0" : "1";
}

std::string set_debit_config(JD_dev_t *) {
    return kDebitConfig;
}

std::string set_credit_config(JD_dev_t *) {
    return kCreditConfig;
}

std::string set_cless_type(JD_dev_t *dev) {
    // verify_cless_type expects the same pair, 9 or 1, from the same question; change both
    // together.
    return JD_rba_can_emv_cless(dev) ? "9" : "1";
}

void need_write(JD_dev_t *dev, bool *flag, const char *fmt, long long got) {
    *flag = true;
    // The format comes from the caller and must take a string first and a long long second: the
    // kNeedWrite prefix and the value found.
    JD_dev_log(dev, JD_LOG_WARN, fmt, kNeedWrite, got);
}

int verify_admsg(JD_dev_t *dev, int, int, const char *, long long value, std::string *,
                 bool *flag) {
    long long want = version_of(dev) > 170005 ? 0 : 1;
    if (value != want)
        need_write(dev, flag,
                   want ? "%s: admsg got %lld, expected 1" : "%s: admsg got %lld, expected 0",
                   value);
    // A difference is no error: it is noted in the flag and the result is still success, since an
    // error would end the machine before it could write the right value.
    return JD_RESULT_SUCCESS;
}

int verify_cless_type(JD_dev_t *dev, int, int, const char *, long long value, std::string *,
                      bool *flag) {
    bool cless = JD_rba_can_emv_cless(dev);
    if (value != (cless ? 9 : 1))
        need_write(dev, flag,
                   cless ? "%s: Does not have cless: got %lld, expected 9"
                         : "%s: Does not have cless: got %lld, expected 1",
                   value);
    return JD_RESULT_SUCCESS;
}

int verify_text(JD_dev_t *dev, const char *text, const char *want, const char *what, bool *flag) {
    // Upper and lower case count as equal, but blanks matter: the terminal's text must have the
    // same 55 characters in the same places.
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

// --- settings: rows -------------------------------------------------------------------

bool applies(JD_dev_t *dev, const Setting &s) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    // A row with a minimum version is left out below it: 19/13 is neither asked for nor written on
    // version 160000. The request, the count of answers and the write use this same test, which is
    // what makes the two counts comparable.
    return (s.models == 0 || (s.models & rd->model)) &&
           (s.min_version < 0 || s.min_version <= (int64_t)rd->version);
}

template <typename Fn>
void each_applying(JD_dev_t *dev, Fn fn) {
    for (const Setting *s = device_settings; s->group != -1; s++)
        if (applies(dev, *s))
            fn(*s);
}

// --- settings: states -----------------------------------------------------------------

int settings_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_RBA_KEY_SETTINGS_ASKED);
    dev->params->insert_uint(JD_RBA_KEY_SETTINGS_ASKED, 0);
    // A forced load writes without reading first; the count of 0 stored above is then not compared
    // with anything.
    if (dev->params->get_bool(JD_RBA_KEY_FORCE))
        *next = id(Settings::Write);
    return J_SM_NEXT;
}

int settings_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "61.";
    uint64_t asked = 0;
    each_applying(dev, [&](const Setting &s) {
        // Puts the separator before each entry but the first, and counts the rows in the same
        // step.
        if (asked++)
            msg += rba::fs();
        msg += std::to_string(s.group) + rba::gs() + std::to_string(s.index);
    });
    dev->params->remove(JD_RBA_KEY_SETTINGS_ASKED);
    // settings_parse compares the number of answers with this count. The idle-screen row is
    // included, although it is not compared by content.
    dev->params->insert_uint(JD_RBA_KEY_SETTINGS_ASKED, asked);
    return rba::send_armed(dev, msg, kResponseMs);
}

int settings_parse(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t digit = 0;
    bool ok = r.digits(1, &digit);
    if (!ok || digit != 2) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu",
                          (unsigned long long)digit);
        return J_SM_ERROR;
    }
    // A bare "61.2" answers nothing of what was asked; taking it for "all
    // settings missing" would write the whole set for no reason.
    std::vector<std::string> parts = J_str_split(r.rest(), (char)JD_RBA_FS);
    if (std::all_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty(); })) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
        return J_SM_ERROR;
    }
    bool need = false;
    uint64_t seen = 0;
    for (const std::string &part : parts) {
        std::vector<std::string> f = J_str_split(part, (char)JD_RBA_GS);
        // An entry that is not group, index and value is passed over and not counted, so it later
        // shows as a missing setting and leads to a write.
        if (f.size() != 3)
            continue;
        char *end = nullptr;
        long long group = strtoll(f[0].c_str(), &end, 10);
        long long index = strtoll(f[1].c_str(), &end, 10);
        for (const Setting *s = device_settings; s->group != -1; s++) {
            if (s->group != group || s->index != index || !applies(dev, *s))
                continue;
            // Counted before the write test, because a row that is only asked for is part of the
            // stored count as well.
            seen++;
            if (!s->write)
                continue;
            if (f[2].size() > 255) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Failed to parse config value (%lld:%lld)", group, index);
                return J_SM_ERROR;
            }
            // Text that does not begin with a number gives 0. The two functions for the card
            // configurations use the text itself and ignore this number.
            long long value = strtoll(f[2].c_str(), nullptr, 10);
            if (s->verify) {
                std::string error;
                int rc = s->verify(dev, s->group, s->index, f[2].c_str(), value, &error, &need);
                if (rc != JD_RESULT_SUCCESS) {
                    JD_dev_set_result(dev, (JD_result_t)rc, "%s", error.c_str());
                    return J_SM_ERROR;
                }
            } else if (s->value != -1 && value != s->value) {
                JD_dev_log(dev, JD_LOG_WARN, "%s: %d.%d: got %d, expected %d", kNeedWrite, s->group,
                           s->index, (int)value, s->value);
                need = true;
            }
        }
    }
    // Without any difference the count decides: if 27 rows were asked for and 26 came back, one is
    // missing on the terminal and the whole set is written.
    if (!need && seen != dev->params->get_uint(JD_RBA_KEY_SETTINGS_ASKED)) {
        JD_dev_log(dev, JD_LOG_WARN, "%s: Not all settings seen", kNeedWrite);
        need = true;
    }
    // Done ends the machine here, before anything is written.
    return need ? J_SM_NEXT : J_SM_DONE;
}

int settings_write(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "60.";
    each_applying(dev, [&](const Setting &s) {
        // Passes over rows that are only read and rows with no value to give. The idle-screen row
        // is both; its entry is added after the loop.
        if (!s.write || (s.value == -1 && !s.value_fn))
            return;
        std::string value = s.value_fn ? s.value_fn(dev) : std::to_string(s.value);
        // Each entry ends with a separator, which fits only because the idle-screen entry always
        // follows the last one.
        msg += std::to_string(s.group) + rba::gs() + std::to_string(s.index) + rba::gs() + value +
               rba::fs();
    });
    char idle[64];
    // The form name is cut, or filled with blanks, to exactly 14 characters, so the rest starts at
    // a fixed place. With the 26 characters of the tail this makes 40, which the buffer holds with
    // room to spare.
    snprintf(idle, sizeof idle, "%-14.14s%s", JD_rba_dev_filename_idlescreen, kIdleScreenTail);
    msg += "10" + rba::gs() + "11" + rba::gs() + idle;
    return rba::send_armed(dev, msg, kResponseMs);
}

int settings_written(void *data, uint64_t *) {
    return rba::config_written(dev_of(data), "Device settings write failure");
}

// --- upload states -----------------------------------------------------------------

J_parser_t *data_left(JD_dev_t *dev) {
    // Null when no data is stored under the key. The upload states keep no position of their own;
    // they find the data through the device each time.
    return (J_parser_t *)dev->params->get_obj(JD_RBA_KEY_BLOCK_DATA);
}

int up_verify(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *p = data_left(dev);
    if (p && J_parser_len(p) > 0)
        return J_SM_NEXT;
    // Nothing to send counts as done, not as an error; the entry is removed so that it does not
    // stay for a later upload.
    dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
    return J_SM_DONE;
}

int up_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // A result of 1 means that the last block is out, and with no data stored there is no block to
    // send. In both cases only the final answer is left to wait for.
    if (!data_left(dev) || JD_rba_add_file_upload_message(dev) == 1) {
        bool ogz = dev->params->get_bool(JD_RBA_KEY_UPLOAD_OGZ);
        // Only the final answer to a package gets the long time. The blocks before it use the
        // normal one, because the unpacking comes after the last block.
        JD_rba_arm_timer(dev, ogz ? kOgzFinalMs : kResponseMs);
        return go(next, Upload::Final);
    }
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

int up_ack(void *data, uint64_t *next) {
    int rc = rba::wait_ack(dev_of(data));
    // Only an acknowledgement that has arrived leads to the next block; waiting and errors are
    // passed on as they are.
    if (rc == J_SM_NEXT)
        *next = id(Upload::Send);
    return rc;
}

int up_final(void *data, uint64_t *) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_FILE_WRITE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // Anything but a leading 0 fails, and no result text is set here: file_uploaded, form_uploaded
    // and msd_uploaded do that for the machines that run this one.
    return r.take('0') ? J_SM_DONE : J_SM_ERROR;
}

// --- upload-file operation ----------------------------------------------------------

bool ends_with_ogz(const std::string &name) {
    // The length test keeps the pointer from going before the start of a short name.
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".ogz") == 0;
}

int file_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *stored = dev->params->get_str(JD_RBA_KEY_UPLOAD_NAME);
    std::string name = stored ? stored : "";
    // The first dot counts, and its position is the length of the base name. "A.B.CFG" is refused
    // because five characters follow the first dot, not three.
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Filename is missing extension");
        return J_SM_ERROR;
    }
    if (dot > kMaxBaseName) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters");
        return J_SM_ERROR;
    }
    if (name.size() - dot - 1 != kExtension) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Filename extension must be 3 characters");
        return J_SM_ERROR;
    }
    // A software package: the terminal unpacks it and restarts, and the
    // next open configures it again.
    if (ends_with_ogz(name)) {
        JD_dev_rba_data(dev)->setup_done = false;
        JD_mark_auto_reboot(dev, nullptr, nullptr);
    }
    return J_SM_NEXT;
}

bool please_wait_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The display machine takes its text from the device, so the text has to be set before that
    // machine starts.
    rba::set_text(dev, JD_msg_to_string_dev(dev, JD_MSG_PLEASE_WAIT));
    return true;
}

int file_uploaded(void *data, int sub, uint64_t *) {
    // An outcome other than done gets the one error text below, since up_final sets none of its
    // own.
    if (sub == J_SM_DONE)
        return J_SM_DONE;
    JD_dev_set_result(dev_of(data), JD_RESULT_DEVICE_ERROR, "Failed to upload file");
    return J_SM_ERROR;
}

// --- forms states ---------------------------------------------------------------------

uint32_t model_of(JD_dev_t *dev) {
    return JD_dev_rba_data(dev)->model;
}

// The ids are kept as several values under one key, because each state is a separate call with no
// memory of its own. They are read by position, and forms_prepare relies on that order when it
// takes the last one.
std::vector<uint64_t> forms_left(JD_dev_t *dev) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < dev->params->count(JD_RBA_KEY_FORMS_LEFT); i++)
        ids.push_back(dev->params->get(JD_RBA_KEY_FORMS_LEFT, i)->u);
    return ids;
}

void store_forms_left(JD_dev_t *dev, const std::vector<uint64_t> &ids) {
    // The old values are removed first, as the inserts below add to what is under the key.
    dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
    for (uint64_t id : ids) dev->params->insert_uint(JD_RBA_KEY_FORMS_LEFT, id);
}

void set_index(JD_dev_t *dev, uint64_t index) {
    dev->params->remove(JD_RBA_KEY_FORM_INDEX);
    dev->params->insert_uint(JD_RBA_KEY_FORM_INDEX, index);
}

int forms_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids;
    // The index and the list are both put back to their start, so that nothing left by an earlier
    // run is taken up again.
    set_index(dev, 0);
    dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
    if (dev->params->get_bool(JD_RBA_KEY_FORCE)) {
        // A forced load takes each form that has data for this model and skips the questions to
        // the terminal.
        for (const JD_rba_form &f : JD_rba_forms())
            if (JD_rba_form_data(f.id, model_of(dev), nullptr))
                ids.push_back(f.id);
        *next = id(UploadForms::Prepare);
    }
    store_forms_left(dev, ids);
    return J_SM_NEXT;
}

int forms_ask(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Without an index, or with one past the last form, the questions are over.
    if (!dev->params->has(JD_RBA_KEY_FORM_INDEX)) {
        return go(next, UploadForms::Decide);
    }
    uint64_t index = dev->params->get_uint(JD_RBA_KEY_FORM_INDEX);
    const std::vector<JD_rba_form> &forms = JD_rba_forms();
    if (index >= forms.size()) {
        return go(next, UploadForms::Decide);
    }
    // The model has no such form, so the terminal is not asked about it; the index moves on and
    // the same state runs again.
    if (!JD_rba_form_data(forms[index].id, model_of(dev), nullptr)) {
        set_index(dev, index + 1);
        return go(next, UploadForms::Ask);
    }
    return rba::send_armed(dev, std::string("63.") + forms[index].path, kResponseMs);
}

int forms_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FILE_FIND));
    if (!m)
        return J_SM_WAIT;
    unsigned digit = 0;
    if (!JD_rba_parse_status_digit(m.reader(), &digit)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu", 0ULL);
        return J_SM_ERROR;
    }
    uint64_t index = dev->params->get_uint(JD_RBA_KEY_FORM_INDEX);
    // The index is still that of the form which forms_ask asked for; it moves on only after the
    // answer has been dealt with.
    const JD_rba_form &form = JD_rba_forms()[index];
    // 0 means that the file is there. Any other digit puts the form on the list for the upload.
    if (digit != 0) {
        std::vector<uint64_t> ids = forms_left(dev);
        ids.push_back(form.id);
        store_forms_left(dev, ids);
        JD_dev_log(dev, JD_LOG_WARN, "Need to upload form %s", form.name);
    }
    set_index(dev, index + 1);
    // With three forms, the answers for index 0 and 1 go back to Ask, and the one for index 2 goes
    // on to Decide.
    if (index + 1 < JD_rba_forms().size())
        *next = id(UploadForms::Ask);
    return J_SM_NEXT;
}

// A missing hardware configuration alone is not worth an upload and the
// reboot it asks for.
int forms_decide(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids = forms_left(dev);
    // A forced load goes from forms_start straight to forms_prepare, so this exception does not
    // touch it: there the hardware configuration goes up even when it is alone on the list.
    if (ids.empty() || (ids.size() == 1 && ids[0] == JD_RBA_FORM_HWCNF)) {
        dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
        return J_SM_DONE;
    }
    return J_SM_NEXT;
}

// Forms go up from the highest id down.
int forms_prepare(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids = forms_left(dev);
    // The way out of the upload loop: form_uploaded comes back to this state after each form until
    // the list is empty.
    if (ids.empty()) {
        dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
        return J_SM_DONE;
    }
    // The id leaves the list before its upload starts, so the list gets shorter on each round and
    // the loop comes to an end, also when a form is skipped below for want of data.
    uint64_t id = ids.back();
    ids.pop_back();
    store_forms_left(dev, ids);
    size_t len = 0;
    const unsigned char *bytes = JD_rba_form_data(id, model_of(dev), &len);
    const JD_rba_form *form = JD_rba_form_by_id(id);
    if (!bytes || !form) {
        return go(next, UploadForms::Prepare);
    }
    int rc = JD_rba_prepare_file_upload_data(dev, bytes, len, form->name);
    if (rc != JD_RESULT_SUCCESS) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Failed to upload EMV contact configuration");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int form_uploaded(void *data, int sub, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (sub == J_SM_DONE) {
        // Set after each form rather than at the end, so the mark stays when a later form fails.
        dev->needs_reboot = true;
        return go(next, UploadForms::Prepare);
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to upload EMV contact configuration");
    return J_SM_ERROR;
}

// --- MSD states -------------------------------------------------------------------------

int msd_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_rba_can_emv_cless(dev))
        return J_SM_DONE;  // the EMV contactless files serve instead
    // A forced load uploads without asking whether the file is there.
    if (dev->params->get_bool(JD_RBA_KEY_FORCE))
        *next = id(UploadMsd::Prepare);
    return J_SM_NEXT;
}

int msd_ask(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), std::string("63./HOST/") + kMsdName + rba::fs() + "1",
                           kMsdAskMs);
}

int msd_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FILE_FIND));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t digit = 0;
    if (!r.digits(1, &digit)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device contactless config failure: %llu",
                          0ULL);
        return J_SM_ERROR;
    }
    // The file is not on the terminal, so there is no checksum to compare and the upload follows.
    if (digit != 0)
        return J_SM_NEXT;
    uint64_t crc = 0;
    // What is left before the separator is passed over; the terminal's checksum stands behind it
    // in hexadecimal.
    r.until(JD_RBA_FS);
    bool read = r.take(JD_RBA_FS) && r.hex(&crc);
    uint32_t builtin = JD_rba_msd_crc32();
    // The read has to have worked as well, because crc stays 0 when no checksum was found. A
    // different or unreadable checksum leads to a new upload, so a changed built-in file replaces
    // the one on the terminal.
    if (read && crc == builtin)
        return J_SM_DONE;
    JD_dev_log(dev, JD_LOG_IO, "crc (%X) for MSD CLESS does not match default (%X)", (unsigned)crc,
               builtin);
    return J_SM_NEXT;
}

int msd_prepare(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    size_t len = 0;
    const unsigned char *bytes = JD_rba_msd_data(&len);
    if (!bytes || JD_rba_prepare_file_upload_data(dev, bytes, len, kMsdName) != JD_RESULT_SUCCESS) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Failed to upload EMV contact configuration");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int msd_uploaded(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (sub == J_SM_DONE) {
        // Only the upload path sets this mark; a terminal that already held the right file ended
        // in msd_answer without it.
        dev->needs_reboot = true;
        return J_SM_DONE;
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to upload EMV contact configuration");
    return J_SM_ERROR;
}

// --- "Print" -----------------------------------------------------------------------------

int print_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // A result of 1 means that the last block is out, so the machine then waits for the final
    // answer and not for another acknowledgement.
    bool last = JD_rba_add_print_message(dev) == 1;
    JD_rba_arm_timer(dev, kResponseMs);
    if (last)
        *next = id(Print::Final);
    return J_SM_NEXT;
}

int print_ack(void *data, uint64_t *next) {
    int rc = rba::wait_ack(dev_of(data));
    if (rc == J_SM_NEXT)
        *next = id(Print::Send);
    return rc;
}

int print_final(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_PRINT));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The character is looked at without being consumed, and only after the test that there is
    // one. Both 0 and 1 count as printed; an empty answer is a failure.
    if (!r.at_end() && (r.p[r.pos] == '0' || r.p[r.pos] == '1'))
        return J_SM_DONE;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to print");
    return J_SM_ERROR;
}

// --- clock -------------------------------------------------------------------------------

int send_clock(JD_dev_t *dev, unsigned var, const char *format) {
    int64_t when = dev->params->get_int(JD_RBA_KEY_DATETIME);
    // Zero counts as no time at all, so 0 itself cannot be set as a clock value.
    if (when == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return J_SM_ERROR;
    }
    time_t t = (time_t)when;
    struct tm tm;
    char text[32] = "";
    // localtime_r gives null for a time it cannot break down, and strftime gives 0 when the text
    // does not fit. Either one ends the machine before this message is sent.
    if (!localtime_r(&t, &tm) || !strftime(text, sizeof text, format, &tm)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return J_SM_ERROR;
    }
    return rba::send_armed(dev, "28.90" + rba::var6(var) + text, kResponseMs);
}

int time_send(void *data, uint64_t *) {
    // Five past two and nine seconds in the afternoon is sent as "140509".
    return send_clock(dev_of(data), kVarTime, "%H%M%S");
}

int date_send(void *data, uint64_t *) {
    // Month, day and two-digit year. Time and date are both made from the one stored timestamp, so
    // they belong together even when midnight passes between the two messages.
    return send_clock(dev_of(data), kVarDate, "%m%d%y");
}

// --- load identifier ---------------------------------------------------------------------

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
    // Status digit 2, group 14 and index 3, with no separator between the first two.
    std::string head = "214" + rba::gs() + "3" + rba::gs();
    std::string id;
    if (r.match(head.data(), head.size())) {
        std::string value = r.rest();
        // When all characters are hexadecimal, n is npos and substr takes the whole value; "12AB
        // zz" gives "12AB".
        size_t n = value.find_first_not_of("abcdefABCDEF0123456789");
        id = value.substr(0, n);
    }
    // Stored in either case, so an old identifier does not outlast an answer that gave none.
    rba::kvs_set(dev, "loadid", id.c_str());
    return J_SM_NEXT;
}

}  // namespace
