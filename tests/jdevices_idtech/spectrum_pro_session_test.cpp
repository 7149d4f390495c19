// The Spectrum Pro open: session start with the reader's identity, kernel,
// extended version, load identifier, reader status and the PIN pad's
// identity, against the NGA peer playing a reader; and the identity answer
// parser on its own.
#include "idtech_fixture.h"
#include "nga_peer.h"
#include "spectrum_pro/spectrum_pro_internal.h"

using namespace idtest;

namespace {

// Puts a two-byte length, low byte first, before the text: "V1" becomes 02 00 56 31. The two
// length bytes come from an initializer list, so a zero high byte is kept.
std::string field(const std::string &v) {
    return std::string{char(v.size() & 0xFF), char(v.size() >> 8)} + v;
}

// The length has the same form as a field's, but stands after the header and counts only the body.
// Fields inside the body bring their own lengths.
std::string with_len(const std::string &header_hex, const std::string &body) {
    return bytes(header_hex) + char(body.size() & 0xFF) + char(body.size() >> 8) + body;
}

// Both identity answers share the first five fields. The session form ends with the serial number
// and a one-byte field, the extended form with two loader versions, and there the serial argument
// is not used.
std::string identity_fields(bool session, const std::string &serial) {
    std::string f =
        field(std::string(16, '\x11')) + field("ID TECH Spectrum Pro Firmware V1.01.005") +
        field("ID TECH NEO Application V2.3.1") + field("ID TECH Spectrum Pro") + field("MSR V1");
    return f + (session ? field(serial) + field("\x01") : field("ABL 1.0") + field("FBL 2.0"));
}

// Plays the reader by looking only at the start of each request. It keeps no state between calls,
// so a repeated request gets the same answer. The members choose the variants: a PIN pad, the
// serial number and stored terminal data.
struct Reader {
    bool pinpad = true;
    std::string serial = "SP000001";
    bool terminal_data = true;
    ngapeer::Peer::Answer operator()(const std::string &req) const {
        std::string h = hex(req);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        auto starts = [&](const char *p) { return h.rfind(p, 0) == 0; };
        if (starts("724620"))
            return {bytes("06274620")};
        if (starts("764621"))
            return {bytes("06") + with_len("674621", identity_fields(true, serial))};
        // The two-byte sub-commands need all eight digits here.
        if (starts("72460802"))
            return {bytes("06") + with_len("27460802", field("EMV L2 V4.3.2"))};
        if (starts("764623"))
            return {bytes("06") + with_len("674623", identity_fields(false, ""))};
        // After two zero lengths come tag, length and value: 9F4E with two bytes, A1B2, is the one
        // the load identifier is read from. Without terminal data the reader refuses with F201,
        // which the open must tolerate.
        if (starts("72460201"))
            return {terminal_data ? bytes("06"
                                          "27460201"
                                          "0000"
                                          "0000"
                                          "9F3303E0F8C8"
                                          "9F4E02A1B2")
                                  : bytes("15F201")};
        // The two fields differ only in the last byte, which says whether a PIN pad is connected.
        if (starts("764625"))
            return {bytes("06"
                          "674625"
                          "0600") +
                    bytes(pinpad ? "003C00000010" : "003C00000000")};
        if (starts("754609"))
            return {bytes("06574609")};
        // The answers to the 78 requests are plain text straight after the 06, with no header and
        // no length.
        if (starts("784601"))
            return {bytes("06") + "L100 Firmware V1.2"};
        if (starts("784620"))
            return {bytes("06") + "L100"};
        if (starts("784602"))
            return {bytes("06") + "PP123"};
        // Anything else is refused at once, so an unexpected request does not just run into a
        // timeout.
        return {bytes("159031")};
    }
};

// Members are built in this order and destroyed in reverse: the peer is there before the device
// opens its connection and outlives the device.
struct Rig {
    std::unique_ptr<ngapeer::Peer> peer = ngapeer::Peer::hid(0x0ACD, 0x4010, "SPS");
    Device d{JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr, JD_CONN_HID, ""};
    JD_spectrum_pro_data_t *data = nullptr;
    // The reader is put in place before the test runs its flow, so the flow's first request
    // already finds it.
    explicit Rig(const Reader &reader) {
        data = JD_spectrum_pro_data_create(d.dev);
        d.dev->driver_data = data;
        char err[128];
        EXPECT_EQ(JD_dev_open_conn(d.dev, err, sizeof err), 1) << err;
        peer->on_request(reader);
    }
    // The device is destroyed after this body and must not still point to the freed data.
    ~Rig() {
        d.dev->driver_data = nullptr;
        JD_spectrum_pro_data_destroy(data);
    }
    // Runs the flow again on each turn of the loop until it stops waiting, for at most 8000 ms,
    // and then destroys it; the caller must not use m again. If the time runs out the result is
    // still J_SM_WAIT, which fails a check for J_SM_DONE.
    int run(J_state_machine_t *m) {
        int r = J_SM_WAIT;
        pump(
            d.loop, [&] { return (r = J_state_machine_run(m, d.dev)) != J_SM_WAIT; }, 8000);
        J_state_machine_destroy(m);
        return r;
    }
    std::string info(const char *key) const {
        const char *v = J_kvs_get(data->info, key);
        return v ? v : "<none>";
    }
    // Keeps three bytes of each request. Two-byte sub-commands are cut short: 72460802 is listed
    // as 724608 and 72460201 as 724602.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const std::string &r : peer->requests()) out.push_back(hex(r).substr(0, 6));
        return out;
    }
};

}  // namespace

TEST(SpectrumProOpen, ReaderAndPinPadIdentity) {
    Rig rig{Reader{}};
    ASSERT_NE(rig.peer, nullptr);
    EXPECT_EQ(rig.run(JD_spectrum_pro_flow_open()), J_SM_DONE) << rig.d.error();
    EXPECT_EQ(rig.d.error(), "");
    // The order is part of the check, and so is the count: a resend would show up as an extra
    // entry. The last six requests are for the PIN pad and stand between two passthrough requests.
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"724620", "764621", "724608", "764623",
                                                        "724602", "764625", "724620", "754609",
                                                        "784601", "784620", "784602", "724620"}));
    EXPECT_EQ(hex(rig.peer->requests().front()),
              "724620"
              "0100"
              "00")
        << "passthrough off first";
    EXPECT_EQ(hex(rig.peer->requests().back()),
              "724620"
              "0100"
              "00")
        << "and off at the end";
    EXPECT_EQ(rig.info("device_manuf"), "ID TECH");
    EXPECT_EQ(rig.info("device_encryption"), "Drovelle");
    // Taken from the middle of longer texts: the version follows "Firmware V", and "ID TECH NEO
    // Application V2.3.1" is split into the app name and its version.
    EXPECT_EQ(rig.info("device_fwver"), "1.01.005");
    EXPECT_EQ(rig.info("device_app"), "NEO");
    EXPECT_EQ(rig.info("device_appver"), "2.3.1");
    EXPECT_EQ(rig.info("device_model"), "Spectrum Pro");
    EXPECT_EQ(rig.info("serialnum"), "SP000001");
    EXPECT_EQ(rig.info("device_kernver"), "4.3.2");
    // The value of tag 9F4E, as hex text.
    EXPECT_EQ(rig.info("loadid"), "A1B2");
    EXPECT_EQ(rig.info("pinpad_status"), "connected and paired");
    EXPECT_EQ(rig.info("pinpad_fwver"), "1.2");
    EXPECT_EQ(rig.info("pinpad_modelnum"), "L100");
    EXPECT_EQ(rig.info("pinpad_serialnum"), "PP123");
    EXPECT_EQ(JD_spectrum_pro_caps(rig.d.dev), JD_SP_CAPS_PAIRED);
    EXPECT_FALSE(rig.d.dev->params->has(JD_SP_KEY_LISTENING));
}

TEST(SpectrumProOpen, NoPinPadNoTerminalData) {
    Reader reader;
    reader.pinpad = false;
    reader.terminal_data = false;
    Rig rig{reader};
    ASSERT_NE(rig.peer, nullptr);
    EXPECT_EQ(rig.run(JD_spectrum_pro_flow_open()), J_SM_DONE) << rig.d.error();
    // Ends with the reader status: without a pad, neither the passthrough nor the pad's own
    // requests may follow.
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"724620", "764621", "724608", "764623",
                                                        "724602", "764625"}));
    EXPECT_EQ(rig.info("pinpad_status"), "not connected");
    // Refused terminal data does not stop the open; the identifier is stored empty, not left out.
    EXPECT_EQ(rig.info("loadid"), "");
    EXPECT_EQ(JD_spectrum_pro_caps(rig.d.dev), JD_SP_CAPS_NO_PINPAD);
}

TEST(SpectrumProOpen, AnotherSerialIsASwappedDevice) {
    Reader reader;
    reader.pinpad = false;
    reader.serial = "SP000002";
    Rig rig{reader};
    ASSERT_NE(rig.peer, nullptr);
    // Stands for the serial number kept from an earlier open, which the new answer is compared
    // with.
    J_kvs_set(rig.data->info, "serialnum", "SP000001");
    // The flow still ends as done; the swap is reported only through the device's result and error
    // text.
    EXPECT_EQ(rig.run(JD_spectrum_pro_flow_open()), J_SM_DONE);
    EXPECT_EQ(rig.d.dev->result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(rig.d.error(), "session_response failed: Device swapped!");
    EXPECT_EQ(rig.d.kv("serialnum_previous"), "SP000001");
    EXPECT_EQ(rig.d.kv("serialnum"), "SP000002");
    EXPECT_EQ(rig.info("serialnum"), "SP000001") << "the stored serial number stays";
}

// A row without an error text expects success, and err must then stay null.
TEST(SpectrumProOpen, IdentityAnswerFaults) {
    struct Row {
        const char *name;
        std::string answer;
        JD_sp_identity kind;
        JD_result_t result;
        const char *error;
    };
    const std::string good = identity_fields(true, "SP1");
    // The good body is 129 bytes long, so the row that is one short announces 128 and leaves a
    // byte over. The last three rows stop at their first bad field, so they need not supply the
    // fields after it. The session header with the extended sub-command, 674623, shows that the
    // kind fixes which header is accepted.
    const Row rows[] = {
        {"good", with_len("674621", good), JD_sp_identity::Session, JD_RESULT_SUCCESS, nullptr},
        {"bootloader form", with_len("674623", identity_fields(false, "")),
         JD_sp_identity::Extended, JD_RESULT_SUCCESS, nullptr},
        {"one extra field", with_len("674621", good + field("x")), JD_sp_identity::Session,
         JD_RESULT_DEVICE_ERROR, "unexpected extra fields at end of response"},
        {"length one short", bytes("674621") + char(good.size() - 1) + char(0) + good,
         JD_sp_identity::Session, JD_RESULT_DEVICE_ERROR, "missing or inconsistent length"},
        {"wrong header", with_len("674623", good), JD_sp_identity::Session, JD_RESULT_DEVICE_ERROR,
         "unexpected/malformed message header"},
        {"no firmware pattern", with_len("674621", field("u") + field("V1") + field("x")),
         JD_sp_identity::Session, JD_RESULT_DEVICE_ERROR,
         "firmware version field present, but couldn't find firmware version"},
        {"no app name", with_len("674621", field("u") + field(" Firmware V1") + field("NEO V2")),
         JD_sp_identity::Session, JD_RESULT_DEVICE_ERROR,
         "app version field present, but couldn't find app name"},
        {"empty serial",
         with_len("674621", field("u") + field(" Firmware V1") +
                                field("ID TECH NEO Application V2") + field("ID TECH SP") +
                                field("m") + field("")),
         JD_sp_identity::Session, JD_RESULT_DEVICE_ERROR, "serial number field present, but empty"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Device d;
        JD_spectrum_pro_data_t *data = JD_spectrum_pro_data_create(d.dev);
        d.dev->driver_data = data;
        Parser p(r.answer);
        const char *err = nullptr;
        EXPECT_EQ(JD_spectrum_pro_parse_identity(d.dev, p, r.kind, &err), r.result);
        if (r.error) {
            EXPECT_STREQ(err, r.error);
        } else {
            EXPECT_EQ(err, nullptr);
        }
        // The device lives until the end of the loop body, longer than its data, so the pointer is
        // cleared before the data is freed.
        d.dev->driver_data = nullptr;
        JD_spectrum_pro_data_destroy(data);
    }
}
