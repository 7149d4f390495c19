// EMV load of a TCPX terminal: VEGA keeps its EMV parameters as one "init
// data" image (tcpx_init_data.cpp), built from the device's load data and
// sent in chunks of 497 bytes as EMV_INIT. After VEGA took it the load
// identifier is saved in the terminal and VEGA's auto-initialisation is
// enabled. An image that cannot be built refuses the load before anything
// is sent.
//
// The load identifier kept in the terminal's device-data table (message
// `60`): read back by every open so the caller can tell whether the
// terminal needs loading, and saved after a load. The record is "1" and
// 300 characters: the identifier, then zero bytes; it reads back up to the
// first zero byte.
//
// A save takes effect only when the terminal says '0': until then the info
// dictionary keeps what the terminal holds. An identifier of 300 characters
// or more is refused, since it could not be told from the fill and would
// never read back equal: every check would load the terminal again.
#include <cstring>

#include "jdevices/jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

enum class Load : uint64_t {
    Display = 1,
    Generate,
    Chunk,
    Ack,
    Answer,
    Settle,
    SaveId,
    AutoInit,
    AutoInitAnswer,
};
enum class LoadId : uint64_t { Ask = 1, Answer, Delete, DeleteAnswer, Save, SaveAnswer };

bool loading_text_pre(void *, int *, uint64_t *);
int generate(void *, uint64_t *);
int chunk(void *, uint64_t *);
int chunk_ack(void *, uint64_t *);
int chunk_answer(void *, uint64_t *);
int settle(void *, uint64_t *);
int autoinit(void *, uint64_t *);
int autoinit_answer(void *, uint64_t *);
int loadid_ask(void *, uint64_t *);
int loadid_answer(void *, uint64_t *);
int loadid_delete(void *, uint64_t *);
int loadid_delete_answer(void *, uint64_t *);
int loadid_save(void *, uint64_t *);
int loadid_save_answer(void *, uint64_t *);

// clang-format off
const J_state_row kLoad[] = {
    {.id = id(Load::Display), .status_number = 1, .descr = "Displaying loading message",
     .sub = JD_tcpx_flow_display_message, .pre = loading_text_pre},
    {.id = id(Load::Generate), .status_number = 2, .descr = "Generating init data",
     .fn = generate},
    {.id = id(Load::Chunk), .status_number = 3, .descr = "Sending init data chunk", .fn = chunk},
    {.id = id(Load::Ack), .status_number = 4, .descr = "Receiving async ack", .fn = chunk_ack},
    {.id = id(Load::Answer), .status_number = 5, .descr = "Receiving response to chunk send",
     .fn = chunk_answer},
    {.id = id(Load::Settle), .status_number = 6, .descr = "Delay to let async stuff finish",
     .fn = settle},
    {.id = id(Load::SaveId), .status_number = 7, .descr = "Saving loadid hash to device",
     .sub = JD_tcpx_flow_save_loadid},
    {.id = id(Load::AutoInit), .status_number = 8, .descr = "Enabling VEGA auto-initialization",
     .fn = autoinit},
    {.id = id(Load::AutoInitAnswer), .status_number = 9,
     .descr = "Receiving auto-initialization ack", .fn = autoinit_answer},
};
// clang-format on

// clang-format off
const J_state_row kGetLoadId[] = {
    {.id = id(LoadId::Ask), .status_number = 1,
     .descr = "Requesting saved loadid from device data", .fn = loadid_ask},
    {.id = id(LoadId::Answer), .status_number = 2,
     .descr = "Receiving saved loadid from device data", .fn = loadid_answer},
};
// clang-format on

// clang-format off
const J_state_row kSaveLoadId[] = {
    {.id = id(LoadId::Delete), .status_number = 3,
     .descr = "Requesting delete of all existing records", .fn = loadid_delete},
    {.id = id(LoadId::DeleteAnswer), .status_number = 4, .descr = "Receiving delete all ack",
     .fn = loadid_delete_answer},
    {.id = id(LoadId::Save), .status_number = 5,
     .descr = "Requesting save of current loadid to device data", .fn = loadid_save},
    {.id = id(LoadId::SaveAnswer), .status_number = 6,
     .descr = "Receiving acknowledgment of loadid save to device data", .fn = loadid_save_answer},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_tcpx_flow_load(void) {
    return J_state_machine_from_table(0, "EMV load", J_SM_FLAG_DEFAULT, kLoad);
}

J_state_machine_t *JD_tcpx_flow_get_loadid(void) {
    return J_state_machine_from_table(0, "get loadid", J_SM_FLAG_DEFAULT, kGetLoadId);
}

J_state_machine_t *JD_tcpx_flow_save_loadid(void) {
    return J_state_machine_from_table(0, "save loadid", J_SM_FLAG_DEFAULT, kSaveLoadId);
}

namespace {

constexpr uint64_t kLoadingPrompt = 57;
constexpr size_t kChunk = 497;
constexpr uint64_t kChunkResendMs = 300;
constexpr uint64_t kLastChunkResendMs = 1000;
constexpr int64_t kSettleMs = 10;
const char kOp[] = "send EMV init data";

bool loading_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *t = JD_msg_to_string_dev(dev, kLoadingPrompt);
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, t ? t : "");
    return true;
}

J_parser_t *image_left(JD_dev_t *dev) {
    return (J_parser_t *)dev->params->get_obj(JD_TCPX_KEY_INIT_DATA);
}

int generate(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string error;
    J_bytes image = JD_tcpx_init_data(dev, &error);
    if (image.empty()) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "EMV load data refused: %s", error.c_str());
        return J_SM_ERROR;
    }
    J_parser_t *p = J_parser_create();
    J_parser_append(p, image.data(), image.size());
    dev->params->remove(JD_TCPX_KEY_INIT_DATA);
    dev->params->insert_obj(JD_TCPX_KEY_INIT_DATA, p, JD_tcpx_parser_free);
    return J_SM_NEXT;
}

int chunk(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *left = image_left(dev);
    size_t remaining = left ? J_parser_len(left) : 0;
    if (remaining == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "send init data called without any init data");
        return J_SM_ERROR;
    }
    JD_dev_log(dev, JD_LOG_INFO, "About to send next chunk, %d bytes remaining", (int)remaining);
    bool more = remaining > kChunk;
    size_t n = more ? kChunk : remaining;
    J_bytes c;
    c.push_back(more ? 1 : 0);
    J_bytes_append(c, J_parser_data(left), n);
    J_parser_consume(left, n);
    JD_dev_log(dev, JD_LOG_INFO, "%d chunks left after this one",
               (int)((J_parser_len(left) + kChunk - 1) / kChunk));
    JD_tcpx_stop_timer(dev);
    JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    return JD_vega_send_emv(dev, id(Load::Ack), next, JD_VEGA_SC_INIT, 0xFF, c.data(), c.size(),
                            more ? kChunkResendMs : kLastChunkResendMs);
}

int chunk_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int rc = JD_vega_receive_ack(dev, id(Load::Answer), next, kOp);
    if (rc == J_SM_NEXT) {
        JD_tcpx_stop_timer(dev);
        JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    }
    return rc;
}

int chunk_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t scode = 0, reason = 0;
    J_parser_t *d = nullptr;
    int closed = 0;
    int rc = JD_vega_receive_emv(dev, J_SM_NO_ID, next, kOp, &scode, &reason, &d, &closed);
    J_parser_destroy(d);
    if (rc == J_SM_WAIT)
        return rc;
    JD_tcpx_stop_timer(dev);
    if (rc != J_SM_NEXT)
        return rc;
    if (scode != JD_VEGA_SC_INIT) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed (vega): wrong scode 0x%02X in response", kOp, scode);
        return J_SM_ERROR;
    }
    J_parser_t *left = image_left(dev);
    bool more = left && J_parser_len(left) > 0;
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    switch (reason) {
        case 17:
        case 18:
            if (td->contactless) {
                JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                                  "%s failed (vega): contactless enabled, but contactless EMV "
                                  "parameters weren't accepted during initialization",
                                  kOp);
                return J_SM_ERROR;
            }
            [[fallthrough]];
        case 1:
        case 9:
            return more ? go(next, Load::Chunk) : go(next, Load::Settle);
        case 10:
            return go(next, Load::Chunk);
        case 161:
            JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                              "%s failed (vega): init data bad, validation failed", kOp);
            return J_SM_ERROR;
        case 174:
        case 177:
        case 178:
            JD_dev_set_result(
                dev, JD_RESULT_DEVICE_UNSUPPORTED,
                "%s failed (vega): this device expects EMV load data to be MAC'd: need "
                "to remove MAC session key from slot #4 in NAR to disable init MAC'ing",
                kOp);
            return J_SM_ERROR;
        case 176:
            JD_dev_set_result(
                dev, JD_RESULT_GENERICFAIL,
                "%s failed (vega): comms error, size mismatch in last chunk of init data", kOp);
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "%s failed (vega): unexpected reason code 0x%02X in response", kOp,
                              reason);
            return J_SM_ERROR;
    }
}

int settle(void *data, uint64_t *) {
    return JD_op_delay(dev_of(data), kSettleMs) ? J_SM_WAIT : J_SM_NEXT;
}

int autoinit(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Load::AutoInitAnswer), next,
                                     JD_VEGA_SYNC_AUTOINIT);
}

int autoinit_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t status = 1;
    int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, next, JD_VEGA_SYNC_AUTOINIT,
                                           "autoinit enable", &status);
    if (rc != J_SM_NEXT)
        return rc;
    if (status != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "autoinit enable failed");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// --- the load identifier -----------------------------------------------------------------------

// The record: "1", the load identifier and zero bytes up to 300 characters
// after the "1"; an identifier of 300 or more cannot be told from the fill.
constexpr size_t kTableLen = 300;

J_kvs_t *info_of(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return td ? td->info : nullptr;
}

int loadid_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "60", "0", JD_TCPX_REQUEST_MS);
}

int loadid_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "loadid check", &r);
    if (rc != J_SM_NEXT)
        return rc;
    if (r.id != "60" || r.status == 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
        return J_SM_ERROR;
    }
    std::string loadid;
    if (r.status == '0' || r.status == '2') {
        if (r.data.size() < kTableLen) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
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

int loadid_delete(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    size_t n = strlen(loadid_of(dev));
    // Refused before the old records go, so the terminal keeps its old one.
    if (n >= kTableLen) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "loadid too long (must be < 300 chars, was %d)", (int)n);
        return J_SM_ERROR;
    }
    return JD_tcpx_step_request(dev, "60", "2FF", JD_TCPX_REQUEST_MS);
}

int loadid_delete_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int rc = JD_tcpx_step_reply_ok(dev, "loadid delete all", "60",
                                   "loadid delete all old records failed");
    // The old identifier is gone from the terminal: until the new one is
    // saved it holds none, and a failed save leaves it so.
    if (rc == J_SM_NEXT)
        J_kvs_set(info_of(dev), "loadid", "");
    return rc;
}

int loadid_save(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *loadid = loadid_of(dev);
    JD_dev_log(dev, JD_LOG_INFO, "Saving loadid to device: %s", loadid);
    std::string record = std::string("1") + loadid;
    record.resize(kTableLen + 1, '\0');
    return JD_tcpx_step_request(dev, "60", record, JD_TCPX_REQUEST_MS);
}

int loadid_save_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int rc =
        JD_tcpx_step_reply_ok(dev, "loadid save to table", "60", "loadid save to table failed");
    if (rc != J_SM_NEXT)
        return rc;
    J_kvs_set(info_of(dev), "loadid", loadid_of(dev));
    return J_SM_DONE;
}

}  // namespace
