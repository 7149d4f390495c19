// Encrypted card data: a terminal that encrypts (TransArmor) hands the
// card's data over encrypted ("E06" / "E07"). The result then carries the
// masked part and the encrypted data; the clear account and track data are
// removed. The decoded payload holds the expiry, security code and
// cardholder name: only its tags and lengths reach the log.
#include <string>

#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "xpi/xpi_flows.h"

namespace {

// Asks for the encrypted data, then joins it to a masked part taken from results already in
// dev->kvs. The flow therefore has to run after a step that stored "trackdata", "account" or
// "icc", as the keyed flow does with the account. enc_answer parses the reply, lets masked_part
// pick the source by the reply's kind, writes the new results and then removes the clear ones;
// that order matters, since masked_part reads what is removed.
enum class Enc : uint64_t { Request = 1, Answer };
int enc_send(void *data, uint64_t *);
int enc_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEnc[] = {
    {.id = xpi::id(Enc::Request), .descr = "Requesting encrypted data", .fn = enc_send},
    {.id = xpi::id(Enc::Answer), .descr = "Processing encrypted data", .fn = enc_answer},
};
// clang-format on

constexpr int64_t kResponseMs = 5000;
enum { kKindTrack1 = 1, kKindTrack2 = 2, kKindAccount = 3, kKindChip = 4 };

int enc_send(void *data, uint64_t *) {
    xpi::quiet_trace(xpi::dev_of(data));
    return xpi::send_armed(xpi::dev_of(data), "E06", kResponseMs);
}

std::string result(JD_dev_t *dev, const char *key) {
    // A missing store and a missing key both read as an empty string.
    const char *v = dev->kvs ? J_kvs_get(dev->kvs, key) : nullptr;
    return v ? v : "";
}

// The masked part the kind of encrypted data goes with; false after
// setting the failure.
bool masked_part(JD_dev_t *dev, int kind, std::string *out) {
    std::string track = result(dev, "trackdata");
    // The ';' splits the tracks: "%AB?;12?" gives "%AB?" for track 1 and ";12?" for track 2.
    // Without a ';' the whole text counts as track 1 and track 2 is empty.
    size_t semi = track.find(';');
    switch (kind) {
        case kKindTrack1:
            *out = track.substr(0, semi);
            break;
        case kKindTrack2:
            *out = semi == std::string::npos ? "" : track.substr(semi);
            break;
        case kKindAccount:
            *out = result(dev, "account");
            break;
        // Chip data has no track text, so one is built from tag 57: the value 12D34 becomes
        // ";12D34?", its separator left as it is.
        case kKindChip: {
            std::string icc = result(dev, "icc");
            char err[128] = "";
            J_tlv_set_t *set = J_tlv_parse_tlv(icc.c_str(), err, sizeof err);
            if (!set) {
                JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Failed to parse icc data for masked track 2: %s", err);
                return false;
            }
            const char *t57 = J_tlv_tag_get_data_raw(set, "57");
            // Copied because the set is destroyed before the value is used. A missing tag and an
            // empty one then fail alike.
            std::string v = t57 ? t57 : "";
            J_kvs_destroy(set);
            if (v.empty()) {
                JD_dev_xpi_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Failed to parse icc tag 57 for masked track 2");
                return false;
            }
            *out = ";" + v + "?";
            J_wipe_clear(v);
            break;
        }
        // An unknown kind is no failure: the masked part is empty and the stored value starts with
        // "|".
        default:
            out->clear();
    }
    J_wipe_clear(track);
    return true;
}

int enc_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m(JD_dev_xpi_get_response(dev, 'E', 7, nullptr));
    if (!m)
        return J_SM_WAIT;
    xpi::stop(dev);
    JD_xpi_transarmor ta;
    JD_xpi_outcome o = JD_xpi_parse_e07(m.view(), &ta);
    // Logged ahead of the outcome check, so a payload that fails still shows which tags were
    // decoded.
    if (!ta.tags.empty()) {
        std::string list;
        for (const std::string &t : ta.tags) list += " " + t;
        JD_dev_log(dev, JD_LOG_DEBUG, "Encrypted Data Payload Decoded (tag:length):%s",
                   list.c_str());
    }
    if (!o.ok())
        return xpi::finish(dev, o);
    std::string masked;
    // On false the result is already set, so the error is returned without another message.
    if (!masked_part(dev, ta.kind, &masked))
        return J_SM_ERROR;
    xpi::set_kvs(dev, "e_id", "TransArmor|" + ta.key_id);
    // Written just when present, so an expiry stored earlier, such as the keyed one, is not
    // replaced by an empty string. The next two fields follow the same rule.
    if (!ta.expdate.empty())
        xpi::set_kvs(dev, "expdate", ta.expdate);
    if (!ta.cv.empty())
        xpi::set_kvs(dev, "cv", ta.cv);
    if (!ta.name.empty())
        xpi::set_kvs(dev, "cardholdername", ta.name);
    // Encrypted track data wins over an encrypted account. With "%AB?" masked and "XYZ" encrypted,
    // "e_trackdata" becomes "%AB?|XYZ".
    bool track = !ta.encrypted.empty();
    xpi::set_kvs(dev, track ? "e_trackdata" : "e_account",
                 masked + "|" + (track ? ta.encrypted : ta.encrypted_account));
    if (dev->kvs) {
        J_kvs_remove(dev->kvs, "account");
        J_kvs_remove(dev->kvs, "trackdata");
    }
    for (std::string *s :
         {&masked, &ta.cv, &ta.name, &ta.expdate, &ta.encrypted, &ta.encrypted_account})
        J_wipe_clear(*s);
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_enc_card_data(void) {
    return J_state_machine_from_table(0, "Encrypted card data", J_SM_FLAG_DEFAULT, kEnc);
}
