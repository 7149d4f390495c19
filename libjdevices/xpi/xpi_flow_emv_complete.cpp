// EMV complete: the host's issuer scripts go to the card one by one
// ("C25"), then the host's decision ("C34"). The decision follows what the
// engine knows of the host: one that could not be reached is told to the
// card as such (3), not as a decline. The "EMV state cleanup" runs at the
// end whatever happens, so the transaction is forgotten.
#include "jd_icc.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "xpi/xpi_flows.h"

namespace {

// Works as a loop followed by one last exchange. script_send takes one script out of the host TLV
// in dev->params, sends it and writes the remaining TLV back; script_answer then jumps back to
// Script. When no script is left, script_send jumps to Decision, so decision_send reads host data
// already stripped of its scripts. That parameter is the state the steps share, and shrinking it
// is what ends the loop.
enum class EmvComplete : uint64_t { Begin = 1, Script, ScriptAnswer, Decision, DecisionAnswer };
int begin(void *, uint64_t *);
int script_send(void *data, uint64_t *next);
int script_answer(void *data, uint64_t *next);
int decision_send(void *data, uint64_t *);
int decision_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvComplete[] = {
    {.id = xpi::id(EmvComplete::Begin), .descr = "Starting", .fn = begin,
     .cleanup = JD_dev_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvComplete::Script), .descr = "Sending C25", .fn = script_send},
    {.id = xpi::id(EmvComplete::ScriptAnswer), .descr = "Processing response",
     .fn = script_answer},
    {.id = xpi::id(EmvComplete::Decision), .descr = "Sending C34", .fn = decision_send},
    {.id = xpi::id(EmvComplete::DecisionAnswer), .descr = "Processing response",
     .fn = decision_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 5000;
const char kNoHost[] = "8A025A33";

// Sends nothing; its row is the one in the table that names the cleanup.
int begin(void *, uint64_t *) {
    return J_SM_NEXT;
}

// A null and an empty host TLV both give kNoHost, and the second can arise here: script_send
// stores "" when nothing remains to write back.
std::string host_data(JD_dev_t *dev) {
    const char *h = dev->params->get_str(JD_XPI_KEY_HOST_TLV);
    return h && *h ? h : kNoHost;
}

int script_send(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *h = dev->params->get_str(JD_XPI_KEY_HOST_TLV);
    J_tlv_set_t *set = h ? J_tlv_parse_tlv(h, nullptr, 0) : nullptr;
    const char *tag = nullptr;
    // Tag 71 is looked for before 72, and the !tag test keeps the first hit. Host data that is
    // absent or does not parse leaves tag null, which goes straight to the decision.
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
        JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return J_SM_ERROR;
    }
    char len[24];
    // The script is hex text, so its byte count is half its length: 36 characters under tag 71
    // give "018", and the body starts "71001018".
    snprintf(len, sizeof len, "%03zu", script.size() / 2);
    xpi::send_armed(dev, "C25", kResponseMs, std::string(tag) + "0" + "01" + len + script);
    // Without this removal script_answer's jump back would send the same script again.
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
    xpi::Message m(JD_dev_xpi_get_response(dev, 'C', 25, nullptr));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    // Any code but 00 ends the flow here, before further scripts or C34 are sent.
    if (JD_xpi_digits(m.view(), 2) != 0) {
        JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return J_SM_ERROR;
    }
    return xpi::go(next, EmvComplete::Script);
}

int decision_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    std::string host = host_data(dev);
    int decision =
        JD_xpi_host_decision(host.c_str(), dev->params->get_bool(JD_XPI_KEY_HOST_UNREACHABLE));
    std::vector<unsigned char> tags = JD_xpi_host_tags(host.c_str());
    // Two one-byte C1 fields, the decision and 0, then E1 with the size of the tags: 12 bytes of
    // tags make a body of 20.
    std::vector<unsigned char> body = {0xC1, 0x01, (unsigned char)decision,   0xC1, 0x01,
                                       0x00, 0xE1, (unsigned char)tags.size()};
    body.insert(body.end(), tags.begin(), tags.end());
    return xpi::send_counted(dev, "C34", body.data(), body.size(), kResponseMs);
}

int decision_answer(void *data, uint64_t *) {
    return xpi::tlv_reply(xpi::dev_of(data), JD_xpi_parse_c34, false);
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_emv_complete(void) {
    // The extra flag makes the cleanup run after a success too.
    return J_state_machine_from_table(0, "EMV complete",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kEmvComplete);
}
