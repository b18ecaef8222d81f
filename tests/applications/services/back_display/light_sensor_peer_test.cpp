// The back display next to the real light sensor service over the sensor
// model: the automatic contrast follows the levels that service announces.
#include "back_display_fixture.h"

#include "chips_bh1730.h"
#include "light_sensor_i.h"
#include "mcu_i2c.h"

namespace back_display_test {
namespace {

class BackDisplayLightPeerTest : public BackDisplayTest {
  protected:
    void start_light_source() override {
        mcu_i2c_reset_state();
        chips_bh1730_reset_state();
        sensor_.start(
            {"LightSensorSrv", 4096},
            [] {
                LightSensor* light_sensor = light_sensor_alloc();
                light_sensor_start_sensor(light_sensor);
                return light_sensor;
            },
            light_sensor_free);
    }

    void TearDown() override {
        // The display holds the sensor's record until it is freed.
        BackDisplayTest::TearDown();
        if(sensor_.running())
            sensor_.stop();
    }

    mivo_test::ServiceThread<LightSensor> sensor_;
};

TEST_F(BackDisplayLightPeerTest, AutomaticContrastFollowsTheAnnouncedLevel) {
    // The sensor announces changes only, so the light comes up after start:
    // full scale on the visible channel lifts the five-sample mean within a
    // few samples.
    chips_bh1730_set_channels(0, 0);
    start_service();
    ASSERT_TRUE(wait_until([] { return light_sensor_get_lux_instant() < 1.0f; }));
    chips_bh1730_set_channels(0xFFFF, 0);
    ASSERT_TRUE(wait_until([] {
        const uint8_t level = light_sensor_get_light_level();
        return level > 0 && chip_state().contrast == back_display_sensor_level_to_contrast(level);
    })) << "level "
        << +light_sensor_get_light_level() << ", contrast " << +chip_state().contrast;

    // A fixed brightness no longer follows it.
    back_display_set_brightness(display_, 100);
    settle();
    EXPECT_EQ(chip_state().contrast, 118);
    back_display_set_brightness(display_, 0);
    settle();
    EXPECT_EQ(chip_state().contrast, 1);
}

} // namespace
} // namespace back_display_test
