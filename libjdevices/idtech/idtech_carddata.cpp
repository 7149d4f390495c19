// Card data of both ID TECH readers: the encrypted magnetic-stripe record,
// end-to-end encryption names, and TLV items with the readers' "not plain"
// flags.
//
// Nothing here logs card data: tracks and the chip text go to the result
// dictionary and the parameter store only.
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

// Decodes the readers' swipe records and TLV items from a parser, and encodes TLV items into a
// buffer. For a swipe, JD_idtech_take_msr skips the format byte and JD_idtech_read_msr reads the
// status bytes, whose flags decide which sections follow; these must be read in wire order, as
// each read moves the shared parser on. The track text and key id reach the device's result
// dictionary, created on first use, only after the record has passed its checks to the last byte.
// The TLV functions stand apart from this and work on one item for each call, with values as hex
// text.
J_kvs_t *result_kvs(JD_dev_t *dev) {
    if (!dev->kvs)
        dev->kvs = J_kvs_create(0);
    return dev->kvs;
}

// Bounded reads from a parser: false (nothing consumed) when short.
bool take_bytes(J_parser_t *p, size_t n, std::string *out) {
    // Tested before anything is written, so on failure the output keeps its old content and the
    // parser its place.
    if (J_parser_len(p) < n)
        return false;
    // A null output reads past the bytes, as is done for the hashes and the MAC.
    if (out)
        out->assign(reinterpret_cast<const char *>(J_parser_data(p)), n);
    J_parser_consume(p, n);
    return true;
}

// The length is passed along, so zero bytes inside binary data don't end the text early. The
// result has two digits for each byte.
std::string hex_of(const std::string &bytes) {
    return J_hex_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

}  // namespace

// Gives the byte as unsigned, ready for masks and shifts. When the parser is empty, the output is
// left as it was.
bool JD_idtech_take_byte(J_parser_t *p, unsigned *out) {
    if (J_parser_len(p) < 1)
        return false;
    *out = static_cast<unsigned>(J_parser_peek(p, 0));
    J_parser_consume(p, 1);
    return true;
}

// ------------------------------------------------------------------ end-to-end types

const char *JD_idtech_e2e_to_string(unsigned type) {
    // These names are more than log text: they start the "e_id" value of a swipe, and
    // JD_idtech_string_to_e2e matches against them. Changing a spelling changes both.
    switch (type) {
        case JD_IDTECH_E2E_DROVELLE:
            return "Drovelle";
        case JD_IDTECH_E2E_AES:
            return "AES";
        case JD_IDTECH_E2E_TRANSARMOR:
            return "TransArmor";
        case JD_IDTECH_E2E_VOLTAGE:
            return "Voltage";
        case JD_IDTECH_E2E_VISA_FPE:
            return "VISA FPE";
        case JD_IDTECH_E2E_VERIFONE_FPE:
            return "Verifone FPE";
        // Also the answer for JD_IDTECH_E2E_NONE. JD_idtech_string_to_e2e turns "ERROR" back into
        // that value, since no listed type has this name.
        default:
            return "ERROR";
    }
}

// Compares with the names given by the function above, so there is no second list of spellings to
// keep in step. A new type needs a case there and an entry in this list.
unsigned JD_idtech_string_to_e2e(const char *text) {
    static const unsigned kOrder[] = {JD_IDTECH_E2E_DROVELLE,   JD_IDTECH_E2E_AES,
                                      JD_IDTECH_E2E_TRANSARMOR, JD_IDTECH_E2E_VERIFONE_FPE,
                                      JD_IDTECH_E2E_VISA_FPE,   JD_IDTECH_E2E_VOLTAGE};
    if (!text)
        return JD_IDTECH_E2E_NONE;
    for (unsigned t : kOrder)
        if (J_str_ieq(text, JD_idtech_e2e_to_string(t)))
            return t;
    return JD_IDTECH_E2E_NONE;
}

// ------------------------------------------------------------------ magnetic-stripe record

namespace {

// Longest allowed tracks 1, 2 and 3, in that order; a length equal to the limit passes.
constexpr unsigned kMaxTrack[3] = {79, 40, 107};
// In the first status byte: option bytes may follow the other two status bytes.
constexpr unsigned kAttrOptions = 0x40;
// Bits of the masked status byte. Its low three bits mark the tracks sent in masked form, track 1
// in bit 0.
constexpr unsigned kMaskedAes = 0x10;
constexpr unsigned kMaskedFallback = 0x20;
constexpr unsigned kMaskedSerial = 0x80;
// High bit of the encrypted status byte. Bits 0 to 2 mark the encrypted tracks and bits 3 to 5 the
// hashed ones, so 0x89 means track 1 encrypted and hashed, with a KSN.
constexpr unsigned kEncKsn = 0x80;
// Bits of the option byte. Its bits 2 to 4 hold a type number, which counts only when kOptType is
// set.
constexpr unsigned kOptHash32 = 0x01;
constexpr unsigned kOptType = 0x02;
constexpr unsigned kOptMac = 0x20;
constexpr size_t kSerialLen = 10;
// Separate from the record's own ksn_len, which can be 11; the MAC's KSN stays at 10 bytes.
constexpr size_t kMacKsnLen = 10;

// The record carries only the plain track length, so the encrypted size is worked out from it.
// Block ciphers round up to 8 or 16 bytes: a 37-character track takes 40 bytes with Drovelle and
// 48 with AES. TransArmor has one size for a track that isn't empty. The other types give 0, so no
// encrypted bytes are read for them.
unsigned encrypted_length(unsigned type, unsigned t) {
    switch (type) {
        case JD_IDTECH_E2E_DROVELLE:
            return (t + 7) / 8 * 8;
        case JD_IDTECH_E2E_AES:
            return (t + 15) / 16 * 16;
        case JD_IDTECH_E2E_TRANSARMOR:
            return t ? 344 : 0;
        default:
            return 0;
    }
}

}  // namespace

// Expects the parser just past the format byte. On failure the error points at a constant text,
// not to be freed, and out keeps what was decoded up to then; on success the error is null. A null
// info skips the serial number comparison, and a null dev means that no result is stored.
JD_result_t JD_idtech_read_msr(JD_dev_t *dev, const J_kvs_t *info, J_parser_t *p,
                               const char **error, JD_idtech_msr *out) {
    JD_idtech_msr scratch;
    JD_idtech_msr &r = out ? *out : scratch;
    // Clears flags and lengths left from an earlier record when the caller reuses the structure.
    r = JD_idtech_msr{};
    const char *unused = nullptr;
    const char *&err = error ? *error : unused;
    err = nullptr;
    auto fail = [&](JD_result_t code, const char *text) {
        err = text;
        return code;
    };
    if (!p)
        return fail(JD_RESULT_DEVICE_ERROR, "track status byte was missing");

    unsigned attr, masked, enc;
    if (!JD_idtech_take_byte(p, &attr))
        return fail(JD_RESULT_DEVICE_ERROR, "track status byte was missing");
    // Tests for all three bytes at once, which is why the loop below can ignore the result of each
    // read.
    if (J_parser_len(p) < 3)
        return fail(JD_RESULT_DEVICE_ERROR, "track lengths were missing");
    static const char *const kTooLong[3] = {
        "card data corrupted, track length 1 exceeds max (79 chars)",
        "card data corrupted, track length 2 exceeds max (40 chars)",
        "card data corrupted, track legnth 3 exceeds max (107 chars)"};
    // Lengths are checked before they are used to size any later read.
    for (int i = 0; i < 3; ++i) {
        JD_idtech_take_byte(p, &r.track_len[i]);
        if (r.track_len[i] > kMaxTrack[i])
            return fail(JD_RESULT_DEVICE_ERROR, kTooLong[i]);
    }
    if (!JD_idtech_take_byte(p, &masked))
        return fail(JD_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing");
    if (!JD_idtech_take_byte(p, &enc))
        return fail(JD_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing");
    // Defaults for a record without an option byte, which may change them below.
    r.hash_len = 20;
    r.ksn_len = 10;
    r.e2e = (masked & kMaskedAes) ? JD_IDTECH_E2E_AES : JD_IDTECH_E2E_DROVELLE;
    r.fallback = (masked & kMaskedFallback) != 0;
    r.has_serial = (masked & kMaskedSerial) != 0;
    r.has_ksn = (enc & kEncKsn) != 0;
    unsigned lead;
    // The order of these conditions matters, because the read consumes a byte: it must happen only
    // when the attribute bit is set, or the first payload byte would be lost. A lead byte of 0 is
    // consumed too, and means no option byte follows.
    if ((attr & kAttrOptions) && JD_idtech_take_byte(p, &lead) && lead != 0) {
        unsigned opt;
        if (JD_idtech_take_byte(p, &opt)) {
            if (opt & kOptHash32)
                r.hash_len = 32;
            if (opt & kOptType) {
                static const unsigned kTypes[4] = {JD_IDTECH_E2E_TRANSARMOR, JD_IDTECH_E2E_VOLTAGE,
                                                   JD_IDTECH_E2E_VISA_FPE,
                                                   JD_IDTECH_E2E_VERIFONE_FPE};
                // With an option byte of 0x0A, kOptType is set and the shift gives 2, so the type
                // is VISA FPE. Numbers 4 to 7 have no entry and are refused before the table is
                // indexed.
                unsigned t = (opt >> 2) & 7;
                if (t > 3)
                    return fail(JD_RESULT_DEVICE_UNSUPPORTED,
                                "unrecognized card data encryption type");
                r.e2e = kTypes[t];
                // TransArmor sends a KeyID in place of a KSN, one byte longer.
                if (r.e2e == JD_IDTECH_E2E_TRANSARMOR)
                    r.ksn_len = 11;
            }
            r.has_mac = (opt & kOptMac) != 0;
        }
    }
    // Runs after the option byte, since the encrypted lengths depend on the final type. A masked
    // or encrypted flag on an empty track is dropped; a hash flag is kept whatever the length.
    for (int i = 0; i < 3; ++i) {
        r.masked[i] = (masked >> i & 1) && r.track_len[i] != 0;
        r.encrypted[i] = (enc >> i & 1) && r.track_len[i] != 0;
        r.hashed[i] = (enc >> (3 + i)) & 1;
        r.enc_len[i] = encrypted_length(r.e2e, r.track_len[i]);
    }
    JD_dev_log(
        dev, JD_LOG_DEBUG,
        "card swipe status values:\n  encryption type:      %s\n  is fallback from ICC: %s\n",
        JD_idtech_e2e_to_string(r.e2e), r.fallback ? "yes" : "no");

    // Tracks 1 and 2 go out when they have both a masked and an encrypted
    // form; track 3 is read past, never used.
    std::string tracks;
    std::string part;
    // The record holds all masked tracks first, then all encrypted ones. Unwanted tracks must
    // still be read to bring the parser to the next section. With tracks 1 and 2 both usable, the
    // result is masked 1, masked 2, then '|' and hex 1, '|' and hex 2.
    for (int i = 0; i < 3; ++i) {
        if (!r.masked[i])
            continue;
        if (!take_bytes(p, r.track_len[i], &part))
            return fail(JD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
        if (i < 2 && r.encrypted[i])
            tracks += part;
    }
    J_wipe_clear(part);
    // A track that counts as masked has at least one character, so an empty text means that no
    // usable track had both forms. This is reported as a card problem and not as a device error.
    if (tracks.empty())
        return fail(JD_RESULT_UNSUPPORTEDCARD,
                    "masked+encrypted track data missing (need at least one track with both)");
    for (int i = 0; i < 3; ++i) {
        if (!r.encrypted[i])
            continue;
        if (!take_bytes(p, r.enc_len[i], &part)) {
            J_wipe_clear(tracks);
            return fail(JD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
        }
        if (i < 2 && r.masked[i])
            tracks += "|" + hex_of(part);
    }
    J_wipe_clear(part);
    // From here on the text holds card data, so failures go through this and not through plain
    // fail.
    auto fail_wiped = [&](JD_result_t code, const char *text) {
        J_wipe_clear(tracks);
        return fail(code, text);
    };
    for (int i = 0; i < 3; ++i)
        if (r.hashed[i] && !take_bytes(p, r.hash_len, nullptr))
            return fail_wiped(JD_RESULT_DEVICE_ERROR,
                              "hashed track data was incorrectly formatted");
    // The ten bytes are compared as text with the stored number, so padding or a different length
    // counts as another device. Without a stored number the field is read but not compared.
    if (r.has_serial) {
        std::string serial;
        if (!take_bytes(p, kSerialLen, &serial))
            return fail_wiped(JD_RESULT_DEVICE_ERROR,
                              "device serial number was incorrectly formatted");
        const char *stored = info ? J_kvs_get(info, "serialnum") : nullptr;
        if (stored && *stored && serial != stored)
            return fail_wiped(JD_RESULT_DEVICE_SWAPPED,
                              "Unexpected device swap! Device serial number in MSR card data "
                              "doesn't match stored value.");
    }
    std::string e_id;
    // Gives the type name, '|' and the key serial in hex: 20 digits for Drovelle, 22 for
    // TransArmor. Types other than these two are refused when they come with a KSN; without one
    // they pass, and e_id stays empty.
    if (r.has_ksn) {
        if (r.e2e != JD_IDTECH_E2E_DROVELLE && r.e2e != JD_IDTECH_E2E_TRANSARMOR)
            return fail_wiped(JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type");
        std::string ksn;
        if (!take_bytes(p, r.ksn_len, &ksn))
            return fail_wiped(JD_RESULT_DEVICE_ERROR,
                              "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
        e_id = std::string(JD_idtech_e2e_to_string(r.e2e)) + "|" + hex_of(ksn);
    } else if (r.e2e == JD_IDTECH_E2E_DROVELLE) {
        return fail_wiped(JD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data");
    } else if (r.e2e == JD_IDTECH_E2E_TRANSARMOR) {
        return fail_wiped(JD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data");
    }
    // The MAC has its own length prefix and is followed by its own KSN. Both are read past, so
    // that the test for leftover bytes can work.
    if (r.has_mac) {
        uint32_t n = 0;
        if (!JD_nga_read_len(p, &n))
            return fail_wiped(JD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing");
        if (!take_bytes(p, n, nullptr))
            return fail_wiped(JD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing");
        if (!take_bytes(p, kMacKsnLen, nullptr))
            return fail_wiped(JD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing");
    }
    // Leftover bytes mean that the flags and the payload disagree, so the tracks cut out above may
    // be misaligned; the whole record is refused.
    if (J_parser_len(p) != 0)
        return fail_wiped(JD_RESULT_DEVICE_ERROR,
                          "Unrecognized additional card data at end of message.");
    // Only a record read whole reaches the result.
    if (dev) {
        J_kvs_set(result_kvs(dev), "e_trackdata", tracks.c_str());
        if (!e_id.empty())
            J_kvs_set(result_kvs(dev), "e_id", e_id.c_str());
    }
    // Must stay after the store above, which still reads this text.
    J_wipe_clear(tracks);
    return JD_RESULT_SUCCESS;
}

// Adds what the reader above leaves to its caller: skipping the format byte, and putting the
// failure on the device as "<op> failed: <reason>". On success the device's result is not touched.
// A null parser is passed on and comes back as a device error.
JD_result_t JD_idtech_take_msr(JD_dev_t *dev, const J_kvs_t *info, J_parser_t *p, const char *op,
                               JD_idtech_msr *out) {
    if (p)
        J_parser_consume(p, 1);  // the format byte
    const char *why = nullptr;
    JD_result_t res = JD_idtech_read_msr(dev, info, p, &why, out);
    if (res != JD_RESULT_SUCCESS)
        JD_dev_set_result(dev, res, "%s failed: %s", op, why ? why : "");
    return res;
}

// ------------------------------------------------------------------ TLV items

namespace {

// Marks a long-form length, whose low four bits count the length bytes that follow.
constexpr unsigned char kLenLong = 0x80;
// The readers put two flags of their own into unused bits of that byte; they are handed out as
// flag5 and flag6.
constexpr unsigned char kLenFlag5 = 0x20;
constexpr unsigned char kLenFlag6 = 0x40;
constexpr unsigned char kLenNotLength = 0x70;  // bits 4-6 of a long-form first byte
// Four bytes fit a 32-bit size, so the shifts that build the length can't overflow.
constexpr size_t kMaxLenBytes = 4;

}  // namespace

// Returns false both at the end of the data and for a broken item. The bytes read up to then stay
// consumed and out may hold part of the tag, so a failed call can't be repeated from the same
// place.
bool JD_idtech_read_next_tlv(J_parser_t *p, JD_idtech_tlv *out) {
    JD_idtech_tlv scratch;
    JD_idtech_tlv &t = out ? *out : scratch;
    t = JD_idtech_tlv{};
    if (!p)
        return false;
    unsigned b;
    if (!JD_idtech_take_byte(p, &b))
        return false;
    unsigned char c = static_cast<unsigned char>(b);
    t.tag = J_hex_encode(&c, 1);
    // Low five bits all set mean that the tag goes on, for as long as the bytes read have their
    // top bit set. 9F 26 ends after two bytes, DF 81 04 after three.
    if ((b & 0x1F) == 0x1F) {
        do {
            if (!JD_idtech_take_byte(p, &b))
                return false;
            c = static_cast<unsigned char>(b);
            t.tag += J_hex_encode(&c, 1);
        } while (b & 0x80);
    }
    t.item = t.tag;
    if (!JD_idtech_take_byte(p, &b))
        return false;
    size_t len = b;
    if (b & kLenLong) {
        t.flag5 = (b & kLenFlag5) != 0;
        t.flag6 = (b & kLenFlag6) != 0;
        // Takes the readers' flags out of the copy, so that item is ordinary TLV. A first byte of
        // 0xA1 sets flag5, is written as 81 and announces one length byte.
        c = static_cast<unsigned char>(b & ~kLenNotLength);
        t.item += J_hex_encode(&c, 1);
        size_t count = b & 0x0F;
        // Covers every read in the loop below, which therefore ignores their results.
        if (count > kMaxLenBytes || J_parser_len(p) < count)
            return false;
        len = 0;
        for (size_t i = 0; i < count; ++i) {
            JD_idtech_take_byte(p, &b);
            c = static_cast<unsigned char>(b);
            t.item += J_hex_encode(&c, 1);
            // High byte first: 01 2C gives 300.
            len = len << 8 | b;
        }
    } else {
        c = static_cast<unsigned char>(b);
        t.item += J_hex_encode(&c, 1);
    }
    // The length runs past the data. Dropping the rest makes a loop over items end here, where it
    // would otherwise take value bytes for the next tag.
    if (J_parser_len(p) < len) {
        J_parser_consume(p, J_parser_len(p));
        return false;
    }
    // Encoded before the consume, because the data pointer is that of the parser's current place.
    t.value = J_hex_encode(J_parser_data(p), len);
    J_parser_consume(p, len);
    t.item += t.value;
    return true;
}

// C form of the function above. It returns the whole item and, if asked, the value, each as a
// separate copy to be released with free(). The outputs are cleared first, so after a null return
// they hold null and 0.
char *JD_idtech_read_next_tlv_strdup(J_parser_t *p, char **value, int *flag5, int *flag6) {
    if (value)
        *value = nullptr;
    if (flag5)
        *flag5 = 0;
    if (flag6)
        *flag6 = 0;
    JD_idtech_tlv t;
    if (!JD_idtech_read_next_tlv(p, &t))
        return nullptr;
    if (value)
        *value = strdup(t.value.c_str());
    if (flag5)
        *flag5 = t.flag5;
    if (flag6)
        *flag6 = t.flag6;
    return strdup(t.item.c_str());
}

// Returns 1 when the item was appended, and 0 with the buffer unchanged. An empty value is
// refused, not written as an item of length 0.
int JD_idtech_write_tlv_hex(J_buf_t *buf, const char *tag, const char *value) {
    if (!buf || !tag || !*tag || !value || !*value)
        return 0;
    size_t n = strlen(value);
    // Two digits make one byte, so an odd count can't be encoded; the value must stay below 65536
    // bytes.
    if (n % 2 != 0 || n / 2 >= 65536)
        return 0;
    // A throwaway set does the tag and length encoding. The text made from it is used after the
    // set is gone and has its own release call, J_tlv_free.
    J_tlv_set_t *set = J_kvs_create(1);
    char *text = nullptr;
    if (J_tlv_tag_insert_binary(set, tag, value, nullptr, 0))
        text = J_tlv_output_tlv(set, tag, nullptr, 0);
    J_kvs_destroy(set);
    if (!text)
        return 0;
    J_buf_append_str(buf, text);
    J_tlv_free(text);
    return 1;
}

// The width counts hex digits, not bytes. Zero means round up to whole bytes: "123" becomes
// "0123". A value longer than the width is refused, not cut, and an odd width fails in the writer.
// An empty value with a width of 12 is written as twelve zeros.
int JD_idtech_write_tlv_hex_leftpad(J_buf_t *buf, const char *tag, const char *value,
                                    size_t width) {
    if (!value)
        return 0;
    size_t n = strlen(value);
    if (width == 0)
        width = (n + 1) / 2 * 2;
    if (n > width)
        return 0;
    std::string padded(width - n, '0');
    padded += value;
    int r = JD_idtech_write_tlv_hex(buf, tag, padded.c_str());
    // Wiped once the writer is done with it, since the value may be sensitive.
    J_wipe_clear(padded);
    return r;
}
