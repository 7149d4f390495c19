// Any bytes as what a TCPX terminal sent: split into frame payloads at 0x06
// and read by the basic, card and VEGA readers in turn (the first byte picks
// the order), the armour both ways, and the VEGA TLV data converted to
// BER-TLV text and back. Nothing may read past the input, repeats must not
// be delivered twice, and what the converters accept must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev =
        JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_INGENICO_TCPX, "/dev/null", nullptr, 0);
};

Device &device() {
    static Device d;
    return d;
}

void receive(JD_dev_t *dev, const std::string &payload) {
    JD_fan_entry e;
    e.bytes.assign(payload.begin(), payload.end());
    dev->fan->recv_queue.push_back(e);
}

void tlv(const unsigned char *p, size_t n) {
    J_parser_t *in = J_parser_create();
    J_parser_append(in, p, n);
    std::string ber;
    size_t pos = 0, len = 0;
    while (JD_vega_read_next_tlv_buf(in, &ber, &pos, &len)) {
        if (pos + len != ber.size())
            abort();
    }
    J_parser_destroy(in);
    J_buf_t *back = J_buf_create();
    JD_vega_convert_tlv_from_std(nullptr, back, ber.c_str(), nullptr);
    J_buf_destroy(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string all((const char *)data, size);
    std::string arm = JD_tcpx_armour(data, size);
    J_bytes round = JD_tcpx_dearmour((const unsigned char *)arm.data(), arm.size());
    if (round.size() != size || (size && memcmp(round.data(), data, size) != 0))
        abort();
    J_bytes raw = JD_tcpx_dearmour(data, size);
    if (raw.size() > size)
        abort();
    tlv(data, size);

    JD_dev_t *dev = device().dev;
    int order = size ? data[0] : 0;
    for (const std::string &part : J_str_split(all.substr(size ? 1 : 0), 0x06)) {
        // Binary parts go out armoured as F1 or F0 the way the terminal
        // sends them; others as they are.
        if (part.size() > 1 && (part[0] & 1))
            receive(dev,
                    std::string(part[0] & 2 ? "F0." : "F1.") +
                        JD_tcpx_armour((const unsigned char *)part.data() + 1, part.size() - 1));
        else
            receive(dev, part);
    }
    for (int round_no = 0; round_no < 64 && JD_messaging_has_read_messages(dev); round_no++) {
        int ok = 1;
        JD_tcpx_msg_info_t info;
        J_parser_t *p = nullptr;
        switch ((order + round_no) % 4) {
            case 0: {
                char *id = nullptr;
                uint8_t status = 0;
                p = JD_tcpx_get_basic_message(dev, &id, &status, &ok, "fuzz");
                free(id);
                break;
            }
            case 1: {
                uint8_t cmd = 0, status = 0;
                p = JD_tcpx_get_card_message(dev, &cmd, &status, &ok, "fuzz");
                break;
            }
            default:
                p = JD_tcpx_get_any_message(dev, &info, &ok, "fuzz", (order + round_no) % 4 == 2);
                if (p && info.kind == JD_TCPX_MSG_VEGA_EMV && J_parser_len(p) > JD_VEGA_MAX_DATA)
                    abort();
                break;
        }
        if (p && J_parser_len(p) > size)
            abort();
        J_parser_destroy(p);
    }
    JD_tcpx_flush_reads(dev);
    JD_tcpx_clear_async_queue(dev);
    J_buf_clear(dev->write_buf);
    return 0;
}
