// The messenger end to end: requests through the HID stand-in and a pty to
// the NGA peer, answers back into the device's input, resends against a
// silent peer, and the stand-in's unplug and replug.
#include <unistd.h>

#include "idtech_fixture.h"
#include "jdevices/jd_enumerate.h"
#include "nga_peer.h"

using namespace idtest;

namespace {

// Takes over the message parser and destroys it after copying the bytes, so the caller must not
// use it again.
std::string payload_of(J_parser_t *p) {
    std::string s(reinterpret_cast<const char *>(J_parser_data(p)), J_parser_len(p));
    J_parser_destroy(p);
    return s;
}

// A device on the HID stand-in of an NGA peer, connected, with a messenger.
struct HidRig {
    std::unique_ptr<ngapeer::Peer> peer =
        ngapeer::Peer::hid(0x0ACD, 0x3820, "AUG0001", "Augusta", "ID TECH");
    Device d{JD_DEV_TYPE_IDTECH_AUGUSTA, nullptr, JD_CONN_HID, ""};
    JD_messaging_idtech_t *m = nullptr;
    HidRig() {
        char err[128];
        EXPECT_EQ(JD_dev_open_conn(d.dev, err, sizeof err), 1) << err;
        m = JD_messaging_idtech_create(d.dev);
        // A short interval lets the resend tests run through all their writes in a fraction of a
        // second.
        JD_messaging_idtech_set_resend_interval_ms(m, 40);
    }
    ~HidRig() { JD_messaging_idtech_destroy(m); }
    void send(const std::string &hex) { JD_messaging_idtech_send_message_hex(m, hex.c_str()); }
};

}  // namespace

TEST(Messenger, RequestGoesOutAsReportsAndTheAnswerComesBackWhole) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    // With six bytes of framing the answer is 156 bytes long, too much for one or two reports, so
    // the HID layer has to put the frame together again before the reader sees it.
    const std::string big(150, '\x42');  // three reports back
    rig.peer->queue_answer({std::string(1, '\x06'), big});
    rig.send(
        "7246"
        "01");
    // Waits for both frames in full, 7 and 156 bytes, since the reads below do not run the loop
    // and could not wait for the rest.
    ASSERT_TRUE(
        pump(rig.d.loop, [&] { return J_parser_len(rig.d.dev->read_parser) >= 6 + 1 + 6 + 150; }));
    ASSERT_EQ(rig.peer->requests(), (std::vector<std::string>{bytes("724601")}));
    // Even this three-byte request travels in reports of the full 65 bytes.
    for (const std::string &r : rig.peer->reports_received()) EXPECT_EQ(r.size(), 65u);

    EXPECT_EQ(payload_of(JD_idtech_read_message(rig.d.dev)), "\x06");
    EXPECT_EQ(payload_of(JD_idtech_read_message(rig.d.dev)), big) << "the second frame stays";
    EXPECT_EQ(JD_idtech_read_message(rig.d.dev), nullptr);
}

TEST(Messenger, SilentPeerSeesTheRequestFourTimes) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    auto o = rig.peer->options();
    // A silent peer still records requests but sends no answer, so nothing stops the resend timer.
    // The option must be set before the request goes out.
    o.silent = true;
    rig.peer->set_options(o);
    rig.send("724601");
    ASSERT_TRUE(pump(rig.d.loop, [&] { return rig.peer->request_count() >= 4; }));
    pump_for(rig.d.loop, 200);  // five intervals more: no fifth write
    EXPECT_EQ(rig.peer->request_count(), 4u);
    // The first write is not a resend: four requests seen mean a count of three, which is the
    // limit when none is set.
    EXPECT_EQ(JD_messaging_idtech_get_resend_count(rig.m), 3u);
    EXPECT_EQ(JD_messaging_idtech_has_more_resends(rig.m), 0);
    // Asking for a resend by hand does not get round the limit: the call returns 0, and the wait
    // after it shows that nothing more was written.
    EXPECT_EQ(JD_messaging_idtech_trigger_resend(rig.m), 0);
    pump_for(rig.d.loop, 50);
    EXPECT_EQ(rig.peer->request_count(), 4u);
    for (const std::string &r : rig.peer->requests()) EXPECT_EQ(r, bytes("724601"));
}

TEST(Messenger, NoResendsAllowedWritesOnce) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    auto o = rig.peer->options();
    o.silent = true;
    rig.peer->set_options(o);
    JD_messaging_idtech_set_max_resends(rig.m, 0);
    rig.send(
        "7246"
        "02");
    ASSERT_TRUE(pump(rig.d.loop, [&] { return rig.peer->request_count() >= 1; }));
    // Five intervals pass, time enough for a resend to show up if the limit of 0 were ignored.
    pump_for(rig.d.loop, 200);
    EXPECT_EQ(rig.peer->request_count(), 1u);
}

TEST(Messenger, SendDropsUnreadInputAndAnswersToEarlierRequests) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    // Put straight into the device's input, as if left over from an earlier exchange.
    J_parser_append(rig.d.dev->read_parser, "stale", 5);
    auto o = rig.peer->options();
    o.silent = true;
    rig.peer->set_options(o);
    rig.send(
        "7246"
        "03");
    // The loop has not run since the send, so the input was cleared within the call itself and not
    // by a later event.
    EXPECT_EQ(J_parser_len(rig.d.dev->read_parser), 0u);
    // A NAK that is neither tolerated nor fatal resends at once.
    Parser nak(bytes("159032"));
    ASSERT_TRUE(pump(rig.d.loop, [&] { return rig.peer->request_count() >= 1; }));
    // The first request must have arrived before this, or the second one could not be told from
    // it. The handler returns WAIT because the exchange goes on: the resent request may still be
    // answered.
    EXPECT_EQ(JD_nga_handle_acknak_byte(nak, rig.d.dev, "probe", rig.m), J_SM_WAIT);
    ASSERT_TRUE(pump(rig.d.loop, [&] { return rig.peer->request_count() >= 2; }));
    EXPECT_EQ(JD_messaging_idtech_get_resend_count(rig.m), 1u);
}

TEST(Messenger, BadHexIsRefusedAndNothingIsSent) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    rig.send("72G6");
    // The send reports nothing back here, so the test has to watch the peer for longer than one
    // resend interval.
    pump_for(rig.d.loop, 60);
    EXPECT_EQ(rig.peer->request_count(), 0u);
}

TEST(Messenger, CorruptAnswerIsDroppedByTheReader) {
    HidRig rig;
    ASSERT_NE(rig.peer, nullptr);
    auto o = rig.peer->options();
    o.corrupt = true;
    rig.peer->set_options(o);
    rig.send("724601");
    // The HID layer queues it (it is a whole frame by size); the reader
    // checks XOR and sum and drops it.
    ASSERT_TRUE(pump(rig.d.loop, [&] { return J_parser_len(rig.d.dev->read_parser) > 0; }));
    EXPECT_EQ(JD_idtech_read_message(rig.d.dev), nullptr);
    // The bad frame is consumed as well as refused, so it cannot block the frames that follow it.
    EXPECT_EQ(J_parser_len(rig.d.dev->read_parser), 0u);
}

// ------------------------------------------------------------------ serial

namespace {

// The serial counterpart of HidRig. The device is held by pointer because its address, the slave
// path of the pty, is known only once the peer exists. If no pty can be had, the constructor stops
// early and leaves the device null, so a test must check the peer before it touches anything else.
struct SerialRig {
    std::unique_ptr<ngapeer::Peer> peer = ngapeer::Peer::pty();
    std::unique_ptr<Device> d;
    JD_messaging_idtech_t *m = nullptr;
    SerialRig() {
        if (!peer)
            return;
        d = std::make_unique<Device>(JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr, JD_CONN_SERIAL,
                                     peer->slave_path().c_str());
        // The speed has to be in place before the connection is opened on the next lines.
        d->dev->baud = 115200;
        char err[128];
        EXPECT_EQ(JD_dev_open_conn(d->dev, err, sizeof err), 1) << err;
        m = JD_messaging_idtech_create(d->dev);
    }
    ~SerialRig() { JD_messaging_idtech_destroy(m); }
};

}  // namespace

TEST(SerialMessenger, TwoFramesInOneWriteAreBothDelivered) {
    SerialRig rig;
    ASSERT_NE(rig.peer, nullptr);
    auto o = rig.peer->options();
    // Both answers arrive in a single write of 19 bytes, 7 for the one-byte payload and 12 for the
    // six-byte one, so the serial layer must find the frame boundary itself.
    o.coalesce = true;
    rig.peer->set_options(o);
    rig.peer->queue_answer({"\x06", "answer"});
    JD_messaging_idtech_send_message_hex(rig.m, "724601");
    ASSERT_TRUE(pump(rig.d->loop, [&] { return J_parser_len(rig.d->dev->read_parser) >= 7 + 12; }));
    EXPECT_EQ(rig.peer->requests(), (std::vector<std::string>{bytes("724601")}));
    EXPECT_EQ(payload_of(JD_idtech_read_message(rig.d->dev)), "\x06");
    EXPECT_EQ(payload_of(JD_idtech_read_message(rig.d->dev)), "answer");
}

TEST(SerialMessenger, JunkBeforeAFrameDropsTheWholeBuffer) {
    SerialRig rig;
    ASSERT_NE(rig.peer, nullptr);
    // The valid frame shares a write with the junk and is lost with it: the layer does not search
    // the buffer for a later frame start.
    rig.peer->send_raw("junk" + ngapeer::frame("lost"));
    // Nothing is expected to arrive, so there is no condition to wait for and the loop runs for a
    // fixed time.
    pump_for(rig.d->loop, 100);
    EXPECT_EQ(J_parser_len(rig.d->dev->read_parser), 0u);
    // A frame sent on its own afterwards gets through, which shows that the drop leaves no state
    // behind.
    rig.peer->send_raw(ngapeer::frame("kept"));
    ASSERT_TRUE(pump(rig.d->loop, [&] { return J_parser_len(rig.d->dev->read_parser) > 0; }));
    EXPECT_EQ(payload_of(JD_idtech_read_message(rig.d->dev)), "kept");
}

// ------------------------------------------------------------------ the stand-in

TEST(HidStandIn, IdentityEnumerationUnplugAndReplugUnderAnotherSerial) {
    auto peer = ngapeer::Peer::hid(0x0ACD, 0x4010, "SP000001", "Spectrum Pro", "ID TECH Inc");
    ASSERT_NE(peer, nullptr);
    const uint16_t products[] = {0x4010};
    std::vector<J_hid_info> list = J_io_hid_enum(0x0ACD, products, 1, nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "SP000001");
    EXPECT_EQ(list[0].product_name, "Spectrum Pro");
    EXPECT_EQ(list[0].manufacturer, "ID TECH Inc");
    EXPECT_EQ(list[0].product, 0x4010);
    // What hidlist reports: the reader under its own type, product and serial.
    JD_enumerate_hid_t *hid = JD_enumerate_hid_create();
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(JD_enumerate_hid_len(hid), 1u);
    EXPECT_EQ(JD_enumerate_hid_type(hid, 0), JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    EXPECT_STREQ(JD_enumerate_hid_product(hid, 0), "Spectrum Pro");
    EXPECT_STREQ(JD_enumerate_hid_serialnum(hid, 0), "SP000001");
    JD_enumerate_hid_destroy(hid);

    // The serial number serves as the address, which ties the device to this one reader.
    Device d{JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr, JD_CONN_HID, "SP000001"};
    char err[128];
    ASSERT_EQ(JD_dev_open_conn(d.dev, err, sizeof err), 1) << err;
    ASSERT_TRUE(pump(d.loop, [&] { return J_io_is_connected(d.dev->io); }));

    peer->unplug();
    // Either outcome counts as noticed: the device has let go of its I/O object, or still holds
    // one that is no longer connected.
    ASSERT_TRUE(pump(d.loop, [&] { return !d.dev->io || !J_io_is_connected(d.dev->io); }))
        << "the open connection saw the device go";
    EXPECT_TRUE(J_io_hid_enum(0x0ACD, products, 1, nullptr).empty());

    peer->replug("SP000002");  // a boot loader comes back under its own serial
    ASSERT_TRUE(
        peer->wait_for([&] { return !J_io_hid_enum(0x0ACD, products, 1, nullptr).empty(); }, 2000));
    list = J_io_hid_enum(0x0ACD, products, 1, nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "SP000002");
    J_io_t *io = nullptr;
    // A lookup by the old serial fails although vendor and product still match, so code that
    // reconnects after a restart has to ask for the new serial.
    EXPECT_EQ(J_io_hid_create_one(&io, 0x0ACD, products, 1, "SP000001"), J_IO_ERR_NOTFOUND);
    ASSERT_EQ(J_io_hid_create_one(&io, 0x0ACD, products, 1, "SP000002"), J_IO_OK);
    J_io_destroy(io);
}
