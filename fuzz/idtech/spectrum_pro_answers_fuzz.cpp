// Any bytes as a Spectrum Pro answer: response headers, length-prefixed
// fields, the reader status, the reader's display messages and key-press
// reports. Nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "spectrum_pro/spectrum_pro.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev;
    Device() {
        dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
        // Borrowed from the RBA entry (the type has no create function yet):
        // its driver data goes, ours takes its place.
        if (dev->ops.destroy)
            dev->ops.destroy(dev);
        dev->ops = {};
        dev->type = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
        dev->driver_data = JD_spectrum_pro_data_create(dev);
    }
};

J_parser_t *parser(const uint8_t *data, size_t size) {
    J_parser_t *p = J_parser_create();
    J_parser_append(p, data, size);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Device d;
    JD_dev_t *dev = d.dev;
    dev->params->clear();

    J_parser_t *p = parser(data, size);
    unsigned sub = size > 1 ? (data[0] << 8 | data[1]) : 0;
    if (JD_spectrum_pro_consume_header(p, 0x72, sub & 0x1FF) && J_parser_len(p) + 3 > size)
        abort();
    std::string field;
    while (JD_spectrum_pro_parse_field(p, &field))
        if (field.size() > size)
            abort();
    J_parser_destroy(p);

    p = parser(data, size);
    const char *err = nullptr;
    if (!JD_spectrum_pro_parse_reader_status(dev, p, &err) && !err)
        abort();
    J_parser_destroy(p);

    p = parser(data, size);
    std::vector<uint64_t> tags;
    std::vector<std::string> lines;
    int r = JD_spectrum_pro_check_for_output_message(p, dev, "f", &tags, &lines);
    if (r < 0 || r > JD_SP_NOT_OUTPUT_MESSAGE || tags.size() != lines.size() || tags.size() > size)
        abort();
    J_parser_destroy(p);

    p = parser(data, size);
    int b = JD_spectrum_pro_button_from_peek(p);
    if (b != JD_SP_BUTTON_NONE && size > 4)
        abort();
    JD_spectrum_pro_button_to_string(b);
    J_parser_destroy(p);
    return 0;
}
