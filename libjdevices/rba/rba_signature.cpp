// Signature capture on the RBA terminal: the signature screen ("20."), the
// cardholder's accept or cancel, then the captured pen points fetched in
// numbered blocks from terminal variables ("29.") and turned into a Group 4
// TIFF, returned as base64 text under "image".
//
// The first state carries the reset cleanup and the machine runs it when it
// ends done as well, so the terminal leaves the signature screen after a
// finished signature and after a cancel.
#include <cstdlib>
#include <string>

#include "jd_strings.h"
#include "jstdlib/text.h"
#include "rba/rba_flows.h"
#include "rba/rba_steps.h"
#include "sigcap/sigcaputil.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;

constexpr int64_t kSignMs = 150000;
constexpr int64_t kBlockMs = 5000;
constexpr size_t kImageLine = 72;
const char kCountVariable[] = "20000712";  // status "2", then variable 000712
const char kBlockVariable[] = "2000070";   // status "2", then variable 00070n

enum class Signature : uint64_t {
    Request = 1,
    Wait = 2,
    Count = 3,
    CountWait = 4,
    Block = 5,
    BlockWait = 6,
    Convert = 7,
};

int state_request(void *data, uint64_t *);
int state_wait(void *data, uint64_t *);
int state_count(void *data, uint64_t *);
int state_count_wait(void *data, uint64_t *);
int state_block(void *data, uint64_t *);
int state_block_wait(void *data, uint64_t *next);
int state_convert(void *data, uint64_t *);
// clang-format off
const J_state_row kSignature[] = {
    {.id = id(Signature::Request), .descr = "Requesting signature", .fn = state_request,
     .cleanup = JD_dev_rba_cleanup_reset},
    {.id = id(Signature::Wait), .descr = "Waiting for signature data", .fn = state_wait},
    {.id = id(Signature::Count), .descr = "Requesting the number of signature data blocks",
     .fn = state_count},
    {.id = id(Signature::CountWait), .descr = "Waiting for the number of signature data blocks",
     .fn = state_count_wait},
    {.id = id(Signature::Block), .descr = "Requesting signature data block", .fn = state_block},
    {.id = id(Signature::BlockWait), .descr = "Waiting for signature data block",
     .fn = state_block_wait},
    {.id = id(Signature::Convert), .descr = "Processing signature data", .fn = state_convert},
};
// clang-format on

uint64_t next_block(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_SIG_NEXT);
}

int state_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    for (uint64_t k : {JD_RBA_KEY_SIG_BLOCKS, JD_RBA_KEY_SIG_NEXT, JD_RBA_KEY_SIG_DATA})
        dev->params->remove(k);
    dev->params->insert_int(JD_RBA_KEY_SIG_BLOCKS, 0);
    dev->params->insert_uint(JD_RBA_KEY_SIG_NEXT, 0);
    dev->params->insert_bin(JD_RBA_KEY_SIG_DATA, nullptr, 0);
    const char *prompt = JD_msg_to_string_dev(dev, JD_MSG_PLEASE_SIGN);
    return rba::send_armed(dev, std::string("20.") + (prompt ? prompt : ""), kSignMs);
}

int state_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_SIGNATURE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (r.at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Status not returned");
        return J_SM_ERROR;
    }
    switch (r.p[r.pos]) {
        case '0':
            return J_SM_NEXT;
        case '1':
            JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        default:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device error");
            return J_SM_ERROR;
    }
}

int state_count(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "29.10000712", kBlockMs);
}

// A count that does not read means there is no signature to fetch: the
// operation succeeds without an image. It ends done rather than failed so
// that the reset still takes the terminal off the signature screen.
int state_count_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t count = 0;
    if (!r.match(kCountVariable, sizeof kCountVariable - 1) || !r.digits(1, &count) || count == 0) {
        JD_dev_log(dev, JD_LOG_INFO, "Signature: no data blocks announced");
        return J_SM_DONE;
    }
    dev->params->remove(JD_RBA_KEY_SIG_BLOCKS);
    dev->params->insert_int(JD_RBA_KEY_SIG_BLOCKS, (int64_t)count);
    return J_SM_NEXT;
}

int state_block(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return rba::send_armed(dev, "29.1000070" + std::to_string(next_block(dev)), kBlockMs);
}

// A block answer for another index (a late answer of an earlier request) is
// dropped; the wait goes on under a new time limit, so a terminal that never
// sends the right block ends the operation with a timeout.
int state_block_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t index = next_block(dev);
    std::string head = kBlockVariable + std::to_string(index);
    bool dropped = false;
    for (;;) {
        rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
        if (!m)
            break;
        JD_rba_reader r = m.reader();
        if (r.at_end()) {
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Error reading response");
            return J_SM_ERROR;
        }
        char status = (char)r.p[r.pos];
        if (status == '6')
            return J_SM_DONE;
        if (status != '2') {
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Error getting signature data");
            return J_SM_ERROR;
        }
        if (!r.match(head.data(), head.size())) {
            JD_dev_log(dev, JD_LOG_INFO, "Signature: dropped an answer that is not block %llu",
                       (unsigned long long)index);
            dropped = true;
            continue;
        }
        if (JD_param *buf = dev->params->get_mut(JD_RBA_KEY_SIG_DATA))
            buf->bin.insert(buf->bin.end(), r.p + r.pos, r.p + r.len);
        index++;
        dev->params->remove(JD_RBA_KEY_SIG_NEXT);
        dev->params->insert_uint(JD_RBA_KEY_SIG_NEXT, index);
        if ((int64_t)index < dev->params->get_int(JD_RBA_KEY_SIG_BLOCKS))
            *next = id(Signature::Block);
        return J_SM_NEXT;
    }
    if (dropped)
        JD_dev_rba_arm_timer(dev, kBlockMs);
    return J_SM_WAIT;
}

int state_convert(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const JD_param *buf = dev->params->get(JD_RBA_KEY_SIG_DATA);
    if (!buf || buf->bin.empty())
        return J_SM_DONE;
    std::vector<unsigned char> points = buf->bin;
    dev->params->remove(JD_RBA_KEY_SIG_DATA);
    unsigned char *image = nullptr;
    size_t len = 0;
    if (!sigcaputil_sigcap_to_image(SIGCAP_INPUT_INGENICO_POINTS, points.data(), points.size(),
                                    SIGCAP_OUTPUT_TIFF_G4, &image, &len)) {
        JD_dev_log(dev, JD_LOG_INFO, "Signature: the data did not convert to an image");
        return J_SM_DONE;
    }
    std::string text = J_base64_encode(image, len, kImageLine);
    free(image);
    rba::set_kvs(dev, "image", text.c_str());
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_signature(void) {
    return J_state_machine_from_table(0, "Signature", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE,
                                      kSignature);
}

int JD_dev_rba_signature(JD_dev_t *dev) {
    return JD_dev_rba_entry(
        dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL,
        JD_dev_rba_flow_signature);
}
