// Any bytes as Augusta answers: the reader's display messages on their own,
// then answer frames fed one by one to one of the driver's flows (open,
// swipe, chip start, continue, complete, cancel, card removal, date and
// time), each run after each frame as the device loop would. Nothing may
// read past the input, and a flow that ends must end with a result set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "augusta/augusta_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev;
    Device() {
        JD_init();
        dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_AUGUSTA, "x", nullptr, 0);
        if (!dev)
            abort();
    }
};

J_state_machine_t *(*const kFlows[])(void) = {
    JD_augusta_flow_open,         JD_augusta_flow_swipe,        JD_augusta_flow_emv_start,
    JD_augusta_flow_emv_continue, JD_augusta_flow_emv_complete, JD_augusta_flow_emv_cancel,
    JD_augusta_flow_remove_card,  JD_augusta_flow_set_datetime, JD_augusta_flow_open_after_reboot,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Device d;
    JD_dev_t *dev = d.dev;
    if (size < 1)
        return 0;

    J_parser_t *p = J_parser_create();
    J_parser_append(p, data, size);
    std::vector<uint64_t> tags;
    std::vector<std::string> lines;
    int mode = JD_augusta_check_for_output_message(p, dev, "f", &tags, &lines);
    if (mode < 0 || mode > JD_AUG_NOT_OUTPUT_MESSAGE || tags.size() != lines.size() ||
        tags.size() > size)
        abort();
    J_parser_destroy(p);

    dev->params->clear();
    J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    dev->result = JD_RESULT_SUCCESS;
    JD_augusta_poll_stop(dev);
    J_parser_consume(dev->read_parser, J_parser_len(dev->read_parser));
    dev->params->insert_bool(JD_AUG_KEY_IN_EMV, true);
    dev->params->insert_uint(JD_AUG_KEY_INTERFACES, data[0] & 3);
    dev->params->insert_int(JD_AUG_KEY_DATETIME, 1709634030);
    dev->params->insert_str(JD_AUG_KEY_HOST_TLV, "8A023030");

    J_state_machine_t *m = kFlows[data[0] % (sizeof kFlows / sizeof kFlows[0])]();
    int status = J_SM_WAIT;
    // Each answer: a length byte, then that many bytes of payload.
    size_t at = 1;
    while (status == J_SM_WAIT && at < size) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        J_buf_t frame;
        JD_nga_frame_append(&frame, data + at, n);
        J_parser_append(dev->read_parser, J_buf_data(&frame), J_buf_len(&frame));
        at += n;
        status = J_state_machine_run(m, dev);
    }
    J_state_machine_destroy(m);
    if (status == J_SM_ERROR && dev->result == JD_RESULT_SUCCESS)
        abort();
    return 0;
}
