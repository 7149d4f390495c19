// Any bytes as what an XPI terminal sent (the card and chip data readers
// of the payment flows included). The frame reader takes messages
// off the stream the way the link calls it (whole stream, then the rest),
// and must never answer OK with more bytes than it was given, nor take
// bytes on any other answer; every message it cuts goes through each
// reply parser and result table, which must end with a result and, on
// failure, a text. The display layout gets the input as text and must
// give exactly the asked number of FS-ended pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xpi/xpi_internal.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

void parse_all(std::string_view m) {
    JD_xpi_device_info info;
    JD_xpi_outcome o = JD_xpi_parse_device_info(m, &info);
    check(o.ok() || !o.text.empty());
    if (o.ok())
        check(info.model_id != 0 && info.version_ok && !info.serial.empty());
    bool yes = false;
    o = JD_xpi_parse_confirm(m, &yes);
    check(o.ok() || !o.text.empty());
    int index = -1;
    bool again = false;
    o = JD_xpi_parse_list(m, &index, &again);
    check(o.ok() ? (again || (index >= 0 && index < 4)) : !o.text.empty());
    std::string data;
    o = JD_xpi_parse_entry(m, &data);
    // An empty entry reads as one: the caller judges it (select amount's
    // "other" takes it as 0, the input slot refuses it).
    check(o.ok() ? data.size() <= 63 : !o.text.empty());
    std::string ksn, pin;
    o = JD_xpi_parse_pin(m, &ksn, &pin);
    check(o.ok() ? pin.size() == 16 && ksn.size() <= 31 : !o.text.empty());
    JD_xpi_keyed_card card;
    if (JD_xpi_parse_keyed(m, &card))
        check(card.expdate.size() == 4 && card.account.size() <= 31 && card.cv.size() <= 31);
    (void)JD_xpi_parse_encryption(m);
    int64_t code = -1;
    o = JD_xpi_emv_outcome(m, &code);
    check(o.ok() || !o.text.empty());
    for (int64_t c31 : {0, 21}) {
        JD_xpi_chip_read read;
        o = JD_xpi_parse_c31(c31, m, &read);
        check(o.ok() || !o.text.empty());
    }
    std::string track;
    bool cless = false;
    o = JD_xpi_parse_swipe(m, &track, &cless);
    check(o.ok() ? !track.empty() : !o.text.empty());
    JD_xpi_transarmor ta;
    o = JD_xpi_parse_e07(m, &ta);
    check(o.ok() || !o.text.empty());
    JD_xpi_transarmor raw;
    o = JD_xpi_parse_transarmor_payload(std::vector<unsigned char>(m.begin(), m.end()), &raw);
    check(o.ok() ? raw.kind >= 0 && raw.kind <= 4 : !o.text.empty());
    JD_xpi_continue_data cd;
    o = JD_xpi_parse_c33(m, &cd);
    check(o.ok() ? cd.ksn.size() <= 31 && cd.pin.size() <= 31 : !o.text.empty());
    std::string tlv;
    o = JD_xpi_parse_c36(m, &tlv);
    check(o.ok() || !o.text.empty());
    o = JD_xpi_parse_c34(m, &tlv);
    check(o.ok() || !o.text.empty());
    std::string host(m);
    int decision = JD_xpi_host_decision(host.c_str());
    check(decision == 0 || decision == 1 || decision == 3);
    int64_t d = JD_xpi_digits(m, 2);
    check(JD_xpi_file_outcome(d).ok() || !JD_xpi_file_outcome(d).text.empty());
    check(JD_xpi_card_read_outcome(d).ok() || !JD_xpi_card_read_outcome(d).text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned char *p = data;
    size_t left = size;
    while (left > 0) {
        size_t taken = 0;
        std::string payload;
        int rc = JD_xpi_unwrap_bytes(p, left, &taken, &payload);
        if (rc == J_STXETX_OK) {
            check(taken > 0 && taken <= left && payload.size() <= taken);
            parse_all(payload);
        } else if (rc == J_STXETX_LRC_FAILED) {
            check(taken > 0 && taken <= left);
        } else {
            check(taken == 0);
            taken = 1;  // what the link drops as junk before the next try
        }
        p += taken;
        left -= taken;
    }
    parse_all(std::string_view((const char *)data, size));
    std::string text((const char *)data, size);
    size_t lines = size ? data[0] % 5 : 0, width = size > 1 ? data[1] % 20 : 0;
    std::string laid = JD_xpi_display_layout(text, lines, width, size > 2 && (data[2] & 1));
    size_t fs = 0;
    for (char c : laid) fs += c == (char)JD_XPI_FS;
    size_t text_fs = 0;
    for (char c : text) text_fs += c == (char)JD_XPI_FS;
    check(lines == 0 || width == 0 ? laid.empty() : fs >= lines && fs <= lines + text_fs);
    return 0;
}
