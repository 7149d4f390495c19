// EMV data in RBA tag fields, both ways. The terminal carries EMV data in
// its 33 messages as text fields separated by FS, one tag each:
//
//   kind ("T" EMV tag, "D" the terminal's own) name ":" length ":" type
//   ("a" text, "h" hexadecimal text) value
//
// The decoder turns such a list into TLV hex text, acts on the D tags
// (results, account type, language, verification flags) and fills in two
// tags a contactless read lacks; the encoder writes the tags of the host's
// answer back as fields for the 33.04 message.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jdevices/jd_icc.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "rba/rba_internal.h"

namespace {

// Converts between the terminal's tag fields and TLV hex text. On the way in, JD_rba_tags_to_tlv
// first lets JD_rba_tags_parse_enc deal with encrypted card data, then walks the fields in order:
// T fields enter a tag set, while D fields change flags, device state or the result. Contactless
// gaps are filled only after that walk, when the flags are complete, and the set is then written
// out as text. On the way back, JD_rba_tlv_to_rba_tags picks the requested tags out of parsed TLV.
// Copies of card data are wiped along the way.
struct DResult {
    const char *key;
    const char *text;
    JD_result_t result;
};

// Keyed by the first character of the D1003 value, compared with case. Both "A" and "C" count as
// success.
const DResult d1003_results[] = {
    {"A", "Approved", JD_RESULT_SUCCESS},
    {"D", "Declined by card", JD_RESULT_CARDDECLINE},
    {"C", "Complete", JD_RESULT_SUCCESS},
    {"E", "Error incompletion", JD_RESULT_DEVICE_ERROR},
    {"F", "FATAL ERROR", JD_RESULT_DEVICE_ERROR},
};

// Keyed by the whole D1010 value, ignoring case. The two FAILURE_ICC rows become FAILURE_CLESS
// when the card was read contactless.
const DResult d1010_results[] = {
    {"APBLK", "Application Blocked", JD_RESULT_CARDAPPBLOCKED},
    {"ARRT", "Timed out", JD_RESULT_TIMEOUT},
    {"ARSF", "Authorization send failure", JD_RESULT_DEVICE_ERROR},
    {"CABLK", "Card/Application blocked", JD_RESULT_CARDAPPBLOCKED},
    {"CAN", "Canceled", JD_RESULT_CANCEL},
    {"CDIV", "Card data invalid", JD_RESULT_FAILURE_ICC},
    {"CDIVN", "Card data invalid", JD_RESULT_FAILURE_ICC},
    {"CEXP", "Card or application expired", JD_RESULT_EXPIRED},
    {"CNSUP", "Card not supported", JD_RESULT_UNSUPPORTEDCARD},
    {"CRPRE", "Card removed", JD_RESULT_CARDREMOVED},
    {"CRSF", "Confirmation response failed", JD_RESULT_DEVICE_ERROR},
    {"FATAL", "FATAL ERROR", JD_RESULT_DEVICE_ERROR},
    {"T2CF", "Track 2 invalid", JD_RESULT_BADREAD},
    {"TPSF", "Transaction preparation send failed", JD_RESULT_DEVICE_ERROR},
    {"UITMO", "Timeout", JD_RESULT_TIMEOUT},
};

// D tags acted on (name read as a hexadecimal number).
enum : uint64_t {
    D_ACCOUNT_TYPE = 0x1000,
    D_VERIFY_D1002 = 0x1002,
    D_RESULT = 0x1003,
    D_LANGUAGE = 0x100E,
    D_FAILURE = 0x1010,
    D_ONLINE_PIN = 0x101B,
    D_VERIFY_D101C = 0x101C,
    D_VERIFY_D101D = 0x101D,
    // Because names are compared as numbers, "F11", "0F11" and "0f11" all reach this entry.
    D_SCRIPT_RESULTS = 0xF11,
};

// A longer name makes read_field refuse the field, and with it the whole message. Fifteen
// hexadecimal digits also stay within what hex_number accepts.
constexpr size_t kMaxTagName = 15;

// The fields of one message: card data, wiped when the decoder is done.
struct Fields {
    // The loops over this vector hand out string views into these strings, so a Fields object must
    // outlive each view taken from it.
    std::vector<std::string> v;
    explicit Fields(std::string_view msg) : v(J_str_split(msg, (char)JD_RBA_FS)) {}
    ~Fields() {
        for (std::string &f : v) J_wipe_clear(f);
    }
};

const char kParseFailure[] = "TLV parse failure";

// The name and value are views into the text given to read_field and hold no copy of their own.
struct Field {
    char kind = 0;
    std::string_view name;
    char type = 0;
    std::string_view value;
};

// One field; false with the reason logged.
bool read_field(JD_dev_t *dev, std::string_view f, Field *out) {
    if (f.empty()) {
        JD_dev_log(dev, JD_LOG_ERROR, "RBA TLV parse error: Could not read tag type prefix");
        return false;
    }
    out->kind = f[0];
    // The search starts after the kind character. In "T9F02:06:h000000000100" the colons are at 5
    // and 8, so the name is "9F02", the type is 'h' and the value runs from position 10 to the
    // end. The length text between the colons is not used.
    size_t colon = f.find(':', 1);
    // A colon at position 1 means an empty name.
    if (colon == std::string_view::npos || colon == 1 || colon - 1 > kMaxTagName) {
        JD_dev_log(dev, JD_LOG_ERROR, "RBA TLV parse error: Could not read tag name");
        return false;
    }
    out->name = f.substr(1, colon - 1);
    size_t len_end = f.find(':', colon + 1);
    if (len_end == std::string_view::npos || len_end + 1 >= f.size()) {
        JD_dev_log(dev, JD_LOG_ERROR, "RBA TLV parse error: Could not read tag data type prefix");
        return false;
    }
    out->type = f[len_end + 1];
    // Refuses an empty value, so a field that passes has at least one value character. The
    // account-type case depends on this when it reads value[0].
    if (len_end + 2 >= f.size()) {
        JD_dev_log(dev, JD_LOG_ERROR, "RBA TLV parse error: Could not read tag data");
        return false;
    }
    out->value = f.substr(len_end + 2);
    return true;
}

// Returns the first row whose key equals the whole of key, or null for an unknown code, which the
// caller turns into a generic failure.
const DResult *lookup(const DResult *table, size_t n, std::string_view key, bool nocase) {
    for (size_t i = 0; i < n; i++) {
        bool hit = nocase ? J_str_ieq(key, table[i].key) : key == table[i].key;
        if (hit)
            return &table[i];
    }
    return nullptr;
}

bool hex_number(std::string_view s, uint64_t *out) {
    // Sixteen digits are exactly 64 bits, so the sum below cannot overflow. On failure *out is
    // left untouched.
    if (s.empty() || s.size() > 16)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = J_hex_digit(c);
        if (d < 0)
            return false;
        v = v * 16 + (uint64_t)d;
    }
    *out = v;
    return true;
}

// A missing "rfid" entry counts as no contactless read.
bool rfid_read(JD_dev_t *dev) {
    const char *rfid = rba::kvs_get(dev, "rfid");
    return rfid && J_str_ieq(rfid, "yes");
}

// The value of tag 9F34 a contactless read lacks, from the verification flags.
std::string derived_9F34(unsigned flags) {
    // The flags are tried in a fixed order of precedence, D101C before D1002 before online PIN, so
    // one method is chosen even when several are set.
    unsigned method = 0;
    if (flags & JD_RBA_CVM_D101C)
        method = 0x1F;
    else if (flags & JD_RBA_CVM_D1002)
        method = 0x1E;
    else if (flags & JD_RBA_CVM_ONLINE_PIN)
        method = 0x02;
    // Adds a bit to the chosen method or stands alone. Online PIN with D101D gives 0x02 | 0x04 =
    // 0x06, while 0x1E and 0x1F already contain the bit and do not change.
    if (flags & JD_RBA_CVM_D101D)
        method |= 0x04;
    // Reached with zero only when none of the four flags was set.
    if (method == 0)
        method = 0x3F;
    char text[16];
    // Writes three bytes as six hexadecimal digits: online PIN alone gives "020300", and no flag
    // at all gives "3F0000".
    snprintf(text, sizeof text, "%02X0%s00", method, method == 0x3F ? "0" : "3");
    return text;
}

bool empty_tag(const J_tlv_set_t *set, const char *tag) {
    const char *v = J_tlv_tag_get_data_raw(set, tag);
    return !v || !*v;
}

void fill_cless_tags(JD_dev_t *dev, J_tlv_set_t *set, unsigned flags) {
    char err[128];
    // A value sent by the terminal wins; only an absent or empty tag is derived.
    if (empty_tag(set, "9F34"))
        J_tlv_tag_insert_binary(set, "9F34", derived_9F34(flags).c_str(), err, sizeof err);
    if (!empty_tag(set, "9F53"))
        return;
    // The application id comes from tag 4F, with tag 84 as the substitute when 4F is absent or
    // empty.
    const char *aid = J_tlv_tag_get_data_raw(set, "4F");
    if (!aid || !*aid)
        aid = J_tlv_tag_get_data_raw(set, "84");
    // Ten hexadecimal digits are the first five bytes of the application id. Any other prefix
    // leaves 9F53 unset.
    if (aid && strncasecmp(aid, "A000000004", 10) == 0)
        J_tlv_tag_insert_ascii(set, "9F53", JD_icc_gen_9F53(dev, nullptr, 0), err, sizeof err);
}

}  // namespace

// --- encrypted card data in tags ------------------------------------------------------

JD_result_t JD_rba_tags_parse_enc(JD_dev_t *dev, std::string_view msg, char *err, size_t errlen) {
    int32_t enc = rba::encryption(dev);
    // Without a usable encryption type there is nothing to extract, and that counts as success so
    // that decoding goes on.
    if (enc <= JD_RBA_ENC_NONE || msg.empty())
        return JD_RESULT_SUCCESS;
    J_wiped<std::string> ff1e, ff1f, ff21;
    bool has1f = false, has21 = false;
    Fields fields(msg);
    for (std::string_view f : fields.v) {
        // One kind character plus a four-character tag name is the least that can match below.
        if (f.size() < 5 || (f[0] != 'T' && f[0] != 'D'))
            continue;
        std::string_view tag = f.substr(1, 4);
        std::string *slot = tag == "FF1E"   ? &ff1e.v
                            : tag == "FF1F" ? &ff1f.v
                            : tag == "FF21" ? &ff21.v
                                            : nullptr;
        if (!slot)
            continue;
        // Finds the colons itself instead of calling read_field, so a malformed field yields an
        // empty value here rather than an error; the decoder checks the format afterwards.
        size_t c1 = f.find(':');
        size_t c2 = c1 == std::string_view::npos ? c1 : f.find(':', c1 + 1);
        std::string_view value;
        // Skips the type character after the second colon. "TFF1F:00:h" has ten characters and its
        // second colon at 8, so the value starts at 10 and is empty.
        if (c2 != std::string_view::npos && c2 + 1 < f.size())
            value = f.substr(c2 + 2);
        // When a tag is repeated the last one counts, and the earlier card data is wiped before it
        // is overwritten.
        J_wipe_clear(*slot);
        slot->assign(value);
        // Presence is tracked apart from the value, so a tag that arrived empty still triggers the
        // parse below.
        has1f = has1f || slot == &ff1f.v;
        has21 = has21 || slot == &ff21.v;
    }
    bool ok = true;
    // On-Guard is parsed from FF1F alone, though FF21 is enough to trigger it. Other types need
    // FF21 and get FF1E and FF1F as they are, possibly empty. With none of the triggering tags the
    // function succeeds without parsing anything.
    if (enc == JD_RBA_ENC_ONGUARD && (has1f || has21)) {
        ok = JD_rba_parse_enc_onguard(dev, ff1f.v, true, err, errlen);
        // Dropped whatever the parse returned, so "trackdata" does not stay in the store after
        // either outcome.
        rba::kvs_remove(dev, "trackdata");
    } else if (has21) {
        ok = JD_rba_parse_enc(dev, ff21.v, ff1e.v, ff1f.v, err, errlen);
    }
    if (!ok) {
        JD_dev_log(dev, JD_LOG_ERROR, "%s", err ? err : "encrypted card data failed");
        return JD_RESULT_DEVICE_ERROR;
    }
    return JD_RESULT_SUCCESS;
}

// --- decoding -----------------------------------------------------------------------------

JD_result_t JD_rba_tags_to_tlv(JD_dev_t *dev, std::string_view msg, std::string *tlv,
                               unsigned *flags_out, char *err, size_t errlen) {
    unsigned flags = 0;
    // Both outputs are reset before anything can fail, so an early return leaves no values from a
    // previous call.
    if (flags_out)
        *flags_out = 0;
    if (tlv)
        tlv->clear();
    // Set up front because read_field only logs its reason and never writes err.
    J_set_error(err, errlen, "%s", kParseFailure);
    // Runs over the whole message before any tag is decoded, and its failure ends the call with no
    // TLV produced.
    JD_result_t rc = JD_rba_tags_parse_enc(dev, msg, err, errlen);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // Terminals end the list with FS or leave a field empty; an empty field
    // holds no tag and is no fault of the list.
    Fields fields(msg);
    // Single empty fields are skipped later, but a message made of nothing else is an error.
    if (std::all_of(fields.v.begin(), fields.v.end(),
                    [](const std::string &f) { return f.empty(); })) {
        JD_dev_log(dev, JD_LOG_ERROR, "%s: No data", "RBA tags");
        J_set_error(err, errlen, "%s", kParseFailure);
        return JD_RESULT_DEVICE_ERROR;
    }
    // Owned by this function from here on; each return below has to destroy it first.
    J_tlv_set_t *set = J_kvs_create(0);
    JD_result_t result = JD_RESULT_SUCCESS;
    for (std::string_view f : fields.v) {
        if (f.empty())
            continue;
        Field fl;
        // One malformed field discards the tags gathered so far. A well-formed field with an
        // unusable tag is merely skipped further down.
        if (!read_field(dev, f, &fl)) {
            J_kvs_destroy(set);
            return JD_RESULT_DEVICE_ERROR;
        }
        if (fl.kind == 'D') {
            uint64_t num = 0;
            // A D field whose name is not hexadecimal is ignored, as are numbers without a case
            // below.
            if (!hex_number(fl.name, &num))
                continue;
            const DResult *hit = nullptr;
            bool looked_up = false;
            switch (num) {
                case D_ACCOUNT_TYPE:
                    // Looks at the first character only: '1' means savings and everything else
                    // means checking.
                    rba::kvs_set(dev, "accounttype", fl.value[0] == '1' ? "savings" : "checking");
                    break;
                case D_LANGUAGE: {
                    std::string text(fl.value);
                    JD_lang_t lang = JD_lang_from_string(text.c_str());
                    // Only a change of language touches the parameters and the store; the same
                    // language again leaves them as they are.
                    if (lang != dev->current_language) {
                        dev->params->remove(JD_RBA_KEY_CARD_LANGUAGE);
                        dev->params->insert_bool(JD_RBA_KEY_CARD_LANGUAGE, true);
                        rba::kvs_set(dev, "language", text.c_str());
                        dev->current_language = lang;
                    }
                    break;
                }
                case D_SCRIPT_RESULTS:
                    // Fills 9F5B from the script results only if no earlier field has set that
                    // tag.
                    if (!J_tlv_tag_get_data_raw(set, "9F5B")) {
                        std::string v(fl.value);
                        char e[128];
                        J_tlv_tag_insert_binary(set, "9F5B", v.c_str(), e, sizeof e);
                    }
                    break;
                case D_VERIFY_D1002:
                    // Any text other than exactly "0" sets the flag. The flags are used after the
                    // loop, so these fields may come in any order.
                    if (fl.value != "0")
                        flags |= JD_RBA_CVM_D1002;
                    break;
                case D_ONLINE_PIN:
                    if (fl.value != "0")
                        flags |= JD_RBA_CVM_ONLINE_PIN;
                    break;
                case D_VERIFY_D101C:
                    if (fl.value != "0")
                        flags |= JD_RBA_CVM_D101C;
                    break;
                case D_VERIFY_D101D:
                    if (fl.value != "0")
                        flags |= JD_RBA_CVM_D101D;
                    break;
                case D_RESULT:
                    hit = lookup(d1003_results, std::size(d1003_results), fl.value.substr(0, 1),
                                 false);
                    looked_up = true;
                    break;
                case D_FAILURE:
                    hit = lookup(d1010_results, std::size(d1010_results), fl.value, true);
                    looked_up = true;
                    break;
                default:
                    break;
            }
            // Only the two result tags go on to the code below; the others have done their work in
            // the switch.
            if (!looked_up)
                continue;
            JD_result_t code = hit ? hit->result : JD_RESULT_GENERICFAIL;
            // The result table knows only the chip-card failure, so the contactless variant is
            // chosen here from the "rfid" entry.
            if (num == D_FAILURE && code == JD_RESULT_FAILURE_ICC && rfid_read(dev))
                code = JD_RESULT_FAILURE_CLESS;
            J_set_error(err, errlen, "%s", hit ? hit->text : "UNKNOWN");
            // Success never replaces an earlier failure, and of several failures the last one
            // stays. "CAN" in D1010 followed by "A" in D1003 still returns JD_RESULT_CANCEL.
            if (code != JD_RESULT_SUCCESS)
                result = code;
            continue;
        }
        if (fl.kind != 'T')
            continue;
        std::string name(fl.name);
        // Tags for which J_tlv_tag_name gives an empty name are skipped without a log entry.
        if (!*J_tlv_tag_name(name.c_str()))
            continue;
        J_wiped<std::string> value{std::string(fl.value)};
        char e[128] = "";
        bool stored;
        // The type letter decides how the value is read: 'a' as plain text, 'h' as hexadecimal
        // digits.
        if (fl.type == 'a') {
            stored = J_tlv_tag_insert_ascii(set, name.c_str(), value.v.c_str(), e, sizeof e);
        } else if (fl.type == 'h') {
            stored = J_tlv_tag_insert_binary(set, name.c_str(), value.v.c_str(), e, sizeof e);
        } else {
            JD_dev_log(dev, JD_LOG_WARN, "Unknown tag data type '%c'", fl.type);
            continue;
        }
        // A template whose content is no TLV would make the whole set
        // unreadable to the next parse (the merge into "icc" among them).
        if (stored && (J_hex_digit(name[0]) & 0x2)) {
            const char *raw = J_tlv_tag_get_data_raw(set, name.c_str());
            J_tlv_set_t *inner = raw ? J_tlv_parse_tlv(raw, e, sizeof e) : nullptr;
            if (!inner) {
                // Takes the unreadable template out again, so the rest of the set can still be
                // written and parsed.
                J_kvs_remove(set, name.c_str());
                stored = false;
            }
            J_kvs_destroy(inner);
        }
        if (!stored)
            JD_dev_log(dev, JD_LOG_WARN, "Failed to parse TLV tag ('%s'): %s", name.c_str(), e);
    }
    // Must follow the loop: it needs the complete flags, the application id, and the knowledge of
    // which tags the terminal sent itself.
    if (dev->params->get_bool(JD_RBA_KEY_EMV_CLESS))
        fill_cless_tags(dev, set, flags);
    JD_dev_log_tlv(dev, JD_LOG_DETAIL, set);
    char e[128] = "";
    char *text = J_tlv_output_tlv(set, nullptr, e, sizeof e);
    // The tags are handed out even when result is a failure, so a declined card still delivers its
    // data.
    if (tlv && text)
        *tlv = text;
    J_tlv_free(text);
    J_kvs_destroy(set);
    if (flags_out)
        *flags_out = flags;
    // Clears the default text from the start, or the text a successful D tag left there.
    if (result == JD_RESULT_SUCCESS && err && errlen)
        err[0] = 0;
    return result;
}

// --- encoding ------------------------------------------------------------------------------

bool JD_rba_tlv_to_rba_tags(const char *tlv, const char *request, std::string *out, char *err,
                            size_t errlen) {
    out->clear();
    J_tlv_set_t *set = J_tlv_parse_tlv(tlv ? tlv : "", err, errlen);
    if (!set)
        return false;
    // The request lists tag names separated by '|', and a leading '*' marks a tag that must be
    // present, as in "8A|*91".
    std::vector<std::string> wanted = J_str_split(request ? request : "", '|');
    if (!request || !*request) {
        J_kvs_destroy(set);
        J_set_error(err, errlen, "no tags requested");
        return false;
    }
    for (std::string tag : wanted) {
        bool required = !tag.empty() && tag[0] == '*';
        if (required)
            tag.erase(0, 1);
        const char *value = tag.empty() ? nullptr : J_tlv_tag_get_data_raw(set, tag.c_str());
        if (!value) {
            // A missing optional tag is left out silently, while a missing required one fails the
            // call and wipes the fields already built.
            if (!required)
                continue;
            J_set_error(err, errlen, "required tag (%s) not found", tag.c_str());
            J_kvs_destroy(set);
            J_wipe_clear(*out);
            return false;
        }
        char len[24];
        // Two hexadecimal digits make one byte, so the length is half the text, written in
        // hexadecimal with at least two digits. Tag "8a" with value "3030" becomes "T8A:02:h3030"
        // plus the separator.
        snprintf(len, sizeof len, "%02zX", strlen(value) / 2);
        *out += "T" + J_str_upper(tag) + ":" + len + ":h" + value + rba::fs();
    }
    J_kvs_destroy(set);
    // Removes the separator after the last field. If only optional tags were asked for and none
    // was found, out is empty and the call still succeeds.
    if (!out->empty())
        out->pop_back();
    return true;
}
