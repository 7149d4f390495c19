// Device type list and the USB HID terminals found over a fake device tree.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "jdevices/jd_enumerate.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/io.h"

namespace {

// Checks the list of supported device types, the fixed description of each type, and the list
// built from attached USB HID terminals. The HID tests register fake devices first and only then
// create the list, which picks out the known vendor and product pairs and groups them by driver.
// Names and capabilities follow from the type, while product text and serial number come from the
// device itself. Reads past the end and null lists are checked too, since callers get fallback
// values from them.
TEST(JdEnumerateTypes, TcpxIsListedLastAndOnlyOnRequest) {
    JD_enumerate_types_t *four = JD_enumerate_types_create(0);
    ASSERT_EQ(JD_enumerate_types_len(four), 4u);
    const JD_dev_type_t expected[] = {JD_DEV_TYPE_INGENICO_RBA, JD_DEV_TYPE_VERIFONE_VX,
                                      JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, JD_DEV_TYPE_IDTECH_AUGUSTA};
    // Compares position by position, so a reordered list fails even if it holds the same types.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(JD_enumerate_types_type(four, i), expected[i]) << i;
    // Index 4 is one past the end of the four entries and gives the none type.
    EXPECT_EQ(JD_enumerate_types_type(four, 4), JD_DEV_TYPE_NONE);
    JD_enumerate_types_destroy(four);

    // With the flag set, the extra type takes index 4, so the first four keep their places.
    JD_enumerate_types_t *five = JD_enumerate_types_create(1);
    ASSERT_EQ(JD_enumerate_types_len(five), 5u);
    EXPECT_EQ(JD_enumerate_types_type(five, 4), JD_DEV_TYPE_INGENICO_TCPX);
    JD_enumerate_types_destroy(five);
    EXPECT_EQ(JD_enumerate_types_len(nullptr), 0u);
}

// Types are written as plain numbers here, so renumbering them breaks the test. The last row has 1
// in its low 32 bits: cut to 32 bits it would pass for type 1, but it must stay unknown. Unknown
// types give the text "Unknown" and zero for both numbers.
TEST(JdEnumerateTypes, EachTypeDescribesItsDriver) {
    const struct {
        uint64_t type;
        const char *model;
        const char *manuf;
        uint64_t caps;
        unsigned conns;
    } cases[] = {
        {1, "Ingenico RBA 14+", "Ingenico", 0xFFFFB, 31},
        {2, "Ingenico TCPX", "Ingenico", 0x65241, 2},
        {3, "Verifone XPI", "Verifone", 0x27FFB, 2},
        {4, "ID TECH Spectrum Pro", "ID TECH", 0x2F640, 3},
        {5, "ID TECH Augusta", "ID TECH", 0x28000, 1},
        {0, "Unknown", "Unknown", 0, 0},
        {6, "Unknown", "Unknown", 0, 0},
        {(uint64_t(1) << 32) | 1, "Unknown", "Unknown", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(JD_enumerate_types_model(c.type), c.model);
        EXPECT_STREQ(JD_enumerate_types_manuf(c.type), c.manuf);
        EXPECT_EQ(JD_enumerate_types_generic_caps(c.type), c.caps);
        EXPECT_EQ(JD_enumerate_types_conns(c.type), c.conns);
    }
}

// Holds the fake device tree for one test. The registry behind it outlives the fixture object, so
// it is emptied after each test to keep devices from showing up in the next.
class JdEnumerateHid : public ::testing::Test {
  protected:
    void TearDown() override {
        J_io_hid_test_clear();
        for (int fd : peers_) close(fd);
    }
    // Registers one fake terminal backed by a socket pair: one end goes to the registry, the other
    // stays in peers_. SOCK_SEQPACKET keeps message boundaries, as HID reports need. The path is
    // built from the serial, so give each device in a test its own serial, and never null.
    void attach(uint16_t vendor, uint16_t product, const char *serial, const char *name) {
        int fds[2];
        // A failure here returns from attach only; the calling test carries on without this
        // device.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        peers_.push_back(fds[1]);
        J_hid_info info;
        info.path = "/dev/hidraw-test-" + std::string(serial);
        info.vendor = vendor;
        info.product = product;
        info.serial = serial;
        info.manufacturer = "maker";
        info.product_name = name;
        J_io_hid_test_add(info, fds[0], 64);
    }
    // Our ends of the socket pairs, kept open until teardown so that the device side does not see
    // a hang-up during the test.
    std::vector<int> peers_;
};

TEST_F(JdEnumerateHid, TerminalsAreListedByDriverWithTheirProductTexts) {
    attach(0x0ACD, 0x3820, "AUG-1", "IDTECH Augusta KB");
    attach(0x0B00, 0x0071, "RBA-1", "iSC250");
    attach(0x1234, 0x0071, "OTHER", "a keyboard");     // unknown vendor
    attach(0x0ACD, 0x9999, "IDT-X", "other ID TECH");  // not in any table
    attach(0x0B00, 0x0076, "RBA-2", "iPP350");

    JD_enumerate_hid_t *hid = JD_enumerate_hid_create();
    ASSERT_NE(hid, nullptr);
    // Five devices are attached and three listed: a known product number under another vendor does
    // not count, nor does a known vendor with an unknown product.
    ASSERT_EQ(JD_enumerate_hid_len(hid), 3u);
    EXPECT_EQ(JD_enumerate_hid_type(hid, 0), JD_DEV_TYPE_INGENICO_RBA);
    EXPECT_EQ(JD_enumerate_hid_type(hid, 1), JD_DEV_TYPE_INGENICO_RBA);
    EXPECT_EQ(JD_enumerate_hid_type(hid, 2), JD_DEV_TYPE_IDTECH_AUGUSTA);

    // Collected in a set because the order of two terminals of the same type is not part of what
    // is checked.
    std::set<std::string> rba = {JD_enumerate_hid_serialnum(hid, 0),
                                 JD_enumerate_hid_serialnum(hid, 1)};
    EXPECT_EQ(rba, (std::set<std::string>{"RBA-1", "RBA-2"}));
    EXPECT_STREQ(JD_enumerate_hid_product(hid, 2), "IDTECH Augusta KB");
    EXPECT_STREQ(JD_enumerate_hid_serialnum(hid, 2), "AUG-1");
    // The model text comes from the type, and so differs from the product text "IDTECH Augusta KB"
    // that the device reports.
    EXPECT_STREQ(JD_enumerate_hid_model(hid, 2), "ID TECH Augusta");
    EXPECT_STREQ(JD_enumerate_hid_manuf(hid, 0), "Ingenico");
    EXPECT_STREQ(JD_dev_type_to_str(JD_enumerate_hid_type(hid, 0)), "ingenico_rba");

    // Index 3 is just past the end. Type, model and manufacturer fall back to usable values, but
    // product and serial are null, so callers must test those two before using them as strings.
    EXPECT_EQ(JD_enumerate_hid_type(hid, 3), JD_DEV_TYPE_NONE);
    EXPECT_STREQ(JD_enumerate_hid_model(hid, 3), "Unknown");
    EXPECT_STREQ(JD_enumerate_hid_manuf(hid, 3), "Unknown");
    EXPECT_EQ(JD_enumerate_hid_product(hid, 3), nullptr);
    EXPECT_EQ(JD_enumerate_hid_serialnum(hid, 3), nullptr);
    JD_enumerate_hid_destroy(hid);
}

// Both devices have vendor 0x0ACD, so only the product number, 0x3920 or 0x4010, can tell them
// apart.
TEST_F(JdEnumerateHid, SpectrumProAndAugustaShareAVendorButNotAType) {
    attach(0x0ACD, 0x3920, "AUG-2", "Augusta S");
    attach(0x0ACD, 0x4010, "SPP-1", "Spectrum Pro");
    JD_enumerate_hid_t *hid = JD_enumerate_hid_create();
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(JD_enumerate_hid_len(hid), 2u);
    // Spectrum Pro comes before Augusta whatever the order of the tree.
    EXPECT_EQ(JD_enumerate_hid_type(hid, 0), JD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    EXPECT_STREQ(JD_enumerate_hid_serialnum(hid, 0), "SPP-1");
    EXPECT_EQ(JD_enumerate_hid_type(hid, 1), JD_DEV_TYPE_IDTECH_AUGUSTA);
    EXPECT_STREQ(JD_enumerate_hid_serialnum(hid, 1), "AUG-2");
    JD_enumerate_hid_destroy(hid);
}

// With no known terminal the result is null, not an empty list, even though a device is attached.
// The calls below accept that null, so a caller can go on to ask for the length and destroy the
// list without a check of its own.
TEST_F(JdEnumerateHid, NoTerminalAttachedGivesNone) {
    attach(0x1234, 0x0001, "KBD", "a keyboard");
    EXPECT_EQ(JD_enumerate_hid_create(), nullptr);
    EXPECT_EQ(JD_enumerate_hid_len(nullptr), 0u);
    EXPECT_EQ(JD_enumerate_hid_type(nullptr, 0), JD_DEV_TYPE_NONE);
    EXPECT_EQ(JD_enumerate_hid_product(nullptr, 0), nullptr);
    JD_enumerate_hid_destroy(nullptr);
}

}  // namespace
