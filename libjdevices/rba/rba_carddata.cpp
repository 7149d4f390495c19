// Card data as the RBA terminal returns it, by its encryption type, turned
// into the result keys (trackdata, e_trackdata, e_id, e_account, account,
// expdate, cardholdername), and the texts that carry the transaction type
// and amount to the terminal: the "13." amount message and the type and
// amount line of the pole display.
//
// The layouts are fixed-position texts; every read below goes through a
// bounds-checked cursor, so a short or hostile block fails with its text.
#include <cstdio>
#include <cstring>

#include "jdevices/jd_carddata.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "rba/rba_internal.h"

namespace {

using Text = J_secret_string;

constexpr uint64_t kPoleVariable = 120;
constexpr size_t kMaxAmountText = 19;
// Positions in these 21 characters: 0-5 first account digits, 6-9 last four, 10-11 account length,
// 13-20 closing digits that start with YYMM. Position 12 is not read.
constexpr size_t kOnGuardMasked = 21;
constexpr size_t kOnGuardKsn = 24;
constexpr size_t kOnGuardClearTrack2 = 48;
// A card read counts as a masked block only if an '=' stands at this index or later; one found
// earlier does not count.
constexpr size_t kOnGuardEqualsAt = 49;

const char kEncFail[] = "Failed to parse data: Encrypted parse failure";

// A cursor over one text: every take checks what is left.
struct Cursor {
    std::string_view s;
    // Stays at or below s.size(), which keeps the subtraction in left() from wrapping around.
    size_t pos = 0;
    size_t left() const { return s.size() - pos; }
    // On failure neither the position nor *out changes, so a caller may try another read from the
    // same place.
    bool take(size_t n, std::string_view *out) {
        if (left() < n)
            return false;
        *out = s.substr(pos, n);
        pos += n;
        return true;
    }
    bool digits(size_t n, unsigned *out) {
        std::string_view d;
        if (!take(n, &d))
            return false;
        unsigned v = 0;
        for (char c : d) {
            if (c < '0' || c > '9') {
                // Steps back over the characters just taken, so a failed number read consumes
                // nothing.
                pos -= n;
                return false;
            }
            v = v * 10 + unsigned(c - '0');
        }
        *out = v;
        return true;
    }
    // Two decimal digits N, then N characters.
    bool counted(std::string_view *out) {
        unsigned n = 0;
        // Kept because the count may read well while the text behind it is short: "05abc" fails
        // and leaves the cursor on the "05". A count of "00" succeeds with an empty view, so
        // callers that need content test for empty themselves.
        size_t at = pos;
        if (!digits(2, &n) || !take(n, out)) {
            pos = at;
            return false;
        }
        return true;
    }
    bool one(char *c) {
        if (left() < 1)
            return false;
        *c = s[pos++];
        return true;
    }
};

bool fail(char *err, size_t errlen, const char *text) {
    J_set_error(err, errlen, "%s", text);
    return false;
}

// These types get a '-' before the amount in the "13." message and are also among those that send
// the special text for a zero amount.
bool trantype_minus(uint64_t type) {
    return type == JD_TRANTYPE_REFUND || type == JD_TRANTYPE_RELOAD ||
           type == JD_TRANTYPE_CASHOUT || type == JD_TRANTYPE_ADMIN ||
           type == JD_TRANTYPE_NONFINANCIAL;
}

// Track text "%" + t1 + "?" and/or ";" + t2 + "?".
Text track_text(std::string_view t1, std::string_view t2, bool t1_has_b) {
    // With both tracks empty the result is empty, which the caller takes as "no track data". The
    // flag puts back the 'B' that the terminal's track 1 field comes without.
    Text out;
    if (!t1.empty()) {
        out += t1_has_b ? "%B" : "%";
        out.append(t1.data(), t1.size());
        out += '?';
    }
    if (!t2.empty()) {
        out += ';';
        out.append(t2.data(), t2.size());
        out += '?';
    }
    return out;
}

// Stores the data as track 2 without parsing it; only the start and end marks are added.
bool clear_track2(JD_dev_t *dev, std::string_view data, char *err, size_t errlen) {
    if (data.empty())
        return fail(err, errlen, "Could not read trackdata");
    Text t = ";";
    t.append(data.data(), data.size());
    t += '?';
    rba::kvs_set(dev, "trackdata", t.c_str());
    return true;
}

}  // namespace

// --- joining and names ---------------------------------------------------------------

std::string JD_rba_join_masked(std::string_view track1, std::string_view track2,
                               std::string_view block) {
    // An empty result tells the caller that a part is missing. One track is enough, and two are
    // joined with nothing between them: "%X?" and ";Y?" with block "Z" give "%X?;Y?|Z".
    if ((track1.empty() && track2.empty()) || block.empty())
        return std::string();
    std::string out;
    out.append(track1);
    out.append(track2);
    out += '|';
    out.append(block);
    return out;
}

void JD_rba_extract_cardholdername(JD_dev_t *dev, std::string_view track1) {
    // Offsets in f count from the start of track1. A track that does not parse, or has no name,
    // leaves the key as it was and reports no error.
    JD_card_fields_t f;
    if (JD_card_parse_track1(track1.data(), track1.size(), &f) && f.name_len)
        rba::kvs_set_wiped(dev, "cardholdername", track1.substr(f.name_at, f.name_len));
}

// --- encrypted blocks of types 2, 3 and 5 ---------------------------------------------

bool JD_rba_parse_enc(JD_dev_t *dev, std::string_view block, std::string_view track1,
                      std::string_view track2, char *err, size_t errlen) {
    int32_t type = rba::encryption(dev);
    if (type == JD_RBA_ENC_UNSUPPORTED || type == JD_RBA_ENC_NONE)
        return fail(err, errlen, "Failed to parse data: Unsupported encryption type");
    if (type != JD_RBA_ENC_DROVELLE && type != JD_RBA_ENC_TRANSARMOR &&
        type != JD_RBA_ENC_INGENICO_DUKPT)
        return fail(err, errlen, kEncFail);
    std::vector<std::string> parts = J_str_split(block, ':');
    // Both are views into the strings of parts, so parts must stay unwiped until the results have
    // been built.
    std::string_view data, id;
    const char *prefix = "";
    // Stays -1 for the layout without a track digit, and then both masked tracks are kept.
    int digit = -1;
    auto track_digit = [&](const std::string &t) {
        if (t.size() != 1 || t[0] < '0' || t[0] > '9')
            return false;
        digit = t[0] - '0';
        return true;
    };
    bool ok = false;
    // Each type fixes the field count and order: data:id, then data:digit:id, then
    // id:digit:unused:data. Any other count, or a track field that isn't exactly one digit, leaves
    // ok false.
    if (type == JD_RBA_ENC_DROVELLE && parts.size() == 2) {
        data = parts[0];
        id = parts[1];
        prefix = "Drovelle|";
        ok = true;
    } else if (type == JD_RBA_ENC_TRANSARMOR && parts.size() == 3 && track_digit(parts[1])) {
        data = parts[0];
        id = parts[2];
        prefix = "TransArmor|";
        ok = true;
    } else if (type == JD_RBA_ENC_INGENICO_DUKPT && parts.size() == 4 && track_digit(parts[1])) {
        data = parts[3];
        id = parts[0];
        prefix = "IngenicoDUKPT|";
        ok = true;
    }
    if (!ok) {
        for (std::string &p : parts) J_wipe_clear(p);
        return fail(err, errlen, kEncFail);
    }
    std::string_view t1 = track1, t2 = track2;
    // The digit names the track that was encrypted, and only that track's masked text may go with
    // the block. For 2, the name is taken from track 1 first, since track 1 is dropped right
    // after.
    if (digit == 2) {
        JD_rba_extract_cardholdername(dev, track1);
        t1 = {};
    } else if (digit == 1) {
        t2 = {};
    }
    J_wiped<std::string> joined{JD_rba_join_masked(t1, t2, data)};
    bool result = true;
    // Both parts are checked before either key is set, so a failure never leaves e_trackdata
    // without its e_id.
    if (joined.v.empty()) {
        result = fail(err, errlen, "Missing e_trackdata as part of encrypted data");
    } else if (id.empty()) {
        result = fail(err, errlen, "Missing e_id as part of encrypted data");
    } else {
        rba::kvs_set(dev, "e_trackdata", joined.v.c_str());
        std::string eid = prefix;
        eid.append(id);
        rba::kvs_set(dev, "e_id", eid.c_str());
    }
    for (std::string &p : parts) J_wipe_clear(p);
    return result;
}

// --- On-Guard --------------------------------------------------------------------------

bool JD_rba_parse_enc_onguard(JD_dev_t *dev, std::string_view data, bool card_read, char *err,
                              size_t errlen) {
    // No data counts as success and sets no key, so a true return alone does not mean that card
    // data was stored.
    if (data.empty())
        return true;
    if (card_read) {
        if (data.size() <= kOnGuardClearTrack2)
            return clear_track2(dev, data, err, errlen);
        bool onguard = data.size() > kOnGuardEqualsAt &&
                       data.find('=', kOnGuardEqualsAt) != std::string_view::npos;
        if (!onguard) {
            // Skips leading 'B's and then zeros; if that uses up the text, as with "B000...0",
            // there is no account in it to store.
            size_t i = 0;
            while (i < data.size() && data[i] == 'B') i++;
            while (i < data.size() && data[i] == '0') i++;
            if (i >= data.size())
                return fail(err, errlen,
                            "Invalid data returned (all 0's). Possible track 1 only read");
            return clear_track2(dev, data, err, errlen);
        }
    } else if (!(data.size() >= 23 && data[22] == 'B')) {
        // Clear keyed data, laid out as a track 2: account "=" YYMM.
        JD_card_fields_t f;
        if (!JD_card_parse_track2(data.data(), data.size(), &f))
            return fail(err, errlen, "Could not read account");
        if (!f.expiry_len)
            return fail(err, errlen, "Could not read expdate");
        rba::kvs_set_wiped(dev, "account", data.substr(f.account_at, f.account_len));
        std::string_view exp = data.substr(f.expiry_at, f.expiry_len);
        // Turns YYMM into MMYY: "2512" is stored as "1225".
        char mmyy[5] = {exp[2], exp[3], exp[0], exp[1], 0};
        rba::kvs_set(dev, "expdate", mmyy);
        return true;
    }

    // Reached by masked blocks only. Keyed ones have no name field, so 21 masked characters and
    // the one-digit encryption flag put the 'B' at index 22, the place tested above.
    Cursor c{data};
    std::string_view block;
    if (!c.take(kOnGuardMasked, &block))
        return fail(err, errlen, "failed to read masked data");
    Cursor lc{block.substr(10, 2)};
    unsigned panlen = 0;
    if (!lc.digits(2, &panlen) || panlen == 0)
        return fail(err, errlen, "failed to determine PAN length");
    // Rebuilds an account of the right length with zeros for the hidden middle: length 16 gives 6
    // digits, 6 zeros and the last 4. Lengths of 10 or less add no zeros.
    Text pan(block.data(), 6);
    if (panlen > 10)
        pan.append(panlen - 10, '0');
    pan.append(block.data() + 6, 4);
    std::string_view closing = block.substr(13, 8);

    Text masked;
    unsigned enc = 0;
    if (card_read) {
        // All-zero closing digits mark a block taken from track 1, so the masked text follows that
        // track's '^' layout; otherwise it follows track 2's '=' layout.
        bool track1 = closing == "00000000";
        masked = track1 ? "%B" : ";";
        masked += pan;
        if (track1)
            masked += '^';
        std::string_view name;
        if (!c.counted(&name))
            return fail(err, errlen, "failed to read masked data");
        if (track1) {
            if (name.empty())
                masked += '/';
            else
                masked.append(name.data(), name.size());
            masked += '^';
        } else {
            // Track 2 has no place for a name, so it goes into its own key instead of the masked
            // text.
            if (!name.empty())
                rba::kvs_set_wiped(dev, "cardholdername", name);
            masked += '=';
        }
        // The flag follows the name field, so the name must be read first even when it is empty. 1
        // means encrypted fields follow.
        if (!c.digits(1, &enc))
            return fail(err, errlen, "failed to read masked data");
        masked.append(closing.data(), closing.size());
        masked += '?';
    } else {
        masked = pan;
        // The closing digits begin at index 13 with YYMM, and the halves are swapped here to give
        // MMYY.
        char mmyy[5] = {block[15], block[16], block[13], block[14], 0};
        rba::kvs_set(dev, "expdate", mmyy);
        if (!c.digits(1, &enc))
            return fail(err, errlen, "failed to read masked data");
    }

    if (enc == 1) {
        char b = 0;
        // b stays 0 when the text has ended, and the message then shows '?' in its place.
        if (!c.one(&b) || b != 'B') {
            J_set_error(err, errlen, "Invalid IC data format: %c", b ? b : '?');
            return false;
        }
        std::string_view ksn, card, skip;
        if (!c.counted(&ksn) || ksn.size() != kOnGuardKsn)
            return fail(err, errlen, "Failed to read KSN: invalid length");
        if (!c.counted(&card) || card.empty())
            return fail(err, errlen, "Failed to read encrypted card data: empty");
        // Two more counted fields follow; they are not used.
        if (c.counted(&skip))
            c.counted(&skip);
        std::string eid = "OnGuard|";
        eid.append(ksn);
        rba::kvs_set(dev, "e_id", eid.c_str());
        // Same shape as the other encrypted types, masked text, '|', block; for keyed entry the
        // masked text is the bare account without track marks.
        Text value = masked;
        value += '|';
        value.append(card.data(), card.size());
        rba::kvs_set(dev, card_read ? "e_trackdata" : "e_account", value.c_str());
        return true;
    }
    if (!card_read) {
        std::string_view account;
        if (!c.counted(&account) || account.empty())
            return fail(err, errlen, "Missing unencrypted On-Guard account");
        rba::kvs_set_wiped(dev, "account", account);
        return true;
    }
    // A missing track is tolerated as long as the other is there. If the first read fails the
    // cursor has not moved, so the second fails too and the empty result is reported below.
    std::string_view t1, t2;
    if (!c.counted(&t1))
        t1 = {};
    if (!c.counted(&t2))
        t2 = {};
    Text tracks = track_text(t1, t2, true);
    if (tracks.empty())
        return fail(err, errlen, "Trackdata not returned");
    rba::kvs_set(dev, "trackdata", tracks.c_str());
    return true;
}

// --- amount texts --------------------------------------------------------------------------

std::string JD_rba_amount_text(uint64_t hundredths) {
    // Larger values would turn negative in the cast. Empty is the failure result here, also for a
    // text over the length limit.
    if (hundredths > (uint64_t)INT64_MAX)
        return std::string();
    std::string s = J_decimal_format((int64_t)hundredths);
    return s.size() > kMaxAmountText ? std::string() : s;
}

// False comes only for the non-financial type and leaves *out untouched. With neither type nor
// amount the result is true with an empty text.
bool JD_rba_gen_type_amount_message(JD_dev_t *dev, std::string *out) {
    uint64_t type = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
    if (type == JD_TRANTYPE_NONFINANCIAL)
        return false;
    std::string text;
    if (type != JD_TRANTYPE_NONE)
        text = JD_trantype_to_str(dev->current_language, (int)type);
    uint64_t amount = dev->params->get_uint(JD_RBA_KEY_AMOUNT);
    if (amount != 0) {
        if (!text.empty())
            text += ' ';
        text += '$';
        std::string a = JD_rba_amount_text(amount);
        // The amount can't be shown, so the " $" just added is taken off again; without a type
        // text only "$" is there, and the text becomes empty.
        if (a.empty())
            text.resize(text.size() >= 2 ? text.size() - 2 : 0);
        else
            text += a;
    }
    if (out)
        *out = text;
    return true;
}

bool JD_rba_gen_pole_message(JD_dev_t *dev) {
    if (!JD_rba_can_pole(dev))
        return false;
    std::string text;
    // A non-financial type leaves both keys as they were, yet the function still returns true;
    // false means only that the pole can't be used.
    if (JD_rba_gen_type_amount_message(dev, &text)) {
        dev->params->remove(JD_RBA_KEY_TEXT);
        dev->params->insert_str(JD_RBA_KEY_TEXT, text.c_str());
        dev->params->remove(JD_RBA_KEY_POLE_VARIABLE);
        dev->params->insert_uint(JD_RBA_KEY_POLE_VARIABLE, kPoleVariable);
    }
    return true;
}

bool JD_rba_format_amount_message(JD_dev_t *dev, std::string *out) {
    *out += "13.";
    // "13." has already been appended at this point, so after a false return *out holds an
    // incomplete message.
    uint64_t type = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
    if (type == JD_TRANTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return false;
    }
    if (trantype_minus(type))
        *out += '-';
    uint64_t amount = dev->params->get_uint(JD_RBA_KEY_AMOUNT);
    bool zero_code =
        type == JD_TRANTYPE_PURCHASE || type == JD_TRANTYPE_ACTIVATION || trantype_minus(type);
    // A zero purchase gives "13.123" and a zero refund "13.-123", while types outside zero_code
    // fall through and give "13.000".
    if (amount == 0 && zero_code) {
        *out += "123";
        return true;
    }
    char digits[32];
    // Pads to at least three digits, so 5 becomes "005" and 1234 stays "1234". The buffer holds
    // the 20 digits of the largest 64-bit value.
    snprintf(digits, sizeof digits, "%03llu", (unsigned long long)amount);
    *out += digits;
    return true;
}
