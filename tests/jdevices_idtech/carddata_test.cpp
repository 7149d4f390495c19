// Card data: the encrypted magnetic-stripe record (built by the record
// builder the fakes use), the end-to-end type names and TLV items with the
// readers' "not plain" flags.
#include "idtech_fixture.h"
#include "nga_peer.h"

using namespace idtest;
using ngapeer::MsrRecord;

namespace {

// Type 1 (Drovelle), track 2 of 37 masked and encrypted, serial and KSN.
MsrRecord card() {
    // Track indexes count from 0, so track_len[1] is track 2 and bit 1 (0x02) stands for it in
    // both status bytes. Bit 0x80 of enc_status announces the KSN. The tests change single fields
    // of this record, so its defaults must stay a record that reads successfully.
    MsrRecord r;
    r.track_len[1] = 37;
    r.masked_status = 0x02 | 0x80;
    r.enc_status = 0x02 | 0x80;
    return r;
}

// Holds copies of everything a read produced, so the tests can compare it after the device and its
// key-value store are gone.
struct Read {
    JD_result_t result;
    std::string error;
    JD_idtech_msr msr;
    std::string e_track, e_id;
};

// Builds the record, reads it on a new device and collects the outcome. Without a stored serial
// number the info store stays empty and the record's own serial is accepted. With one, a different
// serial in the record counts as a device swap.
Read read(const MsrRecord &rec, const char *stored_serial = nullptr) {
    Device d;
    J_kvs_t *info = J_kvs_create(0);
    if (stored_serial)
        J_kvs_set(info, "serialnum", stored_serial);
    Parser p(rec.build());
    Read out{};
    const char *err = nullptr;
    out.result = JD_idtech_read_msr(d.dev, info, p, &err, &out.msr);
    // The error pointer stays null on success and is turned into an empty string, which lets rows
    // without an error compare against "".
    out.error = err ? err : "";
    out.e_track = d.kv("e_trackdata");
    out.e_id = d.kv("e_id");
    J_kvs_destroy(info);
    return out;
}

}  // namespace

// Encrypted lengths are the track lengths after padding: 37 becomes 40, 60 becomes 64, and 76
// under AES becomes 80. TransArmor does not follow the track that way and gives 344 for the same
// 37 characters. The reader has to work these lengths out correctly, or every field behind the
// tracks would be read from the wrong place.
TEST(MsrRecord, EncryptedLengthsAndWhatReachesTheResult) {
    struct Row {
        const char *name;
        MsrRecord rec;
        unsigned e2e;
        unsigned enc_len[3];
    };
    MsrRecord aes;
    aes.track_len[0] = 76;
    aes.masked_status = 0x01 | 0x10;  // AES
    aes.enc_status = 0x01;
    MsrRecord ta = card();
    ta.options = true;
    // Bit 0x02 says that the options byte names the encryption type, and the type field starts at
    // bit 2. Here the field is 0. The hashes record below leaves bit 0x02 clear, so its type still
    // comes from the masked status.
    ta.options_byte = 0x02;  // type field 0: TransArmor
    MsrRecord both = card();
    both.track_len[0] = 60;
    both.masked_status |= 0x01;
    both.enc_status |= 0x01;
    MsrRecord hashes = card();
    hashes.options = true;
    hashes.options_byte = 0x01 | 0x20;  // 32-byte hashes, MAC
    hashes.enc_status |= 0x10;          // hash of track 2
    MsrRecord zero_lead = card();
    zero_lead.options = true;
    zero_lead.options_lead = 0;  // options byte not there: type from the masked status
    const Row rows[] = {
        {"type 1, tracks 0/37/0", card(), JD_IDTECH_E2E_DROVELLE, {0, 40, 0}},
        {"AES, track 1 of 76", aes, JD_IDTECH_E2E_AES, {80, 0, 0}},
        {"TransArmor", ta, JD_IDTECH_E2E_TRANSARMOR, {0, 344, 0}},
        {"tracks 1 and 2", both, JD_IDTECH_E2E_DROVELLE, {64, 40, 0}},
        {"32-byte hashes and a MAC", hashes, JD_IDTECH_E2E_DROVELLE, {0, 40, 0}},
        {"options lead 0", zero_lead, JD_IDTECH_E2E_DROVELLE, {0, 40, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Read got = read(r.rec);
        ASSERT_EQ(got.result, JD_RESULT_SUCCESS) << got.error;
        EXPECT_EQ(got.msr.e2e, r.e2e);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(got.msr.enc_len[i], r.enc_len[i]) << i;
        // masked 1, masked 2, "|" encrypted 1, "|" encrypted 2, for tracks with both.
        std::string want;
        // A track counts only when it has a length and both its masked and its encrypted bit. The
        // shift binds tighter than the &, so each test picks bit i. The loops stop at 2 because
        // track 3 never reaches the result.
        for (int i = 0; i < 2; ++i)
            if (r.rec.track_len[i] && (r.rec.masked_status >> i & 1) && (r.rec.enc_status >> i & 1))
                want += r.rec.masked_track(i);
        for (int i = 0; i < 2; ++i)
            if (r.rec.track_len[i] && (r.rec.masked_status >> i & 1) && (r.rec.enc_status >> i & 1))
                want += "|" + hex(r.rec.encrypted_track(i));
        EXPECT_EQ(got.e_track, want);
        // The key id is built only from a record that announces a KSN. The AES record has none,
        // and its e_id must stay empty instead of holding a type name with nothing behind it.
        if (r.rec.enc_status & 0x80) {
            EXPECT_EQ(got.e_id,
                      std::string(JD_idtech_e2e_to_string(r.e2e)) + "|" + hex(r.rec.key_serial()));
        } else {
            EXPECT_EQ(got.e_id, "");
        }
    }
}

// Each row changes the good record in one respect, so the error text can be tied to that change.
// For the type field, 0x12 has bit 0x02 set and 0x12 >> 2 is 4, a type the reader does not know.
// The 300-byte MAC is the one row that succeeds: its length is more than one byte can hold, and
// the reader still finds the end of the record.
TEST(MsrRecord, Failures) {
    struct Row {
        const char *name;
        std::function<void(MsrRecord &)> change;
        JD_result_t result;
        const char *error;
    };
    const Row rows[] = {
        {"track 3 only",
         [](MsrRecord &r) {
             r.track_len[1] = 0;
             r.track_len[2] = 50;
             r.masked_status = 0x04 | 0x80;
             r.enc_status = 0x04 | 0x80;
         },
         JD_RESULT_UNSUPPORTEDCARD,
         "masked+encrypted track data missing (need at least one track with both)"},
        {"masked track 2 without its encrypted form", [](MsrRecord &r) { r.enc_status = 0x80; },
         JD_RESULT_UNSUPPORTEDCARD,
         "masked+encrypted track data missing (need at least one track with both)"},
        {"another reader's serial number", [](MsrRecord &) {}, JD_RESULT_DEVICE_SWAPPED,
         "Unexpected device swap! Device serial number in MSR card data doesn't match stored "
         "value."},
        {"a trailing byte", [](MsrRecord &r) { r.trailing = std::string(1, '\0'); },
         JD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message."},
        {"track 2 over 40", [](MsrRecord &r) { r.track_len[1] = 41; }, JD_RESULT_DEVICE_ERROR,
         "card data corrupted, track length 2 exceeds max (40 chars)"},
        {"type field 4",
         [](MsrRecord &r) {
             r.options = true;
             r.options_byte = 0x12;
         },
         JD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type"},
        {"no KSN for type 1", [](MsrRecord &r) { r.enc_status &= 0x7F; }, JD_RESULT_DEVICE_ERROR,
         "DUKPT KSN missing from card data"},
        {"no key id for TransArmor",
         [](MsrRecord &r) {
             r.options = true;
             r.options_byte = 0x02;
             r.enc_status &= 0x7F;
         },
         JD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data"},
        {"a KSN with AES", [](MsrRecord &r) { r.masked_status |= 0x10; },
         JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type"},
        {"KSN cut short", [](MsrRecord &r) { r.ksn = "12345"; }, JD_RESULT_DEVICE_ERROR,
         "Auxiliary encryption info (KSN/KeyID) incorrectly formatted"},
        {"a 300-byte MAC is read past",
         [](MsrRecord &r) {
             r.options = true;
             r.options_byte = 0x20;
             r.mac = std::string(300, 'm');
             r.trailing.clear();
         },
         JD_RESULT_SUCCESS, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        MsrRecord rec = card();
        r.change(rec);
        // The swap row leaves the record alone and is recognized by its name, since what differs
        // there is the stored serial. The other rows store the serial that the record carries, so
        // they get past that check to their own failure.
        Read got =
            read(rec, std::string(r.name) == "another reader's serial number" ? "9999999999"
                                                                              : "0123456789");
        EXPECT_EQ(got.result, r.result);
        EXPECT_EQ(got.error, r.error);
        // Track data must be handed over only after the whole record has been accepted. A fault
        // found late, such as the trailing byte, would otherwise leave card data behind from a
        // read that failed.
        if (r.result != JD_RESULT_SUCCESS) {
            EXPECT_EQ(got.e_track, "") << "card data of a failed read reached the result";
        }
    }
    // Cut records: every prefix of a good record fails cleanly, never reads past it.
    const std::string whole = card().build();
    // The bound leaves out the full length, which is the only one that may succeed. Every cut,
    // including the empty record at n = 0, must also set an error text. The calls pass null for
    // the info store and the output record.
    for (size_t n = 0; n < whole.size(); ++n) {
        Device d;
        Parser p(whole.substr(0, n));
        const char *err = nullptr;
        EXPECT_NE(JD_idtech_read_msr(d.dev, nullptr, p, &err, nullptr), JD_RESULT_SUCCESS) << n;
        EXPECT_NE(err, nullptr);
    }
}

// Types 0 and 7 lie outside the known range and print as "ERROR". The way back ignores case and
// returns 0 for an unknown name or a null pointer, so 0 is the value to test for failure.
TEST(E2eNames, BothWays) {
    const char *names[] = {"ERROR",   "Drovelle", "AES",          "TransArmor",
                           "Voltage", "VISA FPE", "Verifone FPE", "ERROR"};
    for (unsigned t = 0; t < 8; ++t) EXPECT_STREQ(JD_idtech_e2e_to_string(t), names[t]);
    EXPECT_EQ(JD_idtech_string_to_e2e("transarmor"), 3u);
    EXPECT_EQ(JD_idtech_string_to_e2e("verifone fpe"), 6u);
    EXPECT_EQ(JD_idtech_string_to_e2e("DES"), 0u);
    EXPECT_EQ(JD_idtech_string_to_e2e(nullptr), 0u);
}

TEST(Tlv, WriteLengths) {
    struct Row {
        size_t bytes;
        const char *length;
    };
    // The length counts bytes, half the number of hex digits. Up to 127 it takes one byte. From
    // 128 on a leading byte tells how many length bytes follow: 128 is 81 80, and 300 is 82 01 2C.
    for (const Row &r : {Row{300, "82012C"}, Row{128, "8180"}, Row{127, "7F"}, Row{1, "01"}}) {
        J_buf_t b;
        std::string value(r.bytes * 2, 'A');
        ASSERT_EQ(JD_idtech_write_tlv_hex(&b, "DFEE1A", value.c_str()), 1);
        EXPECT_EQ(text(b), "DFEE1A" + std::string(r.length) + value) << r.bytes;
    }
    // An empty tag, an empty value and an odd number of digits are refused. So are 131072 digits,
    // which are 65536 bytes, one more than two length bytes can express. The buffer is compared
    // once at the end, proving that no refused call appended anything.
    J_buf_t b;
    EXPECT_EQ(JD_idtech_write_tlv_hex(&b, "", "00"), 0);
    EXPECT_EQ(JD_idtech_write_tlv_hex(&b, "9F02", ""), 0);
    EXPECT_EQ(JD_idtech_write_tlv_hex(&b, "9F02", "123"), 0);
    EXPECT_EQ(JD_idtech_write_tlv_hex(&b, "9F02", std::string(131072, '0').c_str()), 0);
    // Padding to 12 digits turns 123 into 000000000123, six bytes. A width of 0 pads only to an
    // even count, so 2 becomes 02. A value longer than the width is refused and not cut.
    EXPECT_EQ(JD_idtech_write_tlv_hex_leftpad(&b, "9F02", "123", 12), 1);
    EXPECT_EQ(JD_idtech_write_tlv_hex_leftpad(&b, "5F36", "2", 0), 1);
    EXPECT_EQ(JD_idtech_write_tlv_hex_leftpad(&b, "5F36", "123", 2), 0);
    EXPECT_EQ(text(b),
              "9F0206000000000123"
              "5F360102");
}

// Bits 5 and 6 of a long-form length byte are flags, and the low bits count the length bytes. A1
// is 81 with 0x20 added, C1 is 81 with 0x40. The returned item has the flags removed, so it is
// ordinary TLV again, while a roundabout length such as 82 00 03 is kept as it came.
TEST(Tlv, ReadItemsWithFlags) {
    struct Row {
        const char *name;
        std::string in;
        bool ok;
        const char *item, *value;
        bool f5, f6;
        size_t left;
    };
    const std::string v16(16, '\x33');
    const Row rows[] = {
        {"short form", bytes("9F02020123FF"), true, "9F02020123", "0123", false, false, 1},
        {"A1 10 is 16 bytes with bit 5", bytes("DFEF4DA110") + v16, true,
         "DFEF4D8110"
         "33333333333333333333333333333333",
         "33333333333333333333333333333333", true, false, 0},
        {"C1 with bit 6", bytes("57C102AABB"), true, "578102AABB", "AABB", false, true, 0},
        {"two length bytes", bytes("DF25820003AABBCC"), true, "DF25820003AABBCC", "AABBCC", false,
         false, 0},
        {"empty value", bytes("DFEE1200"), true, "DFEE1200", "", false, false, 0},
        {"value cut short", bytes("9F020501"), false, nullptr, nullptr, false, false, 0},
        {"length bytes missing", bytes("9F0282"), false, nullptr, nullptr, false, false, 0},
        {"too many length bytes", bytes("9F02850000000001AA"), false, nullptr, nullptr, false,
         false, 6},
        {"tag cut", bytes("9F"), false, nullptr, nullptr, false, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Parser p(r.in);
        char *value = nullptr;
        // The value 9 is neither 0 nor 1, so a successful read has to write both flags. A failed
        // read returns null for the item and the value alike.
        int f5 = 9, f6 = 9;
        char *item = JD_idtech_read_next_tlv_strdup(p, &value, &f5, &f6);
        if (r.ok) {
            ASSERT_NE(item, nullptr);
            EXPECT_STREQ(item, r.item);
            EXPECT_STREQ(value, r.value);
            EXPECT_EQ(f5, r.f5);
            EXPECT_EQ(f6, r.f6);
        } else {
            EXPECT_EQ(item, nullptr);
            EXPECT_EQ(value, nullptr);
        }
        // A failed read does not put back what it took. In the row with 85, three of nine bytes
        // are gone, the tag and the length byte, and six remain. A caller cannot retry from the
        // same place.
        EXPECT_EQ(J_parser_len(p), r.left);
        free(item);
        free(value);
    }
}
