// The chip steps of a payment.
//
// EMV start: show the card prompt ("D30"), then the chip card request
// ("C30") whose answer ("C31") is a chip card's tags, or the track data of
// a card that was swiped or tapped in stripe mode. A terminal that encrypts
// card data is asked for it afterwards.
//
// EMV continue: the final amount goes to the card ("C32"); its answer
// ("C33") carries the card's tags, its language and, for an online PIN,
// the key serial number and PIN block; then the tags the authorization
// needs are read ("C36"). Sets whether the transaction goes online and
// whether payment complete must follow.
//
// EMV complete: the host's issuer scripts go to the card one by one
// ("C25"), then the host's decision ("C34"), read from the host's response
// code (8A): a host that could not be reached ("Z3") is told to the card as
// such (3), not as a decline.
//
// The cleanup "EMV state cleanup", attached to the first state of the EMV
// start, continue and complete machines: when one of them fails, is
// cancelled or times out (and at the normal end of the complete), the
// transaction is forgotten and the terminal's screen cleared. A chip step
// that failed by itself (card removed, ICC failure, a refused script) must
// not leave its card tags for the next operation nor its prompt on the
// screen.
#include <ctime>

#include "jdevices/jd_icc.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "xpi/xpi_flows.h"

namespace {

enum class EmvStart : uint64_t { Begin = 1, Prompt, PromptAnswer, Request, Answer, Encrypted };
int start_begin(void *data, uint64_t *);
int prompt_send(void *data, uint64_t *);
int prompt_answer(void *data, uint64_t *);
int request_send(void *data, uint64_t *);
int request_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvStart[] = {
    {.id = xpi::id(EmvStart::Begin), .descr = "Starting", .fn = start_begin,
     .cleanup = JD_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvStart::Prompt), .descr = "Sending card request", .fn = prompt_send},
    {.id = xpi::id(EmvStart::PromptAnswer), .descr = "Processing card response",
     .fn = prompt_answer},
    {.id = xpi::id(EmvStart::Request), .descr = "Requesting card entry", .fn = request_send},
    {.id = xpi::id(EmvStart::Answer), .descr = "Processing card entry response",
     .fn = request_answer},
    {.id = xpi::id(EmvStart::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
};
// clang-format on

enum class EmvContinue : uint64_t { Begin = 1, Send, Answer, Tags, TagsAnswer };
int begin(void *, uint64_t *);
int continue_send(void *data, uint64_t *);
int continue_answer(void *data, uint64_t *);
int tags_send(void *data, uint64_t *);
int tags_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvContinue[] = {
    {.id = xpi::id(EmvContinue::Begin), .descr = "Starting", .fn = begin,
     .cleanup = JD_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvContinue::Send), .descr = "Sending C32", .fn = continue_send},
    {.id = xpi::id(EmvContinue::Answer), .descr = "Processing response", .fn = continue_answer},
    {.id = xpi::id(EmvContinue::Tags), .descr = "Sending C36", .fn = tags_send},
    {.id = xpi::id(EmvContinue::TagsAnswer), .descr = "Processing response", .fn = tags_answer},
};
// clang-format on

enum class EmvComplete : uint64_t { Begin = 1, Script, ScriptAnswer, Decision, DecisionAnswer };
int script_send(void *data, uint64_t *next);
int script_answer(void *data, uint64_t *next);
int decision_send(void *data, uint64_t *);
int decision_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvComplete[] = {
    {.id = xpi::id(EmvComplete::Begin), .descr = "Starting", .fn = begin,
     .cleanup = JD_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvComplete::Script), .descr = "Sending C25", .fn = script_send},
    {.id = xpi::id(EmvComplete::ScriptAnswer), .descr = "Processing response",
     .fn = script_answer},
    {.id = xpi::id(EmvComplete::Decision), .descr = "Sending C34", .fn = decision_send},
    {.id = xpi::id(EmvComplete::DecisionAnswer), .descr = "Processing response",
     .fn = decision_answer},
};
// clang-format on

enum class EmvCleanup : uint64_t { Forget = 1, Clear };
int forget(void *data, uint64_t *);
// clang-format off
const J_state_row kCleanup[] = {
    {.id = xpi::id(EmvCleanup::Forget), .descr = "Cleanup", .fn = forget},
    {.id = xpi::id(EmvCleanup::Clear), .descr = "Clearing display",
     .sub = JD_xpi_flow_clear_screen},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_xpi_flow_emv_start(void) {
    return xpi::machine("EMV start", kEmvStart);
}

J_state_machine_t *JD_xpi_flow_emv_continue(void) {
    return xpi::machine("EMV continue", kEmvContinue);
}

J_state_machine_t *JD_xpi_flow_emv_complete(void) {
    return J_state_machine_from_table(0, "EMV complete",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kEmvComplete);
}

J_state_machine_t *JD_xpi_cleanup_emv_state(void) {
    return J_state_machine_cleanup_from_table(
        0, "EMV state cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCleanup);
}

namespace {

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kContinueMs = 150000, kTagsMs = 5000;
constexpr int64_t kCode21Track = 21;
const char kContinueFixed[] =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
const char kTagList[] =
    "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349f359F379F409F419F4C9F539F669F6B9F6E"
    "9F7C9F089F119F5B9F6C9F6D71729F7C";
// What the card is told when the host gave nothing.
const char kNoHost[] = "8A025A33";

// --- start -------------------------------------------------------------------------

int start_begin(void *data, uint64_t *) {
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
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 30);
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
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    xpi::drain_before_wait(dev);
    return xpi::send_counted(dev, "C30", items.data(), items.size(),
                             (int64_t)dev->params->get_uint(JD_XPI_KEY_CARD_TIMEOUT));
}

int request_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    int64_t code = -1;
    J_parser_t *raw = nullptr;
    int rc = JD_xpi_response_emv(dev, &code, &raw);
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

// --- continue ----------------------------------------------------------------------

void append_hex(J_buf_t *b, const char *hex) {
    std::vector<unsigned char> bytes;
    J_hex_decode(hex, &bytes);
    J_buf_append(b, bytes.data(), bytes.size());
}

// The first state of continue and complete, which carries their cleanup.
int begin(void *, uint64_t *) {
    return J_SM_NEXT;
}

int continue_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_buf_t *b = J_buf_create();
    J_buf_append_byte(b, 0xC1);
    append_amount(b, dev->params->get_uint(JD_XPI_KEY_AMOUNT));
    J_buf_append_byte(b, 0xC1);
    J_buf_append_byte(b, 0x00);
    append_hex(b, kContinueFixed);
    xpi::drain_before_wait(dev);
    int rc = xpi::send_counted(dev, "C32", J_buf_data(b), J_buf_len(b), kContinueMs);
    J_buf_destroy(b);
    return rc;
}

// Whether the card already decided offline: a refund or the like that is
// not a debit.
bool offline_kind(JD_dev_t *dev) {
    uint64_t t = dev->params->get_uint(JD_XPI_KEY_TRANTYPE);
    return !dev->params->get_bool(JD_XPI_KEY_IS_DEBIT) &&
           (t == JD_TRANTYPE_REFUND || (t >= JD_TRANTYPE_ACTIVATION && t <= JD_TRANTYPE_ADMIN));
}

int continue_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_parser_t *raw = nullptr;
    int rc = JD_xpi_response_emv_data(dev, &raw);
    if (rc != J_SM_NEXT)
        return rc;
    xpi::Message m(raw);
    JD_icc_set(dev, dev->params->get_str(JD_XPI_KEY_EMV_TAGS), 0);
    JD_xpi_continue_data c;
    JD_xpi_outcome o = JD_xpi_parse_c33(m.view(), &c);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::card_language(dev, c.language);
    if (!c.ksn.empty()) {
        xpi::set_kvs(dev, "ksn", c.ksn);
        xpi::set_kvs(dev, "pin", c.pin);
    }
    JD_icc_set(dev, c.tlv.c_str(), 1);
    for (std::string *s : {&c.tlv, &c.ksn, &c.pin}) J_wipe_clear(*s);
    bool debit = dev->params->get_bool(JD_XPI_KEY_IS_DEBIT);
    bool offline = offline_kind(dev);
    bool cless = dev->params->get_bool(JD_XPI_KEY_EMV_CLESS);
    if (debit || (!offline && !cless))
        xpi::set_kvs(dev, "needcomplete", "yes");
    if (debit || !offline)
        xpi::set_kvs(dev, "goonline", "yes");
    return J_SM_NEXT;
}

int tags_send(void *data, uint64_t *) {
    std::vector<unsigned char> tags;
    J_hex_decode(kTagList, &tags);
    tags.insert(tags.begin(), {0xE1, (unsigned char)tags.size()});
    return xpi::send_counted(xpi::dev_of(data), "C36", tags.data(), tags.size(), kTagsMs);
}

int tags_answer(void *data, uint64_t *) {
    return xpi::tlv_reply(xpi::dev_of(data), JD_xpi_parse_c36, true);
}

// --- complete ----------------------------------------------------------------------

std::string host_data(JD_dev_t *dev) {
    const char *h = dev->params->get_str(JD_XPI_KEY_HOST_TLV);
    return h && *h ? h : kNoHost;
}

int script_send(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *h = dev->params->get_str(JD_XPI_KEY_HOST_TLV);
    J_tlv_set_t *set = h ? J_tlv_parse_tlv(h, nullptr, 0) : nullptr;
    const char *tag = nullptr;
    for (const char *t : {"71", "72"})
        if (!tag && set && J_tlv_tag_get_data_raw(set, t))
            tag = t;
    if (!tag) {
        J_kvs_destroy(set);
        return xpi::go(next, EmvComplete::Decision);
    }
    std::string script = J_tlv_tag_get_data_raw(set, tag);
    // The length field has three digits.
    if (script.size() / 2 > 999) {
        J_kvs_destroy(set);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return J_SM_ERROR;
    }
    char len[24];
    snprintf(len, sizeof len, "%03zu", script.size() / 2);
    xpi::send_armed(dev, "C25", kResponseMs, std::string(tag) + "0" + "01" + len + script);
    J_kvs_remove(set, tag);
    char *rest = J_tlv_output_tlv(set, nullptr, nullptr, 0);
    dev->params->remove(JD_XPI_KEY_HOST_TLV);
    dev->params->insert_str(JD_XPI_KEY_HOST_TLV, rest ? rest : "");
    J_tlv_free(rest);
    J_kvs_destroy(set);
    return J_SM_NEXT;
}

int script_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'C', 25);
    if (!m)
        return J_SM_WAIT;
    if (JD_xpi_digits(m.view(), 2) != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return J_SM_ERROR;
    }
    return xpi::go(next, EmvComplete::Script);
}

int decision_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    std::string host = host_data(dev);
    int decision = JD_xpi_host_decision(host.c_str());
    std::vector<unsigned char> tags = JD_xpi_host_tags(host.c_str());
    std::vector<unsigned char> body = {0xC1, 0x01, (unsigned char)decision,   0xC1, 0x01,
                                       0x00, 0xE1, (unsigned char)tags.size()};
    body.insert(body.end(), tags.begin(), tags.end());
    return xpi::send_counted(dev, "C34", body.data(), body.size(), kResponseMs);
}

int decision_answer(void *data, uint64_t *) {
    return xpi::tlv_reply(xpi::dev_of(data), JD_xpi_parse_c34, false);
}

// --- EMV state cleanup -------------------------------------------------------------

int forget(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::stop(dev);
    dev->params->remove(JD_XPI_KEY_EMV_CLESS);
    dev->params->remove(JD_XPI_KEY_EMV_TAGS);
    dev->params->remove(JD_XPI_KEY_HOST_TLV);
    // The transaction type is the last of the context the operation-done
    // slot keeps: an ended transaction leaves nothing for the next one.
    dev->params->remove(JD_XPI_KEY_TRANTYPE);
    return J_SM_NEXT;
}

}  // namespace
