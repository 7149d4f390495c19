// Device information: model, XPI version, kernel version and serial number
// ("S95"), then the card-data encryption type ("E00") and, for a terminal
// that encrypts, its key id ("E14"). The first serial number a device
// object learns is kept: a different terminal behind the same object later
// is reported as swapped, every time, until the object is made anew.
#include <string>

#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Info : uint64_t {
    Request = 1,
    Parse,
    EncRequest,
    EncParse,
    KeyRequest,
    KeyParse,
    // A state of its own so that key_send has somewhere to jump when there is no key id to ask
    // for.
    Finish
};
int info_send(void *data, uint64_t *);
int info_parse(void *data, uint64_t *);
int enc_send(void *data, uint64_t *);
int enc_parse(void *data, uint64_t *);
int key_send(void *data, uint64_t *next);
int key_parse(void *data, uint64_t *);
int finish(void *data, uint64_t *);
// clang-format off
const J_state_row kInfo[] = {
    {.id = xpi::id(Info::Request), .descr = "Requesting device information", .fn = info_send},
    {.id = xpi::id(Info::Parse), .descr = "Parsing device information", .fn = info_parse},
    {.id = xpi::id(Info::EncRequest), .descr = "Requesting device encryption type",
     .fn = enc_send},
    {.id = xpi::id(Info::EncParse), .descr = "Parsing device encryption type response",
     .fn = enc_parse},
    {.id = xpi::id(Info::KeyRequest), .descr = "Requesting device encryption keyid",
     .fn = key_send},
    {.id = xpi::id(Info::KeyParse), .descr = "Parsing device encryption keyid", .fn = key_parse},
    {.id = xpi::id(Info::Finish), .descr = "Finishing device information request",
     .fn = finish},
};
// clang-format on

constexpr int64_t kResponseMs = 3000;
constexpr size_t kMaxKeyId = 63;
enum : int64_t { kKeyIdOk = 0, kKeyIdFailed = 1 };

// Writes to the information held in the device's own data, not to the result of the operation.
// That is how a later run finds the serial number learned before.
void set_info(JD_xpi_data_t *xd, const char *key, const std::string &value) {
    J_kvs_set(xd->info, key, value.c_str());
}

int info_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "S95", kResponseMs);
}

int info_parse(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
    JD_xpi_device_info info;
    JD_xpi_outcome o = JD_xpi_parse_device_info(m.view(), &info);
    // The fields are stored before the outcome is checked, so a reply that ends in an error still
    // leaves what could be read from it.
    if (info.has_fields) {
        set_info(xd, "device_manuf", "Verifone");
        set_info(xd, "device_app", "XPI");
    }
    // The model's name and its id change together, and a reply without a model leaves the earlier
    // pair in place.
    if (!info.model.empty()) {
        set_info(xd, "device_model", info.model);
        xd->model = info.model_id;
    }
    if (info.model_id)
        set_info(xd, "device_appver", info.appver);
    if (!info.kernver.empty())
        set_info(xd, "device_kernver", info.kernver);
    if (!o.ok())
        return xpi::finish(dev, o);

    const char *known = J_kvs_get(xd->info, "serialnum");
    // An empty stored serial number counts as none learned yet. On a mismatch both numbers go to
    // the operation's result, while the stored one is left alone, which is why the next run
    // reports the swap again.
    if (known && *known && info.serial != known) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped!");
        xpi::set_kvs(dev, "serialnum_previous", known);
        xpi::set_kvs(dev, "serialnum", info.serial);
        return J_SM_ERROR;
    }
    // Reached on the first run, or when the serial number matches the stored one.
    set_info(xd, "serialnum", info.serial);
    return J_SM_NEXT;
}

int enc_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "E00", kResponseMs);
}

int enc_parse(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    xpi::Message m = xpi::coded_reply(dev, 'E', 1);
    if (!m)
        return J_SM_WAIT;
    std::string type = JD_xpi_parse_encryption(m.view());
    // Only the two types known here let the flow go on, and both are compared without regard to
    // case.
    if (J_str_ieq(type, "NOE")) {
        xd->encryption = JD_XPI_ENC_NONE;
        JD_dev_log(dev, JD_LOG_INFO, "Encryption type: None");
        set_info(xd, "device_encryption", "None");
        return J_SM_NEXT;
    }
    if (J_str_ieq(type, "TRA")) {
        xd->encryption = JD_XPI_ENC_TRA;
        JD_dev_log(dev, JD_LOG_INFO, "Encryption type: TRA");
        set_info(xd, "device_encryption", "TRA");
        return J_SM_NEXT;
    }
    // The type goes into the log, the stored information and the result text, so bytes outside
    // printable ASCII become '?': 41 01 42 turns into "A?B". The casts make bytes from 0x80 up
    // compare as large values where char is signed.
    for (char &c : type)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
            c = '?';
    // The unknown type is recorded before the error return, so it can still be read after the flow
    // has failed.
    xd->encryption = JD_XPI_ENC_UNKNOWN;
    JD_dev_log(dev, JD_LOG_WARN, "Encryption type: %s UNSUPPORTED", type.c_str());
    set_info(xd, "device_encryption", type);
    JD_dev_set_result(dev, JD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: %s UNSUPPORTED",
                      type.c_str());
    return J_SM_ERROR;
}

int key_send(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    // Relies on enc_parse having set the encryption in this run. An unknown type has already ended
    // the flow, so what is skipped here is a terminal without encryption.
    if (JD_dev_xpi_data(dev)->encryption != JD_XPI_ENC_TRA)
        return xpi::go(next, Info::Finish);
    return xpi::send_armed(dev, "E14", kResponseMs);
}

int key_parse(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 14);
    if (!m)
        return J_SM_WAIT;
    // The first two digits are the result code and the rest is the key id: "00ABC" gives code 0
    // and id "ABC".
    int64_t code = JD_xpi_digits(m.view(), 2);
    if (code == kKeyIdOk) {
        // A longer id is cut to its first 63 characters.
        std::string id(m.view().substr(2, kMaxKeyId));
        // An empty id is only logged: the flow still succeeds, and a key id stored earlier stays.
        if (id.empty())
            JD_dev_log(dev, JD_LOG_WARN, "Failed to read keyid");
        else
            set_info(JD_dev_xpi_data(dev), "device_encryption_keyid", id);
        return J_SM_NEXT;
    }
    // Code 1 is the only one that fails the flow. Any other nonzero code is logged below, and the
    // device information completes without a new key id.
    if (code == kKeyIdFailed) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not pull key id");
        return J_SM_ERROR;
    }
    JD_dev_log(dev, JD_LOG_WARN, "Unknown response code pulling E14 key id: %lld", (long long)code);
    return J_SM_NEXT;
}

int finish(void *, uint64_t *) {
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_xpi_flow_deviceinfo(void) {
    return xpi::machine("Device infomation", kInfo);
}
