// Device information: identifies the terminal from its unit data (model,
// serial number, RBA version, kernel), keeps the serial number in the
// terminal's own configuration (group 4 index 10) so a later open can tell
// a swapped terminal, and reads the card-data encryption type (group 91
// index 1). The results fill the private record and the device-information
// dictionary that JD_dev_info hands out.
#include <string>

#include "jstdlib/text.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"

namespace {

using jd::id;
using rba::dev_of;

// Identifies the terminal with a table-driven state machine whose steps mostly come in pairs: one
// sends a request with this response time, the next returns J_SM_WAIT until the answer is there.
// Unit data must come first, because the serial number it puts into the dictionary is what the
// later steps compare and store. A matching stored serial number jumps straight to the encryption
// query; otherwise the number is written and the terminal reset before that query. The steps share
// nothing but the private record and its dictionary, reached through their data pointer.
constexpr int64_t kResponseMs = 5000;

// These values identify the rows of the table below. EncRead is also a jump target, set by
// serial_check.
enum class DeviceInfo : uint64_t {
    Unit = 1,
    UnitParse = 2,
    SerialRead = 3,
    SerialCheck = 4,
    SerialStore = 5,
    SerialStored = 6,
    Reset = 7,
    EncRead = 8,
    EncParse = 9,
};
// Declared ahead because the table refers to the steps before they are defined.
int unit_send(void *data, uint64_t *);
int unit_parse(void *data, uint64_t *);
int serial_read(void *data, uint64_t *);
int serial_check(void *data, uint64_t *next);
int serial_store(void *data, uint64_t *);
int serial_stored(void *data, uint64_t *);
int enc_read(void *data, uint64_t *);
int enc_parse(void *data, uint64_t *);

// clang-format off
const J_state_row kDeviceInfo[] = {
    {.id = id(DeviceInfo::Unit), .descr = "Requesting general device information", .fn = unit_send},
    {.id = id(DeviceInfo::UnitParse), .descr = "Parsing general device information",
     .fn = unit_parse},
    {.id = id(DeviceInfo::SerialRead), .descr = "Requesting stored serial number",
     .fn = serial_read},
    {.id = id(DeviceInfo::SerialCheck), .descr = "Processing response", .fn = serial_check},
    {.id = id(DeviceInfo::SerialStore), .descr = "Storing serial number", .fn = serial_store},
    {.id = id(DeviceInfo::SerialStored), .descr = "Processing response", .fn = serial_stored},
    {.id = id(DeviceInfo::Reset), .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset},
    {.id = id(DeviceInfo::EncRead), .descr = "Requesting device encryption type", .fn = enc_read},
    {.id = id(DeviceInfo::EncParse), .descr = "Determining device encryption type",
     .fn = enc_parse},
};
// clang-format on

// Values of group 91 index 1.
struct Encryption {
    // The number as the terminal reports it. A number without a row, such as 13, is treated as
    // unsupported under the name "Unknown".
    uint64_t value;
    int32_t type;  // JD_RBA_ENC_UNSUPPORTED for those the driver cannot use
    const char *name;
};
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

JD_rba_data_t *rd_of(void *data) {
    return JD_dev_rba_data(dev_of(data));
}

// Gives an empty string when unit_parse has not stored a serial number.
std::string serial_of(void *data) {
    const char *s = J_kvs_get(rd_of(data)->info, "serialnum");
    return s ? s : "";
}

// Fields that hold only blanks come out empty, which is how unit_parse notices missing values.
std::string trimmed(const std::string &s) {
    return std::string(J_str_trim(s));
}

int fail(JD_dev_t *dev, JD_result_t rc, const std::string &text) {
    // The text can contain what the terminal sent, such as its model name, so it is passed as an
    // argument and not as the format.
    JD_dev_rba_set_result(dev, rc, "%s", text.c_str());
    return J_SM_ERROR;
}

int unit_send(void *data, uint64_t *) {
    JD_rba_data_t *rd = rd_of(data);
    // Empties the dictionary before asking, so values from an earlier run do not mix with the new
    // ones.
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
    // No answer yet: the step returns and takes up the same work when it is called again.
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
    // Stored before the model is looked up, so the dictionary names the device even when it is
    // unsupported.
    J_kvs_set(rd->info, "device_model", model.c_str());
    rd->model = JD_rba_model_from_str(model.c_str());
    // A model value of zero means the name was not recognised. The model bit also selects the
    // built-in forms, where zero gets no file.
    if (!rd->model)
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: " + model);
    std::string serial = trimmed(u.serial);
    if (serial.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read serialnum");
    // The serial steps read the number back from here through serial_of.
    J_kvs_set(rd->info, "serialnum", serial.c_str());
    std::string version = trimmed(u.version);
    if (version.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read rba version");
    rd->version = JD_rba_version_from_text(version.c_str());
    // Zero stands for text that could not be read as a version, which is reported apart from a
    // readable but unsupported version.
    if (rd->version == 0)
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: " + version);
    if (!JD_dev_rba_version_is_supported(rd->version))
        return fail(dev, JD_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: " + version);
    // A supported version that cannot run transactions is no error here; the fact is only
    // recorded.
    rd->can_run_trans = JD_dev_rba_version_can_run_trans(rd->version);
    // The dictionary gets the parsed number in decimal, not the text the terminal sent.
    J_kvs_set(rd->info, "device_appver", std::to_string(rd->version).c_str());
    std::string kernel = trimmed(u.kernel);
    if (kernel.empty())
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Could not read kernel version");
    J_kvs_set(rd->info, "device_kernver", kernel.c_str());
    return J_SM_NEXT;
}

int serial_read(void *data, uint64_t *) {
    // Group 4 and index 10 are separated by GS; the store step below writes to the same place.
    return rba::send_armed(dev_of(data), "61.4" + rba::gs() + "10" + rba::fs(), kResponseMs);
}

int serial_check(void *data, uint64_t *next) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The expected answer starts with the digit 2, which enc_parse also requires, then group 4 and
    // index 10. Any other start counts as no match and is not an error.
    std::string head = "24" + rba::gs() + "10" + rba::gs();
    // The unit's number is brought into the serial8 form before comparing, the same form
    // serial_store writes, so a stored number matches on the next run.
    std::string want = rba::serial8(serial_of(data));
    // The head has to be matched first, since the stored number is read from the same reader after
    // it. On a match the jump passes over the write and the reset.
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
    // Once the write is confirmed, the following row resets the terminal before the encryption
    // type is read.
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
    // With GS shown as a space, the answer "291 1 0" reads as digit 2, group 91, index 1 and value
    // 0, which is the row "None".
    if (!r.digits(1, &digit) || digit != 2)
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Encryption type lookup failed");
    if (!r.digits(2, &group))
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Group parse failed");
    // The serial number query is answered by the same message type, so group and index are checked
    // to make sure this answer belongs to this request.
    if (group != 91)
        return fail(dev, JD_RESULT_DEVICE_ERROR, "Incorrect group returned");
    // The skipped character is the separator between group and index; the next skip passes the one
    // before the value.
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
    // Stored before the type is judged, so the dictionary also names an encryption the driver
    // cannot use.
    J_kvs_set(rd->info, "device_encryption", name);
    if (e && e->type != JD_RBA_ENC_UNSUPPORTED) {
        rd->encryption = e->type;
        JD_dev_log(dev, JD_LOG_INFO, "Encryption type: %s", name);
        return J_SM_NEXT;
    }
    JD_dev_log(dev, JD_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", (long long)value, name);
    // Recorded before the error return, so the private record does not keep a type from an earlier
    // run.
    rd->encryption = JD_RBA_ENC_UNSUPPORTED;
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s",
                          (long long)value, name);
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_device_info(void) {
    // The rows hold no device state, so each machine can be built from the same constant table.
    return J_state_machine_from_table(0, "Device information", J_SM_FLAG_DEFAULT, kDeviceInfo);
}
