// Encrypted PIN entry on the Spectrum Pro's PIN pad, asked through the
// reader (DUKPT): one request, and an answer with the key serial number and
// the PIN block.
//
// The reader answers once the cardholder entered the PIN or pressed
// cancel, so the request has no resends and a long answer limit. The
// cleanup (the cancel request and its ACK) runs only when the entry was
// cancelled from outside (an operation cancel, or the answer limit ran
// out): the PIN pad would otherwise keep asking. An error answer or the
// cardholder's own cancel ended the entry already and sends nothing.
#include <string>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

enum class Pin : uint64_t { Request = 1, Receive = 2, CancelRequest = 3, CancelAck = 4 };

using jd::id;

int cancel_request(void *data, uint64_t *next);
int cancel_ack(void *data, uint64_t *next);
// clang-format off
const J_state_row kPinCleanup[] = {
    {.id = id(Pin::CancelRequest), .descr = "Cancelling PIN request (cleanup)",
     .fn = cancel_request},
    {.id = id(Pin::CancelAck), .descr = "Receiving cancel PIN ack (cleanup)", .fn = cancel_ack},
};
// clang-format on
// Made without the on-error flag: it runs on a cancel reset only.
J_state_machine_t *pin_cleanup() {
    return J_state_machine_cleanup_from_table(0, "cleanup", J_SM_FLAG_DEFAULT, kPinCleanup);
}

int pin_request(void *data, uint64_t *next);
int pin_receive(void *data, uint64_t *next);
// clang-format off
const J_state_row kPin[] = {
    {.id = id(Pin::Request), .descr = "Requesting pin from user", .fn = pin_request,
     .cleanup = pin_cleanup},
    {.id = id(Pin::Receive), .descr = "Receiving pin from user", .fn = pin_receive},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_pin(void) {
    return J_state_machine_from_table(0, "request user pin entry", J_SM_FLAG_DEFAULT, kPin);
}

namespace {

constexpr int64_t kPinMs = 150000;
constexpr const char *kPinCommand = "7646AE";
constexpr unsigned kPinCommandByte = 0x76, kPinSub = 0xAE;
// Fixed lead, then the length-prefixed 150 and 20 the reader expects.
constexpr const char *kPinFixed =
    "0101"
    "0200"
    "9600"
    "0200"
    "1400";
constexpr unsigned char kModeCancelled = 0, kModeEntered = 1;

using jd::dev_of;

int pin_request(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const char *lang = JD_lang_to_string(dev->current_language);
    std::string code = lang && *lang ? lang : "EN";
    std::string body =
        std::string(kPinFixed) + "0200" +
        J_hex_encode(reinterpret_cast<const unsigned char *>(code.data()), code.size());
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Pin::Receive), kPinCommand,
                                                    body.c_str(), 0, 0, kPinMs);
}

int failed(JD_dev_t *dev, const char *fmt, const char *label) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, fmt, label);
    return J_SM_ERROR;
}

// After the ACK: header, a length, the mode byte and for an entered PIN the
// key serial number and the PIN block.
int read_answer(JD_dev_t *dev, J_parser_t *m, const char *label) {
    uint32_t len = 0;
    if (!JD_spectrum_pro_consume_header(m, kPinCommandByte, kPinSub) || !JD_nga_read_len(m, &len))
        return failed(dev, "%s failed: unexpected/malformed response message header", label);
    if (J_parser_len(m) < 1)
        return failed(dev, "%s failed: no mode byte", label);
    unsigned char mode = static_cast<unsigned char>(J_parser_peek(m, 0));
    J_parser_consume(m, 1);
    if (mode == kModeCancelled) {
        JD_dev_set_result(dev, JD_RESULT_CANCEL, "Cancelled");
        return J_SM_ERROR;
    }
    if (mode != kModeEntered)
        return failed(dev, "%s failed: invalid mode byte", label);
    std::string ksn;
    if (!JD_spectrum_pro_parse_field(m, &ksn) || ksn.empty())
        return failed(dev, "%s failed: KSN missing", label);
    J_wiped<std::string> block;
    if (!JD_spectrum_pro_parse_field(m, &block.v) || block.v.empty())
        return failed(dev, "%s failed: PIN block missing", label);
    J_wiped<std::string> block_hex{
        J_hex_encode(reinterpret_cast<const unsigned char *>(block.v.data()), block.v.size())};
    J_kvs_set(
        dev->kvs, "ksn",
        J_hex_encode(reinterpret_cast<const unsigned char *>(ksn.data()), ksn.size()).c_str());
    J_kvs_set(dev->kvs, "pin", block_hex.v.c_str());
    return J_SM_DONE;
}

int pin_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    const char *label = "receive pin response";
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, kPinMs);
    while (m && JD_spectrum_pro_stale_answer(dev, m, kPinCommandByte, kPinSub)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, kPinMs);
    }
    if (!m)
        return J_SM_WAIT;
    int r = JD_nga_handle_acknak_byte(m, dev, label, d ? d->messenger : nullptr);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return r;
    }
    if (r == J_SM_NEXT)
        r = read_answer(dev, m, label);
    J_parser_destroy(m);
    JD_spectrum_pro_stop_waiting(dev);
    return r;
}

int cancel_request(void *data, uint64_t *next) {
    return JD_spectrum_pro_send_standard_request(dev_of(data), next, id(Pin::CancelAck),
                                                 kPinCommand, "00");
}

int cancel_ack(void *data, uint64_t *next) {
    uint16_t code = 0;
    return JD_spectrum_pro_receive_response_ignore_body(
        dev_of(data), next, J_SM_NO_ID, kPinCommandByte, kPinSub, "receive pin cancel ack", nullptr,
        0, &code);
}

}  // namespace
