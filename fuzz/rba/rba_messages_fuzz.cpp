// Any bytes as what an RBA terminal sent: as a received payload taken by
// message id, as every reply shape the flows read, and as the wire side of
// the USB HID report layer. Nothing may read past the input, and what the
// readers accept must be consistent with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jstdlib/text.h"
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

void shapes(const unsigned char *p, size_t n) {
    unsigned v = 0;
    if (JD_rba_parse_status(JD_rba_reader(p, n), &v) && v > 99)
        abort();
    if (JD_rba_parse_status_digit(JD_rba_reader(p, n), &v) && v > 9)
        abort();
    std::vector<JD_rba_config_entry> entries;
    if (JD_rba_parse_config_read(JD_rba_reader(p, n), &v, &entries)) {
        size_t text = 0;
        for (const auto &e : entries) text += e.value.size();
        if (text > n)
            abort();
    }
    bool has = false;
    uint32_t crc = 0;
    if (JD_rba_parse_find_file(JD_rba_reader(p, n), &v, &has, &crc) && !has && n != 1)
        abort();
    JD_rba_unit_data u;
    if (JD_rba_parse_unit_data(JD_rba_reader(p, n), &u)) {
        if (u.fields.size() < 23 || u.model.size() > 127 || u.kernel.size() > 127)
            abort();
        JD_rba_version_from_text(std::string(J_str_trim(u.version)).c_str());
        JD_rba_model_from_str(std::string(J_str_trim(u.model)).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    shapes(data, size);

    // Split at the first byte: a run of payloads (and ACK marks) on the
    // receive queue, then the driver's readers take them by id.
    JD_dev_t *dev = device().dev;
    std::string all((const char *)data, size);
    for (const std::string &part : J_str_split(all, 0x06)) {
        JD_fan_entry e;
        e.bytes.assign(part.begin(), part.end());
        dev->fan->recv_queue.push_back(e);
        JD_fan_entry ack;
        ack.ack = true;
        dev->fan->recv_queue.push_back(ack);
    }
    int64_t wanted = size ? data[0] % 100 : 11;
    for (;;) {
        int ack = 0;
        J_parser_t *m = JD_rba_get_response(dev, wanted, &ack);
        if (!m)
            break;
        shapes(J_parser_data(m), J_parser_len(m));
        J_parser_destroy(m);
    }
    JD_rba_get_ack(dev);
    if (!dev->fan->recv_queue.empty())
        abort();

    // The HID layer's input side on the same bytes as reports.
    const J_io_layer_ops *hid = JD_rba_hid_layer();
    J_parser_t *wire = J_parser_create();
    J_parser_append(wire, data, size);
    J_buf_t out;
    int rc = hid->input(nullptr, wire, &out);
    if (rc == 0 && (J_parser_len(wire) >= JD_RBA_HID_REPORT || out.bytes.size() > size))
        abort();
    J_parser_destroy(wire);
    return 0;
}
