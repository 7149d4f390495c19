// The EMV configuration upload against the fake terminal's table store:
// the order of the table commands, every record read back at its offsets
// and compared with the load data, the table result codes, the wait until
// the terminal applied the load, and the two answers D18 and D25 come in.
#include "xpi_rig.h"

namespace {

using namespace xpitest;

const char kVisa[] = "A000000003";
const char kMc[] = "A000000004";
// A modulus and an exponent with 0x03 bytes in them: the frame must be cut
// by its length.
const char kModulus[] = "03A1B2C3D4E5F60003FF";
const char kChecksum[] = "0102030405060708090A0B0C0D0E0F1011121314";

JD_loaddata_t *two_rids() {
    JD_loaddata_t *ld = JD_load_create();
    auto set = [&](const char *key, JD_load_field_t f, const char *v, int cless = 0) {
        JD_load_set_emvfield(ld, key, f, v, cless);
    };
    set("", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00");
    set("", JD_LOAD_FIELD_COUNTRYCODE, "840");
    set("", JD_LOAD_FIELD_CURRENCYCODE, "0840");
    set("", JD_LOAD_FIELD_TERMTYPE, "22");
    set("", JD_LOAD_FIELD_TERMCAPS, "E0F8C8");
    set("", JD_LOAD_FIELD_ADDLTERMCAPS, "F000F0A001");
    set("", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800");
    set("", JD_LOAD_FIELD_TAC_DENY, "0010000000");
    set("", JD_LOAD_FIELD_TAC_ONLINE, "DC4004F800");
    set("", JD_LOAD_FIELD_DEFAULT_TDOL, "9F0802");
    set("", JD_LOAD_FIELD_DEFAULT_DDOL, "9F3704");
    set("", JD_LOAD_FIELD_TARGET_PERCENT_RANDOM, "20");
    set("", JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "5.00");
    set("", JD_LOAD_FIELD_MAX_PERCENT_BIASED, "50");
    set(kVisa, JD_LOAD_FIELD_DESCRIPTION, "VISA CREDIT");
    set(kMc, JD_LOAD_FIELD_DESCRIPTION, "MASTERCARD");
    set("A0000000031010", JD_LOAD_FIELD_AID_VERSION, "008C");
    set("A0000000031010", JD_LOAD_FIELD_PARTIAL_MATCHING, "1");
    set("A0000000041010", JD_LOAD_FIELD_AID_VERSION, "0002");
    set("A0000000032010", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0", 1);
    set("A0000000043060", JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0", 1);
    set(kVisa, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "50.00", 1);
    set(kMc, JD_LOAD_FIELD_CTLS_NOCVM_LIMIT, "25.00", 1);
    set(kMc, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", 1);
    set(kMc, JD_LOAD_FIELD_CTLS_DEFAULT_UDOL, "9F6A04", 1);
    JD_load_add_capk(ld, kVisa, "92", kModulus, "03", kChecksum);
    JD_load_add_capk(ld, kVisa, "94", "B0C1D2", "010001", kChecksum);
    JD_load_add_capk(ld, kMc, "05", kModulus, "03", kChecksum);
    return ld;
}

struct Loader : Rig {
    explicit Loader(JD_loaddata_t *ld) {
        term = fakexpi::Terminal::pty();
        if (term)
            dev = JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_VERIFONE_VX,
                            term->device_path().c_str(), ld, 0);
        JD_load_destroy(ld);
        if (!dev || open().result != JD_RESULT_SUCCESS)
            ADD_FAILURE() << "terminal did not open";
    }
    Outcome load() {
        return run([&](JD_done_cb cb, void *d) { return JD_dev_load(dev, 0, cb, d); }, 90000);
    }
    fakexpi::Tables tables() const { return term->state().tables; }
};

std::vector<std::string> expected_sequence() {
    return {"D12", "D16", "D15", "D11", "D11", "D15", "D11", "D13", "D13", "D16", "D14", "D14",
            "D16", "D17", "D17", "D17", "D17", "D16", "D19", "D19", "D21", "D23", "D18", "D25"};
}

TEST(XpiLoad, TwoRidsWriteEveryTableInOrder) {
    Loader rig(two_rids());
    size_t from = rig.mark();
    Outcome o = rig.load();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    fakexpi::Tables t = rig.tables();
    EXPECT_EQ(t.sequence, expected_sequence());
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    EXPECT_EQ(t.declared, (std::map<int, int>{{1, 2}, {2, 2}, {3, 4}, {4, 2}}));

    // The loading prompt first; after the tables the status poll, the
    // timer values and the reset.
    std::vector<std::string> cmds = rig.commands(from);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), "S14");
    std::vector<std::string> tail(cmds.end() - 4, cmds.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"S95", "S07", "S00211", "S01"}));
    EXPECT_EQ(shown(rig.sent(from).end()[-3]), "S0700|00|00");

    ASSERT_EQ(t.schemes.size(), 2u);
    EXPECT_EQ(t.schemes[0]["index"], "00");
    EXPECT_EQ(t.schemes[1]["index"], "01");
    EXPECT_EQ(t.schemes[1]["index_byte"], "01000000");
    EXPECT_EQ(t.schemes[0]["description"], "VISA CREDIT");
    EXPECT_EQ(t.schemes[1]["rid"], kMc);
    EXPECT_EQ(t.schemes[1]["csn"], "A000000004.CSN");

    ASSERT_EQ(t.capks.size(), 3u);
    EXPECT_EQ(t.capks[0]["rid"], kVisa);
    EXPECT_EQ(t.capks[0]["index"], "92");
    EXPECT_EQ(t.capks[0]["modulus"], kModulus);
    EXPECT_EQ(t.capks[0]["exponent"], "03");
    EXPECT_EQ(t.capks[0]["checksum"], kChecksum);
    EXPECT_EQ(t.capks[1]["exponent"], "010001");
    EXPECT_EQ(t.capks[2]["rid"], kMc);

    ASSERT_EQ(t.aids.size(), 2u);
    EXPECT_EQ(t.aids[0]["aid"], "A0000000031010");
    EXPECT_EQ(t.aids[0]["position"], "01");
    EXPECT_EQ(t.aids[0]["partial"], "02");
    EXPECT_EQ(t.aids[0]["version"], "008C");
    EXPECT_EQ(t.aids[1]["rid_index"], "01");
    EXPECT_EQ(t.aids[1]["partial"], "01");
    EXPECT_EQ(t.aids[1]["description"], "MASTERCARD");  // the RID's, for want of its own

    ASSERT_EQ(t.mvt.size(), 2u);
    EXPECT_EQ(t.mvt[1]["index_bcd"], "0001");
    EXPECT_EQ(t.mvt[0]["floor"], "00001000");      // 10.00 in BCD hundredths
    EXPECT_EQ(t.mvt[0]["threshold"], "00000500");  // 5.00, the same encoding
    EXPECT_EQ(t.mvt[0]["target_percent"], "0014");
    EXPECT_EQ(t.mvt[0]["max_percent"], "0032");
    EXPECT_EQ(t.mvt[0]["country"], "0840");
    EXPECT_EQ(t.mvt[0]["currency"], "0840");
    EXPECT_EQ(t.mvt[0]["termcaps"], "E0F8C8");
    EXPECT_EQ(t.mvt[0]["tac_default"], "DC4000A800");
    EXPECT_EQ(t.mvt[0]["tdol"], "9F0802");
    EXPECT_EQ(t.mvt[0]["serial"], "80112233");
    EXPECT_EQ(t.mvt[0]["ff"], "FFFF");

    ASSERT_EQ(t.eest.size(), 4u);
    const char *aids[] = {"A0000000031010", "A0000000032010", "A0000000041010", "A0000000043060"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(t.eest[i]["number"], "00" + std::to_string(i));
        EXPECT_EQ(t.eest[i]["number2"], "0" + std::to_string(i));
        EXPECT_EQ(t.eest[i]["aid"], aids[i]);
    }
    EXPECT_EQ(t.eest[0]["scheme"], "06");
    EXPECT_EQ(t.eest[0]["value"], "192");
    EXPECT_EQ(t.eest[0]["partial"], "1");
    EXPECT_EQ(t.eest[2]["scheme"], "01");
    EXPECT_EQ(t.eest[2]["value"], "209");
    EXPECT_EQ(t.eest[1]["cless"], "1");
    EXPECT_EQ(t.eest[2]["cless"], "1");  // its RID has contactless data

    ASSERT_EQ(t.emvt.size(), 2u);
    EXPECT_EQ(t.emvt[0]["name"], "VISA");
    EXPECT_EQ(t.emvt[0]["floor"], "1000");
    EXPECT_EQ(t.emvt[0]["nocvm_limit"], "5000");
    EXPECT_EQ(t.emvt[0]["visa"], "B2000000");
    EXPECT_EQ(t.emvt[1]["name"], "MASTERCARD");
    EXPECT_EQ(t.emvt[1]["visa"], "00000000");
    EXPECT_EQ(t.emvt[1]["ctls_floor"], "10000");
    EXPECT_EQ(t.emvt[1]["country"], "840");
    EXPECT_EQ(t.emvt[1]["index2"], "01");

    // The no-CVM capabilities of E0F8C8 are E008C8.
    ASSERT_EQ(t.paypass.size(), 2u);
    EXPECT_EQ(t.paypass[0]["index"], "001");
    EXPECT_EQ(t.paypass[0]["caps23"], "F8");
    EXPECT_EQ(t.paypass[0]["nocvm23"], "08");
    EXPECT_EQ(t.paypass[0]["udol"], "9F6A04");
    EXPECT_EQ(t.paypass[0]["nocvm_limit"], "2500");
    EXPECT_EQ(t.paypass[1]["termcaps"], "E0F8C8");
    EXPECT_EQ(t.paypass[1]["nocvm23"], "08");
    EXPECT_EQ(t.paypass[1]["ctls_floor"], "10000");
    EXPECT_EQ(t.flags, "1100010100000000");
}

TEST(XpiLoad, NoCvmCapabilities) {
    struct Case {
        const char *in, *out;
    };
    for (const Case &c :
         {Case{"E0F8C8", "E008C8"}, Case{"e0f8c8", "E008C8"}, Case{"00F000", "000000"},
          Case{"E0F8XYZZ99", "E0F8XYZZ"},
          // Longer hex text is hex all the same; short text is padded.
          Case{"00E0F8C8", "E008C8"}, Case{"E0F8C8FF", "E0F808FF"}, Case{"F8C8", "0008C8"},
          // Too long for the number: kept as text.
          Case{"E0F8C8E0F8C8E0F8C8", "E0F8C8E0"}})
        EXPECT_EQ(JD_xpi_nocvm_caps(c.in), c.out) << c.in;
}

// An AID of a scheme the terminal does not know counts in the EEST table
// but gets no record; without Mastercard contactless data no PayPass
// record is sent.
TEST(XpiLoad, UnknownSchemeAndNoMastercardContactless) {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0", 0);
    JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_AID_VERSION, "008C", 0);
    JD_load_set_emvfield(ld, "A0000000980840", JD_LOAD_FIELD_AID_VERSION, "0001", 0);

    JD_load_set_emvfield(ld, "A0000000041010", JD_LOAD_FIELD_AID_VERSION, "0002", 0);
    Loader rig(ld);
    Outcome o = rig.load();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    fakexpi::Tables t = rig.tables();
    EXPECT_EQ(t.declared[3], 3);
    // The terminal sees the count it was given differ from what came.
    EXPECT_EQ(t.problems, std::vector<std::string>{"table 3: 3 declared, 2 written"});
    ASSERT_EQ(t.eest.size(), 2u);
    EXPECT_EQ(t.eest[0]["aid"], "A0000000031010");
    EXPECT_EQ(t.eest[1]["aid"], "A0000000041010");
    EXPECT_EQ(t.eest[1]["number"], "001");
    ASSERT_EQ(t.emvt.size(), 3u);
    EXPECT_EQ(t.emvt[2]["name"], "OTHER: 98");
    EXPECT_TRUE(t.paypass.empty());
    ASSERT_EQ(t.aids.size(), 3u);
    EXPECT_EQ(t.aids[0]["description"], "UNKNOWN");
    for (const std::string &c : t.sequence) EXPECT_TRUE(c != "D21" && c != "D23") << c;
}

// A table result code other than 0 ends the load at that command with its text.
TEST(XpiLoad, TableFailureStopsTheLoad) {
    struct Case {
        const char *command;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"D12", 1, "Failure. Wrong or invalid parameter"},
        {"D15", 2, "Invalid data format"},
        {"D11", 4, "Error opening file"},
        {"D13", 5, "Error reading file"},
        {"D14", 6, "Error writing to file"},
        {"D16", 7, "Error closing file"},
        {"D17", 8, "Error in table record"},
        {"D19", 9, "Table filename duplication"},
        {"D23", 3, "Unknown response code (3)"},
        {"D18", 8, "Error in table record"},
        {"D25", 1, "Failure. Wrong or invalid parameter"},
    };
    Loader rig(two_rids());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        rig.term->with_state([&](fakexpi::State &s) {
            s.tables = {};
            s.table_error[c.command] = c.code;
        });
        size_t from = rig.mark();
        Outcome o = rig.load();
        EXPECT_EQ(o.result, JD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(o.get("error"), c.text);
        std::vector<std::string> seq = rig.tables().sequence;
        ASSERT_FALSE(seq.empty());
        EXPECT_EQ(seq.back(), c.command);
        std::vector<std::string> cmds = rig.commands(from);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "S07"), 0);
    }
    // The terminal takes the next load.
    rig.term->with_state([](fakexpi::State &s) { s.tables = {}; });
    EXPECT_EQ(rig.load().result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.tables().sequence, expected_sequence());
}

// The terminal answers "99" while it applies the load: each answer is
// followed by a new request; silence gets a new request after a while.
TEST(XpiLoad, WaitsUntilTheTerminalAppliedTheLoad) {
    Loader rig(two_rids());
    rig.term->with_state([](fakexpi::State &s) { s.load_busy = 3; });
    size_t from = rig.mark();
    ASSERT_EQ(rig.load().result, JD_RESULT_SUCCESS);
    std::vector<std::string> cmds = rig.commands(from);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "S95"), 4);

    rig.term->arm(fault(fakexpi::FaultKind::Mute, "S95"));
    from = rig.mark();
    ASSERT_EQ(rig.load().result, JD_RESULT_SUCCESS);
    cmds = rig.commands(from);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "S95"), 2);
    EXPECT_EQ(cmds.back(), "S01");
}

// D18 and D25 come back as a coded reply, late, or as the ACK alone.
TEST(XpiLoad, ContactlessAndFlagsTakeAckOrCodedReply) {
    struct Case {
        const char *name;
        bool d18_ack_only, d25_ack_only;
        int d18_ms;
    };
    Loader rig(two_rids());
    for (const Case &c : {Case{"ack only", true, true, 0}, Case{"late reply", false, false, 3000},
                          Case{"mixed", true, false, 0}}) {
        SCOPED_TRACE(c.name);
        rig.term->with_state([&](fakexpi::State &s) {
            s.tables = {};
            s.d18_ack_only = c.d18_ack_only;
            s.d25_ack_only = c.d25_ack_only;
            s.d18_ms = c.d18_ms;
        });
        Outcome o = rig.load();
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(rig.tables().flags, "1100010100000000");
    }
}

}  // namespace
