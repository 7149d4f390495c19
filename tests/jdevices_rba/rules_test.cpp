// The RBA driver's rules: which model a unit-data name is, what each model
// can do at a version, which versions may run transactions, the state keys'
// lifetimes, the entry checks, and the slots that answer without a machine.
#include "jdevices/jd_kvs.h"
#include "jdevices/jd_ops.h"
#include "rba_fixture.h"

namespace {

using rbatest::Rig;
using rbatest::Wire;

TEST(RbaModels, NamesMatchWithoutCaseAndIsmp4IsTakenBeforeTheIsmpPrefix) {
    struct Case {
        const char *name;
        uint32_t bit;
        int buttons;
        bool pole;
    };
    // The table pins where matching is exact and where it is by prefix. "iSMPx" and "ismp" both
    // give 0x80, but "iSC4800" and "isc" give 0, so a longer or shorter iSC name is not accepted.
    // "ISMP4" would also fit the ismp prefix, so it has to be tested first to reach 0x100, the bit
    // it shares with iMP657.
    const Case cases[] = {
        {"iPP320", 0x1, 4, false},    {"IPP350", 0x2, 4, true},    {"isc250", 0x4, 5, true},
        {"iSC350", 0x8, 5, true},     {"iSC480", 0x20, 5, true},   {"ISC480A", 0x10, 5, true},
        {"iMP350", 0x40, 4, false},   {"iMP657", 0x100, 4, true},  {"ISMP4", 0x100, 4, true},
        {"iSMPx", 0x80, 4, false},    {"ismp", 0x80, 4, false},    {"iMP352", 0x80, 4, false},
        {"iCM122", 0x200, 4, false},  {"iUP250", 0x400, 2, false}, {"iWL250", 0x800, 4, true},
        {"iUC285", 0x1000, 2, false}, {"iSC4800", 0, 0, false},    {"", 0, 0, false},
        {"isc", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t bit = JD_rba_model_from_str(c.name);
        EXPECT_EQ(bit, c.bit);
        // The bit just looked up feeds both queries, so the rows for unknown names also check that
        // model 0 has no buttons and no pole.
        EXPECT_EQ(JD_rba_model_num_buttons(bit), c.buttons);
        EXPECT_EQ(JD_rba_model_can_pole(bit), c.pole);
    }
    EXPECT_EQ(JD_rba_model_from_str(nullptr), 0u);
}

TEST(RbaModels, CapabilitiesByModelLoseThePoleDisplayBelowVersion190000) {
    struct Case {
        uint32_t model, version;
        uint64_t caps;
    };
    // The first two rows differ only in 0x80000, which is the pole display bit. It is separate
    // from JD_rba_model_can_pole: the iWL250 and iMP657 answer true there, yet lack this bit even
    // at 210000. Between the iSC250 and iPP350 at 190000 only 0x10 differs, the signature bit.
    const Case cases[] = {
        {JD_RBA_MODEL_ISC250, 189999, 0x6FEFB},
        {JD_RBA_MODEL_ISC250, 190000, 0xEFEFB},
        {JD_RBA_MODEL_ISC480A, 210000, 0xEFEFB},
        {JD_RBA_MODEL_IPP350, 190000, 0xEFEEB},
        {JD_RBA_MODEL_IPP350, 150103, 0x6FEEB},
        {JD_RBA_MODEL_IUP250, 210000, 0x6F2EB},
        {JD_RBA_MODEL_IWL250, 210000, 0x7FEEB},
        {JD_RBA_MODEL_IUC285, 210000, 0x6D00B},
        {JD_RBA_MODEL_IPP320, 210000, 0x6FEEB},
        {JD_RBA_MODEL_IMP657, 210000, 0x6FEEB},
        {0, 210000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "@" + std::to_string(c.version));
        EXPECT_EQ(JD_rba_model_caps(c.model, c.version), c.caps);
    }
    // Signature only on the iSC models, printing only on the iWL250, MAC on none.
    for (uint32_t bit = 1; bit <= JD_RBA_MODEL_IUC285; bit <<= 1) {
        // The shift visits one model bit at a time and stops at the iUC285, the highest bit in the
        // name table. A model added above it needs a new loop bound, or these three rules go
        // unchecked for it.
        uint64_t caps = JD_rba_model_caps(bit, 210000);
        EXPECT_EQ((caps & JD_CAPS_SIGNATURE) != 0,
                  (bit & (JD_RBA_MODEL_ISC250 | JD_RBA_MODEL_ISC350 | JD_RBA_MODEL_ISC480 |
                          JD_RBA_MODEL_ISC480A)) != 0);
        EXPECT_EQ((caps & JD_CAPS_PRINT) != 0, bit == JD_RBA_MODEL_IWL250);
        EXPECT_EQ(caps & JD_CAPS_MAC, 0u);
    }
}

TEST(RbaVersions, TextReadsAsMajorMinorPatchAndBlacklistedVersionsMayNotRunTransactions) {
    struct Text {
        const char *text;
        uint32_t version;
    };
    // Two digits are the major version, one the minor, and the rest the patch in hexadecimal,
    // combined as major * 10000 + minor * 100 + patch. "2101F" is 21, 0 and 0x1F, so 210000 + 31 =
    // 210031, and "15102" is 15, 1 and 2, so 150102. Text that is too short or has a letter in the
    // minor place gives 0.
    const Text texts[] = {{"1603", 160003},  {"2101F", 210031}, {"123", 0},  {"0901", 90001},
                          {"19000", 190000}, {"15102", 150102}, {"1x03", 0}, {"", 0}};
    for (const Text &t : texts) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(JD_rba_version_from_text(t.text), t.version);
    }
    struct Run {
        uint32_t version;
        bool supported, can_run;
    };
    // Supported starts at 100000, but being supported is not enough to run transactions. The
    // permission is not a single threshold either: 190001 may run while the later 190002 may not,
    // and 170002 is refused between the allowed 150103 and 170003. Replacing the check with one
    // comparison would break these rows.
    const Run runs[] = {
        {99999, false, false}, {100000, true, false}, {139999, true, false}, {150102, true, false},
        {150103, true, true},  {170002, true, false}, {170003, true, true},  {190002, true, false},
        {190001, true, true},  {210000, true, true},
    };
    for (const Run &r : runs) {
        SCOPED_TRACE(r.version);
        EXPECT_EQ(JD_rba_version_is_supported(r.version), r.supported);
        EXPECT_EQ(JD_rba_version_can_run_trans(r.version), r.can_run);
    }
}

TEST(RbaEscape, ControlBytesAndFFAreEscapedSoNoFrameOrFieldByteReachesTheLink) {
    // The input holds both edges of the escaped range: 0x1F is escaped, while 0x20 and 0xFE pass
    // unchanged.
    const unsigned char in[] = {0x00, 0x41, 0xFF, 0x02, 0x03, 0x1C, 0x1D, 0x1F, 0x20, 0xFE};
    J_parser_t *p = JD_rba_encode_8bit(in, sizeof in);
    // The bytes are copied by length before the parser is destroyed, since its data must not be
    // read afterwards.
    std::string out((const char *)J_parser_data(p), J_parser_len(p));
    J_parser_destroy(p);
    // An escaped control byte becomes 0xFF followed by the byte plus 0x20, so 0x02 turns into FF
    // 22 and 0x1C into FF 3C. 0xFF itself is doubled. Seven of the ten input bytes are escaped,
    // which gives 17 bytes out.
    EXPECT_EQ(out, std::string(
                       "\xFF\x20\x41\xFF\xFF\xFF\x22\xFF\x23\xFF\x3C\xFF\x3D\xFF\x3F\x20\xFE", 17));
}

TEST(RbaOutsideText, FieldTextRefusesEveryControlBytePrintDataOnlyStxAndEtx) {
    struct Case {
        std::string text;
        JD_rba_text_kind kind;
        int result;
    };
    // Some literals are split before the B because a hex escape takes in every hex digit that
    // follows, so "\x03B" would be one character. The NUL case passes its length of 5, or the
    // string would end at "nul" and be accepted. DEL counts as a control byte for fields, while
    // bytes above it pass.
    const Case cases[] = {
        {"THANK YOU", JD_RBA_TEXT_FIELD, JD_RESULT_SUCCESS},
        {"Merci \xC3\xA0 vous", JD_RBA_TEXT_FIELD, JD_RESULT_SUCCESS},  // UTF-8 stays
        {"A\x03"
         "B",
         JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"A\x1C"
         "B",
         JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"A\x1D"
         "B",
         JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"\x02", JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"line\nbreak", JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {std::string("nul\0x", 5), JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"del\x7F", JD_RBA_TEXT_FIELD, JD_RESULT_INVALIDUSE},
        {"receipt\n\x1C\x1D\x1B", JD_RBA_TEXT_PRINT, JD_RESULT_SUCCESS},
        {"receipt\x03", JD_RBA_TEXT_PRINT, JD_RESULT_INVALIDUSE},
        {"\x02receipt", JD_RBA_TEXT_PRINT, JD_RESULT_INVALIDUSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The text goes in with its size, so a NUL inside it is examined like any other byte. The
        // check also works with a null device.
        EXPECT_EQ(JD_rba_check_text(nullptr, "text", c.text.data(), c.text.size(), c.kind),
                  c.result);
    }
}

class RbaDevice : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no device, state key or model carries
    // over, and each test has to call make itself before using rig.dev.
    Rig rig;
};

TEST_F(RbaDevice, CreateMakesAnRbaDeviceWithTheDriversSettings) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    JD_dev_t *dev = rig.dev;
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    ASSERT_NE(rd, nullptr);
    // A new device has no model and no information entries, which is why its capabilities are 0
    // further down.
    EXPECT_EQ(rd->model, 0u);
    EXPECT_EQ(J_kvs_count(rd->info), 0u);
    EXPECT_EQ(dev->messaging_type, JD_MESSAGING_FRAMED);
    ASSERT_NE(dev->fan, nullptr);
    EXPECT_EQ(dev->fan->resend_interval, 3000u);
    EXPECT_EQ(dev->retry_interval, 1000u);
    EXPECT_EQ(dev->max_attempts, 120u);
    EXPECT_TRUE(dev->keep_retrying);
    EXPECT_EQ(dev->baud, 115200);
    EXPECT_EQ(JD_supported_conns(JD_DEV_TYPE_INGENICO_RBA), 31);
    // Unknown until the device information was read.
    EXPECT_EQ(JD_dev_capabilities(dev), 0u);
    rig.identify(JD_RBA_MODEL_ISC250, 210000);
    // This is the same value the capability table gives for an iSC250 from 190000 on, now reached
    // through the device call.
    EXPECT_EQ(JD_dev_capabilities(dev), 0xEFEFBu);
}

TEST_F(RbaDevice, ClearsRemoveTheirKeysAndLeaveTheRest) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    JD_params_t *p = rig.dev->params;
    // Sets every key from 1 to 42 again before a clear, so whatever is missing afterwards was
    // removed by that clear. A key numbered above 42 would escape the test unless both loops are
    // extended.
    auto fill = [&] {
        for (uint64_t k = 1; k <= 42; k++) {
            p->remove(k);
            p->insert_uint(k, k);
        }
    };
    auto left = [&] {
        std::vector<uint64_t> keys;
        for (uint64_t k = 1; k <= 42; k++)
            if (p->has(k))
                keys.push_back(k);
        return keys;
    };
    fill();
    JD_rba_clear_state(rig.dev, false);
    // The partial clear keeps 5, 16, 17 and 18, which the full clear below removes as well.
    EXPECT_EQ(left(), (std::vector<uint64_t>{3, 5, 6, 9, 11, 12, 16, 17, 18, 20, 29}));
    fill();
    JD_rba_clear_state(rig.dev, true);
    EXPECT_EQ(left(), (std::vector<uint64_t>{3, 6, 9, 11, 12, 20, 29}));
    // There is no refill before this call, so it starts from what the full clear left and takes
    // away just 6 and 12.
    JD_rba_clear_state_persist(rig.dev);
    EXPECT_EQ(left(), (std::vector<uint64_t>{3, 9, 11, 20, 29}));
}

// Builds a machine whose single state finishes at once, so the entry tests can see whether a
// machine was attached without any exchange with a terminal. JD_rba_entry takes the function
// itself as its builder.
J_state_machine_t *empty_flow() {
    J_state_machine_t *m = J_state_machine_create(0, "test", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(
        m, 1, 0, "nothing", [](void *, uint64_t *) { return (int)J_SM_DONE; }, nullptr);
    return m;
}

TEST_F(RbaDevice, EntryChecksVersionThenEmvStateAndARefusalKeepsTheKeys) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    JD_dev_t *dev = rig.dev;
    dev->params->insert_uint(JD_RBA_KEY_AMOUNT, 500);
    // The full clear is requested here on purpose: both refusals below must return before it
    // happens.
    unsigned run_outside_emv =
        JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL;
    rig.identify(JD_RBA_MODEL_ISC250, 150102);
    EXPECT_EQ(JD_rba_entry(dev, run_outside_emv, empty_flow), JD_RESULT_VERSIONNOTSUPPORTED);
    // 150103 is the lowest version in the run table that may run transactions, so the next refusal
    // can come only from the EMV state.
    rig.identify(JD_RBA_MODEL_ISC250, 150103);
    dev->params->insert_bool(JD_RBA_KEY_IN_EMV, true);
    EXPECT_EQ(JD_rba_entry(dev, run_outside_emv, empty_flow), JD_RESULT_CANNOTRUN);
    // The amount is still 500 and no machine is attached, so a refused call leaves the device as
    // it was.
    EXPECT_EQ(dev->params->get_uint(JD_RBA_KEY_AMOUNT), 500u);
    EXPECT_EQ(dev->sm, nullptr);
    // An entry that needs the open EMV transaction runs, after a partial clear.
    EXPECT_EQ(
        JD_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV | JD_RBA_ENTRY_CLEAR_PARTIAL,
                     empty_flow,
                     [](JD_dev_t *d) {
                         // The hook runs after the clear and before the entry returns, so it is
                         // the place to store values for the new flow. Reading back 700 instead of
                         // 500 shows that the clear did not wipe what the hook wrote.
                         d->params->insert_uint(JD_RBA_KEY_AMOUNT, 700);
                         return (int)JD_RESULT_SUCCESS;
                     }),
        JD_RESULT_SUCCESS);
    EXPECT_EQ(dev->params->get_uint(JD_RBA_KEY_AMOUNT), 700u);
    // The partial clear has to keep this key, because the flow being started belongs to the EMV
    // transaction that is still open.
    EXPECT_TRUE(dev->params->get_bool(JD_RBA_KEY_IN_EMV));
    EXPECT_NE(dev->sm, nullptr);
    EXPECT_EQ(JD_rba_entry(nullptr, 0, empty_flow), JD_RESULT_INVALIDUSE);
}

TEST_F(RbaDevice, SlotsWithoutTheirMachinesAnswerNotSupported) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    // The model is known and 210000 may run transactions, so neither can be the reason for the
    // refusals below.
    rig.identify(JD_RBA_MODEL_ISC250, 210000);
    harness::Done d;
    EXPECT_EQ(JD_dev_macgen(rig.dev, "data", harness::done_cb, &d), JD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(JD_dev_load_ms_keys(rig.dev, "a", "b", "c", harness::done_cb, &d),
              JD_RESULT_FUNCNOTSUPPORTED);
    // The refusal is the return value alone. Running the loop for a while gives a late callback
    // the chance to show up, and the count must stay 0.
    harness::pump_for(rig.loop, 20);
    EXPECT_EQ(d.count(), 0u);
}

TEST_F(RbaDevice, InfoAnswersACopyOfTheDeviceInformation) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    J_kvs_t *info = JD_dev_rba_data(rig.dev)->info;
    J_kvs_set(info, "device_model", "iSC250");
    J_kvs_set(info, "serialnum", "12345678");
    struct Got {
        JD_result_t result = JD_RESULT_NONE;
        std::string model, serial;
        size_t keys = 0;
    } got;
    // A return of 1 means the request was accepted; the outcome arrives later through the callback
    // while the loop is pumped. The lambda captures nothing and reaches got through the data
    // pointer, so got has to outlive the pumping.
    ASSERT_EQ(JD_dev_info(
                  rig.dev,
                  [](JD_result_t r, J_kvs_t *kvs, void *data) {
                      Got *g = (Got *)data;
                      g->result = r;
                      // The values are copied into strings, so the checks after the pump do not
                      // depend on how long the callback's store lives.
                      g->model = J_kvs_get(kvs, "device_model");
                      g->serial = J_kvs_get(kvs, "serialnum");
                      g->keys = J_kvs_count(kvs);
                  },
                  &got),
              1);
    ASSERT_TRUE(harness::pump(rig.loop, [&] { return got.result != JD_RESULT_NONE; }));
    EXPECT_EQ(got.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(got.model, "iSC250");
    EXPECT_EQ(got.serial, "12345678");
    EXPECT_EQ(got.keys, 2u);
    EXPECT_EQ(J_kvs_count(info), 2u);  // the driver's own stays
}

TEST_F(RbaDevice, LevelsOfApprovalFollowTheKernelAndTheIuc285HasThreeRows) {
    ASSERT_TRUE(rig.make(Wire::Tcp));
    ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    struct Case {
        uint32_t model;
        const char *kernel;
        JD_result_t result;
        size_t rows;  // lines after the header
        const char *error;
    };
    // The kernel picks the table, 4 rows for 467 and 5 for 526, but the iUC285 gets 3 rows under
    // the same 526.
    const Case cases[] = {
        {JD_RBA_MODEL_ISC250, "467", JD_RESULT_SUCCESS, 4, ""},
        {JD_RBA_MODEL_ISC250, "526", JD_RESULT_SUCCESS, 5, ""},
        {JD_RBA_MODEL_IUC285, "526", JD_RESULT_SUCCESS, 3, ""},
        {JD_RBA_MODEL_ISC250, "999", JD_RESULT_DEVICE_UNSUPPORTED, 0,
         "Kernel version is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kernel);
        rig.identify(c.model, 210000);
        J_kvs_set(JD_dev_rba_data(rig.dev)->info, "device_kernver", c.kernel);
        // A new Got on each pass starts calls at 0, so the pump waits for this request's callback
        // and not an earlier one. An unknown kernel is also accepted with 1 and reports its
        // failure through the callback.
        struct Got {
            int calls = 0;
            JD_result_t result = JD_RESULT_NONE;
            std::string loa, error;
        } got;
        ASSERT_EQ(JD_dev_loas(
                      rig.dev,
                      [](JD_result_t r, J_kvs_t *kvs, void *data) {
                          Got *g = (Got *)data;
                          g->calls++;
                          g->result = r;
                          // Either key may be absent, and a null pointer must not be assigned to a
                          // string. A missing key leaves the string empty, which is what the
                          // comparisons below expect.
                          if (const char *l = J_kvs_get(kvs, "loa"))
                              g->loa = l;
                          if (const char *e = J_kvs_get(kvs, "error"))
                              g->error = e;
                      },
                      &got),
                  1);
        ASSERT_TRUE(harness::pump(rig.loop, [&] { return got.calls > 0; }));
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.error, c.error);
        if (c.rows) {
            // Finding the header at position 0 makes this a prefix test. The header line ends in a
            // newline too, so 4 rows mean 5 newlines.
            EXPECT_EQ(got.loa.rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u);
            EXPECT_EQ((size_t)std::count(got.loa.begin(), got.loa.end(), '\n'), c.rows + 1);
        } else {
            EXPECT_EQ(got.loa, "");
        }
    }
    // Nothing was sent to the terminal for any of the four requests; the answers come from the
    // stored model and kernel version.
    EXPECT_TRUE(rig.term->received().empty());
}

}  // namespace
