// The pool's pure parts: b_device forms, uids, the unsafe-text filter, the
// CSV row writer, ownership marks, working keys and the idle-record limit.
#include <gtest/gtest.h>

#include "freed_memory.h"
#include "jdevices/jd_device.h"
#include "quilvar/devices.h"
#include "quilvar/quilvar.h"
#include "quilvar/vocab.h"

namespace {

// Prefixes match in any letter case and blanks around the text and the address are dropped, so
// "hid: 1234 " gives the address "1234". A bare "HID" is enough and leaves the address empty,
// while "SERIAL/dev/ttyS0" is refused because no colon follows the SER.
TEST(DeviceAddress, EachFormParsesToItsKindAndAddress) {
    struct Case {
        const char *text;
        bool ok;
        int kind;
        const char *address;
    } cases[] = {
        {"HID:1234", true, B_DEVKIND_HID, "1234"},
        {"hid: 1234 ", true, B_DEVKIND_HID, "1234"},
        {"HID", true, B_DEVKIND_HID, ""},
        {"usb:1234", true, B_DEVKIND_HID, ""},  // any USB terminal of the type
        {"  SER:/dev/ttyUSB0  ", true, B_DEVKIND_SER, "/dev/ttyUSB0"},
        {"ser:/dev/ttyS0", true, B_DEVKIND_SER, "/dev/ttyS0"},
        {"BT:00:11:22:33:44:55,1101", true, B_DEVKIND_BT, "00:11:22:33:44:55,1101"},
        {"IP:10.0.0.5:12000", true, B_DEVKIND_IP, "10.0.0.5:12000"},
        {"IPCLIENT:ABC123", true, B_DEVKIND_IPCLIENT, "ABC123"},
        {"ipclient:abc", true, B_DEVKIND_IPCLIENT, "abc"},
        {"COM1", false, 0, ""},
        {"", false, 0, ""},
        {"SERIAL/dev/ttyS0", false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        b_device_addr a;
        // A mismatch stops the test here, before kind and address are compared; for refused texts
        // those two are not looked at.
        ASSERT_EQ(b_device_parse(c.text, &a), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.kind, c.kind);
            EXPECT_EQ(a.address, c.address);
        }
    }
}

// The uid is kind, address and type joined by colons. An empty address keeps its place, giving two
// colons in a row, and a kind without a name, such as 3 here, leaves the part before the first
// colon empty.
TEST(DeviceAddress, UidNamesKindAddressAndTypeAsGiven) {
    EXPECT_EQ(b_get_device_uid(B_DEVKIND_SER, "/dev/ttyUSB0", "ingenico_rba"),
              "SER:/dev/ttyUSB0:ingenico_rba");
    EXPECT_EQ(b_get_device_uid(B_DEVKIND_HID, "", "ingenico_rba"), "HID::ingenico_rba");
    EXPECT_EQ(b_get_device_uid(B_DEVKIND_IPCLIENT, "X1", "t"), "IPCLIENT:X1:t");
    EXPECT_EQ(b_get_device_uid(3, "a", "t"), ":a:t");
}

TEST(DeviceAddress, TextsThatCouldWriteIntoTheIniFileAreUnsafe) {
    for (const char *bad : {"a\r\n[pellox]", "x[y", "x]y", "k=v", "a;b", "tab\there", "\x7f"})
        EXPECT_FALSE(b_devices_text_safe(bad)) << bad;
    for (const char *good : {"SER:/dev/ttyUSB0", "Welcome, come again!", "IP:1.2.3.4:5", ""})
        EXPECT_TRUE(b_devices_text_safe(good)) << good;
}

// A cell is quoted when it holds a comma, a quote or a line break. Without a quote character the
// cell is altered instead: in the last row the comma becomes a semicolon, the quotes go, and CR
// and LF turn into one space each, giving "a;b  c".
TEST(DeviceLists, RowsQuoteOnlyWhatNeedsIt) {
    struct Case {
        const char *name;
        char quote;
        std::vector<b_report_cell> cells;
        const char *row;
    } cases[] = {
        {"plain", '"', {std::string_view("a"), std::string_view("b")}, "a,b\r\n"},
        {"comma quoted", '"', {std::string_view("Port, rear")}, "\"Port, rear\"\r\n"},
        {"inner quote doubled", '"', {std::string_view("a\"b")}, "\"a\"\"b\"\r\n"},
        {"line break quoted", '"', {std::string_view("a\r\nb")}, "\"a\r\nb\"\r\n"},
        {"absent and numbers", '"', {std::monostate{}, int64_t{-42}, int64_t{7}}, ",-42,7\r\n"},
        {"no quote character", 0, {std::string_view("a,\"b\"\r\nc")}, "a;b  c\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        b_report_write_row_quoted(&out, c.quote, c.cells);
        EXPECT_EQ(out, c.row);
    }
}

TEST(DeviceLists, FunctionalityNamesFollowTheTableOrder) {
    // Five bits are set and five names come out, joined by a bar. The bits 0x2 and 0x100 have no
    // name in the list, so they add nothing, not even a separator.
    EXPECT_EQ(b_devices_functionality(0x1 | 0x10 | 0x40 | 0x400 | 0x80000),
              "EMV|PIN|SIGNATURE|AMOUNTPROMPT|POLEDISPLAY");
    EXPECT_EQ(b_devices_functionality(0x2 | 0x100), "");
}

TEST(DeviceLists, HidAndUsbListsAreOneListWithItsHeader) {
    std::string hid = b_devices_list_csv(B_ACTION_HIDLIST);
    EXPECT_EQ(hid, b_devices_list_csv(B_ACTION_USBLIST));
    // Just the header line is compared with fixed text, since the rows depend on what is plugged
    // into the machine running the test.
    EXPECT_EQ(hid.substr(0, hid.find("\r\n")), "devicetype,manufacturer,model,product,serialnum");
    std::string serial = b_devices_list_csv(B_ACTION_SERIALLIST);
    EXPECT_EQ(serial.substr(0, serial.find("\r\n")), "port,desc");
}

// The pool is global, so it is set up and taken down around each test; marks and keys of one test
// do not reach the next.
struct Pool : ::testing::Test {
    void SetUp() override { b_devices_init(); }
    void TearDown() override { b_devices_deinit(); }
};

// A mark goes to the first id that asks and stays until that same id gives it up. Ids and uids are
// compared exactly, and an empty uid or an empty id gets no mark.
TEST_F(Pool, OwnerMarksAreExactAndUidsCaseSensitive) {
    const std::string a = "SER:/dev/ttyS0:ingenico_rba", b = "SER:/dev/ttyS0:INGENICO_RBA";
    EXPECT_EQ(b_devices_inuse_mark(a, "t1"), 1);
    EXPECT_EQ(b_devices_inuse_mark(a, "t1"), 1);  // its own again
    EXPECT_EQ(b_devices_inuse_mark(a, "T1"), 0);  // another id, even in another case
    EXPECT_EQ(b_devices_get_tran_uid(a), "t1");
    EXPECT_EQ(b_devices_inuse_mark(b, "t2"), 1);  // another terminal
    EXPECT_EQ(b_devices_inuse_mark("", "t3"), 0);
    EXPECT_EQ(b_devices_inuse_mark(a, ""), 0);
    b_devices_update_reap_time(a);
    EXPECT_GT(b_devices_get_reap_time(a), 0);
    b_devices_inuse_unmark(a, "T1");  // not the owner: nothing changes
    EXPECT_EQ(b_devices_get_tran_uid(a), "t1");
    EXPECT_GT(b_devices_get_reap_time(a), 0);
    // The owner's release clears the reap time along with the mark, so the terminal starts clean
    // for the next owner.
    b_devices_inuse_unmark(a, "t1");
    EXPECT_EQ(b_devices_get_tran_uid(a), "");
    EXPECT_EQ(b_devices_get_reap_time(a), 0);
    EXPECT_EQ(b_devices_inuse_mark(a, "t3"), 1);
}

TEST_F(Pool, SettingOneWorkingKeyLeavesTheOther) {
    device_ms_key_storage_set("S1", "pin-1", "mac-1");
    // An empty key means "leave this one as it is", so the PIN key is replaced and mac-1 stays.
    // Clearing both takes b_devices_loaded_unmark.
    device_ms_key_storage_set("S1", "pin-2", "");
    std::string pin, mac;
    device_ms_key_storage_get("S1", &pin, &mac);
    EXPECT_EQ(pin, "pin-2");
    EXPECT_EQ(mac, "mac-1");
    b_devices_loaded_unmark("S1");
    device_ms_key_storage_get("S1", &pin, &mac);
    EXPECT_EQ(pin, "");
    EXPECT_EQ(mac, "");
}

// Working keys are replaced on every key load and copied into each
// transaction: no copy of a replaced key may stay in memory given back,
// whether the new key fits the old storage or needs a larger block.
TEST_F(Pool, ReplacedWorkingKeysLeaveNoCopyInFreedMemory) {
    const std::string old_pin = "0123456789ABCDEF0123456789ABCDEF";
    const std::string old_mac = "FEDCBA9876543210FEDCBA9876543210";
    // At 96 characters the new key is three times as long as the old 32, so neither the stored
    // string nor the copy can take it in place.
    const std::string longer(96, '7');
    // From the second byte: emptying a string writes its first.
    const std::string pin_needle = old_pin.substr(1, 20), mac_needle = old_mac.substr(1, 20);
    freed_memory::watch(pin_needle);
    {
        // The two copies live in a block of their own so that their release is over before the
        // hits are read. The MAC watch starts after the block, because mac still holds old_mac
        // when it goes out of scope.
        std::string pin, mac;
        device_ms_key_storage_set("S1", old_pin.c_str(), old_mac.c_str());
        device_ms_key_storage_get("S1", &pin, &mac);
        device_ms_key_storage_set("S1", longer.c_str(), "");
        device_ms_key_storage_get("S1", &pin, &mac);  // the copy grows too
        EXPECT_EQ(pin, longer);
        EXPECT_EQ(mac, old_mac);
    }
    EXPECT_EQ(freed_memory::hits(), 0);
    freed_memory::watch(mac_needle);
    // Dropping the record releases the stored MAC key, which the set with an empty MAC above had
    // left in place.
    b_devices_loaded_unmark("S1");
    EXPECT_EQ(freed_memory::hits(), 0);
    freed_memory::watch("");
}

// A POS naming endless distinct addresses: records of terminals nobody
// holds and whose device object is closed go, those held stay.
TEST_F(Pool, IdleRecordsPastTheLimitAreDropped) {
    // The held record is made first, so it is the oldest one when the limit is reached; dropping
    // by age alone would lose it.
    b_devices_inuse_mark("SER:held:t", "holder");
    for (int i = 0; i < 500; ++i) {
        std::string uid = "SER:/dev/x" + std::to_string(i) + ":t";
        ASSERT_EQ(b_devices_inuse_mark(uid, "t"), 1);
        b_devices_inuse_unmark(uid, "t");
    }
    // At most the idle limit remains out of the 500 released records, and the one added is the
    // held record, which does not count as idle.
    EXPECT_LE(b_devices_count(), B_DEVICES_MAX_IDLE + 1);
    EXPECT_EQ(b_devices_get_tran_uid("SER:held:t"), "holder");
}

}  // namespace
