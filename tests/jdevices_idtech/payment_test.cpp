// EMV payment requests: the start, continue and complete data, and canned
// final answers of both readers read into the result, the chip data and the
// result code.
#include <ctime>

#include "idtech_fixture.h"
#include "nga_peer.h"

using namespace idtest;

namespace {

// Keys under which the tests store and look up values in the device's params. The calls take the
// keys as arguments, so any numbers would do as long as they differ: all values share one store.
constexpr uint64_t kIf = 1, kAmount = 2, kType = 3, kEnc = 4, kFallback = 5, kIcc = 6, kInEmv = 7,
                   kHost = 8, kHostDown = 9;
// Tags expected behind DFEE1A on the Augusta. They take 39 bytes, which is the 27 (hex) standing
// in front of them in the check, so a tag added or dropped here changes that length byte too.
const char kStartTags[] =
    "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35";

// Builds the date item 9A and the time item 9F21 from the local clock. The decimal digits go
// straight in as packed hex: 7 March 2031, 14:05:09 gives 9A03310307 and 9F2103140509. Each buffer
// needs seven chars, six digits and the terminator.
std::string now_items() {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char d[8], c[8];
    strftime(d, sizeof d, "%y%m%d", &tmv);
    strftime(c, sizeof c, "%H%M%S", &tmv);
    return std::string("9A03") + d + "9F2103" + c;
}

// Fills the params for a start with both swipe and chip allowed, has the request data written and
// returns it as hex text. The argument `first` shows up as the leading byte, 00 or 01. The
// language is left as the caller set it.
std::string start_data(Device &d, int64_t amount, int64_t type, int first = 0) {
    d.dev->params->insert_uint(kIf, JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT);
    d.dev->params->insert_int(kAmount, amount);
    d.dev->params->insert_int(kType, type);
    J_buf_t b;
    EXPECT_EQ(JD_idtech_write_start_payment(d.dev, &b, first, kIf, kAmount, kType), 1);
    return text(b);
}

}  // namespace

// A zero amount is expected to go out as 000000000123 in 9F02, while 9F03 stays zero.
TEST(EmvStart, AugustaFrenchZeroAmountPurchase) {
    Device d(JD_DEV_TYPE_IDTECH_AUGUSTA);
    d.dev->current_language = JD_LANG_FRENCH;
    // The clock may turn between the data and the check: take the data again.
    std::string got, when;
    // The time is read before the data is built, so a second may pass in between. Three tries make
    // it very unlikely that each one straddles such a change.
    for (int i = 0; i < 3; ++i) {
        d.dev->params->clear();
        when = now_items();
        got = start_data(d, 0, JD_TRANTYPE_PURCHASE);
        // A miss means the clock moved on. If all three tries miss, the comparison below fails and
        // prints both strings.
        if (got.find(when) != std::string::npos)
            break;
    }
    // The languages in DF10 are two-letter codes in ASCII with the current one first: 6672 656E
    // 6573 is fr, en, es. The purchase type comes last as 9C0100.
    EXPECT_EQ(got, std::string("00"
                               "FFFFFFFF"
                               "9F0206000000000123"
                               "9F0306000000000000") +
                       when +
                       "DF10066672656E6573"
                       "DFEE1A27" +
                       kStartTags + "9C0100");
}

// The Spectrum Pro data has a two-byte length between the fixed head and the items, which the
// Augusta data lacks. The rows also check which transaction type gives which 9C value.
TEST(EmvStart, SpectrumProCarriesTheItemsLengthAndTypesMapTo9C) {
    struct Row {
        int64_t type;
        const char *item;
    };
    // Type 12 has no 9C value, so its empty string asks for the item to be absent rather than sent
    // with some default.
    for (const Row &r : {Row{JD_TRANTYPE_BALANCE, "9C0130"}, Row{JD_TRANTYPE_REFUND, "9C0120"},
                         Row{JD_TRANTYPE_NONE, "9C0100"}, Row{12, ""}}) {
        SCOPED_TRACE(r.type);
        Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
        std::string s = start_data(d, 1999, r.type, 1);
        ASSERT_EQ(s.substr(0, 10), "01FFFFFFFF");
        // The head takes 10 hex digits and the length 4, so the items begin at digit 14, and two
        // digits make a byte.
        size_t items = (s.size() - 14) / 2;
        // The length goes low byte first: 300 bytes of items, 012C in hex, would read 2C01.
        EXPECT_EQ(s.substr(10, 4),
                  J_hex_encode(std::vector<unsigned char>{static_cast<unsigned char>(items & 0xFF),
                                                          static_cast<unsigned char>(items >> 8)}
                                   .data(),
                               2));
        // The amount is padded to twelve digits, so 1999 becomes 000000001999.
        EXPECT_EQ(s.substr(14, 18), "9F0206000000001999");
        EXPECT_NE(s.find("DF1006656E66726573"), std::string::npos) << "English first";
        if (*r.item) {
            // Six digits are one whole 9C item, so this also checks that it closes the data.
            EXPECT_EQ(s.substr(s.size() - 6), r.item);
        } else {
            EXPECT_EQ(s.find("9C01"), std::string::npos);
        }
    }
    // With the contact bit missing, the writer must refuse and return 0. Amount and type are not
    // even set here, and the error must still be the one about EMV being disabled.
    Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    d.dev->params->insert_uint(kIf, JD_IDTECH_IF_MSR);
    J_buf_t b;
    EXPECT_EQ(JD_idtech_write_start_payment(d.dev, &b, 1, kIf, kAmount, kType), 0);
    EXPECT_EQ(d.dev->result, JD_RESULT_INVALIDUSE);
    EXPECT_EQ(d.error(), "emv start called when emv support is disabled");
}

TEST(EmvContinueAndComplete, RequestData) {
    // The Augusta continue data has its items directly behind 00FFFF. Zero again becomes 123,
    // Spanish leads the languages (6573 656E 6672), and 1B announces the 27 bytes of tags that
    // follow DFEE1A.
    Device aug(JD_DEV_TYPE_IDTECH_AUGUSTA);
    aug.dev->current_language = JD_LANG_SPANISH;
    aug.dev->params->insert_int(kAmount, 0);
    J_buf_t c;
    ASSERT_EQ(JD_idtech_write_continue_payment(aug.dev, &c, kAmount), 1);
    EXPECT_EQ(text(c),
              "00FFFF"
              "9F0206000000000123"
              "DF10066573656E6672"
              "DFEE1A1B959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99");
    // On the Spectrum Pro the item length follows 00FFFF, low byte first. The amount takes 9
    // bytes, the languages 9 and the tag list 4 + 27, which makes 49, or 31 in hex, hence 3100.
    Device sp(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    sp.dev->params->insert_int(kAmount, 500);
    J_buf_t cs;
    ASSERT_EQ(JD_idtech_write_continue_payment(sp.dev, &cs, kAmount), 1);
    EXPECT_EQ(text(cs).substr(0, 10), "00FFFF3100");

    struct Row {
        // Selects the leading byte of the complete data: 01 when the host was reached, 00 when it
        // was down.
        bool down;
        const char *host;
        const char *want;
    };
    // The host's items are passed on unchanged between the leading byte and the languages. 8A
    // carries the response code in ASCII: 3030 is "00" and 5A33 is "Z3". No length bytes are
    // expected here, although the reader is a Spectrum Pro.
    for (const Row &r : {Row{false, "8A023030",
                             "01"
                             "8A023030"
                             "DF1006656E66726573"},
                         Row{true, "8A025A33",
                             "00"
                             "8A025A33"
                             "DF1006656E66726573"}}) {
        Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
        d.dev->params->insert_str(kHost, r.host);
        d.dev->params->insert_bool(kHostDown, r.down);
        J_buf_t b;
        ASSERT_EQ(JD_idtech_write_complete_payment(d.dev, &b, kHost, kHostDown), 1);
        EXPECT_EQ(text(b), r.want);
    }
}

namespace {

// A Spectrum Pro chip start answer (after its ACK): the code item, then the
// chip items; `without` leaves one tag out.
std::string sp_chip_answer(const std::string &without = "") {
    struct Item {
        const char *tag;
        std::string hex;
    };
    // In the two encrypted items a flag byte A1 stands before the length: 57 A1 13 announces 19
    // bytes, the 38 digits that follow. A parser that took A1 for the length would lose its place.
    // DFEE23 is empty on purpose, to check that empty items are dropped.
    const Item items[] = {
        {"DFEE25", "DFEE25020010"},
        {"DFEE26", "DFEE260100"},
        {"5F2D", "5F2D026672"},                           // fr
        {"57", "57A113" + std::string(38, 'C')},          // encrypted track 2 equivalent
        {"DFEF4D", "DFEF4DA110" + std::string(32, 'D')},  // encrypted track data
        {"DFEE12", "DFEE120A" + std::string(20, '1')},    // KSN
        {"9F02", "9F0206000000001000"},
        {"DFEE23", "DFEE2300"},
    };
    std::string out;
    // The tag is compared whole, and the default empty string equals none of them, so nothing is
    // left out then.
    for (const Item &i : items)
        if (without != i.tag)
            out += i.hex;
    return bytes(out);
}

}  // namespace

TEST(EmvStart, ChipAnswerSpectrumPro) {
    // The device starts without a language being set, so the French found below can only come from
    // item 5F2D of the answer.
    Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    Parser p(sp_chip_answer());
    EXPECT_EQ(JD_idtech_process_start_payment_result(d.dev, p, nullptr, kEnc, kFallback, kIcc,
                                                     JD_IDTECH_IF_CONTACT),
              JD_IDTECH_START_CONTINUE)
        << d.error();
    EXPECT_EQ(d.kv("needcontinue"), "yes");
    // The value of 57 comes first, then that of DFEF4D, with the bar between them.
    EXPECT_EQ(d.kv("e_trackdata"), std::string(38, 'C') + "|" + std::string(32, 'D'));
    EXPECT_EQ(d.kv("e_id"), "Drovelle|" + std::string(20, '1'));
    EXPECT_EQ(d.kv("language"), "FR");
    EXPECT_EQ(d.dev->current_language, JD_LANG_FRENCH);
    // What is left keeps the order of the answer: language, key serial number, amount.
    const std::string icc =
        "5F2D026672"
        "DFEE120A" +
        std::string(20, '1') + "9F0206000000001000";
    EXPECT_EQ(d.kv("icc"), icc) << "flagged items, the code and empty items stay out";
    // The same text is also kept in the params, because the continue step builds its own chip data
    // on top of it.
    EXPECT_STREQ(d.dev->params->get_str(kIcc), icc.c_str());
}

TEST(EmvStart, ChipAnswerWithoutTrackDataFails) {
    Device d(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    // The code item still says that the chip was read, so the failure comes from the missing item
    // alone.
    Parser p(sp_chip_answer("DFEF4D"));
    EXPECT_EQ(JD_idtech_process_start_payment_result(d.dev, p, nullptr, kEnc, kFallback, kIcc,
                                                     JD_IDTECH_IF_CONTACT),
              JD_IDTECH_START_FAILED);
    EXPECT_EQ(d.dev->result, JD_RESULT_FAILURE_ICC);
    EXPECT_EQ(d.error(), "Encrypted track data (tag DFEF4D) was missing.");
    // A failed start must not tell the caller to go on with the transaction.
    EXPECT_FALSE(d.has("needcontinue"));
}

TEST(EmvStart, AnswerCodes) {
    struct Row {
        const char *name;
        JD_dev_type_t type;
        std::string answer;
        // Interfaces the caller allowed. A good swipe code is still refused when the swipe bit is
        // not among them.
        uint64_t interfaces;
        int status;
        JD_result_t result;
        const char *error;
    };
    const JD_dev_type_t SP = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, AUG = JD_DEV_TYPE_IDTECH_AUGUSTA;
    const uint64_t both = JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT;
    // The Augusta sends the code as the first two bytes, the Spectrum Pro inside item DFEE25, so
    // 5305 and DFEE25025005 take different paths to the same kind of result. A single byte on the
    // Augusta is too short to be a code. Code 0010 leads to the chip path and 0011 to the swipe
    // path, and the later rows break those answers at successive points: encryption mode, item,
    // ACK, format byte, card data type.
    const Row rows[] = {
        {"no code", SP, bytes("9F020100"), both, 0, JD_RESULT_DEVICE_ERROR,
         "emv start response is missing the response code"},
        {"no code on the Augusta", AUG, bytes("00"), both, 0, JD_RESULT_DEVICE_ERROR,
         "emv start response is missing the response code"},
        {"50 05", SP, bytes("DFEE25025005"), both, 0, JD_RESULT_UNSUPPORTEDCARD,
         "emv start - unsupported card (no matching AID)"},
        {"53 05 is the same code", AUG, bytes("5305"), both, 0, JD_RESULT_UNSUPPORTEDCARD,
         "emv start - unsupported card (no matching AID)"},
        {"timeout", AUG, bytes("0008"), both, 0, JD_RESULT_TIMEOUT, "emv start - timeout"},
        {"bad swipe", AUG, bytes("3007"), both, 0, JD_RESULT_BADREAD, "emv start - bad swipe read"},
        {"card removed", SP, bytes("DFEE25025025"), both, 0, JD_RESULT_CARDREMOVED,
         "emv start - card removed prematurely"},
        {"unexpected", AUG, bytes("5006"), both, 0, JD_RESULT_GENERICFAIL,
         "emv start - unexpected error code 0x5006: EMV MISSING MANDATORY OBJECT"},
        {"swipe when only the chip is allowed", AUG, bytes("0011"), JD_IDTECH_IF_CONTACT, 0,
         JD_RESULT_BADREAD, "Cancelling swipe because it exceeds the max number of allowed swipes"},
        {"Augusta AES mode", AUG, bytes("001002"), both, 0, JD_RESULT_FUNCNOTSUPPORTED,
         "emv start icc failed: AES mode not supported"},
        {"Spectrum Pro AES mode", SP, bytes("DFEE25020010DFEE260102"), both, 0,
         JD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported"},
        {"broken item", AUG, bytes("0010009F0205"), both, 0, JD_RESULT_GENERICFAIL,
         "emv start icc failed: couldn't read TLV tag"},
        {"Augusta swipe without ACK", AUG, bytes("00110700"), both, 0, JD_RESULT_DEVICE_ERROR,
         "emv start magswipe response missing ACK"},
        {"Augusta swipe cut", AUG, bytes("001106"), both, 0, JD_RESULT_DEVICE_ERROR,
         "emv start magswipe response incorrectly formatted"},
        {"Spectrum Pro swipe without DFEE23", SP, bytes("DFEE25020011"), both, 0, JD_RESULT_BADREAD,
         "emv start magstripe failed: swipe data not found"},
        {"Spectrum Pro swipe frame broken", SP, bytes("DFEE25020011DFEE2303020100"), both, 0,
         JD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted"},
        {"unknown card data format", AUG,
         bytes("00110600"
               "33"),
         both, 0, JD_RESULT_UNSUPPORTEDCARD,
         "emv start magswipe failed: card data type unsupported (0x33)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new device for each row keeps the result and error of one row from showing up in the
        // next.
        Device d(r.type);
        Parser p(r.answer);
        EXPECT_EQ(JD_idtech_process_start_payment_result(d.dev, p, nullptr, kEnc, kFallback, kIcc,
                                                         r.interfaces),
                  r.status);
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(d.error(), r.error);
    }
}

TEST(EmvStart, SwipeAnswersOfBothReaders) {
    // Only the track at index 1 is given a length, so the expected track data below is built from
    // that track alone.
    ngapeer::MsrRecord rec;
    rec.track_len[1] = 37;
    rec.masked_status = 0x02 | 0x80;
    rec.enc_status = 0x02 | 0x80;
    // The byte 80 in front is the card data type. The row with 33 in the table of answer codes
    // shows what happens to a type that is not supported.
    const std::string card = std::string(1, '\x80') + rec.build();
    const std::string want = rec.masked_track(1) + "|" + hex(rec.encrypted_track(1));
    struct Row {
        const char *name;
        JD_dev_type_t type;
        std::string answer;
        bool fallback;
    };
    const std::string frame = ngapeer::frame(card);
    // Length of item DFEE23. Below 128 it is a single byte. From 128 to 255 it is 81 followed by
    // the length, so 200 bytes give 81 C8. A frame over 255 bytes would not fit this form.
    std::string len = frame.size() < 128 ? std::string(1, char(frame.size()))
                                         : std::string("\x81") + char(frame.size());
    // The Augusta sends the record bare behind 0600, the Spectrum Pro wraps it in a frame inside
    // the item, and both must give the same track data. Code 0007 rather than 0011 is what marks
    // the swipe as a fallback.
    const Row rows[] = {
        {"Augusta, no chip on the card", JD_DEV_TYPE_IDTECH_AUGUSTA,
         bytes("0011"
               "0600") +
             card,
         false},
        {"Augusta, fallback after a chip failure", JD_DEV_TYPE_IDTECH_AUGUSTA,
         bytes("0007"
               "0600") +
             card,
         true},
        {"Spectrum Pro, the record framed inside DFEE23", JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
         bytes("DFEE25020011"
               "DFEE23") +
             len + frame,
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d(r.type);
        Parser p(r.answer);
        EXPECT_EQ(JD_idtech_process_start_payment_result(d.dev, p, nullptr, kEnc, kFallback, kIcc,
                                                         JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT),
                  JD_IDTECH_START_SWIPED)
            << d.error();
        EXPECT_EQ(d.kv("e_trackdata"), want);
        EXPECT_EQ(d.kv("e_id"), "Drovelle|" + hex(rec.key_serial()));
        EXPECT_STREQ(d.dev->params->get_str(kEnc), "Drovelle");
        // Without a fallback the key is expected to read as empty.
        EXPECT_EQ(d.kv("emv_fallback"), r.fallback ? "chipmalfunction" : "");
    }
}

TEST(EmvContinue, FinalAnswers) {
    struct Row {
        const char *name;
        JD_dev_type_t type;
        std::string answer;
        int ok;
        JD_result_t result;
        const char *error;
        // When true, both goonline and needcomplete must be "yes", since a transaction that goes
        // online has to be completed afterwards.
        bool goonline;
        // Whether the in-EMV flag survives the answer. In these rows it goes only with the offline
        // approval and the bad PIN. The others leave it set, even the decline by the card.
        bool in_emv_after;
    };
    const JD_dev_type_t SP = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, AUG = JD_DEV_TYPE_IDTECH_AUGUSTA;
    // Code 0002 means approved to the complete step but is an error here, so the two steps can't
    // share one table of codes. The first row carries DFEE26 and an empty 99 to check that neither
    // reaches the chip data.
    const Row rows[] = {
        {"go online, Augusta", AUG,
         bytes("0004"
               "00"
               "9F270180"
               "DFEE260100"
               "9900"),
         1, JD_RESULT_SUCCESS, "", true, true},
        {"approved offline, Spectrum Pro", SP,
         bytes("DFEE25020000"
               "9F270140"),
         1, JD_RESULT_SUCCESS, "", false, false},
        {"approved (online code) is unexpected here", AUG, bytes("0002"), 0, JD_RESULT_GENERICFAIL,
         "emv continue - unexpected error code 0x02: APPROVED", false, true},
        {"declined by card", AUG, bytes("0001"), 0, JD_RESULT_CARDDECLINE,
         "emv continue - declined by card", false, true},
        {"bad PIN", AUG, bytes("1001"), 0, JD_RESULT_BADPIN, "emv continue - bad or canceled PIN",
         false, false},
        {"missing code", SP, bytes("9F270140"), 0, JD_RESULT_DEVICE_ERROR,
         "emv continue response is missing the response code", false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d(r.type);
        // Stands for what an earlier start would have stored. The items of this answer must be
        // added behind it, not replace it.
        d.dev->params->insert_str(kIcc, "5F2D026672");
        d.dev->params->insert_bool(kInEmv, true);
        Parser p(r.answer);
        EXPECT_EQ(JD_idtech_process_continue_payment_result(d.dev, p, kIcc, kInEmv), r.ok);
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(d.error(), r.error);
        EXPECT_EQ(d.kv("goonline"), r.goonline ? "yes" : "");
        EXPECT_EQ(d.kv("needcomplete"), r.goonline ? "yes" : "");
        EXPECT_EQ(d.dev->params->has(kInEmv), r.in_emv_after);
        // Chip data is checked only for the rows that succeed.
        if (r.ok) {
            std::string icc = d.kv("icc");
            EXPECT_EQ(icc.substr(0, 10), "5F2D026672") << "starts from the start's chip data";
            EXPECT_NE(icc.find("9F2701"), std::string::npos);
            EXPECT_EQ(icc.find("DFEE26"), std::string::npos);
            EXPECT_EQ(icc.find("9900"), std::string::npos);
        }
    }
}

TEST(EmvComplete, FinalAnswers) {
    struct Row {
        const char *name;
        JD_dev_type_t type;
        std::string answer;
        int ok;
        JD_result_t result;
        const char *error;
    };
    const JD_dev_type_t SP = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, AUG = JD_DEV_TYPE_IDTECH_AUGUSTA;
    // A decline returns 0 like the errors do, but its answer still carries items that must be
    // read. Timeout and unknown codes come without items.
    const Row rows[] = {
        {"approved", SP,
         bytes("DFEE25020002"
               "9F270140"),
         1, JD_RESULT_SUCCESS, ""},
        {"approved offline, Augusta", AUG,
         bytes("0000"
               "00"
               "9F270140"),
         1, JD_RESULT_SUCCESS, ""},
        {"declined", AUG,
         bytes("0003"
               "00"
               "9F270100"),
         0, JD_RESULT_DECLINE, "emv complete - transaction declined"},
        {"timeout", SP, bytes("DFEE25020008"), 0, JD_RESULT_TIMEOUT, "emv complete - timeout"},
        {"other", AUG, bytes("5030"), 0, JD_RESULT_GENERICFAIL,
         "emv complete - unexpected error code 0x5030: EMV NO ONLINE COMM"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d(r.type);
        d.dev->params->insert_bool(kInEmv, true);
        Parser p(r.answer);
        EXPECT_EQ(JD_idtech_process_complete_payment_result(d.dev, p, kInEmv), r.ok);
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(d.error(), r.error);
        // Approved and declined answers both end the transaction: their items are reported and the
        // in-EMV flag is removed. After a timeout or an unexpected code the flag stays.
        bool read_items = r.result == JD_RESULT_SUCCESS || r.result == JD_RESULT_DECLINE;
        EXPECT_EQ(d.dev->params->has(kInEmv), !read_items);
        if (read_items) {
            // Unlike the continue step, nothing from earlier steps is put in front, so the data
            // begins with the first item of this answer.
            EXPECT_EQ(d.kv("icc").substr(0, 6), "9F2701");
        }
    }
}
