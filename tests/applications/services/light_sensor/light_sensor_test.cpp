/*
 * Exercises a light sampler from two sides: through its running service, with a chip model
 * supplying the channel values and the clock stepped one sampling period at a time, and directly
 * through the mapping and averaging functions. In the service cases a light is set, periods go by,
 * and the getters and recorded level events are compared with means worked out beforehand. Most
 * numbers rest on one rule: the mean covers five slots that start at 10 lux, so a new light shows
 * in full only after five samples.
 */
#include "light_sensor_fixture.h"

#include <ostream>
#include <string>

namespace light_sensor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One constant light and the level it reaches once all five slots hold it.
struct SteadyCase {
    const char* name;
    double lux;
    int level;
};

// gtest finds this by argument lookup and prints the case's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const SteadyCase& c, std::ostream* os) {
    *os << c.name;
}

class SteadyLightTest : public LightSensorServiceTest,
                        public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(SteadyLightTest, SettlesAtItsLevelAndAnnouncesEveryStepOnce) {
    const SteadyCase& c = GetParam();
    const Light light = light_of(c.lux);
    // light_of rounds to whole chip counts, so the level is checked against light.lux and not
    // c.lux. A case that rounding pushed over a step stops here, before the service runs.
    ASSERT_EQ(expected_level(light.lux), c.level) << "the scale itself";
    set_light(light);
    start_service();
    samples(5);

    EXPECT_EQ(light_sensor_get_light_level(), c.level);
    // The relative part leaves room for float rounding in the mean; the fixed 1e-4 keeps the bound
    // above zero in darkness.
    EXPECT_NEAR(light_sensor_get_lux(), light.lux, light.lux * 1e-5 + 1e-4);
    EXPECT_FLOAT_EQ(light_sensor_get_lux_instant(), light.lux);

    // The mean climbs from the start value (10 lux in every slot) one slot a
    // second; each new level is announced once, starting from 10.
    std::vector<int> expected;
    // With 10 as the last announced level, even level 0 is a change: darkness expects the single
    // event 0. A light of 50000 lux has a first mean of 10008, already level 10, and expects no
    // event.
    int previous = 10;
    for(int filled = 1; filled <= 5; filled++) {
        // At 1000 lux the means are 208, 406, 604, 802 and 1000, which are levels 4, 5, 6, 6 and
        // 7, so the expected events are 4, 5, 6, 7.
        const double mean = (filled * static_cast<double>(light.lux) + (5 - filled) * 10.0) / 5.0;
        const int level = expected_level(mean);
        if(level != previous)
            expected.push_back(level);
        previous = level;
    }
    EXPECT_EQ(events(), expected);

    samples(3);
    EXPECT_EQ(events(), expected) << "a steady light announces nothing more";
}

INSTANTIATE_TEST_SUITE_P(Levels, SteadyLightTest,
                         ::testing::Values(SteadyCase{"Darkness", 0.0, 0},
                                           SteadyCase{"TenLux", 10.0, 0},
                                           SteadyCase{"HundredLux", 100.0, 3},
                                           SteadyCase{"ThreeHundredLux", 300.0, 5},
                                           SteadyCase{"ThousandLux", 1000.0, 7},
                                           SteadyCase{"TenThousandLux", 10000.0, 10},
                                           SteadyCase{"Sunlight", 50000.0, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LightSensorServiceTest, DarknessToThousandLuxPassesThroughTheLevelsBetween) {
    set_light(light_of(0));
    start_service();
    // Five dark samples push out every start value of 10 lux, so the climb below begins from a
    // mean of 0.
    samples(5);
    EXPECT_THAT(events(), ElementsAre(0));
    EXPECT_FLOAT_EQ(light_sensor_get_lux(), 0.0f);

    set_light(light_of(1000));
    std::vector<int> levels;
    for(int i = 0; i < 5; i++) {
        samples(1);
        levels.push_back(light_sensor_get_light_level());
    }
    // Means of 200, 400, 600, 800 and 1000 lux.
    EXPECT_THAT(levels, ElementsAre(4, 5, 6, 6, 7));
    // 600 and 800 lux are both level 6, so five samples add only four events to the first 0.
    EXPECT_THAT(events(), ElementsAre(0, 4, 5, 6, 7));
}

TEST_F(LightSensorServiceTest, AbsentSensorNeverAnnouncesAndKeepsTheStartValues) {
    chips_bh1730_set_answering(false);
    // Captured before the start, because the failure is logged while the service comes up.
    mivo_test::LogCapture log;
    start_service();
    EXPECT_NE(log.text().find("Failed to initialize light sensor"), std::string::npos);

    chips_bh1730_set_answering(true); // a sensor that comes later is not used
    set_light(light_of(1000));
    // One period more than there are slots: had readings been taken, no start value would be left
    // in the mean.
    samples(6);
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_FLOAT_EQ(light_sensor_get_lux(), 10.0f);
    EXPECT_FLOAT_EQ(light_sensor_get_lux_instant(), 10.0f);
    EXPECT_EQ(light_sensor_get_light_level(), 0);
}

TEST_F(LightSensorServiceTest, FailedReadSkipsTheSecondAndKeepsTheSamples) {
    const Light light = light_of(1000);
    set_light(light);
    start_service();
    samples(5);
    ASSERT_EQ(light_sensor_get_light_level(), 7);
    const size_t announced = events().size();

    chips_bh1730_set_answering(false);
    mivo_test::LogCapture log;
    samples(3);
    const std::string text = log.text();
    size_t failures = 0;
    // The search resumes one character past each hit, so every logged failure is counted once.
    for(size_t at = text.find("Failed to read light sensor"); at != std::string::npos;
        at = text.find("Failed to read light sensor", at + 1))
        failures++;
    EXPECT_EQ(failures, 3U);
    EXPECT_EQ(events().size(), announced);
    // Had the three failed reads been stored as zeros, the mean would have dropped to about 400.
    EXPECT_NEAR(light_sensor_get_lux(), light.lux, 0.01);

    // Back again: one dark sample moves the mean by a fifth.
    chips_bh1730_set_answering(true);
    set_light(light_of(0));
    samples(1);
    EXPECT_NEAR(light_sensor_get_lux(), light.lux * 4 / 5, 0.01);
    EXPECT_FLOAT_EQ(light_sensor_get_lux_instant(), 0.0f);
}

TEST_F(LightSensorServiceTest, RawChannelsAreReadFromTheChip) {
    start_service();
    // No period goes by after this, so the values below come from a read made by the call itself,
    // not from a stored sample.
    chips_bh1730_set_channels(0x1234, 0x0567);
    uint16_t value = 0;
    ASSERT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &value));
    EXPECT_EQ(value, 0x1234);
    ASSERT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength840nm, &value));
    EXPECT_EQ(value, 0x0567);
    // A marker: a refused wavelength must leave the output as it was.
    value = 7;
    EXPECT_FALSE(light_sensor_get_raw_data(static_cast<LightSensorLightWavelength>(2), &value));
    EXPECT_EQ(value, 7);
    chips_bh1730_set_answering(false);
    EXPECT_FALSE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &value));
}

struct MappingCase {
    const char* name;
    float lux;
    bool logarithmic;
    int level;
};

void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.name;
}

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, MeanMapsToLevel) {
    const MappingCase& c = GetParam();
    const LightSensorDataConfig config = {5, 10, 10.0f, 10000.0f, c.logarithmic};
    EXPECT_EQ(light_sensor_data_map_light_level(&config, c.lux), c.level);
}

INSTANTIATE_TEST_SUITE_P(Scales, MappingTest,
                         ::testing::Values(MappingCase{"LogBelowFirstStep", 14.0f, true, 0},
                                           MappingCase{"LogFirstStep", 14.2f, true, 1},
                                           MappingCase{"LogBelowLastStep", 7000.0f, true, 9},
                                           MappingCase{"LogLastStep", 7100.0f, true, 10},
                                           MappingCase{"NotANumberIsDark", std::nanf(""), true, 0},
                                           MappingCase{"NegativeIsDark", -5.0f, true, 0},
                                           MappingCase{"LinearHalfway", 5005.0f, false, 5},
                                           // (1009 - 10) / 9990 * 10 = 0.99999...: rounds to 1
                                           MappingCase{"LinearRoundsToNearest", 1009.0f, false, 1},
                                           MappingCase{"LinearBelowTie", 509.0f, false, 0},
                                           MappingCase{"LinearAboveMax", 20000.0f, false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LightSensorDataTest, MeanIsOverTheLastFiveSamples) {
    const LightSensorDataConfig config = {5, 10, 10.0f, 10000.0f, true};
    LightSensorData* data = light_sensor_data_alloc(&config);
    EXPECT_FLOAT_EQ(light_sensor_data_get_lux_mean(data), 10.0f);
    EXPECT_EQ(light_sensor_data_get_light_level(data), 0);
    // Six values for five slots: the last one replaces 100, the oldest.
    for(float lux : {100.0f, 200.0f, 300.0f, 400.0f, 500.0f, 600.0f})
        light_sensor_data_add_measurement(data, lux);
    EXPECT_FLOAT_EQ(light_sensor_data_get_lux_mean(data), 400.0f) << "200..600";
    EXPECT_FLOAT_EQ(light_sensor_data_get_lux_instant(data), 600.0f);
    EXPECT_EQ(light_sensor_data_get_light_level(data), 5);
    light_sensor_data_free(data);
}

using LightSensorDeathTest = LightSensorServiceTest;

// Only the board is up here, as start_service is not called. Each statement dies in a child
// process, so the test itself goes on to the next getter.
TEST_F(LightSensorDeathTest, GettersHaltBeforeTheServiceStarted) {
    EXPECT_DEATH(light_sensor_get_lux(), "mivo_check failed");
    EXPECT_DEATH(light_sensor_get_light_level(), "mivo_check failed");
    uint16_t value = 0;
    EXPECT_DEATH(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &value),
                 "mivo_check failed");
}

} // namespace
} // namespace light_sensor_test
