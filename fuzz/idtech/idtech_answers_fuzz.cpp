// Any bytes as what an ID TECH reader sent: through the frame reader, the
// IDTECH_HID and IDTECH_SERIAL layers, every answer judge, the card record
// parser, the TLV reader, the display-message parser and the EMV final
// answer readers of both readers. Nothing may read past the input, and what
// the readers hand back must fit in it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "idtech/idtech_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev;
    explicit Device(JD_dev_type_t type) {
        // The ID TECH types have no driver yet: borrow the RBA entry's
        // create and set the type the readers look at.
        dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
        dev->type = type;
        dev->params = dev->params ? dev->params : new JD_params_t;
    }
};

Device &device(int which) {
    static Device sp(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO), aug(JD_DEV_TYPE_IDTECH_AUGUSTA);
    return which ? aug : sp;
}

void reset(JD_dev_t *dev) {
    if (dev->kvs)
        J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    dev->result = JD_RESULT_SUCCESS;
    dev->params->clear();
}

J_io_t *layered(bool hid) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    close(sv[1]);
    J_io_t *io = nullptr;
    if (J_io_fd_create(&io, sv[0]) != J_IO_OK)
        abort();
    if (!(hid ? JD_idtech_add_hid_composer(io) : JD_idtech_add_serial_composer(io)))
        abort();
    return io;
}

void layer(const uint8_t *data, size_t size, bool hid) {
    J_io_t *io = layered(hid);
    if (hid && size)
        JD_idtech_hid_composer_set_size_check(io, data[0] & 1);
    // In pieces of a size taken from the input, as reads may split it.
    size_t piece = size ? 1 + data[size - 1] % 97 : 1;
    size_t out = 0;
    J_parser_t *p = J_parser_create();
    for (size_t at = 0; at < size; at += piece) {
        int r = J_io_test_feed(io, data + at, std::min(piece, size - at));
        if (r < 0)
            abort();  // these layers drop bad input, they never fail
        out += J_io_read_into_parser(io, p);
    }
    if (out > size)
        abort();
    J_parser_destroy(p);
    J_io_destroy(io);
}

void judge(JD_dev_t *dev, const uint8_t *data, size_t size) {
    const uint16_t tolerated[] = {0x9032}, fatal[] = {0x6A00};
    uint16_t code = 0;
    uint32_t polls = 0;
    for (int k = 0; k < 5; ++k) {
        reset(dev);
        J_parser_t *p = J_parser_create();
        J_parser_append(p, data, size);
        int r = 0;
        switch (k) {
            case 0:
                r = JD_nga_handle_acknak_byte_ext(p, dev, "f", nullptr, tolerated, 1, fatal, 1,
                                                  &code);
                break;
            case 1:
                r = JD_nga_handle_swipe_response(p, dev, "f", nullptr);
                break;
            case 2:
                r = JD_nga_ignore_swipe_response(p, dev, "f", nullptr);
                break;
            case 3:
                r = JD_nga_handle_acknak_byte_swipe(p, dev, "f", nullptr, &polls, 3);
                break;
            case 4: {
                std::vector<uint64_t> tags;
                std::vector<std::string> texts;
                r = JD_nga_parse_output_message(p, dev, "f", &tags, &texts) ? J_SM_NEXT
                                                                            : J_SM_ERROR;
                size_t chars = 0;
                for (const std::string &t : texts) chars += t.size();
                if (tags.size() != texts.size() || tags.size() > size || chars > size * 21)
                    abort();
                break;
            }
        }
        if (r != J_SM_NEXT && r != J_SM_ERROR && r != J_SM_WAIT && r != J_SM_DONE)
            abort();
        if (J_parser_len(p) > size)
            abort();
        J_parser_destroy(p);
    }
}

void records(JD_dev_t *dev, const uint8_t *data, size_t size) {
    reset(dev);
    J_parser_t *p = J_parser_create();
    J_parser_append(p, data, size);
    const char *err = nullptr;
    JD_idtech_msr msr;
    if (JD_idtech_read_msr(dev, nullptr, p, &err, &msr) == JD_RESULT_SUCCESS &&
        (J_parser_len(p) != 0 || err))
        abort();
    J_parser_clear(p);
    J_parser_append(p, data, size);
    JD_idtech_tlv t;
    while (J_parser_len(p) > 0 && JD_idtech_read_next_tlv(p, &t))
        if (t.value.size() / 2 > size)
            abort();
    J_parser_clear(p);
    J_parser_append(p, data, size);
    char *loadid = nullptr;
    JD_idtech_get_loadid_from_terminal_tags(dev, p, &loadid);
    free(loadid);
    J_parser_destroy(p);

    // The final answers of the three EMV requests.
    for (int k = 0; k < 3; ++k) {
        reset(dev);
        dev->params->insert_str(6, "9F02060000000001009F2701");
        J_parser_t *a = J_parser_create();
        J_parser_append(a, data, size);
        if (k == 0)
            JD_idtech_process_start_payment_result(dev, a, nullptr, 4, 5, 6,
                                                   JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
        else if (k == 1)
            JD_idtech_process_continue_payment_result(dev, a, 6, 7);
        else
            JD_idtech_process_complete_payment_result(dev, a, 7);
        J_parser_destroy(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    J_parser_t *in = J_parser_create();
    J_parser_append(in, data, size);
    size_t payloads = 0;
    while (J_parser_len(in) > 0) {
        J_parser_t *out = J_parser_create();
        size_t before = J_parser_len(in);
        int st = JD_nga_parser_read_message(in, out);
        if (st == JD_NGA_READ_OK) {
            payloads += J_parser_len(out);
            if (J_parser_len(in) + J_parser_len(out) + JD_NGA_OVERHEAD != before)
                abort();
        } else if (J_parser_len(in) != 0) {
            abort();  // a failed read drops the input
        }
        J_parser_destroy(out);
    }
    if (payloads > size)
        abort();
    J_parser_destroy(in);

    layer(data, size, true);
    layer(data, size, false);
    for (int which = 0; which < 2; ++which) {
        judge(device(which).dev, data, size);
        records(device(which).dev, data, size);
    }
    return 0;
}
