// The drivers' data and result texts as the core's gate serves them: a
// driver's data is reached only on a device of that driver, and each
// driver's result texts keep the length they always had.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "augusta/augusta_internal.h"
#include "jdevices/jd_device.h"
#include "jstdlib/event.h"
#include "jstdlib/kvs.h"
#include "rba/rba_internal.h"
#include "spectrum_pro/spectrum_pro_internal.h"
#include "tcpx/tcpx_internal.h"
#include "xpi/xpi_internal.h"

namespace {

struct Driver {
    JD_dev_type_t type;
    unsigned getter;   // the bit of its own getter in answering()
    size_t text_kept;  // bytes a long result text keeps
};
const Driver kDrivers[] = {
    {JD_DEV_TYPE_INGENICO_RBA, 1, 511},     {JD_DEV_TYPE_INGENICO_TCPX, 2, 511},
    {JD_DEV_TYPE_VERIFONE_VX, 4, 511},      {JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, 8, 1023},
    {JD_DEV_TYPE_IDTECH_AUGUSTA, 16, 1023},
};

// The getters that hand out data for dev, one bit each.
unsigned answering(JD_dev_t *dev) {
    return (JD_dev_rba_data(dev) ? 1u : 0u) | (JD_dev_tcpx_data(dev) ? 2u : 0u) |
           (JD_dev_xpi_data(dev) ? 4u : 0u) | (JD_spectrum_pro_data(dev) ? 8u : 0u) |
           (JD_augusta_data(dev) ? 16u : 0u);
}

class Gate : public ::testing::Test {
  protected:
    Gate() { JD_init(); }
    ~Gate() override {
        J_event_destroy(loop_);
        JD_deinit();
    }
    // A device of the real driver, never connected.
    JD_dev_t *make(JD_dev_type_t type) {
        JD_dev_t *dev = JD_create(loop_, JD_CONN_SERIAL, type, "/dev/null", nullptr, 0);
        EXPECT_NE(dev, nullptr);
        return dev;
    }
    J_event_t *loop_ = J_event_create();
};

TEST_F(Gate, EachGetterAnswersForItsOwnDriversDevicesOnly) {
    for (const Driver &d : kDrivers) {
        SCOPED_TRACE(d.type);
        JD_dev_t *dev = make(d.type);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(answering(dev), d.getter);
        JD_destroy(dev, nullptr, nullptr);
    }
    EXPECT_EQ(answering(nullptr), 0u);
}

TEST_F(Gate, ResultTextsKeepTheirDriversLength) {
    const std::string text(2000, 'x');
    for (const Driver &d : kDrivers) {
        SCOPED_TRACE(d.type);
        JD_dev_t *dev = make(d.type);
        ASSERT_NE(dev, nullptr);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", text.c_str());
        EXPECT_EQ(dev->result, JD_RESULT_DEVICE_ERROR);
        const char *error = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(strlen(error), d.text_kept);
        JD_destroy(dev, nullptr, nullptr);
    }
}

}  // namespace
