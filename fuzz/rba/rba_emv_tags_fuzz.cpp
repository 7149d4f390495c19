// Any bytes as the tag list of an RBA EMV message (33.02, 33.03, 33.05):
// the first byte picks the encryption type and whether the read was
// contactless; the rest goes to the tag decoder, whose TLV must parse
// again, and to the encoder as TLV text with a request list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jstdlib/kvs.h"
#include "jtlv/tlv.h"
#include "rba/rba_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
};

Device &device() {
    static Device d;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    JD_dev_t *dev = device().dev;
    J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    dev->params->clear();
    JD_dev_rba_data(dev)->encryption = (int32_t)(data[0] % 7);
    if (data[0] & 0x80)
        dev->params->insert_bool(JD_RBA_KEY_EMV_CLESS, true);
    if (data[0] & 0x40)
        J_kvs_set(dev->kvs, "rfid", "yes");
    std::string msg((const char *)data + 1, size - 1);
    std::string tlv;
    char err[256] = "";
    unsigned flags = 0;
    JD_result_t rc = JD_rba_tags_to_tlv(dev, msg, &tlv, &flags, err, sizeof err);
    if (flags > 0xF || (rc != JD_RESULT_SUCCESS && !err[0]) || (rc == JD_RESULT_SUCCESS && err[0]))
        abort();
    J_tlv_set_t *set = J_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
    if (!set)
        abort();
    J_kvs_destroy(set);
    dev->current_language = JD_LANG_ENGLISH;

    std::string out;
    JD_rba_tlv_to_rba_tags(msg.c_str(), "*8A|91|71|72", &out, err, sizeof err);
    return 0;
}
