// Any bytes as a Spectrum Pro answer: response headers, length-prefixed
// fields, the reader status, the identity and kernel answers, the reader's
// display messages and key-press reports; and as a POS's display text,
// broken into PIN pad lines. Nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/jd_internal.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev;
    Device() {
        dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "x", nullptr, 0);
        if (!dev->params)
            dev->params = new JD_params_t;
        if (!dev->kvs)
            dev->kvs = J_kvs_create(0);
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
    // The device outlives each input, so values stored for the previous one must go, or a crash
    // might not repeat from its input alone.
    dev->params->clear();

    J_parser_t *p = parser(data, size);
    // The expected code comes from the input itself and is cut to nine bits: bytes 03 05 give
    // 0x305, then 0x105. Inputs under two bytes use 0.
    unsigned sub = size > 1 ? (data[0] << 8 | data[1]) : 0;
    // An accepted header must have taken at least three bytes: of 10, at most 7 may remain. Adding
    // on the left avoids the unsigned wrap that size - 3 would have on short input.
    if (JD_spectrum_pro_consume_header(p, 0x72, sub & 0x1FF) && J_parser_len(p) + 3 > size)
        abort();
    std::string field;
    while (JD_spectrum_pro_parse_field(p, &field))
        if (field.size() > size)
            abort();
    J_parser_destroy(p);

    p = parser(data, size);
    const char *err = nullptr;
    // A failure must come with its reason. err is set to null before each such call, so an earlier
    // message cannot satisfy the check.
    if (!JD_spectrum_pro_parse_reader_status(dev, p, &err) && !err)
        abort();
    J_parser_destroy(p);

    p = parser(data, size);
    std::vector<uint64_t> tags;
    std::vector<std::string> lines;
    int r = JD_spectrum_pro_check_for_output_message(p, dev, "f", &tags, &lines);
    // Tags and lines come in pairs, and there can be no more pairs than input bytes.
    if (r < 0 || r > JD_SP_NOT_OUTPUT_MESSAGE || tags.size() != lines.size() || tags.size() > size)
        abort();
    J_parser_destroy(p);

    for (JD_sp_identity kind : {JD_sp_identity::Session, JD_sp_identity::Extended}) {
        // Each kind gets a new parser over the whole input, whatever the previous call consumed.
        p = parser(data, size);
        err = nullptr;
        if (JD_spectrum_pro_parse_identity(dev, p, kind, &err) != JD_RESULT_SUCCESS && !err)
            abort();
        J_parser_destroy(p);
    }
    p = parser(data, size);
    err = nullptr;
    if (JD_spectrum_pro_parse_kernel_info(dev, p, &err) != JD_RESULT_SUCCESS && !err)
        abort();
    J_parser_destroy(p);

    // The copy supplies the terminating zero that c_str() needs; a zero byte within the input ends
    // the text early.
    std::string text(reinterpret_cast<const char *>(data), size);
    for (bool drop : {true, false}) {
        size_t n = JD_spectrum_pro_set_screen_lines(dev, text.c_str(), drop);
        if (n > 4)
            abort();
        // Lines lie under consecutive keys: with n = 3, LINE1 to LINE1 + 2 are checked. Keys past
        // n are not looked at, as the previous round may have left them.
        for (uint64_t k = JD_SP_KEY_LINE1; k < JD_SP_KEY_LINE1 + n; ++k) {
            const char *line = dev->params->get_str(k);
            if (!line || strlen(line) > 20)
                abort();
        }
    }

    p = parser(data, size);
    // Only an input of four bytes or fewer may count as a key press.
    int b = JD_spectrum_pro_button_from_peek(p);
    if (b != JD_SP_BUTTON_NONE && size > 4)
        abort();
    JD_spectrum_pro_button_to_string(b);
    J_parser_destroy(p);
    return 0;
}
