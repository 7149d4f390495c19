// EMV load of a TCPX terminal against the fake: the fake reassembles the
// init-data chunks and takes the image apart, so the tests compare fields
// with the load data they came from; VEGA's answer codes; the load
// identifier saved and read back; values too large for their fields.
#include "jdevices/jd_kvs.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_ops.h"
#include "tcpx_rig.h"

using faketcpx::State;
using faketcpx::VegaPacket;
using tcpxrig::Outcome;
using tcpxrig::Rig;

namespace {

// Each test opens a device, builds load data, hands it over with give, runs the load and then
// looks at the result, the error text and what the fake took apart. load_data supplies a valid
// set, and a test changes just the value it is about. The constants serve both as input and as
// expected values, so a field that is cut or shifted on its way shows up as a difference. give has
// to come before load, which sends what the device holds at that moment.
const char kRid[] = "A000000003";
const char kAidCredit[] = "A0000000031010";
const char kAidDebit[] = "A0000000032010";
// 352 hexadecimal digits stand for 176 bytes, which fits the 248-byte field that the refusal test
// names.
const std::string kModulus(2 * 176, 'C');
const char kChecksum[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Fields are set at three levels: "" for all, a RID, or an AID. The nearest level wins, so the
// credit AID takes its default TAC from the RID and its floor limit from the global 10.00, while
// the debit AID has a floor limit of its own.
JD_loaddata_t *load_data(const std::string &loadid = "LOAD-1") {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "F000F0A001", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_CURRENCYCODE, "0840", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, loadid.c_str(), 0);
    JD_load_set_emvfield(ld, kRid, JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
    JD_load_set_emvfield(ld, kAidCredit, JD_LOAD_FIELD_TAC_DENY, "0010000000", 0);
    JD_load_set_emvfield(ld, kAidCredit, JD_LOAD_FIELD_DEFAULT_TDOL, "9F0802", 0);
    JD_load_set_emvfield(ld, kAidDebit, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "25.00", 0);
    JD_load_set_emvfield(ld, kAidDebit, JD_LOAD_FIELD_PARTIAL_MATCHING, "false", 0);
    JD_load_add_capk(ld, kRid, "92", kModulus.c_str(), "03", kChecksum);
    return ld;
}

// The device owns its load data: the old set is destroyed here and the new one passes to the
// device, so the caller must not destroy ld afterwards.
void give(Rig &r, JD_loaddata_t *ld) {
    JD_load_destroy(r.dev->ld);
    r.dev->ld = ld;
}

// EXPECT is used because an ASSERT cannot stand in a function that returns a value; a load that
// did not start or finish is reported here, and the caller goes on with the outcome as it is.
Outcome load(Rig &r) {
    Outcome o;
    EXPECT_EQ(JD_dev_load(r.dev, 1, tcpxrig::outcome_cb, &o), 1);
    EXPECT_TRUE(r.wait(o, 30000));
    return o;
}

int emv_packets(const faketcpx::Terminal &t) {
    int n = 0;
    for (const faketcpx::HostPacket &h : t.host_packets()) n += h.type == 4;
    return n;
}

TEST(TcpxLoad, ImageArrivesWholeAndMatchesTheLoadData) {
    Rig r;
    if (!r.term || !r.dev)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    give(r, load_data());
    std::string error;
    // The image is built once more from the same load data, only to learn the size the fake should
    // receive.
    size_t size = JD_tcpx_init_data(r.dev, &error).size();
    // More than 994 bytes need at least three chunks, so a first, a middle and a last chunk are
    // all exercised.
    ASSERT_GT(size, 497u * 2) << error;
    Outcome o = load(r);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error") << r.dump();

    State s = r.term->state();
    ASSERT_TRUE(s.init.complete) << s.init.error;
    EXPECT_EQ(s.init.size, size);
    // Adding 496 rounds the division up: 994 bytes make 2 chunks and 995 make 3.
    EXPECT_EQ((size_t)s.init.chunks, (size + 496) / 497) << "497 bytes a chunk";
    EXPECT_EQ(s.init.termcaps, "E0F8C8");
    EXPECT_EQ(s.init.addltermcaps, "F000F0A001");
    EXPECT_EQ(s.init.country, "0124");  // the default
    EXPECT_EQ(s.init.termtype, "22");
    EXPECT_EQ(s.init.currency, "0840");
    EXPECT_EQ(s.init.currency_exp, "02");
    EXPECT_EQ(s.init.pin_prompt, "ENTER PIN AND OK");
    EXPECT_EQ(s.init.rid_list, "CA0C00_ApVis A000000003\n");
    // The counts are asserted, not just expected, because the lines after them index into the
    // lists.
    ASSERT_EQ(s.init.rids.size(), 1u);
    EXPECT_EQ(s.init.rids[0].rid, kRid);
    ASSERT_EQ(s.init.rids[0].keys.size(), 1u);
    EXPECT_EQ(s.init.rids[0].keys[0].index, "92");
    EXPECT_EQ(s.init.rids[0].keys[0].modulus, kModulus);
    EXPECT_EQ(s.init.rids[0].keys[0].exponent, "03");
    EXPECT_EQ(s.init.rids[0].keys[0].checksum, kChecksum);
    ASSERT_EQ(s.init.aids.size(), 2u);
    // These refer into the local copy s, so they hold however the terminal's own state changes
    // later.
    const faketcpx::InitAid &credit = s.init.aids[0], &debit = s.init.aids[1];
    EXPECT_EQ(credit.aid, kAidCredit);
    EXPECT_EQ(credit.rid, kRid);
    // The credit AID sets no partial matching, so 1 is the default; the debit AID's "false" must
    // arrive as 0.
    EXPECT_EQ(credit.partial, 1);
    EXPECT_EQ(credit.version, "0002");
    EXPECT_EQ(credit.tac_default, "DC4000A800") << "from the RID";
    EXPECT_EQ(credit.tac_deny, "0010000000");
    EXPECT_EQ(credit.floor, 1000u) << "10.00 from the global level";
    EXPECT_EQ(credit.tdol, "9F0802");
    EXPECT_EQ(debit.aid, kAidDebit);
    EXPECT_EQ(debit.floor, 2500u);
    EXPECT_EQ(debit.partial, 0);
    // The debit AID was given no deny TAC. Zeros show that the credit AID's value did not spill
    // over into it.
    EXPECT_EQ(debit.tac_deny, "0000000000");

    // Then the identifier, and auto-initialisation.
    EXPECT_EQ(r.term->received_count("60.2FF"), 1);
    EXPECT_EQ(r.term->received_count("60.1LOAD-1"), 1);
    int autoinit = 0;
    for (const faketcpx::HostPacket &h : r.term->host_packets()) autoinit += h.type == 16;
    EXPECT_EQ(autoinit, 1);
    EXPECT_STREQ(r.info("loadid"), "LOAD-1");
}

TEST(TcpxLoad, VegaAnswerCodes) {
    // The row gives VEGA's answer and what the driver must make of it. Any scode but 0 is refused
    // whatever its reason. Reason 17 depends on the device: it is a failure with contactless on
    // and a success with it off.
    struct Row {
        int scode, reason;
        bool cless;
        JD_result_t result;
        const char *error;
    } rows[] = {
        {0, 161, false, JD_RESULT_INVALIDUSE,
         "send EMV init data failed (vega): init data bad, validation failed"},
        {0, 174, false, JD_RESULT_DEVICE_UNSUPPORTED,
         "send EMV init data failed (vega): this device expects EMV load data to be MAC'd: need to "
         "remove MAC session key from slot #4 in NAR to disable init MAC'ing"},
        {0, 176, false, JD_RESULT_GENERICFAIL,
         "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data"},
        {0, 0x42, false, JD_RESULT_GENERICFAIL,
         "send EMV init data failed (vega): unexpected reason code 0x42 in response"},
        {5, 1, false, JD_RESULT_DEVICE_ERROR,
         "send EMV init data failed (vega): wrong scode 0x05 in response"},
        {0, 17, true, JD_RESULT_FUNCNOTSUPPORTED,
         "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters "
         "weren't accepted during initialization"},
        {0, 17, false, JD_RESULT_SUCCESS, "<none>"},
        {0, 9, false, JD_RESULT_SUCCESS, "<none>"},
        {0, 10, false, JD_RESULT_INVALIDUSE, "send init data called without any init data"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        // A new terminal and device for every row, so a refused load leaves nothing behind for the
        // next code.
        Rig r;
        if (!r.term || !r.dev)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        give(r, load_data());
        // Set after the open, directly in the driver's data, so that the row alone decides it
        // whatever the open found.
        r.td()->contactless = row.cless;
        r.term->script_replies(0, {VegaPacket{row.scode, row.reason, "", 0}});
        Outcome o = load(r);
        EXPECT_EQ(o.result, row.result) << r.dump();
        EXPECT_EQ(o.get("error"), row.error);
    }
}

TEST(TcpxLoad, LoadIdSavedOnlyWhenItReadsBack) {
    // 299 and 300 stand on either side of the limit. The last column tells the two failures apart:
    // a refusal keeps the old identifier, a failed save leaves none.
    struct Row {
        size_t length;
        bool save_fails;
        JD_result_t result;
        bool stored;
        const char *after;  // what the info says when not stored
    } rows[] = {
        {64, false, JD_RESULT_SUCCESS, true, ""},
        {299, false, JD_RESULT_SUCCESS, true, ""},
        // Refused before the old records go: the old one stays.
        {300, false, JD_RESULT_INVALIDUSE, false, "OLD"},
        // The old records went, the new one was not saved: none.
        {10, true, JD_RESULT_DEVICE_ERROR, false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        Rig r;
        if (!r.term || !r.dev)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        // A known old value makes the three endings distinct: replaced by the new one, kept, or
        // emptied.
        J_kvs_set(r.td()->info, "loadid", "OLD");
        std::string id(row.length, 'L');
        give(r, load_data(id));
        // The fake then answers the save with status '1', so the load itself goes through and only
        // the identifier fails.
        if (row.save_fails)
            r.term->with_state([](State &s) { s.save_status = '1'; });
        Outcome o = load(r);
        EXPECT_EQ(o.result, row.result) << r.dump();
        if (row.save_fails) {
            EXPECT_EQ(o.get("error"), "loadid save to table failed");
        }
        // The driver's own copy has to follow what the terminal holds: after a failed save it is
        // empty, and neither the old nor the new identifier.
        EXPECT_STREQ(r.info("loadid"), row.stored ? id.c_str() : row.after);
        if (row.length >= 300) {
            EXPECT_EQ(o.get("error"), "loadid too long (must be < 300 chars, was 300)");
            EXPECT_EQ(r.term->received_count("60."), 0) << "refused before the old records go";
        }
        if (row.stored) {
            // The next open reads the same identifier back.
            harness::Done d = r.run(JD_tcpx_flow_get_loadid());
            EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
            EXPECT_STREQ(r.info("loadid"), id.c_str());
        }
        if (row.save_fails) {
            // And the terminal reads back as holding none.
            harness::Done d = r.run(JD_tcpx_flow_get_loadid());
            EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
            EXPECT_STREQ(r.info("loadid"), "");
        }
    }
}

TEST(TcpxLoad, AmountsCarryTheCurrencysImpliedDecimals) {
    // The exponent sets how many decimals are implied, and short fractions are filled up: with 3,
    // "1.2" becomes 1200. A minus sign is dropped, so "-7.50" gives 750, and an amount too large
    // for 32 bits is held at 0xFFFFFFFF. More decimals than the exponent allows are refused, not
    // rounded: "1.2345" with 3.
    struct Row {
        const char *exponent, *floor;
        uint32_t minor;     // the floor limit as written
        const char *error;  // "" none
    } rows[] = {
        {"02", "10.00", 1000, ""},
        {"03", "1.234", 1234, ""},
        {"3", "1.2", 1200, ""},
        {"00", "15", 1500, ""},  // an exponent of 0 reads as 2
        {"", "10.5", 1050, ""},
        {"02", "-7.50", 750, ""},
        {"02", "99999999999.99", 0xFFFFFFFFu, ""},
        {"03", "1.2345", 0, "EMV load data refused: offline_floor_limit is not an amount"},
        {"02", "1,00", 0, "EMV load data refused: offline_floor_limit is not an amount"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.exponent) + " " + row.floor);
        Rig r;
        if (!r.term || !r.dev)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        JD_loaddata_t *ld = load_data();
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_CURRENCYEXP, row.exponent, 0);
        // This takes the place of the 10.00 set by load_data. The credit AID has no floor limit of
        // its own and so receives it, whereas the debit AID keeps its 25.00.
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, row.floor, 0);
        give(r, ld);
        Outcome o = load(r);
        if (*row.error) {
            EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
            EXPECT_EQ(o.get("error"), row.error);
            // A refused load leaves no image to look at, so the row's minor value is not used.
            continue;
        }
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        faketcpx::InitImage img = r.term->state().init;
        ASSERT_TRUE(img.complete) << img.error;
        // Without this flag a missing credit AID would pass unnoticed, since the loop would then
        // compare nothing.
        bool seen = false;
        for (const faketcpx::InitAid &a : img.aids)
            if (a.aid == kAidCredit) {
                EXPECT_EQ(a.floor, row.minor);
                seen = true;
            }
        EXPECT_TRUE(seen) << "the credit AID, with the global floor limit";
    }
}

TEST(TcpxLoad, ValuesTooLargeForTheirFieldsAreRefusedBeforeSending) {
    struct Row {
        const char *name;
        // Changes one value in a set that is otherwise valid, so the refusal can only come from
        // that value.
        std::function<void(JD_loaddata_t *)> spoil;
        const char *error;
    } rows[] = {
        {"256-byte modulus",
         [](JD_loaddata_t *ld) {
             // 512 digits are 256 bytes, 8 more than the field holds.
             JD_load_add_capk(ld, kRid, "92", std::string(512, 'A').c_str(), "03", kChecksum);
         },
         "EMV load data refused: CA key modulus is 256 bytes, its field holds 248"},
        {"AID over 16 bytes",
         [](JD_loaddata_t *ld) {
             // 34 digits are 17 bytes, one more than the field holds, so the check is tried right
             // at its edge.
             JD_load_set_emvfield(ld, "A0000000031010112233445566778899AA", JD_LOAD_FIELD_TAC_DENY,
                                  "0000000000", 0);
         },
         "EMV load data refused: AID is 17 bytes, its field holds 16"},
        {"TAC not hex",
         [](JD_loaddata_t *ld) {
             JD_load_set_emvfield(ld, kAidCredit, JD_LOAD_FIELD_TAC_ONLINE, "ZZ", 0);
         },
         "EMV load data refused: tac_online is not hexadecimal"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        if (!r.term || !r.dev)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        JD_loaddata_t *ld = load_data();
        row.spoil(ld);
        give(r, ld);
        Outcome o = load(r);
        EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
        EXPECT_EQ(o.get("error"), row.error);
        // No EMV packet at all reached the fake: the values are checked before the first chunk
        // goes out, so the terminal is never left with part of an image.
        EXPECT_EQ(emv_packets(*r.term), 0);
    }
}

}  // namespace
