// The service entry itself: it never returns, so this binary holds one case.
#include "light_sensor_fixture.h"

namespace light_sensor_test {
namespace {

TEST_F(LightSensorServiceTest, EntryWaitsForPowerThenSamples) {
    set_light(light_of(300));
    MivoThread* thread =
        mivo_thread_alloc_service("LightSensorSrv", 4096, light_sensor_srv, nullptr);
    mivo_thread_set_appid(thread, "light_sensor");
    mivo_thread_start(thread);
    host_kernel_settle();
    samples(2);
    EXPECT_FALSE(mivo_record_exists(RECORD_LIGHT_SENSOR_EVENTS)) << "no power service yet";

    static int power = 0; // stands in for the power service's object
    mivo_record_create("power", &power);
    auto* pubsub = static_cast<MivoPubSub*>(mivo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    ASSERT_NE(pubsub, nullptr);
    host_kernel_settle();
    samples(5);
    EXPECT_EQ(light_sensor_get_light_level(), 5);
    mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
}

} // namespace
} // namespace light_sensor_test
