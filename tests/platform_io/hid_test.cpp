// HID objects through the test seam: a SOCK_SEQPACKET pair keeps report
// boundaries the way a hidraw node does.
#include <sys/socket.h>
#include <unistd.h>

#include "io_fixture.h"
#include "jtlv/freed_memory.h"

using namespace iotest;

namespace {

struct Loop {
    J_event_t *l = J_event_create();
    ~Loop() { J_event_destroy(l); }
};

// Registers one fake device per entry; the test keeps the peer ends.
struct FakeHid {
    std::vector<int> peers;
    int add(uint16_t vendor, uint16_t product, const char *serial, size_t report) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        J_hid_info info;
        info.path = "test:" + std::to_string(peers.size());
        info.vendor = vendor;
        info.product = product;
        info.serial = serial;
        info.manufacturer = "Test";
        info.product_name = "Fake terminal";
        J_io_hid_test_add(info, sv[0], report);
        peers.push_back(sv[1]);
        return sv[1];
    }
    ~FakeHid() {
        J_io_hid_test_clear();
        for (int p : peers) close(p);
    }
};

TEST(Hid, EnumerationAndOpenFilterByVendorProductAndSerial) {
    FakeHid fake;
    fake.add(0x0B00, 0x0080, "111", 32);
    fake.add(0x0B00, 0x0081, "222", 32);
    fake.add(0x0ACD, 0x3820, "333", 65);
    const uint16_t rba[] = {0x0080, 0x0081};
    const uint16_t other[] = {0x0099};
    struct Case {
        uint16_t vendor;
        const uint16_t *products;
        size_t count;
        const char *serial;
        size_t found;
    };
    const Case cases[] = {
        {0x0B00, rba, 2, nullptr, 2}, {0x0B00, rba, 2, "222", 1},  {0x0B00, rba, 2, "999", 0},
        {0x0B00, other, 1, "", 0},    {0x0B00, nullptr, 0, "", 2}, {0x0ACD, nullptr, 0, "333", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.vendor) + "/" + (c.serial ? c.serial : "-"));
        auto list = J_io_hid_enum(c.vendor, c.products, c.count, c.serial);
        EXPECT_EQ(list.size(), c.found);
        J_io_t *io = nullptr;
        EXPECT_EQ(J_io_hid_create_one(&io, c.vendor, c.products, c.count, c.serial),
                  c.found ? J_IO_OK : J_IO_ERR_NOTFOUND);
        J_io_destroy(io);
    }
    auto list = J_io_hid_enum(0x0B00, rba, 2, "222");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].product, 0x0081);
    EXPECT_EQ(list[0].product_name, "Fake terminal");
}

TEST(Hid, ReportsStayWholeBothWaysAndPeerCloseDisconnects) {
    FakeHid fake;
    int peer = fake.add(0x0B00, 0x0080, "111", 8);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_hid_create_one(&io, 0x0B00, nullptr, 0, nullptr), J_IO_OK);
    Loop loop;
    std::vector<size_t> reads;
    Owner o;
    o.on = [&](J_io_t *, int type) {
        if (type == J_EVENT_READ)
            reads.push_back(o.got.bytes.size());
    };
    ASSERT_EQ(J_event_add(loop.l, io, Owner::cb, &o), 0);
    // Two reports sent back to back arrive as two reads, not one run of bytes.
    ASSERT_EQ(send(peer,
                   "\x02\x03"
                   "abc",
                   5, 0),
              5);
    ASSERT_EQ(send(peer,
                   "\x02\x05"
                   "defgh",
                   7, 0),
              7);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.got.bytes.size() >= 12; }));
    EXPECT_EQ(reads, (std::vector<size_t>{5, 12}));
    EXPECT_EQ(o.text(),
              "\x02\x03"
              "abc\x02\x05"
              "defgh");

    // 20 bytes out: reports of 8, 8 and 4 bytes, one write each.
    const std::string out = pattern(20);
    ASSERT_EQ(J_io_write(io, out.data(), out.size()), 0);
    std::vector<std::string> reports;
    ASSERT_TRUE(run_until(loop.l, [&] {
        char buf[64];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            reports.emplace_back(buf, size_t(n));
        return reports.size() >= 3;
    }));
    EXPECT_EQ(reports,
              (std::vector<std::string>{out.substr(0, 8), out.substr(8, 8), out.substr(16)}));

    shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(run_until(loop.l, [&] { return o.saw(J_EVENT_DISCONNECTED); }));
    J_io_destroy(io);
}

TEST(Hid, WriteFromBufAnswersFiveWhileTheDeviceIsBusy) {
    FakeHid fake;
    int peer = fake.add(0x0B00, 0x0080, "111", 64);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_hid_create_one(&io, 0x0B00, nullptr, 0, nullptr), J_IO_OK);
    Loop loop;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, io, Owner::cb, &o), 0);
    const std::string data = pattern(300 * 1024);
    J_buf_t buf;
    buf.bytes.assign(data.begin(), data.end());
    ASSERT_EQ(J_io_write_from_buf(io, &buf), J_IO_WRITE_FULL);
    o.on = [&](J_io_t *io, int type) {
        if (type == J_EVENT_WRITABLE)
            J_io_write_from_buf(io, &buf);
    };
    std::string got;
    ASSERT_TRUE(run_until(loop.l, [&] {
        char b[64];
        ssize_t n;
        while ((n = recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0) got.append(b, size_t(n));
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(o.saw(J_EVENT_WRITABLE));
    J_io_destroy(io);
}

// Reports to a terminal can carry keys and PIN blocks. Output the device
// never took is wiped when the object goes, not left in freed memory.
TEST(Hid, OutputLeftUnsentIsWipedWhenTheObjectGoes) {
    FakeHid fake;
    fake.add(0x0B00, 0x0080, "111", 64);  // the peer reads nothing
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_hid_create_one(&io, 0x0B00, nullptr, 0, nullptr), J_IO_OK);
    Loop loop;
    Owner o;
    ASSERT_EQ(J_event_add(loop.l, io, Owner::cb, &o), 0);
    const std::string secret = "KEY-0123456789ABCDEF-";
    std::string data;
    while (data.size() < 1 << 20) data += secret;
    ASSERT_EQ(J_io_write(io, data.data(), data.size()), 0);
    J_event_loop(loop.l, 20);  // fills the socket; the rest waits with the object
    freed_memory::watch(secret);
    J_io_destroy(io);
    int hits = freed_memory::hits();
    freed_memory::watch("");
    EXPECT_EQ(hits, 0);
}

}  // namespace

#include "io_internal.h"  // the descriptor walk is internal

namespace {

// Output report size decides how writes are cut; read off real descriptor
// shapes: a vendor page with numbered 31-byte reports, and an unnumbered
// 64-byte one with Push/Pop around a feature report.
TEST(HidDescriptor, OutputReportSizeAndNumbering) {
    const unsigned char numbered[] = {
        0x06, 0x00, 0xFF,        // usage page (vendor)
        0x09, 0x01, 0xA1, 0x01,  // usage, collection (application)
        0x85, 0x01, 0x75, 0x08, 0x95, 0x1F, 0x09, 0x01, 0x81, 0x02,  // id 1: 31-byte input
        0x85, 0x02, 0x75, 0x08, 0x95, 0x1F, 0x09, 0x01, 0x91, 0x02,  // id 2: 31-byte output
        0xC0,
    };
    const unsigned char plain[] = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75,
        0x08, 0x96, 0x40, 0x00, 0x09, 0x01, 0x91, 0x02,  // 64-byte output (2-byte count)
        0xA4, 0x95, 0x08, 0x09, 0x02, 0xB1, 0x02, 0xB4,  // push, 8-byte feature, pop
        0x95, 0x40, 0x09, 0x03, 0x81, 0x02,              // 64-byte input
        0xC0,
    };
    const unsigned char truncated[] = {0x75, 0x08, 0x96, 0x40};
    struct Case {
        const unsigned char *d;
        size_t n;
        size_t bytes;
        bool numbered;
    };
    for (const Case &c :
         {Case{numbered, sizeof numbered, 31, true}, Case{plain, sizeof plain, 64, false},
          Case{truncated, sizeof truncated, 0, false}}) {
        bool is_numbered = !c.numbered;
        EXPECT_EQ(jstd::hid_output_report_bytes(c.d, c.n, &is_numbered), c.bytes);
        EXPECT_EQ(is_numbered, c.numbered);
    }
}

}  // namespace
