// The EMV payment requests both ID TECH readers send: the start / continue
// / complete request data and the reading of their final answers into the
// operation's result.
//
// Nothing here logs card data: track-2 equivalents and the chip text go to
// the result dictionary and the parameter store only.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "idtech/idtech_internal.h"
#include "jdevices/jd_icc.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jtlv/tlv.h"

namespace {

// The dictionary is created at the first result written, so dev->kvs stays null for a transaction
// that records none. Writers here go through this function instead of touching dev->kvs directly.
J_kvs_t *result_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    return dev->kvs;
}

}  // namespace

// ------------------------------------------------------------------ EMV requests

namespace {

// The tags stand back to back without separators because a BER tag shows its own end: 4F is
// complete in one byte, 5F20 needs two, DFEE12 three. read_start_chip looks for 57, 5F2D, DFEE12
// and DFEF4D from this list, and fails the start without a DFEF4D value.
const char kStartTags[] =
    "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35";
// Same packed form as kStartTags. 5F2D and 99 have special handling in collect_items.
const char kContinueTags[] = "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";

// A missing store or key reads as 0, which callers cannot tell from a stored 0: an absent amount
// is a zero amount, an absent interface mask has no bits set.
int64_t param_number(JD_dev_t *dev, uint64_t key) {
    const JD_param *v = dev->params ? dev->params->get(key) : nullptr;
    if (!v)
        return 0;
    if (v->kind == JD_param::INT)
        return v->i;
    if (v->kind == JD_param::BOOL)
        return v->b ? 1 : 0;
    // JD_idtech_write_start_payment casts the interface mask back to uint64_t, so the trip through
    // a signed number loses no bits.
    return static_cast<int64_t>(v->u);
}

bool param_flag(JD_dev_t *dev, uint64_t key) {
    return param_number(dev, key) != 0;
}

// 9F02 / amounts: 12 digits; a zero amount goes out as 123, which the
// readers take where they refuse an amount of 0.
std::string amount_digits(int64_t amount) {
    if (amount == 0)
        amount = 123;
    // Tested after the zero case, so a negative amount goes out as twelve zeros and is not turned
    // into 123.
    if (amount < 0)
        amount = 0;
    char buf[32];
    // Pads on the left: 2500 becomes 000000002500. The buffer has room even for the 19 digits of
    // the largest int64_t.
    snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(amount));
    return buf;
}

// The items with the Spectrum Pro's 16-bit length in front.
void append_items(JD_dev_t *dev, J_buf_t *buf, const std::string &items) {
    // The items are hex text, two characters to a byte, so the length is half the text size: 18
    // characters count as 9. The items must be complete before this runs, since the length
    // precedes them.
    if (dev->type == JD_DEV_TYPE_IDTECH_SPECTRUM_PRO)
        JD_nga_write_len(buf, items.size() / 2);
    J_buf_append_str(buf, items.c_str());
}

// Builds the item in its own buffer and returns it as text, so that callers can join items and
// measure the whole before anything goes into the request. The value must be hex text itself.
std::string item(const char *tag, const std::string &value) {
    J_buf_t b;
    JD_idtech_write_tlv_hex(&b, tag, value.c_str());
    return std::string(b.bytes.begin(), b.bytes.end());
}

// The value for tag 9C as hex text. A type not listed gives nullptr, and the start request then
// goes out without a 9C item.
const char *type_code(int64_t type) {
    switch (type) {
        case JD_TRANTYPE_NONE:
        case JD_TRANTYPE_PURCHASE:
        case JD_TRANTYPE_VERIFICATION:
        case JD_TRANTYPE_ACTIVATION:
            return "00";
        case JD_TRANTYPE_REFUND:
        case JD_TRANTYPE_RELOAD:
        case JD_TRANTYPE_CASHOUT:
        case JD_TRANTYPE_ADMIN:
        case JD_TRANTYPE_NONFINANCIAL:
            return "20";
        case JD_TRANTYPE_BALANCE:
            return "30";
        default:
            return nullptr;
    }
}

// The card's language preference (5F2D, ASCII in hexadecimal).
void language_from_card(JD_dev_t *dev, const std::string &value_hex) {
    // A value that is not valid hex leaves the language as it is. As an example, 6672 decodes to
    // "fr" and selects French.
    std::vector<unsigned char> bytes;
    if (!J_hex_decode(value_hex, &bytes))
        return;
    std::string text(bytes.begin(), bytes.end());
    JD_lang_t lang;
    if (J_str_ieq(text, "en"))
        lang = JD_LANG_ENGLISH;
    else if (J_str_ieq(text, "fr"))
        lang = JD_LANG_FRENCH;
    else if (J_str_ieq(text, "es"))
        lang = JD_LANG_SPANISH;
    else {
        JD_dev_log(dev, JD_LOG_WARN,
                   "Requested language \"%s\" is unsupported, keeping current language setting "
                   "\"%s\".",
                   text.c_str(), JD_lang_to_string(dev->current_language));
        return;
    }
    // Returning here keeps "language" out of the result unless the language really changes.
    if (lang == dev->current_language)
        return;
    JD_dev_log(dev, JD_LOG_INFO,
               "Changing language from \"%s\" to \"%s\" due to card or user request.",
               JD_lang_to_string(dev->current_language), JD_lang_to_string(lang));
    // Later requests take their DF10 order from this field, so a language found in the start
    // answer already shapes the continue request.
    dev->current_language = lang;
    J_kvs_set(result_kvs(dev), "language", JD_lang_to_string(lang));
}

// The EMV result code of a final answer (found by search on the Spectrum
// Pro, the first two bytes on the Augusta); a missing one fails the answer
// with `missing`.
bool read_code(JD_dev_t *dev, J_parser_t *answer, uint16_t *code, const char *missing) {
    bool search = dev->type == JD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
    // A null answer is treated like one without a code. On false the result is already set, so
    // callers just return.
    if (answer && JD_nga_read_response_code(answer, search ? 1 : 0, code, nullptr, nullptr) == 1)
        return true;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", missing);
    return false;
}

// The chip items of a continue or complete answer, appended to icc: the
// code and mode items and the items that are not plain stay out; continue
// answers also take the card's language and leave out an empty 99. false
// (icc wiped, the failure set) at an item that cannot be read.
bool collect_items(JD_dev_t *dev, J_parser_t *answer, std::string *icc, bool continuing,
                   const char *unreadable) {
    // One byte stands in front of the first item on the Augusta; left in place, it would be read
    // as the start of a tag.
    if (dev->type == JD_DEV_TYPE_IDTECH_AUGUSTA)
        J_parser_consume(answer, 1);
    while (J_parser_len(answer) > 0) {
        JD_idtech_tlv t;
        if (!JD_idtech_read_next_tlv(answer, &t)) {
            J_wipe_clear(*icc);
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", unreadable);
            return false;
        }
        if (!continuing)
            JD_dev_log(dev, JD_LOG_DEBUG, "emv complete - tag: %s", t.tag.c_str());
        if (t.tag == "DFEE25" || t.tag == "DFEE26")
            continue;
        // There is no continue after this: the language item still reaches the plain test below
        // and can join the chip text.
        if (continuing && t.tag == "5F2D" && !t.value.empty())
            language_from_card(dev, t.value);
        if ((continuing && t.tag == "99" && t.value.empty()) || !t.plain())
            continue;
        // The value stays out of the log: chip items carry card data.
        if (continuing)
            JD_dev_log(dev, JD_LOG_DEBUG, "emv continue - tag: %s %s %s", t.tag.c_str(),
                       J_tlv_tag_name(t.tag.c_str()),
                       ("[" + std::to_string(t.value.size() / 2) + "]").c_str());
        *icc += t.item;
    }
    // The text leaves through this call. The caller's string is wiped on success as well as on
    // failure, so it must not be used after collect_items returns.
    JD_icc_set(dev, icc->c_str(), 1);
    J_wipe_clear(*icc);
    return true;
}

bool augusta(JD_dev_t *dev) {
    return dev->type == JD_DEV_TYPE_IDTECH_AUGUSTA;
}

// Removes the old entry before inserting, so no text from an earlier transaction stays under the
// key. Without a parameter store the text is simply dropped.
void store_str(JD_dev_t *dev, uint64_t key, const std::string &text) {
    if (!dev->params)
        return;
    dev->params->remove(key);
    dev->params->insert_str(key, text.c_str());
}

// The swipe of a start answer: the record after its format byte.
int read_start_swipe(JD_dev_t *dev, J_parser_t *answer, const J_kvs_t *info, uint64_t enc_key,
                     uint64_t fallback_key, uint16_t code, uint64_t interfaces) {
    // Checked before any swipe data is read, so a refused swipe leaves nothing in the result
    // dictionary or the parameter store.
    if (!(interfaces & JD_IDTECH_IF_MSR)) {
        JD_dev_set_result(dev, JD_RESULT_BADREAD,
                          "Cancelling swipe because it exceeds the max number of allowed swipes");
        return JD_IDTECH_START_FAILED;
    }
    J_parser_t *record = J_parser_create();
    // From here on, returns go through done, which frees the record parser. A new exit that skips
    // it would leak the parser.
    auto done = [&](int r) {
        J_parser_destroy(record);
        return r;
    };
    // The two branches bring different answers to one form: the Augusta sends the record after two
    // leading bytes, the other reader sends it as a framed message inside item DFEE23. Both leave
    // the bare record in `record` for the shared code below.
    if (augusta(dev)) {
        // The length is tested first because the next lines look at the first byte and drop two.
        if (J_parser_len(answer) < 2) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "emv start magswipe response incorrectly formatted");
            return done(JD_IDTECH_START_FAILED);
        }
        if (J_parser_peek(answer, 0) != JD_NGA_ACK) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "emv start magswipe response missing ACK");
            return done(JD_IDTECH_START_FAILED);
        }
        J_parser_consume(answer, 2);
        // Copy first, then empty the answer: the data pointer belongs to the parser that the next
        // line consumes.
        J_parser_append(record, J_parser_data(answer), J_parser_len(answer));
        J_parser_consume(answer, J_parser_len(answer));
    } else {
        bool found = false;
        // Looks for the first DFEE23 with a value and stops there. Other items are skipped, but
        // one that cannot be read fails the whole answer, since the position of the next item is
        // then unknown.
        while (J_parser_len(answer) > 0) {
            JD_idtech_tlv t;
            if (!JD_idtech_read_next_tlv(answer, &t)) {
                JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                                  "emv start magswipe failed: couldn't read TLV tag");
                return done(JD_IDTECH_START_FAILED);
            }
            if (t.tag != "DFEE23" || t.value.empty())
                continue;
            std::vector<unsigned char> frame;
            J_hex_decode(t.value, &frame);
            J_parser_t *in = J_parser_create();
            J_parser_append(in, frame.data(), frame.size());
            // The frame is wiped before `in` is read, so this relies on J_parser_append having
            // taken its own copy of the bytes.
            J_wipe(frame.data(), frame.size());
            int st = JD_nga_parser_read_message(in, record);
            J_parser_destroy(in);
            // The item holds the whole frame and no more bytes will come, so an incomplete message
            // is as final a failure as a damaged one.
            if (st != JD_NGA_READ_OK) {
                JD_dev_set_result(dev, JD_RESULT_BADREAD,
                                  "emv start magstripe failed: swipe data corrupted");
                return done(JD_IDTECH_START_FAILED);
            }
            found = true;
            break;
        }
        if (!found) {
            JD_dev_set_result(dev, JD_RESULT_BADREAD,
                              "emv start magstripe failed: swipe data not found");
            return done(JD_IDTECH_START_FAILED);
        }
    }
    // 0x100 lies outside the byte range, so an empty record, from which no byte is taken, cannot
    // pass for a real format.
    unsigned format = 0x100;
    JD_idtech_take_byte(record, &format);
    // The range test must come before the cast, which would turn 0x100 into 0x00.
    if (format > 0xFF || !JD_idtech_msr_format_valid(static_cast<unsigned char>(format))) {
        JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                          "emv start magswipe failed: card data type unsupported (0x%02X)",
                          format & 0xFF);
        return done(JD_IDTECH_START_FAILED);
    }
    JD_idtech_msr msr;
    const char *why = nullptr;
    JD_result_t r = JD_idtech_read_msr(dev, info, record, &why, &msr);
    if (r != JD_RESULT_SUCCESS) {
        // The result code from the swipe parser is passed on unchanged, so the caller can tell the
        // kinds of failure apart.
        JD_dev_set_result(dev, r, "emv start parse magswipe data failed: %s", why);
        return done(JD_IDTECH_START_FAILED);
    }
    JD_dev_log(dev, JD_LOG_INFO, "Successful mag swipe");
    store_str(dev, enc_key, JD_idtech_e2e_to_string(msr.e2e));
    if (dev->params) {
        dev->params->remove(fallback_key);
        dev->params->insert_bool(fallback_key, msr.fallback);
    }
    // Codes 0x0007 and 0x0011 both lead here; only 0x0007 records a chip malfunction as the ground
    // for the swipe.
    if (code == 0x0007)
        J_kvs_set(result_kvs(dev), "emv_fallback", "chipmalfunction");
    return done(JD_IDTECH_START_SWIPED);
}

// Walks the items once, gathering plain items in icc, the first usable 57 in track2eq and the
// first DFEF4D in track. Track data, chip text and "needcontinue" are written after the walk, once
// DFEF4D is known to be there; the language and "e_id" are set during it and remain if a later
// item fails.
int read_start_chip(JD_dev_t *dev, J_parser_t *answer, uint64_t icc_key) {
    JD_dev_log(dev, JD_LOG_INFO, "Successful EMV start - proceeding to AUTH");
    const unsigned kAesBit = 0x02;
    if (augusta(dev)) {
        // An empty answer leaves mode at 0 and passes this test; the missing DFEF4D then fails it
        // further down.
        unsigned mode = 0;
        JD_idtech_take_byte(answer, &mode);
        if (mode & kAesBit) {
            JD_dev_set_result(dev, JD_RESULT_FUNCNOTSUPPORTED,
                              "emv start icc failed: AES mode not supported");
            return JD_IDTECH_START_FAILED;
        }
    }
    std::string icc, track, track2eq;
    // Error exits from here on use fail, so that card data gathered so far is wiped. The AES exit
    // above needs no wiping because nothing has been read yet.
    auto fail = [&](JD_result_t code, const char *text) {
        J_wipe_clear(icc);
        J_wipe_clear(track);
        J_wipe_clear(track2eq);
        JD_dev_set_result(dev, code, "%s", text);
        return JD_IDTECH_START_FAILED;
    };
    while (J_parser_len(answer) > 0) {
        JD_idtech_tlv t;
        if (!JD_idtech_read_next_tlv(answer, &t))
            return fail(JD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
        JD_dev_log(dev, JD_LOG_DEBUG, "emv start tag: %s", t.tag.c_str());
        if (t.tag == "DFEE25")
            continue;
        if (t.tag == "DFEE26") {
            // The value is hex text, so character 1 is the low digit of the first byte, where bit
            // 0x02 lies: "02" is refused, "20" is accepted. The size test guards the index.
            if (!augusta(dev) && t.value.size() >= 2 && (J_hex_digit(t.value[1]) & kAesBit))
                return fail(JD_RESULT_FUNCNOTSUPPORTED,
                            "emv start icc failed: AES mode not supported");
            continue;
        }
        bool has_value = !t.value.empty();
        if (t.tag == "5F2D" && has_value)
            language_from_card(dev, t.value);
        // The first value wins; a repeated DFEF4D does not replace it. The same holds for 57
        // below.
        if (t.tag == "DFEF4D" && has_value && track.empty())
            track = t.value;
        // A 57 with other flags does not become the track-2 equivalent, but it still reaches the
        // plain test for the chip text.
        if (t.tag == "57" && has_value && t.flag5 && !t.flag6 && track2eq.empty())
            track2eq = t.value;
        if (t.tag == "DFEE12" && has_value && t.plain())
            J_kvs_set(result_kvs(dev), "e_id", ("Drovelle|" + t.value).c_str());
        // These three tags are left out of the chip text when empty. Other empty items stay in if
        // they are plain.
        if (!has_value && (t.tag == "DFEE12" || t.tag == "DFEE23" || t.tag == "DFEF4D"))
            continue;
        if (t.plain())
            icc += t.item;
    }
    // A track-2 equivalent alone is not enough: without DFEF4D the start fails even if a 57 was
    // found.
    if (track.empty())
        return fail(JD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
    // With both values the 57 comes first: "AB" and "CD" give "AB|CD". Without a 57 the text is
    // just "CD".
    std::string e_track = track2eq.empty() ? track : track2eq + "|" + track;
    J_kvs_set(result_kvs(dev), "e_trackdata", e_track.c_str());
    J_wipe_clear(e_track);
    J_wipe_clear(track);
    J_wipe_clear(track2eq);
    // An empty chip text is reported as "yes", but the parameter store gets the real, empty text.
    // The continue step appends to the stored text, so a stored "yes" would end up in front of its
    // items.
    JD_icc_set(dev, icc.empty() ? "yes" : icc.c_str(), 1);
    store_str(dev, icc_key, icc);
    J_wipe_clear(icc);
    J_kvs_set(result_kvs(dev), "needcontinue", "yes");
    return JD_IDTECH_START_CONTINUE;
}

}  // namespace

// Three two-letter codes in ASCII hex, the current language first: 6573 is "es", 656E is "en",
// 6672 is "fr". A null device and other languages get the English order.
const char *JD_idtech_language_order(JD_dev_t *dev) {
    switch (dev ? dev->current_language : JD_LANG_ENGLISH) {
        case JD_LANG_SPANISH:
            return "6573656E6672";
        case JD_LANG_FRENCH:
            return "6672656E6573";
        default:
            return "656E66726573";
    }
}

int JD_idtech_write_start_payment(JD_dev_t *dev, J_buf_t *buf, int first_byte,
                                  uint64_t interfaces_key, uint64_t amount_key,
                                  uint64_t trantype_key) {
    if (!dev || !buf)
        return 0;
    // A missing interface parameter reads as 0 and is refused here as well, with nothing written
    // to the buffer.
    if (!(static_cast<uint64_t>(param_number(dev, interfaces_key)) & JD_IDTECH_IF_CONTACT)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "emv start called when emv support is disabled");
        return 0;
    }
    time_t now = time(nullptr);
    struct tm tmv;
    // Date and clock come from one reading of the local time, so they cannot fall on either side
    // of midnight. Their decimal digits serve directly as hex text: 14:05:09 gives 140509.
    localtime_r(&now, &tmv);
    char date[8], clock[8];
    strftime(date, sizeof date, "%y%m%d", &tmv);
    strftime(clock, sizeof clock, "%H%M%S", &tmv);
    std::string items = item("9F02", amount_digits(param_number(dev, amount_key)));
    items += item("9F03", "000000000000");
    items += item("9A", date);
    items += item("9F21", clock);
    items += item("DF10", JD_idtech_language_order(dev));
    items += item("DFEE1A", kStartTags);
    if (const char *code = type_code(param_number(dev, trantype_key)))
        items += item("9C", code);
    // The fixed fields come before the items, and append_items comes last because it writes the
    // length of the finished item text on the Spectrum Pro.
    J_buf_append_str(buf, first_byte ? "01" : "00");
    J_buf_append_str(buf, "FFFFFFFF");
    append_items(dev, buf, items);
    return 1;
}

// Turns the reader's answer into one of three outcomes: swiped, continue with the chip, or failed.
// A failure has its reason in the device result, except for a null device, which has nowhere to
// record one.
int JD_idtech_process_start_payment_result(JD_dev_t *dev, J_parser_t *answer, const J_kvs_t *info,
                                           uint64_t enc_type_key, uint64_t fallback_key,
                                           uint64_t icc_key, uint64_t interfaces) {
    if (!dev)
        return JD_IDTECH_START_FAILED;
    uint16_t code = 0;
    if (!read_code(dev, answer, &code, "emv start response is missing the response code"))
        return JD_IDTECH_START_FAILED;
    // 0x0007 and 0x0011 carry a swipe and 0x0010 a chip read; the other codes end the start
    // without the rest of the answer being read.
    switch (code) {
        case 0x0007:
        case 0x0011:
            return read_start_swipe(dev, answer, info, enc_type_key, fallback_key, code,
                                    interfaces);
        case 0x0010:
            return read_start_chip(dev, answer, icc_key);
        case 0x0008:
            JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "emv start - timeout");
            break;
        case 0x3007:
            JD_dev_set_result(dev, JD_RESULT_BADREAD, "emv start - bad swipe read");
            break;
        case 0x5005:
            JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                              "emv start - unsupported card (no matching AID)");
            break;
        case 0x5025:
            JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
            break;
        default:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "emv start - unexpected error code 0x%02X: %s", code,
                              JD_nga_response_code_to_string(code));
            break;
    }
    return JD_IDTECH_START_FAILED;
}

int JD_idtech_write_continue_payment(JD_dev_t *dev, J_buf_t *buf, uint64_t amount_key) {
    if (!dev || !buf)
        return 0;
    // The amount takes the same form as in the start request, so a zero amount is again sent as
    // 123.
    std::string items = item("9F02", amount_digits(param_number(dev, amount_key)));
    items += item("DF10", JD_idtech_language_order(dev));
    items += item("DFEE1A", kContinueTags);
    J_buf_append_str(buf, "00FFFF");
    append_items(dev, buf, items);
    return 1;
}

int JD_idtech_process_continue_payment_result(JD_dev_t *dev, J_parser_t *answer, uint64_t icc_key,
                                              uint64_t in_emv_key) {
    if (!dev)
        return 0;
    uint16_t code = 0;
    if (!read_code(dev, answer, &code, "emv continue response is missing the response code"))
        return 0;
    switch (code) {
        case 0x0000:
        case 0x0004:
            break;
        case 0x0001:
            JD_dev_set_result(dev, JD_RESULT_CARDDECLINE, "emv continue - declined by card");
            return 0;
        case 0x0003:
            JD_dev_set_result(dev, JD_RESULT_DECLINE, "emv continue - declined");
            return 0;
        case 0x0008:
            JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "emv continue - timeout");
            return 0;
        case 0x1001:
            // Of the failures in this function, this is the one that removes in_emv_key; the
            // others leave it in place.
            if (dev->params)
                dev->params->remove(in_emv_key);
            JD_dev_set_result(dev, JD_RESULT_BADPIN, "emv continue - bad or canceled PIN");
            return 0;
        case 0x5025:
            JD_dev_set_result(dev, JD_RESULT_CARDREMOVED,
                              "emv continue - card removed prematurely");
            return 0;
        default:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "emv continue - unexpected error code 0x%02X: %s", code,
                              JD_nga_response_code_to_string(code));
            return 0;
    }
    JD_dev_log(
        dev, JD_LOG_INFO,
        code == 0x0004 ? "Successful AUTH - GO ONLINE" : "Successful AUTH - APPROVED OFFLINE");
    // The text read_start_chip stored is copied as the beginning of icc, so JD_icc_set receives
    // the start items followed by the continue items. A missing entry starts from an empty text.
    const char *start = dev->params ? dev->params->get_str(icc_key) : nullptr;
    std::string icc = start ? start : "";
    // Comes before the bookkeeping below, so an item that cannot be read leaves in_emv_key and the
    // two flags untouched.
    if (!collect_items(dev, answer, &icc, true, "emv continue - icc failed: couldn't read TLV tag"))
        return 0;
    // An offline approval ends here, so in_emv_key is removed. Going online keeps it until the
    // complete answer and asks the caller for that step through the two flags.
    if (code == 0x0000) {
        if (dev->params)
            dev->params->remove(in_emv_key);
    } else {
        J_kvs_set(result_kvs(dev), "needcomplete", "yes");
        J_kvs_set(result_kvs(dev), "goonline", "yes");
    }
    return 1;
}

int JD_idtech_write_complete_payment(JD_dev_t *dev, J_buf_t *buf, uint64_t host_key,
                                     uint64_t host_unavailable_key) {
    if (!dev || !buf)
        return 0;
    const char *host = dev->params ? dev->params->get_str(host_key) : nullptr;
    // "01" says the host answered. A missing flag reads as false and therefore counts as answered.
    J_buf_append_str(buf, param_flag(dev, host_unavailable_key) ? "00" : "01");
    // The host text is inserted as it stands, so it must already be hex like the rest of the
    // request.
    J_buf_append_str(buf, host ? host : "");
    // Written directly and not through append_items, so no length goes in front on the Spectrum
    // Pro.
    J_buf_append_str(buf, item("DF10", JD_idtech_language_order(dev)).c_str());
    return 1;
}

int JD_idtech_process_complete_payment_result(JD_dev_t *dev, J_parser_t *answer,
                                              uint64_t in_emv_key) {
    if (!dev)
        return 0;
    uint16_t code = 0;
    if (!read_code(dev, answer, &code, "emv complete response is missing the response code"))
        return 0;
    // Codes 0x0000 to 0x0003 are verdicts on the transaction and go on to the items; anything
    // higher means that the step itself failed, and in_emv_key stays.
    if (code > 0x0003) {
        if (code == 0x0008)
            JD_dev_set_result(dev, JD_RESULT_TIMEOUT, "emv complete - timeout");
        else if (code == 0x5025)
            JD_dev_set_result(dev, JD_RESULT_CARDREMOVED,
                              "emv complete - card removed prematurely");
        else
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "emv complete - unexpected error code 0x%02X: %s", code,
                              JD_nga_response_code_to_string(code));
        return 0;
    }
    JD_dev_log(dev, JD_LOG_INFO, "TXN RESULT: %s", JD_nga_response_code_to_string(code));
    // Removed before the items are read, so a decline or an unreadable item also leaves it
    // removed.
    if (dev->params)
        dev->params->remove(in_emv_key);
    // Starts empty, unlike in the continue step: the chip text handed on here holds the items of
    // this answer alone.
    std::string icc;
    if (!collect_items(dev, answer, &icc, false,
                       "emv complete - icc failed: couldn't read TLV tag"))
        return 0;
    // Tested after collect_items, so a declined transaction still delivers its chip items. Codes
    // 0x0000 and 0x0002 return 1.
    if (code == 0x0001 || code == 0x0003) {
        JD_dev_set_result(dev, JD_RESULT_DECLINE, "emv complete - transaction declined");
        return 0;
    }
    return 1;
}
