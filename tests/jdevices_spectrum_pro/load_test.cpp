// EMV load and PIN pad pairing through the library's calls against the fake
// Spectrum Pro reader: the tables the reader ends up holding, its limits,
// the answers that mean nothing to clear, and when pairing runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sp_rig.h"

using namespace sptest;

namespace {

const char kRid[] = "A000000003";
const char kRid2[] = "A000000004";
const std::string kHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// Terminal capabilities that agree with each approval level's CVM rules.
const char *caps_for(const std::string &loa) {
    switch (loa.empty() ? ' ' : loa[0]) {
        case '1':
            return "E0F0C8";  // PIN and signature
        case '3':
            return "E0D0C8";  // PIN, no signature
        case '2':
        case '5':
            return "E028C8";  // signature, no PIN
        default:
            return "E008C8";  // neither
    }
}

struct Load {
    JD_loaddata_t *ld = JD_load_create();
    explicit Load(const std::string &loa = "3C") {
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, loa.c_str(), 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, caps_for(loa), 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "6000F0A001", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "A1B2C3", 0);
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
        JD_load_set_emvfield(ld, "A0000000041010", JD_LOAD_FIELD_AID_VERSION, "0002", 0);
        JD_load_set_emvfield(ld, "A00000000432", JD_LOAD_FIELD_AID_VERSION, "0001", 0);
        JD_load_add_capk(ld, kRid, "92", "ABCDE", "010001", kHash.c_str());
        JD_load_add_capk(ld, kRid, "94", "C0FFEE", "03", kHash.c_str());
        JD_load_add_capk(ld, kRid2, "F1", "C0FFEE", "03", kHash.c_str());
    }
    ~Load() { JD_load_destroy(ld); }
};

std::vector<std::string> keys_of(const std::map<std::string, std::string> &m) {
    std::vector<std::string> out;
    for (const auto &kv : m) out.push_back(kv.first);
    return out;
}

// The value of one TLV item in a terminal record as the fake keeps it
// (count, then items), read here with single-byte lengths: enough for the
// items a test looks at.
std::string item_of(const std::string &record_hex, const std::string &tag) {
    size_t at = record_hex.find(tag, 4);
    if (at == std::string::npos)
        return "";
    size_t len = std::stoul(record_hex.substr(at + tag.size(), 2), nullptr, 16);
    return record_hex.substr(at + tag.size() + 2, 2 * len);
}

Outcome reopen(Rig &r) {
    EXPECT_EQ(r.close().result, JD_RESULT_SUCCESS);
    return r.open();
}

}  // namespace

TEST(SpectrumProLoad, FullLoadPutsEveryTableOnTheReaderAndPairs) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        spfake::Config c;
        c.pinpad = spfake::Pinpad::Connected;
        Rig r(l, c);
        ASSERT_NE(r.dev, nullptr);
        Load data;
        r.set_load(data.ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        EXPECT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PINPAD);
        size_t from = r.reader->commands().size();

        // A fresh reader: every clear is answered "nothing to clear".
        Outcome o = r.load(true);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(r.commands(from),
                  (std::vector<std::string>{"72460404", "72460403", "72460403", "72460403",
                                            "72460202", "72468803", "72460203", "72460104",
                                            "72460103", "72460103", "72460103", "764638"}));
        spfake::Reader::State st = r.reader->state();
        EXPECT_EQ(keys_of(st.capks),
                  (std::vector<std::string>{"A00000000392", "A00000000394", "A000000004F1"}));
        // RID, index, 01 01, checksum, exponent (4), modulus length
        // (little-endian) and the modulus padded to whole bytes.
        EXPECT_EQ(st.capks["A00000000392"],
                  "A000000003"
                  "92"
                  "0101" +
                      kHash +
                      "00010001"
                      "0300"
                      "0ABCDE");
        EXPECT_EQ(keys_of(st.aids),
                  (std::vector<std::string>{"A0000000031010", "A0000000041010", "A00000000432"}));
        EXPECT_EQ(st.major_config, "33");
        EXPECT_EQ(st.loadid, "A1B2C3");
        EXPECT_EQ(item_of(st.terminal, "9F33"), "E0D0C8");
        EXPECT_EQ(item_of(st.terminal, "DFEE1E"), "B0DC24F0C20E1400");
        EXPECT_EQ(st.pairings, 1);
        EXPECT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PAIRED) << "paired at once";
        EXPECT_EQ(r.info().get("pinpad_status"), "connected and paired");
        Outcome id =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_get_loadidentifier(r.dev, cb, d); });
        EXPECT_EQ(id.get("loadid"), "A1B2C3");

        // The reader holds the tables now: the next load clears them with
        // plain acknowledgements, and the identifier comes back from the
        // reader itself after a reopen.
        ASSERT_EQ(r.load(true).result, JD_RESULT_SUCCESS);
        EXPECT_EQ(r.reader->state().capks.size(), 3u);
        ASSERT_EQ(reopen(r).result, JD_RESULT_SUCCESS);
        Outcome again =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_get_loadidentifier(r.dev, cb, d); });
        EXPECT_EQ(again.get("loadid"), "A1B2C3");
        EXPECT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PAIRED);
    }
}

TEST(SpectrumProLoad, MoreThanSixteenKeysOrAidsEndWithTheReadersLimit) {
    struct Case {
        const char *what;
        bool aids;
        const char *error;
    } cases[] = {
        {"CA keys", false,
         "receive EMV CAPK load response failed: [EMV-L2 Err] CA key list is full (max is 16)"},
        {"AIDs", true,
         "receive EMV AID load response failed: [EMV-L2 Err] AID list is full (max is 16)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(Line::Serial);
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "4C", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E008C8", 0);
        for (int i = 1; i <= 17; ++i) {
            char index[3], aid[32];
            snprintf(index, sizeof index, "%02X", i);
            snprintf(aid, sizeof aid, "%s1010%02X", kRid, i);
            if (c.aids)
                JD_load_set_emvfield(ld, aid, JD_LOAD_FIELD_AID_VERSION, "0002", 0);
            else
                JD_load_add_capk(ld, kRid, index, "C0FFEE", "03", kHash.c_str());
        }
        r.set_load(ld);
        JD_load_destroy(ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        Outcome o = r.load(true);
        EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(o.get("error"), c.error);
        spfake::Reader::State st = r.reader->state();
        EXPECT_EQ((c.aids ? st.aids : st.capks).size(), 16u);
        EXPECT_EQ(st.pairings, 0);
    }
}

TEST(SpectrumProLoad, PairingFollowsTheApprovalLevelAndThePinPad) {
    struct Case {
        const char *loa;
        spfake::Pinpad pinpad;
        bool full;
        bool pairs;
        const char *line;  // the INFO line, "" for none
    } cases[] = {
        {"4C", spfake::Pinpad::Paired, true, false, "4C config selected, skipping pinpad pair"},
        {"5C", spfake::Pinpad::Connected, false, false, "5C config selected, skipping pinpad pair"},
        {"3c", spfake::Pinpad::Connected, false, true,
         "3c config selected, attempting to pair pinpad to reader"},
        {"1C", spfake::Pinpad::Paired, false, false,
         "1C config selected, pinpad already paired to reader"},
        {"1C", spfake::Pinpad::Paired, true, true,
         "1C config selected, attempting to pair pinpad to reader"},
        {"3C", spfake::Pinpad::Absent, true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.loa) + (c.full ? " full" : " partial"));
        spfake::Config cfg;
        cfg.pinpad = c.pinpad;
        Rig r(Line::Serial, cfg);
        Load data(c.loa);
        r.set_load(data.ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        r.capture_log();
        Outcome o = r.load(c.full);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(r.reader->state().pairings, c.pairs ? 1 : 0);
        std::string log = r.log_text();
        if (*c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("config selected"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("pinpad pairing successful") != std::string::npos, c.pairs);
        // A full load forgets the pairing; only a pairing brings it back
        // before the next reader status.
        bool paired = c.pairs || (c.pinpad == spfake::Pinpad::Paired && !c.full);
        uint64_t caps = c.pinpad == spfake::Pinpad::Absent ? JD_SP_CAPS_NO_PINPAD
                        : paired                           ? JD_SP_CAPS_PAIRED
                                                           : JD_SP_CAPS_PINPAD;
        EXPECT_EQ(JD_dev_capabilities(r.dev), caps);
    }
}

TEST(SpectrumProLoad, APairingRefusalEndsTheLoadWithWhatToDo) {
    for (uint16_t code : {uint16_t(0x9061), uint16_t(0x9062)}) {
        SCOPED_TRACE(code);
        Rig r(Line::Serial);
        Load data;
        r.set_load(data.ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.nak["764638"] = code;
        r.reader->set_options(o);
        size_t from = r.reader->commands().size();
        Outcome out = r.load(true);
        EXPECT_EQ(out.result, JD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(out.get("error"),
                  "pinpad pairing failed - enable removal detection on pinpad + reader, and make "
                  "sure that a pairing key was injected into both devices by ID TECH");
        std::vector<std::string> sent = r.commands(from);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "764638"), 1) << "not resent";
        // What was loaded before stays; the pairing the full load dropped
        // is not claimed.
        EXPECT_EQ(r.reader->state().capks.size(), 3u);
        EXPECT_EQ(r.reader->state().loadid, "A1B2C3");
        EXPECT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PINPAD);
    }
}

TEST(SpectrumProLoad, CaKeyRecordsCarryTheChecksumTheReaderVerifies) {
    // The reader hashes RID, index, modulus and exponent (without leading
    // zero bytes): SHA-1 of A000000003 92 ABCDEF 010001. A key whose
    // checksum disagrees is refused.
    const std::string good = "31FC84A7BC32D5589023671BDD734D5D01D03BE1";
    struct Case {
        const char *what;
        std::string checksum;
        JD_result_t result;
    } cases[] = {
        {"matching", good, JD_RESULT_SUCCESS},
        {"wrong", kHash, JD_RESULT_GENERICFAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(Line::Serial);
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "4C", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E008C8", 0);
        JD_load_add_capk(ld, kRid, "92", "ABCDEF", "010001", c.checksum.c_str());
        r.set_load(ld);
        JD_load_destroy(ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.check_capk_hash = true;
        r.reader->set_options(o);
        Outcome out = r.load(false);
        EXPECT_EQ(out.result, c.result) << out.get("error");
        if (c.result != JD_RESULT_SUCCESS) {
            EXPECT_EQ(out.get("error"),
                      "receive EMV CAPK load response failed: [EMV-L2 Err] Wrong CA key hash");
        }
        EXPECT_EQ(r.reader->state().capks.size(), c.result == JD_RESULT_SUCCESS ? 1u : 0u);
    }
}

TEST(SpectrumProLoad, LoadDataTheTerminalStepCannotUseEndsTheLoad) {
    struct Case {
        const char *loa, *caps, *error;
    } cases[] = {
        // An identifier outside 1C..5C has no text of its own from the
        // builders; the load still fails with one.
        {"9C", "E008C8", "[Terminal] Couldn't retrieve LOA ID for major terminal config"},
        {"", "E008C8", "[Terminal] Couldn't retrieve LOA ID for major terminal config"},
        {"3C", "E0F0C8",
         "[Terminal] device cannot support signature CVM, please disable Signature in merchant "
         "EMV settings"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loa);
        Rig r(Line::Serial);
        JD_loaddata_t *ld = JD_load_create();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, c.loa, 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, c.caps, 0);
        r.set_load(ld);
        JD_load_destroy(ld);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        size_t from = r.reader->commands().size();
        Outcome out = r.load(true);
        EXPECT_EQ(out.result, JD_RESULT_GENERICFAIL);
        EXPECT_EQ(out.get("error"), c.error);
        // Found before the first table is cleared: nothing reaches the reader.
        EXPECT_EQ(r.commands(from), std::vector<std::string>{});
    }
}

// A load, full or not, that has nothing for the reader (no field, key or
// application: what a terminal without EMV gets) leaves its tables as they
// were and ends as a load with nothing to do. Data a record cannot be
// built from stops the load before the first clear.
TEST(SpectrumProLoad, NothingIsClearedBeforeItsReplacementIsInHand) {
    Rig r(Line::Serial);
    Load data;
    r.set_load(data.ld);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    ASSERT_EQ(r.load(true).result, JD_RESULT_SUCCESS);
    const spfake::Reader::State loaded = r.reader->state();
    ASSERT_EQ(loaded.capks.size(), 3u);

    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        JD_loaddata_t *none = JD_load_create();
        r.set_load(none);
        JD_load_destroy(none);
        size_t from = r.reader->commands().size();
        Outcome o = r.load(full);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(r.commands(from), std::vector<std::string>{});
        r.set_load(nullptr);
        EXPECT_EQ(r.load(full).result, JD_RESULT_SUCCESS);
        EXPECT_EQ(r.commands(from), std::vector<std::string>{});
    }

    Load bad;
    JD_load_add_capk(bad.ld, kRid2, "F2", "C0FFEE", "03", "0123");  // a checksum too short
    r.set_load(bad.ld);
    size_t from = r.reader->commands().size();
    Outcome o = r.load(true);
    EXPECT_EQ(o.result, JD_RESULT_GENERICFAIL);
    EXPECT_EQ(o.get("error"), "Invalid CAPK checksum length: 2 bytes");
    EXPECT_EQ(r.commands(from), std::vector<std::string>{});

    const spfake::Reader::State after = r.reader->state();
    EXPECT_EQ(after.capks, loaded.capks);
    EXPECT_EQ(after.aids, loaded.aids);
    EXPECT_EQ(after.terminal, loaded.terminal);
}

TEST(SpectrumProLoad, LoadAndUploadAreRefusedUnderAnOpenChipTransaction) {
    Rig r(Line::Serial);
    Load data;
    r.set_load(data.ld);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    size_t from = r.reader->commands().size();
    // What the chip start leaves behind once its request went out.
    r.dev->params->insert_bool(JD_SP_KEY_IN_EMV, true);
    Outcome o;
    EXPECT_EQ(JD_dev_load(r.dev, 1, outcome_cb, &o), JD_RESULT_CANNOTRUN);
    const std::string image(300, 'x');
    EXPECT_EQ(JD_dev_upload_file_data(r.dev, reinterpret_cast<const unsigned char *>(image.data()),
                                      image.size(), "SP K21 APP V1.00.000.bin", outcome_cb, &o),
              JD_RESULT_CANNOTRUN);
    EXPECT_TRUE(r.commands(from).empty());
    EXPECT_TRUE(r.dev->params->get_bool(JD_SP_KEY_IN_EMV)) << "the transaction is still open";
}

// A full load that ends before its pairing step (no load data at all, or
// data it cannot use) leaves the pairing as the reader has it: the PIN pad
// still takes PINs afterwards.
TEST(SpectrumProLoad, AFullLoadThatNeverReachesPairingKeepsThePairing) {
    struct Case {
        const char *name;
        bool data;
        const char *loa;  // with data: an approval level the load refuses
    } cases[] = {{"no load data", false, ""}, {"unusable approval level", true, "ZZ"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(Line::Serial);
        Load data(c.loa);
        r.set_load(c.data ? data.ld : nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        ASSERT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PAIRED);
        Outcome o = r.load(true);
        EXPECT_EQ(o.result == JD_RESULT_SUCCESS, !c.data) << o.get("error");
        EXPECT_EQ(r.reader->state().pairings, 0);
        EXPECT_EQ(JD_dev_capabilities(r.dev), JD_SP_CAPS_PAIRED);
        Outcome pin;
        int rc = JD_dev_pin(r.dev, "4761739001010010", JD_PIN_TYPE_DUKPT, outcome_cb, &pin);
        EXPECT_EQ(rc, 1) << "not FUNCNOTSUPPORTED";
        if (rc == 1) {
            EXPECT_TRUE(r.until([&] { return pin.count > 0; }));
        }
    }
}
