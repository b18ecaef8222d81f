/*
 * Drives the light sensor code against a simulated chip: the tests set channel words and the
 * answering state through the chips_bh1730 calls, then check what the driver returns, writes and
 * leaves on the bus. Both the bh1730 functions and the mivo_hal_light_sensor ones run on the same
 * i2c handle. Init has to come before a measurement, because a sensor that was never powered
 * yields zero lux. The lux conversion is checked from a table of channel pairs.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "drivers/bh1730.h"
#include "chips_fixture.h"
#include "drivers/mivo_hal_light_sensor.h"

namespace {

class LightSensorTest : public ChipsFixture {
  protected:
    // A null current_handle means each acquisition was matched by a release, so a path that
    // returned early while holding the bus fails here.
    void ExpectBusFree() {
        EXPECT_EQ(mivo_hal_i2c_bus_1.current_handle, nullptr);
    }
};

TEST_F(LightSensorTest, InitWritesTheMeasurementSetUp) {
    ASSERT_TRUE(mivo_hal_light_sensor_init(i2c));
    ExpectBusFree();
    EXPECT_EQ(chips_bh1730_register(0x00), 0x03);
    EXPECT_EQ(chips_bh1730_register(0x01), 0xDA);
    EXPECT_EQ(chips_bh1730_register(0x07), 0x00);
}

TEST_F(LightSensorTest, ChannelsReadByWavelength) {
    ASSERT_TRUE(bh1730_init(i2c));
    chips_bh1730_set_channels(0x1234, 0x0567);
    uint16_t value = 0;
    ASSERT_TRUE(
        mivo_hal_light_sensor_read_raw(i2c, MivoHalLightSensorLightWavelength600nm, &value));
    EXPECT_EQ(value, 0x1234);
    ASSERT_TRUE(
        mivo_hal_light_sensor_read_raw(i2c, MivoHalLightSensorLightWavelength840nm, &value));
    EXPECT_EQ(value, 0x0567);
    EXPECT_FALSE(mivo_hal_light_sensor_read_raw(
        i2c, static_cast<MivoHalLightSensorLightWavelength>(2), &value));
    ExpectBusFree();
}

TEST_F(LightSensorTest, SensorNotPoweredMeasuresNothing) {
    chips_bh1730_set_channels(1000, 100);
    // Starting from -1 proves the driver stored the zero itself. The same channels give 1017.0014
    // lux once init has run.
    float lux = -1;
    ASSERT_TRUE(bh1730_read_lux(i2c, &lux));
    EXPECT_EQ(lux, 0.0f);
}

struct LuxCase {
    const char* name;
    uint16_t data0;
    uint16_t data1;
    float lux; // the data sheet's formula worked by hand
};

void PrintTo(const LuxCase& c, std::ostream* os) {
    *os << c.name;
}

class LuxTest : public LightSensorTest, public ::testing::WithParamInterface<LuxCase> {};

TEST_P(LuxTest, ChannelsConvertToLux) {
    const LuxCase& c = GetParam();
    ASSERT_TRUE(bh1730_init(i2c));
    chips_bh1730_set_channels(c.data0, c.data1);
    float lux = -1;
    ASSERT_TRUE(mivo_hal_light_sensor_read_lux(i2c, &lux));
    EXPECT_NEAR(lux, c.lux, 0.01);
    ExpectBusFree();
}

// Names give data1 / data0, for example 260 / 1000 = 0.26, with p for the point since test names
// take no dots. Dark has data0 = 0, where a plain division would have no finite ratio.
INSTANTIATE_TEST_SUITE_P(Ratios, LuxTest,
                         ::testing::Values(LuxCase{"Dark", 0, 50, 0.0f},
                                           LuxCase{"Ratio0p1", 1000, 100, 1017.0014f},
                                           LuxCase{"Ratio0p26", 1000, 260, 571.8294f},
                                           LuxCase{"Ratio0p55", 1000, 550, 320.3449f},
                                           LuxCase{"Ratio1p09", 1000, 1090, 134.3398f},
                                           LuxCase{"NegativeIsDark", 1000, 2129, 0.0f},
                                           LuxCase{"Ratio2p13", 100, 213, 0.0f},
                                           LuxCase{"InfraredOnly", 10, 500, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LightSensorTest, SilentSensorFailsAndFreesTheBus) {
    chips_bh1730_set_answering(false);
    float lux = 0;
    uint16_t value = 0;
    EXPECT_FALSE(bh1730_init(i2c));
    ExpectBusFree();
    EXPECT_FALSE(bh1730_read_lux(i2c, &lux));
    EXPECT_FALSE(bh1730_read_raw_data0(i2c, &value));
    EXPECT_FALSE(bh1730_read_raw_data1(i2c, &value));
    ExpectBusFree();
    // Init must work again once the chip answers, so the failures left no lasting state.
    chips_bh1730_set_answering(true);
    EXPECT_TRUE(bh1730_init(i2c));
}

TEST_F(LightSensorTest, LuxReadIsOneFourByteReadFromData0) {
    ASSERT_TRUE(bh1730_init(i2c));
    // Drops the traffic of init, so the count below covers the lux read alone.
    mcu_i2c_trace_clear(0);
    float lux = 0;
    ASSERT_TRUE(bh1730_read_lux(i2c, &lux));
    McuI2cEvent events[16];
    const size_t n = mcu_i2c_trace(0, events, 16);
    ASSERT_EQ(n, 11U); // S C1 94 P S C4 b b b b P
    EXPECT_EQ(events[2].value, 0x94);
    EXPECT_EQ(events[5].type, McuI2cEventChunk);
    EXPECT_EQ(events[5].value, 4);
}

} // namespace
