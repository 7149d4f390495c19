// EMV start: show the card prompt ("D30"), then the chip card request
// ("C30") whose answer ("C31") is a chip card's tags, or the track data of
// a card that was swiped or tapped in stripe mode. A terminal that encrypts
// card data is asked for it afterwards. The "EMV state cleanup" forgets the
// transaction when the request is cancelled or times out.
#include <ctime>

#include "jd_icc.h"
#include "jd_strings.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

enum class EmvStart : uint64_t { Begin = 1, Prompt, PromptAnswer, Request, Answer, Encrypted };
int begin(void *data, uint64_t *);
int prompt_send(void *data, uint64_t *);
int prompt_answer(void *data, uint64_t *);
int request_send(void *data, uint64_t *);
int request_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvStart[] = {
    {.id = xpi::id(EmvStart::Begin), .descr = "Starting", .fn = begin,
     .cleanup = JD_dev_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvStart::Prompt), .descr = "Sending card request", .fn = prompt_send},
    {.id = xpi::id(EmvStart::PromptAnswer), .descr = "Processing card response",
     .fn = prompt_answer},
    {.id = xpi::id(EmvStart::Request), .descr = "Requesting card entry", .fn = request_send},
    {.id = xpi::id(EmvStart::Answer), .descr = "Processing card entry response",
     .fn = request_answer},
    {.id = xpi::id(EmvStart::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_dev_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
};
// clang-format on

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kCode21Track = 21;

int begin(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->params->remove(JD_XPI_KEY_EMV_CLESS);
    dev->params->remove(JD_XPI_KEY_EMV_TAGS);
    return J_SM_NEXT;
}

int prompt_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    std::string p = JD_xpi_card_prompt(
        dev, (int)dev->params->get_uint(JD_XPI_KEY_TRANTYPE),
        dev->params->get_uint(JD_XPI_KEY_AMOUNT),
        (unsigned)dev->params->get_uint(JD_XPI_KEY_INTERFACES, JD_INTERFACE_MSR));
    return xpi::send_armed(dev, "D30", kResponseMs, p);
}

int prompt_answer(void *data, uint64_t *) {
    return JD_dev_xpi_response_file(xpi::dev_of(data), 'D', 30);
}

int request_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::string items;
    if (!JD_xpi_card_request((int)dev->params->get_uint(JD_XPI_KEY_TRANTYPE),
                             dev->params->get_uint(JD_XPI_KEY_AMOUNT), dev->current_language, local,
                             &items)) {
        JD_dev_xpi_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    xpi::drain_before_card_wait(dev);
    return xpi::send_counted(dev, "C30", items.data(), items.size(),
                             (int64_t)dev->params->get_uint(JD_XPI_KEY_CARD_TIMEOUT));
}

int request_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    int64_t code = -1;
    J_parser_t *raw = nullptr;
    int rc = JD_dev_xpi_response_emv(dev, &code, &raw);
    if (rc != J_SM_NEXT)
        return rc;
    xpi::Message m(raw);
    JD_xpi_chip_read read;
    JD_xpi_outcome o = JD_xpi_parse_c31(code, m.view(), &read);
    if (!o.ok())
        return xpi::finish(dev, o);
    if (read.cless) {
        xpi::set_kvs(dev, "rfid", "yes");
        if (code != kCode21Track) {
            dev->params->remove(JD_XPI_KEY_EMV_CLESS);
            dev->params->insert_bool(JD_XPI_KEY_EMV_CLESS, true);
        }
    }
    if (code == kCode21Track) {
        xpi::set_kvs(dev, "trackdata", read.track);
        J_wipe_clear(read.track);
        return J_SM_NEXT;
    }
    xpi::card_language(dev, read.language);
    JD_icc_set(dev, read.tlv.c_str(), 1);
    dev->params->remove(JD_XPI_KEY_EMV_TAGS);
    dev->params->insert_str(JD_XPI_KEY_EMV_TAGS, read.tlv.c_str());
    J_wipe_clear(read.tlv);
    xpi::set_kvs(dev, "needcontinue", "yes");
    xpi::set_kvs(dev, "goonline", "yes");
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_emv_start(void) {
    return J_state_machine_from_table(0, "EMV start", J_SM_FLAG_DEFAULT, kEmvStart);
}
