// EMV load records of both ID TECH readers: one per CA public key, the
// terminal record, one per contact AID; the five contact terminal
// configurations chosen by the merchant's LOA identifier with the CVM check
// that goes with them; and the load identifier read back from the reader.
// Records are hexadecimal text; the flows put the command bytes in front.
#include <cstring>
#include <string>

#include "idtech/idtech_internal.h"
#include "jstdlib/text.h"

namespace {

// Reads one of the load cursors kept in dev->params between calls. A key that is not there yet is
// created with 0, so a load starts at the first record without a setup step. Without params it
// answers 0 and stores nothing, which means the cursor cannot move.
uint64_t position(JD_dev_t *dev, uint64_t key) {
    if (!dev->params)
        return 0;
    if (!dev->params->has(key))
        dev->params->insert_uint(key, 0);
    return dev->params->get_uint(key);
}

// Removes the old entry before inserting, so the key ends up with the new value alone. It uses
// dev->params unchecked; advance() tests it before coming here.
void set_position(JD_dev_t *dev, uint64_t key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}

// A list of the load data as owned values.
struct List {
    // Owned by this struct: the destructor hands it back, so every early return in the functions
    // below releases its list. Strings from at() are used while the List is still in scope. A null
    // list counts as empty.
    JD_strlist_t *l;
    explicit List(JD_strlist_t *list) : l(list) {}
    ~List() { JD_strlist_destroy(l); }
    size_t size() const { return l ? JD_strlist_count(l) : 0; }
    const char *at(uint64_t i) const { return i < size() ? JD_strlist_get(l, i) : nullptr; }
};

// Rounds an odd digit count up, matching a value that is later padded with a leading zero: 5
// digits give 3 bytes, 6 digits also give 3.
size_t bytes_of(const char *hex) {
    return (strlen(hex) + 1) / 2;
}

// The width is in hex digits, not bytes. Zeros go in front so the number keeps its value: "3" with
// width 8 becomes "00000003". A text already as long or longer is returned whole, never cut, so
// callers check the upper length first.
std::string left_pad(const char *v, size_t width) {
    size_t n = strlen(v);
    return n >= width ? std::string(v) : std::string(width - n, '0') + v;
}

// The LOA identifier's first character, or 0.
char loa_class(JD_dev_t *dev) {
    const char *loa = JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOA_ID, 0);
    return loa && *loa ? loa[0] : 0;
}

// One row per LOA class, indexed by the class digit minus '1', so class '3' takes the third row.
// The bits set here all lie inside the ranges of kFlagBits, so unpacking a row to flags and
// packing it again gives the same eight bytes.
const unsigned char kContactConfigs[5][8] = {
    {0xF0, 0xDC, 0x3C, 0xF0, 0xC2, 0x9E, 0x94, 0x00},
    {0xD0, 0xDC, 0x20, 0xD0, 0xC4, 0x1E, 0x14, 0x00},
    {0xB0, 0xDC, 0x24, 0xF0, 0xC2, 0x0E, 0x14, 0x00},
    {0x90, 0x9C, 0x20, 0xF0, 0xC2, 0x0E, 0x14, 0x00},
    {0xD0, 0x8C, 0x20, 0xD0, 0xC4, 0x1E, 0x14, 0x00},
};

// Where the 40 flags sit: per byte the highest bit used and how many follow.
struct FlagBits {
    // Flags run downwards from bit `top`, `count` of them. {2, 6, 5} means bits 6 to 2 of byte 2.
    unsigned byte, top, count;
};
// The counts add up to 40 (4+6+5+4+7+7+7), the length a flag array must have. Flags 0 to 3 sit in
// byte 0, 4 to 9 in byte 1, 10 to 14 in byte 2 and so on. pack_flags() and
// JD_idtech_term_config_from_bytes() both walk this table, so a change here moves the flags in
// both directions alike.
const FlagBits kFlagBits[] = {{0, 7, 4}, {1, 7, 6}, {2, 6, 5}, {3, 7, 4},
                              {4, 7, 7}, {5, 7, 7}, {6, 7, 7}};

// Walks the table with one running flag index. Flag 4 is the first of byte 1 and sets 0x80 there;
// flag 10 is the first of byte 2 and sets 0x40. Bits outside the table, with the whole of byte 7,
// stay 0 from the memset.
void pack_flags(const bool *flags, unsigned char out[8]) {
    memset(out, 0, 8);
    size_t f = 0;
    for (const FlagBits &b : kFlagBits)
        for (unsigned i = 0; i < b.count; ++i, ++f)
            if (flags[f])
                out[b.byte] |= static_cast<unsigned char>(1u << (b.top - i));
}

// Minor units of a decimal text with `decimals` places, as 8 hex digits.
bool minor_units_hex(const char *text, unsigned decimals, std::string *out) {
    std::string s = J_str_trim(text ? text : "").data() ? std::string(J_str_trim(text)) : "";
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    // Refuses an empty text and a lone "." but lets ".50" and "5." through, since one side is
    // enough.
    if (whole.empty() && frac.empty())
        return false;
    // Too many decimals are refused rather than rounded: "1.234" with two places fails. The
    // padding two lines below also relies on this test, because the subtraction is unsigned.
    if (frac.size() > decimals)
        return false;
    uint64_t v = 0;
    // Joining both halves and padding with zeros scales the amount without floating point. With
    // two places "12.5" becomes "1250" and is written as 000004E2; "5" becomes "500", or 000001F4.
    // A sign, a blank inside or a second dot fails the digit test in the loop.
    std::string digits = whole + frac + std::string(decimals - frac.size(), '0');
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
        // Tested after every digit, so v is at most UINT32_MAX before the next multiplication and
        // the 64-bit sum cannot wrap. It also keeps the result within 8 hex digits.
        if (v > UINT32_MAX)
            return false;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    *out = buf;
    return true;
}

// Null and every other word, "on" included, read as false.
bool reads_true(const char *v) {
    return v && (J_str_ieq(v, "true") || J_str_ieq(v, "yes") || strcmp(v, "1") == 0);
}

}  // namespace

// ------------------------------------------------------------------ CA keys

int JD_idtech_write_capk(J_buf_t *buf, JD_dev_t *dev, uint64_t rid_key, uint64_t index_key) {
    if (!buf || !dev) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "Called write_capk() with null buffer or device");
        return JD_IDTECH_LOAD_ERROR;
    }
    // Writes the record the two cursors point at and leaves them where they are;
    // JD_idtech_increment_capk() with the same two keys moves on.
    uint64_t ri = position(dev, rid_key), ki = position(dev, index_key);
    List rids(JD_load_capks_rids(dev->ld));
    const char *rid = rids.at(ri);
    // Running past the last RID, or below past the last key of a RID, is answered with its own
    // code and sets no result on the device, so the caller can tell an empty place from an error.
    if (!rid)
        return JD_IDTECH_LOAD_NO_RID;
    if (strlen(rid) != 10) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid CAPK RID length: %zu bytes",
                          bytes_of(rid));
        return JD_IDTECH_LOAD_ERROR;
    }
    List keys(JD_loaddata_capk_key_indexes(dev->ld, rid));
    const char *key = keys.at(ki);
    if (!key)
        return JD_IDTECH_LOAD_NO_ITEM;
    const char *hash = JD_load_capk_checksum(dev->ld, rid, key);
    const char *exp = JD_load_capk_exponent(dev->ld, rid, key);
    const char *mod = JD_load_capk_modulus(dev->ld, rid, key);
    // An absent value becomes an empty text, so the strlen() calls are valid and the length tests
    // below report it as an error.
    hash = hash ? hash : "";
    exp = exp ? exp : "";
    mod = mod ? mod : "";
    size_t mod_bytes = bytes_of(mod);
    if (strlen(key) < 1 || strlen(key) > 2) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid CAPK key length: %zu bytes",
                          bytes_of(key));
        return JD_IDTECH_LOAD_ERROR;
    }
    if (strlen(hash) != 40) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid CAPK checksum length: %zu bytes",
                          bytes_of(hash));
        return JD_IDTECH_LOAD_ERROR;
    }
    if (strlen(exp) < 1 || strlen(exp) > 8) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid CAPK exponent length: %zu bytes",
                          bytes_of(exp));
        return JD_IDTECH_LOAD_ERROR;
    }
    // The length goes out in two bytes. JD_nga_write_len() would refuse 65536 or more and append
    // nothing, and its answer is not looked at below, so the range has to be settled here.
    if (mod_bytes == 0 || mod_bytes >= 65536) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid CAPK modulus length: %zu bytes",
                          mod_bytes);
        return JD_IDTECH_LOAD_ERROR;
    }
    JD_dev_log(dev, JD_LOG_DEBUG,
               "Loading CAPK (%d, %d):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n"
               "    mod : %s\n",
               int(ri), int(ki), rid, key, hash, exp, mod);
    // All tests lie behind this point, so a refused key leaves the buffer as it was. The order is
    // the record layout: RID, key index, two fixed bytes, checksum, exponent in four bytes,
    // modulus length, modulus.
    J_buf_append_str(buf, rid);
    J_buf_append_str(buf, left_pad(key, 2).c_str());
    J_buf_append_str(buf, "0101");
    J_buf_append_str(buf, hash);
    // An exponent given as "03" goes out as 00000003 and "10001" as 00010001.
    J_buf_append_str(buf, left_pad(exp, 8).c_str());
    // The length is written low byte first: a modulus of 144 bytes gives "9000". It was rounded up
    // from the digit count, and the padding to 2 * mod_bytes makes the text match it when the
    // count is odd.
    JD_nga_write_len(buf, mod_bytes);
    J_buf_append_str(buf, left_pad(mod, 2 * mod_bytes).c_str());
    return JD_IDTECH_LOAD_WRITTEN;
}

namespace {

// Steps to the next inner item, else to item 0 of the next RID.
template <class Inner>
int advance(JD_dev_t *dev, uint64_t rid_key, uint64_t inner_key, JD_strlist_t *rid_list,
            Inner inner_of) {
    // Takes over rid_list in every case: it is destroyed here on the early exit and by the List
    // otherwise. Answers 1 when a cursor moved and 0 at the end, where both cursors keep their
    // values. With two RIDs of 3 and 2 items, (0,2) steps to (1,0) and (1,1) answers 0.
    if (!dev || !dev->params) {
        JD_strlist_destroy(rid_list);
        return 0;
    }
    List rids(rid_list);
    uint64_t ri = position(dev, rid_key), ii = position(dev, inner_key);
    // When the RID cursor points past the list, the inner step is skipped and the test below fails
    // as well, so the answer is 0.
    if (const char *rid = rids.at(ri)) {
        List inner(inner_of(rid));
        if (ii + 1 < inner.size()) {
            set_position(dev, inner_key, ii + 1);
            return 1;
        }
    }
    if (ri + 1 < rids.size()) {
        set_position(dev, rid_key, ri + 1);
        // The inner cursor belongs to the RID just left; without the reset the first items of the
        // next RID would be passed over. That RID may have no items at all, in which case the
        // writer answers JD_IDTECH_LOAD_NO_ITEM for it.
        set_position(dev, inner_key, 0);
        return 1;
    }
    return 0;
}

}  // namespace

int JD_idtech_increment_capk(JD_dev_t *dev, uint64_t rid_key, uint64_t index_key) {
    if (!dev)
        return 0;
    return advance(dev, rid_key, index_key, JD_load_capks_rids(dev->ld),
                   [dev](const char *rid) { return JD_loaddata_capk_key_indexes(dev->ld, rid); });
}

// ------------------------------------------------------------------ AIDs

int JD_idtech_increment_aid(JD_dev_t *dev, uint64_t rid_key, uint64_t aid_key) {
    // Tested before advance() does so itself, because dev->ld is already read to build the
    // argument.
    if (!dev)
        return 0;
    return advance(dev, rid_key, aid_key, JD_load_get_rids(dev->ld), [dev](const char *rid) {
        return JD_load_get_aids(dev->ld, rid, JD_LOAD_CONTACT);
    });
}

int JD_idtech_write_aid(J_buf_t *buf, JD_dev_t *dev, uint64_t rid_key, uint64_t aid_key) {
    if (!buf || !dev)
        return JD_IDTECH_LOAD_ERROR;
    uint64_t ri = position(dev, rid_key), ai = position(dev, aid_key);
    List rids(JD_load_get_rids(dev->ld));
    const char *rid = rids.at(ri);
    if (!rid)
        return JD_IDTECH_LOAD_NO_RID;
    if (strlen(rid) != 10) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid RID length: %zu bytes",
                          bytes_of(rid));
        return JD_IDTECH_LOAD_ERROR;
    }
    JD_dev_log(dev, JD_LOG_DEBUG, "Loading AID (%d, %d)", int(ri), int(ai));
    List aids(JD_load_get_aids(dev->ld, rid, JD_LOAD_CONTACT));
    const char *aid = aids.at(ai);
    if (!aid)
        return JD_IDTECH_LOAD_NO_ITEM;
    // 5 to 16 bytes: an AID starts with its RID of 5 bytes.
    if (strlen(aid) < 10 || strlen(aid) > 32) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Invalid AID length: %zu bytes",
                          bytes_of(aid));
        return JD_IDTECH_LOAD_ERROR;
    }
    // How the merchant's text turns into hex: Amount goes from a decimal amount to minor units,
    // Flag from a truth word to 01 or 00, and None is taken as hex text already.
    enum class Conv { None, Amount, Flag };
    // A null default means the tag is left out when the load has no value. A width of 0 switches
    // off both the length test and the padding.
    struct Row {
        const char *tag;
        JD_load_field_t field;
        size_t width;  // bytes; 0 any
        const char *dflt;
        Conv conv;
    };
    // The order of the rows is the order of the tags in the record.
    static const Row kRows[] = {
        {"9F09", JD_LOAD_FIELD_AID_VERSION, 2, "0002", Conv::None},
        {"DFEE15", JD_LOAD_FIELD_PARTIAL_MATCHING, 1, "true", Conv::Flag},
        {"9F1A", JD_LOAD_FIELD_COUNTRYCODE, 2, "0840", Conv::None},
        {"5F2A", JD_LOAD_FIELD_CURRENCYCODE, 2, "0840", Conv::None},
        {"5F36", JD_LOAD_FIELD_CURRENCYEXP, 1, "02", Conv::None},
        {"9F1B", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, 4, "0.00", Conv::Amount},
        {"DF13", JD_LOAD_FIELD_TAC_DEFAULT, 5, nullptr, Conv::None},
        {"DF14", JD_LOAD_FIELD_TAC_DENY, 5, nullptr, Conv::None},
        {"DF15", JD_LOAD_FIELD_TAC_ONLINE, 5, nullptr, Conv::None},
        {"DF17", JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, 4, nullptr, Conv::Amount},
        {"DF18", JD_LOAD_FIELD_TARGET_PERCENT_RANDOM, 1, nullptr, Conv::None},
        {"DF19", JD_LOAD_FIELD_MAX_PERCENT_BIASED, 1, nullptr, Conv::None},
        {"DF25", JD_LOAD_FIELD_DEFAULT_DDOL, 0, nullptr, Conv::None},
        {"DF28", JD_LOAD_FIELD_DEFAULT_TDOL, 0, nullptr, Conv::None},
    };
    // Read ahead of the loop because the amounts need the number of decimals whatever the order of
    // the rows. The value is hex text of one byte, "02" for two places; a missing, badly encoded
    // or longer value leaves the usual 2.
    const char *exp_text = JD_load_get_emvfield(dev->ld, aid, JD_LOAD_FIELD_CURRENCYEXP, 0);
    std::vector<unsigned char> exp_bytes;
    unsigned decimals = 2;
    if (exp_text && J_hex_decode(exp_text, &exp_bytes) && exp_bytes.size() == 1)
        decimals = exp_bytes[0];
    if (decimals > 9)
        decimals = 2;  // no currency has more; keeps the minor units in range
    struct Item {
        const char *tag;
        std::string value;
        size_t width;
    };
    // The values are gathered first because their count precedes them in the record, and because a
    // bad amount or an overlong value must be able to return before the buffer is touched.
    std::vector<Item> items;
    for (const Row &row : kRows) {
        const char *v = JD_load_get_emvfield(dev->ld, aid, row.field, 0);
        if (!v || !*v)
            v = row.dflt;
        if (!v || !*v) {
            JD_dev_log(dev, JD_LOG_DEBUG, "[AID %s] No value set for tag <%s>", aid, row.tag);
            continue;
        }
        std::string value = v;
        if (row.conv == Conv::Amount && !minor_units_hex(v, decimals, &value)) {
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "[AID %s] Value for tag <%s> was not a valid monetary amount: %s",
                              aid, row.tag, v);
            return JD_IDTECH_LOAD_ERROR;
        }
        if (row.conv == Conv::Flag)
            value = reads_true(v) ? "01" : "00";
        // Width is in bytes, hence two digits each. Shorter values pass and are padded on the left
        // when written: a currency of "840" has 3 of 4 digits and is handed on with a width of 4.
        if (row.width && value.size() > 2 * row.width) {
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "[AID %s] Invalid value (too long) for tag <%s>: %s", aid, row.tag,
                              value.c_str());
            return JD_IDTECH_LOAD_ERROR;
        }
        items.push_back(Item{row.tag, value, row.width});
    }
    // Layout: AID length, AID, number of tags, tags. Both numbers are two bytes, low byte first,
    // so an AID of 7 bytes starts with "0700".
    JD_nga_write_len(buf, bytes_of(aid));
    J_buf_append_str(buf, aid);
    JD_nga_write_len(buf, items.size());
    for (const Item &it : items) {
        JD_dev_log(dev, JD_LOG_DEBUG, "[AID %s] Writing tag <%s> = %s", aid, it.tag,
                   it.value.c_str());
        if (!JD_idtech_write_tlv_hex_leftpad(buf, it.tag, it.value.c_str(), 2 * it.width))
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "[AID %s] Bad write for tag <%s>: %s",
                              aid, it.tag, it.value.c_str());
    }
    return JD_IDTECH_LOAD_WRITTEN;
}

// ------------------------------------------------------------------ terminal

void JD_idtech_term_config_from_bytes(const unsigned char bytes[8],
                                      bool flags[JD_IDTECH_TERM_FLAGS]) {
    // The inverse of pack_flags(). 0xD0 in byte 0 is 1101 in its upper half and gives flags 0 to 3
    // as true, true, false, true. Byte 7 is not looked at.
    size_t f = 0;
    for (const FlagBits &b : kFlagBits)
        for (unsigned i = 0; i < b.count; ++i, ++f) flags[f] = (bytes[b.byte] >> (b.top - i)) & 1;
}

// Answers 0 with the flags untouched, and sets no result, when the LOA class is missing or outside
// '1' to '5'. Those two bounds are what keeps the table index within its five rows.
int JD_idtech_get_term_config_contact(JD_dev_t *dev, bool flags[JD_IDTECH_TERM_FLAGS]) {
    if (!dev || !flags)
        return 0;
    char c = loa_class(dev);
    if (c < '1' || c > '5')
        return 0;
    JD_idtech_term_config_from_bytes(kContactConfigs[c - '1'], flags);
    return 1;
}

// Gives 16 hex digits in memory the caller frees. The array must hold all 40 flags. The flags of
// class '1' come out as F0DC3CF0C29E9400.
char *JD_idtech_term_config_to_hex(const bool *flags) {
    if (!flags)
        return nullptr;
    unsigned char bytes[8];
    pack_flags(flags, bytes);
    return strdup(J_hex_encode(bytes, 8).c_str());
}

// Builds the terminal record: a tag count, the fixed tags, then the merchant's values. Null flags
// stand for all flags off and a null info skips keeping the load identifier. On an overlong value
// it answers 0 before anything reaches the buffer.
int JD_idtech_write_terminal(J_buf_t *buf, JD_dev_t *dev, const bool *flags, J_kvs_t *info) {
    if (!buf || !dev)
        return 0;
    struct Item {
        const char *tag;
        std::string value;
        size_t width;  // bytes; 0 any
    };
    std::vector<Item> items;
    unsigned char packed[8] = {};
    bool no_flags[JD_IDTECH_TERM_FLAGS] = {};
    pack_flags(flags ? flags : no_flags, packed);
    const Item fixed[] = {
        {"DFEE1E", J_hex_encode(packed, 8), 8},
        {"DFEF4B", "100000", 3},
        {"DFEE15", "01", 1},
        {"DFEE16", "00", 1},
        {"DFEE17", "07", 1},
        {"DFEE18", "80", 1},
    };
    for (const Item &it : fixed) items.push_back(it);
    struct Field {
        const char *tag;
        JD_load_field_t field;
        size_t width;
        const char *dflt;
    };
    // JD_LOAD_FIELD_LOADID comes last and has no width limit, so the identifier is saved to info
    // after every other length has passed. Moving it up would record a load that may still be
    // refused.
    static const Field kFields[] = {
        {"9F35", JD_LOAD_FIELD_TERMTYPE, 1, nullptr},
        {"9F33", JD_LOAD_FIELD_TERMCAPS, 3, nullptr},
        {"9F40", JD_LOAD_FIELD_ADDLTERMCAPS, 5, nullptr},
        {"9F1A", JD_LOAD_FIELD_COUNTRYCODE, 2, "0840"},
        {"5F2A", JD_LOAD_FIELD_CURRENCYCODE, 2, "0840"},
        {"5F36", JD_LOAD_FIELD_CURRENCYEXP, 1, "02"},
        {"9F4E", JD_LOAD_FIELD_LOADID, 0, nullptr},
    };
    for (const Field &f : kFields) {
        const char *v = JD_load_get_emvfield(dev->ld, "", f.field, 0);
        if (!v || !*v)
            v = f.dflt;
        // Stored even when the load has none, as an empty text.
        if (f.field == JD_LOAD_FIELD_LOADID) {
            JD_dev_log(dev, JD_LOG_INFO, "Saving loadid from new load: %s", v ? v : "");
            if (info)
                J_kvs_set(info, "loadid", v ? v : "");
        }
        if (!v || !*v) {
            JD_dev_log(dev, JD_LOG_DEBUG, "[Terminal] No value set for tag <%s>", f.tag);
            continue;
        }
        if (f.width && strlen(v) > 2 * f.width) {
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "[Terminal] Invalid value (too long) for tag <%s>: %s", f.tag, v);
            return 0;
        }
        items.push_back(Item{f.tag, v, f.width});
    }
    // The count covers the 6 fixed tags and those fields that had a value; with all seven present
    // it is 13, written "0D00".
    JD_nga_write_len(buf, items.size());
    for (const Item &it : items) {
        JD_dev_log(dev, JD_LOG_DEBUG, "[Terminal] Writing tag <%s> = %s", it.tag, it.value.c_str());
        if (!JD_idtech_write_tlv_hex_leftpad(buf, it.tag, it.value.c_str(), 2 * it.width))
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "[Terminal] Bad write for tag <%s>: %s",
                              it.tag, it.value.c_str());
    }
    return 1;
}

// Gives the class character itself as hex, not its number: class '3' is 0x33 and yields "33". The
// caller frees the text. A missing identifier sets a result on the device, while one outside '1'
// to '5' answers null without one.
char *JD_idtech_get_loa_id_hex(JD_dev_t *dev) {
    if (!dev)
        return nullptr;
    char c = loa_class(dev);
    if (c == 0) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        return nullptr;
    }
    if (c < '1' || c > '5')
        return nullptr;
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(c));
    JD_dev_log(dev, JD_LOG_DEBUG, "Selected LOA ID: %s", hex);
    return strdup(hex);
}

// Compares the CVM byte of the terminal capabilities with what the LOA class demands, so a
// mismatch is reported with the merchant setting to change. Both directions count: a method that
// is missing and one that is enabled but not supported.
int JD_idtech_validate_cvm_config(JD_dev_t *dev) {
    if (!dev)
        return 0;
    const char *caps = JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_TERMCAPS, 0);
    std::vector<unsigned char> bytes;
    if (!caps || !J_hex_decode(caps, &bytes) || bytes.size() != 3) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                          "[Terminal] couldn't validate term caps, formatting error");
        return 0;
    }
    // The CVM byte: plaintext PIN by the card, enciphered PIN online and by
    // the card, and signature.
    const unsigned char cvm = bytes[1];
    // The three PIN bits make 0xD0. A CVM byte of 0xF8 has all of them and the signature, which
    // fits class '1'; 0x28 has the signature alone, which fits '2' and '5'. Bits outside these two
    // masks are ignored.
    const unsigned char kPin = 0x80 | 0x40 | 0x10, kSignature = 0x20;
    // With some but not all PIN bits set both values are false, so such a byte fails for every
    // class: it is too little where PIN is required and too much where it is not.
    bool pin_all = (cvm & kPin) == kPin, pin_none = (cvm & kPin) == 0;
    bool sig = (cvm & kSignature) != 0;
    bool pin_required, sig_required;
    switch (loa_class(dev)) {
        case '1':
            pin_required = true, sig_required = true;
            break;
        case '2':
        case '5':
            pin_required = false, sig_required = true;
            break;
        case '3':
            pin_required = true, sig_required = false;
            break;
        case '4':
            pin_required = false, sig_required = false;
            break;
        default:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "[Terminal] couldn't validate term caps, unrecognized config type");
            return 0;
    }
    // One reason is reported at a time, PIN before signature.
    const char *why = nullptr;
    if (pin_required && !pin_all)
        why =
            "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant "
            "EMV settings";
    else if (!pin_required && !pin_none)
        why =
            "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in "
            "merchant EMV settings";
    else if (sig_required && !sig)
        why =
            "[Terminal] device requires signature CVM, please enable Signature in merchant EMV "
            "settings";
    else if (!sig_required && sig)
        why =
            "[Terminal] device cannot support signature CVM, please disable Signature in "
            "merchant EMV settings";
    if (why) {
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", why);
        return 0;
    }
    return 1;
}

// Answers 1 with *out null when the tags hold no 9F4E or there is nothing to read, so success
// alone does not mean an identifier was found. It answers 0 for null arguments or an unreadable
// tag. A text in *out belongs to the caller.
int JD_idtech_get_loadid_from_terminal_tags(JD_dev_t *dev, J_parser_t *p, char **out) {
    if (out)
        *out = nullptr;
    if (!dev || !out) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "NULL params passed to get_loadid_from_terminal_tags()");
        return 0;
    }
    while (p && J_parser_len(p) > 0) {
        JD_idtech_tlv t;
        if (!JD_idtech_read_next_tlv(p, &t)) {
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL,
                              "get loadid failed: couldn't read TLV tag");
            return 0;
        }
        // Stops at the first match and leaves any tags behind it unread in the parser.
        if (t.tag == "9F4E") {
            *out = strdup(t.value.c_str());
            return 1;
        }
    }
    return 1;
}
