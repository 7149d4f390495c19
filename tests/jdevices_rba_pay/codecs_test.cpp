// The RBA payment codecs without a terminal: the EMV tag list decoder and
// encoder, the card data layouts of every encryption type, and the amount
// texts. Every layout also meets truncated input, which must fail with its
// text and never read past the end (the ASan build would see it).
#include <gtest/gtest.h>

#include <string>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/kvs.h"
#include "jtlv/tlv.h"
#include "rba/rba_internal.h"

namespace {

// Calls the payment codecs directly on a device object that is created but never opened. A codec
// takes its input as arguments and its settings from the device's params and RBA data; results
// come back through output strings, the error buffer and dev->kvs. The tests are mostly tables of
// cases, and the table loops build a new Dev for every case, so a key left by one cannot satisfy
// the next. Decoded tag lists are checked by parsing them again with the TLV library through
// tag_value.
const std::string FS(1, '\x1C');

// Owns an event loop and a device made on it, and gives the tests direct access to the device's
// results. It holds raw pointers and frees them in its destructor, so it must not be copied.
struct Dev {
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
    Dev() {
        JD_init();
        loop = J_event_create();
        dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
        // get, clear and the codecs all work on this set, so it has to exist before the first
        // call.
        dev->kvs = J_kvs_create(0);
    }
    // Undoes the constructor in reverse: the device goes before the loop it was created with, and
    // the library is shut down last.
    ~Dev() {
        JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        JD_deinit();
    }
    // Set straight in the RBA data, with no terminal to read it from. JD_rba_parse_enc picks the
    // layout of the encrypted block by this value.
    void encryption(int32_t e) { JD_dev_rba_data(dev)->encryption = e; }
    std::string get(const char *key) const {
        const char *v = J_kvs_get(dev->kvs, key);
        return v ? v : "<none>";
    }
    // Drops the results only. Params, encryption type and model stay as they were set.
    void clear() {
        J_kvs_destroy(dev->kvs);
        dev->kvs = J_kvs_create(0);
    }
};

std::string tag_value(const std::string &tlv, const char *tag) {
    J_tlv_set_t *set = J_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
    const char *v = set ? J_tlv_tag_get_data_raw(set, tag) : nullptr;
    // Copied before the set is destroyed, since v may point into it.
    std::string out = v ? v : "<none>";
    J_kvs_destroy(set);
    return out;
}

// --- the decoder ---------------------------------------------------------------

TEST(RbaTagDecoder, DTagsGiveTheirResultsAndTextsAndTheTlvStillComesBack) {
    struct Case {
        const char *name;
        std::string msg;
        bool rfid;
        JD_result_t result;
        const char *text;
    };
    // A field is a letter and a tag, a length in bytes as two hex digits, then h for hex or a for
    // text before the data. Here 07 covers the 14 hex digits of the AID.
    const std::string aid = "T4F:07:hA0000000031010";
    // The four-letter failure keys match in either case, as CDIV and acdiv show, and the same key
    // gives a contactless or a chip failure depending on "rfid". In the last case both tags fail,
    // and the decline replaces the earlier expiry.
    const Case cases[] = {
        {"declined by card", aid + FS + "D1003:01:aD", false, JD_RESULT_CARDDECLINE,
         "Declined by card"},
        {"approved", aid + FS + "D1003:01:aA", false, JD_RESULT_SUCCESS, ""},
        {"fatal", aid + FS + "D1003:01:aF", false, JD_RESULT_DEVICE_ERROR, "FATAL ERROR"},
        {"card data invalid on a tap", aid + FS + "D1010:04:aCDIV", true, JD_RESULT_FAILURE_CLESS,
         "Card data invalid"},
        {"card data invalid on a chip", aid + FS + "D1010:04:acdiv", false, JD_RESULT_FAILURE_ICC,
         "Card data invalid"},
        {"expired", aid + FS + "D1010:04:aCEXP", false, JD_RESULT_EXPIRED,
         "Card or application expired"},
        {"unknown failure key", aid + FS + "D1010:04:aWXYZ", false, JD_RESULT_GENERICFAIL,
         "UNKNOWN"},
        {"unknown result key", aid + FS + "D1003:01:aQ", false, JD_RESULT_GENERICFAIL, "UNKNOWN"},
        {"last failing tag wins", aid + FS + "D1010:04:aCEXP" + FS + "D1003:01:aD", false,
         JD_RESULT_CARDDECLINE, "Declined by card"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dev d;
        if (c.rfid)
            J_kvs_set(d.dev->kvs, "rfid", "yes");
        std::string tlv;
        // Starts as "x", so the approved case shows that success empties the text.
        char err[128] = "x";
        EXPECT_EQ(JD_rba_tags_to_tlv(d.dev, c.msg, &tlv, nullptr, err, sizeof err), c.result);
        EXPECT_STREQ(err, c.text);
        // The list is filled even when the result is a failure, so the caller still has the card's
        // tags to work with.
        EXPECT_EQ(tag_value(tlv, "4F"), "A0000000031010");
    }
}

TEST(RbaTagDecoder, UnknownTagsAndTypesAreSkippedAndTheRestDecoded) {
    Dev d;
    // Good fields stand between ones to be skipped: an unknown tag, the data type x and the
    // leading letter X. The content of 6F reads as tag 01 with length 02, but only one byte, 03,
    // is left for it.
    std::string msg = "T9F02:06:h000000001000" + FS + "TDF9999:01:h01" + FS + "T9F03:06:x000000" +
                      FS + "T5F20:0E:aVISA TEST/CARD" + FS + "D1000:01:a1" + FS + "X12:01:h00" +
                      FS + "T6F:03:h010203";
    std::string tlv;
    char err[128];
    ASSERT_EQ(JD_rba_tags_to_tlv(d.dev, msg, &tlv, nullptr, err, sizeof err), JD_RESULT_SUCCESS);
    EXPECT_EQ(tag_value(tlv, "9F02"), "000000001000");
    EXPECT_EQ(tag_value(tlv, "9F03"), "<none>");
    EXPECT_EQ(tag_value(tlv, "DF9999"), "<none>");
    EXPECT_EQ(tag_value(tlv, "5F20"), "5649534120544553542F43415244");
    EXPECT_EQ(d.get("accounttype"), "savings");
    // A template whose content is no TLV is left out: the set must parse again.
    EXPECT_EQ(tag_value(tlv, "6F"), "<none>");
    J_tlv_set_t *again = J_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
    EXPECT_NE(again, nullptr);
    J_kvs_destroy(again);
}

TEST(RbaTagDecoder, ContactlessReadsGain9F34FromTheFlagsAnd9F53ForMastercard) {
    struct Case {
        const char *name;
        std::string flags;
        const char *cvm;
    };
    // One flag decides the value of 9F34. When D101C and D1002 are both set, D101C wins although
    // it is compared with a later field, and a flag of 0 counts the same as one that is not there.
    const Case cases[] = {
        {"no flags", "", "3F0000"},
        {"online PIN", FS + "D101B:01:a1", "020300"},
        {"D1002", FS + "D1002:01:a1", "1E0300"},
        {"D101C", FS + "D101C:01:a1" + FS + "D1002:01:a1", "1F0300"},
        {"D101D alone", FS + "D101D:01:a1", "040300"},
        {"zero flags", FS + "D101B:01:a0", "3F0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dev d;
        // This param marks the read as contactless; the contact read further down leaves it unset.
        d.dev->params->insert_bool(JD_RBA_KEY_EMV_CLESS, true);
        std::string tlv;
        char err[128];
        unsigned flags = 99;
        ASSERT_EQ(JD_rba_tags_to_tlv(d.dev, "T4F:07:hA0000000041010" + c.flags, &tlv, &flags, err,
                                     sizeof err),
                  JD_RESULT_SUCCESS);
        EXPECT_EQ(tag_value(tlv, "9F34"), c.cvm);
        EXPECT_EQ(tag_value(tlv, "9F53"), "52");  // "R"
    }
    // A contact read gains neither; a tap that brought 9F34 keeps it.
    Dev d;
    std::string tlv;
    char err[128];
    JD_rba_tags_to_tlv(d.dev, "T4F:07:hA0000000041010", &tlv, nullptr, err, sizeof err);
    EXPECT_EQ(tag_value(tlv, "9F34"), "<none>");
    EXPECT_EQ(tag_value(tlv, "9F53"), "<none>");
    // The same device now counts as contactless. The 9F34 from the card must survive: with no
    // flags in the list, a generated one would be 3F0000.
    d.dev->params->insert_bool(JD_RBA_KEY_EMV_CLESS, true);
    JD_rba_tags_to_tlv(d.dev, "T84:07:hA0000000031010" + FS + "T9F34:03:h420300", &tlv, nullptr,
                       err, sizeof err);
    EXPECT_EQ(tag_value(tlv, "9F34"), "420300");
    EXPECT_EQ(tag_value(tlv, "9F53"), "<none>");  // a Visa AID
}

TEST(RbaTagDecoder, LanguageAndScriptResultsTags) {
    Dev d;
    std::string tlv;
    char err[128];
    // The language sets the device's current language, a param saying that it came from the card,
    // and a result key. The second field starts with D and has no T in front; its value appears
    // under 9F5B.
    ASSERT_EQ(JD_rba_tags_to_tlv(d.dev, "D100E:02:aFR" + FS + "DF11:05:h2000000000", &tlv, nullptr,
                                 err, sizeof err),
              JD_RESULT_SUCCESS);
    EXPECT_EQ(d.dev->current_language, JD_LANG_FRENCH);
    EXPECT_TRUE(d.dev->params->get_bool(JD_RBA_KEY_CARD_LANGUAGE));
    EXPECT_EQ(d.get("language"), "FR");
    EXPECT_EQ(tag_value(tlv, "9F5B"), "2000000000");
}

// Terminals end a list with FS and may leave a field empty: such a field
// holds no tag, and the tags around it still come through.
TEST(RbaTagDecoder, EmptyFieldsAreSkipped) {
    const std::string cases[] = {
        "T9F02:06:h000000000100" + FS,
        FS + "T9F02:06:h000000000100",
        "T9F02:06:h000000000100" + FS + FS + "T5F2A:02:h0840" + FS,
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        Dev d;
        std::string tlv;
        // Left unset on purpose: the decoder has to write an empty text on success for the check
        // below to hold.
        char err[128];
        ASSERT_EQ(JD_rba_tags_to_tlv(d.dev, c, &tlv, nullptr, err, sizeof err), JD_RESULT_SUCCESS)
            << err;
        EXPECT_EQ(tag_value(tlv, "9F02"), "000000000100");
        EXPECT_STREQ(err, "");
    }
}

TEST(RbaTagDecoder, MalformedListsFailWithDeviceErrorAndNeverReadPastTheEnd) {
    // The inputs break off after each part of a field in turn, or give an empty tag, a tag of 17
    // characters, or less data than the length says. "T9F02:06:h" announces 6 bytes and brings
    // none. Separators alone fail as well: empty fields are allowed only beside a real tag.
    const std::string cases[] = {
        "",          "T",          "T9F02",      "T9F02:",   "T9F02:06",
        "T9F02:06:", "T9F02:06:h", "T:06:h00",   ":",        "T0123456789ABCDEF0:01:h00",
        FS,          FS + FS,      "D1003:01:a", "\x01\x02",
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        Dev d;
        std::string tlv;
        char err[128] = "";
        EXPECT_EQ(JD_rba_tags_to_tlv(d.dev, c, &tlv, nullptr, err, sizeof err),
                  JD_RESULT_DEVICE_ERROR);
        EXPECT_STREQ(err, "TLV parse failure");
    }
}

// --- the encoder ----------------------------------------------------------------

TEST(RbaTagEncoder, RequestedTagsInOrderAndTheRequiredOneMissingFails) {
    // A request lists tags parted by |, and * marks one that must be present. out is the expected
    // list when ok is true and the expected error text otherwise.
    struct Case {
        const char *tlv, *request;
        bool ok;
        std::string out;
    };
    const std::string v18(36, 'A');
    // Needs a name of its own: the table keeps only a pointer to the characters, which would
    // dangle if they came from a temporary.
    const std::string tlv18 = "9112" + v18;
    // Output follows the request and not the TLV: 91 comes first in the second input, yet 8A is
    // written first. Lengths are hex, so 18 bytes give 12. Optional tags that are missing are
    // passed over, which is why an empty TLV succeeds with an empty list.
    const Case cases[] = {
        {"8A025A33", "*8A|91|71|72", true, "T8A:02:h5A33"},
        {"910A11223344556677889900008A023030", "*8A|91|71|72", true,
         "T8A:02:h3030" + FS + "T91:0A:h11223344556677889900"},
        {tlv18.c_str(), "91", true, "T91:12:h" + v18},
        {"910100", "*8A|91|71|72", false, "required tag (8A) not found"},
        {"8A02", "*8A", false, ""},
        {"8A025A33", "", false, "no tags requested"},
        {"", "91", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tlv) + " / " + c.request);
        std::string out;
        char err[128] = "";
        EXPECT_EQ(JD_rba_tlv_to_rba_tags(c.tlv, c.request, &out, err, sizeof err), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        } else if (!c.out.empty()) {
            EXPECT_EQ(std::string(err), c.out);
        }
    }
}

// --- card data --------------------------------------------------------------------

// An On-Guard masked block: first six, last four, length, a spare, then
// the eight closing characters (YYMM and service data).
std::string og_block(const char *first6, const char *last4, const char *len, const char *closing) {
    // The widths are fixed at 6 + 4 + 2 + 1 + 8, 21 characters in all, and callers must keep to
    // them, as the next field is found by its offset.
    return std::string(first6) + last4 + len + "0" + closing;
}

TEST(RbaOnGuard, MaskedBlocksInCardReadAndKeyedModes) {
    const std::string ksn = "FFFF9876543210E00001ABCD";  // 24 characters
    // 1 marks encrypted data and B its format. Then come fields that each start with a two-digit
    // decimal length: 24 for the serial, 08 for DEADBEEF, 02 for X= and 00 for an empty one.
    const std::string enc_tail = "1B24" + ksn + "08DEADBEEF" + "02X=" + "00";
    struct Case {
        const char *name;
        std::string data;
        bool card_read;
        const char *key, *value;
    };
    // The hidden middle of the PAN is filled with zeros up to its length: 16 less the 10 known
    // digits gives six, and a PAN of 10 gets none. Closing characters that are all zero select the
    // track 1 shape. A card read has a name field with its own length before the encrypted part,
    // as in 04DOE/; keyed data has none.
    const Case cases[] = {
        {"track 2 shape, PAN of 16", og_block("476173", "0010", "16", "25122010") + "00" + enc_tail,
         true, "e_trackdata", ";4761730000000010=25122010?|DEADBEEF"},
        {"track 1 shape, no name", og_block("476173", "0010", "16", "00000000") + "00" + enc_tail,
         true, "e_trackdata", "%B4761730000000010^/^00000000?|DEADBEEF"},
        {"track 1 shape, a name",
         og_block("476173", "0010", "16", "00000000") + "04DOE/" + enc_tail, true, "e_trackdata",
         "%B4761730000000010^DOE/^00000000?|DEADBEEF"},
        {"PAN of 10 adds no zeros", og_block("123456", "7890", "10", "25122010") + "00" + enc_tail,
         true, "e_trackdata", ";1234567890=25122010?|DEADBEEF"},
        {"keyed", og_block("476173", "0010", "16", "25122010") + enc_tail, false, "e_account",
         "4761730000000010|DEADBEEF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dev d;
        char err[128] = "";
        ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, c.data, c.card_read, err, sizeof err)) << err;
        EXPECT_EQ(d.get(c.key), c.value);
        EXPECT_EQ(d.get("e_id"), "OnGuard|" + ksn);
    }
}

TEST(RbaOnGuard, KeyedExpiryAndTrack2NameAndClearForms) {
    Dev d;
    char err[128] = "";
    const std::string ksn(24, 'K');
    // The closing characters start with year and month, 2703, and the expiry comes out as month
    // and year, 0327.
    std::string keyed = og_block("476173", "0010", "16", "27031010") + "1B24" + ksn + "02AB";
    ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, keyed, false, err, sizeof err)) << err;
    EXPECT_EQ(d.get("expdate"), "0327");

    // Removes the keyed results, so the next checks cannot pass on values left from before.
    d.clear();
    std::string t2name =
        og_block("476173", "0010", "16", "25122010") + "03ABC" + "1B24" + ksn + "02AB" + "02==";
    // In the track 2 shape the name has no place in the track text, so it gets a key of its own.
    ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, t2name, true, err, sizeof err)) << err;
    EXPECT_EQ(d.get("cardholdername"), "ABC");
    EXPECT_EQ(d.get("e_trackdata"), ";4761730000000010=25122010?|AB");

    // Clear On-Guard card data: the tracks follow the flag digit.
    d.clear();
    const std::string t1(30, 'T');
    // After the empty name, 0 marks clear data, and each track follows its length: 30 for t1, then
    // 21 for 16 digits, the = and 4 more. The start and end marks are not in the input; the parser
    // adds them.
    std::string clear = og_block("476173", "0010", "16", "25122010") + "00" + "0" + "30" + t1 +
                        "21" + "4761739001010010=2512";
    ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, clear, true, err, sizeof err)) << err;
    EXPECT_EQ(d.get("trackdata"), "%B" + t1 + "?;4761739001010010=2512?");

    // Short data is clear track 2; clear keyed data is account=YYMM.
    d.clear();
    ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, "4761739001010010=2512", true, err, sizeof err));
    EXPECT_EQ(d.get("trackdata"), ";4761739001010010=2512?");
    d.clear();
    ASSERT_TRUE(JD_rba_parse_enc_onguard(d.dev, "4761739001010010=2512", false, err, sizeof err));
    EXPECT_EQ(d.get("account"), "4761739001010010");
    EXPECT_EQ(d.get("expdate"), "1225");
    // Empty input is not an error: the call succeeds.
    EXPECT_TRUE(JD_rba_parse_enc_onguard(d.dev, "", true, err, sizeof err));
}

TEST(RbaOnGuard, TruncatedAndHostileBlocksFailWithTheirText) {
    const std::string ksn(24, 'K');
    const std::string head = og_block("476173", "0010", "16", "25122010");
    struct Case {
        std::string data;
        bool card_read;
        const char *text;
    };
    // A PAN length must be made of digits and above zero. The serial must be 24 characters long: a
    // consistent 23 is refused, and so is a 24 with only 23 characters left. A name length of 99
    // runs past the end of the input. Clear tracks of length 00 count as not returned, and keyed
    // data needs both the = and four expiry digits after it.
    const Case cases[] = {
        {og_block("476173", "0010", "00", "25122010") + std::string(28, 'x') + "=", true,
         "failed to determine PAN length"},
        {og_block("476173", "0010", "1x", "25122010") + std::string(28, 'x') + "=", true,
         "failed to determine PAN length"},
        {head + "00" + "1" + "X" + std::string(26, 'x') + "=", true, "Invalid IC data format: X"},
        {head + "00" + "1B23" + ksn.substr(1) + std::string(4, 'x') + "=", true,
         "Failed to read KSN: invalid length"},
        {head + "00" + "1B24" + ksn + "00" + "=", true,
         "Failed to read encrypted card data: empty"},
        {head + "00" + "1B24" + ksn.substr(0, 22) + "=", true,
         "Failed to read KSN: invalid length"},
        {head + "00" + "0" + std::string(26, '0') + "=", true, "Trackdata not returned"},
        {head + "99" + std::string(27, 'x') + "=", true, "failed to read masked data"},
        {std::string(60, 'B'), true, "Invalid data returned (all 0's). Possible track 1 only read"},
        {"BBB" + std::string(57, '0'), true,
         "Invalid data returned (all 0's). Possible track 1 only read"},
        {"4761739001010010", false, "Could not read account"},
        {"4761739001010010=25", false, "Could not read expdate"},
        {head + "0B" + "99", false, "Missing unencrypted On-Guard account"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Dev d;
        char err[128] = "";
        EXPECT_FALSE(JD_rba_parse_enc_onguard(d.dev, c.data, c.card_read, err, sizeof err));
        // Checked before the loop below, which reuses err for every prefix.
        EXPECT_STREQ(err, c.text);
        // Every prefix of the input fails or succeeds without reading past it.
        for (size_t n = 0; n < c.data.size(); n++)
            JD_rba_parse_enc_onguard(d.dev, c.data.substr(0, n), c.card_read, err, sizeof err);
    }
}

TEST(RbaEncrypted, BlockLayoutsAndTheirTrackDigits) {
    const std::string t1 = "%B476173******0010^TEST/CARD^2512?";
    const std::string t2 = ";476173******0010=2512?";
    struct Case {
        const char *name;
        int32_t enc;
        std::string block;
        const char *trackdata, *id, *name_key;
    };
    // The order of the fields depends on the type: data then key, data, digit and key, or serial,
    // digit, one more field and the data last. The digit selects the tracks: 0 both, 1 the first,
    // 2 the second. With 2 the name is taken out of track 1 into its own key, since track 2 does
    // not carry it.
    const Case cases[] = {
        {"Drovelle", JD_RBA_ENC_DROVELLE, "ENCX:KEY1", nullptr, "Drovelle|KEY1", nullptr},
        {"TransArmor both", JD_RBA_ENC_TRANSARMOR, "ENCX:0:KEY2", nullptr, "TransArmor|KEY2",
         nullptr},
        {"TransArmor digit 2", JD_RBA_ENC_TRANSARMOR, "ENCX:2:KEY2", ";476173******0010=2512?|ENCX",
         "TransArmor|KEY2", "TEST/CARD"},
        {"TransArmor digit 1", JD_RBA_ENC_TRANSARMOR, "ENCX:1:KEY2",
         "%B476173******0010^TEST/CARD^2512?|ENCX", "TransArmor|KEY2", nullptr},
        {"DUKPT", JD_RBA_ENC_INGENICO_DUKPT, "KSN5:0:ZZ:ENCW", nullptr, "IngenicoDUKPT|KSN5",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dev d;
        d.encryption(c.enc);
        char err[128] = "";
        ASSERT_TRUE(JD_rba_parse_enc(d.dev, c.block, t1, t2, err, sizeof err)) << err;
        EXPECT_EQ(d.get("e_id"), c.id);
        if (c.trackdata)
            EXPECT_EQ(d.get("e_trackdata"), c.trackdata);
        else
            EXPECT_EQ(d.get("e_trackdata").find(t1 + t2 + "|"), 0u);
        EXPECT_EQ(d.get("cardholdername"), c.name_key ? c.name_key : "<none>");
    }
}

TEST(RbaEncrypted, BadBlocksAndTypesFailWithTheirText) {
    struct Case {
        int32_t enc;
        std::string block, t1, t2;
        const char *text;
    };
    const char *kFail = "Failed to parse data: Encrypted parse failure";
    // The digit must be exactly one character, so 22 and an empty field both fail, and the last
    // layout needs four fields where "K:1:Z" has three. Blocks with the right shape fail later, on
    // an empty part. In the last case the digit selects track 2, which is empty, and a filled
    // track 1 does not stand in for it.
    const Case cases[] = {
        {JD_RBA_ENC_NONE, "X:Y", "a", "b", "Failed to parse data: Unsupported encryption type"},
        {JD_RBA_ENC_UNSUPPORTED, "X:Y", "a", "b",
         "Failed to parse data: Unsupported encryption type"},
        {JD_RBA_ENC_ONGUARD, "X:Y", "a", "b", kFail},
        {7, "X:Y", "a", "b", kFail},
        {JD_RBA_ENC_DROVELLE, "XY", "a", "b", kFail},
        {JD_RBA_ENC_TRANSARMOR, "X:Y", "a", "b", kFail},
        {JD_RBA_ENC_TRANSARMOR, "X:22:Y", "a", "b", kFail},
        {JD_RBA_ENC_TRANSARMOR, "X::Y", "a", "b", kFail},
        {JD_RBA_ENC_INGENICO_DUKPT, "K:1:Z", "a", "b", kFail},
        {JD_RBA_ENC_DROVELLE, "X:Y", "", "", "Missing e_trackdata as part of encrypted data"},
        {JD_RBA_ENC_DROVELLE, ":Y", "a", "b", "Missing e_trackdata as part of encrypted data"},
        {JD_RBA_ENC_DROVELLE, "X:", "a", "b", "Missing e_id as part of encrypted data"},
        {JD_RBA_ENC_TRANSARMOR, "X:2:Y", "a", "", "Missing e_trackdata as part of encrypted data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        Dev d;
        d.encryption(c.enc);
        char err[128] = "";
        EXPECT_FALSE(JD_rba_parse_enc(d.dev, c.block, c.t1, c.t2, err, sizeof err));
        EXPECT_STREQ(err, c.text);
        // No track data may be left behind on failure, even where only the id was missing.
        EXPECT_EQ(d.get("e_trackdata"), "<none>");
    }
}

// --- amount texts ---------------------------------------------------------------------

TEST(RbaAmountTexts, AmountMessagesByTypeAndAmount) {
    struct Case {
        uint64_t type, amount;
        const char *msg;
    };
    // Amounts are in cents and padded to at least three digits, so 9 becomes 009. Refunds put a
    // minus in front. A zero amount depends on the type: purchase, refund and the non-financial
    // type show 123, while the others show 000.
    const Case cases[] = {
        {JD_TRANTYPE_PURCHASE, 9, "13.009"},      {JD_TRANTYPE_PURCHASE, 99, "13.099"},
        {JD_TRANTYPE_PURCHASE, 1000, "13.1000"},  {JD_TRANTYPE_PURCHASE, 0, "13.123"},
        {JD_TRANTYPE_REFUND, 123, "13.-123"},     {JD_TRANTYPE_REFUND, 0, "13.-123"},
        {JD_TRANTYPE_REFUND, 5, "13.-005"},       {JD_TRANTYPE_BALANCE, 0, "13.000"},
        {JD_TRANTYPE_VERIFICATION, 0, "13.000"},  {12, 0, "13.000"},
        {JD_TRANTYPE_NONFINANCIAL, 0, "13.-123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        Dev d;
        d.dev->params->insert_uint(JD_RBA_KEY_TRANTYPE, c.type);
        d.dev->params->insert_uint(JD_RBA_KEY_AMOUNT, c.amount);
        std::string msg;
        ASSERT_TRUE(JD_rba_format_amount_message(d.dev, &msg));
        EXPECT_EQ(msg, c.msg);
    }
    // With no type stored there is nothing to choose a format by, so the call fails and leaves
    // both the result and the error text on the device.
    Dev d;
    std::string msg;
    EXPECT_FALSE(JD_rba_format_amount_message(d.dev, &msg));
    EXPECT_EQ(d.dev->result, JD_RESULT_INVALIDUSE);
    EXPECT_EQ(d.get("error"), "Failed to determine transaction type");
}

TEST(RbaAmountTexts, TypeAndAmountLineAndThePoleLine) {
    Dev d;
    d.dev->params->insert_uint(JD_RBA_KEY_TRANTYPE, JD_TRANTYPE_REFUND);
    d.dev->params->insert_uint(JD_RBA_KEY_AMOUNT, 100);
    std::string text;
    ASSERT_TRUE(JD_rba_gen_type_amount_message(d.dev, &text));
    // 100 cents read as $1.00 after the type's name.
    EXPECT_EQ(text,
              std::string(JD_trantype_to_str(JD_LANG_ENGLISH, JD_TRANTYPE_REFUND)) + " $1.00");

    // No pole line on an iPP320; an iSC250 keeps the text for its pole step.
    JD_dev_rba_data(d.dev)->model = JD_RBA_MODEL_IPP320;
    EXPECT_FALSE(JD_rba_gen_pole_message(d.dev));
    JD_dev_rba_data(d.dev)->model = JD_RBA_MODEL_ISC250;
    ASSERT_TRUE(JD_rba_gen_pole_message(d.dev));
    // The pole text is the same line as above, kept in the params together with the number of the
    // variable that will show it.
    EXPECT_EQ(std::string(d.dev->params->get_str(JD_RBA_KEY_TEXT)), text);
    EXPECT_EQ(d.dev->params->get_uint(JD_RBA_KEY_POLE_VARIABLE), 120u);

    d.dev->params->remove(JD_RBA_KEY_TRANTYPE);
    d.dev->params->insert_uint(JD_RBA_KEY_TRANTYPE, JD_TRANTYPE_NONFINANCIAL);
    // The non-financial type gives no line at all, even though an amount is stored.
    EXPECT_FALSE(JD_rba_gen_type_amount_message(d.dev, &text));
    d.dev->params->remove(JD_RBA_KEY_TRANTYPE);
    // With the type removed the line is the amount alone, whereas JD_rba_format_amount_message
    // fails without one.
    ASSERT_TRUE(JD_rba_gen_type_amount_message(d.dev, &text));
    EXPECT_EQ(text, "$1.00");
}

}  // namespace
