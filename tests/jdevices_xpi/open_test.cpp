// Open, device information, reboot and close against the fake terminal:
// what goes out and in which order, and the exact result for each shape
// of the device information answer.
#include "xpi_rig.h"

namespace {

using namespace xpitest;

// The whole exchange of a successful open when the terminal does not encrypt. E00 comes last, so
// an open that ends while judging the S95 answer never gets to it; an encrypting terminal adds E14
// after it.
const std::vector<std::string> kOpenNoe = {"S00200", "Z8", "S01", "S95", "E00"};

TEST(XpiOpen, SequenceAndInformation) {
    Rig r;
    ASSERT_TRUE(r.make({}, {{JD_LOAD_CONFIG_IDLE_MESSAGE, "WELCOME TO THE BEST STORE"}}));
    // Capabilities are zero until an open has succeeded, so a caller must not read them earlier.
    EXPECT_EQ(JD_dev_capabilities(r.dev), 0u);
    Outcome o = r.open();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(r.commands(), kOpenNoe);
    // The idle message is cut to 16 characters: of "WELCOME TO THE BEST STORE" the terminal keeps
    // up to the B of BEST.
    EXPECT_EQ(r.term->state().idle_prompt, "WELCOME TO THE B");
    EXPECT_EQ(JD_dev_capabilities(r.dev), 0x27FFBu);

    Outcome info = r.run([&](JD_done_cb cb, void *d) { return JD_dev_info(r.dev, cb, d); });
    EXPECT_EQ(info.get("device_model"), "mx915");
    EXPECT_EQ(info.get("device_manuf"), "Verifone");
    EXPECT_EQ(info.get("device_app"), "XPI");
    EXPECT_EQ(info.get("device_appver"), "8.23");
    EXPECT_EQ(info.get("device_kernver"), "EMV070100");
    EXPECT_EQ(info.get("serialnum"), "80112233");
    EXPECT_EQ(info.get("device_encryption"), "None");
    EXPECT_FALSE(info.has("device_encryption_keyid"));

    Outcome loa = r.run([&](JD_done_cb cb, void *d) { return JD_dev_loas(r.dev, cb, d); });
    // The 34 characters are the heading line with its newline; the rows after it are not compared.
    EXPECT_EQ(loa.get("loa").substr(0, 34), "id,termtype,termcaps,addltermcaps\n");
}

TEST(XpiOpen, EncryptingTerminalGivesItsKeyId) {
    Rig r;
    ASSERT_TRUE(r.make());
    // The state must be set before the open, which is when the terminal is asked for it.
    r.term->with_state([](fakexpi::State &s) {
        s.encryption = "TRA";
        s.model = "VX820";
    });
    Outcome o = r.open();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> want = kOpenNoe;
    want.push_back("E14");
    EXPECT_EQ(r.commands(), want);
    // Differs from the mask of the unencrypted mx915, 0x27FFB, in the single bit 0x10.
    EXPECT_EQ(JD_dev_capabilities(r.dev), 0x27FEBu);
    Outcome info = r.run([&](JD_done_cb cb, void *d) { return JD_dev_info(r.dev, cb, d); });
    EXPECT_EQ(info.get("device_encryption"), "TRA");
    EXPECT_EQ(info.get("device_encryption_keyid"), "FFFF9876543210E00001");
}

// The device information answer as the terminal might give it, and what
// the open ends with.
TEST(XpiOpen, DeviceInformationCases) {
    // length counts the bytes after the two status digits. With a five-letter model and version
    // the real fields take 51 bytes, so a length of 90 adds 39 filler bytes after the last
    // separator.
    auto answer = [](const std::string &model, const std::string &version, size_t length) {
        std::string r = "00" + model + " XPI" + FS + version + FS + "LIB010203" + "EMV070100" +
                        "80112233        " + FS;
        r.resize(2 + length, 'x');
        return r;
    };
    // The length limit lies between the first two cases: 89 bytes are refused, 90 accepted. A
    // leading "x" turns the status into "x0", which is no number and is reported as -1. The
    // "fields" reply is long enough at 105 bytes but has a single separator, so it fails in the
    // parsing instead.
    struct Case {
        const char *name;
        std::string reply;
        JD_result_t result;
        std::string error;
    } cases[] = {
        {"89 bytes", answer("mx915", "08.23", 89), JD_RESULT_DEVICE_ERROR,
         "Invalid response format"},
        {"90 bytes", answer("mx915", "08.23", 90), JD_RESULT_SUCCESS, ""},
        {"status", "01" + answer("mx915", "08.23", 90).substr(2), JD_RESULT_DEVICE_ERROR,
         "Could not pull device info: 1"},
        {"no status", "x" + answer("mx915", "08.23", 90), JD_RESULT_DEVICE_ERROR,
         "Could not pull device info: -1"},
        {"fields", "00" + std::string(100, 'y') + FS + "8.23", JD_RESULT_DEVICE_ERROR,
         "Info parse failed: Not enough data."},
        {"unknown model", answer("vx690", "08.23", 90), JD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported device model: vx690"},
        {"capitals", answer("MX915", "08.23", 90), JD_RESULT_SUCCESS, ""},
        {"old version", answer("mx915", "08.22", 90), JD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 8.22"},
        {"no serial",
         "00mx915 XPI" + std::string(1, FS) + "8.23" + FS + "LIB010203EMV070100" +
             std::string(16, ' ') + FS + std::string(60, 'x'),
         JD_RESULT_DEVICE_ERROR, "Could not read serial number"},
    };
    // Each case gets its own rig, because a device object remembers the terminal it opened before.
    for (const Case &c : cases) {
        Rig r;
        ASSERT_TRUE(r.make());
        r.term->with_state([&](fakexpi::State &s) { s.info_reply = c.reply; });
        Outcome o = r.open();
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.get("error"), c.error) << c.name;
        if (c.result != JD_RESULT_SUCCESS) {
            // A refused answer ends the open at once, before the encryption query goes out.
            EXPECT_EQ(r.term->received_count("E00"), 0) << c.name;
        }
    }
}

TEST(XpiOpen, OldVersionStillReportsItsVersion) {
    Rig r;
    ASSERT_TRUE(r.make());
    r.term->with_state([](fakexpi::State &s) { s.xpi_version = "08.22"; });
    EXPECT_EQ(r.open().result, JD_RESULT_DEVICE_UNSUPPORTED);
    // Read from the device's own store, since the open failed: the version must be stored before
    // it is judged. The leading zero of "08.22" is dropped.
    EXPECT_STREQ(J_kvs_get(JD_dev_xpi_data(r.dev)->info, "device_appver"), "8.22");
}

TEST(XpiOpen, UnknownEncryptionTypeIsUnsupported) {
    Rig r;
    ASSERT_TRUE(r.make());
    r.term->with_state([](fakexpi::State &s) { s.encryption = "ABC"; });
    Outcome o = r.open();
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_UNSUPPORTED);
    EXPECT_EQ(o.get("error"), "Encryption type: ABC UNSUPPORTED");
}

TEST(XpiOpen, AnotherTerminalBehindTheSameObjectIsSwapped) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    ASSERT_EQ(r.run([&](JD_done_cb cb, void *d) { return JD_close(r.dev, cb, d); }).result,
              JD_RESULT_SUCCESS);
    // Only the serial number changes; the device object and the line stay the same. The serial
    // kept from the first open survives the close and is what the second one is compared with.
    r.term->with_state([](fakexpi::State &s) { s.serial = "99887766"; });
    Outcome o = r.open();
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.get("error"), "Device swapped!");
    EXPECT_EQ(o.get("serialnum_previous"), "80112233");
    EXPECT_EQ(o.get("serialnum"), "99887766");
}

TEST(XpiOpen, IdleMessageWithControlByteIsRefusedBeforeAnythingIsSent) {
    Rig r;
    // The hex escape ends at the W, which is no hex digit, so the message holds the single byte
    // 0x03 (ETX).
    ASSERT_TRUE(r.make({}, {{JD_LOAD_CONFIG_IDLE_MESSAGE, "HELLO\x03WORLD"}}));
    Outcome o;
    char err[128] = "";
    // JD_open is called directly because the refusal may come in either of two ways: as the return
    // value, or, after a return of 1, through the callback. Only in the second case is there
    // anything to wait for.
    int rc = JD_open(r.dev, outcome_cb, &o, err, sizeof err);
    if (rc == 1) {
        ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    }
    EXPECT_EQ(rc == 1 ? o.result : (JD_result_t)rc, JD_RESULT_INVALIDUSE);
    // Gives a frame sent by mistake time to arrive before the log is checked for being empty.
    harness::pump_for(r.loop, 200);
    EXPECT_TRUE(r.term->received().empty());
}

TEST(XpiOpen, CloseResetsTheTerminal) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // Marked after the open, so that only the commands of the close are compared.
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_close(r.dev, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S00211", "S01"}));
}

TEST(XpiReboot, RestartsAndComesBack) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    size_t m = r.mark();
    // The longer limit covers the restart, which the operation waits out before it reports
    // success.
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_dev_reboot(r.dev, cb, d); }, 30000);
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    // Counted by the terminal itself, so success cannot stem from the command merely having been
    // sent.
    EXPECT_EQ(r.term->reboots(), 1);
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S14", "M421", "S01"}));
    EXPECT_EQ(shown(r.sent(m)[0]), "S14REBOOTING| |||99999");
    // The terminal is usable again.
    Outcome c = r.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(r.dev, "OK?", cb, d); });
    // No second open is made: the same device object carries on after the reboot.
    EXPECT_EQ(c.get("confirmed"), "yes");
}

}  // namespace
