// Bluetooth: these machines have no adapter, so only argument checks and the
// failure path of a connection can run here.
#include "io_fixture.h"

using namespace iotest;

namespace {

TEST(Bluetooth, CreateChecksAddressAndServiceId) {
    struct Case {
        const char *address, *uuid;
        int expect;
    };
    // The service id is optional, null or empty. The short form with four digits after 0x passes,
    // and a fifth digit makes it invalid.
    const Case cases[] = {
        {"00:11:22:33:44:55", nullptr, J_IO_OK},
        {"00:11:22:33:44:55", "", J_IO_OK},
        {"00:11:22:33:44:55", "0x1101", J_IO_OK},
        {"00:11:22:33:44:55", "00001101-0000-1000-8000-00805F9B34FB", J_IO_OK},
        {"00:11:22:33:44", nullptr, J_IO_ERR_INVALID},
        {"00:11:22:33:44:5G", nullptr, J_IO_ERR_INVALID},
        {"00:11:22:33:44:55", "serial", J_IO_ERR_INVALID},
        {"00:11:22:33:44:55", "0x11011", J_IO_ERR_INVALID},
    };
    for (const Case &c : cases) {
        // A null id is shown as "-", because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.address) + " " + (c.uuid ? c.uuid : "-"));
        J_io_t *io = nullptr;
        EXPECT_EQ(J_io_bluetooth_create(&io, c.address, c.uuid), c.expect);
        // A handle comes back exactly when creation succeeds, so on refused rows destroy is called
        // with null.
        EXPECT_EQ(io != nullptr, c.expect == J_IO_OK);
        J_io_destroy(io);
    }
}

TEST(Bluetooth, UnreachableDeviceEndsInErrorNotAHang) {
    J_event_t *loop = J_event_create();
    J_io_t *io = nullptr;
    ASSERT_EQ(J_io_bluetooth_create(&io, "00:11:22:33:44:55", nullptr), J_IO_OK);
    Owner o;
    ASSERT_EQ(J_event_add(loop, io, Owner::cb, &o), 0);
    // Create succeeds without the device, so the failure arrives later as an event. The wait ends
    // on whatever comes first, and the check below rejects a wrong one.
    ASSERT_TRUE(run_until(loop, [&] { return !o.events.empty(); }));
    EXPECT_EQ(o.events, std::vector<int>{J_EVENT_ERROR});
    EXPECT_FALSE(o.error.empty());
    J_io_destroy(io);
    J_event_destroy(loop);
}

}  // namespace
