// Device objects without a terminal: creation by type, the connection kinds
// of each type, argument checks, closing a device that is not open, the
// parameter store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "jstdlib/io.h"

using harness::Done;
using harness::kTestType;

namespace {

// The expected values are connection bits: 31 is all five kinds (1 + 2 + 4 + 8 + 16), 3 is HID and
// SERIAL, 2 is SERIAL alone. Types outside 1 to 5 support nothing instead of failing.
TEST(DeviceTypes, ConnectionKindsComeFromTheDriverTable) {
    struct Case {
        int type;
        unsigned conns;
    } cases[] = {{0, 0}, {1, 31}, {2, 2}, {3, 2}, {4, 3}, {5, 1}, {6, 0}, {-1, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(JD_supported_conns((JD_dev_type_t)c.type), c.conns) << c.type;
}

TEST(DeviceTypes, UnknownTypeOrRefusingDriverGivesNoDevice) {
    J_event_t *loop = J_event_create();
    EXPECT_EQ(JD_create(loop, JD_CONN_SERIAL, (JD_dev_type_t)0, "x", nullptr, 0), nullptr);
    EXPECT_EQ(JD_create(loop, JD_CONN_SERIAL, (JD_dev_type_t)6, "x", nullptr, 0), nullptr);
    harness::install_test_driver();
    // Set after the install, because installing the test driver puts this flag back to false.
    harness::g_refuse_create = true;
    EXPECT_EQ(JD_create(loop, JD_CONN_SERIAL, kTestType, "x", nullptr, 0), nullptr);
    // A driver that refuses has allocated nothing yet, so its destroy slot must not be called for
    // the failed device.
    EXPECT_EQ(harness::g_stats.destroys, 0);
    harness::remove_test_driver();
    J_event_destroy(loop);
}

// Gives each test a device of the test driver on a serial path that does not exist, so opening it
// fails without any hardware. Teardown runs backwards: the device goes while its loop and driver
// entry are still there.
class DevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        JD_init();
        harness::install_test_driver();
        loop = J_event_create();
        dev = JD_create(loop, JD_CONN_SERIAL, kTestType, "/nonexistent/tty", nullptr, 0);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        harness::remove_test_driver();
        JD_deinit();
    }
    J_event_t *loop = nullptr;
    JD_dev_t *dev = nullptr;
};

TEST_F(DevTest, NewDeviceHasTheDefaults) {
    EXPECT_EQ(dev->retry_interval, 100u);
    EXPECT_EQ(dev->max_attempts, 1u);
    EXPECT_FALSE(dev->keep_retrying);
    EXPECT_EQ(dev->messaging_type, JD_MESSAGING_FRAMED);
    EXPECT_STREQ(dev->address, "/nonexistent/tty");
    // The install in SetUp zeroes the counters, so this counts just the one device made there.
    EXPECT_EQ(harness::g_stats.creates, 1);
}

TEST_F(DevTest, CallsWithoutDeviceOrCallbackAreRefused) {
    char err[32] = "";
    EXPECT_EQ(JD_open(nullptr, harness::done_cb, nullptr, err, sizeof err), JD_RESULT_INVALIDUSE);
    EXPECT_STREQ(err, "Invalid use");
    EXPECT_EQ(JD_open(dev, nullptr, nullptr, nullptr, 0), JD_RESULT_INVALIDUSE);
    // Zero means that no close was started and no callback will come; an accepted close answers 1,
    // as a later test shows.
    EXPECT_EQ(JD_close(dev, nullptr, nullptr), 0);
    EXPECT_EQ(JD_close(nullptr, harness::done_cb, nullptr), 0);
    EXPECT_EQ(JD_destroy(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(JD_cancel(nullptr), JD_RESULT_INVALIDUSE);
    EXPECT_EQ(JD_cancel(dev), JD_RESULT_INVALIDUSE);  // nothing running
    EXPECT_EQ(JD_dev_reboot(dev, nullptr, nullptr), JD_RESULT_INVALIDUSE);
}

TEST_F(DevTest, FailedSerialOpenAnswersAtOnceWithTheReason) {
    Done d;
    char err[128] = "";
    EXPECT_EQ(JD_open(dev, harness::done_cb, &d, err, sizeof err), JD_RESULT_GENERICFAIL);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the system's reason after it may vary.
    EXPECT_EQ(std::string(err).rfind("Failed to connect via serial: ", 0), 0u) << err;
    // The failure was already given as the return value. Running the loop for a while gives a
    // wrongly queued callback the chance to show up in the count.
    harness::pump_for(loop, 20);
    EXPECT_EQ(d.count(), 0u);
    EXPECT_EQ(JD_isop_running(dev), 0);
    // Without a buffer the call still answers.
    EXPECT_EQ(JD_open(dev, harness::done_cb, &d, nullptr, 0), JD_RESULT_GENERICFAIL);
}

TEST_F(DevTest, OperationsOnADeviceThatIsNotOpen) {
    Done d;
    EXPECT_EQ(JD_dev_info(dev, harness::done_cb, &d), JD_RESULT_NOTOPEN);
    EXPECT_EQ(JD_dev_reboot(dev, harness::done_cb, &d), JD_RESULT_NOTOPEN);
    // Closing a device that is not open is accepted, unlike the two operations above, and reports
    // success through the callback from the loop. The extra 20 ms afterwards would catch a second
    // callback.
    ASSERT_EQ(JD_close(dev, harness::done_cb, &d), 1);
    ASSERT_TRUE(harness::pump(loop, [&] { return d.count() > 0; }));
    harness::pump_for(loop, 20);
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.last(), JD_RESULT_SUCCESS);
    EXPECT_EQ(JD_isop_running(dev), 0);
}

TEST_F(DevTest, DestroyWithoutCallbackFreesAtOnceWithoutTheCloseFlow) {
    JD_destroy(dev, nullptr, nullptr);
    // Keeps TearDown from destroying the device a second time. The loop is not run before the
    // count is checked, so the driver's destroy slot must have run inside the call.
    dev = nullptr;
    EXPECT_EQ(harness::g_stats.destroys, 1);
}

// The IP server's own device objects use a connection the server holds and
// frees itself: destroying such an object leaves the connection alone.
TEST_F(DevTest, DestroyingAnIpServerDeviceLeavesItsConnectionToTheServer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_fd_create(&io, fds[0]), 0);
    JD_dev_t *server_dev = JD_create(loop, JD_CONN_IPCLIENT, kTestType, nullptr, nullptr, 0);
    ASSERT_NE(server_dev, nullptr);
    // This flag decides who frees the connection, so it has to be set before the destroy.
    server_dev->ipserver_owned = true;
    server_dev->io = io;
    JD_destroy(server_dev, nullptr, nullptr);
    // Still the server's to use and to free.
    EXPECT_EQ(J_event_add(
                  loop, io, [](J_event_t *, int, J_io_t *, void *) {}, nullptr),
              0);
    J_io_destroy(io);
    close(fds[1]);
}

// Inserting under a used id appends instead of replacing: id 1 holds 7 at index 0 and 8 at index
// 1, and index 2 gives null. Removing id 1 drops both values and returns 2.
TEST(ParamStore, ValuesByIdInOrderWithTypedReads) {
    JD_params_t p;
    static int freed = 0;
    p.insert_uint(1, 7);
    p.insert_uint(1, 8);
    p.insert_str(2, "4761739001010119");
    p.insert_bool(3, true);
    // The store takes over the object and frees it through this function, which clear must call
    // exactly once. The counter is static so that a lambda without captures can reach it.
    p.insert_obj(4, new int(5), [](void *o) {
        freed++;
        delete (int *)o;
    });
    EXPECT_EQ(p.count(1), 2u);
    EXPECT_EQ(p.get(1, 1)->u, 8u);
    EXPECT_EQ(p.get(1, 2), nullptr);
    EXPECT_STREQ(p.get_str(2), "4761739001010119");
    // Id 2 holds a string, so the typed read gives the caller's default instead of converting the
    // digits.
    EXPECT_EQ(p.get_uint(2, 99), 99u);  // another kind
    EXPECT_TRUE(p.get_bool(3));
    EXPECT_EQ(*(int *)p.get_obj(4), 5);
    EXPECT_EQ(p.remove(1), 2u);
    EXPECT_FALSE(p.has(1));
    p.clear();
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(freed, 1);
}

}  // namespace
