// RBA over USB HID: the "INGENICOHID" layer's 32-byte reports on the
// platform's HID test seam (a SOCK_SEQPACKET pair keeps report boundaries as
// a hidraw node does), and a whole operation against the fake terminal.
#include <sys/socket.h>
#include <unistd.h>

#include "jdevices/jd_ops.h"
#include "rba_fixture.h"

namespace {

// Stands for the layer's user: it collects the bytes that come up through the layer and notes
// errors and disconnects, so the tests see just what a driver above the layer would.
struct Owner {
    std::string got;
    bool error = false, disconnected = false;
    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        Owner *o = (Owner *)data;
        if (type == J_EVENT_READ) {
            // A new parser for each event, so only the bytes of this read are appended.
            J_parser_t *p = J_parser_create();
            J_io_read_into_parser(io, p);
            o->got.append((const char *)J_parser_data(p), J_parser_len(p));
            J_parser_destroy(p);
        } else if (type == J_EVENT_ERROR) {
            o->error = true;
        } else if (type == J_EVENT_DISCONNECTED) {
            o->disconnected = true;
        }
    }
};

// sv[0] is handed to the HID seam as the device, and sv[1] is the terminal's end, where the tests
// read and write raw reports.
class RbaHidLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        loop = J_event_create();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        J_hid_info info;
        info.path = "rba-layer";
        info.vendor = 0x0B00;
        info.product = 0x0071;
        // The device must be registered before J_io_hid_create_one looks for its vendor and
        // product. The layer then goes on before the loop gets the io, so Owner sees unwrapped
        // bytes from the start.
        J_io_hid_test_add(info, sv[0], JD_RBA_HID_REPORT);
        const uint16_t products[] = {0x0071};
        ASSERT_EQ(J_io_hid_create_one(&io, 0x0B00, products, 1, nullptr), J_IO_OK);
        ASSERT_EQ(JD_rba_setup_io_hid(io), 1);
        ASSERT_EQ(J_event_add(loop, io, Owner::cb, &owner), 0);
    }
    void TearDown() override {
        // The io goes before the loop it was added to. Only sv[1] is closed here, since sv[0] was
        // given to the seam.
        J_io_destroy(io);
        J_io_hid_test_clear();
        close(sv[1]);
        J_event_destroy(loop);
    }
    std::vector<std::string> reports(size_t n) {
        std::vector<std::string> out;
        // The predicate drains the socket without blocking, so the loop keeps running and can
        // write more. Each recv gives one report, and the 64-byte buffer would show one longer
        // than 32.
        harness::pump(loop, [&] {
            char b[64];
            ssize_t got;
            while ((got = recv(sv[1], b, sizeof b, MSG_DONTWAIT)) > 0)
                out.emplace_back(b, (size_t)got);
            return out.size() >= n;
        });
        return out;
    }
    // `len` is written as given, whatever the size of `data`, so a test can send a false length.
    // `data` can be 30 bytes at most, or the report would grow past 32.
    void send_report(unsigned char len, const std::string &data) {
        std::string r(32, '\0');
        r[0] = 0x02;
        r[1] = (char)len;
        r.replace(2, data.size(), data);
        ASSERT_EQ(send(sv[1], r.data(), r.size(), 0), 32);
    }

    J_event_t *loop = nullptr;
    J_io_t *io = nullptr;
    int sv[2] = {-1, -1};
    Owner owner;
};

TEST_F(RbaHidLayer, WritesGoOutAsPaddedReportsOfAtMostThirtyBytes) {
    // 61 bytes make two full reports and a third with a single byte, which needs 29 bytes of
    // padding.
    std::string data;
    for (int i = 0; i < 61; i++) data.push_back((char)('a' + i % 26));
    ASSERT_EQ(J_io_write(io, data.data(), data.size()), 0);
    std::vector<std::string> r = reports(3);
    ASSERT_EQ(r.size(), 3u);
    const size_t lens[] = {30, 30, 1};
    std::string joined;
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(r[i].size(), 32u);
        EXPECT_EQ(r[i][0], 0x02);
        EXPECT_EQ((size_t)(unsigned char)r[i][1], lens[i]);
        joined += r[i].substr(2, lens[i]);
        EXPECT_EQ(r[i].substr(2 + lens[i]), std::string(30 - lens[i], '\0'));
    }
    EXPECT_EQ(joined, data);
}

TEST_F(RbaHidLayer, ReportsAreUnwrappedAndALengthAboveThirtyFailsTheRead) {
    send_report(5, "hello");
    send_report(30, std::string(30, 'x'));
    // 5 + 30 bytes: the 25 bytes of padding behind "hello" must not come through.
    ASSERT_TRUE(harness::pump(loop, [&] { return owner.got.size() >= 35; }));
    EXPECT_EQ(owner.got, "hello" + std::string(30, 'x'));
    // A 32-byte report has two bytes of header and so room for 30. With 31 the read fails, and
    // none of its bytes reach the owner.
    send_report(31, std::string(30, 'y'));
    ASSERT_TRUE(harness::pump(loop, [&] { return owner.error; }));
    EXPECT_EQ(owner.got.size(), 35u);
}

TEST_F(RbaHidLayer, ALengthOfZeroFailsTheRead) {
    send_report(0, "");
    ASSERT_TRUE(harness::pump(loop, [&] { return owner.error; }));
    EXPECT_TRUE(owner.got.empty());
}

// A whole operation through the device library's HID connection: the set-up
// slot puts the layer under the framed link, and the fake terminal speaks
// reports.
TEST(RbaHid, HeartbeatOverHidReportsAgainstTheFakeTerminal) {
    rbatest::Rig rig;
    ASSERT_TRUE(rig.make(rbatest::Wire::Hid));
    ASSERT_EQ(rig.open(), JD_RESULT_SUCCESS);
    harness::Done d = rig.heartbeat();
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS) << d.last_error();
    std::vector<fakerba::TranscriptEntry> t = rig.term->transcript();
    // Opening may leave entries of its own, so only the last two are looked at.
    ASSERT_GE(t.size(), 2u);
    EXPECT_TRUE(t[t.size() - 2].from_host);
    EXPECT_EQ(t[t.size() - 2].payload, "11.");
    EXPECT_FALSE(t.back().from_host);
    EXPECT_EQ(t.back().payload, "11.00");
    // A frame longer than one report (the pole text) arrives whole.
    rig.identify(JD_RBA_MODEL_ISC250, 210000);
    // The payload is 11 + 47 = 58 bytes, and STX, ETX and LRC make it 61, so the frame needs three
    // reports of 30, 30 and 1.
    std::string text(47, 'P');
    ASSERT_EQ(JD_dev_update_pole(rig.dev, text.c_str()), JD_RESULT_SUCCESS);
    // The update's result comes before the terminal has the frame; the loop has to run to carry it
    // there.
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("28.90000104") > 0; }));
    EXPECT_EQ(rig.term->received().back(), "28.90000104" + text);
}

}  // namespace
