// Keyed payment: the cardholder keys the card in on the terminal ("S16");
// the account, expiry and (when asked for) the CVV come back, then the ZIP
// code when asked for. A cancelled or timed-out entry runs the "Cancel"
// cleanup, which stops the terminal's card request.
//
// A terminal that encrypts card data ("TRA") gives the account encrypted
// through a further request, which replaces the clear account.
#include "jd_strings.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Keyed : uint64_t { Request = 1, Answer, Encrypted, Zip };
int keyed_send(void *data, uint64_t *);
int keyed_answer(void *data, uint64_t *);
bool zip_pre(void *data, int *status, uint64_t *);
// clang-format off
const J_state_row kKeyed[] = {
    {.id = xpi::id(Keyed::Request), .descr = "Requesting keyed entry", .fn = keyed_send,
     .cleanup = JD_dev_xpi_cleanup_cancel},
    {.id = xpi::id(Keyed::Answer), .descr = "Processing keyed response", .fn = keyed_answer},
    {.id = xpi::id(Keyed::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_dev_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
    {.id = xpi::id(Keyed::Zip), .descr = "Requesting ZIP code",
     .sub = JD_dev_xpi_flow_request_input, .pre = zip_pre, .post = xpi::pass_on},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;
enum : uint64_t { kVerifyCvv = 2, kVerifyZip = 4 };

int keyed_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    bool cvv = dev->params->get_uint(JD_XPI_KEY_KEYED_VERIFY) & kVerifyCvv;
    const char fs = (char)JD_XPI_FS;
    std::string body = std::string("0") + fs + "0101" + fs + (cvv ? "1" : "0") + "0" + fs + "999";
    xpi::quiet_trace(dev);
    xpi::drain_before_card_wait(dev);
    return xpi::send_armed(dev, "S16", kResponseMs, body);
}

int keyed_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_parser_t *raw = nullptr;
    int rc = JD_dev_xpi_response_msr_keyed(dev, &raw);
    if (rc != J_SM_NEXT)
        return rc;
    xpi::Message m(raw);
    JD_xpi_keyed_card card;
    bool ok = JD_xpi_parse_keyed(m.view(), &card);
    if (ok) {
        xpi::set_kvs(dev, "account", card.account);
        xpi::set_kvs(dev, "expdate", card.expdate);
        if (!card.cv.empty())
            xpi::set_kvs(dev, "cv", card.cv);
    }
    J_wipe_clear(card.account);
    J_wipe_clear(card.expdate);
    J_wipe_clear(card.cv);
    if (!ok) {
        JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse keyed response");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

bool zip_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!(dev->params->get_uint(JD_XPI_KEY_KEYED_VERIFY) & kVerifyZip)) {
        *status = J_SM_DONE;
        return false;
    }
    const char *prompt = JD_msg_to_string_dev(dev, JD_MSG_ENTER_ZIP_CODE);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, prompt ? prompt : "");
    dev->params->remove(JD_XPI_KEY_RESULT_NAME);
    dev->params->insert_str(JD_XPI_KEY_RESULT_NAME, "zip");
    return true;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_keyed(void) {
    return J_state_machine_from_table(0, "Keyed payment", J_SM_FLAG_DEFAULT, kKeyed);
}
