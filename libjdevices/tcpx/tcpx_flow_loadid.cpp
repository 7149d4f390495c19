// The load identifier kept in the terminal's device-data table (message
// `60`): read back by every open so the caller can tell whether the
// terminal needs loading, and saved after a load. The table holds 300
// characters; the identifier is its first 64, up to the first zero byte.
//
// A save takes effect only when the terminal says '0': until then the info
// dictionary keeps what the terminal holds. An identifier longer than the
// 64 characters the read takes back is refused, since it would never read
// back equal and every check would load the terminal again.
#include <cstring>

#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::id;

enum class LoadId : uint64_t { Ask = 1, Answer, Delete, DeleteAnswer, Save, SaveAnswer };

int ask(void *data, uint64_t *next);
int answer(void *data, uint64_t *next);
int delete_all(void *data, uint64_t *next);
int delete_answer(void *data, uint64_t *next);
int save(void *data, uint64_t *next);
int save_answer(void *data, uint64_t *next);

// clang-format off
const J_state_row kGet[] = {
    {.id = id(LoadId::Ask), .status_number = 1,
     .descr = "Requesting saved loadid from device data", .fn = ask},
    {.id = id(LoadId::Answer), .status_number = 2,
     .descr = "Receiving saved loadid from device data", .fn = answer},
};
// clang-format on

// clang-format off
const J_state_row kSave[] = {
    {.id = id(LoadId::Delete), .status_number = 3,
     .descr = "Requesting delete of all existing records", .fn = delete_all},
    {.id = id(LoadId::DeleteAnswer), .status_number = 4, .descr = "Receiving delete all ack",
     .fn = delete_answer},
    {.id = id(LoadId::Save), .status_number = 5,
     .descr = "Requesting save of current loadid to device data", .fn = save},
    {.id = id(LoadId::SaveAnswer), .status_number = 6,
     .descr = "Receiving acknowledgment of loadid save to device data", .fn = save_answer},
};
// clang-format on

// The record: "1", the load identifier and zero bytes up to 300 characters
// after the "1"; an identifier of 300 or more cannot be told from the fill.
constexpr size_t kTableLen = 300;

J_kvs_t *info_of(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return td ? td->info : nullptr;
}

int ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "60", "0", JD_TCPX_REQUEST_MS);
}

int answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "loadid check", &r);
    if (rc != J_SM_NEXT)
        return rc;
    if (r.id != "60" || r.status == 0) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
        return J_SM_ERROR;
    }
    std::string loadid;
    if (r.status == '0' || r.status == '2') {
        if (r.data.size() < kTableLen) {
            JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR,
                              "loadid check response didn't have correct amount of data in it");
            return J_SM_ERROR;
        }
        // Up to the first zero byte: every identifier the save writes (up
        // to 299 characters) reads back whole, so a terminal loaded with a
        // long one is not taken for one that needs loading again.
        loadid = r.data.substr(0, kTableLen - 1);
        loadid.resize(strnlen(loadid.c_str(), loadid.size()));
    }
    J_kvs_set(info_of(dev), "loadid", loadid.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "Retreived loadid from device: %s", loadid.c_str());
    return J_SM_DONE;
}

const char *loadid_of(JD_dev_t *dev) {
    const char *id = dev->ld ? JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOADID, 0) : nullptr;
    return id ? id : "";
}

int delete_all(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    size_t n = strlen(loadid_of(dev));
    // Refused before the old records go, so the terminal keeps its old one.
    if (n >= kTableLen) {
        JD_tcpx_log_error(dev, JD_RESULT_INVALIDUSE,
                          "loadid too long (must be < 300 chars, was %d)", (int)n);
        return J_SM_ERROR;
    }
    return JD_tcpx_step_request(dev, "60", "2FF", JD_TCPX_REQUEST_MS);
}

int status_zero(JD_dev_t *dev, const char *operation, const char *failure) {
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, operation, &r);
    if (rc != J_SM_NEXT)
        return rc;
    if (r.id != "60" || r.status != '0') {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "%s", failure);
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int delete_answer(void *data, uint64_t *) {
    return status_zero(dev_of(data), "loadid delete all", "loadid delete all old records failed");
}

int save(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *loadid = loadid_of(dev);
    JD_dev_log(dev, JD_LOG_INFO, "Saving loadid to device: %s", loadid);
    std::string record = std::string("1") + loadid;
    record.resize(kTableLen + 1, '\0');
    return JD_tcpx_step_request(dev, "60", record, JD_TCPX_REQUEST_MS);
}

int save_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int rc = status_zero(dev, "loadid save to table", "loadid save to table failed");
    if (rc != J_SM_NEXT)
        return rc;
    J_kvs_set(info_of(dev), "loadid", loadid_of(dev));
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_tcpx_flow_get_loadid(void) {
    return J_state_machine_from_table(0, "get loadid", J_SM_FLAG_DEFAULT, kGet);
}

J_state_machine_t *JD_tcpx_flow_save_loadid(void) {
    return J_state_machine_from_table(0, "save loadid", J_SM_FLAG_DEFAULT, kSave);
}
